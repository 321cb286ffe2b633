// The SPI core's fixture: kernel threads are real tasks (each queued controller's pump runs as
// one), the timer wheel moves only when a case ticks, and a model controller records what the
// core asked of it: chip-select levels and transfers, in order, as a trace. Every case's body
// runs in a test task, since registration and messages sleep; what a case registered goes in
// TearDown.
#pragma once

#include "../kwork/kwork_fixture.h"

#include <asm/delay.h>
#include <host_sysfs.h>

#include <deque>
#include <string>
#include <vector>

#include <varnu/device.h>
#include <varnu/ksysfs.h>
#include <varnu/kobject.h>
#include <varnu/of.h>
#include <varnu/sched_policy.h>
#include <varnu/spi.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "../../../drivers/spi/spi_internal.h"
#include "../of/dt_fixture.h"

namespace spitest {

using namespace varnu;
using namespace kworktest;

// A controller model. transfer_one copies tx into rx (a loop-back wire) and answers with
// `answer`: 0 done, 1 "later" (then `complete_later` says whether it finishes at once or
// never), negative an error.
struct model_ctlr {
    spi_controller* ctlr = nullptr;
    std::string trace;  // "S" selected, "D" deselected, "T<len>" one transfer
    int answer = 0;
    bool complete_later = true;
    int setup_result = 0;
    int setups = 0;
    std::vector<spi_transfer> seen;  // copies of the transfers as the driver got them
    std::vector<std::vector<u8>> seen_tx;

    static model_ctlr* of(spi_controller* c) { return *static_cast<model_ctlr**>(spi_controller_get_devdata(c)); }

    static void set_cs(spi_device* spi, bool level)
    {
        // Active low unless the device says otherwise: the level is the inverse of "selected".
        bool selected = (spi->mode & SPI_CS_HIGH) ? level : !level;
        of(spi->controller)->trace += selected ? "S" : "D";
    }
    static int transfer_one(spi_controller* c, spi_device*, spi_transfer* t)
    {
        model_ctlr* m = of(c);
        m->trace += "T" + std::to_string(t->len);
        m->seen.push_back(*t);
        const u8* tx = static_cast<const u8*>(t->tx_buf);
        m->seen_tx.emplace_back(tx ? tx : nullptr, tx ? tx + t->len : nullptr);
        if (t->rx_buf) {
            if (tx)
                memcpy(t->rx_buf, tx, t->len);
            else
                memset(t->rx_buf, 0xa5, t->len);
        }
        if (m->answer > 0 && m->complete_later)
            spi_finalize_current_transfer(c);
        return m->answer;
    }
    static int setup(spi_device* spi)
    {
        model_ctlr* m = of(spi->controller);
        m->setups++;
        return m->setup_result;
    }
};

class SpiTest : public KworkTest {
protected:
    device* parent = nullptr;
    std::deque<model_ctlr> models;
    std::vector<spi_controller*> registered;
    bool tree = false;

    static void SetUpTestSuite()
    {
        KworkTest::SetUpTestSuite();
        static bool once = [] {
            host_sysfs_setup();
            device_model_init();
            (void)kernel_sysfs_init();
            return spi_core_init() == 0;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        KworkTest::SetUp();
        host::delayed_us = 0;
        body([&] {
            parent = root_device_register("spi-parent");
            ASSERT_FALSE(IS_ERR(parent));
        });
    }

    void TearDown() override
    {
        body([&] {
            for (auto it = registered.rbegin(); it != registered.rend(); ++it)
                spi_unregister_controller(*it);
            root_device_unregister(parent);
        });
        registered.clear();
        if (tree)
            dt_test::reset_live_tree();
        KworkTest::TearDown();
    }

    // Runs f in a test task until it finishes or blocks; returns the task.
    schedtest::test_task* start(std::function<void()> f)
    {
        schedtest::test_task* t = spawn("spi-case", std::move(f));
        // A pump thread raised to real time runs before the case's task each time it is
        // woken: let the tasks run until the case's one finishes or truly blocks.
        for (int i = 0; i < 8 && !t->finished; i++)
            run();
        return t;
    }
    void body(std::function<void()> f)
    {
        schedtest::test_task* t = start(std::move(f));
        ASSERT_TRUE(t->finished) << "the case's task is blocked\n" << console;
    }

    void load_tree(const std::string& source)
    {
        dt_test::make_live_tree(dt_test::compile_dts(source));
        tree = true;
    }

    // A queued model controller, not yet registered, with room for its model's pointer.
    model_ctlr& model(u32 mode_bits = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH)
    {
        model_ctlr& m = models.emplace_back();
        m.ctlr = spi_alloc_master(parent, sizeof(model_ctlr*));
        EXPECT_NE(m.ctlr, nullptr);
        *static_cast<model_ctlr**>(spi_controller_get_devdata(m.ctlr)) = &m;
        m.ctlr->mode_bits = mode_bits;
        m.ctlr->num_chipselect = 4;
        m.ctlr->set_cs = model_ctlr::set_cs;
        m.ctlr->transfer_one = model_ctlr::transfer_one;
        m.ctlr->setup = model_ctlr::setup;
        return m;
    }
    // 0 or the registration's error; registered controllers go after the case. Call in a body.
    int add(spi_controller* c)
    {
        int ret = spi_register_controller(c);
        if (!ret)
            registered.push_back(c);
        return ret;
    }
    void remove(spi_controller* c)
    {
        spi_unregister_controller(c);
        std::erase(registered, c);
    }
    // A device at chip select `cs` added to a registered controller.
    static spi_device* device_at(spi_controller* c, unsigned cs, u32 mode = 0, u32 hz = 1000000)
    {
        spi_board_info bi = {};
        strcpy(bi.modalias, "model-dev");
        bi.chip_select = u16(cs);
        bi.mode = mode;
        bi.max_speed_hz = hz;
        return spi_new_device(c, &bi);
    }

    // The device's directory under /sys/devices (the lookup follows no links).
    static std::string sysdir(device* d)
    {
        // Through the objects, so that the class's glue directory is part of the path.
        std::string path;
        for (kobject* k = &d->kobj; k; k = k->parent)
            path = "/" + std::string(kobject_name(k)) + path;
        return path.substr(1) + "/";
    }
    static std::string read(const std::string& path)
    {
        char buf[PAGE_SIZE_SYSFS];
        kernfs_node* kn = sysfs_lookup(nullptr, path.c_str());
        if (!kn)
            return "missing " + path;
        varnu::ssize_t n = sysfs_read(kn, buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static varnu::ssize_t write(const std::string& path, const std::string& text)
    {
        kernfs_node* kn = sysfs_lookup(nullptr, path.c_str());
        return kn ? sysfs_write(kn, text.data(), text.size()) : -ENOENT;
    }
};

}  // namespace spitest

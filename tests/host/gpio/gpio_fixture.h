// The fixture of the GPIO library tests: the bus registered once, model chips that the
// fixture owns and removes after each case, and a tree per case when one is loaded.
#pragma once

#include <deque>
#include <string>

#include <varnu/bitops.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/gpio/machine.h>
#include <varnu/of.h>

#include "../../../drivers/gpio/gpiolib.h"
#include "../base/fixture.h"
#include "../of/dt_fixture.h"
#include "gpio_model.h"

namespace varnu::test {

class GpioTest : public DeviceModelTest {
protected:
    std::deque<gpio_model> models;
    std::deque<gpiochip*> registered;
    device* consumer = nullptr;
    bool tree = false;
    std::deque<gpiod_lookup_table*> tables;  // static tables, taken out after the case
    bool expect_warning = false;  // a case that provokes one says so

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool started;
        if (!started) {
            chrdev_init();  // the device-number map the chips' character devices go into
            ASSERT_EQ(gpiolib_dev_init(), 0);
            ASSERT_EQ(gpiolib_sysfs_init(), 0);
            started = true;
        }
        consumer = root_device_register("consumer0");
        ASSERT_FALSE(IS_ERR(consumer));
    }
    void TearDown() override
    {
        root_device_unregister(consumer);  // its managed lines go first
        for (gpiod_lookup_table* t : tables)
            gpiod_remove_lookup_table(t);
        for (auto it = registered.rbegin(); it != registered.rend(); ++it)
            gpiochip_remove(*it);
        EXPECT_TRUE(list_empty(&gpiochip_device_list));
        if (tree)
            dt_test::reset_live_tree();
        if (!expect_warning)
            EXPECT_FALSE(logged("WARNING")) << test_log;
        EXPECT_FALSE(logged("STILL REQUESTED")) << test_log;
        DeviceModelTest::TearDown();
    }
    gpio_model& model(unsigned n, int base = -1, const char* label = "model")
    {
        return models.emplace_back(n, base, label);
    }
    // 0 or the registration's error; a registered chip is removed after the case.
    int add(gpio_model& m)
    {
        int ret = gpiochip_register(&m.chip, &m);
        if (!ret)
            registered.push_back(&m.chip);
        return ret;
    }
    void use_table(gpiod_lookup_table* t)
    {
        gpiod_add_lookup_table(t);
        tables.push_back(t);
    }
    void remove(gpio_model& m)
    {
        gpiochip_remove(&m.chip);
        std::erase(registered, &m.chip);
    }
    gpio_desc* line(gpio_model& m, unsigned offset) { return &m.chip.gpiodev->descs[offset]; }
    static bool flag(const gpio_desc* d, unsigned bit) { return (d->flags >> bit) & 1; }
    void load_tree(const std::string& source)
    {
        dt_test::make_live_tree(dt_test::compile_dts(source));
        of_core_init();
        tree = true;
    }
};

}  // namespace varnu::test

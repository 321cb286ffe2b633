// The SPI core on the running board, over a loop-back controller (the board has no SPI
// controller the emulator models): registration starts a real pump thread, a synchronous
// message whose transfer a kernel timer finishes waits in the core's time-limited wait, an
// asynchronous one completes in the pump thread, and the counts reach sysfs.
#include <varnu/completion.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/sched.h>
#include <varnu/spi.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include "../ktest.h"
#include "../sysfs_probe.h"

namespace varnu::ktest {

namespace {

// The loop-back wire: what is sent comes back. Each transfer finishes a jiffy later from a
// timer, as an interrupt-driven controller would.
struct loopback {
    spi_controller* ctlr;
    wheel_timer done_timer;
    unsigned transfers;
};

loopback* of(spi_controller* c) { return *static_cast<loopback**>(spi_controller_get_devdata(c)); }

void loopback_done(wheel_timer* t)
{
    loopback* lb = container_of(t, &loopback::done_timer);
    spi_finalize_current_transfer(lb->ctlr);
}

int loopback_transfer_one(spi_controller* c, spi_device*, spi_transfer* t)
{
    loopback* lb = of(c);
    if (t->tx_buf && t->rx_buf)
        memcpy(t->rx_buf, t->tx_buf, t->len);
    lb->transfers++;
    mod_timer(&lb->done_timer, jiffies + 1);
    return 1;
}

struct async_done {
    completion done;
    task_struct* ran_in;
};

void async_complete(void* ctx)
{
    auto* d = static_cast<async_done*>(ctx);
    d->ran_in = current;
    complete(&d->done);
}

void loopback_messages()
{
    device* parent = root_device_register("ktest-spi");
    if (!KTEST_EXPECT(!IS_ERR(parent)))
        return;
    loopback lb = {};
    timer_setup(&lb.done_timer, loopback_done, 0);
    lb.ctlr = spi_alloc_master(parent, sizeof(loopback*));
    if (!KTEST_EXPECT(lb.ctlr != nullptr)) {
        root_device_unregister(parent);
        return;
    }
    *static_cast<loopback**>(spi_controller_get_devdata(lb.ctlr)) = &lb;
    lb.ctlr->transfer_one = loopback_transfer_one;
    lb.ctlr->max_speed_hz = 1000000;
    lb.ctlr->num_chipselect = 1;
    int ret = spi_register_controller(lb.ctlr);
    KTEST_EXPECT(ret == 0);
    if (ret) {
        spi_controller_put(lb.ctlr);
        root_device_unregister(parent);
        return;
    }
    KTEST_EXPECT(lb.ctlr->kworker_task != nullptr);

    spi_board_info bi = {};
    (void)strscpy(bi.modalias, "ktest-loop", sizeof(bi.modalias));
    spi_device* spi = spi_new_device(lb.ctlr, &bi);
    KTEST_EXPECT(spi != nullptr);
    if (spi) {
        const u8 out[4] = {0xde, 0xad, 0xbe, 0xef};
        u8 in[4] = {};
        spi_transfer t = {};
        t.tx_buf = out;
        t.rx_buf = in;
        t.len = 4;
        KTEST_EXPECT(spi_sync_transfer(spi, &t, 1) == 0);
        KTEST_EXPECT(memcmp(in, out, 4) == 0);
        KTEST_EXPECT(t.speed_hz == 1000000);

        async_done d = {};
        init_completion(&d.done);
        spi_message msg;
        spi_message_init_with_transfers(&msg, &t, 1);
        msg.complete = async_complete;
        msg.context = &d;
        memset(in, 0, sizeof(in));
        KTEST_EXPECT(spi_async(spi, &msg) == 0);
        KTEST_EXPECT(wait_for_completion_timeout(&d.done, HZ) != 0);
        KTEST_EXPECT(d.ran_in == lb.ctlr->kworker_task);
        KTEST_EXPECT(msg.status == 0);
        KTEST_EXPECT(memcmp(in, out, 4) == 0);

        char path[96];
        snprintf(path, sizeof(path), "class/spi_master/%s/statistics/messages", dev_name(&lb.ctlr->dev));
        KTEST_EXPECT(sysfs_reads(path, "2\n"));
        snprintf(path, sizeof(path), "bus/spi/devices/%s/statistics/spi_sync_immediate", dev_name(&spi->dev));
        KTEST_EXPECT(sysfs_reads(path, "1\n"));
        snprintf(path, sizeof(path), "bus/spi/devices/%s/modalias", dev_name(&spi->dev));
        KTEST_EXPECT(sysfs_reads(path, "spi:ktest-loop\n"));
    }
    KTEST_EXPECT(lb.transfers == 2);
    spi_unregister_controller(lb.ctlr);
    del_timer_sync(&lb.done_timer);
    root_device_unregister(parent);
}

}  // namespace

extern const test_case spi_cases[] = {
    {"spi: loop-back messages through the pump", loopback_messages},
};
extern const unsigned spi_case_count = sizeof(spi_cases) / sizeof(spi_cases[0]);

}  // namespace varnu::ktest

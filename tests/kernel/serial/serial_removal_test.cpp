// Port removal on the running e500: a terminal operation holds a port reference while it
// works, and removing the port returns only after that reference is dropped, so the driver
// never frees a port an operation is still using.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <varnu/completion.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/sched.h>
#include <varnu/serial_core.h>
#include <varnu/timer.h>

#include "../../../drivers/tty/serial/serial_internal.h"

namespace varnu::ktest {

namespace {

void nop(serial_port*) {}

const serial_port_ops quiet_ops = {
    .tx_empty = [](serial_port*) -> unsigned { return TIOCSER_TEMT; },
    .set_mctrl = [](serial_port*, unsigned) {},
    .get_mctrl = [](serial_port*) -> unsigned { return SERIAL_MCTRL_CAR; },
    .stop_tx = nop,
    .start_tx = nop,
    .throttle = nop,
    .unthrottle = nop,
    .send_xchar = nullptr,
    .stop_rx = nop,
    .enable_ms = nullptr,
    .break_ctl = [](serial_port*, int) {},
    .startup = [](serial_port*) { return 0; },
    .shutdown = nop,
    .flush_buffer = nullptr,
    .set_termios = [](serial_port*, ktermios*, const ktermios*) {},
    .set_ldisc = nullptr,
    .pm = nullptr,
    .type = [](serial_port*) -> const char* { return "QUIET"; },
    .release_port = nop,
    .request_port = [](serial_port*) { return 0; },
    .config_port = [](serial_port*, int) {},
    .verify_port = [](serial_port*, serial_info*) { return 0; },
    .ioctl = nullptr,
};

struct holder {
    serial_port_state* state;
    completion holding;
    completion done;
    bool got_port;
    volatile bool released;
};

int hold_reference(void* data)
{
    auto* h = static_cast<holder*>(data);
    serial_port* port = serial_port_ref(h->state);
    h->got_port = port != nullptr;
    complete(&h->holding);
    if (port) {
        // Long enough that a removal that did not wait would have finished first.
        (void)schedule_timeout_uninterruptible(10);
        h->released = true;
        serial_port_deref(port);
    }
    complete(&h->done);
    return 0;
}

void removal_waits_for_an_operation_in_progress()
{
    static uart_driver drv;
    drv = {};
    drv.driver_name = "ktestserial";
    drv.dev_name = "ttyKT";
    drv.major = 240;
    drv.minor = 0;
    drv.line_count = 1;
    if (!KTEST_EXPECT(uart_register_driver(&drv) == 0))
        return;

    static serial_port port;
    port = {};
    spin_lock_init(&port.lock);
    port.ops = &quiet_ops;
    port.type = 1;  // no registers to configure: the type is given
    if (KTEST_EXPECT(uart_add_one_port(&drv, &port) == 0)) {
        static holder h;
        h.state = drv.state;
        init_completion(&h.holding);
        init_completion(&h.done);
        h.got_port = false;
        h.released = false;
        task_struct* t = kthread_run(hold_reference, &h, "serialref");
        if (KTEST_EXPECT(!IS_ERR(t))) {
            wait_for_completion(&h.holding);
            KTEST_EXPECT(h.got_port);
            KTEST_EXPECT(uart_remove_one_port(&drv, &port) == 0);
            KTEST_EXPECT(h.released);
            KTEST_EXPECT(drv.state->attached_port == nullptr);
            wait_for_completion(&h.done);
        } else {
            (void)uart_remove_one_port(&drv, &port);
        }
    }
    uart_unregister_driver(&drv);
}

}  // namespace

extern const test_case serial_cases[] = {
    {"serial: removal waits for an operation in progress", removal_waits_for_an_operation_in_progress},
};
extern const unsigned serial_case_count = sizeof(serial_cases) / sizeof(serial_cases[0]);

}  // namespace varnu::ktest

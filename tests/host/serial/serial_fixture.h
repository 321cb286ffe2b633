// A serial driver of two lines and a fake UART whose 23 operations record what the serial
// core asks of the hardware: the modem outputs it was given, the termios it was programmed
// with, and the order of the calls. A line is "opened" by the core's own install and
// activate, as the tty core would do it, on a terminal the fixture owns.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>
#include <host_cred.h>
#include <host_waits.h>

#include <string>
#include <vector>

#include <uapi/varnu/ioctls.h>
#include <host_sysfs.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/jiffies.h>
#include <varnu/serial_core.h>
#include <varnu/string.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>
#include <varnu/tty_port.h>

#include "../../../drivers/tty/serial/serial_internal.h"

namespace serialtest {

using namespace varnu;

struct fake_uart {
    serial_port port{};
    std::vector<std::string> calls;
    unsigned mctrl_in = SERIAL_MCTRL_CTS | SERIAL_MCTRL_DSR | SERIAL_MCTRL_CAR;  // get_mctrl
    unsigned mctrl_out = 0;  // last set_mctrl
    unsigned tx_empty = TIOCSER_TEMT;
    int startup_result = 0;
    int request_result = 0;
    int verify_result = 0;
    int break_state = 0;
    int config_flags = -1;
    char xchar = 0;
    unsigned pm_state = ~0u;
    ktermios termios{};
    bool termios_old_null = false;
    bool with_type_name = true;

    int count(const std::string& op) const
    {
        int n = 0;
        for (const std::string& c : calls)
            n += c == op;
        return n;
    }
    bool called(const std::string& op) const { return count(op) > 0; }
};

inline fake_uart* fake_of(serial_port* p) { return reinterpret_cast<fake_uart*>(p); }

inline void rec(serial_port* p, const char* op) { fake_of(p)->calls.emplace_back(op); }

inline const serial_port_ops fake_ops = {
    .tx_empty = [](serial_port* p) { rec(p, "tx_empty"); return fake_of(p)->tx_empty; },
    .set_mctrl = [](serial_port* p, unsigned m) { rec(p, "set_mctrl"); fake_of(p)->mctrl_out = m; },
    .get_mctrl = [](serial_port* p) { rec(p, "get_mctrl"); return fake_of(p)->mctrl_in; },
    .stop_tx = [](serial_port* p) { rec(p, "stop_tx"); },
    .start_tx = [](serial_port* p) { rec(p, "start_tx"); },
    .throttle = [](serial_port* p) { rec(p, "throttle"); },
    .unthrottle = [](serial_port* p) { rec(p, "unthrottle"); },
    .send_xchar = nullptr,
    .stop_rx = [](serial_port* p) { rec(p, "stop_rx"); },
    .enable_ms = [](serial_port* p) { rec(p, "enable_ms"); },
    .break_ctl = [](serial_port* p, int s) { rec(p, "break_ctl"); fake_of(p)->break_state = s; },
    .startup = [](serial_port* p) { rec(p, "startup"); return fake_of(p)->startup_result; },
    .shutdown = [](serial_port* p) { rec(p, "shutdown"); },
    .flush_buffer = [](serial_port* p) { rec(p, "flush_buffer"); },
    .set_termios =
        [](serial_port* p, ktermios* t, const ktermios* old) {
            rec(p, "set_termios");
            fake_of(p)->termios = *t;
            fake_of(p)->termios_old_null = old == nullptr;
        },
    .set_ldisc = [](serial_port* p, ktermios*) { rec(p, "set_ldisc"); },
    .pm = [](serial_port* p, unsigned s, unsigned) { rec(p, "pm"); fake_of(p)->pm_state = s; },
    .type = [](serial_port* p) -> const char* {
        return fake_of(p)->with_type_name && p->type ? "FAKE16" : nullptr;
    },
    .release_port = [](serial_port* p) { rec(p, "release_port"); },
    .request_port = [](serial_port* p) { rec(p, "request_port"); return fake_of(p)->request_result; },
    .config_port =
        [](serial_port* p, int flags) {
            rec(p, "config_port");
            fake_of(p)->config_flags = flags;
            if (flags & SERIAL_CONFIG_TYPE)
                p->type = 1;
        },
    .verify_port = [](serial_port* p, serial_info*) { rec(p, "verify_port"); return fake_of(p)->verify_result; },
    .ioctl = nullptr,
};

// A memory-mapped port as the device tree describes the SoC's UART.
inline void fake_uart_setup(fake_uart* u, unsigned line)
{
    spin_lock_init(&u->port.lock);
    u->port.ops = &fake_ops;
    u->port.line = line;
    u->port.io_type = SERIAL_IO_MEM;
    u->port.iomem_base = 0xe0004500 + 0x100 * line;
    u->port.irq = 42;
    u->port.uartclk = 1843200;
    u->port.xmit_fifo_size = 16;
    u->port.flags = SPF_BOOT_AUTOCONF | SPF_FIXED_PORT;
}

class SerialTest : public ::testing::Test {
protected:
    uart_driver drv{};
    fake_uart uart;
    tty_struct tty{};
    bool attached = false;
    std::vector<tty_struct*> installed;

    void SetUp() override
    {
        // The device-number map, the device model and the "tty" class live for the whole run.
        static bool started = [] {
            chrdev_init();
            host_sysfs_setup();
            device_model_init();
            return tty_class_init() == 0;
        }();
        ASSERT_TRUE(started);
        drv.driver_name = "fakeserial";
        drv.dev_name = "ttyF";
        drv.major = 204;
        drv.minor = 64;
        drv.line_count = 2;
        ASSERT_EQ(uart_register_driver(&drv), 0);
        fake_uart_setup(&uart, 0);
        prepare_tty(&tty, 0);
        host_timeouts_reset();
    }

    void TearDown() override
    {
        host_schedule_timeout = nullptr;
        if (tport()->tty)
            close_line();
        if (attached)
            (void)uart_remove_one_port(&drv, &uart.port);
        // What the tty core's release does for an installed terminal.
        for (tty_struct* t : installed) {
            drv.tty_driver->ttys[t->index] = nullptr;
            tty_driver_kref_put(drv.tty_driver);
        }
        uart_unregister_driver(&drv);
    }

    void prepare_tty(tty_struct* t, int index)
    {
        t->magic = TTY_MAGIC;
        atomic_set(&t->kref.refcount, 1);
        t->driver = drv.tty_driver;
        t->ops = drv.tty_driver->ops;
        t->index = index;
        init_rwsem(&t->termios_rwsem);
        ldisc_sem_init(&t->ldisc_sem);
        mutex_init(&t->atomic_write_lock);
        mutex_init(&t->legacy_mutex);
        mutex_init(&t->throttle_mutex);
        mutex_init(&t->winsize_mutex);
        init_waitqueue_head(&t->write_wait);
        init_waitqueue_head(&t->read_wait);
        spin_lock_init(&t->ctrl_lock);
        spin_lock_init(&t->flow_lock);
        spin_lock_init(&t->files_lock);
        list_init(&t->tty_files);
        t->termios = drv.tty_driver->init_termios;
        (void)snprintf(t->name, sizeof(t->name), "ttyF%d", index);
    }

    // The tty core's install of a terminal on its line.
    [[nodiscard]] int install(tty_struct* t)
    {
        int ret = serial_tty_ops.install(drv.tty_driver, t);
        if (ret == 0)
            installed.push_back(t);
        return ret;
    }

    void attach()
    {
        ASSERT_EQ(uart_add_one_port(&drv, &uart.port), 0);
        attached = true;
    }

    serial_port_state* state() { return drv.state + uart.port.line; }
    tty_port* tport() { return &state()->port; }

    // The tty core's part of a first open: install, attach the terminal, activate.
    void open_line()
    {
        attach();
        ASSERT_EQ(install(&tty), 0);
        tty.port = tport();
        tty_port_tty_set(tport(), &tty);
        tport()->count = 1;
        ASSERT_EQ(serial_tty_port_ops.activate(tport(), &tty), 0);
        tty_port_set_initialized(tport(), true);
        tty_port_set_active(tport(), true);
        uart.calls.clear();
    }

    // The tty core's part of the last close of an open line.
    void close_line()
    {
        tport()->count = 0;
        tty_port_set_initialized(tport(), false);
        serial_tty_port_ops.shutdown(tport());
        tty_port_set_active(tport(), false);
        tty_port_tty_set(tport(), nullptr);
    }
};

}  // namespace serialtest

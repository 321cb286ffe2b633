// A terminal to drive the mode ioctls and the port helpers against: a driver whose operations
// record what the core asked of them, a line discipline that records its calls, and a
// tty_struct set up as the tty core's creation leaves it (locks, wait queues, one reference
// held by the fixture for the whole case).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <varnu/file.h>
#include <varnu/termios.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>
#include <varnu/tty_port.h>

namespace termiostest {

using namespace varnu;

// What the driver and the discipline were asked to do, in order.
struct call_log {
    std::vector<std::string> calls;
    ktermios last_old{};  // the old termios handed to the last driver set_termios
    char last_xchar = 0;
    unsigned chars_in_buffer = 0;
    long last_wait_timeout = -1;
    bool force_clocal = false;  // the driver's set_termios insists on CLOCAL
    bool carrier = false;       // what the port's carrier_raised reports
    int activate_result = 0;
    int destructs = 0;
    std::string joined() const
    {
        std::string s;
        for (const auto& c : calls)
            s += (s.empty() ? "" : " ") + c;
        return s;
    }
};

inline call_log* active_log;

inline void note(const char* what) { active_log->calls.push_back(what); }

inline const tty_driver_ops recording_ops = {
    .write = [](tty_struct*, const u8*, int count) { return count; },
    .chars_in_buffer = [](tty_struct*) { return active_log->chars_in_buffer; },
    .set_termios =
        [](tty_struct* tty, const ktermios* old) {
            note("drv.set_termios");
            active_log->last_old = *old;
            if (active_log->force_clocal)
                tty->termios.c_cflag |= CLOCAL;
        },
    .throttle = [](tty_struct*) { note("drv.throttle"); },
    .unthrottle = [](tty_struct*) { note("drv.unthrottle"); },
    .stop = [](tty_struct*) { note("drv.stop"); },
    .start = [](tty_struct*) { note("drv.start"); },
    .flush_buffer = [](tty_struct*) { note("drv.flush"); },
    .wait_until_sent =
        [](tty_struct*, long timeout) {
            note("drv.wait_until_sent");
            active_log->last_wait_timeout = timeout;
        },
    .send_xchar =
        [](tty_struct*, char ch) {
            note("drv.xchar");
            active_log->last_xchar = ch;
        },
};

inline ldisc_ops recording_ldisc_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "recorder",
    .flush_buffer = [](tty_struct*) { note("ld.flush"); },
    .set_termios = [](tty_struct*, const ktermios*) { note("ld.set_termios"); },
};

inline const tty_port_ops recording_port_ops = {
    .carrier_raised = [](tty_port*) { return active_log->carrier ? 1 : 0; },
    .dtr_rts = [](tty_port*, int on) { note(on ? "port.raise" : "port.lower"); },
    .shutdown = [](tty_port*) { note("port.shutdown"); },
    .activate =
        [](tty_port*, tty_struct*) {
            note("port.activate");
            return active_log->activate_result;
        },
    .destruct = [](tty_port*) { active_log->destructs++; },
};

// Base is the test class underneath: plain, or one with sleeping tasks.
template <typename Base = ::testing::Test>
class TtyTestOn : public Base {
protected:
    call_log drv;
    tty_driver driver{};
    tty_struct tty{};
    tty_ldisc ldisc{};
    tty_struct* ttys[2] = {};
    ktermios* saved[2] = {};
    tty_port* ports[2] = {};
    filp file{};

    void SetUp() override
    {
        Base::SetUp();
        active_log = &drv;
        driver.magic = TTY_DRIVER_MAGIC;
        driver.name = "ttyT";
        driver.driver_name = "termios-test";
        driver.num = 2;
        driver.type = TTY_DRV_TYPE_SERIAL;
        driver.init_termios = tty_std_termios;
        driver.ttys = ttys;
        driver.termios = saved;
        driver.ports = ports;
        driver.ops = &recording_ops;
        atomic_set(&driver.kref.refcount, 1);
        init_tty(&tty, 0);
    }

    void TearDown() override
    {
        active_log = nullptr;
        Base::TearDown();
    }

    void init_tty(tty_struct* t, int index)
    {
        t->magic = TTY_MAGIC;
        atomic_set(&t->kref.refcount, 1);  // the fixture's, never dropped
        t->driver = &driver;
        t->ops = driver.ops;
        t->index = index;
        ldisc_sem_init(&t->ldisc_sem);
        mutex_init(&t->atomic_write_lock);
        mutex_init(&t->legacy_mutex);
        mutex_init(&t->throttle_mutex);
        mutex_init(&t->winsize_mutex);
        init_rwsem(&t->termios_rwsem);
        init_waitqueue_head(&t->write_wait);
        init_waitqueue_head(&t->read_wait);
        list_init(&t->tty_files);
        spin_lock_init(&t->ctrl_lock);
        spin_lock_init(&t->flow_lock);
        spin_lock_init(&t->files_lock);
        std::snprintf(t->name, sizeof(t->name), "ttyT%d", index);
        t->termios = tty_std_termios;
        t->receive_room = 4096;
        ldisc.ops = &recording_ldisc_ops;
        ldisc.tty = t;
        t->ldisc = &ldisc;
    }

    // The ioctl as a terminal file reaches it through N_TTY.
    int ioctl(unsigned cmd, const void* arg) { return ioctl_on(&tty, cmd, arg); }
    int ioctl_on(tty_struct* t, unsigned cmd, const void* arg)
    {
        return n_tty_ioctl_helper(t, &file, cmd, reinterpret_cast<unsigned long>(arg));
    }
    int ioctl_value(unsigned cmd, unsigned long arg) { return n_tty_ioctl_helper(&tty, &file, cmd, arg); }
};

using TtyTest = TtyTestOn<>;

}  // namespace termiostest

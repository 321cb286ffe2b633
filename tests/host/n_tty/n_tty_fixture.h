// A terminal with N_TTY attached over a fake driver that records what it is given to
// write. Keys go in through receive_buf2 as the flip-buffer work would pass them; reads are
// non-blocking unless a case asks otherwise.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/termbits.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/string.h>
#include <varnu/termios.h>
#include <varnu/tty.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait.h>

namespace varnu::test {

// N_TTY's read buffer.
constexpr size_t READ_BUF_SIZE = 4096;

// The settings a terminal starts with: canonical, echo with ECHOE/ECHOK/ECHOKE/ECHOCTL,
// ICRNL and IXON on input, OPOST with ONLCR on output.
inline ktermios standard_termios()
{
    ktermios t{};
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = B38400 | CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1C;
    t.c_cc[VERASE] = 0x7F;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VSUSP] = 0x1A;
    t.c_cc[VREPRINT] = 0x12;
    t.c_cc[VWERASE] = 0x17;
    t.c_cc[VLNEXT] = 0x16;
    t.c_ispeed = t.c_ospeed = 38400;
    return t;
}

struct FakeDriver {
    std::string out;          // every byte written, echoes included
    unsigned room = 1u << 20;  // what write_room reports; each write uses up what it takes
    int throttles = 0, unthrottles = 0, flushes = 0;
};

template <class Base = ::testing::Test>
class NttyTerminalOn : public Base {
protected:
    tty_driver driver{};
    tty_driver_ops ops{};
    tty_struct tty{};
    filp file{};
    FakeDriver fake;

    static FakeDriver* fake_of(tty_struct* t) { return static_cast<FakeDriver*>(t->driver_data); }

    void SetUp() override
    {
        Base::SetUp();
        ops.write = [](tty_struct* t, const u8* buf, int count) -> int {
            FakeDriver* f = fake_of(t);
            int n = count < int(f->room) ? count : int(f->room);
            f->out.append(reinterpret_cast<const char*>(buf), size_t(n));
            f->room -= unsigned(n);
            return n;
        };
        ops.write_room = [](tty_struct* t) -> unsigned { return fake_of(t)->room; };
        ops.throttle = [](tty_struct* t) { fake_of(t)->throttles++; };
        ops.unthrottle = [](tty_struct* t) { fake_of(t)->unthrottles++; };
        ops.flush_buffer = [](tty_struct* t) { fake_of(t)->flushes++; };

        driver.magic = TTY_DRIVER_MAGIC;
        driver.driver_name = "fake";
        driver.name = "ttyF";
        driver.type = TTY_DRV_TYPE_SERIAL;
        driver.flags = TTY_DRV_REAL_RAW;
        driver.ops = &ops;

        tty.magic = TTY_MAGIC;
        atomic_set(&tty.kref.refcount, 1);  // the test holds the terminal: the lock's reference never frees it
        tty.driver = &driver;
        tty.ops = &ops;
        tty.driver_data = &fake;
        (void)strscpy(tty.name, "ttyF0", sizeof(tty.name));
        init_ldsem(&tty.ldisc_sem);
        mutex_init(&tty.atomic_write_lock);
        mutex_init(&tty.legacy_mutex);
        mutex_init(&tty.throttle_mutex);
        init_rwsem(&tty.termios_rwsem);
        mutex_init(&tty.winsize_mutex);
        init_waitqueue_head(&tty.read_wait);
        init_waitqueue_head(&tty.write_wait);
        tty.termios = standard_termios();

        file.f_flags = O_RDWR | O_NONBLOCK;

        n_tty_ldisc_init();
        ASSERT_EQ(tty_ldisc_init(&tty), 0);
        ASSERT_EQ(tty_ldisc_setup(&tty, nullptr), 0);
    }

    void TearDown() override
    {
        tty_ldisc_release(&tty);
        Base::TearDown();
    }

    tty_ldisc_ops* ld() { return tty.ldisc->ops; }

    // Keys as the flip-buffer work hands them over; returns the bytes taken.
    int type(const std::string& keys, const char* flags = nullptr)
    {
        return ld()->receive_buf2(&tty, reinterpret_cast<const u8*>(keys.data()), flags, int(keys.size()));
    }

    // One read(2) of at most n bytes: the bytes, or an error in *err.
    std::string read(size_t n = 8192, ssize_t* err = nullptr)
    {
        std::string buf(n, '\0');
        ssize_t r = ld()->read(&tty, &file, reinterpret_cast<u8*>(buf.data()), n);
        if (err)
            *err = r < 0 ? r : 0;
        buf.resize(r > 0 ? size_t(r) : 0);
        return buf;
    }

    ssize_t read_result(size_t n = 8192)
    {
        std::string buf(n, '\0');
        return ld()->read(&tty, &file, reinterpret_cast<u8*>(buf.data()), n);
    }

    ssize_t write(const std::string& bytes)
    {
        return ld()->write(&tty, &file, reinterpret_cast<const u8*>(bytes.data()), bytes.size());
    }

    // Applies new settings as the termios ioctls would.
    void set_termios(const ktermios& t)
    {
        ktermios old = tty.termios;
        tty.termios = t;
        ld()->set_termios(&tty, &old);
    }

    std::string echoed()
    {
        std::string s = fake.out;
        fake.out.clear();
        return s;
    }
};

using NttyTerminal = NttyTerminalOn<>;

}  // namespace varnu::test

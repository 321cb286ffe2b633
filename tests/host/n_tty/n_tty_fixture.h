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

#include "bare_terminal.h"

namespace varnu::test {

// N_TTY's read buffer.
constexpr size_t READ_BUF_SIZE = 4096;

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

        init_bare_terminal(&tty, &driver, &ops, &fake, "fake", "ttyF");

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

    ldisc_ops* ld() { return tty.ldisc->ops; }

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

// Terminal files: a line's tty from first open to final release (termios kept across closes),
// the open errors, write(2)'s chunking and buffer, hang-up's effect on open files, the core's
// ioctls, console redirection and /dev/console, and files whose tty is missing.
#include "tty_fixture.h"

#include <varnu/console.h>

namespace ttytest {
namespace {

// The tests open terminal files on node records built from device numbers, drive them through
// their file operations, and compare the results with what the fake driver and discipline noted in
// the shared rec. SetUp clears rec and registers a new four-line driver, so counts start at zero
// in each test. A tty leaves the driver's table during its last close, but its cleanup is queued
// work, so rec.cleanups is read only after run(). Global state that a test changes, such as the
// unreadable user range, the driver's operations or the console list, is put back before the test
// ends.
TEST_F(TtyTest, ALineLivesFromFirstOpenToLastCloseAndKeepsItsTermios)
{
    tty_node a(line(1)), b(line(1));
    ASSERT_EQ(a.open(), 0);
    tty_struct* tty = a.tty();
    ASSERT_NE(tty, nullptr);
    EXPECT_STREQ(tty->name, "ttyF1");
    EXPECT_EQ(tty->count, 1);
    EXPECT_EQ(driver->ttys[1], tty);
    EXPECT_EQ(tty->port, &ports[1]);
    EXPECT_EQ(ports[1].itty, tty);
    EXPECT_EQ(rec.ldisc_opens, 1);
    EXPECT_EQ(a.file.f_mode & FM_LSEEK, 0u) << "terminals do not seek";

    ASSERT_EQ(b.open(), 0);
    EXPECT_EQ(b.tty(), tty) << "a second open shares the tty";
    EXPECT_EQ(tty->count, 2);
    EXPECT_EQ(rec.driver_opens, 2);

    // An arbitrary pattern marks this tty's termios. Finding it in driver->termios[1] after the
    // last close, and later in a newly made tty, shows that the settings were carried over and not
    // taken from init_termios.
    tty->termios.c_lflag = 0x1234;
    EXPECT_EQ(a.close(), 0);
    EXPECT_EQ(tty->count, 1);
    EXPECT_EQ(driver->ttys[1], tty);
    EXPECT_EQ(b.close(), 0);
    // The table slot and the port's link are cleared inside the last close, before run(), so the
    // line can be opened anew while the old tty's cleanup is still queued.
    EXPECT_EQ(driver->ttys[1], nullptr);
    EXPECT_EQ(ports[1].itty, nullptr);
    EXPECT_EQ(rec.driver_closes, 2);
    EXPECT_EQ(rec.ldisc_closes, 1);
    ASSERT_NE(driver->termios[1], nullptr) << "termios saved at the last close";
    EXPECT_EQ(driver->termios[1]->c_lflag, 0x1234u);
    run();
    EXPECT_EQ(rec.cleanups, 1) << "the final release ran on a kworker";

    tty_node c(line(1));
    ASSERT_EQ(c.open(), 0);
    EXPECT_EQ(c.tty()->termios.c_lflag, 0x1234u) << "restored at the next first open";
    EXPECT_EQ(c.close(), 0);
}

TEST_F(TtyTest, OpenErrors)
{
    {
        // TEST_LINES is 4, so minors 0 to 3 exist and minor 4 is the first one outside the
        // driver's range.
        tty_node n(MKDEV(TEST_MAJOR, TEST_LINES));
        EXPECT_EQ(n.open(), -ENODEV) << "past the driver's lines";
        EXPECT_EQ(n.file.private_data, nullptr);
    }
    {
        tty_node n(TTY_DEVNUM);
        EXPECT_EQ(n.open(), -ENXIO) << "/dev/tty without a controlling terminal";
    }
    {
        tty_node first(line(0)), second(line(0));
        ASSERT_EQ(first.open(), 0);
        ASSERT_EQ(first.ioctl(TIOCEXCL, 0ul), 0);
        {
            // The test's usual credentials pass an exclusive line, as the open after this scope
            // shows, so the refusal can only be seen with them dropped.
            host::cred_scope cs;
            cs.unprivileged();
            EXPECT_EQ(second.open(), -EBUSY) << "exclusive line";
        }
        EXPECT_EQ(first.tty()->count, 1) << "the refused open left no count behind";
        EXPECT_EQ(second.open(), 0) << "CAP_SYS_ADMIN passes exclusive mode";
        EXPECT_EQ(second.close(), 0);
        EXPECT_EQ(first.close(), 0);
    }
    {
        // fake_open counts the call and then returns this value, so the failure comes after the
        // tty has been set up and the open path has to take it down again.
        rec.driver_open_result = -EIO;
        tty_node n(line(2));
        EXPECT_EQ(n.open(), -EIO) << "the driver's open error";
        EXPECT_EQ(driver->ttys[2], nullptr) << "the half-made tty is released";
        rec.driver_open_result = 0;
    }
    run();
    EXPECT_EQ(rec.cleanups, 2);
}

TEST_F(TtyTest, ALineWithoutAPortIsRefusedAndLeavesNothingBehind)
{
    // SetUp linked a port to each line. Taking this one out of the driver's table makes the open
    // fail late: the tty exists by then, which is why one cleanup is expected below, but the
    // driver's open has not been called.
    driver->ports[1] = nullptr;
    tty_node n(line(1));
    EXPECT_EQ(n.open(), -EINVAL);
    EXPECT_TRUE(logged("tty_init_dev: ttyF driver does not set tty->port. This will crash the kernel later. Fix the driver!\n"))
        << log;
    EXPECT_EQ(driver->ttys[1], nullptr);
    EXPECT_EQ(rec.driver_opens, 0);
    EXPECT_EQ(fake_ldisc_ops.refcount, 0) << "the discipline was put";
    run();
    EXPECT_EQ(rec.cleanups, 1);
    driver->ports[1] = &ports[1];
}

TEST_F(TtyTest, ADriverWithoutOpenGivesENODEV)
{
    // Static storage keeps the table alive for as long as the driver may point to it. The test
    // puts fake_ops back before TearDown unregisters the driver.
    static const tty_driver_ops no_open = {.write = fake_write};
    tty_set_operations(driver, &no_open);
    tty_node n(line(0));
    EXPECT_EQ(n.open(), -ENODEV);
    EXPECT_EQ(driver->ttys[0], nullptr);
    tty_set_operations(driver, &fake_ops);
}

TEST_F(TtyTest, WritesReachTheDisciplineInChunks)
{
    tty_node n(line(0));
    ASSERT_EQ(n.open(), 0);
    tty_struct* tty = n.tty();

    // ldisc_writes holds the sizes offered to the discipline, written the bytes it accepted, and
    // write_cnt the size of the tty's write buffer. The three together show how the core cut up a
    // write.
    std::string small(10, 's');
    EXPECT_EQ(n.write(small.data(), small.size()), 10);
    EXPECT_EQ(tty->write_cnt, 1024) << "a small write gets the smallest buffer";

    rec.ldisc_writes.clear();
    rec.written.clear();
    // The alphabet repeats every 26 bytes and 2048 is not a multiple of 26, so chunks that were
    // swapped or sent twice would not compare equal. The 5000 bytes go out as 2048 + 2048 + 904.
    std::string big;
    for (int i = 0; i < 5000; i++)
        big += char('a' + i % 26);
    EXPECT_EQ(n.write(big.data(), big.size()), 5000);
    EXPECT_EQ(rec.ldisc_writes, (std::vector<size_t>{2048, 2048, 904}));
    EXPECT_EQ(rec.written, big);
    EXPECT_EQ(tty->write_cnt, 2048);

    // A discipline that takes part of each chunk is given the rest again.
    rec.ldisc_writes.clear();
    rec.written.clear();
    // The first call is offered 2048 bytes and takes 1500. The 1500 left over fit in one chunk and
    // are taken whole, which makes 3000 in two calls.
    rec.ldisc_write_limit = 1500;
    EXPECT_EQ(n.write(big.data(), 3000), 3000);
    EXPECT_EQ(rec.ldisc_writes, (std::vector<size_t>{2048, 1500}));
    EXPECT_EQ(rec.written, big.substr(0, 3000));
    // Only a negative value lifts the limit; with 0 the fake discipline would accept nothing.
    rec.ldisc_write_limit = -1;

    rec.ldisc_writes.clear();
    // With this flag the whole write must reach the discipline in one call, so the buffer grows to
    // the full 5000 bytes.
    tty_set_flag(tty, TTYF_NO_WRITE_SPLIT);
    EXPECT_EQ(n.write(big.data(), big.size()), 5000);
    EXPECT_EQ(rec.ldisc_writes, (std::vector<size_t>{5000}));
    EXPECT_EQ(tty->write_cnt, 5000);
    tty_clear_flag(tty, TTYF_NO_WRITE_SPLIT);

    // Copies from this range fail as a bad user pointer would. The range has to be cleared again,
    // or later writes from big would fault too.
    host::user_unreadable = big.data();
    host::user_unreadable_len = big.size();
    EXPECT_EQ(n.write(big.data(), 100), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;

    // A writer that finds the lock taken does not wait when it asked not to.
    mutex_lock(&tty->atomic_write_lock);
    // The test itself holds the lock, so a write without O_NONBLOCK would wait here for ever.
    n.file.f_flags |= O_NONBLOCK;
    EXPECT_EQ(n.write("x", 1), -EAGAIN);
    n.file.f_flags &= ~O_NONBLOCK;
    mutex_unlock(&tty->atomic_write_lock);

    tty_set_flag(tty, TTYF_IO_ERROR);
    EXPECT_EQ(n.write("x", 1), -EIO);
    char c;
    // to_read is empty, so the fake discipline would have answered -EAGAIN; -EIO shows that the
    // core refused before asking it.
    EXPECT_EQ(n.read(&c, 1), -EIO);
    tty_clear_flag(tty, TTYF_IO_ERROR);
    EXPECT_EQ(n.close(), 0);
}

TEST_F(TtyTest, ReadsComeFromTheDiscipline)
{
    tty_node n(line(0));
    ASSERT_EQ(n.open(), 0);
    rec.to_read.push_back("hello");
    char buf[16] = {};
    EXPECT_EQ(n.read(buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");
    // The only queued string was consumed by the read above, so the discipline reports room to
    // write and no input.
    EXPECT_EQ(n.file.f_op->poll(&n.file, nullptr), EPOLLOUT);
    EXPECT_EQ(n.close(), 0);
}

TEST_F(TtyTest, HangUpTurnsOpenFilesIntoHungUpOnes)
{
    tty_node a(line(3)), b(line(3));
    ASSERT_EQ(a.open(), 0);
    ASSERT_EQ(b.open(), 0);
    tty_struct* tty = a.tty();
    tty_vhangup(tty);
    EXPECT_TRUE(tty_flag(tty, TTYF_HUPPED));
    EXPECT_FALSE(tty_flag(tty, TTYF_HUPPING));
    EXPECT_EQ(rec.driver_hangups, 1);
    EXPECT_EQ(rec.ldisc_hangups, 1);
    EXPECT_EQ(tty->ldisc, nullptr) << "no console file: the discipline is not re-created";

    // The helpers call through file.f_op as it stands at that moment, so these calls reach the
    // operations that the hang-up left in each file.
    for (tty_node* n : {&a, &b}) {
        EXPECT_TRUE(tty_hung_up_p(&n->file));
        char c;
        EXPECT_EQ(n->read(&c, 1), 0);
        EXPECT_EQ(n->write("x", 1), -EIO);
        EXPECT_EQ(n->file.f_op->poll(&n->file, nullptr), 0x15Du);
        int pgrp = 0;
        EXPECT_EQ(n->ioctl(TIOCSPGRP, &pgrp), -ENOTTY);
        EXPECT_EQ(n->ioctl(TIOCGWINSZ, &pgrp), -EIO);
        EXPECT_EQ(n->file.f_op->fasync(3, &n->file, 1), -ENOTTY);
    }
    tty_vhangup(tty);
    EXPECT_EQ(rec.driver_hangups, 1) << "a second hang-up does nothing";

    // A file opened after the hang-up works again.
    tty_node c(line(3));
    ASSERT_EQ(c.open(), 0);
    // The pointer is still good: a and b are hung up but not yet released, so they keep the tty
    // alive and c joins the same one.
    EXPECT_FALSE(tty_flag(tty, TTYF_HUPPED));
    EXPECT_NE(tty->ldisc, nullptr) << "the reopen re-created the discipline";
    EXPECT_EQ(c.write("ok", 2), 2);

    EXPECT_EQ(a.close(), 0);
    EXPECT_EQ(b.close(), 0);
    EXPECT_EQ(c.close(), 0);
    EXPECT_EQ(driver->ttys[3], nullptr) << "hung-up files still count at release";
    run();
    EXPECT_EQ(rec.cleanups, 1);
}

TEST_F(TtyTest, CoreIoctls)
{
    tty_node n(line(2));
    ASSERT_EQ(n.open(), 0);
    tty_struct* tty = n.tty();
    // Starting from -1 makes the 0 expected below proof that the ioctl wrote to v.
    int v = -1;

    EXPECT_EQ(n.ioctl(TIOCGEXCL, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(n.ioctl(TIOCEXCL, 0ul), 0);
    EXPECT_EQ(n.ioctl(TIOCGEXCL, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(n.ioctl(TIOCNXCL, 0ul), 0);
    EXPECT_FALSE(tty_flag(tty, TTYF_EXCLUSIVE));

    u32 dev = 0;
    EXPECT_EQ(n.ioctl(TIOCGDEV, &dev), 0);
    EXPECT_EQ(dev, (TEST_MAJOR << 8) | 2u);

    EXPECT_EQ(n.ioctl(TIOCGETD, &v), 0);
    EXPECT_EQ(v, N_TTY);

    // Window size: stored, read back, and the user's bytes faulting leave it alone.
    winsize_record ws = {24, 80, 640, 480}, got = {};
    EXPECT_EQ(n.ioctl(TIOCSWINSZ, &ws), 0);
    EXPECT_EQ(n.ioctl(TIOCGWINSZ, &got), 0);
    EXPECT_EQ(got.ws_row, 24);
    EXPECT_EQ(got.ws_col, 80);
    EXPECT_EQ(got.ws_ypixel, 480);
    host::user_unreadable = reinterpret_cast<const char*>(&ws);
    host::user_unreadable_len = sizeof(ws);
    EXPECT_EQ(n.ioctl(TIOCSWINSZ, &ws), -EFAULT);
    // TIOCMBIS also reads its argument from user memory, so the address of ws serves to make it
    // fault as well.
    EXPECT_EQ(n.ioctl(TIOCMBIS, &ws), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;

    // Modem lines: only DTR, RTS, OUT1, OUT2 and LOOP change.
    EXPECT_EQ(n.ioctl(TIOCMGET, &v), 0);
    EXPECT_EQ(v, TIOCM_DTR | TIOCM_CAR);
    // set and clear are the masks that must arrive in fake_tiocmset. CTS and RNG are asked for but
    // filtered out, while TIOCMSET with LOOP alone sets LOOP and clears the other four changeable
    // lines. fake_tiocmget returns fixed bits, so reading back would show nothing.
    struct {
        unsigned cmd;
        unsigned arg;
        unsigned set, clear;
    } mcases[] = {
        {TIOCMBIS, TIOCM_DTR | TIOCM_CTS, TIOCM_DTR, 0},
        {TIOCMBIC, TIOCM_RTS | TIOCM_RNG, 0, TIOCM_RTS},
        {TIOCMSET, TIOCM_LOOP, TIOCM_LOOP, TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2},
    };
    for (auto& c : mcases) {
        unsigned arg = c.arg;
        EXPECT_EQ(n.ioctl(c.cmd, &arg), 0) << std::hex << c.cmd;
        EXPECT_EQ(rec.mctrl_set, c.set) << std::hex << c.cmd;
        EXPECT_EQ(rec.mctrl_clear, c.clear) << std::hex << c.cmd;
    }

    // Breaks: the core times a 250 ms break for TCSBRK 0 and TCSBRKP 0; TCSBRK with an
    // argument only drains.
    EXPECT_EQ(n.ioctl(TIOCSBRK, 0ul), 0);
    EXPECT_EQ(n.ioctl(TIOCCBRK, 0ul), 0);
    EXPECT_EQ(n.ioctl(TCSBRK, 1ul), 0);
    // TIOCSBRK reaches the driver as state -1 and TIOCCBRK as 0; the TCSBRK with an argument adds
    // no entry.
    EXPECT_EQ(rec.breaks, (std::vector<int>{-1, 0}));

    // The console capability guards TIOCSTI from another task's terminal.
    char ch = 'q';
    EXPECT_EQ(n.ioctl(TIOCSTI, &ch), 0);
    EXPECT_EQ(rec.received, "q");
    {
        host::cred_scope cs;
        cs.unprivileged();
        EXPECT_EQ(n.ioctl(TIOCSTI, &ch), -EPERM);
        EXPECT_EQ(n.ioctl(TIOCVHANGUP, 0ul), -EPERM);
        EXPECT_EQ(n.ioctl(TIOCCONS, 0ul), -EPERM);
    }

    // Missing driver operations, and the path past the core to the driver and discipline.
    EXPECT_EQ(n.ioctl(TIOCGICOUNT, &v), -EINVAL);
    EXPECT_EQ(n.ioctl(TIOCGSERIAL, &v), -ENOTTY);
    char ss[60] = {};
    EXPECT_EQ(n.ioctl(TIOCSSERIAL, ss), -ENOTTY);
    // fake_ioctl answers 7 to this command and -ENOIOCTLCMD to others. For 0x54AB the discipline
    // declines in the same way, and the caller then gets -ENOTTY.
    EXPECT_EQ(n.ioctl(0x54AA, 0ul), 7) << "the driver's own command";
    EXPECT_EQ(n.ioctl(0x54AB, 0ul), -ENOTTY) << "nobody's command";
    // Only these two commands got as far as the driver's ioctl; the core settled the earlier ones
    // itself.
    EXPECT_EQ(rec.driver_ioctls, (std::vector<unsigned>{0x54AA, 0x54AB}));
    EXPECT_EQ(n.close(), 0);
}

TEST_F(TtyTest, ConsoleRedirectionBelongsToOneTerminalAtATime)
{
    tty_node a(line(0)), b(line(1));
    ASSERT_EQ(a.open(), 0);
    ASSERT_EQ(b.open(), 0);
    EXPECT_EQ(a.ioctl(TIOCCONS, 0ul), 0);
    EXPECT_EQ(tty_redirect, &a.file);
    EXPECT_EQ(atomic_read(&a.file.f_count), 2) << "the redirect holds a reference";
    EXPECT_EQ(b.ioctl(TIOCCONS, 0ul), -EBUSY);
    tty_vhangup(a.tty());
    EXPECT_EQ(tty_redirect, nullptr) << "hang-up ends the redirect";
    EXPECT_EQ(atomic_read(&a.file.f_count), 1);
    EXPECT_EQ(b.ioctl(TIOCCONS, 0ul), 0);
    EXPECT_EQ(tty_redirect, &b.file);

    // A console file's TIOCCONS takes the redirect away again.
    filp cons{};
    // This file is built by hand and borrows b's private_data. It was never opened and holds no
    // count on the tty, so it must not be released.
    cons.f_op = &console_fops;
    cons.private_data = b.file.private_data;
    EXPECT_EQ(tty_ioctl(&cons, TIOCCONS, 0), 0);
    EXPECT_EQ(tty_redirect, nullptr);
    EXPECT_EQ(atomic_read(&b.file.f_count), 1);
    EXPECT_EQ(a.close(), 0);
    EXPECT_EQ(b.close(), 0);
}

// A console whose device is line 2 of the test driver.
tty_driver* console_test_driver;
// The callback has no argument for the test's state, so the driver comes from a global, which has
// to be set before the console is linked in.
tty_driver* test_console_device(console* con, int* index)
{
    *index = 2;
    return console_test_driver;
}

TEST_F(TtyTest, DevConsoleOpensThePreferredConsolesLineWithoutBlocking)
{
    tty_node none(CONSOLE_DEVNUM, O_RDWR);
    EXPECT_EQ(none.open(), -ENODEV) << "no console has a terminal";

    console con{};
    std::strcpy(con.name, "ttyF");
    con.device = test_console_device;
    con.flags = CONSOLE_ENABLED;
    console_test_driver = driver;
    console_lock();
    // The entry goes to the head of the list, under the console lock. It lives on this test's
    // stack, so it must be unlinked before the function returns.
    con.next = console_drivers;
    console_drivers = &con;
    console_unlock();

    tty_node n(CONSOLE_DEVNUM, O_RDWR);
    ASSERT_EQ(n.open(), 0);
    EXPECT_EQ(n.tty(), driver->ttys[2]);
    EXPECT_TRUE(rec.open_flags_seen & O_NONBLOCK) << "the driver's open does not wait";
    EXPECT_EQ(n.file.f_flags, unsigned(O_RDWR)) << "the caller's flags come back";
    EXPECT_EQ(n.write("out", 3), 3);
    EXPECT_EQ(rec.written, "out");

    // A hang-up with a console file open keeps the discipline and closes per file instead.
    tty_node t(line(2));
    t.file.f_op = &tty_fops;
    ASSERT_EQ(t.open(), 0);
    // Hang-up tells console files by their operations. The node record starts every file with
    // tty_fops, so the switch is made by hand.
    n.file.f_op = &console_fops;
    int closes = rec.driver_closes;
    tty_vhangup(n.tty());
    EXPECT_EQ(rec.driver_hangups, 0);
    EXPECT_EQ(rec.driver_closes, closes + 1) << "one close for the one terminal file";
    EXPECT_NE(n.tty()->ldisc, nullptr);
    EXPECT_FALSE(tty_hung_up_p(&n.file)) << "the console file stays";
    EXPECT_TRUE(tty_hung_up_p(&t.file));
    EXPECT_EQ(t.close(), 0);
    EXPECT_EQ(n.close(), 0);

    console_lock();
    console_drivers = con.next;
    console_unlock();
}

TEST_F(TtyTest, FilesWithoutALiveTtyFailSafely)
{
    // This file is never opened and has no tty behind it, yet its operations can be called and its
    // release returns 0.
    tty_node n(line(0));
    char c;
    EXPECT_EQ(n.read(&c, 1), -EIO);
    EXPECT_EQ(n.write("x", 1), -EIO);
    EXPECT_EQ(n.file.f_op->poll(&n.file, nullptr), 0u);
    EXPECT_EQ(n.ioctl(TIOCEXCL, 0ul), -EINVAL);
    EXPECT_EQ(n.close(), 0);
    EXPECT_TRUE(logged("(240:0): tty_read: NULL tty\n")) << log;
    EXPECT_TRUE(logged("(240:0): tty_ioctl: NULL tty\n"));

    tty_node o(line(1));
    ASSERT_EQ(o.open(), 0);
    tty_struct* tty = o.tty();
    tty->magic = 0x1111;
    EXPECT_EQ(o.write("x", 1), -EIO);
    EXPECT_TRUE(logged("(240:1): tty_write: bad magic number\n"));
    // The right magic must be back before the close, so that the release accepts the tty and frees
    // the line.
    tty->magic = TTY_MAGIC;
    EXPECT_EQ(o.close(), 0);
}

}  // namespace
}  // namespace ttytest

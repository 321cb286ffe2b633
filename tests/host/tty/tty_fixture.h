// A terminal driver of four lines and a recording line discipline under the real workqueue
// system, so that a tty's final release runs on a kworker as it does in the kernel. Files are
// opened through tty_open on node records of the driver's numbers; the discipline stands in
// for N_TTY (registered as discipline 0) and keeps what it is given.
#pragma once

// The workqueue fixture first: it brings the host library's headers before `current`.
#include "../workqueue/wq_fixture.h"

#include <host_cred.h>
#include <host_uaccess.h>

#include <deque>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/stat.h>
#include <varnu/cdev.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/poll.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>
#include <varnu/tty_port.h>

#include "../../../drivers/tty/tty_internal.h"

namespace ttytest {

using namespace varnu;

constexpr unsigned TEST_MAJOR = 240;
constexpr unsigned TEST_LINES = 4;

// What the discipline and the driver saw.
struct tty_record {
    std::vector<size_t> ldisc_writes;  // sizes of the discipline's write calls
    std::string written;               // what the discipline was given to write
    std::deque<std::string> to_read;   // what the next reads return
    std::string received;              // bytes through receive_buf (TIOCSTI)
    int ldisc_opens = 0, ldisc_closes = 0, ldisc_hangups = 0;
    varnu::ssize_t ldisc_write_limit = -1;    // >= 0: each write takes at most this much
    int driver_opens = 0, driver_closes = 0, driver_hangups = 0, cleanups = 0;
    int driver_open_result = 0;
    unsigned open_flags_seen = 0;      // the file's flags during the driver's open
    std::vector<int> breaks;           // break_ctl states
    unsigned mctrl_set = 0, mctrl_clear = 0;
    int tiocmset_calls = 0;
    std::vector<unsigned> driver_ioctls;
};
inline tty_record rec;

inline int fake_ldisc_open(tty_struct* tty)
{
    rec.ldisc_opens++;
    return 0;
}
inline void fake_ldisc_close(tty_struct* tty) { rec.ldisc_closes++; }
inline void fake_ldisc_hangup(tty_struct* tty) { rec.ldisc_hangups++; }
inline varnu::ssize_t fake_ldisc_read(tty_struct* tty, filp* file, unsigned char __user* buf, size_t nr)
{
    if (rec.to_read.empty())
        return -EAGAIN;
    std::string s = rec.to_read.front();
    rec.to_read.pop_front();
    size_t n = s.size() < nr ? s.size() : nr;
    if (user_copy_out(buf, s.data(), n))
        return -EFAULT;
    return varnu::ssize_t(n);
}
inline varnu::ssize_t fake_ldisc_write(tty_struct* tty, filp* file, const unsigned char* buf, size_t nr)
{
    size_t n = rec.ldisc_write_limit >= 0 && size_t(rec.ldisc_write_limit) < nr ? size_t(rec.ldisc_write_limit) : nr;
    rec.ldisc_writes.push_back(nr);
    rec.written.append(reinterpret_cast<const char*>(buf), n);
    return varnu::ssize_t(n);
}
inline int fake_ldisc_ioctl(tty_struct* tty, filp* file, unsigned cmd, unsigned long arg)
{
    return -ENOIOCTLCMD;
}
inline u32 fake_ldisc_poll(tty_struct* tty, filp* file, poll_table* wait)
{
    return EPOLLOUT | (rec.to_read.empty() ? 0 : EPOLLIN);
}
inline void fake_ldisc_receive(tty_struct* tty, const unsigned char* cp, const char* fp, int count)
{
    rec.received.append(reinterpret_cast<const char*>(cp), size_t(count));
}

inline ldisc_ops fake_ldisc_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "fake",
    .open = fake_ldisc_open,
    .close = fake_ldisc_close,
    .read = fake_ldisc_read,
    .write = fake_ldisc_write,
    .ioctl = fake_ldisc_ioctl,
    .poll = fake_ldisc_poll,
    .hangup = fake_ldisc_hangup,
    .receive_buf = fake_ldisc_receive,
};

inline int fake_open(tty_struct* tty, filp* file)
{
    rec.driver_opens++;
    rec.open_flags_seen = file->f_flags;
    return rec.driver_open_result;
}
inline void fake_close(tty_struct* tty, filp* file) { rec.driver_closes++; }
inline void fake_cleanup(tty_struct* tty) { rec.cleanups++; }
inline void fake_hangup(tty_struct* tty) { rec.driver_hangups++; }
inline int fake_write(tty_struct* tty, const u8* buf, int count) { return count; }
inline unsigned fake_write_room(tty_struct* tty) { return 4096; }
inline int fake_break_ctl(tty_struct* tty, int state)
{
    rec.breaks.push_back(state);
    return 0;
}
inline int fake_tiocmget(tty_struct* tty) { return TIOCM_DTR | TIOCM_CAR; }
inline int fake_tiocmset(tty_struct* tty, unsigned set, unsigned clear)
{
    rec.tiocmset_calls++;
    rec.mctrl_set = set;
    rec.mctrl_clear = clear;
    return 0;
}
inline int fake_ioctl(tty_struct* tty, unsigned cmd, unsigned long arg)
{
    rec.driver_ioctls.push_back(cmd);
    return cmd == 0x54AA ? 7 : -ENOIOCTLCMD;
}

inline const tty_driver_ops fake_ops = {
    .open = fake_open,
    .close = fake_close,
    .cleanup = fake_cleanup,
    .write = fake_write,
    .write_room = fake_write_room,
    .ioctl = fake_ioctl,
    .hangup = fake_hangup,
    .break_ctl = fake_break_ctl,
    .tiocmget = fake_tiocmget,
    .tiocmset = fake_tiocmset,
};

// One open file of a line: the node record and the file.
struct tty_node {
    inode in{};
    filp file{};
    int open_result = 1;  // not opened yet

    explicit tty_node(varnu::dev_t devt, unsigned flags = O_RDWR)
    {
        in.i_mode = S_IFCHR | 0620;
        in.i_rdev = devt;
        file.f_inode = &in;
        file.f_op = &tty_fops;
        file.f_flags = flags;
        atomic_set(&file.f_count, 1);
        spin_lock_init(&file.f_lock);
    }
    int open() { return open_result = tty_open(&in, &file); }
    int close() { return file.f_op->release(&in, &file); }
    tty_struct* tty() { return file_tty(&file); }
    varnu::ssize_t write(const void* buf, size_t n)
    {
        return file.f_op->write(&file, static_cast<const char*>(buf), n, &file.f_pos);
    }
    varnu::ssize_t read(void* buf, size_t n) { return file.f_op->read(&file, static_cast<char*>(buf), n, &file.f_pos); }
    long ioctl(unsigned cmd, unsigned long arg) { return file.f_op->unlocked_ioctl(&file, cmd, arg); }
    long ioctl(unsigned cmd, void* p) { return ioctl(cmd, reinterpret_cast<unsigned long>(p)); }
};

class TtyTest : public wqtest::WorkqueueTest {
protected:
    tty_driver* driver = nullptr;
    tty_port ports[TEST_LINES];

    void SetUp() override
    {
        WorkqueueTest::SetUp();
        rec = tty_record{};
        ASSERT_EQ(tty_register_ldisc(N_TTY, &fake_ldisc_ops), 0);
        driver = tty_alloc_driver(TEST_LINES, TTY_DRV_DYNAMIC_DEV);
        ASSERT_FALSE(IS_ERR(driver));
        driver->driver_name = "fake";
        driver->name = "ttyF";
        driver->major = int(TEST_MAJOR);
        driver->type = TTY_DRV_TYPE_SERIAL;
        driver->init_termios = tty_std_termios;
        tty_set_operations(driver, &fake_ops);
        for (unsigned i = 0; i < TEST_LINES; i++) {
            tty_port_init(&ports[i]);
            tty_port_link_device(&ports[i], driver, i);
        }
        ASSERT_EQ(tty_register_driver(driver), 0);
    }

    void TearDown() override
    {
        run();  // final releases still queued
        tty_unregister_driver(driver);
        tty_driver_kref_put(driver);
        for (unsigned i = 0; i < TEST_LINES; i++)
            tty_port_destroy(&ports[i]);
        (void)tty_unregister_ldisc(N_TTY);
        WorkqueueTest::TearDown();
    }

    static varnu::dev_t line(unsigned i) { return MKDEV(TEST_MAJOR, i); }
};

}  // namespace ttytest

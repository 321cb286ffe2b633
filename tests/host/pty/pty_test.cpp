// Pseudo-terminal pairs opened through the real files: a devpts instance's ptmx node makes a
// master, the numbered node opens its slave, and bytes written on one side are read on the
// other through the flip buffers and N_TTY. Also the master's ioctls, packet mode, the
// close and hang-up rules, the count limit, legacy pairs and N_NULL.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_uaccess.h>

#include <functional>

#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/signal.h>
#include <uapi/varnu/stat.h>
#include <uapi/varnu/termbits.h>
#include <host_sysfs.h>
#include <varnu/cdev.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/device.h>
#include <varnu/devpts_fs.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/kdev_t.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/ramfs.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../../drivers/tty/pty.h"
#include "../../../fs/mount.h"
#include "pty_env.h"

namespace varnu {
namespace {

struct pty_fixture : ::testing::Test {
    vfsmount* pts = nullptr;
    vfsmount* ram = nullptr;
    std::vector<filp*> open_files;
    files_table* saved_files = nullptr;
    int saved_max = 0;
    long allocs_at_start = 0;

    static void SetUpTestSuite() { ASSERT_TRUE(pty_env::ready()); }

    void SetUp() override
    {
        saved_max = devpts_pty_max;
        settle();
        allocs_at_start = host::alloc_live;
        char options[] = "ptmxmode=666";
        pts = vfs_kern_mount(&devpts_fs_type, 0, "devpts", options);
        ASSERT_FALSE(IS_ERR(pts));
        ram = kern_mount(&ramfs_fs_type);
        ASSERT_FALSE(IS_ERR(ram));
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
    }

    void TearDown() override
    {
        for (filp* f : open_files)
            fput(f);
        open_files.clear();
        files_table* mine = current->files;
        current->files = saved_files;
        if (mine)
            put_files_table(mine);
        settle();
        kern_unmount(ram);
        kern_unmount(pts);
        settle();
        devpts_pty_max = saved_max;
        EXPECT_EQ(atomic_read(&devpts_pty_count), 0) << "a pair was not released";
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "the pairs left memory behind";
    }

    // Deferred closes, flip-buffer feeding and hang-ups run to the end.
    static void settle() { pty_env::settle(); }

    filp* open_path(vfsmount* mnt, dentry* d, int flags)
    {
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        if (!IS_ERR(f))
            open_files.push_back(f);
        return f;
    }

    filp* open_ptmx(int flags = O_RDWR | O_NOCTTY | O_NONBLOCK)
    {
        return open_path(pts, devpts_sb_instance(pts->mnt_sb)->ptmx_dentry, flags);
    }

    dentry* pts_node(const char* name)
    {
        dentry* root = pts->mnt_root;
        inode_lock(root->d_inode);
        dentry* d = lookup_one_len(name, root, int(strlen(name)));
        inode_unlock(root->d_inode);
        return d;
    }

    // The slave node of number n, opened; an error pointer when that fails.
    filp* open_slave(int n, int flags = O_RDWR | O_NOCTTY | O_NONBLOCK)
    {
        std::string name = std::to_string(n);
        dentry* d = pts_node(name.c_str());
        if (IS_ERR(d))
            return ERR_PTR<filp>(PTR_ERR(d));
        filp* f = d_is_negative(d) ? ERR_PTR<filp>(-ENOENT) : open_path(pts, d, flags);
        dput(d);
        return f;
    }

    // A character node on the ramfs instance, opened.
    filp* open_node(const char* name, dev_t dev, int flags = O_RDWR | O_NOCTTY | O_NONBLOCK)
    {
        dentry* root = ram->mnt_root;
        inode_lock(root->d_inode);
        dentry* d = lookup_one_len(name, root, int(strlen(name)));
        int err = IS_ERR(d) ? int(PTR_ERR(d)) : 0;
        if (!err && d_is_negative(d))
            err = vfs_mknod(root->d_inode, d, S_IFCHR | 0666, dev);
        inode_unlock(root->d_inode);
        if (err)
            return ERR_PTR<filp>(err);
        filp* f = open_path(ram, d, flags);
        dput(d);
        return f;
    }

    void close(filp* f)
    {
        std::erase(open_files, f);
        fput(f);
        settle();
    }

    static long ioctl(filp* f, unsigned cmd, unsigned long arg) { return vfs_ioctl(f, cmd, arg); }
    static long ioctl_int(filp* f, unsigned cmd, int value)
    {
        return vfs_ioctl(f, cmd, reinterpret_cast<unsigned long>(&value));
    }
    static int get_int(filp* f, unsigned cmd)
    {
        int v = -12345;
        EXPECT_EQ(vfs_ioctl(f, cmd, reinterpret_cast<unsigned long>(&v)), 0) << std::hex << cmd;
        return v;
    }

    static ssize_t put(filp* f, const std::string& s)
    {
        s64 pos = 0;
        ssize_t n = kernel_write(f, s.data(), s.size(), &pos);
        settle();
        return n;
    }

    // What a non-blocking read returns now: the bytes, or "error N".
    static std::string get(filp* f, size_t max = 512)
    {
        std::string buf(max, '\0');
        s64 pos = 0;
        ssize_t n = kernel_read(f, buf.data(), max, &pos);
        if (n < 0)
            return "error " + std::to_string(n);
        buf.resize(size_t(n));
        return buf;
    }

    // A master and its unlocked, opened slave.
    void pair(filp** master, filp** slave)
    {
        *master = open_ptmx();
        ASSERT_FALSE(IS_ERR(*master));
        int n = get_int(*master, TIOCGPTN);
        ASSERT_EQ(ioctl_int(*master, TIOCSPTLCK, 0), 0);
        *slave = open_slave(n);
        ASSERT_FALSE(IS_ERR(*slave));
    }
};

TEST_F(pty_fixture, a_pair_carries_bytes_both_ways)
{
    filp* m = open_ptmx();
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_EQ(get_int(m, TIOCGPTN), 0);
    EXPECT_EQ(get_int(m, TIOCGPTLCK), 1) << "a new slave starts locked";
    EXPECT_EQ(PTR_ERR(open_slave(0)), -EIO);
    ASSERT_EQ(ioctl_int(m, TIOCSPTLCK, 0), 0);
    EXPECT_EQ(get_int(m, TIOCGPTLCK), 0);
    filp* s = open_slave(0);
    ASSERT_FALSE(IS_ERR(s));

    EXPECT_EQ(put(m, "hello\n"), 6);
    EXPECT_EQ(get(s), "hello\n") << "the slave's canonical read gets the line";
    EXPECT_EQ(put(s, "ok\n"), 3);
    // The slave echoes what it received, then writes; its output processing maps NL to CR NL.
    EXPECT_EQ(get(m), "hello\r\nok\r\n");
    EXPECT_EQ(get(m), "error " + std::to_string(-EAGAIN));

    // The node is (136, 0) in the instance, and a second master gets the next number.
    dentry* node = pts_node("0");
    ASSERT_FALSE(IS_ERR(node));
    EXPECT_EQ(node->d_inode->i_rdev, MKDEV(136, 0));
    dput(node);
    filp* m2 = open_ptmx();
    ASSERT_FALSE(IS_ERR(m2));
    EXPECT_EQ(get_int(m2, TIOCGPTN), 1);
}

TEST_F(pty_fixture, a_full_pipe_refuses_more_until_the_reader_reads)
{
    filp *m, *s;
    pair(&m, &s);
    // Raw input: a canonical line longer than the read buffer would be cut by N_TTY itself.
    termios_record t;
    ASSERT_EQ(ioctl(s, TCGETS, reinterpret_cast<unsigned long>(&t)), 0);
    t.c_lflag &= ~(ICANON | ECHO);
    ASSERT_EQ(ioctl(s, TCSETS, reinterpret_cast<unsigned long>(&t)), 0);
    std::string block(1000, 'x');
    size_t taken = 0;
    ssize_t n;
    while ((n = put(m, block)) > 0 && taken < 100000)
        taken += size_t(n);
    EXPECT_EQ(n, -EAGAIN) << "a non-blocking writer is refused once the pipe is full";
    // The slave's port is limited to 8192 bytes of chunks (a chunk of plain characters holds
    // twice its size); its discipline's read buffer takes 4096 more.
    EXPECT_GE(taken, 8192u + 4096u);
    EXPECT_LE(taken, 2 * 8192u + 4096u + 2048u);
    size_t drained = 0;
    for (int i = 0; i < 100 && drained < taken; i++) {
        std::string got = get(s, 4096);
        if (got.rfind("error", 0) == 0)
            break;
        drained += got.size();
        settle();
    }
    EXPECT_EQ(drained, taken) << "nothing is lost";
    EXPECT_EQ(put(m, block), 1000) << "reading made room again";
}

TEST_F(pty_fixture, packet_mode_reports_the_slave_state_changes)
{
    filp *m, *s;
    pair(&m, &s);
    // Events from before packet mode are not reported.
    ASSERT_EQ(ioctl(s, TCXONC, TCOOFF), 0);
    ASSERT_EQ(ioctl(s, TCXONC, TCOON), 0);
    ASSERT_EQ(ioctl_int(m, TIOCPKT, 1), 0);
    EXPECT_EQ(get_int(m, TIOCGPKT), 1);
    EXPECT_EQ(get(m), "error " + std::to_string(-EAGAIN));

    auto set_ixon = [&](bool on) {
        termios_record t;
        EXPECT_EQ(ioctl(s, TCGETS, reinterpret_cast<unsigned long>(&t)), 0);
        t.c_iflag = on ? (t.c_iflag | IXON) : (t.c_iflag & ~IXON);
        return ioctl(s, TCSETS, reinterpret_cast<unsigned long>(&t));
    };
    struct {
        const char* what;
        std::function<long()> change;
        int status;
    } cases[] = {
        {"output flushed", [&] { return ioctl(s, TCFLSH, TCOFLUSH); }, TIOCPKT_FLUSHWRITE},
        {"output stopped", [&] { return ioctl(s, TCXONC, TCOOFF); }, TIOCPKT_STOP},
        {"output started", [&] { return ioctl(s, TCXONC, TCOON); }, TIOCPKT_START},
        {"flow control off", [&] { return set_ixon(false); }, TIOCPKT_NOSTOP},
        {"flow control on", [&] { return set_ixon(true); }, TIOCPKT_DOSTOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.change(), 0);
        settle();
        EXPECT_EQ(get(m), std::string(1, char(c.status))) << "one status byte";
    }
    // Data arrives behind a zero status byte.
    EXPECT_EQ(put(s, "a"), 1);
    EXPECT_EQ(get(m), std::string("\0a", 2));
    ASSERT_EQ(ioctl_int(m, TIOCPKT, 0), 0);
    EXPECT_EQ(get_int(m, TIOCGPKT), 0);
}

TEST_F(pty_fixture, master_ioctls)
{
    filp *m, *s;
    pair(&m, &s);
    EXPECT_EQ(ioctl(m, TIOCSIG, SIGKILL), -EINVAL);
    // A faulting argument leaves the lock as it was.
    int unlock = 0;
    host::user_unmapped = reinterpret_cast<const char*>(&unlock);
    host::user_unmapped_len = sizeof(unlock);
    ASSERT_EQ(ioctl_int(m, TIOCSPTLCK, 1), 0);
    EXPECT_EQ(ioctl(m, TIOCSPTLCK, reinterpret_cast<unsigned long>(&unlock)), -EFAULT);
    EXPECT_EQ(ioctl(m, TIOCPKT, reinterpret_cast<unsigned long>(&unlock)), -EFAULT);
    EXPECT_EQ(ioctl(m, TIOCGPTN, reinterpret_cast<unsigned long>(&unlock)), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    EXPECT_EQ(get_int(m, TIOCGPTLCK), 1);
    EXPECT_EQ(ioctl(m, TIOCSIG, SIGINT), 0) << "no foreground group: nobody to tell";
    EXPECT_EQ(ioctl(s, TIOCGPTN, reinterpret_cast<unsigned long>(&m)), -ENOTTY)
        << "a slave has no master commands";
    // A window size set on the master is the slave's too.
    winsize_record ws = {24, 80, 0, 0}, got = {};
    ASSERT_EQ(ioctl(m, TIOCSWINSZ, reinterpret_cast<unsigned long>(&ws)), 0);
    ASSERT_EQ(ioctl(s, TIOCGWINSZ, reinterpret_cast<unsigned long>(&got)), 0);
    EXPECT_EQ(got.ws_row, 24);
    EXPECT_EQ(got.ws_col, 80);
    // The slave keeps eight bits without parity whatever it is told.
    termios_record t;
    ASSERT_EQ(ioctl(s, TCGETS, reinterpret_cast<unsigned long>(&t)), 0);
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
    ASSERT_EQ(ioctl(s, TCSETS, reinterpret_cast<unsigned long>(&t)), 0);
    ASSERT_EQ(ioctl(s, TCGETS, reinterpret_cast<unsigned long>(&t)), 0);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB), unsigned(CS8));
}

TEST_F(pty_fixture, the_peer_opens_through_its_master)
{
    filp* m = open_ptmx();
    ASSERT_FALSE(IS_ERR(m));
    ASSERT_EQ(ioctl_int(m, TIOCSPTLCK, 0), 0);
    long fd = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    filp* s = fget(unsigned(fd));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(put(s, "peer\n"), 5);
    EXPECT_EQ(get(m), "peer\r\n");
    fput(s);
}

TEST_F(pty_fixture, closing_the_master_hangs_up_the_slave)
{
    filp *m, *s;
    pair(&m, &s);
    close(m);
    EXPECT_EQ(get(s), "") << "a hung-up slave reads end of file";
    EXPECT_EQ(put(s, "x"), -EIO);
    dentry* node = pts_node("0");
    ASSERT_FALSE(IS_ERR(node));
    EXPECT_TRUE(d_is_negative(node)) << "the node went with the master";
    dput(node);
}

TEST_F(pty_fixture, the_master_reads_what_is_left_then_eio_after_the_last_slave_closes)
{
    filp *m, *s;
    pair(&m, &s);
    EXPECT_EQ(put(s, "bye\n"), 4);
    close(s);
    EXPECT_EQ(get(m), "bye\r\n");
    EXPECT_EQ(get(m), "error " + std::to_string(-EIO));
    // A slave may not reopen once its master is not open exactly once... it is, so it may.
    filp* again = open_slave(0);
    EXPECT_FALSE(IS_ERR(again));
}

TEST_F(pty_fixture, the_count_limit_admits_exactly_its_maximum)
{
    devpts_pty_max = 2;  // this instance may use the reserve
    filp* a = open_ptmx();
    filp* b = open_ptmx();
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(PTR_ERR(open_ptmx()), -ENOSPC);
    close(a);
    filp* c = open_ptmx();
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(get_int(c, TIOCGPTN), 0) << "the freed number is reused";
}

TEST_F(pty_fixture, legacy_pairs)
{
    // A slave cannot be opened before its master (no pair to join).
    EXPECT_EQ(PTR_ERR(open_node("ttyp0", MKDEV(3, 0))), -EIO);
    filp* m = open_node("ptyp0", MKDEV(2, 0));
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_EQ(ioctl(m, TIOCGPTN, reinterpret_cast<unsigned long>(&m)), -EINVAL);
    EXPECT_EQ(PTR_ERR(open_node("ptyp0-again", MKDEV(2, 0))), -EIO) << "a master opens once";
    filp* s = open_node("ttyp0", MKDEV(3, 0));
    ASSERT_FALSE(IS_ERR(s)) << "legacy slaves are not locked";
    EXPECT_EQ(put(m, "old\n"), 4);
    EXPECT_EQ(get(s), "old\n");
}

TEST_F(pty_fixture, n_null_takes_nothing_and_gives_nothing)
{
    filp *m, *s;
    pair(&m, &s);
    ASSERT_EQ(ioctl_int(s, TIOCSETD, N_NULL), 0);
    EXPECT_EQ(get_int(s, TIOCGETD), N_NULL);
    EXPECT_EQ(put(s, "x"), -EOPNOTSUPP);
    EXPECT_EQ(get(s), "error " + std::to_string(-EOPNOTSUPP));
    // What the master writes stays in the slave's port.
    EXPECT_EQ(put(m, "kept\n"), 5);
    ASSERT_EQ(ioctl_int(s, TIOCSETD, N_TTY), 0);
    settle();
    EXPECT_EQ(get(s), "kept\n");
}

TEST_F(pty_fixture, fdinfo_names_the_index)
{
    filp* m = open_ptmx();
    ASSERT_FALSE(IS_ERR(m));
    char text[64];
    seq_file seq = {text, sizeof(text), 0, 0};
    ASSERT_NE(m->f_op->show_fdinfo, nullptr);
    m->f_op->show_fdinfo(&seq, m);
    EXPECT_EQ(std::string(text, seq.count), "tty-index:\t0\n");
}

}  // namespace
}  // namespace varnu

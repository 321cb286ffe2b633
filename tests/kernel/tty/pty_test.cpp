// Pseudo-terminals on the running board: a ptmx node finds the devpts instance mounted on the
// "pts" entry beside it (and refuses without one), and bytes written on the master reach the
// slave node of that instance through the real flip-buffer work.
#include "../kfile.h"
#include "../ktest.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/devnum.h>
#include <varnu/devpts_fs.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/tty.h>

namespace varnu::ktest {

namespace {

int make_node(const char* name, u16 mode, dev_t dev)
{
    path parent;
    dentry* d = kern_path_create(AT_FDCWD, name, &parent, S_ISDIR(mode) ? WALK_DIRECTORY : 0);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    inode* dir = parent.dentry->d_inode;
    int err = S_ISDIR(mode) ? vfs_mkdir(dir, d, mode & 07777) : vfs_mknod(dir, d, mode, dev);
    done_path_create(&parent, d);
    return err;
}

constexpr int OPEN_FLAGS = O_RDWR | O_NOCTTY | O_NONBLOCK;

long open_error(const char* name)
{
    filp* f = filp_open(name, OPEN_FLAGS, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    filp_close(f, nullptr);
    return 0;
}

// Reads what the slave has, giving the flip-buffer work a bounded number of ticks to run.
ssize_t read_when_there(filp* f, char* buf, size_t len)
{
    ssize_t n = -EAGAIN;
    for (int tries = 0; tries < 250 && n == -EAGAIN; tries++) {
        s64 pos = 0;
        n = kernel_read(f, buf, len, &pos);
        if (n == -EAGAIN)
            schedule_timeout_uninterruptible(1);
    }
    return n;
}

void ptmx_beside_pts()
{
    KTEST_EXPECT(make_node("/ktpty", S_IFDIR | 0755, 0) == 0);
    KTEST_EXPECT(make_node("/ktpty/ptmx", S_IFCHR | 0666, MKDEV(5, 2)) == 0);
    // No "pts" beside the node, then one that is not devpts.
    KTEST_EXPECT(open_error("/ktpty/ptmx") == -ENOENT);
    KTEST_EXPECT(make_node("/ktpty/pts", S_IFDIR | 0755, 0) == 0);
    KTEST_EXPECT(open_error("/ktpty/ptmx") == -ENODEV);

    path dir;
    if (!KTEST_EXPECT(kern_path("/ktpty/pts", WALK_DIRECTORY, &dir) == 0))
        return;
    bool mounted = KTEST_EXPECT(mount_from_user_strings("devpts", &dir, "devpts", 0, nullptr) == 0);
    path_put(&dir);
    if (!mounted)
        return;

    filp* master = filp_open("/ktpty/ptmx", OPEN_FLAGS, 0);
    if (KTEST_EXPECT(!IS_ERR(master))) {
        tty_struct* tty = file_tty(master);
        char name[32];
        snprintf(name, sizeof(name), "/ktpty/pts/%d", tty->index);
        KTEST_EXPECT(open_error(name) == -EIO);  // still locked
        tty_clear_flag(tty, TTYF_PTY_LOCK);
        filp* slave = filp_open(name, OPEN_FLAGS, 0);
        if (KTEST_EXPECT(!IS_ERR(slave))) {
            s64 pos = 0;
            KTEST_EXPECT(kernel_write(master, "ping\n", 5, &pos) == 5);
            char buf[16] = {};
            KTEST_EXPECT(read_when_there(slave, buf, sizeof(buf)) == 5);
            KTEST_EXPECT(memcmp(buf, "ping\n", 5) == 0);
            filp_close(slave, nullptr);
        }
        filp_close(master, nullptr);
    }
    flush_delayed_fput();

    path mp;
    if (KTEST_EXPECT(kern_path("/ktpty/pts", WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    KTEST_EXPECT(remove_in("/ktpty", "pts", true) == 0);
    KTEST_EXPECT(remove_in("/ktpty", "ptmx", false) == 0);
    KTEST_EXPECT(remove_in("/", "ktpty", true) == 0);
}

}  // namespace

extern const test_case pty_cases[] = {
    {"pty: ptmx beside a devpts mount makes a pair that carries bytes", ptmx_beside_pts},
};
extern const unsigned pty_case_count = ARRAY_SIZE(pty_cases);

}  // namespace varnu::ktest

// The pseudo-terminal half of the N_TTY harness: a pair opened through a devpts instance,
// written, read, flushed and reconfigured from both sides in the order the program says,
// with the flip-buffer work run to its end after every step. Both disciplines' rings are
// checked after each step as in the model half. While the slave is raw (no processing, no
// echo) and the master is not in packet mode, the bytes each side has accepted must come out
// of the other side unchanged and in order: the pair's flow control may hold bytes back,
// never lose or reorder them.
#include <cstdint>
#include <cstring>
#include <string>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/termbits.h>
#include <host_sysfs.h>
#include <varnu/cdev.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/device.h>
#include <varnu/devpts_fs.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/task_fs_info.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../drivers/tty/n_tty_internal.h"
#include "../../drivers/tty/pty.h"
#include "../../fs/mount.h"
#include "../host/pty/pty_env.h"
#include "n_tty_fuzz.h"

using namespace varnu;

namespace {

using pty_env::settle;

// Positions are compared by their distance from the tail, not by value, since they run on freely
// and are not wrapped to the ring size. The unread limit is one byte below the ring size, while
// the echo ring may fill completely.
void check_rings(filp* f)
{
    tty_struct* tty = file_tty(f);
    auto* d = static_cast<n_tty_data*>(tty->disc_data);
    // A side with no discipline data has no rings to check.
    if (!d)
        return;
    fuzz_check(d->read_head - d->read_tail <= N_TTY_BUF_SIZE - 1, "pty: unread input beyond the ring");
    fuzz_check(d->echo_head - d->echo_tail <= N_TTY_BUF_SIZE, "pty: echo beyond the echo ring");
    fuzz_check(d->echo_mark - d->echo_tail <= d->echo_head - d->echo_tail, "pty: echo_mark outside the echo queue");
    fuzz_check(d->echo_commit - d->echo_tail <= d->echo_head - d->echo_tail, "pty: echo_commit outside the echo queue");
}

long ioctl_ptr(filp* f, unsigned cmd, void* arg) { return vfs_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg)); }

// Passes the address of its own parameter, so the int exists only for the length of the call.
// TCFLSH takes its selector by value instead and goes straight to vfs_ioctl.
long ioctl_int(filp* f, unsigned cmd, int value) { return ioctl_ptr(f, cmd, &value); }

varnu::ssize_t put(filp* f, const u8* bytes, size_t n)
{
    s64 pos = 0;
    varnu::ssize_t w = kernel_write(f, bytes, n, &pos);
    // Delivers the bytes to the other side's discipline now, so that the next step and the ring
    // checks see them there.
    settle();
    return w;
}

varnu::ssize_t get(filp* f, std::string* buf, size_t nr)
{
    // At least one byte is allocated, so a read of length 0 still gets a real buffer.
    buf->assign(nr ? nr : 1, '\0');
    s64 pos = 0;
    varnu::ssize_t r = kernel_read(f, buf->data(), nr, &pos);
    // Reading frees room, which may let bytes held back on the other side move on.
    settle();
    // After an error such as -EAGAIN the buffer ends up empty, so received() has nothing to
    // compare.
    buf->resize(r > 0 ? size_t(r) : 0);
    return r;
}

// One side's bytes on their way to the other, while they are known to pass unchanged.
struct Stream {
    // Set only by a raw settings step; until the first one nothing is compared.
    bool on = false;
    std::string pending;

    void sent(const u8* bytes, varnu::ssize_t n)
    {
        // Only the accepted part counts: a short write adds its first n bytes, and an error adds
        // none.
        if (on && n > 0)
            pending.append(reinterpret_cast<const char*>(bytes), size_t(n));
    }
    void received(const std::string& got, const char* rule)
    {
        if (!on)
            return;
        // What was read must be a prefix of what is pending. With "abcd" pending, reading "ab"
        // passes and leaves "cd", while "ac" or five bytes stop the run. A short or empty read
        // passes.
        fuzz_check(got.size() <= pending.size() && pending.compare(0, got.size(), got) == 0, rule);
        pending.erase(0, got.size());
    }
};

void run(fuzz_input& in, filp* m, filp* s)
{
    Stream to_slave, to_master;
    u8 bytes[1024];
    std::string buf;
    termios_record t;
    for (int steps = 0; steps < 48 && !in.empty(); steps++) {
        switch (in.u8() % 8) {
        case 0: {  // the slave's settings: raw, the standard ones, or the standard ones edited
            // Read first, so that the fields not set below keep their current values.
            fuzz_check(ioctl_ptr(s, TCGETS, &t) == 0, "pty: TCGETS");
            u8 how = in.u8();
            if (how % 3 == 0) {
                t.c_iflag = 0;
                t.c_oflag = 0;
                t.c_lflag = 0;
                t.c_cc[VMIN] = 1;
                t.c_cc[VTIME] = 0;
            } else {
                t.c_iflag = ICRNL | IXON;
                t.c_oflag = OPOST | ONLCR;
                t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
                if (how % 3 == 2) {
                    // The 16-bit value can flip only the low half of each flag word, so EXTPROC
                    // gets a flip of its own below.
                    t.c_iflag ^= in.u16();
                    t.c_lflag ^= in.u16();
                    t.c_lflag ^= (in.u8() & 1) ? EXTPROC : 0;
                    t.c_oflag ^= in.u8();
                }
            }
            fuzz_check(ioctl_ptr(s, TCSETS, &t) == 0, "pty: TCSETS");
            settle();
            bool raw = how % 3 == 0;
            // Packet mode goes off first, as its status bytes would not match the stream. Then
            // both sides are flushed and read until empty, because one leftover byte would be
            // taken for the start of the new stream and fail the comparison.
            if (raw) {
                // A clean start: nothing of the earlier modes stays on the way.
                (void)ioctl_int(m, TIOCPKT, 0);
                (void)vfs_ioctl(s, TCFLSH, TCIOFLUSH);
                (void)vfs_ioctl(m, TCFLSH, TCIOFLUSH);
                settle();
                // Ends because both files are opened with O_NONBLOCK: an empty side returns an
                // error instead of waiting.
                while (get(m, &buf, 4096) > 0) {
                }
                while (get(s, &buf, 4096) > 0) {
                }
                to_slave.pending.clear();
                to_master.pending.clear();
            }
            // Other settings may translate, echo or edit bytes, so they switch the comparison off
            // in both directions.
            to_slave.on = to_master.on = raw;
            break;
        }
        case 1:
        case 2: {
            bool master = in.u8() & 1;
            size_t n = in.u8();
            // Gives 1 to 1021 bytes (255 * 4 + 1), so a write is never empty and fits the array.
            n = n * ((in.u8() & 1) ? 4 : 1) + 1;
            n = n > sizeof(bytes) ? sizeof(bytes) : n;
            // An odd value is repeated through the whole write and uses up no more input; an even
            // one means each byte comes from the program.
            u8 fill = in.u8();
            for (size_t k = 0; k < n; k++)
                bytes[k] = (fill & 1) ? fill : in.u8();
            varnu::ssize_t w = put(master ? m : s, bytes, n);
            fuzz_check(w == -EAGAIN || (w >= 0 && size_t(w) <= n), "pty: write result out of range");
            (master ? to_slave : to_master).sent(bytes, w);
            break;
        }
        case 3: {
            // Lengths run from 0 to 5999, so both empty reads and reads larger than the ring
            // occur.
            size_t nr = size_t(in.u16() % 6000);
            varnu::ssize_t r = get(s, &buf, nr);
            fuzz_check(r <= varnu::ssize_t(N_TTY_BUF_SIZE - 1) && (r < 0 || size_t(r) <= nr), "pty: slave read too long");
            to_slave.received(buf, "pty: the slave read other bytes than the master wrote");
            break;
        }
        case 4: {
            size_t nr = size_t(in.u16() % 6000);
            varnu::ssize_t r = get(m, &buf, nr);
            // In packet mode the data follows one status byte.
            fuzz_check(r <= varnu::ssize_t(N_TTY_BUF_SIZE) && (r < 0 || size_t(r) <= nr), "pty: master read too long");
            to_master.received(buf, "pty: the master read other bytes than the slave wrote");
            break;
        }
        case 5: {
            for (filp* f : {m, s}) {
                // Starts out of range, so a call that reports success without storing a count
                // fails the next check.
                int n = -2;
                fuzz_check(ioctl_ptr(f, TIOCINQ, &n) == 0, "pty: TIOCINQ failed");
                fuzz_check(n >= 0 && n <= int(N_TTY_BUF_SIZE - 1), "pty: TIOCINQ outside the ring");
            }
            break;
        }
        case 6:
            (void)ioctl_int(m, TIOCPKT, in.u8() & 1);
            // Even switching packet mode off ends the comparison; only the next raw step, with its
            // clean start, resumes it.
            to_slave.on = to_master.on = false;
            break;
        default: {
            static const unsigned long queues[] = {TCIFLUSH, TCOFLUSH, TCIOFLUSH};
            filp* side = (in.u8() & 1) ? m : s;
            (void)vfs_ioctl(side, TCFLSH, queues[in.u8() % 3]);
            settle();
            // How many pending bytes the flush dropped is unknown, so the streams can no longer be
            // matched.
            to_slave.on = to_master.on = false;
            break;
        }
        }
        check_rings(m);
        check_rings(s);
    }
}

}  // namespace

// Builds the pair from the mount up and takes it down in reverse: files, files table, mount. A
// failed setup check stops the run, so nothing is unwound on those paths.
void fuzz_pty_pair(fuzz_input& in)
{
    fuzz_check(pty_env::ready(), "pty: the environment does not start");
    char options[] = "ptmxmode=666";
    mount_public* pts = vfs_kern_mount(&devpts_fs_type, 0, "devpts", options);
    fuzz_check(!IS_ERR(pts), "pty: devpts does not mount");
    files_table* saved = current->files;
    current->files = alloc_files_table();

    path ptmx = {pts, devpts_sb_instance(pts->mnt_sb)->ptmx_dentry};
    filp* m = dentry_open(&ptmx, O_RDWR | O_NOCTTY | O_NONBLOCK, current_cred());
    fuzz_check(!IS_ERR(m), "pty: ptmx does not open");
    int n = -1;
    // The slave's number is also its name in the mount's root. The lock must be cleared before the
    // slave is opened below.
    fuzz_check(ioctl_ptr(m, TIOCGPTN, &n) == 0 && ioctl_int(m, TIOCSPTLCK, 0) == 0, "pty: no slave number");
    std::string name = std::to_string(n);
    dentry* root = pts->mnt_root;
    // lookup_one_len needs the parent directory's inode locked by its caller.
    inode_lock(root->d_inode);
    dentry* d = lookup_one_len(name.c_str(), root, int(name.size()));
    inode_unlock(root->d_inode);
    // A missing name comes back as a negative dentry, not as an error, so both are tested.
    fuzz_check(!IS_ERR(d) && !d_is_negative(d), "pty: no slave node");
    path slave = {pts, d};
    filp* s = dentry_open(&slave, O_RDWR | O_NOCTTY | O_NONBLOCK, current_cred());
    // Drops the lookup's reference; the open file holds its own.
    dput(d);
    fuzz_check(!IS_ERR(s), "pty: the slave does not open");

    run(in, m, s);

    fput(s);
    fput(m);
    settle();
    files_table* mine = current->files;
    // The saved table goes back before the run's own is released, so current never points to a
    // freed one.
    current->files = saved;
    put_files_table(mine);
    settle();
    kern_unmount(pts);
    settle();
}

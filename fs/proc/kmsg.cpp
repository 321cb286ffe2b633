// /proc/kmsg: the kernel log read destructively through the syslog actions, as the proc
// source (permission is checked once, at open).
//
// The file's position plays no part in reading, so its reads are not serialised on the
// position lock: a read waits for records, perhaps for ever, and one holding that lock would
// keep every other reader of the same open file (a non-blocking one too) and its seeks
// waiting behind it, uninterruptibly. The readers share the syslog position instead, which
// the log guards itself.
#include <uapi/varnu/fcntl.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/poll.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/syslog.h>

#include "sysfiles.h"

namespace varnu {

namespace {

int proc_kmsg_open(inode* in, filp* file)
{
    int err = syslog_action(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC);
    if (!err)
        file->f_mode &= ~FM_ATOMIC_POS;
    return err;
}

int proc_kmsg_release(inode* in, filp* file)
{
    (void)syslog_action(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
    return 0;
}

ssize_t proc_kmsg_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    if ((file->f_flags & O_NONBLOCK) &&
        !syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    int len = count > 0x7fffffff ? 0x7fffffff : int(count);
    return syslog_action(SYSLOG_ACTION_READ, buf, len, SYSLOG_FROM_PROC);
}

unsigned proc_kmsg_poll(filp* file, poll_table* wait)
{
    poll_wait(file, &log_wait, wait);
    if (syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return EPOLLIN | EPOLLRDNORM;
    return 0;
}

__init_text int proc_kmsg_init()
{
    (void)proc_create("kmsg", 0400, nullptr, &proc_kmsg_file_ops);
    return 0;
}

}  // namespace

const file_operations proc_kmsg_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_kmsg_read,
    .poll = proc_kmsg_poll,
    .open = proc_kmsg_open,
    .release = proc_kmsg_release,
};

fs_initcall(proc_kmsg_init);

}  // namespace varnu

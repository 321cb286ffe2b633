// /dev/kmsg: one log record per read in the structured form (header, escaped text,
// dictionary), a seekable position of its own per open file, and user-space messages
// written into the log.
//
// A reader's position is changed only under its mutex; the ring is looked at with
// interrupts off inside a printk-safe section, and nothing is copied to user space there.
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/iov_iter.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/mutex.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/syslog.h>
#include <varnu/uaccess.h>

#include "internal.h"

namespace varnu {

u32 devkmsg_mode = DEVKMSG_MODE_RATELIMIT;
char devkmsg_mode_text[DEVKMSG_MODE_TEXT_LEN] = "ratelimit";

namespace {

constexpr size_t KMSG_READER_TEXT = 8192;
constexpr size_t KMSG_WRITE_MAX = PRINTK_TEXT_MAX;
constexpr int KMSG_WRITE_FACILITY = 1;  // user

struct kmsg_reader {
    u64 seq;
    u32 idx;
    ratelimit_state rs;
    mutex lock;  // "&user->lock": the position and the text buffer
    char buf[KMSG_READER_TEXT];
};

// The mode a text starts with: its value and the keyword's length, or -1.
int devkmsg_parse(const char* text, size_t* used)
{
    struct keyword {
        const char* word;
        u32 mode;
    };
    static constexpr keyword words[] = {
        {"on", DEVKMSG_MODE_ON}, {"off", DEVKMSG_MODE_OFF}, {"ratelimit", DEVKMSG_MODE_RATELIMIT}};
    for (const keyword& k : words) {
        size_t n = strlen(k.word);
        if (!strncmp(text, k.word, n)) {
            *used = n;
            return int(k.mode);
        }
    }
    return -1;
}

kmsg_reader* reader_of(filp* file)
{
    return static_cast<kmsg_reader*>(file->private_data);
}

int devkmsg_open(inode* in, filp* file)
{
    if (devkmsg_mode & DEVKMSG_MODE_OFF)
        return -EPERM;
    if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
        int err = syslog_permission_check(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
        if (err)
            return err;
    }
    auto* r = static_cast<kmsg_reader*>(kmalloc(sizeof(kmsg_reader), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    r->rs = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST,
                               RATELIMIT_MSG_ON_RELEASE);
    __mutex_init(&r->lock, "&user->lock", nullptr);
    {
        printk_safe_irq_guard g;
        r->seq = oldest_seq;
        r->idx = oldest_idx;
    }
    file->private_data = r;
    return 0;
}

// One record per read. A buffer too small for the record is refused with -EINVAL and the
// position stays on it, so the next read with enough room still gets it; so does a failed
// copy. Called with the reader's lock held and a record after its position.
ssize_t devkmsg_read_locked(kmsg_reader* r, char __user* buf, size_t count)
{
    size_t len;
    u32 after;
    {
        printk_safe_irq_guard g;
        if (r->seq < oldest_seq) {
            r->seq = oldest_seq;
            r->idx = oldest_idx;
            return -EPIPE;
        }
        len = record_format_extended(log_record_at(r->idx), r->seq, r->buf, sizeof(r->buf));
        after = log_next(r->idx);
    }
    if (len > count)
        return -EINVAL;
    if (user_copy_out(buf, r->buf, len))
        return -EFAULT;
    // The ring may have overtaken the record meanwhile: then the next read catches up
    // through the sequence number, whatever the stored offset says.
    r->seq++;
    r->idx = after;
    return ssize_t(len);
}

bool reader_has_record(const kmsg_reader* r)
{
    printk_safe_irq_guard g;
    return r->seq != next_seq;
}

// The wait for a record happens without the reader's lock, so that the other users of the
// open file (a second reader, a non-blocking one) are never held up behind a sleeper; the
// position is looked at again under the lock once awake, since another reader of the file
// may have taken the record meanwhile.
ssize_t devkmsg_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    kmsg_reader* r = reader_of(file);
    if (!r)
        return -EBADF;
    for (;;) {
        int err = mutex_lock_interruptible(&r->lock);
        if (err)
            return err;
        if (reader_has_record(r))
            break;
        mutex_unlock(&r->lock);
        if (file->f_flags & O_NONBLOCK)
            return -EAGAIN;
        err = wait_event_interruptible(&log_wait, [r] { return reader_has_record(r); });
        if (err)
            return err;
    }
    ssize_t ret = devkmsg_read_locked(r, buf, count);
    mutex_unlock(&r->lock);
    return ret;
}

ssize_t devkmsg_write(kiocb* iocb, iov_iter* from)
{
    kmsg_reader* r = reader_of(iocb->ki_filp);
    size_t len = iov_iter_count(from);
    if (!r || len > KMSG_WRITE_MAX)
        return -EINVAL;
    if (devkmsg_mode & DEVKMSG_MODE_OFF)
        return ssize_t(len);
    if (!(devkmsg_mode & DEVKMSG_MODE_ON) && !__ratelimit(&r->rs))
        return ssize_t(len);
    char* buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    buf[len] = 0;
    if (!_copy_from_iter_full(buf, len, from)) {
        kfree(buf);
        return -EFAULT;
    }
    int level = default_message_loglevel;
    int facility = KMSG_WRITE_FACILITY;
    char* text = buf;
    if (text[0] == '<') {
        char* end = nullptr;
        unsigned long u = simple_strtoul(text + 1, &end, 10);
        if (end && end > text + 1 && *end == '>') {
            level = int(u & 7);
            if ((u >> 3) & 0xff)
                facility = int((u >> 3) & 0xff);
            text = end + 1;
        }
    }
    printk_emit(facility, level, nullptr, 0, "%s", text);
    kfree(buf);
    return ssize_t(len);
}

unsigned devkmsg_poll(filp* file, poll_table* wait)
{
    kmsg_reader* r = reader_of(file);
    if (!r)
        return EPOLLERR | EPOLLNVAL;
    poll_wait(file, &log_wait, wait);
    printk_safe_irq_guard g;
    if (r->seq >= next_seq)
        return 0;
    unsigned mask = EPOLLIN | EPOLLRDNORM;
    if (r->seq < oldest_seq)
        mask |= EPOLLERR | EPOLLPRI;
    return mask;
}

s64 devkmsg_llseek(filp* file, s64 offset, int whence)
{
    kmsg_reader* r = reader_of(file);
    if (!r)
        return -EBADF;
    if (offset)
        return -ESPIPE;
    printk_safe_irq_guard g;
    switch (whence) {
    case SEEK_SET:
        r->seq = oldest_seq;
        r->idx = oldest_idx;
        return 0;
    case SEEK_DATA:
        r->seq = clear_mark_seq;
        r->idx = clear_mark_idx;
        return 0;
    case SEEK_END:
        r->seq = next_seq;
        r->idx = next_idx;
        return 0;
    default:
        return -EINVAL;
    }
}

int devkmsg_release(inode* in, filp* file)
{
    kmsg_reader* r = reader_of(file);
    if (!r)
        return 0;
    if (r->rs.missed)
        printk(KERN_WARNING "printk: %s: %d output lines suppressed due to ratelimiting\n",
               current->comm, r->rs.missed);
    kfree(r);
    file->private_data = nullptr;
    return 0;
}

}  // namespace

const file_operations kmsg_file_ops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .write_iter = devkmsg_write,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};

int devkmsg_sysctl_set(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                       s64* ppos)
{
    if (!write)
        return proc_dostring(table, write, buffer, lenp, ppos);
    if (devkmsg_mode & DEVKMSG_MODE_LOCK)
        return -EINVAL;
    char old_text[DEVKMSG_MODE_TEXT_LEN];
    memcpy(old_text, devkmsg_mode_text, sizeof(old_text));
    u32 old_mode = devkmsg_mode;
    size_t written = *lenp;
    int err = proc_dostring(table, write, buffer, lenp, ppos);
    if (err)
        return err;
    size_t used = 0;
    int mode = devkmsg_parse(devkmsg_mode_text, &used);
    if (mode < 0 || used + 1 != written) {
        memcpy(devkmsg_mode_text, old_text, sizeof(old_text));
        devkmsg_mode = old_mode;
        return -EINVAL;
    }
    devkmsg_mode = u32(mode);
    return 0;
}

int devkmsg_option(char* text)
{
    size_t used = 0;
    int mode = text ? devkmsg_parse(text, &used) : -1;
    if (mode < 0)
        return 1;
    devkmsg_mode = u32(mode) | DEVKMSG_MODE_LOCK;
    if (mode == int(DEVKMSG_MODE_ON))
        (void)strscpy(devkmsg_mode_text, "on", sizeof(devkmsg_mode_text));
    else if (mode == int(DEVKMSG_MODE_OFF))
        (void)strscpy(devkmsg_mode_text, "off", sizeof(devkmsg_mode_text));
    return 1;
}

}  // namespace varnu

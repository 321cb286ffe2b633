// The syslog call and the message dumpers: the classic text form of the log, read
// destructively by one shared reader position or copied whole, and the console log-level
// controls.
//
// Every look at the ring (positions, record bytes) happens with interrupts off inside a
// printk-safe section; records are formatted into a kernel buffer there and copied to user
// space outside it, since a copy may fault and sleep.
#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kmsg_dump.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/syslog.h>
#include <varnu/uaccess.h>

#include "internal.h"

namespace varnu {

// Readers in syslog_read sleep here until the shared reader position differs from next_seq.
constinit wait_queue_head log_wait = wait_queue_head_init(log_wait);

// When non-zero, reading the whole log and asking for its size need a capability too; at zero
// syslog_permission_check lets anyone do both.
int dmesg_restrict;
// The level CONSOLE_ON puts back, or -1 when none is saved.
int saved_console_loglevel = -1;

// The syslog reader position (ring-protected).
u64 syslog_next_seq;
// Index of the record whose number is syslog_next_seq. The two must move together, or
// log_record_at would be given a record that does not belong to the number.
u32 syslog_next_idx;
// An offset into the formatted text, so it must go back to 0 whenever the position moves to
// another record.
size_t syslog_partial_len;    // bytes of the current record already returned
// Formatting with and without the time stamp gives different lengths. If printk_time changed
// between two pieces of one record, the saved offset would point at the wrong byte, so the setting
// is kept for the whole record.
bool syslog_print_time;       // the time-stamp setting the current record was started with

// Lets kmsg_dump_run go on for reasons above KMSG_DUMP_OOPS, which it otherwise ignores.
bool always_kmsg_dump;
component_param(printk, always_kmsg_dump, always_kmsg_dump, bool, 0644);

namespace {

constexpr size_t SYSLOG_TEXT_MAX = 1024;

bool syslog_admin_warned;

// Changed with interrupts off and walked under RCU, so a dump can run through it without taking a
// lock.
constinit list_head dump_list = list_head_init(dump_list);

// Moves a position that the ring has overtaken to the oldest record; true when it moved.
bool catch_up(u64* seq, u32* idx)
{
    // A number below oldest_seq means that the record has been overwritten and its index may now
    // point into the middle of other data.
    if (*seq >= oldest_seq)
        return false;
    *seq = oldest_seq;
    *idx = oldest_idx;
    // The syslog reader uses this result to drop its offset into the lost record.
    return true;
}

// Measures a record without storing it: with no buffer and size 0 the formatter just returns the
// length.
size_t syslog_len(u32 idx, bool time)
{
    return record_format_text(log_record_at(idx), true, time, nullptr, 0);
}

// Frees the buffer on each return path; kfree accepts the null of a failed allocation. The
// allocation may sleep, so an object must be created before a printk-safe section is entered, not
// inside it.
struct text_buffer {
    char* text;
    text_buffer() : text(static_cast<char*>(kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL))) {}
    ~text_buffer() { kfree(text); }
    NONCOPYABLE(text_buffer);
};

// Action 2: consumes records, returning at least part of one. A record larger than the
// caller's space is handed out in pieces (syslog_partial_len), so none is lost to a small
// buffer.
int syslog_read(char __user* buf, int len)
{
    text_buffer tb;
    if (!tb.text)
        return -ENOMEM;
    // The guard sits inside the condition so that both 64-bit positions are read as one consistent
    // pair, and it is released before the task sleeps.
    int err = wait_event_interruptible(&log_wait, [] {
        printk_safe_irq_guard g;
        return syslog_next_seq != next_seq;
    });
    if (err)
        return err;
    int copied = 0;
    while (len > 0) {
        size_t skip = 0;
        size_t n = 0;
        // Where the reader stood before this record, put back when the copy faults.
        u64 was_seq;
        u32 was_idx;
        size_t was_partial;
        {
            printk_safe_irq_guard g;
            if (catch_up(&syslog_next_seq, &syslog_next_idx))
                syslog_partial_len = 0;
            // Reached at the end of the log, and also when another reader took the record after
            // the wait ended; in that case the call returns 0.
            if (syslog_next_seq == next_seq)
                break;
            if (!syslog_partial_len)
                syslog_print_time = printk_time;
            was_seq = syslog_next_seq;
            was_idx = syslog_next_idx;
            was_partial = syslog_partial_len;
            // The record is formatted from its start each time, even when part of it has been
            // returned; skip then steps over the part the reader already has.
            n = record_format_text(log_record_at(syslog_next_idx), true, syslog_print_time,
                                   tb.text, SYSLOG_TEXT_MAX);
            skip = syslog_partial_len;
            // What is left of the record fits, so the position moves on. With n = 300, 200 bytes
            // already returned and room for 150, the last 100 bytes go out.
            if (n - skip <= size_t(len)) {
                n -= skip;
                syslog_next_idx = log_next(syslog_next_idx);
                syslog_next_seq++;
                syslog_partial_len = 0;
            } else if (!copied) {
                // Only the first record of a call is split. A 90-byte record read with a 40-byte
                // buffer comes out as 40, 40 and 10 bytes, with the offset going 40, 80 and back
                // to 0.
                n = size_t(len);
                syslog_partial_len += n;
            } else {
                // Something was already copied, so a record that does not fit stays whole for the
                // next call.
                n = 0;
            }
        }
        if (!n)
            break;
        if (user_copy_out(buf, tb.text + skip, n)) {
            // A bad buffer loses nothing: the record stays unread unless the ring moved on.
            printk_safe_irq_guard g;
            // After a whole record the position stands at was_seq + 1, after a piece still at
            // was_seq. A higher value means another reader has gone on, and its progress must not
            // be undone.
            if (was_seq >= oldest_seq && syslog_next_seq <= was_seq + 1) {
                syslog_next_seq = was_seq;
                syslog_next_idx = was_idx;
                syslog_partial_len = was_partial;
            }
            // Bytes delivered earlier in this call were consumed, so their count is returned in
            // place of the error.
            if (!copied)
                copied = -EFAULT;
            break;
        }
        copied += int(n);
        buf += n;
        len -= int(n);
    }
    return copied;
}

// Actions 3 and 4: the newest records that fit, from the clear mark on, not consumed.
int syslog_read_all(char __user* buf, int len, bool clear)
{
    text_buffer tb;
    if (!tb.text)
        return -ENOMEM;
    // Sampled once, so that the lengths measured below match the text copied later.
    bool time = printk_time;
    u64 seq;
    u32 idx;
    u64 end_seq;
    {
        printk_safe_irq_guard g;
        seq = clear_mark_seq;
        idx = clear_mark_idx;
        (void)catch_up(&seq, &idx);
        size_t total = 0;
        u32 i = idx;
        for (u64 s = seq; s < next_seq; s++, i = log_next(i))
            total += syslog_len(i, time);
        // Drops the oldest records until the rest fits. With lengths 50, 60 and 40 and room for
        // 110, the total of 150 loses the first record and the copy starts at the second with 100
        // bytes.
        while (total > size_t(len) && seq < next_seq) {
            total -= syslog_len(idx, time);
            idx = log_next(idx);
            seq++;
        }
        // Fixes the end now; otherwise records logged during the copy could keep the loop going.
        end_seq = next_seq;
    }
    int copied = 0;
    for (;;) {
        size_t n;
        {
            // The guard was dropped for the copy to user space, so the ring may have overtaken the
            // position since the last round and it has to be checked again.
            printk_safe_irq_guard g;
            (void)catch_up(&seq, &idx);
            if (seq >= end_seq || seq >= next_seq)
                break;
            n = record_format_text(log_record_at(idx), true, time, tb.text, SYSLOG_TEXT_MAX);
            idx = log_next(idx);
            seq++;
        }
        // This check keeps copied at or below len, so the subtraction cannot go negative.
        if (n > size_t(len - copied))
            break;
        if (user_copy_out(buf + copied, tb.text, n)) {
            copied = -EFAULT;
            break;
        }
        copied += int(n);
    }
    if (clear) {
        printk_safe_irq_guard g;
        clear_mark_seq = next_seq;
        clear_mark_idx = next_idx;
    }
    return copied;
}

// Gives a number of records to the proc source and a number of bytes to other callers.
int syslog_unread_size(int source)
{
    printk_safe_irq_guard g;
    if (catch_up(&syslog_next_seq, &syslog_next_idx))
        syslog_partial_len = 0;
    if (source == SYSLOG_FROM_PROC)
        return int(next_seq - syslog_next_seq);
    size_t total = 0;
    // A record already begun is measured with the setting it was started with, and the ones after
    // it with the current setting.
    bool time = syslog_partial_len ? syslog_print_time : printk_time;
    u32 i = syslog_next_idx;
    for (u64 s = syslog_next_seq; s < next_seq; s++, i = log_next(i)) {
        total += syslog_len(i, time);
        time = printk_time;
    }
    // The returned part of the first record does not count: a 90-byte record with 40 bytes taken,
    // followed by one of 60, gives 110.
    return int(total - syslog_partial_len);
}

int check_user_buffer(char __user* buf, int len)
{
    if (!buf || len < 0)
        return -EINVAL;
    if (!user_range_ok(buf, unsigned(len)))
        return -EFAULT;
    return 0;
}

}  // namespace

int syslog_permission_check(int type, int source)
{
    // The proc file is checked when it is opened; later actions through it pass without another
    // capability check.
    if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
        return 0;
    if (!dmesg_restrict && (type == SYSLOG_ACTION_READ_ALL || type == SYSLOG_ACTION_SIZE_BUFFER))
        return 0;
    if (capable(CAP_SYSLOG))
        return 0;
    // The older capability is still accepted, with a warning printed for the first such use only.
    if (capable(CAP_SYS_ADMIN)) {
        if (!syslog_admin_warned) {
            syslog_admin_warned = true;
            printk(KERN_WARNING "printk: %s (%d): Attempt to access syslog with CAP_SYS_ADMIN "
                                "but no CAP_SYSLOG (deprecated).\n",
                   current->comm, int(current->pid));
        }
        return 0;
    }
    return -EPERM;
}

int syslog_action(int type, char __user* buf, int len, int source)
{
    int err = syslog_permission_check(type, source);
    if (err)
        return err;
    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ:
    case SYSLOG_ACTION_READ_ALL:
    case SYSLOG_ACTION_READ_CLEAR:
        if (!buf || len < 0)
            return -EINVAL;
        // A zero length returns at once, so a READ with no room does not go to sleep.
        if (!len)
            return 0;
        if ((err = check_user_buffer(buf, len)))
            return err;
        if (type == SYSLOG_ACTION_READ)
            return syslog_read(buf, len);
        return syslog_read_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    // Clearing only moves the mark that READ_ALL and the dumpers start from. The records stay in
    // the ring, and the READ position does not change.
    case SYSLOG_ACTION_CLEAR: {
        printk_safe_irq_guard g;
        clear_mark_seq = next_seq;
        clear_mark_idx = next_idx;
        return 0;
    }
    case SYSLOG_ACTION_CONSOLE_OFF:
        // Saves the level only if none is saved, so a second CONSOLE_OFF does not replace the real
        // level with the minimum.
        if (saved_console_loglevel == -1)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != -1) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = -1;
        }
        return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        // A level below the minimum is raised to it: with a minimum of 4, a request for 2 sets 4.
        console_loglevel = max(len, minimum_console_loglevel);
        // Forgets the saved level, so that a later CONSOLE_ON does not undo this explicit choice.
        saved_console_loglevel = -1;
        return 0;
    case SYSLOG_ACTION_SIZE_UNREAD:
        return syslog_unread_size(source);
    case SYSLOG_ACTION_SIZE_BUFFER:
        return int(log_buf_len);
    default:
        return -EINVAL;
    }
}

long sys_syslog(int type, char __user* buf, int len)
{
    return syslog_action(type, buf, len, SYSLOG_FROM_READER);
}

int printk_emit(int facility, int level, const char* dict, size_t dictlen, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
    va_end(args);
    return r;
}

// ---- message dumpers ---------------------------------------------------------------------

int kmsg_dump_register(kmsg_dump_client* dumper)
{
    if (!dumper->dump)
        return -EINVAL;
    irq_save_guard irq;
    // Linking the same entry twice would corrupt the list, so a second registration is refused.
    // The flag and the link change together with interrupts masked.
    if (dumper->registered)
        return -EBUSY;
    dumper->registered = 1;
    list_push_back_rcu(&dumper->list, &dump_list);
    return 0;
}

int kmsg_dump_unregister(kmsg_dump_client* dumper)
{
    {
        irq_save_guard irq;
        if (!dumper->registered)
            return -EINVAL;
        dumper->registered = 0;
        list_unlink_rcu(&dumper->list);
    }
    // Waits for dumps that may still be walking past this entry; after the return the caller may
    // free it. It can sleep, so it comes after the masked section ends.
    synchronize_rcu();
    return 0;
}

void kmsg_dump_run(kmsg_dump_reason reason)
{
    if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
        return;
    rcu_read_lock();
    for (kmsg_dump_client* d : list_entries_rcu(&dump_list, &kmsg_dump_client::list)) {
        // A max_reason of 0 sets no limit of its own; otherwise reasons above it are skipped.
        if (d->max_reason && d->max_reason < reason)
            continue;
        // The line and buffer getters hand out records only while this is set, that is, during the
        // callback.
        d->active = 1;
        {
            printk_safe_irq_guard g;
            // The window given to the dumper runs from the clear mark to the present end.
            // kmsg_dump_get_line moves its start forward, and kmsg_dump_get_buffer moves its end
            // back.
            d->cur_seq = clear_mark_seq;
            d->cur_idx = clear_mark_idx;
            d->next_seq = next_seq;
            d->next_idx = next_idx;
        }
        // Called inside an RCU read section, so the callback must not sleep.
        d->dump(d, reason);
        d->active = 0;
    }
    rcu_read_unlock();
}

// Returns one record per call, oldest first, up to the live end of the ring and not the end stored
// in the dumper. At the end it returns false and a length of 0.
bool kmsg_dump_get_line(kmsg_dump_client* dumper, bool syslog, char* line, size_t size,
                        size_t* len)
{
    printk_safe_irq_guard g;
    size_t l = 0;
    bool ret = false;
    if (dumper->active) {
        (void)catch_up(&dumper->cur_seq, &dumper->cur_idx);
        if (dumper->cur_seq < next_seq) {
            l = record_format_text(log_record_at(dumper->cur_idx), syslog, printk_time, line,
                                   size);
            dumper->cur_idx = log_next(dumper->cur_idx);
            dumper->cur_seq++;
            ret = true;
        }
    }
    if (len)
        *len = l;
    return ret;
}

// Fills the buffer with the newest records that fit, in log order, and the next call returns those
// just before them. With ten 100-byte records and a size of 350, the calls yield records 8 to 10,
// then 5 to 7, then 2 to 4, then 1, then false.
bool kmsg_dump_get_buffer(kmsg_dump_client* dumper, bool syslog, char* buf, size_t size,
                          size_t* len)
{
    printk_safe_irq_guard g;
    size_t l = 0;
    if (dumper->active && buf && size) {
        (void)catch_up(&dumper->cur_seq, &dumper->cur_idx);
        // The ring has overtaken the end as well, so the window becomes empty instead of having
        // its end before its start.
        if (dumper->next_seq < dumper->cur_seq) {
            dumper->next_seq = dumper->cur_seq;
            dumper->next_idx = dumper->cur_idx;
        }
        // The total of the records between the current position and the end; the oldest
        // are dropped until the rest fits with the byte the formatter keeps free.
        u64 seq = dumper->cur_seq;
        u32 idx = dumper->cur_idx;
        size_t total = 0;
        u32 i = idx;
        for (u64 s = seq; s < dumper->next_seq; s++, i = log_next(i))
            total += record_format_text(log_record_at(i), syslog, printk_time, nullptr, 0);
        while (total >= size && seq < dumper->next_seq) {
            total -= record_format_text(log_record_at(idx), syslog, printk_time, nullptr, 0);
            idx = log_next(idx);
            seq++;
        }
        u64 first_seq = seq;
        u32 first_idx = idx;
        for (; seq < dumper->next_seq; seq++, idx = log_next(idx))
            l += record_format_text(log_record_at(idx), syslog, printk_time, buf + l, size - l);
        // The start of this block becomes the end of the next, older one.
        dumper->next_seq = first_seq;
        dumper->next_idx = first_idx;
    }
    if (len)
        *len = l;
    return l > 0;
}

// Lets a dumper go through the log again. The end is taken afresh, so records logged since the
// dump began are included.
void kmsg_dump_rewind(kmsg_dump_client* dumper)
{
    printk_safe_irq_guard g;
    dumper->cur_seq = clear_mark_seq;
    dumper->cur_idx = clear_mark_idx;
    dumper->next_seq = next_seq;
    dumper->next_idx = next_idx;
}

}  // namespace varnu

// select and poll: driving the files' poll operations over many descriptors, sleeping until
// one of the wait queues they registered is woken or the deadline passes.
//
// A pass calls every file's poll with a table whose callback queues the caller on the file's
// wait queues; the first file found ready clears the callback, since the call is going to
// return anyway. The registrations stay until the call ends (poll_freewait), each holding a
// reference on its file, so a file closed meanwhile lives until then.
#include <uapi/varnu/personality.h>
#include <uapi/varnu/poll.h>
#include <uapi/varnu/resource.h>
#include <varnu/busy_poll.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/hrtimer.h>
#include <varnu/kernel.h>
#include <varnu/poll.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Pages of registrations come straight from __get_free_page, so this has to match the size of the
// page it returns.
constexpr unsigned long POLL_PAGE = 4096;
// Caps the slack derived from the remaining time at 100 ms. A larger timer_slack_ns of the task
// still wins in select_slack.
constexpr u64 MAX_SLACK = 100 * NSEC_PER_MSEC;
constexpr s64 USEC_PER_SEC = 1000000;
constexpr int MSEC_PER_SEC = 1000;

// Interest masks of the three select sets, and what counts as a hit in each.
constexpr u32 POLLIN_SET = EPOLLRDNORM | EPOLLRDBAND | EPOLLIN | EPOLLHUP | EPOLLERR;
constexpr u32 POLLEX_SET = EPOLLPRI;
constexpr u32 POLLIN_HIT = POLLIN_SET;
constexpr u32 POLLOUT_HIT = EPOLLWRBAND | EPOLLWRNORM | EPOLLOUT | EPOLLERR | EPOLLNVAL;
// The select keys: always priority data and "not open", plus the set's own events.
constexpr u32 SELECT_KEY_BASE = EPOLLPRI | EPOLLNVAL;
constexpr u32 SELECT_KEY_READ = 0xd9;
constexpr u32 SELECT_KEY_WRITE = 0x32c;
// The events a poll record may ask for (the internal bits are not among them).
constexpr u32 POLL_USER_EVENTS = 0x27ff;

// How copy_back_remaining_timeout writes the time left.
enum class time_kind { none, micro, old_nano, nano };

}  // namespace

// One page of registrations for a call that needs more than the inline entries. Pages are linked
// newest first, and within a page the entries below `entry` are in use, which is what
// poll_freewait walks.
struct poll_table_page {
    poll_table_page* next;
    poll_wait_entry* entry;  // the next free entry
    poll_wait_entry entries[];
};

namespace {

// What is left of the page after the header, in whole entries. poll_get_entry compares against it
// to see that a page is full.
constexpr size_t POLL_PAGE_ENTRIES = (POLL_PAGE - sizeof(poll_table_page)) / sizeof(poll_wait_entry);

// Runs from the waker's side on a registered wait queue. It ignores events the descriptor did not
// ask for, otherwise marks the table as triggered and wakes the polling task.
int poll_wake_entry(wait_queue_entry* wait, unsigned mode, int sync, void* key)
{
    poll_wait_entry* entry = container_of(wait, &poll_wait_entry::wait);
    // A waker that passes no key says nothing about the event, so it counts as a match. With a
    // key, one common bit is enough.
    if (key && !(u32(reinterpret_cast<unsigned long>(key)) & entry->key))
        return 0;
    auto* pwq = static_cast<poll_wait_table*>(wait->private_);
    // Set before the wake-up: poll_sleep looks at it before sleeping, so a wake-up
    // between a pass and the sleep is not lost.
    pwq->triggered = 1;
    // default_wake_function takes the task to wake from private_, but in our entry that field
    // holds the poll_wait_table. A temporary entry carrying the task stands in for it.
    wait_queue_entry dummy{};
    dummy.private_ = pwq->polling_task;
    return default_wake_function(&dummy, mode, sync, key);
}

// Hands out the next unused registration: first the inline entries, then entries of the newest
// page, adding a page when that one is full. Entries are not given back one by one, since
// poll_freewait releases them all together.
poll_wait_entry* poll_get_entry(poll_wait_table* p)
{
    if (p->inline_index < N_INLINE_POLL_ENTRIES)
        return p->inline_entries + p->inline_index++;
    poll_table_page* table = p->table;
    // entry points one past the last used slot, so reaching the end of the array means the page is
    // full.
    if (!table || table->entry == table->entries + POLL_PAGE_ENTRIES) {
        auto* fresh = reinterpret_cast<poll_table_page*>(__get_free_page(GFP_KERNEL));
        if (!fresh) {
            // The callback has no return value to report this through, so the error is kept in the
            // table. The pass goes on, and do_select and do_poll look at it only if nothing was
            // ready.
            p->error = -ENOMEM;
            return nullptr;
        }
        fresh->entry = fresh->entries;
        fresh->next = table;
        p->table = fresh;
        table = fresh;
    }
    return table->entry++;
}

// The callback that init_poll_funcptr installs. pt is embedded in a poll_wait_table, and
// container_of leads back to it. One file may call this for several wait queues, and each call
// uses an entry of its own.
void poll_queue_entry(filp* file, wait_queue_head* head, poll_table* pt)
{
    poll_wait_table* pwq = container_of(pt, &poll_wait_table::pt);
    poll_wait_entry* entry = poll_get_entry(pwq);
    if (!entry)
        return;
    // This reference keeps the file, and with it the owner of the wait queue, until
    // free_poll_entry drops it.
    entry->file = get_file(file);
    entry->wait_address = head;
    // Copied at registration, so the pass must set _key for the descriptor before calling
    // vfs_poll. Later changes to the table's key do not reach this entry.
    entry->key = pt->_key;
    entry->wait = wait_queue_entry{};
    entry->wait.func = poll_wake_entry;
    entry->wait.private_ = pwq;
    // Comes last: from here on a waker can run poll_wake_entry, which reads key and private_.
    add_wait_queue(head, &entry->wait);
}

void free_poll_entry(poll_wait_entry* entry)
{
    // Leave the queue before dropping the file. The fput may be the last one and could take the
    // wait queue away with the file.
    remove_wait_queue(entry->wait_address, &entry->wait);
    fput(entry->file);
}

}  // namespace

// A file without a poll operation reports a fixed mask and registers nowhere, so it cannot wake a
// sleeping caller later.
u32 vfs_poll(filp* file, poll_table* pt)
{
    if (!file->f_op || !file->f_op->poll)
        return DEFAULT_POLLMASK;
    return file->f_op->poll(file, pt);
}

// Must run in the thread that will sleep, since current is recorded as the task to wake. The
// inline entries are left uninitialised; inline_index tells which of them are valid. Pair it with
// poll_freewait.
void poll_initwait(poll_wait_table* pwq)
{
    init_poll_funcptr(&pwq->pt, poll_queue_entry);
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->table = nullptr;
    pwq->inline_index = 0;
}

// Undoes all registrations, the inline ones first and then page by page. It has to run before the
// table goes out of scope, because the queued entries point into it.
void poll_freewait(poll_wait_table* pwq)
{
    for (int i = 0; i < pwq->inline_index; i++)
        free_poll_entry(pwq->inline_entries + i);
    poll_table_page* p = pwq->table;
    while (p) {
        poll_wait_entry* entry = p->entry;
        while (entry > p->entries)
            free_poll_entry(--entry);
        // The link to the next page is stored in the page itself, so it is read before the page is
        // freed.
        poll_table_page* old = p;
        p = p->next;
        free_page(reinterpret_cast<unsigned long>(old));
    }
    // With both fields reset, a second call would find nothing to release.
    pwq->table = nullptr;
    pwq->inline_index = 0;
}

// Returns 0 when the deadline passed and -EINTR for any other end, including a wake-up that came
// before the sleep. The callers treat only 0 as a timeout and otherwise make another pass.
int poll_sleep(poll_wait_table* pwq, int state, s64* expires, u64 slack)
{
    int rc = -EINTR;
    current->state = state;
    // A queue fired since the last pass, so something may have become ready after its file was
    // polled. Skip the sleep and let the caller look again.
    if (!pwq->triggered) {
        ktime_t when = expires ? *expires : 0;
        rc = schedule_hrtimeout_range(expires ? &when : nullptr, slack, HRTIMER_ABSOLUTE);
    }
    current->state = TASK_RUNNING;
    // The wake-up's own ordering: what the waker changed is seen by the next pass.
    pwq->triggered = 0;
    smp_mb();
    return rc;
}

// Turns a relative time into an absolute one on the monotonic clock, so repeated sleeps in one
// call do not stretch the wait. Zero is stored as 0, which start_deadline reads as a single pass
// without sleeping. A nanosecond part of 1000000000 or more is refused, not carried over.
int set_poll_deadline(s64* to, s64 sec, s64 nsec)
{
    if (sec < 0 || nsec < 0 || nsec >= NSEC_PER_SEC)
        return -EINVAL;
    if (!sec && !nsec) {
        *to = 0;
        return 0;
    }
    timespec64 now;
    ktime_get_ts64(&now);
    // The narrowing is harmless: nsec was checked to be below 1000000000, which fits in 32 bits.
    timespec64 t = timespec64_add_saturate(now, timespec64{sec, s32(nsec)});
    *to = t.tv_sec >= KTIME_MAX / NSEC_PER_SEC ? KTIME_MAX : timespec64_to_ns(t);
    return 0;
}

// How late the timer may fire, so that wake-ups can be grouped: a thousandth of the time left, or
// a two-hundredth for a task with static_prio above 120. With 10 s left that is 10 ms or 50 ms.
// The result is capped at MAX_SLACK and raised to the task's own timer_slack_ns.
u64 select_slack(s64 deadline)
{
    task_struct* t = current;
    // Realtime tasks get exact timers.
    if (t->prio < MAX_RT_PRIO)
        return 0;
    s64 left = deadline - s64(ktime_get_ns());
    u64 slack = 0;
    if (left > 0) {
        bool nice = t->static_prio > 120;
        s64 divisor = nice ? 200 : 1000;
        s64 sec = left / NSEC_PER_SEC;
        s64 nsec = left % NSEC_PER_SEC;
        // 100 s / 1000 and 20 s / 200 both give the 100 ms cap, so beyond these limits the
        // division need not be done.
        if (sec > (nice ? 20 : 100))
            slack = MAX_SLACK;
        else
            slack = u64(sec * (NSEC_PER_SEC / divisor) + nsec / divisor);
        if (slack > MAX_SLACK)
            slack = MAX_SLACK;
    }
    // A deadline already past leaves slack at 0, and the task's own value is used.
    return slack < t->timer_slack_ns ? t->timer_slack_ns : slack;
}

namespace {

// Busy polling: spins instead of sleeping while the network's setting allows it.
struct busy_loop {
    // Zero means that spinning has not begun; the first call of again() that may spin stores the
    // time.
    unsigned long start = 0;
    bool on = net_busy_loop_on();

    // Added to the poll key while spinning is allowed. A file that supports it answers with the
    // same bit, which the pass collects as can_busy.
    u32 key_bit() const { return on ? POLL_BUSY_LOOP : 0; }
    // Whether to re-poll at once instead of sleeping.
    bool again(bool file_can_busy)
    {
        // Spinning needs the setting, a file that can busy poll, and no other task waiting for the
        // CPU.
        if (!on || !file_can_busy || need_resched())
            return false;
        unsigned long now = busy_loop_current_time();
        if (!start) {
            start = now;
            return true;
        }
        if (!busy_loop_timeout(start, now))
            return true;
        // The time is used up. Clearing the flag also removes the key bit from later passes.
        on = false;
        return false;
    }
};

// A deadline of zero means one pass that queues nothing; any other gives the sleep's slack.
u64 start_deadline(poll_table* pt, const s64* end_time, bool* timed_out)
{
    if (end_time && *end_time == 0) {
        // Without a callback the files' poll operations register nothing, which is all a call that
        // will not sleep needs.
        pt->_qproc = nullptr;
        *timed_out = true;
        return 0;
    }
    // Without a deadline no timer is armed, so the slack does not matter.
    return end_time ? select_slack(*end_time) : 0;
}

// The deadline of the sleep: absolute, saturated at the largest time (which never expires).
s64* sleep_deadline(s64* end_time, bool timed_out)
{
    // Both loops leave on timed_out before they would sleep, so null reaches poll_sleep when the
    // caller gave no time limit.
    if (timed_out || !end_time)
        return nullptr;
    return end_time;
}

// ---- select ----

// The six sets of a select call: three inputs, three results, each `words` words long.
struct fd_sets {
    // The six pointers are consecutive parts of one buffer owned by select_fd_sets. A bit in word
    // w stands for descriptor w * 32 plus the bit number.
    u32* in;
    u32* out;
    u32* ex;
    u32* res_in;
    u32* res_out;
    u32* res_ex;
};

constexpr size_t SELECT_STACK_BYTES = 256;
// Sets are whole 4-byte words, so the largest that fits is 40 bytes, and six of them use 240 of
// the 256 bytes.
constexpr size_t SELECT_STACK_SET_MAX = SELECT_STACK_BYTES / 6;  // 42 bytes: 320 descriptors

// A set the caller did not give is read as empty, so the passes can combine the three sets without
// null checks.
int get_fd_set(size_t words, void __user* ufdset, u32* fdset)
{
    if (!ufdset) {
        memset(fdset, 0, words * 4);
        return 0;
    }
    return user_copy_in(fdset, ufdset, words * 4) ? -EFAULT : 0;
}

// An absent set is skipped; nobody asked for its result.
int set_fd_set(size_t words, void __user* ufdset, const u32* fdset)
{
    if (!ufdset)
        return 0;
    return user_copy_out(ufdset, fdset, words * 4) ? -EFAULT : 0;
}

// The highest descriptor named in any input set, plus one; -EBADF when one is not open.
int max_select_fd(unsigned long n, const fd_sets* fds)
{
    // The table is looked at under RCU, since another thread sharing the files may replace it
    // meanwhile.
    files_table* files = current->files;
    rcu_read_lock();
    fd_table* fdt = rcu_dereference(files->fdt);
    const u32* open_fds = fdt->open_fds;
    unsigned long words = (n + 31) / 32;
    int result = 0;
    // Goes from the top word down, so the first word with a bit holds the highest descriptor. The
    // remaining words are still visited to check that their descriptors are open.
    for (unsigned long w = words; w-- > 0;) {
        u32 mask = ~0u;
        // Bits at or above n in the last word do not count. For n = 70 there are 3 words and the
        // last mask is (1 << 6) - 1 = 0x3f. A multiple of 32 keeps the full mask, because shifting
        // by 32 would be undefined.
        if (w == words - 1 && (n % 32))
            mask = (1u << (n % 32)) - 1;
        u32 set = (fds->in[w] | fds->out[w] | fds->ex[w]) & mask;
        if (!set)
            continue;
        if (set & ~open_fds[w]) {
            rcu_read_unlock();
            return -EBADF;
        }
        // For descriptor 67, word 2 holds bit 3: __builtin_clz(8) is 28, and 64 + 32 - 28 gives
        // 68, one past the descriptor.
        if (!result)
            result = int(w * 32 + 32 - __builtin_clz(set));
    }
    rcu_read_unlock();
    return result;
}

// Polls the named descriptors until one is ready, the time is up or a signal arrives. It returns
// the number of result bits, so a descriptor ready in two sets counts twice, or a negative error.
// The result sets must be zeroed beforehand. An interrupted wait returns 0 and select_fd_sets
// tells it apart from a timeout.
int do_select(int n, fd_sets* fds, s64* end_time)
{
    int max = max_select_fd(unsigned(n), fds);
    if (max < 0)
        return max;
    // Nothing above the highest named descriptor needs a look.
    n = max;

    poll_wait_table table;
    poll_initwait(&table);
    poll_table* wait = &table.pt;
    bool timed_out = false;
    u64 slack = start_deadline(wait, end_time, &timed_out);
    busy_loop busy;
    int retval = 0;
    for (;;) {
        bool can_busy = false;
        for (int i = 0; i < n;) {
            unsigned w = unsigned(i) / 32;
            u32 in = fds->in[w], out = fds->out[w], ex = fds->ex[w];
            u32 all = in | out | ex;
            u32 res_in = 0, res_out = 0, res_ex = 0;
            if (!all) {
                // i is a multiple of 32 here, because the inner loop ends either at a word
                // boundary or at n. An empty word can be stepped over whole.
                i += 32;
                continue;
            }
            // After the top bit the shift gives 0, which ends the word.
            for (u32 bit = 1; bit && i < n; bit <<= 1, i++) {
                if (!(all & bit))
                    continue;
                u32 mask = EPOLLNVAL;
                fd_ref f = fd_ref_from_word(__fdget(unsigned(i)));
                if (f.file) {
                    // Set anew for each descriptor, since the callback copies it into the
                    // registration and a wake-up is filtered by it.
                    wait->_key = SELECT_KEY_BASE | busy.key_bit();
                    if (in & bit)
                        wait->_key |= SELECT_KEY_READ;
                    if (out & bit)
                        wait->_key |= SELECT_KEY_WRITE;
                    mask = vfs_poll(f.file, wait);
                    fdput(f);
                }
                if ((mask & POLLIN_HIT) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLOUT_HIT) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & (POLLEX_SET | EPOLLNVAL)) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if (mask & POLL_BUSY_LOOP)
                    can_busy = true;
            }
            // Writing only nonzero words is enough: the results start zeroed, and a pass that
            // finds anything is the last one.
            if (res_in)
                fds->res_in[w] = res_in;
            if (res_out)
                fds->res_out[w] = res_out;
            if (res_ex)
                fds->res_ex[w] = res_ex;
            cond_resched();
        }
        // One full pass has registered every named open file. Later passes must not queue the same
        // files again.
        wait->_qproc = nullptr;
        // Ready descriptors, an expired time and a signal all come before a failed registration,
        // which matters only if the call would go on to sleep.
        if (retval || timed_out || signal_pending(current))
            break;
        if (table.error) {
            retval = table.error;
            break;
        }
        if (busy.again(can_busy))
            continue;
        // Once the call has slept it does not spin again.
        busy.on = false;
        // An expired timer still leads to one more pass, so an event arriving right at the
        // deadline is reported.
        if (!poll_sleep(&table, TASK_INTERRUPTIBLE, sleep_deadline(end_time, timed_out), slack))
            timed_out = true;
    }
    poll_freewait(&table);
    return retval;
}

}  // namespace

// Copies the three sets in, runs do_select on them and returns its count or an error. end_time is
// null for no limit, or an absolute deadline from set_poll_deadline.
int select_fd_sets(int n, void __user* inp, void __user* outp, void __user* exp, s64* end_time)
{
    if (n < 0)
        return -EINVAL;
    rcu_read_lock();
    unsigned max_fds = rcu_dereference(current->files->fdt)->max_fds;
    rcu_read_unlock();
    // Descriptors past the table cannot be open, so a too large n is cut down instead of refused.
    if (unsigned(n) > max_fds)
        n = int(max_fds);

    // Rounded up to whole 32-bit words: n = 33 takes 2 words, 8 bytes for each set.
    size_t words = (size_t(n) + 31) / 32;
    size_t bytes = words * 4;
    alignas(u32) u8 stack_sets[SELECT_STACK_BYTES];
    u8* bits = stack_sets;
    if (bytes > SELECT_STACK_SET_MAX) {
        bits = static_cast<u8*>(kmalloc(6 * bytes, GFP_KERNEL));
        if (!bits)
            return -ENOMEM;
    }
    fd_sets fds;
    // bytes is a multiple of 4, so each of the six parts stays aligned for u32.
    fds.in = reinterpret_cast<u32*>(bits);
    fds.out = reinterpret_cast<u32*>(bits + bytes);
    fds.ex = reinterpret_cast<u32*>(bits + 2 * bytes);
    fds.res_in = reinterpret_cast<u32*>(bits + 3 * bytes);
    fds.res_out = reinterpret_cast<u32*>(bits + 4 * bytes);
    fds.res_ex = reinterpret_cast<u32*>(bits + 5 * bytes);

    int ret = get_fd_set(words, inp, fds.in);
    if (!ret)
        ret = get_fd_set(words, outp, fds.out);
    if (!ret)
        ret = get_fd_set(words, exp, fds.ex);
    // The results go back over the inputs. Writing the inputs back unchanged now finds a set
    // that cannot take them before a pass could consume events it would then not return.
    if (!ret && (set_fd_set(words, inp, fds.in) || set_fd_set(words, outp, fds.out) ||
                 set_fd_set(words, exp, fds.ex)))
        ret = -EFAULT;
    if (!ret) {
        // The three result sets lie next to each other, so one memset clears them all.
        memset(fds.res_in, 0, 3 * bytes);
        ret = do_select(n, &fds, end_time);
        // The user's sets still hold the inputs at this point, so a restarted call reads the same
        // request.
        if (ret == 0 && signal_pending(current))
            ret = -ERESTARTNOHAND;
        else if (ret > 0 && (set_fd_set(words, inp, fds.res_in) || set_fd_set(words, outp, fds.res_out) ||
                             set_fd_set(words, exp, fds.res_ex)))
            ret = -EFAULT;
    }
    if (bits != stack_sets)
        kfree(bits);
    return ret;
}

namespace {

// The common end of the timed calls: the temporary signal mask and the time left.
int copy_back_remaining_timeout(s64* end_time, void __user* utime, time_kind kind, int ret)
{
    task_struct* t = current;
    if (ret == -ERESTARTNOHAND) {
        // The mask stays for the delivery of the pending signal; the frame restores it.
        if (t->restore_blocked && !signal_pending(t))
            pr_warn("select: interrupted with no signal pending\n");
    } else if (t->restore_blocked) {
        // Clearing the flag first marks the temporary mask as dealt with; the saved one then takes
        // effect again.
        t->restore_blocked = 0;
        current_sigmask_set(&t->saved_blocked);
    }
    if (!utime || kind == time_kind::none)
        return ret;
    // This personality wants its timeout argument left untouched.
    if (t->personality & STICKY_TIMEOUTS)
        goto sticky;
    if (!end_time || !*end_time)
        return ret;
    {
        // Measured after the wait. The deadline may have passed by now, and a negative rest is
        // reported as zero.
        s64 left = *end_time - s64(ktime_get_ns());
        if (left < 0)
            left = 0;
        timespec64 rts{left / NSEC_PER_SEC, s32(left % NSEC_PER_SEC)};
        int err;
        if (kind == time_kind::micro) {
            // With 1500000000 ns left this writes 1 s and 500000 microseconds.
            timeval32_record tv{int(rts.tv_sec), int(rts.tv_nsec / 1000)};
            err = user_copy_out(utime, &tv, sizeof tv) ? -EFAULT : 0;
        } else if (kind == time_kind::old_nano) {
            err = put_old_timespec32(&rts, static_cast<timespec32_record __user*>(utime));
        } else {
            err = put_timespec64(&rts, static_cast<timespec64_record __user*>(utime));
        }
        // -ERESTARTNOHAND may pass through here, because a restarted call will read the shortened
        // time just written.
        if (!err)
            return ret;
    }
sticky:
    // The user's time was not updated, so a restart would wait the full time again. Report the
    // interruption instead. A ready count is kept even when writing the time failed.
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

long select_with_micro_time(int n, void __user* inp, void __user* outp, void __user* exp, void __user* tvp)
{
    s64 end_time = 0;
    s64* to = nullptr;
    if (tvp) {
        timeval32_record tv;
        if (user_copy_in(&tv, tvp, sizeof tv))
            return -EFAULT;
        // Microseconds beyond one second are carried over: 1500000 adds 1 s and leaves 500000000
        // ns. A negative remainder stays negative and is refused by set_poll_deadline.
        s64 sec = tv.sec + tv.usec / USEC_PER_SEC;
        s64 nsec = (tv.usec % USEC_PER_SEC) * NSEC_PER_USEC;
        to = &end_time;
        if (set_poll_deadline(to, sec, nsec))
            return -EINVAL;
    }
    int ret = select_fd_sets(n, inp, outp, exp, to);
    return copy_back_remaining_timeout(to, tvp, time_kind::micro, ret);
}

// The deadline of a call given a user time in the call's format; none without one.
int read_user_deadline(void __user* tsp, time_kind kind, s64* end_time)
{
    // end_time is null in this case and must not be written.
    if (!tsp)
        return 0;
    timespec64 ts;
    int err = kind == time_kind::old_nano
                  ? get_old_timespec32(&ts, static_cast<const timespec32_record __user*>(tsp))
                  : get_timespec64(&ts, static_cast<const timespec64_record __user*>(tsp));
    if (err)
        return -EFAULT;
    return set_poll_deadline(end_time, ts.tv_sec, ts.tv_nsec) ? -EINVAL : 0;
}

// The signal-mask argument of the pselect calls: a pair (mask pointer, mask size).
int get_sigset_pair(void __user* sig, const sigset_t __user** up, size_t* sigsetsize)
{
    *up = nullptr;
    *sigsetsize = 0;
    if (!sig)
        return 0;
    // Two machine words in user memory: the address of the mask, then its size.
    unsigned long pair[2];
    if (!user_range_ok(sig, sizeof pair))
        return -EFAULT;
    if (user_copy_in(pair, sig, sizeof pair))
        return -EFAULT;
    *up = reinterpret_cast<const sigset_t __user*>(pair[0]);
    *sigsetsize = pair[1];
    return 0;
}

// The time and the mask pair are read before the mask is installed, so their errors return with
// the signal mask unchanged. After a successful install the result goes through
// copy_back_remaining_timeout, which takes care of the old mask.
long do_pselect(int n, void __user* inp, void __user* outp, void __user* exp, void __user* tsp,
                void __user* sig, time_kind kind)
{
    s64 end_time = 0;
    s64* to = tsp ? &end_time : nullptr;
    if (int err = read_user_deadline(tsp, kind, to))
        return err;
    const sigset_t __user* up;
    size_t sigsetsize;
    int ret = get_sigset_pair(sig, &up, &sigsetsize);
    if (ret)
        return ret;
    ret = user_sigmask_install(up, sigsetsize);
    if (ret)
        return ret;
    ret = select_fd_sets(n, inp, outp, exp, to);
    return copy_back_remaining_timeout(to, tsp, kind, ret);
}

// ---- poll ----

struct poll_list {
    // A block of the user's array; the blocks are chained in array order, which the copy loops
    // rely on as they advance the user pointer.
    poll_list* next;
    unsigned len;
    varnu_pollfd entries[];
};

// The first block lives on the stack; the others are allocated, each within one page.
constexpr unsigned POLL_STACK_ENTRIES = 31;
constexpr unsigned POLL_PAGE_RECORDS = 511;
constexpr size_t POLL_STACK_BYTES = sizeof(poll_list) + POLL_STACK_ENTRIES * sizeof(varnu_pollfd);
IMAGE_LAYOUT_ASSERT(POLL_STACK_BYTES == 256);
// Together with the assertion above this fixes the sizes: the header and a record take 8 bytes
// each, so 8 + 31 * 8 = 256 and 8 + 511 * 8 = 4096.
IMAGE_LAYOUT_ASSERT(sizeof(poll_list) + POLL_PAGE_RECORDS * sizeof(varnu_pollfd) == POLL_PAGE);

// One record's events; "ready" when nonzero.
u32 do_pollfd(varnu_pollfd* pollfd, poll_table* pwait, bool* can_busy, u32 busy_flag)
{
    int fd = pollfd->fd;
    // A negative descriptor marks a record to be ignored: it reports no events and does not count
    // as ready.
    if (fd < 0) {
        pollfd->revents = 0;
        return 0;
    }
    // Stays as it is when the descriptor is not open. The filter below is not applied then, so the
    // caller sees it without having asked.
    u32 mask = EPOLLNVAL;
    fd_ref f = fd_ref_from_word(__fdget(unsigned(fd)));
    if (f.file) {
        // Going through u16 keeps a negative short from spreading its sign into the upper bits.
        // Errors and hang-ups are reported whether asked for or not.
        u32 filter = (u32(u16(pollfd->events)) & POLL_USER_EVENTS) | EPOLLERR | EPOLLHUP;
        pwait->_key = filter | busy_flag;
        mask = vfs_poll(f.file, pwait);
        // Has to be tested before the filter removes the bit.
        if (mask & busy_flag)
            *can_busy = true;
        mask &= filter;
        fdput(f);
    }
    pollfd->revents = short(u16(mask));
    return mask;
}

// Like do_select, but over the chained blocks. It returns the number of records with events, 0 on
// timeout, or a negative error. The records hold their revents afterwards.
int do_poll(poll_list* list, poll_wait_table* wait, s64* end_time)
{
    poll_table* pt = &wait->pt;
    bool timed_out = false;
    u64 slack = start_deadline(pt, end_time, &timed_out);
    busy_loop busy;
    int count = 0;
    for (;;) {
        bool can_busy = false;
        for (poll_list* walk = list; walk; walk = walk->next) {
            for (unsigned i = 0; i < walk->len; i++) {
                if (do_pollfd(walk->entries + i, pt, &can_busy, busy.key_bit())) {
                    count++;
                    pt->_qproc = nullptr;
                    // Something is ready, so there is no reason left to spin.
                    can_busy = false;
                }
            }
        }
        pt->_qproc = nullptr;
        if (!count) {
            // An error counts only when no record was ready, and a pending signal replaces a
            // failed registration.
            count = wait->error;
            if (signal_pending(current))
                count = -ERESTARTNOHAND;
        }
        if (count || timed_out)
            break;
        if (busy.again(can_busy))
            continue;
        busy.on = false;
        if (!poll_sleep(wait, TASK_INTERRUPTIBLE, sleep_deadline(end_time, timed_out), slack))
            timed_out = true;
    }
    return count;
}

// Copies the records into a chain of blocks, polls them and writes the events back. 1000 records
// make blocks of 31, 511 and 458.
int do_sys_poll(void __user* ufds, unsigned nfds, s64* end_time)
{
    // The limit applies to the number of records, so ignored and repeated descriptors count too.
    if (nfds > current->signal->rlim[RLIMIT_NOFILE].rlim_cur)
        return -EINVAL;
    alignas(poll_list) u8 stack_pps[POLL_STACK_BYTES];
    auto* head = reinterpret_cast<poll_list*>(stack_pps);
    head->next = nullptr;
    head->len = nfds < POLL_STACK_ENTRIES ? nfds : POLL_STACK_ENTRIES;
    poll_list* walk = head;
    unsigned todo = nfds;
    auto* user = static_cast<u8 __user*>(ufds);
    int err = 0;
    for (;;) {
        // With no records at all the first block is empty and the call becomes a plain sleep.
        if (walk->len && user_copy_in(walk->entries, user, walk->len * sizeof(varnu_pollfd))) {
            err = -EFAULT;
            break;
        }
        user += walk->len * sizeof(varnu_pollfd);
        todo -= walk->len;
        if (!todo)
            break;
        unsigned len = todo < POLL_PAGE_RECORDS ? todo : POLL_PAGE_RECORDS;
        auto* next = static_cast<poll_list*>(kmalloc(sizeof(poll_list) + len * sizeof(varnu_pollfd), GFP_KERNEL));
        if (!next) {
            err = -ENOMEM;
            break;
        }
        // Completed before it is linked, so the cleanup below can walk the chain even if the next
        // copy fails.
        next->next = nullptr;
        next->len = len;
        walk->next = next;
        walk = next;
    }
    // The returned events go back into the same records. Writing the records back unchanged
    // now finds memory that cannot take them before a pass could consume events that would
    // then be lost behind -EFAULT.
    if (!err) {
        user = static_cast<u8 __user*>(ufds);
        for (walk = head; walk; walk = walk->next) {
            if (walk->len && user_copy_out(user, walk->entries, walk->len * sizeof(varnu_pollfd))) {
                err = -EFAULT;
                break;
            }
            user += walk->len * sizeof(varnu_pollfd);
        }
    }
    if (!err) {
        poll_wait_table table;
        poll_initwait(&table);
        err = do_poll(head, &table, end_time);
        poll_freewait(&table);
        // The events are written back even after a fault of an earlier record would have
        // lost them: every record that can be written is.
        user = static_cast<u8 __user*>(ufds);
        for (walk = head; walk; walk = walk->next) {
            for (unsigned i = 0; i < walk->len; i++, user += sizeof(varnu_pollfd)) {
                // Only revents is written back; fd and events in user memory are left alone.
                if (user_copy_out(user + offsetof(varnu_pollfd, revents), &walk->entries[i].revents,
                                  sizeof(short)))
                    err = -EFAULT;
            }
        }
    }
    // Reached on success and on failure alike. The first block is on the stack, so freeing starts
    // at the second.
    walk = head->next;
    while (walk) {
        poll_list* next = walk->next;
        kfree(walk);
        walk = next;
    }
    return err;
}

// Continues an interrupted sys_poll from the saved arguments. The saved deadline is absolute, so
// only the rest of the time is waited. Another interruption arms it again with the arguments still
// in place.
long do_restart_poll(syscall_restart* restart)
{
    auto* ufds = reinterpret_cast<void __user*>(restart->args[0]);
    unsigned nfds = unsigned(restart->args[1]);
    s64 end_time = s64(s32(restart->args[3])) * NSEC_PER_SEC + s64(restart->args[4]);
    s64* to = restart->args[2] ? &end_time : nullptr;
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -ERESTARTNOHAND) {
        restart->restart_fn = do_restart_poll;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

// Needs no restart record, unlike sys_poll: the time left is written back to the user, and a
// restarted call picks it up from there.
long do_ppoll(void __user* ufds, unsigned nfds, void __user* tsp, const void __user* sigmask, size_t sigsetsize,
              time_kind kind)
{
    s64 end_time = 0;
    s64* to = tsp ? &end_time : nullptr;
    if (int err = read_user_deadline(tsp, kind, to))
        return err;
    int ret = user_sigmask_install(static_cast<const sigset_t __user*>(sigmask), sigsetsize);
    if (ret)
        return ret;
    ret = do_sys_poll(ufds, nfds, to);
    return copy_back_remaining_timeout(to, tsp, kind, ret);
}

}  // namespace

long sys_select(int n, void __user* inp, void __user* outp, void __user* exp, void __user* tvp)
{
    return select_with_micro_time(n, inp, outp, exp, tvp);
}

// The time argument is in the old 32-bit seconds and nanoseconds format, both when read and when
// the rest is written back.
long sys_pselect6(int n, void __user* inp, void __user* outp, void __user* exp, void __user* tsp,
                         void __user* sig)
{
    return do_pselect(n, inp, outp, exp, tsp, sig, time_kind::old_nano);
}

// As sys_pselect6, but with the 64-bit time format.
long sys_pselect6_time64(int n, void __user* inp, void __user* outp, void __user* exp, void __user* tsp,
                  void __user* sig)
{
    return do_pselect(n, inp, outp, exp, tsp, sig, time_kind::nano);
}

// A negative timeout waits without limit and zero polls once. The timeout is passed by value, so
// the rest cannot be handed back to the user; an interrupted call saves its deadline for
// do_restart_poll instead.
long sys_poll(void __user* ufds, unsigned nfds, int timeout_msecs)
{
    s64 end_time = 0;
    s64* to = nullptr;
    if (timeout_msecs >= 0) {
        to = &end_time;
        // 1500 ms becomes 1 s and 500000000 ns. Both parts are in range by construction, so the
        // result needs no check.
        set_poll_deadline(to, timeout_msecs / MSEC_PER_SEC,
                          s64(timeout_msecs % MSEC_PER_SEC) * NSEC_PER_MSEC);
    }
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -ERESTARTNOHAND) {
        syscall_restart* restart = &current->restart;
        restart->args[0] = reinterpret_cast<unsigned long>(ufds);
        restart->args[1] = nfds;
        // Records whether there is a deadline at all, since the two time words below are 0 without
        // one.
        restart->args[2] = to ? 1 : 0;
        restart->args[3] = to ? static_cast<unsigned long>(u32(end_time / NSEC_PER_SEC)) : 0;
        restart->args[4] = to ? static_cast<unsigned long>(end_time % NSEC_PER_SEC) : 0;
        restart->restart_fn = do_restart_poll;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

long sys_ppoll(void __user* ufds, unsigned nfds, void __user* tsp, const void __user* sigmask,
                      size_t sigsetsize)
{
    return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, time_kind::old_nano);
}

long sys_ppoll_time64(void __user* ufds, unsigned nfds, void __user* tsp, const void __user* sigmask, size_t sigsetsize)
{
    return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, time_kind::nano);
}

}  // namespace varnu

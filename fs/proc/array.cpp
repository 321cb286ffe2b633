// The status texts of a task: "stat", "status" and "statm" (fs/proc/task_files.h).
//
// Tools parse these by position and by label, so every literal, separator and width below is
// part of the interface. Signal state and the controlling terminal are read under the task's
// signal lock; the address-space counters and one thread's times are read without a lock and
// may be mutually inconsistent, which readers accept.
#include <varnu/binfmts.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/fdtable.h>
#include <varnu/fs_struct.h>
#include <varnu/kdev_t.h>
#include <varnu/mm_unmap.h>
#include <varnu/pid.h>
#include <varnu/ptrace.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seccomp.h>
#include <varnu/sched/mm.h>
#include <varnu/sched_clock.h>
#include <varnu/sched_policy.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/string_helpers.h>
#include <varnu/time.h>
#include <varnu/tty.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>
#include <varnu/workqueue.h>
#include <asm/current.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>

#include "task_files.h"

namespace varnu {

namespace {

// The rounding masks below need this to be a power of two. The "status" lines turn pages into kB
// with a separate factor of 4, so the two must change together.
constexpr unsigned long PAGE_BYTES = 4096;
// Compared as a whole value in proc_task_state_index. Its bit 0x400 lies outside the 0x7f mask
// used there, so without that test the remaining 0x02 would read as disk sleep.
constexpr long TASK_IDLE_STATE = 0x402;

// The order is bound to proc_task_state_index: entry 0 means no state bit is set, entries 1 to 7
// stand for bits 0 to 6, and entry 8 is reached only through the idle test. "stat" prints just the
// first letter of an entry, so the letters matter as much as the words.
const char* const task_state_texts[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

unsigned long page_round_down(unsigned long a) { return a & ~(PAGE_BYTES - 1); }
// An address already on a page boundary stays as it is; 0x1001 becomes 0x2000.
unsigned long page_round_up(unsigned long a) { return (a + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1); }

unsigned long mm_counter(const mm_struct* mm, int member) { return get_mm_counter(mm, member); }

unsigned long mm_resident_pages(const mm_struct* mm)
{
    // Swapped-out pages are left out; "status" reports them on a line of their own.
    return mm_counter(mm, MM_FILEPAGES) + mm_counter(mm, MM_ANONPAGES) +
           mm_counter(mm, MM_SHMEMPAGES);
}

// The code segment's bytes as the page mappings cover them.
unsigned long mm_text_bytes(const mm_struct* mm)
{
    // Both ends are widened to whole pages, so code from 0x401100 to 0x402010 counts as 0x403000 -
    // 0x401000 = 8192 bytes, and the result is always a multiple of the page size.
    return page_round_up(mm->end_code) - page_round_down(mm->start_code);
}

// The user namespace that ids are shown in: the one of the credentials that opened the file.
user_namespace* viewer_user_ns(const seq_file* m)
{
    // Without an open file or its credentials, the namespace of the task doing the read is used
    // instead.
    if (m->file && m->file->f_cred)
        return m->file->f_cred->user_ns;
    return current_user_ns();
}

// Guards the parent lookup in "status": a task that has lost its pid record shows parent 0 and its
// real_parent is not followed.
bool task_pid_alive(const task_struct* t) { return t->thread_pid != nullptr; }

// Under the signal lock: the process leader's links in the process's pid records.
struct pid* task_group_pid(const task_struct* t, pid_type type) { return t->signal->pids[type]; }

// A user-space device number from the kernel's: the 32-bit form that keeps old 16-bit
// numbers unchanged.
u32 encode_user_dev(dev_t dev)
{
    unsigned major = MAJOR(dev), minor = MINOR(dev);
    // The low 8 minor bits stay at the bottom, the major number starts at bit 8, and the higher
    // minor bits move up to bit 20. Major 8, minor 1 gives 0x801; major 8, minor 0x123 gives
    // 0x100823.
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// The lowest 31 signals of a set: what "stat" has room for.
unsigned long sigset_stat_word(const sigset_t* s) { return s->sig[0] & 0x7fffffffu; }

// The speculation-control state of the task: this architecture reports none.
int speculation_store_bypass_state(const task_struct*) { return -EINVAL; }

// States are matched as whole values, not bit by bit, and an unlisted one reads as "vulnerable".
// The state function above returns -EINVAL, so "status" prints "unknown".
const char* speculation_text(int state)
{
    switch (state) {
    case -EINVAL: return "unknown";
    case 0: return "not vulnerable";
    case 9: return "thread force mitigated";
    case 5: return "thread mitigated";
    case 3: return "thread vulnerable";
    case 4: return "globally mitigated";
    default: return "vulnerable";
    }
}

// The numbers of a pid record from the viewer's namespace level down to its own.
void put_pid_levels(seq_file* m, const char* label, const struct pid* p, const pid_namespace* ns)
{
    // The label goes out before the null check, so the line exists even when there is no record to
    // list.
    seq_puts(m, label);
    if (!p || !ns)
        return;
    // Both ends are included: a viewer at level 1 looking at a record of level 2 gets numbers[1]
    // and then numbers[2]. Levels outside the viewer's namespace are never shown.
    for (unsigned level = ns->level; level <= p->level; level++)
        seq_put_decimal_ull(m, "\t", unsigned(p->numbers[level].nr));
}

int proc_task_stat_show(seq_file* m, pid_namespace* ns, task_struct* task, bool whole);

}  // namespace

unsigned proc_task_state_index(const task_struct* task)
{
    // Must come before the masking below, which would drop the bit that tells idle from disk
    // sleep.
    if (task->state == TASK_IDLE_STATE)
        return 8;
    // Run state and exit state share one bit space, so they can be merged. The mask limits the
    // loop to seven rounds and thus the index to 7, inside the text table.
    unsigned long bits = (static_cast<unsigned long>(task->state) | static_cast<unsigned>(task->exit_state)) & 0x7f;
    unsigned index = 0;
    // Counts up to the highest set bit, so the highest state wins when several are set: 0x20 gives
    // 6 (zombie), and 0x30 gives 6 as well.
    while (bits) {
        index++;
        bits >>= 1;
    }
    return index;
}

const char* proc_task_state_text(const task_struct* task)
{
    return task_state_texts[proc_task_state_index(task)];
}

// Writes straight into the free tail of the output buffer. "status" asks for escaping because it
// is read line by line; "stat" takes the raw name and sets it in parentheses.
void proc_task_name_put(seq_file* m, task_struct* task, bool escape)
{
    // A workqueue worker's name carries the work it runs; everything else has its command name.
    char name[64];
    if (task->flags & PF_WQ_WORKER)
        wq_worker_comm_format(name, sizeof(name), task);
    else
        __get_task_comm(name, TASK_COMM_LEN, task);

    char* tail;
    // Each reservation must be closed by one seq_commit_tail call, with the bytes written or with
    // -1 when the name did not fit.
    size_t room = seq_reserve_tail(m, &tail);
    if (escape) {
        // Only newline and backslash are escaped, so a name cannot start a line of its own in
        // "status". The return value is the length the full text needs, even beyond the room, so a
        // need equal to or above the room counts as not fitting.
        int need = string_escape_mem(name, strlen(name), tail, room,
                                     STR_ESCAPE_SPACE | STR_ESCAPE_SPECIAL, "\n\\");
        seq_commit_tail(m, size_t(need) < room ? need : -1);
    } else {
        // With no room the tail is not touched at all; a truncated copy comes back negative and is
        // committed as -1.
        ssize_t copied = room ? strscpy(tail, name, room) : -E2BIG;
        seq_commit_tail(m, copied < 0 ? -1 : int(copied));
    }
}

void proc_status_sigset_line(seq_file* m, const char* label, const sigset_t* set)
{
    static const char hex[] = "0123456789abcdef";
    char digits[17];
    // The first digit stands for signals 64..61, the last for 4..1.
    for (unsigned i = 0; i < 16; i++) {
        // Signal n is bit n - 1. Signal 9 is bit 8, which falls to i = 13 with first_bit 8, so a
        // set holding only signal 9 prints as 0000000000000100.
        unsigned first_bit = 60 - 4 * i;  // signal first_bit + 1 is the digit's lowest bit
        u32 word = set->sig[first_bit / 32];
        digits[i] = hex[(word >> (first_bit % 32)) & 0xf];
    }
    digits[16] = '\0';
    seq_puts(m, label);
    seq_puts(m, digits);
    seq_putc(m, '\n');
}

void proc_status_cap_line(seq_file* m, const char* label, const kernel_cap_t* set)
{
    seq_puts(m, label);
    // The high word goes first and both words are padded to 8 digits; without padding the halves
    // would run together ambiguously. cap[1] = 1 and cap[0] = 0x20 print as 0000000100000020.
    seq_put_hex_padded(m, nullptr, set->cap[1], 8);
    seq_put_hex_padded(m, nullptr, set->cap[0], 8);
    seq_putc(m, '\n');
}

// Only adds to the two sets, so callers empty them first. Callers also hold the task's signal
// lock, which keeps the handler table in place during the walk.
void proc_collect_signal_dispositions(task_struct* task, sigset_t* ignored, sigset_t* caught)
{
    const k_sigaction* action = task->sighand->action;
    // The table starts at index 0 while signals start at 1, so both advance together from
    // different bases.
    for (int sig = 1; sig <= int(SIG_COUNT); sig++, action++) {
        uintptr_t handler = reinterpret_cast<uintptr_t>(action->handler);
        // A null handler is the default action and lands in neither set.
        if (handler == reinterpret_cast<uintptr_t>(SIG_IGN))
            sigaddset(ignored, sig);
        else if (handler)
            sigaddset(caught, sig);
    }
}

// Widened before the multiplication, so the byte count is computed in 64 bits.
u64 proc_mm_vsize_bytes(const mm_struct* mm) { return u64(mm->total_vm) * PAGE_BYTES; }

// All values are in pages. The shared count is read once and reused in the resident count, so
// resident can never come out below shared.
void proc_mm_statm_counts(const mm_struct* mm, proc_statm_counts* out)
{
    unsigned long shared = mm_counter(mm, MM_FILEPAGES) + mm_counter(mm, MM_SHMEMPAGES);
    out->size = mm->total_vm;
    out->resident = shared + mm_counter(mm, MM_ANONPAGES);
    out->shared = shared;
    out->text = mm_text_bytes(mm) / PAGE_BYTES;
    // This and the dirty count are fixed at zero but still printed, because readers find the later
    // columns by position.
    out->lib = 0;
    out->data = mm->data_vm + mm->stack_vm;
    out->dirty = 0;
}

// Each label after the first begins with the " kB" and newline that finish the line before it. A
// line added or moved must keep that chain, and the last call closes it.
void proc_mm_status_lines(seq_file* m, mm_struct* mm)
{
    unsigned long anon = mm_counter(mm, MM_ANONPAGES);
    unsigned long file = mm_counter(mm, MM_FILEPAGES);
    unsigned long shmem = mm_counter(mm, MM_SHMEMPAGES);
    unsigned long total_rss = anon + file + shmem;
    // The stored peak can lag behind the current size, so the larger of the two is shown; the
    // resident peak below works the same way.
    unsigned long hiwater_vm = mm->hiwater_vm > mm->total_vm ? mm->hiwater_vm : mm->total_vm;
    unsigned long hiwater_rss = mm->hiwater_rss > total_rss ? mm->hiwater_rss : total_rss;
    u64 exec_bytes = u64(mm->exec_vm) * PAGE_BYTES;
    u64 text = mm_text_bytes(mm);
    // Text is rounded out to whole pages and can exceed the executable mapping count; without this
    // limit the unsigned subtraction below would wrap. With 3 executable pages and 8192 bytes of
    // text, lib is 4096 bytes, shown as 4 kB.
    if (text > exec_bytes)
        text = exec_bytes;
    u64 lib = exec_bytes - text;

    auto pages_kb = [m](const char* label, u64 pages) {
        seq_put_decimal_ull_padded(m, label, pages * 4, 8);
    };
    pages_kb("VmPeak:\t", hiwater_vm);
    pages_kb(" kB\nVmSize:\t", mm->total_vm);
    pages_kb(" kB\nVmLck:\t", mm->locked_vm);
    pages_kb(" kB\nVmPin:\t", u64(atomic64_read(&mm->pinned_vm)));
    pages_kb(" kB\nVmHWM:\t", hiwater_rss);
    pages_kb(" kB\nVmRSS:\t", total_rss);
    pages_kb(" kB\nRssAnon:\t", anon);
    pages_kb(" kB\nRssFile:\t", file);
    pages_kb(" kB\nRssShmem:\t", shmem);
    pages_kb(" kB\nVmData:\t", mm->data_vm);
    pages_kb(" kB\nVmStk:\t", mm->stack_vm);
    // Text, lib and the page tables are already in bytes, so they are shifted down to kB and
    // bypass the page helper.
    seq_put_decimal_ull_padded(m, " kB\nVmExe:\t", text >> 10, 8);
    seq_put_decimal_ull_padded(m, " kB\nVmLib:\t", lib >> 10, 8);
    seq_put_decimal_ull_padded(m, " kB\nVmPTE:\t",
                               u64(atomic_read(&mm->pgtables_bytes)) >> 10, 8);
    pages_kb(" kB\nVmSwap:\t", mm_counter(mm, MM_SWAPENTS));
    seq_puts(m, " kB\n");
}

int proc_task_status_show(seq_file* m, pid_namespace* ns, struct pid* pid, task_struct* task)
{
    // Holds a reference until the memory section ends. It is null for a task without an address
    // space, and the whole memory section is then left out.
    mm_struct* mm = get_task_mm(task);

    seq_puts(m, "Name:\t");
    proc_task_name_put(m, task, true);
    seq_putc(m, '\n');

    // ---- identity ----
    task_lock(task);
    // The task lock keeps the fs record from going away during the read. A task that has none gets
    // no Umask line at all.
    if (task->fs)
        seq_printf(m, "Umask:\t%#04o\n", task->fs->umask);
    task_unlock(task);

    seq_puts(m, "State:\t");
    seq_puts(m, proc_task_state_text(task));

    user_namespace* user_ns = viewer_user_ns(m);
    // Held until the group and namespace lines are done: it covers the parent pointers, the
    // credentials in c with their group list, the descriptor table and the pid records.
    rcu_read_lock();
    int ppid = task_pid_alive(task) ? task_tgid_nr_ns(rcu_dereference(task->real_parent), ns) : 0;
    int tracer_pid = 0;
    // The parent link is reported as the tracer only while the task is traced; otherwise the line
    // shows 0.
    if (task->ptrace)
        tracer_pid = task_pid_nr_ns(rcu_dereference(task->parent), ns);
    const cred* c = __task_cred(task);
    seq_put_decimal_ull(m, "\nTgid:\t", unsigned(task_tgid_nr_ns(task, ns)));
    seq_put_decimal_ull(m, "\nNgid:\t", 0);
    seq_put_decimal_ull(m, "\nPid:\t", unsigned(task_pid_nr_ns(task, ns)));
    seq_put_decimal_ull(m, "\nPPid:\t", unsigned(ppid));
    seq_put_decimal_ull(m, "\nTracerPid:\t", unsigned(tracer_pid));
    // The munged form gives the overflow id for an id that has no mapping in the viewer's
    // namespace, so there is always a number to print.
    seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, c->uid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->euid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->suid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->fsuid));
    seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, c->gid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->egid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->sgid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->fsgid));

    task_lock(task);
    unsigned fd_size = 0;
    // A task that has dropped its descriptor table shows size 0.
    if (task->files)
        fd_size = rcu_dereference(task->files->fdt)->max_fds;
    task_unlock(task);
    seq_put_decimal_ull(m, "\nFDSize:\t", fd_size);

    seq_puts(m, "\nGroups:\t");
    const group_info* groups = c->group_info;
    for (int i = 0; groups && i < groups->ngroups; i++)
        seq_put_decimal_ull(m, i ? " " : "", from_kgid_munged(user_ns, groups->gid[i]));
    // Printed after the last group and also when there are none, so the line always ends in a
    // space.
    seq_putc(m, ' ');

    struct pid* thread_pid = task->thread_pid;
    // If the task has no pid record or cannot be numbered in this namespace, the four labels are
    // still printed, without numbers.
    if (thread_pid && ns && ns->level <= thread_pid->level) {
        put_pid_levels(m, "\nNStgid:", task_group_pid(task, PIDTYPE_TGID), ns);
        put_pid_levels(m, "\nNSpid:", thread_pid, ns);
        put_pid_levels(m, "\nNSpgid:", task_group_pid(task, PIDTYPE_PGID), ns);
        put_pid_levels(m, "\nNSsid:", task_group_pid(task, PIDTYPE_SID), ns);
    } else {
        seq_puts(m, "\nNStgid:\nNSpid:\nNSpgid:\nNSsid:");
    }
    seq_putc(m, '\n');
    rcu_read_unlock();

    // ---- memory ----
    if (mm) {
        proc_mm_status_lines(m, mm);
        seq_put_decimal_ull(m, "CoreDumping:\t", mm->core_state ? 1 : 0);
        seq_putc(m, '\n');
        seq_printf(m, "THP_enabled:\t%d\n", 0);
        // The address space must not be touched after this point.
        mmput(mm);
    }

    // ---- signals ----
    int threads = 0;
    unsigned queued = 0;
    unsigned long queue_limit = 0;
    // Everything is copied under the signal lock and printed after it is dropped, so the lock is
    // not held while formatting. If the lock cannot be taken, these empty sets and the zero counts
    // above are what gets printed.
    sigset_t pending, shared_pending, blocked, ignored, caught;
    sigemptyset(&pending);
    sigemptyset(&shared_pending);
    sigemptyset(&blocked);
    sigemptyset(&ignored);
    sigemptyset(&caught);
    unsigned long flags;
    if (task_sighand_lock(task, &flags)) {
        threads = task->signal->nr_threads;
        pending = task->pending.signal;
        shared_pending = task->signal->shared_pending.signal;
        blocked = task->blocked;
        proc_collect_signal_dispositions(task, &ignored, &caught);
        rcu_read_lock();
        queued = unsigned(atomic_read(&__task_cred(task)->user->sigpending));
        rcu_read_unlock();
        queue_limit = task->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
        task_sighand_unlock(task, &flags);
    }
    seq_put_decimal_ull(m, "Threads:\t", unsigned(threads));
    seq_put_decimal_ull(m, "\nSigQ:\t", queued);
    seq_put_decimal_ull(m, "/", queue_limit);
    // This label alone starts with a newline, since it has to end the SigQ line; each sigset line
    // ends itself.
    proc_status_sigset_line(m, "\nSigPnd:\t", &pending);
    proc_status_sigset_line(m, "ShdPnd:\t", &shared_pending);
    proc_status_sigset_line(m, "SigBlk:\t", &blocked);
    proc_status_sigset_line(m, "SigIgn:\t", &ignored);
    proc_status_sigset_line(m, "SigCgt:\t", &caught);

    // ---- capabilities and the rest ----
    rcu_read_lock();
    // Fetched again because the earlier read section has ended and the old pointer may no longer
    // be valid. The sets are copied so that printing can happen outside this section.
    c = __task_cred(task);
    kernel_cap_t cap_inheritable = c->cap_inheritable, cap_permitted = c->cap_permitted,
                 cap_effective = c->cap_effective, cap_bset = c->cap_bset,
                 cap_ambient = c->cap_ambient;
    rcu_read_unlock();
    proc_status_cap_line(m, "CapInh:\t", &cap_inheritable);
    proc_status_cap_line(m, "CapPrm:\t", &cap_permitted);
    proc_status_cap_line(m, "CapEff:\t", &cap_effective);
    proc_status_cap_line(m, "CapBnd:\t", &cap_bset);
    proc_status_cap_line(m, "CapAmb:\t", &cap_ambient);

    seq_put_decimal_ull(m, "NoNewPrivs:\t", (task->atomic_flags >> PFA_NO_NEW_PRIVS) & 1);
    seq_put_decimal_ull(m, "\nSeccomp:\t", seccomp_mode_of(task));
    seq_puts(m, "\nSpeculation_Store_Bypass:\t");
    seq_puts(m, speculation_text(speculation_store_bypass_state(task)));
    seq_putc(m, '\n');

    // One local copy serves both formats, so the mask and the list agree even if the affinity
    // changes meanwhile. The width argument of 1 limits both to a single bit.
    unsigned long cpus = task->cpus_allowed;
    seq_printf(m, "Cpus_allowed:\t%*pb\n", 1, &cpus);
    seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", 1, &cpus);

    seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", task->voluntary_switches);
    seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", task->involuntary_switches);
    seq_putc(m, '\n');
    return 0;
}

namespace {

// Gathers everything first and then prints one line of fields separated by spaces. The flag picks
// between process totals and the figures of this thread alone; ids, limits and child totals come
// from the shared signal record in both cases.
int proc_task_stat_show(seq_file* m, pid_namespace* ns, task_struct* task, bool whole)
{
    // Decided once for the whole line. Without permission, addresses, registers, the wait flag and
    // the exit code are replaced by fixed values, but no field is dropped.
    bool permitted = ptrace_access_permitted(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
    mm_struct* mm = get_task_mm(task);

    // These defaults are what readers see when the signal lock cannot be taken.
    int ppid = 0, pgid = -1, sid = -1, tty_nr = 0, tty_pgrp = -1, num_threads = 0;
    unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0, rsslim = 0;
    u64 cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
    sigset_t ignored, caught;
    sigemptyset(&ignored);
    sigemptyset(&caught);

    unsigned long flags;
    if (task_sighand_lock(task, &flags)) {
        signal_record* sig = task->signal;
        if (sig->tty) {
            tty_nr = int(encode_user_dev(tty_devnum(sig->tty)));
            tty_pgrp = pid_nr_ns(sig->tty->pgrp, ns);
        }
        num_threads = sig->nr_threads;
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        cgtime = sig->cgtime;
        rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
        proc_collect_signal_dispositions(task, &ignored, &caught);
        if (whole) {
            // Starts from the totals kept in the signal record and adds every listed thread: a
            // record of 10 faults with threads at 3 and 2 gives 15.
            min_flt = sig->min_flt;
            maj_flt = sig->maj_flt;
            gtime = sig->gtime;
            rcu_read_lock();
            for_each_thread_of(task, [&](task_struct* t) {
                min_flt += t->minor_faults;
                maj_flt += t->major_faults;
                gtime += t->gtime;
            });
            rcu_read_unlock();
            group_cputime_adjusted(task, &utime, &stime);
        }
        rcu_read_lock();
        sid = task_session_nr_ns(task, ns);
        pgid = task_pgrp_nr_ns(task, ns);
        ppid = task_tgid_nr_ns(rcu_dereference(task->real_parent), ns);
        rcu_read_unlock();
        task_sighand_unlock(task, &flags);
    }

    if (!whole) {
        min_flt = task->minor_faults;
        maj_flt = task->major_faults;
        gtime = task->gtime;
        task_cputime_adjusted(task, &utime, &stime);
    }

    bool wchan = false;
    // A process with several threads has no single wait state, so the flag is given only for one
    // thread or a process with fewer than two. It is printed as 0 or 1, never as an address.
    if (permitted && (!whole || num_threads < 2))
        wchan = task_wait_channel(task) != 0;

    unsigned long esp = 0, eip = 0;
    // Registers are shown only for a task that is exiting or dumping core. The stack must be
    // pinned before the saved registers are read, and is released right after; if pinning fails
    // both fields stay 0.
    if (permitted && (task->flags & (PF_EXITING | PF_DUMPCORE)) && try_get_task_stack(task)) {
        exception_regs* regs = task_user_regs(task);
        if (regs) {
            esp = user_stack_pointer(regs);
            eip = instruction_pointer(regs);
        }
        put_task_stack(task);
    }

    seq_put_decimal_ull(m, "", unsigned(task_pid_nr_ns(task, ns)));
    seq_puts(m, " (");
    // The name is raw and may itself hold spaces or a closing parenthesis, so a reader has to look
    // for the last ")" to find the next field.
    proc_task_name_put(m, task, false);
    seq_puts(m, ") ");
    seq_putc(m, proc_task_state_text(task)[0]);
    seq_put_decimal_ll(m, " ", ppid);
    seq_put_decimal_ll(m, " ", pgid);
    seq_put_decimal_ll(m, " ", sid);
    seq_put_decimal_ll(m, " ", tty_nr);
    seq_put_decimal_ll(m, " ", tty_pgrp);
    seq_put_decimal_ull(m, " ", task->flags);
    seq_put_decimal_ull(m, " ", min_flt);
    seq_put_decimal_ull(m, " ", cmin_flt);
    seq_put_decimal_ull(m, " ", maj_flt);
    seq_put_decimal_ull(m, " ", cmaj_flt);
    seq_put_decimal_ull(m, " ", nsec_to_clock_ticks(utime));
    seq_put_decimal_ull(m, " ", nsec_to_clock_ticks(stime));
    seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_ticks(cutime));
    seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_ticks(cstime));
    seq_put_decimal_ll(m, " ", sched_task_prio_user(task));
    seq_put_decimal_ll(m, " ", task->static_prio - DEFAULT_PRIO);
    seq_put_decimal_ll(m, " ", num_threads);
    // The constant zeros in this line hold places; removing one would shift every later field.
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", nsec_to_clock_ticks(task->real_start_time));
    seq_put_decimal_ull(m, " ", mm ? proc_mm_vsize_bytes(mm) : 0);
    seq_put_decimal_ull(m, " ", mm ? mm_resident_pages(mm) : 0);
    // The limit as its own description states it: the current value, also for a task
    // without an address space (a kernel thread).
    seq_put_decimal_ull(m, " ", rsslim);
    // Without permission a task with an address space shows 1, which still sets it apart from one
    // that has none and shows 0.
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
    seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
    seq_put_decimal_ull(m, " ", esp);
    seq_put_decimal_ull(m, " ", eip);
    seq_put_decimal_ull(m, " ", sigset_stat_word(&task->pending.signal));
    seq_put_decimal_ull(m, " ", sigset_stat_word(&task->blocked));
    seq_put_decimal_ull(m, " ", sigset_stat_word(&ignored));
    seq_put_decimal_ull(m, " ", sigset_stat_word(&caught));
    seq_puts(m, wchan ? " 1" : " 0");
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ll(m, " ", task->exit_signal);
    seq_put_decimal_ll(m, " ", 0);
    seq_put_decimal_ull(m, " ", task->rt_priority);
    seq_put_decimal_ull(m, " ", task->policy);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", nsec_to_clock_ticks(gtime));
    seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_ticks(cgtime));
    if (mm && permitted) {
        seq_put_decimal_ull(m, " ", mm->start_data);
        seq_put_decimal_ull(m, " ", mm->end_data);
        seq_put_decimal_ull(m, " ", mm->start_brk);
        seq_put_decimal_ull(m, " ", mm->arg_start);
        seq_put_decimal_ull(m, " ", mm->arg_end);
        seq_put_decimal_ull(m, " ", mm->env_start);
        seq_put_decimal_ull(m, " ", mm->env_end);
    } else {
        // Must print exactly as many fields as the branch above, seven, so that the exit code
        // keeps its position.
        seq_puts(m, " 0 0 0 0 0 0 0");
    }
    seq_put_decimal_ll(m, " ", permitted ? task->exit_code : 0);
    seq_putc(m, '\n');

    // Released only here because the address fields above still read from it.
    if (mm)
        mmput(mm);
    return 0;
}

}  // namespace

int proc_process_stat_show(seq_file* m, pid_namespace* ns, struct pid*, task_struct* task)
{
    return proc_task_stat_show(m, ns, task, true);
}

int proc_thread_stat_show(seq_file* m, pid_namespace* ns, struct pid*, task_struct* task)
{
    return proc_task_stat_show(m, ns, task, false);
}

int proc_statm_show(seq_file* m, pid_namespace*, struct pid*, task_struct* task)
{
    // Zeroed first, so a task without an address space prints seven zeros.
    proc_statm_counts n{};
    if (mm_struct* mm = get_task_mm(task)) {
        proc_mm_statm_counts(mm, &n);
        mmput(mm);
    }
    seq_put_decimal_ull(m, "", n.size);
    seq_put_decimal_ull(m, " ", n.resident);
    seq_put_decimal_ull(m, " ", n.shared);
    seq_put_decimal_ull(m, " ", n.text);
    seq_put_decimal_ull(m, " ", n.lib);
    seq_put_decimal_ull(m, " ", n.data);
    seq_put_decimal_ull(m, " ", n.dirty);
    seq_putc(m, '\n');
    return 0;
}

}  // namespace varnu

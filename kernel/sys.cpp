// The process-information system calls: nice values of processes, groups and users; process
// groups and sessions; resource limits; resource usage and process times; system information
// and names; the file-creation mask; the current processor.
//
// Group and session links change under the process list lock; limits are read and written
// under it too (and the group leader's task lock), so that a limit pair is never seen half
// written. Host and domain names change under the UTS semaphore.
#include <asm/syscall.h>
#include <stddef.h>

#include <uapi/varnu/stat.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/task_fs_info.h>
#include <varnu/mm_region.h>
#include <varnu/mmzone.h>
#include <varnu/swap.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/rwsem.h>
#include <varnu/posix-timers.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/sched_clock.h>
#include <varnu/sched_policy.h>
#include <varnu/signal.h>
#include <varnu/sprintf.h>
#include <varnu/start.h>
#include <varnu/string.h>
#include <varnu/sys.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>
#include <varnu/utsname.h>
#include <varnu/tty_jobctrl.h>

#include "sys_internal.h"

namespace varnu {

// These records go to user mode as raw bytes, so a changed size or offset would break existing
// programs. The sizes check by hand: the oldest name record is five fields of 9 bytes (45), the
// old one five of 65 (325), and the current one adds a sixth field of 65 (390).
IMAGE_LAYOUT_ASSERT(sizeof(rlimit_record) == 8);
IMAGE_LAYOUT_ASSERT(sizeof(rlimit64_record) == 16);
IMAGE_LAYOUT_ASSERT(sizeof(tms_record) == 16);
IMAGE_LAYOUT_ASSERT(sizeof(rusage_record) == 72);
IMAGE_LAYOUT_ASSERT(sizeof(sysinfo_record) == 64);
IMAGE_LAYOUT_ASSERT(offsetof(sysinfo_record, procs) == 40);
IMAGE_LAYOUT_ASSERT(offsetof(sysinfo_record, mem_unit) == 52);
IMAGE_LAYOUT_ASSERT(sizeof(utsname_record) == 390);
IMAGE_LAYOUT_ASSERT(sizeof(old_utsname_record) == 325);
IMAGE_LAYOUT_ASSERT(sizeof(oldest_utsname_record) == 45);

namespace {

// Personality bits the names look at.
constexpr unsigned PERSONALITY_UNAME26 = 0x0020000;
// Compared with the low byte of the personality as a whole, whereas the flag above is tested as a
// single bit.
constexpr unsigned PERSONALITY_TYPE_32BIT = 8;

// Threads of one process share one signal record, so comparing the pointers is enough whichever
// threads are passed.
bool same_process(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }

// The task with process-ID `nr` in the caller's namespace (thread IDs included).
task_struct* find_task_vnr(int nr) { return pid_find_task_vnr(nr); }

// ---- nice values ----

// One task of setpriority: `error` carries the result so far (-ESRCH until a task changed).
int set_task_nice_checked(task_struct* p, int niceval, int error)
{
    // The caller's effective uid must match the target's real or effective uid; otherwise
    // CAP_SYS_NICE is needed in the target's own user namespace, not the caller's.
    const cred* c = current_cred();
    const cred* pc = __task_cred(p);
    if (!uid_eq(pc->uid, c->euid) && !uid_eq(pc->euid, c->euid) &&
        !ns_capable(pc->user_ns, CAP_SYS_NICE))
        return -EPERM;
    // A lower nice value is a higher priority, so only that direction needs permission: going from
    // 5 to 0 asks sched_can_nice, going from 0 to 5 does not.
    if (niceval < task_nice(p) && !sched_can_nice(p, niceval))
        return -EACCES;
    int no_nice = cap_check_setnice(p, niceval);
    if (no_nice)
        return no_nice;
    // Only the "nothing matched yet" value is cleared. An earlier -EPERM or -EACCES stays although
    // this task is still changed: with the second of three tasks refused, the result runs 0,
    // -EPERM, -EPERM.
    if (error == -ESRCH)
        error = 0;
    set_user_nice(p, niceval);
    return error;
}

// Calls fn(task) for every task that `which` and `who` select; returns false for a user
// without a record (it matches nothing).
template <typename Fn>
void for_each_prio_target(int which, int who, Fn&& fn)
{
    // Both callers hold the RCU read lock and the process list lock around this, so fn runs with
    // both held while the links it walks stay put.
    switch (which) {
    case PRIO_PROCESS: {
        task_struct* p = who ? find_task_vnr(who) : current;
        if (p)
            fn(p);
        break;
    }
    case PRIO_PGRP: {
        // Zero selects the caller's own group. Each member found is then widened to all its
        // threads, since a nice value belongs to a thread and not to the process.
        pid* grp = who ? find_vpid(who) : task_pgrp(current);
        for_each_pgrp_member(grp, [&](task_struct* p) { for_each_thread_of(p, fn); });
        break;
    }
    case PRIO_USER: {
        const cred* c = current_cred();
        // A nonzero `who` is a uid as the caller's user namespace numbers it and is mapped first;
        // zero means the caller's real uid.
        kuid_t uid = who ? make_kuid(c->user_ns, u32(who)) : c->uid;
        user_record* user = nullptr;
        // The caller's own uid needs no lookup, and `user` then stays null. For any other uid the
        // lookup's reference is held across the walk and dropped after it.
        if (!uid_eq(uid, c->uid)) {
            user = uid_hash_lookup(uid);
            if (!user)
                break;
        }
        for_each_process_thread([&](task_struct* p) {
            // A task whose number here is 0 is not visible in the caller's pid namespace, so it is
            // passed over even when the uid matches.
            if (uid_eq(__task_cred(p)->uid, uid) && task_pid_vnr(p))
                fn(p);
        });
        user_record_put(user);
        break;
    }
    }
}

// ---- limits ----

// A 32-bit record's word: all ones is unlimited whatever the width of the kernel's word.
unsigned long rlim_from_user32(u32 v) { return v == 0xffffffffu ? RLIM_INFINITY : v; }
u32 rlim_to_user32(unsigned long v) { return v == RLIM_INFINITY ? 0xffffffffu : u32(v); }

// Values too large for the 32-bit limit word become unlimited instead of being cut: 0x100000005
// would otherwise turn into a limit of 5.
unsigned long rlim_from_user64(u64 v) { return v >= 0xffffffffull ? RLIM_INFINITY : static_cast<unsigned long>(v); }
// Unlimited is translated and not just widened: a 32-bit all-ones word would otherwise reach the
// caller as the finite limit 4294967295.
u64 rlim_to_user64(unsigned long v) { return v == RLIM_INFINITY ? RLIM64_INFINITY : u64(v); }

// Another task's limits: the caller is that task's user and group on every count, or holds
// CAP_SYS_RESOURCE over it.
bool may_prlimit(task_struct* tsk)
{
    const cred* c = current_cred();
    const cred* tc = __task_cred(tsk);
    // The caller's real IDs are held against the target's real, effective and saved ones. A target
    // started by uid 1000 but running with effective uid 0 therefore fails here for a caller with
    // uid 1000, and the capability decides.
    if (uid_eq(c->uid, tc->euid) && uid_eq(c->uid, tc->suid) && uid_eq(c->uid, tc->uid) &&
        gid_eq(c->gid, tc->egid) && gid_eq(c->gid, tc->sgid) && gid_eq(c->gid, tc->gid))
        return true;
    return ns_capable(tc->user_ns, CAP_SYS_RESOURCE);
}

// ---- usage ----

void add_thread_counters(const task_struct* t, rusage_record* r)
{
    // Adds to what the record holds, so one record can sum many threads; the caller must have
    // zeroed or filled it first.
    r->ru_nvcsw += int(t->voluntary_switches);
    r->ru_nivcsw += int(t->involuntary_switches);
    r->ru_minflt += int(t->minor_faults);
    r->ru_majflt += int(t->major_faults);
}

rusage_timeval ns_to_rusage_timeval(u64 ns)
{
    kernel_old_timeval tv = ns_to_timeval(s64(ns));
    return {int(tv.tv_sec), int(tv.tv_usec)};
}

unsigned long mm_peak_rss(mm_struct* mm)
{
    // A sum below zero counts as 0, because converting it straight to unsigned would give an
    // enormous peak. The stored high-water mark can lag behind the present size, so the larger of
    // the two is returned, in pages.
    long rss = 0;
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        rss += atomic_read(&mm->rss_stat[i]);
    unsigned long now = rss > 0 ? static_cast<unsigned long>(rss) : 0;
    return now > mm->hiwater_rss ? now : mm->hiwater_rss;
}

// ---- names ----

// Copies the current namespace's names under the UTS semaphore.
void uts_snapshot(uts_names* out)
{
    // set_uts_name writes under the same semaphore, so the copy never mixes an old and a new name.
    // Callers work on the copy and touch user memory only after the semaphore is released.
    down_read(&uts_strings_lock);
    memcpy(out, utsname(), sizeof(*out));
    up_read(&uts_strings_lock);
}

// The personality overrides of every uname form, on the kernel's copy of the release and
// machine fields (`size` bytes each).
void uname_overrides(char* release, char* machine, size_t size)
{
    // Only the caller's copy is altered; the namespace keeps its real names for tasks with another
    // personality.
    unsigned pers = current->personality;
    if (pers & PERSONALITY_UNAME26) {
        char buf[UTS_FIELD_LEN];
        // The returned length counts the terminating NUL and never exceeds `size`, so the copy
        // below stays within the field and leaves it terminated.
        size_t n = uname26_release(VARNU_RELEASE, buf, size < sizeof(buf) ? size : sizeof(buf));
        memcpy(release, buf, n);
    }
    if ((pers & 0xff) == PERSONALITY_TYPE_32BIT) {
        // The padding zeros matter: six bytes overwrite a five-letter machine name and its NUL
        // completely, so nothing of a longer name is left behind the new one.
        static constexpr char ppc[6] = {'p', 'p', 'c', 0, 0, 0};
        memcpy(machine, ppc, size < sizeof(ppc) ? size : sizeof(ppc));
    }
}

// sethostname and setdomainname: field is the node name or the domain name.
long set_uts_name(char (uts_names::*field)[UTS_NAME_LEN + 1], int proc, const char __user* name, int len)
{
    // A task without an nsproxy falls back to the initial namespace. The capability is asked for
    // in the user namespace that owns these names, so privilege inside a container covers that
    // container's names only.
    uts_namespace* ns = current->nsproxy ? current->nsproxy->uts_ns : &init_uts_ns;
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // The length excludes any NUL, and the user's string needs none. Zero is valid and sets an
    // empty name.
    if (len < 0 || unsigned(len) > UTS_NAME_LEN)
        return -EINVAL;
    char tmp[UTS_NAME_LEN + 1];
    // The user copy comes before the semaphore because it may fault and sleep, and a failed copy
    // then leaves the old name untouched.
    if (user_copy_in(tmp, name, unsigned(len)))
        return -EFAULT;
    down_write(&uts_strings_lock);
    char* dst = utsname()->*field;
    memcpy(dst, tmp, unsigned(len));
    // Clears everything behind the new name, which both terminates it and removes the old one: for
    // a 2-byte name in the 65-byte field, the last 63 bytes become 0. At the greatest length
    // exactly one byte is left for the NUL.
    memset(dst + len, 0, UTS_NAME_LEN + 1 - unsigned(len));
    up_write(&uts_strings_lock);
    uts_sysctl_notify(proc);
    return 0;
}

}  // namespace

// ---- nice values ----

long sys_setpriority(int which, int who, int niceval)
{
    // The cast turns a negative value into a huge one, so one comparison rejects both ends of the
    // range.
    if (unsigned(which) > PRIO_USER)
        return -EINVAL;
    // Out-of-range values are clamped, not refused: -100 acts as -20 and 100 as 19.
    if (niceval < -20)
        niceval = -20;
    if (niceval > 19)
        niceval = 19;
    // Stays -ESRCH if no task is selected; each call of the lambda passes the result so far back
    // in.
    int error = -ESRCH;
    rcu_read_lock();
    {
        process_list_guard g;
        for_each_prio_target(which, who, [&](task_struct* p) { error = set_task_nice_checked(p, niceval, error); });
    }
    rcu_read_unlock();
    return error;
}

long sys_getpriority(int which, int who)
{
    if (unsigned(which) > PRIO_USER)
        return -EINVAL;
    long retval = -ESRCH;
    rcu_read_lock();
    {
        process_list_guard g;
        for_each_prio_target(which, who, [&](task_struct* p) {
            // Maps nice -20..19 to 40..1, so a valid answer is always positive and cannot be taken
            // for an error number. The highest priority among the selected tasks wins: nice 5 and
            // -3 give 15 and 23, and 23 is returned.
            long niceval = 20 - task_nice(p);
            if (niceval > retval)
                retval = niceval;
        });
    }
    rcu_read_unlock();
    return retval;
}

// ---- process groups and sessions ----

long sys_setpgid(int pid_nr, int pgid)
{
    // The call acts for the whole process, whichever thread makes it, hence the group leader.
    task_struct* group_leader = current->group_leader;
    if (!pid_nr)
        pid_nr = task_pid_vnr(group_leader);
    // Must follow the line that resolves a zero pid: with both arguments 0 the process is put in a
    // group bearing its own number.
    if (!pgid)
        pgid = pid_nr;
    if (pgid < 0)
        return -EINVAL;
    rcu_read_lock();
    // The checks and the relink happen under one hold of the list lock, so parent, session and
    // group cannot change between them. From here on `err` is set ahead of each test, and a failed
    // test only has to jump to `out`.
    process_list_guard g;
    long err = -ESRCH;
    task_struct* p = find_task_vnr(pid_nr);
    // Declared ahead of the gotos and without a value, because C++ forbids jumping forward past an
    // initialised declaration in the same scope.
    pid* pgrp;
    if (!p)
        goto out;
    err = -EINVAL;
    // Groups are made of processes, so the ID of a thread that is not its group's leader is
    // refused.
    if (!thread_group_leader(p))
        goto out;
    // The target must be a child of the caller's process, no matter which of its threads is the
    // parent, or that process itself. A child must also still be in the caller's session.
    if (same_process(p->real_parent, group_leader)) {
        err = -EPERM;
        if (task_session(p) != task_session(group_leader))
            goto out;
        // A child that has executed a program belongs to what it runs now.
        err = -EACCES;
        if (!(p->flags & PF_FORKNOEXEC))
            goto out;
    } else {
        err = -ESRCH;
        if (p != group_leader)
            goto out;
    }
    err = -EPERM;
    // A session leader may not change group; its group number stays tied to its session number.
    if (p->signal->leader)
        goto out;
    pgrp = p->thread_pid;
    // A pgid equal to the target's pid starts or keeps the group named after the target, so no
    // existing member is needed. Any other pgid must already have a member, and that member must
    // be in the caller's session, or a group would span two sessions.
    if (pgid != pid_nr) {
        pgrp = find_vpid(pgid);
        task_struct* member = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
        if (!member || task_session(member) != task_session(group_leader))
            goto out;
    }
    if (task_pgrp(p) != pgrp)
        pid_relink_task(p, PIDTYPE_PGID, pgrp);
    err = 0;
out:
    // Released by hand so that the list lock is dropped before the RCU section ends, the reverse
    // of the order in which they were taken.
    g.unlock();
    rcu_read_unlock();
    return err;
}

namespace {

// getpgid and getsid: the caller for 0, else the task of that pid.
long task_group_id(int pid_nr, pid_type type)
{
    rcu_read_lock();
    long ret = -ESRCH;
    task_struct* p = pid_nr ? find_task_vnr(pid_nr) : current;
    // A task found without a signal record or without a link of this type is reported as -ESRCH,
    // just like a missing task. The number returned is the one the caller's namespace uses.
    if (p && p->signal) {
        pid* grp = p->signal->pids[type];
        if (grp)
            ret = pid_vnr(grp);
    }
    rcu_read_unlock();
    return ret;
}

}  // namespace

long sys_getpgid(int pid_nr) { return task_group_id(pid_nr, PIDTYPE_PGID); }

long sys_getpgrp() { return pid_vnr(task_pgrp(current)); }

long sys_getsid(int pid_nr) { return task_group_id(pid_nr, PIDTYPE_SID); }

long sys_setsid()
{
    task_struct* group_leader = current->group_leader;
    pid* sid = group_leader->thread_pid;
    int session = pid_vnr(sid);
    // Held until return, so that no other task can form a group with this number between the check
    // and the relinks.
    process_list_guard g;
    // A leader already leads its session; a group of that number would end up split across
    // two sessions.
    if (group_leader->signal->leader || pid_task(sid, PIDTYPE_PGID))
        return -EPERM;
    // This mark is also what makes a later sys_setpgid on this process fail with -EPERM.
    group_leader->signal->leader = 1;
    if (task_session(group_leader) != sid)
        pid_relink_task(group_leader, PIDTYPE_SID, sid);
    if (task_pgrp(group_leader) != sid)
        pid_relink_task(group_leader, PIDTYPE_PGID, sid);
    // A new session starts without a controlling terminal, so the tie to the old session's one is
    // cut.
    task_drop_controlling_tty(group_leader);
    return session;
}

// ---- limits ----

int prlimit_apply(task_struct* tsk, unsigned resource, const rlimit* new_rlim, rlimit* old_rlim)
{
    // All the limit calls end up here. A null `new_rlim` makes it a pure read, and a null
    // `old_rlim` means the previous pair is not wanted. The tests that need only the arguments
    // come before any lock.
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    if (new_rlim) {
        if (new_rlim->rlim_cur > new_rlim->rlim_max)
            return -EINVAL;
        // This ceiling holds for everybody: it is tested before, and independently of,
        // CAP_SYS_RESOURCE.
        if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > static_cast<unsigned long>(sysctl_nr_open))
            return -EPERM;
    }
    int ret = 0;
    {
        process_list_guard g;
        // An exiting task has released its handlers: its limits are no longer anyone's.
        if (!tsk->sighand)
            return -ESRCH;
        // The limits sit in the signal record, so a change made through one thread applies to the
        // whole process.
        rlimit* rlim = &tsk->signal->rlim[resource];
        task_lock(tsk->group_leader);
        // Only raising the hard limit needs the capability. Lowering it from 1024 to 512 is free,
        // but going back to 1024 then fails with -EPERM.
        if (new_rlim && new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
            ret = -EPERM;
        if (!ret) {
            // The old pair is saved before the new one is stored, under the same lock, so a caller
            // asking for both gets exactly the pair it replaced.
            if (old_rlim)
                *old_rlim = *rlim;
            if (new_rlim)
                *rlim = *new_rlim;
        }
        task_unlock(tsk->group_leader);
        // A finite CPU-time limit arms the process's profiling base at its soft value.
        if (!ret && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
            posix_cpu_rlimit_update(tsk, u64(new_rlim->rlim_cur));
    }
    return ret;
}

long sys_old_getrlimit(unsigned resource, rlimit_record __user* rlim)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    rlimit r;
    int err = prlimit_apply(current, resource, nullptr, &r);
    if (err)
        return err;
    // The oldest callers take the top bit for an error: unlimited is the largest positive.
    rlimit_record rec = {
        r.rlim_cur > 0x7fffffff ? 0x7fffffffu : u32(r.rlim_cur),
        r.rlim_max > 0x7fffffff ? 0x7fffffffu : u32(r.rlim_max),
    };
    return user_copy_out(rlim, &rec, sizeof(rec)) ? -EFAULT : 0;
}

long sys_getrlimit(unsigned resource, rlimit_record __user* rlim)
{
    rlimit r;
    int err = prlimit_apply(current, resource, nullptr, &r);
    if (err)
        return err;
    // Unlimited is 0xffffffff in this form, where sys_old_getrlimit reports 0x7fffffff.
    rlimit_record rec = {rlim_to_user32(r.rlim_cur), rlim_to_user32(r.rlim_max)};
    return user_copy_out(rlim, &rec, sizeof(rec)) ? -EFAULT : 0;
}

long sys_setrlimit(unsigned resource, const rlimit_record __user* rlim)
{
    rlimit_record rec;
    if (user_copy_in(&rec, rlim, sizeof(rec)))
        return -EFAULT;
    rlimit r = {rlim_from_user32(rec.rlim_cur), rlim_from_user32(rec.rlim_max)};
    return prlimit_apply(current, resource, &r, nullptr);
}

long sys_prlimit64(int pid_nr, unsigned resource, const rlimit64_record __user* new_rlim,
                   rlimit64_record __user* old_rlim)
{
    rlimit nr;
    // User memory is read before the RCU section begins, since the copy may fault and sleep. `nr`
    // is left unset without a new limit, and is then not passed on.
    if (new_rlim) {
        rlimit64_record rec;
        if (user_copy_in(&rec, new_rlim, sizeof(rec)))
            return -EFAULT;
        nr = {rlim_from_user64(rec.rlim_cur), rlim_from_user64(rec.rlim_max)};
    }
    rcu_read_lock();
    task_struct* tsk = pid_nr ? find_task_vnr(pid_nr) : current;
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    // The check covers reading as well as writing. It compares tasks, not processes, so another
    // thread of the caller's own process goes through may_prlimit too.
    if (tsk != current && !may_prlimit(tsk)) {
        rcu_read_unlock();
        return -EPERM;
    }
    // The reference keeps the task valid once the RCU section ends. It may still exit meanwhile,
    // which prlimit_apply notices by the missing handlers and answers with -ESRCH.
    get_task_struct(tsk);
    rcu_read_unlock();

    rlimit old;
    int ret = prlimit_apply(tsk, resource, new_rlim ? &nr : nullptr, old_rlim ? &old : nullptr);
    put_task_struct(tsk);
    // The new limit is already in force at this point, so a bad `old_rlim` pointer gives -EFAULT
    // without undoing the change.
    if (!ret && old_rlim) {
        rlimit64_record rec = {rlim_to_user64(old.rlim_cur), rlim_to_user64(old.rlim_max)};
        if (user_copy_out(old_rlim, &rec, sizeof(rec)))
            ret = -EFAULT;
    }
    return ret;
}

// ---- usage and times ----

void rusage_collect(task_struct* p, int who, rusage_record* r)
{
    // Fields that nothing below fills must read as 0, also when the function returns early,
    // because sys_getrusage copies the whole record to user mode.
    memset(r, 0, sizeof(*r));
    u64 utime = 0, stime = 0;
    unsigned long maxrss = 0;

    if (who == RUSAGE_THREAD) {
        // The times come from current and the counters from `p`, so for this case `p` has to be
        // the calling thread. The peak size taken below is the process's, not the thread's.
        task_cputime_adjusted(current, &utime, &stime);
        add_thread_counters(p, r);
        maxrss = p->signal->maxrss;
    } else {
        unsigned long flags;
        // Fails when the task has already released its handlers; the caller then gets the zeroed
        // record.
        if (!task_sighand_lock(p, &flags))
            return;
        signal_record* sig = p->signal;
        // This block assigns and the next one adds, so for RUSAGE_BOTH the order of the two must
        // stay as it is.
        if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
            utime = sig->cutime;
            stime = sig->cstime;
            r->ru_nvcsw = int(sig->cnvcsw);
            r->ru_nivcsw = int(sig->cnivcsw);
            r->ru_minflt = int(sig->cmin_flt);
            r->ru_majflt = int(sig->cmaj_flt);
            r->ru_inblock = int(sig->cinblock);
            r->ru_oublock = int(sig->coublock);
            maxrss = sig->cmaxrss;
        }
        if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
            u64 tgutime, tgstime;
            group_cputime_adjusted(p, &tgutime, &tgstime);
            utime += tgutime;
            stime += tgstime;
            r->ru_nvcsw += int(sig->nvcsw);
            r->ru_nivcsw += int(sig->nivcsw);
            r->ru_minflt += int(sig->min_flt);
            r->ru_majflt += int(sig->maj_flt);
            r->ru_inblock += int(sig->inblock);
            r->ru_oublock += int(sig->oublock);
            // Peaks are compared, not added: children at 500 pages and the process at 300 give
            // 500.
            if (maxrss < sig->maxrss)
                maxrss = sig->maxrss;
            // The signal record's totals do not include what the threads still in the group have
            // counted, so their own counters are added here.
            for_each_thread_of(p, [&](task_struct* t) { add_thread_counters(t, r); });
        }
        task_sighand_unlock(p, &flags);
    }
    if (who != RUSAGE_CHILDREN) {
        // Done after the sighand lock is dropped, as mmput may sleep. A task without an address
        // space keeps the peak recorded in its signal record, and for children only that recorded
        // peak counts.
        mm_struct* mm = get_task_mm(p);
        if (mm) {
            unsigned long peak = mm_peak_rss(mm);
            if (maxrss < peak)
                maxrss = peak;
            mmput(mm);
        }
    }
    // Pages to KiB: with 4096-byte pages the factor is 4, so 300 pages are reported as 1200.
    r->ru_maxrss = int(maxrss * (PAGE_SIZE / 1024));
    r->ru_utime = ns_to_rusage_timeval(utime);
    r->ru_stime = ns_to_rusage_timeval(stime);
}

void rusage_keep_peak_rss(task_struct* tsk)
{
    if (!tsk->mm)
        return;
    // Saves the peak in the signal record, where rusage_collect finds it even when the address
    // space is gone. The value is only ever raised, so a smaller later address space does not hide
    // an earlier peak.
    unsigned long peak = mm_peak_rss(tsk->mm);
    if (tsk->signal->maxrss < peak)
        tsk->signal->maxrss = peak;
}

long sys_getrusage(int who, rusage_record __user* ru)
{
    // RUSAGE_BOTH is left out on purpose: rusage_collect knows it, but user mode may not ask for
    // it.
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    rusage_record r;
    rusage_collect(current, who, &r);
    return user_copy_out(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_times(tms_record __user* tbuf)
{
    // A null buffer is allowed; the caller then just gets the tick count.
    if (tbuf) {
        u64 tgutime, tgstime, cutime, cstime;
        group_cputime_adjusted(current, &tgutime, &tgstime);
        {
            // With interrupts off on the one CPU, nothing can update the children's times between
            // the two reads or halfway through a 64-bit one.
            irq_save_guard irq;
            cutime = current->signal->cutime;
            cstime = current->signal->cstime;
        }
        tms_record rec = {
            int(nsec_to_clock_t(tgutime)),
            int(nsec_to_clock_t(tgstime)),
            int(nsec_to_clock_t(cutime)),
            int(nsec_to_clock_t(cstime)),
        };
        if (user_copy_out(tbuf, &rec, sizeof(rec)))
            return -EFAULT;
    }
    // Early after boot the count has its top bit set: a count, not an error number.
    syscall_mark_success();
    // Cut to 32 bits and sign-extended, so the count wraps and may be negative: 0x80000000 comes
    // back as -2147483648.
    return long(s32(u32(jiffies_64_to_clock_t(get_jiffies_64()))));
}

// ---- system information ----

long sys_sysinfo(sysinfo_record __user* info)
{
    sysinfo_record rec;
    // Clears padding and unused fields as well, so that no old stack contents reach user mode with
    // the record.
    memset(&rec, 0, sizeof(rec));
    s64 boot_ns = ktime_get_boottime();
    timespec64 up = ns_to_timespec64(boot_ns);
    // Any started second counts as a whole one: 12 s and 1 ns give 13.
    rec.uptime = int(up.tv_sec + (up.tv_nsec ? 1 : 0));
    // A load of 1.00 is 2048 with 11 fraction bits and becomes 65536 with 16.
    for (int i = 0; i < 3; i++)
        rec.loads[i] = u32(avenrun[i] << 5);  // 11 fraction bits to 16
    rec.procs = u16(thread_count);

    sysinfo_totals t;
    si_meminfo(&t);
    si_swapinfo(&t);
    u32 totalswap = u32(t.totalswap), freeswap = u32(t.freeswap);
    u32 totalram = u32(t.totalram), freeram = u32(t.freeram), sharedram = u32(t.sharedram);
    u32 bufferram = u32(t.bufferram), totalhigh = u32(t.totalhigh), freehigh = u32(t.freehigh);
    u32 mem_unit = t.mem_unit;

    // Fold the unit into the figures (bytes) as long as the total still fits a word.
    u32 mem_total = totalram + totalswap;
    unsigned bitcount = 0;
    // An unsigned sum that wrapped is smaller than its addends, in which case the figures stay in
    // their original unit.
    bool fits = mem_total >= totalram && mem_total >= totalswap;
    if (fits) {
        u32 unit = mem_unit;
        // Doubles the total once for each halving of the unit. With a unit of 4096 that is 12
        // rounds: 65536 pages become 268435456 bytes and fit, while 1048576 pages wrap to 0 in the
        // last round.
        while (unit > 1) {
            bitcount++;
            unit >>= 1;
            u32 before = mem_total;
            mem_total <<= 1;
            if (mem_total < before) {
                fits = false;
                break;
            }
        }
    }
    // RAM and swap are parts of the total that survived the shift, so they fit after it as well.
    // Otherwise every figure and `mem_unit` go out unchanged, and the caller multiplies.
    if (fits) {
        mem_unit = 1;
        totalram <<= bitcount;
        freeram <<= bitcount;
        sharedram <<= bitcount;
        bufferram <<= bitcount;
        totalswap <<= bitcount;
        freeswap <<= bitcount;
        totalhigh <<= bitcount;
        freehigh <<= bitcount;
    }
    rec.totalram = totalram;
    rec.freeram = freeram;
    rec.sharedram = sharedram;
    rec.bufferram = bufferram;
    rec.totalswap = totalswap;
    rec.freeswap = freeswap;
    rec.totalhigh = totalhigh;
    rec.freehigh = freehigh;
    rec.mem_unit = mem_unit;
    return user_copy_out(info, &rec, sizeof(rec)) ? -EFAULT : 0;
}

// ---- system names ----

size_t uname26_release(const char* release, char* buf, size_t size)
{
    const char* rest = release;
    int ndots = 0;
    for (; *rest; rest++) {
        if (*rest == '.' && ++ndots >= 3)
            break;
        if (!isdigit(static_cast<unsigned char>(*rest)) && *rest != '.')
            break;
    }
    int n = snprintf(buf, size, "2.6.%u%s", 64u, rest);
    // snprintf returns the length it wanted, not what it wrote, so the length is capped to what is
    // in the buffer. With size 9, "2.6.64-foo" wants 10, is capped to 8, and 9 is returned with
    // the NUL. `size` must be at least 1.
    size_t len = n < 0 ? 0 : size_t(n);
    if (len > size - 1)
        len = size - 1;
    return len + 1;
}

long sys_newuname(utsname_record __user* name)
{
    uts_names u;
    uts_snapshot(&u);
    uname_overrides(u.release, u.machine, sizeof(u.release));
    static_assert(sizeof(u) == sizeof(utsname_record));
    return user_copy_out(name, &u, sizeof(u)) ? -EFAULT : 0;
}

long sys_uname(old_utsname_record __user* name)
{
    if (!name)
        return -EFAULT;
    uts_names u;
    uts_snapshot(&u);
    // Applied to the full snapshot before the shorter copy, which ends ahead of the domain name.
    uname_overrides(u.release, u.machine, sizeof(u.release));
    // The first five fields, as laid out in the current form.
    return user_copy_out(name, &u, sizeof(old_utsname_record)) ? -EFAULT : 0;
}

long sys_olduname(oldest_utsname_record __user* name)
{
    if (!name)
        return -EFAULT;
    uts_names u;
    uts_snapshot(&u);
    oldest_utsname_record rec;
    memset(&rec, 0, sizeof(rec));
    char* dst[5] = {rec.sysname, rec.nodename, rec.release, rec.version, rec.machine};
    const char* src[5] = {u.sysname, u.nodename, u.release, u.version, u.machine};
    for (int i = 0; i < 5; i++)
        memcpy(dst[i], src[i], UTS_OLDEST_FIELD_LEN - 1);  // the ninth byte stays 0
    // Has to come after the loop, which would overwrite it, and with the short field size, so that
    // the replaced release is cut to eight characters and a NUL.
    uname_overrides(rec.release, rec.machine, UTS_OLDEST_FIELD_LEN);
    return user_copy_out(name, &rec, sizeof(rec)) ? -EFAULT : 0;
}

long sys_sethostname(const char __user* name, int len)
{
    // The member pointer selects the field, so both setters share the same checks, locking and
    // notification.
    return set_uts_name(&uts_names::nodename, UTS_PROC_HOSTNAME, name, len);
}

long sys_setdomainname(const char __user* name, int len)
{
    return set_uts_name(&uts_names::domainname, UTS_PROC_DOMAINNAME, name, len);
}

// ---- file-creation mask and processor ----

long sys_umask(int mask)
{
    // The exchange stores the new mask and fetches the old one in a single step. Bits outside 0777
    // are dropped without an error: 01022 is stored as 022.
    return long(xchg(&current->fs->umask, u32(mask) & 0777u));
}

long sys_getcpu(unsigned __user* cpu, unsigned __user* node, void __user* unused)
{
    // One processor, one memory node.
    if (cpu && put_user(0u, cpu))
        return -EFAULT;
    // Either pointer may be null when the caller does not want that number; the third argument is
    // ignored.
    if (node && put_user(0u, node))
        return -EFAULT;
    return 0;
}

}  // namespace varnu

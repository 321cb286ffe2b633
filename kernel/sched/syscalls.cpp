// Scheduling policies and priorities: the one routine through which every change of policy,
// priority or nice value goes, its permission rules, priority inheritance's boost, and the
// system calls that read and change them.
//
// A change masks interrupts for the whole dequeue-change-enqueue sequence (the run queue's
// lock on this single-processor build). A change into a class whose pointer is empty (host
// tests take them away) is refused before anything moves.
#include "rt.h"
#include "sched.h"

#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/hardirq.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/pid.h>
#include <varnu/rcupdate.h>
#include <varnu/resource.h>
#include <varnu/rtmutex.h>
#include <varnu/sched_policy.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/time64.h>
#include <varnu/uaccess.h>

namespace varnu {

// Moves tasks between policies, priorities and nice values by taking them off the run queue,
// rewriting their fields and putting them back. The setscheduler, setparam and setattr calls fill
// a sched_attr and end in setscheduler_core; nice values also change through set_user_nice, and
// inheritance boosts through pi_boost_setprio. These three mask interrupts, wait out a move and
// update the clock before using task_off_queue. The policy, rt_priority and static_prio hold what
// was asked for, normal_prio is derived from them, prio may be lifted above it by pi_donor, and
// sched_class follows prio.
const sched_class* sched_class_dl = &dl_sched_class;
const sched_class* sched_class_rt = &rt_sched_class;

namespace {


// The record is shared with user space, so its layout is fixed: a shifted field would make
// copy_attr_in and sys_sched_getattr misread or misreport callers' data.
static_assert(sizeof(sched_attr) == SCHED_ATTR_SIZE_VER1);
static_assert(offsetof(sched_attr, sched_flags) == 8);
static_assert(offsetof(sched_attr, sched_nice) == 16);
static_assert(offsetof(sched_attr, sched_runtime) == 24);
static_assert(offsetof(sched_attr, sched_util_min) == 48);

constexpr unsigned MAX_ATTR_SIZE = 4096;

inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
inline bool idle_policy(int policy) { return policy == SCHED_IDLE; }
inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
inline bool valid_policy(int policy)
{
    return fair_policy(policy) || idle_policy(policy) || rt_policy(policy) || dl_policy(policy);
}
inline bool dl_prio(int prio) { return prio < 0; }
// Also true for the negative deadline priority, so code that must tell the two apart tests dl_prio
// first.
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
inline bool dl_task(const task_struct* p) { return dl_prio(p->prio); }

// Priority from the task's own settings, ignoring inheritance; smaller is more urgent. Deadline
// gives -1, real-time priority 50 gives 100 - 1 - 50 = 49, and a fair task of nice 0 gives its
// static_prio, 120.
int normal_prio_of(const task_struct* p)
{
    if (dl_policy(int(p->policy)))
        return -1;
    if (rt_policy(int(p->policy)))
        return MAX_RT_PRIO - 1 - int(p->rt_priority);
    return p->static_prio;
}

// The priority `prio` becomes under the recorded inheritance donor.
int effective_prio_with_donor(const task_struct* p, int prio)
{
    // Takes the numerically smaller value, so a donor can only raise: donor 49 against 120 gives
    // 49, donor 130 leaves 120.
    const task_struct* donor = p->pi_donor;
    return donor && donor->prio < prio ? donor->prio : prio;
}

// Chosen by priority and not by policy, which is how a boosted fair task runs in the real-time
// class while its policy stays SCHED_NORMAL. The result may be null when that class is absent, so
// callers rule this out before they store it.
const sched_class* class_for_prio(int prio)
{
    if (dl_prio(prio))
        return sched_class_dl;
    if (rt_prio(prio))
        return sched_class_rt;
    return sched_class_fair;
}

// A task without a signal record gets limit 0, which leaves it dependent on the capability.
unsigned long task_rlimit_cur(const task_struct* p, unsigned limit)
{
    if (!p->signal)
        return 0;
    return READ_ONCE(p->signal->rlim[limit].rlim_cur);
}

// The caller's effective uid is the task's effective or real one.
bool check_same_owner(task_struct* p)
{
    const cred* c = current_cred();
    // The task's credentials may be replaced at any time; the read section keeps the record alive
    // while both uids are compared.
    rcu_read_lock();
    const cred* pc = __task_cred(p);
    bool same = uid_eq(c->euid, pc->euid) || uid_eq(c->euid, pc->uid);
    rcu_read_unlock();
    return same;
}

void put_prev_task(run_queue* rq, task_struct* p)
{
    if (p->sched_class->put_prev)
        p->sched_class->put_prev(rq, p);
}

void set_next_task(run_queue* rq, task_struct* p)
{
    if (p->sched_class->set_next)
        p->sched_class->set_next(rq, p);
}

// A task whose scheduling parameters change is taken off its queue (and, when it runs, put
// back as the previous task) first, and returned afterwards with the flags the change asks for.
struct task_off_queue {
    bool queued;
    bool running;

    // Both states are recorded before the queues are touched. The calls here go to the old class
    // and those in put_back to whatever class p has by then, so the fields must change between the
    // two. There is no destructor: interrupts stay masked and put_back must be reached on each
    // path once this has run.
    task_off_queue(run_queue* rq, task_struct* p, int dequeue_flags)
        : queued(task_on_rq_queued(p)), running(task_current(rq, p))
    {
        if (queued)
            dequeue_task(rq, p, dequeue_flags);
        if (running)
            put_prev_task(rq, p);
    }

    void put_back(run_queue* rq, task_struct* p, int enqueue_flags) const
    {
        if (queued)
            enqueue_task(rq, p, enqueue_flags);
        if (running)
            set_next_task(rq, p);
    }
};

// Called after put_back, so the hooks see the task already queued in its new class with its new
// priority.
void check_class_changed(run_queue* rq, task_struct* p, const sched_class* prev_class, int oldprio)
{
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        if (p->sched_class->switched_to)
            p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_task(p)) {
        if (p->sched_class->prio_changed)
            p->sched_class->prio_changed(rq, p, oldprio);
    }
}

// Stores the new policy and parameters (a policy of -1 keeps the old one) and derives the
// priorities, weight and class from them.
void store_policy(task_struct* p, const sched_attr* attr, bool pi)
{
    int policy = int(attr->sched_policy);
    if (policy == -1)
        policy = int(p->policy);
    p->policy = u32(policy);
    // Only the fair policies take the nice value; the others keep static_prio, so a task has its
    // old nice value when it becomes fair again unless a new one is given.
    if (fair_policy(policy))
        p->static_prio = DEFAULT_PRIO + attr->sched_nice;
    p->rt_priority = attr->sched_priority;
    if (dl_policy(policy))
        dl_set_params(p, attr);
    // The order matters: normal_prio_of reads the policy, static_prio and rt_priority stored
    // above, and the class is picked last from the final, possibly boosted, prio.
    p->normal_prio = normal_prio_of(p);
    set_load_weight(p, true);
    p->prio = p->normal_prio;
    if (pi)
        p->prio = effective_prio_with_donor(p, p->prio);
    p->sched_class = class_for_prio(p->prio);
}

// Validates, checks permission, then changes the task with interrupts masked. With user set, the
// caller's rights are checked; with pi set, a recorded donor's boost is kept and the task's lock
// chain is looked at again at the end. Such a call must not come from interrupt context. The nice
// value is stored without a range check, so callers must pass one within MIN_NICE to MAX_NICE.
int setscheduler_core(task_struct* p, const sched_attr* attr, bool user, bool pi)
{
    int attr_policy = int(attr->sched_policy);
    int newprio = dl_policy(attr_policy) ? -1 : MAX_RT_PRIO - 1 - int(attr->sched_priority);
    BUG_ON(pi && in_interrupt());

recheck:
    int policy = attr_policy;
    int oldpolicy = -1;
    bool reset_on_fork;
    // A negative policy means "keep the current one". The task's own reset-on-fork setting is then
    // kept too, and oldpolicy remembers which policy the checks below were made for.
    if (policy < 0) {
        reset_on_fork = p->sched_reset_on_fork;
        policy = oldpolicy = int(p->policy);
    } else {
        reset_on_fork = attr->sched_flags & SCHED_FLAG_RESET_ON_FORK;
        if (!valid_policy(policy))
            return -EINVAL;
    }
    if (attr->sched_flags & ~(u64(SCHED_FLAG_ALL) | SCHED_FLAG_SUGOV))
        return -EINVAL;
    if (attr->sched_priority > MAX_USER_RT_PRIO - 1)
        return -EINVAL;
    if (dl_policy(policy) && !dl_params_valid(attr))
        return -EINVAL;
    // Real-time policies need a priority of at least 1 and the others need exactly 0, so
    // SCHED_FIFO with 0 and SCHED_NORMAL with 5 are both refused.
    if (rt_policy(policy) != (attr->sched_priority != 0))
        return -EINVAL;

    if (user && !capable(CAP_SYS_NICE)) {
        if (fair_policy(policy) && attr->sched_nice < task_nice(p) &&
            !sched_can_nice(p, attr->sched_nice))
            return -EPERM;
        // Without the capability, a limit of 0 bars entry to a real-time policy, and a higher
        // limit caps increases only. With limit 10, a task at 20 may go down to 15, but one at 5
        // may not go up to 11.
        if (rt_policy(policy)) {
            unsigned long limit = task_rlimit_cur(p, RLIMIT_RTPRIO);
            if (policy != int(p->policy) && !limit)
                return -EPERM;
            if (attr->sched_priority > p->rt_priority && attr->sched_priority > limit)
                return -EPERM;
        }
        if (dl_policy(policy))
            return -EPERM;  // only privileged callers may reserve bandwidth
        // Leaving the idle policy raises the task's weight, so it needs the right to the nice
        // value the task already has.
        if (idle_policy(int(p->policy)) && !idle_policy(policy) && !sched_can_nice(p, task_nice(p)))
            return -EPERM;
        if (!check_same_owner(p))
            return -EPERM;
        // An unprivileged caller may set reset-on-fork but not clear it, or children could keep a
        // priority the flag was meant to drop.
        if (p->sched_reset_on_fork && !reset_on_fork)
            return -EPERM;
    }
    if (user) {
        // This flag passes the mask test above so that in-kernel callers can use it; requests
        // checked as a user's are refused here.
        if (attr->sched_flags & SCHED_FLAG_SUGOV)
            return -EINVAL;
        int err = cap_check_setscheduler(p);
        if (err)
            return err;
    }
    if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP)
        return -EOPNOTSUPP;

    run_queue* rq = task_rq(p);
    unsigned long flags = local_irq_save();
    // The wait may let interrupts in, and the checks above ran unmasked, so the policy may have
    // changed since it was read; the comparison with oldpolicy further down catches that.
    wait_while_moving(p);
    update_rq_clock_unless_skipped(rq);

    // When nothing but reset-on-fork can differ, the task stays queued and keeps its place among
    // its equals.
    if (policy == int(p->policy)) {
        bool changed = (fair_policy(policy) && attr->sched_nice != task_nice(p)) ||
                       (rt_policy(policy) && attr->sched_priority != p->rt_priority) ||
                       (dl_policy(policy) && dl_params_changed(p, attr));
        if (!changed) {
            p->sched_reset_on_fork = reset_on_fork;
            local_irq_restore(flags);
            return 0;
        }
    }
    if (rt_policy(policy)) {
        // With real-time bandwidth limits on (a runtime of -1 turns them off), a task in a group
        // whose run time is 0 could never run as real-time, so the request is refused.
        if (user && sysctl_sched_rt_runtime >= 0) {
            task_group* tg = p->sched_task_group ? p->sched_task_group : &root_task_group;
            if (tg->rt_bandwidth.rt_runtime == 0) {
                local_irq_restore(flags);
                return -EPERM;
            }
        }
        // Without the real-time class (a host test's set-up) there is no run time to give:
        // refused as a group without real-time run time is.
        if (!sched_class_rt) {
            local_irq_restore(flags);
            return -EPERM;
        }
    }
    // The validity and permission checks were made for a policy the task no longer has; start
    // again with the current one. Interrupts are restored first because the checks run unmasked.
    if (oldpolicy != -1 && oldpolicy != int(p->policy)) {
        local_irq_restore(flags);
        goto recheck;
    }
    // Deadline admission: without the deadline class nothing is admitted.
    if ((dl_policy(policy) || dl_task(p)) &&
        (!sched_class_dl || dl_admission_check(p, policy, attr))) {
        local_irq_restore(flags);
        return -EBUSY;
    }

    // All refusals lie above this point; from here on the change is carried through, so no failure
    // can leave the task half changed or off its queue.
    int oldprio = p->prio;
    p->sched_reset_on_fork = reset_on_fork;
    // The save, move and no-clock bits have the same values in the enqueue and dequeue sets, so
    // one variable serves both halves. The no-clock bit is right because the clock was updated
    // above.
    int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    if (pi) {
        // If the donor hides the change, the task does not move between levels. With a donor at
        // 10, a request for real-time priority 50 gives 49, the effective value stays 10, and the
        // move flag is dropped.
        newprio = effective_prio_with_donor(p, newprio);
        if (newprio == oldprio)
            queue_flags &= ~DEQUEUE_MOVE;
    }
    task_off_queue off(rq, p, queue_flags);

    const sched_class* prev_class = p->sched_class;
    if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS))
        store_policy(p, attr, pi);

    // A task whose priority drops goes to the front of its new level.
    if (oldprio < p->prio)
        queue_flags |= ENQUEUE_HEAD;
    off.put_back(rq, p, queue_flags);
    check_class_changed(rq, p, prev_class, oldprio);
    local_irq_restore(flags);
    if (pi)
        rt_mutex_reboost_task(p);
    return 0;
}

// Wraps the older policy-and-parameter form. The task's present nice value is filled in, so a
// change to a fair policy, or a setparam on a fair task, leaves it as it is.
int setscheduler_legacy(task_struct* p, int policy, const sched_param* param, bool check)
{
    sched_attr attr = {};
    attr.sched_policy = u32(policy);
    attr.sched_priority = u32(param->sched_priority);
    attr.sched_nice = task_nice(p);
    // The sign test comes first because -1, "keep the policy", has every bit set and would
    // otherwise seem to carry the reset-on-fork bit.
    if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
        attr.sched_policy = u32(policy & ~SCHED_RESET_ON_FORK);
    }
    return setscheduler_core(p, &attr, check, true);
}

// The task `pid` names (0: the caller) with a reference held, or none.
task_struct* find_get_task(int pid)
{
    if (pid == 0) {
        get_task_struct(current);
        return current;
    }
    return pid_find_get_task_vnr(pid);
}

// The parameters are copied before the task is looked up, so a bad pointer fails with no reference
// to give back.
long do_sched_setscheduler(int pid, int policy, sched_param __user* param)
{
    if (!param || pid < 0)
        return -EINVAL;
    sched_param lparam;
    if (user_copy_in(&lparam, param, sizeof(lparam)))
        return -EFAULT;
    task_struct* p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    int err = sched_setscheduler(p, policy, &lparam);
    put_task_struct(p);
    return err;
}

// Reads the caller's record of `size` bytes (already known to be at least the first
// version's): the part beyond what the kernel knows must be zero.
int copy_attr_in(sched_attr __user* uattr, sched_attr* attr, u32* size_out)
{
    u32 size;
    if (user_copy_in(&size, &uattr->size, sizeof(size)))
        return -EFAULT;
    // A size of 0 stands for the first version of the record.
    if (size == 0)
        size = SCHED_ATTR_SIZE_VER0;
    if (size < SCHED_ATTR_SIZE_VER0 || size > MAX_ATTR_SIZE)
        goto too_big;
    if (size > sizeof(sched_attr)) {
        const char __user* tail = reinterpret_cast<const char __user*>(uattr) + sizeof(sched_attr);
        char chunk[64];
        // The tail is read in pieces to keep the stack use small. A record of 200 bytes against
        // the kernel's 56 leaves 144, checked as 64, 64 and 16; a single non-zero byte means a
        // feature this kernel lacks.
        for (u32 done = 0; done < size - sizeof(sched_attr);) {
            u32 n = size - sizeof(sched_attr) - done;
            if (n > sizeof(chunk))
                n = sizeof(chunk);
            if (user_copy_in(chunk, tail + done, n))
                return -EFAULT;
            for (u32 i = 0; i < n; i++)
                if (chunk[i])
                    goto too_big;
            done += n;
        }
    }
    {
        // A shorter record fills only its own part, and the fields after it stay zero.
        u32 n = size < sizeof(sched_attr) ? size : u32(sizeof(sched_attr));
        *attr = {};
        if (user_copy_in(attr, uattr, n))
            return -EFAULT;
    }
    *size_out = size;
    return 0;

too_big:
    {
        // Tells the caller which size would be accepted; the result of this write is ignored
        // because the call fails anyway.
        u32 supported = sizeof(sched_attr);
        (void)user_copy_out(&uattr->size, &supported, sizeof(supported));
    }
    return -E2BIG;
}

}  // namespace

// ---- kernel interfaces ----

bool sched_can_nice(task_struct* p, int nice)
{
    // Maps nice 19..-20 to 1..40, the scale of the limit: with a limit of 25, nice -5 (25) is
    // allowed and nice -6 (26) needs the capability.
    unsigned long limit = task_rlimit_cur(p, RLIMIT_NICE);
    return u64(20 - nice) <= limit || capable(CAP_SYS_NICE);
}

// Nice 0 gives 20, real-time priority 50 gives -51 and deadline gives -101.
int sched_task_prio_user(const task_struct* p) { return p->prio - MAX_RT_PRIO; }

int sched_setscheduler(task_struct* p, int policy, const sched_param* param)
{
    return setscheduler_legacy(p, policy, param, true);
}

int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param)
{
    return setscheduler_legacy(p, policy, param, false);
}

int sched_setattr(task_struct* p, const sched_attr* attr) { return setscheduler_core(p, attr, true, true); }

// Checks no permission, which is the caller's part, and silently ignores values out of range or
// unchanged.
void set_user_nice(task_struct* p, long nice)
{
    if (nice < MIN_NICE || nice > MAX_NICE || task_nice(p) == nice)
        return;
    run_queue* rq = task_rq(p);
    irq_save_guard irq;
    wait_while_moving(p);
    update_rq_clock_unless_skipped(rq);
    // A deadline or real-time task keeps the value until it becomes fair again.
    if (dl_policy(int(p->policy)) || rt_policy(int(p->policy))) {
        p->static_prio = DEFAULT_PRIO + int(nice);
        return;
    }
    task_off_queue off(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
    p->static_prio = DEFAULT_PRIO + int(nice);
    set_load_weight(p, true);
    int old_prio = p->prio;
    p->normal_prio = normal_prio_of(p);
    // An inherited real-time priority stays until the boost ends.
    if (!rt_prio(p->prio))
        p->prio = p->normal_prio;
    off.put_back(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    if (off.queued) {
        // A raised task may now deserve the processor; a lowered one matters only if it is the one
        // running. Going from nice 0 to 5 gives 125 - 120 = 5, so a waiting task causes no
        // reschedule.
        int delta = p->prio - old_prio;
        if (delta < 0 || (delta > 0 && task_running(rq, p)))
            resched_curr(rq);
    }
}

// Sets the priority p has under donor, or its own when donor is null or no more urgent. Policy,
// static_prio and normal_prio stay untouched, which is what lets a later call with no donor end
// the boost.
void pi_boost_setprio(task_struct* p, task_struct* donor)
{
    int prio = p->normal_prio;
    if (donor && donor->prio < prio)
        prio = donor->prio;
    // Deadline is excluded from both early exits: two donors share priority -1 yet may have
    // different deadlines, so an equal number does not mean an equal boost.
    if (p->pi_donor == donor && prio == p->prio && !dl_prio(prio))
        return;

    run_queue* rq = task_rq(p);
    irq_save_guard irq;
    wait_while_moving(p);
    update_rq_clock_unless_skipped(rq);
    p->pi_donor = donor;
    if (prio == p->prio && !dl_prio(prio))
        return;
    if (p == rq->idle) {
        // The idle task is never boosted.
        WARN_ON(p != rq->curr);
        return;
    }
    const sched_class* target = class_for_prio(prio);
    if (WARN_ON_ONCE(!target))
        return;  // no task holds a priority of a class this system does not have

    int oldprio = p->prio;
    const sched_class* prev_class = p->sched_class;
    int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    // Past the exit above, equal priorities occur only for deadline, where the task stays at its
    // level.
    if (oldprio == prio)
        queue_flags &= ~DEQUEUE_MOVE;
    task_off_queue off(rq, p, queue_flags);

    if (dl_prio(prio)) {
        // The deadlines are compared by signed difference, which stays right when the clock wraps:
        // donor 100 against 300 gives -200, so the donor is earlier and p counts as boosted.
        if (!dl_prio(p->normal_prio) ||
            (donor && dl_prio(donor->prio) && s64(donor->dl.deadline - p->dl.deadline) < 0)) {
            p->dl.dl_boosted = 1;
            queue_flags |= ENQUEUE_REPLENISH;
        } else {
            p->dl.dl_boosted = 0;
        }
    } else if (rt_prio(prio)) {
        if (dl_prio(oldprio))
            p->dl.dl_boosted = 0;
        if (oldprio < prio)
            queue_flags |= ENQUEUE_HEAD;
    } else {
        if (dl_prio(oldprio))
            p->dl.dl_boosted = 0;
        // The time counted against the real-time limit starts afresh once the task is back in the
        // fair class.
        if (rt_prio(oldprio))
            p->rt.timeout = 0;
    }
    p->sched_class = target;
    p->prio = prio;
    off.put_back(rq, p, queue_flags);
    check_class_changed(rq, p, prev_class, oldprio);
}

// Returns user tasks to normal scheduling: real-time and deadline ones become SCHED_NORMAL at nice
// 0, and negative nice values rise to 0. Kernel threads are left alone. The core is called with
// neither permission checks nor inheritance.
void sched_normalize_rt()
{
    rcu_read_lock();
    auto normalize = [](task_struct* p) {
        if (p->flags & PF_KTHREAD)
            return;
        p->se.exec_start = 0;
        if (!dl_task(p) && !rt_prio(p->prio)) {
            if (task_nice(p) < 0)
                set_user_nice(p, 0);
            return;
        }
        sched_attr attr = {};
        attr.sched_policy = SCHED_NORMAL;
        (void)setscheduler_core(p, &attr, false, false);
    };
    for_each_process([&](task_struct* proc) { for_each_thread_of(proc, normalize); });
    rcu_read_unlock();
}

// ---- system calls ----

long sys_nice(int increment)
{
    // The whole nice range spans 39 steps, so a cut at 40 loses no meaning and keeps the addition
    // below from overflowing: nice 10 plus a huge increment becomes 50, then 19.
    if (increment < -40)
        increment = -40;
    if (increment > 40)
        increment = 40;
    int nice = task_nice(current) + increment;
    if (nice < MIN_NICE)
        nice = MIN_NICE;
    if (nice > MAX_NICE)
        nice = MAX_NICE;
    if (increment < 0 && !sched_can_nice(current, nice))
        return -EPERM;
    int err = cap_check_setnice(current, nice);
    if (err)
        return err;
    set_user_nice(current, nice);
    return 0;
}

long sys_sched_setscheduler(int pid, int policy, sched_param __user* param)
{
    // Negative values are kept out because -1 is the internal mark that sys_sched_setparam uses to
    // keep the policy.
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(int pid, sched_param __user* param) { return do_sched_setscheduler(pid, -1, param); }

long sys_sched_getparam(int pid, sched_param __user* param)
{
    if (!param || pid < 0)
        return -EINVAL;
    task_struct* p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    sched_param lp = {};
    if (rt_policy(int(p->policy)))
        lp.sched_priority = s32(p->rt_priority);
    put_task_struct(p);
    return user_copy_out(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long sys_sched_getscheduler(int pid)
{
    if (pid < 0)
        return -EINVAL;
    task_struct* p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    long policy = long(p->policy);
    if (p->sched_reset_on_fork)
        policy |= SCHED_RESET_ON_FORK;
    put_task_struct(p);
    return policy;
}

long sys_sched_yield()
{
    do_sched_yield();
    return 0;
}

long sys_sched_get_priority_max(int policy)
{
    if (rt_policy(policy))
        return MAX_USER_RT_PRIO - 1;
    if (fair_policy(policy) || idle_policy(policy) || dl_policy(policy))
        return 0;
    return -EINVAL;
}

long sys_sched_get_priority_min(int policy)
{
    if (rt_policy(policy))
        return 1;
    if (fair_policy(policy) || idle_policy(policy) || dl_policy(policy))
        return 0;
    return -EINVAL;
}

namespace {

long rr_interval_of(int pid, timespec64* ts)
{
    if (pid < 0)
        return -EINVAL;
    task_struct* p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    unsigned ticks = 0;
    {
        // With interrupts masked the class cannot change between the test and the call. A class
        // without the operation reports 0.
        irq_save_guard irq;
        if (p->sched_class->rr_interval)
            ticks = p->sched_class->rr_interval(task_rq(p), p);
    }
    put_task_struct(p);
    *ts = ns_to_timespec64(s64(ticks) * (NSEC_PER_SEC / HZ));
    return 0;
}

}  // namespace

long sys_sched_rr_get_interval(int pid, timespec32_user __user* interval)
{
    timespec64 ts;
    long err = rr_interval_of(pid, &ts);
    if (err)
        return err;
    timespec32_user out = {s32(ts.tv_sec), ts.tv_nsec};
    return user_copy_out(interval, &out, sizeof(out)) ? -EFAULT : 0;
}

long sys_sched_rr_get_interval_time64(int pid, timespec64_user __user* interval)
{
    timespec64 ts;
    long err = rr_interval_of(pid, &ts);
    if (err)
        return err;
    timespec64_user out = {ts.tv_sec, ts.tv_nsec};
    return user_copy_out(interval, &out, sizeof(out)) ? -EFAULT : 0;
}

long sys_sched_setaffinity(int pid, unsigned len, u32 __user* user_mask)
{
    // The mask is a vector of 32-bit words; one processor needs only the first.
    u32 mask = 0;
    // Words past the first are ignored, and a shorter mask leaves the remaining bytes zero.
    unsigned n = len < sizeof(mask) ? len : unsigned(sizeof(mask));
    if (user_copy_in(&mask, user_mask, n))
        return -EFAULT;
    task_struct* p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    long err = 0;
    if (p->flags & PF_NO_SETAFFINITY) {
        err = -EINVAL;
    } else {
        rcu_read_lock();
        user_namespace* ns = __task_cred(p)->user_ns;
        rcu_read_unlock();
        if (!check_same_owner(p) && !ns_capable(ns, CAP_SYS_NICE))
            err = -EPERM;
        else
            err = cap_check_setscheduler(p);
        // One processor: the mask must allow it, and then nothing changes.
        if (!err && !(mask & 1u))
            err = -EINVAL;
    }
    put_task_struct(p);
    return err;
}

long sys_sched_getaffinity(int pid, unsigned len, u32 __user* user_mask)
{
    // The length must be a non-zero multiple of 4, so the count returned is 4 even for a larger
    // buffer.
    if (len == 0 || (len & (sizeof(u32) - 1)))
        return -EINVAL;
    task_struct* p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    u32 mask = u32(p->cpus_allowed & 1ul);  // processor 0 is the one that is up
    put_task_struct(p);
    unsigned n = len < sizeof(mask) ? len : unsigned(sizeof(mask));
    if (user_copy_out(user_mask, &mask, n))
        return -EFAULT;
    return long(n);
}

long sys_sched_setattr(int pid, sched_attr __user* uattr, unsigned flags)
{
    if (!uattr || pid < 0 || flags)
        return -EINVAL;
    sched_attr attr;
    u32 size;
    int err = copy_attr_in(uattr, &attr, &size);
    if (err)
        return err;
    // The clamp fields exist only from the second version on, so a shorter record cannot ask for
    // them.
    if ((attr.sched_flags & SCHED_FLAG_UTIL_CLAMP) && size < SCHED_ATTR_SIZE_VER1)
        return -EINVAL;
    if (attr.sched_nice < MIN_NICE)
        attr.sched_nice = MIN_NICE;
    if (attr.sched_nice > MAX_NICE)
        attr.sched_nice = MAX_NICE;
    // Must precede the keep-policy step, which itself puts -1 there.
    if (int(attr.sched_policy) < 0)
        return -EINVAL;
    if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
        attr.sched_policy = u32(-1);
    task_struct* p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    err = sched_setattr(p, &attr);
    put_task_struct(p);
    return err;
}

long sys_sched_getattr(int pid, sched_attr __user* uattr, unsigned usize, unsigned flags)
{
    if (!uattr || pid < 0 || usize < SCHED_ATTR_SIZE_VER0 || usize > MAX_ATTR_SIZE || flags)
        return -EINVAL;
    task_struct* p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    sched_attr kattr = {};
    kattr.sched_policy = p->policy;
    if (p->sched_reset_on_fork)
        kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    if (dl_policy(int(p->policy)))
        dl_get_params(p, &kattr);
    else if (rt_policy(int(p->policy)))
        kattr.sched_priority = p->rt_priority;
    else if (!dl_policy(int(p->policy)))
        kattr.sched_nice = task_nice(p);
    put_task_struct(p);
    // Writes no more than either side knows and reports that as the size: a caller with 48 bytes
    // loses the clamp fields, one with 100 gets 56.
    u32 n = usize < sizeof(kattr) ? usize : u32(sizeof(kattr));
    kattr.size = n;
    return user_copy_out(uattr, &kattr, n) ? -EFAULT : 0;
}

}  // namespace varnu

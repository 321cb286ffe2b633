// CPU-time clocks and timers: the clocks of a thread's or a process's processor time, timers
// on them, the sleeps, and the per-tick check that fires CPU timers, the profiling and
// virtual interval timers and the CPU-time limits.
//
// Timer bases and the firing flag are guarded by the measured task's signal lock; on one CPU
// that lock is masking interrupts, and so is each timer's own lock.
#include <uapi/varnu/resource.h>
#include <uapi/varnu/sched.h>
#include <varnu/atomic64.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/nanosleep.h>
#include <varnu/pid.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/signal.h>
#include <varnu/time.h>

namespace varnu {

void posix_cpu_timer_rearm(k_itimer* timer);
long posix_cpu_nsleep_restart(syscall_restart* restart);

namespace {

constexpr u64 U64_MAX = ~0ULL;
// Timers taken from one base in one tick; the rest wait for the next tick.
constexpr int MAX_COLLECTED = 20;

bool same_process(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }

// A pid of zero in the clock id means the caller: its own task for a thread clock, its group
// leader for a process clock. The task comes back without a reference, so posix_cpu_timer_create
// and cpu_clock_task take one before they leave their RCU section.
task_struct* pid_for_clock(int clock, bool gettime)
{
    bool thread = cpuclock_perthread(clock);
    int upid = cpuclock_pid(clock);
    if (cpuclock_which(clock) >= CPUCLOCK_MAX)
        return nullptr;
    if (upid == 0)
        return thread ? current : current->group_leader;
    task_struct* p = pid_task(find_vpid(upid), PIDTYPE_PID);
    if (!p)
        return nullptr;
    if (thread)
        return same_process(p, current) ? p : nullptr;
    // A process clock read names the caller or a leader; a timer needs a real leader.
    if (gettime && (p == current || thread_group_leader(p)))
        return p;
    return thread_group_leader(p) && task_tgid_vnr(p) == upid ? p : nullptr;
}

// The array must have room for CPUCLOCK_MAX entries. The profiling clock counts both kinds of time
// and the virtual clock user time alone: 3 ms of stime with 5 ms of utime gives 8 ms and 5 ms.
void store_samples(u64* samples, u64 stime, u64 utime, u64 rtime)
{
    samples[CPUCLOCK_PROF] = stime + utime;
    samples[CPUCLOCK_VIRT] = utime;
    samples[CPUCLOCK_SCHED] = rtime;
}

void task_sample_cputime(task_struct* p, u64* samples)
{
    store_samples(samples, p->stime, p->utime, task_sched_runtime(p));
}

u64 cpu_clock_sample(int clkid, task_struct* p)
{
    if (clkid == CPUCLOCK_SCHED)
        return task_sched_runtime(p);
    u64 samples[CPUCLOCK_MAX];
    task_sample_cputime(p, samples);
    return samples[clkid];
}

void proc_sample_cputime_atomic(task_cputime_atomic* at, u64* samples)
{
    store_samples(samples, u64(atomic64_read(&at->stime)), u64(atomic64_read(&at->utime)),
                  u64(atomic64_read(&at->sum_exec_runtime)));
}

// Raises an atomic total to at least the value.
void update_gt_cputime(atomic64_t* cputime, u64 sum)
{
    s64 curr = atomic64_read(cputime);
    while (u64(curr) < sum) {
        s64 seen = atomic64_cmpxchg(cputime, curr, s64(sum));
        if (seen == curr)
            break;
        curr = seen;
    }
}

// The totals must be seeded before timers_active is set: once the flag is up,
// cpu_clock_sample_group and the tick check read the totals instead of summing the threads, and
// would see stale time. A call that finds the flag already set just reads the totals.
void thread_group_start_cputime(task_struct* tsk, u64* samples)
{
    signal_record* sig = tsk->signal;
    posix_cputimers* pct = &sig->posix_cputimers;
    if (!READ_ONCE(pct->timers_active)) {
        task_cputime sum = thread_group_cputime_sum(tsk);
        update_gt_cputime(&sig->cputimer_totals.utime, sum.utime);
        update_gt_cputime(&sig->cputimer_totals.stime, sum.stime);
        update_gt_cputime(&sig->cputimer_totals.sum_exec_runtime, sum.sum_exec_runtime);
        WRITE_ONCE(pct->timers_active, 1);
    }
    proc_sample_cputime_atomic(&sig->cputimer_totals, samples);
}

// While timers_active is clear, the process time comes from summing its threads. Callers about to
// arm something pass start as true so that the totals run from then on; plain reads pass false and
// leave the flag alone.
u64 cpu_clock_sample_group(int clkid, task_struct* p, bool start)
{
    u64 samples[CPUCLOCK_MAX];
    posix_cputimers* pct = &p->signal->posix_cputimers;
    if (!READ_ONCE(pct->timers_active)) {
        if (start) {
            thread_group_start_cputime(p, samples);
        } else {
            task_cputime sum = thread_group_cputime_sum(p);
            store_samples(samples, sum.stime, sum.utime, sum.sum_exec_runtime);
        }
    } else {
        proc_sample_cputime_atomic(&p->signal->cputimer_totals, samples);
    }
    return samples[clkid];
}

int validate_clock_permissions(int which) { return pid_for_clock(which, false) ? 0 : -EINVAL; }

int posix_cpu_clock_getres(int which, timespec64* tp)
{
    int error = validate_clock_permissions(which);
    if (!error) {
        tp->tv_sec = 0;
        tp->tv_nsec = cpuclock_which(which) == CPUCLOCK_SCHED ? 1 : s32(TICK_RESOLUTION_NS);
    }
    return error;
}

int posix_cpu_clock_set(int which, const timespec64* tp)
{
    int error = validate_clock_permissions(which);
    return error ? error : -EPERM;
}

int posix_cpu_clock_get(int which, timespec64* tp)
{
    int clkid = cpuclock_which(which);
    rcu_read_lock();
    task_struct* tsk = pid_for_clock(which, true);
    if (!tsk) {
        rcu_read_unlock();
        return -EINVAL;
    }
    u64 t = cpuclock_perthread(which) ? cpu_clock_sample(clkid, tsk) : cpu_clock_sample_group(clkid, tsk, false);
    rcu_read_unlock();
    *tp = ns_to_timespec64(s64(t));
    return 0;
}

posix_cputimer_base* timer_base(k_itimer* timer, task_struct* tsk)
{
    int clkid = cpuclock_which(timer->it_clock);
    if (cpuclock_perthread(timer->it_clock))
        return tsk->posix_cputimers.bases + clkid;
    return tsk->signal->posix_cputimers.bases + clkid;
}

// An expiry of zero means the timer is disarmed; posix_cpu_timer_get, posix_cpu_timer_set and the
// sleep loop test for it.
u64 cpu_timer_getexpires(const cpu_timer* ctmr) { return u64(ctmr->node.expires); }
void cpu_timer_setexpires(cpu_timer* ctmr, u64 exp) { ctmr->node.expires = ktime_t(exp); }

bool cpu_timer_dequeue(cpu_timer* ctmr)
{
    if (ctmr->head) {
        timerqueue_del(ctmr->head, &ctmr->node);
        ctmr->head = nullptr;
        return true;
    }
    return false;
}

// The signal lock must be held and the expiry already set. timerqueue_add tells whether the node
// became the earliest; if not, nextevt needs no change. An interval timer or a CPU limit may have
// set an earlier event, so nextevt is compared and not simply overwritten.
void posix_cpu_timer_arm(k_itimer* timer, task_struct* p)
{
    posix_cputimer_base* base = timer_base(timer, p);
    cpu_timer* ctmr = &timer->it.cpu;
    u64 newexp = cpu_timer_getexpires(ctmr);
    ctmr->head = &base->tqhead;
    if (!timerqueue_add(&base->tqhead, &ctmr->node))
        return;
    if (newexp < base->nextevt)
        base->nextevt = newexp;
}

// Moves an expired interval timer past now, counting the skipped expiries in the overrun.
void bump_cpu_timer(k_itimer* timer, u64 now)
{
    cpu_timer* ctmr = &timer->it.cpu;
    u64 expires = cpu_timer_getexpires(ctmr);
    if (!timer->it_interval || now < expires)
        return;
    u64 incr = u64(timer->it_interval);
    // With an interval of 10, an expiry of 100 and now at 135, delta is 45. The first loop doubles
    // incr to 40 with i at 2. The second adds 40, counts 4 expiries and leaves delta at 5, too
    // small for 20 or 10. The timer ends at 140; the expiries passed were 100, 110, 120 and 130.
    u64 delta = now + incr - expires;
    int i = 0;
    // Doubling, then halving: the number of intervals to skip without a division.
    for (; incr < delta - incr; i++)
        incr = incr << 1;
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        cpu_timer_setexpires(ctmr, expires += incr);
        timer->it_overrun += s64(1) << i;
        delta -= incr;
    }
}

void cpu_timer_fire(k_itimer* timer)
{
    cpu_timer* ctmr = &timer->it.cpu;
    if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        cpu_timer_setexpires(ctmr, 0);
    } else if (!timer->sigq) {
        // A sleeper's on-stack timer: wake it.
        wake_up_process(timer->it_process);
        cpu_timer_setexpires(ctmr, 0);
    } else if (!timer->it_interval) {
        posix_timer_send(timer, 0);
        cpu_timer_setexpires(ctmr, 0);
    } else if (posix_timer_send(timer, int(++timer->it_requeue_pending))) {
        // Ignored: re-arm now, as the re-arm at delivery never comes.
        posix_cpu_timer_rearm(timer);
        // The count was raised for a signal that will not be taken; raising it again returns it to
        // even, the state in which no signal is pending.
        ++timer->it_requeue_pending;
    }
}

// The new timer holds a reference on the measured task, so the task record stays valid after the
// task exits. posix_cpu_timer_del drops it.
int posix_cpu_timer_create(k_itimer* new_timer)
{
    rcu_read_lock();
    task_struct* p = pid_for_clock(new_timer->it_clock, false);
    if (!p) {
        rcu_read_unlock();
        return -EINVAL;
    }
    // Timers created through clock_process or clock_thread land here too, and must switch to this
    // table because those two have no set, get or delete operations.
    new_timer->kclock = &clock_posix_cpu;
    timerqueue_init(&new_timer->it.cpu.node);
    new_timer->it.cpu.head = nullptr;
    list_init(&new_timer->it.cpu.elist);
    get_task_struct(p);
    new_timer->it.cpu.task = p;
    rcu_read_unlock();
    return 0;
}

int posix_cpu_timer_set(k_itimer* timer, int timer_flags, itimerspec64* new_setting, itimerspec64* old);

// Returns 1 while the tick check has the timer on its firing list: the timer must then stay
// allocated, and the caller tries again after letting interrupts in. On 0 the timer is off its
// queue and the task reference is gone.
int posix_cpu_timer_del(k_itimer* timer)
{
    cpu_timer* ctmr = &timer->it.cpu;
    task_struct* p = ctmr->task;
    if (WARN_ON_ONCE(!p))
        return -EINVAL;
    unsigned long flags;
    int ret = 0;
    if (!task_sighand_lock(p, &flags)) {
        // The task reaped its timers when it let go of its handlers.
        WARN_ON_ONCE(ctmr->head || timerqueue_node_queued(&ctmr->node));
    } else {
        if (timer->it.cpu.firing)
            ret = 1;
        else
            cpu_timer_dequeue(ctmr);
        task_sighand_unlock(p, &flags);
    }
    if (!ret) {
        put_task_struct(ctmr->task);
        ctmr->task = nullptr;
    }
    return ret;
}

void posix_cpu_timer_get(k_itimer* timer, itimerspec64* itp)
{
    cpu_timer* ctmr = &timer->it.cpu;
    int clkid = cpuclock_which(timer->it_clock);
    task_struct* p = ctmr->task;
    if (WARN_ON_ONCE(!p))
        return;
    itp->it_interval = ns_to_timespec64(timer->it_interval);
    u64 expires = cpu_timer_getexpires(ctmr);
    if (!expires)
        return;
    u64 now;
    if (cpuclock_perthread(timer->it_clock)) {
        now = cpu_clock_sample(clkid, p);
    } else {
        unsigned long flags;
        if (!task_sighand_lock(p, &flags)) {
            // The process is gone: the timer will never fire.
            cpu_timer_setexpires(ctmr, 0);
            return;
        }
        now = cpu_clock_sample_group(clkid, p, false);
        task_sighand_unlock(p, &flags);
    }
    // A timer that is due but has not fired yet reports one nanosecond, since a zero value would
    // read as disarmed.
    if (now < expires)
        itp->it_value = ns_to_timespec64(s64(expires - now));
    else
        itp->it_value = {0, 1};
}

// Takes the due timers of one base onto the firing list and sets the base's next event.
u64 collect_timerqueue(timerqueue_head* head, list_head* firing, u64 now)
{
    // The count is raised before it is tested, so the twentieth timer looked at ends the pass even
    // when it is due, and at most 19 move. Its expiry is returned as the next event; being already
    // past, it makes the next tick's check go on with the rest.
    int i = 0;
    timerqueue_node* next;
    while ((next = timerqueue_getnext(head))) {
        cpu_timer* ctmr = container_of(next, &cpu_timer::node);
        u64 expires = cpu_timer_getexpires(ctmr);
        if (++i == MAX_COLLECTED || now < expires)
            return expires;
        ctmr->firing = 1;
        cpu_timer_dequeue(ctmr);
        list_push_back(&ctmr->elist, firing);
    }
    return U64_MAX;
}

void collect_posix_cputimers(posix_cputimers* pct, u64* samples, list_head* firing)
{
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        pct->bases[i].nextevt = collect_timerqueue(&pct->bases[i].tqhead, firing, samples[i]);
}

bool check_rlimit(u64 time, u64 limit, int signo, bool rt, bool hard)
{
    if (time < limit)
        return false;
    if (print_fatal_signals)
        pr_info("%s Watchdog Timeout (%s): %s[%d]\n", rt ? "RT" : "CPU", hard ? "hard" : "soft", current->comm,
                task_pid_vnr(current));
    (void)group_send_signal_locked(signo, SEND_SIG_PRIV, current);
    return true;
}

// Each complement is zero only for U64_MAX, so the OR is zero only when none of the three bases
// has an event.
bool expiry_cache_is_inactive(const posix_cputimers* pct)
{
    return !(~pct->bases[CPUCLOCK_PROF].nextevt | ~pct->bases[CPUCLOCK_VIRT].nextevt |
             ~pct->bases[CPUCLOCK_SCHED].nextevt);
}

bool dl_overrun_marked(task_struct* tsk) { return tsk->policy == SCHED_DEADLINE && tsk->dl.dl_overrun; }

void check_thread_timers(task_struct* tsk, list_head* firing)
{
    posix_cputimers* pct = &tsk->posix_cputimers;
    if (dl_overrun_marked(tsk)) {
        tsk->dl.dl_overrun = 0;
        (void)group_send_signal_locked(SIGXCPU, SEND_SIG_PRIV, tsk);
    }
    if (expiry_cache_is_inactive(pct))
        return;
    u64 samples[CPUCLOCK_MAX];
    task_sample_cputime(tsk, samples);
    collect_posix_cputimers(pct, samples, firing);

    u64 soft = tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur;
    if (soft != RLIM_INFINITY) {
        u64 hard = tsk->signal->rlim[RLIMIT_RTTIME].rlim_max;
        u64 rttime = u64(tsk->rt.timeout) * (1000000 / 250);  // ticks of 4 ms, in us
        if (hard != RLIM_INFINITY && check_rlimit(rttime, hard, SIGKILL, true, true))
            return;
        // The soft limit moves one second on with each signal, so SIGXCPU comes again a second
        // later and not on every tick.
        if (check_rlimit(rttime, soft, SIGXCPU, true, false))
            tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur = soft + 1000000;
    }
}

// At most one interval is added per call: with an expiry of 100, an interval of 100 and 350 on the
// clock, the expiry becomes 200 and one signal goes out. As 200 is still behind the clock, nextevt
// is lowered to it and the next tick signals again.
void check_cpu_itimer(task_struct* tsk, cpu_itimer* it, u64* expires, u64 cur_time, int signo)
{
    if (!it->expires)
        return;
    if (cur_time >= it->expires) {
        if (it->incr)
            it->expires += it->incr;
        else
            it->expires = 0;
        (void)group_send_signal_locked(signo, SEND_SIG_PRIV, tsk);
    }
    if (it->expires && it->expires < *expires)
        *expires = it->expires;
}

void check_process_timers(task_struct* tsk, list_head* firing)
{
    signal_record* const sig = tsk->signal;
    posix_cputimers* pct = &sig->posix_cputimers;
    if (!READ_ONCE(pct->timers_active) || pct->expiry_active)
        return;
    // This marks the pass in progress. Both this function and fastpath_timer_check turn back while
    // it is set, so each way out from here on has to clear it.
    pct->expiry_active = 1;
    u64 samples[CPUCLOCK_MAX];
    proc_sample_cputime_atomic(&sig->cputimer_totals, samples);
    // This overwrites the nextevt of each base from the queues alone, so the interval timers and
    // the CPU limit must be looked at afterwards to lower it again; done earlier, their deadlines
    // would be lost.
    collect_posix_cputimers(pct, samples, firing);

    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].nextevt, samples[CPUCLOCK_PROF],
                     SIGPROF);
    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].nextevt, samples[CPUCLOCK_VIRT],
                     SIGVTALRM);

    u64 soft = sig->rlim[RLIMIT_CPU].rlim_cur;
    if (soft != RLIM_INFINITY) {
        u64 hard = sig->rlim[RLIMIT_CPU].rlim_max;
        u64 ptime = samples[CPUCLOCK_PROF];
        u64 softns = soft * NSEC_PER_SEC;
        u64 hardns = hard * NSEC_PER_SEC;
        if (hard != RLIM_INFINITY && check_rlimit(ptime, hardns, SIGKILL, false, true)) {
            pct->expiry_active = 0;
            return;
        }
        if (check_rlimit(ptime, softns, SIGXCPU, false, false)) {
            sig->rlim[RLIMIT_CPU].rlim_cur = soft + 1;
            softns += NSEC_PER_SEC;
        }
        if (softns < pct->bases[CPUCLOCK_PROF].nextevt)
            pct->bases[CPUCLOCK_PROF].nextevt = softns;
    }
    // With no event left, the running totals are no longer needed; thread_group_start_cputime
    // seeds them again when something is next armed.
    if (expiry_cache_is_inactive(pct))
        pct->timers_active = 0;
    pct->expiry_active = 0;
}

bool task_cputimers_expired(const u64* samples, const posix_cputimers* pct)
{
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        if (samples[i] >= pct->bases[i].nextevt)
            return true;
    return false;
}

// Works without the signal lock, so a yes is just a hint: the full check samples again under the
// lock. An expiry missed here is seen at a later tick, as its time stays in nextevt.
bool fastpath_timer_check(task_struct* tsk)
{
    posix_cputimers* pct = &tsk->posix_cputimers;
    if (!expiry_cache_is_inactive(pct)) {
        u64 samples[CPUCLOCK_MAX];
        task_sample_cputime(tsk, samples);
        if (task_cputimers_expired(samples, pct))
            return true;
    }
    signal_record* sig = tsk->signal;
    pct = &sig->posix_cputimers;
    if (READ_ONCE(pct->timers_active) && !READ_ONCE(pct->expiry_active)) {
        u64 samples[CPUCLOCK_MAX];
        proc_sample_cputime_atomic(&sig->cputimer_totals, samples);
        if (task_cputimers_expired(samples, pct))
            return true;
    }
    return dl_overrun_marked(tsk);
}

int do_cpu_nanosleep(int which_clock, int flags, const timespec64* rqtp);

int posix_cpu_nsleep(int which_clock, int flags, const timespec64* rqtp)
{
    // Sleeping on one's own thread clock would never end.
    if (cpuclock_perthread(which_clock) &&
        (cpuclock_pid(which_clock) == 0 || cpuclock_pid(which_clock) == task_pid_vnr(current)))
        return -EINVAL;
    int error = do_cpu_nanosleep(which_clock, flags, rqtp);
    // An absolute sleep can be run again with its arguments unchanged, so it needs no restart
    // record. For a relative one do_cpu_nanosleep has stored the absolute expiry, and the function
    // and clock are added here, so that a restart does not sleep the full length again.
    if (error == -ERESTART_RESTARTBLOCK) {
        if (flags & TIMER_ABSTIME)
            return -ERESTARTNOHAND;
        current->restart.restart_fn = posix_cpu_nsleep_restart;
        current->restart.sleep_clock = which_clock;
    }
    return error;
}

int process_cpu_clock_getres(int which, timespec64* tp)
{
    return posix_cpu_clock_getres(make_process_cpuclock(0, CPUCLOCK_SCHED), tp);
}
int process_cpu_clock_get(int which, timespec64* tp)
{
    return posix_cpu_clock_get(make_process_cpuclock(0, CPUCLOCK_SCHED), tp);
}
int process_cpu_timer_create(k_itimer* timer)
{
    // The encoded id has to be stored in the timer, because set, get and delete later decode
    // it_clock to choose the base and the sample.
    timer->it_clock = make_process_cpuclock(0, CPUCLOCK_SCHED);
    return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(int which, int flags, const timespec64* rqtp)
{
    return posix_cpu_nsleep(make_process_cpuclock(0, CPUCLOCK_SCHED), flags, rqtp);
}
int thread_cpu_clock_getres(int which, timespec64* tp)
{
    return posix_cpu_clock_getres(make_thread_cpuclock(0, CPUCLOCK_SCHED), tp);
}
int thread_cpu_clock_get(int which, timespec64* tp)
{
    return posix_cpu_clock_get(make_thread_cpuclock(0, CPUCLOCK_SCHED), tp);
}
int thread_cpu_timer_create(k_itimer* timer)
{
    timer->it_clock = make_thread_cpuclock(0, CPUCLOCK_SCHED);
    return posix_cpu_timer_create(timer);
}

}  // namespace

// Moves the expiry past now and queues the timer again. A thread that has exited, or a process
// whose last thread has exited, leaves the timer unqueued, since no more time will be added to its
// clock.
void posix_cpu_timer_rearm(k_itimer* timer)
{
    cpu_timer* ctmr = &timer->it.cpu;
    task_struct* p = ctmr->task;
    if (WARN_ON_ONCE(!p))
        return;
    int clkid = cpuclock_which(timer->it_clock);
    unsigned long flags;
    if (cpuclock_perthread(timer->it_clock)) {
        u64 now = cpu_clock_sample(clkid, p);
        bump_cpu_timer(timer, now);
        if (p->exit_state)
            return;
        if (!task_sighand_lock(p, &flags))
            return;
    } else {
        if (!task_sighand_lock(p, &flags)) {
            cpu_timer_setexpires(ctmr, 0);
            return;
        }
        if (p->exit_state && list_empty(&p->thread_group)) {
            task_sighand_unlock(p, &flags);
            return;
        }
        // Passing true starts the running totals if a tick check has stopped them. The armed timer
        // would otherwise never come due, as the tick skips process timers while timers_active is
        // clear.
        u64 now = cpu_clock_sample_group(clkid, p, true);
        bump_cpu_timer(timer, now);
    }
    posix_cpu_timer_arm(timer, p);
    task_sighand_unlock(p, &flags);
}

namespace {

int posix_cpu_timer_set(k_itimer* timer, int timer_flags, itimerspec64* new_setting, itimerspec64* old)
{
    int clkid = cpuclock_which(timer->it_clock);
    cpu_timer* ctmr = &timer->it.cpu;
    task_struct* p = ctmr->task;
    if (WARN_ON_ONCE(!p))
        return -ESRCH;
    // 9223372036 is the last whole number of seconds that fits in signed 64-bit nanoseconds; from
    // there on the value is pinned to KTIME_MAX so the conversion cannot overflow.
    u64 new_expires = new_setting->it_value.tv_sec >= 9223372036ll ? u64(KTIME_MAX)
                                                                     : u64(timespec64_to_ns(new_setting->it_value));
    unsigned long flags;
    if (!task_sighand_lock(p, &flags))
        return -ESRCH;

    s64 old_incr = timer->it_interval;
    u64 old_expires = cpu_timer_getexpires(ctmr);
    int ret = 0;
    if (ctmr->firing) {
        // The tick check holds it on its firing list: the caller waits and tries again.
        ctmr->firing = -1;
        ret = 1;
    } else {
        cpu_timer_dequeue(ctmr);
    }
    u64 val = cpuclock_perthread(timer->it_clock) ? cpu_clock_sample(clkid, p) : cpu_clock_sample_group(clkid, p, true);
    if (old) {
        if (old_expires == 0) {
            old->it_value = {};
        } else {
            bump_cpu_timer(timer, val);
            u64 exp = cpu_timer_getexpires(ctmr);
            old->it_value = exp > val ? ns_to_timespec64(s64(exp - val)) : timespec64{0, 1};
        }
    }
    if (ret) {
        task_sighand_unlock(p, &flags);
        if (old)
            old->it_interval = ns_to_timespec64(old_incr);
        return ret;
    }
    if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
        new_expires += val;
    cpu_timer_setexpires(ctmr, new_expires);
    // A timer that is already due is not queued. It fires below, after the new interval and
    // counters are in place, because cpu_timer_fire uses them.
    if (new_expires != 0 && val < new_expires)
        posix_cpu_timer_arm(timer, p);
    task_sighand_unlock(p, &flags);

    timer->it_interval = new_setting->it_interval.tv_sec >= 9223372036ll ? KTIME_MAX
                                                                         : timespec64_to_ns(new_setting->it_interval);
    // Adding 2 and clearing the pending bit gives a new even count: 4 and 5 both become 6. A
    // signal still queued carries the old count, so posix_timer_rearm_signal finds a mismatch and
    // does not re-arm.
    timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    timer->it_overrun_last = 0;
    timer->it_overrun = -1;
    if (new_expires != 0 && val >= new_expires) {
        // Already due: fire now rather than at the next tick.
        cpu_timer_fire(timer);
    }
    if (old)
        old->it_interval = ns_to_timespec64(old_incr);
    return 0;
}

int do_cpu_nanosleep(int which_clock, int flags, const timespec64* rqtp)
{
    // The timer lives on this stack, so it must be off the queue and the firing list before the
    // function returns. Its sigq stays null, which makes cpu_timer_fire wake it_process instead of
    // sending a signal.
    k_itimer timer = {};
    timer.it_clock = which_clock;
    timer.it_overrun = -1;
    int error = posix_cpu_timer_create(&timer);
    timer.it_process = current;
    if (error)
        return error;
    itimerspec64 it = {};
    it.it_value = *rqtp;
    unsigned long irqflags;
    irqflags = local_irq_save();
    error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
    if (error) {
        local_irq_restore(irqflags);
        return error;
    }
    // Interrupts stay masked from the expiry test until the task state is set, so the timer cannot
    // fire in between and have its wakeup lost. A request of zero leaves the expiry at zero and
    // returns at once.
    while (!signal_pending(current)) {
        if (cpu_timer_getexpires(&timer.it.cpu) == 0) {
            // Fired: the tick check woke us and cleared the expiry.
            posix_cpu_timer_del(&timer);
            local_irq_restore(irqflags);
            return 0;
        }
        current->state = TASK_INTERRUPTIBLE;
        local_irq_restore(irqflags);
        schedule();
        irqflags = local_irq_save();
    }
    current->state = TASK_RUNNING;
    // A signal came first: disarm, and keep the absolute expiry for a restart.
    u64 expires = cpu_timer_getexpires(&timer.it.cpu);
    itimerspec64 zero = {};
    error = posix_cpu_timer_set(&timer, 0, &zero, &it);
    // A result of 1 means the tick check still has this stack timer on its list; opening
    // interrupts lets it finish before the frame goes away.
    while (posix_cpu_timer_del(&timer) == 1) {
        local_irq_restore(irqflags);
        irqflags = local_irq_save();
    }
    local_irq_restore(irqflags);
    if (it.it_value.tv_sec == 0 && it.it_value.tv_nsec == 0)
        return 0;
    syscall_restart* restart = &current->restart;
    restart->sleep_expires = s64(expires);
    if (restart->sleep_type == SLEEP_REPORT_NONE)
        return -ERESTART_RESTARTBLOCK;
    return int(nanosleep_report(restart, &it.it_value));
}

}  // namespace

// Sleeps to the saved absolute expiry, so time already spent is not slept again. If a signal
// interrupts it once more, the function and clock saved by posix_cpu_nsleep are still in the
// record for the next restart.
long posix_cpu_nsleep_restart(syscall_restart* restart)
{
    int which_clock = restart->sleep_clock;
    timespec64 t = ns_to_timespec64(restart->sleep_expires);
    return do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t);
}

const posix_clock_kind clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
    .timer_rearm = posix_cpu_timer_rearm,
};

const posix_clock_kind clock_process = {
    .clock_getres = process_cpu_clock_getres,
    .clock_get = process_cpu_clock_get,
    .timer_create = process_cpu_timer_create,
    .nsleep = process_cpu_nsleep,
};

const posix_clock_kind clock_thread = {
    .clock_getres = thread_cpu_clock_getres,
    .clock_get = thread_cpu_clock_get,
    .timer_create = thread_cpu_timer_create,
};

task_struct* cpu_clock_task(int clock, bool get_ref, bool for_read)
{
    rcu_read_lock();
    task_struct* p = pid_for_clock(clock, for_read);
    if (p && get_ref)
        get_task_struct(p);
    rcu_read_unlock();
    return p;
}

void process_cputime_sample_atomic(task_struct* task, u64* samples)
{
    WARN_ON_ONCE(!READ_ONCE(task->signal->posix_cputimers.timers_active));
    proc_sample_cputime_atomic(&task->signal->cputimer_totals, samples);
}

void posix_cpu_timers_run()
{
    task_struct* tsk = current;
    if (!fastpath_timer_check(tsk))
        return;
    unsigned long flags;
    if (!task_sighand_lock(tsk, &flags))
        return;
    // Due timers are gathered on this local list under the lock and fired after it is released,
    // because cpu_timer_fire may call posix_cpu_timer_rearm, which takes the same lock.
    list_head firing;
    list_init(&firing);
    check_thread_timers(tsk, &firing);
    check_process_timers(tsk, &firing);
    task_sighand_unlock(tsk, &flags);

    while (!list_empty(&firing)) {
        cpu_timer* ctmr = list_first_entry(&firing, &cpu_timer::elist);
        k_itimer* timer = k_itimer_of_cpu_timer(ctmr);
        flags = local_irq_save();
        list_unlink_init(&ctmr->elist);
        int cpu_firing = ctmr->firing;
        ctmr->firing = 0;
        // A set that met the firing decided the timer's fate already.
        if (cpu_firing >= 0)
            cpu_timer_fire(timer);
        local_irq_restore(flags);
    }
}

// Serves two kinds of caller. With oldval, both values are exchanged as durations: newval comes
// back as an absolute reading, 3 s at a reading of 20 s giving 23 s. Without it, as for a CPU
// limit, newval is already absolute. clkid must be below CPUCLOCK_SCHED.
void process_cpu_timer_set(task_struct* tsk, unsigned clkid, u64* newval, u64* oldval)
{
    if (WARN_ON_ONCE(clkid >= CPUCLOCK_SCHED))
        return;
    posix_cputimer_base* base = &tsk->signal->posix_cputimers.bases[clkid];
    u64 now = cpu_clock_sample_group(int(clkid), tsk, true);
    if (oldval) {
        // The old value becomes relative; one already reached reads as a tick left.
        if (*oldval) {
            if (*oldval <= now)
                *oldval = TICK_NSEC;
            else
                *oldval -= now;
        }
        if (*newval == 0)
            return;
        *newval += now;
    }
    // The next event is only ever lowered here. If an earlier one no longer exists, the tick check
    // runs once for nothing and works out the right value.
    if (*newval < base->nextevt)
        base->nextevt = *newval;
}

void posix_cpu_rlimit_update(task_struct* task, u64 seconds)
{
    u64 nsecs;
    // 64 bits of nanoseconds hold about 18446744073 seconds. A larger limit becomes U64_MAX, which
    // means no event, instead of wrapping to an early deadline.
    if (__builtin_mul_overflow(seconds, u64(NSEC_PER_SEC), &nsecs))
        nsecs = U64_MAX;
    unsigned long flags;
    flags = local_irq_save();
    process_cpu_timer_set(task, CPUCLOCK_PROF, &nsecs, nullptr);
    local_irq_restore(flags);
}

// A finite limit becomes the first event of the profiling base. timers_active has to be set with
// it, or check_process_timers would turn back before looking at the limit.
void posix_cputimers_group_init_limit(posix_cputimers* pct, u64 cpu_limit)
{
    posix_cputimers_init(pct);
    if (cpu_limit != RLIM_INFINITY) {
        u64 ns;
        pct->bases[CPUCLOCK_PROF].nextevt = __builtin_mul_overflow(cpu_limit, u64(NSEC_PER_SEC), &ns) ? U64_MAX : ns;
        pct->timers_active = 1;
    }
}

namespace {
void cleanup_timerqueue(timerqueue_head* head)
{
    timerqueue_node* node;
    // Timers are unqueued but not freed, as they belong to whoever created them. The null head
    // lets a later posix_cpu_timer_del or posix_cpu_timer_set see them as not queued.
    while ((node = timerqueue_getnext(head))) {
        timerqueue_del(head, node);
        cpu_timer* ctmr = container_of(node, &cpu_timer::node);
        ctmr->head = nullptr;
    }
}

void cleanup_timers(posix_cputimers* pct)
{
    for (posix_cputimer_base& b : pct->bases)
        cleanup_timerqueue(&b.tqhead);
}
}  // namespace

void posix_cpu_timers_exit_task(task_struct* tsk) { cleanup_timers(&tsk->posix_cputimers); }

void posix_cpu_timers_exit_group(task_struct* tsk) { cleanup_timers(&tsk->signal->posix_cputimers); }

}  // namespace varnu

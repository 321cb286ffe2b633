// CPU-time accounting: the tick charges whole ticks of user, system, interrupt or idle time to
// the task it interrupted, its process and the processor's totals; readers reconcile the
// samples with the precise run time the classes keep (cputime_adjust), and the run queue's
// part of the load average is sampled once per tick.
//
// Charging runs in the timer interrupt; the process totals of exited threads are read under
// the signal record's sequence counter, lockless first and with interrupts masked on retry.
#include "sched.h"

#include <varnu/atomic64.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/sched_policy.h>
#include <varnu/signal.h>

namespace varnu {

cpu_usage_stat kernel_cpustat;

namespace {

// The process's CPU timers are charged only while some of them run.
inline signal_record* cputimer_record(task_struct* p)
{
    signal_record* sig = p->signal;
    return sig && READ_ONCE(sig->posix_cputimers.timers_active) ? sig : nullptr;
}

void task_group_account(task_struct* p, cpu_usage_index index, u64 ns)
{
    kernel_cpustat.cpustat[index] += ns;
    cpuacct_account_field(p, int(index), ns);
    if (cgroup* cgrp = task_dfl_cgroup_for_stats(p))
        cgroup_account_cputime_field(cgrp, int(index), ns);
}

}  // namespace

void account_user_time(task_struct* p, u64 ns)
{
    p->utime += ns;
    if (signal_record* sig = cputimer_record(p))
        atomic64_add(s64(ns), &sig->cputimer_totals.utime);
    task_group_account(p, task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, ns);
}

void account_guest_time(task_struct* p, u64 ns)
{
    p->utime += ns;
    if (signal_record* sig = cputimer_record(p))
        atomic64_add(s64(ns), &sig->cputimer_totals.utime);
    p->gtime += ns;
    if (task_nice(p) > 0) {
        task_group_account(p, CPUTIME_NICE, ns);
        kernel_cpustat.cpustat[CPUTIME_GUEST_NICE] += ns;
    } else {
        task_group_account(p, CPUTIME_USER, ns);
        kernel_cpustat.cpustat[CPUTIME_GUEST] += ns;
    }
}

void account_system_index_time(task_struct* p, u64 ns, cpu_usage_index index)
{
    p->stime += ns;
    if (signal_record* sig = cputimer_record(p))
        atomic64_add(s64(ns), &sig->cputimer_totals.stime);
    task_group_account(p, index, ns);
}

void account_system_time(task_struct* p, u32 hardirq_offset, u64 ns)
{
    if ((p->flags & PF_VCPU) && irq_count() - hardirq_offset == 0) {
        account_guest_time(p, ns);
        return;
    }
    cpu_usage_index index;
    if (hardirq_count() - hardirq_offset)
        index = CPUTIME_IRQ;
    else if (in_serving_softirq())
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;
    account_system_index_time(p, ns, index);
}

void account_idle_time(u64 ns)
{
    if (atomic_read(&this_rq()->nr_iowait) > 0)
        kernel_cpustat.cpustat[CPUTIME_IOWAIT] += ns;
    else
        kernel_cpustat.cpustat[CPUTIME_IDLE] += ns;
}

void cputime_account_tick(task_struct* p, int user_tick)
{
    if (user_tick)
        account_user_time(p, TICK_NSEC_CHARGE);
    else if (p != this_rq()->idle || irq_count() != HARDIRQ_OFFSET)
        account_system_time(p, HARDIRQ_OFFSET, TICK_NSEC_CHARGE);
    else
        account_idle_time(TICK_NSEC_CHARGE);
}

task_cputime thread_group_cputime_sum(task_struct* p)
{
    signal_record* sig = p->signal;
    // The caller's own run time is brought up to date first, so that it sees all of it.
    if (sig && sig == current->signal)
        (void)task_sched_runtime(current);

    task_cputime times = {};
    auto add_threads = [&] {
        times = {sig->utime, sig->stime, sig->sum_sched_runtime};
        for_each_thread_of(p, [&](task_struct* t) {
            times.utime += t->utime;
            times.stime += t->stime;
            times.sum_exec_runtime += task_sched_runtime(t);
        });
    };
    if (!sig) {
        times = {p->utime, p->stime, task_sched_runtime(p)};
        return times;
    }
    rcu_read_lock();
    unsigned seq = read_seqcount_begin(&sig->stats_lock);
    add_threads();
    if (read_seqcount_retry(&sig->stats_lock, seq)) {
        // An exit moved a thread's times into the totals meanwhile: read again with it kept
        // out (interrupts masked is the writer's lock on this processor).
        irq_save_guard irq;
        add_threads();
    }
    rcu_read_unlock();
    return times;
}

void task_cputime_adjusted(task_struct* p, u64* ut, u64* st)
{
    task_cputime sample = {p->utime, p->stime, p->se.sum_exec_runtime};
    cputime_adjust(&sample, &p->cputime_reported, ut, st);
}

void group_cputime_adjusted(task_struct* p, u64* ut, u64* st)
{
    task_cputime sample = thread_group_cputime_sum(p);
    prev_cputime* prev = p->signal ? &p->signal->cputime_reported : &p->cputime_reported;
    cputime_adjust(&sample, prev, ut, st);
}

// ---- load average: the run queue's sample ----

void loadavg_sample(run_queue* rq)
{
    if (time_before(jiffies, rq->calc_load_update))
        return;
    u32 active = rq->nr_running + rq->nr_uninterruptible;
    if (active != rq->calc_load_active) {
        long delta = long(active) - long(rq->calc_load_active);
        rq->calc_load_active = active;
        __atomic_fetch_add(&calc_load_tasks, delta, __ATOMIC_RELAXED);
    }
    rq->calc_load_update += LOAD_FREQ;
}

}  // namespace varnu

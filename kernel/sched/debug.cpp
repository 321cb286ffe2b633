// The scheduler's diagnostics and tunables: one line per task for the SysRq and hang reports,
// the scheduler entries of the kernel sysctl directory, and the trace helpers that let
// tracing code read scheduler internals without knowing their layout.
#include "sched.h"

#include <varnu/bug.h>
#include <varnu/cgroup.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched_debug.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/workqueue.h>

#include "fair.h"
#include "rt.h"

#include <varnu/rtmutex.h>

namespace varnu {

int sysctl_sched_rr_timeslice = 100;           // ms
int sched_rr_timeslice = int(RR_TIMESLICE);    // ticks
int sysctl_sched_cfs_bandwidth_slice_us = 5000;

namespace {

constexpr char TASK_STATE_LETTERS[] = "RSDTtXZPI";
constexpr long TASK_REPORT_MASK = 0x7f;
constexpr long TASK_REPORT_IDLE = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;  // 0x402

}  // namespace

char task_state_letter(const task_struct* p)
{
    long state = (p->state | p->exit_state) & TASK_REPORT_MASK;
    unsigned index = 0;
    if (p->state == TASK_REPORT_IDLE)
        index = 8;
    else if (state)
        index = unsigned(32 - __builtin_clz(unsigned(state)));
    return TASK_STATE_LETTERS[index];
}

void sched_show_task(task_struct* p)
{
    if (!try_get_task_stack(p))
        return;
    pr_info("%-15.15s %c", p->comm, task_state_letter(p));
    if (p->state == TASK_RUNNING)
        pr_cont("  running task    ");
    int ppid = 0;
    rcu_read_lock();
    if (p->thread_pid) {
        task_struct* parent = rcu_dereference(p->real_parent);
        ppid = parent ? parent->pid : 0;
    }
    rcu_read_unlock();
    // Stack-usage tracking is not part of this system: the free figure is always 0.
    pr_cont("%5lu %5d %6d 0x%08lx\n", 0ul, p->pid, ppid, (unsigned long)p->thread_flags);
    wq_print_worker_info(KERN_INFO, p);
    arch_dump_stack_trace(p, nullptr);
    put_task_stack(p);
}

void sched_show_state_filter(unsigned long filter)
{
    pr_info("  task                PC stack   pid father\n");
    auto show = [filter](task_struct* t) {
        if (filter) {
            if (!(t->state & long(filter)))
                return;
            // An idle-state kernel thread is not an uninterruptible sleeper worth reporting.
            if (filter == TASK_UNINTERRUPTIBLE && t->state == TASK_REPORT_IDLE)
                return;
        }
        sched_show_task(t);
    };
    rcu_read_lock();
    for_each_process([&](task_struct* proc) { for_each_thread_of(proc, show); });
    rcu_read_unlock();
}

// ---- trace helpers ----

const void* sched_trace_cfs_rq_avg(const fair_queue* queue) { return nullptr; }

char* sched_trace_cfs_rq_path(const fair_queue* queue, char* buffer, int length)
{
    if (queue && !buffer)
        return nullptr;
    // A queue of a group that has its control group reads as the group's path.
    if (queue && queue->tg && queue->tg->css.cgroup) {
        if (length > 0)
            (void)cgroup_path(queue->tg->css.cgroup, buffer, size_t(length));
        return buffer;
    }
    if (buffer && length > 0) {
        size_t n = strnlen("(null)", size_t(length) - 1);
        memcpy(buffer, "(null)", n);
        buffer[n] = '\0';
    }
    return buffer;
}

int sched_trace_cfs_rq_cpu(const fair_queue* queue) { return queue ? 0 : -1; }
const void* sched_trace_rq_avg_rt(const run_queue* rq) { return nullptr; }
const void* sched_trace_rq_avg_dl(const run_queue* rq) { return nullptr; }
const void* sched_trace_rq_avg_irq(const run_queue* rq) { return nullptr; }
int sched_trace_rq_cpu(const run_queue* rq) { return rq ? 0 : -1; }
const void* sched_trace_rd_span(const void* root_domain) { return nullptr; }

// ---- sysctl entries ----

namespace {

DEFINE_MUTEX(rt_sysctl_mutex);
DEFINE_MUTEX(rr_sysctl_mutex);

constexpr u64 MAX_BW_NS = (1ull << 44) - 1;

// The values written must make a bandwidth: a period, and a runtime that fits in it.
int rt_sysctl_validate()
{
    // A negative period is refused with 0: it could only wrap into a nonsense length.
    if (sysctl_sched_rt_period <= 0)
        return -EINVAL;
    if (sysctl_sched_rt_runtime != -1 &&
        (u32(sysctl_sched_rt_runtime) > u32(sysctl_sched_rt_period) ||
         u64(u32(sysctl_sched_rt_runtime)) * 1000 > MAX_BW_NS))
        return -EINVAL;
    int err = dl_global_validate();
    if (err)
        return err;
    return rt_global_tree_check();
}

}  // namespace

int rt_sysctl_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                      s64* ppos)
{
    mutex_guard m(&rt_sysctl_mutex);
    int old_period = sysctl_sched_rt_period;
    int old_runtime = sysctl_sched_rt_runtime;
    int err = proc_dointvec(table, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    err = rt_sysctl_validate();
    if (err) {
        sysctl_sched_rt_period = old_period;
        sysctl_sched_rt_runtime = old_runtime;
        return err;
    }
    irq_save_guard irq;
    def_rt_bandwidth.rt_period = u64(sysctl_sched_rt_period) * 1000;
    def_rt_bandwidth.rt_runtime =
        sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : u64(sysctl_sched_rt_runtime) * 1000;
    dl_global_apply();
    return 0;
}

int rr_sysctl_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                      s64* ppos)
{
    mutex_guard m(&rr_sysctl_mutex);
    int err = proc_dointvec(table, write, buffer, lenp, ppos);
    // Tasks already running keep the slice count they have.
    if (!err && write)
        sched_rr_timeslice = sysctl_sched_rr_timeslice <= 0
                                 ? int(RR_TIMESLICE)
                                 : int(__msecs_to_jiffies(unsigned(sysctl_sched_rr_timeslice)));
    return err;
}

namespace {

int one = 1;

}  // namespace

sysctl_table sched_kern_table[] = {
    {"sched_child_runs_first", &sched_child_runs_first, sizeof(int), 0644, nullptr, proc_dointvec,
     nullptr, nullptr, nullptr},
    {"sched_rt_period_us", &sysctl_sched_rt_period, sizeof(int), 0644, nullptr, rt_sysctl_handler,
     nullptr, nullptr, nullptr},
    {"sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, nullptr,
     rt_sysctl_handler, nullptr, nullptr, nullptr},
    {"sched_rr_timeslice_ms", &sysctl_sched_rr_timeslice, sizeof(int), 0644, nullptr,
     rr_sysctl_handler, nullptr, nullptr, nullptr},
    {"max_lock_depth", &max_lock_depth, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"sched_cfs_bandwidth_slice_us", &sysctl_sched_cfs_bandwidth_slice_us, sizeof(int), 0644,
     nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {},
};

namespace {

sysctl_table sched_root_table[] = {
    {"kernel", nullptr, 0, 0555, sched_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

int __init_text sched_sysctl_initcall()
{
    (void)register_sysctl_table(sched_root_table);
    return 0;
}
device_initcall(sched_sysctl_initcall);

}  // namespace

}  // namespace varnu

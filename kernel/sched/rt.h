// The real-time and deadline classes' records and the calls between them, the core and the
// sysctl handlers. Private to kernel/sched.
#pragma once

#include "sched.h"

namespace varnu {

struct sched_attr;

extern const sched_class rt_sched_class;
extern const sched_class dl_sched_class;

// The largest finite bandwidth runtime or period (ns).
constexpr u64 MAX_RT_BW_NS = (1ull << 44) - 1;

// Real-time bandwidth limiting is on unless sched_rt_runtime_us is -1.
inline bool sched_rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

// ---- real-time class (rt.cpp) ----

// A bandwidth record with its period timer, at boot and for a new group.
void init_rt_bandwidth(rt_bandwidth* b, u64 period, u64 runtime);
hrtimer_restart rt_period_timer(hrtimer* timer);
// Whether the queue's time is still counted: its period timer runs or it is under runtime.
bool rt_bandwidth_account(rt_queue* q);
// Adds run time of another class to the queue's used time.
void rt_queue_charge(rt_queue* q, u64 delta);
// A group's bandwidth: 0, -EINVAL or -EBUSY.
[[nodiscard]] int rt_set_bandwidth(task_group* tg, u64 period, u64 runtime);
long rt_group_runtime_us(task_group* tg);
long rt_group_period_us(task_group* tg);
bool rt_can_attach(task_group* tg, task_struct* p);
// The whole group tree against the global sysctl values: 0 or the error.
[[nodiscard]] int rt_global_tree_check();
// "sched: RT throttling activated" may be printed again (host tests).
void rt_reset_throttle_report();

// ---- deadline class (deadline.cpp) ----

// ratio(period, runtime) in 20 fractional bits.
u64 dl_to_ratio(u64 period, u64 runtime);
bool dl_params_valid(const sched_attr* attr);
// 0, or -1 when the bandwidth does not fit (the caller reports -EBUSY).
int dl_admission_check(task_struct* p, int policy, const sched_attr* attr);
void dl_set_params(task_struct* p, const sched_attr* attr);
void dl_get_params(const task_struct* p, sched_attr* attr);
bool dl_params_changed(const task_struct* p, const sched_attr* attr);
void dl_clear_params(task_struct* p);
void dl_utilization_change(task_struct* p, u64 new_bw);
[[nodiscard]] int dl_global_validate();
void dl_global_apply();
void dl_queue_init(dl_queue* dq);
void dl_timer_init(task_struct* p);
void dl_inactive_timer_init(task_struct* p);
// "sched: DL replenish lagged too much" may be printed again (host tests).
void dl_reset_lag_report();

}  // namespace varnu

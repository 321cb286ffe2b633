// Scheduling policies and priorities: the one change routine's front ends for the kernel, the
// nice value, priority inheritance's boost, and the scheduling system calls.
#pragma once

#include <uapi/varnu/sched.h>
#include <varnu/sched.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

constexpr int MAX_NICE = 19;
constexpr int MIN_NICE = -20;
constexpr int MAX_USER_RT_PRIO = 100;

// Flag of sched_attr that only the kernel's own callers may set.
constexpr u64 SCHED_FLAG_SUGOV = 0x10000000;

inline int task_nice(const task_struct* p) { return p->static_prio - DEFAULT_PRIO; }

// Changes policy and priority of `p` with the caller's permissions checked; param holds the
// real-time priority, and SCHED_RESET_ON_FORK may be added to policy (-1 keeps the policy).
[[nodiscard]] int sched_setscheduler(task_struct* p, int policy, const sched_param* param);
// The same for kernel callers: no permission checks.
[[nodiscard]] int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param);
[[nodiscard]] int sched_setattr(task_struct* p, const sched_attr* attr);
// Sets the nice value; a value out of range or equal to the current one changes nothing.
void set_user_nice(task_struct* p, long nice);
// Whether the caller may give `p` this nice value (RLIMIT_NICE or CAP_SYS_NICE).
bool sched_can_nice(task_struct* p, int nice);
// The priority user space sees (/proc): prio - 100.
int sched_task_prio_user(const task_struct* p);
// Priority inheritance: `p` runs at least at `donor`'s priority (none: at its own).
void pi_boost_setprio(task_struct* p, task_struct* donor);
// The magic SysRq action: every user task back to the normal policy, negative nice to 0.
void sched_normalize_rt();

// The timespec layouts of the two round-robin interval calls.
struct timespec32_user {
    s32 tv_sec;
    s32 tv_nsec;
};
struct timespec64_user {
    s64 tv_sec;
    s64 tv_nsec;
};

[[nodiscard]] long sys_nice(int increment);
[[nodiscard]] long sys_sched_setparam(int pid, sched_param __user* param);
[[nodiscard]] long sys_sched_getparam(int pid, sched_param __user* param);
[[nodiscard]] long sys_sched_setscheduler(int pid, int policy, sched_param __user* param);
[[nodiscard]] long sys_sched_getscheduler(int pid);
[[nodiscard]] long sys_sched_yield();
[[nodiscard]] long sys_sched_get_priority_max(int policy);
[[nodiscard]] long sys_sched_get_priority_min(int policy);
[[nodiscard]] long sys_sched_rr_get_interval(int pid, timespec32_user __user* interval);
[[nodiscard]] long sys_sched_rr_get_interval_time64(int pid, timespec64_user __user* interval);
[[nodiscard]] long sys_sched_setaffinity(int pid, unsigned len, u32 __user* mask);
[[nodiscard]] long sys_sched_getaffinity(int pid, unsigned len, u32 __user* mask);
[[nodiscard]] long sys_sched_setattr(int pid, sched_attr __user* attr, unsigned flags);
[[nodiscard]] long sys_sched_getattr(int pid, sched_attr __user* attr, unsigned size,
                                     unsigned flags);

}  // namespace varnu

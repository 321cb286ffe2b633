// The boot task. It runs the start routine on the initial stack and then becomes the idle
// task ("swapper"). It heads the process list and is the parent of the first processes.
#include <varnu/cred.h>
#include <varnu/mm_region.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu {

task_struct init_task = {
    .stack = init_stack,
    .local_flags = 0,
    .pid = 0,
    .comm = "swapper",
    .thread = {},  // the entry code sets stack_limit to the boot stack's base
    .state = 0,

    // The counts of a new task; the boot task is never released, so neither reaches zero.
    .usage = REFCOUNT_INIT(1),
    .rcu_users = REFCOUNT_INIT(2),
    .flags = PF_KTHREAD,
    .atomic_flags = 0,
    .exit_state = 0,
    .exit_code = 0,
    .exit_signal = 0,
    .parent_death_signal = 0,
    .stack_refcount = REFCOUNT_INIT(1),
    .stack_canary = 0,
    .start_time = 0,
    .real_start_time = 0,
    .personality = 0,

    .tgid = 0,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = {&init_task.children, &init_task.children},
    .sibling = {&init_task.sibling, &init_task.sibling},
    .group_leader = &init_task,
    .thread_group = {&init_task.thread_group, &init_task.thread_group},
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .tasks = {&init_task.tasks, &init_task.tasks},
    .ptraced = {&init_task.ptraced, &init_task.ptraced},
    .vfork_completion = nullptr,
    .set_child_tid = nullptr,
    .clear_child_tid = nullptr,
    .parent_exec_serial = 0,
    .own_exec_serial = 0,

    .thread_pid = nullptr,
    .pid_links = {},

    .ptracer_cred = nullptr,
    .real_cred = &initial_cred,
    .cred = &initial_cred,
    .nsproxy = &init_nsproxy,
    .task_works = nullptr,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .blocked = {},
    .wait_blocked = {},
    .saved_blocked = {},
    .pending = {{&init_task.pending.list, &init_task.pending.list}, {}},
    .job_control = 0,
    .altstack_base = 0,
    .altstack_size = 0,
    .altstack_flags = 0,
    .stop_siginfo = nullptr,
    .restore_blocked = 0,
    .files = nullptr,
    .fs = nullptr,

    .alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
    .mm = nullptr,
    // A kernel thread borrows the kernel's own address space.
    .active_mm = &init_mm,
    .minor_faults = 0,
    .major_faults = 0,
    .voluntary_switches = 0,
    .involuntary_switches = 0,
    // The one processor; every task inherits the mask with the record.
    .nr_cpus_allowed = 1,
    .cpus_allowed = 1,
    // 50 us of slack for sleeps; children inherit it with the record.
    .timer_slack_ns = 50000,
    .default_timer_slack_ns = 50000,

    // Children start with the same throttle budget (fork resets it).
    .nr_dirtied = 0,
    .nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10),
    .dirty_paused_when = 0,
    .robust_list = nullptr,
    .owned_pi_records = {&init_task.owned_pi_records, &init_task.owned_pi_records},
    .spare_pi_record = nullptr,
    .futex_exit_mutex = {{0}, {&init_task.futex_exit_mutex.wait_list, &init_task.futex_exit_mutex.wait_list}},
    .futex_state = 0,
    .seccomp_mode = 0,
    .seccomp_chain = nullptr,
    .sem_undo = nullptr,
    .shm_created = {&init_task.shm_created, &init_task.shm_created},
};

}  // namespace varnu

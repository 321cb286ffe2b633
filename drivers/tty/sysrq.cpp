// Magic SysRq: the key table, the enable mask and the /proc/sysrq-trigger write.
//
// The table is read under RCU by whoever runs a key (any context, even an interrupt) and
// changed under sysrq_key_table_lock; a change waits for a grace period before the caller may
// free the record it took out.
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/irq_regs.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mutex.h>
#include <varnu/oom.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/reboot.h>
#include <varnu/sched.h>
#include <varnu/sched_debug.h>
#include <varnu/sched_policy.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/super.h>
#include <varnu/sysrq.h>
#include <varnu/uaccess.h>
#include <varnu/timer_list.h>
#include <varnu/workqueue.h>
#include <asm/bug.h>
#include <varnu/panic.h>

namespace varnu {

int sysrq_mask = SYSRQ_DEFAULT_ENABLE;
bool sysrq_always_enabled;

namespace {

constexpr int CONSOLE_LOGLEVEL_DEFAULT = 7;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;

DEFINE_SPINLOCK(sysrq_key_table_lock);

// Slot of a key: '0'-'9' → 0-9, 'a'-'z' → 10-35, anything else -1.
int sysrq_key_slot(int key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key >= 'a' && key <= 'z')
        return key - 'a' + 10;
    return -1;
}

void sysrq_handle_loglevel(int key)
{
    // The message itself must show whatever level the user is leaving.
    console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
    pr_info("sysrq: Loglevel set to %d\n", key - '0');
    console_loglevel = key - '0';
}

void sysrq_handle_reboot(int)
{
    local_irq_enable();
    emergency_restart();
}

void sysrq_handle_crash(int) { panic("sysrq triggered crash\n"); }

void sysrq_handle_term(int)
{
    sysrq_signal_all(SIGTERM);
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}

void sysrq_handle_kill(int)
{
    sysrq_signal_all(SIGKILL);
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}

// A forced kill (order -1): the killer chooses as for an exhausted allocation, from process
// context, since the key may come from an interrupt.
void sysrq_oom_work(work_item*)
{
    oom_control oc = {};
    oc.gfp_mask = GFP_KERNEL;
    oc.order = -1;
    bool killed;
    {
        mutex_guard g(&oom_lock);
        killed = out_of_memory(&oc);
    }
    if (!killed)
        pr_info("sysrq: OOM request ignored. No task eligible\n");
}

constinit work_item moom_work = WORK_INITIALIZER(moom_work, sysrq_oom_work);

void sysrq_handle_moom(int) { schedule_work(&moom_work); }

void sysrq_handle_thaw(int) { schedule_emergency_thaw(); }

// Keys run in any context, interrupts disabled included: the sync is only queued.
void sysrq_handle_sync(int) { emergency_sync_queue(); }

void sysrq_handle_showmem(int) { memory_summary_show(0, nullptr); }

void sysrq_handle_unrt(int) { sched_normalize_rt(); }

void sysrq_handle_showregs(int)
{
    // Only an interrupt has registers of an interrupted context to show.
    if (exception_regs* regs = get_irq_regs())
        arch_dump_registers(regs);
}

void sysrq_handle_showstate(int)
{
    sched_show_state_filter(0);
    wq_show_busy_state();
}

void sysrq_handle_mountro(int) { schedule_emergency_remount(); }

void sysrq_handle_showstate_blocked(int) { sched_show_state_filter(TASK_UNINTERRUPTIBLE); }

void sysrq_handle_show_timers(int) { timer_list_dump_all(); }

const sysrq_action sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel",
                                        SYSRQ_ENABLE_LOG};
const sysrq_action sysrq_reboot_op = {sysrq_handle_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};
const sysrq_action sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP};
const sysrq_action sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks",
                                    SYSRQ_ENABLE_SIGNAL};
const sysrq_action sysrq_moom_op = {sysrq_handle_moom, "memory-full-oom-kill(f)", "Manual OOM execution",
                                    SYSRQ_ENABLE_SIGNAL};
const sysrq_action sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks", SYSRQ_ENABLE_SIGNAL};
const sysrq_action sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(j)",
                                    "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};
const sysrq_action sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory",
                                       SYSRQ_ENABLE_DUMP};
const sysrq_action sysrq_unrt_op = {sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks",
                                    SYSRQ_ENABLE_RTNICE};
const sysrq_action sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(p)", "Show Regs", SYSRQ_ENABLE_DUMP};
const sysrq_action sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(q)",
                                           "Show clockevent devices & pending hrtimers (no others)", 0};
const sysrq_action sysrq_sync_op = {sysrq_handle_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};
const sysrq_action sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(t)", "Show State",
                                         SYSRQ_ENABLE_DUMP};
const sysrq_action sysrq_mountro_op = {sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O",
                                       SYSRQ_ENABLE_REMOUNT};
const sysrq_action sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "show-blocked-tasks(w)",
                                                 "Show Blocked State", SYSRQ_ENABLE_DUMP};

// Indexed by sysrq_key_slot; null slots have no command (under sysrq_key_table_lock, read
// under RCU).
const sysrq_action* sysrq_ops_by_key[SYSRQ_KEY_SLOTS] = {
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,  // 0-3
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,  // 4-7
    &sysrq_loglevel_op, &sysrq_loglevel_op,                                          // 8-9
    nullptr,                      // a
    &sysrq_reboot_op,             // b
    &sysrq_crash_op,              // c
    nullptr,                      // d
    &sysrq_term_op,               // e
    &sysrq_moom_op,               // f
    nullptr,                      // g
    nullptr,                      // h
    &sysrq_kill_op,               // i
    &sysrq_thaw_op,               // j
    nullptr,                      // k
    nullptr,                      // l
    &sysrq_showmem_op,            // m
    &sysrq_unrt_op,               // n
    nullptr,                      // o
    &sysrq_showregs_op,           // p
    &sysrq_show_timers_op,        // q
    nullptr,                      // r
    &sysrq_sync_op,               // s
    &sysrq_showstate_op,          // t
    &sysrq_mountro_op,            // u
    nullptr,                      // v
    &sysrq_showstate_blocked_op,  // w
    nullptr,                      // x
    nullptr,                      // y
    nullptr,                      // z
};

bool sysrq_on() { return sysrq_mask != 0 || sysrq_always_enabled; }

bool sysrq_key_allowed(const sysrq_action* op)
{
    // A command without a mask bit (key q) only passes when everything is allowed.
    return sysrq_always_enabled || sysrq_mask == SYSRQ_ENABLE_ALL || (sysrq_mask & op->enable_mask);
}

void sysrq_print_help()
{
    pr_info("sysrq: HELP : ");
    for (int i = 0; i < SYSRQ_KEY_SLOTS; i++) {
        const sysrq_action* op = rcu_dereference(sysrq_ops_by_key[i]);
        if (!op)
            continue;
        // One record may serve several keys (the digits): name it once.
        bool seen = false;
        for (int j = 0; j < i && !seen; j++)
            seen = rcu_dereference(sysrq_ops_by_key[j]) == op;
        if (!seen)
            pr_cont("%s ", op->help_msg);
    }
    pr_cont("\n");
}

// Stores `insert` in the key's slot if it holds `remove`: 0, else -1. A key without a slot
// fails only when a record was expected there.
int sysrq_replace_op(int key, const sysrq_action* insert, const sysrq_action* remove)
{
    int slot = sysrq_key_slot(key);
    int ret;
    {
        spin_lock_guard g(&sysrq_key_table_lock);
        if (slot < 0) {
            ret = remove ? -1 : 0;
        } else if (sysrq_ops_by_key[slot] == remove) {
            rcu_assign_pointer(sysrq_ops_by_key[slot], insert);
            ret = 0;
        } else {
            ret = -1;
        }
    }
    // Whoever still runs the old record finishes before the caller may free it.
    synchronize_rcu();
    return ret;
}

}  // namespace

const sysrq_action* sysrq_get_key_op(int key)
{
    int slot = sysrq_key_slot(key);
    return slot < 0 ? nullptr : rcu_dereference(sysrq_ops_by_key[slot]);
}

void sysrq_run_key(int key, bool check_mask)
{
    u32 saved_suppressed = printk_suppressed;
    printk_suppressed = 0;
    // The header line shows whatever the console's level.
    int orig_loglevel = console_loglevel;
    console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;

    rcu_read_lock();
    const sysrq_action* op = sysrq_get_key_op(key);
    if (op) {
        if (!check_mask || sysrq_key_allowed(op)) {
            pr_info("sysrq: %s\n", op->action_msg);
            console_loglevel = orig_loglevel;
            op->handler(key);
        } else {
            pr_info("sysrq: This sysrq operation is disabled.\n");
            console_loglevel = orig_loglevel;
        }
    } else {
        sysrq_print_help();
        console_loglevel = orig_loglevel;
    }
    rcu_read_unlock();
    printk_suppressed = saved_suppressed;
}

void handle_sysrq(int key)
{
    if (sysrq_on())
        sysrq_run_key(key, true);
}

int register_sysrq_key(int key, const sysrq_action* op) { return sysrq_replace_op(key, op, nullptr); }

int unregister_sysrq_key(int key, const sysrq_action* op) { return sysrq_replace_op(key, nullptr, op); }

int sysrq_set_enable_mask(int mask)
{
    sysrq_mask = mask;
    return 0;
}

void sysrq_signal_all(int sig)
{
    process_list_guard g;
    for_each_process([sig](task_struct* p) {
        if ((p->flags & PF_KTHREAD) || task_tgid_nr_ns(p, &init_pid_ns) == 1)
            return;
        (void)signal_send_to_task(sig, SEND_SIG_PRIV, p, SIG_TARGET_PROCESS);
    });
}

ssize_t sysrq_trigger_write(filp*, const char __user* buf, size_t count, s64*)
{
    if (count) {
        char c;
        if (user_copy_in(&c, buf, 1))
            return -EFAULT;
        sysrq_run_key(c, false);
    }
    return ssize_t(count);
}

int sysrq_always_enabled_option(char*)
{
    sysrq_always_enabled = true;
    pr_info("sysrq: sysrq always enabled.\n");
    return 1;
}

namespace {

const file_operations sysrq_trigger_proc_ops = {
    .llseek = noop_llseek,
    .write = sysrq_trigger_write,
};

}  // namespace

// /proc/sysrq-trigger: write-only, so that only root runs keys through it.
int sysrq_proc_init()
{
    if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_proc_ops))
        pr_err("sysrq: Failed to register proc interface\n");
    return 0;
}
device_initcall(sysrq_proc_init);

}  // namespace varnu

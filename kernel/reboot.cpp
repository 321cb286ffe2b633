// Reboot, halt and power-off: the reboot system call, the exported stop calls, the orderly
// requests that first run a user program, the reboot and restart-handler chains and the
// "reboot=" option.
//
// The system state moves to restart, halt or power-off at the start of a stop and never comes
// back; the reboot call's commands are serialised by system_state_mutex.
#include <varnu/reboot.h>

#include <varnu/capability.h>
#include <varnu/cmdline.h>
#include <varnu/cred.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kmsg_dump.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/pid.h>
#include <varnu/pid_namespace.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/start.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/syscore_ops.h>
#include <varnu/sysctl.h>
#include <varnu/umh.h>
#include <varnu/workqueue.h>

#include <uapi/varnu/reboot.h>

namespace varnu {

reboot_mode restart_mode = REBOOT_COLD;
reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;
int reboot_option_default = 1;
char reboot_method = 'a';
int reboot_forced;
int reboot_on_cpu;
int ctrl_alt_del_reboots = 1;
char poweroff_cmd[256] = "/sbin/poweroff";
void (*pm_power_off)();
void (*pm_power_off_prepare)();

namespace {

BLOCKING_NOTIFIER_HEAD(reboot_chain);

// The restart handlers run from panic and from machine restart with interrupts off, so the
// chain must never sleep: it is walked and changed with interrupts masked, which is the whole
// of an atomic chain's locking on one processor.
notifier_block* restart_chain;

DEFINE_MUTEX(system_state_mutex);

bool poweroff_forced;

constexpr const char* reboot_cmd = "/sbin/reboot";

// Pins the stopping task to the reboot CPU (CPU 0, the only one).
void migrate_to_reboot_cpu()
{
    irq_save_guard irq;
    current->flags |= PF_NO_SETAFFINITY;
}

void restart_prepare(char* cmd)
{
    blocking_notifier_call_chain(&reboot_chain, SYS_RESTART, cmd);
    system_state = SYSTEM_RESTART;
    (void)usermodehelper_disable();
    device_shutdown_all();
}

void shutdown_prepare(unsigned long event, int state)
{
    blocking_notifier_call_chain(&reboot_chain, event, nullptr);
    system_state = state;
    (void)usermodehelper_disable();
    device_shutdown_all();
}

// Starts a program with the helper, waiting until it was executed: 0 when it could be.
int run_cmd(const char* cmd)
{
    char** argv = argv_split(GFP_KERNEL, cmd, nullptr);
    if (!argv)
        return -ENOMEM;
    static char home[] = "HOME=/";
    static char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char* envp[] = {home, path, nullptr};
    int ret = call_usermodehelper(argv[0] ? argv[0] : "", argv, envp, UMH_WAIT_EXEC);
    argv_free(argv);
    return ret;
}

void poweroff_work_func(work_item*)
{
    bool forced = poweroff_forced;
    int ret = run_cmd(poweroff_cmd);
    if (ret && forced) {
        pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
        // What is dirty gets to storage, as far as it can before the power goes.
        emergency_sync_queue();
        kernel_power_off();
    }
}

void reboot_work_func(work_item*)
{
    int ret = run_cmd(reboot_cmd);
    if (ret) {
        pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
        emergency_sync_queue();
        kernel_restart(nullptr);
    }
}

work_item poweroff_work = WORK_INITIALIZER(poweroff_work, poweroff_work_func);
work_item reboot_work = WORK_INITIALIZER(reboot_work, reboot_work_func);

void devm_unregister_reboot_notifier(device* dev, void* res)
{
    WARN_ON(unregister_reboot_notifier(*static_cast<notifier_block**>(res)));
}

// At most size - 1 characters of the user's text, always terminated; -EFAULT when it cannot
// be read.
int copy_user_text(char* buffer, const char __user* text, size_t size)
{
    size_t i = 0;
    for (; i < size - 1; i++) {
        if (user_copy_in(&buffer[i], text + i, 1))
            return -EFAULT;
        if (!buffer[i])
            return 0;
    }
    buffer[i] = '\0';
    return 0;
}

bool magic2_valid(u32 magic2)
{
    return magic2 == REBOOT_MAGIC2 || magic2 == REBOOT_MAGIC2A || magic2 == REBOOT_MAGIC2B ||
           magic2 == REBOOT_MAGIC2C;
}

// The power-off command; "ctrl-alt-del" is an entry of the kernel's base table.
sysctl_table reboot_kern_table[] = {
    {"poweroff_cmd", poweroff_cmd, sizeof(poweroff_cmd), 0644, nullptr, proc_dostring, nullptr,
     nullptr, nullptr},
    {},
};

sysctl_table reboot_root_table[] = {
    {"kernel", nullptr, 0, 0555, reboot_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

__init_text int reboot_sysctl_init()
{
    (void)register_sysctl_table(reboot_root_table);
    return 0;
}
device_initcall(reboot_sysctl_init);

}  // namespace

int register_reboot_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&reboot_chain, nb);
}

int unregister_reboot_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&reboot_chain, nb);
}

int devm_register_reboot_notifier(device* dev, notifier_block* nb)
{
    auto** rcnb = static_cast<notifier_block**>(
        devres_alloc(devm_unregister_reboot_notifier, sizeof(notifier_block*), GFP_KERNEL));
    if (!rcnb)
        return -ENOMEM;
    int ret = register_reboot_notifier(nb);
    if (ret) {
        devres_free(rcnb);
        return ret;
    }
    *rcnb = nb;
    devres_add(dev, rcnb);
    return 0;
}

int register_restart_handler(notifier_block* nb)
{
    irq_save_guard irq;
    notifier_block** p = &restart_chain;
    while (*p) {
        if (WARN_ON(*p == nb))
            return -EEXIST;
        if ((*p)->priority < nb->priority)
            break;
        p = &(*p)->next;
    }
    nb->next = *p;
    *p = nb;
    return 0;
}

int unregister_restart_handler(notifier_block* nb)
{
    irq_save_guard irq;
    for (notifier_block** p = &restart_chain; *p; p = &(*p)->next) {
        if (*p == nb) {
            *p = nb->next;
            return 0;
        }
    }
    return -ENOENT;
}

void restart_handlers_run(char* cmd)
{
    irq_save_guard irq;
    for (notifier_block* nb = restart_chain; nb;) {
        notifier_block* next = nb->next;
        int ret = nb->notifier_call(nb, static_cast<unsigned long>(restart_mode), cmd);
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next;
    }
}

void kernel_restart(char* cmd)
{
    restart_prepare(cmd);
    migrate_to_reboot_cpu();
    syscore_run_shutdown();
    if (!cmd)
        pr_emerg("reboot: Restarting system\n");
    else
        pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
    kmsg_dump_run(KMSG_DUMP_RESTART);
    arch_machine_restart(cmd);
}

void kernel_halt()
{
    shutdown_prepare(SYS_HALT, SYSTEM_HALT);
    migrate_to_reboot_cpu();
    syscore_run_shutdown();
    pr_emerg("reboot: System halted\n");
    kmsg_dump_run(KMSG_DUMP_HALT);
    arch_machine_halt();
}

void kernel_power_off()
{
    shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF);
    if (pm_power_off_prepare)
        pm_power_off_prepare();
    migrate_to_reboot_cpu();
    syscore_run_shutdown();
    pr_emerg("reboot: Power down\n");
    kmsg_dump_run(KMSG_DUMP_POWEROFF);
    machine_power_off();
}

void emergency_restart()
{
    kmsg_dump_run(KMSG_DUMP_EMERG);
    arch_machine_restart(nullptr);
}

void reboot_mode_for_panic()
{
    if (panic_reboot_mode != REBOOT_UNDEFINED)
        restart_mode = panic_reboot_mode;
}

void orderly_poweroff(bool force)
{
    if (force)
        poweroff_forced = true;
    schedule_work(&poweroff_work);
}

void orderly_reboot() { schedule_work(&reboot_work); }

long sys_reboot(u32 magic1, u32 magic2, u32 cmd, void __user* arg)
{
    pid_namespace* pid_ns = task_active_pid_ns(current);
    if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
        return -EPERM;
    if (magic1 != REBOOT_MAGIC1 || !magic2_valid(magic2))
        return -EINVAL;
    // Inside a child pid namespace the request ends that namespace's init instead.
    if (int err = pid_ns_reboot_reaper(pid_ns, cmd))
        return err;

    if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
        cmd = REBOOT_CMD_HALT;

    mutex_guard m(&system_state_mutex);
    switch (cmd) {
    case REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
        return 0;
    case REBOOT_CMD_CAD_ON:
        ctrl_alt_del_reboots = 1;
        return 0;
    case REBOOT_CMD_CAD_OFF:
        ctrl_alt_del_reboots = 0;
        return 0;
    case REBOOT_CMD_HALT:
        kernel_halt();
        m.unlock();
        do_exit(0);
    case REBOOT_CMD_POWER_OFF:
        kernel_power_off();
        m.unlock();
        do_exit(0);
    case REBOOT_CMD_RESTART2: {
        char buffer[256];
        if (copy_user_text(buffer, static_cast<const char __user*>(arg), sizeof(buffer)))
            return -EFAULT;
        kernel_restart(buffer);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int reboot_option(char* text)
{
    reboot_option_default = 0;
    for (char* p = text; p && *p;) {
        reboot_mode* mode = &restart_mode;
        if (strncmp(p, "panic_", 6) == 0) {
            mode = &panic_reboot_mode;
            p += 6;
        }
        switch (*p) {
        case 'w':
            *mode = REBOOT_WARM;
            break;
        case 'c':
            *mode = REBOOT_COLD;
            break;
        case 'h':
            *mode = REBOOT_HARD;
            break;
        case 's': {
            const char* digits = nullptr;
            if (p[1] >= '0' && p[1] <= '9')
                digits = p + 1;
            else if (p[1] == 'm' && p[2] == 'p' && p[3] >= '0' && p[3] <= '9')
                digits = p + 3;
            if (!digits) {
                *mode = REBOOT_SOFT;
                break;
            }
            int cpu = 0;
            // Any number past the single CPU is refused alike; stop counting before it overflows.
            for (; *digits >= '0' && *digits <= '9' && cpu < 100000; digits++)
                cpu = cpu * 10 + (*digits - '0');
            reboot_on_cpu = cpu;
            if (reboot_on_cpu != 0) {
                pr_err("reboot: Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n",
                       reboot_on_cpu, 1);
                reboot_on_cpu = 0;
            }
            break;
        }
        case 'g':
            *mode = REBOOT_GPIO;
            break;
        case 'a':
        case 'b':
        case 'e':
        case 'k':
        case 'p':
        case 't':
            reboot_method = *p;
            break;
        case 'f':
            reboot_forced = 1;
            break;
        default:
            break;
        }
        p = strchr(p, ',');
        if (p)
            p++;
    }
    return 1;
}

}  // namespace varnu

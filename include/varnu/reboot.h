// Restarting, halting and powering off the machine.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

struct device;
struct notifier_block;

// Events of the reboot notifier chain.
constexpr unsigned long SYS_RESTART = 1;
constexpr unsigned long SYS_HALT = 2;
constexpr unsigned long SYS_POWER_OFF = 3;

// System states past running.
constexpr int SYSTEM_HALT = 3;
constexpr int SYSTEM_POWER_OFF = 4;
constexpr int SYSTEM_RESTART = 5;

enum reboot_mode : int {
    REBOOT_UNDEFINED = -1,
    REBOOT_COLD = 0,
    REBOOT_WARM = 1,
    REBOOT_HARD = 2,
    REBOOT_SOFT = 3,
    REBOOT_GPIO = 4,
};

extern reboot_mode restart_mode;
extern reboot_mode panic_reboot_mode;
extern int reboot_option_default;
extern char reboot_method;
extern int reboot_forced;
extern int reboot_on_cpu;
extern int ctrl_alt_del_reboots;
extern char poweroff_cmd[256];

// Platform hooks; null when the board has none.
extern void (*pm_power_off)();
extern void (*pm_power_off_prepare)();

int register_reboot_notifier(notifier_block* nb);
int unregister_reboot_notifier(notifier_block* nb);
[[nodiscard]] int devm_register_reboot_notifier(device* dev, notifier_block* nb);
// Handlers offering a way to reset the machine, highest priority first; each is called with
// the restart mode and the command and returns to let the next one try.
int register_restart_handler(notifier_block* nb);
int unregister_restart_handler(notifier_block* nb);
// Called by the architecture's machine restart.
void restart_handlers_run(char* cmd);

// These return only when the machine could not be stopped.
void kernel_restart(char* cmd);
void kernel_halt();
void kernel_power_off();
void orderly_poweroff(bool force);
void orderly_reboot();

// Restarts at once: no notifiers, no device shutdown (panic and SysRq use it).
__noreturn void emergency_restart();
// Panic's restart uses the panic mode when "reboot=" chose one.
void reboot_mode_for_panic();

[[nodiscard]] long sys_reboot(u32 magic1, u32 magic2, u32 cmd, void __user* arg);
// The "reboot=" option; always consumed.
int reboot_option(char* text);

// The architecture's machine operations; they do not return.
__noreturn void arch_machine_restart(char* cmd);
__noreturn void arch_machine_halt();
__noreturn void machine_power_off();

}  // namespace varnu

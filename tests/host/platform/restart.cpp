// The host has no machine to restart, halt or power off: a test that expects one of them sets
// its hook (see host_machine.h); without one the operation traps.
#include <host_machine.h>
#include <varnu/reboot.h>

namespace varnu {

void (*host::machine_restart_hook)(char* cmd);
void (*host::machine_halt_hook)();
void (*host::machine_power_off_hook)();

void arch_machine_restart(char* cmd)
{
    if (host::machine_restart_hook)
        host::machine_restart_hook(cmd);
    __builtin_trap();
}

void arch_machine_halt()
{
    if (host::machine_halt_hook)
        host::machine_halt_hook();
    __builtin_trap();
}

void machine_power_off()
{
    if (host::machine_power_off_hook)
        host::machine_power_off_hook();
    __builtin_trap();
}

}  // namespace varnu

// The host has no machine to restart: a test that expects a restart sets
// host::machine_restart_hook (see host_clock.h); without one the restart traps.
#include <host_clock.h>
#include <varnu/reboot.h>

namespace varnu {

void (*host::machine_restart_hook)(char* cmd);

void arch_machine_restart(char* cmd)
{
    if (host::machine_restart_hook)
        host::machine_restart_hook(cmd);
    __builtin_trap();
}

}  // namespace varnu

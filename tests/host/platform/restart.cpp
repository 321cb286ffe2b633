// The host has no machine to restart: a test that expects a restart defines its own
// arch_machine_restart, which then takes the place of this one.
#include <varnu/reboot.h>

namespace varnu {

void arch_machine_restart(char* cmd)
{
    __builtin_trap();
}

}  // namespace varnu

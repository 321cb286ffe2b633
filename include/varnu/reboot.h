// Restarting the machine.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

// Restarts at once: no notifiers, no device shutdown (panic and SysRq use it).
__noreturn void emergency_restart();

// The architecture's machine restart (command text or null); does not return.
__noreturn void arch_machine_restart(char* cmd);

}  // namespace varnu

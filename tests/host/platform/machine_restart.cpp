// Host stand-in for the architecture's machine restart. The host has no machine to restart:
// reaching it is a fault unless the test provides its own (the panic and reboot tests do).
#include <varnu/reboot.h>

namespace varnu {

void arch_machine_restart(char* cmd) { __builtin_trap(); }

}  // namespace varnu

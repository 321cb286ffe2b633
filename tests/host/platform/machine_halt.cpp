// Host stand-ins for the architecture's machine halt and power-off, kept apart from the
// restart so that a test providing only its own restart still links these.
#include <varnu/reboot.h>

namespace varnu {

void arch_machine_halt() { __builtin_trap(); }
void machine_power_off() { __builtin_trap(); }

}  // namespace varnu

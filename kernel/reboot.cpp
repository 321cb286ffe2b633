// Restart paths. PLACEHOLDER until reboot control is built: only the emergency restart that
// panic needs, without the message dumpers (none exist yet).
#include <varnu/compiler.h>
#include <varnu/reboot.h>

namespace varnu {

void emergency_restart()
{
    arch_machine_restart(nullptr);
}

}  // namespace varnu

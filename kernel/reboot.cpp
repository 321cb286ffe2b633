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

#ifdef VARNU_HOST
namespace varnu {
// The host build has no machine to restart; a test that expects a restart provides its own.
__weak void arch_machine_restart(char* cmd)
{
    __builtin_trap();
}
}  // namespace varnu
#endif

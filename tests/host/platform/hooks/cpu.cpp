// CPU hotplug states with the host tests' hooks (host_hooks.h).
#include "kernel/cpu.cpp"

#include <host_hooks.h>

namespace varnu {

cpuhp_cpu_state* cpuhp_boot_state() { return &boot_cpu; }
void cpuhp_test_reset()
{
    memset(states, 0, sizeof(states));
    states_named = false;
    boot_cpu = {CPUHP_ONLINE, CPUHP_ONLINE, -1};
    mitigations_mode = 1;
}

}  // namespace varnu

// The switch framework with the host tests' hooks (host_hooks.h): its identifier counter and
// its family's number.
#include "drivers/net/phy/kestrune.cpp"

#include <host_hooks.h>

namespace varnu {

int switch_host_counter()
{
    mutex_guard g(&switch_list_lock);
    return switch_counter;
}

int switch_host_family_id() { return int(switch_family.id); }

void switch_host_set_counter(int value)
{
    mutex_guard g(&switch_list_lock);
    switch_counter = value;
}

}  // namespace varnu

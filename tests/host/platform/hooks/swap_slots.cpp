// The swap slot caches with the host tests' reset (host_hooks.h): inactive and disabled,
// with whatever the cache held given back, so that a case starts from the hysteresis' low
// side whatever ran before it.
#include "mm/swap_slots.cpp"

#include <host_hooks.h>

namespace varnu {

void swap_slots_host_reset()
{
    if (swp_slots.slots)
        drain_slots_cache_cpu(0, SLOTS_CACHE | SLOTS_CACHE_RET, false);
    swap_slot_cache_active = false;
    swap_slot_cache_enabled = false;
}

}  // namespace varnu

// Host tests of maps: the free of a map made outside the map core, and a map type of the
// test's own in an empty entry of the map-type table (tests/host/platform/hooks/bpf_map.cpp).
#pragma once

#include <varnu/bpf.h>

namespace varnu::host {

// Frees a map made by its type's alloc outside the map core, returning its memory charge as
// the core's free does.
inline void bpf_map_free_unowned(varnu::bpf_map* map)
{
    varnu::bpf_map_charge mem;
    varnu::bpf_map_charge_move(&mem, &map->memory);
    map->ops->free(map);
    varnu::bpf_map_uncharge_memlock(&mem);
}

// Puts `ops` at `type` and returns what was there.
const varnu::bpf_map_ops* bpf_map_type_swap(u32 type, const varnu::bpf_map_ops* ops);

}  // namespace varnu::host

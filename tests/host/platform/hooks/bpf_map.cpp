// The map core with the host tests' type-table swap (host_bpf.h).
#include "kernel/bpf/map.cpp"

#include <host_bpf.h>

namespace varnu {

const bpf_map_ops* host::bpf_map_type_swap(u32 type, const bpf_map_ops* ops)
{
    const bpf_map_ops* old = bpf_map_types[type];
    bpf_map_types[type] = ops;
    return old;
}

}  // namespace varnu

// What the device maps and the CPU map share: the u32 keys and values, the update flags, the
// index walk, and the per-CPU flush lists whose links tell by a null prev that a bulk queue
// is on no list.
#pragma once

#include <varnu/bpf.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/list.h>
#include <varnu/percpu.h>
#include <varnu/string.h>

namespace varnu {

constexpr unsigned XDP_MAP_POSSIBLE_CPUS = NR_CPUS;
// A frame may carry one VLAN tag beyond the target's MTU and link header.
constexpr unsigned XDP_VLAN_HLEN = 4;

inline u32 xdp_map_key(const void* key)
{
    u32 k;
    memcpy(&k, key, sizeof(k));
    return k;
}

inline void xdp_map_put_key(void* key, u32 k) { memcpy(key, &k, sizeof(k)); }

// Updates take 0, BPF_ELEM_NOEXIST or BPF_ELEM_EXIST, nothing in the high word.
inline int xdp_map_check_update_flags(u64 flags)
{
    return (flags >> 32) || u32(flags) > BPF_ELEM_EXIST ? -EINVAL : 0;
}

// One empty list head per CPU, or null.
inline list_head* xdp_map_flush_lists_alloc()
{
    auto* lists = static_cast<list_head*>(__alloc_percpu_gfp(sizeof(list_head), alignof(list_head) < 4 ? 4 : alignof(list_head),
                                                             GFP_USER | __GFP_NOWARN));
    if (lists)
        for (unsigned cpu = 0; cpu < XDP_MAP_POSSIBLE_CPUS; cpu++)
            list_init(per_cpu_ptr(lists, cpu));
    return lists;
}

inline void xdp_flush_node_init(list_head* n) { n->next = n->prev = nullptr; }
inline bool xdp_flush_node_linked(const list_head* n) { return n->prev != nullptr; }
inline void xdp_flush_node_unlink(list_head* n)
{
    if (!xdp_flush_node_linked(n))
        return;
    list_unlink(n);
    xdp_flush_node_init(n);
}

}  // namespace varnu

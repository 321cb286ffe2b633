// The LRU of the LRU hash maps: it hands out free elements and, when none is free, takes
// elements that were not used recently out of the hash table through the map's delete
// callback. Common form: one LRU list shared by all CPUs, with a per-CPU local list of free
// nodes (taken from the common list 128 at a time) and of nodes handed out since the CPU's
// last refill ("pending"). Per-CPU form: one independent LRU list per CPU.
//
// Nodes are embedded in the map's elements; nothing here allocates after init.
// Lock order: a local list's lock, then the common list's lock. The delete callback takes a
// bucket lock while an LRU lock is held, so the map never pops with a bucket lock held.
#pragma once

#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

enum bpf_lru_list_type : u8 {
    BPF_LRU_LIST_T_ACTIVE = 0,
    BPF_LRU_LIST_T_INACTIVE = 1,
    BPF_LRU_LIST_T_FREE = 2,
    BPF_LRU_LOCAL_LIST_T_FREE = 3,
    BPF_LRU_LOCAL_LIST_T_PENDING = 4,
};
constexpr unsigned NR_BPF_LRU_LIST_T = 3;
constexpr unsigned NR_BPF_LRU_LIST_COUNT = 2;
constexpr unsigned NR_BPF_LRU_LOCAL_LIST_T = 2;

struct bpf_lru_node {
    list_head list;
    u16 cpu;
    u8 type;  // bpf_lru_list_type
    u8 ref;   // set by lookups, cleared when the node moves between lists
};
IMAGE_LAYOUT_ASSERT(sizeof(bpf_lru_node) == 12);

struct bpf_lru_list {
    list_head lists[NR_BPF_LRU_LIST_T];       // by type: active, inactive, free
    u32 counts[NR_BPF_LRU_LIST_COUNT];        // nodes on the active and the inactive list
    list_head* next_inactive_rotation;        // where the next inactive rotation starts
    spinlock lock;                            // taken with interrupts disabled
};

struct bpf_lru_locallist {
    list_head lists[NR_BPF_LRU_LOCAL_LIST_T];  // local free, local pending
    u16 next_steal;
    spinlock lock;
};

struct bpf_common_lru {
    bpf_lru_list lru_list;
    bpf_lru_locallist* local_list;  // per CPU
};

// true when it removed the node's element from the hash table.
using del_from_htab_func = bool (*)(void* arg, bpf_lru_node* node);

struct bpf_lru {
    union {
        bpf_common_lru common_lru;
        bpf_lru_list* percpu_lru;  // per CPU
    };
    del_from_htab_func del_from_htab;
    void* del_arg;
    u32 hash_offset;  // from the node to the element's 32-bit hash
    u32 nr_scans;     // nodes examined per rotation or shrink pass
    bool percpu;
};

// 0 or -ENOMEM.
[[nodiscard]] int bpf_lru_init(bpf_lru* lru, bool percpu, u32 hash_offset, del_from_htab_func del_from_htab,
                               void* del_arg);
// Hands `count` nodes, at `node_offset` in elements `elem_size` apart from `area`, to the LRU
// as free.
void bpf_lru_populate(bpf_lru* lru, void* area, u32 node_offset, u32 elem_size, u32 count);
void bpf_lru_destroy(bpf_lru* lru);
// A free node, recorded as in use, with `hash` stored at the hash offset; null when none is
// free and no element could be taken from the table.
[[nodiscard]] bpf_lru_node* bpf_lru_pop_free(bpf_lru* lru, u32 hash);
void bpf_lru_push_free(bpf_lru* lru, bpf_lru_node* node);

// Lookups mark a node as used; the store happens only when it changes the byte, so that a
// hot element's line is not written on every lookup.
inline void bpf_lru_node_set_ref(bpf_lru_node* node)
{
    if (!READ_ONCE(node->ref))
        WRITE_ONCE(node->ref, u8(1));
}

}  // namespace varnu

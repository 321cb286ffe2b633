// The longest-prefix-match trie (map type 11): values stored under prefixes of a fixed-width
// bit string, a lookup answering with the longest stored prefix that covers the key.
//
// A binary trie with path compression: every node carries a whole prefix, and a node without a
// value (intermediate) exists only where two stored prefixes diverge, so it always has two
// children. Along any path prefix lengths strictly increase and a child's prefix extends its
// parent's; the child index is the key bit just past the parent's prefix.
//
// Lookups and get-next-key walk under RCU without a lock. Updates and deletes hold the trie's
// lock with interrupts disabled (programs may update from any context) and publish each node
// only once it is complete, so a reader always sees a valid trie; displaced nodes are freed
// after a grace period.

#include "map_types.h"
#include <uapi/varnu/capability.h>
#include <varnu/bpf.h>
#include <varnu/btf.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 LPM_NODE_FLAG_INTERMEDIATE = 1;
constexpr u32 LPM_DATA_SIZE_MAX = 256;
constexpr u32 LPM_KEY_SIZE_MIN = 4 + 1;
constexpr u32 LPM_KEY_SIZE_MAX = 4 + LPM_DATA_SIZE_MAX;
// 4 MiB less the largest data and the node header of the 32-bit layout.
constexpr u32 LPM_VALUE_SIZE_MAX = (4u << 20) - LPM_DATA_SIZE_MAX - 24;
constexpr u32 LPM_CREATE_FLAG_MASK = BPF_MAPF_NO_PREALLOC | BPF_MAPF_NUMA_NODE | BPF_MAPF_RDONLY |
                                     BPF_MAPF_WRONLY | BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG;
constexpr u32 LPM_PROG_ACCESS_FLAGS = BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG;
constexpr u32 BTF_KIND_STRUCT_ID = 4;

struct lpm_trie_node {
    rcu_head rcu;
    lpm_trie_node* child[2];
    u32 prefixlen;
    u32 flags;
    u8 data[];  // data_size bytes, then the value unless intermediate
};

// The user-visible key: the prefix length in the machine's order, then the data bytes.
struct lpm_trie_key {
    u32 prefixlen;
    u8 data[];
};

struct lpm_trie {
    bpf_map map;
    lpm_trie_node* root;  // written under lock, read under RCU
    u32 n_entries;        // nodes with a value; under lock
    u32 max_prefixlen;
    u32 data_size;
    spinlock lock;
};

lpm_trie* to_trie(bpf_map* map) { return container_of(map, &lpm_trie::map); }

bool is_intermediate(const lpm_trie_node* node) { return node->flags & LPM_NODE_FLAG_INTERMEDIATE; }

u8* node_value(const lpm_trie* trie, lpm_trie_node* node) { return node->data + trie->data_size; }

// Bit `index` of the data, most significant bit first.
u32 extract_bit(const u8* data, u32 index)
{
    return (data[index / 8] >> (7 - index % 8)) & 1;
}

// The number of leading data bits that `node` and `key` share, capped at the shorter of the
// two prefix lengths. The data is compared a word at a time where it can be.
u32 longest_prefix_match(const lpm_trie* trie, const lpm_trie_node* node, const lpm_trie_key* key)
{
    u32 limit = min(node->prefixlen, key->prefixlen);
    u32 prefixlen = 0;
    u32 i = 0;
    auto step = [&](u32 diff, u32 width) -> bool {
        prefixlen += diff ? u32(__builtin_clz(diff)) - (32 - width) : width;
        return prefixlen >= limit || diff;
    };
    while (trie->data_size >= i + 4) {
        u32 diff = get_unaligned_be32(node->data + i) ^ get_unaligned_be32(key->data + i);
        if (step(diff, 32))
            return min(prefixlen, limit);
        i += 4;
    }
    if (trie->data_size >= i + 2) {
        u32 a = u32(node->data[i]) << 8 | node->data[i + 1];
        u32 b = u32(key->data[i]) << 8 | key->data[i + 1];
        if (step(a ^ b, 16))
            return min(prefixlen, limit);
        i += 2;
    }
    if (trie->data_size >= i + 1) {
        if (step(u32(node->data[i] ^ key->data[i]), 8))
            return min(prefixlen, limit);
    }
    return prefixlen;
}

lpm_trie_node* node_alloc(const lpm_trie* trie, const void* value)
{
    size_t size = sizeof(lpm_trie_node) + trie->data_size;
    if (value)
        size += trie->map.value_size;
    auto* node = static_cast<lpm_trie_node*>(kmalloc(size, GFP_ATOMIC | __GFP_NOWARN));
    if (!node)
        return nullptr;
    node->child[0] = node->child[1] = nullptr;
    node->flags = 0;
    if (value)
        memcpy(node->data + trie->data_size, value, trie->map.value_size);
    return node;
}

void* trie_lookup_elem(bpf_map* map, const void* k)
{
    lpm_trie* trie = to_trie(map);
    const auto* key = static_cast<const lpm_trie_key*>(k);
    lpm_trie_node* found = nullptr;
    for (lpm_trie_node* node = rcu_dereference(trie->root); node;) {
        u32 matchlen = longest_prefix_match(trie, node, key);
        if (matchlen == trie->max_prefixlen) {
            found = node;
            break;
        }
        if (matchlen < node->prefixlen)
            break;
        if (!is_intermediate(node))
            found = node;
        node = rcu_dereference(node->child[extract_bit(key->data, node->prefixlen)]);
    }
    return found ? node_value(trie, found) : nullptr;
}

int trie_update_elem(bpf_map* map, const void* k, const void* value, u64 flags)
{
    lpm_trie* trie = to_trie(map);
    const auto* key = static_cast<const lpm_trie_key*>(k);
    if (flags > BPF_ELEM_EXIST)  // also any bit of the high word
        return -EINVAL;
    if (key->prefixlen > trie->max_prefixlen)
        return -EINVAL;

    spin_lock_irqsave_guard guard(&trie->lock);
    if (trie->n_entries == trie->map.max_entries)
        return -ENOSPC;
    lpm_trie_node* new_node = node_alloc(trie, value);
    if (!new_node)
        return -ENOMEM;
    trie->n_entries++;
    new_node->prefixlen = key->prefixlen;
    memcpy(new_node->data, key->data, trie->data_size);

    // The slot where the new prefix belongs: the first node that is not a proper ancestor of it.
    lpm_trie_node** slot = &trie->root;
    lpm_trie_node* node;
    u32 matchlen = 0;
    while ((node = *slot)) {
        matchlen = longest_prefix_match(trie, node, key);
        if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen ||
            node->prefixlen == trie->max_prefixlen)
            break;
        slot = &node->child[extract_bit(key->data, node->prefixlen)];
    }

    if (!node) {
        rcu_assign_pointer(*slot, new_node);
        return 0;
    }
    if (node->prefixlen == matchlen) {
        // The same prefix: the new node takes the old one's place and children.
        new_node->child[0] = node->child[0];
        new_node->child[1] = node->child[1];
        if (!is_intermediate(node))
            trie->n_entries--;
        rcu_assign_pointer(*slot, new_node);
        kfree_rcu(node, rcu);
        return 0;
    }
    if (matchlen == key->prefixlen) {
        // The new prefix is an ancestor of the node in the slot.
        new_node->child[extract_bit(node->data, matchlen)] = node;
        rcu_assign_pointer(*slot, new_node);
        return 0;
    }
    // The two prefixes diverge at bit `matchlen`: a node without a value joins them.
    lpm_trie_node* im = node_alloc(trie, nullptr);
    if (!im) {
        trie->n_entries--;
        kfree(new_node);
        return -ENOMEM;
    }
    im->prefixlen = matchlen;
    im->flags = LPM_NODE_FLAG_INTERMEDIATE;
    memcpy(im->data, node->data, trie->data_size);
    u32 bit = extract_bit(key->data, matchlen);
    im->child[bit] = new_node;
    im->child[bit ^ 1] = node;
    rcu_assign_pointer(*slot, im);
    return 0;
}

int trie_delete_elem(bpf_map* map, const void* k)
{
    lpm_trie* trie = to_trie(map);
    const auto* key = static_cast<const lpm_trie_key*>(k);
    if (key->prefixlen > trie->max_prefixlen)
        return -EINVAL;

    spin_lock_irqsave_guard guard(&trie->lock);
    // The slot of the current node, its parent and the slot of the parent.
    lpm_trie_node** trim = &trie->root;
    lpm_trie_node** trim2 = trim;
    lpm_trie_node* parent = nullptr;
    lpm_trie_node* node;
    u32 matchlen = 0;
    while ((node = *trim)) {
        matchlen = longest_prefix_match(trie, node, key);
        if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
            break;
        parent = node;
        trim2 = trim;
        trim = &node->child[extract_bit(key->data, node->prefixlen)];
    }
    if (!node || node->prefixlen != key->prefixlen || node->prefixlen != matchlen || is_intermediate(node))
        return -ENOENT;

    trie->n_entries--;
    if (node->child[0] && node->child[1]) {
        // Still needed where its two subtrees part.
        node->flags |= LPM_NODE_FLAG_INTERMEDIATE;
        return 0;
    }
    if (parent && is_intermediate(parent) && !node->child[0] && !node->child[1]) {
        // The parent would be left with one child: its other child takes its place.
        lpm_trie_node* sibling = node == parent->child[0] ? parent->child[1] : parent->child[0];
        rcu_assign_pointer(*trim2, sibling);
        kfree_rcu(parent, rcu);
        kfree_rcu(node, rcu);
        return 0;
    }
    rcu_assign_pointer(*trim, node->child[0] ? node->child[0] : node->child[1]);
    kfree_rcu(node, rcu);
    return 0;
}

int trie_get_next_key(bpf_map* map, const void* k, void* next)
{
    lpm_trie* trie = to_trie(map);
    const auto* key = static_cast<const lpm_trie_key*>(k);
    auto* next_key = static_cast<lpm_trie_key*>(next);

    lpm_trie_node* search_root = rcu_dereference(trie->root);
    if (!search_root)
        return -ENOENT;
    lpm_trie_node* next_node = nullptr;
    if (key && key->prefixlen <= trie->max_prefixlen) {
        // The path to the key, one node per prefix length at most.
        u32 depth = trie->max_prefixlen + 1;
        auto** stack = static_cast<lpm_trie_node**>(
            kmalloc_array(depth, sizeof(lpm_trie_node*), GFP_ATOMIC | __GFP_NOWARN));
        if (!stack)
            return -ENOMEM;
        u32 top = 0;
        lpm_trie_node* node = search_root;
        u32 matchlen = 0;
        while (node && top < depth) {
            stack[top++] = node;
            matchlen = longest_prefix_match(trie, node, key);
            if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
                break;
            node = rcu_dereference(node->child[extract_bit(key->data, node->prefixlen)]);
        }
        bool present = node && !is_intermediate(node) && node->prefixlen == key->prefixlen &&
                       matchlen == key->prefixlen;
        if (present) {
            // Post-order: the next key is the leftmost node of the right sibling subtree, or
            // the first ancestor with a value.
            search_root = nullptr;
            for (u32 i = top - 1; i > 0 && !search_root && !next_node; i--) {
                lpm_trie_node* up = stack[i - 1];
                lpm_trie_node* right = rcu_dereference(up->child[1]);
                if (rcu_dereference(up->child[0]) == stack[i] && right)
                    search_root = right;
                else if (!is_intermediate(up))
                    next_node = up;
            }
            if (!search_root && !next_node) {
                kfree(stack);
                return -ENOENT;
            }
        }
        kfree(stack);
    }
    if (!next_node) {
        // The leftmost node with a value at the bottom of the subtree.
        for (lpm_trie_node* node = search_root; node;) {
            lpm_trie_node* left = rcu_dereference(node->child[0]);
            if (is_intermediate(node)) {
                node = left;
                continue;
            }
            next_node = node;
            node = left ? left : rcu_dereference(node->child[1]);
        }
        if (!next_node)
            return -ENOENT;
    }
    next_key->prefixlen = next_node->prefixlen;
    memcpy(next_key->data, next_node->data, trie->data_size);
    return 0;
}

bpf_map* trie_alloc(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    if (!capable(CAP_SYS_ADMIN))
        return ERR_PTR<bpf_map>(-EPERM);
    if (a.max_entries == 0 || !(a.map_flags & BPF_MAPF_NO_PREALLOC) || (a.map_flags & ~LPM_CREATE_FLAG_MASK) ||
        (a.map_flags & LPM_PROG_ACCESS_FLAGS) == LPM_PROG_ACCESS_FLAGS || a.key_size < LPM_KEY_SIZE_MIN ||
        a.key_size > LPM_KEY_SIZE_MAX || a.value_size < 1 || a.value_size > LPM_VALUE_SIZE_MAX)
        return ERR_PTR<bpf_map>(-EINVAL);

    auto* trie = static_cast<lpm_trie*>(kzalloc(sizeof(lpm_trie), GFP_USER | __GFP_NOWARN));
    if (!trie)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_fill_from_attr(&trie->map, attr);
    trie->data_size = a.key_size - u32(sizeof(lpm_trie_key));
    trie->max_prefixlen = trie->data_size * 8;
    spin_lock_init(&trie->lock);

    u64 cost = u64(a.max_entries) * (sizeof(lpm_trie_node) + trie->data_size + a.value_size) + sizeof(lpm_trie);
    bpf_map_charge mem{};
    int err = bpf_map_charge_memlock(&mem, cost);
    if (err) {
        kfree(trie);
        return ERR_PTR<bpf_map>(err);
    }
    bpf_map_charge_move(&trie->map.memory, &mem);
    return &trie->map;
}

void trie_free(bpf_map* map)
{
    lpm_trie* trie = to_trie(map);
    // Programs that may still walk the trie finish first; then nothing else can reach it.
    synchronize_rcu();
    // Free one node without children at a time, clearing the slot that led to it.
    while (trie->root) {
        lpm_trie_node** slot = &trie->root;
        for (;;) {
            lpm_trie_node* node = *slot;
            if (node->child[0]) {
                slot = &node->child[0];
            } else if (node->child[1]) {
                slot = &node->child[1];
            } else {
                kfree(node);
                *slot = nullptr;
                break;
            }
        }
    }
    kfree(trie);
}

// The key embeds the prefix length with the data, so its type must be a structure.
int trie_check_btf(const bpf_map*, const btf* btf, u32 key_type_id, u32)
{
    const btf_type* key_type = btf_type_at(btf, key_type_id);
    return key_type && btf_type_kind(key_type) == BTF_KIND_STRUCT_ID ? 0 : -EINVAL;
}

}  // namespace

const bpf_map_ops trie_map_ops = {
    .alloc = trie_alloc,
    .free = trie_free,
    .get_next_key = trie_get_next_key,
    .lookup = trie_lookup_elem,
    .update = trie_update_elem,
    .delete_elem = trie_delete_elem,
    .check_btf = trie_check_btf,
};

}  // namespace varnu

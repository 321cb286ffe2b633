// A neighbour table of a test protocol (family 12) with 4-byte keys and the address-resolution
// protocol's default parameters, whose entries drop what they would send: for the cases that
// reach neighbour messages through routing netlink (in the test image, the host tests and the
// request fuzz harness). It sits in the registry slot that no protocol of this system uses.
#pragma once

#include <net/neighbour.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu::neightable_test {

constexpr int FAMILY = 12;
constexpr int SLOT = NEIGH_DN_TABLE;

inline int drop_output(neighbour*, skbuff* skb)
{
    kfree_skb(skb);
    return 0;
}
inline void drop_packet(neighbour*, skbuff* skb)
{
    kfree_skb(skb);
}
inline const neigh_resolver_ops resolver = {
    .family = FAMILY,
    .solicit = drop_packet,
    .report_unreachable = drop_packet,
    .slow_output = drop_output,
    .fast_output = drop_output,
};
inline u32 hash(const void* key, const net_device*, const u32* rnd)
{
    u32 k;
    memcpy(&k, key, 4);
    return k * rnd[0];
}
inline bool key_equal(const neighbour* n, const void* key)
{
    return !memcmp(n->key, key, 4);
}
inline int construct(neighbour* n)
{
    n->resolver_ops = &resolver;
    n->output_fn = drop_output;
    return 0;
}

// The settings a request may change, as at start.
inline void reset_settings(neigh_table* tbl)
{
    const int defaults[NEIGH_VAR_COUNT] = {3, 3, 0, 0, 250, 7500, 1250, 15000, 180224, 64, 250, 200, 250};
    memcpy(tbl->params.values, defaults, sizeof(defaults));
    tbl->params.values_set = 0;
    tbl->gc_interval = 7500;
    tbl->gc_thresh1 = 128;
    tbl->gc_thresh2 = 512;
    tbl->gc_thresh3 = 1024;
}

// Fills a zeroed table and registers it in SLOT; neigh_table_clear(SLOT, tbl) undoes it.
inline void start(neigh_table* tbl, const char* id)
{
    tbl->family = FAMILY;
    tbl->key_len = 4;
    tbl->hash = hash;
    tbl->key_equal = key_equal;
    tbl->constructor = construct;
    tbl->id = id;
    reset_settings(tbl);
    neigh_table_init(SLOT, tbl);
}

}  // namespace varnu::neightable_test

// Destination-cache entries: the routing decision a packet carries (output device, delivery
// functions, metrics), the per-family operations behind it, metadata entries that carry
// per-packet tunnel information, and the per-CPU route cache of tunnels.
//
// Families embed `dst` first in their route records. A socket buffer points to its entry
// through `dst_ref`, whose bit 0 marks a borrowed (uncounted) reference.
//
// Lifetime: an entry lives until its last reference goes; dst_release frees it after an RCU
// grace period, so that readers that found it under RCU without a reference may finish.
// `refcnt` and `metrics_word` change only by atomic read-modify-write (the metrics word only
// by compare-and-swap, so racing writers agree on one private block).
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct net_namespace;
struct sock;
struct skbuff;
struct neighbour;
struct kmem_cache;
struct xfrm_state;
struct lwtunnel_state;
struct dst_family_ops;

// `dst.flags`.
constexpr u16 DST_HOST_ONLY = 0x0001;
constexpr u16 DST_NO_TRANSFORM = 0x0002;
constexpr u16 DST_NO_POLICY = 0x0004;
constexpr u16 DST_UNCOUNTED = 0x0008;
constexpr u16 DST_FAKE_ROUTE = 0x0010;  // the bridge's placeholder route, never a real decision
constexpr u16 DST_IS_METADATA = 0x0080;

// `staleness` values.
constexpr s16 DST_OBSOLETE_NONE = 0;
constexpr s16 DST_OBSOLETE_DEAD = 2;

// `metrics_word` flag bits.
constexpr unsigned long DST_METRICS_READ_ONLY = 0x1;
constexpr unsigned long DST_METRICS_REFCOUNTED = 0x2;
constexpr unsigned long DST_METRICS_FLAGS = 0x3;

constexpr unsigned DST_METRIC_COUNT = 17;

struct dst_metric_block {
    u32 metrics[DST_METRIC_COUNT];
    atomic_t refcnt;
};
static_assert(sizeof(dst_metric_block) == 72);

extern const dst_metric_block dst_default_metrics;

struct dst {
    net_device* netdev;  // counted while set
    const dst_family_ops* family_ops;
    unsigned long metrics_word;
    unsigned long expiry;  // jiffies, 0 for none
    xfrm_state* ipsec_state;
    int (*input_fn)(skbuff* skb);
    int (*output_fn)(net_namespace* ns, sock* sk, skbuff* skb);
    u16 flags;
    s16 staleness;
    u16 header_room;
    u16 trailer_room;
    s32 use_count;
    unsigned long last_used;
    lwtunnel_state* lwtstate;
    rcu_head rcu;
    s16 error;
    u32 class_id;
    atomic_t refcnt;
};

// The per-family operations; `entry_count` counts the family's live counted entries.
struct dst_family_ops {
    u16 family;
    u32 gc_thresh;
    int (*collect_garbage)(dst_family_ops* ops);
    dst* (*revalidate)(dst* entry, u32 cookie);
    unsigned (*advertised_mss)(const dst* entry);
    unsigned (*path_mtu)(const dst* entry);
    u32* (*cow_metrics)(dst* entry, unsigned long old_word);
    void (*release_entry)(dst* entry);
    void (*device_down)(dst* entry, net_device* dev, int how);
    dst* (*bad_route_hint)(dst* entry);
    void (*link_failed)(skbuff* skb);
    void (*pmtu_changed)(dst* entry, sock* sk, skbuff* skb, u32 mtu, bool confirm_neigh);
    void (*redirect_seen)(dst* entry, sock* sk, skbuff* skb);
    int (*local_send)(net_namespace* ns, sock* sk, skbuff* skb);
    neighbour* (*next_hop_lookup)(const dst* entry, skbuff* skb, const void* daddr);
    void (*confirm_next_hop)(const dst* entry, const void* daddr);
    kmem_cache* entry_cache;
    s64 entry_count;
};

// The path MTU of the entry: its family's answer, else the device's.
[[nodiscard]] unsigned dst_device_mtu(const dst* d);
// In line: every sent packet's size check asks it.
[[nodiscard]] inline unsigned dst_path_mtu(const dst* d)
{
    return d->family_ops && d->family_ops->path_mtu ? d->family_ops->path_mtu(d) : dst_device_mtu(d);
}

inline void dst_hold(dst* d)
{
    atomic_inc(&d->refcnt);
}
// A reference unless the count already reached zero (the entry is on its way out).
inline bool dst_hold_safe(dst* d)
{
    return atomic_inc_not_zero(&d->refcnt);
}
inline u32* dst_metrics_ptr(const dst* d)
{
    return reinterpret_cast<u32*>(d->metrics_word & ~DST_METRICS_FLAGS);
}
inline bool dst_metrics_read_only(const dst* d)
{
    return d->metrics_word & DST_METRICS_READ_ONLY;
}

[[nodiscard]] dst* dst_alloc(dst_family_ops* ops, net_device* dev, int initial_ref, s16 initial_staleness, u16 flags);
void dst_init(dst* d, dst_family_ops* ops, net_device* dev, int initial_ref, s16 initial_staleness, u16 flags);
void dst_release(dst* d);
void dst_release_immediate(dst* d);
dst* dst_destroy(dst* d);
void dst_dev_put(dst* d);
int dst_discard_out(net_namespace* ns, sock* sk, skbuff* skb);
int dst_discard_in(skbuff* skb);
[[nodiscard]] u32* dst_cow_metrics_generic(dst* d, unsigned long old_word);
void __dst_destroy_metrics_generic(dst* d, unsigned long old_word);

// The destination of a buffer, counted or borrowed.
inline dst* skb_dst(const skbuff* skb);
// A queued packet keeps its route: a borrowed reference becomes a counted one, or is dropped
// when the route is already going.
void skb_dst_force(skbuff* skb);

// Per-CPU route cache of a tunnel.
struct dst_cache_slot {
    unsigned long refresh_stamp;
    dst* cached_dst;  // counted
    u32 cookie;
    u8 saddr[16];
};
IMAGE_LAYOUT_ASSERT(sizeof(dst_cache_slot) == 28);

struct dst_cache {
    dst_cache_slot* slots;  // per-CPU
    unsigned long reset_stamp;
};

[[nodiscard]] int dst_cache_init(dst_cache* cache, gfp_t gfp);
void dst_cache_destroy(dst_cache* cache);
// Forgets every slot's route as of now.
void dst_cache_reset(dst_cache* cache);
[[nodiscard]] dst* dst_cache_get(dst_cache* cache);
[[nodiscard]] dst* dst_cache_get_ip4(dst_cache* cache, u32* saddr);
[[nodiscard]] dst* dst_cache_get_ip6(dst_cache* cache, u8 saddr[16]);
void dst_cache_set_ip4(dst_cache* cache, dst* entry, u32 saddr);
void dst_cache_set_ip6(dst_cache* cache, dst* entry, const u8 saddr[16], u32 cookie);

// Metadata entries. Type 0 holds an IP tunnel information record, whose route cache follows
// its key (the tunnel code owns the key's layout).
constexpr u32 METADATA_IP_TUNNEL = 0;
struct iptunnel_info_record {
    u8 key[60];
    dst_cache route_cache;
    u8 options_len;
    u8 mode;
};
struct metadata_entry {
    struct dst dst;
    u32 type;
    union {
        iptunnel_info_record tun_info;
        u8 raw[72];
    } u;
    alignas(8) u8 options[];
};
IMAGE_LAYOUT_ASSERT(sizeof(metadata_entry) == 144);

[[nodiscard]] metadata_entry* metadata_dst_alloc(unsigned options_len, u32 type, gfp_t gfp);
void metadata_dst_free(metadata_entry* md);
[[nodiscard]] metadata_entry* metadata_dst_alloc_percpu(unsigned options_len, u32 type, gfp_t gfp);
void metadata_dst_free_percpu(metadata_entry* md);

}  // namespace varnu

#include <varnu/skbuff.h>

namespace varnu {

inline dst* skb_dst(const skbuff* skb)
{
    return reinterpret_cast<dst*>(skb->dst_ref & ~1ul);
}

// The buffer lets go of its route: a counted reference is released, a borrowed one forgotten.
inline void skb_dst_drop(skbuff* skb)
{
    if (skb->dst_ref && !(skb->dst_ref & 1))
        dst_release(skb_dst(skb));
    skb->dst_ref = 0;
}

}  // namespace varnu

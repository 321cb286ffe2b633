// What the association database (xfrm_state.cpp) shares with its output lookup, larval
// associations and lifetime timers (xfrm_state_find.cpp).
#pragma once

#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/xfrm.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <varnu/byteorder.h>
#include <varnu/jhash.h>
#include <varnu/socket.h>
#include <varnu/spinlock.h>

namespace varnu {

inline bool xfrm_addr_equal(const xfrm_address* a, const xfrm_address* b, u16 family)
{
    if (family == AF_INET6)
        return a->a6[0] == b->a6[0] && a->a6[1] == b->a6[1] && a->a6[2] == b->a6[2] && a->a6[3] == b->a6[3];
    return a->a4 == b->a4;
}

inline bool xfrm_addr_any(const xfrm_address* a, u16 family)
{
    if (family == AF_INET6)
        return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
    return !a->a4;
}

// Hashes read addresses as network-order words, so both builds choose the same buckets.
inline u32 xfrm_addr_hash6(const xfrm_address* a)
{
    u32 w[4] = {be32_to_cpu(a->a6[0]), be32_to_cpu(a->a6[1]), be32_to_cpu(a->a6[2]), be32_to_cpu(a->a6[3])};
    return jhash2(w, 4, 0);
}

inline u32 xfrm_addr_pair_word(const xfrm_address* d, const xfrm_address* s, u16 family)
{
    if (family == AF_INET)
        return be32_to_cpu(d->a4) + be32_to_cpu(s->a4);
    if (family == AF_INET6)
        return xfrm_addr_hash6(d) ^ xfrm_addr_hash6(s);
    return 0;
}

inline u32 xfrm_dst_hash(const net_namespace* net, const xfrm_address* d, const xfrm_address* s, u32 reqid,
                         u16 family)
{
    u32 h = family ^ reqid ^ xfrm_addr_pair_word(d, s, family);
    return (h ^ (h >> 16)) & net->xfrm.hash_mask;
}

inline u32 xfrm_src_hash(const net_namespace* net, const xfrm_address* d, const xfrm_address* s, u16 family)
{
    u32 h = family ^ xfrm_addr_pair_word(d, s, family);
    return (h ^ (h >> 16)) & net->xfrm.hash_mask;
}

inline u32 xfrm_spi_hash(const net_namespace* net, const xfrm_address* d, u32 spi, u8 proto, u16 family)
{
    u32 b = family == AF_INET ? be32_to_cpu(d->a4) : family == AF_INET6 ? xfrm_addr_hash6(d) : 0;
    u32 h = be32_to_cpu(spi) ^ proto ^ b;
    return (h ^ (h >> 10) ^ (h >> 20)) & net->xfrm.hash_mask;
}

// The protocol selector of flushes and dumps: 0 every protocol, IPSEC_PROTO_ANY the three
// IPsec protocols, anything else that protocol.
inline bool xfrm_proto_selected(u8 proto, u8 selector) { return !selector || xfrm_id_proto_match(proto, selector); }

// Replay and lifetime counter events go out only while a key manager listens on their group.
inline bool xfrm_aevent_is_on(const net_namespace* net)
{
    sock* nlsk = READ_ONCE(net->xfrm.nlsk);
    return nlsk && netlink_has_listeners(nlsk, XFRM_GROUP_COUNTERS) > 0;
}

// xfrm_state.cpp
xfrm_state* __xfrm_state_lookup_byaddr(net_namespace* net, u32 mark, const xfrm_address* daddr,
                                            const xfrm_address* saddr, u8 proto, u16 family);
// Database lock held: the association with that SPI, with a reference, or null.
xfrm_state* __xfrm_state_lookup(net_namespace* net, u32 mark, const xfrm_address* daddr, u32 spi, u8 proto,
                                u16 family);
// After an insertion: queues the resize when the new entry collided and the tables are full.
void xfrm_hash_grow_check(net_namespace* net, bool collided);

// xfrm_state_find.cpp
hrtimer_restart xfrm_state_lifetime_timer(hrtimer* t);
void xfrm_replay_timer_handler(wheel_timer* t);
// Database lock held.
xfrm_state* __xfrm_find_acq_byseq(net_namespace* net, u32 mark, u32 seq);
xfrm_state* __find_acq_core(net_namespace* net, const xfrm_mark* m, u16 family, u8 mode, u32 reqid, u32 if_id,
                            u8 proto, const xfrm_address* daddr, const xfrm_address* saddr, bool create);

}  // namespace varnu

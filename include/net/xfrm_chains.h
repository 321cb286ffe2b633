// The handler chains of ESP, AH and IPComp that the IPv4 and IPv6 receive paths keep
// (net/ipv4/xfrm4_protocol.cpp, net/ipv6/xfrm6_protocol.cpp): one list per protocol, sorted by
// descending priority, changed under the family's mutex and walked under RCU. The entry type
// is the family's (xfrm4_protocol or xfrm6_protocol); the steps are the same.
#pragma once

#include <uapi/varnu/in.h>
#include <varnu/errno.h>
#include <varnu/rcupdate.h>

namespace varnu {

template <typename P>
struct xfrm_handler_chains {
    P* esp;
    P* ah;
    P* comp;

    // The chain of a protocol, or null for any other than 50, 51 and 108.
    P** of(unsigned char protocol)
    {
        switch (protocol) {
        case IPPROTO_ESP:
            return &esp;
        case IPPROTO_AH:
            return &ah;
        case IPPROTO_COMP:
            return &comp;
        default:
            return nullptr;
        }
    }
};

// Before the first entry of lower priority; -EEXIST for an equal one. The family mutex held.
template <typename P>
int xfrm_chain_insert(P** head, P* handler)
{
    P** pprev = head;
    for (P* t = *pprev; t; pprev = &t->next, t = *pprev) {
        if (t->priority < handler->priority)
            break;
        if (t->priority == handler->priority)
            return -EEXIST;
    }
    handler->next = *pprev;
    // Published after its next link: a reader that finds it walks on into the old chain.
    rcu_assign_pointer(*pprev, handler);
    return 0;
}

// 0, or -ENOENT when the entry is not in the chain. The family mutex held.
template <typename P>
int xfrm_chain_remove(P** head, P* handler)
{
    for (P** pprev = head; *pprev; pprev = &(*pprev)->next) {
        if (*pprev == handler) {
            RCU_INIT_POINTER(*pprev, handler->next);
            return 0;
        }
    }
    return -ENOENT;
}

// Calls `fn` on each entry in order until it answers other than `skip`; that answer, or
// `none` at the end. Under RCU.
template <typename P, typename F>
int xfrm_chain_call(P* const& head, int skip, int none, F fn)
{
    for (P* h = rcu_dereference(head); h; h = rcu_dereference(h->next)) {
        int ret = fn(h);
        if (ret != skip)
            return ret;
    }
    return none;
}

}  // namespace varnu

#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

// A packet decapsulated on the offload GRO path: its link-layer header moves up to sit right
// in front of the network header again.
inline void xfrm_gro_link_header_rebuild(skbuff* skb)
{
    if (!skb_mac_header_was_set(skb))
        return;
    unsigned len = skb->link_hdr_len;
    u8* to = skb_network_header(skb) - len;
    memmove(to, skb_mac_header(skb), len);
    skb->hdr.mac_off = u16(to - skb->head);
}

}  // namespace varnu

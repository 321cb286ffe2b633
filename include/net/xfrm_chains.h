// The handler chains of ESP, AH and IPComp that the IPv4 and IPv6 receive paths keep
// (net/ipv4/xfrm4_protocol.cpp, net/ipv6/xfrm6_protocol.cpp): one list per protocol, sorted by
// descending priority, changed under the family's mutex and walked under RCU. The entry type
// is the family's (xfrm4_protocol or xfrm6_protocol); the steps are the same.
#pragma once

#include <net/dst.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/in.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/netdev_path.h>
#include <varnu/netfilter.h>
#include <varnu/printk.h>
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

// Registration: the chain's first entry installs the protocol's table record (`add`, after the
// mutex is released). 0, -EINVAL, -EEXIST or -EAGAIN (the entry then stays in the chain).
template <typename P, typename R>
int xfrm_chain_register(xfrm_handler_chains<P>& chains, mutex* lock, P* handler, unsigned char protocol,
                        int (*add)(const R*, unsigned char), const R* record, const char* caller)
{
    P** chain = chains.of(protocol);
    if (!chain)
        return -EINVAL;
    bool was_empty;
    {
        mutex_guard g(lock);
        was_empty = !rcu_dereference_protected(*chain);
        if (int err = xfrm_chain_insert(chain, handler))
            return err;
    }
    if (was_empty && add(record, protocol)) {
        pr_err("%s: can't add protocol\n", caller);
        return -EAGAIN;
    }
    return 0;
}

// Deregistration: the last entry takes the record out again; returns once receive processing
// in progress has finished, so that the entry may be freed. 0, -EINVAL, -ENOENT or -EAGAIN.
template <typename P, typename R>
int xfrm_chain_deregister(xfrm_handler_chains<P>& chains, mutex* lock, P* handler, unsigned char protocol,
                          int (*del)(const R*, unsigned char), const R* record, const char* caller)
{
    P** chain = chains.of(protocol);
    if (!chain)
        return -EINVAL;
    int ret;
    {
        mutex_guard g(lock);
        ret = xfrm_chain_remove(chain, handler);
        if (!ret && !rcu_dereference_protected(*chain) && del(record, protocol)) {
            pr_err("%s: can't remove protocol\n", caller);
            ret = -EAGAIN;
        }
    }
    synchronize_net();
    return ret;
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

// The last step before the transforms: the output_finish of the association's outer-mode
// family (no such record: the packet is dropped).
inline int xfrm_outer_mode_output_finish(sock* sk, skbuff* skb)
{
    xfrm_state* x = skb_dst(skb)->ipsec_state;
    rcu_read_lock();
    xfrm_state_afinfo* afinfo = xfrm_state_afinfo_get_rcu(x->outer_mode.family);
    int ret;
    if (afinfo) {
        ret = afinfo->output_finish(sk, skb);
    } else {
        kfree_skb(skb);
        ret = -EAFNOSUPPORT;
    }
    rcu_read_unlock();
    return ret;
}

// Output start of a family: the state output step at once when the packet was re-routed
// after a transform, else through the post-routing hook first.
inline int xfrm_family_output(u8 pf, bool rerouted, net_namespace* net, sock* sk, skbuff* skb,
                              int (*state_output)(net_namespace*, sock*, skbuff*))
{
    if (rerouted)
        return state_output(net, sk, skb);
    int ret = nf_hook(pf, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb_dst(skb)->netdev, state_output);
    return ret == 1 ? state_output(net, sk, skb) : ret;
}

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

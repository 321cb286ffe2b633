// Lightweight tunnels: per-route encapsulation states whose operations come from the
// encapsulation type's code, found in an eight-slot registry by type.
#pragma once

#include <varnu/atomic.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct net_namespace;
struct nl_ext_ack;
struct nla_header;
struct skbuff;
struct sock;

enum lwtunnel_encap_types : u16 {
    LWTUNNEL_ENCAP_NONE = 0,
    LWTUNNEL_ENCAP_MPLS = 1,
    LWTUNNEL_ENCAP_IP = 2,
    LWTUNNEL_ENCAP_ILA = 3,
    LWTUNNEL_ENCAP_IP6 = 4,
    LWTUNNEL_ENCAP_SEG6 = 5,
    LWTUNNEL_ENCAP_BPF = 6,
    LWTUNNEL_ENCAP_SEG6_LOCAL = 7,
};
constexpr unsigned LWTUNNEL_ENCAP_MAX = 7;

// The route attribute that names an encapsulation type inside a multipath next hop.
constexpr int RTA_ENCAP_TYPE_ATTR = 21;

// `lwtunnel_state::flags`: which of a route's operations the tunnel takes over.
constexpr u16 LWT_REDIRECTS_OUTPUT = 0x1;
constexpr u16 LWT_REDIRECTS_INPUT = 0x2;
constexpr u16 LWT_REDIRECTS_XMIT = 0x4;

struct lwtunnel_state {
    u16 type;
    u16 flags;
    u16 headroom;
    atomic_t refcnt;
    int (*orig_output)(net_namespace* n, sock* sk, skbuff* skb);
    int (*orig_input)(skbuff* skb);
    rcu_head rcu;
    alignas(8) u8 data[];
};

struct lwtunnel_encap_ops {
    int (*build_state)(nla_header* encap, unsigned family, const void* cfg, lwtunnel_state** ts,
                       nl_ext_ack* extack);
    void (*destroy_state)(lwtunnel_state* ts);
    int (*output)(net_namespace* n, sock* sk, skbuff* skb);
    int (*input)(skbuff* skb);
    int (*fill_encap)(skbuff* skb, lwtunnel_state* ts);
    int (*get_encap_size)(lwtunnel_state* ts);
    int (*cmp_encap)(lwtunnel_state* a, lwtunnel_state* b);
    int (*xmit)(skbuff* skb);
    module* owner;
};

// The header with `private_len` zeroed bytes after it (atomic), or null.
lwtunnel_state* lwtunnel_state_alloc(int private_len);
void lwtstate_free(lwtunnel_state* ts);
inline lwtunnel_state* lwtstate_get(lwtunnel_state* ts)
{
    if (ts)
        atomic_inc(&ts->refcnt);
    return ts;
}
inline void lwtstate_put(lwtunnel_state* ts)
{
    if (ts && atomic_dec_and_test(&ts->refcnt))
        lwtstate_free(ts);
}

// 0, -1 when the slot is taken (or holds other operations), -ERANGE for a type out of range.
int lwtunnel_encap_add_ops(const lwtunnel_encap_ops* ops, unsigned type);
int lwtunnel_encap_del_ops(const lwtunnel_encap_ops* ops, unsigned type);

int lwtunnel_build_state(u16 encap_type, nla_header* encap, unsigned family, const void* cfg,
                         lwtunnel_state** lws, nl_ext_ack* extack);
// With the routing configuration lock held; it is dropped while a module loads.
int lwtunnel_valid_encap_type(u16 encap_type, nl_ext_ack* extack);
int lwtunnel_valid_encap_type_attr(nla_header* attr, int remaining, nl_ext_ack* extack);
int lwtunnel_fill_encap(skbuff* skb, lwtunnel_state* lwtstate, int encap_attr, int encap_type_attr);
int lwtunnel_get_encap_size(lwtunnel_state* lwtstate);
int lwtunnel_cmp_encap(lwtunnel_state* a, lwtunnel_state* b);
int lwtunnel_output(net_namespace* n, sock* sk, skbuff* skb);
int lwtunnel_input(skbuff* skb);
int lwtunnel_xmit(skbuff* skb);

}  // namespace varnu

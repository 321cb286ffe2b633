// IPsec input, output and the registries that transform modules and key managers attach through.
//
// The system carries no transform type and no key manager: modules register them here. Input
// (xfrm_input) removes transforms from received packets and records the associations used in the
// packet's security path; the policy checks compare that path with the input and forward policies;
// output (xfrm_output) applies a bundle's associations and re-enters the post-routing hook.
//
// Locking: the key-manager list and the family-record arrays change under a lock with bottom halves
// disabled and are read under RCU; removal waits for a grace period, so a record may be freed once
// its unregistration returned. Type slots are plain pointers written at module load and unload.
#pragma once

#include <varnu/list.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>
#include <net/xfrm.h>
#include <net/xfrm_policy.h>
#include <varnu/netdevice.h>

namespace varnu {

struct net_namespace;
struct sock;
struct xfrm_type;
struct xfrm_type_offload;
struct xfrm_state_afinfo;

// ---- key managers ----

// `km_event.event`.
constexpr u32 XFRM_KM_EXPIRE = 24;         // association expired (data: 1 hard, 0 soft)
constexpr u32 XFRM_KM_POLEXPIRE = 27;      // policy expired
constexpr u32 XFRM_KM_NEWAE = 30;          // replay or lifetime counters changed
// `km_event.data` of replay events.
constexpr u32 XFRM_KM_REPLAY_UPDATE = 16;
constexpr u32 XFRM_KM_REPLAY_TIMEOUT = 32;

struct km_event {
    u32 data;     // expiry: the hard flag; replay: the kind
    u32 seq;
    u32 port_id;  // the requesting socket's port, 0 for system events
    u32 event;
    net_namespace* net;
};

// Provided and owned by a key-manager module; linked into the global list by its first field.
struct xfrm_key_manager {
    list_head list;
    int (*notify)(xfrm_state* x, const km_event* c);                                   // optional
    int (*acquire)(xfrm_state* x, xfrm_template* t, xfrm_policy* xp);                     // mandatory
    xfrm_policy* (*compile_policy)(sock* sk, int opt, u8* data, int len, int* dir);   // mandatory
    int (*new_mapping)(xfrm_state* x, xfrm_address* ipaddr, u16 sport);               // optional
    int (*notify_policy)(xfrm_policy* xp, int dir, const km_event* c);                 // optional
    int (*report)(net_namespace* net, u8 proto, xfrm_selector* sel, xfrm_address* addr);  // optional
    void* reserved;  // never called
    bool (*is_alive)(const km_event* c);  // optional
};

int xfrm_register_km(xfrm_key_manager* km);
int xfrm_unregister_km(xfrm_key_manager* km);

void km_state_notify(xfrm_state* x, const km_event* c);
void km_state_expired(xfrm_state* x, int hard, u32 port_id);
void km_policy_notify(xfrm_policy* xp, int dir, const km_event* c);
void km_policy_expired(xfrm_policy* xp, int dir, int hard, u32 port_id);
[[nodiscard]] int km_query(xfrm_state* x, xfrm_template* t, xfrm_policy* xp);
[[nodiscard]] int km_new_mapping(xfrm_state* x, xfrm_address* ipaddr, u16 sport);
[[nodiscard]] int km_report(net_namespace* net, u8 proto, xfrm_selector* sel, xfrm_address* addr);
// Whether some key manager can serve acquires in `net` now (no manager with the slot: false).
[[nodiscard]] bool km_is_alive(net_namespace* net);

// Installs a policy compiled by a key manager from a socket option's bytes (user memory); no data
// and length 0 remove both socket policies.
[[nodiscard]] int xfrm_user_policy(sock* sk, int optname, const void __user* optval, int optlen);

// ---- transform types and family records ----

constexpr unsigned XFRM_FAMILY_SLOTS = 45;  // family records, indexed by family 0..44

[[nodiscard]] int xfrm_register_type(const xfrm_type* type, unsigned short family);
void xfrm_unregister_type(const xfrm_type* type, unsigned short family);
[[nodiscard]] int xfrm_register_type_offload(const xfrm_type_offload* type, unsigned short family);
void xfrm_unregister_type_offload(const xfrm_type_offload* type, unsigned short family);

[[nodiscard]] int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo);
int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo);
// Read side (caller holds the RCU read lock); a family above 44 gives null.
xfrm_state_afinfo* xfrm_state_afinfo_get_rcu(unsigned family);

// Resolves the association's modes and transform type (requesting missing modules) and, when
// asked, its replay protection. 0 or a negative error.
[[nodiscard]] int __xfrm_init_state(xfrm_state* x, bool init_replay, bool offload);
// The above with replay set-up and no offload; on success the association becomes valid.
[[nodiscard]] int xfrm_init_state(xfrm_state* x);

// ---- input ----

// `xfrm_offload.flags`.
constexpr u32 CRYPTO_DONE = 2;        // the device already decrypted the packet
constexpr u32 XFRM_GRO = 0x20;        // the packet arrived through the offload GRO path
// `xfrm_offload.status`.
constexpr u32 CRYPTO_SUCCESS = 1;
constexpr u32 CRYPTO_INTEGRITY_FAILURE_BITS = 0x4 | 0x8 | 0x10 | 0x20;

constexpr unsigned XFRM_INPUT_FAMILY_SLOTS = 11;  // input records, families 0..10

// Encapsulation types of xfrm_input: >= 0 a normal receive, -1 resumption, below -1 offload GRO.
constexpr int XFRM_ENCAP_RESUME = -1;
constexpr int XFRM_ENCAP_GRO = -2;

struct xfrm_input_afinfo {
    u32 family;
    int (*callback)(skbuff* skb, u8 protocol, int err);
};

[[nodiscard]] int xfrm_input_register_afinfo(const xfrm_input_afinfo* afinfo);
int xfrm_input_unregister_afinfo(const xfrm_input_afinfo* afinfo);

// Input start-up: the IPsec device's GRO cells and the reinjection queue.
[[nodiscard]] int ipsec_input_init();

// The packet's security path, created empty when absent; null when no memory.
xfrm_security_path* secpath_set(skbuff* skb);
inline xfrm_security_path* skb_sec_path(const skbuff* skb)
{
    return static_cast<xfrm_security_path*>(skb_ext_find(skb, SKB_EXT_SEC_PATH));
}
// The offload entry of the path: present only when `olen` equals `len` and is non-zero.
inline xfrm_offload* xfrm_offload_of(const skbuff* skb)
{
    xfrm_security_path* sp = skb_sec_path(skb);
    if (!sp || !sp->olen || sp->olen != sp->len || sp->olen > ARRAY_SIZE(sp->ovec))
        return nullptr;
    return &sp->ovec[sp->olen - 1];
}

// 0 (SPI in network order, sequence in host order), 1 (not an IPsec header) or -EINVAL
// (header missing).
[[nodiscard]] int xfrm_parse_spi(skbuff* skb, u8 nexthdr, u32* spi, u32* seq);
// Consumes the packet in every case; 0 or the family's transport-finish result.
int xfrm_input(skbuff* skb, int nexthdr, u32 spi, int encap_type);
int xfrm_input_resume(skbuff* skb, int nexthdr);
// The family's input callback for `protocol`; 0 when the family has none.
int xfrm_rcv_cb(skbuff* skb, unsigned family, u8 protocol, int err);
// Queues the packet for reinjection through `finish`; -ENOBUFS when the queue is full (the caller
// frees the packet).
[[nodiscard]] int xfrm_trans_queue(skbuff* skb, int (*finish)(net_namespace* net, sock* sk, skbuff* skb));

// The control block of an IPsec packet on input, after the family's own IPv4 or IPv6 block
// (`header_space`), which the glue keeps in front; the fields overlay as the steps use them.
struct xfrm_mode_skb_cb {
    u16 id;
    u16 frag_off;
    u8 ihl;
    u8 tos;
    u8 ttl;
    u8 protocol;
    u8 optlen;
    u8 flow_lbl[3];
};
// `xfrm_input_cb.tunnel`: the virtual tunnel interface the packet arrived on.
constexpr u8 XFRM_TUNNEL_NONE = 0;
constexpr u8 XFRM_TUNNEL_IP4 = 4;
constexpr u8 XFRM_TUNNEL_IP6 = 6;
struct xfrm_input_cb {
    u8 tunnel;          // XFRM_TUNNEL_*
    u8 daddroff;        // offset of the destination address in the network header
    u16 family;         // the outer family
    u32 tunnel_i_key;   // the receiving tunnel's input key (network order), when `tunnel` is set
    union {
        struct {
            u32 seq_low;   // input sequence (written before the type's input), or the GRO path's
            u32 seq_high;
        } seq;
        xfrm_mode_skb_cb mode;  // written by `extract_input` after the type's input
    };
};
constexpr unsigned XFRM_CB_OFFSET = 24;  // bytes of the family's own block kept in front
static_assert(XFRM_CB_OFFSET + sizeof(xfrm_input_cb) <= sizeof(skbuff::control));
inline xfrm_input_cb* XFRM_INPUT_CB(skbuff* skb)
{
    return reinterpret_cast<xfrm_input_cb*>(skb->control + XFRM_CB_OFFSET);
}
// Output: the inner header's fields recorded by the inner family's `extract_output`.
inline xfrm_mode_skb_cb* XFRM_MODE_SKB_CB(skbuff* skb) { return &XFRM_INPUT_CB(skb)->mode; }

// ---- policy checks (receive and forward) ----

// Directions are net/xfrm_policy.h's; this bit asks for the flow key decoded reversed.
constexpr int XFRM_POLICY_REVERSE = 4;  // decode the flow key from the sender's side

// 1 accept, 0 reject (the caller drops).
[[nodiscard]] int __xfrm_policy_check(sock* sk, int dir, skbuff* skb, unsigned short family);
// 1: the packet's route is now the output bundle; 0: the route was removed (drop).
[[nodiscard]] int __xfrm_route_forward(skbuff* skb, unsigned short family);
// The callers' forms: skip the check when the namespace has no policy for the direction and the
// packet no security path, or its route was made without policy. A socket's own policy is
// looked at even then.
[[nodiscard]] bool xfrm_policy_check_full(sock* sk, int dir, skbuff* skb, unsigned short family);
// In line, what most packets meet: no socket or a full one without a policy of its own for the
// direction, no namespace policy for it and no security path. Everything else (a request or
// time-wait socket, a policy anywhere, a decapsulated packet) takes the full form.
[[nodiscard]] inline bool xfrm_policy_check(sock* sk, int dir, skbuff* skb, unsigned short family)
{
    int base = dir & XFRM_POLICY_MASK;
    bool no_socket_policy = !sk || (sk_fullsock(sk) && (base > XFRM_POLICY_OUT || !READ_ONCE(sk->sk_policy[base])));
    if (no_socket_policy && !READ_ONCE(netdev_namespace(skb->dev)->xfrm.policy_count[base]) && !skb_sec_path(skb))
        return true;
    return xfrm_policy_check_full(sk, dir, skb, family);
}
// Skip the bundle lookup when the namespace has no output policy or the route takes no transform.
[[nodiscard]] bool xfrm_route_forward(skbuff* skb, unsigned short family);
// Unlinks and releases a socket's own policies (both directions), as the socket goes.
void sk_policy_free(sock* sk);

// The input check of a received ICMP error, data at its ICMP header of `icmp_len` bytes
// followed by the quoted network header of `quoted_len` bytes. One that fails the plain check
// is still taken when the association last removed from it allows ICMP and the quoted packet,
// seen from this host as its sender, passes the reversed check.
[[nodiscard]] bool xfrm_icmp_policy_check(skbuff* skb, unsigned icmp_len, unsigned quoted_len,
                                          unsigned short family);

// ---- output ----

// The packet is consumed in every case; 0 or a negative error.
int xfrm_output(sock* sk, skbuff* skb);
// err 1 starts processing; err <= 0 continues after an asynchronous transform completed.
int xfrm_output_resume(skbuff* skb, int err);
[[nodiscard]] int pktgen_xfrm_outer_mode_output(xfrm_state* x, skbuff* skb);
void xfrm_local_error(skbuff* skb, int mtu);

// xfrm_route_forward's first test in line, for the forwarding of every packet: a namespace
// without output policies needs no call.
__always_inline bool xfrm_route_forward_checked(skbuff* skb, unsigned short family)
{
    return !xfrm_has_out_policies(netdev_namespace(skb->dev)) || xfrm_route_forward(skb, family);
}

}  // namespace varnu

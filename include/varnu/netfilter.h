// Netfilter hook points: per namespace, one array of registered hooks for each family and
// hook number, sorted by priority and replaced whole when hooks come and go, so that packet
// paths read them under RCU without a lock.
#pragma once

#include <net/nf_log.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct net_namespace;
struct proc_dir_entry;
struct nf_conntrack;
struct skbuff;
struct sock;

// Filled by the calling path on its stack.
struct nf_hook_state {
    u32 hook;
    u8 pf;
    net_device* in;
    net_device* out;
    sock* sk;
    net_namespace* net;
    int (*okfn)(net_namespace* net, sock* sk, skbuff* skb);
};

using nf_hookfn = unsigned (*)(void* priv, skbuff* skb, const nf_hook_state* state);

// A registration, owned by the registering code and referenced (not copied) by the arrays.
struct nf_hook_ops {
    nf_hookfn hook;
    net_device* dev;  // device ingress only
    void* priv;
    u8 pf;
    u32 hooknum;
    int priority;  // lower runs first
};

struct nf_hook_entry {
    nf_hookfn hook;
    void* priv;
};

// One allocation: the count, the entries (all a traversal touches), then one registration
// pointer per entry, then the deferred-free header (see nf_hook_entries_ops and _free).
struct nf_hook_entries {
    u16 num_hook_entries;
    nf_hook_entry hooks[];
};

constexpr unsigned MAX_HOOK_COUNT = 1024;

// The arrays of one namespace.
struct netfilter_net_state {
    proc_dir_entry* proc_netfilter;
    nf_hook_entries* hooks_ipv4[NF_INET_NUMHOOKS];
    nf_hook_entries* hooks_ipv6[NF_INET_NUMHOOKS];
    nf_hook_entries* hooks_arp[NF_ARP_NUMHOOKS];
    nf_hook_entries* hooks_bridge[NF_INET_NUMHOOKS];
    nf_log_net_state log;                    // loggers bound per family, their sysctls
    const struct nf_queue_handler* queue_handler;  // RCU; null = none installed
};

// 1: accepted, the caller continues; 0: taken (stolen, queued or freed by the queueing);
// negative: dropped and freed, the error to report.
int nf_hook_slow(skbuff* skb, nf_hook_state* state, const nf_hook_entries* e, unsigned s);

inline void nf_hook_state_init(nf_hook_state* p, unsigned hook, u8 pf, net_device* indev,
                               net_device* outdev, sock* sk, net_namespace* net,
                               int (*okfn)(net_namespace*, sock*, skbuff*))
{
    p->hook = hook;
    p->pf = pf;
    p->in = indev;
    p->out = outdev;
    p->sk = sk;
    p->net = net;
    p->okfn = okfn;
}

// The array slot of a family and hook number in a namespace (device ingress: the device's).
nf_hook_entries** nf_hook_entry_head(net_namespace* net, int pf, unsigned hooknum, net_device* dev);

// How many hooks are registered at each IPv4 and IPv6 hook number, over all namespaces;
// changed under the hook mutex. While one is zero, its hook point has nothing to look up.
extern unsigned nf_ipv4_hooks_needed[NF_INET_NUMHOOKS];
extern unsigned nf_ipv6_hooks_needed[NF_INET_NUMHOOKS];

// A hook point's look-up of its namespace's entries and their run: nf_hook_slow's result, or
// 1 when the slot holds none.
int nf_hook_lookup(u8 pf, unsigned hook, net_namespace* net, sock* sk, skbuff* skb, net_device* indev,
                   net_device* outdev, int (*okfn)(net_namespace*, sock*, skbuff*));

// A hook point: nothing registered costs one load and test, in line at every point; the
// look-up is out of line. The result is nf_hook_slow's.
__always_inline int nf_hook(u8 pf, unsigned hook, net_namespace* net, sock* sk, skbuff* skb,
                            net_device* indev, net_device* outdev,
                            int (*okfn)(net_namespace*, sock*, skbuff*))
{
    if (pf == NFPROTO_IPV4 && hook < NF_INET_NUMHOOKS && !READ_ONCE(nf_ipv4_hooks_needed[hook]))
        return 1;
    if (pf == NFPROTO_IPV6 && hook < NF_INET_NUMHOOKS && !READ_ONCE(nf_ipv6_hooks_needed[hook]))
        return 1;
    return nf_hook_lookup(pf, hook, net, sk, skb, indev, outdev, okfn);
}

int nf_register_net_hook(net_namespace* net, const nf_hook_ops* ops);
void nf_unregister_net_hook(net_namespace* net, const nf_hook_ops* ops);
int nf_register_net_hooks(net_namespace* net, const nf_hook_ops* reg, unsigned n);
void nf_unregister_net_hooks(net_namespace* net, const nf_hook_ops* reg, unsigned n);
// The same on a slot the caller owns and serialises itself.
int nf_hook_entries_insert_raw(nf_hook_entries** pp, const nf_hook_ops* reg);
void nf_hook_entries_delete_raw(nf_hook_entries** pp, const nf_hook_ops* reg);

unsigned nf_hook_accept_all(void* priv, skbuff* skb, const nf_hook_state* state);
extern const nf_hook_ops nf_hook_placeholder_ops;

// Loadable connection tracking and address translation plug in through these; each is null
// until a module sets it.
struct nf_conntrack_tuple;
struct nf_ct_hook {
    int (*update)(net_namespace* net, skbuff* skb);
    void (*destroy)(nf_conntrack* ct);
    bool (*get_tuple_skb)(nf_conntrack_tuple* tuple, const skbuff* skb);
};
struct flowi;
struct nf_nat_hook {
    int (*parse_nat_setup)(void* ct, int manip, const void* attr);
    void (*decode_session)(skbuff* skb, flowi* fl);
    unsigned (*manip_pkt)(skbuff* skb, void* ct, int mtype, int dir);
};
struct nfnl_ct_hook;
struct nf_ipv6_ops;
extern const struct nf_ct_hook* nf_ct_hook;
extern void (*ip_ct_attach)(skbuff* nskb, const skbuff* skb);
extern const struct nf_nat_hook* nf_nat_hook;
extern const struct nfnl_ct_hook* nfnl_ct_hook;
extern const struct nf_ipv6_ops* nf_ipv6_ops;
extern bool nf_skb_duplicated;

bool nf_ct_get_tuple_skb(nf_conntrack_tuple* dst_tuple, const skbuff* skb);
void nf_conntrack_destroy(nf_conntrack* ct);
void nf_ct_attach(skbuff* nskb, const skbuff* skb);

// A packet taken by the queue: the queue handler holds it until its verdict. The route key
// follows the record (`size` covers both) and is filled only for packets taken at local out.
struct nf_queue_entry {
    list_head list;
    skbuff* skb;
    u32 id;
    u32 hook_index;
    nf_hook_state state;
    u16 size;
};

inline void* nf_queue_entry_route_key(nf_queue_entry* e) { return e + 1; }
inline const void* nf_queue_entry_route_key(const nf_queue_entry* e) { return e + 1; }

// Queueing (NF_QUEUE verdicts): 1 when no handler exists and the bypass bit asks to go on,
// 0 when the packet was queued or freed.
int nf_queue(skbuff* skb, nf_hook_state* state, unsigned index, unsigned verdict);
// Hooks of the namespace went away: the queue handler forgets packets queued through them.
void nf_queue_nf_hook_drop(net_namespace* net);

// Socket-option ranges claimed by modules, per family; the IPv4 and IPv6 option code forwards
// the options it does not know. Ranges are [min, max), guarded by nf_sockopt_mutex.
struct module;
struct nf_sockopt_ops {
    list_head list;
    u8 pf;
    int set_optmin;
    int set_optmax;
    int (*set)(sock* sk, int optval, void __user* user, unsigned len);
    int get_optmin;
    int get_optmax;
    int (*get)(sock* sk, int optval, void __user* user, int* len);
    module* owner;
};
// 0, or -EBUSY when a range of the family overlaps the new set or get range.
[[nodiscard]] int nf_register_sockopt(nf_sockopt_ops* reg);
void nf_unregister_sockopt(nf_sockopt_ops* reg);
// The range's function's result, or -ENOPROTOOPT.
int nf_setsockopt(sock* sk, u8 pf, int optval, void __user* opt, unsigned len);
int nf_getsockopt(sock* sk, u8 pf, int optval, void __user* opt, int* len);
// nf_getsockopt with the length in user memory, as the socket-option calls pass it.
int nf_getsockopt_user(sock* sk, u8 pf, int optval, void __user* opt, int __user* len);

// Layer-4 checksums of IPv4 and IPv6 packets: 0 when good or not checked, else the folded sum.
u16 nf_ip_checksum(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol);
u16 nf_ip6_checksum(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol);
u16 nf_checksum(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol, u8 family);
// The same for a checksum covering only `len` bytes after `dataoff`.
u16 nf_checksum_partial(skbuff* skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol, u8 family);
// The output route for an IPv4 (ipv4_flow) or IPv6 (ipv6_flow) flow: 0 with *dst held, or the
// lookup's error; other families 0 and nothing.
struct dst;
[[nodiscard]] int nf_route(net_namespace* net, dst** dst, void* fl, bool strict, unsigned short family);

// Start-up (from the socket layer's): the per-namespace state (arrays and /proc/net/netfilter).
int netfilter_start();

}  // namespace varnu

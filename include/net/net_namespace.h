// Network namespaces (net/core/net_namespace.cpp): one private world of devices, addresses,
// routes and sockets. A task reaches its namespace through its namespace set; devices,
// sockets and per-namespace subsystems keep counted references. The last active reference
// queues the namespace for cleanup, which runs every registered subsystem's exit in reverse
// order and unregisters the namespace's devices in one batch.
#pragma once

#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/llist.h>
#include <varnu/mutex.h>
#include <varnu/netfilter.h>
#include <varnu/nsproxy.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <net/ipv4_net_state.h>
#include <net/ipv6_net_state.h>
#include <net/xfrm_netns.h>

namespace varnu {

struct key_domain_tag;
struct proc_dir_entry;
struct user_namespace;
struct ucounts;
struct net_device;
struct sysctl_set;
struct sysctl_header;

constexpr unsigned NETDEV_HASHBITS = 8;
constexpr unsigned NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;
constexpr unsigned NET_GENERIC_FIRST_ID = 3;

// The per-namespace data array: its length (in slots, the first three words included), an
// RCU head, then one pointer per data id from NET_GENERIC_FIRST_ID on.
struct net_generic {
    unsigned len;
    rcu_head rcu;
    void* ptr[];  // ptr[id - NET_GENERIC_FIRST_ID]
};

struct net_namespace {
    refcount_t passive;  // keeps the record allocated
    refcount_t count;    // keeps the namespace alive; 0 once it is being destroyed
    u32 dev_base_seq;    // device-list generation, never 0
    int ifindex;         // the last interface index handed out
    list_head list;      // in net_namespace_list
    list_head exit_list;
    llist_link cleanup_link;
    key_domain_tag* key_domain;  // the domain of keys whose type lives in a namespace
    user_namespace* user_ns;     // owner (counted, except for the initial namespace)
    struct ucounts* ucounts;
    idr netns_ids;  // peer ids: id → peer namespace (no reference)
    spinlock nsid_lock;
    ns_header ns;
    proc_dir_entry* proc_net;  // the namespace's "net" directory (not in the proc tree)
    proc_dir_entry* proc_net_stat;
    sysctl_set* sysctls;
    sysctl_header* core_sysctls;  // "net/core/somaxconn"
    u32 hash_mix;
    int somaxconn;
    mutex ra_mutex;  // IPv4 router alert
    net_generic* gen;

    // Devices.
    list_head dev_base_head;  // registration order
    hlist_head dev_name_head[NETDEV_HASHENTRIES];
    hlist_head dev_index_head[NETDEV_HASHENTRIES];
    net_device* loopback_dev;  // "lo", index 1
    atomic_t dev_unreg_count;  // devices queued for finishing their unregistration

    netfilter_net_state nf;  // netfilter hook arrays
    ipv4_net_state ipv4;
    ipv6_net_state ipv6;
    xfrm_netns_state xfrm;
};

extern net_namespace init_net;
extern list_head net_namespace_list;
extern rw_semaphore net_rwsem;
extern rw_semaphore pernet_ops_rwsem;
// Woken whenever a device finished its unregistration.
extern wait_queue_head netdev_unregistering_wq;

#define for_each_net(VAR) \
    for (::varnu::net_namespace* VAR : ::varnu::list_entries(&::varnu::net_namespace_list, &::varnu::net_namespace::list))

inline net_namespace* get_net(net_namespace* n)
{
    refcount_inc(&n->count);
    return n;
}
// A reference unless the namespace is already going; null then.
inline net_namespace* maybe_get_net(net_namespace* n)
{
    return refcount_inc_not_zero(&n->count) ? n : nullptr;
}
void __put_net(net_namespace* n);
inline void put_net(net_namespace* n)
{
    if (refcount_dec_and_test(&n->count))
        __put_net(n);
}
inline bool net_eq(const net_namespace* a, const net_namespace* b) { return a == b; }
inline bool check_net(const net_namespace* n) { return refcount_read(&n->count) != 0; }
void net_drop_passive(net_namespace* n);  // drops a passive reference

// Peer ids: the id `n` gives `peer` (-1 when none); the same, assigning the lowest free id
// when there is none and announcing it; and the peer of an id, referenced (null when none or
// going).
int peernet2id(net_namespace* n, net_namespace* peer);
int peernet2id_alloc(net_namespace* n, net_namespace* peer, gfp_t gfp);
net_namespace* netns_find_by_id(net_namespace* n, int id);
bool netns_peer_has_id(net_namespace* n, net_namespace* peer);
// The id `n` gives `peer` with n->nsid_lock held: when none and *alloc is set, the lowest free
// one is assigned; *alloc tells whether that happened. -1 when there is none.
int netns_peer_id_lookup(net_namespace* n, net_namespace* peer, bool* alloc);

// The namespace of a process (-ESRCH when there is none) or of a namespace file (-EINVAL for a
// namespace file of another kind, else the file lookup's error), referenced.
[[nodiscard]] net_namespace* get_net_ns_by_pid(int nr);
[[nodiscard]] net_namespace* get_net_ns_by_fd(int fd);

// Namespace-id messages of routing netlink (net/core/net_nsid.cpp): the handlers' registration
// and the notification of an id assigned (NSID_MSG_NEW) or forgotten (NSID_MSG_DEL).
void nsid_handlers_register();
struct nlmsg_header;
void nsid_notify(net_namespace* n, int type, int id, u32 portid, const nlmsg_header* nlh, gfp_t gfp);

struct pernet_ops {
    list_head list;
    int (*init)(net_namespace* n);
    void (*pre_exit)(net_namespace* n);
    void (*exit)(net_namespace* n);
    void (*exit_batch)(list_head* net_exit_list);
    unsigned* id;
    size_t size;
};

// Runs init for every existing namespace (and later ones); 0 or the init's error.
[[nodiscard]] int register_pernet_subsys(pernet_ops* ops);
void unregister_pernet_subsys(pernet_ops* ops);
[[nodiscard]] int register_pernet_device(pernet_ops* ops);
void unregister_pernet_device(pernet_ops* ops);

// The data of id `id` in the namespace (RCU or a held reference).
inline void* net_generic_data(const net_namespace* n, unsigned id)
{
    net_generic* ng = rcu_dereference(n->gen);
    if (!ng || id < NET_GENERIC_FIRST_ID || id >= ng->len)
        return nullptr;
    return ng->ptr[id - NET_GENERIC_FIRST_ID];
}

// A new namespace for the flags (CLONE_NEWNET: a fresh one; else the old one, referenced), or
// an error pointer.
[[nodiscard]] net_namespace* netns_create_or_share(unsigned long flags, user_namespace* user_ns,
                                                   net_namespace* old);
// Processes the namespaces whose last reference went (process context).
void net_cleanup_batch();
// Waits until the queued namespace cleanups are done.
void net_ns_barrier();

// Boot: the namespace cache and the initial namespace's identity (before any registration of
// per-namespace operations), then the "netns" workqueue that runs the cleanups.
[[nodiscard]] int net_ns_init();
[[nodiscard]] int net_ns_workqueue_init();
// Registers the per-namespace defaults (the listen backlog limit); an initcall.
int net_defaults_start();

// The operations of the "net" namespace-file kind.
extern const ns_file_operations netns_operations;

}  // namespace varnu

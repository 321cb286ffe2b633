// The network namespace record and the per-namespace registrations.
//
// PLACEHOLDER for the network-namespace core, which owns this record and replaces
// net/core/net_namespace_placeholder.cpp. What is here is what /proc/net and the key service
// need: the initial namespace with its reference count, owner, proc directories and key
// domain, and registrations whose init runs for it at once (no other namespace can be
// created yet).
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct key_domain_tag;
struct proc_dir_entry;
struct user_namespace;

struct net {
    atomic_t count;            // 0 once the namespace is being destroyed
    user_namespace* user_ns;   // owner
    proc_dir_entry* proc_net;  // the namespace's "net" directory (not in the proc tree)
    proc_dir_entry* proc_net_stat;
    key_domain_tag* key_domain;  // the domain of keys whose type lives in a namespace
};

extern net init_net;

inline net* get_net(net* n)
{
    atomic_inc(&n->count);
    return n;
}
// A reference unless the namespace is already going; null then.
inline net* maybe_get_net(net* n)
{
    return atomic_inc_not_zero(&n->count) ? n : nullptr;
}
void put_net(net* n);

struct pernet_operations {
    list_head list;
    int (*init)(net* n);
    void (*exit)(net* n);
};

// Runs init for every existing namespace (and later ones); 0 or the init's error.
[[nodiscard]] int register_pernet_subsys(pernet_operations* ops);
void unregister_pernet_subsys(pernet_operations* ops);

}  // namespace varnu

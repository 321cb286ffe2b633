// Netfilter queueing: a hook's NF_QUEUE verdict hands the packet to the namespace's queue
// handler (a module), which holds it until its verdict and then resumes the traversal with
// nf_reinject. No handler is built in.
#pragma once

#include <varnu/netfilter.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;

// Owned by the handler module; one per namespace (netfilter_net_state::queue_handler).
struct nf_queue_handler {
    // Takes the entry (and its packet) on success; a negative status leaves both to the caller.
    int (*outfn)(nf_queue_entry* entry, unsigned queuenum);
    // Hooks of the namespace went away: forget the packets queued through them.
    void (*nf_hook_drop)(net_namespace* net);
};

// The IPv4 route key that follows a local-out entry.
struct nf_queue_ipv4_route_key {
    u32 daddr;  // network order
    u32 saddr;
    u8 tos;
    u32 mark;
};

void nf_register_queue_handler(net_namespace* net, const nf_queue_handler* qh);
void nf_unregister_queue_handler(net_namespace* net);

// The handler's verdict: resumes the hook traversal after the entry's hook (or frees the
// packet), then frees the entry. Takes the RCU read lock itself.
void nf_reinject(nf_queue_entry* entry, unsigned verdict);

[[nodiscard]] bool nf_queue_entry_get_refs(nf_queue_entry* entry);
void nf_queue_entry_release_refs(nf_queue_entry* entry);

}  // namespace varnu

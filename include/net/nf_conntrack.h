// Connection-tracking entries as socket buffers reference them.
//
// PLACEHOLDER for connection tracking (net/netfilter/nf_conntrack_placeholder.cpp): the
// reference count and its pair of calls; nothing creates an entry yet.
#pragma once

#include <varnu/atomic.h>
#include <varnu/skbuff.h>

namespace varnu {

struct nf_conntrack {
    atomic_t use;
    // What classifiers match on (the flow dissector's tracking key).
    u16 zone;
    u32 mark;
    u32 labels[4];
};

inline void nf_conntrack_get(nf_conntrack* ct) { atomic_inc(&ct->use); }
void nf_conntrack_put(nf_conntrack* ct);

// Drops the buffer's connection-tracking reference, if it holds one.
inline void nf_reset_ct(skbuff* skb)
{
    if (auto* ct = reinterpret_cast<nf_conntrack*>(skb->ct_ref & ~7ul))
        nf_conntrack_put(ct);
    skb->ct_ref = 0;
}

}  // namespace varnu

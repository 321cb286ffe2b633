// Connection-tracking entries as socket buffers reference them: the reference count and its
// pair of calls. The last reference goes to the tracking module's destroy.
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

void nf_conntrack_destroy(nf_conntrack* ct);  // net/netfilter/core.cpp

inline void nf_conntrack_get(nf_conntrack* ct) { atomic_inc(&ct->use); }
inline void nf_conntrack_put(nf_conntrack* ct)
{
    if (ct && atomic_dec_and_test(&ct->use))
        nf_conntrack_destroy(ct);
}

// Drops the buffer's connection-tracking reference, if it holds one.
inline void nf_reset_ct(skbuff* skb)
{
    if (auto* ct = reinterpret_cast<nf_conntrack*>(skb->ct_ref & ~7ul))
        nf_conntrack_put(ct);
    skb->ct_ref = 0;
}

}  // namespace varnu

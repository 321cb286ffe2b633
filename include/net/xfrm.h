// IPsec states as security paths reference them.
//
// PLACEHOLDER for the IPsec state tables (net/xfrm/xfrm_state_placeholder.cpp): the reference
// count and its pair of calls; nothing creates a state yet.
#pragma once

#include <varnu/atomic.h>

namespace varnu {

struct xfrm_state {
    atomic_t refcnt;
};

inline void xfrm_state_hold(xfrm_state* x) { atomic_inc(&x->refcnt); }
void xfrm_state_put(xfrm_state* x);

}  // namespace varnu

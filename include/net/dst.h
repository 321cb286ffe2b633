// Destination entries as socket buffers reference them.
//
// PLACEHOLDER for the destination cache (net/core/dst_placeholder.cpp): the reference count
// and its pair of calls. No destination is created yet; the release drops the count only.
#pragma once

#include <varnu/atomic.h>

namespace varnu {

struct dst_entry {
    atomic_t __refcnt;
};

inline void dst_hold(dst_entry* d) { atomic_inc(&d->__refcnt); }
void dst_release(dst_entry* d);

}  // namespace varnu

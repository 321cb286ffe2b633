// PLACEHOLDER for the control groups (they own this header): only the controller state's
// reference count, which kernel threads' block-cgroup associations take and drop. The
// control groups replace it with the full record and its release when they are built;
// until then nothing creates a state, and the last put releases nothing.
#pragma once

#include <varnu/refcount.h>

namespace varnu {

// cgroup_subsys_state::flags: the state is not reference-counted (a root's).
constexpr unsigned CSS_NO_REF = 1u << 0;

struct cgroup_subsys_state {
    refcount_t refcnt;
    unsigned flags;
};

inline void css_get(cgroup_subsys_state* css)
{
    if (!(css->flags & CSS_NO_REF))
        refcount_inc(&css->refcnt);
}

inline void css_put(cgroup_subsys_state* css)
{
    if (!(css->flags & CSS_NO_REF))
        (void)refcount_dec_and_test(&css->refcnt);
}

}  // namespace varnu

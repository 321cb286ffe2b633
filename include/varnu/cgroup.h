// PLACEHOLDER for the control groups (they own this header): the controller state's record
// with its reference count, which kernel threads' block-cgroup associations take and drop,
// and the lookups that control-group writeback makes of the controllers
// (mm/memcontrol_placeholder.cpp). The control groups replace it with the full record and its
// release when they are built; until then nothing creates a state, no controller is on the
// unified hierarchy, and the last put releases nothing.
#pragma once

#include <varnu/refcount.h>

namespace varnu {

struct task_struct;

// cgroup_subsys_state::flags.
constexpr unsigned CSS_NO_REF = 1u << 0;  // not reference-counted (a root's)
constexpr unsigned CSS_ONLINE = 1u << 1;  // its group is online
constexpr unsigned CSS_KILLED = 1u << 3;  // its reference was killed: the state is going away

struct cgroup_subsys_state {
    refcount_t refcnt;
    unsigned flags;
    int id;  // the controller's id of the state (1 for a root)
};

inline void css_get(cgroup_subsys_state* css)
{
    if (!(css->flags & CSS_NO_REF))
        refcount_inc(&css->refcnt);
}

// A reference unless the state is already released.
[[nodiscard]] inline bool css_tryget(cgroup_subsys_state* css)
{
    return (css->flags & CSS_NO_REF) || refcount_inc_not_zero(&css->refcnt);
}

inline void css_put(cgroup_subsys_state* css)
{
    if (!(css->flags & CSS_NO_REF))
        (void)refcount_dec_and_test(&css->refcnt);
}

inline bool css_is_dying(const cgroup_subsys_state* css)
{
    return !(css->flags & CSS_NO_REF) && (css->flags & CSS_KILLED);
}

// A controller; the memory and the I/O controller are the ones writeback asks about.
struct cgroup_subsys {
    const char* name;
};
extern cgroup_subsys memory_cgrp_subsys;
extern cgroup_subsys io_cgrp_subsys;

// Whether the controller runs on the unified hierarchy.
[[nodiscard]] bool cgroup_subsys_on_dfl(const cgroup_subsys* ss);
// The controller's state with this id, or null; under an RCU read section.
[[nodiscard]] cgroup_subsys_state* css_from_id(int id, cgroup_subsys* ss);
// The task's state of the controller with a reference (null: the root's, which needs none).
[[nodiscard]] cgroup_subsys_state* task_get_css(task_struct* task, cgroup_subsys* ss);

}  // namespace varnu

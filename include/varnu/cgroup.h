// Control groups as their controllers see them: the controller state of a group, the
// controller record a controller registers, its control files, the descendant walks and the
// task sets of a migration.
//
// PLACEHOLDER for the control groups (they own this header): the records carry what the
// block controller ("io") uses, and kernel/cgroup_placeholder.cpp serves them with no
// hierarchy at all: each controller has only its root state, every task is in it, no control
// file is shown and no task moves. The control groups replace both with the full records and
// their core when they are built.
#pragma once

#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/seq_file.h>
#include <varnu/types.h>

namespace varnu {

struct cftype;
struct cgroup;
struct cgroup_subsys;
struct cgroup_taskset;
struct kernfs_open_file;
struct seq_file;
struct task_struct;

// The controllers, by id.
enum cgroup_subsys_id : int {
    io_cgrp_id,
    CGROUP_SUBSYS_COUNT,
};

// cgroup_subsys_state::flags.
constexpr unsigned CSS_NO_REF = 1u << 0;  // not reference-counted (a root's)
constexpr unsigned CSS_ONLINE = 1u << 1;  // between its online and offline steps
constexpr unsigned CSS_KILLED = 1u << 3;  // its reference was killed: the state is going away

// One controller's state in one group.
struct cgroup_subsys_state {
    refcount_t refcnt;             // the last put releases the state
    unsigned flags;                // CSS_*
    int id;                        // 1 for a root
    cgroup_subsys* ss;
    struct cgroup* cgroup;         // the group it belongs to
    cgroup_subsys_state* parent;   // none for a root
    list_head sibling;             // in the parent's `children`
    list_head children;
};

inline void css_get(cgroup_subsys_state* css)
{
    if (!(css->flags & CSS_NO_REF))
        refcount_inc(&css->refcnt);
}

// Called by the last put: the core frees the state through its controller.
void css_release(cgroup_subsys_state* css);

inline void css_put(cgroup_subsys_state* css)
{
    if (!(css->flags & CSS_NO_REF) && refcount_dec_and_test(&css->refcnt))
        css_release(css);
}

// A reference unless the state is already on its way out.
[[nodiscard]] inline bool css_tryget(cgroup_subsys_state* css)
{
    return (css->flags & CSS_NO_REF) || refcount_inc_not_zero(&css->refcnt);
}

// A reference only while the state is online.
[[nodiscard]] inline bool css_tryget_online(cgroup_subsys_state* css)
{
    return (READ_ONCE(css->flags) & CSS_ONLINE) && css_tryget(css);
}

inline bool css_is_online(const cgroup_subsys_state* css) { return READ_ONCE(css->flags) & CSS_ONLINE; }

inline bool css_is_dying(const cgroup_subsys_state* css)
{
    return !(css->flags & CSS_NO_REF) && (css->flags & CSS_KILLED);
}

// Walks under RCU: the state after `pos` in a pre-order (parents first) or post-order
// (children first) walk of `root`'s subtree, `root` included; start with none, none ends.
inline cgroup_subsys_state* css_next_child(cgroup_subsys_state* pos, cgroup_subsys_state* parent)
{
    list_head* next = pos ? READ_ONCE(pos->sibling.next) : READ_ONCE(parent->children.next);
    return next == &parent->children ? nullptr : list_entry(next, &cgroup_subsys_state::sibling);
}

inline cgroup_subsys_state* css_next_descendant_pre(cgroup_subsys_state* pos, cgroup_subsys_state* root)
{
    if (!pos)
        return root;
    if (cgroup_subsys_state* child = css_next_child(nullptr, pos))
        return child;
    for (; pos != root; pos = pos->parent)
        if (cgroup_subsys_state* next = css_next_child(pos, pos->parent))
            return next;
    return nullptr;
}

inline cgroup_subsys_state* css_leftmost_descendant(cgroup_subsys_state* pos)
{
    while (cgroup_subsys_state* child = css_next_child(nullptr, pos))
        pos = child;
    return pos;
}

inline cgroup_subsys_state* css_next_descendant_post(cgroup_subsys_state* pos, cgroup_subsys_state* root)
{
    if (!pos)
        return css_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    if (cgroup_subsys_state* next = css_next_child(pos, pos->parent))
        return css_leftmost_descendant(next);
    return pos->parent;
}

// The state of a controller that serves a group: the group's own or its nearest ancestor's
// that has one, with a reference.
[[nodiscard]] cgroup_subsys_state* cgroup_effective_css(cgroup* cgrp, cgroup_subsys* ss);

// The task's state of a controller (under RCU or the task's lock; no reference).
cgroup_subsys_state* task_css(task_struct* task, int subsys_id);
// The same with a reference (none: the root's, which needs none).
[[nodiscard]] cgroup_subsys_state* task_get_css(task_struct* task, cgroup_subsys* ss);
// The controller's state with this id, or none; under an RCU read section.
[[nodiscard]] cgroup_subsys_state* css_from_id(int id, cgroup_subsys* ss);

// ---- control files ----

// cftype::flags.
constexpr unsigned CFTYPE_ONLY_ON_ROOT = 1u << 0;
constexpr unsigned CFTYPE_NOT_ON_ROOT = 1u << 1;

constexpr size_t CFTYPE_NAME_MAX = 64;

// One control file; an array of them ends with an entry without a name. The core shows
// each in every group as the controller's name (the legacy name on the first hierarchy
// version), a dot and `name`.
struct cftype {
    const char* name;
    unsigned long private_value;   // the controller's
    unsigned flags;                // CFTYPE_*
    cgroup_subsys* ss;             // set when the array is added
    int (*seq_show)(seq_file* sf, void* v);
    ssize_t (*write)(kernfs_open_file* of, char* buf, size_t nbytes, s64 off);  // buf[nbytes] == 0
    int (*write_u64)(cgroup_subsys_state* css, cftype* cft, u64 val);
};

// The controller state and the file of an open control file.
cgroup_subsys_state* of_css(kernfs_open_file* of);
cftype* of_cft(kernfs_open_file* of);
// The same from the show function's record (its private data is the open file).
inline cgroup_subsys_state* seq_css(seq_file* sf) { return of_css(static_cast<kernfs_open_file*>(sf->private_)); }
inline cftype* seq_cft(seq_file* sf) { return of_cft(static_cast<kernfs_open_file*>(sf->private_)); }

// Adds a controller's files of the second (unified) or first hierarchy version to every
// group; 0 or an error. Removal takes them off again.
[[nodiscard]] int cgroup_add_dfl_cftypes(cgroup_subsys* ss, cftype* cfts);
[[nodiscard]] int cgroup_add_legacy_cftypes(cgroup_subsys* ss, cftype* cfts);
void cgroup_rm_cftypes(cftype* cfts);

// ---- controllers ----

// The tasks of one migration, each with the state it moves to.
task_struct* cgroup_taskset_first(cgroup_taskset* tset, cgroup_subsys_state** dst_css);
task_struct* cgroup_taskset_next(cgroup_taskset* tset, cgroup_subsys_state** dst_css);

// What a controller registers; every operation but css_alloc and css_free may be empty.
struct cgroup_subsys {
    // A parent's state gives a child's (none: the root's); an error pointer on failure.
    cgroup_subsys_state* (*css_alloc)(cgroup_subsys_state* parent_css);
    int (*css_online)(cgroup_subsys_state* css);
    void (*css_offline)(cgroup_subsys_state* css);
    void (*css_released)(cgroup_subsys_state* css);
    void (*css_free)(cgroup_subsys_state* css);
    int (*can_attach)(cgroup_taskset* tset);
    void (*attach)(cgroup_taskset* tset);
    void (*fork)(task_struct* task);
    void (*exit)(task_struct* task);
    void (*bind)(cgroup_subsys_state* root_css);
    bool early_init;
    int id;                        // cgroup_subsys_id
    const char* name;
    const char* legacy_name;       // the first hierarchy version's, when it differs
    cftype* dfl_cftypes;           // files of the unified hierarchy
    cftype* legacy_cftypes;        // files of the first version
    u32 depends_on;                // controllers this one needs enabled (by id bit)
};

// Whether a controller is on the unified (second-version) hierarchy.
[[nodiscard]] bool cgroup_subsys_on_dfl(const cgroup_subsys* ss);

// The controllers of this system; the memory and the I/O controller are the ones writeback
// asks about.
extern cgroup_subsys memory_cgrp_subsys;
extern cgroup_subsys io_cgrp_subsys;

}  // namespace varnu

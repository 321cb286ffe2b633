// Cgroup namespaces: the record, its copy for a new namespace set, and the paths relative
// to a namespace's groups (kernel/cgroup/namespace.cpp).
#pragma once

#include <varnu/cgroup.h>
#include <varnu/nsproxy.h>

namespace varnu {

struct ucounts;
struct user_namespace;

// A view of the hierarchies rooted at the groups its creator was in.
struct cgroup_namespace {
    refcount_t count;
    ns_header ns;
    user_namespace* user_ns;       // the owner, held
    struct ucounts* ucounts;
    css_set* root_cset;            // the creator's memberships at creation, held
};

extern cgroup_namespace init_cgroup_ns;
extern const ns_file_operations cgroupns_operations;

// The namespace for a new namespace set: the old one shared, or with CLONE_NEWCGROUP a new
// one at the current task's groups (-EPERM, -ENOSPC, -ENOMEM).
[[nodiscard]] cgroup_namespace* copy_cgroup_ns(unsigned long flags, user_namespace* user_ns,
                                               cgroup_namespace* old_ns);
void free_cgroup_ns(cgroup_namespace* ns);
inline void get_cgroup_ns(cgroup_namespace* ns) { refcount_inc(&ns->count); }
inline void put_cgroup_ns(cgroup_namespace* ns)
{
    if (refcount_dec_and_test(&ns->count))
        free_cgroup_ns(ns);
}
// The current task's namespace.
cgroup_namespace* current_cgroup_ns();
// The path of a group relative to a namespace's root group in its hierarchy: the full
// length (the text may be cut) or an error.
int cgroup_path_ns(cgroup* cgrp, char* buf, size_t buflen, cgroup_namespace* ns);
// The task's path in the first-version hierarchy with the lowest number, from the initial
// namespace's view; "/" (and 1) when there is no such hierarchy.
int task_cgroup_path(task_struct* task, char* buf, size_t buflen);

}  // namespace varnu

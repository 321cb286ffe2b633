// The control groups' start-up and the services their controllers call.
//
// PLACEHOLDER until control groups are built (include/varnu/cgroup.h): there is no hierarchy.
// Start-up gives each controller its root state, every task stays in the roots, no group is
// created, so no control file is ever shown and no task set is ever built. The host build
// replaces this file with its own stand-in (tests/host/platform/cgroup_standins.cpp), whose
// groups the tests create.
#include <varnu/cgroup.h>
#include <varnu/err.h>
#include <varnu/kernfs.h>

#include "../init/placeholders.h"

namespace varnu {

namespace {

// By id (cgroup_subsys_id).
cgroup_subsys* const subsys_table[CGROUP_SUBSYS_COUNT] = {
    &io_cgrp_subsys,
};

cgroup_subsys_state* root_css[CGROUP_SUBSYS_COUNT];

}  // namespace

void cgroup_boot_early() {}

void cgroup_boot_init()
{
    for (cgroup_subsys* ss : subsys_table) {
        cgroup_subsys_state* css = ss->css_alloc(nullptr);
        if (IS_ERR_OR_NULL(css))
            continue;
        refcount_set(&css->refcnt, 1);
        css->flags = CSS_NO_REF | CSS_ONLINE;
        css->id = 1;
        css->ss = ss;
        css->cgroup = nullptr;
        css->parent = nullptr;
        list_init(&css->sibling);
        list_init(&css->children);
        if (ss->css_online)
            (void)ss->css_online(css);
        if (ss->bind)
            ss->bind(css);
        root_css[ss->id] = css;
    }
}

void css_release(cgroup_subsys_state* css)
{
    if (css->ss)
        css->ss->css_free(css);
}

cgroup_subsys_state* cgroup_effective_css(cgroup* cgrp, cgroup_subsys* ss) { return root_css[ss->id]; }

cgroup_subsys_state* task_css(task_struct* task, int subsys_id) { return root_css[subsys_id]; }

cftype* of_cft(kernfs_open_file* of) { return static_cast<cftype*>(of->kn->priv); }

cgroup_subsys_state* of_css(kernfs_open_file* of) { return root_css[of_cft(of)->ss->id]; }

// Without a hierarchy the files are shown nowhere; they still learn their controller.
int cgroup_add_dfl_cftypes(cgroup_subsys* ss, cftype* cfts)
{
    for (cftype* cft = cfts; cft->name; cft++)
        cft->ss = ss;
    return 0;
}

int cgroup_add_legacy_cftypes(cgroup_subsys* ss, cftype* cfts) { return cgroup_add_dfl_cftypes(ss, cfts); }

void cgroup_rm_cftypes(cftype* cfts) {}

task_struct* cgroup_taskset_first(cgroup_taskset* tset, cgroup_subsys_state** dst_css) { return nullptr; }

task_struct* cgroup_taskset_next(cgroup_taskset* tset, cgroup_subsys_state** dst_css) { return nullptr; }

// No controller is on the unified hierarchy.
bool cgroup_subsys_on_dfl(const cgroup_subsys* ss) { return false; }

}  // namespace varnu

// The pids controller: a limit on the tasks of a group and its descendants. Fork charges
// the new task to its group and every ancestor below the root and fails with -EAGAIN when a
// limit would be passed; migrations move the charge without a check.
#include "cgroup-internal.h"

#include <varnu/atomic64.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kstrtox.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr s64 PIDS_MAX = 32768 + 1;
constexpr const char* PIDS_MAX_STR = "max";

struct pids_cgroup {
    cgroup_subsys_state css;
    atomic64 counter;
    atomic64 limit;
    cgroup_file events_file;
    atomic64 events_limit;
};

pids_cgroup* css_pids(cgroup_subsys_state* css) { return css ? container_of(css, &pids_cgroup::css) : nullptr; }

pids_cgroup* parent_pids(pids_cgroup* pids) { return css_pids(pids->css.parent); }

cgroup_subsys_state* pids_css_alloc(cgroup_subsys_state* parent)
{
    auto* pids = static_cast<pids_cgroup*>(kzalloc(sizeof(pids_cgroup), GFP_KERNEL));
    if (!pids)
        return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
    atomic64_set(&pids->counter, 0);
    atomic64_set(&pids->limit, PIDS_MAX);
    atomic64_set(&pids->events_limit, 0);
    return &pids->css;
}

void pids_css_free(cgroup_subsys_state* css) { kfree(css_pids(css)); }

void pids_cancel(pids_cgroup* pids, int num)
{
    // A negative count means a charge was lost somewhere.
    WARN_ON_ONCE(atomic64_add_return(-num, &pids->counter) < 0);
}

void pids_uncharge(pids_cgroup* pids, int num)
{
    for (pids_cgroup* p = pids; parent_pids(p); p = parent_pids(p))
        pids_cancel(p, num);
}

void pids_charge(pids_cgroup* pids, int num)
{
    for (pids_cgroup* p = pids; parent_pids(p); p = parent_pids(p))
        atomic64_add(num, &p->counter);
}

int pids_try_charge(pids_cgroup* pids, int num)
{
    pids_cgroup* p;
    for (p = pids; parent_pids(p); p = parent_pids(p)) {
        s64 n = atomic64_add_return(num, &p->counter);
        if (n > atomic64_read(&p->limit))
            goto revert;
    }
    return 0;
revert:
    for (pids_cgroup* q = pids; q != p; q = parent_pids(q))
        pids_cancel(q, num);
    pids_cancel(p, num);
    return -EAGAIN;
}

int pids_can_attach(cgroup_taskset* tset)
{
    cgroup_subsys_state* dst_css;
    for (task_struct* task = cgroup_taskset_first(tset, &dst_css); task; task = cgroup_taskset_next(tset, &dst_css)) {
        pids_cgroup* pids = css_pids(dst_css);
        pids_cgroup* old_pids = css_pids(task_css(task, pids_cgrp_id));
        pids_charge(pids, 1);
        pids_uncharge(old_pids, 1);
    }
    return 0;
}

void pids_cancel_attach(cgroup_taskset* tset)
{
    cgroup_subsys_state* dst_css;
    for (task_struct* task = cgroup_taskset_first(tset, &dst_css); task; task = cgroup_taskset_next(tset, &dst_css)) {
        pids_cgroup* pids = css_pids(dst_css);
        pids_cgroup* old_pids = css_pids(task_css(task, pids_cgrp_id));
        pids_charge(old_pids, 1);
        pids_uncharge(pids, 1);
    }
}

int pids_can_fork(task_struct* task)
{
    pids_cgroup* pids = css_pids(task_css(current, pids_cgrp_id));
    int err = pids_try_charge(pids, 1);
    if (err) {
        if (atomic64_inc_return(&pids->events_limit) == 1) {
            char path[256];
            int len = cgroup_path(pids->css.cgroup, path, sizeof(path));
            pr_info("cgroup: fork rejected by pids controller in %s\n", len < 0 ? "?" : path);
        }
        cgroup_file_notify(&pids->events_file);
    }
    return err;
}

void pids_cancel_fork(task_struct* task) { pids_uncharge(css_pids(task_css(current, pids_cgrp_id)), 1); }

void pids_release(task_struct* task) { pids_uncharge(css_pids(task_css(task, pids_cgrp_id)), 1); }

ssize_t pids_max_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    pids_cgroup* pids = css_pids(of_css(of));
    buf = strim(buf);
    s64 limit;
    if (!strcmp(buf, PIDS_MAX_STR)) {
        limit = PIDS_MAX;
    } else {
        int err = kstrtoll(buf, 0, &limit);
        if (err)
            return err;
        if (limit < 0 || limit >= PIDS_MAX)
            return -EINVAL;
    }
    atomic64_set(&pids->limit, limit);
    return ssize_t(nbytes);
}

int pids_max_show(seq_file* sf, void* v)
{
    s64 limit = atomic64_read(&css_pids(seq_css(sf))->limit);
    if (limit >= PIDS_MAX)
        seq_printf(sf, "%s\n", PIDS_MAX_STR);
    else
        seq_printf(sf, "%lld\n", static_cast<long long>(limit));
    return 0;
}

s64 pids_current_read(cgroup_subsys_state* css, cftype* cft) { return atomic64_read(&css_pids(css)->counter); }

int pids_events_show(seq_file* sf, void* v)
{
    seq_printf(sf, "max %lld\n", static_cast<long long>(atomic64_read(&css_pids(seq_css(sf))->events_limit)));
    return 0;
}

cftype pids_files[] = {
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = pids_max_show, .write = pids_max_write},
    {.name = "current", .flags = CFTYPE_NOT_ON_ROOT, .read_s64 = pids_current_read},
    {.name = "events",
     .flags = CFTYPE_NOT_ON_ROOT,
     .seq_show = pids_events_show,
     .file_offset = offsetof(pids_cgroup, events_file)},
    {},
};

}  // namespace

cgroup_subsys pids_cgrp_subsys = {
    .css_alloc = pids_css_alloc,
    .css_free = pids_css_free,
    .can_attach = pids_can_attach,
    .dfl_cftypes = pids_files,
    .legacy_cftypes = pids_files,
    .cancel_attach = pids_cancel_attach,
    .can_fork = pids_can_fork,
    .cancel_fork = pids_cancel_fork,
    .release = pids_release,
    .threaded = true,
};

}  // namespace varnu

// Writes to the control files of the unified hierarchy over untrusted bytes, as a user writes
// them through the mount. The first byte picks the file (the root's cgroup.subtree_control, a
// group's limits, pids.max, cgroup.freeze, cgroup.procs, or cgroup.type of a group made for
// the input); the rest is the text. Whatever the input, a write returns the whole length or a
// negative error, and the hierarchy is put back afterwards so that every input starts from the
// same state: the root hands pids on, the group has no limits and is thawed, and the writer is
// in the root.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>

#include <uapi/varnu/fcntl.h>
#include <varnu/cgroup_rdma.h>
#include <varnu/cred.h>
#include <varnu/sched.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kernfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../kernel/cgroup/cgroup-internal.h"

using namespace varnu;

namespace {

hlist_head inode_buckets[16];
mount_public* mnt;
cgroup* group;

void settle()
{
    for (int i = 0; i < 3; i++) {
        task_work_run_all();
        flush_delayed_fput();
        rcu_barrier();
        workqueue_host_run_pending();
    }
}

cgroup* make_group(cgroup* parent, const char* name)
{
    kernfs_enter_active(parent->kn);
    int ret = cgroup_mkdir(parent->kn, name, 0755);
    kernfs_leave_active(parent->kn);
    if (ret)
        return nullptr;
    kernfs_node* kn = kernfs_find_and_get(parent->kn, name);
    auto* cgrp = static_cast<cgroup*>(kn->priv);
    kernfs_put(kn);
    return cgrp;
}

void remove_group(cgroup* cgrp)
{
    kernfs_node* kn = kernfs_get(cgrp->kn);
    kernfs_enter_active(kn);
    (void)cgroup_rmdir(kn);
    kernfs_leave_active(kn);
    kernfs_put(kn);
}

// The write's result, or 1 when the file is missing.
varnu::ssize_t write_file(cgroup* cgrp, const char* name, const char* text, size_t len)
{
    kernfs_node* kn = kernfs_find_and_get(cgrp->kn, name);
    if (!kn)
        return 1;
    dentry* d = kernfs_dentry_of_node(kn, mnt->mnt_sb);
    kernfs_put(kn);
    if (IS_ERR(d))
        return 1;
    path p = {mnt, d};
    filp* f = dentry_open(&p, O_WRONLY, current_cred());
    dput(d);
    if (IS_ERR(f))
        return 1;
    s64 pos = 0;
    varnu::ssize_t n = f->f_op->write(f, text, len, &pos);
    fput(f);
    settle();
    return n;
}

void write_text(cgroup* cgrp, const char* name, const char* text) { (void)write_file(cgrp, name, text, strlen(text)); }

rdmacg_device rdma_device;

bool boot()
{
    files_init();
    seq_file_init();
    kernfs_init();
    workqueue_host_setup();
    if (dcache_init(8) || namei_init() || mnt_init_cache() || fs_info_init())
        return false;
    radix_tree_cache_init();
    if (!inode_cachep)
        inode_cache_init();
    wait_bit_init();
    for (hlist_head& b : inode_buckets)
        hlist_init(&b);
    inode_hashtable = inode_buckets;
    inode_hash_shift = 4;
    inode_hash_mask = 15;
    sched_setup_boot();
    cgroup_boot_early();
    cgroup_boot_init();
    fs_type* type = get_fs_type("cgroup2");
    if (!type)
        return false;
    mnt = kern_mount(type);
    if (IS_ERR(mnt))
        return false;
    write_text(&cgrp_dfl_root.cgrp, "cgroup.subtree_control", "+pids +rdma");
    rdma_device.name = "mlx0";
    (void)rdmacg_register_device(&rdma_device);
    group = make_group(&cgrp_dfl_root.cgrp, "f");
    return group != nullptr;
}

const char* const files[] = {
    "cgroup.subtree_control", "cgroup.max.depth", "cgroup.max.descendants", "pids.max",
    "cgroup.freeze",          "cgroup.procs",     "cgroup.threads",         "cgroup.type",
    "rdma.max",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = boot();
    if (!ready)
        abort();
    if (size < 1 || size > 4096)
        return 0;
    unsigned which = data[0] % (sizeof(files) / sizeof(files[0]));
    const char* name = files[which];
    cgroup* target = which == 0 ? &cgrp_dfl_root.cgrp : group;
    cgroup* fresh = nullptr;
    if (!strcmp(name, "cgroup.type")) {
        fresh = make_group(group, "t");
        if (!fresh)
            abort();
        target = fresh;
    }
    varnu::ssize_t n = write_file(target, name, reinterpret_cast<const char*>(data + 1), size - 1);
    if (n != varnu::ssize_t(size - 1) && n >= 0)
        abort();

    // Back to the starting state.
    if (task_dfl_cgroup(current) != &cgrp_dfl_root.cgrp)
        write_text(&cgrp_dfl_root.cgrp, "cgroup.procs", "0");
    if (fresh)
        remove_group(fresh);
    write_text(group, "cgroup.subtree_control", "-pids -io -rdma");
    write_text(group, "cgroup.max.depth", "max");
    write_text(group, "cgroup.max.descendants", "max");
    write_text(group, "pids.max", "max");
    write_text(group, "cgroup.freeze", "0");
    write_text(group, "rdma.max", "mlx0 hca_handle=max hca_object=max");
    write_text(&cgrp_dfl_root.cgrp, "cgroup.subtree_control", "-io +pids +rdma");
    settle();
    if (cgrp_dfl_root.cgrp.subtree_control != ((1u << pids_cgrp_id) | (1u << rdma_cgrp_id)) || group->max_depth != CGROUP_MAX_LIMIT ||
        group->freezer.freeze || group->subtree_control)
        abort();
    return 0;
}

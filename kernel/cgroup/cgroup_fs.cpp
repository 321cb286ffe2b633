// The cgroup2 file system: its mount context and mounts (rooted at the mounting task's
// namespace group), the directory operations, /proc/PID/cgroup and /sys/kernel/cgroup.
#include "cgroup-internal.h"

#include <uapi/varnu/poll.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/kobject.h>
#include <varnu/jiffies.h>
#include <varnu/kernfs.h>
#include <varnu/kstrtox.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysfs.h>

namespace varnu {

// ---- the file system ----

namespace {

// Mounts the cgroup2 hierarchy and reports groups to user space. A mount context pins the mounting
// task's namespace and collects option flags; building the tree takes a reference on the
// hierarchy's root group, lets kernfs find or make the superblock and, inside a namespace, swaps
// the mount's root for the namespace's group. A new superblock keeps that reference until
// cgroup_kill_sb drops it. Paths are shown relative to the reader's namespace, with css_set_lock
// held while a css_set is resolved to a group.
constexpr u32 CGROUP2_SUPER_MAGIC = 0x63677270;
constexpr u32 CGROUP_SUPER_MAGIC = 0x27e0eb;

}  // namespace

// The path is relative to the group that the reader's namespace has as its root in this hierarchy,
// so two readers may see different text for one mount.
int cgroup_show_path(seq_file* sf, kernfs_node* kf_node, kernfs_root* kf_root)
{
    char* buf = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    spin_lock_irq(&css_set_lock);
    auto* root = static_cast<cgroup*>(kf_root->kn->priv)->root;
    cgroup* ns_cgrp = cset_cgroup_from_root(current_cgroup_ns()->root_cset, root);
    int len = kernfs_path_from_node(kf_node, ns_cgrp->kn, buf, PATH_MAX);
    spin_unlock_irq(&css_set_lock);
    // A length of PATH_MAX or more means the path was cut short, so nothing is printed and the
    // reader gets -ERANGE.
    if (len >= int(PATH_MAX))
        len = -ERANGE;
    else if (len > 0)
        seq_escape(sf, buf, " \t\n\\");
    kfree(buf);
    return len < 0 ? len : 0;
}

namespace {

// The flags sit on the one default root, so a mount shows what is in force now, not what it was
// itself mounted with.
int cgroup2_show_options(seq_file* seq, kernfs_root* kf_root)
{
    if (cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE)
        seq_puts(seq, ",nsdelegate");
    if (cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS)
        seq_puts(seq, ",memory_localevents");
    return 0;
}

// The number after a name is what fs_parse returns for that option and must match the cases in
// cgroup2_parse_param; the empty entry ends the table.
const fs_parameter_spec cgroup2_param_specs[] = {
    {"nsdelegate", 0, PARAM_FLAG, 0},
    {"memory_localevents", 1, PARAM_FLAG, 0},
    {},
};

const fs_param_description cgroup2_fs_parameters = {
    .name = "cgroup2",
    .entries = cgroup2_param_specs,
    .enums = nullptr,
};

// Options only gather in the context here; the shared root changes later, in
// apply_cgroup_root_flags, so a mount that fails leaves it untouched.
int cgroup2_parse_param(fs_context* fc, mount_param* param)
{
    cgroup_fs_context* ctx = cgroup_fc2context(fc);
    param_parse_result result;
    int opt = fs_parse(fc, &cgroup2_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case 0:
        ctx->flags |= CGRP_ROOT_NS_DELEGATE;
        return 0;
    case 1:
        ctx->flags |= CGRP_ROOT_MEMORY_LOCAL_EVENTS;
        return 0;
    }
    return -EINVAL;
}

// Only from the initial namespace: a namespace's mounts leave the flags alone.
void apply_cgroup_root_flags(u32 root_flags)
{
    if (current_cgroup_ns() != &init_cgroup_ns)
        return;
    // Both bits are replaced, not added to: with both set on the root, a mount giving only
    // nsdelegate clears memory_localevents. Other root flags are kept.
    constexpr u32 mask = CGRP_ROOT_NS_DELEGATE | CGRP_ROOT_MEMORY_LOCAL_EVENTS;
    cgrp_dfl_root.flags = (cgrp_dfl_root.flags & ~mask) | (root_flags & mask);
}

int cgroup_reconfigure(fs_context* fc)
{
    apply_cgroup_root_flags(cgroup_fc2context(fc)->flags);
    return 0;
}

}  // namespace

// The caller sets ctx->root and holds a reference on its group; that reference passes to a new
// superblock or is dropped before returning.
int cgroup_do_get_tree(fs_context* fc)
{
    cgroup_fs_context* ctx = cgroup_fc2context(fc);
    ctx->kfc.root = ctx->root->kf_root;
    ctx->kfc.magic = ctx->root == &cgrp_dfl_root ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC;
    int ret = kernfs_mount_get_tree(fc);
    // Inside a namespace the mount is rooted at the namespace's group.
    if (!ret && ctx->ns != &init_cgroup_ns) {
        mutex_lock(&cgroup_mutex);
        spin_lock_irq(&css_set_lock);
        cgroup* cgrp = cset_cgroup_from_root(ctx->ns->root_cset, ctx->root);
        spin_unlock_irq(&css_set_lock);
        mutex_unlock(&cgroup_mutex);
        // Saved now because the dentry that leads to it is released below, and the failure path
        // still needs the superblock.
        superblock* sb = fc->root->d_sb;
        dentry* nsdentry = kernfs_dentry_of_node(cgrp->kn, sb);
        dput(fc->root);
        if (IS_ERR(nsdentry)) {
            fc->root = nullptr;
            deactivate_locked_super(sb);
            ret = int(PTR_ERR(nsdentry));
        } else {
            fc->root = nsdentry;
        }
    }
    // A reused superblock already has the reference of the mount that made it, and cgroup_kill_sb
    // drops one per superblock, so this one is surplus. The test also holds when the mount failed
    // before a superblock was made.
    if (!ctx->kfc.new_sb_created)
        cgroup_put(&ctx->root->cgrp);
    return ret;
}

namespace {

int cgroup_get_tree(fs_context* fc)
{
    cgroup_fs_context* ctx = cgroup_fc2context(fc);
    // From here on proc_cgroup_show lists the default hierarchy, even if this mount then fails.
    cgrp_dfl_visible = true;
    cgroup_get_live(&cgrp_dfl_root.cgrp);
    ctx->root = &cgrp_dfl_root;
    int ret = cgroup_do_get_tree(fc);
    if (!ret)
        apply_cgroup_root_flags(ctx->flags);
    return ret;
}

}  // namespace

void cgroup_fs_context_free(fs_context* fc)
{
    cgroup_fs_context* ctx = cgroup_fc2context(fc);
    kernfs_free_mount_ctx(fc);
    if (ctx->ns)
        put_cgroup_ns(ctx->ns);
    kfree(ctx->name);
    kfree(ctx->release_agent);
    kfree(ctx);
    fc->fs_private = nullptr;
}

namespace {

const fs_context_ops cgroup2_fs_context_ops = {
    .release = cgroup_fs_context_free,
    .parse_one = cgroup2_parse_param,
    .build_tree = cgroup_get_tree,
    .apply_reconfigure = cgroup_reconfigure,
};

// Both file systems' contexts; the first version's with its own operations.
int cgroup_init_fs_context_as(fs_context* fc, const fs_context_ops* ops)
{
    auto* ctx = static_cast<cgroup_fs_context*>(kzalloc(sizeof(cgroup_fs_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    // Tasks are put on their css_sets' lists when the first context is set up; later calls find it
    // done and return.
    cgroup_enable_task_cg_lists();
    ctx->ns = current_cgroup_ns();
    get_cgroup_ns(ctx->ns);
    fc->fs_private = &ctx->kfc;
    fc->ops = ops;
    fc->global = true;
    return 0;
}

int cgroup_init_fs_context(fs_context* fc) { return cgroup_init_fs_context_as(fc, &cgroup2_fs_context_ops); }

}  // namespace

int cgroup1_init_fs_context(fs_context* fc) { return cgroup_init_fs_context_as(fc, &cgroup1_fs_context_ops); }

// A first-version hierarchy without groups goes with its last superblock: its root's base
// reference is killed, and its release destroys the hierarchy. One with groups stays for a
// later mount to find.
void cgroup_kill_sb(superblock* sb)
{
    kernfs_root* kf_root = kernfs_root_of_super(sb);
    auto* root = static_cast<cgroup*>(kf_root->kn->priv)->root;
    // CSS_DYING is set before the put so that the base reference is dropped once only, and the
    // default root is never destroyed this way.
    if (root != &cgrp_dfl_root && list_empty(&root->cgrp.self.children) &&
        !(root->cgrp.self.flags & CSS_DYING)) {
        root->cgrp.self.flags |= CSS_DYING;
        cgroup_put(&root->cgrp);
    }
    cgroup_put(&root->cgrp);
    kernfs_kill_super(sb);
}

namespace {

fs_type cgroup2_fs_type = {
    .name = "cgroup2",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = cgroup_init_fs_context,
    .parameters = &cgroup2_fs_parameters,
    .kill_sb = cgroup_kill_sb,
};

}  // namespace

const kernfs_hierarchy_ops cgroup_kf_syscall_ops = {
    .show_options = cgroup2_show_options,
    .mkdir = cgroup_mkdir,
    .rmdir = cgroup_rmdir,
    .rename = nullptr,
    .show_path = cgroup_show_path,
};

int cgroup_register_fs_types()
{
    int ret = sysfs_create_mount_point(fs_kobj, "cgroup");
    if (ret)
        pr_warn("cgroup: no mount point under /sys/fs (%d)\n", ret);
    int err = register_filesystem(&cgroup2_fs_type);
    if (!err)
        err = register_filesystem(&cgroup_fs_type);
    return err;
}

// ---- /sys/kernel/cgroup ----

namespace {

// Writes one line per delegatable file: prefix "pids" and name "max" give "pids.max" and a
// newline, 9 bytes. The return value counts what snprintf wanted to write, so it can reach size
// when the text did not fit.
ssize_t show_delegatable_files(const cftype* files, char* buf, ssize_t size, const char* prefix)
{
    ssize_t ret = 0;
    for (const cftype* cft = files; cft && cft->name; cft++) {
        if (!(cft->flags & CFTYPE_NS_DELEGATABLE))
            continue;
        if (prefix)
            ret += snprintf(buf + ret, size_t(size - ret), "%s.", prefix);
        ret += snprintf(buf + ret, size_t(size - ret), "%s\n", cft->name);
        if (WARN_ON(ret >= size))
            break;
    }
    return ret;
}

ssize_t delegate_show(kobject* kobj, kobject_attribute* attr, char* buf)
{
    ssize_t size = ssize_t(PAGE_SIZE);
    ssize_t ret = show_delegatable_files(cgroup_base_files, buf, size, nullptr);
    for_each_subsys(ss, ssid) {
        if (ret >= size)
            break;
        ret += show_delegatable_files(ss->dfl_cftypes, buf + ret, size - ret, ss->name);
    }
    // A full page means the text was cut; 4095 of 4096 bytes are then reported, leaving out the
    // terminating null.
    return ret < size ? ret : size - 1;
}

ssize_t features_show(kobject* kobj, kobject_attribute* attr, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "nsdelegate\nmemory_localevents\n");
}

kobject_attribute cgroup_delegate_attr = {{"delegate", 0444}, delegate_show, nullptr};
kobject_attribute cgroup_features_attr = {{"features", 0444}, features_show, nullptr};
attribute* cgroup_sysfs_attrs[] = {&cgroup_delegate_attr.attr, &cgroup_features_attr.attr, nullptr};
const attribute_group cgroup_sysfs_attr_group = {.name = "cgroup", .attrs = cgroup_sysfs_attrs};

int cgroup_sysfs_init()
{
    if (!kernel_kobj)
        return -ENOENT;
    return sysfs_create_group(kernel_kobj, &cgroup_sysfs_attr_group);
}
subsys_initcall(cgroup_sysfs_init);

}  // namespace

// ---- paths and /proc/PID/cgroup ----

int cgroup_path_from_root(cgroup* cgrp, cgroup* base, char* buf, size_t buflen)
{
    return kernfs_path_from_node(cgrp->kn, base->kn, buf, buflen);
}

int cgroup_path(cgroup* cgrp, char* buf, size_t buflen)
{
    // The base is the hierarchy's own root, so the result does not depend on the caller's
    // namespace.
    return cgroup_path_from_root(cgrp, &cgrp->root->cgrp, buf, buflen);
}

// Prints a line per hierarchy as id, controllers and path: a hierarchy with id 4, controllers cpu
// and cpuacct, no name and the task in /a gives "4:cpu,cpuacct:/a".
int proc_cgroup_show(seq_file* m, pid_namespace* ns, struct pid* pid, task_struct* tsk)
{
    char* buf = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int retval = 0;
    mutex_lock(&cgroup_mutex);
    spin_lock_irq(&css_set_lock);
    for (cgroup_root* root : list_entries(&cgroup_roots, &cgroup_root::root_list)) {
        if (root == &cgrp_dfl_root && !cgrp_dfl_visible)
            continue;
        seq_printf(m, "%d:", root->hierarchy_id);
        if (root != &cgrp_dfl_root) {
            int count = 0;
            for_each_subsys(ss, ssid) {
                if (root->subsys_mask & (1u << ssid))
                    seq_printf(m, "%s%s", count++ ? "," : "", ss->legacy_name);
            }
            if (root->name[0])
                seq_printf(m, "%sname=%s", count ? "," : "", root->name);
        }
        seq_putc(m, ':');
        cgroup* cgrp = task_cgroup_from_root(tsk, root);
        // An exiting task shows / in first-version hierarchies, while the default one still names
        // its last group, as tsk->cgroups stays set until cgroup_free.
        if (root == &cgrp_dfl_root || !(tsk->flags & PF_EXITING)) {
            retval = cgroup_path_ns_locked(cgrp, buf, PATH_MAX, current_cgroup_ns());
            if (retval >= int(PATH_MAX))
                retval = -ENAMETOOLONG;
            if (retval < 0)
                break;
            seq_puts(m, buf);
        } else {
            seq_putc(m, '/');
        }
        if (root == &cgrp_dfl_root && cgroup_is_dead(cgrp))
            seq_puts(m, " (deleted)\n");
        else
            seq_putc(m, '\n');
        retval = 0;
    }
    spin_unlock_irq(&css_set_lock);
    mutex_unlock(&cgroup_mutex);
    kfree(buf);
    return retval;
}

}  // namespace varnu

// sysfs directories: one per kobject, named after it, whose private data is the kobject; and
// permanently empty directories that other file systems are mounted on.
//
// A kobject's directory field is cleared before its subtree goes, so a link made meanwhile
// either finds no directory or holds a reference on a node that stays allocated.
#include "sysfs.h"

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

void sysfs_report_duplicate(kernfs_node* parent, const char* name)
{
    char* buf = static_cast<char*>(kzalloc(PAGE_SIZE_SYSFS, GFP_KERNEL));
    if (buf)
        (void)kernfs_path_from_node(parent, nullptr, buf, PAGE_SIZE_SYSFS);
    pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "", name);
    dump_stack();
    kfree(buf);
}

int sysfs_add_kobject_dir(kobject* kobj, const void* ns)
{
    if (WARN_ON(!kobj))
        return -EINVAL;
    kernfs_node* parent = kobj->parent ? kobj->parent->sd : sysfs_top_node;
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_query_ownership(kobj, &uid, &gid);
    kernfs_node* kn = kernfs_add_dir_ns(parent, kobject_name(kobj), 0755, uid, gid, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_report_duplicate(parent, kobject_name(kobj));
        return int(PTR_ERR(kn));
    }
    kobj->sd = kn;
    return 0;
}

void sysfs_remove_kobject_dir(kobject* kobj)
{
    kernfs_node* kn = kobj->sd;
    kobj->sd = nullptr;
    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_remove_subtree(kn);
    }
}

int sysfs_rename_kobject_dir(kobject* kobj, const char* new_name, const void* new_ns)
{
    kernfs_node* parent = kernfs_get_parent_ref(kobj->sd);
    int err = kernfs_move_node(kobj->sd, parent, new_name, new_ns);
    kernfs_put(parent);
    return err;
}

int sysfs_move_kobject_dir(kobject* kobj, kobject* new_parent, const void* new_ns)
{
    kernfs_node* kn = kobj->sd;
    kernfs_node* parent = new_parent && new_parent->sd ? new_parent->sd : sysfs_top_node;
    return kernfs_move_node(kn, parent, kobject_name(kobj), new_ns);
}

int sysfs_create_mount_point(kobject* parent, const char* name)
{
    kernfs_node* kn = kernfs_add_empty_dir(parent->sd, name);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_report_duplicate(parent->sd, name);
        return int(PTR_ERR(kn));
    }
    return 0;
}

void sysfs_remove_mount_point(kobject* parent, const char* name)
{
    (void)kernfs_remove_child(parent->sd, name);
}

}  // namespace varnu

// sysfs links between kobjects. A link reads back as the relative path to its target's
// directory; it holds a reference on the target's node, so a link made while the target goes
// away either fails or points at a node that stays allocated until the link is gone.
#include "sysfs.h"

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>

namespace varnu {

namespace {

kernfs_node* link_parent(kobject* kobj) { return kobj ? kobj->sd : sysfs_top_node; }

int sysfs_link_to_kobject(kernfs_node* parent, kobject* target, const char* name, bool report)
{
    if (WARN_ON(!name || !parent))
        return -EINVAL;
    // Read once: the target's removal clears the field before its directory goes.
    kernfs_node* target_kn = kernfs_get(READ_ONCE(target->sd));
    if (!target_kn)
        return -ENOENT;
    kernfs_node* kn = kernfs_add_link(parent, name, target_kn);
    kernfs_put(target_kn);
    if (!IS_ERR(kn))
        return 0;
    if (report && PTR_ERR(kn) == -EEXIST)
        sysfs_report_duplicate(parent, name);
    return int(PTR_ERR(kn));
}

int create_link(kobject* kobj, kobject* target, const char* name, bool report)
{
    kernfs_node* parent = link_parent(kobj);
    if (!parent)
        return -EFAULT;
    return sysfs_link_to_kobject(parent, target, name, report);
}

}  // namespace

int sysfs_link_in_node(kernfs_node* parent, kobject* target, const char* name)
{
    return sysfs_link_to_kobject(parent, target, name, true);
}

int sysfs_create_link(kobject* kobj, kobject* target, const char* name)
{
    return create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name)
{
    return create_link(kobj, target, name, false);
}

void sysfs_remove_link(kobject* kobj, const char* name)
{
    (void)kernfs_remove_child(link_parent(kobj), name);
}

void sysfs_delete_link_ns(kobject* kobj, kobject* target, const char* name)
{
    const void* ns = nullptr;
    if (target->sd && kobj->sd && kernfs_ns_enabled(kobj->sd))
        ns = target->sd->ns;
    (void)kernfs_remove_child_ns(kobj->sd, name, ns);
}

int sysfs_rename_link_ns(kobject* kobj, kobject* target, const char* old_name,
                         const char* new_name, const void* new_ns)
{
    kernfs_node* parent = link_parent(kobj);
    if (!parent)
        return -EFAULT;
    const void* old_ns = target->sd ? target->sd->ns : nullptr;
    kernfs_node* kn = kernfs_find_and_get_ns(parent, old_name, old_ns);
    if (!kn)
        return -ENOENT;
    int err = -EINVAL;
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == target)
        err = kernfs_move_node(kn, parent, new_name, new_ns);
    kernfs_put(kn);
    return err;
}

int __compat_only_sysfs_link_entry_to_kobj(kobject* kobj, kobject* target, const char* name)
{
    kernfs_node* target_dir = kernfs_get(target->sd);
    if (!target_dir)
        return -ENOENT;
    kernfs_node* entry = kernfs_find_and_get(target_dir, name);
    if (!entry) {
        kernfs_put(target_dir);
        return -ENOENT;
    }
    kernfs_node* link = kernfs_add_link(kobj->sd, name, entry);
    int err = 0;
    if (IS_ERR(link)) {
        err = int(PTR_ERR(link));
        if (err == -EEXIST)
            sysfs_report_duplicate(kobj->sd, name);
    }
    kernfs_put(entry);
    kernfs_put(target_dir);
    return err;
}

}  // namespace varnu

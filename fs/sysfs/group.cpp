// sysfs attribute groups: sets of attribute files created, updated and removed together,
// optionally in a named subdirectory, each attribute shown with the mode its group's
// visibility callback gives it. Group files never get execute bits or write permission for
// others: other bits are dropped with a warning.
#include "sysfs.h"

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

// Goes by name through the whole group, including attributes that were hidden or not yet added;
// their failed removals are ignored. That makes it usable for undoing a half-added group.
void sysfs_remove_group_files(kernfs_node* parent, const sysfs_attr_group* grp)
{
    if (grp->attrs)
        for (sysfs_attr* const* a = grp->attrs; *a; a++)
            (void)kernfs_remove_child(parent, (*a)->name);
    if (grp->bin_attr_list)
        for (sysfs_bin_attr* const* b = grp->bin_attr_list; *b; b++)
            (void)kernfs_remove_child(parent, (*b)->attribute.name);
}

// The warning prints the mode as it was asked for, before the cut: 0666 is reported and becomes
// 0664.
umode_t checked_mode(const char* name, umode_t mode)
{
    if (mode & ~SYSFS_GROUP_MODE_MASK) {
        WARN(1, "Attribute %s: Invalid permissions 0%o\n", name, unsigned(mode));
        mode &= SYSFS_GROUP_MODE_MASK;
    }
    return mode;
}

// An update removes and adds each file again, so that a changed visibility or mode takes effect.
// On failure all of the group's files are removed, those from before the update included.
int sysfs_add_group_files(kernfs_node* parent, kobject* kobj, const sysfs_attr_group* grp,
                          bool update, kuid_t uid, kgid_t gid)
{
    int err = 0;
    if (grp->attrs) {
        for (int i = 0; grp->attrs[i] && !err; i++) {
            sysfs_attr* a = grp->attrs[i];
            // This comes before the visibility test, so an attribute that has become hidden loses
            // its file.
            if (update)
                (void)kernfs_remove_child(parent, a->name);
            umode_t mode = a->mode;
            if (grp->visible_mode) {
                // A mode of 0 hides the attribute. The index is the position in this list; binary
                // attributes are counted from 0 again.
                mode = grp->visible_mode(kobj, a, i);
                if (!mode)
                    continue;
            }
            err = sysfs_add_attr_file(parent, a, false, checked_mode(a->name, mode), uid, gid, nullptr);
        }
        if (err) {
            sysfs_remove_group_files(parent, grp);
            return err;
        }
    }
    if (grp->bin_attr_list) {
        for (int i = 0; grp->bin_attr_list[i] && !err; i++) {
            sysfs_bin_attr* b = grp->bin_attr_list[i];
            if (update)
                (void)kernfs_remove_child(parent, b->attribute.name);
            umode_t mode = b->attribute.mode;
            if (grp->bin_visible_mode) {
                mode = grp->bin_visible_mode(kobj, b, i);
                if (!mode)
                    continue;
            }
            err = sysfs_add_attr_file(parent, &b->attribute, true,
                                      checked_mode(b->attribute.name, mode), uid, gid, nullptr);
        }
        // The plain files added above go as well, since the removal covers both lists.
        if (err)
            sysfs_remove_group_files(parent, grp);
    }
    return err;
}

int sysfs_add_group(kobject* kobj, bool update, const sysfs_attr_group* grp)
{
    // A missing directory is warned about only when creating. An update without one fails quietly
    // at the next test.
    if (WARN_ON(!kobj || (!update && !kobj->sd)))
        return -EINVAL;
    if (!kobj->sd)
        return -EINVAL;  // an update of an object without directory
    if (!grp->attrs && !grp->bin_attr_list) {
        WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
             grp->name ? grp->name : "");
        return -EINVAL;
    }
    kuid_t uid;
    kgid_t gid;
    kobject_query_ownership(kobj, &uid, &gid);
    kernfs_node* kn;
    if (grp->name) {
        // The lookup returns a reference of its own, which the creating branch does not have; the
        // last put below gives it back.
        if (update) {
            kn = kernfs_find_and_get(kobj->sd, grp->name);
            if (!kn) {
                pr_warn("Can't update unknown attr grp name: %s/%s\n", kobject_name(kobj), grp->name);
                return -EINVAL;
            }
        } else {
            // The subdirectory gets the object as private data, because handlers find the kobject
            // through a file's parent.
            kn = kernfs_add_dir_ns(kobj->sd, grp->name, 0755, uid, gid, kobj, nullptr);
            if (IS_ERR(kn)) {
                if (PTR_ERR(kn) == -EEXIST)
                    sysfs_report_duplicate(kobj->sd, grp->name);
                return int(PTR_ERR(kn));
            }
        }
    } else {
        kn = kobj->sd;
    }
    // Keeps the node allocated through the subtree removal below, which would otherwise be free to
    // release it.
    kernfs_get(kn);
    int err = sysfs_add_group_files(kn, kobj, grp, update, uid, gid);
    // A named group loses its whole subdirectory. Without a name kn is the object's own directory,
    // which must stay, and only the files have been removed.
    if (err && grp->name)
        kernfs_remove_subtree(kn);
    kernfs_put(kn);
    if (grp->name && update)
        kernfs_put(kn);
    return err;
}

int sysfs_add_groups(kobject* kobj, bool update, const sysfs_attr_group* const* groups)
{
    if (!groups)
        return 0;
    for (int i = 0; groups[i]; i++) {
        int err = sysfs_add_group(kobj, update, groups[i]);
        if (err) {
            // The failed group has already undone its own files, so the removal starts one before
            // it: a failure at index 2 removes groups 1 and 0.
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            return err;
        }
    }
    return 0;
}

}  // namespace

int sysfs_create_group(kobject* kobj, const sysfs_attr_group* grp) { return sysfs_add_group(kobj, false, grp); }
int sysfs_update_group(kobject* kobj, const sysfs_attr_group* grp) { return sysfs_add_group(kobj, true, grp); }

int sysfs_create_groups(kobject* kobj, const sysfs_attr_group* const* groups)
{
    return sysfs_add_groups(kobj, false, groups);
}

int sysfs_update_groups(kobject* kobj, const sysfs_attr_group* const* groups)
{
    return sysfs_add_groups(kobj, true, groups);
}

// A named group whose directory is missing gives a warning, while an unnamed group on an object
// without directory is ignored.
void sysfs_remove_group(kobject* kobj, const sysfs_attr_group* grp)
{
    kernfs_node* parent = kobj->sd;
    kernfs_node* kn;
    if (grp->name) {
        kn = parent ? kernfs_find_and_get(parent, grp->name) : nullptr;
        if (!kn) {
            WARN(1, "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
            return;
        }
    } else {
        kn = kernfs_get(parent);
        if (!kn)
            return;
    }
    sysfs_remove_group_files(kn, grp);
    // Takes whatever else is left in the subdirectory, such as links or files merged from other
    // groups.
    if (grp->name)
        kernfs_remove_subtree(kn);
    kernfs_put(kn);
}

void sysfs_remove_groups(kobject* kobj, const sysfs_attr_group* const* groups)
{
    if (!groups)
        return;
    for (int i = 0; groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

// Adds files to a named subdirectory that already exists, with the attributes' own modes. Only
// attrs is used: the visibility callbacks and the binary list are not consulted.
int sysfs_merge_group(kobject* kobj, const sysfs_attr_group* grp)
{
    kernfs_node* parent = kobj->sd ? kernfs_find_and_get(kobj->sd, grp->name) : nullptr;
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_query_ownership(kobj, &uid, &gid);
    int err = 0;
    // Declared outside the loop because the rollback counts down from it. A failure at index 0
    // leaves it at 1.
    int i = 0;
    if (grp->attrs) {
        for (; grp->attrs[i] && !err; i++)
            err = sysfs_add_attr_file(parent, grp->attrs[i], false, grp->attrs[i]->mode, uid, gid,
                                      nullptr);
        if (err) {
            // From the failed one back to the first.
            while (--i >= 0)
                (void)kernfs_remove_child(parent, grp->attrs[i]->name);
        }
    }
    kernfs_put(parent);
    return err;
}

// Removes only the files named in attrs; the subdirectory and its other entries stay.
void sysfs_unmerge_group(kobject* kobj, const sysfs_attr_group* grp)
{
    kernfs_node* parent = kobj->sd ? kernfs_find_and_get(kobj->sd, grp->name) : nullptr;
    if (!parent)
        return;
    if (grp->attrs)
        for (sysfs_attr* const* a = grp->attrs; *a; a++)
            (void)kernfs_remove_child(parent, (*a)->name);
    kernfs_put(parent);
}

// The group's subdirectory must exist already. Its reference keeps the node allocated while the
// link is made.
int sysfs_add_link_to_group(kobject* kobj, const char* group, kobject* target, const char* link)
{
    kernfs_node* parent = kobj->sd ? kernfs_find_and_get(kobj->sd, group) : nullptr;
    if (!parent)
        return -ENOENT;
    int err = sysfs_link_in_node(parent, target, link);
    kernfs_put(parent);
    return err;
}

// Does nothing if the object has no directory or the group is not there.
void sysfs_remove_link_from_group(kobject* kobj, const char* group, const char* link)
{
    kernfs_node* parent = kobj->sd ? kernfs_find_and_get(kobj->sd, group) : nullptr;
    if (parent) {
        (void)kernfs_remove_child(parent, link);
        kernfs_put(parent);
    }
}

}  // namespace varnu

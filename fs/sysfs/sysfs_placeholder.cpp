// PLACEHOLDER sysfs (see include/varnu/sysfs.h): an in-memory tree of names, owned by the
// pseudo file systems once they are built.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kobject.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Statically allocated, so kernfs_put never counts it down or frees it. Its null parent is also
// the mark of a removed node, which is why callers name root_node directly where they mean the
// root.
kernfs_node root_node = {
    "", nullptr, list_head_init(root_node.children), list_head_init(root_node.sibling),
    KERNFS_DIR, false, nullptr, 1, nullptr, nullptr, nullptr, nullptr,
};

// An object's directory while it is in the tree.
kernfs_node* dir_of(kobject* kobj) { return kobj && kobj->sd && kobj->sd->parent ? kobj->sd : nullptr; }

// The tag counts only in a namespaced directory, where two children may share a name under
// different tags. With any_ns the first match in list order wins. The result carries no reference.
kernfs_node* find_child(kernfs_node* dir, const char* name, const void* ns, bool any_ns)
{
    for (kernfs_node* kn : list_entries(&dir->children, &kernfs_node::sibling)) {
        if (strcmp(kn->name, name))
            continue;
        if (any_ns || !dir->namespaced || kn->ns == ns)
            return kn;
    }
    return nullptr;
}

// Returns a node owned by the tree, or null with *err set; on success *err is left alone. Callers
// fill in the object, attribute or link target afterwards.
kernfs_node* new_node(kernfs_node* parent, const char* name, kernfs_node_type type, const void* ns, int* err)
{
    if (find_child(parent, name, ns, false)) {
        *err = -EEXIST;
        return nullptr;
    }
    kernfs_node* kn = static_cast<kernfs_node*>(kzalloc(sizeof(*kn), GFP_KERNEL));
    char* copy = kstrdup(name, GFP_KERNEL);
    // Either allocation may have failed; kfree accepts null, so both are released without asking
    // which.
    if (!kn || !copy) {
        kfree(kn);
        kfree(copy);
        *err = -ENOMEM;
        return nullptr;
    }
    kn->name = copy;
    kn->parent = parent;
    list_init(&kn->children);
    kn->type = type;
    // A tag given for a directory that is not namespaced is dropped.
    kn->ns = parent->namespaced ? ns : nullptr;
    // This one reference belongs to the tree, and free_tree gives it back.
    kn->count = 1;
    list_push_back(&kn->sibling, &parent->children);
    return kn;
}

// Takes a node and everything below it out of the tree, dropping the tree's reference on
// each; a node lives on while someone else holds a reference (an object on its directory).
void free_tree(kernfs_node* kn)
{
    if (!kn->parent)
        return;  // already removed with an ancestor
    // Each call unlinks the child it was given, so the list shrinks until it is empty.
    while (!list_empty(&kn->children))
        free_tree(list_first_entry(&kn->children, &kernfs_node::sibling));
    list_unlink_init(&kn->sibling);
    // A null parent tells dir_of and a later free_tree that the node is out of the tree. It is set
    // before the put, which may free the node.
    kn->parent = nullptr;
    kernfs_put(kn);
}

// A null directory is accepted, so callers can pass the result of dir_of unchecked. A missing name
// is ignored.
void remove_child(kernfs_node* dir, const char* name, const void* ns)
{
    if (!dir)
        return;
    if (kernfs_node* kn = find_child(dir, name, ns, false))
        free_tree(kn);
}

// The object must have a directory in the tree; both callers test that first. For an unnamed group
// the result is that directory. With create unset, null only means that there is no such
// subdirectory, and *err stays as it was.
kernfs_node* group_dir(kobject* kobj, const attribute_group* grp, bool create, int* err)
{
    kernfs_node* dir = dir_of(kobj);
    if (!grp->name)
        return dir;
    // Creating a group whose subdirectory exists adds to it instead of failing with -EEXIST.
    if (kernfs_node* sub = find_child(dir, grp->name, nullptr, true))
        return sub;
    if (!create)
        return nullptr;
    kernfs_node* sub = new_node(dir, grp->name, KERNFS_DIR, nullptr, err);
    if (sub)
        sub->kobj = kobj;
    return sub;
}

// For a binary file attr is the one embedded in bin. For a plain file bin is null, which is how
// sysfs_read and sysfs_write tell the two apart.
int add_file(kernfs_node* dir, kobject* kobj, attribute* attr, bin_attribute* bin, const void* ns)
{
    int err = 0;
    kernfs_node* kn = new_node(dir, attr->name, KERNFS_FILE, ns, &err);
    if (!kn)
        return err;
    kn->kobj = kobj;
    kn->attr = attr;
    kn->bin = bin;
    return 0;
}

}  // namespace

kernfs_node* sysfs_root() { return &root_node; }

int sysfs_add_kobject_dir(kobject* kobj, const void* ns)
{
    if (WARN_ON(!kobj))
        return -EINVAL;
    // An object without parent goes directly under the root. A parent that has no directory in the
    // tree gives -ENOENT.
    kernfs_node* parent = kobj->parent ? dir_of(kobj->parent) : &root_node;
    if (!parent)
        return -ENOENT;
    int err = 0;
    kernfs_node* kn = new_node(parent, kobject_name(kobj), KERNFS_DIR, ns, &err);
    if (!kn)
        return err;
    kn->kobj = kobj;
    kobj->sd = kn;
    return 0;
}

void sysfs_remove_kobject_dir(kobject* kobj)
{
    kernfs_node* kn = kobj->sd;
    // Cleared first, so that dir_of no longer finds a directory for this object while the subtree
    // is taken apart.
    kobj->sd = nullptr;
    if (kn)
        free_tree(kn);
}

int sysfs_rename_kobject_dir(kobject* kobj, const char* new_name, const void* new_ns)
{
    kernfs_node* kn = dir_of(kobj);
    if (!kn)
        return -ENOENT;
    // The node itself is among the children searched, so renaming to the current name and tag also
    // gives -EEXIST.
    if (find_child(kn->parent, new_name, new_ns, false))
        return -EEXIST;
    // The copy is made before the old name is freed, so a failed allocation leaves the directory
    // unchanged.
    char* copy = kstrdup(new_name, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    kfree(const_cast<char*>(kn->name));
    kn->name = copy;
    kn->ns = new_ns;
    return 0;
}

// A null new_parent moves the directory under the root. Both checks come before any change, so a
// failure leaves the directory where it was.
int sysfs_move_kobject_dir(kobject* kobj, kobject* new_parent, const void* new_ns)
{
    kernfs_node* kn = dir_of(kobj);
    kernfs_node* to = new_parent ? dir_of(new_parent) : &root_node;
    if (!kn || !to)
        return -ENOENT;
    if (find_child(to, kn->name, new_ns, false))
        return -EEXIST;
    // Only this node is relinked; everything below hangs off it and moves along.
    list_move_back(&kn->sibling, &to->children);
    kn->parent = to;
    kn->ns = new_ns;
    return 0;
}

// From here on lookups in this directory compare tags, and new children keep theirs.
void sysfs_enable_ns(kernfs_node* kn) { kn->namespaced = true; }
kernfs_node* kernfs_get(kernfs_node* kn)
{
    if (kn)
        kn->count++;
    return kn;
}
// Null and the root are ignored. The last reference frees the name and the node; free_tree has
// unlinked the node before it drops the tree's reference.
void kernfs_put(kernfs_node* kn)
{
    if (!kn || kn == &root_node || --kn->count)
        return;
    kfree(const_cast<char*>(kn->name));
    kfree(kn);
}

int sysfs_create_file_ns(kobject* kobj, const attribute* attr, const void* ns)
{
    kernfs_node* dir = dir_of(kobj);
    if (!dir || !attr)
        return -EINVAL;
    return add_file(dir, kobj, const_cast<attribute*>(attr), nullptr, ns);
}

void sysfs_remove_file_ns(kobject* kobj, const attribute* attr, const void* ns)
{
    remove_child(dir_of(kobj), attr->name, ns);
}

// True only if this call removed the file; a repeated call finds nothing and returns false. Only
// untagged files match in a namespaced directory.
bool sysfs_remove_own_file(kobject* kobj, const attribute* attr)
{
    kernfs_node* dir = dir_of(kobj);
    kernfs_node* kn = dir ? find_child(dir, attr->name, nullptr, false) : nullptr;
    if (!kn)
        return false;
    free_tree(kn);
    return true;
}

int sysfs_create_files(kobject* kobj, attribute* const* attrs)
{
    for (int i = 0; attrs && attrs[i]; i++) {
        int err = sysfs_create_file(kobj, attrs[i]);
        if (err) {
            // The failed entry added nothing, so the removal starts one before it: a failure at
            // index 2 removes 1, then 0.
            while (--i >= 0)
                sysfs_remove_file(kobj, attrs[i]);
            return err;
        }
    }
    return 0;
}

void sysfs_remove_files(kobject* kobj, attribute* const* attrs)
{
    for (int i = 0; attrs && attrs[i]; i++)
        sysfs_remove_file(kobj, attrs[i]);
}

int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr)
{
    kernfs_node* dir = dir_of(kobj);
    if (!dir || !attr)
        return -EINVAL;
    bin_attribute* b = const_cast<bin_attribute*>(attr);
    // The embedded attribute supplies the name, and the second pointer marks the file as binary.
    return add_file(dir, kobj, &b->attribute, b, nullptr);
}

void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr)
{
    remove_child(dir_of(kobj), attr->attribute.name, nullptr);
}

int sysfs_create_group(kobject* kobj, const attribute_group* grp)
{
    if (!dir_of(kobj) || !grp)
        return -EINVAL;
    int err = 0;
    kernfs_node* dir = group_dir(kobj, grp, true, &err);
    if (!dir)
        return err;
    for (int i = 0; grp->attrs && grp->attrs[i]; i++) {
        attribute* a = grp->attrs[i];
        // Here the callback only decides whether the file exists. The mode it returns is not kept:
        // sysfs_read and sysfs_write test the attribute's own mode.
        if (grp->visible_mode && !grp->visible_mode(kobj, a, i))
            continue;
        err = add_file(dir, kobj, a, nullptr, nullptr);
        if (err)
            break;
    }
    // Testing err in the condition skips this list after a failure above and ends it at the first
    // failure of its own.
    for (int i = 0; !err && grp->bin_attr_list && grp->bin_attr_list[i]; i++) {
        bin_attribute* b = grp->bin_attr_list[i];
        if (grp->bin_visible_mode && !grp->bin_visible_mode(kobj, b, i))
            continue;
        err = add_file(dir, kobj, &b->attribute, b, nullptr);
    }
    if (err)
        sysfs_remove_group(kobj, grp);
    return err;
}

void sysfs_remove_group(kobject* kobj, const attribute_group* grp)
{
    if (!dir_of(kobj) || !grp)
        return;
    // Needed only for the call's signature: without create, group_dir does not set it.
    int err = 0;
    kernfs_node* dir = group_dir(kobj, grp, false, &err);
    if (!dir)
        return;
    // Freeing the subdirectory takes its files along. An unnamed group shares the object's
    // directory, so its files have to be removed one by one.
    if (grp->name) {
        free_tree(dir);
        return;
    }
    for (int i = 0; grp->attrs && grp->attrs[i]; i++)
        remove_child(dir, grp->attrs[i]->name, nullptr);
    for (int i = 0; grp->bin_attr_list && grp->bin_attr_list[i]; i++)
        remove_child(dir, grp->bin_attr_list[i]->attribute.name, nullptr);
}

int sysfs_create_groups(kobject* kobj, const attribute_group* const* groups)
{
    for (int i = 0; groups && groups[i]; i++) {
        int err = sysfs_create_group(kobj, groups[i]);
        if (err) {
            // The failed group has cleaned up after itself in sysfs_create_group, so only the
            // earlier ones are removed, last first.
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            return err;
        }
    }
    return 0;
}

void sysfs_remove_groups(kobject* kobj, const attribute_group* const* groups)
{
    for (int i = 0; groups && groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

// A null kobj puts the link under the root. The target must have a directory in the tree,
// otherwise the result is -ENOENT.
int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name)
{
    kernfs_node* dir = kobj ? dir_of(kobj) : &root_node;
    if (!dir || !dir_of(target))
        return -ENOENT;
    int err = 0;
    kernfs_node* kn = new_node(dir, name, KERNFS_LINK, nullptr, &err);
    if (!kn)
        return err;
    kn->target = target;
    return 0;
}

int sysfs_create_link(kobject* kobj, kobject* target, const char* name)
{
    // The warning is the only difference from the quiet call; the error is returned either way.
    int err = sysfs_create_link_nowarn(kobj, target, name);
    if (err == -EEXIST)
        pr_warn("sysfs: cannot create duplicate filename '%s'\n", name);
    return err;
}

void sysfs_remove_link(kobject* kobj, const char* name)
{
    remove_child(kobj ? dir_of(kobj) : &root_node, name, nullptr);
}

// Walks the path one name at a time from the given node, or from the root if that is null.
// "/devices//cpu/" looks up "devices", then "cpu"; an empty path returns the starting node. The
// result carries no reference.
kernfs_node* sysfs_lookup(kernfs_node* from, const char* path)
{
    kernfs_node* kn = from ? from : &root_node;
    char part[128];
    while (*path) {
        while (*path == '/')
            path++;
        if (!*path)
            break;
        size_t len = strchrnul(path, '/') - path;
        // A name of 128 characters or more does not fit with its terminator and counts as not
        // found. Links are not followed: a further name below a link or a file gives null.
        if (len >= sizeof(part) || kn->type != KERNFS_DIR)
            return nullptr;
        memcpy(part, path, len);
        part[len] = 0;
        kn = find_child(kn, part, nullptr, true);
        if (!kn)
            return nullptr;
        path += len;
    }
    return kn;
}

// buf must hold PAGE_SIZE_SYSFS bytes, because that much is cleared before show runs. Directories,
// links and binary files give -EINVAL.
ssize_t sysfs_read(kernfs_node* file, char* buf)
{
    if (!file || file->type != KERNFS_FILE || file->bin)
        return -EINVAL;
    // One read bit for owner, group or others is enough; who is asking plays no part.
    if (!(file->attr->mode & 0444))
        return -EACCES;
    const sysfs_ops* ops = file->kobj->ktype ? file->kobj->ktype->sysfs_ops : nullptr;
    if (!ops || !ops->show)
        return -EIO;
    memset(buf, 0, PAGE_SIZE_SYSFS);
    return ops->show(file->kobj, file->attr, buf);
}

// Mirrors sysfs_read with the write bits and store. buf and count are passed on unchanged, so a
// terminator that store relies on has to come from the caller.
ssize_t sysfs_write(kernfs_node* file, const char* buf, size_t count)
{
    if (!file || file->type != KERNFS_FILE || file->bin)
        return -EINVAL;
    if (!(file->attr->mode & 0222))
        return -EACCES;
    const sysfs_ops* ops = file->kobj->ktype ? file->kobj->ktype->sysfs_ops : nullptr;
    if (!ops || !ops->store)
        return -EIO;
    return ops->store(file->kobj, file->attr, buf, count);
}

}  // namespace varnu

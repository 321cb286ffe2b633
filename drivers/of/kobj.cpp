// The live tree in sysfs: one directory per node below /sys/firmware/devicetree/base, one
// read-only binary file per property holding its raw value, and the /proc/device-tree link.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

kset* of_kset;

namespace {

// Boot nodes are never freed.
void of_node_release(kobject*) {}

ssize_t of_node_property_file_read(filp*, kobject*, bin_attribute* bin, char* buf, s64 offset, size_t count)
{
    of_property* pp = container_of(bin, &of_property::attr);
    return of_node_property_read(pp, buf, offset, count);
}

const char* node_basename(const of_node* np)
{
    const char* slash = strrchr(np->full_name, '/');
    return slash ? slash + 1 : np->full_name;
}

bool name_in_use(kernfs_node* dir, const char* name)
{
    kernfs_node* kn = kernfs_find_and_get(dir, name);
    kernfs_put(kn);
    return kn != nullptr;
}

// A name not yet used in the directory: the name itself, else "name#1", "name#2", ... (16
// tries at most). Null when a copy cannot be allocated.
char* safe_name(kobject* kobj, const char* orig_name)
{
    char* name = nullptr;
    int i = 0;
    const char* candidate = orig_name;
    while (i < 16 && kobj->sd && name_in_use(kobj->sd, candidate)) {
        kfree(name);
        name = kasprintf(GFP_KERNEL, "%s#%i", orig_name, ++i);
        if (!name)
            return nullptr;
        candidate = name;
    }
    if (!name)
        return kstrdup(orig_name, GFP_KERNEL);
    pr_warn("Duplicate name in %s, renamed to \"%s\"\n", kobject_name(kobj), name);
    return name;
}

void of_attach_tree(of_node* np)
{
    (void)__of_attach_node_sysfs(np);
    for (of_node* child = np->child; child; child = child->sibling)
        of_attach_tree(child);
}

}  // namespace


// The kind of the nodes' kernel objects. They are initialised when they join sysfs rather
// than at unflattening: the boot tree is built long before the object code can run.
const ktype of_node_ktype = {
    .release = of_node_release,
    .sysfs_ops = nullptr,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

ssize_t of_node_property_read(of_property* pp, char* buf, long long offset, size_t count)
{
    if (offset < 0 || pp->length <= 0 || offset >= pp->length)
        return 0;
    size_t avail = size_t(pp->length - offset);
    size_t n = count < avail ? count : avail;
    memcpy(buf, static_cast<const char*>(pp->value) + offset, n);
    return ssize_t(n);
}

int __of_add_property_sysfs(of_node* np, of_property* pp)
{
    if (!of_kset || !of_node_is_attached(np))
        return 0;
    // Keys and the like are for the owner only, and their size is not told.
    bool secure = !strncmp(pp->name, "security-", 9);
    char* name = safe_name(&np->kobj, pp->name);
    if (!name)
        return -ENOMEM;
    memset(&pp->attr, 0, sizeof(pp->attr));
    pp->attr.attribute.name = name;
    pp->attr.attribute.mode = secure ? 0400 : 0444;
    pp->attr.size = secure ? 0 : size_t(pp->length > 0 ? pp->length : 0);
    pp->attr.read = of_node_property_file_read;
    int rc = sysfs_create_bin_file(&np->kobj, &pp->attr);
    if (rc) {
        WARN(true, "error adding attribute %s to node %pOF\n", pp->name, np);
        pp->attr.attribute.name = nullptr;
        kfree(name);
    }
    return rc;
}

int __of_attach_node_sysfs(of_node* np)
{
    if (!of_kset)
        return 0;
    if (!np->kobj.kobject_state.initialized)
        kobject_init(&np->kobj, &of_node_ktype);
    np->kobj.kset = of_kset;
    char* name;
    kobject* parent;
    if (!np->parent) {
        // The root is the set's "base" directory.
        name = safe_name(&of_kset->kobj, "base");
        parent = nullptr;
    } else {
        name = safe_name(&np->parent->kobj, node_basename(np));
        parent = &np->parent->kobj;
    }
    if (!name)
        return -ENOMEM;
    int rc = kobject_add(&np->kobj, parent, "%s", name);
    kfree(name);
    if (rc)
        return rc;
    for (of_property* pp = np->properties; pp; pp = pp->next)
        (void)__of_add_property_sysfs(np, pp);
    return 0;
}

int of_node_attach_property(of_node* np, of_property* prop)
{
    mutex_guard m(&of_mutex);
    int rc;
    {
        spin_lock_irqsave_guard g(&devtree_lock);
        rc = __of_add_property(np, prop);
    }
    if (rc)
        return rc;
    // The file is made outside the tree lock: it allocates.
    return __of_add_property_sysfs(np, prop);
}

void of_core_init()
{
    (void)of_populate_phandle_cache();
    {
        mutex_guard m(&of_mutex);
        of_kset = kset_create_and_add("devicetree", nullptr, firmware_kobj);
        if (!of_kset) {
            pr_err("OF: failed to register existing nodes\n");
            return;
        }
        if (of_root)
            of_attach_tree(of_root);
    }
    if (of_root)
        (void)proc_symlink("device-tree", nullptr, "/sys/firmware/devicetree/base");
}

}  // namespace varnu

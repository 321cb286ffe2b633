// Host-only inspection of the sysfs tree (host_sysfs.h).
#include <host_sysfs.h>

#include <varnu/errno.h>
#include <varnu/radix-tree.h>
#include <varnu/rbtree.h>
#include <varnu/string.h>

#include "../../../fs/sysfs/sysfs.h"

namespace varnu {

// Lets tests reach sysfs nodes directly, without opening files. After the one-time setup, a path
// lookup walks down from a node, and the read and write calls pass the found file's attribute to
// its kobject type's show or store. The priv pointers tie this together: a directory's is its
// kobject and a file's is its attribute, so a file's kobject is found through its parent.
void host_sysfs_setup()
{
    static bool done = false;
    if (done)
        return;
    radix_tree_cache_init();  // the node numbers' allocator
    kernfs_init();
    // Only success is remembered, so a failed setup runs again in full on the next call.
    if (sysfs_setup() == 0)
        done = true;
}

kernfs_node* sysfs_root() { return sysfs_top_node; }

namespace {

kernfs_node* child_named(kernfs_node* dir, const char* name)
{
    // Compares names along the whole tree in order, so it does not depend on the sort key.
    for (rb_node* n = rb_first(&dir->dir.children); n; n = rb_next(n)) {
        kernfs_node* kn = container_of(n, &kernfs_node::rb);
        if (!strcmp(kn->name, name))
            return kn;
    }
    return nullptr;
}

bool is_attr_file(const kernfs_node* kn)
{
    return kn && kernfs_type(kn) == KERNFS_FILE && kn->parent && kn->parent->priv && kn->priv;
}

const sysfs_ops* ops_of(const kernfs_node* file)
{
    const kobject* kobj = sysfs_node_kobj(file);
    return kobj && kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

}  // namespace

kernfs_node* sysfs_lookup(kernfs_node* from, const char* path)
{
    kernfs_node* kn = from ? from : sysfs_top_node;
    char part[256];
    while (kn && *path) {
        // Repeated, leading and trailing slashes are skipped: "/a//b/" finds b inside a, starting
        // from the given node.
        while (*path == '/')
            path++;
        if (!*path)
            break;
        size_t len = strchrnul(path, '/') - path;
        // A 255-character name fits with its terminator; 256 fails. Links are not followed.
        if (len >= sizeof(part) || kernfs_type(kn) != KERNFS_DIR)
            return nullptr;
        memcpy(part, path, len);
        part[len] = 0;
        kn = child_named(kn, part);
        path += len;
    }
    return kn;
}

ssize_t sysfs_read(kernfs_node* file, char* buf)
{
    if (!is_attr_file(file) || sysfs_node_bin(file))
        return -EINVAL;
    // One read bit of the three is enough; mode 0200 is refused.
    if (!(file->mode & 0444))
        return -EACCES;
    const sysfs_ops* ops = ops_of(file);
    if (!ops || !ops->show)
        return -EIO;
    // The caller's buffer must hold PAGE_SIZE_SYSFS bytes, however short the text.
    memset(buf, 0, PAGE_SIZE_SYSFS);
    return ops->show(sysfs_node_kobj(file), static_cast<sysfs_attr*>(file->priv), buf);
}

ssize_t sysfs_write(kernfs_node* file, const char* buf, size_t count)
{
    if (!is_attr_file(file) || sysfs_node_bin(file))
        return -EINVAL;
    if (!(file->mode & 0222))
        return -EACCES;
    const sysfs_ops* ops = ops_of(file);
    if (!ops || !ops->store)
        return -EIO;
    return ops->store(sysfs_node_kobj(file), static_cast<sysfs_attr*>(file->priv), buf, count);
}

kobject* sysfs_link_target(const kernfs_node* link)
{
    if (!link || kernfs_type(link) != KERNFS_LINK || !link->symlink.target_kn)
        return nullptr;
    const kernfs_node* target = link->symlink.target_kn;
    // A link to anything but a directory gives null, since priv is then no kobject.
    return kernfs_type(target) == KERNFS_DIR ? static_cast<kobject*>(target->priv) : nullptr;
}

kobject* sysfs_node_kobj(const kernfs_node* kn)
{
    if (!kn)
        return nullptr;
    if (kernfs_type(kn) == KERNFS_DIR)
        return static_cast<kobject*>(kn->priv);
    return kn->parent ? static_cast<kobject*>(kn->parent->priv) : nullptr;
}

sysfs_bin_attr* sysfs_node_bin(const kernfs_node* kn)
{
    if (!kn || kernfs_type(kn) != KERNFS_FILE || !kn->priv)
        return nullptr;
    if (!sysfs_file_is_bin(kn))
        return nullptr;
    // Valid only after the binary check, because a plain attribute has no sysfs_bin_attr around
    // it.
    return container_of(static_cast<sysfs_attr*>(kn->priv), &sysfs_bin_attr::attribute);
}

}  // namespace varnu

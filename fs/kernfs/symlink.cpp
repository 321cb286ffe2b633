// kernfs symbolic links: a link node names its target node; reading it gives the path from
// the link's directory to the target, relative, so that it stays right wherever the
// hierarchy is mounted.
#include "kernfs_internal.h"

#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr size_t LINK_PATH_MAX = 4096;

bool is_ancestor(kernfs_node* base, kernfs_node* target)
{
    for (kernfs_node* kn = target->parent; kn; kn = kn->parent)
        if (kn == base)
            return true;
    return false;
}

}  // namespace

const char* kernfs_link_get_link(dentry* d, inode* in, delayed_release* done)
{
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    auto* body = static_cast<char*>(kzalloc(LINK_PATH_MAX, GFP_KERNEL));
    if (!body)
        return ERR_PTR<const char>(-ENOMEM);
    kernfs_node* kn = static_cast<kernfs_node*>(in->i_private);
    int err;
    {
        mutex_guard g(&kernfs_mutex);
        err = kernfs_link_target_path(kn->parent, kn->symlink.target_kn, body);
    }
    if (err) {
        kfree(body);
        return ERR_PTR<const char>(err);
    }
    set_delayed_release(done, kfree_link, body);
    return body;
}

int kernfs_link_target_path(kernfs_node* parent, kernfs_node* target, char* path)
{
    if (!target->parent)
        return -EINVAL;

    char* s = path;
    kernfs_node* base = parent;
    // Up from the link's directory until it lies above the target.
    while (base->parent) {
        if (is_ancestor(base, target))
            break;
        if (size_t(s - path) + 3 >= LINK_PATH_MAX)
            return -ENAMETOOLONG;
        memcpy(s, "../", 3);
        s += 3;
        base = base->parent;
    }

    size_t len = 0;
    for (kernfs_node* kn = target; kn->parent && kn != base; kn = kn->parent)
        len += strlen(kn->name) + 1;
    if (len < 2)
        return -EINVAL;
    len--;
    if (size_t(s - path) + len >= LINK_PATH_MAX)
        return -ENAMETOOLONG;

    // Down to the target, filled from its end.
    for (kernfs_node* kn = target; kn->parent && kn != base; kn = kn->parent) {
        size_t n = strlen(kn->name);
        len -= n;
        memcpy(s + len, kn->name, n);
        if (len)
            s[--len] = '/';
    }
    return 0;
}

}  // namespace varnu

// Host stand-ins that the directory operations link against until their owners land. Each
// does the least a rename or removal test needs of it; the owners' definitions replace them.
#include <string.h>

#include <varnu/dcache.h>
#include <varnu/list.h>

#include "../../../fs/mount.h"

namespace varnu {

namespace {

// Swaps the names (short names only), hashes and parents of two dentries and rehashes them;
// the parent references travel with the parents.
void swap_names_and_parents(dentry* a, dentry* b)
{
    char tmp[DENTRY_INLINE_NAME_LEN];
    memcpy(tmp, a->d_short_name, sizeof(tmp));
    memcpy(a->d_short_name, b->d_short_name, sizeof(tmp));
    memcpy(b->d_short_name, tmp, sizeof(tmp));
    hashed_name n = a->d_name;
    a->d_name = b->d_name;
    b->d_name = n;
    a->d_name.name = a->d_short_name;
    b->d_name.name = b->d_short_name;
    dentry* pa = a->d_parent;
    dentry* pb = b->d_parent;
    a->d_parent = pb;
    b->d_parent = pa;
    list_move_front(&a->d_sibling, &pb->d_children);
    list_move_front(&b->d_sibling, &pa->d_children);
}

}  // namespace

// Owner: dcache.
void d_move(dentry* d, dentry* target)
{
    __d_drop(d);
    __d_drop(target);
    swap_names_and_parents(d, target);
    d_rehash(d);
}

// Owner: dcache.
void dentry_exchange(dentry* a, dentry* b)
{
    __d_drop(a);
    __d_drop(b);
    swap_names_and_parents(a, b);
    d_rehash(a);
    d_rehash(b);
}

// Owner: dcache.
dentry* dentry_ancestor(dentry* a, dentry* b)
{
    for (; !d_is_root(b); b = b->d_parent)
        if (b->d_parent == a)
            return b;
    return nullptr;
}

// Owner: mounts. Without namespaces every mount is the caller's.
bool mount_is_local_mountpoint(const dentry* d)
{
    return d->d_flags & DENTRY_MOUNTED;
}

// Owner: mounts.
void mount_detach_all_on(dentry* d)
{
    d->d_flags &= ~DENTRY_MOUNTED;
}

}  // namespace varnu

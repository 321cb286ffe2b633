// kernfs inodes: the per-node attribute record, inodes made from nodes on demand and kept in
// step with them, the inode operations and extended attributes.
//
// Nodes are the truth; inodes are views of them per superblock. Owner, group, times and mode
// live in the node (its attribute record), so a change through one superblock shows in every
// other at the next synchronisation (permission checks and getattr resynchronise).
#include "kernfs_internal.h"

#include <varnu/address_space.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/slab.h>
#include <varnu/stat.h>
#include <varnu/super.h>
#include <varnu/timekeeping.h>
#include <varnu/xattr.h>

namespace varnu {

// Builds inodes from nodes and carries attributes between the two. kernfs_inode_of_node gets or
// creates an inode, kernfs_init_inode fills a new one and takes a node reference, and kernfs_evict
// gives that reference back. Attribute changes go into the node first and then into the inode at
// hand; inodes elsewhere pick them up when getattr or a permission check calls kernfs_sync_inode
// under kernfs_mutex. The attribute record comes from this cache and is created only when
// something needs it, so code here must expect a null kn->iattr.
kmem_cache* kernfs_iattrs_cache;

namespace {

// Guards the creation of attribute records (nests inside kernfs_mutex).
DEFINE_MUTEX(kernfs_iattr_mutex);

const address_space_operations kernfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

kernfs_node* inode_node(inode* in) { return static_cast<kernfs_node*>(in->i_private); }

// Copies node to inode, never back. Without an attribute record only the mode is refreshed, and
// owner, group and times stay as the inode has them.
void kernfs_sync_inode(kernfs_node* kn, inode* in)
{
    in->i_mode = kn->mode;
    if (kernfs_iattrs* attrs = kn->iattr) {
        in->i_uid = attrs->ia_uid;
        in->i_gid = attrs->ia_gid;
        // The node keeps the full timestamp; each inode gets it cut to the granularity its own
        // superblock supports.
        in->i_atime = timestamp_truncate(attrs->ia_atime, in);
        in->i_mtime = timestamp_truncate(attrs->ia_mtime, in);
        in->i_ctime = timestamp_truncate(attrs->ia_ctime, in);
    }
    if (kernfs_type(kn) == KERNFS_DIR)
        set_nlink(in, kn->dir.subdirs + 2);
}

void kernfs_init_inode(kernfs_node* kn, inode* in)
{
    // i_private holds this reference for the inode's whole life, so the node cannot be freed under
    // a cached inode.
    kernfs_get(kn);
    in->i_private = kn;
    in->i_mapping->a_ops = &kernfs_aops;
    // The default for regular files; the switch below replaces it for directories and links.
    in->i_op = &kernfs_file_iops;
    in->i_generation = kn->generation;
    in->i_mode = kn->mode;
    // Stands only while the node has no attribute record; otherwise the synchronisation that
    // follows overwrites these times.
    in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    kernfs_sync_inode(kn, in);

    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        in->i_op = &kernfs_dir_iops;
        in->i_fop = &kernfs_dir_fops;
        if (kn->flags & KERNFS_EMPTY_DIR)
            init_empty_dir_inode(in);
        break;
    case KERNFS_FILE:
        i_size_write(in, kn->attr.size);
        in->i_fop = &kernfs_file_fops;
        break;
    case KERNFS_LINK:
        in->i_op = &kernfs_link_iops;
        break;
    }
    // Must stay last: other lookups of the same inode number sleep until this call, and then use
    // the inode as complete.
    unlock_new_inode(in);
}

int kernfs_inode_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags)
{
    inode* in = d_inode(p->dentry);
    {
        lock_guard<mutex_lock, mutex_unlock, &kernfs_mutex> g;
        kernfs_sync_inode(inode_node(in), in);
    }
    generic_fillattr(in, stat);
    return 0;
}

// The checks run first, so a refused change touches nothing. The node is updated before the inode
// because that step can fail with -ENOMEM, and the inode must not show a change the node lacks.
int kernfs_inode_setattr(dentry* d, iattr* attr)
{
    inode* in = d_inode(d);
    kernfs_node* kn = in ? inode_node(in) : nullptr;
    if (!kn)
        return -EINVAL;
    lock_guard<mutex_lock, mutex_unlock, &kernfs_mutex> g;
    if (int err = setattr_prepare(d, attr))
        return err;
    if (int err = kernfs_set_node_attr_locked(kn, attr))
        return err;
    // A size change is accepted and has no effect on the node.
    setattr_copy(in, attr);
    return 0;
}

ssize_t kernfs_inode_listxattr(dentry* d, char* buf, size_t size)
{
    // Listing needs a list head even when no attribute was ever set, so this creates the record.
    kernfs_iattrs* attrs = kernfs_node_attrs(inode_node(d_inode(d)), true);
    if (!attrs)
        return -ENOMEM;
    return list_simple_xattrs(d_inode(d), &attrs->xattrs, buf, size);
}

int kernfs_node_xattr_get(kernfs_node* kn, const char* name, void* value, size_t size)
{
    // Reading does not create a record: a node without one has no extended attributes, hence
    // -ENODATA.
    kernfs_iattrs* attrs = kernfs_node_attrs(kn, false);
    if (!attrs)
        return -ENODATA;
    return get_simple_xattr(&attrs->xattrs, name, value, size);
}

int kernfs_node_xattr_set(kernfs_node* kn, const char* name, const void* value, size_t size,
                          int flags)
{
    kernfs_iattrs* attrs = kernfs_node_attrs(kn, true);
    if (!attrs)
        return -ENOMEM;
    return set_simple_xattr(&attrs->xattrs, name, value, size, flags);
}

// The handler receives the name without its prefix, and the full name is rebuilt for the node.
// "trusted.a" and "security.a" therefore stay distinct in the node's single list.
int kernfs_xattr_get(const xattr_handler* handler, dentry* d, inode* in, const char* suffix,
                     void* value, size_t size)
{
    return kernfs_node_xattr_get(inode_node(in), xattr_full_name(handler, suffix), value, size);
}

int kernfs_xattr_set(const xattr_handler* handler, dentry* d, inode* in, const char* suffix,
                     const void* value, size_t size, int flags)
{
    return kernfs_node_xattr_set(inode_node(in), xattr_full_name(handler, suffix), value, size,
                                 flags);
}

const xattr_handler kernfs_trusted_xattr_handler = {
    .prefix = "trusted.",
    .get = kernfs_xattr_get,
    .set = kernfs_xattr_set,
};

const xattr_handler kernfs_security_xattr_handler = {
    .prefix = "security.",
    .get = kernfs_xattr_get,
    .set = kernfs_xattr_set,
};

}  // namespace

const xattr_handler* const kernfs_xattr_handlers[] = {
    &kernfs_trusted_xattr_handler,
    &kernfs_security_xattr_handler,
    nullptr,
};

// Lookup and creation share one mutex, so two callers racing to create get the same record. Null
// means no record when alloc is false, and no memory when it is true.
kernfs_iattrs* kernfs_node_attrs(kernfs_node* kn, bool alloc)
{
    mutex_guard g(&kernfs_iattr_mutex);
    if (kn->iattr || !alloc)
        return kn->iattr;
    // Zeroed memory leaves owner and group at id 0 until a set-attribute call changes them.
    auto* attrs = static_cast<kernfs_iattrs*>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
    if (!attrs)
        return nullptr;
    simple_xattrs_init(&attrs->xattrs);
    ktime_get_real_ts64(&attrs->ia_atime);
    attrs->ia_mtime = attrs->ia_atime;
    attrs->ia_ctime = attrs->ia_atime;
    kn->iattr = attrs;
    return attrs;
}

// The attribute list is embedded in the record, so its entries go first. No node pointer is
// cleared here.
void kernfs_free_iattrs(kernfs_iattrs* attrs)
{
    free_simple_xattrs(&attrs->xattrs);
    kmem_cache_free(kernfs_iattrs_cache, attrs);
}

// The caller holds kernfs_mutex. The record is obtained before any field is written, so -ENOMEM
// leaves the node unchanged; even a mode-only change creates one, although the mode is stored in
// the node itself.
int kernfs_set_node_attr_locked(kernfs_node* kn, const iattr* attr)
{
    kernfs_iattrs* attrs = kernfs_node_attrs(kn, true);
    if (!attrs)
        return -ENOMEM;
    u32 valid = attr->ia_valid;
    if (valid & ATTR_UID)
        attrs->ia_uid = attr->ia_uid;
    if (valid & ATTR_GID)
        attrs->ia_gid = attr->ia_gid;
    if (valid & ATTR_ATIME)
        attrs->ia_atime = attr->ia_atime;
    if (valid & ATTR_MTIME)
        attrs->ia_mtime = attr->ia_mtime;
    if (valid & ATTR_CTIME)
        attrs->ia_ctime = attr->ia_ctime;
    if (valid & ATTR_MODE)
        kn->mode = attr->ia_mode;
    return 0;
}

int kernfs_set_node_attr(kernfs_node* kn, const iattr* attr)
{
    mutex_guard g(&kernfs_mutex);
    return kernfs_set_node_attr_locked(kn, attr);
}

// The cache is keyed by node number, giving one inode per node and superblock. Only the caller
// that sees I_NEW fills it in; null means the inode could not be allocated.
inode* kernfs_inode_of_node(superblock* sb, kernfs_node* kn)
{
    inode* in = iget_locked(sb, kn->ino);
    if (in && (in->i_state & I_NEW))
        kernfs_init_inode(kn, in);
    return in;
}

// Pages must be gone before clear_inode, and the node reference is dropped last because it may be
// the final one.
void kernfs_evict(inode* in)
{
    kernfs_node* kn = inode_node(in);
    truncate_inode_pages_final(&in->i_data);
    clear_inode(in);
    kernfs_put(kn);
}

int kernfs_inode_permission(inode* in, int mask)
{
    // A lockless path walk may not sleep, and kernfs_mutex can; -ECHILD makes the walk retry in
    // blocking mode.
    if (mask & PERM_NOT_BLOCK)
        return -ECHILD;
    {
        mutex_guard g(&kernfs_mutex);
        kernfs_sync_inode(inode_node(in), in);
    }
    return generic_permission(in, mask);
}

const inode_operations kernfs_file_iops = {
    .permission = kernfs_inode_permission,
    .setattr = kernfs_inode_setattr,
    .getattr = kernfs_inode_getattr,
    .listxattr = kernfs_inode_listxattr,
};

const inode_operations kernfs_dir_iops = {
    .lookup = kernfs_dir_lookup,
    .permission = kernfs_inode_permission,
    .mkdir = kernfs_dir_mkdir,
    .rmdir = kernfs_dir_rmdir,
    .rename = kernfs_dir_rename,
    .setattr = kernfs_inode_setattr,
    .getattr = kernfs_inode_getattr,
    .listxattr = kernfs_inode_listxattr,
};

// Links use the same attribute operations as files, so owner, times and extended attributes belong
// to the link's own node, not its target.
const inode_operations kernfs_link_iops = {
    .get_link = kernfs_link_get_link,
    .permission = kernfs_inode_permission,
    .setattr = kernfs_inode_setattr,
    .getattr = kernfs_inode_getattr,
    .listxattr = kernfs_inode_listxattr,
};

}  // namespace varnu

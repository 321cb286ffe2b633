// kernfs mounts: the superblocks that owners (sysfs) make from a hierarchy and a namespace
// tag, their operations, dentries for nodes, file handles and the start-up of the caches.
//
// One superblock serves one (hierarchy, tag) pair: mounting the same pair again finds it.
#include "kernfs_internal.h"

#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/rwsem.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>

namespace varnu {

namespace {

// Finds or builds kernfs superblocks, tears them down, and maps between dentries, inodes and
// nodes. kernfs_mount_get_tree offers a fresh kernfs_sb_info to sget_fc, kernfs_test_super
// compares it with those of live superblocks, and kernfs_fill_super completes a new one, which
// then joins its hierarchy's list. That record, kept in s_fs_info, tells later calls the root and
// tag; an s_op equal to kernfs_sops shows that it may be read as such. kernfs_mutex guards the
// list, which kernfs_kill_super leaves before freeing the record.
kernfs_sb_info* sb_info(superblock* sb) { return static_cast<kernfs_sb_info*>(sb->s_fs_info); }

int kernfs_show_options(seq_file* sf, dentry* root)
{
    kernfs_root* kr = kernfs_root_of_super(root->d_sb);
    if (kr->syscall_ops && kr->syscall_ops->show_options)
        return kr->syscall_ops->show_options(sf, kr);
    return 0;
}

int kernfs_show_path(seq_file* sf, dentry* d)
{
    kernfs_node* kn = kernfs_node_of_dentry(d);
    kernfs_root* kr = kernfs_root_of_super(d->d_sb);
    if (kn && kr->syscall_ops && kr->syscall_ops->show_path)
        return kr->syscall_ops->show_path(sf, kn, kr);
    seq_dentry(sf, d, " \t\n\\");
    return 0;
}

inode* kernfs_fh_get_inode(superblock* sb, u64 ino, u32 generation)
{
    // The number is cut to 32 bits below, so a larger one has to be refused first: 0x100000005
    // would otherwise find node 5.
    if (ino == 0 || ino > 0xFFFFFFFFu)
        return ERR_PTR<inode>(-ESTALE);
    kernfs_node* kn = kernfs_get_node_by_ino(sb_info(sb)->root, u32(ino));
    if (!kn)
        return ERR_PTR<inode>(-ESTALE);
    inode* in = kernfs_inode_of_node(sb, kn);
    kernfs_put(kn);
    if (!in)
        return ERR_PTR<inode>(-ESTALE);
    // Generation 0 matches any inode, because generic_fh_to_parent passes 0 for a handle without a
    // fourth word. Any other mismatch makes the handle stale, and the inode reference is given
    // back.
    if (generation && in->i_generation != generation) {
        iput(in);
        return ERR_PTR<inode>(-ESTALE);
    }
    return in;
}

dentry* kernfs_fh_to_dentry(superblock* sb, const u32* fh, int fh_len, int fh_type)
{
    return generic_fh_to_dentry(sb, fh, fh_len, fh_type, kernfs_fh_get_inode);
}

dentry* kernfs_fh_to_parent(superblock* sb, const u32* fh, int fh_len, int fh_type)
{
    return generic_fh_to_parent(sb, fh, fh_len, fh_type, kernfs_fh_get_inode);
}

dentry* kernfs_get_parent_dentry(dentry* child)
{
    kernfs_node* kn = kernfs_node_of_dentry(child);
    kernfs_node* parent = kn ? kernfs_get_parent_ref(kn) : nullptr;
    if (!parent)
        return ERR_PTR<dentry>(-ESTALE);
    inode* in = kernfs_inode_of_node(child->d_sb, parent);
    kernfs_put(parent);
    return d_obtain_alias(in);
}

const export_operations kernfs_export_ops = {
    .fh_to_dentry = kernfs_fh_to_dentry,
    .fh_to_parent = kernfs_fh_to_parent,
    .get_parent = kernfs_get_parent_dentry,
};

// Root and tag are compared as pointers, so equal tags at different addresses get separate
// superblocks.
int kernfs_test_super(superblock* sb, fs_context* fc)
{
    kernfs_sb_info* have = sb_info(sb);
    auto* want = static_cast<kernfs_sb_info*>(fc->s_fs_info);
    return have->root == want->root && have->ns == want->ns;
}

int kernfs_set_super(superblock* sb, fs_context* fc)
{
    // The superblock keeps the tag now; the owner must not drop it with the context.
    static_cast<kernfs_mount_ctx*>(fc->fs_private)->ns_tag = nullptr;
    return set_anon_super_fc(sb, fc);
}

// Expects s_fs_info to hold root and tag already. s_root is set after the last step that can fail,
// so a half-filled superblock never looks finished to kernfs_mount_get_tree.
int kernfs_fill_super(superblock* sb, kernfs_mount_ctx* kfc)
{
    kernfs_sb_info* info = sb_info(sb);
    info->sb = sb;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
    sb->s_magic = kfc->magic;
    sb->s_op = &kernfs_sops;
    sb->s_xattr = kernfs_xattr_handlers;
    if (info->root->flags & KERNFS_ROOT_SUPPORT_EXPORTOP)
        sb->s_export_op = &kernfs_export_ops;
    sb->s_time_gran = 1;
    // Its dentries and inodes cost nothing to recreate.
    sb->s_shrink.seeks = 0;

    inode* in;
    {
        mutex_guard g(&kernfs_mutex);
        in = kernfs_inode_of_node(sb, info->root->kn);
    }
    if (!in)
        return -ENOMEM;
    dentry* root = d_make_root(in);
    if (!root)
        return -ENOMEM;
    sb->s_root = root;
    sb->s_d_op = &kernfs_dops;
    return 0;
}

// The ancestor of `child` whose parent is `parent`; none when `parent` is not above it.
kernfs_node* find_next_ancestor(kernfs_node* child, kernfs_node* parent)
{
    if (child == parent)
        return nullptr;
    // For the path root/a/b with `parent` at root, the climb from b stops at a and returns it.
    // Running out of parents means that `parent` was not on the way up.
    while (child->parent != parent) {
        if (!child->parent)
            return nullptr;
        child = child->parent;
    }
    return child;
}

}  // namespace

const super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict,
    .statfs = simple_statfs,
    .show_options = kernfs_show_options,
    .show_path = kernfs_show_path,
};

void kernfs_init()
{
    // Node memory may be reused for another node before a grace period has passed (never for
    // anything else), which is what lookups by number rely on.
    if (!kernfs_node_cache)
        kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0,
                                              SLAB_PANIC | KMEM_DESTROY_BY_RCU, nullptr);
    if (!kernfs_iattrs_cache)
        kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(kernfs_iattrs), 0,
                                                SLAB_PANIC, nullptr);
}

const void* kernfs_sb_ns(superblock* sb) { return sb_info(sb)->ns; }

kernfs_root* kernfs_root_of_super(superblock* sb)
{
    // The operations table is compared first because s_fs_info of another file system's superblock
    // points to a different type.
    return sb->s_op == &kernfs_sops ? sb_info(sb)->root : nullptr;
}

kernfs_node* kernfs_node_of_dentry(dentry* d)
{
    if (d->d_sb->s_op != &kernfs_sops || !d_inode(d))
        return nullptr;
    return static_cast<kernfs_node*>(d_inode(d)->i_private);
}

int kernfs_mount_get_tree(fs_context* fc)
{
    auto* kfc = static_cast<kernfs_mount_ctx*>(fc->fs_private);
    auto* info = static_cast<kernfs_sb_info*>(kzalloc(sizeof(kernfs_sb_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    info->root = kfc->root;
    info->ns = kfc->ns_tag;
    // Linked to itself, so that kernfs_kill_super can unlink the record even when it never reached
    // the list.
    list_init(&info->node);
    fc->s_fs_info = info;

    superblock* sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
    if (IS_ERR(sb))
        return int(PTR_ERR(sb));

    // A missing root marks a new superblock. One found by kernfs_test_super already has its root,
    // so it skips the filling and leaves new_sb_created alone.
    if (!sb->s_root) {
        kfc->new_sb_created = true;
        if (int err = kernfs_fill_super(sb, kfc)) {
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SB_ACTIVE;
        // Taken only now, since kernfs_fill_super locks the same mutex itself and would deadlock
        // if called with it held.
        mutex_guard g(&kernfs_mutex);
        list_push_back(&info->node, &info->root->supers);
    }
    fc->root = dget(sb->s_root);
    return 0;
}

void kernfs_free_mount_ctx(fs_context* fc)
{
    // Still here when an existing superblock was found.
    kfree(fc->s_fs_info);
    fc->s_fs_info = nullptr;
}

void kernfs_kill_super(superblock* sb)
{
    kernfs_sb_info* info = sb_info(sb);
    {
        // Off the list before the teardown, so that a walk of the hierarchy's superblocks under
        // the mutex cannot reach one being destroyed.
        mutex_guard g(&kernfs_mutex);
        list_unlink_init(&info->node);
    }
    kill_anon_super(sb);
    // Freed last, because sb_info still leads to the record while kill_anon_super runs.
    kfree(info);
}

// Goes down from the root one name at a time, as a name can only be looked up in its parent's
// dentry: for root/a/b first a, then b. Returns a dentry with a reference, or an error pointer;
// only one parent reference is held at any moment.
dentry* kernfs_dentry_of_node(kernfs_node* kn, superblock* sb)
{
    BUG_ON(sb->s_op != &kernfs_sops);
    dentry* d = dget(sb->s_root);
    kernfs_node* at = sb_info(sb)->root->kn;
    while (kn != at) {
        kernfs_node* next = find_next_ancestor(kn, at);
        if (WARN_ON(!next)) {
            dput(d);
            return ERR_PTR<dentry>(-EINVAL);
        }
        dentry* child = lookup_one_len_unlocked(next->name, d, int(strlen(next->name)));
        dput(d);
        if (IS_ERR(child))
            return child;
        d = child;
        at = next;
    }
    return d;
}

}  // namespace varnu

// File handles: encoding an inode into a few words and decoding them back into a connected
// dentry without a path.
//
// A decoded directory dentry may be disconnected (not yet linked to the root through its
// parents); it is reconnected one level at a time, asking the file system for each parent and
// finding the child's name in it. Only the inode lock of the directory being asked or searched
// is held at each step; a concurrent rename that connects the dentry first counts as done.
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/string.h>
#include <varnu/super.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>

namespace varnu {

namespace {

bool is_disconnected(const dentry* d)
{
    return d->d_flags & DENTRY_DISCONNECTED;
}

dentry* alias_of(hlist_link* link)
{
    return container_of(link, &dentry::d_alias_link);
}

// The first dentry of result's inode that `acceptable` takes: result itself, else another
// alias (result is then dropped); null when none is.
dentry* find_acceptable_alias(dentry* result, int (*acceptable)(void*, dentry*), void* context)
{
    if (acceptable(context, result))
        return result;
    inode* in = result->d_inode;
    for (hlist_link* l = in->i_dentry.first; l; l = l->next) {
        dentry* d = alias_of(l);
        if (d == result)
            continue;
        dget(d);
        if (acceptable(context, d)) {
            dput(result);
            return d;
        }
        dput(d);
    }
    return nullptr;
}

// After a rename or removal raced with the step: connected, unless a dentry on the way up is
// still a root of its own.
dentry* reconnect_done_by_others(dentry* d)
{
    dentry* cur = dget(d);
    while (!d_is_root(cur)) {
        dentry* parent = dget_parent(cur);
        dput(cur);
        cur = parent;
    }
    bool stale = is_disconnected(cur) && cur != cur->d_sb->s_root;
    dput(cur);
    return stale ? ERR_PTR<dentry>(-ESTALE) : nullptr;
}

// One level: the parent of a disconnected directory that is its own root, with a reference;
// null when someone else connected it meanwhile.
dentry* reconnect_one(mount_public* mnt, dentry* d, char* name)
{
    const export_operations* nop = d->d_sb->s_export_op;
    dentry* parent;

    inode_lock(d->d_inode);
    parent = nop->get_parent ? nop->get_parent(d) : ERR_PTR<dentry>(-EACCES);
    inode_unlock(d->d_inode);
    if (IS_ERR(parent))
        return parent;

    int err = exportfs_get_name(mnt, parent, name, d);
    if (err == -ENOENT) {
        dput(parent);
        return reconnect_done_by_others(d);
    }
    if (err) {
        dput(parent);
        return ERR_PTR<dentry>(err);
    }

    dentry* tmp = lookup_one_len_unlocked(name, parent, int(strlen(name)));
    if (IS_ERR(tmp)) {
        dput(parent);
        return tmp;
    }
    if (tmp != d) {
        // A concurrent rename has already put the inode somewhere in the tree.
        dput(tmp);
        dput(parent);
        return reconnect_done_by_others(d);
    }
    dput(tmp);
    if (d_is_root(d)) {
        dput(parent);
        return ERR_PTR<dentry>(-ESTALE);
    }
    return parent;
}

void clear_disconnected(dentry* d)
{
    dentry* cur = dget(d);
    while (is_disconnected(cur)) {
        cur->d_flags &= ~DENTRY_DISCONNECTED;
        if (d_is_root(cur)) {
            WARN_ON_ONCE(cur != cur->d_sb->s_root);
            break;
        }
        dentry* parent = dget_parent(cur);
        dput(cur);
        cur = parent;
    }
    dput(cur);
}

int reconnect_path(mount_public* mnt, dentry* target, char* name)
{
    dentry* d = dget(target);
    while (d && is_disconnected(d)) {
        BUG_ON(d == mnt->mnt_sb->s_root);
        dentry* parent = d_is_root(d) ? reconnect_one(mnt, d, name) : dget_parent(d);
        dput(d);
        if (IS_ERR(parent))
            return int(PTR_ERR(parent));
        d = parent;  // null: connected by someone else
    }
    dput(d);
    clear_disconnected(target);
    return 0;
}

// Looks for one inode number among a directory's entries.
struct name_search : dir_context {
    char* name;
    u64 ino;
    int found;
    int sequence;  // entries seen so far
};

int name_search_actor(dir_context* ctx, const char* name, int len, s64, u64 ino, unsigned)
{
    auto* s = static_cast<name_search*>(ctx);
    int result = 0;
    s->sequence++;
    if (s->ino == ino && len <= int(EXPORT_NAME_MAX - 1)) {
        memcpy(s->name, name, size_t(len));
        s->name[len] = '\0';
        s->found = 1;
        result = -1;  // stops the reading
    }
    return result;
}

int get_name_by_readdir(const path* dir_path, char* name, dentry* child)
{
    inode* dir = dir_path->dentry->d_inode;
    if (!dir || !S_ISDIR(dir->i_mode))
        return -ENOTDIR;
    if (!dir->i_fop)
        return -EINVAL;

    kstat stat;
    path child_path = {dir_path->mnt, child};
    int error = vfs_getattr_nosec(&child_path, &stat, STATX_INO, 0);
    if (error)
        return error;

    filp* file = dentry_open(dir_path, O_RDONLY, current_cred());
    if (IS_ERR(file))
        return int(PTR_ERR(file));
    error = -EINVAL;
    if (file->f_op->iterate || file->f_op->iterate_shared) {
        name_search s;
        s.actor = name_search_actor;
        s.pos = 0;
        s.name = name;
        s.ino = stat.ino;
        s.found = 0;
        s.sequence = 0;
        for (;;) {
            int old_seq = s.sequence;
            error = iterate_dir(file, &s);
            if (s.found) {
                error = 0;
                break;
            }
            if (error < 0)
                break;
            error = -ENOENT;
            if (old_seq == s.sequence)
                break;
        }
    }
    fput(file);
    return error;
}

// The encoding for file systems without their own: 32-bit number and generation, and the
// parent's when asked.
int export_encode_fh(inode* in, u32* fh, int* max_len, inode* parent)
{
    int len = *max_len;
    if (parent && len < 4) {
        *max_len = 4;
        return FILEID_INVALID;
    }
    if (len < 2) {
        *max_len = 2;
        return FILEID_INVALID;
    }
    fh[0] = in->i_ino;
    fh[1] = in->i_generation;
    if (!parent) {
        *max_len = 2;
        return FILEID_INO32_GEN;
    }
    fh[2] = parent->i_ino;
    fh[3] = parent->i_generation;
    *max_len = 4;
    return FILEID_INO32_GEN_PARENT;
}

}  // namespace

int exportfs_encode_inode_fh(inode* in, u32* fh, int* max_len, inode* parent)
{
    const export_operations* nop = in->i_sb->s_export_op;
    if (nop && nop->encode_fh)
        return nop->encode_fh(in, fh, max_len, parent);
    return export_encode_fh(in, fh, max_len, parent);
}

int exportfs_encode_fh(dentry* d, u32* fh, int* max_len, int connectable)
{
    inode* in = d->d_inode;
    dentry* p = nullptr;
    inode* parent = nullptr;
    if (connectable && !S_ISDIR(in->i_mode)) {
        p = dget_parent(d);
        // The parent may be renamed meanwhile: the handle names the one seen here.
        parent = p->d_inode;
    }
    int type = exportfs_encode_inode_fh(in, fh, max_len, parent);
    dput(p);
    return type;
}

int exportfs_get_name(mount_public* mnt, dentry* dir, char* name, dentry* child)
{
    const export_operations* nop = dir->d_sb->s_export_op;
    if (nop && nop->get_name)
        return nop->get_name(dir, name, child);
    path p = {mnt, dir};
    return get_name_by_readdir(&p, name, child);
}

dentry* exportfs_decode_fh(mount_public* mnt, const u32* fh, int fh_len, int fh_type,
                           int (*acceptable)(void* context, dentry* d), void* context)
{
    superblock* sb = mnt->mnt_sb;
    const export_operations* nop = sb->s_export_op;
    char name[EXPORT_NAME_MAX];
    dentry* result;
    dentry* target;
    dentry* found;
    int err;

    if (!nop || !nop->fh_to_dentry)
        return ERR_PTR<dentry>(-ESTALE);
    result = nop->fh_to_dentry(sb, fh, fh_len, fh_type);
    if (PTR_ERR(result) == -ENOMEM)
        return result;
    if (IS_ERR_OR_NULL(result))
        return ERR_PTR<dentry>(-ESTALE);

    // Handles decoded for file systems that do not check may be disconnected.
    if (!acceptable)
        return result;

    if (d_is_dir(result)) {
        if (is_disconnected(result)) {
            err = reconnect_path(mnt, result, name);
            if (err)
                goto err_result;
        }
        if (!acceptable(context, result)) {
            err = -EACCES;
            goto err_result;
        }
        return result;
    }

    {
        dentry* alias = find_acceptable_alias(result, acceptable, context);
        if (alias)
            return alias;
    }

    // Reconnect the parent recorded in the handle, then find the file by name in it.
    err = -ESTALE;
    if (!nop->fh_to_parent)
        goto err_result;
    target = nop->fh_to_parent(sb, fh, fh_len, fh_type);
    if (!target)
        goto err_result;
    if (IS_ERR(target)) {
        err = int(PTR_ERR(target));
        goto err_result;
    }
    err = reconnect_path(mnt, target, name);
    if (err) {
        dput(target);
        goto err_result;
    }
    err = exportfs_get_name(mnt, target, name, result);
    if (err) {
        dput(target);
        goto err_result;
    }

    inode_lock(target->d_inode);
    found = lookup_one_len(name, target, int(strlen(name)));
    inode_unlock(target->d_inode);
    dput(target);
    if (IS_ERR(found)) {
        err = int(PTR_ERR(found));
        goto err_result;
    }
    if (found->d_inode != result->d_inode) {
        dput(found);
        err = -ESTALE;
        goto err_result;
    }
    dput(result);
    result = found;
    {
        dentry* alias = find_acceptable_alias(result, acceptable, context);
        if (alias)
            return alias;
    }
    err = -ESTALE;
    // find_acceptable_alias kept result: it is dropped below.

err_result:
    dput(result);
    return ERR_PTR<dentry>(err == -ENOMEM ? -ENOMEM : -ESTALE);
}

}  // namespace varnu

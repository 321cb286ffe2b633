// File handles for export: an overlay handle wraps the handle of either the upper object or
// the lower origin (the layout of namei.cpp). Decoding finds or rebuilds an overlay dentry:
// non-directories through the inode cache and the index, directories by looking their path
// up again from the overlay root.
//
// Only installed with nfs_export in effect; every copy-up of a non-directory is then indexed,
// so a handle taken before a copy-up still finds the copy. Directories are not indexed:
// a directory is copied up before its handle is made (once its upper copy exists, every
// ancestor's does, so its upper path is its overlay path) and is named by its upper handle,
// which keeps finding it across renames. Directories of a mount without upper layer are
// named by their lower handle and found by their lower path.
#include "overlayfs.h"

#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr int OVL_FILEID = 0xfb;

// Whether the object is named by its upper handle.
bool ovl_encode_by_upper(dentry* d)
{
    dentry* upper = ovl_upper_dentry_of(d);
    if (!ovl_lower_dentry_of(d))
        return true;
    return upper && !ovl_test_flag(INO_INDEXED, d->d_inode);
}

int ovl_export_encode(inode* in, u32* fh, int* max_len, inode* parent)
{
    int buflen = *max_len * 4;
    int len = 0, type = 0;
    int err = 0;
    ovl_handle* h = nullptr;
    if (parent)
        return FILEID_INVALID;
    dentry* d = d_find_any_alias(in);
    if (WARN_ON(!d))
        return FILEID_INVALID;
    {
        bool by_upper = ovl_encode_by_upper(d);
        // A directory whose lower handle cannot find it again once it moves is copied up
        // (and so indexed) before it is handed out.
        if (!by_upper && d_is_dir(d) && OVL_FS(d->d_sb)->upper_mount && !ovl_upper_dentry_of(d)) {
            err = ovl_want_write(d);
            if (!err) {
                err = ovl_copy_up_dentry(d);
                ovl_drop_write(d);
            }
            if (err)
                ovl_warn_rl("failed to copy up on encode (%pd2, err=%i)\n", d, err);
        }
        if (!err) {
            by_upper = ovl_encode_by_upper(d);
            const cred* old = ovl_override_creds(d->d_sb);
            h = ovl_make_real_handle(by_upper ? ovl_upper_dentry_of(d) : ovl_lower_dentry_of(d),
                                     by_upper);
            revert_creds(old);
            if (IS_ERR(h)) {
                err = int(PTR_ERR(h));
                h = nullptr;
            }
        }
    }
    if (!err) {
        len = h->len;
        type = OVL_FILEID;
        if (len > buflen) {
            err = -EOVERFLOW;
        } else {
            memset(fh, 0, size_t((len + 3) & ~3));
            memcpy(fh, h, size_t(len));
            *max_len = (len + 3) / 4;
        }
    }
    if (err) {
        ovl_warn_rl("failed to encode file handle (%pd2, err=%i, buflen=%d, len=%d, type=%d)\n",
                    d, err, buflen, len, type);
        type = FILEID_INVALID;
    }
    kfree(h);
    dput(d);
    return type;
}

// A connected overlay dentry for a real directory of a layer: its path from the layer root,
// looked up again name by name from the overlay root.
dentry* ovl_lookup_real(superblock* sb, dentry* real, mount_public* layer_mnt)
{
    dentry* layer_root = layer_mnt->mnt_root;
    // Names from the directory up to the layer root, deepest first.
    dentry* names[64];
    int n = 0;
    dentry* cur = dget(real);
    while (cur != layer_root) {
        if (d_is_root(cur) || n == 64) {
            dput(cur);
            for (int i = 0; i < n; i++)
                dput(names[i]);
            return ERR_PTR<dentry>(-EXDEV);
        }
        names[n++] = cur;
        cur = dget_parent(cur);
    }
    dput(cur);
    dentry* od = dget(sb->s_root);
    int err = 0;
    for (int i = n - 1; i >= 0; i--) {
        if (!err) {
            dentry_name_snapshot snap;
            take_dentry_name_snapshot(&snap, names[i]);
            dentry* next = lookup_one_len_unlocked(snap.name.name, od, int(snap.name.len));
            release_dentry_name_snapshot(&snap);
            dput(od);
            od = nullptr;
            if (IS_ERR(next)) {
                err = int(PTR_ERR(next));
            } else if (!next->d_inode) {
                dput(next);
                err = -ENOENT;
            } else {
                od = next;
            }
        }
        dput(names[i]);
    }
    if (err) {
        ovl_warn_rl("failed to lookup by real (%pd2, layer=%d, connected=%pd2, err=%i)\n", real,
                    0, sb->s_root, err);
        return ERR_PTR<dentry>(err);
    }
    // The name must still lead to this very directory.
    if (ovl_real_dentry_of(od)->d_inode != real->d_inode &&
        (!ovl_lower_dentry_of(od) || ovl_lower_dentry_of(od)->d_inode != real->d_inode)) {
        dput(od);
        return ERR_PTR<dentry>(-ESTALE);
    }
    return od;
}

// A possibly disconnected overlay dentry for a non-directory.
dentry* ovl_alias_for_real(superblock* sb, dentry* upper, ovl_layer_path* origin, dentry* index)
{
    ovl_inode_request req = {};
    req.upper = upper ? dget(upper) : nullptr;
    req.lowerpath = origin;
    req.index = index;
    req.lower_count = origin ? 1 : 0;
    inode* in = ovl_get_inode(sb, &req);
    if (IS_ERR(in))
        return ERR_PTR<dentry>(int(PTR_ERR(in)));
    if (upper)
        ovl_set_flag(INO_UPPERDATA, in);
    dentry* d = d_find_any_alias(in);
    if (d) {
        iput(in);
        return d;
    }
    d = d_alloc_anon(sb);
    if (!d) {
        iput(in);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    ovl_dentry_stack* oe = ovl_alloc_entry(origin ? 1 : 0);
    if (!oe) {
        dput(d);
        iput(in);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    if (origin) {
        oe->stack[0].dentry_ = dget(origin->dentry_);
        oe->stack[0].layer = origin->layer;
    }
    d->d_fs_private = oe;
    if (upper)
        set_bit(ENT_UPPER_ALIAS, &oe->flags);
    return d_instantiate_anon(d, in);
}

dentry* ovl_get_decoded(superblock* sb, dentry* upper, ovl_layer_path* origin, dentry* index)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    dentry* real = upper ? upper : (index ? index : origin->dentry_);
    if (!d_is_dir(real))
        return ovl_alias_for_real(sb, upper ? upper : index, origin, index);
    if ((real->d_flags & DENTRY_DISCONNECTED) || d_unhashed(real))
        return ERR_PTR<dentry>(-ENOENT);
    return ovl_lookup_real(sb, real, (upper || index) ? ofs->upper_mount : origin->layer->mount);
}

dentry* ovl_fh_to_dentry(superblock* sb, const u32* fid, int fh_len, int fh_type)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    int len = fh_len * 4;
    const auto* fh = reinterpret_cast<const ovl_handle*>(fid);
    dentry* result = nullptr;
    int flags = 0;
    int err;
    if (fh_type != OVL_FILEID) {
        err = -EINVAL;
        goto fail;
    }
    err = ovl_check_handle(fh, len);
    if (err)
        goto fail;
    flags = fh->flags;
    {
        const cred* old = ovl_override_creds(sb);
        if (fh->flags & OVL_FH_FLAG_PATH_UPPER) {
            if (!ofs->upper_mount) {
                result = ERR_PTR<dentry>(-EACCES);
            } else {
                dentry* upper = ovl_decode_real_handle(fh, ofs->upper_mount, true);
                if (IS_ERR_OR_NULL(upper))
                    result = upper;
                else {
                    result = ovl_get_decoded(sb, upper, nullptr, nullptr);
                    dput(upper);
                }
            }
        } else {
            ovl_layer_path* origin = nullptr;
            err = ovl_check_origin_handle(ofs, fh, false, nullptr, &origin);
            if (err) {
                result = ERR_PTR<dentry>(err);
            } else {
                inode* cached = ovl_find_cached_inode(sb, origin->dentry_, false);
                dentry* index = nullptr;
                if (!IS_ERR_OR_NULL(cached)) {
                    result = d_find_any_alias(cached);
                    iput(cached);
                }
                if (!result && ofs->index_dir && !d_is_dir(origin->dentry_)) {
                    index = ovl_lookup_index(ofs, nullptr, origin->dentry_, false);
                    if (IS_ERR(index)) {
                        result = index;
                        index = nullptr;
                    }
                }
                if (!result)
                    result = ovl_get_decoded(sb, nullptr, origin, index);
                dput(index);
                dput(origin->dentry_);
                kfree(origin);
            }
        }
        revert_creds(old);
    }
    if (!result)
        return nullptr;
    if (!IS_ERR(result))
        return result;
    err = int(PTR_ERR(result));
    if (err == -ESTALE)
        return result;
fail:
    ovl_warn_rl("failed to decode file handle (len=%d, type=%d, flags=%x, err=%i)\n", len,
                fh_type, flags, err);
    return ERR_PTR<dentry>(err);
}

dentry* ovl_fh_to_parent(superblock*, const u32*, int, int)
{
    ovl_warn_rl("connectable file handles not supported; use 'no_subtree_check' exportfs "
                "option.\n");
    return ERR_PTR<dentry>(-EACCES);
}

int ovl_export_get_name(dentry*, char*, dentry*)
{
    WARN_ON_ONCE(1);
    return -EIO;
}

dentry* ovl_export_get_parent(dentry*)
{
    WARN_ON_ONCE(1);
    return ERR_PTR<dentry>(-EIO);
}

}  // namespace

const export_operations ovl_export_operations = {
    .encode_fh = ovl_export_encode,
    .fh_to_dentry = ovl_fh_to_dentry,
    .fh_to_parent = ovl_fh_to_parent,
    .get_name = ovl_export_get_name,
    .get_parent = ovl_export_get_parent,
};

}  // namespace varnu

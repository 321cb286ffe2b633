// File handles for export: an overlay handle wraps the handle of either the upper object or
// the lower origin (the layout of namei.cpp). Decoding finds or rebuilds an overlay dentry:
// non-directories through the inode cache and the index, directories by looking their path
// up again from the overlay root, one name at a time.
//
// Only installed with nfs_export in effect; every copy-up is then indexed, so a handle taken
// before a copy-up still finds the copy. A directory of a mount with an upper layer is copied
// up before its handle is made (once its upper copy exists, every ancestor's does, so its
// upper path is its overlay path) and is named by its lower handle: its index entry names the
// upper copy, which keeps finding it across renames. Directories of a mount without upper
// layer are found by their lower path.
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

// Copies an object up so that its handle can find it again, if it is not upper yet.
int ovl_encode_maybe_copy_up(dentry* d)
{
    if (ovl_upper_dentry_of(d))
        return 0;
    int err = ovl_want_write(d);
    if (!err) {
        err = ovl_copy_up_dentry(d);
        ovl_drop_write(d);
    }
    if (err)
        ovl_warn_rl("failed to copy up on encode (%pd2, err=%i)\n", d, err);
    return err;
}

// Whether the object is named by its upper handle (1), by its lower one (0), or an error.
// A pure upper object, and an upper one copied before export was enabled (not indexed, as
// the root), are named by their upper handle. A directory of a mount with an upper layer is
// copied up before its lower handle is handed out: its index entry then leads to the upper
// copy, whose path from the upper root is its overlay path, wherever it moves later.
int ovl_choose_encoding(dentry* d)
{
    dentry* upper = ovl_upper_dentry_of(d);
    if (!ovl_lower_dentry_of(d))
        return 1;
    if (upper && !ovl_test_flag(INO_INDEXED, d->d_inode))
        return 1;
    if (d_is_dir(d) && OVL_FS(d->d_sb)->upper_mount) {
        int err = ovl_encode_maybe_copy_up(d);
        if (err)
            return err;
        // Copied up without an index entry (the index could not be used): its upper handle.
        if (!ovl_test_flag(INO_INDEXED, d->d_inode))
            return 1;
    }
    return 0;
}

// The overlay handle of an object: the real handle of its upper or first lower object.
ovl_handle* ovl_d_to_fh(dentry* d)
{
    int enc = ovl_choose_encoding(d);
    if (enc < 0)
        return ERR_PTR<ovl_handle>(enc);
    const cred* old = ovl_override_creds(d->d_sb);
    ovl_handle* fh = ovl_make_real_handle(enc ? ovl_upper_dentry_of(d) : ovl_lower_dentry_of(d),
                                          enc != 0);
    revert_creds(old);
    return fh;
}

int ovl_export_encode(inode* in, u32* fh, int* max_len, inode* parent)
{
    int buflen = *max_len * 4;
    int len = 0, type = 0;
    int err = 0;
    if (parent)
        return FILEID_INVALID;
    dentry* d = d_find_any_alias(in);
    if (WARN_ON(!d))
        return FILEID_INVALID;
    ovl_handle* h = ovl_d_to_fh(d);
    if (IS_ERR(h)) {
        err = int(PTR_ERR(h));
        h = nullptr;
    } else {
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

// The real dentry of an overlay dentry in a layer: 0 is the upper layer.
dentry* ovl_real_at_layer(dentry* d, int layer)
{
    if (!layer)
        return ovl_upper_dentry_of(d);
    ovl_dentry_stack* oe = OVL_E(d);
    for (u32 i = 0; i < oe->lower_count; i++) {
        if (oe->stack[i].layer->layer_no == layer)
            return oe->stack[i].dentry_;
    }
    return nullptr;
}

// One step down: the overlay child of `parent` whose real dentry in the layer is `real`.
dentry* ovl_lookup_real_one(dentry* parent, dentry* real, int layer)
{
    dentry* rparent = ovl_real_at_layer(parent, layer);
    dentry* this_ = nullptr;
    int err = 0;
    inode_lock_shared(parent->d_inode);
    // A rename moved the real child meanwhile: the caller starts again.
    if (!rparent || real->d_parent != rparent) {
        err = -ECHILD;
    } else {
        dentry_name_snapshot snap;
        take_dentry_name_snapshot(&snap, real);
        this_ = lookup_one_len(snap.name.name, parent, int(snap.name.len));
        release_dentry_name_snapshot(&snap);
        if (IS_ERR(this_)) {
            err = int(PTR_ERR(this_));
            this_ = nullptr;
        } else if (!this_->d_inode) {
            err = -ENOENT;
        } else if (ovl_real_at_layer(this_, layer) != real) {
            err = -ESTALE;
        }
    }
    inode_unlock_shared(parent->d_inode);
    if (!err)
        return this_;
    dput(this_);
    ovl_warn_rl("failed to lookup one by real (%pd2, layer=%d, connected=%pd2, err=%i)\n", real,
                layer, parent, err);
    return ERR_PTR<dentry>(err);
}

// A connected overlay dentry for a real directory of a layer: its path from the layer root,
// looked up again name by name from the overlay root.
dentry* ovl_lookup_real(superblock* sb, dentry* real, int layer)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    dentry* layer_root = layer ? ofs->layers[layer - 1].mount->mnt_root
                               : ofs->upper_mount->mnt_root;
    for (int tries = 0;; tries++) {
        // Names from the directory up to the layer root, deepest first.
        dentry* names[64];
        int n = 0;
        dentry* cur = dget(real);
        while (cur != layer_root) {
            if (d_is_root(cur) || n == 64) {
                dput(cur);
                for (int i = 0; i < n; i++)
                    dput(names[i]);
                ovl_warn_rl("failed to lookup by real (%pd2, layer=%d, connected=%pd2, "
                            "err=%i)\n",
                            real, layer, sb->s_root, -EXDEV);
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
                dentry* next = ovl_lookup_real_one(od, names[i], layer);
                dput(od);
                od = nullptr;
                if (IS_ERR(next))
                    err = int(PTR_ERR(next));
                else
                    od = next;
            }
            dput(names[i]);
        }
        if (!err)
            return od;
        if (err == -ECHILD && tries < 8)
            continue;
        ovl_warn_rl("failed to lookup by real (%pd2, layer=%d, connected=%pd2, err=%i)\n", real,
                    layer, sb->s_root, err);
        return ERR_PTR<dentry>(err);
    }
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
    dentry* real = upper ? upper : (index ? index : origin->dentry_);
    if (!d_is_dir(real))
        return ovl_alias_for_real(sb, upper ? upper : index, origin, index);
    if ((real->d_flags & DENTRY_DISCONNECTED) || d_unhashed(real))
        return ERR_PTR<dentry>(-ENOENT);
    return ovl_lookup_real(sb, real, (upper || index) ? 0 : origin->layer->layer_no);
}

// The overlay dentry of a decoded lower origin: a cached inode of it, else the index entry of
// the handle (its upper copy, or for a removed object a whiteout: stale), else the origin.
dentry* ovl_decode_lower(superblock* sb, const ovl_handle* fh, ovl_layer_path* origin)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    dentry* real = origin->dentry_;
    bool disconnected_dir = d_is_dir(real) && (real->d_flags & DENTRY_DISCONNECTED);
    if (!disconnected_dir) {
        inode* cached = ovl_find_cached_inode(sb, real, false);
        if (!IS_ERR_OR_NULL(cached)) {
            dentry* alias = d_find_any_alias(cached);
            iput(cached);
            if (alias)
                return alias;
        }
    }
    dentry* index = nullptr;
    if (ofs->index_dir) {
        index = ovl_get_index_by_handle(ofs, fh);
        if (IS_ERR(index))
            return index;
        if (index && d_is_dir(index)) {
            dentry* upper = ovl_index_upper(ofs, index);
            dput(index);
            if (IS_ERR_OR_NULL(upper))
                return upper;
            dentry* d = ovl_get_decoded(sb, upper, nullptr, nullptr);
            dput(upper);
            return d;
        }
    }
    dentry* result;
    if (d_is_dir(real)) {
        // Once more, accepting only a directory that lies inside its layer.
        dentry* connected = ovl_decode_real_handle(fh, origin->layer->mount, true);
        if (IS_ERR_OR_NULL(connected)) {
            result = connected ? connected : ERR_PTR<dentry>(-ESTALE);
            goto out;
        }
        dput(origin->dentry_);
        origin->dentry_ = connected;
    }
    if (index) {
        int err = ovl_verify_set_fh(index, OVL_XATTR_ORIGIN, origin->dentry_, false, false);
        if (err) {
            result = ERR_PTR<dentry>(err);
            goto out;
        }
    }
    result = ovl_get_decoded(sb, nullptr, origin, index);
out:
    dput(index);
    return result;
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
                result = ovl_decode_lower(sb, fh, origin);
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

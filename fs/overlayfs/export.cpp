// File handles for export: an overlay handle wraps the handle of either the upper object or
// the lower origin (the layout of namei.cpp). Decoding finds or rebuilds an overlay dentry:
// non-directories through the inode cache and the index, directories from their closest
// connected overlay ancestor down, one name at a time.
//
// Only installed with nfs_export in effect; every copy-up is then indexed, so a handle taken
// before a copy-up still finds the copy, and a directory's index entry names its upper copy.
// A directory of a mount with an upper layer is named by its lower handle once it is
// connectable: the first of its ancestors whose parent is found through a higher layer is
// copied up, so that its index entry leads back to it wherever it moves.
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

// The layer from which a dentry's descendants can be found again by their lower path: the
// root's lower entries count, a plain upper dentry (not indexed) is connected through the
// upper layer, anything else through its first lower layer.
int ovl_connectable_layer(dentry* d)
{
    if (d == d->d_sb->s_root)
        return int(OVL_E(d)->lower_count);
    if (ovl_upper_dentry_of(d) && !ovl_test_flag(INO_INDEXED, d->d_inode))
        return 0;
    return OVL_E(d)->stack[0].layer->layer_no;
}

// Makes sure a directory named by its lower handle can be found again: walking up, the first
// ancestor whose parent is connected through a higher layer (the upper one, for a plain upper
// parent) is copied up, so that its index entry leads to it. The origin layer, or an error.
int ovl_make_connectable(dentry* d)
{
    superblock* sb = d->d_sb;
    if (WARN_ON(d == sb->s_root) || WARN_ON(!ovl_lower_dentry_of(d)))
        return -EIO;
    int origin_layer = OVL_E(d)->stack[0].layer->layer_no;
    if (ovl_dentry_test_flag(ENT_CONNECTED, d))
        return origin_layer;
    int err = 0;
    dentry* next = dget(d);
    while (next != sb->s_root) {
        dentry* parent = dget_parent(next);
        if (WARN_ON(parent == next)) {
            dput(parent);
            err = -EIO;
            break;
        }
        if (ovl_connectable_layer(parent) < origin_layer) {
            dput(parent);
            err = ovl_encode_maybe_copy_up(next);
            break;
        }
        if (ovl_dentry_test_flag(ENT_CONNECTED, parent) ||
            ovl_test_flag(INO_INDEXED, parent->d_inode)) {
            dput(parent);
            break;
        }
        dput(next);
        next = parent;
    }
    dput(next);
    if (err)
        return err;
    ovl_dentry_set_flag(ENT_CONNECTED, d);
    return origin_layer;
}

// Whether the object is named by its upper handle (1), by its lower one (0), or an error.
// A pure upper object, and an upper one copied before export was enabled (not indexed, as
// the root), are named by their upper handle. A directory of a mount with an upper layer is
// made connectable before its lower handle is handed out.
int ovl_choose_encoding(dentry* d)
{
    dentry* upper = ovl_upper_dentry_of(d);
    if (!ovl_lower_dentry_of(d))
        return 1;
    if (upper && !ovl_test_flag(INO_INDEXED, d->d_inode))
        return 1;
    if (d_is_dir(d) && OVL_FS(d->d_sb)->upper_mount) {
        int err = ovl_make_connectable(d);
        if (err < 0)
            return err;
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

dentry* ovl_lookup_real(superblock* sb, dentry* real, int layer);

dentry* ovl_layer_root(superblock* sb, int layer)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    return layer ? ofs->layers[layer - 1].mount->mnt_root : ofs->upper_mount->mnt_root;
}

// The closest overlay dentry known to be connected whose real dentry in the layer is `real`
// or one of its ancestors: an overlay inode cached for one of them, or for a lower layer the
// upper directory that an index entry of one of them names; the overlay root at the latest.
dentry* ovl_find_connected_ancestor(superblock* sb, dentry* real, int layer)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    dentry* layer_root = ovl_layer_root(sb, layer);
    if (real == layer_root)
        return dget(sb->s_root);
    dentry* next = dget(real);
    dentry* found = nullptr;
    while (!found) {
        inode* in = ovl_find_cached_inode(sb, next, layer == 0);
        if (IS_ERR(in)) {
            found = ERR_PTR<dentry>(int(PTR_ERR(in)));
            break;
        }
        if (in) {
            found = d_find_any_alias(in);
            iput(in);
        }
        if (!found && layer > 0 && ofs->index_dir) {
            if (WARN_ON(!d_is_dir(next))) {
                found = ERR_PTR<dentry>(-EIO);
                break;
            }
            dentry* index = ovl_lookup_index(ofs, nullptr, next, false);
            if (IS_ERR(index)) {
                found = index;
                break;
            }
            if (index) {
                dentry* upper = ovl_index_upper(ofs, index);
                dput(index);
                if (IS_ERR(upper)) {
                    found = upper;
                    break;
                }
                if (upper) {
                    found = ovl_lookup_real(sb, upper, 0);
                    dput(upper);
                    if (IS_ERR(found))
                        break;
                }
            }
        }
        if (found) {
            if (WARN_ON(ovl_real_at_layer(found, layer) != next)) {
                dput(found);
                found = ERR_PTR<dentry>(-EIO);
            }
            break;
        }
        dentry* parent = dget_parent(next);
        dput(next);
        if (parent == layer_root) {
            dput(parent);
            return dget(sb->s_root);
        }
        if (parent == next) {
            dput(parent);
            return ERR_PTR<dentry>(-EXDEV);
        }
        next = parent;
    }
    dput(next);
    return found;
}

// A connected overlay dentry for a real directory of a layer: from its closest connected
// ancestor, the names down to it looked up one at a time; a rename in between starts the
// step over from a freshly found ancestor.
dentry* ovl_lookup_real(superblock* sb, dentry* real, int layer)
{
    dentry* layer_root = ovl_layer_root(sb, layer);
    dentry* connected = ovl_find_connected_ancestor(sb, real, layer);
    int err = 0;
    int restarts = 0;
    if (IS_ERR(connected)) {
        err = int(PTR_ERR(connected));
        connected = nullptr;
    }
    while (!err) {
        dentry* creal = ovl_real_at_layer(connected, layer);
        if (creal == real)
            return connected;
        // The child of the connected ancestor's real dentry on the way to the target.
        dentry* next = dget(real);
        while (true) {
            dentry* parent = dget_parent(next);
            if (parent == creal) {
                dput(parent);
                break;
            }
            if (parent == layer_root) {
                // Not below the ancestor (it moved): start again from the overlay root.
                dput(parent);
                dput(connected);
                connected = dget(sb->s_root);
                break;
            }
            if (parent == next) {
                dput(parent);
                err = -EXDEV;
                break;
            }
            dput(next);
            next = parent;
        }
        if (!err) {
            dentry* this_ = ovl_lookup_real_one(connected, next, layer);
            if (IS_ERR(this_)) {
                err = int(PTR_ERR(this_));
                if (err == -ECHILD && ++restarts < 16) {
                    // The overlay tree changed meanwhile: find the ancestor again.
                    err = 0;
                    dput(connected);
                    connected = ovl_find_connected_ancestor(sb, real, layer);
                    if (IS_ERR(connected)) {
                        err = int(PTR_ERR(connected));
                        connected = nullptr;
                    }
                }
            } else {
                dput(connected);
                connected = this_;
            }
        }
        dput(next);
    }
    ovl_warn_rl("failed to lookup by real (%pd2, layer=%d, connected=%pd2, err=%i)\n", real,
                layer, connected ? connected : sb->s_root, err);
    dput(connected);
    return ERR_PTR<dentry>(err);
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

// Name-changing operations of overlay directories: create, mkdir, mknod, symlink, link,
// unlink, rmdir and rename, and the helpers that make, remove and exchange real objects on
// the upper layer through the work directory.
//
// The callers hold the overlay directories' locks. Work-directory steps take the rename lock
// of the work directory and the upper parent together; plain upper steps take the upper
// parent's lock. A removed name that a lower layer holds always leaves a whiteout; creating
// over a whiteout always goes through the work directory, so the whiteout goes in one rename.
#include "overlayfs.h"

#include <uapi/varnu/fs.h>
#include <varnu/cred.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/posix_acl.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/xattr.h>

namespace varnu {

namespace {
// Turns name changes in an overlay directory into changes of the real upper directories. Creation
// and linking meet in ovl_make_or_link, which chooses between a plain create and one over a
// whiteout; ovl_remove chooses between plain deletion and leaving a whiteout; ovl_rename_entry
// picks the real rename flags. Parents are copied up before the real directories are locked. Under
// the lock names are looked up afresh, and a result that no longer fits the overlay's view gives
// -ESTALE. Objects that need several steps get a temporary name from this counter until one rename
// puts them in place.
atomic_t ovl_temp_counter;
}  // namespace

// dir must be the directory that holds d now, locked by the caller; after a rename that is the one
// d was moved to. Failures are logged here, so a caller cleaning up after another error can drop
// the result.
int ovl_remove_real(inode* dir, dentry* d)
{
    dget(d);
    int err = d_is_dir(d) ? vfs_rmdir(dir, d) : vfs_unlink(dir, d, nullptr);
    dput(d);
    if (err)
        pr_err("overlayfs: cleanup of '%pd2' failed (%i)\n", d, err);
    return err;
}

// The caller holds the lock of workdir and gets a reference to a negative dentry. The names run
// #1, #2 up to #a for the tenth; the counter may wrap, since a name is needed only until its
// object is moved or removed. The longest name takes 10 bytes with its terminator. A leftover
// object under the name gives -EIO, and the next call tries the next number.
dentry* ovl_temp_name(dentry* workdir)
{
    char name[20];
    snprintf(name, sizeof(name), "#%x", unsigned(atomic_inc_return(&ovl_temp_counter)));
    dentry* temp = lookup_one_len(name, workdir, int(strlen(name)));
    if (!IS_ERR(temp) && temp->d_inode) {
        pr_err("overlayfs: workdir/%s already exists\n", name);
        dput(temp);
        temp = ERR_PTR<dentry>(-EIO);
    }
    return temp;
}

// On success *newd may have been replaced, with the reference on the old dentry dropped. On
// failure it is unchanged and still the caller's to release.
int ovl_make_real_dir(inode* dir, dentry** newd, u16 mode)
{
    dentry* d = *newd;
    int err = vfs_mkdir(dir, d, mode);
    if (err)
        return err;
    if (d_unhashed(d)) {
        // The file system left its own dentry for the directory: use that one.
        dentry* again = lookup_one_len(d->d_name.name, d->d_parent, int(d->d_name.len));
        if (IS_ERR(again) || !again->d_inode) {
            err = IS_ERR(again) ? int(PTR_ERR(again)) : -ENOENT;
            pr_warn("overlayfs: failed lookup after mkdir (%pd2, err=%i).\n", d, err);
            if (!IS_ERR(again))
                dput(again);
            return err;
        }
        dput(d);
        *newd = again;
    }
    return 0;
}

// Takes over the reference on newd: success returns it, or its replacement after mkdir, and
// failure drops it. The caller must go on with the result and not with the dentry it passed in. A
// name that already has an inode gives -ESTALE.
dentry* ovl_make_real(inode* dir, dentry* newd, ovl_create_attrs* attr)
{
    int err = -ESTALE;
    if (newd->d_inode)
        goto out;
    if (attr->link_to) {
        err = vfs_link(attr->link_to, dir, newd, nullptr);
    } else {
        switch (attr->full_mode & S_IFMT) {
        case S_IFREG:
            err = vfs_create(dir, newd, attr->full_mode, true);
            break;
        case S_IFDIR:
            err = ovl_make_real_dir(dir, &newd, attr->full_mode);
            break;
        case S_IFCHR:
        case S_IFBLK:
        case S_IFIFO:
        case S_IFSOCK:
            err = vfs_mknod(dir, newd, attr->full_mode, attr->dev_no);
            break;
        case S_IFLNK:
            err = vfs_symlink(dir, newd, attr->link_target);
            break;
        default:
            err = -EPERM;
        }
    }
    // Callers read d_inode of the result without a test, so a dentry left negative by a successful
    // call has to become an error here.
    if (!err && WARN_ON(!newd->d_inode))
        err = -EIO;
out:
    if (err) {
        dput(newd);
        return ERR_PTR<dentry>(err);
    }
    return newd;
}

dentry* ovl_make_temp(dentry* workdir, ovl_create_attrs* attr)
{
    dentry* temp = ovl_temp_name(workdir);
    if (IS_ERR(temp))
        return temp;
    return ovl_make_real(workdir->d_inode, temp, attr);
}

namespace {

int ovl_exchange_real(dentry* olddir, dentry* old, dentry* newdir, dentry* newd, unsigned flags)
{
    return vfs_rename(olddir->d_inode, old, newdir->d_inode, newd, nullptr, flags);
}

}  // namespace

// Puts a whiteout in the place of the real entry d, which may be a file, a directory or negative.
// The caller holds the locks of workdir and dir.
int ovl_whiteout_entry(dentry* workdir, inode* dir, dentry* d)
{
    dentry* whiteout = ovl_temp_name(workdir);
    if (IS_ERR(whiteout))
        return int(PTR_ERR(whiteout));
    int err = vfs_whiteout(workdir->d_inode, whiteout);
    if (err) {
        dput(whiteout);
        return err;
    }
    // A rename cannot put a whiteout, which is no directory, over a directory, so the two are
    // exchanged. Other entries are simply replaced.
    unsigned flags = d_is_dir(d) ? RENAME_EXCHANGE : 0;
    err = vfs_rename(workdir->d_inode, whiteout, dir, d, nullptr, flags);
    if (err)
        (void)ovl_remove_real(workdir->d_inode, whiteout);
    else if (flags)
        // The removed directory now sits in the work directory under the temporary name.
        (void)ovl_remove_real(workdir->d_inode, d);
    dput(whiteout);
    return err;
}

namespace {

// xerr lets the caller choose the error: creation passes -EIO, while rename passes -EXDEV, on
// which programs such as mv fall back to copying.
int ovl_set_opaque_xerr(dentry* d, dentry* upper, int xerr)
{
    return ovl_mark_opaque(d, upper, xerr);
}

int ovl_set_opaque(dentry* d, dentry* upper) { return ovl_set_opaque_xerr(d, upper, -EIO); }

// Ties a finished upper object to the overlay dentry. The caller hands in a reference on newdentry
// and, if d ends up with in as its inode, its reference on in.
int ovl_instantiate(dentry* d, inode* in, dentry* newdentry, bool hardlink)
{
    ovl_dir_changed(d->d_parent, false);
    ovl_dentry_set_flag(ENT_UPPER_ALIAS, d);
    inode* got = in;
    if (!hardlink) {
        ovl_inode_request req = {};
        req.prealloc_inode = in;
        req.upper = newdentry;
        // The cache may already hold an overlay inode for this real object. Then d gets that one,
        // and ovl_new_object releases the preallocated inode.
        got = ovl_get_inode(d->d_sb, &req);
        if (IS_ERR(got)) {
            WARN_ON(1);
            return int(PTR_ERR(got));
        }
    } else {
        // A link shares the overlay inode of the old name, which has its upper dentry already, so
        // the second dentry is not kept.
        WARN_ON(ovl_real_inode_of(in) != newdentry->d_inode);
        dput(newdentry);
        inc_nlink(in);
    }
    d_instantiate(d, got);
    if (got != in)
        ovl_warn_rl("newly created inode found in cache (%pd2)\n", d);
    if (hardlink)
        // The next lookup finds the name through the upper layer again.
        d_drop(d);
    return 0;
}

// The exact opposite of ovl_pure_upper: lower layers contribute to the directory or it may hold
// whiteouts. A directory placed in such a parent could merge with a lower one of the same name
// unless it is opaque.
bool ovl_type_merge(dentry* d) { return OVL_E(d)->lower_count || ovl_test_flag(INO_WHITEOUTS, d->d_inode); }

int ovl_create_upper(dentry* d, inode* in, ovl_create_attrs* attr)
{
    dentry* upperdir = ovl_upper_dentry_of(d->d_parent);
    inode* udir = upperdir->d_inode;
    // With POSIX ACLs the upper file system applies the umask itself, or a default ACL in its
    // place, and masking here as well would cut what the ACL grants. Otherwise 0666 with umask 022
    // becomes 0644 here.
    if (!attr->link_to && !(udir->i_sb->s_flags & SB_POSIXACL))
        attr->full_mode &= u16(~current_umask());
    inode_lock(udir);
    dentry* newdentry = lookup_one_len(d->d_name.name, upperdir, int(d->d_name.len));
    int err;
    if (IS_ERR(newdentry)) {
        err = int(PTR_ERR(newdentry));
        goto out_unlock;
    }
    newdentry = ovl_make_real(udir, newdentry, attr);
    if (IS_ERR(newdentry)) {
        err = int(PTR_ERR(newdentry));
        goto out_unlock;
    }
    // The result may be ignored: had a lower layer held this name, d would be a whiteout and the
    // creation would have gone the other way.
    if (ovl_type_merge(d->d_parent) && d_is_dir(newdentry))
        (void)ovl_set_opaque(d, newdentry);
    // ovl_instantiate uses up one reference; the extra one keeps newdentry valid for the removal
    // and the dput below.
    err = ovl_instantiate(d, in, dget(newdentry), attr->link_to != nullptr);
    if (err)
        (void)ovl_remove_real(udir, newdentry);
    dput(newdentry);
out_unlock:
    inode_unlock(udir);
    return err;
}

int ovl_create_over_whiteout(dentry* d, inode* in, ovl_create_attrs* attr)
{
    dentry* workdir = ovl_workdir(d);
    dentry* upperdir = ovl_upper_dentry_of(d->d_parent);
    if (WARN_ON(!workdir))
        return -EROFS;
    int err = ovl_lock_workdir_pair(workdir, upperdir);
    if (err)
        return err;
    dentry* newdentry = nullptr;
    dentry* upper = lookup_one_len(d->d_name.name, upperdir, int(d->d_name.len));
    if (IS_ERR(upper)) {
        err = int(PTR_ERR(upper));
        goto out_unlock;
    }
    // The overlay remembers a whiteout, but the upper directory may have changed since; anything
    // else under the name must not be replaced.
    err = -ESTALE;
    if (!ovl_whiteout_test(upper))
        goto out_dput_upper;
    newdentry = ovl_make_temp(workdir, attr);
    if (IS_ERR(newdentry)) {
        err = int(PTR_ERR(newdentry));
        newdentry = nullptr;
        goto out_dput_upper;
    }
    if (!attr->link_to && !S_ISLNK(attr->full_mode) &&
        newdentry->d_inode->i_mode != attr->full_mode) {
        iattr ia = {};
        ia.ia_valid = ATTR_MODE;
        ia.ia_mode = attr->full_mode;
        inode_lock(newdentry->d_inode);
        err = notify_change(newdentry, &ia, nullptr);
        inode_unlock(newdentry->d_inode);
        if (err)
            goto out_cleanup;
    }
    // A directory cannot be renamed over a whiteout, so the two are exchanged and the whiteout is
    // deleted from the work directory. The opaque mark must be there before the exchange, or the
    // contents of a hidden lower directory would reappear under the new one.
    if (d_is_dir(newdentry)) {
        err = ovl_set_opaque(d, newdentry);
        if (err)
            goto out_cleanup;
        err = ovl_exchange_real(workdir, newdentry, upperdir, upper, RENAME_EXCHANGE);
        if (err)
            goto out_cleanup;
        (void)ovl_remove_real(workdir->d_inode, upper);
    } else {
        err = ovl_exchange_real(workdir, newdentry, upperdir, upper, 0);
        if (err)
            goto out_cleanup;
    }
    err = ovl_instantiate(d, in, dget(newdentry), attr->link_to != nullptr);
    // The rename has moved newdentry, so it is removed from the upper directory and not from the
    // work directory as in out_cleanup.
    if (err) {
        (void)ovl_remove_real(upperdir->d_inode, newdentry);
        goto out_dput;
    }
    goto out_dput;
out_cleanup:
    (void)ovl_remove_real(workdir->d_inode, newdentry);
out_dput:
    dput(newdentry);
out_dput_upper:
    dput(upper);
out_unlock:
    unlock_rename(workdir, upperdir);
    return err;
}

// Makes a new object or, if attr->link_to is set, another name for an existing one. Runs with two
// layers of credentials: the mounter's for marking the parent, and on top of them a copy with the
// owner's ids for the creation itself.
int ovl_make_or_link(dentry* d, inode* in, ovl_create_attrs* attr, bool origin)
{
    int err = ovl_copy_up_dentry(d->d_parent);
    if (err)
        return err;
    const cred* old = ovl_override_creds(d->d_sb);
    if (origin) {
        err = ovl_mark_impure(d->d_parent, ovl_upper_dentry_of(d->d_parent));
        if (err)
            goto out_revert;
    }
    {
        cred* c = prepare_creds();
        err = -ENOMEM;
        if (!c)
            goto out_revert;
        // The new object belongs to the overlay inode's owner, not to the mounter.
        c->fsuid = in->i_uid;
        c->fsgid = in->i_gid;
        const cred* mid = override_creds(c);
        // d has no inode yet, so being opaque means that the lookup met a whiteout under this
        // name.
        if (!ovl_dentry_is_opaque(d))
            err = ovl_create_upper(d, in, attr);
        else
            err = ovl_create_over_whiteout(d, in, attr);
        revert_creds(mid);
        // Drops the reference from prepare_creds; the override held its own until revert_creds.
        put_cred(c);
    }
out_revert:
    revert_creds(old);
    return err;
}

int ovl_new_object(dentry* d, u16 mode, dev_t rdev, const char* link)
{
    int err = ovl_want_write(d);
    if (err)
        return err;
    err = -ENOMEM;
    inode* in = ovl_make_inode(d->d_sb, mode, rdev);
    if (in) {
        in->i_state |= I_CREATING;
        inode_init_owner(in, d->d_parent->d_inode, mode);
        ovl_create_attrs attr = {};
        attr.dev_no = rdev;
        // Read back from the inode, because inode_init_owner may change the mode: a directory made
        // in a set-group-ID parent gets that bit too.
        attr.full_mode = in->i_mode;
        attr.link_target = link;
        err = ovl_make_or_link(d, in, &attr, false);
        // The inode is used up only if it became the inode of d. A failed creation and a cached
        // inode taken in its place both leave it to be released here.
        if (d->d_inode != in)
            iput(in);
    }
    ovl_drop_write(d);
    return err;
}

int ovl_create_file(inode* dir, dentry* d, u16 mode, bool excl)
{
    return ovl_new_object(d, u16((mode & 07777) | S_IFREG), 0, nullptr);
}

int ovl_make_dir(inode* dir, dentry* d, u16 mode)
{
    return ovl_new_object(d, u16((mode & 07777) | S_IFDIR), 0, nullptr);
}

int ovl_make_node(inode* dir, dentry* d, u16 mode, dev_t rdev)
{
    // Whiteouts are the overlay's own.
    if (S_ISCHR(mode) && rdev == 0)
        return -EPERM;
    return ovl_new_object(d, mode, rdev, nullptr);
}

int ovl_make_symlink(inode* dir, dentry* d, const char* link)
{
    return ovl_new_object(d, S_IFLNK, 0, link);
}

// Both the old object and the new parent are copied up first, since the real link is made within
// the upper layer.
int ovl_make_link(dentry* old, inode* newdir, dentry* newd)
{
    int err = ovl_want_write(old);
    if (err)
        return err;
    err = ovl_copy_up_dentry(old);
    if (!err)
        err = ovl_copy_up_dentry(newd->d_parent);
    if (!err) {
        err = ovl_nlink_begin(old);
        if (!err) {
            inode* in = old->d_inode;
            // The new dentry needs a reference of its own on the shared inode; a failed link gives
            // it back.
            ihold(in);
            ovl_create_attrs attr = {};
            attr.link_to = ovl_upper_dentry_of(old);
            err = ovl_make_or_link(newd, in, &attr, ovl_has_origin_xattr(attr.link_to));
            if (err)
                iput(in);
            // Pairs with ovl_nlink_begin, so it has to run whether the link succeeded or not.
            ovl_nlink_finish(old);
        }
    }
    ovl_drop_write(old);
    return err;
}

// Compares inodes, not dentries: a file copied up as an unnamed file is bound through its unnamed
// dentry, while a lookup by name gives another dentry of the same inode.
bool ovl_matches_upper(dentry* d, dentry* upper)
{
    return d_inode(ovl_upper_dentry_of(d)) == d_inode(upper);
}

// Replaces the logically empty upper directory of `d` (holding only whiteouts) by an empty
// opaque one, so that it can be removed or replaced.
dentry* ovl_swap_in_empty_opaque(dentry* d, list_head* list)
{
    dentry* workdir = ovl_workdir(d);
    dentry* upperdir = ovl_upper_dentry_of(d->d_parent);
    dentry* upper = ovl_upper_dentry_of(d);
    if (WARN_ON(!workdir))
        return ERR_PTR<dentry>(-EROFS);
    // Takes the rename lock itself, so callers run this before locking the same directories.
    int err = ovl_lock_workdir_pair(workdir, upperdir);
    if (err)
        return ERR_PTR<dentry>(err);
    dentry* opaquedir = nullptr;
    err = -ESTALE;
    if (upper->d_parent != upperdir || !d_is_dir(upper))
        goto out_unlock;
    {
        ovl_create_attrs attr = {};
        attr.full_mode = u16(S_IFDIR | (upper->d_inode->i_mode & 07777));
        opaquedir = ovl_make_temp(workdir, &attr);
        if (IS_ERR(opaquedir)) {
            err = int(PTR_ERR(opaquedir));
            opaquedir = nullptr;
            goto out_unlock;
        }
        err = ovl_copy_all_xattrs(upper, opaquedir);
        if (err)
            goto out_cleanup;
        // ovl_copy_all_xattrs skips the overlay's own attributes, so the mark has to be set
        // separately. It must precede the exchange, or the lower contents would show again.
        err = ovl_set_opaque(d, opaquedir);
        if (err)
            goto out_cleanup;
        iattr ia = {};
        ia.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME | ATTR_MTIME |
                      ATTR_ATIME_SET | ATTR_MTIME_SET;
        ia.ia_mode = upper->d_inode->i_mode;
        ia.ia_uid = upper->d_inode->i_uid;
        ia.ia_gid = upper->d_inode->i_gid;
        ia.ia_atime = upper->d_inode->i_atime;
        ia.ia_mtime = upper->d_inode->i_mtime;
        inode_lock(opaquedir->d_inode);
        err = notify_change(opaquedir, &ia, nullptr);
        inode_unlock(opaquedir->d_inode);
        if (err)
            goto out_cleanup;
        // The exchange keeps the name present throughout and moves the old directory into the work
        // directory. Until it succeeds, a failure has just the new directory to discard.
        err = ovl_exchange_real(workdir, opaquedir, upperdir, upper, RENAME_EXCHANGE);
        if (err)
            goto out_cleanup;
        // rmdir wants an empty directory, so the whiteouts go before the old directory itself.
        ovl_remove_whiteouts(upper, list);
        (void)ovl_remove_real(workdir->d_inode, upper);
        unlock_rename(workdir, upperdir);
        // d still refers to the upper directory that was just replaced, so it is unhashed for the
        // next lookup to build a new one. The caller gets the reference on opaquedir and uses it
        // to recognise the entry.
        d_drop(d);
        return opaquedir;
    }
out_cleanup:
    (void)ovl_remove_real(workdir->d_inode, opaquedir);
    dput(opaquedir);
out_unlock:
    unlock_rename(workdir, upperdir);
    return ERR_PTR<dentry>(err);
}

// Removes a name that no lower layer holds, so no whiteout is needed. A non-empty list means that
// whiteouts lie in the directory, and rmdir would refuse it without the swap.
int ovl_remove_upper(dentry* d, bool is_dir, list_head* list)
{
    dentry* upperdir = ovl_upper_dentry_of(d->d_parent);
    inode* dir = upperdir->d_inode;
    dentry* opaquedir = nullptr;
    int err;
    if (!list_empty(list)) {
        opaquedir = ovl_swap_in_empty_opaque(d, list);
        if (IS_ERR(opaquedir))
            return int(PTR_ERR(opaquedir));
    }
    inode_lock(dir);
    dentry* upper = lookup_one_len(d->d_name.name, upperdir, int(d->d_name.len));
    if (IS_ERR(upper)) {
        err = int(PTR_ERR(upper));
        goto out_unlock;
    }
    err = -ESTALE;
    // After a swap the name must lead to the very directory put there; otherwise it must still be
    // the inode the overlay knows. Anything else was changed underneath and is not deleted.
    if ((opaquedir && upper != opaquedir) || (!opaquedir && !ovl_matches_upper(d, upper)))
        goto out_dput_upper;
    err = is_dir ? vfs_rmdir(dir, upper) : vfs_unlink(dir, upper, nullptr);
    ovl_dir_changed(d->d_parent, ovl_classify_path(d) & PATH_ORIGIN);
    if (!err)
        d_drop(d);
out_dput_upper:
    dput(upper);
out_unlock:
    inode_unlock(dir);
    dput(opaquedir);
    return err;
}

int ovl_remove_and_whiteout(dentry* d, list_head* list)
{
    dentry* workdir = ovl_workdir(d);
    dentry* upperdir = ovl_upper_dentry_of(d->d_parent);
    dentry* opaquedir = nullptr;
    int err;
    if (WARN_ON(!workdir))
        return -EROFS;
    if (!list_empty(list)) {
        opaquedir = ovl_swap_in_empty_opaque(d, list);
        if (IS_ERR(opaquedir))
            return int(PTR_ERR(opaquedir));
    }
    err = ovl_lock_workdir_pair(workdir, upperdir);
    if (err)
        goto out_dput;
    {
        dentry* upper = lookup_one_len(d->d_name.name, upperdir, int(d->d_name.len));
        if (IS_ERR(upper)) {
            err = int(PTR_ERR(upper));
            goto out_unlock;
        }
        err = -ESTALE;
        // An object that exists only in a lower layer has no upper dentry to compare with. It is
        // not copied up for its removal: the whiteout just takes the free name in the upper
        // directory.
        if ((opaquedir && upper != opaquedir) ||
            (!opaquedir && ovl_upper_dentry_of(d) && !ovl_matches_upper(d, upper))) {
            dput(upper);
            goto out_unlock;
        }
        err = ovl_whiteout_entry(workdir, upperdir->d_inode, upper);
        dput(upper);
        if (!err)
            ovl_dir_changed(d->d_parent, true);
        d_drop(d);
    }
out_unlock:
    unlock_rename(workdir, upperdir);
out_dput:
    dput(opaquedir);
    return err;
}

bool ovl_pure_upper(dentry* d)
{
    return !OVL_E(d)->lower_count && !ovl_test_flag(INO_WHITEOUTS, d->d_inode);
}

// Checks that a directory is empty, copies up the parent and removes the name, leaving a whiteout
// if a lower layer would otherwise show it again. The object itself is not copied up.
int ovl_remove(dentry* d, bool is_dir)
{
    list_head list;
    list_init(&list);
    bool lower_positive = ovl_lower_has_name(d);
    int err;
    // A pure upper directory needs no check, because the real rmdir refuses it when it has
    // entries. For others the merged contents count, and list brings along the whiteouts that must
    // be cleared first.
    if (is_dir && (lower_positive || !ovl_pure_upper(d))) {
        err = ovl_dir_check_empty(d, &list);
        if (err)
            goto out;
    }
    err = ovl_want_write(d);
    if (err)
        goto out;
    err = ovl_copy_up_dentry(d->d_parent);
    if (err)
        goto out_drop_write;
    err = ovl_nlink_begin(d);
    if (err)
        goto out_drop_write;
    {
        const cred* old = ovl_override_creds(d->d_sb);
        if (!lower_positive)
            err = ovl_remove_upper(d, is_dir, &list);
        else
            err = ovl_remove_and_whiteout(d, &list);
        revert_creds(old);
    }
    if (!err) {
        // Removing a directory ends all its links at once, while a file loses one and may live on
        // under other names.
        if (is_dir)
            clear_nlink(d->d_inode);
        else
            drop_nlink(d->d_inode);
    }
    ovl_nlink_finish(d);
    if (ovl_upper_dentry_of(d))
        d->d_inode->i_ctime = ovl_upper_inode_of(d->d_inode)->i_ctime;
out_drop_write:
    ovl_drop_write(d);
out:
    ovl_merged_list_free(&list);
    return err;
}

int ovl_unlink_entry(inode* dir, dentry* d) { return ovl_remove(d, false); }
int ovl_remove_dir(inode* dir, dentry* d) { return ovl_remove(d, true); }

// Lower layers cannot be changed, so a directory with lower contents can move only if a redirect
// leads back to them. Without redirects the rename gives -EXDEV.
bool ovl_can_move(dentry* d)
{
    return ovl_redirect_dir(d->d_sb) || !d_is_dir(d) || !ovl_dentry_is_merge_or_lower(d);
}

}  // namespace

namespace {

// Returns an allocated string that the caller owns. The relative form is the bare name, terminated
// by the zeroed buffer; a name or path that does not fit gives -EXDEV.
char* ovl_build_redirect(dentry* d, bool abs)
{
    size_t buflen = ovl_redirect_max + 1;
    char* buf = static_cast<char*>(kzalloc(buflen, GFP_KERNEL));
    if (!buf)
        return ERR_PTR<char>(-ENOMEM);
    if (!abs) {
        if (d->d_name.len >= buflen) {
            kfree(buf);
            return ERR_PTR<char>(-EXDEV);
        }
        memcpy(buf, d->d_name.name, d->d_name.len);
        return buf;
    }
    // Built backwards from the end of the buffer.
    size_t pos = buflen - 1;
    // For /a/b with a buflen of 257, pos starts at 256; b and its slash bring it to 254, a and its
    // slash to 252. The final memmove then shifts 257 - 252 = 5 bytes to the front: the path and
    // its terminator.
    buf[pos] = '\0';
    dget(d);
    while (!d_is_root(d)) {
        const char* name;
        size_t len;
        // A directory moved before is found in the lower layers under its redirect, not its
        // present name. An absolute redirect ends the climb: a parent redirected to /x and a child
        // b give /x/b.
        char* redir = d->d_inode ? OVL_I(d->d_inode)->redirect : nullptr;
        if (redir) {
            name = redir;
            len = strlen(redir);
        } else {
            name = d->d_name.name;
            len = d->d_name.len;
        }
        if (redir && redir[0] == '/') {
            if (len > pos)
                goto toolong;
            pos -= len;
            memcpy(buf + pos, name, len);
            dput(d);
            memmove(buf, buf + pos, buflen - pos);
            return buf;
        }
        // One byte more is needed for the slash. If the name and slash fill the space exactly, pos
        // becomes 0, which still fits.
        if (len + 1 > pos)
            goto toolong;
        pos -= len;
        memcpy(buf + pos, name, len);
        buf[--pos] = '/';
        dentry* parent = dget_parent(d);
        dput(d);
        d = parent;
    }
    dput(d);
    memmove(buf, buf + pos, buflen - pos);
    return buf;
toolong:
    dput(d);
    kfree(buf);
    return ERR_PTR<char>(-EXDEV);
}

}  // namespace

// Records where the lower part of a moved object is found. Renaming directory /d/a to b within /d
// stores the relative redirect a. Moving it to another directory later needs an absolute one,
// built from the stored name as /d/a. An absolute redirect already present stays right for any
// further move.
int ovl_set_redirect(dentry* d, bool samedir)
{
    char* cur = OVL_I(d->d_inode)->redirect;
    bool abs = !samedir;
    if (samedir && !d_is_dir(d)) {
        inode* lower = ovl_lower_inode_of(d->d_inode);
        // Other names of a lower file with several links may lie in other directories, where a
        // relative redirect would lead to the wrong place.
        abs = lower && lower->i_nlink > 1;
    }
    if (cur && (!abs || cur[0] == '/'))
        return 0;
    char* redirect = ovl_build_redirect(d, abs);
    int err;
    if (IS_ERR(redirect)) {
        err = int(PTR_ERR(redirect));
        goto fail;
    }
    err = ovl_set_upper_xattr(d, ovl_upper_dentry_of(d), OVL_XATTR_REDIRECT, redirect,
                              strlen(redirect), -EXDEV);
    if (err) {
        kfree(redirect);
        goto fail;
    }
    // The old string is replaced only once the attribute is stored, so a failure leaves memory and
    // upper layer in agreement.
    kfree(OVL_I(d->d_inode)->redirect);
    OVL_I(d->d_inode)->redirect = redirect;
    return 0;
fail:
    ovl_warn_rl("failed to set redirect (%i)\n", err);
    return -EXDEV;
}

namespace {

// Handles overwriting and exchanging renames. What can be done without the real directories
// locked, such as copy-up and the swap for an empty directory, comes first; the names are then
// checked under lock_rename, redirects and opaque marks are stored, and a single vfs_rename moves
// the objects.
int ovl_rename_entry(inode* olddir, dentry* old, inode* newdir, dentry* newd, unsigned flags)
{
    list_head list;
    list_init(&list);
    bool overwrite = !(flags & RENAME_EXCHANGE);
    bool is_dir = d_is_dir(old);
    bool new_is_dir = d_is_dir(newd);
    bool samedir = olddir == newdir;
    dentry* opaquedir = nullptr;
    bool cleanup_whiteout = false;
    unsigned realflags = 0;
    int err;
    if (flags & ~(RENAME_EXCHANGE | RENAME_NOREPLACE))
        return -EINVAL;
    // Does not reach the real rename, where a whiteout at the target would count as an existing
    // file although the overlay sees no name there.
    flags &= ~RENAME_NOREPLACE;
    if (!ovl_can_move(old))
        return -EXDEV;
    if (!overwrite && !ovl_can_move(newd))
        return -EXDEV;
    // As in ovl_remove, a pure upper target is left to the real rename, which refuses a directory
    // with entries.
    if (overwrite && new_is_dir && newd->d_inode && !ovl_pure_upper(newd)) {
        err = ovl_dir_check_empty(newd, &list);
        if (err)
            goto out;
    }
    if (overwrite) {
        // If a lower layer holds the old name, a whiteout must stay behind. When the target is a
        // whiteout, exchanging the two puts it there; otherwise RENAME_WHITEOUT makes a new one in
        // the same step.
        if (ovl_lower_has_name(old)) {
            if (!newd->d_inode && ovl_dentry_is_opaque(newd))
                realflags = RENAME_EXCHANGE;
            else
                realflags = RENAME_WHITEOUT;
        } else if (is_dir && !newd->d_inode && ovl_dentry_is_opaque(newd)) {
            // No whiteout is wanted at the old name here, but a directory cannot replace one, so
            // it is exchanged and removed afterwards. A file needs no flag, as it simply
            // overwrites the whiteout.
            realflags = RENAME_EXCHANGE;
            cleanup_whiteout = true;
        }
    } else {
        realflags = RENAME_EXCHANGE;
    }
    err = ovl_want_write(old);
    if (err)
        goto out;
    // Copy-up takes locks on the upper directories itself, so it has to be finished before
    // lock_rename.
    err = ovl_copy_up_dentry(old);
    if (!err)
        err = ovl_copy_up_dentry(newd->d_parent);
    if (!err && !overwrite)
        err = ovl_copy_up_dentry(newd);
    if (err)
        goto out_drop_write;
    if (overwrite && newd->d_inode) {
        err = ovl_nlink_begin(newd);
        if (err)
            goto out_drop_write;
    }
    {
        const cred* old_cred = ovl_override_creds(old->d_sb);
        dentry* old_upperdir = ovl_upper_dentry_of(old->d_parent);
        dentry* new_upperdir = ovl_upper_dentry_of(newd->d_parent);
        dentry* trap;
        dentry* olddentry = nullptr;
        dentry* newdentry = nullptr;
        if (!list_empty(&list)) {
            // Must precede lock_rename, because the swap takes the rename lock too.
            opaquedir = ovl_swap_in_empty_opaque(newd, &list);
            if (IS_ERR(opaquedir)) {
                err = int(PTR_ERR(opaquedir));
                opaquedir = nullptr;
                goto out_revert;
            }
        }
        if (!samedir) {
            if (ovl_has_origin_xattr(ovl_upper_dentry_of(old)))
                (void)ovl_mark_impure(newd->d_parent, new_upperdir);
            if (!overwrite && ovl_has_origin_xattr(ovl_upper_dentry_of(newd)))
                (void)ovl_mark_impure(old->d_parent, old_upperdir);
        }
        trap = lock_rename(new_upperdir, old_upperdir);
        olddentry = lookup_one_len(old->d_name.name, old_upperdir, int(old->d_name.len));
        if (IS_ERR(olddentry)) {
            err = int(PTR_ERR(olddentry));
            olddentry = nullptr;
            goto out_unlock;
        }
        err = -ESTALE;
        if (!ovl_matches_upper(old, olddentry))
            goto out_unlock;
        newdentry = lookup_one_len(newd->d_name.name, new_upperdir, int(newd->d_name.len));
        if (IS_ERR(newdentry)) {
            err = int(PTR_ERR(newdentry));
            newdentry = nullptr;
            goto out_unlock;
        }
        err = -ESTALE;
        if (ovl_upper_dentry_of(newd)) {
            if (opaquedir) {
                if (newdentry != opaquedir)
                    goto out_unlock;
            } else if (!ovl_matches_upper(newd, newdentry)) {
                goto out_unlock;
            }
        } else {
            // Without an upper object the target name must be free, or hold a whiteout that the
            // overlay already knows of.
            if (!d_is_negative(newdentry) &&
                (!ovl_dentry_is_opaque(newd) || !ovl_whiteout_test(newdentry)))
                goto out_unlock;
        }
        // trap is the ancestor entry reported by lock_rename. Moving it would put a directory
        // inside itself, and replacing it would remove a directory that contains the source.
        if (olddentry == trap || newdentry == trap || WARN_ON(olddentry == newdentry))
            goto out_unlock;
        err = 0;
        // Both marks are stored before the move, so the object does not appear under its new name
        // without them. A redirect leads back to the lower contents or data; an opaque mark keeps
        // a purely upper directory from merging with a lower one of the same name in the new
        // parent.
        if (ovl_dentry_is_merge_or_lower(old) && (is_dir || ovl_is_metacopy_only(old)))
            err = ovl_set_redirect(old, samedir);
        else if (is_dir && !ovl_dentry_is_opaque(old) && ovl_type_merge(newd->d_parent))
            err = ovl_set_opaque_xerr(old, olddentry, -EXDEV);
        if (err)
            goto out_unlock;
        if (!overwrite && new_is_dir) {
            if (ovl_dentry_is_merge_or_lower(newd))
                err = ovl_set_redirect(newd, samedir);
            else if (!ovl_dentry_is_opaque(newd) && ovl_type_merge(old->d_parent))
                err = ovl_set_opaque_xerr(newd, newdentry, -EXDEV);
            if (err)
                goto out_unlock;
        }
        err = vfs_rename(old_upperdir->d_inode, olddentry, new_upperdir->d_inode, newdentry,
                         nullptr, realflags);
        if (err)
            goto out_unlock;
        // After the exchange newdentry, the old whiteout, sits in the source directory.
        if (cleanup_whiteout)
            (void)ovl_remove_real(old_upperdir->d_inode, newdentry);
        if (overwrite && newd->d_inode) {
            if (new_is_dir)
                clear_nlink(newd->d_inode);
            else
                drop_nlink(newd->d_inode);
        }
        ovl_dir_changed(old->d_parent, !overwrite && ovl_classify_path(newd) & PATH_ORIGIN);
        ovl_dir_changed(newd->d_parent, ovl_classify_path(old) & PATH_ORIGIN);
        old->d_inode->i_ctime = olddentry->d_inode->i_ctime;
        if (newd->d_inode && ovl_upper_dentry_of(newd))
            newd->d_inode->i_ctime = ovl_upper_inode_of(newd->d_inode)->i_ctime;
    out_unlock:
        dput(newdentry);
        dput(olddentry);
        unlock_rename(new_upperdir, old_upperdir);
    out_revert:
        revert_creds(old_cred);
    }
    // Balances ovl_nlink_begin, so it runs after a failed rename too; paths that never began it
    // jump past this line.
    if (overwrite && newd->d_inode)
        ovl_nlink_finish(newd);
out_drop_write:
    ovl_drop_write(old);
out:
    dput(opaquedir);
    ovl_merged_list_free(&list);
    return err;
}

}  // namespace

int ovl_dir_permission(inode* in, int mask);
posix_acl* ovl_dir_get_acl(inode* in, int type);
int ovl_dir_getattr(const path* p, kstat* stat, u32 mask, unsigned flags);
ssize_t ovl_dir_listxattr(dentry* d, char* list, size_t size);
int ovl_dir_update_time(inode* in, timespec64* ts, int flags);

// create, mkdir, mknod and symlink all lead to ovl_new_object, unlink and rmdir to ovl_remove;
// only link and rename have paths of their own.
const inode_operations ovl_dir_inode_operations = {
    .lookup = ovl_lookup,
    .permission = ovl_dir_permission,
    .get_acl = ovl_dir_get_acl,
    .create = ovl_create_file,
    .link = ovl_make_link,
    .unlink = ovl_unlink_entry,
    .symlink = ovl_make_symlink,
    .mkdir = ovl_make_dir,
    .rmdir = ovl_remove_dir,
    .mknod = ovl_make_node,
    .rename = ovl_rename_entry,
    .setattr = ovl_set_attributes,
    .getattr = ovl_dir_getattr,
    .listxattr = ovl_dir_listxattr,
    .update_time = ovl_dir_update_time,
};

}  // namespace varnu

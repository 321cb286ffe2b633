// Accessors of overlay dentries and inodes, the mounter's credentials, the overlay's own
// extended attributes on upper objects, and the small locking helpers the other files share.
#include "overlayfs.h"

#include <varnu/cred.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/xattr.h>

namespace varnu {

// Every call must be paired with revert_creds() on the returned value, as ovl_nlink_begin() and
// ovl_nlink_finish() do; otherwise the task keeps running with the mounter's credentials.
const cred* ovl_override_creds(superblock* sb)
{
    return override_creds(OVL_FS(sb)->mounter_cred);
}

ovl_dentry_stack* ovl_alloc_entry(u32 count)
{
    // The layer array sits directly behind the header in one allocation, so a count of 2 reserves
    // the header plus two ovl_layer_path slots, and one kfree() releases it all. The slots start
    // zeroed and the caller must fill them, since lower_count already claims they are there.
    size_t size = sizeof(ovl_dentry_stack) + count * sizeof(ovl_layer_path);
    auto* oe = static_cast<ovl_dentry_stack*>(kzalloc(size, GFP_KERNEL));
    if (oe)
        oe->lower_count = count;
    return oe;
}

void ovl_free_entry(ovl_dentry_stack* oe) { kfree(oe); }

// These helpers take a bit number, not a mask. set_bit() and clear_bit() are atomic, so changing
// one flag does not lose a concurrent change to another flag in the same word.
bool ovl_dentry_test_flag(unsigned flag, const dentry* d) { return test_bit(flag, &OVL_E(d)->flags); }
void ovl_dentry_set_flag(unsigned flag, dentry* d) { set_bit(flag, &OVL_E(d)->flags); }
void ovl_dentry_clear_flag(unsigned flag, dentry* d) { clear_bit(flag, &OVL_E(d)->flags); }
bool ovl_test_flag(unsigned flag, inode* in) { return test_bit(flag, &OVL_I(in)->flags); }
void ovl_set_flag(unsigned flag, inode* in) { set_bit(flag, &OVL_I(in)->flags); }
void ovl_clear_flag(unsigned flag, inode* in) { clear_bit(flag, &OVL_I(in)->flags); }

dentry* ovl_upper_dentry_of(dentry* d)
{
    // A negative dentry has no overlay inode, and the upper dentry is stored on the inode, so
    // there is nothing to look up.
    if (!d->d_inode)
        return nullptr;
    // The pointer can be set while readers run without the inode mutex, so it is read exactly
    // once. The barrier after it keeps later reads, such as flags checked by callers, from being
    // ordered before this load.
    dentry* upper = READ_ONCE(OVL_I(d->d_inode)->upper_dentry);
    smp_rmb();
    return upper;
}

dentry* ovl_lower_dentry_of(dentry* d)
{
    ovl_dentry_stack* oe = OVL_E(d);
    return oe->lower_count ? oe->stack[0].dentry_ : nullptr;
}

ovl_layer_desc* ovl_lower_layer_of(dentry* d)
{
    ovl_dentry_stack* oe = OVL_E(d);
    return oe->lower_count ? oe->stack[0].layer : nullptr;
}

// The last stack entry is the one taken to hold the file data, while ovl_lower_dentry_of() uses
// the first. With lower_count 3 they return stack[2] and stack[0]; with lower_count 1 both return
// the same entry.
dentry* ovl_lowerdata_dentry_of(dentry* d)
{
    ovl_dentry_stack* oe = OVL_E(d);
    return oe->lower_count ? oe->stack[oe->lower_count - 1].dentry_ : nullptr;
}

dentry* ovl_real_dentry_of(dentry* d)
{
    dentry* upper = ovl_upper_dentry_of(d);
    return upper ? upper : ovl_lower_dentry_of(d);
}

inode* ovl_upper_inode_of(inode* in)
{
    dentry* upper = READ_ONCE(OVL_I(in)->upper_dentry);
    smp_rmb();
    return upper ? upper->d_inode : nullptr;
}

inode* ovl_lower_inode_of(inode* in) { return OVL_I(in)->lower_inode; }

inode* ovl_real_inode_of(inode* in)
{
    inode* upper = ovl_upper_inode_of(in);
    return upper ? upper : ovl_lower_inode_of(in);
}

inode* ovl_lowerdata_inode_of(inode* in)
{
    // Only regular files have a separate data inode, so asking for any other type is a caller bug
    // and yields null.
    if (WARN_ON(!S_ISREG(in->i_mode)))
        return nullptr;
    // lower_data is set only when the data lives in a different inode from lower_inode; when null,
    // the two are the same.
    return OVL_I(in)->lower_data ? OVL_I(in)->lower_data : ovl_lower_inode_of(in);
}

inode* ovl_realdata_inode_of(inode* in)
{
    inode* upper = ovl_upper_inode_of(in);
    // An upper inode alone is not enough: without INO_UPPERDATA it carries metadata only, and the
    // contents must still be read from the lower data inode.
    if (upper && ovl_test_flag(INO_UPPERDATA, in))
        return upper;
    if (!S_ISREG(in->i_mode))
        return ovl_real_inode_of(in);
    inode* lower = ovl_lowerdata_inode_of(in);
    return lower ? lower : upper;
}

void ovl_upper_path(dentry* d, path* p)
{
    // The mount is filled in even when there is no upper dentry, so callers must test p->dentry or
    // check for PATH_UPPER first, as ovl_real_path() does.
    p->mnt = OVL_FS(d->d_sb)->upper_mount;
    p->dentry = ovl_upper_dentry_of(d);
}

void ovl_lower_path(dentry* d, path* p)
{
    ovl_dentry_stack* oe = OVL_E(d);
    if (oe->lower_count) {
        p->mnt = oe->stack[0].layer->mount;
        p->dentry = oe->stack[0].dentry_;
    } else {
        *p = {};
    }
}

void ovl_lowerdata_path(dentry* d, path* p)
{
    ovl_dentry_stack* oe = OVL_E(d);
    if (oe->lower_count) {
        p->mnt = oe->stack[oe->lower_count - 1].layer->mount;
        p->dentry = oe->stack[oe->lower_count - 1].dentry_;
    } else {
        *p = {};
    }
}

// Returns a combination of PATH_ bits; 0 means a plain object from a single lower layer. A regular
// file with an upper inode, one lower entry and no INO_UPPERDATA gives PATH_UPPER | PATH_MERGE,
// because its data still comes from below. Without an upper, two or more lower entries give
// PATH_MERGE alone.
u32 ovl_classify_path(dentry* d)
{
    ovl_dentry_stack* oe = OVL_E(d);
    u32 type = 0;
    if (ovl_upper_dentry_of(d)) {
        type = PATH_UPPER;
        if (oe->lower_count) {
            if (ovl_test_flag(INO_CONST_INO, d->d_inode))
                type |= PATH_ORIGIN;
            if (d_is_dir(d) || !ovl_test_flag(INO_UPPERDATA, d->d_inode))
                type |= PATH_MERGE;
        }
    } else if (oe->lower_count > 1) {
        type = PATH_MERGE;
    }
    return type;
}

u32 ovl_real_path(dentry* d, path* p)
{
    u32 type = ovl_classify_path(d);
    if (type & PATH_UPPER)
        ovl_upper_path(d, p);
    else
        ovl_lower_path(d, p);
    return type;
}

bool ovl_upperdata_present(inode* in)
{
    // Without a lower inode there is nowhere else for the data to be, and non-regular objects have
    // no data to copy, so both count as present without consulting the flag.
    if (!S_ISREG(in->i_mode) || !ovl_lower_inode_of(in))
        return true;
    return ovl_test_flag(INO_UPPERDATA, in);
}

// Returns a superblock only if one filesystem backs the whole overlay. An upper mount together
// with a nonzero lower_fs_count gives null, as does a lower_fs_count of 2 or more.
superblock* ovl_single_fs(superblock* sb)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    if (!ofs->lower_fs_count)
        return ofs->upper_mount ? ofs->upper_mount->mnt_sb : nullptr;
    if (ofs->lower_fs_count == 1 && !ofs->upper_mount)
        return ofs->lower_sbs[0].superblock_;
    return nullptr;
}

bool ovl_is_metacopy_only(dentry* d)
{
    if (!d->d_inode || !d_is_reg(d))
        return false;
    // With an upper, the flag tells whether data was copied up. Without one, a regular file has
    // more than one lower entry only when the first holds metadata and a later one the data.
    if (ovl_upper_dentry_of(d))
        return !ovl_test_flag(INO_UPPERDATA, d->d_inode);
    return OVL_E(d)->lower_count > 1;
}

bool ovl_dentry_remote(const dentry* d)
{
    return d->d_flags &
           (DENTRY_HAS_REVALIDATE_OP | DENTRY_HAS_WEAK_REVALIDATE_OP | DENTRY_HAS_REAL_OP);
}

bool ovl_dentry_weird(const dentry* d)
{
    return d->d_flags & (DENTRY_NEEDS_AUTOMOUNT | DENTRY_MANAGE_TRANSIT | DENTRY_HAS_HASH_OP |
                         DENTRY_HAS_COMPARE_OP);
}

bool ovl_whiteout_test(const dentry* d)
{
    inode* in = d->d_inode;
    // A whiteout is a character device with device number 0/0, so other character devices are not
    // mistaken for one.
    return in && S_ISCHR(in->i_mode) && in->i_rdev == 0;
}

bool ovl_redirect_dir(superblock* sb)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    return ofs->options.redirect_dir && !ofs->no_xattr;
}

bool ovl_dentry_is_opaque(const dentry* d) { return ovl_dentry_test_flag(ENT_OPAQUE, d); }

bool ovl_dentry_has_upper_alias(const dentry* d)
{
    return ovl_dentry_test_flag(ENT_UPPER_ALIAS, d);
}

// A directory that merges lower entries, or an object that is not (only) on the upper layer.
bool ovl_dentry_is_merge_or_lower(dentry* d)
{
    u32 type = ovl_classify_path(d);
    return (type & PATH_MERGE) || !(type & PATH_UPPER);
}

// Call with the directory's i_rwsem held after changing its contents. It refreshes the overlay
// times from the upper directory and bumps dir_version, which lets a holder of an older version
// see that its listing is stale.
void ovl_dir_changed(dentry* d, bool impurity)
{
    inode* in = d->d_inode;
    WARN_ON(!rwsem_is_locked(&in->i_rwsem));
    dentry* upper = ovl_upper_dentry_of(d);
    if (upper) {
        in->i_mtime = upper->d_inode->i_mtime;
        in->i_ctime = upper->d_inode->i_ctime;
        in->i_atime = upper->d_inode->i_atime;
    }
    // A purely upper directory with no lower entries and no impurity keeps its version.
    if (impurity || (ovl_classify_path(d) & PATH_MERGE) || OVL_E(d)->lower_count)
        OVL_I(in)->dir_version++;
}

u64 ovl_dir_version(inode* in)
{
    WARN_ON(!rwsem_is_locked(&in->i_rwsem));
    return OVL_I(in)->dir_version;
}

void ovl_copy_attrs(inode* real, inode* in)
{
    in->i_uid = real->i_uid;
    in->i_gid = real->i_gid;
    in->i_mode = real->i_mode;
    in->i_atime = real->i_atime;
    in->i_mtime = real->i_mtime;
    in->i_ctime = real->i_ctime;
    // The size goes through the i_size helpers because a plain 64-bit access could be seen
    // half-updated on 32-bit machines.
    i_size_write(in, i_size_read(real));
}

void ovl_copyflags(inode* real, inode* in)
{
    constexpr u32 mask = S_SYNC | S_NOATIME | S_APPEND | S_IMMUTABLE;
    // Only the flags in the mask are replaced; any other flag already on the overlay inode is
    // preserved.
    inode_set_flags(in, real->i_flags & mask, mask);
}

int ovl_want_write(dentry* d)
{
    mount_public* upper = OVL_FS(d->d_sb)->upper_mount;
    // An overlay without an upper layer is read-only. Only a return of 0 obliges the caller to
    // call ovl_drop_write().
    if (!upper)
        return -EROFS;
    return mnt_want_write(upper);
}

void ovl_drop_write(dentry* d) { mnt_drop_write(OVL_FS(d->d_sb)->upper_mount); }

dentry* ovl_workdir(dentry* d) { return OVL_FS(d->d_sb)->work_dir; }

int ovl_lock_workdir_pair(dentry* work, dentry* upperdir)
{
    // The work directory and the upper parent must be two unrelated directories.
    if (work == upperdir)
        goto err;
    // lock_rename() returns non-null when one directory is an ancestor of the other, but it holds
    // both locks even then, so this path has to unlock before failing. The equal case above jumps
    // past the unlock because nothing was locked yet.
    if (lock_rename(work, upperdir) != nullptr)
        goto err_unlock;
    return 0;
err_unlock:
    unlock_rename(work, upperdir);
err:
    pr_err("overlayfs: failed to lock workdir+upperdir\n");
    return -EIO;
}

// The wait can be interrupted by a signal, so callers must check the result and unlock only after
// a return of 0.
int ovl_inode_lock(inode* in) { return mutex_lock_interruptible(&OVL_I(in)->lock); }
void ovl_inode_unlock(inode* in) { mutex_unlock(&OVL_I(in)->lock); }

// An object needs an index entry when its copy-up must keep it one inode: a lower hard link
// (all its names must stay one file), or anything once handles are exported.
bool ovl_need_index(dentry* d)
{
    ovl_mount_info* ofs = OVL_FS(d->d_sb);
    dentry* lower = ovl_lower_dentry_of(d);
    if (!lower || !ofs->index_dir)
        return false;
    if (ofs->options.nfs_export && ofs->options.index)
        return true;
    // Directories are excluded because their link count does not indicate hard links.
    return !d_is_dir(lower) && lower->d_inode->i_nlink > 1;
}

// Opens a section that changes the link count. On 0 the inode mutex is held and ovl_nlink_finish()
// must release it; on any error it is not held and finish must not be called.
int ovl_nlink_begin(dentry* d)
{
    inode* in = d->d_inode;
    if (WARN_ON(!in))
        return -ENOENT;
    // The union link count lives on the index entry: it must exist first.
    if (ovl_need_index(d) && !ovl_dentry_has_upper_alias(d)) {
        int err = ovl_copy_up_dentry(d);
        if (err)
            return err;
    }
    int err = ovl_inode_lock(in);
    if (err)
        return err;
    // Directories and unindexed inodes have no stored union count to update, but the mutex stays
    // held for the caller.
    if (d_is_dir(d) || !ovl_test_flag(INO_INDEXED, in))
        return 0;
    const cred* old = ovl_override_creds(d->d_sb);
    err = ovl_store_nlink_upper(d);
    revert_creds(old);
    if (err)
        ovl_inode_unlock(in);
    return err;
}

namespace {

void ovl_cleanup_index(dentry* d)
{
    ovl_mount_info* ofs = OVL_FS(d->d_sb);
    dentry* indexdir = ofs->index_dir;
    dentry* lower = ovl_lower_dentry_of(d);
    inode* upper = ovl_upper_inode_of(d->d_inode);
    if (!lower || !upper || !indexdir)
        return;
    char* name = ovl_index_name(lower);
    int err;
    if (IS_ERR(name)) {
        err = int(PTR_ERR(name));
        goto fail;
    }
    // The index entry is itself one link to the upper inode, so a count of 1 means no other name
    // is left. With a count of 3, two names still exist: the overlay count is reset to 2, stored
    // again, and the index is kept.
    if (!S_ISDIR(upper->i_mode) && upper->i_nlink != 1) {
        ovl_warn_rl("cleanup linked index (%pd2, ino=%lu, nlink=%u)\n", d,
                    (unsigned long)upper->i_ino, upper->i_nlink);
        set_nlink(d->d_inode, upper->i_nlink - 1);
        (void)ovl_store_nlink_upper(d);
        kfree(name);
        return;
    }
    {
        // With handles exported, a whiteout keeps the removed object's handles stale.
        bool whiteout = ofs->options.nfs_export && ofs->options.index;
        if (whiteout) {
            // Placing a whiteout involves both the work directory and the index directory, so both
            // are locked; plain removal needs only the index directory. If locking fails, the jump
            // skips the unlock below.
            err = ovl_lock_workdir_pair(ofs->work_dir, indexdir);
            if (err)
                goto out_name;
        } else {
            inode_lock(indexdir->d_inode);
        }
        dentry* index = lookup_one_len(name, indexdir, int(strlen(name)));
        err = IS_ERR(index) ? int(PTR_ERR(index)) : 0;
        if (!err) {
            // A negative lookup result means the entry is already gone, which counts as success.
            if (index->d_inode && whiteout)
                err = ovl_whiteout_entry(ofs->work_dir, indexdir->d_inode, index);
            else if (index->d_inode)
                err = ovl_remove_real(indexdir->d_inode, index);
            dput(index);
        }
        if (whiteout)
            unlock_rename(ofs->work_dir, indexdir);
        else
            inode_unlock(indexdir->d_inode);
    }
out_name:
    kfree(name);
    if (!err)
        return;
fail:
    pr_err("overlayfs: cleanup index of '%pd2' failed (%i)\n", d, err);
}

}  // namespace

void ovl_nlink_finish(dentry* d)
{
    inode* in = d->d_inode;
    // Cleanup runs only once the last overlay name is gone, and before the mutex is dropped, so
    // the index cannot change under a concurrent link count section.
    if (ovl_test_flag(INO_INDEXED, in) && in->i_nlink == 0) {
        const cred* old = ovl_override_creds(d->d_sb);
        ovl_cleanup_index(d);
        revert_creds(old);
    }
    ovl_inode_unlock(in);
}

// ---- extended attributes ----

ssize_t ovl_getxattr(dentry* d, const char* name, char** value, size_t extra)
{
    *value = nullptr;
    // The first call only asks for the size. If the value grows before the second call, that call
    // fails and the error is returned with *value still null.
    ssize_t res = vfs_getxattr(d, name, nullptr, 0);
    if (res < 0) {
        // A filesystem without xattr support is reported like a missing attribute, so callers have
        // one case to test.
        if (res == -ENODATA || res == -EOPNOTSUPP)
            return -ENODATA;
        goto fail;
    }
    if (res == 0 && !extra)
        return 0;
    {
        // The extra bytes are zeroed and not included in the returned length, so an extra of 1
        // makes the value a terminated string. The caller frees the buffer.
        char* buf = static_cast<char*>(kzalloc(size_t(res) + extra, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        res = vfs_getxattr(d, name, buf, size_t(res));
        if (res < 0) {
            kfree(buf);
            goto fail;
        }
        *value = buf;
    }
    return res;
fail:
    ovl_warn_rl("failed to get xattr %s: err=%ld)\n", name, long(res));
    return res;
}

bool ovl_dir_xattr_is_y(dentry* d, const char* name)
{
    if (!d->d_inode || !d_is_dir(d))
        return false;
    char val;
    ssize_t res = vfs_getxattr(d, name, &val, 1);
    // A longer value does not fit the one-byte buffer and gives an error, so only exactly "y"
    // matches.
    return res == 1 && val == 'y';
}

bool ovl_has_origin_xattr(dentry* d)
{
    return vfs_getxattr(d, OVL_XATTR_ORIGIN, nullptr, 0) >= 0;
}

int ovl_check_metacopy(dentry* d)
{
    if (!d->d_inode || !S_ISREG(d->d_inode->i_mode))
        return 0;
    ssize_t res = vfs_getxattr(d, OVL_XATTR_METACOPY, nullptr, 0);
    if (res < 0) {
        if (res == -ENODATA || res == -EOPNOTSUPP)
            return 0;
        ovl_warn_rl("failed to get metacopy (%i)\n", int(res));
        return int(res);
    }
    return 1;
}

// Returns null when no redirect is set, an error pointer on failure, or a string the caller must
// free.
char* ovl_get_redirect_xattr(dentry* d, size_t extra)
{
    char* buf;
    ssize_t res = ovl_getxattr(d, OVL_XATTR_REDIRECT, &buf, extra + 1);
    if (res == -ENODATA)
        return nullptr;
    if (res < 0)
        return ERR_PTR<char>(int(res));
    if (res == 0)
        goto invalid;
    // An absolute redirect may not have empty components: "/a/b" passes, while "/", "/a//b" and
    // "/a/" are rejected. A relative one must be a single name, so "a/b" is rejected.
    if (buf[0] == '/') {
        for (char* s = buf; *s; s++) {
            if (s[0] == '/' && (s[1] == '/' || s[1] == '\0'))
                goto invalid;
        }
    } else if (strchr(buf, '/')) {
        goto invalid;
    }
    return buf;
invalid:
    ovl_warn_rl("invalid redirect (%s)\n", buf ? buf : "");
    kfree(buf);
    return ERR_PTR<char>(-EINVAL);
}

// The caller picks through xerr what missing xattr support means: 0 lets the operation go on, an
// error stops it. Once the upper refuses with -EOPNOTSUPP, no_xattr is set and later calls return
// xerr without trying.
int ovl_set_upper_xattr(dentry* d, dentry* upper, const char* name, const void* value,
                        size_t size, int xerr)
{
    ovl_mount_info* ofs = OVL_FS(d->d_sb);
    if (ofs->no_xattr)
        return xerr;
    int err = vfs_setxattr(upper, name, value, size, 0);
    if (err == -EOPNOTSUPP) {
        pr_warn("overlayfs: cannot set %s xattr on upper\n", name);
        ofs->no_xattr = true;
        return xerr;
    }
    return err;
}

int ovl_mark_impure(dentry* d, dentry* upper)
{
    if (ovl_test_flag(INO_IMPURE, d->d_inode))
        return 0;
    // An xerr of 0 makes this best effort: without xattr support the flag is still set in memory.
    int err = ovl_set_upper_xattr(d, upper, OVL_XATTR_IMPURE, "y", 1, 0);
    if (!err)
        ovl_set_flag(INO_IMPURE, d->d_inode);
    return err;
}

int ovl_mark_opaque(dentry* d, dentry* upper, int xerr)
{
    int err = ovl_set_upper_xattr(d, upper, OVL_XATTR_OPAQUE, "y", 1, xerr);
    // The in-memory flag follows a successful result, so a failed write does not leave the dentry
    // marked opaque.
    if (!err)
        ovl_dentry_set_flag(ENT_OPAQUE, d);
    return err;
}

}  // namespace varnu

// Copy-up: before an object that lives only in a lower layer is changed, it is copied to the
// upper layer (parents first), data, extended attributes, owner, mode and times included.
// The copy is built under a temporary name (or as an unnamed file) and moved into place in
// one rename or link, so the upper layer never shows a half-copied object.
//
// The overlay inode's `lock` serialises copy-ups of one object; ovl_is_copied_up is the
// lock-free pre-test. Copy-up runs with the mounter's credentials.
#include "overlayfs.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <varnu/cred.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/splice.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/writeback.h>
#include <varnu/xattr.h>

namespace varnu {

// Brings an overlay object to the upper layer in resumable steps. The copy-up entry points end in
// ovl_copy_up_for_flags, which hands one object at a time, ancestors first, to ovl_copy_up_single.
// That fills an ovl_copy_up_job and, under the inode lock, makes the upper inode, links its name
// and brings in data that an earlier metadata-only copy left out, skipping what is done. Progress
// shows in the bound upper dentry, ENT_UPPER_ALIAS for the name and INO_UPPERDATA for the data;
// ovl_is_copied_up reads these three, so each is set only once its step has succeeded.
constexpr s64 OVL_COPY_UP_CHUNK_SIZE = 0x100000;

// Opens a layer object with the credentials in force at the call, which during copy-up are the
// mounter's. OF_NOATIME keeps the reads of a copy from changing the access time of the source.
filp* ovl_open_real_path(const path* p, int flags)
{
    return dentry_open(p, flags | OF_NOATIME, current_cred());
}

// Sizes the name list with one call, fetches it with a second and copies attribute by attribute. A
// source without attributes, or a side without support for them, counts as success. An error
// midway leaves the earlier attributes on the target, so the caller has to discard the target.
int ovl_copy_all_xattrs(dentry* from, dentry* to)
{
    if (!(from->d_inode->i_opflags & INODE_OP_XATTR) || !(to->d_inode->i_opflags & INODE_OP_XATTR))
        return 0;
    ssize_t list_size = vfs_listxattr(from, nullptr, 0);
    if (list_size <= 0)
        return list_size == -EOPNOTSUPP ? 0 : int(list_size);
    char* buf = static_cast<char*>(kzalloc(size_t(list_size), GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int err = 0;
    char* value = nullptr;
    size_t value_size = 0;
    list_size = vfs_listxattr(from, buf, size_t(list_size));
    if (list_size <= 0) {
        err = int(list_size);
        goto out;
    }
    for (char* name = buf; list_size > 0; name += strlen(name) + 1) {
        // slen counts the terminator. If 5 bytes are left and none is zero, strnlen gives 5 and
        // slen 6, so the broken list is refused instead of being read past its end.
        size_t slen = strnlen(name, size_t(list_size)) + 1;
        if (WARN_ON(slen > size_t(list_size))) {
            err = -EIO;
            break;
        }
        list_size -= ssize_t(slen);
        // The overlay's own attributes describe the source within its layer. The copy gets its own
        // marks separately, such as origin and metacopy in ovl_fill_upper_copy.
        if (strncmp(name, OVL_XATTR_PREFIX, strlen(OVL_XATTR_PREFIX)) == 0)
            continue;
        ssize_t size;
    retry:
        // The buffer is shared by all names and only grows. For the first name value_size is 0, so
        // the call just reports the length; a 20-byte value then enlarges the buffer to 20 and the
        // retry reads it. A later 8-byte value fits at once, and a longer one gives -ERANGE, after
        // which the length is asked for.
        size = vfs_getxattr(from, name, value, value_size);
        if (size == -ERANGE)
            size = vfs_getxattr(from, name, nullptr, 0);
        if (size < 0) {
            err = int(size);
            break;
        }
        if (size_t(size) > value_size) {
            // A failed krealloc leaves the old buffer allocated, so value must keep its pointer
            // for the kfree at the end.
            char* nv = static_cast<char*>(krealloc(value, size_t(size), GFP_KERNEL));
            if (!nv) {
                err = -ENOMEM;
                break;
            }
            value = nv;
            value_size = size_t(size);
            goto retry;
        }
        err = vfs_setxattr(to, name, value, size_t(size), 0);
        if (err)
            break;
    }
out:
    kfree(value);
    kfree(buf);
    return err;
}

// The caller holds the inode lock of upper, which notify_change needs. Without the two _SET bits
// the current time would be stored instead of the given ones.
int ovl_set_times(dentry* upper, kstat* stat)
{
    iattr attr = {};
    attr.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET;
    attr.ia_atime = stat->atime;
    attr.ia_mtime = stat->mtime;
    return notify_change(upper, &attr, nullptr);
}

namespace {

// Runs under the inode lock taken by ovl_fill_upper_copy. Symbolic links skip the mode, which
// cannot be changed on them. The times come last, so that no earlier change leaves its own time
// stamp on the copy.
int ovl_apply_attrs(dentry* upper, kstat* stat)
{
    int err = 0;
    if (!S_ISLNK(stat->mode)) {
        iattr attr = {};
        attr.ia_valid = ATTR_MODE;
        attr.ia_mode = stat->mode;
        err = notify_change(upper, &attr, nullptr);
    }
    if (!err) {
        iattr attr = {};
        attr.ia_valid = ATTR_UID | ATTR_GID;
        attr.ia_uid = stat->uid;
        attr.ia_gid = stat->gid;
        err = notify_change(upper, &attr, nullptr);
    }
    if (!err)
        err = ovl_set_times(upper, stat);
    return err;
}

int ovl_copy_data(const path* old, const path* newp, s64 len)
{
    if (len == 0)
        return 0;
    filp* old_file = ovl_open_real_path(old, O_RDONLY | OF_LARGEFILE);
    if (IS_ERR(old_file))
        return int(PTR_ERR(old_file));
    filp* new_file = ovl_open_real_path(newp, O_WRONLY | OF_LARGEFILE);
    if (IS_ERR(new_file)) {
        fput(old_file);
        return int(PTR_ERR(new_file));
    }
    int err = 0;
    s64 old_pos = 0, new_pos = 0;
    // Only a clone of the full length counts. After anything less the loop starts again at
    // position 0 and writes the whole range.
    s64 cloned = vfs_clone_file_range(old_file, 0, new_file, 0, len, 0);
    if (cloned == len)
        goto out;
    while (len) {
        // One round moves at most 1 MiB, so a fatal signal is noticed between rounds: 2.5 MiB take
        // rounds of 1, 1 and 0.5 MiB if each splice moves all it was asked to. A shorter splice
        // only means more rounds, since len drops by the bytes really moved.
        size_t this_len = size_t(len > OVL_COPY_UP_CHUNK_SIZE ? OVL_COPY_UP_CHUNK_SIZE : len);
        if (fatal_signal_pending(current)) {
            err = -EINTR;
            break;
        }
        ssize_t bytes = do_splice_direct(old_file, &old_pos, new_file, &new_pos, this_len,
                                         SPLICE_F_MOVE);
        if (bytes <= 0) {
            err = int(bytes);
            break;
        }
        WARN_ON(old_pos != new_pos);
        len -= bytes;
    }
    if (!err)
        err = vfs_fsync_range(new_file, 0, 0x7fffffffffffffffll, 0);
out:
    fput(new_file);
    fput(old_file);
    return err;
}

// The state of one copy-up, kept on the stack of ovl_copy_up_single. Its pointers are borrowed:
// the job itself releases nothing.
struct ovl_copy_up_job {
    dentry* parent;
    dentry* dentry_;
    path lowerpath;
    kstat stat;
    // Access and modification time of the upper parent, read before the copy adds a name there.
    kstat pstat;
    // Target of a symbolic link, valid until the delayed release at the end of ovl_copy_up_single;
    // null for other types.
    const char* link;
    dentry* destdir;
    hashed_name destname;
    dentry* workdir;
    bool origin;
    bool indexed;
    // Copy attributes and size only; ovl_copy_up_data_later brings the data when a writer needs
    // them.
    bool metacopy;
};

// Data go in before the extended attributes, because writing to a file removes its
// security.capability attribute and would lose the one just copied. Nothing is undone on failure:
// temp is not visible yet and the caller throws it away.
int ovl_fill_upper_copy(ovl_copy_up_job* c, dentry* temp)
{
    ovl_mount_info* ofs = OVL_FS(c->dentry_->d_sb);
    int err;
    if (S_ISREG(c->stat.mode) && !c->metacopy) {
        path upperpath = {ofs->upper_mount, temp};
        path datapath;
        ovl_lowerdata_path(c->dentry_, &datapath);
        err = ovl_copy_data(&datapath, &upperpath, c->stat.size);
        if (err)
            return err;
    }
    err = ovl_copy_all_xattrs(c->lowerpath.dentry, temp);
    if (err)
        return err;
    if (c->origin) {
        err = ovl_store_origin(c->dentry_, c->lowerpath.dentry, temp);
        if (err)
            return err;
    }
    if (c->metacopy) {
        err = ovl_set_upper_xattr(c->dentry_, temp, OVL_XATTR_METACOPY, nullptr, 0,
                                  -EOPNOTSUPP);
        if (err)
            return err;
    }
    inode_lock(temp->d_inode);
    // The file gets its full length without any data. This has to precede ovl_apply_attrs, because
    // changing the size also sets a new modification time, which the copied times then replace.
    if (c->metacopy) {
        iattr attr = {};
        attr.ia_valid = ATTR_SIZE;
        attr.ia_size = c->stat.size;
        err = notify_change(temp, &attr, nullptr);
    }
    if (!err)
        err = ovl_apply_attrs(temp, &c->stat);
    inode_unlock(temp->d_inode);
    return err;
}

// Adding a real entry changed the parent's times, although nothing changed from the overlay's
// point of view. Takes the parent's inode lock itself, so it must be called without it; a failure
// does not undo the finished copy.
void ovl_restore_parent_times(ovl_copy_up_job* c)
{
    inode_lock(c->destdir->d_inode);
    (void)ovl_set_times(c->destdir, &c->pstat);
    inode_unlock(c->destdir->d_inode);
}

// The index entry of a directory: a directory of its own in the index directory, named after
// the origin, whose upper attribute holds the handle of the new upper directory. Made with the
// work directory (the index directory here) locked, before the copy is moved into place.
int ovl_create_dir_index(ovl_copy_up_job* c, dentry* upper)
{
    dentry* indexdir = c->workdir;
    inode* in = c->dentry_->d_inode;
    if (WARN_ON(!d_is_dir(upper)) || WARN_ON(ovl_test_flag(INO_INDEXED, in)))
        return -EIO;
    char* name = ovl_index_name(c->lowerpath.dentry);
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    ovl_create_attrs attr = {};
    attr.full_mode = S_IFDIR;
    dentry* temp = ovl_make_temp(indexdir, &attr);
    int err = IS_ERR(temp) ? int(PTR_ERR(temp)) : 0;
    if (err) {
        kfree(name);
        return err;
    }
    err = ovl_verify_set_fh(temp, OVL_XATTR_UPPER, upper, true, true);
    if (!err) {
        dentry* index = lookup_one_len(name, indexdir, int(strlen(name)));
        err = IS_ERR(index) ? int(PTR_ERR(index)) : 0;
        if (!err) {
            // The handle is stored before this rename, so an entry that reaches its final name
            // already carries it. A failure up to here leaves just a temporary directory to
            // remove.
            err = vfs_rename(indexdir->d_inode, temp, indexdir->d_inode, index, nullptr, 0);
            dput(index);
        }
    }
    if (err)
        (void)ovl_remove_real(indexdir->d_inode, temp);
    dput(temp);
    kfree(name);
    return err;
}

// Keeps the rename lock of both directories from the creation of temp to the binding, the data
// copy included. Once temp exists, each failure removes it from the work directory again.
int ovl_copy_up_workdir(ovl_copy_up_job* c)
{
    inode* udir = c->destdir->d_inode;
    int err = ovl_lock_workdir_pair(c->workdir, c->destdir);
    if (err)
        return err;
    ovl_create_attrs attr = {};
    // Only the type is passed: for 0100644 the object is made with 0100000. The umask could cut
    // permission bits at creation, and ovl_apply_attrs sets the full mode afterwards.
    attr.full_mode = u16(c->stat.mode & S_IFMT);
    attr.dev_no = c->stat.rdev;
    attr.link_target = c->link;
    dentry* upper = nullptr;
    dentry* temp = ovl_make_temp(c->workdir, &attr);
    if (IS_ERR(temp)) {
        err = int(PTR_ERR(temp));
        goto out_unlock;
    }
    err = ovl_fill_upper_copy(c, temp);
    if (err)
        goto out_cleanup;
    if (c->indexed && S_ISDIR(c->stat.mode)) {
        err = ovl_create_dir_index(c, temp);
        if (err)
            goto out_cleanup;
    }
    upper = lookup_one_len(c->destname.name, c->destdir, int(c->destname.len));
    if (IS_ERR(upper)) {
        err = int(PTR_ERR(upper));
        upper = nullptr;
        goto out_cleanup;
    }
    err = vfs_rename(c->workdir->d_inode, temp, udir, upper, nullptr, 0);
    dput(upper);
    if (err)
        goto out_cleanup;
    {
        inode* in = c->dentry_->d_inode;
        // Set before the upper dentry is bound, so that a full copy is not taken for a
        // metadata-only one by whoever sees the new dentry.
        if (!c->metacopy)
            ovl_set_flag(INO_UPPERDATA, in);
        // After the rename temp is the dentry of the object in its final place. Its reference is
        // not dropped on success, unlike on the failure paths, because the inode goes on using it.
        ovl_bind_upper(in, temp);
        if (S_ISDIR(in->i_mode))
            ovl_set_flag(INO_WHITEOUTS, in);
    }
    unlock_rename(c->workdir, c->destdir);
    return 0;
out_cleanup:
    (void)ovl_remove_real(c->workdir->d_inode, temp);
    dput(temp);
out_unlock:
    unlock_rename(c->workdir, c->destdir);
    return err;
}

// An unnamed file needs no removal: after a failed fill or link, dropping the reference is enough.
// The parent's lock covers just the lookup and the link, so a long data copy does not block the
// directory.
int ovl_copy_up_tmpfile(ovl_copy_up_job* c)
{
    inode* udir = c->destdir->d_inode;
    dentry* temp = vfs_tmpfile(c->workdir, u16(c->stat.mode), 0);
    if (IS_ERR(temp))
        return int(PTR_ERR(temp));
    int err = ovl_fill_upper_copy(c, temp);
    if (err)
        goto out;
    {
        inode_lock(udir);
        dentry* upper = lookup_one_len(c->destname.name, c->destdir, int(c->destname.len));
        err = IS_ERR(upper) ? int(PTR_ERR(upper)) : 0;
        if (!err) {
            err = vfs_link(temp, udir, upper, nullptr);
            dput(upper);
        }
        inode_unlock(udir);
    }
    if (err)
        goto out;
    if (!c->metacopy)
        ovl_set_flag(INO_UPPERDATA, c->dentry_->d_inode);
    // This binds the unnamed dentry, not the one the link was made with. Later checks therefore
    // compare inodes, as ovl_matches_upper does.
    ovl_bind_upper(c->dentry_->d_inode, temp);
    return 0;
out:
    dput(temp);
    return err;
}

int ovl_copy_up_object(ovl_copy_up_job* c)
{
    ovl_mount_info* ofs = OVL_FS(c->dentry_->d_sb);
    inode* in = c->dentry_->d_inode;
    c->indexed = ovl_need_index(c->dentry_);
    bool to_index = c->indexed && !S_ISDIR(c->stat.mode);
    // A lower file with 3 links and no index gets no origin, since its names are copied apart and
    // several upper inodes would point to the same lower one. With an index the 3 names share one
    // copy, so the origin can be stored.
    c->origin = S_ISDIR(c->stat.mode) || c->stat.nlink == 1 || to_index;
    // Copied only after indexed and origin are set, because the routes below read them from job.
    // The destination in job may turn to the index directory, while c keeps the object's own
    // parent and name for the parent's times and for ovl_link_copied_up.
    ovl_copy_up_job job = *c;
    char* index_name = nullptr;
    int err;
    if (to_index) {
        // The copy becomes the index entry; every name is linked to it afterwards.
        index_name = ovl_index_name(c->lowerpath.dentry);
        if (IS_ERR(index_name))
            return int(PTR_ERR(index_name));
        job.destdir = ofs->index_dir;
        job.destname.name = index_name;
        job.destname.len = u32(strlen(index_name));
    } else {
        if (WARN_ON(!c->parent))
            return -EIO;
        // Marked before the copy appears, so the parent does not hold a copied-up child without
        // the mark if the next step fails.
        err = ovl_mark_impure(c->parent, c->destdir);
        if (err)
            return err;
        // An indexed directory is built next to its index entry.
        if (c->indexed)
            job.workdir = ofs->index_dir;
    }
    if (S_ISREG(c->stat.mode) && ofs->has_tmpfile)
        err = ovl_copy_up_tmpfile(&job);
    else
        err = ovl_copy_up_workdir(&job);
    kfree(index_name);
    if (err)
        return err;
    if (c->indexed)
        ovl_set_flag(INO_INDEXED, in);
    // An index copy has no name in the parent directory yet. The alias mark and the parent's times
    // are therefore left to ovl_link_copied_up, which ovl_copy_up_single calls next if there is a
    // parent.
    if (to_index) {
        err = ovl_store_nlink_upper(c->dentry_);
    } else {
        ovl_restore_parent_times(c);
        ovl_dentry_set_flag(ENT_UPPER_ALIAS, c->dentry_);
    }
    return err;
}

// A lower hard link whose inode is already upper (its index entry) gets its own name linked.
int ovl_link_copied_up(ovl_copy_up_job* c)
{
    dentry* d = c->dentry_;
    inode* udir = c->destdir->d_inode;
    int err = ovl_mark_impure(c->parent, c->destdir);
    if (err)
        return err;
    err = ovl_store_nlink_lower(d);
    if (err)
        return err;
    inode_lock(udir);
    dentry* upper = lookup_one_len(c->destname.name, c->destdir, int(c->destname.len));
    err = IS_ERR(upper) ? int(PTR_ERR(upper)) : 0;
    if (!err) {
        err = upper->d_inode ? -EEXIST : vfs_link(ovl_upper_dentry_of(d), udir, upper, nullptr);
        dput(upper);
    }
    inode_unlock(udir);
    if (err)
        return err;
    // Comes after inode_unlock, because it takes the same parent lock again.
    ovl_restore_parent_times(c);
    ovl_dentry_set_flag(ENT_UPPER_ALIAS, d);
    return ovl_store_nlink_upper(d);
}

// Tells whether an open needs its data in the upper layer. 0, passed for mere metadata changes,
// gives false; O_WRONLY and O_RDWR give true, and so does O_RDONLY with O_TRUNC, since truncating
// changes the contents.
bool ovl_open_flags_need_copy_up(int flags)
{
    if (!flags)
        return false;
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
}

bool ovl_need_meta_copy_up(dentry* d, u16 mode, int flags)
{
    if (!OVL_FS(d->d_sb)->options.metacopy || !S_ISREG(mode))
        return false;
    return !ovl_open_flags_need_copy_up(flags);
}

// Fills an upper file that so far has attributes and size only. The metacopy mark goes last: if
// the copy stops earlier, the file still counts as metadata-only and the next attempt copies
// everything again.
int ovl_copy_up_data_later(ovl_copy_up_job* c)
{
    ovl_mount_info* ofs = OVL_FS(c->dentry_->d_sb);
    path upperpath, datapath;
    ovl_upper_path(c->dentry_, &upperpath);
    ovl_lowerdata_path(c->dentry_, &datapath);
    if (WARN_ON(!upperpath.dentry) || WARN_ON(!datapath.dentry))
        return -EIO;
    char* capability = nullptr;
    ssize_t cap_size = 0;
    int err = 0;
    // With size 0 nothing is written, so the capability stays in place and need not be saved.
    if (c->stat.size) {
        cap_size = ovl_getxattr(upperpath.dentry, "security.capability", &capability, 0);
        if (cap_size < 0 && cap_size != -ENODATA)
            return int(cap_size);
    }
    err = ovl_copy_data(&datapath, &upperpath, c->stat.size);
    if (err)
        goto out;
    // Writing the data removed the capability: put it back.
    if (capability)
        err = vfs_setxattr(upperpath.dentry, "security.capability", capability,
                           size_t(cap_size), 0);
    if (err)
        goto out;
    err = vfs_removexattr(upperpath.dentry, OVL_XATTR_METACOPY);
    if (err)
        goto out;
    ovl_set_flag(INO_UPPERDATA, c->dentry_->d_inode);
    (void)ofs;
out:
    kfree(capability);
    return err;
}

// A non-null parent must already be upper, as its upper dentry becomes the destination. It is null
// for a disconnected object, which can only go to the index directory.
int ovl_copy_up_single(dentry* parent, dentry* d, int flags)
{
    ovl_mount_info* ofs = OVL_FS(d->d_sb);
    if (WARN_ON(!ofs->work_dir))
        return -EROFS;
    ovl_copy_up_job c = {};
    c.parent = parent;
    c.dentry_ = d;
    ovl_lower_path(d, &c.lowerpath);
    int err = vfs_getattr(&c.lowerpath, &c.stat, STATX_BASIC_STATS, 0);
    if (err)
        return err;
    c.metacopy = ovl_need_meta_copy_up(d, c.stat.mode, flags);
    if (parent) {
        path parentpath;
        ovl_upper_path(parent, &parentpath);
        c.destdir = parentpath.dentry;
        c.destname = d->d_name;
        err = vfs_getattr(&parentpath, &c.pstat, STATX_ATIME | STATX_MTIME, 0);
        if (err)
            return err;
    }
    // The open is about to discard the contents, so ovl_copy_data gets length 0 and returns at
    // once, however large the lower file is.
    if (flags & O_TRUNC)
        c.stat.size = 0;
    delayed_release done = {};
    if (S_ISLNK(c.stat.mode)) {
        c.link = vfs_get_link(c.lowerpath.dentry, &done);
        if (IS_ERR(c.link))
            return int(PTR_ERR(c.link));
    }
    c.workdir = ofs->work_dir;
    err = ovl_inode_lock(d->d_inode);
    if (err)
        goto out;
    // Another task may have finished the same copy before the lock was obtained. err is 0 here, so
    // this counts as success.
    if (ovl_is_copied_up(d, flags)) {
        ovl_inode_unlock(d->d_inode);
        goto out;
    }
    // Each step tests its own mark, so a repeated call resumes where an earlier one stopped. For
    // an indexed file with two names, the first name makes the inode and its link; the second
    // finds the upper dentry and only needs its link.
    if (!ovl_upper_dentry_of(d))
        err = ovl_copy_up_object(&c);
    if (!err && parent && !ovl_dentry_has_upper_alias(d))
        err = ovl_link_copied_up(&c);
    if (!err && ovl_open_flags_need_copy_up(flags) && !ovl_test_flag(INO_UPPERDATA, d->d_inode))
        err = ovl_copy_up_data_later(&c);
    ovl_inode_unlock(d->d_inode);
out:
    do_delayed_release(&done);
    return err;
}

}  // namespace

// A disconnected dentry is excused from having an upper name. Without the lock a false answer may
// already be outdated, which is why ovl_copy_up_single asks again once it holds the lock.
bool ovl_is_copied_up(dentry* d, int flags)
{
    if (!ovl_upper_dentry_of(d))
        return false;
    if (!ovl_dentry_has_upper_alias(d) && !(d->d_flags & DENTRY_DISCONNECTED))
        return false;
    if (ovl_open_flags_need_copy_up(flags) && !ovl_test_flag(INO_UPPERDATA, d->d_inode))
        return false;
    return true;
}

// Copies one object per pass and searches again from d each time. If only the root is upper, a
// write open of /a/b/c copies a, then b, then c; just c gets the real flags, the ancestors get 0.
int ovl_copy_up_for_flags(dentry* d, int flags)
{
    bool disconnected = d->d_flags & DENTRY_DISCONNECTED;
    // A disconnected file can go to the index directory without a parent. A directory cannot,
    // because ovl_copy_up_object insists on a parent for it.
    if (WARN_ON(disconnected && d_is_dir(d)))
        return -EIO;
    const cred* old = ovl_override_creds(d->d_sb);
    int err = 0;
    while (!err) {
        if (ovl_is_copied_up(d, flags))
            break;
        dentry* next = dget(d);
        dentry* parent = nullptr;
        // The top-most ancestor whose parent is already upper goes first.
        while (!disconnected) {
            parent = dget_parent(next);
            if (ovl_upper_dentry_of(parent))
                break;
            dput(next);
            // The reference from dget_parent passes to next, so the loop ends with one reference
            // each on next and parent.
            next = parent;
        }
        err = ovl_copy_up_single(parent, next, next == d ? flags : 0);
        dput(parent);
        dput(next);
    }
    revert_creds(old);
    return err;
}

int ovl_copy_up_dentry(dentry* d) { return ovl_copy_up_for_flags(d, 0); }
// O_WRONLY merely demands the data; no file is opened for the caller.
int ovl_copy_up_data_too(dentry* d) { return ovl_copy_up_for_flags(d, O_WRONLY); }

// Opens that do not change the contents keep using the lower file. Special files are left alone
// too, since writing to them does not change anything stored in the layer.
int ovl_copy_up_on_open(dentry* d, int flags)
{
    if (ovl_is_copied_up(d, flags) || ovl_special_file(d->d_inode->i_mode) ||
        !ovl_open_flags_need_copy_up(flags))
        return 0;
    int err = ovl_want_write(d);
    if (err)
        return err;
    err = ovl_copy_up_for_flags(d, flags);
    ovl_drop_write(d);
    return err;
}

}  // namespace varnu

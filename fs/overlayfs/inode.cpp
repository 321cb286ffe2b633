// Overlay inodes and dentries: the records, the inode cache keyed by real inodes, the dentry
// operations, and the inode operations that forward attribute, permission, link-target and
// extended-attribute requests to the real objects (changes copy the object up first).
//
// upper_dentry is written once, after a write barrier (ovl_bind_upper), and read without a
// lock after a read barrier; INO_UPPERDATA is set only once the data is in place.
#include "overlayfs.h"

#include <uapi/varnu/fs.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fiemap.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/posix_acl.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/writeback.h>
#include <varnu/sprintf.h>
#include <varnu/user_namespace.h>
#include <varnu/libfs.h>
#include <varnu/xattr.h>

namespace varnu {

kmem_cache* ovl_inode_cache();

// ---- inode records ----

void ovl_inode_init_once(void* p)
{
    // Holds the part of the set-up that survives reuse of a cache object. Fields that must start
    // afresh with each inode are set in ovl_inode_alloc.
    auto* oi = static_cast<ovl_inode*>(p);
    inode_init_once(&oi->inode);
}

inode* ovl_inode_alloc(superblock* sb)
{
    auto* oi = static_cast<ovl_inode*>(kmem_cache_alloc(ovl_inode_cache(), GFP_KERNEL));
    if (!oi)
        return nullptr;
    // kmem_cache_alloc does not clear the object. A pointer left from an earlier use would be
    // released a second time by ovl_inode_destroy or ovl_inode_free.
    oi->dir_cache = nullptr;
    oi->redirect = nullptr;
    oi->dir_version = 0;
    oi->flags = 0;
    oi->upper_dentry = nullptr;
    oi->lower_inode = nullptr;
    __mutex_init(&oi->lock, "&oi->lock", nullptr);
    return &oi->inode;
}

// Gives back the references the inode owns: the upper dentry handed over by ovl_bind_real_inodes
// or ovl_bind_upper, and the lower inodes taken with igrab. The memory itself goes later, in
// ovl_inode_free.
void ovl_inode_destroy(inode* in)
{
    ovl_inode* oi = OVL_I(in);
    dput(oi->upper_dentry);
    oi->upper_dentry = nullptr;
    if (oi->lower_inode)
        iput(oi->lower_inode);
    oi->lower_inode = nullptr;
    // The type decides what is left to release: a directory has a merged listing, any other object
    // may hold a reference to the inode with its lower data.
    if (S_ISDIR(in->i_mode))
        ovl_merged_cache_free(in);
    else if (oi->lower_data)
        iput(oi->lower_data);
    oi->lower_data = nullptr;
}

// The redirect string became the inode's property in ovl_get_inode and lives as long as the record
// does.
void ovl_inode_free(inode* in)
{
    ovl_inode* oi = OVL_I(in);
    kfree(oi->redirect);
    kmem_cache_free(ovl_inode_cache(), oi);
}

// ---- dentry operations ----

namespace {

void ovl_free_entry_rcu(rcu_head* head)
{
    kfree(container_of(head, &ovl_dentry_stack::rcu));
}

void ovl_dentry_release(dentry* d)
{
    // A dentry can be released before a stack was ever attached to it.
    ovl_dentry_stack* oe = OVL_E(d);
    if (!oe)
        return;
    for (u32 i = 0; i < oe->lower_count; i++)
        dput(oe->stack[i].dentry_);
    // The references are dropped at once, but a lockless path walk may still be reading the stack,
    // so its memory is kept until an RCU grace period has passed.
    call_rcu(&oe->rcu, ovl_free_entry_rcu);
}

// Asks each lower dentry that has a check of its own whether it is still valid. Returns 1 if all
// agree, passes an error on as it is, and turns the answer 0 into -ESTALE.
int ovl_dentry_revalidate(dentry* d, unsigned flags)
{
    ovl_dentry_stack* oe = OVL_E(d);
    for (u32 i = 0; i < oe->lower_count; i++) {
        dentry* real = oe->stack[i].dentry_;
        if (real->d_flags & DENTRY_HAS_REVALIDATE_OP) {
            int ret = real->d_op->check_valid(real, flags);
            if (ret < 0)
                return ret;
            if (!ret) {
                // d_invalidate takes locks and may sleep, which is not allowed during an RCU walk,
                // so there the stale dentry is only reported.
                if (!(flags & WALK_RCU))
                    d_invalidate(real);
                return -ESTALE;
            }
        }
    }
    return 1;
}

// Stops at the first answer that is zero or negative and returns it unchanged. Lower dentries
// without the hook count as valid.
int ovl_dentry_weak_revalidate(dentry* d, unsigned flags)
{
    ovl_dentry_stack* oe = OVL_E(d);
    int ret = 1;
    for (u32 i = 0; i < oe->lower_count; i++) {
        dentry* real = oe->stack[i].dentry_;
        if (real->d_flags & DENTRY_HAS_WEAK_REVALIDATE_OP) {
            ret = real->d_op->check_valid_weak(real, flags);
            if (ret <= 0)
                break;
        }
    }
    return ret;
}

// With an inode given, finds the dentry at any level that carries it; with null, finds the dentry
// that holds the current data. Objects other than regular files stand for themselves.
dentry* ovl_d_real(dentry* d, const inode* in)
{
    if (in && d->d_inode == in)
        return d;
    if (!d_is_reg(d)) {
        if (!in || in == d->d_inode)
            return d;
        goto bug;
    }
    {
        dentry* real = ovl_upper_dentry_of(d);
        if (real && (in == real->d_inode))
            return real;
        // An upper dentry alone is not enough here: after a copy up of metadata only, the data is
        // still below, and INO_UPPERDATA is what tells the two apart.
        if (real && !in && ovl_test_flag(INO_UPPERDATA, d->d_inode))
            return real;
        real = ovl_lowerdata_dentry_of(d);
        if (!real)
            goto bug;
        // The lower layer may itself be stacked, so its own hook is asked to go further down
        // before the inode is compared.
        if (real->d_flags & DENTRY_HAS_REAL_OP)
            real = real->d_op->real_entry(real, in);
        if (!in || in == real->d_inode)
            return real;
    }
bug:
    WARN(1, "%s(%pd4, %s:%lu): real dentry (%p/%lu) not found\n", "ovl_d_real", d,
         in ? in->i_sb->s_id : "NULL", in ? (unsigned long)in->i_ino : 0ul, (void*)nullptr, 0ul);
    // Callers always get a usable dentry, so a failed search warns and falls back to the overlay
    // dentry itself.
    return d;
}

}  // namespace

const dentry_operations ovl_dentry_operations = {
    .release_entry = ovl_dentry_release,
    .real_entry = ovl_d_real,
};

// The same table plus the validity hooks, kept apart so that dentries whose lower entries need no
// checking do not pay for the calls on each path walk.
const dentry_operations ovl_reval_dentry_operations = {
    .check_valid = ovl_dentry_revalidate,
    .check_valid_weak = ovl_dentry_weak_revalidate,
    .release_entry = ovl_dentry_release,
    .real_entry = ovl_d_real,
};

// ---- inode operations ----

namespace {

// Two checks must both pass: the overlay inode's mode and ACL against the caller, then the real
// inode against the mounter. Neither can grant what the other refuses.
int ovl_check_permission(inode* in, int mask)
{
    inode* real = ovl_upper_inode_of(in);
    bool is_upper = real != nullptr;
    if (!real)
        real = ovl_lower_inode_of(in);
    // During an RCU walk the inode may be torn down under the reader, leaving neither real inode.
    // -ECHILD makes the walk start again with references held; outside such a walk this is
    // unexpected and warns.
    if (!real) {
        WARN_ON(!(mask & PERM_NOT_BLOCK));
        return -ECHILD;
    }
    int err = generic_permission(in, mask);
    if (err)
        return err;
    const cred* old = ovl_override_creds(in->i_sb);
    // A write to a lower regular file ends up on its upper copy, so asking the lower inode for
    // write access would be the wrong question: PERM_WRITE becomes PERM_READ. Special files keep
    // the write check.
    if (!is_upper && !ovl_special_file(real->i_mode) && (mask & PERM_WRITE)) {
        // The object will be copied up before it is written: the mounter needs to read it.
        mask &= ~(PERM_WRITE | PERM_APPEND);
        mask |= PERM_READ;
    }
    err = inode_permission(real, mask);
    revert_creds(old);
    return err;
}

posix_acl* ovl_get_real_acl(inode* in, int type)
{
    inode* real = ovl_real_inode_of(in);
    if (!(real->i_sb->s_flags & SB_POSIXACL) || !real->i_op->get_acl)
        return nullptr;
    // A null ACL means there is none and the mode bits decide, whereas an error comes back as an
    // ERR_PTR.
    const cred* old = ovl_override_creds(in->i_sb);
    posix_acl* acl = get_acl(real, type);
    revert_creds(old);
    return acl;
}

}  // namespace

int ovl_set_attributes(dentry* d, iattr* attr)
{
    // Judges the request with the caller's credentials and against the overlay inode. It has to
    // come first, because notify_change below runs with the mounter's.
    int err = setattr_prepare(d, attr);
    if (err)
        return err;
    err = ovl_want_write(d);
    if (err)
        return err;
    // Changing the size needs the data itself on the upper layer. Other attributes can make do
    // with the ordinary copy up.
    bool full_copy_up = attr->ia_valid & ATTR_SIZE;
    if (full_copy_up) {
        inode* real = ovl_real_inode_of(d->d_inode);
        // A negative count means the file is being executed. Testing before the copy up saves
        // copying data for a truncation that would be refused anyway.
        if (atomic_read(&real->i_writecount) < 0) {
            err = -ETXTBSY;
            goto out_drop_write;
        }
        err = ovl_copy_up_data_too(d);
    } else {
        err = ovl_copy_up_dentry(d);
    }
    if (!err) {
        dentry* upper = ovl_upper_dentry_of(d);
        bool winode = false;
        if (attr->ia_valid & ATTR_SIZE) {
            // Write access on the upper inode: nobody may execute it while it shrinks.
            if (atomic_read(&upper->d_inode->i_writecount) < 0) {
                err = -ETXTBSY;
                goto out_drop_write;
            }
            atomic_inc(&upper->d_inode->i_writecount);
            winode = true;
        }
        // notify_change works out the new mode from the kill bits by itself and does not accept
        // ATTR_MODE together with them.
        if (attr->ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID))
            attr->ia_valid &= ~ATTR_MODE;
        inode_lock(upper->d_inode);
        const cred* old = ovl_override_creds(d->d_sb);
        err = notify_change(upper, attr, nullptr);
        revert_creds(old);
        // Copied while the upper inode is still locked, so that no later change can slip in
        // between.
        if (!err)
            ovl_copy_attrs(upper->d_inode, d->d_inode);
        inode_unlock(upper->d_inode);
        // Balances the increment above even when notify_change failed. A count left behind would
        // keep the file from being executed.
        if (winode)
            atomic_dec(&upper->d_inode->i_writecount);
    }
out_drop_write:
    ovl_drop_write(d);
    return err;
}

namespace {

// Device and inode number as stat reports them (see the layout comment in overlayfs.h).
void ovl_map_dev_ino(dentry* d, kstat* stat, int fsid)
{
    superblock* sb = d->d_sb;
    ovl_mount_info* ofs = OVL_FS(sb);
    if (ovl_single_fs(sb)) {
        stat->dev = sb->s_dev;
        return;
    }
    // The top xinobits bits of the number carry the filesystem number. With xinobits 2 the shift
    // is 62, so inode 5 of filesystem 1 is reported as 0x4000000000000005. A number that already
    // uses those bits cannot be marked and falls through to the scheme below.
    if (ofs->xinobits) {
        unsigned shift = 64 - ofs->xinobits;
        if (stat->ino >> shift) {
            ovl_warn_rl("inode number too big (%pd2, ino=%llu, xinobits=%d)\n", d,
                        (unsigned long long)stat->ino, int(ofs->xinobits));
        } else {
            if (fsid)
                stat->ino |= u64(fsid) << shift;
            stat->dev = sb->s_dev;
            return;
        }
    }
    // Without a common number space, a directory reports the overlay's device and inode number.
    // Other objects keep the real number and are told apart by device; filesystem 1 is entry 0 of
    // lower_sbs, and number 0 keeps the device that vfs_getattr gave.
    if (S_ISDIR(d->d_inode->i_mode)) {
        stat->dev = sb->s_dev;
        stat->ino = d->d_inode->i_ino;
    } else if (fsid) {
        stat->dev = ofs->lower_sbs[fsid - 1].anon_dev;
    }
}

int ovl_get_attributes(const path* p, kstat* stat, u32 request_mask, unsigned flags)
{
    dentry* d = p->dentry;
    u16 type = d->d_inode->i_mode & S_IFMT;
    path realpath;
    const cred* old = ovl_override_creds(d->d_sb);
    u32 ptype = ovl_real_path(d, &realpath);
    bool is_dir = S_ISDIR(d->d_inode->i_mode);
    int fsid = 0;
    int err = vfs_getattr(&realpath, stat, request_mask, flags);
    if (err)
        goto out;
    // A directory outside these cases gets its number from the overlay inode in ovl_map_dev_ino,
    // so a look at the lower layer would be wasted.
    if (!is_dir || ovl_single_fs(d->d_sb) || OVL_FS(d->d_sb)->xinobits) {
        if (!(ptype & PATH_UPPER)) {
            ovl_layer_desc* l = ovl_lower_layer_of(d);
            fsid = l ? l->fs_no : 0;
        } else if (ptype & PATH_ORIGIN) {
            path lowerpath;
            ovl_lower_path(d, &lowerpath);
            kstat lowerstat = {};
            err = vfs_getattr(&lowerpath, &lowerstat, request_mask, flags);
            if (err)
                goto out;
            // Reporting the lower number keeps it the same across a copy up. A lower file with
            // several links may be copied up into several separate files, though, and these must
            // not share a number unless the index ties them together.
            if (is_dir || lowerstat.nlink == 1 ||
                ovl_test_flag(INO_INDEXED, d->d_inode)) {
                ovl_layer_desc* l = ovl_lower_layer_of(d);
                if (ovl_single_fs(d->d_sb) || l->fs_no) {
                    stat->ino = lowerstat.ino;
                    fsid = l->fs_no;
                }
            }
            if (!is_dir)
                stat->blocks = lowerstat.blocks;
        }
    }
    ovl_map_dev_ino(d, stat, fsid);
    // Subdirectories of all layers are not counted. A link count of 1 is commonly read by tools
    // such as find as unknown.
    if (is_dir && (ovl_classify_path(d) & PATH_MERGE))
        stat->nlink = 1;
    // The index entry is itself a link to the upper inode, so the real count would be too high;
    // the overlay inode holds the corrected one.
    if (ovl_test_flag(INO_INDEXED, d->d_inode) && !is_dir)
        stat->nlink = d->d_inode->i_nlink;
    // Permission bits come from the real object, the file type from the overlay inode.
    stat->mode = u16((stat->mode & ~S_IFMT) | type);
out:
    revert_creds(old);
    return err;
}

ssize_t ovl_list_xattrs(dentry* d, char* list, size_t size)
{
    dentry* real = ovl_real_dentry_of(d);
    const cred* old = ovl_override_creds(d->d_sb);
    ssize_t res = vfs_listxattr(real, list, size);
    revert_creds(old);
    // With size 0 the caller only asks how much room is needed. Names hidden below are still
    // counted in that answer, so it can be larger than the list returned later.
    if (res <= 0 || size == 0)
        return res;
    size_t len = size_t(res);
    // Asked after the credentials are restored, so that the caller's capability counts and not the
    // mounter's.
    bool admin = capable(CAP_SYS_ADMIN);
    char* s = list;
    // Removes hidden names in place. If "trusted.b" and "user.a" fill 17 bytes and the caller is
    // no administrator, the first takes 10, the remaining 7 move to the front and 7 is returned. s
    // stays put after a removal, because the next name now starts there.
    while (len > 0) {
        size_t slen = strnlen(s, len) + 1;
        // When no terminator is found in the remaining bytes, slen is len + 1: the list is
        // malformed, and going on would make len wrap around.
        if (WARN_ON(slen > len))
            return -EIO;
        len -= slen;
        bool hide = strncmp(s, OVL_XATTR_PREFIX, strlen(OVL_XATTR_PREFIX)) == 0 ||
                    (!admin && strncmp(s, "trusted.", 8) == 0);
        if (hide) {
            res -= ssize_t(slen);
            memmove(s, s + slen, len);
        } else {
            s += slen;
        }
    }
    return res;
}

int ovl_map_extents(inode* in, fiemap_extent_info* info, u64 start, u64 len)
{
    inode* real = ovl_real_inode_of(in);
    if (!real->i_op->fiemap)
        return -EOPNOTSUPP;
    const cred* old = ovl_override_creds(in->i_sb);
    int err = real->i_op->fiemap(real, info, start, len);
    revert_creds(old);
    return err;
}

// Carries over access times only; the other times come from the real inode through ovl_copy_attrs.
// An inode without an upper object is left alone, and that still counts as success.
int ovl_touch_time(inode* in, timespec64* ts, int flags)
{
    if (flags & S_ATIME) {
        ovl_mount_info* ofs = OVL_FS(in->i_sb);
        // touch_atime needs a path, so a dentry of the inode is required. The search takes a
        // reference, which is dropped below.
        dentry* alias = d_find_any_alias(in);
        if (alias) {
            dentry* upper = ovl_upper_dentry_of(alias);
            if (upper) {
                path upperpath = {ofs->upper_mount, upper};
                touch_atime(&upperpath);
                in->i_atime = upper->d_inode->i_atime;
            }
            dput(alias);
        }
    }
    return 0;
}

const char* ovl_get_link_target(dentry* d, inode* in, delayed_release* done)
{
    // A null dentry means the link is being followed in an RCU walk, where the real filesystem
    // could not sleep to read it. -ECHILD asks for another try with references held.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    dentry* real = ovl_real_dentry_of(d);
    const cred* old = ovl_override_creds(d->d_sb);
    const char* p = vfs_get_link(real, done);
    revert_creds(old);
    return p;
}

}  // namespace

int ovl_real_xattr_get(dentry* d, inode* in, const char* name, void* value, size_t size)
{
    dentry* upper = ovl_upper_dentry_of(d);
    dentry* real = upper ? upper : ovl_lower_dentry_of(d);
    if (!real)
        return -ENODATA;
    const cred* old = ovl_override_creds(d->d_sb);
    ssize_t res = vfs_getxattr(real, name, value, size);
    revert_creds(old);
    return int(res);
}

int ovl_upper_xattr_set(dentry* d, inode* in, const char* name, const void* value, size_t size,
                        int flags)
{
    int err = ovl_want_write(d);
    if (err)
        return err;
    dentry* upper = ovl_upper_dentry_of(d);
    // Removing an attribute that the lower object does not have fails here, before a copy up is
    // made for nothing.
    if (!value && !upper) {
        const cred* old = ovl_override_creds(d->d_sb);
        ssize_t res = vfs_getxattr(ovl_lower_dentry_of(d), name, nullptr, 0);
        revert_creds(old);
        if (res < 0) {
            err = int(res);
            goto out;
        }
    }
    if (!upper) {
        err = ovl_copy_up_dentry(d);
        if (err)
            goto out;
        // Must be read again, as it was null before the copy up created the upper object.
        upper = ovl_upper_dentry_of(d);
    }
    {
        const cred* old = ovl_override_creds(d->d_sb);
        if (value) {
            err = vfs_setxattr(upper, name, value, size, flags);
        } else {
            WARN_ON(flags != XATTR_REPLACE);
            err = vfs_removexattr(upper, name);
        }
        revert_creds(old);
    }
    // Setting an attribute can change more than the attribute: an access ACL may alter the mode,
    // and the change time moves as well.
    ovl_copy_attrs(upper->d_inode, d->d_inode);
out:
    ovl_drop_write(d);
    return err;
}

namespace {

// This handler matches a full name, so the core passes an empty remainder in name. The attribute
// is therefore taken from the handler.
int ovl_acl_get(const xattr_handler* h, dentry* d, inode* in, const char* name, void* buffer,
                size_t size)
{
    return ovl_real_xattr_get(d, in, h->name, buffer, size);
}

int ovl_acl_set(const xattr_handler* h, dentry* d, inode* in, const char* name,
                const void* value, size_t size, int flags)
{
    if (value) {
        // Parsed only to refuse a malformed ACL before anything is copied up. What gets stored is
        // the caller's original buffer.
        posix_acl* acl = posix_acl_from_xattr(&init_user_ns, value, size);
        if (IS_ERR(acl))
            return int(PTR_ERR(acl));
        posix_acl_release(acl);
    }
    ovl_mount_info* ofs = OVL_FS(in->i_sb);
    inode* real = ovl_real_inode_of(in);
    // The object may still be on a lower layer, so support is tested where an upper copy would be
    // written, on the filesystem of the work directory.
    if (!ofs->work_dir || !(ofs->work_dir->d_sb->s_flags & SB_POSIXACL) || !real->i_op->set_acl)
        return -EOPNOTSUPP;
    // Only directories have default ACLs. Setting one elsewhere is refused, while removing one
    // that cannot exist succeeds without a copy up.
    if (h->flags == ACL_TYPE_DEFAULT && !S_ISDIR(in->i_mode))
        return value ? -EACCES : 0;
    if (!inode_owner_or_capable(in))
        return -EPERM;
    int err = ovl_upper_xattr_set(d, in, h->name, value, size, value ? flags : XATTR_REPLACE);
    if (!err)
        ovl_copy_attrs(ovl_real_inode_of(in), in);
    return err;
}

// Names with the overlay's own prefix hold its private records, such as the link count written by
// ovl_store_nlink, so requests for them through the overlay are turned down.
int ovl_own_xattr_get(const xattr_handler*, dentry*, inode*, const char*, void*, size_t)
{
    return -EOPNOTSUPP;
}

int ovl_own_xattr_set(const xattr_handler*, dentry*, inode*, const char*, const void*, size_t,
                      int)
{
    return -EOPNOTSUPP;
}

int ovl_other_xattr_get(const xattr_handler* h, dentry* d, inode* in, const char* name,
                        void* buffer, size_t size)
{
    return ovl_real_xattr_get(d, in, xattr_full_name(h, name), buffer, size);
}

int ovl_other_xattr_set(const xattr_handler* h, dentry* d, inode* in, const char* name,
                        const void* value, size_t size, int flags)
{
    return ovl_upper_xattr_set(d, in, xattr_full_name(h, name), value, size,
                               value ? flags : XATTR_REPLACE);
}

const xattr_handler ovl_posix_acl_access_handler = {
    .name = "system.posix_acl_access",
    .flags = ACL_TYPE_ACCESS,
    .get = ovl_acl_get,
    .set = ovl_acl_set,
};

const xattr_handler ovl_posix_acl_default_handler = {
    .name = "system.posix_acl_default",
    .flags = ACL_TYPE_DEFAULT,
    .get = ovl_acl_get,
    .set = ovl_acl_set,
};

const xattr_handler ovl_own_xattr_handler = {
    .prefix = OVL_XATTR_PREFIX,
    .get = ovl_own_xattr_get,
    .set = ovl_own_xattr_set,
};

const xattr_handler ovl_other_xattr_handler = {
    .prefix = "",
    .get = ovl_other_xattr_get,
    .set = ovl_other_xattr_set,
};

const inode_operations ovl_file_inode_operations = {
    .permission = ovl_check_permission,
    .get_acl = ovl_get_real_acl,
    .setattr = ovl_set_attributes,
    .getattr = ovl_get_attributes,
    .listxattr = ovl_list_xattrs,
    .fiemap = ovl_map_extents,
    .update_time = ovl_touch_time,
};

const inode_operations ovl_special_inode_operations = {
    .permission = ovl_check_permission,
    .get_acl = ovl_get_real_acl,
    .setattr = ovl_set_attributes,
    .getattr = ovl_get_attributes,
    .listxattr = ovl_list_xattrs,
    .update_time = ovl_touch_time,
};

const inode_operations ovl_link_inode_operations = {
    .get_link = ovl_get_link_target,
    .setattr = ovl_set_attributes,
    .getattr = ovl_get_attributes,
    .listxattr = ovl_list_xattrs,
    .update_time = ovl_touch_time,
};

// Data I/O goes through the real file, so this hook does no work. It must be present, because
// tests for direct I/O support look for a direct_IO that is not null.
const address_space_operations ovl_aops = {
    .direct_IO = noop_direct_IO,
};

}  // namespace

// The order matters, as the first match wins: the empty prefix matches any name and has to come
// last, or it would also take the overlay's private names.
const xattr_handler* const ovl_xattr_handlers[] = {
    &ovl_posix_acl_access_handler,
    &ovl_posix_acl_default_handler,
    &ovl_own_xattr_handler,
    &ovl_other_xattr_handler,
    nullptr,
};

// Extended attributes, permission checks and ACLs of directories are those of the table in
// dir.cpp; it reuses these.
int ovl_dir_permission(inode* in, int mask) { return ovl_check_permission(in, mask); }
posix_acl* ovl_dir_get_acl(inode* in, int type) { return ovl_get_real_acl(in, type); }
int ovl_dir_getattr(const path* p, kstat* stat, u32 mask, unsigned flags)
{
    return ovl_get_attributes(p, stat, mask, flags);
}
ssize_t ovl_dir_listxattr(dentry* d, char* list, size_t size) { return ovl_list_xattrs(d, list, size); }
int ovl_dir_update_time(inode* in, timespec64* ts, int flags) { return ovl_touch_time(in, ts, flags); }

// ---- inode creation and the cache ----

void ovl_init_new_inode(inode* in, u16 mode, dev_t rdev, u32 ino, int fsid)
{
    // The real number is used where stat can report real numbers for all objects. Otherwise a
    // fresh one is taken, which ovl_map_dev_ino then reports for directories.
    ovl_mount_info* ofs = OVL_FS(in->i_sb);
    if (ovl_single_fs(in->i_sb) || ofs->xinobits)
        in->i_ino = ino;
    else
        in->i_ino = get_next_ino();
    in->i_mode = mode;
    // Keeps generic code from stamping times on the overlay inode; they are copied from the real
    // inode instead.
    in->i_flags |= S_NOCMTIME;
    // Marks the ACLs as not yet looked up. Null would mean that there are none, and get_acl would
    // not be called.
    in->i_acl = in->i_default_acl = ACL_NOT_CACHED;
    switch (mode & S_IFMT) {
    case S_IFREG:
        in->i_op = &ovl_file_inode_operations;
        in->i_fop = &ovl_file_operations;
        in->i_mapping->a_ops = &ovl_aops;
        break;
    case S_IFDIR:
        in->i_op = &ovl_dir_inode_operations;
        in->i_fop = &ovl_dir_operations;
        break;
    case S_IFLNK:
        in->i_op = &ovl_link_inode_operations;
        break;
    default:
        in->i_op = &ovl_special_inode_operations;
        // Supplies the file operations for devices, pipes and sockets, so that opening one does
        // not go through ovl_file_open.
        init_special_inode(in, mode, rdev);
        break;
    }
    in->i_opflags |= INODE_OP_XATTR;
}

// Makes an inode for an object that has no real counterpart yet. It is not in the cache, and where
// the number stays 0 it is filled in once real inodes are bound.
inode* ovl_make_inode(superblock* sb, u16 mode, dev_t rdev)
{
    inode* in = new_inode(sb);
    if (in)
        ovl_init_new_inode(in, mode, rdev, 0, 0);
    return in;
}

// Takes over the caller's reference to upper but takes its own on the lower inodes, which is what
// ovl_inode_destroy gives back. At least one of upper and lower must be given, as one of them
// supplies the attributes.
void ovl_bind_real_inodes(inode* in, dentry* upper, inode* lower, inode* lowerdata)
{
    ovl_inode* oi = OVL_I(in);
    if (upper)
        oi->upper_dentry = upper;
    if (lower)
        oi->lower_inode = igrab(lower);
    if (lowerdata)
        oi->lower_data = igrab(lowerdata);
    inode* real = upper ? upper->d_inode : lower;
    ovl_copy_attrs(real, in);
    ovl_copyflags(real, in);
    if (!in->i_ino)
        in->i_ino = real->i_ino;
}

namespace {

// Identity is the address of the real inode, kept in i_private. The hash is only its low 32 bits,
// so two keys can collide and this comparison settles it.
int ovl_inode_test(inode* in, void* data) { return in->i_private == data; }
int ovl_inode_set(inode* in, void* data)
{
    in->i_private = data;
    return 0;
}

// Tells whether a cached inode still stands for the given real objects. A missing argument is
// normally accepted, since a file may have been copied up through another name. For directories
// strict mode also refuses a side that the inode has and the lookup did not find.
bool ovl_inode_matches(inode* in, dentry* lower, dentry* upper, bool strict)
{
    if (S_ISDIR(in->i_mode) && strict) {
        if (!lower && ovl_lower_inode_of(in))
            return false;
        if (!upper && ovl_upper_inode_of(in))
            return false;
    }
    if (lower && ovl_lower_inode_of(in) != lower->d_inode)
        return false;
    if (upper && ovl_upper_inode_of(in) != upper->d_inode)
        return false;
    return true;
}

// Chooses the cache key. The lower inode is preferred because it stays the same across a copy up;
// the upper one is used where a lower inode could come to stand for several overlay inodes.
bool ovl_key_by_lower(superblock* sb, dentry* upper, dentry* lower, dentry* index)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    if (!lower)
        return false;
    if (index)
        return true;
    if (!ofs->upper_mount)
        return true;
    // Without an index, copying up one link of a lower file separates it from the others, so these
    // names must not share an overlay inode. For example, a lower file with 2 links and no index
    // directory is not keyed by lower.
    if (!d_is_dir(lower) && lower->d_inode->i_nlink > 1 && (upper || !ofs->index_dir))
        return false;
    if (ofs->options.nfs_export && upper)
        return false;
    return true;
}

}  // namespace

// Returns null when nothing is cached and -ESTALE when the key is known but bound to other real
// objects. On success the caller owns a reference.
inode* ovl_find_cached_inode(superblock* sb, dentry* real, bool is_upper)
{
    inode* key = real->d_inode;
    inode* in = ilookup5(sb, u32(reinterpret_cast<uintptr_t>(key)), ovl_inode_test, key);
    if (!in)
        return nullptr;
    if (!ovl_inode_matches(in, is_upper ? nullptr : real, is_upper ? real : nullptr, false)) {
        iput(in);
        return ERR_PTR<inode>(-ESTALE);
    }
    return in;
}

void ovl_bind_upper(inode* in, dentry* upper)
{
    WARN_ON(OVL_I(in)->upper_dentry);
    smp_wmb();
    OVL_I(in)->upper_dentry = upper;
    // An inode that could not be keyed earlier enters the cache now, under its upper inode. One
    // already hashed by its lower inode keeps that key, so its identity does not change with the
    // copy up.
    if (inode_unhashed(in)) {
        if (!in->i_ino)
            in->i_ino = upper->d_inode->i_ino;
        in->i_private = upper->d_inode;
        __insert_inode_hash(in, u32(reinterpret_cast<uintptr_t>(upper->d_inode)));
    }
}

// Finds or builds the overlay inode for a set of real objects. On success it takes over req->upper
// and req->redirect, either storing them in a new inode or releasing them when a cached one
// already has its own. At least one of upper and lowerpath must be set.
inode* ovl_get_inode(superblock* sb, ovl_inode_request* req)
{
    dentry* upper = req->upper;
    dentry* lower = req->lowerpath ? req->lowerpath->dentry_ : nullptr;
    inode* real = upper ? upper->d_inode : lower->d_inode;
    bool bylower = ovl_key_by_lower(sb, upper, lower, req->index);
    int fsid = bylower ? req->lowerpath->layer->fs_no : 0;
    inode* key = bylower ? lower->d_inode : real;
    inode* in;
    int err = -ENOMEM;
    // With no upper and no usable lower key, the inode stays out of the cache, so each lookup of
    // such a link gets its own. ovl_bind_upper hashes it after a copy up.
    if (upper || bylower) {
        u32 hash = u32(reinterpret_cast<uintptr_t>(key));
        if (req->prealloc_inode) {
            in = req->prealloc_inode;
            in->i_state |= I_CREATING;
            inode* found = inode_insert5(in, hash, ovl_inode_test, ovl_inode_set, key);
            // The caller needs its own new inode in the cache. If another one already holds the
            // key, it is let go and the caller gets -EEXIST.
            if (found != in) {
                in->i_state &= ~I_CREATING;
                if (found)
                    iput(found);
                err = -EEXIST;
                goto out_err;
            }
        } else {
            in = iget5_locked(sb, hash, ovl_inode_test, ovl_inode_set, key);
            if (!in)
                goto out_err;
        }
        // Without I_NEW the inode was set up by an earlier lookup and may be shared, so it is only
        // compared and not changed.
        if (!(in->i_state & I_NEW)) {
            if (!ovl_inode_matches(in, lower, upper, true)) {
                iput(in);
                err = -ESTALE;
                goto out_err;
            }
            dput(upper);
            kfree(req->redirect);
            return in;
        }
        u32 nlink = 1;
        if (!S_ISDIR(real->i_mode))
            nlink = req->index ? ovl_get_indexed_nlink(lower, upper, real->i_nlink)
                               : ovl_get_nlink(lower, upper, real->i_nlink);
        set_nlink(in, nlink);
        ovl_init_new_inode(in, real->i_mode, real->i_rdev, key->i_ino, fsid);
    } else {
        in = new_inode(sb);
        if (!in)
            goto out_err;
        set_nlink(in, real->i_nlink);
        ovl_init_new_inode(in, real->i_mode, real->i_rdev, lower->d_inode->i_ino, fsid);
    }
    ovl_bind_real_inodes(in, upper, lower ? lower->d_inode : nullptr,
                         req->lowerdata ? req->lowerdata->d_inode : nullptr);
    if (upper && ovl_dir_xattr_is_y(upper, OVL_XATTR_IMPURE))
        ovl_set_flag(INO_IMPURE, in);
    if (req->index)
        ovl_set_flag(INO_INDEXED, in);
    if (upper) {
        // 0 means that the upper file holds its own data, a positive value that only metadata was
        // copied up. INO_UPPERDATA is set in the first case alone, and ovl_d_real relies on it.
        int meta = ovl_check_metacopy(upper);
        if (meta < 0) {
            err = meta;
            if (in->i_state & I_NEW)
                iget_failed(in);
            else
                iput(in);
            // The inode already owns upper at this point and has dropped it along with itself, so
            // the dput at out_err must be skipped.
            goto out_err_noput;
        }
        if (!meta)
            ovl_set_flag(INO_UPPERDATA, in);
    }
    // Set only after the last step that can fail. Until then the error path frees the string, and
    // doing it earlier would free it twice.
    OVL_I(in)->redirect = req->redirect;
    if (bylower)
        ovl_set_flag(INO_CONST_INO, in);
    // Such a directory may contain whiteouts: it merges several layers, or its origin mark shows
    // that it was once copied up and may have been merged then.
    if (S_ISDIR(in->i_mode) && ((upper && lower) || req->lower_count > 1 ||
                                ovl_has_origin_xattr(upper ? upper : lower)))
        ovl_set_flag(INO_WHITEOUTS, in);
    // Wakes lookups waiting for this inode, so everything above has to be in place. An inode from
    // new_inode was not locked this way and is skipped.
    if (in->i_state & I_NEW)
        unlock_new_inode(in);
    return in;

out_err:
    dput(upper);
out_err_noput:
    // On -EEXIST the redirect is left allocated for the caller; every other failure frees it here.
    if (err != -EEXIST)
        kfree(req->redirect);
    ovl_warn_rl("failed to get inode (%i)\n", err);
    return ERR_PTR<inode>(err);
}

namespace {

u32 ovl_read_nlink(dentry* lower, dentry* upper, u32 fallback);

}  // namespace

// With a single lower link, or with one side missing, no correction is stored and the fallback is
// right as it stands.
u32 ovl_get_nlink(dentry* lower, dentry* upper, u32 fallback)
{
    if (!lower || !upper || lower->d_inode->i_nlink <= 1)
        return fallback;
    return ovl_read_nlink(lower, upper, fallback);
}

// The union link count of an indexed inode, whatever the lower count: its upper inode also
// carries the index entry's link, so the upper count alone is one too many.
u32 ovl_get_indexed_nlink(dentry* lower, dentry* upper, u32 fallback)
{
    if (!lower || !upper)
        return fallback;
    return ovl_read_nlink(lower, upper, fallback);
}

namespace {

// The attribute holds a letter for the base count and a signed difference. "U-1" with 3 links on
// the upper inode gives 2; "L+1" with 2 lower links gives 3. Anything unreadable or malformed
// warns and yields the fallback.
u32 ovl_read_nlink(dentry* lower, dentry* upper, u32 fallback)
{
    char buf[13] = {};
    // Reads one byte less than the buffer holds, which leaves room for the terminator written at
    // buf[res]. A longer value makes the call fail.
    ssize_t res = vfs_getxattr(upper, OVL_XATTR_NLINK, buf, 12);
    int err = -EINVAL;
    if (res < 0) {
        err = int(res);
        goto fail;
    }
    {
        buf[res] = '\0';
        if ((buf[0] != 'L' && buf[0] != 'U') || (buf[1] != '+' && buf[1] != '-'))
            goto fail;
        long n = 0;
        const char* s = buf + 2;
        if (!*s)
            goto fail;
        for (; *s; s++) {
            if (*s < '0' || *s > '9')
                goto fail;
            n = n * 10 + (*s - '0');
        }
        if (buf[1] == '-')
            n = -n;
        long base = buf[0] == 'L' ? long(lower->d_inode->i_nlink) : long(upper->d_inode->i_nlink);
        long nlink = base + n;
        // A live inode needs at least one link, so a difference that leads to zero or below is
        // treated as damaged.
        if (nlink <= 0)
            goto fail;
        return u32(nlink);
    }
fail:
    ovl_warn_rl("failed to get index nlink (%pd2, err=%i)\n", upper, err);
    return fallback;
}

}  // namespace

namespace {

// Writes what ovl_read_nlink parses. With 2 links on the overlay inode and 3 on the upper one, the
// text is "U-1". Storing a difference lets the count be worked out again after the real count has
// moved.
int ovl_store_nlink(dentry* d, char letter, inode* real)
{
    // The longest text is a letter, a sign and ten digits, 12 characters, so 13 bytes hold any int
    // with its terminator.
    char buf[13];
    int len = snprintf(buf, sizeof(buf), "%c%+i", letter,
                       int(d->d_inode->i_nlink) - int(real->i_nlink));
    if (WARN_ON(len >= int(sizeof(buf))))
        return -EIO;
    return ovl_set_upper_xattr(d, ovl_upper_dentry_of(d), OVL_XATTR_NLINK, buf, size_t(len),
                               -EIO);
}

}  // namespace

int ovl_store_nlink_upper(dentry* d)
{
    return ovl_store_nlink(d, 'U', ovl_upper_inode_of(d->d_inode));
}

// Relative to the lower inode: 2 overlay links against 4 lower ones are stored as "L-2". The
// attribute is still written to the upper object, so one must exist.
int ovl_store_nlink_lower(dentry* d)
{
    return ovl_store_nlink(d, 'L', ovl_lower_inode_of(d->d_inode));
}

}  // namespace varnu

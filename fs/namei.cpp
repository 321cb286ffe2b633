// Path-name records copied from user or kernel memory, references of (mount, dentry) pairs
// and the permission checks of inodes. The name walk itself comes with the path-lookup code.
#include <varnu/namei.h>

#include <varnu/bpf_cgroup_progs.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/posix_acl.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

namespace varnu {

// Null until namei_init has run, so no name can be allocated before that.
kmem_cache* names_cachep;

namespace {

// A names_cache object: the record, then the inline name in the rest of the 4096 bytes.
constexpr size_t NAME_OBJECT_SIZE = PATH_MAX;
// The longest name kept inline has one character less than this, because the terminator needs a
// byte.
constexpr size_t NAME_INLINE_MAX = NAME_OBJECT_SIZE - sizeof(filename);  // NUL included

// Adding one to the pointer skips exactly one record, so the characters begin right behind it in
// the same object.
char* inline_name(filename* f) { return reinterpret_cast<char*>(f + 1); }

// The address alone tells the two layouts apart; no flag is stored. A record's name pointer must
// therefore not be moved while the record lives.
bool name_is_inline(filename* f) { return f->name == inline_name(f); }

filename* alloc_name_object()
{
    return static_cast<filename*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
}

// A name that does not fit inline takes the whole object as its buffer and a separate header.
filename* move_to_separate_header(filename* result)
{
    filename* header = static_cast<filename*>(kzalloc(sizeof(filename), GFP_KERNEL));
    if (!header) {
        // The object is released here on failure, so callers must not free it again.
        kmem_cache_free(names_cachep, result);
        return nullptr;
    }
    // From here the object holds characters only, from its first byte, and the old record in it
    // may be overwritten.
    header->name = reinterpret_cast<char*>(result);
    return header;
}

// Needs only the name pointer to be valid and ignores refcnt, so half-built records can be
// released with it too. In the separate layout there are two allocations, and they go back to
// different allocators.
void free_name(filename* f)
{
    if (name_is_inline(f)) {
        kmem_cache_free(names_cachep, f);
    } else {
        kmem_cache_free(names_cachep, const_cast<char*>(f->name));
        kfree(f);
    }
}

// Capabilities count over an inode only when its owner and group are mapped in the caller's
// namespace.
bool capable_over_inode(const inode* inode, int cap)
{
    user_namespace* ns = current_user_ns();
    return ns_capable(ns, cap) && kuid_has_mapping(ns, inode->i_uid) &&
           kgid_has_mapping(ns, inode->i_gid);
}

// -EAGAIN: no usable ACL; otherwise the ACL's verdict.
int check_acl(inode* inode, int mask)
{
    // A caller that must not sleep gets only the cached ACL, read without taking a reference, so
    // nothing is released on this path.
    if (mask & PERM_NOT_BLOCK) {
        posix_acl* acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
        if (!acl)
            return -EAGAIN;
        // These pointer values are markers, not ACLs: the list has not been read yet or is being
        // read. -ECHILD asks the caller to try again in a mode that may sleep.
        if (acl == ACL_NOT_CACHED || (reinterpret_cast<uintptr_t>(acl) & 1))
            return -ECHILD;
        return posix_acl_permission(inode, acl, mask & ~int(PERM_NOT_BLOCK));
    }
    posix_acl* acl = get_acl(inode, ACL_TYPE_ACCESS);
    if (IS_ERR(acl))
        return static_cast<int>(PTR_ERR(acl));
    if (!acl)
        return -EAGAIN;
    int error = posix_acl_permission(inode, acl, mask);
    // get_acl returned a reference, which is dropped once the verdict is known.
    posix_acl_release(acl);
    return error;
}

}  // namespace

int namei_init()
{
    // A repeated call keeps the existing cache.
    if (names_cachep)
        return 0;
    // The whole object is opened to user copies, because a name can start behind the record or, in
    // the separate layout, at byte 0.
    names_cachep = kmem_cache_create_usercopy("names_cache", NAME_OBJECT_SIZE, 0,
                                              SLAB_HWCACHE_ALIGN, 0, NAME_OBJECT_SIZE, nullptr);
    return names_cachep ? 0 : -ENOMEM;
}

// ---- names -----------------------------------------------------------------------------------

filename* getname_user_flags(const char __user* uname, u32 flags, int* empty)
{
    filename* result = alloc_name_object();
    if (!result)
        return ERR_PTR<filename>(-ENOMEM);
    char* kname = inline_name(result);
    result->name = kname;
    // Returns the length without the terminator, a negative error, or the full limit when no
    // terminator was found within it.
    long len = strncpy_from_user(kname, uname, static_cast<long>(NAME_INLINE_MAX));
    if (len < 0) {
        kmem_cache_free(names_cachep, result);
        return ERR_PTR<filename>(len);
    }
    if (static_cast<size_t>(len) == NAME_INLINE_MAX) {
        // No NUL in the inline area: copy again into the whole object.
        filename* header = move_to_separate_header(result);
        if (!header)
            return ERR_PTR<filename>(-ENOMEM);
        result = header;
        kname = const_cast<char*>(result->name);
        // The copy starts over from user memory, which another thread may have changed meanwhile.
        // Only this second length counts from here on, even if it is now short or 0.
        len = strncpy_from_user(kname, uname, static_cast<long>(PATH_MAX));
        if (len < 0) {
            free_name(result);
            return ERR_PTR<filename>(len);
        }
        // The limit includes the terminator, so the longest accepted name has PATH_MAX - 1
        // characters.
        if (static_cast<size_t>(len) == PATH_MAX) {
            free_name(result);
            return ERR_PTR<filename>(-ENAMETOOLONG);
        }
    }
    result->refcnt = 1;
    result->uptr = uname;
    result->aname = nullptr;
    // The flag is raised even when the call then fails with -ENOENT. It is never cleared here, so
    // the caller must set it to 0 beforehand.
    if (len == 0) {
        if (empty)
            *empty = 1;
        if (!(flags & WALK_EMPTY)) {
            free_name(result);
            return ERR_PTR<filename>(-ENOENT);
        }
    }
    return result;
}

filename* getname_user(const char __user* uname)
{
    return getname_user_flags(uname, 0, nullptr);
}

filename* getname_from_kernel(const char* kname)
{
    // Counts the terminator, so the same limits apply as for user names and the memcpy below
    // brings the NUL along.
    size_t len = strlen(kname) + 1;
    if (len > PATH_MAX)
        return ERR_PTR<filename>(-ENAMETOOLONG);
    filename* result = alloc_name_object();
    if (!result)
        return ERR_PTR<filename>(-ENOMEM);
    if (len <= NAME_INLINE_MAX) {
        result->name = inline_name(result);
    } else {
        // The old pointer may be overwritten even with null, since the helper has already freed
        // the object in that case.
        result = move_to_separate_header(result);
        if (!result)
            return ERR_PTR<filename>(-ENOMEM);
    }
    memcpy(const_cast<char*>(result->name), kname, len);
    result->uptr = nullptr;
    result->aname = nullptr;
    result->refcnt = 1;
    return result;
}

void put_filename(filename* name)
{
    // Catches one put too many while the record can still be read. The last put frees the name,
    // and the pointer is dead afterwards.
    BUG_ON(name->refcnt <= 0);
    if (--name->refcnt > 0)
        return;
    free_name(name);
}

// ---- references of paths ---------------------------------------------------------------------

void path_get(const path* p)
{
    mntget(p->mnt);
    dget(p->dentry);
}

void path_put(const path* p)
{
    // The dentry goes first, because the mount reference keeps its file system alive until it has
    // been released.
    dput(p->dentry);
    mntput(p->mnt);
}

// ---- single components ----------------------------------------------------------------------

namespace {

// Hashes one component for a lookup under `base`: -EACCES for an empty name, "." or "..", or
// one with a "/" or NUL inside its length; the base's hash_name may change the hash; then
// search permission on the base.
int lookup_name_check(const char* name, dentry* base, int len, hashed_name* this_name)
{
    if (len <= 0)
        return -EACCES;
    // Refuses exactly "." and ".."; longer names that begin with dots, such as "..." or ".a",
    // pass.
    if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.')))
        return -EACCES;
    for (int i = 0; i < len; i++) {
        if (name[i] == '/' || name[i] == '\0')
            return -EACCES;
    }
    // The characters are not copied, so the caller's string must outlive this_name. It need not be
    // terminated, since len limits its use.
    this_name->name = name;
    this_name->len = static_cast<u32>(len);
    this_name->hash = full_name_hash(base, name, static_cast<u32>(len));
    // Runs after the default hash has been filled in, so a file system that folds case, for
    // example, can replace it. An error ends the lookup.
    if (base->d_flags & DENTRY_HAS_HASH_OP) {
        int err = base->d_op->hash_name(base, this_name);
        if (err < 0)
            return err;
    }
    return inode_permission(base->d_inode, PERM_EXEC);
}

// The cache's answer: the dentry, null when not cached (a stale one is invalidated), or the
// revalidation's error.
dentry* lookup_dcache(const hashed_name* name, dentry* dir, unsigned flags)
{
    dentry* d = d_lookup(dir, name);
    if (d && (d->d_flags & DENTRY_HAS_REVALIDATE_OP)) {
        // A positive answer means valid, 0 means stale and a negative value is an error. Only the
        // stale entry is invalidated, and that happens while the reference is still held.
        int error = d->d_op->check_valid(d, flags);
        if (error <= 0) {
            if (!error)
                d_invalidate(d);
            dput(d);
            return error ? ERR_PTR<dentry>(error) : nullptr;
        }
    }
    return d;
}

}  // namespace

// With the directory's lock held: the cache, else a new dentry that the directory looks up.
dentry* lookup_hash_locked(const hashed_name* name, dentry* base, unsigned flags)
{
    // Looks in the cache again even if the caller just did, because another task may have added
    // the name before the lock was taken.
    dentry* d = lookup_dcache(name, base, flags);
    if (d)
        return d;
    inode* dir = base->d_inode;
    // A removed directory takes no new entries, but names still cached were already answered
    // above.
    if (dir->i_flags & S_DEAD)
        return ERR_PTR<dentry>(-ENOENT);
    d = d_alloc(base, name);
    if (!d)
        return ERR_PTR<dentry>(-ENOMEM);
    // Null means the directory used the dentry passed in. Anything else, another dentry or an
    // error pointer, replaces it, and the unused one is dropped.
    dentry* old = dir->i_op->lookup(dir, d, flags);
    if (old) {
        dput(d);
        d = old;
    }
    return d;
}

dentry* lookup_one_len(const char* name, dentry* base, int len)
{
    // The caller must hold the directory's lock, since the lookup may add a new entry. A dentry
    // that is returned carries a reference for the caller to drop.
    WARN_ON_ONCE(!rwsem_is_locked(&base->d_inode->i_rwsem));
    hashed_name this_name;
    int err = lookup_name_check(name, base, len, &this_name);
    if (err)
        return ERR_PTR<dentry>(err);
    return lookup_hash_locked(&this_name, base, 0);
}

dentry* try_lookup_one_len(const char* name, dentry* base, int len)
{
    WARN_ON_ONCE(!rwsem_is_locked(&base->d_inode->i_rwsem));
    hashed_name this_name;
    int err = lookup_name_check(name, base, len, &this_name);
    if (err)
        return ERR_PTR<dentry>(err);
    // Stops at the cache and never asks the directory, so null means "not cached", not "does not
    // exist".
    return lookup_dcache(&this_name, base, 0);
}

dentry* lookup_one_len_unlocked(const char* name, dentry* base, int len)
{
    hashed_name this_name;
    int err = lookup_name_check(name, base, len, &this_name);
    if (err)
        return ERR_PTR<dentry>(err);
    // A cached name is answered without touching the directory's lock. Only a miss pays for it,
    // and the locked lookup then repeats the cache check.
    dentry* d = lookup_dcache(&this_name, base, 0);
    if (d)
        return d;
    inode* dir = base->d_inode;
    inode_lock_shared(dir);
    d = lookup_hash_locked(&this_name, base, 0);
    inode_unlock_shared(dir);
    return d;
}

// ---- permission checks -----------------------------------------------------------------------

int generic_permission(inode* inode, int mask)
{
    unsigned mode = inode->i_mode;
    unsigned bits;
    // The first class that matches decides alone: an owner with mode 0077 gets no bits here,
    // although everyone else has them all.
    if (uid_eq(current_fsuid(), inode->i_uid)) {
        bits = mode >> 6;
    } else {
        // With an ACL the group bits act as its mask. If they are all zero, no named user or group
        // entry can grant anything, and the ACL need not be read.
        if ((inode->i_sb->s_flags & SB_POSIXACL) && (mode & S_IRWXG)) {
            int error = check_acl(inode, mask);
            // A refusal may still be lifted by a capability, and -EAGAIN falls back to the mode
            // bits. Any other result, including 0 and -ECHILD, is final.
            if (error == -EACCES)
                goto overrides;
            if (error != -EAGAIN)
                return error;
        }
        bits = in_group_p(inode->i_gid) ? mode >> 3 : mode;
    }
    // The permission bits line up with the lowest mode triplet. For mode 0750 a group member has
    // 5, so a request for read and write, 6, leaves 6 & ~5 = 2 and is not granted here.
    if ((mask & ~bits & (PERM_EXEC | PERM_WRITE | PERM_READ)) == 0)
        return 0;

overrides:
    mask &= PERM_EXEC | PERM_WRITE | PERM_READ | PERM_NOT_BLOCK;
    int want = mask & (PERM_EXEC | PERM_WRITE | PERM_READ);
    if (S_ISDIR(mode)) {
        // For directories the weaker capability covers listing and searching, but not changing
        // entries.
        if (!(mask & PERM_WRITE) && capable_over_inode(inode, CAP_DAC_READ_SEARCH))
            return 0;
        if (capable_over_inode(inode, CAP_DAC_OVERRIDE))
            return 0;
        return -EACCES;
    }
    // For other files it covers a plain read only; reading together with writing or executing
    // needs the override below.
    if (want == PERM_READ && capable_over_inode(inode, CAP_DAC_READ_SEARCH))
        return 0;
    // Not even the override runs what nobody may execute.
    if ((mask & PERM_EXEC) && !(mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        return -EACCES;
    if (capable_over_inode(inode, CAP_DAC_OVERRIDE))
        return 0;
    return -EACCES;
}

int inode_permission(inode* inode, int mask)
{
    // These refusals come before the mode and capability checks, so no capability can lift them.
    if (mask & PERM_WRITE) {
        u16 mode = inode->i_mode;
        // Device nodes, pipes and sockets stay writable on a read-only file system, because
        // writing to them does not change it.
        if (sb_rdonly(inode->i_sb) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (inode->i_flags & S_IMMUTABLE)
            return -EPERM;
        // An owner or group without a valid id could not be stored properly when the inode is
        // written back.
        if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
            return -EACCES;
    }
    int error;
    if (inode->i_opflags & INODE_OP_DEFAULT_PERM) {
        error = generic_permission(inode, mask);
    } else if (inode->i_op && inode->i_op->permission) {
        error = inode->i_op->permission(inode, mask);
    } else {
        // Remembers that the inode has no permission hook, so later calls skip the two pointer
        // tests.
        inode->i_opflags |= INODE_OP_DEFAULT_PERM;
        error = generic_permission(inode, mask);
    }
    // Device nodes: the device programs of the task's group have the last word.
    if (!error && (mask & (PERM_READ | PERM_WRITE))) {
        short access = short(((mask & PERM_READ) ? DEV_ACCESS_READ : 0) | ((mask & PERM_WRITE) ? DEV_ACCESS_WRITE : 0));
        error = cgroup_bpf_dev_node_check(inode->i_mode, inode->i_rdev, access);
    }
    return error;
}

bool __check_sticky(inode* dir, inode* inode)
{
    kuid_t fsuid = current_fsuid();
    // Returns true when removal must be refused. The sticky bit itself is not tested here, so the
    // caller has to do that first. Owning either the entry or the directory is enough; otherwise a
    // capability over the entry's inode is needed.
    if (uid_eq(inode->i_uid, fsuid) || uid_eq(dir->i_uid, fsuid))
        return false;
    return !capable_over_inode(inode, CAP_FOWNER);
}

}  // namespace varnu

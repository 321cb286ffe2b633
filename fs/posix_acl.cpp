// POSIX access control lists: the record, the two-slot cache in every inode, validation, the
// permission walk, chmod and inheritance rules, the stored attribute format and its handlers.
//
// A published ACL is never changed: every change is made on a clone and swapped into the
// inode's slot, and the old record is freed a grace period after its last reference, so that
// lock-free readers of the slot never see a half-written list.
//
// The attribute value is stored on media and written by user space: its parser checks every
// length before it reads and hands back a clear error for anything it does not accept.
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/fs.h>
#include <varnu/task_fs_info.h>
#include <varnu/inode.h>
#include <varnu/namei.h>
#include <varnu/super.h>
#include <varnu/posix_acl.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/user_namespace.h>
#include <varnu/xattr.h>

namespace varnu {

namespace {

// Both slots of a fresh inode hold the not-cached mark; a reader that is fetching the ACL
// from its file system leaves its own odd-valued sentinel there instead.
posix_acl* uncached_acl_sentinel(task_struct* task)
{
    return reinterpret_cast<posix_acl*>(reinterpret_cast<uintptr_t>(task) | 1);
}

posix_acl** acl_by_type(inode* inode, int type)
{
    switch (type) {
    case ACL_TYPE_ACCESS:
        return &inode->i_acl;
    case ACL_TYPE_DEFAULT:
        return &inode->i_default_acl;
    default:
        BUG();
    }
}

posix_acl* take_acl_ref(posix_acl* acl)
{
    if (acl)
        refcount_inc(&acl->a_refcount);
    return acl;
}

// Releases the reference a slot held, unless the slot held a mark rather than an ACL.
void release_slot(posix_acl* old)
{
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

size_t acl_record_size(u32 count)
{
    return sizeof(posix_acl) + size_t(count) * sizeof(posix_acl_entry);
}

// The entries of an ACL as a range.
template <typename Entry>
struct entry_range {
    Entry* first;
    Entry* last;
    Entry* begin() const { return first; }
    Entry* end() const { return last; }
};

entry_range<posix_acl_entry> entries_of(posix_acl* acl)
{
    return {acl->a_entries, acl->a_entries + acl->a_count};
}

entry_range<const posix_acl_entry> entries_of(const posix_acl* acl)
{
    return {acl->a_entries, acl->a_entries + acl->a_count};
}

// Not exported: file systems share ACLs by reference, and only the rules here copy them.
posix_acl* posix_acl_clone(const posix_acl* acl, gfp_t flags)
{
    if (!acl)
        return nullptr;
    auto* clone = static_cast<posix_acl*>(kmemdup(acl, acl_record_size(acl->a_count), flags));
    if (clone)
        refcount_set(&clone->a_refcount, 1);
    return clone;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The record

void posix_acl_init(posix_acl* acl, int count)
{
    refcount_set(&acl->a_refcount, 1);
    acl->a_count = u32(count);
}

posix_acl* posix_acl_alloc(int count, gfp_t flags)
{
    // A count read from storage must not wrap the size into a small allocation.
    if (count < 0 || size_t(count) > (SIZE_MAX - sizeof(posix_acl)) / sizeof(posix_acl_entry))
        return nullptr;
    auto* acl = static_cast<posix_acl*>(__kmalloc(acl_record_size(count), flags));
    if (acl)
        posix_acl_init(acl, count);
    return acl;
}

posix_acl* posix_acl_from_mode(u16 mode, gfp_t flags)
{
    posix_acl* acl = posix_acl_alloc(3, flags);
    if (!acl)
        return static_cast<posix_acl*>(ERR_PTR(-ENOMEM));
    acl->a_entries[0] = {ACL_USER_OBJ, u16((mode >> 6) & 7), {}};
    acl->a_entries[1] = {ACL_GROUP_OBJ, u16((mode >> 3) & 7), {}};
    acl->a_entries[2] = {ACL_OTHER, u16(mode & 7), {}};
    return acl;
}

// ---------------------------------------------------------------------------------------
// Rules over the entries

int posix_acl_valid(user_namespace* ns, const posix_acl* acl)
{
    // The entries must come in the one order the rules are written for: owner, named users,
    // owning group, named groups, mask, others. A mask is required once a named entry exists.
    enum class expect { owner, named_user, named_group, others, done };
    expect state = expect::owner;
    bool needs_mask = false;

    for (const posix_acl_entry& pa : entries_of(acl)) {
        if (pa.e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
            return -EINVAL;
        switch (pa.e_tag) {
        case ACL_USER_OBJ:
            if (state != expect::owner)
                return -EINVAL;
            state = expect::named_user;
            break;
        case ACL_USER:
            if (state != expect::named_user || !kuid_has_mapping(ns, pa.e_uid))
                return -EINVAL;
            needs_mask = true;
            break;
        case ACL_GROUP_OBJ:
            if (state != expect::named_user)
                return -EINVAL;
            state = expect::named_group;
            break;
        case ACL_GROUP:
            if (state != expect::named_group || !kgid_has_mapping(ns, pa.e_gid))
                return -EINVAL;
            needs_mask = true;
            break;
        case ACL_MASK:
            if (state != expect::named_group)
                return -EINVAL;
            state = expect::others;
            break;
        case ACL_OTHER:
            if (state != expect::others && !(state == expect::named_group && !needs_mask))
                return -EINVAL;
            state = expect::done;
            break;
        default:
            return -EINVAL;
        }
    }
    return state == expect::done ? 0 : -EINVAL;
}

int posix_acl_equiv_mode(const posix_acl* acl, u16* mode_p)
{
    if (!acl)
        return 0;
    u16 mode = 0;
    int not_equiv = 0;
    for (const posix_acl_entry& pa : entries_of(acl)) {
        switch (pa.e_tag) {
        case ACL_USER_OBJ:
            mode |= (pa.e_perm & 7) << 6;
            break;
        case ACL_GROUP_OBJ:
            mode |= (pa.e_perm & 7) << 3;
            break;
        case ACL_OTHER:
            mode |= pa.e_perm & 7;
            break;
        case ACL_MASK:
            mode = u16((mode & ~0070) | ((pa.e_perm & 7) << 3));
            not_equiv = 1;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        default:
            return -EINVAL;
        }
    }
    if (mode_p)
        *mode_p = u16((*mode_p & ~0777) | mode);
    return not_equiv;
}

int posix_acl_permission(inode* inode, const posix_acl* acl, int want)
{
    want &= PERM_READ | PERM_WRITE | PERM_EXEC | PERM_NOT_BLOCK;
    const posix_acl_entry* const begin = acl->a_entries;
    const posix_acl_entry* const end = begin + acl->a_count;

    auto grants = [want](const posix_acl_entry* pa) { return (pa->e_perm & want) == want ? 0 : -EACCES; };
    // A named entry or the owning group counts only as far as a later mask entry allows.
    auto masked = [&](const posix_acl_entry* pa) {
        for (const posix_acl_entry* m = pa + 1; m < end; m++) {
            if (m->e_tag == ACL_MASK)
                return (pa->e_perm & m->e_perm & want) == want ? 0 : -EACCES;
        }
        return grants(pa);
    };

    bool group_matched = false;
    for (const posix_acl_entry* pa = begin; pa < end; pa++) {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            if (uid_eq(inode->i_uid, current_fsuid()))
                return grants(pa);
            break;
        case ACL_USER:
            if (uid_eq(pa->e_uid, current_fsuid()))
                return masked(pa);
            break;
        case ACL_GROUP_OBJ:
        case ACL_GROUP:
            if (in_group_p(pa->e_tag == ACL_GROUP_OBJ ? inode->i_gid : pa->e_gid)) {
                group_matched = true;
                if ((pa->e_perm & want) == want)
                    return masked(pa);
            }
            break;
        case ACL_MASK:
            break;
        case ACL_OTHER:
            // Belonging to a group that the list names, but that grants too little, is a
            // refusal even when others would be allowed.
            return group_matched ? -EACCES : grants(pa);
        default:
            return -EIO;
        }
    }
    return -EIO;
}

namespace {

// Limits a new inode's inherited ACL by the mode its creator asked for, and the mode by the
// ACL: 1 when the ACL says more than the mode can (keep it), 0 when the mode says it all.
int posix_acl_create_masq(posix_acl* acl, u16* mode_p)
{
    u16 mode = *mode_p;
    posix_acl_entry* group_obj = nullptr;
    posix_acl_entry* mask_obj = nullptr;
    int not_equiv = 0;

    auto limit = [&mode](posix_acl_entry* pa, int shift) {
        pa->e_perm &= u16((mode >> shift) & 7);
        mode &= u16(~(7 << shift) | (pa->e_perm << shift));
    };
    for (posix_acl_entry& pa : entries_of(acl)) {
        switch (pa.e_tag) {
        case ACL_USER_OBJ:
            limit(&pa, 6);
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        case ACL_GROUP_OBJ:
            group_obj = &pa;
            break;
        case ACL_OTHER:
            limit(&pa, 0);
            break;
        case ACL_MASK:
            mask_obj = &pa;
            not_equiv = 1;
            break;
        default:
            return -EIO;
        }
    }
    // With a mask the mask stands for the group class; without one the owning group does.
    posix_acl_entry* group_class = mask_obj ? mask_obj : group_obj;
    if (!group_class)
        return -EIO;
    limit(group_class, 3);
    *mode_p = u16((*mode_p & ~0777) | (mode & 0777));
    return not_equiv;
}

// Rewrites the owner, others and group-class entries from a new mode.
int posix_acl_chmod_masq(posix_acl* acl, u16 mode)
{
    posix_acl_entry* group_obj = nullptr;
    posix_acl_entry* mask_obj = nullptr;
    for (posix_acl_entry& pa : entries_of(acl)) {
        switch (pa.e_tag) {
        case ACL_USER_OBJ:
            pa.e_perm = u16((mode >> 6) & 7);
            break;
        case ACL_USER:
        case ACL_GROUP:
            break;
        case ACL_GROUP_OBJ:
            group_obj = &pa;
            break;
        case ACL_MASK:
            mask_obj = &pa;
            break;
        case ACL_OTHER:
            pa.e_perm = u16(mode & 7);
            break;
        default:
            return -EIO;
        }
    }
    posix_acl_entry* group_class = mask_obj ? mask_obj : group_obj;
    if (!group_class)
        return -EIO;
    group_class->e_perm = u16((mode >> 3) & 7);
    return 0;
}

bool sb_posixacl(const inode* inode)
{
    return inode->i_sb->s_flags & SB_POSIXACL;
}


}  // namespace

namespace {

// Puts a copy of *acl that `masq` has rewritten in its place: the copy, or null when it could
// not be made (-ENOMEM) or `masq` refused it (its error). *acl's reference is dropped either way.
template <typename Masq>
int rewrite_copy(posix_acl** acl, gfp_t gfp, Masq masq)
{
    posix_acl* clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = masq(clone);
        if (err < 0) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

}  // namespace

int __posix_acl_create(posix_acl** acl, gfp_t gfp, u16* mode_p)
{
    return rewrite_copy(acl, gfp,
                        [mode_p](posix_acl* clone) { return posix_acl_create_masq(clone, mode_p); });
}

int __posix_acl_chmod(posix_acl** acl, gfp_t gfp, u16 mode)
{
    // posix_acl_chmod_masq gives 0 or an error.
    return rewrite_copy(acl, gfp,
                        [mode](posix_acl* clone) { return posix_acl_chmod_masq(clone, mode); });
}

// ---------------------------------------------------------------------------------------
// The cache in the inode

posix_acl* get_cached_acl(inode* inode, int type)
{
    posix_acl** p = acl_by_type(inode, type);
    for (;;) {
        rcu_read_lock();
        posix_acl* acl = rcu_dereference(*p);
        // The last reference may be dropping right now; then the slot is about to change.
        if (!acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->a_refcount)) {
            rcu_read_unlock();
            return acl;
        }
        rcu_read_unlock();
        cpu_relax();
    }
}

posix_acl* get_cached_acl_rcu(inode* inode, int type)
{
    return rcu_dereference(*acl_by_type(inode, type));
}

void set_cached_acl(inode* inode, int type, posix_acl* acl)
{
    posix_acl** p = acl_by_type(inode, type);
    release_slot(xchg(p, take_acl_ref(acl)));
}

void forget_cached_acl(inode* inode, int type)
{
    posix_acl** p = acl_by_type(inode, type);
    release_slot(xchg(p, ACL_NOT_CACHED));
}

void forget_all_cached_acls(inode* inode)
{
    forget_cached_acl(inode, ACL_TYPE_ACCESS);
    forget_cached_acl(inode, ACL_TYPE_DEFAULT);
}

posix_acl* get_acl(inode* inode, int type)
{
    posix_acl* acl = get_cached_acl(inode, type);
    if (!is_uncached_acl(acl))
        return acl;
    if (!sb_posixacl(inode))
        return nullptr;

    // Mark the slot as being read by us. If another reader's mark is there, read anyway but
    // leave installing to that reader; a setter that stores meanwhile wins over both.
    posix_acl** p = acl_by_type(inode, type);
    posix_acl* sentinel = uncached_acl_sentinel(get_current());
    (void)cmpxchg(p, ACL_NOT_CACHED, sentinel);

    if (!inode->i_op->get_acl) {
        set_cached_acl(inode, type, nullptr);
        return nullptr;
    }
    acl = inode->i_op->get_acl(inode, type);
    if (IS_ERR(acl)) {
        (void)cmpxchg(p, sentinel, ACL_NOT_CACHED);
        return acl;
    }
    take_acl_ref(acl);  // the cache's reference
    if (cmpxchg(p, sentinel, acl) != sentinel)
        posix_acl_release(acl);
    return acl;
}

// ---------------------------------------------------------------------------------------
// Changing an inode's ACLs

int posix_acl_update_mode(inode* inode, u16* mode_p, posix_acl** acl)
{
    u16 mode = inode->i_mode;
    int error = posix_acl_equiv_mode(*acl, &mode);
    if (error < 0)
        return error;
    // The caller keeps its reference; an ACL the mode says in full is just not stored.
    if (error == 0)
        *acl = nullptr;
    if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
        mode &= u16(~S_ISGID);
    *mode_p = mode;
    return 0;
}

int posix_acl_chmod(inode* inode, u16 mode)
{
    if (!sb_posixacl(inode))
        return 0;
    if (!inode->i_op->set_acl)
        return -EOPNOTSUPP;
    posix_acl* acl = get_acl(inode, ACL_TYPE_ACCESS);
    if (!acl || acl == ERR_PTR(-EOPNOTSUPP))
        return 0;
    if (IS_ERR(acl))
        return int(PTR_ERR(acl));
    int ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
    if (ret)
        return ret;
    ret = inode->i_op->set_acl(inode, acl, ACL_TYPE_ACCESS);
    posix_acl_release(acl);
    return ret;
}

int posix_acl_create(inode* dir, u16* mode, posix_acl** default_acl, posix_acl** acl)
{
    *acl = nullptr;
    *default_acl = nullptr;
    if (S_ISLNK(*mode) || !sb_posixacl(dir))
        return 0;

    posix_acl* p = get_acl(dir, ACL_TYPE_DEFAULT);
    if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
        *mode &= u16(~current_umask());
        return 0;
    }
    if (IS_ERR(p))
        return int(PTR_ERR(p));

    posix_acl* clone = posix_acl_clone(p, GFP_NOFS);
    if (!clone) {
        posix_acl_release(p);
        return -ENOMEM;
    }
    int ret = posix_acl_create_masq(clone, mode);
    if (ret < 0) {
        posix_acl_release(clone);
        posix_acl_release(p);
        return ret;
    }
    if (ret == 0)
        posix_acl_release(clone);
    else
        *acl = clone;
    // A new directory inherits the default ACL itself, to pass it on further down.
    if (S_ISDIR(*mode))
        *default_acl = p;
    else
        posix_acl_release(p);
    return 0;
}

int set_posix_acl(inode* inode, int type, posix_acl* acl)
{
    if (!sb_posixacl(inode) || !inode->i_op->set_acl)
        return -EOPNOTSUPP;
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
        return acl ? -EACCES : 0;
    if (!inode_owner_or_capable(inode))
        return -EPERM;
    if (acl) {
        int ret = posix_acl_valid(inode->i_sb->s_user_ns, acl);
        if (ret)
            return ret;
    }
    return inode->i_op->set_acl(inode, acl, type);
}

// ---------------------------------------------------------------------------------------
// The stored attribute value: a little-endian version word, then 8-byte entries

namespace {

constexpr size_t ACL_XATTR_HEADER = 4;
constexpr size_t ACL_XATTR_ENTRY = 8;

// The number of entries a value of `size` bytes holds, or -1 when the size is not one that
// a list of whole entries has.
long posix_acl_xattr_count(size_t size)
{
    if (size < ACL_XATTR_HEADER)
        return -1;
    size -= ACL_XATTR_HEADER;
    if (size % ACL_XATTR_ENTRY)
        return -1;
    return long(size / ACL_XATTR_ENTRY);
}

// Rewrites the named entries' ids of a value in place between the caller's user namespace
// and the initial one; a value that is not well formed is left for the parser to refuse.
void posix_acl_fix_xattr_ids(void* value, size_t size, user_namespace* from, user_namespace* to)
{
    if (!value || size < ACL_XATTR_HEADER || from == to)
        return;
    auto* bytes = static_cast<u8*>(value);
    if (get_unaligned_le32(bytes) != POSIX_ACL_XATTR_VERSION)
        return;
    long count = posix_acl_xattr_count(size);
    if (count < 0)
        return;
    for (long i = 0; i < count; i++) {
        u8* entry = bytes + ACL_XATTR_HEADER + size_t(i) * ACL_XATTR_ENTRY;
        u16 tag = get_unaligned_le16(entry);
        u32 id = get_unaligned_le32(entry + 4);
        if (tag == ACL_USER)
            id = from_kuid(to, make_kuid(from, id));
        else if (tag == ACL_GROUP)
            id = from_kgid(to, make_kgid(from, id));
        else
            continue;
        put_unaligned_le32(id, entry + 4);
    }
}

}  // namespace

void posix_acl_fix_xattr_from_user(void* value, size_t size)
{
    posix_acl_fix_xattr_ids(value, size, current_user_ns(), &init_user_ns);
}

void posix_acl_fix_xattr_to_user(void* value, size_t size)
{
    posix_acl_fix_xattr_ids(value, size, &init_user_ns, current_user_ns());
}

posix_acl* posix_acl_from_xattr(user_namespace* ns, const void* value, size_t size)
{
    if (!value)
        return nullptr;
    if (size < ACL_XATTR_HEADER)
        return static_cast<posix_acl*>(ERR_PTR(-EINVAL));
    const auto* bytes = static_cast<const u8*>(value);
    if (get_unaligned_le32(bytes) != POSIX_ACL_XATTR_VERSION)
        return static_cast<posix_acl*>(ERR_PTR(-EOPNOTSUPP));
    long count = posix_acl_xattr_count(size);
    if (count < 0)
        return static_cast<posix_acl*>(ERR_PTR(-EINVAL));
    if (count == 0)
        return nullptr;

    posix_acl* acl = posix_acl_alloc(int(count), GFP_NOFS);
    if (!acl)
        return static_cast<posix_acl*>(ERR_PTR(-ENOMEM));
    for (long i = 0; i < count; i++) {
        const u8* entry = bytes + ACL_XATTR_HEADER + size_t(i) * ACL_XATTR_ENTRY;
        posix_acl_entry& pa = acl->a_entries[i];
        pa.e_tag = s16(get_unaligned_le16(entry));
        pa.e_perm = get_unaligned_le16(entry + 2);
        u32 id = get_unaligned_le32(entry + 4);
        bool ok = true;
        switch (pa.e_tag) {
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            break;
        case ACL_USER:
            pa.e_uid = make_kuid(ns, id);
            ok = uid_valid(pa.e_uid);
            break;
        case ACL_GROUP:
            pa.e_gid = make_kgid(ns, id);
            ok = gid_valid(pa.e_gid);
            break;
        default:
            ok = false;
            break;
        }
        if (!ok) {
            posix_acl_release(acl);
            return static_cast<posix_acl*>(ERR_PTR(-EINVAL));
        }
    }
    return acl;
}

int posix_acl_to_xattr(user_namespace* ns, const posix_acl* acl, void* buffer, size_t size)
{
    size_t real_size = ACL_XATTR_HEADER + size_t(acl->a_count) * ACL_XATTR_ENTRY;
    if (!buffer)
        return int(real_size);
    if (real_size > size)
        return -ERANGE;
    auto* bytes = static_cast<u8*>(buffer);
    put_unaligned_le32(POSIX_ACL_XATTR_VERSION, bytes);
    u8* entry = bytes + ACL_XATTR_HEADER;
    for (const posix_acl_entry& pa : entries_of(acl)) {
        u32 id = ACL_UNDEFINED_ID;
        if (pa.e_tag == ACL_USER)
            id = from_kuid(ns, pa.e_uid);
        else if (pa.e_tag == ACL_GROUP)
            id = from_kgid(ns, pa.e_gid);
        put_unaligned_le16(u16(pa.e_tag), entry);
        put_unaligned_le16(pa.e_perm, entry + 2);
        put_unaligned_le32(id, entry + 4);
        entry += ACL_XATTR_ENTRY;
    }
    return int(real_size);
}

// ---------------------------------------------------------------------------------------
// The "system.posix_acl_*" attribute handlers

namespace {

bool posix_acl_xattr_list(dentry* dentry)
{
    return dentry->d_sb->s_flags & SB_POSIXACL;
}

int posix_acl_xattr_get(const xattr_handler* handler, dentry* unused, inode* inode, const char* name,
                        void* value, size_t size)
{
    if (!sb_posixacl(inode) || S_ISLNK(inode->i_mode))
        return -EOPNOTSUPP;
    posix_acl* acl = get_acl(inode, handler->flags);
    if (IS_ERR(acl))
        return int(PTR_ERR(acl));
    if (!acl)
        return -ENODATA;
    int error = posix_acl_to_xattr(&init_user_ns, acl, value, size);
    posix_acl_release(acl);
    return error;
}

int posix_acl_xattr_set(const xattr_handler* handler, dentry* unused, inode* inode, const char* name,
                        const void* value, size_t size, int flags)
{
    posix_acl* acl = nullptr;
    if (value) {
        acl = posix_acl_from_xattr(&init_user_ns, value, size);
        if (IS_ERR(acl))
            return int(PTR_ERR(acl));
    }
    int ret = set_posix_acl(inode, handler->flags, acl);
    posix_acl_release(acl);
    return ret;
}

}  // namespace

const xattr_handler posix_acl_access_xattr_handler = {
    .name = XATTR_NAME_POSIX_ACL_ACCESS,
    .prefix = nullptr,
    .flags = ACL_TYPE_ACCESS,
    .list = posix_acl_xattr_list,
    .get = posix_acl_xattr_get,
    .set = posix_acl_xattr_set,
};

const xattr_handler posix_acl_default_xattr_handler = {
    .name = XATTR_NAME_POSIX_ACL_DEFAULT,
    .prefix = nullptr,
    .flags = ACL_TYPE_DEFAULT,
    .list = posix_acl_xattr_list,
    .get = posix_acl_xattr_get,
    .set = posix_acl_xattr_set,
};

// ---------------------------------------------------------------------------------------
// Memory-backed file systems keep their ACLs in the cache alone

int simple_set_acl(inode* inode, posix_acl* acl, int type)
{
    if (type == ACL_TYPE_ACCESS) {
        int error = posix_acl_update_mode(inode, &inode->i_mode, &acl);
        if (error)
            return error;
    }
    inode->i_ctime = current_time(inode);
    set_cached_acl(inode, type, acl);
    return 0;
}

int init_cached_acls_for_new_inode(inode* dir, inode* inode)
{
    posix_acl* default_acl;
    posix_acl* acl;
    int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
    if (error)
        return error;
    set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
    set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
    posix_acl_release(default_acl);
    posix_acl_release(acl);
    return 0;
}

}  // namespace varnu

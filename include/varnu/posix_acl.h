// POSIX access control lists (fs/posix_acl.cpp): the in-memory record, the per-inode cache,
// the attribute value format, validation, the permission check, chmod and inheritance rules,
// and the two attribute handlers. ACLs take effect only on superblocks with SB_POSIXACL.
#pragma once

#include <uapi/varnu/xattr.h>
#include <varnu/gfp.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct inode;
struct user_namespace;
struct xattr_handler;

// ACL types: the cache slot and attribute each names.
constexpr int ACL_TYPE_ACCESS = 0x8000;
constexpr int ACL_TYPE_DEFAULT = 0x4000;

struct posix_acl_entry {
    s16 e_tag;     // ACL_USER_OBJ .. ACL_OTHER
    u16 e_perm;    // ACL_READ, ACL_WRITE, ACL_EXECUTE
    union {
        kuid_t e_uid;  // ACL_USER
        kgid_t e_gid;  // ACL_GROUP
    };
};

// Reference-counted and read-only once published; freed a grace period after the last
// release. The entries follow the header in the same allocation.
struct posix_acl {
    refcount_t a_refcount;
    rcu_head a_rcu;
    u32 a_count;
    posix_acl_entry a_entries[];
};

inline posix_acl_entry* acl_entries(posix_acl* acl) { return acl->a_entries; }

// Whether a cache slot holds a mark rather than an ACL: the not-cached value, or the sentinel
// of a reader that is fetching the ACL (odd, as no record is).
inline bool is_uncached_acl(const posix_acl* acl) { return reinterpret_cast<uintptr_t>(acl) & 1; }

// Drops a reference (null is ignored); the last one frees the record after a grace period,
// as lock-free readers of an inode's cache may still be looking at it.
inline void posix_acl_release(posix_acl* acl)
{
    if (acl && refcount_dec_and_test(&acl->a_refcount))
        kfree_rcu(acl, a_rcu);
}

extern const xattr_handler posix_acl_access_xattr_handler;
extern const xattr_handler posix_acl_default_xattr_handler;

// Records.
void posix_acl_init(posix_acl* acl, int count);
[[nodiscard]] posix_acl* posix_acl_alloc(int count, gfp_t flags);
[[nodiscard]] posix_acl* posix_acl_from_mode(u16 mode, gfp_t flags);
[[nodiscard]] int posix_acl_valid(user_namespace* user_ns, const posix_acl* acl);
[[nodiscard]] int posix_acl_equiv_mode(const posix_acl* acl, u16* mode_p);
[[nodiscard]] int posix_acl_permission(inode* inode, const posix_acl* acl, int want);

// The cache in the inode.
[[nodiscard]] posix_acl* get_cached_acl(inode* inode, int type);
[[nodiscard]] posix_acl* get_cached_acl_rcu(inode* inode, int type);
void set_cached_acl(inode* inode, int type, posix_acl* acl);
void forget_cached_acl(inode* inode, int type);
void forget_all_cached_acls(inode* inode);
[[nodiscard]] posix_acl* get_acl(inode* inode, int type);
[[nodiscard]] int set_posix_acl(inode* inode, int type, posix_acl* acl);

// chmod and inheritance.
[[nodiscard]] int posix_acl_update_mode(inode* inode, u16* mode_p, posix_acl** acl);
[[nodiscard]] int posix_acl_chmod(inode* inode, u16 mode);
[[nodiscard]] int __posix_acl_chmod(posix_acl** acl, gfp_t gfp, u16 mode);
[[nodiscard]] int posix_acl_create(inode* dir, u16* mode, posix_acl** default_acl,
                                   posix_acl** acl);
[[nodiscard]] int __posix_acl_create(posix_acl** acl, gfp_t gfp, u16* mode_p);

// The attribute value format.
[[nodiscard]] int posix_acl_to_xattr(user_namespace* user_ns, const posix_acl* acl,
                                     void* buffer, size_t size);
[[nodiscard]] posix_acl* posix_acl_from_xattr(user_namespace* user_ns, const void* value,
                                              size_t size);
void posix_acl_fix_xattr_from_user(void* value, size_t size);
void posix_acl_fix_xattr_to_user(void* value, size_t size);

// In-memory file systems without ACL storage.
[[nodiscard]] int simple_set_acl(inode* inode, posix_acl* acl, int type);
[[nodiscard]] int init_cached_acls_for_new_inode(inode* dir, inode* inode);

}  // namespace varnu

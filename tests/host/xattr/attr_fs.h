// A small memory-backed file system for the attribute tests, served the way tmpfs serves
// its attributes: "user.", "trusted." and "security." names in each inode's simple_xattrs
// list, the two ACL names through the ACL handlers over the inode's ACL cache, and listing
// through list_simple_xattrs. Inodes and dentries are plain records owned by the test.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>

#include <memory>
#include <vector>

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/posix_acl.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/xattr.h>

namespace attr_test {

using namespace varnu;

constexpr u16 REG = S_IFREG | 0644;
constexpr u16 DIR = S_IFDIR | 0755;

struct mem_inode {
    inode vfs;
    simple_xattrs xattrs;
    dentry d;
};

inline mem_inode* mem_of(inode* i)
{
    return reinterpret_cast<mem_inode*>(reinterpret_cast<char*>(i) - offsetof(mem_inode, vfs));
}

inline int mem_get(const xattr_handler* h, dentry* d, inode* i, const char* name, void* buf, size_t size)
{
    return get_simple_xattr(&mem_of(i)->xattrs, xattr_full_name(h, name), buf, size);
}

inline int mem_set(const xattr_handler* h, dentry* d, inode* i, const char* name, const void* value,
                   size_t size, int flags)
{
    return set_simple_xattr(&mem_of(i)->xattrs, xattr_full_name(h, name), value, size, flags);
}

inline varnu::ssize_t mem_listxattr(dentry* d, char* buf, size_t size)
{
    return list_simple_xattrs(d->d_inode, &mem_of(d->d_inode)->xattrs, buf, size);
}

inline const xattr_handler user_handler = {nullptr, XATTR_USER_PREFIX, 0, nullptr, mem_get, mem_set};
inline const xattr_handler trusted_handler = {nullptr, XATTR_TRUSTED_PREFIX, 0, nullptr, mem_get, mem_set};
inline const xattr_handler security_handler = {nullptr, XATTR_SECURITY_PREFIX, 0, nullptr, mem_get, mem_set};

struct attr_fs {
    const xattr_handler* handlers[6] = {&posix_acl_access_xattr_handler,
                                        &posix_acl_default_xattr_handler, &user_handler,
                                        &trusted_handler, &security_handler, nullptr};
    superblock sb{};
    inode_operations iops{};
    std::vector<std::unique_ptr<mem_inode>> inodes;
    long live_before = host::alloc_live;

    explicit attr_fs(u32 sb_flags = SB_POSIXACL)
    {
        host::alloc_fail_after = -1;
        sb.s_xattr = handlers;
        sb.s_flags = sb_flags;
        sb.s_user_ns = &init_user_ns;
        sb.s_time_gran = 1;  // change times as the clock gives them
        sb.s_time_min = INT64_MIN;
        sb.s_time_max = INT64_MAX;
        iops.listxattr = mem_listxattr;
        iops.set_acl = simple_set_acl;
        // The write levels that changes enter through the mount.
        for (percpu_rwsem& level : sb.s_writers.rw_sem)
            EXPECT_EQ(__percpu_init_rwsem(&level, "sb_writers", nullptr), 0);
    }

    // An inode of the given type and mode, owned by uid and gid, with no ACLs and no
    // attributes, as a new tmpfs inode has.
    mem_inode* make(u16 mode, u32 uid = 0, u32 gid = 0)
    {
        inodes.push_back(std::make_unique<mem_inode>());
        mem_inode* m = inodes.back().get();
        m->vfs.i_mode = mode;
        m->vfs.i_uid = {uid};
        m->vfs.i_gid = {gid};
        m->vfs.i_sb = &sb;
        m->vfs.i_op = &iops;
        m->vfs.i_opflags = sb.s_xattr ? INODE_OP_XATTR : 0;
        m->vfs.i_acl = m->vfs.i_default_acl = nullptr;
        init_rwsem(&m->vfs.i_rwsem);
        atomic_set(&m->vfs.i_count, 1);
        simple_xattrs_init(&m->xattrs);
        m->d.d_inode = &m->vfs;
        m->d.d_sb = &sb;
        m->d.d_parent = &m->d;
        m->d.d_name.name = m->d.d_short_name;
        m->d.d_count = 1;  // the test's own reference
        return m;
    }

    // Everything the inodes held is freed, and nothing else was left allocated.
    void release_all()
    {
        for (auto& m : inodes) {
            EXPECT_EQ(m->d.d_count, 1) << "a dentry reference was leaked or dropped twice";
            free_simple_xattrs(&m->xattrs);
            forget_all_cached_acls(&m->vfs);
        }
        inodes.clear();
        rcu_barrier();
    }

    ~attr_fs()
    {
        release_all();
        for (percpu_rwsem& level : sb.s_writers.rw_sem)
            percpu_free_rwsem(&level);
        EXPECT_EQ(host::alloc_live, live_before) << "allocations left behind";
    }
};

}  // namespace attr_test

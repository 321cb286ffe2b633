// File handles end to end, now that names can be walked and aliases spliced: a handle made
// by name opens the same file again, and a handle of a directory whose dentry is not in the
// cache is reconnected into the tree, one parent at a time, before it is accepted.
#include "../namei/walk_fixture.h"
#include "../libfs/libfs_fixture.h"
#include "../stat/cred_once.h"

#include <cstring>

#include <host_cred.h>

#include <varnu/exportfs.h>
#include <varnu/stat.h>
#include <uapi/varnu/fs.h>

namespace varnu {
namespace {

// A handle record with room for the largest handle.
struct handle_buffer {
    alignas(4) u8 bytes[8 + MAX_HANDLE_SZ] = {};
    explicit handle_buffer(u32 room) { memcpy(bytes, &room, sizeof(room)); }
    u32 length() const
    {
        u32 n;
        memcpy(&n, bytes, sizeof(n));
        return n;
    }
};

// Decodes by inode number among the superblock's inodes, as a memory file system whose
// inodes never leave the cache can.
dentry* find_by_number(superblock* sb, const u32* fh, int len, int type)
{
    if (len < 2 || type != FILEID_INO32_GEN)
        return nullptr;
    // A removed file can no longer be reached by its number.
    for (inode* in : list_entries(&sb->s_inodes, &inode::i_sb_list))
        if (in->i_ino == fh[0] && in->i_generation == fh[1] && in->i_nlink)
            return d_obtain_alias(igrab(in));
    return nullptr;
}

const export_operations numbered_ops = {
    .fh_to_dentry = find_by_number,
};

struct HandleRoundTrip : walk_test::walk_fixture {
    static void SetUpTestSuite()
    {
        walk_fixture::SetUpTestSuite();
        attrs_test::cred_cache_once();
    }
    void SetUp() override
    {
        walk_fixture::SetUp();
        mnt->mnt_sb->s_export_op = &numbered_ops;
    }
};

TEST_F(HandleRoundTrip, AHandleMadeByNameOpensTheSameFile)
{
    handle_buffer h(MAX_HANDLE_SZ);
    int mnt_id = -1;
    ASSERT_EQ(name_to_handle_at_syscall(AT_FDCWD, "/fl", h.bytes, &mnt_id, AT_SYMLINK_FOLLOW), 0);
    EXPECT_EQ(h.length(), 8u) << "the generic encoding: number and generation";
    EXPECT_EQ(mnt_id, real_mount(mnt)->mnt_id);

    long fd = open_by_handle_at_syscall(AT_FDCWD, h.bytes, O_RDONLY);
    ASSERT_GE(fd, 0) << fd;
    stat64_record by_handle, by_name;
    ASSERT_EQ(sys_fstat64(unsigned(fd), &by_handle), 0);
    ASSERT_EQ(sys_stat64("/d/f", &by_name), 0);
    EXPECT_EQ(by_handle.ino, by_name.ino);
    ASSERT_EQ(sys_close(unsigned(fd)), 0);

    // Without room the header says what is needed; a removed file's handle is stale.
    handle_buffer none(0);
    EXPECT_EQ(name_to_handle_at_syscall(AT_FDCWD, "/d/f", none.bytes, &mnt_id, 0), -EOVERFLOW);
    EXPECT_EQ(none.length(), 8u);
    dentry* d = entry("d");
    ASSERT_EQ(unlink(d, "f"), 0);
    dput(d);
    EXPECT_EQ(open_by_handle_at_syscall(AT_FDCWD, h.bytes, O_RDONLY), -ESTALE);
}

TEST_F(HandleRoundTrip, OpeningByHandleNeedsTheSearchBypassFirst)
{
    handle_buffer h(MAX_HANDLE_SZ);
    int mnt_id;
    ASSERT_EQ(name_to_handle_at_syscall(AT_FDCWD, "/d", h.bytes, &mnt_id, 0), 0);
    host::cred_scope as;
    as.unprivileged();
    EXPECT_EQ(open_by_handle_at_syscall(AT_FDCWD, h.bytes, O_RDONLY), -EPERM);
}

// A directory known to the file system by number whose dentry is not cached: looking its name
// up in the root splices the anonymous alias the handle produced into the tree.
struct Reconnect : ::testing::Test {
    libfs_test::Tree t;
    mount m{};
    inode* dir = nullptr;
    inode_operations root_iops{};
    long allocs_before = 0;

    static inode* wanted;
    static int lookups;

    static dentry* lookup_by_name(inode*, dentry* d, unsigned)
    {
        lookups++;
        if (strcmp(d->d_name.name, "dir") == 0)
            return d_splice_alias(igrab(wanted), d);
        d_add(d, nullptr);
        return nullptr;
    }
    static dentry* to_dir(superblock*, const u32* fh, int, int)
    {
        return fh[0] == wanted->i_ino ? d_obtain_alias(igrab(wanted)) : nullptr;
    }
    static dentry* parent_is_root(dentry* child)
    {
        return dget(child->d_sb->s_root);
    }
    static int name_is_dir(dentry*, char* name, dentry*)
    {
        strcpy(name, "dir");
        return 0;
    }
    static inline const export_operations ops = {
        .fh_to_dentry = to_dir,
        .get_name = name_is_dir,
        .get_parent = parent_is_root,
    };

    void SetUp() override
    {
        libfs_test::host_inode_caches_init();
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        t.fill_empty();
        root_iops = *t.root->d_inode->i_op;
        root_iops.lookup = lookup_by_name;
        t.root->d_inode->i_op = &root_iops;
        t.sb.s_export_op = &ops;
        m.mnt.mnt_sb = &t.sb;
        m.mnt.mnt_root = t.root;
        m.mnt_count = 1;
        dir = new_inode(&t.sb);
        ASSERT_NE(dir, nullptr);
        dir->i_ino = 500;
        dir->i_mode = S_IFDIR | 0755;
        dir->i_op = &simple_dir_inode_operations;
        dir->i_fop = &simple_dir_operations;
        wanted = dir;
        lookups = 0;
    }
    void TearDown() override
    {
        iput(dir);
        wanted = nullptr;
    }
};
inode* Reconnect::wanted;
int Reconnect::lookups;

int accept_connected(void*, dentry* d)
{
    return !(d->d_flags & DENTRY_DISCONNECTED);
}

TEST_F(Reconnect, ADirectoryOutsideTheCacheComesBackConnected)
{
    const u32 fh[2] = {500, 0};
    dentry* d = exportfs_decode_fh(&m.mnt, fh, 2, FILEID_INO32_GEN, accept_connected, nullptr);
    ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
    EXPECT_EQ(d->d_inode, dir);
    EXPECT_EQ(d->d_parent, t.root) << "linked under the parent the file system named";
    EXPECT_STREQ(d->d_name.name, "dir");
    EXPECT_FALSE(d->d_flags & DENTRY_DISCONNECTED);
    EXPECT_EQ(lookups, 1);

    // Now in the cache: decoding again finds it connected without asking anybody.
    dentry* again = exportfs_decode_fh(&m.mnt, fh, 2, FILEID_INO32_GEN, accept_connected, nullptr);
    EXPECT_EQ(again, d);
    EXPECT_EQ(lookups, 1);
    dput(again);
    EXPECT_EQ(atomic_read(&dir->i_count), 2) << "ours and the dentry's";
    // The reference left pins the entry as the tree's own are pinned; unmounting drops it.
}

}  // namespace
}  // namespace varnu

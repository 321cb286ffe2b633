// Extended attributes through a mounted file system: set, get, list, replace and remove with
// the limits and errors of the attribute calls, the counters a removal restores, and the
// attributes after a remount.
#include "../ubifs_vfs/vfs_fixture.h"

namespace varnu::ubifstest {
namespace {

struct XattrVfsTest : VfsTest {
    int set(const char* name, const std::string& value, int flags = 0)
    {
        dentry* d = walk("f");
        EXPECT_TRUE(d);
        int err = vfs_setxattr(d, name, value.data(), value.size(), flags);
        dput(d);
        return err;
    }
    int remove(const char* name)
    {
        dentry* d = walk("f");
        int err = vfs_removexattr(d, name);
        dput(d);
        return err;
    }
    ssize_t list(char* buf, size_t size)
    {
        dentry* d = walk("f");
        ssize_t n = vfs_listxattr(d, buf, size);
        dput(d);
        return n;
    }
    // The value's length as a full-sized read gives it, or the error.
    ssize_t value_len(const char* name)
    {
        std::vector<char> buf(UBIFS_MAX_INO_DATA);
        dentry* d = walk("f");
        ssize_t n = vfs_getxattr(d, name, buf.data(), buf.size());
        dput(d);
        return n;
    }
    ubifs_inode* host()
    {
        dentry* d = walk("f");
        ubifs_inode* ui = ubifs_inode_of(d_inode(d));
        dput(d);
        return ui;
    }
};

TEST_F(XattrVfsTest, SetGetListReplaceRemove)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        ASSERT_EQ(create("", "f"), 0);
        u32 cnt0 = host()->xattr_cnt, size0 = host()->xattr_size, names0 = host()->xattr_names;

        EXPECT_EQ(set("user.big", std::string(UBIFS_MAX_INO_DATA, 'b')), 0) << log;
        EXPECT_EQ(set("user.too", std::string(UBIFS_MAX_INO_DATA + 1, 'b')), -ERANGE);
        EXPECT_EQ(set("user.big", "x", XATTR_CREATE), -EEXIST);
        EXPECT_EQ(set("user.none", "x", XATTR_REPLACE), -ENODATA);
        ASSERT_EQ(set("user.a", std::string(10, 'a')), 0) << log;
        EXPECT_EQ(xattr("f", "user.a"), std::string(10, 'a'));

        // Replacing a 10-byte value with a 20-byte one adds ALIGN(180, 8) - ALIGN(170, 8) = 8.
        u32 before = host()->xattr_size;
        ASSERT_EQ(set("user.a", std::string(20, 'A')), 0) << log;
        EXPECT_EQ(host()->xattr_size, before + 8);
        EXPECT_EQ(xattr("f", "user.a"), std::string(20, 'A'));

        char buf[64];
        EXPECT_EQ(list(nullptr, 0), ssize_t(sizeof("user.big") + sizeof("user.a")));
        EXPECT_EQ(list(buf, 5), -ERANGE);
        ssize_t n = list(buf, sizeof(buf));
        ASSERT_EQ(n, ssize_t(sizeof("user.big") + sizeof("user.a")));
        std::set<std::string> names;
        for (ssize_t at = 0; at < n; at += ssize_t(strlen(buf + at)) + 1)
            names.insert(buf + at);
        EXPECT_EQ(names, (std::set<std::string>{"user.a", "user.big"}));

        // The attributes and their values outlive a remount.
        unmount();
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        EXPECT_EQ(xattr("f", "user.a"), std::string(20, 'A'));
        EXPECT_EQ(value_len("user.big"), ssize_t(UBIFS_MAX_INO_DATA));

        // Removing both leaves the counters as they were before they were added.
        EXPECT_EQ(remove("user.a"), 0) << log;
        EXPECT_EQ(remove("user.big"), 0) << log;
        EXPECT_EQ(remove("user.a"), -ENODATA);
        EXPECT_EQ(xattr("f", "user.a"), "E" + std::to_string(ENODATA));
        EXPECT_EQ(host()->xattr_cnt, cnt0);
        EXPECT_EQ(host()->xattr_size, size0);
        EXPECT_EQ(host()->xattr_names, names0);
        EXPECT_EQ(list(nullptr, 0), 0);
    });
}

// A host with as many attributes as the limit allows: one more is refused with its message, and
// deleting the host removes them one by one first.
TEST_F(XattrVfsTest, LimitAndNonAtomicPurge)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        ASSERT_EQ(create("", "f"), 0);
        int limit = ubifs_xattr_limit(fs());
        EXPECT_EQ(limit, (fs()->leb_size / 2) / UBIFS_INO_NODE_SZ);
        for (int i = 0; i < limit; i++) {
            std::string name = "user.n" + std::to_string(i);
            ASSERT_EQ(set(name.c_str(), "v"), 0) << i << log;
        }
        EXPECT_EQ(set("user.one-more", "v"), -ENOSPC);
        EXPECT_TRUE(logged("already has too many xattrs (" + std::to_string(limit) + "), cannot create more"));
        EXPECT_EQ(unlink("", "f"), 0) << log;
        EXPECT_TRUE(logged("has too many xattrs, doing a non-atomic deletion"));
        unmount();
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        EXPECT_EQ(walk("f"), nullptr);
    });
}

}  // namespace
}  // namespace varnu::ubifstest

namespace varnu::ubifstest {
namespace {

// A damaged host whose count understates its attribute entries is deleted: the deletion's group
// is sized from the count, so the extra entry is refused (the file system goes read-only)
// instead of being packed past the end of the group buffer.
TEST_F(XattrVfsTest, DeletingAHostWithUncountedEntriesStopsSafely)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        ASSERT_EQ(create("", "f"), 0);
        ASSERT_EQ(set("user.a", "1"), 0) << log;
        ASSERT_EQ(set("user.b", "2"), 0) << log;
        host()->xattr_cnt = 1;
        EXPECT_EQ(unlink("", "f"), 0) << log;
        settle();
        EXPECT_TRUE(logged("has more xattr entries than its count 1")) << log;
        EXPECT_TRUE(fs()->ro_error);
    });
}

}  // namespace
}  // namespace varnu::ubifstest

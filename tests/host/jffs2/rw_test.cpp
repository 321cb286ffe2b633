// Changing a mounted JFFS2 through the VFS: files created and written (with a hole before a
// write beyond the end), directories, links, symbolic links, device nodes, renames and
// truncations, each read back after an unmount and a fresh mount of the same flash.
#include "vfs_fixture.h"

namespace varnu::jffs2_test {
namespace {

// The rename operation itself, for flags the VFS would refuse before calling it.
int jffs2_dir_inode_rename(inode* dir, dentry* from, dentry* to, unsigned flags)
{
    return dir->i_op->rename(dir, from, dir, to, flags);
}

TEST_F(Jffs2Write, ChangesReadBackAfterARemount)
{
    work_dir dir;
    write_host_file(dir.src() + "/old", pattern(6000, 1));
    fs::create_directories(dir.src() + "/sub");
    image_opts o;
    o.devices = false;
    flash_image(make_image(dir, o), o.erase, MTD_BIT_WRITEABLE, true, 8);
    kmount();

    const std::vector<u8> body = pattern(10001, 2);
    ASSERT_EQ(create(root(), "new"), 0);
    ASSERT_EQ(write_at(root(), "new", 0, body), 0);
    // One byte at 10000 of an empty file: a hole first, then the byte.
    ASSERT_EQ(create(root(), "holey"), 0);
    ASSERT_EQ(write_at(root(), "holey", 10000, {'!'}), 0);
    // An append that crosses a page boundary.
    ASSERT_EQ(write_at(root(), "old", 6000, pattern(3000, 3)), 0);

    {
        dentry* d = child(root(), "dir");
        inode_lock(root()->d_inode);
        ASSERT_EQ(vfs_mkdir(root()->d_inode, d, 0750), 0);
        inode_unlock(root()->d_inode);
        dput(d);
    }
    {
        dentry* d = child(root(), "link");
        inode_lock(root()->d_inode);
        ASSERT_EQ(vfs_symlink(root()->d_inode, d, "sub/target"), 0);
        inode_unlock(root()->d_inode);
        dput(d);
        // 255 bytes are too long for a target, 254 fit.
        dentry* l = child(root(), "long");
        inode_lock(root()->d_inode);
        EXPECT_EQ(vfs_symlink(root()->d_inode, l, std::string(255, 't').c_str()), -ENAMETOOLONG);
        EXPECT_EQ(vfs_symlink(root()->d_inode, l, std::string(254, 't').c_str()), 0);
        inode_unlock(root()->d_inode);
        dput(l);
    }
    for (auto [name, dev] : {std::pair{"small", MKDEV(8, 1)}, std::pair{"large", MKDEV(300, 1)}}) {
        dentry* d = child(root(), name);
        inode_lock(root()->d_inode);
        ASSERT_EQ(vfs_mknod(root()->d_inode, d, S_IFCHR | 0600, dev), 0);
        inode_unlock(root()->d_inode);
        dput(d);
    }
    {
        dentry* from = child(root(), "new");
        dentry* to = child(root(), "new.link");
        inode_lock(root()->d_inode);
        ASSERT_EQ(vfs_link(from, root()->d_inode, to, nullptr), 0);
        inode_unlock(root()->d_inode);
        dput(from);
        dput(to);
    }
    {
        dentry* sub = child(root(), "sub");
        dentry* from = child(root(), "old");
        dentry* to = child(sub, "moved");
        (void)lock_rename(root(), sub);
        ASSERT_EQ(vfs_rename(root()->d_inode, from, sub->d_inode, to, nullptr, 0), 0);
        unlock_rename(root(), sub);
        dput(from);
        dput(to);
        dput(sub);
    }
    ASSERT_EQ(create(root(), "shrunk"), 0);
    ASSERT_EQ(write_at(root(), "shrunk", 0, pattern(9000, 4)), 0);
    ASSERT_EQ(truncate(root(), "shrunk", 100), 0);
    ASSERT_EQ(create(root(), "grown"), 0);
    ASSERT_EQ(write_at(root(), "grown", 0, {'g'}), 0);
    ASSERT_EQ(truncate(root(), "grown", 20000), 0);

    remount_read_only();
    EXPECT_TRUE(view("new").data == body);
    entry_view holey = view("holey");
    ASSERT_EQ(holey.size, 10001);
    EXPECT_TRUE(std::all_of(holey.data.begin(), holey.data.end() - 1, [](u8 b) { return b == 0; }));
    EXPECT_EQ(holey.data.back(), '!');
    std::vector<u8> old = pattern(6000, 1), tail = pattern(3000, 3);
    old.insert(old.end(), tail.begin(), tail.end());
    EXPECT_TRUE(view("sub/moved").data == old);
    EXPECT_EQ(walk("old"), nullptr) << "a completed rename leaves one name";
    EXPECT_EQ(view("dir").mode, S_IFDIR | 0750);
    EXPECT_EQ(view("").nlink, 2u + 2u + 1u) << "., .. and the two subdirectories";
    entry_view link = view("link");
    EXPECT_EQ(std::string(link.data.begin(), link.data.end()), "sub/target");
    EXPECT_EQ(view("long").size, 254);
    EXPECT_EQ(view("small").rdev, MKDEV(8, 1));
    EXPECT_EQ(view("large").rdev, MKDEV(300, 1));
    EXPECT_EQ(view("new.link").nlink, 2u);
    std::vector<u8> shrunk = pattern(9000, 4);
    shrunk.resize(100);
    EXPECT_TRUE(view("shrunk").data == shrunk);
    entry_view grown = view("grown");
    ASSERT_EQ(grown.size, 20000);
    EXPECT_EQ(grown.data[0], 'g');
    EXPECT_TRUE(std::all_of(grown.data.begin() + 1, grown.data.end(), [](u8 b) { return b == 0; }));
}

TEST_F(Jffs2Write, UnlinkAndRmdirAreRememberedAndANonEmptyDirectoryStays)
{
    work_dir dir;
    write_host_file(dir.src() + "/d/f", pattern(100, 1));
    fs::create_directories(dir.src() + "/e");
    image_opts o;
    o.devices = false;
    flash_image(make_image(dir, o), o.erase, MTD_BIT_WRITEABLE, true, 8);
    kmount();
    dentry* d = child(root(), "d");
    dentry* e = child(root(), "e");
    inode_lock(root()->d_inode);
    EXPECT_EQ(vfs_rmdir(root()->d_inode, d), -ENOTEMPTY);
    EXPECT_EQ(vfs_rmdir(root()->d_inode, e), 0);
    inode_unlock(root()->d_inode);
    dentry* f = child(d, "f");
    inode_lock(d->d_inode);
    EXPECT_EQ(vfs_unlink(d->d_inode, f, nullptr), 0);
    inode_unlock(d->d_inode);
    dput(f);
    // Now that it holds only a deletion entry, the directory goes too.
    inode_lock(root()->d_inode);
    EXPECT_EQ(vfs_rmdir(root()->d_inode, d), 0);
    inode_unlock(root()->d_inode);
    dput(d);
    dput(e);
    remount_read_only();
    auto names = list(sb->s_root->d_inode);
    EXPECT_EQ(names.size(), 2u) << "only . and ..";
    EXPECT_EQ(walk("d"), nullptr);
}

TEST_F(Jffs2Write, ExchangeAndWhiteoutRenames)
{
    work_dir dir;
    write_host_file(dir.src() + "/a/file", pattern(50, 1));
    fs::create_directories(dir.src() + "/b/sub");
    write_host_file(dir.src() + "/w", pattern(70, 2));
    image_opts o;
    o.devices = false;
    flash_image(make_image(dir, o), o.erase, MTD_BIT_WRITEABLE, true, 8);
    kmount();
    dentry* a = child(root(), "a");
    dentry* b = child(root(), "b");
    const u32 a_links = a->d_inode->i_nlink, b_links = b->d_inode->i_nlink;
    {
        // A file of a and a directory of b change places: each parent's count moves by one.
        dentry* from = child(a, "file");
        dentry* to = child(b, "sub");
        (void)lock_rename(a, b);
        ASSERT_EQ(vfs_rename(a->d_inode, from, b->d_inode, to, nullptr, RENAME_EXCHANGE), 0);
        unlock_rename(a, b);
        dput(from);
        dput(to);
        EXPECT_EQ(a->d_inode->i_nlink, a_links + 1);
        EXPECT_EQ(b->d_inode->i_nlink, b_links - 1);
    }
    {
        dentry* from = child(root(), "w");
        dentry* to = child(a, "w2");
        (void)lock_rename(root(), a);
        ASSERT_EQ(vfs_rename(root()->d_inode, from, a->d_inode, to, nullptr, RENAME_WHITEOUT), 0);
        unlock_rename(root(), a);
        dput(from);
        dput(to);
    }
    {
        dentry* x = child(root(), "a");
        dentry* y = child(root(), "b");
        (void)lock_rename(root(), root());
        EXPECT_EQ(jffs2_dir_inode_rename(root()->d_inode, x, y, 0x10), -EINVAL);
        unlock_rename(root(), root());
        dput(x);
        dput(y);
    }
    dput(a);
    dput(b);
    remount_read_only();
    // The names stay where they were; the inodes behind them changed places.
    EXPECT_EQ(view("a/file").mode & S_IFMT, S_IFDIR);
    EXPECT_TRUE(view("b/sub").data == pattern(50, 1));
    EXPECT_TRUE(view("a/w2").data == pattern(70, 2));
    entry_view wh = view("w");
    EXPECT_EQ(wh.mode & S_IFMT, S_IFCHR) << "a whiteout stays under the old name";
    EXPECT_EQ(wh.rdev, MKDEV(0, 0));
}

}  // namespace
}  // namespace varnu::jffs2_test

namespace varnu::jffs2_test {
namespace {

// Attributes as an overlay sets them on its upper layer: set, replaced, removed and set on
// more than one file with the same value (one datum, several references), then read back
// after a remount and again once the collector has checked every node the scan left
// unchecked, and the mount after that too.
TEST_F(Jffs2Write, AttributesSurviveRemountsAndTheirChecks)
{
    flash_image({}, 0x10000, MTD_BIT_WRITEABLE, true, 0, 16 * 0x10000);
    kmount();
    ASSERT_EQ(jffs2_run_erases(jffs2_sb_info(jmnt->mnt_sb), -1) >= 0, true);
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(create(root(), name), 0);
    auto set = [&](const char* name, const char* attr, const std::string& value) {
        dentry* d = child(root(), name);
        int err = vfs_setxattr(d, attr, value.data(), value.size(), 0);
        dput(d);
        return err;
    };
    auto remove = [&](const char* name, const char* attr) {
        dentry* d = child(root(), name);
        int err = vfs_removexattr(d, attr);
        dput(d);
        return err;
    };
    ASSERT_EQ(set("a", "trusted.overlay.opaque", "y"), 0);
    ASSERT_EQ(set("b", "trusted.overlay.opaque", "y"), 0);
    ASSERT_EQ(set("a", "user.note", "first"), 0);
    ASSERT_EQ(set("a", "user.note", "second"), 0);
    ASSERT_EQ(set("c", "user.gone", "soon"), 0);
    ASSERT_EQ(remove("c", "user.gone"), 0);
    ASSERT_EQ(set("b", "trusted.overlay.origin", std::string(300, 'o')), 0);
    ASSERT_EQ(remove("b", "trusted.overlay.origin"), 0);

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        kmount_drop();
        kmount();
        ASSERT_FALSE(HasFatalFailure());
        jffs2_fs_info* c = jffs2_sb_info(jmnt->mnt_sb);
        if (round) {
            // The collector's check phase, as its thread runs it after a mount.
            for (int i = 0; i < 100 && c->unchecked_bytes; i++)
                (void)jffs2_garbage_collect_pass(c);
            EXPECT_EQ(c->unchecked_bytes, 0u);
        }
        auto get = [&](const char* name, const char* attr) {
            dentry* d = child(root(), name);
            char buf[512];
            ssize_t n = vfs_getxattr(d, attr, buf, sizeof(buf));
            dput(d);
            return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
        };
        EXPECT_EQ(get("a", "trusted.overlay.opaque"), "y");
        EXPECT_EQ(get("b", "trusted.overlay.opaque"), "y");
        EXPECT_EQ(get("a", "user.note"), "second");
        EXPECT_EQ(get("c", "user.gone"), "error " + std::to_string(-ENODATA));
        EXPECT_EQ(get("b", "trusted.overlay.origin"), "error " + std::to_string(-ENODATA));
        // Changes after the remount, as an overlay's mount makes them on its work directory:
        // a value an existing datum holds, set and removed again, and a datum's last user gone.
        EXPECT_EQ(set("c", "trusted.overlay.opaque", "y"), 0);
        EXPECT_EQ(get("c", "trusted.overlay.opaque"), "y");
        EXPECT_EQ(remove("c", "trusted.overlay.opaque"), 0);
        EXPECT_EQ(set("c", "trusted.overlay.test", "0"), 0);
        EXPECT_EQ(remove("c", "trusted.overlay.test"), 0);
        EXPECT_EQ(get("c", "trusted.overlay.opaque"), "error " + std::to_string(-ENODATA));
        EXPECT_EQ(get("a", "trusted.overlay.opaque"), "y");
        // The collector's passes after those changes, checks first.
        for (int i = 0; i < 100 && c->unchecked_bytes; i++)
            (void)jffs2_garbage_collect_pass(c);
        EXPECT_EQ(c->unchecked_bytes, 0u);
        for (int i = 0; i < 20; i++)
            (void)jffs2_garbage_collect_pass(c);
        EXPECT_EQ(get("a", "trusted.overlay.opaque"), "y");
        EXPECT_EQ(get("a", "user.note"), "second");
    }
}

}  // namespace
}  // namespace varnu::jffs2_test

namespace varnu::jffs2_test {
namespace {

// Steps from the head of `head` round its ring back to the head; -1 when `limit` steps do
// not get there (the ring closed without it).
int ring_length(list_head* head, int limit)
{
    list_head* p = head->next;
    for (int n = 0; n <= limit; n++, p = p->next)
        if (p == head)
            return n;
    return -1;
}

// An attribute read after a remount, before the collector checked what the scan left
// unchecked, as an overlay's mount reads its upper layer's: the read checks and loads the
// datum it needs, which then must have left the unchecked list, whose ring the collector's
// check walks next.
TEST_F(Jffs2Write, AnAttributeReadBeforeTheCheckLeavesTheUncheckedList)
{
    flash_image({}, 0x10000, MTD_BIT_WRITEABLE, true, 0, 16 * 0x10000);
    kmount();
    ASSERT_GE(jffs2_run_erases(jffs2_sb_info(jmnt->mnt_sb), -1), 0);
    for (const char* name : {"upper", "work"}) {
        dentry* d = child(root(), name);
        inode_lock(root()->d_inode);
        ASSERT_EQ(vfs_mkdir(root()->d_inode, d, 0755), 0);
        inode_unlock(root()->d_inode);
        dput(d);
    }
    auto attr = [&](const char* name, const char* key, const char* value) {
        dentry* d = child(root(), name);
        int err = value ? vfs_setxattr(d, key, value, strlen(value), 0) : int(vfs_getxattr(d, key, nullptr, 0));
        dput(d);
        return err;
    };
    ASSERT_EQ(attr("upper", "trusted.overlay.origin", "lower root"), 0);
    ASSERT_EQ(attr("work", "trusted.overlay.opaque", "y"), 0);
    // Enough data behind them to close their block with a summary: the scan takes the nodes
    // from it and leaves them for the collector to check.
    ASSERT_EQ(create(root(), "fill"), 0);
    ASSERT_EQ(write_at(root(), "fill", 0, noise(3 * 0x10000, 5)), 0);
    kmount_drop();
    kmount();
    ASSERT_FALSE(HasFatalFailure());
    jffs2_fs_info* c = jffs2_sb_info(jmnt->mnt_sb);
    ASSERT_EQ(ring_length(&c->xattr_unchecked, 16), 2) << "both datums wait for their check";
    EXPECT_EQ(attr("upper", "trusted.overlay.origin", nullptr), int(strlen("lower root")));
    // A datum on both lists would have the collector's check walk their ring for ever.
    ASSERT_EQ(ring_length(&c->xattr_unchecked, 16), 1);
    // The collector's check phase finishes with both datums checked.
    for (int i = 0; i < 100 && c->unchecked_bytes; i++)
        (void)jffs2_garbage_collect_pass(c);
    EXPECT_EQ(c->unchecked_bytes, 0u);
    EXPECT_EQ(ring_length(&c->xattr_unchecked, 16), 0);
    EXPECT_EQ(attr("work", "trusted.overlay.opaque", nullptr), 1);
    EXPECT_EQ(attr("upper", "trusted.overlay.origin", nullptr), int(strlen("lower root")));
}

}  // namespace
}  // namespace varnu::jffs2_test

// The attribute calls over a real tree: a ramfs instance that is the task's root, walked by
// the path walk. Links followed or not as each call says, empty names on descriptors, the
// text of a link, directory listings of a memory-backed file system, its statistics, and the
// file-handle calls on a file system without export operations.
#include "../namei/walk_fixture.h"
#include "cred_once.h"

#include <cstring>

#include <varnu/exportfs.h>
#include <varnu/stat.h>
#include <varnu/statfs.h>
#include <uapi/varnu/fs.h>
#include <uapi/varnu/statfs.h>

namespace varnu::walk_test {
namespace {

// Each test passes path names or descriptors to the system calls and checks the answer against the
// tree itself, mostly by comparing inode numbers with those ino_of looks up. The tests share the
// links of the fixture's tree, such as "fl", whose text is "d/f", and "abs", which leads to "/d".
// Some calls change the task's root, its working directory or the files, so the order of steps
// inside a test matters. The credentials cache is made once, after the base set-up and before a
// test can reach access().
struct TreeTest : walk_fixture {
    static void SetUpTestSuite()
    {
        // A static SetUpTestSuite hides the base's, so that one has to be called by name.
        walk_fixture::SetUpTestSuite();
        attrs_test::cred_cache_once();
    }
};

u64 ino_of(walk_fixture* t, const std::string& name)
{
    // entry() hands over a counted reference. The number is copied out before dput gives it back,
    // as the entry may not be touched after that.
    dentry* d = t->entry(name);
    u64 ino = d->d_inode->i_ino;
    dput(d);
    return ino;
}

TEST_F(TreeTest, StatFollowsTheLastLinkUnlessToldNot)
{
    stat64_record w;
    ASSERT_EQ(sys_stat64("/fl", &w), 0);
    EXPECT_EQ(w.ino, ino_of(this, "d/f"));
    EXPECT_TRUE(S_ISREG(w.mode));
    ASSERT_EQ(sys_lstat64("/fl", &w), 0);
    EXPECT_EQ(w.ino, ino_of(this, "fl"));
    EXPECT_TRUE(S_ISLNK(w.mode));
    // Three characters: "d/f".
    EXPECT_EQ(w.size, 3) << "a link's size is its text's";
    ASSERT_EQ(sys_fstatat64(AT_FDCWD, "d/../fl", &w, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(w.mode));
    EXPECT_EQ(sys_stat64("/dangling", &w), -ENOENT);
    // The link exists even though its target does not, so only the call that follows it fails.
    EXPECT_EQ(sys_lstat64("/dangling", &w), 0);
}

TEST_F(TreeTest, AnEmptyNameWithTheFlagReportsTheDescriptorsOwnFile)
{
    int dir = open_fd("d/sub", O_RDONLY | O_DIRECTORY);
    statx_record x;
    ASSERT_EQ(sys_statx(dir, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &x), 0);
    EXPECT_EQ(x.ino, ino_of(this, "d/sub"));
    EXPECT_TRUE(S_ISDIR(x.mode));
    // An empty directory counts its name in the parent and its own ".".
    EXPECT_EQ(x.nlink, 2u);
    EXPECT_EQ(sys_statx(dir, "", 0, STATX_BASIC_STATS, &x), -ENOENT) << "not without the flag";
    // ".." is taken from d/sub, the descriptor's directory, and so names d.
    ASSERT_EQ(sys_statx(dir, "..", 0, STATX_BASIC_STATS, &x), 0) << "names are taken from it";
    EXPECT_EQ(x.ino, ino_of(this, "d"));
}

TEST_F(TreeTest, ReadlinkGivesALinksTextAndNothingElses)
{
    char buf[32] = {};
    EXPECT_EQ(sys_readlink("/fl", buf, sizeof(buf)), 3);
    // readlink stores no closing NUL, so the string is built with the returned length.
    EXPECT_EQ(std::string(buf, 3), "d/f");
    EXPECT_EQ(sys_readlink("/d/f", buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(sys_readlink("/d", buf, sizeof(buf)), -EINVAL);

    // A path-only descriptor of the link itself, read with an empty name.
    int link = open_fd("abs", OF_PATH | O_NOFOLLOW);
    // Wipes the earlier text, so "/d" can only come from the call below.
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(sys_readlinkat(link, "", buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), "/d");
    int file = open_fd("d/f", OF_PATH);
    // With an empty name a file that is no link gives -ENOENT, where the same file reached by name
    // gave -EINVAL above.
    EXPECT_EQ(sys_readlinkat(file, "", buf, sizeof(buf)), -ENOENT) << "an empty name that is no link";
}

TEST_F(TreeTest, ChangesThroughALinkReachItsTargetUnlessToldNot)
{
    ASSERT_EQ(sys_chmod("/fl", 0600), 0);
    dentry* f = entry("d/f");
    dentry* l = entry("fl");
    // The whole mode is compared: the permissions change and the file type stays.
    EXPECT_EQ(f->d_inode->i_mode, S_IFREG | 0600);
    ASSERT_EQ(sys_lchown("/fl", 5, 6), 0);
    EXPECT_EQ(l->d_inode->i_uid.val, 5u);
    EXPECT_EQ(f->d_inode->i_uid.val, 0u);
    // The first entry is the access time and the second the modification time, so 200 is what
    // i_mtime must show.
    timespec32_record ts[2] = {{100, 0}, {200, 0}};
    ASSERT_EQ(utimensat_syscall(AT_FDCWD, "/fl", ts, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(l->d_inode->i_mtime.tv_sec, 200);
    EXPECT_NE(f->d_inode->i_mtime.tv_sec, 200);
    ASSERT_EQ(sys_truncate("/fl", 0), 0);
    EXPECT_EQ(sys_truncate("/d", 0), -EISDIR);
    // 4 asks for read permission; 0, on the next line, asks only whether the file exists, and a
    // dangling link fails even that.
    EXPECT_EQ(sys_access("/fl", 4), 0);
    EXPECT_EQ(sys_access("/dangling", 0), -ENOENT);
    dput(f);
    dput(l);
}

TEST_F(TreeTest, ChdirMovesWhereRelativeNamesStart)
{
    stat64_record w;
    // The task starts at the root, which has no "f"; after the chdir through the link, the same
    // name is found in d.
    EXPECT_EQ(sys_stat64("f", &w), -ENOENT);
    ASSERT_EQ(sys_chdir("/abs"), 0);
    ASSERT_EQ(sys_stat64("f", &w), 0);
    EXPECT_EQ(w.ino, ino_of(this, "d/f"));
    EXPECT_EQ(sys_chdir("/fl"), -ENOTDIR);
    as_user(1000, false, [&] { EXPECT_EQ(sys_chdir("/locked"), -EACCES); });
    ASSERT_EQ(sys_chroot("/d"), 0);
    // The leading slash now starts at d, so "/sub" is what used to be "/d/sub".
    ASSERT_EQ(sys_stat64("/sub", &w), 0);
    EXPECT_EQ(w.ino, ino_of(this, "d/sub"));
}

TEST_F(TreeTest, AMemoryDirectoryListsItsDotsAndChildren)
{
    int dir = open_fd("d", O_RDONLY | O_DIRECTORY);
    std::vector<char> buf(512);
    long got = sys_getdents64(unsigned(dir), buf.data(), unsigned(buf.size()));
    ASSERT_GT(got, 0);
    std::vector<std::pair<std::string, unsigned>> seen;
    for (long at = 0; at < got;) {
        u16 reclen;
        memcpy(&reclen, buf.data() + at + 16, 2);
        seen.emplace_back(std::string(buf.data() + at + 19), u8(buf[size_t(at + 18)]));
        at += reclen;
    }
    // Sorted because the order of the listing is not what is tested, only that these four names
    // come with their types.
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::string, unsigned>> want = {
        {".", DT_DIR}, {"..", DT_DIR}, {"f", DT_REG}, {"sub", DT_DIR}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(sys_getdents64(unsigned(dir), buf.data(), unsigned(buf.size())), 0);
}

TEST_F(TreeTest, TheStatisticsAreTheMemoryFileSystems)
{
    statfs64_record w;
    // The link is followed, and the answer describes the file system the file lies on, not the
    // file.
    ASSERT_EQ(statfs64_syscall("/fl", sizeof(w), &w), 0);
    EXPECT_EQ(u32(w.type), RAMFS_MAGIC);
    EXPECT_EQ(w.flags & ST_VALID, ST_VALID);
    EXPECT_EQ(w.frsize, w.bsize);
}

TEST_F(TreeTest, AFileSystemWithoutExportOperationsGivesNoHandles)
{
    // Eight header bytes come before the handle bytes. The first 32-bit field says how many handle
    // bytes there is room for and has to be set before the call.
    alignas(4) u8 rec[8 + MAX_HANDLE_SZ] = {};
    u32 length = MAX_HANDLE_SZ;
    memcpy(rec, &length, sizeof(length));
    int mnt_id = -1;
    EXPECT_EQ(name_to_handle_at_syscall(AT_FDCWD, "/fl", rec, &mnt_id, AT_SYMLINK_FOLLOW), -EOPNOTSUPP);
    // The lookup comes first: a name that does not exist gives -ENOENT, not the file system's
    // refusal.
    EXPECT_EQ(name_to_handle_at_syscall(AT_FDCWD, "/nowhere", rec, &mnt_id, 0), -ENOENT);
}

}  // namespace
}  // namespace varnu::walk_test

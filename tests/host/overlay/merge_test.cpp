// Merged lookup and reading, copy-up, removal and renames as a process sees them through the
// overlay, with the upper layer looked at directly to see what the overlay left there.
#include "overlay_fixture.h"

#include <uapi/varnu/fs.h>

namespace varnu::overlay_test {
namespace {

using Merge = overlay_fixture;
using strings = std::vector<std::string>;

TEST_F(Merge, LowerFilesReadThroughAndWritesCopyUp)
{
    layers();
    ASSERT_EQ(put("/l/a", "lower a"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    EXPECT_EQ(get("/m/a"), "lower a");
    EXPECT_FALSE(exists("/u/a")) << "reading copies nothing up";
    ASSERT_EQ(put("/m/a", "new a"), 0);
    EXPECT_EQ(get("/m/a"), "new a");
    EXPECT_EQ(get("/u/a"), "new a");
    EXPECT_EQ(get("/l/a"), "lower a") << "the lower layer is never written";
    // Appending keeps the copied data.
    ASSERT_EQ(put("/m/a", "+", O_WRONLY | O_APPEND), 0);
    EXPECT_EQ(get("/m/a"), "new a+");
}

TEST_F(Merge, ListingIsTheUnionWithUpperWinningAndWhiteoutsHidden)
{
    layers();
    mkdirs({"/l/d", "/u/d"});
    ASSERT_EQ(put("/l/d/lo", "1"), 0);
    ASSERT_EQ(put("/l/d/both", "lower"), 0);
    ASSERT_EQ(put("/l/d/gone", "x"), 0);
    ASSERT_EQ(put("/u/d/up", "2"), 0);
    ASSERT_EQ(put("/u/d/both", "upper"), 0);
    ASSERT_EQ(sys_mknod("/u/d/gone", S_IFCHR | 0600, 0), 0);  // a whiteout made by hand
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    EXPECT_EQ(ls("/m/d"), (strings{"both", "lo", "up"}));
    EXPECT_EQ(get("/m/d/both"), "upper");
    EXPECT_FALSE(exists("/m/d/gone")) << "a whiteout hides the lower file";
    EXPECT_EQ(ls("/m"), (strings{"d"}));
}

TEST_F(Merge, UpperLayersOfManyLowerLayersHideThoseBelow)
{
    mkdirs({"/l1", "/l2", "/l3", "/u", "/w", "/m", "/l1/d", "/l2/d", "/l3/d"});
    ASSERT_EQ(put("/l1/d/f", "top"), 0);
    ASSERT_EQ(put("/l3/d/f", "bottom"), 0);
    ASSERT_EQ(put("/l3/d/only3", "3"), 0);
    ASSERT_EQ(put("/l2/d/only2", "2"), 0);
    ASSERT_EQ(sys_mknod("/l2/d/only3", S_IFCHR, 0), 0);
    ASSERT_EQ(mount_overlay("lowerdir=/l1:/l2:/l3,upperdir=/u,workdir=/w"), 0) << log;
    EXPECT_EQ(get("/m/d/f"), "top");
    EXPECT_EQ(ls("/m/d"), (strings{"f", "only2"})) << "a whiteout in a middle layer";
    EXPECT_EQ(get("/m/d/only3"), "E2");
}

TEST_F(Merge, OpaqueUpperDirectoryHidesTheLowerOne)
{
    layers();
    mkdirs({"/l/d", "/u/d"});
    ASSERT_EQ(put("/l/d/hidden", "x"), 0);
    ASSERT_EQ(put("/u/d/seen", "y"), 0);
    ASSERT_EQ(sys_setxattr("/u/d", "trusted.overlay.opaque", "y", 1, 0), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    EXPECT_EQ(ls("/m/d"), (strings{"seen"}));
    EXPECT_EQ(get("/m/d/hidden"), "E2");
}

TEST_F(Merge, UnlinkOfALowerFileLeavesAWhiteout)
{
    layers();
    mkdirs({"/l/d"});
    ASSERT_EQ(put("/l/d/f", "x"), 0);
    ASSERT_EQ(put("/l/d/g", "y"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(sys_unlink("/m/d/f"), 0);
    EXPECT_FALSE(exists("/m/d/f"));
    EXPECT_EQ(ls("/m/d"), (strings{"g"}));
    EXPECT_TRUE(is_whiteout("/u/d/f"));
    EXPECT_EQ(get("/l/d/f"), "x");
    // A new file over the whiteout replaces it.
    ASSERT_EQ(put("/m/d/f", "new"), 0);
    EXPECT_EQ(get("/m/d/f"), "new");
    EXPECT_EQ(get("/u/d/f"), "new");
    // Removing a file that only the upper layer holds leaves nothing behind.
    ASSERT_EQ(put("/m/d/up", "u"), 0);
    ASSERT_EQ(sys_unlink("/m/d/up"), 0);
    EXPECT_FALSE(exists("/u/d/up"));
}

TEST_F(Merge, RmdirOfAMergedDirectoryNeedsItEmptyAndANewOneIsOpaque)
{
    layers();
    mkdirs({"/l/d", "/l/e"});
    ASSERT_EQ(put("/l/d/f", "x"), 0);
    ASSERT_EQ(put("/l/e/g", "y"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    EXPECT_EQ(sys_rmdir("/m/e"), -ENOTEMPTY);
    ASSERT_EQ(sys_unlink("/m/d/f"), 0);
    EXPECT_TRUE(is_whiteout("/u/d/f"));
    // Only a whiteout is left in the upper copy: the directory counts as empty.
    ASSERT_EQ(sys_rmdir("/m/d"), 0) << log;
    EXPECT_FALSE(exists("/m/d"));
    EXPECT_TRUE(is_whiteout("/u/d"));
    EXPECT_EQ(ls("/m"), (strings{"e"}));
    // A directory made over the whiteout is opaque: the old lower entries stay hidden.
    ASSERT_EQ(sys_mkdir("/m/d", 0755), 0);
    EXPECT_EQ(ls("/m/d"), strings{});
    EXPECT_EQ(xattr("/u/d", "trusted.overlay.opaque"), "y");
    EXPECT_EQ(get("/m/d/f"), "E2");
}

TEST_F(Merge, ChmodAndTruncateCopyUpDataMetadataAndAttributes)
{
    layers();
    mkdirs({"/l/a", "/l/a/b"});
    ASSERT_EQ(put("/l/a/b/f", "0123456789"), 0);
    ASSERT_EQ(sys_setxattr("/l/a/b/f", "trusted.note", "kept", 4, 0), 0);
    ASSERT_EQ(put("/l/t", "long text"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(sys_chmod("/m/a/b/f", 0600), 0);
    EXPECT_EQ(mode_of("/m/a/b/f"), u32(S_IFREG | 0600));
    EXPECT_EQ(mode_of("/u/a/b/f"), u32(S_IFREG | 0600)) << "ancestors and file copied up";
    EXPECT_TRUE(exists("/u/a/b"));
    EXPECT_EQ(get("/u/a/b/f"), "0123456789") << "data comes along with a metadata change";
    EXPECT_EQ(xattr("/u/a/b/f", "trusted.note"), "kept");
    EXPECT_EQ(xattr("/m/a/b/f", "trusted.note"), "kept");
    ASSERT_EQ(sys_truncate64("/m/t", 4), 0);
    EXPECT_EQ(get("/m/t"), "long");
    EXPECT_EQ(get("/l/t"), "long text");
}

TEST_F(Merge, RenameOfALowerFileLeavesAWhiteoutAndDirectoryMovesNeedRedirects)
{
    layers();
    mkdirs({"/l/d", "/l/d/sub", "/l/d2"});
    ASSERT_EQ(put("/l/d2/y", "why"), 0);
    ASSERT_EQ(put("/l/f", "data"), 0);
    ASSERT_EQ(put("/l/d/sub/x", "deep"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(sys_rename("/m/f", "/m/g"), 0);
    EXPECT_EQ(get("/m/g"), "data");
    EXPECT_FALSE(exists("/m/f"));
    EXPECT_TRUE(is_whiteout("/u/f"));
    // A lower directory cannot move without redirects: the caller copies instead.
    EXPECT_EQ(sys_rename("/m/d", "/m/e"), -EXDEV);
    ASSERT_EQ(umount(), 0);

    ASSERT_EQ(mount_overlay("lowerdir=/l,upperdir=/u,workdir=/w,redirect_dir=on"), 0) << log;
    ASSERT_EQ(sys_rename("/m/d", "/m/e"), 0) << log;
    EXPECT_EQ(get("/m/e/sub/x"), "deep");
    EXPECT_FALSE(exists("/m/d"));
    EXPECT_EQ(xattr("/u/e", "trusted.overlay.redirect"), "d");
    ASSERT_EQ(sys_mkdir("/m/o", 0755), 0);
    ASSERT_EQ(sys_rename("/m/e", "/m/o/e"), 0) << log;
    EXPECT_EQ(xattr("/u/o/e", "trusted.overlay.redirect"), "/d") << "absolute across directories";
    EXPECT_EQ(ls("/m/o/e"), strings{"sub"});
    ASSERT_EQ(sys_rename("/m/d2", "/m/e2"), 0) << log;
    ASSERT_EQ(umount(), 0);
    // The redirect is found again after a new mount.
    ASSERT_EQ(mount_overlay("lowerdir=/l,upperdir=/u,workdir=/w,redirect_dir=on"), 0) << log;
    EXPECT_EQ(get("/m/o/e/sub/x"), "deep");
    ASSERT_EQ(umount(), 0);
    // Not followed with nofollow.
    ASSERT_EQ(mount_overlay("lowerdir=/l,upperdir=/u,workdir=/w,redirect_dir=nofollow"), 0) << log;
    EXPECT_EQ(get("/m/e2/y"), "E1");
    EXPECT_EQ(log.find("in-use"), std::string::npos) << "an unmount lets go of the layers";
    EXPECT_NE(log.find("overlayfs: refusing to follow redirect for (/e2)"), std::string::npos) << log;
}

TEST_F(Merge, HardLinksAndSymlinksOfLowerObjects)
{
    layers();
    ASSERT_EQ(put("/l/f", "linked"), 0);
    ASSERT_EQ(sys_symlink("f", "/l/s"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(sys_link("/m/f", "/m/h"), 0) << log;
    EXPECT_EQ(get("/m/h"), "linked");
    stat64_record a = {}, b = {};
    ASSERT_EQ(sys_lstat64("/u/f", &a), 0);
    ASSERT_EQ(sys_lstat64("/u/h", &b), 0);
    EXPECT_EQ(a.ino, b.ino) << "both names link one upper inode";
    EXPECT_EQ(b.nlink, 2u);
    ASSERT_EQ(put("/m/h", "changed"), 0);
    EXPECT_EQ(get("/m/f"), "changed");
    char target[16] = {};
    EXPECT_EQ(sys_readlink("/m/s", target, sizeof(target)), 1);
    EXPECT_EQ(std::string(target), "f");
    EXPECT_EQ(get("/m/s"), "changed");
}

TEST_F(Merge, UsersCannotMakeWhiteoutsOrTouchTheOverlaysOwnAttributes)
{
    layers();
    ASSERT_EQ(put("/l/f", "x"), 0);
    ASSERT_EQ(put("/u/g", "y"), 0);
    ASSERT_EQ(sys_setxattr("/u/g", "trusted.overlay.origin", "", 0, 0), 0);
    ASSERT_EQ(sys_setxattr("/u/g", "trusted.other", "o", 1, 0), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    EXPECT_EQ(sys_mknod("/m/w", S_IFCHR | 0600, 0), -EPERM);
    EXPECT_EQ(sys_setxattr("/m/f", "trusted.overlay.opaque", "y", 1, 0), -EOPNOTSUPP);
    EXPECT_FALSE(exists("/u/f")) << "a refused change copies nothing up";
    EXPECT_EQ(xattr("/m/g", "trusted.overlay.origin"), "E95");
    char list[256];
    long n = sys_llistxattr("/m/g", list, sizeof(list));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(list, size_t(n)), std::string("trusted.other", 14));
    // Removing an attribute that the lower file lacks fails without a copy-up.
    EXPECT_EQ(sys_removexattr("/m/f", "trusted.none"), -ENODATA);
    EXPECT_FALSE(exists("/u/f"));
}

TEST_F(Merge, AFileOpenedBeforeCopyUpReadsTheUpperCopyAfterIt)
{
    layers();
    ASSERT_EQ(put("/l/f", "old"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    long rfd = sys_open("/m/f", O_RDONLY, 0);
    ASSERT_GE(rfd, 0);
    ASSERT_EQ(put("/m/f", "new!"), 0);
    char buf[8] = {};
    EXPECT_EQ(sys_pread64(unsigned(rfd), buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf), "new!");
    // fsync of a lower-only file syncs nothing and succeeds.
    ASSERT_EQ(put("/l/g", "g"), 0);
    long gfd = sys_open("/m/g", O_RDONLY, 0);
    ASSERT_GE(gfd, 0);
    EXPECT_EQ(fsync_syscall(unsigned(gfd)), 0);
    EXPECT_EQ(sys_close(unsigned(gfd)), 0);
    EXPECT_EQ(sys_close(unsigned(rfd)), 0);
}

TEST_F(Merge, ALowerOnlyMountIsReadOnly)
{
    mkdirs({"/l1", "/l2", "/m"});
    ASSERT_EQ(put("/l1/f", "x"), 0);
    ASSERT_EQ(mount_overlay("lowerdir=/l1:/l2"), 0) << log;
    EXPECT_EQ(get("/m/f"), "x");
    EXPECT_EQ(put("/m/f", "y"), -EROFS);
    EXPECT_EQ(sys_mkdir("/m/d", 0755), -EROFS);
}

TEST_F(Merge, RenameOverAnExistingNameAndExchange)
{
    layers();
    ASSERT_EQ(put("/l/a", "A"), 0);
    ASSERT_EQ(put("/l/b", "B"), 0);
    ASSERT_EQ(put("/l/c", "C"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(sys_rename("/m/a", "/m/b"), 0);
    EXPECT_EQ(get("/m/b"), "A");
    EXPECT_EQ(ls("/m"), (strings{"b", "c"}));
    ASSERT_EQ(sys_renameat2(AT_FDCWD, "/m/b", AT_FDCWD, "/m/c", RENAME_EXCHANGE), 0);
    EXPECT_EQ(get("/m/b"), "C");
    EXPECT_EQ(get("/m/c"), "A");
    EXPECT_EQ(sys_renameat2(AT_FDCWD, "/m/b", AT_FDCWD, "/m/c", RENAME_WHITEOUT), -EINVAL);
}

}  // namespace
}  // namespace varnu::overlay_test

namespace varnu::overlay_test {
namespace {

TEST_F(Merge, MetacopyCopiesDataOnlyWhenTheFileIsOpenedForWriting)
{
    layers();
    ASSERT_EQ(put("/l/f", "lower data"), 0);
    ASSERT_EQ(mount_overlay("lowerdir=/l,upperdir=/u,workdir=/w,metacopy=on"), 0) << log;
    ASSERT_EQ(sys_chmod("/m/f", 0640), 0);
    EXPECT_EQ(xattr("/u/f", "trusted.overlay.metacopy"), "");
    stat64_record st = {};
    ASSERT_EQ(sys_lstat64("/u/f", &st), 0);
    EXPECT_EQ(st.size, 10) << "the size is set without the data";
    EXPECT_EQ(st.blocks, 0u);
    EXPECT_EQ(get("/m/f"), "lower data") << "reads come from the lower data";
    EXPECT_EQ(mode_of("/m/f"), u32(S_IFREG | 0640));
    ASSERT_EQ(umount(), 0);
    // A new mount finds the metadata-only copy and its data below it.
    ASSERT_EQ(mount_overlay("lowerdir=/l,upperdir=/u,workdir=/w,metacopy=on"), 0) << log;
    EXPECT_EQ(get("/m/f"), "lower data");
    ASSERT_EQ(put("/m/f", "!", O_WRONLY | O_APPEND), 0);
    EXPECT_EQ(get("/m/f"), "lower data!");
    EXPECT_EQ(get("/u/f"), "lower data!");
    EXPECT_EQ(xattr("/u/f", "trusted.overlay.metacopy"), "E61") << "removed with the data copy";
    ASSERT_EQ(umount(), 0);
    // Without metacopy on the mount, a metadata-only upper file is refused.
    ASSERT_EQ(put("/l/g", "g"), 0);
    ASSERT_EQ(put("/u/g", ""), 0);
    ASSERT_EQ(sys_setxattr("/u/g", "trusted.overlay.metacopy", "", 0, 0), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    EXPECT_EQ(get("/m/g"), "E1");
    EXPECT_NE(log.find("overlay: refusing to follow metacopy origin for (/g)"), std::string::npos)
        << log;
    // A metadata-only file with nothing below it has no data at all.
    ASSERT_EQ(put("/u/h", ""), 0);
    ASSERT_EQ(sys_setxattr("/u/h", "trusted.overlay.metacopy", "", 0, 0), 0);
    EXPECT_EQ(get("/m/h"), "E5");
}

}  // namespace
}  // namespace varnu::overlay_test

namespace varnu::overlay_test {
namespace {

// What readdir reports as an entry's number is what stat reports for it, also for entries
// that were copied up (their number is their lower origin's) and for "..".
TEST_F(Merge, DirectoryEntryNumbersAgreeWithStat)
{
    layers();
    mkdirs({"/l/d", "/u/pure", "/u/pure/sub"});
    ASSERT_EQ(put("/l/d/f", "x"), 0);
    ASSERT_EQ(put("/l/d/g", "y"), 0);
    ASSERT_EQ(put("/u/pure/p", "z"), 0);
    ASSERT_EQ(put("/u/pure/sub/p", "z"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(put("/m/d/f", "changed"), 0);
    EXPECT_EQ(xattr("/u/d", "trusted.overlay.impure"), "y");
    for (const char* dir : {"/m/d", "/m/pure", "/m"}) {
        for (auto& [name, ino] : entries(dir)) {
            // ".." of the mount's root is the root itself; stat crosses to the mount point.
            if (name == ".." && std::string(dir) == "/m")
                continue;
            std::string full = std::string(dir) + "/" + name;
            EXPECT_EQ(ino, ino_of(full.c_str())) << full;
        }
    }
    EXPECT_EQ(ino_of("/m/d/f"), ino_of("/l/d/f"));
    // A copied-up file moved into a directory of the upper layer alone makes it impure; once
    // it is gone again, the next reading drops the mark.
    ASSERT_EQ(sys_rename("/m/d/f", "/m/pure/sub/f"), 0);
    EXPECT_EQ(xattr("/u/pure/sub", "trusted.overlay.impure"), "y");
    for (auto& [name, ino] : entries("/m/pure/sub"))
        if (name == "f")
            EXPECT_EQ(ino, ino_of("/l/d/f"));
    ASSERT_EQ(sys_unlink("/m/pure/sub/f"), 0);
    long fd = sys_open("/m/pure/sub", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(fd, 0);
    alignas(8) char buf[512];
    long first = sys_getdents64(unsigned(fd), buf, sizeof(buf));
    EXPECT_GT(first, 0);
    EXPECT_EQ(xattr("/u/pure/sub", "trusted.overlay.impure"), "E61");
    // Read again from the start by the same open directory: the same entries.
    EXPECT_EQ(lseek_fd(unsigned(fd), 0, 0), 0);
    EXPECT_EQ(sys_getdents64(unsigned(fd), buf, sizeof(buf)), first);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
    EXPECT_EQ(ls("/m/pure/sub"), strings{"p"});
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

}  // namespace
}  // namespace varnu::overlay_test

namespace varnu::overlay_test {
namespace {

// Directories of one real directory are read straight from it, with translated numbers: a
// directory of the upper layer alone in the merged root (its ".." is translated) and one made
// impure by a copied-up file moved in. A descriptor that read such a directory must not keep
// a later reader from seeing a name made in between.
TEST_F(Merge, ARealDirectoryListsANameMadeWhileAnotherDescriptorReadsIt)
{
    layers();
    mkdirs({"/l/d", "/u/pure", "/u/pure/sub"});
    ASSERT_EQ(put("/l/d/f", "x"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(sys_mkdir("/m/new", 0755), 0);
    ASSERT_EQ(put("/m/new/f", "y"), 0);
    ASSERT_EQ(put("/m/d/f", "copied"), 0);
    ASSERT_EQ(sys_rename("/m/d/f", "/m/pure/sub/f"), 0);
    EXPECT_EQ(xattr("/u/pure/sub", "trusted.overlay.impure"), "y");
    for (const char* dir : {"/m/new", "/m/pure/sub"}) {
        long fd = sys_open(dir, O_RDONLY | O_DIRECTORY, 0);
        ASSERT_GE(fd, 0) << dir;
        alignas(8) char buf[512];
        EXPECT_GT(sys_getdents64(unsigned(fd), buf, sizeof(buf)), 0) << dir;
        std::string made = std::string(dir) + "/made";
        ASSERT_EQ(put(made.c_str(), "z"), 0);
        EXPECT_EQ(ls(dir), (strings{"f", "made"})) << dir;
        std::string parent = std::string(dir).substr(0, std::string(dir).rfind('/'));
        for (auto& [name, ino] : entries(dir)) {
            std::string full = name == ".." ? parent : std::string(dir) + "/" + name;
            EXPECT_EQ(ino, ino_of(full.c_str())) << dir << " " << name;
        }
        EXPECT_EQ(sys_close(unsigned(fd)), 0);
    }
    EXPECT_EQ(ino_of("/m/pure/sub/f"), ino_of("/l/d/f"));
    EXPECT_NE(ino_of("/m/pure/sub/f"), ino_of("/u/pure/sub/f"));
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

}  // namespace
}  // namespace varnu::overlay_test

namespace varnu::overlay_test {
namespace {

// Data larger than one copy chunk (1 MiB) arrives whole, and the ancestors keep their times.
TEST_F(Merge, ALargeFileIsCopiedInChunksWithItsAncestorsTimes)
{
    layers();
    mkdirs({"/l/a", "/l/a/b"});
    std::string big(3 * 1024 * 1024 + 123, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + (i * 7 + i / 4096) % 26);
    ASSERT_EQ(put("/l/a/b/big", big), 0);
    stat64_record before = {};
    ASSERT_EQ(sys_lstat64("/l/a", &before), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(put("/m/a/b/big", "!", O_WRONLY | O_APPEND), 0);
    EXPECT_TRUE(get("/u/a/b/big") == big + "!") << "the copied data differs";
    stat64_record after = {};
    ASSERT_EQ(sys_lstat64("/u/a", &after), 0);
    EXPECT_EQ(after.mtime, before.mtime) << "a copied ancestor keeps its lower times";
}

}  // namespace
}  // namespace varnu::overlay_test

namespace varnu::overlay_test {
namespace {

// A merged directory that shows no entries but holds whiteouts can be replaced by a rename;
// one with an entry cannot.
TEST_F(Merge, RenameOverALogicallyEmptyMergedDirectory)
{
    layers();
    mkdirs({"/l/x", "/l/y", "/l/z"});
    ASSERT_EQ(put("/l/x/f", "x"), 0);
    ASSERT_EQ(put("/l/y/g", "y"), 0);
    ASSERT_EQ(put("/l/z/h", "z"), 0);
    ASSERT_EQ(mount_overlay("lowerdir=/l,upperdir=/u,workdir=/w,redirect_dir=on"), 0) << log;
    EXPECT_EQ(sys_rename("/m/y", "/m/z"), -ENOTEMPTY);
    ASSERT_EQ(sys_unlink("/m/x/f"), 0);
    ASSERT_EQ(sys_rename("/m/y", "/m/x"), 0) << log;
    EXPECT_EQ(ls("/m"), (strings{"x", "z"}));
    EXPECT_EQ(ls("/m/x"), strings{"g"});
    EXPECT_EQ(get("/m/x/g"), "y");
    EXPECT_EQ(get("/m/x/f"), "E2");
    EXPECT_TRUE(is_whiteout("/u/y"));
    EXPECT_EQ(ls("/w/work"), strings{}) << "nothing left behind in the work directory";
}

}  // namespace
}  // namespace varnu::overlay_test

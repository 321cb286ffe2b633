// The inodes index (index=on): a copied-up lower hard link stays one inode under all its
// names, with its union link count, through an entry in the work directory's "index"; the
// upper root and the index directory are bound to their layers.
#include "overlay_fixture.h"

namespace varnu::overlay_test {
namespace {

using Index = overlay_fixture;
constexpr const char* indexed = "lowerdir=/l,upperdir=/u,workdir=/w,index=on";

TEST_F(Index, HardLinksStayOneInodeAcrossCopyUp)
{
    layers();
    ASSERT_EQ(put("/l/f", "one"), 0);
    ASSERT_EQ(sys_link("/l/f", "/l/h"), 0);
    ASSERT_EQ(mount_overlay(indexed), 0) << log;
    EXPECT_EQ(ls("/w"), (std::vector<std::string>{"index", "work"}));
    EXPECT_EQ(ino_of("/m/f"), ino_of("/m/h"));
    ASSERT_EQ(put("/m/f", "two"), 0) << log;
    auto entries = ls("/w/index");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size() % 2, 0u);
    EXPECT_GE(entries[0].size(), 42u);
    EXPECT_EQ(get("/m/h"), "two") << "the other name sees the copy";
    EXPECT_EQ(ino_of("/m/f"), ino_of("/m/h"));
    EXPECT_EQ(ino_of("/u/f"), ino_of(("/w/index/" + entries[0]).c_str()));
    EXPECT_FALSE(exists("/u/h"));
    stat64_record st = {};
    ASSERT_EQ(sys_lstat64("/m/h", &st), 0);
    EXPECT_EQ(st.nlink, 2u);
    // Writing through the second name links it to the same upper inode.
    ASSERT_EQ(put("/m/h", "three"), 0);
    EXPECT_EQ(ino_of("/u/h"), ino_of("/u/f"));
    EXPECT_EQ(get("/m/f"), "three");
    ASSERT_EQ(umount(), 0);
    // After a new mount the index is checked and kept.
    ASSERT_EQ(mount_overlay(indexed), 0) << log;
    EXPECT_EQ(ls("/w/index").size(), 1u);
    EXPECT_EQ(get("/m/h"), "three");
    // Removing the last name removes the index entry.
    ASSERT_EQ(sys_unlink("/m/f"), 0);
    ASSERT_EQ(sys_unlink("/m/h"), 0) << log;
    EXPECT_EQ(ls("/w/index"), std::vector<std::string>{});
    EXPECT_EQ(ls("/m"), std::vector<std::string>{});
}

TEST_F(Index, TheUpperRootIsBoundToItsLowerRoot)
{
    layers();
    mkdirs({"/other", "/m2"});
    ASSERT_EQ(mount_overlay(indexed), 0) << log;
    EXPECT_GT(xattr("/u", "trusted.overlay.origin").size(), 21u);
    EXPECT_GT(xattr("/w/index", "trusted.overlay.upper").size(), 21u);
    // In use: a second mount of the same upper directory is refused with the index on.
    log.clear();
    EXPECT_EQ(mount_overlay("lowerdir=/other,upperdir=/u,workdir=/w,index=on", "/m2"), -EBUSY);
    EXPECT_NE(log.find("overlayfs: upperdir is in-use as upperdir/workdir of another mount, mount "
                       "with '-o index=off' to override exclusive upperdir protection.\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(umount(), 0);
    log.clear();
    EXPECT_EQ(mount_overlay("lowerdir=/other,upperdir=/u,workdir=/w,index=on"), -ESTALE);
    EXPECT_NE(log.find("overlayfs: failed to verify upper root origin\n"), std::string::npos)
        << log;
    // Without the index the upper directory may be mounted over anything.
    EXPECT_EQ(mount_overlay("lowerdir=/other,upperdir=/u,workdir=/w"), 0) << log;
}

TEST_F(Index, StaleAndOrphanEntriesAreCleanedAtMount)
{
    layers();
    ASSERT_EQ(mount_overlay(indexed), 0) << log;
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(put("/w/index/#1", "temp"), 0);
    ASSERT_EQ(mount_overlay(indexed), 0) << log;
    EXPECT_EQ(ls("/w/index"), std::vector<std::string>{}) << "a temporary name is stale";
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(put("/w/index/00zz", "bad"), 0);
    EXPECT_EQ(mount_overlay(indexed), -EINVAL) << "a bad name fails the mount";
    EXPECT_NE(log.find("overlayfs: failed index dir cleanup (-22)\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace varnu::overlay_test

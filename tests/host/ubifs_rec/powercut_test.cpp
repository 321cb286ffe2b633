// Power-cut emulation through a mounted file system: with "tst_recovery" on, writes go on
// until an emulated cut tears one and the file system refuses the rest; the next mount, with
// the general, index and file-system checks on, recovers, and what was synced before the cut
// reads back.
#include "../ubifs_vfs/vfs_fixture.h"

#include <varnu/prandom.h>
#include <varnu/writeback.h>

namespace varnu::ubifstest {
namespace {

struct PowerCut : VfsTest, ::testing::WithParamInterface<u32> {};

TEST_P(PowerCut, EmulatedCutThenRecoveringMount)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    ASSERT_FALSE(img.empty());
    const u32 seed = GetParam();
    {
        body([&] {
            ASSERT_NO_FATAL_FAILURE(volume(img));
            ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
            // A synced file, then churn with the cut armed: the cut may come at any call.
            std::vector<u8> synced(10000, 0x3C);
            ASSERT_EQ(create("", "synced"), 0) << log;
            ASSERT_EQ(write("synced", 0, synced), ssize_t(synced.size())) << log;
            ASSERT_EQ(sync_filesystem(sb), 0) << log;
            prandom_seed(seed);
            fs()->dbg->power_cut_calls = 1;
            fs()->dbg->chk_flags |= UBIFS_TST_RCVRY;
            bool cut = false;
            for (int i = 0; i < 400 && !cut; i++) {
                std::string name = "f" + std::to_string(i);
                std::vector<u8> data(size_t(3000 + 997 * (i % 7)), u8(i));
                if (create("", name.c_str()) || write(name, 0, data) < 0 || sync_filesystem(sb))
                    cut = true;
                if (i % 3 == 2 && unlink("", ("f" + std::to_string(i - 1)).c_str()))
                    cut = true;
                cut = cut || dbg_is_power_cut(fs());
            }
            ASSERT_TRUE(dbg_is_power_cut(fs())) << "no emulated cut in the workload";
            EXPECT_TRUE(logged("========== Power cut emulated ==========")) << log;
            unmount();

            ubifs_debug_globals = UBIFS_CHK_GENERAL | UBIFS_CHK_INDEX | UBIFS_CHK_FS;
            log.clear();
            int err = mount("ubi0:rootfs", 0);
            ubifs_debug_globals = 0;
            ASSERT_EQ(err, 0) << log;
            EXPECT_TRUE(logged("recovery needed")) << log;
            EXPECT_TRUE(logged("recovery completed")) << log;
            EXPECT_FALSE(logged("check failed")) << log;
            EXPECT_EQ(contents("synced"), synced);
            // The whole file system is consistent after recovery.
            fs()->dbg->chk_flags = UBIFS_CHK_FS;
            EXPECT_EQ(dbg_verify_fs(fs()), 0) << log;
            fs()->dbg->chk_flags = 0;
            // A new workload runs.
            ASSERT_EQ(create("", "after"), 0) << log;
            ASSERT_EQ(write("after", 0, synced), ssize_t(synced.size())) << log;
            ASSERT_EQ(sync_filesystem(sb), 0) << log;
            unmount();
        });
    }
}

// Each seed is its own draw of where the cut comes.
INSTANTIATE_TEST_SUITE_P(Seeds, PowerCut, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace varnu::ubifstest

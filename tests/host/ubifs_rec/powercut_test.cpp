// Power-cut emulation through a mounted file system: with "tst_recovery" on, writes go on
// until an emulated cut tears one and the file system refuses the rest; the next mount, with
// the general, index and file-system checks on, recovers, and what was synced before the cut
// reads back.
#include "../ubifs_vfs/vfs_fixture.h"

#include <varnu/prandom.h>
#include <varnu/writeback.h>

namespace varnu::ubifstest {
namespace {

struct PowerCut : VfsTest, ::testing::WithParamInterface<u32> {
    // The global check switches the recovering mount uses are clear outside it.
    void TearDown() override
    {
        ubifs_debug_globals = 0;
        VfsTest::TearDown();
    }
};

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
            EXPECT_FALSE(logged("UBIFS assert failed")) << log;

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

// Filling the file system: writes succeed until budgeting refuses with -ENOSPC after making
// room (write-back, garbage collection, commits), the no-space flag is set, nothing else fails,
// the file system stays consistent, and removing a file makes room again.
using Fill = VfsTest;

TEST_F(Fill, WritesUntilBudgetingRefuses)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    ASSERT_FALSE(img.empty());
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        s64 free_before = ubifs_free_space(fs());
        ASSERT_GT(free_before, 0);
        std::vector<u8> chunk(65536, 0xA5);
        int files = 0;
        ssize_t last = 0;
        for (; files < 200; files++) {
            std::string name = "fill" + std::to_string(files);
            ASSERT_EQ(create("", name.c_str()), 0) << log;
            last = write(name, 0, chunk);
            if (last != ssize_t(chunk.size()))
                break;  // a short write: the space ran out in its middle
        }
        ASSERT_LT(files, 200) << "the space never ran out";
        EXPECT_TRUE(last >= 0 || last == -ENOSPC) << last;
        // Whatever the last write managed, the next file has no room: its creation or its
        // data is refused.
        int made = create("", "one_more");
        if (made == 0)
            EXPECT_EQ(write("one_more", 0, chunk), -ENOSPC) << "after " << files << " files\n" << log;
        else
            EXPECT_EQ(made, -ENOSPC) << log;
        EXPECT_GT(s64(files) * 65536, free_before / 2) << "budgeting refused long before the space ran out";
        EXPECT_TRUE(fs()->bi.nospace);
        EXPECT_TRUE(fs()->bi.nospace_rp) << "the root task may use the reserve: no claim may try again";
        EXPECT_LT(ubifs_free_space(fs()), 65536 + 4096);
        EXPECT_FALSE(logged("cannot budget space")) << log;
        EXPECT_FALSE(fs()->ro_error) << log;

        // Removing a file and committing gives the space back.
        ASSERT_EQ(unlink("", "fill0"), 0) << log;
        ASSERT_EQ(unlink("", "fill1"), 0) << log;
        ASSERT_EQ(sync_filesystem(sb), 0) << log;
        EXPECT_EQ(write("fill" + std::to_string(files), 0, chunk), ssize_t(chunk.size())) << log;
        fs()->dbg->chk_flags = UBIFS_CHK_FS;
        EXPECT_EQ(dbg_verify_fs(fs()), 0) << log;
        fs()->dbg->chk_flags = 0;
        unmount();
    });
}

// Overwriting one file many times over the flash's size: the dirt the old copies leave must be
// collected for the writes to go on, and the file reads back as last written.
TEST_F(Fill, OverwritesNeedGarbageCollection)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    ASSERT_FALSE(img.empty());
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        fs()->dbg->chk_flags = UBIFS_CHK_GENERAL;  // GC's order checks on every LEB it sorts
        ASSERT_EQ(create("", "churn"), 0) << log;
        const int size = 768 * 1024;
        std::vector<u8> data(static_cast<size_t>(size));
        for (int i = 0; i < size; i++)
            data[size_t(i)] = u8(i);
        ASSERT_EQ(write("churn", 0, data), ssize_t(size)) << log;
        ASSERT_EQ(sync_filesystem(sb), 0) << log;
        // Every other block each round: the LEBs keep live blocks between dirty ones.
        for (int round = 1; round <= 12; round++) {
            for (int blk = round % 2; blk < size / 4096; blk += 2) {
                std::vector<u8> b(4096, u8(round * 31 + blk));
                ASSERT_EQ(write("churn", s64(blk) * 4096, b), 4096) << "round " << round << "\n" << log;
                std::copy(b.begin(), b.end(), data.begin() + blk * 4096);
            }
            ASSERT_EQ(sync_filesystem(sb), 0) << log;
        }
        EXPECT_GT(fs()->gc_sequence, 0) << "nothing was collected";
        EXPECT_EQ(contents("churn"), data);
        EXPECT_FALSE(logged("goes before")) << log;
        EXPECT_FALSE(fs()->ro_error) << log;
        fs()->dbg->chk_flags = UBIFS_CHK_FS;
        EXPECT_EQ(dbg_verify_fs(fs()), 0) << log;
        fs()->dbg->chk_flags = 0;
        unmount();
        ASSERT_EQ(mount(), 0) << log;
        EXPECT_EQ(contents("churn"), data);
        unmount();
    });
}

// Each seed is its own draw of where the cut comes.
INSTANTIATE_TEST_SUITE_P(Seeds, PowerCut, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace varnu::ubifstest

// A tree made durable long before a power cut survives it whole: directories and files created,
// synced and committed, then a churn of new directories, renames over existing files, removals,
// commits and garbage collection on a small NAND volume until UBIFS's own power-cut emulation
// tears a write. After the recovering mount every index entry leads to a node of its key's
// type inside the written part of a mapped LEB, every durable file reads back, and each durable
// directory takes a new subdirectory.
// The cases of the ubifs_durN binaries: one half of the seeds each (DURABLE_GROUP, set before
// the include), so that the halves run side by side when every binary runs whole.
#pragma once

#include "nand_vfs_fixture.h"

#include <host_random.h>

#include <asm/timex.h>
#include <varnu/prandom.h>

#include "index_check.h"

namespace varnu::ubifstest {
namespace {

constexpr int TREE_LEBS = 20;
constexpr size_t FILL_BYTES = 380 * 1024;
constexpr u8 ALL_CHECKS = UBIFS_CHK_GENERAL | UBIFS_CHK_INDEX | UBIFS_CHK_ORPHANS | UBIFS_CHK_LPROPS | UBIFS_CHK_FS;

const char* const DURABLE_DIRS[] = {"keep", "keep/a", "keep/a/deep", "keep/b", "top"};

struct DurableTree : NandVfsTest, ::testing::WithParamInterface<u32> {
    // One step of the churn; false once the emulated cut refused something.
    bool churn_step(int i)
    {
        std::string dir = "w" + std::to_string(i % 6);
        if (i < 6 && mkdir("", dir.c_str()))
            return false;
        std::string name = "f" + std::to_string(i % 5);
        std::vector<u8> data = pattern(size_t(1000 + 1777 * (i % 4)), u32(500 + i));
        // A new copy renamed over the old one, as editors save.
        if (create(dir, "new") || write(dir + "/new", 0, data) < 0 || rename(dir, "new", dir, name.c_str(), 0))
            return false;
        // A removal; the name may not be there yet.
        if (i % 4 == 3)
            (void)unlink(dir, ("f" + std::to_string((i + 2) % 5)).c_str());
        // fsync writes the journal only: the commits come every seventh step, and between
        // them the journal grows over the LEBs that garbage collection frees.
        if (fsync_file(dir + "/" + name) || fsync_file(dir))
            return false;
        if (i % 7 == 6 && ubifs_commit_now(fs()))
            return false;
        if (i % 3 == 1 && collect())
            return false;
        return !dbg_is_power_cut(fs());
    }
};

TEST_P(DurableTree, SurvivesEmulatedCutsWhole)
{
    std::map<std::string, std::vector<u8>> durable;
    // The commit's choice of the gap method draws from the kernel's generator, the cut from
    // the pseudo-random one: both start from the boot state, not from what earlier cases left.
    random_test_reset();
    host_cycles = 0;
    prandom_seed(GetParam());
    body([&] {
        ASSERT_NO_FATAL_FAILURE(fresh_chip(TREE_LEBS));
        ASSERT_EQ(mount(source.c_str(), 0), 0) << log;
        u32 n = 0;
        for (const char* d : DURABLE_DIRS) {
            ASSERT_EQ(mkdir(parent_of(d), leaf_of(d).c_str()), 0) << d << "\n" << log;
            for (int k = 0; k < 3; k++) {
                std::string rel = std::string(d) + "/file" + std::to_string(k);
                durable[rel] = pattern(size_t(700 + 2100 * k), ++n);
                ASSERT_EQ(create(d, leaf_of(rel).c_str()), 0) << log;
                ASSERT_EQ(write(rel, 0, durable[rel]), ssize_t(durable[rel].size())) << log;
            }
        }
        ASSERT_EQ(sync_filesystem(sb), 0) << log;
        ASSERT_EQ(ubifs_commit_now(fs()), 0) << log;

        // Most of the space taken, so that the churn makes garbage collection run.
        ASSERT_EQ(create("", "fill"), 0) << log;
        ASSERT_EQ(write("fill", 0, pattern(FILL_BYTES, 9)), ssize_t(FILL_BYTES)) << log;
        ASSERT_EQ(sync_filesystem(sb), 0) << log;

        // The cut comes after a number of emulated operations that grows with the seed, so
        // that the draws spread over the churn; from there, at any of them.
        fs()->dbg->power_cut_calls = 1;
        fs()->dbg->power_cut_mode = 2;
        fs()->dbg->power_cut_calls_max = 30 * GetParam();
        fs()->dbg->chk_flags |= UBIFS_TST_RCVRY;
        int steps = 0;
        while (steps < 1000 && churn_step(steps))
            steps++;
        ASSERT_TRUE(dbg_is_power_cut(fs())) << "no emulated cut in " << steps << " steps\n" << log;
        unmount();
        EXPECT_FALSE(logged("UBIFS assert failed")) << "cut after " << steps << " steps\n" << log;

        ubifs_debug_globals = ALL_CHECKS;
        log.clear();
        ASSERT_EQ(mount(source.c_str(), 0), 0) << "cut after " << steps << " steps\n" << log;
        EXPECT_FALSE(fs()->ro_error) << log;
        EXPECT_FALSE(logged("check failed")) << log;
        index_walk_result idx = walk_index_entries(fs());
        EXPECT_EQ(idx.first_fault, "") << "cut after " << steps << " steps, " << idx.entries << " entries walked";
        for (const auto& [rel, data] : durable)
            EXPECT_EQ(contents(rel), data) << rel;
        for (const char* d : DURABLE_DIRS)
            EXPECT_EQ(mkdir(d, "later"), 0) << d << "\n" << log;
        EXPECT_EQ(sync_filesystem(sb), 0) << log;
        EXPECT_FALSE(fs()->ro_error) << log;
        unmount();
    });
}

// Each seed is its own draw of where the cut comes.
constexpr unsigned DURABLE_GROUPS = 2;
constexpr unsigned SEEDS_PER_GROUP = 120 / DURABLE_GROUPS;
INSTANTIATE_TEST_SUITE_P(Seeds, DurableTree,
                         ::testing::Range(1u + DURABLE_GROUP * SEEDS_PER_GROUP, 1u + (DURABLE_GROUP + 1) * SEEDS_PER_GROUP));

}  // namespace
}  // namespace varnu::ubifstest

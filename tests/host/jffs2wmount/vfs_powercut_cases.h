// The cases of the jffs2cutN binaries: one group of the cut cases each (CUT_GROUP, set before
// the include), so that the groups run side by side when every binary runs whole.
#pragma once

#include "vfs_powercut.h"

namespace varnu::jffs2_test {
namespace {

constexpr unsigned CUT_GROUPS = 12;
static_assert((std::size(media) * SHARDS) % CUT_GROUPS == 0);

constexpr int STEPS = 700;

TEST_P(VfsPowerCut, FsyncedFilesSurviveACut)
{
    host::powercut_forker cuts(GetParam().shard, SHARDS);
    cuts.keep_log(&klog);
    const int total = run(cuts, STEPS);
    if (cuts.in_child()) {
        // What the case's end checks, each child checks too.
        TearDown();
        cuts.finish_child();
    }
    // The workload filled the medium several times over: the collector and the eraser ran.
    EXPECT_GT(erases, int(BLOCKS) * 2) << total << " programs and erases";
    EXPECT_GT(cuts.children(), 0u);
    cuts.report(std::string(GetParam().name) + ", " + std::to_string(cuts.seen()) + " programs and erases");
}

// This group's share of every medium's shards.
std::vector<medium_case> group_media()
{
    std::vector<medium_case> all = sharded_media(), group;
    const size_t per_group = all.size() / CUT_GROUPS;
    for (size_t i = CUT_GROUP * per_group; i < (CUT_GROUP + 1) * per_group; i++)
        group.push_back(all[i]);
    return group;
}

INSTANTIATE_TEST_SUITE_P(Media, VfsPowerCut, ::testing::ValuesIn(group_media()), shard_name);

}  // namespace
}  // namespace varnu::jffs2_test

// A file cut short keeps its old bytes on flash until the collector reaches them: whatever is
// written past the new end afterwards must leave zeros in the gap, now and after a fresh scan of
// the same flash, with and without the write buffer.
#include "vfs_fixture.h"

namespace varnu::jffs2_test {
namespace {

struct flash_kind {
    const char* name;
    u32 flags;
};
const flash_kind kinds[] = {
    {"Direct", MTD_BIT_WRITEABLE},
    {"Buffered", 0},  // programmed in 16-byte units through the write buffer
};

struct regrow_case {
    const char* what;
    s64 cut;  // the size truncate(2) leaves
    s64 pos;  // where the later write lands
};
const regrow_case regrows[] = {
    {"in the page of the new end", 100, 200},
    {"in a later page", 100, 5000},
    {"in a later page, the new end on a page boundary", 4096, 9000},
    {"after a cut to nothing", 0, 6000},
    {"on the page the old data ended in", 3000, 8500},
};

struct TruncateThenWrite : Jffs2Write, ::testing::WithParamInterface<flash_kind> {};

TEST_P(TruncateThenWrite, TheGapReadsZerosBeforeAndAfterARemount)
{
    const std::vector<u8> old = pattern(9000, 4);
    const std::vector<u8> fresh = {'n', 'e', 'w'};
    for (const regrow_case& r : regrows) {
        SCOPED_TRACE(r.what);
        flash_image({}, 0x10000, GetParam().flags, true, 0, 16 * 0x10000);
        kmount();
        ASSERT_EQ(create(root(), "f"), 0);
        ASSERT_EQ(write_at(root(), "f", 0, old), 0);
        ASSERT_EQ(truncate(root(), "f", r.cut), 0);
        ASSERT_EQ(write_at(root(), "f", r.pos, fresh), 0);

        std::vector<u8> want(old.begin(), old.begin() + r.cut);
        want.resize(size_t(r.pos), 0);
        want.insert(want.end(), fresh.begin(), fresh.end());
        view_mount();
        EXPECT_TRUE(view("f").data == want) << "through the page cache";
        sb = nullptr;
        remount_read_only();
        entry_view v = view("f");
        ASSERT_EQ(v.size, s64(want.size())) << klog;
        auto bad = std::mismatch(want.begin(), want.end(), v.data.begin());
        EXPECT_EQ(bad.first - want.begin(), s64(want.size())) << "the first wrong byte after the remount";

        flash_drop();
    }
}

INSTANTIATE_TEST_SUITE_P(Flash, TruncateThenWrite, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<flash_kind>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnu::jffs2_test

// Power cuts on the NAND model during an atomic LEB change and the background erase that
// follows it, and during a scrubbing move: the chip dies at every program and erase in turn,
// the one cut torn. After each, the device attaches again and the LEB holds its old contents
// or its new ones, never a mix.
#include "ubi_fixture.h"

namespace varnu::ubitest {
namespace {

constexpr int LEB = PEB - 2 * PAGE;

using PowerCutTest = UbiTest;

TEST_F(PowerCutTest, AtomicLebChangeSurvivesACutAtEveryProgramAndErase)
{
    const auto old_data = pattern(3 * PAGE, 21);
    const auto new_data = pattern(4 * PAGE, 22);
    sim_nand* s = nullptr;
    auto img = ubinize({{0, "v", false, pattern(LEB, 20), 4 * LEB}}, PAGE);
    bool completed = false;
    for (int cut = 0; !completed && cut < 14; cut++) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " programs and erases");
        // A fresh chip each time: after the cut the code runs on against a dead chip (a real
        // cut stops it too), which may leave the chip's bad-block table changed.
        nands.clear();
        s = nand();
        ASSERT_NO_FATAL_FAILURE(flash_image(s->mtd(), img));
        body([&] {
            int num = attach(s->mtd());
            ASSERT_GE(num, 0);
            ubi_device* ubi = ubi_get_device(num);
            ubi_volume* vol = ubi->volumes[0];
            ASSERT_EQ(ubi_eba_atomic_leb_change(ubi, vol, 1, old_data.data(), int(old_data.size())), 0);
            ASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
            // From here on the erasures run in this task, inside the count.
            ubi->dbg.disable_bgt = 1;
            s->model.cut_after = cut;
            int err = ubi_eba_atomic_leb_change(ubi, vol, 1, new_data.data(), int(new_data.size()));
            if (!err)
                err = ubi_wl_flush(ubi, -1, -1);
            completed = !s->model.dead && err == 0;
            num = power_cycle(s, ubi, num);
            ASSERT_GE(num, 0) << log;
            ubi = ubi_get_device(num);
            std::vector<u8> got(new_data.size());
            ASSERT_EQ(ubi_eba_read_leb(ubi, ubi->volumes[0], 1, got.data(), 0, int(got.size()), 0), 0);
            bool is_old = std::equal(old_data.begin(), old_data.end(), got.begin());
            bool is_new = got == new_data;
            EXPECT_TRUE(is_old || is_new) << "a mix of old and new";
            if (completed)
                EXPECT_TRUE(is_new);
            // Every good PEB has its place again: no erase counter was lost.
            int placed = 0;
            for (int i = 0; i < ubi->peb_count; i++)
                placed += ubi->peb_lookup[i] != nullptr;
            EXPECT_EQ(placed, ubi->good_peb_count);
            ubi_device_put(ubi);
            EXPECT_EQ(detach(num), 0);
        });
        log.clear();
    }
    EXPECT_TRUE(completed) << "the change never ran to its end";
}

// The same for a scrubbing move: the copy lands on a new PEB with copy_flag set and its data
// CRC, then the source is erased. Cut anywhere, the LEB keeps its contents.
TEST_F(PowerCutTest, ScrubbingMoveSurvivesACutAtEveryProgramAndErase)
{
    const auto data = pattern(2 * PAGE, 30);  // the copy moves just these two pages
    auto img = ubinize({{0, "v", false, data, 4 * LEB}}, PAGE);
    bool completed = false;
    for (int cut = 0; !completed && cut < 14; cut++) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " programs and erases");
        nands.clear();
        sim_nand* s = nand();
        ASSERT_NO_FATAL_FAILURE(flash_image(s->mtd(), img));
        int source = -1;
        body([&] {
            int num = attach(s->mtd());
            ASSERT_GE(num, 0);
            ubi_device* ubi = ubi_get_device(num);
            ASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
            ubi->dbg.disable_bgt = 1;
            source = ubi->volumes[0]->eba_tbl->entries[0].pnum;
            s->model.cut_after = cut;
            int err = ubi_wl_scrub_peb(ubi, source);
            if (!err)
                err = ubi_wl_flush(ubi, -1, -1);
            completed = !s->model.dead && err == 0;
            if (completed)
                EXPECT_NE(ubi->volumes[0]->eba_tbl->entries[0].pnum, source);
            num = power_cycle(s, ubi, num);
            ASSERT_GE(num, 0) << log;
            ubi = ubi_get_device(num);
            std::vector<u8> got(data.size());
            EXPECT_EQ(ubi_eba_read_leb(ubi, ubi->volumes[0], 0, got.data(), 0, int(got.size()), 0), 0);
            EXPECT_EQ(got, data);
            ubi_device_put(ubi);
            EXPECT_EQ(detach(num), 0);
        });
        log.clear();
    }
    EXPECT_TRUE(completed) << "the move never ran to its end";
}

}  // namespace
}  // namespace varnu::ubitest

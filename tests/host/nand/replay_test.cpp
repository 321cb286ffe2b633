// The benchmarks' record and replay of the model-side work (nand_replay.h): the replay drives
// the same bus as the recorded operations did and computes and checks as many ECC codes; a
// record that overflowed is refused; stopping gives the ECC engine its own routines back.
#include "nand_fixture.h"

#include <varnu/errno.h>

#include "../../kernel/mtd/models/nand_replay.h"

namespace varnu::test {
namespace {

struct NandReplay : NandTest {
    nand_recorder rec;
    void TearDown() override
    {
        nand_recorder_release(&rec);
        NandTest::TearDown();
    }
};

TEST_F(NandReplay, TheReplayDrivesTheSameBusAndEccWork)
{
    make();
    ASSERT_EQ(scan(), 0);
    mtd_device* mtd = sim->mtd();
    auto data = pattern(4096, 3);
    size_t retlen;
    sim->ctrl.ntrace = 0;
    const u32 ops_before = sim->ctrl.operations;
    ASSERT_TRUE(nand_recorder_start(&rec, &sim->chip, &sim->ctrl, 4096));
    // A block far past the scratch chip's one: its rows wrap there.
    const u64 at = 40 * 0x20000ull;
    erase_info e = {at, 0x20000, 0};
    ASSERT_EQ(mtd_erase(mtd, &e), 0);
    ASSERT_EQ(mtd_write(mtd, at, 4096, &retlen, data.data()), 0);
    std::vector<u8> back(4096);
    ASSERT_EQ(mtd_read(mtd, at, 4096, &retlen, back.data()), 0);
    u8 part[100];
    ASSERT_EQ(mtd_read(mtd, at + 2048 + 300, 100, &retlen, part), 0);  // one 256-byte step
    nand_recorder_stop(&rec);
    EXPECT_EQ(back, data);
    const u32 ops = sim->ctrl.operations - ops_before;
    // Two pages written, two read whole and one step read alone.
    EXPECT_EQ(nand_replay_count(&rec, 'c'), 2u * 8 + 2 * 8 + 1);
    EXPECT_EQ(nand_replay_count(&rec, 'x'), 2u * 8 + 1);
    EXPECT_EQ(nand_replay_count(&rec, 'O'), ops);
    ASSERT_LT(sim->ctrl.ntrace, 512u);

    auto replayed = std::make_unique<nand_model_ctrl>();
    ASSERT_TRUE(nand_replay(&rec, false, replayed.get()));
    EXPECT_EQ(replayed->operations, ops);
    ASSERT_EQ(replayed->ntrace, sim->ctrl.ntrace);
    for (u32 i = 0; i < replayed->ntrace; i++) {
        EXPECT_EQ(replayed->trace[i].kind, sim->ctrl.trace[i].kind) << "event " << i;
        EXPECT_EQ(replayed->trace[i].value, sim->ctrl.trace[i].value) << "event " << i;
    }
    // Walking the record runs nothing.
    replayed = std::make_unique<nand_model_ctrl>();
    ASSERT_TRUE(nand_replay(&rec, true, replayed.get()));
    EXPECT_EQ(replayed->operations, 0u);
    EXPECT_EQ(replayed->ntrace, 0u);
}

TEST_F(NandReplay, AnOverflowedRecordIsRefusedAndStoppingRestoresTheEngine)
{
    make();
    ASSERT_EQ(scan(), 0);
    mtd_device* mtd = sim->mtd();
    std::vector<u8> back(2048);
    size_t retlen;
    ASSERT_TRUE(nand_recorder_start(&rec, &sim->chip, &sim->ctrl, 8));
    EXPECT_NE(sim->chip.ecc.calculate, &nand_calculate_ecc);
    ASSERT_EQ(mtd_read(mtd, 0x40000, 2048, &retlen, back.data()), 0);
    nand_recorder_stop(&rec);
    EXPECT_TRUE(rec.log.overflow);
    EXPECT_FALSE(nand_replay(&rec, false));
    EXPECT_EQ(nand_replay_cost(&rec), -1);
    EXPECT_EQ(sim->chip.ecc.calculate, &nand_calculate_ecc);
    EXPECT_EQ(sim->chip.ecc.correct, &nand_correct_data);
    const u32 len = rec.log.len;
    ASSERT_EQ(mtd_read(mtd, 0x40000, 2048, &retlen, back.data()), 0);
    EXPECT_EQ(rec.log.len, len);
}

}  // namespace
}  // namespace varnu::test

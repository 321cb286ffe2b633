// The instruction parser, the generic NAND layer's positions and block-status table, and the
// basic operations as the bus carries them.
#include "nand_fixture.h"

#include <varnu/errno.h>
#include <varnu/mtd/nand.h>

#include <vector>

namespace varnu::test {
namespace {

// ---- the parser ----
struct piece {
    // start and len describe the last instruction of the piece alone: address cycles for an
    // address instruction, bytes for a data one.
    u32 ninstrs, start, len;
};
// The parser calls plain functions with no context argument, so results travel through this shared
// vector; a test clears it before each run whose pieces it counts.
std::vector<piece> pieces;
// Looks at the last instruction because that is where a split shows. Use it for patterns that end
// in an address or data instruction, as anything else would be queried as data. Returning 0 lets
// the parser go on to the next piece.
int record_piece(nand_chip*, const nand_subop* subop)
{
    u32 last = subop->ninstrs - 1;
    u32 len = subop->instrs[last].type == NAND_INSTR_ADDR ? nand_subop_get_num_addr_cyc(subop, last)
                                                           : nand_subop_get_data_len(subop, last);
    u32 start = subop->instrs[last].type == NAND_INSTR_ADDR ? nand_subop_get_addr_start_off(subop, last)
                                                             : nand_subop_get_data_start_off(subop, last);
    pieces.push_back({subop->ninstrs, start, len});
    return 0;
}
// Pushes 99, an instruction count no operation here reaches, so a wrongly chosen pattern stands
// out in the result.
int other_piece(nand_chip*, const nand_subop*)
{
    pieces.push_back({99, 0, 0});
    return 0;
}

// n means cycles for an address and bytes for data. No buffer is attached, which is enough because
// the callbacks look at offsets and lengths only.
nand_op_instr instr(u32 type, u32 n = 0)
{
    nand_op_instr i = {};
    i.type = type;
    if (type == NAND_INSTR_ADDR)
        i.ctx.addr.naddrs = n;
    else
        i.ctx.data.len = n;
    return i;
}

// 5000 bytes against a limit of 2048 give 2048 + 2048 + 904, with each start being the sum of the
// lengths before it.
TEST(Parser, LongDataIsSplitAtThePatternsLimit)
{
    static const nand_op_parser_pattern_elem elems[] = {{NAND_INSTR_DATA_IN, false, 2048}};
    static const nand_op_parser_pattern pats[] = {{elems, 1, record_piece}};
    const nand_op_parser parser = {pats, 1};
    nand_op_instr ops[] = {instr(NAND_INSTR_DATA_IN, 5000)};
    nand_operation op = {0, ops, 1};
    pieces.clear();
    ASSERT_EQ(nand_op_parser_exec_op(nullptr, &parser, &op, false), 0);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].start, 0u);
    EXPECT_EQ(pieces[0].len, 2048u);
    EXPECT_EQ(pieces[1].start, 2048u);
    EXPECT_EQ(pieces[1].len, 2048u);
    EXPECT_EQ(pieces[2].start, 4096u);
    EXPECT_EQ(pieces[2].len, 904u);
}

TEST(Parser, SplitAddressesCountTheirCycles)
{
    static const nand_op_parser_pattern_elem elems[] = {{NAND_INSTR_CMD, false, 0}, {NAND_INSTR_ADDR, false, 2}};
    // After the first piece the command is used up, so the rest of the address needs a pattern
    // that starts with an address: cycles 0-1 go with the command, 2-3 and then 4 alone go through
    // this one.
    static const nand_op_parser_pattern_elem tail[] = {{NAND_INSTR_ADDR, false, 2}};
    static const nand_op_parser_pattern pats[] = {{elems, 2, record_piece}, {tail, 1, record_piece}};
    const nand_op_parser parser = {pats, 2};
    nand_op_instr ops[] = {instr(NAND_INSTR_CMD), instr(NAND_INSTR_ADDR, 5)};
    nand_operation op = {0, ops, 2};
    pieces.clear();
    ASSERT_EQ(nand_op_parser_exec_op(nullptr, &parser, &op, false), 0);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].ninstrs, 2u);
    EXPECT_EQ(pieces[0].len, 2u);
    EXPECT_EQ(pieces[0].start, 0u);
    EXPECT_EQ(pieces[2].len, 1u);
    EXPECT_EQ(pieces[2].start, 4u);
}

TEST(Parser, TiesKeepTheFirstPatternAndNothingMatchingIsRefused)
{
    // A limit of 0 leaves an instruction whole, so all three instructions fit in one piece and
    // both patterns match equally well.
    static const nand_op_parser_pattern_elem three[] = {
        {NAND_INSTR_CMD, false, 0}, {NAND_INSTR_ADDR, false, 0}, {NAND_INSTR_DATA_IN, true, 0}};
    static const nand_op_parser_pattern pats[] = {{three, 3, record_piece}, {three, 3, other_piece}};
    const nand_op_parser parser = {pats, 2};
    nand_op_instr ops[] = {instr(NAND_INSTR_CMD), instr(NAND_INSTR_ADDR, 1), instr(NAND_INSTR_DATA_IN, 4)};
    nand_operation op = {0, ops, 3};
    pieces.clear();
    ASSERT_EQ(nand_op_parser_exec_op(nullptr, &parser, &op, false), 0);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].ninstrs, 3u);
    pieces.clear();
    EXPECT_EQ(nand_op_parser_exec_op(nullptr, &parser, &op, true), 0);  // check only
    EXPECT_TRUE(pieces.empty());
    // No pattern has a wait element, so the operation is refused before any callback runs.
    nand_op_instr wait[] = {instr(NAND_INSTR_WAITRDY)};
    nand_operation bad = {0, wait, 1};
    EXPECT_EQ(nand_op_parser_exec_op(nullptr, &parser, &bad, false), -ENOTSUPP);
    EXPECT_TRUE(pieces.empty());
}

// ---- the generic layer ----
struct Nanddev : ::testing::Test {
    nand_device nand{};
    // The tests of this fixture exercise positions and the status table, not erasing or marking,
    // so these stubs just report success.
    static int dummy_erase(nand_device*, const nand_pos*) { return 0; }
    static int dummy_markbad(nand_device*, const nand_pos*) { return 0; }
    static bool dummy_isbad(nand_device*, const nand_pos*) { return false; }
    const nand_device_ops ops = {dummy_erase, dummy_markbad, dummy_isbad};
    // Call first in each test. Blocks are 64 pages of 2048 bytes, 128 KiB; 20 is the bad block
    // allowance of one LUN, and there is one LUN per target.
    void setup(u32 targets, u32 blocks)
    {
        nand.memorg = {1, 2048, 64, 64, blocks, 20, 1, 1, targets};
        ASSERT_EQ(nanddev_init(&nand, &ops, nullptr), 0);
    }
    void TearDown() override { nanddev_cleanup(&nand); }
};

TEST_F(Nanddev, StatusEntriesStraddleWordsWithoutTouchingTheirNeighbours)
{
    setup(1, 64);
    // Entries take 3 bits, so entry 9 sits in bits 27-29 of word 0, entry 10 in bits 30-32 and
    // entry 11 in bits 1-3 of word 1. Entry 10 is written last so that damage to either neighbour
    // would show.
    ASSERT_EQ(nanddev_bbt_set_block_status(&nand, 9, NAND_BBT_BLOCK_GOOD), 0);
    ASSERT_EQ(nanddev_bbt_set_block_status(&nand, 11, NAND_BBT_BLOCK_RESERVED), 0);
    ASSERT_EQ(nanddev_bbt_set_block_status(&nand, 10, NAND_BBT_BLOCK_FACTORY_BAD), 0);
    EXPECT_EQ(nand.bbt_cache[0] >> 30, 0u);  // 4 = 0b100: bits 30-31 clear, bit 0 of word 1 set
    EXPECT_EQ(nand.bbt_cache[1] & 1, 1u);
    EXPECT_EQ(nanddev_bbt_get_block_status(&nand, 10), NAND_BBT_BLOCK_FACTORY_BAD);
    EXPECT_EQ(nanddev_bbt_get_block_status(&nand, 9), NAND_BBT_BLOCK_GOOD);
    EXPECT_EQ(nanddev_bbt_get_block_status(&nand, 11), NAND_BBT_BLOCK_RESERVED);
    // Valid entries are 0 to 63; 64 is the first one past the end.
    EXPECT_EQ(nanddev_bbt_get_block_status(&nand, 64), -ERANGE);
    EXPECT_EQ(nanddev_bbt_set_block_status(&nand, 64, 1), -ERANGE);
}

TEST_F(Nanddev, OffsetsAndPositionsConvertBothWays)
{
    setup(2, 1024);
    EXPECT_EQ(nand.mtd.size, u64(256) << 20);
    // A target holds 1024 blocks of 128 KiB, 128 MiB, so this is target 1, block 3, page 5, byte
    // 16.
    u64 offs = (u64(128) << 20) + 3 * 0x20000 + 5 * 2048 + 16;
    nand_pos pos;
    EXPECT_EQ(nanddev_offs_to_pos(&nand, offs, &pos), 16u);
    EXPECT_EQ(pos.target, 1u);
    EXPECT_EQ(pos.lun, 0u);
    EXPECT_EQ(pos.eraseblock, 3u);
    EXPECT_EQ(pos.page, 5u);
    // A position stops at the page; the 16 bytes inside it come back as the return value above and
    // are lost here.
    EXPECT_EQ(nanddev_pos_to_offs(&nand, &pos), offs - 16);
    // The whole device spans two LUNs with 20 allowed bad blocks each.
    EXPECT_EQ(nanddev_mtd_max_bad_blocks(&nand.mtd, 0, u64(256) << 20), 40);
}

// ---- operations on the bus ----
struct Ops : NandTest {
    void SetUp() override
    {
        NandTest::SetUp();
        make();
        ASSERT_EQ(scan(), 0);
        // The scan has already used the bus; dropping its events makes a trace start with the
        // test's own operation.
        sim->ctrl.ntrace = 0;
    }
    // Renders each event as its kind letter and hex value. The buffer suffices: a letter, at most
    // 8 hex digits, a space and the terminator take 11 bytes.
    std::string trace() const
    {
        std::string s;
        char b[16];
        for (u32 i = 0; i < sim->ctrl.ntrace; i++) {
            snprintf(b, sizeof(b), "%c%x ", sim->ctrl.trace[i].kind, sim->ctrl.trace[i].value);
            s += b;
        }
        return s;
    }
};

TEST_F(Ops, APageReadSendsColumnAndRowCyclesThenStarts)
{
    u8 oob[64];
    nand_select_target(&sim->chip, 0);
    ASSERT_EQ(nand_read_page_op(&sim->chip, 0x123, 2048, oob, 64), 0);
    // Low bytes go first: column 2048 is 0x800, sent as 0 and 8, and row 0x123 as 23 and 1. R40 is
    // the 64 bytes read, in hex.
    EXPECT_EQ(trace(), "C0 A0 A8 A23 A1 C30 B1 R40 ");
    // 2048 + 65 runs one byte past the 2112 bytes of page and OOB.
    EXPECT_EQ(nand_read_page_op(&sim->chip, 0, 2048, oob, 65), -EINVAL);
    EXPECT_EQ(nand_readid_op(&sim->chip, 0, nullptr, 0), 0);
    // Forces a third row cycle, which is 0 for row 0x123. With no length asked for, the trace ends
    // at the wait and has no R event.
    sim->chip.options |= NAND_OPT_ROW_ADDR_3;
    sim->ctrl.ntrace = 0;
    ASSERT_EQ(nand_read_page_op(&sim->chip, 0x123, 0, nullptr, 0), 0);
    EXPECT_EQ(trace(), "C0 A0 A0 A23 A1 A0 C30 B1 ");
    nand_deselect_target(&sim->chip);
}

TEST_F(Ops, AFailedEraseStatusIsAnIoError)
{
    nand_select_target(&sim->chip, 0);
    sim->model.fail_erase_block = 3;
    EXPECT_EQ(nand_erase_op(&sim->chip, 3), -EIO);
    // The failure belongs to block 3 and does not carry over to the next erase.
    EXPECT_EQ(nand_erase_op(&sim->chip, 2), 0);
    // Changes the chip record alone, to reach the column check; a 16-bit bus addresses columns in
    // words, so byte 3 has no address.
    sim->chip.options |= NAND_OPT_BUS16;
    EXPECT_EQ(nand_read_page_op(&sim->chip, 0, 3, nullptr, 0), -EINVAL);  // odd column on 16 bits
    sim->chip.options &= ~NAND_OPT_BUS16;
    nand_deselect_target(&sim->chip);
}

}  // namespace
}  // namespace varnu::test

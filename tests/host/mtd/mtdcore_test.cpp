// The MTD checking wrappers: the order of their checks, the outputs they reset before any
// check, the bit-flip threshold, the OOB request bounds, the writev fallback, the buffer
// allocator's sizes, and the OOB layout and pairing helpers.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <varnu/errno.h>
#include <varnu/mtd/mtd.h>
#include <varnu/slab.h>

#include "../../kernel/mtd/models/ram_flash.h"

namespace varnu::test {
namespace {

// Runs the wrappers against a RAM-backed 256 KiB flash with 64 KiB erase blocks, and against a
// bare record whose OOB slot just counts its calls. SetUp builds a fresh flash for every test, so
// a test may overwrite the record's sizes, flags and slots, or inject errors, between two calls
// without harm to the next test. Return codes are paired with the flash's erase and write
// counters, which show whether a request got as far as the driver. The OOB layout and pairing
// tests plug small callbacks into the same record and check the arithmetic done around them.
struct Wrappers : ::testing::Test {
    ram_flash rf{};
    void SetUp() override { ASSERT_EQ(ram_flash_init(&rf, "rf", 0x40000, 0x10000, 1, 0, nullptr), 0); }
    void TearDown() override { ram_flash_release(&rf); }
    mtd_device* mtd() { return &rf.mtd; }
};

TEST_F(Wrappers, EraseChecksInOrderAndAlwaysResetsFailedAt)
{
    // Some rows break two rules at once to fix the order of the checks. The first has no erase
    // size and also starts at 0x80000 on a 0x40000 device, so -ENOTSUPP instead of -EINVAL shows
    // which check runs first.
    struct row {
        const char* what;
        u32 erasesize;
        u32 flags;
        u64 addr, len;
        int expected;
        unsigned erases;
    } rows[] = {
        {"no erase size is checked before the range", 0, MTD_WRITEABLE, 0x80000, 0x10000, -ENOTSUPP, 0},
        {"range past the end", 0x10000, MTD_WRITEABLE, 0x30000, 0x20000, -EINVAL, 0},
        {"offset at the size", 0x10000, MTD_WRITEABLE, 0x40000, 0, -EINVAL, 0},
        {"read-only device", 0x10000, 0, 0, 0x10000, -EROFS, 0},
        {"read-only beats the zero length", 0x10000, 0, 0, 0, -EROFS, 0},
        {"zero length does not reach the driver", 0x10000, MTD_WRITEABLE, 0x10000, 0, 0, 0},
        {"a block", 0x10000, MTD_WRITEABLE, 0x10000, 0x10000, 0, 1},
    };
    for (const row& r : rows) {
        rf.mtd.erasesize = r.erasesize;
        rf.mtd.flags = r.flags;
        rf.erases = 0;
        // The 1234 seeds failed_at with a value the wrapper has to replace, so an early return
        // that forgot the reset would show up.
        erase_info ei = {r.addr, r.len, 1234};
        EXPECT_EQ(mtd_erase(mtd(), &ei), r.expected) << r.what;
        EXPECT_EQ(ei.failed_at, MTD_FAIL_ADDR_UNKNOWN) << r.what;
        EXPECT_EQ(rf.erases, r.erases) << r.what;
    }
}

TEST_F(Wrappers, ReadUpToTheEndIsAllowedOneByteMoreIsNot)
{
    u8 buf[16];
    size_t retlen = 99;
    EXPECT_EQ(mtd_read(mtd(), 0x40000 - 16, 16, &retlen, buf), 0);
    EXPECT_EQ(retlen, 16u);
    // 0x40000 - 15 + 16 is 0x40001, one past the end. retlen still holds 16 from the read before,
    // so the 0 proves that a refused read clears it.
    EXPECT_EQ(mtd_read(mtd(), 0x40000 - 15, 16, &retlen, buf), -EINVAL);
    EXPECT_EQ(retlen, 0u);
    // The offset plus a length of 1 wraps to 0, so a range check that merely compared the sum with
    // the size would let this through.
    EXPECT_EQ(mtd_read(mtd(), u64(-1), 1, &retlen, buf), -EINVAL);
}

TEST_F(Wrappers, CorrectedBitsAtTheThresholdReportEucleanWithValidData)
{
    memcpy(rf.mem + 0x100, "flash", 5);
    // The injected count equals the threshold, which pins the comparison as "at or above": 3 of 3
    // reports, and 2 of 3 further down does not.
    rf.read_bitflips = 3;
    rf.mtd.bitflip_threshold = 3;
    u8 buf[5] = {};
    size_t retlen = 0;
    rf.mtd.ecc_strength = 4;
    // -EUCLEAN is a success with a warning: the length and the bytes are complete, so a caller
    // must not throw the data away.
    EXPECT_EQ(mtd_read(mtd(), 0x100, 5, &retlen, buf), -EUCLEAN);
    EXPECT_EQ(retlen, 5u);
    EXPECT_EQ(memcmp(buf, "flash", 5), 0);
    rf.read_bitflips = 2;
    EXPECT_EQ(mtd_read(mtd(), 0x100, 5, &retlen, buf), 0);
    rf.read_bitflips = 3;
    rf.mtd.ecc_strength = 0;  // no ECC reporting: corrected bits mean nothing
    EXPECT_EQ(mtd_read(mtd(), 0x100, 5, &retlen, buf), 0);
}

TEST_F(Wrappers, OobRequestsNeedAnOobSlot)
{
    u8 data[4], oob[4];
    mtd_oob_ops ops = {};
    ops.data_buf = data;
    ops.data_len = 4;
    ops.oob_buf = oob;
    ops.oob_len = 4;
    // A non-zero oobsize makes sure the refusals come from the missing slot and not from a device
    // without an OOB area.
    rf.mtd.oobsize = 16;
    EXPECT_EQ(mtd_read_oob(mtd(), 0, &ops), -EOPNOTSUPP);
    EXPECT_EQ(mtd_write_oob(mtd(), 0, &ops), -EOPNOTSUPP);
    ops.oob_buf = nullptr;  // no OOB buffer: its length is dropped and the plain slot serves
    EXPECT_EQ(mtd_read_oob(mtd(), 0, &ops), 0);
    // The wrapper writes the dropped length back into the caller's ops, so whoever reuses the
    // struct for an OOB request has to set oob_len again.
    EXPECT_EQ(ops.oob_len, 0u);
    EXPECT_EQ(ops.data_done, 4u);
}

// A page device with an OOB slot that only records what it was asked.
struct OobBounds : ::testing::Test {
    mtd_device dev{};
    // Static because the slot is a plain function pointer with no access to the fixture; SetUp
    // zeroes it for each test.
    static int calls;
    static int fake_read_oob(mtd_device*, u64, mtd_oob_ops* ops)
    {
        calls++;
        return 0;
    }
    void SetUp() override
    {
        dev.size = 4 * 2048;
        dev.writesize = 2048;
        // The log2 of writesize (1 << 11 = 2048); change the two together.
        dev.write_shift = 11;
        dev.oobsize = 64;
        // Smaller than oobsize on purpose: the automatic mode is bounded by these 38 bytes a page,
        // the place and raw modes by the full 64.
        dev.oobavail = 38;
        dev.flags = MTD_WRITEABLE;
        dev.read_oob = fake_read_oob;
        calls = 0;
    }
    int read(u64 from, u32 mode, u32 offset, u32 len)
    {
        static u8 oob[4096];
        mtd_oob_ops ops = {};
        ops.mode = mode;
        ops.oob_buf = oob;
        ops.oob_offset = offset;
        ops.oob_len = len;
        return mtd_read_oob(&dev, from, &ops);
    }
};
int OobBounds::calls;

TEST_F(OobBounds, TheOffsetAndLengthStayInsideThePagesLeft)
{
    // The length limit is pages left times bytes per page, minus the offset. From 0 in automatic
    // mode that is 4 * 38 - 37 = 115, so 115 passes and 116 fails. From 2048 three pages remain,
    // so 192 passes and 193 fails.
    struct row {
        u64 from;
        u32 mode, offset, len;
        int expected;
    } rows[] = {
        {0, MTD_OPS_AUTO_OOB, 38, 1, -EINVAL},           // offset equal to oobavail
        {0, MTD_OPS_AUTO_OOB, 37, 4 * 38 - 37, 0},       // exactly the maximum
        {0, MTD_OPS_AUTO_OOB, 37, 4 * 38 - 36, -EINVAL},
        {2048, MTD_OPS_PLACE_OOB, 0, 3 * 64, 0},         // three pages left
        {2048, MTD_OPS_PLACE_OOB, 0, 3 * 64 + 1, -EINVAL},
        {0, MTD_OPS_RAW, 64, 1, -EINVAL},
        {u64(-2048), MTD_OPS_RAW, 0, 1, -EINVAL},        // negative offset
    };
    for (const row& r : rows)
        EXPECT_EQ(read(r.from, r.mode, r.offset, r.len), r.expected) << r.from << " " << r.offset << " " << r.len;
    // Two rows expect success, so a count of 2 shows that the refused requests stopped before the
    // driver.
    EXPECT_EQ(calls, 2);
}

TEST_F(Wrappers, BlockQueriesWithoutSlotsAndAtTheEnd)
{
    // Without a slot the queries answer 0, while the operations that would change something report
    // -EOPNOTSUPP. The range is still checked, as the query at 0x40000 shows.
    EXPECT_EQ(mtd_block_isbad(mtd(), 0), 0);
    EXPECT_EQ(mtd_block_isreserved(mtd(), 0x30000), 0);
    EXPECT_EQ(mtd_block_isbad(mtd(), 0x40000), -EINVAL);
    EXPECT_EQ(mtd_block_markbad(mtd(), 0), -EOPNOTSUPP);
    EXPECT_EQ(mtd_lock(mtd(), 0, 1), -EOPNOTSUPP);
    size_t retlen = 7;
    // virt and phys start out non-zero so that the reset is visible even though the request fails:
    // 0x3ffff + 2 is one byte past the end.
    void* virt = &retlen;
    u64 phys = 5;
    EXPECT_EQ(mtd_point(mtd(), 0x3ffff, 2, &retlen, &virt, &phys), -EINVAL);
    EXPECT_EQ(retlen, 0u);
    EXPECT_EQ(virt, nullptr);
    EXPECT_EQ(phys, 0u);
}

TEST_F(Wrappers, WritevWithoutASlotSkipsEmptyVectorsAndStopsAtAFailure)
{
    static u8 a[512], b[512];
    memset(a, 0x11, sizeof(a));
    memset(b, 0x22, sizeof(b));
    // An empty vector stands before each full one. The fallback issues one driver write per
    // non-empty vector, so there are two writes, and b lands at 0x1000 + 512 = 0x1200.
    mtd_kvec vecs[] = {{a, 0}, {a, 512}, {b, 0}, {b, 512}};
    size_t retlen = 0;
    EXPECT_EQ(mtd_writev(mtd(), vecs, 4, 0x1000, &retlen), 0);
    EXPECT_EQ(retlen, 1024u);
    EXPECT_EQ(rf.writes, 2u);
    EXPECT_EQ(rf.mem[0x1000], 0x11);
    EXPECT_EQ(rf.mem[0x1200], 0x22);
    rf.write_error = -EIO;
    EXPECT_EQ(mtd_writev(mtd(), vecs, 4, 0x2000, &retlen), -EIO);
    EXPECT_EQ(retlen, 0u);
    // The counter goes from 2 to 3, not to 4: after the first failing write the remaining vector
    // is not tried.
    EXPECT_EQ(rf.writes, 3u);
    rf.mtd.flags = 0;
    EXPECT_EQ(mtd_writev(mtd(), vecs, 4, 0, &retlen), -EROFS);
}

TEST_F(Wrappers, TheBufferAllocatorClampsAndKeepsItsFloor)
{
    // size is both input and output: the caller must take the value left here as the real length
    // of the buffer, as 16 MiB comes back as 4 MiB.
    size_t size = 16 << 20;
    void* p = mtd_kmalloc_up_to(mtd(), &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, size_t(4 << 20));  // clamped, and the host heap gives it at once
    kfree(p);
    rf.mtd.writesize = 128 << 10;
    size = 64 << 10;  // below the floor of one write unit: one plain attempt
    p = mtd_kmalloc_up_to(mtd(), &size);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(size, size_t(64 << 10));
    kfree(p);
}

int otp_wrote_nothing(mtd_device*, u64, size_t, size_t* retlen, const u8*)
{
    *retlen = 0;
    // Success with a count of zero is the case the wrapper has to translate, since the return code
    // alone hides that nothing was stored.
    return 0;
}

TEST_F(Wrappers, AUserOtpWriteThatWritesNothingIsFull)
{
    size_t retlen = 5;
    u8 b = 0;
    EXPECT_EQ(mtd_write_user_prot_reg(mtd(), 0, 1, &retlen, &b), -EOPNOTSUPP);
    EXPECT_EQ(retlen, 0u);
    rf.mtd.write_user_prot_reg = otp_wrote_nothing;
    EXPECT_EQ(mtd_write_user_prot_reg(mtd(), 0, 1, &retlen, &b), -ENOSPC);
    // A request for zero bytes also ends with a count of zero but is no error, so the "full" rule
    // has to depend on the requested length.
    EXPECT_EQ(mtd_write_user_prot_reg(mtd(), 0, 0, &retlen, &b), 0);
}

// The large-page Hamming layout of a 64-byte OOB with 24 ECC bytes: ECC at 40..63, free at
// 2..39; and a split layout to walk across sections.
int split_ecc(mtd_device*, int section, oob_region* r)
{
    // -ERANGE is how a layout says that there are no more sections; the helpers' walks end on it.
    // The two sections cover OOB bytes 4..6 and 10..14, eight ECC bytes in all.
    if (section > 1)
        return -ERANGE;
    *r = section == 0 ? oob_region{4, 3} : oob_region{10, 5};
    return 0;
}
int split_free(mtd_device*, int section, oob_region* r)
{
    if (section > 0)
        return -ERANGE;
    *r = {20, 6};
    return 0;
}
const oob_layout_ops split_layout = {split_ecc, split_free};

TEST_F(Wrappers, OobLayoutHelpersWalkSectionsInOrder)
{
    EXPECT_EQ(mtd_ooblayout_count_eccbytes(mtd()), -ENOTSUPP);
    rf.mtd.oob_layout = &split_layout;
    EXPECT_EQ(mtd_ooblayout_count_eccbytes(mtd()), 8);
    EXPECT_EQ(mtd_ooblayout_count_freebytes(mtd()), 6);
    int section = -1;
    oob_region r;
    // ECC bytes 0..2 sit in section 0, so byte 4 is the second byte of section 1. The region comes
    // back trimmed to start at that byte: offset 10 + 1 = 11, length 5 - 1 = 4.
    ASSERT_EQ(mtd_ooblayout_find_eccregion(mtd(), 4, &section, &r), 0);
    EXPECT_EQ(section, 1);
    EXPECT_EQ(r.offset, 11u);
    EXPECT_EQ(r.length, 4u);
    EXPECT_EQ(mtd_ooblayout_find_eccregion(mtd(), 8, &section, &r), -ERANGE);

    u8 oob[32];
    // Every byte holds its own offset, so the gathered values tell directly where they were read
    // from.
    for (int i = 0; i < 32; i++)
        oob[i] = u8(i);
    u8 ecc[8] = {};
    ASSERT_EQ(mtd_ooblayout_get_eccbytes(mtd(), ecc, oob, 1, 5), 0);
    const u8 gathered[] = {5, 6, 10, 11, 12};
    EXPECT_EQ(memcmp(ecc, gathered, 5), 0);
    EXPECT_EQ(mtd_ooblayout_get_eccbytes(mtd(), ecc, oob, 0, 9), -ERANGE);  // one past the last region

    const u8 code[] = {0xa0, 0xa1, 0xa2, 0xa3};
    // Starting at ECC byte 2 stores one byte at offset 6, the end of section 0, and the other
    // three at 10..12. Offset 7 lies in the gap between the sections and must keep its value.
    ASSERT_EQ(mtd_ooblayout_set_eccbytes(mtd(), code, oob, 2, 4), 0);
    EXPECT_EQ(oob[6], 0xa0);
    EXPECT_EQ(oob[10], 0xa1);
    EXPECT_EQ(oob[12], 0xa3);
    EXPECT_EQ(oob[7], 7);
    EXPECT_EQ(mtd_ooblayout_ecc(nullptr, 0, &r), -EINVAL);
    EXPECT_EQ(mtd_ooblayout_ecc(mtd(), -1, &r), -EINVAL);
}

int pair_of(mtd_device*, int wunit, pairing_info* info)
{
    // Neighbouring units share a pair: unit 7 gives pair 3, group 1.
    info->pair = wunit / 2;
    info->group = wunit % 2;
    return 0;
}
const pairing_scheme two_groups = {2, pair_of, nullptr};

TEST_F(Wrappers, PairingCountsPairsPerGroup)
{
    rf.mtd.erasesize = 64 * 2048;
    rf.mtd.writesize = 2048;
    pairing_info info;
    // Without a scheme there is one group and a unit is its own pair, so the 64 units of a block
    // make 63 the last valid number.
    EXPECT_EQ(mtd_pairing_groups(mtd()), 1);
    ASSERT_EQ(mtd_wunit_to_pairing_info(mtd(), 63, &info), 0);
    EXPECT_EQ(info.pair, 63);
    EXPECT_EQ(mtd_wunit_to_pairing_info(mtd(), 64, &info), -EINVAL);
    rf.mtd.pairing = &two_groups;
    EXPECT_EQ(mtd_pairing_groups(mtd()), 2);
    EXPECT_EQ(mtd_wunit_to_pairing_info(mtd(), 32, &info), -EINVAL);  // 32 pairs of two
    ASSERT_EQ(mtd_wunit_to_pairing_info(mtd(), 7, &info), 0);
    EXPECT_EQ(info.pair, 3);
    EXPECT_EQ(info.group, 1);
    pairing_info back = {31, 1};
    EXPECT_EQ(mtd_pairing_info_to_wunit(mtd(), &back), 31);  // no pair_to_unit: the pair
    // Groups count from 0, so 2 is the first invalid one in a scheme of two.
    back.group = 2;
    EXPECT_EQ(mtd_pairing_info_to_wunit(mtd(), &back), -EINVAL);
    EXPECT_EQ(mtd_pairing_info_to_wunit(mtd(), nullptr), -EINVAL);
}

}  // namespace
}  // namespace varnu::test

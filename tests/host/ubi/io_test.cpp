// Flash I/O under the LEB layer: header validation against the device geometry, read retries,
// the torture test, NOR header invalidation before an erase, and the emulated power cut of
// header writes.
#include "ubi_fixture.h"

#include <varnu/byteorder.h>

namespace varnu::ubitest {
namespace {

// Drives the UBI I/O functions against a device attached to a 16-PEB RAM flash. SetUp attaches in
// a test task and keeps a device reference that the cases use directly. The header validation
// cases fill headers in memory and call the checks on them. The other cases inject faults through
// the flash model, the flash bytes or the device's debug settings, run the operation inside
// body(), then compare return codes and the captured log. A fault that is switched on stays on
// until the case switches it off.
struct IoTest : UbiTest {
    mtd_device* mtd = nullptr;
    ram_flash* rf = nullptr;
    int num = -1;
    ubi_device* ubi = nullptr;

    void SetUp() override
    {
        UbiTest::SetUp();
        mtd = ram(16);
        // The new flash is the last entry of rams, which owns it; this pointer only borrows it.
        rf = rams.back().get();
        body([&] {
            num = attach(mtd);
            ASSERT_GE(num, 0);
            ubi = ubi_get_device(num);
        });
        // A failed ASSERT in the lambda leaves only the lambda, so the result is checked again
        // here to stop SetUp itself.
        ASSERT_NE(ubi, nullptr);
        // Drops the attach messages, so that the cases match and count only their own.
        log.clear();
    }
    void TearDown() override
    {
        // Null when the attach failed. The reference goes back before the base TearDown detaches
        // the devices and releases the flash.
        if (ubi)
            ubi_device_put(ubi);
        UbiTest::TearDown();
    }
    static int count(const std::string& hay, const std::string& needle)
    {
        int n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            n++;
        return n;
    }
};

// No header CRC is filled in, yet the valid rows expect 0: check_ec_hdr judges the fields alone.
TEST_F(IoTest, EcHeaderValidation)
{
    struct ec_case {
        const char* what;
        int version;
        // 64 bits wide, because 0x100000000 cut to 32 bits would become 0 and pass as a valid
        // counter.
        u64 ec;
        int vid_hdr_offset_delta;
        bool valid;
    };
    const ec_case cases[] = {
        {"as written", 1, 0, 0, true},
        {"highest erase counter", 1, 0x7FFFFFFF, 0, true},
        {"erase counter past the limit", 1, 0x80000000ull, 0, false},
        {"erase counter with a high word", 1, 0x100000000ull, 0, false},
        {"version 2", 2, 0, 0, false},
        {"other VID header offset", 1, 0, 64, false},
    };
    for (const ec_case& c : cases) {
        SCOPED_TRACE(c.what);
        ubi_ec_hdr h{};
        h.magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
        h.version = u8(c.version);
        h.ec = cpu_to_be64(c.ec);
        h.vid_hdr_offset = cpu_to_be32(u32(ubi->vid_hdr_offset + c.vid_hdr_offset_delta));
        h.data_offset = cpu_to_be32(u32(ubi->leb_start));
        EXPECT_EQ(check_ec_hdr(ubi, &h), c.valid ? 0 : 1);
    }
}

TEST_F(IoTest, VidHeaderValidation)
{
    const int leb = ubi->leb_size;
    struct vid_case {
        const char* what;
        u8 vol_type, copy_flag, compat;
        // An lnum of 0x80000000 has its top bit set, so it is negative once read as a signed int.
        u32 vol_id, lnum, data_size, used_ebs, data_pad, data_crc;
        bool valid;
    };
    // With used_ebs 3, static LEBs 0 and 1 must be full, LEB 2 may hold from one byte to a whole
    // LEB, and LEB 3 lies outside the volume. A dynamic LEB carries a data size and CRC only when
    // it is a copy.
    const vid_case cases[] = {
        {"dynamic", 1, 0, 0, 5, 3, 0, 0, 0, 0, true},
        {"user volume id 128", 1, 0, 0, 128, 0, 0, 0, 0, 0, false},
        {"layout volume with compat 0", 1, 0, 0, 0x7FFFEFFF, 0, 0, 0, 0, 0, false},
        {"layout volume, reject", 1, 0, 5, 0x7FFFEFFF, 1, 0, 0, 0, 0, true},
        {"user volume with a compat byte", 1, 0, 4, 3, 0, 0, 0, 0, 0, false},
        {"copy flag 2", 1, 2, 0, 1, 0, 0, 0, 0, 0, false},
        {"negative LEB number", 1, 0, 0, 1, 0x80000000u, 0, 0, 0, 0, false},
        {"volume type 3", 3, 0, 0, 1, 0, 0, 0, 0, 0, false},
        {"half a LEB of padding", 1, 0, 0, 1, 0, 0, 0, u32(leb / 2), 0, false},
        {"dynamic with a data CRC", 1, 0, 0, 1, 0, 0, 0, 0, 7, false},
        {"dynamic copy", 1, 1, 0, 1, 0, 100, 0, 0, 7, true},
        {"dynamic copy without data", 1, 1, 0, 1, 0, 0, 0, 0, 0, false},
        {"static last LEB, one byte", 2, 0, 0, 1, 2, 1, 3, 0, 9, true},
        {"static last LEB, full", 2, 0, 0, 1, 2, u32(leb), 3, 0, 9, true},
        {"static inner LEB not full", 2, 0, 0, 1, 1, 100, 3, 0, 9, false},
        {"static LEB past used_ebs", 2, 0, 0, 1, 3, 100, 3, 0, 9, false},
        {"static without used_ebs", 2, 0, 0, 1, 0, 100, 0, 0, 9, false},
        {"data larger than a LEB", 2, 0, 0, 1, 0, u32(leb + 1), 1, 0, 9, false},
    };
    for (const vid_case& c : cases) {
        SCOPED_TRACE(c.what);
        ubi_vid_hdr h{};
        h.magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
        h.version = 1;
        h.vol_type = c.vol_type;
        h.copy_flag = c.copy_flag;
        h.compat = c.compat;
        h.vol_id = cpu_to_be32(c.vol_id);
        h.lnum = cpu_to_be32(c.lnum);
        h.data_size = cpu_to_be32(c.data_size);
        h.used_ebs = cpu_to_be32(c.used_ebs);
        h.data_pad = cpu_to_be32(c.data_pad);
        h.data_crc = cpu_to_be32(c.data_crc);
        EXPECT_EQ(check_vid_hdr(ubi, &h), c.valid ? 0 : 1);
    }
}

TEST_F(IoTest, HeaderReadsClassifyWhatTheyFind)
{
    body([&] {
        // A PEB outside the layout volume: erased at attach, so an EC header and no VID header.
        ubi_volume* layout = ubi->volumes[ubi->vtbl_slots];
        int pnum = 0;
        // The layout volume takes two PEBs, so the search ends at PEB 2 at the latest.
        while (pnum == layout->eba_tbl->entries[0].pnum || pnum == layout->eba_tbl->entries[1].pnum)
            pnum++;
        ubi_ec_hdr ech;
        EXPECT_EQ(ubi_io_read_ec_hdr(ubi, pnum, &ech, 1), 0);
        vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
        EXPECT_EQ(ubi_io_read_vid_hdr(ubi, pnum, vidb, 1), UBI_READ_EMPTY);
        // A corrected bit-flip while reading the empty header.
        rf->read_bitflips = 1;
        // MTD reports corrected bit-flips only if the device has an ECC strength and the count
        // reaches the threshold; one flip against a threshold of 1 does.
        rf->mtd.ecc_strength = 1;
        rf->mtd.bitflip_threshold = 1;
        EXPECT_EQ(ubi_io_read_vid_hdr(ubi, pnum, vidb, 1), UBI_READ_EMPTY_BITFLIPS);
        EXPECT_EQ(ubi_io_read_ec_hdr(ubi, pnum, &ech, 1), UBI_READ_BITFLIPS);
        rf->read_bitflips = 0;
        // A broken CRC on a clean read.
        rf->mem[size_t(pnum) * PEB + 9] ^= 0x01;
        // The flipped byte 9 lies past the four-byte magic, so the header is still recognised and
        // fails on its CRC.
        EXPECT_EQ(ubi_io_read_ec_hdr(ubi, pnum, &ech, 1), UBI_READ_BAD_HDR);
        ubi_free_vid_buf(vidb);
    });
    EXPECT_TRUE(logged("no VID header found at PEB")) << log;
    EXPECT_TRUE(logged("bad EC header CRC at PEB")) << log;
}

TEST_F(IoTest, FailingReadIsRetriedThreeTimes)
{
    body([&] {
        u8 buf[64];
        // The error persists, so the call makes four attempts: the first read and three retries.
        rf->read_error = -EIO;
        EXPECT_EQ(ubi_io_read(ubi, buf, 3, 0, 64), -EIO);
        rf->read_error = 0;
    });
    EXPECT_EQ(count(log, "error -5 while reading 64 bytes from PEB 3:0, read only 64 bytes, retry"), 3) << log;
    // The last attempt logs "read 64 bytes" without "only" or "retry", so this text cannot match
    // the three retry messages.
    EXPECT_EQ(count(log, "error -5 while reading 64 bytes from PEB 3:0, read 64 bytes\n"), 1) << log;
}

TEST_F(IoTest, TortureTestPassesOrReportsTheErase)
{
    body([&] {
        // The result counts erasures: three in the torture test and the final one.
        EXPECT_EQ(ubi_io_sync_erase(ubi, 5, 1), 4);
        // The failure is set by byte offset: PEB 5 starts at 5 * 131072 = 655360. All ones matches
        // no block and switches it off.
        rf->erase_fail_at = u64(5) * PEB;
        EXPECT_EQ(ubi_io_sync_erase(ubi, 5, 1), -EIO);
        rf->erase_fail_at = ~0ull;
    });
    EXPECT_TRUE(logged("run torture test for PEB 5")) << log;
    EXPECT_TRUE(logged("PEB 5 passed torture test, do not mark it as bad")) << log;
    EXPECT_TRUE(logged("cannot erase PEB 5, error -5")) << log;
}

// Zeroing the magics first keeps an interrupted erase from leaving valid-looking headers over
// damaged data.
TEST_F(IoTest, NorEraseInvalidatesBothHeadersFirst)
{
    // Find a PEB with both headers: one of the layout volume's.
    int pnum = ubi->volumes[ubi->vtbl_slots]->eba_tbl->entries[0].pnum;
    ASSERT_GE(pnum, 0);
    rf->erase_fail_at = u64(pnum) * PEB;  // so that the invalidated headers stay to be seen
    body([&] { EXPECT_EQ(ubi_io_sync_erase(ubi, pnum, 0), -EIO); });
    rf->erase_fail_at = ~0ull;
    // Reads the flash memory directly, since the header readers would return only a status for a
    // zeroed magic.
    const u8* p = rf->mem + size_t(pnum) * PEB;
    EXPECT_EQ(get_unaligned_be32(p), 0u) << "EC header magic zeroed";
    EXPECT_EQ(get_unaligned_be32(p + ubi->vid_hdr_aligned_offset), 0u) << "VID header magic zeroed";
}

TEST_F(IoTest, EmulatedPowerCutStopsTheSixthVidHeaderWrite)
{
    ubi->dbg.emulate_power_cut = 2;
    // Equal bounds leave no random spread, so the cut falls on the same write in each run.
    ubi->dbg.power_cut_min = ubi->dbg.power_cut_max = 5;
    // A blank flash has no user volumes after attach; the layout volume, in the slot after theirs,
    // is there to write to.
    ubi_volume* layout = ubi->volumes[ubi->vtbl_slots];
    auto data = pattern(64, 4);
    // Five changes that succeed, the one that is cut, and one more to show that the device stays
    // read-only.
    int results[7];
    body([&] {
        // Each atomic change writes one VID header.
        for (int& r : results)
            r = ubi_eba_atomic_leb_change(ubi, layout, 0, data.data(), 64);
    });
    // The first write arms the counter at 5, the next five count it down: the sixth is cut,
    // and the device is read-only from then on.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(results[5], -EROFS);
    EXPECT_EQ(results[6], -EROFS);
    EXPECT_TRUE(ubi->ro_mode);
    EXPECT_TRUE(logged("XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX")) << log;
}

}  // namespace
}  // namespace varnu::ubitest

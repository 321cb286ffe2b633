// The attach scan's decisions over hand-made PEBs next to a ubinize image on the RAM flash:
// which of two copies of a LEB wins, the end-of-image marker, image sequence numbers, and
// PEBs with a corrupt VID header over erased or written data.
#include "ubi_fixture.h"

#include <varnu/byteorder.h>
#include <varnu/crc32.h>

namespace varnu::ubitest {
namespace {

constexpr int NOR_LEB = PEB - 128;  // EC header at 0, VID header at 64, data from 128

struct ScanTest : UbiTest {
    mtd_device* mtd = nullptr;
    ram_flash* rf = nullptr;
    std::vector<u8> original = pattern(2 * NOR_LEB, 11);

    // Volume 0 (dynamic, 4 LEBs, 2 of them written) on a 64-PEB RAM flash: PEBs 0-3 hold the
    // image, the rest is erased.
    void SetUp() override
    {
        UbiTest::SetUp();
        mtd = ram(64);
        rf = rams.back().get();
        auto img = ubinize({{0, "v", false, original, 4 * NOR_LEB}}, 1);
        ASSERT_NO_FATAL_FAILURE(flash_image(mtd, img));
    }
    u8* peb(int pnum) { return rf->mem + size_t(pnum) * PEB; }
    ubi_vid_hdr* vid_of(int pnum) { return reinterpret_cast<ubi_vid_hdr*>(peb(pnum) + 64); }
    ubi_ec_hdr* ec_of(int pnum) { return reinterpret_cast<ubi_ec_hdr*>(peb(pnum)); }
    static void seal(ubi_ec_hdr* h)
    {
        h->hdr_crc = cpu_to_be32(crc32_le(UBI_CRC32_INIT, reinterpret_cast<u8*>(h), UBI_EC_HDR_SIZE_CRC));
    }
    static void seal(ubi_vid_hdr* h)
    {
        h->hdr_crc = cpu_to_be32(crc32_le(UBI_CRC32_INIT, reinterpret_cast<u8*>(h), UBI_VID_HDR_SIZE_CRC));
    }
    // The PEB holding volume 0's LEB `lnum` in the image.
    int find(int lnum)
    {
        for (int p = 0; p < 64; p++) {
            ubi_vid_hdr* v = vid_of(p);
            if (be32_to_cpu(v->magic) == UBI_VID_HDR_MAGIC && be32_to_cpu(v->vol_id) == 0 &&
                int(be32_to_cpu(v->lnum)) == lnum)
                return p;
        }
        return -1;
    }
    // Writes a second copy of LEB `lnum` into the erased PEB `pnum`: its sqnum, copy flag and
    // data, with the data CRC of `crc_of` (the data itself unless told otherwise).
    void copy_leb(int lnum, int pnum, u64 sqnum, int copy_flag, const std::vector<u8>& data,
                  bool bad_crc = false)
    {
        int from = find(lnum);
        ASSERT_GE(from, 0);
        memcpy(peb(pnum), peb(from), 64);  // same EC header (image_seq, offsets)
        ubi_vid_hdr* v = vid_of(pnum);
        memcpy(v, vid_of(from), 64);
        v->sqnum = cpu_to_be64(sqnum);
        v->copy_flag = u8(copy_flag);
        if (copy_flag) {
            v->data_size = cpu_to_be32(u32(data.size()));
            u32 crc = crc32_le(UBI_CRC32_INIT, data.data(), data.size());
            v->data_crc = cpu_to_be32(bad_crc ? ~crc : crc);
        }
        seal(v);
        memcpy(peb(pnum) + 128, data.data(), data.size());
    }
    int mapped(ubi_device* ubi, int lnum) { return ubi->volumes[0]->eba_tbl->entries[lnum].pnum; }
};

TEST_F(ScanTest, TheValidCopyOfALebWins)
{
    struct copy_case {
        const char* what;
        int sqnum_delta;  // relative to the image's copy
        int copy_flag;
        bool bad_crc;
        bool new_wins;
    };
    const copy_case cases[] = {
        {"newer plain copy", +5, 0, false, true},
        {"older plain copy", -1, 0, false, false},
        {"newer wear-levelling copy, data intact", +5, 1, false, true},
        {"newer wear-levelling copy, data torn", +5, 1, true, false},
    };
    auto fresh = pattern(NOR_LEB, 99);
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto img = ubinize({{0, "v", false, original, 4 * NOR_LEB}}, 1);
        ASSERT_NO_FATAL_FAILURE(flash_image(mtd, img));
        int old = find(1);
        u64 sq = 50;
        vid_of(old)->sqnum = cpu_to_be64(sq);
        seal(vid_of(old));
        ASSERT_NO_FATAL_FAILURE(copy_leb(1, 30, u64(s64(sq) + c.sqnum_delta), c.copy_flag, fresh, c.bad_crc));
        body([&] {
            int num = attach(mtd);
            ASSERT_GE(num, 0);
            ubi_device* ubi = ubi_get_device(num);
            EXPECT_EQ(mapped(ubi, 1), c.new_wins ? 30 : old);
            int err = 0;
            auto got = read_leb(ubi, 0, 1, NOR_LEB, &err);
            EXPECT_EQ(err, 0);
            if (c.new_wins)
                EXPECT_EQ(got, fresh);
            else
                EXPECT_TRUE(std::equal(got.begin(), got.end(), original.begin() + NOR_LEB));
            // The loser is erased.
            EXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
            vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
            EXPECT_EQ(ubi_io_read_vid_hdr(ubi, c.new_wins ? old : 30, vidb, 0), UBI_READ_EMPTY);
            ubi_free_vid_buf(vidb);
            ubi_device_put(ubi);
            EXPECT_EQ(detach(num), 0);
        });
    }
}

TEST_F(ScanTest, TwoCopiesWithOneSequenceNumberAreRefused)
{
    int old = find(0);
    vid_of(old)->sqnum = cpu_to_be64(50);
    seal(vid_of(old));
    ASSERT_NO_FATAL_FAILURE(copy_leb(0, 30, 50, 0, pattern(100, 1)));
    body([&] { EXPECT_EQ(attach(mtd), -EINVAL); });
    EXPECT_TRUE(logged("two LEBs with same sequence number")) << log;
}

TEST_F(ScanTest, EndOfImageMarkerErasesTheRest)
{
    // A stale copy of LEB 0 after the marker must not count.
    int old = find(0);
    ASSERT_NO_FATAL_FAILURE(copy_leb(0, 30, be64_to_cpu(vid_of(old)->sqnum) + 100, 0, pattern(NOR_LEB, 3)));
    memcpy(ec_of(10)->padding1, "EOF", 3);  // PEB 10 is erased in the image
    body([&] {
        int num = attach(mtd);
        ASSERT_GE(num, 0);
        ubi_device* ubi = ubi_get_device(num);
        EXPECT_EQ(mapped(ubi, 0), old);
        ubi_device_put(ubi);
    });
    EXPECT_TRUE(logged("UBI: EOF marker found, PEBs from 10 will be erased")) << log;
}

TEST_F(ScanTest, ImageSequenceNumbersMustAgree)
{
    // 0 is what old writers put: accepted. Another non-zero number is not.
    ec_of(find(0))->image_seq = 0;
    seal(ec_of(find(0)));
    body([&] {
        int num = attach(mtd);
        ASSERT_GE(num, 0);
        EXPECT_EQ(detach(num), 0);
    });
    int other = find(1);
    ec_of(other)->image_seq = cpu_to_be32(4321);
    seal(ec_of(other));
    body([&] { EXPECT_EQ(attach(mtd), -EINVAL); });
    EXPECT_TRUE(logged("bad image sequence number 4321 in PEB " + std::to_string(other) + ", expected 1234")) << log;
}

TEST_F(ScanTest, CorruptVidHeaderOverErasedDataIsAnInterruptedErase)
{
    // PEB 12: EC header valid, VID header garbage, data erased: erased again, not kept.
    memcpy(peb(12), peb(find(0)), 64);
    memset(peb(12) + 64, 0x5a, 64);
    // PEB 13: the same over written data: kept out of use and reported.
    memcpy(peb(13), peb(find(0)), 64);
    memset(peb(13) + 64, 0x5a, 64);
    memset(peb(13) + 128, 0x00, 16);
    body([&] {
        int num = attach(mtd);
        ASSERT_GE(num, 0);
        ubi_device* ubi = ubi_get_device(num);
        EXPECT_EQ(ubi->corrupted_peb_count, 1);
        ASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
        EXPECT_NE(ubi->peb_lookup[12], nullptr);
        EXPECT_EQ(ubi->peb_lookup[13], nullptr);
        ubi_device_put(ubi);
    });
    EXPECT_TRUE(logged("PEB 13 contains corrupted VID header, and the data does not contain all 0xFF")) << log;
    EXPECT_TRUE(logged("Corrupted PEBs are: 13\n")) << log;
    EXPECT_FALSE(logged("PEB 12 contains")) << log;
}

}  // namespace
}  // namespace varnu::ubitest

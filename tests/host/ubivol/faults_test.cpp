// Media that lie: a layout-volume PEB that claims a third copy of the table, a static volume
// whose data no longer matches its CRC, a table copy that differs from the other.
#include "ubivol_fixture.h"

#include <varnu/byteorder.h>
#include <varnu/crc32.h>

namespace varnu::ubitest {
namespace {

struct FaultsTest : UbiVolTest {
    u8* mem() { return rams.back()->mem; }
    // The PEB with the newest VID header naming (vol_id, lnum), or -1. Older copies may still
    // wait for their erasure.
    int find_peb(u32 vol_id, u32 lnum)
    {
        int found = -1;
        u64 newest = 0;
        for (int p = 0; p < 32; p++) {
            auto* vh = reinterpret_cast<ubi_vid_hdr*>(mem() + size_t(p) * PEB + 64);
            if (be32_to_cpu(vh->magic) == UBI_VID_HDR_MAGIC && be32_to_cpu(vh->vol_id) == vol_id &&
                be32_to_cpu(vh->lnum) == lnum && (found < 0 || be64_to_cpu(vh->sqnum) > newest)) {
                found = p;
                newest = be64_to_cpu(vh->sqnum);
            }
        }
        return found;
    }
};

// The scan takes any LEB number of the layout volume; the table reader must not.
TEST_F(FaultsTest, LayoutVolumeLebOtherThanZeroOrOneFailsTheAttach)
{
    body([&] {
        ASSERT_EQ(detach(ubi_num), 0);
        ubi_num = -1;
        // Copy 1 claims to be LEB 2: still two PEBs, but one beyond the table's two copies.
        int dst = find_peb(UBI_LAYOUT_VOLUME_ID, 1);
        ASSERT_GE(dst, 0);
        auto* vh = reinterpret_cast<ubi_vid_hdr*>(mem() + size_t(dst) * PEB + 64);
        vh->lnum = cpu_to_be32(2);
        vh->hdr_crc = cpu_to_be32(crc32_le(0xFFFFFFFF, reinterpret_cast<const u8*>(vh), UBI_VID_HDR_SIZE_CRC));
        log.clear();
        EXPECT_EQ(attach(mtd), -EINVAL);
        EXPECT_TRUE(logged("layout volume PEB " + std::to_string(dst) + " holds LEB 2, only LEBs 0 and 1 exist"))
            << log;
    });
}

TEST_F(FaultsTest, StaticVolumeWithBadCrcIsMarkedCorrupted)
{
    body([&] {
        ASSERT_EQ(mkvol("st", 2 * s64(leb_size()), UBI_STATIC_VOLUME), 0);
        std::vector<u8> data = pattern(size_t(leb_size()) + 100, 7);
        update(0, data, 65536);
        ASSERT_EQ(ubi()->volumes[0]->corrupted, 0u);
        ASSERT_EQ(detach(ubi_num), 0);
        int peb = find_peb(0, 0);
        ASSERT_GE(peb, 0);
        mem()[size_t(peb) * PEB + 128 + 1000] ^= 0x10;
        ubi_num = attach(mtd);
        ASSERT_GE(ubi_num, 0) << log;
        EXPECT_EQ(ubi()->volumes[0]->corrupted, 0u);  // nothing reads the data at attach
        log.clear();
        {
            Node v(vol_node(0), &ubi_vol_cdev_operations, FM_READ);
            ASSERT_EQ(v.err, 0);
        }
        EXPECT_TRUE(logged("volume 0 on UBI device " + std::to_string(ubi_num) + " is corrupted")) << log;
        EXPECT_EQ(ubi()->volumes[0]->corrupted, 1u);
        EXPECT_EQ(attr(0, "corrupted"), "1\n");
        // A complete update makes it whole again.
        update(0, data, 65536);
        EXPECT_EQ(ubi()->volumes[0]->corrupted, 0u);
        EXPECT_EQ(read_volume(0, data.size()), data);
    });
}

TEST_F(FaultsTest, DifferingSecondTableCopyIsRestored)
{
    body([&] {
        ASSERT_EQ(mkvol("keep", 4096), 0);
        ASSERT_EQ(detach(ubi_num), 0);
        int peb = find_peb(UBI_LAYOUT_VOLUME_ID, 1);
        ASSERT_GE(peb, 0);
        mem()[size_t(peb) * PEB + 128 + 172 + 20] ^= 0x01;  // a byte of record 1
        log.clear();
        ubi_num = attach(mtd);
        ASSERT_GE(ubi_num, 0) << log;
        EXPECT_TRUE(logged("volume table copy #2 is corrupted")) << log;
        EXPECT_TRUE(logged("volume table was restored")) << log;
        EXPECT_STREQ(ubi()->volumes[0]->name, "keep");
        log.clear();
        reattach();
        EXPECT_FALSE(logged("volume table copy")) << log;
    });
}

TEST_F(FaultsTest, BothTableCopiesBadStopTheAttach)
{
    body([&] {
        ASSERT_EQ(detach(ubi_num), 0);
        ubi_num = -1;
        for (u32 lnum = 0; lnum < 2; lnum++) {
            int peb = find_peb(UBI_LAYOUT_VOLUME_ID, lnum);
            ASSERT_GE(peb, 0);
            mem()[size_t(peb) * PEB + 128 + 3] ^= 0x01;  // record 0's reserved_pebs, CRC now wrong
        }
        log.clear();
        EXPECT_EQ(attach(mtd), -EINVAL);
        EXPECT_TRUE(logged("both volume tables are corrupted")) << log;
    });
}

}  // namespace
}  // namespace varnu::ubitest

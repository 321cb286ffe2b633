// Attaching: reference images from ubinize written raw onto the NAND model and the RAM flash
// give back every volume's bytes, the attach notices come in their forms, an erased medium
// attaches as an empty device, and detach undoes it all.
#include "ubi_fixture.h"

namespace varnu::ubitest {
namespace {

// One medium and image layout. The sub-page size goes to both the NAND model and ubinize, and the
// VID header offset to both ubinize and the attach, so image and attach agree on where the headers
// and data lie.
struct layout {
    const char* what;
    bool on_nand;
    int subpage;
    int vid_hdr_offset;
};

// The ids skip 2, so the checks have to find each volume by its id and not by its place in this
// list.
std::vector<image_volume> sample_volumes()
{
    // With 126976-byte LEBs, 300000 bytes fill two LEBs and 46048 bytes of a third, and the second
    // volume spills just 100 bytes into its third.
    return {
        {0, "rootfs", true, pattern(300000, 1)},           // static, last LEB partial
        {1, "data", false, pattern(2 * 126976 + 100, 2)},  // dynamic
        {3, "grow", false, pattern(5000, 3), 0, true},     // dynamic, autoresize
    };
}

TEST_F(UbiTest, ReferenceImagesAttachAndReadBack)
{
    const layout layouts[] = {
        {"NAND, 2048-byte pages", true, 0, 0},
        {"NAND, 512-byte sub-pages", true, 512, 0},
        {"NAND, VID header at 2048 with sub-pages", true, 512, 2048},
        {"RAM flash (NOR)", false, 0, 0},
        {"RAM flash, VID header at 256", false, 0, 256},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.what);
        // Each pass checks only its own messages; a "re-sized" line left by an earlier layout
        // would otherwise satisfy the check at the end.
        log.clear();
        auto vols = sample_volumes();
        mtd_device* mtd = l.on_nand ? nand(l.subpage)->mtd() : ram(64);
        auto img = ubinize(vols, l.on_nand ? PAGE : 1, l.subpage, l.vid_hdr_offset);
        ASSERT_FALSE(img.empty());
        ASSERT_NO_FATAL_FAILURE(flash_image(mtd, img));

        body([&] {
            int num = attach(mtd, l.vid_hdr_offset);
            // A failed ASSERT in here leaves only the lambda, so the log checks after the body
            // still run.
            ASSERT_GE(num, 0);
            ubi_device* ubi = ubi_get_device(num);
            ASSERT_NE(ubi, nullptr);
            EXPECT_EQ(ubi->vol_count, 4);  // three user volumes and the layout volume
            for (const image_volume& v : vols) {
                ubi_volume* vol = ubi->volumes[v.id];
                ASSERT_NE(vol, nullptr) << v.name;
                // The LEB size depends on where the headers end, so it is taken from the attached
                // volume and not fixed at 126976.
                int usable = vol->usable_leb_size;
                size_t done = 0;
                for (int lnum = 0; done < v.data.size(); lnum++) {
                    int len = int(std::min<size_t>(size_t(usable), v.data.size() - done));
                    int err = 0;
                    auto got = read_leb(ubi, v.id, lnum, len, &err);
                    ASSERT_EQ(err, 0) << v.name << " LEB " << lnum;
                    ASSERT_TRUE(std::equal(got.begin(), got.end(), v.data.begin() + long(done)))
                        << v.name << " LEB " << lnum;
                    done += size_t(len);
                }
            }
            // The autoresize volume took every available PEB.
            EXPECT_EQ(ubi->avail_pebs, 0);
            EXPECT_GT(ubi->volumes[3]->reserved_pebs, 1);
            // The reference has to go back before the detach, which answers -EBUSY while a user
            // holds the device.
            ubi_device_put(ubi);
            EXPECT_EQ(detach(num), 0);
        });
        EXPECT_TRUE(logged("re-sized from 1 to ")) << log;
        EXPECT_TRUE(logged("is detached")) << log;
        EXPECT_FALSE(logged("error")) << log;
    }
}

TEST_F(UbiTest, AttachNoticesHaveTheirForms)
{
    sim_nand* s = nand();
    auto img = ubinize({{0, "v", false, pattern(1000, 9)}}, PAGE);
    ASSERT_NO_FATAL_FAILURE(flash_image(s->mtd(), img));
    // The block is marked after flashing, and PEB 100 lies far behind the few PEBs this small
    // image fills.
    ASSERT_EQ(mtd_block_markbad(s->mtd(), u64(100) * PEB), 0);
    body([&] {
        int num = attach(s->mtd());
        ASSERT_EQ(num, 0);
    });
    // 128 PEBs, one bad: 20 per 1024 rounds up to a limit of 3, so 2 are held back; the layout
    // volume (2), the volume (1), wear levelling and the LEB tables (1 each) reserve the rest.
    const char* lines[] = {
        "ubi0: attached mtd0 (name \"nandubi\", size 16 MiB)\n",
        "ubi0: PEB size: 131072 bytes (128 KiB), LEB size: 126976 bytes\n",
        "ubi0: good PEBs: 127, bad PEBs: 1, corrupted PEBs: 0\n",
        "ubi0: available PEBs: 120, total reserved PEBs: 7, PEBs reserved for bad PEB handling: 2\n",
        "ubi0: min./max. I/O unit sizes: 2048/2048, sub-page size 2048\n",
        "ubi0: user volume: 1, internal volumes: 1, max. volumes count: 128\n",
    };
    // The figures hang together: 2 + 1 + 1 + 1 + 2 = 7 reserved PEBs, and 127 good ones less 7
    // leave 120. The EC and VID headers take a 2048-byte page each, so a LEB is 131072 - 4096 =
    // 126976 bytes.
    for (const char* l : lines)
        EXPECT_TRUE(logged(l)) << l << "\n" << log;
}

TEST_F(UbiTest, ErasedMediumAttachesEmptyAndGetsALayoutVolume)
{
    mtd_device* mtd = ram(32);
    // Kept outside the device, which is gone after the detach, to compare with what the second
    // attach finds on the medium.
    u32 first_seq = 0;
    body([&] {
        int num = attach(mtd);
        ASSERT_EQ(num, 0);
        ubi_device* ubi = ubi_get_device(num);
        ASSERT_NE(ubi, nullptr);
        EXPECT_EQ(ubi->vol_count, 1);
        EXPECT_NE(ubi->image_seq, 0u);
        first_seq = ubi->image_seq;
        ubi_device_put(ubi);
        ASSERT_EQ(detach(num), 0);
        // Attached again, it is no longer empty: the layout volume and the EC headers stay.
        log.clear();
        num = attach(mtd);
        ASSERT_EQ(num, 0);
        ubi = ubi_get_device(num);
        // An equal sequence number shows that the second attach read the EC headers written by the
        // first and did not format the medium again.
        EXPECT_EQ(ubi->image_seq, first_seq);
        ubi_device_put(ubi);
    });
    // The log was cleared between the attaches, so this speaks of the second one only.
    EXPECT_FALSE(logged("empty MTD device detected")) << log;
    EXPECT_TRUE(logged("good PEBs: 32, bad PEBs: 0, corrupted PEBs: 0")) << log;
}

TEST_F(UbiTest, AttachRefusals)
{
    mtd_device* mtd = ram(16);
    body([&] {
        // The third argument is the wanted device number; numbers start at 0 and end below 32.
        EXPECT_EQ(attach(mtd, 0, 32), -EINVAL);
        // The direct call below bypasses the fixture's attach, so the test takes its own reference
        // to the MTD device and drops it after the refusal.
        ASSERT_EQ(__get_mtd_device(mtd), 0);
        {
            mutex_guard g(&ubi_table_mutex);
            // Here -1 leaves the device number open, so the refusal comes from the last argument,
            // the bad PEB reserve per 1024.
            EXPECT_EQ(ubi_attach_mtd_dev(mtd, -1, 0, 769), -EINVAL);
        }
        __put_mtd_device(mtd);
        ASSERT_EQ(attach(mtd, 0, 5), 5);
        // One MTD device carries at most one UBI device, even when a different number would be
        // free.
        EXPECT_EQ(attach(mtd), -EEXIST);
        EXPECT_EQ(detach(6), -EINVAL);
        ubi_device* ubi = ubi_get_device(5);
        EXPECT_EQ(detach(5), -EBUSY);  // a user holds it
        ubi_device_put(ubi);
        // The refused detach left the device usable: once the reference is returned, the same call
        // succeeds.
        EXPECT_EQ(detach(5), 0);
    });
    EXPECT_TRUE(logged("ubi: mtd0 is already attached to ubi5")) << log;
}

TEST_F(UbiTest, DeviceAttributesInSysfs)
{
    sim_nand* s = nand();
    auto img = ubinize({{0, "a", false, pattern(100, 1)}, {1, "b", true, pattern(100, 2)}}, PAGE);
    ASSERT_NO_FATAL_FAILURE(flash_image(s->mtd(), img));
    int num = -1;
    body([&] { num = attach(s->mtd()); });
    ASSERT_EQ(num, 0);
    // A missing node or a read error becomes text, so it shows up as a mismatch in the comparison
    // instead of needing its own check.
    auto read = [](const std::string& path) {
        static char buf[PAGE_SIZE_SYSFS];
        kernfs_node* kn = sysfs_lookup(nullptr, path.c_str());
        if (!kn)
            return std::string("missing");
        ssize_t n = sysfs_read(kn, buf);
        // The length comes from the read, as the static buffer may still hold the tail of an
        // earlier, longer attribute.
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    };
    // With no bad block the whole reserve is still there: 128 * 20 / 1024 = 2.5, rounded up to 3.
    // The volume count is 2 because the layout volume is left out, unlike in vol_count.
    const std::pair<const char*, const char*> attrs[] = {
        {"class/ubi/version", "1\n"},
        {"devices/virtual/ubi/ubi0/eraseblock_size", "126976\n"},
        {"devices/virtual/ubi/ubi0/volumes_count", "2\n"},
        {"devices/virtual/ubi/ubi0/total_eraseblocks", "128\n"},
        {"devices/virtual/ubi/ubi0/bad_peb_count", "0\n"},
        {"devices/virtual/ubi/ubi0/reserved_for_bad", "3\n"},
        {"devices/virtual/ubi/ubi0/max_vol_count", "128\n"},
        {"devices/virtual/ubi/ubi0/min_io_size", "2048\n"},
        {"devices/virtual/ubi/ubi0/bgt_enabled", "1\n"},
        {"devices/virtual/ubi/ubi0/mtd_num", "0\n"},
        {"devices/virtual/ubi/ubi0/ro_mode", "0\n"},
    };
    for (const auto& [path, want] : attrs)
        EXPECT_EQ(read(path), want) << path;
    body([&] { EXPECT_EQ(detach(num), 0); });
    // Detaching must also remove the device's sysfs nodes, so the lookup itself fails now.
    EXPECT_EQ(read("devices/virtual/ubi/ubi0/eraseblock_size"), "missing");
}

}  // namespace
}  // namespace varnu::ubitest

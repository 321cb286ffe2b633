// The UBIFS tests' fixture: a UBI volume (on tests/host/ubivol's RAM flash, or on the NAND
// model for a 2048-byte minimal I/O unit), a file-system record set up over it as a mount
// would before reading the superblock, and reference images made by mkfs.ubifs at test time.
#pragma once

#include "../ubivol/ubivol_fixture.h"

#include "../../../fs/ubifs/ubifs.h"

namespace varnu::ubifstest {

using namespace varnu::ubitest;

// Owns a file-system record and what it points to.
struct fs_record {
    ubifs_fs fs{};
    std::vector<u8> scratch;
    ~fs_record()
    {
        kfree(fs.super_copy);
        kfree(fs.master_copy);
        kfree(fs.recovered_master);
        kfree(fs.auth_key_opt);
        kfree(fs.auth_hash_opt);
        if (fs.ubi_desc)
            ubi_close_volume(fs.ubi_desc);
    }
};

struct UbifsTest : UbiVolTest {
    // The RAM flash's LEB: 128 KiB less the two 64-byte UBI headers.
    static constexpr int RAM_LEB = PEB - 128;

    // Opens volume `vol_id` of device `num` and fills the geometry a mount takes from UBI.
    void open_fs(fs_record& r, int num, int vol_id, int mode = UBI_READWRITE)
    {
        ubifs_fs& fs = r.fs;
        ubi_volume_desc* desc = ubi_open_volume(num, vol_id, mode);
        ASSERT_FALSE(IS_ERR(desc)) << log;
        fs.ubi_desc = desc;
        ubi_get_volume_info(fs.ubi_desc, &fs.vol_info);
        ASSERT_EQ(ubi_get_device_info(num, &fs.dev_info), 0);
        ASSERT_EQ(ubifs_init_constants_early(&fs), 0) << log;
        fs.fanout = UBIFS_DEFAULT_FANOUT;
        r.scratch.assign(size_t(fs.leb_size), 0);
        fs.leb_scratch_buf = r.scratch.data();
        fs.mount_in_progress = true;
    }

    // A mkfs.ubifs image of a small tree, for a LEB of `leb` bytes and unit `min_io`.
    std::vector<u8> mkfs_image(int min_io, int leb, int lebs, const std::string& extra = "")
    {
        std::string root = dir + "/root";
        sh("rm -rf " + root + " && mkdir -p " + root + "/sub && echo hello > " + root + "/a && echo x > " + root +
           "/sub/b && ln -s a " + root + "/link");
        std::string img = dir + "/fs.img";
        int rc = sh("mkfs.ubifs -q -r " + root + " -m " + std::to_string(min_io) + " -e " + std::to_string(leb) +
                    " -c " + std::to_string(lebs) + " " + extra + " -o " + img);
        EXPECT_EQ(rc, 0);
        return read_file(img);
    }

    // Creates volume 0 of `lebs` LEBs on the RAM device holding `img`, and opens it.
    void volume_with(fs_record& r, const std::vector<u8>& img, int lebs)
    {
        ASSERT_EQ(mkvol("fs", s64(lebs) * leb_size()), 0) << log;
        if (!img.empty())
            ASSERT_NO_FATAL_FAILURE(update(0, img, 65536));
        ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 0));
    }
};

}  // namespace varnu::ubifstest

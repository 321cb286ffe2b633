// UBIFS mounted from a fresh NAND model in place of the fixture's RAM flash: the power-cut
// cases' common ground (the chip, its volume, fsync by name, one garbage collection as
// budgeting runs it, and path splitting).
#pragma once

#include "../ubifs_vfs/vfs_fixture.h"

#include <varnu/writeback.h>

#include "../../../fs/ubifs/budget.h"
#include "../../../fs/ubifs/lpt.h"

namespace varnu::ubifstest {

struct NandVfsTest : VfsTest {
    sim_nand* chip = nullptr;
    std::string source;

    void TearDown() override
    {
        ubifs_debug_globals = 0;
        VfsTest::TearDown();
    }

    // A fresh NAND device with an empty "rootfs" volume of `lebs` LEBs, which the first mount
    // fills with the default file system.
    void fresh_chip(int lebs)
    {
        ASSERT_EQ(detach(ubi_num), 0);
        nands.clear();
        chip = nand();
        ubi_num = attach(chip->mtd());
        ASSERT_GE(ubi_num, 0) << log;
        ASSERT_EQ(mkvol("rootfs", s64(lebs) * leb_size()), 0) << log;
        source = "ubi" + std::to_string(ubi_num) + ":rootfs";
    }

    bool dead() const { return chip->model.dead; }

    // After the volume's unmount: when `cut`, the chip revives from the power cut and UBI
    // attaches again (its works run in the tasks that need them, as before the cut), and
    // `source` names the volume on the new device.
    void revive_if(bool cut)
    {
        ubi_device* ubi = ubi_get_device(ubi_num);
        if (cut) {
            ubi_num = power_cycle(chip, ubi, ubi_num);
            ASSERT_GE(ubi_num, 0) << log;
            ubi = ubi_get_device(ubi_num);
            ubi->dbg.disable_bgt = 1;
            source = "ubi" + std::to_string(ubi_num) + ":rootfs";
        }
        ubi_device_put(ubi);
    }

    // fsync of a file or directory by name (a read-only open: directories take no other).
    int fsync_file(const std::string& rel)
    {
        filp* f = open(rel, O_RDONLY);
        if (!f)
            return -ENOENT;
        int err = vfs_fsync(f, 0);
        close(f);
        return err;
    }

    // One garbage collection as budgeting runs it when it needs room, the freed LEB given
    // back to the empty ones. 0 also when nothing could be collected before a commit.
    int collect()
    {
        down_read(&fs()->commit_sem);
        int lnum = gc_reclaim_space(fs(), 1);
        up_read(&fs()->commit_sem);
        if (lnum >= 0)
            return lprops_change_one(fs(), lnum, LPROPS_NC, LPROPS_NC, 0, int(LPROPS_TAKEN), 0);
        return lnum == -EAGAIN || lnum == -ENOSPC ? 0 : lnum;
    }

    static std::string parent_of(const std::string& rel)
    {
        size_t at = rel.rfind('/');
        return at == std::string::npos ? "" : rel.substr(0, at);
    }
    static std::string leaf_of(const std::string& rel)
    {
        size_t at = rel.rfind('/');
        return at == std::string::npos ? rel : rel.substr(at + 1);
    }
};

}  // namespace varnu::ubifstest

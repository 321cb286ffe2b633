// Power cuts on the NAND model during a volume update and during a volume creation: the chip
// dies at each of their programs and erases in turn, the one cut torn, each cut in a child
// process forked as the operation comes (host_powercut.h). After each the device attaches
// again; an update either never began (old data, no marker), or finished (new data, no
// marker), or keeps its marker and the volume refuses reads; a creation either happened or
// did not, and both table copies agree.
#include "ubivol_fixture.h"

#include <host_powercut.h>

namespace varnu::ubitest {
namespace {

constexpr int LEB = PEB - 2 * PAGE;

struct PowerCutTest : UbiTest {
    static dev_t vol_node(ubi_device* ubi, int vol_id) { return MKDEV(MAJOR(ubi->cdev.dev), unsigned(vol_id + 1)); }

    host::powercut_forker cuts{0, 1};

    void arm(sim_nand* s)
    {
        cuts.keep_log(&log);
        s->model.cut_here = host::powercut_forker::cut_here;
        s->model.cut_here_arg = &cuts;
        cuts.arm();
    }
    void disarm(sim_nand* s)
    {
        cuts.disarm();
        s->model.cut_here = nullptr;
    }
    // In a child, after its checks: the case's end checks, then the verdict.
    void finish_child(unsigned tag = 0)
    {
        if (!cuts.in_child())
            return;
        TearDown();
        cuts.finish_child(tag);
    }
    std::string where() const
    {
        return cuts.in_child() ? "cut at " + std::to_string(cuts.cut_point()) + " of the programs and erases" : "uncut";
    }
};

constexpr unsigned INTERRUPTED = 1;  // a child's tag: the cut left the update marker

TEST_F(PowerCutTest, UpdateKeepsItsMarkerUntilItsLastByte)
{
    const auto old_data = pattern(2 * LEB, 31);
    const auto new_data = pattern(5 * LEB / 2, 32);
    auto img = ubinize({{0, "v", false, old_data, 4 * LEB}}, PAGE);
    bool completed = false;
    bool interrupted = false;
    body([&] {
        {
            sim_nand* s = nand();
            ASSERT_NO_FATAL_FAILURE(flash_image(s->mtd(), img));
            int num = attach(s->mtd());
            ASSERT_GE(num, 0);
            ubi_device* ubi = ubi_get_device(num);
            ubi->dbg.disable_bgt = 1;
            arm(s);
            int err;
            {
                Node v(vol_node(ubi, 0), &ubi_vol_cdev_operations);
                s64 bytes = s64(new_data.size());
                err = int(v.ioctl(UBI_IOCVOLUP, &bytes));
                for (size_t at = 0; !err && at < new_data.size(); at += 50000) {
                    size_t n = std::min<size_t>(50000, new_data.size() - at);
                    ssize_t w = v.write(new_data.data() + at, n);
                    err = w == ssize_t(n) ? 0 : -EIO;
                }
            }
            disarm(s);
            completed = !s->model.dead && err == 0;
            SCOPED_TRACE(where());
            num = power_cycle(s, ubi, num);
            ASSERT_GE(num, 0) << log;
            ubi = ubi_get_device(num);
            ubi_volume* vol = ubi->volumes[0];
            ASSERT_NE(vol, nullptr);
            std::vector<u8> got(new_data.size());
            Node r(vol_node(ubi, 0), &ubi_vol_cdev_operations, FM_READ);
            ssize_t n = r.read(got.data(), got.size());
            if (vol->upd_marker) {
                interrupted = true;
                EXPECT_EQ(n, -EBADF);
                EXPECT_FALSE(completed);
            } else {
                ASSERT_GE(n, ssize_t(old_data.size()));
                bool is_old = std::equal(old_data.begin(), old_data.end(), got.begin());
                bool is_new = got == new_data;
                EXPECT_TRUE(is_old || is_new) << "no marker, yet neither the old data nor the new";
                if (completed)
                    EXPECT_TRUE(is_new);
            }
            r.close();
            ubi_device_put(ubi);
            EXPECT_EQ(detach(num), 0);
        }
    });
    finish_child(interrupted ? INTERRUPTED : 0);
    EXPECT_TRUE(completed) << "the update never ran to its end";
    EXPECT_GT(cuts.tagged(INTERRUPTED), 0u) << "no cut fell inside the update";
    cuts.report("the update");
}

TEST_F(PowerCutTest, CreationIsWholeOrAbsentAndBothTablesAgree)
{
    auto img = ubinize({{0, "v", false, pattern(1000, 40), 2 * LEB}}, PAGE);
    bool completed = false;
    body([&] {
        {
            sim_nand* s = nand();
            ASSERT_NO_FATAL_FAILURE(flash_image(s->mtd(), img));
            int num = attach(s->mtd());
            ASSERT_GE(num, 0);
            ubi_device* ubi = ubi_get_device(num);
            ubi->dbg.disable_bgt = 1;
            arm(s);
            ubi_mkvol_req req{};
            req.vol_id = 5;
            req.alignment = 1;
            req.bytes = LEB;
            req.vol_type = UBI_DYNAMIC_VOLUME;
            req.name_len = 3;
            strcpy(req.name, "new");
            int err;
            {
                Node n(ubi->cdev.dev, &ubi_cdev_operations);
                err = int(n.ioctl(UBI_IOCMKVOL, &req));
            }
            if (!err)
                err = ubi_wl_flush(ubi, -1, -1);
            disarm(s);
            completed = !s->model.dead && err == 0;
            SCOPED_TRACE(where());
            num = power_cycle(s, ubi, num);
            ASSERT_GE(num, 0) << log;
            ubi = ubi_get_device(num);
            ubi_volume* created = ubi->volumes[5];
            if (completed)
                EXPECT_NE(created, nullptr);
            if (created)
                EXPECT_STREQ(created->name, "new");
            ASSERT_NE(ubi->volumes[0], nullptr);
            // The two copies of the table hold the same bytes, whatever the cut left.
            ubi_volume* layout = ubi->volumes[vol_id2idx(ubi, UBI_LAYOUT_VOLUME_ID)];
            std::vector<u8> c0(size_t(ubi->vtbl_size)), c1(size_t(ubi->vtbl_size));
            ASSERT_EQ(ubi_eba_read_leb(ubi, layout, 0, c0.data(), 0, ubi->vtbl_size, 0), 0);
            ASSERT_EQ(ubi_eba_read_leb(ubi, layout, 1, c1.data(), 0, ubi->vtbl_size, 0), 0);
            EXPECT_EQ(c0, c1);
            ubi_device_put(ubi);
            EXPECT_EQ(detach(num), 0);
        }
    });
    finish_child();
    EXPECT_TRUE(completed) << "the creation never ran to its end";
    EXPECT_GT(cuts.children(), 0u);
    cuts.report("the creation");
}

}  // namespace
}  // namespace varnu::ubitest

// The per-device knobs under debugfs "ubi/ubiN": what each file reads and which writes it takes,
// the power-cut emulation they arm (the device goes read-only at the counted header write and
// comes back writable once attached again), the bit-flip and write-failure injection, and the
// erase-counter listing that skips bad PEBs.
#include "ubivol_fixture.h"

#include <varnu/prandom.h>
#include <varnu/read_write.h>

namespace varnu::ubitest {
namespace {

struct UbiDebugfsTest : UbiVolTest {
    dentry* dir()
    {
        dentry* root = debugfs_lookup("ubi", nullptr);
        if (!root)
            return nullptr;
        dentry* d = debugfs_lookup(ubi()->dbg.dfs_dir_name, root);
        dput(root);
        return d;
    }

    filp* open(const char* name, int flags)
    {
        dentry* d = dir();
        if (!d)
            return ERR_PTR<filp>(-ENOENT);
        dentry* f = debugfs_lookup(name, d);
        dput(d);
        if (!f)
            return ERR_PTR<filp>(-ENOENT);
        path p = {debugfs_internal_mount, f};
        filp* file = dentry_open(&p, flags, current_cred());
        dput(f);
        return file;
    }

    // The file's text from `from` on, or "error N".
    std::string read(const char* name, s64 from = 0)
    {
        filp* f = open(name, O_RDONLY);
        if (IS_ERR(f))
            return "open error " + std::to_string(PTR_ERR(f));
        std::string buf(8192, '\0');
        s64 pos = from;
        std::string out;
        for (;;) {
            ssize_t n = kernel_read(f, buf.data(), buf.size(), &pos);
            if (n < 0) {
                out = "error " + std::to_string(n);
                break;
            }
            if (n == 0)
                break;
            out.append(buf.data(), size_t(n));
        }
        fput(f);
        return out;
    }

    ssize_t write(const char* name, const std::string& text)
    {
        filp* f = open(name, O_WRONLY);
        if (IS_ERR(f))
            return PTR_ERR(f);
        s64 pos = 0;
        ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
        fput(f);
        return n;
    }
};

TEST_F(UbiDebugfsTest, KnobsReadBackWhatTheyTake)
{
    struct row {
        const char* file;
        const char* text;
        ssize_t result;  // the write's: the byte count or the error
        const char* reads;
    };
    const row rows[] = {
        {"chk_gen", "1", 1, "1\n"},
        {"chk_gen", "0\n", 2, "0\n"},
        {"chk_gen", "2", -EINVAL, "0\n"},
        {"chk_io", "1", 1, "1\n"},
        {"chk_fastmap", "1", 1, "1\n"},
        {"tst_disable_bgt", "1\n", 2, "1\n"},
        {"tst_emulate_bitflips", "x", -EINVAL, "0\n"},
        {"tst_emulate_io_failures", "1", 1, "1\n"},
        // An int in any base, of which the two low bits count.
        {"tst_emulate_power_cut", "0x3", 3, "3\n"},
        {"tst_emulate_power_cut", "6", 1, "2\n"},
        {"tst_emulate_power_cut", "two", -EINVAL, "0\n"},
        {"tst_emulate_power_cut_min", "010", 3, "8\n"},
        {"tst_emulate_power_cut_min", "-1", -EINVAL, "0\n"},
        {"tst_emulate_power_cut_max", "0x20\n", 5, "32\n"},
        // Only the first seven bytes are taken, and the whole count is answered.
        {"tst_emulate_power_cut_max", "4294967295", 10, "4294967\n"},
    };
    body([&] {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.file) + " <- \"" + r.text + "\"");
            // Every row starts from cleared switches.
            ubi_debug_info& d = ubi()->dbg;
            d.chk_gen = d.chk_io = d.chk_fastmap = d.disable_bgt = 0;
            d.emulate_bitflips = d.emulate_io_failures = d.emulate_power_cut = 0;
            d.power_cut_min = d.power_cut_max = 0;
            EXPECT_EQ(write(r.file, r.text), r.result);
            EXPECT_EQ(read(r.file), r.reads);
        }
        // The fields the files stand for, after writes of their own.
        ASSERT_EQ(write("tst_emulate_power_cut", "1"), 1);
        ASSERT_EQ(write("tst_disable_bgt", "1"), 1);
        ASSERT_EQ(write("tst_emulate_power_cut_min", "7"), 1);
        ubi_debug_info& d = ubi()->dbg;
        EXPECT_EQ(d.emulate_power_cut, 1u);
        EXPECT_EQ(d.disable_bgt, 1u);
        EXPECT_EQ(d.power_cut_min, 7u);
        // A read from the middle of the text goes on from there.
        EXPECT_EQ(read("tst_emulate_power_cut_min", 1), "\n");
        EXPECT_EQ(read("tst_emulate_power_cut_min", 2), "");
    });
}

TEST_F(UbiDebugfsTest, DirectoryComesWithTheDeviceAndGoesWithIt)
{
    body([&] {
        std::string name = ubi()->dbg.dfs_dir_name;
        EXPECT_EQ(name, "ubi" + std::to_string(ubi_num));
        const char* files[] = {"chk_gen", "chk_io", "chk_fastmap", "tst_disable_bgt",
                               "tst_emulate_bitflips", "tst_emulate_io_failures",
                               "tst_emulate_power_cut", "tst_emulate_power_cut_min",
                               "tst_emulate_power_cut_max", "detailed_erase_block_info"};
        dentry* d = dir();
        ASSERT_NE(d, nullptr);
        for (const char* f : files) {
            dentry* e = debugfs_lookup(f, d);
            EXPECT_NE(e, nullptr) << f;
            if (e) {
                EXPECT_EQ(d_inode(e)->i_mode & 0777, strcmp(f, "detailed_erase_block_info") ? 0200u : 0400u) << f;
                dput(e);
            }
        }
        dput(d);
        // A knob held open across the detach answers errors, nothing more.
        filp* f = open("chk_gen", O_RDWR);
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_EQ(detach(ubi_num), 0);
        char buf[8];
        s64 pos = 0;
        EXPECT_LT(kernel_read(f, buf, sizeof(buf), &pos), 0);
        pos = 0;
        EXPECT_LT(kernel_write(f, "1", 1, &pos), 0);
        fput(f);
        dentry* root = debugfs_lookup("ubi", nullptr);
        ASSERT_NE(root, nullptr);
        dentry* gone = debugfs_lookup(name.c_str(), root);
        EXPECT_EQ(gone, nullptr);
        if (gone)
            dput(gone);
        dput(root);
        ubi_num = attach(mtd);
        ASSERT_GE(ubi_num, 0);
    });
}

// With minimum and maximum 5 and cuts at VID header writes, the first write arms the counter
// and the next five count it down: the sixth is cut, the device turns read-only, and attached
// again it holds the five LEBs written before the cut and takes writes.
TEST_F(UbiDebugfsTest, PowerCutAtTheSixthVidHeaderWrite)
{
    body([&] {
        int vol = mkvol("cuts", 8 * leb_size());
        ASSERT_GE(vol, 0);
        ASSERT_EQ(ubi_wl_flush(ubi(), -1, -1), 0);
        ASSERT_EQ(write("tst_disable_bgt", "1"), 1);
        ASSERT_EQ(write("tst_emulate_power_cut_min", "5"), 1);
        ASSERT_EQ(write("tst_emulate_power_cut_max", "5"), 1);
        ASSERT_EQ(write("tst_emulate_power_cut", "2"), 1);
        log.clear();
        std::vector<u8> data = pattern(4096, 60);
        for (int lnum = 0; lnum < 5; lnum++)
            ASSERT_EQ(ubi_eba_write_leb(ubi(), ubi()->volumes[vol], lnum, data.data(), 0, 4096), 0) << lnum;
        EXPECT_FALSE(logged("emulating a power cut"));
        EXPECT_NE(ubi_eba_write_leb(ubi(), ubi()->volumes[vol], 5, data.data(), 0, 4096), 0);
        EXPECT_TRUE(logged("XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX")) << log;
        EXPECT_TRUE(logged("switch to read-only mode")) << log;
        EXPECT_TRUE(ubi()->ro_mode);
        EXPECT_EQ(ubi_eba_write_leb(ubi(), ubi()->volumes[vol], 6, data.data(), 0, 4096), -EROFS);

        reattach();
        EXPECT_FALSE(ubi()->ro_mode);
        EXPECT_EQ(ubi()->dbg.emulate_power_cut, 0u) << "the knobs start cleared on every attach";
        for (int lnum = 0; lnum < 5; lnum++)
            EXPECT_EQ(read_leb(ubi(), vol, lnum, 4096), data) << lnum;
        EXPECT_LT(ubi()->volumes[vol]->eba_tbl->entries[5].pnum, 0) << "the cut LEB is mapped";
        EXPECT_EQ(ubi_eba_write_leb(ubi(), ubi()->volumes[vol], 5, data.data(), 0, 4096), 0);
    });
}

// The injection knobs: with them off no read reports a bit-flip and no write fails; on, some
// do, now and then (one read in a couple of hundred, one write in a few hundred).
TEST_F(UbiDebugfsTest, BitflipAndWriteFailureInjection)
{
    body([&] {
        ubi_device* u = ubi();
        ASSERT_EQ(write("tst_disable_bgt", "1"), 1);
        // The shared generator from a state of this case's own, whatever ran before.
        prandom_shared.v0 = 0x243f6a88;
        prandom_shared.v1 = 0x85a308d3;
        prandom_shared.v2 = 0x13198a2e;
        prandom_shared.v3 = 0x03707344;
        // A free PEB of wear levelling's, handed back at the end.
        int pnum = ubi_wl_get_peb(u);
        ASSERT_GE(pnum, 0);
        up_read(&u->fm_eba_sem);
        std::vector<u8> buf(size_t(u->min_io_size > 512 ? u->min_io_size : 512), 0xff);
        auto count = [&](auto op, int times) {
            int hits = 0;
            for (int i = 0; i < times; i++)
                hits += op() != 0;
            return hits;
        };
        auto flip = [&] { return ubi_io_read_data(u, buf.data(), pnum, 0, int(buf.size())) == UBI_READ_BITFLIPS; };
        // All-0xFF writes over the erased data area leave it as it is.
        auto fail = [&] { return ubi_io_write_data(u, buf.data(), pnum, 0, int(buf.size())) == -EIO; };

        EXPECT_EQ(count(flip, 4000), 0);
        EXPECT_EQ(count(fail, 4000), 0);
        ASSERT_EQ(write("tst_emulate_bitflips", "1"), 1);
        int flips = count(flip, 4000);
        EXPECT_GT(flips, 0);
        EXPECT_LT(flips, 200);
        ASSERT_EQ(write("tst_emulate_bitflips", "0"), 1);
        ASSERT_EQ(write("tst_emulate_io_failures", "1"), 1);
        log.clear();
        int fails = count(fail, 8000);
        EXPECT_GT(fails, 0);
        EXPECT_LT(fails, 200);
        EXPECT_TRUE(logged("(emulated)")) << log;
        ASSERT_EQ(write("tst_emulate_io_failures", "0"), 1);
        EXPECT_EQ(ubi_wl_put_peb(u, 0, 0, pnum, 0), 0);
    });
}

// The listing on the NAND model with PEB 1 marked bad: the heading, then one line per good PEB
// with its erase counter, PEB 0 first and PEB 1 left out.
TEST_F(UbiDebugfsTest, EraseCounterListingSkipsBadPebs)
{
    sim_nand* s = nand();
    ASSERT_EQ(mtd_block_markbad(s->mtd(), PEB), 0);
    body([&] {
        ASSERT_EQ(detach(ubi_num), 0);
        ubi_num = attach(s->mtd());
        ASSERT_GE(ubi_num, 0) << log;
        ASSERT_EQ(ubi_wl_flush(ubi(), -1, -1), 0);
        std::string text = read("detailed_erase_block_info");
        std::istringstream in(text);
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line, "physical_block_number\terase_count");
        std::vector<int> pebs;
        while (std::getline(in, line)) {
            ASSERT_EQ(line.size(), 22u + 1 + 11) << line;
            ASSERT_EQ(line[22], '\t') << line;
            int pnum = std::stoi(line.substr(0, 22));
            int ec = std::stoi(line.substr(23));
            EXPECT_EQ(ec, ubi()->peb_lookup[pnum]->ec) << line;
            pebs.push_back(pnum);
        }
        ASSERT_EQ(pebs.size(), size_t(NAND_PEBS - 1));
        EXPECT_EQ(pebs[0], 0);
        EXPECT_EQ(pebs[1], 2);
        EXPECT_EQ(pebs.back(), NAND_PEBS - 1);
    });
}

}  // namespace
}  // namespace varnu::ubitest

// The UBI tests' fixture: kernel threads (kthreadd and every device's background thread run
// as real tasks), flash media — the RAM flash (NOR, write size 1) and the command-level NAND
// model behind the exec_op controller — and reference images made by ubinize at test time.
// Each case's body runs in a test task, since attaching sleeps.
#pragma once

#include "../kthread/kthread_fixture.h"

#include <host_console.h>
#include <host_sysfs.h>
#include <host_vmalloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <host_hooks.h>

#include <varnu/cdev.h>
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/seq_file.h>
#include <varnu/task_fs_info.h>
#include <varnu/wait_bit.h>
#include <varnu/debugfs.h>
#include <varnu/ksysfs.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/rawnand.h>
#include <varnu/mtd/ubi.h>

#include "../../../drivers/mtd/ubi/ubi.h"
#include "../../../fs/mount.h"
#include "../../kernel/mtd/models/nand_model.h"
#include "../../kernel/mtd/models/nand_model_ctrl.h"
#include "../../kernel/mtd/models/ram_flash.h"

namespace varnu::ubitest {

using namespace varnu;
using namespace varnu::test;

// 128 KiB PEBs of 2048-byte pages: 64 pages a block.
inline const nand_id_entry ubi_nand_ids[] = {
    {"UBI SIM 3,3V 8-bit", {0, 0x02}, 0, 16, 0, 0, 0, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
inline const u8 ubi_nand_id[8] = {0xec, 0x02, 0x00, 0x15, 0x40, 0, 0, 0};

constexpr int PEB = 128 * 1024;
constexpr int PAGE = 2048;

struct sim_nand {
    nand_model model{};
    nand_chip chip{};
    nand_model_ctrl ctrl{};
    bool scanned = false;
    ~sim_nand()
    {
        if (scanned)
            nand_cleanup(&chip);
        nand_model_release(&model);
    }
    mtd_device* mtd() { return nand_to_mtd(&chip); }
};

// Runs a shell command; its exit status.
inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::vector<u8> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<u8>& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline std::vector<u8> pattern(size_t n, u32 seed)
{
    std::vector<u8> v(n);
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = u8(x);
    }
    return v;
}

// One volume of a reference image.
struct image_volume {
    int id;
    const char* name;
    bool is_static;
    std::vector<u8> data;
    long size = 0;  // vol_size in bytes, 0: the image's size
    bool autoresize = false;
};

class UbiTest : public kthreadtest::KthreadTest {
protected:
    std::string log;
    std::optional<host::console_capture> capture;
    std::vector<std::unique_ptr<ram_flash>> rams;
    std::vector<std::unique_ptr<sim_nand>> nands;
    std::string dir;

    static void SetUpTestSuite()
    {
        KthreadTest::SetUpTestSuite();
        static bool once = [] {
            host_sysfs_setup();
            device_model_init();
            chrdev_init();
            (void)kernel_sysfs_init();
            // What debugfs needs: the dentry cache, lookups, mounts and the file layer.
            (void)dcache_init(8);
            (void)namei_init();
            (void)mnt_init_cache();
            (void)fs_info_init();
            workqueue_host_setup();
            if (!inode_cachep)
                inode_cache_init();
            wait_bit_init();
            files_init();
            seq_file_init();
            (void)debugfs_setup();
            (void)class_register(&ubi_class);
            (void)ubi_debugfs_init();
            return true;
        }();
        (void)once;
    }

    void SetUp() override
    {
        KthreadTest::SetUp();
        capture.emplace(&log, 8);
        (void)host::vmalloc_boot_once();
        ASSERT_NO_FATAL_FAILURE(start_kthreadd());
        run();
        // The case's images go into the build tree, beside the test binary, wherever it is
        // run from.
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        ASSERT_GT(n, 0);
        exe[n] = 0;
        std::string tmpl = std::string(exe, std::string(exe).rfind('/') + 1) + "ubi-case-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        // Whatever a case left attached goes now, in a task, as detach sleeps.
        body([] {
            for (int i = 0; i < UBI_MAX_DEVICES; i++) {
                mutex_guard g(&ubi_table_mutex);
                (void)ubi_detach_mtd_dev(i, 1);
            }
        });
        for (auto& rf : rams)
            ram_flash_release(rf.get());
        rams.clear();
        nands.clear();
        capture.reset();
        if (!dir.empty())
            sh("rm -rf " + dir);
        KthreadTest::TearDown();
    }

    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }

    // Runs f in a test task until it finishes; the case fails if it blocks for good.
    void body(std::function<void()> f)
    {
        schedtest::test_task* t = spawn("ubi-case", std::move(f));
        // Debugfs looks at the creator's credentials.
        t->task.real_cred = t->task.cred = &initial_cred;
        run();
        ASSERT_TRUE(t->finished) << "the case's task is blocked";
    }

    // A RAM flash (NOR, write size 1, bits programmable to 0 any number of times) of `pebs`
    // 128 KiB blocks, erased.
    mtd_device* ram(int pebs, int erasesize = PEB)
    {
        rams.push_back(std::make_unique<ram_flash>());
        ram_flash* rf = rams.back().get();
        EXPECT_EQ(ram_flash_init(rf, "ramubi", u64(pebs) * u64(erasesize), u32(erasesize), 1, MTD_BIT_WRITEABLE, nullptr), 0);
        rf->mtd.registered_flags = rf->mtd.flags;
        rf->mtd.index = int(rams.size() + nands.size()) - 1;
        return &rf->mtd;
    }

    // A 16 MiB NAND model (128 blocks of 64 2048-byte pages), software Hamming ECC; `subpage`
    // 512 lets UBI write its headers in 512-byte sub-pages.
    static constexpr int NAND_PEBS = 128;
    sim_nand* nand(int subpage = 0)
    {
        nands.push_back(std::make_unique<sim_nand>());
        sim_nand* s = nands.back().get();
        EXPECT_TRUE(nand_model_init(&s->model, PAGE, 64, PEB / PAGE, NAND_PEBS, ubi_nand_id));
        s->model.cut_after = -1;
        s->model.fail_program_page = -1;
        s->model.fail_erase_block = -1;
        nand_model* targets[] = {&s->model};
        nand_model_ctrl_init(&s->ctrl, &s->chip, targets, 1);
        s->chip.ecc.mode = NAND_ECC_SOFT;
        s->chip.ecc.algo = NAND_ECC_HAMMING;
        s->mtd()->name = "nandubi";
        EXPECT_EQ(nand_scan_with_ids(&s->chip, 1, ubi_nand_ids), 0);
        s->scanned = true;
        s->mtd()->index = int(rams.size() + nands.size()) - 1;
        s->mtd()->subpage_shift = subpage ? __builtin_ctz(PAGE / subpage) : 0;
        return s;
    }

    // Writes an image raw from offset 0 (the rest stays erased), as a flasher would: on NAND,
    // pages that are all 0xFF are skipped.
    static void flash_image(mtd_device* mtd, const std::vector<u8>& img)
    {
        ASSERT_LE(img.size(), mtd->size);
        erase_info ei{0, mtd->size, 0};
        ASSERT_EQ(mtd_erase(mtd, &ei), 0);
        u32 unit = mtd->writesize > 1 ? mtd->writesize : 4096;
        for (size_t off = 0; off < img.size(); off += unit) {
            size_t n = std::min<size_t>(unit, img.size() - off);
            bool blank = true;
            for (size_t i = 0; i < n && blank; i++)
                blank = img[off + i] == 0xff;
            if (blank)
                continue;
            std::vector<u8> buf(img.begin() + long(off), img.begin() + long(off + n));
            buf.resize(mtd->writesize > 1 ? mtd->writesize : n, 0xff);
            size_t done = 0;
            ASSERT_EQ(mtd_write(mtd, off, buf.size(), &done, buf.data()), 0) << off;
        }
    }

    // A ubinize image of the volumes for 128 KiB PEBs, `minio`-byte pages, `subpage` sub-pages
    // and a VID header offset (0: ubinize's default).
    std::vector<u8> ubinize(const std::vector<image_volume>& vols, int minio, int subpage = 0,
                            int vid_hdr_offset = 0)
    {
        std::ostringstream ini;
        for (const image_volume& v : vols) {
            std::string src = dir + "/vol" + std::to_string(v.id) + ".bin";
            write_file(src, v.data);
            ini << "[vol" << v.id << "]\nmode=ubi\nimage=" << src << "\nvol_id=" << v.id
                << "\nvol_type=" << (v.is_static ? "static" : "dynamic") << "\nvol_name=" << v.name
                << "\n";
            if (v.size)
                ini << "vol_size=" << v.size << "\n";
            if (v.autoresize)
                ini << "vol_flags=autoresize\n";
        }
        std::ofstream(dir + "/ubi.ini") << ini.str();
        std::string cmd = "ubinize -o " + dir + "/ubi.img -p 131072 -m " + std::to_string(minio);
        if (subpage)
            cmd += " -s " + std::to_string(subpage);
        if (vid_hdr_offset)
            cmd += " -O " + std::to_string(vid_hdr_offset);
        cmd += " -Q 1234 " + dir + "/ubi.ini >/dev/null";
        EXPECT_EQ(sh(cmd), 0) << cmd;
        return read_file(dir + "/ubi.img");
    }

    // Attaches as the control device does; the device number or an error.
    static int attach(mtd_device* mtd, int vid_hdr_offset = 0, int ubi_num = -1)
    {
        if (__get_mtd_device(mtd))
            return -ENODEV;
        mutex_guard g(&ubi_table_mutex);
        int ret = ubi_attach_mtd_dev(mtd, ubi_num, vid_hdr_offset, 0);
        if (ret < 0)
            __put_mtd_device(mtd);
        return ret;
    }

    static int detach(int ubi_num)
    {
        mutex_guard g(&ubi_table_mutex);
        return ubi_detach_mtd_dev(ubi_num, 0);
    }

    // The power comes back after a cut of the NAND model: the device goes as the cut left
    // it (it cannot detach cleanly on a dead chip), the chip revives with whatever the cut
    // left on it, and the device is attached again: its new number, or an error.
    static int power_cycle(sim_nand* s, ubi_device* ubi, int num)
    {
        ubi_device_put(ubi);
        {
            mutex_guard g(&ubi_table_mutex);
            EXPECT_EQ(ubi_detach_mtd_dev(num, 1), 0);
        }
        s->model.dead = false;
        s->model.cut_after = -1;
        nand_model_cmd(&s->model, 0xff);
        return attach(s->mtd());
    }

    // A LEB's bytes through the LEB layer.
    static std::vector<u8> read_leb(ubi_device* ubi, int vol_id, int lnum, int len, int* err = nullptr)
    {
        std::vector<u8> buf(static_cast<size_t>(len));
        int e = ubi_eba_read_leb(ubi, ubi->volumes[vol_id2idx(ubi, vol_id)], lnum, buf.data(), 0,
                                 len, 1);
        if (err)
            *err = e;
        return buf;
    }

    // Every PEB's erase counter from wear levelling.
    static std::vector<int> erase_counters(ubi_device* ubi)
    {
        std::vector<int> ecs;
        for (int i = 0; i < ubi->peb_count; i++)
            if (ubi->peb_lookup[i])
                ecs.push_back(ubi->peb_lookup[i]->ec);
        return ecs;
    }
};

}  // namespace varnu::ubitest

// Power cuts under the VFS: a workload of creates, appends with fsync, renames, unlinks,
// truncations and mode changes runs on a small flash until it is nearly full, so that the
// collector (called as its thread would call it) and the eraser run, and is cut at a program
// or erase of the flash, the cut one torn and the flash dead after it. After each cut the
// medium mounts again, its space accounting adds up block by block, every file fsync'd before
// the cut reads back exactly as synced, a rename or removal that completed (the directory
// synced after it) shows the one name, and a new workload runs on what the cut left.
//
// Media: NAND behind the write buffer, NOR writing single bits, and NOR that programs each
// byte once after an erase, written in 256-byte pages through the write buffer.
//
// Cut points: every program and erase up to the 60th, then every 37th (NAND, about 2000 in
// the workload, and paged NOR, about 3000) or 53rd (bit-writeable NOR, about 3000) to the
// end: each run repeats the workload up to its cut, so cutting at every one would take
// minutes.
#include "../jffs2/vfs_fixture.h"
#include "nor_cut.h"

#include <varnu/jiffies.h>
#include <varnu/mtd/rawnand.h>

#include "../../../fs/jffs2/nodemgmt.h"
#include "../../kernel/mtd/models/nand_model.h"
#include "../../kernel/mtd/models/nand_model_ctrl.h"

#include <map>
#include <memory>
#include <set>

namespace varnu::jffs2_test {
namespace {

using namespace varnu::test;

// 1 MiB of NAND: 2048-byte pages, 64 KiB blocks, 16 blocks.
const nand_id_entry ids[] = {
    {"SIM 1MiB 3,3V 8-bit", {0, 0x02}, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
const u8 nand_id[8] = {0xec, 0x02, 0x00, 0x05, 0x40, 0, 0, 0};
constexpr u32 NAND_PAGE = 2048;
constexpr u32 NAND_BLOCK_PAGES = 32;
constexpr u32 BLOCKS = 16;
constexpr u32 NOR_BLOCK = 0x8000;
constexpr u32 NOR_PAGE = 256;

struct medium_case {
    const char* name;
    bool nand;
    bool nor_pages;  // NOR without single-bit writes: the write buffer programs its pages
    int dense;   // every cut point up to this one
    int stride;  // then every stride-th
};

// What the workload knows of one file.
struct file_state {
    std::vector<u8> data;
    u16 mode = 0644;
    bool clean = true;  // its last change returned, fsync included
};

struct VfsPowerCut : Jffs2Write, ::testing::WithParamInterface<medium_case> {
    // The NAND medium, fresh for every run.
    struct nand_medium {
        nand_model model{};
        nand_chip chip{};
        nand_model_ctrl ctrl{};
        bool scanned = false;
        bool registered = false;
        mtd_device* mtd() { return nand_to_mtd(&chip); }
        ~nand_medium()
        {
            if (registered)
                EXPECT_EQ(mtd_device_unregister(mtd()), 0);
            if (scanned)
                nand_cleanup(&chip);
            nand_model_release(&model);
        }
    };
    std::unique_ptr<nand_medium> nand;

    std::map<std::string, file_state> files;
    std::set<std::string> gone;  // names whose removal or rename away completed
    int next_name = 0;
    u32 rng = 1;
    int erases = 0;  // the last run's, up to the cut

    u32 next_random()
    {
        rng = rng * 1103515245u + 12345u;
        return rng >> 8;
    }

    u64 saved_jiffies = 0;
    u32 ticks = 0;

    void SetUp() override
    {
        saved_jiffies = jiffies_64;
        Jffs2Write::SetUp();
    }

    void TearDown() override
    {
        kmount_drop();
        nand.reset();
        Jffs2Write::TearDown();
        jiffies_64 = saved_jiffies;
    }

    // Time passes between steps, as the collector's choice of block follows the tick count.
    // The host's clock stands still inside a step, so a tick in the band where the collector
    // takes a clean block would have a full medium's reservation collect clean blocks for
    // ever: the ticks stay below it.
    void tick() { jiffies_64 = u64(ticks++ % 120); }

    void new_medium()
    {
        if (GetParam().nand) {
            nand = std::make_unique<nand_medium>();
            ASSERT_TRUE(nand_model_init(&nand->model, NAND_PAGE, 64, NAND_BLOCK_PAGES, BLOCKS, nand_id));
            nand_model* targets[] = {&nand->model};
            nand_model_ctrl_init(&nand->ctrl, &nand->chip, targets, 1);
            nand->chip.ecc.mode = NAND_ECC_SOFT;
            nand->chip.ecc.algo = NAND_ECC_HAMMING;
            nand->mtd()->name = "rootfs_data";
            ASSERT_EQ(nand_scan_with_ids(&nand->chip, 1, ids), 0);
            nand->scanned = true;
            ASSERT_EQ(nand->mtd()->erasesize, NAND_PAGE * NAND_BLOCK_PAGES);
            ASSERT_EQ(mtd_device_register(nand->mtd(), nullptr, 0), 0);
            nand->registered = true;
        } else if (GetParam().nor_pages) {
            ASSERT_EQ(ram_flash_init(&flash, "rootfs_data", u64(BLOCKS) * NOR_BLOCK, NOR_BLOCK, NOR_PAGE, 0, nullptr),
                      0);
            ASSERT_EQ(mtd_device_register(&flash.mtd, nullptr, 0), 0);
            flash_registered = true;
        } else {
            flash_image({}, NOR_BLOCK, MTD_BIT_WRITEABLE, true, 0, u64(BLOCKS) * NOR_BLOCK);
        }
    }

    void release_medium()
    {
        if (GetParam().nand) {
            nand.reset();
            return;
        }
        EXPECT_EQ(mtd_device_unregister(&flash.mtd), 0);
        flash_registered = false;
        ram_flash_release(&flash);
        memset(static_cast<void*>(&flash), 0, sizeof(flash));
    }

    // A fresh medium mounted for writing, the mount's erases done: its record, or null after
    // a fatal failure.
    jffs2_fs_info* mount_fresh()
    {
        new_medium();
        if (HasFatalFailure())
            return nullptr;
        kmount();
        if (HasFatalFailure())
            return nullptr;
        EXPECT_GE(jffs2_run_erases(fsinfo(), -1), 0);
        return fsinfo();
    }

    // Counting starts; the op numbered cut_at (1-based) is torn, 0: never.
    void arm(int cut_at)
    {
        if (GetParam().nand) {
            nand->model.programs = nand->model.erases = 0;
            nand->model.cut_after = cut_at ? cut_at - 1 : -1;
            return;
        }
        nor_cut_arm(&flash.mtd, cut_at);
    }

    // The ops seen since arming; power comes back (the flash keeps what the cut left).
    int disarm()
    {
        if (GetParam().nand) {
            nand_model& m = nand->model;
            int ops = int(m.programs + m.erases);
            erases = int(m.erases);
            m.dead = false;
            m.cut_after = -1;
            nand_model_cmd(&m, 0xff);
            return ops;
        }
        nor_cut_disarm(&flash.mtd);
        erases = cut.erases;
        return cut.ops;
    }

    std::string mount_log() const
    {
        std::string text;
        for (const auto& l : mount_log_lines)
            text += l + "\n";
        return text;
    }

    jffs2_fs_info* fsinfo() { return jffs2_sb_info(jmnt->mnt_sb); }

    std::string fresh_name() { return "f" + std::to_string(next_name++); }

    u32 live_bytes() const
    {
        u32 n = 0;
        for (const auto& [name, f] : files)
            n += u32(f.data.size()) + 200;
        return n;
    }

    std::string why;  // the call that failed the workload, and its error
    int chk(const char* what, int err)
    {
        if (err)
            why = std::string(what) + ": " + std::to_string(err);
        return err;
    }

    // Removes `name`; true when the removal completed.
    bool remove(std::string name)
    {
        files[name].clean = false;
        if (chk("unlink", unlink(root(), name)) || chk("sync", sync(root(), "")))
            return false;
        files.erase(name);
        gone.insert(name);
        return true;
    }

    // One step of the workload; false once the flash fails it.
    bool step(u32 budget)
    {
        u32 r = next_random();
        // Keep the file system nearly, not wholly, full: the oldest files make room.
        while (!files.empty() && live_bytes() > budget)
            if (!remove(files.begin()->first))
                return false;
        auto pick = [&]() -> std::string {
            if (files.empty())
                return {};
            auto it = files.begin();
            std::advance(it, next_random() % files.size());
            return it->first;
        };
        switch (r % 8) {
        case 0:
        case 1: {
            std::string name = fresh_name();
            std::vector<u8> data = pattern(1 + next_random() % 9000, r);
            files[name] = {data, 0644, false};
            if (chk("create", create(root(), name)) || chk("write_at", write_at(root(), name, 0, data)))
                return false;
            files[name].clean = true;
            return true;
        }
        case 2:
        case 3: {
            std::string name = pick();
            if (name.empty())
                return true;
            file_state& f = files[name];
            std::vector<u8> more = pattern(1 + next_random() % 5000, r);
            f.clean = false;
            if (chk("write_at", write_at(root(), name, s64(f.data.size()), more)))
                return false;
            f.data.insert(f.data.end(), more.begin(), more.end());
            f.clean = true;
            return true;
        }
        case 4: {
            std::string name = pick();
            if (name.empty())
                return true;
            file_state& f = files[name];
            size_t size = f.data.size() ? next_random() % (f.data.size() + 3000) : 100;
            f.clean = false;
            if (chk("truncate", truncate(root(), name, s64(size))) || chk("sync", sync(root(), name)))
                return false;
            f.data.resize(size, 0);
            f.clean = true;
            return true;
        }
        case 5: {
            std::string from = pick();
            if (from.empty())
                return true;
            // Half of the renames replace another file.
            std::string to = fresh_name();
            if (files.size() > 1 && (r & 0x100)) {
                do
                    to = pick();
                while (to == from);
                files[to].clean = false;
            }
            files[from].clean = false;
            if (chk("rename", rename(root(), from, to)) || chk("sync", sync(root(), "")))
                return false;
            files[to] = files[from];
            files[to].clean = true;
            files.erase(from);
            gone.insert(from);
            gone.erase(to);
            return true;
        }
        case 6: {
            std::string name = pick();
            if (name.empty())
                return true;
            file_state& f = files[name];
            iattr a{};
            a.ia_valid = ATTR_MODE;
            u16 mode = u16(0600 | (r & 077));
            a.ia_mode = S_IFREG | mode;
            f.clean = false;
            if (chk("change", change(root(), name, a)) || chk("sync", sync(root(), name)))
                return false;
            f.mode = mode;
            f.clean = true;
            return true;
        }
        default: {
            // The collector's pass, as its thread makes it when woken (it stops only when
            // collection has no room left; any other result waits for the next wake-up).
            if (jffs2_gc_should_wake(fsinfo()))
                (void)jffs2_garbage_collect_pass(fsinfo());
            std::string name = pick();
            return name.empty() || (r & 0x200) || remove(name);
        }
        }
    }

    // The workload: steps until `steps` ran or the flash failed one; the number that ran.
    int workload(int steps)
    {
        jffs2_fs_info* c = fsinfo();
        // Two fifths of the flash hold live files (with their node headers, some more): the
        // rest is the collector's room and the reserve.
        u32 budget = c->flash_size / 5 * 2;
        for (int i = 0; i < steps; i++) {
            tick();
            if (!step(budget))
                return i;
        }
        return steps;
    }

    // Every block's sizes add up to the block, and the blocks' sums to the totals; blocks that
    // are bad or being erased count whole, apart.
    void expect_accounting(const std::string& where)
    {
        jffs2_fs_info* c = info();
        u64 used = 0, dirty = 0, free = 0, wasted = 0, unchecked = 0, apart = 0;
        for (u32 i = 0; i < c->nr_blocks; i++) {
            jffs2_erase_block_info* jeb = &c->blocks[i];
            if (jffs2_on_list(&jeb->list, &c->bad_list) || jffs2_on_list(&jeb->list, &c->erasing_blocks) ||
                jffs2_on_list(&jeb->list, &c->erase_check_blocks) || jffs2_on_list(&jeb->list, &c->erase_done_blocks)) {
                apart += c->erase_size;
                continue;
            }
            EXPECT_EQ(jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_bytes + jeb->unchecked_bytes,
                      c->erase_size)
                << where << ": block " << i;
            used += jeb->used_size;
            dirty += jeb->dirty_size;
            free += jeb->free_size;
            wasted += jeb->wasted_bytes;
            unchecked += jeb->unchecked_bytes;
        }
        EXPECT_EQ(c->free_size + c->dirty_size + c->used_size + c->erasing_bytes + c->bad_bytes + c->wasted_bytes +
                      c->unchecked_bytes,
                  c->flash_size)
            << where;
        EXPECT_EQ(used, c->used_size) << where;
        EXPECT_EQ(wasted, c->wasted_bytes) << where;
        EXPECT_EQ(unchecked, c->unchecked_bytes) << where;
        EXPECT_EQ(free, c->free_size) << where;
        EXPECT_EQ(dirty, c->dirty_size) << where;
        EXPECT_EQ(apart, u64(c->erasing_bytes) + c->bad_bytes) << where;
    }

    // What the read-only mount shows against what the workload knows.
    void expect_synced(const std::string& where)
    {
        for (const auto& [name, f] : files) {
            if (!f.clean)
                continue;
            dentry* d = walk(name);
            ASSERT_TRUE(d && !IS_ERR(d)) << where << ": " << name << " lost";
            dput(d);
            entry_view v = view(name);
            EXPECT_TRUE(v.data == f.data) << where << ": " << name << " reads " << v.data.size() << " bytes, "
                                          << f.data.size() << " synced";
            EXPECT_EQ(v.mode, S_IFREG | f.mode) << where << ": " << name;
        }
        for (const std::string& name : gone) {
            dentry* d = walk(name);
            EXPECT_TRUE(!d || IS_ERR(d)) << where << ": " << name << " came back";
            if (d && !IS_ERR(d))
                dput(d);
        }
    }

    // Every name the mounted root lists can be looked up: none gives an error.
    void expect_names_resolve(const std::string& where)
    {
        for (const listed& l : list(sb->s_root->d_inode)) {
            if (l.name == "." || l.name == "..")
                continue;
            dentry* d = walk(l.name);
            EXPECT_FALSE(IS_ERR(d)) << where << ": " << l.name << " is listed, its lookup fails with "
                                    << PTR_ERR(d) << "\n" << klog;
            if (d && !IS_ERR(d))
                dput(d);
        }
    }

    // One run: a fresh medium, mounted (its blocks erased) before counting starts, the
    // workload cut at `cut_at`, then the checks and a new workload. The ops the run saw.
    int run(int cut_at, int steps)
    {
        files.clear();
        gone.clear();
        next_name = 0;
        rng = 1;
        ticks = 0;
        why.clear();
        // The mount's erases and clean markers go out before the cut is armed.
        if (!mount_fresh())
            return 0;
        if (GetParam().nor_pages)
            EXPECT_EQ(fsinfo()->wbuf_page_size, NOR_PAGE) << "the paged NOR writes through the buffer";
        arm(cut_at);
        int ran = workload(steps);
        kmount_drop();
        int ops = disarm();
        std::string where = "cut at " + std::to_string(cut_at) + " of " + (cut_at ? "?" : std::to_string(ops));
        if (!cut_at)
            EXPECT_EQ(ran, steps) << "the uncut workload failed at " << why << "\n" << klog;

        EXPECT_EQ(mount(), 0) << where << "\n" << klog << mount_log();
        if (!sb)
            return ops;
        expect_accounting(where);
        expect_synced(where);
        expect_names_resolve(where);
        unmount();
        if (HasFailure())
            return ops;

        // What the cut left takes a new workload, and that one survives a remount too.
        kmount();
        if (HasFatalFailure())
            return ops;
        // Files the cut caught in a change are whatever the cut made them: they go.
        for (auto it = files.begin(); it != files.end();) {
            if (it->second.clean) {
                ++it;
                continue;
            }
            (void)unlink(root(), it->first);
            it = files.erase(it);
        }
        EXPECT_EQ(workload(12), 12) << where << ": the workload after the cut failed at " << why << "\n" << klog;
        kmount_drop();
        EXPECT_EQ(mount(), 0) << where << "\n" << klog;
        if (sb) {
            expect_accounting(where + ", after the new workload");
            expect_synced(where + ", after the new workload");
        }
        unmount();
        release_medium();
        return ops;
    }
};

const medium_case media[] = {
    {"NAND behind the write buffer", true, false, 60, 37},
    {"NOR writing single bits", false, false, 60, 53},
    {"NOR programmed in pages through the write buffer", false, true, 60, 37},
};

std::string case_name(const ::testing::TestParamInfo<medium_case>& i)
{
    return i.param.nand ? "Nand" : i.param.nor_pages ? "NorPages" : "Nor";
}

constexpr int STEPS = 700;

TEST_P(VfsPowerCut, FsyncedFilesSurviveACut)
{
    const int total = run(0, STEPS);
    ASSERT_FALSE(HasFailure());
    // The workload filled the medium several times over: the collector and the eraser ran.
    ASSERT_GT(erases, int(BLOCKS) * 2) << total << " programs and erases";
    for (int n = 1; n <= total; n += n < GetParam().dense ? 1 : GetParam().stride) {
        klog.clear();
        run(n, STEPS);
        ASSERT_FALSE(HasFailure()) << "cut at " << n << " of " << total;
    }
}

INSTANTIATE_TEST_SUITE_P(Media, VfsPowerCut, ::testing::ValuesIn(media), case_name);

// A page program that fails (the chip stays powered) moves the nodes the page held, with the
// part of the first one that an earlier page already carries, into fresh space: the write
// and its fsync succeed, every byte reads back then and after a mount, and the failed block
// is left for the collector.
struct FailedPage : VfsPowerCut {};

TEST_P(FailedPage, RescuedNodesReadBack)
{
    struct failed_page_case {
        u32 first;   // bytes written (not synced) before the failing page is chosen
        u32 second;  // bytes of the write whose page fails
        bool spans;  // the rescued nodes start in a page already programmed
    };
    const failed_page_case cases[] = {
        {3000, 3000, true},  // the first data node crosses into the failed page
        {100, 3000, false},  // every node to rescue lies in the buffer
    };
    for (const failed_page_case& t : cases) {
        SCOPED_TRACE(t.first);
        klog.clear();
        jffs2_fs_info* c = mount_fresh();
        ASSERT_NE(c, nullptr);
        std::vector<u8> data = pattern(t.first + t.second, 31);
        ASSERT_EQ(create(root(), "data"), 0);
        ASSERT_EQ(write_at(root(), "data", 0, {data.begin(), data.begin() + t.first}, false), 0);
        ASSERT_NE(c->wbuf_used, 0u);
        jffs2_erase_block_info* failed = jffs2_block_of(c, c->wbuf_offset);
        nand->model.fail_program_page = c->wbuf_offset / NAND_PAGE;
        EXPECT_EQ(write_at(root(), "data", t.first, {data.begin() + t.first, data.end()}, false), 0) << klog;
        nand->model.fail_program_page = -1;
        EXPECT_NE(klog.find("Write failed"), std::string::npos) << klog;
        EXPECT_EQ(klog.find("Data loss ensues"), std::string::npos) << klog;
        EXPECT_EQ(klog.find("Recovery of wbuf succeeded") != std::string::npos, t.spans) << klog;
        EXPECT_TRUE(jffs2_on_list(&failed->list, &c->bad_used_blocks));
        EXPECT_NE(jffs2_block_of(c, c->wbuf_offset), failed);
        EXPECT_EQ(sync(root(), "data"), 0);
        EXPECT_EQ(c->wbuf_used, 0u) << "the fsync wrote the rescued nodes out";
        sb = jmnt->mnt_sb;
        EXPECT_TRUE(view("data").data == data);
        sb = nullptr;
        kmount_drop();
        ASSERT_EQ(mount(), 0) << klog;
        expect_accounting("after the rescue");
        EXPECT_TRUE(view("data").data == data);
        unmount();
        release_medium();
    }
}

// A failed page write whose rescue finds no free block while another block waits for that
// very buffer to reach the flash: the rescue gives up, its nodes lost and the inode's fsync
// saying so, instead of asking for a flush of the buffer it holds (which waits for the
// rescue's own lock); the block that waited goes to erasing once the buffer is empty, and
// the file system takes new work and mounts again.
TEST_P(FailedPage, ARescueWithoutFreeSpaceGivesUp)
{
    jffs2_fs_info* c = mount_fresh();
    ASSERT_NE(c, nullptr);
    // Three blocks of one file, then data in the buffer; the file's removal leaves its whole
    // blocks obsolete, waiting for the buffer. Without summaries: a block's summary node
    // would stay until the collector takes the block.
    mutex_lock(&c->alloc_sem);
    jffs2_sum_release(c);
    mutex_unlock(&c->alloc_sem);
    ASSERT_EQ(create(root(), "junk"), 0);
    ASSERT_EQ(write_at(root(), "junk", 0, noise(3 * NAND_PAGE * NAND_BLOCK_PAGES, 3)), 0);
    ASSERT_EQ(create(root(), "data"), 0);
    ASSERT_EQ(write_at(root(), "data", 0, pattern(3000, 7), false), 0);
    ASSERT_EQ(unlink(root(), "junk"), 0);
    settle_mounts();
    ASSERT_NE(c->wbuf_used, 0u);
    ASSERT_FALSE(list_empty(&c->erasable_after_flush));
    // The free blocks are out of reach, as on a full medium, while the page write fails.
    list_head hidden;
    list_init(&hidden);
    u32 hidden_count = 0;
    {
        spin_lock_guard g(&c->erase_completion_lock);
        ASSERT_TRUE(list_empty(&c->erasable_blocks) && !c->nr_erasing_blocks);
        while (!list_empty(&c->free_list)) {
            list_move_back(c->free_list.next, &hidden);
            hidden_count++;
        }
        c->nr_free_blocks -= hidden_count;
    }
    nand->model.fail_program_page = c->wbuf_offset / NAND_PAGE;
    EXPECT_EQ(sync(root(), "data"), -EIO) << klog;
    nand->model.fail_program_page = -1;
    {
        spin_lock_guard g(&c->erase_completion_lock);
        while (!list_empty(&hidden))
            list_move_back(hidden.next, &c->free_list);
        c->nr_free_blocks += hidden_count;
    }
    EXPECT_NE(klog.find("Failed to allocate space for wbuf recovery. Data loss ensues."), std::string::npos) << klog;
    EXPECT_TRUE(list_empty(&c->erasable_after_flush));
    const std::vector<u8> more = pattern(5000, 8);
    ASSERT_EQ(create(root(), "more"), 0);
    EXPECT_EQ(write_at(root(), "more", 0, more), 0) << klog;
    kmount_drop();
    ASSERT_EQ(mount(), 0) << klog;
    expect_accounting("after the rescue gave up");
    EXPECT_TRUE(view("more").data == more);
    unmount();
    release_medium();
}

// A file's creation whose name does not fit the page that holds the file's first node: the
// page write fails with that node in the buffer, so the rescue moves the node of an inode still
// in creation by the very call that writes. With the chip powered the creation succeeds and
// the inode's record follows its node (a later change of the file obsoletes the moved node,
// not the old one twice); with the power gone the creation fails with an error, later calls
// fail too, and once the power is back the medium mounts with every byte accounted and the
// file synced before the failure intact.
TEST_P(FailedPage, ANodeOfAFileInCreationFollowsTheRescue)
{
    struct creation_case {
        const char* name;
        bool power_gone;
    };
    const creation_case cases[] = {{"powered", false}, {"power gone", true}};
    for (const creation_case& t : cases) {
        SCOPED_TRACE(t.name);
        klog.clear();
        jffs2_fs_info* c = mount_fresh();
        ASSERT_NE(c, nullptr);
        // "a" fills its first page exactly, then all but 88 bytes of the next: room for the
        // new file's 68-byte inode node, not for its name after it.
        ASSERT_EQ(create(root(), "a"), 0);
        const u32 first = NAND_PAGE - jffs2_pad(c->wbuf_used) - sizeof(jffs2_raw_inode);
        const u32 second = NAND_PAGE - 88 - sizeof(jffs2_raw_inode);
        std::vector<u8> data = noise(first + second, 5);
        ASSERT_EQ(write_at(root(), "a", 0, {data.begin(), data.begin() + first}), 0);
        ASSERT_EQ(c->wbuf_used, 0u) << "the first page went out full";
        ASSERT_EQ(write_at(root(), "a", first, {data.begin() + first, data.end()}, false), 0);
        ASSERT_EQ(c->wbuf_used, NAND_PAGE - 88);
        const std::vector<u8> synced(data.begin(), data.begin() + first);
        if (t.power_gone)
            nand->model.cut_after = 0;
        else
            nand->model.fail_program_page = c->wbuf_offset / NAND_PAGE;
        const int created = create(root(), "b");
        nand->model.fail_program_page = -1;
        EXPECT_NE(klog.find("Write failed"), std::string::npos) << klog;
        if (t.power_gone) {
            EXPECT_NE(created, 0) << klog;
            EXPECT_NE(create(root(), "c"), 0);
            EXPECT_NE(sync(root(), "a"), 0) << "the data of a that was still in the buffer cannot reach the flash";
        } else {
            EXPECT_EQ(created, 0) << klog;
            iattr a{};
            a.ia_valid = ATTR_MODE;
            a.ia_mode = S_IFREG | 0600;
            EXPECT_EQ(change(root(), "b", a), 0);
            EXPECT_EQ(sync(root(), "b"), 0);
            EXPECT_EQ(sync(root(), "a"), 0);
        }
        kmount_drop();
        disarm();
        ASSERT_EQ(mount(), 0) << klog;
        expect_accounting(t.name);
        if (t.power_gone) {
            EXPECT_TRUE(view("a").data == synced);
        } else {
            EXPECT_TRUE(view("a").data == data);
            EXPECT_EQ(view("b").mode, S_IFREG | 0600);
        }
        unmount();
        release_medium();
    }
}

INSTANTIATE_TEST_SUITE_P(Nand, FailedPage, ::testing::Values(media[0]), case_name);

// A torn page of write-buffered flash can keep a file's name while every node of the file is
// damaged (the torn page's ECC changes bytes anywhere in it): here the file's inode node loses
// its node CRC and its data node its data. The mount drops the name, as it drops any name
// without an inode: it is neither listed nor an error to look up, the space of the damaged
// nodes is dirty, and a new file of that name can be created.
struct DamagedFile : VfsPowerCut {};

TEST_P(DamagedFile, ANameWhoseNodesAreAllDamagedIsDropped)
{
    jffs2_fs_info* c = mount_fresh();
    ASSERT_NE(c, nullptr);
    const std::vector<u8> kept = pattern(700, 3);
    ASSERT_EQ(create(root(), "keep"), 0);
    ASSERT_EQ(write_at(root(), "keep", 0, kept), 0);
    ASSERT_EQ(create(root(), "f"), 0);
    ASSERT_EQ(write_at(root(), "f", 0, noise(3000, 4)), 0);
    dentry* f = child(root(), "f");
    jffs2_inode_cache* ic = jffs2_inocache_lookup(c, u32(f->d_inode->i_ino));
    dput(f);
    ASSERT_NE(ic, nullptr);
    std::vector<u32> nodes;
    for (jffs2_node_ref* r = ic->nodes; r != reinterpret_cast<jffs2_node_ref*>(ic); r = r->chain)
        nodes.push_back(jffs2_ref_ofs(r));
    kmount_drop();
    int damaged_data = 0, damaged_crc = 0;
    for (u32 ofs : nodes) {
        auto* ri = reinterpret_cast<jffs2_raw_inode*>(flash.mem + ofs);
        if (j32_get(ri->stored_len)) {
            ri->data[10] ^= 0x5a;
            damaged_data++;
        } else {
            ri->node_crc = j32_of(j32_get(ri->node_crc) ^ 0x100);
            damaged_crc++;
        }
    }
    ASSERT_EQ(damaged_data, 1);
    ASSERT_EQ(damaged_crc, 1);

    ASSERT_EQ(mount(), 0) << klog;
    EXPECT_EQ(walk("f"), nullptr) << klog;
    for (const listed& l : list(sb->s_root->d_inode))
        EXPECT_NE(l.name, "f");
    EXPECT_TRUE(view("keep").data == kept);
    expect_accounting("with the damaged file");
    unmount();

    kmount();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<u8> again = pattern(500, 6);
    ASSERT_EQ(create(root(), "f"), 0) << klog;
    ASSERT_EQ(write_at(root(), "f", 0, again), 0);
    kmount_drop();
    ASSERT_EQ(mount(), 0) << klog;
    EXPECT_TRUE(view("f").data == again);
    EXPECT_TRUE(view("keep").data == kept);
    unmount();
    release_medium();
}

INSTANTIATE_TEST_SUITE_P(NorPages, DamagedFile, ::testing::Values(media[2]), case_name);

// A cut between the two writes of a directory's rename (the new name written, the old one's
// removal torn) leaves two names of the directory on flash. The next mount keeps one, the
// newer entry of the same parent (the rename done) or, across parents, where the flash keeps
// no order between the two, the entry of higher version: the directory and its file read
// under that name, the other name is gone (no error on it), the directory's parent is the
// kept name's, and the mount says nothing of hard-linked directories.
struct CutRename : VfsPowerCut {
    int mkdir(dentry* dir, const std::string& name)
    {
        dentry* d = child(dir, name);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        inode_lock(dir->d_inode);
        int err = vfs_mkdir(dir->d_inode, d, S_IFDIR | 0755);
        inode_unlock(dir->d_inode);
        dput(d);
        return err;
    }

    dentry* subdir(const std::string& name) { return name.empty() ? dget(root()) : child(root(), name); }

    int rename_across(const std::string& from_dir, const std::string& from, const std::string& to_dir,
                      const std::string& to)
    {
        dentry* fd = subdir(from_dir);
        dentry* td = subdir(to_dir);
        dentry* a = child(fd, from);
        dentry* b = child(td, to);
        (void)lock_rename(td, fd);
        int err = vfs_rename(fd->d_inode, a, td->d_inode, b, nullptr, 0);
        unlock_rename(td, fd);
        dput(a);
        dput(b);
        dput(fd);
        dput(td);
        return err;
    }
};

TEST_P(CutRename, TheDirectoryKeepsOneName)
{
    struct rename_case {
        const char* name;
        const char* from_dir;  // "" is the root
        const char* to_dir;
        const char* kept;    // the path that stays
        const char* dropped;
    };
    // "d" is the third entry of "p" and the fourth of the root; "e" is the fifth of "q", the
    // first of "r".
    const rename_case cases[] = {
        {"within one directory", "", "", "e", "d"},
        {"to a directory of newer entries", "p", "q", "q/e", "p/d"},
        {"to a directory of older entries", "p", "r", "p/d", "r/e"},
    };
    for (const rename_case& t : cases) {
        SCOPED_TRACE(t.name);
        klog.clear();
        ASSERT_NE(mount_fresh(), nullptr);
        for (const char* dir : {"p", "q", "r"})
            ASSERT_EQ(mkdir(root(), dir), 0);
        dentry* p = subdir("p");
        for (const char* name : {"a", "b"})
            ASSERT_EQ(create(p, name), 0);
        dput(p);
        dentry* q = subdir("q");
        for (const char* name : {"w", "x", "y", "z"})
            ASSERT_EQ(create(q, name), 0);
        dput(q);
        dentry* from = subdir(t.from_dir);
        ASSERT_EQ(mkdir(from, "d"), 0);
        dentry* d = child(from, "d");
        const std::vector<u8> data = pattern(3000, 9);
        ASSERT_EQ(create(d, "f"), 0);
        ASSERT_EQ(write_at(d, "f", 0, data), 0);
        const u32 dir_ino = u32(d->d_inode->i_ino);
        dput(d);
        dput(from);
        // The new name's entry goes out (its header and its name, two programs), the old
        // name's removal is torn.
        arm(3);
        EXPECT_NE(rename_across(t.from_dir, "d", t.to_dir, "e"), 0);
        EXPECT_NE(klog.find("Link succeeded, unlink failed"), std::string::npos) << klog;
        kmount_drop();
        disarm();

        klog.clear();
        ASSERT_EQ(mount(), 0) << klog;
        EXPECT_EQ(klog.find("hard linked"), std::string::npos) << klog;
        dentry* gone = walk(t.dropped);
        EXPECT_EQ(gone, nullptr) << t.dropped << " stays (or fails): " << klog;
        if (gone && !IS_ERR(gone))
            dput(gone);
        dentry* kept = walk(t.kept);
        ASSERT_TRUE(kept && !IS_ERR(kept) && kept->d_inode) << klog;
        EXPECT_EQ(kept->d_inode->i_ino, dir_ino);
        const u32 parent_ino = u32(kept->d_parent->d_inode->i_ino);
        dput(kept);
        EXPECT_TRUE(view(std::string(t.kept) + "/f").data == data) << klog;
        jffs2_inode_cache* ic = jffs2_inocache_lookup(info(), dir_ino);
        ASSERT_NE(ic, nullptr);
        EXPECT_EQ(ic->link_or_parent, parent_ino) << "the directory's parent is its kept name's";
        expect_accounting(t.name);
        unmount();
        // The choice holds at the next mount too.
        ASSERT_EQ(mount(), 0) << klog;
        dentry* again = walk(t.kept);
        EXPECT_TRUE(again && !IS_ERR(again) && again->d_inode);
        if (again && !IS_ERR(again))
            dput(again);
        unmount();
        release_medium();
    }
}

INSTANTIATE_TEST_SUITE_P(Nor, CutRename, ::testing::Values(media[1]), case_name);

}  // namespace
}  // namespace varnu::jffs2_test

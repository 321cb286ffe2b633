// Power cuts under the VFS: a workload of creates (half of them under names removed before),
// appends with fsync, renames, unlinks, truncations, mode changes and moves of a directory
// between parents runs on a small flash until it is nearly full, so that the collector (called
// as its thread would call it) and the eraser run, and is cut at a program or erase of the
// flash, the cut one torn and the flash dead after it. After each cut the medium mounts again, its space accounting adds up block by
// block, every file fsync'd before the cut reads back exactly as synced, a rename or removal
// that completed (the directory synced after it) shows the one name, the moved directory has
// one name, its last durable one or the one its move was making, and a new workload, which
// first moves that directory to a third parent, runs on what the cut left.
//
// The fixture; the cut cases are vfs_powercut_cases.h, run by the jffs2cutN binaries.
//
// Media: NAND behind the write buffer, NOR writing single bits, and NOR that programs each
// byte once after an erase, written in 256-byte pages through the write buffer.
//
// Cut points: every program and erase of the workload (NAND about 2000, NOR about 3000),
// each in a child process forked as the operation comes (host_powercut.h), split over
// SHARDS cases per medium.
#pragma once

#include "../jffs2/vfs_fixture.h"
#include "nor_cut.h"

#include <host_powercut.h>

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

// The cut points of one medium are split over this many cases, each taking every SHARDS-th.
constexpr unsigned SHARDS = 12;

struct medium_case {
    const char* name;
    bool nand;
    bool nor_pages;  // NOR without single-bit writes: the write buffer programs its pages
    unsigned shard = 0;  // the cut points this case takes, modulo SHARDS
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
    // The directory "m", holding the file "f", moves between the parents "p0" to "p2" of the
    // root: m_at is its parent once the move to it completed, m_to the parent a move in
    // progress takes it to (-1: none).
    // m_other: after a check, the other parent a cut move may have left a name of "m" in.
    static constexpr int PARENTS = 3;  // a move after a cut takes "m" to the third
    int m_at = 0, m_to = -1, m_other = -1;
    bool parents = false;  // made by make_parents: the workload moves "m"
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
    // The host's clock stands still inside a step, where a flash's would move on: from tick
    // 110 on, the collector takes a clean block as soon as no block is merely dirty, however
    // many very dirty ones wait, and a full medium's reservation would collect clean blocks
    // until it gives up. The ticks stay below that band.
    void tick() { jiffies_64 = still_clock >= 0 ? u64(still_clock) : u64(ticks++ % 110); }
    int still_clock = -1;  // a tick count that stays, or -1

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
            m.cut_here = nullptr;
            nand_model_cmd(&m, 0xff);
            return ops;
        }
        nor_cut_disarm(&flash.mtd);
        erases = cut.erases;
        return cut.ops;
    }

    // Counting starts; each operation goes to `cuts`, which may choose it for the cut.
    void arm(host::powercut_forker& cuts)
    {
        cuts.arm();
        if (GetParam().nand) {
            nand->model.programs = nand->model.erases = 0;
            nand->model.cut_after = -1;
            nand->model.cut_here = host::powercut_forker::cut_here;
            nand->model.cut_here_arg = &cuts;
            return;
        }
        nor_cut_arm(&flash.mtd, 0, host::powercut_forker::cut_here, &cuts);
    }

    // The same, the forker's count ended too.
    int disarm(host::powercut_forker& cuts)
    {
        cuts.disarm();
        return disarm();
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

    // The directory `name` of the root ("" is the root itself), referenced.
    dentry* subdir(const std::string& name) { return name.empty() ? dget(root()) : child(root(), name); }

    // rename(2) between two directories of the root.
    int rename_across(const std::string& from_dir, const std::string& from, const std::string& to_dir,
                      const std::string& to)
    {
        dentry* fd = subdir(from_dir);
        dentry* td = subdir(to_dir);
        int err = -ENOENT;
        if (!IS_ERR(fd) && !IS_ERR(td) && fd->d_inode && td->d_inode) {
            dentry* a = child(fd, from);
            dentry* b = child(td, to);
            (void)lock_rename(td, fd);
            err = a->d_inode ? vfs_rename(fd->d_inode, a, td->d_inode, b, nullptr, 0) : -ENOENT;
            unlock_rename(td, fd);
            dput(a);
            dput(b);
        }
        if (!IS_ERR(fd))
            dput(fd);
        if (!IS_ERR(td))
            dput(td);
        return err;
    }

    static std::string parent_name(int i) { return "p" + std::to_string(i); }
    static std::vector<u8> m_data() { return pattern(1500, 77); }

    // The parents and the directory that moves between them, synced.
    int make_parents()
    {
        m_at = 0;
        m_to = m_other = -1;
        parents = true;
        for (int i = 0; i < PARENTS; i++)
            if (chk("mkdir", mkdir(root(), parent_name(i))))
                return -EIO;
        dentry* p = subdir(parent_name(0));
        int err = mkdir(p, "m");
        dentry* m = err ? nullptr : child(p, "m");
        if (!err)
            err = create(m, "f");
        if (!err)
            err = write_at(m, "f", 0, m_data());
        if (m)
            dput(m);
        if (!err)
            err = sync(p, "");
        if (!err)
            err = sync(root(), "");
        dput(p);
        return chk("make_parents", err);
    }

    // Moves "m" to parent `to` and syncs both parents; true when the move completed.
    bool move_m(int to)
    {
        m_to = to;
        const std::string from = parent_name(m_at), dest = parent_name(to);
        if (chk("rename_across", rename_across(from, "m", dest, "m")) || chk("sync", sync_dir(dest)) ||
            chk("sync", sync_dir(from)))
            return false;
        m_at = to;
        m_to = -1;
        return true;
    }

    int sync_dir(const std::string& name)
    {
        dentry* d = subdir(name);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        int err = sync(d, "");
        dput(d);
        return err;
    }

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
        switch (r % 9) {
        case 8:
            return !parents || move_m(int((m_at + 1 + (r >> 4) % (PARENTS - 1)) % PARENTS));
        case 0:
        case 1: {
            // Half of the new files take a name whose removal completed: its old entries lie
            // on the flash still, older than the new one.
            std::string name;
            if (!gone.empty() && (r & 0x1000)) {
                auto it = gone.begin();
                std::advance(it, next_random() % gone.size());
                name = *it;
                gone.erase(it);
            } else {
                name = fresh_name();
            }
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

    // Where the read-only mount has "m": the parent's number, -1 when no parent holds it, -2
    // when more than one does.
    int m_found()
    {
        int at = -1;
        for (int i = 0; i < PARENTS; i++) {
            dentry* d = walk(parent_name(i) + "/m");
            if (!d || IS_ERR(d))
                continue;
            dput(d);
            at = at == -1 ? i : -2;
        }
        return at;
    }

    // The moved directory has one name, where its last completed move took it or where the
    // move in progress was taking it, and its file reads back; m_at follows it.
    void expect_m(const std::string& where)
    {
        const int at = m_found();
        EXPECT_TRUE(at == m_at || (m_to >= 0 && at == m_to))
            << where << ": m is in " << (at >= 0 ? parent_name(at) : at == -1 ? "no parent" : "two parents")
            << ", moved to " << parent_name(m_at) << (m_to >= 0 ? " or being moved to " + parent_name(m_to) : "")
            << "\n" << klog;
        if (at < 0)
            return;
        EXPECT_TRUE(view(parent_name(at) + "/m/f").data == m_data()) << where << ": m/f";
        m_other = m_to < 0 ? -1 : at == m_at ? m_to : m_at;
        m_at = at;
        m_to = -1;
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
    // workload, cut in a child at each of the operations `cuts` takes, then the checks and a
    // new workload, in each child after its cut and here after the whole workload. The ops
    // the run saw.
    int run(host::powercut_forker& cuts, int steps)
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
        EXPECT_EQ(make_parents(), 0) << why;
        if (GetParam().nor_pages)
            EXPECT_EQ(fsinfo()->wbuf_page_size, NOR_PAGE) << "the paged NOR writes through the buffer";
        arm(cuts);
        int ran = workload(steps);
        kmount_drop();
        int ops = disarm(cuts);
        std::string where = cuts.in_child() ? "cut at " + std::to_string(cuts.cut_point()) + ", step " + std::to_string(ran)
                                            : "uncut, " + std::to_string(ops) + " operations";
        if (!cuts.in_child())
            EXPECT_EQ(ran, steps) << "the uncut workload failed at " << why << "\n" << klog;

        EXPECT_EQ(mount(), 0) << where << "\n" << klog << mount_log();
        if (!sb)
            return ops;
        expect_accounting(where);
        expect_synced(where);
        expect_m(where);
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
        // To a parent that held neither of the names a cut move may have left.
        const int third = m_other < 0 ? (m_at + 1) % PARENTS : PARENTS - m_at - m_other;
        EXPECT_TRUE(move_m(third)) << where << ": the move after the cut failed at " << why << "\n"
                                                  << klog;
        EXPECT_EQ(workload(12), 12) << where << ": the workload after the cut failed at " << why << "\n" << klog;
        kmount_drop();
        EXPECT_EQ(mount(), 0) << where << "\n" << klog;
        if (sb) {
            expect_accounting(where + ", after the new workload");
            expect_synced(where + ", after the new workload");
            expect_m(where + ", after the new workload");
        }
        unmount();
        release_medium();
        return ops;
    }
};

const medium_case media[] = {
    {"NAND behind the write buffer", true, false},
    {"NOR writing single bits", false, false},
    {"NOR programmed in pages through the write buffer", false, true},
};

// Every medium once per shard.
inline std::vector<medium_case> sharded_media()
{
    std::vector<medium_case> all;
    for (const medium_case& m : media)
        for (unsigned shard = 0; shard < SHARDS; shard++) {
            all.push_back(m);
            all.back().shard = shard;
        }
    return all;
}

inline std::string medium_name(const medium_case& m) { return m.nand ? "Nand" : m.nor_pages ? "NorPages" : "Nor"; }

inline std::string case_name(const ::testing::TestParamInfo<medium_case>& i) { return medium_name(i.param); }

inline std::string shard_name(const ::testing::TestParamInfo<medium_case>& i)
{
    return medium_name(i.param) + "_" + std::to_string(i.param.shard);
}

}  // namespace
}  // namespace varnu::jffs2_test

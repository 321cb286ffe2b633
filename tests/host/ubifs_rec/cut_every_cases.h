// The cases of the ubifs_cutN binaries: one group of shards each (CUT_GROUP, set before the
// include).
#pragma once

// Power cuts at every program and erase of a workload on the NAND model: every LEB write, map,
// unmap and change programs or erases, so cutting at each in turn cuts at each of them, the
// program under way torn. The workload makes a small tree of directories durable first, then
// creates, appends with fsync, overwrites, truncates, renames over an existing file in that
// tree, renames with a whiteout, unlinks an open file, changes attributes and churns one file
// until commits and garbage collection run. After each cut the chip revives, the volume mounts
// with every self-check on, every index entry leads to a node of its key's type inside the
// written part of a mapped LEB, everything synced before the cut reads back, every durable
// directory takes a new entry, a rename the cut caught leaves the old name leading to the old
// inode, the unlinked file's orphan is gone, and a new workload runs.
#include "index_check.h"
#include "nand_vfs_fixture.h"

#include <host_powercut.h>

namespace varnu::ubifstest {
namespace {

constexpr int CUT_LEBS = 20;
constexpr u8 ALL_CHECKS = UBIFS_CHK_GENERAL | UBIFS_CHK_INDEX | UBIFS_CHK_ORPHANS | UBIFS_CHK_LPROPS | UBIFS_CHK_FS;
// The cut points are split over this many cases, each taking every SHARDS-th one.
constexpr int SHARDS = 32;
constexpr int CUT_GROUPS = 8;
static_assert(SHARDS % CUT_GROUPS == 0);
constexpr size_t FILL_BYTES = 200 * 1024;
constexpr int CHURN_BLOCKS = 64;
constexpr int CHURN_ROUNDS = 12;

// What the workload knows to be on flash: files as their last fsync (or sync) left them, and
// the files whose change was under way when the chip died.
struct expected_state {
    std::map<std::string, std::vector<u8>> synced;
    std::map<std::string, std::vector<u8>> pending;  // the content the interrupted change aimed at
    std::vector<std::string> dirs_synced;           // directories on flash since their sync
    std::string xattr_synced;                       // "user.tag" of "a" after the last sync
    bool rename_started = false, rename_synced = false;
    bool orphan_made = false, unlink_synced = false;
    u64 w_inum = 0;  // the renamed file's inode
    std::string step;  // the workload's step under way
};

// A file a cut caught while it changed: each 4 KiB block as before the change or as after it,
// and the size between the two (recovery sets it to cover the data that reached the flash).
bool blockwise_either(const std::vector<u8>& got, const std::vector<u8>& before, const std::vector<u8>& after)
{
    if (got.size() < std::min(before.size(), after.size()) || got.size() > std::max(before.size(), after.size()))
        return false;
    auto at = [](const std::vector<u8>& v, size_t j) { return j < v.size() ? v[j] : u8(0); };
    for (size_t blk = 0; blk < got.size(); blk += 4096) {
        bool as_before = true, as_after = true;
        for (size_t j = blk; j < std::min(got.size(), blk + 4096); j++) {
            as_before = as_before && got[j] == at(before, j);
            as_after = as_after && got[j] == at(after, j);
        }
        if (!as_before && !as_after)
            return false;
    }
    return true;
}

struct CutEvery : NandVfsTest, ::testing::WithParamInterface<int> {
    int setx(const std::string& rel, const char* name, const std::string& value)
    {
        dentry* d = walk(rel);
        if (!d)
            return -ENOENT;
        int err = vfs_setxattr(d, name, value.data(), value.size(), 0);
        dput(d);
        return err;
    }
    u64 inum_of(const std::string& rel)
    {
        dentry* d = walk(rel);
        if (!d)
            return 0;
        u64 ino = d->d_inode->i_ino;
        dput(d);
        return ino;
    }
    bool is_whiteout(const std::string& rel)
    {
        dentry* d = walk(rel);
        if (!d)
            return false;
        bool w = S_ISCHR(d->d_inode->i_mode) && d->d_inode->i_rdev == 0;
        dput(d);
        return w;
    }

    // A change to `rel`'s content, made durable by fsync: pending while under way, synced once
    // the fsync returns with the chip alive. False when the chip died.
    bool synced_write(expected_state& st, const std::string& rel, s64 pos, const std::vector<u8>& data)
    {
        st.step = "write " + rel;
        std::vector<u8> next = st.synced.count(rel) ? st.synced[rel] : std::vector<u8>{};
        if (next.size() < size_t(pos) + data.size())
            next.resize(size_t(pos) + data.size(), 0);
        std::copy(data.begin(), data.end(), next.begin() + pos);
        st.pending[rel] = next;
        ssize_t n = write(rel, pos, data);
        if (n != ssize_t(data.size()) || dead()) {
            st.step += " (" + std::to_string(n) + ")";
            return false;
        }
        int err = fsync_file(rel);
        if (err || dead()) {
            st.step += " fsync (" + std::to_string(err) + ")";
            return false;
        }
        st.synced[rel] = next;
        st.pending.erase(rel);
        return true;
    }
    bool synced_truncate(expected_state& st, const std::string& rel, s64 size)
    {
        st.step = "truncate " + rel;
        std::vector<u8> next = st.synced[rel];
        next.resize(size_t(size), 0);
        st.pending[rel] = next;
        if (truncate(rel, size) || dead() || fsync_file(rel) || dead())
            return false;
        st.synced[rel] = next;
        st.pending.erase(rel);
        return true;
    }
    bool synced_create(expected_state& st, const std::string& rel)
    {
        st.step = "create " + rel;
        st.pending[rel] = {};
        if (create(parent_of(rel), leaf_of(rel).c_str()) || dead() || sync_filesystem(sb) || dead())
            return false;
        st.synced[rel] = {};
        st.pending.erase(rel);
        return true;
    }

    bool synced_mkdir(expected_state& st, const std::string& rel)
    {
        st.step = "mkdir " + rel;
        if (mkdir(parent_of(rel), leaf_of(rel).c_str()) || dead() || sync_filesystem(sb) || dead())
            return false;
        st.dirs_synced.push_back(rel);
        return true;
    }
    // A new copy of `rel`, made durable, renamed over it as careful editors save: until the
    // sync after the rename, either copy.
    bool synced_replace(expected_state& st, const std::string& rel, const std::vector<u8>& data)
    {
        st.step = "replace " + rel;
        const std::string dir = parent_of(rel), copy = leaf_of(rel) + ".new", copy_rel = dir + "/" + copy;
        st.pending[rel] = data;
        if (create(dir, copy.c_str()) || dead() || write(copy_rel, 0, data) != ssize_t(data.size()) || dead() ||
            fsync_file(copy_rel) || dead() || rename(dir, copy.c_str(), dir, leaf_of(rel).c_str()) || dead() ||
            sync_filesystem(sb) || dead())
            return false;
        st.synced[rel] = data;
        st.pending.erase(rel);
        return true;
    }

    // The workload, stopping at the first step after which the chip is dead. `held` is the
    // open file of the unlinked inode (the caller closes it). False when it stopped early.
    bool workload(expected_state& st, filp** held)
    {
        // A tree durable from the start: its index nodes are the oldest ones on flash when
        // commits and garbage collection run later.
        if (!synced_mkdir(st, "d") || !synced_mkdir(st, "d/e") || !synced_create(st, "d/x") ||
            !synced_write(st, "d/x", 0, pattern(3000, 20)) || !synced_create(st, "d/e/y") ||
            !synced_write(st, "d/e/y", 0, pattern(4500, 21)))
            return false;
        if (!synced_create(st, "a") || !synced_write(st, "a", 0, pattern(5000, 1)))
            return false;
        for (int i = 0; i < 3; i++)
            if (!synced_write(st, "a", s64(st.synced["a"].size()), pattern(size_t(1500 + 1000 * i), u32(10 + i))))
                return false;
        if (!synced_create(st, "b") || !synced_write(st, "b", 0, pattern(3 * 4096 + 100, 2)) ||
            !synced_write(st, "b", 4096 + 7, pattern(5000, 3)) || !synced_truncate(st, "b", 6000))
            return false;

        // An attribute change, durable at the next sync.
        st.step = "attributes";
        if (setx("a", "user.tag", "first") || dead() || sync_filesystem(sb) || dead())
            return false;
        st.xattr_synced = "first";
        if (setx("a", "user.tag", "second") || dead() || sync_filesystem(sb) || dead())
            return false;
        st.xattr_synced = "second";

        // A whiteout rename of a synced file: from its start until the sync after it, either
        // name may be the file's.
        if (!synced_create(st, "w") || !synced_write(st, "w", 0, pattern(2000, 4)))
            return false;
        st.w_inum = inum_of("w");
        st.synced.erase("w");  // from here on the rename's checks look after it
        st.rename_started = true;
        st.step = "rename";
        if (rename("", "w", "", "w2", RENAME_WHITEOUT) || dead() || sync_filesystem(sb) || dead())
            return false;
        st.rename_synced = true;

        // A file of the durable tree replaced by a rename over it.
        if (!synced_replace(st, "d/x", pattern(3000, 22)))
            return false;

        // An open file unlinked and written on: its orphan must go at the next mount.
        if (!synced_create(st, "o") || !synced_write(st, "o", 0, pattern(3000, 5)))
            return false;
        *held = open("o", O_WRONLY);
        if (!*held)
            return false;
        st.orphan_made = true;
        st.step = "orphan";
        st.synced.erase("o");
        if (unlink("", "o") || dead())
            return false;
        std::vector<u8> more = pattern(4096, 6);
        s64 pos = 3000;
        if (kernel_write(*held, more.data(), more.size(), &pos) != ssize_t(more.size()) || dead() ||
            vfs_fsync(*held, 0) || dead())
            return false;
        st.unlink_synced = true;  // the fsync flushed the head the removal went to

        // Churn: with most of the space taken by a filler, a file rewritten every other block
        // per round, synced each round, until commits and garbage collection run.
        if (!synced_create(st, "fill") || !synced_write(st, "fill", 0, pattern(FILL_BYTES, 8)))
            return false;
        if (!synced_create(st, "c") || !synced_write(st, "c", 0, pattern(CHURN_BLOCKS * 4096, 7)))
            return false;
        for (int round = 0; round < CHURN_ROUNDS; round++) {
            st.step = "churn round " + std::to_string(round);
            std::vector<u8> next = st.synced["c"];
            auto block = [&](int blk) { return pattern(4096, u32(100 + round * CHURN_BLOCKS + blk)); };
            for (int blk = round % 2; blk < CHURN_BLOCKS; blk += 2) {
                std::vector<u8> b = block(blk);
                std::copy(b.begin(), b.end(), next.begin() + blk * 4096);
            }
            st.pending["c"] = next;
            for (int blk = round % 2; blk < CHURN_BLOCKS; blk += 2)
                if (write("c", s64(blk) * 4096, block(blk)) != 4096 || dead())
                    return false;
            if (sync_filesystem(sb) || dead())
                return false;
            st.synced["c"] = next;
            st.pending.erase("c");
            if (round % 4 == 3 && (ubifs_commit_now(fs()) || dead()))
                return false;
            if (round % 4 == 1 && (collect() || dead()))
                return false;
        }
        return true;
    }

    // After the cut: everything the workload knew to be on flash, the rename, the orphan.
    void verify(const expected_state& st)
    {
        const u64 w_inum = st.w_inum;
        index_walk_result idx = walk_index_entries(fs());
        EXPECT_EQ(idx.first_fault, "") << idx.entries << " entries walked, at " << st.step << "\n" << log;
        for (const std::string& d : st.dirs_synced)
            EXPECT_EQ(mkdir(d, "later"), 0) << "a new entry in durable " << d << ", at " << st.step << "\n" << log;
        for (const auto& [name, data] : st.synced) {
            auto p = st.pending.find(name);
            std::vector<u8> got = contents(name);
            if (p == st.pending.end())
                EXPECT_EQ(got, data) << name;
            else
                EXPECT_TRUE(blockwise_either(got, data, p->second)) << name << " is neither as synced nor as written: " << got.size() << " bytes, "
                                                              << data.size() << " synced, " << p->second.size()
                                                              << " written";
        }
        if (st.xattr_synced == "second")
            EXPECT_EQ(xattr("a", "user.tag"), "second");
        else if (st.xattr_synced == "first")
            EXPECT_TRUE(xattr("a", "user.tag") == "first" || xattr("a", "user.tag") == "second");
        if (st.rename_started) {
            u64 old_ino = inum_of("w"), new_ino = inum_of("w2");
            if (st.rename_synced) {
                EXPECT_EQ(new_ino, w_inum);
                EXPECT_TRUE(is_whiteout("w"));
            } else if (new_ino == w_inum) {
                EXPECT_TRUE(is_whiteout("w")) << "the rename landed without its whiteout";
            } else {
                EXPECT_EQ(old_ino, w_inum) << "neither name leads to the renamed inode";
                EXPECT_EQ(new_ino, 0u);
            }
            EXPECT_EQ(contents(new_ino == w_inum ? "w2" : "w"), pattern(2000, 4));
        }
        // The removal of the open file: once on flash the name is gone; before, the name may
        // still be there with the file as synced or with the write made after the removal.
        if (st.unlink_synced) {
            EXPECT_EQ(inum_of("o"), 0u);
        } else if (st.orphan_made && inum_of("o")) {
            std::vector<u8> before = pattern(3000, 5), after = before, more = pattern(4096, 6);
            after.insert(after.end(), more.begin(), more.end());
            EXPECT_TRUE(blockwise_either(contents("o"), before, after));
        }
        EXPECT_EQ(fs()->tot_orphans, 0) << "an orphan outlived the mount";
        EXPECT_TRUE(list_empty(&fs()->orph_list));
    }

    // The programs and erases the chip has seen.
    u64 ops() const { return chip->model.programs + chip->model.erases; }


    // The workload, uncut, with a child cut at each of this case's programs and erases, then
    // the checks after the power comes back: in each child after its cut, in this process
    // after the whole workload. The number of programs and erases the workload made.
    u64 run(host::powercut_forker& cuts)
    {
        u64 made = 0;
        body([&] {
            ASSERT_NO_FATAL_FAILURE(fresh_chip(CUT_LEBS));
            ASSERT_EQ(mount(source.c_str(), 0), 0) << log;
            ASSERT_EQ(sync_filesystem(sb), 0);
            ubi_device* ubi = ubi_get_device(ubi_num);
            ASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
            // Erasures run inside the count: in this task, not the background thread's.
            ubi->dbg.disable_bgt = 1;
            ubi_device_put(ubi);
            u64 start = ops();
            const u64 commits_before = fs()->cmt_no;
            chip->model.cut_here = host::powercut_forker::cut_here;
            chip->model.cut_here_arg = &cuts;
            cuts.arm();
            expected_state st;
            filp* held = nullptr;
            bool whole = workload(st, &held);
            if (whole) {
                ubi = ubi_get_device(ubi_num);
                int err = ubi_wl_flush(ubi, -1, -1);
                ubi_device_put(ubi);
                whole = err == 0 && !dead();
            }
            cuts.disarm();
            made = ops() - start;
            if (cuts.in_child()) {
                // The trace goes with the child's output to the parent's report.
                printf("cut at %lu, in step %s\n", cuts.cut_point(), st.step.c_str());
            } else {
                ASSERT_TRUE(whole) << "at " << st.step << "\n" << log;
                EXPECT_GT(fs()->gc_sequence, 0) << "the churn never made garbage collection run";
                EXPECT_GE(fs()->cmt_no - commits_before, u64(CHURN_ROUNDS / 4)) << "a commit of the churn failed";
            }
            // Nothing more reaches the chip once it is dead: the file system stops at once.
            if (dead() && !fs()->ro_error)
                ubifs_switch_to_ro(fs(), -EIO);
            if (held)
                close(held);
            unmount();
            EXPECT_FALSE(logged("UBIFS assert failed")) << "at " << st.step << "\n" << log;
            revive_if(dead() || cuts.in_child());
            if (HasFatalFailure())
                return;

            ubifs_debug_globals = ALL_CHECKS;
            log.clear();
            ASSERT_EQ(mount(source.c_str(), 0), 0) << log;
            EXPECT_FALSE(fs()->ro_error) << log;
            EXPECT_FALSE(logged("check failed")) << log;
            verify(st);
            // A new workload runs.
            std::vector<u8> after = pattern(9000, 99);
            ASSERT_EQ(create("", "after"), 0) << log;
            ASSERT_EQ(write("after", 0, after), ssize_t(after.size())) << log;
            ASSERT_EQ(fsync_file("after"), 0) << log;
            ASSERT_EQ(truncate("after", 100), 0) << log;
            ASSERT_EQ(rename("", "after", "", "after2", RENAME_WHITEOUT), 0) << log;
            ASSERT_EQ(create("", "gone"), 0) << log;
            ASSERT_EQ(unlink("", "gone"), 0) << log;
            ASSERT_EQ(sync_filesystem(sb), 0) << log;
            EXPECT_EQ(contents("after2"), std::vector<u8>(after.begin(), after.begin() + 100));
            EXPECT_TRUE(is_whiteout("after"));
            EXPECT_FALSE(fs()->ro_error) << log;
            unmount();
            ubifs_debug_globals = ALL_CHECKS;
        });
        return made;
    }
};

TEST_P(CutEvery, ProgramAndErase)
{
    host::powercut_forker cuts(unsigned(GetParam()), SHARDS);
    cuts.keep_log(&log);
    u64 total = run(cuts);
    if (cuts.in_child()) {
        // What the case's end checks, each child checks too.
        TearDown();
        cuts.finish_child();
    }
    ASSERT_GT(total, 0u);
    EXPECT_EQ(cuts.seen(), total) << "a program or erase went past the count";
    if (GetParam() == 0)
        printf("cutting at each of %llu programs and erases\n", (unsigned long long)total);
    EXPECT_GT(cuts.children(), 0u);
    cuts.report("the workload of " + std::to_string(total) + " programs and erases");
}

// Each case takes every SHARDS-th point, and each of the ubifs_cutN binaries one group of
// cases, so that the groups run side by side when every binary runs whole.
INSTANTIATE_TEST_SUITE_P(Shards, CutEvery,
                         ::testing::Range(CUT_GROUP * (SHARDS / CUT_GROUPS), (CUT_GROUP + 1) * (SHARDS / CUT_GROUPS)));

}  // namespace
}  // namespace varnu::ubifstest

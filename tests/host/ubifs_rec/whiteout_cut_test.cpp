// Whiteout renames, as an overlay's upper layer makes them, cut at every program and erase of
// the NAND model: after each cut the volume mounts with every self-check on and each rename is
// found either not made (the old name leads to the old inode, the target as it was) or made
// whole (the new name leads to the moved inode and the old name to a character device 0:0
// with one link). A name whose entry leads nowhere, or an old name lost, fails the case.
#include "nand_vfs_fixture.h"

#include <host_powercut.h>

#include "index_check.h"

namespace varnu::ubifstest {
namespace {

constexpr int CUT_LEBS = 20;
constexpr u8 ALL_CHECKS = UBIFS_CHK_GENERAL | UBIFS_CHK_INDEX | UBIFS_CHK_ORPHANS | UBIFS_CHK_LPROPS | UBIFS_CHK_FS;

// One rename with a whiteout. Directories are "" (the root) or "sub".
struct whiteout_move {
    const char* from_dir;
    const char* from;
    const char* to_dir;
    const char* to;
    bool replaces;  // `to` exists beforehand and is replaced
    bool is_dir;    // the moved object is a directory (holding one file, "inner")
};

// The rounds repeat these with names of other lengths, so that the groups end at other
// places in the write-buffer's pages.
constexpr whiteout_move MOVES[] = {
    {"", "plain", "", "plain.moved", false, false},
    {"", "away", "sub", "away", false, false},
    {"sub", "over", "sub", "target", true, false},
    {"", "tree", "", "tree.moved", false, true},
    {"sub", "back", "", "back.over", true, false},
};
constexpr int ROUNDS = 3;

struct mount_mode {
    const char* name;
    u32 flags;
};
void PrintTo(const mount_mode& m, std::ostream* os) { *os << m.name; }

// A name as the lookup finds it: an error, absent (inum 0), or the inode's facts.
struct probe {
    int err = 0;
    u64 inum = 0;
    u16 mode = 0;
    dev_t rdev = 0;
    u32 nlink = 0;
};

std::string full(const char* dir, const std::string& name) { return *dir ? std::string(dir) + "/" + name : name; }

struct WhiteoutCut : NandVfsTest, ::testing::WithParamInterface<mount_mode> {
    struct planned {
        whiteout_move m;
        std::string from, to;  // paths of this round's names
        u64 moved_inum = 0, target_inum = 0;
        std::vector<u8> moved_data, target_data;
    };
    std::vector<planned> plan;
    int started = -1;  // the rename under way when the chip died, or -1
    int done = 0;      // the renames synced

    probe look(const std::string& rel)
    {
        probe p;
        dentry* d = tree_view::walk(sb, rel);
        if (IS_ERR(d)) {
            p.err = int(PTR_ERR(d));
            return p;
        }
        if (!d)
            return p;
        p.inum = d->d_inode->i_ino;
        p.mode = d->d_inode->i_mode;
        p.rdev = d->d_inode->i_rdev;
        p.nlink = d->d_inode->i_nlink;
        dput(d);
        return p;
    }

    // The objects of every rename, made durable before the cuts begin.
    void prepare()
    {
        ASSERT_EQ(mkdir("", "sub"), 0) << log;
        u32 seed = 1;
        for (int round = 0; round < ROUNDS; round++) {
            std::string suffix(size_t(round * 5), char('a' + round));
            for (const whiteout_move& m : MOVES) {
                planned p{m, full(m.from_dir, m.from + suffix), full(m.to_dir, m.to + suffix)};
                p.moved_data = pattern(size_t(700 + 900 * round), seed++);
                std::string leaf = leaf_of(p.from);
                if (m.is_dir) {
                    ASSERT_EQ(mkdir(m.from_dir, leaf.c_str()), 0) << log;
                    ASSERT_EQ(create(p.from, "inner"), 0) << log;
                    ASSERT_EQ(write(p.from + "/inner", 0, p.moved_data), ssize_t(p.moved_data.size())) << log;
                } else {
                    ASSERT_EQ(create(m.from_dir, leaf.c_str()), 0) << log;
                    ASSERT_EQ(write(p.from, 0, p.moved_data), ssize_t(p.moved_data.size())) << log;
                }
                p.moved_inum = look(p.from).inum;
                if (m.replaces) {
                    p.target_data = pattern(1500, seed++);
                    ASSERT_EQ(create(m.to_dir, leaf_of(p.to).c_str()), 0) << log;
                    ASSERT_EQ(write(p.to, 0, p.target_data), ssize_t(p.target_data.size())) << log;
                    p.target_inum = look(p.to).inum;
                }
                plan.push_back(p);
            }
        }
        ASSERT_EQ(sync_filesystem(sb), 0) << log;
    }

    // Each rename, then a sync; stops at the first step after which the chip is dead.
    void renames()
    {
        for (size_t i = 0; i < plan.size(); i++) {
            const planned& p = plan[i];
            started = int(i);
            if (rename(parent_of(p.from), leaf_of(p.from).c_str(), parent_of(p.to), leaf_of(p.to).c_str(),
                       RENAME_WHITEOUT) ||
                dead() || sync_filesystem(sb) || dead())
                return;
            done = int(i) + 1;
            started = -1;
        }
    }

    std::vector<u8> moved_contents(const planned& p, const std::string& at)
    {
        return contents(p.m.is_dir ? at + "/inner" : at);
    }

    void expect_not_made(const planned& p, const std::string& why)
    {
        probe from = look(p.from), to = look(p.to);
        EXPECT_EQ(from.err, 0) << p.from << why;
        EXPECT_EQ(from.inum, p.moved_inum) << p.from << " no longer leads to the inode" << why;
        EXPECT_EQ(to.err, 0) << p.to << why;
        EXPECT_EQ(to.inum, p.target_inum) << p.to << why;
        if (from.inum == p.moved_inum)
            EXPECT_EQ(moved_contents(p, p.from), p.moved_data) << p.from << why;
        if (p.m.replaces && to.inum == p.target_inum)
            EXPECT_EQ(contents(p.to), p.target_data) << p.to << why;
    }

    void expect_made(const planned& p, const std::string& why)
    {
        probe from = look(p.from), to = look(p.to);
        EXPECT_EQ(to.err, 0) << p.to << why;
        EXPECT_EQ(to.inum, p.moved_inum) << p.to << why;
        if (to.inum == p.moved_inum)
            EXPECT_EQ(moved_contents(p, p.to), p.moved_data) << p.to << why;
        EXPECT_EQ(from.err, 0) << "the whiteout at " << p.from << " cannot be looked up" << why;
        EXPECT_TRUE(from.inum && S_ISCHR(from.mode) && from.rdev == 0 && from.nlink == 1)
            << p.from << " is no whiteout: inode " << from.inum << ", mode " << std::oct << from.mode << std::dec
            << ", device " << from.rdev << ", " << from.nlink << " links" << why;
    }

    void verify(const std::string& where)
    {
        index_walk_result idx = walk_index_entries(fs());
        EXPECT_EQ(idx.first_fault, "") << idx.entries << " entries walked" << where;
        for (int i = 0; i < int(plan.size()); i++) {
            const planned& p = plan[size_t(i)];
            if (i < done) {
                expect_made(p, where);
            } else if (i == started) {
                // Made or not, by what the moved name leads to; a name that cannot be looked
                // up fails either way.
                probe to = look(p.to);
                if (to.inum == p.moved_inum)
                    expect_made(p, where + " (the cut rename, found made)");
                else
                    expect_not_made(p, where + " (the cut rename, found not made)");
            } else {
                expect_not_made(p, where);
            }
        }
        EXPECT_EQ(fs()->tot_orphans, 0) << "an orphan outlived the mount" << where;
    }

    u64 ops() const { return chip->model.programs + chip->model.erases; }

    // The renames uncut, with a child cut at each of their programs and erases; the checks
    // after the power comes back run in each child, and in this process after the whole run.
    u64 run(host::powercut_forker& cuts)
    {
        u64 made = 0;
        body([&] {
            ASSERT_NO_FATAL_FAILURE(fresh_chip(CUT_LEBS));
            ASSERT_EQ(mount(source.c_str(), GetParam().flags), 0) << log;
            ASSERT_NO_FATAL_FAILURE(prepare());
            ubi_device* ubi = ubi_get_device(ubi_num);
            ASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
            // Erasures run inside the count: in this task, not the background thread's.
            ubi->dbg.disable_bgt = 1;
            ubi_device_put(ubi);
            u64 start = ops();
            chip->model.cut_here = host::powercut_forker::cut_here;
            chip->model.cut_here_arg = &cuts;
            cuts.arm();
            renames();
            cuts.disarm();
            made = ops() - start;
            std::string where = cuts.in_child() ? ", cut at operation " + std::to_string(cuts.cut_point()) +
                                                      " during rename " + std::to_string(started) +
                                                      " (" + std::to_string(done) + " synced)"
                                                : ", uncut";
            if (!cuts.in_child())
                ASSERT_EQ(done, int(plan.size())) << log;
            if (dead() && !fs()->ro_error)
                ubifs_switch_to_ro(fs(), -EIO);
            unmount();
            EXPECT_FALSE(logged("UBIFS assert failed")) << log << where;
            revive_if(cuts.in_child());
            if (HasFatalFailure())
                return;

            ubifs_debug_globals = ALL_CHECKS;
            log.clear();
            ASSERT_EQ(mount(source.c_str(), GetParam().flags), 0) << log << where;
            verify(where);
            EXPECT_FALSE(fs()->ro_error) << log << where;
            EXPECT_FALSE(logged("check failed")) << log << where;
            // The file system goes on: another whiteout rename, synced, reads back.
            ASSERT_EQ(create("", "after"), 0) << log;
            ASSERT_EQ(rename("", "after", "sub", "after", RENAME_WHITEOUT), 0) << log;
            ASSERT_EQ(sync_filesystem(sb), 0) << log;
            probe w = look("after");
            EXPECT_TRUE(S_ISCHR(w.mode) && w.rdev == 0 && w.nlink == 1) << log;
            EXPECT_FALSE(fs()->ro_error) << log;
            unmount();
        });
        return made;
    }
};

TEST_P(WhiteoutCut, EitherOldOrWholeNewAfterEachCut)
{
    host::powercut_forker cuts(0, 1);
    cuts.keep_log(&log);
    u64 total = run(cuts);
    if (cuts.in_child()) {
        TearDown();
        cuts.finish_child();
    }
    ASSERT_GT(total, 0u);
    EXPECT_EQ(cuts.seen(), total) << "a program or erase went past the count";
    EXPECT_EQ(cuts.children(), total);
    cuts.report(std::string(GetParam().name) + " renames of " + std::to_string(total) + " programs and erases");
}

// Synchronous renames flush their group at once: a cut then falls between any two writes of
// the operation. Without, the groups meet the flash as the write-buffer's pages fill.
const mount_mode MODES[] = {{"synchronous", SB_SYNCHRONOUS}, {"buffered", 0}};
INSTANTIATE_TEST_SUITE_P(Modes, WhiteoutCut, ::testing::ValuesIn(MODES),
                         [](const ::testing::TestParamInfo<mount_mode>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnu::ubifstest

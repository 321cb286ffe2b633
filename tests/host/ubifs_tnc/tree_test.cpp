// The in-memory tree: insertion with splits and deletion with the root's collapse against a
// reference map, the sequential-file split, parent keys lowered by an insertion at the front,
// stepping at the tree's ends, and copy-on-write while a commit owns the znodes.
#include "tnc_fixture.h"

#include <host_alloc.h>

namespace varnu::ubifstest {
namespace {

struct TreeTest : UbifsTest {
    // The tree's keys and positions equal the map's, and the invariants hold.
    static void expect_matches(const mem_tree& t, const ref_map& ref, const std::string& when)
    {
        tree_report r = check_tree(t.fs);
        ASSERT_EQ(r.fault, "") << when;
        ASSERT_EQ(r.keys.size(), ref.size()) << when;
        size_t i = 0;
        for (auto& [k, p] : ref) {
            ASSERT_EQ(r.keys[i], k) << when << " slot " << i;
            ASSERT_EQ(r.pos[i], p) << when << " slot " << i;
            i++;
        }
    }
    static int root_level(const mem_tree& t) { return t.fs.zroot.znode->level; }
};

// Thousands of keys of mixed types inserted, replaced and removed in random order; checked
// against a map after each phase and, in a short run, after every change.
TEST_F(TreeTest, RandomInsertReplaceDeleteKeepInvariants)
{
    body([&] {
        for (int fanout : {3, 4, 8, 32}) {
            SCOPED_TRACE("fanout " + std::to_string(fanout));
            mem_tree t(fanout);
            ref_map ref;
            std::mt19937 rng(u32(fanout) * 7919u);
            std::vector<std::pair<u32, u32>> keys;
            for (int i = 0; i < 3000; i++) {
                u32 inum = rng() % 200 + 1;
                u32 w1 = (rng() % 2) ? (u32(UBIFS_DATA_KEY) << 29) | (rng() % 5000)
                                     : (u32(UBIFS_INO_KEY) << 29);
                keys.emplace_back(inum, w1);
            }
            int step = 0;
            for (auto& k : keys) {
                ubifs_key key = mk_key(k.first, k.second);
                int lnum = 10 + step % 50, offs = (step % 1000) * 8;
                ASSERT_EQ(ubifs_tnc_insert_leaf(&t.fs, &key, lnum, offs, 0), 0);
                ref[k] = {lnum, offs};
                if (step++ < 300)
                    ASSERT_NO_FATAL_FAILURE(expect_matches(t, ref, "insert " + std::to_string(step)));
            }
            ASSERT_NO_FATAL_FAILURE(expect_matches(t, ref, "after inserts"));
            EXPECT_GE(root_level(t), fanout <= 8 ? 3 : 1);

            std::shuffle(keys.begin(), keys.end(), rng);
            step = 0;
            for (auto& k : keys) {
                ubifs_key key = mk_key(k.first, k.second);
                ASSERT_EQ(ubifs_tnc_delete_key(&t.fs, &key), 0);
                ref.erase(k);
                if (step++ % 97 == 0 || ref.size() < 40)
                    ASSERT_NO_FATAL_FAILURE(expect_matches(t, ref, "delete " + std::to_string(step)));
            }
            // Every level went with the last keys: the root is an empty level-0 znode.
            EXPECT_EQ(root_level(t), 0);
            EXPECT_EQ(t.fs.zroot.znode->child_cnt, 0);
            EXPECT_EQ(atomic_read(&t.fs.dirty_zn_cnt), 1);
        }
        EXPECT_FALSE(logged("assert failed")) << log;
    });
}

// Range deletes remove exactly the keys in [from, to], across znodes, and nothing else.
TEST_F(TreeTest, DeleteRangeAndInode)
{
    body([&] {
        mem_tree t(4);
        ref_map ref;
        for (u32 inum = 1; inum <= 30; inum++) {
            ubifs_key k;
            ino_key_init(&k, inum);
            ASSERT_EQ(ubifs_tnc_insert_leaf(&t.fs, &k, 11, int(inum) * 8, 0), 0);
            ref[{k.w[0], k.w[1]}] = {11, int(inum) * 8};
            for (u32 b = 0; b < 20; b++) {
                ubifs_key d = data_key(inum, b * 3);
                ASSERT_EQ(ubifs_tnc_insert_leaf(&t.fs, &d, 12, int(b) * 8, 0), 0);
                ref[{d.w[0], d.w[1]}] = {12, int(b) * 8};
            }
        }
        struct range_case {
            u32 inum;
            u32 from_block, to_block;
        } cases[] = {{5, 0, 0x1FFFFFFF}, {6, 4, 10}, {7, 58, 100}, {8, 1, 2}, {9, 0, 0}};
        for (auto& c : cases) {
            ubifs_key from = data_key(c.inum, c.from_block), to = data_key(c.inum, c.to_block);
            ASSERT_EQ(ubifs_tnc_delete_range(&t.fs, &from, &to), 0);
            for (auto it = ref.begin(); it != ref.end();) {
                ubifs_key k = mk_key(it->first.first, it->first.second);
                if (keys_cmp(&k, &from) >= 0 && keys_cmp(&k, &to) <= 0)
                    it = ref.erase(it);
                else
                    ++it;
            }
            ASSERT_NO_FATAL_FAILURE(expect_matches(t, ref, "range of inode " + std::to_string(c.inum)));
        }
        // A whole inode (no entries): its inode key and every data key go.
        ASSERT_EQ(ubifs_tnc_delete_inode(&t.fs, 12), 0);
        for (auto it = ref.begin(); it != ref.end();)
            it = it->first.first == 12 ? ref.erase(it) : std::next(it);
        ASSERT_NO_FATAL_FAILURE(expect_matches(t, ref, "inode 12"));
        // Absent keys are no error and change nothing.
        ubifs_key absent = data_key(999, 1);
        EXPECT_EQ(ubifs_tnc_delete_key(&t.fs, &absent), 0);
        ASSERT_NO_FATAL_FAILURE(expect_matches(t, ref, "absent key"));
    });
}

// A sequential file fills level-0 znodes completely: the append puts the new block alone into
// a new znode. Blocks written into the middle split at the boundary to the next inode.
TEST_F(TreeTest, SequentialFileFillsZnodes)
{
    body([&] {
        const int fanout = 8;
        mem_tree t(fanout);
        for (u32 b = 0; b < 8 * 20; b++) {
            ubifs_key k = data_key(7, b);
            ASSERT_EQ(ubifs_tnc_insert_leaf(&t.fs, &k, 10, int(b) * 8, 64), 0);
        }
        tree_report r = check_tree(t.fs);
        ASSERT_EQ(r.fault, "");
        // Walk the level-0 znodes: all full.
        ubifs_znode* zn;
        int n;
        ubifs_key first = data_key(7, 0);
        ASSERT_EQ(ubifs_tnc_seek(&t.fs, &first, &zn, &n), 1);
        int znodes = 0;
        while (true) {
            EXPECT_EQ(zn->child_cnt, fanout) << "znode " << znodes;
            znodes++;
            n = zn->child_cnt - 1;
            if (tnc_step_next(&t.fs, &zn, &n) == -ENOENT)
                break;
            ASSERT_EQ(n, 0);
        }
        EXPECT_EQ(znodes, 20);

        // The same with random (not appending) inserts leaves half-full znodes.
        mem_tree h(fanout);
        std::vector<u32> blocks;
        for (u32 b = 0; b < 160; b++)
            blocks.push_back(b);
        std::mt19937 rng(5);
        std::shuffle(blocks.begin(), blocks.end(), rng);
        for (u32 b : blocks) {
            ubifs_key k = data_key(7, b);
            ASSERT_EQ(ubifs_tnc_insert_leaf(&h.fs, &k, 10, int(b) * 8, 64), 0);
        }
        ASSERT_EQ(check_tree(h.fs).fault, "");
        ASSERT_EQ(ubifs_tnc_seek(&h.fs, &first, &zn, &n), 1);
        int hz = 1;
        for (n = zn->child_cnt - 1; tnc_step_next(&h.fs, &zn, &n) == 0; n = zn->child_cnt - 1)
            hz++;
        EXPECT_GT(hz, 20);
    });
}

// An insertion at the front of the leftmost znode lowers every ancestor key that is slot 0 of
// its parent and marks them; stepping off either end leaves the position where it was.
TEST_F(TreeTest, FrontInsertLowersAncestorKeysAndEndsOfTree)
{
    body([&] {
        mem_tree t(3);
        for (u32 inum = 100; inum < 160; inum++) {
            ubifs_key k;
            ino_key_init(&k, inum);
            ASSERT_EQ(ubifs_tnc_insert_leaf(&t.fs, &k, 10, 0, 160), 0);
        }
        ASSERT_GE(root_level(t), 3);
        for (ubifs_znode* z = t.fs.zroot.znode; z; z = z->level ? z->zbranch[0].znode : nullptr)
            z->first_key_changed = 0;
        ubifs_key low;
        ino_key_init(&low, 5);
        ASSERT_EQ(ubifs_tnc_insert_leaf(&t.fs, &low, 10, 8, 160), 0);
        ASSERT_EQ(check_tree(t.fs).fault, "");
        int marked = 0;
        for (ubifs_znode* z = t.fs.zroot.znode; z->level; z = z->zbranch[0].znode) {
            EXPECT_TRUE(keys_eq(&z->zbranch[0].key, &low)) << "level " << z->level;
            marked += z->first_key_changed;
        }
        EXPECT_GE(marked, root_level(t) - 1);

        ubifs_znode* zn;
        int n;
        ASSERT_EQ(ubifs_tnc_seek(&t.fs, &low, &zn, &n), 1);
        ubifs_znode* z0 = zn;
        EXPECT_EQ(tnc_step_prev(&t.fs, &zn, &n), -ENOENT);
        EXPECT_EQ(zn, z0);
        EXPECT_EQ(n, 0);
        ubifs_key high;
        ino_key_init(&high, 159);
        ASSERT_EQ(ubifs_tnc_seek(&t.fs, &high, &zn, &n), 1);
        z0 = zn;
        int n0 = n;
        EXPECT_EQ(tnc_step_next(&t.fs, &zn, &n), -ENOENT);
        EXPECT_EQ(zn, z0);
        EXPECT_EQ(n, n0);
        // A key below everything is not found, with slot -1; above everything, the last slot.
        ubifs_key lower;
        ino_key_init(&lower, 1);
        EXPECT_EQ(ubifs_tnc_seek(&t.fs, &lower, &zn, &n), 0);
        EXPECT_EQ(n, -1);
        ubifs_key higher;
        ino_key_init(&higher, 1000);
        EXPECT_EQ(ubifs_tnc_seek(&t.fs, &higher, &zn, &n), 0);
        EXPECT_EQ(n, zn->child_cnt - 1);
    });
}

// The commit owns every dirty znode (as its start leaves them): a change copies the path,
// the owned znodes keep their branches and become obsolete, the copies' children point to
// the copies.
TEST_F(TreeTest, ChangesDuringCommitCopyOwnedZnodes)
{
    body([&] {
        mem_tree t(4);
        ref_map ref;
        for (u32 inum = 1; inum <= 40; inum++) {
            ubifs_key k;
            ino_key_init(&k, inum);
            ASSERT_EQ(ubifs_tnc_insert_leaf(&t.fs, &k, 10, int(inum) * 8, 0), 0);
            ref[{k.w[0], k.w[1]}] = {10, int(inum) * 8};
        }
        // Build a commit list of all znodes, as the commit start does. (No branch has an
        // on-flash position: the old index and the dirt accounting are the commit tests'.)
        std::vector<ubifs_znode*> owned;
        for (ubifs_znode* z = ubifs_tnc_first_postorder(t.fs.zroot.znode); z; z = ubifs_tnc_next_postorder(z))
            owned.push_back(z);
        for (size_t i = 0; i < owned.size(); i++) {
            ubifs_znode* z = owned[i];
            set_bit(ZNODE_COW_BIT, &z->flags);
            z->commit_next = owned[(i + 1) % owned.size()];
            z->commit_parent = z->parent;
            z->commit_iip = z->iip;
        }
        t.fs.commit_list = owned[0];
        // The placement counts them as no longer dirty.
        atomic_sub(long(owned.size()), &t.fs.dirty_zn_cnt);
        std::vector<std::vector<u8>> before;
        for (ubifs_znode* z : owned)
            before.emplace_back(reinterpret_cast<u8*>(z), reinterpret_cast<u8*>(z) + t.fs.max_znode_size);

        ubifs_key k;
        ino_key_init(&k, 17);
        ASSERT_EQ(ubifs_tnc_insert_leaf(&t.fs, &k, 11, 800, 0), 0);
        ref[{k.w[0], k.w[1]}] = {11, 800};
        ino_key_init(&k, 33);
        ASSERT_EQ(ubifs_tnc_delete_key(&t.fs, &k), 0);
        ref.erase({k.w[0], k.w[1]});

        // The commit's znodes are as they were but for the obsolete flag.
        int obsolete = 0;
        for (size_t i = 0; i < owned.size(); i++) {
            ubifs_znode* z = owned[i];
            obsolete += ubifs_zn_obsolete(z);
            std::vector<u8> now(reinterpret_cast<u8*>(z), reinterpret_cast<u8*>(z) + t.fs.max_znode_size);
            auto* was = reinterpret_cast<ubifs_znode*>(before[i].data());
            auto* cur = reinterpret_cast<ubifs_znode*>(now.data());
            cur->flags &= ~ZNODE_OBSOLETE;
            EXPECT_EQ(cur->flags, was->flags);
            EXPECT_EQ(cur->child_cnt, was->child_cnt);
            EXPECT_EQ(memcmp(cur->zbranch, was->zbranch, size_t(was->child_cnt) * sizeof(ubifs_zbranch)), 0)
                << "committed znode " << i << " changed";
        }
        EXPECT_GE(obsolete, root_level(t) + 1);
        EXPECT_FALSE(ubifs_zn_cow(t.fs.zroot.znode));

        // The commit's end frees the obsolete ones and cleans the rest; then the live tree
        // has the changes, its copies dirty and owning their children.
        for (ubifs_znode* z : owned) {
            if (ubifs_zn_obsolete(z))
                kfree(z);
            else {
                z->commit_next = nullptr;
                z->flags = 0;
                atomic_inc(&t.fs.clean_zn_cnt);
                atomic_inc(&ubifs_clean_znodes_total);
            }
        }
        t.fs.commit_list = nullptr;
        ASSERT_NO_FATAL_FAILURE(expect_matches(t, ref, "after the copies"));
        EXPECT_GT(atomic_read(&t.fs.dirty_zn_cnt), 0);
    });
}

// An insertion whose splits cannot get their znodes fails with -ENOMEM and leaves the tree as
// it was (nothing half split, nothing leaked); once memory is there, it succeeds.
TEST_F(TreeTest, FailedSplitLeavesTheTreeAsItWas)
{
    body([&] {
        mem_tree t(3);
        ref_map ref;
        std::mt19937 rng(11);
        int refused = 0;
        for (int i = 0; i < 400; i++) {
            ubifs_key k;
            ino_key_init(&k, rng() % 100000 + 1);
            std::pair<u32, u32> rk{k.w[0], k.w[1]};
            for (long allow : {0L, 1L, 2L}) {
                long live = host::alloc_live;
                host::alloc_fail_after = allow;
                int err = ubifs_tnc_insert_leaf(&t.fs, &k, 10, i * 8, 0);
                host::alloc_fail_after = -1;
                if (err == 0) {
                    ref[rk] = {10, i * 8};
                    break;
                }
                ASSERT_EQ(err, -ENOMEM);
                EXPECT_EQ(host::alloc_live, live) << "insertion " << i;
                ASSERT_NO_FATAL_FAILURE(expect_matches(t, ref, "refused insertion " + std::to_string(i)));
                refused++;
            }
            if (!ref.count(rk)) {
                ASSERT_EQ(ubifs_tnc_insert_leaf(&t.fs, &k, 10, i * 8, 0), 0);
                ref[rk] = {10, i * 8};
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_matches(t, ref, "at the end"));
        EXPECT_GT(refused, 100);
        EXPECT_GE(root_level(t), 4);
    });
}

// The bisection search's results at, between, below and above the keys.
TEST_F(TreeTest, BisectionSearch)
{
    body([&] {
        mem_tree t(8);
        ubifs_znode* zn = t.fs.zroot.znode;
        u32 inums[] = {10, 20, 30, 40, 50};
        for (int i = 0; i < 5; i++)
            ino_key_init(&zn->zbranch[i].key, inums[i]);
        zn->child_cnt = 5;
        struct {
            u32 inum;
            int found, n;
        } cases[] = {{5, 0, -1}, {10, 1, 0}, {15, 0, 0}, {30, 1, 2}, {45, 0, 3}, {50, 1, 4}, {99, 0, 4}};
        for (auto& c : cases) {
            ubifs_key k;
            ino_key_init(&k, c.inum);
            int n = 77;
            EXPECT_EQ(ubifs_tnc_bsearch(zn, &k, &n), c.found) << c.inum;
            EXPECT_EQ(n, c.n) << c.inum;
        }
        zn->child_cnt = 0;
    });
}

}  // namespace
}  // namespace varnu::ubifstest

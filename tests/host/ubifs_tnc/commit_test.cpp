// The index over mkfs.ubifs images with the LEB properties open as a mount opens them: the
// written index read back fresh is the tree that was committed; changes made between the
// commit's start and end go to copies and reach the next commit; named entries with colliding
// hashes are kept in name order, found, and deleted one by one; the shrinker.
#include "tnc_fixture.h"

#include "../ubifs_lpt/lpt_fixture.h"

#include <varnu/crc32.h>
#include <host_alloc.h>
#include <varnu/inode.h>
#include <varnu/timekeeping.h>

namespace varnu::ubifstest {
namespace {

// The LPT fixture's record, whose tree node cache goes first.
struct index_lpt_fs : ubifslpttest::lpt_fs {
    ~index_lpt_fs() { ubifs_tnc_teardown(&fs); }
};
using lpt_fs = index_lpt_fs;

constexpr int VOL_LEBS = 26;

struct leaf {
    std::pair<u32, u32> key;
    int lnum, offs, len;
    bool operator==(const leaf&) const = default;
};

struct IndexCommitTest : ubifslpttest::LptTest {
    // An image (entries of one directory enough for several index levels) with its LPT and
    // index root loaded, as a mount leaves them.
    void index_fs(lpt_fs& r)
    {
        std::string src = dir + "/src";
        sh("rm -rf " + src + " && mkdir -p " + src + " && cd " + src +
           " && for i in $(seq 1 120); do echo $i > file-$i; done");
        std::string img = dir + "/fs.img";
        ASSERT_EQ(sh("mkfs.ubifs -q -x none -r " + src + " -m 1 -e " + std::to_string(RAM_LEB) + " -c " +
                     std::to_string(VOL_LEBS) + " -o " + img),
                  0);
        ASSERT_NO_FATAL_FAILURE(volume_with(r, read_file(img), VOL_LEBS));
        ASSERT_NO_FATAL_FAILURE(load(r));
        ASSERT_EQ(ubifs_tnc_load_root(&r.fs), 0) << log;
        r.fs.bi.min_idx_lebs = ubifs_calc_min_idx_lebs(&r.fs);
    }

    // Loads every znode and lists the level-0 branches in order.
    static void load_all(ubifs_fs& fs, ubifs_znode* zn, std::vector<leaf>& out)
    {
        for (int i = 0; i < zn->child_cnt; i++) {
            if (zn->level == 0) {
                const ubifs_zbranch& z = zn->zbranch[i];
                out.push_back({{z.key.w[0], z.key.w[1]}, z.lnum, z.offs, z.len});
                continue;
            }
            ubifs_znode* c = tnc_get_child(&fs, zn, i);
            ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
            ASSERT_NO_FATAL_FAILURE(load_all(fs, c, out));
        }
    }
    static std::vector<leaf> leaves(ubifs_fs& fs)
    {
        std::vector<leaf> out;
        mutex_lock(&fs.tnc_mutex);
        load_all(fs, fs.zroot.znode, out);
        mutex_unlock(&fs.tnc_mutex);
        return out;
    }
    // The index at `root` read from flash into a fresh tree.
    std::vector<leaf> read_back(ubifs_fs& fs, const ubifs_zbranch& root)
    {
        ubifs_fs fresh{};
        memcpy(static_cast<void*>(&fresh), &fs, sizeof(fs));
        fresh.zroot = root;
        fresh.zroot.znode = nullptr;
        fresh.bottom_up_path = nullptr;
        fresh.commit_list = nullptr;
        fresh.old_idx_tree = RB_ROOT;
        fresh.commit_buf = nullptr;
        fresh.index_lebs = nullptr;
        fresh.gap_leb_list = nullptr;
        fresh.index_leb_buf = nullptr;
        atomic_set(&fresh.clean_zn_cnt, 0);
        atomic_set(&fresh.dirty_zn_cnt, 0);
        long total_before = atomic_read(&ubifs_clean_znodes_total);
        EXPECT_EQ(ubifs_tnc_load_root(&fresh), 0) << log;
        std::vector<leaf> out;
        if (fresh.zroot.znode) {
            out = leaves(fresh);
            EXPECT_EQ(check_tree(fresh).fault, "");
        }
        ubifs_tnc_teardown(&fresh);
        EXPECT_EQ(atomic_read(&ubifs_clean_znodes_total), total_before);
        return out;
    }
    static ubifs_zbranch root_of(const ubifs_fs& fs)
    {
        ubifs_zbranch z = fs.zroot;
        z.znode = nullptr;
        return z;
    }
    // Some changes: new inode keys pointing at an existing inode node, and some of the
    // image's data keys removed.
    static void change(ubifs_fs& fs, u32 from, u32 count, const leaf& like)
    {
        for (u32 i = 0; i < count; i++) {
            ubifs_key k;
            ino_key_init(&k, from + i);
            ASSERT_EQ(ubifs_tnc_insert_leaf(&fs, &k, like.lnum, like.offs, like.len), 0);
        }
    }
};

TEST_F(IndexCommitTest, WrittenIndexReadsBackAsCommitted)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(index_fs(r));
        ubifs_fs& fs = r.fs;
        std::vector<leaf> before = leaves(fs);
        ASSERT_GT(before.size(), 300u);
        const leaf like = before.front();  // the root directory's inode node

        // Nothing dirty: nothing taken, nothing written, the root stays.
        ubifs_zbranch root{};
        int ihead_lnum = fs.ihead_lnum, ihead_offs = fs.ihead_offs;
        ASSERT_EQ(ubifs_tnc_commit_start(&fs, &root), 0) << log;
        ASSERT_EQ(ubifs_tnc_commit_finish(&fs), 0) << log;
        EXPECT_EQ(root.lnum, fs.zroot.lnum);
        EXPECT_EQ(root.offs, fs.zroot.offs);
        EXPECT_EQ(fs.ihead_lnum, ihead_lnum);
        EXPECT_EQ(fs.ihead_offs, ihead_offs);

        // Changes, then a commit: the new index holds exactly the changed tree.
        ASSERT_NO_FATAL_FAILURE(change(fs, 5000, 400, like));
        for (int i = 0; i < 40; i++) {
            ubifs_key k = mk_key(before[size_t(10 + i * 3)].key.first, before[size_t(10 + i * 3)].key.second);
            if (key_type(&k) == UBIFS_DATA_KEY)
                ASSERT_EQ(ubifs_tnc_delete_key(&fs, &k), 0);
        }
        std::vector<leaf> changed = leaves(fs);
        ASSERT_GT(atomic_read(&fs.dirty_zn_cnt), 0);
        ASSERT_EQ(ubifs_tnc_commit_start(&fs, &root), 0) << log;
        EXPECT_EQ(atomic_read(&fs.dirty_zn_cnt), 0);
        ASSERT_EQ(ubifs_tnc_commit_finish(&fs), 0) << log;
        EXPECT_EQ(fs.commit_list, nullptr);
        EXPECT_NE(root.len, 0);
        EXPECT_EQ(root.lnum, fs.zroot.lnum);
        EXPECT_EQ(root.offs, fs.zroot.offs);
        EXPECT_TRUE(fs.ihead_lnum != ihead_lnum || fs.ihead_offs > ihead_offs);
        tree_report t = check_tree(fs);
        EXPECT_EQ(t.fault, "");
        EXPECT_EQ(t.dirty, 0);
        EXPECT_TRUE(read_back(fs, root) == changed);
        EXPECT_TRUE(leaves(fs) == changed);
        EXPECT_FALSE(logged("assert failed")) << log;
        EXPECT_FALSE(logged("inconsistent")) << log;
    });
}

// With no empty LEB left, the commit places index nodes into the gaps obsolete nodes left in
// index LEBs (rewriting those LEBs at once) and the rest after the index head; the index read
// back is the committed tree, and the gaps' LEBs are given back at the end.
TEST_F(IndexCommitTest, CommitFillsGapsWhenNoEmptyLebIsLeft)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(index_fs(r));
        ubifs_fs& fs = r.fs;
        std::vector<leaf> before = leaves(fs);
        const leaf like = before.front();
        // Every index node of the image made dirty through its position: a first commit
        // rewrites them all, and the image's index LEB is all gaps.
        std::vector<std::tuple<ubifs_key, int, int, int>> nodes;
        for (ubifs_znode* z = ubifs_tnc_first_postorder(fs.zroot.znode); z; z = ubifs_tnc_next_postorder(z)) {
            const ubifs_zbranch* at = z->parent ? &z->parent->zbranch[z->iip] : &fs.zroot;
            nodes.emplace_back(z->zbranch[0].key, z->level, at->lnum, at->offs);
        }
        int image_idx_leb = std::get<2>(nodes.back());
        for (auto& [key, level, lnum, offs] : nodes)
            EXPECT_EQ(ubifs_tnc_node_is_live(&fs, &key, level, lnum, offs, true), 1);
        for (auto& [key, level, lnum, offs] : nodes) {
            ASSERT_EQ(ubifs_tnc_dirty_index_node(&fs, &key, level, lnum, offs), 0);
            // A dirty index node will be written anew: no longer live.
            EXPECT_EQ(ubifs_tnc_node_is_live(&fs, &key, level, lnum, offs, true), 0);
        }
        EXPECT_EQ(atomic_read(&fs.dirty_zn_cnt), long(nodes.size()));
        // Enough new keys that the commit leaves the image's index LEB behind.
        ASSERT_NO_FATAL_FAILURE(change(fs, 5000, 5000, like));
        ubifs_zbranch root{};
        ASSERT_EQ(ubifs_tnc_commit_start(&fs, &root), 0) << log;
        ASSERT_EQ(ubifs_tnc_commit_finish(&fs), 0) << log;
        ASSERT_NE(fs.ihead_lnum, image_idx_leb);

        // Every empty LEB taken; then one node more dirty than the index head has room for.
        for (int lnum; (lnum = find_empty_leb_for_index(&fs)) >= 0;)
            ;
        long room = (fs.leb_size - fs.ihead_offs) / fs.max_idx_node_sz;
        for (u32 i = 0; atomic_read(&fs.dirty_zn_cnt) <= room; i++) {
            ubifs_key k;
            ino_key_init(&k, 5000 + i * 7 + 3);
            ASSERT_EQ(ubifs_tnc_insert_leaf(&fs, &k, like.lnum, like.offs, like.len), 0);
            ASSERT_LT(i, 5000u);
        }
        std::vector<leaf> changed = leaves(fs);
        ASSERT_EQ(ubifs_tnc_commit_start(&fs, &root), 0) << log;
        ASSERT_NE(fs.gap_leb_list, nullptr);
        EXPECT_EQ(fs.gap_leb_list[0], image_idx_leb);
        ASSERT_EQ(ubifs_tnc_commit_finish(&fs), 0) << log;
        EXPECT_EQ(fs.gap_leb_list, nullptr);
        EXPECT_TRUE(read_back(fs, root) == changed);
        int in_gap = 0;
        for (ubifs_znode* z = ubifs_tnc_first_postorder(fs.zroot.znode); z; z = ubifs_tnc_next_postorder(z))
            in_gap += z->lnum == image_idx_leb;
        EXPECT_GT(in_gap, 0);
        lprops_lock(&fs);
        const ubifs_leb_props* lp = ubifs_lpt_lookup_clean(&fs, image_idx_leb);
        ASSERT_FALSE(IS_ERR(lp));
        EXPECT_FALSE(lp->flags & LPROPS_TAKEN);
        EXPECT_TRUE(lp->flags & LPROPS_INDEX);
        lprops_unlock(&fs);
        EXPECT_FALSE(logged("assert failed")) << log;
        EXPECT_FALSE(logged("inconsistent")) << log;
    });
}

// The collector's repointing: a branch at the old position follows the node, the old copy
// becomes dirt; a node nobody points to any more is dirt where it was copied to. The size
// self-check finds data beyond an inode's size.
TEST_F(IndexCommitTest, MovedLeavesAndTheSizeCheck)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(index_fs(r));
        ubifs_fs& fs = r.fs;
        std::vector<leaf> all = leaves(fs);
        auto dirty_of = [&](int lnum) {
            lprops_lock(&fs);
            const ubifs_leb_props* lp = ubifs_lpt_lookup_clean(&fs, lnum);
            int d = IS_ERR(lp) ? -1 : lp->dirty;
            lprops_unlock(&fs);
            return d;
        };
        // A data node, "moved" to the first main LEB's start (only the index is looked at).
        auto data = std::find_if(all.begin(), all.end(), [](const leaf& l) { return (l.key.second >> 29) == 1; });
        ASSERT_NE(data, all.end());
        ubifs_key k = mk_key(data->key.first, data->key.second);
        const int to = VOL_LEBS - 1;
        // The copies' LEB written as far as the last copy reaches.
        ASSERT_EQ(lprops_change_one(&fs, to, fs.leb_size - 16384, LPROPS_NC, 0, 0, 0), 0);
        int old_dirty = dirty_of(data->lnum), to_dirty = dirty_of(to);
        ASSERT_EQ(ubifs_tnc_move_leaf(&fs, &k, data->lnum, data->offs, to, 0, data->len), 0);
        // The LEB properties count a node's space rounded up to 8.
        const int dl = ubifs_align8(data->len);
        EXPECT_EQ(dirty_of(data->lnum), old_dirty + dl);
        EXPECT_EQ(dirty_of(to), to_dirty);
        EXPECT_EQ(ubifs_tnc_node_is_live(&fs, &k, 0, to, 0, false), 1);
        EXPECT_EQ(ubifs_tnc_node_is_live(&fs, &k, 0, data->lnum, data->offs, false), 0);
        // Moving it again from the old place: the branch no longer points there, so the new
        // copy is dirt.
        ASSERT_EQ(ubifs_tnc_move_leaf(&fs, &k, data->lnum, data->offs, to, 4096, data->len), 0);
        EXPECT_EQ(dirty_of(to), to_dirty + dl);
        EXPECT_EQ(ubifs_tnc_node_is_live(&fs, &k, 0, to, 0, false), 1);
        // An absent key: the new copy is dirt too.
        ubifs_key absent = data_key(99999, 3);
        ASSERT_EQ(ubifs_tnc_move_leaf(&fs, &absent, data->lnum, data->offs, to, 8192, 100), 0);
        EXPECT_EQ(dirty_of(to), to_dirty + dl + 104);
        EXPECT_EQ(ubifs_tnc_node_is_live(&fs, &absent, 0, to, 8192, false), 0);

        // The size check: file "file-7" holds "7\n" in block 0.
        std::map<std::string, u64> names;
        ubifs_key dk;
        dent_key_init_hash(&dk, UBIFS_ROOT_INO, fs.name_hash_fn("file-7", 6));
        std::vector<u8> dent(UBIFS_MAX_DENT_NODE_SZ);
        ASSERT_EQ(ubifs_tnc_fetch_named(&fs, &dk, dent.data(), "file-7", 6), 0);
        ubifs_inode ui{};
        inode& ino = ui.vfs_inode;
        ino.i_mode = S_IFREG | 0644;
        ino.i_ino = (unsigned long)le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(dent.data())->inum);
        EXPECT_EQ(dbg_verify_inode_size(&fs, &ino, 2), 0);
        EXPECT_EQ(dbg_verify_inode_size(&fs, &ino, 0), -EINVAL);
        EXPECT_TRUE(logged("has size 0, but there are data at offset 0")) << log;
        ino.i_mode = S_IFDIR | 0755;
        EXPECT_EQ(dbg_verify_inode_size(&fs, &ino, 0), 0);
    });
}

// A commit that never ends (the file system broke in between): unmounting frees the commit
// list's replaced znodes with the tree, the old index and the commit's arrays, down to the
// last allocation.
TEST_F(IndexCommitTest, TeardownAfterABrokenCommitFreesEverything)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(index_fs(r));
        ubifs_fs& fs = r.fs;
        const leaf like = leaves(fs).front();
        // A whole commit first, so that the LEB properties it touches are in memory already
        // (they stay there): what the teardown must give back is the index's alone.
        ubifs_zbranch root{};
        ASSERT_NO_FATAL_FAILURE(change(fs, 5000, 300, like));
        ASSERT_EQ(ubifs_tnc_commit_start(&fs, &root), 0) << log;
        ASSERT_EQ(ubifs_tnc_commit_finish(&fs), 0) << log;
        ubifs_tnc_teardown(&fs);
        const long without_tree = host::alloc_live;
        ASSERT_EQ(ubifs_tnc_load_root(&fs), 0);
        ASSERT_NO_FATAL_FAILURE(change(fs, 6000, 300, like));
        ASSERT_EQ(ubifs_tnc_commit_start(&fs, &root), 0) << log;
        ASSERT_NO_FATAL_FAILURE(change(fs, 9000, 100, like));
        int obsolete = 0;
        ubifs_znode* z = fs.commit_list;
        do {
            obsolete += ubifs_zn_obsolete(z);
            z = z->commit_next;
        } while (z != fs.commit_list);
        EXPECT_GT(obsolete, 0);
        ubifs_tnc_teardown(&fs);
        EXPECT_EQ(host::alloc_live, without_tree);
        EXPECT_EQ(atomic_read(&ubifs_clean_znodes_total), 0);
    });
}

// A writer between the commit's start and its end changes copies: the index written is the
// tree at the start, the copies stay dirty, and the next commit writes them.
TEST_F(IndexCommitTest, ChangesDuringTheCommitReachTheNextOne)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(index_fs(r));
        ubifs_fs& fs = r.fs;
        std::vector<leaf> before = leaves(fs);
        const leaf like = before.front();
        ASSERT_NO_FATAL_FAILURE(change(fs, 7000, 200, like));
        std::vector<leaf> at_start = leaves(fs);

        ubifs_zbranch root{};
        ASSERT_EQ(ubifs_tnc_commit_start(&fs, &root), 0) << log;
        // Writers run again: more keys, some of the new ones removed again.
        ASSERT_NO_FATAL_FAILURE(change(fs, 9000, 150, like));
        for (u32 i = 7000; i < 7200; i += 7) {
            ubifs_key k;
            ino_key_init(&k, i);
            ASSERT_EQ(ubifs_tnc_delete_key(&fs, &k), 0);
        }
        std::vector<leaf> later = leaves(fs);
        ASSERT_EQ(ubifs_tnc_commit_finish(&fs), 0) << log;
        EXPECT_TRUE(read_back(fs, root) == at_start);
        EXPECT_GT(atomic_read(&fs.dirty_zn_cnt), 0);
        EXPECT_TRUE(leaves(fs) == later);
        EXPECT_EQ(check_tree(fs).fault, "");

        ASSERT_EQ(ubifs_tnc_commit_start(&fs, &root), 0) << log;
        ASSERT_EQ(ubifs_tnc_commit_finish(&fs), 0) << log;
        EXPECT_TRUE(read_back(fs, root) == later);
        EXPECT_FALSE(logged("assert failed")) << log;
        EXPECT_FALSE(logged("inconsistent")) << log;
    });
}

// Entries whose names hash alike: written as real entry nodes into a free LEB and inserted
// under one key, they sit in name order (a prefix first), each is found by its name, listings
// step through all of them, and deleting one leaves the others.
TEST_F(IndexCommitTest, CollidingNamesKeepTheirOrder)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(index_fs(r));
        ubifs_fs& fs = r.fs;
        const int lnum = VOL_LEBS - 1;
        const u32 dir_ino = 77777, hash = 0x123456;
        std::vector<std::string> names = {"m", "b", "mm", "a", "zz", "ma", "c", "q", "d", "e", "f", "g"};
        std::vector<u8> leb;
        std::vector<std::pair<int, int>> where;
        ubifs_key key;
        dent_key_init_hash(&key, dir_ino, hash);
        for (size_t i = 0; i < names.size(); i++) {
            int len = UBIFS_DENT_NODE_SZ + int(names[i].size()) + 1;
            std::vector<u8> node(size_t(ubifs_align8(len)), 0);
            auto* d = reinterpret_cast<ubifs_dent_node*>(node.data());
            d->ch.node_type = UBIFS_DENT_NODE;
            key_write(&key, d->key);
            d->inum = cpu_to_le64(100 + i);
            d->type = UBIFS_ITYPE_REG;
            d->nlen = cpu_to_le16(u16(names[i].size()));
            d->name_cookie = cpu_to_le32(u32(1000 + i));
            memcpy(d->name, names[i].data(), names[i].size());
            ubifs_seal_node(&fs, d, len, false);
            where.emplace_back(int(leb.size()), len);
            leb.insert(leb.end(), node.begin(), node.end());
        }
        ASSERT_EQ(ubifs_write_leb(&fs, lnum, leb.data(), 0, int(leb.size())), 0);
        // Its record says 16 KiB were written: the entries, and what a power cut took later.
        ASSERT_EQ(lprops_change_one(&fs, lnum, fs.leb_size - 16384, LPROPS_NC, 0, 0, 0), 0);
        for (size_t i = 0; i < names.size(); i++)
            ASSERT_EQ(ubifs_tnc_insert_named(&fs, &key, lnum, where[i].first, where[i].second, names[i].data(),
                                             int(names[i].size())),
                      0)
                << names[i];
        // The colliding branches, in order, are the names sorted byte-wise.
        auto order = [&] {
            std::vector<std::string> got;
            std::string name;
            ubifs_key k = key;
            k.w[1] = (u32(UBIFS_DENT_KEY) << 29);
            while (true) {
                ubifs_dent_node* d = ubifs_tnc_next_entry(&fs, &k, name.data(), int(name.size()));
                if (IS_ERR(d))
                    break;
                key_read(d->key, &k);
                name.assign(reinterpret_cast<char*>(d->name), le16_to_cpu(d->nlen));
                got.push_back(name);
                kfree(d);
            }
            return got;
        };
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(order(), sorted);
        EXPECT_EQ(check_tree(fs).fault, "");
        // Spread over several level-0 znodes (fanout 8), the chain still resolves every name.
        std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
        for (size_t i = 0; i < names.size(); i++) {
            ASSERT_EQ(ubifs_tnc_fetch_named(&fs, &key, buf.data(), names[i].data(), int(names[i].size())), 0)
                << names[i];
            EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(buf.data())->inum), 100 + i) << names[i];
        }
        EXPECT_EQ(ubifs_tnc_fetch_named(&fs, &key, buf.data(), "mb", 2), -ENOENT);
        // Deleting some leaves the rest findable and in order.
        for (const char* gone : {"m", "a", "zz", "e"}) {
            ASSERT_EQ(ubifs_tnc_delete_named(&fs, &key, gone, int(strlen(gone))), 0);
            sorted.erase(std::find(sorted.begin(), sorted.end(), gone));
            EXPECT_EQ(ubifs_tnc_fetch_named(&fs, &key, buf.data(), gone, int(strlen(gone))), -ENOENT);
        }
        EXPECT_EQ(order(), sorted);
        for (auto& n : sorted)
            EXPECT_EQ(ubifs_tnc_fetch_named(&fs, &key, buf.data(), n.data(), int(n.size())), 0) << n;
        // By cookie: refused without name cookies; with them, each colliding entry is found
        // and deleted by its own.
        EXPECT_EQ(ubifs_tnc_fetch_by_cookie(&fs, &key, buf.data(), 1007), -EOPNOTSUPP);
        EXPECT_EQ(ubifs_tnc_delete_by_cookie(&fs, &key, 1007), -EOPNOTSUPP);
        fs.name_cookies = true;
        for (size_t i = 0; i < names.size(); i++) {
            bool present = std::find(sorted.begin(), sorted.end(), names[i]) != sorted.end();
            int err = ubifs_tnc_fetch_by_cookie(&fs, &key, buf.data(), u32(1000 + i));
            EXPECT_EQ(err, present ? 0 : -ENOENT) << names[i];
            if (!err)
                EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(buf.data())->inum), 100 + i) << names[i];
        }
        ASSERT_EQ(ubifs_tnc_delete_by_cookie(&fs, &key, 1000 + 7), 0);  // "q"
        sorted.erase(std::find(sorted.begin(), sorted.end(), "q"));
        EXPECT_EQ(ubifs_tnc_fetch_by_cookie(&fs, &key, buf.data(), 1007), -ENOENT);
        EXPECT_EQ(order(), sorted);
        fs.name_cookies = false;
        // Deleting a name that is not there changes nothing.
        ASSERT_EQ(ubifs_tnc_delete_named(&fs, &key, "nothere", 7), 0);
        EXPECT_EQ(order(), sorted);
        // Replay: a branch of this key pointing to a node lost in a power cut (erased bytes)
        // is removed when an entry of the key is added again.
        const int lost_offs = ubifs_align8(int(leb.size())) + 4096;
        ASSERT_EQ(ubifs_tnc_insert_named(&fs, &key, lnum, lost_offs, 80, "lost", 4), 0);
        auto branches_of_key = [&] {
            int cnt = 0, dangling = 0;
            mutex_lock(&fs.tnc_mutex);
            ubifs_znode* zn;
            int n;
            if (ubifs_tnc_seek(&fs, &key, &zn, &n) == 1) {
                // Back to the first branch of the key, then count forwards.
                ubifs_znode* z = zn;
                int nn = n;
                while (tnc_step_prev(&fs, &z, &nn) == 0 && keys_eq(&z->zbranch[nn].key, &key)) {
                    zn = z;
                    n = nn;
                }
                do {
                    cnt++;
                    dangling += zn->zbranch[n].offs == lost_offs;
                } while (tnc_step_next(&fs, &zn, &n) == 0 && keys_eq(&zn->zbranch[n].key, &key));
            }
            mutex_unlock(&fs.tnc_mutex);
            return std::make_pair(cnt, dangling);
        };
        EXPECT_EQ(branches_of_key(), std::make_pair(int(sorted.size()) + 1, 1));
        fs.replaying = true;
        ASSERT_EQ(ubifs_tnc_insert_named(&fs, &key, lnum, where[0].first, where[0].second, names[0].data(),
                                         int(names[0].size())),
                  0)
            << log;
        fs.replaying = false;
        sorted.push_back(names[0]);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(branches_of_key(), std::make_pair(int(sorted.size()), 0));
        EXPECT_EQ(order(), sorted);

        // The whole directory inode goes with its entries.
        ASSERT_EQ(ubifs_tnc_delete_inode(&fs, dir_ino), 0);
        EXPECT_TRUE(order().empty());
        EXPECT_EQ(check_tree(fs).fault, "");
        EXPECT_FALSE(logged("assert failed")) << log;
    });
}

// Every znode of the tree in memory, each stamped with `stamp`.
static void load_and_age(ubifs_fs& fs, ubifs_znode* zn, s64 stamp)
{
    zn->last_used = stamp;
    if (zn->level == 0)
        return;
    for (int i = 0; i < zn->child_cnt; i++) {
        ubifs_znode* c = tnc_get_child(&fs, zn, i);
        ASSERT_FALSE(IS_ERR(c));
        ASSERT_NO_FATAL_FAILURE(load_and_age(fs, c, stamp));
    }
}

// The shrinker frees clean subtrees, the old first and the young only when it must; a freed
// root is read again by the next lookup; a file system being unmounted is skipped; with no
// clean znode left it asks for a background commit instead.
TEST_F(IndexCommitTest, ShrinkerFreesCleanSubtrees)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(index_fs(r));
        ubifs_fs& fs = r.fs;
        mutex_init(&fs.umount_mutex);
        spin_lock_init(&fs.commit_state_lock);
        long others = atomic_read(&ubifs_clean_znodes_total) - atomic_read(&fs.clean_zn_cnt);
        s64 now = ktime_get_seconds();
        mutex_lock(&fs.tnc_mutex);
        load_and_age(fs, fs.zroot.znode, now);
        mutex_unlock(&fs.tnc_mutex);
        long clean = atomic_read(&fs.clean_zn_cnt);
        ASSERT_GT(clean, 20);
        EXPECT_EQ(long(ubifs_znode_cache_count(&ubifs_znode_shrinker, nullptr)), others + clean);
        spin_lock(&ubifs_mounted_lock);
        list_push_back(&fs.mounted_link, &ubifs_mounted_list);
        spin_unlock(&ubifs_mounted_lock);
        auto scan = [&](unsigned long nr) {
            shrink_control sc{};
            sc.nr_to_scan = nr;
            sc.nr_scanned = nr;
            return ubifs_znode_cache_scan(&ubifs_znode_shrinker, &sc);
        };

        // A clean, old root goes with everything below it; the next lookup reads it again.
        mutex_lock(&fs.tnc_mutex);
        load_and_age(fs, fs.zroot.znode, now - 60);
        mutex_unlock(&fs.tnc_mutex);
        EXPECT_EQ(long(scan(1)), clean);
        EXPECT_EQ(fs.zroot.znode, nullptr);
        EXPECT_EQ(atomic_read(&fs.clean_zn_cnt), 0);
        EXPECT_EQ(atomic_read(&ubifs_clean_znodes_total), others);
        std::vector<u8> ino(UBIFS_MAX_INO_NODE_SZ);
        ubifs_key k;
        ino_key_init(&k, UBIFS_ROOT_INO);
        ASSERT_EQ(ubifs_tnc_fetch(&fs, &k, ino.data(), nullptr, nullptr), 0);
        ASSERT_NE(fs.zroot.znode, nullptr);

        // A dirty root (a change below it) stays. One old clean subtree among young ones is
        // the one the first pass takes; the young ones go only in the last pass.
        mutex_lock(&fs.tnc_mutex);
        load_and_age(fs, fs.zroot.znode, now);
        mutex_unlock(&fs.tnc_mutex);
        ubifs_key nk;
        ino_key_init(&nk, 0xFFFFFF00);  // beyond every key: the rightmost path turns dirty
        ASSERT_EQ(ubifs_tnc_insert_leaf(&fs, &nk, fs.main_first, 0, 0), 0);
        ubifs_znode* root = fs.zroot.znode;
        ASSERT_TRUE(ubifs_zn_dirty(root));
        ubifs_znode* old_child = root->zbranch[0].znode;
        ASSERT_FALSE(ubifs_zn_dirty(old_child));
        long old_cnt = 0;
        for (ubifs_znode* z = ubifs_tnc_first_postorder(old_child); z; z = z == old_child ? nullptr : ubifs_tnc_next_postorder(z)) {
            z->last_used = now - 60;
            old_cnt++;
        }
        long before = atomic_read(&fs.clean_zn_cnt);
        EXPECT_EQ(long(scan(1)), old_cnt);
        EXPECT_EQ(root->zbranch[0].znode, nullptr);
        EXPECT_NE(root->zbranch[1].znode, nullptr);
        EXPECT_EQ(atomic_read(&fs.clean_zn_cnt), before - old_cnt);
        EXPECT_EQ(check_tree(fs).fault, "");

        // Being unmounted: skipped, and nothing freed is the stop answer.
        mutex_lock(&fs.umount_mutex);
        EXPECT_EQ(scan(1000), SHRINK_STOP);
        mutex_unlock(&fs.umount_mutex);

        // All young: the last pass frees them anyway; the dirty path stays.
        before = atomic_read(&fs.clean_zn_cnt);
        ASSERT_GT(before, 0);
        EXPECT_EQ(long(scan(100000)), before);
        EXPECT_EQ(atomic_read(&fs.clean_zn_cnt), 0);
        EXPECT_EQ(fs.zroot.znode, root);
        EXPECT_EQ(check_tree(fs).fault, "");

        // Only dirty znodes anywhere: a background commit is asked for (idle file system),
        // and the answer is the stop value; with one on its way there is nothing to ask.
        ASSERT_EQ(others, 0);
        ASSERT_EQ(atomic_read(&ubifs_clean_znodes_total), 0);
        fs.cmt_state = COMMIT_IDLE;
        EXPECT_EQ(scan(10), SHRINK_STOP);
        EXPECT_EQ(fs.cmt_state, COMMIT_BG_WANTED);
        EXPECT_EQ(scan(10), SHRINK_STOP);
        EXPECT_EQ(fs.cmt_state, COMMIT_BG_WANTED);

        spin_lock(&ubifs_mounted_lock);
        list_unlink_init(&fs.mounted_link);
        spin_unlock(&ubifs_mounted_lock);
        ubifs_tnc_teardown(&fs);
    });
}

}  // namespace
}  // namespace varnu::ubifstest

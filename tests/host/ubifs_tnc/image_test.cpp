// The index of mkfs.ubifs images read through the tree node cache: every entry, inode and
// data node the source tree put there is found and holds the source's bytes; directory
// listings walk in key order; bulk reads gather and check runs of data nodes.
#include "tnc_fixture.h"

#include <varnu/crc32.h>

#include <filesystem>
#include <functional>
#include <set>

namespace varnu::ubifstest {
namespace {

constexpr int VOL_LEBS = 24;

struct IndexImageTest : UbifsTest {
    std::string root;

    // A source tree: files of many sizes (holes too) and a directory of many entries.
    void make_tree()
    {
        root = dir + "/src";
        sh("rm -rf " + root + " && mkdir -p " + root + "/big " + root + "/sub/deeper");
        auto write = [&](const std::string& name, size_t len, u32 seed) {
            std::vector<u8> b(len);
            for (size_t i = 0; i < len; i++)
                b[i] = u8((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
            FILE* f = fopen((root + "/" + name).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            if (len)
                ASSERT_EQ(fwrite(b.data(), 1, len, f), len);
            fclose(f);
        };
        size_t sizes[] = {0, 1, 7, 4095, 4096, 4097, 12288, 70001, 200000};
        for (size_t i = 0; i < std::size(sizes); i++)
            ASSERT_NO_FATAL_FAILURE(write("f" + std::to_string(sizes[i]), sizes[i], u32(i)));
        for (int i = 0; i < 300; i++)
            ASSERT_NO_FATAL_FAILURE(write("big/entry-" + std::to_string(i), size_t(i % 5) * 100, u32(i)));
        ASSERT_NO_FATAL_FAILURE(write("sub/deeper/leaf", 9000, 99));
        // Files with holes: blocks 0 and 40 (a hole of 39 blocks), and 0, 1 and 20.
        ASSERT_EQ(sh("printf start > " + root + "/holey && printf end | dd bs=4096 seek=40 of=" + root +
                     "/holey conv=notrunc status=none"),
                  0);
        ASSERT_EQ(sh("head -c 8000 /dev/zero | tr '\\0' a > " + root + "/holey2 && printf end | dd bs=4096 seek=20 of=" +
                     root + "/holey2 conv=notrunc status=none"),
                  0);
    }

    // The image's volume with its superblock, master node and index root read.
    void mounted_index(index_record& r)
    {
        ASSERT_NO_FATAL_FAILURE(make_tree());
        std::string img = dir + "/fs.img";
        ASSERT_EQ(sh("mkfs.ubifs -q -x none -r " + root + " -m 1 -e " + std::to_string(RAM_LEB) + " -c " +
                     std::to_string(VOL_LEBS) + " -o " + img),
                  0);
        ASSERT_NO_FATAL_FAILURE(volume_with(r, read_file(img), VOL_LEBS));
        ASSERT_EQ(ubifs_load_superblock(&r.fs), 0) << log;
        ubifs_init_ranges(&r.fs, true);
        ASSERT_EQ(ubifs_load_master(&r.fs), 0) << log;
        ASSERT_EQ(ubifs_tnc_load_root(&r.fs), 0) << log;
    }

    static std::set<std::string> list_source(const std::string& path)
    {
        std::set<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(path))
            names.insert(e.path().filename().string());
        return names;
    }

    // The entries of directory `inum` through the index, name -> inode number; checks that
    // the walk returns them in key order.
    static std::map<std::string, u64> list_index(ubifs_fs& fs, u64 inum)
    {
        std::map<std::string, u64> out;
        ubifs_key key;
        dent_key_init_hash(&key, u32(inum), 0);
        std::string name;
        ubifs_key last{};
        while (true) {
            ubifs_dent_node* dent = ubifs_tnc_next_entry(&fs, &key, name.data(), int(name.size()));
            if (IS_ERR(dent)) {
                EXPECT_EQ(PTR_ERR(dent), -ENOENT);
                break;
            }
            key_read(dent->key, &key);
            EXPECT_GE(keys_cmp(&key, &last), 0);
            last = key;
            name.assign(reinterpret_cast<const char*>(dent->name), le16_to_cpu(dent->nlen));
            out[name] = le64_to_cpu(dent->inum);
            kfree(dent);
        }
        return out;
    }

    // Compares a regular file's data nodes read through the index with the source file.
    void compare_file(ubifs_fs& fs, u64 inum, const std::string& path)
    {
        std::vector<u8> want = read_file(path);
        std::vector<u8> ino(UBIFS_MAX_INO_NODE_SZ);
        ubifs_key key;
        ino_key_init(&key, u32(inum));
        ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, ino.data(), nullptr, nullptr), 0) << path;
        auto* in = reinterpret_cast<ubifs_ino_node*>(ino.data());
        ASSERT_EQ(le64_to_cpu(in->size), want.size()) << path;
        std::vector<u8> got(want.size(), 0);
        std::vector<u8> dn(UBIFS_MAX_DATA_NODE_SZ);
        u32 blocks = u32((want.size() + UBIFS_BLOCK_SIZE - 1) / UBIFS_BLOCK_SIZE);
        for (u32 b = 0; b < blocks; b++) {
            ubifs_key dk = data_key(u32(inum), b);
            int err = ubifs_tnc_fetch(&fs, &dk, dn.data(), nullptr, nullptr);
            if (err == -ENOENT)
                continue;  // a hole
            ASSERT_EQ(err, 0) << path << " block " << b;
            auto* d = reinterpret_cast<ubifs_data_node*>(dn.data());
            ASSERT_EQ(le16_to_cpu(d->compr_type), UBIFS_COMPR_NONE);
            u32 size = le32_to_cpu(d->size);
            ASSERT_LE(size_t(b) * UBIFS_BLOCK_SIZE + size, got.size());
            memcpy(got.data() + size_t(b) * UBIFS_BLOCK_SIZE, d->data, size);
        }
        EXPECT_TRUE(got == want) << path << " differs";
    }

    // Every entry of a source directory is in the index, by listing and by name, and every
    // regular file's bytes match; subdirectories the same, recursively.
    void compare_dir(ubifs_fs& fs, u64 inum, const std::string& path)
    {
        std::set<std::string> src = list_source(path);
        std::map<std::string, u64> idx = list_index(fs, inum);
        std::set<std::string> got;
        for (auto& [n, i] : idx)
            got.insert(n);
        ASSERT_EQ(got, src) << path;
        std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
        for (auto& [name, child] : idx) {
            ubifs_key key;
            dent_key_init_hash(&key, u32(inum), fs.name_hash_fn(name.data(), int(name.size())));
            ASSERT_EQ(ubifs_tnc_fetch_named(&fs, &key, buf.data(), name.data(), int(name.size())), 0) << name;
            EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(buf.data())->inum), child) << name;
            auto st = std::filesystem::symlink_status(path + "/" + name);
            if (std::filesystem::is_directory(st))
                ASSERT_NO_FATAL_FAILURE(compare_dir(fs, child, path + "/" + name));
            else if (std::filesystem::is_regular_file(st))
                ASSERT_NO_FATAL_FAILURE(compare_file(fs, child, path + "/" + name));
        }
        // A name that is not there.
        ubifs_key key;
        dent_key_init_hash(&key, u32(inum), fs.name_hash_fn("no-such-name", 12));
        EXPECT_EQ(ubifs_tnc_fetch_named(&fs, &key, buf.data(), "no-such-name", 12), -ENOENT);
    }
};

TEST_F(IndexImageTest, EveryNodeOfTheSourceTreeIsFound)
{
    body([&] {
        index_record r;
        ASSERT_NO_FATAL_FAILURE(mounted_index(r));
        ubifs_fs& fs = r.fs;
        ASSERT_NO_FATAL_FAILURE(compare_dir(fs, UBIFS_ROOT_INO, root));
        // The index has several levels with 300 entries in one directory and fanout 8.
        EXPECT_GE(fs.zroot.znode->level, 2);
        mutex_lock(&fs.tnc_mutex);
        tree_report t = check_tree(fs);
        mutex_unlock(&fs.tnc_mutex);
        EXPECT_EQ(t.fault, "");
        EXPECT_EQ(t.dirty, 0);
        ubifs_tnc_teardown(&fs);
        EXPECT_EQ(atomic_read(&fs.clean_zn_cnt), 0);
        EXPECT_FALSE(logged("assert failed")) << log;
    });
}

// The run a bulk read from `first` should gather, worked out from each block's position: the
// nodes must follow each other in one LEB, holes count as blocks, 32 nodes or blocks at most,
// and eof when the inode's data keys end within the run.
struct expected_run {
    int cnt = 0, blk_cnt = 0;
    bool eof = false;
};
static expected_run expect_run(const std::map<u32, std::pair<int, int>>& pos, const std::map<u32, int>& len,
                               u32 first)
{
    expected_run e;
    int lnum = -1, next_offs = 0;
    u32 prev = first;
    auto it = pos.lower_bound(first);
    for (; it != pos.end(); ++it) {
        u32 b = it->first;
        if (e.cnt == 0) {
            lnum = it->second.first;
            e.blk_cnt += int(std::min<u32>(b - first, UBIFS_MAX_BULK_NODES));
            if (e.blk_cnt >= UBIFS_MAX_BULK_NODES)
                break;
        } else {
            if (it->second.first != lnum || it->second.second != next_offs)
                break;
            e.blk_cnt += int(std::min<u32>(b - prev - 1, UBIFS_MAX_BULK_NODES));
            if (e.blk_cnt >= UBIFS_MAX_BULK_NODES)
                break;
        }
        next_offs = ubifs_align8(it->second.second + len.at(b));
        e.cnt++;
        e.blk_cnt++;
        prev = b;
        if (e.cnt == UBIFS_MAX_BULK_NODES || e.blk_cnt >= UBIFS_MAX_BULK_NODES) {
            ++it;
            break;
        }
    }
    // Stopping on a count leaves eof clear even at the end of the data.
    if (it == pos.end() && e.cnt < UBIFS_MAX_BULK_NODES && e.blk_cnt < UBIFS_MAX_BULK_NODES)
        e.eof = true;
    e.blk_cnt = std::min(e.blk_cnt, UBIFS_MAX_BULK_NODES);
    return e;
}

// The walks see only what is in memory: after one lookup that is the path from the root to a
// level-0 znode, which the level-order walk returns root first and then downwards, and the
// post-order walk leaf first.
TEST_F(IndexImageTest, WalksVisitTheLoadedPath)
{
    body([&] {
        index_record r;
        ASSERT_NO_FATAL_FAILURE(mounted_index(r));
        ubifs_fs& fs = r.fs;
        ubifs_key k;
        ino_key_init(&k, UBIFS_ROOT_INO);
        ubifs_znode* zn;
        int n;
        mutex_lock(&fs.tnc_mutex);
        ASSERT_EQ(ubifs_tnc_seek(&fs, &k, &zn, &n), 1);
        std::vector<ubifs_znode*> path;
        for (ubifs_znode* z = zn; z; z = z->parent)
            path.insert(path.begin(), z);
        ASSERT_GE(path.size(), 3u);
        std::vector<ubifs_znode*> level_order;
        for (ubifs_znode* z = ubifs_tnc_next_levelorder(fs.zroot.znode, nullptr); z;
             z = ubifs_tnc_next_levelorder(fs.zroot.znode, z))
            level_order.push_back(z);
        std::vector<ubifs_znode*> post_order;
        for (ubifs_znode* z = ubifs_tnc_first_postorder(fs.zroot.znode); z; z = ubifs_tnc_next_postorder(z))
            post_order.push_back(z);
        // A second lookup far away loads another path; the level-order walk goes level by
        // level, left to right.
        ubifs_key far;
        ino_key_init(&far, 0xFFFFFF00);
        ASSERT_GE(ubifs_tnc_seek(&fs, &far, &zn, &n), 0);
        std::vector<int> levels;
        for (ubifs_znode* z = ubifs_tnc_next_levelorder(fs.zroot.znode, nullptr); z;
             z = ubifs_tnc_next_levelorder(fs.zroot.znode, z))
            levels.push_back(z->level);
        mutex_unlock(&fs.tnc_mutex);
        EXPECT_EQ(level_order, path);
        std::reverse(path.begin(), path.end());
        EXPECT_EQ(post_order, path);
        EXPECT_TRUE(std::is_sorted(levels.rbegin(), levels.rend()));
        EXPECT_EQ(levels.size(), 2 * path.size() - 1);
    });
}

// A bulk read gathers a file's run of data nodes and reads and checks them in one go; what it
// gathers follows the rules above for runs across LEB ends, holes and long files.
TEST_F(IndexImageTest, BulkReadsGatherRuns)
{
    body([&] {
        index_record r;
        ASSERT_NO_FATAL_FAILURE(mounted_index(r));
        ubifs_fs& fs = r.fs;
        std::map<std::string, u64> top = list_index(fs, UBIFS_ROOT_INO);
        std::vector<u8> buf(UBIFS_MAX_BULK_NODES * UBIFS_MAX_DATA_NODE_SZ);
        std::vector<u8> dn(UBIFS_MAX_DATA_NODE_SZ);
        int runs_checked = 0;
        bool saw_hole_run = false, saw_full = false;
        for (const char* file : {"f200000", "f70001", "f4097", "holey", "holey2"}) {
            u32 inum = u32(top.at(file));
            std::vector<u8> want = read_file(root + "/" + file);
            std::map<u32, std::pair<int, int>> pos;
            std::map<u32, int> len;
            for (u32 b = 0; b < 64; b++) {
                ubifs_key k = data_key(inum, b);
                int lnum, offs;
                if (ubifs_tnc_fetch(&fs, &k, dn.data(), &lnum, &offs) == 0) {
                    pos[b] = {lnum, offs};
                    len[b] = int(le32_to_cpu(reinterpret_cast<ubifs_ch*>(dn.data())->len));
                }
            }
            for (auto& [first, p] : pos) {
                SCOPED_TRACE(std::string(file) + " from block " + std::to_string(first));
                expected_run e = expect_run(pos, len, first);
                bulk_read_request bu{};
                bu.key = data_key(inum, first);
                bu.buf = buf.data();
                bu.buf_len = int(buf.size());
                ASSERT_EQ(ubifs_tnc_collect_bulk_keys(&fs, &bu), 0) << log;
                EXPECT_EQ(bu.cnt, e.cnt);
                EXPECT_EQ(bu.blk_cnt, e.blk_cnt);
                EXPECT_EQ(bu.eof, e.eof);
                ASSERT_EQ(ubifs_tnc_read_bulk(&fs, &bu), 0) << log;
                int at = 0;
                for (int i = 0; i < bu.cnt; i++) {
                    auto* d = reinterpret_cast<ubifs_data_node*>(buf.data() + at);
                    ubifs_key k;
                    key_read(d->key, &k);
                    size_t off = size_t(key_block(&k)) * UBIFS_BLOCK_SIZE;
                    ASSERT_LE(off + le32_to_cpu(d->size), want.size());
                    ASSERT_EQ(memcmp(d->data, want.data() + off, le32_to_cpu(d->size)), 0) << "node " << i;
                    at = ubifs_align8(at + bu.zbranch[i].len);
                }
                runs_checked++;
                saw_hole_run |= bu.blk_cnt > bu.cnt;
                saw_full |= bu.cnt == UBIFS_MAX_BULK_NODES || bu.blk_cnt == UBIFS_MAX_BULK_NODES;
            }
        }
        EXPECT_GT(runs_checked, 60);
        EXPECT_TRUE(saw_full);
        EXPECT_TRUE(saw_hole_run);
        // A collection between gathering and reading: the run's LEB may have moved unless the
        // one LEB collected meanwhile was another.
        struct gc_case {
            int seq_step;
            bool same_leb;
            int result;
        } gc_cases[] = {{0, false, 0}, {1, false, 0}, {1, true, -EAGAIN}, {2, false, -EAGAIN}};
        for (auto& c : gc_cases) {
            bulk_read_request bu{};
            bu.key = data_key(u32(top.at("f200000")), 0);
            bu.buf = buf.data();
            bu.buf_len = int(buf.size());
            ASSERT_EQ(ubifs_tnc_collect_bulk_keys(&fs, &bu), 0);
            fs.gced_leb = c.same_leb ? bu.zbranch[0].lnum : bu.zbranch[0].lnum + 1;
            fs.gc_sequence += c.seq_step;
            EXPECT_EQ(ubifs_tnc_read_bulk(&fs, &bu), c.result) << c.seq_step << " " << c.same_leb;
        }
        // A buffer too small for the first node is refused.
        bulk_read_request small{};
        small.key = data_key(u32(top.at("f200000")), 0);
        small.buf = buf.data();
        small.buf_len = 100;
        EXPECT_EQ(ubifs_tnc_collect_bulk_keys(&fs, &small), -EINVAL);
        ubifs_tnc_teardown(&fs);
    });
}

// Index nodes from flash are checked before they become znodes: each damaged copy of a real
// node (sealed again, so that only the damage is wrong) is refused with its error number, and
// nothing is linked; an undamaged copy at the same place loads.
TEST_F(IndexImageTest, DamagedIndexNodesAreRefused)
{
    body([&] {
        index_record r;
        ASSERT_NO_FATAL_FAILURE(mounted_index(r));
        ubifs_fs& fs = r.fs;
        const int spare = VOL_LEBS - 1;  // beyond what mkfs.ubifs used
        ubifs_zbranch root_pos = fs.zroot;
        root_pos.znode = nullptr;
        // A level-0 index node: its position is in a level-1 znode's branch.
        ubifs_key k0;
        ino_key_init(&k0, UBIFS_ROOT_INO);
        ubifs_znode* zn;
        int n;
        mutex_lock(&fs.tnc_mutex);
        ASSERT_EQ(ubifs_tnc_seek(&fs, &k0, &zn, &n), 1);
        mutex_unlock(&fs.tnc_mutex);
        const ubifs_zbranch leaf_pos = zn->parent->zbranch[zn->iip];
        ubifs_tnc_teardown(&fs);
        ASSERT_EQ(ubifs_tnc_prepare(&fs), 0);

        auto read_node = [&](const ubifs_zbranch& at) {
            std::vector<u8> b(size_t(at.len));
            EXPECT_EQ(ubifs_read_leb(&fs, at.lnum, b.data(), at.offs, at.len, false), 0);
            return b;
        };
        const int bsz = UBIFS_BRANCH_SZ + fs.key_bytes;
        auto branch = [&](std::vector<u8>& node, int i) { return node.data() + UBIFS_IDX_NODE_SZ + i * bsz; };
        auto set_key = [&](std::vector<u8>& node, int i, u32 w0, u32 w1) {
            put_unaligned_le32(w0, branch(node, i) + UBIFS_BRANCH_SZ);
            put_unaligned_le32(w1, branch(node, i) + UBIFS_BRANCH_SZ + 4);
        };
        struct damage_case {
            const char* what;
            bool level0;
            std::function<void(std::vector<u8>&)> damage;
            int error;  // 0: accepted
        } cases[] = {
            {"undamaged", false, [](std::vector<u8>&) {}, 0},
            {"undamaged level 0", true, [](std::vector<u8>&) {}, 0},
            {"more branches than the fanout", false,
             [&](std::vector<u8>& b) { put_unaligned_le16(u16(fs.fanout + 1), b.data() + UBIFS_CH_SZ); }, 1},
            {"no branch", false, [&](std::vector<u8>& b) { put_unaligned_le16(0, b.data() + UBIFS_CH_SZ); }, 1},
            {"fewer branches than the length holds", false,
             [&](std::vector<u8>& b) {
                 put_unaligned_le16(u16(get_unaligned_le16(b.data() + UBIFS_CH_SZ) - 1), b.data() + UBIFS_CH_SZ);
             },
             1},
            {"level above the limit", false,
             [&](std::vector<u8>& b) { put_unaligned_le16(UBIFS_MAX_LEVELS + 1, b.data() + UBIFS_CH_SZ + 2); }, 1},
            {"branch into the log", false, [&](std::vector<u8>& b) { put_unaligned_le32(3, branch(b, 0)); }, 2},
            {"branch past the volume", false,
             [&](std::vector<u8>& b) { put_unaligned_le32(u32(fs.leb_cnt), branch(b, 0)); }, 2},
            {"unaligned offset", false,
             [&](std::vector<u8>& b) { put_unaligned_le32(get_unaligned_le32(branch(b, 0) + 4) + 4, branch(b, 0) + 4); },
             2},
            {"node past the LEB end", false,
             [&](std::vector<u8>& b) { put_unaligned_le32(u32(fs.leb_size - 8), branch(b, 0) + 4); }, 2},
            {"key type 5", false,
             [&](std::vector<u8>& b) {
                 u32 w1 = get_unaligned_le32(branch(b, 0) + UBIFS_BRANCH_SZ + 4);
                 put_unaligned_le32((w1 & UBIFS_S_KEY_BLOCK_MASK) | (5u << 29), branch(b, 0) + UBIFS_BRANCH_SZ + 4);
             },
             3},
            {"inode node of a wrong length", true,
             [&](std::vector<u8>& b) {
                 set_key(b, 0, 1, 0);
                 put_unaligned_le32(UBIFS_INO_NODE_SZ - 8, branch(b, 0) + 8);
             },
             5},
            {"data node too long", true,
             [&](std::vector<u8>& b) {
                 set_key(b, 0, 1, u32(UBIFS_DATA_KEY) << 29);
                 put_unaligned_le32(UBIFS_MAX_DATA_NODE_SZ + 8, branch(b, 0) + 8);
             },
             5},
            {"keys out of order", false,
             [&](std::vector<u8>& b) {
                 set_key(b, 0, 0xFFFFFFF0, 0);
             },
             6},
            {"equal inode keys", true,
             [&](std::vector<u8>& b) {
                 set_key(b, 0, 1, 0);
                 set_key(b, 1, 1, 0);
                 memcpy(branch(b, 1) + 8, branch(b, 0) + 8, 4);
             },
             7},
            {"equal entry keys (a collision)", true,
             [&](std::vector<u8>& b) {
                 memcpy(branch(b, 3) + UBIFS_BRANCH_SZ, branch(b, 2) + UBIFS_BRANCH_SZ, 8);
             },
             0},
            {"a branch to itself (level does not drop)", false,
             [&](std::vector<u8>& b) {
                 put_unaligned_le32(u32(spare), branch(b, 0));
                 put_unaligned_le32(0, branch(b, 0) + 4);
                 put_unaligned_le32(u32(b.size()), branch(b, 0) + 8);
             },
             8},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<u8> node = read_node(c.level0 ? leaf_pos : root_pos);
            ASSERT_GE(get_unaligned_le16(node.data() + UBIFS_CH_SZ), 2);
            c.damage(node);
            node.resize(ubifs_align8(int(node.size())), 0);
            auto* ch = reinterpret_cast<ubifs_ch*>(node.data());
            int len = int(le32_to_cpu(ch->len));
            ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, node.data() + 8, size_t(len - 8)));
            ASSERT_EQ(ubifs_change_leb(&fs, spare, node.data(), int(node.size())), 0);
            fs.zroot.lnum = spare;
            fs.zroot.offs = 0;
            fs.zroot.len = len;
            log.clear();
            mutex_lock(&fs.tnc_mutex);
            int found = ubifs_tnc_seek(&fs, &k0, &zn, &n);
            mutex_unlock(&fs.tnc_mutex);
            std::string msg = "bad indexing node at LEB " + std::to_string(spare) + ":0, error " + std::to_string(c.error);
            if (c.error) {
                EXPECT_EQ(found, -EINVAL);
                EXPECT_TRUE(logged(msg)) << log;
                if (c.error != 8)
                    EXPECT_EQ(fs.zroot.znode, nullptr);
            } else {
                EXPECT_GE(found, 0) << log;
                EXPECT_NE(fs.zroot.znode, nullptr);
            }
            ubifs_tnc_teardown(&fs);
            ASSERT_EQ(ubifs_tnc_prepare(&fs), 0);
        }
        // An index position whose length is no index node's is refused before anything is read.
        fs.zroot = root_pos;
        fs.zroot.len = fs.max_idx_node_sz + 8;
        EXPECT_EQ(ubifs_tnc_load_root(&fs), -EINVAL);
        EXPECT_TRUE(logged("bad indexing node length")) << log;
        ubifs_tnc_teardown(&fs);
    });
}

}  // namespace
}  // namespace varnu::ubifstest

// The index of mkfs.ubifs images read through the tree node cache: every entry, inode and
// data node the source tree put there is found and holds the source's bytes; directory
// listings walk in key order; bulk reads gather and check runs of data nodes.
#include "tnc_fixture.h"

#include <filesystem>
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
    void mounted_index(fs_record& r)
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
        fs_record r;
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

// A bulk read gathers a file's run of data nodes and reads and checks them in one go; what it
// gathers follows the rules above for runs across LEB ends, holes and long files.
TEST_F(IndexImageTest, BulkReadsGatherRuns)
{
    body([&] {
        fs_record r;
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
        // A buffer too small for the first node is refused.
        bulk_read_request small{};
        small.key = data_key(u32(top.at("f200000")), 0);
        small.buf = buf.data();
        small.buf_len = 100;
        EXPECT_EQ(ubifs_tnc_collect_bulk_keys(&fs, &small), -EINVAL);
        ubifs_tnc_teardown(&fs);
    });
}

}  // namespace
}  // namespace varnu::ubifstest

// Journal operations over a mkfs.ubifs image: the node group each one writes (sizes, order,
// sequence numbers and group flags, as a scan reads them back) and what it leaves in the index,
// the LEB properties and the orphans.
#include "jrn_fixture.h"

#include "../../../crypto/internal.h"

#include <varnu/mutex.h>

#include <algorithm>

namespace varnu::ubifstest {
namespace {

struct JnlTest : JrnTest {
    // The compressors, through the crypto API, for the cases that write data.
    void compressors_start()
    {
        ASSERT_EQ(cryptomgr_start(), 0);
        ASSERT_EQ(deflate_start(), 0);
        ASSERT_EQ(lzo_start(), 0);
        ASSERT_EQ(zstd_start(), 0);
        ASSERT_EQ(ubifs_compressors_setup(), 0) << log;
    }
    void compressors_stop()
    {
        ubifs_compressors_release();
        zstd_stop();
        lzo_stop();
        deflate_stop();
        cryptomgr_stop();
    }
    // What the head wrote since `from` in its bud, after a flush.
    std::vector<scanned_node> written(ubifs_fs& fs, int head, int from = 0)
    {
        ubifs_write_buffer* wbuf = &fs.heads[head].wbuf;
        EXPECT_EQ(ubifs_wbuf_flush_locked(wbuf), 0) << log;
        std::vector<scanned_node> all = scan(fs, wbuf->lnum);
        std::vector<scanned_node> out;
        for (scanned_node& n : all)
            if (n.offs >= from && n.type != UBIFS_PAD_NODE)
                out.push_back(n);
        return out;
    }
    static int group(const scanned_node& n) { return n.as<ubifs_ch>()->group_type; }
    static u64 sqnum(const scanned_node& n) { return le64_to_cpu(n.as<ubifs_ch>()->sqnum); }
    // Sequence numbers rise through a group, which is flagged member, member, ..., last.
    static void expect_group(const std::vector<scanned_node>& g)
    {
        for (size_t i = 0; i < g.size(); i++) {
            EXPECT_EQ(group(g[i]), i + 1 < g.size() ? UBIFS_IN_NODE_GROUP : UBIFS_LAST_OF_NODE_GROUP) << "node " << i;
            if (i)
                EXPECT_GT(sqnum(g[i]), sqnum(g[i - 1]));
        }
    }
    static int dirty_of(ubifs_fs& fs, int lnum)
    {
        ubifs_leb_props lp{};
        EXPECT_EQ(lprops_read_one(&fs, lnum, &lp), 0);
        return lp.dirty;
    }
    static int fetch_entry(ubifs_fs& fs, u32 dir, const char* name, u64* inum = nullptr)
    {
        ubifs_key key;
        dent_key_init_hash(&key, dir, fs.name_hash_fn(name, int(strlen(name))));
        std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
        int err = ubifs_tnc_fetch_named(&fs, &key, buf.data(), name, int(strlen(name)));
        if (!err && inum)
            *inum = le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(buf.data())->inum);
        return err;
    }
    static int fetch_inode(ubifs_fs& fs, u32 inum, ubifs_ino_node* out = nullptr, int* lnum = nullptr,
                           int* offs = nullptr)
    {
        ubifs_key key;
        ino_key_init(&key, inum);
        std::vector<u8> buf(UBIFS_MAX_INO_NODE_SZ);
        int err = ubifs_tnc_fetch(&fs, &key, buf.data(), lnum, offs);
        if (!err && out)
            memcpy(out, buf.data(), UBIFS_INO_NODE_SZ);
        return err;
    }
};

// Creating a 9-byte name in a directory without inline data: entry (66 bytes and 6 zero bytes),
// inode, directory inode, one group of 72 + 160 + 160 bytes, every node found by the index.
TEST_F(JnlTest, CreateWritesEntryInodeAndDirectory)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r));
        ubifs_fs& fs = r.fs;
        test_inode dir(r, UBIFS_ROOT_INO, S_IFDIR | 0755, 3, 160 + 80);
        test_inode file(r, 70, S_IFREG | 0644, 1);
        file.ui.creat_sqnum = 5;
        entry_name nm = name_of("file.name");
        int start = fs.heads[BASEHD].wbuf.offs + fs.heads[BASEHD].wbuf.used;

        ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &nm, file.vfs(), false, false), 0) << log;
        std::vector<scanned_node> g = written(fs, BASEHD, start);
        ASSERT_EQ(g.size(), 3u);
        expect_group(g);
        EXPECT_EQ(g[0].type, UBIFS_DENT_NODE);
        EXPECT_EQ(g[0].len, 66);
        EXPECT_EQ(g[1].offs - g[0].offs, 72);
        EXPECT_EQ(g[1].len, UBIFS_INO_NODE_SZ);
        EXPECT_EQ(g[2].offs - g[1].offs, 160);
        EXPECT_EQ(g[2].len, UBIFS_INO_NODE_SZ);
        const auto* d = g[0].as<ubifs_dent_node>();
        EXPECT_EQ(le64_to_cpu(d->inum), 70u);
        EXPECT_EQ(d->type, UBIFS_ITYPE_REG);
        EXPECT_EQ(le16_to_cpu(d->nlen), 9);
        EXPECT_EQ(memcmp(d->name, "file.name", 10), 0);
        EXPECT_EQ(le64_to_cpu(g[1].as<ubifs_ino_node>()->creat_sqnum), 5u);
        EXPECT_EQ(le64_to_cpu(g[2].as<ubifs_ino_node>()->size), 240u);

        u64 inum = 0;
        EXPECT_EQ(fetch_entry(fs, UBIFS_ROOT_INO, "file.name", &inum), 0);
        EXPECT_EQ(inum, 70u);
        int lnum, offs;
        ASSERT_EQ(fetch_inode(fs, 70, nullptr, &lnum, &offs), 0);
        EXPECT_EQ(lnum, fs.heads[BASEHD].wbuf.lnum);
        EXPECT_EQ(offs, g[1].offs);
        ASSERT_EQ(fetch_inode(fs, UBIFS_ROOT_INO, nullptr, &lnum, &offs), 0);
        EXPECT_EQ(offs, g[2].offs);
    });
}

// Unlinking the last link: an entry with inode number 0, whose space is dirty at once, and an
// inode node of 160 bytes with no links that still shows the inline length; the inode is an
// orphan. Its final deletion before a commit writes nothing; after a commit it writes the inode
// once more and that whole write is dirty.
TEST_F(JnlTest, UnlinkThenDeleteBeforeAndAfterACommit)
{
    for (bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "a commit in between" : "no commit in between");
        body([&] {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable(r));
            ubifs_fs& fs = r.fs;
            test_inode dir(r, UBIFS_ROOT_INO, S_IFDIR | 0755, 3, 160);
            test_inode link(r, 71, S_IFLNK | 0777, 1);
            char target[] = "target";
            link.ui.inline_data = target;
            link.ui.data_len = 6;
            entry_name nm = name_of("l");
            ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &nm, link.vfs(), false, false), 0) << log;
            int bud = fs.heads[BASEHD].wbuf.lnum;
            int start = fs.heads[BASEHD].wbuf.offs + fs.heads[BASEHD].wbuf.used;
            int dirty0 = dirty_of(fs, bud);

            link.vfs()->i_nlink = 0;
            ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &nm, link.vfs(), true, false), 0) << log;
            std::vector<scanned_node> g = written(fs, BASEHD, start);
            ASSERT_EQ(g.size(), 3u);
            expect_group(g);
            EXPECT_EQ(le64_to_cpu(g[0].as<ubifs_dent_node>()->inum), 0u);
            EXPECT_EQ(g[1].len, UBIFS_INO_NODE_SZ);
            EXPECT_EQ(le32_to_cpu(g[1].as<ubifs_ino_node>()->nlink), 0u);
            EXPECT_EQ(le32_to_cpu(g[1].as<ubifs_ino_node>()->data_len), 6u);
            // The deletion entry, and the replaced entry, inode and directory nodes.
            EXPECT_GE(dirty_of(fs, bud) - dirty0, g[0].len);
            EXPECT_EQ(fetch_entry(fs, UBIFS_ROOT_INO, "l"), -ENOENT);
            EXPECT_EQ(fs.tot_orphans, 1);
            EXPECT_EQ(link.ui.deletion_cmt_no, fs.cmt_no);

            if (committed)
                fs.cmt_no++;
            int before = fs.heads[BASEHD].wbuf.offs + fs.heads[BASEHD].wbuf.used;
            int dirty1 = dirty_of(fs, bud);
            ASSERT_EQ(ubifs_jnl_inode_delete(&fs, link.vfs()), 0) << log;
            int after = fs.heads[BASEHD].wbuf.offs + fs.heads[BASEHD].wbuf.used;
            EXPECT_EQ(fetch_inode(fs, 71), -ENOENT);
            EXPECT_EQ(fs.tot_orphans, 0);
            if (!committed) {
                EXPECT_EQ(after, before) << "nothing written";
            } else {
                std::vector<scanned_node> more = written(fs, BASEHD, before);
                ASSERT_EQ(more.size(), 1u);
                EXPECT_EQ(more[0].type, UBIFS_INO_NODE);
                EXPECT_EQ(group(more[0]), UBIFS_LAST_OF_NODE_GROUP);
                EXPECT_EQ(dirty_of(fs, bud) - dirty1, 2 * UBIFS_INO_NODE_SZ) << "the new node and the one it replaced";
            }
        });
        ASSERT_NO_FATAL_FAILURE();
        body([&] { ASSERT_NO_FATAL_FAILURE(remove_volume()); });
    }
}

// Data blocks go to the data head as lone nodes, compressed when the inode asks for it.
TEST_F(JnlTest, DataBlocksCompressedAsTheInodeAsks)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r));
        ubifs_fs& fs = r.fs;
        ASSERT_NO_FATAL_FAILURE(compressors_start());
        test_inode file(r, 72, S_IFREG | 0644, 1, 8192);
        std::vector<u8> data(UBIFS_BLOCK_SIZE);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = u8("journal"[i % 7]);
        struct {
            int flags;
            int compr;
            int want;
        } rows[] = {{0, UBIFS_COMPR_ZLIB, UBIFS_COMPR_NONE}, {UBIFS_COMPR_FL, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZLIB}};
        for (u32 block = 0; block < 2; block++) {
            file.ui.flags = rows[block].flags;
            file.ui.compr_type = unsigned(rows[block].compr);
            ubifs_key key;
            ASSERT_TRUE(data_key_init(&key, 72, block));
            int start = fs.heads[DATAHD].wbuf.offs + fs.heads[DATAHD].wbuf.used;
            ASSERT_EQ(ubifs_jnl_data_block(&fs, file.vfs(), &key, data.data(), int(data.size())), 0) << log;
            std::vector<scanned_node> g = written(fs, DATAHD, start);
            ASSERT_EQ(g.size(), 1u);
            EXPECT_EQ(group(g[0]), UBIFS_NO_NODE_GROUP);
            const auto* dn = g[0].as<ubifs_data_node>();
            EXPECT_EQ(le16_to_cpu(dn->compr_type), rows[block].want);
            EXPECT_EQ(le32_to_cpu(dn->size), u32(UBIFS_BLOCK_SIZE));
            if (rows[block].want == UBIFS_COMPR_NONE)
                EXPECT_EQ(g[0].len, UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE);
            else
                EXPECT_LT(g[0].len, UBIFS_DATA_NODE_SZ + 200);
            std::vector<u8> out(UBIFS_BLOCK_SIZE);
            int out_len = int(out.size());
            ASSERT_EQ(ubifs_decompress_block(&fs, dn->data, g[0].len - UBIFS_DATA_NODE_SZ, out.data(), &out_len,
                                             rows[block].want),
                      0);
            EXPECT_EQ(out, data);
            std::vector<u8> node(UBIFS_MAX_DATA_NODE_SZ);
            int lnum, offs;
            ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, node.data(), &lnum, &offs), 0);
            EXPECT_EQ(offs, g[0].offs);
        }
        compressors_stop();
    });
}

// A 10000-byte file cut to 5000 bytes: block 1 is cut to 904 bytes in the same group as the
// inode and the truncation node (which is dirt at once), block 2 leaves the index. Cut to 8192
// instead: no data node is written.
TEST_F(JnlTest, ShrinkCutsTheLastBlock)
{
    struct row {
        s64 new_size;
        int nodes;
        bool block1;
        int block1_size;
    } rows[] = {{5000, 3, true, 904}, {8192, 2, true, 4096}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.new_size);
        body([&] {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable(r));
            ubifs_fs& fs = r.fs;
            test_inode file(r, 73, S_IFREG | 0644, 1, 10000);
            std::vector<u8> data(UBIFS_BLOCK_SIZE, 0x5A);
            for (u32 b = 0; b < 3; b++) {
                ubifs_key key;
                ASSERT_TRUE(data_key_init(&key, 73, b));
                int len = b < 2 ? UBIFS_BLOCK_SIZE : 10000 - 2 * UBIFS_BLOCK_SIZE;
                ASSERT_EQ(ubifs_jnl_data_block(&fs, file.vfs(), &key, data.data(), len), 0) << log;
            }
            int bud = fs.heads[BASEHD].wbuf.lnum;
            int start = fs.heads[BASEHD].wbuf.offs + fs.heads[BASEHD].wbuf.used;
            int dirty0 = dirty_of(fs, bud);
            file.ui.ui_size = c.new_size;
            ASSERT_EQ(ubifs_jnl_shrink_file(&fs, file.vfs(), 10000, c.new_size), 0) << log;

            std::vector<scanned_node> g = written(fs, BASEHD, start);
            ASSERT_EQ(int(g.size()), c.nodes);
            expect_group(g);
            EXPECT_EQ(g[0].type, UBIFS_INO_NODE);
            EXPECT_EQ(g[1].type, UBIFS_TRUN_NODE);
            EXPECT_EQ(le64_to_cpu(g[1].as<ubifs_trun_node>()->old_size), 10000u);
            EXPECT_EQ(le64_to_cpu(g[1].as<ubifs_trun_node>()->new_size), u64(c.new_size));
            // Only the truncation node: the inode had no node before, the data nodes are in the
            // data head's LEB.
            EXPECT_EQ(dirty_of(fs, bud) - dirty0, UBIFS_TRUN_NODE_SZ);
            EXPECT_EQ(file.ui.synced_i_size, c.new_size);

            std::vector<u8> node(UBIFS_MAX_DATA_NODE_SZ);
            ubifs_key key;
            for (u32 b = 0; b < 3; b++) {
                ASSERT_TRUE(data_key_init(&key, 73, b));
                int err = ubifs_tnc_fetch(&fs, &key, node.data(), nullptr, nullptr);
                if (b == 2) {
                    EXPECT_EQ(err, -ENOENT) << "block 2";
                    continue;
                }
                ASSERT_EQ(err, 0) << "block " << b;
                if (b == 1)
                    EXPECT_EQ(le32_to_cpu(reinterpret_cast<ubifs_data_node*>(node.data())->size),
                              u32(c.block1_size));
            }
        });
        ASSERT_NO_FATAL_FAILURE();
        body([&] { ASSERT_NO_FATAL_FAILURE(remove_volume()); });
    }
}

// Rename in one directory: the new name points to the moved inode, the old name is removed (its
// entry dirt at once) or, with a whiteout, points to the whiteout, whose linked inode is in the
// same group (the old name never leads to an inode the flash lacks) and which stops being an
// orphan.
TEST_F(JnlTest, RenameWithAndWithoutWhiteout)
{
    for (bool with_whiteout : {false, true}) {
        SCOPED_TRACE(with_whiteout ? "whiteout" : "plain");
        body([&] {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable(r));
            ubifs_fs& fs = r.fs;
            test_inode dir(r, UBIFS_ROOT_INO, S_IFDIR | 0755, 3, 160);
            test_inode file(r, 74, S_IFREG | 0644, 1);
            test_inode wh(r, 75, S_IFCHR, 1);
            entry_name old_nm = name_of("old"), new_nm = name_of("new-name");
            ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &old_nm, file.vfs(), false, false), 0) << log;
            if (with_whiteout)
                ASSERT_EQ(ubifs_orphan_register(&fs, 75), 0);
            int start = fs.heads[BASEHD].wbuf.offs + fs.heads[BASEHD].wbuf.used;
            ASSERT_EQ(ubifs_jnl_move_entry(&fs, dir.vfs(), file.vfs(), &old_nm, dir.vfs(), nullptr, &new_nm,
                                           with_whiteout ? wh.vfs() : nullptr, false),
                      0)
                << log;
            std::vector<scanned_node> g = written(fs, BASEHD, start);
            ASSERT_EQ(g.size(), with_whiteout ? 4u : 3u);
            expect_group(g);
            EXPECT_EQ(le64_to_cpu(g[0].as<ubifs_dent_node>()->inum), 74u);
            EXPECT_EQ(le64_to_cpu(g[1].as<ubifs_dent_node>()->inum), with_whiteout ? 75u : 0u);
            EXPECT_EQ(g[1].as<ubifs_dent_node>()->type, with_whiteout ? UBIFS_ITYPE_CHR : 0);
            if (with_whiteout) {
                ASSERT_EQ(g[2].type, UBIFS_INO_NODE);
                ubifs_key k;
                key_read(g[2].as<ubifs_ino_node>()->key, &k);
                EXPECT_EQ(k.w[0], 75u);
                EXPECT_EQ(le32_to_cpu(g[2].as<ubifs_ino_node>()->nlink), 1u);
                int lnum = -1, offs = -1;
                ASSERT_EQ(fetch_inode(fs, 75, nullptr, &lnum, &offs), 0);
                EXPECT_EQ(offs, g[2].offs) << "the index leads to the group's whiteout inode";
            }
            EXPECT_EQ(g.back().type, UBIFS_INO_NODE);
            ubifs_key dir_key;
            key_read(g.back().as<ubifs_ino_node>()->key, &dir_key);
            EXPECT_EQ(dir_key.w[0], UBIFS_ROOT_INO);

            u64 inum = 0;
            EXPECT_EQ(fetch_entry(fs, UBIFS_ROOT_INO, "new-name", &inum), 0);
            EXPECT_EQ(inum, 74u);
            inum = 0;
            EXPECT_EQ(fetch_entry(fs, UBIFS_ROOT_INO, "old", &inum), with_whiteout ? 0 : -ENOENT);
            if (with_whiteout)
                EXPECT_EQ(inum, 75u);
            EXPECT_EQ(fs.tot_orphans, 0);
        });
        ASSERT_NO_FATAL_FAILURE();
        body([&] { ASSERT_NO_FATAL_FAILURE(remove_volume()); });
    }
}

// Exchange across two directories: each name now points to the other inode.
TEST_F(JnlTest, ExchangeSwapsTwoNames)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r));
        ubifs_fs& fs = r.fs;
        test_inode d1(r, UBIFS_ROOT_INO, S_IFDIR | 0755, 4, 160);
        test_inode d2(r, 80, S_IFDIR | 0755, 2, 160);
        test_inode a(r, 81, S_IFREG | 0644, 1), b(r, 82, S_IFDIR | 0755, 2);
        entry_name na = name_of("a"), nb = name_of("b"), nd = name_of("d");
        ASSERT_EQ(ubifs_jnl_entry_update(&fs, d1.vfs(), &nd, d2.vfs(), false, false), 0) << log;
        ASSERT_EQ(ubifs_jnl_entry_update(&fs, d1.vfs(), &na, a.vfs(), false, false), 0) << log;
        ASSERT_EQ(ubifs_jnl_entry_update(&fs, d2.vfs(), &nb, b.vfs(), false, false), 0) << log;
        int start = fs.heads[BASEHD].wbuf.offs + fs.heads[BASEHD].wbuf.used;
        ASSERT_EQ(ubifs_jnl_exchange(&fs, d1.vfs(), a.vfs(), &na, d2.vfs(), b.vfs(), &nb, true), 0) << log;
        // Synchronous: on flash without a flush.
        EXPECT_EQ(fs.heads[BASEHD].wbuf.used, 0);
        std::vector<scanned_node> g = written(fs, BASEHD, start);
        ASSERT_EQ(g.size(), 4u);
        expect_group(g);
        EXPECT_EQ(g[0].as<ubifs_dent_node>()->type, UBIFS_ITYPE_REG);
        u64 inum = 0;
        EXPECT_EQ(fetch_entry(fs, 80, "b", &inum), 0);
        EXPECT_EQ(inum, 81u);
        EXPECT_EQ(fetch_entry(fs, UBIFS_ROOT_INO, "a", &inum), 0);
        EXPECT_EQ(inum, 82u);
    });
}

// An inode write goes alone (its inline data included) and the index follows it; a journal
// write of a dirty inode gives its budget back.
TEST_F(JnlTest, InodeWriteCarriesInlineData)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r));
        ubifs_fs& fs = r.fs;
        test_inode dev(r, 76, S_IFBLK | 0600, 1);
        u8 rdev[4] = {1, 2, 3, 4};
        dev.ui.inline_data = rdev;
        dev.ui.data_len = 4;
        dev.ui.ui_size = 0;
        int start = fs.heads[BASEHD].wbuf.offs + fs.heads[BASEHD].wbuf.used;
        ASSERT_EQ(ubifs_jnl_inode_write(&fs, dev.vfs()), 0) << log;
        std::vector<scanned_node> g = written(fs, BASEHD, start);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].len, UBIFS_INO_NODE_SZ + 4);
        EXPECT_EQ(memcmp(g[0].as<ubifs_ino_node>()->data, rdev, 4), 0);
        ubifs_ino_node ino{};
        int offs;
        ASSERT_EQ(fetch_inode(fs, 76, &ino, nullptr, &offs), 0);
        EXPECT_EQ(offs, g[0].offs);
        EXPECT_EQ(le32_to_cpu(ino.mode), u32(S_IFBLK | 0600));
    });
}

// A failed journal write turns the file system read-only; every later reservation refuses.
TEST_F(JnlTest, FailureSwitchesToReadOnly)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r));
        ubifs_fs& fs = r.fs;
        test_inode dir(r, UBIFS_ROOT_INO, S_IFDIR | 0755, 3, 160);
        test_inode file(r, 77, S_IFREG | 0644, 1);
        entry_name nm = name_of("x");
        ubifs_switch_to_ro(&fs, -EIO);
        EXPECT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &nm, file.vfs(), false, false), -EROFS);
        EXPECT_EQ(ubifs_jnl_inode_write(&fs, file.vfs()), -EROFS);
        EXPECT_TRUE(logged("cannot reserve"));
        EXPECT_EQ(fetch_entry(fs, UBIFS_ROOT_INO, "x"), -ENOENT);
    });
}

}  // namespace
}  // namespace varnu::ubifstest

// Replay over a mkfs.ubifs image: journal nodes written into a bud after the last commit are
// found through the log at the next mount, applied in sequence-number order (a re-created
// inode stays, a deleted one goes, a truncation drops the blocks past the new size), and the
// bud's LEB properties and its head's write-buffer position are restored.
#include "../ubifs_jrn/jrn_fixture.h"

#include <varnu/inode.h>

namespace varnu::ubifstest {
namespace {

// A case here has two halves: writable_after_cs() prepares a mount whose heads accept nodes, the
// builders and append() put nodes into the data head's bud, and then that record goes out of scope
// and remount() opens the same volume with a fresh one. Replay is left to the case, so it can set
// fields such as need_recovery first. No case commits in between, so the second mount can learn of
// the new nodes only from the log and the buds.
struct ReplayTest : JrnTest {
    // An inode hash of this case's own, empty: the file-system check looks cached inodes up.
    hlist_head inode_buckets[64];
    void SetUp() override
    {
        // The base fixture comes up first and goes down last, so the globals set below are valid
        // only while it is up.
        JrnTest::SetUp();
        for (hlist_head& b : inode_buckets)
            hlist_init(&b);
        // Bucket count, shift and mask have to agree: 64 buckets are 2 to the power of 6, and the
        // mask is 64 - 1. A hash of 100 then lands in bucket 100 & 63 = 36; a mask larger than the
        // array would index past its end.
        inode_hashtable = inode_buckets;
        inode_hash_shift = 6;
        inode_hash_mask = 63;
    }
    void TearDown() override
    {
        // The buckets are a member of the fixture object, so the global pointer must not outlive
        // it.
        inode_hashtable = nullptr;
        JrnTest::TearDown();
    }
    // Appends a node of `len` bytes to the head's write-buffer; its position.
    static std::pair<int, int> append(ubifs_fs& fs, int head, std::vector<u8>& n)
    {
        // The builders leave the node unsealed, and sealing happens here, right before the write.
        // Sequence numbers therefore follow the order of append() calls, not the order in which
        // nodes were built.
        ubifs_write_buffer* w = &fs.heads[head].wbuf;
        ubifs_seal_node(&fs, n.data(), int(n.size()), false);
        // The position is taken before the append, because the append moves `used` on; read
        // afterwards it would give the node's end rather than its start.
        std::pair<int, int> at{w->lnum, w->offs + w->used};
        mutex_lock(&w->io_mutex);
        EXPECT_EQ(ubifs_wbuf_append(w, n.data(), int(n.size())), 0);
        mutex_unlock(&w->io_mutex);
        return at;
    }
    // An nlink of 0 makes this a deletion node: replay then removes the inode from the index
    // instead of adding it.
    static std::vector<u8> ino_node(ubifs_fs& fs, u32 inum, u32 nlink, u64 size)
    {
        std::vector<u8> n(UBIFS_INO_NODE_SZ, 0);
        auto* ino = reinterpret_cast<ubifs_ino_node*>(n.data());
        ubifs_init_node_header(&fs, n.data(), UBIFS_INO_NODE_SZ, false);
        ino->ch.node_type = UBIFS_INO_NODE;
        ubifs_key key;
        ino_key_init(&key, inum);
        key_write(&key, ino->key);
        ino->nlink = cpu_to_le32(nlink);
        ino->size = cpu_to_le64(size);
        ino->mode = cpu_to_le32(0100644);
        return n;
    }
    static std::vector<u8> data_node(ubifs_fs& fs, u32 inum, u32 block, int bytes)
    {
        // The vector starts out filled with 0x5C so the payload has recognisable contents; the
        // header and the fields set below overwrite their own parts.
        std::vector<u8> n(size_t(UBIFS_DATA_NODE_SZ + bytes), 0x5C);
        auto* dn = reinterpret_cast<ubifs_data_node*>(n.data());
        ubifs_init_node_header(&fs, n.data(), int(n.size()), false);
        dn->ch.node_type = UBIFS_DATA_NODE;
        ubifs_key key;
        EXPECT_TRUE(data_key_init(&key, inum, block));
        key_write(&key, dn->key);
        // Without compression the payload's length is also the block's data size, so one number
        // serves both, for example 904 bytes in a node of UBIFS_DATA_NODE_SZ + 904.
        dn->size = cpu_to_le32(u32(bytes));
        dn->compr_type = cpu_to_le16(UBIFS_COMPR_NONE);
        return n;
    }
    static std::vector<u8> dent_node(ubifs_fs& fs, u32 dir, const std::string& name, u64 inum)
    {
        // The extra byte is the name's terminator, which the zero-filled vector already supplies;
        // nlen below does not count it. "new" gives nlen 3 and a node of UBIFS_DENT_NODE_SZ + 4
        // bytes.
        int len = UBIFS_DENT_NODE_SZ + int(name.size()) + 1;
        std::vector<u8> n(size_t(len), 0);
        auto* d = reinterpret_cast<ubifs_dent_node*>(n.data());
        ubifs_init_node_header(&fs, n.data(), len, false);
        d->ch.node_type = UBIFS_DENT_NODE;
        ubifs_key key;
        // The key depends on the file system's own name hash, so name_hash_fn has to be set before
        // this is called, and a lookup has to use the same function.
        dent_key_init_hash(&key, dir, fs.name_hash_fn(name.data(), int(name.size())));
        key_write(&key, d->key);
        d->inum = cpu_to_le64(inum);
        d->type = UBIFS_ITYPE_REG;
        d->nlen = cpu_to_le16(u16(name.size()));
        memcpy(d->name, name.data(), name.size());
        return n;
    }
    static std::vector<u8> trun_node(ubifs_fs& fs, u32 inum, u64 old_size, u64 new_size)
    {
        std::vector<u8> n(UBIFS_TRUN_NODE_SZ, 0);
        auto* t = reinterpret_cast<ubifs_trun_node*>(n.data());
        ubifs_init_node_header(&fs, n.data(), UBIFS_TRUN_NODE_SZ, false);
        t->ch.node_type = UBIFS_TRUN_NODE;
        // A truncation node has no key field to fill; it names its inode directly, and replay
        // derives the range of blocks to drop from the two sizes.
        t->inum = cpu_to_le32(inum);
        t->old_size = cpu_to_le64(old_size);
        t->new_size = cpu_to_le64(new_size);
        return n;
    }

    // As the journal fixture's writable(), with the sequence numbers going on after the
    // commit-start node mkfs.ubifs wrote, as a mount's replay leaves them.
    void writable_after_cs(jrn_record& r)
    {
        // A failed ASSERT in a helper returns from that helper only. The wrapper makes the caller
        // stop too, instead of going on with a half-opened record.
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        std::vector<scanned_node> cs = scan(fs, fs.lhead_lnum);
        ASSERT_EQ(cs.size(), 1u);
        // Replay orders nodes by sequence number, so new nodes must be numbered above the commit
        // start. The maximum keeps the counter from going backwards if it is already further on.
        fs.last_sqnum = std::max(fs.last_sqnum, le64_to_cpu(cs[0].as<ubifs_ch>()->sqnum));
        mutex_init(&fs.lp_mutex);
        ubifs_budget_init(&fs);
        // The smallest index node is one holding a single branch, rounded up to the 8-byte node
        // alignment.
        fs.min_idx_node_sz = ubifs_align8(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + fs.key_bytes + fs.hash_bytes);
        ASSERT_EQ(dbg_state_create(&fs), 0);
        ASSERT_EQ(lpt_check_geometry(&fs), 0) << log;
        ASSERT_EQ(lpt_open(&fs, true, true), 0) << log;
        r.lpt_opened = true;
        for (int head : {BASEHD, DATAHD}) {
            int lnum = free_leb(fs, head);
            // The LEB is marked taken first, then referenced from the log, and only then given to
            // the write-buffer. The log reference is what leads the next mount to the bud; without
            // it nodes appended there would not be found.
            ASSERT_EQ(lprops_change_one(&fs, lnum, LPROPS_NC, LPROPS_NC, int(LPROPS_TAKEN), 0, 0), 0) << log;
            ASSERT_EQ(ubifs_log_new_bud(&fs, head, lnum, 0), 0) << log;
            ASSERT_EQ(ubifs_wbuf_set_position(&fs.heads[head].wbuf, lnum, 0), 0);
        }
    }

    // The next mount's steps up to and including replay, over the same volume.
    void remount(jrn_record& r)
    {
        ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 0));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_load_superblock(&fs), 0) << log;
        ubifs_init_ranges(&fs, true);
        ASSERT_EQ(ubifs_load_master(&fs), 0) << log;
        ASSERT_EQ(ubifs_tnc_load_root(&fs), 0) << log;
        ubifs_jnl_init_record(&fs);
        // Nothing here sets head_cnt, so the allocation has to follow the loading steps above that
        // fill it in. The memory is zeroed, and the loop then sets up the write-buffer and the bud
        // list of each head.
        fs.heads = static_cast<ubifs_jhead*>(kzalloc(sizeof(ubifs_jhead) * size_t(fs.head_cnt), GFP_KERNEL));
        ASSERT_TRUE(fs.heads);
        for (int i = 0; i < fs.head_cnt; i++) {
            ASSERT_EQ(ubifs_wbuf_setup(&fs, &fs.heads[i].wbuf), 0);
            fs.heads[i].wbuf.head_index = i;
            list_init(&fs.heads[i].buds_list);
        }
        // The links go both ways, so code starting from either the superblock or the file system
        // reaches the other.
        r.sb.s_fs_info = &fs;
        fs.vfs_sb = &r.sb;
        mutex_init(&fs.lp_mutex);
        ubifs_budget_init(&fs);
        fs.max_idx_node_sz = ubifs_align8(UBIFS_IDX_NODE_SZ + fs.fanout * (UBIFS_BRANCH_SZ + fs.key_bytes));
        // One tebibyte, far above the few kilobytes these cases write, so the limit does not
        // interfere.
        fs.max_inode_bytes = s64(1) << 40;
        ASSERT_EQ(dbg_state_create(&fs), 0);
        ASSERT_EQ(lpt_check_geometry(&fs), 0) << log;
        ASSERT_EQ(lpt_open(&fs, true, true), 0) << log;
        // Set only after lpt_open() has succeeded: a failing assertion above returns before this
        // line.
        r.lpt_opened = true;
    }
};

// The variables outside the inner block carry expected positions and counters from the first mount
// to the second; everything else about the first mount is gone when its record is destroyed at the
// block's end.
TEST_F(ReplayTest, BudNodesReachTheIndexAndTheLebProperties)
{
    body([&] {
        int bud = -1;
        u64 last_sqnum = 0;
        int endpt = 0;
        std::pair<int, int> ino100, blk0, dent;
        {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable_after_cs(r));
            ubifs_fs& fs = r.fs;
            bud = fs.heads[DATAHD].wbuf.lnum;
            // Taken by value because append() seals the node in place and needs an lvalue, while
            // the builders return temporaries.
            auto put = [&](std::vector<u8> n) { return append(fs, DATAHD, n); };
            // Inode 101 is made and deleted; 100 is made, written, named and truncated; an
            // older copy of 100 is superseded by the newer one.
            put(ino_node(fs, 101, 1, 0));
            put(ino_node(fs, 100, 1, 0));
            blk0 = put(data_node(fs, 100, 0, 4096));
            // 904 bytes in block 1 give the file 4096 + 904 = 5000 bytes, the size that the next
            // inode node and the truncation's old size state.
            put(data_node(fs, 100, 1, 904));
            dent = put(dent_node(fs, UBIFS_ROOT_INO, "new", 100));
            ino100 = put(ino_node(fs, 100, 1, 5000));
            put(ino_node(fs, 101, 0, 0));
            put(trun_node(fs, 100, 5000, 100));
            // Overwrites the position stored for the 5000-byte copy, so the later comparison
            // accepts only this last inode node.
            ino100 = put(ino_node(fs, 100, 1, 100));
            ubifs_write_buffer* w = &fs.heads[DATAHD].wbuf;
            // Without the flush the tail of the nodes could still sit in memory and be missing at
            // the next mount. The flush also moves offs, so the end point is read after it.
            ASSERT_EQ(ubifs_wbuf_flush_locked(w), 0) << log;
            endpt = w->offs;
            last_sqnum = fs.last_sqnum;
        }

        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(remount(r));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_journal_replay(&fs), 0) << log;
        EXPECT_FALSE(fs.replaying);
        // Replay has to find the highest number written, or the next node would reuse one and the
        // order of nodes would become ambiguous.
        EXPECT_EQ(fs.last_sqnum, last_sqnum);
        // Inode 101 was deleted, yet its number still counts as used.
        EXPECT_GE(fs.top_inum, 101u);

        std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
        ubifs_key key;
        int lnum, offs;
        ino_key_init(&key, 100);
        ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), &lnum, &offs), 0) << log;
        EXPECT_EQ(std::make_pair(lnum, offs), ino100) << "the newest copy of the inode";
        EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_ino_node*>(buf.data())->size), 100u);
        // Block 0 covers bytes 0 to 4095 and so still holds the 100 bytes that are left; its node
        // stays as written. Block 1 starts at 4096, past the new size, and is dropped.
        ASSERT_TRUE(data_key_init(&key, 100, 0));
        ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), &lnum, &offs), 0) << log;
        EXPECT_EQ(std::make_pair(lnum, offs), blk0);
        ASSERT_TRUE(data_key_init(&key, 100, 1));
        EXPECT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), &lnum, &offs), -ENOENT) << "truncated away";
        ino_key_init(&key, 101);
        EXPECT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), &lnum, &offs), -ENOENT) << "deleted";
        dent_key_init_hash(&key, UBIFS_ROOT_INO, fs.name_hash_fn("new", 3));
        ASSERT_EQ(ubifs_tnc_fetch_named(&fs, &key, buf.data(), "new", 3), 0) << log;
        EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(buf.data())->inum), 100u);

        // The bud: taken, its free space after the written data, everything but the live
        // nodes (the newest inode, block 0, the entry) dirty: the superseded and deleted
        // nodes through the index, the deletion nodes through replay's own count.
        ubifs_leb_props lp;
        ASSERT_EQ(lprops_read_one(&fs, bud, &lp), 0) << log;
        EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
        EXPECT_EQ(lp.free, fs.leb_size - endpt);
        // Nodes take up space in multiples of 8, which matters only for the entry:
        // UBIFS_DENT_NODE_SZ is 56, so 56 + 4 = 60 bytes occupy 64. With 160 for the inode and 48
        // + 4096 for the data the live total is 4368. Any padding from the flush falls on the
        // dirty side, because endpt includes it.
        int live = UBIFS_INO_NODE_SZ + UBIFS_DATA_NODE_SZ + 4096 + ubifs_align8(UBIFS_DENT_NODE_SZ + 4);
        EXPECT_EQ(lp.dirty, endpt - live) << log;
        // The head resumes in the same bud right behind the replayed data, so new nodes cannot
        // land on written flash.
        EXPECT_EQ(fs.heads[DATAHD].wbuf.lnum, bud);
        EXPECT_EQ(fs.heads[DATAHD].wbuf.offs, endpt);
        EXPECT_FALSE(logged("assert failed")) << log;
    });
}

// Garbage collection of the replayed bud once its head moved on: the live nodes go to the
// reserved LEB through the GC head, data first, the index follows them, and the emptied LEB
// becomes the next reserved one.
TEST_F(ReplayTest, CollectingTheOldBud)
{
    body([&] {
        {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable_after_cs(r));
            ubifs_fs& fs = r.fs;
            // The first inode node is superseded by the last, so three of the four nodes are live
            // when the bud is collected.
            for (std::vector<u8> n : {ino_node(fs, 100, 1, 0), dent_node(fs, UBIFS_ROOT_INO, "f", 100),
                                      data_node(fs, 100, 0, 4096), ino_node(fs, 100, 1, 4096)})
                append(fs, DATAHD, n);
            ASSERT_EQ(ubifs_wbuf_flush_locked(&fs.heads[DATAHD].wbuf), 0) << log;
        }
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(remount(r));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_journal_replay(&fs), 0) << log;
        fs.dbg->chk_flags = UBIFS_CHK_GENERAL;
        int bud = fs.heads[DATAHD].wbuf.lnum;
        // Remembered now because the collection uses this LEB up and puts another number into
        // gc_lnum.
        int reserved = fs.gc_lnum;
        ASSERT_GT(reserved, 0);
        // The data head moves to a LEB of its own; the old bud is an ordinary dirty LEB.
        int next = free_leb(fs, 4);
        ASSERT_EQ(lprops_change_one(&fs, next, LPROPS_NC, LPROPS_NC, int(LPROPS_TAKEN), 0, 0), 0) << log;
        ASSERT_EQ(ubifs_log_new_bud(&fs, DATAHD, next, 0), 0) << log;
        ASSERT_EQ(ubifs_wbuf_set_position(&fs.heads[DATAHD].wbuf, next, 0), 0);
        // The taken flag is cleared only after the head has moved on; earlier, the head would
        // still be writing into a LEB that counts as available.
        ASSERT_EQ(lprops_change_one(&fs, bud, LPROPS_NC, LPROPS_NC, 0, int(LPROPS_TAKEN), 0), 0) << log;

        ubifs_leb_props lp;
        ASSERT_EQ(lprops_read_one(&fs, bud, &lp), 0) << log;
        ubifs_write_buffer* gcw = &fs.heads[GCHD].wbuf;
        mutex_lock(&gcw->io_mutex);
        int ret = gc_collect_leb(&fs, &lp);
        // Both results are stored and asserted after the unlock, since a failing ASSERT returns at
        // once and would leave io_mutex held. The flush brings the moved nodes to flash, where the
        // scan below reads them.
        int flush = ubifs_wbuf_flush(gcw);
        mutex_unlock(&gcw->io_mutex);
        // The collected LEB is kept as the new reserve rather than released, because the GC head
        // has just taken the old reserve for its own writes.
        ASSERT_EQ(ret, LEB_RETAINED) << log;
        ASSERT_EQ(flush, 0) << log;
        EXPECT_EQ(fs.gc_lnum, bud);
        EXPECT_EQ(fs.gced_leb, bud);
        EXPECT_EQ(gcw->lnum, reserved);

        std::vector<scanned_node> moved = scan(fs, reserved);
        std::vector<int> types;
        // Padding written by the flush is not a moved node, so it is left out of the comparison.
        for (const scanned_node& n : moved)
            if (n.type != UBIFS_PAD_NODE)
                types.push_back(n.type);
        // In the bud the order was inode, entry, data, inode; the collector regroups the nodes,
        // and the superseded inode is not copied.
        EXPECT_EQ(types, (std::vector<int>{UBIFS_DATA_NODE, UBIFS_INO_NODE, UBIFS_DENT_NODE}));
        std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
        ubifs_key key;
        int lnum, offs;
        ino_key_init(&key, 100);
        ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), &lnum, &offs), 0) << log;
        EXPECT_EQ(lnum, reserved);
        EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_ino_node*>(buf.data())->size), 4096u) << "the newest copy";
        ASSERT_TRUE(data_key_init(&key, 100, 0));
        ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), &lnum, &offs), 0) << log;
        EXPECT_EQ(lnum, reserved);
        ASSERT_EQ(lprops_read_one(&fs, bud, &lp), 0) << log;
        EXPECT_EQ(lp.free, fs.leb_size);
        EXPECT_EQ(lp.dirty, 0);
        EXPECT_FALSE(logged("goes before")) << log;
        EXPECT_FALSE(logged("assert failed")) << log;
    });
}

// The self-checks over a mkfs.ubifs image pass; after replaying an entry that the directory's
// inode does not account for, the file-system check names the directory.
TEST_F(ReplayTest, SelfChecksOverTheImage)
{
    body([&] {
        {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable_after_cs(r));
            ubifs_fs& fs = r.fs;
            fs.dbg->chk_flags = UBIFS_CHK_FS | UBIFS_CHK_INDEX;
            EXPECT_EQ(dbg_verify_fs(&fs), 0) << log;
            EXPECT_EQ(dbg_verify_index_size(&fs, fs.old_idx_sz), 0) << log;
            log.clear();
            // Only the expected size passed in is wrong. The logged figure is the one calculated
            // from the index, so it still equals old_idx_sz.
            EXPECT_EQ(dbg_verify_index_size(&fs, fs.old_idx_sz + 8), -EINVAL);
            EXPECT_TRUE(logged("index size check failed: calculated size is " + std::to_string(fs.old_idx_sz))) << log;
            fs.dbg->chk_flags = 0;
            // A size of 1 cannot match, so success shows that the check is skipped when its flag
            // is off.
            EXPECT_EQ(dbg_verify_index_size(&fs, 1), 0) << "switched off";

            // Inode 100 is made by hand rather than allocated, so the highest number in use is
            // raised to cover it.
            fs.top_inum = std::max<u64>(fs.top_inum, 100);
            // The root directory's inode is deliberately not rewritten, so its recorded size lacks
            // the new entry: 56 + 5 + 1 = 62 bytes, 64 after alignment.
            for (std::vector<u8> n : {ino_node(fs, 100, 1, 0), dent_node(fs, UBIFS_ROOT_INO, "extra", 100)})
                append(fs, DATAHD, n);
            ASSERT_EQ(ubifs_wbuf_flush_locked(&fs.heads[DATAHD].wbuf), 0) << log;
        }
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(remount(r));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_journal_replay(&fs), 0) << log;
        fs.dbg->chk_flags = UBIFS_CHK_FS | UBIFS_CHK_INDEX;
        mutex_lock(&fs.tnc_mutex);
        // The index itself is sound, and only the directory's accounting is off, so this check
        // passes while the file-system check below fails. EXPECT rather than ASSERT makes sure the
        // unlock is reached.
        EXPECT_EQ(dbg_verify_tnc(&fs, 0), 0) << log;
        mutex_unlock(&fs.tnc_mutex);
        log.clear();
        EXPECT_EQ(dbg_verify_fs(&fs), -EINVAL);
        EXPECT_TRUE(logged("directory inode 1 size is")) << log;
        EXPECT_TRUE(logged("dump of the inode 1 sitting in LEB")) << log;
        EXPECT_TRUE(logged("file-system check failed with error -22")) << log;
    });
}

// A power cut in the middle of the newest bud's last node: replay with recovery drops the torn
// node and rewrites the bud, and data written past the inode's recorded size raises the size
// (fixed in place in the inode node).
TEST_F(ReplayTest, TornBudTailAndSizeFixup)
{
    // Declared outside both bodies because the second one, a separate mount with recovery, needs
    // the positions found in the first.
    int bud = -1, torn_at = -1;
    body([&] {
        {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable_after_cs(r));
            ubifs_fs& fs = r.fs;
            bud = fs.heads[DATAHD].wbuf.lnum;
            for (std::vector<u8> n : {ino_node(fs, 100, 1, 0), data_node(fs, 100, 0, 4096)})
                append(fs, DATAHD, n);
            ASSERT_EQ(ubifs_wbuf_flush_locked(&fs.heads[DATAHD].wbuf), 0) << log;
            // The next node's write is cut after its first 100 bytes.
            std::vector<u8> n = data_node(fs, 100, 1, 2000);
            // Sealed by hand, since append() would write the node whole. The header thus announces
            // all UBIFS_DATA_NODE_SZ + 2000 bytes and its checksum covers them, while only 100
            // reach the flash.
            ubifs_seal_node(&fs, n.data(), int(n.size()), false);
            torn_at = fs.heads[DATAHD].wbuf.offs;
            // Written past the write-buffer, straight to the LEB at the point where the head would
            // have continued.
            ASSERT_EQ(ubifs_write_leb(&fs, bud, n.data(), torn_at, 100), 0) << log;
        }
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(remount(r));
        ubifs_fs& fs = r.fs;
        // Without recovery the damage fails the mount.
        log.clear();
        EXPECT_EQ(ubifs_journal_replay(&fs), -EUCLEAN);
        EXPECT_TRUE(logged("LEB " + std::to_string(bud) + " scanning failed")) << log;
    });
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(remount(r));
        ubifs_fs& fs = r.fs;
        // Has to be set between remount() and replay: remount() builds a new record, and replay
        // decides by this flag whether a torn tail is an error or something to repair.
        fs.need_recovery = true;
        ASSERT_EQ(ubifs_journal_replay(&fs), 0) << log;
        std::vector<scanned_node> nodes = scan(fs, bud);
        ASSERT_FALSE(nodes.empty());
        for (const scanned_node& n : nodes)
            EXPECT_LT(n.offs, torn_at) << "the torn node is gone";
        // The head continues exactly where the torn node began, so the space of the lost write is
        // usable again.
        EXPECT_EQ(fs.heads[DATAHD].wbuf.offs, torn_at);

        ASSERT_EQ(ubifs_fix_sizes(&fs, true), 0) << log;
        std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
        ubifs_key key;
        int lnum, offs;
        ino_key_init(&key, 100);
        ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), &lnum, &offs), 0) << log;
        // The inode was written with size 0 and block 0 reaches byte 4096. Had the torn block 1
        // counted as well, the result would be 4096 + 2000 = 6096.
        EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_ino_node*>(buf.data())->size), 4096u);
        EXPECT_TRUE(rb_empty_root(&fs.size_fixup_tree));
        // Runs even if the expectation above fails, so leftover entries are released in that case
        // too.
        ubifs_size_tree_free(&fs);
    });
}

// A bud belongs to one journal head. The log here first assigns a LEB to the data head and then
// names the same LEB for the base head, which replay must refuse as a contradiction instead of
// picking one.
TEST_F(ReplayTest, ReferenceToAKnownBudOfAnotherHeadFails)
{
    body([&] {
        {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable_after_cs(r));
            ubifs_fs& fs = r.fs;
            // A second reference to the data head's bud, for the base head.
            int bud = fs.heads[DATAHD].wbuf.lnum;
            ASSERT_NO_FATAL_FAILURE(put_ref(fs, fs.lhead_lnum, fs.lhead_offs, bud, BASEHD));
        }
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(remount(r));
        log.clear();
        EXPECT_EQ(ubifs_journal_replay(&r.fs), -EINVAL);
        EXPECT_TRUE(logged("was already referred")) << log;
        EXPECT_TRUE(logged("log error detected while replaying the log")) << log;
        // The flag has to be dropped on the error path as well, not only after a successful
        // replay.
        EXPECT_FALSE(r.fs.replaying);
    });
}

// Works on a bare ubifs_fs without a volume, with just the key length and a name hash that the
// node builder needs. The nodes are never sealed, so the verdict rests on the entry's fields and
// not on a checksum.
TEST_F(ReplayTest, EntryNodeChecks)
{
    body([&] {
        ubifs_fs fs{};
        fs.key_bytes = UBIFS_SK_LEN;
        fs.name_hash_fn = [](const char*, int) -> u32 { return 7; };
        struct Case {
            const char* what;
            void (*mutate)(std::vector<u8>&);
            bool ok;
            const char* msg;
        };
        // Each case breaks one field of a valid entry for "abc", which is 56 + 3 + 1 = 60 bytes
        // long. Length 61 is one too many, type 7 is one past the last inode type, the terminator
        // is byte 59, and inode number 1 << 32 is the first that does not fit 32 bits.
        const Case cases[] = {
            {"good", [](std::vector<u8>&) {}, true, ""},
            {"length", [](std::vector<u8>& n) { reinterpret_cast<ubifs_ch*>(n.data())->len = cpu_to_le32(61); }, false,
             "bad directory entry node"},
            {"type", [](std::vector<u8>& n) { reinterpret_cast<ubifs_dent_node*>(n.data())->type = 7; }, false,
             "bad directory entry node"},
            {"terminator", [](std::vector<u8>& n) { n[UBIFS_DENT_NODE_SZ + 3] = 'x'; }, false, "bad directory entry node"},
            {"inum", [](std::vector<u8>& n) { reinterpret_cast<ubifs_dent_node*>(n.data())->inum = cpu_to_le64(1ULL << 32); },
             false, "bad directory entry node"},
            {"key type",
             [](std::vector<u8>& n) {
                 ubifs_key k;
                 ino_key_init(&k, 1);
                 key_write(&k, reinterpret_cast<ubifs_dent_node*>(n.data())->key);
             },
             false, "bad key type 0"},
        };
        for (const Case& c : cases) {
            // Built anew for each case, so one mutation does not carry over into the next.
            std::vector<u8> n = dent_node(fs, 1, "abc", 70);
            c.mutate(n);
            log.clear();
            EXPECT_EQ(ubifs_entry_node_ok(&fs, reinterpret_cast<ubifs_dent_node*>(n.data())), c.ok ? 0 : -EINVAL)
                << c.what;
            EXPECT_TRUE(logged(c.msg)) << c.what << log;
        }
        // A zero byte inside an attribute's name.
        std::vector<u8> x = dent_node(fs, 1, std::string("a\0c", 3), 70);
        ubifs_key k;
        // The builder wrote a directory-entry key; replacing it with an attribute key is what
        // makes the check treat the node as an attribute and word its message accordingly.
        xent_key_init_hash(&k, 1, 7);
        key_write(&k, reinterpret_cast<ubifs_dent_node*>(x.data())->key);
        log.clear();
        EXPECT_EQ(ubifs_entry_node_ok(&fs, reinterpret_cast<ubifs_dent_node*>(x.data())), -EINVAL);
        EXPECT_TRUE(logged("bad extended attribute entry node")) << log;
    });
}

}  // namespace
}  // namespace varnu::ubifstest

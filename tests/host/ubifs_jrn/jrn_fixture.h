// The journal's tests: a mkfs.ubifs image on a UBI volume with its superblock and master node
// read, and the log, the journal heads and the commit's locks set up as a mount leaves them
// before replay (the log head after the commit-start node mkfs.ubifs wrote, no buds).
#pragma once

#include "../ubifs/ubifs_fixture.h"

#include <varnu/err.h>
#include <varnu/mutex.h>
#include <varnu/super.h>
#include <varnu/slab.h>

#include <vector>

namespace varnu::ubifstest {

// The nodes of one LEB as the scanner finds them: type, offset, length, a copy of the bytes.
struct scanned_node {
    int type;
    int offs;
    int len;
    std::vector<u8> bytes;
    template <typename T>
    const T* as() const
    {
        return reinterpret_cast<const T*>(bytes.data());
    }
};

// A file-system record with journal heads, freed with everything the journal hung on it.
struct jrn_record : fs_record {
    superblock sb{};
    bool lpt_opened = false;
    ~jrn_record()
    {
        if (lpt_opened)
            lpt_close(&fs, false);
        kfree(fs.write_reserve_buf);
        dbg_state_free(&fs);
        ubifs_free_log_state(&fs);
        ubifs_free_orphan_lists(&fs);
        ubifs_tnc_teardown(&fs);
        if (fs.heads) {
            for (int i = 0; i < fs.head_cnt; i++)
                ubifs_wbuf_release(&fs.heads[i].wbuf);
            kfree(fs.heads);
        }
    }
};

// An in-memory UBIFS inode of the case's own, its ui_mutex held as the callers hold it.
struct test_inode {
    ubifs_inode ui{};
    inode* vfs() { return &ui.vfs_inode; }
    test_inode(jrn_record& r, u32 inum, u16 mode, u32 nlink, s64 size = 0)
    {
        inode* i = vfs();
        i->i_ino = inum;
        i->i_mode = mode;
        i->i_nlink = nlink;
        i->i_size = size;
        i->i_sb = &r.sb;
        ui.ui_size = size;
        mutex_init(&ui.ui_mutex);
        init_rwsem(&ui.xattr_sem);
        mutex_lock(&ui.ui_mutex);
    }
    ~test_inode() { mutex_unlock(&ui.ui_mutex); }
};

inline entry_name name_of(const char* s) { return entry_name{s, int(strlen(s)), 0, 0}; }

struct JrnTest : UbifsTest {
    static constexpr int LEBS = 24;

    // The image's volume, read as far as a mount reads it before replay.
    void mounted(jrn_record& r, const std::string& extra = "-x none")
    {
        std::vector<u8> img = mkfs_image(1, RAM_LEB, LEBS, extra);
        ASSERT_FALSE(img.empty());
        ASSERT_NO_FATAL_FAILURE(volume_with(r, img, LEBS));
        ASSERT_NO_FATAL_FAILURE(load(r, true));
    }

    // Reads the opened volume as far as a mount does before replay; a fresh image's log holds
    // just mkfs.ubifs's commit-start node, an older one's log head is left after its last node.
    void load(jrn_record& r, bool fresh)
    {
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_load_superblock(&fs), 0) << log;
        ubifs_init_ranges(&fs, true);
        ASSERT_EQ(ubifs_load_master(&fs), 0) << log;
        ASSERT_EQ(ubifs_tnc_load_root(&fs), 0) << log;
        ubifs_jnl_init_record(&fs);
        fs.ltail_lnum = fs.lhead_lnum;
        std::vector<scanned_node> cs = scan(fs, fs.lhead_lnum);
        if (fresh)
            ASSERT_EQ(cs.size(), 1u);
        ASSERT_FALSE(cs.empty());
        ASSERT_EQ(cs[0].type, UBIFS_CS_NODE);
        fs.lhead_offs = ubifs_align_to(cs.back().offs + cs.back().len, fs.min_io_size);
        fs.bg_commit_bud_bytes = fs.max_bud_bytes * 13 / 16;
        fs.heads = static_cast<ubifs_jhead*>(kzalloc(sizeof(ubifs_jhead) * size_t(fs.head_cnt), GFP_KERNEL));
        ASSERT_TRUE(fs.heads);
        for (int i = 0; i < fs.head_cnt; i++) {
            ASSERT_EQ(ubifs_wbuf_setup(&fs, &fs.heads[i].wbuf), 0);
            fs.heads[i].wbuf.head_index = i;
            list_init(&fs.heads[i].buds_list);
        }
        fs.mount_in_progress = false;
        r.sb.s_fs_info = &fs;
        fs.vfs_sb = &r.sb;
    }

    // As mounted(), with the LEB properties open and the base and data heads writing into
    // buds of their own, as after the first writes of a mount.
    void writable(jrn_record& r, const std::string& extra = "-x none", bool position_heads = true)
    {
        ASSERT_NO_FATAL_FAILURE(mounted(r, extra));
        ASSERT_NO_FATAL_FAILURE(make_writable(r, position_heads));
    }

    // The LEB properties, budgeting's records and the heads; `clean` also mounts the orphans as
    // after a clean unmount.
    void make_writable(jrn_record& r, bool position_heads, bool clean = true)
    {
        ubifs_fs& fs = r.fs;
        mutex_init(&fs.lp_mutex);
        ubifs_budget_init(&fs);
        fs.min_idx_node_sz = ubifs_align8(fs.ranges[UBIFS_IDX_NODE].len);
        fs.max_idx_node_sz = ubifs_align8(fs.ranges[UBIFS_IDX_NODE].max_len);
        fs.main_size_bytes = s64(fs.main_lebs) * fs.leb_size;
        fs.idx_leb_usable = fs.leb_size - fs.max_idx_node_sz;
        ASSERT_EQ(dbg_state_create(&fs), 0);
        ASSERT_EQ(lpt_check_geometry(&fs), 0) << log;
        ASSERT_EQ(lpt_open(&fs, true, true), 0) << log;
        r.lpt_opened = true;
        fs.bi.old_idx_sz = fs.old_idx_sz;
        fs.bi.min_idx_lebs = ubifs_calc_min_idx_lebs(&fs);
        // Flushed write-buffers account their LEBs' space, as the mount sets them up.
        for (int i = 0; i < fs.head_cnt; i++)
            fs.heads[i].wbuf.on_sync = ubifs_head_flush_account;
        fs.write_reserve_buf = static_cast<u8*>(kmalloc(UBIFS_DATA_NODE_SZ + 2 * UBIFS_BLOCK_SIZE, GFP_KERNEL));
        if (clean)
            ASSERT_EQ(ubifs_orphans_mount(&fs, false, false), 0) << log;
        // The index head is taken, as replay leaves it.
        ASSERT_EQ(lprops_change_one(&fs, fs.ihead_lnum, LPROPS_NC, LPROPS_NC, int(LPROPS_TAKEN), 0, 0), 0) << log;
        for (int head : {BASEHD, DATAHD}) {
            if (!position_heads)
                break;
            int lnum = free_leb(fs, head);
            ASSERT_EQ(lprops_change_one(&fs, lnum, LPROPS_NC, LPROPS_NC, int(LPROPS_TAKEN), 0, 0), 0) << log;
            ASSERT_EQ(ubifs_log_new_bud(&fs, head, lnum, 0), 0) << log;
            ASSERT_EQ(ubifs_wbuf_set_position(&fs.heads[head].wbuf, lnum, 0), 0);
        }
    }

    // Removes volume 0, for a case that makes a new one on the same device.
    void remove_volume()
    {
        s32 id = 0;
        Node n(dev_node(), &ubi_cdev_operations);
        ASSERT_EQ(n.ioctl(UBI_IOCRMVOL, &id), 0) << log;
    }

    // The LEBs mkfs.ubifs left empty (the image uses the first 13 of the volume's 24).
    static int free_leb(const ubifs_fs& fs, int n) { return fs.leb_cnt - 1 - n; }

    // Every node of a LEB in order; an empty list for an unmapped or empty LEB.
    std::vector<scanned_node> scan(const ubifs_fs& fs, int lnum)
    {
        std::vector<u8> buf(size_t(fs.leb_size));
        std::vector<scanned_node> out;
        ubifs_scan_result* sleb = ubifs_scan_leb_nodes(&fs, lnum, 0, buf.data(), false);
        EXPECT_FALSE(IS_ERR(sleb)) << "LEB " << lnum << "\n" << log;
        if (IS_ERR(sleb))
            return out;
        for (ubifs_scan_entry* e : list_entries(&sleb->nodes, &ubifs_scan_entry::list)) {
            const u8* p = static_cast<const u8*>(e->node);
            out.push_back({e->type, e->offs, e->len, std::vector<u8>(p, p + e->len)});
        }
        ubifs_scan_free(sleb);
        return out;
    }

    // Writes a reference node for bud `bud` at lnum:offs of the log, as an older mount would have.
    static void put_ref(ubifs_fs& fs, int lnum, int offs, int bud, int jhead)
    {
        std::vector<u8> n(size_t(fs.ref_node_aligned));
        auto* ref = reinterpret_cast<ubifs_ref_node*>(n.data());
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->lnum = cpu_to_le32(u32(bud));
        ref->jhead = cpu_to_le32(u32(jhead));
        ASSERT_EQ(ubifs_store_node(&fs, ref, UBIFS_REF_NODE_SZ, lnum, offs), 0);
    }
    static void put_cs(ubifs_fs& fs, int lnum, int offs, u64 cmt_no)
    {
        std::vector<u8> n(size_t(ubifs_align_to(UBIFS_CS_NODE_SZ, fs.min_io_size)));
        auto* cs = reinterpret_cast<ubifs_cs_node*>(n.data());
        cs->ch.node_type = UBIFS_CS_NODE;
        cs->cmt_no = cpu_to_le64(cmt_no);
        ASSERT_EQ(ubifs_store_node(&fs, cs, UBIFS_CS_NODE_SZ, lnum, offs), 0);
    }
};

}  // namespace varnu::ubifstest

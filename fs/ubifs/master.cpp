// The master node: two copies in LEBs 1 and 2, appended one after another; loading checks
// that both agree and that the values they hold are sane, storing appends to both.
#include "ubifs.h"

#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

// Bytes compared between the two copies: the body outside the authentication area.
constexpr int MST_CMP_FROM = UBIFS_CH_SZ;
// The hmac field cuts the body into two compared ranges: from the end of the common header up to
// hmac, and from the end of hmac to the end of the node. ubifs_store_master also hands this offset
// to the write.
constexpr int MST_HMAC_FROM = __builtin_offsetof(ubifs_mst_node, hmac);
constexpr int MST_HMAC_TO = MST_HMAC_FROM + UBIFS_MAX_HMAC_LEN;

// True on any difference. Both pointers must cover UBIFS_MST_NODE_SZ bytes. The common header is
// left out, so copies that differ only in header fields such as the sequence number still count as
// equal.
bool ubifs_master_nodes_differ(const void* a, const void* b)
{
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    return memcmp(x + MST_CMP_FROM, y + MST_CMP_FROM, size_t(MST_HMAC_FROM - MST_CMP_FROM)) ||
           memcmp(x + MST_HMAC_TO, y + MST_HMAC_TO, size_t(UBIFS_MST_NODE_SZ - MST_HMAC_TO));
}

// The last node of a master LEB's scan must be a master node. 0, 1 when the LEB holds no
// node, or -EINVAL.
static int last_master(ubifs_fs* fs, ubifs_scan_result* res, ubifs_scan_entry** out)
{
    // *out is left untouched on this path, so callers start it at null and read null as an empty
    // LEB.
    if (list_empty(&res->nodes))
        return 1;
    // Master nodes are appended, so the last one in the LEB is the newest.
    ubifs_scan_entry* e = list_last_entry(&res->nodes, &ubifs_scan_entry::list);
    if (e->type != UBIFS_MST_NODE) {
        ubifs_error(fs, "unexpected node type %d master LEB %d:%d", e->type, res->lnum, e->offs);
        return -EINVAL;
    }
    *out = e;
    return 0;
}

// Finds the two agreeing copies. 0; 1 when they need recovery; or an error.
static int ubifs_find_master(ubifs_fs* fs)
{
    ubifs_scan_result* res = ubifs_scan_leb_nodes(fs, UBIFS_MST_LNUM, 0, fs->leb_scratch_buf, true);
    if (IS_ERR(res))
        return PTR_ERR(res) == -EUCLEAN ? 1 : int(PTR_ERR(res));
    ubifs_scan_entry* e1 = nullptr;
    int err = last_master(fs, res, &e1);
    int count1 = res->node_count;
    int offs1 = e1 ? e1->offs : -1;
    if (err < 0) {
        ubifs_scan_free(res);
        return err;
    }
    // The second scan reuses leb_scratch_buf and this result is freed next, so the node is copied
    // out now; its offset and the node count are already in locals. After the free, e1 serves only
    // as a null test.
    if (e1)
        memcpy(fs->master_copy, e1->node, UBIFS_MST_NODE_SZ);
    ubifs_scan_free(res);

    res = ubifs_scan_leb_nodes(fs, UBIFS_MST_LNUM + 1, 0, fs->leb_scratch_buf, true);
    if (IS_ERR(res))
        return PTR_ERR(res) == -EUCLEAN ? 1 : int(PTR_ERR(res));
    ubifs_scan_entry* e2 = nullptr;
    err = last_master(fs, res, &e2);
    if (err < 0) {
        ubifs_scan_free(res);
        return err;
    }
    // Recovery is assumed unless both LEBs hold the same number of nodes, end at the same offset
    // and agree in content. A power cut between the two writes of ubifs_store_master can leave 5
    // nodes in the first LEB and 4 in the second, which gives 1 here.
    int result = 1;
    if (e1 && e2 && res->node_count == count1 && e2->offs == offs1 &&
        !ubifs_master_nodes_differ(fs->master_copy, e2->node)) {
        fs->master_offs = offs1;
        result = 0;
    }
    ubifs_scan_free(res);
    return result;
}

int ubifs_check_master(const ubifs_fs* fs)
{
    // Widened before multiplying: 40000 LEBs of 131072 bytes are 5242880000 bytes, more than an
    // int holds.
    s64 main_sz = s64(fs->main_lebs) * fs->leb_size;
    const ubifs_lst_totals& l = fs->lst;
    int n = 0;
    // The else-if chain stops at the first failed check, so n holds that check's number, and 0
    // means that none failed.
    auto bad = [&](int no) { n = no; };

    // The index and LPT heads may stand exactly at leb_size, a full LEB, while the log head must
    // lie below it. Bounds by lpt_last are inclusive, bounds by leb_cnt exclusive.
    if (fs->last_sqnum >= SQNUM_WATERMARK)
        bad(1);
    else if (fs->cmt_no >= fs->last_sqnum)
        bad(2);
    else if (fs->top_inum >= 0xFFFFFF00ULL)
        bad(3);
    else if (fs->lhead_lnum < UBIFS_LOG_LNUM || fs->lhead_lnum >= UBIFS_LOG_LNUM + fs->log_lebs ||
             fs->lhead_offs < 0 || fs->lhead_offs >= fs->leb_size || fs->lhead_offs % fs->min_io_size)
        bad(4);
    else if (fs->zroot.lnum >= fs->leb_cnt || fs->zroot.lnum < fs->main_first || fs->zroot.offs >= fs->leb_size ||
             fs->zroot.offs < 0 || (fs->zroot.offs & 7))
        bad(5);
    else if (fs->zroot.len < fs->ranges[UBIFS_IDX_NODE].len || fs->zroot.len > fs->ranges[UBIFS_IDX_NODE].max_len)
        bad(6);
    else if (fs->gc_lnum >= fs->leb_cnt || fs->gc_lnum < fs->main_first)
        bad(7);
    else if (fs->ihead_lnum >= fs->leb_cnt || fs->ihead_lnum < fs->main_first || fs->ihead_offs % fs->min_io_size ||
             fs->ihead_offs < 0 || fs->ihead_offs > fs->leb_size || (fs->ihead_offs & 7))
        bad(8);
    else if ((fs->old_idx_sz & 7) || fs->old_idx_sz >= main_sz)
        bad(9);
    else if (fs->lpt_lnum < fs->lpt_first || fs->lpt_lnum > fs->lpt_last || fs->lpt_offs < 0 ||
             fs->lpt_offs + fs->nnode_sz > fs->leb_size)
        bad(10);
    else if (fs->nhead_lnum < fs->lpt_first || fs->nhead_lnum > fs->lpt_last || fs->nhead_offs < 0 ||
             fs->nhead_offs % fs->min_io_size || fs->nhead_offs > fs->leb_size)
        bad(11);
    else if (fs->ltab_lnum < fs->lpt_first || fs->ltab_lnum > fs->lpt_last || fs->ltab_offs < 0 ||
             fs->ltab_offs + fs->ltab_sz > fs->leb_size)
        bad(12);
    else if (fs->big_lpt && (fs->lsave_lnum < fs->lpt_first || fs->lsave_lnum > fs->lpt_last ||
                             fs->lsave_offs < 0 || fs->lsave_offs + fs->lsave_sz > fs->leb_size))
        bad(13);
    else if (fs->lscan_lnum < fs->main_first || fs->lscan_lnum >= fs->leb_cnt)
        bad(14);
    else if (l.empty_lebs < 0 || l.empty_lebs > fs->main_lebs - 2)
        bad(15);
    else if (l.idx_lebs < 0 || l.idx_lebs > fs->main_lebs - 1)
        bad(16);
    else if (l.total_free < 0 || l.total_free > main_sz || (l.total_free & 7))
        bad(17);
    else if (l.total_dirty < 0 || (l.total_dirty & 7))
        bad(18);
    else if (l.total_used < 0 || (l.total_used & 7))
        bad(19);
    else if (l.total_free + l.total_dirty + l.total_used > main_sz)
        bad(20);
    else if (l.total_dead + l.total_dark + l.total_used + fs->old_idx_sz > main_sz)
        bad(21);
    else if (l.total_dead < 0 || l.total_dead > l.total_free + l.total_dirty || (l.total_dead & 7))
        bad(22);
    else if (l.total_dark < 0 || l.total_dark > l.total_free + l.total_dirty || (l.total_dark & 7))
        bad(23);

    if (!n)
        return 0;
    ubifs_error(fs, "bad master node at offset %d error %d", fs->master_offs, n);
    dbg_print_node(fs, fs->master_copy, UBIFS_MST_NODE_SZ);
    return -EINVAL;
}

int ubifs_load_master(ubifs_fs* fs)
{
    size_t sz = size_t(fs->master_node_aligned);
    kfree(fs->master_copy);
    // Allocated at the aligned size and zeroed because ubifs_store_master writes the second copy
    // from here in whole min I/O units, bytes after the node included. The buffer stays with fs
    // even when a later step of the load fails.
    fs->master_copy = static_cast<ubifs_mst_node*>(kzalloc(sz, GFP_KERNEL));
    if (!fs->master_copy)
        return -ENOMEM;
    int err = ubifs_find_master(fs);
    if (err < 0)
        return err;
    // Recovery has to come before the fields are read, since they are taken from fs->master_copy.
    if (err > 0) {
        err = ubifs_recover_master(fs);
        if (err)
            return err;
    }

    ubifs_mst_node* m = fs->master_copy;
    // The mask is converted rather than the field, so flags stays little-endian as on flash. Later
    // stores from this buffer do not carry the bit unless it is set again.
    m->flags &= cpu_to_le32(~UBIFS_MST_RCVRY);
    fs->last_sqnum = le64_to_cpu(m->ch.sqnum);
    fs->top_inum = le64_to_cpu(m->highest_inum);
    fs->cmt_no = le64_to_cpu(m->cmt_no);
    // A stored 32-bit value above 0x7FFFFFFF turns negative in an int, which is why
    // ubifs_check_master tests lower bounds as well as upper ones.
    fs->zroot.lnum = int(le32_to_cpu(m->root_lnum));
    fs->zroot.offs = int(le32_to_cpu(m->root_offs));
    fs->zroot.len = int(le32_to_cpu(m->root_len));
    fs->lhead_lnum = int(le32_to_cpu(m->log_lnum));
    fs->gc_lnum = int(le32_to_cpu(m->gc_lnum));
    fs->ihead_lnum = int(le32_to_cpu(m->ihead_lnum));
    fs->ihead_offs = int(le32_to_cpu(m->ihead_offs));
    fs->old_idx_sz = s64(le64_to_cpu(m->index_size));
    fs->calc_idx_sz = fs->old_idx_sz;
    fs->lpt_lnum = int(le32_to_cpu(m->lpt_lnum));
    fs->lpt_offs = int(le32_to_cpu(m->lpt_offs));
    fs->nhead_lnum = int(le32_to_cpu(m->nhead_lnum));
    fs->nhead_offs = int(le32_to_cpu(m->nhead_offs));
    fs->ltab_lnum = int(le32_to_cpu(m->ltab_lnum));
    fs->ltab_offs = int(le32_to_cpu(m->ltab_offs));
    fs->lsave_lnum = int(le32_to_cpu(m->lsave_lnum));
    fs->lsave_offs = int(le32_to_cpu(m->lsave_offs));
    fs->lscan_lnum = int(le32_to_cpu(m->lscan_lnum));
    fs->lst.empty_lebs = int(le32_to_cpu(m->empty_lebs));
    fs->lst.idx_lebs = int(le32_to_cpu(m->idx_lebs));
    fs->lst.total_free = s64(le64_to_cpu(m->total_free));
    fs->lst.total_dirty = s64(le64_to_cpu(m->total_dirty));
    fs->lst.total_used = s64(le64_to_cpu(m->total_used));
    fs->lst.total_dead = s64(le64_to_cpu(m->total_dead));
    fs->lst.total_dark = s64(le64_to_cpu(m->total_dark));
    if (le32_to_cpu(m->flags) & UBIFS_MST_NO_ORPHS)
        fs->no_orphans = true;

    int mleb = int(le32_to_cpu(m->leb_cnt));
    if (mleb != fs->leb_cnt) {
        // Only growth is accepted: a recorded count above the present one would mean that the
        // volume has shrunk.
        if (mleb < 0 || mleb > fs->leb_cnt || fs->leb_cnt < UBIFS_MIN_LEB_CNT) {
            ubifs_error(fs, "bad leb_cnt on master node");
            dbg_print_node(fs, m, UBIFS_MST_NODE_SZ);
            return -EINVAL;
        }
        // The volume grew since the last commit: the new LEBs are empty.
        int grown = fs->leb_cnt - mleb;
        // With 100 LEBs recorded, 120 present and 126976 bytes per LEB, this adds 20 empty LEBs,
        // 2539520 free bytes and 20 times dark_wm of dark space.
        fs->lst.empty_lebs += grown;
        fs->lst.total_free += s64(grown) * fs->leb_size;
        fs->lst.total_dark += s64(grown) * fs->dark_wm;
        // The next store writes this buffer, so the corrected values must be put here as well as
        // in fs.
        m->leb_cnt = cpu_to_le32(u32(fs->leb_cnt));
        m->empty_lebs = cpu_to_le32(u32(fs->lst.empty_lebs));
        m->total_free = cpu_to_le64(u64(fs->lst.total_free));
        m->total_dark = cpu_to_le64(u64(fs->lst.total_dark));
    }

    // Runs after the growth correction, so that the totals tested are the ones that will be used.
    err = ubifs_check_master(fs);
    if (err)
        return err;
    return dbg_old_index_note_root(fs);
}

// Appends the node to the first LEB and then to the second at the same offset. Apart from
// highest_inum, the body fields go out as they stand in master_copy, so callers update them
// beforehand.
int ubifs_store_master(ubifs_fs* fs)
{
    ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
    if (fs->ro_error)
        return -EROFS;
    int offs = fs->master_offs + fs->master_node_aligned;
    int lnum = UBIFS_MST_LNUM;
    int err;
    // With a 512-byte node aligned to 2048 in a LEB of 131072, the offsets run 0, 2048 and so on
    // up to 129024; the next would be 131072, so writing starts again at 0.
    if (offs + UBIFS_MST_NODE_SZ > fs->leb_size) {
        err = ubifs_unmap_leb(fs, lnum);
        if (err)
            return err;
        offs = 0;
    }
    // Set before the write, so the offset has moved even if the write fails.
    fs->master_offs = offs;
    fs->master_copy->highest_inum = cpu_to_le64(fs->top_inum);
    err = ubifs_write_node_at(fs, fs->master_copy, UBIFS_MST_NODE_SZ, lnum, offs, MST_HMAC_FROM);
    if (err)
        return err;
    lnum++;
    if (offs == 0) {
        // The second LEB is erased only once the first has its new node, so an interruption at any
        // point leaves a master node in one of them.
        err = ubifs_unmap_leb(fs, lnum);
        if (err)
            return err;
    }
    // The second copy is the same node, sequence number included.
    return ubifs_write_leb(fs, lnum, fs->master_copy, offs, ubifs_align_to(UBIFS_MST_NODE_SZ, fs->min_io_size));
}

}  // namespace varnu

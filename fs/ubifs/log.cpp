// The log: reference nodes for new buds and a commit-start node per commit, in a circular
// area of LEBs after the master LEBs. The buds themselves are kept in a tree by LEB number and
// in a list per journal head; the limits here keep the journal (and so replay) bounded and
// leave room in the log for the next commit.
#include "ubifs.h"

#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

int ubifs_next_log_lnum(const ubifs_fs* fs, int lnum)
{
    lnum++;
    if (lnum > fs->log_last_lnum)
        lnum = UBIFS_LOG_LNUM;
    return lnum;
}

s64 ubifs_log_free_bytes(const ubifs_fs* fs)
{
    s64 h = s64(fs->lhead_lnum) * fs->leb_size + fs->lhead_offs;
    s64 t = s64(fs->ltail_lnum) * fs->leb_size;
    if (h > t)
        return fs->log_size_bytes - h + t;
    if (h < t)
        return t - h;
    return fs->lhead_lnum == fs->ltail_lnum ? fs->log_size_bytes : 0;
}

ubifs_bud* ubifs_search_bud(ubifs_fs* fs, int lnum)
{
    spin_lock(&fs->buds_lock);
    rb_node* p = fs->buds.node;
    while (p) {
        ubifs_bud* bud = rb_entry(p, &ubifs_bud::rb);
        if (lnum < bud->lnum) {
            p = p->rb_left;
        } else if (lnum > bud->lnum) {
            p = p->rb_right;
        } else {
            spin_unlock(&fs->buds_lock);
            return bud;
        }
    }
    spin_unlock(&fs->buds_lock);
    return nullptr;
}

ubifs_write_buffer* ubifs_bud_wbuf(ubifs_fs* fs, int lnum)
{
    if (!fs->heads)
        return nullptr;
    ubifs_bud* bud = ubifs_search_bud(fs, lnum);
    return bud ? &fs->heads[bud->jhead].wbuf : nullptr;
}

void ubifs_log_insert_bud(ubifs_fs* fs, ubifs_bud* bud)
{
    spin_lock(&fs->buds_lock);
    rb_node** p = &fs->buds.node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubifs_bud* b = rb_entry(parent, &ubifs_bud::rb);
        ubifs_assert(fs, bud->lnum != b->lnum);
        p = bud->lnum < b->lnum ? &(*p)->rb_left : &(*p)->rb_right;
    }
    rb_link_node(&bud->rb, parent, p);
    rb_insert_color(&bud->rb, &fs->buds);
    // Without the heads this is a read-only replay, which inserts no buds.
    ubifs_assert(fs, fs->heads);
    if (fs->heads)
        list_push_back(&bud->list, &fs->heads[bud->jhead].buds_list);
    // The whole rest of the LEB counts at once, before anything is written to it.
    fs->bud_bytes += fs->leb_size - bud->start;
    spin_unlock(&fs->buds_lock);
}

// The sum the journal's bud bytes must equal, when the general self-checks are on.
static int check_bud_bytes(ubifs_fs* fs)
{
    if (!dbg_is_chk_gen(fs))
        return 0;
    s64 sum = 0;
    spin_lock(&fs->buds_lock);
    for (int i = 0; i < fs->head_cnt; i++)
        for (ubifs_bud* bud : list_entries(&fs->heads[i].buds_list, &ubifs_bud::list))
            sum += fs->leb_size - bud->start;
    s64 have = fs->bud_bytes;
    spin_unlock(&fs->buds_lock);
    if (sum != have) {
        ubifs_error(fs, "bad bud_bytes %lld, calculated %lld", (long long)have, (long long)sum);
        return -EINVAL;
    }
    return 0;
}

int ubifs_log_new_bud(ubifs_fs* fs, int jhead, int lnum, int offs)
{
    auto* bud = static_cast<ubifs_bud*>(kzalloc(sizeof(ubifs_bud), GFP_NOFS));
    if (!bud)
        return -ENOMEM;
    auto* ref = static_cast<ubifs_ref_node*>(kzalloc(size_t(fs->ref_node_aligned), GFP_NOFS));
    if (!ref) {
        kfree(bud);
        return -ENOMEM;
    }

    int err;
    mutex_lock(&fs->log_mutex);
    ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
    if (fs->ro_error) {
        err = -EROFS;
        goto out;
    }
    // The log keeps room for the next commit's start; the journal stays within its bound.
    if (ubifs_log_free_bytes(fs) - fs->ref_node_aligned < fs->log_reserve_bytes ||
        fs->bud_bytes + fs->leb_size - offs > fs->max_bud_bytes) {
        ubifs_commit_demand(fs);
        err = -EAGAIN;
        goto out;
    }
    if (fs->bud_bytes >= fs->bg_commit_bud_bytes && fs->cmt_state == COMMIT_IDLE)
        ubifs_commit_request_bg(fs);

    bud->lnum = lnum;
    bud->start = offs;
    bud->jhead = jhead;
    bud->log_hash = nullptr;
    ref->ch.node_type = UBIFS_REF_NODE;
    ref->lnum = cpu_to_le32(u32(lnum));
    ref->offs = cpu_to_le32(u32(offs));
    ref->jhead = cpu_to_le32(u32(jhead));

    if (fs->lhead_offs > fs->leb_size - fs->ref_node_aligned) {
        fs->lhead_lnum = ubifs_next_log_lnum(fs, fs->lhead_lnum);
        ubifs_assert(fs, fs->lhead_lnum != fs->ltail_lnum);
        fs->lhead_offs = 0;
    }
    if (fs->lhead_offs == 0) {
        err = ubifs_unmap_leb(fs, fs->lhead_lnum);
        if (err)
            goto out;
    }
    if (bud->start == 0) {
        // A LEB that was unmapped must not read as written before its first write-buffer
        // flush: mapping it now makes the bud's LEB exist on the medium.
        err = ubifs_map_leb(fs, bud->lnum);
        if (err)
            goto out;
    }
    err = ubifs_store_node(fs, ref, UBIFS_REF_NODE_SZ, fs->lhead_lnum, fs->lhead_offs);
    if (err)
        goto out;
    fs->lhead_offs += fs->ref_node_aligned;
    ubifs_log_insert_bud(fs, bud);
    mutex_unlock(&fs->log_mutex);
    kfree(ref);
    return 0;

out:
    mutex_unlock(&fs->log_mutex);
    kfree(ref);
    kfree(bud);
    return err;
}

int ubifs_log_commit_start(ubifs_fs* fs, int* ltail_lnum)
{
    int err = check_bud_bytes(fs);
    if (err)
        return err;

    int max_len = UBIFS_CS_NODE_SZ + fs->head_cnt * UBIFS_REF_NODE_SZ;
    max_len = ubifs_align_to(max_len, fs->min_io_size);
    auto* buf = static_cast<u8*>(kzalloc(size_t(max_len), GFP_NOFS));
    if (!buf)
        return -ENOMEM;

    auto* cs = reinterpret_cast<ubifs_cs_node*>(buf);
    cs->ch.node_type = UBIFS_CS_NODE;
    cs->cmt_no = cpu_to_le64(fs->cmt_no);
    ubifs_seal_node(fs, cs, UBIFS_CS_NODE_SZ, false);
    int len = UBIFS_CS_NODE_SZ;

    // The heads' current positions: replay starts each head's bud there.
    for (int i = 0; i < fs->head_cnt; i++) {
        const ubifs_write_buffer* wbuf = &fs->heads[i].wbuf;
        int lnum = wbuf->lnum;
        int offs = wbuf->offs + wbuf->used;
        if (lnum == -1 || offs == fs->leb_size)
            continue;
        auto* ref = reinterpret_cast<ubifs_ref_node*>(buf + len);
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->lnum = cpu_to_le32(u32(lnum));
        ref->offs = cpu_to_le32(u32(offs));
        ref->jhead = cpu_to_le32(u32(i));
        ubifs_seal_node(fs, ref, UBIFS_REF_NODE_SZ, false);
        len += UBIFS_REF_NODE_SZ;
    }
    int aligned = ubifs_align_to(len, fs->min_io_size);
    ubifs_fill_padding(fs, buf + len, aligned - len);

    if (fs->lhead_offs) {
        fs->lhead_lnum = ubifs_next_log_lnum(fs, fs->lhead_lnum);
        ubifs_assert(fs, fs->lhead_lnum != fs->ltail_lnum);
        fs->lhead_offs = 0;
    }
    err = ubifs_unmap_leb(fs, fs->lhead_lnum);
    if (!err)
        err = ubifs_write_leb(fs, fs->lhead_lnum, buf, 0, aligned);
    kfree(buf);
    if (err)
        return err;
    *ltail_lnum = fs->lhead_lnum;
    fs->lhead_offs = aligned;
    ubifs_assert(fs, fs->lhead_offs < fs->leb_size);

    // Buds that are no head's current LEB belong to the committed journal now; a current one
    // stays a bud from its head's position on.
    ubifs_assert(fs, list_empty(&fs->old_buds));
    fs->cmt_bud_bytes = 0;
    spin_lock(&fs->buds_lock);
    rb_node* p = rb_first(&fs->buds);
    while (p) {
        rb_node* next = rb_next(p);
        ubifs_bud* bud = rb_entry(p, &ubifs_bud::rb);
        ubifs_write_buffer* wbuf = &fs->heads[bud->jhead].wbuf;
        if (wbuf->lnum == bud->lnum) {
            fs->cmt_bud_bytes += wbuf->offs - bud->start;
            bud->start = wbuf->offs;
        } else {
            fs->cmt_bud_bytes += fs->leb_size - bud->start;
            rb_erase(&bud->rb, &fs->buds);
            list_move_back(&bud->list, &fs->old_buds);
        }
        p = next;
    }
    spin_unlock(&fs->buds_lock);

    fs->log_reserve_bytes = 0;
    return 0;
}

int ubifs_log_commit_finish(ubifs_fs* fs, int ltail_lnum)
{
    mutex_lock(&fs->log_mutex);
    fs->ltail_lnum = ltail_lnum;
    fs->log_reserve_bytes = fs->leb_size;
    spin_lock(&fs->buds_lock);
    fs->bud_bytes -= fs->cmt_bud_bytes;
    spin_unlock(&fs->buds_lock);
    int err = check_bud_bytes(fs);
    if (!err)
        err = ubifs_store_master(fs);
    mutex_unlock(&fs->log_mutex);
    return err;
}

int ubifs_log_commit_cleanup(ubifs_fs* fs, int old_ltail_lnum)
{
    int err;
    while (!list_empty(&fs->old_buds)) {
        ubifs_bud* bud = list_first_entry(&fs->old_buds, &ubifs_bud::list);
        err = lprops_change_one(fs, bud->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err)
            return err;
        list_unlink(&bud->list);
        kfree(bud->log_hash);
        kfree(bud);
    }
    err = 0;
    mutex_lock(&fs->log_mutex);
    for (int lnum = old_ltail_lnum; lnum != fs->ltail_lnum; lnum = ubifs_next_log_lnum(fs, lnum)) {
        err = ubifs_unmap_leb(fs, lnum);
        if (err)
            break;
    }
    mutex_unlock(&fs->log_mutex);
    return err;
}

void ubifs_free_log_state(ubifs_fs* fs)
{
    rb_node* p = rb_first_postorder(&fs->buds);
    while (p) {
        rb_node* next = rb_next_postorder(p);
        ubifs_bud* bud = rb_entry(p, &ubifs_bud::rb);
        kfree(bud->log_hash);
        kfree(bud);
        p = next;
    }
    fs->buds = RB_ROOT;
    for (int i = 0; fs->heads && i < fs->head_cnt; i++)
        list_init(&fs->heads[i].buds_list);
    // A record that never got its lists (a mount that failed early) has no old buds.
    while (fs->old_buds.next && !list_empty(&fs->old_buds)) {
        ubifs_bud* bud = list_first_entry(&fs->old_buds, &ubifs_bud::list);
        list_unlink(&bud->list);
        kfree(bud->log_hash);
        kfree(bud);
    }
    fs->bud_bytes = 0;
}

namespace {

// The log being rewritten: nodes are copied into `buf` and each full LEB replaces the write
// LEB's contents in one atomic change.
struct log_compactor {
    ubifs_fs* fs;
    u8* buf;
    int lnum;
    int offs;

    int write_out()
    {
        int len = ubifs_align_to(offs, fs->min_io_size);
        ubifs_fill_padding(fs, buf + offs, len - offs);
        int err = ubifs_change_leb(fs, lnum, buf, len);
        offs = len;
        return err;
    }

    int append(const void* node, int len)
    {
        if (len > fs->leb_size - offs) {
            int err = write_out();
            if (err)
                return err;
            lnum = ubifs_next_log_lnum(fs, lnum);
            offs = 0;
        }
        memcpy(buf + offs, node, size_t(len));
        offs += ubifs_align8(len);
        return 0;
    }
};

}  // namespace

int ubifs_log_compact(ubifs_fs* fs)
{
    auto* buf = static_cast<u8*>(kmalloc(size_t(fs->leb_size), GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    // The buds already referred to, one bit per LEB of the volume.
    u32* seen = bitmap_zalloc(unsigned(fs->leb_cnt), GFP_KERNEL);
    if (!seen) {
        kfree(buf);
        return -ENOMEM;
    }

    log_compactor w{fs, buf, fs->ltail_lnum, 0};
    bool cs_done = false;
    int err = 0;
    int lnum = fs->ltail_lnum;
    for (;;) {
        ubifs_scan_result* sleb = ubifs_scan_leb_nodes(fs, lnum, 0, fs->leb_scratch_buf, false);
        if (IS_ERR(sleb)) {
            err = int(PTR_ERR(sleb));
            goto out;
        }
        for (ubifs_scan_entry* snod : list_entries(&sleb->nodes, &ubifs_scan_entry::list)) {
            if (snod->type == UBIFS_REF_NODE) {
                const auto* ref = static_cast<const ubifs_ref_node*>(snod->node);
                u32 bud = le32_to_cpu(ref->lnum);
                if (bud >= u32(fs->leb_cnt) || test_bit(bud, seen))
                    continue;
                set_bit(bud, seen);
            } else if (snod->type == UBIFS_CS_NODE) {
                if (cs_done)
                    continue;
                cs_done = true;
            } else {
                continue;
            }
            err = w.append(snod->node, snod->len);
            if (err)
                break;
        }
        ubifs_scan_free(sleb);
        if (err)
            goto out;
        if (lnum == fs->lhead_lnum)
            break;
        lnum = ubifs_next_log_lnum(fs, lnum);
    }
    if (w.offs) {
        err = w.write_out();
        if (err)
            goto out;
    }
    if (w.lnum == fs->lhead_lnum) {
        ubifs_error(fs, "log is too full");
        err = -EINVAL;
        goto out;
    }
    for (lnum = ubifs_next_log_lnum(fs, w.lnum);; lnum = ubifs_next_log_lnum(fs, lnum)) {
        err = ubifs_unmap_leb(fs, lnum);
        if (err || lnum == fs->lhead_lnum)
            break;
    }
    if (!err) {
        fs->lhead_lnum = w.lnum;
        fs->lhead_offs = w.offs;
    }

out:
    bitmap_free(seen);
    kfree(buf);
    return err;
}

}  // namespace varnu

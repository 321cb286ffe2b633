// Recovery after a power cut: the master area (the newest copy the write order can explain,
// written to both LEBs), the cut-off tails of the newest log LEB and of each journal head's
// newest bud, the index and LPT heads, the GC LEB, and inode sizes below the data found in
// the journal.
#include "ubifs.h"

#include <varnu/sched.h>

#include <varnu/crc32.h>
#include <varnu/inode.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {

static bool all_erased(const u8* p, int len)
{
    for (int i = 0; i < len; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

static bool valid_node_at(const ubifs_fs* fs, const u8* p, int lnum, int offs)
{
    return ubifs_classify_node(fs, p, fs->leb_size - offs, lnum, offs, true) == SCAN_NODE;
}

// Reads master LEB `lnum` into a new buffer (*buf, freed by the caller) and finds its newest
// master node (*mst, or none) and the one slot after it that holds a partial write (*cor, or
// none). 0 or an error; -EINVAL when the LEB holds more than the write order allows.
static int ubifs_find_master_copy(ubifs_fs* fs, int lnum, u8** buf, ubifs_mst_node** mst, u8** cor)
{
    int sz = fs->master_node_aligned;
    int len = fs->leb_size;
    *mst = nullptr;
    *cor = nullptr;
    u8* b = static_cast<u8*>(vmalloc(size_t(len)));
    *buf = b;
    if (!b)
        return -ENOMEM;
    int err = ubifs_read_leb(fs, lnum, b, 0, len, false);
    if (err && err != -EBADMSG)
        return err;

    int pos = 0;
    if (len >= UBIFS_MST_NODE_SZ && get_unaligned_le32(b) == UBIFS_NODE_MAGIC) {
        int s = 0;
        for (int at = 0; at + UBIFS_MST_NODE_SZ <= len && get_unaligned_le32(b + at) == UBIFS_NODE_MAGIC; at += sz)
            s = at;
        int found = s;
        if (!valid_node_at(fs, b + s, lnum, s)) {
            if (s == 0) {
                found = -1;
            } else {
                found = s - sz;
                if (!valid_node_at(fs, b + found, lnum, found))
                    return -EINVAL;
            }
        }
        if (found >= 0) {
            auto* ch = reinterpret_cast<const ubifs_ch*>(b + found);
            if (ch->node_type != UBIFS_MST_NODE)
                return -EINVAL;
            *mst = reinterpret_cast<ubifs_mst_node*>(b + found);
            pos = found + sz;
        }
    }
    if (pos < len) {
        int n = min(len - pos, sz);
        if (!all_erased(b + pos, n))
            *cor = b + pos;
        pos += sz;
    }
    if (pos < len && !all_erased(b + pos, len - pos))
        return -EINVAL;
    return 0;
}

static int ubifs_write_recovered_master(ubifs_fs* fs, ubifs_mst_node* mst)
{
    u32 flags = mst->flags;
    mst->flags |= cpu_to_le32(UBIFS_MST_RCVRY);
    ubifs_seal_node(fs, mst, UBIFS_MST_NODE_SZ, true);
    int err = ubifs_change_leb(fs, UBIFS_MST_LNUM, mst, fs->master_node_aligned);
    if (!err)
        err = ubifs_change_leb(fs, UBIFS_MST_LNUM + 1, mst, fs->master_node_aligned);
    mst->flags = flags;
    return err;
}

int ubifs_recover_master(ubifs_fs* fs)
{
    u8 *buf1 = nullptr, *buf2 = nullptr, *cor1 = nullptr, *cor2 = nullptr;
    ubifs_mst_node *m1 = nullptr, *m2 = nullptr;
    ubifs_mst_node* mst = nullptr;
    int sz = fs->master_node_aligned;
    int from = 0;

    int err = ubifs_find_master_copy(fs, UBIFS_MST_LNUM, &buf1, &m1, &cor1);
    if (!err)
        err = ubifs_find_master_copy(fs, UBIFS_MST_LNUM + 1, &buf2, &m2, &cor2);
    if (err)
        goto out_free;

    {
        int o1 = m1 ? int(reinterpret_cast<u8*>(m1) - buf1) : -1;
        int o2 = m2 ? int(reinterpret_cast<u8*>(m2) - buf2) : -1;
        if (m1 && (le32_to_cpu(m1->flags) & UBIFS_MST_RCVRY) && o1 == 0 && !cor1) {
            mst = m1;  // written by an earlier recovery
        } else if (m1 && m2) {
            if (o1 == o2 && !ubifs_master_nodes_differ(m1, m2))
                mst = m1;
            else if (o1 == o2 + sz && !cor1)
                mst = m1;  // LEB 1 written, LEB 2 not yet
            else if (o1 == 0 && fs->leb_size - o2 - sz < sz && !cor1)
                mst = m1;  // LEB 1 unmapped and rewritten, LEB 2 not yet
        } else if (m1) {
            if (o1 == 0 && !cor1)
                mst = m1;  // LEB 2 was being rewritten
        } else if (m2) {
            if (o2 + 2 * sz > fs->leb_size) {
                mst = m2;  // LEB 1 was unmapped because LEB 2 was full
                from = 1;
            }
        }
    }
    if (!mst) {
        err = -EINVAL;
        goto out_free;
    }

    ubifs_notice(fs, "recovered master node from LEB %d", from + UBIFS_MST_LNUM);
    memcpy(fs->master_copy, mst, UBIFS_MST_NODE_SZ);
    if (fs->ro_mount) {
        fs->recovered_master = static_cast<ubifs_mst_node*>(kmalloc(size_t(sz), GFP_KERNEL));
        if (!fs->recovered_master) {
            err = -ENOMEM;
            goto out_free;
        }
        memcpy(fs->recovered_master, mst, UBIFS_MST_NODE_SZ);
        fs->master_copy->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
    } else {
        // Sealing takes the next number: the node keeps its own.
        fs->last_sqnum = le64_to_cpu(mst->ch.sqnum) - 1;
        err = ubifs_write_recovered_master(fs, fs->master_copy);
        if (err)
            goto out_free;
    }
    vfree(buf2);
    vfree(buf1);
    return 0;

out_free:
    ubifs_error(fs, "failed to recover master node");
    if (m1) {
        ubifs_error(fs, "dumping first master node");
        dbg_print_node(fs, m1, fs->leb_size - int(reinterpret_cast<u8*>(m1) - buf1));
    }
    if (m2) {
        ubifs_error(fs, "dumping second master node");
        dbg_print_node(fs, m2, fs->leb_size - int(reinterpret_cast<u8*>(m2) - buf2));
    }
    vfree(buf2);
    vfree(buf1);
    return err;
}

int ubifs_write_deferred_master(ubifs_fs* fs)
{
    if (!fs->recovered_master)
        return 0;
    fs->recovered_master->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
    fs->master_copy->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
    int err = ubifs_write_recovered_master(fs, fs->recovered_master);
    kfree(fs->recovered_master);
    fs->recovered_master = nullptr;
    return err;
}

// Whether every byte from LEB offset `from` to the LEB's end is erased (buf holds the LEB).
static bool empty_from(const ubifs_fs* fs, const u8* buf, int from)
{
    return from >= fs->leb_size || all_erased(buf + from, fs->leb_size - from);
}

// Whether the damage at `offs` (classified as `ret`) is the cut-off end of the last write: a
// write of at most max_write_size bytes, after which the LEB is erased.
static bool is_last_write(const ubifs_fs* fs, const u8* buf, int offs)
{
    return empty_from(fs, buf, round_up_multiple(offs + 1, fs->max_write_size));
}

static bool cut_off_node(const ubifs_fs* fs, const u8* buf, int lnum, int offs)
{
    int w = fs->max_write_size;
    if (empty_from(fs, buf, round_up_multiple(offs + UBIFS_CH_SZ, w)))
        return true;
    // The header must be intact and only the CRC wrong: the node's end marks the write.
    if (ubifs_verify_node(fs, buf + offs, lnum, offs, true, false) != -EUCLEAN)
        return false;
    const auto* ch = reinterpret_cast<const ubifs_ch*>(buf + offs);
    s64 end = s64(offs) + le32_to_cpu(ch->len);
    if (end > fs->leb_size)
        return false;
    return empty_from(fs, buf, round_up_multiple(int(end), w));
}

// Replaces LEB `lnum` with its first `end` bytes (buf holds them from offset 0), padded to the
// minimal I/O unit; or unmaps it when nothing is kept.
static int fix_unclean_leb(ubifs_fs* fs, int lnum, u8* buf, int end)
{
    if (!end)
        return ubifs_unmap_leb(fs, lnum);
    int aligned = ubifs_align8(end);
    int len = ubifs_align_to(end, fs->min_io_size);
    if (aligned > end)
        memset(buf + end, 0, size_t(aligned - end));  // a node's alignment bytes
    if (len > aligned)
        ubifs_fill_padding(fs, buf + aligned, len - aligned);
    return ubifs_change_leb(fs, lnum, buf, len);
}

ubifs_scan_result* ubifs_recover_leb_tail(ubifs_fs* fs, int lnum, int offs, u8* buffer, int head)
{
    // A trailing group without its last node was cut short and goes whole, but only on a
    // head that writes groups: the collector's copies carry their originals' group marks, and
    // dropping them would lose nodes already durable whose sources are unmapped.
    bool grouped = head >= 0 && fs->heads[head].grouped;
    int start = offs;
    int len = fs->leb_size - offs;
    int ret = SCAN_EMPTY;
    ubifs_scan_result* sleb = ubifs_scan_begin(fs, lnum, offs, buffer);
    if (IS_ERR(sleb))
        return sleb;
    ubifs_assert(fs, len >= 8);
    u8* buf = buffer + offs;
    int err;

    while (len >= 8) {
        cond_resched();
        ret = ubifs_classify_node(fs, buf, len, lnum, offs, true);
        if (ret == SCAN_NODE) {
            err = ubifs_scan_add_node(fs, sleb, buf, offs);
            if (err)
                goto error;
            int node_len = ubifs_align8(int(le32_to_cpu(reinterpret_cast<ubifs_ch*>(buf)->len)));
            offs += node_len;
            buf += node_len;
            len -= node_len;
        } else if (ret > 0) {
            offs += ret;
            buf += ret;
            len -= ret;
        } else if (ret == SCAN_EMPTY || ret == SCAN_GARBAGE || ret == SCAN_CORRUPT_NODE || ret == SCAN_BAD_PADDING) {
            break;
        } else {
            ubifs_error(fs, "unexpected return value %d", ret);
            err = -EINVAL;
            goto error;
        }
    }

    if (ret == SCAN_GARBAGE || ret == SCAN_BAD_PADDING) {
        if (!is_last_write(fs, buffer, offs))
            goto corrupted_rescan;
    } else if (ret == SCAN_CORRUPT_NODE) {
        if (!cut_off_node(fs, buffer, lnum, offs))
            goto corrupted_rescan;
    } else if (!empty_from(fs, buffer, offs)) {
        if (!is_last_write(fs, buffer, offs)) {
            int corruption = offs;
            while (corruption < fs->leb_size && buffer[corruption] == 0xFF)
                corruption++;
            ubifs_error(fs, "corrupt empty space LEB %d:%d, corruption starts at %d", lnum, offs, corruption);
            // The corruption report shows the bytes from where the damage starts.
            offs = corruption;
            buf = buffer + offs;
            goto corrupted;
        }
    }

    {
        int min_io_unit = offs / fs->min_io_size * fs->min_io_size;
        if (grouped) {
            // A node group missing its last node is dropped whole.
            while (!list_empty(&sleb->nodes)) {
                auto* snod = list_last_entry(&sleb->nodes, &ubifs_scan_entry::list);
                auto* ch = static_cast<ubifs_ch*>(snod->node);
                if (ch->group_type != UBIFS_IN_NODE_GROUP)
                    break;
                offs = snod->offs;
                list_unlink(&snod->list);
                kfree(snod);
                sleb->node_count--;
            }
        }
        if (head == GCHD) {
            // The collector's head drops the whole minimal I/O unit the damage starts in:
            // its nodes may have been copied again elsewhere since.
            while (offs > min_io_unit && !list_empty(&sleb->nodes)) {
                auto* snod = list_last_entry(&sleb->nodes, &ubifs_scan_entry::list);
                offs = snod->offs;
                list_unlink(&snod->list);
                kfree(snod);
                sleb->node_count--;
            }
        }
    }

    // The image of the LEB as it is kept: padding up to the unit, erased bytes after.
    ubifs_assert(fs, !(offs & 7));
    {
        int pad_end = ubifs_align_to(offs, fs->min_io_size);
        if (pad_end > offs)
            ubifs_fill_padding(fs, buffer + offs, pad_end - offs);
        if (pad_end < fs->leb_size)
            memset(buffer + pad_end, 0xFF, size_t(fs->leb_size - pad_end));
        ubifs_scan_finish(fs, sleb, lnum, pad_end);
    }

    {
        int end = start;
        if (!list_empty(&sleb->nodes)) {
            auto* last = list_last_entry(&sleb->nodes, &ubifs_scan_entry::list);
            end = last->offs + last->len;
        }
        if (fs->ro_mount && !fs->remounting_rw) {
            auto* ucleb = static_cast<ubifs_unclean_leb*>(kzalloc(sizeof(ubifs_unclean_leb), GFP_NOFS));
            if (!ucleb) {
                err = -ENOMEM;
                goto error;
            }
            ucleb->lnum = lnum;
            ucleb->endpt = end;
            list_push_back(&ucleb->list, &fs->unclean_lebs);
        } else if (end == 0) {
            err = ubifs_unmap_leb(fs, lnum);
            if (err)
                goto error;
        } else {
            if (start) {
                err = ubifs_read_leb(fs, lnum, buffer, 0, start, true);
                if (err && err != -EBADMSG)
                    goto error;
            }
            err = fix_unclean_leb(fs, lnum, buffer, end);
            if (err)
                goto error;
        }
    }
    return sleb;

corrupted_rescan:
    ubifs_error(fs, "corruption %d", ret);
    (void)ubifs_classify_node(fs, buf, len, lnum, offs, false);
corrupted:
    ubifs_report_corruption(fs, lnum, offs, buf);
    err = -EUCLEAN;
error:
    ubifs_error(fs, "LEB %d scanning failed", lnum);
    ubifs_scan_free(sleb);
    return static_cast<ubifs_scan_result*>(ERR_PTR(err));
}

// The sequence number of the commit-start node that begins the log at lnum:offs.
static int get_cs_sqnum(ubifs_fs* fs, int lnum, int offs, u64* cs_sqnum)
{
    auto* cs = static_cast<ubifs_cs_node*>(kmalloc(UBIFS_CS_NODE_SZ, GFP_KERNEL));
    if (!cs)
        return -ENOMEM;
    int err = -EINVAL;
    if (fs->leb_size - offs < UBIFS_CS_NODE_SZ)
        goto out_err;
    err = ubifs_read_leb(fs, lnum, cs, offs, UBIFS_CS_NODE_SZ, false);
    if (err && err != -EBADMSG)
        goto out_err;
    err = -EINVAL;
    if (ubifs_classify_node(fs, cs, UBIFS_CS_NODE_SZ, lnum, offs, false) != SCAN_NODE) {
        ubifs_error(fs, "Not a valid node");
        goto out_err;
    }
    if (cs->ch.node_type != UBIFS_CS_NODE) {
        ubifs_error(fs, "Not a CS node, type is %d", cs->ch.node_type);
        goto out_err;
    }
    if (le64_to_cpu(cs->cmt_no) != fs->cmt_no) {
        ubifs_error(fs, "CS node cmt_no %llu != current cmt_no %llu", (unsigned long long)le64_to_cpu(cs->cmt_no),
                    (unsigned long long)fs->cmt_no);
        goto out_err;
    }
    *cs_sqnum = le64_to_cpu(cs->ch.sqnum);
    kfree(cs);
    return 0;

out_err:
    ubifs_error(fs, "failed to get CS sqnum");
    kfree(cs);
    return err;
}

ubifs_scan_result* ubifs_recover_log_tail(ubifs_fs* fs, int lnum, int offs, u8* buffer)
{
    int next = lnum + 1;
    if (next > fs->log_last_lnum)
        next = UBIFS_LOG_LNUM;
    if (next != fs->ltail_lnum) {
        // The damaged LEB may only be the log's head: the next one must hold nothing newer.
        ubifs_scan_result* sleb = ubifs_scan_leb_nodes(fs, next, 0, buffer, false);
        if (IS_ERR(sleb))
            return sleb;
        if (sleb->node_count) {
            u64 cs_sqnum = fs->commit_start_sqnum;
            auto* snod = list_first_entry(&sleb->nodes, &ubifs_scan_entry::list);
            if (!cs_sqnum) {
                int err = get_cs_sqnum(fs, lnum, offs, &cs_sqnum);
                if (err) {
                    ubifs_scan_free(sleb);
                    return static_cast<ubifs_scan_result*>(ERR_PTR(err));
                }
            }
            if (snod->sqnum > cs_sqnum) {
                ubifs_error(fs, "unrecoverable log corruption in LEB %d", lnum);
                ubifs_scan_free(sleb);
                return static_cast<ubifs_scan_result*>(ERR_PTR(-EUCLEAN));
            }
        }
        ubifs_scan_free(sleb);
    }
    return ubifs_recover_leb_tail(fs, lnum, offs, buffer, -1);
}

int ubifs_clean_head(ubifs_fs* fs, int lnum, int offs)
{
    int len = min(fs->max_write_size, fs->leb_size - offs);
    if (!len)
        return 0;
    u8* sbuf = fs->leb_scratch_buf;
    int err = ubifs_read_leb(fs, lnum, sbuf, offs, len, true);
    if (!err && all_erased(sbuf, len))
        return 0;
    // Something was written past the head: a write cut short. Keep what the head covers.
    if (!offs)
        return ubifs_unmap_leb(fs, lnum);
    err = ubifs_read_leb(fs, lnum, sbuf, 0, offs, true);
    if (err && err != -EBADMSG)
        return err;
    return ubifs_change_leb(fs, lnum, sbuf, offs);
}

int ubifs_recover_heads(ubifs_fs* fs, u8* buffer)
{
    (void)buffer;
    ubifs_assert(fs, !fs->ro_mount || fs->remounting_rw);
    int err = ubifs_clean_head(fs, fs->ihead_lnum, fs->ihead_offs);
    if (err)
        return err;
    return ubifs_clean_head(fs, fs->nhead_lnum, fs->nhead_offs);
}

// Walks the first `end` bytes of a LEB remembered by a read-only mount and replaces the LEB
// with them, padded.
static int clean_an_unclean_leb(ubifs_fs* fs, ubifs_unclean_leb* ucleb, u8* buffer)
{
    int lnum = ucleb->lnum;
    int end = ucleb->endpt;
    if (!end)
        return ubifs_unmap_leb(fs, lnum);
    int err = ubifs_read_leb(fs, lnum, buffer, 0, end, false);
    if (err && err != -EBADMSG)
        return err;
    int offs = 0;
    u8* buf = buffer;
    int len = end;
    while (len >= 8) {
        cond_resched();
        int ret = ubifs_classify_node(fs, buf, len, lnum, offs, true);
        if (ret == SCAN_NODE) {
            int node_len = ubifs_align8(int(le32_to_cpu(reinterpret_cast<ubifs_ch*>(buf)->len)));
            offs += node_len;
            buf += node_len;
            len -= node_len;
            continue;
        }
        if (ret > 0) {
            offs += ret;
            buf += ret;
            len -= ret;
            continue;
        }
        if (ret == SCAN_EMPTY) {
            ubifs_error(fs, "unexpected empty space at %d:%d", lnum, offs);
            return -EUCLEAN;
        }
        (void)ubifs_classify_node(fs, buf, len, lnum, offs, false);
        ubifs_report_corruption(fs, lnum, offs, buf);
        return -EUCLEAN;
    }
    return fix_unclean_leb(fs, lnum, buffer, end);
}

int ubifs_clean_unclean_lebs(ubifs_fs* fs, u8* buffer)
{
    while (!list_empty(&fs->unclean_lebs)) {
        auto* ucleb = list_first_entry(&fs->unclean_lebs, &ubifs_unclean_leb::list);
        int err = clean_an_unclean_leb(fs, ucleb, buffer);
        if (err)
            return err;
        list_unlink(&ucleb->list);
        kfree(ucleb);
    }
    return 0;
}

// ---- The reserved GC LEB after recovery ----

// Takes an empty LEB as the GC LEB, before any commit can use it for the index.
static int ubifs_grab_empty_gc_leb(ubifs_fs* fs)
{
    int lnum = find_empty_leb_for_index(fs);
    if (lnum < 0) {
        ubifs_error(fs, "could not find an empty LEB");
        dbg_print_all_leb_props(fs);
        dbg_print_budget(fs, &fs->bi);
        return lnum;
    }
    int err = lprops_change_one(fs, lnum, LPROPS_NC, LPROPS_NC, 0, int(LPROPS_INDEX), 0);
    if (err)
        return err;
    fs->gc_lnum = lnum;
    return ubifs_commit_now(fs);
}

int ubifs_recovery_gc_commit(ubifs_fs* fs)
{
    ubifs_write_buffer* wbuf = &fs->heads[GCHD].wbuf;
    fs->gc_lnum = -1;
    if (wbuf->lnum == -1 || wbuf->offs == fs->leb_size)
        return ubifs_grab_empty_gc_leb(fs);
    // The GC head's data must move to a LEB of its own: collect one with room for it.
    ubifs_leb_props lp;
    int err = find_leb_for_gc(fs, &lp, wbuf->offs, 2);
    if (err == -ENOSPC)
        return ubifs_grab_empty_gc_leb(fs);
    if (err)
        return err;
    ubifs_assert(fs, !(lp.flags & LPROPS_INDEX));
    ubifs_assert(fs, lp.free + lp.dirty >= wbuf->offs);
    err = ubifs_commit_now(fs);
    if (err)
        return err;
    mutex_lock(&wbuf->io_mutex);
    err = gc_collect_leb(fs, &lp);
    if (err >= 0) {
        int flush = ubifs_wbuf_flush(wbuf);
        if (flush)
            err = flush;
    }
    mutex_unlock(&wbuf->io_mutex);
    if (err < 0) {
        ubifs_error(fs, "GC failed, error %d", err);
        return err == -EAGAIN ? -EINVAL : err;
    }
    ubifs_assert(fs, err == LEB_RETAINED);
    if (err != LEB_RETAINED)
        return -EINVAL;
    return ubifs_unmap_leb(fs, fs->gc_lnum);
}

// ---- Inode sizes below the data found in the journal ----

static ubifs_size_entry* size_tree_find(ubifs_fs* fs, u64 inum)
{
    rb_node* p = fs->size_fixup_tree.node;
    while (p) {
        auto* e = rb_entry(p, &ubifs_size_entry::rb);
        if (inum < e->inum)
            p = p->rb_left;
        else if (inum > e->inum)
            p = p->rb_right;
        else
            return e;
    }
    return nullptr;
}

static int size_tree_add(ubifs_fs* fs, u64 inum, s64 i_size, s64 d_size, bool exists)
{
    rb_node** p = &fs->size_fixup_tree.node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        auto* e = rb_entry(parent, &ubifs_size_entry::rb);
        p = inum < e->inum ? &parent->rb_left : &parent->rb_right;  // equal numbers go right
    }
    auto* e = static_cast<ubifs_size_entry*>(kzalloc(sizeof(ubifs_size_entry), GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    e->inum = inum;
    e->i_size = i_size;
    e->d_size = d_size;
    e->exists = exists;
    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, &fs->size_fixup_tree);
    return 0;
}

static void size_tree_drop(ubifs_fs* fs, ubifs_size_entry* e)
{
    rb_erase(&e->rb, &fs->size_fixup_tree);
    if (e->pinned)
        iput(e->pinned);
    kfree(e);
}

int ubifs_size_tree_note(ubifs_fs* fs, const ubifs_key* key, bool deletion, s64 new_size)
{
    u64 inum = key_inum(key);
    ubifs_size_entry* e = size_tree_find(fs, inum);
    switch (key_type(key)) {
    case UBIFS_INO_KEY:
        if (deletion) {
            if (e)
                size_tree_drop(fs, e);
            return 0;
        }
        if (!e)
            return size_tree_add(fs, inum, new_size, 0, true);
        e->i_size = new_size;
        e->exists = true;
        return 0;
    case UBIFS_DATA_KEY:
        if (!e)
            return size_tree_add(fs, inum, 0, new_size, false);
        if (new_size > e->d_size)
            e->d_size = new_size;
        return 0;
    case UBIFS_TRUN_KEY:
        if (e)
            e->d_size = new_size;
        return 0;
    default:
        return 0;
    }
}

void ubifs_size_tree_free(ubifs_fs* fs)
{
    while (rb_node* rb = rb_first(&fs->size_fixup_tree))
        size_tree_drop(fs, rb_entry(rb, &ubifs_size_entry::rb));
}

// Raises the size in the inode node on flash to the data's end, rewriting its LEB.
static int fix_size_in_place(ubifs_fs* fs, ubifs_size_entry* e)
{
    ubifs_key key;
    ino_key_init(&key, u32(e->inum));
    auto* ino = static_cast<ubifs_ino_node*>(static_cast<void*>(fs->leb_scratch_buf));
    int lnum, offs;
    int err = ubifs_tnc_fetch(fs, &key, ino, &lnum, &offs);
    if (err)
        goto out;
    if (s64(le64_to_cpu(ino->size)) >= e->d_size)
        return 0;
    {
        u8* buf = fs->leb_scratch_buf;
        err = ubifs_read_leb(fs, lnum, buf, 0, fs->leb_size, true);
        if (err && err != -EBADMSG)
            goto out;
        auto* on_flash = reinterpret_cast<ubifs_ino_node*>(buf + offs);
        on_flash->size = cpu_to_le64(u64(e->d_size));
        int len = int(le32_to_cpu(on_flash->ch.len));
        on_flash->ch.crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, buf + offs + 8, size_t(len - 8)));
        int end = fs->leb_size;
        while (end > 0 && buf[end - 1] == 0xFF)
            end--;
        err = ubifs_change_leb(fs, lnum, buf, ubifs_align_to(end, fs->min_io_size));
        if (err)
            goto out;
    }
    return 0;
out:
    ubifs_warning(fs, "inode %lu failed to fix size %lld -> %lld error %d", (unsigned long)e->inum,
                  (long long)e->i_size, (long long)e->d_size, err);
    return err;
}

// The size an inode settles on is the last word on its data: a truncation replays only the
// removal of whole blocks, and the cut node of the block it ends in may have been lost with a
// write-buffer while the truncation reached the flash. Whole blocks past `size` leave the
// index here (in memory; the recovery commit, or the replay after another cut, makes it so on
// flash); a block that straddles it is noted for ubifs_cut_past_sizes, since cutting it takes
// a journal write.
static int drop_data_past(ubifs_fs* fs, ubifs_size_entry* e, s64 size)
{
    u32 inum = u32(e->inum);
    s64 first = (size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT;
    ubifs_key from, to;
    if (first <= s64(UBIFS_S_KEY_BLOCK_MASK)) {
        (void)data_key_init(&from, inum, u32(first));
        (void)data_key_init(&to, inum, UBIFS_S_KEY_BLOCK_MASK);
        int err = ubifs_tnc_delete_range(fs, &from, &to);
        if (err)
            return err;
    }
    e->cut_end = 0;
    if (!(size & (UBIFS_BLOCK_SIZE - 1)))
        return 0;
    auto* dn = static_cast<ubifs_data_node*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
    if (!dn)
        return -ENOMEM;
    u32 block = u32(size >> UBIFS_BLOCK_SHIFT);
    (void)data_key_init(&from, inum, block);
    int err = ubifs_tnc_fetch(fs, &from, dn, nullptr, nullptr);
    if (!err) {
        // A size field out of range is the read's to report (a bad data node).
        u32 held = le32_to_cpu(dn->size);
        s64 end = s64(block) * UBIFS_BLOCK_SIZE + held;
        if (held <= UBIFS_BLOCK_SIZE && end > size) {
            e->cut_size = size;
            e->cut_end = end;
        }
    }
    kfree(dn);
    return err == -ENOENT ? 0 : err;
}

// Drops a settled entry, unless a straddling block still waits for its cut.
static void size_entry_done(ubifs_fs* fs, ubifs_size_entry* e)
{
    if (e->cut_end)
        return;
    size_tree_drop(fs, e);
}

bool ubifs_size_cut_pending(ubifs_fs* fs, u64 inum, s64 end)
{
    const ubifs_size_entry* e = size_tree_find(fs, inum);
    return e && e->cut_end && end <= e->cut_end;
}

int ubifs_cut_past_sizes(ubifs_fs* fs)
{
    ubifs_assert(fs, !fs->ro_mount);
    rb_node* rb = rb_first(&fs->size_fixup_tree);
    while (rb) {
        auto* e = rb_entry(rb, &ubifs_size_entry::rb);
        rb = rb_next(rb);
        if (!e->cut_end)
            continue;
        inode* ino = e->pinned;
        e->pinned = nullptr;
        if (!ino) {
            ino = ubifs_get_inode(fs->vfs_sb, (unsigned long)e->inum);
            if (IS_ERR(ino))
                return int(PTR_ERR(ino));
        }
        ubifs_inode* ui = ubifs_inode_of(ino);
        int err = 0;
        // Only a linked regular file has blocks to keep; an unlinked one loses them all with
        // its last reference, and a size that moved on since has no straddling block to cut.
        if (S_ISREG(ino->i_mode) && ino->i_nlink && !ui->data_len && !ui->xattr && ino->i_size == e->cut_size) {
            mutex_lock(&ui->ui_mutex);
            ui->ui_size = ino->i_size;
            err = ubifs_jnl_shrink_file(fs, ino, e->cut_end, e->cut_size);
            mutex_unlock(&ui->ui_mutex);
        }
        iput(ino);
        if (err) {
            ubifs_warning(fs, "inode %lu failed to fix size %lld -> %lld error %d", (unsigned long)e->inum,
                          (long long)e->cut_end, (long long)e->cut_size, err);
            return err;
        }
        size_tree_drop(fs, e);
    }
    return 0;
}

int ubifs_fix_sizes(ubifs_fs* fs, bool in_place)
{
    rb_node* rb = rb_first(&fs->size_fixup_tree);
    while (rb) {
        auto* e = rb_entry(rb, &ubifs_size_entry::rb);
        rb = rb_next(rb);
        cond_resched();
        if (!e->exists) {
            ubifs_key key;
            ino_key_init(&key, u32(e->inum));
            int lnum, offs;
            int err = ubifs_tnc_fetch(fs, &key, fs->leb_scratch_buf, &lnum, &offs);
            if (err == -ENOENT) {
                // Data of an inode that is gone: remove what is left of it.
                err = ubifs_tnc_delete_inode(fs, e->inum);
                if (err)
                    return err;
                size_tree_drop(fs, e);
                continue;
            }
            if (err)
                return err;
            auto* ino = reinterpret_cast<ubifs_ino_node*>(fs->leb_scratch_buf);
            e->exists = true;
            e->i_size = s64(le64_to_cpu(ino->size));
        }
        int err = drop_data_past(fs, e, max(e->i_size, e->d_size));
        if (err)
            return err;
        if (e->i_size >= e->d_size)
            continue;
        ubifs_assert(fs, !(fs->ro_mount && in_place));
        if (in_place) {
            err = fix_size_in_place(fs, e);
            if (err)
                return err;
            if (e->pinned) {
                iput(e->pinned);
                e->pinned = nullptr;
            }
            size_entry_done(fs, e);
            continue;
        }
        if (fs->ro_mount)
            ubifs_assert(fs, !e->pinned);
        inode* ino = e->pinned;
        if (!ino) {
            ino = ubifs_get_inode(fs->vfs_sb, (unsigned long)e->inum);
            if (IS_ERR(ino))
                return int(PTR_ERR(ino));
            if (ubifs_inode_of(ino)->ui_size >= e->d_size) {
                iput(ino);
                continue;
            }
            ino->i_size = e->d_size;
            ubifs_inode_of(ino)->ui_size = e->d_size;
            ubifs_inode_of(ino)->synced_i_size = e->d_size;
            e->pinned = ino;
        }
        if (fs->ro_mount)
            continue;  // kept pinned until the remount read-write
        err = ubifs_jnl_inode_write(fs, ino);
        e->pinned = nullptr;
        iput(ino);
        if (err)
            return err;
        size_entry_done(fs, e);
    }
    return 0;
}

}  // namespace varnu

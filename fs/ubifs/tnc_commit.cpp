// The index's share of a commit. At the start (writers blocked) every dirty znode joins the
// commit list, children before parents, and gets the exact position its index node will
// have: into the gaps of partly obsolete index LEBs when empty LEBs are short (written at
// once), else one after the other from the index head. At the end (writers running on
// copies) the rest is written in list order and the znodes replaced meanwhile are freed.
#include "tnc.h"

#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/preempt.h>
#include <varnu/random.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

// The length follows the branches in use, not the fanout. Layout and writing both compute it from
// child_cnt, so that count must not change while a znode is on the commit list.
static int idx_len(const ubifs_fs* fs, const ubifs_znode* zn) { return ubifs_idx_node_size(fs, zn->child_cnt); }

// The write buffer's length: the largest index node rounded up to the I/O unit.
static int commit_buf_len(const ubifs_fs* fs)
{
    return ubifs_align_to(fs->max_idx_node_sz, fs->min_io_size > 0 ? fs->min_io_size : 8);
}

static int align_io(const ubifs_fs* fs, int n) { return ubifs_align_to(n, fs->min_io_size > 0 ? fs->min_io_size : 8); }

// The znode after zn on the commit list, or none after the last.
static ubifs_znode* commit_after(const ubifs_fs* fs, const ubifs_znode* zn)
{
    // The list is circular, so the end is recognised by meeting commit_list again. A list of one
    // znode points to itself and yields none at once.
    ubifs_znode* next = zn->commit_next;
    return next == fs->commit_list ? nullptr : next;
}

// ---- The commit list.

static ubifs_znode* tnc_first_dirty(ubifs_znode* zn)
{
    // Goes down through the leftmost dirty child until a znode has none. Only dirty children are
    // followed, so this relies on the rule that every ancestor of a dirty znode is dirty too; a
    // dirty znode below a clean one would be missed. Children not in memory are skipped, as they
    // cannot be dirty.
    while (zn) {
        if (zn->level == 0)
            return ubifs_zn_dirty(zn) ? zn : nullptr;
        ubifs_znode* child = nullptr;
        for (int i = 0; i < zn->child_cnt && !child; i++) {
            ubifs_znode* c = zn->zbranch[i].znode;
            if (c && ubifs_zn_dirty(c))
                child = c;
        }
        if (!child)
            return ubifs_zn_dirty(zn) ? zn : nullptr;
        zn = child;
    }
    return nullptr;
}

// Yields children before their parent. Say root R has children A and C, both dirty, and A has
// dirty children A1 and A3 and a clean A2: the walk gives A1, A3, A, C, R. The parent is returned
// without testing its flag, because a dirty child implies a dirty parent.
static ubifs_znode* tnc_next_dirty(ubifs_znode* zn)
{
    ubifs_znode* zp = zn->parent;
    if (!zp)
        return nullptr;
    for (int n = zn->iip + 1; n < zp->child_cnt; n++) {
        ubifs_znode* c = zp->zbranch[n].znode;
        if (c && ubifs_zn_dirty(c))
            return tnc_first_dirty(c);
    }
    return zp;
}

static long collect_commit_list(ubifs_fs* fs)
{
    ubifs_znode* zn = tnc_first_dirty(fs->zroot.znode);
    fs->commit_list = zn;
    fs->commit_unplaced = zn;
    long cnt = 0;
    while (zn) {
        ubifs_assert(fs, !ubifs_zn_cow(zn));
        // From here a writer has to work on a copy, which keeps the contents of this znode fixed
        // until its index node is built.
        set_bit(ZNODE_COW_BIT, &zn->flags);
        zn->first_key_changed = 0;
        // Parent and slot are saved because writers may rearrange the tree while the commit is
        // still running.
        zn->commit_parent = zn->parent;
        zn->commit_iip = zn->iip;
        cnt++;
        ubifs_znode* next = tnc_next_dirty(zn);
        // The last znode points back to the first, so each member has a non-null commit_next. That
        // is how membership of a running commit can be told from the znode alone.
        zn->commit_next = next ? next : fs->commit_list;
        zn = next;
    }
    // A mismatch means the walk missed a dirty znode, for example one below a clean parent, or
    // that the counter has drifted.
    ubifs_assert(fs, cnt == atomic_read(&fs->dirty_zn_cnt));
    return cnt;
}

// ---- Index nodes.

// Fills an index node from a znode; every child must have its position already.
static int build_index_node(ubifs_fs* fs, void* buf, const ubifs_znode* zn, int len)
{
    auto* idx = static_cast<ubifs_idx_node*>(buf);
    idx->ch.node_type = UBIFS_IDX_NODE;
    idx->child_cnt = cpu_to_le16(u16(zn->child_cnt));
    idx->level = cpu_to_le16(u16(zn->level));
    for (int i = 0; i < zn->child_cnt; i++) {
        const ubifs_zbranch* zbr = &zn->zbranch[i];
        ubifs_branch* br = ubifs_idx_branch(fs, idx, i);
        key_write(&zbr->key, br->key, fs->key_bytes);
        br->lnum = cpu_to_le32(u32(zbr->lnum));
        br->offs = cpu_to_le32(u32(zbr->offs));
        br->len = cpu_to_le32(u32(zbr->len));
        // A branch without a position would put a dangling reference into the new index. The
        // children-first order of the commit list is what normally gives each dirty child its
        // position before its parent is built.
        if (!zbr->lnum || !zbr->len) {
            ubifs_error(fs, "bad ref in znode");
            dbg_print_znode(fs, zn);
            if (zn->level && zbr->znode)
                dbg_print_znode(fs, zbr->znode);
            return -EINVAL;
        }
    }
    ubifs_seal_node(fs, idx, len, false);
    return 0;
}

// The branch pointing to a committed znode: its parent's when the list was made, or zroot.
static ubifs_zbranch* commit_branch(ubifs_fs* fs, const ubifs_znode* zn)
{
    return zn->commit_parent ? &zn->commit_parent->zbranch[zn->commit_iip] : &fs->zroot;
}

// A znode's index node built into a gap and its position taken: from here it is clean.
static int tnc_make_index_node(ubifs_fs* fs, void* buf, ubifs_znode* zn, int lnum, int offs, int len)
{
    int err = build_index_node(fs, buf, zn, len);
    if (err)
        return err;
    zn->lnum = lnum;
    zn->offs = offs;
    zn->len = len;
    ubifs_zbranch* zbr = zn->parent ? &zn->parent->zbranch[zn->iip] : &fs->zroot;
    // The parent's branch still names the place of the last committed index node. It is recorded
    // before being overwritten, because the tree no longer leads there and a later gap scan must
    // still find that node protected through tnc_in_old_index. A zero length means there is no
    // earlier position to record.
    if (zbr->len) {
        err = tnc_record_old_index(fs, zbr->lnum, zbr->offs);
        if (err)
            return err;
    }
    zbr->lnum = lnum;
    zbr->offs = offs;
    zbr->len = len;
    fs->calc_idx_sz += ubifs_align8(len);
    // The counter drops here and the flags are cleared below, since the node is already complete
    // in the LEB image. Znodes placed in empty space also leave the counter at layout, but keep
    // their flags until write_index builds them.
    atomic_dec(&fs->dirty_zn_cnt);
    ubifs_assert(fs, ubifs_zn_dirty(zn) && ubifs_zn_cow(zn));
    clear_bit(ZNODE_DIRTY_BIT, &zn->flags);
    clear_bit(ZNODE_COW_BIT, &zn->flags);
    return 0;
}

// ---- Index LEBs.

static int lebs_needed(const ubifs_fs* fs, long cnt)
{
    // Counts every node at the largest size, so the estimate errs on the high side. With LEBs of
    // 1000 bytes, a largest node of 100, the index head at 700 and 25 nodes, 3 fit behind the
    // head, 22 remain, 10 go into a LEB, and (22 + 9) / 10 gives 3 LEBs.
    if (cnt <= 0)
        return 0;
    cnt -= (fs->leb_size - fs->ihead_offs) / fs->max_idx_node_sz;
    if (cnt <= 0)
        return 0;
    long per = fs->leb_size / fs->max_idx_node_sz;
    return int((cnt + per - 1) / per);
}

// On -ENOSPC the LEBs found so far stay taken and counted in index_leb_cnt. The gap layout then
// has to place only the nodes that exceed them. The caller releases what remains unused, on
// success and on failure.
static int take_index_lebs(ubifs_fs* fs, long cnt)
{
    fs->index_leb_cnt = 0;
    fs->index_leb_next = 0;
    int need = lebs_needed(fs, cnt);
    if (!need)
        return 0;
    fs->index_lebs = static_cast<int*>(kmalloc_array(size_t(need), sizeof(int), GFP_NOFS));
    if (!fs->index_lebs)
        return -ENOMEM;
    for (int i = 0; i < need; i++) {
        int lnum = find_empty_leb_for_index(fs);
        if (lnum < 0)
            return lnum;
        // Counting one by one keeps index_leb_cnt exact if the next search fails, so the release
        // loop touches no unset entry.
        fs->index_lebs[fs->index_leb_cnt++] = lnum;
    }
    // With the index checks on, one commit in eight goes the gap way anyway.
    if (dbg_is_chk_index(fs) && !(get_random_u32() & 7))
        return -ENOSPC;
    return 0;
}

static int tnc_release_unused_index_lebs(ubifs_fs* fs)
{
    // Releases from index_leb_next on, the first LEB that layout did not use. It carries on after
    // an error, so one failure does not leave the others taken, and reports the first error.
    int first = 0;
    for (int i = fs->index_leb_next; i < fs->index_leb_cnt; i++) {
        int err = lprops_change_one(fs, fs->index_lebs[i], LPROPS_NC, LPROPS_NC, 0, int(LPROPS_TAKEN | LPROPS_INDEX),
                                    0);
        if (err && !first)
            first = err;
    }
    return first;
}

// ---- In the gaps.

static int tnc_fill_gap(ubifs_fs* fs, int lnum, int gap_start, int gap_end, int* dirt)
{
    // Places unplaced znodes, in list order, into one gap of the LEB image and pads the rest. In a
    // gap from 1000 to 1600, nodes of 188 bytes take 192 each and go to 1000, 1192 and 1384; the
    // 24 bytes left become padding and are added to the dirt. Returns the number placed, which may
    // be 0.
    ubifs_assert(fs, !(gap_start & 7) && !(gap_end & 7) && gap_end >= gap_start);
    int pos = gap_start;
    int left = gap_end - gap_start;
    int written = 0;
    while (fs->commit_unplaced) {
        ubifs_znode* zn = fs->commit_unplaced;
        int len = idx_len(fs, zn);
        // The space left stays a multiple of 8, so a length below it also fits once rounded up to
        // 8. A node exactly as long as the space left is not placed. The search stops at the first
        // node that does not fit, since skipping one could place a parent before its child.
        if (len >= left)
            break;
        int err = tnc_make_index_node(fs, fs->index_leb_buf + pos, zn, lnum, pos, len);
        if (err)
            return err;
        pos += ubifs_align8(len);
        left -= ubifs_align8(len);
        written++;
        fs->commit_unplaced = commit_after(fs, zn);
    }
    int pad;
    if (gap_end == fs->leb_size) {
        // Only the last gap reaches the end of the LEB. There the image is cut at the next I/O
        // unit, so the tail stays free instead of becoming dirt: with pos 5000 and a unit of 2048
        // the length is 6144 and the padding 1144.
        fs->index_leb_len = align_io(fs, pos);
        pad = fs->index_leb_len - pos;
    } else {
        pad = left;
    }
    if (pad) {
        ubifs_fill_padding(fs, fs->index_leb_buf + pos, pad);
        *dirt += pad;
    }
    return written;
}

// Reads one index LEB, keeps the nodes still needed and fills the space between them with new
// index nodes. Returns how many were placed, 0 included. The LEB number is stored through p for
// return_gap_lebs.
static int tnc_layout_leb_gaps(ubifs_fs* fs, int* p)
{
    int lnum = find_dirty_idx_leb_for_commit(fs);
    if (lnum < 0)
        return lnum;
    *p = lnum;
    ubifs_scan_result* sleb = ubifs_scan_leb_nodes(fs, lnum, 0, fs->index_leb_buf, false);
    if (IS_ERR(sleb))
        return int(PTR_ERR(sleb));
    fs->index_leb_len = 0;
    int gap_start = 0, dirt = 0, written = 0;
    for (ubifs_scan_entry* snod : list_entries(&sleb->nodes, &ubifs_scan_entry::list)) {
        if (snod->type != UBIFS_IDX_NODE || snod->len < UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + fs->key_bytes) {
            ubifs_scan_free(sleb);
            return -EINVAL;
        }
        auto* idx = static_cast<const ubifs_idx_node*>(snod->node);
        ubifs_key key;
        key_read(ubifs_idx_branch(fs, idx, 0)->key, &key);
        int level = le16_to_cpu(idx->level);
        int in_use = tnc_index_node_state(fs, &key, level, lnum, snod->offs);
        if (in_use < 0) {
            ubifs_scan_free(sleb);
            return in_use;
        }
        // A node the current tree has left may still belong to the last committed index, which
        // must stay readable until the new one is complete. The true result converts to 1, equal
        // to TNC_IDX_DIRTY, so such a node is kept and also counted as dirt below.
        if (!in_use)
            in_use = tnc_in_old_index(fs, lnum, snod->offs);
        // Leaving gap_start alone merges an obsolete node into the surrounding gap. With needed
        // nodes at 0 (188 bytes long) and 296, and an obsolete one at 192, the gap filled is 192
        // to 296.
        if (!in_use)
            continue;
        // A dirty znode gets a new position in this commit, so its old node becomes dirt although
        // its bytes must be kept for now. A clean one remains part of the new index and adds none.
        if (in_use == TNC_IDX_DIRTY)
            dirt += ubifs_align8(snod->len);
        int w = tnc_fill_gap(fs, lnum, gap_start, snod->offs, &dirt);
        if (w < 0) {
            ubifs_scan_free(sleb);
            return w;
        }
        written += w;
        gap_start = ubifs_align8(snod->offs + snod->len);
    }
    ubifs_scan_free(sleb);
    fs->index_leb_len = fs->leb_size;
    int w = tnc_fill_gap(fs, lnum, gap_start, fs->leb_size, &dirt);
    if (w < 0)
        return w;
    written += w;
    // With nothing placed the flash is left untouched. The properties are corrected only if they
    // claim that the whole LEB is free.
    if (!written) {
        ubifs_leb_props lp;
        int err = lprops_read_one(fs, lnum, &lp);
        if (err)
            return err;
        if (lp.free == fs->leb_size) {
            err = lprops_change_one(fs, lnum, fs->leb_size - fs->index_leb_len, dirt, 0, 0, 0);
            if (err)
                return err;
        }
        return 0;
    }
    int err = lprops_change_one(fs, lnum, fs->leb_size - fs->index_leb_len, dirt, 0, 0, 0);
    if (err)
        return err;
    err = ubifs_change_leb(fs, lnum, fs->index_leb_buf, fs->index_leb_len);
    if (err)
        return err;
    return written;
}

static int layout_in_gaps(ubifs_fs* fs, long cnt)
{
    // One slot more than there are index LEBs, for the -1 that ends the list.
    int cap = fs->lst.idx_lebs + 1;
    fs->gap_leb_list = static_cast<int*>(kmalloc_array(size_t(cap), sizeof(int), GFP_NOFS));
    if (!fs->gap_leb_list)
        return -ENOMEM;
    if (!fs->index_leb_buf) {
        fs->index_leb_buf = static_cast<u8*>(kmalloc(size_t(fs->leb_size), GFP_NOFS));
        if (!fs->index_leb_buf)
            return -ENOMEM;
    }
    int used = 0;
    while (true) {
        if (used + 1 >= cap) {
            // The list is full: it can only grow with the index LEBs.
            int want = fs->lst.idx_lebs + 1;
            if (want <= cap)
                break;
            auto* grown = static_cast<int*>(kmalloc_array(size_t(want), sizeof(int), GFP_NOFS));
            if (!grown)
                return -ENOMEM;
            memcpy(grown, fs->gap_leb_list, size_t(used) * sizeof(int));
            kfree(fs->gap_leb_list);
            fs->gap_leb_list = grown;
            cap = want;
        }
        int written = tnc_layout_leb_gaps(fs, &fs->gap_leb_list[used]);
        if (written < 0) {
            // Running out of dirty index LEBs is not final. The estimate assumed largest nodes, so
            // the remaining znodes may still fit into the LEBs already taken;
            // layout_in_empty_space decides, and fails with -ENOSPC itself if they do not.
            if (written != -ENOSPC)
                return written;
            if (!dbg_is_chk_index(fs)) {
                ubifs_warning(fs, "out of space");
                dbg_print_budget(fs, &fs->bi);
            }
            break;
        }
        // A LEB that received nothing is listed too, because it also has to be given back at
        // commit end.
        used++;
        cnt -= written;
        // The loop ends as soon as the znodes still unplaced fit behind the index head and into
        // the LEBs already taken.
        if (lebs_needed(fs, cnt) <= fs->index_leb_cnt)
            break;
    }
    fs->gap_leb_list[used] = -1;
    return 0;
}

// The next of the taken LEBs, in the order the placement took them: the write position goes
// to its start. False when none is left.
static bool next_index_leb(ubifs_fs* fs, int* lnum, int* buf_offs, int* used, int* avail, int buf_len)
{
    // Layout and writing both step through the LEBs here, each starting with index_leb_next at 0,
    // which makes them visit the same LEBs in the same order.
    if (fs->index_leb_next >= fs->index_leb_cnt)
        return false;
    *lnum = fs->index_lebs[fs->index_leb_next++];
    *buf_offs = 0;
    *used = 0;
    *avail = buf_len;
    return true;
}

// ---- In empty space, from the index head.

static int layout_in_empty_space(ubifs_fs* fs)
{
    // Assigns positions without writing, by simulating the buffer arithmetic of write_index. The
    // two loops must stay in step: a change to one alone makes write_index fail with an
    // inconsistent position.
    ubifs_znode* zn = fs->commit_unplaced;
    int lnum = fs->ihead_lnum;
    int buf_offs = fs->ihead_offs;
    if (!zn) {
        fs->expected_ihead_lnum = lnum;
        fs->expected_ihead_offs = buf_offs;
        return 0;
    }
    const int buf_len = commit_buf_len(fs);
    int used = 0, avail = buf_len;
    // The value -1 means that the next node starts a new LEB. Here the first node does not fit
    // behind the index head.
    if (buf_offs + idx_len(fs, zn) > fs->leb_size)
        lnum = -1;
    while (zn) {
        int len = idx_len(fs, zn);
        if (lnum == -1 && !next_index_leb(fs, &lnum, &buf_offs, &used, &avail, buf_len)) {
            ubifs_error(fs, "out of space");
            return -ENOSPC;
        }
        int offs = buf_offs + used;
        zn->lnum = lnum;
        zn->offs = offs;
        zn->len = len;
        ubifs_zbranch* zbr = commit_branch(fs, zn);
        zbr->lnum = lnum;
        zbr->offs = offs;
        zbr->len = len;
        fs->calc_idx_sz += ubifs_align8(len);
        atomic_dec(&fs->dirty_zn_cnt);

        zn = commit_after(fs, zn);
        int next_len = zn ? idx_len(fs, zn) : 0;
        int wlen = used + len;
        used += ubifs_align8(len);
        avail -= ubifs_align8(len);
        bool next_fits = zn && buf_offs + used + next_len <= fs->leb_size;
        if (next_fits && avail > 0)
            continue;
        // A full buffer goes out as exactly buf_len, and the part of the last node beyond it is
        // carried over. With buf_len 4096 and nodes of 1500 bytes (1504 rounded), three nodes give
        // used 4512 and avail -416. After the flush buf_offs is 4096 and used 416, so the next
        // node lands at 4512, right behind the third. When the LEB or the list ends, the length is
        // rounded up to the I/O unit instead.
        int blen = (avail <= 0 && next_fits) ? buf_len : align_io(fs, wlen);
        buf_offs += blen;
        if (zn && buf_offs + next_len <= fs->leb_size) {
            used -= blen;
            if (used < 0)
                used = 0;
            avail = buf_len - used;
            continue;
        }
        // The LEB is finished, or the list is. The bytes between the last node and the end of the
        // I/O unit are reported as dirt: with used 1920 and blen 2048 that is 128.
        int err = lprops_update_one(fs, lnum, fs->leb_size - buf_offs, blen - used, 0, 0);
        if (err)
            return err;
        if (!zn)
            break;
        lnum = -1;
    }
    // Remembered so that write_index can confirm it ended at the same place.
    fs->expected_ihead_lnum = lnum;
    fs->expected_ihead_offs = buf_offs;
    return 0;
}

static void free_commit_arrays(ubifs_fs* fs)
{
    kfree(fs->index_lebs);
    fs->index_lebs = nullptr;
    fs->index_leb_cnt = fs->index_leb_next = 0;
    kfree(fs->index_leb_buf);
    fs->index_leb_buf = nullptr;
}

int ubifs_tnc_commit_start(ubifs_fs* fs, ubifs_zbranch* zroot)
{
    mutex_lock(&fs->tnc_mutex);
    int err = dbg_verify_tnc(fs, 1);
    if (err)
        goto out;
    {
        long cnt = collect_commit_list(fs);
        if (cnt) {
            err = take_index_lebs(fs, cnt);
            // LEBs taken before the shortage are still used: the gaps take the surplus, and
            // layout_in_empty_space then places the rest.
            if (err == -ENOSPC)
                err = layout_in_gaps(fs, cnt);
            if (!err)
                err = layout_in_empty_space(fs);
            if (err) {
                (void)tnc_release_unused_index_lebs(fs);
                free_commit_arrays(fs);
                goto out;
            }
            ubifs_assert(fs, atomic_read(&fs->dirty_zn_cnt) == 0);
            err = tnc_release_unused_index_lebs(fs);
            // The end phase takes the LEBs again from the first, in the same order.
            fs->index_leb_cnt = fs->index_leb_next;
            fs->index_leb_next = 0;
            // This buffer of a whole LEB serves only the gap layout, whose LEBs are already on
            // flash. The end phase uses commit_buf.
            kfree(fs->index_leb_buf);
            fs->index_leb_buf = nullptr;
            if (err)
                goto out;
        }
    }
    // Gap filling consults the old-index tree, so it can be dropped only once placement is over.
    // It is emptied also when there was nothing dirty.
    tnc_free_old_index_tree(fs);
    *zroot = fs->zroot;
    err = save_dirty_idx_lebs(fs);
    if (err)
        goto out;
    spin_lock(&fs->space_lock);
    ubifs_assert(fs, fs->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(fs));
    // The new index size counts from now on, although part of the index is still unwritten: each
    // of its nodes already has reserved space.
    fs->bi.old_idx_sz = fs->calc_idx_sz;
    fs->bi.uncommitted_idx = 0;
    fs->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(fs);
    spin_unlock(&fs->space_lock);
out:
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

static int return_gap_lebs(ubifs_fs* fs)
{
    if (!fs->gap_leb_list)
        return 0;
    int first = 0;
    // The LEBs changed in the gaps have stayed taken since commit start. The loop relies on the
    // closing -1 and continues past an error, returning the first.
    for (int* p = fs->gap_leb_list; *p != -1; p++) {
        int err = lprops_change_one(fs, *p, LPROPS_NC, LPROPS_NC, 0, int(LPROPS_TAKEN), 0);
        if (err && !first)
            first = err;
    }
    kfree(fs->gap_leb_list);
    fs->gap_leb_list = nullptr;
    return first;
}

static int write_index(ubifs_fs* fs)
{
    // Gap nodes are already on flash, so writing starts at the first znode they did not take. This
    // runs without tnc_mutex; the COW flag keeps writers from changing a znode before its node is
    // built.
    ubifs_znode* zn = fs->commit_unplaced;
    if (!zn)
        return 0;
    const int buf_len = commit_buf_len(fs);
    if (!fs->commit_buf) {
        // Room for a full buffer plus the node that crosses its end.
        fs->commit_buf = static_cast<u8*>(kmalloc(size_t(2 * buf_len), GFP_NOFS));
        if (!fs->commit_buf)
            return -ENOMEM;
    }
    u8* buf = fs->commit_buf;
    int lnum = fs->ihead_lnum;
    int buf_offs = fs->ihead_offs;
    int used = 0, avail = buf_len;
    if (buf_offs + idx_len(fs, zn) > fs->leb_size) {
        // The index head moves on, so the LEB it leaves is no longer held as taken.
        int err = lprops_update_one(fs, lnum, LPROPS_NC, 0, 0, int(LPROPS_TAKEN));
        if (err)
            return err;
        lnum = -1;
    }
    while (zn) {
        cond_resched();
        int len = idx_len(fs, zn);
        if (lnum == -1 && !next_index_leb(fs, &lnum, &buf_offs, &used, &avail, buf_len)) {
            ubifs_error(fs, "inconsistent znode posn");
            return -EINVAL;
        }
        int offs = buf_offs + used;
        // The parent's node refers to the position chosen at commit start. Writing anywhere else
        // would leave that reference pointing at the wrong bytes, so a mismatch ends the commit.
        if (lnum != zn->lnum || offs != zn->offs || len != zn->len) {
            ubifs_error(fs, "inconsistent znode posn");
            return -EINVAL;
        }
        int err = build_index_node(fs, buf + used, zn, len);
        if (err)
            return err;
        ubifs_znode* next = commit_after(fs, zn);
        // Writers may copy this znode again from the moment COW is seen clear.
        clear_bit(ZNODE_DIRTY_BIT, &zn->flags);
        // Another CPU that sees COW clear must also see DIRTY clear. In the opposite order this
        // written znode would look like one that was changed since the commit.
        smp_mb();
        clear_bit(ZNODE_COW_BIT, &zn->flags);
        smp_mb();
        zn = next;

        int next_len = zn ? idx_len(fs, zn) : 0;
        int wlen = used + len;
        used += ubifs_align8(len);
        avail -= ubifs_align8(len);
        bool next_fits = zn && buf_offs + used + next_len <= fs->leb_size;
        if (next_fits && avail > 0)
            continue;
        int blen;
        if (avail <= 0 && next_fits) {
            blen = buf_len;
        } else {
            // The last node's own alignment bytes first: a padding node must start where the
            // next node would, at a multiple of 8, or scanning takes it for garbage.
            int end = ubifs_align8(wlen);
            blen = align_io(fs, wlen);
            ubifs_fill_padding(fs, buf + wlen, end - wlen);
            ubifs_fill_padding(fs, buf + end, blen - end);
        }
        err = ubifs_write_leb(fs, lnum, buf, buf_offs, blen);
        if (err)
            return err;
        buf_offs += blen;
        if (!zn)
            break;
        if (buf_offs + next_len > fs->leb_size) {
            err = lprops_update_one(fs, lnum, LPROPS_NC, 0, 0, int(LPROPS_TAKEN));
            if (err)
                return err;
            lnum = -1;
        }
        used -= blen;
        if (used < 0)
            used = 0;
        avail = buf_len - used;
        // Moves the part of the last node that did not go out to the front, where the next write
        // continues it. When nothing is left over, used is 0 and nothing is moved.
        memmove(buf, buf + blen, size_t(used));
    }
    if (lnum != fs->expected_ihead_lnum || buf_offs != fs->expected_ihead_offs) {
        ubifs_error(fs, "inconsistent ihead");
        return -EINVAL;
    }
    fs->ihead_lnum = lnum;
    fs->ihead_offs = buf_offs;
    return 0;
}

void tnc_end_commit_list(ubifs_fs* fs)
{
    ubifs_znode* zn = fs->commit_list;
    if (!zn)
        return;
    do {
        // The successor is read before zn may be freed. The loop condition compares pointer values
        // only, so it still works when the first znode itself has been freed.
        ubifs_znode* next = zn->commit_next;
        if (ubifs_zn_obsolete(zn)) {
            kfree(zn);
        } else {
            zn->commit_next = nullptr;
            // Made clean without the counter; one dirtied again since was taken off it then.
            if (!ubifs_zn_cow(zn)) {
                atomic_inc(&fs->clean_zn_cnt);
                atomic_inc(&ubifs_clean_znodes_total);
            }
        }
        zn = next;
    } while (zn != fs->commit_list);
    fs->commit_list = nullptr;
    fs->commit_unplaced = nullptr;
}

int ubifs_tnc_commit_finish(ubifs_fs* fs)
{
    if (!fs->commit_list)
        return 0;
    // The gap LEBs go back first, since their contents were completed at commit start and do not
    // depend on the writing below.
    int err = return_gap_lebs(fs);
    if (err)
        return err;
    err = write_index(fs);
    if (err)
        return err;
    // The lock is needed from here because writers use the znode flags and list links that are
    // about to change. If an earlier step fails, the function returns with the commit list still
    // in place.
    mutex_lock(&fs->tnc_mutex);
    tnc_end_commit_list(fs);
    kfree(fs->index_lebs);
    fs->index_lebs = nullptr;
    fs->index_leb_cnt = fs->index_leb_next = 0;
    mutex_unlock(&fs->tnc_mutex);
    return 0;
}

}  // namespace varnu

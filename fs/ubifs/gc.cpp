// Garbage collection: the live nodes of a dirty LEB are copied to the collector's journal
// head, the index is repointed at the copies and the LEB is freed (or kept as the reserved
// GC LEB). Index LEBs are emptied by dirtying their index nodes and wait on `idx_gc` for the
// commit that writes the new index elsewhere.
#include "ubifs.h"

#include <varnu/list_sort.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

namespace varnu {

// Moves the collector's head to the reserved LEB. The old head's buffered tail is written out
// first, since the reserved LEB may still hold the originals of nodes in that buffer. Afterwards
// gc_lnum is -1, and a collected LEB must refill it before the next switch.
static int gc_switch_head(ubifs_fs* fs)
{
    ubifs_write_buffer* wbuf = &fs->heads[GCHD].wbuf;
    int gc_lnum = fs->gc_lnum;
    ubifs_assert(fs, gc_lnum != -1);
    int err = ubifs_wbuf_flush(wbuf);
    if (err)
        return err;
    err = ubifs_unmap_leb(fs, gc_lnum);
    if (err)
        return err;
    // Logged before any node is written there, so that replay after an unclean stop knows to read
    // this LEB.
    err = ubifs_log_new_bud(fs, GCHD, gc_lnum, 0);
    if (err)
        return err;
    fs->gc_lnum = -1;
    return ubifs_wbuf_set_position(wbuf, gc_lnum, 0);
}

// Orders data nodes by inode and then block, so a file's blocks lie in sequence after the move:
// inode 5 block 2, inode 5 block 7, inode 6 block 0.
int gc_data_order(void* priv, const list_head* a, const list_head* b)
{
    auto* fs = static_cast<ubifs_fs*>(priv);
    cond_resched();
    if (a == b)
        return 0;
    auto* sa = container_of(a, &ubifs_scan_entry::list);
    auto* sb = container_of(b, &ubifs_scan_entry::list);
    ubifs_assert(fs, key_type(&sa->key) == UBIFS_DATA_KEY);
    ubifs_assert(fs, key_type(&sb->key) == UBIFS_DATA_KEY);
    ubifs_assert(fs, sa->type == UBIFS_DATA_NODE);
    ubifs_assert(fs, sb->type == UBIFS_DATA_NODE);
    u32 inuma = key_inum(&sa->key), inumb = key_inum(&sb->key);
    // Compared rather than subtracted, because the difference of two unsigned 32-bit numbers may
    // not fit the int result.
    if (inuma != inumb)
        return inuma > inumb ? 1 : -1;
    return key_block(&sa->key) > key_block(&sb->key) ? 1 : -1;
}

// Orders inode nodes before entries. Long inode nodes lead so that gc_move_nodes can fill the tail
// of a head LEB with the shorter ones behind them; entries go by the inode number in their key and
// then by name hash.
int gc_nondata_order(void* priv, const list_head* a, const list_head* b)
{
    auto* fs = static_cast<ubifs_fs*>(priv);
    cond_resched();
    if (a == b)
        return 0;
    auto* sa = container_of(a, &ubifs_scan_entry::list);
    auto* sb = container_of(b, &ubifs_scan_entry::list);
    ubifs_assert(fs, key_type(&sa->key) != UBIFS_DATA_KEY && key_type(&sb->key) != UBIFS_DATA_KEY);
    ubifs_assert(fs, sa->type != UBIFS_DATA_NODE && sb->type != UBIFS_DATA_NODE);
    // Inode nodes first, the longer before the shorter.
    if (sa->type == UBIFS_INO_NODE) {
        // Positive when b is longer, which puts b first: lengths 160 and 400 give 240.
        if (sb->type == UBIFS_INO_NODE)
            return sb->len - sa->len;
        return -1;
    }
    if (sb->type == UBIFS_INO_NODE)
        return 1;
    ubifs_assert(fs, key_type(&sa->key) == UBIFS_DENT_KEY || key_type(&sa->key) == UBIFS_XENT_KEY);
    ubifs_assert(fs, key_type(&sb->key) == UBIFS_DENT_KEY || key_type(&sb->key) == UBIFS_XENT_KEY);
    ubifs_assert(fs, sa->type == UBIFS_DENT_NODE || sa->type == UBIFS_XENT_NODE);
    ubifs_assert(fs, sb->type == UBIFS_DENT_NODE || sb->type == UBIFS_XENT_NODE);
    u32 inuma = key_inum(&sa->key), inumb = key_inum(&sb->key);
    if (inuma != inumb)
        return inuma > inumb ? 1 : -1;
    return key_hash(&sa->key) > key_hash(&sb->key) ? 1 : -1;
}

// Drops the nodes the index no longer refers to and sorts the rest: data nodes stay on the
// scan list, the others go to `nondata`. *min gets the length of the shortest live node.
static int gc_sort_nodes(ubifs_fs* fs, ubifs_scan_result* sleb, list_head* nondata, int* min)
{
    *min = INT_MAX;
    // The safe walk is needed because the body may free the current entry or move it to the other
    // list.
    for (ubifs_scan_entry* snod : list_entries_safe(&sleb->nodes, &ubifs_scan_entry::list)) {
        ubifs_assert(fs, snod->type == UBIFS_INO_NODE || snod->type == UBIFS_DATA_NODE ||
                             snod->type == UBIFS_DENT_NODE || snod->type == UBIFS_XENT_NODE ||
                             snod->type == UBIFS_TRUN_NODE || snod->type == UBIFS_AUTH_NODE);
        // The index holds no reference to these nodes, so they are dropped without asking it.
        if (snod->type == UBIFS_TRUN_NODE || snod->type == UBIFS_AUTH_NODE) {
            list_unlink(&snod->list);
            kfree(snod);
            continue;
        }
        int kt = key_type(&snod->key);
        ubifs_assert(fs, kt == UBIFS_DATA_KEY || kt == UBIFS_INO_KEY || kt == UBIFS_DENT_KEY || kt == UBIFS_XENT_KEY);
        // Live means that the index points at this very LEB and offset. A node whose key now leads
        // to a newer copy elsewhere is dropped.
        int live = ubifs_tnc_node_is_live(fs, &snod->key, 0, sleb->lnum, snod->offs, false);
        if (live < 0)
            return live;
        if (!live) {
            list_unlink(&snod->list);
            kfree(snod);
            continue;
        }
        if (snod->len < *min)
            *min = snod->len;
        if (kt != UBIFS_DATA_KEY) {
            list_unlink(&snod->list);
            list_push_back(&snod->list, nondata);
        }
    }
    list_sort(fs, &sleb->nodes, gc_data_order);
    list_sort(fs, nondata, gc_nondata_order);
    int err = dbg_verify_data_order(fs, &sleb->nodes);
    if (err)
        return err;
    return dbg_verify_nondata_order(fs, nondata);
}

// Writes out the buffers of the other heads before a collected LEB is declared free. They may hold
// the newer versions of nodes dropped there as stale, and a power cut could otherwise lose both.
// The GC head is skipped because gc_reclaim_space holds its io_mutex and flushes it separately.
static int gc_flush_other_heads(ubifs_fs* fs)
{
    for (int i = 0; i < fs->head_cnt; i++) {
        if (i == GCHD)
            continue;
        ubifs_write_buffer* wbuf = &fs->heads[i].wbuf;
        int err = ubifs_wbuf_flush_locked(wbuf);
        if (err)
            return err;
    }
    return 0;
}

// Moves one live node to the GC head and repoints the index at the copy.
static int gc_move_one_node(ubifs_fs* fs, int lnum, ubifs_scan_entry* snod, ubifs_write_buffer* wbuf)
{
    cond_resched();
    // The target is read before the append, which moves the buffer on. With offs 4096 and used 512
    // the copy starts at 4608.
    int new_lnum = wbuf->lnum;
    int new_offs = wbuf->offs + wbuf->used;
    int err = ubifs_wbuf_append(wbuf, snod->node, snod->len);
    if (err)
        return err;
    // Key and position are copied out because the entry is freed before the index is updated.
    ubifs_key key = snod->key;
    int offs = snod->offs, len = snod->len;
    list_unlink(&snod->list);
    kfree(snod);
    return ubifs_tnc_move_leaf(fs, &key, lnum, offs, new_lnum, new_offs, len);
}

// Moves the live nodes of leaf LEB `lnum`; the scan list holds its data nodes.
static int gc_move_nodes(ubifs_fs* fs, ubifs_scan_result* sleb, ubifs_write_buffer* wbuf)
{
    list_head nondata;
    list_init(&nondata);
    int min;
    int lnum = sleb->lnum;
    int err = 0;
    if (wbuf->lnum == -1) {
        // The first collection since mount: the GC head starts on the reserved LEB.
        err = gc_switch_head(fs);
        if (err)
            return err;
    }
    err = gc_sort_nodes(fs, sleb, &nondata, &min);
    if (err)
        goto out;
    for (;;) {
        int avail;
        while (!list_empty(&sleb->nodes)) {
            auto* snod = list_first_entry(&sleb->nodes, &ubifs_scan_entry::list);
            // Bytes still in the buffer count as used: leb_size 1000, offs 600 and used 100 leave
            // 300.
            avail = fs->leb_size - wbuf->offs - wbuf->used;
            if (snod->len > avail)
                break;  // data nodes are never skipped: their order matters
            err = gc_move_one_node(fs, lnum, snod, wbuf);
            if (err)
                goto out;
        }
        // The tail that was too small for the next data node is offered to the other nodes: with
        // 300 left, a data node of 400 waits while an inode node of 160 still goes in.
        for (ubifs_scan_entry* snod : list_entries_safe(&nondata, &ubifs_scan_entry::list)) {
            avail = fs->leb_size - wbuf->offs - wbuf->used;
            // min covers both lists, so with less room than that nothing can fit.
            if (avail < min)
                break;
            if (snod->len > avail) {
                // An entry or an inode without inline data: nothing shorter follows.
                if (key_type(&snod->key) == UBIFS_DENT_KEY || snod->len == UBIFS_INO_NODE_SZ)
                    break;
                // An inode node with inline data is passed over for now, as a shorter one may
                // follow it.
                continue;
            }
            err = gc_move_one_node(fs, lnum, snod, wbuf);
            if (err)
                goto out;
        }
        // One switch is enough for the rest, since a fresh LEB has room for the live nodes of a
        // single LEB. It also uses up gc_lnum, so there could be no second one.
        if (list_empty(&sleb->nodes) && list_empty(&nondata))
            break;
        // The rest of the head LEB is wasted.
        err = gc_switch_head(fs);
        if (err)
            goto out;
    }
out:
    // Whatever is left goes back to the scan list, which its owner frees.
    while (!list_empty(&nondata)) {
        // nondata is a local list head, so its entries must leave it before the function returns.
        auto* snod = list_first_entry(&nondata, &ubifs_scan_entry::list);
        list_unlink(&snod->list);
        list_push_back(&snod->list, &sleb->nodes);
    }
    return err;
}

// Marks the index nodes of index LEB `lnum` dirty, so the next commit writes them elsewhere.
static int gc_collect_index_leb(ubifs_fs* fs, ubifs_scan_result* sleb, int lnum)
{
    for (ubifs_scan_entry* snod : list_entries(&sleb->nodes, &ubifs_scan_entry::list)) {
        ubifs_assert(fs, snod->type == UBIFS_IDX_NODE);
        auto* idx = static_cast<ubifs_idx_node*>(snod->node);
        ubifs_key key;
        // An index node carries no key of its own; the key of its first branch and its level lead
        // the index to it.
        key_read(ubifs_idx_branch(fs, idx, 0)->key, &key);
        int level = le16_to_cpu(idx->level);
        int err = ubifs_tnc_dirty_index_node(fs, &key, level, lnum, snod->offs);
        if (err)
            return err;
    }
    // The index last committed still refers to this LEB and recovery would need it, so it is only
    // queued here, not unmapped.
    auto* e = static_cast<ubifs_idx_gc_entry*>(kmalloc(sizeof(ubifs_idx_gc_entry), GFP_NOFS));
    if (!e)
        return -ENOMEM;
    e->lnum = lnum;
    e->unmap_after_commit = 0;
    list_push_front(&e->list, &fs->idx_gc);
    // LPROPS_INDEX goes but LPROPS_TAKEN stays, which keeps searches off the LEB until the commit
    // has ended. The last argument is balanced by the -1 in gc_commit_end.
    int err = lprops_change_one(fs, lnum, fs->leb_size, 0, 0, int(LPROPS_INDEX), 1);
    return err ? err : LEB_RECLAIMED_IDX;
}

// Empties one LEB that the search marked taken, with the GC head's io_mutex held. LEB_RECLAIMED
// means it is free for the caller, LEB_RETAINED that it became the reserved GC LEB and
// LEB_RECLAIMED_IDX that it waits for a commit; negative values are errors.
int gc_collect_leb(ubifs_fs* fs, ubifs_leb_props* lp)
{
    ubifs_write_buffer* wbuf = &fs->heads[GCHD].wbuf;
    int lnum = lp->lnum;
    ubifs_assert(fs, fs->gc_lnum != -1 || wbuf->offs + wbuf->used == 0 || fs->need_recovery);
    ubifs_assert(fs, fs->gc_lnum != lnum);
    ubifs_assert(fs, wbuf->lnum != lnum);

    if (lp->free + lp->dirty == fs->leb_size) {
        // Nothing live: no need to move anything.
        ubifs_assert(fs, !(lp->flags & LPROPS_INDEX));
        if (lp->free != fs->leb_size) {
            // The dirt may be nodes the other heads' unflushed data still supersedes.
            int err = gc_flush_other_heads(fs);
            if (err)
                return err;
            err = lprops_change_one(fs, lnum, fs->leb_size, 0, 0, 0, 0);
            if (err)
                return err;
        }
        int err = ubifs_unmap_leb(fs, lnum);
        if (err)
            return err;
        // Refilling the reserve comes before serving the caller, because the next head switch
        // cannot do without it.
        if (fs->gc_lnum == -1) {
            fs->gc_lnum = lnum;
            return LEB_RETAINED;
        }
        return LEB_RECLAIMED;
    }

    ubifs_scan_result* sleb = ubifs_scan_leb_nodes(fs, lnum, 0, fs->leb_scratch_buf, false);
    if (IS_ERR(sleb))
        return int(PTR_ERR(sleb));
    ubifs_assert(fs, !list_empty(&sleb->nodes));
    int ret;
    auto* first = list_first_entry(&sleb->nodes, &ubifs_scan_entry::list);
    // A LEB holds either index nodes or leaf nodes, so the first node decides how it is emptied.
    if (first->type == UBIFS_IDX_NODE) {
        ret = gc_collect_index_leb(fs, sleb, lnum);
    } else {
        ret = gc_move_nodes(fs, sleb, wbuf);
        if (!ret)
            ret = gc_flush_other_heads(fs);
        if (!ret)
            ret = lprops_change_one(fs, lnum, fs->leb_size, 0, 0, 0, 0);
        // Readers without tnc_mutex compare these around their reads: nodes may have moved.
        smp_wmb();
        // Done even after a failed move, as some nodes may have been repointed by then. gced_leb
        // is written first, so a reader that sees the new gc_sequence can tell which LEB was
        // affected.
        fs->gced_leb = lnum;
        smp_wmb();
        fs->gc_sequence++;
        smp_wmb();
        if (!ret) {
            if (fs->gc_lnum == -1) {
                // Not unmapped yet, since the copies may still be in the write buffer. Both
                // gc_switch_head and the end of gc_reclaim_space flush before they unmap it.
                fs->gc_lnum = lnum;
                ret = LEB_RETAINED;
            } else {
                // The copies must reach the flash before the originals go, or a power cut between
                // the two would lose them.
                ret = ubifs_wbuf_flush(wbuf);
                if (!ret)
                    ret = ubifs_unmap_leb(fs, lnum);
                if (!ret)
                    ret = LEB_RECLAIMED;
            }
        }
    }
    ubifs_scan_free(sleb);
    return ret;
}

// Clears LPROPS_TAKEN and nothing else, so that searches can find the LEB again.
static int gc_give_back(ubifs_fs* fs, int lnum)
{
    return lprops_change_one(fs, lnum, LPROPS_NC, LPROPS_NC, 0, int(LPROPS_TAKEN), 0);
}

// Collects one LEB after another until one is wholly free, and returns its number, still marked
// taken. -EAGAIN tells the caller to commit and retry; -ENOSPC means that no space was found. A
// non-zero anyway keeps the search from asking for empty or freeable LEBs.
int gc_reclaim_space(ubifs_fs* fs, int anyway)
{
    ubifs_write_buffer* wbuf = &fs->heads[GCHD].wbuf;
    // Getting the lock for writing proves that nobody holds it, although the caller must.
    if (down_write_trylock(&fs->commit_sem)) {
        up_write(&fs->commit_sem);
        ubifs_error(fs, "commit lock is not locked!");
        ubifs_assert(fs, 0);
    }
    ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
    if (ubifs_commit_due_for_gc(fs))
        return -EAGAIN;

    mutex_lock(&wbuf->io_mutex);
    if (fs->ro_error) {
        mutex_unlock(&wbuf->io_mutex);
        return -EROFS;
    }
    ubifs_assert(fs, !wbuf->used);

    int ret = 0;
    int taken = -1;  // a LEB the search gave us and we have not given back
    int min_space = fs->dead_wm;
    for (int i = 0;; i++) {
        cond_resched();
        if (ubifs_commit_due_for_gc(fs)) {
            ret = -EAGAIN;
            break;
        }
        // After this many rounds a commit, which releases the waiting index LEBs, promises more
        // than further copying.
        if (i > GC_SOFT_LEB_LIMIT && !list_empty(&fs->idx_gc)) {
            ubifs_commit_demand(fs);
            ret = -EAGAIN;
            break;
        }
        if (i > GC_HARD_LEB_LIMIT) {
            ret = -ENOSPC;
            break;
        }
        ubifs_leb_props lp;
        ret = find_leb_for_gc(fs, &lp, min_space, anyway ? 0 : 1);
        if (ret)
            break;
        taken = lp.lnum;
        // A head without a LEB counts as having no room, so whatever the first collection leaves
        // free is a gain.
        int space_before = wbuf->lnum == -1 ? 0 : fs->leb_size - wbuf->offs - wbuf->used;
        ret = gc_collect_leb(fs, &lp);
        if (ret < 0) {
            // -EAGAIN is not a failure: the LEB goes back and the loop ends normally. Other errors
            // switch the file system to read-only at out.
            if (ret == -EAGAIN) {
                int err = gc_give_back(fs, lp.lnum);
                taken = -1;
                if (err)
                    ret = err;
                break;
            }
            goto out;
        }
        taken = -1;
        if (ret == LEB_RECLAIMED) {
            ret = lp.lnum;
            break;
        }
        // This LEB is unusable before a commit, but the loop tries further LEBs before asking for
        // one.
        if (ret == LEB_RECLAIMED_IDX)
            continue;
        ubifs_assert(fs, ret == LEB_RETAINED);
        int space_after = fs->leb_size - wbuf->offs - wbuf->used;
        if (space_after > space_before) {
            // The head gained room: look at dirtier LEBs again.
            min_space = max(min_space / 2, fs->dead_wm);
        } else if (i >= GC_SOFT_LEB_LIMIT) {
            // Without a gain the search must offer twice the reclaimable space. With dead_wm 100
            // and dark_wm 500, min_space climbs 100, 200, 400, 500, and each gain halves it again,
            // down to 100 at the lowest.
            min_space = min(min_space * 2, fs->dark_wm);
        }
    }
    // A commit will turn the LEBs on idx_gc into free space, so running out is not final yet.
    if (ret == -ENOSPC && !list_empty(&fs->idx_gc)) {
        ubifs_commit_demand(fs);
        ret = -EAGAIN;
    }
    {
        // Leaves the buffer empty, as the next call asserts, and only then unmaps the reserved
        // LEB, whose nodes were copied through that buffer.
        int err = ubifs_wbuf_flush(wbuf);
        if (!err && fs->gc_lnum != -1)
            err = ubifs_unmap_leb(fs, fs->gc_lnum);
        if (err) {
            ret = err;
            goto out;
        }
    }
    mutex_unlock(&wbuf->io_mutex);
    return ret;

out:
    ubifs_assert(fs, ret < 0);
    ubifs_assert(fs, ret != -ENOSPC && ret != -EAGAIN);
    (void)ubifs_wbuf_flush(wbuf);
    ubifs_switch_to_ro_once(fs, ret);
    mutex_unlock(&wbuf->io_mutex);
    if (taken != -1)
        (void)gc_give_back(fs, taken);
    return ret;
}

// Prepares for a commit under lprops_lock: freeable LEBs are unmapped at once, while index LEBs
// with nothing live are queued until the commit has ended. On an error the work already done stays
// done.
int gc_commit_start(ubifs_fs* fs)
{
    int err = 0;
    lprops_lock(fs);
    for (;;) {
        const ubifs_leb_props* lp = lprops_first_freeable(fs);
        if (!lp)
            break;
        ubifs_assert(fs, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(fs, !(lp->flags & LPROPS_INDEX));
        err = ubifs_unmap_leb(fs, lp->lnum);
        if (err)
            goto out;
        // Recording the LEB as wholly free takes it out of the freeable category; otherwise the
        // loop would get the same LEB again.
        lp = lprops_change(fs, lp, fs->leb_size, 0, int(lp->flags), 0);
        if (IS_ERR(lp)) {
            err = int(PTR_ERR(lp));
            goto out;
        }
        ubifs_assert(fs, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(fs, !(lp->flags & LPROPS_INDEX));
    }
    // Index LEBs collected after this point keep 0 and wait for the following commit.
    for (ubifs_idx_gc_entry* e : list_entries(&fs->idx_gc, &ubifs_idx_gc_entry::list))
        e->unmap_after_commit = 1;
    for (;;) {
        const ubifs_leb_props* lp = lprops_first_frdi_idx(fs);
        if (!lp)
            break;
        // Allocated before the record is changed, so that running out of memory leaves this LEB as
        // it was.
        auto* e = static_cast<ubifs_idx_gc_entry*>(kmalloc(sizeof(ubifs_idx_gc_entry), GFP_NOFS));
        if (!e) {
            err = -ENOMEM;
            goto out;
        }
        ubifs_assert(fs, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(fs, lp->flags & LPROPS_INDEX);
        // The OR sets LPROPS_TAKEN and the XOR clears LPROPS_INDEX. That works only because the
        // flag is set, as asserted above; otherwise the XOR would set it.
        int flags = int((lp->flags | LPROPS_TAKEN) ^ LPROPS_INDEX);
        lp = lprops_change(fs, lp, fs->leb_size, 0, flags, 1);
        if (IS_ERR(lp)) {
            err = int(PTR_ERR(lp));
            kfree(e);
            goto out;
        }
        ubifs_assert(fs, lp->flags & LPROPS_TAKEN);
        ubifs_assert(fs, !(lp->flags & LPROPS_INDEX));
        e->lnum = lp->lnum;
        e->unmap_after_commit = 1;
        list_push_front(&e->list, &fs->idx_gc);
    }
out:
    lprops_unlock(fs);
    return err;
}

// Releases the LEBs marked by gc_commit_start, which the newly committed index no longer needs.
// The GC head's io_mutex keeps gc_reclaim_space from changing idx_gc meanwhile. The first error
// ends the walk, and the entries not yet released stay listed.
int gc_commit_end(ubifs_fs* fs)
{
    ubifs_write_buffer* wbuf = &fs->heads[GCHD].wbuf;
    int err = 0;
    mutex_lock(&wbuf->io_mutex);
    for (ubifs_idx_gc_entry* e : list_entries_safe(&fs->idx_gc, &ubifs_idx_gc_entry::list)) {
        if (!e->unmap_after_commit)
            continue;
        err = ubifs_unmap_leb(fs, e->lnum);
        if (err)
            break;
        // Only after the unmap may searches see the LEB again, so LPROPS_TAKEN is cleared last.
        err = lprops_change_one(fs, e->lnum, LPROPS_NC, LPROPS_NC, 0, int(LPROPS_TAKEN), -1);
        if (err)
            break;
        list_unlink(&e->list);
        kfree(e);
    }
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

// Removes one entry and returns its LEB, which stays taken, or -ENOSPC if the list is empty.
// idx_gc_cnt is left to the caller, who passes -1 to lprops_change.
int gc_idx_list_take(ubifs_fs* fs)
{
    if (list_empty(&fs->idx_gc))
        return -ENOSPC;
    auto* e = list_first_entry(&fs->idx_gc, &ubifs_idx_gc_entry::list);
    int lnum = e->lnum;
    list_unlink(&e->list);
    kfree(e);
    return lnum;
}

// Frees the entries without touching the LEBs or their records. No lprops_change runs here to
// adjust idx_gc_cnt, so it is lowered by hand.
void gc_idx_list_destroy(ubifs_fs* fs)
{
    while (!list_empty(&fs->idx_gc)) {
        auto* e = list_first_entry(&fs->idx_gc, &ubifs_idx_gc_entry::list);
        list_unlink(&e->list);
        kfree(e);
        fs->idx_gc_cnt--;
    }
}

}  // namespace varnu

// Handing main-area LEBs out: a LEB with free space for a journal head, a LEB worth
// garbage-collecting, an empty LEB for the index commit, a dirty index LEB whose gaps the index
// commit fills. Each search looks at the categories first (heap tops, lists), then at the
// records that fell out of full heaps, and only then scans the LPT on flash, resuming after the
// LEB where the previous scan stopped. A LEB handed out is LPROPS_TAKEN until its user is done.
//
// The searches keep the index's budgeted reserve: empty and freeable LEBs go out only while
// more of them exist than the index still needs.
#include "lpt_local.h"

#include <varnu/sort.h>

namespace varnu {

// Whether a record a scan met is worth keeping in memory.
static bool lprops_worth_keeping(ubifs_fs* fs, const ubifs_leb_props* lprops)
{
    int cat = int(lprops->flags & LPROPS_CAT_BITS);
    switch (cat) {
    case LPROPS_CAT_DIRTY:
    case LPROPS_CAT_DIRTY_IDX:
    case LPROPS_CAT_FREE: {
        // Categories count from 1 and cat_heaps from 0, hence cat - 1; only categories that have a
        // heap may reach this line. While the heap has room the record is kept whatever its space.
        const ubifs_cat_heap& heap = fs->cat_heaps[cat - 1];
        if (heap.cnt < heap.max_cnt)
            return true;
        return lprops->free + lprops->dirty >= fs->dark_wm;
    }
    case LPROPS_CAT_EMPTY:
        // Empty and freeable LEBs are kept only until lsave_cnt of them are known. With 5 empty, 2
        // freeable, 1 taken and lsave_cnt 8, 6 < 8 keeps the record.
        return fs->lst.empty_lebs + fs->freeable_cnt - fs->lst.taken_empty_lebs < fs->lsave_cnt;
    case LPROPS_CAT_FREEABLE:
    case LPROPS_CAT_FRDI_IDX:
        return true;
    default:
        return false;
    }
}

// The shared shape of the scan callbacks: skip taken LEBs, keep what is worth it, stop at the
// first that qualifies.
template <bool (*Qualifies)(ubifs_fs*, const ubifs_leb_props*, const leb_search_args*)>
static int search_cb(ubifs_fs* fs, const ubifs_leb_props* lprops, int in_tree, void* data)
{
    auto* args = static_cast<leb_search_args*>(data);
    // Tested before all else, so a LEB still in use is neither kept nor handed out twice.
    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_GO_ON;
    // Worked out even for a record that will not qualify: it has been read already, and keeping it
    // may spare a later search the scan.
    int keep = !in_tree && lprops_worth_keeping(fs, lprops) ? LPT_SCAN_KEEP : LPT_SCAN_GO_ON;
    if (!Qualifies(fs, lprops, args))
        return keep;
    // scan_for reads the result from args->lnum. The match is kept whatever lprops_worth_keeping
    // said, because its record is about to be changed in the tree.
    args->lnum = lprops->lnum;
    return LPT_SCAN_KEEP | LPT_SCAN_DONE;
}

// Accepts a LEB for collection. With leb_size 1000, dead_wm 50 and min_space 100, free 300 and
// dirty 20 fails for lack of dirt, free 80 and dirty 60 passes, and free 1000 and dirty 0 passes
// only with pick_free.
static bool dirty_qualifies(ubifs_fs* fs, const ubifs_leb_props* lp, const leb_search_args* args)
{
    if (lp->free + lp->dirty < args->min_space)
        return false;
    if (args->exclude_index && (lp->flags & LPROPS_INDEX))
        return false;
    if (lp->free + lp->dirty == fs->leb_size)
        return args->pick_free;
    return lp->dirty >= fs->dead_wm;
}

// Only free space counts here, because a journal head appends at offset leb_size - free and cannot
// reuse dirt in place.
static bool free_qualifies(ubifs_fs* fs, const ubifs_leb_props* lp, const leb_search_args* args)
{
    if (lp->flags & LPROPS_INDEX)
        return false;
    if (lp->free < args->min_space)
        return false;
    if (!args->pick_free && lp->free == fs->leb_size)
        return false;
    // A freeable LEB with dirt must be unmapped first: garbage collection's job.
    return !(lp->free + lp->dirty == fs->leb_size && lp->dirty > 0);
}

// Takes any non-index LEB with nothing live in it. Dirt does not matter, since
// find_empty_leb_for_index unmaps the LEB before it is used.
static bool idx_qualifies(ubifs_fs* fs, const ubifs_leb_props* lp, const leb_search_args*)
{
    return !(lp->flags & LPROPS_INDEX) && lp->free + lp->dirty == fs->leb_size;
}

// The same tests as usable_dirty_idx, except that search_cb has already dealt with LPROPS_TAKEN.
static bool dirty_idx_qualifies(ubifs_fs* fs, const ubifs_leb_props* lp, const leb_search_args*)
{
    return (lp->flags & LPROPS_INDEX) && lp->free + lp->dirty >= fs->min_idx_node_sz;
}

// The wrappers give the scan plain functions of type lpt_scan_cb. Their data pointer must be a
// leb_search_args, because search_cb casts it to that.
static int find_dirty_scan_cb(ubifs_fs* fs, const ubifs_leb_props* lp, int in_tree, void* data)
{
    return search_cb<dirty_qualifies>(fs, lp, in_tree, data);
}
static int find_free_scan_cb(ubifs_fs* fs, const ubifs_leb_props* lp, int in_tree, void* data)
{
    return search_cb<free_qualifies>(fs, lp, in_tree, data);
}
static int find_idx_scan_cb(ubifs_fs* fs, const ubifs_leb_props* lp, int in_tree, void* data)
{
    return search_cb<idx_qualifies>(fs, lp, in_tree, data);
}
static int find_dirty_idx_scan_cb(ubifs_fs* fs, const ubifs_leb_props* lp, int in_tree, void* data)
{
    return search_cb<dirty_idx_qualifies>(fs, lp, in_tree, data);
}

// The last stage of a search: the LPT on flash from after lscan_lnum. Returns the record in the
// tree, made dirty, or an ERR_PTR.
static const ubifs_leb_props* scan_for(ubifs_fs* fs, lpt_scan_cb cb, leb_search_args* args)
{
    if (fs->pnodes_in_memory >= fs->pnode_cnt)
        return ERR_PTR<const ubifs_leb_props>(-ENOSPC);  // every record is in the categories already
    // -1 lies outside the main area, so a scan that reported success without a match would end in
    // -EINVAL below.
    args->lnum = -1;
    int err = ubifs_lpt_scan(fs, -1, fs->lscan_lnum, cb, args);
    if (err)
        return ERR_PTR<const ubifs_leb_props>(err);
    ubifs_assert(fs, args->lnum >= fs->main_first && args->lnum < fs->leb_cnt);
    if (args->lnum < fs->main_first || args->lnum >= fs->leb_cnt)
        return ERR_PTR<const ubifs_leb_props>(-EINVAL);
    // Moving the resume point to the match spreads successive scans over the main area. A failed
    // scan leaves it where it was.
    fs->lscan_lnum = args->lnum;
    // The record has to be modifiable, as the callers go on to set LPROPS_TAKEN. They hold
    // lprops_lock from before the scan until that is done.
    const ubifs_leb_props* lprops = ubifs_lpt_lookup_dirty(fs, args->lnum);
    if (IS_ERR(lprops))
        return lprops;
    ubifs_assert(fs, lprops->lnum == args->lnum);
    ubifs_assert(fs, !(lprops->flags & LPROPS_TAKEN));
    return lprops;
}

// The heap keeps its largest record at the root, so looking at arr[0] is enough; null means the
// heap is empty.
static const ubifs_leb_props* heap_top(ubifs_fs* fs, int cat)
{
    const ubifs_cat_heap& heap = fs->cat_heaps[cat - 1];
    return heap.cnt ? heap.arr[0] : nullptr;
}

// The first record of a heap (array order) or of a list that passes the test.
template <typename Test>
static const ubifs_leb_props* first_in_heap(ubifs_fs* fs, int cat, Test test)
{
    const ubifs_cat_heap& heap = fs->cat_heaps[cat - 1];
    // Heap order is not sorted order: the result passes the test but need not be the best that
    // does.
    for (int i = 0; i < heap.cnt; i++) {
        if (test(heap.arr[i]))
            return heap.arr[i];
    }
    return nullptr;
}

template <typename Test>
static const ubifs_leb_props* first_in_list(list_head* head, Test test)
{
    for (ubifs_leb_props* lp : list_entries(head, &ubifs_leb_props::list)) {
        if (test(lp))
            return lp;
    }
    return nullptr;
}

// The later stages of the search for garbage collection, used once the heap tops have yielded
// nothing. The result is not yet marked taken.
static const ubifs_leb_props* scan_for_dirty(ubifs_fs* fs, int min_space, int pick_free, int exclude_index)
{
    const ubifs_leb_props* lp = first_in_heap(fs, LPROPS_CAT_FREE, [&](const ubifs_leb_props* p) {
        return p->free + p->dirty >= min_space && p->dirty >= fs->dead_wm;
    });
    if (lp)
        return lp;
    // Uncategorised LEBs may be taken or belong to the index, so unlike the heap pass above this
    // one checks the flags.
    lp = first_in_list(&fs->cat_list_none, [&](const ubifs_leb_props* p) {
        if (p->flags & LPROPS_TAKEN)
            return false;
        if (p->free + p->dirty < min_space)
            return false;
        if (exclude_index && (p->flags & LPROPS_INDEX))
            return false;
        return p->dirty >= fs->dead_wm;
    });
    if (lp)
        return lp;
    leb_search_args args{min_space, pick_free, exclude_index, -1};
    lp = scan_for(fs, find_dirty_scan_cb, &args);
    if (!IS_ERR(lp)) {
        ubifs_assert(fs, lp->free + lp->dirty >= min_space);
        ubifs_assert(fs, !exclude_index || !(lp->flags & LPROPS_INDEX));
    }
    return lp;
}

// Chooses the LEB to collect next, marks it taken and copies its record to ret_lp, which is
// written only on success. A pick_free of 0 does not ask for empty or freeable LEBs, 1 allows them
// if the index reserve permits, and 2 also rules out index LEBs.
int find_leb_for_gc(ubifs_fs* fs, ubifs_leb_props* ret_lp, int min_space, int pick_free)
{
    int exclude_index = pick_free == 2;
    const ubifs_leb_props* lp = nullptr;
    int err = 0;
    lprops_lock(fs);

    if (pick_free) {
        // LEBs waiting on idx_gc count as well: the next commit turns them into empty ones that
        // can serve the index.
        int lebs = fs->lst.empty_lebs + fs->idx_gc_cnt + fs->freeable_cnt - fs->lst.taken_empty_lebs;
        int rsvd = 0;
        // With min_idx_lebs 12 and idx_lebs 9 the reserve is 3: of 4 LEBs one may go out, of 3
        // none. Index LEBs are left alone then, since what they yield would be owed to the index
        // anyway.
        if (fs->bi.min_idx_lebs >= fs->lst.idx_lebs) {
            rsvd = fs->bi.min_idx_lebs - fs->lst.idx_lebs;
            exclude_index = 1;
        }
        if (rsvd < lebs) {
            // Empty before freeable, because gc_collect_leb must flush the other heads before it
            // can unmap a freeable LEB.
            lp = lprops_first_empty(fs);
            if (!lp)
                lp = lprops_first_freeable(fs);
        } else {
            pick_free = 0;  // the rest belongs to the index
        }
    } else {
        exclude_index = fs->bi.min_idx_lebs >= fs->lst.idx_lebs;
    }

    if (!lp) {
        // A collected index LEB is of no use until a commit has run, so it competes only if it
        // offers at least half_leb as well as min_space.
        const ubifs_leb_props* idx_lp = heap_top(fs, LPROPS_CAT_DIRTY_IDX);
        if (idx_lp && (exclude_index || idx_lp->free + idx_lp->dirty < min_space ||
                       idx_lp->free + idx_lp->dirty < fs->half_leb))
            idx_lp = nullptr;
        const ubifs_leb_props* dirty_lp = heap_top(fs, LPROPS_CAT_DIRTY);
        if (dirty_lp && dirty_lp->free + dirty_lp->dirty < min_space)
            dirty_lp = nullptr;
        // The top with more reclaimable space wins and a tie goes to the index LEB: 700 beats 600,
        // while 600 against 600 picks the index one.
        if (idx_lp && dirty_lp)
            lp = idx_lp->free + idx_lp->dirty >= dirty_lp->free + dirty_lp->dirty ? idx_lp : dirty_lp;
        else
            lp = idx_lp ? idx_lp : dirty_lp;
        if (lp)
            ubifs_assert(fs, lp->free + lp->dirty >= fs->dead_wm);
    }
    if (!lp) {
        lp = scan_for_dirty(fs, min_space, pick_free, exclude_index);
        if (IS_ERR(lp)) {
            err = int(PTR_ERR(lp));
            goto out;
        }
        ubifs_assert(fs, lp->dirty >= fs->dead_wm || (pick_free && lp->free + lp->dirty == fs->leb_size));
    }

    // Marked before the lock is dropped, so no other search can pick it. The change returns the
    // record to use from here on, or an error.
    lp = lprops_change(fs, lp, LPROPS_NC, LPROPS_NC, int(lp->flags | LPROPS_TAKEN), 0);
    if (IS_ERR(lp)) {
        err = int(PTR_ERR(lp));
        goto out;
    }
    // The caller gets a copy because the record in the tree may change once the lock is released.
    memcpy(ret_lp, lp, sizeof(*ret_lp));
out:
    lprops_unlock(fs);
    return err;
}

// With squeeze a partly used LEB is tried before an empty one, which saves empty LEBs; without it
// the empty one comes first if pick_free allows. The caller holds lprops_lock and marks the result
// taken.
static const ubifs_leb_props* do_find_free_space(ubifs_fs* fs, int min_space, int pick_free, int squeeze)
{
    const ubifs_leb_props* lp;
    if (squeeze) {
        lp = lprops_first_free(fs);
        if (lp && lp->free >= min_space)
            return lp;
    }
    if (pick_free) {
        lp = lprops_first_empty(fs);
        if (lp)
            return lp;
    }
    if (!squeeze) {
        lp = lprops_first_free(fs);
        if (lp && lp->free >= min_space)
            return lp;
    }
    // A LEB filed as dirty may still have enough free space at its end, so only p->free is
    // compared.
    lp = first_in_heap(fs, LPROPS_CAT_DIRTY, [&](const ubifs_leb_props* p) { return p->free >= min_space; });
    if (lp)
        return lp;
    lp = first_in_list(&fs->cat_list_none, [&](const ubifs_leb_props* p) {
        return !(p->flags & (LPROPS_TAKEN | LPROPS_INDEX)) && p->free >= min_space;
    });
    if (lp)
        return lp;
    leb_search_args args{min_space, pick_free, 0, -1};
    lp = scan_for(fs, find_free_scan_cb, &args);
    if (!IS_ERR(lp)) {
        ubifs_assert(fs, lp->free >= min_space);
        ubifs_assert(fs, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(fs, !(lp->flags & LPROPS_INDEX));
    }
    return lp;
}

// Finds room for a journal head. Returns the LEB and sets *offs to where writing may start: with
// leb_size 1000 and free 400 that is 600.
int find_free_space_leb(ubifs_fs* fs, int min_space, int* offs, int squeeze)
{
    int pick_free = 0;
    int lnum;
    lprops_lock(fs);
    int rsvd = fs->bi.min_idx_lebs - fs->lst.idx_lebs;
    if (rsvd < 0)
        rsvd = 0;
    int lebs = fs->lst.empty_lebs + fs->freeable_cnt + fs->idx_gc_cnt - fs->lst.taken_empty_lebs;
    // Freeable and idx_gc LEBs count towards the reserve, but only an empty LEB can be held here,
    // so an unclaimed one must exist too.
    if (rsvd < lebs && fs->lst.empty_lebs - fs->lst.taken_empty_lebs > 0) {
        // Hold an empty LEB for this search against budgeting until it is marked taken.
        pick_free = 1;
        fs->lst.taken_empty_lebs++;
    }
    const ubifs_leb_props* lp = do_find_free_space(fs, min_space, pick_free, squeeze);
    if (!IS_ERR(lp))
        lp = lprops_change(fs, lp, LPROPS_NC, LPROPS_NC, int(lp->flags | LPROPS_TAKEN), 0);
    // The hold ends on success and failure alike; left in place, it would make one empty LEB look
    // taken for good.
    if (pick_free)
        fs->lst.taken_empty_lebs--;
    if (IS_ERR(lp)) {
        lprops_unlock(fs);
        return int(PTR_ERR(lp));
    }
    // Number and offset are read under the lock, because the record may change after it.
    lnum = lp->lnum;
    *offs = fs->leb_size - lp->free;
    lprops_unlock(fs);

    if (*offs == 0) {
        // An empty LEB may still hold stale data from before its last use: start it afresh.
        int err = ubifs_unmap_leb(fs, lnum);
        if (err)
            return err;
    }
    ubifs_assert(fs, *offs <= fs->leb_size - min_space);
    return lnum;
}

// Supplies a LEB the index commit can write from offset 0. It does not check the reserve, which
// exists for this very user. The record is set to wholly free, taken and index before the unmap,
// and both flags are cleared again if the unmap fails.
int find_empty_leb_for_index(ubifs_fs* fs)
{
    int err = 0;
    lprops_lock(fs);
    const ubifs_leb_props* lp = lprops_first_empty(fs);
    if (!lp)
        lp = lprops_first_freeable(fs);
    if (!lp) {
        // A scan can help only if some records are in no category or the counters show an
        // unclaimed empty LEB. Otherwise the answer is -ENOSPC without reading the flash.
        if (fs->in_a_category_cnt != fs->main_lebs || fs->lst.empty_lebs - fs->lst.taken_empty_lebs > 0) {
            ubifs_assert(fs, fs->freeable_cnt == 0);
            leb_search_args args{0, 0, 0, -1};
            lp = scan_for(fs, find_idx_scan_cb, &args);
            if (!IS_ERR(lp)) {
                ubifs_assert(fs, lp->free + lp->dirty == fs->leb_size);
                ubifs_assert(fs, !(lp->flags & LPROPS_TAKEN));
                ubifs_assert(fs, !(lp->flags & LPROPS_INDEX));
            }
        } else {
            lp = ERR_PTR<const ubifs_leb_props>(-ENOSPC);
        }
    }
    if (!IS_ERR(lp))
        lp = lprops_change(fs, lp, fs->leb_size, 0, int(lp->flags | LPROPS_TAKEN | LPROPS_INDEX), 0);
    if (IS_ERR(lp)) {
        err = int(PTR_ERR(lp));
        lprops_unlock(fs);
        return err;
    }
    int lnum = lp->lnum;
    lprops_unlock(fs);

    err = ubifs_unmap_leb(fs, lnum);
    if (err) {
        (void)lprops_change_one(fs, lnum, LPROPS_NC, LPROPS_NC, 0, int(LPROPS_TAKEN | LPROPS_INDEX), 0);
        return err;
    }
    return lnum;
}

// Ascending by reclaimable space, so that popping from the end yields the best first: 300, 900,
// 500 becomes 300, 500, 900 and 900 is used first.
static int dirty_idx_order(const void* a, const void* b)
{
    const ubifs_leb_props* x = static_cast<const ubifs_dirty_idx_entry*>(a)->lp;
    const ubifs_leb_props* y = static_cast<const ubifs_dirty_idx_entry*>(b)->lp;
    int xs = x->free + x->dirty;
    int ys = y->free + y->dirty;
    return xs < ys ? -1 : xs > ys ? 1 : 0;
}

// Notes the dirty index LEBs while the heap still shows them, so dirty_idx_for_commit can draw on
// them later however the heap changes. At most max_cnt entries are stored.
int save_dirty_idx_lebs(ubifs_fs* fs)
{
    lprops_lock(fs);
    ubifs_dirty_idx_snapshot& snap = fs->dirty_idx_snapshot;
    const ubifs_cat_heap& heap = fs->cat_heaps[LPROPS_CAT_DIRTY_IDX - 1];
    snap.cnt = min(heap.cnt, snap.max_cnt);
    for (int i = 0; i < snap.cnt; i++)
        snap.arr[i].lp = heap.arr[i];
    sort(snap.arr, size_t(snap.cnt), sizeof(ubifs_dirty_idx_entry), dirty_idx_order, nullptr);
    // The numbers are filled in after sorting, as the comparison works on lp. Later only lnum is
    // used, because by then the records may have been replaced.
    for (int i = 0; i < snap.cnt; i++)
        snap.arr[i].lnum = snap.arr[i].lp->lnum;
    lprops_unlock(fs);
    return 0;
}

static bool usable_dirty_idx(ubifs_fs* fs, const ubifs_leb_props* lp)
{
    return (lp->flags & LPROPS_INDEX) && !(lp->flags & LPROPS_TAKEN) && lp->free + lp->dirty >= fs->min_idx_node_sz;
}

// The dirty index LEB for the index commit: from the snapshot, then the categories, then the
// flash; returns the LEB taken, or an ERR_PTR.
static const ubifs_leb_props* dirty_idx_for_commit(ubifs_fs* fs)
{
    ubifs_dirty_idx_snapshot& snap = fs->dirty_idx_snapshot;
    while (snap.cnt > 0) {
        // Popping uses the entry up whatever becomes of it, so a rejected LEB is not tried again.
        int lnum = snap.arr[--snap.cnt].lnum;
        const ubifs_leb_props* lp = ubifs_lpt_lookup_clean(fs, lnum);
        if (IS_ERR(lp)) {
            if (PTR_ERR(lp) == -ENOSPC)
                break;
            return lp;
        }
        // The snapshot may be out of date: since it was made the LEB may have been taken or have
        // left the index.
        if (!(lp->flags & LPROPS_INDEX) || (lp->flags & LPROPS_TAKEN))
            continue;
        lp = lprops_change(fs, lp, LPROPS_NC, LPROPS_NC, int(lp->flags | LPROPS_TAKEN), 0);
        if (IS_ERR(lp))
            return lp;
        ubifs_assert(fs, lp->flags & LPROPS_TAKEN);
        ubifs_assert(fs, lp->flags & LPROPS_INDEX);
        return lp;
    }

    auto test = [fs](const ubifs_leb_props* p) { return usable_dirty_idx(fs, p); };
    const ubifs_leb_props* lp = first_in_heap(fs, LPROPS_CAT_DIRTY_IDX, test);
    if (!lp)
        lp = first_in_list(&fs->cat_list_frdi_idx, test);
    if (!lp)
        lp = first_in_list(&fs->cat_list_none, test);
    if (!lp) {
        leb_search_args args{0, 0, 0, -1};
        lp = scan_for(fs, find_dirty_idx_scan_cb, &args);
        if (IS_ERR(lp))
            return lp;
        ubifs_assert(fs, lp->free + lp->dirty >= fs->min_idx_node_sz);
        ubifs_assert(fs, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(fs, lp->flags & LPROPS_INDEX);
    }
    // Set for hits from the heap and lists too, so the next scan resumes after this LEB whichever
    // stage found it.
    fs->lscan_lnum = lp->lnum;
    return lprops_change(fs, lp, LPROPS_NC, LPROPS_NC, int(lp->flags | LPROPS_TAKEN), 0);
}

// Returns the number of a LEB marked taken, or a negative error. Only -ENOSPC leads on to the
// idx_gc list; other errors go straight to the caller.
int find_dirty_idx_leb_for_commit(ubifs_fs* fs)
{
    lprops_lock(fs);
    const ubifs_leb_props* lp = dirty_idx_for_commit(fs);
    if (IS_ERR(lp) && PTR_ERR(lp) == -ENOSPC) {
        // A LEB garbage collection emptied of index nodes, due to be unmapped after this commit,
        // is reused by it instead.
        lp = ERR_PTR<const ubifs_leb_props>(-ENOSPC);
        int lnum = gc_idx_list_take(fs);
        if (lnum >= 0) {
            lp = ubifs_lpt_lookup_dirty(fs, lnum);
            // The LEB is still taken from its collection, so only LPROPS_INDEX is put back. The -1
            // undoes the 1 passed when it joined idx_gc.
            if (!IS_ERR(lp))
                lp = lprops_change(fs, lp, LPROPS_NC, LPROPS_NC, int(lp->flags | LPROPS_INDEX), -1);
        } else if (lnum != -ENOSPC) {
            lp = ERR_PTR<const ubifs_leb_props>(lnum);
        }
    }
    int ret = IS_ERR(lp) ? int(PTR_ERR(lp)) : lp->lnum;
    lprops_unlock(fs);
    return ret;
}

}  // namespace varnu

// LEB property records: the categories they are sorted into, the bounded heaps and the lists
// that hold the categories, the one change operation through which free, dirty and flags pass
// (keeping the main area's totals exact), and the self-checks of all of it.
//
// Locking: lp_mutex guards every record, heap, list and counter. The totals in `lst` are
// written only under it; budgeting reads them without it.
#include "journal.h"
#include "lpt_local.h"

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

namespace varnu {

// The smallest node a write can leave room for; dark space below it is lost.
constexpr int MIN_WRITE_SZ = UBIFS_DATA_NODE_SZ + 8;

void lprops_lock(ubifs_fs* fs) { mutex_lock(&fs->lp_mutex); }

void lprops_unlock(ubifs_fs* fs)
{
    // The totals are checked just before release, because this is the last point at which the
    // caller that changed them can still be named. Empty LEBs are main area LEBs, so their count
    // stays between 0 and main_lebs.
    ubifs_assert(fs, mutex_is_locked(&fs->lp_mutex));
    ubifs_assert(fs, fs->lst.empty_lebs >= 0 && fs->lst.empty_lebs <= fs->main_lebs);
    mutex_unlock(&fs->lp_mutex);
}

// Splits a LEB's free plus dirty space and returns the part counted as dark, a subset of what
// budgeting may not promise to data. spc must be a multiple of 8. account_space and add_to_totals
// both call it, so kept and recomputed totals share one formula; they call it only for space of at
// least dead_wm.
int lprops_dark_space(const ubifs_fs* fs, int spc)
{
    ubifs_assert(const_cast<ubifs_fs*>(fs), !(spc & 7));
    if (spc < fs->dark_wm)
        return spc;
    // Just above the watermark the remainder is too small for a node, so all but one minimal write
    // is dark. With a dark_wm of 8192 and a MIN_WRITE_SZ of 56, say, spc 8200 leaves a remainder
    // of 8 and gives 8144, while spc 8248 leaves 56 and gives 8192.
    if (spc - fs->dark_wm < MIN_WRITE_SZ)
        return spc - MIN_WRITE_SZ;
    return fs->dark_wm;
}

// Picks the category from flags, free and dirty alone, and the order of the tests matters: taken
// beats everything, then wholly free, then wholly reclaimable, and only then the partly used
// cases. The result is where the record belongs, not where it must be, since a full heap can leave
// it in LPROPS_CAT_NONE.
int lprops_categorize(const ubifs_fs* fs, const ubifs_leb_props* lprops)
{
    if (lprops->flags & LPROPS_TAKEN)
        return LPROPS_CAT_NONE;
    if (lprops->free == fs->leb_size) {
        ubifs_assert(const_cast<ubifs_fs*>(fs), !(lprops->flags & LPROPS_INDEX));
        return LPROPS_CAT_EMPTY;
    }
    if (lprops->free + lprops->dirty == fs->leb_size)
        return (lprops->flags & LPROPS_INDEX) ? LPROPS_CAT_FRDI_IDX : LPROPS_CAT_FREEABLE;
    if (lprops->flags & LPROPS_INDEX) {
        if (lprops->dirty + lprops->free >= fs->min_idx_node_sz)
            return LPROPS_CAT_DIRTY_IDX;
    } else {
        // Dirt must reach dead_wm and also exceed the free space. With dead_wm 2048, free 4096 and
        // dirty 8000 give DIRTY; free 8000 and dirty 4096 give FREE; free 0 and dirty 64 match
        // neither and end as NONE.
        if (lprops->dirty >= fs->dead_wm && lprops->dirty > lprops->free)
            return LPROPS_CAT_DIRTY;
        if (lprops->free > 0)
            return LPROPS_CAT_FREE;
    }
    return LPROPS_CAT_NONE;
}

// ---- Heaps.

static int heap_key(const ubifs_leb_props* lp, int cat)
{
    switch (cat) {
    case LPROPS_CAT_DIRTY:
        return lp->dirty;
    case LPROPS_CAT_DIRTY_IDX:
        return lp->free + lp->dirty;
    default:
        return lp->free;
    }
}

static void heap_swap(ubifs_cat_heap* heap, int a, int b)
{
    ubifs_leb_props* t = heap->arr[a];
    heap->arr[a] = heap->arr[b];
    heap->arr[b] = t;
    // hpos must follow each move: removal, replacement and the checks find a record in its heap by
    // hpos and never search for it.
    heap->arr[a]->hpos = a;
    heap->arr[b]->hpos = b;
}

// Moves a record towards the root while its parent's key is smaller. It starts from lprops->hpos,
// so that must already be the record's slot. Equal keys stop the climb, which saves swaps that
// would gain nothing.
static void lprops_heap_sift_up(ubifs_cat_heap* heap, ubifs_leb_props* lprops, int cat)
{
    int key = heap_key(lprops, cat);
    int hpos = lprops->hpos;
    while (hpos > 0) {
        int ppos = (hpos - 1) / 2;
        if (heap_key(heap->arr[ppos], cat) >= key)
            return;
        heap_swap(heap, hpos, ppos);
        hpos = ppos;
    }
}

// Restores the order after one record's key changed or a record was dropped into slot hpos; it
// must be the only one out of place, and hpos must equal lprops->hpos because the upward path
// starts from that field. At most one direction is needed: a record larger than its parent is also
// no smaller than its children.
static void lprops_heap_adjust(ubifs_cat_heap* heap, ubifs_leb_props* lprops, int hpos, int cat)
{
    int key = heap_key(lprops, cat);
    if (hpos > 0 && heap_key(heap->arr[(hpos - 1) / 2], cat) < key) {
        lprops_heap_sift_up(heap, lprops, cat);
        return;
    }
    for (;;) {
        int l = 2 * hpos + 1;
        int r = l + 1;
        if (l >= heap->cnt)
            return;
        // The larger child has to be the one that moves up, or it would end below its smaller
        // sibling. For key 10 over children 30 and 40, the 40 is swapped up and then stands over
        // both 30 and 10.
        int pick = l;
        if (r < heap->cnt && heap_key(heap->arr[r], cat) > heap_key(heap->arr[l], cat))
            pick = r;
        if (heap_key(heap->arr[pick], cat) <= key)
            return;
        heap_swap(heap, hpos, pick);
        hpos = pick;
    }
}

// Relies on the three heap categories being consecutive, from DIRTY to FREE; cat - 1 is then the
// index into cat_heaps.
static bool is_heap_cat(int cat) { return cat >= LPROPS_CAT_DIRTY && cat <= LPROPS_CAT_FREE; }

// ---- Categories.

static bool add_to_heap(ubifs_fs* fs, ubifs_leb_props* lprops, int cat)
{
    ubifs_cat_heap* heap = &fs->cat_heaps[cat - 1];
    if (heap->cnt >= heap->max_cnt) {
        // Full: compare with one entry of the lower half, picked by the record's address, so
        // that an insertion stays logarithmic.
        int cpos = int((reinterpret_cast<uintptr_t>(lprops) >> 4) & 127) + 127;
        ubifs_assert(fs, cpos < heap->cnt);
        if (cpos >= heap->cnt)
            cpos = heap->cnt - 1;
        ubifs_leb_props* lp = heap->arr[cpos];
        if (heap_key(lprops, cat) <= heap_key(lp, cat)) {
            lprops_check_heap(fs, heap, cat, -1);
            return false;
        }
        // The evicted record stays categorized: clearing its bits makes it LPROPS_CAT_NONE, which
        // relies on that value being zero, and it joins the matching list. It was already counted
        // in in_a_category_cnt and still is, so the counter does not move for it.
        lp->flags &= ~LPROPS_CAT_BITS;
        list_push_front(&lp->list, &fs->cat_list_none);
        lprops->hpos = cpos;
        heap->arr[cpos] = lprops;
        // Going up is enough here. The new key is larger than the evicted one, so it is also
        // larger than everything below the slot.
        lprops_heap_sift_up(heap, lprops, cat);
        lprops_check_heap(fs, heap, cat, lprops->hpos);
        return true;
    }
    lprops->hpos = heap->cnt++;
    heap->arr[lprops->hpos] = lprops;
    lprops_heap_sift_up(heap, lprops, cat);
    lprops_check_heap(fs, heap, cat, lprops->hpos);
    return true;
}

// Places a record that is on no heap or list, then records the place in its flags. The two must
// agree at all times, because lprops_cat_remove is told the category from those bits. An unknown
// category changes nothing.
void lprops_cat_add(ubifs_fs* fs, ubifs_leb_props* lprops, int cat)
{
    switch (cat) {
    case LPROPS_CAT_DIRTY:
    case LPROPS_CAT_DIRTY_IDX:
    case LPROPS_CAT_FREE:
        if (add_to_heap(fs, lprops, cat))
            break;
        // A refused record is filed as NONE rather than dropped, so that it still has a place and
        // is counted. lprops_cat_ensure can offer it to the heap again later.
        cat = LPROPS_CAT_NONE;
        [[fallthrough]];
    case LPROPS_CAT_NONE:
        list_push_front(&lprops->list, &fs->cat_list_none);
        break;
    case LPROPS_CAT_EMPTY:
        list_push_front(&lprops->list, &fs->cat_list_empty);
        break;
    case LPROPS_CAT_FREEABLE:
        list_push_front(&lprops->list, &fs->cat_list_freeable);
        fs->freeable_cnt++;
        break;
    case LPROPS_CAT_FRDI_IDX:
        list_push_front(&lprops->list, &fs->cat_list_frdi_idx);
        break;
    default:
        ubifs_assert(fs, 0);
        return;
    }
    lprops->flags = (lprops->flags & ~LPROPS_CAT_BITS) | u32(cat);
    fs->in_a_category_cnt++;
    ubifs_assert(fs, fs->in_a_category_cnt <= fs->main_lebs);
}

// Takes the record off its heap or list. The category bits in its flags stay as they were, so the
// caller must follow with lprops_cat_add or otherwise see that nobody trusts them. cat has to be
// the category the record is in now, not the one it is going to.
void lprops_cat_remove(ubifs_fs* fs, ubifs_leb_props* lprops, int cat)
{
    switch (cat) {
    case LPROPS_CAT_DIRTY:
    case LPROPS_CAT_DIRTY_IDX:
    case LPROPS_CAT_FREE: {
        ubifs_cat_heap* heap = &fs->cat_heaps[cat - 1];
        int hpos = lprops->hpos;
        ubifs_assert(fs, hpos >= 0 && hpos < heap->cnt);
        if (hpos < 0 || hpos >= heap->cnt)
            return;
        ubifs_assert(fs, heap->arr[hpos] == lprops);
        heap->cnt--;
        // The last entry fills the hole; if the removed record was itself last, nothing needs to
        // move. The filler may come from another branch, so it can be larger than its new parent
        // as well as smaller than its new children, and lprops_heap_adjust handles both.
        if (hpos < heap->cnt) {
            heap->arr[hpos] = heap->arr[heap->cnt];
            heap->arr[hpos]->hpos = hpos;
            lprops_heap_adjust(heap, heap->arr[hpos], hpos, cat);
        }
        lprops_check_heap(fs, heap, cat, -1);
        break;
    }
    case LPROPS_CAT_NONE:
    case LPROPS_CAT_EMPTY:
    case LPROPS_CAT_FRDI_IDX:
        ubifs_assert(fs, !list_empty(&lprops->list));
        list_unlink(&lprops->list);
        break;
    case LPROPS_CAT_FREEABLE:
        ubifs_assert(fs, !list_empty(&lprops->list));
        list_unlink(&lprops->list);
        fs->freeable_cnt--;
        ubifs_assert(fs, fs->freeable_cnt >= 0);
        break;
    default:
        ubifs_assert(fs, 0);
        return;
    }
    fs->in_a_category_cnt--;
    ubifs_assert(fs, fs->in_a_category_cnt >= 0);
}

// Makes the heap slot or list neighbours point at a new copy of a record instead of the old one.
// The copy must already carry the old record's category bits and, for a heap, its hpos. No counter
// or key changes, so nothing is re-sorted.
void lprops_cat_replace(ubifs_fs* fs, ubifs_leb_props* old_lprops, ubifs_leb_props* new_lprops)
{
    int cat = int(new_lprops->flags & LPROPS_CAT_BITS);
    switch (cat) {
    case LPROPS_CAT_DIRTY:
    case LPROPS_CAT_DIRTY_IDX:
    case LPROPS_CAT_FREE:
        fs->cat_heaps[cat - 1].arr[new_lprops->hpos] = new_lprops;
        break;
    case LPROPS_CAT_NONE:
    case LPROPS_CAT_EMPTY:
    case LPROPS_CAT_FREEABLE:
    case LPROPS_CAT_FRDI_IDX:
        // The copy holds the old record's links; the neighbours move over to it.
        new_lprops->list = old_lprops->list;
        new_lprops->list.prev->next = &new_lprops->list;
        new_lprops->list.next->prev = &new_lprops->list;
        break;
    default:
        ubifs_assert(fs, 0);
    }
}

// Gives a record in LPROPS_CAT_NONE another chance at its proper category, for instance after it
// was evicted from a full heap that has since shrunk. The record must be on cat_list_none already,
// as it is unlinked from there. If the heap is still full, it may come straight back to that list.
void lprops_cat_ensure(ubifs_fs* fs, ubifs_leb_props* lprops)
{
    if ((lprops->flags & LPROPS_CAT_BITS) != LPROPS_CAT_NONE)
        return;
    int cat = lprops_categorize(fs, lprops);
    if (cat == LPROPS_CAT_NONE)
        return;
    lprops_cat_remove(fs, lprops, LPROPS_CAT_NONE);
    lprops_cat_add(fs, lprops, cat);
}

// Runs after free, dirty and flags have their new values, and brings the record's place into line
// with them. The old category comes from the bits still in flags, so whoever writes the flags must
// carry those bits over.
static void change_category(ubifs_fs* fs, ubifs_leb_props* lprops)
{
    int old_cat = int(lprops->flags & LPROPS_CAT_BITS);
    int new_cat = lprops_categorize(fs, lprops);
    if (old_cat == new_cat) {
        // The same heap can still need a new order, since the key may have changed. Lists have no
        // order to keep.
        if (is_heap_cat(new_cat))
            lprops_heap_adjust(&fs->cat_heaps[new_cat - 1], lprops, lprops->hpos, new_cat);
        return;
    }
    // Removal does not read the removed record's own key, so it works although that key has
    // already changed.
    lprops_cat_remove(fs, lprops, old_cat);
    lprops_cat_add(fs, lprops, new_cat);
}

// ---- Changing records.

// The space of a non-index LEB counts as used, and as dead or dark.
static void account_space(ubifs_fs* fs, const ubifs_leb_props* lp, int sign)
{
    if (lp->flags & LPROPS_INDEX)
        return;
    int spc = lp->free + lp->dirty;
    if (spc < fs->dead_wm)
        fs->lst.total_dead += sign * spc;
    else
        fs->lst.total_dark += sign * lprops_dark_space(fs, spc);
    fs->lst.total_used += sign * (fs->leb_size - spc);
}

// Whether a record's free space may lag behind its LEB: replay brings a bud's up to date only
// after it has replayed every bud, so dirt may come first.
static bool free_may_lag(ubifs_fs* fs, int lnum) { return fs->replaying && ubifs_search_bud(fs, lnum); }

// A record never holds more free and dirty space than its LEB: such a change comes from damage
// (an index or a journal naming space the record calls free), and the LPT's reader would
// refuse the pnode that holds it. The change is refused before anything is touched.
static int check_space(ubifs_fs* fs, const ubifs_leb_props* lprops, int free, int dirty)
{
    if (free == LPROPS_NC && dirty == LPROPS_NC)
        return 0;
    // The values are rounded up to 8 just as lprops_change will store them, so the sum tested is
    // the sum that would be kept. With a LEB of 131072 and free 4096, a dirty of 126973 rounds to
    // 126976 and just fits, while 126977 rounds to 126984 and is refused.
    int new_free = free == LPROPS_NC ? lprops->free : ubifs_align8(free);
    int new_dirty = dirty == LPROPS_NC ? lprops->dirty : ubifs_align8(dirty);
    if (new_free <= fs->leb_size && new_dirty <= fs->leb_size && new_free + new_dirty <= fs->leb_size)
        return 0;
    // The exemption covers only changes that leave free alone. Once a caller states the free
    // space, the sum has to fit.
    if (free == LPROPS_NC && free_may_lag(fs, lprops->lnum))
        return 0;
    ubifs_error(fs, "LEB %d cannot have free %d and dirty %d: it holds %d bytes", lprops->lnum, new_free, new_dirty,
                fs->leb_size);
    return -EINVAL;
}

// Sets free and dirty to absolute values, or leaves them where LPROPS_NC is passed, and moves the
// totals and the category with them. The record may be replaced by a writable copy on the way, so
// callers must go on with the returned pointer and not the one they passed in. Failure comes back
// as an error pointer, before any total or record field is changed here.
const ubifs_leb_props* lprops_change(ubifs_fs* fs, const ubifs_leb_props* lprops, int free, int dirty, int flags,
                                     int idx_gc_delta)
{
    ubifs_assert(fs, mutex_is_locked(&fs->lp_mutex));
    ubifs_assert(fs, fs->lst.empty_lebs >= 0 && fs->lst.empty_lebs <= fs->main_lebs);
    ubifs_assert(fs, fs->freeable_cnt >= 0);
    ubifs_assert(fs, fs->freeable_cnt <= fs->main_lebs);
    ubifs_assert(fs, fs->lst.taken_empty_lebs >= 0);
    ubifs_assert(fs, fs->lst.taken_empty_lebs <= fs->lst.empty_lebs);
    ubifs_assert(fs, !(fs->lst.total_free & 7) && !(fs->lst.total_dirty & 7));
    ubifs_assert(fs, !(fs->lst.total_dead & 7) && !(fs->lst.total_dark & 7));
    ubifs_assert(fs, !(fs->lst.total_used & 7));
    ubifs_assert(fs, free == LPROPS_NC || free >= 0);
    ubifs_assert(fs, dirty == LPROPS_NC || dirty >= 0);
    if (int err = check_space(fs, lprops, free, dirty))
        return ERR_PTR<const ubifs_leb_props>(err);

    // Only a record of a dirty pnode that the commit is not writing may change in place.
    ubifs_lpt_pnode* pnode = lpt_pnode_by_index(fs, (lprops->lnum - fs->main_first) >> LPT_FANOUT_SHIFT);
    ubifs_leb_props* lp;
    if (IS_ERR(pnode) || !test_bit(DIRTY_CNODE, &pnode->flags) || test_bit(COW_CNODE, &pnode->flags)) {
        lp = ubifs_lpt_lookup_dirty(fs, lprops->lnum);
        if (IS_ERR(lp))
            return lp;
    } else {
        lp = &pnode->lprops[(lprops->lnum - fs->main_first) & (LPT_FANOUT - 1)];
        ubifs_assert(fs, lp == lprops);
    }
    ubifs_assert(fs, !(lp->free & 7) && !(lp->dirty & 7));

    // Takes the old state out of the count; the matching test near the end puts the new state in.
    // Handled this way, every mix of taken and empty changes comes out right without a case for
    // each.
    if ((lp->flags & LPROPS_TAKEN) && lp->free == fs->leb_size)
        fs->lst.taken_empty_lebs--;
    account_space(fs, lp, -1);

    if (free != LPROPS_NC) {
        free = ubifs_align8(free);
        // The totals move by the difference, so the old value must still be in the record here.
        // Raising free from 4096 to 131072 adds 126976.
        fs->lst.total_free += free - lp->free;
        // Only crossing the wholly free mark changes the count. Setting a LEB that is already
        // empty to empty again leaves it alone.
        if (free == fs->leb_size && lp->free != fs->leb_size)
            fs->lst.empty_lebs++;
        else if (lp->free == fs->leb_size && free != fs->leb_size)
            fs->lst.empty_lebs--;
        lp->free = free;
    }
    if (dirty != LPROPS_NC) {
        dirty = ubifs_align8(dirty);
        fs->lst.total_dirty += dirty - lp->dirty;
        lp->dirty = dirty;
    }
    if (flags != LPROPS_NC) {
        bool was_idx = lp->flags & LPROPS_INDEX;
        bool is_idx = u32(flags) & LPROPS_INDEX;
        if (was_idx && !is_idx)
            fs->lst.idx_lebs--;
        else if (!was_idx && is_idx)
            fs->lst.idx_lebs++;
        // The whole word is replaced, category bits included. flags must therefore contain the
        // record's present category, or change_category would remove it from the wrong heap or
        // list.
        lp->flags = u32(flags);
    }

    // This has to wait for the new flags as well as the new sizes: a LEB that has just become an
    // index LEB adds nothing here, and one that stops being one starts to count.
    account_space(fs, lp, 1);
    if ((lp->flags & LPROPS_TAKEN) && lp->free == fs->leb_size)
        fs->lst.taken_empty_lebs++;

    // Comes after all three fields are stored, because both the category and the heap key are
    // computed from them.
    change_category(fs, lp);
    fs->idx_gc_cnt += idx_gc_delta;
    return lp;
}

// Looks the record up and changes it under one hold of lp_mutex. free and dirty are absolute
// values or LPROPS_NC; lprops_update_one is the variant that adds to dirty.
int lprops_change_one(ubifs_fs* fs, int lnum, int free, int dirty, int flags_set, int flags_clean, int idx_gc_delta)
{
    lprops_lock(fs);
    int err = 0;
    const ubifs_leb_props* lp = ubifs_lpt_lookup_dirty(fs, lnum);
    if (!IS_ERR(lp)) {
        // Starting from the present flags keeps the category bits that lprops_change needs.
        // Clearing is applied last, so a bit named in both sets ends up clear.
        int flags = int((u32(flags_set) | lp->flags) & ~u32(flags_clean));
        lp = lprops_change(fs, lp, free, dirty, flags, idx_gc_delta);
    }
    if (IS_ERR(lp))
        err = int(PTR_ERR(lp));
    lprops_unlock(fs);
    if (err)
        ubifs_error(fs, "cannot change properties of LEB %d, error %d", lnum, err);
    return err;
}

// lprops_update_one; with offs not negative the dirt is the node at lnum:offs, which must lie
// in the part of the LEB written so far.
static int update_one(ubifs_fs* fs, int lnum, int free, int dirty_delta, int flags_set, int flags_clean, int offs)
{
    lprops_lock(fs);
    int err = 0;
    const ubifs_leb_props* lp = ubifs_lpt_lookup_dirty(fs, lnum);
    // The written part is the LEB size less the free space. With 131072 and free 122880 it is 8192
    // bytes, so a node of 160 at offset 8032 ends exactly there and passes, while one at 8040 is
    // refused. A negative offs skips the test.
    if (!IS_ERR(lp) && offs >= 0 && offs + dirty_delta > fs->leb_size - lp->free && !free_may_lag(fs, lnum)) {
        ubifs_error(fs, "node at LEB %d:%d, length %d, lies past the written part of LEB %d (%d bytes)", lnum, offs,
                    dirty_delta, lnum, fs->leb_size - lp->free);
        lp = ERR_PTR<const ubifs_leb_props>(-EINVAL);
    }
    if (!IS_ERR(lp)) {
        int flags = int((u32(flags_set) | lp->flags) & ~u32(flags_clean));
        // Reading dirty and writing the sum happen under the same hold of the lock, so two updates
        // of one LEB cannot lose each other's dirt.
        lp = lprops_change(fs, lp, free, lp->dirty + dirty_delta, flags, 0);
    }
    if (IS_ERR(lp))
        err = int(PTR_ERR(lp));
    lprops_unlock(fs);
    if (err)
        ubifs_error(fs, "cannot update properties of LEB %d, error %d", lnum, err);
    return err;
}

int lprops_update_one(ubifs_fs* fs, int lnum, int free, int dirty_delta, int flags_set, int flags_clean)
{
    // The -1 says that the dirt has no known position, so only the space check in lprops_change
    // applies.
    return update_one(fs, lnum, free, dirty_delta, flags_set, flags_clean, -1);
}

// Accounts one obsolete node of len bytes. The free space is left as it is, since a node that has
// become garbage still occupies its place in the LEB.
int lprops_add_node_dirt(ubifs_fs* fs, int lnum, int offs, int len)
{
    return update_one(fs, lnum, LPROPS_NC, len, 0, 0, offs);
}

// Fills *lp with a snapshot and leaves it untouched on failure. The list links and hpos in the
// copy describe the place of the original record, so the copy must not be handed to the category
// functions.
int lprops_read_one(ubifs_fs* fs, int lnum, ubifs_leb_props* lp)
{
    lprops_lock(fs);
    int err = 0;
    const ubifs_leb_props* found = ubifs_lpt_lookup_clean(fs, lnum);
    if (IS_ERR(found))
        err = int(PTR_ERR(found));
    else
        memcpy(lp, found, sizeof(*lp));
    lprops_unlock(fs);
    if (err)
        ubifs_error(fs, "cannot read properties of LEB %d, error %d", lnum, err);
    return err;
}

void lprops_stats_copy(const ubifs_fs* fs, ubifs_lst_totals* lst) { memcpy(lst, &fs->lst, sizeof(*lst)); }

// ---- Category heads.

static ubifs_leb_props* first_on(const list_head* head)
{
    return list_first_entry_or_null(head, &ubifs_leb_props::list);
}

// Returns the root, which has the most free space on the heap, and leaves it there; marking it
// LPROPS_TAKEN through lprops_change is what takes it off. Null means the heap is empty, not that
// no LEB has free space: records the bounded heap turned away may still be in LPROPS_CAT_NONE.
const ubifs_leb_props* lprops_first_free(ubifs_fs* fs)
{
    ubifs_cat_heap* heap = &fs->cat_heaps[LPROPS_CAT_FREE - 1];
    if (!heap->cnt)
        return nullptr;
    const ubifs_leb_props* lp = heap->arr[0];
    ubifs_assert(fs, mutex_is_locked(&fs->lp_mutex));
    ubifs_assert(fs, !(lp->flags & LPROPS_TAKEN));
    ubifs_assert(fs, !(lp->flags & LPROPS_INDEX));
    return lp;
}

const ubifs_leb_props* lprops_first_empty(ubifs_fs* fs)
{
    // Records are pushed at the front, so this is the one added to the list most recently. It
    // stays listed until its category changes.
    const ubifs_leb_props* lp = first_on(&fs->cat_list_empty);
    if (!lp)
        return nullptr;
    ubifs_assert(fs, mutex_is_locked(&fs->lp_mutex));
    ubifs_assert(fs, !(lp->flags & LPROPS_TAKEN));
    ubifs_assert(fs, !(lp->flags & LPROPS_INDEX));
    ubifs_assert(fs, lp->free == fs->leb_size);
    return lp;
}

const ubifs_leb_props* lprops_first_freeable(ubifs_fs* fs)
{
    const ubifs_leb_props* lp = first_on(&fs->cat_list_freeable);
    if (!lp)
        return nullptr;
    ubifs_assert(fs, mutex_is_locked(&fs->lp_mutex));
    ubifs_assert(fs, !(lp->flags & LPROPS_TAKEN));
    ubifs_assert(fs, !(lp->flags & LPROPS_INDEX));
    ubifs_assert(fs, lp->free + lp->dirty == fs->leb_size);
    ubifs_assert(fs, fs->freeable_cnt > 0);
    return lp;
}

const ubifs_leb_props* lprops_first_frdi_idx(ubifs_fs* fs)
{
    const ubifs_leb_props* lp = first_on(&fs->cat_list_frdi_idx);
    if (!lp)
        return nullptr;
    ubifs_assert(fs, mutex_is_locked(&fs->lp_mutex));
    ubifs_assert(fs, !(lp->flags & LPROPS_TAKEN));
    ubifs_assert(fs, lp->flags & LPROPS_INDEX);
    ubifs_assert(fs, lp->free + lp->dirty == fs->leb_size);
    return lp;
}

// ---- Self-checks.

static bool cats_checked(ubifs_fs* fs) { return dbg_is_chk_gen(fs) || dbg_is_chk_lprops(fs); }

// Walks one list and stops at the first record that breaks its rule. The list head decides the
// space rule: wholly free for the empty list, free plus dirty filling the LEB for the others.
// *count is the full length only when 0 is returned.
static int check_list(ubifs_fs* fs, list_head* head, const char* name, bool want_idx, bool idx_matters, int* count)
{
    *count = 0;
    for (ubifs_leb_props* lp : list_entries(head, &ubifs_leb_props::list)) {
        (*count)++;
        bool bad_space = head == &fs->cat_list_empty ? lp->free != fs->leb_size
                                                     : lp->free + lp->dirty != fs->leb_size;
        if (bad_space) {
            ubifs_error(fs, "non-%s LEB %d on %s list (free %d dirty %d flags %d)",
                        head == &fs->cat_list_empty ? "empty" : "freeable", lp->lnum, name, lp->free, lp->dirty,
                        lp->flags);
            return -EINVAL;
        }
        if (lp->flags & LPROPS_TAKEN) {
            ubifs_error(fs, "taken LEB %d on %s list (free %d dirty %d flags %d)", lp->lnum, name, lp->free,
                        lp->dirty, lp->flags);
            return -EINVAL;
        }
        if (idx_matters && want_idx && !(lp->flags & LPROPS_INDEX)) {
            ubifs_error(fs, "non-index LEB %d on %s list (free %d dirty %d flags %d)", lp->lnum, name, lp->free,
                        lp->dirty, lp->flags);
            return -EINVAL;
        }
    }
    return 0;
}

// Checks the lists, the counters that shadow them and the heap back-references. It walks shared
// lists, so lp_mutex must be held. The order of the heaps' keys is not tested.
int lprops_check_cats(ubifs_fs* fs)
{
    if (!cats_checked(fs))
        return 0;
    int n;
    int err = check_list(fs, &fs->cat_list_empty, "empty", false, false, &n);
    if (err)
        return err;
    err = check_list(fs, &fs->cat_list_freeable, "freeable", false, false, &n);
    if (err)
        return err;
    // n still holds the length of the freeable list here; the next call to check_list overwrites
    // it.
    if (n != fs->freeable_cnt) {
        ubifs_error(fs, "freeable list count %d expected %d", n, fs->freeable_cnt);
        return -EINVAL;
    }
    int i = 0;
    for (list_head* p = fs->idx_gc.next; p != &fs->idx_gc; p = p->next)
        i++;
    if (i != fs->idx_gc_cnt) {
        ubifs_error(fs, "idx_gc list count %d expected %d", i, fs->idx_gc_cnt);
        return -EINVAL;
    }
    err = check_list(fs, &fs->cat_list_frdi_idx, "frdi_idx", true, true, &n);
    if (err)
        return err;
    for (int cat = 1; cat <= LPROPS_HEAP_CNT; cat++) {
        ubifs_cat_heap* heap = &fs->cat_heaps[cat - 1];
        for (int j = 0; j < heap->cnt; j++) {
            ubifs_leb_props* lp = heap->arr[j];
            if (!lp) {
                ubifs_error(fs, "null ptr in LPT heap cat %d", cat);
                return -EINVAL;
            }
            if (lp->hpos != j) {
                ubifs_error(fs, "bad ptr in LPT heap cat %d", cat);
                return -EINVAL;
            }
            if (lp->flags & LPROPS_TAKEN) {
                ubifs_error(fs, "taken LEB in LPT heap cat %d", cat);
                return -EINVAL;
            }
        }
    }
    return 0;
}

// Verifies one heap and logs what it finds without returning a result. add_pos is the slot of a
// record whose category bits are not written yet, or -1 when no slot is exempt.
void lprops_check_heap(ubifs_fs* fs, ubifs_cat_heap* heap, int cat, int add_pos)
{
    if (!cats_checked(fs))
        return;
    int err = 0;
    int i;
    for (i = 0; i < heap->cnt; i++) {
        ubifs_leb_props* lprops = heap->arr[i];
        if (i != add_pos && int(lprops->flags & LPROPS_CAT_BITS) != cat) {
            err = 1;
            break;
        }
        if (lprops->hpos != i) {
            err = 2;
            break;
        }
        ubifs_leb_props* lp = ubifs_lpt_lookup_clean(fs, lprops->lnum);
        if (IS_ERR(lp)) {
            err = 3;
            break;
        }
        // The heap must point at the very record the LPT holds. A pointer left behind on an old
        // copy shows up here, which is the link lprops_cat_replace keeps right.
        if (lprops != lp) {
            ubifs_error(fs, "lprops %zx lp %zx lprops->lnum %d lp->lnum %d", size_t(lprops), size_t(lp),
                        lprops->lnum, lp->lnum);
            err = 4;
            break;
        }
        // Each entry is compared with all those before it, by pointer and by LEB number, so the
        // cost grows with the square of the heap's size. The inner break leaves only this loop,
        // hence the second test of err after it.
        for (int j = 0; j < i; j++) {
            if (heap->arr[j] == lprops) {
                err = 5;
                break;
            }
            if (heap->arr[j]->lnum == lprops->lnum) {
                err = 6;
                break;
            }
        }
        if (err)
            break;
    }
    if (!err)
        return;
    ubifs_error(fs, "failed cat %d hpos %d err %d", cat, i, err);
    dump_stack();
    for (int j = 0; j < heap->cnt; j++) {
        const ubifs_leb_props* lp = heap->arr[j];
        ubifs_error(fs, "\t%d. LEB %d hpos %d free %d dirty %d flags %d", j, lp ? lp->lnum : -1, lp ? lp->hpos : -1,
                    lp ? lp->free : -1, lp ? lp->dirty : -1, lp ? int(lp->flags) : -1);
    }
}

// Searches by address, so a copy of a record is never found, and the cost grows with the length of
// the list.
static bool on_list(list_head* head, const ubifs_leb_props* lp)
{
    for (ubifs_leb_props* p : list_entries(head, &ubifs_leb_props::list)) {
        if (p == lp)
            return true;
    }
    return false;
}

static list_head* cat_list(ubifs_fs* fs, int cat)
{
    switch (cat) {
    case LPROPS_CAT_NONE:
        return &fs->cat_list_none;
    case LPROPS_CAT_EMPTY:
        return &fs->cat_list_empty;
    case LPROPS_CAT_FREEABLE:
        return &fs->cat_list_freeable;
    case LPROPS_CAT_FRDI_IDX:
        return &fs->cat_list_frdi_idx;
    default:
        return nullptr;
    }
}

// Whether the record sits where its category says.
static bool in_its_category(ubifs_fs* fs, const ubifs_leb_props* lp, int cat)
{
    if (is_heap_cat(cat)) {
        const ubifs_cat_heap* heap = &fs->cat_heaps[cat - 1];
        return lp->hpos >= 0 && lp->hpos < heap->cnt && heap->arr[lp->hpos] == lp;
    }
    list_head* head = cat_list(fs, cat);
    return head && on_list(head, lp);
}

// Checks one pnode's records against the LEB numbers its position implies and against their
// categories. col is the pnode's index, so with a fanout of 4 and main_first 10, col 2 covers LEBs
// 18 to 21. lp_mutex must be held, since heaps and lists are read.
int lprops_check_pnode_records(ubifs_fs* fs, ubifs_lpt_pnode* pnode, int col)
{
    for (int i = 0; i < LPT_FANOUT; i++) {
        const ubifs_leb_props* lp = &pnode->lprops[i];
        int lnum = fs->main_first + col * LPT_FANOUT + i;
        // The last pnode can have more slots than there are LEBs left; the surplus slots describe
        // nothing.
        if (lnum >= fs->leb_cnt)
            continue;
        if (lp->lnum != lnum) {
            ubifs_error(fs, "bad LEB number %d expected %d", lp->lnum, lnum);
            return -EINVAL;
        }
        int cat = int(lp->flags & LPROPS_CAT_BITS);
        if ((lp->flags & LPROPS_TAKEN) && cat != LPROPS_CAT_NONE) {
            ubifs_error(fs, "LEB %d taken but not uncat %d", lnum, cat);
            return -EINVAL;
        }
        if (lp->flags & LPROPS_INDEX) {
            if (cat != LPROPS_CAT_NONE && cat != LPROPS_CAT_DIRTY_IDX && cat != LPROPS_CAT_FRDI_IDX) {
                ubifs_error(fs, "LEB %d index but cat %d", lnum, cat);
                return -EINVAL;
            }
        } else if (cat == LPROPS_CAT_DIRTY_IDX || cat == LPROPS_CAT_FRDI_IDX || cat > LPROPS_CAT_FRDI_IDX) {
            ubifs_error(fs, "LEB %d not index but cat %d", lnum, cat);
            return -EINVAL;
        }
        if (!in_its_category(fs, lp, cat)) {
            ubifs_error(fs, "LEB %d cat %d not found in cat heap/list", lnum, cat);
            return -EINVAL;
        }
        bool bad = false;
        if (cat == LPROPS_CAT_EMPTY)
            bad = lp->free != fs->leb_size;
        else if (cat == LPROPS_CAT_FREEABLE || cat == LPROPS_CAT_FRDI_IDX)
            bad = lp->free + lp->dirty != fs->leb_size;
        if (bad) {
            ubifs_error(fs, "LEB %d cat %d free %d dirty %d", lnum, cat, lp->free, lp->dirty);
            return -EINVAL;
        }
    }
    return 0;
}

// ---- The accounting check: every LEB's record against what a scan of the LEB shows.

namespace {

struct accounting_walk {
    ubifs_leb_props* recs;  // copies of the records, taken under lp_mutex
    int cnt;
    int max;
};

}  // namespace

// Under lp_mutex: the record's category must be its place, and a copy is kept for the LEB
// scans that follow without the lock (they ask the tree node cache, whose mutex nests outside
// lp_mutex).
static int lprops_check_leb_cb(ubifs_fs* fs, const ubifs_leb_props* lp, int in_tree, void* data)
{
    auto* w = static_cast<accounting_walk*>(data);
    int cat = int(lp->flags & LPROPS_CAT_BITS);
    // LPROPS_CAT_NONE is accepted whatever the computed category is, because a full heap leaves
    // records there that would otherwise belong on it.
    if (cat != LPROPS_CAT_NONE && cat != lprops_categorize(fs, lp)) {
        ubifs_error(fs, "bad LEB category %d expected %d", cat, lprops_categorize(fs, lp));
        return -EINVAL;
    }
    if (in_tree) {
        if (is_heap_cat(cat)) {
            const ubifs_cat_heap& heap = fs->cat_heaps[cat - 1];
            if (lp->hpos < 0 || lp->hpos >= heap.cnt || heap.arr[lp->hpos]->lnum != lp->lnum) {
                ubifs_error(fs, "bad LPT heap (category %d)", cat);
                return -EINVAL;
            }
        } else if (!in_its_category(fs, lp, cat)) {
            ubifs_error(fs, "bad LPT list (category %d)", cat);
            return -EINVAL;
        }
    }
    if (w->cnt < w->max)
        w->recs[w->cnt++] = *lp;
    return LPT_SCAN_GO_ON;
}

// Must count exactly as lprops_change and account_space do, or the check would report differences
// that are only its own. An index LEB counts in free, dirty and idx_lebs but not in dead, dark or
// used.
static void add_to_totals(ubifs_fs* fs, ubifs_lst_totals* lst, int free, int dirty, bool index)
{
    if (free == fs->leb_size)
        lst->empty_lebs++;
    lst->total_free += free;
    lst->total_dirty += dirty;
    if (index) {
        lst->idx_lebs++;
        return;
    }
    int spc = free + dirty;
    if (spc < fs->dead_wm)
        lst->total_dead += spc;
    else
        lst->total_dark += lprops_dark_space(fs, spc);
    lst->total_used += fs->leb_size - spc;
}

// Checks one copied record by scanning its LEB: nodes the index still refers to are used, the rest
// of the written part is dirt, and what follows is free. The result goes into lst. buf must hold a
// whole LEB, and lp_mutex must not be held because of the tree lookups.
static int check_leb_space(ubifs_fs* fs, const ubifs_leb_props* lp, ubifs_lst_totals* lst, u8* buf)
{
    int lnum = lp->lnum;
    // A LEB with nothing used is counted from its record without a scan, since whatever it still
    // contains does not matter. A wholly reclaimable index LEB is scanned all the same.
    if (lp->free == fs->leb_size || (lp->free + lp->dirty == fs->leb_size && !(lp->flags & LPROPS_INDEX))) {
        add_to_totals(fs, lst, lp->free, lp->dirty, false);
        return 0;
    }
    ubifs_scan_result* sr = ubifs_scan_leb_nodes(fs, lnum, 0, buf, false);
    if (IS_ERR(sr)) {
        int err = int(PTR_ERR(sr));
        if (err == -EUCLEAN) {
            dbg_print_all_leb_props(fs);
            dbg_print_budget(fs, &fs->bi);
        }
        return err;
    }
    // -1 until the first node decides, then 1 for an index LEB or 0 for a data LEB. It stays -1
    // when the scan finds no node.
    int is_idx = -1;
    int used = 0;
    int err = 0;
    for (ubifs_scan_entry* e : list_entries(&sr->nodes, &ubifs_scan_entry::list)) {
        cond_resched();
        if (is_idx == -1)
            is_idx = e->type == UBIFS_IDX_NODE;
        if (is_idx && e->type != UBIFS_IDX_NODE) {
            ubifs_error(fs, "indexing node in data LEB %d:%d", lnum, e->offs);
            err = -EINVAL;
            goto out;
        }
        int found;
        if (e->type == UBIFS_IDX_NODE) {
            auto* idx = static_cast<const ubifs_idx_node*>(e->node);
            ubifs_key key;
            // An index node has no key of its own, so it is looked up by the key of its first
            // branch together with its level.
            key_read(reinterpret_cast<const ubifs_branch*>(idx->branches)->key, &key);
            found = ubifs_tnc_node_is_live(fs, &key, le16_to_cpu(idx->level), lnum, e->offs, true);
        } else {
            found = ubifs_tnc_node_is_live(fs, &e->key, 0, lnum, e->offs, false);
        }
        if (found < 0) {
            err = found;
            goto out;
        }
        if (found)
            used += ubifs_align8(e->len);
    }
    {
        // With a LEB of 131072, a scan ending at 12288 and live nodes filling 8192, free is 118784
        // and dirty is 4096. The block keeps these initialised locals away from the out label,
        // because C++ does not allow a goto to jump past an initialisation into their scope.
        int free = fs->leb_size - sr->endpt;
        int dirty = sr->endpt - used;
        if (free < 0 || free > fs->leb_size || dirty < 0 || dirty > fs->leb_size) {
            ubifs_error(fs, "bad calculated accounting for LEB %d: free %d, dirty %d", lnum, free, dirty);
            err = -EINVAL;
            goto out;
        }
        // Differences that are not faults: a LEB the journal or GC has just emptied, and the
        // index head's gaps that the index commit has yet to account.
        if (lp->free + lp->dirty == fs->leb_size && free + dirty == fs->leb_size) {
            if ((is_idx == 1 && !(lp->flags & LPROPS_INDEX)) || (is_idx != 1 && free == fs->leb_size) ||
                lp->free == fs->leb_size) {
                // Taking over the record's own numbers makes the comparison below pass, and is_idx
                // 0 lets a record without the index flag through although index nodes were found.
                free = lp->free;
                dirty = lp->dirty;
                is_idx = 0;
            }
        }
        // Only the split between free and dirty may differ here, while their sum has to match. For
        // the LEB at ihead_lnum the split must match too.
        if (is_idx == 1 && lp->free + lp->dirty == free + dirty && lnum != fs->ihead_lnum) {
            free = lp->free;
            dirty = lp->dirty;
        }
        if (lp->free != free || lp->dirty != dirty) {
            ubifs_error(fs, "bad accounting of LEB %d: free %d, dirty %d flags %#x, should be free %d, dirty %d", lnum,
                        lp->free, lp->dirty, lp->flags, free, dirty);
            dbg_print_leb(fs, lnum);
            err = -EINVAL;
            goto out;
        }
        if (is_idx == 1 && !(lp->flags & LPROPS_INDEX)) {
            if (free != fs->leb_size) {
                ubifs_error(fs, "indexing node without indexing flag");
                dbg_print_leb(fs, lnum);
                err = -EINVAL;
                goto out;
            }
        } else if (is_idx != 1 && (lp->flags & LPROPS_INDEX)) {
            ubifs_error(fs, "data node with indexing flag");
            dbg_print_leb(fs, lnum);
            err = -EINVAL;
            goto out;
        }
        add_to_totals(fs, lst, free, dirty, lp->flags & LPROPS_INDEX);
    }
out:
    ubifs_scan_free(sr);
    return err;
}

// Recomputes the totals from the LEBs themselves and compares them with those kept in fs->lst,
// then checks the categories. The records are copied under lp_mutex and the LEBs scanned after it
// is released, so the result is meaningful only if no record changes in between.
int lprops_check_accounting(ubifs_fs* fs)
{
    if (!dbg_is_chk_lprops(fs))
        return 0;
    for (int i = 0; i < fs->head_cnt && fs->heads; i++) {
        // The scans read the LEBs, so nodes still waiting in a write buffer have to be written
        // first or they would be missed.
        int err = ubifs_wbuf_flush_locked(&fs->heads[i].wbuf);
        if (err)
            return err;
    }
    accounting_walk w{};
    w.max = fs->main_lebs;
    w.recs = static_cast<ubifs_leb_props*>(kvmalloc(sizeof(ubifs_leb_props) * size_t(w.max), GFP_KERNEL));
    u8* buf = static_cast<u8*>(vmalloc(unsigned(fs->leb_size)));
    // Set ahead of the test so that either failed allocation leaves through out with the right
    // error.
    int err = -ENOMEM;
    if (!w.recs || !buf)
        goto out;
    lprops_lock(fs);
    err = ubifs_lpt_scan(fs, fs->main_first, fs->leb_cnt - 1, lprops_check_leb_cb, &w);
    lprops_unlock(fs);
    // The callback gives only go on or an error of its own, so -ENOSPC is taken here as the scan
    // having passed every LEB without being stopped, and the check continues.
    if (err && err != -ENOSPC)
        goto out;
    {
        ubifs_lst_totals lst{};
        for (int i = 0; i < w.cnt; i++) {
            err = check_leb_space(fs, &w.recs[i], &lst, buf);
            if (err)
                goto out;
        }
        const ubifs_lst_totals& have = fs->lst;
        if (lst.empty_lebs != have.empty_lebs || lst.idx_lebs != have.idx_lebs ||
            lst.total_free != have.total_free || lst.total_dirty != have.total_dirty ||
            lst.total_used != have.total_used) {
            ubifs_error(fs, "bad overall accounting");
            ubifs_error(fs,
                        "calculated: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
                        lst.empty_lebs, lst.idx_lebs, (long long)lst.total_free, (long long)lst.total_dirty,
                        (long long)lst.total_used);
            ubifs_error(fs,
                        "read from lprops: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, "
                        "total_used %lld",
                        have.empty_lebs, have.idx_lebs, (long long)have.total_free, (long long)have.total_dirty,
                        (long long)have.total_used);
            err = -EINVAL;
            goto out;
        }
        if (lst.total_dead != have.total_dead || lst.total_dark != have.total_dark) {
            ubifs_error(fs, "bad dead/dark space accounting");
            ubifs_error(fs, "calculated: total_dead %lld, total_dark %lld", (long long)lst.total_dead,
                        (long long)lst.total_dark);
            ubifs_error(fs, "read from lprops: total_dead %lld, total_dark %lld", (long long)have.total_dead,
                        (long long)have.total_dark);
            err = -EINVAL;
            goto out;
        }
    }
    // The lists and heaps are live, unlike the copies used above, so the lock is needed again. The
    // result of this last check is what the function returns when the totals agree.
    lprops_lock(fs);
    err = lprops_check_cats(fs);
    lprops_unlock(fs);
out:
    vfree(buf);
    kvfree(w.recs);
    return err;
}

}  // namespace varnu

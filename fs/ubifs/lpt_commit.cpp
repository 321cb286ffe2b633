// The LPT commit and the LPT area's garbage collection. The LPT is written log-structured:
// every dirty node, the ltab and (big model) the lsave are appended at the LPT head, post-order
// so that a parent follows its children, and each old copy becomes dirt of its LEB. Entirely
// dirty LPT LEBs are released after the commit (trivial GC); when the area runs short the small
// model rewrites the whole tree, the big model moves the live nodes of the dirtiest LEB.
//
// Locking: the layout runs under lp_mutex while the commit holds commit_sem exclusively; the
// write runs without lp_mutex, so changes meanwhile copy the nodes marked COW_CNODE.
#include "lpt_local.h"

#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/kernel.h>
#include <varnu/prandom.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

namespace varnu {

// Sets an LPT LEB's free space and adds to its dirt.
static void lpt_ltab_update(ubifs_fs* fs, int lnum, int free, int dirty)
{
    ubifs_assert(fs, lnum >= fs->lpt_first && lnum <= fs->lpt_last);
    // Repeats the asserted condition, because a number outside the LPT area would index past
    // either end of ltab.
    if (lnum < fs->lpt_first || lnum > fs->lpt_last)
        return;
    // Free space is replaced but dirt is added: old copies in this LEB may already have been
    // counted as dirt, and the padding at its end comes on top of them.
    fs->ltab[lnum - fs->lpt_first].free = free;
    fs->ltab[lnum - fs->lpt_first].dirty += dirty;
}

// Sums what LPT commits can write into: the rest of the head LEB, and each other LEB that is empty
// or holds nothing live. Free space behind live nodes counts for nothing, since writing goes on
// only at the head or in a whole LEB. With LEBs of 131072 bytes, the head at 100000 and one empty
// LEB, the sum is 162144; for an lpt_sz of 100000 that is short, as it must exceed 200000. Expects
// lp_mutex to be held.
int lpt_space_short(ubifs_fs* fs)
{
    s64 writable = 0;
    for (int i = 0; i < fs->lpt_lebs; i++) {
        const ubifs_ltab_entry& e = fs->ltab[i];
        if (fs->lpt_first + i == fs->nhead_lnum)
            writable += fs->leb_size - fs->nhead_offs;
        else if (e.free == fs->leb_size || e.free + e.dirty == fs->leb_size)
            writable += fs->leb_size;
    }
    return writable <= 2 * fs->lpt_sz;
}

// Enters LEBs without live nodes as empty ahead of time, although their old contents are still on
// flash. The tgc bit tells the two states apart: lpt_leb_alloc passes such a LEB over until
// lpt_tgc_release has unmapped it.
void lpt_tgc_mark(ubifs_fs* fs)
{
    for (int i = 0; i < fs->lpt_lebs; i++) {
        ubifs_ltab_entry& e = fs->ltab[i];
        // The head LEB is still to be appended to, so it must not be queued for unmapping even if
        // all its nodes are dead.
        if (fs->lpt_first + i == fs->nhead_lnum)
            continue;
        // Requiring some dirt leaves out LEBs that are already empty and have nothing to unmap.
        if (e.dirty > 0 && e.free + e.dirty == fs->leb_size) {
            e.tgc = 1;
            e.free = fs->leb_size;
            e.dirty = 0;
        }
    }
}

// Walks the LPT LEBs after *lnum, then from the first up to *lnum, for the first that fits.
template <typename Fits>
static int walk_lebs(ubifs_fs* fs, int* lnum, Fits fits)
{
    // n is the index after *lnum. With lpt_first 7, five LEBs and *lnum 9, n is 3: the first pass
    // tries LEBs 10 and 11, the second 7, 8 and 9. If *lnum is the last LEB, the first pass is
    // empty.
    int n = *lnum - fs->lpt_first + 1;
    for (int pass = 0; pass < 2; pass++) {
        int from = pass ? 0 : n;
        int to = pass ? min(n, fs->lpt_lebs) : fs->lpt_lebs;
        for (int i = from; i < to; i++) {
            if (fits(fs->ltab[i])) {
                *lnum = fs->lpt_first + i;
                return 0;
            }
        }
    }
    // *lnum keeps its old value here, so the callers' error messages still name the LEB that was
    // just filled.
    return -ENOSPC;
}

// Reserves the next empty LEB for the running layout by setting cmt, which lpt_leb_realloc takes
// back when the write reaches that LEB.
int lpt_leb_alloc(ubifs_fs* fs, int* lnum)
{
    return walk_lebs(fs, lnum, [fs](ubifs_ltab_entry& e) {
        // A free count of leb_size is not enough: a tgc LEB still holds old nodes, and a cmt LEB
        // may already be the layout's current one, whose counters change only when it is closed.
        if (e.tgc || e.cmt || e.free != fs->leb_size)
            return false;
        e.cmt = 1;
        return true;
    });
}

// Gives the write the LEBs of the layout in the same order, because both walks start from the head
// and go round the same way. With the head in LEB 7 and LEBs 8 and 10 reserved, the first call
// yields 8 and clears its cmt, the second yields 10.
int lpt_leb_realloc(ubifs_fs* fs, int* lnum)
{
    return walk_lebs(fs, lnum, [](ubifs_ltab_entry& e) {
        if (!e.cmt)
            return false;
        e.cmt = 0;
        return true;
    });
}

// ---- Dirtying for the commit and for GC.

void lpt_mark_nnode_path_dirty(ubifs_fs* fs, ubifs_lpt_nnode* nnode)
{
    while (nnode) {
        // The ancestors of a dirty node are dirty too, so the walk may end at the first one
        // already marked. This also ensures that a node is counted, and its old copy turned into
        // dirt, only once until it is written again.
        if (test_and_set_bit(DIRTY_CNODE, &nnode->flags))
            break;
        fs->dirty_nn_cnt++;
        lpt_nnode_add_dirt(fs, nnode);
        nnode = nnode->parent;
    }
}

void lpt_mark_pnode_path_dirty(ubifs_fs* fs, ubifs_lpt_pnode* pnode)
{
    if (!test_and_set_bit(DIRTY_CNODE, &pnode->flags)) {
        fs->dirty_pn_cnt++;
        lpt_pnode_add_dirt(fs, pnode);
    }
    // Done even if the pnode was dirty already; the walk then ends at the first dirty parent.
    lpt_mark_nnode_path_dirty(fs, pnode->parent);
}

// Returns LPT_FANOUT when no branch from `from` on has been written, which callers must test
// before using the result as an index.
static int first_written_branch(const ubifs_lpt_nnode* nnode, int from)
{
    for (int iip = from; iip < LPT_FANOUT; iip++) {
        if (nnode->nbranch[iip].lnum)
            return iip;
    }
    return LPT_FANOUT;
}

// The next pnode to the right that has an on-flash copy, or null at the end.
static ubifs_lpt_pnode* next_written_pnode(ubifs_fs* fs, ubifs_lpt_pnode* pnode)
{
    // A sibling under the same parent comes first. Otherwise the search climbs until an ancestor
    // has a written branch further right, then goes down its leftmost written branches. From
    // branch 3 of an nnode that is itself branch 1, it goes on at branch 2 of the grandparent.
    ubifs_lpt_nnode* nnode = pnode->parent;
    int iip = first_written_branch(nnode, pnode->iip + 1);
    if (iip < LPT_FANOUT)
        return lpt_get_pnode(fs, nnode, iip);
    do {
        iip = nnode->iip + 1;
        nnode = nnode->parent;
        if (!nnode)
            return nullptr;
        iip = first_written_branch(nnode, iip);
    } while (iip >= LPT_FANOUT);
    nnode = lpt_get_nnode(fs, nnode, iip);
    // Errors travel as ERR_PTR values in the pnode pointer, so a caller must test IS_ERR as well
    // as null.
    if (IS_ERR(nnode))
        return reinterpret_cast<ubifs_lpt_pnode*>(nnode);
    // The children of a level 1 nnode are pnodes, so the descent through nnodes has to end there.
    while (nnode->level > 1) {
        iip = first_written_branch(nnode, 0);
        nnode = lpt_get_nnode(fs, nnode, iip < LPT_FANOUT ? iip : 0);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_lpt_pnode*>(nnode);
    }
    iip = first_written_branch(nnode, 0);
    return lpt_get_pnode(fs, nnode, iip < LPT_FANOUT ? iip : 0);
}

// Marks the pnodes that have a copy on flash, together with their ancestors, so that the coming
// layout writes them afresh at the head and their old LEBs can become entirely dirty. Needs
// lp_mutex. An error leaves the nodes marked so far dirty, which is consistent with the counters.
static int lpt_dirty_whole_tree(ubifs_fs* fs)
{
    ubifs_lpt_pnode* pnode = lpt_pnode_by_index(fs, 0);
    while (pnode) {
        if (IS_ERR(pnode))
            return int(PTR_ERR(pnode));
        lpt_mark_pnode_path_dirty(fs, pnode);
        pnode = next_written_pnode(fs, pnode);
    }
    return 0;
}

static void lpt_lsave_refresh(ubifs_fs* fs)
{
    // A set flag means that the copy on flash has already been counted as dirt, so the charge is
    // made once. It goes to the old position, and therefore has to happen before lpt_layout moves
    // lsave_lnum.
    if (!(fs->lpt_dirty_flags & LSAVE_NEEDS_WRITE)) {
        fs->lpt_dirty_flags |= LSAVE_NEEDS_WRITE;
        lpt_ltab_add_dirt_checked(fs, fs->lsave_lnum, fs->lsave_sz);
    }
    list_head* lists[] = {&fs->cat_list_empty, &fs->cat_list_freeable, &fs->cat_list_frdi_idx};
    const int heaps[] = {LPROPS_CAT_DIRTY_IDX, LPROPS_CAT_DIRTY, LPROPS_CAT_FREE};

    // The condition holds for one random number in four, and only with the general checks on.
    if (dbg_is_chk_gen(fs) && !(prandom_u32() & 3)) {
        // Now and then a random lsave, to exercise the mount's preloading of any LEB.
        for (int i = 0; i < fs->lsave_cnt; i++)
            fs->lsave[i] = fs->main_first;
        // Slots are drawn at random, so a later record may overwrite an earlier one, and slots
        // that are not drawn keep main_first.
        for (list_head* head : lists) {
            for (ubifs_leb_props* lp : list_entries(head, &ubifs_leb_props::list))
                fs->lsave[prandom_u32() % unsigned(fs->lsave_cnt)] = lp->lnum;
        }
        for (int cat : heaps) {
            const ubifs_cat_heap& heap = fs->cat_heaps[cat - 1];
            for (int i = 0; i < heap.cnt; i++)
                fs->lsave[prandom_u32() % unsigned(fs->lsave_cnt)] = heap.arr[i]->lnum;
        }
        return;
    }
    // The order of the lists and heaps is the order of preference once the table is too small.
    // With 256 slots, 10 empty and 300 freeable LEBs, the table gets the 10 and then 246 of the
    // freeable ones, and nothing from the later categories.
    int cnt = 0;
    for (list_head* head : lists) {
        for (ubifs_leb_props* lp : list_entries(head, &ubifs_leb_props::list)) {
            if (cnt >= fs->lsave_cnt)
                return;
            fs->lsave[cnt++] = lp->lnum;
        }
    }
    for (int cat : heaps) {
        const ubifs_cat_heap& heap = fs->cat_heaps[cat - 1];
        for (int i = 0; i < heap.cnt; i++) {
            if (cnt >= fs->lsave_cnt)
                return;
            fs->lsave[cnt++] = heap.arr[i]->lnum;
        }
    }
    // The rest is filled with a valid main-area LEB number, so that no slot keeps a stale entry
    // from the previous commit.
    while (cnt < fs->lsave_cnt)
        fs->lsave[cnt++] = fs->main_first;
}

// ---- The commit list.

static ubifs_lpt_cnode* first_dirty_child(ubifs_lpt_nnode* nnode, int from)
{
    for (int i = from; i < LPT_FANOUT; i++) {
        ubifs_lpt_cnode* cnode = nnode->nbranch[i].cnode;
        // A child that is not in memory has a null pointer and cannot be dirty, so nothing has to
        // be read from flash here.
        if (cnode && test_bit(DIRTY_CNODE, &cnode->flags))
            return cnode;
    }
    return nullptr;
}

// The first dirty node in post-order below (and including) an nnode.
static ubifs_lpt_cnode* lpt_first_dirty_node(ubifs_fs* fs, ubifs_lpt_nnode* nnode)
{
    ubifs_assert(fs, nnode);
    // Goes down into the first dirty child until it meets a pnode or an nnode without dirty
    // children. The nnode passed in must be dirty itself, as it may be the result.
    for (;;) {
        ubifs_lpt_cnode* cnode = first_dirty_child(nnode, 0);
        if (!cnode)
            return nnode;
        if (!cnode->level)
            return cnode;
        nnode = static_cast<ubifs_lpt_nnode*>(cnode);
    }
}

static ubifs_lpt_cnode* next_dirty_node(ubifs_fs* fs, ubifs_lpt_cnode* cnode)
{
    // Goes to the first dirty node below the next dirty sibling, or to the parent if there is
    // none; the parent is dirty because its child is. For a root with one nnode N over dirty
    // pnodes A and B, the order is A, B, N, root, and then null.
    ubifs_lpt_nnode* nnode = cnode->parent;
    if (!nnode)
        return nullptr;
    ubifs_lpt_cnode* next = first_dirty_child(nnode, cnode->iip + 1);
    if (!next)
        return nnode;
    if (!next->level)
        return next;
    return lpt_first_dirty_node(fs, static_cast<ubifs_lpt_nnode*>(next));
}

static int lpt_collect_dirty_nodes(ubifs_fs* fs)
{
    // Dirt reaches up to the root, so a clean root means that no node below it is dirty.
    if (!fs->lpt_root || !test_bit(DIRTY_CNODE, &fs->lpt_root->flags))
        return 0;
    ubifs_lpt_cnode* first = lpt_first_dirty_node(fs, fs->lpt_root);
    ubifs_lpt_cnode* cnode = first;
    int cnt = 0;
    while (cnode) {
        ubifs_assert(fs, !test_bit(COW_CNODE, &cnode->flags));
        // From here on a change has to copy the node, so what the layout places is also what the
        // write packs.
        set_bit(COW_CNODE, &cnode->flags);
        cnt++;
        ubifs_lpt_cnode* next = next_dirty_node(fs, cnode);
        // The last node links back to the first. Thus each node on the list has a non-null cnext,
        // the sign that it is being committed, and the loops over the list stop when they are back
        // at the head.
        cnode->cnext = next ? next : first;
        cnode = next;
    }
    fs->lpt_commit_list = first;
    ubifs_assert(fs, cnt == fs->dirty_nn_cnt + fs->dirty_pn_cnt);
    return cnt;
}

// ---- Layout.

namespace {

// The steps that layout and write report to lpt_check_write_size. Both report the same sequence:
// CHK_NODE for each piece, CHK_LEB for each LEB left behind, then CHK_PAD and CHK_DONE. CHK_RESET
// comes only before the layout, since the write is compared with its sums.
enum { CHK_RESET = 0, CHK_NODE = 1, CHK_LEB = 2, CHK_DONE = 3, CHK_PAD = 4 };

// Places the lsave or the ltab at lnum:offs.
struct lpt_placer {
    ubifs_fs* fs;
    // The LEB being filled and the next free byte in it. The layout only assigns positions;
    // nothing goes to flash until lpt_out follows the same path.
    int lnum;
    int offs;
    // Starts out true in the small model, which has no lsave, so that the code below never places
    // one there.
    bool done_lsave;
    bool done_ltab;

    void place_lsave()
    {
        done_lsave = true;
        fs->lsave_lnum = lnum;
        fs->lsave_offs = offs;
        offs += fs->lsave_sz;
        (void)lpt_check_write_size(fs, CHK_NODE, fs->lsave_sz);
    }
    void place_ltab()
    {
        done_ltab = true;
        fs->ltab_lnum = lnum;
        fs->ltab_offs = offs;
        offs += fs->ltab_sz;
        (void)lpt_check_write_size(fs, CHK_NODE, fs->ltab_sz);
    }
    void close_leb()
    {
        // The next write can start only at a multiple of min_io_size. With LEBs of 131072 bytes, a
        // unit of 2048 and offs 100000, alen is 100352: 30720 bytes stay free and 352 bytes of
        // padding become dirt.
        int alen = round_up_multiple(offs, fs->min_io_size);
        lpt_ltab_update(fs, lnum, fs->leb_size - alen, alen - offs);
        (void)lpt_check_write_size(fs, CHK_LEB, fs->leb_size - offs);
    }
    int next_leb(int need)
    {
        close_leb();
        // lnum goes in as the LEB just closed, and the search starts behind it.
        int err = lpt_leb_alloc(fs, &lnum);
        if (err) {
            ubifs_error(fs, "LPT out of space at LEB %d:%d needing %d, done_ltab %d, done_lsave %d", lnum, offs, need,
                        done_ltab, done_lsave);
            dbg_print_lpt_info(fs);
            lpt_dump_lebs(fs);
            dump_stack();
            return err;
        }
        offs = 0;
        ubifs_assert(fs, lnum >= fs->lpt_first && lnum <= fs->lpt_last);
        return 0;
    }
};

}  // namespace

// Gives each node on the commit list, the ltab and the lsave their new positions without writing
// them. Needs lp_mutex and a non-empty list. lpt_commit_write repeats the same decisions about
// what fits where, so a change to the order or the size tests here must be made there as well.
static int lpt_layout(ubifs_fs* fs)
{
    int err = lpt_check_write_size(fs, CHK_RESET, 0);
    if (err)
        return err;
    lpt_placer pl{fs, fs->nhead_lnum, fs->nhead_offs, !fs->big_lpt, false};
    // The two tables go in front of the nodes if the head LEB has room. One that does not fit
    // waits for the next LEB that is opened, or for the end.
    if (!pl.done_lsave && pl.offs + fs->lsave_sz <= fs->leb_size)
        pl.place_lsave();
    if (pl.offs + fs->ltab_sz <= fs->leb_size)
        pl.place_ltab();

    ubifs_lpt_cnode* cnode = fs->lpt_commit_list;
    do {
        int len;
        if (cnode->level) {
            len = fs->nnode_sz;
            // The counters drop at layout time, while the DIRTY bits are cleared only by the
            // write. What the counters hold afterwards belongs to the next commit.
            fs->dirty_nn_cnt--;
        } else {
            len = fs->pnode_sz;
            fs->dirty_pn_cnt--;
        }
        // A loop and not a single test: a new LEB first receives one waiting table, and the room
        // left behind it may be too small for the node.
        while (pl.offs + len > fs->leb_size) {
            err = pl.next_leb(len);
            if (err)
                return err;
            if (!pl.done_lsave)
                pl.place_lsave();
            else if (!pl.done_ltab)
                pl.place_ltab();
        }
        // The position of a node is kept in its parent's branch, that of the root in fs.
        // lpt_pack_nnode later packs these branches, so they have to be final before the write
        // begins.
        if (cnode->parent) {
            cnode->parent->nbranch[cnode->iip].lnum = pl.lnum;
            cnode->parent->nbranch[cnode->iip].offs = pl.offs;
        } else {
            fs->lpt_lnum = pl.lnum;
            fs->lpt_offs = pl.offs;
        }
        pl.offs += len;
        (void)lpt_check_write_size(fs, CHK_NODE, len);
        cnode = cnode->cnext;
    } while (cnode && cnode != fs->lpt_commit_list);

    // Reached when no new LEB was opened, or too few of them to take both tables.
    if (!pl.done_lsave) {
        if (pl.offs + fs->lsave_sz > fs->leb_size) {
            err = pl.next_leb(fs->lsave_sz);
            if (err)
                return err;
        }
        pl.place_lsave();
    }
    if (!pl.done_ltab) {
        if (pl.offs + fs->ltab_sz > fs->leb_size) {
            err = pl.next_leb(fs->ltab_sz);
            if (err)
                return err;
        }
        pl.place_ltab();
    }
    // The last LEB is closed like the others, but no further one is reserved. The write ends at
    // this same alen, which becomes the new head offset.
    int alen = round_up_multiple(pl.offs, fs->min_io_size);
    lpt_ltab_update(fs, pl.lnum, fs->leb_size - alen, alen - pl.offs);
    err = lpt_check_write_size(fs, CHK_PAD, alen - pl.offs);
    if (err)
        return err;
    return lpt_check_write_size(fs, CHK_DONE, alen);
}

int lpt_commit_start(ubifs_fs* fs)
{
    lprops_lock(fs);
    // These checks compare the ltab with flash, so they have to run before lpt_tgc_mark and
    // lpt_layout set its counters ahead of what is really there.
    int err = lpt_check_free_space(fs);
    if (!err)
        err = lpt_check_ltab(fs);
    if (err)
        goto out;

    if (fs->lpt_space_check_pending) {
        fs->lpt_space_check_pending = false;
        while (lpt_space_short(fs)) {
            // lpt_gc_dirtiest_leb takes lp_mutex itself, so it must be dropped around the call.
            // Each successful round leaves one more LEB without live nodes, which lpt_space_short
            // counts as writable; with no candidate left the call returns -ENOSPC and ends the
            // loop.
            lprops_unlock(fs);
            err = lpt_gc_dirtiest_leb(fs);
            lprops_lock(fs);
            if (err)
                goto out;
        }
    }
    // Must follow the collection above, because lpt_gc_dirtiest_leb asserts that no LEB carries
    // tgc.
    lpt_tgc_mark(fs);
    if (!fs->dirty_pn_cnt)
        goto out;  // nothing of the LPT changed: this commit writes none of it
    if (!fs->big_lpt && lpt_space_short(fs)) {
        // The small model never collects its area: it rewrites the whole tree instead.
        err = lpt_dirty_whole_tree(fs);
        if (err)
            goto out;
        // Dirtying the tree may have turned further LEBs entirely dirty. They do not serve this
        // commit, since lpt_leb_alloc skips them, but are released after it.
        lpt_tgc_mark(fs);
    }
    // Has to precede the layout, which overwrites the old lsave position that is charged with the
    // dirt.
    if (fs->big_lpt)
        lpt_lsave_refresh(fs);
    {
        int cnt = lpt_collect_dirty_nodes(fs);
        // At least one pnode was dirty above, so its path up to the root is dirty and the list
        // cannot be empty.
        ubifs_assert(fs, cnt != 0);
        if (!cnt)
            goto out;
    }
    err = lpt_layout(fs);
    if (err)
        goto out;
    err = lpt_commit_start_hook(fs);
    if (err)
        goto out;
    // The write runs without lp_mutex while the live ltab may go on changing. It packs this
    // snapshot, which already describes the area as it will be after the write.
    memcpy(fs->ltab_commit_copy, fs->ltab, sizeof(ubifs_ltab_entry) * size_t(fs->lpt_lebs));
    // The positions just assigned are now the current ones. The next time either table becomes
    // outdated, its new copy is to be charged as dirt again.
    fs->lpt_dirty_flags &= ~(LTAB_NEEDS_WRITE | LSAVE_NEEDS_WRITE);
out:
    lprops_unlock(fs);
    return err;
}

// ---- Writing.

namespace {

struct lpt_out {
    ubifs_fs* fs;
    int lnum;
    // Offsets in lpt_leb_buf equal offsets in the LEB. The bytes from `from` up to offs are packed
    // but not yet on flash.
    int offs;
    int from;
    bool done_lsave;
    bool done_ltab;

    void put_lsave()
    {
        lpt_pack_lsave(fs, fs->lpt_leb_buf + offs, fs->lsave);
        offs += fs->lsave_sz;
        done_lsave = true;
        (void)lpt_check_write_size(fs, CHK_NODE, fs->lsave_sz);
    }
    void put_ltab()
    {
        // Packs the snapshot and not fs->ltab, which may have changed since the layout.
        lpt_pack_ltab(fs, fs->lpt_leb_buf + offs, fs->ltab_commit_copy);
        offs += fs->ltab_sz;
        done_ltab = true;
        (void)lpt_check_write_size(fs, CHK_NODE, fs->ltab_sz);
    }
    // Writes from..offs, padded to the minimal I/O unit.
    int flush()
    {
        int wlen = offs - from;
        // Happens, for example, when the head stands at the very end of its LEB: next_leb then
        // moves on without writing.
        if (wlen <= 0)
            return 0;
        // `from` is aligned itself, so rounding the length also aligns the end. With `from` 2048,
        // offs 5000 and a unit of 2048, wlen is 2952 and alen 4096: 1144 bytes of 0xFF are added
        // and the write ends at 6144.
        int alen = round_up_multiple(wlen, fs->min_io_size);
        memset(fs->lpt_leb_buf + offs, 0xFF, size_t(alen - wlen));
        return ubifs_write_leb(fs, lnum, fs->lpt_leb_buf + from, from, alen);
    }
    int next_leb(int need)
    {
        int err = flush();
        if (err)
            return err;
        (void)lpt_check_write_size(fs, CHK_LEB, fs->leb_size - offs);
        err = lpt_leb_realloc(fs, &lnum);
        if (err) {
            ubifs_error(fs, "LPT out of space mismatch at LEB %d:%d needing %d, done_ltab %d, done_lsave %d", lnum,
                        offs, need, done_ltab, done_lsave);
            dbg_print_lpt_info(fs);
            lpt_dump_lebs(fs);
            dump_stack();
            return err;
        }
        offs = from = 0;
        ubifs_assert(fs, lnum >= fs->lpt_first && lnum <= fs->lpt_last);
        // A commit that broke off may have left data in a LEB that the committed ltab still calls
        // empty, so it is unmapped before its first write.
        return ubifs_unmap_leb(fs, lnum);
    }
};

}  // namespace

// Whether every pnode the commit is to write would pass the reader's checks; the commit
// refuses to write any of them otherwise, so that the LPT on flash stays the last one written.
static int check_outgoing_pnodes(ubifs_fs* fs)
{
    // Runs through the whole list before the first unmap or write, since a pnode refused halfway
    // would leave a partly written tree behind. nnodes carry no LEB records and are passed over.
    ubifs_lpt_cnode* cnode = fs->lpt_commit_list;
    do {
        if (!cnode->level) {
            auto* pnode = static_cast<ubifs_lpt_pnode*>(cnode);
            int i = lpt_bad_pnode_record(fs, pnode);
            if (i >= 0) {
                const ubifs_leb_props& lp = pnode->lprops[i];
                ubifs_error(fs, "refusing to write pnode %d: LEB %d has free %d, dirty %d of %d bytes", pnode->num,
                            lp.lnum, lp.free, lp.dirty, fs->leb_size);
                return -EINVAL;
            }
        }
        cnode = cnode->cnext;
    } while (cnode && cnode != fs->lpt_commit_list);
    return 0;
}

// Packs and writes what lpt_layout placed, starting from the same head and filling the LEBs by the
// same tests. An empty list means that lpt_commit_start had nothing to lay out. On an error the
// list and the head position in memory stay as they were.
int lpt_commit_write(ubifs_fs* fs)
{
    ubifs_lpt_cnode* head = fs->lpt_commit_list;
    if (!head)
        return 0;
    if (int err = check_outgoing_pnodes(fs))
        return err;
    lpt_out o{fs, fs->nhead_lnum, fs->nhead_offs, fs->nhead_offs, !fs->big_lpt, false};
    int err;
    // A head at offset 0 is a LEB this commit opens without next_leb, so the unmapping has to be
    // done here.
    if (!o.offs) {
        err = ubifs_unmap_leb(fs, o.lnum);
        if (err)
            return err;
    }
    if (!o.done_lsave && o.offs + fs->lsave_sz <= fs->leb_size)
        o.put_lsave();
    if (o.offs + fs->ltab_sz <= fs->leb_size)
        o.put_ltab();

    ubifs_lpt_cnode* cnode = head;
    do {
        int len = cnode->level ? fs->nnode_sz : fs->pnode_sz;
        // Must take the same turns as the loop in lpt_layout; otherwise nodes end up in places
        // other than those already stored in their parents.
        while (o.offs + len > fs->leb_size) {
            err = o.next_leb(len);
            if (err)
                return err;
            if (!o.done_lsave)
                o.put_lsave();
            else if (!o.done_ltab)
                o.put_ltab();
        }
        if (cnode->level)
            lpt_pack_nnode(fs, fs->lpt_leb_buf + o.offs, static_cast<ubifs_lpt_nnode*>(cnode));
        else
            lpt_pack_pnode(fs, fs->lpt_leb_buf + o.offs, static_cast<ubifs_lpt_pnode*>(cnode));
        o.offs += len;
        (void)lpt_check_write_size(fs, CHK_NODE, len);
        // Once packed, a change may go to the node itself again: clear DIRTY before COW.
        clear_bit(DIRTY_CNODE, &cnode->flags);
        // If a change saw COW clear while DIRTY was still set, it would take the node as dirty and
        // counted already and modify it in place. Clearing DIRTY afterwards would then drop that
        // change from the next commit.
        smp_mb();
        clear_bit(COW_CNODE, &cnode->flags);
        smp_mb();
        // Still valid after COW is cleared: a node replaced by a copy in the meantime stays
        // allocated until lpt_free_obsolete goes through the list.
        cnode = cnode->cnext;
    } while (cnode && cnode != head);

    if (!o.done_lsave) {
        if (o.offs + fs->lsave_sz > fs->leb_size) {
            err = o.next_leb(fs->lsave_sz);
            if (err)
                return err;
        }
        o.put_lsave();
    }
    if (!o.done_ltab) {
        if (o.offs + fs->ltab_sz > fs->leb_size) {
            err = o.next_leb(fs->ltab_sz);
            if (err)
                return err;
        }
        o.put_ltab();
    }
    err = o.flush();
    if (err)
        return err;
    int alen = round_up_multiple(o.offs, fs->min_io_size);
    (void)lpt_check_write_size(fs, CHK_PAD, alen - o.offs);
    err = lpt_check_write_size(fs, CHK_DONE, alen);
    if (err)
        return err;
    // The head moves only after all writes have succeeded, and after CHK_DONE, which takes
    // fs->nhead_offs as the offset where this commit began.
    fs->nhead_lnum = o.lnum;
    fs->nhead_offs = alen;

    lprops_lock(fs);
    lpt_free_obsolete(fs);
    lprops_unlock(fs);
    return 0;
}

// Takes the nodes off the commit list and frees those that a copy has replaced in the tree; the
// list was what kept them. Needs lp_mutex, as it clears the cnext that marks a node as being
// committed.
void lpt_free_obsolete(ubifs_fs* fs)
{
    ubifs_lpt_cnode* head = fs->lpt_commit_list;
    if (!head)
        return;
    ubifs_lpt_cnode* cnode = head;
    do {
        // Read first, because the node may be freed below.
        ubifs_lpt_cnode* next = cnode->cnext;
        cnode->cnext = nullptr;
        if (test_bit(OBSOLETE_CNODE, &cnode->flags))
            kfree(cnode);
        cnode = next;
    } while (cnode && cnode != head);
    fs->lpt_commit_list = nullptr;
}

// Unmaps the LPT LEBs the commit left to garbage-collect: nothing of the committed tree is in
// them any more. Under lp_mutex.
static int lpt_tgc_release(ubifs_fs* fs)
{
    for (int i = 0; i < fs->lpt_lebs; i++) {
        if (!fs->ltab[i].tgc)
            continue;
        int err = ubifs_unmap_leb(fs, fs->lpt_first + i);
        if (err)
            return err;
        // Cleared only once the unmap has succeeded. After an error the remaining LEBs keep their
        // mark, so they are not handed out and a later call picks them up.
        fs->ltab[i].tgc = 0;
    }
    return 0;
}

int lpt_commit_post(ubifs_fs* fs)
{
    lprops_lock(fs);
    // Comes before the collection below, which asserts that no tgc mark is left.
    int err = lpt_tgc_release(fs);
    if (err)
        goto out;
    if (fs->big_lpt) {
        // Collects ahead for the next commit. The live nodes are only marked dirty here; it is the
        // next commit that writes them to new places.
        while (lpt_space_short(fs)) {
            lprops_unlock(fs);
            err = lpt_gc_dirtiest_leb(fs);
            lprops_lock(fs);
            if (err)
                break;
        }
    }
out:
    lprops_unlock(fs);
    return err;
}

// ---- LPT garbage collection.

int lpt_node_at(ubifs_fs* fs, const u8* buf, int len)
{
    // Tells whether a valid node starts at buf. The type gives the length, and the length must fit
    // into len before the CRC is computed, so nothing beyond the buffer is read. Erased flash is
    // turned down early: its type bits are all ones, 15, and an unknown type has length 0.
    if (len <= LPT_CRC_BYTES)
        return 0;
    const u8* addr = buf + LPT_CRC_BYTES;
    int pos = 0;
    int type = int(lpt_get_bits(fs, &addr, &pos, LPT_TYPE_BITS));
    int sz = lpt_node_len(fs, type);
    if (!sz || sz > len)
        return 0;
    // Goes back to the start for the stored CRC, which precedes the type it covers.
    addr = buf;
    pos = 0;
    u16 crc = u16(lpt_get_bits(fs, &addr, &pos, LPT_CRC_BITS));
    return crc == lpt_node_crc(buf, sz);
}

// Expects a node that lpt_node_at has accepted, since it checks nothing itself.
int lpt_node_type_and_num(ubifs_fs* fs, const u8* buf, int* num)
{
    const u8* addr = buf + LPT_CRC_BYTES;
    int pos = 0;
    int type = int(lpt_get_bits(fs, &addr, &pos, LPT_TYPE_BITS));
    *num = 0;
    // Only big-model pnodes and nnodes carry their number; in the other cases *num stays 0 and
    // says nothing about the node.
    if (fs->big_lpt && (type == LPT_NODE_PNODE || type == LPT_NODE_NNODE))
        *num = int(lpt_get_bits(fs, &addr, &pos, fs->pcnt_bits));
    return type;
}

static int gc_pnode(ubifs_fs* fs, int num, int lnum, int offs)
{
    if (num < 0 || num >= fs->pnode_cnt)
        return 0;  // no pnode of that number is in use: not a live copy
    ubifs_lpt_pnode* pnode = lpt_pnode_by_index(fs, num);
    if (IS_ERR(pnode))
        return int(PTR_ERR(pnode));
    // A copy is live only if the tree's branch points at exactly this place; other copies are
    // leftovers of earlier commits. Marking the live one dirty makes the next commit rewrite it
    // and turns this copy into dirt.
    const ubifs_lpt_branch& br = pnode->parent->nbranch[pnode->iip];
    if (br.lnum == lnum && br.offs == offs)
        lpt_mark_pnode_path_dirty(fs, pnode);
    return 0;
}

static int gc_nnode(ubifs_fs* fs, int num, int lnum, int offs)
{
    ubifs_lpt_nnode* nnode = lpt_nnode_by_num(fs, num);
    if (IS_ERR(nnode)) {
        int err = int(PTR_ERR(nnode));
        return err == -EINVAL ? 0 : err;  // a number no nnode has: not a live copy
    }
    // The root has no parent branch, so its position comes from fs.
    int at_lnum = nnode->parent ? nnode->parent->nbranch[nnode->iip].lnum : fs->lpt_lnum;
    int at_offs = nnode->parent ? nnode->parent->nbranch[nnode->iip].offs : fs->lpt_offs;
    if (at_lnum == lnum && at_offs == offs)
        lpt_mark_nnode_path_dirty(fs, nnode);
    return 0;
}

// Empties one LEB of live nodes by marking them dirty; it writes nothing and unmaps nothing. Call
// it without lp_mutex. It reads into lpt_leb_buf, where lpt_commit_write also packs its nodes, so
// the two must not overlap.
int lpt_gc_dirtiest_leb(ubifs_fs* fs)
{
    int lnum = -1;
    {
        lprops_lock(fs);
        int dirty = 0;
        for (int i = 0; i < fs->lpt_lebs; i++) {
            const ubifs_ltab_entry& e = fs->ltab[i];
            ubifs_assert(fs, !e.tgc);
            // The head is still being filled, and a LEB with only free and dirty bytes has no live
            // node to move.
            if (fs->lpt_first + i == fs->nhead_lnum || e.free + e.dirty == fs->leb_size)
                continue;
            // Starting from 0, this passes over LEBs without any dirt, where moving the nodes
            // would gain no space. Among equals the first one wins.
            if (e.dirty > dirty) {
                dirty = e.dirty;
                lnum = fs->lpt_first + i;
            }
        }
        lprops_unlock(fs);
    }
    if (lnum == -1)
        return -ENOSPC;

    u8* buf = fs->lpt_leb_buf;
    int err = ubifs_read_leb(fs, lnum, buf, 0, fs->leb_size, true);
    if (err)
        return err;
    int len = fs->leb_size;
    int offs = 0;
    for (;;) {
        // No node here means either padding at the end of an earlier write or the end of the data.
        // With a unit of 2048 and offs 5000, the walk skips 1144 bytes and goes on at 6144. At an
        // aligned offset there is no padding to skip, so the LEB is finished.
        if (!lpt_node_at(fs, buf + offs, len)) {
            int pad = 0;
            if (fs->min_io_size > 1 && offs % fs->min_io_size)
                pad = round_up_multiple(offs, fs->min_io_size) - offs;
            if (!pad || pad > len)
                return 0;
            offs += pad;
            len -= pad;
            continue;
        }
        int num;
        int type = lpt_node_type_and_num(fs, buf + offs, &num);
        int nlen = lpt_node_len(fs, type);
        ubifs_assert(fs, nlen != 0);
        // Going on with a length of 0 would read the same node forever.
        if (!nlen)
            return -EINVAL;
        // Taken for each node and not across the flash read, so others can change the tree in
        // between. That is why the helpers compare positions under the lock instead of relying on
        // the moment when the LEB was chosen.
        lprops_lock(fs);
        switch (type) {
        case LPT_NODE_PNODE:
            err = gc_pnode(fs, num, lnum, offs);
            break;
        case LPT_NODE_NNODE:
            err = gc_nnode(fs, num, lnum, offs);
            break;
        case LPT_NODE_LTAB:
            // The flag must still be clear, as a set one means that this copy has been charged as
            // dirt before.
            if (fs->ltab_lnum == lnum && fs->ltab_offs == offs && !(fs->lpt_dirty_flags & LTAB_NEEDS_WRITE)) {
                fs->lpt_dirty_flags |= LTAB_NEEDS_WRITE;
                lpt_ltab_add_dirt_checked(fs, fs->ltab_lnum, fs->ltab_sz);
            }
            break;
        case LPT_NODE_LSAVE:
            if (fs->lsave_lnum == lnum && fs->lsave_offs == offs && !(fs->lpt_dirty_flags & LSAVE_NEEDS_WRITE)) {
                fs->lpt_dirty_flags |= LSAVE_NEEDS_WRITE;
                lpt_ltab_add_dirt_checked(fs, fs->lsave_lnum, fs->lsave_sz);
            }
            break;
        }
        lprops_unlock(fs);
        if (err)
            return err;
        offs += nlen;
        len -= nlen;
    }
}

// ---- Self-checks.

int lpt_check_free_space(ubifs_fs* fs)
{
    if (!dbg_is_chk_lprops(fs))
        return 0;
    s64 free = 0;
    for (int i = 0; i < fs->lpt_lebs; i++) {
        const ubifs_ltab_entry& e = fs->ltab[i];
        // LEBs with tgc look empty but cannot be written before their release. For the same
        // reason, entirely dirty LEBs are not counted below, unlike in lpt_space_short.
        if (e.tgc || e.cmt)
            continue;
        if (fs->lpt_first + i == fs->nhead_lnum)
            free += fs->leb_size - fs->nhead_offs;
        else if (e.free == fs->leb_size)
            free += fs->leb_size;
    }
    if (free >= fs->lpt_sz)
        return 0;
    ubifs_error(fs, "LPT space error: free %lld lpt_sz %lld", (long long)free, (long long)fs->lpt_sz);
    dbg_print_lpt_info(fs);
    lpt_dump_lebs(fs);
    dump_stack();
    return -EINVAL;
}

// Whether the node at lnum:offs is the live, clean copy of a node in memory.
static bool pnode_is_clean_at(ubifs_fs* fs, int lnum, int offs)
{
    // Searches by position, because small-model nodes carry no number to look them up with. Ten
    // main-area LEBs make three pnodes, the last one partly used.
    int cnt = div_round_up(fs->main_lebs, LPT_FANOUT);
    for (int i = 0; i < cnt; i++) {
        ubifs_lpt_pnode* pnode = lpt_pnode_by_index(fs, i);
        if (IS_ERR(pnode))
            continue;
        const ubifs_lpt_branch& br = pnode->parent->nbranch[pnode->iip];
        if (br.lnum == lnum && br.offs == offs)
            return !test_bit(DIRTY_CNODE, &pnode->flags);
    }
    return false;
}

static bool nnode_is_clean_at(ubifs_fs* fs, ubifs_lpt_nnode* nnode, int lnum, int offs)
{
    if (!nnode)
        return false;
    int at_lnum = nnode->parent ? nnode->parent->nbranch[nnode->iip].lnum : fs->lpt_lnum;
    int at_offs = nnode->parent ? nnode->parent->nbranch[nnode->iip].offs : fs->lpt_offs;
    if (at_lnum == lnum && at_offs == offs)
        return !test_bit(DIRTY_CNODE, &nnode->flags);
    // Below level 1 the union in a branch holds pnodes, so going on through br.nnode would misread
    // them.
    if (nnode->level <= 1)
        return false;
    for (ubifs_lpt_branch& br : nnode->nbranch) {
        if (nnode_is_clean_at(fs, br.nnode, lnum, offs))
            return true;
    }
    return false;
}

// Recomputes the free and dirty bytes of one LEB from its contents and compares them with the
// ltab. Padding counts as dirt, and so does any node that is not a clean live copy. A live node
// that is dirty in memory belongs there too, because its copy was charged when DIRTY was set.
static int check_ltab_leb(ubifs_fs* fs, int lnum, u8* buf)
{
    int err = ubifs_read_leb(fs, lnum, buf, 0, fs->leb_size, true);
    if (err)
        return err;
    int len = fs->leb_size;
    int offs = 0;
    int dirty = 0;
    for (;;) {
        if (!lpt_node_at(fs, buf + offs, len)) {
            int pad = 0;
            if (fs->min_io_size > 1 && offs % fs->min_io_size)
                pad = round_up_multiple(offs, fs->min_io_size) - offs;
            if (pad && pad <= len) {
                dirty += pad;
                offs += pad;
                len -= pad;
                continue;
            }
            // Behind the last node and its padding the LEB must be erased, and the length of that
            // rest must be the ltab's free count.
            for (int i = 0; i < len; i++) {
                if (buf[offs + i] != 0xFF) {
                    ubifs_error(fs, "invalid empty space in LEB %d at %d", lnum, offs + i);
                    return -EINVAL;
                }
            }
            const ubifs_ltab_entry& e = fs->ltab[lnum - fs->lpt_first];
            if (len != e.free) {
                ubifs_error(fs, "invalid free space in LEB %d (free %d, expected %d)", lnum, len, e.free);
                return -EINVAL;
            }
            if (dirty != e.dirty) {
                ubifs_error(fs, "invalid dirty space in LEB %d (dirty %d, expected %d)", lnum, dirty, e.dirty);
                return -EINVAL;
            }
            return 0;
        }
        int num;
        int type = lpt_node_type_and_num(fs, buf + offs, &num);
        int nlen = lpt_node_len(fs, type);
        bool clean = false;
        switch (type) {
        case LPT_NODE_PNODE:
            clean = pnode_is_clean_at(fs, lnum, offs);
            break;
        case LPT_NODE_NNODE:
            clean = nnode_is_clean_at(fs, fs->lpt_root, lnum, offs);
            break;
        case LPT_NODE_LTAB:
            clean = fs->ltab_lnum == lnum && fs->ltab_offs == offs && !(fs->lpt_dirty_flags & LTAB_NEEDS_WRITE);
            break;
        case LPT_NODE_LSAVE:
            clean = fs->lsave_lnum == lnum && fs->lsave_offs == offs && !(fs->lpt_dirty_flags & LSAVE_NEEDS_WRITE);
            break;
        }
        if (!clean)
            dirty += nlen;
        offs += nlen;
        len -= nlen;
    }
}

int lpt_check_ltab(ubifs_fs* fs)
{
    if (!dbg_is_chk_lprops(fs))
        return 0;
    // Brings the whole tree into memory first, since nnode_is_clean_at follows only the child
    // pointers it finds there.
    int cnt = div_round_up(fs->main_lebs, LPT_FANOUT);
    for (int i = 0; i < cnt; i++) {
        ubifs_lpt_pnode* pnode = lpt_pnode_by_index(fs, i);
        if (IS_ERR(pnode))
            return int(PTR_ERR(pnode));
        cond_resched();
    }
    int err = lpt_check_nodes(fs, fs->lpt_root, 0, 0);
    if (err)
        return err;
    auto* buf = static_cast<u8*>(vmalloc(unsigned(fs->leb_size)));
    if (!buf) {
        ubifs_error(fs, "cannot allocate memory for ltab checking");
        // Lack of memory skips the comparison and does not fail the commit.
        return 0;
    }
    for (int lnum = fs->lpt_first; lnum <= fs->lpt_last; lnum++) {
        err = check_ltab_leb(fs, lnum, buf);
        if (err) {
            ubifs_error(fs, "failed at LEB %d", lnum);
            break;
        }
    }
    vfree(buf);
    return err;
}

// Adds up what layout and write report and compares the totals at CHK_DONE. The layout's total
// stays in chk_lpt_sz2 for the write to match, so the calls must come in pairs: a reset, a layout,
// then a write.
int lpt_check_write_size(ubifs_fs* fs, int action, int len)
{
    if (!dbg_is_chk_lprops(fs) || !fs->dbg)
        return 0;
    ubifs_debug_state* d = fs->dbg;
    int err = 0;
    switch (action) {
    case CHK_RESET:
        // The layout starts a new pair of steps: the write that follows is compared with it.
        d->chk_lpt_sz2 = 0;
        d->chk_lpt_sz = 0;
        d->chk_lpt_wastage = 0;
        d->chk_lpt_lebs = 0;
        if (fs->dirty_pn_cnt > fs->pnode_cnt) {
            ubifs_error(fs, "dirty pnodes %d exceed max %d", fs->dirty_pn_cnt, fs->pnode_cnt);
            err = -EINVAL;
        }
        if (fs->dirty_nn_cnt > fs->nnode_cnt) {
            ubifs_error(fs, "dirty nnodes %d exceed max %d", fs->dirty_nn_cnt, fs->nnode_cnt);
            err = -EINVAL;
        }
        return err;
    case CHK_NODE:
        d->chk_lpt_sz += len;
        return 0;
    case CHK_LEB:
        // len is the unused rest of the LEB left behind. It counts as written and as waste, so
        // that the sum can be compared with whole LEBs below.
        d->chk_lpt_sz += len;
        d->chk_lpt_wastage += len;
        d->chk_lpt_lebs++;
        return 0;
    case CHK_PAD:
        d->chk_lpt_sz += len;
        d->chk_lpt_wastage += len;
        return 0;
    case CHK_DONE: {
        // The distance from the old head to the new one. With LEBs of 131072 bytes, a start at
        // 2048, one LEB left behind and an end at 4096, it is 131072 + 4096 - 2048 = 133120.
        s64 used = s64(fs->leb_size) * d->chk_lpt_lebs + len - fs->nhead_offs;
        if (d->chk_lpt_sz != used) {
            ubifs_error(fs, "LPT wrote %lld but space used was %lld", (long long)d->chk_lpt_sz, (long long)used);
            err = -EINVAL;
        }
        if (d->chk_lpt_sz > fs->lpt_sz) {
            ubifs_error(fs, "LPT wrote %lld but lpt_sz is %lld", (long long)d->chk_lpt_sz, (long long)fs->lpt_sz);
            err = -EINVAL;
        }
        // chk_lpt_sz2 is 0 during the layout, so this test and the next take effect only for the
        // write.
        if (d->chk_lpt_sz2 && d->chk_lpt_sz != d->chk_lpt_sz2) {
            ubifs_error(fs, "LPT layout size %lld but wrote %lld", (long long)d->chk_lpt_sz,
                        (long long)d->chk_lpt_sz2);
            err = -EINVAL;
        }
        if (d->chk_lpt_sz2 && d->new_nhead_offs != len) {
            ubifs_error(fs, "LPT new nhead offs: expected %d was %d", d->new_nhead_offs, len);
            err = -EINVAL;
        }
        // Without the waste, a commit can write each node at most once, plus the tables.
        s64 lpt_sz = s64(fs->pnode_sz) * fs->pnode_cnt + s64(fs->nnode_sz) * fs->nnode_cnt + fs->ltab_sz;
        if (fs->big_lpt)
            lpt_sz += fs->lsave_sz;
        if (d->chk_lpt_sz - d->chk_lpt_wastage > lpt_sz) {
            ubifs_error(fs, "LPT chk_lpt_sz %lld + waste %lld exceeds %lld", (long long)d->chk_lpt_sz,
                        (long long)d->chk_lpt_wastage, (long long)lpt_sz);
            err = -EINVAL;
        }
        if (err) {
            dbg_print_lpt_info(fs);
            lpt_dump_lebs(fs);
            dump_stack();
        }
        // Keeps the total and the end offset for the next round and clears the running sums, as
        // the write does not begin with a reset.
        d->chk_lpt_sz2 = d->chk_lpt_sz;
        d->chk_lpt_sz = 0;
        d->chk_lpt_wastage = 0;
        d->chk_lpt_lebs = 0;
        d->new_nhead_offs = len;
        return err;
    }
    default:
        return -EINVAL;
    }
}

static void dump_leb(ubifs_fs* fs, int lnum)
{
    pr_err("(pid %d) start dumping LEB %d\n", current->pid, lnum);
    auto* buf = static_cast<u8*>(vmalloc(unsigned(fs->leb_size)));
    if (!buf) {
        ubifs_error(fs, "cannot allocate memory to dump LPT");
        return;
    }
    if (ubifs_read_leb(fs, lnum, buf, 0, fs->leb_size, true)) {
        vfree(buf);
        return;
    }
    int len = fs->leb_size;
    int offs = 0;
    // Walks the LEB as the collection does, but prints what it finds. It returns nothing: a failed
    // allocation or read just ends the dump of this LEB, because callers are already reporting
    // another error.
    while (len > 0) {
        if (!lpt_node_at(fs, buf + offs, len)) {
            int pad = 0;
            if (fs->min_io_size > 1 && offs % fs->min_io_size)
                pad = round_up_multiple(offs, fs->min_io_size) - offs;
            if (pad && pad <= len) {
                pr_err("LEB %d:%d, pad %d bytes\n", lnum, offs, pad);
                offs += pad;
                len -= pad;
                continue;
            }
            pr_err("LEB %d:%d, free %d bytes\n", lnum, offs, len);
            break;
        }
        int num;
        int type = lpt_node_type_and_num(fs, buf + offs, &num);
        int nlen = lpt_node_len(fs, type);
        switch (type) {
        case LPT_NODE_PNODE:
            if (fs->big_lpt)
                pr_err("LEB %d:%d, pnode num %d\n", lnum, offs, num);
            else
                pr_err("LEB %d:%d, pnode\n", lnum, offs);
            break;
        case LPT_NODE_NNODE: {
            ubifs_lpt_nnode nnode{};
            int err = lpt_unpack_nnode(fs, buf + offs, &nnode);
            if (err) {
                pr_err("failed to unpack_node, error %d\n", err);
                // Leaves only the switch; the length is known from the type, so the dump goes on
                // with the next node.
                break;
            }
            if (fs->big_lpt)
                pr_err("LEB %d:%d, nnode num %d, %d:%d, %d:%d, %d:%d, %d:%d\n", lnum, offs, num,
                       nnode.nbranch[0].lnum, nnode.nbranch[0].offs, nnode.nbranch[1].lnum, nnode.nbranch[1].offs,
                       nnode.nbranch[2].lnum, nnode.nbranch[2].offs, nnode.nbranch[3].lnum, nnode.nbranch[3].offs);
            else
                pr_err("LEB %d:%d, nnode, %d:%d, %d:%d, %d:%d, %d:%d\n", lnum, offs, nnode.nbranch[0].lnum,
                       nnode.nbranch[0].offs, nnode.nbranch[1].lnum, nnode.nbranch[1].offs, nnode.nbranch[2].lnum,
                       nnode.nbranch[2].offs, nnode.nbranch[3].lnum, nnode.nbranch[3].offs);
            break;
        }
        case LPT_NODE_LTAB:
            pr_err("LEB %d:%d, ltab\n", lnum, offs);
            break;
        case LPT_NODE_LSAVE:
            pr_err("LEB %d:%d, lsave len\n", lnum, offs);
            break;
        default:
            ubifs_error(fs, "LPT node type %d not recognized", type);
            vfree(buf);
            return;
        }
        offs += nlen;
        len -= nlen;
    }
    pr_err("(pid %d) finish dumping LEB %d\n", current->pid, lnum);
    vfree(buf);
}

void lpt_dump_lebs(ubifs_fs* fs)
{
    pr_err("(pid %d) start dumping all LPT LEBs\n", current->pid);
    for (int lnum = fs->lpt_first; lnum <= fs->lpt_last; lnum++)
        dump_leb(fs, lnum);
    pr_err("(pid %d) finish dumping all LPT LEBs\n", current->pid);
}

}  // namespace varnu

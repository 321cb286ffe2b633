// Wear levelling: where every PEB is (free, used, scrub, erroneous, protected, being erased or
// moved), handing out erased PEBs, taking PEBs back for erasure, the background thread and its
// work items, erasing with erase-counter updates and bad-PEB handling, and the moves that even
// out wear and scrub PEBs that showed bit-flips.
//
// wl_lock (a spin lock) guards the trees, the protection queue, the counts and the move
// fields; it is innermost and never held across I/O. Each work item runs under work_sem held
// shared; flushing takes it exclusive to wait for the running ones. A move holds fm_eba_sem
// shared and move_mutex for its whole length.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/lock_guard.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include "ubi.h"

namespace varnu {

namespace {

// ---- trees and the protection queue ----

void wl_tree_add(ubi_wl_entry* e, rb_root* root)
{
    // Entries sort by erase counter first and PEB number second, so the leftmost is the least worn
    // and, among equals, the lowest numbered: (5, 9) comes before (7, 2), which comes before (7,
    // 4).
    rb_node** p = &root->node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubi_wl_entry* e1 = rb_entry(parent, &ubi_wl_entry::rb);
        if (e->ec < e1->ec || (e->ec == e1->ec && e->pnum < e1->pnum)) {
            p = &(*p)->rb_left;
        } else {
            // Two entries with the same counter and the same number would be one PEB filed twice,
            // and no lookup could tell them apart.
            ubi_assert(e->ec != e1->ec || e->pnum != e1->pnum);
            p = &(*p)->rb_right;
        }
    }
    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, root);
}

// Descends by (ec, pnum) as the insertion does, but settles a match on pnum alone. An entry is
// found only while its ec is the value it was filed under, so ec may change only while the entry
// is in no tree, as it is during an erase.
bool in_wl_tree(const ubi_wl_entry* e, const rb_root* root)
{
    const rb_node* p = root->node;
    while (p) {
        const ubi_wl_entry* e1 = rb_entry(const_cast<rb_node*>(p), &ubi_wl_entry::rb);
        if (e->pnum == e1->pnum) {
            ubi_assert(e == e1);
            return true;
        }
        if (e->ec < e1->ec || (e->ec == e1->ec && e->pnum < e1->pnum))
            p = p->rb_left;
        else
            p = p->rb_right;
    }
    return false;
}

// Gives the least worn entry, or null for an empty tree. The pick functions use the result without
// a test, so their callers check for an empty tree first.
ubi_wl_entry* tree_first(rb_root* root)
{
    rb_node* n = rb_first(root);
    return n ? rb_entry(n, &ubi_wl_entry::rb) : nullptr;
}

ubi_wl_entry* tree_last(rb_root* root)
{
    rb_node* n = root->node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return rb_entry(n, &ubi_wl_entry::rb);
}

bool in_pq(const ubi_device* ubi, const ubi_wl_entry* e)
{
    for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++)
        for (const ubi_wl_entry* p : list_entries(&ubi->prot_queue[i], &ubi_wl_entry::list))
            if (p == e)
                return true;
    return false;
}

// New entries go to the list that the queue service reaches last: a PEB leaves protection
// after exactly UBI_PROT_QUEUE_LEN further erasures.
void prot_queue_add(ubi_device* ubi, ubi_wl_entry* e)
{
    // With the head at 3 the tail is list 2; with the head at 0 it wraps to list
    // UBI_PROT_QUEUE_LEN - 1.
    int pq_tail = ubi->prot_queue_head - 1;
    if (pq_tail < 0)
        pq_tail = UBI_PROT_QUEUE_LEN - 1;
    list_push_back(&e->list, &ubi->prot_queue[pq_tail]);
}

// With the general self-checks switched off this returns 0 without looking, so 0 means "nothing
// found wrong", not "the entry is in the queue".
int dbg_check_in_pq(const ubi_device* ubi, const ubi_wl_entry* e)
{
    if (!ubi_dbg_chk_gen(ubi))
        return 0;
    if (in_pq(ubi, e))
        return 0;
    ubi_err(ubi, "self-check failed for PEB %d, EC %d, Protect queue", e->pnum, e->ec);
    dump_stack();
    return -EINVAL;
}

// Unlinks the entry from whichever protection list holds it. Unless the self-checks are on, its
// membership is taken for granted, so a caller holds wl_lock and has already ruled out the trees
// and a running move. The entry then belongs to the caller.
int prot_queue_remove(ubi_device* ubi, int pnum)
{
    ubi_wl_entry* e = ubi->peb_lookup[pnum];
    if (!e)
        return -ENODEV;
    if (dbg_check_in_pq(ubi, e))
        return -ENODEV;
    list_unlink(&e->list);
    return 0;
}

// The entry with the greatest (ec, pnum) whose ec is below first.ec + diff.
ubi_wl_entry* pick_wl_entry(rb_root* root, int diff)
{
    // The tree must not be empty. With counters 10, 12, 14, 15 and 20 and a diff of 5, max is 15:
    // the walk goes left at 15 and above, right below it, and ends with 14. If no other entry
    // qualifies, the first one is returned.
    ubi_wl_entry* e = tree_first(root);
    int max = e->ec + diff;
    rb_node* p = root->node;
    while (p) {
        ubi_wl_entry* e1 = rb_entry(p, &ubi_wl_entry::rb);
        if (e1->ec >= max) {
            p = p->rb_left;
        } else {
            p = p->rb_right;
            e = e1;
        }
    }
    return e;
}

// A PEB of middling wear for ordinary writes: the least worn ones are kept for the long-term
// data that wear levelling moves.
ubi_wl_entry* pick_mean_wl_entry(rb_root* root)
{
    // While the counters lie close together the root serves as a cheap middle choice, since a
    // balanced tree keeps it near the median. Once the spread reaches WL_FREE_SPREAD the root
    // could be heavily worn, so the pick is bounded relative to the least worn entry instead.
    ubi_wl_entry* first = tree_first(root);
    ubi_wl_entry* last = tree_last(root);
    if (last->ec - first->ec < WL_FREE_SPREAD)
        return rb_entry(root->node, &ubi_wl_entry::rb);
    return pick_wl_entry(root, WL_THRESHOLD);
}

// Takes the chosen PEB off the free tree and keeps free_count in step with it. The caller holds
// wl_lock and has made sure the tree is not empty; the entry is in no structure until the caller
// files it.
ubi_wl_entry* wl_get_wle(ubi_device* ubi)
{
    ubi_wl_entry* e = pick_mean_wl_entry(&ubi->free);
    rb_erase(&e->rb, &ubi->free);
    ubi->free_count--;
    return e;
}

// The PEB a wear-leveling move writes to: the most worn free one still within WL_FREE_SPREAD
// of the least worn, taken off the free tree. wl_lock is held and the tree is not empty.
ubi_wl_entry* get_peb_for_wl(ubi_device* ubi)
{
    ubi_wl_entry* e = pick_wl_entry(&ubi->free, WL_FREE_SPREAD);
    rb_erase(&e->rb, &ubi->free);
    ubi->free_count--;
    return e;
}

// Moves the PEBs on the head list into used, where wear levelling can pick them, then advances the
// head by one list. It runs once per successful erase, so erasures act as the clock of the
// protection period.
void serve_prot_queue(ubi_device* ubi)
{
    int count;
repeat:
    count = 0;
    {
        spin_lock_guard g(&ubi->wl_lock);
        for (ubi_wl_entry* e :
             list_entries_safe(&ubi->prot_queue[ubi->prot_queue_head], &ubi_wl_entry::list)) {
            list_unlink(&e->list);
            wl_tree_add(e, &ubi->used);
            // The lock is dropped after at most 34 entries, as the test first holds when count is
            // 33. The head has not advanced yet, so the repeat carries on with what is left of the
            // same list.
            if (count++ > 32) {
                g.unlock();
                cond_resched();
                goto repeat;
            }
        }
        ubi->prot_queue_head++;
        if (ubi->prot_queue_head == UBI_PROT_QUEUE_LEN)
            ubi->prot_queue_head = 0;
    }
}

// Clears the lookup slot before freeing, so the PEB number no longer leads to the entry. Nothing
// is unlinked here: the entry must already be out of every list and tree, unless the whole tree is
// being torn down.
void wl_entry_destroy(ubi_device* ubi, ubi_wl_entry* e)
{
    ubi->peb_lookup[e->pnum] = nullptr;
    kmem_cache_free(ubi_wl_entry_slab, e);
}

// ---- work ----

void __schedule_ubi_work(ubi_device* ubi, ubi_work* wrk)
{
    // Queues an item and wakes the background thread if there is one and it is enabled. Otherwise
    // the item waits until ubi_wl_get_peb or ubi_wl_flush runs it.
    spin_lock_guard g(&ubi->wl_lock);
    list_push_back(&wrk->list, &ubi->work_list);
    ubi_assert(ubi->work_count >= 0);
    ubi->work_count += 1;
    if (ubi->bgt_enabled && !ubi_dbg_is_bgt_disabled(ubi) && ubi->bgt_thread)
        wake_up_process(ubi->bgt_thread);
}

void schedule_ubi_work(ubi_device* ubi, ubi_work* wrk)
{
    // Waits while a flush or a bit-flip check holds work_sem exclusively. A task that already
    // holds the semaphore uses the __ variant, because taking it a second time can block for ever.
    rwsem_read_guard g(&ubi->work_sem);
    __schedule_ubi_work(ubi, wrk);
}

int erase_peb_work(ubi_device* ubi, ubi_work* wl_wrk, int shutdown);
int wear_leveling_worker(ubi_device* ubi, ubi_work* wrk, int shutdown);
int ensure_wear_leveling(ubi_device* ubi, int nested);

// On success the work item owns the entry, which must be in no tree or list; on -ENOMEM it still
// belongs to the caller, who has to file or destroy it.
int schedule_erase(ubi_device* ubi, ubi_wl_entry* e, int vol_id, int lnum, int torture,
                   bool nested)
{
    ubi_assert(e);
    // GFP_NOFS keeps memory reclaim from entering filesystem code, which might need this very
    // device to write its data back.
    auto* wl_wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
    if (!wl_wrk)
        return -ENOMEM;
    wl_wrk->func = &erase_peb_work;
    wl_wrk->e = e;
    wl_wrk->vol_id = vol_id;
    wl_wrk->lnum = lnum;
    wl_wrk->torture = torture;
    if (nested)
        __schedule_ubi_work(ubi, wl_wrk);
    else
        schedule_ubi_work(ubi, wl_wrk);
    return 0;
}

int __erase_worker(ubi_device* ubi, ubi_work* wl_wrk);

// Erases at once, in this task, with a work item on the stack.
int do_sync_erase(ubi_device* ubi, ubi_wl_entry* e, int vol_id, int lnum, int torture)
{
    // The item is never put on a list and __erase_worker does not free it, so its lifetime on the
    // stack is enough and func can stay null.
    ubi_work wl_wrk{};
    wl_wrk.e = e;
    wl_wrk.vol_id = vol_id;
    wl_wrk.lnum = lnum;
    wl_wrk.torture = torture;
    return __erase_worker(ubi, &wl_wrk);
}

// Runs the oldest item, if any. An empty list also returns 0, so success does not prove that work
// was done; ubi_wl_get_peb therefore looks at the free tree again after each call.
int do_work(ubi_device* ubi)
{
    cond_resched();
    // Taken before the item leaves the list. In the opposite order a flush could find the item
    // neither queued nor covered by the semaphore and return before it had run.
    rwsem_read_guard g(&ubi->work_sem);
    ubi_work* wrk;
    {
        spin_lock_guard l(&ubi->wl_lock);
        if (list_empty(&ubi->work_list))
            return 0;
        wrk = list_first_entry(&ubi->work_list, &ubi_work::list);
        list_unlink(&wrk->list);
        ubi->work_count -= 1;
        ubi_assert(ubi->work_count >= 0);
    }
    // The function frees the item itself, so wrk must not be touched after this call.
    int err = wrk->func(ubi, wrk, 0);
    if (err)
        ubi_err(ubi, "work failed with error code %d", err);
    return err;
}

// ---- erasing ----

int dbg_check_ec(ubi_device* ubi, int pnum, int ec)
{
    if (!ubi_dbg_chk_gen(ubi))
        return 0;
    auto* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(size_t(ubi->ec_hdr_aligned_size), GFP_NOFS));
    if (!ec_hdr)
        return -EINVAL;
    int err = ubi_io_read_ec_hdr(ubi, pnum, ec_hdr, 0);
    if (err && err != UBI_READ_BITFLIPS) {
        kfree(ec_hdr);
        return 0;  // a header that cannot be read says nothing
    }
    long long read_ec = static_cast<long long>(be64_to_cpu(ec_hdr->ec));
    err = 0;
    // Only a counter on flash more than one ahead of the one in memory is reported: with ec at 10,
    // a read of 11 passes and 12 fails. A lower value passes too.
    if (ec != read_ec && read_ec - ec > 1) {
        ubi_err(ubi, "self-check failed for PEB %d", pnum);
        ubi_err(ubi, "read EC is %lld, should be %d", read_ec, ec);
        dump_stack();
        err = -EINVAL;
    }
    kfree(ec_hdr);
    return err;
}

// Erases the PEB and writes a fresh EC header with the new counter, since the erase wipes the old
// one. The entry must be in no tree, because its sort key changes here. The result is 0 or a
// negative errno.
int erase_and_count(ubi_device* ubi, ubi_wl_entry* e, int torture)
{
    int err = dbg_check_ec(ubi, e->pnum, e->ec);
    if (err)
        return -EINVAL;

    // Allocated before the erase, so that running out of memory cannot leave a PEB erased with its
    // counter lost.
    auto* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(size_t(ubi->ec_hdr_aligned_size), GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;

    err = ubi_io_sync_erase(ubi, e->pnum, torture);
    if (err < 0)
        goto out;

    {
        // A result of zero or more from the erase is the number of erase cycles spent: 100 with a
        // result of 1 gives 101, with a result of 3 gives 103. The sum is made in 64 bits so that
        // the limit test sees the true value.
        unsigned long long ec = u64(e->ec) + u64(err);
        if (ec > UBI_MAX_ERASECOUNTER) {
            // A PEB this worn should have gone bad long ago; refuse rather than wrap.
            ubi_err(ubi, "erase counter overflow at PEB %d, EC %llu", e->pnum, ec);
            err = -EINVAL;
            goto out;
        }
        ec_hdr->ec = cpu_to_be64(ec);
        err = ubi_io_write_ec_hdr(ubi, e->pnum, ec_hdr);
        if (err)
            goto out;
        // The counter in memory changes only once the header is on flash, so a failed write leaves
        // the entry with its old value.
        e->ec = int(ec);
        spin_lock_guard g(&ubi->wl_lock);
        if (e->ec > ubi->max_ec)
            ubi->max_ec = e->ec;
    }
out:
    kfree(ec_hdr);
    return err;
}

// Takes over the entry whatever the outcome: it ends up in free, in a new work item, or destroyed.
// A caller must not use it afterwards, even on error. Giving up on a PEB either marks it bad or
// switches the device to read-only mode.
int __erase_worker(ubi_device* ubi, ubi_work* wl_wrk)
{
    ubi_wl_entry* e = wl_wrk->e;
    // Copied out because the entry may be destroyed before the last messages and the call that
    // marks the PEB bad.
    int pnum = e->pnum;
    int vol_id = wl_wrk->vol_id;
    int lnum = wl_wrk->lnum;
    int available_consumed = 0;

    int err = erase_and_count(ubi, e, wl_wrk->torture);
    if (!err) {
        {
            spin_lock_guard g(&ubi->wl_lock);
            wl_tree_add(e, &ubi->free);
            ubi->free_count++;
        }
        // One more erasure done: the oldest protected PEBs become movable.
        serve_prot_queue(ubi);
        // A new free PEB may make a move possible that was cancelled for want of a target, so the
        // check is repeated after every successful erase.
        return ensure_wear_leveling(ubi, 1);
    }

    ubi_err(ubi, "failed to erase PEB %d, error %d", pnum, err);

    if (err == -EINTR || err == -ENOMEM || err == -EAGAIN || err == -EBUSY) {
        // Temporary trouble: try again later.
        int err1 = schedule_erase(ubi, e, vol_id, lnum, 0, false);
        if (err1) {
            wl_entry_destroy(ubi, e);
            err = err1;
            goto out_ro;
        }
        return err;
    }

    wl_entry_destroy(ubi, e);
    if (err != -EIO)
        goto out_ro;  // not a media problem we know how to handle

    if (!ubi->bad_allowed) {
        ubi_err(ubi, "bad physical eraseblock %d detected", pnum);
        goto out_ro;
    }

    {
        spin_lock_guard g(&ubi->volumes_lock);
        // With the reserve empty, an available PEB is claimed before the slow marking, while the
        // lock is still held, so nobody else can take it meanwhile. With 0 reserved and 5
        // available, 4 stay available; if the marking fails, out_ro brings the count back to 5.
        if (ubi->reserved_for_bad == 0) {
            if (ubi->avail_pebs == 0) {
                g.unlock();
                ubi_err(ubi, "no reserved/available physical eraseblocks");
                goto out_ro;
            }
            ubi->avail_pebs -= 1;
            available_consumed = 1;
        }
    }

    ubi_msg(ubi, "mark PEB %d as bad", pnum);
    err = ubi_io_mark_bad(ubi, pnum);
    if (err)
        goto out_ro;

    {
        spin_lock_guard g(&ubi->volumes_lock);
        if (ubi->reserved_for_bad > 0) {
            if (available_consumed) {
                // The reserve was refilled while we worked: use it and give back the
                // available PEB taken above.
                ubi->avail_pebs += 1;
                available_consumed = 0;
            }
            ubi->reserved_for_bad -= 1;
        }
        // The PEB leaves the good count for good. Its entry was destroyed above, so its lookup
        // slot stays null.
        ubi->bad_peb_count += 1;
        ubi->good_peb_count -= 1;
        calculate_bad_block_reserve(ubi);
        if (available_consumed)
            ubi_warn(ubi, "no PEBs in the reserved pool, used an available PEB");
        else if (ubi->reserved_for_bad)
            ubi_msg(ubi, "%d PEBs left in the reserve", ubi->reserved_for_bad);
        else
            ubi_warn(ubi, "last PEB from the reserve was used");
    }
    return err;

out_ro:
    if (available_consumed) {
        spin_lock_guard g(&ubi->volumes_lock);
        ubi->avail_pebs += 1;
    }
    ubi_enter_ro_mode(ubi);
    return err;
}

// On shutdown nothing is erased: only the memory is released. The entry is in no tree while it
// waits in an item, so the tree teardown would not reach it.
int erase_peb_work(ubi_device* ubi, ubi_work* wl_wrk, int shutdown)
{
    if (shutdown) {
        wl_entry_destroy(ubi, wl_wrk->e);
        kfree(wl_wrk);
        return 0;
    }
    int ret = __erase_worker(ubi, wl_wrk);
    kfree(wl_wrk);
    return ret;
}

// ---- moves ----

// Queues a move when one is due: a PEB to scrub, or a used PEB much less worn than the free
// ones that would replace it.
int ensure_wear_leveling(ubi_device* ubi, int nested)
{
    {
        spin_lock_guard g(&ubi->wl_lock);
        // wl_scheduled keeps at most one move queued or running. It is set under the same lock
        // hold as the decision, so two callers cannot both queue one.
        if (ubi->wl_scheduled)
            return 0;
        // Scrubbing needs no wear comparison, and a free PEB is not asked for here; the worker
        // cancels if there is none.
        if (!ubi->scrub.node) {
            if (!ubi->used.node || !ubi->free.node)
                return 0;
            ubi_wl_entry* e1 = tree_first(&ubi->used);
            ubi_wl_entry* e2 = pick_wl_entry(&ubi->free, WL_FREE_SPREAD);
            // The least worn used PEB probably holds data that rarely changes. With a threshold of
            // T, a source at 100 is moved once the chosen free PEB has reached 100 + T; the
            // long-lived data then rests on the worn PEB and the fresh one returns to use.
            if (!(e2->ec - e1->ec >= WL_THRESHOLD))
                return 0;
        }
        ubi->wl_scheduled = 1;
    }

    auto* wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
    if (!wrk) {
        // Without this reset no later call would ever queue a move.
        spin_lock_guard g(&ubi->wl_lock);
        ubi->wl_scheduled = 0;
        return -ENOMEM;
    }
    wrk->func = &wear_leveling_worker;
    wrk->e = nullptr;
    wrk->vol_id = -1;
    wrk->lnum = -1;
    wrk->torture = 0;
    if (nested)
        __schedule_ubi_work(ubi, wrk);
    else
        schedule_ubi_work(ubi, wrk);
    return 0;
}

// Where a move that did not happen leaves its source.
enum class source_to { protect, scrub, used_or_scrub, erroneous };

// Picks a source and a target under wl_lock, copies the LEB without it, then files both entries
// according to the result. On success the target becomes used and the source is erased; otherwise
// the source goes where the reason for the failure sends it. Clean cancellations and handled
// failures return 0, since the device can carry on.
int wear_leveling_worker(ubi_device* ubi, ubi_work* wrk, int shutdown)
{
    // The item carries no data for a move, so it can go at once. On shutdown that is all there is
    // to do, as the entries still sit in their trees.
    kfree(wrk);
    if (shutdown)
        return 0;

    vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_hdr* vid_hdr = vidb->hdr;

    int err = 0, scrubbing = 0, torture = 0;
    int vol_id = -1, lnum = -1;
    bool dst_clean = false, retry = false;
    source_to where = source_to::used_or_scrub;
    ubi_wl_entry* e1;
    ubi_wl_entry* e2;

    down_read(&ubi->fm_eba_sem);
    mutex_lock(&ubi->move_mutex);
    spin_lock(&ubi->wl_lock);
    ubi_assert(!ubi->move_src && !ubi->move_dst);
    ubi_assert(!ubi->move_dst_put);

    if (!ubi->free.node || (!ubi->used.node && !ubi->scrub.node)) {
        // Nothing to move to, or nothing to move.
        goto out_cancel;
    }

    if (!ubi->scrub.node) {
        e1 = tree_first(&ubi->used);
        // Time has passed since the move was queued and the trees may have changed, so the
        // condition is tested again with the current entries.
        if (!(pick_wl_entry(&ubi->free, WL_FREE_SPREAD)->ec - e1->ec >= WL_THRESHOLD))
            goto out_cancel;  // no longer worth it
        e2 = get_peb_for_wl(ubi);
        rb_erase(&e1->rb, &ubi->used);
    } else {
        scrubbing = 1;
        e1 = tree_first(&ubi->scrub);
        e2 = get_peb_for_wl(ubi);
        rb_erase(&e1->rb, &ubi->scrub);
    }

    // Both entries are now in no tree. These two fields are how a put or a scrub request that
    // arrives during the copy finds out about them.
    ubi->move_src = e1;
    ubi->move_dst = e2;
    spin_unlock(&ubi->wl_lock);

    err = ubi_io_read_vid_hdr(ubi, e1->pnum, vidb, 0);
    if (err && err != UBI_READ_BITFLIPS) {
        // dst_clean records that nothing was written to the target, so it can go back to free
        // without costing an erase cycle.
        dst_clean = true;
        if (err == UBI_READ_EMPTY) {
            // Handed out but not written yet: whoever got it will write it soon.
            where = source_to::protect;
            goto out_not_moved;
        }
        if (err == UBI_READ_EMPTY_BITFLIPS) {
            where = source_to::scrub;
            goto out_not_moved;
        }
        ubi_err(ubi, "error %d while reading VID header from PEB %d", err, e1->pnum);
        goto out_error;
    }

    vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    lnum = int(be32_to_cpu(vid_hdr->lnum));

    err = ubi_eba_copy_leb(ubi, e1->pnum, e2->pnum, vidb);
    if (err) {
        if (err == COPY_CANCELLED) {
            // The LEB was unmapped or moved under us; the source will be put soon.
            dst_clean = true;
            where = source_to::protect;
            goto out_not_moved;
        }
        if (err == COPY_RETRY) {
            // The source returns to scrub, so the check at the end queues another move straight
            // away. The retry flag makes the background thread pause before it runs that move.
            dst_clean = true;
            where = source_to::scrub;
            retry = true;
            goto out_not_moved;
        }
        if (err == COPY_TARGET_BITFLIPS || err == COPY_TARGET_WRITE_ERR ||
            err == COPY_TARGET_READ_ERR) {
            // The target is to blame: torture it, keep the source for another try.
            torture = 1;
            where = source_to::used_or_scrub;
            goto out_not_moved;
        }
        // The source cannot be read, so another attempt would probably fail as well. It is parked
        // in erroneous, where no move picks it up, until its owner puts it.
        if (err == COPY_SOURCE_READ_ERR) {
            if (ubi->erroneous_peb_count > ubi->max_erroneous) {
                ubi_err(ubi, "too many erroneous eraseblocks (%d)", ubi->erroneous_peb_count);
                goto out_error;
            }
            dst_clean = true;
            where = source_to::erroneous;
            goto out_not_moved;
        }
        if (err < 0)
            goto out_error;
        ubi_assert(0);
    }

    // The LEB lives in e2 now.
    if (scrubbing)
        ubi_msg(ubi, "scrubbed PEB %d (LEB %d:%d), data moved to PEB %d", e1->pnum, vol_id, lnum,
                e2->pnum);
    ubi_free_vid_buf(vidb);
    vidb = nullptr;

    {
        bool put;
        {
            spin_lock_guard g(&ubi->wl_lock);
            // The flag is read and move_dst cleared in one lock hold. A put that comes earlier is
            // seen here, and one that comes later finds the target in used, so none is lost.
            put = ubi->move_dst_put;
            if (!put)
                wl_tree_add(e2, &ubi->used);
            ubi->move_src = ubi->move_dst = nullptr;
            // Cleared before the source is erased, because that erase ends in
            // ensure_wear_leveling, which may queue the next move. If another task picks that one
            // up, it waits on move_mutex until this move is done.
            ubi->move_dst_put = ubi->wl_scheduled = 0;
        }

        err = do_sync_erase(ubi, e1, vol_id, lnum, 0);
        if (err) {
            if (!put)
                e2 = nullptr;  // placed in used: not ours to drop
            if (e2)
                wl_entry_destroy(ubi, e2);
            goto out_ro;
        }
        if (put) {
            // The target was put while we moved into it: erase it now.
            err = do_sync_erase(ubi, e2, vol_id, lnum, 0);
            if (err)
                goto out_ro;
        }
    }

    mutex_unlock(&ubi->move_mutex);
    up_read(&ubi->fm_eba_sem);
    return 0;

out_not_moved:
    {
        spin_lock_guard g(&ubi->wl_lock);
        switch (where) {
        case source_to::protect: prot_queue_add(ubi, e1); break;
        case source_to::scrub: wl_tree_add(e1, &ubi->scrub); break;
        case source_to::erroneous:
            wl_tree_add(e1, &ubi->erroneous);
            ubi->erroneous_peb_count += 1;
            break;
        case source_to::used_or_scrub:
            // The source goes back to the tree it came from, so a PEB that needed scrubbing keeps
            // its place in line.
            wl_tree_add(e1, scrubbing ? &ubi->scrub : &ubi->used);
            break;
        }
        if (dst_clean) {
            wl_tree_add(e2, &ubi->free);
            ubi->free_count++;
        }
        ubi_assert(!ubi->move_dst_put);
        // The sources and targets are filed in the same lock hold that clears these fields, so no
        // other task can find either entry in neither place.
        ubi->move_src = ubi->move_dst = nullptr;
        ubi->wl_scheduled = 0;
        if (retry)
            ubi->move_retry = 1;
    }

    ubi_free_vid_buf(vidb);
    if (dst_clean) {
        // The freed target or the returned source may allow another move. The other branch needs
        // no such call, since a successful erase makes it itself.
        ensure_wear_leveling(ubi, 1);
    } else {
        err = do_sync_erase(ubi, e2, vol_id, lnum, torture);
        if (err)
            goto out_ro;
    }
    mutex_unlock(&ubi->move_mutex);
    up_read(&ubi->fm_eba_sem);
    return 0;

out_error:
    if (vol_id != -1)
        ubi_err(ubi, "error %d while moving PEB %d (LEB %d:%d) to PEB %d", err, e1->pnum, vol_id,
                lnum, e2->pnum);
    else
        ubi_err(ubi, "error %d while moving PEB %d to PEB %d", err, e1->pnum, e2->pnum);
    {
        spin_lock_guard g(&ubi->wl_lock);
        ubi->move_src = ubi->move_dst = nullptr;
        ubi->move_dst_put = ubi->wl_scheduled = 0;
    }
    ubi_free_vid_buf(vidb);
    // After an unexpected error the state of both PEBs is unknown, so their entries are dropped
    // and the device turns read-only just below.
    wl_entry_destroy(ubi, e1);
    wl_entry_destroy(ubi, e2);

out_ro:
    ubi_enter_ro_mode(ubi);
    mutex_unlock(&ubi->move_mutex);
    up_read(&ubi->fm_eba_sem);
    ubi_assert(err != 0);
    // Copy and read results can be positive codes; callers expect a negative errno, so those
    // become -EIO.
    return err < 0 ? err : -EIO;

out_cancel:
    // Reached with wl_lock still held and both entries still in their trees. Clearing the flag
    // lets a later erase or scrub request queue the move again.
    ubi->wl_scheduled = 0;
    spin_unlock(&ubi->wl_lock);
    mutex_unlock(&ubi->move_mutex);
    up_read(&ubi->fm_eba_sem);
    ubi_free_vid_buf(vidb);
    return 0;
}

}  // namespace

// ---- the interface ----

int ubi_wl_get_peb(ubi_device* ubi)
{
    // Returns the PEB number or a negative errno, and on every path returns with fm_eba_sem held
    // shared. The caller must release it, after an error too.
    down_read(&ubi->fm_eba_sem);
    spin_lock(&ubi->wl_lock);
    while (!ubi->free.node) {
        if (!ubi->work_count) {
            spin_unlock(&ubi->wl_lock);
            ubi_err(ubi, "no free eraseblocks");
            return -ENOSPC;
        }
        // Pending erasures will produce free PEBs: do them here rather than wait.
        spin_unlock(&ubi->wl_lock);
        // The item may be a move, which takes fm_eba_sem itself; taking it twice in one task can
        // deadlock when a writer is waiting in between.
        up_read(&ubi->fm_eba_sem);
        int err = do_work(ubi);
        down_read(&ubi->fm_eba_sem);
        if (err)
            return err;
        spin_lock(&ubi->wl_lock);
    }

    ubi_wl_entry* e = wl_get_wle(ubi);
    // The PEB goes into the protection queue in the same lock hold that takes it from free. Wear
    // levelling picks only from used and scrub, so it leaves the PEB alone while the caller has
    // yet to write to it.
    prot_queue_add(ubi, e);
    spin_unlock(&ubi->wl_lock);

    // The check starts at the VID header offset because the EC header in front of it was already
    // written after the erase.
    int err = dbg_check_all_ff(ubi, e->pnum, ubi->vid_hdr_aligned_offset,
                               ubi->peb_size - ubi->vid_hdr_aligned_offset);
    if (err) {
        ubi_err(ubi, "new PEB %d does not contain all 0xFF bytes", e->pnum);
        return err;
    }
    return e->pnum;
}

// Takes the PEB out of whichever structure holds it and queues its erasure, so it becomes free
// only later. May sleep, and must not be called with work_sem held, since queueing takes it.
int ubi_wl_put_peb(ubi_device* ubi, int vol_id, int lnum, int pnum, int torture)
{
    ubi_assert(pnum >= 0);
    ubi_assert(pnum < ubi->peb_count);

    rwsem_read_guard protect(&ubi->fm_protect);
    ubi_wl_entry* e;

retry:
    spin_lock(&ubi->wl_lock);
    e = ubi->peb_lookup[pnum];
    if (e == ubi->move_src) {
        // Being moved: wait until the move ends, then look again.
        spin_unlock(&ubi->wl_lock);
        mutex_lock(&ubi->move_mutex);
        mutex_unlock(&ubi->move_mutex);
        goto retry;
    } else if (e && e == ubi->move_dst) {
        // The mover sees the flag and erases the target itself when it is done.
        ubi_assert(!ubi->move_dst_put);
        ubi->move_dst_put = 1;
        spin_unlock(&ubi->wl_lock);
        return 0;
    } else if (e && in_wl_tree(e, &ubi->used)) {
        rb_erase(&e->rb, &ubi->used);
    } else if (e && in_wl_tree(e, &ubi->scrub)) {
        rb_erase(&e->rb, &ubi->scrub);
    } else if (e && in_wl_tree(e, &ubi->erroneous)) {
        rb_erase(&e->rb, &ubi->erroneous);
        ubi->erroneous_peb_count -= 1;
        ubi_assert(ubi->erroneous_peb_count >= 0);
        torture = 1;  // it failed a read: make sure it is still good
    } else {
        // The trees and the move fields have been ruled out, which leaves the protection queue.
        int err = prot_queue_remove(ubi, pnum);
        if (err) {
            ubi_err(ubi, "PEB %d not found", pnum);
            spin_unlock(&ubi->wl_lock);
            ubi_enter_ro_mode(ubi);
            return err;
        }
    }
    spin_unlock(&ubi->wl_lock);

    int err = schedule_erase(ubi, e, vol_id, lnum, torture, false);
    if (err) {
        // The erase could not be queued, so the entry is filed under used again; otherwise no
        // structure would hold it. The caller gets the error.
        spin_lock_guard g(&ubi->wl_lock);
        wl_tree_add(e, &ubi->used);
    }
    return err;
}

// Moves the entry to scrub, from where the next move copies its data to another PEB. The PEB keeps
// serving reads until then. Must not be called with work_sem held, because queueing the move takes
// it.
int ubi_wl_scrub_peb(ubi_device* ubi, int pnum)
{
    ubi_msg(ubi, "schedule PEB %d for scrubbing", pnum);
    ubi_wl_entry* e;

retry:
    spin_lock(&ubi->wl_lock);
    e = ubi->peb_lookup[pnum];
    // Nothing to add in these cases: a source is already having its data moved, a scrub entry is
    // waiting for it, and an erroneous one stays put until its owner gives it up.
    if (e && (e == ubi->move_src || in_wl_tree(e, &ubi->scrub) ||
              in_wl_tree(e, &ubi->erroneous))) {
        spin_unlock(&ubi->wl_lock);
        return 0;
    }
    if (e && e == ubi->move_dst) {
        // Just being written by a move; it will be in used in a moment.
        spin_unlock(&ubi->wl_lock);
        yield();
        goto retry;
    }

    if (e && in_wl_tree(e, &ubi->used)) {
        rb_erase(&e->rb, &ubi->used);
    } else {
        int err = prot_queue_remove(ubi, pnum);
        if (err) {
            ubi_err(ubi, "PEB %d not found", pnum);
            spin_unlock(&ubi->wl_lock);
            ubi_enter_ro_mode(ubi);
            return err;
        }
    }
    wl_tree_add(e, &ubi->scrub);
    spin_unlock(&ubi->wl_lock);

    return ensure_wear_leveling(ubi, 0);
}

// Runs the queued items that match and then waits for those already running elsewhere. A -1
// matches everything: (3, -1) picks every item of volume 3, while queued moves, which carry -1 for
// both, match only when -1 is passed. Must not be called from within a work item, as the final
// wait would never end.
int ubi_wl_flush(ubi_device* ubi, int vol_id, int lnum)
{
    int err = 0;
    bool found = true;
    while (found) {
        found = false;
        rwsem_read_guard g(&ubi->work_sem);
        ubi_work* wrk = nullptr;
        {
            spin_lock_guard l(&ubi->wl_lock);
            // One item is taken per pass and the search restarts from the front, because the list
            // may change while the item runs without wl_lock.
            for (ubi_work* w : list_entries(&ubi->work_list, &ubi_work::list)) {
                if ((vol_id == -1 || w->vol_id == vol_id) && (lnum == -1 || w->lnum == lnum)) {
                    list_unlink(&w->list);
                    ubi->work_count -= 1;
                    ubi_assert(ubi->work_count >= 0);
                    wrk = w;
                    break;
                }
            }
        }
        if (wrk) {
            found = true;
            err = wrk->func(ubi, wrk, 0);
            if (err)
                return err;
        }
    }

    // Wait for the items that others are running.
    down_write(&ubi->work_sem);
    up_write(&ubi->work_sem);
    return err;
}

// Reads a PEB and, if it shows bit-flips, arranges for it to be scrubbed or erased and returns
// -EUCLEAN. With force the read is skipped and 0 means the request was queued. -ENOENT means no
// entry, -EBUSY that the PEB is already being dealt with, -EAGAIN that it is in none of the
// expected places.
int ubi_wl_check_bitflips(ubi_device* ubi, int pnum, int force)
{
    if (pnum < 0 || pnum >= ubi->peb_count)
        return -EINVAL;

    // Held exclusively so that no work item can run and free the entry during the check. For the
    // same reason the calls below pass the nested form, which does not take the semaphore again.
    rwsem_write_guard ws(&ubi->work_sem);
    int err = 0;
    ubi_wl_entry* e;

    // Captures e by reference, so the second call judges the entry that was looked up again. Needs
    // wl_lock.
    auto busy = [&]() {
        return in_wl_tree(e, &ubi->scrub) || in_wl_tree(e, &ubi->erroneous) ||
               e == ubi->move_src || e == ubi->move_dst;
    };

    {
        spin_lock_guard l(&ubi->wl_lock);
        e = ubi->peb_lookup[pnum];
        if (!e)
            return -ENOENT;
        if (busy())
            return -EBUSY;
    }

    if (!force) {
        // peb_buf is shared by the whole device, so its mutex covers the read. Only the returned
        // code matters and the contents are not used, so the guard can end right after it.
        mutex_guard b(&ubi->buf_mutex);
        err = ubi_io_read(ubi, ubi->peb_buf, pnum, 0, ubi->peb_size);
    }

    if (force || err == UBI_READ_BITFLIPS) {
        // The PEB may have changed hands while we read it.
        spin_lock(&ubi->wl_lock);
        e = ubi->peb_lookup[pnum];
        if (!e) {
            spin_unlock(&ubi->wl_lock);
            return -ENOENT;
        }
        if (busy()) {
            spin_unlock(&ubi->wl_lock);
            return -EBUSY;
        }
        if (in_pq(ubi, e)) {
            list_unlink(&e->list);
            wl_tree_add(e, &ubi->scrub);
            spin_unlock(&ubi->wl_lock);
            err = ensure_wear_leveling(ubi, 1);
        } else if (in_wl_tree(e, &ubi->used)) {
            rb_erase(&e->rb, &ubi->used);
            wl_tree_add(e, &ubi->scrub);
            spin_unlock(&ubi->wl_lock);
            err = ensure_wear_leveling(ubi, 1);
        } else if (in_wl_tree(e, &ubi->free)) {
            rb_erase(&e->rb, &ubi->free);
            ubi->free_count--;
            spin_unlock(&ubi->wl_lock);
            // Free PEBs hold no data: erase it, and torture it when bit-flips were seen.
            err = schedule_erase(ubi, e, -1, -1, !force, true);
        } else {
            spin_unlock(&ubi->wl_lock);
            err = -EAGAIN;
        }
        if (!err && !force)
            err = -EUCLEAN;
    } else {
        err = 0;
    }
    return err;
}

// Sleeps while there is nothing to do or work is not allowed, and otherwise runs one item per
// round until it is told to stop.
int ubi_bgt_thread(void* u)
{
    auto* ubi = static_cast<ubi_device*>(u);
    int failures = 0;

    ubi_msg(ubi, "background thread \"%s\" started, PID %d", ubi->bgt_name, current->pid);
    for (;;) {
        if (kthread_should_stop())
            break;

        spin_lock(&ubi->wl_lock);
        if (list_empty(&ubi->work_list) || ubi->ro_mode || !ubi->bgt_enabled ||
            ubi_dbg_is_bgt_disabled(ubi)) {
            // The state changes while wl_lock is still held. An item queued after the empty check
            // is added under the same lock and then wakes the thread, so schedule() returns
            // instead of sleeping past it.
            current->state = TASK_INTERRUPTIBLE;
            spin_unlock(&ubi->wl_lock);
            // A stop request between the check above and here must not be slept through.
            if (kthread_should_stop()) {
                current->state = TASK_RUNNING;
                break;
            }
            schedule();
            continue;
        }
        spin_unlock(&ubi->wl_lock);

        int err = do_work(ubi);
        if (err) {
            ubi_err(ubi, "%s: work failed with error code %d", ubi->bgt_name, err);
            if (failures++ > WL_MAX_FAILURES) {
                // Something is badly wrong; stop before doing damage.
                ubi_msg(ubi, "%s: %d consecutive failures", ubi->bgt_name, WL_MAX_FAILURES);
                ubi_enter_ro_mode(ubi);
                ubi->bgt_enabled = 0;
                // With bgt_enabled cleared, the next rounds go to the sleeping branch, so the
                // thread stays alive but idle until a stop request comes.
                continue;
            }
        } else {
            failures = 0;
        }
        // A move that found its LEB locked is queued again at once: retrying it at once would
        // spin while the holder of the lock never runs. A stop request ends the wait.
        spin_lock(&ubi->wl_lock);
        // Read and cleared together under the lock, so one locked LEB causes one pause.
        const bool wait = ubi->move_retry;
        ubi->move_retry = 0;
        spin_unlock(&ubi->wl_lock);
        if (wait) {
            (void)schedule_timeout_interruptible(long(__msecs_to_jiffies(WL_RETRY_WAIT_MS)));
            continue;
        }
        cond_resched();
    }
    ubi->bgt_enabled = 0;
    return 0;
}

namespace {

// Lets each item release its own memory with the shutdown flag set, without touching the flash. No
// lock is taken, so the background thread and all other users must be gone.
void shutdown_work(ubi_device* ubi)
{
    while (!list_empty(&ubi->work_list)) {
        ubi_work* wrk = list_first_entry(&ubi->work_list, &ubi_work::list);
        list_unlink(&wrk->list);
        wrk->func(ubi, wrk, 1);
        ubi->work_count -= 1;
        ubi_assert(ubi->work_count >= 0);
    }
}

void tree_destroy(ubi_device* ubi, rb_root* root)
{
    // Postorder visits children before their parent, and the next node is fetched before the
    // current one is freed, so no freed node is read. The tree is not rebalanced on the way, hence
    // the root is reset at the end.
    rb_node* rb = rb_first_postorder(root);
    while (rb) {
        rb_node* next = rb_next_postorder(rb);
        wl_entry_destroy(ubi, rb_entry(rb, &ubi_wl_entry::rb));
        rb = next;
    }
    root->node = nullptr;
}

void protection_queue_destroy(ubi_device* ubi)
{
    for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++)
        for (ubi_wl_entry* e : list_entries_safe(&ubi->prot_queue[i], &ubi_wl_entry::list)) {
            list_unlink(&e->list);
            wl_entry_destroy(ubi, e);
        }
}

// Registers the entry in the lookup table but files it nowhere. It overwrites the slot without a
// check, so a PEB must not already have an entry.
ubi_wl_entry* new_entry(ubi_device* ubi, int pnum, int ec)
{
    auto* e = static_cast<ubi_wl_entry*>(kmem_cache_alloc(ubi_wl_entry_slab, GFP_KERNEL));
    if (!e)
        return nullptr;
    e->pnum = pnum;
    e->ec = ec;
    ubi->peb_lookup[pnum] = e;
    return e;
}

}  // namespace

int ubi_wl_init(ubi_device* ubi, attach_info* ai)
{
    if (!ubi_wl_entry_slab) {
        ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0,
                                              nullptr);
        if (!ubi_wl_entry_slab)
            return -ENOMEM;
    }

    ubi->used = ubi->erroneous = ubi->free = ubi->scrub = rb_root{};
    spin_lock_init(&ubi->wl_lock);
    mutex_init(&ubi->move_mutex);
    init_rwsem(&ubi->work_sem);
    ubi->max_ec = ai->max_ec;
    list_init(&ubi->work_list);
    ubi->work_count = 0;
    ubi->wl_scheduled = 0;
    ubi->move_src = ubi->move_dst = nullptr;
    ubi->move_dst_put = 0;
    snprintf(ubi->bgt_name, sizeof(ubi->bgt_name), "ubi_bgt%dd", ubi->ubi_num);

    // Keeps the multiplication below from wrapping and yielding a table that is too small.
    if (size_t(ubi->peb_count) > SIZE_MAX / sizeof(ubi_wl_entry*))
        return -ENOMEM;
    // Zeroed memory makes every slot null, which stands for "no entry" until a PEB is registered.
    ubi->peb_lookup = static_cast<ubi_wl_entry**>(
        kzalloc(size_t(ubi->peb_count) * sizeof(ubi_wl_entry*), GFP_KERNEL));
    if (!ubi->peb_lookup)
        return -ENOMEM;

    for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++)
        list_init(&ubi->prot_queue[i]);
    ubi->prot_queue_head = 0;
    ubi->free_count = 0;

    int found_pebs = 0;
    int err = -ENOMEM;

    for (attach_peb* aeb : list_entries_safe(&ai->erase, &attach_peb::list)) {
        cond_resched();
        ubi_wl_entry* e = new_entry(ubi, aeb->pnum, aeb->ec);
        if (!e)
            goto out_free;
        // These PEBs are only queued here and reach the free tree once their erasure has run.
        if (schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, false)) {
            wl_entry_destroy(ubi, e);
            goto out_free;
        }
        found_pebs++;
    }

    for (attach_peb* aeb : list_entries(&ai->free, &attach_peb::list)) {
        cond_resched();
        ubi_wl_entry* e = new_entry(ubi, aeb->pnum, aeb->ec);
        if (!e)
            goto out_free;
        ubi_assert(e->ec >= 0);
        wl_tree_add(e, &ubi->free);
        ubi->free_count++;
        found_pebs++;
    }

    for (rb_node* rv = rb_first(&ai->volumes); rv; rv = rb_next(rv)) {
        attach_volume* av = rb_entry(rv, &attach_volume::rb);
        for (attach_peb* aeb = ubi_first_aeb(av); aeb; aeb = ubi_next_aeb(aeb)) {
            cond_resched();
            ubi_wl_entry* e = new_entry(ubi, aeb->pnum, aeb->ec);
            if (!e)
                goto out_free;
            wl_tree_add(e, aeb->scrub ? &ubi->scrub : &ubi->used);
            found_pebs++;
        }
    }

    for (attach_peb* aeb : list_entries(&ai->fastmap, &attach_peb::list)) {
        cond_resched();
        // A fastmap PEB may have been registered by one of the lists above; a second entry would
        // replace the first in the table.
        if (ubi->peb_lookup[aeb->pnum])
            continue;
        ubi_wl_entry* e = new_entry(ubi, aeb->pnum, aeb->ec);
        if (!e)
            goto out_free;
        // The superblock is erased before initialisation goes on, not merely queued, so an old
        // fastmap can no longer be found through it. Other fastmap PEBs can wait their turn.
        if (aeb->vol_id == UBI_FM_SB_VOLUME_ID) {
            err = do_sync_erase(ubi, e, aeb->vol_id, aeb->lnum, 0);
            if (err)
                goto out_free;
            // do_sync_erase put it into free on success
        } else if (schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, false)) {
            wl_entry_destroy(ubi, e);
            err = -ENOMEM;
            goto out_free;
        }
        found_pebs++;
    }

    // Corrupted PEBs and those of preserved unknown internal volumes are never placed.
    ubi_assert(ubi->good_peb_count == found_pebs + ai->corr_peb_count + ai->alien_peb_count);

    if (ubi->avail_pebs < WL_RESERVED_PEBS) {
        ubi_err(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs,
                WL_RESERVED_PEBS);
        if (ubi->corrupted_peb_count)
            ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_peb_count);
        err = -ENOSPC;
        goto out_free;
    }
    // Sets these PEBs aside for wear levelling by moving them from the available to the reserved
    // count, so volumes cannot use up the targets that moves depend on.
    ubi->avail_pebs -= WL_RESERVED_PEBS;
    ubi->rsvd_pebs += WL_RESERVED_PEBS;

    err = ensure_wear_leveling(ubi, 0);
    if (err)
        goto out_free;
    return 0;

out_free:
    // Queued erase items own entries that are in no tree, so the work list has to be emptied as
    // well as the trees. The table goes last because destroying an entry still writes to its slot.
    shutdown_work(ubi);
    tree_destroy(ubi, &ubi->used);
    tree_destroy(ubi, &ubi->free);
    tree_destroy(ubi, &ubi->scrub);
    protection_queue_destroy(ubi);
    kfree(ubi->peb_lookup);
    ubi->peb_lookup = nullptr;
    return err;
}

// Must run after the background thread has stopped and nobody uses the device, since nothing here
// takes a lock. Erasures still queued are dropped, not carried out.
void ubi_wl_close(ubi_device* ubi)
{
    shutdown_work(ubi);
    protection_queue_destroy(ubi);
    tree_destroy(ubi, &ubi->used);
    tree_destroy(ubi, &ubi->erroneous);
    tree_destroy(ubi, &ubi->free);
    tree_destroy(ubi, &ubi->scrub);
    kfree(ubi->peb_lookup);
    ubi->peb_lookup = nullptr;
}

}  // namespace varnu

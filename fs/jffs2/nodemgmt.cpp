// Space reservation and node accounting: every write reserves room in nextblock under
// alloc_sem, written nodes are entered into their block, superseded ones are marked obsolete,
// and blocks move between the lists by how much of them is still valid.
//
// Locks: alloc_sem (held from a reservation until jffs2_reservation_done) before an inode's
// sem before wbuf_sem. erase_completion_lock guards the counters and lists; it is never held
// across a flash access, a collection pass or an erase.
#include "nodemgmt.h"

#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/wait.h>

namespace varnu {

bool jffs2_on_list(const list_head* entry, const list_head* head)
{
    for (const list_head* p = head->next; p != head; p = p->next)
        if (p == entry)
            return true;
    return false;
}

unsigned jffs2_list_count(const list_head* head)
{
    unsigned n = 0;
    for (const list_head* p = head->next; p != head; p = p->next)
        n++;
    return n;
}

void jffs2_waste_space(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 ofs, u32 len)
{
    if (!len)
        return;
    (void)jffs2_link_node_ref(c, jeb, ofs | REF_OBSOLETE, len, nullptr);
    jeb->dirty_size -= len;
    c->dirty_size -= len;
    jeb->wasted_bytes += len;
    c->wasted_bytes += len;
}

void jffs2_dbg_acct_sanity_check_nolock(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    if (jeb && jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_bytes + jeb->unchecked_bytes !=
                   c->erase_size) {
        pr_err("jffs2: error: (%d) %s: eeep, space accounting for block at 0x%08x is screwed.\n", jffs2_task_nr(),
               "__jffs2_dbg_acct_sanity_check_nolock", jeb->offset);
        pr_err("jffs2: error: (%d) %s: free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked %#08x != "
               "total %#08x.\n",
               jffs2_task_nr(), "__jffs2_dbg_acct_sanity_check_nolock", jeb->free_size, jeb->dirty_size,
               jeb->used_size, jeb->wasted_bytes, jeb->unchecked_bytes, c->erase_size);
        BUG();
    }
    if (c->used_size + c->dirty_size + c->free_size + c->erasing_bytes + c->bad_bytes + c->wasted_bytes +
            c->unchecked_bytes !=
        c->flash_size) {
        pr_err("jffs2: error: (%d) %s: eeep, space accounting superblock info is screwed.\n", jffs2_task_nr(),
               "__jffs2_dbg_acct_sanity_check_nolock");
        pr_err("jffs2: error: (%d) %s: free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x + wasted "
               "%#08x + unchecked %#08x != total %#08x.\n",
               jffs2_task_nr(), "__jffs2_dbg_acct_sanity_check_nolock", c->free_size, c->dirty_size, c->used_size,
               c->erasing_bytes, c->bad_bytes, c->wasted_bytes, c->unchecked_bytes, c->flash_size);
        BUG();
    }
}

void jffs2_dbg_acct_sanity_check(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    spin_lock_guard g(&c->erase_completion_lock);
    jffs2_dbg_acct_sanity_check_nolock(c, jeb);
}

void jffs2_queue_for_erase(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 tick)
{
    if (jffs2_wbuf_holds_data(c)) {
        list_push_back(&jeb->list, &c->erasable_after_flush);
    } else if (tick & 127) {
        list_push_back(&jeb->list, &c->erase_pending_blocks);
        c->nr_erasing_blocks++;
        jffs2_gc_thread_kick(c);
    } else {
        list_push_back(&jeb->list, &c->erasable_blocks);
    }
}

void jffs2_finish_nextblock(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    if (!jeb)
        return;
    if (jffs2_is_dirty(jeb->wasted_bytes + jeb->dirty_size)) {
        c->dirty_size += jeb->wasted_bytes;
        c->wasted_bytes -= jeb->wasted_bytes;
        jeb->dirty_size += jeb->wasted_bytes;
        jeb->wasted_bytes = 0;
        if (jffs2_very_dirty(c, jeb->dirty_size))
            list_push_back(&jeb->list, &c->very_dirty_blocks);
        else
            list_push_back(&jeb->list, &c->dirty_blocks);
    } else {
        list_push_back(&jeb->list, &c->clean_blocks);
    }
    c->nextblock = nullptr;
}

namespace {

// Finds a nextblock with room for minsize bytes (and the summary that must follow them).
// Called with alloc_sem held; -EAGAIN asks the caller to look again after erasing or flushing.
int jffs2_find_nextblock(jffs2_fs_info* c)
{
    for (;;) {
        spin_lock(&c->erase_completion_lock);
        if (list_empty(&c->free_list)) {
            if (!c->nr_erasing_blocks && !list_empty(&c->erasable_blocks)) {
                list_move_back(c->erasable_blocks.next, &c->erase_pending_blocks);
                c->nr_erasing_blocks++;
                jffs2_gc_thread_kick(c);
            }
            if (c->nr_erasing_blocks) {
                spin_unlock(&c->erase_completion_lock);
                (void)jffs2_run_erases(c, 1);
                return -EAGAIN;
            }
            // Blocks wait for the buffer to be written out; not while it is being rescued:
            // the rescue holds its lock, and its nodes are what the flush would write.
            if (!list_empty(&c->erasable_after_flush) && !c->wbuf_recovering) {
                spin_unlock(&c->erase_completion_lock);
                (void)jffs2_wbuf_pad_out(c);
                return -EAGAIN;
            }
            pr_crit("jffs2: Argh. No free space left for GC. nr_erasing_blocks is %d. nr_free_blocks is %d. "
                    "(erasableempty: %s, erasingempty: %s, erasependingempty: %s)\n",
                    c->nr_erasing_blocks, c->nr_free_blocks, list_empty(&c->erasable_blocks) ? "yes" : "no",
                    list_empty(&c->erasing_blocks) ? "yes" : "no",
                    list_empty(&c->erase_pending_blocks) ? "yes" : "no");
            spin_unlock(&c->erase_completion_lock);
            return -ENOSPC;
        }
        auto* jeb = list_first_entry(&c->free_list, &jffs2_erase_block_info::list);
        list_unlink(&jeb->list);
        c->nextblock = jeb;
        c->nr_free_blocks--;
        spin_unlock(&c->erase_completion_lock);
        if (c->summary)
            jffs2_sum_reset(c->summary);
        // A write buffer left on a block boundary by the last flush is placed afresh by the
        // first write into the new block.
        if (c->wbuf && !c->wbuf_used && c->wbuf_offset % c->erase_size == 0)
            c->wbuf_offset = 0xffffffff;
        if (jeb->free_size != c->erase_size - c->cleanmarker_size) {
            pr_warn("jffs2: Eep. Block 0x%08x taken from free_list had free_size of 0x%08x!!\n", jeb->offset,
                    jeb->free_size);
            continue;
        }
        return 0;
    }
}

bool summaries_off(const jffs2_fs_info* c) { return !c->summary || jffs2_sum_disabled(c->summary); }

int jffs2_pick_space(jffs2_fs_info* c, u32 minsize, u32* len, u32 sumsize)
{
    u32 reserved_size = 0;
    jffs2_erase_block_info* jeb = c->nextblock;
    if (!c->summary)
        sumsize = JFFS2_SUM_DISABLED;
    if (sumsize != JFFS2_SUM_DISABLED && jeb) {
        reserved_size = jffs2_pad(sumsize + c->summary->size + JFFS2_SUM_FRAME_SIZE);
        if (minsize + reserved_size > jeb->free_size) {
            // A block with nothing collected has nothing for a summary to describe (the scan
            // can leave such a block as the write block, its nodes all damaged, with little
            // room left): it goes on without one.
            if (!summaries_off(c) && !c->summary->count)
                jffs2_sum_disable(c->summary);
            if (summaries_off(c)) {
                sumsize = JFFS2_SUM_DISABLED;
                reserved_size = 0;
            } else {
                int ret = jffs2_sum_write_sumnode(c);
                if (ret)
                    return ret;
                if (summaries_off(c)) {
                    // The summary could not be written: this block goes on without one.
                    sumsize = JFFS2_SUM_DISABLED;
                    reserved_size = 0;
                } else {
                    spin_lock_guard g(&c->erase_completion_lock);
                    jffs2_finish_nextblock(c, jeb);
                    jeb = nullptr;
                }
            }
        }
    }
    if (sumsize == JFFS2_SUM_DISABLED) {
        while ((jeb = c->nextblock) && jeb->free_size < minsize) {
            if (jffs2_wbuf_holds_data(c)) {
                (void)jffs2_wbuf_pad_out(c);
                continue;
            }
            // Too little left for this node: the tail can hold nothing, so it is wasted.
            int ret = jffs2_refs_prealloc(c, jeb, 1);
            if (ret)
                return ret;
            spin_lock_guard g(&c->erase_completion_lock);
            jffs2_waste_space(c, jeb, jffs2_block_end(c, jeb), jeb->free_size);
            jffs2_finish_nextblock(c, jeb);
        }
    }
    if (!c->nextblock) {
        int ret = jffs2_find_nextblock(c);
        if (ret)
            return ret;
        jeb = c->nextblock;
        if (sumsize != JFFS2_SUM_DISABLED)
            reserved_size = jffs2_pad(sumsize + c->summary->size + JFFS2_SUM_FRAME_SIZE);
    }
    jeb = c->nextblock;
    *len = jeb->free_size - reserved_size;
    // A block holding only its clean marker: the marker is superseded by the first node.
    if (c->cleanmarker_size && jeb->used_size == c->cleanmarker_size && jeb->first_node &&
        !jffs2_ref_next(jeb->first_node))
        jffs2_mark_node_obsolete(c, jeb->first_node);
    return 0;
}

// How a reservation's collection fares: the most free and erasing blocks it has seen, and the
// blocks the collector has taken since that count last grew. The collector chooses its block by
// the tick count, and may take clean blocks while very dirty ones wait: each such block frees
// one block and fills another. Once the collector has taken twice as many blocks as the
// medium has without making room, more passes will not make it either.
struct collect_progress {
    u32 best;
    u32 picks = 0;
    const jffs2_erase_block_info* collecting;

    explicit collect_progress(const jffs2_fs_info* c)
        : best(c->nr_free_blocks + c->nr_erasing_blocks), collecting(c->collect_block)
    {
    }

    // Under erase_completion_lock, after each pass: false once collecting is in vain.
    bool goes_on(const jffs2_fs_info* c)
    {
        const u32 now = c->nr_free_blocks + c->nr_erasing_blocks;
        if (now > best) {
            best = now;
            picks = 0;
        } else if (c->collect_block && c->collect_block != collecting) {
            picks++;
        }
        collecting = c->collect_block;
        return picks <= 2 * c->nr_blocks;
    }
};

} // namespace

int jffs2_reserve_space(jffs2_fs_info* c, u32 minsize, u32* len, int prio, u32 sumsize)
{
    u32 blocksneeded = c->reserve_write_blocks;
    minsize = jffs2_pad(minsize);
    mutex_lock(&c->alloc_sem);
    spin_lock(&c->erase_completion_lock);

    if (prio != ALLOC_DELETION && c->mount_opts.set_rp_size) {
        u32 avail = c->dirty_size + c->free_size + c->unchecked_bytes + c->erasing_bytes - c->no_space_dirty_bytes -
                    u32(c->reserve_write_blocks) * c->erase_size;
        if (avail <= c->mount_opts.rp_size && !capable(JFFS2_CAP_SYS_RESOURCE)) {
            spin_unlock(&c->erase_completion_lock);
            mutex_unlock(&c->alloc_sem);
            return -ENOSPC;
        }
    }

    int ret = 0;
    collect_progress progress(c);
    for (;;) {
        while (c->nr_free_blocks + c->nr_erasing_blocks < blocksneeded) {
            if (!progress.goes_on(c)) {
                spin_unlock(&c->erase_completion_lock);
                mutex_unlock(&c->alloc_sem);
                return -ENOSPC;
            }
            u32 dirty = c->dirty_size + c->erasing_bytes + c->unchecked_bytes - c->nr_erasing_blocks * c->erase_size;
            if (dirty < c->no_space_dirty_bytes ||
                (c->free_size + dirty + c->erasing_bytes + c->unchecked_bytes) / c->erase_size <= blocksneeded) {
                if (prio == ALLOC_DELETION && c->nr_free_blocks + c->nr_erasing_blocks >= c->reserve_delete_blocks)
                    break;
                spin_unlock(&c->erase_completion_lock);
                mutex_unlock(&c->alloc_sem);
                return -ENOSPC;
            }
            spin_unlock(&c->erase_completion_lock);
            mutex_unlock(&c->alloc_sem);

            ret = jffs2_garbage_collect_pass(c);
            if (ret == -EAGAIN) {
                bool wait_erase;
                {
                    spin_lock_guard g(&c->erase_completion_lock);
                    wait_erase = c->nr_erasing_blocks && list_empty(&c->erase_pending_blocks) &&
                                 list_empty(&c->erase_done_blocks);
                }
                if (wait_erase) {
                    // Another task's erase is under way: its completion or failure wakes us.
                    u32 before = c->nr_free_blocks;
                    wait_event(&c->erase_wait, [&] { return c->nr_free_blocks != before || !c->nr_erasing_blocks ||
                                                  !list_empty(&c->erase_pending_blocks) ||
                                                  !list_empty(&c->erase_done_blocks); });
                }
            } else if (ret) {
                return ret;
            }
            cond_resched();
            if (signal_pending(current))
                return -EINTR;
            mutex_lock(&c->alloc_sem);
            spin_lock(&c->erase_completion_lock);
        }
        spin_unlock(&c->erase_completion_lock);
        ret = jffs2_pick_space(c, minsize, len, sumsize);
        if (ret != -EAGAIN)
            break;
        spin_lock(&c->erase_completion_lock);
    }
    if (!ret)
        ret = jffs2_refs_prealloc(c, c->nextblock, 1);
    if (ret)
        mutex_unlock(&c->alloc_sem);
    return ret;
}

int jffs2_reserve_space_gc(jffs2_fs_info* c, u32 minsize, u32* len, u32 sumsize)
{
    minsize = jffs2_pad(minsize);
    int ret;
    while ((ret = jffs2_pick_space(c, minsize, len, sumsize)) == -EAGAIN)
        cond_resched();
    if (!ret)
        ret = jffs2_refs_prealloc(c, c->nextblock, 1);
    return ret;
}

void jffs2_reservation_done(jffs2_fs_info* c)
{
    jffs2_gc_thread_kick(c);
    mutex_unlock(&c->alloc_sem);
}

jffs2_node_ref* jffs2_enter_written_node(jffs2_fs_info* c, u32 ofs, u32 len, jffs2_inode_cache* ic)
{
    jffs2_erase_block_info* jeb = jffs2_block_of(c, ofs);
    bool misplaced = c->nextblock ? jeb != c->nextblock || (ofs & ~3u) != jffs2_block_end(c, jeb)
                                  : (ofs & 3) != REF_OBSOLETE;
    if (misplaced) {
        pr_warn("jffs2: argh. node added in wrong place at 0x%08x(%d)\n", ofs & ~3u, ofs & 3);
        if (c->nextblock)
            pr_warn("jffs2: nextblock 0x%08x", c->nextblock->offset);
        else
            pr_warn("jffs2: No nextblock");
        pr_cont(", expected at %08x\n", jeb->offset + (c->erase_size - jeb->free_size));
        return ERR_PTR<jffs2_node_ref>(-EINVAL);
    }
    jffs2_node_ref* ref;
    {
        spin_lock_guard g(&c->erase_completion_lock);
        ref = jffs2_link_node_ref(c, jeb, ofs, len, ic);
    }
    if (!jeb->free_size && !jeb->dirty_size && !jffs2_is_dirty(jeb->wasted_bytes)) {
        // Full: its last page may still sit in the write buffer.
        if (jffs2_wbuf_holds_data(c))
            (void)jffs2_wbuf_pad_out(c);
        spin_lock_guard g(&c->erase_completion_lock);
        if (c->nextblock == jeb) {
            list_push_back(&jeb->list, &c->clean_blocks);
            c->nextblock = nullptr;
        }
    }
    jffs2_dbg_acct_sanity_check(c, jeb);
    return ref;
}

void jffs2_mark_node_obsolete(jffs2_fs_info* c, jffs2_node_ref* ref)
{
    if (!ref) {
        pr_notice("jffs2: EEEEEK. jffs2_mark_node_obsolete called with NULL node\n");
        return;
    }
    if (jffs2_ref_is_obsolete(ref))
        return;
    u32 blocknr = jffs2_ref_ofs(ref) / c->erase_size;
    if (blocknr >= c->nr_blocks) {
        pr_notice("jffs2: raw node at 0x%08x is off the end of device!\n", jffs2_ref_ofs(ref));
        BUG();
    }
    jffs2_erase_block_info* jeb = &c->blocks[blocknr];

    spin_lock(&c->erase_completion_lock);
    u32 freed_len = jffs2_ref_len(c, jeb, ref);
    if (jffs2_ref_state(ref) == REF_UNCHECKED) {
        jeb->unchecked_bytes -= freed_len;
        c->unchecked_bytes -= freed_len;
    } else {
        jeb->used_size -= freed_len;
        c->used_size -= freed_len;
    }

    u32 addedsize;
    if ((jeb->dirty_size || jffs2_is_dirty(jeb->wasted_bytes + freed_len)) && jeb != c->nextblock) {
        addedsize = freed_len;
        jeb->dirty_size += freed_len;
        c->dirty_size += freed_len;
        if (jeb->wasted_bytes) {
            if (jffs2_on_list(&jeb->list, &c->bad_used_blocks)) {
                // A block that failed a write keeps its wasted bytes out of the dirty count.
                addedsize = 0;
            } else {
                addedsize += jeb->wasted_bytes;
                jeb->dirty_size += jeb->wasted_bytes;
                c->dirty_size += jeb->wasted_bytes;
                c->wasted_bytes -= jeb->wasted_bytes;
                jeb->wasted_bytes = 0;
            }
        }
    } else {
        addedsize = 0;
        jeb->wasted_bytes += freed_len;
        c->wasted_bytes += freed_len;
    }
    jffs2_ref_set_state(ref, REF_OBSOLETE);
    jffs2_dbg_acct_sanity_check_nolock(c, jeb);

    if (c->flags & JFFS2_SB_FLAG_SCANNING) {
        // The lists are built once the scan is over.
        spin_unlock(&c->erase_completion_lock);
        return;
    }
    if (jeb == c->nextblock) {
        // Stays where it is.
    } else if (!jeb->used_size && !jeb->unchecked_bytes) {
        if (jeb == c->collect_block)
            c->collect_block = nullptr;
        else
            list_unlink(&jeb->list);
        jffs2_queue_for_erase(c, jeb, u32(jiffies));
    } else if (jeb == c->collect_block) {
        // The collector finishes it.
    } else if (jffs2_is_dirty(jeb->dirty_size) && !jffs2_is_dirty(jeb->dirty_size - addedsize)) {
        list_move_back(&jeb->list, &c->dirty_blocks);
    } else if (jffs2_very_dirty(c, jeb->dirty_size) && !jffs2_very_dirty(c, jeb->dirty_size - addedsize)) {
        list_move_back(&jeb->list, &c->very_dirty_blocks);
    }
    spin_unlock(&c->erase_completion_lock);
}

bool jffs2_gc_should_wake(jffs2_fs_info* c)
{
    spin_lock_guard g(&c->erase_completion_lock);
    return jffs2_gc_should_wake_nolock(c);
}

bool jffs2_gc_should_wake_nolock(jffs2_fs_info* c)
{
    if (!list_empty(&c->erase_done_blocks) || !list_empty(&c->erase_pending_blocks) || c->unchecked_bytes)
        return true;
    u32 dirty = c->dirty_size + c->erasing_bytes - c->nr_erasing_blocks * c->erase_size;
    if (c->nr_free_blocks + c->nr_erasing_blocks < c->gc_trigger_blocks && dirty > c->no_space_dirty_bytes)
        return true;
    return jffs2_list_count(&c->very_dirty_blocks) >= c->very_dirty_trigger_blocks;
}

} // namespace varnu

// The write buffer of page-programmed flash (NAND, ECC NOR, DataFlash, UBI volumes): node
// writes collect in one page that is programmed whole, padded when it must go out early,
// flushed on a timer, and read through so that unwritten nodes read back. NAND also keeps its
// clean marker in the spare area, and blocks that fail twice are marked bad.
//
// Lock order: alloc_sem, then wbuf_sem. Page writes hold wbuf_sem for writing, reads for
// reading; the timed flush takes alloc_sem itself.
#include "nodemgmt.h"

#include <varnu/bug.h>
#include <varnu/dirty_limits.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/mtd/mtd.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>

namespace varnu {

namespace {

constexpr u8 oob_cleanmarker[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};
// Every inode counts as having data in the buffer (the pending list could not grow).
jffs2_wbuf_ino inodirty_nomem;
// Shared by all mounts: spreads blocks refiled after a flush over the two erase lists.
u32 refile_counter;

bool wbuf_is_readonly(const jffs2_fs_info* c)
{
    return (c->flags & JFFS2_SB_FLAG_RO) || (c->os_sb && sb_rdonly(c->os_sb));
}

u32 oob_marker_len(const jffs2_fs_info* c) { return c->oob_free_bytes < 8 ? c->oob_free_bytes : 8; }

bool wbuf_pending_for(const jffs2_fs_info* c, u32 ino)
{
    if (c->wbuf_inodes == &inodirty_nomem)
        return true;
    for (jffs2_wbuf_ino* d = c->wbuf_inodes; d; d = d->next)
        if (d->ino == ino || !ino)
            return true;
    return false;
}

void wbuf_clear_inodes(jffs2_fs_info* c)
{
    jffs2_wbuf_ino* d = c->wbuf_inodes;
    if (d == &inodirty_nomem) {
        c->wbuf_inodes = nullptr;
        return;
    }
    while (d) {
        jffs2_wbuf_ino* next = d->next;
        kfree(d);
        d = next;
    }
    c->wbuf_inodes = nullptr;
}

void wbuf_add_inode(jffs2_fs_info* c, u32 ino)
{
    if (c->wbuf_inodes == &inodirty_nomem)
        return;
    for (jffs2_wbuf_ino* d = c->wbuf_inodes; d; d = d->next)
        if (d->ino == ino)
            return;
    auto* d = static_cast<jffs2_wbuf_ino*>(kmalloc(sizeof(jffs2_wbuf_ino), GFP_KERNEL));
    if (!d) {
        wbuf_clear_inodes(c);
        c->wbuf_inodes = &inodirty_nomem;
        return;
    }
    d->ino = ino;
    d->next = c->wbuf_inodes;
    c->wbuf_inodes = d;
}

void wbuf_dwork_fn(work_item* w)
{
    auto* c = container_of(to_delayed_work(w), &jffs2_fs_info::wbuf_dwork);
    if (!wbuf_is_readonly(c) && c->wbuf)
        (void)jffs2_wbuf_flush_by_gc(c, 0);
}

void wbuf_schedule_flush(jffs2_fs_info* c)
{
    if (wbuf_is_readonly(c))
        return;
    unsigned long delay = __msecs_to_jiffies(unsigned(dirty_writeback_interval) * 10);
    (void)queue_delayed_work(system_long_wq, &c->wbuf_dwork, delay);
}

// The inodes with nodes in the buffer lost them: each one's next fsync reports it.
void wbuf_note_loss(jffs2_fs_info* c)
{
    if (c->wbuf_inodes == &inodirty_nomem) {
        c->wbuf_lost_all = true;
        c->wbuf_inodes = nullptr;
        return;
    }
    while (jffs2_wbuf_ino* d = c->wbuf_inodes) {
        c->wbuf_inodes = d->next;
        d->next = c->wbuf_lost;
        c->wbuf_lost = d;
    }
}

// The blocks that waited for the buffer to reach the flash go to erasing, every 128th (by the
// tick count and a counter of all mounts) to the erasable list instead.
void refile_after_flush(jffs2_fs_info* c)
{
    spin_lock_guard g(&c->erase_completion_lock);
    for (jffs2_erase_block_info* jeb : list_entries_safe(&c->erasable_after_flush, &jffs2_erase_block_info::list)) {
        list_unlink(&jeb->list);
        if ((u32(jiffies) + refile_counter++) & 127) {
            list_push_back(&jeb->list, &c->erase_pending_blocks);
            c->nr_erasing_blocks++;
            jffs2_gc_thread_kick(c);
        } else {
            list_push_back(&jeb->list, &c->erasable_blocks);
        }
    }
}

void wbuf_give_up(jffs2_fs_info* c)
{
    wbuf_note_loss(c);
    memset(c->wbuf, 0xff, c->wbuf_page_size);
    c->wbuf_used = 0;
    c->wbuf_offset = 0xffffffff;
}

// The chain head of a reference's owner: inode caches, xattr data and xattr references all
// keep it in their second word, after the null word that ends every chain.
jffs2_node_ref** owner_head(void* owner) { return &static_cast<jffs2_inode_cache*>(owner)->nodes; }

void unchain_ref(void* owner, jffs2_node_ref* ref)
{
    for (jffs2_node_ref** pp = owner_head(owner); *pp; pp = &(*pp)->chain) {
        if (*pp == ref) {
            *pp = ref->chain;
            ref->chain = nullptr;
            return;
        }
        if (*pp == static_cast<jffs2_node_ref*>(owner))
            return;
    }
}

// The in-memory record of a live inode that points at `old` follows the node to `now`.
void redirect_inode_record(jffs2_fs_info* c, jffs2_inode_cache* ic, const u8* node, jffs2_node_ref* old,
                           jffs2_node_ref* now)
{
    if (ic->state != INOCACHE_PRESENT && ic->state != INOCACHE_ABSENT && ic->state != INOCACHE_GC) {
        pr_err("jffs2: error: (%d) %s: Inode #%u is in strange state %d!\n", jffs2_task_nr(), "jffs2_wbuf_recover",
               ic->ino, ic->state);
        BUG();
    }
    if (ic->state != INOCACHE_PRESENT)
        return;
    // Not through iget: the inode may be one this very task is creating (its node went into
    // the buffer ahead of its name), or one being evicted, and iget would wait for either
    // while the rescue holds the locks they need. A present cache has its record in memory.
    jffs2_inode_priv* f = jffs2_inode_record_held(c, ic);
    if (!f)
        return;
    const auto* hdr = reinterpret_cast<const jffs2_node_header*>(node);
    if (j16_get(hdr->nodetype) == JFFS2_NODETYPE_INODE) {
        if (f->metadata && f->metadata->raw == old) {
            f->metadata->raw = now;
        } else {
            for (jffs2_node_frag* frag = frag_first(&f->fragtree); frag; frag = frag_next(frag))
                if (frag->node && frag->node->raw == old) {
                    frag->node->raw = now;
                    break;
                }
        }
    } else if (j16_get(hdr->nodetype) == JFFS2_NODETYPE_DIRENT) {
        for (jffs2_dirent_info* fd = f->dents; fd; fd = fd->next)
            if (fd->raw == old) {
                fd->raw = now;
                break;
            }
    }
}

// After a failed page write: the block is never written again (its nodes wait for the
// collector on bad_used_blocks, an empty one goes straight to erasing), and the nodes that
// were still in the buffer, with any part of the first of them already programmed, are
// written again at the start of fresh space and their references moved there. What cannot
// be rescued is reported to the fsync of the inodes that had nodes in the buffer.
void jffs2_wbuf_recover(jffs2_fs_info* c)
{
    struct recovering {
        jffs2_fs_info* c;
        explicit recovering(jffs2_fs_info* info) : c(info) { c->wbuf_recovering = true; }
        ~recovering() { c->wbuf_recovering = false; }
        NONCOPYABLE(recovering);
    } mark(c);
    jffs2_erase_block_info* jeb = jffs2_block_of(c, c->wbuf_offset);
    const u32 end = jffs2_block_end(c, jeb);
    {
        spin_lock_guard g(&c->erase_completion_lock);
        if (c->nextblock == jeb)
            c->nextblock = nullptr;
        else
            list_unlink(&jeb->list);
        if (jeb->first_node) {
            list_push_front(&jeb->list, &c->bad_used_blocks);
        } else {
            BUG_ON(c->wbuf_offset != jeb->offset);
            list_push_front(&jeb->list, &c->erase_pending_blocks);
            c->nr_erasing_blocks++;
        }
    }
    if (!jeb->first_node)
        jffs2_gc_thread_kick(c);
    if (jeb->free_size && !jffs2_refs_prealloc(c, jeb, 1)) {
        spin_lock_guard g(&c->erase_completion_lock);
        jffs2_waste_space(c, jeb, end, jeb->free_size);
    }

    // The first live node that is not wholly programmed already.
    jffs2_node_ref* first = nullptr;
    for (jffs2_node_ref* ref = jeb->first_node; ref && jffs2_ref_ofs(ref) < end; ref = jffs2_ref_next(ref)) {
        if (jffs2_ref_is_obsolete(ref))
            continue;
        jffs2_node_ref* next = jffs2_ref_next(ref);
        if (next && jffs2_ref_ofs(next) <= c->wbuf_offset)
            continue;
        first = ref;
        break;
    }
    u8* buf = nullptr;
    u32 start = 0;
    while (first) {
        start = jffs2_ref_ofs(first);
        if (start >= c->wbuf_offset)
            break;
        // Part of it was programmed: read that part back and put the buffered rest after it.
        buf = static_cast<u8*>(kmalloc(end - start, GFP_KERNEL));
        const char* why = nullptr;
        if (!buf) {
            why = "Malloc failure in wbuf recovery. Data loss ensues.";
        } else {
            size_t got = 0;
            int ret = mtd_read(c->mtd, start, c->wbuf_offset - start, &got, buf);
            if ((ret == -EBADMSG || ret == -EUCLEAN) && got == c->wbuf_offset - start)
                ret = 0;
            if (ret || got != c->wbuf_offset - start)
                why = "Old data are already lost in wbuf recovery. Data loss ensues.";
        }
        if (!why) {
            memcpy(buf + (c->wbuf_offset - start), c->wbuf, end - c->wbuf_offset);
            break;
        }
        pr_crit("jffs2: %s\n", why);
        kfree(buf);
        buf = nullptr;
        // That node is given up; the next live one may still lie wholly in the buffer.
        wbuf_note_loss(c);
        jffs2_node_ref* next = jffs2_ref_next(first);
        first = nullptr;
        for (; next && jffs2_ref_ofs(next) < end; next = jffs2_ref_next(next))
            if (!jffs2_ref_is_obsolete(next)) {
                first = next;
                break;
            }
    }
    if (!first) {
        memset(c->wbuf, 0xff, c->wbuf_page_size);
        c->wbuf_used = 0;
        c->wbuf_offset = 0xffffffff;
        jffs2_dbg_acct_sanity_check(c, jeb);
        return;
    }
    const u8* data = buf ? buf : c->wbuf + (start - c->wbuf_offset);
    const u32 len = end - start;
    u32 nr = 0;
    for (jffs2_node_ref* ref = first; ref && jffs2_ref_ofs(ref) < end; ref = jffs2_ref_next(ref))
        nr++;

    u32 got_len = 0;
    if (jffs2_reserve_space_gc(c, len, &got_len, 0)) {
        pr_warn("jffs2: Failed to allocate space for wbuf recovery. Data loss ensues.\n");
        kfree(buf);
        wbuf_give_up(c);
        return;
    }
    if (c->summary)
        jffs2_sum_disable(c->summary);
    jffs2_erase_block_info* njeb = c->nextblock;
    if (jffs2_refs_prealloc(c, njeb, int(nr))) {
        pr_warn("jffs2: Failed to allocate node refs for wbuf recovery. Data loss ensues.\n");
        kfree(buf);
        wbuf_give_up(c);
        return;
    }
    const u32 ofs = jffs2_block_end(c, njeb);
    const u32 page = c->wbuf_page_size;
    // Place the buffer at the new offset's page, then feed the rescued bytes through it:
    // whole pages are programmed, the rest stays buffered.
    u8* copy = nullptr;
    if (!buf) {
        // The bytes live in the buffer itself, which is about to be reused.
        copy = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
        if (!copy) {
            pr_crit("jffs2: Malloc failure in wbuf recovery. Data loss ensues.\n");
            wbuf_give_up(c);
            return;
        }
        memcpy(copy, data, len);
        data = copy;
    }
    c->wbuf_offset = ofs - ofs % page;
    c->wbuf_used = ofs % page;
    memset(c->wbuf, 0xff, page);
    u32 done = 0;
    bool failed = false;
    while (done < len) {
        u32 n = page - c->wbuf_used;
        if (n > len - done)
            n = len - done;
        memcpy(c->wbuf + c->wbuf_used, data + done, n);
        c->wbuf_used += n;
        done += n;
        if (c->wbuf_used < page)
            break;
        size_t wrote = 0;
        int ret = mtd_write(c->mtd, c->wbuf_offset, page, &wrote, c->wbuf);
        if (ret || wrote != page) {
            failed = true;
            break;
        }
        c->wbuf_offset += page;
        c->wbuf_used = 0;
        memset(c->wbuf, 0xff, page);
    }
    if (failed) {
        pr_crit("jffs2: Recovery of wbuf failed due to a second write error\n");
        // What reached the new block counts as dirty there; the nodes stay where they were.
        if (c->wbuf_offset > ofs) {
            spin_lock_guard g(&c->erase_completion_lock);
            (void)jffs2_link_node_ref(c, njeb, ofs | REF_OBSOLETE, jffs2_ref_len(c, jeb, first), nullptr);
        }
        kfree(buf);
        kfree(copy);
        wbuf_give_up(c);
        return;
    }
    if (len >= page)
        pr_notice("jffs2: Recovery of wbuf succeeded to %08x\n", ofs);

    // The references follow their nodes, in order and with their states.
    const bool was_first = first == jeb->first_node;
    u32 at = ofs;
    for (jffs2_node_ref* ref = first; ref && jffs2_ref_ofs(ref) < end; ref = jffs2_ref_next(ref)) {
        const u32 rlen = jffs2_ref_len(c, jeb, ref);
        const u32 state = jffs2_ref_state(ref);
        void* owner = jffs2_ref_owner(ref);
        jffs2_node_ref* now;
        {
            spin_lock_guard g(&c->erase_completion_lock);
            if (owner)
                unchain_ref(owner, ref);
            now = jffs2_link_node_ref_to(c, njeb, at | state, rlen, owner ? owner_head(owner) : nullptr, owner);
            if (state != REF_OBSOLETE) {
                if (state == REF_UNCHECKED) {
                    jeb->unchecked_bytes -= rlen;
                    c->unchecked_bytes -= rlen;
                } else {
                    jeb->used_size -= rlen;
                    c->used_size -= rlen;
                }
                jeb->dirty_size += rlen;
                c->dirty_size += rlen;
                jffs2_ref_set_state(ref, REF_OBSOLETE);
            }
        }
        if (owner && state != REF_OBSOLETE) {
            auto* ic = static_cast<jffs2_inode_cache*>(owner);
            if (ic->kind == JFFS2_CLASS_INOCACHE)
                redirect_inode_record(c, ic, data + (jffs2_ref_ofs(ref) - start), ref, now);
        }
        at += rlen;
    }
    kfree(buf);
    kfree(copy);
    if (was_first) {
        spin_lock_guard g(&c->erase_completion_lock);
        list_unlink(&jeb->list);
        list_push_back(&jeb->list, &c->erase_pending_blocks);
        c->nr_erasing_blocks++;
    }
    if (was_first)
        jffs2_gc_thread_kick(c);
    jffs2_dbg_acct_sanity_check(c, jeb);
    jffs2_dbg_acct_sanity_check(c, njeb);
}

} // namespace

// The core page write. pad: the page goes out early and its tail is accounted as wasted.
int jffs2_flush_wbuf(jffs2_fs_info* c, bool pad)
{
    if (!c->wbuf)
        return 0;
    if (!mutex_is_locked(&c->alloc_sem)) {
        pr_crit("jffs2: jffs2_flush_wbuf() called with alloc_sem not locked!\n");
        BUG();
    }
    if (!c->wbuf_used) {
        // Nothing buffered holds back the blocks that waited for a flush (a rescue that gave
        // up emptied the buffer): a collector asking for this flush must find them erasable,
        // or it would ask again for ever.
        refile_after_flush(c);
        return 0;
    }
    jffs2_erase_block_info* wbuf_jeb = jffs2_block_of(c, c->wbuf_offset);
    int nr = c->nextblock ? int(c->nextblock->spare_refs) + 1 : 1;
    if (jffs2_refs_prealloc(c, wbuf_jeb, nr))
        return -ENOMEM;
    if (pad) {
        c->wbuf_used = jffs2_pad(c->wbuf_used);
        memset(c->wbuf + c->wbuf_used, 0, c->wbuf_page_size - c->wbuf_used);
        if (c->wbuf_used + sizeof(jffs2_node_header) < c->wbuf_page_size) {
            auto* padnode = reinterpret_cast<jffs2_node_header*>(c->wbuf + c->wbuf_used);
            padnode->magic = j16_of(JFFS2_MAGIC_BITMASK);
            padnode->nodetype = j16_of(JFFS2_NODETYPE_PADDING);
            padnode->totlen = j32_of(c->wbuf_page_size - c->wbuf_used);
            padnode->hdr_crc = j32_of(jffs2_crc(padnode, 8));
        }
    }
    size_t retlen = 0;
    int ret = mtd_write(c->mtd, c->wbuf_offset, c->wbuf_page_size, &retlen, c->wbuf);
    if (ret || retlen != c->wbuf_page_size) {
        if (ret) {
            pr_warn("jffs2: jffs2_flush_wbuf(): Write failed with %d\n", ret);
        } else {
            pr_warn("jffs2: jffs2_flush_wbuf(): Write was short: %zd instead of %d\n", retlen,
                    int(c->wbuf_page_size));
            ret = -EIO;
        }
        jffs2_wbuf_recover(c);
        return ret;
    }
    if (pad) {
        u32 waste = c->wbuf_page_size - c->wbuf_used;
        spin_lock_guard g(&c->erase_completion_lock);
        if (waste > wbuf_jeb->free_size) {
            pr_crit("jffs2: jffs2_flush_wbuf(): Accounting error. wbuf at 0x%08x has 0x%03x bytes, 0x%03x left.\n",
                    c->wbuf_offset, c->wbuf_used, waste);
            pr_crit("jffs2: jffs2_flush_wbuf(): But free_size for block at 0x%08x is only 0x%08x\n",
                    wbuf_jeb->offset, wbuf_jeb->free_size);
            BUG();
        }
        jffs2_waste_space(c, wbuf_jeb, c->wbuf_offset + c->wbuf_used, waste);
    }
    refile_after_flush(c);
    wbuf_clear_inodes(c);
    memset(c->wbuf, 0xff, c->wbuf_page_size);
    c->wbuf_offset += c->wbuf_page_size;
    c->wbuf_used = 0;
    return 0;
}

int jffs2_flash_writev(jffs2_fs_info* c, const mtd_kvec* vecs, unsigned long count, u64 to, size_t* retlen,
                       u32 ino)
{
    if (!c->wbuf)
        return jffs2_direct_writev(c, vecs, count, to, retlen);
    rwsem_write_guard w(&c->wbuf_sem);
    u32 page = c->wbuf_page_size;
    if (c->wbuf_offset == 0xffffffff) {
        c->wbuf_offset = u32(to) - u32(to) % page;
        c->wbuf_used = u32(to) % page;
        memset(c->wbuf, 0xff, page);
    }
    if (to / c->erase_size != c->wbuf_offset / c->erase_size) {
        if (c->wbuf_used) {
            int ret = jffs2_flush_wbuf(c, true);
            if (ret) {
                *retlen = 0;
                return ret;
            }
        }
        c->wbuf_offset = u32(to) - u32(to) % page;
        c->wbuf_used = u32(to) % page;
        memset(c->wbuf, 0xff, page);
    }
    if (to >= 0x100000000ull || u32(to) != jffs2_pad(c->wbuf_offset + c->wbuf_used)) {
        pr_crit("jffs2: %s(): Non-contiguous write to %08lx\n", "jffs2_flash_writev", (unsigned long)to);
        if (c->wbuf_used)
            pr_crit("jffs2: wbuf was previously %08x-%08x\n", c->wbuf_offset, c->wbuf_offset + c->wbuf_used);
        BUG();
    }
    // Alignment padding between nodes is part of the page.
    u32 in_page = u32(to) - c->wbuf_offset;
    if (in_page == page) {
        c->wbuf_used = page;
        int ret = jffs2_flush_wbuf(c, false);
        if (ret) {
            *retlen = 0;
            return ret;
        }
    } else {
        c->wbuf_used = in_page;
    }
    size_t donelen = 0;
    u32 outaddr = u32(to);
    for (unsigned long i = 0; i < count; i++) {
        const u8* v = static_cast<const u8*>(vecs[i].base);
        size_t vlen = vecs[i].len;
        while (vlen) {
            if (c->wbuf_used == 0 && vlen >= page) {
                // Whole pages go straight to the device.
                size_t direct = vlen - vlen % page;
                size_t wrote = 0;
                int ret = mtd_write(c->mtd, outaddr, direct, &wrote, v);
                if (ret || wrote != direct) {
                    c->wbuf_offset = outaddr;
                    jffs2_wbuf_recover(c);
                    *retlen = 0;
                    return ret ? ret : -EIO;
                }
                outaddr += u32(direct);
                c->wbuf_offset = outaddr;
                v += direct;
                vlen -= direct;
                donelen += direct;
                continue;
            }
            size_t n = page - c->wbuf_used;
            if (n > vlen)
                n = vlen;
            memcpy(c->wbuf + c->wbuf_used, v, n);
            c->wbuf_used += u32(n);
            outaddr += u32(n);
            v += n;
            vlen -= n;
            donelen += n;
            if (c->wbuf_used == page) {
                int ret = jffs2_flush_wbuf(c, false);
                if (ret) {
                    *retlen = 0;
                    return ret;
                }
            }
        }
    }
    *retlen = donelen;
    int ret = jffs2_sum_add_kvec(c, vecs, count, u32(to));
    if (ret)
        return ret;
    if (c->wbuf_used && ino) {
        wbuf_schedule_flush(c);
        wbuf_add_inode(c, ino);
    }
    return 0;
}

int jffs2_flash_write(jffs2_fs_info* c, u32 ofs, size_t len, size_t* retlen, const u8* buf)
{
    if (!c->wbuf)
        return jffs2_direct_write(c, ofs, len, retlen, buf);
    mtd_kvec vec = {buf, len};
    return jffs2_flash_writev(c, &vec, 1, ofs, retlen, 0);
}

int jffs2_flash_read(jffs2_fs_info* c, u32 ofs, size_t len, size_t* retlen, u8* buf)
{
    if (!c->wbuf)
        return mtd_read(c->mtd, ofs, len, retlen, buf);
    rwsem_read_guard r(&c->wbuf_sem);
    int ret = mtd_read(c->mtd, ofs, len, retlen, buf);
    if ((ret == -EBADMSG || ret == -EUCLEAN) && *retlen == len) {
        if (ret == -EBADMSG)
            pr_warn("jffs2: mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len, (unsigned long long)ofs);
        ret = 0;
    }
    if (c->wbuf_offset == 0xffffffff || !c->wbuf_used)
        return ret;
    if (ofs / c->erase_size != c->wbuf_offset / c->erase_size)
        return ret;
    // The buffer is newer than the flash under it.
    u32 wend = c->wbuf_offset + c->wbuf_used;
    u32 rend = ofs + u32(len);
    u32 start = ofs > c->wbuf_offset ? ofs : c->wbuf_offset;
    u32 end = rend < wend ? rend : wend;
    if (start < end)
        memcpy(buf + (start - ofs), c->wbuf + (start - c->wbuf_offset), end - start);
    return ret;
}

int jffs2_wbuf_pad_out(jffs2_fs_info* c)
{
    if (!c->wbuf)
        return 0;
    rwsem_write_guard w(&c->wbuf_sem);
    int ret = jffs2_flush_wbuf(c, true);
    if (ret)
        ret = jffs2_flush_wbuf(c, true);
    return ret;
}

int jffs2_wbuf_flush_by_gc(jffs2_fs_info* c, u32 ino)
{
    if (!c->wbuf)
        return 0;
    mutex_lock(&c->alloc_sem);
    if (!c->wbuf_used || !wbuf_pending_for(c, ino)) {
        mutex_unlock(&c->alloc_sem);
        return 0;
    }
    int ret = 0;
    if (c->unchecked_bytes) {
        // The collector would only check inodes: pad the page out instead.
        ret = jffs2_wbuf_pad_out(c);
        mutex_unlock(&c->alloc_sem);
        return ret;
    }
    // Collector writes fill the page so that it goes out without padding.
    u32 old_wbuf_ofs = c->wbuf_offset;
    while (c->wbuf_used && old_wbuf_ofs == c->wbuf_offset) {
        mutex_unlock(&c->alloc_sem);
        ret = jffs2_garbage_collect_pass(c);
        mutex_lock(&c->alloc_sem);
        if (ret) {
            ret = jffs2_wbuf_pad_out(c);
            break;
        }
    }
    // A page write that failed moves the buffer too, with the rescued nodes still in it.
    if (!ret && c->wbuf_used && wbuf_pending_for(c, ino))
        ret = jffs2_wbuf_pad_out(c);
    mutex_unlock(&c->alloc_sem);
    return ret;
}

namespace {

int read_oob(jffs2_fs_info* c, u32 ofs, u32 len, u8* buf)
{
    mtd_oob_ops ops = {};
    ops.mode = MTD_OPS_AUTO_OOB;
    ops.oob_len = len;
    ops.oob_buf = buf;
    int ret = mtd_read_oob(c->mtd, ofs, &ops);
    if ((ret && !mtd_is_bitflip(ret)) || ops.oob_done != len) {
        pr_err("jffs2: cannot read OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n", ofs,
               size_t(len), size_t(ops.oob_done), ret);
        return ret && !mtd_is_bitflip(ret) ? ret : -EIO;
    }
    return 0;
}

} // namespace

int jffs2_oob_is_empty(jffs2_fs_info* c, jffs2_erase_block_info* jeb, int mode)
{
    u32 len = 4 * c->oob_free_bytes;
    int ret = read_oob(c, jeb->offset, len, c->oobbuf);
    if (ret)
        return ret;
    u32 skip = mode ? oob_marker_len(c) : 0;
    for (u32 i = skip; i < len; i++)
        if (c->oobbuf[i] != 0xff)
            return 1;
    // The marker's own bytes may be anything when asked to skip them; the rest of the first
    // spare area is after them.
    return 0;
}

int jffs2_oob_has_cleanmarker(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    u32 len = oob_marker_len(c);
    int ret = read_oob(c, jeb->offset, len, c->oobbuf);
    if (ret)
        return ret;
    return memcmp(c->oobbuf, oob_cleanmarker, len) ? 1 : 0;
}

int jffs2_oob_write_cleanmarker(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    u32 len = oob_marker_len(c);
    mtd_oob_ops ops = {};
    ops.mode = MTD_OPS_AUTO_OOB;
    ops.oob_len = len;
    ops.oob_buf = const_cast<u8*>(oob_cleanmarker);
    int ret = mtd_write_oob(c->mtd, jeb->offset, &ops);
    if (ret || ops.oob_done != len) {
        pr_err("jffs2: cannot write OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n",
               jeb->offset, size_t(len), size_t(ops.oob_done), ret);
        return ret ? ret : -EIO;
    }
    return 0;
}

int jffs2_nand_mark_bad(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 bad_offset)
{
    jeb->erase_failures++;
    if (jeb->erase_failures < 2)
        return 0;
    pr_warn("jffs2: marking eraseblock at %08x as bad\n", bad_offset);
    int ret = mtd_block_markbad(c->mtd, bad_offset);
    return ret ? ret : 1;
}

int jffs2_wbuf_setup(jffs2_fs_info* c)
{
    mtd_device* mtd = c->mtd;
    bool buffered = false;
    switch (mtd->type) {
    case MTD_NANDFLASH:
        if (!mtd->oobsize) {
            // No spare area: unbuffered, with the in-band marker.
            c->cleanmarker_size = JFFS2_CLEANMARKER_SIZE;
            return 0;
        }
        c->cleanmarker_size = 0;
        c->wbuf_page_size = mtd->writesize;
        c->oob_free_bytes = mtd->oobavail;
        if (!c->oob_free_bytes) {
            pr_err("jffs2: inconsistent device description\n");
            return -EINVAL;
        }
        buffered = true;
        break;
    case MTD_DATAFLASH: {
        c->cleanmarker_size = 0;
        c->wbuf_page_size = mtd->erasesize;
        c->erase_size = mtd->erasesize * 8;
        while (c->erase_size < 8192)
            c->erase_size *= 2;
        u32 adjusted = c->flash_size - c->flash_size % c->erase_size;
        if (adjusted != c->flash_size) {
            c->flash_size = adjusted;
            pr_warn("jffs2: flash size adjusted to %dKiB\n", int(c->flash_size / 1024));
        }
        pr_info("jffs2: write-buffering enabled buffer (%d) erasesize (%d)\n", int(c->wbuf_page_size),
                int(c->erase_size));
        buffered = true;
        break;
    }
    case MTD_NORFLASH:
        // Flash that writes single bits or single bytes takes every node as it is: a buffer of
        // one byte could not even hold the padding that aligns a node.
        if ((mtd->flags & MTD_BIT_WRITEABLE) || mtd->writesize == 1)
            return 0;
        c->cleanmarker_size = mtd->writesize > 16 ? mtd->writesize : 16;
        c->wbuf_page_size = mtd->writesize;
        buffered = true;
        break;
    case MTD_UBIVOLUME:
        c->cleanmarker_size = 0;
        if (mtd->writesize == 1)
            return 0;
        c->wbuf_page_size = mtd->writesize;
        pr_info("jffs2: write-buffering enabled buffer (%d) erasesize (%d)\n", int(c->wbuf_page_size),
                int(c->erase_size));
        buffered = true;
        break;
    default:
        return 0;
    }
    if (!buffered)
        return 0;
    init_rwsem(&c->wbuf_sem);
    INIT_DELAYED_WORK(&c->wbuf_dwork, wbuf_dwork_fn);
    c->wbuf_offset = 0xffffffff;
    c->wbuf_used = 0;
    c->wbuf_inodes = nullptr;
    c->wbuf_lost = nullptr;
    c->wbuf_lost_all = false;
    c->wbuf = static_cast<u8*>(kmalloc(c->wbuf_page_size, GFP_KERNEL));
    if (!c->wbuf)
        return -ENOMEM;
    memset(c->wbuf, 0xff, c->wbuf_page_size);
    if (c->oob_free_bytes) {
        c->oobbuf = static_cast<u8*>(kmalloc(4 * c->oob_free_bytes, GFP_KERNEL));
        if (!c->oobbuf) {
            kfree(c->wbuf);
            c->wbuf = nullptr;
            return -ENOMEM;
        }
    }
    
    return 0;
}

int jffs2_wbuf_take_loss(jffs2_fs_info* c, u32 ino)
{
    if (!c->wbuf)
        return 0;
    rwsem_write_guard w(&c->wbuf_sem);
    if (c->wbuf_lost_all)
        return -EIO;
    bool hit = false;
    for (jffs2_wbuf_ino** pp = &c->wbuf_lost; *pp;) {
        jffs2_wbuf_ino* d = *pp;
        if (d->ino != ino) {
            pp = &d->next;
            continue;
        }
        *pp = d->next;
        kfree(d);
        hit = true;
    }
    return hit ? -EIO : 0;
}

void jffs2_wbuf_cleanup(jffs2_fs_info* c)
{
    if (c->wbuf)
        (void)cancel_delayed_work_sync(&c->wbuf_dwork);
    wbuf_clear_inodes(c);
    while (jffs2_wbuf_ino* d = c->wbuf_lost) {
        c->wbuf_lost = d->next;
        kfree(d);
    }
    c->wbuf_lost_all = false;
    kfree(c->wbuf);
    c->wbuf = nullptr;
    kfree(c->oobbuf);
    c->oobbuf = nullptr;
}

} // namespace varnu

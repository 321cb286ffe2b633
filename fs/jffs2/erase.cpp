// Erasing: blocks without valid data are erased through the MTD device, checked to read back
// as all ones, given a clean marker and returned to free_list. Blocks that fail go back to be
// retried (no memory, a transient error, a first NAND failure) or to bad_list.
//
// erase_free_sem is held while blocks move between lists and while their node references are
// freed, never across the erase itself or the verification reads; erase_completion_lock nests
// inside it.
#include "nodemgmt.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mtd/mtd.h>
#include <varnu/preempt.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Drives blocks from erase_pending_blocks through erasing_blocks, erase_done_blocks and
// erase_check_blocks to free_list or bad_list. jffs2_run_erases picks the blocks and drops both
// locks before each slow step; moving a block to another list first is what keeps a second caller
// from taking it. A block's size sits in erasing_bytes for the whole trip and is handed to
// dirty_size, free_size or bad_bytes at its end, under the same lock as the list move.
// nr_erasing_blocks drops when a block becomes free or bad, but not when it is queued again.
constexpr u32 JFFS2_ERASE_VERIFY_CHUNK = 4096;

bool on_nand(const jffs2_fs_info* c) { return c->mtd->type == MTD_NANDFLASH; }

// Back to the head of erase_pending_blocks, its whole size counted dirty again.
void jffs2_erase_requeue(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    // The mutex comes first because it may sleep, which is not allowed under the spinlock. The
    // guards release in the opposite order.
    mutex_guard m(&c->erase_free_sem);
    spin_lock_guard g(&c->erase_completion_lock);
    list_move_front(&jeb->list, &c->erase_pending_blocks);
    // For a 65536-byte block, 65536 moves from erasing_bytes to dirty_size and the total stays the
    // same. jffs2_run_erases zeroed the block's own counters, so its dirty_size is set outright,
    // and the same amount is subtracted again on the next attempt.
    c->erasing_bytes -= c->erase_size;
    c->dirty_size += c->erase_size;
    jeb->dirty_size = c->erase_size;
}

// The block is not free yet: its size stays in erasing_bytes until a later turn of
// jffs2_run_erases has verified it. The garbage collection thread is kicked so that such a turn
// comes.
void jffs2_erase_succeeded(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    {
        mutex_guard m(&c->erase_free_sem);
        spin_lock_guard g(&c->erase_completion_lock);
        list_move_back(&jeb->list, &c->erase_done_blocks);
    }
    jffs2_gc_thread_kick(c);
    wake_up(&c->erase_wait);
}

// Runs without either lock, since both the allocation and the erase may sleep. The block is
// already on erasing_blocks, and each outcome moves it to another list.
void jffs2_erase_block(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    auto* instr = static_cast<erase_info*>(kzalloc(sizeof(erase_info), GFP_KERNEL));
    if (!instr) {
        pr_warn("jffs2: kmalloc for struct erase_info in jffs2_erase_block failed. Refiling block for later\n");
        jffs2_erase_requeue(c, jeb);
        return;
    }
    instr->addr = jeb->offset;
    instr->len = c->erase_size;
    int ret = mtd_erase(c->mtd, instr);
    // Copied out because instr is freed before the result is looked at.
    u64 failed_at = instr->failed_at;
    kfree(instr);
    if (!ret) {
        jffs2_erase_succeeded(c, jeb);
        return;
    }
    // These two errors say nothing about the state of the flash, so the block is queued again
    // without counting as a failure.
    if (ret == -ENOMEM || ret == -EAGAIN) {
        jffs2_erase_requeue(c, jeb);
        return;
    }
    if (ret == -EROFS)
        pr_warn("jffs2: Erase at 0x%08x failed immediately: -EROFS. Is the sector locked?\n", jeb->offset);
    else
        pr_warn("jffs2: Erase at 0x%08x failed immediately: errno %d\n", jeb->offset, ret);
    // Narrowing keeps the marker for an unknown place: a 64-bit all-ones value becomes 0xffffffff,
    // which jffs2_block_erase_failed tests for.
    jffs2_block_erase_failed(c, jeb, u32(failed_at));
}

// 0: the block reads as all ones; 1: it does not or could not be read (*bad_offset says
// where); -EAGAIN: no memory to check it now.
int jffs2_block_check_erase(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32* bad_offset)
{
    void* virt = nullptr;
    size_t retlen = 0;
    // Mapping the block directly avoids copying it through a buffer. A device without point, or
    // one that maps less than the whole block, is checked with ordinary reads instead.
    int ret = c->mtd->point ? mtd_point(c->mtd, jeb->offset, c->erase_size, &retlen, &virt, nullptr) : -EOPNOTSUPP;
    if (!ret && retlen >= c->erase_size) {
        const auto* words = static_cast<const u32*>(virt);
        u32 n = c->erase_size / 4;
        u32 i = 0;
        while (i < n && words[i] == 0xffffffff)
            i++;
        (void)mtd_unpoint(c->mtd, jeb->offset, c->erase_size);
        if (i < n) {
            pr_warn("jffs2: Newly-erased block contained word 0x%lx at offset 0x%08x\n", (unsigned long)words[i],
                    jeb->offset + i * 4);
            *bad_offset = jeb->offset + i * 4;
            return 1;
        }
        return 0;
    }
    // The mapping succeeded but was too short, so the part that was mapped is given back before
    // falling back to reads.
    if (!ret)
        (void)mtd_unpoint(c->mtd, jeb->offset, retlen);

    auto* ebuf = static_cast<u8*>(kmalloc(JFFS2_ERASE_VERIFY_CHUNK, GFP_KERNEL));
    if (!ebuf) {
        pr_warn("jffs2: Failed to allocate page buffer for verifying erase at 0x%08x. Refiling\n", jeb->offset);
        return -EAGAIN;
    }
    int result = 0;
    // Reads in pieces of at most 4096 bytes, so a small buffer serves a block of whatever size:
    // 131072 bytes take 32 reads. The last piece is cut to what remains.
    for (u32 ofs = jeb->offset; ofs < jeb->offset + c->erase_size;) {
        u32 readlen = jeb->offset + c->erase_size - ofs;
        if (readlen > JFFS2_ERASE_VERIFY_CHUNK)
            readlen = JFFS2_ERASE_VERIFY_CHUNK;
        *bad_offset = ofs;
        // An erased block that cannot be read in full is as unusable as one with stray bits, so a
        // read error and a short read both give 1, with the start of the piece as the bad place.
        ret = mtd_read(c->mtd, ofs, readlen, &retlen, ebuf);
        if (ret) {
            pr_warn("jffs2: Read of newly-erased block at 0x%08x failed: %d. Putting on bad_list\n", ofs, ret);
            result = 1;
            break;
        }
        if (retlen != readlen) {
            pr_warn("jffs2: Short read from newly-erased block at 0x%08x. Wanted %d, got %zd\n", ofs, int(readlen),
                    retlen);
            result = 1;
            break;
        }
        for (u32 i = 0; i < readlen; i += 4) {
            u32 word;
            // Copying the word avoids reading the byte buffer through a pointer of another type.
            memcpy(&word, ebuf + i, 4);
            if (word != 0xffffffff) {
                *bad_offset = ofs + i;
                pr_warn("jffs2: Newly-erased block contained word 0x%lx at offset 0x%08x\n", (unsigned long)word,
                        ofs + i);
                result = 1;
                break;
            }
        }
        // The inner break leaves the word loop alone; this one ends the reading, so that the
        // buffer is freed at a single place.
        if (result)
            break;
        ofs += readlen;
        cond_resched();
    }
    kfree(ebuf);
    return result;
}

// Takes a block from erase_check_blocks to its next list: free_list when it is blank and marked,
// erase_done_blocks when there was no memory to check it, and otherwise whatever
// jffs2_block_erase_failed decides.
void jffs2_mark_erased_block(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    u32 bad_offset = jeb->offset;
    int ret = jffs2_block_check_erase(c, jeb, &bad_offset);
    if (ret == -EAGAIN) {
        // No memory to check it: it waits on erase_done_blocks for the next pass.
        jffs2_gc_thread_kick(c);
        mutex_guard m(&c->erase_free_sem);
        spin_lock_guard g(&c->erase_completion_lock);
        list_move_front(&jeb->list, &c->erase_done_blocks);
        return;
    }
    if (ret) {
        jffs2_block_erase_failed(c, jeb, bad_offset);
        return;
    }

    if (jffs2_cleanmarker_oob(c)) {
        if (jffs2_oob_write_cleanmarker(c, jeb)) {
            jffs2_block_erase_failed(c, jeb, jeb->offset);
            return;
        }
    } else if (c->cleanmarker_size) {
        // The reference for the marker is set aside here, where sleeping is allowed. It is linked
        // later under a spinlock, where a failed allocation could not be handled.
        if (jffs2_refs_prealloc(c, jeb, 1)) {
            jffs2_block_erase_failed(c, jeb, jeb->offset);
            return;
        }
        jffs2_node_header marker = {};
        marker.magic = j16_of(JFFS2_MAGIC_BITMASK);
        marker.nodetype = j16_of(JFFS2_NODETYPE_CLEANMARKER);
        // totlen spans the whole area set aside for the marker, although just the header is
        // written; the rest keeps its erased ones. The checksum covers the first eight bytes and
        // so has to follow totlen.
        marker.totlen = j32_of(c->cleanmarker_size);
        marker.hdr_crc = j32_of(jffs2_crc(&marker, 8));
        mtd_kvec vec = {&marker, sizeof(marker)};
        size_t retlen = 0;
        ret = jffs2_direct_writev(c, &vec, 1, jeb->offset, &retlen);
        // A short write leaves an incomplete header on the flash, so it counts as a failure even
        // when no error is reported.
        if (ret || retlen != sizeof(marker)) {
            if (ret)
                pr_warn("jffs2: Write clean marker to block at 0x%08x failed: %d\n", jeb->offset, ret);
            else
                pr_warn("jffs2: Short write to newly-erased block at 0x%08x: Wanted %zd, got %zd\n", jeb->offset,
                        sizeof(marker), retlen);
            jffs2_block_erase_failed(c, jeb, jeb->offset);
            return;
        }
    }

    {
        mutex_guard m(&c->erase_free_sem);
        spin_lock_guard g(&c->erase_completion_lock);
        // The block's size passes from erasing_bytes to free_size under one hold of the lock, so
        // the totals agree for others who take it. A marker kept out of band takes no room in the
        // block and gets no reference.
        jeb->free_size = c->erase_size;
        c->erasing_bytes -= c->erase_size;
        c->free_size += c->erase_size;
        if (!jffs2_cleanmarker_oob(c) && c->cleanmarker_size)
            (void)jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, c->cleanmarker_size, nullptr);
        list_move_back(&jeb->list, &c->free_list);
        c->nr_erasing_blocks--;
        c->nr_free_blocks++;
        jffs2_dbg_acct_sanity_check_nolock(c, jeb);
    }
    wake_up(&c->erase_wait);
}

// Unlinks from its owner's chain every reference of this block, starting from ref's owner.
void jffs2_remove_node_refs_from_ino_list(jffs2_fs_info* c, jffs2_node_ref* ref, jffs2_erase_block_info* jeb)
{
    // A reference's owner is found through its chain, so this must run before the chain pointer is
    // cleared.
    auto* owner = static_cast<jffs2_inode_cache*>(jffs2_ref_owner(ref));
    if (!owner) {
        pr_warn("jffs2: warning: (%d) %s: inode_cache/xattr_datum/xattr_ref not found in remove_node_refs()!!\n",
                jffs2_task_nr(), "jffs2_remove_node_refs_from_ino_list");
        return;
    }
    // Every owner keeps its chain's head in its second word (inode caches, xattr data and
    // references alike), and the chain ends at the owner itself.
    auto* end = reinterpret_cast<jffs2_node_ref*>(owner);
    jffs2_node_ref** prev = &owner->nodes;
    bool removed_start = false;
    for (jffs2_node_ref* this_ref = *prev; this_ref && this_ref != end;) {
        jffs2_node_ref* next = this_ref->chain;
        u32 ofs = jffs2_ref_ofs(this_ref);
        // The range includes the start and excludes the end: with offset 0x20000 and size 0x20000,
        // 0x3ffff belongs to the block and 0x40000 does not.
        if (ofs >= jeb->offset && ofs < jeb->offset + c->erase_size) {
            *prev = next;
            // A null chain tells jffs2_free_block_node_refs that this reference is dealt with, so
            // it does not search for the owner again.
            this_ref->chain = nullptr;
            if (this_ref == ref)
                removed_start = true;
        } else {
            // Once ref is out, the walk ends at the first reference to another block. One of this
            // block's further along still has its chain set, and jffs2_free_block_node_refs comes
            // back for it when it reaches its slot.
            if (removed_start)
                break;
            prev = &this_ref->chain;
        }
        this_ref = next;
    }
    // A chain that leads straight back to its owner is empty, and just then may the owner itself
    // be let go.
    if (owner->nodes != end)
        return;
    switch (owner->kind) {
    case JFFS2_CLASS_XATTR_DATUM:
        jffs2_xattr_datum_gone(c, reinterpret_cast<jffs2_xattr_datum*>(owner));
        break;
    case JFFS2_CLASS_XATTR_REF:
        jffs2_xattr_ref_gone(c, reinterpret_cast<jffs2_xattr_ref*>(owner));
        break;
    default:
        // An unlinked file without nodes needs no inode cache any more. Directories are left out,
        // since their link_or_parent is no link count.
        if (owner->link_or_parent == 0 && !(owner->flags & INOCACHE_IS_DIR))
            jffs2_inocache_del(c, owner);
        break;
    }
}

} // namespace

// References lie in arrays joined by a link slot whose chain points to the next array. The walk
// steps through the slots, takes references off their owners' chains and frees an array on
// reaching its link slot, so each array must end in one. The caller holds both locks.
void jffs2_free_block_node_refs(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    jffs2_node_ref* block = jeb->first_node;
    jffs2_node_ref* ref = block;
    while (ref) {
        if (ref->pos == REF_LINK_SLOT) {
            // The pointer to the next array lies in the one about to be freed, so it is read
            // first. A null pointer ends the walk.
            jffs2_node_ref* next = ref->chain;
            jffs2_free_refblock(block);
            block = ref = next;
            continue;
        }
        if (ref->pos != REF_EMPTY_SLOT && ref->chain)
            jffs2_remove_node_refs_from_ino_list(c, ref, jeb);
        ref++;
    }
    jeb->first_node = jeb->last_node = nullptr;
    jeb->spare_refs = 0;
}

// Decides between another try and retirement. On NAND with a known place of failure, a zero from
// jffs2_nand_mark_bad queues the block again; in the remaining cases it goes to bad_list. Called
// without the locks, which it takes itself.
void jffs2_block_erase_failed(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 bad_offset)
{
    if (on_nand(c) && bad_offset != 0xffffffff) {
        // A first failure may be transient: the block is tried once more before it is
        // marked bad.
        if (!jffs2_nand_mark_bad(c, jeb, bad_offset)) {
            jffs2_erase_requeue(c, jeb);
            return;
        }
    }
    {
        mutex_guard m(&c->erase_free_sem);
        spin_lock_guard g(&c->erase_completion_lock);
        c->erasing_bytes -= c->erase_size;
        c->bad_bytes += c->erase_size;
        list_move_front(&jeb->list, &c->bad_list);
        c->nr_erasing_blocks--;
    }
    // Waiters have to look again: the block they may be waiting for will not become free.
    wake_up(&c->erase_wait);
}

// Returns the number of blocks checked; erases are not counted. As the count is compared after
// being raised, a count of 0 never matches and the loop runs until both lists are empty. Both
// locks are held at each test of the lists and released on each return.
int jffs2_run_erases(jffs2_fs_info* c, int count)
{
    int work_done = 0;
    mutex_lock(&c->erase_free_sem);
    spin_lock(&c->erase_completion_lock);
    while (!list_empty(&c->erase_done_blocks) || !list_empty(&c->erase_pending_blocks)) {
        // Erased blocks go first, since they are one check away from being free space.
        if (!list_empty(&c->erase_done_blocks)) {
            auto* jeb = list_first_entry(&c->erase_done_blocks, &jffs2_erase_block_info::list);
            list_move_front(&jeb->list, &c->erase_check_blocks);
            spin_unlock(&c->erase_completion_lock);
            mutex_unlock(&c->erase_free_sem);
            jffs2_mark_erased_block(c, jeb);
            work_done++;
            if (work_done == count)
                return work_done;
        } else {
            auto* jeb = list_first_entry(&c->erase_pending_blocks, &jffs2_erase_block_info::list);
            // The block's share leaves the four totals and its full size enters erasing_bytes.
            // With 60000 bytes dirty and 5536 wasted in a 65536-byte block, those amounts are
            // subtracted and 65536 is added.
            c->erasing_bytes += c->erase_size;
            c->wasted_bytes -= jeb->wasted_bytes;
            c->free_size -= jeb->free_size;
            c->used_size -= jeb->used_size;
            c->dirty_size -= jeb->dirty_size;
            jeb->wasted_bytes = jeb->used_size = jeb->dirty_size = jeb->free_size = 0;
            // The nodes are about to vanish from the flash, so their references must be off the
            // owners' chains before the locks are dropped and the erase begins.
            jffs2_free_block_node_refs(c, jeb);
            list_move_front(&jeb->list, &c->erasing_blocks);
            spin_unlock(&c->erase_completion_lock);
            mutex_unlock(&c->erase_free_sem);
            jffs2_erase_block(c, jeb);
        }
        cond_resched();
        mutex_lock(&c->erase_free_sem);
        spin_lock(&c->erase_completion_lock);
    }
    spin_unlock(&c->erase_completion_lock);
    mutex_unlock(&c->erase_free_sem);
    return work_done;
}

} // namespace varnu

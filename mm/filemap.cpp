// The page cache's mapping side: inserting, removing and replacing pages in a mapping's
// tree, and the page lock with the hashed page wait queues on which every sleeper on a page
// bit waits. The lock-free lookups are in filemap_lookup.cpp.
//
// Invariants: a page in a mapping has `mapping` and `index` set and the tree holds one
// reference on it; nr_pages and nr_value_entries count the tree's entries and change only
// under the tree lock; a page enters and leaves a mapping only while locked. On removal
// `mapping` is cleared and `index` kept, so that a sleeper that wakes on the page sees that
// it was truncated.
#include <asm/current.h>
#include <varnu/bug.h>
#include <varnu/buffer_head.h>
#include <varnu/kernel.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_region.h>
#include <varnu/mmzone.h>
#include <varnu/pagevec.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

#include "filemap_internal.h"
#include "page_writeback_placeholder.h"

namespace varnu {

namespace {

// The tree-node allocation flags keep only the caller's reclaim behaviour.
constexpr gfp_t GFP_RECLAIM_MASK = 0xbeee0;

// ---- the hashed page wait queues ----

constexpr unsigned PAGE_WAIT_TABLE_BITS = 8;
constexpr unsigned PAGE_WAIT_TABLE_SIZE = 1u << PAGE_WAIT_TABLE_BITS;
// 32-bit golden-ratio multiplier of multiplicative hashing.
constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;

// Built empty into the image's data, so that a sleeper before start-up (or in a host program
// that never runs it) finds valid queues; pagecache_init sets them up again all the same.
struct page_wait_heads {
    wait_queue_head q[PAGE_WAIT_TABLE_SIZE];
    constexpr page_wait_heads() : q{}
    {
        for (wait_queue_head& h : q)
            h.head = {&h.head, &h.head};
    }
};
constinit page_wait_heads page_wait_table;

inline unsigned long bit_mask(int bit_nr) { return 1ul << bit_nr; }

enum class page_wait {
    exclusive,  // taking the lock: one unlock wakes one locker
    shared,     // waiting for the bit to clear
    drop,       // the caller's reference is dropped before the one sleep
};

// Sleeps on the page's hashed queue until the bit behaves as `behaviour` needs. The entry
// joins the queue and the waiters flag is set with interrupts off, so an unlock from an
// interrupt either sees the flag or happened before the bit is read.
int wait_on_page_bit_common(wait_queue_head* q, page* p, int bit_nr, long state, page_wait behaviour)
{
    wait_page_queue wait_page;
    wait_queue_entry* wait = &wait_page.wait;
    wait->flags = behaviour == page_wait::exclusive ? WQ_FLAG_EXCLUSIVE : 0;
    wait->private_ = current;
    wait->func = page_wake_function;
    list_init(&wait->entry);
    wait_page.page_ = p;
    wait_page.bit_nr = bit_nr;
    int ret = 0;

    for (;;) {
        local_irq_disable();
        if (wait_entry_unqueued(wait)) {
            list_push_back(&wait->entry, &q->head);
            page_flag_set(p, PG_waiters);
        }
        current->state = state;
        local_irq_enable();

        bool bit_set = page_flag_test(p, bit_mask(bit_nr));
        if (behaviour == page_wait::drop)
            put_page(p);  // the page may be gone from here on
        if (bit_set)
            io_schedule();

        if (behaviour == page_wait::exclusive) {
            if (!page_flag_test_set(p, bit_mask(bit_nr)))
                break;
        } else if (behaviour == page_wait::shared) {
            if (!page_flag_test(p, bit_mask(bit_nr)))
                break;
        }
        if ((state & TASK_WAKEKILL) && fatal_signal_pending(current)) {
            ret = -EINTR;
            break;
        }
        if (behaviour == page_wait::drop)
            break;
    }
    finish_wait(q, wait);
    return ret;
}

}  // namespace

wait_queue_head* page_waitqueue(page* p)
{
    u32 a = u32(reinterpret_cast<uintptr_t>(p));
    return &page_wait_table.q[(a * GOLDEN_RATIO_32) >> (32 - PAGE_WAIT_TABLE_BITS)];
}

int page_wake_function(wait_queue_entry* wait, unsigned mode, int sync, void* arg)
{
    auto* key = static_cast<wait_page_key*>(arg);
    wait_page_queue* wait_page = container_of(wait, &wait_page_queue::wait);
    if (wait_page->page_ != key->page_)
        return 0;
    key->page_match = 1;
    if (wait_page->bit_nr != key->bit_nr)
        return 0;
    // Taken again before this sleeper could run: it would only queue again, and so would
    // everyone behind it.
    if (page_flag_test(key->page_, bit_mask(key->bit_nr)))
        return -1;
    // Unlinked whether or not the task was asleep yet: a task that is still running sees
    // the bit clear, or queues again.
    list_unlink_init(&wait->entry);
    default_wake_function(wait, mode, sync, key);
    return 1;
}

void wake_up_page_bit(page* p, int bit_nr)
{
    wait_queue_head* q = page_waitqueue(p);
    wait_page_key key = {p, bit_nr, 0};
    wait_queue_entry bookmark;
    bookmark.flags = 0;
    bookmark.private_ = nullptr;
    bookmark.func = nullptr;
    list_init(&bookmark.entry);

    unsigned long flags = local_irq_save();
    __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
    // A long queue is walked in batches, with interrupts let in between.
    while (bookmark.flags & WQ_FLAG_BOOKMARK) {
        local_irq_restore(flags);
        flags = local_irq_save();
        __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
    }
    // Sleepers of other pages may share the queue: the flag goes only when none of this
    // page's were met.
    if (!waitqueue_active(q) || !key.page_match)
        page_flag_clear(p, PG_waiters);
    local_irq_restore(flags);
}

void wait_on_page_bit(page* p, int bit_nr)
{
    wait_on_page_bit_common(page_waitqueue(p), p, bit_nr, TASK_UNINTERRUPTIBLE, page_wait::shared);
}

int wait_on_page_bit_killable(page* p, int bit_nr)
{
    return wait_on_page_bit_common(page_waitqueue(p), p, bit_nr, TASK_KILLABLE, page_wait::shared);
}

void put_and_wait_on_page_locked(page* p)
{
    p = compound_head(p);
    wait_on_page_bit_common(page_waitqueue(p), p, PG_locked_bit, TASK_UNINTERRUPTIBLE, page_wait::drop);
}

void add_page_wait_queue(page* p, wait_queue_entry* wait)
{
    wait_queue_head* q = page_waitqueue(p);
    unsigned long flags = local_irq_save();
    list_push_back(&wait->entry, &q->head);
    page_flag_set(p, PG_waiters);
    local_irq_restore(flags);
}

void __lock_page(page* p)
{
    page* head = compound_head(p);
    wait_on_page_bit_common(page_waitqueue(head), head, PG_locked_bit, TASK_UNINTERRUPTIBLE, page_wait::exclusive);
}

int __lock_page_killable(page* p)
{
    page* head = compound_head(p);
    return wait_on_page_bit_common(page_waitqueue(head), head, PG_locked_bit, TASK_KILLABLE, page_wait::exclusive);
}

void unlock_page(page* p)
{
    page* head = compound_head(p);
    WARN_ON_ONCE(!page_flag_test(head, PG_locked));
    page_flag_clear(head, PG_locked);
    if (page_flag_test(head, PG_waiters))
        wake_up_page_bit(head, PG_locked_bit);
}

void wait_on_page_writeback(page* p)
{
    if (PageWriteback(p))
        wait_on_page_bit(p, PG_writeback_bit);
}

int __lock_page_or_retry(page* p, mm_struct* mm, unsigned flags)
{
    if (flags & FAULT_FLAG_ALLOW_RETRY) {
        // The caller retries the fault; with no wait asked for, it still holds the mmap lock.
        if (flags & FAULT_FLAG_RETRY_NOWAIT)
            return 0;
        up_read(&mm->mmap_sem);
        if (flags & FAULT_FLAG_KILLABLE)
            (void)wait_on_page_locked_killable(p);
        else
            wait_on_page_locked(p);
        return 0;
    }
    if (flags & FAULT_FLAG_KILLABLE) {
        if (__lock_page_killable(p)) {
            up_read(&mm->mmap_sem);
            return 0;
        }
    } else {
        __lock_page(p);
    }
    return 1;
}

// ---- insertion ----

page* __page_cache_alloc(gfp_t gfp)
{
    return alloc_pages(gfp, 0);
}

namespace {

int page_cache_insert(page* p, address_space* mapping, u32 index, gfp_t gfp, void** shadowp)
{
    BUG_ON(!PageLocked(p));
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, index);
    mapping_set_update(&xas, mapping);

    mem_cgroup* memcg;
    int error = mem_cgroup_try_charge(p, current->mm, gfp, &memcg, false);
    if (error)
        return error;

    get_page(p);
    p->mapping = mapping;
    p->index = index;

    do {
        i_pages_guard lock(mapping);
        void* old = xas_load(&xas);
        if (old && !xa_is_value(old)) {
            xas_set_err(&xas, -EEXIST);
        } else {
            if (shadowp)
                *shadowp = old;
            xas_store(&xas, p);
            if (!xas_error(&xas)) {
                if (old)
                    mapping->nr_value_entries--;
                mapping->nr_pages++;
                mod_node_page_state(page_pgdat(p), NR_FILE_PAGES, 1);
                if (PageSwapBacked(p))
                    mod_node_page_state(page_pgdat(p), NR_SHMEM, 1);
            }
        }
        lock.unlock();
    } while (xas_nomem(&xas, gfp & GFP_RECLAIM_MASK));

    error = xas_error(&xas);
    if (error) {
        p->mapping = nullptr;
        mem_cgroup_cancel_charge(p, memcg, false);
        put_page(p);
        return error;
    }
    mem_cgroup_commit_charge(p, memcg, false, false);
    return 0;
}

}  // namespace

int add_to_page_cache_locked(page* p, address_space* mapping, u32 index, gfp_t gfp)
{
    return page_cache_insert(p, mapping, index, gfp, nullptr);
}

int add_to_page_cache_lru(page* p, address_space* mapping, u32 index, gfp_t gfp)
{
    void* shadow = nullptr;
    __SetPageLocked(p);
    int error = page_cache_insert(p, mapping, index, gfp, &shadow);
    if (error) {
        __ClearPageLocked(p);
        return error;
    }
    WARN_ON_ONCE(PageActive(p));
    // A page allocated for a write (spread over the zones) was not refaulted by a reader.
    if (shadow && !(gfp & __GFP_WRITE))
        workingset_refault(p, shadow);
    lru_cache_add(p);
    return 0;
}

// ---- removal ----

void page_cache_unaccount(address_space* mapping, page* p)
{
    if (page_mapped(p)) {
        pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, page_to_pfn(p));
        dump_page(p, "still mapped when deleted");
        dump_stack();
        add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
        // An exiting mapping's page whose map count nobody will ever drop again would
        // never be freed: give back the references the stale mappings hold.
        int mapcount = page_mapcount(p);
        if (mapping_exiting(mapping) && page_count(p) >= mapcount + 2) {
            atomic_set(&p->_mapcount, -1);
            atomic_sub(mapcount, &p->_refcount);
        }
    }
    mod_node_page_state(page_pgdat(p), NR_FILE_PAGES, -1);
    if (PageSwapBacked(p))
        mod_node_page_state(page_pgdat(p), NR_SHMEM, -1);
    // Removal of a dirty page would leave the dirty counts raised for ever; the flag stays
    // for whoever still holds the page.
    if (WARN_ON_ONCE(PageDirty(p)))
        account_page_cleaned(p, mapping, nullptr);
}

namespace {

void page_cache_delete(address_space* mapping, page* p, void* shadow)
{
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, u32(p->index));
    mapping_set_update(&xas, mapping);
    xas_load(&xas);
    // The tags go before the entry: storing null may free the node that holds them.
    xas_init_marks(&xas);
    xas_store(&xas, shadow);
    p->mapping = nullptr;
    if (shadow)
        mapping->nr_value_entries++;
    mapping->nr_pages--;
}

void page_cache_free_page(address_space* mapping, page* p)
{
    void (*freepage)(page*) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
    if (freepage)
        freepage(p);
    put_page(p);
}

}  // namespace

void __delete_from_page_cache(page* p, void* shadow)
{
    address_space* mapping = static_cast<address_space*>(p->mapping);
    page_cache_unaccount(mapping, p);
    page_cache_delete(mapping, p, shadow);
}

void delete_from_page_cache(page* p)
{
    address_space* mapping = page_mapping(p);
    BUG_ON(!PageLocked(p));
    {
        i_pages_guard lock(mapping);
        __delete_from_page_cache(p, nullptr);
    }
    page_cache_free_page(mapping, p);
}

void delete_from_page_cache_batch(address_space* mapping, pagevec* pvec)
{
    unsigned n = pagevec_count(pvec);
    if (!n)
        return;
    i_pages_guard lock(mapping);
    for (unsigned i = 0; i < n; i++)
        page_cache_unaccount(mapping, pvec->pages[i]);

    xa_cursor xas = xa_cursor_at(&mapping->i_pages, u32(pvec->pages[0]->index));
    mapping_set_update(&xas, mapping);
    unsigned done = 0;
    void* entry;
    xas_for_each(&xas, entry, XA_INDEX_MAX) {
        if (xas_retry(&xas, entry) || xa_is_value(entry))
            continue;
        if (done == n)
            break;
        if (entry != pvec->pages[done])
            continue;
        page* p = static_cast<page*>(entry);
        WARN_ON_ONCE(!PageLocked(p));
        xas_init_marks(&xas);
        xas_store(&xas, nullptr);
        p->mapping = nullptr;
        done++;
        if (done == n)
            break;
    }
    mapping->nr_pages -= done;
    lock.unlock();

    for (unsigned i = 0; i < n; i++)
        page_cache_free_page(mapping, pvec->pages[i]);
}

int replace_page_cache_page(page* old_page, page* new_page, gfp_t gfp)
{
    address_space* mapping = static_cast<address_space*>(old_page->mapping);
    BUG_ON(!PageLocked(old_page));
    BUG_ON(!PageLocked(new_page));
    BUG_ON(new_page->mapping);

    get_page(new_page);
    new_page->mapping = mapping;
    new_page->index = old_page->index;

    xa_cursor xas = xa_cursor_at(&mapping->i_pages, u32(old_page->index));
    i_pages_guard lock(mapping);
    xas_load(&xas);
    xas_store(&xas, new_page);
    old_page->mapping = nullptr;
    mod_node_page_state(page_pgdat(old_page), NR_FILE_PAGES, -1);
    mod_node_page_state(page_pgdat(new_page), NR_FILE_PAGES, 1);
    if (PageSwapBacked(old_page))
        mod_node_page_state(page_pgdat(old_page), NR_SHMEM, -1);
    if (PageSwapBacked(new_page))
        mod_node_page_state(page_pgdat(new_page), NR_SHMEM, 1);
    lock.unlock();
    mem_cgroup_migrate(old_page, new_page);
    page_cache_free_page(mapping, old_page);
    return 0;
}

bool try_to_release_page(page* p, gfp_t gfp)
{
    BUG_ON(!PageLocked(p));
    if (PageWriteback(p))
        return false;
    address_space* mapping = page_mapping(p);
    if (mapping && mapping->a_ops && mapping->a_ops->releasepage)
        return mapping->a_ops->releasepage(p, gfp);
    return try_to_free_buffers(p);
}

// ---- start-up ----

void pagecache_init()
{
    for (wait_queue_head& q : page_wait_table.q)
        __init_waitqueue_head(&q, "&page_wait_table[i]", nullptr);
    // The global writeback domain and its CPU hot-plug states come with the dirty-limit
    // code (mm/page-writeback), which is not built yet.
}

}  // namespace varnu

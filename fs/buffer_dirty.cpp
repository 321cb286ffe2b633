// Dirty buffers and pages, the metadata buffers associated with an inode (written by its
// fsync), writing single buffers, freeing and invalidating a page's buffers, cleaning stale
// aliases in a block device's cache, and two services for the file-system core: the
// emergency thaw of a superblock's device and the obsolete bdflush call.
//
// The associated-buffer lists carry no lock: they change only in task context, and this
// single-processor system switches tasks only where a task sleeps. Whatever another task
// changed across a sleep is taken as found afterwards.
#include <varnu/buffer_head.h>

#include <uapi/varnu/capability.h>
#include <varnu/address_space.h>
#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/super.h>
#include <varnu/writeback.h>

namespace varnu {

// ---- dirtying ----

void __set_page_dirty(page* p, address_space* mapping, int warn)
{
    i_pages_guard lock(mapping);
    if (!page_mapping(p))
        return;  // truncated meanwhile
    WARN_ON_ONCE(warn && !PageUptodate(p));
    account_page_dirtied(p, mapping);
    if (!(mapping->flags & (1ul << AS_NO_WRITEBACK_TAGS)))
        __xa_set_mark(&mapping->i_pages, u32(p->index), PAGECACHE_TAG_DIRTY);
}

void mark_buffer_dirty(buffer_head* bh)
{
    WARN_ON_ONCE(!buffer_uptodate(bh));
    // Already dirty: nothing to do, and no atomic operation to learn it.
    if (buffer_dirty(bh)) {
        smp_mb();
        if (buffer_dirty(bh))
            return;
    }
    if (test_set_buffer_dirty(bh))
        return;
    page* p = bh->b_host_page;
    if (page_flag_test_set(p, PG_dirty))
        return;
    address_space* mapping = page_mapping(p);
    if (!mapping)
        return;
    __set_page_dirty(p, mapping, 0);
    if (mapping->host)
        __mark_inode_dirty(mapping->host, int(I_DIRTY_PAGES));
}

int __set_page_dirty_buffers(page* p)
{
    address_space* mapping = page_mapping(p);
    if (!mapping)
        return !page_flag_test_set(p, PG_dirty);
    if (page_has_buffers(p)) {
        buffer_head* head = page_buffers(p);
        buffer_head* bh = head;
        do {
            set_buffer_state(bh, BH_DIRTY_BIT);
            bh = bh->b_next_in_page;
        } while (bh != head);
    }
    bool newly_dirty = !page_flag_test_set(p, PG_dirty);
    if (newly_dirty) {
        __set_page_dirty(p, mapping, 1);
        if (mapping->host)
            __mark_inode_dirty(mapping->host, int(I_DIRTY_PAGES));
    }
    return newly_dirty;
}

// ---- associated metadata buffers ----

namespace {

void bh_remove_assoc(buffer_head* bh)
{
    list_unlink_init(&bh->b_assoc_link);
    WARN_ON(!bh->b_assoc_mapping);
    bh->b_assoc_mapping = nullptr;
}

buffer_head* assoc_entry(list_head* link) { return container_of(link, &buffer_head::b_assoc_link); }

}  // namespace

void mark_buffer_dirty_inode(buffer_head* bh, inode* ino)
{
    address_space* mapping = ino->i_mapping;
    address_space* owner = page_mapping(bh->b_host_page);
    mark_buffer_dirty(bh);
    if (!mapping->private_data)
        mapping->private_data = owner;
    else
        BUG_ON(mapping->private_data != owner);
    if (!bh->b_assoc_mapping) {
        list_move_back(&bh->b_assoc_link, &mapping->private_list);
        bh->b_assoc_mapping = mapping;
    }
}

void invalidate_inode_buffers(inode* ino)
{
    list_head* list = &ino->i_data.private_list;
    while (!list_empty(list))
        bh_remove_assoc(assoc_entry(list->next));
}

bool inode_has_metadata_buffers(const inode* ino)
{
    return !list_empty(&ino->i_data.private_list);
}

bool inode_drop_clean_buffers(inode* ino)
{
    list_head* list = &ino->i_data.private_list;
    while (!list_empty(list)) {
        buffer_head* bh = assoc_entry(list->next);
        if (buffer_dirty(bh))
            return false;
        bh_remove_assoc(bh);
    }
    return true;
}

void __bforget(buffer_head* bh)
{
    clear_buffer_dirty(bh);
    if (bh->b_assoc_mapping) {
        list_unlink_init(&bh->b_assoc_link);
        bh->b_assoc_mapping = nullptr;
    }
    __brelse(bh);
}

int sync_mapping_buffers(address_space* mapping)
{
    list_head* list = &mapping->private_list;
    if (!mapping->private_data || list_empty(list))
        return 0;
    list_head tmp;
    list_init(&tmp);
    blk_plug plug;
    blk_start_plug(&plug);
    // Each buffer leaves the mapping's list before it is written: the write may sleep, and
    // others may add or remove buffers meanwhile.
    while (!list_empty(list)) {
        buffer_head* bh = assoc_entry(list->next);
        address_space* m = bh->b_assoc_mapping;
        bh_remove_assoc(bh);
        if (buffer_dirty(bh) || buffer_locked(bh)) {
            list_push_front(&bh->b_assoc_link, &tmp);
            bh->b_assoc_mapping = m;
            if (buffer_dirty(bh)) {
                get_bh(bh);
                write_dirty_buffer(bh, BIO_OPF_SYNC);
                brelse(bh);
            }
        }
    }
    blk_finish_plug(&plug);

    int err = 0;
    while (!list_empty(&tmp)) {
        buffer_head* bh = assoc_entry(tmp.prev);
        get_bh(bh);
        address_space* m = bh->b_assoc_mapping;
        bh_remove_assoc(bh);
        if (buffer_dirty(bh)) {
            list_push_front(&bh->b_assoc_link, &m->private_list);
            bh->b_assoc_mapping = m;
        }
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            err = -EIO;
        brelse(bh);
    }

    // Whatever is on the list now may be under I/O someone else started: wait for it too.
    int err2 = 0;
    for (;;) {
        buffer_head* locked = nullptr;
        for (list_head* l = list->prev; l != list; l = l->prev) {
            if (buffer_locked(assoc_entry(l))) {
                locked = assoc_entry(l);
                break;
            }
        }
        if (!locked)
            break;
        get_bh(locked);
        wait_on_buffer(locked);
        if (!buffer_uptodate(locked))
            err2 = -EIO;
        brelse(locked);
    }
    return err ? err : err2;
}

// ---- writing single buffers ----

void write_dirty_buffer(buffer_head* bh, u32 op_flags)
{
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_io_done = end_buffer_write_sync;
    get_bh(bh);
    submit_bh(BIO_OP_WRITE, op_flags, bh);
}

int __sync_dirty_buffer(buffer_head* bh, u32 op_flags)
{
    WARN_ON(atomic_read(&bh->b_refcount) < 1);
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    if (!buffer_mapped(bh)) {
        // Its device went away: the data cannot be written.
        unlock_buffer(bh);
        return -EIO;
    }
    get_bh(bh);
    bh->b_io_done = end_buffer_write_sync;
    int ret = submit_bh(BIO_OP_WRITE, op_flags, bh);
    wait_on_buffer(bh);
    if (!ret && !buffer_uptodate(bh))
        ret = -EIO;
    return ret;
}

int sync_dirty_buffer(buffer_head* bh) { return __sync_dirty_buffer(bh, BIO_OPF_SYNC); }

// ---- freeing and invalidation ----

namespace {

// Takes the page's buffers off it when none is in use, dirty or locked: they leave their
// inodes' lists and the page's reference goes with them, but the ring itself stays for the
// caller to free. Returns the ring, or null when the page keeps its buffers.
buffer_head* page_detach_buffers(page* p)
{
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    do {
        if (atomic_read(&bh->b_refcount) || buffer_dirty(bh) || buffer_locked(bh))
            return nullptr;
        bh = bh->b_next_in_page;
    } while (bh != head);
    do {
        if (bh->b_assoc_mapping)
            bh_remove_assoc(bh);
        bh = bh->b_next_in_page;
    } while (bh != head);
    page_flag_clear(p, PG_private);
    p->private_data = 0;
    put_page(p);
    return head;
}

}  // namespace

bool try_to_free_buffers(page* p)
{
    BUG_ON(!PageLocked(p));
    if (PageWriteback(p))
        return false;
    if (!page_has_buffers(p))
        return !page_has_private(p);
    buffer_head* head = page_detach_buffers(p);
    if (!head)
        return false;
    if (page_mapping(p) && PageDirty(p))
        __cancel_dirty_page(p);
    buffer_head* bh = head;
    do {
        buffer_head* next = bh->b_next_in_page;
        free_buffer_head(bh);
        bh = next;
    } while (bh != head);
    return true;
}

namespace {

void discard_buffer(buffer_head* bh)
{
    constexpr unsigned long clear = BH_MAPPED | BH_NEW | BH_SUBMITTED | BH_DELAYED | BH_UNWRITTEN;
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    bh->b_device = nullptr;
    unsigned long old = __atomic_load_n(&bh->b_state, __ATOMIC_RELAXED);
    while (!try_cmpxchg(&bh->b_state, &old, old & ~clear)) {
    }
    unlock_buffer(bh);
}

}  // namespace

void block_invalidatepage(page* p, unsigned offset, unsigned length)
{
    BUG_ON(!PageLocked(p));
    if (!page_has_buffers(p))
        return;
    unsigned stop = offset + length;
    BUG_ON(stop > PAGE_SIZE || stop < length);
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    unsigned curr_off = 0;
    do {
        buffer_head* next = bh->b_next_in_page;
        unsigned next_off = curr_off + unsigned(bh->b_size);
        if (next_off > stop)
            return;
        if (offset <= curr_off)
            discard_buffer(bh);
        curr_off = next_off;
        bh = next;
    } while (bh != head);
    if (length == PAGE_SIZE)
        (void)try_to_release_page(p, 0);
}

void clean_bdev_aliases(block_device* bdev, u64 block, u64 len)
{
    inode* bd_inode = bdev->bd_cache_inode;
    address_space* mapping = bd_inode->i_mapping;
    unsigned shift = PAGE_SHIFT - bd_inode->i_blkbits;
    u64 end = block + len;
    unsigned long index = (unsigned long)(block >> shift);
    unsigned long last = (unsigned long)((end - 1) >> shift);
    pagevec pvec;
    pagevec_init(&pvec);
    while (index <= last) {
        unsigned count = pagevec_lookup_range(&pvec, mapping, &index, last);
        if (!count)
            break;
        for (unsigned i = 0; i < count; i++) {
            page* p = pvec.pages[i];
            if (!page_has_buffers(p))
                continue;
            lock_page(p);
            if (page_has_buffers(p)) {
                buffer_head* head = page_buffers(p);
                buffer_head* bh = head;
                do {
                    if (buffer_mapped(bh) && bh->b_blocknr >= block) {
                        if (bh->b_blocknr >= end)
                            break;
                        clear_buffer_dirty(bh);
                        wait_on_buffer(bh);
                        clear_buffer_state(bh, BH_SUBMITTED_BIT);
                    }
                    bh = bh->b_next_in_page;
                } while (bh != head);
            }
            unlock_page(p);
        }
        __pagevec_release(&pvec);
        cond_resched();
        if (!index)
            break;  // wrapped past the last index
    }
}

void buffer_check_dirty_writeback(page* p, bool* dirty, bool* writeback)
{
    *dirty = false;
    *writeback = false;
    BUG_ON(!PageLocked(p));
    if (!page_has_buffers(p))
        return;
    *writeback = PageWriteback(p);
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    do {
        if (buffer_locked(bh))
            *writeback = true;
        if (buffer_dirty(bh))
            *dirty = true;
        bh = bh->b_next_in_page;
    } while (bh != head);
}

// ---- services ----

void emergency_thaw_sb_bdev(superblock* sb)
{
    // Every freeze level of the device goes; the last one thaws the superblock as well.
    while (sb->s_bdev && !thaw_bdev(sb->s_bdev, sb))
        pr_warn("Emergency Thaw on %pg\n", sb->s_bdev);
}

// ---- the obsolete flush daemon's call ----

namespace {

int bdflush_warnings;  // pairs of lines printed, never more than five

}  // namespace

long sys_bdflush(int func, long data)
{
    (void)data;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (bdflush_warnings < 5) {
        bdflush_warnings++;
        pr_info("warning: process `%s' used the obsolete bdflush system call\n", current->comm);
        pr_info("Fix your initscripts?\n");
    }
    if (func == 1)
        do_exit(0);
    return 0;
}

}  // namespace varnu

// Buffer heads: the record and its slab cache, the buffers of a page, the lookup of device
// blocks through the block device's page cache with its 16-entry lookup cache, the buffer
// lock, and the submission and completion of buffer I/O.
//
// This is a single-processor system that never preempts kernel code: the lookup cache and the
// census change only between sleeping points, from task context, so they carry no lock.
// Whole-page completions run in the block layer's completion context and serialise against
// each other by disabling interrupts.
#include <varnu/buffer_head.h>

#include <uapi/varnu/capability.h>
#include <varnu/address_space.h>
#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/filemap.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/mm_inline.h>
#include <varnu/mmzone.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/slab.h>
#include <varnu/smp.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/wait_bit.h>
#include <varnu/writeback.h>

#include "../block/blk.h"

namespace varnu {

unsigned long bh_limit;
bool bh_over_limit;

namespace {

constexpr unsigned BH_LRU_SIZE = 16;
constexpr int CPUHP_FS_BUFF_DEAD = 24;  // "fs/buffer:dead"
constexpr unsigned long SLAB_MEM_SPREAD = 0x100000;

kmem_cache* bh_cachep;

// The lookup cache of the one processor: slot 0 the most recently used; each entry holds a
// reference of the cache's own.
buffer_head* bh_lookup_cache[BH_LRU_SIZE];

struct census {
    long live;                  // allocated minus freed
    unsigned long since_recalc; // allocations and frees since bh_over_limit was computed
};
census bh_census;

void recalc_bh_state()
{
    if (bh_census.since_recalc++ <= 4095)
        return;
    bh_census.since_recalc = 0;
    bh_over_limit = (unsigned long)bh_census.live > bh_limit;
}

}  // namespace

long bh_live_count() { return bh_census.live; }

// ---- records and page sets ----

buffer_head* alloc_buffer_head(gfp_t gfp)
{
    auto* bh = static_cast<buffer_head*>(kmem_cache_alloc(bh_cachep, gfp | __GFP_ZERO));
    if (!bh)
        return nullptr;
    list_init(&bh->b_assoc_link);
    bh_census.live++;
    recalc_bh_state();
    return bh;
}

void free_buffer_head(buffer_head* bh)
{
    BUG_ON(!list_empty(&bh->b_assoc_link));
    kmem_cache_free(bh_cachep, bh);
    bh_census.live--;
    recalc_bh_state();
}

void set_bh_page(buffer_head* bh, page* p, unsigned long offset)
{
    BUG_ON(offset >= PAGE_SIZE);
    bh->b_host_page = p;
    bh->b_addr = static_cast<char*>(page_address(p)) + offset;
}

buffer_head* alloc_page_buffers(page* p, unsigned long size, bool retry)
{
    gfp_t gfp = GFP_NOFS | __GFP_ACCOUNT;
    if (retry)
        gfp |= __GFP_NOFAIL;
    buffer_head* head = nullptr;
    // Built from the end of the page down, so that the list ends ascending.
    for (long offset = long(PAGE_SIZE) - long(size); offset >= 0; offset -= long(size)) {
        buffer_head* bh = alloc_buffer_head(gfp);
        if (!bh) {
            while (head) {
                buffer_head* next = head->b_next_in_page;
                free_buffer_head(head);
                head = next;
            }
            return nullptr;
        }
        bh->b_next_in_page = head;
        bh->b_blocknr = ~u64(0);
        bh->b_size = size;
        set_bh_page(bh, p, (unsigned long)offset);
        head = bh;
    }
    return head;
}

void attach_page_buffers(page* p, buffer_head* head)
{
    buffer_head* tail = head;
    while (tail->b_next_in_page)
        tail = tail->b_next_in_page;
    tail->b_next_in_page = head;
    get_page(p);
    p->private_data = reinterpret_cast<unsigned long>(head);
    page_flag_set(p, PG_private);
}

void create_empty_buffers(page* p, unsigned long blocksize, unsigned long b_state)
{
    buffer_head* head = alloc_page_buffers(p, blocksize, true);
    bool dirty = PageDirty(p), uptodate = PageUptodate(p);
    for (buffer_head* bh = head; bh; bh = bh->b_next_in_page) {
        bh->b_state |= b_state;
        if (dirty)
            bh->b_state |= BH_DIRTY;
        if (uptodate)
            bh->b_state |= BH_UPTODATE;
    }
    attach_page_buffers(p, head);
}

buffer_head* page_buffers_ensure(page* p, inode* ino, unsigned long b_state)
{
    BUG_ON(!PageLocked(p));
    if (!page_has_buffers(p))
        create_empty_buffers(p, 1ul << ino->i_blkbits, b_state);
    return page_buffers(p);
}

void touch_buffer(buffer_head* bh) { mark_page_accessed(bh->b_host_page); }

// ---- references ----

void __brelse(buffer_head* bh)
{
    if (atomic_read(&bh->b_refcount)) {
        put_bh(bh);
        return;
    }
    WARN(true, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

// ---- the lookup cache ----

namespace {

void bh_lru_install(buffer_head* bh)
{
    BUG_ON(irqs_disabled());
    buffer_head* evictee = bh;
    for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
        buffer_head* t = bh_lookup_cache[i];
        bh_lookup_cache[i] = evictee;
        evictee = t;
        if (evictee == bh)
            return;  // already cached: now at the front, with the cache's one reference
    }
    get_bh(bh);
    brelse(evictee);
}

buffer_head* lookup_bh_lru(block_device* bdev, u64 block, unsigned size)
{
    BUG_ON(irqs_disabled());
    for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
        buffer_head* bh = bh_lookup_cache[i];
        if (bh && bh->b_blocknr == block && bh->b_device == bdev && bh->b_size == size) {
            for (; i; i--)
                bh_lookup_cache[i] = bh_lookup_cache[i - 1];
            bh_lookup_cache[0] = bh;
            get_bh(bh);
            return bh;
        }
    }
    return nullptr;
}

bool bh_lru_has_entries(int, void*)
{
    for (buffer_head* bh : bh_lookup_cache)
        if (bh)
            return true;
    return false;
}

void bh_lru_drop_cpu(void*)
{
    for (buffer_head*& bh : bh_lookup_cache) {
        brelse(bh);
        bh = nullptr;
    }
}

// At most one report a second, and no count of the suppressed ones.
ratelimit_state find_block_rs = ratelimit_state_of(int(HZ), 1, RATELIMIT_MSG_ON_RELEASE);

// The page is found by the size asked for, as grow_buffers places it: with the device's
// block size (the normal case) that is the device inode's shift. A buffer of another size
// at the same number is a different piece of the disk and never the answer.
buffer_head* __find_get_block_slow(block_device* bdev, u64 block, unsigned size)
{
    inode* bd_inode = bdev->bd_cache_inode;
    unsigned shift = 0;
    while ((size << shift) < PAGE_SIZE)
        shift++;
    u64 index = block >> shift;
    if (index > 0xffffffffull)
        return nullptr;
    page* p = pagecache_get_page(bd_inode->i_mapping, u32(index), FGP_ACCESSED, 0);
    if (!p)
        return nullptr;
    buffer_head* ret = nullptr;
    if (page_has_buffers(p)) {
        buffer_head* head = page_buffers(p);
        buffer_head* bh = head;
        bool all_mapped = true;
        do {
            if (!buffer_mapped(bh))
                all_mapped = false;
            else if (bh->b_blocknr == block && bh->b_size == size) {
                ret = bh;
                get_bh(bh);
                break;
            }
            bh = bh->b_next_in_page;
        } while (bh != head);
        // Every buffer mapped and none of them the block: the page's buffers have another
        // size than the caller's (an unmapped one may simply lie past the device's end).
        if (!ret && all_mapped && __ratelimit(&find_block_rs))
            printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, b_state=0x%08lx, "
                   "b_size=%zu, device %pg blocksize: %d\n",
                   (unsigned long long)block, (unsigned long long)head->b_blocknr, head->b_state,
                   head->b_size, bdev, 1 << bd_inode->i_blkbits);
    }
    put_page(p);
    return ret;
}

}  // namespace

void invalidate_bh_lrus()
{
    on_each_cpu_cond(bh_lru_has_entries, bh_lru_drop_cpu, nullptr, true, GFP_KERNEL);
}

int buffer_cpu_dead(unsigned cpu)
{
    // One processor: the dead one's cache and counts are the only ones there are.
    (void)cpu;
    bh_lru_drop_cpu(nullptr);
    return 0;
}

buffer_head* __find_get_block(block_device* bdev, u64 block, unsigned size)
{
    buffer_head* bh = lookup_bh_lru(bdev, block, size);
    if (bh) {
        touch_buffer(bh);
        return bh;
    }
    bh = __find_get_block_slow(bdev, block, size);
    if (bh)
        bh_lru_install(bh);
    return bh;
}

// ---- creating device blocks ----

namespace {

unsigned bdev_logical_size(const block_device* bdev)
{
    gendisk* disk = bdev->bd_gendisk;
    request_queue* q = disk ? disk->queue : nullptr;
    unsigned size = q ? q->limits.logical_block_size : 0;
    return size ? size : 512;
}

// Gives the page's unmapped buffers their device blocks from first_block on; blocks at or past
// the device's end stay unmapped. Returns that end in units of size.
u64 bdev_page_init_buffers(page* p, block_device* bdev, u64 first_block, unsigned size)
{
    unsigned n = 8;
    for (unsigned s = size; s > 256; s >>= 1)
        n++;
    s64 bytes = i_size_read(bdev->bd_cache_inode);
    u64 end = bytes ? u64(bytes) >> n : ~u64(0);
    bool uptodate = PageUptodate(p);
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    u64 b = first_block;
    do {
        if (!buffer_mapped(bh)) {
            bh->b_io_done = nullptr;
            bh->b_owner_data = nullptr;
            bh->b_device = bdev;
            bh->b_blocknr = b;
            if (uptodate)
                set_buffer_uptodate(bh);
            if (b < end)
                set_buffer_mapped(bh);
        }
        b++;
        bh = bh->b_next_in_page;
    } while (bh != head);
    return end;
}

int grow_buffers(block_device* bdev, u64 block, unsigned size, gfp_t gfp)
{
    unsigned sizebits = 0;
    while ((size << sizebits) < PAGE_SIZE)
        sizebits++;
    u64 index = block >> sizebits;
    if (index > 0xffffffffull) {
        pr_err("%s: requested out-of-range block %llu for device %pg\n", "grow_buffers",
               (unsigned long long)block, bdev);
        return -EIO;
    }
    address_space* mapping = bdev->bd_cache_inode->i_mapping;
    gfp_t gfp_mask = (mapping_gfp_mask(mapping) & ~__GFP_FS) | gfp | __GFP_NOFAIL;
    page* p = pagecache_get_page(mapping, u32(index), FGP_LOCK | FGP_ACCESSED | FGP_CREAT, gfp_mask);
    if (!p)
        return -ENOMEM;
    int ret = 0;
    if (page_has_buffers(p) && page_buffers(p)->b_size != size && !try_to_free_buffers(p))
        goto out;  // busy buffers of another size: the caller tries again
    if (!page_has_buffers(p))
        attach_page_buffers(p, alloc_page_buffers(p, size, true));
    ret = block < bdev_page_init_buffers(p, bdev, index << sizebits, size) ? 1 : -ENXIO;
out:
    unlock_page(p);
    put_page(p);
    return ret;
}

buffer_head* bread_locked_read(buffer_head* bh)
{
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    get_bh(bh);
    bh->b_io_done = end_buffer_read_sync;
    submit_bh(BIO_OP_READ, 0, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}

}  // namespace

buffer_head* __getblk_gfp(block_device* bdev, u64 block, unsigned size, gfp_t gfp)
{
    buffer_head* bh = __find_get_block(bdev, block, size);
    if (bh)
        return bh;
    unsigned lbs = bdev_logical_size(bdev);
    // A size that is not a power of two would lay buffers over the page that do not tile it,
    // and map them to the wrong device blocks.
    if (size % lbs || size < 512 || size > PAGE_SIZE || (size & (size - 1))) {
        pr_err("getblk(): invalid block size %d requested\n", int(size));
        pr_err("logical block size: %d\n", int(lbs));
        dump_stack();
        return nullptr;
    }
    for (;;) {
        bh = __find_get_block(bdev, block, size);
        if (bh)
            return bh;
        if (grow_buffers(bdev, block, size, gfp) < 0)
            return nullptr;
    }
}

buffer_head* __bread_gfp(block_device* bdev, u64 block, unsigned size, gfp_t gfp)
{
    buffer_head* bh = __getblk_gfp(bdev, block, size, gfp);
    if (bh && !buffer_uptodate(bh))
        bh = bread_locked_read(bh);
    return bh;
}

void __breadahead_gfp(block_device* bdev, u64 block, unsigned size, gfp_t gfp)
{
    buffer_head* bh = __getblk_gfp(bdev, block, size, gfp);
    if (!bh)
        return;
    ll_rw_block(BIO_OP_READ, BIO_OPF_READAHEAD, 1, &bh);
    brelse(bh);
}

void __breadahead(block_device* bdev, u64 block, unsigned size)
{
    __breadahead_gfp(bdev, block, size, __GFP_MOVABLE);
}

buffer_head* sb_bread(superblock* sb, u64 block)
{
    return __bread_gfp(sb->s_bdev, block, sb->s_blocksize, __GFP_MOVABLE);
}

buffer_head* sb_bread_unmovable(superblock* sb, u64 block)
{
    return __bread_gfp(sb->s_bdev, block, sb->s_blocksize, 0);
}

buffer_head* sb_getblk(superblock* sb, u64 block)
{
    return __getblk_gfp(sb->s_bdev, block, sb->s_blocksize, __GFP_MOVABLE);
}

buffer_head* sb_find_get_block(superblock* sb, u64 block)
{
    return __find_get_block(sb->s_bdev, block, sb->s_blocksize);
}

void sb_breadahead(superblock* sb, u64 block)
{
    __breadahead(sb->s_bdev, block, sb->s_blocksize);
}

// ---- lock and wait ----

void __lock_buffer(buffer_head* bh)
{
    (void)out_of_line_wait_on_bit_lock(&bh->b_state, BH_LOCK_BIT, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head* bh)
{
    clear_bit_unlock(BH_LOCK_BIT, &bh->b_state);
    smp_mb();
    wake_up_bit(&bh->b_state, BH_LOCK_BIT);
}

void __wait_on_buffer(buffer_head* bh)
{
    (void)out_of_line_wait_on_bit(&bh->b_state, BH_LOCK_BIT, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

int bh_uptodate_or_lock(buffer_head* bh)
{
    if (buffer_uptodate(bh))
        return 1;
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 1;
    }
    return 0;
}

// ---- start-up ----

void buffer_head_cache_init()
{
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
                                  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
    bh_limit = (nr_free_buffer_pages() * 10 / 100) * 64;  // 64 records fit a page
    int ret = __cpuhp_setup_state(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", false, nullptr,
                                  reinterpret_cast<void*>(buffer_cpu_dead), false);
    WARN_ON(ret < 0);
}

// ---- submission ----

namespace {

void bh_bio_done(bio* b)
{
    auto* bh = static_cast<buffer_head*>(b->private_data);
    if (bio_state_test(b, BIO_STATE_QUIET))
        set_buffer_state(bh, BH_QUIET_BIT);
    bh->b_io_done(bh, !b->status);
    bio_put(b);
}

}  // namespace

void bio_guard_device_end(bio* b)
{
    gendisk* disk = b->disk;
    if (!disk)
        return;
    u64 max;
    if (b->partno) {
        disk_part* part = disk_part_by_index(disk, b->partno);
        max = part ? part->size : 0;
    } else {
        max = disk_capacity(disk);
    }
    if (!max || b->iter.sector >= max)
        return;  // nothing known, or wholly past the end: the block layer answers that
    u64 room = max - b->iter.sector;
    if ((b->iter.size >> 9) > room)
        bio_truncate_to_size(b, unsigned(room << 9));
}

int bh_submit_bio(u32 op, u32 op_flags, buffer_head* bh, u16 write_hint, writeback_control* wbc)
{
    BUG_ON(!buffer_locked(bh));
    BUG_ON(!buffer_mapped(bh));
    BUG_ON(!bh->b_io_done);
    BUG_ON(buffer_delayed(bh));
    BUG_ON(buffer_unwritten(bh));
    // A write error is forgotten only when the block is written again.
    if (test_and_set_bit(BH_SUBMITTED_BIT, &bh->b_state) && op == BIO_OP_WRITE)
        clear_buffer_state(bh, BH_WRITE_IO_ERROR_BIT);

    bio* b = bio_alloc_bioset(GFP_NOIO, 1, &fs_bio_set);
    b->iter.sector = bh->b_blocknr * (bh->b_size >> 9);
    bio_point_at(b, bh->b_device);
    b->write_hint = write_hint;
    unsigned offset = unsigned(reinterpret_cast<unsigned long>(bh->b_addr) & (PAGE_SIZE - 1));
    (void)bio_add_page(b, bh->b_host_page, unsigned(bh->b_size), offset);
    BUG_ON(b->iter.size != bh->b_size);
    b->end_io = bh_bio_done;
    b->private_data = bh;
    if (buffer_state(bh, BH_METADATA_BIT))
        op_flags |= BH_REQ_META;
    if (buffer_state(bh, BH_PRIORITY_BIT))
        op_flags |= BH_REQ_PRIO;
    b->op_flags = op | op_flags;
    bio_guard_device_end(b);
    if (wbc) {
        if (wbc->wb)
            bio_associate_blkg_from_css(b, wbc->wb->blkcg_css);
        wbc_account_cgroup_owner(wbc, bh->b_host_page, bh->b_size);
    }
    (void)submit_bio(b);
    return 0;
}

int submit_bh(u32 op, u32 op_flags, buffer_head* bh) { return bh_submit_bio(op, op_flags, bh, 0, nullptr); }

void ll_rw_block(u32 op, u32 op_flags, int nr, buffer_head* bhs[])
{
    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (!trylock_buffer(bh))
            continue;  // its I/O is in flight
        if (op == BIO_OP_WRITE) {
            if (test_clear_buffer_dirty(bh)) {
                bh->b_io_done = end_buffer_write_sync;
                get_bh(bh);
                submit_bh(BIO_OP_WRITE, op_flags, bh);
                continue;
            }
        } else if (!buffer_uptodate(bh)) {
            bh->b_io_done = end_buffer_read_sync;
            get_bh(bh);
            submit_bh(op, op_flags, bh);
            continue;
        }
        unlock_buffer(bh);
    }
}

int bh_submit_read(buffer_head* bh)
{
    BUG_ON(!buffer_locked(bh));
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    get_bh(bh);
    bh->b_io_done = end_buffer_read_sync;
    submit_bh(BIO_OP_READ, 0, bh);
    wait_on_buffer(bh);
    return buffer_uptodate(bh) ? 0 : -EIO;
}

// ---- completion ----

namespace {

ratelimit_state buffer_io_error_rs = ratelimit_state_of(int(5 * HZ), 10);

}  // namespace

void buffer_io_error(buffer_head* bh, const char* suffix)
{
    if (buffer_quiet(bh))
        return;
    if (___ratelimit(&buffer_io_error_rs, "buffer_io_error"))
        pr_err("Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_device,
               (unsigned long long)bh->b_blocknr, suffix);
}

void mark_buffer_write_io_error(buffer_head* bh)
{
    set_buffer_state(bh, BH_WRITE_IO_ERROR_BIT);
    if (bh->b_host_page) {
        address_space* mapping = page_mapping(bh->b_host_page);
        if (mapping)
            mapping_set_error(mapping, -EIO);
    }
    if (bh->b_assoc_mapping)
        mapping_set_error(bh->b_assoc_mapping, -EIO);
}

void end_buffer_read_sync(buffer_head* bh, int uptodate)
{
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
    put_bh(bh);
}

void end_buffer_write_sync(buffer_head* bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost sync page write");
        mark_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

void end_buffer_async_read(buffer_head* bh, int uptodate)
{
    BUG_ON(!buffer_async_read(bh));
    page* p = bh->b_host_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
        buffer_io_error(bh, ", async page read");
        SetPageError(p);
    }
    bool page_uptodate = true;
    {
        irq_save_guard irq;
        clear_buffer_state(bh, BH_ASYNC_READ_BIT);
        unlock_buffer(bh);
        buffer_head* tmp = bh;
        do {
            if (!buffer_uptodate(tmp))
                page_uptodate = false;
            if (buffer_async_read(tmp)) {
                BUG_ON(!buffer_locked(tmp));
                return;  // another buffer of the page is still being read
            }
            tmp = tmp->b_next_in_page;
        } while (tmp != bh);
    }
    if (page_uptodate && !PageError(p))
        SetPageUptodate(p);
    unlock_page(p);
}

void end_buffer_async_write(buffer_head* bh, int uptodate)
{
    BUG_ON(!buffer_async_write(bh));
    page* p = bh->b_host_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost async page write");
        mark_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
        SetPageError(p);
    }
    {
        irq_save_guard irq;
        clear_buffer_state(bh, BH_ASYNC_WRITE_BIT);
        unlock_buffer(bh);
        for (buffer_head* tmp = bh->b_next_in_page; tmp != bh; tmp = tmp->b_next_in_page) {
            if (buffer_async_write(tmp)) {
                BUG_ON(!buffer_locked(tmp));
                return;
            }
        }
    }
    end_page_writeback(p);
}

void mark_buffer_async_write(buffer_head* bh)
{
    bh->b_io_done = end_buffer_async_write;
    set_buffer_state(bh, BH_ASYNC_WRITE_BIT);
}

}  // namespace varnu

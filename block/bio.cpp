// Bios: allocation from bio sets with their rescuer, building page by page, completion with
// chaining, splitting, cloning, trimming, and the data helpers.
//
// Invariants:
// - A bio of a set sits at its slab object plus the set's front_pad; its vector table is the
//   inline one (up to 4 vectors), a table of a vector slab or of the set's 256-vector pool
//   (the 1-based slot in flags bits 13-15), or none.
// - bio_endio walks chains iteratively: a parent is completed by the last of its children
//   in the same call, however deep the chain.
// - The bio-slab table only grows; its entries are guarded by bio_slab_lock.
#include <varnu/bio.h>

#include <asm/cacheflush.h>

#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/init.h>
#include <varnu/iov_iter.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/mm.h>
#include <varnu/mutex.h>
#include <varnu/page-flags.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

#include "blk-rq-qos.h"
#include "blk.h"

namespace varnu {

// Hands out bios from memory-backed sets, fills them with page segments and takes the memory back
// once they are done. bioset_init prepares a set, bio_alloc_bioset draws a bio and its vector
// table from it, and bio_put returns both through bio_free. In between, a bio may be chained,
// split or cloned, and bio_endio reports its outcome to end_io or up a chain. Position lives in
// the bio's iter, so clones and splits can share their source's vector table, which has to outlive
// them. block_init_bio must run before sets are prepared, as it creates the tables and slabs they
// rely on.
bio_set fs_bio_set;

namespace {

// ---- vector slabs ----

struct bvec_slot {
    unsigned nr_vecs;
    const char* name;
    kmem_cache* slab;  // none for the slots that always live inline
};

// The position is the slot number chosen in bio_vector_alloc and, plus one, the index kept in a
// bio's flags, so reordering entries breaks both. Slots 0 and 1 get no slab, because tables that
// small sit inside the bio.
bvec_slot bvec_slots[] = {
    {1, "biovec-1", nullptr},   {4, "biovec-4", nullptr},     {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr}, {128, "biovec-128", nullptr}, {BIO_SET_MAX_VECS, "biovec-max", nullptr},
};
constexpr unsigned BVEC_POOL_SLOT = 5;

// ---- bio slabs: one per object size, shared by every set of that size ----

struct bio_slab_entry {
    // Null marks a free entry that bio_slab_get may reuse.
    kmem_cache* slab;
    unsigned users;
    unsigned size;
    char name[8];
};

DEFINE_MUTEX(bio_slab_lock);
// The table moves when it grows, so a pointer to an entry is good only while bio_slab_lock is
// held.
bio_slab_entry* bio_slabs;
unsigned bio_slab_nr;   // entries ever used
unsigned bio_slab_max;  // entries allocated

constexpr unsigned BIO_SET_OBJECT = sizeof(bio) + BIO_INLINE_VECS * sizeof(bvec);

// Finds the slab for this object size or creates it, counting one more user either way. The search
// goes on after a free entry turns up, since a match may come later. Returns null when memory runs
// out.
kmem_cache* bio_slab_get(unsigned size)
{
    mutex_guard g(&bio_slab_lock);
    bio_slab_entry* free_entry = nullptr;
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        bio_slab_entry* e = &bio_slabs[i];
        if (!e->slab && !free_entry)
            free_entry = e;
        else if (e->slab && e->size == size) {
            e->users++;
            return e->slab;
        }
    }
    if (!free_entry) {
        if (bio_slab_nr == bio_slab_max) {
            // Doubling needs a capacity above zero to start from; block_init_bio sets 2, so the
            // table grows to 4, then 8.
            unsigned grown = bio_slab_max * 2;
            auto* table = static_cast<bio_slab_entry*>(kcalloc(grown, sizeof(bio_slab_entry), GFP_KERNEL));
            if (!table)
                return nullptr;
            memcpy(table, bio_slabs, bio_slab_max * sizeof(bio_slab_entry));
            kfree(bio_slabs);
            bio_slabs = table;
            bio_slab_max = grown;
        }
        free_entry = &bio_slabs[bio_slab_nr++];
    }
    snprintf(free_entry->name, sizeof(free_entry->name), "bio-%d", int(free_entry - bio_slabs));
    kmem_cache* slab = kmem_cache_create(free_entry->name, size, 8, SLAB_HWCACHE_ALIGN, nullptr);
    if (!slab)
        return nullptr;
    // Filled in after the slab exists: on failure the entry keeps its null slab and a later call
    // can take it, although bio_slab_nr already counts it.
    free_entry->slab = slab;
    free_entry->users = 1;
    free_entry->size = size;
    return slab;
}

// Drops one set's use of its slab and destroys the slab with the last user. The set's pools must
// be emptied first, as their reserved objects come from this slab.
void bio_slab_put(bio_set* bs)
{
    mutex_guard g(&bio_slab_lock);
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        bio_slab_entry* e = &bio_slabs[i];
        if (e->slab != bs->bio_slab)
            continue;
        if (WARN_ON(!e->users))
            return;
        if (--e->users)
            return;
        kmem_cache_destroy(e->slab);
        e->slab = nullptr;
        return;
    }
    printk(KERN_ERR "bio: unable to find slab!\n");
    WARN_ON(1);
}

// A zeroed pool reads as not ready, which is why bioset_init clears both pools before anything can
// fail.
bool pool_ready(const mempool* pool) { return pool->alloc != nullptr; }

// Vector tables: slots 2-4 from their slabs without reclaim first, slot 5 from the pool.
bvec* bio_vector_alloc(gfp_t gfp, unsigned nr, unsigned* index, mempool* pool)
{
    // The smallest slot that fits: 20 vectors pick slot 3, with room for 64. A count of zero or
    // above BIO_SET_MAX_VECS gives null and leaves the index untouched.
    unsigned slot;
    if (!nr)
        return nullptr;
    if (nr == 1)
        slot = 0;
    else if (nr <= 4)
        slot = 1;
    else if (nr <= 16)
        slot = 2;
    else if (nr <= 64)
        slot = 3;
    else if (nr <= 128)
        slot = 4;
    else if (nr <= BIO_SET_MAX_VECS)
        slot = 5;
    else
        return nullptr;
    bvec* table = nullptr;
    if (slot != BVEC_POOL_SLOT && bvec_slots[slot].slab) {
        // A quick try that neither waits, warns nor uses emergency reserves, because the pool
        // stands behind it.
        gfp_t light = (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
        table = static_cast<bvec*>(kmem_cache_alloc(bvec_slots[slot].slab, light));
        // A caller that cannot wait gets null instead of a pool table. If bio_alloc_bioset had
        // removed direct reclaim itself, it now punts the pending bios and retries with its full
        // flags.
        if (!table && !(gfp & __GFP_DIRECT_RECLAIM))
            return nullptr;
    }
    if (!table) {
        // The slot changes with the source, since the index later tells bio_vector_free where the
        // table belongs. A request for 20 vectors served here is recorded as index 6, not 4.
        slot = BVEC_POOL_SLOT;
        table = static_cast<bvec*>(mempool_alloc(pool, gfp));
    }
    if (table)
        *index = slot + 1;
    return table;
}

void bio_vector_free(bvec* table, unsigned index, mempool* pool)
{
    // Index 0 stands for an inline table or none, which has nothing to free; bio_free filters it
    // out beforehand.
    BUG_ON(index < 1 || index > BVEC_POOL_SLOT + 1);
    if (index == BVEC_POOL_SLOT + 1)
        mempool_free(table, pool);
    else
        kmem_cache_free(bvec_slots[index - 1].slab, table);
}

unsigned bio_pool_index(const bio* b) { return (b->flags & BIO_POOL_MASK) >> BIO_POOL_SHIFT; }

// Undoes the allocation: the blkg association first, then a separate vector table, then the
// object. The table must go before the object because its address and index are read from the bio.
// Without a set, the bio and its vectors are one kmalloc block.
void bio_free(bio* b)
{
    bio_set* bs = b->pool;
    bio_uninit(b);
    if (!bs) {
        kfree(b);
        return;
    }
    if (unsigned index = bio_pool_index(b))
        bio_vector_free(b->io_vec, index, &bs->bvec_pool);
    mempool_free(reinterpret_cast<char*>(b) - bs->front_pad, &bs->bio_pool);
}

// The rescuer: submits, in order, the bios of this set that the task still holds unsubmitted.
void bio_rescue_work_fn(work_item* work)
{
    bio_set* bs = container_of(work, &bio_set::rescue_work);
    for (;;) {
        bio* b;
        {
            // The lock covers just the removal, so submission runs without a spinlock held and
            // other tasks can add bios meanwhile.
            spin_lock_guard g(&bs->rescue_lock);
            b = bio_list_take(&bs->rescue_list);
        }
        if (!b)
            break;
        (void)generic_make_request(b);
    }
}

// Moves the bios of `bs` out of both pending lists of the current task, keeping the order
// of the rest, and hands them to the rescuer.
void bio_punt_to_rescuer(bio_set* bs)
{
    // With no rescuer nobody would submit the removed bios, so the task's lists are left alone.
    if (WARN_ON_ONCE(!bs->rescue_workqueue))
        return;
    bio_list punt, keep;
    bio_list_reset(&punt);
    // The punt list collects across both rounds, so bios from list 0 come before those from list
    // 1, while the keep list starts afresh for each.
    for (int i = 0; i < 2; i++) {
        bio_list* pending = &current->pending_bios[i];
        bio_list_reset(&keep);
        while (bio* b = bio_list_take(pending))
            bio_list_append(b->pool == bs ? &punt : &keep, b);
        *pending = keep;
    }
    {
        spin_lock_guard g(&bs->rescue_lock);
        bio_list_join(&bs->rescue_list, &punt);
    }
    // Queued after the join, so the worker finds these bios. If the work is already pending, that
    // one run takes them too.
    queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

// A null pending_bios counts as holding none. bio_punt_to_rescuer uses the lists without this test
// and relies on bio_alloc_bioset having asked here first.
bool task_holds_pending_bios()
{
    bio_list* lists = current->pending_bios;
    return lists && (!bio_list_is_empty(&lists[0]) || !bio_list_is_empty(&lists[1]));
}

// Also serves as a marker: bio_endio compares end_io with this address to recognise a chained
// child.
void bio_chain_end_io(bio* b)
{
    // bio_endio unrolls chains itself; a direct call still completes the parent.
    bio* parent = static_cast<bio*>(b->private_data);
    if (b->status && !parent->status)
        parent->status = b->status;
    bio_put(b);
    bio_endio(parent);
}

void bio_wait_end_io(bio* b) { complete(static_cast<completion*>(b->private_data)); }

// The cast precedes the shift so that a high frame number is not cut off in a narrower type.
phys_addr_t page_phys(const struct page* pg) { return phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT; }

// The page holding the last byte of a segment.
struct page* segment_last_page(const bvec* bv) { return bv->page + (bv->offset + bv->len - 1) / PAGE_SIZE; }

}  // namespace

// ---- status codes and names ----

namespace {

struct status_entry {
    int err;
    const char* text;
};

// Indexed by block status, so the order must follow the status values. No error code occurs twice,
// which makes the search in errno_to_blk_status unambiguous: -110 is found at index 2.
constexpr status_entry status_table[BLK_STATUS_LAST + 1] = {
    {0, ""},
    {-95, "operation not supported"},
    {-110, "timeout"},
    {-28, "critical space allocation"},
    {-67, "recoverable transport"},
    {-121, "critical target"},
    {-52, "critical nexus"},
    {-61, "critical medium"},
    {-84, "protection"},
    {-12, "kernel resource"},
    {-5, "I/O"},
    {-78, "dm internal retry"},
    {-11, "nonblocking retry"},
    {-16, "device resource"},
};

// Indexed by operation number. Null holds the place of numbers without a name, such as 4, which
// keeps SCSI_IN at index 32.
constexpr const char* op_names[BIO_OP_LAST + 1] = {
    "READ", "WRITE", "FLUSH", "DISCARD", nullptr, "SECURE_ERASE", "ZONE_RESET", "WRITE_SAME",
    "ZONE_RESET_ALL", "WRITE_ZEROES", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "SCSI_IN", "SCSI_OUT", "DRV_IN", "DRV_OUT",
};

}  // namespace

int blk_status_to_errno(blk_status_t status)
{
    if (WARN_ON_ONCE(status > BLK_STATUS_LAST))
        return -5;
    return status_table[status].err;
}

// A code missing from the table becomes BLK_STATUS_IO, so converting there and back can lose the
// original: -22 does not come back as -22.
blk_status_t errno_to_blk_status(int err)
{
    if (!err)
        return BLK_STATUS_OK;
    for (unsigned i = 1; i <= BLK_STATUS_LAST; i++)
        if (status_table[i].err == err)
            return blk_status_t(i);
    return BLK_STATUS_IO;
}

const char* blk_status_text(blk_status_t status)
{
    return status <= BLK_STATUS_LAST ? status_table[status].text : "<null>";
}

const char* blk_op_str(unsigned op)
{
    if (op <= BIO_OP_LAST && op_names[op])
        return op_names[op];
    return "UNKNOWN";
}

// ---- allocation and lifetime ----

void bio_init(bio* b, bvec* table, unsigned short max_vecs)
{
    // Field by field: a score of stores, where clearing the record first would be a memset
    // call and then stores over part of it again. A field added to the record needs its line
    // here (the layout assertion on the record's size points at this).
    b->next = nullptr;
    b->disk = nullptr;
    b->op_flags = 0;
    b->flags = 0;
    b->io_priority = 0;
    b->write_hint = 0;
    b->status = BLK_STATUS_OK;
    b->partno = 0;
    b->iter = {};
    // One count stands for the bio's own completion; bio_chain adds one for each child.
    atomic_set(&b->remaining, 1);
    b->end_io = nullptr;
    b->private_data = nullptr;
    b->blkg = nullptr;
    b->issue = 0;
    b->vec_count = 0;
    b->max_vecs = max_vecs;
    atomic_set(&b->refcount, 1);
    b->io_vec = table;
    // With no set, bio_free would pass the bio to kfree, so bio_alloc_bioset stores the set and
    // the index bits after this call.
    b->pool = nullptr;
}

void bio_uninit(bio* b) { bio_disassociate_blkg(b); }

// Prepares a bio for another use while keeping its memory. Clearing stops before vec_count, so the
// vector count stays, and the index bits in flags are saved and put back; without them bio_free
// would not return a separate vector table.
void bio_reset(bio* b)
{
    u16 pool_bits = b->flags & BIO_POOL_MASK;
    bio_uninit(b);
    memset(b, 0, offsetof(bio, vec_count));
    b->flags = pool_bits;
    atomic_set(&b->remaining, 1);
}

// Without a set, one kmalloc block holds the bio and its vectors, up to BIO_HEAP_MAX_VECS. With a
// set, the object comes from bio_pool, and more than BIO_INLINE_VECS vectors need a second
// allocation. The result holds one reference and no pages; failure gives null.
bio* bio_alloc_bioset(gfp_t gfp, unsigned nr_vecs, bio_set* bs)
{
    if (!bs) {
        if (nr_vecs > BIO_HEAP_MAX_VECS)
            return nullptr;
        auto* b = static_cast<bio*>(kmalloc(sizeof(bio) + nr_vecs * sizeof(bvec), gfp));
        if (!b)
            return nullptr;
        bio_init(b, nr_vecs ? b->inline_vecs : nullptr, u16(nr_vecs));
        return b;
    }
    // A set made without BIOSET_VEC_POOL serves bios that need no vectors of their own, such as
    // clones; even one inline vector is refused.
    if (nr_vecs && WARN_ON_ONCE(!pool_ready(&bs->bvec_pool)))
        return nullptr;

    // Waiting for memory that only this task's unsubmitted bios would give back cannot end:
    // try without direct reclaim first, and on failure let the rescuer submit those bios.
    const gfp_t full = gfp;
    if (task_holds_pending_bios() && bs->rescue_workqueue)
        gfp &= ~__GFP_DIRECT_RECLAIM;
    void* p = mempool_alloc(&bs->bio_pool, gfp);
    // gfp differs from full only when direct reclaim was removed above. After the retry they are
    // equal, so the table allocation below does not punt a second time.
    if (!p && gfp != full) {
        bio_punt_to_rescuer(bs);
        gfp = full;
        p = mempool_alloc(&bs->bio_pool, gfp);
    }
    if (!p)
        return nullptr;
    bio* b = reinterpret_cast<bio*>(static_cast<char*>(p) + bs->front_pad);
    bvec* table = nullptr;
    unsigned index = 0;
    if (nr_vecs > BIO_INLINE_VECS) {
        table = bio_vector_alloc(gfp, nr_vecs, &index, &bs->bvec_pool);
        if (!table && gfp != full) {
            bio_punt_to_rescuer(bs);
            gfp = full;
            table = bio_vector_alloc(gfp, nr_vecs, &index, &bs->bvec_pool);
        }
        if (!table) {
            // The bio is not initialised yet, so the raw object goes straight back to the pool
            // instead of through bio_put.
            mempool_free(p, &bs->bio_pool);
            return nullptr;
        }
    } else if (nr_vecs) {
        table = b->inline_vecs;
    }
    bio_init(b, table, u16(nr_vecs));
    // The index is 0 for an inline or absent table and 1 to 6 otherwise, which fits the three
    // bits.
    b->flags = u16(index << BIO_POOL_SHIFT);
    b->pool = bs;
    return b;
}

// Switches the bio to counted release. The count starts at 1, so after one call here two puts are
// needed to free it.
void bio_take_ref(bio* b)
{
    bio_state_set(b, BIO_STATE_REFCOUNTED);
    atomic_inc(&b->refcount);
}

void bio_put(bio* b)
{
    // Without the flag the first put frees the bio at once, sparing uncounted bios the atomic
    // operation.
    if (!bio_state_test(b, BIO_STATE_REFCOUNTED)) {
        bio_free(b);
        return;
    }
    BUG_ON(!atomic_read(&b->refcount));
    if (atomic_dec_and_test(&b->refcount))
        bio_free(b);
}

// Builds the set in place: slab, bio pool, then vector pool and rescuer if the flags ask for them.
// pool_size is the reserve of each pool, the number of objects kept back for times of memory
// shortage. Failures are reported as -ENOMEM whatever the cause.
int bioset_init(bio_set* bs, unsigned pool_size, unsigned front_pad, unsigned flags)
{
    bs->front_pad = front_pad;
    spin_lock_init(&bs->rescue_lock);
    bio_list_reset(&bs->rescue_list);
    INIT_WORK(&bs->rescue_work, bio_rescue_work_fn);
    bs->rescue_workqueue = nullptr;
    memset(&bs->bio_pool, 0, sizeof(bs->bio_pool));
    memset(&bs->bvec_pool, 0, sizeof(bs->bvec_pool));
    bs->bio_slab = bio_slab_get(front_pad + BIO_SET_OBJECT);
    // Nothing is held yet, so a plain return is enough; later failures go through bioset_exit.
    if (!bs->bio_slab)
        return -ENOMEM;
    if (mempool_init(&bs->bio_pool, int(pool_size), mempool_alloc_slab, mempool_free_slab, bs->bio_slab))
        goto bad;
    if ((flags & BIOSET_VEC_POOL) &&
        mempool_init(&bs->bvec_pool, int(pool_size), mempool_alloc_slab, mempool_free_slab,
                     bvec_slots[BVEC_POOL_SLOT].slab))
        goto bad;
    if (flags & BIOSET_RESCUER) {
        // WQ_MEM_RECLAIM keeps a worker available when memory is short, which is when the rescuer
        // is needed.
        bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
        if (!bs->rescue_workqueue)
            goto bad;
    }
    return 0;
bad:
    bioset_exit(bs);
    return -ENOMEM;
}

// Takes over the settings, not the contents: the new set has its own pools and rescuer, but an
// equal front_pad puts it on the same object slab.
int bioset_init_from_src(bio_set* bs, const bio_set* src)
{
    unsigned flags = 0;
    if (pool_ready(&src->bvec_pool))
        flags |= BIOSET_VEC_POOL;
    if (src->rescue_workqueue)
        flags |= BIOSET_RESCUER;
    return bioset_init(bs, unsigned(src->bio_pool.reserve_min), src->front_pad, flags);
}

// Also cleans up a half-built set, so each part is tested before its release. The pools are
// emptied before the slab is dropped, because their objects live in it. Clearing the fields makes
// a second call do nothing.
void bioset_exit(bio_set* bs)
{
    if (bs->rescue_workqueue)
        destroy_workqueue(bs->rescue_workqueue);
    bs->rescue_workqueue = nullptr;
    if (pool_ready(&bs->bio_pool))
        mempool_exit(&bs->bio_pool);
    if (pool_ready(&bs->bvec_pool))
        mempool_exit(&bs->bvec_pool);
    memset(&bs->bio_pool, 0, sizeof(bs->bio_pool));
    memset(&bs->bvec_pool, 0, sizeof(bs->bvec_pool));
    if (bs->bio_slab)
        bio_slab_put(bs);
    bs->bio_slab = nullptr;
}

// Makes the parent wait for b: its end_io runs after its own bio_endio and those of its children,
// in whatever order they come. With two children, remaining is 3. Call it before b is submitted;
// b's end_io and private_data are taken over and must be unset.
void bio_chain(bio* b, bio* parent)
{
    BUG_ON(b->private_data || b->end_io);
    b->private_data = parent;
    b->end_io = bio_chain_end_io;
    bio_state_set(parent, BIO_STATE_CHAINED);
    atomic_inc(&parent->remaining);
}

void bio_endio(bio* b)
{
    for (;;) {
        if (bio_state_test(b, BIO_STATE_CHAINED)) {
            BUG_ON(atomic_read(&b->remaining) < 1);
            // Others still have to finish this bio; the call that brings the count to zero carries
            // on from here.
            if (!atomic_dec_and_test(&b->remaining))
                return;
            bio_state_clear(b, BIO_STATE_CHAINED);
        }
        if (b->disk && b->disk->queue)
            rq_qos_done_bio(b->disk->queue, b);
        if (b->end_io != bio_chain_end_io)
            break;
        bio* parent = static_cast<bio*>(b->private_data);
        // The first error recorded in the parent stays; a later failing child does not replace it.
        if (b->status && !parent->status)
            parent->status = b->status;
        // The parent pointer was read before this put, which may free the child.
        bio_put(b);
        b = parent;
    }
    if (b->disk && bio_state_test(b, BIO_STATE_TRACE_COMPLETION))
        bio_state_clear(b, BIO_STATE_TRACE_COMPLETION);
    // Dropped before end_io, which may free or reuse the bio; nothing touches b after that call.
    bio_uninit(b);
    if (b->end_io)
        b->end_io(b);
}

// Overwrites end_io and private_data, so the caller cannot use them. The completion lives on this
// stack, which is why the function must not return before the wake-up. No put happens here: the
// bio remains the caller's.
int submit_bio_wait(bio* b)
{
    completion done;
    init_completion(&done);
    b->private_data = &done;
    b->end_io = bio_wait_end_io;
    b->op_flags |= BIO_OPF_SYNC;
    (void)submit_bio(b);
    wait_for_completion_io(&done);
    return blk_status_to_errno(b->status);
}

void bio_issue_stamp(bio* b)
{
    // Twelve bits are kept: 8 sectors are stored as 8, but 5000 as 904.
    u64 size = u64(bio_sector_count(b)) & 0xfff;
    b->issue = (b->issue & BIO_ISSUE_RESERVED) | (ktime_get_ns() & BIO_ISSUE_TIME_MASK) |
               (size << BIO_ISSUE_SIZE_SHIFT);
}

void bio_point_at(bio* b, block_device* bdev)
{
    // Throttling is tied to the disk: a bio moved to another disk loses the mark, while a move
    // between partitions of one disk keeps it.
    if (b->disk != bdev->bd_gendisk)
        bio_state_clear(b, BIO_STATE_THROTTLED);
    b->disk = bdev->bd_gendisk;
    b->partno = bdev->bd_part_index;
    bio_associate_blkg(b);
}

// ---- building ----

void __bio_add_page(bio* b, struct page* pg, unsigned len, unsigned off)
{
    // A clone shares its source's vector table, so writing an entry here would alter the source as
    // well.
    if (WARN_ON_ONCE(bio_state_test(b, BIO_STATE_CLONED)))
        return;
    if (WARN_ON_ONCE(bio_is_full(b, len)))
        return;
    bvec* bv = &b->io_vec[b->vec_count];
    bv->page = pg;
    bv->len = len;
    bv->offset = off;
    b->iter.size += len;
    b->vec_count++;
    // One such page marks the whole bio, after which the page test is skipped. Tail pages are
    // judged by their compound head.
    if (!bio_state_test(b, BIO_STATE_WORKINGSET) && (compound_head(pg)->flags & PG_workingset))
        bio_state_set(b, BIO_STATE_WORKINGSET);
}

// Lengthens the last vector when the new data starts at the very next physical byte. If the old
// data ends just below 0x1200 and the new starts there, both lie in one page and same_page tells
// the caller so.
bool __bio_try_merge_page(bio* b, struct page* pg, unsigned len, unsigned off, bool* same_page)
{
    if (WARN_ON_ONCE(bio_state_test(b, BIO_STATE_CLONED)))
        return false;
    if (!b->vec_count)
        return false;
    bvec* bv = &b->io_vec[b->vec_count - 1];
    u64 last_byte = u64(page_phys(bv->page)) + bv->offset + bv->len - 1;
    u64 new_start = u64(page_phys(pg)) + off;
    if (last_byte + 1 != new_start)
        return false;
    *same_page = (last_byte / PAGE_SIZE) == (new_start / PAGE_SIZE);
    // Pages adjacent in physical memory need not be adjacent in the page array, yet a vector
    // reaches its later pages by page pointer arithmetic.
    if (!*same_page && segment_last_page(bv) + 1 != pg)
        return false;
    // The size has 32 bits, and the sum itself could wrap, hence the subtraction.
    if (b->iter.size > 0xffffffffu - len) {
        *same_page = false;
        return false;
    }
    bv->len += len;
    b->iter.size += len;
    return true;
}

// All or nothing: the result is len or 0, and 0 leaves the bio unchanged. Merging is tried first,
// since a bio with no free vector may still be able to lengthen its last one.
unsigned bio_add_page(bio* b, struct page* pg, unsigned len, unsigned off)
{
    bool same_page = false;
    if (!__bio_try_merge_page(b, pg, len, off, &same_page)) {
        if (bio_is_full(b, len))
            return 0;
        __bio_add_page(b, pg, len, off);
    }
    return len;
}

unsigned bio_add_pc_page_limited(request_queue* q, bio* b, struct page* pg, unsigned len,
                                 unsigned off, bool* same_page)
{
    if (bio_state_test(b, BIO_STATE_CLONED))
        return 0;
    if (((u64(b->iter.size) + len) >> 9) > q->limits.max_hw_sectors)
        return 0;
    if (b->vec_count) {
        bvec* last = &b->io_vec[b->vec_count - 1];
        u64 mask = q->limits.seg_boundary_mask;
        u64 first_byte = u64(page_phys(last->page)) + last->offset;
        u64 new_last = u64(page_phys(pg)) + off + len - 1;
        // Setting the mask bits on both sides compares the boundary windows. With mask 0xffff,
        // bytes 0x1f000 and 0x1ffff both give 0x1ffff and may merge, while 0x20000 gives 0x2ffff
        // and may not.
        if ((first_byte | mask) == (new_last | mask) && last->len + len <= q->limits.max_segment_size &&
            __bio_try_merge_page(b, pg, len, off, same_page))
            return len;
        u32 virt = q->limits.virt_boundary_mask;
        // A separate vector must start, and the one before it end, on this boundary. With mask
        // 0xfff, a previous end at 0x800 refuses the page.
        if (virt && ((off & virt) || ((last->offset + last->len) & virt)))
            return 0;
    }
    if (bio_is_full(b, len) || b->vec_count >= q->limits.max_segments)
        return 0;
    __bio_add_page(b, pg, len, off);
    return len;
}

unsigned bio_add_pc_page(request_queue* q, bio* b, struct page* pg, unsigned len, unsigned off)
{
    bool same_page = false;
    return bio_add_pc_page_limited(q, b, pg, len, off, &same_page);
}

namespace {

// One step of a page-vector iterator: the current vector's remaining part.
int bio_add_iter_bvec_step(bio* b, iov_iter* iter)
{
    const bvec* bv = iter->bvec;
    if (WARN_ON_ONCE(bv->len < iter->seg_offset))
        return -EINVAL;
    // The data may start inside the vector and stop before its end: with 4096 bytes, seg_offset
    // 1024 and count 2048, the step takes 2048.
    size_t len = min(size_t(bv->len) - iter->seg_offset, iter->count);
    unsigned added = bio_add_page(b, bv->page, unsigned(len), bv->offset + unsigned(iter->seg_offset));
    if (added != len)
        return -EINVAL;
    iov_iter_advance(iter, added);
    return 0;
}

// One step of a user iterator: pins pages into the free tail of the vector table, placed so
// that the vectors written from its front never reach a pointer not yet read.
int bio_add_iter_user_step(bio* b, iov_iter* iter)
{
    unsigned left = b->max_vecs - b->vec_count;
    constexpr unsigned ratio = sizeof(bvec) / sizeof(struct page*);
    // If a vector is as large as two pointers and 4 vectors are left, the pointers fill places 4
    // to 7 of 8. Vector i covers places 2i and 2i+1, which reach at most place 4+i, the pointer
    // just read.
    auto** pages = reinterpret_cast<struct page**>(b->io_vec + b->vec_count) + (left * ratio - left);
    size_t offset = 0;
    ssize_t size = iov_iter_get_pages(iter, pages, ~size_t(0) >> 1, left, &offset);
    if (size <= 0)
        return size ? int(size) : -EFAULT;
    size_t todo = size_t(size);
    for (unsigned i = 0; todo; i++) {
        struct page* pg = pages[i];
        unsigned len = unsigned(min(size_t(PAGE_SIZE) - offset, todo));
        bool same_page = false;
        if (__bio_try_merge_page(b, pg, len, unsigned(offset), &same_page)) {
            // The vector already covers this page with an earlier pin, so the second one is given
            // back.
            if (same_page)
                put_page(pg);
        } else {
            if (WARN_ON_ONCE(bio_is_full(b, len)))
                return -EINVAL;
            __bio_add_page(b, pg, len, unsigned(offset));
        }
        // Only the first page can start midway: 8192 bytes from offset 512 are taken as 3584, 4096
        // and 512.
        offset = 0;
        todo -= len;
    }
    iov_iter_advance(iter, size_t(size));
    return 0;
}

}  // namespace

// Fills an empty bio until it is full or the data ends. An error after some pages went in still
// returns 0, so the caller has to look at the iterator to see what remains.
int bio_add_iter_pages(bio* b, iov_iter* iter)
{
    if (WARN_ON_ONCE(b->vec_count))
        return -EINVAL;
    const bool pages_kind = iov_iter_is_bvec(iter);
    int err = 0;
    do {
        err = pages_kind ? bio_add_iter_bvec_step(b, iter) : bio_add_iter_user_step(b, iter);
    } while (!err && iter->count && !bio_is_full(b, 0));
    // These pages were not pinned here, so nobody may drop references for them at completion.
    if (pages_kind)
        bio_state_set(b, BIO_STATE_NO_PAGE_REFS);
    return b->vec_count ? 0 : err;
}

// ---- position and shape ----

void bio_iter_forward(const bio* b, bvec_iter* it, unsigned bytes)
{
    it->sector += bytes >> 9;
    // Such operations have no page vectors to walk, so just the size shrinks, stopping at zero.
    if (op_range_only(bio_op_number(b)))
        it->size -= min(bytes, it->size);
    else
        (void)bvec_iter_advance(b->io_vec, it, bytes);
}

void bio_advance(bio* b, unsigned bytes)
{
    // Too long a step leaves an empty bio whose sector stands right behind its data.
    if (bytes > b->iter.size) {
        WARN_ONCE(1, "Attempted to advance past end of bvec iter\n");
        b->iter.sector += b->iter.size >> 9;
        b->iter.size = 0;
        return;
    }
    bio_iter_forward(b, &b->iter, bytes);
}

// Offset and count are sectors from the current position: a bio at sector 1000 trimmed with 8 and
// 16 covers 1008 to 1023. The caller must keep the range within the bio.
void bio_trim(bio* b, u64 offset, u64 count)
{
    if (offset == 0 && count == bio_sector_count(b))
        return;
    bio_advance(b, unsigned(offset << 9));
    b->iter.size = unsigned(count << 9);
}

// Returns a clone for the first part and moves b past it. Splitting 100 sectors at 1000 by 40
// gives a front of 1000 to 1039 and leaves b 60 sectors from 1040. On failure b is unchanged.
bio* bio_split(bio* b, unsigned sectors, gfp_t gfp, bio_set* bs)
{
    BUG_ON(sectors == 0);
    BUG_ON(sectors >= bio_sector_count(b));
    bio* front = bio_clone_fast(b, gfp, bs);
    if (!front)
        return nullptr;
    front->iter.size = sectors << 9;
    if (bio_state_test(b, BIO_STATE_TRACE_COMPLETION))
        bio_state_set(front, BIO_STATE_TRACE_COMPLETION);
    bio_advance(b, front->iter.size);
    return front;
}

void bio_truncate_to_size(bio* b, unsigned new_size)
{
    if (new_size >= b->iter.size)
        return;
    if (bio_op_number(b) == BIO_OP_READ) {
        unsigned done = 0;
        for (bvec_iter it = b->iter; it.size;) {
            bvec piece = bio_iter_piece(b, it);
            if (done + piece.len > new_size) {
                // With new_size 6144 and pieces of 4096, the second piece keeps 2048 bytes and has
                // the other 2048 zeroed; later pieces are zeroed whole. Readers thus find zeros,
                // not old memory, in the cut part.
                unsigned from = new_size > done ? new_size - done : 0;
                memset(static_cast<char*>(kmap(piece.page)) + piece.offset + from, 0, piece.len - from);
                flush_dcache_page(piece.page);
            }
            done += piece.len;
            bio_iter_forward(b, &it, piece.len);
        }
    }
    b->iter.size = new_size;
}

void __bio_clone_fast(bio* clone, bio* src)
{
    // The clone's io_vec is replaced below, so a table of its own would be lost and bio_free would
    // release the source's instead.
    BUG_ON(clone->pool && bio_pool_index(clone));
    clone->disk = src->disk;
    clone->partno = src->partno;
    bio_state_set(clone, BIO_STATE_CLONED);
    if (bio_state_test(src, BIO_STATE_THROTTLED))
        bio_state_set(clone, BIO_STATE_THROTTLED);
    clone->op_flags = src->op_flags;
    clone->io_priority = src->io_priority;
    clone->write_hint = src->write_hint;
    clone->iter = src->iter;
    // vec_count is not copied; the iter alone describes a clone's data, and loops over vec_count
    // do not see it.
    clone->io_vec = src->io_vec;
    bio_clone_blkg_association(clone, src);
    bio_issue_stamp(clone);
}

bio* bio_clone_fast(bio* src, gfp_t gfp, bio_set* bs)
{
    bio* b = bio_alloc_bioset(gfp, 0, bs);
    if (!b)
        return nullptr;
    __bio_clone_fast(b, src);
    return b;
}

// ---- data ----

void zero_fill_bio_iter(bio* b, bvec_iter it)
{
    // The iterator is a copy, so the bio's own position stays where it was.
    while (it.size) {
        bvec piece = bio_iter_piece(b, it);
        memset(static_cast<char*>(kmap(piece.page)) + piece.offset, 0, piece.len);
        flush_dcache_page(piece.page);
        bio_iter_forward(b, &it, piece.len);
    }
}

// Copies until either side runs out, by the smaller of the two pieces each time. The caller's
// iterators move along, which lets bio_list_copy_data resume in the middle of a bio.
void bio_copy_data_iter(bio* dst, bvec_iter* dst_iter, bio* src, bvec_iter* src_iter)
{
    while (src_iter->size && dst_iter->size) {
        bvec s = bio_iter_piece(src, *src_iter);
        bvec d = bio_iter_piece(dst, *dst_iter);
        unsigned bytes = min(s.len, d.len);
        memcpy(static_cast<char*>(kmap(d.page)) + d.offset, static_cast<char*>(kmap(s.page)) + s.offset, bytes);
        flush_dcache_page(d.page);
        bio_iter_forward(src, src_iter, bytes);
        bio_iter_forward(dst, dst_iter, bytes);
    }
}

void bio_copy_data(bio* dst, bio* src)
{
    bvec_iter d = dst->iter, s = src->iter;
    bio_copy_data_iter(dst, &d, src, &s);
}

// Treats two lists linked by next as byte streams, so the bios need not match in size: one source
// of 8192 bytes can fill two destinations of 4096. Empty bios are passed over, and the shorter
// list ends the copy.
void bio_list_copy_data(bio* dst, bio* src)
{
    bvec_iter d = dst->iter, s = src->iter;
    for (;;) {
        if (!s.size) {
            src = src->next;
            if (!src)
                break;
            s = src->iter;
        }
        if (!d.size) {
            dst = dst->next;
            if (!dst)
                break;
            d = dst->iter;
        }
        bio_copy_data_iter(dst, &d, src, &s);
    }
}

// Goes by vec_count instead of the iter, so the pages are found even after the bio has been
// advanced. One page is freed per vector, which suits vectors that hold a single page.
void bio_free_pages(bio* b)
{
    for (unsigned i = 0; i < b->vec_count; i++)
        __free_page(b->io_vec[i].page);
}

// ---- start-up ----

int block_init_bio()
{
    bio_slab_max = 2;
    bio_slab_nr = 0;
    bio_slabs = static_cast<bio_slab_entry*>(kcalloc(bio_slab_max, sizeof(bio_slab_entry), GFP_KERNEL));
    if (!bio_slabs)
        panic("bio: can't allocate bios");
    // Must precede bioset_init, whose vector pool draws on the slab of slot 5. SLAB_PANIC makes a
    // check of the result needless.
    for (bvec_slot& slot : bvec_slots)
        if (slot.nr_vecs > BIO_INLINE_VECS)
            slot.slab = kmem_cache_create(slot.name, unsigned(slot.nr_vecs * sizeof(bvec)), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    if (bioset_init(&fs_bio_set, 2, 0, BIOSET_VEC_POOL))
        panic("bio: can't allocate bios");
    return 0;
}
subsys_initcall(block_init_bio);

}  // namespace varnu

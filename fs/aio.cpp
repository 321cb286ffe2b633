// Asynchronous I/O contexts and their completion rings.
//
// The ring is the page cache of a private inode on the internal "aio" mount, mapped shared
// into the creating process, so that the mapping behaves like any shared file mapping. The
// kernel writes events through its own view of the pages; user space reads them, and may
// move head, through the mapping. head is therefore never trusted: it is taken modulo the
// kernel's own slot count wherever it is used.
//
// Slots: a request reserves one at submission, so that no more than N - 1 requests are ever
// in flight and posting can never find the ring full. Free slots live in free_credits and
// move to the per-CPU counter in batches; posted events give theirs back only once user
// space (or a reap) has consumed them, which the kernel learns by reading head.
#include "aio_internal.h"

#include <asm/cacheflush.h>
#include <varnu/address_space.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/eventfd.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/fs_context.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/irqflags.h>
#include <varnu/libfs.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/migrate.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/mount.h>
#include <varnu/pagemap.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mman.h>

namespace varnu {

// Sums the nr_events values the charged contexts were asked for, not the larger slot counts of
// their rings. aio_context_alloc adds to it and aio_event_total_sub takes away, both under
// aio_event_total_lock.
unsigned long aio_event_total;
// Ceiling for aio_event_total, 65536 until changed through the writable aio-max-nr entry. Lowering
// it leaves existing contexts alone, because the comparison is made when a context is created.
unsigned long aio_event_limit = 0x10000;

kmem_cache* aio_kiocb_cachep;
kmem_cache* kioctx_cachep;
mount_public* aio_mnt;

namespace {

DEFINE_SPINLOCK(aio_event_total_lock);

// ---- the pseudo file system and the ring file ----

int aio_init_fs_context(fs_context* fc)
{
    if (!init_pseudo(fc, AIO_RING_FS_MAGIC))
        return -ENOMEM;
    fc->s_iflags |= SB_I_NOEXEC;
    return 0;
}

fs_type aio_fs_type = {
    .name = "aio",
    .init_fs_context = aio_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Moving the ring moves the identifier: the context follows its mapping.
int aio_ring_moved_op(vm_area_struct* vma)
{
    filp* file = vma->vm_file;
    mm_struct* mm = vma->vm_mm;
    // Stays -EINVAL when no live context owns this file, for example when the ring is moved while
    // its context is being destroyed.
    int ret = -EINVAL;
    spin_lock_guard g(&mm->ioctx_lock);
    rcu_read_lock();
    aio_context_table* table = rcu_dereference(mm->ioctx_table);
    for (unsigned i = 0; table && i < table->nr; i++) {
        kioctx* ctx = rcu_dereference(table->table[i]);
        if (ctx && ctx->ring_file == file) {
            // aio_context_kill sets dead under this same lock, so from then on the address it
            // hands to vm_munmap can no longer change here.
            if (!atomic_read(&ctx->dead)) {
                ctx->ring_address = ctx->map_address = vma->vm_start;
                ret = 0;
            }
            break;
        }
    }
    rcu_read_unlock();
    return ret;
}

const vm_operations aio_ring_vm_ops = {
    .mremap = aio_ring_moved_op,
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int aio_ring_map_op(filp* file, vm_area_struct* vma)
{
    // The mapping must keep its size: aio_context_kill unmaps exactly map_length bytes, and an
    // enlarged mapping would leave a part behind.
    vma->vm_flags |= VM_DONTEXPAND;
    vma->vm_ops = &aio_ring_vm_ops;
    return 0;
}

const file_operations aio_ring_fops = {
    .mmap = aio_ring_map_op,
};

// Ring pages are never written back anywhere: dirtying one only marks it.
int aio_ring_set_page_dirty(page* p)
{
    if (PageDirty(p))
        return 0;
    page_flag_set(p, PG_dirty);
    return 1;
}

// ---- the ring ----

void aio_release_ring_pages(kioctx* ctx)
{
    // Also serves half-built rings: ring_file may be null, page_count covers just the pages stored
    // so far, and page_array may be null or inline. All three are reset, so a second call finds
    // nothing to release.
    if (filp* file = ctx->ring_file) {
        inode* in = file->f_inode;
        truncate_setsize(in, 0);
        {
            // aio_ring_page_migrate reads private_data under this lock. A migration therefore
            // either finishes with the context first or finds null and gives up, which is why this
            // comes before the pages are dropped.
            spin_lock_guard g(&in->i_mapping->private_lock);
            in->i_mapping->private_data = nullptr;
        }
        ctx->ring_file = nullptr;
        fput(file);
    }
    for (int i = 0; i < ctx->page_count; i++) {
        if (ctx->page_array[i]) {
            put_page(ctx->page_array[i]);
            ctx->page_array[i] = nullptr;
        }
    }
    // Small rings use inline_pages, which is part of the context itself and must not go to kfree.
    if (ctx->page_array && ctx->page_array != ctx->inline_pages)
        kfree(ctx->page_array);
    ctx->page_array = nullptr;
    ctx->page_count = 0;
}

// Makes the inode, ties it to the context through private_data for aio_ring_page_migrate, and
// wraps it in a file. Once alloc_file_pseudo succeeds the file owns the inode; on failure the
// inode is dropped here.
filp* aio_ring_file_create(kioctx* ctx, int nr_pages)
{
    inode* in = alloc_anon_inode(aio_mnt->mnt_sb);
    if (IS_ERR(in))
        return ERR_PTR<filp>(PTR_ERR(in));
    in->i_mapping->a_ops = &aio_ring_aops;
    in->i_mapping->private_data = ctx;
    i_size_write(in, s64(nr_pages) * PAGE_SIZE);
    filp* file = alloc_file_pseudo(in, aio_mnt, "[aio]", O_RDWR, &aio_ring_fops);
    if (IS_ERR(file))
        iput(in);
    return file;
}

// Builds the ring in three steps: file and pages, the shared mapping in the current process, then
// the header. Each failure undoes the earlier steps and leaves map_length at 0, so the caller has
// no ring left to unmap or release.
int aio_ring_setup(kioctx* ctx, unsigned n)
{
    // With 4096-byte pages and 32-byte events, n = 256 gives (8192 + 4191) / 4096 = 3 pages. The
    // u64 cast keeps the product from wrapping.
    int nr_pages = int((u64(n) * sizeof(aio_event) + 4191) / PAGE_SIZE);

    filp* file = aio_ring_file_create(ctx, nr_pages);
    if (IS_ERR(file))
        return -ENOMEM;
    ctx->ring_file = file;

    ctx->page_array = ctx->inline_pages;
    if (nr_pages > int(AIO_RING_PAGES)) {
        ctx->page_array = static_cast<page**>(kcalloc(size_t(nr_pages), sizeof(page*), GFP_KERNEL));
        if (!ctx->page_array) {
            aio_release_ring_pages(ctx);
            return -ENOMEM;
        }
    }
    for (int i = 0; i < nr_pages; i++) {
        // The page comes back locked and with a reference. The lock is dropped at once; the
        // reference belongs to page_array until aio_release_ring_pages or a migration gives it up.
        page* p = find_or_create_page(file->f_mapping, u32(i), GFP_HIGHUSER | __GFP_ZERO);
        if (!p)
            break;
        SetPageUptodate(p);
        unlock_page(p);
        ctx->page_array[i] = p;
        ctx->page_count = i + 1;
    }
    if (ctx->page_count != nr_pages) {
        aio_release_ring_pages(ctx);
        return -ENOMEM;
    }

    mm_struct* mm = current->mm;
    ctx->map_length = static_cast<unsigned long>(nr_pages) * PAGE_SIZE;
    if (down_write_killable(&mm->mmap_sem)) {
        ctx->map_length = 0;
        aio_release_ring_pages(ctx);
        return -EINTR;
    }
    unsigned long populate = 0;
    unsigned long addr = do_mmap_pgoff(file, 0, ctx->map_length, PROT_READ | PROT_WRITE, MAP_SHARED, 0,
                                       &populate, nullptr);
    up_write(&mm->mmap_sem);
    if (IS_ERR_VALUE(addr)) {
        ctx->map_length = 0;
        aio_release_ring_pages(ctx);
        return -ENOMEM;
    }
    ctx->ring_address = ctx->map_address = addr;
    // Whole pages usually hold more slots than were asked for: three 4096-byte pages less a
    // 32-byte header give (12288 - 32) / 32 = 383.
    ctx->nr_events = unsigned((ctx->map_length - sizeof(aio_ring_header)) / sizeof(aio_event));

    aio_ring_header* ring = aio_ring_header_of(ctx);
    // Not a valid index, so aio_context_lookup finds nothing until aio_table_insert stores the
    // real one.
    ring->id = ~0u;
    ring->nr = ctx->nr_events;
    ring->head = ring->tail = 0;
    ring->magic = AIO_RING_MAGIC;
    ring->compat_flags = AIO_RING_COMPAT_FEATURES;
    ring->incompat_flags = AIO_RING_INCOMPAT_FEATURES;
    ring->header_size = sizeof(aio_ring_header);
    flush_dcache_page(ctx->page_array[0]);
    return 0;
}

// ---- the table of an address space ----

int aio_table_insert(kioctx* ctx, mm_struct* mm)
{
    // Takes the first empty slot, or grows the table fourfold (4, 16, 64) and tries again. The
    // allocation may sleep, so it sits between two holds of ioctx_lock, and the search starts over
    // because the table may have changed meanwhile.
    for (;;) {
        unsigned new_nr;
        {
            spin_lock_guard g(&mm->ioctx_lock);
            aio_context_table* table = mm->ioctx_table;
            if (table) {
                for (unsigned i = 0; i < table->nr; i++) {
                    if (!table->table[i]) {
                        ctx->id = i;
                        rcu_assign_pointer(table->table[i], ctx);
                        // aio_context_lookup reads this index back through the user mapping and so
                        // needs no search.
                        aio_ring_header_of(ctx)->id = i;
                        flush_dcache_page(ctx->page_array[0]);
                        return 0;
                    }
                }
            }
            new_nr = table ? table->nr * 4 : 4;
        }
        auto* fresh = static_cast<aio_context_table*>(
            kzalloc(sizeof(aio_context_table) + new_nr * sizeof(kioctx*), GFP_KERNEL));
        if (!fresh)
            return -ENOMEM;
        fresh->nr = new_nr;
        spin_lock_guard g(&mm->ioctx_lock);
        aio_context_table* old = mm->ioctx_table;
        // Another thread may have installed a table while the lock was free. If that one already
        // has 16 entries and ours has 16 too, ours is freed and the loop uses the other.
        if (!old) {
            rcu_assign_pointer(mm->ioctx_table, fresh);
        } else if (new_nr > old->nr) {
            memcpy(fresh->table, old->table, old->nr * sizeof(kioctx*));
            rcu_assign_pointer(mm->ioctx_table, fresh);
            // Lookups read the table under rcu_read_lock alone, so the old one must outlive those
            // already running.
            kfree_rcu(old, rcu);
        } else {
            kfree(fresh);
        }
    }
}

// An underflow would leave a huge total and block later contexts, so it warns and sets the total
// to zero instead.
void aio_event_total_sub(unsigned n)
{
    spin_lock_guard g(&aio_event_total_lock);
    if (WARN_ON(aio_event_total < n))
        aio_event_total = 0;
    else
        aio_event_total -= n;
}

// ---- the lifetime of a context ----

void aio_context_free(work_item* work)
{
    // Runs from a work queue after an RCU grace period, because a lookup that fetched the pointer
    // before the table slot was cleared may still be looking at the context.
    kioctx* ctx = container_of(to_rcu_work(work), &kioctx::free_rwork);
    aio_release_ring_pages(ctx);
    kfree(ctx->slots_cpu);
    percpu_ref_exit(&ctx->reqs);
    percpu_ref_exit(&ctx->users);
    kmem_cache_free(kioctx_cachep, ctx);
}

// Runs when reqs reaches zero, so the users are gone and no request is left. A destroyer waits for
// one context, while the teardown of an address space shares one waiter among all of its contexts;
// either is woken by the last count.
void aio_context_reqs_gone(percpu_ref* ref)
{
    kioctx* ctx = container_of(ref, &kioctx::reqs);
    if (ctx_destroy_waiter* w = ctx->destroy_waiter) {
        if (atomic_dec_and_test(&w->count))
            complete(&w->comp);
    }
    INIT_RCU_WORK(&ctx->free_rwork, aio_context_free);
    queue_rcu_work(system_wq, &ctx->free_rwork);
}

// The last user is gone: nothing can submit any more, so cancel what waits.
void aio_context_users_gone(percpu_ref* ref)
{
    kioctx* ctx = container_of(ref, &kioctx::users);
    {
        spin_lock_irqsave_guard g(&ctx->request_lock);
        while (!list_empty(&ctx->live_requests)) {
            aio_kiocb* req = container_of(ctx->live_requests.next, &aio_kiocb::ki_list);
            // Called with request_lock held, so a cancel function must neither take that lock nor
            // finish the request inside the call. aio_poll_abort just marks the request and
            // schedules work.
            req->ki_cancel(&req->rw);
            list_unlink_init(&req->ki_list);
        }
    }
    // The kill drops the initial reference of reqs and the put drops the extra one from
    // aio_context_alloc, which leaves those of the requests. With no request left,
    // aio_context_reqs_gone follows at once; otherwise the last aio_request_release brings it
    // about.
    percpu_ref_kill(&ctx->reqs);
    percpu_ref_put(&ctx->reqs);
}

kioctx* aio_context_alloc(unsigned nr_events)
{
    mm_struct* mm = current->mm;
    // A request for 1 event gives n = 8, and 128 gives 256. A huge value can wrap, such as
    // 0x80000000 to 0, which the !n test below turns into -EAGAIN.
    unsigned n = (nr_events > 4 ? nr_events : 4) * 2;
    if (n > AIO_MAX_EVENTS_DOUBLED)
        return ERR_PTR<kioctx>(-EINVAL);
    if (!n || nr_events > aio_event_limit)
        return ERR_PTR<kioctx>(-EAGAIN);

    auto* ctx = static_cast<kioctx*>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL));
    if (!ctx)
        return ERR_PTR<kioctx>(-ENOMEM);
    // Kept because the charge is the number asked for, and aio_context_kill has to give back
    // exactly that.
    ctx->request_limit = nr_events;
    spin_lock_init(&ctx->post_lock);
    spin_lock_init(&ctx->request_lock);
    __mutex_init(&ctx->ring_lock, "&ctx->ring_lock", nullptr);
    // Migration must not touch the ring before it is complete.
    mutex_lock(&ctx->ring_lock);
    __init_waitqueue_head(&ctx->wait, "&ctx->wait", nullptr);
    list_init(&ctx->live_requests);

    int err = -ENOMEM;
    bool charged = false;
    if (percpu_ref_init(&ctx->users, aio_context_users_gone, 0, GFP_KERNEL))
        goto err_free;
    if (percpu_ref_init(&ctx->reqs, aio_context_reqs_gone, 0, GFP_KERNEL))
        goto err_users;
    // One processor: the per-CPU counter is a single word.
    ctx->slots_cpu = static_cast<unsigned*>(kzalloc(sizeof(unsigned), GFP_KERNEL));
    if (!ctx->slots_cpu)
        goto err_reqs;

    err = aio_ring_setup(ctx, n);
    if (err)
        goto err_cpu;

    // One slot stays empty, because head == tail means an empty ring. A ring of 383 slots has 382
    // credits, moved in batches of 382 / 4 = 95.
    atomic_set(&ctx->free_credits, int(ctx->nr_events - 1));
    ctx->credit_batch = (ctx->nr_events - 1) / 4;
    // A batch of 0 would keep aio_slots_put looping for ever and let aio_slots_get wrap its
    // counter below zero.
    if (ctx->nr_events - 1 <= 3)
        ctx->credit_batch = 1;

    {
        spin_lock_guard g(&aio_event_total_lock);
        // The second test catches a sum that wraps. Test and addition share one hold of the lock,
        // so two creators cannot both take the last room.
        if (aio_event_total + nr_events > aio_event_limit ||
            aio_event_total + nr_events < aio_event_total) {
            err = -EAGAIN;
            goto err_ring;
        }
        aio_event_total += nr_events;
    }
    charged = true;

    percpu_ref_get(&ctx->users);  // dropped at the end of creation
    percpu_ref_get(&ctx->reqs);   // dropped when users reaches zero

    err = aio_table_insert(ctx, mm);
    if (err)
        goto err_refs;
    mutex_unlock(&ctx->ring_lock);
    return ctx;

// The puts bring both counters back to their initial reference. Neither release callback runs, and
// the context is taken apart here in reverse order of construction.
err_refs:
    percpu_ref_put(&ctx->users);
    percpu_ref_put(&ctx->reqs);
err_ring:
    if (charged)
        aio_event_total_sub(nr_events);
    atomic_set(&ctx->dead, 1);
    if (ctx->map_length)
        vm_munmap(ctx->map_address, ctx->map_length);
    aio_release_ring_pages(ctx);
err_cpu:
    kfree(ctx->slots_cpu);
err_reqs:
    percpu_ref_exit(&ctx->reqs);
err_users:
    percpu_ref_exit(&ctx->users);
err_free:
    mutex_unlock(&ctx->ring_lock);
    kmem_cache_free(kioctx_cachep, ctx);
    return ERR_PTR<kioctx>(err);
}

int aio_initcall()
{
    return aio_subsystem_init();
}

}  // namespace

device_initcall(aio_initcall);

// ---- sysctls ----

sysctl_table aio_sysctls[] = {
    {.procname = "aio-nr",
     .data = &aio_event_total,
     .maxlen = sizeof(aio_event_total),
     .mode = 0444,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "aio-max-nr",
     .data = &aio_event_limit,
     .maxlen = sizeof(aio_event_limit),
     .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {},
};

const address_space_operations aio_ring_aops = {
    .set_page_dirty = aio_ring_set_page_dirty,
    .migratepage = aio_ring_page_migrate,
};

// Failure to mount or to create a cache panics, so the rest of the code uses the three pointers
// without null checks. aio_mnt also marks the work as done if this is called again.
int aio_subsystem_init()
{
    if (aio_mnt)
        return 0;
    mount_public* mnt = kern_mount(&aio_fs_type);
    if (IS_ERR(mnt))
        panic("Failed to create aio fs mount.");
    aio_mnt = mnt;
    aio_kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(aio_kiocb), 0,
                                         SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    kioctx_cachep = kmem_cache_create("kioctx", sizeof(kioctx), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                      nullptr);
    (void)register_sysctl("fs", aio_sysctls);
    return 0;
}

// ---- page migration ----

int aio_ring_page_migrate(address_space* mapping, page* newpage, page* old, int mode)
{
    // This mode leaves the copying to the caller, but here the copy has to happen under post_lock
    // together with the switch of page_array.
    if (mode == MIGRATE_SYNC_NO_COPY)
        return -EINVAL;
    spin_lock_guard pl(&mapping->private_lock);
    auto* ctx = static_cast<kioctx*>(mapping->private_data);
    if (!ctx)
        return -EINVAL;
    // Migration holds the mapping's private lock, which ranks outside ring_lock: only try.
    if (!mutex_trylock(&ctx->ring_lock))
        return -EAGAIN;
    int ret = 0;
    u32 idx = old->index;
    if (idx >= u32(ctx->page_count))
        ret = -EINVAL;
    else if (ctx->page_array[idx] != old)
        ret = -EAGAIN;
    // Nobody but the page cache, the page array and the migrating caller may hold the page.
    if (!ret && page_count(old) != 3)
        ret = -EAGAIN;
    if (!ret) {
        get_page(newpage);  // the page array's
        ret = replace_page_cache_page(old, newpage, GFP_KERNEL);
        if (ret) {
            put_page(newpage);
        } else {
            // aio_post_event picks its page under this lock. An event posted between the copy and
            // the switch would land in the old page and be lost.
            spin_lock_irqsave_guard g(&ctx->post_lock);
            memcpy(page_address(newpage), page_address(old), PAGE_SIZE);
            if (PageUptodate(old))
                SetPageUptodate(newpage);
            if (PageDirty(old))
                page_flag_set(newpage, PG_dirty);
            ctx->page_array[idx] = newpage;
            g.unlock();
            // Drops the reference page_array held on the old page.
            put_page(old);
        }
    }
    mutex_unlock(&ctx->ring_lock);
    return ret;
}

// ---- contexts ----

kioctx* aio_context_lookup(unsigned long ctx_id)
{
    // The identifier is the user address of the ring, and the table index is read from the header
    // there. User space can write that index, so a context is accepted only if its own
    // ring_address equals ctx_id.
    auto* ring = reinterpret_cast<aio_ring_header __user*>(ctx_id);
    mm_struct* mm = current->mm;
    unsigned id;
    if (!mm || get_user(id, &ring->id))
        return nullptr;
    kioctx* ret = nullptr;
    rcu_read_lock();
    aio_context_table* table = rcu_dereference(mm->ioctx_table);
    if (table && id < table->nr) {
        // Clamped again so that a mispredicted bounds check cannot index past the table.
        id &= -unsigned(id < table->nr);
        kioctx* ctx = rcu_dereference(table->table[id]);
        // Fails once aio_context_kill has killed users, so nobody new enters a dying context. On
        // success the caller owns a users reference and must drop it.
        if (ctx && ctx->ring_address == ctx_id && percpu_ref_tryget_live(&ctx->users))
            ret = ctx;
    }
    rcu_read_unlock();
    return ret;
}

// Starts the end of a context without waiting for it. The first caller sets dead and goes on;
// later ones get -EINVAL and their wait is never used. wait may be null; otherwise it must stay
// valid until its completion arrives.
int aio_context_kill(mm_struct* mm, kioctx* ctx, ctx_destroy_waiter* wait)
{
    {
        spin_lock_guard g(&mm->ioctx_lock);
        if (atomic_xchg(&ctx->dead, 1))
            return -EINVAL;
        aio_context_table* table = mm->ioctx_table;
        WARN_ON(!table || ctx->id >= table->nr || table->table[ctx->id] != ctx);
        if (table && ctx->id < table->nr)
            rcu_assign_pointer(table->table[ctx->id], static_cast<kioctx*>(nullptr));
    }
    // Waiters see `dead` and return.
    wake_up_all(&ctx->wait);
    // The limit is given back now, not when the requests finish: a new context can be made
    // at once.
    aio_event_total_sub(ctx->request_limit);
    if (ctx->map_length)
        vm_munmap(ctx->map_address, ctx->map_length);
    // Must be stored before the kill: if that drops the last reference, both release callbacks may
    // run at once, and aio_context_reqs_gone reads this field.
    ctx->destroy_waiter = wait;
    percpu_ref_kill(&ctx->users);
    return 0;
}

void aio_mm_teardown(mm_struct* mm)
{
    aio_context_table* table = rcu_dereference(mm->ioctx_table);
    if (!table)
        return;
    ctx_destroy_waiter wait;
    // Starts at the table size so that early finishers cannot reach zero while the loop runs. With
    // 4 slots and one context, 3 are skipped and the subtraction leaves 1 for that context to
    // drop; if it already has, there is no wait.
    atomic_set(&wait.count, int(table->nr));
    init_completion(&wait.comp);
    int skipped = 0;
    for (unsigned i = 0; i < table->nr; i++) {
        kioctx* ctx = rcu_dereference(table->table[i]);
        if (!ctx) {
            skipped++;
            continue;
        }
        // The mappings go with the address space: nothing to unmap here.
        ctx->map_length = 0;
        (void)aio_context_kill(mm, ctx, &wait);
    }
    if (!atomic_sub_and_test(skipped, &wait.count))
        wait_for_completion(&wait.comp);
    rcu_assign_pointer(mm->ioctx_table, static_cast<aio_context_table*>(nullptr));
    kfree(table);
}

long aio_context_create(unsigned nr_events, unsigned long __user* ctxp)
{
    if (!user_range_ok(ctxp, sizeof(u32)))
        return -EFAULT;
    unsigned long old;
    if (user_copy_in(&old, ctxp, sizeof(old)))
        return -EFAULT;
    // A non-zero word is refused, so an identifier still stored there is not overwritten.
    if (old || !nr_events)
        return -EINVAL;
    kioctx* ctx = aio_context_alloc(nr_events);
    if (IS_ERR(ctx))
        return PTR_ERR(ctx);
    // The context is already in the table. If its identifier cannot be delivered, the caller has
    // no means to destroy it, so it is killed here with no waiter.
    long ret = user_copy_out(ctxp, &ctx->ring_address, sizeof(ctx->ring_address)) ? -EFAULT : 0;
    if (ret)
        (void)aio_context_kill(current->mm, ctx, nullptr);
    // Held until now so that ctx stays valid even if another thread destroys the context
    // meanwhile.
    percpu_ref_put(&ctx->users);
    return ret;
}

long aio_context_destroy(unsigned long ctx_id)
{
    kioctx* ctx = aio_context_lookup(ctx_id);
    if (!ctx)
        return -EINVAL;
    ctx_destroy_waiter wait;
    atomic_set(&wait.count, 1);
    init_completion(&wait.comp);
    int ret = aio_context_kill(current->mm, ctx, &wait);
    // The lookup's reference must go before the wait. Otherwise users would never reach zero and
    // the completion would never come.
    percpu_ref_put(&ctx->users);
    // Once the completion comes, no request of the context writes into user memory.
    if (!ret)
        wait_for_completion(&wait.comp);
    return ret;
}

// ---- slots ----

bool aio_slots_get(kioctx* ctx)
{
    // The local counter is not atomic, and a completion in an interrupt may change it through
    // aio_slots_put.
    irq_save_guard irq;
    unsigned* avail = ctx->slots_cpu;
    // An empty counter fetches a whole batch: with a batch of 95 it takes 95 credits and keeps 94
    // after this slot. Fewer credits than a batch count as none.
    if (!*avail) {
        int old = atomic_read(&ctx->free_credits);
        do {
            if (old < int(ctx->credit_batch))
                return false;
        } while (!atomic_try_cmpxchg(&ctx->free_credits, &old, old - int(ctx->credit_batch)));
        *avail += ctx->credit_batch;
    }
    *avail -= 1;
    return true;
}

void aio_slots_put(kioctx* ctx, unsigned n)
{
    irq_save_guard irq;
    unsigned* avail = ctx->slots_cpu;
    *avail += n;
    // Keeps less than two batches locally. With a batch of 95, a count of 200 becomes 105 and
    // free_credits gains 95.
    while (*avail >= ctx->credit_batch * 2) {
        *avail -= ctx->credit_batch;
        atomic_add(int(ctx->credit_batch), &ctx->free_credits);
    }
}

// Called with post_lock held. With 383 slots, head 380 and tail 5, the ring holds 383 - 375 = 8
// events; if 10 credits are pending, 2 are returned. Whatever head says, no more than
// pending_credits can come back.
void aio_slots_refill(kioctx* ctx, unsigned head, unsigned tail)
{
    head %= ctx->nr_events;
    unsigned in_ring = head <= tail ? tail - head : ctx->nr_events - (head - tail);
    if (in_ring < ctx->pending_credits) {
        unsigned consumed = ctx->pending_credits - in_ring;
        ctx->pending_credits -= consumed;
        aio_slots_put(ctx, consumed);
    }
}

// User space can consume events by moving head without a system call, so their slots are collected
// here, when a submission runs short.
void aio_slots_refill_on_submit(kioctx* ctx)
{
    spin_lock_irqsave_guard g(&ctx->post_lock);
    if (ctx->pending_credits) {
        unsigned head = READ_ONCE(aio_ring_header_of(ctx)->head);
        aio_slots_refill(ctx, head, ctx->tail);
    }
}

// ---- events ----

void aio_post_event(aio_kiocb* req)
{
    kioctx* ctx = req->ki_ctx;
    {
        spin_lock_irqsave_guard g(&ctx->post_lock);
        unsigned tail = ctx->tail;
        // With 128 events to a page, tail 127 gives position 128, the first slot of page 1.
        unsigned pos = tail + 1;  // the header occupies the first slot-sized space
        if (++tail >= ctx->nr_events)
            tail = 0;
        page* pg = ctx->page_array[pos / AIO_EVENTS_PER_PAGE];
        auto* ev = static_cast<aio_event*>(kmap_atomic(pg)) + pos % AIO_EVENTS_PER_PAGE;
        *ev = req->ki_res;
        kunmap_atomic(ev);
        flush_dcache_page(pg);

        // Posting goes by this private tail, since user space can overwrite the one in the ring.
        ctx->tail = tail;
        aio_ring_header* ring = aio_ring_header_of(ctx);
        unsigned head = READ_ONCE(ring->head);
        WRITE_ONCE(ring->tail, tail);
        flush_dcache_page(ctx->page_array[0]);

        ctx->pending_credits++;
        // A single pending event is the one just posted, so there would be nothing to give back.
        if (ctx->pending_credits > 1)
            aio_slots_refill(ctx, head, tail);
    }
    if (req->ki_eventfd)
        eventfd_signal(req->ki_eventfd, 1);
    if (waitqueue_active(&ctx->wait))
        wake_up_all(&ctx->wait);
}

long aio_reap_ring(kioctx* ctx, aio_event __user* events, long max)
{
    // Admits one reader at a time and keeps aio_ring_page_migrate from replacing pages during the
    // copy.
    mutex_guard m(&ctx->ring_lock);
    aio_ring_header* ring = aio_ring_header_of(ctx);
    unsigned head = READ_ONCE(ring->head);
    unsigned tail = READ_ONCE(ring->tail);
    if (head == tail)
        return 0;
    unsigned n = ctx->nr_events;
    head %= n;
    tail %= n;
    long copied = 0;
    // Each run ends at the tail, the ring's end, max or a page boundary, whichever is nearest.
    // With 128 events to a page, head 120 and tail 300, the first run is 128 - 121 = 7 events.
    while (copied < max && head != tail) {
        unsigned avail = (head <= tail ? tail : n) - head;
        if (long(avail) > max - copied)
            avail = unsigned(max - copied);
        unsigned page_left = AIO_EVENTS_PER_PAGE - (head + 1) % AIO_EVENTS_PER_PAGE;
        if (avail > page_left)
            avail = page_left;
        unsigned pos = head + 1;
        page* pg = ctx->page_array[pos / AIO_EVENTS_PER_PAGE];
        auto* ev = static_cast<aio_event*>(kmap(pg)) + pos % AIO_EVENTS_PER_PAGE;
        unsigned long left = user_copy_out(events + copied, ev, avail * sizeof(aio_event));
        kunmap(pg);
        // The ring's head has not moved yet, so events copied by earlier runs of this call also
        // stay in the ring for the next one.
        if (left)
            return -EFAULT;
        copied += avail;
        head = (head + avail) % n;
    }
    WRITE_ONCE(ring->head, head);
    flush_dcache_page(ctx->page_array[0]);
    return copied;
}

}  // namespace varnu

// The AIO tests' fixture: a ramfs instance with a descriptor table (the files to read and
// write), an address space of the test's own whose ring mappings land in a window of host
// memory at a low address, and checks at the end that every page, allocation and request
// came back and that the system-wide count of requested events is what it was.
//
// The host has no MMU to show the ring pages at the mapping's address, so the fixture plays
// its part: before each system call it copies the kernel's ring pages into the window (what
// user space would read there), and a user store to head goes to the kernel's page 0.
#pragma once

#include "../fileio/fileio_fixture.h"

#include <cstring>
#include <vector>

#include <host_hooks.h>
#include <host_uaccess.h>
#include <uapi/varnu/aio_abi.h>
#include <varnu/aio.h>
#include <varnu/anon_inodes.h>
#include <varnu/eventfd.h>
#include <varnu/fdtable.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/mmap_create.h>
#include <varnu/pagemap.h>
#include <varnu/workqueue.h>

#include "../../../fs/aio_internal.h"

namespace varnu::aio_test {

// Where the test's ring mappings are placed: a host mapping at a low address, so that the
// addresses pass the user-address checks of the mapping code and fit the 32-bit fields of
// the request record. The first candidate free in this process is taken (the sanitizer's
// shadow memory occupies different ranges in 32- and 64-bit processes).
constexpr unsigned long WINDOW_SIZE = 0x01000000ul;
inline unsigned long window_base;

// Ring mappings take the lower half, the cases' user buffers the upper half.
inline unsigned long window_next;
inline unsigned long data_next;
inline unsigned long data_base() { return window_base + WINDOW_SIZE / 2; }

inline unsigned long window_chooser(filp*, unsigned long, unsigned long len, unsigned long, unsigned long)
{
    if (window_next + len > data_base())
        return static_cast<unsigned long>(-ENOMEM);
    unsigned long at = window_next;
    window_next += (len + 4095) & ~4095ul;
    return at;
}

// The window's address (user_window.cpp), or 0 when no candidate was free.
unsigned long map_user_window(unsigned long size);

inline bool window_ready()
{
    static const bool ok = (window_base = map_user_window(WINDOW_SIZE)) != 0;
    return ok;
}

// n zeroed objects of user memory below 4 GiB.
template <typename T>
T* user_mem(size_t n = 1)
{
    unsigned long at = (data_next + 15) & ~15ul;
    data_next = at + n * sizeof(T);
    EXPECT_LE(data_next, window_base + WINDOW_SIZE);
    memset(reinterpret_cast<void*>(at), 0, n * sizeof(T));
    return reinterpret_cast<T*>(at);
}

// The record of a request, built field by field.
inline aio_request rw_request(int op, int fd, void* buf, u64 nbytes, s64 offset, u64 data = 0)
{
    aio_request r{};
    r.data = data;
    r.opcode = u16(op);
    r.fildes = u32(fd);
    r.buf = u64(reinterpret_cast<uintptr_t>(buf));
    r.nbytes = nbytes;
    r.offset = offset;
    return r;
}

inline aio_request poll_request(int fd, u64 events, u64 data = 0)
{
    aio_request r{};
    r.data = data;
    r.opcode = AIO_OP_POLL;
    r.fildes = u32(fd);
    r.buf = events;
    return r;
}

struct AioTest : fileio_test::fileio_fixture {
    mm_struct mm{};
    mm_struct* saved_mm = nullptr;
    unsigned long total_before = 0;
    unsigned long limit_before = 0;

    void SetUp() override
    {
        ASSERT_TRUE(window_ready());
        // The internal mounts and caches stay for the whole run: made before the case's
        // counts start, on the file-system core the ramfs fixture sets up each time.
        static const bool once = [] {
            host::mm_boot();
            if (dcache_init(8) || namei_init() || mnt_init_cache() || fs_info_init())
                return false;
            radix_tree_cache_init();
            workqueue_host_setup();
            if (!inode_cachep)
                inode_cache_init();
            wait_bit_init();
            anon_inode_init();
            cred_cache_init();
            return aio_subsystem_init() == 0;
        }();
        ASSERT_TRUE(once);
        fileio_fixture::SetUp();

        window_next = window_base;
        data_next = data_base();
        ASSERT_TRUE(host::mm_record_init(mm));
        spin_lock_init(&mm.ioctx_lock);
        mm.ioctx_table = nullptr;
        mm.mmap_base = window_base;
        mm.get_unmapped_area = window_chooser;
        saved_mm = current->mm;
        current->mm = &mm;
        total_before = aio_event_total;
        limit_before = aio_event_limit;
    }

    void TearDown() override
    {
        // The host cannot sleep: the contexts left are killed and their requests finished
        // before the teardown, which then has nothing to wait for.
        aio_context_table* t = mm.ioctx_table;
        for (unsigned i = 0; t && i < t->nr; i++) {
            if (kioctx* ctx = t->table[i]) {
                ctx->map_length = 0;
                (void)aio_context_kill(&mm, ctx, nullptr);
            }
        }
        settle_all();
        aio_mm_teardown(&mm);
        settle_all();
        EXPECT_EQ(aio_event_total, total_before) << "aio-nr not given back";
        aio_event_limit = limit_before;
        host::mm_record_exit(mm);
        current->mm = saved_mm;
        settle_all();
        fileio_fixture::TearDown();
    }

    // Grace periods, queued work and deferred file releases, until nothing is left.
    static void settle_all()
    {
        for (int i = 0; i < 4; i++) {
            task_work_run_all();
            flush_delayed_fput();
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    // ---- the context as user space holds it ----

    // io_setup: the identifier, or 0 with the error in *err.
    unsigned long setup(unsigned nr, long* err = nullptr)
    {
        unsigned long id = 0;
        long r = aio_context_create(nr, &id);
        if (err)
            *err = r;
        else
            EXPECT_EQ(r, 0) << "io_setup(" << nr << ")";
        mirror();
        return r ? 0 : id;
    }

    // io_destroy as the system call makes it, except that the host cannot sleep: the grace
    // periods and work that finish the requests run first, and the destroyer must have been
    // released by then. The kill's result.
    long destroy(unsigned long id)
    {
        mirror();
        kioctx* ctx = aio_context_lookup(id);
        if (!ctx)
            return -EINVAL;
        ctx_destroy_waiter wait;
        atomic_set(&wait.count, 1);
        init_completion(&wait.comp);
        int ret = aio_context_kill(current->mm, ctx, &wait);
        aio_context_put(ctx);
        settle_all();
        if (!ret)
            EXPECT_TRUE(completion_done(&wait.comp)) << "the destroyer was not released";
        return ret;
    }

    // The context behind an identifier, without keeping a reference (the test's own calls
    // keep it alive).
    kioctx* ctx_of(unsigned long id)
    {
        mirror();
        kioctx* ctx = aio_context_lookup(id);
        if (ctx)
            aio_context_put(ctx);
        return ctx;
    }

    // What the shared mapping would show: every live ring's pages at their user address.
    void mirror()
    {
        aio_context_table* t = mm.ioctx_table;
        for (unsigned i = 0; t && i < t->nr; i++) {
            kioctx* ctx = t->table[i];
            if (!ctx || !ctx->map_length)
                continue;
            for (int p = 0; p < ctx->page_count; p++)
                memcpy(reinterpret_cast<void*>(ctx->map_address + static_cast<unsigned long>(p) * 4096),
                       page_address(ctx->page_array[p]), 4096);
        }
    }

    static aio_ring_header* user_ring(unsigned long id) { return reinterpret_cast<aio_ring_header*>(id); }

    // A user-space store to head through the mapping.
    void user_set_head(unsigned long id, unsigned head)
    {
        kioctx* ctx = ctx_of(id);
        ASSERT_NE(ctx, nullptr);
        aio_ring_header_of(ctx)->head = head;
        mirror();
    }

    // ---- system calls as user space makes them ----

    long submit(unsigned long id, std::vector<aio_request*> reqs)
    {
        mirror();
        std::vector<aio_request*> ptrs(reqs);
        long r = aio_submit(id, long(ptrs.size()), ptrs.data());
        mirror();
        return r;
    }
    long submit_one(unsigned long id, aio_request* r) { return submit(id, {r}); }

    long getevents(unsigned long id, long min_nr, long nr, aio_event* out, bool zero_timeout = true)
    {
        mirror();
        timespec32_record zero{0, 0};
        long r = aio_getevents(id, min_nr, nr, out, zero_timeout ? &zero : nullptr);
        mirror();
        return r;
    }

    // Every event the ring holds now (up to 1024).
    std::vector<aio_event> reap(unsigned long id)
    {
        std::vector<aio_event> ev(1024);
        long n = getevents(id, 0, long(ev.size()), ev.data());
        EXPECT_GE(n, 0);
        ev.resize(n > 0 ? size_t(n) : 0);
        return ev;
    }

    long cancel(unsigned long id, aio_request* r)
    {
        mirror();
        aio_event ignored{};
        long ret = aio_cancel(id, r, &ignored);
        mirror();
        return ret;
    }

    // Free slots of the context: the shared count plus the per-CPU one.
    static unsigned free_slots(kioctx* ctx) { return unsigned(atomic_read(&ctx->free_credits)) + *ctx->slots_cpu; }
};

}  // namespace varnu::aio_test

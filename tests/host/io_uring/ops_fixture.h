// The operation tests' fixture: a ramfs instance with files in the descriptor table, pipes, and
// an io_uring instance made by system call 425, driven as a program drives it: entries written
// into the shared SQ, system call 426, completion entries read from the shared CQ. Work queues
// run only when a case says so, so that what was done inline and what went to a worker shows.
// Every case must give back every request, file and page by its end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../fs_context/file_caches.h"
#include "../ramfs/ramfs_fixture.h"

#include <host_hooks.h>
#include <host_mm_fixture.h>
#include <host_uaccess.h>


#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/io_uring.h>
#include <uapi/varnu/resource.h>
#include <varnu/cred.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/read_write.h>
#include <varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/task_work.h>
#include <varnu/anon_inodes.h>
#include <varnu/io_uring.h>
#include <varnu/bvec.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/slab.h>
#include <varnu/pipe.h>
#include <varnu/workqueue.h>

#include "../../../fs/io_uring/internal.h"
#include "../../../fs/io_uring/request.h"
#include "ring_socket.h"

namespace varnu::uring_ops_test {

struct completion_entry {
    u64 tag;
    int res;
    bool operator==(const completion_entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const completion_entry& c)
{
    return os << "{tag " << c.tag << ", res " << c.res << "}";
}

using host::fault_window;

struct ring_fixture : ramfs_test::ramfs_fixture {
    files_table* saved_files = nullptr;
    rlimit saved_fsize{};
    int ring_fd = -1;
    uring_instance* ctx = nullptr;
    uring_params params{};
    // The creator's address space, which workers borrow: the fixture holds one user and two
    // references (its own and the task's active one), so that nothing here frees it.
    mm_struct creator_mm;
    mm_struct* saved_mm = nullptr;
    mm_struct* saved_active_mm = nullptr;

    // What start-up makes once and keeps, made before the first case so that no case counts
    // it: the caches and internal mounts, and the shared worker pools the first instance's
    // work queues create.
    static void SetUpTestSuite()
    {
        static const bool once = [] {
            page_table_caches_init();
            vma_records_cache_init();
            anon_vma_init();
            if (!ctx_test::file_caches_ready())
                return false;
            fcntl_cache_init();
            if (dcache_init(8) || namei_init() || mnt_init_cache() || fs_info_init())
                return false;
            radix_tree_cache_init();
            workqueue_host_setup();
            if (!inode_cachep)
                inode_cache_init();
            wait_bit_init();
            anon_inode_init();
            // Start-up makes the request cache; the host build has no initcalls.
            if (!uring_req_cachep)
                uring_req_cachep = kmem_cache_create("io_kiocb", sizeof(io_kiocb), 0, 0, nullptr);
            if (!uring_req_cachep || init_pipe_fs() || !uringtest::ring_socket_layer_ready())
                return false;
            files_table* saved = current->files;
            current->files = alloc_files_table();
            uring_params p{};
            long fd = uring_create(1, &p);
            bool ok = fd >= 0 && sys_close(unsigned(fd)) == 0;
            exit_task_files(current);
            current->files = saved;
            task_work_run_all();
            flush_delayed_fput();
            run_workers();
            return ok;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        ramfs_fixture::SetUp();
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        saved_fsize = current->signal->rlim[RLIMIT_FSIZE];
        ASSERT_TRUE(host::mm_record_init(creator_mm));
        atomic_set(&creator_mm.mm_users, 1);
        atomic_set(&creator_mm.mm_count, 2);
        saved_mm = current->mm;
        saved_active_mm = current->active_mm;
        current->mm = &creator_mm;
        current->active_mm = &creator_mm;
    }

    void TearDown() override
    {
        run_workers();
        if (ring_fd >= 0)
            EXPECT_EQ(sys_close(unsigned(ring_fd)), 0);
        task_work_run_all();
        flush_delayed_fput();
        run_workers();
        EXPECT_EQ(atomic_read(&creator_mm.mm_users), 1) << "a worker kept the address space";
        EXPECT_EQ(atomic_read(&creator_mm.mm_count), 2) << "the instance kept the address space";
        current->mm = saved_mm;
        current->active_mm = saved_active_mm;
        host::mm_record_exit(creator_mm);
        current->signal->rlim[RLIMIT_FSIZE] = saved_fsize;
        exit_task_files(current);
        current->files = saved_files;
        task_work_run_all();
        flush_delayed_fput();
        ramfs_fixture::TearDown();
    }

    // Runs every queued work item (workers, deferred frees) until none is left.
    static void run_workers()
    {
        for (int i = 0; i < 4; i++) {
            workqueue_host_run_pending();
            rcu_barrier();
        }
    }

    void make_ring(u32 entries, u32 flags = 0)
    {
        params = {};
        params.flags = flags;
        ring_fd = int(uring_create(entries, &params));
        ASSERT_GE(ring_fd, 0);
        ctx = static_cast<uring_instance*>(file_of(ring_fd)->private_data);
        ASSERT_NE(ctx, nullptr);
    }

    uring_rings* rings() { return ctx->rings; }

    // Fills the next SQ slot (its index array entry names the slot itself) and moves the tail.
    uring_sqe* queue(u8 op, int fd, u64 tag)
    {
        u32 tail = rings()->sq_tail;
        u32 slot = tail & ctx->sq_size_mask;
        uring_sqe* sqe = &ctx->sqe_array[slot];
        memset(sqe, 0, sizeof *sqe);
        sqe->opcode = op;
        sqe->fd = fd;
        sqe->user_tag = tag;
        ctx->sq_index_array[slot] = slot;
        rings()->sq_tail = tail + 1;
        return sqe;
    }

    uring_sqe* queue_rw(u8 op, int fd, u64 tag, const iovec* iov, u32 nr, u64 off = 0)
    {
        uring_sqe* sqe = queue(op, fd, tag);
        sqe->addr = reinterpret_cast<uintptr_t>(iov);
        sqe->len = nr;
        sqe->off = off;
        return sqe;
    }

    long enter(u32 submit, u32 wait = 0, u32 flags = 0)
    {
        return uring_enter_call(unsigned(ring_fd), submit, wait, flags, nullptr, 0);
    }

    // Takes every published completion entry.
    std::vector<completion_entry> reap()
    {
        std::vector<completion_entry> out;
        uring_cqe* cqes = uring_rings_cqes(rings());
        while (rings()->cq_head != rings()->cq_tail) {
            const uring_cqe& c = cqes[rings()->cq_head & ctx->cq_size_mask];
            EXPECT_EQ(c.flags, 0u);
            out.push_back({c.user_tag, c.res});
            rings()->cq_head++;
        }
        return out;
    }

    // A registered buffer as registration leaves it (pinned pages as segments, the first
    // starting first_offset into its page), built from fresh pages: the host build has no user
    // pages to pin. The instance owns the pages from then on. Workers reach registered
    // buffers without the creator's address space, which is what lets the cases below run
    // reads and writes in workers over the host's addresses. Returns the buffer's address.
    u64 add_buffer(size_t first_offset, size_t len)
    {
        const u64 ubuf = 0x10000000 + first_offset;
        size_t pages = (first_offset + len + 4095) / 4096;
        auto* buf = static_cast<uring_mapped_buffer*>(kcalloc(1, sizeof(uring_mapped_buffer), GFP_KERNEL));
        auto* segs = static_cast<bvec*>(kcalloc(pages, sizeof(bvec), GFP_KERNEL));
        EXPECT_TRUE(buf && segs);
        size_t left = len;
        for (size_t i = 0; i < pages; i++) {
            segs[i].page = alloc_page(GFP_KERNEL);
            EXPECT_NE(segs[i].page, nullptr);
            segs[i].offset = i ? 0 : unsigned(first_offset);
            segs[i].len = unsigned(std::min<size_t>(left, 4096 - segs[i].offset));
            memset(page_address(segs[i].page), '.', 4096);
            left -= segs[i].len;
        }
        buf->ubuf = ubuf;
        buf->len = len;
        buf->bvecs = segs;
        buf->nr_bvecs = u32(pages);
        if (ctx->charge_memory)
            EXPECT_EQ(uring_account_mem(ctx->user, pages), 0);
        EXPECT_EQ(ctx->fixed_buffers, nullptr) << "one buffer per case";
        ctx->fixed_buffers = buf;
        ctx->fixed_buffer_count = 1;
        return ubuf;
    }
    // Bytes of the registered buffer from its address `at` on.
    std::string buffer_bytes(u64 at, size_t n)
    {
        const uring_mapped_buffer* buf = &ctx->fixed_buffers[0];
        std::string out;
        size_t skip = size_t(at - buf->ubuf);
        for (u32 i = 0; i < buf->nr_bvecs && out.size() < n; i++) {
            const bvec& b = buf->bvecs[i];
            const char* p = static_cast<const char*>(page_address(b.page)) + b.offset;
            for (unsigned k = 0; k < b.len && out.size() < n; k++) {
                if (skip)
                    skip--;
                else
                    out.push_back(p[k]);
            }
        }
        return out;
    }
    uring_sqe* queue_fixed(u8 op, int fd, u64 tag, u64 addr, u32 len, u64 off = 0)
    {
        uring_sqe* sqe = queue(op, fd, tag);
        sqe->addr = addr;
        sqe->len = len;
        sqe->off = off;
        return sqe;
    }

    int pipe_fds[2] = {-1, -1};
    void make_pipe(int flags = O_NONBLOCK) { ASSERT_EQ(sys_pipe2(pipe_fds, flags), 0); }

    // Creates the regular file `name` in the root when missing and opens it: the descriptor.
    int open_file(const char* name, int flags = O_RDWR)
    {
        dentry* d = child(root, name);
        bool exists = d->d_inode != nullptr;
        dput(d);
        if (!exists)
            EXPECT_EQ(create(root, name), 0);
        d = child(root, name);
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        if (IS_ERR(f)) {
            ADD_FAILURE() << PTR_ERR(f);
            return -1;
        }
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        return fd;
    }
    static filp* file_of(int fd)
    {
        filp* f = fget(unsigned(fd));
        fput(f);  // the table still holds it
        return f;
    }
    static long pwrite(int fd, const std::string& s, s64 pos)
    {
        return sys_pwrite64(unsigned(fd), s.data(), s.size(), pos);
    }
    static std::string pread(int fd, size_t n, s64 pos)
    {
        std::string buf(n, '\xee');
        long r = sys_pread64(unsigned(fd), buf.data(), n, pos);
        return r > 0 ? buf.substr(0, size_t(r)) : std::string();
    }

    int file_with(const char* name, const std::string& data, int flags = O_RDWR)
    {
        int fd = open_file(name, flags);
        EXPECT_GE(fd, 0);
        if (!data.empty())
            EXPECT_EQ(pwrite(fd, data, 0), long(data.size()));
        return fd;
    }
};

}  // namespace varnu::uring_ops_test

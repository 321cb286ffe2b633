// The workers: a punted read runs with the creator's address space and completes; without
// that address space (the creator exited) it completes with -EFAULT; cancelled before it
// ran, with -ECANCELED; a dying process's close cancels its own requests. Reads that continue
// the stream a worker runs join that worker; the sequential note's rule for what continues.
//
// Work items run when the test asks (workqueue_host_run_pending), in the test's own task.
#include "uring_fixture.h"

#include <host_hooks.h>
#include <varnu/refcount.h>
#include <varnu/sched/mm.h>
#include <varnu/slab.h>
#include <varnu/uio.h>

#include "../../../fs/io_uring/request.h"

namespace varnu {

namespace {

using uringtest::UringTest;

// An address space for workers to borrow: only its counts are used. Held by the test (two
// users), so the workers' user references never release it. A worker that borrows it drops
// its task's reference on the space loaded before (a kernel thread's active one), so the test
// lends its task such a reference first and takes it back after.
struct LoanedMm {
    mm_struct mm{};
    mm_struct* saved_active = nullptr;
    explicit LoanedMm(int users)
    {
        atomic_set(&mm.mm_users, users);
        atomic_set(&mm.mm_count, 1);
        saved_active = current->active_mm;
        if (saved_active)
            mmgrab(saved_active);
    }
    ~LoanedMm()
    {
        if (current->active_mm == &mm) {
            // Left loaded, as a kernel thread leaves it: the task gets its own back.
            current->active_mm = saved_active;
            atomic_dec(&mm.mm_count);
        } else if (saved_active) {
            mmdrop(saved_active);
        }
    }
};

struct AsyncTest : UringTest {
    int ring = -1;
    int pipe_fd = -1;
    uring_instance* ctx = nullptr;
    char buf[16] = {};
    iovec iov = {buf, sizeof buf};

    static void SetUpTestSuite()
    {
        UringTest::SetUpTestSuite();
        ASSERT_EQ(uring_subsystem_init(), 0);
    }

    void SetUp() override
    {
        UringTest::SetUp();
        ring = setup(8);
        ASSERT_GE(ring, 0);
        ctx = instance(ring);
        make(0);  // a blocking pipe: reads of it always go to a worker
        pipe_fd = get_unused_fd_flags(0);
        ASSERT_GE(pipe_fd, 0);
        fd_install(unsigned(pipe_fd), get_file(files[0]));
    }

    void TearDown() override
    {
        workqueue_host_run_pending();
        ctx->poll_mm = nullptr;  // a loaned one is the test's
        if (ring >= 0)
            close_fd(ring);
        if (pipe_fd >= 0)
            close_fd(pipe_fd);
        UringTest::TearDown();
    }

    // Puts one entry in the SQ and submits it with the enter call.
    void submit(u8 op, int fd, u64 addr, u32 len, u64 tag)
    {
        uring_rings* r = ctx->rings;
        u32 tail = r->sq_tail;
        uring_sqe* sqe = &ctx->sqe_array[tail & ctx->sq_size_mask];
        *sqe = {};
        sqe->opcode = op;
        sqe->fd = fd;
        sqe->addr = addr;
        sqe->len = len;
        sqe->user_tag = tag;
        ctx->sq_index_array[tail & ctx->sq_size_mask] = u32(sqe - ctx->sqe_array);
        r->sq_tail = tail + 1;
        ASSERT_EQ(uring_enter_call(unsigned(ring), 1, 0, 0, nullptr, 0), 1);
    }
    void submit_read(u64 tag) { submit(URING_OP_READV, pipe_fd, reinterpret_cast<u64>(&iov), 1, tag); }

    // The completions posted so far, consumed.
    std::vector<std::pair<u64, s32>> reap()
    {
        std::vector<std::pair<u64, s32>> out;
        uring_rings* r = ctx->rings;
        for (; r->cq_head != r->cq_tail; r->cq_head++) {
            uring_cqe* c = &uring_rings_cqes(r)[r->cq_head & ctx->cq_size_mask];
            out.emplace_back(c->user_tag, c->res);
        }
        return out;
    }
    using events = std::vector<std::pair<u64, s32>>;
};

TEST_F(AsyncTest, APuntedReadRunsInAWorkerOnTheCreatorsAddressSpace)
{
    LoanedMm loan(2);
    ctx->poll_mm = &loan.mm;
    ASSERT_EQ(put("hello"), 5);
    submit_read(7);
    EXPECT_EQ(reap(), events{}) << "a read of a pipe is never tried inline";
    EXPECT_FALSE(list_empty(&ctx->worker_requests));
    workqueue_host_run_pending();
    EXPECT_EQ(reap(), (events{{7, 5}}));
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_TRUE(list_empty(&ctx->worker_requests));
    EXPECT_EQ(atomic_read(&loan.mm.mm_users), 2) << "the borrowed address space is given back";
    EXPECT_EQ(current->mm, nullptr);
}

TEST_F(AsyncTest, WithoutTheCreatorsAddressSpaceTheReadFaults)
{
    LoanedMm gone(0);  // the creator exited: no users left
    ctx->poll_mm = &gone.mm;
    ASSERT_EQ(put("hello"), 5);
    submit_read(8);
    workqueue_host_run_pending();
    EXPECT_EQ(reap(), (events{{8, -EFAULT}}));
    EXPECT_EQ(get(5), "hello") << "nothing was read";
}

TEST_F(AsyncTest, ARequestCancelledBeforeItRanCompletesCancelled)
{
    LoanedMm loan(2);
    ctx->poll_mm = &loan.mm;
    ASSERT_EQ(put("hello"), 5);
    submit_read(9);
    uring_cancel_async(ctx, nullptr);
    workqueue_host_run_pending();
    EXPECT_EQ(reap(), (events{{9, -ECANCELED}}));
    EXPECT_EQ(get(5), "hello");
}

TEST_F(AsyncTest, ADyingProcessClosingTheInstanceCancelsItsRequests)
{
    LoanedMm loan(2);
    ctx->poll_mm = &loan.mm;
    ASSERT_EQ(put("hello"), 5);
    submit_read(10);
    // A second descriptor, so that this close is not the last one.
    int dup = int(sys_dup(unsigned(ring)));
    ASSERT_GE(dup, 0);
    current->flags |= PF_EXITING;
    EXPECT_EQ(sys_close(unsigned(dup)), 0);
    current->flags &= ~PF_EXITING;
    settle();
    workqueue_host_run_pending();
    EXPECT_EQ(reap(), (events{{10, -ECANCELED}}));

    // A living process's close leaves them alone.
    submit_read(11);
    dup = int(sys_dup(unsigned(ring)));
    ASSERT_GE(dup, 0);
    close_fd(dup);
    workqueue_host_run_pending();
    EXPECT_EQ(reap(), (events{{11, 5}}));
}

// A request as submission leaves it for punting: a private entry copy, both references, the
// file referenced.
io_kiocb* punt_ready_read(uring_instance* ctx, filp* file, int fd, iovec* iov, u64 tag, s64 pos)
{
    auto* req = static_cast<io_kiocb*>(kmem_cache_zalloc(uring_req_cachep, GFP_KERNEL));
    if (!req)
        return nullptr;
    req->ctx = ctx;
    list_init(&req->list);
    list_init(&req->linked_requests);
    list_init(&req->worker_requests);
    refcount_set(&req->refs, 2);
    percpu_ref_get(&ctx->refs);
    auto* sqe = reinterpret_cast<uring_sqe*>(req->sqe_copy);
    sqe->opcode = URING_OP_READV;
    sqe->fd = fd;
    sqe->addr = reinterpret_cast<u64>(iov);
    sqe->len = 1;
    sqe->off = u64(pos);
    sqe->user_tag = tag;
    req->submit.sqe = sqe;
    req->submit.opcode = URING_OP_READV;
    req->submit.has_user_mm = true;
    req->user_tag = tag;
    req->rw.ki_filp = get_file(file);
    req->rw.ki_pos = pos;
    return req;
}

TEST_F(AsyncTest, ReadsContinuingAStreamJoinTheWorkerRunningIt)
{
    LoanedMm loan(2);
    ctx->poll_mm = &loan.mm;
    ASSERT_EQ(put("abcdefgh"), 8);
    char b1[4], b2[4];
    iovec v1 = {b1, 4}, v2 = {b2, 4};
    uring_async_list* reads = &ctx->async_seq_lists[0];
    io_kiocb* first = punt_ready_read(ctx, files[0], pipe_fd, &v1, 1, 0);
    io_kiocb* second = punt_ready_read(ctx, files[0], pipe_fd, &v2, 2, 65536);
    ASSERT_TRUE(first && second);
    {
        mutex_guard m(&ctx->uring_lock);
        uring_async_note(0, first, 65536);
        uring_punt(ctx, first, &first->submit);
        uring_async_note(0, second, 65536);
        EXPECT_NE(second->flags & URING_REQ_SEQUENTIAL, 0u);
        uring_punt(ctx, second, &second->submit);
    }
    EXPECT_EQ(atomic_read(&reads->cnt), 1) << "one worker for both";
    EXPECT_FALSE(list_empty(&reads->list)) << "the second waits for the first one's worker";
    workqueue_host_run_pending();
    EXPECT_EQ(reap(), (events{{1, 4}, {2, 4}}));
    EXPECT_EQ(std::string(b1, 4) + std::string(b2, 4), "abcdefgh") << "run in order";
    EXPECT_EQ(atomic_read(&reads->cnt), 0);
    EXPECT_TRUE(list_empty(&reads->list));
}

TEST_F(AsyncTest, TheSequentialNoteFollowsOneFilesStream)
{
    filp* other = files[1];
    struct Step {
        const char* what;
        filp* file;
        s64 pos;
        size_t len;
        bool sequential;
        u32 start_after;
        size_t length_after;
    };
    const Step steps[] = {
        {"first read starts tracking", files[0], 8192, 4096, false, 8192, 4096},
        {"the next page continues", files[0], 12288, 4096, true, 8192, 8192},
        {"inside the range's pages", files[0], 8192 + 100, 4096, true, 8192, 12288},
        {"past the range restarts", files[0], 65536, 4096, false, 65536, 4096},
        {"another file restarts", other, 69632, 4096, false, 69632, 4096},
        {"back on the first file restarts", files[0], 73728, 4096, false, 73728, 4096},
        {"the window caps the stream", files[0], 73728 + 4096, 0x100000, false, 77824, 0x100000},
    };
    uring_async_list* l = &ctx->async_seq_lists[0];
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        io_kiocb req{};
        req.ctx = ctx;
        req.rw.ki_filp = s.file;
        req.rw.ki_pos = s.pos;
        uring_async_note(0, &req, s.len);
        EXPECT_EQ((req.flags & URING_REQ_SEQUENTIAL) != 0, s.sequential);
        EXPECT_EQ(l->file, s.file);
        EXPECT_EQ(l->range_start, s.start_after);
        EXPECT_EQ(l->range_length, s.length_after);
    }
    EXPECT_EQ(ctx->async_seq_lists[1].file, nullptr) << "writes are tracked apart";
}

}  // namespace

}  // namespace varnu

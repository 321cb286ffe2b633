// Instance set-up: the ring sizes and the offsets user space maps by, the parameter checks,
// the locked-page charge, every allocation failure of set-up, the three mapping offsets, the
// instance file's poll answer and the cancellation a dying process's close asks for.
#include "uring_fixture.h"

#include <host_cred.h>
#include <host_pages.h>
#include <uapi/varnu/poll.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/poll.h>

#include "../../../fs/io_uring/request.h"

namespace varnu {

namespace {

using uringtest::UringTest;

struct SetupTest : UringTest {
    long pages_before = 0;
    void SetUp() override
    {
        UringTest::SetUp();
        pages_before = host::pages_live();
    }
    void TearDown() override
    {
        UringTest::TearDown();
        EXPECT_EQ(host::pages_live(), pages_before) << "ring pages leaked";
    }
};

TEST_F(SetupTest, EntriesRoundUpAndTheLayoutNamesTheRingFields)
{
    struct Case {
        u32 entries, sq, cq;
    } cases[] = {{1, 1, 2}, {3, 4, 8}, {4, 4, 8}, {100, 128, 256}, {32768, 32768, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        uring_params p;
        int fd = setup(c.entries, &p);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(p.sq_size, c.sq);
        EXPECT_EQ(p.cq_size, c.cq);
        EXPECT_EQ(p.features, URING_FEAT_SINGLE_MMAP);
        EXPECT_EQ(p.sq_layout.head, 0u);
        EXPECT_EQ(p.sq_layout.tail, 4u);
        EXPECT_EQ(p.sq_layout.mask, 16u);
        EXPECT_EQ(p.sq_layout.entry_count, 24u);
        EXPECT_EQ(p.sq_layout.flags, 36u);
        EXPECT_EQ(p.sq_layout.dropped, 32u);
        EXPECT_EQ(p.sq_layout.array, 48 + 16 * c.cq);
        EXPECT_EQ(p.cq_layout.head, 8u);
        EXPECT_EQ(p.cq_layout.tail, 12u);
        EXPECT_EQ(p.cq_layout.mask, 20u);
        EXPECT_EQ(p.cq_layout.entry_count, 28u);
        EXPECT_EQ(p.cq_layout.overflow, 40u);
        EXPECT_EQ(p.cq_layout.cqes, 48u);

        // What user space reads through those offsets.
        uring_instance* ctx = instance(fd);
        ASSERT_NE(ctx, nullptr);
        auto* ring = reinterpret_cast<const u32*>(ctx->rings);
        EXPECT_EQ(ring[p.sq_layout.mask / 4], c.sq - 1);
        EXPECT_EQ(ring[p.sq_layout.entry_count / 4], c.sq);
        EXPECT_EQ(ring[p.cq_layout.mask / 4], c.cq - 1);
        EXPECT_EQ(ring[p.cq_layout.entry_count / 4], c.cq);
        EXPECT_EQ(ring[p.sq_layout.head / 4], 0u);
        EXPECT_EQ(ctx->sq_index_array, ring + p.sq_layout.array / 4);
        close_fd(fd);
    }
}

TEST_F(SetupTest, TheFileIsAnInstanceFileClosedOnExec)
{
    int fd = setup(8);
    ASSERT_GE(fd, 0);
    filp* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(uring_is_instance_file(f));
    EXPECT_EQ(f->f_flags & O_ACCMODE, unsigned(O_RDWR));
    EXPECT_TRUE(current->files->fdt->close_on_exec[fd / 32] & (1u << (fd % 32)));
    fput(f);
    close_fd(fd);
}

TEST_F(SetupTest, BadParametersAreRefusedAndLeaveNothing)
{
    struct Case {
        const char* what;
        u32 entries;
        u32 flags;
        u32 poll_cpu;
        int resv_index;  // -1: none set
        bool privileged;
        int err;
    } cases[] = {
        {"no entries", 0, 0, 0, -1, true, -EINVAL},
        {"too many entries", 32769, 0, 0, -1, true, -EINVAL},
        {"reserved word 0", 8, 0, 0, 0, true, -EINVAL},
        {"reserved word 3", 8, 0, 0, 3, true, -EINVAL},
        {"unknown flag", 8, 0x8, 0, -1, true, -EINVAL},
        {"affinity without polling thread", 8, URING_SETUP_SQ_AFF, 0, -1, true, -EINVAL},
        {"affinity to a missing processor", 8, URING_SETUP_SQPOLL | URING_SETUP_SQ_AFF, 1, -1, true,
         -EINVAL},
        {"polling thread unprivileged", 8, URING_SETUP_SQPOLL, 0, -1, false, -EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::cred_scope creds;
        if (!c.privileged)
            creds.unprivileged();
        uring_params p = {};
        p.flags = c.flags;
        p.poll_cpu = c.poll_cpu;
        if (c.resv_index >= 0)
            p.resv[c.resv_index] = 1;
        EXPECT_EQ(uring_create(c.entries, &p), c.err);
        settle();
    }
    // No descriptor was left behind: the next one is still the lowest.
    int fd = setup(1);
    EXPECT_EQ(fd, 0);
    close_fd(fd);
}

TEST_F(SetupTest, UnreadableParametersFault)
{
    uring_params p = {};
    host::user_unreadable = reinterpret_cast<const char*>(&p) + 100;
    host::user_unreadable_len = 1;
    EXPECT_EQ(uring_create(8, &p), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
}

// Each allocation fails with -ENOMEM, but for the ring socket's, which the socket layer answers
// with -ENFILE (no more sockets).
TEST_F(SetupTest, EveryAllocationFailureGivesItsErrorAndLeaksNothing)
{
    int fd = -ENOMEM;
    long step = 0;
    int no_socket = 0;
    for (; step < 200 && fd < 0; step++) {
        host::alloc_fail_after = step;
        uring_params p;
        fd = setup(64, &p);
        host::alloc_fail_after = -1;
        settle();
        if (fd < 0) {
            ASSERT_TRUE(fd == -ENOMEM || fd == -ENFILE) << "step " << step << ": " << fd;
            no_socket += fd == -ENFILE;
            EXPECT_EQ(host::pages_live(), pages_before) << "step " << step;
        }
    }
    EXPECT_EQ(no_socket, 1);
    ASSERT_GE(fd, 0) << "set-up never succeeded";
    EXPECT_GT(step, 3);  // the instance, its reference count and both blocks each failed once
    close_fd(fd);
}

TEST(UringRingPages, BothBlocksRoundUpToPowersOfTwoPages)
{
    struct Case {
        u32 sq, cq;
        unsigned long pages;
    } cases[] = {
        {1, 2, 2},          // 84 bytes and 64 bytes: a page each
        {64, 128, 2},       // 2352 + 4096
        {128, 256, 4},      // 4656 -> 2 pages, 8192 -> 2 pages
        {256, 512, 8},
        {4096, 8192, 128},  // 147504 -> 36 -> 64 pages, 262144 -> 64 pages
    };
    for (const Case& c : cases)
        EXPECT_EQ(uring_ring_pages(c.sq, c.cq), c.pages) << c.sq;
}

TEST_F(SetupTest, UnprivilegedCreatorsAreChargedAgainstTheLockedMemoryLimit)
{
    host::cred_scope creds;
    creds.unprivileged();
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 64 * 1024 + locked_before * 4096;
    user_record* user = current_cred()->user;

    int a = setup(256);  // 8 pages
    ASSERT_GE(a, 0);
    EXPECT_EQ(atomic_read(&user->locked_vm), locked_before + 8);
    int b = setup(256);  // 16: exactly the limit
    ASSERT_GE(b, 0);
    EXPECT_EQ(setup(1), -ENOMEM);  // 2 more would pass it
    EXPECT_EQ(atomic_read(&user->locked_vm), locked_before + 16);
    close_fd(a);
    EXPECT_EQ(atomic_read(&user->locked_vm), locked_before + 8);
    int c = setup(1);
    EXPECT_GE(c, 0);
    close_fd(b);
    close_fd(c);
}

TEST_F(SetupTest, CreatorsThatMayLockMemoryAreNotCharged)
{
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 0;
    int fd = setup(256);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(atomic_read(&current_cred()->user->locked_vm), locked_before);
    EXPECT_FALSE(instance(fd)->charge_memory);
    close_fd(fd);
}

// A region record as mmap hands it to the file: pgoff and length set, nothing mapped.
struct FakeRegion {
    vm_area_struct vma{};
    FakeRegion(unsigned long offset, unsigned long pages)
    {
        vma.vm_start = 0x10000000;
        vma.vm_end = vma.vm_start + pages * 4096;
        vma.vm_pgoff = offset >> 12;
        vma.vm_flags = VM_SHARED | VM_READ | VM_WRITE;
    }
    // The page a fault at page index i of the region gets, referenced (null on SIGBUS).
    page* fault(unsigned long i)
    {
        vm_fault vmf{};
        vmf.vma = &vma;
        vmf.pgoff = vma.vm_pgoff + i;
        vmf.address = vma.vm_start + i * 4096;
        if (vma.vm_ops->fault(&vmf))
            return nullptr;
        return vmf.page;
    }
};

TEST_F(SetupTest, BothRingOffsetsMapTheRingAreaAndTheThirdTheEntries)
{
    uring_params p;
    int fd = setup(256, &p);  // ring area 9264 bytes: 4 pages; entries 16 KiB: 4 pages
    ASSERT_GE(fd, 0);
    filp* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    uring_instance* ctx = instance(fd);

    FakeRegion sq(URING_OFF_SQ_RING, 4), cq(URING_OFF_CQ_RING, 4), sqes(URING_OFF_SQES, 4);
    ASSERT_EQ(f->f_op->mmap(f, &sq.vma), 0);
    ASSERT_EQ(f->f_op->mmap(f, &cq.vma), 0);
    ASSERT_EQ(f->f_op->mmap(f, &sqes.vma), 0);
    for (unsigned long i = 0; i < 4; i++) {
        page* a = sq.fault(i);
        page* b = cq.fault(i);
        page* e = sqes.fault(i);
        ASSERT_TRUE(a && b && e);
        EXPECT_EQ(a, b) << "both ring offsets show one memory";
        EXPECT_EQ(a, virt_to_page(reinterpret_cast<char*>(ctx->rings) + i * 4096));
        EXPECT_EQ(e, virt_to_page(reinterpret_cast<char*>(ctx->sqe_array) + i * 4096));
        put_page(a);
        put_page(b);
        put_page(e);
    }

    FakeRegion other(0x4000000, 1), too_long(URING_OFF_SQ_RING, 5), sqes_long(URING_OFF_SQES, 5);
    EXPECT_EQ(f->f_op->mmap(f, &other.vma), -EINVAL);
    EXPECT_EQ(f->f_op->mmap(f, &too_long.vma), -EINVAL);
    EXPECT_EQ(f->f_op->mmap(f, &sqes_long.vma), -EINVAL);
    fput(f);
    close_fd(fd);
}

TEST_F(SetupTest, PollReportsCompletionsAndRoomInTheSubmissionQueue)
{
    int fd = setup(4);
    ASSERT_GE(fd, 0);
    uring_instance* ctx = instance(fd);
    auto events = [&] {
        varnu_pollfd pf = {fd, short(0xffff), 0};
        long n = sys_poll(&pf, 1, 0);
        EXPECT_EQ(n, pf.revents ? 1 : 0);
        return u16(pf.revents);
    };
    EXPECT_EQ(events(), POLLOUT | POLLWRNORM);
    ctx->cq_tail_local = 1;  // a completion posted, not yet consumed
    EXPECT_EQ(events(), POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
    ctx->rings->cq_head = 1;
    ctx->rings->sq_tail = 4;  // every slot filled, none consumed
    EXPECT_EQ(events(), 0);
    ctx->sq_head_local = 1;
    EXPECT_EQ(events(), POLLOUT | POLLWRNORM);
    close_fd(fd);
}

// Signal-driven I/O: the instance file keeps its SIGIO owners on the list completions notify,
// and drops them when asked or at the last close (the leak check).
TEST_F(SetupTest, AsyncNotificationJoinsAndLeavesTheCompletionList)
{
    static const bool fasync_ready = (fcntl_cache_init(), true);
    ASSERT_TRUE(fasync_ready);
    int fd = setup(4);
    ASSERT_GE(fd, 0);
    uring_instance* ctx = instance(fd);
    EXPECT_EQ(sys_fcntl(unsigned(fd), F_SETFL, OF_ASYNC), 0);
    EXPECT_NE(ctx->cq_async_owners, nullptr);
    EXPECT_EQ(sys_fcntl(unsigned(fd), F_SETFL, 0), 0);
    EXPECT_EQ(ctx->cq_async_owners, nullptr);
    EXPECT_EQ(sys_fcntl(unsigned(fd), F_SETFL, OF_ASYNC), 0);
    close_fd(fd);
}

// Close asks for cancellation of the worker requests of the closing process only when it is
// dying; a request in no worker yet is flagged, so that it completes as cancelled.
TEST_F(SetupTest, DyingProcessesCancelTheirOwnWorkerRequests)
{
    int fd = setup(4);
    ASSERT_GE(fd, 0);
    uring_instance* ctx = instance(fd);
    files_table* other = reinterpret_cast<files_table*>(0x1000);
    io_kiocb mine{}, theirs{};
    mine.files = current->files;
    theirs.files = other;
    list_push_back(&mine.worker_requests, &ctx->worker_requests);
    list_push_back(&theirs.worker_requests, &ctx->worker_requests);

    filp* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_op->flush(f, current->files), 0);
    EXPECT_EQ(mine.flags & URING_REQ_CANCELLED, 0u) << "a living process cancels nothing";

    current->flags |= PF_EXITING;
    EXPECT_EQ(f->f_op->flush(f, current->files), 0);
    current->flags &= ~PF_EXITING;
    EXPECT_NE(mine.flags & URING_REQ_CANCELLED, 0u);
    EXPECT_EQ(theirs.flags & URING_REQ_CANCELLED, 0u);

    uring_cancel_async(ctx, nullptr);  // teardown: everyone's
    EXPECT_NE(theirs.flags & URING_REQ_CANCELLED, 0u);

    list_unlink_init(&mine.worker_requests);
    list_unlink_init(&theirs.worker_requests);
    fput(f);
    close_fd(fd);
}

}  // namespace

}  // namespace varnu

// AIO requests: reads and writes that complete inside io_submit and ones the file completes
// later, the refusals of submission (which post nothing and give their slot back), the slot
// limit of a ring, eventfd signalling, syncs, polls (at once, on a wake-up, cancelled, and on
// files that cannot be polled this way), and the get-events checks and reaping across pages.
#include "aio_fixture.h"

#include <host_hooks.h>
#include <varnu/iocontext.h>
#include <varnu/ioprio.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>

#include <uapi/varnu/poll.h>

namespace varnu::aio_test {
namespace {

// ---- test files ----

// What a test file does with reads, per file (its private data).
struct test_file_state {
    // With this value the read stays open until ki_complete is called. Any other value is the
    // final result, and the request finishes inside io_submit.
    ssize_t read_result = -EIOCBQUEUED;  // what read_iter returns
    std::vector<kiocb*> queued;          // reads waiting for their completion
    wait_queue_head q1, q2;
    bool two_queues = false;
    // Returned as it is, without regard to the events asked for, so the tests can see that the AIO
    // code does the masking.
    u32 mask = 0;  // what poll reports
    bool cancellable = false;  // reads register a cancel function
    int cancels = 0;
    std::vector<bool> plugged;  // per read: whether a block plug was gathering it
};

// Only counts the call. The request stays in the queued list, and the test has to complete it, as
// a driver would do later from its own context.
int test_cancel(kiocb* k)
{
    static_cast<test_file_state*>(k->ki_filp->private_data)->cancels++;
    return 0;
}

ssize_t test_read_iter(kiocb* k, iov_iter* to)
{
    auto* st = static_cast<test_file_state*>(k->ki_filp->private_data);
    st->plugged.push_back(current->plug != nullptr);
    // A request with an immediate result must not be queued: the AIO code completes it on return,
    // and completing it again from the list would use a finished request.
    if (st->read_result == -EIOCBQUEUED) {
        st->queued.push_back(k);
        if (st->cancellable)
            kiocb_set_cancel_fn(k, test_cancel);
    }
    return st->read_result;
}

unsigned test_poll(filp* f, poll_table* pt)
{
    auto* st = static_cast<test_file_state*>(f->private_data);
    poll_wait(f, &st->q1, pt);
    // The second registration on one poll table is what makes a file impossible to poll through
    // AIO.
    if (st->two_queues)
        poll_wait(f, &st->q2, pt);
    // The mask is read after registering, so that an event arriving in between causes a wake-up
    // instead of being lost.
    return st->mask;
}

// There is no write_iter and no fsync here. The refused write and the refused data sync on test_fd
// depend on that, so adding either method would change their results.
const file_operations test_fops = {
    .read_iter = test_read_iter,
    .poll = test_poll,
};

struct Requests : AioTest {
    test_file_state st;
    int file_fd = -1;
    int test_fd = -1;

    void SetUp() override
    {
        AioTest::SetUp();
        init_waitqueue_head(&st.q1);
        init_waitqueue_head(&st.q2);
        file_fd = open_file("data");
        ASSERT_GE(file_fd, 0);
        // The descriptor is opened for reading and writing, so a write to it passes the mode check
        // and fails for want of a method, with -EINVAL and not -EBADF. The file points at st,
        // which lives as long as the fixture.
        test_fd = anon_inode_getfd("aio-test", &test_fops, &st, O_RDWR);
        ASSERT_GE(test_fd, 0);
    }
    void TearDown() override
    {
        // Whatever a case left queued finishes now, so that its context can go.
        complete_queued(0);
        AioTest::TearDown();
    }

    void complete_queued(long res, long res2 = 0, size_t n = ~size_t(0))
    {
        // Completes the oldest reads first, at most n of them. The default is the largest size_t
        // and so means all; n = 2 passes the test twice and stops when the third sees 0.
        while (n-- && !st.queued.empty()) {
            kiocb* k = st.queued.front();
            // The entry leaves the list before the completion runs, because the request may be
            // freed by it.
            st.queued.erase(st.queued.begin());
            k->ki_complete(k, res, res2);
        }
        // Brings the user's view of the ring up to date, so that tests can look at tail and the
        // slots right after a completion.
        mirror();
    }

    // Non-blocking, so that reading a count of zero returns an error at once instead of hanging
    // the test.
    int new_eventfd(unsigned count = 0) { return int(sys_eventfd2(count, O_NONBLOCK)); }
    u64 eventfd_count(int fd)
    {
        // Reading an eventfd also resets it, so each call reports the signals since the last one.
        // A failed read, as on a zero count, is reported as 0.
        u64 v = 0;
        long r = read_fd(unsigned(fd), reinterpret_cast<char*>(&v), sizeof(v));
        return r == 8 ? v : 0;
    }
};

TEST_F(Requests, ReadsAndWritesCompleteInsideSubmitAndReportTheirRecords)
{
    unsigned long id = setup(8);
    char* out = user_mem<char>(12);
    strcpy(out, "hello world");
    aio_request w = rw_request(AIO_OP_WRITE, file_fd, out, 11, 5, 0x1111222233334444ull);
    // Any non-zero value will do: it shows that submission overwrites the field.
    w.key = 0x1234;
    char* a = user_mem<char>(5);
    char* b = user_mem<char>(6);
    iovec* vec = user_mem<iovec>(2);
    vec[0] = {a, 5};
    vec[1] = {b, 6};
    // For a vectored read the length field holds the number of segments, here 2, and not the 11
    // bytes they add up to.
    aio_request r = rw_request(AIO_OP_READV, file_fd, vec, 2, 5, 7);

    ASSERT_EQ(submit_one(id, &w), 1);
    EXPECT_EQ(w.key, 0u) << "the kernel clears the key at submission";
    EXPECT_EQ(user_ring(id)->tail, 1u) << "posted before io_submit returned";
    ASSERT_EQ(submit_one(id, &r), 1);
    EXPECT_EQ(std::string(a, 5) + std::string(b, 6), "hello world");
    // The write began at offset 5 of an empty file, so 5 zero bytes come before the 11 written
    // ones.
    EXPECT_EQ(pread(file_fd, 16, 0), std::string(5, '\0') + "hello world");

    // The events as user space finds them in the mapping: slot i at 32 + 32 * i.
    const auto* slots = reinterpret_cast<const aio_event*>(id + 32);
    EXPECT_EQ(slots[0].data, 0x1111222233334444ull);
    EXPECT_EQ(slots[0].obj, u64(reinterpret_cast<uintptr_t>(&w)));
    EXPECT_EQ(slots[0].res, 11);
    EXPECT_EQ(slots[1].data, 7u);
    EXPECT_EQ(slots[1].res, 11);

    // The slots above were read without consuming them. Reaping returns the same two events
    // through the system call and moves head from 0 to 2.
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].obj, u64(reinterpret_cast<uintptr_t>(&w)));
    EXPECT_EQ(ev[1].obj, u64(reinterpret_cast<uintptr_t>(&r)));
    EXPECT_EQ(ev[1].res2, 0);
    EXPECT_EQ(user_ring(id)->head, 2u);
    EXPECT_TRUE(reap(id).empty());
}

TEST_F(Requests, AReadTakesItsOwnPriorityElseTheCallersContexts)
{
    unsigned long id = setup(8);
    char* buf = user_mem<char>(4);
    // The submitting task's context is swapped for one on this stack frame. It is put back
    // straight after the submission and before any assertion can leave the function, otherwise the
    // task would keep a pointer to a dead object.
    io_context* saved = current->io_context;
    io_context ioc{};
    ioc.ioprio = u16(ioprio_value(IOPRIO_CLASS_IDLE, 2));
    const struct {
        io_context* ctx;
        bool own;
        u16 want;
    } cases[] = {
        {nullptr, false, 0},
        {&ioc, false, u16(ioprio_value(IOPRIO_CLASS_IDLE, 2))},
        {&ioc, true, u16(ioprio_value(IOPRIO_CLASS_BE, 6))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        aio_request r = rw_request(AIO_OP_READ, test_fd, buf, 4, 0);
        if (c.own) {
            r.flags = AIO_FLAG_IOPRIO;
            r.reqprio = short(ioprio_value(IOPRIO_CLASS_BE, 6));
        }
        current->io_context = c.ctx;
        long n = submit_one(id, &r);
        current->io_context = saved;
        ASSERT_EQ(n, 1);
        ASSERT_EQ(st.queued.size(), 1u);
        // The request has to be looked at while it is still queued, since completing it ends its
        // life.
        EXPECT_EQ(st.queued.back()->ki_ioprio, c.want);
        complete_queued(4);
        reap(id);
    }
}

TEST_F(Requests, OnlySubmissionsOfMoreThanTwoRequestsAreIssuedUnderAPlug)
{
    unsigned long id = setup(8);
    char* buf = user_mem<char>(4);
    // An immediate result lets the reads finish inside io_submit, so nothing stays queued between
    // the two submissions.
    st.read_result = 4;
    aio_request r[3] = {rw_request(AIO_OP_READ, test_fd, buf, 4, 0), rw_request(AIO_OP_READ, test_fd, buf, 4, 0),
                        rw_request(AIO_OP_READ, test_fd, buf, 4, 0)};
    EXPECT_EQ(submit(id, {&r[0], &r[1]}), 2);
    EXPECT_EQ(st.plugged, (std::vector<bool>{false, false}));
    reap(id);
    st.plugged.clear();
    EXPECT_EQ(submit(id, {&r[0], &r[1], &r[2]}), 3);
    EXPECT_EQ(st.plugged, (std::vector<bool>{true, true, true}));
    // A plug left set would make later I/O of this task gather on a list that belongs to a
    // submission already over.
    EXPECT_EQ(current->plug, nullptr) << "the plug ends with the submission";
    reap(id);
}

TEST_F(Requests, RefusedSubmissionsPostNothingAndKeepTheirSlot)
{
    unsigned long id = setup(8);
    kioctx* ctx = ctx_of(id);
    int ro_fd = open_file("data", O_RDONLY);
    char* buf = user_mem<char>(16);
    struct Case {
        const char* what;
        aio_request req;
        long want;
    };
    auto rd = [&] { return rw_request(AIO_OP_READ, file_fd, buf, 16, 0); };
    // Takes the request by value and changes the copy, so each row starts from a valid read and
    // differs from it in just the fields named.
    auto with = [&](aio_request r, auto change) {
        change(r);
        return r;
    };
    // Which error comes back depends on how far a request gets. A descriptor that is not open
    // gives -EBADF, while an open one of the wrong kind gives -EINVAL. The data sync row starts
    // from an empty request, because the leftover buffer of rd() would be refused before the
    // missing method is noticed. Best-effort levels run from 0 to 7, so 8 is the first bad one,
    // and 0x10000 is the first poll mask that needs a 17th bit.
    const Case cases[] = {
        {"reserved2 set", with(rd(), [](aio_request& r) { r.reserved2 = 1; }), -EINVAL},
        {"buf above 32 bits", with(rd(), [](aio_request& r) { r.buf |= 1ull << 32; }), -EINVAL},
        {"nbytes above 32 bits", with(rd(), [](aio_request& r) { r.nbytes = 1ull << 32; }), -EINVAL},
        {"nbytes negative", with(rd(), [](aio_request& r) { r.nbytes = 0x80000000u; }), -EINVAL},
        {"opcode 4", with(rd(), [](aio_request& r) { r.opcode = 4; }), -EINVAL},
        {"opcode 6", with(rd(), [](aio_request& r) { r.opcode = 6; }), -EINVAL},
        {"opcode 9", with(rd(), [](aio_request& r) { r.opcode = 9; }), -EINVAL},
        {"descriptor not open", with(rd(), [](aio_request& r) { r.fildes = 99; }), -EBADF},
        {"eventfd not open",
         with(rd(), [](aio_request& r) { r.flags = AIO_FLAG_RESFD; r.resfd = 98; }), -EBADF},
        {"eventfd not an eventfd",
         with(rd(), [&](aio_request& r) { r.flags = AIO_FLAG_RESFD; r.resfd = u32(file_fd); }), -EINVAL},
        {"write on a read-only file",
         with(rd(), [&](aio_request& r) { r.opcode = AIO_OP_WRITE; r.fildes = u32(ro_fd); }), -EBADF},
        {"read without read_iter on the file",
         with(rd(), [&](aio_request& r) { r.opcode = AIO_OP_WRITE; r.fildes = u32(test_fd); }), -EINVAL},
        {"unknown per-request flag", with(rd(), [](aio_request& r) { r.req_rw_flags = 0x20; }), -EOPNOTSUPP},
        {"bad I/O priority class",
         with(rd(), [](aio_request& r) { r.flags = AIO_FLAG_IOPRIO; r.reqprio = short(5 << 13); }), -EINVAL},
        {"best-effort level 8",
         with(rd(), [](aio_request& r) { r.flags = AIO_FLAG_IOPRIO; r.reqprio = (2 << 13) | 8; }), -EINVAL},
        {"sync with a buffer", with(rd(), [](aio_request& r) { r.opcode = AIO_OP_FSYNC; }), -EINVAL},
        {"sync on a file without fsync",
         with(aio_request{}, [&](aio_request& r) { r.opcode = AIO_OP_FDSYNC; r.fildes = u32(test_fd); }), -EINVAL},
        {"poll mask above 16 bits", poll_request(test_fd, 0x10000), -EINVAL},
        {"poll with an offset", with(poll_request(test_fd, 1), [](aio_request& r) { r.offset = 1; }), -EINVAL},
        {"poll with flags", with(poll_request(test_fd, 1), [](aio_request& r) { r.req_rw_flags = 2; }), -EINVAL},
    };
    // Taken once before the loop, so that a slot lost by one row also shows in all rows after it.
    unsigned slots = free_slots(ctx);
    for (const Case& c : cases) {
        aio_request r = c.req;
        r.key = 0x55;
        EXPECT_EQ(submit_one(id, &r), c.want) << c.what;
        EXPECT_EQ(free_slots(ctx), slots) << c.what << ": the slot is given back";
    }
    EXPECT_TRUE(reap(id).empty()) << "a refused request posts no event";
    EXPECT_EQ(user_ring(id)->tail, 0u);
}

TEST_F(Requests, OutOfMemoryAtSubmissionRefusesTheRequestAndKeepsItsSlot)
{
    unsigned long id = setup(8);
    kioctx* ctx = ctx_of(id);
    unsigned slots = free_slots(ctx);
    char* buf = user_mem<char>(4);
    aio_request r = rw_request(AIO_OP_READ, file_fd, buf, 4, 0);
    // Zero lets no allocation succeed, so the request record itself fails. The value 1 used
    // further down lets the record through and fails the next allocation, the copy of the
    // credentials, which has an error of its own.
    host::alloc_fail_after = 0;
    EXPECT_EQ(submit_one(id, &r), -EAGAIN) << "no request record";
    host::alloc_fail_after = -1;
    aio_request sync{};
    sync.opcode = AIO_OP_FSYNC;
    sync.fildes = u32(file_fd);
    host::alloc_fail_after = 1;
    EXPECT_EQ(submit_one(id, &sync), -ENOMEM) << "no copy of the credentials";
    host::alloc_fail_after = -1;
    EXPECT_EQ(free_slots(ctx), slots);
    EXPECT_TRUE(reap(id).empty());
}

TEST_F(Requests, SubmissionStopsAtTheFirstRefusalAndCountsWhatWent)
{
    unsigned long id = setup(8);
    char* buf = user_mem<char>(4);
    aio_request good = rw_request(AIO_OP_READ, file_fd, buf, 4, 0, 1);
    aio_request bad = rw_request(AIO_OP_READ, 99, buf, 4, 0, 2);
    aio_request later = rw_request(AIO_OP_READ, file_fd, buf, 4, 0, 3);
    // The first refusal ends the walk. Its error is dropped because one request already went, and
    // the third request is not looked at. When the bad request comes first, as in the next call,
    // there is no count to report and its error is returned.
    EXPECT_EQ(submit(id, {&good, &bad, &later}), 1);
    EXPECT_EQ(submit(id, {&bad, &good}), -EBADF);
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data, 1u);

    EXPECT_EQ(aio_submit(id, -1, nullptr), -EINVAL);
    // The context is looked up before the array is touched, so the null pointer does not matter
    // here. With a count of 0 it is not read either.
    EXPECT_EQ(aio_submit(id + 4096, 1, nullptr), -EINVAL) << "no context there";
    EXPECT_EQ(aio_submit(id, 0, nullptr), 0);
    aio_request* ptrs[1] = {&good};
    {
        fileio_test::fault_window w(ptrs, sizeof(ptrs));
        EXPECT_EQ(aio_submit(id, 1, ptrs), -EFAULT) << "unreadable pointer array";
    }
    {
        // Now the pointer array can be read and the fault comes from the request it points to.
        fileio_test::fault_window w(&good, sizeof(good));
        EXPECT_EQ(aio_submit(id, 1, ptrs), -EFAULT) << "unreadable request";
    }
}

TEST_F(Requests, AFileThatCompletesLaterPostsFromItsCompletion)
{
    unsigned long id = setup(8);
    char* buf = user_mem<char>(8);
    aio_request r = rw_request(AIO_OP_READ, test_fd, buf, 8, 0, 9);
    ASSERT_EQ(submit_one(id, &r), 1);
    ASSERT_EQ(st.queued.size(), 1u);
    EXPECT_TRUE(reap(id).empty());
    complete_queued(42, -7);
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data, 9u);
    EXPECT_EQ(ev[0].res, 42);
    EXPECT_EQ(ev[0].res2, -7) << "the second result, sign-extended";
}

TEST_F(Requests, AReadWithACancelFunctionIsCancelledAndCompletesOnce)
{
    unsigned long id = setup(8);
    st.cancellable = true;
    char* buf = user_mem<char>(8);
    aio_request r = rw_request(AIO_OP_READ, test_fd, buf, 8, 0, 11);
    ASSERT_EQ(submit_one(id, &r), 1);
    // -EINPROGRESS is the success answer of a cancel: the function was called, and the outcome
    // will arrive as an ordinary event.
    EXPECT_EQ(cancel(id, &r), -EINPROGRESS);
    EXPECT_EQ(st.cancels, 1);
    EXPECT_EQ(cancel(id, &r), -EINVAL) << "off the list after its cancel";
    complete_queued(-ECANCELED);
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].res, -ECANCELED);

    // One still in flight when the context goes is cancelled by the last user's exit; the
    // destroyer is released once the file completes it.
    aio_request r2 = rw_request(AIO_OP_READ, test_fd, buf, 8, 0, 12);
    ASSERT_EQ(submit_one(id, &r2), 1);
    kioctx* ctx = ctx_of(id);
    ctx_destroy_waiter wait;
    // One context is being waited for. The count and the completion must be ready before the kill,
    // since the context's last step uses both.
    atomic_set(&wait.count, 1);
    init_completion(&wait.comp);
    ASSERT_EQ(aio_context_kill(&mm, ctx, &wait), 0);
    settle_all();
    // One call from the explicit cancel above and one from the teardown.
    EXPECT_EQ(st.cancels, 2);
    EXPECT_FALSE(completion_done(&wait.comp)) << "the read has not finished";
    // The unfinished read still holds the context, so this completion is what lets the teardown
    // reach its end.
    complete_queued(-ECANCELED);
    settle_all();
    EXPECT_TRUE(completion_done(&wait.comp));
}

TEST_F(Requests, RestartErrorsCompleteWithEintrAndTheSubmissionSucceeds)
{
    unsigned long id = setup(8);
    char* buf = user_mem<char>(8);
    // The system call cannot be restarted for one request while others of the same submission may
    // already be running, so the restart codes become -EINTR. -EIO is the control case and must
    // pass unchanged.
    for (ssize_t restart : {-ERESTARTSYS, -ERESTARTNOINTR, -ERESTARTNOHAND, -ERESTART_RESTARTBLOCK, -EIO}) {
        st.read_result = restart;
        aio_request r = rw_request(AIO_OP_READ, test_fd, buf, 8, 0);
        ASSERT_EQ(submit_one(id, &r), 1) << restart;
        std::vector<aio_event> ev = reap(id);
        ASSERT_EQ(ev.size(), 1u) << restart;
        EXPECT_EQ(ev[0].res, restart == -EIO ? -EIO : -EINTR) << restart;
    }
}

TEST_F(Requests, FewerThanNRequestsAreInFlightUntilEventsAreConsumed)
{
    // One slot stays empty to tell a full ring from an empty one, which leaves 126. 126 / 31 gives
    // 4 whole batches, or 124 requests, and the 2 slots left over do not make up a batch.
    unsigned long id = setup(1);  // 127 slots, moved in batches of 31
    kioctx* ctx = ctx_of(id);
    ASSERT_EQ(ctx->nr_events, 127u);
    char* buf = user_mem<char>(4);
    // More requests than the ring can take, so that the submission ends at the slot limit and not
    // at the end of the list.
    std::vector<aio_request> reqs(130);
    for (aio_request& r : reqs)
        r = rw_request(AIO_OP_READ, test_fd, buf, 4, 0);
    std::vector<aio_request*> ptrs;
    for (aio_request& r : reqs)
        ptrs.push_back(&r);
    // Slots move in whole batches, so fewer than N - 1 may be reachable, but never more.
    long k = submit(id, ptrs);
    EXPECT_GE(k, 1);
    EXPECT_LE(k, 126);
    EXPECT_EQ(k, 124) << "four batches of 31";
    ptrs.resize(size_t(k));
    EXPECT_EQ(submit_one(id, &reqs[126]), -EAGAIN);

    // The events now occupy ring slots. Completing a request does not free its slot, because a new
    // event could then overwrite one that nobody has read.
    complete_queued(1, 0, 2);
    EXPECT_EQ(user_ring(id)->tail, 2u);
    EXPECT_EQ(submit_one(id, &reqs[126]), -EAGAIN) << "posted but not yet consumed";

    // User space consumes the two events itself by moving head.
    user_set_head(id, 2);
    // The submission notices the moved head and takes back exactly two slots, so two more requests
    // fit and the third is refused.
    EXPECT_EQ(submit_one(id, &reqs[126]), 1);
    EXPECT_EQ(submit_one(id, &reqs[127]), 1);
    EXPECT_EQ(submit_one(id, &reqs[128]), -EAGAIN);

    complete_queued(1, 0, 1);
    EXPECT_EQ(reap(id).size(), 1u);
    EXPECT_EQ(submit_one(id, &reqs[128]), 1) << "a reaped event frees its slot";
    complete_queued(1);
    // 124 were in flight, two completed and were replaced, then one more completed, was reaped and
    // was replaced. That leaves 124 again, equal to k.
    EXPECT_EQ(reap(id).size(), size_t(k));
}

TEST_F(Requests, CompletionSignalsTheRequestsEventfd)
{
    unsigned long id = setup(8);
    int efd = new_eventfd();
    char* buf = user_mem<char>(4);
    aio_request r = rw_request(AIO_OP_READ, test_fd, buf, 4, 0);
    r.flags = AIO_FLAG_RESFD;
    r.resfd = u32(efd);
    ASSERT_EQ(submit_one(id, &r), 1);
    // The count must follow the event, since a reader woken by the eventfd expects to find it in
    // the ring.
    EXPECT_EQ(eventfd_count(efd), 0u) << "nothing before the event";
    complete_queued(4);
    EXPECT_EQ(eventfd_count(efd), 1u);
}

TEST_F(Requests, SyncRunsInAWorkItemAndPostsItsResult)
{
    unsigned long id = setup(8);
    // Cleared because a sync with a buffer or a length is refused.
    aio_request r{};
    r.opcode = AIO_OP_FDSYNC;
    r.fildes = u32(file_fd);
    r.data = 3;
    ASSERT_EQ(submit_one(id, &r), 1);
    EXPECT_TRUE(reap(id).empty()) << "the sync waits for its work item";
    // On the host, queued work runs when the test asks for it, which makes the state before the
    // sync observable.
    workqueue_host_run_pending();
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data, 3u);
    EXPECT_EQ(ev[0].res, 0);
}

TEST_F(Requests, PollWithPendingEventsCompletesAtSubmission)
{
    unsigned long id = setup(8);
    // A count of 2 is above zero, hence readable, and far from the maximum, hence writable. Both
    // events are pending and no wait takes place, so each request completes with the pending
    // events that it asked for.
    int efd = new_eventfd(2);  // readable and writable
    struct Case {
        u64 buf;
        s64 res;
    } cases[] = {
        {POLLIN, POLLIN},
        {POLLOUT, POLLOUT},
        {0xffff, POLLIN | POLLOUT},  // bits above 0x27ff are ignored
    };
    for (const Case& c : cases) {
        aio_request r = poll_request(efd, c.buf);
        ASSERT_EQ(submit_one(id, &r), 1) << c.buf;
        std::vector<aio_event> ev = reap(id);
        ASSERT_EQ(ev.size(), 1u) << c.buf;
        EXPECT_EQ(ev[0].res, c.res) << c.buf;
    }
}

TEST_F(Requests, AWaitingPollCompletesOnTheWakeUpWithTheWokenEvents)
{
    unsigned long id = setup(8);
    int efd = new_eventfd(0);  // writable only
    aio_request r = poll_request(efd, POLLIN, 5);
    ASSERT_EQ(submit_one(id, &r), 1);
    EXPECT_TRUE(reap(id).empty());
    // Signalling needs the eventfd's context, not its descriptor. The reference taken here is
    // dropped right after the signal.
    eventfd_ctx* e = eventfd_ctx_fdget(efd);
    ASSERT_FALSE(IS_ERR(e));
    // This wake-up carries its events as a key, so the poll completes directly from it and no work
    // item has to run before the reap.
    eventfd_signal(e, 1);
    eventfd_ctx_put(e);
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data, 5u);
    EXPECT_EQ(ev[0].res, POLLIN);
    EXPECT_EQ(cancel(id, &r), -EINVAL) << "completed: nothing to cancel";
}

TEST_F(Requests, AWakeUpWithoutEventsPollsAgainFromAWorkItem)
{
    unsigned long id = setup(8);
    aio_request r = poll_request(test_fd, POLLIN, 6);
    ASSERT_EQ(submit_one(id, &r), 1);
    // The work item asks the file again, gets an empty mask and must go back to waiting. If it
    // dropped its queue entry here, the second wake-up would be missed.
    wake_up(&st.q1);  // no key: the events must be asked for
    workqueue_host_run_pending();
    EXPECT_TRUE(reap(id).empty()) << "nothing pending: still waiting";
    EXPECT_FALSE(list_empty(&st.q1.head));
    // POLLOUT is set although the request did not ask for it, to show that it is filtered from the
    // result.
    st.mask = POLLIN | POLLOUT;
    wake_up(&st.q1);
    EXPECT_TRUE(reap(id).empty()) << "the re-poll runs in the work item";
    workqueue_host_run_pending();
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data, 6u);
    EXPECT_EQ(ev[0].res, POLLIN) << "only the events asked for (and error and hang-up)";
    EXPECT_TRUE(list_empty(&st.q1.head));
}

TEST_F(Requests, APollOnTheEventfdItSignalsPostsFromAWorkItem)
{
    // The wake-up runs inside the eventfd's own wake-up: posting there would signal the same
    // eventfd recursively, which would be refused and the count lost.
    unsigned long id = setup(8);
    int efd = new_eventfd(0);
    aio_request r = poll_request(efd, POLLIN);
    r.flags = AIO_FLAG_RESFD;
    // The same eventfd is both the file being polled and the one signalled on completion.
    r.resfd = u32(efd);
    ASSERT_EQ(submit_one(id, &r), 1);
    eventfd_ctx* e = eventfd_ctx_fdget(efd);
    eventfd_signal(e, 1);
    eventfd_ctx_put(e);
    EXPECT_TRUE(reap(id).empty()) << "deferred";
    workqueue_host_run_pending();
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].res, POLLIN);
    // The poll does not read the eventfd, so the test's signal is still counted when the
    // completion adds its own: 1 + 1 = 2.
    EXPECT_EQ(eventfd_count(efd), 2u) << "the test's signal and the event's";
}

TEST_F(Requests, CancellingAWaitingPollPostsAnEmptyEvent)
{
    unsigned long id = setup(8);
    aio_request r = poll_request(test_fd, POLLIN, 8);
    ASSERT_EQ(submit_one(id, &r), 1);
    // Submission stored 0 in the key, and a cancel compares it before looking for the request.
    // Putting 0 back makes the same record cancellable again.
    r.key = 1;
    EXPECT_EQ(cancel(id, &r), -EINVAL) << "a record whose key changed cannot be cancelled";
    r.key = 0;
    // Requests are matched by the address of the user's record, so an equal record at another
    // address does not match.
    aio_request other = poll_request(test_fd, POLLIN);
    EXPECT_EQ(cancel(id, &other), -EINVAL) << "not submitted";
    EXPECT_EQ(cancel(id, &r), -EINPROGRESS);
    EXPECT_EQ(cancel(id, &r), -EINVAL) << "off the list once cancelled";
    // The cancel only takes the request off the list and queues its work item. The event is posted
    // from there, with a result of 0 because no poll event occurred.
    workqueue_host_run_pending();
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data, 8u);
    EXPECT_EQ(ev[0].res, 0);
    EXPECT_TRUE(list_empty(&st.q1.head)) << "the entry left the file's queue";
}

TEST_F(Requests, AFileWithTwoQueuesCannotBePolled)
{
    unsigned long id = setup(8);
    st.two_queues = true;
    aio_request r = poll_request(test_fd, POLLIN);
    // A request has a single wait entry, so a second queue cannot be watched and the poll is
    // refused. The entry already put on the first queue must come off again, or the queue would
    // point into a freed request.
    EXPECT_EQ(submit_one(id, &r), -EINVAL);
    EXPECT_TRUE(list_empty(&st.q1.head));
    EXPECT_TRUE(list_empty(&st.q2.head));
    EXPECT_TRUE(reap(id).empty());
}

TEST_F(Requests, KillingTheContextCancelsItsWaitingPolls)
{
    unsigned long id = setup(8);
    aio_request r = poll_request(test_fd, POLLIN);
    ASSERT_EQ(submit_one(id, &r), 1);
    ASSERT_FALSE(list_empty(&st.q1.head));
    // The destroy waits for all requests of the context. A poll on a file that never becomes ready
    // would hold it for good if the teardown did not cancel it.
    EXPECT_EQ(destroy(id), 0) << "the request finished, so the destroyer was released";
    EXPECT_TRUE(list_empty(&st.q1.head));
}

TEST_F(Requests, AQueueBeingFreedCompletesTheWaitingPollWithHangUp)
{
    unsigned long id = setup(8);
    aio_request r = poll_request(test_fd, POLLIN, 4);
    ASSERT_EQ(submit_one(id, &r), 1);
    // The queue's memory is about to go, so the entry must be off it before this call returns. The
    // event is there without running any work item, which shows that the completion happens inside
    // the wake-up.
    wake_up_pollfree_queue(&st.q1);  // warns if any entry stays on the queue
    EXPECT_TRUE(list_empty(&st.q1.head));
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].res, POLLHUP);
}

TEST_F(Requests, AQueueFreedWhileTheRetryIsQueuedIsLeftAlone)
{
    unsigned long id = setup(8);
    aio_request r = poll_request(test_fd, POLLIN, 4);
    ASSERT_EQ(submit_one(id, &r), 1);
    // Without a key the wake-up only queues the work item, and the entry stays on the queue in the
    // meantime. That is the state in which the queue disappears next.
    wake_up(&st.q1);                 // a retry is queued
    wake_up_pollfree_queue(&st.q1);  // warns if any entry stays on the queue
    EXPECT_TRUE(list_empty(&st.q1.head));
    // Polling now would report POLLIN, so the result of 0 below proves that the file was not
    // asked.
    st.mask = POLLIN;  // the retry must not poll the file whose queue went
    workqueue_host_run_pending();
    std::vector<aio_event> ev = reap(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data, 4u);
    EXPECT_EQ(ev[0].res, 0) << "completed as cancelled";
}

TEST_F(Requests, GetEventsChecksItsArguments)
{
    unsigned long id = setup(8);
    aio_event ev[4];
    EXPECT_EQ(getevents(id, 2, 1, ev), -EINVAL) << "min_nr above nr";
    EXPECT_EQ(getevents(id, -1, 1, ev), -EINVAL);
    EXPECT_EQ(getevents(id + 4096, 0, 1, ev), -EINVAL);
    EXPECT_EQ(getevents(id, 0, 0, ev), 0);
    EXPECT_EQ(getevents(id, 0, 4, ev), 0) << "zero timeout: what the ring holds";
    {
        timespec32_record t{0, 0};
        fileio_test::fault_window w(&t, sizeof(t));
        EXPECT_EQ(aio_getevents(id, 0, 4, ev, &t), -EFAULT);
    }
    aio_sigset bad{0, 4};
    sigset_t set{};
    // The field holds 32 bits, so the address survives only where pointers have 4 bytes. The check
    // that uses it is limited to such builds.
    bad.sigmask = u32(reinterpret_cast<uintptr_t>(&set));
    timespec64_record t64{0, 0};
    if (sizeof(void*) == 4) {
        EXPECT_EQ(aio_pgetevents(id, 0, 4, ev, &t64, &bad), -EINVAL) << "signal set of 4 bytes";
    }
    EXPECT_EQ(aio_pgetevents(id, 0, 4, ev, &t64, nullptr), 0);

    char* buf = user_mem<char>(4);
    aio_request r = rw_request(AIO_OP_READ, file_fd, buf, 4, 0, 1);
    ASSERT_EQ(submit_one(id, &r), 1);
    {
        // Head may move only after the events reached the caller. If it moved first, a failed copy
        // would lose them.
        fileio_test::fault_window w(ev, sizeof(ev));
        EXPECT_EQ(getevents(id, 1, 4, ev), -EFAULT);
    }
    EXPECT_EQ(user_ring(id)->head, 0u) << "a faulting copy consumes nothing";
    // Satisfied at once, so no timeout is needed.
    mirror();
    // A null timeout means waiting without limit, which is harmless here because the event refused
    // by the fault above is still in the ring.
    EXPECT_EQ(aio_getevents(id, 1, 4, ev, nullptr), 1);
}

TEST_F(Requests, ReapingCrossesPagesAndTakesUserHeadModuloN)
{
    // The 600 events after doubling need (19200 + 4191) / 4096 = 5 pages, and (5 * 4096 - 32) / 32
    // = 639 slots fit in them.
    unsigned long id = setup(300);  // 5 pages, 639 slots
    kioctx* ctx = ctx_of(id);
    ASSERT_EQ(ctx->nr_events, 639u);
    char* buf = user_mem<char>(1);
    std::vector<aio_request> reqs(300);
    std::vector<aio_request*> ptrs;
    for (unsigned i = 0; i < reqs.size(); i++) {
        reqs[i] = rw_request(AIO_OP_READ, file_fd, buf, 1, 0, i);
        ptrs.push_back(&reqs[i]);
    }
    ASSERT_EQ(submit(id, ptrs), 300);
    // Slot 127 is the first of page 1, slot 255 the first of page 2.
    const auto* slots = reinterpret_cast<const aio_event*>(id + 32);
    // Page 0 loses one place to the header and holds 127 slots, later pages hold 128. Slot 127
    // starts at byte 32 + 32 * 127 = 4096, and slot 255 at 8192.
    EXPECT_EQ(slots[127].data, 127u);
    EXPECT_EQ(slots[255].data, 255u);

    std::vector<aio_event> ev(300);
    // Events are copied out page by page, so a call that stopped at the first page end would
    // return 127.
    ASSERT_EQ(getevents(id, 300, 300, ev.data()), 300) << "one call reads on over page ends";
    for (unsigned i = 0; i < 300; i++)
        ASSERT_EQ(ev[i].data, i);

    // A head past N from user space means head mod N.
    ASSERT_EQ(submit(id, {ptrs[0], ptrs[1]}), 2);
    // The two new events are in slots 300 and 301. 939 mod 639 = 300, so reaping must start at the
    // first of them.
    user_set_head(id, 300 + 639);
    ev.assign(4, aio_event{});
    ASSERT_EQ(getevents(id, 0, 4, ev.data()), 2);
    EXPECT_EQ(ev[0].data, 0u);
    EXPECT_EQ(ev[1].data, 1u);
    // head = tail means empty, whatever user space writes into nr.
    user_ring(id)->nr = 5;
    // Changed in the kernel's page as well as in the user's view, so that neither copy still holds
    // 639. The kernel has to rely on the count in its own context.
    aio_ring_header_of(ctx)->nr = 5;
    EXPECT_TRUE(reap(id).empty());
}

}  // namespace
}  // namespace varnu::aio_test

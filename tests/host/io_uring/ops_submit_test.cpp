// Submission and completion through system call 426: every fetched entry posts exactly one
// completion with its tag (bad entries their error), a bad SQ index is dropped and ends the
// batch, the call's own errors, a full CQ counting overflow, drain ordering behind work in
// workers, and link chains that start after their head or are cancelled by it.
#include "ops_fixture.h"

#include <uapi/varnu/poll.h>
#include <varnu/eventfd.h>
#include <varnu/socket.h>
#include <uapi/varnu/socket.h>

namespace varnu::uring_ops_test {

namespace {

// Drives a ring through its submission side and compares the completion queue with exact lists of
// tags and results. A test makes a ring, queues entries, calls enter and then reaps; work handed
// to a worker shows up only after run_workers, so a reap before that call shows what finished in
// the submitter. The instance is shared through the fixture's ctx and rings(), whose head, dropped
// and overflow counters are read directly. Entries point at headers, vectors and buffers on the
// test's own stack, so these have to outlive the request that uses them.
struct OpsSubmit : ring_fixture {};

// The table is submitted as one batch: its 15 entries fit the 16 slots, so a failing entry is also
// shown not to stop the ones behind it.
TEST_F(OpsSubmit, EachEntryPostsOneCompletionWithItsError)
{
    make_ring(16);
    int rd = file_with("data", "0123456789");
    int wronly = open_file("wonly", O_WRONLY);
    char buf[4];
    iovec iov = {buf, sizeof buf};
    struct entry {
        const char* what;
        u8 op;
        int fd;
        int res;
        // Runs after queue() has filled the entry, so it overrides only the fields a case is
        // about. The lambdas capture nothing, as a plain function pointer requires, and get the
        // vector through the second argument instead.
        void (*edit)(uring_sqe*, void*);
    };
    const entry entries[] = {
        {"nop", URING_OP_NOP, -1, 0, nullptr},
        {"unknown entry flag", URING_OP_NOP, -1, -EINVAL, [](uring_sqe* s, void*) { s->flags = 0x8; }},
        {"unknown opcode", 12, -1, -EINVAL, nullptr},
        {"unknown opcode with a bad descriptor", 200, 99, -EINVAL, nullptr},
        {"no registered files", URING_OP_READV, 0, -EBADF,
         [](uring_sqe* s, void*) { s->flags = URING_SQE_FIXED_FILE; }},
        {"closed descriptor", URING_OP_READV, 77, -EBADF, nullptr},
        {"read of a write-only file", URING_OP_READV, wronly, -EBADF,
         [](uring_sqe* s, void* iov) { s->addr = uintptr_t(iov), s->len = 1; }},
        {"readv with a buffer index", URING_OP_READV, rd, -EINVAL,
         [](uring_sqe* s, void* iov) { s->addr = uintptr_t(iov), s->len = 1, s->fixed_buf_index = 1; }},
        {"fixed read without buffers", URING_OP_READ_FIXED, rd, -EFAULT,
         [](uring_sqe* s, void* iov) { s->addr = uintptr_t(iov), s->len = 1; }},
        {"fsync with unknown flags", URING_OP_FSYNC, rd, -EINVAL,
         [](uring_sqe* s, void*) { s->fsync_flags = 2; }},
        {"poll with a length", URING_OP_POLL_ADD, rd, -EINVAL, [](uring_sqe* s, void*) { s->len = 1; }},
        {"poll remove with events", URING_OP_POLL_REMOVE, -1, -EINVAL,
         [](uring_sqe* s, void*) { s->poll_events = 1; }},
        {"poll remove of nothing armed", URING_OP_POLL_REMOVE, -1, -ENOENT,
         [](uring_sqe* s, void*) { s->addr = 12345; }},
        {"timeout with len 2", URING_OP_TIMEOUT, -1, -EINVAL, [](uring_sqe* s, void*) { s->len = 2; }},
        {"sendmsg on a file", URING_OP_SENDMSG, rd, -ENOTSOCK, nullptr},
    };
    // The expected list is built in table order with tags from 100 up, so the comparison below
    // also fixes the order of posting: the nop is {100, 0}, the unknown flag {101, -EINVAL}, and
    // the last entry has tag 114.
    std::vector<completion_entry> want;
    u64 tag = 100;
    for (const entry& e : entries) {
        uring_sqe* s = queue(e.op, e.fd, tag);
        if (e.edit)
            e.edit(s, &iov);
        want.push_back({tag++, e.res});
    }
    // The return value counts entries fetched, not entries that succeeded: 15, although only the
    // first one completes with 0.
    ASSERT_EQ(enter(u32(std::size(entries))), long(std::size(entries)));
    EXPECT_EQ(rings()->sq_head, u32(std::size(entries))) << "every entry consumed its slot";
    EXPECT_EQ(reap(), want);
}

// Send and receive go through the socket of the file: a message that is ready completes in
// the submitter, a receive that would wait goes to a worker and completes when data comes,
// and one that asked not to wait completes with -EAGAIN.
TEST_F(OpsSubmit, SocketMessagesCompleteInlineOrInAWorker)
{
    make_ring(8);
    int sv[2] = {-1, -1};
    ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    struct message {
        char data[32] = {};
        iovec iov{};
        user_msg_header hdr{};
        explicit message(const char* text = "")
        {
            strcpy(data, text);
            // A message with text sends exactly its characters, without the terminator; an empty
            // one offers the whole 32 bytes for receiving. Because data starts zeroed, a shorter
            // received text still ends in a null byte. The header and vector point into the object
            // itself, so a message must stay where it was built.
            iov = {data, *text ? strlen(text) : sizeof data};
            hdr.iov = &iov;
            hdr.iov_len = 1;
        }
    };
    auto queue_msg = [&](u8 op, int fd, u64 tag, message* m, unsigned flags) {
        uring_sqe* s = queue(op, fd, tag);
        s->addr = reinterpret_cast<uintptr_t>(&m->hdr);
        s->msg_flags = flags;
    };
    message first("through the ring"), second("inline"), waited, dontwait, ready;

    // The socket is still empty here, which is what separates the two receives: the one with
    // MSG_DONTWAIT fails at once, the other has to wait.
    queue_msg(URING_OP_RECVMSG, sv[1], 1, &dontwait, MSG_DONTWAIT);
    queue_msg(URING_OP_RECVMSG, sv[1], 2, &waited, 0);
    ASSERT_EQ(enter(2), 2);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, -EAGAIN}})) << "the waiting receive is a worker's";

    // The send completes in the submitter with 16, the length of its text. The receive with tag 2
    // posts its own 16 only once run_workers has let the worker go on.
    queue_msg(URING_OP_SENDMSG, sv[0], 3, &first, 0);
    ASSERT_EQ(enter(1), 1);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{3, int(strlen(first.data))}}));
    run_workers();
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{2, int(strlen(first.data))}}));
    EXPECT_STREQ(waited.data, first.data);

    // Data already queued: both complete in the submitter.
    queue_msg(URING_OP_SENDMSG, sv[0], 4, &second, 0);
    // Submission order matters: the send ahead of this receive in the batch has already queued its
    // 6 bytes when the receive is tried, so no worker is needed.
    queue_msg(URING_OP_RECVMSG, sv[1], 5, &ready, 0);
    ASSERT_EQ(enter(2), 2);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{4, 6}, {5, 6}}));
    EXPECT_STREQ(ready.data, "inline");
    EXPECT_EQ(sys_close(unsigned(sv[0])), 0);
    EXPECT_EQ(sys_close(unsigned(sv[1])), 0);
}

// The ring carries no control messages: a header with a control pointer or a control length
// is refused in either direction and nothing is sent or taken, while the same header through
// sendmsg still goes (its empty control area passes).
TEST_F(OpsSubmit, SocketMessagesWithControlAreRefused)
{
    make_ring(8);
    int sv[2] = {-1, -1};
    ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    char data[8] = "payload";
    u8 control[16] = {};
    iovec iov = {data, sizeof data};
    struct {
        const char* name;
        u8 op;
        int fd;
        bool pointer;
        unsigned length;
    } const cases[] = {
        {"send with a control pointer", URING_OP_SENDMSG, sv[0], true, 0},
        {"send with a control length", URING_OP_SENDMSG, sv[0], false, sizeof control},
        {"receive with a control pointer and length", URING_OP_RECVMSG, sv[1], true, sizeof control},
        {"receive with a control length", URING_OP_RECVMSG, sv[1], false, 4},
    };
    u64 tag = 1;
    // Sized once before the loop, since the entries keep the addresses of its elements and a
    // vector that grew would move them.
    std::vector<user_msg_header> hdrs(std::size(cases));
    std::vector<completion_entry> want;
    for (size_t i = 0; i < std::size(cases); i++) {
        hdrs[i].iov = &iov;
        hdrs[i].iov_len = 1;
        hdrs[i].control = cases[i].pointer ? control : nullptr;
        hdrs[i].control_len = cases[i].length;
        uring_sqe* s = queue(cases[i].op, cases[i].fd, tag);
        s->addr = reinterpret_cast<uintptr_t>(&hdrs[i]);
        // Without a refusal, the receives would then end in -EAGAIN on the empty socket rather
        // than wait in a worker, so -EINVAL can only come from the control fields.
        s->msg_flags = MSG_DONTWAIT;
        want.push_back({tag++, -EINVAL});
    }
    ASSERT_EQ(enter(u32(std::size(cases))), long(std::size(cases)));
    EXPECT_EQ(reap(), want);
    char got[8];
    // Both sends were aimed at this peer, so an empty queue shows that they were refused before
    // any data moved.
    EXPECT_EQ(sys_recvfrom(sv[1], got, sizeof got, MSG_DONTWAIT, nullptr, nullptr), -EAGAIN)
        << "no refused send reached the peer";

    user_msg_header plain{};
    plain.iov = &iov;
    plain.iov_len = 1;
    plain.control = control;
    // With a length of 0 the pointer alone does not matter to sendmsg, which sends the 8 bytes of
    // data, terminator included. The first case above has the same shape and is refused by the
    // ring.
    plain.control_len = 0;
    EXPECT_EQ(sys_sendmsg(sv[0], &plain, 0), long(sizeof data));
    EXPECT_EQ(sys_close(unsigned(sv[0])), 0);
    EXPECT_EQ(sys_close(unsigned(sv[1])), 0);
}

TEST_F(OpsSubmit, BadIndexIsDroppedAndEndsTheBatch)
{
    make_ring(4);
    queue(URING_OP_NOP, -1, 1);
    queue(URING_OP_NOP, -1, 2);
    // Valid indexes for this ring are 0 to 3. The ring is new, so slot 1 of the array belongs to
    // the entry with tag 2, which is thereby never reached.
    ctx->sq_index_array[1] = 4;  // one past the SQ
    queue(URING_OP_NOP, -1, 3);
    // Tag 1 is fetched, then the bad slot is consumed and counted as dropped without a completion,
    // and the batch stops. The head is therefore 2 while the call returns 1.
    EXPECT_EQ(enter(3), 1);
    EXPECT_EQ(rings()->sq_dropped, 1u);
    EXPECT_EQ(rings()->sq_head, 2u);
    EXPECT_EQ(enter(3), 1) << "the entry after the bad slot is still there";
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, 0}, {3, 0}}));
}

TEST_F(OpsSubmit, SubmitCountAboveWhatIsPendingReturnsWhatWasFetched)
{
    make_ring(8);
    queue(URING_OP_NOP, -1, 1);
    queue(URING_OP_NOP, -1, 2);
    // Two entries can never yield the five completions asked for, so a call that went on to wait
    // would not come back.
    EXPECT_EQ(enter(8, 5, URING_ENTER_GETEVENTS), 2) << "fewer fetched than asked: no wait";
    EXPECT_EQ(reap().size(), 2u);
}

TEST_F(OpsSubmit, EnterRefusesBadFlagsAndFiles)
{
    make_ring(2);
    make_pipe();
    EXPECT_EQ(enter(0, 0, 0x4), -EINVAL);
    // Three different refusals: an unknown flag on a good ring, a descriptor that is not open, and
    // an open descriptor that is not a ring.
    EXPECT_EQ(uring_enter_call(999, 0, 0, 0, nullptr, 0), -EBADF);
    EXPECT_EQ(uring_enter_call(unsigned(pipe_fds[0]), 0, 0, 0, nullptr, 0), -EOPNOTSUPP);
    // Waiting for what is there already returns at once; a signal mask of the wrong size is
    // refused before the wait.
    EXPECT_EQ(enter(0, 0, URING_ENTER_GETEVENTS), 0);
    sigset_t mask{};
    // The minimum of 1 on an empty queue makes this call one that would wait, so the mask is
    // looked at; its size is given as 4 instead of the size of sigset_t.
    EXPECT_EQ(uring_enter_call(unsigned(ring_fd), 0, 1, URING_ENTER_GETEVENTS, &mask, 4), -EINVAL);
}

TEST_F(OpsSubmit, WaitWithSignalPendingAndEmptyCqIsInterrupted)
{
    make_ring(2);
    // The signal is placed straight into the task's pending set, and recalc_sigpending then
    // derives the flag that a wait looks at. Both steps are repeated with the saved set at the
    // end, or the signal would interrupt later waits of the same task.
    sigset_t saved = current->pending.signal;
    sigaddset(&current->pending.signal, SIGUSR1);
    recalc_sigpending();
    EXPECT_EQ(enter(0, 1, URING_ENTER_GETEVENTS), -EINTR);
    // Something to reap: the interrupted wait reports success.
    queue(URING_OP_NOP, -1, 1);
    EXPECT_EQ(enter(1), 1);
    // Two completions are asked for and only one is there, so the wait is still cut short; the one
    // unreaped completion turns -EINTR into 0.
    EXPECT_EQ(enter(0, 2, URING_ENTER_GETEVENTS), 0);
    current->pending.signal = saved;
    recalc_sigpending();
    EXPECT_EQ(reap().size(), 1u);
}

TEST_F(OpsSubmit, FullCqCountsOverflowAndLosesTheCompletion)
{
    make_ring(2);  // SQ 2, CQ 4
    // Entries go in one at a time because the SQ holds only 2. Nothing is reaped meanwhile, so
    // tags 1 to 4 fill the CQ and tag 5 finds no room. Its submission still returns 1.
    for (u64 tag = 1; tag <= 5; tag++) {
        queue(URING_OP_NOP, -1, tag);
        ASSERT_EQ(enter(1), 1);
    }
    EXPECT_EQ(rings()->cq_overflow, 1u);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, 0}, {2, 0}, {3, 0}, {4, 0}}));
    queue(URING_OP_NOP, -1, 6);
    ASSERT_EQ(enter(1), 1);
    // Only tag 6 appears: tag 5 was counted but not kept for later, so consuming the queue does
    // not bring it back.
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{6, 0}})) << "room again once consumed";
}

TEST_F(OpsSubmit, DrainWaitsForEveryEarlierCompletion)
{
    make_ring(8);
    make_pipe();
    u64 buf = add_buffer(0, 16);
    ASSERT_EQ(sys_write(unsigned(pipe_fds[1]), "abc", 3), 3);
    // A pipe cannot be tried without blocking: the reads go to workers.
    for (int i = 0; i < 3; i++)
        queue_fixed(URING_OP_READ_FIXED, pipe_fds[0], u64(i + 1), buf + u64(i), 1);
    // The drain flag is on tag 9 alone, yet tag 10 is held back too: an entry submitted behind a
    // waiting drain may not overtake it.
    queue(URING_OP_NOP, -1, 9)->flags = URING_SQE_IO_DRAIN;
    queue(URING_OP_NOP, -1, 10);
    ASSERT_EQ(enter(5), 5);
    EXPECT_TRUE(reap().empty()) << "the drain and the entry behind it wait for the reads";
    run_workers();
    std::vector<completion_entry> got = reap();
    ASSERT_EQ(got.size(), 5u);
    // The three reads may finish in any order, so only their results are compared, not their tags.
    // The positions of 9 and 10 after them are fixed.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(got[size_t(i)].res, 1) << i;
    EXPECT_EQ(got[3], (completion_entry{9, 0}));
    EXPECT_EQ(got[4], (completion_entry{10, 0}));
    // Which read got which byte is open as well; sorting leaves just the claim that a, b and c
    // were each read once.
    std::string bytes = buffer_bytes(buf, 3);
    std::sort(bytes.begin(), bytes.end());
    EXPECT_EQ(bytes, "abc");
}

TEST_F(OpsSubmit, LinkedWriteStartsAfterTheReadOrIsCancelledByAShortOne)
{
    make_ring(8);
    int src = file_with("src", "linked!!");
    int dst = open_file("dst");
    u64 buf = add_buffer(100, 64);
    // The link flag ties the next entry to this one, and the write has no flag, so the chain ends
    // there. Both use the same buffer, which means the file can hold the right text only if the
    // write started after the read had filled it.
    queue_fixed(URING_OP_READ_FIXED, src, 1, buf, 8)->flags = URING_SQE_IO_LINK;
    queue_fixed(URING_OP_WRITE_FIXED, dst, 2, buf, 8);
    ASSERT_EQ(enter(2), 2);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, 8}})) << "the write waits for a worker";
    run_workers();
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{2, 8}}));
    EXPECT_EQ(pread(dst, 8, 0), "linked!!");

    // A read that comes back short fails the chain behind it, however long.
    queue_fixed(URING_OP_READ_FIXED, src, 3, buf, 32)->flags = URING_SQE_IO_LINK;
    // The source has 8 bytes and the read ahead asks for 32, so it returns 8, which counts as a
    // failure for the chain although its own result is not negative. This write and the nop with
    // tag 5 are cancelled.
    queue_fixed(URING_OP_WRITE_FIXED, dst, 4, buf, 8, 8)->flags = URING_SQE_IO_LINK;
    queue(URING_OP_NOP, -1, 5);
    queue(URING_OP_NOP, -1, 6);
    ASSERT_EQ(enter(4), 4);
    run_workers();
    // Tag 5 carries no link flag and closes the chain, so tag 6 is independent: it completes with
    // 0 and is posted ahead of the read.
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{6, 0}, {3, 8}, {4, -ECANCELED}, {5, -ECANCELED}}));
    // Asking for 16 bytes would reveal anything the cancelled write had put at offset 8.
    EXPECT_EQ(pread(dst, 16, 0), "linked!!") << "the cancelled write wrote nothing";
}

TEST_F(OpsSubmit, RegisteredFilesAreUsedByIndexWithoutAReferenceEach)
{
    make_ring(8);
    int fd = file_with("f", "fixed");
    s32 fds[1] = {fd};
    ASSERT_EQ(uring_register_call(unsigned(ring_fd), URING_REGISTER_FILES, fds, 1), 0);
    filp* file = file_of(fd);
    // Taken after registration, so the reference held for the table is already included and any
    // difference later would come from the requests.
    int count = atomic_read(&file->f_count);
    char buf[5];
    iovec in = {buf, 5};
    // With the fixed-file flag the descriptor field is an index into the table. The table has one
    // slot, so 0 is valid while 1 and -1 fall outside it on either side. Only the first read
    // touches the shared buffer.
    queue_rw(URING_OP_READV, 0, 1, &in, 1)->flags = URING_SQE_FIXED_FILE;
    queue_rw(URING_OP_READV, 1, 2, &in, 1)->flags = URING_SQE_FIXED_FILE;
    queue_rw(URING_OP_READV, -1, 3, &in, 1)->flags = URING_SQE_FIXED_FILE;
    ASSERT_EQ(enter(3), 3);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, 5}, {2, -EBADF}, {3, -EBADF}}));
    EXPECT_EQ(std::string(buf, 5), "fixed");
    EXPECT_EQ(atomic_read(&file->f_count), count) << "registered files are not counted per request";
}

TEST_F(OpsSubmit, EveryCompletionBurstSignalsTheRegisteredEventfd)
{
    make_ring(8);
    // Non-blocking, so a missing signal makes the read below fail instead of hanging.
    int ev = int(sys_eventfd2(0, O_NONBLOCK));
    ASSERT_GE(ev, 0);
    s32 evfd = ev;
    ASSERT_EQ(uring_register_call(unsigned(ring_fd), URING_REGISTER_EVENTFD, &evfd, 1), 0);
    queue(URING_OP_NOP, -1, 1);
    queue(URING_OP_NOP, -1, 2);
    ASSERT_EQ(enter(2), 2);
    u64 n = 0;
    // An eventfd read returns the accumulated count and resets it: two nops give 2. It is read
    // before the reap, which shows that posting signals it, not consuming.
    ASSERT_EQ(sys_read(unsigned(ev), reinterpret_cast<char*>(&n), sizeof n), long(sizeof n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(reap().size(), 2u);
}

TEST_F(OpsSubmit, PolledInstanceRefusesWhatCannotBePolled)
{
    make_ring(8, URING_SETUP_IOPOLL);
    int fd = file_with("f", "abc");
    make_pipe();
    char buf[3];
    iovec in = {buf, 3};
    // A valid time record, so the refusal of the timeout cannot be due to its contents.
    uring_timespec ts = {1, 0};
    queue(URING_OP_NOP, -1, 1);
    queue_rw(URING_OP_READV, fd, 2, &in, 1);  // buffered: no direct I/O to poll
    queue(URING_OP_POLL_ADD, pipe_fds[0], 3)->poll_events = 1;
    uring_sqe* t = queue(URING_OP_TIMEOUT, -1, 4);
    t->addr = reinterpret_cast<uintptr_t>(&ts);
    t->len = 1;
    queue(URING_OP_FSYNC, fd, 5);
    ASSERT_EQ(enter(5), 5);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{
                          {1, -EINVAL}, {2, -EOPNOTSUPP}, {3, -EINVAL}, {4, -EINVAL}, {5, -EINVAL}}));
    // The refused read must not stay queued for polling, where nothing would ever finish it.
    EXPECT_TRUE(list_empty(&ctx->polled_list));
}

TEST_F(OpsSubmit, PollThreadBatchesTakeOnlyRegisteredFilesAndFaultWithoutTheAddressSpace)
{
    make_ring(8);
    int fd = file_with("f", "abc");
    char buf[3];
    iovec in = {buf, 3};
    // The descriptor is open and the read would be fine from enter; here it fails because it is
    // not given as a registered index. The nop behind it needs no file and succeeds.
    queue_rw(URING_OP_READV, fd, 1, &in, 1);
    queue(URING_OP_NOP, -1, 2);
    {
        // The batch function is called directly, without a poll thread, and so the caller takes
        // uring_lock itself. The block releases it before the reap.
        mutex_guard m(&ctx->uring_lock);
        EXPECT_EQ(uring_submit_batch_sqthread(ctx, 2, true, false), 2u);
    }
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, -EBADF}, {2, 0}}));
    // The creator's address space is gone: every entry fetched completes with -EFAULT.
    queue(URING_OP_NOP, -1, 3);
    queue(URING_OP_NOP, -1, 4);
    {
        mutex_guard m(&ctx->uring_lock);
        // Eight are allowed but only two are pending, and the result counts those fetched, even
        // though both fail. Even a nop, which uses no user memory, gets -EFAULT.
        EXPECT_EQ(uring_submit_batch_sqthread(ctx, 8, false, true), 2u);
    }
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{3, -EFAULT}, {4, -EFAULT}}));
    EXPECT_EQ(rings()->sq_head, 4u);
}

}  // namespace

}  // namespace varnu::uring_ops_test

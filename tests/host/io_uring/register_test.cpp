// Registration: which descriptors and opcodes are refused, the file table (references taken
// per slot, instances refused, nothing kept on a failure), the eventfd, the buffer checks
// that come before any page is pinned, and the refusal while the instance is being drained.
#include "uring_fixture.h"

#include <net/af_unix.h>
#include <net/scm.h>
#include <uapi/varnu/socket.h>
#include <varnu/eventfd.h>
#include <varnu/iov_iter.h>
#include <varnu/pipe.h>
#include <varnu/read_write.h>
#include <varnu/socket.h>

#include <cstring>

namespace varnu {

namespace {

using uringtest::UringTest;

// Registers files, eventfds and buffers with a ring and takes them back, comparing error codes,
// file reference counts and the fields of the instance before and after. SetUp opens the ring that
// the tests share and TearDown closes it; a test that closes it early sets ring to -1 so that it
// is not closed twice. References are measured with count_of, which itself takes one through fget
// and subtracts it again, and therefore needs an open descriptor. Tests that simulate unreadable
// user memory or a dying instance put that state back before they end.
struct RegisterTest : UringTest {
    int ring = -1;
    void SetUp() override
    {
        UringTest::SetUp();
        ring = setup(8);
        ASSERT_GE(ring, 0);
    }
    void TearDown() override
    {
        if (ring >= 0)
            close_fd(ring);
        UringTest::TearDown();
    }
    static int count_of(int fd)
    {
        filp* f = fget(unsigned(fd));
        int n = atomic_read(&f->f_count) - 1;
        fput(f);
        return n;
    }
};

TEST_F(RegisterTest, DescriptorsAndOpcodesAreChecked)
{
    int ev = int(sys_eventfd2(0, 0));
    ASSERT_GE(ev, 0);
    EXPECT_EQ(reg(99, URING_UNREGISTER_FILES, nullptr, 0), -EBADF);
    EXPECT_EQ(reg(ev, URING_UNREGISTER_FILES, nullptr, 0), -EOPNOTSUPP);
    EXPECT_EQ(reg(ring, 6, nullptr, 0), -EINVAL);
    s32 dummy = 0;
    // The unregister calls take neither a pointer nor a count, and either one is refused with
    // -EINVAL before the call looks at whether something is registered, which would give -ENXIO.
    for (unsigned op : {URING_UNREGISTER_BUFFERS, URING_UNREGISTER_FILES, URING_UNREGISTER_EVENTFD}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(reg(ring, op, &dummy, 0), -EINVAL);
        EXPECT_EQ(reg(ring, op, nullptr, 1), -EINVAL);
        EXPECT_EQ(reg(ring, op, nullptr, 0), -ENXIO) << "nothing registered";
    }
    // The instance is usable again after every call, failed or not.
    EXPECT_FALSE(percpu_ref_is_dying(&instance(ring)->refs));
    close_fd(ev);
}

TEST_F(RegisterTest, FilesTakeOneReferencePerSlotAndGoBackOnUnregister)
{
    int ev = int(sys_eventfd2(0, 0));
    ASSERT_GE(ev, 0);
    int before = count_of(ev);
    // The same file in two slots costs two references, so the count rises by 2 rather than 1.
    s32 fds[] = {ev, ev};
    ASSERT_EQ(reg(ring, URING_REGISTER_FILES, fds, 2), 0);
    EXPECT_EQ(count_of(ev), before + 2);
    uring_instance* ctx = instance(ring);
    EXPECT_EQ(ctx->fixed_file_count, 2u);
    // A second table is refused while one is in place. The count returning to its start after one
    // unregister shows that this refused call kept no references.
    EXPECT_EQ(reg(ring, URING_REGISTER_FILES, fds, 2), -EBUSY);
    EXPECT_EQ(reg(ring, URING_UNREGISTER_FILES, nullptr, 0), 0);
    EXPECT_EQ(count_of(ev), before);
    EXPECT_EQ(reg(ring, URING_UNREGISTER_FILES, nullptr, 0), -ENXIO);

    // Registered files are dropped when the instance goes.
    ASSERT_EQ(reg(ring, URING_REGISTER_FILES, fds, 1), 0);
    close_fd(ring);
    // Tells TearDown that the ring is already closed.
    ring = -1;
    EXPECT_EQ(count_of(ev), before);
    close_fd(ev);
}

// Registered files travel in the ring socket's queue as files in flight, one count per slot,
// so that the Unix-domain collector accounts for them; unregistering takes them back.
TEST_F(RegisterTest, RegisteredFilesAreInFlightOnTheRingSocket)
{
    int sv[2] = {-1, -1};
    ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    int ev = int(sys_eventfd2(0, 0));
    ASSERT_GE(ev, 0);
    user_record* user = current_cred()->user;
    // The counters are not per ring, so the test compares differences from these starting values.
    const unsigned long user_before = user->unix_inflight;
    const unsigned total_before = unix_tot_inflight;
    const int ev_before = count_of(ev);
    // Two slots name a Unix socket and one an eventfd, which separates the two counters: the total
    // rises by 2, for Unix sockets only, and the user's by 3, for every slot.
    s32 fds[] = {sv[1], ev, sv[1]};
    ASSERT_EQ(reg(ring, URING_REGISTER_FILES, fds, 3), 0);

    filp* rf = fget(unsigned(ring));
    filp* ef = fget(unsigned(ev));
    sock* rs = io_uring_get_socket(rf);
    ASSERT_NE(rs, nullptr) << "an instance file answers with its ring socket";
    EXPECT_EQ(rs, instance(ring)->ring_socket->sk);
    EXPECT_EQ(io_uring_get_socket(ef), nullptr);
    // Both references have to go before count_of(ev) below, or the one taken here would be counted
    // as the ring's.
    fput(ef);
    fput(rf);
    // Three files fit in a single buffer of the queue.
    EXPECT_EQ(rs->sk_receive_queue.qlen, 1u);
    EXPECT_EQ(unix_tot_inflight, total_before + 2) << "the Unix socket, once per slot";
    EXPECT_EQ(user->unix_inflight, user_before + 3);
    EXPECT_EQ(count_of(ev), ev_before + 1) << "one reference per slot, held by the queue";

    EXPECT_EQ(reg(ring, URING_UNREGISTER_FILES, nullptr, 0), 0);
    EXPECT_EQ(rs->sk_receive_queue.qlen, 0u);
    EXPECT_EQ(unix_tot_inflight, total_before);
    EXPECT_EQ(user->unix_inflight, user_before);
    EXPECT_EQ(count_of(ev), ev_before);
    close_fd(ev);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

// More files than one buffer carries: every one is handed over, and each comes back.
TEST_F(RegisterTest, ManyFilesSpreadOverBuffers)
{
    int ev = int(sys_eventfd2(0, 0));
    ASSERT_GE(ev, 0);
    const int before = count_of(ev);
    std::vector<s32> fds(600, ev);
    ASSERT_EQ(reg(ring, URING_REGISTER_FILES, fds.data(), 600), 0);
    // Three buffers for 600 files: a single buffer therefore carries at least 200 and fewer than
    // 300.
    EXPECT_EQ(instance(ring)->ring_socket->sk->sk_receive_queue.qlen, 3u);
    EXPECT_EQ(count_of(ev), before + 600);
    EXPECT_EQ(reg(ring, URING_UNREGISTER_FILES, nullptr, 0), 0);
    EXPECT_EQ(count_of(ev), before);
    close_fd(ev);
}

// Sends fd over the socket `via` in a rights message.
long send_fd(int via, int fd)
{
    // One byte of ordinary data goes along with the descriptor, and is the 1 that a successful
    // send returns.
    char byte = 'r';
    iovec iov = {&byte, 1};
    // The space includes the padding after the descriptor, while the length in the header covers
    // only the header and the int. The alignment lets the header be laid over the byte array.
    alignas(4) u8 ctl[CMSG_SPACE_FOR(sizeof(int))] = {};
    auto* c = reinterpret_cast<user_cmsg_header*>(ctl);
    c->len = CMSG_LEN_FOR(sizeof(int));
    c->level = SOL_SOCKET;
    c->type = SCM_RIGHTS;
    memcpy(ctl + CMSG_HEADER_LEN, &fd, sizeof fd);
    user_msg_header m{};
    m.iov = &iov;
    m.iov_len = 1;
    m.control = ctl;
    m.control_len = sizeof ctl;
    return sys_sendmsg(via, &m, 0);
}

// The ring holds a socket whose queue holds the ring: once no descriptor reaches either, the
// collector frees both, and the pipe the ring also held loses its writer.
TEST_F(RegisterTest, ACycleThroughARingIsCollected)
{
    int sv[2] = {-1, -1};
    ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    int p[2] = {-1, -1};
    // Non-blocking reads let the pipe report on its writer: -EAGAIN means empty but a write end is
    // still open, 0 means the last one is gone.
    ASSERT_EQ(sys_pipe2(p, O_NONBLOCK), 0);
    s32 fds[] = {sv[1], p[1]};
    ASSERT_EQ(reg(ring, URING_REGISTER_FILES, fds, 2), 0);
    // Sent into sv[0], the ring arrives in the queue of sv[1], which the ring itself holds: this
    // closes the cycle.
    ASSERT_EQ(send_fd(sv[0], ring), 1);
    close_fd(p[1]);
    close_fd(sv[1]);
    // After these three closes the ring, sv[1] and the write end are kept alive only through the
    // cycle; reference counts alone would never free them.
    close_fd(ring);
    ring = -1;
    char c;
    EXPECT_EQ(sys_read(unsigned(p[0]), &c, 1), -EAGAIN) << "the ring still holds the write end";
    // Any release runs the collector.
    close_fd(sv[0]);
    // Freeing may be deferred, so pending work is run and settled before the pipe is read again.
    workqueue_host_run_pending();
    settle();
    EXPECT_EQ(sys_read(unsigned(p[0]), &c, 1), 0) << "the ring was collected with its files";
    EXPECT_EQ(unix_tot_inflight, 0u);
    close_fd(p[0]);
}

TEST_F(RegisterTest, FailedFileRegistrationsKeepNothing)
{
    int ev = int(sys_eventfd2(0, 0));
    ASSERT_GE(ev, 0);
    int other = setup(1);
    ASSERT_GE(other, 0);
    int before = count_of(ev);
    struct Case {
        const char* what;
        std::vector<s32> fds;
        unsigned nr;
        int err;
    } cases[] = {
        {"no slots", {ev}, 0, -EINVAL},
        {"too many slots", {ev}, 1025, -EMFILE},
        {"closed descriptor after a good one", {ev, 77}, 2, -EBADF},
        {"negative descriptor", {ev, -1}, 2, -EBADF},
        {"the instance itself", {ev, ring}, 2, -EBADF},
        {"another instance", {ev, other}, 2, -EBADF},
    };
    // In each case ev comes first, so where the failure lies in the second slot a reference to ev
    // may already have been taken and has to be given back. The counts 0 and 1025 do not match the
    // one-element lists, and are refused on the number alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reg(ring, URING_REGISTER_FILES, const_cast<s32*>(c.fds.data()), c.nr), c.err);
        EXPECT_EQ(count_of(ev), before);
        EXPECT_EQ(instance(ring)->fixed_files, nullptr);
        EXPECT_EQ(instance(ring)->fixed_file_count, 0u);
    }
    s32 fds[2] = {ev, ev};
    // Only the second slot is unreadable: the first descriptor can be copied, and the fault comes
    // partway through the list. The marker is cleared afterwards, since it would affect later
    // copies from that address.
    host::user_unreadable = reinterpret_cast<const char*>(&fds[1]);
    host::user_unreadable_len = sizeof(s32);
    EXPECT_EQ(reg(ring, URING_REGISTER_FILES, fds, 2), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
    EXPECT_EQ(count_of(ev), before);
    close_fd(other);
    close_fd(ev);
}

TEST_F(RegisterTest, OneEventfdAtATime)
{
    int ev = int(sys_eventfd2(0, 0));
    int pipe_fds[2];
    ASSERT_GE(ev, 0);
    make();
    pipe_fds[0] = get_unused_fd_flags(0);
    ASSERT_GE(pipe_fds[0], 0);
    // get_file takes a reference for the new descriptor, so closing it later leaves the fixture's
    // own reference to the file intact.
    fd_install(unsigned(pipe_fds[0]), get_file(files[0]));

    EXPECT_EQ(reg(ring, URING_REGISTER_EVENTFD, &ev, 2), -EINVAL);
    s32 bad = 55;
    EXPECT_EQ(reg(ring, URING_REGISTER_EVENTFD, &bad, 1), -EBADF);
    EXPECT_EQ(reg(ring, URING_REGISTER_EVENTFD, &pipe_fds[0], 1), -EINVAL) << "not an event file";
    // Three failures, by count, by closed descriptor and by file type, must leave the slot empty,
    // or the good registration below would get -EBUSY.
    EXPECT_EQ(instance(ring)->cq_eventfd, nullptr);
    ASSERT_EQ(reg(ring, URING_REGISTER_EVENTFD, &ev, 1), 0);
    EXPECT_NE(instance(ring)->cq_eventfd, nullptr);
    EXPECT_EQ(reg(ring, URING_REGISTER_EVENTFD, &ev, 1), -EBUSY);
    EXPECT_EQ(reg(ring, URING_UNREGISTER_EVENTFD, nullptr, 0), 0);
    EXPECT_EQ(reg(ring, URING_UNREGISTER_EVENTFD, nullptr, 0), -ENXIO);
    // One left registered at the last close is dropped with the instance (the leak check).
    ASSERT_EQ(reg(ring, URING_REGISTER_EVENTFD, &ev, 1), 0);
    close_fd(pipe_fds[0]);
    close_fd(ev);
}

TEST_F(RegisterTest, BuffersAreCheckedBeforeAnyPageIsPinned)
{
    static char buf[8192];
    struct Case {
        const char* what;
        void* base;
        size_t len;
        unsigned nr;
        int err;
    } cases[] = {
        {"no buffers", buf, 16, 0, -EINVAL},
        {"too many buffers", buf, 16, 1025, -EINVAL},
        {"null address", nullptr, 16, 1, -EFAULT},
        {"empty", buf, 0, 1, -EFAULT},
        {"longer than 1 GiB", buf, 0x40000001, 1, -EFAULT},
        {"wrapping past the top", reinterpret_cast<void*>(~0ul - 100), 4096, 1, -EFAULT},
    };
    // A single vector is passed even when nr is 1025, so that count has to be refused before the
    // array is read. The longest length is 1 GiB plus one byte, and the wrapping case ends at
    // address 3995, below its own start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        iovec iov = {c.base, c.len};
        EXPECT_EQ(reg(ring, URING_REGISTER_BUFFERS, &iov, c.nr), c.err);
        EXPECT_EQ(instance(ring)->fixed_buffers, nullptr);
    }
    iovec iov = {buf, 16};
    host::user_unreadable = reinterpret_cast<const char*>(&iov);
    // One unreadable byte is enough to fail the copy of the vector.
    host::user_unreadable_len = 1;
    EXPECT_EQ(reg(ring, URING_REGISTER_BUFFERS, &iov, 1), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
    EXPECT_EQ(instance(ring)->fixed_buffers, nullptr);
}

TEST_F(RegisterTest, RegistrationIsRefusedWhileTheInstanceIsDrained)
{
    uring_instance* ctx = instance(ring);
    // What teardown or a registration in progress leaves: refs dying.
    percpu_ref_kill(&ctx->refs);
    s32 fd = 0;
    // The dying refs decide the result, and the eventfd slot stays empty.
    EXPECT_EQ(reg(ring, URING_REGISTER_EVENTFD, &fd, 1), -ENXIO);
    EXPECT_EQ(ctx->cq_eventfd, nullptr);
    // Undoes the kill, so that TearDown closes a live instance. The completion is reset before the
    // refs come back, so one signalled by this kill cannot satisfy a later wait.
    reinit_completion(&ctx->teardown_done);
    percpu_ref_reinit(&ctx->refs);
}

}  // namespace

}  // namespace varnu

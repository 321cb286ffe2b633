// Socket-level options: the buffer sizes with their caps and minimums, linger, the time-outs in
// both layouts, the peek offset, the filter lock, credentials, priority, the error taken once,
// length handling on the way out, and the unknown numbers.
#include "sock_fixture.h"

#include <host_cred.h>

#include <uapi/varnu/socket.h>

namespace varnu {
namespace {

using socktest::SockTest;

// Adds one open socket to each case. There is no TearDown here, because the base class closes
// every descriptor left in the task's table.
struct OptTest : SockTest {
    int fd = -1;
    void SetUp() override
    {
        SockTest::SetUp();
        fd = make();
        ASSERT_GE(fd, 0);
    }
    long set_int(int opt, int v) { return sys_setsockopt(fd, SOL_SOCKET, opt, reinterpret_cast<char*>(&v), 4); }
    // The length passed is the size of T, so the type chosen by the caller also decides how long
    // the value looks; the time-out cases use this to send a value of the wrong layout.
    template <typename T>
    long set(int opt, const T& v)
    {
        return sys_setsockopt(fd, SOL_SOCKET, opt, reinterpret_cast<char*>(const_cast<T*>(&v)), int(sizeof(T)));
    }
    // The value read back as an int, or the error.
    long get_int(int opt)
    {
        // The odd start value makes a call that reports success without writing anything stand
        // out.
        int v = -12345, len = 4;
        long r = sys_getsockopt(fd, SOL_SOCKET, opt, reinterpret_cast<char*>(&v), &len);
        return r ? r : v;
    }
    sock* sk() { return sk_of(fd); }
};

// The result field is what getsockopt reads back after the change, not the value that was passed
// in.
struct buf_case {
    int opt;
    int value;
    int max;  // the core cap for the case
    int result;
};

// The value is capped, doubled and then raised to a minimum. 5000 gives 10000; 1000 gives 2000 and
// is raised to 2240 for receiving or 4480 for sending; 1 << 30 is cut to 180224 and reads 360448.
// With the cap itself at 0x7FFFFFFF, doubling must not overflow: the value is limited to
// 1073741823 first and gives 2147483646.
TEST_F(OptTest, BufferSizesAreCappedDoubledAndKeptAboveTheMinimum)
{
    const buf_case cases[] = {
        {SO_RCVBUF, 1000, 180224, 2240},       // 2000 is below the minimum
        {SO_RCVBUF, 5000, 180224, 10000},
        {SO_RCVBUF, 1 << 30, 180224, 360448},  // the cap, doubled
        {SO_RCVBUF, -1, 180224, 360448},       // unsigned compare: a large value
        {SO_SNDBUF, 1000, 180224, 4480},
        {SO_SNDBUF, 0x7FFFFFFF, 0x7FFFFFFF, 2147483646},
        {SO_SNDBUF, 100000, 180224, 200000},
    };
    for (const buf_case& c : cases) {
        // Both caps get the same value, so one field of the case serves either option. They are
        // global, which is why they are put back after the loop.
        sysctl_rmem_max = sysctl_wmem_max = c.max;
        EXPECT_EQ(set_int(c.opt, c.value), 0);
        EXPECT_EQ(get_int(c.opt), c.result) << c.opt << " " << c.value;
    }
    sysctl_rmem_max = sysctl_wmem_max = 180224;
    EXPECT_EQ(sk()->sk_userlocks, unsigned(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK));
    // The privileged forms pass the cap, and need the capability.
    EXPECT_EQ(set_int(SO_RCVBUF_PRIVILEGED, 1 << 20), 0);
    // 1 << 20 is far above the cap of 180224 and is still doubled, to 2 << 20.
    EXPECT_EQ(get_int(SO_RCVBUF), 2 << 20);
    {
        // The braces bound the scope object, so the ordinary credentials are back for the lines
        // after it.
        host::cred_scope c;
        c.unprivileged();
        EXPECT_EQ(set_int(SO_SNDBUF_PRIVILEGED, 1 << 20), -EPERM);
    }
    // The privileged number can be set but not read; the size is read through SO_RCVBUF.
    EXPECT_EQ(get_int(SO_RCVBUF_PRIVILEGED), -ENOPROTOOPT);
}

TEST_F(OptTest, Linger)
{
    sock_linger_value l = {1, 2};
    EXPECT_EQ(set(SO_LINGER, l), 0);
    // Seconds become ticks at 250 a second, so 2 gives 500.
    EXPECT_EQ(sk()->sk_lingertime, 500u);
    sock_linger_value out = {};
    int len = 8;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&out), &len), 0);
    EXPECT_EQ(out.on, 1);
    EXPECT_EQ(out.seconds, 2);
    // 2147483647 / 250 rounds down to 8589934, and from that number of seconds on the time is
    // stored as unlimited, although 8589934 * 250 = 2147483500 would still fit.
    l.seconds = 8589934;
    EXPECT_EQ(set(SO_LINGER, l), 0);
    EXPECT_EQ(sk()->sk_lingertime, 2147483647u);
    l.on = 0;
    EXPECT_EQ(set(SO_LINGER, l), 0);
    EXPECT_FALSE(sock_flag(sk(), SOCK_LINGER));
    EXPECT_EQ(set_int(SO_LINGER, 1), -EINVAL);  // 4 bytes are not a linger value
}

struct timeo_case {
    s64 sec, usec;
    long result;   // the call's result
    long ticks;    // the time-out after it (when it succeeded)
};

TEST_F(OptTest, TimeoutsInBothLayouts)
{
    // At 250 ticks a second one tick is 4000 microseconds, and a part of a tick rounds up: 1 s and
    // 1 us give 250 + 1, 4001 us give 2, and 2.999999 s give 500 + 250. Zero means no limit, while
    // negative seconds mean no waiting at all. 8589932 s is the largest finite value; one second
    // more becomes unlimited. Microseconds outside 0 to 999999 are refused with -EDOM.
    const timeo_case cases[] = {
        {0, 0, 0, 2147483647},
        {1, 1, 0, 251},
        {0, 4000, 0, 1},
        {0, 4001, 0, 2},
        {2, 999999, 0, 750},
        {8589932, 0, 0, 8589932L * 250},
        {8589933, 0, 0, 2147483647},
        {0, 1000000, -EDOM, 0},
        {0, -1, -EDOM, 0},
        {-5, 0, 0, 0},
    };
    // The old layout goes to the receive time-out and the new one to the send time-out, so one
    // pass over the table covers both fields and both layouts.
    for (bool old_layout : {true, false}) {
        for (const timeo_case& c : cases) {
            long r;
            if (old_layout) {
                // The casts lose nothing, as every number in the table fits in 32 bits.
                sock_time_old tv = {int(c.sec), int(c.usec)};
                r = set(SO_RCVTIMEO_OLD, tv);
            } else {
                sock_time_new tv = {c.sec, c.usec};
                r = set(SO_SNDTIMEO_NEW, tv);
            }
            EXPECT_EQ(r, c.result) << c.sec << "." << c.usec;
            if (!r)
                EXPECT_EQ(old_layout ? sk()->sk_rcvtimeo : sk()->sk_sndtimeo, c.ticks) << c.sec << "." << c.usec;
        }
    }
    EXPECT_EQ(set_int(SO_RCVTIMEO_OLD, 1), -EINVAL);  // shorter than the value
    sock_time_old tv8 = {1, 0};
    // tv8 is the 8-byte old layout, given to the option that expects the longer new one.
    EXPECT_EQ(set(SO_RCVTIMEO_NEW, tv8), -EINVAL);

    // A refused value leaves the time-out as it was.
    sock_time_old one = {1, 0};
    ASSERT_EQ(set(SO_RCVTIMEO_OLD, one), 0);
    // The refused value carries 3 seconds, so a time-out changed before the check would read 750
    // and not 250.
    sock_time_old bad = {3, 1000000};
    EXPECT_EQ(set(SO_RCVTIMEO_OLD, bad), -EDOM);
    EXPECT_EQ(set(SO_RCVTIMEO_NEW, tv8), -EINVAL);
    EXPECT_EQ(sk()->sk_rcvtimeo, 250);

    // Reading back: 251 ticks are 1.004 s; infinite reads as zero.
    sk()->sk_rcvtimeo = 251;
    sock_time_old old = {};
    int len = 8;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO_OLD, reinterpret_cast<char*>(&old), &len), 0);
    EXPECT_EQ(old.seconds, 1);
    EXPECT_EQ(old.microseconds, 4000);
    // Starting from 7 shows that the zeros below were really written.
    sock_time_new nw = {7, 7};
    len = 16;
    sk()->sk_rcvtimeo = 2147483647;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO_NEW, reinterpret_cast<char*>(&nw), &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(nw.seconds, 0);
    EXPECT_EQ(nw.microseconds, 0);
}

TEST_F(OptTest, FlagOptionsSetAndReadBack)
{
    const std::pair<int, sock_flag_bit> flags[] = {
        {SO_BROADCAST, SOCK_BROADCAST}, {SO_KEEPALIVE, SOCK_KEEPOPEN},  {SO_OOBINLINE, SOCK_URGINLINE},
        {SO_DONTROUTE, SOCK_LOCALROUTE}, {SO_WANT_DROP_COUNT, SOCK_RXQ_OVFL}, {SO_SEND_NO_FCS, SOCK_NOFCS},
        {SO_POLL_ERR_QUEUE, SOCK_SELECT_ERR_QUEUE}, {SO_WANT_WIFI_STATUS, SOCK_WIFI_STATUS},
    };
    for (auto [opt, bit] : flags) {
        // Any nonzero value sets the flag and only that fact is kept, so 5 reads back as 1.
        EXPECT_EQ(set_int(opt, 5), 0);
        EXPECT_TRUE(sock_flag(sk(), bit)) << opt;
        EXPECT_EQ(get_int(opt), 1) << opt;
        EXPECT_EQ(set_int(opt, 0), 0);
        EXPECT_EQ(get_int(opt), 0) << opt;
    }
    EXPECT_EQ(set_int(SO_WANT_CREDENTIALS, 1), 0);
    // This one is a bit of the socket's flags, not a flag of the sock, so it is tested apart from
    // the table.
    EXPECT_TRUE(test_bit(SOCK_PASSCRED_BIT, &sock_of(fd)->flags));
    EXPECT_EQ(get_int(SO_WANT_CREDENTIALS), 1);
    EXPECT_EQ(set_int(SO_RECV_STAMP_NS64, 1), 0);
    EXPECT_EQ(get_int(SO_RECV_STAMP_NS64), 1);
    // The three time-stamp options share their state, and a read answers 1 only for the form that
    // was switched on.
    EXPECT_EQ(get_int(SO_RECV_STAMP_NS), 0);
    EXPECT_EQ(get_int(SO_RECV_STAMP_US), 0);
}

TEST_F(OptTest, PeekOffsetNeedsTheFamilysCall)
{
    EXPECT_EQ(get_int(SO_PEEK_OFFSET), -1);
    EXPECT_EQ(set_int(SO_PEEK_OFFSET, 10), 0);
    EXPECT_EQ(get_int(SO_PEEK_OFFSET), 10);
    // The operations table is shared by every testdg socket, so the test changes a copy and points
    // only this socket at it.
    socket_ops without = *sock_of(fd)->ops;
    without.set_peek_off = nullptr;
    const socket_ops* saved = sock_of(fd)->ops;
    sock_of(fd)->ops = &without;
    EXPECT_EQ(set_int(SO_PEEK_OFFSET, 3), -EOPNOTSUPP);
    EXPECT_EQ(get_int(SO_PEEK_OFFSET), -EOPNOTSUPP);
    // This must happen before the function ends: the copy is a local, and teardown still closes
    // the socket through its operations.
    sock_of(fd)->ops = saved;
}

TEST_F(OptTest, TheFilterLockAndDetach)
{
    // Detaching is tried before the lock is set, because afterwards the same call fails with
    // -EPERM and would not show that nothing is attached.
    EXPECT_EQ(set_int(SO_DETACH_PROGRAM, 0), -ENOENT);  // nothing attached
    EXPECT_EQ(set_int(SO_LOCK_PROGRAM, 1), 0);
    EXPECT_EQ(get_int(SO_LOCK_PROGRAM), 1);
    EXPECT_EQ(set_int(SO_LOCK_PROGRAM, 0), -EPERM);  // a lock stays
    EXPECT_EQ(set_int(SO_LOCK_PROGRAM, 1), 0);
    EXPECT_EQ(set_int(SO_DETACH_PROGRAM, 0), -EPERM);  // nor can a locked filter go
    // The filter is locked by now, yet the answer is -EINVAL: the length is checked before the
    // lock.
    EXPECT_EQ(set_int(SO_ATTACH_CLASSIC_FILTER, 0), -EINVAL);  // a program record is 8 bytes
    EXPECT_EQ(get_int(SO_FILTER_EXTENSIONS), 64);
}

TEST_F(OptTest, PriorityAboveSixNeedsTheCapability)
{
    EXPECT_EQ(set_int(SO_QUEUE_PRIORITY, 6), 0);
    EXPECT_EQ(set_int(SO_QUEUE_PRIORITY, 7), 0);
    EXPECT_EQ(get_int(SO_QUEUE_PRIORITY), 7);
    host::cred_scope c;
    c.unprivileged();
    EXPECT_EQ(set_int(SO_QUEUE_PRIORITY, 3), 0);
    EXPECT_EQ(set_int(SO_QUEUE_PRIORITY, 7), -EPERM);
    // The free range has a lower end as well; a negative priority needs the capability just as 7
    // does.
    EXPECT_EQ(set_int(SO_QUEUE_PRIORITY, -1), -EPERM);
    // The refused calls left the last accepted value in place.
    EXPECT_EQ(get_int(SO_QUEUE_PRIORITY), 3);
    // Switching debugging on needs the capability, switching it off does not.
    EXPECT_EQ(set_int(SO_DEBUG, 1), -EACCES);
    EXPECT_EQ(set_int(SO_DEBUG, 0), 0);
}

TEST_F(OptTest, ReadOnlyValuesAndLengths)
{
    EXPECT_EQ(get_int(SO_TYPE), SOCK_DGRAM);
    EXPECT_EQ(get_int(SO_GET_FAMILY), socktest::AF_TESTDG);
    EXPECT_EQ(get_int(SO_SNDLOWAT), 1);
    EXPECT_EQ(get_int(SO_ACCEPTCONN), 0);
    // SO_TYPE with 2 bytes: 2 bytes copied (of the big-endian or little-endian int) and 2 back.
    u8 two[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    int len = 2;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(two), &len), 0);
    EXPECT_EQ(len, 2);
    int type = SOCK_DGRAM;
    // The two bytes must be the first two of the int as it lies in memory, and the filler behind
    // them must be untouched.
    EXPECT_EQ(memcmp(two, &type, 2), 0);
    EXPECT_EQ(two[2], 0xAA);
    len = -1;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(two), &len), -EINVAL);

    // Credentials: cut to 12 bytes; without a peer, pid 0 and ids -1.
    u8 cred[20];
    memset(cred, 0x55, sizeof(cred));
    len = 20;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_PEER_CREDENTIALS, reinterpret_cast<char*>(cred), &len), 0);
    EXPECT_EQ(len, 12);
    sock_peer_credentials pc;
    memcpy(&pc, cred, 12);
    EXPECT_EQ(pc.pid, 0);
    EXPECT_EQ(pc.uid, ~0u);
    EXPECT_EQ(cred[12], 0x55);
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_PEER_GROUPS, reinterpret_cast<char*>(cred), &len), -ENODATA);

    u64 cookie = 0;
    len = 8;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_SOCKET_COOKIE, reinterpret_cast<char*>(&cookie), &len), 0);
    EXPECT_NE(cookie, 0u);
    u64 again = 0;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_SOCKET_COOKIE, reinterpret_cast<char*>(&again), &len), 0);
    // The cookie is made once and then stays with the socket.
    EXPECT_EQ(again, cookie);
    // Unlike SO_TYPE, the cookie is not cut to a short buffer: fewer than 8 bytes are refused.
    len = 4;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_SOCKET_COOKIE, reinterpret_cast<char*>(&again), &len), -EINVAL);

    u32 mem[9];
    len = 100;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_MEMORY_INFO, reinterpret_cast<char*>(mem), &len), 0);
    // The nine 32-bit counters take 36 bytes, and the length of 100 is lowered to that.
    EXPECT_EQ(len, 36);
    EXPECT_EQ(mem[1], 180224u);
}

TEST_F(OptTest, TheErrorIsTakenOnce)
{
    sk()->sk_err = ECONNREFUSED;
    EXPECT_EQ(get_int(SO_ERROR), ECONNREFUSED);
    EXPECT_EQ(get_int(SO_ERROR), 0);
    // The soft error is reported when no hard error is pending, and reading clears it in the same
    // way.
    sk()->sk_err_soft = EHOSTUNREACH;
    EXPECT_EQ(get_int(SO_ERROR), EHOSTUNREACH);
    EXPECT_EQ(get_int(SO_ERROR), 0);
}

TEST_F(OptTest, LowWaterMarkAndBusyPoll)
{
    // 0 is stored as 1, the smallest mark that makes sense, and a negative number as the largest
    // int.
    EXPECT_EQ(set_int(SO_RCVLOWAT, 0), 0);
    EXPECT_EQ(get_int(SO_RCVLOWAT), 1);
    EXPECT_EQ(set_int(SO_RCVLOWAT, -3), 0);
    EXPECT_EQ(get_int(SO_RCVLOWAT), 2147483647);
    EXPECT_EQ(set_int(SO_BUSY_POLL_USECS, -1), -EINVAL);
    EXPECT_EQ(set_int(SO_BUSY_POLL_USECS, 50), 0);
    host::cred_scope c;
    c.unprivileged();
    // Without the capability the time may be lowered but not raised above the present 50, so 51
    // fails and 20 is accepted.
    EXPECT_EQ(set_int(SO_BUSY_POLL_USECS, 51), -EPERM);
    EXPECT_EQ(set_int(SO_BUSY_POLL_USECS, 20), 0);
    EXPECT_EQ(get_int(SO_BUSY_POLL_USECS), 20);
}

TEST_F(OptTest, UnknownNumbersAndShortValues)
{
    for (int opt : {22, 23, 24, 31, 54, 58, 69, 1000})
        EXPECT_EQ(set_int(opt, 1), -ENOPROTOOPT) << opt;
    // These options can be read but not set; the next loop holds the reverse, ones that can be set
    // but not read, beside unknown numbers.
    for (int opt : {SO_TYPE, SO_ERROR, SO_SNDLOWAT, SO_PEER_CREDENTIALS, SO_ACCEPTCONN, SO_GET_PROTOCOL,
                    SO_MEMORY_INFO, SO_SOCKET_COOKIE})
        EXPECT_EQ(set_int(opt, 1), -ENOPROTOOPT) << opt;
    for (int opt : {22, 31, SO_DETACH_PROGRAM, SO_STAMPING_FLAGS_NEW, SO_ATTACH_PROGRAM})
        EXPECT_EQ(get_int(opt), -ENOPROTOOPT) << opt;
    char c = 1;
    // These options take an int, so 1 byte or none is too short even for a flag.
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &c, 1), -EINVAL);
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &c, 0), -EINVAL);
    // Binding to a device: an empty name unbinds, an unknown one is refused.
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_BIND_DEVICE, const_cast<char*>("nosuchdev"), 9), -ENODEV);
    // Length 0 is accepted here although SO_BROADCAST refuses it, so the device name must be
    // handled before the general check for an int.
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_BIND_DEVICE, const_cast<char*>(""), 0), 0);
    EXPECT_EQ(sk()->sk_bound_dev_if, 0);
    int len = 16;
    char name[16];
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_BIND_DEVICE, name, &len), 0);
    // With no device bound the call succeeds and reports an empty name through the length alone.
    EXPECT_EQ(len, 0);
}

TEST_F(OptTest, TimestampingFlags)
{
    EXPECT_EQ(set_int(SO_STAMPING_FLAGS_OLD, 0x8000), -EINVAL);
    EXPECT_EQ(set_int(SO_STAMPING_FLAGS_OLD, 0x1000), -EINVAL);  // statistics without timestamp-only
    // 0x1800 is 0x1000 together with the 0x800 it depends on, and 0x8 adds software receive
    // stamps; the whole reads back as 0x1808.
    EXPECT_EQ(set_int(SO_STAMPING_FLAGS_OLD, 0x1800 | 0x8), 0);
    EXPECT_EQ(get_int(SO_STAMPING_FLAGS_OLD), 0x1808);
    EXPECT_TRUE(sock_flag(sk(), SOCK_TIMESTAMPING_RX_SOFTWARE));
    // Zero clears the flags that follow from the option, but the use of the new number is still
    // remembered in SOCK_TSTAMP_NEW.
    EXPECT_EQ(set_int(SO_STAMPING_FLAGS_NEW, 0), 0);
    EXPECT_FALSE(sock_flag(sk(), SOCK_TIMESTAMPING_RX_SOFTWARE));
    EXPECT_TRUE(sock_flag(sk(), SOCK_TSTAMP_NEW));
}

}  // namespace
}  // namespace varnu

// The IPv4 socket options: set and get round trips, their errors, and the router-alert chain.
#include "inet_fixture.h"

namespace inettest {
namespace {

using Options = Fixture;

// Each row sets one option on a fresh socket and reads it back. The options kept as flags answer 1
// for a nonzero value, so IP_RECVOPTS set to 5 and IP_FREEBIND set to 9 both read 1, while TOS,
// TTL and the modes return the number that was stored.
TEST_F(Options, IntegerRoundTrips)
{
    struct row {
        int opt;
        int set;
        int got;  // what a get returns after the set
    } rows[] = {
        {IP_TOS, 0x10, 0x10},          {IP_TTL, 77, 77},
        {IP_RECVOPTS, 5, 1},           {IP_RETOPTS, 1, 1},
        {IP_PKTINFO, 1, 1},            {IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, IP_PMTUDISC_PROBE},
        {IP_RECVERR, 1, 1},            {IP_RECVTTL, 1, 1},
        {IP_RECVTOS, 1, 1},            {IP_FREEBIND, 9, 1},
        {IP_PASSSEC, 1, 1},            {IP_TRANSPARENT, 1, 1},
        {IP_RECVORIGDSTADDR, 1, 1},    {IP_MINTTL, 200, 200},
        {IP_CHECKSUM, 1, 1},           {IP_BIND_ADDRESS_NO_PORT, 1, 1},
        {IP_RECVFRAGSIZE, 1, 1},       {IP_MULTICAST_TTL, 33, 33},
        {IP_MULTICAST_LOOP, 0, 0},     {IP_MULTICAST_ALL, 0, 0},
    };
    for (const row& r : rows) {
        socket* so = dgram();
        ASSERT_EQ(setint(so, r.opt, r.set), 0) << "option " << r.opt;
        EXPECT_EQ(getint(so, r.opt), r.got) << "option " << r.opt;
        // Switching the flag options off again reads back 0.
        if (r.got == 1) {
            // A row whose read-back is 1 counts as a flag here. The others are left out because 0
            // is not a legal value for some of them: IP_TTL refuses it.
            ASSERT_EQ(setint(so, r.opt, 0), 0) << "option " << r.opt;
            EXPECT_EQ(getint(so, r.opt), 0) << "option " << r.opt;
        }
        sock_release(so);
        // The socket was released by hand, so its entry must leave the list too. pop_back drops
        // the last entry, so no other socket may be created between dgram() and this point.
        open.pop_back();
    }
}

// One socket serves every row, since a refused set is expected to change nothing. The last check
// confirms that for the TTL.
TEST_F(Options, SettingErrors)
{
    socket* so = dgram();
    // The length is separate from the value so that a row can fail on one of them alone: a TTL of
    // 64 is legal and is refused just for its length of 0.
    struct row {
        const char* what;
        int opt;
        int val;
        unsigned len;
        int err;
    } rows[] = {
        {"TTL zero length", IP_TTL, 64, 0, -EINVAL},
        {"TTL 0", IP_TTL, 0, 4, -EINVAL},
        {"TTL 256", IP_TTL, 256, 4, -EINVAL},
        {"path-MTU mode 6", IP_MTU_DISCOVER, 6, 4, -EINVAL},
        {"minimum TTL 256", IP_MINTTL, 256, 4, -EINVAL},
        {"minimum TTL zero length", IP_MINTTL, 1, 0, -EINVAL},
        {"multicast TTL 256", IP_MULTICAST_TTL, 256, 4, -EINVAL},
        {"multicast all 2", IP_MULTICAST_ALL, 2, 4, -EINVAL},
        {"free bind zero length", IP_FREEBIND, 1, 0, -EINVAL},
        {"header included on a datagram socket", IP_HDRINCL, 1, 4, -ENOPROTOOPT},
        {"no defrag on a datagram socket", IP_NODEFRAG, 1, 4, -ENOPROTOOPT},
        {"router alert on a datagram socket", IP_ROUTER_ALERT, 1, 4, -EINVAL},
        {"unknown option", 99, 1, 4, -ENOPROTOOPT},
        {"multicast routing on a socket that is not raw IGMP", 200, 1, 4, -EOPNOTSUPP},
        {"unicast interface of 3 bytes", IP_UNICAST_IF, 0, 3, -EINVAL},
    };
    for (const row& r : rows)
        EXPECT_EQ(setopt(so, r.opt, &r.val, r.len), r.err) << r.what;
    // The null value pointer shows that the level is judged before the value is read. The get for
    // the same foreign level reports a different error, -EOPNOTSUPP.
    EXPECT_EQ(ip_setsockopt(so->sk, 1, IP_TTL, nullptr, 4), -ENOPROTOOPT) << "another level";
    int v = 0, len = 4;
    EXPECT_EQ(ip_getsockopt(so->sk, 1, IP_TTL, reinterpret_cast<char*>(&v), &len), -EOPNOTSUPP);
    EXPECT_EQ(getopt(so, 99, &v, &len), -ENOPROTOOPT);
    len = -1;
    EXPECT_EQ(getopt(so, IP_TTL, &v, &len), -EINVAL);
    EXPECT_EQ(inet_sk(so->sk)->unicast_ttl, -1) << "a refused set leaves the value";
}

TEST_F(Options, ShortValuesAndShortBuffers)
{
    // A one-byte value is read as a byte and a longer one as an int, so both forms must reach the
    // same field.
    socket* so = dgram();
    u8 ttl = 64;
    ASSERT_EQ(setopt(so, IP_TTL, &ttl, 1), 0) << "a one-byte value";
    EXPECT_EQ(inet_sk(so->sk)->unicast_ttl, 64);
    // A TTL of -1 is stored as it is and resolved when it is read. The namespace default becomes
    // 61, which differs from the 64 set before, so the answer cannot be a leftover.
    int minus_one = -1;
    ASSERT_EQ(setopt(so, IP_TTL, &minus_one, 4), 0);
    init_net.ipv4.sysctl_ip_default_ttl = 61;
    EXPECT_EQ(getint(so, IP_TTL), 61) << "the namespace default";
    // init_net outlives the test, so the default goes back right after the check.
    init_net.ipv4.sysctl_ip_default_ttl = 64;

    ASSERT_EQ(setint(so, IP_TOS, 0x28), 0);
    u8 buf[8];
    // The 0xEE fill shows how far a get writes. With a length of 1 the second byte must keep it.
    memset(buf, 0xEE, sizeof(buf));
    int len = 1;
    ASSERT_EQ(getopt(so, IP_TOS, buf, &len), 0);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(buf[0], 0x28);
    EXPECT_EQ(buf[1], 0xEE);
    // A buffer of 8 gets a full int, and the length comes back as 4, the bytes really written.
    len = 8;
    ASSERT_EQ(getopt(so, IP_TOS, buf, &len), 0);
    EXPECT_EQ(len, 4);
    int as_int;
    memcpy(&as_int, buf, 4);
    EXPECT_EQ(as_int, 0x28);

    // Unlike the unicast TTL, the multicast one does not keep -1 but turns it into 1 at once.
    ASSERT_EQ(setint(so, IP_MULTICAST_TTL, -1), 0);
    EXPECT_EQ(inet_sk(so->sk)->multicast_ttl, 1) << "-1 means 1";
}

// The connect is there to cache a route. Without it the null check after the set would prove
// nothing.
TEST_F(Options, TosSetsPriorityAndDropsTheRoute)
{
    socket* so = dgram();
    ASSERT_EQ(connect(so, addr(10, 0, 0, 2), 53), 0);
    ASSERT_NE(so->sk->sk_dst_cache, nullptr);
    ASSERT_EQ(setint(so, IP_TOS, 0x10), 0);
    // The priority comes from a table indexed by four TOS bits: 0x10 & 0x1E is 0x10, and shifted
    // right by one it gives entry 8.
    EXPECT_EQ(so->sk->sk_priority, ip_tos2prio[(0x10 & 0x1E) >> 1]);
    EXPECT_EQ(so->sk->sk_dst_cache, nullptr);
}

TEST_F(Options, RecvErrOffPurgesTheErrorQueue)
{
    socket* so = dgram();
    ASSERT_EQ(setint(so, IP_RECVERR, 1), 0);
    ip_queue_local_error(so->sk, EMSGSIZE, addr(10, 0, 0, 2), cpu_to_be16(9), 1400);
    // The queue must hold one entry before the option goes off, or the 0 below would pass without
    // a purge.
    ASSERT_EQ(so->sk->sk_error_queue.qlen, 1u);
    ASSERT_EQ(setint(so, IP_RECVERR, 0), 0);
    EXPECT_EQ(so->sk->sk_error_queue.qlen, 0u);
}

// csum_convert moves when the option changes state, not on each call. Setting 1 twice leaves 1
// rather than 2, and clearing twice leaves 0 rather than -1.
TEST_F(Options, ChecksumOptionCountsConversionOnce)
{
    socket* so = dgram();
    ASSERT_EQ(setint(so, IP_CHECKSUM, 1), 0);
    ASSERT_EQ(setint(so, IP_CHECKSUM, 1), 0);
    EXPECT_EQ(inet_sk(so->sk)->csum_convert, 1);
    ASSERT_EQ(setint(so, IP_CHECKSUM, 0), 0);
    ASSERT_EQ(setint(so, IP_CHECKSUM, 0), 0);
    EXPECT_EQ(inet_sk(so->sk)->csum_convert, 0);
}

TEST_F(Options, MulticastAndUnicastInterfaces)
{
    socket* so = dgram();
    // The 12-byte request: group, interface address, interface index. With the address 0 the
    // device is chosen by index.
    struct {
        u32 group, ifaddr;
        s32 ifindex;
    } ext_req = {addr(239, 1, 1, 1), 0, dev->ifindex};
    ASSERT_EQ(setopt(so, IP_MULTICAST_IF, &ext_req, 12), 0);
    EXPECT_EQ(inet_sk(so->sk)->multicast_ifindex, dev->ifindex);
    // Starts at 1 so that the 0 read back must have been written by the get.
    u32 got = 1;
    int len = 4;
    ASSERT_EQ(getopt(so, IP_MULTICAST_IF, &got, &len), 0);
    EXPECT_EQ(got, 0u) << "the address set with it";

    u32 not_local = addr(10, 0, 0, 9);
    EXPECT_EQ(setopt(so, IP_MULTICAST_IF, &not_local, 4), -EADDRNOTAVAIL);
    ext_req.ifindex = 9999;
    EXPECT_EQ(setopt(so, IP_MULTICAST_IF, &ext_req, 12), -EADDRNOTAVAIL);
    EXPECT_EQ(setopt(so, IP_MULTICAST_IF, &not_local, 3), -EINVAL);
    // The zero address clears the selection, taking multicast_ifindex from the device back to 0.
    u32 zero = 0;
    ASSERT_EQ(setopt(so, IP_MULTICAST_IF, &zero, 4), 0);
    EXPECT_EQ(inet_sk(so->sk)->multicast_ifindex, 0);

    u32 idx = cpu_to_be32(u32(dev->ifindex));
    ASSERT_EQ(setopt(so, IP_UNICAST_IF, &idx, 4), 0);
    EXPECT_EQ(inet_sk(so->sk)->unicast_ifindex, dev->ifindex);
    EXPECT_EQ(u32(getint(so, IP_UNICAST_IF)), idx) << "network order both ways";
    u32 missing = cpu_to_be32(9999);
    EXPECT_EQ(setopt(so, IP_UNICAST_IF, &missing, 4), -EADDRNOTAVAIL);
    // Once the socket is bound to a device, a unicast interface is refused even when it names that
    // same device.
    so->sk->sk_bound_dev_if = dev->ifindex;
    EXPECT_EQ(setopt(so, IP_UNICAST_IF, &idx, 4), -EINVAL) << "a socket bound to a device";
    ext_req.ifindex = dev->ifindex + 1;
    EXPECT_EQ(setopt(so, IP_MULTICAST_IF, &ext_req, 12), -EADDRNOTAVAIL);
    so->sk->sk_bound_dev_if = 0;
}

// The length checks use buffers one byte short of each request, then the full size, where a
// different error shows that the length was accepted.
TEST_F(Options, MembershipRequestChecks)
{
    socket* so = dgram();
    u8 req[8] = {};
    EXPECT_EQ(setopt(so, IP_ADD_MEMBERSHIP, req, 7), -EINVAL);
    EXPECT_EQ(setopt(so, IP_BLOCK_SOURCE, req, 8), -EINVAL) << "source requests are 12 bytes exactly";
    // 132 bytes are a 4-byte interface index and a 128-byte address, so the family sits at offset
    // 4. A request with a source adds another 128 and makes 260.
    u8 group_req[132] = {};
    group_req[4] = 0;
    group_req[5] = 10;  // not IPv4, in either byte order
    EXPECT_EQ(setopt(so, MCAST_JOIN_GROUP, group_req, 131), -EINVAL);
    EXPECT_EQ(setopt(so, MCAST_JOIN_GROUP, group_req, 132), -EINVAL) << "the group must be IPv4";
    u8 group_src_req[260] = {};
    EXPECT_EQ(setopt(so, MCAST_JOIN_SOURCE_GROUP, group_src_req, 259), -EINVAL);
    EXPECT_EQ(setopt(so, MCAST_JOIN_SOURCE_GROUP, group_src_req, 260), -EADDRNOTAVAIL);
    u8 filter_buf[16] = {};
    EXPECT_EQ(setopt(so, IP_MSFILTER, filter_buf, 15), -EINVAL);
    // The count lies at offset 12 of the 16-byte filter header. 11 exceeds the limit of 10 and
    // gives -ENOBUFS, though the buffer holds no sources at all. A count of 2 passes the limit but
    // would need 16 + 2 * 4 = 24 bytes.
    u32 n = 11;  // above "igmp_max_msf"
    memcpy(filter_buf + 12, &n, 4);
    EXPECT_EQ(setopt(so, IP_MSFILTER, filter_buf, 16), -ENOBUFS);
    n = 2;  // sources beyond the buffer
    memcpy(filter_buf + 12, &n, 4);
    EXPECT_EQ(setopt(so, IP_MSFILTER, filter_buf, 16), -EINVAL);
    u8 gf[140] = {};
    EXPECT_EQ(setopt(so, MCAST_MSFILTER, gf, 139), -EINVAL);
    int len = 15;
    EXPECT_EQ(getopt(so, IP_MSFILTER, filter_buf, &len), -EINVAL);
    len = 139;
    EXPECT_EQ(getopt(so, MCAST_MSFILTER, gf, &len), -EINVAL);
    // The flag is set by hand to make this datagram socket count as connection-oriented. The
    // request has its full 8 bytes, so the length cannot be what fails.
    inet_set_flag(so->sk, inet_flag::connection_oriented, true);
    EXPECT_EQ(setopt(so, IP_ADD_MEMBERSHIP, req, 8), -EPROTO);
}

TEST_F(Options, IpOptionsRoundTripAndCountInTheIpOverhead)
{
    socket* so = dgram();
    // A record-route option with room for two addresses, padded by the kernel to 12 bytes.
    const u8 rr[] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    // 20 bytes is the bare IPv4 header. The 11 option bytes are padded to 12, a multiple of 4,
    // which gives 32.
    EXPECT_EQ(kernel_sock_ip_overhead(so->sk), 20u);
    ASSERT_EQ(setopt(so, IP_OPTIONS, rr, sizeof(rr)), 0);
    ASSERT_NE(inet_sk(so->sk)->ip_options, nullptr);
    EXPECT_EQ(kernel_sock_ip_overhead(so->sk), 32u) << "the header and the padded options";
    u8 out[40] = {};
    int len = sizeof(out);
    ASSERT_EQ(getopt(so, IP_OPTIONS, out, &len), 0);
    ASSERT_EQ(len, 12);
    // The comparison stops after the 11 bytes that were set, since the twelfth is padding.
    EXPECT_EQ(bytes(out, out + 11), bytes(rr, rr + sizeof(rr)));
    // An IPv4 header has room for at most 40 bytes of options, so 41 is the first length refused.
    u8 too_long[41] = {};
    EXPECT_EQ(setopt(so, IP_OPTIONS, too_long, sizeof(too_long)), -EINVAL);
    ASSERT_EQ(setopt(so, IP_OPTIONS, nullptr, 0), 0);
    EXPECT_EQ(inet_sk(so->sk)->ip_options, nullptr) << "length 0 removes them";
    EXPECT_EQ(kernel_sock_ip_overhead(so->sk), 20u);
    len = sizeof(out);
    ASSERT_EQ(getopt(so, IP_OPTIONS, out, &len), 0);
    EXPECT_EQ(len, 0);
}

// The MTU is answered from the socket's route, so an unconnected socket gets -ENOTCONN and the
// connect makes the same call succeed.
TEST_F(Options, MtuNeedsARoute)
{
    socket* so = dgram();
    int v, len = 4;
    EXPECT_EQ(getopt(so, IP_MTU, &v, &len), -ENOTCONN);
    ASSERT_EQ(connect(so, addr(10, 0, 0, 2), 53), 0);
    EXPECT_EQ(getint(so, IP_MTU), 1500);
}

TEST_F(Options, RouterAlertChain)
{
    socket* raw = nullptr;
    ASSERT_EQ(create(SOCK_RAW, IPPROTO_UDP, &raw), 0);
    // Static because a lambda without captures is needed to convert to a plain function pointer.
    // It is reset since it keeps its value when the test is repeated.
    static int removed;
    removed = 0;
    EXPECT_EQ(ip_router_alert_control(raw->sk, false, nullptr), -ENOBUFS) << "off without being on";
    ASSERT_EQ(ip_router_alert_control(raw->sk, true, [](sock*) { removed++; }), 0);
    EXPECT_EQ(init_net.ipv4.ra_chain->sk, raw->sk);
    EXPECT_EQ(ip_router_alert_control(raw->sk, true, nullptr), -EADDRINUSE);
    // Switching off unlinks the entry and runs the callback straight away: removed is already 1
    // before the barrier below.
    ASSERT_EQ(ip_router_alert_control(raw->sk, false, nullptr), 0);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(init_net.ipv4.ra_chain, nullptr);
    rcu_barrier();  // the entry and its socket reference go after a grace period
    ASSERT_EQ(setint(raw, IP_ROUTER_ALERT, 1), 0) << "through the option";
    ASSERT_EQ(setint(raw, IP_ROUTER_ALERT, 0), 0);
    rcu_barrier();

    // A raw socket of protocol 255 is refused router alert, yet it takes IP_HDRINCL and
    // IP_NODEFRAG, which a datagram socket answers with -ENOPROTOOPT.
    socket* hdrincl = nullptr;
    ASSERT_EQ(create(SOCK_RAW, IPPROTO_RAW, &hdrincl), 0);
    EXPECT_EQ(ip_router_alert_control(hdrincl->sk, true, nullptr), -EINVAL);
    ASSERT_EQ(setint(hdrincl, IP_HDRINCL, 0), 0);
    EXPECT_EQ(getint(hdrincl, IP_HDRINCL), 0);
    ASSERT_EQ(setint(hdrincl, IP_NODEFRAG, 1), 0);
    EXPECT_EQ(getint(hdrincl, IP_NODEFRAG), 1);
}

}  // namespace
}  // namespace inettest

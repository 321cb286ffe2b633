// The IPv6 state of a socket through its options (ranges, errors, what reads back), the
// control messages of sends and receives, the error queue and path-MTU reports, and the
// flow-label manager, on raw IPv6 sockets made by the family.
#include "../rtnetlink/rtnl_fixture.h"

#include <cstring>
#include <vector>

#include <host_cred.h>
#include <net/errqueue.h>
#include <net/if_inet6.h>
#include <net/ip6_flowlabel.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/rawv6.h>
#include <net/scm.h>
#include <net/sock.h>
#include <uapi/varnu/errqueue.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/errno.h>
#include <varnu/iov_iter.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>

namespace varnu::ipv6socktest {
namespace {

// Sets just three bytes and leaves the rest zero. A first byte of 0xfe gets 0x80 as its second
// byte, so addr6(0xfe, 1) is the link-local fe80::1; another first byte gets 0x0d, so addr6(0x20,
// 2) is 200d::2. Tests compare these addresses byte by byte, so the exact prefix matters less than
// that the last byte tells them apart.
in6_addr addr6(u8 first, u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = first;
    a.s6_addr[1] = first == 0xfe ? 0x80 : 0x0d;
    a.s6_addr[15] = last;
    return a;
}
const in6_addr PEER = addr6(0x20, 2);
const in6_addr LOCAL = addr6(0x20, 1);

// Gives a test real raw sockets on init_net. It keeps the sockets it opened, points the namespace
// at its own settings block for the length of one test, and puts the old pointer back afterwards,
// so tests can change options on their sockets without affecting later tests.
struct Ipv6SockTest : rtnltest::RtnlTest {
    // Sockets that open() created and TearDown releases. A test must not release one itself, or it
    // would be released twice.
    std::vector<socket*> socks;
    // The namespace's all-devices settings, which the address configuration would make.
    ipv6_dev_settings all{};
    ipv6_dev_settings* saved_all = nullptr;

    void SetUp() override
    {
        RtnlTest::SetUp();
        // The one-time registration below leaves allocations that last as long as the process.
        // Their number is added to the inherited live_before baseline, so the first test to run
        // does not appear to have leaked them. In later tests the lambda does not run and the
        // difference is 0.
        long before = host::alloc_live;
        // A function-local static is initialised once per process, however many tests use the
        // fixture. The list heads are set up before raw6_init and ip6_flowlabel_init run, and
        // running the loop again for a later test would empty lists that are in use by then.
        static const bool started = [] {
            for (list_head& l : inet6_sw_lists)
                list_init(&l);
            return raw6_init() == 0 && ip6_flowlabel_init() == 0;
        }();
        live_before += host::alloc_live - before;
        ASSERT_TRUE(started);
        // Saved before the swap because conf_all is global while `all` is a member of this fixture
        // object; the pointer must not outlive the test.
        saved_all = init_net.ipv6.conf_all;
        all.hop_limit = 64;
        init_net.ipv6.conf_all = &all;
    }
    // The order matters. Sockets go first, while the namespace still has its settings; then the
    // RCU callbacks already queued are waited for; then conf_all stops pointing into this object;
    // and the base fixture is torn down last, after the work deferred by the releases has
    // finished.
    void TearDown() override
    {
        for (socket* so : socks)
            sock_release(so);
        rcu_barrier();
        init_net.ipv6.conf_all = saved_all;
        RtnlTest::TearDown();
    }
    // Builds the socket by hand and returns its sock. On success ownership passes to `socks`; on
    // failure the socket is released here, is not added to the list, and the caller gets nullptr
    // along with a recorded test failure.
    sock* open(int protocol)
    {
        socket* so = sock_alloc();
        so->type = SOCK_RAW;
        int err = ipv6_sock_create(&init_net, so, protocol, 1);
        EXPECT_EQ(err, 0);
        if (err) {
            sock_release(so);
            return nullptr;
        }
        // Links the sock back to its socket explicitly, for code that starts from the sock and
        // needs the socket around it.
        so->sk->sk_socket = so;
        socks.push_back(so);
        return so->sk;
    }
    // Calls the protocol's handler directly, with no system call layer in between. The level is
    // fixed at IPPROTO_IPV6, so the MCAST_* requests also go through it. The const_cast is there
    // because the handler takes a plain char pointer.
    static int setopt(sock* sk, int name, const void* val, unsigned len)
    {
        return sk->sk_prot->setsockopt(sk, IPPROTO_IPV6, name, static_cast<char*>(const_cast<void*>(val)), len);
    }
    // `len` is the length claimed to the handler, while the value behind it is the 4 bytes of `v`.
    // A claim above 4 therefore suits only options that refuse by length, as the IPV6_UCAST_OUT_IF
    // row with 8 does.
    static int setint(sock* sk, int name, int v, unsigned len = 4) { return setopt(sk, name, &v, len); }
    static int getopt(sock* sk, int name, void* val, int* len)
    {
        return sk->sk_prot->getsockopt(sk, IPPROTO_IPV6, name, static_cast<char*>(val), len);
    }
    // Folds the error and the value into one number so that a table can hold either: option 99
    // yields -ENOPROTOOPT where a known option yields its value. The odd starting value shows up
    // in a test if the handler reports success without writing anything.
    static int getint(sock* sk, int name)
    {
        int v = -12345, len = sizeof(v);
        int err = getopt(sk, name, &v, &len);
        return err ? err : v;
    }
};

// A control buffer built message by message, as a sender lays it out.
struct Control {
    // Holds the finished control area. Adding a message may move it, so take data() after the last
    // add.
    std::vector<u8> buf;
    // Appends a 12-byte header, the data, and zero padding to a multiple of 4: 2 data bytes take
    // (12 + 2 + 3) & ~3 = 16 bytes. The header records the unpadded length, 14 here. A nonzero
    // `claimed` replaces just that recorded length, which lets a test describe a message longer
    // than the bytes present. Returning *this allows chaining.
    Control& add(int level, int type, const void* data, unsigned len, unsigned claimed = 0)
    {
        // Kept as an offset and not as a pointer, because the resize may move the storage.
        size_t at = buf.size();
        buf.resize(at + ((12 + len + 3) & ~3u), 0);
        user_cmsg_header h{};
        h.len = claimed ? claimed : 12 + len;
        h.level = level;
        h.type = type;
        memcpy(buf.data() + at, &h, sizeof(h));
        memcpy(buf.data() + at + 12, data, len);
        return *this;
    }
    Control& add_int(int type, int v) { return add(IPPROTO_IPV6, type, &v, 4); }
};

// The control messages a receive wrote: (level, type) and data of each.
struct Received {
    int level, type;
    std::vector<u8> data;
};
// Walks the bytes the kernel side wrote and copies each message out, so the result stays valid
// when the buffer is reused. The walk ends quietly at the first header that does not make sense,
// so tests check the number of messages or look for the ones they need.
std::vector<Received> parse_control(const u8* buf, size_t used)
{
    std::vector<Received> out;
    size_t at = 0;
    while (at + 12 <= used) {
        user_cmsg_header h;
        memcpy(&h, buf + at, sizeof(h));
        // A length below 12 could not cover its own header, and one past `used` would read bytes
        // that were not written.
        if (h.len < 12 || at + h.len > used)
            break;
        out.push_back({h.level, h.type, std::vector<u8>(buf + at + 12, buf + at + h.len)});
        // The next header starts at the following 4-byte boundary: a message of length 14 moves
        // the position by 16.
        at += (h.len + 3) & ~size_t(3);
    }
    return out;
}
// Returns the first IPv6-level message of the type, or nullptr. The pointer refers into `v`, so
// the vector must outlive it and must not be a temporary.
const Received* find(const std::vector<Received>& v, int type)
{
    for (const Received& r : v)
        if (r.level == IPPROTO_IPV6 && r.type == type)
            return &r;
    return nullptr;
}

TEST_F(Ipv6SockTest, IntegerOptionsKeepTheirRangesAndReadBack)
{
    struct {
        int opt, value;
        unsigned len;
        // A `reads` of -2 means "whatever it read before the call"; any other number is the exact
        // value expected, even after a refusal. So the refused IPV6_MULTICAST_LOOP row with value
        // 2 also pins the default of 1.
        int err, reads;
    } cases[] = {
        {IPV6_UNICAST_HOPS, 200, 4, 0, 200},
        {IPV6_UNICAST_HOPS, 256, 4, -EINVAL, -2},
        {IPV6_UNICAST_HOPS, -2, 4, -EINVAL, -2},
        {IPV6_UNICAST_HOPS, 5, 2, -EINVAL, -2},
        {IPV6_MULTICAST_HOPS, -1, 4, 0, 1},  // -1 stores 1
        {IPV6_MULTICAST_HOPS, 255, 4, 0, 255},
        {IPV6_MULTICAST_LOOP, 2, 4, -EINVAL, 1},
        {IPV6_MULTICAST_LOOP, 0, 4, 0, 0},
        {IPV6_PMTU_MODE, 6, 4, -EINVAL, 1},
        {IPV6_PMTU_MODE, -1, 4, -EINVAL, 1},  // compared unsigned
        {IPV6_PMTU_MODE, 5, 4, 0, 5},
        {IPV6_TCLASS, -1, 4, 0, 0},  // -1 stores 0
        {IPV6_TCLASS, 0xb8, 4, 0, 0xb8},
        {IPV6_TCLASS, 256, 4, -EINVAL, -2},
        {IPV6_HOPLIMIT_FLOOR, 256, 4, -EINVAL, 0},
        {IPV6_HOPLIMIT_FLOOR, 10, 4, 0, 10},
        {IPV6_UCAST_OUT_IF, 0, 8, -EINVAL, 0},  // exactly 4 bytes
        {IPV6_UCAST_OUT_IF, 999, 4, -EADDRNOTAVAIL, 0},
        {IPV6_MULTICAST_IF, 999, 4, -ENODEV, 0},
        {IPV6_RECVPKTINFO, 7, 4, 0, 1},
        {IPV6_RECVHOPLIMIT, 1, 3, -EINVAL, 0},
        {IPV6_RECV_REASM_SIZE, 1, 0, 0, 0},  // no length check: an absent value is 0
        {IPV6_ERRQUEUE, 1, 4, 0, 1},
        {IPV6_TAKE_FLOWINFO, 1, 4, 0, 1},
        {IPV6_MCAST_ALL_GROUPS, 0, 4, 0, 0},
        {IPV6_DONTFRAG, 1, 4, 0, 1},
        {IPV6_DONTFRAG, 1, 0, 0, 0},  // optlen 0 clears it
        {IPV6_NONLOCAL_BIND, 1, 4, 0, 1},
        {99, 1, 4, -ENOPROTOOPT, -ENOPROTOOPT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "option " << c.opt << " value " << c.value << " len " << c.len);
        // A fresh socket per row, so no row sees a value set by an earlier one and the expected
        // defaults hold.
        sock* sk = open(IPPROTO_ICMPV6);
        // Must be read before the set, since a refused value is compared against it afterwards.
        int before = c.reads == -2 ? getint(sk, c.opt) : c.reads;
        EXPECT_EQ(setint(sk, c.opt, c.value, c.len), c.err);
        EXPECT_EQ(getint(sk, c.opt), before) << "a refused value leaves the option as it was";
    }
}

TEST_F(Ipv6SockTest, HopLimitsFallBackToTheNamespaceAndFragmentSizeKeepsTheMinimum)
{
    sock* sk = open(IPPROTO_ICMPV6);
    const int ns_default = init_net.ipv6.conf_all->hop_limit;
    ASSERT_GT(ns_default, 1);
    // Sets 9 first so that the -1 that follows has something to undo; reading 64 afterwards can
    // then be neither a leftover 9 nor the stored -1.
    EXPECT_EQ(setint(sk, IPV6_UNICAST_HOPS, 9), 0);
    EXPECT_EQ(setint(sk, IPV6_UNICAST_HOPS, -1), 0);
    EXPECT_EQ(ipv6_sock_of(sk)->unicast_hop_limit, -1) << "stored as given";
    EXPECT_EQ(getint(sk, IPV6_UNICAST_HOPS), ns_default) << "no route: the namespace's value";

    // The order carries part of the test. 0 is accepted as well as 1280, and the refused 1 comes
    // last, so finding 1280 in frag_limit below also shows that a refusal does not overwrite the
    // stored size.
    for (auto [value, err] : {std::pair{1279, -EINVAL}, {0, 0}, {1280, 0}, {1, -EINVAL}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(setint(sk, IPV6_FRAG_SIZE, value), err);
    }
    EXPECT_EQ(ipv6_sock_of(sk)->frag_limit, 1280u);
    // Reading this option does not return the size stored above; the answer depends on a route,
    // and this socket has none.
    EXPECT_EQ(getint(sk, IPV6_FRAG_SIZE), -ENOTCONN) << "no cached route";
    ip6_mtu_report rep;
    int len = sizeof(rep);
    EXPECT_EQ(getopt(sk, IPV6_PATHMTU, &rep, &len), -ENOTCONN);
    // The length is checked before the route: there is still no route, yet a buffer of 31 bytes
    // gives -EINVAL and not -ENOTCONN.
    len = 31;
    EXPECT_EQ(getopt(sk, IPV6_PATHMTU, &rep, &len), -EINVAL);
}

TEST_F(Ipv6SockTest, ShortReadsGiveTheValuesFirstBytesAndV6OnlyNeedsNoPort)
{
    sock* sk = open(IPPROTO_ICMPV6);
    EXPECT_EQ(setint(sk, IPV6_TCLASS, 0x7f), 0);
    int v = 0x7f;
    // The expected bytes are copied from an int in memory, so the comparison holds on either byte
    // order. On a little-endian machine they are 0x7f and 0.
    u8 want[2];
    memcpy(want, &v, 2);
    u8 out[4] = {0xee, 0xee, 0xee, 0xee};
    int len = 2;
    EXPECT_EQ(getopt(sk, IPV6_TCLASS, out, &len), 0);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(memcmp(out, want, 2), 0);
    EXPECT_EQ(out[2], 0xee) << "nothing past the caller's length";
    len = -1;
    EXPECT_EQ(getopt(sk, IPV6_TCLASS, out, &len), 0);
    EXPECT_EQ(len, 4) << "a negative length counts as large";

    // A raw socket's protocol is its local port: stand for one not bound yet.
    EXPECT_EQ(setint(sk, IPV6_V6ONLY, 1), -EINVAL);
    // Writes the port directly, since what matters to this option is whether a local port is set.
    // With port 0 the change is accepted; with 4000 even switching the option back off is refused,
    // and it stays at 1.
    inet_sk(sk)->source_port = 0;
    EXPECT_EQ(setint(sk, IPV6_V6ONLY, 1), 0);
    EXPECT_EQ(getint(sk, IPV6_V6ONLY), 1);
    inet_sk(sk)->source_port = cpu_to_be16(4000);
    EXPECT_EQ(setint(sk, IPV6_V6ONLY, 0), -EINVAL);
    EXPECT_EQ(getint(sk, IPV6_V6ONLY), 1);
}

TEST_F(Ipv6SockTest, MembershipAndPacketInfoRequestsAreCheckedBeforeUse)
{
    sock* sk = open(IPPROTO_ICMPV6);
    // Larger than the longest request in the table, 260 bytes, so each claimed length is backed by
    // real storage.
    u8 buf[300] = {};
    // Writes an address family into the first two bytes of a socket address storage. The group's
    // storage starts at 4 and, in source requests, the source's follows 128 bytes later at 132.
    auto storage = [&](unsigned at, u16 family) { memcpy(buf + at, &family, 2); };
    // The short rows stop just below a length the code accepts: 131 is one less than 4 + 128, and
    // 259 one less than 4 + 128 + 128. The rows with 132 and 260 have the full length and so get
    // as far as the family check, which answers with a different error.
    struct {
        const char* name;
        int opt;
        unsigned len;
        u16 family;  // of the group (and source) storage at 4 (and 132)
        int err;
    } cases[] = {
        {"join with a short request", IPV6_JOIN_GROUP, 19, 0, -EINVAL},
        {"anycast with a short request", IPV6_ANYCAST_ADD, 19, 0, -EINVAL},
        {"group request too short", MCAST_JOIN_GROUP, 131, AF_INET6, -EINVAL},
        {"an IPv4 group", MCAST_JOIN_GROUP, 132, AF_INET, -EADDRNOTAVAIL},
        {"source request too short", MCAST_JOIN_SOURCE_GROUP, 259, AF_INET6, -EINVAL},
        {"an IPv4 source group", MCAST_BLOCK_SOURCE, 260, AF_INET, -EADDRNOTAVAIL},
        {"filter head too short", MCAST_MSFILTER, 139, AF_INET6, -EINVAL},
        {"packet info too short", IPV6_PKTINFO, 19, 0, -EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        memset(buf, 0, sizeof(buf));
        storage(4, c.family);
        storage(4 + 128, c.family);
        EXPECT_EQ(setopt(sk, c.opt, buf, c.len), c.err);
    }
    // A filter's source count must fit in its length.
    memset(buf, 0, sizeof(buf));
    storage(4, AF_INET6);
    // The count sits at offset 136, at the end of the 140-byte head. Claiming one source with no
    // bytes after the head must be refused, or the source would be read from beyond the option.
    u32 count = 1;
    memcpy(buf + 136, &count, 4);
    EXPECT_EQ(setopt(sk, MCAST_MSFILTER, buf, 140), -EINVAL);
    int len = 4;
    EXPECT_EQ(getopt(sk, IPV6_JOIN_GROUP, buf, &len), -ENOPROTOOPT) << "set only";

    // Sticky packet info must name the bound device when there is one.
    in6_pktinfo info = {LOCAL, 4};
    // Set directly on the sock, so no real device with index 3 has to be bound. Index 4 then
    // conflicts and is refused, while 3 matches and both the index and the source address are
    // stored.
    sk->sk_bound_dev_if = 3;
    EXPECT_EQ(setopt(sk, IPV6_PKTINFO, &info, sizeof(info)), -EINVAL);
    info.ifindex = 3;
    EXPECT_EQ(setopt(sk, IPV6_PKTINFO, &info, sizeof(info)), 0);
    EXPECT_EQ(ipv6_sock_of(sk)->sticky_out_ifindex, 3);
    EXPECT_EQ(memcmp(&ipv6_sock_of(sk)->sticky_src_addr, &LOCAL, 16), 0);
    // Undoes the direct write, so the socket is released unbound as it was opened.
    sk->sk_bound_dev_if = 0;
}

TEST_F(Ipv6SockTest, AutomaticLabelsFollowTheNamespaceAndTheSocketsChoice)
{
    // The mode belongs to the namespace and outlives this test, so it is put back at the end.
    const int saved = init_net.ipv6.sysctl.auto_flowlabels;
    sock* sk = open(IPPROTO_ICMPV6);
    // Mode 0 keeps labels off even if the socket asks for them, 1 turns them on unless the socket
    // declines, 2 leaves them off unless the socket asks, and 3 turns them on even against a
    // choice of 0.
    struct {
        int mode;
        int choice;  // -1: the socket chose nothing
        int reads;
    } cases[] = {{0, -1, 0}, {0, 1, 0}, {1, -1, 1}, {1, 0, 0}, {2, -1, 0}, {2, 1, 1}, {3, 0, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " choice " << c.choice);
        init_net.ipv6.sysctl.auto_flowlabels = c.mode;
        // One socket serves all the rows, so its earlier choice has to be forgotten; otherwise the
        // {2, -1} row would see the 0 chosen in the row before it instead of the mode's own
        // default.
        ipv6_sock_of(sk)->auto_label_given = 0;
        if (c.choice >= 0)
            EXPECT_EQ(setint(sk, IPV6_AUTO_LABEL, c.choice), 0);
        EXPECT_EQ(getint(sk, IPV6_AUTO_LABEL), c.reads);
    }
    init_net.ipv6.sysctl.auto_flowlabels = saved;
}

TEST_F(Ipv6SockTest, AddressPreferencesTakeOneOfEachGroup)
{
    // The flags fall into three groups: temporary, public or default; care-of or home; CGA or not.
    // Two flags of one group are refused. What reads back can differ from what was set: TMP alone
    // also reports HOME, and CGA is accepted but not reported. In the refused rows `reads` is not
    // used.
    struct {
        int value, err, reads;
    } cases[] = {
        {IPV6_PREFER_SRC_TMP, 0, IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_HOME},
        {IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_COA, 0, IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_COA},
        {IPV6_PREFER_SRC_PUBTMP_DEFAULT | IPV6_PREFER_SRC_CGA, 0, IPV6_PREFER_SRC_PUBTMP_DEFAULT | IPV6_PREFER_SRC_HOME},
        {IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC, -EINVAL, -1},
        {IPV6_PREFER_SRC_COA | IPV6_PREFER_SRC_HOME, -EINVAL, -1},
        {IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA, -EINVAL, -1},
        {0x10000, -EINVAL, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        sock* sk = open(IPPROTO_ICMPV6);
        int before = getint(sk, IPV6_ADDR_PREFERENCES);
        EXPECT_EQ(setint(sk, IPV6_ADDR_PREFERENCES, c.value), c.err);
        EXPECT_EQ(getint(sk, IPV6_ADDR_PREFERENCES), c.err ? before : c.reads);
    }
}

TEST_F(Ipv6SockTest, RouterAlertListTakesEachRawSocketOnce)
{
    sock* raw = open(IPPROTO_RAW);
    sock* icmp = open(IPPROTO_ICMPV6);
    // The list takes IPPROTO_RAW sockets; the same request on an ICMPv6 socket is turned away as
    // an unknown option.
    EXPECT_EQ(setint(icmp, IPV6_RA_DELIVERY, 0), -ENOPROTOOPT);
    EXPECT_EQ(setint(raw, IPV6_RA_DELIVERY, -1), -ENOBUFS) << "removing an absent entry";
    // The count is taken before joining, so that the reference the list holds can be seen to come
    // and go exactly once.
    const int refs = refcount_read(&raw->sk_refcnt);
    EXPECT_EQ(setint(raw, IPV6_RA_DELIVERY, 0), 0);
    EXPECT_EQ(refcount_read(&raw->sk_refcnt), refs + 1) << "the list holds the socket";
    // A second value does not replace the first: a socket has to leave with a negative value
    // before it can join with another one.
    EXPECT_EQ(setint(raw, IPV6_RA_DELIVERY, 3), -EADDRINUSE);
    EXPECT_EQ(setint(raw, IPV6_RA_DELIVERY, -1), 0);
    EXPECT_EQ(refcount_read(&raw->sk_refcnt), refs);
    // An entry left at close goes with the socket.
    sock* other = open(IPPROTO_RAW);
    // Left on the list on purpose, so that the release in TearDown has to take the entry off.
    EXPECT_EQ(setint(other, IPV6_RA_DELIVERY, 1), 0);
}

TEST_F(Ipv6SockTest, StickyHeadersAreCheckedInstalledReadAndRemoved)
{
    sock* sk = open(IPPROTO_ICMPV6);
    // A hop-by-hop header of 8 bytes: next header, length 0, one PadN of 4.
    u8 hbh[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    // Extension header lengths count in units of 8 bytes, so a 6-byte option cannot hold a
    // complete header.
    EXPECT_EQ(setopt(sk, IPV6_HOPOPTS, hbh, 6), -EINVAL) << "not a multiple of 8";
    u8 long_claim[8] = {0, 1, 1, 4, 0, 0, 0, 0};  // says 16 bytes
    EXPECT_EQ(setopt(sk, IPV6_HOPOPTS, long_claim, 8), -EINVAL);
    EXPECT_EQ(setopt(sk, IPV6_HOPOPTS, hbh, 8), 0);
    // Kept so that later steps can tell by address whether the set was left alone after a refusal
    // or replaced after a successful change.
    ipv6_ext_header_set* opt = ipv6_sock_of(sk)->tx_opts;
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->opt_nflen, 8);
    u8 out[16] = {};
    int len = sizeof(out);
    EXPECT_EQ(getopt(sk, IPV6_HOPOPTS, out, &len), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(memcmp(out, hbh, 8), 0);
    len = sizeof(out);
    // Asking for a header that is not in the set is no error; the call succeeds and reports length
    // 0.
    EXPECT_EQ(getopt(sk, IPV6_DSTOPTS, out, &len), 0);
    EXPECT_EQ(len, 0) << "no such header";

    // A type-0 routing header is refused and leaves the set as it was.
    u8 rt0[24] = {0, 2, IPV6_RT_TYPE_0, 1};
    EXPECT_EQ(setopt(sk, IPV6_RTHDR, rt0, sizeof(rt0)), -EINVAL);
    EXPECT_EQ(ipv6_sock_of(sk)->tx_opts, opt);
    // A Segment Routing header is kept only if it passes the header check: with two segments
    // (first segment 1, 40 bytes) segments left may be 1 but not 2, and the header's length
    // must be the option's whole length.
    struct {
        // A header length of 4 means (4 + 1) * 8 = 40 bytes. The second row offers 48 bytes for
        // that same header, so it fails on length alone; the third differs from the first just in
        // segments left.
        u8 segments_left, hdrlen;
        unsigned optlen;
        int want;
    } const srh_cases[] = {{2, 4, 40, -EINVAL}, {1, 4, 48, -EINVAL}, {1, 4, 40, 0}};
    for (const auto& c : srh_cases) {
        u8 srh[48] = {0, c.hdrlen, IPV6_RT_TYPE_SEGMENT, c.segments_left, 1};
        EXPECT_EQ(setopt(sk, IPV6_RTHDR, srh, c.optlen), c.want)
            << "segments left " << int(c.segments_left) << ", option length " << c.optlen;
    }
    EXPECT_NE(ipv6_sock_of(sk)->tx_opts, opt) << "the valid header was installed";
    // A null value with length 0 takes out this one header. The hop-by-hop header set earlier
    // stays in the set and is removed at the end.
    EXPECT_EQ(setopt(sk, IPV6_RTHDR, nullptr, 0), 0);
    opt = ipv6_sock_of(sk)->tx_opts;

    {
        // The scope object limits the lost privilege to this block, so the removal after it runs
        // with the usual rights. The hop-by-hop bytes serve as destination options too, since both
        // headers have the same layout, which leaves the missing privilege as the reason for
        // refusal.
        host::cred_scope cred;
        cred.unprivileged();
        EXPECT_EQ(setopt(sk, IPV6_DSTOPTS, hbh, 8), -EPERM);
    }
    EXPECT_EQ(setopt(sk, IPV6_HOPOPTS, nullptr, 0), 0);
    EXPECT_EQ(ipv6_sock_of(sk)->tx_opts, nullptr) << "an empty set is none";
}

// The network-layer overhead a kernel user of the socket plans for: the fixed header and
// every sticky header, fragmentable or not.
TEST_F(Ipv6SockTest, TheIpOverheadCountsTheStickyHeaders)
{
    sock* sk = open(IPPROTO_ICMPV6);
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 40u);
    u8 hbh[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    ASSERT_EQ(setopt(sk, IPV6_HOPOPTS, hbh, 8), 0);
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 48u);
    // Length 1 means 16 bytes: 2 of header, 2 of PadN type and length, and 12 of padding.
    u8 dst[16] = {0, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(setopt(sk, IPV6_DSTOPTS, dst, 16), 0);
    ASSERT_EQ(ipv6_sock_of(sk)->tx_opts->opt_flen, 16) << "the destination options count as fragmentable";
    // 40 for the fixed header, 8 from opt_nflen and 16 from opt_flen. Leaving out the fragmentable
    // part would give 48 and let a caller plan packets that are too large.
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 64u);
    ASSERT_EQ(setopt(sk, IPV6_HOPOPTS, nullptr, 0), 0);
    ASSERT_EQ(setopt(sk, IPV6_DSTOPTS, nullptr, 0), 0);
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 40u);
}

// A Segment Routing header goes out as the socket set it, but for segment 0, which carries
// the final destination; the packet is addressed to the segment being visited, as the flow
// is routed.
TEST_F(Ipv6SockTest, SegmentRoutingHeadersArePushedWithTheFinalDestination)
{
    // Two segments (first segment 1, segments left 1) and an 8-byte TLV area: 48 bytes.
    const in6_addr hop = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11}};
    const in6_addr final_dst = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}};
    // The length byte 5 gives (5 + 1) * 8 = 48 bytes: 8 fixed, 16 for each of the two segments,
    // and 8 for the TLV area.
    alignas(8) u8 srh[48] = {0, 5, IPV6_RT_TYPE_SEGMENT, 1, 1, 0, 0x12, 0x34};
    // The filler differs from the final destination, so the check on segment 0 fails if the push
    // merely copies what was there.
    memset(srh + 8, 0xee, 16);  // segment 0: whatever the socket left there
    memcpy(srh + 24, &hop, 16);
    const u8 tlv[8] = {4, 6, 1, 2, 3, 4, 5, 6};
    memcpy(srh + 40, tlv, 8);
    // The set is put together on the stack and points at the local array, so this test needs no
    // socket and must not hand the set to anything that would free it. opt_nflen has to match the
    // array's length, as the push reserves space from the set.
    ipv6_ext_header_set set{};
    set.srcrt = srh;
    set.opt_nflen = sizeof(srh);

    ipv6_flow fl{};
    memcpy(fl.daddr, &final_dst, 16);
    in6_addr orig{};
    // Replaces the flow's destination with the segment that segments left selects, here index 1,
    // and saves the old one in `orig`. The returned pointer is &orig when such a swap took place.
    EXPECT_EQ(fl6_update_dst(&fl, &set, &orig), &orig);
    EXPECT_EQ(memcmp(fl.daddr, &hop, 16), 0) << "the flow is routed to the visited segment";
    EXPECT_EQ(memcmp(&orig, &final_dst, 16), 0);

    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // Makes the whole buffer headroom, because extension headers are pushed in front of the data;
    // the 48 bytes have to fit there.
    skb_reserve_room(skb, 128);
    // Used in both directions: the value passed in becomes the new header's next-header byte, and
    // on return it names the header just pushed, ready for whatever is put in front of it.
    u8 proto = IPPROTO_UDP;
    in6_addr dst = final_dst;
    // Also used in both directions. After the push it points into the packet at segment 1, so it
    // is valid only until the skb is freed.
    in6_addr* daddr = &dst;
    ipv6_push_unfrag_opts(skb, &set, &proto, &daddr, nullptr);
    ASSERT_EQ(skb->len, sizeof(srh)) << "the header was pushed";
    EXPECT_EQ(proto, NEXTHDR_ROUTING);
    const u8* out = skb->data;
    EXPECT_EQ(out[0], IPPROTO_UDP) << "next header";
    EXPECT_EQ(memcmp(out + 1, srh + 1, 7), 0) << "length, type, segments left, first segment, flags, tag";
    EXPECT_EQ(memcmp(out + 8, &final_dst, 16), 0) << "segment 0";
    EXPECT_EQ(memcmp(out + 24, &hop, 16), 0) << "segment 1";
    EXPECT_EQ(memcmp(out + 40, tlv, 8), 0) << "the TLVs";
    ASSERT_EQ(reinterpret_cast<const u8*>(daddr), out + 24) << "the packet goes to the visited segment";
    kfree_skb(skb);
}

TEST_F(Ipv6SockTest, PacketOptionsParseIntoTheStickySet)
{
    sock* sk = open(IPPROTO_ICMPV6);
    u8 dst[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    Control good;
    good.add(IPPROTO_IPV6, IPV6_DSTOPTS, dst, 8);
    EXPECT_EQ(setopt(sk, IPV6_RFC2292_PKTOPTIONS, good.buf.data(), unsigned(good.buf.size())), 0);
    ASSERT_NE(ipv6_sock_of(sk)->tx_opts, nullptr);
    EXPECT_EQ(ipv6_sock_of(sk)->tx_opts->opt_flen, 8);
    Control bad;
    // 300 is above the largest hop limit, 255, so parsing fails after the request has been read
    // in.
    bad.add_int(IPV6_HOPLIMIT, 300);
    // Option memory is charged to the socket. The value includes the set installed just before, so
    // an unchanged count means that the failed request gave back whatever it had charged.
    const int charged = atomic_read(&sk->sk_omem_alloc);
    EXPECT_EQ(setopt(sk, IPV6_RFC2292_PKTOPTIONS, bad.buf.data(), unsigned(bad.buf.size())), -EINVAL);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), charged) << "the failed copy is freed";
    // The value is null here, so the length of 70000 has to be refused before anything is read
    // from it.
    EXPECT_EQ(setopt(sk, IPV6_RFC2292_PKTOPTIONS, nullptr, 70000), -EINVAL);
    EXPECT_EQ(setopt(sk, IPV6_RFC2292_PKTOPTIONS, nullptr, 0), 0);
    EXPECT_EQ(ipv6_sock_of(sk)->tx_opts, nullptr);
    // With the last set removed nothing stays charged, including the first, accepted one.
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    int len = 64;
    u8 buf[64];
    EXPECT_EQ(getopt(sk, IPV6_RFC2292_PKTOPTIONS, buf, &len), -ENOPROTOOPT) << "stream sockets only";
}

TEST_F(Ipv6SockTest, SendControlMessagesSetTheFlowAndTheSendsParameters)
{
    sock* sk = open(IPPROTO_ICMPV6);
    u8 hbh[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    u8 rt[24] = {0, 2, IPV6_RT_TYPE_2, 1};
    // The message carries the flow word in network order, while add_int takes a host int, so the
    // bytes are swapped beforehand.
    const int flow_word = int(cpu_to_be32(0x01234567));
    struct Case {
        const char* name;
        Control ctl;
        int err;
        // -1 is what a parameter holds when no message set it. Rows that expect an error stop
        // before these fields are compared, so their zeros mean nothing.
        int hop_limit, tclass, dont_frag, nflen;
    };
    Case cases[] = {
        {"hop limit", Control().add_int(IPV6_HOPLIMIT, 7), 0, 7, -1, -1, 0},
        {"hop limit -1 leaves it unset", Control().add_int(IPV6_HOPLIMIT, -1), 0, -1, -1, -1, 0},
        {"hop limit 256", Control().add_int(IPV6_HOPLIMIT, 256), -EINVAL, 0, 0, 0, 0},
        {"traffic class", Control().add_int(IPV6_TCLASS, 0x20), 0, -1, 0x20, -1, 0},
        {"traffic class 256", Control().add_int(IPV6_TCLASS, 256), -EINVAL, 0, 0, 0, 0},
        {"don't fragment", Control().add_int(IPV6_DONTFRAG, 1), 0, -1, -1, 1, 0},
        {"don't fragment 2", Control().add_int(IPV6_DONTFRAG, 2), -EINVAL, 0, 0, 0, 0},
        {"routing header", Control().add(IPPROTO_IPV6, IPV6_RTHDR, rt, sizeof(rt)), -EINVAL, 0, 0, 0, 0},
        {"hop-by-hop", Control().add(IPPROTO_IPV6, IPV6_HOPOPTS, hbh, 8), 0, -1, -1, -1, 8},
        {"hop-by-hop twice", Control().add(IPPROTO_IPV6, IPV6_HOPOPTS, hbh, 8).add(IPPROTO_IPV6, IPV6_HOPOPTS, hbh, 8),
         -EINVAL, 0, 0, 0, 0},
        {"destination options twice",
         Control().add(IPPROTO_IPV6, IPV6_DSTOPTS, hbh, 8).add(IPPROTO_IPV6, IPV6_DSTOPTS, hbh, 8), -EINVAL, 0, 0, 0, 0},
        {"destination options before a routing header twice",
         Control().add(IPPROTO_IPV6, IPV6_RTHDRDSTOPTS, hbh, 8).add(IPPROTO_IPV6, IPV6_RTHDRDSTOPTS, hbh, 8), -EINVAL,
         0, 0, 0, 0},
        {"hop-by-hop longer than its message", Control().add(IPPROTO_IPV6, IPV6_HOPOPTS, hbh, 2, 14), -EINVAL, 0, 0, 0, 0},
        {"a message longer than the buffer", Control().add(IPPROTO_IPV6, IPV6_HOPLIMIT, hbh, 4, 40), -EINVAL, 0, 0, 0, 0},
        {"an unknown type", Control().add_int(99, 0), -EINVAL, 0, 0, 0, 0},
        {"another level is skipped", Control().add(IPPROTO_IP, 99, hbh, 4).add_int(IPV6_HOPLIMIT, 3), 0, 3, -1, -1, 0},
        {"flow info", Control().add_int(IPV6_RXFLOW, flow_word), 0, -1, -1, -1, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        msg_header msg{};
        // The message borrows the table's buffer, which is why the loop takes each case by
        // reference and the table outlives the call.
        msg.msg_control = c.ctl.buf.data();
        msg.msg_controllen = c.ctl.buf.size();
        ipv6_flow fl{};
        ipv6_tx_params params;
        ipv6_tx_params_init(&params, sk);
        ipv6_ext_header_set opt{};
        // Gives the parser a place to record the extension headers it finds. It is set after
        // ipv6_tx_params_init, so the init cannot overwrite it.
        params.opt = &opt;
        int err = ip6_datagram_send_ctl(&init_net, sk, &msg, &fl, &params);
        EXPECT_EQ(err, c.err);
        if (err)
            continue;
        EXPECT_EQ(params.hop_limit, c.hop_limit);
        EXPECT_EQ(params.traffic_class, c.tclass);
        EXPECT_EQ(params.dont_frag, c.dont_frag);
        EXPECT_EQ(opt.opt_nflen, c.nflen);
        // The flow word ends up in the flow and not in the parameters, so this row needs a check
        // of its own.
        if (!strcmp(c.name, "flow info"))
            EXPECT_EQ(fl.flowlabel, cpu_to_be32(0x01234567));
    }
}

TEST_F(Ipv6SockTest, SendControlMessagesCheckThePacketInfo)
{
    sock* sk = open(IPPROTO_ICMPV6);
    struct {
        const char* name;
        // A zero address or a zero interface index means that part is not asked for, which is why
        // the last row, with both zero, passes.
        in6_pktinfo info;
        int flow_oif;
        int err;
    } cases[] = {
        {"a link-local source needs an interface", {addr6(0xfe, 1), 0}, 0, -EINVAL},
        {"an interface that does not exist", {in6_addr{}, 77}, 0, -ENODEV},
        {"an interface other than the flow's", {in6_addr{}, 3}, 2, -EINVAL},
        {"a source that is not local", {PEER, 0}, 0, -EINVAL},
        {"nothing", {in6_addr{}, 0}, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Control ctl;
        ctl.add(IPPROTO_IPV6, IPV6_PKTINFO, &c.info, sizeof(c.info));
        msg_header msg{};
        msg.msg_control = ctl.buf.data();
        msg.msg_controllen = ctl.buf.size();
        ipv6_flow fl{};
        fl.oif = c.flow_oif;
        ipv6_tx_params params;
        ipv6_tx_params_init(&params, sk);
        EXPECT_EQ(ip6_datagram_send_ctl(&init_net, sk, &msg, &fl, &params), c.err);
    }
    // Free binding lets a foreign source through.
    EXPECT_EQ(setint(sk, IPV6_NONLOCAL_BIND, 1), 0);
    in6_pktinfo info = {PEER, 0};
    Control ctl;
    ctl.add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
    msg_header msg{};
    msg.msg_control = ctl.buf.data();
    msg.msg_controllen = ctl.buf.size();
    ipv6_flow fl{};
    ipv6_tx_params params;
    ipv6_tx_params_init(&params, sk);
    EXPECT_EQ(ip6_datagram_send_ctl(&init_net, sk, &msg, &fl, &params), 0);
    EXPECT_EQ(memcmp(fl.saddr, &PEER, 16), 0);
}

// A received packet: the IPv6 header (hop limit 33, traffic class 0x28, label 0x12345) and 8
// bytes of ICMPv6, data at the payload, as the receive path leaves it.
skbuff* received(int ifindex)
{
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve_room(skb, 16);
    auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, IPV6_HDR_LEN));
    memset(h, 0, IPV6_HDR_LEN);
    // Works out to 0x62812345: version 6, traffic class 0x28 and label 0x12345. Without the
    // version it is 0x02812345, the flow information the receive test expects.
    h->ver_tc_flow = cpu_to_be32(6u << 28 | 0x28u << 20 | 0x12345);
    h->payload_len = cpu_to_be16(8);
    h->nexthdr = IPPROTO_ICMPV6;
    h->hop_limit = 33;
    h->saddr = PEER;
    h->daddr = LOCAL;
    // The header marks record where the data starts at that moment, so this one is taken before
    // the pull and the transport mark after it.
    skb_reset_network_header(skb);
    memset(skb_put(skb, 8), 0x80, 8);
    skb_pull(skb, IPV6_HDR_LEN);
    skb_reset_transport_header(skb);
    skb->hdr.proto = cpu_to_be16(0x86dd);
    // The per-packet state lives in this area, so it is cleared before the interface index is
    // stored in it.
    memset(skb->control, 0, sizeof(skb->control));
    inet6_cb(skb)->in_ifindex = ifindex;
    return skb;
}

TEST_F(Ipv6SockTest, ReceiveControlMessagesFollowTheFlags)
{
    sock* sk = open(IPPROTO_ICMPV6);
    skbuff* skb = received(4);
    u8 buf[256];
    // Sets the receive flags directly and replaces all of them, so calls do not add up. The
    // handler lowers msg_controllen as it writes, so the buffer size minus what is left is the
    // number of bytes used.
    auto deliver = [&](u16 flags) {
        ipv6_sock_of(sk)->recv_option_flags = flags;
        msg_header msg{};
        msg.msg_control = buf;
        msg.msg_controllen = sizeof(buf);
        ip6_datagram_recv_ctl(sk, &msg, skb);
        return parse_control(buf, sizeof(buf) - msg.msg_controllen);
    };
    EXPECT_TRUE(deliver(0).empty());
    auto got = deliver(RXOPT_PKTINFO | RXOPT_HOPLIMIT | RXOPT_TCLASS | RXOPT_FLOWINFO);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].type, IPV6_PKTINFO) << "the common message comes first";
    in6_pktinfo info;
    ASSERT_EQ(got[0].data.size(), sizeof(info));
    memcpy(&info, got[0].data.data(), sizeof(info));
    EXPECT_EQ(memcmp(&info.addr, &LOCAL, 16), 0);
    EXPECT_EQ(info.ifindex, 4);
    int v;
    ASSERT_NE(find(got, IPV6_HOPLIMIT), nullptr);
    memcpy(&v, find(got, IPV6_HOPLIMIT)->data.data(), 4);
    EXPECT_EQ(v, 33);
    memcpy(&v, find(got, IPV6_TCLASS)->data.data(), 4);
    EXPECT_EQ(v, 0x28);
    u32 fi;
    memcpy(&fi, find(got, IPV6_RXFLOW)->data.data(), 4);
    EXPECT_EQ(fi, cpu_to_be32(0x28u << 20 | 0x12345)) << "without the version bits";

    // The older hop limit flag produces its own message type and not the newer one, so the two can
    // be asked for separately.
    got = deliver(RXOPT_OLD_HOPLIMIT | RXOPT_ORIGDST);
    ASSERT_NE(find(got, IPV6_RFC2292_HOPLIMIT), nullptr);
    EXPECT_EQ(find(got, IPV6_RECV_ORIG_DEST)->data.size(), sizeof(sockaddr_in6));
    EXPECT_EQ(find(got, IPV6_HOPLIMIT), nullptr);
    inet6_cb(skb)->in_ifindex = -1;
    EXPECT_TRUE(deliver(RXOPT_PKTINFO).empty()) << "no interface, no packet info";
    kfree_skb(skb);
}

TEST_F(Ipv6SockTest, RouterAlertPacketsReachTheSocketsOfTheirValue)
{
    net_device dev{};
    dev.ifindex = 3;
    dev.namespace_ = &init_net;
    sock* one = open(IPPROTO_RAW);
    sock* two = open(IPPROTO_RAW);
    sock* other = open(IPPROTO_RAW);
    ASSERT_EQ(setint(one, IPV6_RA_DELIVERY, 2), 0);
    ASSERT_EQ(setint(two, IPV6_RA_DELIVERY, 2), 0);
    ASSERT_EQ(setint(other, IPV6_RA_DELIVERY, 1), 0);
    // Marks the packet as carrying a router alert and stores the value in network order, which is
    // how it is compared with the sockets' values.
    auto alert = [&](u16 value) {
        skbuff* skb = received(dev.ifindex);
        skb->dev = &dev;
        inet6_cb(skb)->rcv_flags |= IP6RCV_ROUTER_ALERT;
        inet6_cb(skb)->router_alert = cpu_to_be16(value);
        return skb;
    };
    skbuff* skb = alert(2);
    // A true result means the packet was taken over, so the test does not free it. Sockets may
    // share a value, and both holders of 2 receive it.
    EXPECT_TRUE(ip6_deliver_router_alert(skb));
    EXPECT_EQ(one->sk_receive_queue.qlen, 1u);
    EXPECT_EQ(two->sk_receive_queue.qlen, 1u) << "a copy to every socket of the value";
    EXPECT_EQ(other->sk_receive_queue.qlen, 0u);
    skb = alert(7);
    EXPECT_FALSE(ip6_deliver_router_alert(skb)) << "no socket wants value 7: forwarding goes on";
    // With a false result the packet still belongs to the caller, which has to free it.
    kfree_skb(skb);
}

struct ErrorRead {
    int n;
    sockaddr_in6 from;
    int addr_len;
    unsigned flags;
    std::vector<Received> control;
};
// Reads one entry, either from the error queue or, with `pmtu`, the pending path-MTU report. The
// payload bytes are dropped and only their count is kept in `n`; the control messages are copied
// out, so nothing in the result points at the local buffers.
ErrorRead read_error(sock* sk, bool pmtu = false)
{
    ErrorRead r{};
    u8 data[64], ctl[256];
    kernel_vec kv = {data, sizeof(data)};
    msg_header msg{};
    msg.msg_name = &r.from;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof(ctl);
    iov_iter_kvec(&msg.msg_iter, ITER_DIR_IN, &kv, 1, sizeof(data));
    r.n = pmtu ? ipv6_read_path_mtu_report(sk, &msg, sizeof(data), &r.addr_len)
               : ipv6_recv_error(sk, &msg, sizeof(data), &r.addr_len);
    r.flags = msg.msg_flags;
    // What is left of msg_controllen tells how much of the buffer was written, as in the receive
    // test.
    r.control = parse_control(ctl, sizeof(ctl) - msg.msg_controllen);
    return r;
}

TEST_F(Ipv6SockTest, LocalErrorsQueueOnlyWhenAskedAndReadBackWithTheirRecord)
{
    sock* sk = open(IPPROTO_ICMPV6);
    EXPECT_EQ(read_error(sk).n, -EAGAIN) << "an empty queue";
    ipv6_flow fl{};
    memcpy(fl.daddr, &PEER, 16);
    fl.dport = cpu_to_be16(53);
    // The call itself reports nothing when the queue is off, so the queue length is the way to see
    // that the error was dropped.
    ipv6_queue_local_error(sk, EMSGSIZE, &fl, 1400);
    EXPECT_EQ(sk->sk_error_queue.qlen, 0u) << "the error queue is off";
    ASSERT_EQ(setint(sk, IPV6_ERRQUEUE, 1), 0);
    ipv6_queue_local_error(sk, EMSGSIZE, &fl, 1400);
    ASSERT_EQ(sk->sk_error_queue.qlen, 1u);
    ErrorRead r = read_error(sk);
    // A local error quotes no packet, so there are no payload bytes, but the read still succeeds
    // and its address and record are filled in.
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.flags & MSG_ERRQUEUE);
    EXPECT_EQ(r.addr_len, int(sizeof(sockaddr_in6)));
    EXPECT_EQ(r.from.sin6_family, AF_INET6);
    EXPECT_EQ(memcmp(&r.from.sin6_addr, &PEER, 16), 0);
    EXPECT_EQ(r.from.sin6_port, cpu_to_be16(53));
    const Received* e = find(r.control, IPV6_ERRQUEUE);
    ASSERT_NE(e, nullptr);
    // 16 bytes of error record followed by a 28-byte sockaddr_in6 for the offender, which is why
    // the offender's family is read at offset 16.
    ASSERT_EQ(e->data.size(), 44u);
    sock_error_info ee;
    memcpy(&ee, e->data.data(), sizeof(ee));
    EXPECT_EQ(ee.err_errno, unsigned(EMSGSIZE));
    EXPECT_EQ(ee.err_origin, EXTERR_ORIGIN_LOCAL);
    EXPECT_EQ(ee.err_info, 1400u);
    u16 offender_family;
    memcpy(&offender_family, e->data.data() + 16, 2);
    EXPECT_EQ(offender_family, 0) << "local errors name no offender";

    // Turning the queue off purges it.
    ipv6_queue_local_error(sk, EMSGSIZE, &fl, 1400);
    EXPECT_EQ(setint(sk, IPV6_ERRQUEUE, 0), 0);
    EXPECT_EQ(sk->sk_error_queue.qlen, 0u);
}

// An ICMPv6 destination-unreachable (port) from PEER, hop limit 61, quoting a packet LOCAL
// sent to 2001:db8::9 with 8 bytes of `nexthdr`: network header at the outer header,
// transport header at the ICMPv6 header, data at the quoted header (as error handlers get it).
const in6_addr QUOTED_DST = addr6(0x20, 9);
// Lays out 40 bytes of outer header, 8 of ICMPv6, 40 of quoted header and 8 of payload, 96 in all.
// The two pulls then skip the outer and ICMPv6 headers, leaving 48 bytes from the quoted header
// on. The caller owns the packet and must free it; `dev` has to outlive it.
skbuff* icmp_error_packet(net_device* dev, u8 nexthdr)
{
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve_room(skb, 16);
    auto* outer = reinterpret_cast<ipv6_hdr*>(skb_put(skb, IPV6_HDR_LEN));
    memset(outer, 0, IPV6_HDR_LEN);
    outer->ver_tc_flow = cpu_to_be32(6u << 28);
    outer->nexthdr = IPPROTO_ICMPV6;
    outer->hop_limit = 61;
    outer->saddr = PEER;
    outer->daddr = LOCAL;
    skb_reset_network_header(skb);
    u8* icmp = skb_put(skb, 8);
    memset(icmp, 0, 8);
    icmp[0] = 1;  // destination unreachable
    icmp[1] = 4;  // port unreachable
    auto* inner = reinterpret_cast<ipv6_hdr*>(skb_put(skb, IPV6_HDR_LEN));
    memset(inner, 0, IPV6_HDR_LEN);
    inner->ver_tc_flow = cpu_to_be32(6u << 28);
    inner->nexthdr = nexthdr;
    inner->saddr = LOCAL;
    inner->daddr = QUOTED_DST;
    memset(skb_put(skb, 8), 0xaa, 8);
    skb_pull(skb, IPV6_HDR_LEN);
    // Taken between the two pulls, when the data starts at the ICMPv6 header.
    skb_reset_transport_header(skb);
    skb_pull(skb, 8);
    skb->hdr.proto = cpu_to_be16(0x86dd);
    skb->dev = dev;
    memset(skb->control, 0, sizeof(skb->control));
    inet6_cb(skb)->in_ifindex = dev->ifindex;
    return skb;
}

// Shared by both ways an ICMP error reaches the queue; just the port differs. The sender address
// read back is the quoted packet's destination, while the router or host that reported the error
// appears as the offender. A failed ASSERT here leaves this helper and not the test that called
// it.
void expect_port_unreachable_from_peer(const ErrorRead& r, int port)
{
    EXPECT_EQ(r.n, 8) << "the quoted payload";
    EXPECT_EQ(memcmp(&r.from.sin6_addr, &QUOTED_DST, 16), 0);
    EXPECT_EQ(r.from.sin6_port, cpu_to_be16(u16(port)));
    const Received* e = find(r.control, IPV6_ERRQUEUE);
    ASSERT_NE(e, nullptr);
    sock_error_info ee;
    memcpy(&ee, e->data.data(), sizeof(ee));
    EXPECT_EQ(ee.err_origin, EXTERR_ORIGIN_ICMP6);
    EXPECT_EQ(ee.err_type, 1);
    EXPECT_EQ(ee.err_code, 4);
    sockaddr_in6 offender;
    memcpy(&offender, e->data.data() + 16, sizeof(offender));
    EXPECT_EQ(offender.sin6_family, AF_INET6);
    EXPECT_EQ(memcmp(&offender.sin6_addr, &PEER, 16), 0);
    const Received* hl = find(r.control, IPV6_HOPLIMIT);
    ASSERT_NE(hl, nullptr) << "the packet's own control messages come with it";
    int v;
    memcpy(&v, hl->data.data(), 4);
    // 61 is the outer header's hop limit; the quoted header's is zero, so a mix-up between the two
    // would show.
    EXPECT_EQ(v, 61);
}

TEST_F(Ipv6SockTest, IcmpErrorsNameTheQuotedDestinationAndTheOffender)
{
    net_device dev{};
    dev.ifindex = 3;
    dev.namespace_ = &init_net;
    sock* sk = open(IPPROTO_ICMPV6);
    ASSERT_EQ(setint(sk, IPV6_RECVHOPLIMIT, 1), 0);
    skbuff* skb = icmp_error_packet(&dev, IPPROTO_UDP);
    // The last argument points past the quoted header at its 8 payload bytes, which is where the
    // count of 8 read back comes from.
    ipv6_queue_icmp_error(sk, skb, ECONNREFUSED, cpu_to_be16(7), 0, skb->data + IPV6_HDR_LEN);
    EXPECT_EQ(sk->sk_error_queue.qlen, 0u) << "the error queue is off";
    ASSERT_EQ(setint(sk, IPV6_ERRQUEUE, 1), 0);
    // The same packet is used again, since queuing leaves the caller's reference in place. The
    // test frees it before reading, so the queued entry must stand on its own.
    ipv6_queue_icmp_error(sk, skb, ECONNREFUSED, cpu_to_be16(7), 0, skb->data + IPV6_HDR_LEN);
    kfree_skb(skb);
    expect_port_unreachable_from_peer(read_error(sk), 7);
}

TEST_F(Ipv6SockTest, RawSocketsQueueTheErrorsOfTheirProtocol)
{
    net_device dev{};
    dev.ifindex = 3;
    dev.namespace_ = &init_net;
    sock* sk = open(IPPROTO_UDP);
    ASSERT_EQ(setint(sk, IPV6_RECVHOPLIMIT, 1), 0);
    ASSERT_EQ(setint(sk, IPV6_ERRQUEUE, 1), 0);
    skbuff* skb = icmp_error_packet(&dev, IPPROTO_UDP);
    // No socket is passed: the raw table is searched by protocol, and this one was opened for UDP.
    // Type 1 with code 4 is turned into ECONNREFUSED. The offset of 40 leads from the quoted
    // header to its payload.
    raw6_deliver_icmp_error(skb, IPPROTO_UDP, 1, 4, IPV6_HDR_LEN, 0);
    kfree_skb(skb);
    ASSERT_EQ(sk->sk_error_queue.qlen, 1u);
    EXPECT_EQ(sk->sk_err, ECONNREFUSED);
    // A raw socket has no ports to report, so the address reads back with port 0.
    expect_port_unreachable_from_peer(read_error(sk), 0);
}

TEST_F(Ipv6SockTest, PathMtuReportsKeepTheLatestOne)
{
    sock* sk = open(IPPROTO_ICMPV6);
    ipv6_flow fl{};
    memcpy(fl.daddr, &PEER, 16);
    // Comes back as the scope id of the address in the report.
    fl.oif = 2;
    ipv6_notify_local_path_mtu(sk, &fl, 1300);
    EXPECT_EQ(read_error(sk, true).n, -EAGAIN) << "not asked for";
    ASSERT_EQ(setint(sk, IPV6_RECVPATHMTU, 1), 0);
    ipv6_notify_local_path_mtu(sk, &fl, 1400);
    ipv6_notify_local_path_mtu(sk, &fl, 1350);
    ErrorRead r = read_error(sk, true);
    EXPECT_EQ(r.n, IPV6_HDR_LEN);
    EXPECT_EQ(memcmp(&r.from.sin6_addr, &PEER, 16), 0);
    EXPECT_EQ(r.from.sin6_scope_id, 2u);
    const Received* m = find(r.control, IPV6_PATHMTU);
    ASSERT_NE(m, nullptr);
    ip6_mtu_report rep;
    ASSERT_EQ(m->data.size(), sizeof(rep));
    memcpy(&rep, m->data.data(), sizeof(rep));
    EXPECT_EQ(rep.mtu, 1350u) << "the later report replaced the earlier";
    // There is room for one report and reading it takes it away, so neither the earlier 1400 nor a
    // second copy of 1350 is left.
    EXPECT_EQ(read_error(sk, true).n, -EAGAIN);
}

// ---- flow labels ----

in6_flowlabel_request label_request(u32 label, u8 action, u8 share, u16 flags, u16 linger = 6)
{
    in6_flowlabel_request r{};
    r.dst = PEER;
    r.label = cpu_to_be32(label);
    r.action = action;
    r.share = share;
    r.flags = flags;
    // In seconds. The default of 6 is the least the manager keeps, as the linger test shows by
    // asking for 1.
    r.linger = linger;
    r.expires = 6;
    return r;
}

// Adds label cleanup to the socket fixture. The labels are dropped while the sockets still exist,
// since the base TearDown releases them.
struct FlowLabelTest : Ipv6SockTest {
    void TearDown() override
    {
        // Labels outlive their sockets by their linger: let the collection run past it.
        for (socket* so : socks)
            ipv6_flowlabel_drop_all(so->sk);
        jiffies += 200 * HZ;
        // Moving jiffies on does not collect anything by itself; the expired timer has to be run.
        timer_softirq_host_run();
        Ipv6SockTest::TearDown();
    }
    // The request is also the answer: when a label is created for value 0, the chosen one is
    // written back into `r`.
    static int request(sock* sk, in6_flowlabel_request* r)
    {
        return setopt(sk, IPV6_FLOWLABEL_REQUEST, r, sizeof(*r));
    }
};

TEST_F(FlowLabelTest, CreatingLabelZeroGivesAFreshLabelThatTheQueryReports)
{
    sock* sk = open(IPPROTO_ICMPV6);
    in6_flowlabel_request r = label_request(0, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE);
    ASSERT_EQ(request(sk, &r), 0);
    const u32 label = be32_to_cpu(r.label);
    EXPECT_NE(label, 0u);
    EXPECT_EQ(label & ~0xfffffu, 0u);
    EXPECT_TRUE(fl6_enforcement_on()) << "an exclusive label needs holding";
    flowlabel_record* fl = __fl6_sock_lookup(sk, r.label);
    ASSERT_NE(fl, nullptr);
    // One use is the socket's own hold and the other was taken by the lookup just above, which is
    // why the record has to be released here.
    EXPECT_EQ(atomic_read(&fl->users), 2);
    ipv6_flowlabel_release(fl);

    // Set by hand to stand for a connected flow; the query below reports the label found here, and
    // putting that label clears the field.
    ipv6_sock_of(sk)->send_flowlabel = r.label;
    in6_flowlabel_request q{};
    q.action = IPV6_FL_A_GET;
    int len = sizeof(q);
    EXPECT_EQ(getopt(sk, IPV6_FLOWLABEL_REQUEST, &q, &len), 0);
    EXPECT_EQ(q.label, r.label);
    EXPECT_EQ(q.share, IPV6_FL_S_EXCL);
    EXPECT_EQ(memcmp(&q.dst, &PEER, 16), 0);
    EXPECT_EQ(q.linger, 6);

    in6_flowlabel_request put = label_request(label, IPV6_FL_A_PUT, 0, 0);
    EXPECT_EQ(request(sk, &put), 0);
    EXPECT_EQ(ipv6_sock_of(sk)->send_flowlabel, 0u) << "the put label leaves the connected flow";
    EXPECT_EQ(request(sk, &put), -ESRCH);
}

TEST_F(FlowLabelTest, SharingRulesDecideWhoMayJoin)
{
    sock* a = open(IPPROTO_ICMPV6);
    sock* b = open(IPPROTO_ICMPV6);
    in6_flowlabel_request excl = label_request(0x1234, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE);
    ASSERT_EQ(request(a, &excl), 0);
    in6_flowlabel_request join = label_request(0x1234, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE);
    EXPECT_EQ(request(b, &join), -EPERM) << "another socket's exclusive label";
    in6_flowlabel_request again = label_request(0x1234, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE | IPV6_FL_F_EXCL);
    // Even the socket that already holds the label is refused when the request insists on creating
    // a new one.
    EXPECT_EQ(request(a, &again), -EEXIST);

    in6_flowlabel_request any = label_request(0x2345, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    ASSERT_EQ(request(a, &any), 0);
    in6_flowlabel_request any_b = label_request(0x2345, IPV6_FL_A_GET, IPV6_FL_S_ANY, 0);
    EXPECT_EQ(request(b, &any_b), 0) << "a label shared with anyone";
    in6_flowlabel_request user_b = label_request(0x2345, IPV6_FL_A_GET, IPV6_FL_S_USER, 0);
    // Socket `b` already holds this label in the shared mode, but that does not help: the mode
    // asked for has to match the label's own.
    EXPECT_EQ(request(b, &user_b), -EPERM) << "another share mode";
    in6_flowlabel_request absent = label_request(0x3456, IPV6_FL_A_GET, IPV6_FL_S_ANY, 0);
    EXPECT_EQ(request(b, &absent), -ENOENT) << "no create flag";
    struct {
        in6_flowlabel_request r;
        int err;
    } bad[] = {
        {label_request(0x100000, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), -EINVAL},  // past 20 bits
        {label_request(0x4567, IPV6_FL_A_GET, 7, IPV6_FL_F_CREATE), -EINVAL},                // share mode
        {label_request(0x4567, 3, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), -EINVAL},                // action
        {label_request(0x4567, IPV6_FL_A_RENEW, IPV6_FL_S_ANY, 0), -ESRCH},
        {label_request(0x4567, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_REFLECT), -ENOPROTOOPT},  // TCP's only
    };
    // The reflect request gives two different errors depending on this setting: with 1 it fails
    // with -EPERM, and with 0 it gets as far as the check for TCP. The table below needs 0 for its
    // last row, and the saved value is put back after it.
    const int consistency = init_net.ipv6.sysctl.flowlabel_consistency;
    init_net.ipv6.sysctl.flowlabel_consistency = 1;
    in6_flowlabel_request reflect = label_request(0, IPV6_FL_A_GET, 0, IPV6_FL_F_REFLECT);
    EXPECT_EQ(request(b, &reflect), -EPERM) << "refused while labels must stay consistent";
    init_net.ipv6.sysctl.flowlabel_consistency = 0;
    for (auto& c : bad) {
        SCOPED_TRACE(testing::Message() << c.r.label << " " << int(c.r.action) << " " << int(c.r.share));
        EXPECT_EQ(request(b, &c.r), c.err);
    }
    init_net.ipv6.sysctl.flowlabel_consistency = consistency;
    in6_flowlabel_request mapped = label_request(0x4567, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    // Replaces the destination that label_request filled in; the rest of the request is valid, so
    // the mapped address is the cause of the refusal.
    ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &mapped.dst);
    EXPECT_EQ(request(b, &mapped), -EINVAL);
}

TEST_F(FlowLabelTest, LingerLimitsAndThePerSocketLimitNeedTheCapability)
{
    sock* sk = open(IPPROTO_ICMPV6);
    in6_flowlabel_request shortl = label_request(0x111, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 1);
    ASSERT_EQ(request(sk, &shortl), 0);
    flowlabel_record* fl = __fl6_sock_lookup(sk, shortl.label);
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->linger, 6u * HZ) << "raised to the least";
    ipv6_flowlabel_release(fl);
    in6_flowlabel_request longl = label_request(0x112, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 200);
    EXPECT_EQ(request(sk, &longl), 0) << "allowed with the capability";
    {
        host::cred_scope cred;
        // The same linger of 200 was accepted just before, so the missing privilege is the sole
        // difference.
        cred.unprivileged();
        in6_flowlabel_request l = label_request(0x113, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 200);
        EXPECT_EQ(request(sk, &l), -EPERM);
        // Runs 30 times, for i from 2 to 31. The refused 0x113 does not count towards the limit.
        for (u32 i = 2; i < 32; ++i) {  // with 0x111 and 0x112: 32 labels
            in6_flowlabel_request more = label_request(0x200 + i, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
            ASSERT_EQ(request(sk, &more), 0) << i;
        }
        in6_flowlabel_request extra = label_request(0x300, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
        EXPECT_EQ(request(sk, &extra), -ENOBUFS) << "the 33rd label";
    }
    // The same label that was refused inside the block is now created, which shows that the limit
    // depends on privilege and that the refusal left nothing behind.
    in6_flowlabel_request extra = label_request(0x300, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    EXPECT_EQ(request(sk, &extra), 0);
}

TEST_F(FlowLabelTest, ReleasedLabelsLingerThenGo)
{
    sock* sk = open(IPPROTO_ICMPV6);
    in6_flowlabel_request r = label_request(0x777, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    ASSERT_EQ(request(sk, &r), 0);
    in6_flowlabel_request put = label_request(0x777, IPV6_FL_A_PUT, 0, 0);
    ASSERT_EQ(request(sk, &put), 0);
    // Within the linger another socket may still take it up without creating it.
    sock* other = open(IPPROTO_ICMPV6);
    in6_flowlabel_request join = label_request(0x777, IPV6_FL_A_GET, IPV6_FL_S_ANY, 0);
    // 3 seconds after the put is within the linger of 6, so the label can still be joined. Putting
    // it again starts a new linger, and the next step of 7 seconds goes past that.
    jiffies += 3 * HZ;
    timer_softirq_host_run();
    EXPECT_EQ(request(other, &join), 0);
    ASSERT_EQ(request(other, &put), 0);
    jiffies += 7 * HZ;
    timer_softirq_host_run();
    // The answer is the same as for a label that was never created, because the request does not
    // carry the create flag.
    EXPECT_EQ(request(other, &join), -ENOENT) << "collected after its linger";
}

}  // namespace
}  // namespace varnu::ipv6socktest

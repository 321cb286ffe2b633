// The TCP metrics cache: the table size from the boot option, what a closing connection saves
// (the RTT smoothing both ways, the reset after a backoff, route locks), what a new connection
// applies, the recycling of a long chain, IPv4-mapped sockets sharing the IPv4 entry, and the
// netlink requests' address checks, deletes and the attributes of one entry.
#include "../tcpsock/tcpsock_fixture.h"

#include <algorithm>
#include <memory>

#include <net/dst.h>
#include <net/af_netlink.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <net/tcp_metrics.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>

namespace varnu::tcpsocktest {
namespace {

constexpr u32 LOCAL = 0x0100000a;  // 10.0.0.1 as stored (network order on a little-endian host)

u32 be_addr(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

TEST(TcpMetricsTable, SizeFollowsTheBootOption)
{
    // The first argument is the bucket count asked for, the second the memory in pages, and the
    // result is a power of two's exponent. 1000 lies between 512 and 1024 and is rounded up,
    // giving 10.
    EXPECT_EQ(tcpm_table_log(1000, 0), 10u) << "rounded up to 1024 buckets";
    EXPECT_EQ(tcpm_table_log(1024, 0), 10u);
    EXPECT_EQ(tcpm_table_log(1, 0), 0u);
    // With no count asked for, memory decides: 131072 pages of 4 KiB are exactly 512 MiB. One page
    // fewer, below, halves the table to 8192 buckets.
    EXPECT_EQ(tcpm_table_log(0, 131072), 14u) << "16384 with at least 512 MiB";
    EXPECT_EQ(tcpm_table_log(0, 131071), 13u);
}

class TcpMetricsTest : public TcpSockTest {
protected:
    std::unique_ptr<net_device> dev = std::make_unique<net_device>();
    // Metric n is at index n - 1. Metric 1, at index 0, is the mask of locked metrics, with bit n
    // standing for metric n. The route points into this array, so a case changes the route's
    // metrics by writing here.
    u32 route_metrics[DST_METRIC_COUNT] = {};
    dst route{};

    void SetUp() override
    {
        TcpSockTest::SetUp();
        // A static initializer runs once per process, so the first case creates the table in the
        // global namespace and later ones reuse it.
        static bool table = [] {
            long before = host::alloc_live;
            bool ok = tcpm_net_init(&init_net) == 0;
            // Puts the count of live allocations back, or the first case would seem to leak the
            // table.
            host::alloc_live = before;  // the table lives for the whole run
            return ok;
        }();
        ASSERT_TRUE(table);
        dev->namespace_ = &init_net;
        route.netdev = dev.get();
        // One word holds both the pointer and its flag: the low bits of a four-byte aligned
        // address are zero and free to carry it.
        route.metrics_word = reinterpret_cast<unsigned long>(route_metrics) | DST_METRICS_READ_ONLY;
        sk->sk_dst_cache = &route;
        sk->sk_rcv_saddr = LOCAL;
        sk->sk_daddr = be_addr(10, 0, 0, 2);
        // Set again for each case because RouteLocksKeepTheirValues turns saving off in the shared
        // namespace.
        init_net.ipv4.sysctl_tcp_nometrics_save = 0;
        init_net.ipv4.sysctl_tcp_reordering = 3;
    }
    void TearDown() override
    {
        // The route is a member of the fixture and the socket took no counted reference, so it
        // must be detached before the base class takes the socket down.
        sk->sk_dst_cache = nullptr;
        tcpm_flush(&init_net);
        // Waits for pending RCU callbacks, so that entries whose freeing was deferred are gone
        // before the base class's teardown.
        rcu_barrier();
        TcpSockTest::TearDown();
    }

    // Looks up by the socket's present addresses, so a case picks an entry by changing sk_daddr
    // first. Without create a miss gives null. The pointer is used after the read section ends,
    // which holds here because nothing else runs; it must not be used after a delete or flush.
    tcpm_entry* entry(bool create = false)
    {
        rcu_read_lock();
        tcpm_entry* e = tcpm_lookup_sock(sk, &route, create);
        rcu_read_unlock();
        return e;
    }

    // srtt is the smoothed RTT in microseconds times eight, as the socket keeps it: 3200000 means
    // 400 ms. The threshold is set to infinite, so the close has no slow start threshold to save.
    void close_with_rtt(u32 srtt)
    {
        tp->rtt_smoothed = srtt;
        tp->rtt_dev = 1000;
        tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
        tcpm_save_on_close(sk);
    }
};

TEST_F(TcpMetricsTest, ALargerRttReplacesTheStoredOneASmallerLowersItByAnEighth)
{
    close_with_rtt(1600000);
    ASSERT_NE(entry(), nullptr);
    EXPECT_EQ(entry()->vals[TCPM_RTT], 1600000u);
    // The stored value moves by an eighth of the difference: 1600000 - (1600000 - 800000) / 8 =
    // 1500000. The next close is above that, so it replaces the value outright.
    close_with_rtt(800000);
    EXPECT_EQ(entry()->vals[TCPM_RTT], 1500000u);
    close_with_rtt(2400000);
    EXPECT_EQ(entry()->vals[TCPM_RTT], 2400000u);
}

TEST_F(TcpMetricsTest, ACloseAfterABackoffOnlyForgetsTheRtt)
{
    close_with_rtt(1600000);
    tcpm_entry* e = entry();
    ASSERT_NE(e, nullptr);
    u32 var = e->vals[TCPM_RTTVAR];
    u32 cwnd = e->vals[TCPM_CWND];
    // A backoff means the measured RTT is not to be relied on. The window is changed as well, to a
    // value that would show if the close updated more than the RTT.
    inet_csk(sk)->rto_backoff = 1;
    tp->cong_window = 500;
    close_with_rtt(900000);
    EXPECT_EQ(e->vals[TCPM_RTT], 0u);
    EXPECT_EQ(e->vals[TCPM_RTTVAR], var);
    EXPECT_EQ(e->vals[TCPM_CWND], cwnd);
}

TEST_F(TcpMetricsTest, RouteLocksKeepTheirValues)
{
    // Metric 4 is the RTT: its lock is bit 4 of the mask and its value is at index 3. The route
    // gives milliseconds and the entry holds microseconds, so 50 is stored as 50000, whatever the
    // connection measured.
    route_metrics[0] = 1u << 4;  // the RTT is locked
    route_metrics[3] = 50;       // 50 ms
    close_with_rtt(1600000);
    ASSERT_NE(entry(), nullptr);
    EXPECT_EQ(entry()->vals[TCPM_RTT], 50000u);

    // A destination not used yet; the entry saved above would otherwise be found and hide whether
    // this close stored anything.
    sk->sk_daddr = be_addr(10, 0, 0, 3);
    route_metrics[0] = 0;
    init_net.ipv4.sysctl_tcp_nometrics_save = 1;
    close_with_rtt(1600000);
    EXPECT_EQ(entry(), nullptr) << "nothing saved with tcp_no_metrics_save";
}

TEST_F(TcpMetricsTest, ANewConnectionTakesTheStoredThresholdAndTimeout)
{
    tp->cong_window = 40;
    close_with_rtt(3200000);  // 400 ms
    ASSERT_NE(entry(), nullptr);

    // The new connection has no sample of its own, so the stored RTT decides the timeout. The
    // threshold of 7 is there to be overwritten.
    tp->rtt_smoothed = 0;
    tp->cong_window_clamp = 0xffffffff;
    tp->slow_start_thresh = 7;
    tcpm_apply_on_connect(sk);
    EXPECT_EQ(tp->slow_start_thresh, TCP_INFINITE_SSTHRESH) << "no stored threshold undoes the handshake's";
    // In ticks of 4 ms: 3200000 / 8 is 400 ms, or 100 ticks. Twice that is 200, above the floor of
    // 50 ticks (200 ms), so the timeout is 100 + 200 = 300.
    EXPECT_EQ(inet_csk(sk)->rto_jiffies, 300u) << "100 + max(200, the 50 floor)";

    // Nothing was saved for this address, and with the RTT cleared the connection falls back to 3
    // s: 750 ticks, and 3000000 microseconds as the deviation.
    sk->sk_daddr = be_addr(10, 0, 0, 9);
    tp->rtt_smoothed = 0;
    tcpm_apply_on_connect(sk);
    EXPECT_EQ(inet_csk(sk)->rto_jiffies, 750u) << "no RTT known: 3 s";
    EXPECT_EQ(tp->rtt_dev, 3000000u);
}

TEST_F(TcpMetricsTest, AnIpv4MappedSocketSharesTheIpv4Entry)
{
    close_with_rtt(1600000);
    tcpm_entry* v4 = entry();
    ASSERT_NE(v4, nullptr);

    sk->sk_family = 10;
    memset(sk->sk_v6_daddr, 0, 16);
    sk->sk_v6_daddr[10] = sk->sk_v6_daddr[11] = 0xff;
    memcpy(&sk->sk_v6_daddr[12], &sk->sk_daddr, 4);
    EXPECT_EQ(entry(), v4);
    sk->sk_family = 2;
}

TEST_F(TcpMetricsTest, AnIpv6AddressStartingWithAnIpv4OneHasItsOwnEntry)
{
    close_with_rtt(1600000);
    tcpm_entry* v4 = entry();
    ASSERT_NE(v4, nullptr);

    // 10.0.0.2's bytes followed by zeros (0a00:2::), from 10.0.0.1's likewise: the same chain.
    sk->sk_family = 10;
    // Only the family and the later bytes tell this address from the IPv4 one. A comparison of the
    // first four bytes alone would return the wrong entry.
    memset(sk->sk_v6_daddr, 0, 16);
    memcpy(sk->sk_v6_daddr, &sk->sk_daddr, 4);
    memset(sk->sk_v6_rcv_saddr, 0, 16);
    memcpy(sk->sk_v6_rcv_saddr, &sk->sk_rcv_saddr, 4);
    EXPECT_EQ(entry(), nullptr) << "the IPv4 entry is not this IPv6 destination's";
    tcpm_entry* v6 = entry(true);
    ASSERT_NE(v6, nullptr);
    EXPECT_NE(v6, v4);
    EXPECT_EQ(entry(), v6);
    sk->sk_family = 2;
    EXPECT_EQ(entry(), v4) << "nor is the IPv6 entry the IPv4 destination's";
}

TEST_F(TcpMetricsTest, ALongChainRecyclesItsOldestEntry)
{
    // Seven destinations of one bucket.
    unsigned log = tcpm_hash_log_get();
    // The same computation as the table's own hash, so it must change with it: the upper log bits
    // of the product choose the bucket. A table of one bucket is handled apart, because shifting a
    // 32-bit value by 32 is undefined.
    auto bucket = [&](u32 d) { return log ? ((d ^ init_net.hash_mix) * 0x61C88647u) >> (32 - log) : 0u; };
    std::vector<u32> same;
    u32 want = bucket(be_addr(10, 1, 0, 0));
    for (u32 i = 0; same.size() < 7 && i < 0x1000000; i++) {
        u32 d = be_addr(10, u8(i >> 16), u8(i >> 8), u8(i));
        if (bucket(d) == want)
            same.push_back(d);
    }
    ASSERT_EQ(same.size(), 7u);

    unsigned long saved = jiffies;
    for (unsigned i = 0; i < 6; i++) {
        // Each entry gets its own time stamp, 1000 to 1005, so that which one is oldest does not
        // depend on its place in the chain.
        jiffies = 1000 + i;  // the first is the oldest
        sk->sk_daddr = same[i];
        ASSERT_NE(entry(true), nullptr);
    }
    sk->sk_daddr = same[0];
    tcpm_entry* oldest = entry();
    ASSERT_NE(oldest, nullptr);

    jiffies = 2000;
    sk->sk_daddr = same[6];
    EXPECT_EQ(entry(true), oldest) << "reused in place, not a seventh entry";
    // The recycled entry now belongs to the seventh destination, so the first one is no longer
    // found.
    sk->sk_daddr = same[0];
    EXPECT_EQ(entry(), nullptr);
    jiffies = saved;
}

TEST_F(TcpMetricsTest, FastOpenStateIsKeptPerDestination)
{
    tfo_cookie cookie{};
    memcpy(cookie.cookie_bytes, "12345678", 8);
    cookie.cookie_len = 8;
    tcpm_fastopen_set(sk, 1400, &cookie, true, 0);
    // An MSS of 0 and no cookie leave the stored ones alone; this call just counts a second lost
    // SYN.
    tcpm_fastopen_set(sk, 0, nullptr, true, 0);

    u16 mss = 536;
    tfo_cookie got{};
    // Starts as a value that is not a cookie's length, so the 8 checked below must have come from
    // the entry.
    got.cookie_len = -1;
    tcpm_fastopen_get(sk, &mss, &got);
    EXPECT_EQ(mss, 1400);
    EXPECT_EQ(got.cookie_len, 8);
    EXPECT_EQ(memcmp(got.cookie_bytes, "12345678", 8), 0);
    // The count of lost SYNs starts at bit 6, above other state kept in the same word: two losses
    // add 2 << 6 = 128.
    EXPECT_EQ(entry()->fastopen.loss_word >> 6, 2u) << "two SYNs lost";

    tcpm_fastopen_set(sk, 0, nullptr, false, 0);
    EXPECT_EQ(entry()->fastopen.loss_word >> 6, 0u) << "an answered SYN clears the count";

    // The experimental option is asked for only while no cookie is known.
    sk->sk_daddr = be_addr(10, 0, 0, 4);
    tcpm_fastopen_set(sk, 0, nullptr, false, 1);
    tfo_cookie none{};
    none.cookie_len = 0;
    tcpm_fastopen_get(sk, &mss, &none);
    EXPECT_TRUE(none.cookie_exp);
}

// A request's attribute table, the attributes held in `store`.
struct nl_request {
    // attrs points into the inner vectors' buffers. When store grows, the inner vectors are moved
    // and their buffers stay where they are, so earlier pointers remain valid. A request must not
    // be copied, though: info.attrs would still point at the first one's table.
    std::vector<std::vector<u8>> store;
    nla_header* attrs[TCPM_A_MAX + 1] = {};
    genl_header gh{TCPM_CMD_GET, 1, 0};
    genl_request_info info{};

    nl_request()
    {
        info.attrs = attrs;
        info.net = &init_net;
        info.genlhdr = &gh;
    }
    // Lays out an attribute as on the wire: a 4-byte header of length and type, then the data,
    // with the header counted in the length. The type must not exceed TCPM_A_MAX; putting a type
    // twice leaves the later one in effect.
    void put(int type, const void* p, size_t n)
    {
        store.emplace_back(4 + n);
        auto* a = reinterpret_cast<nla_header*>(store.back().data());
        a->attr_len = u16(4 + n);
        a->attr_type = u16(type);
        memcpy(store.back().data() + 4, p, n);
        attrs[type] = a;
    }
    // Calls the handler directly, without generic netlink's own attribute checks, so the errors
    // seen are the handler's. -1000 means the command is not in the family's table and matches no
    // error the cases expect.
    int run(u8 cmd)
    {
        for (unsigned i = 0; i < tcp_metrics_nl_family.n_ops; i++)
            if (tcp_metrics_nl_family.ops[i].cmd == cmd)
                return tcp_metrics_nl_family.ops[i].doit(nullptr, &info);
        return -1000;
    }
};

TEST_F(TcpMetricsTest, RequestsCheckTheirAddresses)
{
    nl_request neither;
    EXPECT_EQ(neither.run(TCPM_CMD_GET), -EAFNOSUPPORT);

    nl_request short_v6;
    u8 addr[16] = {};
    // One byte short of an IPv6 address, so the handler has to check the length before it reads
    // the address.
    short_v6.put(TCPM_A_ADDR_V6, addr, 15);
    EXPECT_EQ(short_v6.run(TCPM_CMD_GET), -EINVAL);

    nl_request absent;
    u32 d = be_addr(10, 0, 0, 77);
    absent.put(TCPM_A_ADDR_V4, &d, 4);
    EXPECT_EQ(absent.run(TCPM_CMD_GET), -ESRCH);
    EXPECT_EQ(absent.run(TCPM_CMD_DEL), -ESRCH);
}

TEST_F(TcpMetricsTest, DeletesOneAddressOrTheWholeNamespace)
{
    close_with_rtt(1600000);
    sk->sk_daddr = be_addr(10, 0, 0, 3);
    close_with_rtt(1600000);

    nl_request one;
    u32 d = be_addr(10, 0, 0, 3);
    one.put(TCPM_A_ADDR_V4, &d, 4);
    EXPECT_EQ(one.run(TCPM_CMD_DEL), 0);
    EXPECT_EQ(entry(), nullptr);
    sk->sk_daddr = be_addr(10, 0, 0, 2);
    EXPECT_NE(entry(), nullptr);

    // With no address attribute a delete clears the whole namespace, whereas a get without one is
    // refused with -EAFNOSUPPORT.
    nl_request all;
    EXPECT_EQ(all.run(TCPM_CMD_DEL), 0);
    EXPECT_EQ(entry(), nullptr);
    EXPECT_EQ(all.run(TCPM_CMD_DEL), 0) << "nothing left is still a success";
}

TEST_F(TcpMetricsTest, AnEntryReportsItsValuesInBothUnits)
{
    close_with_rtt(1600000);
    tcpm_entry* e = entry();
    ASSERT_NE(e, nullptr);
    // Leaves the RTT as the one nonzero metric, so the number of reported values can be checked
    // exactly.
    e->vals[TCPM_RTTVAR] = 0;
    e->vals[TCPM_SSTHRESH] = 0;
    e->vals[TCPM_CWND] = 0;
    e->vals[TCPM_REORDERING] = 0;

    skbuff* msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    ASSERT_EQ(tcpm_nl_fill(msg, e), 0);
    std::map<int, std::vector<u8>> top;
    std::map<int, u32> vals;
    // tcpm_nl_fill was called on an empty buffer without a message header, so the first attribute
    // starts at msg->data.
    for (unsigned at = 0; at + 4 <= msg->len;) {
        auto* a = reinterpret_cast<nla_header*>(msg->data + at);
        // The mask removes flag bits such as the one that marks a nested attribute; without it
        // TCPM_A_VALS might not compare equal.
        int type = a->attr_type & NLA_TYPE_BITS;
        top[type].assign(msg->data + at + 4, msg->data + at + a->attr_len);
        if (type == TCPM_A_VALS) {
            // Starts at 4 to step over the outer attribute's header; the inner attributes follow,
            // each with a header of its own.
            for (unsigned in = 4; in + 4 <= a->attr_len;) {
                auto* v = reinterpret_cast<nla_header*>(msg->data + at + in);
                u32 word;
                memcpy(&word, msg->data + at + in + 4, 4);
                vals[v->attr_type] = word;
                in += unsigned(nla_round(v->attr_len));
            }
        }
        // Attributes start on 4-byte boundaries while attr_len leaves the padding out: a length of
        // 6 moves on by 8.
        at += unsigned(nla_round(a->attr_len));
    }
    kfree_skb(msg);

    ASSERT_EQ(top.count(TCPM_A_ADDR_V4), 1u);
    u32 d;
    memcpy(&d, top[TCPM_A_ADDR_V4].data(), 4);
    EXPECT_EQ(d, be_addr(10, 0, 0, 2));
    EXPECT_EQ(top.count(TCPM_A_SADDR_V4), 1u);
    EXPECT_EQ(top.count(TCPM_A_AGE), 1u);
    // Checked before the lookups below, because operator[] on a map inserts a missing key and
    // would change the size. The two values both come from the one stored RTT: 1600000 in
    // microseconds and 1600 in milliseconds.
    EXPECT_EQ(vals.size(), 2u) << "zero values are left out";
    EXPECT_EQ(vals[TCPM_V_RTT_US], 1600000u);
    EXPECT_EQ(vals[TCPM_V_RTT_MS], 1600u);
    EXPECT_EQ(top.count(TCPM_A_FO_MSS), 0u);
}

TEST_F(TcpMetricsTest, ADumpResumesWhereAFullMessageStopped)
{
    const u32 peers[] = {be_addr(10, 0, 1, 1), be_addr(10, 0, 1, 2), be_addr(10, 0, 1, 3)};
    for (u32 d : peers) {
        sk->sk_daddr = d;
        close_with_rtt(1600000);
    }

    skbuff* request = alloc_skb(64, GFP_KERNEL);
    request->sk = sk;  // the requester's namespace
    nlmsg_header nlh{};
    nlh.msg_seq = 9;
    // One callback state serves all rounds: the dump keeps in it where it stopped, and a fresh one
    // would start over at the first entry.
    nl_callback cb{};
    cb.skb = request;
    cb.nlh = &nlh;
    int (*dump)(skbuff*, nl_callback*) = nullptr;
    for (unsigned i = 0; i < tcp_metrics_nl_family.n_ops; i++)
        if (tcp_metrics_nl_family.ops[i].cmd == TCPM_CMD_GET)
            dump = tcp_metrics_nl_family.ops[i].dumpit;
    ASSERT_NE(dump, nullptr);

    // Room for one entry's message at a time.
    std::vector<u32> seen;
    // Three entries at one per message and a last empty round make four; the bound ends the loop
    // if the dump never reports that it is done.
    for (int round = 0; round < 10; round++) {
        skbuff* out = alloc_skb(140, GFP_KERNEL);
        unsigned room = skb_tailroom(out);
        int len = dump(out, &cb);
        for (unsigned at = 0; at + NLMSG_HEADER_SIZE <= unsigned(len);) {
            auto* m = reinterpret_cast<nlmsg_header*>(out->data + at);
            EXPECT_EQ(m->msg_seq, 9u);
            EXPECT_NE(m->msg_flags & NLM_F_MULTI, 0);
            // The destination is the first attribute after the generic header.
            u8* attr = out->data + at + NLMSG_HEADER_SIZE + GENL_HEADER_SIZE;
            auto* a = reinterpret_cast<nla_header*>(attr);
            EXPECT_EQ(a->attr_type, TCPM_A_ADDR_V4);
            u32 d;
            memcpy(&d, attr + 4, 4);
            seen.push_back(d);
            at += nlmsg_round(m->msg_len);
        }
        kfree_skb(out);
        if (len == 0)
            break;
        ASSERT_LT(unsigned(len), room);
    }
    // The socket was only lent to the request, without a reference, so it is taken back before the
    // buffer is freed.
    request->sk = nullptr;
    kfree_skb(request);
    // The dump follows the table's buckets, not the addresses, so both lists are sorted. Comparing
    // them whole catches an entry that is missing as well as one reported twice.
    std::sort(seen.begin(), seen.end());
    std::vector<u32> want(peers, peers + 3);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want) << "every entry once";
}

}  // namespace
}  // namespace varnu::tcpsocktest

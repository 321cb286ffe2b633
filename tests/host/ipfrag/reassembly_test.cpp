// Reassembly's rules: overlaps and bad lengths kill the datagram, duplicates only drop
// themselves, the ECN mix, DF and the maximum fragment size of the result, oversized
// datagrams, the disorder limit, the memory limit, and expiry with ICMP time exceeded.
#include "ipfrag_fixture.h"

namespace ipfragtest {
namespace {

using ReassemblyTest = Fixture;

// `offset` is in bytes and must be a multiple of 8, because `fragment_of` divides it by 8 for the
// header.
struct frag_spec {
    unsigned offset;
    unsigned len;
    bool mf;
};

struct rule_case {
    const char* name;
    std::vector<frag_spec> frags;  // fed in this order
    int last_result;               // of the last one
    bool killed;                   // the queue is gone afterwards
    // The expected increase of the overlap counter during this case, not its total, as the counter
    // runs on from case to case.
    u64 overlaps;
};

TEST_F(ReassemblyTest, FragmentRules)
{
    // Ranges below are offset and length. In the first case 8..24 runs into 0..16. A final
    // fragment fixes the end: 16..24 sets it to 24, so another final one ending at 32 or data at
    // 24..32 contradicts it. The duplicates leave a hole, so their datagrams stay incomplete and
    // the queue can be seen to survive.
    const rule_case cases[] = {
        {"overlap reaching past the data held", {{0, 16, true}, {8, 16, true}}, -EINVAL, true, 1},
        {"overlap within the data held", {{32, 8, false}, {0, 16, true}, {8, 16, true}}, -EINVAL, true, 1},
        {"exact duplicate", {{0, 8, true}, {16, 8, false}, {0, 8, true}}, -EINVAL, false, 0},
        {"duplicate inside a run", {{0, 16, true}, {32, 8, false}, {8, 8, true}}, -EINVAL, false, 0},
        {"second final fragment with another end", {{16, 8, false}, {24, 8, false}}, -EINVAL, true, 0},
        {"second final fragment with the same end", {{16, 8, false}, {16, 8, false}}, -EINVAL, false, 0},
        {"data beyond the final end", {{16, 8, false}, {24, 8, true}}, -EINVAL, true, 0},
        {"final fragment short of data held", {{16, 16, true}, {8, 8, false}}, -EINVAL, true, 0},
        {"non-final fragment with less than 8 bytes", {{0, 7, true}}, -EINVAL, true, 0},
    };
    bytes whole = datagram(20 + 64);
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        u64 overlaps = ip_stat(IP_CNT_REASM_OVERLAPS);
        int r = 0;
        // No case completes a datagram, and `r` is overwritten each time, so only the last
        // fragment's result is compared.
        for (const frag_spec& f : c.frags)
            EXPECT_FALSE(feed(fragment_of(whole, f.offset, f.len, f.mf), &r));
        EXPECT_EQ(r, c.last_result);
        EXPECT_EQ(ipv4_frag_queue_count(&init_net), c.killed ? 0u : 1u);
        EXPECT_EQ(ip_stat(IP_CNT_REASM_OVERLAPS) - overlaps, c.overlaps);
        // All cases cut the same datagram with the same id. A queue left by one case would take in
        // the fragments of the next.
        expire_all();
    }
}

TEST_F(ReassemblyTest, InOrderFragmentsCompleteInAnyOrder)
{
    bytes whole = datagram(3020);
    // 3000 payload bytes as 1480 + 1480 + 40, with the final fragment arriving last, first and in
    // the middle.
    const std::vector<std::vector<frag_spec>> orders = {
        {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}},
        {{2960, 40, false}, {0, 1480, true}, {1480, 1480, true}},
        {{1480, 1480, true}, {2960, 40, false}, {0, 1480, true}},
    };
    for (const auto& order : orders) {
        std::optional<bytes> got;
        // `got` keeps only the last result, so a datagram that completed early would show up as an
        // empty one here. The id can be reused in the next round because completion takes the
        // queue away.
        for (const frag_spec& f : order)
            got = feed(fragment_of(whole, f.offset, f.len, f.mf));
        ASSERT_TRUE(got);
        expect_same_datagram(*got, whole);
        EXPECT_EQ(get_unaligned_be16(&(*got)[6]), 0);
    }
    EXPECT_EQ(ip_stat(IP_CNT_REASM_OKS), 3u);
}

TEST_F(ReassemblyTest, NonFinalPayloadIsCutToAMultipleOfEight)
{
    bytes whole = datagram(20 + 1100);
    // The 1001st byte is cut off. Kept, it would overlap the final fragment, which starts at byte
    // 1000, and the datagram would be dropped.
    EXPECT_FALSE(feed(fragment_of(whole, 0, 1001, true)));
    std::optional<bytes> got = feed(fragment_of(whole, 1000, 100, false));
    ASSERT_TRUE(got);
    expect_same_datagram(*got, whole);
}

TEST_F(ReassemblyTest, OverlapDropsTheDatagramAndALaterCopyStartsAfresh)
{
    bytes whole = datagram(20 + 3000);
    EXPECT_FALSE(feed(fragment_of(whole, 0, 1480, true)));
    // Bytes 1000..2480 cover the last 480 bytes of the 0..1480 already held. The whole queue goes,
    // not just this fragment.
    EXPECT_FALSE(feed(fragment_of(whole, 1000, 1480, true)));
    EXPECT_EQ(ip_stat(IP_CNT_REASM_OVERLAPS), 1u);
    EXPECT_EQ(ip_stat(IP_CNT_REASM_FAILS), 1u);
    EXPECT_EQ(ipv4_frag_queue_count(&init_net), 0u);
    // The datagram sent again reassembles in a new queue.
    EXPECT_FALSE(feed(fragment_of(whole, 0, 1480, true)));
    EXPECT_FALSE(feed(fragment_of(whole, 1480, 1480, true)));
    // This completes only if the killed queue left nothing behind, since the id is the same.
    EXPECT_TRUE(feed(fragment_of(whole, 2960, 40, false)));
}

TEST_F(ReassemblyTest, EcnMixes)
{
    struct {
        // The ECN field is the low two bits of the TOS byte: 0 is not-ECT, 1 is ECT(1), 2 is
        // ECT(0) and 3 is CE.
        u8 tos_a, tos_b;
        bool completes;
        u8 tos;
    } cases[] = {
        {0, 0, true, 0},        // not-ECT only
        {2, 2, true, 2},        // ECT(0)
        {0, 2, false, 0},       // not-ECT with ECT(0): dropped
        {2, 3, true, 3},        // ECT(0) with CE: CE
        {1, 3, true, 3},        // ECT(1) with CE
    };
    u16 id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.tos_a) * 10 + c.tos_b);
        // Both halves share an id and so meet in one queue, though their TOS bytes differ. The id
        // moves on for the next case.
        bytes a = datagram(20 + 16, id, false, c.tos_a), b = datagram(20 + 16, id, false, c.tos_b);
        id++;
        u64 fails = ip_stat(IP_CNT_REASM_FAILS);
        EXPECT_FALSE(feed(fragment_of(a, 0, 8, true)));
        int r = 0;
        std::optional<bytes> got = feed(fragment_of(b, 8, 8, false), &r);
        EXPECT_EQ(bool(got), c.completes);
        if (got) {
            EXPECT_EQ((*got)[1] & 3, c.tos);
        } else {
            // The refused mix shows up when the final fragment arrives, and the queue is gone
            // afterwards, just as after a completion.
            EXPECT_EQ(r, -EINVAL);
            EXPECT_EQ(ip_stat(IP_CNT_REASM_FAILS), fails + 1);
        }
        EXPECT_EQ(ipv4_frag_queue_count(&init_net), 0u);
    }
}

TEST_F(ReassemblyTest, DfOfTheLargestFragmentSetsDfAndPathMtuOnTheResult)
{
    bytes whole = datagram(20 + 2000);
    // The largest fragment carried DF.
    EXPECT_FALSE(feed(fragment_of(whole, 0, 1480, true, true)));
    ASSERT_TRUE(feed(fragment_of(whole, 1480, 520, false, true)).has_value());
    std::optional<bytes> got;
    {
        bytes w = datagram(20 + 2000, 0x2222);
        // The larger fragment, 1480 + 20 = 1500 bytes, has DF and the smaller one does not. The
        // result must still carry DF, with offset and MF cleared.
        EXPECT_FALSE(feed(fragment_of(w, 0, 1480, true, true)));
        got = feed(fragment_of(w, 1480, 520, false, false));
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(get_unaligned_be16(&(*got)[6]), IP_DF);
    EXPECT_TRUE(last_cb.flags & IPV4_CB_FRAG_PMTU);
    EXPECT_EQ(last_cb.frag_max_size, 1500);
    // Only a smaller piece had DF: frag-off 0, but the size still bounds refragmenting.
    bytes w = datagram(20 + 2000, 0x3333);
    // Now DF is only on the smaller fragment of 520 + 20 = 540 bytes. The recorded maximum is
    // still 1500, the size of the largest fragment.
    EXPECT_FALSE(feed(fragment_of(w, 0, 1480, true, false)));
    got = feed(fragment_of(w, 1480, 520, false, true));
    ASSERT_TRUE(got);
    EXPECT_EQ(get_unaligned_be16(&(*got)[6]), 0);
    EXPECT_FALSE(last_cb.flags & IPV4_CB_FRAG_PMTU);
    EXPECT_EQ(last_cb.frag_max_size, 1500);
}

TEST_F(ReassemblyTest, OversizedDatagramIsDroppedWithAMessage)
{
    // Data up to 65544 bytes: 20 + 65544 is above 65535.
    bytes whole = datagram(65535);
    // The header's length field cannot express this size, so the buffer is simply made longer.
    // `fragment_of` writes each fragment's own length and uses only the first 20 bytes and the
    // payload.
    whole.resize(20 + 65544, 0x5a);
    int r = 0;
    // 45 fragments fill 0..65528; the last one starts at 65120 and has 408 bytes, still a multiple
    // of 8.
    for (unsigned off = 0; off < 65528; off += 1480) {
        unsigned len = std::min(1480u, 65528 - off);
        EXPECT_FALSE(feed(fragment_of(whole, off, len, true)));
    }
    // 65528 is 8191 * 8, the highest offset the 13-bit field can hold. Its 16 bytes pass the limit
    // without any single fragment being malformed, so the size shows only when the datagram is put
    // together.
    EXPECT_FALSE(feed(fragment_of(whole, 65528, 16, false), &r));
    EXPECT_EQ(r, -E2BIG);
    EXPECT_TRUE(logged("IPv4: Oversized IP packet from 10.0.0.2")) << log;
    EXPECT_EQ(ip_stat(IP_CNT_REASM_FAILS), 1u);
    EXPECT_EQ(ip_stat(IP_CNT_REASM_OKS), 0u);
    EXPECT_EQ(ipv4_frag_queue_count(&init_net), 0u);
}

TEST_F(ReassemblyTest, DisorderLimitRestartsAStaleQueue)
{
    struct {
        int max_dist;
        unsigned others;
        bool completes;
    } cases[] = {{64, 63, true}, {64, 64, false}, {0, 200, true}};
    // The ids of the other datagrams start at 100 and never restart, so each of them is new and
    // none meets the watched datagram, whose id is 1. All have the same source address, the one
    // whose disorder is measured.
    u16 id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.others);
        dir()->max_dist = c.max_dist;
        bytes whole = datagram(20 + 16, 1);
        EXPECT_FALSE(feed(fragment_of(whole, 0, 8, true)));
        for (unsigned i = 0; i < c.others; i++)
            EXPECT_FALSE(feed(fragment_of(datagram(20 + 16, id++), 0, 8, true)));
        int r = 0;
        // With a limit of 64, 63 datagrams in between are tolerated and 64 are not. A limit of 0
        // turns the check off, so even 200 do no harm.
        EXPECT_EQ(feed(fragment_of(whole, 8, 8, false), &r).has_value(), c.completes);
        if (!c.completes)
            EXPECT_EQ(r, -EINPROGRESS) << "restarted: the earlier fragment is gone";
        // The watched datagram has id 1 in each case, so a restarted queue must be gone before the
        // next one.
        expire_all();
    }
}

TEST_F(ReassemblyTest, MemoryLimitBoundsNewQueues)
{
    bytes first = datagram(20 + 16, 1);
    EXPECT_FALSE(feed(fragment_of(first, 0, 8, true)));
    // The cost of one queue holding one small fragment, measured rather than assumed because it
    // depends on structure sizes.
    long used = long(ipv4_frag_mem_used(&init_net));
    ASSERT_GT(used, 0);
    // Equal to the limit still passes.
    dir()->high_thresh = used;
    int r = 0;
    // The limit is compared with the memory in use before this fragment is added, so usage may end
    // above it, here at about twice `used`.
    EXPECT_FALSE(feed(fragment_of(datagram(20 + 16, 2), 0, 8, true), &r));
    EXPECT_EQ(r, -EINPROGRESS);
    // Above it nothing is accepted, not even for a queue that exists.
    u64 fails = ip_stat(IP_CNT_REASM_FAILS);
    EXPECT_FALSE(feed(fragment_of(datagram(20 + 16, 3), 0, 8, true), &r));
    EXPECT_EQ(r, -ENOMEM);
    // This fragment would have completed the first datagram. It is refused too, but the queue it
    // belongs to stays, as the count of 2 below shows.
    EXPECT_FALSE(feed(fragment_of(first, 8, 8, false), &r));
    EXPECT_EQ(r, -ENOMEM);
    EXPECT_EQ(ip_stat(IP_CNT_REASM_FAILS), fails + 2);
    EXPECT_EQ(ipv4_frag_queue_count(&init_net), 2u);
    EXPECT_LE(long(ipv4_frag_mem_used(&init_net)), used + used);
    // A zero limit refuses everything.
    dir()->high_thresh = 0;
    EXPECT_FALSE(feed(fragment_of(datagram(20 + 16, 4), 0, 8, true), &r));
    EXPECT_EQ(r, -ENOMEM);
}

TEST_F(ReassemblyTest, ManyDatagramsStayWithinTheLimit)
{
    // 200 fragments of 1480 bytes are 296000 bytes of payload alone, far above 65536, so some must
    // be refused. Which ones does not matter, and the results are ignored.
    dir()->high_thresh = 64 * 1024;
    for (u16 id = 1; id <= 200; id++)
        (void)feed(fragment_of(datagram(20 + 2000, id), 0, 1480, true));
    long limit = dir()->high_thresh;
    long used = long(ipv4_frag_mem_used(&init_net));
    EXPECT_LE(used, limit + 4096) << "one fragment and queue past the limit at most";
    EXPECT_GT(ip_stat(IP_CNT_REASM_FAILS), 0u);
    EXPECT_LT(ipv4_frag_queue_count(&init_net), 200u);
}

TEST_F(ReassemblyTest, IncompleteDatagramExpiresWithTimeExceeded)
{
    bytes whole = datagram(20 + 3000);
    EXPECT_FALSE(feed(fragment_of(whole, 0, 1480, true)));
    // The middle, 1480..2960, never comes. Having the first fragment matters, because the ICMP
    // error quotes it.
    EXPECT_FALSE(feed(fragment_of(whole, 2960, 40, false)));
    // Never before 30 s; the timer wheel may fire it up to one granularity (512 jiffies) late.
    jiffies += 30 * HZ - 2;
    tick();
    EXPECT_TRUE(icmp_out.empty()) << "not before 30 s";
    EXPECT_EQ(ipv4_frag_queue_count(&init_net), 1u);
    // Steps on until the timer fires instead of jumping, as its exact moment within the
    // granularity is not fixed.
    for (unsigned i = 0; i <= 512 && icmp_out.empty(); i++)
        tick();
    // Waits for callbacks still pending, so that frees deferred by the expiry have run before the
    // counts are read.
    rcu_barrier();
    ASSERT_EQ(icmp_out.size(), 1u);
    const ipouttest::sent_icmp& m = icmp_out[0];
    EXPECT_TRUE(m.checksums_ok());
    EXPECT_EQ(m.type(), ICMP_MSG_TIME_EXCEEDED);
    EXPECT_EQ(m.code(), ICMP_EXCEEDED_REASSEMBLY);
    EXPECT_EQ(m.ip()->daddr, PEER);
    // The first fragment's header is quoted.
    bytes body = m.body();
    // An ICMP error quotes at least the IP header and 8 bytes of its data, 20 + 8 = 28. Bytes 4
    // and 5 of the quote are the datagram's id.
    ASSERT_GE(body.size(), 28u);
    EXPECT_EQ(get_unaligned_be16(&body[4]), 0x1234);
    EXPECT_EQ(ip_stat(IP_CNT_REASM_TIMEOUT), 1u);
    EXPECT_EQ(ip_stat(IP_CNT_REASM_FAILS), 1u);
    EXPECT_EQ(ipv4_frag_queue_count(&init_net), 0u);
}

TEST_F(ReassemblyTest, ExpiryWithoutTheFirstFragmentSendsNothing)
{
    bytes whole = datagram(20 + 3000);
    // Without offset 0 there is no transport header to quote, so no error is sent, but the timeout
    // is still counted.
    EXPECT_FALSE(feed(fragment_of(whole, 1480, 1480, true)));
    expire_all();
    EXPECT_TRUE(icmp_out.empty());
    EXPECT_EQ(ip_stat(IP_CNT_REASM_TIMEOUT), 1u);
}

TEST_F(ReassemblyTest, UsersDoNotShareQueues)
{
    bytes whole = datagram(20 + 16);
    EXPECT_FALSE(feed(fragment_of(whole, 0, 8, true), nullptr, IP_DEFRAG_LOCAL_DELIVER));
    // The same datagram's other half under another user: the user is part of what selects a queue,
    // so neither half completes. The third feed supplies the missing half to the first user's
    // queue.
    EXPECT_FALSE(feed(fragment_of(whole, 8, 8, false), nullptr, IP_DEFRAG_CALL_RA_CHAIN));
    EXPECT_EQ(ipv4_frag_queue_count(&init_net), 2u);
    EXPECT_TRUE(feed(fragment_of(whole, 8, 8, false), nullptr, IP_DEFRAG_LOCAL_DELIVER));
}

TEST_F(ReassemblyTest, PacketSocketCheckPassesWholePacketsAndCollectsFragments)
{
    bytes whole = datagram(20 + 16);
    skbuff* skb = received(whole, &local_in.rt);
    // The protocol field is set by hand to the IPv4 EtherType, in network byte order.
    skb->hdr.proto = cpu_to_be16(u16(0x0800));
    EXPECT_EQ(ip_check_defrag(&init_net, skb, IP_DEFRAG_AF_PACKET), skb) << "not a fragment";
    kfree_skb(skb);
    skb = received(fragment_of(whole, 0, 8, true), &local_in.rt);
    skb->hdr.proto = cpu_to_be16(u16(0x0800));
    // A null result means the fragment was taken into a queue, so the buffer must not be freed
    // here. A buffer that is returned still belongs to the caller.
    EXPECT_EQ(ip_check_defrag(&init_net, skb, IP_DEFRAG_AF_PACKET), nullptr);
    skb = received(fragment_of(whole, 8, 8, false), &local_in.rt);
    skb->hdr.proto = cpu_to_be16(u16(0x0800));
    skbuff* done = ip_check_defrag(&init_net, skb, IP_DEFRAG_AF_PACKET);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->len, whole.size());
    kfree_skb(done);
}

}  // namespace
}  // namespace ipfragtest

namespace ipfragtest {
namespace {

// Runs a setting's handler on a kernel buffer: the text read, or the error.
std::string setting_read(sysctl_table* t)
{
    char buf[64] = {};
    // `len` goes in as the buffer's room and comes back as the number of bytes produced, which
    // bounds the string returned.
    size_t len = sizeof(buf);
    s64 pos = 0;
    int err = t->proc_handler(t, 0, buf, &len, &pos);
    return err ? "error " + std::to_string(err) : std::string(buf, len);
}

int setting_write(sysctl_table* t, const char* text)
{
    char buf[64];
    // The text is copied without its terminator, so `len` alone marks its end. It must fit the 64
    // bytes of `buf`.
    size_t len = std::string(text).size();
    memcpy(buf, text, len);
    s64 pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

sysctl_table* setting(const char* name)
{
    // The table ends at an entry without a name. An unknown name fails the case and gives null, so
    // callers check the result before using it.
    for (sysctl_table* t = init_net.ipv4.frags_table; t && t->procname; t++)
        if (std::string(t->procname) == name)
            return t;
    ADD_FAILURE() << name;
    return nullptr;
}

TEST_F(ReassemblyTest, SettingsKeepTheirBoundsAndUnits)
{
    sysctl_table* high = setting("ipfrag_high_thresh");
    sysctl_table* low = setting("ipfrag_low_thresh");
    sysctl_table* time = setting("ipfrag_time");
    sysctl_table* dist = setting("ipfrag_max_dist");
    ASSERT_TRUE(high && low && time && dist);
    EXPECT_EQ(setting_read(high), "4194304\n");
    EXPECT_EQ(setting_read(time), "30\n");
    // The high mark may not go below the low one, nor the low one above the high one.
    EXPECT_EQ(setting_write(high, "3000000"), -EINVAL);
    // A refused write must leave the old value in place, not just return an error. The write of
    // 3145728 further down shows that high and low may be equal.
    EXPECT_EQ(dir()->high_thresh, 4194304);
    EXPECT_EQ(setting_write(low, "5000000"), -EINVAL);
    EXPECT_EQ(dir()->low_thresh, 3145728);
    EXPECT_EQ(setting_write(high, "3145728"), 0);
    EXPECT_EQ(dir()->high_thresh, 3145728);
    // Seconds in, jiffies kept.
    EXPECT_EQ(setting_write(time, "10"), 0);
    EXPECT_EQ(dir()->timeout, 10 * HZ);
    // Zero is the lowest value allowed, as it is the one that switches the disorder check off.
    EXPECT_EQ(setting_write(dist, "-1"), -EINVAL);
    EXPECT_EQ(setting_write(dist, "0"), 0);
    EXPECT_EQ(dir()->max_dist, 0);
}

}  // namespace
}  // namespace ipfragtest

namespace ipfragtest {
namespace {

// A protocol handler is a plain function without a context argument, so what it receives is
// collected here. The test clears it first.
std::vector<bytes> handed_to_transport;
// The handler owns the buffer it is given and frees it after copying the bytes.
int record_transport(skbuff* skb)
{
    bytes b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
    handed_to_transport.push_back(b);
    kfree_skb(skb);
    return 0;
}
const inet_protocol recording_proto = {.handler = record_transport, .no_policy = 1, .netns_ok = 1};
// The datagram's protocol field must carry this number for delivery to find the handler registered
// under it.
constexpr u8 RECORDING = 252;

TEST_F(ReassemblyTest, LocalDeliveryHandsTheWholeDatagramToItsTransportOnce)
{
    handed_to_transport.clear();
    ASSERT_EQ(inet_add_protocol(&recording_proto, RECORDING), 0);
    bytes whole = datagram(9000, 0x4444, false, 0, RECORDING);
    ASSERT_EQ(cut(whole, 1500), 0);
    // 8980 payload bytes are six pieces of 1480 and one of 100.
    ASSERT_EQ(sent.size(), 7u);
    // Counts down from 6 to 0, so the final fragment arrives first and the one at offset 0
    // completes the datagram. Until then the handler must not run.
    for (size_t i = sent.size(); i-- > 0;) {
        skbuff* skb = received(sent[i], &local_in.rt);
        // Marks the transport header right behind the 20-byte IP header, which has no options.
        skb_set_transport_header(skb, 20);
        EXPECT_EQ(ip_deliver_local(skb), 0);
        EXPECT_EQ(handed_to_transport.size(), i == 0 ? 1u : 0u);
    }
    ASSERT_EQ(handed_to_transport.size(), 1u);
    EXPECT_TRUE(handed_to_transport[0] == bytes(whole.begin() + 20, whole.end())) << "the transport sees the payload";
    EXPECT_EQ(ip_stat(IP_CNT_REASM_OKS), 1u);
    EXPECT_EQ(ip_stat(IP_CNT_IN_DELIVERS), 1u);
    // The protocol table outlives the case, so the handler is taken out again.
    EXPECT_EQ(inet_del_protocol(&recording_proto, RECORDING), 0);
}

}  // namespace
}  // namespace ipfragtest

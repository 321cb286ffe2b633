// Segment Routing local behaviours: what a route request must carry for each behaviour and
// what the route reports, and the behaviours on crafted packets. The SEG6 control family's
// requests, run as the generic-netlink core runs them.
#include <gtest/gtest.h>

#include "sr_fixture.h"

#include <net/genetlink.h>
#include <uapi/varnu/seg6_genl.h>

namespace varnu::srtest {
namespace {

// Builds route states from netlink attributes, runs crafted packets through them, calls the
// control family's handlers directly, and checks return codes and resulting bytes. In the packet
// cases build() makes a state, attach() puts it on the fixture's route, and lwtunnel_input() then
// runs the behaviour on a packet that routed() has tied to that route, so attach() has to come
// first. Input consumes the packet, so a case that inspects the result needs another reference or
// a clone taken beforehand. The control cases bypass this path and work on the state kept in
// init_net.
class Seg6Local : public SrTest {
protected:
    // Puts a built local-behaviour state on the case's route, as the route code does.
    void attach(lwtunnel_state* ts)
    {
        // The route takes a reference of its own to the state, separate from the caller's pointer.
        route->dst.lwtstate = lwtstate_get(ts);
        route->dst.input_fn = lwtunnel_input;
    }
    // Runs the route's behaviour on `bytes`; the packet stays readable in `*held` afterwards
    // (the case holds a reference of its own and frees it).
    int run(const octets& bytes, skbuff** held)
    {
        skbuff* skb = routed(bytes);
        *held = skb_get(skb);
        // Input uses up one reference and a refused packet is freed, so the extra one must already
        // be held here.
        return lwtunnel_input(skb);
    }
};

TEST_F(Seg6Local, RouteRequestsNeedTheBehavioursAttributes)
{
    // 8 fixed bytes and two 16-byte segments make 40; the short-header row keeps 16 of them, which
    // ends halfway through the first segment.
    const octets hdr = srh({global(8), global(9)});
    octets short_nh6 = attr(SEG6_LOCAL_ATTR_NEXTHOP6, octets(15, 1));
    struct {
        const char* name;
        octets attrs;
        unsigned family;
        int err;
    } cases[] = {
        {"End", u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END), AF_INET6, 0},
        {"End on an IPv4 route", u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END), AF_INET, -EINVAL},
        {"no behaviour", u32_attr(SEG6_LOCAL_ATTR_TABLE, 100), AF_INET6, -EINVAL},
        {"End.X without a nexthop", u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_X), AF_INET6, -EINVAL},
        {"End.X with a 15-byte nexthop", cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_X), short_nh6}),
         AF_INET6, -EINVAL},
        {"End.X", cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_X), addr_attr(SEG6_LOCAL_ATTR_NEXTHOP6, global(3))}),
         AF_INET6, 0},
        {"behaviour 8", u32_attr(SEG6_LOCAL_ATTR_ACTION, 8), AF_INET6, -EINVAL},
        {"behaviour 16", u32_attr(SEG6_LOCAL_ATTR_ACTION, 16), AF_INET6, -EINVAL},
        {"End.B6 with a short header", cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_B6),
                                            attr(SEG6_LOCAL_ATTR_SRH, octets(hdr.begin(), hdr.begin() + 16))}),
         AF_INET6, -EINVAL},
        {"End.DX4 with a 3-byte nexthop", cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_DX4),
                                               attr(SEG6_LOCAL_ATTR_NEXTHOP4, octets(3, 1))}),
         AF_INET6, -EINVAL},
    };
    // The accepted End and End.X rows show that a refusal comes from the attribute or family being
    // varied, not from how the request is put together.
    for (const auto& c : cases)
        EXPECT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL, c.attrs, c.family), c.err) << c.name;
}

TEST_F(Seg6Local, RoutesReportOnlyTheAttributesTheirBehaviourUses)
{
    // A table on an End route is accepted and neither kept nor reported.
    lwtunnel_state* end = nullptr;
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL,
                    cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END), u32_attr(SEG6_LOCAL_ATTR_TABLE, 100)}),
                    AF_INET6, &end),
              0);
    skbuff* msg = alloc_skb(512, GFP_KERNEL);
    ASSERT_EQ(lwtunnel_fill_encap(msg, end, 22, 21), 0);
    // The bytes are copied out, so the message can be freed before they are compared.
    octets out = bytes_of(msg);
    kfree_skb(msg);
    octets want = u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END);
    // 4 + 8 + 8 = 20 bytes; a reported table would be one more u32 attribute and make it 28.
    ASSERT_EQ(out.size(), 4 + want.size() + 8) << "the nest, the behaviour, the encapsulation type";
    // The first 4 bytes are the nest's own attribute header, so the behaviour starts at offset 4.
    EXPECT_EQ(octets(out.begin() + 4, out.begin() + 4 + long(want.size())), want);

    // End.B6.Encaps with a 40-byte header: 8 + 44, inside the framework's nest; 40 bytes of
    // its own header in front of the configured one.
    lwtunnel_state* b6 = nullptr;
    const octets hdr = srh({global(8), global(9)});
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL,
                    cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_B6_ENCAP), attr(SEG6_LOCAL_ATTR_SRH, hdr)}),
                    AF_INET6, &b6),
              0);
    // 4 for the nest header, 8 for the behaviour and 4 + 40 for the header attribute give 56.
    EXPECT_EQ(lwtunnel_get_encap_size(b6), 4 + 8 + 44);
    EXPECT_EQ(b6->headroom, 40 + 40);
    // Compared for equality, so an output redirect set alongside the input one would fail here
    // too.
    EXPECT_EQ(b6->flags, LWT_REDIRECTS_INPUT);

    // Differs from b6 only in its second segment and has the same length, so the comparison has to
    // look at the segment bytes to tell them apart.
    lwtunnel_state* other = nullptr;
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL,
                    cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_B6_ENCAP),
                         attr(SEG6_LOCAL_ATTR_SRH, srh({global(8), global(10)}))}),
                    AF_INET6, &other),
              0);
    EXPECT_NE(lwtunnel_cmp_encap(b6, other), 0) << "different segments";
    EXPECT_NE(lwtunnel_cmp_encap(b6, end), 0) << "different behaviours";
}

TEST_F(Seg6Local, EndAdvancesToTheNextSegmentAndRefusesTheLast)
{
    lwtunnel_state* ts = nullptr;
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL, u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END), AF_INET6, &ts), 0);
    attach(ts);
    // Segments left indexes this list directly: going from 2 to 1 selects segs[1], global(8). The
    // refused row expects global(2), which is not in the list, so a destination wrongly copied
    // from a segment would show.
    const std::vector<in6_addr> segs = {global(7), global(8), global(9)};
    struct {
        int sl;
        bool dropped;
        int want_sl;
        in6_addr want_daddr;
    } cases[] = {{2, false, 1, global(8)}, {0, true, 0, global(2)}};
    for (const auto& c : cases) {
        v6_packet p;
        p.nexthdr = NEXTHDR_ROUTING;
        p.chain = cat({srh(segs, c.sl, {}, -1, IPPROTO_UDP), payload(8)});
        skbuff* skb = nullptr;
        int ret = run(v6_bytes(p), &skb);
        // Only a refusal has its return code checked; for the forwarded packet the rewritten bytes
        // below are the evidence.
        if (c.dropped)
            EXPECT_EQ(ret, -EINVAL) << c.sl;
        // The routing header follows the 40-byte IPv6 header and has segments left at its offset
        // 3; the destination address sits at offset 24 of the IPv6 header. The held reference
        // keeps both readable even after a drop.
        const u8* net = skb_network_header(skb);
        EXPECT_EQ(net[40 + 3], c.want_sl) << c.sl;
        EXPECT_EQ(memcmp(net + 24, c.want_daddr.s6_addr, 16), 0) << c.sl;
        kfree_skb(skb);
    }
}

// A clone has its own descriptor but shares the data buffer. End rewrites segments left and the
// destination, so it must take a private copy before writing, or the clone would see the change.
TEST_F(Seg6Local, EndLeavesTheDataOfAClonedPacketAlone)
{
    lwtunnel_state* ts = nullptr;
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL, u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END), AF_INET6, &ts), 0);
    attach(ts);
    v6_packet p;
    p.nexthdr = NEXTHDR_ROUTING;
    p.chain = cat({srh({global(7), global(8), global(9)}, 2, {}, -1, IPPROTO_UDP), payload(8)});
    const octets sent = v6_bytes(p);
    skbuff* skb = routed(sent);
    // Cloned before input, which consumes skb; afterwards only the clone may be touched.
    skbuff* tap = skb_clone(skb, GFP_KERNEL);  // what a packet tap keeps
    ASSERT_NE(tap, nullptr);
    (void)lwtunnel_input(skb);
    EXPECT_EQ(bytes_of(tap), sent);
    kfree_skb(tap);
}

TEST_F(Seg6Local, Dx6DecapsulatesAndRoutesOnTheInnerDestination)
{
    lwtunnel_state* ts = nullptr;
    // The all-zero nexthop names no gateway, which leaves the inner destination to route on.
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL,
                    cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_DX6),
                         addr_attr(SEG6_LOCAL_ATTR_NEXTHOP6, in6_addr{})}),
                    AF_INET6, &ts),
              0);
    attach(ts);
    v6_packet inner;
    inner.daddr = global(0x44);
    inner.chain = payload(8);
    const octets in = v6_bytes(inner);
    struct {
        const char* name;
        int sl;
        bool decapsulated;
    } cases[] = {{"last segment", 0, true}, {"segments left", 1, false}};
    for (const auto& c : cases) {
        v6_packet outer;
        outer.nexthdr = NEXTHDR_ROUTING;
        outer.chain = cat({srh({global(2), global(3)}, c.sl, {}, -1, IPPROTO_IPV6), in});
        skbuff* skb = nullptr;
        int ret = run(v6_bytes(outer), &skb);
        if (c.decapsulated) {
            // The outer IPv6 header and the 40-byte routing header, 80 bytes in all, must be gone,
            // leaving exactly the inner packet.
            EXPECT_EQ(bytes_of(skb), in) << c.name;
            // Removing the outer headers leaves the old offsets stale, so both must be set again:
            // network at the new start, transport just past the inner 40-byte header.
            EXPECT_EQ(skb_network_header(skb), skb->data) << c.name;
            EXPECT_EQ(skb_transport_header(skb), skb->data + 40) << c.name;
        } else {
            // With a segment still to visit the packet may not be decapsulated, even though an
            // IPv6 packet does follow the header.
            EXPECT_EQ(ret, -EINVAL) << c.name;
        }
        kfree_skb(skb);
    }
}

TEST_F(Seg6Local, B6EncapsWrapsTheAdvancedPacket)
{
    lwtunnel_state* ts = nullptr;
    // The next header is given as 0 here, and the check on out[40] expects the encapsulation to
    // have filled in IPv6.
    const octets policy = srh({global(0x30), global(0x31)}, -1, {}, -1, 0);
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL,
                    cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_B6_ENCAP), attr(SEG6_LOCAL_ATTR_SRH, policy)}),
                    AF_INET6, &ts),
              0);
    attach(ts);
    v6_packet p;
    p.nexthdr = NEXTHDR_ROUTING;
    p.chain = cat({srh({global(7), global(8)}, 1, {}, -1, IPPROTO_UDP), payload(8)});
    const octets sent = v6_bytes(p);
    skbuff* skb = nullptr;
    (void)run(sent, &skb);
    octets out = bytes_of(skb);
    kfree_skb(skb);
    // The wrap adds a 40-byte outer header and the policy; the sent packet keeps its length, as
    // advancing it only rewrites fields.
    ASSERT_EQ(out.size(), 40 + policy.size() + sent.size());
    EXPECT_EQ(get_unaligned_be16(&out[4]), out.size() - 40) << "outer payload length";
    // Segments are listed last hop first, so the first one visited is the final entry,
    // global(0x31).
    EXPECT_EQ(memcmp(&out[24], global(0x31).s6_addr, 16), 0) << "outer destination";
    EXPECT_EQ(out[40], IPPROTO_IPV6);
    // Points into the copy in `out`, so it stays valid after the packet is freed.
    const u8* in = &out[40 + policy.size()];
    // The received header is advanced before wrapping: segments left goes from 1 to 0, which makes
    // entry 0, global(7), the inner destination.
    EXPECT_EQ(in[40 + 3], 0) << "inner segments left";
    EXPECT_EQ(memcmp(in + 24, global(7).s6_addr, 16), 0) << "inner destination";
}

TEST_F(Seg6Local, Dx2SendsTheInnerFrameOnlyOutOfAUsableEthernetDevice)
{
    lwtunnel_state* ts = nullptr;
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL,
                    cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_DX2),
                         u32_attr(SEG6_LOCAL_ATTR_OUT_IFINDEX, u32(out->ifindex))}),
                    AF_INET6, &ts),
              0);
    attach(ts);
    // Two 6-byte addresses, then the type in network byte order, then the payload. A type of
    // 0x05dc is 1500, below the 0x0600 where Ethernet II types begin, so it reads as a length. A
    // payload of 1501 is one byte over the usual Ethernet MTU, which leaves out the 14-byte
    // header.
    auto frame = [](u16 type, unsigned len) {
        octets f = {0x02, 0, 0, 0, 0, 9, 0x02, 0, 0, 0, 0, 8, u8(type >> 8), u8(type)};
        return cat({f, payload(len)});
    };
    struct {
        const char* name;
        octets inner;
        // Null in a row means the device is left as it is; spoil and mend come in pairs, each
        // undoing exactly what the other changed.
        void (*spoil)(net_device*);
        void (*mend)(net_device*);
        int want;
    } cases[] = {
        {"an Ethernet II frame", frame(0x0800, 46), nullptr, nullptr, 0},
        {"a length in the type field", frame(0x05dc, 46), nullptr, nullptr, -EINVAL},
        {"longer than the MTU", frame(0x0800, 1501), nullptr, nullptr, -EINVAL},
        {"the device down", frame(0x0800, 46), [](net_device* d) { d->flags &= ~IFACE_UP; },
         [](net_device* d) { d->flags |= IFACE_UP; }, -EINVAL},
        {"no carrier", frame(0x0800, 46), [](net_device* d) { set_bit(DEV_STATE_NOCARRIER, &d->state); },
         [](net_device* d) { clear_bit(DEV_STATE_NOCARRIER, &d->state); }, -EINVAL},
        {"not Ethernet", frame(0x0800, 46), [](net_device* d) { d->type = 772; },
         [](net_device* d) { d->type = HWTYPE_ETHER; }, -EINVAL},
    };
    for (const auto& c : cases) {
        v6_packet outer;
        outer.nexthdr = NEXTHDR_ROUTING;
        outer.chain = cat({srh({global(2)}, 0, {}, -1, NEXTHDR_NONE), c.inner});
        if (c.spoil)
            c.spoil(out);
        skbuff* skb = routed(v6_bytes(outer));
        // Only the return code matters here, so no extra reference is taken. A mismatch does not
        // end the test, so the device is still mended before the next row uses it.
        EXPECT_EQ(lwtunnel_input(skb), c.want) << c.name;
        if (c.mend)
            c.mend(out);
    }
}

TEST_F(Seg6Local, AMissingTableRoutesToTheBlackhole)
{
    v6_packet p;
    p.chain = payload(8);
    skbuff* skb = routed(v6_bytes(p));
    dst* blackhole = &fib6_net(&init_net)->ip6_route_blackhole->dst;
    // Counted after routed() and just before the lookup, so the difference shows only what the
    // lookup takes.
    int refs = atomic_read(&blackhole->refcnt);
    EXPECT_EQ(seg6_route_to_nexthop(skb, nullptr, 4242), blackhole->error);
    EXPECT_EQ(skb_dst(skb), blackhole);
    EXPECT_EQ(atomic_read(&blackhole->refcnt), refs + 1) << "attached with a reference of its own";
    kfree_skb(skb);
    // Freeing the packet drops the reference it was given. The blackhole entry is shared by the
    // whole namespace, so a missing reference would let packets release it too early.
    EXPECT_EQ(atomic_read(&blackhole->refcnt), refs);
}

TEST(Seg6ProgramState, AResizedHeaderIsUsableOnlyWhenItStillChecks)
{
    const in6_addr s = global(9);
    struct {
        const char* name;
        octets hdr;   // as the program left it, the length byte still the old one
        // Leaves out the header's first 8 bytes: one segment counts 16, and an 8-byte TLV makes
        // 24. A TLV's own length leaves out its 2 leading bytes, so {1, 6} fills 8 exactly while
        // {1, 7} needs 9. The 4-byte one ends in bounds, but 20 is not a multiple of 8.
        u16 hdrlen;   // the length the helpers recorded
        bool valid;
    } cases[] = {
        {"grown by an 8-byte TLV", cat({srh({s}), {1, 6, 0, 0, 0, 0, 0, 0}}), 24, true},
        {"grown by 4 bytes", cat({srh({s}), {1, 2, 0, 0}}), 20, false},
        {"grown by a TLV running past the end", cat({srh({s}), {1, 7, 0, 0, 0, 0, 0, 0}}), 24, false},
    };
    seg6_program_srh_state* st = seg6_program_srh_state_this_cpu();
    // Not const, because a successful check writes the new length into the header bytes
    // themselves.
    for (auto& c : cases) {
        *st = {reinterpret_cast<ipv6_sr_hdr*>(c.hdr.data()), c.hdrlen, false};
        EXPECT_EQ(seg6_program_srh_valid(nullptr), c.valid) << c.name;
        // The length byte counts 8-byte units, so 24 becomes 3 where the program had left 2.
        if (c.valid)
            EXPECT_EQ(c.hdr[1], c.hdrlen / 8) << c.name;
    }
    *st = {nullptr, 0, false};
    // Clearing the state also stops it pointing into `cases`, which goes away when the test
    // returns.
    EXPECT_FALSE(seg6_program_srh_valid(nullptr)) << "no header";
}

// ---- the control family ----

struct seg6_request {
    // Owns the bytes that attrs points to. Growing this vector moves the inner buffers' owners but
    // not the buffers, so earlier pointers stay good.
    std::vector<octets> store;
    // Indexed by attribute type, with null for an attribute the request lacks, as handlers expect
    // from parsed input.
    nla_header* attrs[SEG6_CTL_ATTR_MAX + 1] = {};
    genl_header gh{};
    genl_request_info info{};

    seg6_request()
    {
        // info points at members of this same object, so a request must be used in place; a copy
        // would still refer to the original.
        info.attrs = attrs;
        info.net = &init_net;
        info.genlhdr = &gh;
    }
    void put(int type, const octets& payload)
    {
        // Stores the whole attribute, header included, because handlers receive a pointer to the
        // header. The type must not exceed SEG6_CTL_ATTR_MAX, as nothing here checks it.
        store.push_back(attr(u16(type), payload));
        attrs[type] = reinterpret_cast<nla_header*>(store.back().data());
    }
    // Searches by command number rather than indexing, so the order of the table does not matter;
    // null means the family has no such command.
    const genl_op* op(u8 cmd)
    {
        for (unsigned i = 0; i < seg6_control_family.n_ops; i++)
            if (seg6_control_family.ops[i].cmd == cmd)
                return &seg6_control_family.ops[i];
        return nullptr;
    }
};

class Seg6Control : public SrTest {};

TEST_F(Seg6Control, SetTunnelSourceChecksItsAddress)
{
    // Has to run before the successful set below, which changes the same namespace state.
    EXPECT_TRUE(ipv6_addr_any(init_net.ipv6.seg6->tunsrc)) << "a fresh namespace has none";
    seg6_request none;
    EXPECT_EQ(none.op(SEG6_CTL_CMD_SET_TUNNEL_SOURCE)->doit(nullptr, &none.info), -EINVAL);
    seg6_request short_addr;
    // 8 bytes where an IPv6 address takes 16.
    short_addr.put(SEG6_CTL_ATTR_ADDRESS, octets(8, 1));
    EXPECT_EQ(short_addr.op(SEG6_CTL_CMD_SET_TUNNEL_SOURCE)->doit(nullptr, &short_addr.info), -EINVAL);
    EXPECT_TRUE(ipv6_addr_any(init_net.ipv6.seg6->tunsrc)) << "failed sets change nothing";

    seg6_request set;
    const in6_addr src = global(0x66);
    set.put(SEG6_CTL_ATTR_ADDRESS, octets(src.s6_addr, src.s6_addr + 16));
    EXPECT_EQ(set.op(SEG6_CTL_CMD_SET_TUNNEL_SOURCE)->doit(nullptr, &set.info), 0);
    // Read through the namespace again, so this sees whatever storage the handler left in place.
    EXPECT_EQ(memcmp(init_net.ipv6.seg6->tunsrc, &src, 16), 0);
}

TEST_F(Seg6Control, UnsupportedCommandsSayNotSupported)
{
    seg6_request r;
    const genl_op* set = r.op(SEG6_CTL_CMD_SET_UNSUPPORTED);
    const genl_op* dump = r.op(SEG6_CTL_CMD_DUMP_UNSUPPORTED);
    // Stops the test here if either command is missing, as both pointers are dereferenced below.
    ASSERT_TRUE(set && dump);
    EXPECT_EQ(set->doit(nullptr, &r.info), -524);
    ASSERT_TRUE(dump->start && dump->dumpit && dump->done);
    // Called in the order of a real dump. Start and done succeed, so the refusal comes from the
    // dump step alone.
    EXPECT_EQ(dump->start(nullptr), 0);
    EXPECT_EQ(dump->dumpit(nullptr, nullptr), -524);
    EXPECT_EQ(dump->done(nullptr), 0);
    // Reading the tunnel source needs the admin flag just as setting it does, and so do the two
    // unsupported commands.
    for (const genl_op* op : {set, dump, r.op(SEG6_CTL_CMD_SET_TUNNEL_SOURCE), r.op(SEG6_CTL_CMD_GET_TUNNEL_SOURCE)})
        EXPECT_TRUE(op->flags & GENL_OP_ADMIN) << int(op->cmd);
}

}  // namespace
}  // namespace varnu::srtest

// The flow dissector over flat frames: the keys of the full layout for each header stack it
// walks (VLAN and QinQ, IPv4 options and fragments, IPv6 extension headers and fragments,
// GRE in its forms, nesting), the extra keys of a wider layout, every frame cut at every length
// (no read past the end, a clear answer), and the flow hash's symmetry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <net/flow.h>
#include <net/flow_dissector.h>
#include <net/ip_tunnels.h>
#include <net/nf_conntrack.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/byteorder.h>

#include <host_hooks.h>

#include "frames.h"

namespace neightest {
namespace {

using namespace varnu;

// Result of one walk. The keys can be checked even if ok is false, since a failed walk still
// records how far it came.
struct dissected {
    bool ok;
    flow_keys keys;
};

// Dissects an Ethernet frame from a heap copy of exactly its size, so that a read past the end
// trips the address sanitizer.
dissected dissect_flat(const std::vector<uint8_t>& bytes, unsigned flags, const flow_dissector* layout = nullptr)
{
    std::vector<uint8_t> copy(bytes);
    dissected d{};
    // Keys that the walk does not write must read as zero. The tables rely on that when they
    // expect no ports, no VLAN or no key id.
    memset(&d.keys, 0, sizeof(d.keys));
    // The walk starts behind the Ethernet header, so the caller supplies the type. A frame below
    // 14 bytes has no complete type field and is given type 0.
    u16 type = bytes.size() >= 14 ? u16(bytes[12] << 8 | bytes[13]) : 0;
    // No network namespace and no buffer are passed: the bytes come from the flat copy alone. The
    // network header starts at offset 14, and the copy's size is the limit for reads.
    d.ok = __skb_flow_dissect(nullptr, nullptr, layout ? layout : &flow_keys_dissector, &d.keys,
                              copy.empty() ? nullptr : copy.data(), cpu_to_be16(type), 14, int(copy.size()), flags);
    return d;
}

// Base for the dissector tests. The built-in layouts must be initialised before
// flow_keys_dissector or flow_keys_basic_dissector is used.
struct FlowDissector : ::testing::Test {
    void SetUp() override
    {
        workqueue_host_setup();  // the hash secret's run-once site switches itself off there
        flow_dissector_builtin_init();
    }
    // Runs the work a test has queued, so that none of it is left over for the next test.
    void TearDown() override { workqueue_host_run_pending(); }
};

constexpr u32 A = 0x0a000001, B = 0x0a000002, C = 0xc0a80001, D = 0xc0a80002;

// One frame with the keys expected from it, all numbers in host order. For a bad frame the fields
// describe the point where the walk gave up.
struct key_case {
    const char* name;
    frame f;
    unsigned flags;
    bool ok;
    u16 n_proto;
    u8 ip_proto;
    // Offset from the start of the frame at which the walk ended. This is the transport header if
    // the walk got that far, otherwise the start of the header it stopped at.
    u16 thoff;
    u32 ctrl_flags;
    u16 sport, dport;  // 0, 0: no ports recorded
    u32 v4src;         // 0: not checked
    // The default -1 means untagged: the VLAN id must then be 0. With a value of 0 or more, the
    // tag's protocol is checked as well.
    int vlan_id = -1;
    u32 keyid = 0;
    u32 label = 0;
};

TEST_F(FlowDissector, KeysOfEachHeaderStack)
{
    // The first tag, 0x2005, has id 5 in its low 12 bits, and that is the id the row expects.
    // Three tags take 12 bytes, so the ports are at 14 + 12 + 20 = 46.
    frame three_tags;
    three_tags.eth(0x8100).vlan(0x2005, 0x8100).vlan(6, 0x8100).vlan(7, 0x0800).ipv4(17, A, B).udp(1000, 53);
    // Each of the 17 carrying headers has its own source, A + i, so the recorded address shows
    // where the nesting limit took effect. Expected is A + 14, the fifteenth header, with the
    // offset just behind it: 14 + 15 * 20 = 314. The UDP header is not reached, so no ports are
    // recorded.
    frame ipip17;
    ipip17.eth(0x0800);
    for (int i = 0; i < 17; i++)
        ipip17.ipv4(4, A + u32(i), B);
    ipip17.ipv4(17, C, D).udp(1, 2);

    // Each offset is the sum of the headers walked. Three option words give 14 + 20 + 12 = 46. The
    // IPv6 extension headers take 8 + 16 + 8 bytes, so UDP starts at 54 + 32 = 86. GRE with a key
    // gives 14 + 20 + 8 + 20 = 62. PPTP has 16 bytes of GRE and 4 of PPP, which gives 14 + 20 + 16
    // + 4 + 20 = 74, and its key id is the low half of 0x00280007. Rows with a refused GRE form
    // stop at 34, the GRE header itself, and still count as good.
    const key_case cases[] = {
        {"tcp over ipv4", frame().eth(0x0800).ipv4(6, A, B).tcp(1234, 80), 0, true, 0x0800, 6, 34, 0, 1234, 80, A},
        {"ipv4 options move the ports", frame().eth(0x0800).ipv4(17, A, B, 0, 3).udp(7, 9), 0, true, 0x0800, 17, 46,
         0, 7, 9, A},
        {"ipv4 header length below 5 is bad",
         frame().eth(0x0800).bytes({0x44, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0}).u32(A).u32(B).tcp(1, 2), 0, false,
         0x0800, 0, 14, 0, 0, 0},
        {"one 802.1Q tag", frame().eth(0x8100).vlan(0x6064, 0x0800).ipv4(6, A, B).tcp(5, 6), 0, true, 0x0800, 6, 38,
         0, 5, 6, A, 100},
        {"QinQ fills outer and inner tags",
         frame().eth(0x88a8).vlan(10, 0x8100).vlan(20, 0x0800).ipv4(17, A, B).udp(5, 6), 0, true, 0x0800, 17, 42, 0,
         5, 6, A, 10},
        {"a third tag is skipped without a key", three_tags, 0, true, 0x0800, 17, 46, 0, 1000, 53, A, 5},
        {"ipv4 non-first fragment", frame().eth(0x0800).ipv4(17, A, B, 0x0010).udp(1, 2), DISSECT_PARSE_FIRST_FRAG,
         true, 0x0800, 17, 34, FLOW_CTRL_FRAGMENT, 0, 0, A},
        {"ipv4 first fragment stops without the flag", frame().eth(0x0800).ipv4(17, A, B, 0x2000).udp(1, 2), 0, true,
         0x0800, 17, 34, FLOW_CTRL_FRAGMENT | FLOW_CTRL_FIRST_FRAG, 0, 0, A},
        {"ipv6 extension headers are skipped",
         frame().eth(0x86dd).ipv6(0).ext6(43, 0).ext6(60, 1).ext6(17, 0).udp(3000, 4000), 0, true, 0x86dd, 17, 86, 0, 3000,
         4000},
        {"ipv6 non-first fragment", frame().eth(0x86dd).ipv6(44).frag6(17, 100, false).udp(1, 2),
         DISSECT_PARSE_FIRST_FRAG, true, 0x86dd, 17, 62, FLOW_CTRL_FRAGMENT, 0, 0},
        {"ipv6 first fragment: on to tcp with the flag, no ports", frame().eth(0x86dd).ipv6(44).frag6(6, 0, true).tcp(8, 9),
         DISSECT_PARSE_FIRST_FRAG, true, 0x86dd, 6, 62, FLOW_CTRL_FRAGMENT | FLOW_CTRL_FIRST_FRAG, 0, 0},
        {"ipv6 flow label stops the walk", frame().eth(0x86dd).ipv6(17, 0x12345).udp(1, 2), DISSECT_STOP_AT_FLOW_LABEL,
         true, 0x86dd, 17, 54, 0, 0, 0, 0, -1, 0, 0x12345},
        {"ipv6 flow label without the stop flag", frame().eth(0x86dd).ipv6(17, 0x12345).udp(1, 2), 0, true, 0x86dd,
         17, 54, 0, 1, 2, 0, -1, 0, 0x12345},
        {"hop-by-hop after ipv4 is a transport",
         frame().eth(0x0800).ipv4(0, A, B).ext6(17, 0).udp(1, 2), 0, true, 0x0800, 0, 34, 0, 0, 0, A},
        {"gre with key into ipv4",
         frame().eth(0x0800).ipv4(47, A, B).u16(0x2000).u16(0x0800).u32(0xabcd).ipv4(17, C, D).udp(11, 12), 0, true,
         0x0800, 17, 62, FLOW_CTRL_ENCAP, 11, 12, C, -1, 0xabcd},
        {"gre with checksum and sequence",
         frame().eth(0x0800).ipv4(47, A, B).u16(0x9000).u16(0x0800).u32(0).u32(5).ipv4(6, C, D).tcp(1, 2), 0, true,
         0x0800, 6, 66, FLOW_CTRL_ENCAP, 1, 2, C},
        {"gre routing bit ends after the ip header",
         frame().eth(0x0800).ipv4(47, A, B).u16(0x4000).u16(0x0800).ipv4(17, C, D).udp(1, 2), 0, true, 0x0800, 47, 34,
         0, 0, 0, A},
        {"gre version 2 ends the walk", frame().eth(0x0800).ipv4(47, A, B).u16(0x0002).u16(0x0800).zeros(20), 0, true,
         0x0800, 47, 34, 0, 0, 0, A},
        {"gre stops at encapsulation on request",
         frame().eth(0x0800).ipv4(47, A, B).u16(0).u16(0x0800).ipv4(17, C, D).udp(1, 2), DISSECT_STOP_AT_ENCAP, true,
         0x0800, 47, 38, FLOW_CTRL_ENCAP, 0, 0, A},
        {"gre bridging carries a frame",
         frame().eth(0x0800).ipv4(47, A, B).u16(0).u16(0x6558).eth(0x0800).ipv4(17, C, D).udp(1, 2), 0, true, 0x0800,
         17, 72, FLOW_CTRL_ENCAP, 1, 2, C},
        {"pptp gre: call id and ppp into ipv4",
         frame().eth(0x0800).ipv4(47, A, B).u16(0x3081).u16(0x880b).u32(0x00280007).u32(1).u32(2).u16(0xff03).u16(0x21)
             .ipv4(17, C, D).udp(1, 2),
         0, true, 0x0800, 17, 74, FLOW_CTRL_ENCAP, 1, 2, C, -1, 7},
        {"pptp gre with another ppp protocol is bad",
         frame().eth(0x0800).ipv4(47, A, B).u16(0x2001).u16(0x880b).u32(7).u16(0xff03).u16(0xc021).zeros(8), 0, false,
         0x880b, 47, 46, FLOW_CTRL_ENCAP, 0, 0, A, -1, 7},
        {"pptp without the key ends the walk", frame().eth(0x0800).ipv4(47, A, B).u16(0x0001).u16(0x880b).zeros(8), 0,
         true, 0x0800, 47, 34, 0, 0, 0, A},
        {"ipv6 in ipv4", frame().eth(0x0800).ipv4(41, A, B).ipv6(17).udp(1, 2), 0, true, 0x86dd, 17, 74,
         FLOW_CTRL_ENCAP, 1, 2},
        {"ip in ip stops at encapsulation on request", frame().eth(0x0800).ipv4(4, A, B).ipv4(17, C, D).udp(1, 2),
         DISSECT_STOP_AT_ENCAP, true, 0x0800, 4, 34, FLOW_CTRL_ENCAP, 0, 0, A},
        {"seventeen nested ip headers stop after fifteen", ipip17, 0, true, 0x0800, 4, u16(14 + 15 * 20),
         FLOW_CTRL_ENCAP, 0, 0, A + 14},
        {"pppoe session into ipv4",
         frame().eth(0x8864).u16(0x1100).u16(1).u16(30).u16(0x0021).ipv4(17, A, B).udp(1, 2), 0, true, 0x0800, 17, 42,
         0, 1, 2, A},
        {"pppoe with lcp is bad", frame().eth(0x8864).u16(0x1100).u16(1).u16(30).u16(0xc021).zeros(20), 0, false,
         0x8864, 0, 14, 0, 0, 0},
        {"fcoe needs 38 header bytes", frame().eth(0x8906).zeros(38), 0, true, 0x8906, 0, 52, 0, 0, 0},
        {"fcoe cut short is bad", frame().eth(0x8906).zeros(37), 0, false, 0x8906, 0, 14, 0, 0, 0},
        {"mesh header carries ipv4",
         frame().eth(0x4305).u8(0x40).u8(15).zeros(8).eth(0x0800).ipv4(17, A, B).udp(1, 2), 0, true, 0x0800, 17, 58,
         FLOW_CTRL_ENCAP, 1, 2, A},
        {"mesh header of another version is bad", frame().eth(0x4305).u8(0x40).u8(14).zeros(8).eth(0x0800).zeros(28),
         0, false, 0x4305, 0, 14, 0, 0, 0},
        {"arp without the arp key ends well", frame().eth(0x0806).zeros(28), 0, true, 0x0806, 0, 14, 0, 0, 0},
        {"unknown ethertype is bad", frame().eth(0x1234).zeros(20), 0, false, 0x1234, 0, 14, 0, 0, 0},
        {"ah: the spi stands in for ports",
         frame().eth(0x0800).ipv4(51, A, B).u8(17).u8(4).u16(0).u32(0x01020304).zeros(16), 0, true, 0x0800, 51, 34, 0,
         0x0102, 0x0304, A},
        {"icmp has no ports", frame().eth(0x0800).ipv4(1, A, B).u8(8).u8(0).u16(0).u32(1), 0, true, 0x0800, 1, 34, 0,
         0, 0, A},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        dissected d = dissect_flat(c.f.b, c.flags);
        // The remaining checks run for bad frames too, so a change in what a failed walk leaves
        // behind shows up here.
        EXPECT_EQ(d.ok, c.ok);
        EXPECT_EQ(be16_to_cpu(d.keys.basic.n_proto), c.n_proto);
        EXPECT_EQ(d.keys.basic.ip_proto, c.ip_proto);
        EXPECT_EQ(d.keys.control.thoff, c.thoff);
        EXPECT_EQ(d.keys.control.flags, c.ctrl_flags);
        // Zero is compared like any other value, so rows without ports, such as fragments and
        // ICMP, prove that none were recorded.
        EXPECT_EQ(be16_to_cpu(d.keys.ports.src), c.sport);
        EXPECT_EQ(be16_to_cpu(d.keys.ports.dst), c.dport);
        // Zero marks rows whose addresses are not compared, such as IPv6 ones and those that fail
        // before an address is read. In the others the address type must be set along with the
        // address, because readers choose the union member by it.
        if (c.v4src) {
            EXPECT_EQ(d.keys.control.addr_type, u16(flow_key_id::ipv4_addrs));
            EXPECT_EQ(be32_to_cpu(d.keys.addrs.v4addrs.src), c.v4src);
        }
        if (c.vlan_id >= 0) {
            EXPECT_EQ(d.keys.vlan.vlan_id, c.vlan_id);
            // The expected protocol is the type in bytes 12 and 13 of the frame, that of the
            // outermost tag: 0x88a8 for the QinQ row, not the 0x8100 of its inner tag.
            EXPECT_EQ(be16_to_cpu(d.keys.vlan.vlan_tpid), u16(c.f.b[12] << 8 | c.f.b[13]));
        } else {
            EXPECT_EQ(d.keys.vlan.vlan_id, 0);
        }
        EXPECT_EQ(d.keys.cvlan.vlan_id, 0) << "the full layout has no inner-VLAN key";
        // Also compared where the row gives no key id. GRE with checksum and sequence number but
        // no key must leave it at zero.
        EXPECT_EQ(be32_to_cpu(d.keys.keyid.keyid), c.keyid);
        EXPECT_EQ(d.keys.tags.flow_label, c.label);
    }
}

TEST_F(FlowDissector, VlanPriorityAndInnerTagOfAWiderLayout)
{
    // A layout private to this test. The dissector knows the structure just through the offsets
    // below, so a member can be filled only if the table names it.
    struct wide {
        flow_key_control control;
        flow_key_basic basic;
        flow_key_vlan vlan, cvlan;
        flow_key_ip ip;
        flow_key_tcp tcp;
    } out{};
    const flow_dissector_key keys[] = {
        {flow_key_id::control, offsetof(wide, control)}, {flow_key_id::basic, offsetof(wide, basic)},
        {flow_key_id::vlan, offsetof(wide, vlan)},       {flow_key_id::inner_vlan, offsetof(wide, cvlan)},
        {flow_key_id::ip, offsetof(wide, ip)},           {flow_key_id::tcp, offsetof(wide, tcp)},
    };
    flow_dissector layout;
    // The count must match the table; six entries are listed.
    skb_flow_dissector_init(&layout, keys, 6);
    frame f;
    // A tag keeps its priority in the top three bits and its id in the low twelve. 0xa00a is
    // priority 5, id 10, and 0x4014 is priority 2, id 20.
    f.eth(0x88a8).vlan(0xa00a, 0x8100).vlan(0x4014, 0x0800).ipv4(6, A, B, 0, 0, 0x2e, 17).tcp(1, 2, 5, 0x012);
    ASSERT_TRUE(__skb_flow_dissect(nullptr, nullptr, &layout, &out, f.data(), cpu_to_be16(0x88a8), 14, int(f.size()), 0));
    EXPECT_EQ(out.vlan.vlan_id, 10);
    EXPECT_EQ(out.vlan.vlan_priority, 5);
    EXPECT_EQ(be16_to_cpu(out.vlan.vlan_tpid), 0x88a8);
    EXPECT_EQ(out.cvlan.vlan_id, 20);
    EXPECT_EQ(out.cvlan.vlan_priority, 2);
    // Each tag is recorded with the protocol that announced it: 0x88a8 from the Ethernet header
    // for the outer tag, 0x8100 from the outer tag for the inner one.
    EXPECT_EQ(be16_to_cpu(out.cvlan.vlan_tpid), 0x8100);
    EXPECT_EQ(out.ip.tos, 0x2e);
    EXPECT_EQ(out.ip.ttl, 17);
    // Data offset and flags share a 16-bit word in the header. The data offset of 5 must not show
    // up in the result.
    EXPECT_EQ(be16_to_cpu(out.tcp.flags), 0x012);
}

TEST_F(FlowDissector, MplsArpAndIcmpKeys)
{
    // A second private layout, with keys that flow_keys has no room for. One frame fills just the
    // members for its own protocol.
    struct wide {
        flow_key_control control;
        flow_key_basic basic;
        flow_key_mpls mpls;
        flow_key_mpls_entropy entropy;
        flow_key_arp arp;
        flow_key_icmp icmp;
    } out{};
    const flow_dissector_key keys[] = {
        {flow_key_id::control, offsetof(wide, control)},  {flow_key_id::basic, offsetof(wide, basic)},
        {flow_key_id::mpls, offsetof(wide, mpls)},        {flow_key_id::mpls_entropy, offsetof(wide, entropy)},
        {flow_key_id::arp, offsetof(wide, arp)},          {flow_key_id::icmp, offsetof(wide, icmp)},
    };
    flow_dissector layout;
    skb_flow_dissector_init(&layout, keys, 6);
    auto run = [&](const frame& f) {
        // The output is shared by all runs, so it is cleared first. Otherwise a value from an
        // earlier frame could satisfy a check on a later one.
        memset(&out, 0, sizeof(out));
        u16 type = u16(f.b[12] << 8 | f.b[13]);
        return __skb_flow_dissect(nullptr, nullptr, &layout, &out, f.data(), cpu_to_be16(type), 14, int(f.size()), 0);
    };

    // An entropy-label indicator (label 7) first: its fields, then the entropy label.
    ASSERT_TRUE(run(frame().eth(0x8847).u32(7u << 12 | 3u << 9 | 40).u32(0xabcdeu << 12 | 1u << 8 | 1)));
    // The first label word is 7 << 12 | 3 << 9 | 40: label in the top 20 bits, then three
    // traffic-class bits, the bottom-of-stack bit (clear here) and the TTL in the low byte.
    EXPECT_EQ(out.mpls.label, 7u);
    EXPECT_EQ(out.mpls.tc, 3);
    EXPECT_EQ(out.mpls.bos, 0);
    EXPECT_EQ(out.mpls.ttl, 40);
    // The entropy value is the label of the second word, without its bottom-of-stack bit and TTL.
    EXPECT_EQ(out.entropy.label, 0xabcdeu);
    // The frame has 18 bytes. The indicator promises another label at offset 18, so the walk has
    // to fail instead of returning a partial key.
    EXPECT_FALSE(run(frame().eth(0x8847).u32(7u << 12))) << "the second label word is missing";

    frame arp;
    // Eight fixed bytes, then sender MAC and IP, target MAC and IP: 8 + 6 + 4 + 6 + 4 = 28 bytes
    // behind the Ethernet header.
    arp.eth(0x0806).u16(1).u16(0x0800).u8(6).u8(4).u16(2).bytes({1, 2, 3, 4, 5, 6}).u32(A).bytes({7, 8, 9, 10, 11, 12})
        .u32(B);
    ASSERT_TRUE(run(arp));
    EXPECT_EQ(out.arp.op, 2);
    EXPECT_EQ(be32_to_cpu(out.arp.sip), A);
    EXPECT_EQ(be32_to_cpu(out.arp.tip), B);
    // The last byte of the sender's MAC and the first of the target's are checked, so a copy that
    // is shifted by a byte or mixes up the two addresses is noticed.
    EXPECT_EQ(out.arp.sha[5], 6);
    EXPECT_EQ(out.arp.tha[0], 7);
    frame bad_op = arp;
    // The opcode is at bytes 6 and 7 of the ARP header. Changing the low byte turns 2 (reply) into
    // 3, which the key does not accept.
    bad_op.b[14 + 7] = 3;
    EXPECT_FALSE(run(bad_op)) << "opcode 3";
    frame bad_hw = arp;
    // The hardware type comes first in the ARP header, so its low byte is at 14 + 1. Only type 1,
    // Ethernet, passes in this test.
    bad_hw.b[14 + 1] = 6;
    EXPECT_FALSE(run(bad_hw)) << "hardware type 6";
    // Done last because the two variants above are copies of the intact frame. One byte less, 41
    // instead of 42, leaves the target IP incomplete.
    arp.b.resize(arp.b.size() - 1);
    EXPECT_FALSE(run(arp)) << "target address cut";

    ASSERT_TRUE(run(frame().eth(0x0800).ipv4(1, A, B).u8(3).u8(4).u16(0).u32(0)));
    EXPECT_EQ(out.icmp.type, 3);
    EXPECT_EQ(out.icmp.code, 4);
}

// Each stack, cut at every length: the walk stays inside the bytes it was given (the heap copy
// is exactly that long), and the transport offset never points past them. A cut inside a
// header the walk must read gives a bad result.
TEST_F(FlowDissector, FramesCutAtEveryLength)
{
    // The stacks combine header kinds so that cuts fall into each of them: a VLAN pair with IPv6
    // extension headers and a first fragment, GRE with all its optional words around a bridged
    // frame, PPTP, PPPoE and a mesh header. The last one ends right after its four port bytes.
    const frame stacks[] = {
        frame().eth(0x0800).ipv4(6, A, B).tcp(1, 2),
        frame().eth(0x88a8).vlan(1, 0x8100).vlan(2, 0x86dd).ipv6(0).ext6(44, 1).frag6(17, 0, true).udp(1, 2),
        frame().eth(0x0800).ipv4(47, A, B).u16(0xb000).u16(0x6558).u32(1).u32(2).u32(3).eth(0x0800).ipv4(17, C, D)
            .udp(1, 2),
        frame().eth(0x0800).ipv4(47, A, B).u16(0x3081).u16(0x880b).u32(7).u32(1).u32(2).u16(0xff03).u16(0x57)
            .ipv6(6).tcp(1, 2),
        frame().eth(0x8864).u16(0x1100).u16(1).u16(30).u16(0x0057).ipv6(17).udp(1, 2),
        frame().eth(0x4305).u8(0x40).u8(15).zeros(8).eth(0x0800).ipv4(132, A, B).ports(1, 2),
    };
    for (size_t s = 0; s < std::size(stacks); s++) {
        const frame& whole = stacks[s];
        // The uncut frame gives the reference for offset and ports. The flag lets the walk
        // continue past the first fragment in the second stack.
        dissected full = dissect_flat(whole.b, DISSECT_PARSE_FIRST_FRAG);
        ASSERT_TRUE(full.ok) << "stack " << s;
        // The network headers end where the transport header begins.
        size_t headers_end = full.keys.control.thoff;
        for (size_t cut = 0; cut < whole.size(); cut++) {
            SCOPED_TRACE("stack " + std::to_string(s) + " cut at " + std::to_string(cut));
            std::vector<uint8_t> part(whole.b.begin(), whole.b.begin() + long(cut));
            dissected d = dissect_flat(part, DISSECT_PARSE_FIRST_FRAG);
            // Holds for cuts below 14 as well, although the walk is told to start at 14. The
            // offset has to be limited to the bytes present, since callers index the frame with
            // it.
            EXPECT_LE(d.keys.control.thoff, cut);
            // Cuts below 14 are left out: the Ethernet header itself is incomplete and
            // dissect_flat passes type 0, so no particular result is demanded.
            if (cut >= 14 && cut < headers_end)
                EXPECT_FALSE(d.ok);
            // Four bytes behind the network headers are enough for both ports; the rest of the
            // transport header may be missing. In the last stack no cut is that long.
            if (cut >= headers_end + 4)
                EXPECT_EQ(d.keys.ports.ports, full.keys.ports.ports);
        }
    }
}

TEST_F(FlowDissector, HashIsTheSameInBothDirectionsAndNeverZero)
{
    // Hashes a whole frame by way of its dissected keys. Flags are 0, so an IPv6 flow label does
    // not end the walk before the ports.
    auto hash_of = [](const frame& f) {
        dissected d = dissect_flat(f.b, 0);
        EXPECT_TRUE(d.ok);
        return flow_hash_from_keys(&d.keys);
    };
    // Swapping addresses and ports together describes the opposite direction and must give the
    // same hash. Changing one port to 3 describes another flow and must not.
    u32 ab = hash_of(frame().eth(0x0800).ipv4(6, A, B).tcp(1, 2));
    EXPECT_EQ(ab, hash_of(frame().eth(0x0800).ipv4(6, B, A).tcp(2, 1)));
    EXPECT_NE(ab, hash_of(frame().eth(0x0800).ipv4(6, A, B).tcp(1, 3)));
    // Same addresses: the ports alone order the two directions.
    EXPECT_EQ(hash_of(frame().eth(0x0800).ipv4(17, A, A).udp(9, 4)), hash_of(frame().eth(0x0800).ipv4(17, A, A).udp(4, 9)));
    // The same three checks for IPv6, where the last two arguments of the builder set source and
    // destination address.
    u32 v6 = hash_of(frame().eth(0x86dd).ipv6(17, 0, 1, 2).udp(5, 6));
    EXPECT_EQ(v6, hash_of(frame().eth(0x86dd).ipv6(17, 0, 2, 1).udp(6, 5)));
    EXPECT_NE(v6, hash_of(frame().eth(0x86dd).ipv6(17, 0, 1, 3).udp(5, 6)));
    // The flow label is hashed: two labels, two hashes (all else equal).
    EXPECT_NE(hash_of(frame().eth(0x86dd).ipv6(17, 0x12345).udp(5, 6)),
              hash_of(frame().eth(0x86dd).ipv6(17, 0x12346).udp(5, 6)));
    flow_keys empty;
    memset(&empty, 0, sizeof(empty));
    // A hash of 0 is kept free to mean that none has been computed, so even all-zero keys have to
    // give another value.
    EXPECT_NE(flow_hash_from_keys(&empty), 0u);
}

TEST_F(FlowDissector, PayloadOffsetByTransport)
{
    struct poff_case {
        const char* name;
        frame f;
        // Network headers plus transport header. A TCP data offset of 8 words gives 34 + 32. The
        // second row is patched to 0x30, a data offset of 3 words or 12 bytes, which is below the
        // minimum and counts as 20. The later fragment names UDP as its protocol but carries no
        // UDP header, so nothing is added to 34.
        u32 poff;
    } cases[] = {
        {"tcp with options", frame().eth(0x0800).ipv4(6, A, B).tcp(1, 2, 8), 34 + 32},
        {"tcp data offset below 5 counts as 20", frame().eth(0x0800).ipv4(6, A, B).tcp(1, 2, 5, 0).zeros(4), 34 + 20},
        {"udp", frame().eth(0x0800).ipv4(17, A, B).udp(1, 2), 34 + 8},
        {"sctp", frame().eth(0x86dd).ipv6(132).ports(1, 2).zeros(8), 54 + 12},
        {"non-first fragment: transport offset only", frame().eth(0x0800).ipv4(17, A, B, 0x0040).udp(1, 2), 34},
        {"other protocol", frame().eth(0x0800).ipv4(89, A, B).zeros(8), 34},
    };
    // The TCP data-offset byte is patched for the short case (the builder writes doff 5).
    cases[1].f.b[34 + 12] = 0x30;
    for (const poff_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The basic layout is enough: the payload offset follows from the protocol, the transport
        // offset and the fragment flags.
        flow_keys_basic keys;
        memset(&keys, 0, sizeof(keys));
        ASSERT_TRUE(__skb_flow_dissect(nullptr, nullptr, &flow_keys_basic_dissector, &keys, c.f.data(),
                                       cpu_to_be16(u16(c.f.b[12] << 8 | c.f.b[13])), 14, int(c.f.size()), 0));
        // The frame is handed over once more because the length of a TCP header is not among the
        // keys and has to be read from the data.
        EXPECT_EQ(payload_offset_from_keys(nullptr, c.f.data(), int(c.f.size()), &keys), c.poff);
    }
}

TEST_F(FlowDissector, DigestAndFoldedAddresses)
{
    dissected d = dissect_flat(frame().eth(0x0800).ipv4(17, A, B).udp(0x0102, 0x0304).b, 0);
    ASSERT_TRUE(d.ok);
    flow_keys_digest dg;
    make_flow_keys_digest(&dg, &d.keys);
    // The digest packs the flow into 16 bytes in network order: EtherType (2), IP protocol (1), a
    // zero byte, both ports (4), source (4) and destination (4).
    const u8 want[16] = {0x08, 0x00, 17, 0, 1, 2, 3, 4, 0x0a, 0, 0, 1, 0x0a, 0, 0, 2};
    EXPECT_EQ(memcmp(dg.data, want, 16), 0);
    EXPECT_EQ(be32_to_cpu(flow_get_u32_src(&d.keys)), A);
    EXPECT_EQ(be32_to_cpu(flow_get_u32_dst(&d.keys)), B);

    dissected v6 = dissect_flat(frame().eth(0x86dd).ipv6(17, 0, 0x11, 0x22).udp(1, 2).b, 0);
    ASSERT_TRUE(v6.ok);
    // An IPv6 address is folded to 32 bits. With one small number set in each address, the fold
    // gives back that number.
    EXPECT_EQ(be32_to_cpu(flow_get_u32_src(&v6.keys)), 0x11u);
    EXPECT_EQ(be32_to_cpu(flow_get_u32_dst(&v6.keys)), 0x22u);
}


// The classifiers' keys from what the buffer carries besides its bytes: tunnel metadata as its
// route, a connection-tracking reference.
struct classifier_keys {
    flow_key_control control;
    flow_key_basic basic;
    // Address type of the tunnel's outer header. It is separate from control, which describes the
    // packet's own headers and must not change when tunnel keys are read.
    flow_key_control enc_control;
    flow_key_ipv4_addrs enc_v4;
    flow_key_ipv6_addrs enc_v6;
    flow_key_keyid enc_keyid;
    flow_key_ports enc_ports;
    flow_key_ip enc_ip;
    flow_key_enc_opts enc_opts;
    flow_key_ct ct;
};

// The buffer in this fixture has no data at all: the functions under test take their input from
// its route and connection-tracking references.
struct ClassifierKeys : FlowDissector {
    flow_dissector layout{};
    classifier_keys keys;
    skbuff skb{};
    void SetUp() override
    {
        // The base setup comes first, as in the other dissector tests; the private layout is built
        // afterwards.
        FlowDissector::SetUp();
        const flow_dissector_key k[] = {
            {flow_key_id::control, offsetof(classifier_keys, control)},
            {flow_key_id::basic, offsetof(classifier_keys, basic)},
            {flow_key_id::tunnel_control, offsetof(classifier_keys, enc_control)},
            {flow_key_id::tunnel_ipv4_addrs, offsetof(classifier_keys, enc_v4)},
            {flow_key_id::tunnel_ipv6_addrs, offsetof(classifier_keys, enc_v6)},
            {flow_key_id::tunnel_keyid, offsetof(classifier_keys, enc_keyid)},
            {flow_key_id::tunnel_ports, offsetof(classifier_keys, enc_ports)},
            {flow_key_id::tunnel_ip, offsetof(classifier_keys, enc_ip)},
            {flow_key_id::tunnel_opts, offsetof(classifier_keys, enc_opts)},
            {flow_key_id::conntrack, offsetof(classifier_keys, ct)},
        };
        skb_flow_dissector_init(&layout, k, unsigned(std::size(k)));
        // A pattern other than zero tells a member that was not written from one that was written
        // as zero. The tests restore it before each further round.
        memset(&keys, 0xee, sizeof(keys));
    }
    // A borrowed route reference to the entry, as a collect-metadata tunnel leaves it.
    void carry(metadata_entry* md) { skb.dst_ref = reinterpret_cast<unsigned long>(&md->dst) | 1; }
    // True if all n bytes still hold the 0xee pattern. The area may span several neighbouring
    // members, or the whole structure.
    bool untouched(const void* area, size_t n) const
    {
        const u8* p = static_cast<const u8*>(area);
        for (size_t i = 0; i < n; i++)
            if (p[i] != 0xee)
                return false;
        return true;
    }
};

TEST_F(ClassifierKeys, TunnelKeysComeFromTheMetadata)
{
    // The first argument reserves room for three option bytes behind the entry; the test fills
    // exactly that many.
    metadata_entry* md = metadata_dst_alloc(3, METADATA_IP_TUNNEL, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    md->u.tun_info.options_len = 3;
    md->options[0] = 1, md->options[1] = 2, md->options[2] = 3;
    // Points into the metadata entry, so later changes through tk are seen by the next dissection
    // without attaching the entry again.
    ip_tunnel_key* tk = tunnel_key(&md->u.tun_info);
    tk->tun_id = cpu_to_be64(0x1122334455667788ull);
    tk->u.ipv4.src = cpu_to_be32(A);
    tk->u.ipv4.dst = cpu_to_be32(B);
    tk->tun_flags = cpu_to_be16(0x0800);
    tk->tos = 0x28;
    tk->ttl = 63;
    tk->tp_src = cpu_to_be16(4789);
    tk->tp_dst = cpu_to_be16(6081);
    carry(md);
    skb_flow_dissect_tunnel_info(&skb, &layout, &keys);
    EXPECT_EQ(keys.enc_control.addr_type, u16(flow_key_id::tunnel_ipv4_addrs));
    EXPECT_EQ(be32_to_cpu(keys.enc_v4.src), A);
    EXPECT_EQ(be32_to_cpu(keys.enc_v4.dst), B);
    EXPECT_TRUE(untouched(&keys.enc_v6, sizeof(keys.enc_v6))) << "the other address family is left alone";
    // The key id has 32 bits and the tunnel id 64, so 0x1122334455667788 is cut to 0x55667788.
    // Tunnels that differ just in the upper half get the same key.
    EXPECT_EQ(be32_to_cpu(keys.enc_keyid.keyid), 0x55667788u) << "the low half of the tunnel id";
    EXPECT_EQ(be16_to_cpu(keys.enc_ports.src), 4789);
    EXPECT_EQ(be16_to_cpu(keys.enc_ports.dst), 6081);
    EXPECT_EQ(keys.enc_ip.tos, 0x28);
    EXPECT_EQ(keys.enc_ip.ttl, 63);
    EXPECT_EQ(keys.enc_opts.len, 3);
    EXPECT_EQ(keys.enc_opts.data[0], 1);
    EXPECT_EQ(keys.enc_opts.data[2], 3);
    // The option type is taken from the tunnel flags set above and stays in network order.
    EXPECT_EQ(keys.enc_opts.dst_opt_type, cpu_to_be16(0x0800));
    // One span covers both members because basic follows control at the start of the structure.
    // Reordering classifier_keys would break this check.
    EXPECT_TRUE(untouched(&keys.control, sizeof(keys.control) + sizeof(keys.basic))) << "only tunnel keys";

    // IPv6 outer addresses, no options: the options key stays as it was.
    memset(&keys, 0xee, sizeof(keys));
    // The mode decides which address family is read. Once it says IPv6, the IPv4 key must stay
    // unwritten and the address type must change with it.
    md->u.tun_info.mode = IP_TUNNEL_INFO_IPV6;
    md->u.tun_info.options_len = 0;
    // The source gets the bytes 0 to 15 and the destination 0x80 to 0x8f, so a swapped or shifted
    // copy cannot compare equal.
    for (int i = 0; i < 16; i++)
        tk->u.ipv6.src[i] = u8(i), tk->u.ipv6.dst[i] = u8(0x80 + i);
    skb_flow_dissect_tunnel_info(&skb, &layout, &keys);
    EXPECT_EQ(keys.enc_control.addr_type, u16(flow_key_id::tunnel_ipv6_addrs));
    EXPECT_EQ(memcmp(keys.enc_v6.src, tk->u.ipv6.src, 16), 0);
    EXPECT_EQ(memcmp(keys.enc_v6.dst, tk->u.ipv6.dst, 16), 0);
    EXPECT_TRUE(untouched(&keys.enc_v4, sizeof(keys.enc_v4)));
    EXPECT_TRUE(untouched(&keys.enc_opts, sizeof(keys.enc_opts)));

    // Metadata of another type, or none at all: nothing is written.
    memset(&keys, 0xee, sizeof(keys));
    md->type = 1;
    skb_flow_dissect_tunnel_info(&skb, &layout, &keys);
    // Drops the reference for the second case, no metadata at all. It also leaves the buffer
    // without a pointer to the entry that is freed at the end. Both calls share one check, because
    // neither may write.
    skb.dst_ref = 0;
    skb_flow_dissect_tunnel_info(&skb, &layout, &keys);
    EXPECT_TRUE(untouched(&keys, sizeof(keys)));
    metadata_dst_free(md);
}

TEST_F(ClassifierKeys, TrackingKeyMapsTheStateAndCopiesTheEntry)
{
    // The state is stored in the low three bits of the reference, so the entry's address must have
    // them clear. Alignment to 8 guarantees that.
    alignas(8) nf_conntrack ct{};
    ct.zone = 7;
    ct.mark = 0xabcd;
    ct.labels[0] = 1, ct.labels[3] = 0x80000000u;
    // Indexed by the connection state: state 0 gives 0x2 and state 3 gives 0x10. States 4 and 7
    // lie past the four entries and must give 0, not a read behind the array.
    const u16 map[] = {0x2, 0x4, 0x8, 0x10};
    struct {
        unsigned long state;
        u16 want;
    } cases[] = {{0, 0x2}, {3, 0x10}, {4, 0}, {7, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        memset(&keys, 0xee, sizeof(keys));
        skb.ct_ref = reinterpret_cast<unsigned long>(&ct) | c.state;
        skb_flow_dissect_ct(&skb, &layout, &keys, map, unsigned(std::size(map)));
        EXPECT_EQ(keys.ct.ct_state, c.want);
        // Zone, mark and labels are copied even if the state has no entry in the map, as the rows
        // with states 4 and 7 show.
        EXPECT_EQ(keys.ct.ct_zone, 7);
        EXPECT_EQ(keys.ct.ct_mark, 0xabcdu);
        EXPECT_EQ(keys.ct.ct_labels[0], 1u);
        EXPECT_EQ(keys.ct.ct_labels[1], 0u);
        EXPECT_EQ(keys.ct.ct_labels[3], 0x80000000u);
    }
    // An untracked buffer, and a layout without the key: nothing is written.
    memset(&keys, 0xee, sizeof(keys));
    skb.ct_ref = 0;
    skb_flow_dissect_ct(&skb, &layout, &keys, map, unsigned(std::size(map)));
    // Now the buffer is tracked but the layout passed in has no conntrack key, so there is no
    // place to write to.
    skb.ct_ref = reinterpret_cast<unsigned long>(&ct) | 1;
    skb_flow_dissect_ct(&skb, &flow_keys_dissector, &keys, map, unsigned(std::size(map)));
    EXPECT_TRUE(untouched(&keys, sizeof(keys)));
    // The entry is local to the test while the buffer belongs to the fixture, so the reference is
    // removed before the entry goes out of scope.
    skb.ct_ref = 0;
}

// A flow known just by its description must hash like the packets it sends, or the two would be
// sorted into different places. The test computes the hash both ways and compares.
TEST_F(FlowDissector, HashOfAnIpv6FlowIsThatOfItsPackets)
{
    const frame pkt = frame().eth(0x86dd).ipv6(17, 0x12345, 1, 2).udp(5, 6);
    // Walked whole (not stopped at the label), so that the keys hold ports and label both.
    dissected d = dissect_flat(pkt.b, 0);
    ASSERT_TRUE(d.ok);
    // Without this, ports missing from the keys would surface further down as a puzzling hash
    // mismatch.
    ASSERT_NE(d.keys.ports.ports, 0u);
    // Hashing may put the two ends into a fixed order in the keys it is given. The copy keeps
    // d.keys in packet order, and the flow below is filled from it.
    flow_keys copy = d.keys;
    u32 want = flow_hash_from_keys(&copy);

    ipv6_flow fl{};
    fl.protocol = 17;
    // Addresses are taken from the dissected keys, so both hashes start from identical bytes,
    // however the frame builder spreads its small numbers over an address.
    memcpy(fl.saddr, d.keys.addrs.v6addrs.src, 16);
    memcpy(fl.daddr, d.keys.addrs.v6addrs.dst, 16);
    fl.sport = cpu_to_be16(5);
    fl.dport = cpu_to_be16(6);
    // The traffic-class bits of the flow information are not part of the hash.
    fl.flowlabel = cpu_to_be32(0x0ab12345);
    EXPECT_EQ(__get_hash_from_flowi6(&fl), want);
    // Swapped ends hash alike; another label does not.
    ipv6_flow back = fl;
    // Copied from fl rather than within back, whose source is already overwritten when the
    // destination is set.
    memcpy(back.saddr, fl.daddr, 16);
    memcpy(back.daddr, fl.saddr, 16);
    back.sport = fl.dport;
    back.dport = fl.sport;
    EXPECT_EQ(__get_hash_from_flowi6(&back), want);
    // This also drops the traffic-class bits, but the match above shows that they do not count.
    // The hash must therefore change because of the label alone, 0x12346 instead of 0x12345.
    fl.flowlabel = cpu_to_be32(0x12346);
    EXPECT_NE(__get_hash_from_flowi6(&fl), want);
}
}  // namespace
}  // namespace neightest

// Converted classic programs over socket buffers: packet loads through the fast path and the
// load routines (linear and paged data, offsets past the end, the network- and link-relative
// areas), the metadata loads, and the run-time ends (failed loads, division by a zero X, no
// device). Every program also runs in the plain classic interpreter of the fuzz harness,
// which must agree.
#include "netdev_fixture.h"

#include "../../fuzz/classic_reference.h"

#include <host_pages.h>

#include <net/netlink.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/ptp_classify.h>

namespace varnu::netdevtest {
namespace {

using prog_text = std::vector<::classic_insn>;

constexpr ::classic_insn I(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return ::classic_insn{code, jt, jf, k}; }

class ClassicPacketTest : public NetdevTest {
protected:
    net_device* dev = nullptr;
    std::vector<skbuff*> skbs;

    void TearDown() override
    {
        for (skbuff* s : skbs)
            kfree_skb(s);
        if (dev)
            drop(dev);
        NetdevTest::TearDown();
    }

    // A 100-byte frame: 14 bytes of link-layer header, then bytes 14.. counting up; the
    // first `linear` bytes in the head, the rest in a page fragment.
    skbuff* frame(unsigned linear = 100)
    {
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve_room(skb, 16);
        u8* d = skb_put(skb, linear);
        for (unsigned i = 0; i < linear; i++)
            d[i] = u8(i * 7 + 1);
        if (linear < 100) {
            page* pg = alloc_page(GFP_KERNEL);
            u8* f = static_cast<u8*>(page_address(pg));
            for (unsigned i = linear; i < 100; i++)
                f[i - linear] = u8(i * 7 + 1);
            skb_add_rx_frag(skb, 0, pg, 0, int(100 - linear), 4096);
        }
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, 14);
        skb->hdr.proto = cpu_to_be16(0x0800);
        skb->hdr.pkttype = 3;
        skb->hdr.mark = 0x1234abcd;
        skb->queue_index = 5;
        skb->hdr.hash = 0xfeedf00d;
        skb->hdr.vlan_tag = 0x0123;
        skb->hdr.vlan_tagged = 1;
        skb->hdr.vlan_tpid = cpu_to_be16(0x88a8);
        skbs.push_back(skb);
        return skb;
    }

    classic_reference::packet reference_of(const skbuff* skb)
    {
        classic_reference::packet p{};
        p.bytes.resize(skb->len);
        EXPECT_EQ(skb_copy_bits(skb, 0, p.bytes.data(), int(skb->len)), 0);
        p.net_off = u32(skb_network_header(skb) - skb->data);
        p.mac_off = u32(skb_mac_header(skb) - skb->data);
        p.headlen = skb_headlen(skb);
        p.proto = be16_to_cpu(skb->hdr.proto);
        p.pkttype = skb->hdr.pkttype;
        p.has_dev = skb->dev != nullptr;
        p.ifindex = skb->dev ? u32(skb->dev->ifindex) : 0;
        p.hatype = skb->dev ? skb->dev->type : 0;
        p.mark = skb->hdr.mark;
        p.queue = skb->queue_index;
        p.hash = skb->hdr.hash;
        p.vlan_tag = skb->hdr.vlan_tag;
        p.vlan_present = skb->hdr.vlan_tagged;
        p.vlan_proto = be16_to_cpu(skb->hdr.vlan_tpid);
        return p;
    }

    // Runs the program converted and in the reference; both answers must agree.
    u32 run(const prog_text& f, const skbuff* skb)
    {
        bpf_prog* prog = nullptr;
        classic_prog_kdesc d{u16(f.size()), f.data()};
        EXPECT_EQ(bpf_prog_create(&prog, &d), 0);
        if (!prog)
            return 0xdeadbeef;
        u32 got = bpf_prog_run(prog, skb);
        bpf_prog_destroy(prog);
        if (classic_reference::models(f.data(), f.size()))
            EXPECT_EQ(got, classic_reference::run(f.data(), f.size(), reference_of(skb)));
        return got;
    }
};

u32 bytes_at(unsigned off, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v = (v << 8) | u8((off + i) * 7 + 1);
    return v;
}

struct LoadCase {
    const char* what;
    prog_text p;
    u32 want;
    u32 head_needed = 0;  // header-relative loads read the linear part only: 0 below this
};

TEST_F(ClassicPacketTest, PacketLoadsOnLinearAndPagedData)
{
    const LoadCase cases[] = {
        {"word at 0", {I(CL_LD_W_ABS, 0), I(CL_RET_A)}, bytes_at(0, 4)},
        {"half at 12", {I(CL_LD_H_ABS, 12), I(CL_RET_A)}, bytes_at(12, 2)},
        {"byte at 99", {I(CL_LD_B_ABS, 99), I(CL_RET_A)}, bytes_at(99, 1)},
        {"word across the end", {I(CL_LD_IMM, 7), I(CL_LD_W_ABS, 97), I(CL_RET_A)}, 0},
        {"byte past the end", {I(CL_LD_B_ABS, 100), I(CL_RET_K, 9)}, 0},
        {"far offset", {I(CL_LD_B_ABS, 40000), I(CL_RET_K, 9)}, 0},
        {"indexed through the IP header length",
         {I(CL_LDX_MSH, 14), I(CL_LD_H_IND, 14), I(CL_RET_A)}, bytes_at(14 + (bytes_at(14, 1) & 0xf) * 4, 2)},
        {"indexed negative", {I(CL_LDX_IMM, 0xfffffff0), I(CL_LD_B_IND, 4), I(CL_RET_K, 9)}, 0},
        {"indexed word", {I(CL_LDX_IMM, 10), I(CL_LD_W_IND, 20), I(CL_RET_A)}, bytes_at(30, 4)},
        {"indexed word that just fits", {I(CL_LDX_IMM, 90), I(CL_LD_W_IND, 6), I(CL_RET_A)}, bytes_at(96, 4)},
        {"indexed half one byte short", {I(CL_LDX_IMM, 90), I(CL_LD_H_IND, 9), I(CL_RET_K, 9)}, 0},
        {"indexed, X + k wraps to a small offset", {I(CL_LDX_IMM, 0xfffffff0), I(CL_LD_B_IND, 0x15), I(CL_RET_A)},
         bytes_at(5, 1)},
        {"indexed, X + k at 2^31", {I(CL_LDX_IMM, 0x7ffffff0), I(CL_LD_B_IND, 0x10), I(CL_RET_K, 9)}, 0},
        {"indexed network-relative", {I(CL_LDX_IMM, 2), I(CL_LD_H_IND, u32(CL_NET_OFF)), I(CL_RET_A)},
         bytes_at(16, 2), 18},
        {"IP header length keeps A",
         {I(CL_LD_IMM, 1000), I(CL_LDX_MSH, 14), I(CL_ADD_X), I(CL_RET_A)}, 1000 + (bytes_at(14, 1) & 0xf) * 4},
        {"IP header length past the end", {I(CL_LD_IMM, 7), I(CL_LDX_MSH, 100), I(CL_RET_K, 9)}, 0},
        {"network-relative", {I(CL_LD_H_ABS, u32(CL_NET_OFF + 2)), I(CL_RET_A)}, bytes_at(16, 2), 18},
        {"link-relative", {I(CL_LD_W_ABS, u32(CL_LINK_OFF + 6)), I(CL_RET_A)}, bytes_at(6, 4)},
        {"network-relative past the data", {I(CL_LD_B_ABS, u32(CL_NET_OFF + 200)), I(CL_RET_K, 9)}, 0},
        {"below the link-relative area", {I(CL_LD_B_ABS, u32(CL_LINK_OFF - 1)), I(CL_RET_K, 9)}, 0},
        {"length", {I(CL_LD_LEN), I(CL_RET_A)}, 100},
        {"division by a zero X returns 0", {I(CL_LD_IMM, 8), I(CL_LDX_IMM, 0), I(CL_DIV_X), I(CL_RET_K, 5)}, 0},
        {"unsigned compare with a high constant",
         {I(CL_LD_IMM, 0x90000000), I(CL_JGT_K, 0x80000000, 0, 1), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 1},
    };
    for (unsigned linear : {100u, 20u, 13u}) {
        skbuff* skb = frame(linear);
        for (const LoadCase& c : cases) {
            const u32 want = linear < c.head_needed ? 0 : c.want;
            EXPECT_EQ(run(c.p, skb), want) << c.what << ", " << linear << " bytes linear";
        }
    }
}

TEST_F(ClassicPacketTest, MetadataLoads)
{
    dev = registered("meta%d");
    skbuff* skb = frame();
    skb->dev = dev;
    const u32 A_XOR = 0x0f0f0f0f ^ 0x00ff00ff;
    const LoadCase cases[] = {
        {"protocol", {I(CL_LD_H_ABS, CL_ANC_BASE + CL_ANC_PROTOCOL), I(CL_RET_A)}, 0x0800},
        {"packet type, any size", {I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_PKTTYPE), I(CL_RET_A)}, 3},
        {"device index", {I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_IFINDEX), I(CL_RET_A)}, u32(dev->ifindex)},
        {"hardware type", {I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_HATYPE), I(CL_RET_A)}, dev->type},
        {"mark", {I(CL_LD_B_ABS, CL_ANC_BASE + CL_ANC_MARK), I(CL_RET_A)}, 0x1234abcd},
        {"queue", {I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_QUEUE), I(CL_RET_A)}, 5},
        {"hash", {I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_HASH), I(CL_RET_A)}, 0xfeedf00d},
        {"cpu", {I(CL_LD_IMM, 4), I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_CPU), I(CL_RET_A)}, 0},
        {"A xor X",
         {I(CL_LDX_IMM, 0x00ff00ff), I(CL_LD_IMM, 0x0f0f0f0f), I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_A_XOR_X), I(CL_RET_A)},
         A_XOR},
        {"vlan tag", {I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_VLAN_TAG), I(CL_RET_A)}, 0x0123},
        {"vlan present", {I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_VLAN_PRESENT), I(CL_RET_A)}, 1},
        {"vlan protocol", {I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_VLAN_PROTO), I(CL_RET_A)}, 0x88a8},
    };
    for (const LoadCase& c : cases)
        EXPECT_EQ(run(c.p, skb), c.want) << c.what;

    // Without a device the program ends there with the A it had.
    skb->dev = nullptr;
    EXPECT_EQ(run({I(CL_LD_IMM, 77), I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_IFINDEX), I(CL_RET_K, 1)}, skb), 77u);
    skb->hdr.vlan_tagged = 0;
    EXPECT_EQ(run({I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_VLAN_PRESENT), I(CL_RET_A)}, skb), 0u);
    skb->hdr.pkttype = 7;
    EXPECT_EQ(run({I(CL_LD_B_ABS, CL_ANC_BASE + CL_ANC_PKTTYPE), I(CL_RET_A)}, skb), 7u);
}

TEST_F(ClassicPacketTest, NetlinkAttributeSearch)
{
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    skbs.push_back(skb);
    // A 16-byte message header, then attributes of types 1 (8 bytes), 2 (nest of 16 bytes
    // holding types 5 and 6) and 3.
    u8* d = skb_put(skb, 16 + 8 + 20 + 8);
    memset(d, 0, skb->len);
    auto attr = [&](unsigned at, u16 len, u16 type) {
        nla_header h{len, type};
        memcpy(d + at, &h, sizeof(h));
    };
    attr(16, 8, 1);
    attr(24, 20, 2);
    attr(28, 8, 5);
    attr(36, 8, 6);
    attr(44, 8, 3);
    auto find = [&](u32 from, u32 type, bool nested) {
        bpf_prog* prog = nullptr;
        prog_text f = {I(CL_LD_IMM, from), I(CL_LDX_IMM, type),
                       I(CL_LD_W_ABS, CL_ANC_BASE + (nested ? CL_ANC_NLATTR_NESTED : CL_ANC_NLATTR)), I(CL_RET_A)};
        classic_prog_kdesc desc{u16(f.size()), f.data()};
        EXPECT_EQ(bpf_prog_create(&prog, &desc), 0);
        u32 r = bpf_prog_run(prog, skb);
        bpf_prog_destroy(prog);
        return r;
    };
    EXPECT_EQ(find(16, 3, false), 44u);
    EXPECT_EQ(find(16, 2, false), 24u);
    EXPECT_EQ(find(16, 5, false), 0u) << "nested types are not at the top level";
    EXPECT_EQ(find(24, 6, true), 36u);
    EXPECT_EQ(find(24, 3, true), 0u);
    EXPECT_EQ(find(49, 1, false), 0u) << "A beyond length - 4";
    // A nest whose length runs past the data is not searched.
    attr(24, 200, 2);
    EXPECT_EQ(find(24, 6, true), 0u);
}

TEST_F(ClassicPacketTest, GeneratedLoadsOfInternalPrograms)
{
    skbuff* skb = frame(20);
    bpf_insn code[16];
    const bpf_insn ld_ind = bpf_make(BPF_CLASS_LD | BPF_MODE_IND | BPF_SZ_H, 0, BPF_R7, 0, 30);
    unsigned n = skb_gen_ld_abs(&ld_ind, code);
    EXPECT_EQ(n, 7u);
    code[n++] = bpf_make(BPF_CLASS_JMP | BPF_OP_EXIT, 0, 0, 0, 0);
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R6] = reinterpret_cast<uintptr_t>(skb);
    regs[BPF_R7] = 4;
    EXPECT_EQ(bpf_interp_exec(regs, code, n), bytes_at(34, 2));
    regs[BPF_R7] = 80;
    EXPECT_EQ(bpf_interp_exec(regs, code, n), 0u) << "a failed load ends with 0";
}

// Frames for the classifier: Ethernet, an optional 802.1Q tag, then IPv4/UDP, IPv6/UDP or
// PTP directly; the PTP header's first byte holds the message type, its second the version.
std::vector<u8> ptp_frame(u16 ethertype, bool vlan, u8 msg_type, u16 port = 319, u16 frag = 0, u8 ihl = 5)
{
    std::vector<u8> f(12, 0xaa);
    auto be16 = [&](u16 v) { f.push_back(u8(v >> 8)); f.push_back(u8(v)); };
    if (vlan) {
        be16(0x8100);
        be16(0x0005);
    }
    be16(ethertype);
    const u8 ptp[] = {msg_type, 0x02, 0, 44};
    if (ethertype == 0x0800) {
        const size_t ip = f.size();
        f.resize(ip + ihl * 4u, 0);
        f[ip] = u8(0x40 | ihl);
        f[ip + 6] = u8(frag >> 8);
        f[ip + 7] = u8(frag);
        f[ip + 9] = 17;
        be16(1000);
        be16(port);
        be16(52);
        be16(0);
    } else if (ethertype == 0x86dd) {
        const size_t ip = f.size();
        f.resize(ip + 40, 0);
        f[ip] = 0x60;
        f[ip + 6] = 17;
        be16(1000);
        be16(port);
        be16(52);
        be16(0);
    }
    f.insert(f.end(), std::begin(ptp), std::end(ptp));
    f.resize(f.size() + 40, 0);
    return f;
}

TEST_F(ClassicPacketTest, PtpClassifier)
{
    // Built once per run, as at start-up; it stays for good.
    static bool built;
    if (!built) {
        const long before = host::alloc_live;
        ptp_classifier_init();
        live_before += host::alloc_live - before;
        built = true;
    }
    const struct {
        const char* what;
        std::vector<u8> frame;
        unsigned want;
    } cases[] = {
        {"event over UDP/IPv4", ptp_frame(0x0800, false, 0x00), 0x12},
        {"event over UDP/IPv4 with options", ptp_frame(0x0800, false, 0x00, 319, 0, 7), 0x12},
        {"IPv4 fragment", ptp_frame(0x0800, false, 0x00, 319, 0x0010), 0},
        {"IPv4 first fragment with more to come", ptp_frame(0x0800, false, 0x00, 319, 0x2000), 0x12},
        {"general port over IPv4", ptp_frame(0x0800, false, 0x00, 320), 0},
        {"event over UDP/IPv6", ptp_frame(0x86dd, false, 0x00), 0x22},
        {"event over Ethernet", ptp_frame(0x88f7, false, 0x00), 0x42},
        {"general message over Ethernet", ptp_frame(0x88f7, false, 0x08), 0},
        {"tagged event over Ethernet", ptp_frame(0x88f7, true, 0x03), 0xc2},
        {"tagged general message", ptp_frame(0x88f7, true, 0x0b), 0},
        {"tagged UDP/IPv4", ptp_frame(0x0800, true, 0x00), 0x92},
        {"tagged UDP/IPv6", ptp_frame(0x86dd, true, 0x00), 0xa2},
        {"tagged, other type", ptp_frame(0x0806, true, 0x00), 0},
        {"ARP", ptp_frame(0x0806, false, 0x00), 0},
    };
    for (const auto& c : cases) {
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        skbs.push_back(skb);
        memcpy(skb_put(skb, unsigned(c.frame.size())), c.frame.data(), c.frame.size());
        EXPECT_EQ(ptp_classify_raw(skb), c.want) << c.what;
    }
}

}  // namespace
}  // namespace varnu::netdevtest

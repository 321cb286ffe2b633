// IPv4 segmentation offload and receive aggregation: the header checks and rewrites around a
// transport's callbacks. A test transport on an unassigned protocol number stands in for
// the transport: its segmentation cuts with the core segmenter, its GRO records the calls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_skb.h>
#include <net/ip.h>
#include <net/ip_offload.h>
#include <net/protocol.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/if_ether.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu {
namespace {

constexpr u8 TEST_PROTO = 253;
constexpr unsigned ETH_LEN = 14;

int transport_gro_calls;
int transport_complete_calls;
int transport_complete_offset;

skbuff* transport_segment(skbuff* skb, u64 features) { return skb_segment(skb, features); }

skbuff* transport_gro_receive(list_head*, skbuff*)
{
    transport_gro_calls++;
    return nullptr;
}

int transport_gro_complete(skbuff*, int nhoff)
{
    transport_complete_calls++;
    transport_complete_offset = nhoff;
    return 0;
}

const inet_offload test_offload = {
    .gso_segment = transport_segment,
    .gro_receive = transport_gro_receive,
    .gro_complete = transport_gro_complete,
    .flags = 0,
};

struct ip_fields {
    u8 ver_ihl = 0x45;
    u8 tos = 0;
    u16 id = 100;
    u16 frag = IP_DF;
    u8 ttl = 64;
    u8 protocol = TEST_PROTO;
    u32 saddr = 0xc0000201;
    u32 daddr = 0xc0000202;
};

// An IPv4 header (with zeroed option words when IHL says so) and `payload` bytes.
std::vector<u8> ip_packet(const ip_fields& f, unsigned payload)
{
    unsigned hl = (f.ver_ihl & 0xf) * 4;
    std::vector<u8> b(hl + payload);
    for (unsigned i = 0; i < payload; i++)
        b[hl + i] = u8(i * 7);
    b[0] = f.ver_ihl;
    b[1] = f.tos;
    put_unaligned_be16(u16(b.size()), &b[2]);
    put_unaligned_be16(f.id, &b[4]);
    put_unaligned_be16(f.frag, &b[6]);
    b[8] = f.ttl;
    b[9] = f.protocol;
    put_unaligned_be32(f.saddr, &b[12]);
    put_unaligned_be32(f.daddr, &b[16]);
    put_unaligned_be16(csum_fold(csum_partial(b.data(), hl, 0)), &b[10]);
    return b;
}

// A received buffer with `bytes` at data and a fresh GRO control block parsing from 0.
skbuff* gro_buffer(const std::vector<u8>& bytes)
{
    skbuff* skb = alloc_skb(unsigned(bytes.size()) + 64, GFP_KERNEL);
    skb_reserve_room(skb, 32);
    memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
    memset(skb->control, 0, sizeof(skb->control));
    gro_cb(skb)->id_atomic = 1;
    return skb;
}

class IpOffloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        live_before = host::alloc_live;
        transport_gro_calls = 0;
        transport_complete_calls = 0;
        transport_complete_offset = -1;
        ASSERT_EQ(inet_add_offload(&test_offload, TEST_PROTO), 0);
        list_init(&held);
    }
    void TearDown() override
    {
        inet_del_offload(&test_offload, TEST_PROTO);
        while (!list_empty(&held)) {
            skbuff* p = skb_of_list_link(held.next);
            list_unlink(held.next);
            kfree_skb(p);
        }
        host::skb_caches_reset(false);
        EXPECT_EQ(host::alloc_live, live_before) << "buffers leaked";
        EXPECT_EQ(host::pages_live(), 0) << "pages leaked";
    }
    skbuff* hold(const ip_fields& f, unsigned payload, u16 count = 1)
    {
        skbuff* p = gro_buffer(ip_packet(f, payload));
        gro_cb(p)->same_flow = 1;
        gro_cb(p)->count = count;
        gro_cb(p)->id_atomic = (f.frag & IP_DF) != 0;
        list_push_back(skb_list_link(p), &held);
        return p;
    }
    list_head held{};
    long live_before = 0;
};

TEST_F(IpOffloadTest, GroMergesOnlyPlainUnfragmentedVerifiedHeaders)
{
    struct row {
        const char* what;
        ip_fields f;
        bool corrupt;
        bool reaches_transport;
    };
    ip_fields plain;
    ip_fields options = plain;
    options.ver_ihl = 0x46;
    ip_fields more = plain;
    more.frag = IP_MF;
    ip_fields offset = plain;
    offset.frag = 10;
    ip_fields unknown = plain;
    unknown.protocol = 254;
    const row rows[] = {
        {"plain header", plain, false, true},
        {"header with options", options, false, false},
        {"first fragment", more, false, false},
        {"later fragment", offset, false, false},
        {"bad header checksum", plain, true, false},
        {"protocol without offload", unknown, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        transport_gro_calls = 0;
        std::vector<u8> bytes = ip_packet(r.f, 100);
        if (r.corrupt)
            bytes[10] ^= 0x55;
        skbuff* skb = gro_buffer(bytes);
        EXPECT_EQ(inet_gro_receive(&held, skb), nullptr);
        EXPECT_EQ(transport_gro_calls, r.reaches_transport ? 1 : 0);
        EXPECT_EQ(gro_cb(skb)->flush != 0, !r.reaches_transport);
        if (r.reaches_transport) {
            EXPECT_EQ(skb_gro_offset(skb), 20);
            EXPECT_EQ(skb_network_header(skb), skb->data);
            EXPECT_EQ(skb_transport_header(skb), skb->data + 20);
        }
        kfree_skb(skb);
    }

    // Too short for a header: not merged.
    skbuff* cut = gro_buffer(std::vector<u8>(12, 0x45));
    EXPECT_EQ(inet_gro_receive(&held, cut), nullptr);
    EXPECT_NE(gro_cb(cut)->flush, 0);
    kfree_skb(cut);
}

TEST_F(IpOffloadTest, GroLengthMismatchAndNestingFlush)
{
    std::vector<u8> bytes = ip_packet(ip_fields{}, 100);
    bytes.push_back(0);  // one byte of padding beyond the total length
    skbuff* padded = gro_buffer(bytes);
    inet_gro_receive(&held, padded);
    EXPECT_NE(gro_cb(padded)->flush, 0) << "the length field must match what is left";
    EXPECT_EQ(transport_gro_calls, 1) << "the transport still sees it, with the flush set";
    kfree_skb(padded);

    transport_gro_calls = 0;
    skbuff* deep = gro_buffer(ip_packet(ip_fields{}, 100));
    gro_cb(deep)->nesting = 14;
    EXPECT_EQ(inet_gro_receive(&held, deep), nullptr);
    EXPECT_NE(gro_cb(deep)->flush, 0);
    EXPECT_EQ(transport_gro_calls, 0) << "the fifteenth level stops aggregation";
    kfree_skb(deep);
}

TEST_F(IpOffloadTest, GroComparesHeldFlowsAndIdentification)
{
    ip_fields base;
    base.frag = 0;  // without DF the identification must run on
    skbuff* same = hold(base, 100, 3);
    ip_fields other_src = base;
    other_src.saddr = 0xc0000209;
    skbuff* other = hold(other_src, 100);
    ip_fields other_ttl = base;
    other_ttl.ttl = 63;
    skbuff* ttl = hold(other_ttl, 100, 3);

    ip_fields next = base;
    next.id = base.id + 3;  // the held packet's id plus its segment count
    skbuff* skb = gro_buffer(ip_packet(next, 100));
    gro_cb(skb)->id_atomic = 0;
    inet_gro_receive(&held, skb);
    EXPECT_EQ(gro_cb(other)->same_flow, 0) << "another source is another flow";
    EXPECT_EQ(gro_cb(same)->same_flow, 1);
    EXPECT_EQ(gro_cb(same)->flush, 0);
    EXPECT_EQ(gro_cb(same)->flush_id, 0);
    EXPECT_NE(gro_cb(ttl)->flush, 0) << "a TTL change ends the held packet";
    EXPECT_EQ(gro_cb(skb)->id_atomic, 0);
    kfree_skb(skb);

    ip_fields gap = base;
    gap.id = base.id + 5;
    skbuff* out_of_order = gro_buffer(ip_packet(gap, 100));
    gro_cb(out_of_order)->id_atomic = 0;
    inet_gro_receive(&held, out_of_order);
    EXPECT_EQ(gro_cb(same)->flush_id, 0xffff);
    kfree_skb(out_of_order);
}

TEST_F(IpOffloadTest, GroAtomicHeldPacketRecordsTheRawDifference)
{
    ip_fields df;  // DF set: the held packet is atomic
    skbuff* held_df = hold(df, 100, 1);
    ip_fields later = df;
    later.id = df.id + 9;
    skbuff* skb = gro_buffer(ip_packet(later, 100));
    inet_gro_receive(&held, skb);
    EXPECT_EQ(gro_cb(held_df)->flush_id, 9);
    EXPECT_EQ(gro_cb(skb)->id_atomic, 1);
    kfree_skb(skb);
}

TEST_F(IpOffloadTest, GroCompleteSetsLengthAndKeepsChecksumValid)
{
    // As if merged segments made the buffer longer than its first header says.
    std::vector<u8> bytes = ip_packet(ip_fields{}, 100);
    bytes.resize(bytes.size() + 900);
    skbuff* skb = gro_buffer(bytes);
    EXPECT_EQ(inet_gro_complete(skb, 0), 0);
    EXPECT_EQ(get_unaligned_be16(skb->data + 2), 1020);
    EXPECT_EQ(ip_fast_csum(skb->data, 5), 0) << "the incremental update keeps the header valid";
    EXPECT_EQ(transport_complete_calls, 1);
    EXPECT_EQ(transport_complete_offset, 20);
    kfree_skb(skb);

    ip_fields unknown;
    unknown.protocol = 254;
    skbuff* none = gro_buffer(ip_packet(unknown, 10));
    EXPECT_EQ(inet_gro_complete(none, 0), -ENOSYS);
    kfree_skb(none);
}

// A GSO buffer with a link header, an IPv4 header and `payload` bytes, data at the IPv4
// header as the device layer hands it to the EtherType's segmentation.
skbuff* gso_buffer(const ip_fields& f, unsigned payload, u16 gso_size, u32 gso_type)
{
    std::vector<u8> ip = ip_packet(f, payload);
    skbuff* skb = alloc_skb(unsigned(ip.size()) + 128, GFP_KERNEL);
    skb_reserve_room(skb, 66);  // the IPv4 header 4-byte aligned, as drivers leave it
    u8* eth = skb_put(skb, ETH_LEN);
    memset(eth, 0x02, 12);
    put_unaligned_be16(ETH_TYPE_IPV4, eth + 12);
    memcpy(skb_put(skb, unsigned(ip.size())), ip.data(), ip.size());
    skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_LEN);
    skb->link_hdr_len = ETH_LEN;
    skb->hdr.ip_summed = CSUM_PARTIAL;
    skb_shinfo(skb)->gso_size = gso_size;
    skb_shinfo(skb)->gso_type = gso_type;
    skb_shinfo(skb)->gso_segs = u16((payload + gso_size - 1) / gso_size);
    skb_gso_cb(skb)->mac_offset = int(skb_headroom(skb)) - int(ETH_LEN);
    skb_gso_cb(skb)->encap_level = 0;
    return skb;
}

void free_list(skbuff* segs)
{
    while (segs) {
        skbuff* next = segs->next;
        segs->next = nullptr;
        kfree_skb(segs);
        segs = next;
    }
}

TEST_F(IpOffloadTest, UdpFragmentationGsoYieldsIpFragments)
{
    ip_fields f;
    f.frag = 0;
    skbuff* skb = gso_buffer(f, 3008, 1480, GSO_UDP_FRAG);
    skbuff* segs = inet_gso_segment(skb, DEV_FEAT_SG | DEV_FEAT_HW_CSUM);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    const u16 offsets[] = {0, 185, 370};
    const u16 lengths[] = {1500, 1500, 68};
    unsigned n = 0;
    for (skbuff* s = segs; s; s = s->next, n++) {
        ASSERT_LT(n, 3u);
        const u8* iph = skb_mac_header(s) + ETH_LEN;
        EXPECT_EQ(skb_network_header(s), iph);
        u16 frag = get_unaligned_be16(iph + 6);
        EXPECT_EQ(frag & IP_OFFSET, offsets[n]) << "segment " << n;
        EXPECT_EQ((frag & IP_MF) != 0, n < 2) << "segment " << n;
        EXPECT_EQ(get_unaligned_be16(iph + 2), lengths[n]) << "segment " << n;
        EXPECT_EQ(get_unaligned_be16(iph + 4), 100) << "fragments of one datagram share its id";
        EXPECT_EQ(ip_fast_csum(iph, 5), 0);
    }
    EXPECT_EQ(n, 3u);
    free_list(segs);
    kfree_skb(skb);
}

TEST_F(IpOffloadTest, GsoSegmentsCountIdentificationUnlessFixed)
{
    for (bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed identification" : "running identification");
        ip_fields f;  // DF set
        skbuff* skb = gso_buffer(f, 3000, 1000, fixed ? GSO_FIXED_ID : 0);
        skbuff* segs = inet_gso_segment(skb, DEV_FEAT_SG | DEV_FEAT_HW_CSUM);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        u16 expect = 100;
        for (skbuff* s = segs; s; s = s->next) {
            const u8* iph = skb_mac_header(s) + ETH_LEN;
            EXPECT_EQ(get_unaligned_be16(iph + 4), expect);
            EXPECT_EQ(get_unaligned_be16(iph + 2), s->len - ETH_LEN);
            EXPECT_EQ(ip_fast_csum(iph, 5), 0);
            if (!fixed)
                expect++;
        }
        free_list(segs);
        kfree_skb(skb);
    }
}

TEST_F(IpOffloadTest, GsoRefusals)
{
    ip_fields no_df;
    no_df.frag = 0;
    skbuff* fixed = gso_buffer(no_df, 2000, 1000, GSO_FIXED_ID);
    EXPECT_EQ(PTR_ERR(inet_gso_segment(fixed, 0)), -EPROTONOSUPPORT) << "fixed identification needs DF";
    kfree_skb(fixed);

    ip_fields unknown;
    unknown.protocol = 254;
    skbuff* none = gso_buffer(unknown, 2000, 1000, 0);
    EXPECT_EQ(PTR_ERR(inet_gso_segment(none, 0)), -EPROTONOSUPPORT);
    kfree_skb(none);

    ip_fields short_ihl;
    short_ihl.ver_ihl = 0x44;
    skbuff* bad = gso_buffer(short_ihl, 2000, 1000, 0);
    EXPECT_EQ(PTR_ERR(inet_gso_segment(bad, 0)), -EINVAL);
    kfree_skb(bad);

    skbuff* plain = gso_buffer(ip_fields{}, 2000, 1000, 0);
    EXPECT_EQ(PTR_ERR(ipip_offload_gso_segment(plain, 0)), -EINVAL) << "IP in IP needs its type";
    kfree_skb(plain);
}

TEST_F(IpOffloadTest, IpInIpAggregatesOneLevelOnly)
{
    ip_fields inner;
    skbuff* skb = gro_buffer(ip_packet(inner, 60));
    EXPECT_EQ(ipip_offload_gro_receive(&held, skb), nullptr);
    EXPECT_EQ(transport_gro_calls, 1);
    EXPECT_EQ(gro_cb(skb)->encap_seen, 1);
    kfree_skb(skb);

    skbuff* twice = gro_buffer(ip_packet(inner, 60));
    gro_cb(twice)->encap_seen = 1;
    EXPECT_EQ(ipip_offload_gro_receive(&held, twice), nullptr);
    EXPECT_NE(gro_cb(twice)->flush, 0);
    EXPECT_EQ(transport_gro_calls, 1) << "a tunnel inside the tunnel is not aggregated";
    kfree_skb(twice);
}

}  // namespace
}  // namespace varnu

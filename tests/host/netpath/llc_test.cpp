// 802.2 frames: the receive checks (length field, padding, other hosts, namespaces), dispatch
// to the station, a SAP's type handler and its own function, SNAP clients by identifier, the
// spanning-tree demultiplexer's group addresses, and the UI frames 802.2 and SNAP clients send.
#include "netpath_fixture.h"

#include <net/datalink.h>
#include <net/llc.h>
#include <net/net_namespace.h>
#include <net/stp.h>

#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>

#include <vector>

namespace varnu::nettest {

namespace {

// What a receive function was handed: the bytes from data on, and the handler's type.
struct seen_frame {
    std::vector<u8> data;
    u16 pt_type;
};
std::vector<seen_frame>* seen;
int station_calls, type_calls;

int note_rcv(skbuff* skb, net_device*, packet_handler* pt, net_device*)
{
    seen->push_back({std::vector<u8>(skb->data, skb->data + skb->len), pt ? pt->type : u16(0)});
    kfree_skb(skb);
    return 0;
}
void note_station(skbuff* skb)
{
    station_calls++;
    kfree_skb(skb);
}
void note_type(llc_sap*, skbuff* skb)
{
    type_calls++;
    kfree_skb(skb);
}

struct LlcTest : NetpathTest {
    bare_dev d0{"eth0"};
    std::vector<seen_frame> frames;
    std::vector<skbuff*> sent;
    static inline std::vector<skbuff*>* sent_to = nullptr;
    packet_handler pt{.type = cpu_to_be16(ETH_TYPE_8022), .func = llc_receive};

    static int xmit(skbuff* skb, net_device*)
    {
        sent_to->push_back(skb);
        return DEV_XMIT_SENT;
    }

    void SetUp() override
    {
        NetpathTest::SetUp();
        seen = &frames;
        sent_to = &sent;
        station_calls = type_calls = 0;
        d0.dev.namespace_ = &init_net;
        d0.dev.type = HWTYPE_ETHER;
        d0.dev.header_ops = &eth_header_ops;
        d0.ops.start_xmit = xmit;
    }
    void TearDown() override
    {
        for (skbuff* s : sent)
            kfree_skb(s);
        rcu_barrier();
        NetpathTest::TearDown();
    }

    // An 802.3 frame as the receive core hands it on: the link header pulled, the network and
    // transport headers at the LLC header. `length` is the type/length field; `pad` bytes of
    // padding follow the payload.
    skbuff* frame(u8 dsap, u8 ssap, u8 control, const std::vector<u8>& payload, int length = -1,
                  unsigned pad = 0, u8 dest_last = 0x01)
    {
        unsigned llc_len = 3 + payload.size();
        skbuff* skb = alloc_skb(128 + llc_len + pad, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve_room(skb, 32);
        auto* eh = reinterpret_cast<ethhdr*>(skb_put(skb, ETH_HEADER_LEN));
        const u8 dst[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, dest_last};
        memcpy(eh->h_dest, dst, 6);
        memcpy(eh->h_source, d0.addr, 6);
        eh->h_proto = cpu_to_be16(u16(length < 0 ? llc_len : unsigned(length)));
        u8* p = skb_put(skb, llc_len + pad);
        p[0] = dsap;
        p[1] = ssap;
        p[2] = control;
        memcpy(p + 3, payload.data(), payload.size());
        memset(p + llc_len, 0xee, pad);
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HEADER_LEN);
        skb_reset_network_header(skb);
        skb_reset_transport_header(skb);
        skb->hdr.proto = cpu_to_be16(ETH_TYPE_8022);
        skb->dev = &d0.dev;
        return skb;
    }
    void receive(skbuff* skb) { EXPECT_EQ(llc_receive(skb, &d0.dev, &pt, &d0.dev), 0); }
};

TEST_F(LlcTest, ReceiveChecksTheLengthAndTrimsPadding)
{
    llc_sap* sap = llc_sap_open(0x10, note_rcv);
    ASSERT_NE(sap, nullptr);
    EXPECT_EQ(llc_sap_open(0x10, note_rcv), nullptr) << "one SAP per value";

    struct {
        const char* what;
        int length;
        unsigned pad;
        bool delivered;
        unsigned data_len;
    } cases[] = {
        {"exact", -1, 0, true, 4},
        {"padding removed", -1, 20, true, 4},
        {"length shorter than the LLC header", 2, 0, false, 0},
        {"length beyond the frame", 200, 0, false, 0},
    };
    for (auto& c : cases) {
        frames.clear();
        receive(frame(0x10, 0x20, 0x03, {1, 2, 3, 4}, c.length, c.pad));
        ASSERT_EQ(frames.size(), c.delivered ? 1u : 0u) << c.what;
        if (c.delivered)
            EXPECT_EQ(frames[0].data, (std::vector<u8>{1, 2, 3, 4})) << c.what;
    }
    llc_sap_put(sap);
}

TEST_F(LlcTest, DispatchBySapStationAndTypeHandlers)
{
    llc_sap* sap = llc_sap_open(0x10, note_rcv);
    ASSERT_NE(sap, nullptr);

    // A TEST command to an open SAP without type handlers: the SAP's function, unchanged.
    receive(frame(0x10, 0x20, LLC_U_TEST | 0x03, {9}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, std::vector<u8>{9});

    // Unknown SAP, other host, another namespace, the null SAP without a station: dropped.
    receive(frame(0x11, 0x20, 0x03, {9}));
    skbuff* other = frame(0x10, 0x20, 0x03, {9});
    other->hdr.pkttype = PKT_OTHERHOST;
    receive(other);
    net_namespace elsewhere{};
    d0.dev.namespace_ = &elsewhere;
    receive(frame(0x10, 0x20, 0x03, {9}));
    d0.dev.namespace_ = &init_net;
    receive(frame(LLC_SAP_NULL, 0x20, 0x03, {9}));
    EXPECT_EQ(frames.size(), 1u);

    llc_set_station_handler(note_station);
    receive(frame(LLC_SAP_NULL, 0x20, 0x03, {9}));
    EXPECT_EQ(station_calls, 1);
    llc_set_station_handler(nullptr);

    // With a SAP-directed handler: UI frames go to it and a copy to the SAP; an invalid U
    // command (0x23: 0x20 after the mask) and an I-format frame have no SAP-directed handler.
    llc_add_pack(LLC_DEST_SAP, note_type);
    frames.clear();
    receive(frame(0x10, 0x20, 0x03, {7}));
    EXPECT_EQ(type_calls, 1);
    EXPECT_EQ(frames.size(), 1u);
    receive(frame(0x10, 0x20, 0x23, {7}));
    receive(frame(0x10, 0x20, 0x00, {7, 7}));  // I-format: a 4-byte header
    EXPECT_EQ(type_calls, 1);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].data, std::vector<u8>{7}) << "the second control byte is pulled too";
    llc_remove_pack(LLC_DEST_SAP);

    // A shared buffer is handled on a clone; the caller's reference stays intact.
    skbuff* shared = frame(0x10, 0x20, 0x03, {5});
    skb_get(shared);
    receive(shared);
    EXPECT_EQ(frames.size(), 4u);
    EXPECT_EQ(shared->len, 4u) << "the caller's buffer is not pulled";
    kfree_skb(shared);

    llc_sap_put(sap);
    EXPECT_EQ(llc_sap_find(0x10), nullptr) << "the last reference closes the SAP";
}

TEST_F(LlcTest, SnapClientsByIdentifier)
{
    ASSERT_EQ(snap_start(), 0);
    EXPECT_EQ(snap_start(), -EBUSY) << "SAP 0xaa is open already";
    EXPECT_NE(log.find("SNAP - unable to register with 802.2"), std::string::npos);

    const u8 id[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
    const u8 other[5] = {0x00, 0x00, 0x0c, 0x20, 0x01};
    datalink_client* c = register_snap_client(id, note_rcv);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->header_length, 8);
    EXPECT_EQ(register_snap_client(id, note_rcv), nullptr) << "the first client is kept";

    receive(frame(LLC_SAP_SNAP, LLC_SAP_SNAP, 0x03, {0x00, 0x00, 0x0c, 0x20, 0x00, 0xab}));
    receive(frame(LLC_SAP_SNAP, LLC_SAP_SNAP, 0x03, {0x00, 0x00, 0x0c, 0x20, 0x01, 0xab}));
    ASSERT_EQ(frames.size(), 1u) << "an unknown identifier is dropped";
    EXPECT_EQ(frames[0].data, std::vector<u8>{0xab});
    EXPECT_EQ(frames[0].pt_type, cpu_to_be16(ETH_TYPE_SNAP));

    // The client sends: identifier, then a UI header to 0xaa, in an 802.3 frame.
    datalink_client* c2 = register_snap_client(other, note_rcv);
    ASSERT_NE(c2, nullptr);
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve_room(skb, 64);
    *skb_put(skb, 1) = 0x5a;
    skb->dev = &d0.dev;
    const u8 dest[6] = {0x02, 0, 0, 0, 0, 9};
    EXPECT_EQ(c2->request(c2, skb, dest), 0);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<u8> wire(sent[0]->data, sent[0]->data + sent[0]->len);
    std::vector<u8> want = {0x02, 0, 0, 0, 0, 9, 0x02, 0, 0, 0, 0, 2, 0x00, 9,
                            0xaa, 0xaa, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x01, 0x5a};
    EXPECT_EQ(wire, want);

    unregister_snap_client(c2);
    unregister_snap_client(c);
    llc_sap* snap = llc_sap_find(LLC_SAP_SNAP);
    ASSERT_NE(snap, nullptr);
    llc_sap_put(snap);
    llc_sap_put(snap);  // the start-up's reference
}

TEST_F(LlcTest, EightTwoTwoClientSendsToItsOwnSap)
{
    datalink_client* c = register_8022_client(0xe0, note_rcv);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(register_8022_client(0xe0, note_rcv), nullptr);
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve_room(skb, 64);
    memset(skb_put(skb, 2), 0x11, 2);
    skb->dev = &d0.dev;
    const u8 dest[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(c->request(c, skb, dest), 0);
    ASSERT_EQ(sent.size(), 1u);
    const u8* w = sent[0]->data;
    EXPECT_EQ(sent[0]->len, 14u + 3 + 2);
    EXPECT_EQ((w[12] << 8) | w[13], 5) << "802.3 length: LLC header and data";
    EXPECT_EQ(w[14], 0xe0);
    EXPECT_EQ(w[15], 0xe0);
    EXPECT_EQ(w[16], 0x03);

    // A device that is neither Ethernet nor loopback: -EINVAL and the buffer freed.
    d0.dev.type = HWTYPE_NONE;
    skbuff* bad = alloc_skb(64, GFP_KERNEL);
    skb_reserve_room(bad, 32);
    bad->dev = &d0.dev;
    EXPECT_EQ(llc_build_and_send_ui_pkt(c->sap, bad, dest, 0x42), -EINVAL);
    unregister_8022_client(c);
    EXPECT_EQ(llc_sap_find(0xe0), nullptr);
}

std::vector<const stp_proto*>* stp_calls;
void stp_note(const stp_proto* p, skbuff* skb, net_device*)
{
    stp_calls->push_back(p);
    kfree_skb(skb);
}

TEST_F(LlcTest, SpanningTreeByGroupAddress)
{
    std::vector<const stp_proto*> calls;
    stp_calls = &calls;
    stp_proto plain{.group_address = {}, .rcv = stp_note};
    stp_proto garp{.group_address = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, .rcv = stp_note};
    stp_proto outside{.group_address = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x30}, .rcv = stp_note};
    EXPECT_EQ(stp_proto_register(&outside), -EINVAL);
    EXPECT_EQ(llc_sap_find(LLC_SAP_BSPAN), nullptr) << "a refused registration opens nothing";
    ASSERT_EQ(stp_proto_register(&plain), 0);
    ASSERT_EQ(stp_proto_register(&garp), 0);

    receive(frame(0x42, 0x42, 0x03, {0}, -1, 0, 0x00));  // plain STP
    receive(frame(0x42, 0x42, 0x03, {0}, -1, 0, 0x21));  // GARP slot 1
    receive(frame(0x42, 0x42, 0x03, {0}, -1, 0, 0x22));  // empty GARP slot
    receive(frame(0x42, 0x43, 0x03, {0}, -1, 0, 0x00));  // wrong SSAP
    receive(frame(0x42, 0x42, 0x13, {0}, -1, 0, 0x00));  // not a plain UI control byte
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], &plain);
    EXPECT_EQ(calls[1], &garp);

    stp_proto_unregister(&garp);
    receive(frame(0x42, 0x42, 0x03, {0}, -1, 0, 0x21));
    EXPECT_EQ(calls.size(), 2u);
    stp_proto_unregister(&plain);
    EXPECT_EQ(llc_sap_find(LLC_SAP_BSPAN), nullptr) << "the last unregistration closes the SAP";
}

}  // namespace

}  // namespace varnu::nettest

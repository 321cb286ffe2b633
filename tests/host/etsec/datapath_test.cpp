// The eTSEC data path through the register model: frames sent by one controller and received
// by a second one wired back to back, the descriptor status words and frame control blocks,
// checksums in both directions, frames over several receive buffers, error frames, the NAPI
// budget, a full transmit ring, the checksum erratum, the error interrupt and the link updates.
#include "etsec_fixture.h"

#include <map>
#include <string>

#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/mm_types.h>
#include <varnu/netdev_path.h>

namespace varnu::test {

namespace {

using namespace etsec_reg;

// Added to the device tree node of both controllers.
const std::string eTSEC = "      model = \"eTSEC\";\n";

// A copy of what the stack was given, made because the buffer itself is released inside the
// handler.
struct seen_frame {
    std::vector<u8> bytes;  // from the Ethernet header on
    unsigned ip_summed;
    unsigned frags;
    bool vlan;
    u16 vlan_tag;
};
// The packet handler is a plain function, so it reaches the running test's vector through this
// pointer. SetUp sets it before any frame can arrive.
std::vector<seen_frame>* seen;

int tap(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    seen_frame f{};
    // By the time a handler runs, skb->len no longer counts the Ethernet header. The header is
    // fetched through its saved offset from the head, and the rest with skb_copy_bits, which also
    // walks the fragments.
    f.bytes.resize(ETH_HEADER_LEN + skb->len);
    memcpy(f.bytes.data(), skb->head + skb->hdr.mac_off, ETH_HEADER_LEN);
    EXPECT_EQ(skb_copy_bits(skb, 0, f.bytes.data() + ETH_HEADER_LEN, int(skb->len)), 0);
    f.ip_summed = skb->hdr.ip_summed;
    f.frags = skb_shinfo(skb)->nr_frags;
    f.vlan = skb->hdr.vlan_tagged;
    f.vlan_tag = skb->hdr.vlan_tag;
    seen->push_back(std::move(f));
    // The handler owns the buffer it was passed and must release it.
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

u16 be16_at(const std::vector<u8>& f, size_t at) { return u16(f[at] << 8 | f[at + 1]); }

// Returns the sum unfolded so that calls can be chained through `sum`. An odd last byte counts as
// the high half of a word, so only the final piece of a chain may have an odd length. For a
// 9600-byte frame the total stays far below 32 bits.
u32 sum16(const u8* p, size_t n, u32 sum)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += u32(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += u32(p[n - 1] << 8);
    return sum;
}
u16 fold16(u32 s)
{
    // One pass is not always enough: 0x1ffff gives 0xffff + 1 = 0x10000, and the second pass gives
    // 1.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(s);
}

// The frame's transport checksum is right (IPv4 in an untagged frame).
bool l4_checksum_ok(const std::vector<u8>& f)
{
    // The length comes from the IPv4 total length and not from the size of the frame, so any
    // padding after the datagram is left out.
    size_t ihl = (f[14] & 0xf) * 4u, l4 = 14 + ihl;
    size_t l4_len = size_t(be16_at(f, 16)) - ihl;
    // The pseudo-header: both addresses from offset 26, the protocol byte and the transport
    // length. Summed together with a correct checksum field, the whole folds to 0xffff.
    u32 sum = sum16(&f[26], 8, 0) + f[23] + u32(l4_len);
    return fold16(sum16(&f[l4], l4_len, sum)) == 0xffff;
}

// An IPv4/UDP (or TCP) frame of `payload` bytes from `src` to `dst`, its IPv4 checksum set.
std::vector<u8> ip_frame(const u8* dst, const u8* src, size_t payload, bool tcp = false)
{
    // The transport checksum stays zero; set_l4_checksum or tx_skb_partial fills it in. The
    // headers take 42 bytes for UDP and 54 for TCP, which the tests use to reach exact frame
    // sizes.
    size_t l4h = tcp ? 20 : 8;
    std::vector<u8> f(14 + 20 + l4h + payload);
    memcpy(&f[0], dst, 6);
    memcpy(&f[6], src, 6);
    f[12] = 0x08, f[13] = 0x00;
    u8* ip = &f[14];
    ip[0] = 0x45;
    u16 tot = u16(20 + l4h + payload);
    ip[2] = u8(tot >> 8), ip[3] = u8(tot);
    ip[8] = 64;
    ip[9] = tcp ? 6 : 17;
    const u8 sa[4] = {192, 0, 2, 1}, da[4] = {192, 0, 2, 2};
    memcpy(ip + 12, sa, 4);
    memcpy(ip + 16, da, 4);
    // Computed while the checksum field is still zero, so the field does not count itself.
    u16 c = u16(~fold16(sum16(ip, 20, 0)));
    ip[10] = u8(c >> 8), ip[11] = u8(c);
    u8* l4 = ip + 20;
    l4[0] = 0x30, l4[1] = 0x39, l4[2] = 0x00, l4[3] = 0x50;
    if (tcp) {
        // The data offset in the upper four bits: 5 words, a 20-byte TCP header without options.
        l4[12] = 0x50;
    } else {
        u16 ul = u16(l4h + payload);
        l4[4] = u8(ul >> 8), l4[5] = u8(ul);
    }
    // The pattern repeats after 256 bytes, so a piece that is shifted by less than that shows up
    // in a comparison.
    for (size_t i = 0; i < payload; i++)
        l4[l4h + i] = u8(i * 7 + 3);
    return f;
}

// Expects the 20-byte IPv4 header of ip_frame, so the transport header is at 34. The field is at
// 34 + 16 = 50 for TCP and 34 + 6 = 40 for UDP, and is cleared first because it lies within the
// summed range.
void set_l4_checksum(std::vector<u8>& f)
{
    size_t at = f[23] == 6 ? 14 + 20 + 16 : 14 + 20 + 6;
    f[at] = f[at + 1] = 0;
    size_t l4_len = f.size() - 34;
    u32 sum = sum16(&f[26], 8, 0) + f[23] + u32(l4_len);
    u16 c = u16(~fold16(sum16(&f[34], l4_len, sum)));
    f[at] = u8(c >> 8), f[at + 1] = u8(c);
}

// Controller a sends and b receives. SetUp probes and connects both but starts neither, so a test
// can still change ring sizes, features or the MTU before it calls start.
struct Datapath : EtsecTest {
    std::vector<seen_frame> got;
    packet_handler pt{};
    etsec_private* a = nullptr;
    etsec_private* b = nullptr;

    void SetUp() override
    {
        EtsecTest::SetUp();
        seen = &got;
        load(etsec_node(0, eTSEC) + etsec_node(1, eTSEC));
        a = priv_at(0);
        b = priv_at(1);
        ASSERT_NE(a, nullptr) << log;
        ASSERT_NE(b, nullptr) << log;
        // The link runs both ways: what one model sends, the other receives.
        models[0]->peer = models[1].get();
        models[1]->peer = models[0].get();
        pt.type = cpu_to_be16(ETH_TYPE_ALL);
        // The tap is bound to b's device, so `got` holds b's frames and nothing that a receives.
        pt.dev = b->ndev;
        pt.func = tap;
        dev_add_pack(&pt);
    }
    void TearDown() override
    {
        // A failed assertion in SetUp can leave either pointer null, and some tests start just one
        // controller, so both conditions are checked before stopping.
        for (etsec_private* p : {a, b})
            if (p && !test_bit(ETSEC_STATE_DOWN, &p->state))
                etsec_stop(p->ndev);
        dev_remove_pack(&pt);
        // Lets outstanding RCU callbacks finish before the base fixture takes the devices away.
        rcu_barrier();
        EtsecTest::TearDown();
    }

    // ASSERT_EQ returns from this helper alone; after a failed start the calling test still runs
    // on, with the failure recorded.
    static void start(etsec_private* p) { ASSERT_EQ(etsec_startup(p->ndev), 0); }

    // Services the interrupt lines of both controllers and runs the softirqs, until quiet.
    void service()
    {
        // A line that is never acknowledged would keep this going for good, so the rounds are
        // bounded and running out of them fails the test.
        for (int round = 0; round < 100; round++) {
            bool any = false;
            for (unsigned i = 0; i < 2; i++) {
                etsec_private* p = i ? b : a;
                if (models[i]->irq_line()) {
                    any = true;
                    // The handler runs with interrupts disabled, as it would in a real interrupt.
                    local_irq_disable();
                    (void)etsec_interrupt(int(p->gfargrp[0].irqinfo[0]->irq), &p->gfargrp[0]);
                    local_irq_enable();
                }
            }
            local_irq_disable();
            // Read before the softirqs run. A poll that raises a line again is caught, because the
            // round that ran it counts as busy and another one follows.
            bool pending = local_softirq_pending();
            softirq_handle_pending();
            local_irq_enable();
            if (!any && !pending)
                return;
        }
        ADD_FAILURE() << "the interrupt lines never went quiet";
    }

    // A frame in a buffer the DMA layer can map: the head on a page of its own.
    skbuff* tx_skb(const std::vector<u8>& f, size_t linear = ~size_t(0))
    {
        // `linear` limits how much goes into the head page; the default takes the whole frame. The
        // rest goes into fragments of up to 1000 bytes, each on its own page.
        page* pg = alloc_page(GFP_KERNEL);
        skbuff* skb = build_skb(page_address(pg), PAGE_SIZE);
        // 130 + 14 bytes of Ethernet header puts the IPv4 header at offset 144, a multiple of 4.
        skb_reserve_room(skb, 130);  // the IPv4 header 4-byte aligned, as the stack leaves it
        size_t head = std::min(linear, f.size());
        memcpy(skb_put(skb, unsigned(head)), f.data(), head);
        skb_reset_mac_header(skb);
        // Fixed offsets that fit the frames of ip_frame: 14 for IPv4, and 14 + 20 = 34 for the
        // transport header.
        skb_set_network_header(skb, 14);
        skb_set_transport_header(skb, 34);
        size_t at = head;
        for (unsigned i = 0; at < f.size(); i++) {
            size_t n = std::min<size_t>(1000, f.size() - at);
            page* fp = alloc_page(GFP_KERNEL);
            memcpy(page_address(fp), &f[at], n);
            skb_add_rx_frag(skb, int(i), fp, 0, int(n), PAGE_SIZE);
            at += n;
        }
        skb->dev = a->ndev;
        skb->queue_index = 0;
        return skb;
    }
    // The same with the transport checksum left to the controller: the field holds the
    // pseudo-header sum, as the stack leaves it.
    skbuff* tx_skb_partial(std::vector<u8> f)
    {
        bool tcp = f[23] == 6;
        size_t at = tcp ? 34 + 16 : 34 + 6;
        u32 sum = sum16(&f[26], 8, 0) + f[23] + u32(f.size() - 34);
        // Folded but not complemented: the controller adds the transport data to this value and
        // complements the result.
        u16 ph = fold16(sum);
        f[at] = u8(ph >> 8), f[at + 1] = u8(ph);
        skbuff* skb = tx_skb(f);
        skb->hdr.ip_summed = CSUM_PARTIAL;
        // csum_from counts from the buffer's head, whereas csum_at counts from csum_from: 16 for
        // TCP, 6 for UDP.
        skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
        skb->hdr.csum_at = u16(tcp ? 16 : 6);
        return skb;
    }
    // The whole word in CPU order: status bits in the upper 16, length in the lower 16.
    u32 tx_status(unsigned i) const { return be32_to_cpu(a->tx_queue[0]->tx_bd_base[i].lstatus); }
};

TEST_F(Datapath, back_to_back_frames_arrive_whole_with_their_checksums_done_by_the_controller)
{
    start(a);
    start(b);
    EXPECT_EQ(models[0]->reg(IMASK), etsec_ev::MASK_INIT);
    EXPECT_EQ(models[0]->reg(MACCFG1) & (MACCFG1_RX_EN | MACCFG1_TX_EN), MACCFG1_RX_EN | MACCFG1_TX_EN);
    const u8* mac_b = b->ndev->dev_addr;
    const u8* mac_a = a->ndev->dev_addr;

    // 42 bytes of headers and 100 of payload: 142 bytes in one descriptor.
    std::vector<u8> plain = ip_frame(mac_b, mac_a, 100);
    set_l4_checksum(plain);
    EXPECT_EQ(etsec_start_xmit(tx_skb(plain), a->ndev), DEV_XMIT_SENT);
    // Sent at the kick: the controller gave the descriptor back, the rest of its word kept.
    EXPECT_EQ(tx_status(0) >> 16, u32(BD_CRC | BD_LAST | BD_INTERRUPT));
    EXPECT_EQ(tx_status(0) & 0xffff, plain.size());

    std::vector<u8> udp = ip_frame(mac_b, mac_a, 200);
    EXPECT_EQ(etsec_start_xmit(tx_skb_partial(udp), a->ndev), DEV_XMIT_SENT);
    EXPECT_EQ(tx_status(1) >> 16, u32(BD_CRC | BD_LAST | BD_INTERRUPT | BD_TOE)) << "a control block leads";
    EXPECT_EQ(tx_status(1) & 0xffff, udp.size() + FCB_LEN);
    // Both frames have left, but their descriptors stay taken until the transmit poll runs in
    // service(): 256 - 2 = 254.
    EXPECT_EQ(a->tx_queue[0]->num_txbdfree, 254u);

    service();
    ASSERT_EQ(got.size(), 2u) << log;
    EXPECT_EQ(got[0].bytes, plain) << "the frame check sequence and control block are gone";
    EXPECT_EQ(got[0].ip_summed, CSUM_UNNECESSARY) << "the receiver verified both checksums";
    // The controller rewrote the checksum field, so this frame differs from `udp`; size and
    // checksum are compared in place of the bytes.
    EXPECT_EQ(got[1].bytes.size(), udp.size());
    EXPECT_TRUE(l4_checksum_ok(got[1].bytes)) << "the sender's controller filled the checksum in";
    EXPECT_EQ(got[1].ip_summed, CSUM_UNNECESSARY);
    // The transmit poll took both frames back.
    EXPECT_EQ(a->tx_queue[0]->num_txbdfree, 256u);
    EXPECT_EQ(a->tx_queue[0]->tx_skbuff[0], nullptr);
    EXPECT_EQ(tx_status(0) >> 16, 0u);
    device_stats* st = etsec_get_stats(b->ndev);
    EXPECT_EQ(st->rx_packets, 2u);
    // 142 + 242 = 384: the driver's count leaves out the frame check sequence and the control
    // blocks.
    EXPECT_EQ(st->rx_bytes, plain.size() + udp.size());
    EXPECT_EQ(etsec_get_stats(a->ndev)->tx_packets, 2u);

    // A frame with a bad transport checksum is passed up unverified.
    std::vector<u8> bad = ip_frame(mac_b, mac_a, 50);
    // Offset 40 is the high byte of the UDP checksum. The field was zero, which in UDP over IPv4
    // means that no checksum was sent, so it has to become nonzero to be wrong.
    bad[40] ^= 0xff;
    got.clear();
    models[1]->receive(bad);
    service();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ip_summed, CSUM_NONE);
}

TEST_F(Datapath, a_frame_over_three_buffers_is_one_buffer_with_two_fragments)
{
    start(b);
    // The frame is 3542 bytes. The first receive buffer becomes the head of the skb and the other
    // two are attached as fragments.
    std::vector<u8> big = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 3500);
    set_l4_checksum(big);
    models[1]->receive(big);
    service();
    ASSERT_EQ(got.size(), 1u) << log;
    EXPECT_EQ(got[0].frags, 2u);
    EXPECT_EQ(got[0].bytes, big);
    // The queue counts a frame, not the descriptors it came in.
    EXPECT_EQ(b->rx_queue[0]->rx_packets, 1u);
    EXPECT_EQ(b->rx_queue[0]->rx_bytes, big.size());
}

TEST_F(Datapath, error_frames_are_dropped_and_counted_once)
{
    start(b);
    // Pairs a status bit with the two counters it must raise, the device's own and the driver's
    // extra one. The truncated row also sets the CRC bit, to show that truncation takes
    // precedence.
    struct {
        const char* name;
        u16 status;
        u32 device_stats::*counter;
        etsec_extra_stat extra;
    } cases[] = {
        {"crc", RXBD_CRCERR, &device_stats::rx_crc_errors, ES_RX_CRCERR},
        {"overrun", RXBD_OVERRUN, &device_stats::rx_over_errors, ES_RX_OVERRUN},
        {"non_octet", RXBD_NONOCTET, &device_stats::rx_frame_errors, ES_RX_NONOCTET},
        {"too_long", RXBD_LARGE, &device_stats::rx_length_errors, ES_RX_LARGE},
        {"truncated", RXBD_TRUNCATED | RXBD_CRCERR, &device_stats::rx_length_errors, ES_RX_TRUNC},
    };
    // 2042 bytes do not fit in one receive buffer, so counting an error frame once means once for
    // its several descriptors.
    std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 2000);
    unsigned long drops = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        u32 before = b->ndev->stats.*c.counter;
        s64 extra_before = atomic64_read(&b->extra_stats[c.extra]);
        u32 crc_before = b->ndev->stats.rx_crc_errors;
        // Applies to the next frame alone: the good frame after the loop arrives although nothing
        // here resets it.
        models[1]->next_rx_error = c.status;
        models[1]->receive(f);
        service();
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(b->rx_queue[0]->rx_dropped, ++drops);
        EXPECT_EQ(b->ndev->stats.*c.counter, before + 1);
        EXPECT_EQ(atomic64_read(&b->extra_stats[c.extra]), extra_before + 1);
        if (c.status & RXBD_TRUNCATED)
            EXPECT_EQ(b->ndev->stats.rx_crc_errors, crc_before) << "a truncated frame counts nothing else";
    }
    // The ring goes on: a good frame after them arrives.
    models[1]->receive(f);
    service();
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(Datapath, a_first_descriptor_while_a_frame_is_pending_drops_the_partial_frame)
{
    start(b);
    etsec_rx_queue* rxq = b->rx_queue[0];
    // Two descriptors as the controller leaves them when it gave up a frame half way: the
    // first of a frame without its last, then a whole new frame.
    std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 60);
    set_l4_checksum(f);
    // service() must not run before the descriptor is edited below, or the poll would already have
    // taken it as a whole frame.
    models[1]->receive(f);  // fills descriptor 0 as a whole frame
    etsec_bd* bd = rxq->rx_bd_base;
    u32 ls = be32_to_cpu(bd[0].lstatus);
    // Clears the last-descriptor bit in the status half and replaces the length. What remains is
    // the first piece of a frame whose end never comes.
    bd[0].lstatus = cpu_to_be32(ls & ~(u32(BD_LAST) << 16) & ~0xffffu) | cpu_to_be32(1600);
    models[1]->receive(f);  // descriptor 1: first and last
    service();
    ASSERT_EQ(got.size(), 1u) << log;
    // The frame from descriptor 1 must be intact, with nothing of the abandoned piece in front of
    // it, and the piece counts as one drop.
    EXPECT_EQ(got[0].bytes, f);
    EXPECT_EQ(rxq->rx_dropped, 1u);
}

TEST_F(Datapath, the_receive_poll_keeps_to_its_budget)
{
    start(b);
    std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 60);
    for (int i = 0; i < 20; i++)
        models[1]->receive(f);
    etsec_group* grp = &b->gfargrp[0];
    // The test stands in for the interrupt handler: it claims the poll, which sets the scheduled
    // bit, and masks receive interrupts. The direct calls below can then be judged by whether they
    // undo both.
    ASSERT_TRUE(napi_schedule_prep(&grp->napi_rx));
    etsec_write(grp->regs, IMASK, etsec_ev::MASK_RX_OFF);
    // Polls run in softirq context, so bottom halves are off around the direct calls.
    local_bh_disable();
    // Using up the budget means there may be more to do, so the poll stays scheduled and its
    // interrupts stay masked.
    EXPECT_EQ(etsec_poll_rx(&grp->napi_rx, 8), 8);
    EXPECT_EQ(models[1]->reg(IMASK) & etsec_ev::RX_ON, 0u) << "a full budget leaves receive interrupts off";
    EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &grp->napi_rx.state));
    // The remaining 20 - 8 = 12 frames are fewer than 64, so this poll completes, clears the
    // scheduled bit and unmasks receive.
    EXPECT_EQ(etsec_poll_rx(&grp->napi_rx, 64), 12);
    EXPECT_EQ(models[1]->reg(IMASK) & etsec_ev::RX_ON, etsec_ev::RX_ON);
    EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &grp->napi_rx.state));
    local_bh_enable();
    service();
    EXPECT_EQ(got.size(), 20u);
    EXPECT_EQ(b->rx_queue[0]->rx_packets, 20u);
}

// A ring smaller than the refill batch that the controller filled up: the poll takes the
// frames up to the descriptor the driver held back (empty of a buffer, its status the last
// frame's or zero) and no further; the refill hands the ring back and the queue restarts.
TEST_F(Datapath, a_full_ring_below_the_refill_batch_is_cleaned_up_to_the_held_back_descriptor)
{
    // Must be set before start, which builds the ring from it.
    b->rx_queue[0]->rx_ring_size = 8;
    start(b);
    std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 60);
    set_l4_checksum(f);
    // Three rounds of seven frames move the held-back descriptor around the ring: the rounds begin
    // at descriptors 0, 7 and 6.
    for (unsigned round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        // One frame more than there are armed descriptors, so the model drops exactly one per
        // round and halts the queue.
        for (int i = 0; i < 8; i++)
            models[1]->receive(f);
        EXPECT_EQ(models[1]->rx_dropped_busy, round) << "seven descriptors were armed";
        service();
        ASSERT_EQ(got.size(), 7u * round) << log;
        EXPECT_EQ(got.back().bytes, f);
        EXPECT_EQ(b->rx_queue[0]->rx_packets, 7u * round);
        EXPECT_EQ(b->rx_queue[0]->rx_dropped, 0u) << "no stale descriptor was taken for a frame";
        EXPECT_EQ(models[1]->reg(RSTAT) & rstat_qhlt(0), 0u) << "the poll restarted the queue";
    }
}

// Frames the stalled controller never sent stop the queue at the byte-queue limit; the
// restart frees them and starts the byte-queue accounting afresh, the stop included, so the
// queue goes on without a completion that can no longer come.
TEST_F(Datapath, a_restart_with_bytes_in_flight_leaves_the_queue_running)
{
    start(a);
    start(b);
    // Frames are queued but never completed, so the bytes in flight only grow.
    models[0]->tx_stalled = true;
    std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 1000);
    set_l4_checksum(f);
    netdev_tx_queue* txq = netdev_get_tx_queue(a->ndev, 0);
    // Bounded at 64 frames, well inside the ring, so that a full ring cannot be what ends the
    // loop.
    for (int i = 0; i < 64 && !test_bit(TXQ_STATE_STACK_XOFF, &txq->state); i++)
        ASSERT_EQ(etsec_start_xmit(tx_skb(f), a->ndev), DEV_XMIT_SENT);
    ASSERT_TRUE(test_bit(TXQ_STATE_STACK_XOFF, &txq->state)) << "the byte-queue limit stopped the queue";
    // The stop frees the queued frames. The stall is lifted after it, so none of them can still go
    // out.
    etsec_stop(a->ndev);
    models[0]->tx_stalled = false;
    start(a);
    EXPECT_FALSE(test_bit(TXQ_STATE_STACK_XOFF, &txq->state));
    // Equal counts mean that no bytes are considered in flight. A difference left from before the
    // stop could never be worked off.
    EXPECT_EQ(txq->dql.queued_count, txq->dql.completed_count);
    EXPECT_EQ(etsec_start_xmit(tx_skb(f), a->ndev), DEV_XMIT_SENT);
    service();
    ASSERT_EQ(got.size(), 1u) << "only the frame after the restart went" << log;
    EXPECT_EQ(got[0].bytes, f);
}

TEST_F(Datapath, a_frame_with_more_fragments_than_free_descriptors_is_refused_and_the_queue_stops)
{
    start(a);
    start(b);
    models[0]->tx_stalled = true;
    std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 60);
    // Each frame takes one descriptor, so 254 of them leave 2 of 256.
    for (int i = 0; i < 254; i++)
        ASSERT_EQ(etsec_start_xmit(tx_skb(f), a->ndev), DEV_XMIT_SENT) << i;
    EXPECT_EQ(a->tx_queue[0]->num_txbdfree, 2u);
    std::vector<u8> frag = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 1500);
    // The frame has 1542 bytes: 100 in the head, then fragments of 1000 and 442. It needs three
    // descriptors and two are free.
    skbuff* skb = tx_skb(frag, 100);
    ASSERT_EQ(skb_shinfo(skb)->nr_frags, 2u);
    netdev_tx_queue* txq = netdev_get_tx_queue(a->ndev, 0);
    unsigned long fifo = a->ndev->stats.tx_fifo_errors;
    // On a busy result the buffer still belongs to the caller, which is why the same skb can be
    // sent again below.
    EXPECT_EQ(etsec_start_xmit(skb, a->ndev), DEV_XMIT_BUSY);
    EXPECT_TRUE(test_bit(TXQ_STATE_DRV_XOFF, &txq->state));
    EXPECT_EQ(a->ndev->stats.tx_fifo_errors, fifo + 1);
    // The ring drains: the queue wakes and the frame goes with its fragments.
    models[0]->tx_stalled = false;
    // Nothing new is queued that would start the transmitter, so the model is told to go on with
    // the ring.
    models[0]->kick();
    service();
    EXPECT_FALSE(test_bit(TXQ_STATE_DRV_XOFF, &txq->state));
    EXPECT_EQ(a->tx_queue[0]->num_txbdfree, 256u);
    EXPECT_EQ(etsec_start_xmit(skb, a->ndev), DEV_XMIT_SENT);
    service();
    // The 254 small frames and then the one that was refused at first.
    ASSERT_EQ(got.size(), 255u) << log;
    EXPECT_EQ(got.back().bytes, frag);
}

TEST_F(Datapath, erratum_76_checksums_long_frames_in_software_without_a_control_block)
{
    start(a);
    start(b);
    a->errata |= ETSEC_ERRATA_76;
    // The TCP headers take 14 + 20 + 20 = 54 bytes, so the frame is exactly 2501 bytes, the
    // shortest length the workaround handles in software.
    std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 2501 - 54, true);
    ASSERT_EQ(f.size(), 2501u);
    EXPECT_EQ(etsec_start_xmit(tx_skb_partial(f), a->ndev), DEV_XMIT_SENT);
    EXPECT_EQ(tx_status(0) >> 16, u32(BD_CRC | BD_LAST | BD_INTERRUPT)) << "no control block";
    EXPECT_EQ(tx_status(0) & 0xffff, 2501u);
    service();
    ASSERT_EQ(got.size(), 1u) << log;
    EXPECT_TRUE(l4_checksum_ok(got[0].bytes));

    // One byte shorter, the controller does it.
    got.clear();
    std::vector<u8> g = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 2500 - 54, true);
    EXPECT_EQ(etsec_start_xmit(tx_skb_partial(g), a->ndev), DEV_XMIT_SENT);
    // At 2500 bytes the control block is back. It is descriptor 1, because the first frame took
    // just descriptor 0.
    EXPECT_TRUE((tx_status(1) >> 16) & BD_TOE);
    service();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(l4_checksum_ok(got[0].bytes));
}

// A time-stamped frame takes two descriptors: the control block alone, then the frame past
// the block's pad; the clean-up takes both back.
TEST_F(Datapath, a_time_stamped_frame_sends_its_control_block_in_a_descriptor_of_its_own)
{
    start(a);
    start(b);
    // Time stamping needs both this switch on the device and the flag on the frame.
    a->hwts_tx_en = true;
    std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 120);
    set_l4_checksum(f);
    skbuff* skb = tx_skb(f);
    skb_shinfo(skb)->txflags |= TXF_HW_TSTAMP;
    EXPECT_EQ(etsec_start_xmit(skb, a->ndev), DEV_XMIT_SENT);
    EXPECT_EQ(tx_status(0) >> 16, u32(BD_CRC | BD_TOE)) << "sent: ready cleared, no last";
    EXPECT_EQ(tx_status(0) & 0xffff, FCB_LEN);
    EXPECT_EQ(tx_status(1) >> 16, u32(BD_LAST | BD_INTERRUPT));
    EXPECT_EQ(tx_status(1) & 0xffff, f.size());
    const etsec_bd* bd = a->tx_queue[0]->tx_bd_base;
    // Both descriptors point into one contiguous area: the control block, its pad, then the frame,
    // which starts FCB_TS_LEN bytes in.
    EXPECT_EQ(be32_to_cpu(bd[1].buf), be32_to_cpu(bd[0].buf) + FCB_TS_LEN);
    // One frame, two descriptors; a clean-up that counted frames would give back one too few.
    EXPECT_EQ(a->tx_queue[0]->num_txbdfree, 254u);
    service();
    ASSERT_EQ(got.size(), 1u) << log;
    EXPECT_EQ(got[0].bytes, f) << "neither the block nor its pad went on the wire";
    EXPECT_EQ(a->tx_queue[0]->num_txbdfree, 256u);
    EXPECT_EQ(tx_status(0) >> 16, 0u);
    EXPECT_EQ(tx_status(1) >> 16, 0u);
}

TEST_F(Datapath, vlan_tags_are_inserted_and_extracted_through_the_control_blocks)
{
    start(b);
    a->ndev->features |= DEV_FEAT_HW_VLAN_CTAG_TX;
    start(a);
    std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 80);
    set_l4_checksum(f);
    skbuff* skb = tx_skb(f);
    skb->hdr.vlan_tagged = 1;
    skb->hdr.vlan_tpid = cpu_to_be16(ETH_TYPE_8021Q);
    // Priority 1 in the top three bits (0x2005 >> 13) and VLAN 5 in the low twelve.
    skb->hdr.vlan_tag = 0x2005;
    // With the link cut, the frame stops in the sender's `sent` list, where its wire form can be
    // checked. It reaches b once, through the explicit receive below.
    models[1]->peer = nullptr;
    models[0]->peer = nullptr;
    EXPECT_EQ(etsec_start_xmit(skb, a->ndev), DEV_XMIT_SENT);
    ASSERT_EQ(models[0]->sent.size(), 1u);
    const std::vector<u8>& wire = models[0]->sent[0];
    // The tag adds 4 bytes after the two MAC addresses: the type 0x8100 at offset 12 and the tag
    // value at 14.
    ASSERT_EQ(wire.size(), f.size() + 4);
    EXPECT_EQ(be16_at(wire, 12), 0x8100);
    EXPECT_EQ(be16_at(wire, 14), 0x2005);
    models[1]->receive(wire);
    service();
    ASSERT_EQ(got.size(), 1u) << log;
    EXPECT_TRUE(got[0].vlan);
    EXPECT_EQ(got[0].vlan_tag, 0x2005);
    EXPECT_EQ(got[0].bytes, f) << "the tag went into the control block";
}

TEST_F(Datapath, error_interrupt_counts_and_an_underrun_resets_the_controller)
{
    start(a);
    // Taken after start, so that resets done while starting up are not counted.
    unsigned resets = models[0]->soft_resets;
    models[0]->raise_event(etsec_ev::TXE | etsec_ev::XFUN | etsec_ev::LC | etsec_ev::BSY);
    models[0]->set_reg(IMASK, etsec_ev::MASK_INIT);
    service();
    // Three transmit events in one interrupt make one transmit error. The late collision also
    // counts as a window error, the underrun as a drop, and the busy event as a receive overrun.
    EXPECT_EQ(a->ndev->stats.tx_errors, 1u);
    EXPECT_EQ(a->ndev->stats.tx_window_errors, 1u);
    EXPECT_EQ(a->ndev->stats.tx_dropped, 1u);
    EXPECT_EQ(a->ndev->stats.rx_over_errors, 1u);
    EXPECT_EQ(atomic64_read(&a->extra_stats[ES_TX_UNDERRUN]), 1);
    EXPECT_EQ(atomic64_read(&a->extra_stats[ES_RX_BSY]), 1);
    // The handler has acknowledged the error events; left set, they would raise the line again.
    EXPECT_EQ(models[0]->events() & etsec_ev::ERR_EVENTS, 0u);
    // The interrupt only queues the reset, so nothing is restarted until the work runs here.
    workqueue_host_run_pending();
    EXPECT_EQ(models[0]->soft_resets, resets + 1) << "the reset work stopped and started the controller";
    EXPECT_FALSE(test_bit(ETSEC_STATE_DOWN, &a->state));
    EXPECT_FALSE(test_bit(ETSEC_STATE_RESETTING, &a->state));
}

TEST_F(Datapath, running_mtu_change_restarts_and_a_scatter_gather_change_does_not)
{
    start(a);
    // start() calls the driver directly and does not mark the interface as up, so the flag is set
    // by hand, and taken away again at the end.
    a->ndev->flags |= IFACE_UP;
    unsigned resets = models[0]->soft_resets;
    rtnl_lock();
    EXPECT_EQ(dev_set_mtu(a->ndev, 9000), 0);
    EXPECT_EQ(models[0]->soft_resets, resets + 1);
    // Scatter-gather is a matter for the stack and the transmit path, so the reset count must
    // stay; receive checksums are a controller setting and cost one restart.
    EXPECT_EQ(etsec_set_features(a->ndev, a->ndev->features & ~DEV_FEAT_SG), 0);
    EXPECT_EQ(models[0]->soft_resets, resets + 1);
    EXPECT_EQ(etsec_set_features(a->ndev, a->ndev->features & ~DEV_FEAT_RXCSUM), 0);
    EXPECT_EQ(models[0]->soft_resets, resets + 2);
    EXPECT_EQ(models[0]->reg(RCTRL) & 0x200, 0u) << "receive checksums off";
    rtnl_unlock();
    a->ndev->flags &= ~IFACE_UP;
}

TEST_F(Datapath, link_updates_write_the_mac_and_an_odd_speed_changes_nothing)
{
    start(a);
    phy_device phy{};
    phy.link = true;
    phy.duplex = 1;
    phy.speed = 100;
    etsec_update_link_state(a, &phy);
    // 100 Mb/s uses the nibble interface mode together with the R100 bit. At 1000 the mode is
    // byte-wide and R100 must be cleared again.
    EXPECT_EQ(models[0]->reg(MACCFG2) & (MACCFG2_IF | MACCFG2_FULL), MACCFG2_NIBBLE | MACCFG2_FULL);
    EXPECT_TRUE(models[0]->reg(ECNTRL) & ECNTRL_R100);
    EXPECT_EQ(a->oldlink, 1);

    // Kept to show that the unsupported speed is reported in the log and leaves both registers as
    // they were.
    u32 cfg2 = models[0]->reg(MACCFG2), ecntrl = models[0]->reg(ECNTRL);
    phy.speed = 2500;
    log.clear();
    etsec_update_link_state(a, &phy);
    EXPECT_EQ(models[0]->reg(MACCFG2), cfg2);
    EXPECT_EQ(models[0]->reg(ECNTRL), ecntrl);
    EXPECT_NE(log.find("Ack!  Speed (2500) is not 10/100/1000!"), std::string::npos) << log;

    phy.speed = 1000;
    etsec_update_link_state(a, &phy);
    EXPECT_EQ(models[0]->reg(MACCFG2) & MACCFG2_IF, MACCFG2_BYTE);
    EXPECT_FALSE(models[0]->reg(ECNTRL) & ECNTRL_R100);

    // Symmetric pause on both sides at full duplex: both directions, and the last-free
    // registers get the ring's last free descriptor.
    a->flags |= ETSEC_F_PAUSE_AUTONEG;
    // Pause is resolved from both ends: this bit is what the local side advertises, and phy.pause
    // is what the partner does.
    lm_set(LM_PAUSE, phy.advertising);
    phy.pause = 1;
    etsec_update_link_state(a, &phy);
    EXPECT_EQ(models[0]->reg(MACCFG1) & (MACCFG1_TX_FLOW | MACCFG1_RX_FLOW), MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
    EXPECT_TRUE(a->tx_actual_en);
    // Descriptors are 8 bytes, so index 254 lies 2032 bytes past the start of the ring.
    EXPECT_EQ(models[0]->reg(rfbptr(0)), u32(a->rx_queue[0]->rx_bd_dma_base + 8 * 254));

    // Losing the link forgets the remembered settings. The duplex goes to -1 because 0 is a valid
    // value, half duplex.
    phy.link = false;
    etsec_update_link_state(a, &phy);
    EXPECT_EQ(a->oldlink, 0);
    EXPECT_EQ(a->oldspeed, 0);
    EXPECT_EQ(a->oldduplex, -1);
}

}  // namespace

}  // namespace varnu::test

namespace varnu::test {

namespace {

// The controllers' statistics block as the driver reports it, by counter name.
std::map<std::string, u64> controller_stats(etsec_private* p)
{
    // Goes through the ethtool operations: string set 1 holds the statistics names, 32 bytes each.
    // Names and values are matched by index, so both calls must use the same order, and the map
    // then makes the checks independent of it.
    const ethtool_device_ops* ops = p->ndev->ethtool_ops;
    int n = ops->count_string_set(p->ndev, 1);
    std::vector<u8> names(static_cast<size_t>(n) * 32);
    std::vector<u64> values(static_cast<size_t>(n));
    ops->fill_string_set(p->ndev, 1, names.data());
    ethtool_stats_rec s{};
    ops->fill_statistics(p->ndev, &s, values.data());
    std::map<std::string, u64> out;
    for (int i = 0; i < n; i++)
        out[reinterpret_cast<const char*>(&names[size_t(i) * 32])] = values[size_t(i)];
    return out;
}

TEST_F(Datapath, the_statistics_block_counts_what_crossed_the_wire)
{
    start(a);
    start(b);
    // On the wire with the FCS: 64, 146 and 1504 bytes.
    const size_t payloads[] = {18, 100, 1458};
    size_t bytes = 0;
    for (size_t n : payloads) {
        std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, n);
        set_l4_checksum(f);
        bytes += f.size() + 4;
        EXPECT_EQ(etsec_start_xmit(tx_skb(f), a->ndev), DEV_XMIT_SENT);
    }
    service();
    ASSERT_EQ(got.size(), 3u) << log;
    auto sa = controller_stats(a), sb = controller_stats(b);
    EXPECT_EQ(sa["tx-packets"], 3u);
    // The controller's byte counters include the FCS, unlike the rx_bytes kept by the driver,
    // hence the + 4 per frame above.
    EXPECT_EQ(sa["tx-byte-counter"], bytes);
    EXPECT_EQ(sb["rx-packets"], 3u);
    EXPECT_EQ(sb["rx-bytes"], bytes);
    EXPECT_EQ(sa["rx-packets"], 0u);
    EXPECT_EQ(sb["tx-packets"], 0u);
    // The size classes count sent and received frames together, so the sender and the receiver
    // must show the same figures.
    for (auto* s : {&sa, &sb}) {
        EXPECT_EQ((*s)["tx-rx-64-frames"], 1u);
        EXPECT_EQ((*s)["tx-rx-65-127-frames"], 0u);
        EXPECT_EQ((*s)["tx-rx-128-255-frames"], 1u);
        EXPECT_EQ((*s)["tx-rx-1024-1518-frames"], 1u);
    }
}

TEST_F(Datapath, a_frame_of_the_largest_mtu_crosses_whole_both_ways)
{
    // Set while both controllers are down, so they start with the large frame size.
    ASSERT_EQ(dev_set_mtu(a->ndev, 9586), 0);
    ASSERT_EQ(dev_set_mtu(b->ndev, 9586), 0);
    start(a);
    start(b);
    // 9600 bytes with its header: six receive buffers and part of a seventh with the FCS.
    std::vector<u8> f = ip_frame(b->ndev->dev_addr, a->ndev->dev_addr, 9586 - 28);
    set_l4_checksum(f);
    ASSERT_EQ(f.size(), 9600u);
    // 1000 bytes in the head and 8600 in nine fragments, so the transmit side gathers ten pieces.
    EXPECT_EQ(etsec_start_xmit(tx_skb(f, 1000), a->ndev), DEV_XMIT_SENT);
    service();
    ASSERT_EQ(got.size(), 1u) << log;
    EXPECT_EQ(got[0].bytes, f);
    // Seven receive buffers: one head and six fragments.
    EXPECT_EQ(got[0].frags, 6u);
    EXPECT_EQ(models[0]->oversized + models[1]->oversized, 0u);

    // And from the wire, with the receiver's control block in front of it.
    got.clear();
    models[1]->receive(f);
    service();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, f);
}

}  // namespace

}  // namespace varnu::test

// The driver libraries: software TSO over a buffer's linear part and fragments, GRO cells,
// and the moderation state machine's measurements, profiles and walk.
#include "netpath_fixture.h"
#include "test_inet.h"

#include <net/gro_cells.h>
#include <net/tso.h>
#include <varnu/dim.h>
#include <varnu/timekeeping.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>

namespace varnu::nettest {

namespace {

using DrvlibTest = NetpathTest;

// A driver's TSO loop over a 2500-byte TCP buffer with MSS 1000, half linear and half in a
// fragment: each frame's header and payload are what the segment must carry.
TEST_F(DrvlibTest, SoftwareTsoBuildsEverySegment)
{
    flow f;
    constexpr u32 MSS = 1000, LEN = 2500, LINEAR = 1200;
    skbuff* skb = make_frame(f, 0, LEN, TCP_ACK | TCP_PSH | TCP_FIN, MSS);
    // Move the payload beyond LINEAR bytes into a page fragment.
    unsigned hdrs = ETH_HEADER_LEN + IP_HLEN + TCP_HLEN;
    page* p = alloc_page(GFP_KERNEL);
    memcpy(page_address(p), skb->data + hdrs + LINEAR, LEN - LINEAR);
    skb_trim(skb, hdrs + LINEAR);
    skb_add_rx_frag(skb, 0, p, 0, int(LEN - LINEAR), 4096);
    EXPECT_EQ(tso_count_descs(skb), 2 * 3 + 1);

    tso_state t{};
    int hdr_len = tso_start(skb, &t);
    EXPECT_EQ(hdr_len, int(hdrs));
    std::vector<u8> payload;
    u32 left = LEN;
    for (int seg = 0; left; seg++) {
        u32 size = left < MSS ? left : MSS;
        left -= size;
        u8 hdr[64];
        tso_build_hdr(skb, hdr, &t, int(size), left == 0);
        EXPECT_EQ(get_unaligned_be16(hdr + ETH_HEADER_LEN + 2), IP_HLEN + TCP_HLEN + size);
        EXPECT_EQ(get_unaligned_be16(hdr + ETH_HEADER_LEN + 4), u16(seg));
        EXPECT_EQ(get_unaligned_be32(hdr + ETH_HEADER_LEN + IP_HLEN + 4), u32(seg) * MSS);
        u8 flags = hdr[ETH_HEADER_LEN + IP_HLEN + 13];
        EXPECT_EQ(flags & (TCP_FIN | TCP_PSH), left ? 0 : TCP_FIN | TCP_PSH) << seg;
        while (size) {
            u32 piece = size < t.size ? size : t.size;
            payload.insert(payload.end(), t.data, t.data + piece);
            tso_build_data(skb, &t, int(piece));
            size -= piece;
        }
    }
    EXPECT_EQ(payload, expected(0, LEN));
    kfree_skb(skb);

    skb = make_frame(f, 0, 100, TCP_ACK, 10);
    for (int i = 0; i < 3; i++)
        skb_add_rx_frag(skb, i, alloc_page(GFP_KERNEL), 0, 10, 4096);
    EXPECT_EQ(tso_count_descs(skb), 23);
    kfree_skb(skb);
}

TEST_F(DrvlibTest, GroCellsQueueDropAndFallBack)
{
    bare_dev d0{"tun0"};
    inet_stack stack;

    gro_cells cells{};
    gro_cells_destroy(&cells);  // none yet: nothing happens
    ASSERT_EQ(gro_cells_init(&cells, &d0.dev), 0);
    flow f;
    auto rx = [&] {
        skbuff* skb = make_frame(f, 0, 100);
        skb_pull(skb, ETH_HEADER_LEN);
        skb->dev = &d0.dev;
        return skb;
    };
    EXPECT_EQ(gro_cells_receive(&cells, rx()), NET_RX_SUCCESS);
    EXPECT_EQ(cells.cells[0].napi_skbs.qlen, 1u);
    run_softirqs();
    EXPECT_EQ(stack.frames.size(), 1u);

    // A clone bypasses GRO through the backlog.
    skbuff* a = rx();
    skbuff* b = skb_clone(a, GFP_KERNEL);
    EXPECT_EQ(gro_cells_receive(&cells, b), NET_RX_SUCCESS);
    EXPECT_EQ(cells.cells[0].napi_skbs.qlen, 0u);
    EXPECT_EQ(softnet.backlog_input_queue.qlen, 1u);
    run_softirqs();
    EXPECT_EQ(stack.frames.size(), 2u);
    kfree_skb(a);

    d0.dev.flags &= ~IFACE_UP;
    EXPECT_EQ(gro_cells_receive(&cells, rx()), NET_RX_DROP);
    EXPECT_EQ(atomic_read(&d0.dev.rx_dropped), 1);
    d0.dev.flags |= IFACE_UP;
    EXPECT_EQ(gro_cells_receive(&cells, rx()), NET_RX_SUCCESS);
    run_softirqs();
    EXPECT_EQ(stack.frames.size(), 3u);
    gro_cells_destroy(&cells);
    EXPECT_EQ(cells.cells, nullptr);
}

TEST_F(DrvlibTest, ModerationProfiles)
{
    struct {
        bool rx;
        u8 mode;
        int ix;
        u16 usec, pkts;
    } cases[] = {
        {true, 0, 0, 1, 256}, {true, 0, 4, 256, 256}, {true, 1, 1, 8, 128}, {true, 1, 2, 16, 64},
        {false, 0, 2, 32, 128}, {false, 1, 0, 5, 128}, {false, 1, 4, 64, 32},
    };
    for (auto& c : cases) {
        dim_cq_moder m = c.rx ? net_dim_get_rx_moderation(c.mode, c.ix) : net_dim_get_tx_moderation(c.mode, c.ix);
        EXPECT_EQ(m.usec, c.usec);
        EXPECT_EQ(m.pkts, c.pkts);
        EXPECT_EQ(m.cq_period_mode, c.mode);
    }
    dim_cq_moder d = net_dim_get_def_rx_moderation(1);
    EXPECT_EQ(d.usec, 8);
    EXPECT_EQ(d.pkts, 128);
    EXPECT_EQ(d.cq_period_mode, 1);
}

TEST_F(DrvlibTest, ModerationStatistics)
{
    dim_sample a{1000000, 10, 1000, 0, 5}, b{1000000 + 3000000, 10 + 301, 1000 + 30001, 64, 5 + 7};
    dim_stats s{};
    dim_calc_stats(&a, &b, &s);
    EXPECT_EQ(s.ppms, 101);    // 301 in 3 ms, rounded up
    EXPECT_EQ(s.bpms, 10001);  // 30001 in 3 ms
    EXPECT_EQ(s.epms, 22);     // 64 events in 3 ms
    EXPECT_EQ(s.cpms, 3);
    EXPECT_EQ(s.cpe_ratio, 3 * 100 / 22);
    // Counters wrap modulo 2^32.
    dim_sample c{0, 0xfffffff0u, 0, 0, 0}, e{1000000, 0x10, 0, 0, 0};
    dim_calc_stats(&c, &e, &s);
    EXPECT_EQ(s.ppms, 32);
    // No time passed: nothing computed.
    dim_stats z{7, 7, 7, 7, 7};
    dim_calc_stats(&c, &c, &z);
    EXPECT_EQ(z.ppms, 7);
}

// The walk: a measurement needs 64 events; a better rate at the right edge parks the walk on
// top; ten steps without an edge park it tired. (Neither changes the profile, so no work item
// is queued.)
TEST_F(DrvlibTest, ModerationWalk)
{
    dim d{};
    d.tune_state = DIM_GOING_RIGHT;
    d.profile_ix = 4;
    u64 now = ktime_get_ns();
    dim_sample s{now, 0, 0, 0, 0};
    net_dim(&d, s);
    EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
    s = d.start_sample;
    s.event_ctr = 63;
    s.time += 1000000;
    s.byte_ctr += 100000;
    net_dim(&d, s);
    EXPECT_EQ(d.tune_state, DIM_GOING_RIGHT) << "63 events: no decision";
    EXPECT_EQ(d.prev_stats.bpms, 0);
    s.event_ctr = 64;
    net_dim(&d, s);
    EXPECT_EQ(d.tune_state, DIM_PARKING_ON_TOP) << "64 events: decided";
    EXPECT_EQ(d.profile_ix, 4);
    EXPECT_EQ(d.prev_stats.bpms, 100000);
    EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
    EXPECT_EQ(d.start_sample.event_ctr, 64);

    // After ten steps without an edge (the tired count at 10), a worse measurement turns the
    // walk and the step that follows parks it tired instead of moving.
    dim_stats prev{0, 1000, 0, 0, 0};
    dim_stats worse{0, 500, 0, 0, 0};
    // Going left with worse rates: turn right, then the step finds the machine too tired.
    d = {};
    d.tune_state = DIM_GOING_LEFT;
    d.profile_ix = 2;
    d.tired = 10;
    d.prev_stats = prev;
    d.state = DIM_MEASURE_IN_PROGRESS;
    d.start_sample = {now, 0, 0, 0, 0};
    dim_sample end{now + 1000000, 0, 500, 64, 0};
    net_dim(&d, end);
    EXPECT_EQ(d.tune_state, DIM_PARKING_TIRED);
    EXPECT_EQ(d.profile_ix, 2);
    EXPECT_EQ(d.prev_stats.bpms, worse.bpms);
    EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
}

}  // namespace

}  // namespace varnu::nettest

// TCP receive-side fixture: one zeroed TCP socket in ESTABLISHED in the initial namespace,
// with the namespace's TCP settings at their defaults and its counters cleared, receive memory
// not accounted against a protocol limit, callbacks that count their calls; and a builder of
// received segments (header, options, payload, control block) as the IPv4 receive path hands
// them over. Segments the socket sends are captured at the network layer (flags, sequence and
// acknowledgment numbers, payload length) and freed there; the timers are set up but never run,
// so a case observes what this side decided through the socket's fields, the counters and
// the segments sent.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <varnu/jiffies.h>
#include <varnu/rbtree.h>
#include <varnu/skbuff.h>
#include <varnu/timekeeping.h>
#include <varnu/byteorder.h>

#include "../../../net/ipv4/tcp_input_internal.h"

namespace varnu::tcpintest {

using bytes = std::vector<u8>;

// The callbacks receive nothing but the socket, so the counts hang off sk_user_data. They belong
// to the fixture object and start at zero for each case.
struct Calls {
    int data_ready = 0;
    int state_change = 0;
    int error_report = 0;
    int write_space = 0;
};

// Valid only while sk_user_data points at a Calls, which SetUp arranges before it installs the
// callbacks.
inline Calls* calls_of(sock* sk) { return static_cast<Calls*>(sk->sk_user_data); }

// One segment as the network layer received it from this socket.
struct Sent {
    // Sequence and acknowledgment numbers are in host order, already converted from the header.
    // The window is the raw 16-bit field, with no scaling applied.
    u32 seq = 0, ack = 0;
    u8 flags = 0;
    u16 window = 0;
    u32 payload_len = 0;
};

struct TcpIn : ::testing::Test {
    // capture_xmit is a plain function pointer in the operations table and gets no fixture
    // argument, so it finds the running case here. Set first in SetUp and cleared in TearDown; a
    // segment sent outside that span would go through a null pointer.
    static inline TcpIn* current = nullptr;
    std::vector<Sent> sent;
    tcp_sock* tp = nullptr;
    sock* sk = nullptr;
    proto prot = {};
    Calls calls;
    u64 saved_jiffies = 0;
    long live_before = 0;

    static void on_data_ready(sock* s) { calls_of(s)->data_ready++; }
    static void on_state_change(sock* s) { calls_of(s)->state_change++; }
    static void on_error_report(sock* s) { calls_of(s)->error_report++; }
    static void on_write_space(sock* s) { calls_of(s)->write_space++; }

    static void no_rx_dst(sock*, const skbuff*) {}
    static int no_rebuild(sock*) { return 0; }
    // Static because the callback has no way to reach the fixture. It outlives a case, so SetUp
    // zeroes it, as it does unhashes and destroys.
    static inline int conn_requests = 0;
    static int count_conn_request(sock*, skbuff*)
    {
        conn_requests++;
        return 0;
    }
    // Expects skb->data at the TCP header. It owns the buffer it is given: it copies what the
    // cases look at, frees the buffer and returns 0, so the sender sees a successful transmit.
    static int capture_xmit(sock*, skbuff* skb, ipv4_flow*)
    {
        const u8* th = skb->data;
        Sent p;
        p.seq = get_unaligned_be32(th + 4);
        p.ack = get_unaligned_be32(th + 8);
        p.flags = th[13];
        p.window = get_unaligned_be16(th + 14);
        // The upper four bits of byte 12 give the header length in 32-bit words. With 0x80 there
        // and skb->len 1032, the header is 8 * 4 = 32 bytes and the payload 1000.
        p.payload_len = skb->len - (th[12] >> 4) * 4u;
        current->sent.push_back(p);
        kfree_skb(skb);
        return 0;
    }
    static void no_check(sock*, skbuff*) {}
    static inline int unhashes = 0;
    static void count_unhash(sock*) { unhashes++; }
    static inline int destroys = 0;
    static void count_destroy(sock*) { destroys++; }
    s64 orphans = 0;
    static inline const inet_csk_af_ops test_af_ops = {
        .queue_xmit = capture_xmit,
        .send_check = no_check,
        .rebuild_header = no_rebuild,
        .sk_rx_dst_set = no_rx_dst,
        .conn_request = count_conn_request,
        .net_header_len = 20,
    };

    static void namespace_defaults()
    {
        // init_net is shared by the whole test program. Writing the settings again before each
        // case undoes what an earlier case changed, and clearing both counter arrays lets a case
        // compare with absolute counts.
        ipv4_net_state& v = init_net.ipv4;
        v.sysctl_tcp_adv_win_scale = 1;
        v.sysctl_tcp_app_win = 31;
        v.sysctl_tcp_moderate_rcvbuf = 1;
        v.sysctl_tcp_rmem[0] = 4096;
        v.sysctl_tcp_rmem[1] = 131072;
        v.sysctl_tcp_rmem[2] = 6291456;
        v.sysctl_tcp_wmem[0] = 4096;
        v.sysctl_tcp_wmem[1] = 16384;
        v.sysctl_tcp_wmem[2] = 4194304;
        v.sysctl_tcp_dsack = 1;
        v.sysctl_tcp_sack = 1;
        v.sysctl_tcp_stdurg = 0;
        v.sysctl_tcp_invalid_ratelimit = 125;
        v.sysctl_tcp_challenge_ack_limit = 1000;
        v.sysctl_tcp_min_rtt_wlen = 300;
        v.sysctl_tcp_comp_sack_nr = 44;
        v.sysctl_tcp_comp_sack_delay_ns = 1000000;
        v.sysctl_tcp_reordering = 3;
        v.sysctl_tcp_pacing_ss_ratio = 200;
        v.sysctl_tcp_pacing_ca_ratio = 120;
        v.sysctl_tcp_fin_timeout = 60 * HZ;
        v.sysctl_tcp_slow_start_after_idle = 1;
        memset(v.ext_counters, 0, sizeof(v.ext_counters));
        memset(v.tcp_counters, 0, sizeof(v.tcp_counters));
    }

    void SetUp() override
    {
        current = this;
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        // Taken after the buffer caches are set up, so that what they allocate is not part of the
        // difference TearDown checks.
        live_before = host::alloc_live;
        saved_jiffies = jiffies_64;
        // The monotonic clock reads 1000 s at the cases' start, as the socket's clock says.
        jiffies_64 = 1000000 - 1000 * HZ;
        timekeeping_boot_init();
        jiffies_64 = 1000000;
        namespace_defaults();
        tcp_challenge_budget_reset();
        // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up:
        // 2000 bytes would become 2048.
        void* mem = aligned_alloc(64, (sizeof(tcp_sock) + 63) & ~size_t(63));
        ASSERT_NE(mem, nullptr);
        // No constructor runs for the socket. Any field not set below is zero, and the code under
        // test meets it that way.
        memset(mem, 0, sizeof(tcp_sock));
        tp = static_cast<tcp_sock*>(mem);
        // The two pointers name the same memory; the cast relies on the sock being at the very
        // start of tcp_sock.
        sk = reinterpret_cast<sock*>(tp);
        sk->sk_net = &init_net;
        prot.unhash = count_unhash;
        prot.destroy = count_destroy;
        prot.orphan_count = &orphans;
        unhashes = 0;
        destroys = 0;
        sk->sk_prot = &prot;
        sk->sk_family = AF_INET;
        sk->sk_state = TCP_ST_ESTABLISHED;
        // The fixture's own reference. TearDown expects to find exactly this one again.
        refcount_set(&sk->sk_refcnt, 1);
        refcount_set(&sk->sk_wmem_alloc, 1);
        skb_list_init(&sk->sk_receive_queue);
        skb_list_init(&sk->sk_write_queue);
        skb_list_init(&sk->sk_error_queue);
        sk->sk_rcvbuf = 131072;
        sk->sk_sndbuf = 16384;
        sk->sk_rcvlowat = 1;
        sk->sk_user_data = &calls;
        sk->sk_data_ready = on_data_ready;
        sk->sk_state_change = on_state_change;
        sk->sk_error_report = on_error_report;
        sk->sk_write_space = on_write_space;
        sk->sk_max_pacing_rate = ~0u;
        hrtimer_init(&tp->sack_compress_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE | HRTIMER_PINNED | HRTIMER_SOFT);
        hrtimer_init(&tp->pace_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_ABSOLUTE | HRTIMER_PINNED | HRTIMER_SOFT);
        list_init(&tp->sent_time_order);
        sk->tcp_rtx_queue = RB_ROOT;
        // The handlers are empty, but the timers can still be armed and stopped, so a case can
        // look at whether one is pending and for when.
        timer_setup(&inet_csk(sk)->retransmit_timer, [](wheel_timer*) {}, 0);
        timer_setup(&inet_csk(sk)->delack_timer, [](wheel_timer*) {}, 0);
        timer_setup(&sk->sk_timer, [](wheel_timer*) {}, 0);

        inet_connection_sock* icsk = inet_csk(sk);
        icsk->rto_jiffies = HZ;
        icsk->af_ops = &test_af_ops;
        icsk->cong_ops = &tcp_reno;
        conn_requests = 0;
        icsk->ack_rcv_mss = 1000;
        tp->advertised_mss = 1460;
        tp->cur_mss = 1460;
        tp->seg_hdr_bytes = 20;
        tp->rcv_window = 65535;
        tp->rcv_window_clamp = 65535;
        tp->rcv_window_ceiling = 65535;
        tp->cong_window = 10;
        tp->cong_window_clamp = ~0u;
        tp->slow_start_thresh = 0x7fffffff;
        tp->rtt_dev = 1000000;
        // 1000 s in microseconds, the same moment the monotonic clock was given above. The two
        // must agree, or intervals measured from this stamp would be off.
        tp->clock_us = 1000000000;
        // The largest value stands for no RTT sample yet: any real sample is smaller and becomes
        // the minimum.
        minmax_reset(&tp->rtt_floor, u32(jiffies), ~0u);
        // The receive side goes first, because set_send copies rcv_next into snd_wnd_seq.
        set_receive(5000);
        set_send(9000);
    }

    void TearDown() override
    {
        hrtimer_cancel(&tp->sack_compress_timer);
        hrtimer_cancel(&tp->pace_timer);
        // The socket's timers are stopped before the count is read, since a pending one holds a
        // reference that would look like a leak.
        sk_stop_timer(sk, &inet_csk(sk)->retransmit_timer);
        sk_stop_timer(sk, &inet_csk(sk)->delack_timer);
        sk_stop_timer(sk, &sk->sk_timer);
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u) << "a reference was left behind";
        // Freeing the queued buffers gives back the receive memory they were charged for, so the
        // charge is checked only after this, and the socket is freed last because that release
        // still touches it.
        skb_rbtree_free_all(&tp->ooo_tree);
        skb_queue_purge(&sk->sk_receive_queue);
        skb_queue_purge(&sk->sk_write_queue);
        EXPECT_EQ(sk_rmem_alloc_get(sk), 0) << "receive memory still charged";
        free(tp);
        current = nullptr;
        jiffies_64 = saved_jiffies;
        // Buffers held back by the caches would count as live, so the caches are reset before the
        // leak checks.
        host::skb_caches_reset(false);
        EXPECT_EQ(host::alloc_live, live_before) << "buffers leaked";
        EXPECT_EQ(host::pages_live(), 0) << "pages leaked";
    }

    // Next expected byte from the peer, with the advertised window anchored there.
    void set_receive(u32 rcv_nxt)
    {
        // With all three equal, nothing is waiting to be read and the window starts at the next
        // byte. From 5000 with a window of 65535, the right edge is 70535.
        tp->rcv_next = tp->rcv_read_seq = tp->rcv_wnd_base = rcv_nxt;
    }
    void set_send(u32 snd_una)
    {
        // With all three equal, nothing is in flight and nothing waits to be sent.
        tp->snd_unacked = tp->snd_next = tp->snd_write_end = snd_una;
        tp->snd_wnd_seq = tp->rcv_next;  // the peer's segment that gave the window
        tp->snd_window = tp->peer_window_max = 65535;
    }
    void sack_on() { tp->peer_opts.sack_bits = 1; }
    u32 ext(tcp_ext_counter c) const { return tcp_ext_counter_read(&init_net, c); }
    // Moves the tick count and nothing else: a timer whose time has passed does not fire.
    void advance(u32 ticks) { jiffies_64 += ticks; }

    // A received segment as TCP takes it: data at the TCP header, control block filled.
    struct Seg {
        // The default ack of 0 is rarely what a socket sending from 9000 accepts; data() fills in
        // the current one.
        u32 seq = 0;
        u32 ack = 0;
        u8 flags = TCPHDR_ACK;
        u16 window = 0xffff;
        u16 urg = 0;
        bytes options;
        bytes payload;
        u8 dsfield = 0;
    };
    skbuff* make(const Seg& s)
    {
        // The options must come padded to a multiple of four, at most 40 bytes, because the header
        // length is stored as a word count in four bits. With 12 bytes of options hlen is 32, and
        // byte 12 becomes 8 << 4 = 0x80.
        u32 hlen = 20 + u32(s.options.size());
        // Room behind the data, as a driver's buffers have: later segments may be merged in.
        skbuff* skb = alloc_skb(64 + hlen + u32(s.payload.size()) + 2048, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve_room(skb, 64);
        skb_reset_transport_header(skb);
        u8* h = skb_put(skb, hlen);
        memset(h, 0, hlen);
        put_unaligned_be32(s.seq, h + 4);
        put_unaligned_be32(s.ack, h + 8);
        h[12] = u8((hlen / 4) << 4);
        h[13] = s.flags;
        put_unaligned_be16(s.window, h + 14);
        put_unaligned_be16(s.urg, h + 18);
        if (!s.options.empty())
            memcpy(h + 20, s.options.data(), s.options.size());
        if (!s.payload.empty())
            memcpy(skb_put(skb, u32(s.payload.size())), s.payload.data(), s.payload.size());
        // The checksum field stays zero; this mark says it was already verified, so the receive
        // path does not reject the segment.
        skb->hdr.ip_summed = CSUM_UNNECESSARY;
        memset(skb->control, 0, sizeof(skb->control));
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        cb->seq_start = s.seq;
        // SYN and FIN each take one sequence number. 1000 bytes at 5000 with FIN end at 6001.
        cb->seq_end = s.seq + u32(s.payload.size()) + ((s.flags & TCPHDR_SYN) ? 1 : 0) + ((s.flags & TCPHDR_FIN) ? 1 : 0);
        cb->ack_num = s.ack;
        cb->hdr_flags = s.flags;
        cb->dsfield = s.dsfield;
        return skb;
    }
    // A data segment of `len` bytes at `seq` (bytes `seq & 0xff` upward).
    skbuff* data(u32 seq, u32 len, u8 flags = TCPHDR_ACK)
    {
        // Each byte's value follows from its sequence number, so after trimming or merging a case
        // can tell from the bytes which part was kept.
        Seg s;
        s.seq = seq;
        // Acknowledges nothing new, so the segment tests the receive side without moving the send
        // side.
        s.ack = tp->snd_unacked;
        s.flags = flags;
        s.payload.resize(len);
        for (u32 i = 0; i < len; i++)
            s.payload[i] = u8(seq + i);
        return make(s);
    }

    std::vector<std::pair<u32, u32>> ooo_ranges() const
    {
        // Walks from the leftmost node, so the ranges come in the tree's order, one per buffer:
        // neighbours that were not merged appear separately.
        std::vector<std::pair<u32, u32>> r;
        for (rb_node* n = rb_first(&tp->ooo_tree); n; n = rb_next(n))
            r.push_back({TCP_SKB_CB(rb_to_skb(n))->seq_start, TCP_SKB_CB(rb_to_skb(n))->seq_end});
        return r;
    }
    std::vector<std::pair<u32, u32>> sack_blocks() const
    {
        // Kept in the order the socket holds them, not sorted by sequence, so a case can also
        // check which block comes first.
        std::vector<std::pair<u32, u32>> r;
        for (u32 i = 0; i < tp->peer_opts.sack_out_count; i++)
            r.push_back({tp->sack_out[i].start_seq, tp->sack_out[i].end_seq});
        return r;
    }
    // The bytes of the receive queue in order, as a reader would see them from the start.
    bytes queued_bytes() const
    {
        bytes out;
        // The list is circular and ends at the queue head itself, which is compared as if it were
        // a buffer. skb_copy_bits is used because part of the data may lie in pages, outside the
        // linear area.
        for (skbuff* skb = sk->sk_receive_queue.next; skb != reinterpret_cast<const skbuff*>(&sk->sk_receive_queue);
             skb = skb->next) {
            bytes part(skb->len);
            EXPECT_EQ(skb_copy_bits(skb, 0, part.data(), int(skb->len)), 0);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
};

using range = std::pair<u32, u32>;

}  // namespace varnu::tcpintest

// A TCP socket made by hand for the timer, retransmission and small-queue cases: allocated
// through the socket layer with a protocol record of the fixture's, in ESTABLISHED with an RTO
// of one second, its wheel timers set up with TCP's handlers and its high-resolution timers by
// tcp_timers_init, the namespace's default congestion control, the namespace's TCP settings at
// their defaults and its counters cleared. The monotonic clock runs with jiffies and reads
// 1000 s at the start. The family operations are the fixture's: rebuilding the header fails,
// so that a retransmission stops before any segment is built, and a segment sent otherwise (an
// ACK) is counted in `segments_sent` and freed. Destroying the socket is counted in
// `destroy_calls`. Buffers made by `queue_sent` sit on the retransmission tree and
// `sent_time_order`; `queue_unsent` appends to the write queue; both charge the queued write
// memory. At the end of a case every timer is stopped, every buffer freed, and the socket must
// hold no reference but the fixture's.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>

#include <cstring>
#include <optional>
#include <string>

#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/ipv4_proc.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <varnu/bottom_half.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/timekeeping.h>

namespace tcptimertest {

using namespace varnu;

inline int error_reports;  // calls of the socket's error-report callback
inline int mtu_reduced_calls;
inline int destroy_calls;    // calls of the protocol's destroy operation
inline s64 orphans;          // the protocol's orphan counter
inline int segments_sent;    // segments handed to the network layer
inline u8 last_sent_flags;   // the header flags of the last of them

inline void note_error_report(sock*) { error_reports++; }
inline int rebuild_fails(sock*) { return -EHOSTUNREACH; }
inline void note_mtu_reduced(sock*) { mtu_reduced_calls++; }
inline void no_checksum(sock*, skbuff*) {}
inline void note_destroy(sock*) { destroy_calls++; }
// The network layer takes the segment: it is noted and freed.
inline int note_and_free(sock*, skbuff* skb, ipv4_flow*)
{
    segments_sent++;
    last_sent_flags = skb->data[13];
    kfree_skb(skb);
    return 0;
}

inline const inet_csk_af_ops fixture_af_ops = {
    .queue_xmit = note_and_free,
    .send_check = no_checksum,
    .rebuild_header = rebuild_fails,
    .mtu_reduced = note_mtu_reduced,
};

// The namespace's TCP extended counter of that /proc/net/netstat name.
inline u32 ext(const char* name)
{
    for (const snmp_counter_name* n = tcp_ext_counter_names; n->name; n++)
        if (!strcmp(n->name, name))
            return init_net.ipv4.ext_counters[n->position];
    ADD_FAILURE() << "no counter " << name;
    return 0;
}

struct TcpTimerTest : ::testing::Test {
    static inline proto fixture_prot = [] {
        proto p{};
        p.obj_size = sizeof(tcp_sock);
        p.unhash = inet_unhash;  // closing unhashes; the fixture's socket never was hashed
        p.destroy = note_destroy;
        p.orphan_count = &orphans;
        strcpy(p.name, "TCPTIMERTEST");
        return p;
    }();

    std::string log;
    std::optional<host::console_capture> capture;
    sock* sk = nullptr;
    tcp_sock* tp = nullptr;
    inet_connection_sock* icsk = nullptr;

    void SetUp() override
    {
        capture.emplace(&log);
        skbuff_caches_init();
        preempt_count_set(0);
        local_irq_enable();
        // The monotonic clock counts ticks from 250000 ticks before the cases' start, so that it
        // reads 1000 s there: what the socket's clocks say (`set_ms` below) is what refreshing
        // them reads, and `advance` moves both alike.
        jiffies = 1000000 - 250000;
        timekeeping_boot_init();
        jiffies = 1000000;
        ASSERT_EQ(ktime_get_ns(), 1000000ull * 1000000);
        error_reports = 0;
        mtu_reduced_calls = 0;
        segments_sent = 0;
        destroy_calls = 0;
        orphans = 0;
        last_sent_flags = 0;
        memset(init_net.ipv4.ext_counters, 0, sizeof(init_net.ipv4.ext_counters));
        memset(init_net.ipv4.tcp_counters, 0, sizeof(init_net.ipv4.tcp_counters));
        ipv4_net_state& v = init_net.ipv4;
        v.sysctl_tcp_syn_retries = 6;
        v.sysctl_tcp_synack_retries = 5;
        v.sysctl_tcp_retries1 = 3;
        v.sysctl_tcp_retries2 = 15;
        v.sysctl_tcp_orphan_retries = 0;
        v.sysctl_tcp_keepalive_time = 7200 * 250;
        v.sysctl_tcp_keepalive_intvl = 75 * 250;
        v.sysctl_tcp_keepalive_probes = 9;
        v.sysctl_tcp_fin_timeout = 60 * 250;
        v.sysctl_tcp_thin_linear_timeouts = 0;
        v.sysctl_tcp_early_retrans = 3;
        v.sysctl_tcp_mtu_probing = 0;
        v.sysctl_tcp_limit_output_bytes = 1048576;
        v.sysctl_tcp_retrans_collapse = 1;
        v.sysctl_tcp_ecn_fallback = 1;
        v.sysctl_tcp_min_tso_segs = 2;

        sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &fixture_prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_error_report = note_error_report;
        sk->tcp_rtx_queue = RB_ROOT;
        sk->sk_pacing_shift = 10;
        tp = tcp_sk(sk);
        icsk = inet_csk(sk);
        // What the connection layer's set-up of the three wheel timers leaves.
        timer_setup(&icsk->retransmit_timer, tcp_xmit_timer_expire, 0);
        timer_setup(&icsk->delack_timer, tcp_delack_expire, 0);
        timer_setup(&sk->sk_timer, tcp_keepalive_expire, 0);
        tcp_timers_init(sk);
        list_init(&tp->small_queue_link);
        list_init(&tp->sent_time_order);
        icsk->af_ops = &fixture_af_ops;
        // The namespace's default congestion control, as a new TCP socket gets it (Reno when
        // no other is the default).
        tcp_cong_assign_default(sk);
        icsk->rto_jiffies = TCP_TIMEOUT_INIT;
        tp->cong_window = 10;
        tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
        sk->sk_state = TCP_ST_ESTABLISHED;
        tp->last_ack_rcvd_jiffies = u32(jiffies);
        icsk->ack_last_rcv = u32(jiffies);
        set_ms(1000000);
    }

    void TearDown() override
    {
        sk_stop_timer(sk, &icsk->retransmit_timer);
        sk_stop_timer(sk, &icsk->delack_timer);
        sk_stop_timer(sk, &sk->sk_timer);
        if (hrtimer_cancel(&tp->pace_timer))
            sock_put(sk);
        if (hrtimer_cancel(&tp->sack_compress_timer))
            sock_put(sk);
        while (skbuff* skb = tcp_rtx_queue_head(sk)) {
            rb_erase(skb_rbnode(skb), &sk->tcp_rtx_queue);
            list_unlink_init(&skb->tcp_tsorted_link);
            skb->tcp_tsorted_link = {nullptr, nullptr};
            kfree_skb(skb);
        }
        skb_queue_purge(&sk->sk_write_queue);
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u) << "a timer or a deferral still holds the socket";
        EXPECT_EQ(sk->sk_tsq_flags & TCP_DEFERRED_ALL, 0u);
        sock_put(sk);
        capture.reset();
    }

    // A new socket for the next row of a table.
    void fresh()
    {
        TearDown();
        SetUp();
    }

    // The socket's cached clocks, as `tcp_clock_refresh` would leave them at `ms`. Only for
    // `ms` = 1000000 + 4 × (jiffies - 1000000) does a refresh read the same.
    void set_ms(u64 ms)
    {
        tp->clock_us = ms * 1000;
        tp->clock_cache_ns = ms * 1000000;
    }
    // Time passes: jiffies and the socket's clocks move together.
    void advance(u32 ticks)
    {
        jiffies += ticks;
        set_ms(tp->clock_us / 1000 + u64(ticks) * 4);
    }

    skbuff* make_buffer(u32 seq, u32 len, u8 flags = TCPHDR_ACK)
    {
        skbuff* skb = alloc_skb(len + MAX_TCP_HEADER_ROOM, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve_room(skb, MAX_TCP_HEADER_ROOM);
        if (len)
            memset(skb_put(skb, len), 0x5a, len);
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        cb->seq_start = seq;
        cb->seq_end = seq + len + ((flags & TCPHDR_SYN) ? 1 : 0) + ((flags & TCPHDR_FIN) ? 1 : 0);
        cb->gso_count = 1;
        cb->hdr_flags = flags;
        return skb;
    }

    // A sent buffer: on the retransmission tree (in sequence order) and at the end of
    // `sent_time_order`, counted in flight, with departure time `stamp_ns`.
    skbuff* queue_sent(u32 seq, u32 len, u8 tags = 0, u64 stamp_ns = 0)
    {
        skbuff* skb = make_buffer(seq, len);
        TCP_SKB_CB(skb)->sack_tags = tags;
        skb->stamp = stamp_ns;
        rb_node** link = &sk->tcp_rtx_queue.node;
        rb_node* parent = nullptr;
        while (*link) {
            parent = *link;
            link = seq_before(seq, TCP_SKB_CB(rb_to_skb(parent))->seq_start) ? &parent->rb_left : &parent->rb_right;
        }
        rb_link_node(skb_rbnode(skb), parent, link);
        rb_insert_color(skb_rbnode(skb), &sk->tcp_rtx_queue);
        list_init(&skb->tcp_tsorted_link);
        list_push_back(&skb->tcp_tsorted_link, &tp->sent_time_order);
        sk->sk_wmem_queued += s32(skb->true_size);
        tp->segs_in_flight++;
        if (tags & SEG_LOST)
            tp->segs_lost_out++;
        if (tags & SEG_RETRANS)
            tp->segs_retrans_out++;
        if (tags & SEG_SACKED)
            tp->segs_sacked_out++;
        return skb;
    }

    skbuff* queue_unsent(u32 seq, u32 len)
    {
        skbuff* skb = make_buffer(seq, len);
        skb_queue_tail(&sk->sk_write_queue, skb);
        sk->sk_wmem_queued += s32(skb->true_size);
        return skb;
    }

    bool retransmit_timer_armed() const { return timer_pending(&icsk->retransmit_timer); }
    // Jiffies from now until the retransmit timer's event.
    long event_in() const { return long(icsk->event_due_jiffies - u32(jiffies)); }
};

}  // namespace tcptimertest

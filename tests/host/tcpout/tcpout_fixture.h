// A TCP socket on its own, without tables or routes unless a case adds one: the record zeroed
// and given what the transmit side reads, address-family operations that capture every packet
// handed to the network layer (header, options, payload length, GSO fields) and answer with a
// result the case chooses, and helpers that queue data buffers as the send path would.
// Every case starts from the namespace's TCP defaults and frees what it queued.
#pragma once

#include <gtest/gtest.h>

#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <net/sock.h>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_skb.h>
#include <varnu/jiffies.h>
#include <varnu/mm.h>
#include <varnu/netdev_path.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/byteorder.h>

#include <cstdlib>
#include <vector>

namespace tcpouttest {

using namespace varnu;
using bytes = std::vector<u8>;

// One packet as the network layer received it.
struct sent_packet {
    u16 sport = 0, dport = 0;
    u32 seq = 0, ack = 0;
    unsigned header_len = 0;
    u8 flags = 0;
    u16 window = 0;
    u16 urg_ptr = 0;
    bytes options;
    u32 payload_len = 0;
    u16 gso_segs = 0, gso_size = 0;
    u32 gso_type = 0;
    u8 tos = 0;
    bool pure_ack_destructor = false;
};

inline u32 word(const bytes& b, size_t at) { return get_unaligned_be32(&b[at]); }

class TcpOut : public ::testing::Test {
protected:
    static TcpOut* current;

    tcp_sock* tp = nullptr;
    sock* sk = nullptr;
    proto prot{};
    unsigned long memory_pressure = 0;
    inet_csk_af_ops af{};
    std::vector<sent_packet> sent;
    int xmit_result = 0;
    int checks = 0;
    long live_before = 0;

    static int capture_xmit(sock* s, skbuff* skb, ipv4_flow* fl)
    {
        (void)fl;
        TcpOut* t = current;
        sent_packet p;
        const u8* th = skb->data;
        p.sport = get_unaligned_be16(th);
        p.dport = get_unaligned_be16(th + 2);
        p.seq = get_unaligned_be32(th + 4);
        p.ack = get_unaligned_be32(th + 8);
        p.header_len = (th[12] >> 4) * 4u;
        p.flags = th[13];
        p.window = get_unaligned_be16(th + 14);
        p.urg_ptr = get_unaligned_be16(th + 18);
        p.options.assign(th + 20, th + p.header_len);
        p.payload_len = skb->len - p.header_len;
        p.gso_segs = skb_shinfo(skb)->gso_segs;
        p.gso_size = skb_shinfo(skb)->gso_size;
        p.gso_type = skb_shinfo(skb)->gso_type;
        p.tos = inet_sk(s)->tos;
        p.pure_ack_destructor = skb->destructor == __sock_wfree;
        t->sent.push_back(p);
        kfree_skb(skb);
        return t->xmit_result;
    }
    static void count_check(sock*, skbuff*) { current->checks++; }
    static void enter_pressure(sock*) { current->memory_pressure = 1; }
    static int rebuild_ok(sock*) { return 0; }

    void SetUp() override
    {
        current = this;
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        live_before = host::alloc_live;
        jiffies = 100000;
        net_defaults();

        prot.memory_pressure = &memory_pressure;
        prot.enter_memory_pressure = enter_pressure;
        af.queue_xmit = capture_xmit;
        af.send_check = count_check;
        af.rebuild_header = rebuild_ok;
        af.net_header_len = 20;

        void* mem = aligned_alloc(alignof(tcp_sock), (sizeof(tcp_sock) + alignof(tcp_sock) - 1) & ~(alignof(tcp_sock) - 1));
        memset(mem, 0, sizeof(tcp_sock));
        tp = static_cast<tcp_sock*>(mem);
        sk = reinterpret_cast<sock*>(tp);
        sk->sk_net = &init_net;
        sk->sk_prot = &prot;
        sk->sk_state = TCP_ST_ESTABLISHED;
        refcount_set(&sk->sk_refcnt, 1);
        refcount_set(&sk->sk_wmem_alloc, 1);
        skb_list_init(&sk->sk_write_queue);
        sk->sk_sndbuf = 1 << 20;
        sk->sk_rcvbuf = 131072;
        sk->sk_gso_max_size = 65536;
        sk->sk_gso_max_segs = 64;
        sk->sk_pacing_shift = 10;
        sk->sk_pacing_rate = ~0u;
        sk->sk_allocation = GFP_KERNEL;
        sk->sk_dport = cpu_to_be16(80);
        inet_sk(sk)->source_port = cpu_to_be16(40000);
        list_init(&tp->sent_time_order);
        sk->tcp_rtx_queue = RB_ROOT;
        tcp_timers_init(sk);  // the retransmit, delayed-ACK, keepalive, pacing and SACK timers TCP uses
        inet_connection_sock* icsk = inet_csk(sk);
        icsk->af_ops = &af;
        icsk->cong_ops = &tcp_reno;  // what every socket starts with
        icsk->rto_jiffies = 250;
        icsk->ack_ato = 10;
        tp->cong_window = 10;
        tp->cong_window_clamp = ~0u;
        tp->slow_start_thresh = 0x7fffffff;
        tp->cur_mss = 1000;
        tp->seg_hdr_bytes = 20;
        tp->advertised_mss = 1460;
        tp->peer_opts.mss_peer_clamp = 1460;
        tp->snd_window = 1 << 20;
        tp->rcv_window = 65535;
        tp->rcv_window_clamp = 65535;
        tp->rcv_window_ceiling = 65535;
        icsk->ack_rcv_mss = 536;
        set_seq(1000);
    }

    void TearDown() override
    {
        // A pending timer holds a socket reference; none may fire after the record is freed.
        inet_csk_clear_xmit_timers(sk);
        if (hrtimer_try_to_cancel(&tp->pace_timer) == 1)
            __sock_put(sk);
        if (hrtimer_try_to_cancel(&tp->sack_compress_timer) == 1)
            __sock_put(sk);
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u) << "a reference was left behind";
        drop_write_queue();
        drop_rtx_queue();
        free(tp);
        current = nullptr;
        host::alloc_fail_after = -1;
        host::skb_caches_reset(false);
        EXPECT_EQ(host::alloc_live, live_before) << "buffers leaked";
        EXPECT_EQ(host::pages_live(), 0) << "pages leaked";
    }

    static void net_defaults()
    {
        ipv4_net_state& v = init_net.ipv4;
        v.sysctl_tcp_timestamps = 1;
        v.sysctl_tcp_window_scaling = 1;
        v.sysctl_tcp_sack = 1;
        v.sysctl_tcp_ecn = 2;
        v.sysctl_tcp_mtu_probing = 0;
        v.sysctl_tcp_base_mss = 1024;
        v.sysctl_tcp_min_snd_mss = 48;
        v.sysctl_tcp_mtu_probe_floor = 48;
        v.sysctl_tcp_probe_threshold = 8;
        v.sysctl_tcp_probe_interval = 600;
        v.sysctl_tcp_workaround_signed_windows = 0;
        v.sysctl_tcp_adv_win_scale = 1;
        v.sysctl_tcp_rmem[0] = 4096;
        v.sysctl_tcp_rmem[1] = 131072;
        v.sysctl_tcp_rmem[2] = 6291456;
        v.sysctl_tcp_min_tso_segs = 2;
        v.sysctl_tcp_tso_win_divisor = 3;
        v.sysctl_tcp_slow_start_after_idle = 1;
        v.sysctl_tcp_notsent_lowat = 0xffffffffu;
        v.sysctl_tcp_limit_output_bytes = 1048576;
        memset(v.tcp_counters, 0, sizeof(v.tcp_counters));
        memset(v.ext_counters, 0, sizeof(v.ext_counters));
    }

    // All sequence numbers start at `seq`: nothing sent, nothing queued.
    void set_seq(u32 seq)
    {
        tp->snd_unacked = tp->snd_next = tp->snd_write_end = tp->snd_small_end = tp->snd_urg_ptr = seq;
        tp->snd_pushed_end = seq;
    }

    // A data buffer of `len` bytes appended to the write queue, as the send path queues it.
    skbuff* queue_data(u32 len, u8 flags = TCPHDR_ACK)
    {
        skbuff* skb = alloc_skb_fclone(MAX_TCP_HEADER_ROOM + len, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve_room(skb, MAX_TCP_HEADER_ROOM);
        u8* d = skb_put(skb, len);
        for (u32 i = 0; i < len; i++)
            d[i] = u8(i * 7 + 1);
        init_data_cb(skb, flags, len);
        skb_queue_tail(&sk->sk_write_queue, skb);
        sk->sk_wmem_queued += s32(skb->true_size);
        return skb;
    }
    void init_data_cb(skbuff* skb, u8 flags, u32 len)
    {
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        memset(cb, 0, sizeof(*cb));
        list_init(tcp_sent_link(skb));
        cb->seq_start = tp->snd_write_end;
        cb->seq_end = cb->seq_start + len + ((flags & TCPHDR_FIN) ? 1 : 0);
        cb->hdr_flags = flags;
        skb->hdr.ip_summed = CSUM_PARTIAL;
        tp->snd_write_end = cb->seq_end;
    }
    // A buffer whose data is all in page fragments of the given sizes.
    skbuff* queue_paged(std::vector<u32> frags, u8 flags = TCPHDR_ACK)
    {
        skbuff* skb = alloc_skb_fclone(MAX_TCP_HEADER_ROOM, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve_room(skb, MAX_TCP_HEADER_ROOM);
        u32 len = 0;
        for (u32 size : frags) {
            page* p = alloc_page(GFP_KERNEL);
            skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, p, 0, int(size), 4096);
            len += size;
        }
        init_data_cb(skb, flags, len);
        skb_queue_tail(&sk->sk_write_queue, skb);
        sk->sk_wmem_queued += s32(skb->true_size);
        return skb;
    }

    // The link shares its words with the route and the destructor: cleared before a free.
    static void clear_sent_link(skbuff* skb)
    {
        skb->dst_ref = 0;
        skb->destructor = nullptr;
    }

    void drop_write_queue()
    {
        for (skbuff* s : write_queue())
            clear_sent_link(s);
        skb_queue_purge(&sk->sk_write_queue);
    }
    void drop_rtx_queue()
    {
        for (skbuff* s : rtx_queue())
            clear_sent_link(s);
        skb_rbtree_free_all(&sk->tcp_rtx_queue);
        sk->tcp_rtx_queue = RB_ROOT;
        list_init(&tp->sent_time_order);
        tp->sack_highest = nullptr;
        tp->segs_in_flight = 0;
    }

    std::vector<skbuff*> write_queue() const
    {
        std::vector<skbuff*> v;
        for (skbuff* s = sk->sk_write_queue.next; s != reinterpret_cast<skbuff*>(&sk->sk_write_queue); s = s->next)
            v.push_back(s);
        return v;
    }
    std::vector<skbuff*> rtx_queue() const
    {
        std::vector<skbuff*> v;
        for (rb_node* n = rb_first(&sk->tcp_rtx_queue); n; n = rb_next(n))
            v.push_back(rb_to_skb(n));
        return v;
    }

    static u32 ext(tcp_ext_counter c) { return tcp_ext_counter_read(&init_net, c); }
};

inline TcpOut* TcpOut::current = nullptr;

}  // namespace tcpouttest

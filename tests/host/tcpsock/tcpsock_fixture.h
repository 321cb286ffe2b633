// TCP sockets made as bare records for the socket calls: a TCP-sized object from the socket
// layer with a test protocol whose table operations only count, given the state a case sets
// (queues of received buffers built here), and released at the end of every case with its
// queues purged. Cases read the namespace's counters as differences.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_skb.h>

#include <cstring>
#include <vector>

#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/iov_iter.h>
#include <varnu/net.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>

#include "../../../net/ipv4/tcp_calls_internal.h"

namespace varnu::tcpsocktest {

struct test_protocol {
    static inline int unhash_calls = 0;
    static void unhash(sock*) { unhash_calls++; }
    static bool memory_free(const sock*, int) { return true; }
    static inline proto prot = [] {
        proto p{};
        p.unhash = unhash;
        p.disconnect = tcp_disconnect;
        p.stream_memory_free = memory_free;
        p.obj_size = sizeof(tcp_sock);
        strcpy(p.name, "TCPTEST");
        return p;
    }();
};

// The family operations of the test sockets: a segment handed to the network layer is noted
// (its header flags) and freed, and no checksum is computed.
struct test_family {
    static inline std::vector<u8> sent_flags;
    static void no_checksum(sock*, skbuff*) {}
    static int note_and_free(sock*, skbuff* skb, ipv4_flow*)
    {
        sent_flags.push_back(skb->data[13]);
        kfree_skb(skb);
        return 0;
    }
    static inline const inet_csk_af_ops ops = [] {
        inet_csk_af_ops o{};
        o.queue_xmit = note_and_free;
        o.send_check = no_checksum;
        o.net_header_len = 20;
        return o;
    }();
};

// Buffers and pages from a fresh arena for every case, and a leak check at its end.
class SkbTest : public ::testing::Test {
protected:
    long live_before = 0;

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        live_before = host::alloc_live;
    }
    void TearDown() override
    {
        host::skb_caches_reset(false);
        EXPECT_EQ(host::alloc_live, live_before) << "allocations leaked";
        EXPECT_EQ(host::pages_live(), 0) << "pages leaked";
    }
};

class TcpSockTest : public SkbTest {
protected:
    sock* sk = nullptr;
    tcp_sock* tp = nullptr;

    void SetUp() override
    {
        SkbTest::SetUp();
        sk = sk_alloc(&init_net, 2, GFP_KERNEL, &test_protocol::prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_type = 1;  // a stream socket
        tp = tcp_sk(sk);
        // The timers and lists a new TCP socket gets: sending and closing arm the wheel timers.
        tcp_timers_init(sk);
        list_init(&tp->small_queue_link);
        list_init(&tp->sent_time_order);
        inet_csk(sk)->af_ops = &test_family::ops;
        test_family::sent_flags.clear();
        sk->sk_state = TCP_ST_ESTABLISHED;
        tp->cur_mss = 1000;
        tp->rcv_window = 65535;
        sk->sk_rcvlowat = 1;
        test_protocol::unhash_calls = 0;
    }

    void TearDown() override
    {
        inet_csk_clear_xmit_timers(sk);
        if (hrtimer_cancel(&tp->pace_timer))
            __sock_put(sk);
        if (hrtimer_cancel(&tp->sack_compress_timer))
            __sock_put(sk);
        skb_queue_purge(&sk->sk_receive_queue);
        tcp_purge_send_queues(sk);  // queued buffers hold a send-time link, not a destructor
        sk->sk_forward_alloc = 0;
        sk->sk_wmem_queued = 0;
        sock_put(sk);
        rcu_barrier();
        SkbTest::TearDown();
    }

    // A received buffer of `len` payload bytes at `seq` (with FIN when asked) on the
    // receive queue; the receive sequence moves past it.
    skbuff* receive(u32 seq, const std::vector<u8>& payload, bool fin = false)
    {
        skbuff* skb = alloc_skb(unsigned(payload.size()) + 64, GFP_KERNEL);
        skb_reserve_room(skb, 32);
        if (!payload.empty())
            memcpy(skb_put(skb, unsigned(payload.size())), payload.data(), payload.size());
        memset(skb->control, 0, sizeof(skb->control));
        TCP_SKB_CB(skb)->seq_start = seq;
        TCP_SKB_CB(skb)->seq_end = seq + u32(payload.size()) + (fin ? 1 : 0);
        TCP_SKB_CB(skb)->hdr_flags = TCPHDR_ACK | (fin ? TCPHDR_FIN : 0);
        skb_queue_tail(&sk->sk_receive_queue, skb);
        tp->rcv_next = TCP_SKB_CB(skb)->seq_end;
        if (fin)
            sock_set_flag(sk, SOCK_DONE);
        return skb;
    }

    static std::vector<u8> bytes_of(const char* s) { return std::vector<u8>(s, s + strlen(s)); }

    // Reads into a buffer of `len` bytes: the result and what arrived.
    int read(std::vector<u8>* out, size_t len, int flags = 0x40 /* non-blocking */)
    {
        out->assign(len, 0);
        iovec iov{out->data(), len};
        msg_header msg{};
        iov_iter_init(&msg.msg_iter, ITER_DIR_IN, &iov, 1, len);
        int addr_len = 0;
        int n = tcp_recvmsg(sk, &msg, len, 1, flags, &addr_len);
        out->resize(n > 0 ? size_t(n) : 0);
        return n;
    }

    u32 ext(unsigned index) const { return init_net.ipv4.ext_counters[index]; }
};

}  // namespace varnu::tcpsocktest

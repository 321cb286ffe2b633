// The layouts other parts of the system and user space depend on: the per-segment block in a
// buffer's control area, the user-visible connection-information record, the state numbers,
// the records that share the common socket header with full sockets.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/ipv4_proc.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_states.h>
#include <uapi/varnu/tcp.h>

namespace varnu {
namespace {

// TCP keeps its per-segment state in the generic control area of the buffer, so the block may use
// no more room than that array has, or a write to its last fields would run into other members of
// the buffer. Each offset is fixed on its own, so a failure names the field that moved.
TEST(TcpRecords, SegmentBlockFitsTheControlAreaWithItsSecondHalfAt24)
{
    EXPECT_LE(sizeof(tcp_seg_cb), sizeof(skbuff::control));
    EXPECT_EQ(offsetof(tcp_seg_cb, seq_start), 0u);
    EXPECT_EQ(offsetof(tcp_seg_cb, seq_end), 4u);
    EXPECT_EQ(offsetof(tcp_seg_cb, tw_isn_hint), 8u);
    EXPECT_EQ(offsetof(tcp_seg_cb, hdr_flags), 12u);
    EXPECT_EQ(offsetof(tcp_seg_cb, sack_tags), 13u);
    EXPECT_EQ(offsetof(tcp_seg_cb, dsfield), 14u);
    EXPECT_EQ(offsetof(tcp_seg_cb, ack_num), 16u);
    EXPECT_EQ(offsetof(tcp_seg_cb, header_cb), 24u);
    EXPECT_EQ(offsetof(tcp_seg_cb, tx.tx_delivered), 28u);
    EXPECT_EQ(offsetof(tcp_seg_cb, tx.tx_phase_first_us), 32u);
    EXPECT_EQ(offsetof(tcp_seg_cb, tx.tx_delivered_at_us), 40u);
    // The shared word: the write queue's segment count and size overlay the TIME-WAIT ISN hint.
    tcp_seg_cb cb{};
    // No byte of this value is zero. Clearing the segment count and the segment size brings the
    // whole word to zero only if those two fields together cover all four bytes. It also shows the
    // cost of sharing: writing either field on a buffer whose hint is still needed destroys the
    // hint.
    cb.tw_isn_hint = 0x12345678;
    cb.gso_count = 0;
    cb.gso_mss = 0;
    EXPECT_EQ(cb.tw_isn_hint, 0u);
}

TEST(TcpRecords, ConnectionInformationIs232BytesAtTheStatedOffsets)
{
    // The total size is checked along with the offsets because a field added at the end moves none
    // of the others. With snd_window at 228, four bytes remain up to 232.
    EXPECT_EQ(sizeof(tcp_conn_info), 232u);
    struct {
        size_t offset;
        size_t expected;
    } cases[] = {
        {offsetof(tcp_conn_info, options), 5},
        {offsetof(tcp_conn_info, flags), 7},
        {offsetof(tcp_conn_info, rto_us), 8},
        {offsetof(tcp_conn_info, segs_in_flight), 24},
        {offsetof(tcp_conn_info, last_data_sent_ms), 44},
        {offsetof(tcp_conn_info, pmtu), 60},
        {offsetof(tcp_conn_info, slow_start_thresh), 76},
        {offsetof(tcp_conn_info, retrans_total), 100},
        {offsetof(tcp_conn_info, pacing_rate), 104},
        {offsetof(tcp_conn_info, bytes_rcvd), 128},
        {offsetof(tcp_conn_info, segs_sent), 136},
        {offsetof(tcp_conn_info, min_rtt_us), 148},
        {offsetof(tcp_conn_info, delivery_rate), 160},
        {offsetof(tcp_conn_info, sndbuf_limited_us), 184},
        {offsetof(tcp_conn_info, delivered_segs), 192},
        {offsetof(tcp_conn_info, bytes_sent), 200},
        {offsetof(tcp_conn_info, bytes_retrans), 208},
        {offsetof(tcp_conn_info, dsack_rcvd), 216},
        {offsetof(tcp_conn_info, snd_window), 228},
    };
    // Every expected offset in the table is different, so the number printed on a failure is
    // enough to find the row. EXPECT_EQ carries on after a failure, which shows whether one field
    // moved or everything behind it did.
    for (auto& c : cases)
        EXPECT_EQ(c.offset, c.expected);
    EXPECT_EQ(sizeof(tcp_repair_window), 20u);
    EXPECT_EQ(sizeof(tcp_repair_opt), 8u);
    EXPECT_EQ(sizeof(tcp_zerocopy_receive), 16u);
}

TEST(TcpRecords, StateNumbersAreTheUserVisibleOnes)
{
    // The position in the array is the test: entry i must have the value i + 1, so both lists have
    // to stay in numeric order. The loop bound below is written out as 12 and must grow with the
    // arrays.
    const int kernel[] = {TCP_ST_ESTABLISHED, TCP_ST_SYN_SENT, TCP_ST_SYN_RECV, TCP_ST_FIN_WAIT1,
                          TCP_ST_FIN_WAIT2, TCP_ST_TIME_WAIT, TCP_ST_CLOSE, TCP_ST_CLOSE_WAIT,
                          TCP_ST_LAST_ACK, TCP_ST_LISTEN, TCP_ST_CLOSING, TCP_ST_NEW_SYN_RECV};
    const int user[] = {TCP_STATE_ESTABLISHED, TCP_STATE_SYN_SENT, TCP_STATE_SYN_RECV, TCP_STATE_FIN_WAIT1,
                        TCP_STATE_FIN_WAIT2, TCP_STATE_TIME_WAIT, TCP_STATE_CLOSE, TCP_STATE_CLOSE_WAIT,
                        TCP_STATE_LAST_ACK, TCP_STATE_LISTEN, TCP_STATE_CLOSING, TCP_STATE_NEW_SYN_RECV};
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(kernel[i], i + 1);
        EXPECT_EQ(user[i], i + 1);
    }
    // The socket layer's own names for the states it looks at agree.
    EXPECT_EQ(TCP_ST_TIME_WAIT, TCP_TIME_WAIT);
    EXPECT_EQ(TCP_ST_NEW_SYN_RECV, TCP_NEW_SYN_RECV);
    EXPECT_EQ(TCP_ST_LISTEN, TCP_LISTEN);
    // Equality of the whole mask catches a state added to the set as well as one dropped from it.
    EXPECT_EQ(TCP_DEFERRED_XMIT_STATES, TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_CLOSE_WAIT | TCPF_LAST_ACK |
                                            TCPF_CLOSING);
}

TEST(TcpRecords, MinisocketsShareTheHeaderOfFullSockets)
{
    // A lookup reads the same words whatever the kind of the entry.
    EXPECT_EQ(offsetof(request_sock, common), 0u);
    // With the common header at offset 0, a pointer to a request or TIME-WAIT entry is also a
    // pointer to a sock_common. The next checks tie that header to the full socket, so hash link,
    // reference count and state can be read before the kind of the entry is known.
    EXPECT_EQ(offsetof(inet_timewait_sock, common), 0u);
    EXPECT_EQ(offsetof(sock_common, sk_node), offsetof(sock, sk_node));
    EXPECT_EQ(offsetof(sock_common, sk_refcnt), offsetof(sock, sk_refcnt));
    EXPECT_EQ(offsetof(sock_common, sk_state), offsetof(sock, sk_state));
    // These words share a place but not a meaning: the listener pointer lies where a full socket
    // has its flags, and the two TIME-WAIT sequence numbers lie over the incoming CPU and the
    // receive hash. A reader must look at sk_state before using any of them.
    EXPECT_EQ(offsetof(sock_common, rsk_listener), offsetof(sock, sk_flags));
    EXPECT_EQ(offsetof(sock_common, tw_rcv_next), offsetof(sock, sk_incoming_cpu));
    EXPECT_EQ(offsetof(sock_common, tw_snd_next), offsetof(sock, sk_rx_hash));
    EXPECT_LE(sizeof(request_sock), TCP_REQUEST_SOCK_SIZE + 64);  // pointers are wider here
    EXPECT_EQ(offsetof(tcp_timewait_minisock, tw_sk), 0u);
}

TEST(TcpRecords, TheTcpSocketNestsTheConnectionAndInetSockets)
{
    // Each outer socket begins with the next inner one, so one address serves for all the nested
    // types and conversion between them needs no adjustment.
    EXPECT_EQ(offsetof(tcp_sock, inet_conn), 0u);
    EXPECT_EQ(offsetof(inet_connection_sock, icsk_inet), 0u);
    // The SACK ranges start exactly one range after the D-SACK range, with no padding, so the two
    // can be walked as one run.
    EXPECT_EQ(offsetof(tcp_sock, sack_out), offsetof(tcp_sock, dsack_out) + sizeof(tcp_sack_range));
    // The private area is raw storage for a congestion control's own structure. Alignment to 8
    // lets that structure hold 64-bit members, and 104 bytes make room for 13 of them.
    EXPECT_EQ(offsetof(inet_connection_sock, cong_priv) % 8, 0u);
    EXPECT_EQ(sizeof(inet_connection_sock::cong_priv), 104u);
    EXPECT_EQ(sizeof(tfo_cookie), 24u);
}

TEST(TcpRecords, SequenceComparisonsWrap)
{
    // The order comes from the distance modulo 2^32, not from the plain values: 0x10 - 0xfffffff0
    // wraps to 0x20, a small step forward, so 0x10 is the later number.
    EXPECT_TRUE(seq_after(0x00000010u, 0xfffffff0u));
    EXPECT_TRUE(seq_before(0xfffffff0u, 0x00000010u));
    EXPECT_FALSE(seq_before(5u, 5u));
    // The range from 0xfffffffe to 3 is 5 wide across the wrap. The value 2 lies 4 from its start
    // and is inside; the value 4 lies 6 from it and is outside.
    EXPECT_TRUE(seq_between(0x2u, 0xfffffffeu, 0x3u));
    EXPECT_FALSE(seq_between(0x4u, 0xfffffffeu, 0x3u));
}

TEST(TcpRecords, ANewSocketStartsClosedWithItsInitialWindowRtoAndBuffers)
{
    proto prot{};
    s64 allocated = 0;
    // The protocol holds a pointer to its socket count, so a local variable stands in for it here
    // and shows below that initialisation counted the socket once.
    prot.sockets_allocated = &allocated;
    auto sk_mem = std::make_unique<tcp_sock>();
    memset(static_cast<void*>(sk_mem.get()), 0, sizeof(tcp_sock));
    sock* sk = tcp_to_sk(sk_mem.get());
    // The namespace and the protocol must be in place before tcp_init_sock, which takes the buffer
    // sizes and the reordering degree from the first and reaches the socket count through the
    // second.
    sk->sk_net = &init_net;
    sk->sk_prot = &prot;
    // init_net is shared by all tests in the process, so the settings are saved and put back at
    // the end. The checks in between are EXPECT and not ASSERT, so a failed one does not skip the
    // restoring.
    int saved_wmem = init_net.ipv4.sysctl_tcp_wmem[1], saved_rmem = init_net.ipv4.sysctl_tcp_rmem[1];
    int saved_reordering = init_net.ipv4.sysctl_tcp_reordering;
    init_net.ipv4.sysctl_tcp_wmem[1] = 16384;
    init_net.ipv4.sysctl_tcp_rmem[1] = 131072;
    init_net.ipv4.sysctl_tcp_reordering = 3;

    tcp_init_sock(sk);
    const tcp_sock* tp = tcp_sk(sk);
    EXPECT_EQ(sk->sk_state, TCP_ST_CLOSE);
    EXPECT_EQ(tp->cong_window, 10u);
    // A threshold this high keeps the connection in slow start until a loss sets a real one.
    EXPECT_EQ(tp->slow_start_thresh, 0x7fffffffu);
    EXPECT_EQ(tp->cong_window_clamp, 0xffffffffu);
    EXPECT_EQ(tp->cur_mss, 536u);
    EXPECT_EQ(tp->app_limited_until, 0xffffffffu);
    // 250 ticks make one second at 250 ticks per second. The deviation on the next line is in
    // microseconds and stands for the same second.
    EXPECT_EQ(inet_csk(sk)->rto_jiffies, 250u);  // one second
    EXPECT_EQ(tp->rtt_dev, 1000000u);
    // The filter looks for a minimum, so it starts at the largest value and the first real
    // round-trip time replaces it.
    for (const minmax_point& p : tp->rtt_floor.s)
        EXPECT_EQ(p.v, 0xffffffffu);
    EXPECT_EQ(tp->reorder_degree, 3u);
    EXPECT_EQ(tp->rack_state.reo_window_steps, 1);
    EXPECT_EQ(sk->sk_sndbuf, 16384);
    EXPECT_EQ(sk->sk_rcvbuf, 131072);
    EXPECT_EQ(allocated, 1);
    EXPECT_EQ(sk->sk_write_space, sk_stream_write_space);
    EXPECT_TRUE(sock_flag(sk, SOCK_USE_WRITE_QUEUE));
    EXPECT_EQ(inet_csk(sk)->sync_mss_cb, tcp_sync_mss);
    EXPECT_TRUE(list_empty(&tp->sent_time_order));
    EXPECT_TRUE(list_empty(&tp->small_queue_link));
    EXPECT_EQ(sk->tcp_rtx_queue.node, nullptr);

    init_net.ipv4.sysctl_tcp_wmem[1] = saved_wmem;
    init_net.ipv4.sysctl_tcp_rmem[1] = saved_rmem;
    init_net.ipv4.sysctl_tcp_reordering = saved_reordering;
}

TEST(TcpRecords, TheNetworkInputBlockStaysReadableAfterTcpTakesTheSegment)
{
    skbuff skb{};
    ipv4_skb_cb* ip = ipv4_cb(&skb);
    ip->iif = 7;
    ip->flags = 0x1234;
    ipv4_skb_cb before = *ip;
    // The IP block and TCP's fields begin at the same bytes of the control area. The take has to
    // come before the first write to seq_start, since that write lands on the IP block's front.
    tcp_seg_cb_take(&skb);
    tcp_seg_cb* cb = TCP_SKB_CB(&skb);
    cb->seq_start = 1000;  // TCP's own fields now fill the front
    cb->seq_end = 1101;
    cb->ack_num = 77;
    ipv4_skb_cb moved;
    // The smaller of the two sizes is copied, so the copy neither reads past header_cb nor writes
    // past moved.
    memcpy(&moved, cb->header_cb, sizeof(moved) < TCP_HEADER_CB_SIZE ? sizeof(moved) : TCP_HEADER_CB_SIZE);
    EXPECT_EQ(moved.iif, before.iif);
    // After this the area is an IP block again, and the sequence numbers written above must no
    // longer be read through TCP_SKB_CB.
    tcp_seg_cb_restore(&skb);
    EXPECT_EQ(ipv4_cb(&skb)->iif, 7);
    EXPECT_EQ(ipv4_cb(&skb)->flags, 0x1234);
}

TEST(TcpRecords, ExtendedCountersSitWhereNetstatPrintsTheirNames)
{
    struct {
        tcp_ext_counter c;
        const char* name;
    } cases[] = {
        {TCPX_SyncookiesSent, "SyncookiesSent"},         {TCPX_TW, "TW"},
        {TCPX_TWRecycled, "TWRecycled"},                 {TCPX_TWKilled, "TWKilled"},
        {TCPX_ListenDrops, "ListenDrops"},               {TCPX_TCPBacklogCoalesce, "TCPBacklogCoalesce"},
        {TCPX_TCPSynRetrans, "TCPSynRetrans"},           {TCPX_TCPFastOpenPassiveAltKey, "TCPFastOpenPassiveAltKey"},
    };
    // The counter numbers and the printed names live in separate tables, so an entry added to just
    // one of them would put later values under the wrong names.
    for (auto& c : cases) {
        // No position is negative, so a name that is absent from the table fails the comparison
        // too.
        int position = -1;
        for (const snmp_counter_name* n = tcp_ext_counter_names; n->name; n++)
            if (strcmp(n->name, c.name) == 0)
                position = n->position;
        EXPECT_EQ(position, int(c.c)) << c.name;
    }
}

}  // namespace
}  // namespace varnu

// The layouts other parts of the system and user space depend on: the per-segment block in a
// buffer's control area, the user-visible connection-information record, the state numbers,
// the records that share the common socket header with full sockets.
#include <gtest/gtest.h>

#include <cstddef>

#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_states.h>
#include <uapi/varnu/tcp.h>

namespace varnu {
namespace {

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
    cb.tw_isn_hint = 0x12345678;
    cb.gso_count = 0;
    cb.gso_mss = 0;
    EXPECT_EQ(cb.tw_isn_hint, 0u);
}

TEST(TcpRecords, ConnectionInformationIs232BytesAtTheStatedOffsets)
{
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
    for (auto& c : cases)
        EXPECT_EQ(c.offset, c.expected);
    EXPECT_EQ(sizeof(tcp_repair_window), 20u);
    EXPECT_EQ(sizeof(tcp_repair_opt), 8u);
    EXPECT_EQ(sizeof(tcp_zerocopy_receive), 16u);
}

TEST(TcpRecords, StateNumbersAreTheUserVisibleOnes)
{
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
    EXPECT_EQ(TCP_DEFERRED_XMIT_STATES, TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_CLOSE_WAIT | TCPF_LAST_ACK |
                                            TCPF_CLOSING);
}

TEST(TcpRecords, MinisocketsShareTheHeaderOfFullSockets)
{
    // A lookup reads the same words whatever the kind of the entry.
    EXPECT_EQ(offsetof(request_sock, common), 0u);
    EXPECT_EQ(offsetof(inet_timewait_sock, common), 0u);
    EXPECT_EQ(offsetof(sock_common, sk_node), offsetof(sock, sk_node));
    EXPECT_EQ(offsetof(sock_common, sk_refcnt), offsetof(sock, sk_refcnt));
    EXPECT_EQ(offsetof(sock_common, sk_state), offsetof(sock, sk_state));
    EXPECT_EQ(offsetof(sock_common, rsk_listener), offsetof(sock, sk_flags));
    EXPECT_EQ(offsetof(sock_common, tw_rcv_next), offsetof(sock, sk_incoming_cpu));
    EXPECT_EQ(offsetof(sock_common, tw_snd_next), offsetof(sock, sk_rx_hash));
    EXPECT_LE(sizeof(request_sock), TCP_REQUEST_SOCK_SIZE + 64);  // pointers are wider here
    EXPECT_EQ(offsetof(tcp_timewait_sock, tw_sk), 0u);
}

TEST(TcpRecords, TheTcpSocketNestsTheConnectionAndInetSockets)
{
    EXPECT_EQ(offsetof(tcp_sock, inet_conn), 0u);
    EXPECT_EQ(offsetof(inet_connection_sock, icsk_inet), 0u);
    EXPECT_EQ(offsetof(tcp_sock, sack_out), offsetof(tcp_sock, dsack_out) + sizeof(tcp_sack_range));
    EXPECT_EQ(offsetof(inet_connection_sock, cong_priv) % 8, 0u);
    EXPECT_EQ(sizeof(inet_connection_sock::cong_priv), 104u);
    EXPECT_EQ(sizeof(tfo_cookie), 24u);
}

TEST(TcpRecords, SequenceComparisonsWrap)
{
    EXPECT_TRUE(seq_after(0x00000010u, 0xfffffff0u));
    EXPECT_TRUE(seq_before(0xfffffff0u, 0x00000010u));
    EXPECT_FALSE(seq_before(5u, 5u));
    EXPECT_TRUE(seq_between(0x2u, 0xfffffffeu, 0x3u));
    EXPECT_FALSE(seq_between(0x4u, 0xfffffffeu, 0x3u));
}

}  // namespace
}  // namespace varnu

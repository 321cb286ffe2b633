/* TCP as user space sees it: the socket options of level 6, the connection states, the
 * connection-information record and the records of the repair, zero-copy and Fast Open
 * options. Laid out in the machine's byte order without hidden padding. Shared with usr/. */
#ifndef _UAPI_VARNU_TCP_H
#define _UAPI_VARNU_TCP_H

#define SOL_TCP 6

/* Socket options. */
#define TCP_OPT_NO_DELAY 1
#define TCP_OPT_MAX_SEG 2
#define TCP_OPT_CORK 3
#define TCP_OPT_KEEP_IDLE 4
#define TCP_OPT_KEEP_INTERVAL 5
#define TCP_OPT_KEEP_COUNT 6
#define TCP_OPT_SYN_COUNT 7
#define TCP_OPT_LINGER2 8
#define TCP_OPT_DEFER_ACCEPT 9
#define TCP_OPT_WINDOW_CLAMP 10
#define TCP_OPT_CONN_INFO 11
#define TCP_OPT_QUICK_ACK 12
#define TCP_OPT_CONGESTION 13
#define TCP_OPT_THIN_LINEAR_TIMEOUTS 16
#define TCP_OPT_THIN_DUPACK 17
#define TCP_OPT_USER_TIMEOUT 18
#define TCP_OPT_REPAIR 19
#define TCP_OPT_REPAIR_QUEUE 20
#define TCP_OPT_QUEUE_SEQ 21
#define TCP_OPT_REPAIR_OPTIONS 22
#define TCP_OPT_FASTOPEN 23
#define TCP_OPT_TIMESTAMP 24
#define TCP_OPT_NOTSENT_LOWAT 25
#define TCP_OPT_CC_INFO 26
#define TCP_OPT_SAVE_SYN 27
#define TCP_OPT_SAVED_SYN 28
#define TCP_OPT_REPAIR_WINDOW 29
#define TCP_OPT_FASTOPEN_CONNECT 30
#define TCP_OPT_ULP 31
#define TCP_OPT_FASTOPEN_KEY 33
#define TCP_OPT_FASTOPEN_NO_COOKIE 34
#define TCP_OPT_ZEROCOPY_RECEIVE 35
#define TCP_OPT_INQ 36
#define TCP_OPT_TX_DELAY 37

/* Control-message type of the unread-byte count (level 6). */
#define TCP_CMSG_INQ TCP_OPT_INQ

/* Repair queues (TCP_OPT_REPAIR_QUEUE). */
#define TCP_REPAIR_QUEUE_NONE 0
#define TCP_REPAIR_QUEUE_RECV 1
#define TCP_REPAIR_QUEUE_SEND 2

/* TCP_OPT_REPAIR values. */
#define TCP_REPAIR_ON 1
#define TCP_REPAIR_OFF 0
#define TCP_REPAIR_OFF_NO_PROBE (-1)

/* Repair-option codes. */
#define TCP_REPAIR_OPT_MSS 2
#define TCP_REPAIR_OPT_WINDOW 3
#define TCP_REPAIR_OPT_SACK_PERM 4
#define TCP_REPAIR_OPT_TIMESTAMP 8

/* Connection states as reported (the kernel's numbering). */
#define TCP_STATE_ESTABLISHED 1
#define TCP_STATE_SYN_SENT 2
#define TCP_STATE_SYN_RECV 3
#define TCP_STATE_FIN_WAIT1 4
#define TCP_STATE_FIN_WAIT2 5
#define TCP_STATE_TIME_WAIT 6
#define TCP_STATE_CLOSE 7
#define TCP_STATE_CLOSE_WAIT 8
#define TCP_STATE_LAST_ACK 9
#define TCP_STATE_LISTEN 10
#define TCP_STATE_CLOSING 11
#define TCP_STATE_NEW_SYN_RECV 12

/* Option bits of tcp_conn_info.options. */
#define TCP_INFO_OPT_TIMESTAMPS 0x01
#define TCP_INFO_OPT_SACK 0x02
#define TCP_INFO_OPT_WSCALE 0x04
#define TCP_INFO_OPT_ECN 0x08
#define TCP_INFO_OPT_ECN_SEEN 0x10
#define TCP_INFO_OPT_SYN_DATA 0x20

/* tcp_conn_info.flags. */
#define TCP_INFO_APP_LIMITED 0x80

/* The connection-information record (232 bytes; a shorter read gets a prefix). */
struct tcp_conn_info {
    unsigned char state;
    unsigned char cong_state;
    unsigned char timeout_retrans;
    unsigned char probes_out;
    unsigned char rto_backoff;
    unsigned char options;   /* TCP_INFO_OPT_* */
    unsigned char wscales;   /* high nibble the peer's, low nibble ours */
    unsigned char flags;     /* TCP_INFO_APP_LIMITED */
    unsigned int rto_us;
    unsigned int delack_timeout_us;
    unsigned int send_mss;
    unsigned int recv_mss;
    unsigned int segs_in_flight;    /* a listener: the accept backlog */
    unsigned int segs_sacked;     /* a listener: the backlog limit */
    unsigned int segs_lost;
    unsigned int segs_retrans;
    unsigned int reserved1;
    unsigned int last_data_sent_ms;
    unsigned int reserved2;
    unsigned int last_data_rcvd_ms;
    unsigned int last_ack_rcvd_ms;
    unsigned int pmtu;
    unsigned int rcv_window_ceiling;
    unsigned int rtt_smoothed_us;
    unsigned int rtt_dev_us;
    unsigned int slow_start_thresh;
    unsigned int cong_window;
    unsigned int advertised_mss;
    unsigned int reorder_degree;
    unsigned int rcv_rtt_us;
    unsigned int rcv_tuning_space;
    unsigned int retrans_total;
    unsigned long long pacing_rate;
    unsigned long long max_pacing_rate;
    unsigned long long bytes_acked;
    unsigned long long bytes_rcvd;
    unsigned int segs_sent;
    unsigned int segs_rcvd;
    unsigned int unsent_bytes;
    unsigned int min_rtt_us;
    unsigned int data_segs_rcvd;
    unsigned int data_segs_sent;
    unsigned long long delivery_rate;
    unsigned long long busy_time_us;
    unsigned long long rcv_window_limited_us;
    unsigned long long sndbuf_limited_us;
    unsigned int delivered_segs;
    unsigned int delivered_ce_segs;
    unsigned long long bytes_sent;
    unsigned long long bytes_retrans;
    unsigned int dsack_rcvd;
    unsigned int reorder_events;
    unsigned int ooo_rcvd;
    unsigned int snd_window;
};

/* TCP_OPT_REPAIR_WINDOW (20 bytes). */
struct tcp_repair_window {
    unsigned int snd_wnd_seq;
    unsigned int snd_window;
    unsigned int peer_window_max;
    unsigned int rcv_window;
    unsigned int rcv_wnd_base;
};

/* One TCP_OPT_REPAIR_OPTIONS entry (8 bytes). */
struct tcp_repair_opt {
    unsigned int code;
    unsigned int value;
};

/* TCP_OPT_ZEROCOPY_RECEIVE (16 bytes). */
struct tcp_zerocopy_receive {
    unsigned long long address;
    unsigned int length;  /* in: wanted; out: mapped */
    unsigned int skip_hint;
};

/* Attributes of the statistics block attached to transmit timestamps. */
#define TCP_STATS_PAD 0
#define TCP_STATS_BUSY 1
#define TCP_STATS_RCV_WINDOW_LIMITED 2
#define TCP_STATS_SNDBUF_LIMITED 3
#define TCP_STATS_DATA_SEGS_SENT 4
#define TCP_STATS_RETRANS_TOTAL 5
#define TCP_STATS_PACING_RATE 6
#define TCP_STATS_DELIVERY_RATE 7
#define TCP_STATS_CONG_WINDOW 8
#define TCP_STATS_REORDER_DEGREE 9
#define TCP_STATS_MIN_RTT 10
#define TCP_STATS_TIMEOUT_RETRANS 11
#define TCP_STATS_APP_LIMITED 12
#define TCP_STATS_UNACKED_BYTES 13
#define TCP_STATS_CONG_STATE 14
#define TCP_STATS_SLOW_START_THRESH 15
#define TCP_STATS_DELIVERED 16
#define TCP_STATS_DELIVERED_CE 17
#define TCP_STATS_BYTES_SENT 18
#define TCP_STATS_BYTES_RETRANS 19
#define TCP_STATS_DSACK_RCVD 20
#define TCP_STATS_REORDER_EVENTS 21
#define TCP_STATS_RTT_SMOOTHED 22

#endif

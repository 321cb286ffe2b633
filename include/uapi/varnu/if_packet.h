/* Packet sockets as user space sees them: the link-layer address records, the options of
 * level SOL_PACKET, the membership request, statistics, the auxiliary and virtual-network
 * headers, and the memory formats of the shared rings (frame headers, block descriptor,
 * status bits, the ring request). Shared with usr/. */
#ifndef _UAPI_VARNU_IF_PACKET_H
#define _UAPI_VARNU_IF_PACKET_H

#ifdef __cplusplus
extern "C" {
#endif

#define SOL_PACKET 263

/* Link-layer address of socket types 2 and 3: 20 bytes. */
struct sockaddr_ll {
    unsigned short sll_family;   /* 17 */
    unsigned short sll_protocol; /* network order */
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    unsigned char sll_halen;
    unsigned char sll_addr[8];
};

/* Device-name address of type 10 sockets: 18 bytes (16 for bind). */
struct sockaddr_pkt {
    unsigned short spkt_family;
    unsigned char spkt_device[14];
    unsigned short spkt_protocol; /* network order */
};

/* Packet types of sll_pkttype. */
#define PKT_TYPE_HOST 0
#define PKT_TYPE_BROADCAST 1
#define PKT_TYPE_MULTICAST 2
#define PKT_TYPE_OTHERHOST 3
#define PKT_TYPE_OUTGOING 4
#define PKT_TYPE_LOOPBACK 5

/* Options of level SOL_PACKET. */
#define PKTOPT_JOIN 1
#define PKTOPT_LEAVE 2
#define PKTOPT_RECV_RING 5
#define PKTOPT_STATS 6
#define PKTOPT_COPY_LIMIT 7
#define PKTOPT_AUX_INFO 8
#define PKTOPT_ARRIVAL_DEVICE 9
#define PKTOPT_RING_FORMAT 10
#define PKTOPT_FRAME_HEADER_SIZE 11
#define PKTOPT_FRAME_RESERVE 12
#define PKTOPT_SEND_RING 13
#define PKTOPT_SKIP_BAD_FRAMES 14
#define PKTOPT_VIRTUAL_NET_HEADER 15
/* The control-message type of an error-queue read (the extended-error record). */
#define PKTOPT_SEND_STAMP 16
#define PKTOPT_STAMP_SOURCE 17
#define PKTOPT_GROUP 18
#define PKTOPT_SEND_DATA_OFFSET 19
#define PKTOPT_DIRECT_SEND 20
#define PKTOPT_ROLLOVER_COUNTS 21
#define PKTOPT_GROUP_PROGRAM 22
#define PKTOPT_NO_OUTGOING 23
#define PKTOPT_RECV_TYPE_MASK 24

/* PKTOPT_JOIN / PKTOPT_LEAVE: 16 bytes in the basic form, up to 40. */
struct packet_membership_request {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[8];
};

#define PKT_MEMBERSHIP_MULTICAST 0
#define PKT_MEMBERSHIP_PROMISC 1
#define PKT_MEMBERSHIP_ALLMULTI 2
#define PKT_MEMBERSHIP_UNICAST 3

/* PKTOPT_STATS: 8 bytes, 12 for ring format 2. */
struct pkt_stats {
    unsigned int packets;
    unsigned int drops;
};
struct pkt_stats_v2 {
    unsigned int packets;
    unsigned int drops;
    unsigned int freezes;
};

/* PKTOPT_ROLLOVER_COUNTS. */
struct pkt_rollover_counts {
    unsigned long long handed_over;
    unsigned long long huge_flows;
    unsigned long long failed;
};

/* Auxiliary data (level SOL_PACKET, type PKT_AUXDATA_TYPE). */
#define PKT_AUXDATA_TYPE 8
struct pkt_auxdata {
    unsigned int status;
    unsigned int frame_len;
    unsigned int snap_len;
    unsigned short link_off;
    unsigned short net_off;
    unsigned short vlan_tci;
    unsigned short vlan_tpid;
};

/* The virtual-network header (native byte order), 10 bytes. */
struct pkt_vnet_hdr {
    unsigned char flags;
    unsigned char gso_type;
    unsigned short hdr_len;
    unsigned short gso_size;
    unsigned short csum_start;
    unsigned short csum_offset;
};
#define PKT_VNET_NEEDS_CSUM 1
#define PKT_VNET_DATA_VALID 2
#define PKT_VNET_GSO_NONE 0
#define PKT_VNET_GSO_TCPV4 1
#define PKT_VNET_GSO_TCPV6 4
#define PKT_VNET_GSO_ECN 0x80

/* Fanout: PKTOPT_GROUP's value is id | (mode | flags) << 16. */
#define PKT_GROUP_HASH 0
#define PKT_GROUP_LB 1
#define PKT_GROUP_CPU 2
#define PKT_GROUP_ROLLOVER 3
#define PKT_GROUP_RND 4
#define PKT_GROUP_QM 5
#define PKT_GROUP_CLASSIC_PROG 6
#define PKT_GROUP_PROG 7
#define PKT_GROUP_FLAG_ROLLOVER 0x1000
#define PKT_GROUP_FLAG_UNIQUE_ID 0x2000
#define PKT_GROUP_FLAG_DEFRAG 0x8000

/* Ring formats (PKTOPT_RING_FORMAT). */
#define PKT_RING_V0 0
#define PKT_RING_V1 1
#define PKT_RING_V2 2

/* Frame and block status words. */
#define FRAME_KERNEL 0x0
#define FRAME_USER 0x1
#define FRAME_COPIED 0x2
#define FRAME_LOSING 0x4
#define FRAME_CSUM_PENDING 0x8
#define FRAME_VLAN_PRESENT 0x10
#define FRAME_BLOCK_TIMEOUT 0x20
#define FRAME_VLAN_PROTO_PRESENT 0x40
#define FRAME_CSUM_GOOD 0x80
#define FRAME_STAMP_SOFTWARE 0x20000000
#define FRAME_STAMP_RAW_HARDWARE 0x80000000
#define FRAME_FREE 0x0
#define FRAME_SEND_REQUEST 0x1
#define FRAME_SENDING 0x2
#define FRAME_BAD_FORMAT 0x4

#define PKT_FRAME_ALIGN 16
#define PKT_FRAME_ALIGNED(x) (((x) + PKT_FRAME_ALIGN - 1) & ~(PKT_FRAME_ALIGN - 1))

/* Ring format 0: 24 bytes, the address record at 32. */
struct pkt_frame_hdr_v0 {
    unsigned int status;
    unsigned int len;
    unsigned int snaplen;
    unsigned short mac;
    unsigned short net;
    unsigned int sec;
    unsigned int usec;
};

/* Ring format 1: 32 bytes, the address record at 32. */
struct pkt_frame_hdr_v1 {
    unsigned int status;
    unsigned int len;
    unsigned int snaplen;
    unsigned short mac;
    unsigned short net;
    unsigned int sec;
    unsigned int nsec;
    unsigned short vlan_tci;
    unsigned short vlan_tpid;
    unsigned char padding[4];
};

/* Ring format 2: 48 bytes per frame, the address record at 48. */
struct pkt_frame_hdr_v2 {
    unsigned int next_offset;
    unsigned int sec;
    unsigned int nsec;
    unsigned int snaplen;
    unsigned int len;
    unsigned int status;
    unsigned short mac;
    unsigned short net;
    unsigned int rxhash;
    unsigned int vlan_tci;
    unsigned short vlan_tpid;
    unsigned short padding;
    unsigned char padding2[8];
};

/* Ring format 2: the descriptor at the start of each block, 48 bytes. */
struct pkt_block_desc {
    unsigned int version;
    unsigned int offset_to_priv;
    unsigned int block_status;
    unsigned int num_pkts;
    unsigned int offset_to_first_pkt;
    unsigned int blk_len;
    unsigned long long seq_num;
    unsigned int first_sec;
    unsigned int first_nsec;
    unsigned int last_sec;
    unsigned int last_nsec;
};

#define PKT_BLOCK_HDR_LEN 48
#define PKT_V2_FEATURE_RXHASH 1

/* PKTOPT_RECV_RING / PKTOPT_SEND_RING: 16 bytes, 28 for format 2. */
struct pkt_ring_req {
    unsigned int block_size;
    unsigned int block_nr;
    unsigned int frame_size;
    unsigned int frame_nr;
};
struct pkt_ring_req_v2 {
    unsigned int block_size;
    unsigned int block_nr;
    unsigned int frame_size;
    unsigned int frame_nr;
    unsigned int retire_blk_tov;
    unsigned int sizeof_priv;
    unsigned int feature_req_word;
};

#ifdef __cplusplus
}
#endif

#endif

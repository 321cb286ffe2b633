/* Packet sockets by their conventional names: the options of level SOL_PACKET, the auxiliary
 * data record and the frame status bits. The link-layer address and the other records are
 * varnu/if_packet.h's. */
#ifndef _UAPI_NAMES_IF_PACKET_H
#define _UAPI_NAMES_IF_PACKET_H

#include <varnu/if_packet.h>
#include "types.h"

#define PACKET_HOST PKT_TYPE_HOST
#define PACKET_BROADCAST PKT_TYPE_BROADCAST
#define PACKET_MULTICAST PKT_TYPE_MULTICAST
#define PACKET_OTHERHOST PKT_TYPE_OTHERHOST
#define PACKET_OUTGOING PKT_TYPE_OUTGOING

#define PACKET_ADD_MEMBERSHIP PKTOPT_JOIN
#define PACKET_DROP_MEMBERSHIP PKTOPT_LEAVE
#define PACKET_RX_RING PKTOPT_RECV_RING
#define PACKET_STATISTICS PKTOPT_STATS
#define PACKET_COPY_THRESH PKTOPT_COPY_LIMIT
#define PACKET_AUXDATA PKTOPT_AUX_INFO
#define PACKET_ORIGDEV PKTOPT_ARRIVAL_DEVICE
#define PACKET_VERSION PKTOPT_RING_FORMAT
#define PACKET_HDRLEN PKTOPT_FRAME_HEADER_SIZE
#define PACKET_RESERVE PKTOPT_FRAME_RESERVE
#define PACKET_TX_RING PKTOPT_SEND_RING
#define PACKET_LOSS PKTOPT_SKIP_BAD_FRAMES
#define PACKET_VNET_HDR PKTOPT_VIRTUAL_NET_HEADER
#define PACKET_FANOUT PKTOPT_GROUP
#define PACKET_IGNORE_OUTGOING PKTOPT_NO_OUTGOING

/* The PACKET_AUXDATA control message (struct pkt_auxdata). */
struct tpacket_auxdata {
    __u32 tp_status;
    __u32 tp_len;
    __u32 tp_snaplen;
    __u16 tp_mac;
    __u16 tp_net;
    __u16 tp_vlan_tci;
    __u16 tp_vlan_tpid;
};

/* Frame status bits, of the auxiliary data as of the rings' frames. */
#define TP_STATUS_KERNEL FRAME_KERNEL
#define TP_STATUS_USER FRAME_USER
#define TP_STATUS_COPY FRAME_COPIED
#define TP_STATUS_LOSING FRAME_LOSING
#define TP_STATUS_CSUMNOTREADY FRAME_CSUM_PENDING
#define TP_STATUS_VLAN_VALID FRAME_VLAN_PRESENT
#define TP_STATUS_BLK_TMO FRAME_BLOCK_TIMEOUT
#define TP_STATUS_VLAN_TPID_VALID FRAME_VLAN_PROTO_PRESENT
#define TP_STATUS_CSUM_VALID FRAME_CSUM_GOOD

#endif

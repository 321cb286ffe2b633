/* UDP and UDP-Lite: the header, the socket options of levels 17 (UDP) and 136 (UDP-Lite),
 * the control messages of level 17. Shared with usr/. */
#ifndef _UAPI_VARNU_UDP_H
#define _UAPI_VARNU_UDP_H

#define SOL_UDP 17
#define SOL_UDPLITE 136

/* Socket options. */
#define UDP_OPT_CORK 1        /* collect writes into one datagram until cleared */
#define UDPLITE_OPT_SEND_COVERAGE 10
#define UDPLITE_OPT_RECV_COVERAGE 11
#define UDP_OPT_ENCAP 100     /* encapsulation kind */
#define UDP_OPT_NO_CSUM6_TX 101
#define UDP_OPT_NO_CSUM6_RX 102
#define UDP_OPT_SEGMENT 103   /* send segment size; also the control-message type */
#define UDP_OPT_GRO 104       /* receive aggregation; also the control-message type */

/* Encapsulation kinds of UDP_OPT_ENCAP. */
#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP 2
#define UDP_ENCAP_L2TPINUDP 3

/* The largest number of segments one send may be cut into. */
#define UDP_MAX_SEGMENTS 64

/* The header on the wire, network byte order; UDP-Lite carries its checksum coverage in
 * `len`. */
struct udp_header {
    unsigned short source;
    unsigned short dest;
    unsigned short len;
    unsigned short check;
};

#endif

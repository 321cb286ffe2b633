/* ICMPv6 on the wire: message types and codes, and the 8-byte message header. Types with bit
 * 0x80 set are informational, the others errors. Multi-byte fields of the header are in
 * network byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_ICMPV6_H
#define _UAPI_VARNU_ICMPV6_H

#ifdef __cplusplus
extern "C" {
#endif

/* Error messages. */
#define ICMP6_MSG_DEST_UNREACH 1
#define ICMP6_MSG_PKT_TOOBIG 2
#define ICMP6_MSG_TIME_EXCEED 3
#define ICMP6_MSG_PARAMPROB 4
#define ICMP6_MSG_INFOMSG_MASK 0x80 /* set in every informational type */

/* Informational messages. */
#define ICMP6_MSG_ECHO_REQUEST 128
#define ICMP6_MSG_ECHO_REPLY 129
#define ICMP6_MSG_MLD_QUERY 130
#define ICMP6_MSG_MLD_REPORT 131
#define ICMP6_MSG_MLD_DONE 132
#define ICMP6_MSG_ROUTER_SOLICIT 133
#define ICMP6_MSG_ROUTER_ADVERT 134
#define ICMP6_MSG_NEIGHBOUR_SOLICIT 135
#define ICMP6_MSG_NEIGHBOUR_ADVERT 136
#define ICMP6_MSG_REDIRECT 137
#define ICMP6_MSG_NI_QUERY 139
#define ICMP6_MSG_NI_REPLY 140
#define ICMP6_MSG_MLD2_REPORT 143
#define ICMP6_MSG_DHAAD_REQUEST 144
#define ICMP6_MSG_DHAAD_REPLY 145
#define ICMP6_MSG_MOBILE_PREFIX_SOL 146
#define ICMP6_MSG_MOBILE_PREFIX_ADV 147

/* Destination-unreachable codes. */
#define ICMP6_UNREACH_NOROUTE 0
#define ICMP6_UNREACH_ADM_PROHIBITED 1
#define ICMP6_UNREACH_NOT_NEIGHBOUR 2 /* beyond the scope of the source address */
#define ICMP6_UNREACH_ADDR 3
#define ICMP6_UNREACH_PORT 4
#define ICMP6_UNREACH_POLICY_FAIL 5
#define ICMP6_UNREACH_REJECT_ROUTE 6

/* Time-exceeded codes. */
#define ICMP6_EXCEEDED_HOPLIMIT 0
#define ICMP6_EXCEEDED_REASSEMBLY 1

/* Parameter-problem codes. */
#define ICMP6_PARAMPROB_HEADER 0
#define ICMP6_PARAMPROB_NEXTHEADER 1
#define ICMP6_PARAMPROB_OPTION 2

/* The message header: type, code, checksum over the pseudo-header and the whole message, and
 * the 32-bit rest of the header whose meaning depends on the type (the pointer of a parameter
 * problem, the MTU of a packet too big, identifier and sequence of an echo, else zero). */
struct icmp6_header {
    unsigned char type;
    unsigned char code;
    unsigned short checksum;
    union {
        unsigned int pointer;
        unsigned int mtu;
        struct {
            unsigned short id;
            unsigned short sequence;
        } echo;
        unsigned int rest;
    } un;
};

/* The raw socket's type filter (level 58, option 1): bit n of the 256 set = type n blocked. */
#define ICMP6_FILTER 1
struct icmp6_type_filter {
    unsigned int data[8];
};

#ifdef __cplusplus
}
#endif

#endif

/* ICMP for IPv4 on the wire: message types and codes, and the 8-byte message header. Multi-byte
 * fields of the header are in network byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_ICMP_H
#define _UAPI_VARNU_ICMP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Message types. */
#define ICMP_MSG_ECHO_REPLY 0
#define ICMP_MSG_UNREACHABLE 3
#define ICMP_MSG_SOURCE_QUENCH 4
#define ICMP_MSG_REDIRECT 5
#define ICMP_MSG_ECHO_REQUEST 8
#define ICMP_MSG_ROUTER_ADVERT 9
#define ICMP_MSG_ROUTER_SOLICIT 10
#define ICMP_MSG_TIME_EXCEEDED 11
#define ICMP_MSG_PARAM_PROBLEM 12
#define ICMP_MSG_TIMESTAMP 13
#define ICMP_MSG_TIMESTAMP_REPLY 14
#define ICMP_MSG_INFO_REQUEST 15
#define ICMP_MSG_INFO_REPLY 16
#define ICMP_MSG_MASK_REQUEST 17
#define ICMP_MSG_MASK_REPLY 18
#define ICMP_MSG_LAST 18

/* Destination-unreachable codes. */
#define ICMP_UNREACH_NET 0
#define ICMP_UNREACH_HOST 1
#define ICMP_UNREACH_PROTOCOL 2
#define ICMP_UNREACH_PORT 3
#define ICMP_UNREACH_NEEDS_FRAG 4
#define ICMP_UNREACH_SOURCE_ROUTE 5
#define ICMP_UNREACH_NET_UNKNOWN 6
#define ICMP_UNREACH_HOST_UNKNOWN 7
#define ICMP_UNREACH_HOST_ISOLATED 8
#define ICMP_UNREACH_NET_PROHIBITED 9
#define ICMP_UNREACH_HOST_PROHIBITED 10
#define ICMP_UNREACH_NET_TOS 11
#define ICMP_UNREACH_HOST_TOS 12
#define ICMP_UNREACH_ADMIN_PROHIBITED 13
#define ICMP_UNREACH_PRECEDENCE_VIOLATION 14
#define ICMP_UNREACH_PRECEDENCE_CUTOFF 15
#define ICMP_UNREACH_CODE_LAST 15

/* Redirect codes. */
#define ICMP_REDIRECT_FOR_NET 0
#define ICMP_REDIRECT_FOR_HOST 1
#define ICMP_REDIRECT_FOR_NET_TOS 2
#define ICMP_REDIRECT_FOR_HOST_TOS 3

/* Time-exceeded codes. */
#define ICMP_EXCEEDED_TTL 0
#define ICMP_EXCEEDED_REASSEMBLY 1

/* The message header: type, code, checksum over the whole message, and the 32-bit rest of the
 * header whose meaning depends on the type (echo identifier and sequence, redirect gateway,
 * next-hop MTU in the low 16 bits for fragmentation needed, parameter-problem pointer in the
 * first byte). */
struct icmp_header {
    unsigned char type;
    unsigned char code;
    unsigned short checksum;
    union {
        struct {
            unsigned short id;
            unsigned short sequence;
        } echo;
        unsigned int gateway;
        struct {
            unsigned short unused;
            unsigned short mtu;
        } frag;
        unsigned char pointer;
        unsigned int rest;
    } un;
};

#ifdef __cplusplus
}
#endif

#endif

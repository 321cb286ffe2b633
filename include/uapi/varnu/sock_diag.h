/* The socket-diagnostics netlink protocol (family 16, protocol 4) as user space sees it: the
 * message types, the request that every family's data follows, the destroy-report groups
 * and the memory words of the memory attribute. Shared with usr/. */
#ifndef _UAPI_VARNU_SOCK_DIAG_H
#define _UAPI_VARNU_SOCK_DIAG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Message types. 18 and 19 are the old IPv4 requests; 20 dumps the sockets of a family and
 * 21 destroys one. */
enum {
    SDIAG_MSG_INET_OLD = 18,
    SDIAG_MSG_INET_OLD_ALT = 19,
    SDIAG_MSG_BY_FAMILY = 20,
    SDIAG_MSG_DESTROY = 21
};

/* The payload's first two bytes; the family's own request follows. */
struct sdiag_request {
    unsigned char sdiag_family;
    unsigned char sdiag_protocol;
};

/* The highest family a handler may serve. */
#define SDIAG_FAMILY_MAX 44

/* Multicast groups of destroy reports. */
enum {
    SDIAG_GROUP_NONE = 0,
    SDIAG_GROUP_INET_TCP_DESTROY = 1,
    SDIAG_GROUP_INET_UDP_DESTROY = 2,
    SDIAG_GROUP_INET6_TCP_DESTROY = 3,
    SDIAG_GROUP_INET6_UDP_DESTROY = 4,
    SDIAG_GROUP_COUNT = 4
};

/* The nine 32-bit words of a socket's memory attribute, in this order. */
enum {
    SDIAG_MEM_RMEM_ALLOC,
    SDIAG_MEM_RCVBUF,
    SDIAG_MEM_WMEM_ALLOC,
    SDIAG_MEM_SNDBUF,
    SDIAG_MEM_FWD_ALLOC,
    SDIAG_MEM_WMEM_QUEUED,
    SDIAG_MEM_OPTMEM,
    SDIAG_MEM_BACKLOG,
    SDIAG_MEM_DROPS,
    SDIAG_MEM_WORDS
};

#ifdef __cplusplus
}
#endif

#endif

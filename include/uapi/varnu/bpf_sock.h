/* Records programs hand to the socket helpers. The socket tuple names a connection or a bound
 * socket by its addresses and ports, all in network order; its size tells the family: 12 bytes
 * for IPv4, 36 for IPv6. Shared with usr/. */
#ifndef _UAPI_VARNU_BPF_SOCK_H
#define _UAPI_VARNU_BPF_SOCK_H

#ifdef __cplusplus
extern "C" {
#endif

struct sock_tuple {
    union {
        struct {
            unsigned int saddr;
            unsigned int daddr;
            unsigned short sport;
            unsigned short dport;
        } ipv4;
        struct {
            unsigned int saddr[4];
            unsigned int daddr[4];
            unsigned short sport;
            unsigned short dport;
        } ipv6;
    };
};

#define SOCK_TUPLE_IPV4_SIZE 12
#define SOCK_TUPLE_IPV6_SIZE 36

/* TCP options only programs set (level 6): the initial congestion window, which may change
 * only until data beyond a SYN's has been sent, and the congestion-window clamp, which also
 * becomes the slow-start threshold. */
#define TCP_PROG_INIT_CWND 1001
#define TCP_PROG_CWND_CLAMP 1002

/* A namespace argument whose low 32 bits are negative: the caller's own namespace. */
#define SOCK_LOOKUP_CURRENT_NETNS (-1L)

#ifdef __cplusplus
}
#endif

#endif

/* The route ioctls of IPv4 sockets and their argument, and the request of the forwarding-table
 * lookup socket (netlink protocol 10). Shared with usr/. */
#ifndef _UAPI_VARNU_ROUTE_IOCTL_H
#define _UAPI_VARNU_ROUTE_IOCTL_H

#ifdef __cplusplus
extern "C" {
#endif

#define SIOCADDRT 0x890B
#define SIOCDELRT 0x890C

/* A socket address as the route entry carries it: family, then (for IPv4) a 16-bit port and
 * the address in network order. */
struct route_ioctl_sockaddr {
    unsigned short family;
    unsigned char data[14];
};

/* The route entry, 84 bytes on the 32-bit ABI. */
struct route_ioctl_entry {
    unsigned int pad1;
    struct route_ioctl_sockaddr dst;     /* at 4 */
    struct route_ioctl_sockaddr gateway; /* at 20 */
    struct route_ioctl_sockaddr netmask; /* at 36 */
    unsigned short flags;                /* at 52: ROUTE_ENTRY_* */
    unsigned short pad2;
    unsigned int pad3;
    unsigned int pad4;
    short metric;                        /* at 64: the route priority plus one, 0 for none */
    char* dev;                           /* at 68: device name (user memory), may be null */
    unsigned int mtu;                    /* at 72 */
    unsigned int window;                 /* at 76 */
    unsigned short irtt;                 /* at 80 */
};

#define ROUTE_ENTRY_GATEWAY 0x0002
#define ROUTE_ENTRY_HOST 0x0004
#define ROUTE_ENTRY_MTU 0x0040
#define ROUTE_ENTRY_WINDOW 0x0080
#define ROUTE_ENTRY_IRTT 0x0100
#define ROUTE_ENTRY_REJECT 0x0200

/* The payload of a lookup-socket message, 20 bytes: the address in network order, the other
 * fields in host order. The answer comes back in the same record. */
struct fib_lookup_request {
    unsigned int addr;
    unsigned int mark;
    unsigned char tos;
    unsigned char scope;
    unsigned char table_id;    /* 0: main */
    unsigned char table_used;  /* answer */
    unsigned char prefixlen;   /* answer */
    unsigned char nh_sel;      /* answer */
    unsigned char type;        /* answer */
    unsigned char result_scope; /* answer */
    int err;                   /* answer */
};

#define NETLINK_FIB_LOOKUP 10

#ifdef __cplusplus
}
#endif

#endif

/* Routing-netlink messages of IPv6 addressing beyond the address messages of if_addr.h: the
 * prefix message of router-advertised prefixes and the multicast and anycast dumps. Shared with
 * usr/. */
#ifndef _UAPI_VARNU_IF_ADDR6_H
#define _UAPI_VARNU_IF_ADDR6_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTM_PREFIX_NEW 52
#define RTM_MULTICAST_GET 58
#define RTM_ANYCAST_GET 62

/* The prefix message's 12-byte header. */
struct prefix_msg {
    uint8_t family; /* 10 */
    uint8_t pad1;
    uint16_t pad2;
    int32_t ifindex;
    uint8_t option_type;
    uint8_t prefix_length;
    uint8_t flags; /* PREFIX_MSG_* */
    uint8_t pad3;
};

#define PREFIX_MSG_ONLINK 0x01
#define PREFIX_MSG_AUTONOMOUS 0x02

#define PREFIX_ATTR_ADDRESS 1   /* 16 bytes */
#define PREFIX_ATTR_CACHEINFO 2 /* struct prefix_msg_cacheinfo */
#define PREFIX_ATTR_MAX 2

/* Lifetimes in seconds as the advertisement carried them. */
struct prefix_msg_cacheinfo {
    uint32_t preferred_time;
    uint32_t valid_time;
};

#ifdef __cplusplus
}
#endif

#endif

/* The generic-netlink family "SEG6" (version 1): the namespace's Segment Routing tunnel
 * source. Shared with usr/. */
#ifndef _UAPI_VARNU_SEG6_GENL_H
#define _UAPI_VARNU_SEG6_GENL_H

#define SEG6_GENL_NAME "SEG6"
#define SEG6_GENL_VERSION 1

enum {
    SEG6_CTL_ATTR_UNSPEC = 0,
    SEG6_CTL_ATTR_ADDRESS = 1, /* 16-byte IPv6 address */
    SEG6_CTL_ATTR_2 = 2,       /* signed 32-bit; checked, never read */
    SEG6_CTL_ATTR_3 = 3,       /* unsigned 32-bit; checked, never read */
    SEG6_CTL_ATTR_4 = 4,       /* binary; checked, never read */
    SEG6_CTL_ATTR_5 = 5,       /* unsigned 8-bit; checked, never read */
    SEG6_CTL_ATTR_6 = 6,       /* unsigned 8-bit; checked, never read */
    SEG6_CTL_ATTR_7 = 7,       /* nested; checked, never read */
};
#define SEG6_CTL_ATTR_MAX 7

enum {
    SEG6_CTL_CMD_UNSPEC = 0,
    SEG6_CTL_CMD_SET_UNSUPPORTED = 1,
    SEG6_CTL_CMD_DUMP_UNSUPPORTED = 2,
    SEG6_CTL_CMD_SET_TUNNEL_SOURCE = 3,
    SEG6_CTL_CMD_GET_TUNNEL_SOURCE = 4,
};

#endif

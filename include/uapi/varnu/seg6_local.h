/* Segment Routing local behaviours (route encapsulation type 7): the attributes inside
 * RTA_ENCAP and the behaviour numbers. Shared with usr/. */
#ifndef _UAPI_VARNU_SEG6_LOCAL_H
#define _UAPI_VARNU_SEG6_LOCAL_H

enum {
    SEG6_LOCAL_ATTR_UNSPEC = 0,
    SEG6_LOCAL_ATTR_ACTION = 1,      /* u32 behaviour number, always required */
    SEG6_LOCAL_ATTR_SRH = 2,         /* a Segment Routing header */
    SEG6_LOCAL_ATTR_TABLE = 3,       /* u32 IPv6 table id */
    SEG6_LOCAL_ATTR_NEXTHOP4 = 4,    /* 4-byte IPv4 nexthop */
    SEG6_LOCAL_ATTR_NEXTHOP6 = 5,    /* 16-byte IPv6 nexthop */
    SEG6_LOCAL_ATTR_IN_IFINDEX = 6,  /* u32 */
    SEG6_LOCAL_ATTR_OUT_IFINDEX = 7, /* u32 */
    SEG6_LOCAL_ATTR_PROGRAM = 8,     /* nested SEG6_LOCAL_PROG_ATTR_* */
};
#define SEG6_LOCAL_ATTR_MAX 8

enum {
    SEG6_LOCAL_PROG_ATTR_UNSPEC = 0,
    SEG6_LOCAL_PROG_ATTR_FD = 1,   /* u32: a descriptor when configuring, the id when reported */
    SEG6_LOCAL_PROG_ATTR_NAME = 2, /* NUL-terminated, at most 256 characters */
};
#define SEG6_LOCAL_PROG_ATTR_MAX 2
#define SEG6_LOCAL_PROG_NAME_MAX 256

enum {
    SEG6_BEHAVIOUR_END = 1,
    SEG6_BEHAVIOUR_END_X = 2,
    SEG6_BEHAVIOUR_END_T = 3,
    SEG6_BEHAVIOUR_END_DX2 = 4,
    SEG6_BEHAVIOUR_END_DX6 = 5,
    SEG6_BEHAVIOUR_END_DX4 = 6,
    SEG6_BEHAVIOUR_END_DT6 = 7,
    SEG6_BEHAVIOUR_END_B6 = 9,
    SEG6_BEHAVIOUR_END_B6_ENCAP = 10,
    SEG6_BEHAVIOUR_END_PROGRAM = 15,
};
#define SEG6_BEHAVIOUR_MAX 15

#endif

/* Netlink as user space sees it: the protocol numbers of family 16, the socket address, the
 * message header with its flags and control types, the error message, the attributes of an
 * extended acknowledgement, the socket options of level 270 and the attribute header. All
 * fields are in the machine's byte order (big-endian here). Shared with usr/.
 *
 * The constants are enumerators rather than macros so that kernel code, which has its own
 * typed copies in its namespace, may include this file beside them. */
#ifndef _UAPI_VARNU_NETLINK_H
#define _UAPI_VARNU_NETLINK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Protocols (the third argument of socket(AF_NETLINK, ...)); 32 of them, 0 to 31. */
enum {
    NL_PROTO_ROUTE = 0,
    NL_PROTO_USERSOCK = 2,
    NL_PROTO_SOCK_DIAG = 4,
    NL_PROTO_NFLOG = 5,
    NL_PROTO_XFRM = 6,
    NL_PROTO_FIB_LOOKUP = 10,
    NL_PROTO_NETFILTER = 12,
    NL_PROTO_KOBJECT_UEVENT = 15,
    NL_PROTO_GENERIC = 16,
    NL_PROTO_COUNT = 32
};

/* The socket address, 12 bytes: family 16, zero, port id, group mask (bit g-1 for group g). */
struct nl_address {
    unsigned short nl_family;
    unsigned short nl_pad;
    unsigned int nl_portid;
    unsigned int nl_groups;
};

/* The message header, 16 bytes; the payload follows, padded to 4 bytes. */
struct nl_msghdr {
    unsigned int nlmsg_len;    /* header included, trailing padding not */
    unsigned short nlmsg_type;
    unsigned short nlmsg_flags;
    unsigned int nlmsg_seq;
    unsigned int nlmsg_pid;    /* port id */
};

enum {
    /* Flags of every message. */
    NLM_F_REQUEST = 0x0001,
    NLM_F_MULTI = 0x0002,
    NLM_F_ACK = 0x0004,
    NLM_F_ECHO = 0x0008,
    NLM_F_INCONSISTENT = 0x0010,
    /* Of get requests. */
    NLM_F_ROOT = 0x0100,
    NLM_F_MATCH = 0x0200,
    NLM_F_ATOMIC = 0x0400,
    NLM_F_DUMP = 0x0300,
    /* Of new requests. */
    NLM_F_REPLACE = 0x0100,
    NLM_F_EXCL = 0x0200,
    NLM_F_CREATE = 0x0400,
    NLM_F_APPEND = 0x0800,
    /* Of acknowledgements. */
    NLM_F_ACK_TRIMMED = 0x0100,
    NLM_F_ACK_ATTRS = 0x0200
};

/* Control message types; protocols use 16 and above. */
enum {
    NLMSG_NOOP = 1,
    NLMSG_ERROR = 2,
    NLMSG_DONE = 3,
    NLMSG_OVERRUN = 4,
    NLMSG_MIN_TYPE = 16
};

#define NLMSG_ALIGNTO 4u
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nl_msghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void*)(((char*)(nlh)) + NLMSG_HDRLEN))
#define NLMSG_NEXT(nlh, len)                                                                       \
    ((len) -= NLMSG_ALIGN((nlh)->nlmsg_len),                                                       \
     (struct nl_msghdr*)(((char*)(nlh)) + NLMSG_ALIGN((nlh)->nlmsg_len)))
#define NLMSG_OK(nlh, len)                                                                         \
    ((len) >= (int)sizeof(struct nl_msghdr) && (nlh)->nlmsg_len >= sizeof(struct nl_msghdr) &&     \
     (nlh)->nlmsg_len <= (unsigned)(len))

/* The payload of NLMSG_ERROR: the error (0 for a positive acknowledgement) and the request's
 * header, followed by its payload unless NLM_F_ACK_TRIMMED, then the extended-ack attributes
 * when NLM_F_ACK_ATTRS. */
struct nl_msgerr {
    int error;
    struct nl_msghdr msg;
};

/* Attributes of an extended acknowledgement (and of NLMSG_DONE). */
enum {
    NL_ACK_ATTR_UNUSED = 0,
    NL_ACK_ATTR_MESSAGE = 1, /* NUL-terminated text */
    NL_ACK_ATTR_OFFSET = 2,  /* u32, offset of the offending attribute from the request header */
    NL_ACK_ATTR_COOKIE = 3   /* bytes */
};

/* Socket options, level 270. */
enum {
    NL_SOCKET_LEVEL = 270,
    NLO_JOIN_GROUP = 1,
    NLO_LEAVE_GROUP = 2,
    NLO_GROUP_INFO = 3,
    NLO_BROADCAST_ERRORS = 4,
    NLO_NO_OVERRUN_ERRORS = 5,
    NLO_RING_RX = 6,
    NLO_RING_TX = 7,
    NLO_ALL_NAMESPACES = 8,
    NLO_LIST_GROUPS = 9,
    NLO_TRIM_ACKS = 10,
    NLO_EXTENDED_ACKS = 11,
    NLO_STRICT_GETS = 12
};

/* Control message types at level 270 (received with NLO_GROUP_INFO, NLO_ALL_NAMESPACES). */
enum {
    NL_CMSG_GROUP = 3,  /* u32 destination group */
    NL_CMSG_NSID = 8    /* s32 namespace id of the sender */
};

/* The attribute header, 4 bytes; type in bits 0-13. */
struct nl_attr {
    unsigned short nla_len;
    unsigned short nla_type;
};

#define NLA_F_NESTED_BIT 0x8000
#define NLA_F_BYTE_ORDER_BIT 0x4000
#define NLA_TYPE_MASK 0x3fff
#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nl_attr)))

#ifdef __cplusplus
}
#endif

#endif

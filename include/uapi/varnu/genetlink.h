/* Generic netlink as user space sees it (netlink protocol 16): the 4-byte generic header
 * that follows the netlink header, the controller family "nlctrl" (type 16) with its
 * commands and attributes, and the operation flags the controller reports. Shared with usr/. */
#ifndef _UAPI_VARNU_GENETLINK_H
#define _UAPI_VARNU_GENETLINK_H

#ifdef __cplusplus
extern "C" {
#endif

struct genl_msghdr {
    unsigned char cmd;
    unsigned char version;
    unsigned short reserved;
};

#define GENL_HDRLEN 4
#define GENL_NAME_LEN 16
#define GENL_MIN_ID 16
#define GENL_MAX_ID 1023

enum {
    GENL_CTRL_ID = 16,
    GENL_CTRL_VERSION = 2,
    GENL_CTRL_NOTIFY_GROUP = 16 /* the global number of "notify" */
};

/* Operation flags. */
enum {
    GENL_OP_ADMIN = 0x01,
    GENL_OP_CAN_DO = 0x02,
    GENL_OP_CAN_DUMP = 0x04,
    GENL_OP_HAS_POLICY = 0x08,
    GENL_OP_NS_ADMIN = 0x10
};

/* Controller commands. */
enum {
    GENL_CTRL_NEW_FAMILY = 1,
    GENL_CTRL_DEL_FAMILY = 2,
    GENL_CTRL_GET_FAMILY = 3,
    GENL_CTRL_NEW_GROUP = 7,
    GENL_CTRL_DEL_GROUP = 8
};

/* Controller attributes. */
enum {
    GENL_CTRL_ATTR_ID = 1,      /* u16 */
    GENL_CTRL_ATTR_NAME = 2,    /* string with NUL */
    GENL_CTRL_ATTR_VERSION = 3, /* u32 */
    GENL_CTRL_ATTR_HDRSIZE = 4, /* u32 */
    GENL_CTRL_ATTR_MAXATTR = 5, /* u32 */
    GENL_CTRL_ATTR_OPS = 6,     /* nest of nests 1..n */
    GENL_CTRL_ATTR_GROUPS = 7   /* nest of nests 1..n */
};

/* Inside an operation's nest. */
enum {
    GENL_CTRL_OP_ID = 1,   /* u32 command */
    GENL_CTRL_OP_FLAGS = 2 /* u32 */
};

/* Inside a group's nest. */
enum {
    GENL_CTRL_GROUP_NAME = 1, /* string with NUL */
    GENL_CTRL_GROUP_ID = 2    /* u32 global group number */
};

#ifdef __cplusplus
}
#endif

#endif

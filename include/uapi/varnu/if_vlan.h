/* 802.1Q VLAN devices: the configuration ioctl's request (socket ioctls 0x8982 and 0x8983),
 * its commands and the name types, and the type data of "vlan" links. Host byte order except
 * where noted. Shared with usr/. */
#ifndef _UAPI_VARNU_IF_VLAN_H
#define _UAPI_VARNU_IF_VLAN_H

#ifdef __cplusplus
extern "C" {
#endif

#define VLAN_IOCTL_GET 0x8982
#define VLAN_IOCTL_SET 0x8983

#define VLAN_CMD_ADD 0
#define VLAN_CMD_DEL 1
#define VLAN_CMD_SET_INGRESS_MAP 2
#define VLAN_CMD_SET_EGRESS_MAP 3
#define VLAN_CMD_GET_INGRESS_MAP 4
#define VLAN_CMD_GET_EGRESS_MAP 5
#define VLAN_CMD_SET_NAME_TYPE 6
#define VLAN_CMD_SET_FLAG 7
#define VLAN_CMD_GET_LOWER_NAME 8
#define VLAN_CMD_GET_VID 9

#define VLAN_IOCTL_NAME_LEN 24

struct vlan_ioctl_request {
    int cmd;
    char device1[VLAN_IOCTL_NAME_LEN];
    union {
        char device2[VLAN_IOCTL_NAME_LEN];
        int vid;
        unsigned int skb_priority;
        unsigned int name_type;
        unsigned int flag;
    } u;
    short vlan_qos; /* tag priority, or the flag's value */
    short pad;
};

/* Type data of "vlan" links. */
#define VLAN_LINK_ATTR_ID 1          /* 16 bits */
#define VLAN_LINK_ATTR_FLAGS 2       /* struct vlan_link_flags */
#define VLAN_LINK_ATTR_EGRESS_MAP 3  /* nested VLAN_MAP_ATTR_MAPPING: skb priority -> tag priority */
#define VLAN_LINK_ATTR_INGRESS_MAP 4 /* nested VLAN_MAP_ATTR_MAPPING: tag priority -> skb priority */
#define VLAN_LINK_ATTR_PROTOCOL 5    /* 16 bits, network order */
#define VLAN_LINK_ATTR_MAX 5

struct vlan_link_flags {
    unsigned int flags;
    unsigned int mask;
};

#define VLAN_MAP_ATTR_MAPPING 1
#define VLAN_MAP_ATTR_MAX 1
struct vlan_map_mapping {
    unsigned int from;
    unsigned int to;
};

#ifdef __cplusplus
}
#endif

#endif

/* The generic-netlink family "switch": configuration of Ethernet switch chips through
 * attributes at three levels (global, per port, per VLAN). */
#ifndef UAPI_VARNU_KESTRUNE_H
#define UAPI_VARNU_KESTRUNE_H

#define KSW_GENL_NAME "switch"
#define KSW_GENL_VERSION 1

/* Commands. Every answer carries KSW_CMD_REPLY. */
enum {
    KSW_CMD_UNSPEC,
    KSW_CMD_ENUMERATE,   /* dump: one message per switch */
    KSW_CMD_REPLY,
    KSW_CMD_LIST_GLOBAL, /* one message per attribute of the level */
    KSW_CMD_GET_GLOBAL,
    KSW_CMD_SET_GLOBAL,  /* network administrators only */
    KSW_CMD_LIST_PORT,
    KSW_CMD_GET_PORT,
    KSW_CMD_SET_PORT,
    KSW_CMD_LIST_VLAN,
    KSW_CMD_GET_VLAN,
    KSW_CMD_SET_VLAN,
};

/* Top-level attributes. */
enum {
    KSW_A_UNSPEC,
    KSW_A_TYPE,        /* u32, accepted and ignored */
    KSW_A_IDENT,       /* u32: the switch's identifier */
    KSW_A_DEV_NAME,    /* string: "switchN" */
    KSW_A_ALIAS,       /* string */
    KSW_A_CHIP,        /* string: the chip name */
    KSW_A_VLAN_COUNT,  /* u32 */
    KSW_A_PORT_COUNT,  /* u32; inside KSW_A_PORT_MAP, one nest per port */
    KSW_A_PORT_MAP,    /* nested */
    KSW_A_CPU_PORT,    /* u32 */
    KSW_A_ATTR_ID,     /* u32: index in the level's list, or KSW_DEFAULT_ID + position */
    KSW_A_ATTR_TYPE,   /* u32: KSW_TYPE_* */
    KSW_A_ATTR_NAME,   /* string */
    KSW_A_PORT,        /* u32: port number of port commands */
    KSW_A_VLAN,        /* u32: VLAN number of VLAN commands */
    KSW_A_INT,         /* u32 value */
    KSW_A_STR,         /* NUL-terminated string value */
    KSW_A_PORT_LIST,   /* nested: KSW_A_PORT_ENTRY nests */
    KSW_A_LINK,        /* nested: KSW_LINK_* */
    KSW_A_ATTR_DESC,   /* string */
    KSW_A_PORT_ENTRY,  /* nested: KSW_PE_* */
    KSW_A_RESERVED,
};
#define KSW_A_MAX KSW_A_RESERVED

/* Inside KSW_A_PORT_ENTRY. */
enum { KSW_PE_UNSPEC, KSW_PE_PORT /* u32 */, KSW_PE_TAGGED /* flag */ };

/* Inside a port map's per-port nest (present only for ports with a segment). */
enum { KSW_PM_UNSPEC, KSW_PM_SEGMENT /* string */, KSW_PM_VIRT_PORT /* u32 */ };

/* Inside KSW_A_LINK. */
enum {
    KSW_LINK_UNSPEC,
    KSW_LINK_UP,        /* flag */
    KSW_LINK_DUPLEX,    /* flag: full duplex */
    KSW_LINK_ANEG,      /* flag: autonegotiation */
    KSW_LINK_TX_FLOW,   /* flag */
    KSW_LINK_RX_FLOW,   /* flag */
    KSW_LINK_SPEED,     /* u32, Mbit/s */
    KSW_LINK_EEE_100,   /* flag: EEE on 100BASE-T */
    KSW_LINK_EEE_1000,  /* flag: EEE on 1000BASE-T */
};
#define KSW_LINK_MAX KSW_LINK_EEE_1000

/* Attribute types. */
enum {
    KSW_TYPE_UNSPEC,
    KSW_TYPE_INT,
    KSW_TYPE_STRING,
    KSW_TYPE_PORTS,
    KSW_TYPE_LINK,
    KSW_TYPE_NOVAL,
};

/* Ids from here on name the framework's default attributes of a level. */
#define KSW_DEFAULT_ID 0x1000

#endif

/* The bridge's legacy ioctls: the device-less and per-bridge sub-commands and the two
 * information records they read. Integers are in the host's byte order, times in hundredths
 * of a second. Shared with usr/. */
#ifndef _UAPI_VARNU_IF_BRIDGE_H
#define _UAPI_VARNU_IF_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Socket ioctls of any socket, served by the bridge. */
#define NETIOC_BRIDGE_LEGACY_GET 0x8940 /* three words {sub-command, a1, a2} */
#define NETIOC_BRIDGE_LEGACY_SET 0x8941
#define NETIOC_BRIDGE_ADD 0x89A0        /* 16-byte name */
#define NETIOC_BRIDGE_DEL 0x89A1        /* 16-byte name */
/* Bridge device ioctls: NETIOC_BRIDGE_ADD_PORT, NETIOC_BRIDGE_DEL_PORT (sockios.h) and the
 * first driver-private request, whose data points at four words {sub-command, a1, a2, a3}. */
#define NETIOC_BRIDGE_LEGACY_DEV 0x89F0

/* Device-less sub-commands. */
#define BR_IOC_GET_VERSION 0
#define BR_IOC_GET_BRIDGES 1
#define BR_IOC_ADD_BRIDGE 2
#define BR_IOC_DEL_BRIDGE 3
#define BR_IOC_VERSION 1
#define BR_IOC_MAX_BRIDGES 2047

/* Per-bridge sub-commands. */
#define BR_IOC_ADD_IF 4
#define BR_IOC_DEL_IF 5
#define BR_IOC_GET_BRIDGE_INFO 6
#define BR_IOC_GET_PORT_LIST 7
#define BR_IOC_SET_FORWARD_DELAY 8
#define BR_IOC_SET_HELLO_TIME 9
#define BR_IOC_SET_MAX_AGE 10
#define BR_IOC_SET_AGEING_TIME 11
#define BR_IOC_SET_GC_INTERVAL 12 /* refused */
#define BR_IOC_GET_PORT_INFO 13
#define BR_IOC_SET_STP_STATE 14
#define BR_IOC_SET_BRIDGE_PRIORITY 15
#define BR_IOC_SET_PORT_PRIORITY 16
#define BR_IOC_SET_PATH_COST 17
#define BR_IOC_GET_FDB_ENTRIES 18

/* 72 bytes. */
struct br_bridge_info {
    unsigned char designated_root[8];
    unsigned char bridge_id[8];
    unsigned int root_path_cost;
    unsigned int max_age;
    unsigned int hello_time;
    unsigned int forward_delay;
    unsigned int bridge_max_age;
    unsigned int bridge_hello_time;
    unsigned int bridge_forward_delay;
    unsigned char topology_change;
    unsigned char topology_change_detected;
    unsigned char root_port;     /* low 8 bits */
    unsigned char stp_enabled;   /* spanning tree not off */
    unsigned int ageing_time;
    unsigned int unused;
    unsigned int hello_timer_value;
    unsigned int tcn_timer_value;
    unsigned int topology_change_timer_value;
    unsigned int gc_timer_value;
};

/* 48 bytes. */
struct br_port_info {
    unsigned char designated_root[8];
    unsigned char designated_bridge[8];
    unsigned short port_id;
    unsigned short designated_port;
    unsigned int path_cost;
    unsigned int designated_cost;
    unsigned char state;
    unsigned char top_change_ack;
    unsigned char config_pending;
    unsigned char unused0;
    unsigned int message_age_timer_value;
    unsigned int forward_delay_timer_value;
    unsigned int hold_timer_value;
    unsigned int unused1;
};

/* 16 bytes, one per forwarding entry. */
struct br_fdb_user_entry {
    unsigned char mac_addr[6];
    unsigned char port_no; /* low 8 bits */
    unsigned char is_local;
    unsigned int ageing_timer_value;
    unsigned char port_hi;
    unsigned char pad0;
    unsigned short unused;
};

#ifdef __cplusplus
}
#endif

#endif

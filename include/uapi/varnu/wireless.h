/* Wireless extensions, version 22: the socket ioctls 0x8B00 to 0x8BFF that configure a
 * wireless driver, the records they carry and the wireless events that come back as
 * attribute 11 of RTM_NEWLINK messages (group 1 of routing netlink). Even codes set, odd
 * codes get; 0x8BE0 to 0x8BFF are the driver's private commands, whose argument layout the
 * driver describes (WEXT_GET_PRIVATE_DESCR). Integers are in host byte order. Shared with
 * usr/. */
#ifndef _UAPI_VARNU_WIRELESS_H
#define _UAPI_VARNU_WIRELESS_H

#include "sockios.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEXT_VERSION 22

/* Standard commands. */
#define WEXT_COMMIT 0x8B00
#define WEXT_GET_NAME 0x8B01
#define WEXT_SET_NWID 0x8B02
#define WEXT_GET_NWID 0x8B03
#define WEXT_SET_FREQ 0x8B04
#define WEXT_GET_FREQ 0x8B05
#define WEXT_SET_MODE 0x8B06
#define WEXT_GET_MODE 0x8B07
#define WEXT_SET_SENS 0x8B08
#define WEXT_GET_SENS 0x8B09
#define WEXT_GET_RANGE 0x8B0B
#define WEXT_GET_PRIVATE_DESCR 0x8B0D
#define WEXT_GET_STATS 0x8B0F
#define WEXT_SET_SPY 0x8B10
#define WEXT_GET_SPY 0x8B11
#define WEXT_SET_THRSPY 0x8B12
#define WEXT_GET_THRSPY 0x8B13
#define WEXT_SET_AP 0x8B14
#define WEXT_GET_AP 0x8B15
#define WEXT_MLME 0x8B16
#define WEXT_GET_AP_LIST 0x8B17
#define WEXT_SET_SCAN 0x8B18
#define WEXT_GET_SCAN 0x8B19
#define WEXT_SET_ESSID 0x8B1A
#define WEXT_GET_ESSID 0x8B1B
#define WEXT_SET_NICK 0x8B1C
#define WEXT_GET_NICK 0x8B1D
#define WEXT_SET_RATE 0x8B20
#define WEXT_GET_RATE 0x8B21
#define WEXT_SET_RTS 0x8B22
#define WEXT_GET_RTS 0x8B23
#define WEXT_SET_FRAG 0x8B24
#define WEXT_GET_FRAG 0x8B25
#define WEXT_SET_TXPOW 0x8B26
#define WEXT_GET_TXPOW 0x8B27
#define WEXT_SET_RETRY 0x8B28
#define WEXT_GET_RETRY 0x8B29
#define WEXT_SET_ENCODE 0x8B2A
#define WEXT_GET_ENCODE 0x8B2B
#define WEXT_SET_POWER 0x8B2C
#define WEXT_GET_POWER 0x8B2D
#define WEXT_SET_GENIE 0x8B30
#define WEXT_GET_GENIE 0x8B31
#define WEXT_SET_AUTH 0x8B32
#define WEXT_GET_AUTH 0x8B33
#define WEXT_SET_ENCODE_EXT 0x8B34
#define WEXT_GET_ENCODE_EXT 0x8B35
#define WEXT_KEY_CACHE 0x8B36
#define WEXT_LAST_STANDARD 0x8B36
#define WEXT_FIRST_PRIVATE 0x8BE0
#define WEXT_LAST_PRIVATE 0x8BFF

/* Event-only codes. */
#define WEXT_EV_TX_DROP 0x8C00
#define WEXT_EV_QUALITY 0x8C01
#define WEXT_EV_CUSTOM 0x8C02
#define WEXT_EV_REGISTERED 0x8C03
#define WEXT_EV_EXPIRED 0x8C04
#define WEXT_EV_GENIE 0x8C05
#define WEXT_EV_MIC_FAILURE 0x8C06
#define WEXT_EV_ASSOC_REQ_IE 0x8C07
#define WEXT_EV_ASSOC_RESP_IE 0x8C08
#define WEXT_EV_PMKID_CANDIDATE 0x8C09
#define WEXT_EV_LAST 0x8C09

/* The link attribute of RTM_NEWLINK that carries one wireless event. */
#define WEXT_LINK_ATTR_EVENT 11

/* Link quality. `updated`: WEXT_QUAL_*. With WEXT_QUAL_DBM, level and noise read as value -
 * 256 dBm. */
struct wext_quality {
    unsigned char qual;
    unsigned char level;
    unsigned char noise;
    unsigned char updated;
};
#define WEXT_QUAL_QUAL_UPDATED 0x1
#define WEXT_QUAL_LEVEL_UPDATED 0x2
#define WEXT_QUAL_NOISE_UPDATED 0x4
#define WEXT_QUAL_ALL_UPDATED 0x7
#define WEXT_QUAL_DBM 0x8

/* The statistics record of WEXT_GET_STATS and /proc/net/wireless, 32 bytes. */
struct wext_link_stats {
    unsigned short status;
    struct wext_quality qual;  /* at 2 */
    unsigned char pad[2];
    unsigned int discard_nwid;  /* at 8: wrong network id */
    unsigned int discard_crypt; /* encryption failures */
    unsigned int discard_frag;  /* reassembly failures */
    unsigned int discard_retries;
    unsigned int discard_misc;
    unsigned int missed_beacons; /* at 28 */
};

/* A user buffer of a pointer command: its length counts tokens of the command's size. */
struct wext_point {
    void *pointer;
    unsigned short length;
    unsigned short flags;
};

/* A parameter (rates, thresholds, power, network id, authentication). */
struct wext_param {
    int value;
    unsigned char fixed;
    unsigned char disabled;
    unsigned short flags;
};

/* A frequency or channel: m x 10^e, or a channel number when e is 0. */
struct wext_freq {
    int m;
    short e;
    unsigned char i;
    unsigned char flags;
};

/* The 16 bytes after the name of a request, and the payload of an event. */
union wext_value {
    char name[NETIF_NAME_SIZE];
    struct wext_point data;
    struct wext_param param;
    struct wext_freq freq;
    unsigned int mode;
    struct wext_quality qual;
    struct netif_hwaddr addr;
    unsigned char raw[16];
};

/* The ioctl argument, 32 bytes. */
struct wext_request {
    char name[NETIF_NAME_SIZE];
    union wext_value u;
};

/* One event: its whole length, its code, then the payload of the code's kind. A pointer
 * event carries the length and flags of its wext_point (not the pointer), then the data. On
 * the wire (netlink and scan streams) the payload follows the 4 header bytes directly. */
struct wext_event {
    unsigned short len;
    unsigned short cmd;
    union wext_value u;
};
#define WEXT_EVENT_HEADER_LEN 4
#define WEXT_EVENT_POINT_LEN 8

/* The spy threshold record (WEXT_SET_THRSPY / WEXT_GET_THRSPY and their event), 28 bytes. */
struct wext_spy_threshold {
    struct netif_hwaddr addr; /* family 1, the MAC address, zeros */
    struct wext_quality qual;
    struct wext_quality low;
    struct wext_quality high;
};
#define WEXT_MAX_SPY 8

/* One private command's description (WEXT_GET_PRIVATE_DESCR), 24 bytes. An argument word:
 * element type in bits 14..12, fixed size in bit 11, element count in bits 10..0. Arguments
 * that are fixed and fit in 16 bytes (12 for a description with an empty name, which keeps 4
 * for a sub-command index) travel inside the request; others through its wext_point. */
struct wext_private_arg {
    unsigned int cmd;
    unsigned short set_args;
    unsigned short get_args;
    char name[NETIF_NAME_SIZE];
};
#define WEXT_PRIV_TYPE_MASK 0x7000
#define WEXT_PRIV_TYPE_NONE 0x0000
#define WEXT_PRIV_TYPE_BYTE 0x1000
#define WEXT_PRIV_TYPE_CHAR 0x2000
#define WEXT_PRIV_TYPE_INT 0x4000
#define WEXT_PRIV_TYPE_FREQ 0x5000
#define WEXT_PRIV_TYPE_ADDR 0x6000
#define WEXT_PRIV_SIZE_FIXED 0x0800
#define WEXT_PRIV_SIZE_MASK 0x07FF

#ifdef __cplusplus
#if defined(__powerpc__) && !defined(__powerpc64__)
static_assert(sizeof(struct wext_point) == 8, "wext_point is 8 bytes");
static_assert(sizeof(union wext_value) == 16, "the request's union is 16 bytes");
static_assert(sizeof(struct wext_request) == 32, "wext_request is 32 bytes");
static_assert(sizeof(struct wext_event) == 20, "wext_event is 20 bytes");
#endif
static_assert(sizeof(struct wext_link_stats) == 32, "wext_link_stats is 32 bytes");
static_assert(__builtin_offsetof(struct wext_link_stats, discard_nwid) == 8, "discards at 8");
static_assert(__builtin_offsetof(struct wext_link_stats, missed_beacons) == 28, "missed beacons at 28");
static_assert(sizeof(struct wext_spy_threshold) == 28, "wext_spy_threshold is 28 bytes");
static_assert(sizeof(struct wext_private_arg) == 24, "wext_private_arg is 24 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif

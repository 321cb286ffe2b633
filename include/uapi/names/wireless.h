/* Wireless extensions by their conventional names, as far as programs here spell them: the
 * access-point query and the 32-byte request record (the interface name, then the value;
 * struct wext_request of varnu/wireless.h). */
#ifndef _UAPI_NAMES_WIRELESS_H
#define _UAPI_NAMES_WIRELESS_H

#include <varnu/wireless.h>

#define WIRELESS_EXT WEXT_VERSION
#define SIOCGIWNAME WEXT_GET_NAME
#define SIOCGIWAP WEXT_GET_AP
#define SIOCGIWESSID WEXT_GET_ESSID

struct iwreq {
    union {
        char ifrn_name[NETIF_NAME_SIZE];
    } ifr_ifrn;
    union {
        char name[NETIF_NAME_SIZE];
        struct {
            unsigned short sa_family;
            char sa_data[14];
        } ap_addr;
        struct wext_point essid;
        unsigned char raw[16];
    } u;
};

#endif

/* IPv6 address labels over routing netlink (family 10): the message types, the 12-byte label
 * header and its attributes. Shared with usr/. */
#ifndef _UAPI_VARNU_IF_ADDRLABEL_H
#define _UAPI_VARNU_IF_ADDRLABEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTM_ADDRLABEL_NEW 72
#define RTM_ADDRLABEL_DEL 73
#define RTM_ADDRLABEL_GET 74

struct addrlabel_msg {
    uint8_t family; /* 10 */
    uint8_t reserved;
    uint8_t prefix_length;
    uint8_t flags;
    uint32_t ifindex; /* 0: every device */
    uint32_t seq;     /* the table's sequence number in answers */
};

#define ADDRLABEL_ATTR_ADDRESS 1 /* 16 bytes, the prefix */
#define ADDRLABEL_ATTR_LABEL 2   /* 32-bit */
#define ADDRLABEL_ATTR_MAX 2

#ifdef __cplusplus
}
#endif

#endif

/* Address messages by their conventional names: the address header, its attributes, flags and
 * cache information. The numbers are varnu/if_addr.h's. */
#ifndef _UAPI_NAMES_IF_ADDR_H
#define _UAPI_NAMES_IF_ADDR_H

#include <varnu/if_addr.h>
#include "types.h"

/* struct inet_addr_msg with its conventional field names. */
struct ifaddrmsg {
    __u8 ifa_family;
    __u8 ifa_prefixlen;
    __u8 ifa_flags;
    __u8 ifa_scope;
    __u32 ifa_index;
};
#define IFA_RTA(r) ((struct rtattr*)(((char*)(r)) + NLMSG_ALIGN(sizeof(struct ifaddrmsg))))
#define IFA_PAYLOAD(n) NLMSG_PAYLOAD(n, sizeof(struct ifaddrmsg))

#define IFA_FLAGS IFA_ALL_FLAGS
#define IFA_TARGET_NETNSID IFA_NSID
#define IFA_MAX IFA_ATTR_MAX

/* Address flags; the IPv6 ones travel in the same bits. */
#define IFA_F_SECONDARY ADDRESS_SECONDARY
#define IFA_F_TEMPORARY ADDRESS_SECONDARY
#define IFA_F_NODAD 0x02
#define IFA_F_OPTIMISTIC 0x04
#define IFA_F_DADFAILED 0x08
#define IFA_F_HOMEADDRESS 0x10
#define IFA_F_DEPRECATED ADDRESS_DEPRECATED
#define IFA_F_TENTATIVE 0x40
#define IFA_F_PERMANENT ADDRESS_PERMANENT
#define IFA_F_MANAGETEMPADDR 0x100
#define IFA_F_NOPREFIXROUTE ADDRESS_NOPREFIXROUTE
#define IFA_F_MCAUTOJOIN ADDRESS_MCAUTOJOIN
#define IFA_F_STABLE_PRIVACY 0x800

/* struct inet_addr_cacheinfo with its conventional field names. */
struct ifa_cacheinfo {
    __u32 ifa_prefered;
    __u32 ifa_valid;
    __u32 cstamp;
    __u32 tstamp;
};

#endif

/* IGMP messages (IP protocol 2) and the multicast source-filter structures of the socket
 * calls. Message fields are in network byte order; counts and modes of the filter structures
 * in host order, their addresses in network order. Shared with usr/. */
#ifndef _UAPI_VARNU_IGMP_H
#define _UAPI_VARNU_IGMP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Message types. */
#define IGMP_MEMBERSHIP_QUERY 0x11
#define IGMPV1_MEMBERSHIP_REPORT 0x12
#define IGMPV2_MEMBERSHIP_REPORT 0x16
#define IGMP_LEAVE_GROUP 0x17
#define IGMPV3_MEMBERSHIP_REPORT 0x22

/* IGMPv3 group record types. */
#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4
#define IGMPV3_ALLOW_NEW_SOURCES 5
#define IGMPV3_BLOCK_OLD_SOURCES 6

/* Version 1 and 2 messages and queries: 8 bytes. */
struct igmp_message {
    unsigned char type;
    unsigned char code; /* maximum response code of a query */
    unsigned short checksum;
    unsigned int group;
};

/* Version 3 query: at least 12 bytes, then `source_count` addresses. */
struct igmpv3_query {
    unsigned char type;
    unsigned char code;
    unsigned short checksum;
    unsigned int group;
    unsigned char flags; /* 4 reserved bits, the S flag (0x08), the querier's robustness (0x07) */
    unsigned char qqic;  /* querier's query interval code */
    unsigned short source_count;
    /* unsigned int sources[source_count]; */
};

/* Version 3 report header: 8 bytes, then the group records. */
struct igmpv3_report {
    unsigned char type;
    unsigned char reserved1;
    unsigned short checksum;
    unsigned short reserved2;
    unsigned short record_count;
};

/* Version 3 group record: 8 bytes, then `source_count` addresses. */
struct igmpv3_group_record {
    unsigned char record_type;
    unsigned char aux_length;
    unsigned short source_count;
    unsigned int group;
};

/* Filter modes. */
#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

/* The IPv4-layout source filter: 16 bytes, then `source_count` addresses. */
struct ip_msfilter {
    unsigned int multiaddr;
    unsigned int interface;
    unsigned int filter_mode;
    unsigned int source_count;
    /* unsigned int sources[source_count]; */
};
#define IP_MSFILTER_SIZE(n) (16 + 4 * (n))

/* The protocol-independent source filter: 140 bytes, then `source_count` 128-byte socket
 * address storages. */
#define GROUP_FILTER_STORAGE_SIZE 128
struct group_filter {
    unsigned int interface_index;
    unsigned char group[GROUP_FILTER_STORAGE_SIZE]; /* family (2) in the first two bytes, the address at 4 */
    unsigned int filter_mode;                         /* offset 132 */
    unsigned int source_count;                        /* offset 136 */
    /* unsigned char sources[source_count][GROUP_FILTER_STORAGE_SIZE]; from offset 140 */
};
#define GROUP_FILTER_SIZE(n) (140 + 128 * (n))

#ifdef __cplusplus
}
#endif

#endif

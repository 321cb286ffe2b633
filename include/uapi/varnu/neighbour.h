/* Neighbour messages of routing netlink: the entry header and its attributes, the entry's cache
 * record, and the table messages with their headers, configuration, counters and the nested
 * parameter attributes. Integers are in host byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_NEIGHBOUR_H
#define _UAPI_VARNU_NEIGHBOUR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Table messages (the entry messages are RTM_NEWNEIGH to RTM_QUERYNEIGH). */
#define RTM_NEWNEIGHTABLE 64   /* a table or parameter record of a table dump */
#define RTM_QUERYNEIGHTABLE 66 /* dump tables and parameter sets */
#define RTM_SETNEIGHTABLE 67   /* change thresholds and parameters */

/* Multicast group of neighbour notifications. */
#define RTGROUP_NEIGH 3

/* The entry header, 12 bytes. state: the entry's resolution state bits; flags: the entry's
 * flags (0x08 selects proxy entries); type: the address type. */
struct nbr_msg {
    unsigned char family;
    unsigned char pad1;
    unsigned short pad2;
    int ifindex;
    unsigned short state;
    unsigned char flags;
    unsigned char type;
};

/* Entry attributes. */
#define NBRA_DST 1          /* protocol address (the key) */
#define NBRA_LLADDR 2       /* link-layer address */
#define NBRA_CACHEINFO 3    /* struct nbr_cacheinfo */
#define NBRA_PROBES 4       /* probes sent, 32 bits */
#define NBRA_VLAN 5
#define NBRA_PORT 6
#define NBRA_VNI 7
#define NBRA_IFINDEX 8      /* dump filter: device index */
#define NBRA_MASTER 9       /* dump filter: master device index */
#define NBRA_LINK_NETNSID 10
#define NBRA_SRC_VNI 11
#define NBRA_PROTOCOL 12    /* who installed the entry, 8 bits */
#define NBRA_MAX 12

/* Ages in clock ticks of 100 per second. */
struct nbr_cacheinfo {
    unsigned int since_confirmed;
    unsigned int since_used;
    unsigned int since_updated;
    unsigned int refcount; /* references less the table's own */
};

/* The table header, 4 bytes. */
struct nbrtbl_msg {
    unsigned char family;
    unsigned char pad1;
    unsigned short pad2;
};

/* Table attributes. */
#define NBRTA_NAME 1
#define NBRTA_THRESH1 2
#define NBRTA_THRESH2 3
#define NBRTA_THRESH3 4
#define NBRTA_CONFIG 5      /* struct nbrtbl_config */
#define NBRTA_PARMS 6       /* nested NBRTPA_* */
#define NBRTA_STATS 7       /* struct nbrtbl_stats */
#define NBRTA_GC_INTERVAL 8 /* milliseconds, 64 bits */
#define NBRTA_PAD 9
#define NBRTA_MAX 9

struct nbrtbl_config {
    unsigned short key_len;
    unsigned short entry_size;
    unsigned int entries;
    unsigned int since_last_flush; /* milliseconds */
    unsigned int since_last_rand;  /* milliseconds */
    unsigned int hash_rnd;
    unsigned int hash_mask;
    unsigned int hash_chain_gc;    /* 0 */
    unsigned int proxy_qlen;
};

struct nbrtbl_stats {
    unsigned long long allocs;
    unsigned long long destroys;
    unsigned long long hash_grows;
    unsigned long long res_failed;
    unsigned long long lookups;
    unsigned long long hits;
    unsigned long long rcv_probes_mcast;
    unsigned long long rcv_probes_ucast;
    unsigned long long periodic_gc_runs;
    unsigned long long forced_gc_runs;
    unsigned long long table_fulls;
};

/* Parameter attributes inside NBRTA_PARMS; 64-bit values are milliseconds. */
#define NBRTPA_IFINDEX 1
#define NBRTPA_REFCNT 2
#define NBRTPA_REACHABLE_TIME 3
#define NBRTPA_BASE_REACHABLE_TIME 4
#define NBRTPA_RETRANS_TIME 5
#define NBRTPA_GC_STALETIME 6
#define NBRTPA_DELAY_PROBE_TIME 7
#define NBRTPA_QUEUE_LEN 8      /* packets */
#define NBRTPA_APP_PROBES 9
#define NBRTPA_UCAST_PROBES 10
#define NBRTPA_MCAST_PROBES 11
#define NBRTPA_ANYCAST_DELAY 12
#define NBRTPA_PROXY_DELAY 13
#define NBRTPA_PROXY_QLEN 14
#define NBRTPA_LOCKTIME 15
#define NBRTPA_QUEUE_LENBYTES 16
#define NBRTPA_MCAST_REPROBES 17
#define NBRTPA_PAD 18
#define NBRTPA_MAX 18

#ifdef __cplusplus
}
#endif

#endif

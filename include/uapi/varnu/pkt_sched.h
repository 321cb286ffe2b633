/* Traffic control over routing netlink: the qdisc and class message types, the header that
 * follows the netlink header in every traffic-control message, its attributes, the statistics
 * nest with the layouts of its records, and the options of the built-in disciplines. Every
 * field is in host byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_PKT_SCHED_H
#define _UAPI_VARNU_PKT_SCHED_H

#ifdef __cplusplus
extern "C" {
#endif

#define RTM_NEWQDISC 36
#define RTM_DELQDISC 37
#define RTM_GETQDISC 38
#define RTM_NEWTCLASS 40
#define RTM_DELTCLASS 41
#define RTM_GETTCLASS 42

/* The multicast group every traffic-control change is announced to. */
#define RTGROUP_TC 4

/* The 20-byte header of qdisc and class messages. */
struct tcmsg {
    unsigned char tcm_family; /* 0 in replies; ignored in requests */
    unsigned char tcm_pad1;
    unsigned short tcm_pad2;
    int tcm_ifindex;
    unsigned int tcm_handle;
    unsigned int tcm_parent;
    unsigned int tcm_info; /* replies: the discipline's reference count */
};

/* Attributes after the header. */
enum {
    TCA_UNSPEC,
    TCA_KIND = 1,           /* NUL-terminated kind name */
    TCA_OPTIONS = 2,        /* the kind's options */
    TCA_STATS = 3,          /* struct tc_compat_stats */
    TCA_XSTATS = 4,         /* the kind's application statistics */
    TCA_RATE = 5,           /* struct tc_rate_params */
    TCA_FCNT = 6,           /* not used */
    TCA_STATS2 = 7,         /* the statistics nest (TCA_STATS_*) */
    TCA_STAB = 8,           /* the size-table nest (TCA_STAB_*) */
    TCA_PAD = 9,
    TCA_DUMP_INVISIBLE = 10, /* flag: dumps include invisible disciplines */
    TCA_CHAIN = 11,
    TCA_HW_OFFLOAD = 12,    /* u8: 1 when offloaded */
    TCA_INGRESS_BLOCK = 13, /* u32 */
    TCA_EGRESS_BLOCK = 14,  /* u32 */
    TCA_MAX = TCA_EGRESS_BLOCK
};

/* Inside TCA_STATS2; every record is 8-byte aligned (TCA_STATS_PAD before it when needed). */
enum {
    TCA_STATS_UNSPEC,
    TCA_STATS_BASIC = 1,      /* struct tc_basic_counters */
    TCA_STATS_RATE_EST = 2,   /* struct tc_rate_est */
    TCA_STATS_QUEUE = 3,      /* struct tc_queue_counters */
    TCA_STATS_APP = 4,        /* the kind's application statistics */
    TCA_STATS_RATE_EST64 = 5, /* struct tc_rate_est64: only when the byte rate passes 32 bits */
    TCA_STATS_PAD = 6,
    TCA_STATS_BASIC_HW = 7,   /* struct tc_basic_counters kept by the hardware */
    TCA_STATS_MAX = TCA_STATS_BASIC_HW
};

struct tc_basic_counters {
    unsigned long long bytes;
    unsigned int packets;
    unsigned int pad;
};

struct tc_rate_est {
    unsigned int bps; /* saturated at 0xffffffff */
    unsigned int pps;
};

struct tc_rate_est64 {
    unsigned long long bps;
    unsigned long long pps;
};

struct tc_queue_counters {
    unsigned int qlen;
    unsigned int backlog;
    unsigned int drops;
    unsigned int requeues;
    unsigned int overlimits;
};

/* The older flat record of TCA_STATS, 40 bytes. */
struct tc_compat_stats {
    unsigned long long bytes;
    unsigned int packets;
    unsigned int drops;
    unsigned int overlimits;
    unsigned int bps;
    unsigned int pps;
    unsigned int qlen;
    unsigned int backlog;
    unsigned int pad;
};

/* TCA_RATE: the estimator's period is 62 ticks << (interval + 2), interval -2..3; a new
 * sample weighs 1/2^ewma_log, ewma_log 1..30. */
struct tc_rate_params {
    signed char interval;
    unsigned char ewma_log;
};

/* Inside TCA_STAB. */
enum {
    TCA_STAB_UNSPEC,
    TCA_STAB_BASE = 1, /* struct tc_sizespec */
    TCA_STAB_DATA = 2, /* the table: tsize u16 entries */
    TCA_STAB_MAX = TCA_STAB_DATA
};

struct tc_sizespec {
    unsigned char cell_log;
    unsigned char size_log;
    short cell_align;
    int overhead;
    unsigned int linklayer;
    unsigned int mpu;
    unsigned int mtu;
    unsigned int tsize;
};

/* The options of pfifo, bfifo and pfifo_head_drop: the limit in packets (bytes for bfifo). */
struct tc_fifo_options {
    unsigned int limit;
};

/* fq_codel's options, inside TCA_OPTIONS; every value is a u32. */
enum {
    TCA_FQ_CODEL_UNSPEC,
    TCA_FQ_CODEL_TARGET = 1,   /* µs */
    TCA_FQ_CODEL_LIMIT = 2,    /* packets */
    TCA_FQ_CODEL_INTERVAL = 3, /* µs */
    TCA_FQ_CODEL_ECN = 4,
    TCA_FQ_CODEL_FLOWS = 5,
    TCA_FQ_CODEL_QUANTUM = 6,
    TCA_FQ_CODEL_CE_THRESHOLD = 7, /* µs */
    TCA_FQ_CODEL_DROP_BATCH_SIZE = 8,
    TCA_FQ_CODEL_MEMORY_LIMIT = 9,
    TCA_FQ_CODEL_MAX = TCA_FQ_CODEL_MEMORY_LIMIT
};

/* fq_codel's application statistics: a kind word (0 the discipline's, 1 a flow's), then the
 * record of that kind padded to 36 bytes. */
#define TC_FQ_CODEL_STATS_QDISC 0
#define TC_FQ_CODEL_STATS_CLASS 1

struct tc_fq_codel_qdisc_stats {
    unsigned int maxpacket;
    unsigned int drop_overlimit;
    unsigned int ecn_mark;
    unsigned int new_flow_count;
    unsigned int new_flows_len;
    unsigned int old_flows_len;
    unsigned int ce_mark;
    unsigned int memory_usage;
    unsigned int drop_overmemory;
};

struct tc_fq_codel_class_stats {
    int deficit;
    unsigned int ldelay; /* µs */
    unsigned int count;
    unsigned int lastcount;
    unsigned int dropping;
    int drop_next; /* µs, while dropping */
};

struct tc_fq_codel_app_stats {
    unsigned int type;
    union {
        struct tc_fq_codel_qdisc_stats qdisc_stats;
        struct tc_fq_codel_class_stats class_stats;
    };
};

#ifdef __cplusplus
}
#endif

#endif /* _UAPI_VARNU_PKT_SCHED_H */

/* Traffic control by its conventional names: the handle macros, the rate record, the message
 * header and attributes (varnu/pkt_sched.h), the filter message types (varnu/pkt_cls.h), and the
 * option records of the priority and class-based disciplines.
 *
 * No discipline of this system is of the priority or class-based kinds: a request to create one
 * is answered "Specified qdisc kind is unknown" (ENOENT), and no dump carries their options. Their
 * records below are vocabulary only, so that programs that can print them compile; the layouts
 * are this header's own and nothing in the kernel reads or writes them. */
#ifndef _UAPI_NAMES_PKT_SCHED_H
#define _UAPI_NAMES_PKT_SCHED_H

#include <varnu/pkt_sched.h>
#include <varnu/pkt_cls.h>
#include "types.h"

/* Handles are major:minor, the upper and lower 16 bits. Two parents are named by value: the
 * device root and the ingress point (whose discipline takes the handle 0xFFFF0000). */
#define TC_H_MAJ_MASK 0xFFFF0000u
#define TC_H_MIN_MASK 0x0000FFFFu
#define TC_H_MAJ(h) ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_H_UNSPEC 0u
#define TC_H_ROOT 0xFFFFFFFFu
#define TC_H_INGRESS 0xFFFFFFF1u

/* A rate as user messages carry it, 12 bytes. linklayer: 0 unaware, 1 Ethernet, 2 ATM (only the
 * low 4 bits count); mpu is the minimum packet unit; rate is in bytes per second. */
struct tc_ratespec {
    __u8 cell_log;
    __u8 linklayer;
    __u16 overhead;
    __s16 cell_align;
    __u16 mpu;
    __u32 rate;
};

/* ---- vocabulary only: the priority discipline ---- */

/* The highest packet priority the band map covers. */
#define TC_PRIO_MAX 15

struct tc_prio_qopt {
    int bands;                     /* number of bands */
    __u8 priomap[TC_PRIO_MAX + 1]; /* packet priority -> band */
};

/* ---- vocabulary only: the class-based discipline ---- */

/* The priority that never transmits. */
#define TC_CBQ_MAXPRIO 8

/* Link-sharing flags. */
#define TCF_CBQ_LSS_BOUNDED 1
#define TCF_CBQ_LSS_ISOLATED 2

struct tc_cbq_lssopt {
    __u8 change;
    __u8 flags;
    __u8 ewma_log;
    __u8 level;
    __u32 maxidle;
    __u32 minidle;
    __u32 offtime;
    __u32 avpkt;
};

struct tc_cbq_wrropt {
    __u8 flags;
    __u8 priority;
    __u8 cpriority;
    __u8 pad;
    __u32 allot;
    __u32 weight;
};

struct tc_cbq_fopt {
    __u32 split;
    __u32 defmap;
    __u32 defchange;
};

struct tc_cbq_ovl {
    __u8 strategy;
    __u8 priority2;
    __u16 pad;
    __u32 penalty;
};

/* Attributes inside TCA_OPTIONS. */
enum {
    TCA_CBQ_UNSPEC,
    TCA_CBQ_LSSOPT = 1,       /* struct tc_cbq_lssopt */
    TCA_CBQ_WRROPT = 2,       /* struct tc_cbq_wrropt */
    TCA_CBQ_FOPT = 3,         /* struct tc_cbq_fopt */
    TCA_CBQ_OVL_STRATEGY = 4, /* struct tc_cbq_ovl */
    TCA_CBQ_RATE = 5,         /* struct tc_ratespec */
    TCA_CBQ_MAX = TCA_CBQ_RATE
};

#endif

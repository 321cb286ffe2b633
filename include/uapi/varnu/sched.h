/* Scheduling policies, their flags and the parameter records of the scheduling calls, as user
 * space passes them. Shared with usr/. */
#ifndef _UAPI_VARNU_SCHED_H
#define _UAPI_VARNU_SCHED_H

#include <stdint.h>

/* Policies (4 and values above 6 are not policies). */
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

/* Added to a policy given to sched_setscheduler: reset to a fair policy at fork. */
#define SCHED_RESET_ON_FORK 0x40000000

/* sched_attr flags. */
#define SCHED_FLAG_RESET_ON_FORK 0x01
#define SCHED_FLAG_RECLAIM 0x02
#define SCHED_FLAG_DL_OVERRUN 0x04
#define SCHED_FLAG_KEEP_POLICY 0x08
#define SCHED_FLAG_KEEP_PARAMS 0x10
#define SCHED_FLAG_UTIL_CLAMP_MIN 0x20
#define SCHED_FLAG_UTIL_CLAMP_MAX 0x40
#define SCHED_FLAG_UTIL_CLAMP (SCHED_FLAG_UTIL_CLAMP_MIN | SCHED_FLAG_UTIL_CLAMP_MAX)
#define SCHED_FLAG_ALL 0x7f

#ifdef __cplusplus
namespace varnu {
#endif

/* The legacy parameter record of sched_setparam and sched_getparam. */
struct sched_param {
    int32_t sched_priority;
};

/* The parameter record of sched_setattr and sched_getattr; size says how much of it the
 * caller knows (0 means the first version). */
#define SCHED_ATTR_SIZE_VER0 48
#define SCHED_ATTR_SIZE_VER1 56

struct sched_attr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
    uint32_t sched_util_min;
    uint32_t sched_util_max;
};

#ifdef __cplusplus
}  /* namespace varnu */
#endif

#endif

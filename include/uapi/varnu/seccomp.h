/* Secure computing as user space sees it: the operations of the seccomp call, attach flags,
 * filter results and the records of filter input and of user notification (big-endian).
 * Shared with usr/. */
#ifndef _UAPI_VARNU_SECCOMP_H
#define _UAPI_VARNU_SECCOMP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Modes (prctl PR_GET_SECCOMP, /proc status "Seccomp:"). */
#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT 1
#define SECCOMP_MODE_FILTER 2
#define SECCOMP_MODE_DEAD 3 /* killed: may not make another call */

/* Operations of the seccomp call. */
#define SECCOMP_OP_SET_STRICT 0
#define SECCOMP_OP_SET_FILTER 1
#define SECCOMP_OP_ACTION_AVAIL 2
#define SECCOMP_OP_NOTIF_SIZES 3

/* Flags of SECCOMP_OP_SET_FILTER. */
#define SECCOMP_FLAG_TSYNC 1        /* every thread of the process takes the new chain */
#define SECCOMP_FLAG_LOG 2
#define SECCOMP_FLAG_SPEC_ALLOW 4   /* no speculation mitigation */
#define SECCOMP_FLAG_NEW_LISTENER 8 /* the result is a notification descriptor */
#define SECCOMP_FLAGS_ALL 0xf

/* Filter results: the upper 16 bits select the action, the lower 16 carry data. */
#define SECCOMP_ACT_KILL_PROCESS 0x80000000u
#define SECCOMP_ACT_KILL_THREAD 0x00000000u
#define SECCOMP_ACT_TRAP 0x00030000u
#define SECCOMP_ACT_ERRNO 0x00050000u
#define SECCOMP_ACT_USER_NOTIF 0x7fc00000u
#define SECCOMP_ACT_TRACE 0x7ff00000u
#define SECCOMP_ACT_LOG 0x7ffc0000u
#define SECCOMP_ACT_ALLOW 0x7fff0000u
#define SECCOMP_ACT_MASK 0xffff0000u
#define SECCOMP_DATA_MASK 0x0000ffffu

/* Architecture word of the call data: 32-bit big-endian PowerPC. */
#define SECCOMP_ARCH_PPC 0x14u

/* si_code of the SIGSYS a trap action raises. */
#define SYS_SECCOMP 1

/* The input of every filter program (64 bytes). */
struct seccomp_call_data {
    int nr;                        /* register 0 at a system-call trap, else -1 */
    unsigned int arch;             /* SECCOMP_ARCH_PPC */
    unsigned long long instruction_pointer;
    unsigned long long args[6];    /* upper halves 0 */
};

/* A notification as the supervisor receives it (80 bytes). */
struct seccomp_notif_req {
    unsigned long long id;
    unsigned int pid;              /* thread ID in the supervisor's pid namespace, 0 if none */
    unsigned int flags;            /* 0 */
    struct seccomp_call_data data;
};

/* The supervisor's answer (24 bytes). */
struct seccomp_notif_resp {
    unsigned long long id;
    long long val;
    int error;
    unsigned int flags;            /* must be 0 */
};

/* SECCOMP_OP_NOTIF_SIZES writes this (6 bytes). */
struct seccomp_notif_sizes_rec {
    unsigned short notif;
    unsigned short resp;
    unsigned short data;
};

/* ioctls of the notification descriptor. */
#define SECCOMP_NOTIF_RECV 0xc0502100u
#define SECCOMP_NOTIF_SEND 0xc0182101u
#define SECCOMP_NOTIF_ID_VALID 0x80082102u
#define SECCOMP_NOTIF_ID_VALID_OLD 0x40082102u

#ifdef __cplusplus
}
#endif

#endif

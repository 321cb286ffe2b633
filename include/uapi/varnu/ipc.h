/* System V IPC as user space sees it: the get flags, the control commands and the records
 * of message queues, semaphore sets and shared-memory segments in their two layouts, in the
 * processor's byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_IPC_H
#define _UAPI_VARNU_IPC_H

#include <stdint.h>

/* The names a C library defines too stand as it has them: the flags have the same values, and
 * its IPC_STAT may carry the layout bit of its own calls (the kernel's direct calls want the
 * plain command, IPC_STAT_PLAIN). */
#ifndef IPC_CREAT
/* The key that names no object: get always creates. */
#define IPC_PRIVATE 0

/* Get flags: bits 0-8 are the mode of a new object. */
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800

/* Control commands common to the three kinds. */
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#endif
#define IPC_STAT_PLAIN 2
#define IPC_QUERY_LIMITS 3
/* Or'ed into a command of the multiplexed call: the current record layout. */
#define IPC_NEW_LAYOUT 0x100

/* Operations of the multiplexed call (117), in the low 16 bits of its first argument. */
#define IPC_CALL_SEMOP 1
#define IPC_CALL_SEMGET 2
#define IPC_CALL_SEMCTL 3
#define IPC_CALL_SEMTIMEDOP 4
#define IPC_CALL_MSGSND 11
#define IPC_CALL_MSGRCV 12
#define IPC_CALL_MSGGET 13
#define IPC_CALL_MSGCTL 14
#define IPC_CALL_SHMAT 21
#define IPC_CALL_SHMDT 22
#define IPC_CALL_SHMGET 23
#define IPC_CALL_SHMCTL 24

/* ---- the permission record ---- */

/* Current layout: 48 bytes. */
struct ipc_perm_record {
    int32_t key;
    uint32_t uid;
    uint32_t gid;
    uint32_t cuid;
    uint32_t cgid;
    uint32_t mode;
    uint32_t seq;
    uint32_t reserved[5];
};

/* Old layout: 28 bytes. */
struct ipc_perm_record_old {
    int32_t key;
    uint32_t uid;
    uint32_t gid;
    uint32_t cuid;
    uint32_t cgid;
    uint32_t mode;
    uint16_t seq;
    uint16_t pad;
};

/* ---- message queues ---- */

#ifndef MSG_NOERROR
#define MSG_NOERROR 0x1000
#endif
#define MSG_TYPE_NOT_EQUAL 0x2000
#define MSG_PEEK_COPY 0x4000

#define MSG_STAT_BY_INDEX 11
#define MSG_QUERY_USAGE 12
#define MSG_STAT_BY_INDEX_NOCHECK 13

/* Current layout: 104 bytes; times as high and low words. */
struct msg_queue_status {
    struct ipc_perm_record perm;
    uint32_t stime_high, stime_low;
    uint32_t rtime_high, rtime_low;
    uint32_t ctime_high, ctime_low;
    uint32_t cbytes;
    uint32_t qnum;
    uint32_t qbytes;
    int32_t lspid;
    int32_t lrpid;
    uint32_t reserved[3];
};

/* Old layout: 68 bytes. */
struct msg_queue_status_old {
    struct ipc_perm_record_old perm;
    uint32_t first, last; /* zero */
    uint32_t stime;
    uint32_t rtime;
    uint32_t ctime;
    uint32_t cbytes;
    uint32_t qbytes;
    uint16_t cbytes16;
    uint16_t qnum16;
    uint16_t qbytes16;
    uint16_t lspid16;
    uint16_t lrpid16;
    uint16_t pad;
};

/* The limits and usage record of commands 3 and 12: 32 bytes. */
struct msg_limits_record {
    int32_t pool;
    int32_t map;
    int32_t max;
    int32_t mnb;
    int32_t mni;
    int32_t ssz;
    int32_t tql;
    uint16_t seg;
    uint16_t pad;
};

/* ---- semaphore sets ---- */

#ifndef SEM_UNDO
#define SEM_UNDO 0x1000
#endif

#define SEM_GETPID 11
#define SEM_GETVAL 12
#define SEM_GETALL 13
#define SEM_GETNCNT 14
#define SEM_GETZCNT 15
#define SEM_SETVAL 16
#define SEM_SETALL 17
#define SEM_STAT_BY_INDEX 18
#define SEM_QUERY_USAGE 19
#define SEM_STAT_BY_INDEX_NOCHECK 20

/* One operation of a semaphore call: 6 bytes. */
struct sem_op_record {
    uint16_t num;
    int16_t change;
    int16_t flags;
};

/* Current layout: 80 bytes. */
struct sem_set_status {
    struct ipc_perm_record perm;
    uint32_t otime_high, otime_low;
    uint32_t ctime_high, ctime_low;
    uint32_t nsems;
    uint32_t reserved[3];
};

/* Old layout: 56 bytes. */
struct sem_set_status_old {
    struct ipc_perm_record_old perm;
    uint32_t otime;
    uint32_t ctime;
    uint32_t zero[4];
    uint16_t nsems;
    uint16_t pad;
};

/* The limits and usage record of commands 3 and 19: 40 bytes. */
struct sem_limits_record {
    int32_t map;
    int32_t mni;
    int32_t mns;
    int32_t mnu;
    int32_t msl;
    int32_t opm;
    int32_t ume;
    int32_t usz;
    int32_t vmx;
    int32_t aem;
};

/* ---- shared memory ---- */

#define SHM_HUGE_PAGES 0x800
#define SHM_NO_RESERVE 0x1000
#ifndef SHM_RDONLY
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#endif
#define SHM_REPLACE_MAPPING 0x4000
#define SHM_EXECUTABLE 0x8000

#define SHM_PIN 11
#define SHM_UNPIN 12
#define SHM_STAT_BY_INDEX 13
#define SHM_QUERY_USAGE 14
#define SHM_STAT_BY_INDEX_NOCHECK 15

/* Mode bits of a segment beyond the permissions. */
#define SHM_MARKED_FOR_REMOVAL 01000
#define SHM_PINNED 02000

/* Current layout: 104 bytes. */
struct shm_segment_status {
    struct ipc_perm_record perm;
    uint32_t atime_high, atime_low;
    uint32_t dtime_high, dtime_low;
    uint32_t ctime_high, ctime_low;
    uint32_t reserved0;
    uint32_t segsz;
    int32_t cpid;
    int32_t lpid;
    uint32_t nattch;
    uint32_t reserved[3];
};

/* Old layout: 60 bytes. */
struct shm_segment_status_old {
    struct ipc_perm_record_old perm;
    uint32_t segsz;
    uint32_t atime;
    uint32_t dtime;
    uint32_t ctime;
    uint16_t cpid;
    uint16_t lpid;
    uint16_t nattch;
    uint16_t zero[5];
};

/* The limits record of command 3, current layout: 36 bytes. */
struct shm_limits_record {
    uint32_t max;
    uint32_t min;
    uint32_t mni;
    uint32_t seg;
    uint32_t all;
    uint32_t unused[4];
};

/* Old layout: 20 bytes. */
struct shm_limits_record_old {
    int32_t max;
    int32_t min;
    int32_t mni;
    int32_t seg;
    int32_t all;
};

/* The usage record of command 14: 24 bytes. */
struct shm_usage_record {
    int32_t used_ids;
    uint32_t tot;
    uint32_t rss;
    uint32_t swp;
    uint32_t swap_attempts;
    uint32_t swap_successes;
};

#endif

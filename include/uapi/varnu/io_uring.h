/* The shared-ring asynchronous I/O interface as user space sees it: the set-up parameters and
 * the ring offsets it returns, the submission and completion entries, and the numbers of the
 * operations, flags and registration opcodes. Shared with usr/.
 *
 * Every record has explicit widths and the same layout on the 32-bit big-endian machine and on
 * a 64-bit host: 64-bit members sit at offsets that are multiples of 8. */
#ifndef _UAPI_VARNU_IO_URING_H
#define _UAPI_VARNU_IO_URING_H

/* Where the SQ ring's fields lie inside the ring area (40 bytes; filled by set-up). */
struct uring_sq_offsets {
    unsigned int head;        /* 0 */
    unsigned int tail;        /* 4 */
    unsigned int mask;        /* 16 */
    unsigned int entry_count; /* 24 */
    unsigned int flags;       /* 36 */
    unsigned int dropped;     /* 32 */
    unsigned int array;       /* 48 + 16 * cq_size */
    unsigned int resv1;
    unsigned long long resv2;
};

/* Where the CQ ring's fields lie inside the ring area (40 bytes; filled by set-up). */
struct uring_cq_offsets {
    unsigned int head;        /* 8 */
    unsigned int tail;        /* 12 */
    unsigned int mask;        /* 20 */
    unsigned int entry_count; /* 28 */
    unsigned int overflow;    /* 40 */
    unsigned int cqes;        /* 48 */
    unsigned long long resv[2];
};

/* The set-up record (120 bytes): read in by set-up and written back whole. */
struct uring_params {
    unsigned int sq_size;      /* out */
    unsigned int cq_size;      /* out */
    unsigned int flags;        /* URING_SETUP_* */
    unsigned int poll_cpu;     /* with URING_SETUP_SQ_AFF */
    unsigned int poll_idle_ms; /* SQ-poll thread idle time; 0 means one second */
    unsigned int features;     /* out: URING_FEAT_* */
    unsigned int resv[4];      /* must be 0 */
    struct uring_sq_offsets sq_layout;
    struct uring_cq_offsets cq_layout;
};

/* Set-up flags. */
#define URING_SETUP_IOPOLL 0x1u /* completions found by polling the device (direct I/O) */
#define URING_SETUP_SQPOLL 0x2u /* a kernel thread consumes the SQ */
#define URING_SETUP_SQ_AFF 0x4u /* bind that thread to poll_cpu */

/* Features reported by set-up. */
#define URING_FEAT_SINGLE_MMAP 0x1u /* one mapping of the SQ ring offset covers both rings */

/* SQ ring flags (the ring area's word at offset 36). */
#define URING_SQ_NEED_WAKEUP 0x1u /* the SQ-poll thread sleeps: enter with URING_ENTER_SQ_WAKEUP */

/* mmap offsets of an instance file. */
#define URING_OFF_SQ_RING 0x0u
#define URING_OFF_CQ_RING 0x8000000u
#define URING_OFF_SQES 0x10000000u

/* One submission entry (64 bytes), filled by user space. */
struct uring_sqe {
    unsigned char opcode;   /* URING_OP_* */
    unsigned char flags;    /* URING_SQE_* */
    unsigned short ioprio;  /* read/write; else 0 */
    int fd;                 /* descriptor, or registered-file index with URING_SQE_FIXED_FILE */
    unsigned long long off; /* file offset; completion count of a timeout */
    unsigned long long addr; /* buffer, iovec array, message header, timeout record, or the
                                user_tag of the poll to remove */
    unsigned int len;       /* bytes, iovec count, or 1 (timeout) */
    union {
        unsigned int op_specific_flags;
        unsigned int rw_flags;         /* per-request read/write flags */
        unsigned int fsync_flags;      /* URING_FSYNC_* */
        unsigned short poll_events;    /* the u16 at offset 28 */
        unsigned int sync_range_flags;
        unsigned int msg_flags;
        unsigned int timeout_flags;    /* must be 0 */
    };
    unsigned long long user_tag; /* returned in the completion entry */
    unsigned short fixed_buf_index; /* registered buffer of a fixed read/write; else 0 */
    unsigned short pad0;
    unsigned int pad1[5];
};

/* Submission entry flags. */
#define URING_SQE_FIXED_FILE 0x1u /* fd indexes the registered files */
#define URING_SQE_IO_DRAIN 0x2u   /* start only after every earlier entry has completed */
#define URING_SQE_IO_LINK 0x4u    /* the next entry starts after this one succeeds */

/* Fsync flags. */
#define URING_FSYNC_DATASYNC 0x1u

/* Operations. */
#define URING_OP_NOP 0
#define URING_OP_READV 1
#define URING_OP_WRITEV 2
#define URING_OP_FSYNC 3
#define URING_OP_READ_FIXED 4
#define URING_OP_WRITE_FIXED 5
#define URING_OP_POLL_ADD 6
#define URING_OP_POLL_REMOVE 7
#define URING_OP_SYNC_FILE_RANGE 8
#define URING_OP_SENDMSG 9
#define URING_OP_RECVMSG 10
#define URING_OP_TIMEOUT 11
#define URING_OP_LAST URING_OP_TIMEOUT

/* One completion entry (16 bytes), filled by the kernel. */
struct uring_cqe {
    unsigned long long user_tag;
    int res;            /* result, or a negative error number */
    unsigned int flags; /* always 0 */
};

/* The time record of a timeout entry (the 64-bit layout). */
struct uring_timespec {
    long long tv_sec;
    long long tv_nsec;
};

/* Flags of the enter call (system call 426). */
#define URING_ENTER_GETEVENTS 0x1u /* wait for wait_count completions */
#define URING_ENTER_SQ_WAKEUP 0x2u /* wake the SQ-poll thread */

/* Opcodes of the register call (system call 427). */
#define URING_REGISTER_BUFFERS 0
#define URING_UNREGISTER_BUFFERS 1
#define URING_REGISTER_FILES 2
#define URING_UNREGISTER_FILES 3
#define URING_REGISTER_EVENTFD 4
#define URING_UNREGISTER_EVENTFD 5

/* The most buffers or files one registration takes. */
#define URING_MAX_FIXED 1024

/* Set-up's largest entry count. */
#define URING_MAX_ENTRIES 32768

/* URING_REGISTER_BUFFERS reads an array of the machine's iovec records (address, length:
 * 8 bytes each); URING_REGISTER_FILES an array of int descriptors; URING_REGISTER_EVENTFD one
 * int descriptor. */

/* The layouts are the interface: a user program and the kernel must agree byte for byte. */
#ifdef __cplusplus
#define URING_LAYOUT_ASSERT(e, m) static_assert(e, m)
#else
#define URING_LAYOUT_ASSERT(e, m) _Static_assert(e, m)
#endif
URING_LAYOUT_ASSERT(sizeof(struct uring_sq_offsets) == 40, "sq offsets are 40 bytes");
URING_LAYOUT_ASSERT(sizeof(struct uring_cq_offsets) == 40, "cq offsets are 40 bytes");
URING_LAYOUT_ASSERT(sizeof(struct uring_params) == 120, "params are 120 bytes");
URING_LAYOUT_ASSERT(sizeof(struct uring_sqe) == 64, "an sqe is 64 bytes");
URING_LAYOUT_ASSERT(sizeof(struct uring_cqe) == 16, "a cqe is 16 bytes");
#undef URING_LAYOUT_ASSERT

#endif

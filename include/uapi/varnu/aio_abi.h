/* Asynchronous I/O as user space sees it: the completion ring at the context's address (a
 * 32-byte header, then 32-byte events), the 64-byte request record and its opcodes and flags,
 * and the signal-mask record of the get-events call with a mask. Native (big-endian) order.
 * Shared with usr/. */
#ifndef _UAPI_VARNU_AIO_ABI_H
#define _UAPI_VARNU_AIO_ABI_H

/* Opcodes of aio_request.opcode; 4, 6 and anything above 8 are refused. */
#define AIO_OP_READ 0
#define AIO_OP_WRITE 1
#define AIO_OP_FSYNC 2
#define AIO_OP_FDSYNC 3
#define AIO_OP_POLL 5
#define AIO_OP_READV 7
#define AIO_OP_WRITEV 8

/* aio_request.flags */
#define AIO_FLAG_RESFD 1  /* signal the eventfd in resfd when the event is posted */
#define AIO_FLAG_IOPRIO 2 /* use reqprio */

/* aio_request.req_rw_flags are the RW_CALL_* flags of uapi/varnu/fs.h. */

#define AIO_RING_MAGIC 0xa10a10a1u
#define AIO_RING_COMPAT_FEATURES 1u
#define AIO_RING_INCOMPAT_FEATURES 0u

/* Page 0 starts with this header; slot i lies at byte 32 + 32 * i of the mapping. */
struct aio_ring_header {
    unsigned int id;   /* the context's index in its address space's table */
    unsigned int nr;   /* number of slots (the kernel keeps its own copy) */
    unsigned int head; /* oldest unconsumed slot; user space may advance it */
    unsigned int tail; /* next slot the kernel fills */
    unsigned int magic;
    unsigned int compat_flags;
    unsigned int incompat_flags;
    unsigned int header_size;
};

/* One completion. */
struct aio_event {
    unsigned long long data; /* the request's data, unchanged */
    unsigned long long obj;  /* the user address of the request record */
    long long res;           /* byte count, poll mask or negative error number */
    long long res2;
};

/* One request, 64 bytes. */
struct aio_request {
    unsigned long long data;
    unsigned int req_rw_flags;
    unsigned int key; /* set to 0 at submission; a cancel requires 0 */
    unsigned short opcode;
    short reqprio;
    unsigned int fildes;
    unsigned long long buf;    /* buffer, iovec array, or poll event mask */
    unsigned long long nbytes; /* byte count or iovec count */
    long long offset;
    unsigned long long reserved2;
    unsigned int flags; /* AIO_FLAG_* */
    unsigned int resfd;
};

/* The sixth argument of the get-events call with a signal mask. */
struct aio_sigset {
    unsigned int sigmask; /* user address of the signal set */
    unsigned int sigsetsize;
};

#endif

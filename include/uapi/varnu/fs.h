/* Seek origins, the per-call flags of the vectored calls, the generic ioctl commands with
 * their records (extent maps, clone and deduplication ranges, space reservation) and the file
 * handle record, as user space sees them on this 32-bit big-endian machine. Shared with usr/. */
#ifndef _UAPI_VARNU_FS_H
#define _UAPI_VARNU_FS_H

/* Seek origins; larger values are invalid. */
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX SEEK_HOLE

/* Per-call flags of preadv2 and pwritev2; any other bit is refused with -EOPNOTSUPP. */
#define RW_CALL_HIPRI 0x1
#define RW_CALL_DSYNC 0x2
#define RW_CALL_SYNC 0x4
#define RW_CALL_NOWAIT 0x8
#define RW_CALL_APPEND 0x10
#define RW_CALL_ALL 0x1f

/* Flags of sync_file_range2: wait for writeback already under way in the range, start
 * writeback of its dirty pages, wait for that writeback; any other bit is refused. */
#define SYNC_RANGE_WAIT_BEFORE 0x1
#define SYNC_RANGE_WRITE 0x2
#define SYNC_RANGE_WAIT_AFTER 0x4
#define SYNC_RANGE_ALL 0x7

/* The largest count of one read or write: the largest int rounded down to a page. */
#define RW_COUNT_MAX 0x7ffff000
/* The most elements of one I/O vector. */
#define IOV_MAX_ELEMENTS 1024

/* One element of a user I/O vector (8 bytes): base address, then length (signed). */
struct user_iovec {
    unsigned int base;
    int len;
};

/* Generic ioctl commands, tested in this order before the file's own. */
#define FIO_SET_CLOEXEC 0x20006601
#define FIO_CLEAR_CLOEXEC 0x20006602
#define FIO_NONBLOCK 0x8004667e        /* int: non-zero sets O_NONBLOCK */
#define FIO_ASYNC 0x8004667d           /* int: non-zero sets OF_ASYNC */
#define FIO_SPACE_USED 0x40086680      /* 64-bit: the inode's byte count */
#define FIO_FREEZE 0xc0045877
#define FIO_THAW 0xc0045878
#define FIO_FIEMAP 0xc020660b
#define FIO_BLOCK_SIZE 0x20000002      /* int: the superblock's block size */
#define FIO_CLONE 0x80049409           /* whole file from the descriptor in arg */
#define FIO_CLONE_RANGE 0x8020940d     /* struct clone_range_record */
#define FIO_DEDUPE_RANGE 0xc0189436    /* struct dedupe_range_record */
/* Regular files only. */
#define FIO_BMAP 0x20000001            /* int in and out: device block of a file block */
#define FIO_READABLE 0x4004667f        /* int: size - position */
#define FIO_RESERVE_SPACE 0x80305828   /* struct space_reservation */
#define FIO_RESERVE_SPACE64 0x8030582a /* the same record */

/* Extent-map request header (32 bytes), followed by the extent array. */
struct fiemap_request {
    unsigned long long start;
    unsigned long long length;           /* 0 is invalid */
    unsigned int flags;                  /* FIEMAP_FLAG_*; unsupported ones on -EBADR */
    unsigned int mapped_extents;         /* out */
    unsigned int extent_count;           /* 0: only count */
    unsigned int reserved;
};

/* One extent (56 bytes). */
struct fiemap_extent {
    unsigned long long logical;
    unsigned long long physical;
    unsigned long long length;
    unsigned long long reserved64[2];
    unsigned int flags;                  /* FIEMAP_EXTENT_* */
    unsigned int reserved[3];
};

#define FIEMAP_FLAG_SYNC 0x1
#define FIEMAP_FLAG_XATTR 0x2
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)
/* 0xffffffff / sizeof(struct fiemap_extent) */
#define FIEMAP_MAX_EXTENTS 76695844u

#define FIEMAP_EXTENT_LAST 0x1
#define FIEMAP_EXTENT_UNKNOWN 0x2
#define FIEMAP_EXTENT_DELALLOC 0x4          /* implies UNKNOWN */
#define FIEMAP_EXTENT_ENCODED 0x8
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x80   /* implies ENCODED */
#define FIEMAP_EXTENT_NOT_ALIGNED 0x100
#define FIEMAP_EXTENT_DATA_INLINE 0x200     /* implies NOT_ALIGNED */
#define FIEMAP_EXTENT_DATA_TAIL 0x400       /* implies NOT_ALIGNED */
#define FIEMAP_EXTENT_UNWRITTEN 0x800
#define FIEMAP_EXTENT_MERGED 0x1000
#define FIEMAP_EXTENT_SHARED 0x2000

/* Clone-range record (32 bytes). */
struct clone_range_record {
    long long source_fd;
    unsigned long long source_offset;
    unsigned long long source_length;
    unsigned long long destination_offset;
};

/* One destination of a deduplication request (32 bytes). */
struct dedupe_destination {
    long long destination_fd;
    unsigned long long destination_offset;
    unsigned long long bytes_deduplicated;       /* out */
    int status;                             /* out: FILE_DEDUPE_RANGE_* or a negative error */
    unsigned int reserved;
};

/* Deduplication request (24 bytes, then destination_count destinations); at most 4096 bytes whole. */
struct dedupe_range_record {
    unsigned long long source_offset;
    unsigned long long source_length;
    unsigned short destination_count;
    unsigned short reserved16;
    unsigned int reserved32;
    struct dedupe_destination destinations[];
};

#define DEDUPE_RANGE_SAME 0
#define DEDUPE_RANGE_DIFFERS 1
#define DEDUPE_RECORD_MAX 4096

/* Space-reservation record (48 bytes). */
struct space_reservation {
    short type;
    short whence;                         /* SEEK_SET, SEEK_CUR or SEEK_END */
    int pad;
    long long start;
    long long length;
    int sysid;
    unsigned int pid;
    int reserved[4];
};

/* Remap flags of the remap_file_range operation. */
#define REMAP_FILE_DEDUP 0x1
#define REMAP_FILE_CAN_SHORTEN 0x2

/* User file-handle record: length in bytes, type, then the handle bytes. */
#define MAX_HANDLE_SZ 128
struct file_handle_record {
    unsigned int length;
    int type;
    unsigned char bytes[];
};

/* Flags of rename with flags. */
#define RENAME_NOREPLACE 0x1   /* fail with EEXIST when the target exists */
#define RENAME_EXCHANGE 0x2    /* swap source and target atomically */
#define RENAME_WHITEOUT 0x4    /* leave a whiteout at the source */

#endif

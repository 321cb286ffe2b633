/* The ioctl commands of block-device nodes and their argument records, as user space sees
 * them on this 32-bit big-endian machine. Shared with usr/.
 *
 * Block commands have type 0x12, persistent-reservation commands type 0x70; HDIO_GETGEO is
 * the plain number 0x301. Lengths and positions in the records are bytes. */
#ifndef _UAPI_VARNU_BLKDEV_H
#define _UAPI_VARNU_BLKDEV_H

#define HDIO_GETGEO 0x00000301u        /* struct hd_geometry_record */
#define BLKROSET 0x2000125du           /* int: the device's read-only flag */
#define BLKROGET 0x2000125eu           /* int */
#define BLKRRPART 0x2000125fu          /* rescan the whole disk's partitions */
#define BLKGETSIZE 0x20001260u         /* unsigned long: 512-byte sectors */
#define BLKFLSBUF 0x20001261u          /* write out and drop the cached blocks */
#define BLKRASET 0x20001262u           /* the value itself: read-ahead in sectors */
#define BLKRAGET 0x20001263u           /* unsigned long */
#define BLKFRASET 0x20001264u
#define BLKFRAGET 0x20001265u
#define BLKSECTGET 0x20001267u         /* unsigned short: sectors per request */
#define BLKSSZGET 0x20001268u          /* int: logical block size */
#define BLKPG 0x20001269u              /* struct blkpg_arg_record */
#define BLKTRACESETUP 0xc0481273u
#define BLKTRACESTART 0x20001274u
#define BLKTRACESTOP 0x20001275u
#define BLKTRACETEARDOWN 0x20001276u
#define BLKDISCARD 0x20001277u         /* unsigned long long[2]: start, length */
#define BLKIOMIN 0x20001278u           /* unsigned int */
#define BLKIOOPT 0x20001279u           /* unsigned int */
#define BLKALIGNOFF 0x2000127au        /* int */
#define BLKPBSZGET 0x2000127bu         /* unsigned int */
#define BLKDISCARDZEROES 0x2000127cu   /* unsigned int */
#define BLKSECDISCARD 0x2000127du      /* unsigned long long[2] */
#define BLKROTATIONAL 0x2000127eu      /* unsigned short */
#define BLKZEROOUT 0x2000127fu         /* unsigned long long[2] */
#define BLKBSZGET 0x40041270u          /* int: soft block size */
#define BLKBSZSET 0x80041271u          /* int */
#define BLKGETSIZE64 0x40041272u       /* unsigned long long: bytes (8 bytes are written) */
#define BLKREPORTZONE 0xc0101282u
#define BLKRESETZONE 0x80101283u
#define BLKGETZONESZ 0x40041284u       /* unsigned int */
#define BLKGETNRZONES 0x40041285u      /* unsigned int */

#define IOC_PR_REGISTER 0x801870c8u    /* struct pr_registration_record */
#define IOC_PR_RESERVE 0x801070c9u     /* struct pr_reservation_record */
#define IOC_PR_RELEASE 0x801070cau     /* struct pr_reservation_record */
#define IOC_PR_PREEMPT 0x801870cbu     /* struct pr_preempt_record */
#define IOC_PR_PREEMPT_ABORT 0x801870ccu
#define IOC_PR_CLEAR 0x801070cdu       /* struct pr_clear_record */

/* Flag bit 0 of the reservation records: ignore the key. */
#define PR_FL_IGNORE_KEY 0x1u

/* HDIO_GETGEO (8 bytes). */
struct hd_geometry_record {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned int start;          /* first sector, low 32 bits */
};

/* BLKPG operations. */
#define BLKPG_ADD_PARTITION 1
#define BLKPG_DEL_PARTITION 2
#define BLKPG_RESIZE_PARTITION 3

/* BLKPG (16 bytes): the operation and a pointer to its partition record. */
struct blkpg_arg_record {
    int op;
    int flags;                   /* unused */
    int datalen;                 /* unused */
    void *data;                  /* struct blkpg_partition_record */
};

/* One partition of BLKPG (152 bytes). */
struct blkpg_partition_record {
    long long start;             /* bytes */
    long long length;            /* bytes */
    int pno;
    char devname[64];            /* unused */
    char volname[64];            /* unused */
    unsigned int pad;
};

struct pr_registration_record {
    unsigned long long old_key;
    unsigned long long new_key;
    unsigned int flags;
    unsigned int pad;
};

struct pr_reservation_record {
    unsigned long long key;
    unsigned int type;
    unsigned int flags;
};

struct pr_preempt_record {
    unsigned long long old_key;
    unsigned long long new_key;
    unsigned int type;
    unsigned int flags;
};

struct pr_clear_record {
    unsigned long long key;
    unsigned int flags;
    unsigned int pad;
};

#endif

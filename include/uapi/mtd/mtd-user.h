/* The MTD character devices' ioctl numbers and records (/dev/mtdN, /dev/mtdNro), as user space
 * sees them on this 32-bit big-endian machine. Shared with usr/: the toolbox's flash applets
 * include this file as <mtd/mtd-user.h>, so the records and numbers they use carry the names
 * they expect; the others are this system's own. */
#ifndef _UAPI_MTD_MTD_USER_H
#define _UAPI_MTD_MTD_USER_H

/* Device types (the info record's first byte). */
#define MTD_TYPE_ABSENT 0
#define MTD_TYPE_RAM 1
#define MTD_TYPE_ROM 2
#define MTD_TYPE_NOR 3
#define MTD_TYPE_NAND 4
#define MTD_TYPE_DATAFLASH 6
#define MTD_TYPE_UBI 7
#define MTD_TYPE_MLC_NAND 8

/* Flags. */
#define MTD_FLAG_WRITEABLE 0x400
#define MTD_FLAG_BIT_WRITEABLE 0x800
#define MTD_FLAG_NO_ERASE 0x1000
#define MTD_FLAG_POWERUP_LOCK 0x2000

/* Device info (32 bytes). */
struct mtd_info_user {
    unsigned char type;
    unsigned int flags;
    unsigned int size; /* the low 32 bits */
    unsigned int erasesize;
    unsigned int writesize;
    unsigned int oobsize;
    unsigned long long reserved; /* always 0 */
};

/* An erase, lock, unlock or is-locked range (8 bytes) and its 64-bit form (16 bytes). */
struct mtd_range_user {
    unsigned int start;
    unsigned int length;
};
struct mtd_range64_user {
    unsigned long long start;
    unsigned long long length;
};

/* An OOB transfer (12 bytes): the count comes back in `length` (write) or `start` (read). */
struct mtd_oob_buf {
    unsigned int start;
    unsigned int length;
    unsigned char* ptr;
};
/* Its 64-bit form (24 bytes); the count comes back in `length`. */
struct mtd_oob_buf64_user {
    unsigned long long start;
    unsigned int reserved;
    unsigned int length;
    unsigned long long ptr;
};

/* One erase region (16 bytes); `index` is the input. */
struct mtd_region_user {
    unsigned int offset;
    unsigned int erasesize;
    unsigned int block_count;
    unsigned int index;
};

/* The OOB selection (200 bytes). */
struct mtd_oob_select_user {
    unsigned int use_ecc; /* always 2 */
    unsigned int ecc_bytes;
    unsigned int free_regions[8][2]; /* offset, length */
    unsigned int ecc_positions[32];
};

/* The ECC layout (328 bytes). */
struct mtd_ecc_layout_user {
    unsigned int ecc_bytes;
    unsigned int ecc_positions[64];
    unsigned int free_bytes;
    struct {
        unsigned int offset;
        unsigned int length;
    } free_regions[8];
};

/* ECC statistics (16 bytes). */
struct mtd_ecc_stats_user {
    unsigned int corrected;
    unsigned int failed;
    unsigned int bad_blocks;
    unsigned int bbt_blocks;
};

/* One OTP region (12 bytes); also the OTP lock range, whose `locked` is ignored. */
struct mtd_otp_region_user {
    unsigned int start;
    unsigned int length;
    unsigned int locked;
};

/* A page-and-OOB write request (48 bytes). */
struct mtd_write_req_user {
    unsigned long long start;
    unsigned long long len;
    unsigned long long ooblen;
    unsigned long long usr_data;
    unsigned long long usr_oob;
    unsigned char mode; /* 0 place, 1 auto, 2 raw */
    unsigned char reserved[7];
};

/* Run-time partitions: the control record (16 bytes) and the partition record (152 bytes). */
#define MTD_PART_ADD 1
#define MTD_PART_DEL 2
struct mtd_part_record_user {
    long long start;
    long long length;
    int number; /* the partition's MTD device number, for a delete */
    char devname[64];
    char volname[64];
    unsigned char reserved[4];
};
struct mtd_part_ctl_user {
    int op;
    int flags;
    int datalen;
    struct mtd_part_record_user* data;
};

/* File modes of the OTP select and file-mode commands. */
#define MTD_FILE_MODE_NORMAL 0
#define MTD_FILE_MODE_OTP_FACTORY 1
#define MTD_FILE_MODE_OTP_USER 2
#define MTD_FILE_MODE_RAW 3

/* The commands, encoded as this processor's ioctl numbers (type 'M'). */
#define MEMGETINFO 0x40204D01U          /* mtd_info_user out */
#define MTD_IOC_ERASE 0x80084D02U       /* mtd_range_user in */
#define MEMWRITEOOB 0xC00C4D03U         /* mtd_oob_buf */
#define MEMREADOOB 0xC00C4D04U          /* mtd_oob_buf */
#define MTD_IOC_LOCK 0x80084D05U        /* mtd_range_user in */
#define MTD_IOC_UNLOCK 0x80084D06U      /* mtd_range_user in */
#define MTD_IOC_REGION_COUNT 0x40044D07U /* u32 out */
#define MTD_IOC_REGION_INFO 0xC0104D08U /* mtd_region_user */
#define MTD_IOC_OOB_SELECT 0x40C84D0AU  /* mtd_oob_select_user out */
#define MEMGETBADBLOCK 0x80084D0BU      /* u64 offset in */
#define MTD_IOC_MARK_BAD 0x80084D0CU    /* u64 offset in */
#define MTD_IOC_OTP_SELECT 0x40044D0DU  /* u32 mode in */
#define MTD_IOC_OTP_COUNT 0x80044D0EU   /* u32 out */
#define MTD_IOC_OTP_INFO 0x800C4D0FU    /* mtd_otp_region_user array out */
#define MTD_IOC_OTP_LOCK 0x400C4D10U    /* mtd_otp_region_user in */
#define MTD_IOC_ECC_LAYOUT 0x41484D11U  /* mtd_ecc_layout_user out */
#define MTD_IOC_ECC_STATS 0x40104D12U   /* mtd_ecc_stats_user out */
#define MTDFILEMODE 0x20004D13U         /* the argument is the mode */
#define MTD_IOC_ERASE64 0x80104D14U     /* mtd_range64_user in */
#define MTD_IOC_WRITE_OOB64 0xC0184D15U /* mtd_oob_buf64_user */
#define MTD_IOC_READ_OOB64 0xC0184D16U  /* mtd_oob_buf64_user */
#define MTD_IOC_IS_LOCKED 0x40084D17U   /* mtd_range_user in */
#define MTD_IOC_WRITE_REQ 0xC0304D18U   /* mtd_write_req_user */
#define MTD_IOC_PARTITION 0x20001269U   /* mtd_part_ctl_user in */
#define MTD_IOC_REREAD_PARTS 0x2000125FU /* nothing */

#endif

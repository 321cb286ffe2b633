/* The UBI character devices' ioctl numbers and records: the control node /dev/ubi_ctrl, the
 * device nodes /dev/ubiN and the volume nodes /dev/ubiN_M. Shared with usr/: the toolbox's UBI
 * applets include this file as <mtd/ubi-user.h>, so the names they use are the ones they
 * expect; the others are this system's own. Every record is packed and in the host's byte
 * order (big-endian on these boards). */
#ifndef _UAPI_MTD_UBI_USER_H
#define _UAPI_MTD_UBI_USER_H

/* Limits. */
#define UBI_MAX_VOLUME_NAME 127  /* name bytes, without the terminating zero */
#define UBI_MAX_RNVOL 32         /* entries of one rename request */

/* "Choose for me" in the attach and creation requests. */
#define UBI_DEV_NUM_AUTO (-1)
#define UBI_VOL_NUM_AUTO (-1)

/* Volume types of a creation request and of the kernel's volume records. */
#define UBI_DYNAMIC_VOLUME 3
#define UBI_STATIC_VOLUME 4

/* Creation flag: a static volume's data is not checked at open. */
#define UBI_VOL_SKIP_CRC_CHECK_FLG 0x1

/* Volume property of the set-property request: plain LEB writes through the volume node. */
#define UBI_VOL_PROP_DIRECT_WRITE 1

/* Attach an MTD device (24 bytes). */
struct ubi_attach_req {
    int ubi_num;            /* UBI_DEV_NUM_AUTO: the lowest free number */
    int mtd_num;
    int vid_hdr_offset;     /* 0: the default for the flash */
    short max_beb_per1024;  /* 0: the default */
    signed char padding[10];
} __attribute__((packed));

/* Create a volume (152 bytes). */
struct ubi_mkvol_req {
    int vol_id;             /* UBI_VOL_NUM_AUTO: the lowest free ID */
    int alignment;
    long long bytes;
    signed char vol_type;   /* UBI_DYNAMIC_VOLUME or UBI_STATIC_VOLUME */
    unsigned char flags;    /* UBI_VOL_SKIP_CRC_CHECK_FLG */
    short name_len;
    signed char padding2[4];
    char name[UBI_MAX_VOLUME_NAME + 1];
} __attribute__((packed));

/* Re-size a volume (12 bytes). */
struct ubi_rsvol_req {
    long long bytes;
    int vol_id;
} __attribute__((packed));

/* Rename up to 32 volumes at once (4368 bytes); a name another volume holds removes that one. */
struct ubi_rnvol_req {
    int count;
    signed char padding1[12];
    struct {
        int vol_id;
        short name_len;
        signed char padding2[2];
        char name[UBI_MAX_VOLUME_NAME + 1];
    } __attribute__((packed)) ents[UBI_MAX_RNVOL];
} __attribute__((packed));

/* Start an atomic change of one LEB (16 bytes); `bytes` of data follow through write(). */
struct ubi_leb_change_req {
    int lnum;
    int bytes;
    signed char dtype;      /* not used */
    signed char padding[7];
} __attribute__((packed));

/* Map a LEB to an erased PEB (8 bytes). */
struct ubi_map_req {
    int lnum;
    signed char dtype;      /* not used */
    signed char padding[3];
} __attribute__((packed));

/* Set a volume property (16 bytes). */
struct ubi_set_vol_prop_req {
    unsigned char property; /* UBI_VOL_PROP_DIRECT_WRITE */
    unsigned char padding[7];
    unsigned long long value;
} __attribute__((packed));

/* The block-device creation record (128 bytes, not read). */
struct ubi_blkcreate_req {
    signed char padding[128];
} __attribute__((packed));

#define UBI_IOC_MAGIC 'o'       /* control and device nodes */
#define UBI_VOL_IOC_MAGIC 'O'   /* volume nodes */

/* Control node /dev/ubi_ctrl (CAP_SYS_RESOURCE). */
#define UBI_IOCATT 0x80186F40U  /* ubi_attach_req in, the chosen number (s32) back */
#define UBI_IOCDET 0x80046F41U  /* s32 device number in */

/* Device node /dev/ubiN (CAP_SYS_RESOURCE). */
#define UBI_IOCMKVOL 0x80986F00U        /* ubi_mkvol_req in, the chosen ID (s32) back */
#define UBI_IOCRMVOL 0x80046F01U        /* s32 volume ID in */
#define UBI_IOCRSVOL 0x800C6F02U        /* ubi_rsvol_req in */
#define UBI_IOCRNVOL 0x91106F03U        /* ubi_rnvol_req in */
#define UBI_IOC_CHECK_PEB 0x80046F04U   /* s32 PEB in: scrub it if it shows bit-flips */
#define UBI_IOC_SCRUB_PEB 0x80046F05U   /* s32 PEB in: scrub it */

/* Volume node /dev/ubiN_M. */
#define UBI_IOCVOLUP 0x80084F00U        /* s64 new size in (CAP_SYS_RESOURCE); data by write() */
#define UBI_IOC_LEB_ERASE 0x80044F01U   /* s32 LEB in */
#define UBI_IOC_LEB_CHANGE 0x80044F02U  /* ubi_leb_change_req in; data by write() */
#define UBI_IOC_LEB_MAP 0x80084F03U     /* ubi_map_req in */
#define UBI_IOC_LEB_UNMAP 0x80044F04U   /* s32 LEB in */
#define UBI_IOC_IS_MAPPED 0x40044F05U   /* s32 LEB in; the result is 1 or 0 */
#define UBI_IOC_SET_PROP 0x80104F06U    /* ubi_set_vol_prop_req in */
#define UBI_IOC_BLOCK_CREATE 0x80804F07U /* ubi_blkcreate_req, not read */
#define UBI_IOC_BLOCK_REMOVE 0x20004F08U /* nothing */

#endif

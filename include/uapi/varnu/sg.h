/* SCSI commands from user space through a block device: the SG_IO header (version 3), the
 * legacy send-command record, the CD-ROM packet record and the numbers of the ioctls that
 * take them. The records are in native byte order; the sizes given are the 32-bit ABI's. */
#ifndef _UAPI_VARNU_SG_H
#define _UAPI_VARNU_SG_H

/* The SG_IO header (64 bytes). */
struct sg_io_header {
    int interface_id;            /* 'S' */
    int dxfer_direction;         /* SG_DXFER_* */
    unsigned char cmd_len;
    unsigned char mx_sb_len;     /* size of the sense buffer */
    unsigned short iovec_count;  /* 0: dxferp is the buffer, else an iovec array */
    unsigned int dxfer_len;
    void* dxferp;
    unsigned char* cmdp;
    unsigned char* sbp;
    unsigned int timeout;        /* ms; 0: the device's default */
    unsigned int flags;          /* SG_FLAG_* */
    int pack_id;                 /* not used */
    void* usr_ptr;               /* not used */
    unsigned char status;        /* out: the SCSI status byte */
    unsigned char masked_status;
    unsigned char msg_status;
    unsigned char sb_len_wr;     /* out: sense bytes written */
    unsigned short host_status;
    unsigned short driver_status;
    int resid;                   /* out: bytes not transferred */
    unsigned int duration;       /* out: ms */
    unsigned int info;           /* out: SG_INFO_* */
};

#define SG_INTERFACE_ID 'S'

#define SG_DXFER_NONE (-1)
#define SG_DXFER_TO_DEV (-2)
#define SG_DXFER_FROM_DEV (-3)
#define SG_DXFER_TO_FROM_DEV (-4)
#define SG_DXFER_UNKNOWN (-5)

#define SG_FLAG_Q_AT_HEAD 0x20
#define SG_INFO_CHECK 0x1

/* The version SG_GET_VERSION_NUM reports. */
#define SG_VERSION_NUM 30527

/* The legacy send-command record: the lengths, then the command block followed by `inlen`
 * bytes of data on input, `outlen` bytes of data (or up to 16 of sense) on output. */
struct scsi_send_command_record {
    unsigned int inlen;
    unsigned int outlen;
    unsigned char data[];
};

/* The CD-ROM packet record (44 bytes). */
struct cdrom_packet_record {
    unsigned char cmd[12];
    unsigned char* buffer;
    unsigned int buflen;
    int stat;
    void* sense;
    unsigned char data_direction;  /* CDROM_PACKET_* */
    int quiet;
    int timeout;                   /* clock ticks */
    void* reserved[1];
};

#define CDROM_PACKET_UNKNOWN 0
#define CDROM_PACKET_WRITE 1
#define CDROM_PACKET_READ 2
#define CDROM_PACKET_NONE 3

/* ioctl numbers. */
#define SCSI_IOCTL_SEND_COMMAND 0x0001
#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_EMULATED_HOST 0x2203
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_GET_VERSION_NUM 0x2282
#define SG_IO 0x2285
#define CDROMEJECT 0x5309
#define CDROMCLOSETRAY 0x5319
#define SCSI_IOCTL_GET_IDLUN 0x5382
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386
#define CDROM_SEND_PACKET 0x5393

#if defined(__cplusplus) && __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct sg_io_header) == 64, "sg_io_header is 64 bytes");
static_assert(__builtin_offsetof(struct sg_io_header, status) == 44, "status at 44");
static_assert(sizeof(struct cdrom_packet_record) == 44, "cdrom_packet_record is 44 bytes");
static_assert(__builtin_offsetof(struct cdrom_packet_record, data_direction) == 28, "data_direction at 28");
#endif

#endif

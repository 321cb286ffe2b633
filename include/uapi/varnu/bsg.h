/* The bsg devices' SG_IO header (version 4, 160 bytes) and their ioctl numbers. Pointers
 * are 64-bit fields; this system uses their low 32 bits. */
#ifndef _UAPI_VARNU_BSG_H
#define _UAPI_VARNU_BSG_H

#define BSG_GUARD 'Q'
#define BSG_PROTOCOL_SCSI 0
#define BSG_SUB_PROTOCOL_SCSI_CMD 0
#define BSG_SUB_PROTOCOL_SCSI_TRANSPORT 2

#define BSG_FLAG_Q_AT_TAIL 0x10
#define BSG_INFO_CHECK 0x1

struct sg_io_v4_header {
    int guard;                          /* 'Q' */
    unsigned int protocol;              /* BSG_PROTOCOL_* */
    unsigned int subprotocol;           /* BSG_SUB_PROTOCOL_* */
    unsigned int request_len;
    unsigned long long request;         /* the command or transport request */
    unsigned long long request_tag;
    unsigned int request_attr;
    unsigned int request_priority;
    unsigned int request_extra;
    unsigned int max_response_len;
    unsigned long long response;        /* sense or reply buffer */
    unsigned int dout_iovec_count;
    unsigned int dout_xfer_len;
    unsigned int din_iovec_count;
    unsigned int din_xfer_len;
    unsigned long long dout_xferp;
    unsigned long long din_xferp;
    unsigned int timeout;               /* ms */
    unsigned int flags;                 /* BSG_FLAG_* */
    unsigned long long usr_ptr;
    unsigned int spare_in;
    unsigned int driver_status;         /* out */
    unsigned int transport_status;      /* out */
    unsigned int device_status;         /* out */
    unsigned int retry_delay;
    unsigned int info;                  /* out: BSG_INFO_* */
    unsigned int duration;
    unsigned int response_len;          /* out */
    int din_resid;                      /* out */
    int dout_resid;                     /* out */
    unsigned long long generated_tag;
    unsigned int spare_out;
    unsigned int padding;
};

/* Beyond the sg-compatibility ioctls of <uapi/varnu/sg.h>: */
#define SG_GET_COMMAND_Q 0x2270
#define SG_SET_COMMAND_Q 0x2271

#ifdef __cplusplus
static_assert(sizeof(struct sg_io_v4_header) == 160, "sg_io_v4_header is 160 bytes");
static_assert(__builtin_offsetof(struct sg_io_v4_header, dout_xferp) == 72, "dout_xferp at 72");
static_assert(__builtin_offsetof(struct sg_io_v4_header, generated_tag) == 144, "generated_tag at 144");
#endif

#endif

/* The error queue as user space reads it: the 16-byte extended-error record that comes as a
 * control message with every buffer read with MSG_ERRQUEUE, its origins, and the code bit of
 * zero-copy notifications. Shared with usr/. */
#ifndef _UAPI_VARNU_ERRQUEUE_H
#define _UAPI_VARNU_ERRQUEUE_H

#ifdef __cplusplus
extern "C" {
#endif

struct sock_error_info {
    unsigned int err_errno;
    unsigned char err_origin;
    unsigned char err_type;
    unsigned char err_code;
    unsigned char err_pad;
    unsigned int err_info;
    unsigned int err_data;
};

enum {
    EXTERR_ORIGIN_NONE = 0,
    EXTERR_ORIGIN_LOCAL = 1,
    EXTERR_ORIGIN_ICMP = 2,
    EXTERR_ORIGIN_ICMP6 = 3,
    EXTERR_ORIGIN_TXSTATUS = 4, /* transmit status and timestamps */
    EXTERR_ORIGIN_ZEROCOPY = 5
};

/* err_code of a zero-copy notification: the data was copied after all. */
#define EXTERR_CODE_ZC_COPIED 1

#ifdef __cplusplus
}
#endif

#endif

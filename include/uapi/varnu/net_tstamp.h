/* Timestamping as user space asks for it: the flag bits of the stamping options (37 and 65,
 * level 1) and of the per-message stamping control message, and the kinds of transmit
 * reports. Shared with usr/. */
#ifndef _UAPI_VARNU_NET_TSTAMP_H
#define _UAPI_VARNU_NET_TSTAMP_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* What to record. */
    SO_STAMP_TX_HARDWARE = 0x1,
    SO_STAMP_TX_SOFTWARE = 0x2,
    SO_STAMP_RX_HARDWARE = 0x4,
    SO_STAMP_RX_SOFTWARE = 0x8,
    /* What to report. */
    SO_STAMP_SOFTWARE = 0x10,
    SO_STAMP_SYS_HARDWARE = 0x20,
    SO_STAMP_RAW_HARDWARE = 0x40,
    /* Options. */
    SO_STAMP_OPT_ID = 0x80,
    SO_STAMP_TX_SCHED = 0x100,
    SO_STAMP_TX_ACK = 0x200,
    SO_STAMP_OPT_CMSG = 0x400,
    SO_STAMP_OPT_TSONLY = 0x800,
    SO_STAMP_OPT_STATS = 0x1000,
    SO_STAMP_OPT_PKTINFO = 0x2000,
    SO_STAMP_OPT_TX_SWHW = 0x4000,
    SO_STAMP_MASK = 0x7fff
};

/* err_info of a transmit report: where the stamp was taken. */
enum {
    TSTAMP_KIND_SENT = 0,  /* handed to the device */
    TSTAMP_KIND_SCHED = 1, /* entered the scheduler */
    TSTAMP_KIND_ACKED = 2  /* acknowledged by the peer */
};

#ifdef __cplusplus
}
#endif

#endif

/* The clock-adjustment interface as user space sees it: the mode bits a caller passes, the
 * status bits and clock states it reads back, and the record of clock_adjtime64 (405) with
 * 64-bit fields (the 32-bit record of adjtimex is timex32_record in uapi/varnu/time.h).
 * Shared with usr/. */
#ifndef _UAPI_VARNU_TIMEX_H
#define _UAPI_VARNU_TIMEX_H

/* Mode bits (timex modes). */
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
/* The adjtime form: a single-shot slew, optionally only read back. */
#define ADJ_ADJTIME 0x8000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_READONLY 0xA001

/* Status bits; those of STA_RONLY are the kernel's to set. */
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xFF00

/* Clock states (the result of adjtimex and clock_adjtime). */
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

/* clock_adjtime64 (405): 208 bytes, every field 64-bit except modes, status, shift and tai;
 * the record is copied as it is, so the kernel keeps the same layout. */
struct timex64_time_record {
    long long tv_sec;
    long long tv_usec; /* nanoseconds with STA_NANO */
};

struct timex64_record {
    unsigned int modes;
    int pad0;
    long long offset;
    long long freq;
    long long maxerror;
    long long esterror;
    int status;
    int pad1;
    long long constant;
    long long precision;
    long long tolerance;
    struct timex64_time_record time;
    long long tick;
    long long ppsfreq;
    long long jitter;
    int shift;
    int pad2;
    long long stabil;
    long long jitcnt;
    long long calcnt;
    long long errcnt;
    long long stbcnt;
    int tai;
    int reserved[11];
};

#endif

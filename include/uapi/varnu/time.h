/* The time records of the clock calls, as user space sees them (big-endian words). The
 * timespec and timeval records are those of uapi/varnu/stat.h. Shared with usr/. */
#ifndef _UAPI_VARNU_TIME_H
#define _UAPI_VARNU_TIME_H

#include <uapi/varnu/stat.h>

/* gettimeofday, settimeofday. */
struct timezone_record {
    int tz_minuteswest;
    int tz_dsttime;
};

/* Interval first, then value. */
struct itimerspec64_record {
    struct timespec64_record it_interval;
    struct timespec64_record it_value;
};
struct itimerspec32_record {
    struct timespec32_record it_interval;
    struct timespec32_record it_value;
};

/* adjtimex (124): the NTP kernel interface record with 32-bit fields, 128 bytes. */
struct timex32_record {
    unsigned int modes;
    int offset;
    int freq;
    int maxerror;
    int esterror;
    int status;
    int constant;
    int precision;
    int tolerance;
    struct timeval32_record time;
    int tick;
    int ppsfreq;
    int jitter;
    int shift;
    int stabil;
    int jitcnt;
    int calcnt;
    int errcnt;
    int stbcnt;
    int tai;
    int reserved[11];
};

#endif

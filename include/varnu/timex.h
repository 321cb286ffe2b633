// The clock-adjustment record of the NTP kernel interface, as the kernel keeps it, and the
// adjustment entry point.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct kernel_timex_timeval {
    s64 tv_sec;
    long tv_usec;
};

struct kernel_timex {
    unsigned int modes;
    long long offset;
    long long freq;
    long long maxerror;
    long long esterror;
    int status;
    long long constant;
    long long precision;
    long long tolerance;
    kernel_timex_timeval time;
    long long tick;
    long long ppsfreq;
    long long jitter;
    int shift;
    long long stabil;
    long long jitcnt;
    long long calcnt;
    long long errcnt;
    long long stbcnt;
    int tai;
};

// Clock states returned by the adjustment.
constexpr int TIME_OK = 0;
constexpr int TIME_ERROR = 5;
// Status bits.
constexpr int STA_UNSYNC = 0x0040;

// Reads and, with `modes`, changes the clock adjustment; the clock state or a negative error.
[[nodiscard]] int ntp_adjtimex(kernel_timex* tx);

}  // namespace varnu

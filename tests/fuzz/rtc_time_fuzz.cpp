// The clock class's calendar over times from user space and from clock registers: a
// broken-down time as RTC_IOC_TIME_SET and the wake-alarm calls take it is validated, and a
// valid one converts to seconds and back to the same fields; any non-negative count of
// seconds or nanoseconds converts to a time whose fields are in range.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/errno.h>
#include <varnu/rtc.h>

using namespace varnu;

namespace {

void check_fields(const rtc_time& tm)
{
    // Day of week and day of year are not part of the validity test: checked here.
    if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_yday < 1 || tm.tm_yday > 366 || tm.tm_isdst)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtc_time tm;
    if (size < sizeof(tm))
        return 0;
    memcpy(&tm, data, sizeof(tm));
    data += sizeof(tm);
    size -= sizeof(tm);

    if (rtc_valid_tm(&tm) == 0) {
        s64 secs = rtc_tm_to_time64(&tm);
        if (secs < 0)
            abort();
        rtc_time back;
        rtc_time64_to_tm(secs, &back);
        if (back.tm_sec != tm.tm_sec || back.tm_min != tm.tm_min || back.tm_hour != tm.tm_hour ||
            back.tm_mday != tm.tm_mday || back.tm_mon != tm.tm_mon || back.tm_year != tm.tm_year)
            abort();
        check_fields(back);
        ktime_t kt = rtc_tm_to_ktime(tm);
        if (kt < 0 || (kt != KTIME_MAX && kt / 1000000000 != secs))
            abort();
    }

    if (size >= sizeof(s64)) {
        s64 v;
        memcpy(&v, data, sizeof(v));
        // Seconds of the years rtc_time holds (as far as its year field reaches).
        s64 secs = (v & 0x7fffffffffffffffll) % 67767976233532800ll;
        rtc_time tm2;
        rtc_time64_to_tm(secs, &tm2);
        if (rtc_valid_tm(&tm2) || rtc_tm_to_time64(&tm2) != secs)
            abort();
        check_fields(tm2);
        rtc_time tm3 = rtc_ktime_to_tm(v & 0x7fffffffffffffffll);
        if (rtc_valid_tm(&tm3))
            abort();
        check_fields(tm3);
    }
    return 0;
}

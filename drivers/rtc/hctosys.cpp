// The system clock from "rtc0" at the end of start-up. A time beyond 2,147,483,647 s is
// refused (-ERANGE) and the clock left alone: 32-bit time values in user space would wrap.
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/printk.h>
#include <varnu/timekeeping.h>

#include "rtc_core.h"

namespace varnu {

int rtc_hctosys_result = -ENODEV;

namespace {

constexpr const char* hctosys_device = "rtc0";

int rtc_hctosys()
{
    rtc_device* rtc = rtc_class_open(hctosys_device);
    if (!rtc) {
        pr_info("hctosys: unable to open rtc device (%s)\n", hctosys_device);
        return -ENODEV;
    }
    rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err) {
        dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
    } else {
        // Set at the middle of the second the clock shows.
        timespec64 tv64 = {rtc_tm_to_time64(&tm), NSEC_PER_SEC / 2};
        if (tv64.tv_sec > 0x7fffffff) {
            err = -ERANGE;
        } else {
            err = do_settimeofday64(&tv64);
            dev_info(rtc->dev.parent, "setting system clock to %ptR UTC (%lld)\n", &tm,
                     static_cast<long long>(tv64.tv_sec));
        }
    }
    rtc_class_close(rtc);
    return err;
}

}  // namespace

__init_text int rtc_hctosys_at_boot()
{
    rtc_hctosys_result = rtc_hctosys();
    return rtc_hctosys_result;
}
late_initcall(rtc_hctosys_at_boot);

}  // namespace varnu

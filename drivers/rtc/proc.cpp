// /proc/driver/rtc: the time, the alarm and the event settings of the clock named "rtc0",
// then the driver's own lines.
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>
#include <varnu/sprintf.h>

#include "rtc_core.h"

namespace varnu {

namespace {

// Registration publishes a single proc entry for the clock whose id is 0, and each read of it
// queries that clock afresh through the class interface, then lets the driver append its own
// lines.
const char* yes_no(bool b) { return b ? "yes" : "no"; }

int rtc_proc_print(seq_file* seq, void*)
{
    rtc_device* rtc = static_cast<rtc_device*>(seq->private_);
    rtc_time tm;
    if (!rtc_read_time(rtc, &tm))
        seq_printf(seq, "rtc_time\t: %ptRt\nrtc_date\t: %ptRd\n", &tm, &tm);
    rtc_wake_alarm alarm;
    // A clock whose ops lack read_alarm gets -EINVAL here, so the update and periodic lines drop
    // out together with the alarm lines.
    if (!rtc_read_alarm(rtc, &alarm)) {
        seq_printf(seq, "alrm_time\t: %ptRt\n", &alarm.time);
        seq_printf(seq, "alrm_date\t: %ptRd\n", &alarm.time);
        seq_printf(seq, "alarm_IRQ\t: %s\n", yes_no(alarm.enabled));
        seq_printf(seq, "alrm_pending\t: %s\n", yes_no(alarm.pending));
        seq_printf(seq, "update IRQ enabled\t: %s\n", yes_no(rtc->uie_rtctimer.enabled));
        seq_printf(seq, "periodic IRQ enabled\t: %s\n", yes_no(rtc->pie_enabled));
        seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
        seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
    }
    seq_puts(seq, "24hr\t\t: yes\n");
    // The proc hook is optional, and ops can be null.
    if (rtc->ops && rtc->ops->proc)
        rtc->ops->proc(rtc->dev.parent, seq);
    return 0;
}

}  // namespace

bool rtc_is_hctosys_device(const rtc_device* rtc)
{
    char name[10];
    int len = snprintf(name, sizeof(name), "rtc%d", rtc->id);
    // snprintf returns the untruncated length, so id 1234567 gives 10 and is rejected as cut
    // short; id 0 gives 4 and matches.
    return len <= 9 && !strcmp(name, "rtc0");
}

void rtc_proc_add(rtc_device* rtc)
{
    if (rtc_is_hctosys_device(rtc))
        proc_create_single_data("driver/rtc", 0, nullptr, rtc_proc_print, rtc);
}

void rtc_proc_remove(rtc_device* rtc)
{
    // The same test as in rtc_proc_add keeps another clock's removal from deleting this entry.
    if (rtc_is_hctosys_device(rtc))
        remove_proc_entry("driver/rtc", nullptr);
}

}  // namespace varnu

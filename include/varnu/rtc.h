// Real-time clocks (drivers/rtc): the calendar conversions, the rtc_device every clock driver
// allocates and registers, the operations through which the class calls the driver, and the
// interface (time, alarm, update and periodic events) that /dev/rtcN, sysfs and the
// time-keeping code use.
//
// Locking: rtc_device::ops_lock serialises every driver call and every change of the timer
// queue. Interface entries take it interruptibly (-EINTR), the timer work, the offset calls
// and unregistration uninterruptibly. The event word is guarded by disabling interrupts: the
// periodic timer and rtc_post_event write it from interrupt context.
#pragma once

#include <uapi/varnu/rtc.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/hrtimer.h>
#include <varnu/idr.h>
#include <varnu/ktime.h>
#include <varnu/mutex.h>
#include <varnu/time64.h>
#include <varnu/timerqueue.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

// rtc_time and rtc_wake_alarm are the user ABI records of <uapi/varnu/rtc.h>, used as they are.
using ::rtc_time;
using ::rtc_wake_alarm;

struct fasync_entry;
struct module;
struct seq_file;
struct rtc_device;

// ---- calendar (drivers/rtc/lib.cpp) ----------------------------------------------------

int rtc_month_days(unsigned month, unsigned year);
int rtc_year_days(unsigned day, unsigned month, unsigned year);
[[nodiscard]] int rtc_valid_tm(const rtc_time* tm);
// t must be non-negative.
void rtc_time64_to_tm(s64 t, rtc_time* tm);
s64 rtc_tm_to_time64(const rtc_time* tm);
ktime_t rtc_tm_to_ktime(rtc_time tm);
rtc_time rtc_ktime_to_tm(ktime_t kt);

// ---- records ---------------------------------------------------------------------------

constexpr int RTC_MAX_PERIODIC_FREQ = 8192;
// rtc_device::flags
constexpr unsigned RTC_DEV_BUSY_BIT = 0;
// Device numbers of /dev/rtcN: minors 0..RTC_DEV_MAX-1.
constexpr int RTC_DEV_MAX = 16;

struct rtc_timer {
    timerqueue_node node;  // node.expires: kernel time, ns since 1970
    ktime_t period;        // 0: one-shot
    void (*func)(rtc_device* rtc);
    rtc_device* rtc;
    int enabled;  // 1 while queued
};

// Every slot may be absent; dev is the hardware device (the rtc_device's parent).
struct rtc_ops {
    int (*ioctl)(device* dev, unsigned cmd, unsigned long arg);  // -ENOIOCTLCMD: not the driver's
    int (*read_time)(device* dev, rtc_time* tm);
    int (*set_time)(device* dev, rtc_time* tm);
    int (*read_alarm)(device* dev, rtc_wake_alarm* alrm);  // may leave fields at -1
    int (*set_alarm)(device* dev, rtc_wake_alarm* alrm);
    int (*proc)(device* dev, seq_file* seq);  // extra lines of /proc/driver/rtc
    int (*alarm_irq_enable)(device* dev, unsigned enabled);
    int (*read_offset)(device* dev, long* offset);
    int (*set_offset)(device* dev, long offset);
};

struct rtc_device {
    device dev;  // "rtc%d", class "rtc", release rtc_device_free
    module* owner;
    int id;
    const rtc_ops* ops;  // null once unregistered: every call then gives -ENODEV
    mutex ops_lock;
    cdev char_dev;        // /dev/rtcN
    unsigned long flags;  // bit RTC_DEV_BUSY_BIT: /dev/rtcN is open
    u32 irq_data;         // the event word (RTC_EVENT_*), interrupts disabled
    wait_queue_head irq_queue;
    fasync_entry* async_queue;
    int irq_freq;       // periodic frequency, Hz
    int max_user_freq;  // "max_user_freq"
    timerqueue_head timerqueue;  // ops_lock
    rtc_timer aie_timer;         // the alarm
    rtc_timer uie_rtctimer;      // the once-a-second update event
    hrtimer pie_timer;           // periodic events, monotonic, relative
    int pie_enabled;
    work_item irqwork;  // rtc_timer_work on the system workqueue
    int uie_unsupported;
    s32 set_offset_nsec;  // how long after a whole second the hardware takes a written time
    bool registered;
    s64 range_min;  // range_min == range_max: range unknown, no checks and no offset
    u64 range_max;
    s64 start_secs;
    s64 offset_secs;
    bool set_start_time;

    rtc_device() = default;
    NONCOPYABLE(rtc_device);
};

inline rtc_device* to_rtc_device(device* d) { return container_of(d, &rtc_device::dev); }

// ---- device lifetime (drivers/rtc/class.cpp) -------------------------------------------

extern ida rtc_id_pool;
extern device_class* rtc_device_class;

[[nodiscard]] rtc_device* devm_rtc_allocate_device(device* dev);
[[nodiscard]] int __rtc_register_device(module* owner, rtc_device* rtc);
[[nodiscard]] rtc_device* devm_rtc_device_register(device* dev, const char* name, const rtc_ops* ops,
                                                   module* owner);
[[nodiscard]] int rtc_add_groups(rtc_device* rtc, const attribute_group** grps);
[[nodiscard]] int rtc_add_group(rtc_device* rtc, const attribute_group* grp);
rtc_device* rtc_class_open(const char* name);
void rtc_class_close(rtc_device* rtc);

// ---- time, alarms and events (drivers/rtc/interface.cpp) -------------------------------

[[nodiscard]] int rtc_read_time(rtc_device* rtc, rtc_time* tm);
[[nodiscard]] int rtc_set_time(rtc_device* rtc, rtc_time* tm);
[[nodiscard]] int rtc_read_alarm(rtc_device* rtc, rtc_wake_alarm* alarm);
[[nodiscard]] int rtc_set_alarm(rtc_device* rtc, rtc_wake_alarm* alarm);
[[nodiscard]] int rtc_initialize_alarm(rtc_device* rtc, rtc_wake_alarm* alarm);
[[nodiscard]] int rtc_alarm_irq_enable(rtc_device* rtc, unsigned enabled);
[[nodiscard]] int rtc_update_irq_enable(rtc_device* rtc, unsigned enabled);
// The driver's interrupt entry (interrupt context): schedules the timer work.
void rtc_update_irq(rtc_device* rtc, unsigned long count, unsigned long events);
int rtc_periodic_enable(rtc_device* rtc, int enabled);
[[nodiscard]] int rtc_periodic_set_freq(rtc_device* rtc, int freq);
[[nodiscard]] int rtc_offset_read(rtc_device* rtc, long* offset);
[[nodiscard]] int rtc_offset_write(rtc_device* rtc, long offset);
void rtc_timer_setup(rtc_timer* timer, void (*func)(rtc_device*), rtc_device* rtc);
// The time-keeping code's clock synchronisation: writes "rtc0" when now lies close enough to
// the device's set-time phase; *target_nsec is where the next attempt should land.
[[nodiscard]] int rtc_sync_from_system_time(const timespec64& now, s32* target_nsec);

// ---- user interfaces (drivers/rtc/dev.cpp, sysfs.cpp, proc.cpp, hctosys.cpp) ------------

extern dev_t rtc_cdev_region;
extern int rtc_hctosys_result;
extern const attribute_group* rtc_default_groups[];

}  // namespace varnu

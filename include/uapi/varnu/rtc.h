/* The real-time clock's character device /dev/rtcN: its ioctl commands (group 'p'), the
 * broken-down time and wake-alarm records they carry, and the layout of the 32-bit event
 * word that read() returns. Records in the processor's byte order (big-endian here). Shared
 * with usr/ and the kernel. */
#ifndef _UAPI_VARNU_RTC_H
#define _UAPI_VARNU_RTC_H

#ifdef __cplusplus
extern "C" {
#endif

/* All times are UTC. A field of -1 is "not given" (alarm records only). */
struct rtc_time {
    int tm_sec;   /* 0..59 */
    int tm_min;   /* 0..59 */
    int tm_hour;  /* 0..23 */
    int tm_mday;  /* 1..31 */
    int tm_mon;   /* 0..11 */
    int tm_year;  /* years since 1900 */
    int tm_wday;  /* 0 = Sunday */
    int tm_yday;  /* 1..366 as the clock class fills it */
    int tm_isdst; /* always 0 from the clock class */
};

struct rtc_wake_alarm {
    unsigned char enabled; /* 0 or 1 */
    unsigned char pending;
    unsigned char pad[2];
    struct rtc_time time;
};

#define RTC_IOC_ALARM_IRQ_ON 0x20007001u
#define RTC_IOC_ALARM_IRQ_OFF 0x20007002u
#define RTC_IOC_UPDATE_IRQ_ON 0x20007003u
#define RTC_IOC_UPDATE_IRQ_OFF 0x20007004u
#define RTC_IOC_PERIODIC_ON 0x20007005u
#define RTC_IOC_PERIODIC_OFF 0x20007006u
#define RTC_IOC_ALARM_SET 0x80247007u       /* struct rtc_time in: an alarm within 24 hours */
#define RTC_IOC_ALARM_READ 0x40247008u      /* struct rtc_time out */
#define RTC_IOC_TIME_READ 0x40247009u       /* struct rtc_time out */
#define RTC_IOC_TIME_SET 0x8024700au        /* struct rtc_time in */
#define RTC_IOC_FREQ_READ 0x4004700bu       /* 32-bit out: periodic frequency in Hz */
#define RTC_IOC_FREQ_SET 0x8004700cu        /* the frequency itself as the argument */
#define RTC_IOC_EPOCH_SET 0x8004700eu       /* the epoch itself; the driver's own command */
#define RTC_IOC_WAKE_ALARM_SET 0x8028700fu  /* struct rtc_wake_alarm in */
#define RTC_IOC_WAKE_ALARM_READ 0x40287010u /* struct rtc_wake_alarm out */

/* The event word read() returns: the low byte holds RTC_EVENT_ANY and the types seen since
 * the previous read, the upper 24 bits count the events. */
#define RTC_EVENT_ANY 0x80u
#define RTC_EVENT_PERIODIC 0x40u
#define RTC_EVENT_ALARM 0x20u
#define RTC_EVENT_UPDATE 0x10u
#define RTC_EVENT_COUNT_SHIFT 8

#ifdef __cplusplus
}

static_assert(sizeof(struct rtc_time) == 36, "rtc_time is 36 bytes");
static_assert(sizeof(struct rtc_wake_alarm) == 40, "rtc_wake_alarm is 40 bytes");
static_assert(__builtin_offsetof(struct rtc_wake_alarm, time) == 4, "the alarm's time at 4");
#endif

#endif

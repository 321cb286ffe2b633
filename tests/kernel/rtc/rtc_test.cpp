// The clock class on the running board, through a test clock whose alarm is a kernel timer:
// the calendar on the 32-bit core, the class files, /proc/driver/rtc when the test clock is
// rtc0, and update events delivered through the real workqueue to /dev/rtcN's event word.
#include <uapi/varnu/fcntl.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/rtc.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>

#include "../ktest.h"
#include "../kfile.h"
#include "../sysfs_probe.h"

namespace varnu::ktest {

namespace {

// These cases drive the clock class through a test clock that counts from a fixed moment and rings
// its alarm with a kernel timer. Each fixture registers a parent device and a clock beneath it,
// and takes both down when it goes out of scope. The clock stays frozen while exact text is
// compared. For update events it runs: the class sets an alarm, the timer reports it back as an
// interrupt, and the event is read through the character device's own file operations. The
// calendar case needs no clock at all.
constexpr s64 NOW = 1700000000;  // 2023-11-14 22:13:20 UTC

// The test clock: NOW when frozen, else NOW plus the seconds since it was made; its alarm
// is a timer that reports to the class as the clock's interrupt would.
struct test_clock {
    device parent{};
    driver drv{};
    rtc_device* rtc = nullptr;
    bool frozen = true;
    s64 made = 0;
    s64 alarm = 0;
    wheel_timer alarm_timer;

    // Both readings are whole seconds, so a running clock starts at exactly NOW and steps by one.
    s64 now() const { return frozen ? NOW : NOW + ktime_get_seconds() - made; }
    static test_clock* of(device* dev) { return static_cast<test_clock*>(dev->driver_data); }
};

int clock_read_time(device* dev, rtc_time* tm)
{
    rtc_time64_to_tm(test_clock::of(dev)->now(), tm);
    return 0;
}

int clock_read_alarm(device* dev, rtc_wake_alarm* alarm)
{
    // No alarm field is known, so the class has to fill them from the present time.
    alarm->time = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    alarm->enabled = 0;
    return 0;
}

// Runs as the timer's callback and finds its clock from the embedded timer, so that structure must
// outlive a pending alarm.
void alarm_rings(wheel_timer* t)
{
    test_clock* c = container_of(t, &test_clock::alarm_timer);
    rtc_update_irq(c->rtc, 1, RTC_EVENT_ANY | RTC_EVENT_ALARM);
}

int clock_set_alarm(device* dev, rtc_wake_alarm* alarm)
{
    test_clock* c = test_clock::of(dev);
    c->alarm = rtc_tm_to_time64(&alarm->time);
    s64 wait = c->alarm - c->now();
    // With the clock at NOW + 1 and the alarm at NOW + 3, the timer is set 2 * HZ + 1 jiffies
    // ahead. An alarm already due waits 0 seconds and rings about one jiffy later.
    mod_timer(&c->alarm_timer, jiffies + static_cast<unsigned long>(wait > 0 ? wait : 0) * HZ + 1);
    return 0;
}

int clock_alarm_irq_enable(device* dev, unsigned enabled)
{
    // Enabling needs no work because setting the alarm already arms the timer. Disabling also
    // waits for a callback that is running.
    if (!enabled)
        del_timer_sync(&test_clock::of(dev)->alarm_timer);
    return 0;
}

int clock_proc(device*, seq_file* seq)
{
    seq_puts(seq, "ktest\t\t: yes\n");
    return 0;
}

const rtc_ops clock_ops = {
    .read_time = clock_read_time,
    .read_alarm = clock_read_alarm,
    .set_alarm = clock_set_alarm,
    .proc = clock_proc,
    .alarm_irq_enable = clock_alarm_irq_enable,
};

// Widens the address limit so that user-copy routines accept kernel pointers, and puts the earlier
// limit back on every way out of the scope.
struct kernel_buffers {
    unsigned long saved = get_addr_limit();
    kernel_buffers() { set_addr_limit(KERNEL_ADDR_LIMIT); }
    ~kernel_buffers() { set_addr_limit(saved); }
};

struct fixture {
    test_clock clock;
    bool ok = false;
    fixture()
    {
        clock.drv.name = "ktest-rtc";
        clock.parent.init_name = "ktest-clock";
        // The device is a member of the fixture, so its release has no memory to free.
        clock.parent.release = [](device*) {};
        clock.parent.driver = &clock.drv;
        clock.parent.driver_data = &clock;
        clock.made = ktime_get_seconds();
        timer_setup(&clock.alarm_timer, alarm_rings, 0);
        if (!KTEST_EXPECT(device_register(&clock.parent) == 0))
            return;
        clock.rtc = devm_rtc_device_register(&clock.parent, "ktest-rtc", &clock_ops, nullptr);
        ok = KTEST_EXPECT(!IS_ERR(clock.rtc));
    }
    // The managed clock goes first, while its parent is still registered. The timer must be
    // stopped before the fixture's storage disappears.
    ~fixture()
    {
        (void)devres_release_device(&clock.parent);
        del_timer_sync(&clock.alarm_timer);
        device_unregister(&clock.parent);
    }
};

void calendar_on_the_core()
{
    // 64-bit divisions and remainders on the 32-bit core.
    const struct {
        s64 secs;
        // Months count from 0, weekdays from Sunday as 0 and days of the year from 1: 29 February
        // 2000 is month 1, day 31 + 29 = 60.
        int year, mon, mday, hour, wday, yday;
    } cases[] = {{0, 1970, 0, 1, 0, 4, 1},
                 {951782400, 2000, 1, 29, 0, 2, 60},
                 {4107542399, 2100, 1, 28, 23, 0, 59},
                 {253402300799, 9999, 11, 31, 23, 5, 365}};
    for (const auto& c : cases) {
        rtc_time tm;
        rtc_time64_to_tm(c.secs, &tm);
        KTEST_EXPECT(tm.tm_year + 1900 == c.year && tm.tm_mon == c.mon && tm.tm_mday == c.mday);
        KTEST_EXPECT(tm.tm_hour == c.hour && tm.tm_wday == c.wday && tm.tm_yday == c.yday);
        KTEST_EXPECT(rtc_valid_tm(&tm) == 0);
        KTEST_EXPECT(rtc_tm_to_time64(&tm) == c.secs);
    }
    // The fields run from seconds up to years since 1900, so this is 29 February 2100, a day that
    // does not exist because 2100 is not a leap year.
    rtc_time leap = {0, 0, 0, 29, 1, 200};
    KTEST_EXPECT(rtc_valid_tm(&leap) == -EINVAL);
}

void class_files_and_proc()
{
    fixture fx;
    if (!fx.ok)
        return;
    char dir[40];
    snprintf(dir, sizeof(dir), "class/rtc/%s/", dev_name(&fx.clock.rtc->dev));
    char path[80];
    const struct {
        const char* file;
        const char* text;
    } files[] = {{"name", "ktest-rtc ktest-clock\n"}, {"date", "2023-11-14\n"}, {"time", "22:13:20\n"},
                 {"since_epoch", "1700000000\n"}, {"max_user_freq", "64\n"}};
    for (const auto& f : files) {
        snprintf(path, sizeof(path), "%s%s", dir, f.file);
        KTEST_EXPECT(sysfs_reads(path, f.text));
    }
    // The fixture sets no range limits on its clock, and the attribute is expected to be absent.
    snprintf(path, sizeof(path), "%srange", dir);
    KTEST_EXPECT(!sysfs_exists(path));

    // /proc/driver/rtc belongs to rtc0 alone: on a board with a clock of its own, that one.
    KTEST_EXPECT(make_dir("/ktrtc") == 0);
    {
        varnu::path mp;
        if (!KTEST_EXPECT(kern_path("/ktrtc", WALK_DIRECTORY, &mp) == 0))
            return;
        KTEST_EXPECT(mount_from_user_strings("proc", &mp, "proc", 0, nullptr) == 0);
        path_put(&mp);
    }
    char got[512];
    int n = read_file("/ktrtc/driver/rtc", got, sizeof(got), 7);
    if (fx.clock.rtc->id == 0) {
        // The unknown alarm fields take the present time, 22:13:20 on the 14th. That is not later
        // than now, so the expected alarm date is the 15th.
        const char want[] = "rtc_time\t: 22:13:20\n"
                            "rtc_date\t: 2023-11-14\n"
                            "alrm_time\t: 22:13:20\n"
                            "alrm_date\t: 2023-11-15\n"
                            "alarm_IRQ\t: no\n"
                            "alrm_pending\t: no\n"
                            "update IRQ enabled\t: no\n"
                            "periodic IRQ enabled\t: no\n"
                            "periodic IRQ frequency\t: 1\n"
                            "max user IRQ frequency\t: 64\n"
                            "24hr\t\t: yes\n"
                            "ktest\t\t: yes\n";
        KTEST_EXPECT(n == int(strlen(want)));
        if (!KTEST_EXPECT(strcmp(got, want) == 0))
            printk(KERN_ERR "ktest: /proc/driver/rtc read:\n%s", got);
    } else {
        // The length is tested first so that a failed read's buffer is not searched.
        KTEST_EXPECT(n < 0 || !strstr(got, "ktest\t\t: yes\n"));
    }
    // The last put of a file may be deferred, and a file still held would keep the mount busy.
    flush_delayed_fput();
    varnu::path mp;
    if (KTEST_EXPECT(kern_path("/ktrtc", WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    KTEST_EXPECT(remove_top_dir("ktrtc") == 0);
}

void update_events_reach_the_file()
{
    fixture fx;
    if (!fx.ok)
        return;
    // Update events depend on the clock reaching its next second, which a frozen one never does.
    fx.clock.frozen = false;
    rtc_device* rtc = fx.clock.rtc;
    if (!KTEST_EXPECT(rtc->dev.devt != 0))
        return;
    inode in{};
    in.i_cdev = &rtc->char_dev;
    in.i_rdev = rtc->dev.devt;
    filp f{};
    // A read with no event returns -EAGAIN instead of sleeping, so the loop below can give up
    // after 50 tries of 100 ms, about 5 seconds.
    f.f_flags = O_NONBLOCK;
    const file_operations* fops = rtc->char_dev.ops;
    // The file's calls copy to and from kernel buffers here.
    kernel_buffers buffers;
    if (!KTEST_EXPECT(fops->open(&in, &f) == 0))
        return;
    filp second{};
    // The device admits one opener at a time.
    KTEST_EXPECT(fops->open(&in, &second) == -EBUSY);
    KTEST_EXPECT(fops->unlocked_ioctl(&f, RTC_IOC_UPDATE_IRQ_ON, 0) == 0);
    // The clock's next second rings its alarm timer; the work posts the update event.
    u32 word = 0;
    ssize_t got = -EAGAIN;
    for (int i = 0; i < 50 && got == -EAGAIN; i++) {
        msleep(100);
        got = fops->read(&f, reinterpret_cast<char*>(&word), sizeof(word), nullptr);
    }
    KTEST_EXPECT(got == 4);
    // The low byte holds the event flags and the bits above it the number of events, so a single
    // event reads as 0x100 plus its flags.
    KTEST_EXPECT((word & 0xff) == (RTC_EVENT_ANY | RTC_EVENT_UPDATE));
    KTEST_EXPECT(word >> 8 >= 1);
    rtc_time tm = {};
    KTEST_EXPECT(fops->unlocked_ioctl(&f, RTC_IOC_TIME_READ, reinterpret_cast<unsigned long>(&tm)) == 0);
    KTEST_EXPECT(rtc_tm_to_time64(&tm) >= NOW + 1);
    // Closing the file must also switch off the update events it turned on, which the next check
    // confirms.
    fops->release(&in, &f);
    KTEST_EXPECT(rtc->uie_rtctimer.enabled == 0);
}

}  // namespace

extern const test_case rtc_cases[] = {
    {"rtc: the calendar on the core", calendar_on_the_core},
    {"rtc: class files and /proc/driver/rtc", class_files_and_proc},
    {"rtc: update events reach /dev/rtcN", update_events_reach_the_file},
};
extern const unsigned rtc_case_count = sizeof(rtc_cases) / sizeof(rtc_cases[0]);

}  // namespace varnu::ktest

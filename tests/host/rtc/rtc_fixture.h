// A clock class with a fake clock behind it: the class and the device numbers made as at
// start-up, the system workqueue run on demand (the timer work), high-resolution timers and
// timekeeping over a 1 MHz fake counter (periodic events, the system clock), and a clock
// driver whose time, alarm register and failures the test sets.
#pragma once

// Before any host header: the host's <time.h> defines the clock ids as macros.
#include <varnu/posix-timers.h>

#include "../base/fixture.h"

#include <string>
#include <vector>

#include <host_hooks.h>
#include <host_machine.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/cdev.h>
#include <varnu/clocksource.h>
#include <varnu/devnum.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/inode.h>
#include <varnu/irqflags.h>
#include <varnu/rtc.h>
#include <varnu/seq_file.h>
#include <varnu/timekeeping.h>
#include <varnu/workqueue.h>

#include "../../../drivers/rtc/rtc_core.h"

namespace varnu::rtctest {

using test::test_log;

constexpr ktime_t SEC = 1000000000;
constexpr s64 NOW = 1700000000;  // 2023-11-14 22:13:20 UTC

// The fake hardware: a clock counting seconds and one alarm register.
struct fake_clock {
    device parent{};
    driver drv{};
    s64 now = NOW;
    int read_err = 0;
    int set_time_err = 0;
    int set_alarm_failures = 0;  // the next set_alarm calls that fail with -EIO
    rtc_wake_alarm hw = {};      // the alarm register as read_alarm reports it
    std::vector<s64> programmed;  // every alarm time written, in seconds
    std::vector<unsigned> irq_enables;
    long offset = 0;
    bool registered = false;

    fake_clock(const char* name)
    {
        drv.name = "fake-rtc";
        parent.init_name = name;
        parent.release = [](device*) {};
        parent.driver = &drv;
        parent.driver_data = this;
        hw.time = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    }
    static fake_clock* of(device* dev) { return static_cast<fake_clock*>(dev->driver_data); }
};

inline int fake_read_time(device* dev, rtc_time* tm)
{
    fake_clock* f = fake_clock::of(dev);
    if (f->read_err)
        return f->read_err;
    rtc_time64_to_tm(f->now, tm);
    return 0;
}

inline int fake_set_time(device* dev, rtc_time* tm)
{
    fake_clock* f = fake_clock::of(dev);
    if (f->set_time_err)
        return f->set_time_err;
    f->now = rtc_tm_to_time64(tm);
    return 0;
}

inline int fake_read_alarm(device* dev, rtc_wake_alarm* alarm)
{
    *alarm = fake_clock::of(dev)->hw;
    return 0;
}

inline int fake_set_alarm(device* dev, rtc_wake_alarm* alarm)
{
    fake_clock* f = fake_clock::of(dev);
    if (f->set_alarm_failures) {
        f->set_alarm_failures--;
        return -EIO;
    }
    f->programmed.push_back(rtc_tm_to_time64(&alarm->time));
    f->hw = *alarm;
    return 0;
}

inline int fake_alarm_irq_enable(device* dev, unsigned enabled)
{
    fake_clock::of(dev)->irq_enables.push_back(enabled);
    return 0;
}

inline int fake_read_offset(device* dev, long* offset)
{
    *offset = fake_clock::of(dev)->offset;
    return 0;
}

inline int fake_set_offset(device* dev, long offset)
{
    fake_clock::of(dev)->offset = offset;
    return 0;
}

constexpr unsigned FAKE_IOCTL = 0x20007020u;

inline int fake_ioctl(device* dev, unsigned cmd, unsigned long arg)
{
    return cmd == FAKE_IOCTL ? int(arg) + 1 : -ENOIOCTLCMD;
}

inline int fake_proc(device* dev, seq_file* seq)
{
    seq_puts(seq, "fake\t\t: yes\n");
    return 0;
}

inline const rtc_ops fake_ops = {
    .ioctl = fake_ioctl,
    .read_time = fake_read_time,
    .set_time = fake_set_time,
    .read_alarm = fake_read_alarm,
    .set_alarm = fake_set_alarm,
    .proc = fake_proc,
    .alarm_irq_enable = fake_alarm_irq_enable,
    .read_offset = fake_read_offset,
    .set_offset = fake_set_offset,
};

// A clock that only keeps time.
inline const rtc_ops time_only_ops = {
    .read_time = fake_read_time,
    .set_time = fake_set_time,
};

inline u64 cycles;
inline u64 read_cycles(clocksource*) { return cycles; }

class RtcTest : public test::DeviceModelTest {
protected:
    clocksource cs = {};
    std::vector<fake_clock*> clocks;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool chrdev_ready = [] {
            chrdev_init();  // the number map lives for the whole run
            return true;
        }();
        (void)chrdev_ready;
        workqueue_host_setup();
        cs.read = read_cycles;
        cs.mask = CLOCKSOURCE_MASK(64);
        cs.name = "fake";
        cs.rating = 100;
        cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
        __clocksource_update_freq_scale(&cs, 1, 1000000);
        host::persistent_clock_now = {};
        timekeeping_boot_init();
        cycles = 1000000;
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
        hrtimer_boot_init();
        local_irq_enable();
        ASSERT_EQ(rtc_core_init(), 0);
        ASSERT_NE(rtc_cdev_region, 0u);
    }
    void TearDown() override
    {
        workqueue_host_run_pending();
        for (fake_clock* f : clocks)
            remove(f);
        for (fake_clock* f : clocks) {
            device_unregister(&f->parent);
            delete f;
        }
        EXPECT_TRUE(ida_is_empty(&rtc_id_pool)) << "every clock's id came back";
        unregister_chrdev_region(rtc_cdev_region, RTC_DEV_MAX);
        rtc_cdev_region = 0;
        class_destroy(rtc_device_class);
        rtc_device_class = nullptr;
        rtc_hctosys_result = -ENODEV;
        hrtimer_boot_init();
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
        host::persistent_clock_now = {};
        DeviceModelTest::TearDown();
    }

    fake_clock* new_clock(const char* name = "fakeclk")
    {
        fake_clock* f = new fake_clock(name);
        clocks.push_back(f);
        EXPECT_EQ(device_register(&f->parent), 0);
        return f;
    }
    // Allocates a clock's rtc_device; `before` adjusts it before registration.
    template <typename Before>
    rtc_device* add(fake_clock* f, const rtc_ops* ops, Before before)
    {
        rtc_device* rtc = devm_rtc_allocate_device(&f->parent);
        EXPECT_FALSE(IS_ERR(rtc));
        if (IS_ERR(rtc))
            return nullptr;
        rtc->ops = ops;
        before(rtc);
        EXPECT_EQ(__rtc_register_device(nullptr, rtc), 0);
        f->registered = true;
        return rtc;
    }
    rtc_device* add(fake_clock* f, const rtc_ops* ops = &fake_ops)
    {
        return add(f, ops, [](rtc_device*) {});
    }
    // The hardware device goes away: its managed resources unregister the clock.
    static void remove(fake_clock* f)
    {
        if (!f->registered)
            return;
        workqueue_host_run_pending();
        EXPECT_EQ(devres_release_device(&f->parent) >= 0, true);
        f->registered = false;
    }
    // The sysfs path of one of the clock's attributes (without the leading "/").
    static std::string attr_path(rtc_device* rtc, const char* name)
    {
        char* path = kobject_get_path(&rtc->dev.kobj, GFP_KERNEL);
        std::string p = std::string(path + 1) + "/" + name;
        kfree(path);
        return p;
    }
    static std::string attr(rtc_device* rtc, const char* name)
    {
        // Attribute pages are page-aligned, as the kernel hands them out.
        alignas(PAGE_SIZE_SYSFS) static char buf[PAGE_SIZE_SYSFS];
        varnu::ssize_t n = sysfs_read(node(attr_path(rtc, name).c_str()), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static varnu::ssize_t set_attr(rtc_device* rtc, const char* name, const char* text)
    {
        return write(attr_path(rtc, name).c_str(), text);
    }
    static bool has_attr(rtc_device* rtc, const char* name) { return node(attr_path(rtc, name).c_str()) != nullptr; }
    // Advances the fake counter (monotonic time) and runs the due high-resolution timers.
    static void advance(ktime_t ns)
    {
        cycles += u64(ns / 1000);
        hrtimer_run_queues_tick();
    }
    // The clock's seconds move on and its interrupt reports the alarm: the timer work runs.
    static void tick(fake_clock* f, rtc_device* rtc, int seconds = 1)
    {
        f->now += seconds;
        rtc_update_irq(rtc, 1, RTC_EVENT_ANY | RTC_EVENT_ALARM);
        workqueue_host_run_pending();
    }
};

// An open /dev/rtcN.
struct rtc_file {
    inode in{};
    filp f{};
    int open_result;
    explicit rtc_file(rtc_device* rtc, unsigned flags = O_NONBLOCK)
    {
        in.i_mode = S_IFCHR | 0600;
        in.i_rdev = rtc->dev.devt;
        in.i_cdev = &rtc->char_dev;
        f.f_op = rtc->char_dev.ops;
        f.f_mode = FM_READ;
        f.f_flags = flags;
        open_result = f.f_op->open(&in, &f);
    }
    ~rtc_file()
    {
        if (!open_result)
            f.f_op->release(&in, &f);
    }
    long ioctl(unsigned cmd, const void* arg) { return f.f_op->unlocked_ioctl(&f, cmd, reinterpret_cast<unsigned long>(arg)); }
    long ioctl(unsigned cmd, unsigned long arg = 0) { return f.f_op->unlocked_ioctl(&f, cmd, arg); }
    // The event word, or the error.
    s64 read_events(size_t count = 4)
    {
        u32 word[2] = {0, 0};
        varnu::ssize_t n = f.f_op->read(&f, reinterpret_cast<char*>(word), count, nullptr);
        if (n < 0)
            return n;
        EXPECT_EQ(n, 4);
        return word[0];
    }
};

inline rtc_time tm_of(s64 secs)
{
    rtc_time tm;
    rtc_time64_to_tm(secs, &tm);
    return tm;
}

}  // namespace varnu::rtctest

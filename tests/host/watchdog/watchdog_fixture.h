// The watchdog core over a virtual monotonic clock: a 1 GHz fake clock source that only the
// case moves (advance), the high-resolution timers run from each step, and a worker record
// without a thread whose queued items each step runs as the "watchdogd" thread would. The
// class, the character region and the misc class are the fixture's; every case starts with
// no device registered and the core's start-up step done (a case that tests registration
// before it clears watchdog_deferred_done).
#pragma once

#include "../base/fixture.h"

#include <string>
#include <vector>

#include <uapi/varnu/stat.h>
#include <varnu/cdev.h>
#include <varnu/clocksource.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/inode.h>
#include <varnu/irqflags.h>
#include <varnu/miscdevice.h>
#include <varnu/timekeeping.h>
#include <varnu/watchdog.h>

#include <host_uaccess.h>

#include "../../../drivers/char/misc.h"
#include "../../../drivers/watchdog/watchdog_core.h"

namespace varnu::wdtest {

using test::test_log;

constexpr s64 MS = 1000000;
constexpr s64 SEC = 1000000000;

inline u64 clock_ns;
inline u64 read_clock(clocksource*) { return clock_ns; }

// A driver that notes when each operation ran (virtual ns since the case began).
struct fake_wdt {
    watchdog_device wdd{};
    watchdog_info info = {};
    watchdog_ops ops = {};
    std::vector<s64> pings, starts, stops;
    int stop_result = 0;
    bool registered = false;
    static inline s64 epoch;

    explicit fake_wdt(u32 options = WATCHDOG_OPT_SETTIMEOUT | WATCHDOG_OPT_KEEPALIVEPING | WATCHDOG_OPT_MAGICCLOSE)
    {
        info.options = options;
        memcpy(info.identity, "fake watchdog", 14);
        ops.start = [](watchdog_device* w) { return of(w)->note(of(w)->starts), 0; };
        ops.stop = [](watchdog_device* w) { return of(w)->note(of(w)->stops), of(w)->stop_result; };
        ops.ping = [](watchdog_device* w) { return of(w)->note(of(w)->pings), 0; };
        wdd.info = &info;
        wdd.ops = &ops;
        wdd.timeout = 60;
        wdd.min_timeout = 1;
        wdd.max_timeout = 3600;
    }
    ~fake_wdt()
    {
        if (registered)
            watchdog_unregister_device(&wdd);
    }
    static fake_wdt* of(watchdog_device* w) { return container_of(w, &fake_wdt::wdd); }
    static void note(std::vector<s64>& v) { v.push_back(ktime_get() - epoch); }
    int enroll()
    {
        int err = watchdog_register_device(&wdd);
        registered = err == 0;
        return err;
    }
};

// An open file of a watchdog device: the misc device (10:130) or the device's own file.
struct wdt_file {
    filp f{};
    inode in{};
    int opened = -1;

    wdt_file()
    {
        in.i_mode = S_IFCHR | 0600;
        f.f_mode = FM_WRITE;
        in.i_rdev = MKDEV(MISC_MAJOR, WATCHDOG_MINOR);
        f.f_op = &misc_fops;
        opened = misc_chr_open(&in, &f);
    }
    explicit wdt_file(const watchdog_device* wdd)
    {
        in.i_mode = S_IFCHR | 0600;
        f.f_mode = FM_WRITE;
        watchdog_core_data* wd_data = wdd->wd_data;
        if (!wd_data) {
            opened = -ENODEV;
            return;
        }
        in.i_rdev = wd_data->dev.devt;
        in.i_cdev = &wd_data->cdev;
        f.f_op = wd_data->cdev.ops;
        opened = f.f_op->open(&in, &f);
    }
    ~wdt_file() { close(); }
    wdt_file(const wdt_file&) = delete;
    wdt_file& operator=(const wdt_file&) = delete;
    void close()
    {
        if (opened == 0)
            f.f_op->release(&in, &f);
        opened = -1;
    }
    varnu::ssize_t write(const std::string& s) { return write(s.data(), s.size()); }
    varnu::ssize_t write(const void* p, size_t n) { return f.f_op->write(&f, static_cast<const char*>(p), n, nullptr); }
    long ioctl(unsigned cmd, int* arg) { return f.f_op->unlocked_ioctl(&f, cmd, reinterpret_cast<unsigned long>(arg)); }
};

class WatchdogTest : public test::DeviceModelTest {
protected:
    clocksource cs = {};
    kthread_worker* worker = nullptr;  // no thread: run_worker runs its items

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool chrdev_ready = [] {
            chrdev_init();
            return true;
        }();
        (void)chrdev_ready;
        cs.read = read_clock;
        cs.mask = CLOCKSOURCE_MASK(64);
        cs.name = "watchdog-fake";
        cs.rating = 100;
        cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
        __clocksource_update_freq_scale(&cs, 1, 1000000000);
        timekeeping_boot_init();
        clock_ns = 1000 * u64(SEC);
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
        hrtimer_boot_init();
        hrtimer_resolution = 1;
        hrtimer_highres_enabled = false;
        local_irq_enable();
        fake_wdt::epoch = ktime_get();

        misc_class = class_create(nullptr, "misc");
        ASSERT_FALSE(IS_ERR(misc_class));
        misc_class->devnode = misc_class_devnode;
        ASSERT_EQ(class_register(&watchdog_class), 0);
        ASSERT_EQ(alloc_chrdev_region(&watchdog_devt, 0, MAX_DOGS, "watchdog"), 0);
        worker = static_cast<kthread_worker*>(kzalloc(sizeof(kthread_worker), GFP_KERNEL));
        ASSERT_NE(worker, nullptr);
        kthread_init_worker(worker);
        watchdog_kworker = worker;
        watchdog_handle_boot = true;
        watchdog_open_timeout = 0;
        watchdog_deferred_done = true;
    }
    void TearDown() override
    {
        watchdog_deferred_done = false;
        list_init(&watchdog_deferred_list);
        watchdog_kworker = nullptr;
        kfree(worker);
        unregister_chrdev_region(watchdog_devt, MAX_DOGS);
        class_unregister(&watchdog_class);
        class_destroy(misc_class);
        misc_class = nullptr;
        hrtimer_boot_init();
        hrtimer_highres_enabled = true;
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
        DeviceModelTest::TearDown();
    }

    // Runs the queued ping work as the worker thread would.
    void run_worker()
    {
        for (;;) {
            kthread_work* w;
            {
                spin_lock_irqsave_guard g(&worker->lock);
                if (list_empty(&worker->pending))
                    return;
                w = list_first_entry(&worker->pending, &kthread_work::entry);
                list_unlink_init(&w->entry);
                worker->running = w;
            }
            w->func(w);
            spin_lock_irqsave_guard g(&worker->lock);
            worker->running = nullptr;
        }
    }
    // Moves the clock in 1 ms steps, firing timers and running the worker at each.
    void advance(s64 ns)
    {
        // What is due now runs first: a timer started with no delay expires at once.
        hrtimer_run_queues_tick();
        run_worker();
        for (s64 done = 0; done < ns; done += MS) {
            clock_ns += u64(ns - done < MS ? ns - done : MS);
            hrtimer_run_queues_tick();
            run_worker();
        }
    }
    static s64 now() { return ktime_get() - fake_wdt::epoch; }
};

}  // namespace varnu::wdtest

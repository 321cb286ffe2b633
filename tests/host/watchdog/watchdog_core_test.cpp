// The watchdog core over a fake driver on the virtual clock: when the worker pings on the
// driver's behalf, the close rules, one opener at a time, the ioctls' errors, registration
// before the core's start-up step and the fall-back when minor 130 is taken.
#include "watchdog_fixture.h"

#include <varnu/errno.h>
#include <varnu/notifier.h>
#include <varnu/reboot.h>

namespace varnu::wdtest {
namespace {

std::vector<s64> ms_list(std::initializer_list<s64> ms)
{
    std::vector<s64> out;
    for (s64 m : ms)
        out.push_back(m * MS);
    return out;
}

std::vector<s64> every(s64 from_ms, s64 to_ms, s64 step_ms)
{
    std::vector<s64> out;
    for (s64 m = from_ms; m <= to_ms; m += step_ms)
        out.push_back(m * MS);
    return out;
}

std::vector<s64> join(std::vector<s64> a, const std::vector<s64>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Hardware with a short longest period serves a longer user timeout: the worker pings at
// half the hardware's period until the last ping that still ends before the user's deadline,
// and then lets the hardware expire. Without a hardware limit it never pings.
TEST_F(WatchdogTest, WorkerPingsUpToTheUserDeadline)
{
    struct row {
        const char* name;
        u32 max_hw_heartbeat_ms;
        s64 user_ping_ms;  // negative: none
        s64 run_ms;
        std::vector<s64> pings;
    };
    const row rows[] = {
        {"60 s over a 10 s heartbeat", 10000, -1, 70000, every(5000, 50000, 5000)},
        {"no heartbeat limit", 0, -1, 70000, {}},
        {"a user ping moves the deadline", 10000, 32000, 100000,
         join(every(5000, 30000, 5000), every(32000, 82000, 5000))},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_wdt w;
        w.wdd.max_hw_heartbeat_ms = r.max_hw_heartbeat_ms;
        ASSERT_EQ(w.enroll(), 0);
        fake_wdt::epoch = ktime_get();
        wdt_file f(&w.wdd);
        ASSERT_EQ(f.opened, 0);
        EXPECT_EQ(w.starts, ms_list({0}));
        if (r.user_ping_ms >= 0) {
            advance(r.user_ping_ms * MS);
            ASSERT_EQ(f.write("x"), 1);
            advance((r.run_ms - r.user_ping_ms) * MS);
        } else {
            advance(r.run_ms * MS);
        }
        EXPECT_EQ(w.pings, r.pings);
        ASSERT_EQ(f.write("V"), 1);
    }
}

// A ping sooner than the hardware's shortest interval waits for it: the timer brings it.
TEST_F(WatchdogTest, PingSoonerThanTheMinimumIsPostponed)
{
    fake_wdt w;
    w.wdd.min_hw_heartbeat_ms = 1000;
    ASSERT_EQ(w.enroll(), 0);
    wdt_file f(&w.wdd);
    ASSERT_EQ(f.opened, 0);
    advance(100 * MS);
    ASSERT_EQ(f.write("x"), 1);
    EXPECT_TRUE(w.pings.empty());
    advance(1400 * MS);
    EXPECT_EQ(w.pings, ms_list({1000}));
    ASSERT_EQ(f.write("x"), 1);
    advance(1000 * MS);
    EXPECT_EQ(w.pings, ms_list({1000, 2000}));
    ASSERT_EQ(f.write("V"), 1);
}

// Closing stops the watchdog only when the driver needs no magic character or the last
// write held one, and never under no-way-out; a watchdog left running is pinged once.
TEST_F(WatchdogTest, CloseRules)
{
    constexpr u32 MAGIC = WATCHDOG_OPT_SETTIMEOUT | WATCHDOG_OPT_KEEPALIVEPING | WATCHDOG_OPT_MAGICCLOSE;
    constexpr u32 PLAIN = WATCHDOG_OPT_SETTIMEOUT | WATCHDOG_OPT_KEEPALIVEPING;
    struct row {
        const char* name;
        u32 options;
        std::vector<std::string> writes;
        bool nowayout;
        int stop_result;
        bool stopped;
    };
    const row rows[] = {
        {"magic close, no V", MAGIC, {"x"}, false, 0, false},
        {"magic close, V among the bytes", MAGIC, {"abVc"}, false, 0, true},
        {"a V, then a write without one", MAGIC, {"V", "x"}, false, 0, false},
        {"no writes at all", MAGIC, {}, false, 0, false},
        {"no magic close asked", PLAIN, {"x"}, false, 0, true},
        {"no-way-out", MAGIC, {"V"}, true, 0, false},
        {"the driver's stop fails", PLAIN, {}, false, -EIO, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_log.clear();
        fake_wdt w(r.options);
        watchdog_set_nowayout(&w.wdd, r.nowayout);
        w.stop_result = r.stop_result;
        ASSERT_EQ(w.enroll(), 0);
        {
            wdt_file f;
            ASSERT_EQ(f.opened, 0);
            for (const std::string& s : r.writes)
                ASSERT_EQ(f.write(s), varnu::ssize_t(s.size()));
            size_t pings_before = w.pings.size();
            f.close();
            EXPECT_EQ(!watchdog_active(&w.wdd), r.stopped);
            EXPECT_EQ(logged("watchdog: watchdog0: watchdog did not stop!"), !r.stopped);
            EXPECT_EQ(w.pings.size(), pings_before + (r.stopped ? 0 : 1));
            EXPECT_EQ(logged("nowayout prevents watchdog being stopped!"), r.nowayout);
        }
        // Closed, whatever the watchdog does: the device opens again.
        wdt_file again;
        EXPECT_EQ(again.opened, 0);
        w.stop_result = 0;
        w.wdd.status &= ~(1ul << WATCHDOG_NOWAYOUT);
        ASSERT_EQ(again.write("V"), 1);
    }
}

TEST_F(WatchdogTest, OneOpenerAtATime)
{
    fake_wdt w;
    ASSERT_EQ(w.enroll(), 0);
    wdt_file first;
    ASSERT_EQ(first.opened, 0);
    wdt_file by_misc;
    EXPECT_EQ(by_misc.opened, -EBUSY);
    wdt_file by_own_file(&w.wdd);
    EXPECT_EQ(by_own_file.opened, -EBUSY);
    // The refused opens changed nothing: one start, still running.
    EXPECT_EQ(w.starts.size(), 1u);
    EXPECT_TRUE(watchdog_active(&w.wdd));
    ASSERT_EQ(first.write("V"), 1);
    first.close();
    wdt_file after(&w.wdd);
    EXPECT_EQ(after.opened, 0);
    ASSERT_EQ(after.write("V"), 1);
}

TEST_F(WatchdogTest, SetTimeoutChecksTheRange)
{
    struct row {
        const char* name;
        u32 options;
        u32 min_timeout, max_timeout, max_hw_heartbeat_ms;
        int value;
        long result;
        u32 timeout_after;
    };
    constexpr u32 OPTS = WATCHDOG_OPT_SETTIMEOUT | WATCHDOG_OPT_KEEPALIVEPING;
    const row rows[] = {
        // A maximum of 0 would reset the minimum at registration (minimum above maximum).
        {"above the 32-bit milliseconds", OPTS, 1, 0xffffffff, 0, 4294968, -EINVAL, 60},
        {"the largest", OPTS, 1, 0xffffffff, 0, 4294967, 0, 4294967},
        {"0 below a minimum of 1", OPTS, 1, 3600, 0, 0, -EINVAL, 60},
        {"above the maximum", OPTS, 1, 3600, 0, 3601, -EINVAL, 60},
        {"above the maximum, stretched by the worker", OPTS, 1, 3600, 10000, 3601, 0, 3601},
        {"negative", OPTS, 1, 0xffffffff, 0, -1, -EINVAL, 60},
        {"a driver that cannot set it", WATCHDOG_OPT_KEEPALIVEPING, 1, 3600, 0, 30, -EOPNOTSUPP, 60},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_wdt w(r.options);
        w.wdd.min_timeout = r.min_timeout;
        w.wdd.max_timeout = r.max_timeout;
        w.wdd.max_hw_heartbeat_ms = r.max_hw_heartbeat_ms;
        ASSERT_EQ(w.enroll(), 0);
        wdt_file f;
        ASSERT_EQ(f.opened, 0);
        int arg = r.value;
        EXPECT_EQ(f.ioctl(WATCHDOG_IOC_SETTIMEOUT, &arg), r.result);
        EXPECT_EQ(w.wdd.timeout, r.timeout_after);
        // Success answers with the timeout and counts as a keep-alive.
        EXPECT_EQ(arg, r.result ? r.value : int(r.timeout_after));
        EXPECT_EQ(w.pings.size(), r.result ? 0u : 1u);
        int got = 0;
        EXPECT_EQ(f.ioctl(WATCHDOG_IOC_GETTIMEOUT, &got), 0);
        EXPECT_EQ(u32(got), r.timeout_after);
        ASSERT_EQ(f.write("V"), 1);
    }
}

TEST_F(WatchdogTest, IoctlAnswers)
{
    fake_wdt w(WATCHDOG_OPT_SETTIMEOUT | WATCHDOG_OPT_MAGICCLOSE);
    w.wdd.bootstatus = 0x1ff;
    ASSERT_EQ(w.enroll(), 0);
    wdt_file f;
    ASSERT_EQ(f.opened, 0);
    struct row {
        unsigned cmd;
        int arg;
        long result;
    };
    const row rows[] = {
        {WATCHDOG_IOC_SETOPTIONS, 0, -ENOIOCTLCMD},
        {WATCHDOG_IOC_KEEPALIVE, 0, -EOPNOTSUPP},
        {WATCHDOG_IOC_SETPRETIMEOUT, 5, -EOPNOTSUPP},
        {WATCHDOG_IOC_GETTIMELEFT, 0, -EOPNOTSUPP},
        {0x40045703, 0, -ENOTTY},
        {WATCHDOG_IOC_GETBOOTSTATUS, 0, 0},
        {WATCHDOG_IOC_GETPRETIMEOUT, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.cmd);
        int arg = r.arg;
        EXPECT_EQ(f.ioctl(r.cmd, &arg), r.result);
    }

    watchdog_info info = {};
    EXPECT_EQ(f.ioctl(WATCHDOG_IOC_GETSUPPORT, reinterpret_cast<int*>(&info)), 0);
    EXPECT_EQ(info.options, w.info.options);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.identity), "fake watchdog");

    // The start counted as a keep-alive; the status read clears the bit, the card's status
    // is bootstatus's low seven bits, and a V is reported as permission to close.
    int status = 0;
    EXPECT_EQ(f.ioctl(WATCHDOG_IOC_GETSTATUS, &status), 0);
    EXPECT_EQ(status, 0x7f | WATCHDOG_OPT_KEEPALIVEPING);
    EXPECT_EQ(f.ioctl(WATCHDOG_IOC_GETSTATUS, &status), 0);
    EXPECT_EQ(status, 0x7f);
    ASSERT_EQ(f.write("V"), 1);
    EXPECT_EQ(f.ioctl(WATCHDOG_IOC_GETSTATUS, &status), 0);
    EXPECT_EQ(status, 0x7f | WATCHDOG_OPT_MAGICCLOSE | WATCHDOG_OPT_KEEPALIVEPING);

    // Disable stops, enable starts again.
    int opt = WATCHDOG_SETOPT_DISABLECARD;
    EXPECT_EQ(f.ioctl(WATCHDOG_IOC_SETOPTIONS, &opt), 0);
    EXPECT_FALSE(watchdog_active(&w.wdd));
    opt = WATCHDOG_SETOPT_ENABLECARD;
    EXPECT_EQ(f.ioctl(WATCHDOG_IOC_SETOPTIONS, &opt), 0);
    EXPECT_TRUE(watchdog_active(&w.wdd));
    EXPECT_EQ(w.stops.size(), 1u);
    EXPECT_EQ(w.starts.size(), 2u);

    // A bad user address is a fault, the value untouched.
    {
        host::fault_window bad(&status, sizeof(status));
        EXPECT_EQ(f.ioctl(WATCHDOG_IOC_GETTIMEOUT, &status), -EFAULT);
        EXPECT_EQ(f.ioctl(WATCHDOG_IOC_SETTIMEOUT, &status), -EFAULT);
        EXPECT_EQ(f.write(&status, 1), -EFAULT);
    }
    EXPECT_EQ(w.wdd.timeout, 60u);
    ASSERT_EQ(f.write("V"), 1);
}

// The driver may go while the device is open: the file answers ENODEV and its release
// still frees what it held.
TEST_F(WatchdogTest, UnregisteredWhileOpen)
{
    auto w = std::make_unique<fake_wdt>();
    ASSERT_EQ(w->enroll(), 0);
    wdt_file f(&w->wdd);
    ASSERT_EQ(f.opened, 0);
    w.reset();
    EXPECT_EQ(f.write("x"), -ENODEV);
    int arg = 0;
    EXPECT_EQ(f.ioctl(WATCHDOG_IOC_GETTIMEOUT, &arg), -ENODEV);
    EXPECT_EQ(watchdog_legacy_data, nullptr);
}

TEST_F(WatchdogTest, RegistrationBeforeStartUpIsDeferred)
{
    watchdog_deferred_done = false;
    fake_wdt a, b, c;
    ASSERT_EQ(a.enroll(), 0);
    ASSERT_EQ(b.enroll(), 0);
    ASSERT_EQ(c.enroll(), 0);
    EXPECT_EQ(a.wdd.wd_data, nullptr);
    // Unregistering before the step only takes it off the list.
    watchdog_unregister_device(&b.wdd);
    b.registered = false;
    watchdog_deferred_registration();
    EXPECT_TRUE(list_empty(&watchdog_deferred_list));
    ASSERT_NE(a.wdd.wd_data, nullptr);
    ASSERT_NE(c.wdd.wd_data, nullptr);
    EXPECT_EQ(b.wdd.wd_data, nullptr);
    // In the order they came: the first holds watchdog 0 and the misc device.
    EXPECT_EQ(a.wdd.id, 0);
    EXPECT_EQ(c.wdd.id, 1);
    EXPECT_EQ(watchdog_legacy_data, a.wdd.wd_data);
    EXPECT_NE(node("class/watchdog/watchdog0"), nullptr);
    EXPECT_NE(node("class/watchdog/watchdog1"), nullptr);
}

// Another driver holds minor 130: the device becomes watchdog1, reached by its own file only.
TEST_F(WatchdogTest, MinorTakenFallsBackToWatchdog1)
{
    misc_device other = {.minor = WATCHDOG_MINOR, .name = "other", .file_ops = &misc_fops};
    ASSERT_EQ(misc_register(&other), 0);
    fake_wdt w;
    EXPECT_EQ(w.enroll(), 0);
    EXPECT_EQ(w.wdd.id, 1);
    EXPECT_EQ(watchdog_legacy_data, nullptr);
    EXPECT_TRUE(logged("watchdog: fake watchdog: cannot register miscdev on minor=130 (err=-16)."));
    EXPECT_TRUE(logged("watchdog: fake watchdog: a legacy watchdog module is probably present."));
    EXPECT_EQ(node("class/watchdog/watchdog0"), nullptr);
    {
        wdt_file f(&w.wdd);
        EXPECT_EQ(f.opened, 0);
        ASSERT_EQ(f.write("V"), 1);
    }
    misc_deregister(&other);
}

// A watchdog already running at registration is pinged by the worker until the open
// deadline (less one hardware period), unless the boot-time handler is off.
TEST_F(WatchdogTest, RunningAtRegistrationUntilTheOpenDeadline)
{
    struct row {
        bool handle_boot;
        std::vector<s64> pings;
    };
    const row rows[] = {
        {true, ms_list({0, 2000, 4000, 6000})},
        {false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.handle_boot);
        test_log.clear();
        watchdog_handle_boot = r.handle_boot;
        watchdog_open_timeout = 10;
        fake_wdt w;
        w.wdd.max_hw_heartbeat_ms = 4000;
        w.wdd.status |= 1ul << WATCHDOG_HW_RUNNING;
        fake_wdt::epoch = ktime_get();
        ASSERT_EQ(w.enroll(), 0);
        advance(20 * SEC);
        EXPECT_EQ(w.pings, r.pings);
        EXPECT_EQ(logged("watchdog: watchdog0 running and kernel based pre-userspace handler disabled"),
                  !r.handle_boot);
        // Opening takes over; closing stops it, and the worker is done with it.
        {
            wdt_file f;
            ASSERT_EQ(f.opened, 0);
            ASSERT_EQ(f.write("V"), 1);
        }
        EXPECT_FALSE(watchdog_hw_running(&w.wdd));
        size_t pings = w.pings.size();
        advance(20 * SEC);
        EXPECT_EQ(w.pings.size(), pings);
    }
}

TEST_F(WatchdogTest, RegistrationErrors)
{
    fake_wdt no_start;
    no_start.ops.start = nullptr;
    EXPECT_EQ(no_start.enroll(), -EINVAL);
    EXPECT_TRUE(logged("watchdog: fake watchdog: failed to register watchdog device (err = -22)"));
    fake_wdt no_stop;
    no_stop.ops.stop = nullptr;
    EXPECT_EQ(no_stop.enroll(), -EINVAL);
    // Without stop the heartbeat limit makes it acceptable: the worker keeps it alive.
    no_stop.wdd.max_hw_heartbeat_ms = 1000;
    EXPECT_EQ(no_stop.enroll(), 0);
    // Nothing was left half made by the refusals: the accepted one is watchdog 0.
    EXPECT_EQ(no_stop.wdd.id, 0);
}

TEST_F(WatchdogTest, InitTimeout)
{
    struct row {
        const char* name;
        u32 min_timeout, max_timeout;
        unsigned parm;
        int result;
        u32 timeout;
        const char* message;
    };
    const row rows[] = {
        {"the parameter", 1, 100, 30, 0, 30, nullptr},
        {"out of range: the default stays", 1, 100, 101, -EINVAL, 60,
         "watchdog: fake watchdog: driver supplied timeout (101) out of range"},
        {"minimum above maximum: both reset", 200, 100, 150, 0, 150,
         "watchdog: Invalid min and max timeout values, resetting to 0!"},
        {"nothing asked", 1, 100, 0, 0, 60, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_log.clear();
        fake_wdt w;
        w.wdd.min_timeout = r.min_timeout;
        w.wdd.max_timeout = r.max_timeout;
        EXPECT_EQ(watchdog_init_timeout(&w.wdd, r.parm, nullptr), r.result);
        EXPECT_EQ(w.wdd.timeout, r.timeout);
        if (r.message)
            EXPECT_TRUE(logged(r.message)) << test_log;
        EXPECT_EQ(logged("falling back to default timeout (60)"), r.result != 0);
    }
}

}  // namespace
}  // namespace varnu::wdtest

namespace varnu::wdtest {
namespace {

struct restart_record {
    int calls = 0;
    unsigned long action = 0;
    const char* cmd = nullptr;
    int result = 0;
};
restart_record restarts;

int fake_restart(watchdog_device*, unsigned long action, void* data)
{
    restarts.calls++;
    restarts.action = action;
    restarts.cmd = static_cast<const char*>(data);
    return restarts.result;
}

// A driver that asks for it is stopped at restart and halt (not at power-off), and its
// restart operation joins the restart handlers until it unregisters.
TEST_F(WatchdogTest, RebootNotifierAndRestartHandler)
{
    restarts = {};
    char cmd[] = "again";
    {
        fake_wdt w;
        watchdog_stop_on_reboot(&w.wdd);
        w.ops.restart = fake_restart;
        watchdog_set_restart_priority(&w.wdd, 200);
        ASSERT_EQ(w.enroll(), 0);
        ASSERT_NE(w.wdd.reboot_nb.notifier_call, nullptr);
        notifier_block* nb = &w.wdd.reboot_nb;
        wdt_file f;
        ASSERT_EQ(f.opened, 0);
        EXPECT_EQ(nb->notifier_call(nb, SYS_POWER_OFF, nullptr), NOTIFY_DONE);
        EXPECT_TRUE(w.stops.empty());
        w.stop_result = -EIO;
        EXPECT_EQ(nb->notifier_call(nb, SYS_HALT, nullptr), NOTIFY_BAD);
        w.stop_result = 0;
        EXPECT_EQ(nb->notifier_call(nb, SYS_RESTART, nullptr), NOTIFY_DONE);
        EXPECT_EQ(w.stops.size(), 2u);

        restart_handlers_run(cmd);
        EXPECT_EQ(restarts.calls, 1);
        EXPECT_EQ(restarts.action, static_cast<unsigned long>(restart_mode));
        EXPECT_EQ(restarts.cmd, cmd);
        restarts.result = -EIO;
        EXPECT_EQ(w.wdd.restart_nb.notifier_call(&w.wdd.restart_nb, 0, cmd), NOTIFY_BAD);
        restarts.result = 0;
    }
    restart_handlers_run(cmd);
    EXPECT_EQ(restarts.calls, 2);  // the direct call above; none after unregistration

    // Without a stop operation the request is only reported.
    fake_wdt no_stop;
    no_stop.ops.stop = nullptr;
    no_stop.wdd.max_hw_heartbeat_ms = 1000;
    watchdog_stop_on_reboot(&no_stop.wdd);
    ASSERT_EQ(no_stop.enroll(), 0);
    EXPECT_TRUE(logged("watchdog: watchdog0: stop_on_reboot not supported"));
    EXPECT_EQ(no_stop.wdd.reboot_nb.notifier_call, nullptr);
}

}  // namespace
}  // namespace varnu::wdtest

// The clock class over a fake clock: registration and unregistration, time and alarm with
// their validation and range shift, the timer queue multiplexing the alarm and the update
// event onto one hardware alarm, the work that expires them (and gives up on a clock that
// keeps refusing), periodic events, the alarm found in the hardware at registration, and the
// time-keeping code's synchronisation.
#include "rtc_fixture.h"

#include <varnu/idr.h>

namespace varnu::rtctest {
namespace {

using RtcCore = RtcTest;

// Each new clock takes the lowest free id, and that id decides both the name and the minor number:
// the first clock becomes rtc0 with minor 0, the second rtc1 with minor 1, under the one major
// number of the region reserved at set-up.
TEST_F(RtcCore, RegistrationNamesNumbersAndUnregistration)
{
    fake_clock* a = new_clock("clka");
    fake_clock* b = new_clock("clkb");
    rtc_device* r0 = add(a);
    rtc_device* r1 = add(b);
    EXPECT_STREQ(dev_name(&r0->dev), "rtc0");
    EXPECT_STREQ(dev_name(&r1->dev), "rtc1");
    EXPECT_TRUE(logged("clka: registered as rtc0")) << test_log;
    EXPECT_EQ(r0->dev.devt, MKDEV(MAJOR(rtc_cdev_region), 0));
    EXPECT_EQ(r1->dev.devt, MKDEV(MAJOR(rtc_cdev_region), 1));
    EXPECT_EQ(r0->irq_freq, 1);
    EXPECT_EQ(r0->max_user_freq, 64);

    // A successful open by name has to be paired with rtc_class_close, so the close is skipped
    // when the lookup gives null, as it does for a number nobody has registered.
    rtc_device* found = rtc_class_open("rtc1");
    EXPECT_EQ(found, r1);
    if (found)
        rtc_class_close(found);
    EXPECT_EQ(rtc_class_open("rtc7"), nullptr);

    // Once the hardware device is gone every call fails with -ENODEV, also through a
    // reference kept from before.
    get_device(&r0->dev);
    // remove() releases the parent's managed resources, which unregisters r0. The reference taken
    // just before keeps the record alive, so the calls below may still use the pointer and find
    // the operations gone; put_device gives it back afterwards.
    remove(a);
    rtc_time tm;
    rtc_wake_alarm alarm = {};
    alarm.time = tm_of(NOW + 60);
    EXPECT_EQ(rtc_read_time(r0, &tm), -ENODEV);
    EXPECT_EQ(rtc_set_time(r0, &alarm.time), -ENODEV);
    EXPECT_EQ(rtc_set_alarm(r0, &alarm), -ENODEV);
    EXPECT_EQ(rtc_read_alarm(r0, &alarm), -ENODEV);
    long offset;
    EXPECT_EQ(rtc_offset_read(r0, &offset), -ENODEV);
    // The lookup by name misses rtc0 although its record still exists at this point: it finds
    // registered clocks, not merely living ones.
    EXPECT_EQ(rtc_class_open("rtc0"), nullptr);
    put_device(&r0->dev);

    // The freed id is the lowest free one again.
    fake_clock* c = new_clock("clkc");
    EXPECT_STREQ(dev_name(&add(c)->dev), "rtc0");
}

TEST_F(RtcCore, ARegistrationWithoutOperationsIsRefused)
{
    // This test bypasses add(), so the fake clock's registered flag stays false and remove() in
    // TearDown would skip it. That is why the managed records are released by hand at the end.
    fake_clock* f = new_clock();
    rtc_device* rtc = devm_rtc_allocate_device(&f->parent);
    ASSERT_FALSE(IS_ERR(rtc));
    // add() normally fills in ops between allocation and registration. Here that step is left out,
    // and registration has to notice it before the clock becomes visible.
    EXPECT_EQ(__rtc_register_device(nullptr, rtc), -EINVAL);
    // The one-call helper allocates and registers together and reports failure as an error
    // pointer, so the result is decoded with PTR_ERR instead of being compared with null.
    rtc_device* reg = devm_rtc_device_register(&f->parent, "ignored", nullptr, nullptr);
    EXPECT_EQ(PTR_ERR(reg), -EINVAL);
    // Both records go with the hardware device.
    EXPECT_GE(devres_release_device(&f->parent), 2);
}

TEST_F(RtcCore, AnIdBeyondTheMinorsGetsNoNode)
{
    // Ids 0..15 are taken: the next clock is rtc16, with sysfs but without a device number.
    for (unsigned i = 0; i < RTC_DEV_MAX; i++)
        ASSERT_EQ(ida_alloc_range(&rtc_id_pool, i, i, GFP_KERNEL), int(i));
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    EXPECT_STREQ(dev_name(&rtc->dev), "rtc16");
    EXPECT_EQ(rtc->dev.devt, 0u);
    EXPECT_EQ(attr(rtc, "max_user_freq"), "64\n");
    // The clock returns id 16 itself when it goes. The loop after it returns the sixteen ids taken
    // by hand; TearDown expects the pool to be empty and would fail if one were left.
    remove(f);
    for (unsigned i = 0; i < RTC_DEV_MAX; i++)
        ida_free(&rtc_id_pool, i);
}

// The attribute, its array and the group are static because the clock stays registered until
// TearDown, which runs after the locals of the test body are gone.
TEST_F(RtcCore, GroupsAreAddedOnlyBeforeRegistration)
{
    static device_attribute extra = {{"extra", 0444}, [](device*, device_attribute*, char* buf) -> varnu::ssize_t {
                                         return sysfs_emit(buf, "x\n");
                                     }};
    static attribute* extra_attrs[] = {&extra.attr, nullptr};
    static const attribute_group extra_group = {.attrs = extra_attrs};
    fake_clock* f = new_clock();
    // The lambda runs after allocation and before __rtc_register_device, which is the window in
    // which groups are accepted. The same call on the registered clock at the end gets -EINVAL.
    rtc_device* rtc = add(f, &fake_ops, [](rtc_device* r) {
        EXPECT_EQ(rtc_add_groups(r, nullptr), -EINVAL);
        EXPECT_EQ(rtc_add_group(r, &extra_group), 0);
    });
    EXPECT_EQ(attr(rtc, "extra"), "x\n");
    EXPECT_EQ(attr(rtc, "max_user_freq"), "64\n") << "the default group stays";
    EXPECT_EQ(rtc_add_group(rtc, &extra_group), -EINVAL);
}

TEST_F(RtcCore, SetTimeValidatesAndReachesTheHardware)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    const struct {
        const char* what;
        rtc_time tm;
        int expect;
    } cases[] = {
        {"month 12", {0, 0, 0, 1, 12, 120}, -EINVAL},
        {"30 February", {0, 0, 0, 30, 1, 120}, -EINVAL},
        {"1969", {0, 0, 0, 1, 0, 69}, -EINVAL},
        {"negative minute", {0, -1, 0, 1, 0, 120}, -EINVAL},
        {"2020-02-29 12:00:00", {0, 0, 12, 29, 1, 120}, 0},
    };
    // The clock is put back to NOW before each case, so a refused time shows as an unchanged NOW
    // and an accepted one as exactly the second that was asked for.
    for (const auto& c : cases) {
        f->now = NOW;
        // The call gets a copy because the table is const; the expected second is computed from
        // the untouched entry.
        rtc_time tm = c.tm;
        EXPECT_EQ(rtc_set_time(rtc, &tm), c.expect) << c.what;
        EXPECT_EQ(f->now, c.expect ? NOW : rtc_tm_to_time64(&c.tm)) << c.what;
    }
    rtc_time tm;
    ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
    EXPECT_EQ(tm.tm_mday, 29);
    // The day of year counts from 1, so 29 February is 31 + 29 = 60. The record that was set had 0
    // there: the value is worked out anew from the seconds the fake clock keeps.
    EXPECT_EQ(tm.tm_yday, 60);
    // The driver's errors come through unchanged.
    f->read_err = -EIO;
    EXPECT_EQ(rtc_read_time(rtc, &tm), -EIO);
    f->set_time_err = -EBUSY;
    // A valid time is filled in again after the failed read, so that -EBUSY can come only from the
    // driver and not from validation.
    tm = tm_of(NOW);
    EXPECT_EQ(rtc_set_time(rtc, &tm), -EBUSY);
    // A clock without set_time.
    fake_clock* g = new_clock("ro");
    // add() stores time_only_ops first and then runs the lambda, which replaces it with a table
    // that has just read_time. The table is static since the clock keeps using the pointer after
    // the lambda returns.
    rtc_device* ro = add(g, &time_only_ops, [](rtc_device* r) {
        static const rtc_ops read_only = {.read_time = fake_read_time};
        r->ops = &read_only;
    });
    tm = tm_of(NOW);
    EXPECT_EQ(rtc_set_time(ro, &tm), -EINVAL);
}

TEST_F(RtcCore, TheRangeRefusesAndTheStartYearShifts)
{
    // Hardware holding 2000..2099; the driver asks for 2100..2199.
    constexpr s64 y2000 = 946684800, y2100 = 4102444800, y2150 = 5680281600;
    fake_clock* plain = new_clock("plain");
    rtc_device* r = add(plain, &fake_ops, [](rtc_device* rtc) {
        rtc->range_min = y2000;
        rtc->range_max = y2100 - 1;
    });
    EXPECT_EQ(attr(r, "range"), "[946684800,4102444799]\n");
    // Both limits are inclusive: y2100 is one second past range_max and is refused for the time
    // and for an alarm, while y2100 - 1 is still accepted.
    rtc_time tm = tm_of(y2100);
    EXPECT_EQ(rtc_set_time(r, &tm), -ERANGE);
    EXPECT_EQ(plain->now, NOW);
    rtc_wake_alarm alarm = {1, 0, {}, tm_of(y2100)};
    EXPECT_EQ(rtc_set_alarm(r, &alarm), -ERANGE);
    tm = tm_of(y2100 - 1);
    EXPECT_EQ(rtc_set_time(r, &tm), 0);

    fake_clock* shifted = new_clock("shifted");
    rtc_device* s = add(shifted, &fake_ops, [](rtc_device* rtc) {
        rtc->range_min = y2000;
        rtc->range_max = y2100 - 1;
        rtc->start_secs = y2100;
        rtc->set_start_time = true;
    });
    // The offset is 4102444800 - 946684800 = 3155760000 seconds, which is 36525 days. Setting
    // 2150-01-01 therefore stores 2524521600, which is 2049-12-31 and not 2050-01-01, because the
    // two half centuries differ by one leap day. The shift is by seconds, not by calendar years.
    EXPECT_EQ(s->offset_secs, y2100 - y2000);
    tm = tm_of(y2150);
    ASSERT_EQ(rtc_set_time(s, &tm), 0);
    EXPECT_EQ(shifted->now, y2150 - (y2100 - y2000)) << "the hardware holds the time a range back";
    ASSERT_EQ(rtc_read_time(s, &tm), 0);
    EXPECT_EQ(rtc_tm_to_time64(&tm), y2150) << "and reads it forward again";
    // The hardware itself could hold this second, but the accepted window has moved with the
    // offset and now begins at y2100.
    tm = tm_of(y2000 + 10);
    EXPECT_EQ(rtc_set_time(s, &tm), -ERANGE) << "before the start";
}

// If the wanted range and the hardware's do not overlap, the offset takes the start to the
// minimum: 5000 - 1000 = 4000, and -500 - 1000 = -1500, since [-500, 499] ends before 1000. If
// they overlap, the offset is one whole range, 1000 upwards for start 1500 and 1000 downwards for
// start 500.
TEST_F(RtcCore, TheStartShiftsByTheRangeOrToIt)
{
    // A clock holding [1000, 1999] (range 1000) asked to start elsewhere.
    const struct {
        const char* what;
        s64 start, offset;
    } cases[] = {
        {"start beyond the range", 5000, 4000},
        {"start a whole range before", -500, -1500},
        {"start inside the range", 1500, 1000},
        {"start overlapping from below", 500, -1000},
        {"start at the minimum", 1000, 0},
    };
    for (const auto& c : cases) {
        fake_clock* f = new_clock(c.what);
        rtc_device* rtc = add(f, &fake_ops, [&](rtc_device* r) {
            r->range_min = 1000;
            r->range_max = 1999;
            r->start_secs = c.start;
            r->set_start_time = true;
        });
        EXPECT_EQ(rtc->offset_secs, c.offset) << c.what;
        remove(f);
    }
    // An unknown range (minimum equal to maximum) is never shifted.
    fake_clock* f = new_clock("unknown");
    rtc_device* rtc = add(f, &fake_ops, [](rtc_device* r) {
        r->start_secs = 5000;
        r->set_start_time = true;
    });
    EXPECT_EQ(rtc->offset_secs, 0);
}

TEST_F(RtcCore, AlarmsAreQueuedAndProgrammedForTheEarliest)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    f->programmed.clear();
    // The initialiser gives enabled, pending, the padding and the time, in that order.
    rtc_wake_alarm alarm = {1, 0, {}, tm_of(NOW + 100)};
    ASSERT_EQ(rtc_set_alarm(rtc, &alarm), 0);
    EXPECT_EQ(f->programmed, std::vector<s64>{NOW + 100});
    rtc_wake_alarm back;
    ASSERT_EQ(rtc_read_alarm(rtc, &back), 0);
    EXPECT_EQ(back.enabled, 1);
    EXPECT_EQ(rtc_tm_to_time64(&back.time), NOW + 100);

    // The update event comes first: the hardware is programmed for it. Disabling it again
    // brings the alarm back.
    ASSERT_EQ(rtc_update_irq_enable(rtc, 1), 0);
    // The update event is due at the next full second, NOW + 1, which comes before the alarm at
    // NOW + 100. The single hardware alarm has to follow whichever timer is first in the queue.
    EXPECT_EQ(f->programmed.back(), NOW + 1);
    ASSERT_EQ(rtc_update_irq_enable(rtc, 0), 0);
    EXPECT_EQ(f->programmed.back(), NOW + 100);

    // Disabling the last timer turns the hardware alarm off.
    f->irq_enables.clear();
    ASSERT_EQ(rtc_alarm_irq_enable(rtc, 0), 0);
    EXPECT_EQ(f->irq_enables, (std::vector<unsigned>{0, 0})) << "the queue emptied, then the driver call";
    ASSERT_EQ(rtc_read_alarm(rtc, &back), 0);
    EXPECT_EQ(back.enabled, 0);

    // Invalid alarm times change nothing.
    f->programmed.clear();
    rtc_wake_alarm bad = {1, 0, {}, {0, 60, 0, 1, 0, 124}};
    EXPECT_EQ(rtc_set_alarm(rtc, &bad), -EINVAL);
    EXPECT_TRUE(f->programmed.empty());
}

TEST_F(RtcCore, AnAlarmForTheCurrentSecondFiresFromTheWork)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    rtc_file file(rtc);
    ASSERT_EQ(file.open_result, 0);
    f->programmed.clear();
    rtc_wake_alarm alarm = {1, 0, {}, tm_of(NOW)};
    // -ETIME stays inside the queue: the work expires the timer at once.
    ASSERT_EQ(rtc_set_alarm(rtc, &alarm), 0);
    EXPECT_TRUE(f->programmed.empty());
    // Nothing fires until the work runs, and on the host it runs only when asked. Up to here the
    // alarm is merely queued and the driver has seen no write.
    workqueue_host_run_pending();
    // The event word counts events from bit 8 upwards and keeps their kind in the low byte, so
    // 0x1a0 is one event of kind 0xa0. Update events read as 0x90 and periodic ones as 0xc0 in the
    // tests below.
    EXPECT_EQ(file.read_events(), 0x1a0) << "one alarm event";
    // An alarm is one-shot: its timer is off after it fired. Reading also cleared the count, so
    // the next read on this non-blocking file finds nothing.
    EXPECT_EQ(rtc->aie_timer.enabled, 0);
    EXPECT_EQ(file.read_events(), -EAGAIN);
}

TEST_F(RtcCore, UpdateEventsCountWhileNobodyReads)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    rtc_file file(rtc);
    ASSERT_EQ(file.ioctl(RTC_IOC_UPDATE_IRQ_ON), 0);
    tick(f, rtc);
    EXPECT_EQ(file.read_events(), 0x190);
    tick(f, rtc);
    tick(f, rtc);
    tick(f, rtc);
    // Three ticks without a read add up to a count of 3, giving 0x390. The earlier read had reset
    // the count, so the first tick is not included.
    EXPECT_EQ(file.read_events(), 0x390);
    EXPECT_EQ(f->programmed.back(), f->now + 1) << "the next second is programmed";
    // Closing the file ends the update events.
    EXPECT_EQ(rtc->uie_rtctimer.enabled, 1);
}

TEST_F(RtcCore, ClosingEndsUpdateAndPeriodicEventsButKeepsTheAlarm)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    {
        // The file lives in its own block because its destructor calls release; the checks after
        // the block see the state left by closing.
        rtc_file file(rtc);
        rtc_wake_alarm alarm = {1, 0, {}, tm_of(NOW + 50)};
        ASSERT_EQ(file.ioctl(RTC_IOC_WAKE_ALARM_SET, &alarm), 0);
        ASSERT_EQ(file.ioctl(RTC_IOC_UPDATE_IRQ_ON), 0);
        ASSERT_EQ(file.ioctl(RTC_IOC_PERIODIC_ON), 0);
    }
    EXPECT_EQ(rtc->uie_rtctimer.enabled, 0);
    EXPECT_EQ(rtc->pie_enabled, 0);
    EXPECT_EQ(rtc->aie_timer.enabled, 1);
    // While update events were on, the hardware was set to NOW + 1. Once they are gone the alarm
    // is first in the queue again and must be written anew, or it would not ring.
    EXPECT_EQ(f->programmed.back(), NOW + 50);
}

TEST_F(RtcCore, UpdateEventsThatTheClockCannotGive)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f, &fake_ops, [](rtc_device* r) { r->uie_unsupported = 1; });
    EXPECT_EQ(rtc_update_irq_enable(rtc, 1), -EINVAL);
    EXPECT_EQ(rtc_update_irq_enable(rtc, 0), 0) << "already off";
}

TEST_F(RtcCore, AClockThatKeepsRefusingLosesTheTimer)
{
    // The work tries four times; three refusals are survived.
    const struct {
        int failures;
        bool kept;
    } cases[] = {{3, true}, {4, false}};
    for (const auto& c : cases) {
        fake_clock* f = new_clock(c.kept ? "patient" : "refusing");
        rtc_device* rtc = add(f);
        // Update events are switched on while the driver still accepts alarms. The failures are
        // armed afterwards, so they hit the reprogramming done by the work in tick().
        ASSERT_EQ(rtc_update_irq_enable(rtc, 1), 0);
        f->set_alarm_failures = c.failures;
        f->irq_enables.clear();
        tick(f, rtc);
        // With 3 failures the fourth attempt succeeds and the timer stays. With 4 failures all
        // attempts are used up, the timer is dropped, the error is logged and the hardware alarm
        // is turned off, which is the single 0 in irq_enables.
        EXPECT_EQ(rtc->uie_rtctimer.enabled, c.kept ? 1 : 0) << c.failures;
        EXPECT_EQ(logged("__rtc_set_alarm: err=-5"), !c.kept) << c.failures;
        EXPECT_EQ(f->irq_enables, c.kept ? std::vector<unsigned>{} : std::vector<unsigned>{0}) << c.failures;
        EXPECT_EQ(f->set_alarm_failures, 0) << c.failures;
        test_log.clear();
    }
}

TEST_F(RtcCore, PeriodicEventsComeFromATimer)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    const struct {
        int freq, expect;
    } freqs[] = {{0, -EINVAL}, {-1, -EINVAL}, {8193, -EINVAL}, {8192, 0}, {1, 0}, {4, 0}};
    // The order of the table matters: the last accepted value, 4 Hz, stays in force and gives the
    // period of 250 ms that the rest of the test counts with.
    for (const auto& c : freqs)
        EXPECT_EQ(rtc_periodic_set_freq(rtc, c.freq), c.expect) << c.freq;
    EXPECT_EQ(rtc->irq_freq, 4);
    rtc_file file(rtc);
    ASSERT_EQ(file.ioctl(RTC_IOC_PERIODIC_ON), 0);
    advance(SEC / 4);
    EXPECT_EQ(file.read_events(), 0x1c0);
    // A late tick counts every period that passed.
    advance(SEC);
    // A full second at 4 Hz holds four periods, so one late timer run reports 0x4c0 instead of a
    // single event.
    EXPECT_EQ(file.read_events(), 0x4c0);
    ASSERT_EQ(file.ioctl(RTC_IOC_PERIODIC_OFF), 0);
    advance(SEC);
    EXPECT_EQ(file.read_events(), -EAGAIN);
}

struct hw_alarm_case {
    const char* what;
    s64 now;
    // A field of -1 is one the register does not hold. Registration fills it from the clock's
    // current time before it judges the alarm.
    rtc_time hw;  // as the register reads
    bool enabled;
    s64 expect;   // the alarm the class adopts, 0 for none
    const char* log;
};

// The largest missing field decides how a passed alarm rolls on: without a day it moves by a day,
// without a month by whole months. From 31 January 10:00 an alarm for the 31st at 00:00 passes
// over February and lands on 31 March. On 26 November the same alarm completes to 31 November,
// which is no date, and is refused.
TEST_F(RtcCore, TheHardwareAlarmIsCompletedAtRegistration)
{
    constexpr s64 day = 1699920000;  // 2023-11-14 00:00:00
    const hw_alarm_case cases[] = {
        {"time of day before now: tomorrow", day + 10 * 3600, {0, 0, 5, -1, -1, -1, -1, -1, -1}, true,
         day + 86400 + 5 * 3600, nullptr},
        {"time of day after now: today", day + 3600, {0, 30, 5, -1, -1, -1, -1, -1, -1}, true, day + 5 * 3600 + 1800,
         nullptr},
        {"day given, month missing: next month", day + 10 * 3600, {0, 0, 5, 10, -1, -1, -1, -1, -1}, true,
         1702184400 /* 2023-12-10 05:00 */, nullptr},
        {"31st with the month missing skips short months", 1706695200 /* 2024-01-31 10:00 */,
         {0, 0, 0, 31, -1, -1, -1, -1, -1}, true, 1711843200 /* 2024-03-31 */, nullptr},
        {"a day this month lacks is refused", 1700956800 /* 2023-11-26 */, {0, 0, 0, 31, -1, -1, -1, -1, -1},
         true, 0, "invalid alarm value"},
        {"a full time in the past is not rolled", day, {0, 0, 0, 1, 0, 100, -1, -1, -1}, true, 0, nullptr},
        {"hour 25 is refused", day, {0, 0, 25, -1, -1, -1, -1, -1, -1}, true, 0, "invalid alarm value"},
        {"a disabled alarm is read but not queued", day, {0, 0, 5, -1, -1, -1, -1, -1, -1}, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_clock* f = new_clock(c.what);
        // Time and alarm register have to be set before add(), because registration reads them
        // there and then.
        f->now = c.now;
        f->hw.enabled = c.enabled;
        f->hw.time = c.hw;
        test_log.clear();
        rtc_device* rtc = add(f);
        EXPECT_EQ(rtc->aie_timer.enabled, c.expect ? 1 : 0);
        if (c.expect)
            EXPECT_EQ(rtc->aie_timer.node.expires, c.expect * SEC);
        if (c.log)
            EXPECT_TRUE(logged(c.log)) << test_log;
        EXPECT_TRUE(f->programmed.empty()) << "the hardware already holds it";
        remove(f);
    }
}

TEST_F(RtcCore, SynchronisationWritesOnlyNearTheSetTimePhase)
{
    s32 target = 0;
    EXPECT_EQ(rtc_sync_from_system_time(timespec64{NOW, 0}, &target), -ENODEV) << "no rtc0";
    fake_clock* f = new_clock();
    add(f);
    // Half a second, reported in target, is added to the system time, and the write happens only
    // if the sum lies near a whole second. 0.495 + 0.5 = 0.995 is 5 ms short and writes NOW + 1;
    // 0.530 + 0.5 = 1.030 is 30 ms late and is refused.
    const struct {
        s64 nsec;
        int expect;
        s64 written;  // the clock's seconds afterwards
    } cases[] = {
        {300000000, -EPROTO, NOW},     // 0.8 s after the hardware's second: too far
        {495000000, 0, NOW + 1},       // 0.995: the next whole second
        {510000000, 0, NOW + 1},       // 1.010: within 20 ms after it
        {470000000, -EPROTO, NOW},     // 0.970
        {530000000, -EPROTO, NOW},     // 1.030
    };
    for (const auto& c : cases) {
        // The clock starts from 1, a value no case writes, so a refused write can be told from a
        // successful one.
        f->now = 1;
        target = 0;
        int err = rtc_sync_from_system_time(timespec64{NOW, s32(c.nsec)}, &target);
        EXPECT_EQ(err, c.expect) << c.nsec;
        // The phase is reported on refusal too, so a caller can tell from it when to try again.
        EXPECT_EQ(target, 500000000) << c.nsec;
        EXPECT_EQ(f->now, c.expect ? 1 : c.written) << c.nsec;
    }
}

TEST_F(RtcCore, OffsetsGoToTheDriver)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    ASSERT_EQ(rtc_offset_write(rtc, -120), 0);
    long offset = 0;
    ASSERT_EQ(rtc_offset_read(rtc, &offset), 0);
    EXPECT_EQ(offset, -120);
    fake_clock* g = new_clock("plain");
    rtc_device* plain = add(g, &time_only_ops);
    EXPECT_EQ(rtc_offset_read(plain, &offset), -EINVAL);
    EXPECT_EQ(rtc_offset_write(plain, 1), -EINVAL);
}

}  // namespace
}  // namespace varnu::rtctest

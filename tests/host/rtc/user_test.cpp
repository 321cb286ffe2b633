// The clock's user-visible faces over the fake clock: /dev/rtcN (exclusive open, the event
// word, the ioctl commands with their permissions and bad input), the sysfs attributes with
// their visibility and writes, and the system clock set from rtc0 at the end of start-up.
#include "rtc_fixture.h"

#include <host_cred.h>
#include <host_uaccess.h>
#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/poll.h>

namespace varnu::rtctest {
namespace {

using RtcUser = RtcTest;

TEST_F(RtcUser, OneOpenFileAtATime)
{
    rtc_device* rtc = add(new_clock());
    {
        rtc_file first(rtc);
        ASSERT_EQ(first.open_result, 0);
        // This open fails, and the destructor of rtc_file then skips release. Releasing here would
        // end the exclusive hold that belongs to the first file.
        rtc_file second(rtc);
        EXPECT_EQ(second.open_result, -EBUSY);
        // The refused open changed nothing of the first one's.
        EXPECT_EQ(first.ioctl(RTC_IOC_UPDATE_IRQ_ON), 0);
        EXPECT_EQ(rtc->uie_rtctimer.enabled, 1);
    }
    rtc_file again(rtc);
    EXPECT_EQ(again.open_result, 0);
}

TEST_F(RtcUser, ReadTakesTheWholeWordAndPollSeesIt)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    rtc_file file(rtc);
    EXPECT_EQ(file.f.f_op->poll(&file.f, nullptr), 0u);
    EXPECT_EQ(file.read_events(8), -EAGAIN) << "nothing yet, and the file does not block";
    ASSERT_EQ(file.ioctl(RTC_IOC_UPDATE_IRQ_ON), 0);
    tick(f, rtc);
    // 0x41 is POLLIN with POLLRDNORM. Polling does not consume the event, as the reads below still
    // find it.
    EXPECT_EQ(file.f.f_op->poll(&file.f, nullptr), 0x41u);
    // The length is checked before the event word is taken, so the refused short read loses
    // nothing and the next read still returns the one update event.
    EXPECT_EQ(file.read_events(3), -EINVAL) << "too short for the word";
    EXPECT_EQ(file.read_events(8), 0x190) << "a longer buffer gets four bytes";
    EXPECT_EQ(file.f.f_op->poll(&file.f, nullptr), 0u);
    // A buffer the user cannot write.
    tick(f, rtc);
    // The tick before this gives the read an event to deliver; without one it would end in -EAGAIN
    // and never reach the copy to the user's buffer.
    u32 word = 0;
    {
        host::fault_window w(&word, sizeof(word));
        EXPECT_EQ(file.f.f_op->read(&file.f, reinterpret_cast<char*>(&word), 4, nullptr), -EFAULT);
    }
}

TEST_F(RtcUser, TimeCommandsAndBadTimes)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    rtc_file file(rtc);
    rtc_time tm = {};
    ASSERT_EQ(file.ioctl(RTC_IOC_TIME_READ, &tm), 0);
    EXPECT_EQ(rtc_tm_to_time64(&tm), NOW);
    // Day 2 of the week is a Tuesday. The day of the year counts from 1: the ten months before
    // November have 304 days in 2023, and 304 + 14 = 318.
    EXPECT_EQ(tm.tm_wday, 2);
    EXPECT_EQ(tm.tm_yday, 318);

    const struct {
        const char* what;
        rtc_time tm;
        long expect;
    } cases[] = {
        {"month 12", {0, 0, 0, 1, 12, 124}, -EINVAL},
        {"hour 24", {0, 0, 24, 1, 0, 124}, -EINVAL},
        {"day 0", {0, 0, 0, 0, 0, 124}, -EINVAL},
        {"1969-12-31", {59, 59, 23, 31, 11, 69}, -EINVAL},
        {"29 February 2023", {0, 0, 0, 29, 1, 123}, -EINVAL},
        {"2024-02-29 08:00:00", {0, 0, 8, 29, 1, 124}, 0},
    };
    for (const auto& c : cases) {
        f->now = NOW;
        EXPECT_EQ(file.ioctl(RTC_IOC_TIME_SET, &c.tm), c.expect) << c.what;
        EXPECT_EQ(f->now, c.expect ? NOW : rtc_tm_to_time64(&c.tm)) << c.what;
    }

    // Records the user cannot read or write: -EFAULT, nothing set.
    f->now = NOW;
    // The record holds a valid time an hour ahead, so the fault is the one reason for the call to
    // fail, and a set that slipped through would show as NOW + 3600.
    rtc_time good = tm_of(NOW + 3600);
    {
        host::fault_window w(&good, sizeof(good));
        EXPECT_EQ(file.ioctl(RTC_IOC_TIME_SET, &good), -EFAULT);
        EXPECT_EQ(file.ioctl(RTC_IOC_TIME_READ, &good), -EFAULT);
    }
    EXPECT_EQ(f->now, NOW);
}

TEST_F(RtcUser, PermissionsOfTheSettingCommands)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    rtc_file file(rtc);
    rtc_time later = tm_of(NOW + 3600);
    {
        // The credentials without capabilities apply until the end of this block. The commands
        // after it run with the capability again.
        host::cred_scope as;
        as.playing.cap_effective = __cap_empty_set;
        EXPECT_EQ(file.ioctl(RTC_IOC_TIME_SET, &later), -EACCES);
        EXPECT_EQ(file.ioctl(RTC_IOC_EPOCH_SET, 1900ul), -EACCES);
        EXPECT_EQ(file.ioctl(RTC_IOC_FREQ_SET, 65ul), -EACCES) << "above max_user_freq";
        EXPECT_EQ(file.ioctl(RTC_IOC_FREQ_SET, 64ul), 0);
        // The stored frequency of 64 was allowed when it was set. Lowering the limit to 32 shows
        // that the limit is checked again when periodic events are switched on.
        rtc->max_user_freq = 32;
        EXPECT_EQ(file.ioctl(RTC_IOC_PERIODIC_ON), -EACCES) << "the frequency is above the limit now";
        EXPECT_EQ(rtc->pie_enabled, 0);
    }
    EXPECT_EQ(f->now, NOW);
    u32 freq = 0;
    ASSERT_EQ(file.ioctl(RTC_IOC_FREQ_READ, &freq), 0);
    EXPECT_EQ(freq, 64u);
    // The limit for unprivileged users is still 32 here, yet the answer is -EINVAL and not
    // -EACCES: with the capability only the class's own bounds count, from 1 to 8192.
    EXPECT_EQ(file.ioctl(RTC_IOC_FREQ_SET, 8193ul), -EINVAL);
    EXPECT_EQ(file.ioctl(RTC_IOC_FREQ_SET, 0ul), -EINVAL);
    // With the capability: the time is set, the epoch command goes to the driver.
    EXPECT_EQ(file.ioctl(RTC_IOC_TIME_SET, &later), 0);
    EXPECT_EQ(f->now, NOW + 3600);
    // The class has no epoch handling of its own. fake_ioctl answers -ENOIOCTLCMD to a command it
    // does not know, and the user sees that as -ENOTTY.
    EXPECT_EQ(file.ioctl(RTC_IOC_EPOCH_SET, 1900ul), -ENOTTY);
}

TEST_F(RtcUser, DriverCommandsAndUnknownOnes)
{
    rtc_device* rtc = add(new_clock());
    rtc_device* plain = add(new_clock("plain"), &time_only_ops);
    rtc_file file(rtc);
    rtc_file plain_file(plain);
    // The fake driver returns its argument plus one, so 42 shows that the argument reached it and
    // that its result came back unchanged.
    EXPECT_EQ(file.ioctl(FAKE_IOCTL, 41ul), 42);
    EXPECT_EQ(file.ioctl(0x20007099u), -ENOTTY);
    EXPECT_EQ(plain_file.ioctl(FAKE_IOCTL, 41ul), -ENOTTY) << "no ioctl slot";
    // Alarm commands on a clock without alarms give the class's -EINVAL.
    rtc_wake_alarm alarm = {};
    EXPECT_EQ(plain_file.ioctl(RTC_IOC_WAKE_ALARM_READ, &alarm), -EINVAL);
    EXPECT_EQ(plain_file.ioctl(RTC_IOC_ALARM_IRQ_ON), -EINVAL);
}

TEST_F(RtcUser, DailyAlarmRollsToTomorrow)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    rtc_file file(rtc);
    constexpr s64 at_23 = 1699916400 + 86400;  // 2023-11-14 23:00:00
    const struct {
        const char* what;
        // Only hour, minute and second count. The zeros in the date fields would not form a valid
        // date, since day 0 does not exist; the date comes from the clock's current day.
        rtc_time alarm;
        long expect;
        s64 at;
    } cases[] = {
        {"midnight is tomorrow", {0, 0, 0, 0, 0, 0}, 0, at_23 + 3600},
        {"23:30 is today", {0, 30, 23, 0, 0, 0}, 0, at_23 + 1800},
        {"the current second stays today", {0, 0, 23, 0, 0, 0}, 0, at_23},
        {"hour 24 is refused", {0, 0, 24, 0, 0, 0}, -EINVAL, 0},
    };
    // The alarm moves to the next day only if it lies before the current second. At 23:00:00 an
    // alarm for 00:00:00 is 3600 seconds ahead, tomorrow, while one for 23:00:00 keeps today's
    // date.
    for (const auto& c : cases) {
        f->now = at_23;
        f->programmed.clear();
        EXPECT_EQ(file.ioctl(RTC_IOC_ALARM_SET, &c.alarm), c.expect) << c.what;
        if (c.expect)
            continue;
        rtc_time back = {};
        // The time is read back although the driver never received it, so the answer comes from
        // the class's own timer and not from the alarm register.
        ASSERT_EQ(file.ioctl(RTC_IOC_ALARM_READ, &back), 0);
        EXPECT_EQ(rtc_tm_to_time64(&back), c.at) << c.what;
        EXPECT_EQ(rtc->aie_timer.enabled, 0) << "stored disabled: " << c.what;
        EXPECT_TRUE(f->programmed.empty()) << c.what;
    }
    // Enabling it programs the hardware.
    rtc_time midnight = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(file.ioctl(RTC_IOC_ALARM_SET, &midnight), 0);
    ASSERT_EQ(file.ioctl(RTC_IOC_ALARM_IRQ_ON), 0);
    // The last pass of the loop left the clock at 23:00 and the list empty, so this single entry
    // is the write made by switching the alarm on.
    EXPECT_EQ(f->programmed, std::vector<s64>{at_23 + 3600});
}

TEST_F(RtcUser, WakeAlarmRecordsRoundTrip)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    rtc_file file(rtc);
    rtc_wake_alarm set = {1, 0, {}, tm_of(NOW + 90)};
    ASSERT_EQ(file.ioctl(RTC_IOC_WAKE_ALARM_SET, &set), 0);
    rtc_wake_alarm back;
    // The record is filled with a pattern first, so a byte the command leaves unwritten would
    // show, the padding included.
    memset(&back, 0x77, sizeof(back));
    ASSERT_EQ(file.ioctl(RTC_IOC_WAKE_ALARM_READ, &back), 0);
    EXPECT_EQ(back.enabled, 1);
    EXPECT_EQ(back.pending, 0);
    EXPECT_EQ(back.pad[0], 0) << "all 40 bytes are written";
    EXPECT_EQ(rtc_tm_to_time64(&back.time), NOW + 90);
    rtc_wake_alarm bad = {1, 0, {}, {0, 0, 0, 32, 0, 124}};
    EXPECT_EQ(file.ioctl(RTC_IOC_WAKE_ALARM_SET, &bad), -EINVAL);
    EXPECT_EQ(f->programmed, std::vector<s64>{NOW + 90});
    {
        host::fault_window w(&set, sizeof(set));
        EXPECT_EQ(file.ioctl(RTC_IOC_WAKE_ALARM_SET, &set), -EFAULT);
    }
    // Neither the invalid record nor the unreadable one disturbed the alarm set before: its
    // expiry, kept in nanoseconds, is still that of NOW + 90.
    EXPECT_EQ(rtc->aie_timer.node.expires, (NOW + 90) * SEC);
}

TEST_F(RtcUser, AttributesAndTheirVisibility)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    EXPECT_EQ(attr(rtc, "name"), "fake-rtc fakeclk\n");
    EXPECT_EQ(attr(rtc, "date"), "2023-11-14\n");
    EXPECT_EQ(attr(rtc, "time"), "22:13:20\n");
    EXPECT_EQ(attr(rtc, "since_epoch"), "1700000000\n");
    EXPECT_EQ(attr(rtc, "hctosys"), "0\n");
    EXPECT_EQ(attr(rtc, "offset"), "0\n");
    EXPECT_FALSE(has_attr(rtc, "wakealarm")) << "the parent cannot wake the system";
    EXPECT_FALSE(has_attr(rtc, "range")) << "the range is unknown";
    // The attributes read the clock anew at each access, so the driver's error reaches the reader;
    // the helper attr() renders -EIO as "error -5".
    f->read_err = -EIO;
    EXPECT_EQ(attr(rtc, "date"), "error -5");
    EXPECT_EQ(attr(rtc, "since_epoch"), "error -5");

    rtc_device* plain = add(new_clock("plain"), &time_only_ops);
    EXPECT_FALSE(has_attr(plain, "offset"));
    EXPECT_TRUE(has_attr(plain, "max_user_freq"));
}

// Accepted limits run from 1 to 4095. The base follows the prefix, so 0x20 is 32 and 010 is octal
// 8, and a trailing newline is allowed. A successful write returns the length of the whole text,
// newline included: 4 for "010" with its newline.
TEST_F(RtcUser, MaxUserFreqAndOffsetWrites)
{
    fake_clock* f = new_clock();
    rtc_device* rtc = add(f);
    const struct {
        const char* text;
        varnu::ssize_t expect;
        int limit;
    } cases[] = {
        {"4096", -EINVAL, 64}, {"0", -EINVAL, 64}, {"-1", -EINVAL, 64}, {"12x", -EINVAL, 64},
        {"4095", 4, 4095},     {"0x20", 4, 32},    {"010\n", 4, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set_attr(rtc, "max_user_freq", c.text), c.expect) << c.text;
        EXPECT_EQ(rtc->max_user_freq, c.limit) << c.text;
        rtc->max_user_freq = c.limit;
    }
    EXPECT_EQ(set_attr(rtc, "offset", "-250"), 4);
    EXPECT_EQ(f->offset, -250);
    EXPECT_EQ(attr(rtc, "offset"), "-250\n");
    EXPECT_EQ(set_attr(rtc, "offset", "0x10"), -EINVAL) << "base 10 only";
    EXPECT_EQ(f->offset, -250);
}

TEST_F(RtcUser, WakeAlarmWrites)
{
    fake_clock* f = new_clock();
    // The parent must be able to wake the system before add() runs, because the visibility of
    // wakealarm is settled when the clock is registered.
    f->parent.power.wake_capable = 1;
    rtc_device* rtc = add(f);
    ASSERT_TRUE(has_attr(rtc, "wakealarm"));
    EXPECT_EQ(attr(rtc, "wakealarm"), "");
    // "+=" pushes an alarm that is already set and so needs one, whereas "+" counts from the
    // current time: +60 gives NOW + 60, and += 10 then moves that to NOW + 70.
    EXPECT_EQ(set_attr(rtc, "wakealarm", "+=10"), -EINVAL) << "nothing to push";
    EXPECT_EQ(set_attr(rtc, "wakealarm", "+60"), 3);
    EXPECT_EQ(attr(rtc, "wakealarm"), std::to_string(NOW + 60) + "\n");
    EXPECT_EQ(set_attr(rtc, "wakealarm", std::to_string(NOW + 500).c_str()), -EBUSY) << "one is set";
    EXPECT_EQ(set_attr(rtc, "wakealarm", "+=10"), 4);
    EXPECT_EQ(attr(rtc, "wakealarm"), std::to_string(NOW + 70) + "\n");
    EXPECT_EQ(f->programmed.back(), NOW + 70);
    EXPECT_EQ(set_attr(rtc, "wakealarm", "soon"), -EINVAL);
    // Adding this number to the alarm at NOW + 70 would pass the largest signed 64-bit value. The
    // write is refused and the alarm stays as it was.
    EXPECT_EQ(set_attr(rtc, "wakealarm", "+=9223372036854775807"), -EINVAL) << "no wrap";
    // A time not after now disables the alarm and leaves it 300 s ahead.
    EXPECT_EQ(set_attr(rtc, "wakealarm", "0"), 1);
    EXPECT_EQ(attr(rtc, "wakealarm"), "");
    EXPECT_EQ(rtc->aie_timer.enabled, 0);
    EXPECT_EQ(rtc->aie_timer.node.expires, (NOW + 300) * SEC);
    // A new absolute time is accepted here because the write of 0 disabled the old alarm; while
    // one was enabled, the same text got -EBUSY. The result 10 is the number of digits written.
    EXPECT_EQ(set_attr(rtc, "wakealarm", std::to_string(NOW + 500).c_str()), 10);
    EXPECT_EQ(f->programmed.back(), NOW + 500);
}

TEST_F(RtcUser, SystemClockFromRtc0)
{
    // The limit is the largest signed 32-bit second, 0x7fffffff in January 2038: that value is
    // still taken over, and one second more gives -ERANGE and leaves the system clock alone.
    const struct {
        const char* what;
        s64 clock;  // 0: no clock at all
        int read_err;
        int expect;
        const char* log;
    } cases[] = {
        {"no clock", 0, 0, -ENODEV, "hctosys: unable to open rtc device (rtc0)"},
        {"unreadable", NOW, -EIO, -EIO, "unreadable: hctosys: unable to read the hardware clock"},
        {"beyond", 0x80000000ll, 0, -ERANGE, nullptr},
        {"last", 0x7fffffffll, 0, 0, "last: setting system clock to 2038-01-19T03:14:07 UTC (2147483647)"},
        {"today", NOW, 0, 0, "today: setting system clock to 2023-11-14T22:13:20 UTC (1700000000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The system clock starts from a known second that no case uses. The fake counter does not
        // advance in this test, so an untouched clock reads exactly 12345 afterwards.
        timespec64 before = {12345, 0};
        ASSERT_EQ(do_settimeofday64(&before), 0);
        fake_clock* f = nullptr;
        rtc_device* rtc = nullptr;
        if (c.clock) {
            f = new_clock(c.what);
            f->now = c.clock;
            f->read_err = c.read_err;
            rtc = add(f);
        }
        test_log.clear();
        EXPECT_EQ(rtc_hctosys_at_boot(), c.expect);
        EXPECT_EQ(rtc_hctosys_result, c.expect);
        EXPECT_EQ(ktime_get_real_seconds(), c.expect ? 12345 : c.clock) << "the clock is set only on success";
        if (c.log)
            EXPECT_TRUE(logged(c.log)) << test_log;
        else
            EXPECT_FALSE(logged("setting system clock")) << test_log;
        if (rtc) {
            f->read_err = 0;
            EXPECT_EQ(attr(rtc, "hctosys"), c.expect ? "0\n" : "1\n");
            // The clock has to go before the next pass, so that the next one gets id 0 again;
            // start-up looks for rtc0 and nothing else.
            remove(f);
        }
        rtc_hctosys_result = -ENODEV;
    }
}

TEST_F(RtcUser, OnlyRtc0IsTheBootClock)
{
    fake_clock* a = new_clock("clka");
    rtc_device* r0 = add(a);
    rtc_device* r1 = add(new_clock("clkb"));
    // Both clocks are registered and readable, so the choice rests on the id alone. The attribute
    // and rtc_is_hctosys_device have to agree on it.
    ASSERT_EQ(rtc_hctosys_at_boot(), 0);
    EXPECT_EQ(attr(r0, "hctosys"), "1\n");
    EXPECT_EQ(attr(r1, "hctosys"), "0\n");
    EXPECT_TRUE(rtc_is_hctosys_device(r0));
    EXPECT_FALSE(rtc_is_hctosys_device(r1));
}

}  // namespace
}  // namespace varnu::rtctest

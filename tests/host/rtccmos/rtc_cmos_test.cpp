// The MC146818 library and the "rtc_cmos" and "rtc-generic" drivers on a register model of
// the clock: the BCD time and its century rule, the write sequence that halts updates, the
// wait for an update in progress, what a probe registers and prints, the reach of the alarm
// registers and their encoding, the interrupt handler's one-shot alarm, the power-off alarm
// fix-up, /proc lines, and the ports and interrupt given back on unbinding.
#include <gtest/gtest.h>

#include <host_hooks.h>

#include <cstring>
#include <optional>
#include <string>

#include <varnu/cdev.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/interrupt.h>
#include <varnu/ioport.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/radix-tree.h>
#include <varnu/mc146818rtc.h>
#include <varnu/platform_device.h>
#include <varnu/reboot.h>
#include <varnu/rtc.h>
#include <varnu/seq_file.h>
#include <varnu/start.h>

#include "../../../drivers/rtc/rtc_core.h"
#include "../base/fixture.h"
#include "mc146818_model.h"

using namespace varnu;
using namespace rtccmos_test;
using varnu::test::test_log;

namespace {

// Takes calendar numbers and stores them as rtc_time counts them: make_tm(2026, 12, 30, ...) gives
// tm_year 126 and tm_mon 11. Nothing is range-checked, so tests can pass minute 60 or a year of
// 1899. The weekday, year day and daylight flag stay 0.
rtc_time make_tm(int year, int mon, int mday, int hour, int min, int sec)
{
    rtc_time tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return tm;
}

// ---- the library -------------------------------------------------------------------------

struct mc146818_lib : ::testing::Test {
    mc146818_model clock;
    // Interrupts start enabled, so the library has to disable them itself around each port access;
    // otherwise the model's unlocked_accesses would rise above 0.
    void SetUp() override { local_irq_enable(); }
};

// year_reg is the raw byte put in the year register, tm_year the expected result counted from
// 1900.
struct read_case {
    const char* name;
    u8 year_reg;
    u8 control;
    int tm_year;
};

// The century rule turns between 69 and 70: 0x69 reads as 69 + 100 = 169, while 0x70 stays 70. In
// the last row 0x26 must still decode as BCD, giving 126; taken as binary it would be 38 and give
// 138.
const read_case read_cases[] = {
    {"year 69 is 2069", 0x69, reg::B_24H, 169},
    {"year 70 is 1970", 0x70, reg::B_24H, 70},
    {"year 00 is 2000", 0x00, reg::B_24H, 100},
    {"year 99 is 1999", 0x99, reg::B_24H, 99},
    {"the binary-mode bit is not honoured", 0x26, reg::B_24H | reg::B_BINARY, 126},
};

TEST_F(mc146818_lib, reads_bcd_time_with_the_century_rule)
{
    for (const read_case& c : read_cases) {
        SCOPED_TRACE(c.name);
        // The year given here is only a filler that the next line replaces. The other fields have
        // a non-zero tens digit, so a skipped BCD conversion would show: 0x59 is 89, not 59.
        clock.set_time(0, 12, 31, 23, 59, 58);
        clock.regs[reg::YEAR] = c.year_reg;
        clock.regs[reg::REG_B] = c.control;
        rtc_time tm = {};
        // 77 is a marker that no valid weekday or daylight flag equals, so any write by the
        // library to these three fields would be seen.
        tm.tm_wday = tm.tm_yday = tm.tm_isdst = 77;
        EXPECT_EQ(mc146818_get_time(&tm), 2u);
        EXPECT_EQ(tm.tm_year, c.tm_year);
        EXPECT_EQ(tm.tm_mon, 11);
        EXPECT_EQ(tm.tm_mday, 31);
        EXPECT_EQ(tm.tm_hour, 23);
        EXPECT_EQ(tm.tm_min, 59);
        EXPECT_EQ(tm.tm_sec, 58);
        // The clock knows no weekday, year day or daylight flag: they are left alone.
        EXPECT_EQ(tm.tm_wday, 77);
        EXPECT_EQ(tm.tm_yday, 77);
        EXPECT_EQ(tm.tm_isdst, 77);
    }
    // The model counts index and data port accesses alike, so 0 means that interrupts were off for
    // every access in all the rows. The next line checks that they were enabled again afterwards.
    EXPECT_EQ(clock.unlocked_accesses, 0);
    EXPECT_FALSE(irqs_disabled());
}

TEST_F(mc146818_lib, a_read_during_an_update_waits_20_ms)
{
    clock.set_time(2026, 12, 30, 0, 0, 0);
    rtc_time tm = {};
    unsigned long long start = host::delayed_us;
    mc146818_get_time(&tm);
    EXPECT_LT(host::delayed_us - start, 100u);  // the port pauses only

    // The deadline is absolute on the host's delay counter, hence the current value plus 1500. The
    // bit clears once the library has delayed that long.
    clock.uip_until = host::delayed_us + 1500;
    start = host::delayed_us;
    mc146818_get_time(&tm);
    unsigned long long waited = host::delayed_us - start;
    // The update ends after 1500 us, yet the wait is at least 20000 us: the library sleeps a fixed
    // time rather than polling the bit. The upper bound leaves 100 us for port pauses and rules
    // out a second wait.
    EXPECT_GE(waited, 20000u);
    EXPECT_LT(waited, 20100u);
    EXPECT_EQ(tm.tm_year, 126);
    EXPECT_EQ(clock.unlocked_accesses, 0);
}

// tm_year is the input counted from 1900. year_reg matters only when result is 0, since a refused
// time writes no register.
struct set_case {
    const char* name;
    int tm_year;
    int result;
    u8 year_reg;
};

// The limits mirror the reading rule: 169 becomes 169 - 100 = 69 and is stored as 0x69, but 170
// would need 0x70, which already reads back as 1970. Taken unsigned, -1 is far above 255.
const set_case set_cases[] = {
    {"2069", 169, 0, 0x69},
    {"1970", 70, 0, 0x70},
    {"2026", 126, 0, 0x26},
    {"2070 has no register value", 170, -EINVAL, 0},
    {"a year field above 255", 256, -EINVAL, 0},
    {"a negative year field, taken unsigned", -1, -EINVAL, 0},
};

TEST_F(mc146818_lib, sets_the_time_with_updates_halted)
{
    for (const set_case& c : set_cases) {
        SCOPED_TRACE(c.name);
        // Each row compares the whole list of writes, so those of the row before must go first.
        clock.writes.clear();
        // The values before the call, from which the expected halting writes are built and to
        // which both control registers must return.
        u8 a = clock.regs[reg::REG_A], b = clock.regs[reg::REG_B];
        // make_tm takes 1900 off again, so the table's year field arrives unchanged, even -1.
        // Month, day, hour, minute and second all differ, so two registers swapped would show.
        rtc_time tm = make_tm(1900 + c.tm_year, 7, 4, 21, 9, 5);
        EXPECT_EQ(mc146818_set_time(&tm), c.result);
        EXPECT_FALSE(irqs_disabled());
        // A refused year must be caught before updates are halted, so not even register B may have
        // been written.
        if (c.result) {
            EXPECT_TRUE(clock.writes.empty());
            continue;
        }
        // The model records every write in order, so this pins the sequence as well as the values:
        // B_SET and the divider reset come before the first time register, and B is restored
        // before A after the last one.
        std::vector<std::pair<u8, u8>> expected = {
            {reg::REG_B, u8(b | reg::B_SET)}, {reg::REG_A, u8(a | reg::A_DIV_RESET)},
            {reg::YEAR, c.year_reg}, {reg::MONTH, 0x07}, {reg::DAY_OF_MONTH, 0x04},
            {reg::HOURS, 0x21}, {reg::MINUTES, 0x09}, {reg::SECONDS, 0x05},
            {reg::REG_B, b}, {reg::REG_A, a},
        };
        EXPECT_EQ(clock.writes, expected);
    }
    EXPECT_EQ(clock.unlocked_accesses, 0);
}

// ---- the drivers -------------------------------------------------------------------------

constexpr u8 DAY_REG = 0x32;  // alarm registers of board data, in the clock's RAM
constexpr u8 MON_REG = 0x33;
constexpr u8 CENTURY_REG = 0x34;

// Runs the drivers against a fresh clock model and a platform device made by the test. add_clock
// only registers the device; the driver's init then probes it. bind_at does both with a known
// time, and TearDown undoes it all in reverse.
struct cmos_driver : test::DeviceModelTest {
    // Optional so that the model can be destroyed and rebuilt within one test, which next_case
    // does for each row of a table.
    std::optional<mc146818_model> clock;
    platform_device* pdev = nullptr;
    platform_device* generic = nullptr;
    // -1 while no interrupt line is allocated; add_clock takes lines from 100 up, so the checks
    // for irq > 0 tell the two apart.
    int irq = -1;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        // googletest builds a new fixture object for each test, so only a static can remember that
        // these process-wide initialisers have already run.
        static bool started;
        if (!started) {
            workqueue_host_setup();
            radix_tree_cache_init();
            irq_desc_boot_init();
            chrdev_init();
            ASSERT_EQ(rtc_core_init(), 0);
            started = true;
        }
        local_irq_enable();
        system_state = SYSTEM_RUNNING;
        clock.emplace();
    }
    void TearDown() override
    {
        // Work queued by the test runs while the driver and its clock device still exist.
        workqueue_host_run_pending();
        EXPECT_EQ(clock->unlocked_accesses, 0);
        // Drivers are unbound before their devices go and before the interrupt descriptor is
        // freed, because the binding holds the handler. The model must outlive this call:
        // unbinding clears the event enables through the ports.
        rtc_cmos_host_reset();
        rtc_generic_host_reset();
        if (pdev)
            platform_device_unregister(pdev);
        if (generic)
            platform_device_unregister(generic);
        if (irq > 0)
            irq_free_desc(unsigned(irq));
        // Runs whatever the unbinding may have queued, before the model is destroyed and the next
        // test begins.
        workqueue_host_run_pending();
        clock.reset();
        system_state = SYSTEM_RUNNING;
        DeviceModelTest::TearDown();
    }

    // A table's next row starts from nothing bound, as a case of its own would.
    void next_case()
    {
        TearDown();
        // TearDown leaves these two members as they were. If they kept their old values, the next
        // TearDown of a row without an interrupt would free the same descriptor twice.
        pdev = nullptr;
        irq = -1;
        SetUp();
    }
    // The board's device: `ports` I/O ports at 0x70, an interrupt line when asked.
    void add_clock(unsigned ports = 2, bool with_irq = false, const rtc_cmos_board_info* board = nullptr)
    {
        resource res[2] = {};
        res[0].start = 0x70;
        // A resource's end is inclusive: two ports give 0x70 to 0x71, eight give 0x70 to 0x77.
        res[0].end = 0x70 + ports - 1;
        res[0].flags = IORESOURCE_IO;
        unsigned n = 1;
        if (with_irq) {
            // Asks for any one free interrupt number from 100 up.
            irq = irq_alloc_descs(-1, 100, 1, 0);
            ASSERT_GE(irq, 100);
            // The dummy chip lets the driver request the line with no interrupt controller behind
            // it; tests call the handler themselves.
            irq_set_chip_and_handler_name(unsigned(irq), &dummy_irq_chip, handle_simple_irq, "test");
            // request_irq refuses a line marked IRQ_NOREQUEST, so the mark is cleared before the
            // driver probes.
            irq_clear_status_flags(unsigned(irq), IRQ_NOREQUEST);
            res[1].start = res[1].end = resource_size_t(irq);
            res[1].flags = IORESOURCE_IRQ;
            n = 2;
        }
        platform_device_info info = {};
        info.name = "rtc_cmos";
        info.id = -1;
        info.res = res;
        info.num_res = n;
        if (board) {
            info.data = board;
            info.size_data = sizeof(*board);
        }
        pdev = platform_device_register_full(&info);
        ASSERT_FALSE(IS_ERR(pdev));
    }
    // The clock class's device of the bound clock (the binding holds it).
    static rtc_device* rtc0()
    {
        // The open serves only to look the device up. The result is null when no clock is
        // registered, which is how tests see that a probe failed or that unbinding worked.
        rtc_device* rtc = rtc_class_open("rtc0");
        if (rtc)
            rtc_class_close(rtc);
        return rtc;
    }
    static bool ports_free()
    {
        // Claims the same two ports for a moment: the request fails while a driver holds the
        // region, and on success it is released at once so the check changes nothing.
        resource* r = request_region(0x70, 2, "probe");
        if (!r)
            return false;
        release_region(0x70, 2);
        return true;
    }
    // Null either when the device has no interrupt line or when no handler is installed on it.
    irq_action* action() const { return irq > 0 ? irq_to_desc(unsigned(irq))->action : nullptr; }
    void bind_at(const rtc_time& now, bool with_irq = true, const rtc_cmos_board_info* board = nullptr)
    {
        // The registers take calendar numbers, so the offsets of rtc_time are added back: tm_year
        // 126 becomes 2026 and tm_mon 2 becomes 3.
        clock->set_time(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
        add_clock(2, with_irq, board);
        ASSERT_EQ(rtc_cmos_host_init(), 0);
        ASSERT_NE(rtc0(), nullptr);
        // Drops the register writes made while probing, so that later checks see only what the
        // operation under test wrote.
        clock->writes.clear();
    }
    // Calls the driver's operation directly rather than through the class, so that odd values such
    // as minute 60 reach the driver as given.
    int set_alarm(rtc_wake_alarm* alarm)
    {
        rtc_device* rtc = rtc0();
        return rtc->ops->set_alarm(rtc->dev.parent, alarm);
    }
};

TEST_F(cmos_driver, registers_a_clock_without_alarms_that_reads_and_sets_the_time)
{
    clock->set_time(2026, 12, 30, 8, 15, 42);
    add_clock();
    ASSERT_EQ(rtc_cmos_host_init(), 0);
    EXPECT_TRUE(logged("no alarms, 114 bytes nvram\n")) << test_log;
    EXPECT_TRUE(logged("registered as rtc0\n")) << test_log;

    rtc_device* rtc = rtc0();
    ASSERT_NE(rtc, nullptr);
    // The parent is the platform device, which is what the tests pass when they call the driver's
    // operations directly.
    EXPECT_EQ(rtc->dev.parent, &pdev->dev);
    EXPECT_EQ(rtc->irq_freq, 1024);
    EXPECT_EQ(clock->regs[reg::REG_A], reg::A_REF_32KHZ | reg::A_RATE_1024HZ);
    EXPECT_FALSE(ports_free());

    rtc_time tm;
    ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
    EXPECT_EQ(rtc_tm_to_time64(&tm), rtc_tm_to_time64(&(tm = make_tm(2026, 12, 30, 8, 15, 42))));
    rtc_time later = make_tm(2027, 1, 1, 0, 0, 1);
    ASSERT_EQ(rtc_set_time(rtc, &later), 0);
    EXPECT_EQ(clock->regs[reg::YEAR], 0x27);
    EXPECT_EQ(clock->regs[reg::MONTH], 0x01);
    EXPECT_EQ(clock->regs[reg::SECONDS], 0x01);

    // Without an interrupt the class sees no alarm slots.
    rtc_wake_alarm alarm = {};
    EXPECT_EQ(rtc_read_alarm(rtc, &alarm), -EINVAL);
    EXPECT_EQ(action(), nullptr);
}

// freq_written covers two effects of one choice: whether the probe writes register A, and whether
// irq_freq becomes 1024 or stays at 1.
struct probe_case {
    const char* name;
    unsigned ports;
    bool with_irq;
    rtc_cmos_board_info board;
    const char* message;
    bool freq_written;
};

// The nvram size is the address space less the 14 clock registers: 128 - 14 = 114, 256 - 14 = 242
// with more than two ports, and 64 - 14 = 50 from the board. A day register at index 128 is
// dropped, so the reach stays at one day.
const probe_case probe_cases[] = {
    {"two ports, no interrupt", 2, false, {}, "no alarms, 114 bytes nvram\n", true},
    {"more than two ports", 8, false, {}, "no alarms, 242 bytes nvram\n", true},
    {"interrupt, time alarm registers only", 2, true, {}, "alarms up to one day, 114 bytes nvram\n", true},
    {"a day register", 2, true, {.rtc_day_alarm = DAY_REG}, "alarms up to one month, 114 bytes nvram\n", true},
    {"day, month and century registers", 2, true,
     {.rtc_day_alarm = DAY_REG, .rtc_mon_alarm = MON_REG, .rtc_century = CENTURY_REG},
     "alarms up to one year, y3k, 114 bytes nvram\n", true},
    {"a register index of 128 is ignored", 2, true, {.rtc_day_alarm = 128}, "alarms up to one day, 114 bytes nvram\n",
     true},
    {"the board's address space", 2, false, {.address_space = 64}, "no alarms, 50 bytes nvram\n", true},
    {"the board keeps the periodic frequency", 2, false, {.flags = RTC_CMOS_KEEP_FREQ}, "no alarms, 114 bytes nvram\n",
     false},
};

TEST_F(cmos_driver, the_probe_message_says_what_the_clock_offers)
{
    for (const probe_case& c : probe_cases) {
        SCOPED_TRACE(c.name);
        test_log.clear();
        // emplace destroys the old model before it builds the new one, so isa_io_base is restored
        // first and then pointed at the new ports.
        clock.emplace();
        add_clock(c.ports, c.with_irq, &c.board);
        ASSERT_EQ(rtc_cmos_host_init(), 0);
        EXPECT_TRUE(logged(c.message)) << test_log;
        EXPECT_EQ(clock->written(reg::REG_A), c.freq_written);
        EXPECT_EQ(rtc0()->irq_freq, c.freq_written ? 1024 : 1);
        // Without an interrupt the driver must install no handler and also offer no set_alarm
        // operation, which the next line checks.
        EXPECT_EQ(action() != nullptr, c.with_irq);
        EXPECT_EQ(rtc0()->ops->set_alarm != nullptr, c.with_irq);
        next_case();
    }
}

TEST_F(cmos_driver, a_twelve_hour_clock_is_refused_only_with_alarms)
{
    // Clears the whole control register, and with it the 24-hour bit that the model sets at
    // construction.
    clock->regs[reg::REG_B] = 0;
    add_clock(2, true);
    EXPECT_EQ(rtc_cmos_host_init(), -ENODEV);  // nothing bound
    EXPECT_TRUE(logged("only 24-hr supported\n")) << test_log;
    EXPECT_EQ(rtc0(), nullptr);
    EXPECT_EQ(action(), nullptr);
    EXPECT_TRUE(ports_free());
    // The test unbinds and unregisters by hand because the second add_clock overwrites pdev. irq
    // keeps its number, so TearDown still frees that descriptor.
    rtc_cmos_host_reset();
    platform_device_unregister(pdev);

    // Register B is still 0 here. The same twelve-hour clock is accepted because without an
    // interrupt there are no alarms to set.
    add_clock(2, false);
    EXPECT_EQ(rtc_cmos_host_init(), 0);
    EXPECT_NE(rtc0(), nullptr);
}

TEST_F(cmos_driver, the_port_range_taken_elsewhere_fails_the_probe)
{
    resource* other = request_region(0x70, 2, "other");
    ASSERT_NE(other, nullptr);
    add_clock();
    EXPECT_EQ(rtc_cmos_host_init(), -ENODEV);
    EXPECT_EQ(rtc0(), nullptr);
    // The region belongs to the test and not to a driver, so TearDown would not give it back.
    release_region(0x70, 2);
}

// message is null for an alarm that must be accepted, and otherwise the line the driver must
// print.
struct reach_case {
    const char* name;
    rtc_cmos_board_info board;
    rtc_time now;
    rtc_time alarm;
    int result;
    const char* message;
};

// The limit itself is out of reach: from 12:00:00, an alarm at 11:59:59 the next day passes and
// one at 12:00:00 does not. Where the target month is shorter, the day is cut to its last: January
// 31 plus a month is February 29 in 2024, and February 29 plus a year is February 28, 2025.
const reach_case reach_cases[] = {
    {"one day ahead less a second", {}, make_tm(2024, 1, 31, 12, 0, 0), make_tm(2024, 2, 1, 11, 59, 59), 0, nullptr},
    {"a full day ahead", {}, make_tm(2024, 1, 31, 12, 0, 0), make_tm(2024, 2, 1, 12, 0, 0), -EINVAL,
     "Alarms can be up to one day in the future\n"},
    {"a month ahead from the 31st: February's last day", {.rtc_day_alarm = DAY_REG}, make_tm(2024, 1, 31, 12, 0, 0),
     make_tm(2024, 2, 29, 11, 59, 59), 0, nullptr},
    {"past February's last day", {.rtc_day_alarm = DAY_REG}, make_tm(2024, 1, 31, 12, 0, 0),
     make_tm(2024, 2, 29, 12, 0, 0), -EINVAL, "Alarms can be up to one month in the future\n"},
    {"December's month ends in January", {.rtc_day_alarm = DAY_REG}, make_tm(2024, 12, 15, 0, 0, 0),
     make_tm(2025, 1, 14, 23, 59, 59), 0, nullptr},
    {"a year ahead from a leap day", {.rtc_day_alarm = DAY_REG, .rtc_mon_alarm = MON_REG},
     make_tm(2024, 2, 29, 12, 0, 0), make_tm(2025, 2, 28, 11, 59, 59), 0, nullptr},
    {"past the year's reach", {.rtc_day_alarm = DAY_REG, .rtc_mon_alarm = MON_REG}, make_tm(2024, 2, 29, 12, 0, 0),
     make_tm(2025, 2, 28, 12, 0, 0), -EINVAL, "Alarms can be up to one year in the future\n"},
};

TEST_F(cmos_driver, alarms_reach_as_far_as_the_alarm_registers)
{
    for (const reach_case& c : reach_cases) {
        SCOPED_TRACE(c.name);
        bind_at(c.now, true, &c.board);
        // Drops the probe's messages, so the log holds only what set_alarm prints.
        test_log.clear();
        rtc_wake_alarm alarm = {};
        alarm.time = c.alarm;
        EXPECT_EQ(set_alarm(&alarm), c.result);
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << test_log;
            // A refused alarm must leave the alarm registers untouched and no expiry recorded. The
            // row before may have stored one, so this also needs the expiry to start from 0 on
            // each new binding.
            EXPECT_FALSE(clock->written(reg::HOURS_ALARM));
            EXPECT_EQ(rtc_cmos_host_alarm_expires(), 0);
        } else {
            EXPECT_TRUE(clock->written(reg::HOURS_ALARM));
            EXPECT_EQ(rtc_cmos_host_alarm_expires(), rtc_tm_to_time64(&c.alarm));
        }
        next_case();
    }
}

TEST_F(cmos_driver, alarm_fields_out_of_range_are_written_as_any)
{
    rtc_cmos_board_info board = {.rtc_day_alarm = DAY_REG, .rtc_mon_alarm = MON_REG};
    bind_at(make_tm(2026, 3, 10, 12, 0, 0), true, &board);
    rtc_wake_alarm alarm = {};
    alarm.enabled = 1;
    alarm.time = make_tm(2026, 3, 10, 13, 60, 5);  // minute 60: any minute
    ASSERT_EQ(set_alarm(&alarm), 0);
    std::vector<std::pair<u8, u8>> alarm_writes;
    // The writes to register B are left out here because their order around the alarm registers is
    // checked separately below.
    for (auto& w : clock->writes)
        if (w.first != reg::REG_B)
            alarm_writes.push_back(w);
    // A field with no valid value is written as 0xff, while the others are BCD: hour 13 is 0x13,
    // and March, with tm_mon 2, is 0x03.
    std::vector<std::pair<u8, u8>> expected = {
        {reg::HOURS_ALARM, 0x13}, {reg::MINUTES_ALARM, 0xff}, {reg::SECONDS_ALARM, 0x05},
        {DAY_REG, 0x10}, {MON_REG, 0x03},
    };
    EXPECT_EQ(alarm_writes, expected);
    // The old alarm's enable is dropped before the registers change, the new one set after.
    ASSERT_FALSE(clock->writes.empty());
    EXPECT_EQ(clock->writes.front(), std::make_pair(reg::REG_B, u8(reg::B_24H)));
    EXPECT_EQ(clock->writes.back(), std::make_pair(reg::REG_B, u8(reg::B_24H | reg::B_AIE)));

    clock->writes.clear();
    // The first alarm left its enable set in register B, so the last check of this test shows that
    // a disabled alarm clears it.
    alarm.enabled = 0;
    alarm.time = make_tm(2026, 3, 11, 0, 0, 0);
    alarm.time.tm_mon = 12;  // no thirteenth month: any month
    alarm.time.tm_mday = 0;  // nor a day 0
    ASSERT_EQ(set_alarm(&alarm), 0);
    EXPECT_EQ(clock->regs[DAY_REG], 0xff);
    EXPECT_EQ(clock->regs[MON_REG], 0xff);
    EXPECT_FALSE(clock->regs[reg::REG_B] & reg::B_AIE);
}

// The byte fields are raw register contents. In expect, -1 stands for a field that the alarm does
// not fix.
struct read_alarm_case {
    const char* name;
    u8 sec, min, hour, day, mon;
    rtc_time expect;  // sec, min, hour, mday, mon
};

// Several values sit just past the BCD range: minutes 0x60, hours 0x24 and month 0x13 all read as
// -1. Only the day is masked first, so 0xc5 loses its top two bits and becomes 0x05, day 5. Month
// 0x12 is 12 and gives tm_mon 11.
const read_alarm_case read_alarm_cases[] = {
    {"plain BCD", 0x30, 0x45, 0x23, 0x31, 0x12, {30, 45, 23, 31, 11}},
    {"seconds 0xC5 mean any second", 0xc5, 0x00, 0x00, 0x01, 0x01, {-1, 0, 0, 1, 0}},
    {"minutes 0x60 and hours 0x24 mean any", 0x00, 0x60, 0x24, 0x01, 0x01, {0, -1, -1, 1, 0}},
    {"day 0 and month 0 are not given", 0x00, 0x00, 0x00, 0x00, 0x00, {0, 0, 0, -1, -1}},
    {"the day's upper bits are masked, month 0x13 is any", 0x00, 0x00, 0x00, 0xc5, 0x13, {0, 0, 0, 5, -1}},
};

TEST_F(cmos_driver, reads_the_alarm_registers_as_a_partial_time)
{
    rtc_cmos_board_info board = {.rtc_day_alarm = DAY_REG, .rtc_mon_alarm = MON_REG};
    bind_at(make_tm(2026, 3, 10, 12, 0, 0), true, &board);
    rtc_device* rtc = rtc0();
    for (const read_alarm_case& c : read_alarm_cases) {
        SCOPED_TRACE(c.name);
        clock->regs[reg::SECONDS_ALARM] = c.sec;
        clock->regs[reg::MINUTES_ALARM] = c.min;
        clock->regs[reg::HOURS_ALARM] = c.hour;
        clock->regs[DAY_REG] = c.day;
        clock->regs[MON_REG] = c.mon;
        clock->regs[reg::REG_B] = reg::B_24H | reg::B_AIE;
        rtc_wake_alarm alarm;
        // All-ones bytes leave both flags non-zero, so enabled 1 and pending 0 can only come from
        // the driver.
        memset(&alarm, 0xff, sizeof(alarm));
        ASSERT_EQ(rtc->ops->read_alarm(rtc->dev.parent, &alarm), 0);
        EXPECT_EQ(alarm.time.tm_sec, c.expect.tm_sec);
        EXPECT_EQ(alarm.time.tm_min, c.expect.tm_min);
        EXPECT_EQ(alarm.time.tm_hour, c.expect.tm_hour);
        EXPECT_EQ(alarm.time.tm_mday, c.expect.tm_mday);
        EXPECT_EQ(alarm.time.tm_mon, c.expect.tm_mon);
        EXPECT_EQ(alarm.enabled, 1);
        EXPECT_EQ(alarm.pending, 0);
    }
    clock->regs[reg::REG_B] = reg::B_24H;
    rtc_wake_alarm alarm = {};
    ASSERT_EQ(rtc->ops->read_alarm(rtc->dev.parent, &alarm), 0);
    EXPECT_EQ(alarm.enabled, 0);
}

TEST_F(cmos_driver, without_day_registers_the_alarm_leaves_the_date_to_the_class)
{
    bind_at(make_tm(2026, 3, 10, 12, 0, 0));
    rtc_device* rtc = rtc0();
    clock->regs[reg::SECONDS_ALARM] = 0x00;
    clock->regs[reg::MINUTES_ALARM] = 0x00;
    clock->regs[reg::HOURS_ALARM] = 0x05;
    rtc_wake_alarm alarm;
    // Every time field starts as -1, so the hour must come from the register while the date fields
    // may not be given a value.
    memset(&alarm, 0xff, sizeof(alarm));
    ASSERT_EQ(rtc->ops->read_alarm(rtc->dev.parent, &alarm), 0);
    EXPECT_EQ(alarm.time.tm_hour, 5);
    EXPECT_EQ(alarm.time.tm_mday, -1);
    EXPECT_EQ(alarm.time.tm_mon, -1);
    EXPECT_EQ(alarm.time.tm_year, -1);
}

// claimed covers both the handler's return value and whether it queued the class's work;
// control_after is register B once it has returned.
struct interrupt_case {
    const char* name;
    u8 enabled;  // event enables in B
    u8 event;
    bool claimed;
    u8 control_after;
};

// Only the alarm's enable is dropped once it fires; periodic and update events stay enabled. In
// the fourth row the update flag is raised while only the alarm is enabled, so the summary bit
// stays clear and the interrupt is not claimed.
const interrupt_case interrupt_cases[] = {
    {"an enabled alarm, one-shot", reg::B_AIE, reg::C_AF, true, reg::B_24H},
    {"an enabled periodic event", reg::B_PIE, reg::C_PF, true, reg::B_24H | reg::B_PIE},
    {"an enabled update event", reg::B_UIE, reg::C_UF, true, reg::B_24H | reg::B_UIE},
    {"an update event not enabled", reg::B_AIE, reg::C_UF, false, reg::B_24H | reg::B_AIE},
    {"nothing pending", reg::B_UIE, 0, false, reg::B_24H | reg::B_UIE},
};

TEST_F(cmos_driver, the_interrupt_reports_enabled_events_and_ends_an_alarm)
{
    bind_at(make_tm(2026, 3, 10, 12, 0, 0));
    rtc_device* rtc = rtc0();
    irq_action* act = action();
    ASSERT_NE(act, nullptr);
    EXPECT_EQ(act->dev_id, rtc);
    for (const interrupt_case& c : interrupt_cases) {
        SCOPED_TRACE(c.name);
        // Work left queued by the row before would make work_pending true in a row that must queue
        // none.
        workqueue_host_run_pending();
        // Register B has to be set before raise, which looks at it to decide whether the summary
        // bit goes up.
        clock->regs[reg::REG_B] = reg::B_24H | c.enabled;
        clock->regs[reg::REG_C] = 0;
        if (c.event)
            clock->raise(c.event);
        // The handler runs with interrupts off, as it would from a real interrupt; otherwise its
        // register accesses could be counted as unlocked.
        local_irq_disable();
        irqreturn_t r = act->handler(irq, act->dev_id);
        local_irq_enable();
        EXPECT_EQ(r, c.claimed ? IRQ_CLAIMED : IRQ_UNCLAIMED);
        EXPECT_EQ(clock->regs[reg::REG_B], c.control_after);
        EXPECT_EQ(clock->regs[reg::REG_C], 0);  // acknowledged
        EXPECT_EQ(work_pending(&rtc->irqwork), c.claimed);
    }
}

TEST_F(cmos_driver, enabling_the_alarm_flushes_an_old_event_to_the_class)
{
    bind_at(make_tm(2026, 3, 10, 12, 0, 0));
    rtc_device* rtc = rtc0();
    // Empties the queue first, so that work found pending later comes from the call under test.
    workqueue_host_run_pending();
    // An alarm flag left from before, with the alarm interrupt still enabled.
    clock->regs[reg::REG_B] = reg::B_24H | reg::B_AIE;
    clock->raise(reg::C_AF);
    // The old flag is cleared by reading register C. It must not be lost on the way: the class is
    // told of it, and the alarm ends up enabled all the same.
    ASSERT_EQ(rtc->ops->alarm_irq_enable(rtc->dev.parent, 1), 0);
    EXPECT_EQ(clock->regs[reg::REG_C], 0);
    EXPECT_TRUE(work_pending(&rtc->irqwork));
    EXPECT_TRUE(clock->regs[reg::REG_B] & reg::B_AIE);
    workqueue_host_run_pending();
    ASSERT_EQ(rtc->ops->alarm_irq_enable(rtc->dev.parent, 0), 0);
    EXPECT_FALSE(clock->regs[reg::REG_B] & reg::B_AIE);
    EXPECT_FALSE(work_pending(&rtc->irqwork));
}

// moved tells whether shutdown should rewrite the alarm to one second before now.
struct shutdown_case {
    const char* name;
    int state;
    int ahead;  // alarm seconds after now
    unsigned char enabled;
    bool moved;
};

// The first row meets all three conditions: powering off, alarm disabled, and one second ahead.
// Each later row breaks exactly one of them and must leave the alarm alone.
const shutdown_case shutdown_cases[] = {
    {"power-off, disabled alarm one second ahead", SYSTEM_POWER_OFF, 1, 0, true},
    {"power-off, enabled alarm", SYSTEM_POWER_OFF, 1, 1, false},
    {"power-off, alarm two seconds ahead", SYSTEM_POWER_OFF, 2, 0, false},
    {"restart", SYSTEM_RESTART, 1, 0, false},
};

TEST_F(cmos_driver, power_off_moves_an_imminent_disabled_alarm_into_the_past)
{
    rtc_time now = make_tm(2026, 3, 10, 12, 0, 0);
    for (const shutdown_case& c : shutdown_cases) {
        SCOPED_TRACE(c.name);
        bind_at(now);
        rtc_wake_alarm alarm = {};
        alarm.enabled = c.enabled;
        rtc_time64_to_tm(rtc_tm_to_time64(&now) + c.ahead, &alarm.time);
        ASSERT_EQ(set_alarm(&alarm), 0);
        // Enables two more event sources, so the check of B_EVENTS below covers more than the
        // alarm.
        clock->regs[reg::REG_B] |= reg::B_UIE | reg::B_PIE;
        // The driver tells a power-off from a restart by this global, so it is set just for the
        // call and put back before the next row.
        system_state = c.state;
        pdev->dev.driver->shutdown(&pdev->dev);
        system_state = SYSTEM_RUNNING;
        // A moved alarm is due at 12:00:00 less one second, 11:59:59, hence seconds 0x59 and hour
        // 0x11 below. One left alone keeps 0x12 and its own seconds, such as 0x02.
        s64 expect = rtc_tm_to_time64(&now) + (c.moved ? -1 : c.ahead);
        EXPECT_EQ(rtc_cmos_host_alarm_expires(), expect);
        EXPECT_EQ(clock->regs[reg::SECONDS_ALARM], c.moved ? 0x59 : mc146818_model::bcd(c.ahead));
        EXPECT_EQ(clock->regs[reg::HOURS_ALARM], c.moved ? 0x11 : 0x12);
        // Whatever happened to the alarm, no event may interrupt the power-off.
        EXPECT_EQ(clock->regs[reg::REG_B] & reg::B_EVENTS, 0);
        next_case();
    }
}

TEST_F(cmos_driver, unbinding_gives_back_the_ports_and_the_interrupt)
{
    bind_at(make_tm(2026, 3, 10, 12, 0, 0));
    // Switches events on behind the driver's back, so that finding them off afterwards proves that
    // unbinding cleared them.
    clock->regs[reg::REG_B] |= reg::B_AIE | reg::B_UIE;
    ASSERT_NE(action(), nullptr);
    rtc_cmos_host_reset();
    EXPECT_EQ(action(), nullptr);
    EXPECT_TRUE(ports_free());
    EXPECT_EQ(rtc0(), nullptr);
    EXPECT_EQ(clock->regs[reg::REG_B] & reg::B_EVENTS, 0);
}

struct proc_case {
    const char* name;
    u8 control, valid;
    const char* text;
};

// The BCD line follows the binary-mode bit in register B, although the time itself is read as BCD
// either way. The battery counts as dead when register D's valid bit is clear.
const proc_case proc_cases[] = {
    {"periodic, BCD, daylight saving, battery dead", reg::B_24H | reg::B_PIE | reg::B_DST, 0,
     "periodic_IRQ\t: yes\nupdate_IRQ\t: no\nHPET_emulated\t: no\nBCD\t\t: yes\nDST_enable\t: yes\n"
     "periodic_freq\t: 1024\nbatt_status\t: dead\n"},
    {"update events, binary mode, battery good", reg::B_24H | reg::B_UIE | reg::B_BINARY, reg::D_VALID,
     "periodic_IRQ\t: no\nupdate_IRQ\t: yes\nHPET_emulated\t: no\nBCD\t\t: no\nDST_enable\t: no\n"
     "periodic_freq\t: 1024\nbatt_status\t: okay\n"},
};

TEST_F(cmos_driver, proc_lines_show_the_control_and_battery_state)
{
    bind_at(make_tm(2026, 3, 10, 12, 0, 0), false);
    rtc_device* rtc = rtc0();
    for (const proc_case& c : proc_cases) {
        SCOPED_TRACE(c.name);
        clock->regs[reg::REG_B] = c.control;
        // Set directly in the model, since a write through the ports leaves register D unchanged.
        clock->regs[reg::REG_D] = c.valid;
        char buf[512];
        seq_file m = {};
        // The seq_file is built by hand over a local buffer. Its text is taken by count and not as
        // a C string, so no terminator is needed.
        m.buf = buf;
        m.size = sizeof(buf);
        ASSERT_EQ(rtc->ops->proc(rtc->dev.parent, &m), 0);
        EXPECT_EQ(std::string(buf, m.count), c.text);
    }
}

// ---- rtc-generic ----

int generic_read_time(device*, rtc_time* tm)
{
    *tm = make_tm(2030, 6, 1, 10, 20, 30);
    return 0;
}

// Only read_time is given, so the other operations are null; the test relies on this when it
// expects setting the time to fail.
const rtc_ops generic_ops = {.read_time = generic_read_time};

TEST_F(cmos_driver, the_generic_driver_registers_the_architecture_operations)
{
    EXPECT_EQ(rtc_generic_host_init(), -ENODEV);  // no device: nothing stays registered
    // Clears up after the failed init, so that the second one starts afresh with a device to bind.
    rtc_generic_host_reset();

    platform_device_info info = {};
    info.name = "rtc-generic";
    info.id = -1;
    info.data = &generic_ops;
    info.size_data = sizeof(generic_ops);
    generic = platform_device_register_full(&info);
    ASSERT_FALSE(IS_ERR(generic));
    ASSERT_EQ(rtc_generic_host_init(), 0);
    rtc_device* rtc = rtc0();
    ASSERT_NE(rtc, nullptr);
    EXPECT_EQ(platform_get_drvdata(generic), rtc);
    rtc_time tm;
    ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
    EXPECT_EQ(tm.tm_year, 130);
    EXPECT_EQ(tm.tm_sec, 30);
    rtc_time t = make_tm(2031, 1, 1, 0, 0, 0);
    EXPECT_EQ(rtc_set_time(rtc, &t), -EINVAL);  // the architecture gave no set_time
}

}  // namespace

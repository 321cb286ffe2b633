// The diagnostic texts: the sleep-time histogram filled by real suspends, and /proc/timer_list
// over the real timer bases with a queued timer, read whole and in pieces, one time per read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <varnu/clocksource.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/seq_file.h>
#include <varnu/sleep_stats.h>
#include <varnu/timekeeping.h>
#include <varnu/workqueue.h>

#include <host_hooks.h>
#include <host_machine.h>
#include <host_ntp.h>

#include "../../../kernel/time/time_files.h"

using namespace varnu;

namespace {

// Time stands still unless a case adds to this counter. At 1 MHz one cycle is 1000 ns, so texts
// holding exact times can be compared.
u64 cycles;
u64 read_cycles(clocksource*) { return cycles; }

struct TimeFiles : ::testing::Test {
    clocksource cs = {};
    filp file{};
    void SetUp() override
    {
        // The static runs seq_file_init once per process, however many cases run; the comma
        // expression makes its value true.
        static bool seq_ready = (seq_file_init(), true);
        ASSERT_TRUE(seq_ready);
        workqueue_host_setup();
        host::sleep_time_reset();
        cs.read = read_cycles;
        cs.mask = CLOCKSOURCE_MASK(64);
        cs.name = "fake";
        cs.rating = 100;
        cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
        __clocksource_update_freq_scale(&cs, 1, 1000000);
        // Must be set before the boot init, which takes its start time from this clock.
        // suspend_for later moves it on from 1000 s.
        host::persistent_clock_now = {1000, 0};
        timekeeping_boot_init();
        cycles = 1000000;
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
        hrtimer_boot_init();
        local_irq_enable();
    }
    void TearDown() override
    {
        hrtimer_boot_init();
        // cs is a member of the fixture, so the timekeeper has to leave it before the fixture is
        // destroyed.
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
        host::persistent_clock_now = {};
        host::sleep_time_reset();
    }
    // Reads `chunk` bytes at a time from the current position to the end.
    std::string read(size_t chunk = 65536, size_t limit = ~size_t(0))
    {
        std::string out;
        std::vector<char> buf(chunk);
        // The limit is tested between reads, so short reads can carry the result past it. Nothing
        // is lost then: file.f_pos counts what was delivered, and the next call goes on from
        // there.
        while (out.size() < limit) {
            auto n = seq_read(&file, buf.data(), chunk, &file.f_pos);
            EXPECT_GE(n, 0);
            // Zero is the end of the text. An error has already failed the expectation and must
            // not reach the cast to size_t below.
            if (n <= 0)
                break;
            out.append(buf.data(), size_t(n));
        }
        return out;
    }
    // The counter is left alone; the persistent clock moves between suspend and resume, and that
    // difference is the sleep's length.
    void suspend_for(s64 secs, s32 nsec = 0)
    {
        ASSERT_EQ(timekeeping_suspend(), 0);
        timespec64 p = host::persistent_clock_now;
        host::persistent_clock_now = timespec64_add(p, timespec64{secs, nsec});
        timekeeping_resume();
    }
    // Opens and closes the file around each read. Clearing private_data and f_pos lets a later
    // call in the same case open it afresh and read from the start.
    std::string sleep_time_text()
    {
        EXPECT_EQ(single_open(&file, sleep_time_show, nullptr), 0);
        std::string t = read();
        single_release(nullptr, &file);
        file.private_data = nullptr;
        file.f_pos = 0;
        return t;
    }
};

const std::string SLEEP_HEADER = "      time (secs)        count\n"
                                 "------------------------------\n";

TEST_F(TimeFiles, SleepTimeHistogramCountsSuspendsByPowerOfTwo)
{
    EXPECT_EQ(sleep_time_text(), SLEEP_HEADER);
    // 5 and 6 both fall in 4 - 8 and share one row, 100 falls in 64 - 128; bins with no sleeps
    // print no row.
    suspend_for(5);
    suspend_for(6);
    suspend_for(100);
    EXPECT_EQ(sleep_time_text(), SLEEP_HEADER +
                                     "         4 - 8             2\n"
                                     "        64 - 128           1\n");
}

TEST_F(TimeFiles, SleepTimeEdgeBins)
{
    // Sub-second sleeps count in bin 0; 2^30 s and more share the last bin.
    timespec64 short_sleep = {0, 400000000};
    sleep_time_account(short_sleep);
    sleep_time_account(timespec64{1ll << 30, 0});
    // The low 32 bits are 3, which gives the 2 - 4 row and not the last one.
    sleep_time_account(timespec64{(1ll << 32) + 3, 0});  // only the low 32 bits count
    sleep_time_account(timespec64{1, 0});
    EXPECT_EQ(sleep_time_text(), SLEEP_HEADER +
                                     "         0 - 1             1\n"
                                     "         1 - 2             1\n"
                                     "         2 - 4             1\n"
                                     "1073741824 - 2147483648    1\n");
}

hrtimer_restart never_runs(hrtimer*) { return HRTIMER_STOP; }

// Adds one queued timer and an open timer list, so each case starts at offset 0 with a known
// expiry.
struct TimerList : TimeFiles {
    hrtimer t;
    ktime_t expiry = 0;
    void SetUp() override
    {
        TimeFiles::SetUp();
        hrtimer_init(&t, HRTIMER_CLOCK_MONOTONIC, HRTIMER_ABSOLUTE);
        t.callback = never_runs;
        // The counter does not move during setup, so a dump taken before a case advances it shows
        // exactly 50000000 ns left.
        expiry = ktime_get() + 50000000;
        // The 1000 ns range makes the timer print two expiries, expiry and expiry + 1000.
        hrtimer_start_range_ns(&t, expiry, 1000, HRTIMER_ABSOLUTE);
        ASSERT_NE(__seq_open_private(&file, &timer_list_sops, int(sizeof(timer_list_iter))), nullptr);
    }
    void TearDown() override
    {
        seq_release_private(nullptr, &file);
        // The timer must be off its base before the parent sets the timer bases up anew and before
        // the fixture that holds it goes away.
        hrtimer_cancel(&t);
        TimeFiles::TearDown();
    }
};

// Empty lines are kept, since the layout is checked by index, but a final newline adds none:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        v.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

TEST_F(TimerList, LayoutOfTheDump)
{
    // Taken before the read, yet equal to the time in the dump, because the counter stands still.
    ktime_t now = ktime_get();
    std::string text = read();
    std::vector<std::string> l = lines_of(text);
    ASSERT_GT(l.size(), 80u);
    EXPECT_EQ(l[0], "Timer List Version: v0.8");
    EXPECT_EQ(l[1], "HRTIMER_MAX_CLOCK_BASES: 8");
    EXPECT_EQ(l[2], "now at " + std::to_string(now) + " nsecs");
    EXPECT_EQ(l[3], "");
    EXPECT_EQ(l[4], "cpu: 0");

    // Each base: its header, six fields, then its timers.
    const std::regex base_line("  \\.base:       .+");
    int bases = 0;
    for (size_t i = 5; i < l.size(); i++) {
        // The counter is also the index expected next, so a clock missing or out of order stops it
        // short of 8.
        if (l[i] != " clock " + std::to_string(bases) + ":")
            continue;
        EXPECT_TRUE(std::regex_match(l[i + 1], base_line)) << l[i + 1];
        EXPECT_EQ(l[i + 2], "  .index:      " + std::to_string(bases));
        EXPECT_EQ(l[i + 3], "  .resolution: 4000000 nsecs");
        EXPECT_EQ(l[i + 4].rfind("  .get_time:   <", 0), 0u) << l[i + 4];
        EXPECT_EQ(l[i + 5].rfind("  .offset:     ", 0), 0u);
        EXPECT_EQ(l[i + 6], "active timers:");
        // The fixture's timer is on the monotonic clock, index 0, so its two lines are looked for
        // only there.
        if (bases == 0) {
            EXPECT_TRUE(std::regex_match(l[i + 7], std::regex(" #0: <.*>, <.*>, S:01"))) << l[i + 7];
            EXPECT_EQ(l[i + 8], " # expires at " + std::to_string(expiry) + "-" + std::to_string(expiry + 1000) +
                                    " nsecs [in 50000000 to 50001000 nsecs]");
        }
        bases++;
    }
    EXPECT_EQ(bases, 8);

    for (const char* line : {"  .hres_active    : 0", "  .nr_events      : 0", "  .tick_stopped   : 0"})
        EXPECT_NE(std::find(l.begin(), l.end(), line), l.end()) << line;
    const std::regex expires_next("  \\.expires_next   : -?[0-9]+ nsecs");
    EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](const std::string& s) { return std::regex_match(s, expires_next); }));
    EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& s) { return s.rfind("jiffies: ", 0) == 0; }));

    // The tick device comes last.
    auto td = std::find(l.begin(), l.end(), "Tick Device: mode:     " + std::to_string(0));
    // Either mode is accepted; the lines after whichever header was found are then checked.
    auto td1 = std::find(l.begin(), l.end(), "Tick Device: mode:     " + std::to_string(1));
    ASSERT_TRUE(td != l.end() || td1 != l.end());
    auto at = td != l.end() ? td : td1;
    EXPECT_EQ(*(at + 1), "Per CPU device: 0");
    EXPECT_EQ((at + 2)->rfind("Clock Event Device: ", 0), 0u);
}

// A read in pieces gives the same text as one read, and the whole read uses the time taken
// at its first record even when the clock moves between the pieces.
TEST_F(TimerList, OneTimeForAWholeReadInAnyPieces)
{
    std::string whole = read();
    file.f_pos = 0;
    // The next read from offset 0 takes a new time: the clock has not moved, same text.
    EXPECT_EQ(read(7), whole);

    file.f_pos = 0;
    // Stops partway through the dump, after the first record has fixed the time, so that the clock
    // can move before the rest is read.
    std::string first = read(100, 100);
    cycles += 3000;  // 3 ms later
    std::string rest = read(13);
    EXPECT_EQ(first + rest, whole) << "the records after the first keep its time";

    // Going back to offset 0 takes a new time: 3000 cycles are 3000000 ns, which leaves 47000000
    // of the 50000000.
    file.f_pos = 0;
    std::string later = read();
    EXPECT_NE(later, whole);
    EXPECT_NE(later.find("[in 47000000 to 47001000 nsecs]"), std::string::npos);
}

}  // namespace

// The log ring: levels, continuation, dictionaries, wrap-around and truncation, the text
// forms, the buffer-length option and the printk-safe side buffer.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>
#include <varnu/memblock.h>

#include <string>
#include <vector>

#include <varnu/console.h>
#include <varnu/errno.h>
#include <varnu/irq_work.h>
#include <varnu/jiffies.h>
#include <varnu/string.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

#include "../../../kernel/printk/internal.h"
#include "test_clock.h"

using namespace varnu;

using printktest::fake_clock_ns;


namespace {

using stored = host::log_ring_record;

std::vector<stored> ring_records() { return host::log_ring_records(); }

int emit(int level, const char* dict, size_t dictlen, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprintk_emit(0, level, dict, dictlen, fmt, ap);
    va_end(ap);
    return r;
}

class PrintkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        printk_test_reset();
        fake_clock_ns = 0;
    }
    void TearDown() override
    {
        printk_test_reset();
        fake_clock_ns = 0;  // the console cases of this binary stamp with time 0
    }
};

TEST_F(PrintkTest, LevelPrefixesAreParsedAndRemoved)
{
    struct {
        int level;
        const char* text;
        int want_level;
        const char* want_text;
        unsigned want_flags;
    } cases[] = {
        {-1, KERN_ERR "disk error\n", 3, "disk error", LOG_NEWLINE},
        {5, KERN_ERR "explicit wins\n", 5, "explicit wins", LOG_NEWLINE},
        {-1, "no level\n", 4, "no level", LOG_NEWLINE},
        {-1, KERN_INFO KERN_CONT "both\n", 6, "both", LOG_NEWLINE | LOG_CONT},
        {-1, "\001xodd\n", 4, "\001xodd", LOG_NEWLINE},
    };
    for (auto& c : cases) {
        printk_test_reset();
        emit(c.level, nullptr, 0, "%s", c.text);
        auto recs = ring_records();
        ASSERT_EQ(recs.size(), 1u) << c.text;
        EXPECT_EQ(recs[0].text, c.want_text);
        EXPECT_EQ(recs[0].level, c.want_level) << c.text;
        EXPECT_EQ(recs[0].flags, c.want_flags) << c.text;
    }
}

TEST_F(PrintkTest, ContinuationJoinsOneLineOfOneWriter)
{
    printk(KERN_INFO "first half");
    EXPECT_EQ(ring_records().size(), 0u);  // still in the continuation buffer
    printk(KERN_CONT " second half\n");
    auto recs = ring_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "first half second half");
    EXPECT_EQ(recs[0].level, 6);
    EXPECT_TRUE(recs[0].flags & LOG_NEWLINE);

    // A piece from another task is stored on its own before that task's text.
    printk("mine");
    int saved = init_task.pid;
    init_task.pid = 42;
    printk(KERN_CONT "theirs\n");
    init_task.pid = saved;
    recs = ring_records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].text, "mine");
    EXPECT_FALSE(recs[1].flags & LOG_NEWLINE);
    EXPECT_EQ(recs[2].text, "theirs");

    // A new message without the continuation prefix also ends a pending piece.
    printk("partial");
    printk("whole\n");
    recs = ring_records();
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[3].text, "partial");
    EXPECT_EQ(recs[4].text, "whole");
}

// An interrupt's writer is its processor, never the task it interrupted: its pieces join each
// other but not the task's open line, and the task's next piece does not join the interrupt's.
TEST_F(PrintkTest, ContinuationFromInterruptIsNotTheInterruptedTasks)
{
    struct {
        bool first_in_irq;
        bool second_in_irq;
        bool joined;
    } cases[] = {
        {false, true, false},
        {true, false, false},
        {true, true, true},
        {false, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first_in_irq << c.second_in_irq);
        printk_test_reset();
        if (c.first_in_irq)
            preempt_count_add(HARDIRQ_OFFSET);
        printk(KERN_INFO "one");
        if (c.first_in_irq)
            preempt_count_sub(HARDIRQ_OFFSET);
        if (c.second_in_irq)
            preempt_count_add(HARDIRQ_OFFSET);
        printk(KERN_CONT "two\n");
        if (c.second_in_irq)
            preempt_count_sub(HARDIRQ_OFFSET);
        auto recs = ring_records();
        if (c.joined) {
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0].text, "onetwo");
        } else {
            ASSERT_EQ(recs.size(), 2u);
            EXPECT_EQ(recs[0].text, "one");
            EXPECT_FALSE(recs[0].flags & LOG_NEWLINE);
            EXPECT_EQ(recs[1].text, "two");
        }
    }
}

TEST_F(PrintkTest, MessageIsCutTo991Characters)
{
    std::string msg(992, 'x');
    EXPECT_EQ(printk("%s", msg.c_str()), 991);  // unfinished: held as a continuation
    printk("\n");
    auto recs = ring_records();
    ASSERT_GE(recs.size(), 1u);
    EXPECT_EQ(recs[0].text.size(), 991u);
}

TEST_F(PrintkTest, DictionaryIsStoredAndEndsTheLine)
{
    const char dict[] = "SUBSYSTEM=net\0DEVICE=n2";
    emit(-1, dict, sizeof(dict) - 1, "link up");
    auto recs = ring_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "link up");
    EXPECT_EQ(recs[0].dict, std::string(dict, sizeof(dict) - 1));
    EXPECT_TRUE(recs[0].flags & LOG_NEWLINE);

    fake_clock_ns = 0;
    const printk_log_record* r = log_record_at(oldest_idx);
    char buf[256];
    size_t n = record_format_extended(r, 0, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), "4,0,0,-;link up\n SUBSYSTEM=net\n DEVICE=n2\n");
}

TEST_F(PrintkTest, RingWrapsWithMarkerAndDropsOldest)
{
    // 200-character lines give 216-byte records; 131072 / 216 is not whole, so one record
    // cannot fit before the end and the ring wraps.
    std::string line(200, 'a');
    const int total = 1000;
    for (int i = 0; i < total; i++)
        printk("%05d%s\n", i, line.c_str() + 5);
    EXPECT_EQ(next_seq, u64(total));
    EXPECT_GT(oldest_seq, 0u);
    EXPECT_LT(next_idx, oldest_idx);  // written past the end, back from 0

    // The slot after the last record before the end holds the zeroed wrap header.
    u32 idx = oldest_idx;
    bool saw_marker = false;
    for (u64 seq = oldest_seq; seq != next_seq; seq++) {
        if (reinterpret_cast<printk_log_record*>(log_buf + idx)->rec_len == 0)
            saw_marker = true;
        idx = log_next(idx);
    }
    EXPECT_TRUE(saw_marker);

    auto recs = ring_records();
    ASSERT_EQ(recs.size(), size_t(next_seq - oldest_seq));
    for (size_t i = 0; i < recs.size(); i++) {
        char want[8];
        snprintf(want, sizeof(want), "%05d", int(oldest_seq + i));
        ASSERT_EQ(recs[i].text.substr(0, 5), want) << i;
    }
    // The retained records use almost the whole ring.
    EXPECT_GT(recs.size() * 216, size_t(LOG_BUF_STATIC_LEN - 2 * 216));
}

TEST_F(PrintkTest, RecordLargerThanRingIsTruncated)
{
    alignas(4) static char small[256];
    log_buf = small;
    log_buf_len = sizeof(small);
    const char dict[] = "K=V";
    std::string msg(300, 'z');
    emit(-1, dict, 3, "%s\n", msg.c_str());
    auto recs = ring_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, std::string(64, 'z') + "<truncated>");
    EXPECT_EQ(recs[0].dict, "");
}

TEST_F(PrintkTest, TextFormHasPrefixOnEveryLine)
{
    fake_clock_ns = 1500000000ull + 123456789ull;  // 1.623456789 s
    emit(6, nullptr, 0, "one\ntwo\n");
    const printk_log_record* r = log_record_at(oldest_idx);
    char buf[128];
    size_t n = record_format_text(r, true, true, buf, sizeof(buf));
    std::string want = "<6>[    1.623456] one\n<6>[    1.623456] two\n";
    EXPECT_EQ(std::string(buf, n), want);
    EXPECT_EQ(record_format_text(r, true, true, nullptr, 0), want.size());
    // A line that does not fit whole is left out.
    n = record_format_text(r, true, true, buf, 30);
    EXPECT_EQ(std::string(buf, n), "<6>[    1.623456] one\n");
    n = record_format_text(r, false, false, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), "one\ntwo\n");
}

TEST_F(PrintkTest, LogBufLenOption)
{
    EXPECT_EQ(log_buf_len_option(nullptr), -EINVAL);

    std::string out;
    host::console_capture capture(&out);

    char not_larger[] = "100000";  // rounds up to 131072: the static buffer already
    EXPECT_EQ(log_buf_len_option(not_larger), 0);
    log_buf_setup(0);
    EXPECT_EQ(log_buf_len, LOG_BUF_STATIC_LEN);
    EXPECT_EQ(out.find("log_buf_len"), std::string::npos) << out;

    // Without boot memory for it, the wanted (rounded) size is reported and the static
    // buffer stays. (The buffer is set up at boot, before the slab: boot memory is the only
    // source, and here it has none.)
    memblock_boot_state_restore();
    host::slab_available = false;
    char three_m[] = "3M";
    EXPECT_EQ(log_buf_len_option(three_m), 0);
    log_buf_setup(0);
    host::slab_available = true;
    EXPECT_NE(out.find("printk: log_buf_len: 4194304 bytes not available\n"), std::string::npos)
        << out;
    EXPECT_EQ(log_buf_len, LOG_BUF_STATIC_LEN);

    char huge[] = "3G";
    EXPECT_EQ(log_buf_len_option(huge), 0);
    EXPECT_NE(out.find("printk: log_buf over 2G is not supported.\n"), std::string::npos);
}

TEST_F(PrintkTest, TimedRatelimitCountsJiffies)
{
    // The tick count, not the records' clock, measures the interval.
    unsigned long saved = jiffies;
    fake_clock_ns = 0;
    unsigned long word = 0;
    jiffies = 1000;
    EXPECT_TRUE(printk_timed_ratelimit(&word, 1000));
    EXPECT_EQ(word, 1000u);
    EXPECT_FALSE(printk_timed_ratelimit(&word, 1000));
    jiffies += 250;  // exactly the interval at 250 Hz: not more than it
    fake_clock_ns = 10000000000ull;
    EXPECT_FALSE(printk_timed_ratelimit(&word, 1000));
    jiffies += 1;
    EXPECT_TRUE(printk_timed_ratelimit(&word, 1000));
    EXPECT_EQ(word, 1251u);

    // Across the wrap of the counter.
    word = ~0ul - 10;
    jiffies = 5;
    EXPECT_FALSE(printk_timed_ratelimit(&word, 100));
    jiffies = 20;
    EXPECT_TRUE(printk_timed_ratelimit(&word, 40));
    jiffies = saved;
}

// The tick's run of interrupt work.
void tick_irq_work()
{
    irq_save_guard irq;
    irq_work_tick();
}

// The interrupt that a raised (not lazy) work item asks for; it runs both lists.
void raised_irq_work()
{
    irq_save_guard irq;
    irq_work_run();
}

TEST_F(PrintkTest, PrintkFromConsoleWaitsInSafeBufferForInterruptWork)
{
    log_buf_setup(0);  // printk_ready: the flush may be queued
    raised_irq_work();   // nothing left from before
    static int depth;
    depth = 0;  // static for the capture-less callback; each run starts at 0
    static console nested = {};
    strcpy(nested.name, "nest");
    nested.flags = CONSOLE_ENABLED;
    nested.write = [](console*, const char* text, unsigned len) {
        if (std::string(text, len).find("outer") != std::string::npos && depth++ == 0)
            printk(KERN_ERR "inner %d\n", 7);
    };
    register_console(&nested);
    auto has_inner = [] {
        for (auto& r : ring_records())
            if (r.text == "inner 7")
                return r.level == 3;
        return false;
    };
    printk("outer\n");
    EXPECT_EQ(depth, 1);
    // Not stored from inside the printing code, and not by the next message either: the
    // flush is interrupt work.
    EXPECT_FALSE(has_inner());
    printk("another\n");
    EXPECT_FALSE(has_inner());
    EXPECT_TRUE(irq_work_needs_cpu());
    raised_irq_work();
    EXPECT_TRUE(has_inner());
    EXPECT_FALSE(irq_work_needs_cpu());
    unregister_console(&nested);
}

TEST_F(PrintkTest, DeferredOutputReachesConsolesFromTheTick)
{
    log_buf_setup(0);
    tick_irq_work();
    std::string out;
    host::console_capture capture(&out);
    printk_deferred_output(KERN_INFO "from the scheduler\n");
    ASSERT_FALSE(ring_records().empty());
    EXPECT_EQ(ring_records().back().text, "from the scheduler");
    EXPECT_EQ(out, "");  // the caller may hold scheduler locks: no console output now
    tick_irq_work();
    EXPECT_EQ(out, "from the scheduler\n");
}

TEST_F(PrintkTest, SuppressedAfterPanicStoresNothing)
{
    printk_suppressed = 1;
    EXPECT_EQ(printk("lost\n"), 0);
    EXPECT_EQ(next_seq, 0u);
}

}  // namespace

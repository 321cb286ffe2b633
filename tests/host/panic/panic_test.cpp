// Panic, taint and the WARN and BUG reports, read through a test console; exception-table
// sorting and search; kernel text ranges.
#include <gtest/gtest.h>

#include <host_machine.h>
#include <host_console.h>
#include <host_random.h>
#include <varnu/start.h>

#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>

#include <varnu/bug.h>
#include <varnu/console.h>
#include <varnu/extable.h>
#include <varnu/panic.h>
#include <varnu/irqflags.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/reboot.h>
#include <varnu/string.h>

#include "../../../kernel/printk/internal.h"

using namespace varnu;

// The machine restart that panic ends in: the test process ends with status 0 and a line on
// standard error that says whether the panic had interrupts masked, as it must have.
[[noreturn]] static void restart_and_report(char* cmd)
{
    fputs(irqs_disabled() ? "restarted with interrupts off\n" : "restarted with interrupts on\n", stderr);
    _exit(0);
}

namespace {

std::string out;
std::optional<host::console_capture> capture;

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        taint_mask = 0;
        panic_on_warn = 0;
        out.clear();
        capture.emplace(&out, 7, host::capture_log::fresh);
        host::machine_restart_hook = restart_and_report;
    }
    void TearDown() override
    {
        host::machine_restart_hook = nullptr;
        capture.reset();
    }
};

// Splits the captured text into lines.
std::vector<std::string> lines()
{
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '\n') {
            v.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    }
    return v;
}

TEST_F(ReportTest, TaintString)
{
    EXPECT_STREQ(taint_flags_string(), "Not tainted");
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
    add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
    EXPECT_STREQ(taint_flags_string(), "Tainted: G        W  O     ");
    EXPECT_EQ(test_taint(TAINT_WARN), 1);
    EXPECT_EQ(test_taint(TAINT_DIE), 0);
    taint_mask = 0x3ffff;
    EXPECT_STREQ(taint_flags_string(), "Tainted: PFSRMBUDAWCIOELKXT");
}

int warn_line;
void warn_site(bool cond)
{
    // clang-format off
    warn_line = __LINE__; WARN_ON(cond);
    // clang-format on
}

TEST_F(ReportTest, WarnOnReportForm)
{
    warn_site(false);
    EXPECT_EQ(out, "");
    warn_site(true);
    auto l = lines();
    ASSERT_GE(l.size(), 6u) << out;
    EXPECT_EQ(l[0], "------------[ cut here ]------------");
    std::string at = "WARNING: CPU: 0 PID: 0 at " + std::string(__FILE__) + ":" +
                     std::to_string(warn_line) + " ";
    EXPECT_EQ(l[1].substr(0, at.size()), at) << l[1];
    EXPECT_EQ(l[2], "Modules linked in:");
    // The taint is recorded after the report, so the banner still shows none.
    EXPECT_EQ(l[3].substr(0, 39), "CPU: 0 PID: 0 Comm: swapper Not tainted");
    EXPECT_EQ(l[4], "Call Trace:");
    EXPECT_EQ(l.back().substr(0, 14), "---[ end trace");
    EXPECT_EQ(l.back().size(), std::string("---[ end trace 0123456789abcdef ]---").size());
    EXPECT_EQ(test_taint(TAINT_WARN), 1);
}

TEST_F(ReportTest, WarnWithMessagePrintsOneCutLine)
{
    WARN(true, "value %d out of range\n", 17);
    auto l = lines();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "------------[ cut here ]------------");
    EXPECT_EQ(l[1], "value 17 out of range");
    EXPECT_EQ(l[2].substr(0, 24), "WARNING: CPU: 0 PID: 0 a");
    size_t cuts = 0;
    for (auto& s : l)
        cuts += s == "------------[ cut here ]------------";
    EXPECT_EQ(cuts, 1u);
}

void once_site()
{
    WARN_ON_ONCE(true);
}

TEST_F(ReportTest, WarnOnceWarnsOnceUntilCleared)
{
    once_site();
    EXPECT_NE(out.find("WARNING:"), std::string::npos);
    out.clear();
    once_site();
    EXPECT_EQ(out, "");
    bug_entries_clear_once();
    once_site();
    EXPECT_NE(out.find("WARNING:"), std::string::npos);
}

TEST_F(ReportTest, BugReportForms)
{
    bug_entry with_file = {0x1000, "mm/page_alloc.cpp", 321, 0};
    EXPECT_EQ(bug_report_entry(&with_file, 0x1000, nullptr), BUG_TRAP_TYPE_BUG);
    EXPECT_EQ(out, "------------[ cut here ]------------\nkernel BUG at mm/page_alloc.cpp:321!\n");

    out.clear();
    bug_entry no_cut = {0x1004, nullptr, 0, BUGFLAG_NO_CUT_HERE};
    EXPECT_EQ(bug_report_entry(&no_cut, 0x1004, nullptr), BUG_TRAP_TYPE_BUG);
    EXPECT_EQ(out.substr(0, 10), "Kernel BUG");
    EXPECT_NE(out.find(" [verbose debug info unavailable]\n"), std::string::npos);

    // A warning entry carries its taint flag in the high byte.
    out.clear();
    bug_entry warn = {0x1008, "fs/buffer.cpp", 9, u16(BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_CRAP))};
    EXPECT_EQ(bug_report_entry(&warn, 0x1008, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_NE(out.find("WARNING: CPU: 0 PID: 0 at fs/buffer.cpp:9 "), std::string::npos);
    EXPECT_EQ(test_taint(TAINT_CRAP), 1);
    EXPECT_EQ(test_taint(TAINT_WARN), 0);
}

TEST_F(ReportTest, TrapOutsideTheTableIsNotABug)
{
    EXPECT_EQ(bug_report(0x12345678, nullptr), BUG_TRAP_TYPE_NONE);
    EXPECT_EQ(out, "");
}

TEST_F(ReportTest, EndMarkerIdentifiersCount)
{
    oops_end_marker();
    oops_end_marker();
    unsigned long long a = 0, b = 0;
    // The first draw may be preceded by the random generator's notice that it is not seeded.
    size_t at = out.find("---[ end trace");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(sscanf(out.c_str() + at, "---[ end trace %llx ]---\n---[ end trace %llx ]---", &a, &b), 2)
        << out;
    EXPECT_EQ(b, a + 1);
}

TEST_F(ReportTest, OopsOption)
{
    char panic_word[] = "panic", other[] = "other";
    EXPECT_EQ(panic_on_oops, 1) << "an oops panics by default";
    panic_on_oops = 0;
    EXPECT_EQ(oops_option(nullptr), -EINVAL);
    EXPECT_EQ(oops_option(other), 0);
    EXPECT_EQ(panic_on_oops, 0);
    EXPECT_EQ(oops_option(panic_word), 0);
    EXPECT_EQ(panic_on_oops, 1);
}

using ReportDeathTest = ReportTest;

TEST_F(ReportDeathTest, PanicPrintsItsFormAndRestarts)
{
    EXPECT_EXIT(
        {
            capture->echo_to_stderr();
            local_irq_enable();
            panic("out of %s\n", "luck");
        },
        ::testing::ExitedWithCode(0),
        "Kernel panic - not syncing: out of luck\n(.|\n)*Rebooting in 1 seconds..\n"
        "restarted with interrupts off\n");
}

// panic_print's bits 0 and 1 add the task list and the memory summary to the report.
TEST_F(ReportDeathTest, PanicPrintAddsTheTasksAndTheMemorySummary)
{
    EXPECT_EXIT(
        {
            capture->echo_to_stderr();
            panic_print = 3;
            panic("with the lists\n");
        },
        ::testing::ExitedWithCode(0),
        "Kernel panic - not syncing: with the lists\n(.|\n)*  task +PC stack +pid father\n(.|\n)*Mem-Info:\n"
        "(.|\n)*Rebooting in 1 seconds..\n");
}

// The panic chain runs between the report and the reboot, highest priority first, each
// listener getting the event 0 and the message without its newline.
int panic_heard_late(notifier_block*, unsigned long ev, void* msg)
{
    fprintf(stderr, "late %lu [%s]\n", ev, static_cast<char*>(msg));
    return NOTIFY_DONE;
}
int panic_heard_early(notifier_block*, unsigned long ev, void* msg)
{
    fprintf(stderr, "early %lu [%s]\n", ev, static_cast<char*>(msg));
    return NOTIFY_OK;
}
notifier_block panic_late = {panic_heard_late, nullptr, 0};
notifier_block panic_early = {panic_heard_early, nullptr, 10};

TEST_F(ReportDeathTest, PanicCallsItsNotifiersInPriorityOrder)
{
    EXPECT_EXIT(
        {
            (void)atomic_notifier_chain_register(&panic_notifier_list, &panic_late);
            (void)atomic_notifier_chain_register(&panic_notifier_list, &panic_early);
            panic("doomed %d\n", 7);
        },
        ::testing::ExitedWithCode(0),
        "early 0 \\[doomed 7\\]\nlate 0 \\[doomed 7\\]\n(.|\n)*restarted with interrupts off\n");
}

// The first identifier is drawn from the random generator, the later ones count up from it.
// Run in a fresh process, so that no earlier case has drawn it already.
TEST_F(ReportDeathTest, FirstOopsIdentifierComesFromTheRandomGenerator)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            capture->echo_to_stderr();
            const u64 drawn = 0x0123456789abcdefull;
            random_test_queue(&drawn, sizeof(drawn));
            oops_end_marker();
            oops_end_marker();
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "---\\[ end trace 0123456789abcdef \\]---\n---\\[ end trace 0123456789abcdf0 \\]---\n");
}

TEST_F(ReportDeathTest, WarningWithPanicOnWarnPanicsWithoutTaint)
{
    EXPECT_EXIT(
        {
            capture->echo_to_stderr();
            panic_on_warn = 1;
            WARN_ON(true);
        },
        ::testing::ExitedWithCode(0), "Kernel panic - not syncing: panic_on_warn set ...\n");
}

// ---- exception tables ---------------------------------------------------------------------

TEST(ExtableTest, SortedTableFindsEveryFixup)
{
    static char code[64];  // stands for instructions and their fix-ups
    constexpr int N = 16;
    static exception_table_entry table[N];
    auto set = [](exception_table_entry* e, unsigned long insn, unsigned long fixup) {
        e->insn = s32(long(insn) - long(reinterpret_cast<unsigned long>(&e->insn)));
        e->fixup = s32(long(fixup) - long(reinterpret_cast<unsigned long>(&e->fixup)));
    };
    // Reverse order: entry i names instruction N-1-i, whose fix-up is 2 bytes further on.
    for (int i = 0; i < N; i++) {
        unsigned long insn = reinterpret_cast<unsigned long>(&code[4 * (N - 1 - i)]);
        set(&table[i], insn, insn + 2);
    }
    exception_table_sort(table, table + N);
    for (int i = 0; i + 1 < N; i++)
        EXPECT_LT(ex_insn_addr(&table[i]), ex_insn_addr(&table[i + 1]));
    for (int k = 0; k < N; k++) {
        unsigned long insn = reinterpret_cast<unsigned long>(&code[4 * k]);
        const exception_table_entry* e = exception_table_search(table, N, insn);
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(ex_insn_addr(e), insn);
        EXPECT_EQ(ex_fixup_addr(e), insn + 2);
        EXPECT_EQ(exception_table_search(table, N, insn + 1), nullptr);
    }
    // The host has no kernel table and no modules: nothing is found.
    EXPECT_EQ(search_exception_tables(reinterpret_cast<unsigned long>(&code[0])), nullptr);
}

}  // namespace

namespace {

TEST(KernelTextTest, StartupTextCountsOnlyWhileBooting)
{
    kernel_text_ranges_set({0x1000, 0x2000, 0x8000, 0x9000});
    struct {
        unsigned long addr;
        int state;
        int core, any, or_init;
    } cases[] = {
        {0x1000, 2, 1, 1, 1}, {0x1fff, 0, 1, 1, 1}, {0x2000, 0, 0, 0, 0},
        {0x8000, 0, 1, 1, 1}, {0x8800, 1, 1, 1, 1}, {0x8800, 2, 0, 0, 1},
        {0x9000, 0, 0, 0, 0}, {0x0fff, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        system_state = c.state;
        EXPECT_EQ(kernel_text_core_contains(c.addr), c.core) << std::hex << c.addr;
        EXPECT_EQ(kernel_text_address_any(c.addr), c.any) << std::hex << c.addr;
        EXPECT_EQ(kernel_text_or_init_address(c.addr), c.or_init) << std::hex << c.addr;
    }
    system_state = 0;
}

}  // namespace

// SysRq: which keys run under which enable mask, the help line, the log level the messages
// print at, the key table's registration rules and the /proc trigger's write.
#include <gtest/gtest.h>

#include <string>

#include <host_console.h>
#include <host_uaccess.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>
#include <varnu/sysrq.h>
#include <varnu/workqueue.h>

namespace {

using namespace varnu;
using host::console_capture;

struct Sysrq : ::testing::Test {
    void SetUp() override
    {
        workqueue_host_setup();
        saved_loglevel = console_loglevel;
        sysrq_mask = SYSRQ_DEFAULT_ENABLE;
        sysrq_always_enabled = false;
    }
    void TearDown() override
    {
        // What a key queued (the emergency sync) runs before the next case.
        workqueue_host_run_pending();
        sysrq_mask = SYSRQ_DEFAULT_ENABLE;
        sysrq_always_enabled = false;
        console_loglevel = saved_loglevel;
    }
    int saved_loglevel;
};

// Keys whose handlers are harmless on the host: 'p' shows registers only inside an
// interrupt, 's' queues the emergency sync, 'q' prints the timer list.
struct mask_case {
    const char* name;
    int mask;
    bool always;
    char key;
    const char* expect;  // the text printed, "" for nothing
};

const mask_case mask_cases[] = {
    {"sync_bit_admits_sync", 0x10, false, 's', "sysrq: Emergency Sync\n"},
    {"sync_bit_refuses_reboot", 0x10, false, 'b', "sysrq: This sysrq operation is disabled.\n"},
    {"dump_bit_admits_regs", 0x08, false, 'p', "sysrq: Show Regs\n"},
    {"off_runs_nothing", 0, false, 'p', ""},
    {"off_prints_no_help_either", 0, false, 'h', ""},
    {"always_enabled_overrides_off", 0, true, 'p', "sysrq: Show Regs\n"},
    {"always_enabled_admits_maskless_key", 0, true, 'q', "sysrq: Show clockevent devices & pending hrtimers (no others)\n"},
    {"maskless_key_needs_all", 0x1fe, false, 'q', "sysrq: This sysrq operation is disabled.\n"},
    {"all_admits_maskless_key", 1, false, 'q', "sysrq: Show clockevent devices & pending hrtimers (no others)\n"},
};

class SysrqMask : public Sysrq, public ::testing::WithParamInterface<mask_case> {};

TEST_P(SysrqMask, handle_sysrq_checks_the_mask)
{
    const mask_case& c = GetParam();
    sysrq_mask = c.mask;
    sysrq_always_enabled = c.always;
    console_capture log;
    handle_sysrq(c.key);
    // Only the first line is the verdict; a service that is missing says so after it.
    std::string first = log.text().substr(0, log.text().find('\n') + 1);
    EXPECT_EQ(first, c.expect);
}

INSTANTIATE_TEST_SUITE_P(Cases, SysrqMask, ::testing::ValuesIn(mask_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys may come with interrupts disabled: the sync is only queued there, and runs later.
TEST_F(Sysrq, sync_key_queues_the_emergency_sync)
{
    console_capture log;
    local_irq_disable();
    handle_sysrq('s');
    EXPECT_TRUE(irqs_disabled());
    local_irq_enable();
    EXPECT_EQ(log.text(), "sysrq: Emergency Sync\n");
    workqueue_host_run_pending();
    EXPECT_EQ(log.text(), "sysrq: Emergency Sync\nEmergency Sync complete\n");
}

TEST_F(Sysrq, trigger_ignores_the_mask)
{
    sysrq_mask = 0x10;
    console_capture log;
    const char key[] = "p\n";
    EXPECT_EQ(sysrq_trigger_write(nullptr, key, 2, nullptr), 2);
    EXPECT_EQ(log.text(), "sysrq: Show Regs\n");
}

TEST_F(Sysrq, key_without_command_prints_each_help_text_once)
{
    console_capture log;
    EXPECT_EQ(sysrq_trigger_write(nullptr, "h", 1, nullptr), 1);
    EXPECT_EQ(log.text(),
              "sysrq: HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) memory-full-oom-kill(f) "
              "kill-all-tasks(i) thaw-filesystems(j) show-memory-usage(m) nice-all-RT-tasks(n) "
              "show-registers(p) show-all-timers(q) sync(s) show-task-states(t) unmount(u) "
              "show-blocked-tasks(w) \n");
    // Upper case and punctuation have no slot either.
    log.clear();
    sysrq_run_key('B', false);
    EXPECT_EQ(log.text().rfind("sysrq: HELP : ", 0), 0u);
}

TEST_F(Sysrq, loglevel_key_is_heard_at_any_level_and_then_applies)
{
    console_capture log;
    console_loglevel = 1;  // the messages below are info level: only the raise shows them
    EXPECT_EQ(sysrq_trigger_write(nullptr, "0", 1, nullptr), 1);
    EXPECT_EQ(console_loglevel, 0);
    EXPECT_EQ(log.text(), "sysrq: Changing Loglevel\nsysrq: Loglevel set to 0\n");
    sysrq_run_key('9', false);
    EXPECT_EQ(console_loglevel, 9);
}

TEST_F(Sysrq, a_refused_key_leaves_the_log_level)
{
    sysrq_mask = 0x10;
    console_capture log;
    console_loglevel = 3;
    handle_sysrq('5');
    EXPECT_EQ(console_loglevel, 3);
    EXPECT_TRUE(log.has("sysrq: This sysrq operation is disabled.\n"));
}

int key_runs;
void count_key(int) { key_runs++; }

TEST_F(Sysrq, key_registration_needs_the_expected_occupant)
{
    const sysrq_action mine = {count_key, "mine(k)", "Mine", SYSRQ_ENABLE_LOG};
    const sysrq_action other = {count_key, "other(k)", "Other", SYSRQ_ENABLE_LOG};
    EXPECT_EQ(register_sysrq_key('k', &mine), 0);
    EXPECT_EQ(sysrq_get_key_op('k'), &mine);
    EXPECT_EQ(register_sysrq_key('k', &other), -1);
    EXPECT_EQ(unregister_sysrq_key('k', &other), -1);
    EXPECT_EQ(sysrq_get_key_op('k'), &mine);
    {
        // The new key runs through the mask like the built-in ones.
        sysrq_mask = SYSRQ_ENABLE_LOG;
        key_runs = 0;
        console_capture log;
        handle_sysrq('k');
        EXPECT_EQ(key_runs, 1);
        EXPECT_TRUE(log.has("sysrq: Mine\n"));
    }
    EXPECT_EQ(unregister_sysrq_key('k', &mine), 0);
    EXPECT_EQ(sysrq_get_key_op('k'), nullptr);
    EXPECT_EQ(register_sysrq_key('k', &other), 0);
    EXPECT_EQ(unregister_sysrq_key('k', &other), 0);
    // Keys without a slot: registering has nothing to replace, unregistering nothing to find.
    EXPECT_EQ(register_sysrq_key('K', &mine), 0);
    EXPECT_EQ(unregister_sysrq_key('K', &mine), -1);
    EXPECT_EQ(sysrq_get_key_op('K'), nullptr);
}

TEST_F(Sysrq, trigger_write_errors)
{
    console_capture log;
    EXPECT_EQ(sysrq_trigger_write(nullptr, "", 0, nullptr), 0);
    static const char bad[4] = "p";
    host::user_unreadable = bad;
    host::user_unreadable_len = sizeof(bad);
    EXPECT_EQ(sysrq_trigger_write(nullptr, bad, 1, nullptr), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
    EXPECT_EQ(log.text(), "");
}

// 'f' asks the OOM killer for a forced kill from a worker; with no process to choose it says
// that nothing was done.
TEST_F(Sysrq, oom_key_runs_the_killer_from_a_worker)
{
    workqueue_host_setup();
    console_capture log;
    EXPECT_EQ(sysrq_trigger_write(nullptr, "f", 1, nullptr), 1);
    EXPECT_EQ(log.text(), "sysrq: Manual OOM execution\n") << "nothing before the worker runs";
    workqueue_host_run_pending();
    EXPECT_NE(log.text().find("sysrq: OOM request ignored. No task eligible\n"), std::string::npos) << log.text();
}

TEST_F(Sysrq, boot_option_enables_always)
{
    console_capture log;
    EXPECT_EQ(sysrq_always_enabled_option(nullptr), 1);
    EXPECT_TRUE(sysrq_always_enabled);
    EXPECT_EQ(log.text(), "sysrq: sysrq always enabled.\n");
    EXPECT_EQ(sysrq_set_enable_mask(0), 0);
    EXPECT_EQ(sysrq_mask, 0);
}

}  // namespace

// The reboot system call's checks and commands, the "reboot=" option, the restart-handler
// chain and the orderly requests. The machine operations end the test process (death tests)
// after printing what reached them.
#include <gtest/gtest.h>

#include <host_console.h>
#include <host_cred.h>
#include <host_hooks.h>
#include <host_uaccess.h>
#include <host_sysfs.h>
#include <varnu/start.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/notifier.h>
#include <host_machine.h>
#include <varnu/pid.h>
#include <varnu/reboot.h>
#include <varnu/umh.h>
#include <varnu/workqueue.h>

#include <uapi/varnu/reboot.h>

using namespace varnu;

namespace {
// What the reboot notifier saw, and what was printed: the machine operations print both on
// standard error, where the death tests read them.
std::string machine_note;
std::string out;
}

[[noreturn]] static void restart_note(char* cmd)
{
    fprintf(stderr, "machine restart cmd=%s state=%d%s\n", cmd ? cmd : "(none)", system_state,
            machine_note.c_str());
    fprintf(stderr, "console:\n%s", out.c_str());
    _exit(0);
}
[[noreturn]] static void halt_note()
{
    fprintf(stderr, "machine halt state=%d%s\n", system_state, machine_note.c_str());
    fprintf(stderr, "console:\n%s", out.c_str());
    _exit(0);
}
[[noreturn]] static void power_off_note()
{
    fprintf(stderr, "machine power off state=%d%s\n", system_state, machine_note.c_str());
    fprintf(stderr, "console:\n%s", out.c_str());
    _exit(0);
}

namespace {

// The boot task as a process of the initial PID namespace, with every capability.
class RebootTest : public ::testing::Test {
protected:
    pid* saved_pid = nullptr;
    std::optional<host::console_capture> capture;

    static void SetUpTestSuite()
    {
        // The stops shut the devices down: the device model must exist, as at boot.
        static bool started = [] {
            host_sysfs_setup();
            device_model_init();
            return true;
        }();
        (void)started;
    }

    void SetUp() override
    {
        saved_pid = init_task.thread_pid;
        init_task.thread_pid = &init_struct_pid;
        workqueue_host_setup();  // the orderly requests queue on the system workqueue
        ctrl_alt_del_reboots = 1;
        pm_power_off = nullptr;
        machine_note.clear();
        out.clear();
        capture.emplace(&out, 8, host::capture_log::fresh);
        host::machine_restart_hook = restart_note;
        host::machine_halt_hook = halt_note;
        host::machine_power_off_hook = power_off_note;
    }
    void TearDown() override
    {
        host::machine_restart_hook = nullptr;
        host::machine_halt_hook = nullptr;
        host::machine_power_off_hook = nullptr;
        capture.reset();
        init_task.thread_pid = saved_pid;
    }
};

TEST_F(RebootTest, BadMagicOrNoCapabilityChangesNothing)
{
    struct {
        u32 magic1, magic2;
        bool privileged;
        long expected;
    } cases[] = {
        {REBOOT_MAGIC1 ^ 1, REBOOT_MAGIC2, true, -EINVAL},
        {REBOOT_MAGIC1, REBOOT_MAGIC2 + 1, true, -EINVAL},
        {0, 0, true, -EINVAL},
        {REBOOT_MAGIC1, REBOOT_MAGIC2, false, -EPERM},
        {REBOOT_MAGIC1 ^ 1, 0, false, -EPERM},  // the capability is checked first
    };
    for (const auto& c : cases) {
        host::cred_scope creds;
        if (!c.privileged)
            creds.unprivileged();
        // The command would turn the keyboard restart off if it were carried out.
        EXPECT_EQ(sys_reboot(c.magic1, c.magic2, REBOOT_CMD_CAD_OFF, nullptr), c.expected)
            << std::hex << c.magic1 << " " << c.magic2;
        EXPECT_EQ(ctrl_alt_del_reboots, 1);
    }
    EXPECT_EQ(system_state, 0) << "nothing was stopped";
}

TEST_F(RebootTest, KeyboardRestartTogglesAndUnknownCommandsAreRefused)
{
    u32 magic2s[] = {REBOOT_MAGIC2, REBOOT_MAGIC2A, REBOOT_MAGIC2B, REBOOT_MAGIC2C};
    for (u32 m2 : magic2s) {
        EXPECT_EQ(sys_reboot(REBOOT_MAGIC1, m2, REBOOT_CMD_CAD_OFF, nullptr), 0);
        EXPECT_EQ(ctrl_alt_del_reboots, 0);
        EXPECT_EQ(sys_reboot(REBOOT_MAGIC1, m2, REBOOT_CMD_CAD_ON, nullptr), 0);
        EXPECT_EQ(ctrl_alt_del_reboots, 1);
    }
    EXPECT_EQ(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, 0x12345678, nullptr), -EINVAL);
    EXPECT_EQ(ctrl_alt_del_reboots, 1);
}

// The stock C library's reboot() passes these two words, written out here as it has them, so
// that its callers (the toolbox's reboot and poweroff, init's own stop) reach the kernel.
TEST_F(RebootTest, TheCLibrarysMagicWordsAreAccepted)
{
    EXPECT_EQ(sys_reboot(0xfee1dead, 672274793, REBOOT_CMD_CAD_OFF, nullptr), 0);
    EXPECT_EQ(ctrl_alt_del_reboots, 0);
}

int last_event = -1;
std::string last_data;
int note_reboot(notifier_block*, unsigned long event, void* data)
{
    last_event = int(event);
    last_data = data ? static_cast<char*>(data) : "(null)";
    machine_note = " notified=" + std::to_string(last_event) + ":" + last_data;
    return NOTIFY_OK;
}

// Each stop runs the reboot chain with its event, moves the system state, prints its line and
// reaches its machine operation; power-off without a board hook halts instead.
TEST_F(RebootTest, StopCommandsReachTheirMachineOperation)
{
    static notifier_block nb = {note_reboot, nullptr, 0};
    ASSERT_EQ(register_reboot_notifier(&nb), 0);

    EXPECT_EXIT((void)sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART, nullptr),
                ::testing::ExitedWithCode(0), "machine restart cmd=\\(none\\) state=5 notified=1:\\(null\\)");
    char text[] = "recovery";
    EXPECT_EXIT((void)sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART2, text),
                ::testing::ExitedWithCode(0), "machine restart cmd=recovery state=5 notified=1:recovery");
    EXPECT_EXIT((void)sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_HALT, nullptr),
                ::testing::ExitedWithCode(0), "machine halt state=3 notified=2:\\(null\\)");
    EXPECT_EXIT((void)sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, nullptr),
                ::testing::ExitedWithCode(0), "machine halt state=3 notified=2")
        << "no power-off hook: halted instead";
    pm_power_off = [] {};
    EXPECT_EXIT((void)sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, nullptr),
                ::testing::ExitedWithCode(0), "machine power off state=4 notified=3");
    pm_power_off = nullptr;
    EXPECT_EQ(unregister_reboot_notifier(&nb), 0);
    EXPECT_EQ(system_state, 0) << "the stops ran in their own processes";
}

TEST_F(RebootTest, EachStopPrintsItsLine)
{
    EXPECT_EXIT(
        {
            char cmd[] = "bootloader";
            kernel_restart(cmd);
        },
        ::testing::ExitedWithCode(0), "console:\nreboot: Restarting system with command 'bootloader'\n$");
    EXPECT_EXIT(kernel_restart(nullptr), ::testing::ExitedWithCode(0),
                "console:\nreboot: Restarting system\n$");
    EXPECT_EXIT(kernel_halt(), ::testing::ExitedWithCode(0), "console:\nreboot: System halted\n$");
    pm_power_off_prepare = [] { fprintf(stderr, "prepared\n"); };
    EXPECT_EXIT(kernel_power_off(), ::testing::ExitedWithCode(0),
                "prepared\nmachine power off state=4\nconsole:\nreboot: Power down\n$");
    pm_power_off_prepare = nullptr;
    // Panic's restart: straight to the machine, no notifier, no state change.
    EXPECT_EXIT(emergency_restart(), ::testing::ExitedWithCode(0),
                "machine restart cmd=\\(none\\) state=0\nconsole:\n$");
}

TEST_F(RebootTest, RestartCommandTextIsCutAt255AndAFaultIsRefused)
{
    // A text longer than the buffer: the restart gets its first 255 characters.
    static char text[400];
    memset(text, 'x', sizeof(text) - 1);
    std::string expect = "machine restart cmd=" + std::string(255, 'x') + " state";
    EXPECT_EXIT((void)sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART2, text),
                ::testing::ExitedWithCode(0), expect);
    // A text whose end cannot be read faults before anything is stopped.
    static char cut[] = "abcdef";
    host::user_unreadable = cut + 3;
    host::user_unreadable_len = 3;
    EXPECT_EQ(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART2, cut), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
    EXPECT_EQ(system_state, 0);
}

std::string handler_calls;
int handler_a(notifier_block* nb, unsigned long mode, void* cmd)
{
    handler_calls += "a" + std::to_string(mode);
    return NOTIFY_DONE;
}
int handler_b(notifier_block* nb, unsigned long mode, void* cmd)
{
    handler_calls += std::string("b:") + (cmd ? static_cast<char*>(cmd) : "-");
    return NOTIFY_DONE;
}
int handler_stop(notifier_block* nb, unsigned long mode, void* cmd)
{
    handler_calls += "s";
    return NOTIFY_STOP;
}

TEST_F(RebootTest, RestartHandlersRunByPriorityWithTheModeUntilOneStops)
{
    notifier_block a = {handler_a, nullptr, 10};
    notifier_block b = {handler_b, nullptr, 200};
    notifier_block stop = {handler_stop, nullptr, 5};
    notifier_block after = {handler_a, nullptr, 1};
    ASSERT_EQ(register_restart_handler(&a), 0);
    ASSERT_EQ(register_restart_handler(&stop), 0);
    ASSERT_EQ(register_restart_handler(&b), 0);
    ASSERT_EQ(register_restart_handler(&after), 0);
    restart_mode = REBOOT_WARM;
    char cmd[] = "now";
    handler_calls.clear();
    restart_handlers_run(cmd);
    EXPECT_EQ(handler_calls, "b:nowa1s");
    EXPECT_EQ(unregister_restart_handler(&stop), 0);
    EXPECT_EQ(unregister_restart_handler(&stop), -ENOENT);
    handler_calls.clear();
    restart_handlers_run(nullptr);
    EXPECT_EQ(handler_calls, "b:-a1a1");
    for (notifier_block* nb : {&a, &b, &after})
        EXPECT_EQ(unregister_restart_handler(nb), 0);
    restart_mode = REBOOT_COLD;
}

// The option: each item by its first character, "panic_" aiming it at the panic mode.
TEST_F(RebootTest, RebootOptionSetsModesMethodAndRefusesACpuNumber)
{
    struct {
        const char* text;
        reboot_mode mode, panic_mode;
        char method;
        int forced;
        bool cpu_warning;
    } cases[] = {
        {"w", REBOOT_WARM, REBOOT_UNDEFINED, 'a', 0, false},
        {"panic_c", REBOOT_HARD, REBOOT_COLD, 'a', 0, false},
        {"s2", REBOOT_HARD, REBOOT_UNDEFINED, 'a', 0, true},
        {"smp3", REBOOT_HARD, REBOOT_UNDEFINED, 'a', 0, true},
        {"smp0", REBOOT_HARD, REBOOT_UNDEFINED, 'a', 0, false},
        {"s", REBOOT_SOFT, REBOOT_UNDEFINED, 'a', 0, false},
        {"sx", REBOOT_SOFT, REBOOT_UNDEFINED, 'a', 0, false},
        {"g,k,f", REBOOT_GPIO, REBOOT_UNDEFINED, 'k', 1, false},
        {"cold,panic_warm,triple", REBOOT_COLD, REBOOT_WARM, 't', 0, false},
        {"zz,,q", REBOOT_HARD, REBOOT_UNDEFINED, 'a', 0, false},
        {"s99999999999999999999", REBOOT_HARD, REBOOT_UNDEFINED, 'a', 0, true},
        {"", REBOOT_HARD, REBOOT_UNDEFINED, 'a', 0, false},
    };
    for (const auto& c : cases) {
        restart_mode = REBOOT_HARD;
        panic_reboot_mode = REBOOT_UNDEFINED;
        reboot_method = 'a';
        reboot_forced = 0;
        reboot_on_cpu = 0;
        reboot_option_default = 1;
        out.clear();
        std::string text = c.text;
        EXPECT_EQ(reboot_option(text.data()), 1) << c.text;
        EXPECT_EQ(reboot_option_default, 0);
        EXPECT_EQ(restart_mode, c.mode) << c.text;
        EXPECT_EQ(panic_reboot_mode, c.panic_mode) << c.text;
        EXPECT_EQ(reboot_method, c.method) << c.text;
        EXPECT_EQ(reboot_forced, c.forced) << c.text;
        EXPECT_EQ(reboot_on_cpu, 0) << c.text;
        bool warned = out.find("reboot: Ignoring the CPU number in reboot= option. CPU ") !=
                      std::string::npos;
        EXPECT_EQ(warned, c.cpu_warning) << c.text << ": " << out;
    }
    out.clear();
    char s2[] = "s2";
    (void)reboot_option(s2);
    EXPECT_EQ(out, "reboot: Ignoring the CPU number in reboot= option. CPU 2 exceeds possible cpu number 1\n");
    restart_mode = REBOOT_COLD;
    panic_reboot_mode = REBOOT_UNDEFINED;
    reboot_method = 'a';
    reboot_forced = 0;
    reboot_option_default = 1;
}

TEST_F(RebootTest, PanicUsesThePanicModeOnlyWhenOneWasChosen)
{
    restart_mode = REBOOT_WARM;
    panic_reboot_mode = REBOOT_UNDEFINED;
    reboot_mode_for_panic();
    EXPECT_EQ(restart_mode, REBOOT_WARM);
    panic_reboot_mode = REBOOT_COLD;
    reboot_mode_for_panic();
    EXPECT_EQ(restart_mode, REBOOT_COLD);
    panic_reboot_mode = REBOOT_UNDEFINED;
}

// The orderly requests that reach the helper need its worker: tests/host/kwork/orderly_test.cpp.

// The work reads the command when it runs: an empty command is a helper configured away,
// which "starts" without error, so even a forced request does not force the stop.
TEST_F(RebootTest, OrderlyPowerOffRunsTheCurrentCommand)
{
    // In a child of its own: a forced stop would end it with status 0 and its machine line.
    EXPECT_EXIT(
        {
            usermodehelper_enable();
            poweroff_cmd[0] = '\0';
            orderly_poweroff(true);
            workqueue_host_run_pending();
            fprintf(stderr, "not stopped\n");
            _exit(3);
        },
        ::testing::ExitedWithCode(3), "^not stopped\n$");
}

}  // namespace

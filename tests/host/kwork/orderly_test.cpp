// The orderly power-off and reboot requests: their work runs the program through the helper,
// whose request runs on a second worker while the first waits for it. The helper's program
// cannot be started here, so a forced power-off and a reboot fall back to the forced stop.
// The machine operations end the test process (death tests) after printing what reached them.
#include "kwork_fixture.h"

#include <cstdio>
#include <unistd.h>

#include <host_hooks.h>
#include <host_machine.h>

#include <host_sysfs.h>
#include <varnu/device.h>
#include <varnu/start.h>
#include <varnu/pid.h>
#include <varnu/reboot.h>

namespace kworktest {
namespace {

std::string* console_seen;

[[noreturn]] void restart_note(char* cmd)
{
    fprintf(stderr, "machine restart cmd=%s state=%d\nconsole:\n%s", cmd ? cmd : "(none)",
            system_state, console_seen->c_str());
    _exit(0);
}
[[noreturn]] void halt_note()
{
    fprintf(stderr, "machine halt state=%d\nconsole:\n%s", system_state, console_seen->c_str());
    _exit(0);
}
[[noreturn]] void power_off_note()
{
    fprintf(stderr, "machine power off state=%d\nconsole:\n%s", system_state,
            console_seen->c_str());
    _exit(0);
}

class OrderlyTest : public KworkTest {
protected:
    pid* saved_pid = nullptr;

    static void SetUpTestSuite()
    {
        KworkTest::SetUpTestSuite();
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
        KworkTest::SetUp();
        saved_pid = init_task.thread_pid;
        init_task.thread_pid = &init_struct_pid;
        console_seen = &console;
        console.clear();
        host::machine_restart_hook = restart_note;
        host::machine_halt_hook = halt_note;
        host::machine_power_off_hook = power_off_note;
        usermodehelper_enable();
    }
    void TearDown() override
    {
        workqueue_host_run_pending();
        (void)usermodehelper_disable();
        host::machine_restart_hook = nullptr;
        host::machine_halt_hook = nullptr;
        host::machine_power_off_hook = nullptr;
        init_task.thread_pid = saved_pid;
        KworkTest::TearDown();
    }

    // Two workers: the request's work, and the helper request it waits for, whose program
    // cannot be started.
    void run_workers() { run_work_in_kthreads(2, -ENOENT); }
};

TEST_F(OrderlyTest, RequestsForceTheStopWhenTheProgramCannotStart)
{
    // Not forced: nothing more (in a child, which a wrong stop would end with status 0).
    EXPECT_EXIT(
        {
            orderly_poweroff(false);
            run_workers();
            fprintf(stderr, "not stopped\n%s", console.c_str());
            _exit(3);
        },
        // Nothing on the console; the sanitizer's notes on the threads' stacks may come first.
        ::testing::ExitedWithCode(3), "(^|\n)not stopped\n$");

    EXPECT_EXIT(
        {
            orderly_poweroff(true);
            run_workers();
        },
        ::testing::ExitedWithCode(0),
        "machine power off state=4\nconsole:\nreboot: Failed to start orderly shutdown: forcing the issue\n");
    EXPECT_EXIT(
        {
            orderly_reboot();
            run_workers();
        },
        ::testing::ExitedWithCode(0),
        "machine restart cmd=\\(none\\) state=5\nconsole:\nreboot: Failed to start orderly reboot: forcing the issue\n");
}

}  // namespace
}  // namespace kworktest

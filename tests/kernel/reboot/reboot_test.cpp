// The reboot system call on the running e500, as the first process calls it: the capability
// check against the initial PID namespace's user namespace, the magic words, and the
// keyboard-restart commands, which are the only ones that do not stop the machine.
#include "../ktest.h"

#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/reboot.h>

#include <uapi/varnu/reboot.h>

namespace varnu::ktest {

namespace {

void wrong_magic_changes_nothing()
{
    int saved = ctrl_alt_del_reboots;
    ctrl_alt_del_reboots = 1;
    KTEST_EXPECT(sys_reboot(REBOOT_MAGIC1 + 1, REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, nullptr) == -EINVAL);
    KTEST_EXPECT(sys_reboot(REBOOT_MAGIC1, 0, REBOOT_CMD_CAD_OFF, nullptr) == -EINVAL);
    KTEST_EXPECT(ctrl_alt_del_reboots == 1);
    KTEST_EXPECT(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2C, 0x5a5a5a5a, nullptr) == -EINVAL);
    ctrl_alt_del_reboots = saved;
}

void keyboard_restart_toggles()
{
    int saved = ctrl_alt_del_reboots;
    KTEST_EXPECT(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2A, REBOOT_CMD_CAD_OFF, nullptr) == 0);
    KTEST_EXPECT(ctrl_alt_del_reboots == 0);
    KTEST_EXPECT(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2B, REBOOT_CMD_CAD_ON, nullptr) == 0);
    KTEST_EXPECT(ctrl_alt_del_reboots == 1);
    ctrl_alt_del_reboots = saved;
}

}  // namespace

extern const test_case reboot_cases[] = {
    {"reboot: wrong magic changes nothing", wrong_magic_changes_nothing},
    {"reboot: the keyboard restart toggles", keyboard_restart_toggles},
};
extern const unsigned reboot_case_count = ARRAY_SIZE(reboot_cases);

}  // namespace varnu::ktest

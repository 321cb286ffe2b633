// The SoC information helpers and the SoC drivers of the local bus and GPIO on the running
// e500, over the emulated board's tree: the register block and bus frequency come from the soc
// node; the board has no local bus and no GPIO block, so both drivers are registered but bound
// to nothing, and the bank helpers answer that no controller is there.
#include "../ktest.h"

#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/fsl_lbc.h>
#include <varnu/fsl_soc.h>
#include <varnu/platform_device.h>

namespace varnu::ktest {

namespace {

void soc_facts_come_from_the_tree()
{
    KTEST_EXPECT(get_immrbase() == 0xe0000000);
    KTEST_EXPECT(fsl_get_sys_freq() == 400000000);
    KTEST_EXPECT(get_brgfreq() == FSL_SOC_UNKNOWN);  // no baud-rate generators on this board
    KTEST_EXPECT(get_baudrate() == FSL_SOC_UNKNOWN);  // its serial node gives no "current-speed"
    // Read once: a second call gives the same.
    KTEST_EXPECT(fsl_get_sys_freq() == 400000000);
}

void soc_drivers_are_registered_without_devices()
{
    KTEST_EXPECT(driver_find("gpio-mpc8xxx", &platform_bus_type) != nullptr);
    KTEST_EXPECT(driver_find("fsl-lbc", &platform_bus_type) != nullptr);
    KTEST_EXPECT(fsl_lbc_ctrl_dev == nullptr);
    KTEST_EXPECT(fsl_lbc_find(0xe0000000) == -ENODEV);
    lbc_upm upm{};
    KTEST_EXPECT(fsl_upm_find(0xe0000000, &upm) == -ENODEV);
}

}  // namespace

extern const test_case fsl_soc_cases[] = {
    {"soc_facts_come_from_the_tree", soc_facts_come_from_the_tree},
    {"soc_drivers_are_registered_without_devices", soc_drivers_are_registered_without_devices},
};
extern const unsigned fsl_soc_case_count = sizeof(fsl_soc_cases) / sizeof(fsl_soc_cases[0]);

}  // namespace varnu::ktest

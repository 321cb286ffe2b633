// The board's own choices on the running board: the primary PCI host bridge is the tree's one
// controller (the tree has no "isa" node to choose by); a board clock hook becomes an
// "rtc-generic" device whose operations reach the hooks.
#include <asm/machdep.h>
#include <asm/time.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/rtc.h>

#include "../../../arch/powerpc/sysdev/fsl_pci.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

void primary_bridge_is_the_trees_controller()
{
    of_node* pci = of_find_compatible_node(nullptr, nullptr, "fsl,mpc8540-pci");
    KTEST_EXPECT(pci != nullptr);
    KTEST_EXPECT(fsl_primary_bridge_node == pci);
    // A second choice keeps the first.
    fsl_pci_choose_primary();
    KTEST_EXPECT(fsl_primary_bridge_node == pci);
}

int hook_sets = 0;
int hook_set_answer = 0;
void hook_get(rtc_time* tm) { rtc_time64_to_tm(1700000000, tm); }
int hook_set(rtc_time*)
{
    hook_sets++;
    return hook_set_answer;
}

void board_clock_hooks_make_a_generic_clock_device()
{
    auto saved_get = ppc_md.rtc_time_get;
    auto saved_set = ppc_md.rtc_time_set;
    // The built-in boards have no hook: no device.
    KTEST_EXPECT(saved_get == nullptr);
    KTEST_EXPECT(rtc_shim_device_init() == -ENODEV);
    KTEST_EXPECT(bus_find_device_by_name(&platform_bus_type, nullptr, "rtc-generic") == nullptr);

    ppc_md.rtc_time_get = hook_get;
    ppc_md.rtc_time_set = nullptr;
    KTEST_EXPECT(rtc_shim_device_init() == 0);
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, "rtc-generic");
    KTEST_EXPECT(dev != nullptr);
    if (dev) {
        const auto* ops = static_cast<const rtc_ops*>(dev_get_platdata(dev));
        KTEST_EXPECT(ops && ops->read_time && ops->set_time && !ops->read_alarm && !ops->ioctl);
        if (ops && ops->read_time && ops->set_time) {
            rtc_time tm = {};
            KTEST_EXPECT(ops->read_time(dev, &tm) == 0);
            KTEST_EXPECT(rtc_tm_to_time64(&tm) == 1700000000);
            KTEST_EXPECT(ops->set_time(dev, &tm) == -EOPNOTSUPP);  // no set hook
            ppc_md.rtc_time_set = hook_set;
            hook_set_answer = -EIO;
            KTEST_EXPECT(ops->set_time(dev, &tm) == -EOPNOTSUPP);
            hook_set_answer = 0;
            KTEST_EXPECT(ops->set_time(dev, &tm) == 0);
            KTEST_EXPECT(hook_sets == 2);
        }
        put_device(dev);
        platform_device_unregister(to_platform_device(dev));
    }
    ppc_md.rtc_time_get = saved_get;
    ppc_md.rtc_time_set = saved_set;
}

}  // namespace

extern const test_case board_cases[] = {
    {"primary_bridge_is_the_trees_controller", primary_bridge_is_the_trees_controller},
    {"board_clock_hooks_make_a_generic_clock_device", board_clock_hooks_make_a_generic_clock_device},
};
extern const unsigned board_case_count = sizeof(board_cases) / sizeof(board_cases[0]);

}  // namespace varnu::ktest

// The PCI figure of `make bench` (test image, "ktest.pci_bench"): the subsys-level step that
// scans every host bridge, surveys and assigns the resources and adds the functions, as long
// as it took at start-up on the emulator's machine with a bridge and two functions behind it
// added. Under the emulator's `-icount shift=0` a nanosecond is one guest instruction. The
// boot keeps the console quiet, so the figure holds the log records the step writes but not
// the serial line's printing of them.
#include <asm/pci-bridge.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

void pci_subsys_step()
{
    int scanned = 0;
    for (pci_hose* hose : list_entries(&pci_hose_list, &pci_hose::link))
        if (hose->bus)
            scanned++;
    // A figure from a boot that scanned nothing would mean nothing.
    KTEST_EXPECT(scanned > 0);
    KTEST_EXPECT(pci_arch_start_ns > 0);
    printk(KERN_NOTICE "bench: subsys-level PCI step, the default machine and a bridge with two functions: %lld instructions\n",
           static_cast<long long>(pci_arch_start_ns));
}

}  // namespace

extern const test_case pci_bench_cases[] = {
    {"pci_subsys_step", pci_subsys_step},
};
extern const unsigned pci_bench_case_count = sizeof(pci_bench_cases) / sizeof(pci_bench_cases[0]);

}  // namespace varnu::ktest

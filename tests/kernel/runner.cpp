// Runs every in-image suite after the last initcall level and prints
// "kernel tests: N passed, N failed".
#include "ktest.h"
#include "net/simeth.h"
#include "net/cls_testmark.h"
#include "net/cls_testprog.h"
#include "net/act_tact.h"
#include "net/em_testbyte.h"
#include "net/nf_testhook.h"

#include <varnu/init.h>
#include <varnu/start.h>
#include <varnu/string.h>

namespace varnu::ktest {

result* current_result;

extern const test_case library_cases[];
extern const test_case module_reloc_cases[];
extern const unsigned module_reloc_case_count;
extern const test_case modload_cases[];
extern const unsigned modload_case_count;
extern const test_case modwait_cases[];
extern const unsigned modwait_case_count;
extern const unsigned library_case_count;
extern const test_case page_alloc_cases[];
extern const unsigned page_alloc_case_count;
extern const test_case slab_cases[];
extern const test_case skb_cases[];
extern const unsigned skb_case_count;
extern const test_case flow_dissector_cases[];
extern const unsigned flow_dissector_case_count;
// IPsec associations.
extern const test_case xfrm_state_cases[];
extern const unsigned xfrm_state_case_count;
extern const test_case netpath_cases[];
extern const unsigned netpath_case_count;
extern const test_case bh_stress_cases[];
extern const unsigned bh_stress_case_count;
extern const test_case packet_cases[];
extern const unsigned packet_case_count;
extern const test_case qdisc_cases[];
// Classifier framework.
extern const test_case cls_cases[];
extern const unsigned cls_case_count;
extern const unsigned qdisc_case_count;
// Actions on simeth.
extern const test_case act_cases[];
extern const unsigned act_case_count;
// Netfilter logging and queueing, and their benchmark.
extern const test_case netfilter_cases[];
extern const unsigned netfilter_case_count;
// IPv4 forwarding through the forward hook point.
extern const test_case forward_cases[];
extern const unsigned forward_case_count;
extern const test_case netfilter_bench_cases[];
extern const unsigned netfilter_bench_case_count;
extern const test_case xfrm_rcv_cases[];
extern const unsigned xfrm_rcv_case_count;
extern const test_case netdev_cases[];
extern const unsigned netdev_case_count;
extern const test_case bpf_cpumap_cases[];
extern const unsigned bpf_cpumap_case_count;
extern const test_case xdp_native_cases[];
extern const unsigned xdp_native_case_count;
extern const test_case bpf_offload_cases[];
extern const unsigned bpf_offload_case_count;
extern const test_case bridge_tunnel_cases[];
extern const unsigned bridge_tunnel_case_count;
extern const test_case ethtool_cases[];
extern const unsigned ethtool_case_count;
// IPsec registries and reinjection.
extern const test_case xfrm_io_cases[];
extern const unsigned xfrm_io_case_count;
// IPsec between namespaces over simeth with the null transform.
extern const test_case ipsec_ns_cases[];
extern const unsigned ipsec_ns_case_count;
extern const test_case qdisc_bench_cases[];
extern const unsigned qdisc_bench_case_count;
extern const unsigned slab_case_count;
extern const test_case percpu_cases[];
extern const unsigned percpu_case_count;
extern const test_case cpu_cases[];
extern const unsigned cpu_case_count;
extern const test_case sysfs_mirror_cases[];
extern const unsigned sysfs_mirror_case_count;
extern const test_case cpu_sysfs_cases[];
extern const unsigned cpu_sysfs_case_count;
extern const test_case device_cases[];
extern const test_case nvmem_cases[];
extern const unsigned nvmem_case_count;
extern const test_case thermal_cases[];
extern const unsigned thermal_case_count;
extern const test_case dma_cases[];
extern const unsigned dma_case_count;
extern const unsigned device_case_count;
extern const test_case firmware_cases[];
extern const unsigned firmware_case_count;
extern const test_case random_cases[];
extern const unsigned random_case_count;
extern const test_case hwrng_cases[];
extern const unsigned hwrng_case_count;
extern const test_case user_entry_cases[];
extern const unsigned user_entry_case_count;
extern const test_case uaccess_cases[];
extern const unsigned uaccess_case_count;
extern const test_case ptrace_regs_cases[];
extern const unsigned ptrace_regs_case_count;
extern const test_case cache_io_cases[];
extern const unsigned cache_io_case_count;
extern const test_case udbg_cases[];
extern const unsigned udbg_case_count;
extern const test_case vmalloc_cases[];
extern const unsigned vmalloc_case_count;
extern const test_case mmu_cases[];
extern const unsigned mmu_case_count;
extern const test_case memsetup_cases[];
extern const unsigned memsetup_case_count;
extern const test_case board_cases[];
extern const unsigned board_case_count;
extern const test_case mpic_timer_cases[];
extern const unsigned mpic_timer_case_count;
extern const test_case mmio_sim_cases[];
extern const unsigned mmio_sim_case_count;
extern const test_case sim_irq_cases[];
extern const unsigned sim_irq_case_count;
extern const test_case etsec_sim_cases[];
extern const unsigned etsec_sim_case_count;
extern const test_case espi_sim_cases[];
extern const unsigned espi_sim_case_count;
extern const test_case etsec_bench_cases[];
extern const unsigned etsec_bench_case_count;
// The PCI host bridges' start-up step.
extern const test_case pci_bench_cases[];
extern const unsigned pci_bench_case_count;
extern const test_case qeic_cases[];
extern const unsigned qeic_case_count;
extern const test_case fault_cases[];
extern const unsigned fault_case_count;
extern const test_case usercopy_cases[];
extern const unsigned usercopy_case_count;
extern const test_case mprotect_cases[];
extern const unsigned mprotect_case_count;
extern const test_case shmem_cases[];
extern const unsigned shmem_case_count;
extern const test_case fadvise_cases[];
extern const unsigned fadvise_case_count;
extern const test_case flash_cases[];
extern const unsigned flash_case_count;
extern const test_case qe_cases[];
extern const unsigned qe_case_count;
extern const test_case block_cases[];
extern const unsigned block_case_count;
extern const test_case extentfs_cases[];
extern const unsigned extentfs_case_count;
extern const test_case disk_cases[];
extern const unsigned disk_case_count;
extern const test_case buffer_cases[];
extern const unsigned buffer_case_count;
extern const test_case buffer_bench_cases[];
extern const unsigned buffer_bench_case_count;
extern const test_case block_bench_cases[];
extern const unsigned block_bench_case_count;
extern const test_case swap_bench_cases[];
extern const unsigned swap_bench_case_count;
extern const test_case bench_cases[];
extern const unsigned bench_case_count;
extern const test_case writeback_bench_cases[];
extern const unsigned writeback_bench_case_count;
extern const test_case writeback_cases[];
extern const unsigned writeback_case_count;
extern const test_case kswapd_cases[];
extern const unsigned kswapd_case_count;
extern const test_case dirty_cases[];
extern const unsigned dirty_case_count;
extern const test_case compaction_cases[];
extern const unsigned compaction_case_count;
extern const test_case bdi_cases[];
extern const unsigned bdi_case_count;
extern const test_case page_lock_cases[];
extern const unsigned page_lock_case_count;
extern const test_case time_cases[];
extern const unsigned time_case_count;
extern const test_case ntp_cases[];
extern const unsigned ntp_case_count;
extern const test_case irq_stack_cases[];
extern const unsigned irq_stack_case_count;
extern const test_case switch_cases[];
extern const unsigned switch_case_count;
extern const test_case softirq_cases[];
extern const unsigned softirq_case_count;
extern const test_case irq_thread_cases[];
extern const test_case irq_percpu_cases[];
extern const unsigned irq_thread_case_count;
extern const unsigned irq_percpu_case_count;
extern const test_case sched_cases[];
extern const unsigned sched_case_count;
extern const test_case rt_dl_cases[];
extern const unsigned rt_dl_case_count;
extern const test_case printk_cases[];
extern const unsigned printk_case_count;
extern const test_case workqueue_cases[];
extern const unsigned workqueue_case_count;
extern const test_case flip_cases[];
extern const unsigned flip_case_count;
extern const test_case kthread_cases[];
extern const test_case keys_cases[];
extern const unsigned keys_case_count;
extern const unsigned kthread_case_count;
extern const test_case uring_cases[];
extern const unsigned uring_case_count;
extern const test_case n_tty_cases[];
extern const unsigned n_tty_case_count;
extern const test_case reboot_cases[];
extern const unsigned reboot_case_count;
extern const test_case namespace_cases[];
extern const unsigned namespace_case_count;
extern const test_case walk_cases[];
extern const unsigned walk_case_count;
extern const test_case u8250_cases[];
extern const unsigned u8250_case_count;
extern const test_case ramfs_cases[];
extern const unsigned ramfs_case_count;
extern const test_case pipe_cases[];
extern const unsigned pipe_case_count;
extern const test_case notify_cases[];
extern const unsigned notify_case_count;
extern const test_case inotify_cases[];
extern const unsigned inotify_case_count;
extern const test_case kernfs_cases[];
extern const unsigned kernfs_case_count;
extern const test_case mount_cases[];
extern const unsigned mount_case_count;
extern const test_case proc_cases[];
extern const unsigned proc_case_count;
extern const test_case sysctl_cases[];
extern const unsigned sysctl_case_count;
extern const test_case sysfs_cases[];
extern const unsigned sysfs_case_count;
extern const test_case signal_cases[];
extern const unsigned signal_case_count;
extern const test_case exec_cases[];
extern const unsigned exec_case_count;
extern const test_case umh_cases[];
extern const unsigned umh_case_count;
extern const test_case serial_cases[];
extern const unsigned serial_case_count;
extern const test_case pty_cases[];
extern const unsigned pty_case_count;
extern const test_case procfs_cases[];
extern const unsigned procfs_case_count;
extern const test_case procpid_cases[];
extern const unsigned procpid_case_count;
extern const test_case procstat_cases[];
extern const unsigned procstat_case_count;
extern const test_case locks_cases[];
extern const unsigned locks_case_count;
extern const test_case epoll_cases[];
extern const unsigned epoll_case_count;
extern const test_case aio_cases[];
extern const unsigned aio_case_count;
extern const test_case emulate_cases[];
extern const unsigned emulate_case_count;
extern const test_case crypto_cases[];
extern const unsigned crypto_case_count;
extern const test_case crypto_bench_cases[];
extern const test_case nand_bench_cases[];
extern const unsigned nand_bench_case_count;
extern const test_case mpic_timer_bench_cases[];
extern const unsigned mpic_timer_bench_case_count;
extern const test_case mtdblock_bench_cases[];
extern const unsigned mtdblock_bench_case_count;
extern const test_case squashfs_bench_cases[];
extern const unsigned squashfs_bench_case_count;
extern const test_case netpath_bench_cases[];
extern const test_case fib_bench_cases[];
extern const test_case forward_bench_cases[];
extern const unsigned forward_bench_case_count;
extern const test_case bpf_array_bench_cases[];
extern const unsigned bpf_array_bench_case_count;
extern const test_case bpf_sysctl_bench_cases[];
extern const unsigned bpf_sysctl_bench_case_count;
extern const test_case bpf_bench_cases[];
extern const unsigned bpf_bench_case_count;
extern const test_case bpf_jit_cases[];
extern const unsigned bpf_jit_case_count;
extern const unsigned fib_bench_case_count;
extern const test_case fib_large_bench_cases[];
extern const unsigned fib_large_bench_case_count;
extern const test_case fib6_file_bench_cases[];
extern const unsigned fib6_file_bench_case_count;
extern const test_case ehash_bench_cases[];
extern const unsigned ehash_bench_case_count;
extern const test_case timer_bench_cases[];
extern const unsigned timer_bench_case_count;
extern const test_case fib6_bench_cases[];
extern const unsigned fib6_bench_case_count;
extern const test_case ipfrag_bench_cases[];
extern const unsigned ipfrag_bench_case_count;
extern const test_case rtnetlink_cases[];
extern const unsigned rtnetlink_case_count;
extern const test_case rtnetlink_bench_cases[];
extern const unsigned rtnetlink_bench_case_count;
extern const unsigned netpath_bench_case_count;
extern const test_case ubi_cases[];
extern const unsigned ubi_case_count;
extern const test_case ubifs_cases[];
extern const unsigned ubifs_case_count;
extern const test_case ubi_bench_cases[];
extern const unsigned ubi_bench_case_count;
extern const test_case ubifs_bench_cases[];
extern const unsigned ubifs_bench_case_count;
extern const test_case jffs2_bench_cases[];
extern const unsigned jffs2_bench_case_count;
extern const unsigned crypto_bench_case_count;
// IPsec policies (tests/kernel/net/xfrm_policy_test.cpp).
extern const test_case xfrm_policy_cases[];
extern const unsigned xfrm_policy_case_count;
extern const test_case xfrm_policy_bench_cases[];
extern const unsigned xfrm_policy_bench_case_count;
// Extended matches.
extern const test_case ematch_cases[];
extern const unsigned ematch_case_count;
// The PCI core's accessors and fixup table.
extern const test_case pci_core_cases[];
extern const unsigned pci_core_case_count;
// PCI window sizing, assignment and slots.
extern const test_case pci_assign_cases[];
extern const unsigned pci_assign_case_count;
// PCI driver binding.
extern const test_case pci_bind_cases[];
extern const unsigned pci_bind_case_count;
// PCI capability searches, power states and enabling.
extern const test_case pci_power_cases[];
extern const unsigned pci_power_case_count;
// PCI saved state, snapshots and link knobs (tests/kernel/pci/reset_test.cpp).
extern const test_case pci_reset_cases[];
extern const unsigned pci_reset_case_count;
// The PCI quirk hooks' records in the linked fixup table (tests/kernel/pci/quirk_test.cpp).
extern const test_case pci_quirk_cases[];
extern const unsigned pci_quirk_case_count;

// The USB host-controller hand-off on the emulator's controllers (tests/kernel/usb).
extern const test_case usb_handoff_cases[];
extern const unsigned usb_handoff_case_count;
// The Book-E watchdog's registers and the watchdog core's worker.
extern const test_case booke_wdt_cases[];
extern const unsigned booke_wdt_case_count;
// The clock class over a test clock (tests/kernel/rtc/rtc_test.cpp).
extern const test_case rtc_cases[];
extern const unsigned rtc_case_count;
// Interrupts of GPIO lines through the core's domain (tests/kernel/gpio/gpio_irq_test.cpp).
extern const test_case gpio_irq_cases[];
extern const unsigned gpio_irq_case_count;
// /sys/class/gpio over the loop-back chips (tests/kernel/gpio/gpio_sysfs_test.cpp).
extern const test_case gpio_sysfs_cases[];
extern const unsigned gpio_sysfs_case_count;
// SoC information and the local bus and GPIO drivers on the board's tree
// (tests/kernel/soc/fsl_soc_test.cpp).
extern const test_case fsl_soc_cases[];
extern const unsigned fsl_soc_case_count;
// The SPI core over a loop-back controller (tests/kernel/spi).
extern const test_case spi_cases[];
extern const unsigned spi_case_count;
// spi_espi: the SPI memory layer and the eSPI driver (tests/kernel/spi/spi_mem_test.cpp).
extern const test_case spi_mem_cases[];
extern const unsigned spi_mem_case_count;
// The I2C core over an in-memory adapter (tests/kernel/i2c/i2c_core_test.cpp).
extern const test_case i2c_core_cases[];
extern const unsigned i2c_core_case_count;
// Generic PHYs over a test controller (tests/kernel/phy, phy_led).
extern const test_case phy_cases[];
extern const unsigned phy_case_count;
// The SoC I2C controller on the emulated board, and its benchmark (tests/kernel/i2c).
extern const test_case mpc_i2c_cases[];
extern const unsigned mpc_i2c_case_count;
extern const test_case mpc_i2c_bench_cases[];
extern const unsigned mpc_i2c_bench_case_count;

namespace {

struct suite {
    const test_case* cases;
    const unsigned* count;
};

const suite suites[] = {
    {library_cases, &library_case_count},
    {page_alloc_cases, &page_alloc_case_count},
    {slab_cases, &slab_case_count},
    {percpu_cases, &percpu_case_count},
    {cpu_cases, &cpu_case_count},
    {cpu_sysfs_cases, &cpu_sysfs_case_count},
    {sysfs_mirror_cases, &sysfs_mirror_case_count},
    {vmalloc_cases, &vmalloc_case_count},
    {device_cases, &device_case_count},
    {nvmem_cases, &nvmem_case_count},
    {thermal_cases, &thermal_case_count},
    {dma_cases, &dma_case_count},
    {firmware_cases, &firmware_case_count},
    {random_cases, &random_case_count},
    {hwrng_cases, &hwrng_case_count},
    {uaccess_cases, &uaccess_case_count},
    {ptrace_regs_cases, &ptrace_regs_case_count},
    {user_entry_cases, &user_entry_case_count},
    {cache_io_cases, &cache_io_case_count},
    {emulate_cases, &emulate_case_count},
    {udbg_cases, &udbg_case_count},
    {mmu_cases, &mmu_case_count},
    {memsetup_cases, &memsetup_case_count},
    {board_cases, &board_case_count},
    {mpic_timer_cases, &mpic_timer_case_count},
    {mmio_sim_cases, &mmio_sim_case_count},
    {sim_irq_cases, &sim_irq_case_count},
    {qeic_cases, &qeic_case_count},
    {fsl_soc_cases, &fsl_soc_case_count},
    {fault_cases, &fault_case_count},
    {usercopy_cases, &usercopy_case_count},
    {mprotect_cases, &mprotect_case_count},
    {page_lock_cases, &page_lock_case_count},
    {shmem_cases, &shmem_case_count},
    {fadvise_cases, &fadvise_case_count},
    {kswapd_cases, &kswapd_case_count},
    {bdi_cases, &bdi_case_count},
    {dirty_cases, &dirty_case_count},
    {compaction_cases, &compaction_case_count},
    {time_cases, &time_case_count},
    {ntp_cases, &ntp_case_count},
    {softirq_cases, &softirq_case_count},
    {irq_thread_cases, &irq_thread_case_count},
    {irq_percpu_cases, &irq_percpu_case_count},
    {sched_cases, &sched_case_count},
    {rt_dl_cases, &rt_dl_case_count},
    {workqueue_cases, &workqueue_case_count},
    {flip_cases, &flip_case_count},
    {switch_cases, &switch_case_count},
    {irq_stack_cases, &irq_stack_case_count},
    {printk_cases, &printk_case_count},
    {kthread_cases, &kthread_case_count},
    {keys_cases, &keys_case_count},
    {walk_cases, &walk_case_count},
    {ramfs_cases, &ramfs_case_count},
    {pipe_cases, &pipe_case_count},
    {notify_cases, &notify_case_count},
    {inotify_cases, &inotify_case_count},
    {kernfs_cases, &kernfs_case_count},
    {mount_cases, &mount_case_count},
    {proc_cases, &proc_case_count},
    {sysctl_cases, &sysctl_case_count},
    {sysfs_cases, &sysfs_case_count},
    {n_tty_cases, &n_tty_case_count},
    {signal_cases, &signal_case_count},
    {exec_cases, &exec_case_count},
    {umh_cases, &umh_case_count},
    {serial_cases, &serial_case_count},
    {u8250_cases, &u8250_case_count},
    {pty_cases, &pty_case_count},
    {procfs_cases, &procfs_case_count},
    {procpid_cases, &procpid_case_count},
    {procstat_cases, &procstat_case_count},
    {locks_cases, &locks_case_count},
    {epoll_cases, &epoll_case_count},
    {uring_cases, &uring_case_count},
    {aio_cases, &aio_case_count},
    {reboot_cases, &reboot_case_count},
    {namespace_cases, &namespace_case_count},
    {module_reloc_cases, &module_reloc_case_count},
    {modload_cases, &modload_case_count},
    {modwait_cases, &modwait_case_count},
    {crypto_cases, &crypto_case_count},
    {skb_cases, &skb_case_count},
    {flow_dissector_cases, &flow_dissector_case_count},
    {xfrm_state_cases, &xfrm_state_case_count},
    {netpath_cases, &netpath_case_count},
    {packet_cases, &packet_case_count},
    {qdisc_cases, &qdisc_case_count},
    {cls_cases, &cls_case_count},
    {act_cases, &act_case_count},
    {netfilter_cases, &netfilter_case_count},
    {forward_cases, &forward_case_count},
    {xfrm_rcv_cases, &xfrm_rcv_case_count},
    {netdev_cases, &netdev_case_count},
    {bpf_cpumap_cases, &bpf_cpumap_case_count},
    {xdp_native_cases, &xdp_native_case_count},
    {bpf_offload_cases, &bpf_offload_case_count},
    {ethtool_cases, &ethtool_case_count},
    {rtnetlink_cases, &rtnetlink_case_count},
    {xfrm_policy_cases, &xfrm_policy_case_count},
    {bridge_tunnel_cases, &bridge_tunnel_case_count},
    {xfrm_io_cases, &xfrm_io_case_count},
    {ipsec_ns_cases, &ipsec_ns_case_count},
    {block_cases, &block_case_count},
    {extentfs_cases, &extentfs_case_count},
    {ematch_cases, &ematch_case_count},
    {pci_assign_cases, &pci_assign_case_count},
    {pci_bind_cases, &pci_bind_case_count},
    {disk_cases, &disk_case_count},
    {buffer_cases, &buffer_case_count},
    {ubi_cases, &ubi_case_count},
    {ubifs_cases, &ubifs_case_count},
    {qe_cases, &qe_case_count},
    {bpf_jit_cases, &bpf_jit_case_count},
    {pci_core_cases, &pci_core_case_count},
    // PCI power and enabling.
    {pci_power_cases, &pci_power_case_count},
    {pci_reset_cases, &pci_reset_case_count},
    {pci_quirk_cases, &pci_quirk_case_count},
    {booke_wdt_cases, &booke_wdt_case_count},
    // The clock class.
    {rtc_cases, &rtc_case_count},
    // Interrupts of GPIO lines.
    {gpio_irq_cases, &gpio_irq_case_count},
    // /sys/class/gpio over the loop-back chips.
    {gpio_sysfs_cases, &gpio_sysfs_case_count},
    // The SPI core.
    {spi_cases, &spi_case_count},
    // spi_espi: the SPI memory layer and the eSPI driver.
    {spi_mem_cases, &spi_mem_case_count},
    // i2c_core
    {i2c_core_cases, &i2c_core_case_count},
    // Generic PHYs (phy_led).
    {phy_cases, &phy_case_count},
};

}  // namespace

}  // namespace varnu::ktest

using namespace varnu;

namespace {

int kernel_tests_run()
{
    unsigned passed = 0, failed = 0;
    // "ktest.bench" on the command line: the benchmark cases of `make bench` alone, which
    // print their figures; "ktest.writeback": the writeback cases alone, which wait tens of
    // seconds of virtual time for the flusher (booted with a counted-instruction clock);
    // "ktest.flash": the flash cases alone, on the RAM flash image the runner loads (--flash);
    // "ktest.qe": the QE case alone, on the tree of the runner's --qe;
    // "ktest.etsec": the eTSEC cases alone, on the controllers of the runner's --sim-etsec;
    // "ktest.etsec_bench": the eTSEC benchmark case alone, on the same controllers;
    // "ktest.espi": the eSPI cases alone, on the controller of the runner's --sim-espi;
    // "ktest.fib6_bench": the IPv6 route lookup's and /proc/net/ipv6_route's benchmark case alone;
    // "ktest.bridge_tunnel": the bridge's VLAN-to-tunnel cases alone;
    // "ktest.bpf_bench": the benchmark cases of the BPF interpreter and of the sysctl hook alone;
    // "ktest.bpf_jit": the classic filter compiler's cases alone;
    // "ktest.xfrm_policy_bench": the output policy lookup's benchmark case alone;
    // "ktest.pci_bench": the PCI start-up step's figure alone, on the bench's PCI topology;
    // "ktest.usb_handoff": the USB hand-off cases alone, on the runner's four USB controllers;
    // "ktest.i2c": the SoC I2C controller's cases alone, with the runner's EEPROM at 0x50;
    // "ktest.bh_stress": the receive softirq against socket calls alone (long, under the
    // counted-instruction clock);
    // "ktest.none": no case, for the shell cases that need only the test image's devices;
    // "ktest.netpath_bench": the data path's and the queueing discipline's figures alone;
    // "ktest.forward_bench": the IPv4 forwarding figure and the forward hook point's case alone;
    // "ktest.lzo_ptp_bench": the lzo figures and the PTP classifier's figure alone;
    // "ktest.skb_ptp_bench": the PTP classifier's and the buffer allocation's figures alone;
    // otherwise every suite but those.
    static const ktest::suite bench_only[] = {{ktest::bench_cases, &ktest::bench_case_count},
                                              {ktest::writeback_bench_cases, &ktest::writeback_bench_case_count},
                                              {ktest::crypto_bench_cases, &ktest::crypto_bench_case_count},
                                              {ktest::nand_bench_cases, &ktest::nand_bench_case_count},
                                              {ktest::mpic_timer_bench_cases, &ktest::mpic_timer_bench_case_count},
                                              {ktest::mtdblock_bench_cases, &ktest::mtdblock_bench_case_count},
                                              {ktest::block_bench_cases, &ktest::block_bench_case_count},
                                              {ktest::buffer_bench_cases, &ktest::buffer_bench_case_count},
                                              {ktest::swap_bench_cases, &ktest::swap_bench_case_count},
                                              {ktest::squashfs_bench_cases, &ktest::squashfs_bench_case_count},
                                              {ktest::qdisc_bench_cases, &ktest::qdisc_bench_case_count},
                                              {ktest::netpath_bench_cases, &ktest::netpath_bench_case_count},
                                              {ktest::netfilter_bench_cases, &ktest::netfilter_bench_case_count},
                                              {ktest::fib_bench_cases, &ktest::fib_bench_case_count},
                                              {ktest::fib6_bench_cases, &ktest::fib6_bench_case_count},
                                              {ktest::ipfrag_bench_cases, &ktest::ipfrag_bench_case_count},
                                              {ktest::forward_bench_cases, &ktest::forward_bench_case_count},
                                              {ktest::bpf_array_bench_cases, &ktest::bpf_array_bench_case_count},
                                              {ktest::bpf_sysctl_bench_cases, &ktest::bpf_sysctl_bench_case_count},
                                              {ktest::bpf_bench_cases, &ktest::bpf_bench_case_count},
                                              {ktest::rtnetlink_bench_cases, &ktest::rtnetlink_bench_case_count},
                                              {ktest::ubi_bench_cases, &ktest::ubi_bench_case_count},
                                              {ktest::ubifs_bench_cases, &ktest::ubifs_bench_case_count},
                                              {ktest::jffs2_bench_cases, &ktest::jffs2_bench_case_count},
                                              {ktest::xfrm_policy_bench_cases, &ktest::xfrm_policy_bench_case_count},
                                              {ktest::mpc_i2c_bench_cases, &ktest::mpc_i2c_bench_case_count},
                                              {ktest::timer_bench_cases, &ktest::timer_bench_case_count},
                                              {ktest::fib_large_bench_cases, &ktest::fib_large_bench_case_count},
                                              {ktest::fib6_file_bench_cases, &ktest::fib6_file_bench_case_count},
                                              {ktest::ehash_bench_cases, &ktest::ehash_bench_case_count}};
    static const ktest::suite bh_stress_only[] = {{ktest::bh_stress_cases, &ktest::bh_stress_case_count}};
    static const ktest::suite writeback_only[] = {{ktest::writeback_cases, &ktest::writeback_case_count}};
    static const ktest::suite flash_only[] = {{ktest::flash_cases, &ktest::flash_case_count}};
    static const ktest::suite qe_only[] = {{ktest::qe_cases, &ktest::qe_case_count}};
    static const ktest::suite etsec_only[] = {{ktest::etsec_sim_cases, &ktest::etsec_sim_case_count}};
    static const ktest::suite espi_only[] = {{ktest::espi_sim_cases, &ktest::espi_sim_case_count}};
    static const ktest::suite etsec_bench_only[] = {{ktest::etsec_bench_cases, &ktest::etsec_bench_case_count}};
    static const ktest::suite fib6_bench_only[] = {{ktest::fib6_bench_cases, &ktest::fib6_bench_case_count}};
    static const ktest::suite bridge_tunnel_only[] = {{ktest::bridge_tunnel_cases, &ktest::bridge_tunnel_case_count}};
    static const ktest::suite bpf_bench_only[] = {{ktest::bpf_bench_cases, &ktest::bpf_bench_case_count},
                                                  {ktest::bpf_sysctl_bench_cases, &ktest::bpf_sysctl_bench_case_count}};
    static const ktest::suite bpf_jit_only[] = {{ktest::bpf_jit_cases, &ktest::bpf_jit_case_count}};
    static const ktest::suite pci_bench_only[] = {{ktest::pci_bench_cases, &ktest::pci_bench_case_count}};
    static const ktest::suite xfrm_policy_bench_only[] = {
        {ktest::xfrm_policy_bench_cases, &ktest::xfrm_policy_bench_case_count}};
    static const ktest::suite usb_handoff_only[] = {{ktest::usb_handoff_cases, &ktest::usb_handoff_case_count}};
    static const ktest::suite i2c_only[] = {{ktest::mpc_i2c_cases, &ktest::mpc_i2c_case_count}};
    static const ktest::suite netpath_bench_only[] = {{ktest::qdisc_bench_cases, &ktest::qdisc_bench_case_count},
                                                      {ktest::netpath_bench_cases, &ktest::netpath_bench_case_count}};
    static const ktest::suite forward_bench_only[] = {{ktest::forward_bench_cases, &ktest::forward_bench_case_count},
                                                      {ktest::forward_cases, &ktest::forward_case_count}};
    // The lzo and PTP classifier figures: their suites, and within them these cases only.
    static const ktest::suite lzo_ptp_bench_only[] = {{ktest::crypto_bench_cases, &ktest::crypto_bench_case_count},
                                                      {ktest::netpath_bench_cases, &ktest::netpath_bench_case_count}};
    static const char* const lzo_ptp_bench_names[] = {"lzo text cost", "PTP classifier cost", nullptr};
    // The PTP classifier and buffer allocation figures: the data path's suite, these two cases.
    static const ktest::suite skb_ptp_bench_only[] = {{ktest::netpath_bench_cases, &ktest::netpath_bench_case_count}};
    static const char* const skb_ptp_bench_names[] = {"PTP classifier cost", "buffer allocation cost", nullptr};
    // Where a switch runs some cases of its suites only: their names, ending in a null.
    const char* const* only_names = nullptr;
    const ktest::suite* first = ktest::suites;
    const ktest::suite* end = ktest::suites + sizeof(ktest::suites) / sizeof(ktest::suites[0]);
    // "ktest.simeth_link": simeth's routing-netlink link type for the shell, registered now.
    if (strstr(boot_command_line, "ktest.simeth_link") && simeth_link_register())
        printk(KERN_ERR "ktest: the simeth link type did not register\n");
    // The test-only classifier kind "testmark", for the in-image filter cases and the shell's
    // filter programs alike: registered on every test-image boot.
    if (testmark_register())
        printk(KERN_ERR "ktest: the testmark classifier did not register\n");
    // The test-only classifier kind "testprog", which runs a traffic-control program given by
    // descriptor: for the shell's filter programs.
    if (testprog_register())
        printk(KERN_ERR "ktest: the testprog classifier did not register\n");
    // The test-only action kind "tact" and match kind "testbyte", for the in-image action
    // cases and the shell's filter programs alike.
    if (tact_register())
        printk(KERN_ERR "ktest: the tact action did not register\n");
    if (testbyte_register())
        printk(KERN_ERR "ktest: the testbyte match did not register\n");
    // The test-only netfilter hooks the shell places through IPv4 socket options.
    if (nftest_register())
        printk(KERN_ERR "ktest: the nftest hooks did not register\n");
    if (strstr(boot_command_line, "ktest.none")) {
        end = first;
    } else if (strstr(boot_command_line, "ktest.skb_ptp_bench")) {
        first = skb_ptp_bench_only;
        end = skb_ptp_bench_only + 1;
        only_names = skb_ptp_bench_names;
    } else if (strstr(boot_command_line, "ktest.lzo_ptp_bench")) {
        first = lzo_ptp_bench_only;
        end = lzo_ptp_bench_only + sizeof(lzo_ptp_bench_only) / sizeof(lzo_ptp_bench_only[0]);
        only_names = lzo_ptp_bench_names;
    } else if (strstr(boot_command_line, "ktest.i2c")) {
        first = i2c_only;
        end = i2c_only + 1;
    } else if (strstr(boot_command_line, "ktest.usb_handoff")) {
        first = usb_handoff_only;
        end = usb_handoff_only + 1;
    } else if (strstr(boot_command_line, "ktest.pci_bench")) {
        first = pci_bench_only;
        end = pci_bench_only + 1;
    } else if (strstr(boot_command_line, "ktest.netpath_bench")) {
        first = netpath_bench_only;
        end = netpath_bench_only + sizeof(netpath_bench_only) / sizeof(netpath_bench_only[0]);
    } else if (strstr(boot_command_line, "ktest.forward_bench")) {
        first = forward_bench_only;
        end = forward_bench_only + sizeof(forward_bench_only) / sizeof(forward_bench_only[0]);
    } else if (strstr(boot_command_line, "ktest.xfrm_policy_bench")) {
        first = xfrm_policy_bench_only;
        end = xfrm_policy_bench_only + 1;
    } else if (strstr(boot_command_line, "ktest.bench")) {
        first = bench_only;
        end = bench_only + sizeof(bench_only) / sizeof(bench_only[0]);
    } else if (strstr(boot_command_line, "ktest.bh_stress")) {
        first = bh_stress_only;
        end = bh_stress_only + 1;
    } else if (strstr(boot_command_line, "ktest.writeback")) {
        first = writeback_only;
        end = writeback_only + 1;
    } else if (strstr(boot_command_line, "ktest.flash")) {
        first = flash_only;
        end = flash_only + 1;
    } else if (strstr(boot_command_line, "ktest.qe")) {
        first = qe_only;
        end = qe_only + 1;
    } else if (strstr(boot_command_line, "ktest.bridge_tunnel")) {
        first = bridge_tunnel_only;
        end = bridge_tunnel_only + 1;
    } else if (strstr(boot_command_line, "ktest.fib6_bench")) {
        first = fib6_bench_only;
        end = fib6_bench_only + 1;
    } else if (strstr(boot_command_line, "ktest.bpf_bench")) {
        first = bpf_bench_only;
        end = bpf_bench_only + sizeof(bpf_bench_only) / sizeof(bpf_bench_only[0]);
    } else if (strstr(boot_command_line, "ktest.bpf_jit")) {
        first = bpf_jit_only;
        end = bpf_jit_only + 1;
    } else if (strstr(boot_command_line, "ktest.etsec_bench")) {
        first = etsec_bench_only;
        end = etsec_bench_only + 1;
    } else if (strstr(boot_command_line, "ktest.etsec")) {
        first = etsec_only;
        end = etsec_only + 1;
    } else if (strstr(boot_command_line, "ktest.espi")) {
        first = espi_only;
        end = espi_only + 1;
    }
    auto chosen = [&](const ktest::test_case& c) {
        if (!only_names)
            return true;
        for (const char* const* n = only_names; *n; n++)
            if (!strcmp(c.name, *n))
                return true;
        return false;
    };
    // Counted before any case runs: a case that breaks the runner's own state (a register the
    // calling convention gives the caller, say) must not end the run early unseen.
    unsigned to_run = 0;
    for (const ktest::suite* sp = first; sp != end; sp++)
        for (unsigned i = 0; i < *sp->count; i++)
            to_run += chosen(sp->cases[i]) ? 1 : 0;
    for (const ktest::suite* sp = first; sp != end; sp++) {
        const ktest::suite& s = *sp;
        for (unsigned i = 0; i < *s.count; i++) {
            const ktest::test_case& c = s.cases[i];
            if (!chosen(c))
                continue;
            ktest::result r = {0, 0};
            ktest::current_result = &r;
            c.run();
            ktest::current_result = nullptr;
            if (r.failures || !r.checks) {
                failed++;
                printk(KERN_ERR "ktest: %s FAILED (%u of %u checks)\n", c.name, r.failures, r.checks);
            } else {
                passed++;
                printk(KERN_INFO "ktest: %s ok (%u checks)\n", c.name, r.checks);
            }
        }
    }
    if (passed + failed != to_run) {
        printk(KERN_ERR "ktest: %u of the %u chosen cases ran\n", passed + failed, to_run);
        failed += to_run > passed + failed ? to_run - (passed + failed) : 1;
    }
    printk(KERN_NOTICE "kernel tests: %u passed, %u failed\n", passed, failed);
    return 0;
}

}  // namespace

ktest_initcall(kernel_tests_run);

// Board descriptions: one record per supported board, tried in order at boot; the accepted
// one is copied into ppc_md, through which the architecture reaches board code.
#pragma once

#include <stddef.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

// The real-time clock's broken-down time is the user ABI record of <uapi/varnu/rtc.h>.
struct rtc_time;

namespace varnu {

struct seq_file;
struct device;
struct pci_dev;
struct pci_bus;
struct pci_hose;
struct pci_host_bridge;
struct exception_regs;
struct filp;

// 57 words. Slots marked reserved are hooks that no code of this system sets or calls; they
// keep the layout of the record.
struct machine_desc {
    const char* name;
    int (*dma_set_mask)(device* dev, u64 dma_mask);
    int (*probe)();
    void (*arch_setup)();
    void (*cpuinfo_show)(seq_file* m);
    void (*cpuinfo_show_percpu)(seq_file* m, int cpu);
    unsigned long (*cpu_freq_get)(unsigned cpu);
    void (*irq_setup)();
    unsigned (*irq_fetch)();
    void (*pci_fixup_after_scan)();
    void (*pci_dev_irq_fixup)(pci_dev* dev);
    int (*pci_root_bridge_prepare)(pci_host_bridge* bridge);
    void (*host_bridges_discover)();
    void* reserved_13;
    void (*restart)(char* cmd);
    void (*halt)();
    void (*panic)(char* text);
    void (*cpu_offline_die)();
    void* reserved_18;  // time set-up
    int (*rtc_time_set)(rtc_time* tm);
    void (*rtc_time_get)(rtc_time* tm);
    void* reserved_21;  // boot time
    void* reserved_22;
    void* reserved_23;
    void (*timebase_calibrate)();
    void (*progress)(const char* text, unsigned short code);
    int (*system_reset_hook)(exception_regs* regs);
    int (*machine_check_hook)(exception_regs* regs);
    u32 (*phys_mem_access_prot)(filp* f, unsigned long pfn, unsigned long size, u32 prot);
    void* reserved_29[13];
    void (*idle_power_save)();
    void (*perf_counters_enable)();
    int (*pci_device_excluded)(pci_hose* hose, u8 bus, u8 devfn);
    void (*pci_dev_resources_fixup)(pci_dev* dev);
    void* reserved_46;  // init
    void (*pcibios_fixup_bus)(pci_bus* bus);
    void (*pci_host_bridge_fixup)(pci_bus* bus);
    void (*pci_bus_add_device_hook)(pci_dev* dev);
    unsigned long (*pci_default_alignment)();
    void* reserved_51[4];
    void (*shutdown_hook)();
    void* reserved_56;
};

static_assert(sizeof(machine_desc) == 57 * sizeof(void*));
static_assert(offsetof(machine_desc, restart) == 14 * sizeof(void*));
static_assert(offsetof(machine_desc, timebase_calibrate) == 24 * sizeof(void*));
static_assert(offsetof(machine_desc, progress) == 25 * sizeof(void*));
static_assert(offsetof(machine_desc, idle_power_save) == 42 * sizeof(void*));
static_assert(offsetof(machine_desc, shutdown_hook) == 55 * sizeof(void*));

// The live record and the record it was copied from.
extern machine_desc ppc_md;
extern machine_desc* machine_id;

// Defines a board description in the machine-description section, tried in link order.
#define define_machine(id) \
    extern machine_desc mach_##id; \
    __section(".machine.desc") __used __aligned(4) machine_desc mach_##id

// Bounds of the machine-description section (linker script).
extern "C" machine_desc __machine_desc_start[];
extern "C" machine_desc __machine_desc_end[];

// The machine probe, halt, restart and power-off.
void board_record_probe();
__noreturn void halt_and_spin();
__noreturn void machine_power_off();
__noreturn void arch_machine_halt();
__noreturn void arch_machine_restart(char* cmd);
extern void (*pm_power_off)();
// Whether the legacy device at the port (0x60: an i8042, 0x3f0: a floppy controller) sits below
// an ISA bridge of the tree: 0, else -ENODEV. The i8042's search also fills its interrupts.
[[nodiscard]] int check_legacy_ioport(unsigned long base_port);
extern unsigned of_i8042_kbd_irq;
extern unsigned of_i8042_aux_irq;

// Boot progress printers for the progress hook.
void early_debug_progress(const char* text, unsigned short code);
void printk_progress(const char* text, unsigned short code);

// Boot steps called by the entry code, before the start routine.
extern "C" unsigned long early_boot_init();
extern "C" void early_machine_init(u64 dt_phys);

// Architecture set-up, called by the start routine.
void arch_boot_setup(char** cmdline_p);
void arch_init_irq();
void arch_mem_init_report();
void arch_trap_init();
void early_debug_init();

// Boot memory state of the early scan.
extern u64 memory_limit_bytes;
extern u32 first_block_size;
extern int boot_cpuid;
extern int boot_cpuid_phys;

}  // namespace varnu

namespace varnu {


}  // namespace varnu

namespace varnu {

extern bool strict_msr_control;
extern int cpuidle_disable;

}  // namespace varnu

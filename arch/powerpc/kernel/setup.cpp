// The architecture's set-up step of the start routine: board probe, early console, machine
// summary and the interrupt and exception-level stacks.
// The tree header first: it brings in the allocator's page constants, which the page macros
// of <asm/page.h> would otherwise rewrite.
#include <varnu/of.h>

#include <asm/boot_options.h>
#include <asm/cputable.h>
#include <asm/debugfs.h>
#include <asm/feature-fixups.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/udbg.h>
#include <varnu/cmdline.h>
#include <varnu/debugfs_attr.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/notifier.h>
#include <varnu/of_fdt.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/sysctl.h>

namespace varnu {

extern char boot_command_line[];

u32 dcache_bsize;
u32 icache_bsize;
u32 ucache_bsize;

void* hardirq_stack;
void* softirq_stack;

// The legacy I/O-port window; a PCI host bridge with an I/O range sets it.
unsigned long isa_io_base;

// Read by the context switch: facilities are handed to a task only on demand.
bool strict_msr_control;
// Read by the idle-driver code when it exists.
int cpuidle_disable;

namespace {

constexpr unsigned BOOT_STACK_SIZE = 8192;
constexpr u32 CPU_FTRS_POSSIBLE = 0x10010128;
constexpr u32 CPU_FTRS_ALWAYS = 0x10010128;

__init_text void cache_bsize_init()
{
    dcache_bsize = cur_cpu_spec->dcache_bsize;
    icache_bsize = cur_cpu_spec->icache_bsize;
    ucache_bsize = 0;
}

__init_text void initrd_range_check()
{
    if (initrd_start < KERNELBASE || initrd_end < KERNELBASE || initrd_start >= initrd_end) {
        initrd_start = initrd_end = 0;
        return;
    }
    // This system has no RAM-disk block device: the initrd is unpacked as the initramfs, and
    // the root device stays what the command line or the flash layer names (init/do_mounts.cpp).
    printk(KERN_INFO "Found initrd at 0x%lx:0x%lx\n", initrd_start, initrd_end);
}

notifier_block board_panic_block;

int board_panic_call(notifier_block* nb, unsigned long event, void* text)
{
    __asm__ __volatile__("wrteei 0" ::: "memory");
    ppc_md.panic(static_cast<char*>(text));
    return 0;
}

__init_text void panic_hook_register()
{
    if (!ppc_md.panic)
        return;
    board_panic_block.notifier_call = board_panic_call;
    (void)atomic_notifier_chain_register(&panic_notifier_list, &board_panic_block);
}

__init_text void default_idle_install()
{
    ppc_md.idle_power_save = e500_doze_idle;
}

__init_text __noinline void* boot_stack_alloc()
{
    void* p = memblock_alloc_try_nid(BOOT_STACK_SIZE, BOOT_STACK_SIZE, 0, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE);
    if (!p)
        panic("cannot allocate %d bytes for stack at %pS\n", int(BOOT_STACK_SIZE), __builtin_return_address(0));
    return p;
}

__init_text void irq_stacks_init()
{
    softirq_stack = boot_stack_alloc();
    hardirq_stack = boot_stack_alloc();
}

__init_text void exception_level_stacks_init()
{
    crit_level_stack = boot_stack_alloc();
    debug_level_stack = boot_stack_alloc();
    mcheck_level_stack = boot_stack_alloc();
}

__init_text void print_machine_summary()
{
    static const char dashes[] = "-----------------------------------------------------\n";
    printk(KERN_INFO "%s", dashes);
    printk(KERN_INFO "phys_mem_size     = 0x%llx\n", static_cast<unsigned long long>(memblock_phys_mem_size()));
    printk(KERN_INFO "dcache_bsize      = 0x%x\n", dcache_bsize);
    printk(KERN_INFO "icache_bsize      = 0x%x\n", icache_bsize);
    if (ucache_bsize)
        printk(KERN_INFO "ucache_bsize      = 0x%x\n", ucache_bsize);
    printk(KERN_INFO "cpu_features      = 0x%016lx\n", static_cast<unsigned long>(cur_cpu_spec->cpu_features));
    printk(KERN_INFO "  possible        = 0x%016lx\n", static_cast<unsigned long>(CPU_FTRS_POSSIBLE));
    printk(KERN_INFO "  always          = 0x%016lx\n", static_cast<unsigned long>(CPU_FTRS_ALWAYS));
    printk(KERN_INFO "cpu_user_features = 0x%08x 0x%08x\n", cur_cpu_spec->cpu_user_features,
           cur_cpu_spec->cpu_user_features2);
    printk(KERN_INFO "mmu_features      = 0x%08x\n", cur_cpu_spec->mmu_features);
    printk(KERN_INFO "%s", dashes);
}

}  // namespace

__init_text void arch_boot_setup(char** cmdline_p)
{
    *cmdline_p = boot_command_line;

    flat_dt_expand_tree();
    cache_bsize_init();
    initrd_range_check();

    board_record_probe();
    panic_hook_register();
    default_idle_install();

    legacy_serial_scan();
    early_debug_console_register();
    initmem_setup();

    print_machine_summary();

    irq_stacks_init();
    exception_level_stacks_init();

    if (ppc_md.arch_setup)
        ppc_md.arch_setup();
    barrier_nospec_boot();
    spectre_v2_boot();

    paging_setup();
    mmu_context_init();
}

__init_text void arch_init_irq()
{
    if (ppc_md.irq_setup)
        ppc_md.irq_setup();
}

void arch_trap_init() {}

void early_debug_init() {}

}  // namespace varnu

namespace varnu {

__init_text int mem_option(char* text)
{
    if (!text)
        return 1;
    char* end;
    memory_limit_bytes = round_up<u64>(memparse(text, &end), 4096);
    return 0;
}

__init_text int ppc_strict_facility_option(char* text)
{
    strict_msr_control = true;
    printk(KERN_INFO "Enabling strict facility control\n");
    return 0;
}

// This core has no kernel/user execution or access protection to switch off: the options
// only say so.
__init_text int nosmep_option(char* text)
{
    printk(KERN_WARNING "Disabling Kernel Userspace Execution Prevention\n");
    return 0;
}

__init_text int nosmap_option(char* text)
{
    printk(KERN_WARNING "Disabling Kernel Userspace Access Protection\n");
    return 0;
}

__init_text int nospectre_v1_option(char* text)
{
    spectre_v1_off = true;
    return 0;
}

__init_text int nospectre_v2_option(char* text)
{
    spectre_v2_off = true;
    return 0;
}

// "powersave=off": the word is left for others to see as well.
__init_text int powersave_off_option(char* text)
{
    ppc_md.idle_power_save = nullptr;
    cpuidle_disable = 1;
    return 0;
}

// "l2cr=", "l3cr=": cache control of other cores, accepted and ignored.
int cache_control_option(char* text) { return 1; }

namespace {

__init_text int board_late_init()
{
    if (ppc_md.progress)
        ppc_md.progress("             ", 0xffff);
    auto late_init = reinterpret_cast<void (*)()>(ppc_md.reserved_46);
    if (late_init)
        late_init();
    return 0;
}
arch_initcall(board_late_init);

}  // namespace

dentry* powerpc_debugfs_root;

namespace {

int proc_powerpc_init()
{
    proc_dir_entry* root = proc_mkdir("powerpc", nullptr);
    if (!root)
        return 1;
    of_node* rtas = of_find_node_by_path("/rtas");
    if (!rtas)
        return 0;
    of_node_put(rtas);
    if (!proc_mkdir("rtas", root) || !proc_symlink("rtas", nullptr, "powerpc/rtas"))
        return 1;
    return 0;
}
core_initcall(proc_powerpc_init);

int debugfs_powerpc_init()
{
    dentry* d = debugfs_create_dir("powerpc", nullptr);
    if (IS_ERR_OR_NULL(d))
        return 1;
    powerpc_debugfs_root = d;
    return 0;
}
arch_initcall(debugfs_powerpc_init);

sysctl_table powersave_nap_table[] = {
    {"powersave-nap", &powersave_nap_value, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {},
};

int powersave_nap_sysctl_init()
{
    (void)register_sysctl("kernel", powersave_nap_table);
    return 0;
}
device_initcall(powersave_nap_sysctl_init);

int security_features_debugfs_init()
{
    (void)debugfs_create_x64("security_features", 0400, powerpc_debugfs_root, &security_features);
    return 0;
}
device_initcall(security_features_debugfs_init);

constexpr char barrier_nospec_format[] = "%llu\n";
using barrier_nospec_file = debugfs_attr_file<barrier_nospec_get, barrier_nospec_set, barrier_nospec_format>;

int barrier_nospec_debugfs_init()
{
    (void)debugfs_create_file_unsafe("barrier_nospec", 0600, powerpc_debugfs_root, nullptr,
                                     &barrier_nospec_file::fops);
    return 0;
}
device_initcall(barrier_nospec_debugfs_init);

}  // namespace

}  // namespace varnu

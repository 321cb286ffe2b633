// The boot command line: the start-up code's own boot options, the boot-option table, the
// early pass and the main parse (kernel parameters, boot options and the words for the first
// program); and the initcall runner. The start routine (main.cpp) calls them in its order.
#include <varnu/bug.h>
#include <varnu/cgroup.h>
#include <varnu/clocksource.h>
#include <varnu/cmdline.h>
#include <varnu/console.h>
#include <varnu/cpuhotplug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/ioport.h>
#include <varnu/ipc.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/memblock.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/moduleparam.h>
#include <varnu/netdevice.h>
#include <varnu/coredump.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>
#include <varnu/random.h>
#include <varnu/ras.h>
#include <varnu/pci.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/start.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <net/inet_hashtables.h>
#include <net/tcp_metrics.h>
#include <net/udp.h>
#include <varnu/swiotlb.h>
#include <varnu/serial_earlycon.h>
#include <varnu/slab.h>
#include <varnu/sysrq.h>
#include <varnu/syslog.h>
#include <varnu/timex.h>
#include <varnu/initramfs.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>
#include <varnu/user_namespace.h>


#include <asm/boot_options.h>

namespace varnu {

// ---- state ---------------------------------------------------------------------------------

char boot_command_line[COMMAND_LINE_SIZE] __initbss;
char* cmdline_saved;
char* cmdline_initcall;
char* cmdline_static;

int system_state = SYSTEM_BOOTING;
int reset_devices;
bool rodata_protect = true;
bool early_boot_irqs_off;
bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

const char* init_argv[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char* init_envp[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=varnu", nullptr};
const char* init_program;
const char* ramdisk_program;
const char* late_panic_kind;
const char* late_panic_option;

// Set once the early pass has run (the host tests clear it to run the pass again).
bool early_options_done __initdata;

namespace {

// The early pass cuts its own copy, so that the main parse still sees the whole line.
char early_cmdline[COMMAND_LINE_SIZE] __initbss;

}  // namespace

// ---- boot options of the start-up code -----------------------------------------------------

__init_text int rodata_option(char* text)
{
    bool value;
    // A word that is not a boolean leaves the protection as it is.
    if (kstrtobool(text, &value) == 0)
        rodata_protect = value;
    return 1;
}

__init_text int initcall_blacklist_option(char* text)
{
    pr_warn("initcall_blacklist requires CONFIG_KALLSYMS\n");
    return 0;
}

namespace {

// "init=" and "rdinit=" name a program of their own: the argument words collected so far
// were meant for the default one. Every argument slot is cleared, the last one included, so
// that a word from before cannot reappear behind the later ones.
__init_text void init_args_drop()
{
    for (unsigned i = 1; i <= MAX_INIT_ARGS; i++)
        init_argv[i] = nullptr;
}

}  // namespace

__init_text int rdinit_option(char* text)
{
    ramdisk_program = text;
    init_args_drop();
    return 1;
}

__init_text int init_option(char* text)
{
    init_program = text;
    init_args_drop();
    return 1;
}

__init_text int loglevel_option(char* text)
{
    int level;
    if (get_option(&text, &level)) {
        console_loglevel = level;
        return 0;
    }
    return -EINVAL;
}

__init_text int quiet_option(char* text)
{
    console_loglevel = 4;
    return 0;
}

__init_text int debug_option(char* text)
{
    console_loglevel = 10;
    return 0;
}

__init_text int reset_devices_option(char* text)
{
    reset_devices = 1;
    return 1;
}

// ---- the boot-option table -----------------------------------------------------------------

#define OPTION(text, fn) {text, fn, 0}
#define EARLY(text, fn) {text, fn, 1}

__initconst const boot_option boot_options[] = {
    OPTION("rodata=", rodata_option),
    OPTION("initcall_blacklist=", initcall_blacklist_option),
    OPTION("rdinit=", rdinit_option),
    OPTION("init=", init_option),
    EARLY("loglevel", loglevel_option),
    EARLY("quiet", quiet_option),
    EARLY("debug", debug_option),
    OPTION("reset_devices", reset_devices_option),
    OPTION("rootdelay=", rootdelay_option),
    OPTION("rootfstype=", rootfstype_option),
    OPTION("rootflags=", rootflags_option),
    OPTION("rootwait", rootwait_option),
    OPTION("root=", root_dev_option),
    OPTION("rw", readwrite_option),
    OPTION("ro", readonly_option),
    OPTION("load_ramdisk=", load_ramdisk_option),
    EARLY("initrd", initrd_early_option),
    OPTION("noinitrd", noinitrd_option),
    OPTION("retain_initrd", retain_initrd_option),
    EARLY("ppc_strict_facility_enable", ppc_strict_facility_option),
    OPTION("powersave=off", powersave_off_option),
    EARLY("mem", mem_option),
    EARLY("nospectre_v2", nospectre_v2_option),
    EARLY("nospectre_v1", nospectre_v1_option),
    OPTION("l3cr=", cache_control_option),
    OPTION("l2cr=", cache_control_option),
    EARLY("nosmap", nosmap_option),
    EARLY("nosmep", nosmep_option),
    OPTION("coredump_filter=", coredump_filter_option),
    EARLY("oops", oops_option),
    EARLY("mitigations", mitigations_option),
    OPTION("iomem=", iomem_option),
    OPTION("reserve=", reserve_option),
    OPTION("no_file_caps", no_file_caps_option),
    OPTION("print-fatal-signals=", print_fatal_signals_option),
    OPTION("reboot=", reboot_option),
    EARLY("keep_bootcon", keep_bootcon_option),
    OPTION("no_console_suspend", no_console_suspend_option),
    OPTION("console=", console_option),
    OPTION("console_msg_format=", console_msg_format_option),
    EARLY("ignore_loglevel", ignore_loglevel_option),
    EARLY("log_buf_len", log_buf_len_option),
    OPTION("printk.devkmsg=", devkmsg_option),
    EARLY("threadirqs", threadirqs_option),
    OPTION("irqpoll", irqpoll_option),
    OPTION("irqfixup", irqfixup_option),
    OPTION("noirqdebug", noirqdebug_option),
    EARLY("swiotlb", swiotlb_option),
    OPTION("highres=", highres_option),
    OPTION("ntp_tick_adj=", ntp_tick_adj_option),
    OPTION("clock=", clock_option),
    OPTION("clocksource=", clocksource_option),
    EARLY("skew_tick", skew_tick_option),
    OPTION("cgroup_debug", cgroup_debug_option),
    OPTION("cgroup_disable=", cgroup_disable_option),
    OPTION("cgroup_no_v1=", cgroup_no_v1_option),
    OPTION("slab_nomerge", slab_nomerge_option),
    OPTION("slub_nomerge", slab_nomerge_option),
    OPTION("norandmaps", norandmaps_option),
    OPTION("stack_guard_gap=", stack_guard_gap_option),
    EARLY("movablecore", movablecore_option),
    EARLY("kernelcore", kernelcore_option),
    EARLY("init_on_free", init_on_free_option),
    EARLY("init_on_alloc", init_on_alloc_option),
    EARLY("memblock", memblock_debug_option),
    OPTION("slub_memcg_sysfs=", slub_memcg_sysfs_option),
    OPTION("slub_min_objects=", slub_min_objects_option),
    OPTION("slub_max_order=", slub_max_order_option),
    OPTION("slub_min_order=", slub_min_order_option),
    OPTION("swapaccount=", swapaccount_option),
    OPTION("cgroup.memory=", cgroup_memory_option),
    OPTION("hardened_usercopy=", hardened_usercopy_option),
    OPTION("dhash_entries=", dhash_entries_option),
    OPTION("ihash_entries=", ihash_entries_option),
    OPTION("mphash_entries=", mphash_entries_option),
    OPTION("mhash_entries=", mhash_entries_option),
    EARLY("ipcmni_extend", ipcmni_extend_option),
    OPTION("gpt", gpt_force_option),
    EARLY("pci", pci_option),
    OPTION("pcie_port_pm=", pcie_port_pm_option),
    OPTION("pcie_ports=", pcie_ports_option),
    OPTION("pcie_aspm=", pcie_aspm_option),
    OPTION("sysrq_always_enabled", sysrq_always_enabled_option),
    EARLY("earlycon", earlycon_option),
    EARLY("random.trust_cpu", random_trust_cpu_option),
    OPTION("driver_async_probe=", driver_async_probe_option),
    OPTION("deferred_probe_timeout=", deferred_probe_timeout_option),
    OPTION("ras", ras_option),
    OPTION("netdev=", netdev_boot_setup),
    OPTION("ether=", netdev_boot_setup),
    OPTION("thash_entries=", thash_entries_option),
    OPTION("tcpmhash_entries=", tcpmhash_entries_option),
    OPTION("uhash_entries=", uhash_entries_option),
    EARLY("debug_boot_weak_hash", debug_boot_weak_hash_option),
};

#undef OPTION
#undef EARLY

const unsigned boot_options_count = ARRAY_SIZE(boot_options);
static_assert(ARRAY_SIZE(boot_options) == 94);

// ---- the early pass ------------------------------------------------------------------------

__init_text int early_option_dispatch(char* param, char* val, const char* doing, void* arg)
{
    for (const boot_option& p : boot_options) {
        // Every "console=" word also reaches the early console.
        bool match = (p.early && param_name_equal(param, p.option)) ||
                     (strcmp(param, "console") == 0 && strcmp(p.option, "earlycon") == 0);
        if (match && p.handler && p.handler(val) != 0)
            pr_warn("Malformed early option '%s'\n", param);
    }
    return 0;
}

__init_text void early_options_parse_line(char* text)
{
    param_parse_args("early options", text, nullptr, 0, 0, 0, nullptr, early_option_dispatch);
}

// The architecture fills the line from the device tree; one without a terminator in its
// 2048 bytes cannot be read safely at all.
__init_text void boot_command_line_check()
{
    if (strnlen(boot_command_line, COMMAND_LINE_SIZE) == COMMAND_LINE_SIZE) {
        pr_emerg("detected buffer overflow in %s\n", "strlcpy");
        panic("Boot command line not terminated within %u bytes", COMMAND_LINE_SIZE);
    }
}

__init_text void early_options_parse()
{
    if (early_options_done)
        return;
    boot_command_line_check();
    memcpy(early_cmdline, boot_command_line, strlen(boot_command_line) + 1);
    early_options_parse_line(early_cmdline);
    early_options_done = true;
}

// ---- the main parse ------------------------------------------------------------------------

__init_text int option_text_repair(char* param, char* val, const char* doing, void* arg)
{
    if (!val)
        return 0;
    size_t name_len = strlen(param);
    if (val == param + name_len + 1) {
        val[-1] = '=';
    } else if (val == param + name_len + 2) {
        // The value was quoted: close the gap over the opening quote.
        val[-2] = '=';
        memmove(val - 1, val, strlen(val) + 1);
    }
    return 0;
}

namespace {

// Walks the table for a word that is not a kernel parameter: true when a record consumed it
// or it is an early option the early pass has already handled.
__init_text bool boot_option_claims(char* word)
{
    bool handled_early = false;

    for (const boot_option& p : boot_options) {
        size_t n = strlen(p.option);
        if (!param_name_equal_n(word, p.option, n))
            continue;
        if (p.early) {
            if (word[n] == '\0' || word[n] == '=')
                handled_early = true;
        } else if (!p.handler) {
            pr_warn("Parameter %s is obsolete, ignored\n", p.option);
            return true;
        } else if (p.handler(word + n)) {
            return true;
        }
    }
    return handled_early;
}

// Stores `word` in the first empty slot of `table` (or over the entry whose first
// `match_len` characters it shares, when match_len is not 0); a table already full sets the
// late panic instead.
__init_text void init_table_store(const char** table, unsigned max, const char* word,
                                   size_t match_len, const char* kind)
{
    unsigned i;
    for (i = 0; table[i]; i++) {
        if (i == max) {
            late_panic_kind = kind;
            late_panic_option = word;
            return;
        }
        if (match_len && strncmp(word, table[i], match_len) == 0)
            break;
    }
    table[i] = word;
}

}  // namespace

__init_text int boot_word_dispatch(char* param, char* val, const char* doing, void* arg)
{
    // The name's length is taken before the '=' goes back in.
    size_t name_len = strlen(param);

    option_text_repair(param, val, doing, arg);
    if (boot_option_claims(param))
        return 0;

    // "component.name" belongs to a component that is not built in.
    const char* dot = strchr(param, '.');
    if (dot && size_t(dot - param) < name_len)
        return 0;

    if (late_panic_kind)
        return 0;

    if (val)
        init_table_store(init_envp, MAX_INIT_ENVS, param, name_len + 1, "env");
    else
        init_table_store(init_argv, MAX_INIT_ARGS, param, 0, "init");
    return 0;
}

__init_text int init_arg_add(char* param, char* val, const char* doing, void* arg)
{
    if (late_panic_kind)
        return 0;
    option_text_repair(param, val, doing, arg);
    init_table_store(init_argv, MAX_INIT_ARGS, param, 0, "init");
    return 0;
}

__init_text void boot_main_parse(char* line, const kernel_param* params, unsigned num)
{
    char* after_dashes;
    param_parse_args("Booting kernel", line, params, num, -1, -1, nullptr, boot_word_dispatch,
                     &after_dashes);
    // Handed on even when a parameter before the "--" was bad: those words are the first
    // program's, and one mistyped option must not silently take them away.
    if (after_dashes)
        param_parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr,
                         init_arg_add);
}

// ---- initcalls -----------------------------------------------------------------------------

int run_initcall(initcall_t fn)
{
    int count = preempt_count();
    s64 calltime = 0;
    char msgbuf[64];

    if (initcall_debug) {
        printk(KERN_DEBUG "calling  %pS @ %i\n", reinterpret_cast<void*>(fn), current->pid);
        calltime = ktime_get();
    }
    int ret = fn();
    if (initcall_debug) {
        s64 duration = (ktime_get() - calltime) >> 10;
        printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n",
               reinterpret_cast<void*>(fn), ret, static_cast<long long>(duration));
    }

    msgbuf[0] = '\0';
    size_t len = 0;
    if (preempt_count() != count) {
        static const char imbalance[] = "preemption imbalance ";
        memcpy(msgbuf, imbalance, sizeof(imbalance));
        len = sizeof(imbalance) - 1;
        preempt_count_set(count);
    }
    if (irqs_disabled()) {
        static const char disabled[] = "disabled interrupts ";
        size_t n = min(sizeof(disabled) - 1, sizeof(msgbuf) - 1 - len);
        memcpy(msgbuf + len, disabled, n);
        msgbuf[len + n] = '\0';
        local_irq_enable();
    }
    WARN(msgbuf[0], "initcall %pS returned with %s\n", reinterpret_cast<void*>(fn), msgbuf);
    return ret;
}

}  // namespace varnu

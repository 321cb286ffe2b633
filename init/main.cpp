// The start routine: brings the core services up in their fixed order, has the boot command
// line parsed (boot options, kernel parameters and the words for the first program:
// boot_options.cpp), runs the initcall levels and starts the first process. It needs the linked
// image (its initcall and parameter tables) and the architecture: the host build leaves it out.
#include <varnu/cgroup.h>
#include <varnu/binfmts.h>
#include <varnu/buffer_head.h>
#include <varnu/fd_table.h>
#include <varnu/cred.h>
#include <varnu/bug.h>
#include <varnu/async.h>
#include <varnu/clocksource.h>
#include <varnu/completion.h>
#include <varnu/cmdline.h>
#include <varnu/console.h>
#include <varnu/cpuhotplug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/extable.h>
#include <varnu/fork.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/ioport.h>
#include <varnu/irqflags.h>
#include <varnu/jump_label.h>
#include <varnu/kernel.h>
#include <varnu/key.h>
#include <varnu/kstrtox.h>
#include <varnu/kthread.h>
#include <varnu/memblock.h>
#include <varnu/mmzone.h>
#include <varnu/mm.h>
#include <varnu/moduleparam.h>
#include <varnu/of_fdt.h>
#include <varnu/coredump.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/reboot.h>
#include <varnu/random.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/sched_clock.h>
#include <varnu/signal.h>
#include <varnu/start.h>
#include <varnu/stat.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/usercopy.h>
#include <varnu/super.h>
#include <varnu/swiotlb.h>
#include <varnu/serial_earlycon.h>
#include <varnu/slab.h>
#include <varnu/sysrq.h>
#include <varnu/syslog.h>
#include <varnu/hrtimer.h>
#include <varnu/timex.h>
#include <varnu/initramfs.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/umh.h>
#include <varnu/utsname.h>

#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>

#include <varnu/pid.h>
#include <varnu/pid_namespace.h>
#include <varnu/mnt_namespace.h>
#include <varnu/pagemap.h>
#include <varnu/user_namespace.h>


#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/pgalloc.h>
#include <asm/page.h>
#include <asm/time.h>

namespace varnu {

const char varnu_banner[] = "Varnu version " VARNU_RELEASE " (" VARNU_COMPILE_BY "@" VARNU_COMPILE_HOST
                            ") (" VARNU_COMPILER ") " VARNU_UTS_VERSION "\n";

namespace {

initcall_t const* const initcall_level_table[9] __initconst = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

const char* const initcall_level_name_table[8] __initconst = {
    "pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

completion kthreadd_ready;

unsigned builtin_param_count()
{
    return unsigned(__stop___param - __start___param);
}

__init_text char* boot_copy_alloc(size_t size)
{
    auto* p = static_cast<char*>(
        memblock_alloc_try_nid(size, 32, 0, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE));
    if (!p)
        panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", size);
    return p;
}

__init_text void setup_command_line(const char* command_line)
{
    boot_command_line_check();
    size_t len = strlen(boot_command_line) + 1;
    // The architecture's line is normally the boot line itself, but it may have built its
    // own: its copy is sized for whichever is longer.
    size_t static_len = max(len, strlen(command_line) + 1);

    cmdline_saved = boot_copy_alloc(len);
    cmdline_initcall = boot_copy_alloc(len);
    cmdline_static = boot_copy_alloc(static_len);
    memcpy(cmdline_saved, boot_command_line, len);
    memcpy(cmdline_static, command_line, strlen(command_line) + 1);
}

__init_text void mem_init_report()
{
    pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off",
            static_key_enabled(&init_on_alloc) ? "on" : "off", static_key_enabled(&init_on_free) ? "on" : "off");
    if (static_key_enabled(&init_on_free))
        pr_info("mem auto-init: clearing system memory may take some time...\n");
}

__init_text void initrd_overwrite_check()
{
    unsigned long first_pfn = (initrd_start - KERNELBASE) >> 12;
    if (initrd_start && !initrd_below_start_ok && first_pfn < min_low_page_frame) {
        pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", first_pfn,
                min_low_page_frame);
        initrd_start = 0;
    }
}

__init_text void initcall_level_run(int level)
{
    memcpy(cmdline_initcall, cmdline_saved, strlen(cmdline_saved) + 1);
    // Parameters declared for this level are applied just before its initcalls.
    param_parse_args(initcall_level_name_table[level], cmdline_initcall, __start___param,
                     builtin_param_count(), s16(level), s16(level), nullptr, option_text_repair);
    for (initcall_t const* fn = initcall_level_table[level]; fn < initcall_level_table[level + 1];
         fn++)
        run_initcall(*fn);
}

// The first process's start-up work that needs no process of its own: the subsystems' late
// set-up and every initcall, early ones first, then level by level.
__init_text void first_process_initcalls()
{
    workqueue_boot_init();
    mm_internals_boot_init();
    for (initcall_t const* fn = __initcall_start; fn < __initcall0_start; fn++)
        run_initcall(*fn);
    sched_boot_late();
    page_alloc_late_init();
    device_model_init();
    irq_proc_init_all();
    (void)umh_set_disabled_depth(umh_disable_depth::enabled);
    for (int level = 0; level < 8; level++)
        initcall_level_run(level);
    // The test image's in-kernel suites run here, after the last level; the product image
    // has none.
    for (initcall_t const* fn = __ktest_initcall_start; fn < __ktest_initcall_end; fn++)
        (*fn)();
}

__init_text void first_process_setup()
{
    wait_for_completion(&kthreadd_ready);
    gfp_boot_allowed_mask = __GFP_BITS_MASK;
    cad_pid_set_current();
    first_process_initcalls();

    // The boot task hands no descriptor table on: the first process gets its own for the
    // console's descriptors, and every user program inherits a copy of it.
    if (!current->files)
        current->files = alloc_files_table();
    if (open_name_to_fd("/dev/console", 2, 0) < 0)
        pr_err("Warning: unable to open an initial console.\n");
    (void)dup_descriptor(0);
    (void)dup_descriptor(0);

    if (!ramdisk_program)
        ramdisk_program = "/init";
    if (access_check_at(ramdisk_program, 0) != 0) {
        ramdisk_program = nullptr;
        prepare_root();
    }
}

int run_init_program(const char* path)
{
    init_argv[0] = path;
    pr_info("Run %s as init process\n", path);
    return exec_path_kernel(path, init_argv, init_envp);
}

int try_init_program(const char* path)
{
    int ret = run_init_program(path);
    if (ret && ret != -ENOENT)
        pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", path, ret);
    return ret;
}

__calls_init int first_process_main(void* unused)
{
    first_process_setup();
    async_synchronize_full();
    free_init_memory();
    if (rodata_protect) {
        rcu_barrier();
        protect_kernel_text_rodata();
    } else {
        pr_info("Kernel memory protection disabled.\n");
    }
    system_state = SYSTEM_RUNNING;

    if (ramdisk_program) {
        int ret = run_init_program(ramdisk_program);
        if (!ret)
            return 0;
        pr_err("Failed to execute %s (error %d)\n", ramdisk_program, ret);
    }
    if (init_program) {
        int ret = run_init_program(init_program);
        if (!ret)
            return 0;
        panic("Requested init %s failed (error %d).", init_program, ret);
    }
    if (!try_init_program("/sbin/init") || !try_init_program("/etc/init") ||
        !try_init_program("/bin/init") || !try_init_program("/bin/sh"))
        return 0;
    panic("No working init found.  Try passing init= option to kernel. "
          "See Varnu Documentation/admin-guide/init.rst for guidance.");
}

}  // namespace

__calls_init void boot_finish()
{
    rcu_scheduler_started();
    // The first process waits on it before anything else.
    init_completion(&kthreadd_ready);
    int pid = kernel_thread_start(first_process_main, nullptr, CLONE_FS);
    if (pid < 0) {
        // Without a thread to hand the boot over to, the boot context does what of the first
        // process's work needs no process (the initcall levels) and stops here, saying why.
        first_process_initcalls();
        panic("Cannot start the first process (error %d)", pid);
    }
    pid = kernel_thread_start(kthreadd_main, nullptr, CLONE_FS | CLONE_FILES);
    kthreadd_task_record(pid);
    system_state = SYSTEM_SCHEDULING;
    complete(&kthreadd_ready);
    schedule_preempt_off();
    idle_loop_enter(CPUHP_ONLINE);
}

}  // namespace varnu

using namespace varnu;

extern "C" __init_text void kernel_start()
{
    char* command_line = nullptr;

    task_stack_set_end_magic(&init_task);
    cgroup_boot_early();
    local_irq_disable();
    early_boot_irqs_off = true;
    boot_cpu_mark_online();
    pr_notice("%s", varnu_banner);
    arch_boot_setup(&command_line);
    setup_command_line(command_line ? command_line : boot_command_line);
    percpu_areas_boot_setup();
    hotplug_boot_cpu_setup();
    zone_lists_build(nullptr);
    page_alloc_boot_init();

    pr_notice("Kernel command line: %s\n", boot_command_line);
    static_key_initialized = true;
    early_options_parse();
    boot_main_parse(cmdline_static, __start___param, builtin_param_count());

    log_buf_setup(0);
    vfs_caches_init_early();
    exception_table_sort_main();
    mem_init_report();
    arch_mem_init_report();
    slub_boot_init();
    page_table_caches_init();
    vmalloc_boot_init();
    sched_setup_boot();
    loadavg_boot_init();
    if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
        local_irq_disable();
    radix_tree_cache_init();
    workqueue_setup_early();
    rcu_boot_init();
    irq_desc_boot_init();
    arch_init_irq();
    tick_boot_init();
    timer_wheel_boot_init();
    hrtimer_boot_init();
    softirq_boot_init();
    timekeeping_boot_init();
    random_pools_init();
    add_device_randomness(command_line, command_line ? strlen(command_line) : 0);
    // The boot task's stack-protector canary comes with the task record's field for it; the
    // image is built without the stack protector so far.
    time_init();
    WARN(!irqs_disabled(), "Interrupts were enabled early\n");
    early_boot_irqs_off = false;
    local_irq_enable();
    console_setup_boot();
    if (late_panic_kind)
        panic("Too many boot %s vars at `%s'", late_panic_kind, late_panic_option);
    initrd_overwrite_check();
    pcp_boot_setup();
    sched_clock_boot_init();
    calibrate_delay_from_timebase();
    pid_boot_init();
    anon_vma_init();
    cred_cache_init();
    fork_caches_init();
    proc_caches_setup();
    nsproxy_cache_init();
    user_ns_cache_init();
    pid_ns_cache_init();
    uts_ns_cache_init();
    buffer_head_cache_init();
    key_service_init();
    vfs_caches_init();
    pagecache_init();
    sigqueue_cache_init();
    seq_file_init();
    proc_root_boot_init();
    nsfs_init();
    cgroup_boot_init();
    boot_finish();
}


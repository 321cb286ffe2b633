// The base sysctl tables: "kernel", "vm", "fs", "debug" and "dev", registered once when
// /proc/sys starts. Entries of other subsystems' own tables (scheduler, signals, module
// loader, reboot, user-mode helpers, UTS names, random, terminals) are registered by those
// subsystems; the file system's exported tables are registered here under "fs". Only
// settings whose variable exists are listed.
#include <varnu/blkdev.h>
#include <varnu/bpf.h>
#include <varnu/capability.h>
#include <varnu/compaction.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirty_limits.h>
#include <varnu/dirops.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fork.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/mmap_create.h>
#include <varnu/mmzone.h>
#include <varnu/namei.h>
#include <varnu/oom.h>
#include <varnu/panic.h>
#include <varnu/pid.h>
#include <varnu/pipe.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/reboot.h>
#include <varnu/binfmts.h>
#include <varnu/bpf.h>
#include <varnu/coredump.h>
#include <varnu/kobject.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/syslog.h>
#include <varnu/sysctl.h>
#include <varnu/sysrq.h>
#include <varnu/vmscan.h>
#include <uapi/varnu/capability.h>

#include "../fs/mount.h"
#include <varnu/capability.h>
#include "sysctl_tables.h"

namespace varnu {

namespace {

// Defines the entries of the base directories and registers them. Handlers that need more than a
// plain store let a generic handler parse into a local copy, then pass the accepted value to a
// setter or check it before storing. The tables tie names to variables, handlers and bounds;
// sysctl_base_tables assigns each table a directory, and sysctl_init_bases walks that list up to
// its null path. The small integers at the top are shared limits, used by address in many entries,
// so changing one at run time would move the limits of all of them.
int zero = 0;
int one = 1;
int two = 2;
int minus_one = -1;
int ten_thousand = 10000;
unsigned uint_one = 1;
// An entry needs the address of a variable, so this constant and the next are kept in ints. Their
// entries have mode 0444, which offers them for reading only.
int ngroups_max = NGROUPS_MAX;
int cap_last_cap = CAP_LAST_CAP;
// The device an initial RAM disk's program names as the real root; there is no RAM-disk
// change of root here, so the value is only kept.
int real_root_dev;

// The process that receives the keyboard's reboot signal, by number.
int sysctl_cad_pid_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                    s64* ppos)
{
    // Works on the process number, while cad_pid itself holds a reference to a pid structure. The
    // table entry has no data of its own, so the local supplies both address and size.
    int nr = pid_vnr(cad_pid);
    sysctl_table t = *table;
    t.data = &nr;
    t.maxlen = sizeof(nr);
    int err = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (write && !err) {
        // The lookup comes before the exchange, so an unknown number gives -ESRCH and leaves the
        // old target in place. The reference taken here passes to cad_pid, and the one held by the
        // replaced pid is dropped after the swap.
        pid* fresh = find_get_pid(nr);
        if (!fresh)
            return -ESRCH;
        pid* old = xchg(&cad_pid, fresh);
        put_pid(old);
    }
    return err;
}

int proc_sysrq(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    // Parsed into a local so that a new mask takes effect only through sysrq_set_enable_mask,
    // whose result becomes the result of the write. A read just formats the current value.
    int mask = sysrq_mask;
    sysctl_table t = *table;
    t.data = &mask;
    t.maxlen = sizeof(mask);
    int err = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (write && !err)
        err = sysrq_set_enable_mask(mask);
    return err;
}

// The written size is rounded as the pipe code rounds buffer sizes; 0 (too large) is refused.
int sysctl_pipe_max_size_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                          s64* ppos)
{
    // The unrounded number never reaches the live variable: it is parsed into val, rounded, and
    // stored only if the rounding gave a size. A read shows the rounded value, which may differ
    // from what was written.
    unsigned val = *static_cast<unsigned*>(table->data);
    sysctl_table t = *table;
    t.data = &val;
    t.maxlen = sizeof(val);
    int err = proc_douintvec(&t, write, buffer, lenp, ppos);
    if (write && !err) {
        unsigned long rounded = round_pipe_size_pow2(val);
        if (!rounded)
            return -EINVAL;
        *static_cast<unsigned*>(table->data) = unsigned(rounded);
    }
    return err;
}

// A new low-watermark size takes effect through the page allocator's own setter, which
// recomputes every zone's watermarks.
int min_free_kbytes_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                            s64* ppos)
{
    // The copied entry keeps its bounds, so the lower limit of 0 in vm_table is enforced before
    // the setter sees the value. maxlen is kept as well and must stay one int, since val is all
    // there is to fill.
    int val = *static_cast<int*>(table->data);
    sysctl_table t = *table;
    t.data = &val;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (write && !err)
        err = min_free_kbytes_write(val);
    return err;
}

int watermark_scale_factor_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                   s64* ppos)
{
    // Same pattern as min_free_kbytes_handler, with vm_table limiting the value to 1 through 1000
    // before the setter is called. The setter's error, if any, is returned to the writer.
    int val = *static_cast<int*>(table->data);
    sysctl_table t = *table;
    t.data = &val;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (write && !err)
        err = watermark_scale_factor_write(val);
    return err;
}

int percpu_pagelist_fraction_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                     s64* ppos)
{
    // The lower limit of 0 comes from the entry, and there is no upper one here. Whatever else the
    // setter refuses reaches the writer through err.
    int val = *static_cast<int*>(table->data);
    sysctl_table t = *table;
    t.data = &val;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (write && !err)
        err = percpu_pagelist_fraction_write(val);
    return err;
}

// One ratio per zone; every write recomputes the reserves of the lower zones.
int lowmem_reserve_ratio_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                 s64* ppos)
{
    // Filled with the current ratios first, so a write with fewer numbers than zones keeps the
    // remaining ones. If a later number is bad, the earlier ones have changed only this copy, and
    // the live array stays as it was. The entry's maxlen must match this array's size, because
    // both the copy and the parser rely on it.
    int ratios[ZONE_COUNT];
    memcpy(ratios, table->data, sizeof(ratios));
    sysctl_table t = *table;
    t.data = ratios;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (write && !err)
        err = lowmem_reserve_ratio_write(ratios, ZONE_COUNT);
    return err;
}

// The upper limit of watermark_scale_factor: a write of 1001 fails with -EINVAL and the setter is
// not called.
int one_thousand = 1000;

// In each entry the variable's address is followed by its size in bytes and the file mode, and the
// last two fields are the lower and upper bounds, null for none. The size must fit the handler:
// the int handlers divide it by sizeof(int), and the unsigned int ones take exactly one value.
// "tainted" and "cad_pid" have null data because their handlers supply a local. "printk_ratelimit"
// is read and written in seconds although its variable holds jiffies. The empty entry ends the
// table.
sysctl_table kern_table[] = {
    {"panic", &panic_timeout, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tainted", nullptr, sizeof(long), 0644, nullptr, sysctl_taint_handler, nullptr, nullptr, nullptr},
    {"sysctl_writes_strict", &sysctl_writes_strict, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
     nullptr, &minus_one, &one},
    {"real-root-dev", &real_root_dev, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"ctrl-alt-del", &ctrl_alt_del_reboots, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"hotplug", uevent_helper, sizeof(uevent_helper), 0644, nullptr, proc_dostring, nullptr, nullptr,
     nullptr},
    {"core_uses_pid", &core_uses_pid, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"core_pattern", core_pattern, CORENAME_MAX_SIZE, 0644, nullptr, sysctl_string_coredump, nullptr, nullptr,
     nullptr},
    {"core_pipe_limit", &core_pipe_limit, sizeof(unsigned), 0644, nullptr, proc_douintvec, nullptr, nullptr,
     nullptr},
    {"sysrq", &sysrq_mask, sizeof(int), 0644, nullptr, proc_sysrq, nullptr, nullptr, nullptr},
    {"cad_pid", nullptr, sizeof(int), 0600, nullptr, sysctl_cad_pid_handler, nullptr, nullptr, nullptr},
    {"threads-max", nullptr, sizeof(int), 0644, nullptr, threads_max_sysctl, nullptr, nullptr, nullptr},
    {"pid_max", &pid_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &pid_min_limit,
     const_cast<int*>(&pid_max_max)},
    {"panic_on_oops", &panic_on_oops, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    // A 32-bit mask here, which is what an unsigned long is on this processor.
    {"panic_print", &panic_print, sizeof(u32), 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr},
    {"printk", console_printk, sizeof(console_printk), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"printk_ratelimit", &printk_ratelimit_state.interval, sizeof(int), 0644, nullptr,
     proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"printk_ratelimit_burst", &printk_ratelimit_state.burst, sizeof(int), 0644, nullptr, proc_dointvec,
     nullptr, nullptr, nullptr},
    {"printk_delay", &printk_delay_ms, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &ten_thousand},
    {"printk_devkmsg", devkmsg_mode_text, DEVKMSG_MODE_TEXT_LEN, 0644, nullptr, devkmsg_sysctl_set,
     nullptr, nullptr, nullptr},
    {"dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, nullptr, sysctl_int_minmax_admin, nullptr,
     &zero, &one},
    {"kptr_restrict", &kptr_restrict, sizeof(int), 0644, nullptr, sysctl_int_minmax_admin, nullptr,
     &zero, &two},
    {"unprivileged_bpf_disabled", &unprivileged_bpf_disabled, sizeof(int), 0644, nullptr, proc_dointvec,
     nullptr, nullptr, nullptr},
    {"ngroups_max", &ngroups_max, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"cap_last_cap", &cap_last_cap, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"randomize_va_space", &randomize_va_space, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"panic_on_warn", &panic_on_warn, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &one},
    {"bpf_stats_enabled", &bpf_stats_enabled_key, sizeof(static_key), 0644, nullptr, sysctl_static_key_handler,
     nullptr, nullptr, nullptr},
    {},
};

// Settings that other state is computed from go through their own handlers, and the rest are
// stored directly. Bounds matter only to handlers that read them: overcommit_memory takes 0 to 2,
// so 3 is refused with -EINVAL, while overcommit_ratio uses plain proc_dointvec and would ignore
// bounds added to its entry. For the unsigned long entries a negative number is accepted but
// changes nothing.
sysctl_table vm_table[] = {
    {"overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
     nullptr, &zero, &two},
    {"overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644, nullptr,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"page-cluster", &page_cluster, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {"min_free_kbytes", &min_free_kbytes, sizeof(int), 0644, nullptr, min_free_kbytes_handler, nullptr,
     &zero, nullptr},
    {"watermark_boost_factor", &watermark_boost_factor, sizeof(int), 0644, nullptr,
     proc_dointvec_minmax, nullptr, &zero, nullptr},
    {"watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644, nullptr,
     watermark_scale_factor_handler, nullptr, &one, &one_thousand},
    {"lowmem_reserve_ratio", lowmem_reserve_ratios, sizeof(lowmem_reserve_ratios), 0644, nullptr,
     lowmem_reserve_ratio_handler, nullptr, nullptr, nullptr},
    {"percpu_pagelist_fraction", &percpu_pagelist_fraction, sizeof(int), 0644, nullptr,
     percpu_pagelist_fraction_handler, nullptr, &zero, nullptr},
    {"max_map_count", &sysctl_max_map_count, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &zero, nullptr},
    {"mmap_min_addr", &mmap_min_addr_setting, sizeof(unsigned long), 0644, nullptr, mmap_floor_sysctl_handler,
     nullptr, nullptr, nullptr},
    {"user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, nullptr,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644, nullptr,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {},
};

// A write to "suid_dumpable" takes 0 to 2 and then runs the same core pattern check as
// "core_pattern" in the kernel table. "mount-max" must be at least 1: writing 0 gives -ERANGE and
// keeps the old limit.
sysctl_table fs_table[] = {
    {"suid_dumpable", &suid_dumpable, sizeof(int), 0644, nullptr, sysctl_int_minmax_coredump, nullptr, &zero,
     &two},
    {"pipe-max-size", &pipe_max_size, sizeof(unsigned), 0644, nullptr, sysctl_pipe_max_size_handler, nullptr,
     nullptr, nullptr},
    {"pipe-user-pages-hard", &pipe_user_pages_hard, sizeof(unsigned long), 0644, nullptr,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"pipe-user-pages-soft", &pipe_user_pages_soft, sizeof(unsigned long), 0644, nullptr,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"mount-max", &sysctl_mount_max, sizeof(unsigned), 0644, nullptr, proc_douintvec_minmax, nullptr,
     &uint_one, nullptr},
    {},
};

// Drivers add their directories below "dev".
sysctl_table dev_table[] = {
    {},
};

}  // namespace

// A directory may appear several times, as "vm" and "fs" do; each row adds one more table to it,
// so file names must not repeat among rows with the same path. The row with a null path ends the
// walk in sysctl_init_bases, so new rows go before it.
const sysctl_base_table sysctl_base_tables[] = {
    {"kernel", kern_table},
    {"vm", vm_table},
    {"vm", vm_dirty_table},
    {"vm", vm_compaction_table},
    {"vm", vm_swappiness_table},
    {"vm", vm_oom_table},
    {"vm", vm_mmap_table},
    {"vm", vm_block_table},
    {"fs", fs_table},
    {"fs", fs_stat_sysctls},
    {"fs", inode_sysctl_table},
    {"fs", dcache_sysctl_table},
    {"fs", namei_sysctl_table},
    {"fs", dirops_sysctl_table},
    {"dev", dev_table},
    {nullptr, nullptr},
};

namespace {
// The headers are kept: an empty table (such as "dev") is referenced by nothing else, and
// its header is what holds the directory.
sysctl_header* base_headers[sizeof(sysctl_base_tables) / sizeof(sysctl_base_tables[0])];
}  // namespace

// Each header is stored at the index of its row; the slot matching the closing row stays null.
// This must run only once, since a second call would register the same tables again and overwrite
// the kept headers.
void sysctl_init_bases()
{
    for (size_t i = 0; sysctl_base_tables[i].path; i++)
        base_headers[i] = register_sysctl(sysctl_base_tables[i].path, sysctl_base_tables[i].table);
}

}  // namespace varnu

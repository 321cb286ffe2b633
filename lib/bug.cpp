// The bug table and the loaded modules' tables, the BUG and WARN reports, and the banner
// and stack dumps every report uses.
#include <varnu/bug.h>
#include <varnu/module.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/start.h>
#include <varnu/string.h>
#include <varnu/workqueue.h>

#include "../kernel/module/internal.h"

namespace varnu {

namespace {

// Null until dump_stack_set_arch_desc() is called, and the banner leaves out the hardware line
// while it is. Only the pointer is kept, so the text must outlive every later report.
const char* dump_stack_arch_desc;

// Modules with a bug table, newest first; changed under module_mutex, read from traps.
list_head module_bug_tables = list_head_init(module_bug_tables);

}  // namespace

// A linear scan for an exact address match. Null sends bug_report() on to the module tables.
bug_entry* bug_table_find(unsigned long addr)
{
    unsigned n = kernel_bug_table_size();
    for (unsigned i = 0; i < n; i++) {
        bug_entry* b = kernel_bug_table_entry(i);
        if (b->bug_entry_address == addr)
            return b;
    }
    return nullptr;
}

// Lets every warn-once entry report again by clearing its done bit, first in the kernel's table,
// then in each linked module's. The walk over modules holds the RCU read lock because a module can
// be unlinked meanwhile.
void bug_entries_clear_once()
{
    unsigned n = kernel_bug_table_size();
    for (unsigned i = 0; i < n; i++)
        kernel_bug_table_entry(i)->flags &= u16(~BUGFLAG_DONE);
    rcu_read_lock();
    for (module* mod : list_entries_rcu(&module_bug_tables, &module::bug_list))
        for (unsigned i = 0; i < mod->num_bugs; i++)
            mod->bug_table[i].flags &= u16(~BUGFLAG_DONE);
    rcu_read_unlock();
}

// A suppressed warning still returns BUG_TRAP_TYPE_WARN, so the caller can tell it from an address
// without an entry.
bug_trap_type bug_report_entry(bug_entry* bug, unsigned long addr, exception_regs* regs)
{
    u16 flags = bug->flags;
    if (flags & BUGFLAG_WARNING) {
        if (flags & BUGFLAG_ONCE) {
            // Tested before anything is printed, so a repeat leaves no stray cut line. The bit is
            // set ahead of the report, so the same warning raised while reporting stays silent
            // too.
            if (flags & BUGFLAG_DONE)
                return BUG_TRAP_TYPE_WARN;
            // A lost update only repeats one warning, so no lock.
            bug->flags = u16(flags | BUGFLAG_DONE);
        }
        if (!(flags & BUGFLAG_NO_CUT_HERE))
            printk("------------[ cut here ]------------\n");
        // The upper byte of the flags is passed as a number of its own: flags of 0x0905 pass 9.
        report_warning(bug->file, bug->line, addr, unsigned(flags >> 8), regs, nullptr);
        return BUG_TRAP_TYPE_WARN;
    }
    if (!(flags & BUGFLAG_NO_CUT_HERE))
        printk("------------[ cut here ]------------\n");
    if (bug->file)
        printk(KERN_CRIT "kernel BUG at %s:%u!\n", bug->file, unsigned(bug->line));
    else
        printk(KERN_CRIT "Kernel BUG at %pB [verbose debug info unavailable]\n",
               reinterpret_cast<void*>(addr));
    return BUG_TRAP_TYPE_BUG;
}

bug_trap_type bug_report(unsigned long addr, exception_regs* regs)
{
    if (!bug_address_is_kernel(addr))
        return BUG_TRAP_TYPE_NONE;
    bug_entry* bug = bug_table_find(addr);
    if (!bug)
        bug = module_bug_find(addr);
    if (!bug)
        return BUG_TRAP_TYPE_NONE;
    return bug_report_entry(bug, addr, regs);
}

// ---- module tables ----------------------------------------------------------------------

void module_bug_table_locate(const module_load_info* info, module* mod)
{
    // Index 0 means the section was not found, as ELF reserves section 0. Otherwise sh_addr is
    // used as a pointer, so it must already hold the section's address in memory.
    unsigned int i = module_find_section(info, "__bug_table");
    if (i) {
        const Elf32_Shdr* sec = &info->sechdrs[i];
        mod->bug_table = reinterpret_cast<bug_entry*>(uintptr_t(sec->sh_addr));
        mod->num_bugs = unsigned(sec->sh_size / sizeof(bug_entry));
    } else {
        mod->bug_table = nullptr;
        mod->num_bugs = 0;
    }
    // Linked last, since a trap may walk the list at once and needs the table and count in place.
    // A module without the section is linked too, with zero entries, so removal needs no test.
    list_push_front_rcu(&mod->bug_list, &module_bug_tables);
}

// Readers may still be on this module after the unlink, so its memory must stay until an RCU grace
// period has passed.
void module_bug_list_remove(module* mod) { list_unlink_rcu(&mod->bug_list); }

bug_entry* module_bug_find(unsigned long addr)
{
    rcu_read_lock();
    for (module* mod : list_entries_rcu(&module_bug_tables, &module::bug_list)) {
        for (unsigned i = 0; i < mod->num_bugs; i++) {
            if (mod->bug_table[i].bug_entry_address == addr) {
                rcu_read_unlock();
                // The lock covers only the walk; the entry stays valid only while its module
                // remains loaded.
                return &mod->bug_table[i];
            }
        }
    }
    rcu_read_unlock();
    return nullptr;
}

bug_trap_type report_bug(unsigned long addr, exception_regs* regs)
{
    return bug_report(addr, regs);
}

// ---- banner and stack dumps --------------------------------------------------------------

void dump_stack_set_arch_desc(const char* desc)
{
    dump_stack_arch_desc = desc;
}

void dump_stack_banner(const char* log_lvl)
{
    const char* version = VARNU_UTS_VERSION;
    const char* blank = strchr(version, ' ');
    // Keeps the version up to its first blank: "#1 SMP" gives a length of 2 and prints "#1".
    int vlen = blank ? int(blank - version) : int(strlen(version));
    printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s\n", log_lvl, 0, current->pid,
           current->comm, "", taint_flags_string(), VARNU_RELEASE, vlen, version);
    if (dump_stack_arch_desc)
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc);
    wq_print_worker_info(log_lvl, current);
}

void show_regs_banner(const char* log_lvl)
{
    dump_stack_banner(log_lvl);
}

void dump_stack()
{
    dump_stack_banner(KERN_DEFAULT);
    arch_dump_stack_trace(nullptr, nullptr);
}

}  // namespace varnu

// PLACEHOLDER start-up steps of /proc files that are not served yet: the interrupt
// directories and the memory manager's files ("buddyinfo", "pagetypeinfo", "zoneinfo",
// "vmstat"). Their owners replace these; /proc itself is built (generic.cpp, inode.cpp,
// root.cpp).
namespace varnu {

#ifndef VARNU_HOST
void irq_proc_init_all() {}
void mm_internals_boot_init() {}
#endif

}  // namespace varnu

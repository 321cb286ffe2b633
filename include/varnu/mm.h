// Memory utility helpers (mm/util.cpp) and what the library names of the virtual memory
// manager.
//
// PLACEHOLDER for the virtual memory manager's part: nothing in the image defines
// task_cmdline_read or get_user_pages_fast yet.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct address_space;
struct page;
struct task_struct;
struct nodemask_t;

// "Mem-Info:", the free-area report and the page totals (filter: SHOW_MEM_FILTER_NODES).
void memory_summary_show(unsigned filter, nodemask_t* nodemask);

// Copies up to `buflen` bytes of the task's command line (NUL-separated arguments) into
// `buffer`; returns the bytes copied, 0 for a kernel thread.
[[nodiscard]] int task_cmdline_read(task_struct* task, char* buffer, int buflen);

// Pinning of user pages, for I/O that goes straight to or from user memory.
// PLACEHOLDER: the virtual memory manager owns this and has not been built, so the image has no
// definition and nothing in it can pin user pages yet; callers see the negative error of a range
// of which no page could be pinned.
constexpr unsigned FOLL_WRITE = 1;  // the pages will be written
// Pins up to nr_pages user pages from the page-aligned address `start` into `pages`, taking a
// reference on each; returns the number pinned (possibly fewer) or a negative error when none
// could be pinned.
[[nodiscard]] int get_user_pages_fast(unsigned long start, int nr_pages, unsigned pin_flags,
                                      page** pages);

// ---- page queries (all look at the compound head) ----
// The page's file mapping: null for slab, anonymous and swap-cache pages.
address_space* page_mapping(page* p);
// The mapping word without its two low bits; page_anon_root only for anonymous pages.
void* page_rmap_target(page* p);
void* page_anon_root(page* p);
// Page-table mappings of the page (of a compound page's part, with the whole-page ones).
int __page_mapcount(page* p);
bool page_mapped(page* p);

// ---- overcommit accounting ----
constexpr int OVERCOMMIT_GUESS = 0;   // refuse only what exceeds all RAM and swap
constexpr int OVERCOMMIT_ALWAYS = 1;
constexpr int OVERCOMMIT_NEVER = 2;   // strict: the commit limit holds
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern int sysctl_max_map_count;
extern u64 vm_committed_pages;

// Pages that may be committed in strict mode.
unsigned long vm_commit_limit_pages();
// Commits `pages` (0 or -ENOMEM with the counter unchanged). Until address spaces exist the
// caller passes its address space's total mapped pages, with has_mm false for none.
[[nodiscard]] int vm_commit_check(unsigned long mm_total_pages, bool has_mm, long pages, bool cap_sys_admin);
unsigned long vm_memory_committed();
void vm_unacct_memory(long pages);
// The sysctl writers: ratio and kbytes exclude each other; the mode must be 0 to 2.
int overcommit_ratio_write(int value);
int overcommit_kbytes_write(unsigned long value);
[[nodiscard]] int overcommit_memory_write(int value);

}  // namespace varnu

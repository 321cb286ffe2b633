// Memory utility helpers.
//
// PLACEHOLDER until the memory utility helpers and the virtual memory manager exist: only what
// the kernel library already names, declared as they keep it. Nothing in the image defines
// task_cmdline_read or get_user_pages_fast yet.
#pragma once

#include <varnu/types.h>

namespace varnu {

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

}  // namespace varnu

// Core dumps: the dump a fatal "dump core" signal writes before its process exits, and the
// output primitives every core writer (fs/binfmt_elf_core.cpp) uses.
//
// fs/coredump.cpp stops the other threads sharing the address space, builds the destination
// from the "core_pattern" setting (a file, or "|program args" for a pipe program fed through
// the user-mode helper), runs the format handler's write_core and releases the stopped
// threads.
#pragma once

#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/types.h>

namespace varnu {

struct exception_regs;
struct filp;
struct kernel_siginfo;
struct mm_struct;
struct task_struct;

// One dump, on the dumper's stack (zero-initialised).
struct dump_request {
    const kernel_siginfo* siginfo;  // the fatal signal
    exception_regs* regs;           // the dumping thread's user registers
    filp* file;                     // the core file or the pipe program's write end; none until open
    unsigned long limit;            // byte limit: the soft core-size limit, all ones for a pipe
    unsigned long mm_flags;         // address-space flags at the start: dumpability, dump filter
    u64 written;                    // bytes written (holes skipped by seeking are not counted)
    s64 pos;                        // position in the output
};

// The dumper list: every thread killed for the dump adds itself on its way out and waits
// until the dumper releases it (clears `task` and wakes it).
struct core_thread {
    task_struct* task;
    core_thread* next;
};
struct core_state {
    atomic_t nr_threads;  // threads still to stop
    core_thread dumper;   // the dumping thread, then the stopped ones
    completion startup;   // signalled by the last thread to stop
};

// The address-space flag word: dumpability in bits 0-1, the dump filter in bits 2-10 (its boot
// value, MMF_DUMP_FILTER_DEFAULT, is in <varnu/sched/mm.h>).
constexpr unsigned MMF_DUMPABLE_BITS = 2;
constexpr unsigned long MMF_DUMPABLE_MASK = (1ul << MMF_DUMPABLE_BITS) - 1;
constexpr unsigned MMF_DUMP_FILTER_SHIFT = MMF_DUMPABLE_BITS;
constexpr unsigned MMF_DUMP_FILTER_BITS = 9;
constexpr unsigned long MMF_DUMP_FILTER_MASK = ((1ul << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT;
// Bits of the user-visible filter ("coredump_filter").
constexpr unsigned MMF_DUMP_ANON_PRIVATE = 0;
constexpr unsigned MMF_DUMP_ANON_SHARED = 1;
constexpr unsigned MMF_DUMP_MAPPED_PRIVATE = 2;
constexpr unsigned MMF_DUMP_MAPPED_SHARED = 3;
constexpr unsigned MMF_DUMP_ELF_HEADERS = 4;
constexpr unsigned MMF_DUMP_HUGETLB_PRIVATE = 5;
constexpr unsigned MMF_DUMP_HUGETLB_SHARED = 6;

// The dumpability value of a flag word (0 not dumpable, 1 dumpable, 2 root only).
inline int dumpable_of(unsigned long mm_flags) { return int(mm_flags & MMF_DUMPABLE_MASK); }

// The dump filter of an address space made when the task has none (the first one): bits 2-10
// of the flag word; "coredump_filter=" (a number in any base) sets it.
extern unsigned long default_dump_filter;
int coredump_filter_option(char* text);

// Settings ("kernel.core_pattern", "kernel.core_uses_pid", "kernel.core_pipe_limit").
constexpr unsigned CORENAME_MAX_SIZE = 128;
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned core_pipe_limit;

// Called by signal delivery for a fatal signal whose default action dumps core, before the
// process exits. Any failure skips the dump.
void do_coredump(const kernel_siginfo* siginfo);

// The output primitives: 1 when done, 0 on a failure (limit reached, a signal pending, a
// short write). dump_align's alignment must be a power of two.
[[nodiscard]] int dump_emit(dump_request* req, const void* buf, unsigned long nr);
[[nodiscard]] int dump_skip(dump_request* req, unsigned long nr);
[[nodiscard]] int dump_align(dump_request* req, unsigned long align);
// Makes a seekable file at least as long as the position reached.
void dump_truncate(dump_request* req);

// Exit of a thread whose address space is being dumped: joins the dumper list and waits
// until the dumper releases it. The caller holds mmap_sem for reading; it is dropped while
// waiting and taken again.
void coredump_join(task_struct* tsk, mm_struct* mm);

// The ELF writer (the ELF format handler's write_core): 1 when the note information was
// collected, 0 when nothing could be prepared.
[[nodiscard]] int elf_write_core(void* req);

// The destination name built from `pattern` for the current task (fs/coredump.cpp):
// 1 for a pipe program, 0 for a file, or a negative error. In pipe mode *argv receives the
// program's argument vector (kmalloc'ed, pointing into *name); kfree both.
struct core_name_buf {
    char* text;
    unsigned used;
    unsigned size;
};
[[nodiscard]] int format_corename(core_name_buf* cn, const char* pattern, const dump_request* req, char*** argv,
                                  int* argc);

}  // namespace varnu

// The system calls and entry-path routines of the architecture itself: the full-register-set
// stubs and their C++ targets, the return-to-user work, the tracing hooks of the entry, and
// the name of each table slot.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct exception_regs;

extern "C" {
// Stubs (syscall_dispatch.S): store r14-r31 in the frame (r13 is there since the entry), then
// continue in the C++ target.
long fork_stub(long, long, long, long, long, long);
long vfork_stub(long, long, long, long, long, long);
long clone_stub(long, long, long, long, long, long);
long clone3_stub(long, long, long, long, long, long);
long swapcontext_stub(long, long, long, long, long, long);
long arch_fork_entry(long, long, long, long, long, long);
long arch_vfork_entry(long, long, long, long, long, long);
long arch_clone_entry(long, long, long, long, long, long);
long arch_clone3_entry(long, long, long, long, long, long);
long arch_swapcontext_entry(long, long, long, long, long, long);

// mmap2 (offset in pages) and mmap (offset in bytes).
long arch_mmap_pages(long addr, long len, long prot, long flags, long fd, long pgoff);
long arch_mmap_bytes(long addr, long len, long prot, long flags, long fd, long offset);
long arch_select(long n, long inp, long outp, long exp, long tvp, long);

// The work before a return to user mode: entered with interrupts disabled and the full
// register set in the frame; returns with interrupts disabled and no work left.
void user_return_loop(exception_regs* regs);

// The traced entry and exit: the number to run (NR_syscalls or more, or -1, skips the call).
long syscall_trace_entry(exception_regs* regs);
void syscall_trace_exit(exception_regs* regs);
}

// fadvise64_64 with this machine's argument order (descriptor, advice, offset, length).
long arch_fadvise64_64(int fd, int advice, s64 offset, s64 len);

// The call name of a table slot ("read"), or none beyond the table.
const char* syscall_name(unsigned nr);

}  // namespace varnu

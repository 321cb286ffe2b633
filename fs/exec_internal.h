// What the exec files share among themselves and with their host tests.
#pragma once

#include <varnu/binfmts.h>
#include <varnu/compiler.h>

namespace varnu {

struct task_struct;
struct inode;
struct filp;
struct mm_struct;

// The marker a stack region carries until setup_arg_pages placed it (two read-ahead hints
// that no stack otherwise has).
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = 0x8000ul | 0x10000ul;

// The new address space and its one-page stack region at the top of user space.
[[nodiscard]] int bprm_mm_init(binprm* bprm);
// Charges the new stack's pages (0: gives them back) to the caller's address space.
void bprm_acct_arg_size(binprm* bprm, unsigned long pages);
// The strings of a user vector: their number, -EFAULT, -E2BIG beyond `max`, or
// -ERESTARTNOHAND when a fatal signal came.
[[nodiscard]] int count_strings(const char __user* const __user* argv, long max);
// Copies `argc` strings of the vector onto the new stack, the last first.
[[nodiscard]] int copy_user_strings(int argc, const char __user* const __user* argv, binprm* bprm);
// The exec's strings onto the new stack: its file name (where AT_EXECFN points), then the
// environment and the arguments of the vectors, kernel ones with `kernel_vectors`; the three
// copies look their common argument page up once.
[[nodiscard]] int copy_exec_strings(binprm* bprm, const char __user* const __user* argv,
                                    const char __user* const __user* envp, bool kernel_vectors);

// Makes `mm` the caller's address space in place of its old one (released for a vfork
// parent, its owner role handed on, dropped): 0, or -EINTR.
[[nodiscard]] int exec_install_mm(mm_struct* mm);

// The script handler's line rule, shared with the host tests: cuts the interpreter name and
// its optional argument out of the head buffer (changed in place). 0, or -ENOEXEC.
[[nodiscard]] int script_parse_line(char* buf, unsigned size, const char** interp, const char** arg);

}  // namespace varnu

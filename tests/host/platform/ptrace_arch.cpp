// The architecture's half of process tracing on the host (host_ptrace.h).
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <varnu/errno.h>
#include <varnu/ptrace.h>
#include <varnu/regset.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include <host_ptrace.h>

namespace varnu::host {
// Holds 1 after single step is enabled, 2 after branch step and 0 once disabled; it is one value
// for all tasks, so the latest call wins.
int ptrace_step_mode;
}  // namespace varnu::host

namespace varnu {

namespace {

int host_gpr_get(task_struct* t, const user_regset*, unsigned pos, unsigned count, void* kbuf,
                 void __user* ubuf)
{
    exception_regs* regs = task_user_regs(t);
    if (!regs)
        return -EIO;
    // The set is first laid out as 32-bit words because pos and count are in bytes: pos 8 with
    // count 4 yields gpr[2]. The caller must keep pos + count within this array.
    u32 words[host::host_regset_words];
    for (unsigned i = 0; i < host::host_regset_words; i++)
        words[i] = u32(regs->gpr[i]);
    const char* src = reinterpret_cast<const char*>(words) + pos;
    if (kbuf) {
        memcpy(kbuf, src, count);
        return 0;
    }
    return user_copy_out(ubuf, src, count) ? -EFAULT : 0;
}

int host_gpr_set(task_struct* t, const user_regset*, unsigned pos, unsigned count, const void* kbuf,
                 const void __user* ubuf)
{
    exception_regs* regs = task_user_regs(t);
    if (!regs)
        return -EIO;
    // Starting from the current values lets a partial write leave the other registers' low 32 bits
    // as they were.
    u32 words[host::host_regset_words];
    for (unsigned i = 0; i < host::host_regset_words; i++)
        words[i] = u32(regs->gpr[i]);
    char* dst = reinterpret_cast<char*>(words) + pos;
    if (kbuf)
        memcpy(dst, kbuf, count);
    else if (user_copy_in(dst, ubuf, count))
        return -EFAULT;
    // Reached only after the copy succeeded, so a failed user copy changes no register.
    for (unsigned i = 0; i < host::host_regset_words; i++)
        regs->gpr[i] = words[i];
    return 0;
}

// Both sets read through host_gpr_get, so the second shows the first two registers of the first.
const user_regset host_sets[] = {
    {host_gpr_get, host_gpr_set, nullptr, host::host_regset_words, 4, 4, 1},
    // A set that can only be read.
    {host_gpr_get, nullptr, nullptr, 2, 4, 4, 2},
};
// The 2 is the number of entries in host_sets and must change with it.
const user_regset_view host_view = {"host", host_sets, 2, 20, 0};

}  // namespace

const user_regset_view* task_user_regset_view(task_struct*) { return &host_view; }

long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data)
{
    return ptrace_common_request(child, request, addr, data);
}

void ptrace_enable_single_step(task_struct*) { host::ptrace_step_mode = 1; }
void ptrace_enable_branch_step(task_struct*) { host::ptrace_step_mode = 2; }
void ptrace_disable_single_step(task_struct*) { host::ptrace_step_mode = 0; }
void ptrace_arch_detach(task_struct* t) { ptrace_disable_single_step(t); }

}  // namespace varnu

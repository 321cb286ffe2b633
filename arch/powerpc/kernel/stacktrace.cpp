// The call trace of a kernel stack: follows the back chain of the stack frames, and shows
// exception frames (marked "regs" by the exception prologs) as interrupt lines.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <varnu/bug.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

constexpr int MAX_FRAMES = 65;
constexpr unsigned long MIN_FRAME = 16;

// A frame of `size` bytes at `sp` lies wholly within the task's kernel stack.
bool validate_sp(unsigned long sp, const task_struct* task, unsigned long size)
{
    auto base = reinterpret_cast<unsigned long>(task->stack);
    if (!base || sp & 3)
        return false;
    return sp >= base && sp <= base + THREAD_SIZE - size;
}

// The exception frame of a user task's entries from user mode (the one its user-register
// pointer names, at the top of its stack) is known by its place: the system-call entry does
// not mark it. Its back chain is the user's stack pointer or 0, so the walk ends there.
bool user_entry_frame(unsigned long sp, const task_struct* task)
{
    return reinterpret_cast<unsigned long>(task->thread.user_regs) == sp + FRAME_REGS;
}

unsigned long live_stack_pointer()
{
    unsigned long sp;
    __asm__ __volatile__("mr %0, 1" : "=r"(sp));
    return sp;
}

}  // namespace

void arch_dump_stack_trace(task_struct* task, unsigned long* stack)
{
    if (!task)
        task = current;
    unsigned long sp = reinterpret_cast<unsigned long>(stack);
    if (!sp)
        sp = task == current ? live_stack_pointer() : task->thread.kernel_sp;

    bool first_frame = true;
    unsigned long expected_lr = 0;
    printk("Call Trace:\n");
    for (int n = 0; n < MAX_FRAMES && validate_sp(sp, task, MIN_FRAME); n++) {
        auto* frame = reinterpret_cast<unsigned long*>(sp);
        unsigned long next_sp = frame[0];
        unsigned long lr = frame[1];
        if (!first_frame || lr != expected_lr)
            printk("[%08lx] [%08lx] %pS%s\n", sp, lr, reinterpret_cast<void*>(lr),
                   first_frame ? " (unreliable)" : "");
        first_frame = false;
        if (validate_sp(sp, task, sizeof(exception_frame)) &&
            (frame[2] == FRAME_REGS_MARKER || user_entry_frame(sp, task))) {
            auto* ef = reinterpret_cast<exception_frame*>(sp);
            printk("--- interrupt: %lx at %pS\n    LR = %pS\n", ef->regs.trap,
                   reinterpret_cast<void*>(ef->regs.nip), reinterpret_cast<void*>(ef->regs.lr));
            first_frame = true;
            expected_lr = ef->regs.lr;
        }
        sp = next_sp;
    }
}

}  // namespace varnu

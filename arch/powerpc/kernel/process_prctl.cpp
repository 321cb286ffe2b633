// The processor's part of prctl: the unaligned-access control word, the floating-point
// exception mode and the byte order of a thread.
//
// The e500 has no floating-point unit: its exceptions come from the SPE, whose enable bits the
// software-enable mode selects. The core runs big-endian only.
#include <uapi/varnu/prctl.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>
#include <asm/prctl.h>

namespace varnu {

namespace {

constexpr unsigned long FP_EXC_BITS = PR_FP_EXC_DIV | PR_FP_EXC_OVF | PR_FP_EXC_UND | PR_FP_EXC_RES |
                                      PR_FP_EXC_INV;

int put_word(unsigned long value, unsigned long addr)
{
    return put_user(unsigned(value), reinterpret_cast<unsigned __user*>(addr)) ? -EFAULT : 0;
}

}  // namespace

int arch_get_unalign_ctl(task_struct* t, unsigned long addr) { return put_word(t->thread.unaligned_ctl, addr); }

int arch_set_unalign_ctl(task_struct* t, unsigned long value)
{
    t->thread.unaligned_ctl = value;
    return 0;
}

int arch_get_fpexc_mode(task_struct* t, unsigned long addr) { return put_word(t->thread.fp_exc_mode, addr); }

int arch_set_fpexc_mode(task_struct* t, unsigned long value)
{
    if (value & PR_FP_EXC_SW_ENABLE) {
        if (value & ~(PR_FP_EXC_SW_ENABLE | FP_EXC_BITS))
            return -EINVAL;
    } else if (value > PR_FP_EXC_PRECISE) {
        return -EINVAL;
    }
    // The SPE status and control register takes the enables when the thread next runs
    // SPE code; the exception path reads the mode from here.
    t->thread.fp_exc_mode = value;
    return 0;
}

int arch_get_endian(task_struct* t, unsigned long addr) { return -EINVAL; }

int arch_set_endian(task_struct* t, unsigned long value)
{
    if (!t->thread.user_regs || value != PR_ENDIAN_BIG)
        return -EINVAL;
    return 0;
}

}  // namespace varnu

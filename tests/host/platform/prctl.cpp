// The host twin of the processor's prctl back ends, on the twin of the thread state: the
// values are kept and checked as the e500 build checks them, without the registers.
#include <uapi/varnu/prctl.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>
#include <asm/switch_to.h>

namespace varnu {

namespace {

constexpr unsigned long FP_EXC_BITS = PR_FP_EXC_DIV | PR_FP_EXC_OVF | PR_FP_EXC_UND | PR_FP_EXC_RES |
                                      PR_FP_EXC_INV;

int put_word(unsigned long value, unsigned long addr)
{
    return put_user(unsigned(value), reinterpret_cast<unsigned __user*>(addr)) ? -EFAULT : 0;
}

}  // namespace

int get_unaligned_control(task_struct* t, unsigned long addr) { return put_word(t->thread.unaligned_ctl, addr); }

int set_unaligned_control(task_struct* t, unsigned long value)
{
    t->thread.unaligned_ctl = value;
    return 0;
}

int get_fp_exception_mode(task_struct* t, unsigned long addr) { return put_word(t->thread.fp_exc_mode, addr); }

int set_fp_exception_mode(task_struct* t, unsigned long value)
{
    if (value & PR_FP_EXC_SW_ENABLE) {
        t->thread.fp_exc_mode = value & (PR_FP_EXC_SW_ENABLE | FP_EXC_BITS);
        return 0;
    }
    if (value > PR_FP_EXC_PRECISE)
        return -EINVAL;
    t->thread.fp_exc_mode = value;
    return 0;
}

int get_task_endian(task_struct* t, unsigned long addr) { return -EINVAL; }

int set_task_endian(task_struct* t, unsigned long value)
{
    if (!t->thread.user_regs || value != PR_ENDIAN_BIG)
        return -EINVAL;
    return 0;
}

}  // namespace varnu

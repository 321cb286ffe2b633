// The trap side of SPE floating-point completion: fetches the trapped instruction, hands the
// task's SPE registers to the arithmetic (spe_arith.h) and writes back what it produced.
// The trap handlers have flushed the live SPE state into the task before calling.
#include <asm/processor.h>
#include <asm/reg.h>
#include <asm/spe_emulate.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

#include "spe_arith.h"

namespace varnu {

namespace {

// The instruction at the saved NIP, which must lie wholly within what the task may access.
int fetch_insn(exception_regs* regs, u32& insn)
{
    unsigned long limit = current->thread.uaccess_limit;
    if (regs->nip > limit || regs->nip + 3 > limit || regs->nip + 3 < regs->nip)
        return -EFAULT;
    return get_user(insn, reinterpret_cast<const u32 __user*>(regs->nip));
}

void load_state(exception_regs* regs, spe::spe_regs& r)
{
    thread_state& t = current->thread;
    for (int i = 0; i < 32; i++) {
        r.upper[i] = static_cast<u32>(t.spe_upper[i]);
        r.lower[i] = static_cast<u32>(regs->gpr[i]);
    }
    r.cr = static_cast<u32>(regs->cr);
    r.spefscr = static_cast<u32>(mfspr(SPRN_SPEFSCR));
    r.spefscr_snapshot = static_cast<u32>(t.spefscr_snapshot);
    r.fp_exc_mode = static_cast<u32>(t.fp_exc_mode);
}

void store_state(exception_regs* regs, const spe::spe_regs& r)
{
    thread_state& t = current->thread;
    for (int i = 0; i < 32; i++) {
        t.spe_upper[i] = r.upper[i];
        regs->gpr[i] = r.lower[i];
    }
    regs->cr = r.cr;
    t.spefscr = r.spefscr;
    t.spefscr_snapshot = r.spefscr_snapshot;
    mtspr(SPRN_SPEFSCR, r.spefscr);
}

}  // namespace

namespace {

// Runs one of the arithmetic's entry points on the trapped instruction and the task's SPE
// registers, writing back what it completed.
int complete(exception_regs* regs, int (*step)(u32, spe::spe_regs&), bool report_unsupported)
{
    u32 insn;
    if (fetch_insn(regs, insn))
        return -EFAULT;
    spe::spe_regs r;
    load_state(regs, r);
    int err = step(insn, r);
    if (err == -ENOSYS && report_unsupported)
        printk(KERN_ERR "\nOoops! IEEE-754 compliance handler encountered un-supported instruction.\n"
                        "inst code: %08lx\n",
               static_cast<unsigned long>(insn));
    if (err >= 0)
        store_state(regs, r);
    return err;
}

}  // namespace

int spe_fp_emulate(exception_regs* regs)
{
    return complete(regs, spe::emulate, true);
}

int spe_round_fixup(exception_regs* regs)
{
    return complete(regs, spe::round_fixup, false);
}

}  // namespace varnu

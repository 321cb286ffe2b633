// The alignment fix-up: an access the core refused at its address (an SPE vector load or
// store that is not naturally aligned, a string or multiple access, a dcbz on
// caching-inhibited memory) is done in software, and the program goes on after it.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sstep.h>
#include <asm/switch_to.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

void __user* uptr(unsigned long a) { return reinterpret_cast<void __user*>(a); }

// An SPE load or store at dear, byte by byte.
int spe_fixup(exception_regs* regs, u32 word)
{
    if (!user_mode(regs))
        return 0;
    const u32 index = spe_access_index(word);
    const spe_access acc = spe_access_table[index];
    const unsigned long ea = regs->dear, limit = current->thread.uaccess_limit;
    if (ea > limit || (acc.size && acc.size - 1 > limit - ea))
        return -EFAULT;
    if (acc.size == 0)
        return -EINVAL;
    spe_flush_to_thread(current);
    const u32 rd = (word >> 21) & 31;
    u8 image[8] = {};
    const unsigned long first = 8 - acc.size;
    if (acc.flags & SPE_ST) {
        spe_store_image(index, static_cast<u32>(current->thread.spe_upper[rd]), static_cast<u32>(regs->gpr[rd]), image);
        for (unsigned long i = 0; i < acc.size; i++)
            if (__put_user_1(uptr(ea + i), image[first + i]))
                return -EFAULT;
        return 1;
    }
    for (unsigned long i = 0; i < acc.size; i++)
        if (__get_user_1(&image[first + i], uptr(ea + i)))
            return -EFAULT;
    u32 upper = 0, lower = 0;
    spe_load_words(index, image, upper, lower);
    current->thread.spe_upper[rd] = upper;
    regs->gpr[rd] = lower;
    return 1;
}

}  // namespace

int fix_alignment(exception_regs* regs)
{
    if (regs->trap & TRAP_PARTIAL)
        printk(KERN_CRIT "%s: partial register set\n", "fix_alignment");
    u32 word;
    if (__get_user_4(&word, uptr(regs->nip)))
        return -EFAULT;
    if (regs->msr & MSR_LE)
        word = sstep::byterev32(word);
    if ((word >> 26) == 4)
        return spe_fixup(regs, word);
    if ((word & 0xfc0006fe) == 0x7c00060c)
        return -EIO;  // copy/paste
    insn_op op;
    if (analyse_instr(&op, regs, word) < 0)
        return -EINVAL;
    int r;
    if (op_is_loadstore(op.type)) {
        if (op_class(op.type) == OP_LARX || op_class(op.type) == OP_STCX)
            return -EIO;
        r = loadstore_emulate(regs, &op);
    } else if (op.type == (OP_CACHEOP | OP_DCBZ)) {
        r = dcbz_emulate(op.ea, regs);
    } else {
        return -EINVAL;
    }
    return r == 0 ? 1 : r;
}

}  // namespace varnu

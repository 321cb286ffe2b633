// Emulation of decoded instructions on the trapped task: loads and stores done byte-exactly
// (also at addresses the hardware refused), the zeroing of a cache line, and the single-step
// emulator built from the analyser (asm/sstep.h).
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sstep.h>
#include <asm/work_flags.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

extern "C" {
// For this and the five helpers below, callers take a non-zero return as a faulted access.
int __lwarx_emul(varnu::u32* dst, unsigned long addr);
int __stwcx_emul(unsigned long addr, varnu::u32 value, varnu::u32* cr);
int __dcbst_emul(unsigned long addr);
int __dcbf_emul(unsigned long addr);
int __icbi_emul(unsigned long addr);
int __dcbtst_emul(unsigned long addr);
}

namespace varnu {

namespace {

// The last byte of user space.
constexpr unsigned long USER_TOP = 0xbfffffff;
// A kernel stack push lands within this many bytes below r1.
constexpr unsigned long STACK_PUSH_REACH = 200;

void __user* uptr(unsigned long a) { return reinterpret_cast<void __user*>(a); }

// From user mode an access must lie inside user space; dear names the first address outside.
int user_span_check(exception_regs* regs, unsigned long ea, unsigned long size)
{
    if (!user_mode(regs))
        return 0;
    // Tested first so that the subtraction in the next check cannot wrap.
    if (ea > USER_TOP) {
        regs->dear = ea;
        return -EFAULT;
    }
    // Compares distances instead of forming ea + size, which could wrap past zero: ea 0xbffffffe
    // with size 4 gives 3 > 1 and is refused, while size 2 gives 1 > 1 and passes.
    if (size && size - 1 > USER_TOP - ea) {
        regs->dear = USER_TOP;
        return -EFAULT;
    }
    return 0;
}

// The largest piece of 4, 2 or 1 bytes that the address and the count both allow.
unsigned long piece_size(unsigned long ea, unsigned long left)
{
    // Called again after each piece, so a misaligned span works its way up to aligned words: 7
    // bytes at 0x1001 go as 1 at 0x1001, 2 at 0x1002 and 4 at 0x1004.
    if (left >= 4 && !(ea & 3))
        return 4;
    if (left >= 2 && !(ea & 1))
        return 2;
    return 1;
}

// Reads size bytes at ea big-endian, in pieces; a faulting piece sets dear.
int read_bytes(exception_regs* regs, unsigned long ea, unsigned long size, u8* out)
{
    // On a fault the bytes already read stay in out, so callers must drop the buffer on error
    // rather than move it to a register.
    for (unsigned long done = 0; done < size;) {
        unsigned long a = ea + done, n = piece_size(a, size - done);
        int err = n == 4 ? __get_user_4(out + done, uptr(a))
                  : n == 2 ? __get_user_2(out + done, uptr(a))
                           : __get_user_1(out + done, uptr(a));
        if (err) {
            regs->dear = a;
            return -EFAULT;
        }
        done += n;
    }
    return 0;
}

// The counterpart of read_bytes. Pieces stored before a faulting one stay in memory, so an error
// does not mean that nothing was written.
int write_bytes(exception_regs* regs, unsigned long ea, unsigned long size, const u8* in)
{
    for (unsigned long done = 0; done < size;) {
        unsigned long a = ea + done, n = piece_size(a, size - done);
        const u8* p = in + done;
        int err = n == 4 ? __put_user_4(uptr(a), be_word(p))
                  : n == 2 ? __put_user_2(uptr(a), static_cast<u16>(be_half(p)))
                           : __put_user_1(uptr(a), *p);
        if (err) {
            regs->dear = a;
            return -EFAULT;
        }
        done += n;
    }
    return 0;
}

// The first byte is the most significant and the result is zero-extended: 0x12, 0x34 with size 2
// gives 0x1234.
u32 value_of(const u8* b, unsigned long size)
{
    u32 v = 0;
    for (unsigned long i = 0; i < size; i++)
        v = (v << 8) | b[i];
    return v;
}

// The inverse of value_of: only the low size bytes of v are kept, so 0x12345678 with size 2 gives
// 0x56, 0x78.
void bytes_of(u32 v, unsigned long size, u8* b)
{
    for (unsigned long i = 0; i < size; i++)
        b[i] = static_cast<u8>(v >> (8 * (size - 1 - i)));
}

// The string and multiple forms: 4-byte pieces (the last one shorter) in consecutive
// registers from op->reg, wrapping from 31 to 0.
int multiple(exception_regs* regs, const insn_op* op, bool store)
{
    unsigned long size = op_size(op->type);
    u32 reg = op->reg;
    // With 6 bytes starting at register 31, r31 takes the first four and r0 the last two.
    // Registers are filled as the loop runs, so those loaded before a fault keep their new values.
    for (unsigned long done = 0; done < size; done += 4, reg = (reg + 1) & 31) {
        unsigned long n = size - done < 4 ? size - done : 4;
        // Zeroed each time round, so a short last load leaves the register's remaining low bytes
        // zero.
        alignas(4) u8 b[4] = {0, 0, 0, 0};
        if (store) {
            // All four bytes are laid out even for a short piece; write_bytes then stores the
            // first n, the register's high-order end.
            bytes_of(static_cast<u32>(regs->gpr[reg]), 4, b);
            if (int err = write_bytes(regs, op->ea + done, n, b))
                return err;
        } else {
            if (int err = read_bytes(regs, op->ea + done, n, b))
                return err;
            regs->gpr[reg] = value_of(b, 4);  // a short last piece fills from the left
        }
    }
    return 0;
}

}  // namespace

void sstep::execute_barrier(u32 kind)
{
    switch (kind) {
    case OP_BARRIER_SYNC:
        __asm__ __volatile__("sync" ::: "memory");
        break;
    case OP_BARRIER_ISYNC:
        __asm__ __volatile__("isync" ::: "memory");
        break;
    case OP_BARRIER_EIEIO:
        __asm__ __volatile__("mbar" ::: "memory");
        break;
    default:
        break;
    }
}

void sstep::report_unapplied(u32 type)
{
    // One flag serves all types: after the first report, other types stay silent too.
    static bool reported;
    if (!reported) {
        reported = true;
        printk(KERN_WARNING "op_apply_to_regs: cannot apply an instruction of type %#x\n", type);
    }
}

// step_emulate reads the result three ways: negative is returned as it is, positive means
// op_apply_to_regs finishes the job, and zero leaves the operation in op to be carried out.
int analyse_instr(insn_op* op, const exception_regs* regs, u32 word)
{
    return sstep::analyse(op, regs, word);
}

void op_apply_to_regs(exception_regs* regs, insn_op* op)
{
    sstep::apply(regs, op);
}

// Returns 0 when done and leaves nip to the caller. -EFAULT comes with dear set, -EACCES means a
// misaligned reservation access, and -EINVAL a class not handled here or a stack push with too
// little room.
int loadstore_emulate(exception_regs* regs, insn_op* op)
{
    const u32 cls = op_class(op->type);
    const unsigned long size = op_size(op->type);
    const unsigned long ea = op->ea;
    if (int err = user_span_check(regs, ea, size))
        return err;
    const bool le = regs->msr & MSR_LE;
    switch (cls) {
    case OP_LARX: {
        // A reservation covers one aligned unit, so this access cannot be split into pieces as
        // plain loads are.
        if (ea % size)
            return -EACCES;
        u32 v;
        if (__lwarx_emul(&v, ea)) {
            regs->dear = ea;
            return -EFAULT;
        }
        regs->gpr[op->reg] = v;
        break;
    }
    case OP_STCX: {
        if (ea % size)
            return -EACCES;
        u32 cr;
        if (__stwcx_emul(ea, op->val, &cr)) {
            regs->dear = ea;
            return -EFAULT;
        }
        // CR0 is the top nibble, LT, GT, EQ, SO from the left: 0x20000000 shifts down to 2. A lost
        // reservation is no error; it returns 0 with EQ clear, and the emulated program retries.
        u32 field = (cr >> 28) & 0x2;  // EQ: the store was done
        if (regs->xer & sstep::XER_SO)
            field |= 1;
        regs->cr = sstep::set_cr_field(static_cast<u32>(regs->cr), 0, field);
        break;
    }
    case OP_LOAD: {
        alignas(4) u8 b[4];
        if (int err = read_bytes(regs, ea, size, b))
            return err;
        u32 v = value_of(b, size);
        if ((op->type & OP_SIGNEXT) && size == 2)
            v = sign_half(v);
        // The bytes were assembled big-endian, so a swap is due when exactly one of "byte-reversed
        // form" and "little-endian mode" holds; both together cancel out. Bytes 12 34 56 78 load
        // as 0x12345678 plainly and as 0x78563412 reversed.
        if (static_cast<bool>(op->type & OP_BYTEREV) != le)
            v = size == 4 ? sstep::byterev32(v) : size == 2 ? sstep::byterev16(v) : v;
        regs->gpr[op->reg] = v;
        break;
    }
    case OP_LOAD_MULTI:
        if (int err = multiple(regs, op, false))
            return err;
        break;
    case OP_STORE: {
        // Matches stwu r1 on r1 in kernel mode. Storing at once could overwrite the exception
        // frame lying below the old r1, so only the flag is set here, while the update at the end
        // still moves r1.
        if (size == 4 && (op->type & OP_UPDATE) && op->reg == 1 && op->base_reg == 1 && !user_mode(regs) &&
            ea >= regs->gpr[1] - STACK_PUSH_REACH) {
            // A kernel stack-frame push: the exception exit stores it once it has moved the
            // frame out of the way.
            if (ea - STACK_PUSH_REACH <= current->thread.stack_limit) {
                printk(KERN_CRIT "Can't kprobe this since kernel stack would overflow.\n");
                return -EINVAL;
            }
            // The flag can record only one pending push, so it must have been consumed before the
            // next.
            WARN_ON_ONCE(current->work_flags & WF_STACK_STORE);
            set_bit(16, &current->work_flags);  // WF_STACK_STORE
            break;
        }
        u32 v = op->val;
        if (le)
            v = size == 4 ? sstep::byterev32(v) : size == 2 ? sstep::byterev16(v) : v;
        alignas(4) u8 b[4];
        bytes_of(v, size, b);
        if (int err = write_bytes(regs, ea, size, b))
            return err;
        break;
    }
    case OP_STORE_MULTI:
        if (int err = multiple(regs, op, true))
            return err;
        break;
    default:
        return -EINVAL;
    }
    // Reached only after the access succeeded or the push was deferred, so a failed access leaves
    // the base register as it was.
    if (op->type & OP_UPDATE)
        regs->gpr[op->base_reg] = ea;
    return 0;
}

int dcbz_emulate(unsigned long address, exception_regs* regs)
{
    // Rounds down to the 32-byte line, 0x1000567f to 0x10005660. User space ends on a line
    // boundary, so checking the line's start covers all of it.
    const unsigned long line = address & ~31ul;
    if (user_mode(regs) && line > USER_TOP) {
        regs->dear = line;
        return -EFAULT;
    }
    for (unsigned long off = 0; off < 32; off += 4) {
        if (__put_user_4(uptr(line + off), 0)) {
            regs->dear = line;
            return -EFAULT;
        }
    }
    return 0;
}

// Returns 1 when the instruction was emulated, 0 when it was not and nip still points at it, and a
// negative value when it must not be stepped.
int step_emulate(exception_regs* regs, u32 word)
{
    insn_op op;
    int r = analyse_instr(&op, regs, word);
    if (r < 0)
        return r;
    if (r > 0) {
        // No nip step here, unlike the paths below, which add 4 themselves.
        op_apply_to_regs(regs, &op);
        return 1;
    }
    const u32 cls = op_class(op.type);
    if (op_is_loadstore(op.type)) {
        if (loadstore_emulate(regs, &op))
            return 0;
        regs->nip += 4;
        return 1;
    }
    if (cls == OP_CACHEOP) {
        if (user_span_check(regs, op.ea, 8))
            return 0;
        int err = 0;
        switch (op.type & 0x700) {
        case OP_DCBST:
            err = __dcbst_emul(op.ea);
            break;
        case OP_DCBF:
            err = __dcbf_emul(op.ea);
            break;
        case OP_ICBI:
            err = __icbi_emul(op.ea);
            break;
        case OP_DCBTOUCH:
            // A touch is only a hint: other forms, or address zero, count as done without any
            // access.
            if (op.reg == 0 && op.ea != 0)
                err = __dcbtst_emul(op.ea);
            break;
        case OP_DCBZ:
            err = dcbz_emulate(op.ea, regs);
            break;
        default:
            return 0;
        }
        if (err) {
            // Replaces the line address that dcbz_emulate recorded with the instruction's own
            // address.
            regs->dear = op.ea;
            return 0;
        }
        regs->nip += 4;
        return 1;
    }
    if (cls == OP_MFMSR) {
        regs->gpr[op.reg] = regs->msr & 0x87c0ffff;
        regs->nip += 4;
        return 1;
    }
    if (cls == OP_MTMSR) {
        unsigned long v = regs->gpr[op.reg];
        // Without RI an interrupt cannot be recovered from, so a value that clears it is refused
        // before anything changes.
        if (!(v & MSR_RI))
            return -1;
        // op.val masks the bits the instruction may change: msr 0x1002, mask 0x8000 and value
        // 0x8202 give 0x9002.
        regs->msr = (regs->msr & ~static_cast<unsigned long>(op.val)) | (v & op.val);
        regs->nip += 4;
        return 1;
    }
    return 0;
}

}  // namespace varnu

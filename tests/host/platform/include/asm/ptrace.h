// Host stand-in for the saved register record: the fields the portable code reads through
// <asm/syscall.h>, with the architecture's names.
#pragma once

namespace varnu {
struct exception_regs {
    unsigned long gpr[32];
    unsigned long nip;
    unsigned long orig_r3;
    unsigned long trap;
    unsigned long msr;
    unsigned long cr;
};

// The machine state's problem-state bit: the interrupted context ran in user mode.
inline bool user_mode(const exception_regs* regs)
{
    return regs->msr & 0x00004000;
}
}  // namespace varnu

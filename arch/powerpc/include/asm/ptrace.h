// The register set that every exception vector saves, and the frame around it. The layout is
// fixed for the whole system: the prologs, the system-call path, signal frames and ptrace use
// the same words (the word index of a field is its ptrace register number).
#pragma once

// Frame offsets, from the frame's first byte (r1 while the handler runs).
#define FRAME_BACKCHAIN 0
#define FRAME_LR_SAVE 4
#define FRAME_MARKER 8
#define FRAME_REGS 16               // exception_regs begins here
#define FRAME_GPR(n) (16 + 4 * (n))
#define FRAME_NIP 144
#define FRAME_MSR 148
#define FRAME_ORIG_R3 152
#define FRAME_CTR 156
#define FRAME_LINK 160
#define FRAME_XER 164
#define FRAME_CCR 168
#define FRAME_TRAP 176
#define FRAME_DEAR 180
#define FRAME_ESR 184
#define FRAME_RESULT 188
#define FRAME_SIZE 200              // normal-level frame
// Level save area of critical, debug and machine-check frames.
#define FRAME_MAS0 200
#define FRAME_MAS1 204
#define FRAME_MAS2 208
#define FRAME_MAS3 212
#define FRAME_MAS6 216
#define FRAME_SRR0 224
#define FRAME_SRR1 228
#define FRAME_CSRR0 232
#define FRAME_CSRR1 236
#define FRAME_DSRR0 240
#define FRAME_DSRR1 244
#define FRAME_SAVED_LIMIT 248
#define LEVEL_FRAME_SIZE 264

#define FRAME_REGS_MARKER 0x72656773  // "regs"

// Flags in the low bits of `trap`.
#define TRAP_PARTIAL 0x1
#define TRAP_CRIT 0x2
#define TRAP_MCHECK 0x4
#define TRAP_DEBUG 0x8

#ifndef __ASSEMBLY__
#include <stddef.h>
#include <varnu/types.h>

namespace varnu {

struct exception_regs {
    unsigned long gpr[32];
    unsigned long nip;
    unsigned long msr;
    unsigned long orig_r3;
    unsigned long ctr;
    unsigned long lr;
    unsigned long xer;
    unsigned long cr;
    unsigned long unused;
    unsigned long trap;
    unsigned long dear;
    unsigned long esr;
    unsigned long result;
};

// The words in front of exception_regs on the stack.
struct exception_frame {
    unsigned long back_chain;
    unsigned long lr_save;
    unsigned long marker;
    unsigned long pad;
    exception_regs regs;
    unsigned long pad2[2];
};

static_assert(sizeof(exception_regs) == 176);
static_assert(offsetof(exception_frame, regs) == FRAME_REGS);
static_assert(offsetof(exception_frame, regs.nip) == FRAME_NIP);
static_assert(offsetof(exception_frame, regs.cr) == FRAME_CCR);
static_assert(offsetof(exception_frame, regs.trap) == FRAME_TRAP);
static_assert(offsetof(exception_frame, regs.result) == FRAME_RESULT);
static_assert(sizeof(exception_frame) == FRAME_SIZE);

// Behind the normal frame of a critical, debug or machine-check interrupt: what the
// higher level could destroy in the lower-level context it interrupted.
struct level_save_area {
    unsigned long mas0, mas1, mas2, mas3, mas6;
    unsigned long mas7_reserved;  // never written: physical addresses are 32 bits
    unsigned long srr0, srr1;
    unsigned long csrr0, csrr1;   // debug and machine check
    unsigned long dsrr0, dsrr1;   // machine check
    unsigned long saved_stack_limit;
    unsigned long pad[3];
};

static_assert(FRAME_SIZE + offsetof(level_save_area, mas0) == FRAME_MAS0);
static_assert(FRAME_SIZE + offsetof(level_save_area, mas6) == FRAME_MAS6);
static_assert(FRAME_SIZE + offsetof(level_save_area, srr0) == FRAME_SRR0);
static_assert(FRAME_SIZE + offsetof(level_save_area, csrr0) == FRAME_CSRR0);
static_assert(FRAME_SIZE + offsetof(level_save_area, dsrr1) == FRAME_DSRR1);
static_assert(FRAME_SIZE + offsetof(level_save_area, saved_stack_limit) == FRAME_SAVED_LIMIT);
static_assert(FRAME_SIZE + sizeof(level_save_area) == LEVEL_FRAME_SIZE);

inline bool user_mode(const exception_regs* regs)
{
    return regs->msr & 0x00004000;
}

// The exception code without the flag bits.
inline unsigned long trap_code(const exception_regs* regs)
{
    return regs->trap & ~0xful;
}

// The fatal-exception report; panics while no task can be ended instead.
void die_oops(const char* text, exception_regs* regs, long sig);
// Sends `sig` with `code` at `addr` for an exception (arch/powerpc/kernel/traps.cpp).
void raise_exception_signal(int sig, exception_regs* regs, int code, unsigned long addr);
// SIGSEGV with SEGV_PKUERR, the address and the protection key.
void raise_pkey_signal(exception_regs* regs, unsigned long addr, u32 key);
// A kernel-mode fault: resumes at the exception-table fix-up of nip, or reports and dies.
void kernel_fault_fixup(exception_regs* regs, unsigned long address, int sig);

}  // namespace varnu
#endif

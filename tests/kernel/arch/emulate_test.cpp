// The instruction emulators on the e500 itself: the alignment fix-up and the single-step
// emulator doing real loads and stores (from kernel mode, on kernel buffers, at addresses
// the hardware would not take), and the SPE arithmetic with its 64-bit paths compiled for
// this 32-bit core.
#include <asm/ptrace.h>
#include <asm/sstep.h>
#include <varnu/errno.h>
#include <varnu/string.h>

#include "../../../arch/powerpc/math-emu/spe_arith.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

alignas(32) u8 data[64];
alignas(4) u32 code[4];

// A kernel-mode register set whose nip points at the instruction word.
exception_regs regs_for(u32 word)
{
    exception_regs r;
    memset(&r, 0, sizeof r);
    code[0] = word;
    r.nip = reinterpret_cast<unsigned long>(code);
    r.msr = 0x00021000;  // kernel mode
    r.gpr[4] = reinterpret_cast<unsigned long>(data);
    return r;
}

void fill()
{
    for (unsigned i = 0; i < sizeof data; i++)
        data[i] = static_cast<u8>(i + 1);
}

void alignment_fixup_loads_and_stores()
{
    fill();
    exception_regs r = regs_for(0x80640001);  // lwz r3, 1(r4)
    KTEST_EXPECT(fix_alignment(&r) == 1);
    KTEST_EXPECT(r.gpr[3] == 0x02030405);
    r = regs_for(0xa8640003);  // lha r3, 3(r4)
    data[3] = 0x80;
    KTEST_EXPECT(fix_alignment(&r) == 1);
    KTEST_EXPECT(r.gpr[3] == 0xffff8005);
    r = regs_for(0x7c64042c | (5u << 11));  // lwbrx r3, r4, r5 with r5 = 5
    r.gpr[5] = 5;
    KTEST_EXPECT(fix_alignment(&r) == 1);
    KTEST_EXPECT(r.gpr[3] == 0x09080706);
    // stwu r5, 3(r4): the bytes land and r4 follows the address.
    fill();
    r = regs_for(0x94a40003);
    r.gpr[5] = 0xa1b2c3d4;
    unsigned long base = r.gpr[4];
    KTEST_EXPECT(fix_alignment(&r) == 1);
    KTEST_EXPECT(data[3] == 0xa1 && data[4] == 0xb2 && data[5] == 0xc3 && data[6] == 0xd4);
    KTEST_EXPECT(data[2] == 3 && data[7] == 8);
    KTEST_EXPECT(r.gpr[4] == base + 3);
    // stmw r29, 1(r4) then lmw r29, 1(r4): three words through an odd address.
    fill();
    r = regs_for(0xbfa40001);
    r.gpr[29] = 0x11111111, r.gpr[30] = 0x22222222, r.gpr[31] = 0x33333333;
    KTEST_EXPECT(fix_alignment(&r) == 1);
    KTEST_EXPECT(data[1] == 0x11 && data[5] == 0x22 && data[12] == 0x33 && data[13] == 14);
    r = regs_for(0xbba40001);
    KTEST_EXPECT(fix_alignment(&r) == 1);
    KTEST_EXPECT(r.gpr[29] == 0x11111111 && r.gpr[30] == 0x22222222 && r.gpr[31] == 0x33333333);
}

void alignment_fixup_refusals()
{
    fill();
    // dcbz zeroes the whole line around the address.
    exception_regs r = regs_for(0x7c0027ec | (4u << 11));  // dcbz 0, r4
    r.gpr[4] = reinterpret_cast<unsigned long>(data) + 37;
    KTEST_EXPECT(fix_alignment(&r) == 1);
    bool zero = true;
    for (unsigned i = 32; i < 64; i++)
        zero = zero && data[i] == 0;
    KTEST_EXPECT(zero && data[31] == 32);
    // A misaligned reservation is not emulated; nor is an instruction without an access; an
    // SPE access from kernel mode is left to the caller.
    r = regs_for(0x7c64292d);  // stwcx. r3, r4, r5
    r.gpr[5] = 1;
    KTEST_EXPECT(fix_alignment(&r) == -EIO);
    r = regs_for(0x7c642a14);  // add r3, r4, r5
    KTEST_EXPECT(fix_alignment(&r) == -EINVAL);
    r = regs_for(0x10640301);  // evldd r3, 0(r4)
    KTEST_EXPECT(fix_alignment(&r) == 0);
    r = regs_for(0x7c64060c);  // the copy/paste family
    KTEST_EXPECT(fix_alignment(&r) == -EIO);
}

void single_step_emulator()
{
    exception_regs r = regs_for(0x38640008);  // addi r3, r4, 8
    unsigned long nip = r.nip;
    KTEST_EXPECT(step_emulate(&r, code[0]) == 1);
    KTEST_EXPECT(r.gpr[3] == r.gpr[4] + 8 && r.nip == nip + 4);
    r = regs_for(0x48000010);  // b .+16
    KTEST_EXPECT(step_emulate(&r, code[0]) == 1);
    KTEST_EXPECT(r.nip == nip + 16);
    fill();
    r = regs_for(0x80640002);  // lwz r3, 2(r4)
    KTEST_EXPECT(step_emulate(&r, code[0]) == 1);
    KTEST_EXPECT(r.gpr[3] == 0x03040506 && r.nip == nip + 4);
    r = regs_for(0x7c601124);  // mtmsr r3 without RI: refused
    r.gpr[3] = 0;
    KTEST_EXPECT(step_emulate(&r, code[0]) == -1);
    r = regs_for(0x44000002);  // sc: executed for real
    KTEST_EXPECT(step_emulate(&r, code[0]) == 0);
}

// The arithmetic on the target: the same answers as on the host.
void spe_arithmetic_on_the_core()
{
    using namespace spe;
    u32 flags = 0;
    KTEST_EXPECT(fp_add(SINGLE, 0x7f7fffff, 0x7f7fffff, false, ROUND_NEAREST, flags) == 0x7f800000);
    KTEST_EXPECT(flags == (SPEFSCR_FOVFS | SPEFSCR_FINXS));
    flags = 0;
    // 1/3 in double, each rounding mode.
    KTEST_EXPECT(fp_div(DOUBLE, 0x3ff0000000000000ull, 0x4008000000000000ull, ROUND_NEAREST, flags) ==
                 0x3fd5555555555555ull);
    KTEST_EXPECT(fp_div(DOUBLE, 0x3ff0000000000000ull, 0x4008000000000000ull, ROUND_UP, flags) ==
                 0x3fd5555555555556ull);
    flags = 0;
    KTEST_EXPECT(fp_mul(DOUBLE, 0x3ff0000000000001ull, 0x000fffffffffffffull, ROUND_NEAREST, flags) ==
                 0x0010000000000000ull);
    KTEST_EXPECT(flags == (SPEFSCR_FUNFS | SPEFSCR_FINXS));
    flags = 0;
    KTEST_EXPECT(fp_to_int(DOUBLE, 0xc3e0000000000000ull, 0, true, 64, ROUND_ZERO, flags) == 0x8000000000000000ull);
    KTEST_EXPECT(fp_double_to_single(0x3fd5555555555555ull, ROUND_ZERO, flags) == 0x3eaaaaaa);
    spe_regs regs;
    memset(&regs, 0, sizeof regs);
    regs.lower[1] = 0x3f800000;
    KTEST_EXPECT(emulate((4u << 26) | (3u << 21) | (1u << 16) | (2u << 11) | 0x2c9, regs) == 0);  // 1 / 0
    KTEST_EXPECT(regs.lower[3] == 0x7f800000 && regs.spefscr == SPEFSCR_FDBZS);
}

}  // namespace

extern const test_case emulate_cases[] = {
    {"align_fixup_loads_and_stores", alignment_fixup_loads_and_stores},
    {"align_fixup_refusals", alignment_fixup_refusals},
    {"sstep_emulator", single_step_emulator},
    {"spe_arithmetic_on_the_core", spe_arithmetic_on_the_core},
};
extern const unsigned emulate_case_count = sizeof(emulate_cases) / sizeof(emulate_cases[0]);

}  // namespace varnu::ktest

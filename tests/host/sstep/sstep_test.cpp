// The instruction analyser: what each instruction word decodes to (class, flags, size,
// registers, effective address) and the results of register-only instructions by the Power
// ISA's 32-bit rules, with carries, CR fields and the branch conditions; then applying
// analysed instructions to the registers, and the SPE load/store images of the alignment
// fix-up.
#include <gtest/gtest.h>

#include <vector>

#include "../../../arch/powerpc/include/asm/sstep.h"

namespace varnu::sstep {

// The analyser's two outward calls end in these recorders: apply reaches the first for a barrier
// and the second for a class it cannot carry out. Both vectors are global and keep their entries
// from one test to the next, so a test clears them before it looks at their contents.
std::vector<u32> barriers_run;
std::vector<u32> unapplied;
void execute_barrier(u32 kind) { barriers_run.push_back(kind); }
void report_unapplied(u32 type) { unapplied.push_back(type); }

}  // namespace varnu::sstep

namespace {

using namespace varnu;

// The fields are unsigned long, which on a 64-bit host is wider than the 32-bit registers they
// model. Values put in here have to stay within 32 bits, and the results are expected to wrap
// there too.
struct regs_t {
    unsigned long gpr[32];
    unsigned long nip, msr, ctr, lr, xer, cr, trap;
};

// Each GPR starts as 0x1000 times its number, so a result shows which register was read: a store
// of r9 gives 0x9000. The empty initialiser leaves trap at 0, under which instructions that use
// GPRs are decoded; the privilege test sets it to see them refused.
regs_t fresh()
{
    regs_t r{};
    for (int i = 0; i < 32; i++)
        r.gpr[i] = 0x1000u * i;
    r.nip = 0x10000100;
    r.msr = 0x0002d000;  // user mode (PR) with EE, CE, ME
    return r;
}

// Only d is masked, so a negative displacement can be given as its 16-bit pattern (0xfffe is -2),
// while a register number above 31 would spill into the next field. The compares name a CR field,
// which sits in the top three bits of the rt slot, hence 2 << 2 for field 2.
constexpr u32 dform(u32 op, u32 rt, u32 ra, u32 d) { return (op << 26) | (rt << 21) | (ra << 16) | (d & 0xffff); }
// The arguments follow the order of the fields in the word, not the assembler's. For shifts and
// logical forms the first is the source and the second the destination: xform(3, 6, 5, 24) is slw
// r6, r3, r5. Fields that lie next to the opcode are folded into xo: 512 is the overflow form's
// bit, and isel adds its CR bit number times 32.
constexpr u32 xform(u32 rt, u32 ra, u32 rb, u32 xo, u32 rc = 0)
{
    return (31u << 26) | (rt << 21) | (ra << 16) | (rb << 11) | (xo << 1) | rc;
}
// mb and me count from the most significant bit, so 24 to 31 selects the low byte. For rlwnm the
// sh slot holds the number of the register with the rotate count.
constexpr u32 mform(u32 op, u32 rs, u32 ra, u32 sh, u32 mb, u32 me, u32 rc = 0)
{
    return (op << 26) | (rs << 21) | (ra << 16) | (sh << 11) | (mb << 6) | (me << 1) | rc;
}

// The result is 1 when op describes the whole effect and apply can finish it, 0 when the caller
// has more to do (a memory access, a trap, emulation, or an unknown instruction), and -1 when the
// instruction is refused.
int analyse(insn_op& op, const regs_t& r, u32 word) { return sstep::analyse(&op, &r, word); }

TEST(InstructionAnalysis, TheDocumentedWords)
{
    regs_t r = fresh();
    insn_op op;
    r.gpr[4] = 0;
    EXPECT_EQ(analyse(op, r, 0x38640008), 1);  // addi r3, r4, 8 with r4 = 0
    EXPECT_EQ(op.type, 0x20u);
    EXPECT_EQ(op.reg, 3u);
    EXPECT_EQ(op.val, 8u);
    r.gpr[4] = 0x20001000;
    EXPECT_EQ(analyse(op, r, 0x80640008), 0);  // lwz r3, 8(r4)
    EXPECT_EQ(op.type, 0x4001u);
    EXPECT_EQ(op.reg, 3u);
    EXPECT_EQ(op.ea, 0x20001008u);
    EXPECT_EQ(op.base_reg, 4u);
    // The type holds the byte count from bit 12 up, with the class and flags below it. Registers 3
    // to 31 are 29 words, which is 116 or 0x74 bytes, giving 0x74000 plus the class.
    EXPECT_EQ(analyse(op, r, 0xbc640008), 0);  // stmw r3, 8(r4): 29 words
    EXPECT_EQ(op.type, 0x74007u);
    EXPECT_EQ(analyse(op, r, 0xb8630008), 0);  // lmw r3, 8(r3): loads over its base
    EXPECT_EQ(op.type, u32{OP_UNKNOWN});
    EXPECT_EQ(analyse(op, r, xform(0, 3, 4, 278)), 0);  // dcbt
    EXPECT_EQ(op.type, 0x210u);
    EXPECT_EQ(analyse(op, r, xform(0, 3, 4, 246)), 0);  // dcbtst
    EXPECT_EQ(op.type, 0x210u);
    EXPECT_EQ(analyse(op, r, xform(0, 3, 4, 1014)), 0);  // dcbz
    EXPECT_EQ(op.type, 0x510u);
    // r3 still has its starting value 0x3000 although an addi into r3 was analysed above: analyse
    // takes the registers as const and only reports the result.
    EXPECT_EQ(op.ea, 0x3000u + 0x20001000u);
}

// One row of the table. new_cr and new_xer are whole registers after the instruction, not just the
// changed bits: add. with CR 0x0fffffff gives 0x9fffffff, where the new first field 9 is LT plus
// the SO copied from XER.
struct compute_case {
    const char* what;
    u32 word;
    u32 ra_val, rb_val, rs_val;  // into r4, r5 and r3 (rs of the logical forms)
    u32 xer_in, cr_in;
    u32 type, reg, val, new_cr, new_xer;  // what analyse must give (new_* only when flagged)
};

TEST(InstructionAnalysis, RegisterOnlyResults)
{
    constexpr u32 CA = 0x20000000, SO = 0x80000000;
    const u32 G = OP_SETREG, C = OP_SETCC, X = OP_SETXER;
    // Subtractions are worked as an addition of the complement. subfe of 1 from 5 with CA clear is
    // 0xfffffffe + 5 + 0, which leaves 3 and carries out, so CA is set. A mask whose start is
    // after its end wraps: 28 to 3 is 0xf000000f, which keeps 0x10000008 of 0x12345678. In the
    // rlwimi row the 0x6000 is what r6 held from fresh(), since the bits outside the mask must
    // survive.
    const compute_case cases[] = {
        {"add", xform(6, 4, 5, 266), 7, 9, 0, 0, 0, G, 6, 16, 0, 0},
        {"add. negative sets LT, with SO from XER", xform(6, 4, 5, 266, 1), 0xfffffff0, 1, 0, SO, 0x0fffffff,
         G | C, 6, 0xfffffff1, 0x9fffffff, 0},
        {"subf is rB - rA", xform(6, 4, 5, 40), 10, 3, 0, 0, 0, G, 6, 0xfffffff9, 0, 0},
        {"addc carries out", xform(6, 4, 5, 10), 0xffffffff, 2, 0, 0, 0, G | X, 6, 1, 0, CA},
        {"addc without carry clears CA", xform(6, 4, 5, 10), 1, 2, 0, CA | SO, 0, G | X, 6, 3, 0, SO},
        {"subfc: no borrow sets CA", xform(6, 4, 5, 8), 3, 10, 0, 0, 0, G | X, 6, 7, 0, CA},
        {"subfc: a borrow clears it", xform(6, 4, 5, 8), 10, 3, 0, CA, 0, G | X, 6, 0xfffffff9, 0, 0},
        {"adde adds CA", xform(6, 4, 5, 138), 1, 2, 0, CA, 0, G | X, 6, 4, 0, 0},
        {"subfe", xform(6, 4, 5, 136), 1, 5, 0, 0, 0, G | X, 6, 3, 0, CA},
        {"addze carries", xform(6, 4, 0, 202), 0xffffffff, 0, 0, CA, 0, G | X, 6, 0, 0, CA},
        {"addme", xform(6, 4, 0, 234), 5, 0, 0, 0, 0, G | X, 6, 4, 0, CA},
        {"subfme", xform(6, 4, 0, 232), 5, 0, 0, CA, 0, G | X, 6, 0xfffffffa, 0, CA},
        {"subfze", xform(6, 4, 0, 200), 0, 0, 0, CA, 0, G | X, 6, 0, 0, CA},
        {"neg", xform(6, 4, 0, 104), 5, 0, 0, 0, 0, G, 6, 0xfffffffb, 0, 0},
        {"mullw keeps the low word", xform(6, 4, 5, 235), 0x10000, 0x10001, 0, 0, 0, G, 6, 0x10000, 0, 0},
        {"mulhwu", xform(6, 4, 5, 11), 0x80000000, 4, 0, 0, 0, G, 6, 2, 0, 0},
        {"mulhw is signed", xform(6, 4, 5, 75), 0xffffffff, 2, 0, 0, 0, G, 6, 0xffffffff, 0, 0},
        {"divw", xform(6, 4, 5, 491), 0xfffffff9, 2, 0, 0, 0, G, 6, 0xfffffffd, 0, 0},
        {"divw overflow gives 0", xform(6, 4, 5, 491), 0x80000000, 0xffffffff, 0, 0, 0, G, 6, 0, 0, 0},
        {"divwu by zero gives 0", xform(6, 4, 5, 459), 9, 0, 0, 0, 0, G, 6, 0, 0, 0},
        {"slw by 32 or more is 0", xform(3, 6, 5, 24), 0, 33, 0xffff, 0, 0, G, 6, 0, 0, 0},
        {"slw", xform(3, 6, 5, 24), 0, 4, 0xffff, 0, 0, G, 6, 0xffff0, 0, 0},
        {"srw", xform(3, 6, 5, 536), 0, 4, 0xffff, 0, 0, G, 6, 0xfff, 0, 0},
        {"sraw of a negative value shifting out ones sets CA", xform(3, 6, 5, 792), 0, 4, 0xfffffff1, 0, 0,
         G | X, 6, 0xffffffff, 0, CA},
        {"sraw by 32 or more fills with the sign", xform(3, 6, 5, 792), 0, 40, 0x80000000, 0, 0, G | X, 6,
         0xffffffff, 0, CA},
        {"srawi of a positive value never carries", xform(3, 6, 4, 824), 0, 0, 0x7fffffff, CA, 0, G | X, 6,
         0x07ffffff, 0, 0},
        {"cntlzw of 0 is 32", xform(3, 6, 0, 26), 0, 0, 0, 0, 0, G, 6, 32, 0, 0},
        {"cntlzw", xform(3, 6, 0, 26), 0, 0, 0x00010000, 0, 0, G, 6, 15, 0, 0},
        {"extsb", xform(3, 6, 0, 954), 0, 0, 0x1280, 0, 0, G, 6, 0xffffff80, 0, 0},
        {"extsh", xform(3, 6, 0, 922), 0, 0, 0x18000, 0, 0, G, 6, 0xffff8000, 0, 0},
        {"popcntb counts per byte", xform(3, 6, 0, 122), 0, 0, 0xff0f0301, 0, 0, G, 6, 0x08040201, 0, 0},
        {"popcntw", xform(3, 6, 0, 378), 0, 0, 0xff0f0301, 0, 0, G, 6, 15, 0, 0},
        {"prtyw: the low bits of the bytes", xform(3, 6, 0, 154), 0, 0, 0x01000100, 0, 0, G, 6, 0, 0, 0},
        {"cmpb", xform(3, 6, 5, 508), 0, 0x11223399, 0x11220099, 0, 0, G, 6, 0xffff00ff, 0, 0},
        {"andc", xform(3, 6, 5, 60), 0, 0x0f, 0xff, 0, 0, G, 6, 0xf0, 0, 0},
        {"nand.", xform(3, 6, 5, 476, 1), 0, 0xffffffff, 0xffffffff, 0, 0, G | C, 6, 0, 0x20000000, 0},
        {"or. positive sets GT", xform(3, 6, 5, 444, 1), 0, 1, 2, 0, 0xf0000000, G | C, 6, 3, 0x40000000, 0},
        {"rlwinm extracts a field", mform(21, 3, 6, 8, 24, 31), 0, 0, 0x12345678, 0, 0, G, 6, 0x12, 0, 0},
        {"rlwinm with a wrapping mask", mform(21, 3, 6, 0, 28, 3), 0, 0, 0x12345678, 0, 0, G, 6, 0x10000008, 0, 0},
        {"rlwimi inserts into rA", mform(20, 3, 6, 16, 0, 15), 0, 0, 0x0000abcd, 0, 0, G, 6, 0xabcd0000 | 0x6000, 0,
         0},
        {"rlwnm rotates by rB", mform(23, 3, 6, 5, 0, 31), 0, 4, 0x80000001, 0, 0, G, 6, 0x00000018, 0, 0},
        {"addis with rA 0", dform(15, 6, 0, 0x8000), 0, 0, 0, 0, 0, G, 6, 0x80000000, 0, 0},
        {"oris", dform(25, 3, 6, 0x1234), 0, 0, 0x5678, 0, 0, G, 6, 0x12345678, 0, 0},
        {"andi. zero sets EQ", dform(28, 3, 6, 0xff00), 0, 0, 0x00ff, 0, 0, G | C, 6, 0, 0x20000000, 0},
        {"mulli", dform(7, 6, 4, 0xfffe), 21, 0, 0, 0, 0, G, 6, static_cast<u32>(-42), 0, 0},
        {"subfic", dform(8, 6, 4, 10), 3, 0, 0, 0, 0, G | X, 6, 7, 0, CA},
        {"addic. carries and records", dform(13, 6, 4, 1), 0xffffffff, 0, 0, 0, 0, G | C | X, 6, 0, 0x20000000, CA},
        {"cmpi into CR field 2", dform(11, 2 << 2, 4, 0xffff), 0xfffffffe, 0, 0, 0, 0, C, 0, 0, 0x00800000, 0},
        {"cmpli compares unsigned", dform(10, 1 << 2, 4, 5), 0xfffffffe, 0, 0, 0, 0, C, 0, 0, 0x04000000, 0},
        {"cmpl equal, SO copied", xform(7 << 2, 4, 5, 32), 5, 5, 0, SO, 0, C, 0, 0, 0x00000003, 0},
        {"cmp signed", xform(0, 4, 5, 0), 0xffffffff, 1, 0, 0, 0, C, 0, 0, 0x80000000, 0},
        {"mfcr", xform(6, 0, 0, 19), 0, 0, 0, 0, 0xdeadbeef, G, 6, 0xdeadbeef, 0, 0},
        {"mtcrf of fields 0 and 7", (31u << 26) | (3u << 21) | (0x81u << 12) | (144u << 1), 0, 0, 0x12345678, 0, 0,
         C, 0, 0, 0x10000008, 0},
        {"isel takes rA when the CR bit is set", xform(6, 4, 5, 15 | (2 << 5)), 11, 22, 0, 0, 0x20000000, G, 6, 11, 0,
         0},
        {"isel takes rB when it is clear", xform(6, 4, 5, 15 | (2 << 5)), 11, 22, 0, 0, 0, G, 6, 22, 0, 0},
        {"crxor", (19u << 26) | (1u << 21) | (2u << 16) | (3u << 11) | (193u << 1), 0, 0, 0, 0, 0x30000000, C, 0, 0,
         0x30000000, 0},
        {"creqv sets", (19u << 26) | (0u << 21) | (4u << 16) | (5u << 11) | (289u << 1), 0, 0, 0, 0, 0, C, 0, 0,
         0x80000000, 0},
        {"mcrf copies field 1 to 3", (19u << 26) | (3u << 23) | (1u << 18), 0, 0, 0, 0, 0x0a000000, C, 0, 0,
         0x0a0a0000, 0},
    };
    for (const auto& c : cases) {
        // New registers for each row, so that neither an operand nor a CR or XER value carries
        // over from the row before.
        regs_t r = fresh();
        r.gpr[4] = c.ra_val;
        r.gpr[5] = c.rb_val;
        r.gpr[3] = c.rs_val;
        r.xer = c.xer_in;
        r.cr = c.cr_in;
        insn_op op;
        // This has to stop the test rather than go on, because op is declared without an
        // initialiser and a refused instruction may leave its fields unset.
        ASSERT_EQ(analyse(op, r, c.word), 1) << c.what;
        EXPECT_EQ(op.type, c.type) << c.what;
        // The flags of the expected type decide what is compared. In a row without OP_SETCC or
        // OP_SETXER the zeros for new_cr and new_xer are fillers, not a claim that the register
        // becomes 0.
        if (c.type & OP_SETREG) {
            EXPECT_EQ(op.reg, c.reg) << c.what;
            EXPECT_EQ(op.val, c.val) << c.what;
        }
        if (c.type & OP_SETCC) {
            EXPECT_EQ(op.new_cr, c.new_cr) << c.what;
        }
        if (c.type & OP_SETXER) {
            EXPECT_EQ(op.new_xer, c.new_xer) << c.what;
        }
    }
}

TEST(InstructionAnalysis, LoadsStoresAndTheirForms)
{
    // val is compared for stores and stwcx. alone; in the load rows it is a filler. With r4 at
    // 0x40000000 and r5 left at 0x5000, the indexed rows all give the address 0x40005000.
    struct mem_case {
        const char* what;
        u32 word;
        u32 type, reg, ea, val;
    };
    const mem_case cases[] = {
        {"lhau: sign-extended, update", dform(43, 7, 4, 0xfffe), 0x2000 | OP_LOAD | OP_SIGNEXT | OP_UPDATE, 7,
         0x40000000 - 2, 0},
        {"lbz with rA 0 is absolute", dform(34, 7, 0, 0x10), 0x1000 | OP_LOAD, 7, 0x10, 0},
        {"stwu: the value of rS", dform(37, 3, 4, 8), 0x4000 | OP_STORE | OP_UPDATE, 3, 0x40000008, 0x3000},
        {"sth stores the low half", dform(44, 9, 4, 0), 0x2000 | OP_STORE, 9, 0x40000000, 0x9000},
        {"lwbrx is byte-reversed", xform(7, 4, 5, 534), 0x4000 | OP_LOAD | OP_BYTEREV, 7, 0x40005000, 0},
        {"stwbrx reverses the value", xform(9, 4, 5, 662), 0x4000 | OP_STORE | OP_BYTEREV, 9, 0x40005000,
         0x00900000},
        {"sthbrx", xform(9, 4, 5, 918), 0x2000 | OP_STORE | OP_BYTEREV, 9, 0x40005000, 0x0090},
        {"lswi with NB 0 moves 32 bytes", xform(7, 4, 0, 597), (32 << 12) | OP_LOAD_MULTI, 7, 0x40000000, 0},
        {"lswx takes its count from XER", xform(7, 4, 5, 533), (0x13 << 12) | OP_LOAD_MULTI, 7, 0x40005000, 0},
        {"lwarx", xform(7, 4, 5, 20), 0x4000 | OP_LARX, 7, 0x40005000, 0},
        {"stwcx.", xform(9, 4, 5, 150, 1), 0x4000 | OP_STCX, 9, 0x40005000, 0x9000},
    };
    for (const auto& c : cases) {
        regs_t r = fresh();
        r.gpr[4] = 0x40000000;
        // lswx reads its byte count from here: 0x13 is 19 bytes, which its row expects in the size
        // bits.
        r.xer = 0x13;
        insn_op op;
        EXPECT_EQ(analyse(op, r, c.word), 0) << c.what;
        EXPECT_EQ(op.type, c.type) << c.what;
        EXPECT_EQ(op.reg, c.reg) << c.what;
        EXPECT_EQ(op.ea, c.ea) << c.what;
        // The register number is taken straight from the word's rA field, so the absolute lbz row
        // expects 0 here.
        EXPECT_EQ(op.base_reg, (c.word >> 16) & 31) << c.what;
        if (op_class(c.type) == OP_STORE || op_class(c.type) == OP_STCX) {
            EXPECT_EQ(op.val, c.val) << c.what;
        }
    }
}

TEST(InstructionAnalysis, TrapsPrivilegeAndWhatThisCoreLacks)
{
    regs_t r = fresh();
    insn_op op;
    r.gpr[4] = 5;
    // twi with "less than" against 3: false, nothing to do; against 9: a trap.
    EXPECT_EQ(analyse(op, r, dform(3, 0x10, 4, 3)), 1);
    // A trap whose condition is false is a finished instruction with no effect, so the type is 0
    // and only the return value of 1 tells it from one that needs the caller.
    EXPECT_EQ(op.type, 0u);
    EXPECT_EQ(analyse(op, r, dform(3, 0x10, 4, 9)), 0);
    EXPECT_EQ(op.type, 0x716u);
    EXPECT_EQ(op.val, PROGRAM_TRAP);
    // tw with "unsigned greater": 5 > 0xffffffff is false; the reverse is true.
    r.gpr[5] = 0xffffffff;
    // The trap condition is the first field. r4 is still 5, so swapping the operands alone turns
    // the comparison from false to true; a signed comparison would take 0xffffffff as -1 and give
    // the opposite answers.
    EXPECT_EQ(analyse(op, r, xform(0x01, 4, 5, 4)), 1);
    EXPECT_EQ(analyse(op, r, xform(0x01, 5, 4, 4)), 0);
    // mfmsr, mtmsr and rfi are privileged in user mode; in kernel mode they need emulation.
    EXPECT_EQ(analyse(op, r, xform(3, 0, 0, 83)), 0);
    EXPECT_EQ(op.type, 0x716u);
    EXPECT_EQ(op.val, PROGRAM_PRIVILEGED);
    EXPECT_EQ(analyse(op, r, (19u << 26) | (18u << 1)), 0);
    EXPECT_EQ(op.type, 0x716u);
    // Compared with fresh(), this clears PR (0x4000) and EE (0x8000). PR is the bit that decides
    // whether the same words below are a privilege trap or are handed back for emulation.
    r.msr = 0x00021000;
    EXPECT_EQ(analyse(op, r, xform(3, 0, 0, 146)), 0);
    EXPECT_EQ(op.type, u32{OP_MTMSR});
    // For mtmsr, val is not the 0x3000 held in r3 but a pattern with every bit set except 0x1000
    // and 0x1.
    EXPECT_EQ(op.val, 0xffffeffeu);
    EXPECT_EQ(analyse(op, r, (19u << 26) | (18u << 1)), 0);
    EXPECT_EQ(op.type, u32{OP_RFI});
    // Newer instructions and undecoded ones.
    for (u32 xo : {267u, 538u, 755u, 779u})
        EXPECT_EQ(analyse(op, r, xform(3, 4, 5, xo)), -1) << xo;
    EXPECT_EQ(analyse(op, r, xform(3, 4, 5, 266 + 512)), 0);  // addo
    EXPECT_EQ(op.type, u32{OP_UNKNOWN});
    EXPECT_EQ(analyse(op, r, 0x44000002), 0);  // sc
    EXPECT_EQ(op.type, u32{OP_UNKNOWN});
    EXPECT_EQ(analyse(op, r, dform(48, 1, 4, 0)), 0);  // lfs
    EXPECT_EQ(op.type, u32{OP_UNKNOWN});
    // A partial register set: GPR users refused, branches and barriers still decoded.
    r.trap = 0x501;
    // add would have to read r4 and r5, which a partial set cannot vouch for, so the same kind of
    // word that gave 1 earlier is refused. The branch below needs nothing but nip.
    EXPECT_EQ(analyse(op, r, xform(6, 4, 5, 266)), -1);
    EXPECT_EQ(analyse(op, r, 0x48000010), 1);
    EXPECT_EQ(analyse(op, r, xform(0, 0, 0, 598)), 1);
    EXPECT_EQ(op.type, OP_BARRIER | OP_BARRIER_SYNC);
}

TEST(InstructionAnalysis, BranchesAndTheirApplication)
{
    // target is expected even when the branch is not taken, since analyse works out the address
    // either way and OP_BRTAKEN alone says whether to use it.
    struct branch_case {
        const char* what;
        u32 word;
        u32 ctr, cr;
        bool taken, link, decrement;
        u32 target;
    };
    const u32 nip = 0x10000100;
    // The field shifted by 21 is the branch condition: 16 decrements CTR and branches while it is
    // not zero, 12 branches if the CR bit is set, 4 if it is clear, and 20 always. With CTR 2 the
    // count becomes 1 and bdnz is taken; with CTR 1 it becomes 0 and falls through.
    const branch_case cases[] = {
        {"b forward", 0x48000010, 0, 0, true, false, false, nip + 0x10},
        {"bl backward", 0x4bfffff1, 0, 0, true, true, false, nip - 0x10},
        {"ba absolute", 0x48000102, 0, 0, true, false, false, 0x100},
        {"bdnz with CTR 2 is taken", (16u << 26) | (16u << 21) | 0x20, 2, 0, true, false, true, nip + 0x20},
        {"bdnz with CTR 1 falls through", (16u << 26) | (16u << 21) | 0x20, 1, 0, false, false, true, nip + 0x20},
        {"beq when EQ is set", (16u << 26) | (12u << 21) | (2u << 16) | 0x40, 0, 0x20000000, true, false, false,
         nip + 0x40},
        {"beq when EQ is clear", (16u << 26) | (12u << 21) | (2u << 16) | 0x40, 0, 0, false, false, false, nip + 0x40},
        {"bne backward", (16u << 26) | (4u << 21) | (2u << 16) | 0xfff0, 0, 0, true, false, false, nip - 0x10},
        {"blr", (19u << 26) | (20u << 21) | (16u << 1), 0, 0, true, false, false, 0x10002000},
        {"bctrl", (19u << 26) | (20u << 21) | (528u << 1) | 1, 0x10003003, 0, true, true, false, 0x10003000},
    };
    for (const auto& c : cases) {
        regs_t r = fresh();
        r.ctr = c.ctr;
        r.cr = c.cr;
        // The low bit is set on purpose: blr must drop the two low bits and go to 0x10002000. The
        // bctrl row does the same with 0x10003003 in CTR.
        r.lr = 0x10002001;
        insn_op op;
        ASSERT_EQ(analyse(op, r, c.word), 1) << c.what;
        EXPECT_EQ(op_class(op.type), u32{OP_BRANCH}) << c.what;
        EXPECT_EQ(static_cast<bool>(op.type & OP_BRTAKEN), c.taken) << c.what;
        EXPECT_EQ(static_cast<bool>(op.type & OP_SETLK), c.link) << c.what;
        EXPECT_EQ(static_cast<bool>(op.type & OP_DECCTR), c.decrement) << c.what;
        EXPECT_EQ(op.val, c.target) << c.what;
        // Up to here CTR, LR and nip are unchanged. apply makes the changes the flags ask for,
        // which is why the register checks come after it and the checks on op before.
        sstep::apply(&r, &op);
        EXPECT_EQ(r.nip, c.taken ? c.target : nip + 4) << c.what;
        if (c.link) {
            EXPECT_EQ(r.lr, nip + 4) << c.what;
        }
        if (c.decrement) {
            EXPECT_EQ(r.ctr, c.ctr - 1) << c.what;
        }
    }
}

TEST(InstructionAnalysis, ApplyingComputeSprMovesAndBarriers)
{
    regs_t r = fresh();
    insn_op op;
    r.gpr[4] = 0xffffffff;
    r.gpr[5] = 2;
    ASSERT_EQ(analyse(op, r, xform(6, 4, 5, 10, 1)), 1);  // addc. r6, r4, r5
    sstep::apply(&r, &op);
    // 0xffffffff + 2 is 0x100000001: the low word 1 goes to r6, the carry to CA, and because 1 is
    // positive the first CR field becomes 4, GT.
    EXPECT_EQ(r.gpr[6], 1u);
    EXPECT_EQ(r.xer, 0x20000000u);
    EXPECT_EQ(r.cr >> 28, 0x4u);
    EXPECT_EQ(r.nip, 0x10000104u);
    // mtctr, then mflr: moves of LR, CTR and XER are applied here.
    r.gpr[3] = 0x1234;
    ASSERT_EQ(analyse(op, r, xform(3, 9, 0, 467)), 1);  // mtspr CTR, r3
    sstep::apply(&r, &op);
    EXPECT_EQ(r.ctr, 0x1234u);
    r.lr = 0x5678;
    ASSERT_EQ(analyse(op, r, xform(7, 8, 0, 339)), 1);  // mfspr r7, LR
    sstep::apply(&r, &op);
    EXPECT_EQ(r.gpr[7], 0x5678u);
    // Any other SPR needs emulation.
    EXPECT_EQ(analyse(op, r, xform(7, 272 & 31, 272 >> 5, 339)), 0);
    EXPECT_EQ(op.type, u32{OP_MFSPR});
    EXPECT_EQ(op.spr, 272u);
    // Barriers run their instruction; a class apply cannot handle is reported and skipped.
    sstep::barriers_run.clear();
    sstep::unapplied.clear();
    ASSERT_EQ(analyse(op, r, xform(0, 0, 0, 854)), 1);
    // Several instructions have been applied by now, so the next check is made relative to the
    // current nip.
    u32 nip = static_cast<u32>(r.nip);
    sstep::apply(&r, &op);
    EXPECT_EQ(sstep::barriers_run, std::vector<u32>{OP_BARRIER_EIEIO});
    EXPECT_EQ(r.nip, nip + 4);
    // A load is described but not carried out by apply, so it must bring exactly one report.
    analyse(op, r, 0x80640008);
    sstep::apply(&r, &op);
    EXPECT_EQ(sstep::unapplied.size(), 1u);
}

TEST(SpeAlignment, AccessTableAndImages)
{
    // evldd at index 0, evstwwo at 30; unused indices have no size.
    EXPECT_EQ(spe_access_table[0].size, 8);
    EXPECT_EQ(spe_access_table[30].flags, SPE_W | SPE_ST);
    EXPECT_EQ(spe_access_table[3].size, 0);
    EXPECT_EQ(spe_access_index(0x10000301), 0u);  // evldd r0, 0(r0)

    // An access shorter than eight bytes sits at the end of the image: the halfword loads use the
    // last two bytes and the word loads the last four. upper and lower are the two halves of the
    // 64-bit register.
    struct load_case {
        const char* what;
        u32 index;
        u8 image[8];
        u32 upper, lower;
    };
    // The 0x8001 and 0x8678 halfwords have their top bit set so that the sign-extending loads
    // differ from the others: evlwhos gives 0xffff8678 where evlwhou gives 0x00008678. 0x1234 is
    // positive and comes out the same from both.
    const load_case loads[] = {
        {"evldd", 0, {1, 2, 3, 4, 5, 6, 7, 8}, 0x01020304, 0x05060708},
        {"evlhhesplat", 4, {0, 0, 0, 0, 0, 0, 0x80, 0x01}, 0x80010000, 0x80010000},
        {"evlhhousplat", 6, {0, 0, 0, 0, 0, 0, 0x80, 0x01}, 0x00008001, 0x00008001},
        {"evlhhossplat", 7, {0, 0, 0, 0, 0, 0, 0x80, 0x01}, 0xffff8001, 0xffff8001},
        {"evlwhe", 8, {0, 0, 0, 0, 0x12, 0x34, 0x86, 0x78}, 0x12340000, 0x86780000},
        {"evlwhou", 10, {0, 0, 0, 0, 0x12, 0x34, 0x86, 0x78}, 0x00001234, 0x00008678},
        {"evlwhos", 11, {0, 0, 0, 0, 0x12, 0x34, 0x86, 0x78}, 0x00001234, 0xffff8678},
        {"evlwwsplat", 12, {0, 0, 0, 0, 0x12, 0x34, 0x86, 0x78}, 0x12348678, 0x12348678},
        {"evlwhsplat", 14, {0, 0, 0, 0, 0x12, 0x34, 0x86, 0x78}, 0x12341234, 0x86788678},
    };
    for (const auto& c : loads) {
        u32 upper = 0, lower = 0;
        spe_load_words(c.index, c.image, upper, lower);
        EXPECT_EQ(upper, c.upper) << c.what;
        EXPECT_EQ(lower, c.lower) << c.what;
    }
    struct store_case {
        const char* what;
        u32 index;
        u8 last4[4];
    };
    // The register is 0x11223344 over 0x55667788. The even halfword store takes the high half of
    // each word, 1122 and 5566, and the odd one the low halves, 3344 and 7788; the word stores
    // take one whole word.
    const store_case stores[] = {
        {"evstwhe", 24, {0x11, 0x22, 0x55, 0x66}},
        {"evstwho", 26, {0x33, 0x44, 0x77, 0x88}},
        {"evstwwe", 28, {0x11, 0x22, 0x33, 0x44}},
        {"evstwwo", 30, {0x55, 0x66, 0x77, 0x88}},
    };
    for (const auto& c : stores) {
        u8 image[8];
        spe_store_image(c.index, 0x11223344, 0x55667788, image);
        // These stores are four bytes long, so only the end of the image is compared; the array is
        // not initialised and its first half has no expected value.
        EXPECT_EQ(std::vector<u8>(image + 4, image + 8), std::vector<u8>(c.last4, c.last4 + 4)) << c.what;
    }
    u8 image[8];
    spe_store_image(16, 0x11223344, 0x55667788, image);  // evstdd
    EXPECT_EQ(std::vector<u8>(image, image + 8), (std::vector<u8>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

}  // namespace

// Instruction analysis for the e500 (32-bit Power ISA): one instruction word becomes an
// insn_op record that says what the instruction does, with the results of register-only
// instructions already computed. The alignment fix-up and the single-step emulator act on
// the record.
//
// The analyser and the register update are templates over the register record, so the same
// code serves the trap handlers (exception_regs) and the host tests; it only reads the
// registers it is given.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct exception_regs;

struct insn_op {
    u32 type;      // class, flags and size (below)
    u32 reg;       // target or (stores, multiples) first source register
    u32 val;       // result, branch target, value to store, or the program-check reason
    u32 ea;        // effective address of a load, store or cache operation
    u32 base_reg;  // rA, updated by the update forms
    u32 spr;       // the SPR of an SPR move
    u32 new_cr;    // the whole new CR when the CR flag is set
    u32 new_xer;   // the whole new XER when the XER flag is set
    u8 elem_size;  // vector element size: 0 on this core
    u8 vec_flags;  // vector flags: 0 on this core
};

// The type word: class in bits 0-4, flags in bits 5-7, cache kind in bits 8-10, size from
// bit 12.
enum : u32 {
    OP_COMPUTE = 0,
    OP_LOAD = 1,
    OP_LOAD_MULTI = 2,
    OP_LOAD_FP = 3,
    OP_LOAD_VMX = 4,
    OP_LOAD_VSX = 5,
    OP_STORE = 6,
    OP_STORE_MULTI = 7,
    OP_STORE_FP = 8,
    OP_STORE_VMX = 9,
    OP_STORE_VSX = 10,
    OP_LARX = 11,
    OP_STCX = 12,
    OP_BRANCH = 13,
    OP_MFSPR = 14,
    OP_MTSPR = 15,
    OP_CACHEOP = 16,
    OP_BARRIER = 17,
    OP_SYSCALL = 18,
    OP_MFMSR = 19,
    OP_MTMSR = 20,
    OP_RFI = 21,
    OP_INTERRUPT = 22,
    OP_UNKNOWN = 23,
};
constexpr u32 OP_CLASS_MASK = 0x1f;
// Compute flags.
constexpr u32 OP_SETREG = 0x20, OP_SETCC = 0x40, OP_SETXER = 0x80;
// Load and store flags.
constexpr u32 OP_SIGNEXT = 0x20, OP_UPDATE = 0x40, OP_BYTEREV = 0x80;
// Branch flags.
constexpr u32 OP_SETLK = 0x20, OP_BRTAKEN = 0x40, OP_DECCTR = 0x80;
// Barrier kinds.
constexpr u32 OP_BARRIER_SYNC = 0x00, OP_BARRIER_ISYNC = 0x20, OP_BARRIER_EIEIO = 0x40;
// Cache-operation kinds.
constexpr u32 OP_DCBST = 0x000, OP_DCBF = 0x100, OP_DCBTOUCH = 0x200, OP_ICBI = 0x400, OP_DCBZ = 0x500;
// The interrupt class carries the program-check vector.
constexpr u32 OP_INTERRUPT_TYPE = 0x700 | OP_INTERRUPT;
constexpr u32 PROGRAM_TRAP = 0x00020000, PROGRAM_PRIVILEGED = 0x00040000;

constexpr u32 op_class(u32 type) { return type & OP_CLASS_MASK; }
constexpr u32 op_size(u32 type) { return type >> 12; }
constexpr u32 op_with_size(u32 type, u32 size) { return type | (size << 12); }
constexpr bool op_is_loadstore(u32 type) { return op_class(type) >= OP_LOAD && op_class(type) <= OP_STCX; }

// SPE loads and stores by bits 1-5 of the instruction: access size (0: none) and flags.
constexpr u8 SPE_ST = 0x01, SPE_SIGNEXT = 0x02, SPE_W = 0x40, SPE_DW = 0x80;
struct spe_access {
    u8 size;
    u8 flags;
};
inline constexpr spe_access spe_access_table[32] = {
    {8, SPE_DW},          // 0 evldd
    {8, SPE_W},           // 1 evldw
    {8, 0},               // 2 evldh
    {0, 0},
    {2, 0},               // 4 evlhhesplat
    {0, 0},
    {2, 0},               // 6 evlhhousplat
    {2, SPE_SIGNEXT},     // 7 evlhhossplat
    {4, 0},               // 8 evlwhe
    {0, 0},
    {4, 0},               // 10 evlwhou
    {4, SPE_SIGNEXT},     // 11 evlwhos
    {4, SPE_W},           // 12 evlwwsplat
    {0, 0},
    {4, 0},               // 14 evlwhsplat
    {0, 0},
    {8, SPE_DW | SPE_ST}, // 16 evstdd
    {8, SPE_W | SPE_ST},  // 17 evstdw
    {8, SPE_ST},          // 18 evstdh
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {4, SPE_ST},          // 24 evstwhe
    {0, 0},
    {4, SPE_ST},          // 26 evstwho
    {0, 0},
    {4, SPE_W | SPE_ST},  // 28 evstwwe
    {0, 0},
    {4, SPE_W | SPE_ST},  // 30 evstwwo
    {0, 0},
};
constexpr u32 spe_access_index(u32 word) { return (word >> 1) & 0x1f; }

constexpr u32 be_word(const u8* b) { return (u32{b[0]} << 24) | (u32{b[1]} << 16) | (u32{b[2]} << 8) | b[3]; }
constexpr u32 be_half(const u8* b) { return (u32{b[0]} << 8) | b[1]; }
constexpr u32 sign_half(u32 h) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(h))); }

// The two words (upper, lower) an SPE load leaves in its register, from an 8-byte image whose
// last `size` bytes were read.
inline void spe_load_words(u32 index, const u8 image[8], u32& upper, u32& lower)
{
    const u32 h = be_half(image + 6), h0 = be_half(image + 4), h1 = be_half(image + 6);
    const u32 w = be_word(image + 4);
    switch (index) {
    case 0: case 1: case 2:  // evldd, evldw, evldh
        upper = be_word(image);
        lower = w;
        break;
    case 4:  // evlhhesplat: the half-word into the upper half of both words
        upper = lower = h << 16;
        break;
    case 6:  // evlhhousplat: into the lower half of both words
        upper = lower = h;
        break;
    case 7:  // evlhhossplat: the same, sign-extended
        upper = lower = sign_half(h);
        break;
    case 8:  // evlwhe: the two half-words to the upper halves
        upper = h0 << 16;
        lower = h1 << 16;
        break;
    case 10:  // evlwhou: to the lower halves
        upper = h0;
        lower = h1;
        break;
    case 11:  // evlwhos: the same, sign-extended
        upper = sign_half(h0);
        lower = sign_half(h1);
        break;
    case 12:  // evlwwsplat: the word into both halves
        upper = lower = w;
        break;
    case 14:  // evlwhsplat: each half-word doubled
        upper = (h0 << 16) | h0;
        lower = (h1 << 16) | h1;
        break;
    default:
        break;
    }
}

// The 8-byte image an SPE store writes the last `size` bytes of.
inline void spe_store_image(u32 index, u32 upper, u32 lower, u8 image[8])
{
    u32 first = upper, second = lower;
    switch (index) {
    case 24:  // evstwhe: the upper 16 bits of each half
        second = (upper & 0xffff0000u) | (lower >> 16);
        break;
    case 26:  // evstwho: the lower 16 bits of each half
        second = (upper << 16) | (lower & 0xffff);
        break;
    case 28:  // evstwwe: the upper word
        second = upper;
        break;
    case 30:  // evstwwo: the lower word
        second = lower;
        break;
    default:  // evstdd, evstdw, evstdh: upper then lower
        break;
    }
    for (int i = 0; i < 4; i++) {
        image[i] = static_cast<u8>(first >> (24 - 8 * i));
        image[4 + i] = static_cast<u8>(second >> (24 - 8 * i));
    }
}

// The operations on the trapped task's registers.
int analyse_instr(insn_op* op, const exception_regs* regs, u32 word);
void op_apply_to_regs(exception_regs* regs, insn_op* op);
int loadstore_emulate(exception_regs* regs, insn_op* op);
int dcbz_emulate(unsigned long address, exception_regs* regs);
int step_emulate(exception_regs* regs, u32 word);
int fix_alignment(exception_regs* regs);

// ---- the analyser ----

namespace sstep {

constexpr u32 XER_SO = 0x80000000, XER_OV = 0x40000000, XER_CA = 0x20000000;
constexpr u32 MSR_PR_BIT = 0x00004000;
constexpr u32 TRAP_PARTIAL_BIT = 0x1;
// MSR bits mtmsr may change: all but ME and LE.
constexpr u32 MTMSR_MASK = 0xffffeffe;

constexpr u32 rotl32(u32 v, u32 n) { return n ? (v << n) | (v >> (32 - n)) : v; }

// The rotate mask from bit mb to bit me (bit 0 the most significant), wrapping when mb > me.
constexpr u32 mask32(u32 mb, u32 me)
{
    u32 lo = 0xffffffffu >> mb, hi = 0xffffffffu << (31 - me);
    return mb <= me ? (lo & hi) : (lo | hi);
}

constexpr u32 byterev32(u32 v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}
constexpr u32 byterev16(u32 v) { return ((v >> 8) & 0xff) | ((v & 0xff) << 8); }

// The LT, GT, EQ bits of a CR field for a signed comparison, with SO from XER.
constexpr u32 compare_field(bool lt, bool gt, u32 xer) { return (lt ? 8 : gt ? 4 : 2) | ((xer & XER_SO) ? 1 : 0); }

constexpr u32 set_cr_field(u32 cr, u32 field, u32 bits)
{
    u32 shift = 4 * (7 - field);
    return (cr & ~(0xfu << shift)) | ((bits & 0xf) << shift);
}

template <typename R>
struct analysis {
    insn_op* op;
    const R* regs;
    u32 word;

    u32 rd() const { return (word >> 21) & 31; }
    u32 ra() const { return (word >> 16) & 31; }
    u32 rb() const { return (word >> 11) & 31; }
    u32 gpr(u32 n) const { return static_cast<u32>(regs->gpr[n]); }
    u32 gpr_or_zero(u32 n) const { return n ? gpr(n) : 0; }
    s32 simm() const { return static_cast<s16>(word & 0xffff); }
    u32 uimm() const { return word & 0xffff; }
    bool rc() const { return word & 1; }
    u32 cr() const { return static_cast<u32>(regs->cr); }
    u32 xer() const { return static_cast<u32>(regs->xer); }
    bool user() const { return regs->msr & MSR_PR_BIT; }

    // A GPR result; a record form also sets CR field 0 from it.
    int result(u32 reg, u32 v, bool record)
    {
        op->type = OP_COMPUTE | OP_SETREG;
        op->reg = reg;
        op->val = v;
        if (record)
            set_cr0(v);
        return 1;
    }
    void set_cr0(u32 v)
    {
        op->type |= OP_SETCC;
        u32 xer_now = (op->type & OP_SETXER) ? op->new_xer : xer();
        op->new_cr = set_cr_field(cr(), 0, compare_field(static_cast<s32>(v) < 0, static_cast<s32>(v) > 0, xer_now));
    }
    // A result with the carry it produced.
    int result_carry(u32 reg, u64 wide, bool record)
    {
        op->type = OP_COMPUTE | OP_SETREG | OP_SETXER;
        op->reg = reg;
        op->val = static_cast<u32>(wide);
        op->new_xer = (xer() & ~XER_CA) | ((wide >> 32) ? XER_CA : 0);
        if (record)
            set_cr0(op->val);
        return 1;
    }
    int compare(u32 field, bool is_signed, u32 a, u32 b)
    {
        bool lt = is_signed ? static_cast<s32>(a) < static_cast<s32>(b) : a < b;
        bool gt = is_signed ? static_cast<s32>(a) > static_cast<s32>(b) : a > b;
        op->type = OP_COMPUTE | OP_SETCC;
        op->new_cr = set_cr_field(cr(), field, compare_field(lt, gt, xer()));
        return 1;
    }
    int trap(u32 to, u32 a, u32 b)
    {
        s32 sa = static_cast<s32>(a), sb = static_cast<s32>(b);
        bool met = ((to & 0x10) && sa < sb) || ((to & 0x08) && sa > sb) || ((to & 0x04) && a == b) ||
                   ((to & 0x02) && a < b) || ((to & 0x01) && a > b);
        if (!met)
            return 1;  // type 0, no flags: nothing to do
        op->type = OP_INTERRUPT_TYPE;
        op->val = PROGRAM_TRAP;
        return 0;
    }
    int privileged()
    {
        op->type = OP_INTERRUPT_TYPE;
        op->val = PROGRAM_PRIVILEGED;
        return 0;
    }
    int memory(u32 cls, u32 flags, u32 size, u32 reg, u32 ea)
    {
        op->type = op_with_size(cls | flags, size);
        op->reg = reg;
        op->ea = ea;
        op->base_reg = ra();
        return 0;
    }
    int store(u32 flags, u32 size, u32 ea)
    {
        memory(OP_STORE, flags, size, rd(), ea);
        u32 v = gpr(rd());
        op->val = size == 4 ? v : size == 2 ? (v & 0xffff) : (v & 0xff);
        return 0;
    }
    int unknown()
    {
        op->type = OP_UNKNOWN;
        return 0;
    }

    // bc, bclr, bcctr: whether the branch is taken by BO and BI.
    int conditional_branch(u32 target, bool counted_allowed = true)
    {
        u32 bo = rd(), bi = ra();
        op->type = OP_BRANCH;
        op->val = target;
        if (word & 1)
            op->type |= OP_SETLK;
        bool ok = true;
        if (!(bo & 0x04)) {
            if (counted_allowed)
                op->type |= OP_DECCTR;
            u32 ctr = static_cast<u32>(regs->ctr) - 1;
            ok = (bo & 0x02) ? ctr == 0 : ctr != 0;
        }
        if (!(bo & 0x10)) {
            bool bit = (cr() >> (31 - bi)) & 1;
            ok = ok && (bit == static_cast<bool>(bo & 0x08));
        }
        if (ok)
            op->type |= OP_BRTAKEN;
        return 1;
    }

    int primary19()
    {
        u32 xo = (word >> 1) & 0x3ff;
        if ((xo & 0x1f) == 2) {
            // addpcis: the 16-bit value split over three fields, shifted into the upper half.
            u32 d = (((word >> 6) & 0x3ff) << 6) | (((word >> 16) & 0x1f) << 1) | (word & 1);
            return result(rd(), static_cast<u32>(regs->nip) + 4 + (d << 16), false);
        }
        switch (xo) {
        case 0: {  // mcrf
            u32 from = (cr() >> (4 * (7 - (ra() >> 2)))) & 0xf;
            op->type = OP_COMPUTE | OP_SETCC;
            op->new_cr = set_cr_field(cr(), rd() >> 2, from);
            return 1;
        }
        case 16:  // bclr
            return conditional_branch(static_cast<u32>(regs->lr) & ~3u);
        case 528:  // bcctr: never counts CTR down
            return conditional_branch(static_cast<u32>(regs->ctr) & ~3u, false);
        case 18:  // rfi
            if (user())
                return privileged();
            op->type = OP_RFI;
            return 0;
        case 150:  // isync
            op->type = OP_BARRIER | OP_BARRIER_ISYNC;
            return 1;
        case 33: case 129: case 193: case 225: case 257: case 289: case 417: case 449: {
            u32 a = (cr() >> (31 - ra())) & 1, b = (cr() >> (31 - rb())) & 1, r = 0;
            switch (xo) {
            case 33: r = !(a | b); break;   // crnor
            case 129: r = a & !b; break;    // crandc
            case 193: r = a ^ b; break;     // crxor
            case 225: r = !(a & b); break;  // crnand
            case 257: r = a & b; break;     // crand
            case 289: r = !(a ^ b); break;  // creqv
            case 417: r = a | !b; break;    // crorc
            default: r = a | b; break;      // cror
            }
            u32 bit = 1u << (31 - rd());
            op->type = OP_COMPUTE | OP_SETCC;
            op->new_cr = (cr() & ~bit) | (r ? bit : 0);
            return 1;
        }
        default:
            return unknown();
        }
    }

    int primary31()
    {
        const u32 xo = (word >> 1) & 0x3ff;
        const u32 a = gpr(ra()), b = gpr(rb()), s = gpr(rd());
        const u32 ea = gpr_or_zero(ra()) + b;
        const bool rec = rc();
        const u32 ca = (xer() & XER_CA) ? 1 : 0;
        if ((xo & 0x1f) == 15) {  // isel
            u32 bc = (word >> 6) & 0x1f;
            bool bit = (cr() >> (31 - bc)) & 1;
            return result(rd(), bit ? gpr_or_zero(ra()) : b, false);
        }
        switch (xo) {
        case 0: return compare(rd() >> 2, true, a, b);    // cmp
        case 32: return compare(rd() >> 2, false, a, b);  // cmpl
        case 19: return result(rd(), cr(), false);        // mfcr
        case 144: {                                       // mtcrf
            u32 fxm = (word >> 12) & 0xff, mask = 0;
            for (int i = 0; i < 8; i++)
                if (fxm & (0x80 >> i))
                    mask |= 0xf0000000u >> (4 * i);
            op->type = OP_COMPUTE | OP_SETCC;
            op->new_cr = (cr() & ~mask) | (s & mask);
            return 1;
        }
        case 4: return trap(rd(), a, b);  // tw
        // With carry: rD from rA and rB.
        case 8: return result_carry(rd(), u64{~a} + b + 1, rec);                  // subfc
        case 10: return result_carry(rd(), u64{a} + b, rec);                      // addc
        case 136: return result_carry(rd(), u64{~a} + b + ca, rec);               // subfe
        case 138: return result_carry(rd(), u64{a} + b + ca, rec);                // adde
        case 200: return result_carry(rd(), u64{~a} + ca, rec);                   // subfze
        case 202: return result_carry(rd(), u64{a} + ca, rec);                    // addze
        case 232: return result_carry(rd(), u64{~a} + ca + 0xffffffffu, rec);     // subfme
        case 234: return result_carry(rd(), u64{a} + ca + 0xffffffffu, rec);      // addme
        case 11: return result(rd(), static_cast<u32>((u64{a} * b) >> 32), rec);  // mulhwu
        case 40: return result(rd(), b - a, rec);                                 // subf
        case 75:                                                                  // mulhw
            return result(rd(), static_cast<u32>(static_cast<u64>(s64{static_cast<s32>(a)} * static_cast<s32>(b)) >> 32),
                          rec);
        case 104: return result(rd(), 0u - a, rec);  // neg
        case 235: return result(rd(), a * b, rec);   // mullw
        case 266: return result(rd(), a + b, rec);   // add
        case 459: return result(rd(), b ? a / b : 0, rec);  // divwu: a zero divisor leaves 0
        case 491:                                           // divw: so do 0 and overflow
            if (b == 0 || (a == 0x80000000u && b == 0xffffffffu))
                return result(rd(), 0, rec);
            return result(rd(), static_cast<u32>(static_cast<s32>(a) / static_cast<s32>(b)), rec);
        // Logical, into rA.
        case 24: return result(ra(), (b & 0x20) ? 0 : s << (b & 31), rec);   // slw
        case 536: return result(ra(), (b & 0x20) ? 0 : s >> (b & 31), rec);  // srw
        case 26: return result(ra(), s ? static_cast<u32>(__builtin_clz(s)) : 32, rec);  // cntlzw
        case 28: return result(ra(), s & b, rec);                                        // and
        case 60: return result(ra(), s & ~b, rec);                                       // andc
        case 122: {                                                                      // popcntb
            u32 r = 0;
            for (int i = 0; i < 32; i += 8)
                r |= static_cast<u32>(__builtin_popcount((s >> i) & 0xff)) << i;
            return result(ra(), r, false);
        }
        case 124: return result(ra(), ~(s | b), rec);  // nor
        case 154:                                      // prtyw
        case 186:                                      // prtyd: one word here
            return result(ra(), (s ^ (s >> 8) ^ (s >> 16) ^ (s >> 24)) & 1, false);
        case 284: return result(ra(), ~(s ^ b), rec);  // eqv
        case 316: return result(ra(), s ^ b, rec);     // xor
        case 378: return result(ra(), static_cast<u32>(__builtin_popcount(s)), false);  // popcntw
        case 412: return result(ra(), s | ~b, rec);    // orc
        case 444: return result(ra(), s | b, rec);     // or
        case 476: return result(ra(), ~(s & b), rec);  // nand
        case 508: {                                    // cmpb
            u32 r = 0;
            for (int i = 0; i < 32; i += 8)
                if (((s >> i) & 0xff) == ((b >> i) & 0xff))
                    r |= 0xffu << i;
            return result(ra(), r, false);
        }
        case 922: return result(ra(), static_cast<u32>(static_cast<s32>(static_cast<s16>(s))), rec);  // extsh
        case 954: return result(ra(), static_cast<u32>(static_cast<s32>(static_cast<s8>(s))), rec);   // extsb
        case 792:    // sraw
        case 824: {  // srawi
            u32 sh = xo == 824 ? rb() : (b & 0x3f);
            bool negative = static_cast<s32>(s) < 0;
            u32 r;
            bool carry;
            if (sh >= 32) {
                r = negative ? 0xffffffffu : 0;
                carry = negative && s != 0;
            } else {
                r = static_cast<u32>(static_cast<s32>(s) >> sh);
                carry = negative && (s & ((u32{1} << sh) - 1));
            }
            op->type = OP_COMPUTE | OP_SETREG | OP_SETXER;
            op->reg = ra();
            op->val = r;
            op->new_xer = (xer() & ~XER_CA) | (carry ? XER_CA : 0);
            if (rec)
                set_cr0(r);
            return 1;
        }
        // Loads and stores, indexed.
        case 23: return memory(OP_LOAD, 0, 4, rd(), ea);                          // lwzx
        case 55: return memory(OP_LOAD, OP_UPDATE, 4, rd(), ea);                  // lwzux
        case 87: return memory(OP_LOAD, 0, 1, rd(), ea);                          // lbzx
        case 119: return memory(OP_LOAD, OP_UPDATE, 1, rd(), ea);                 // lbzux
        case 279: return memory(OP_LOAD, 0, 2, rd(), ea);                         // lhzx
        case 311: return memory(OP_LOAD, OP_UPDATE, 2, rd(), ea);                 // lhzux
        case 343: return memory(OP_LOAD, OP_SIGNEXT, 2, rd(), ea);                // lhax
        case 375: return memory(OP_LOAD, OP_SIGNEXT | OP_UPDATE, 2, rd(), ea);    // lhaux
        case 534: return memory(OP_LOAD, OP_BYTEREV, 4, rd(), ea);                // lwbrx
        case 790: return memory(OP_LOAD, OP_BYTEREV, 2, rd(), ea);                // lhbrx
        case 151: return store(0, 4, ea);                                         // stwx
        case 183: return store(OP_UPDATE, 4, ea);                                 // stwux
        case 215: return store(0, 1, ea);                                         // stbx
        case 247: return store(OP_UPDATE, 1, ea);                                 // stbux
        case 407: return store(0, 2, ea);                                         // sthx
        case 439: return store(OP_UPDATE, 2, ea);                                 // sthux
        case 662:                                                                 // stwbrx
            store(OP_BYTEREV, 4, ea);
            op->val = byterev32(op->val);
            return 0;
        case 918:  // sthbrx
            store(OP_BYTEREV, 2, ea);
            op->val = byterev16(op->val);
            return 0;
        case 533: return memory(OP_LOAD_MULTI, 0, xer() & 0x7f, rd(), ea);                          // lswx
        case 597: return memory(OP_LOAD_MULTI, 0, rb() ? rb() : 32, rd(), gpr_or_zero(ra()));       // lswi
        case 661: return memory(OP_STORE_MULTI, 0, xer() & 0x7f, rd(), ea);                         // stswx
        case 725: return memory(OP_STORE_MULTI, 0, rb() ? rb() : 32, rd(), gpr_or_zero(ra()));      // stswi
        case 20: return memory(OP_LARX, 0, 4, rd(), ea);  // lwarx
        case 150:                                         // stwcx.
            memory(OP_STCX, 0, 4, rd(), ea);
            op->val = s;
            return 0;
        // Cache operations.
        case 54: return memory(OP_CACHEOP, OP_DCBST, 0, 0, ea);
        case 86: return memory(OP_CACHEOP, OP_DCBF, 0, 0, ea);
        case 246: return memory(OP_CACHEOP, OP_DCBTOUCH, 0, rd(), ea);  // dcbtst
        case 278: return memory(OP_CACHEOP, OP_DCBTOUCH, 0, rd(), ea);  // dcbt
        case 982: return memory(OP_CACHEOP, OP_ICBI, 0, 0, ea);
        case 1014: return memory(OP_CACHEOP, OP_DCBZ, 0, 0, ea);
        // SPRs and the MSR.
        case 339:    // mfspr
        case 467: {  // mtspr
            u32 spr = ((word >> 16) & 0x1f) | (((word >> 11) & 0x1f) << 5);
            op->type = xo == 339 ? OP_MFSPR : OP_MTSPR;
            op->spr = spr;
            op->reg = rd();
            op->val = s;
            return (spr == 1 || spr == 8 || spr == 9) ? 1 : 0;
        }
        case 83:  // mfmsr
            if (user())
                return privileged();
            op->type = OP_MFMSR;
            op->reg = rd();
            return 0;
        case 146:  // mtmsr
            if (user())
                return privileged();
            op->type = OP_MTMSR;
            op->reg = rd();
            op->val = MTMSR_MASK;
            return 0;
        case 267: case 538: case 755: case 779:  // instructions this core does not have
            return -1;
        default:
            return unknown();
        }
    }

    int run()
    {
        *op = insn_op{};
        const u32 primary = word >> 26;
        // Branches, the CR-field moves, isync and rfi, and the sync and eieio barriers read no
        // GPR: they are decoded even from a partial register set.
        if (primary == 16)
            return conditional_branch((word & 2 ? 0 : static_cast<u32>(regs->nip)) + static_cast<u32>(static_cast<s16>(word & 0xfffc)));
        if (primary == 18) {
            u32 disp = static_cast<u32>(static_cast<s32>(word << 6) >> 6) & ~3u;
            op->type = OP_BRANCH | OP_BRTAKEN | ((word & 1) ? OP_SETLK : 0);
            op->val = (word & 2 ? 0 : static_cast<u32>(regs->nip)) + disp;
            return 1;
        }
        if (primary == 19)
            return primary19();
        if (primary == 31) {
            u32 xo = (word >> 1) & 0x3ff;
            if (xo == 598) {
                op->type = OP_BARRIER | OP_BARRIER_SYNC;
                return 1;
            }
            if (xo == 854) {
                op->type = OP_BARRIER | OP_BARRIER_EIEIO;
                return 1;
            }
        }
        if (regs->trap & TRAP_PARTIAL_BIT)
            return -1;
        const u32 a = gpr(ra()), s = gpr(rd());
        const u32 ea = gpr_or_zero(ra()) + static_cast<u32>(simm());
        switch (primary) {
        case 3: return trap(rd(), a, static_cast<u32>(simm()));  // twi
        case 7: return result(rd(), a * static_cast<u32>(simm()), false);  // mulli
        case 8: return result_carry(rd(), u64{~a} + static_cast<u32>(simm()) + 1, false);  // subfic
        case 10: return compare(rd() >> 2, false, a, uimm());                  // cmpli
        case 11: return compare(rd() >> 2, true, a, static_cast<u32>(simm()));  // cmpi
        case 12: return result_carry(rd(), u64{a} + static_cast<u32>(simm()), false);  // addic
        case 13: return result_carry(rd(), u64{a} + static_cast<u32>(simm()), true);   // addic.
        case 14: return result(rd(), gpr_or_zero(ra()) + static_cast<u32>(simm()), false);          // addi
        case 15: return result(rd(), gpr_or_zero(ra()) + (static_cast<u32>(simm()) << 16), false);  // addis
        case 20: case 21: case 23: {  // rlwimi, rlwinm, rlwnm
            u32 sh = primary == 23 ? (gpr(rb()) & 31) : rb();
            u32 mask = mask32((word >> 6) & 31, (word >> 1) & 31);
            u32 rot = rotl32(s, sh);
            u32 v = primary == 20 ? ((rot & mask) | (a & ~mask)) : (rot & mask);
            return result(ra(), v, rc());
        }
        case 24: return result(ra(), s | uimm(), false);          // ori
        case 25: return result(ra(), s | (uimm() << 16), false);  // oris
        case 26: return result(ra(), s ^ uimm(), false);          // xori
        case 27: return result(ra(), s ^ (uimm() << 16), false);  // xoris
        case 28: return result(ra(), s & uimm(), true);           // andi.
        case 29: return result(ra(), s & (uimm() << 16), true);   // andis.
        case 31: return primary31();
        case 32: return memory(OP_LOAD, 0, 4, rd(), ea);                        // lwz
        case 33: return memory(OP_LOAD, OP_UPDATE, 4, rd(), ea);                // lwzu
        case 34: return memory(OP_LOAD, 0, 1, rd(), ea);                        // lbz
        case 35: return memory(OP_LOAD, OP_UPDATE, 1, rd(), ea);                // lbzu
        case 36: return store(0, 4, ea);                                        // stw
        case 37: return store(OP_UPDATE, 4, ea);                                // stwu
        case 38: return store(0, 1, ea);                                        // stb
        case 39: return store(OP_UPDATE, 1, ea);                                // stbu
        case 40: return memory(OP_LOAD, 0, 2, rd(), ea);                        // lhz
        case 41: return memory(OP_LOAD, OP_UPDATE, 2, rd(), ea);                // lhzu
        case 42: return memory(OP_LOAD, OP_SIGNEXT, 2, rd(), ea);               // lha
        case 43: return memory(OP_LOAD, OP_SIGNEXT | OP_UPDATE, 2, rd(), ea);   // lhau
        case 44: return store(0, 2, ea);                                        // sth
        case 45: return store(OP_UPDATE, 2, ea);                                // sthu
        case 46:  // lmw: loading over its own base register is invalid
            if (ra() >= rd())
                return unknown();
            return memory(OP_LOAD_MULTI, 0, 4 * (32 - rd()), rd(), ea);
        case 47: return memory(OP_STORE_MULTI, 0, 4 * (32 - rd()), rd(), ea);  // stmw
        default:
            return unknown();
        }
    }
};

template <typename R>
int analyse(insn_op* op, const R* regs, u32 word)
{
    analysis<R> a{op, regs, word};
    return a.run();
}

// The barrier instruction of a stepped barrier (sync, isync or mbar); the image runs the
// instruction, the host tests record it.
void execute_barrier(u32 kind);
// A class op_apply_to_regs has no business with, reported once.
void report_unapplied(u32 type);

// Applies a fully analysed op (analyse returned 1) to the registers and steps nip.
template <typename R>
void apply(R* regs, const insn_op* op)
{
    u32 next = static_cast<u32>(regs->nip) + 4;
    const u32 type = op->type;
    switch (op_class(type)) {
    case OP_COMPUTE:
        if (type & OP_SETREG)
            regs->gpr[op->reg] = op->val;
        if (type & OP_SETCC)
            regs->cr = op->new_cr;
        if (type & OP_SETXER)
            regs->xer = op->new_xer;
        break;
    case OP_BRANCH:
        if (type & OP_DECCTR)
            regs->ctr = static_cast<u32>(regs->ctr) - 1;
        if (type & OP_SETLK)
            regs->lr = next;
        if (type & OP_BRTAKEN)
            next = op->val;
        break;
    case OP_MFSPR:
        if (op->spr == 1)
            regs->gpr[op->reg] = regs->xer;
        else if (op->spr == 8)
            regs->gpr[op->reg] = regs->lr;
        else if (op->spr == 9)
            regs->gpr[op->reg] = regs->ctr;
        else
            report_unapplied(type);
        break;
    case OP_MTSPR:
        if (op->spr == 1)
            regs->xer = op->val;
        else if (op->spr == 8)
            regs->lr = op->val;
        else if (op->spr == 9)
            regs->ctr = op->val;
        else
            report_unapplied(type);
        break;
    case OP_BARRIER:
        execute_barrier(type & 0xe0);
        break;
    default:
        report_unapplied(type);
        break;
    }
    regs->nip = next;
}

}  // namespace sstep

}  // namespace varnu

// The software half of the SPE's embedded floating point: IEEE 754 binary32 and binary64
// arithmetic, compares and conversions, completed the way the standard asks where the
// hardware gives up (denormals, infinities, NaNs, overflow, underflow, directed rounding).
//
// Everything here works on a plain copy of the registers (spe_regs), so the same code runs
// in the kernel's trap handlers and, unchanged, against the host's own floating point in the
// host tests. The trap-side wrapper (spe_emulate.cpp) fills the copy from the trapped task
// and writes it back.
#pragma once

#include <varnu/errno.h>
#include <varnu/types.h>

namespace varnu::spe {

// ---- SPEFSCR ----
constexpr u32 SPEFSCR_FRMC = 0x00000003;  // rounding mode
constexpr u32 SPEFSCR_FX = 0x00001000;    // sticky, low element or scalar
constexpr u32 SPEFSCR_FG = 0x00002000;    // guard, low element or scalar
constexpr u32 SPEFSCR_FXH = 0x10000000;   // sticky, high element
constexpr u32 SPEFSCR_FGH = 0x20000000;   // guard, high element
// The sticky exception bits; the emulator's own flags use the same values.
constexpr u32 SPEFSCR_FINXS = 0x00200000;  // inexact
constexpr u32 SPEFSCR_FINVS = 0x00100000;  // invalid
constexpr u32 SPEFSCR_FDBZS = 0x00080000;  // divide by zero
constexpr u32 SPEFSCR_FUNFS = 0x00040000;  // underflow
constexpr u32 SPEFSCR_FOVFS = 0x00020000;  // overflow

enum : u32 { ROUND_NEAREST = 0, ROUND_ZERO = 1, ROUND_UP = 2, ROUND_DOWN = 3 };

// The task's floating-point exception mode (the FP-exception prctl): software-enabled mode
// and the exceptions it enables.
constexpr u32 FPEXC_SW_ENABLE = 0x80;
constexpr u32 FPEXC_DIV = 0x010000;
constexpr u32 FPEXC_OVF = 0x020000;
constexpr u32 FPEXC_UND = 0x040000;
constexpr u32 FPEXC_RES = 0x080000;
constexpr u32 FPEXC_INV = 0x100000;

// A copy of what one emulated instruction reads and writes: the 64-bit SPE registers as
// upper and lower words, the condition register, SPEFSCR as the trap found it and as the
// last emulation left it, and the task's exception mode.
struct spe_regs {
    u32 upper[32];
    u32 lower[32];
    u32 cr;
    u32 spefscr;
    u32 spefscr_snapshot;
    u32 fp_exc_mode;
};

// ---- instruction fields ----
constexpr u32 insn_primary(u32 w) { return w >> 26; }
constexpr u32 insn_rd(u32 w) { return (w >> 21) & 0x1f; }
constexpr u32 insn_crfd(u32 w) { return (w >> 23) & 7; }
constexpr u32 insn_ra(u32 w) { return (w >> 16) & 0x1f; }
constexpr u32 insn_rb(u32 w) { return (w >> 11) & 0x1f; }
constexpr u32 insn_class(u32 w) { return (w >> 5) & 7; }
constexpr u32 insn_function(u32 w) { return w & 0x7ff; }

enum : u8 { KIND_NONE = 0, KIND_AB = 2, KIND_A = 3, KIND_B = 4, KIND_COMPARE = 5 };
enum : u32 { CLASS_VECTOR = 4, CLASS_SINGLE = 6, CLASS_DOUBLE = 7 };

constexpr u32 SPE_FIRST_FUNCTION = 0x280;
constexpr u32 SPE_LAST_FUNCTION = 0x2fa;

// What each handled function reads: both operands, A, B, or both for a compare.
struct spe_kind_table {
    u8 kind[SPE_LAST_FUNCTION - SPE_FIRST_FUNCTION + 1];
};

constexpr spe_kind_table make_spe_kind_table()
{
    spe_kind_table t{};
    auto set = [&](u32 fn, u8 k) { t.kind[fn - SPE_FIRST_FUNCTION] = k; };
    const u32 bases[] = {0x280, 0x2c0, 0x2e0};
    const u32 conversions[] = {0x14, 0x15, 0x16, 0x17, 0x18, 0x1a};
    for (u32 base : bases) {
        set(base + 0x0, KIND_AB);  // add
        set(base + 0x1, KIND_AB);  // sub
        set(base + 0x4, KIND_A);   // abs
        set(base + 0x5, KIND_A);   // nabs
        set(base + 0x6, KIND_A);   // neg
        set(base + 0x8, KIND_AB);  // mul
        set(base + 0x9, KIND_AB);  // div
        set(base + 0xc, KIND_COMPARE);
        set(base + 0xd, KIND_COMPARE);
        set(base + 0xe, KIND_COMPARE);
        for (u32 conv : conversions)
            set(base + conv, KIND_B);  // to integer or fraction
    }
    set(0x2cf, KIND_B);  // efscfd
    set(0x2ea, KIND_B);  // efdctuidz
    set(0x2eb, KIND_B);  // efdctsidz
    set(0x2ef, KIND_B);  // efdcfs
    return t;
}

inline constexpr spe_kind_table spe_insn_kind_table = make_spe_kind_table();

constexpr u8 spe_kind(u32 function)
{
    if (function < SPE_FIRST_FUNCTION || function > SPE_LAST_FUNCTION)
        return KIND_NONE;
    return spe_insn_kind_table.kind[function - SPE_FIRST_FUNCTION];
}

// ---- the numbers ----

struct format {
    int frac_bits;
    int exp_bits;
    constexpr int bias() const { return (1 << (exp_bits - 1)) - 1; }
    constexpr int exp_all_ones() const { return (1 << exp_bits) - 1; }
    constexpr u64 frac_mask() const { return (u64{1} << frac_bits) - 1; }
    constexpr u64 sign_bit() const { return u64{1} << (frac_bits + exp_bits); }
    constexpr u64 quiet_bit() const { return u64{1} << (frac_bits - 1); }
    constexpr u64 default_nan() const { return sign_bit() - 1; }
};
inline constexpr format SINGLE{23, 8};
inline constexpr format DOUBLE{52, 11};

enum class fp_class : u8 { zero, finite, infinity, nan };

// A finite nonzero value is sig × 2^(exp − 62) with the leading one of sig at bit 62; the
// free bits below the format's fraction carry the rounding information.
struct unpacked {
    u64 raw;
    fp_class cls;
    bool sign;
    bool signalling;
    int exp;
    u64 sig;
};

constexpr int SIG_TOP = 62;

inline int leading_zeros64(u64 x) { return __builtin_clzll(x); }

// x >> n, with every bit shifted out folded into bit 0.
inline u64 shift_right_jam(u64 x, int n)
{
    if (n <= 0)
        return x;
    if (n >= 64)
        return x != 0;
    return (x >> n) | ((x & ((u64{1} << n) - 1)) != 0);
}

// Splits a raw value; a signalling NaN raises invalid whatever the operation.
inline unpacked unpack(format f, u64 raw, u32& flags)
{
    unpacked u{};
    u.raw = raw;
    u.sign = (raw & f.sign_bit()) != 0;
    int e = static_cast<int>((raw >> f.frac_bits) & static_cast<u64>(f.exp_all_ones()));
    u64 frac = raw & f.frac_mask();
    if (e == f.exp_all_ones()) {
        if (frac == 0) {
            u.cls = fp_class::infinity;
        } else {
            u.cls = fp_class::nan;
            u.signalling = !(frac & f.quiet_bit());
            if (u.signalling)
                flags |= SPEFSCR_FINVS;
        }
        return u;
    }
    if (e == 0) {
        if (frac == 0) {
            u.cls = fp_class::zero;
            return u;
        }
        // A denormal, normalised: its exponent is the smallest normal one, less the shift.
        int shift = leading_zeros64(frac) - (63 - SIG_TOP);
        u.cls = fp_class::finite;
        u.sig = frac << shift;
        u.exp = 1 - f.bias() - (shift - (SIG_TOP - f.frac_bits));
        return u;
    }
    u.cls = fp_class::finite;
    u.sig = (frac | (u64{1} << f.frac_bits)) << (SIG_TOP - f.frac_bits);
    u.exp = e - f.bias();
    return u;
}

inline u64 pack_infinity(format f, bool sign)
{
    return (sign ? f.sign_bit() : 0) | (static_cast<u64>(f.exp_all_ones()) << f.frac_bits);
}

inline u64 pack_max_finite(format f, bool sign)
{
    return (sign ? f.sign_bit() : 0) | (static_cast<u64>(f.exp_all_ones() - 1) << f.frac_bits) |
           f.frac_mask();
}

inline u64 pack_zero(format f, bool sign) { return sign ? f.sign_bit() : 0; }

// Rounds sig × 2^(exp − 62) (leading one at bit 62) to the format by the mode. Tininess is
// judged before rounding: a result below the smallest normal number is tiny even when it
// rounds up to it, and a tiny inexact result raises underflow.
inline u64 round_pack(format f, bool sign, int exp, u64 sig, u32 mode, u32& flags)
{
    const int round_bits = SIG_TOP - f.frac_bits;
    int biased = exp + f.bias();
    bool tiny = false;
    if (biased < 1) {
        tiny = true;
        sig = shift_right_jam(sig, 1 - biased);
        biased = 0;
    }
    const u64 round_mask = (u64{1} << round_bits) - 1;
    const u64 half = u64{1} << (round_bits - 1);
    u64 rest = sig & round_mask;
    u64 kept = sig >> round_bits;
    bool inexact = rest != 0;
    bool up = false;
    switch (mode & SPEFSCR_FRMC) {
    case ROUND_NEAREST:
        up = rest > half || (rest == half && (kept & 1));
        break;
    case ROUND_ZERO:
        break;
    case ROUND_UP:
        up = inexact && !sign;
        break;
    case ROUND_DOWN:
        up = inexact && sign;
        break;
    }
    kept += up;
    if (biased == 0) {
        if (kept >> f.frac_bits)
            biased = 1;  // a denormal that rounded up to the smallest normal number
    } else if (kept >> (f.frac_bits + 1)) {
        kept >>= 1;
        biased++;
    }
    if (inexact)
        flags |= SPEFSCR_FINXS;
    if (tiny && inexact)
        flags |= SPEFSCR_FUNFS;
    if (biased >= f.exp_all_ones()) {
        flags |= SPEFSCR_FOVFS | SPEFSCR_FINXS;
        switch (mode & SPEFSCR_FRMC) {
        case ROUND_ZERO:
            return pack_max_finite(f, sign);
        case ROUND_UP:
            return sign ? pack_max_finite(f, true) : pack_infinity(f, false);
        case ROUND_DOWN:
            return sign ? pack_infinity(f, true) : pack_max_finite(f, false);
        default:
            return pack_infinity(f, sign);
        }
    }
    return (sign ? f.sign_bit() : 0) | (static_cast<u64>(biased) << f.frac_bits) |
           (kept & f.frac_mask());
}

// A NaN operand propagates with its sign and payload, made quiet; of two NaNs, A's is taken
// only when it is signalling and B's is quiet.
inline u64 propagate_nan(format f, const unpacked& a, const unpacked* b)
{
    const unpacked* pick = &a;
    if (b && b->cls == fp_class::nan) {
        if (a.cls != fp_class::nan || !(a.signalling && !b->signalling))
            pick = b;
    }
    return pick->raw | f.quiet_bit();
}

inline u64 invalid_result(format f, u32& flags)
{
    flags |= SPEFSCR_FINVS;
    return f.default_nan();
}

inline u64 fp_add(format f, u64 ra, u64 rb, bool subtract, u32 mode, u32& flags)
{
    unpacked a = unpack(f, ra, flags);
    unpacked b = unpack(f, rb, flags);
    if (a.cls == fp_class::nan || b.cls == fp_class::nan)
        return propagate_nan(f, a, &b);
    bool bsign = b.sign != subtract;
    if (a.cls == fp_class::infinity) {
        if (b.cls == fp_class::infinity && a.sign != bsign)
            return invalid_result(f, flags);
        return pack_infinity(f, a.sign);
    }
    if (b.cls == fp_class::infinity)
        return pack_infinity(f, bsign);
    if (a.cls == fp_class::zero && b.cls == fp_class::zero) {
        if (a.sign == bsign)
            return pack_zero(f, a.sign);
        return pack_zero(f, (mode & SPEFSCR_FRMC) == ROUND_DOWN);
    }
    if (b.cls == fp_class::zero)
        return round_pack(f, a.sign, a.exp, a.sig, mode, flags);
    if (a.cls == fp_class::zero)
        return round_pack(f, bsign, b.exp, b.sig, mode, flags);

    bool asign = a.sign;
    int aexp = a.exp, bexp = b.exp;
    u64 asig = a.sig, bsig = b.sig;
    if (aexp < bexp || (aexp == bexp && asig < bsig)) {
        bool ts = asign;
        asign = bsign;
        bsign = ts;
        int te = aexp;
        aexp = bexp;
        bexp = te;
        u64 tsig = asig;
        asig = bsig;
        bsig = tsig;
    }
    bsig = shift_right_jam(bsig, aexp - bexp);
    if (asign == bsign) {
        u64 sum = asig + bsig;  // both below 2^63: no wrap
        int exp = aexp;
        if (sum >> 63) {
            sum = shift_right_jam(sum, 1);
            exp++;
        }
        return round_pack(f, asign, exp, sum, mode, flags);
    }
    u64 diff = asig - bsig;
    if (diff == 0)
        return pack_zero(f, (mode & SPEFSCR_FRMC) == ROUND_DOWN);
    int shift = leading_zeros64(diff) - (63 - SIG_TOP);
    return round_pack(f, asign, aexp - shift, diff << shift, mode, flags);
}

inline u64 fp_mul(format f, u64 ra, u64 rb, u32 mode, u32& flags)
{
    unpacked a = unpack(f, ra, flags);
    unpacked b = unpack(f, rb, flags);
    if (a.cls == fp_class::nan || b.cls == fp_class::nan)
        return propagate_nan(f, a, &b);
    bool sign = a.sign != b.sign;
    if (a.cls == fp_class::infinity || b.cls == fp_class::infinity) {
        if (a.cls == fp_class::zero || b.cls == fp_class::zero)
            return invalid_result(f, flags);
        return pack_infinity(f, sign);
    }
    if (a.cls == fp_class::zero || b.cls == fp_class::zero)
        return pack_zero(f, sign);
    // The 126-bit product of the two significands, from 32-bit halves.
    u64 al = a.sig & 0xffffffffu, ah = a.sig >> 32;
    u64 bl = b.sig & 0xffffffffu, bh = b.sig >> 32;
    u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    u64 mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    u64 lo = (ll & 0xffffffffu) | (mid << 32);
    u64 hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    // The product is below 2^126 and at least 2^124: bring its leading one to bit 62 or 63.
    u64 sig = (hi << 2) | (lo >> 62);
    if (lo & ((u64{1} << 62) - 1))
        sig |= 1;
    int exp = a.exp + b.exp;
    if (sig >> 63) {
        sig = shift_right_jam(sig, 1);
        exp++;
    }
    return round_pack(f, sign, exp, sig, mode, flags);
}

inline u64 fp_div(format f, u64 ra, u64 rb, u32 mode, u32& flags)
{
    unpacked a = unpack(f, ra, flags);
    unpacked b = unpack(f, rb, flags);
    if (a.cls == fp_class::nan || b.cls == fp_class::nan)
        return propagate_nan(f, a, &b);
    bool sign = a.sign != b.sign;
    if (a.cls == fp_class::infinity) {
        if (b.cls == fp_class::infinity)
            return invalid_result(f, flags);
        return pack_infinity(f, sign);
    }
    if (b.cls == fp_class::infinity)
        return pack_zero(f, sign);
    if (b.cls == fp_class::zero) {
        if (a.cls == fp_class::zero)
            return invalid_result(f, flags);
        flags |= SPEFSCR_FDBZS;
        return pack_infinity(f, sign);
    }
    if (a.cls == fp_class::zero)
        return pack_zero(f, sign);
    u64 rem = a.sig;
    int exp = a.exp - b.exp;
    if (rem < b.sig) {
        rem <<= 1;
        exp--;
    }
    // Long division: 63 quotient bits, the first of them one, and the remainder as sticky.
    u64 q = 0;
    for (int i = 0; i <= SIG_TOP; i++) {
        q <<= 1;
        if (rem >= b.sig) {
            rem -= b.sig;
            q |= 1;
        }
        rem <<= 1;
    }
    if (rem)
        q |= 1;
    return round_pack(f, sign, exp, q, mode, flags);
}

// Sign operations on the raw bits; a NaN keeps its payload, and a signalling one still
// raises invalid.
enum class sign_op { abs, nabs, neg };

inline u64 fp_sign(format f, u64 ra, sign_op op, u32& flags)
{
    unpack(f, ra, flags);
    switch (op) {
    case sign_op::abs:
        return ra & ~f.sign_bit();
    case sign_op::nabs:
        return ra | f.sign_bit();
    default:
        return ra ^ f.sign_bit();
    }
}

enum class compare_op { gt, lt, eq };

// Ordered comparison; an unordered pair is false. Magnitudes of IEEE values order as
// their bit patterns do.
inline bool fp_compare(format f, u64 ra, u64 rb, compare_op op, u32& flags)
{
    unpacked a = unpack(f, ra, flags);
    unpacked b = unpack(f, rb, flags);
    if (a.cls == fp_class::nan || b.cls == fp_class::nan)
        return false;
    auto key = [&](const unpacked& u) -> s64 {
        if (u.cls == fp_class::zero)
            return 0;
        s64 mag = static_cast<s64>(u.raw & ~f.sign_bit());
        return u.sign ? -mag : mag;
    };
    s64 ka = key(a), kb = key(b);
    switch (op) {
    case compare_op::gt:
        return ka > kb;
    case compare_op::lt:
        return ka < kb;
    default:
        return ka == kb;
    }
}

// Converts to a 32- or 64-bit integer after scaling by 2^scale (31 or 32 for the fraction
// forms), rounding by the mode. A NaN gives 0, a value out of range saturates; both raise
// invalid and nothing else.
inline u64 fp_to_int(format f, u64 rb, int scale, bool is_signed, int width, u32 mode, u32& flags)
{
    unpacked b = unpack(f, rb, flags);
    const u64 max_pos = is_signed ? (u64{1} << (width - 1)) - 1
                                  : (width == 64 ? ~u64{0} : (u64{1} << width) - 1);
    const u64 max_neg = is_signed ? (u64{1} << (width - 1)) : 0;
    const u64 width_mask = width == 64 ? ~u64{0} : (u64{1} << width) - 1;
    auto saturate = [&](bool neg) -> u64 {
        flags |= SPEFSCR_FINVS;
        if (is_signed)
            return neg ? max_neg : max_pos;
        return neg ? 0 : max_pos;
    };
    if (b.cls == fp_class::nan) {
        flags |= SPEFSCR_FINVS;
        return 0;
    }
    if (b.cls == fp_class::infinity)
        return saturate(b.sign);
    if (b.cls == fp_class::zero)
        return 0;
    int exp = b.exp + scale;
    if (exp >= 64)
        return saturate(b.sign);
    u64 mag;
    u64 rest = 0, half = 0;
    bool below_half_only = false;  // the value lies wholly below one half
    if (exp >= SIG_TOP) {
        mag = b.sig << (exp - SIG_TOP);
    } else {
        int shift = SIG_TOP - exp;
        if (shift >= 64) {
            mag = 0;
            rest = 1;
            below_half_only = true;
        } else {
            mag = b.sig >> shift;
            rest = b.sig & ((u64{1} << shift) - 1);
            half = u64{1} << (shift - 1);
        }
    }
    bool inexact = rest != 0;
    bool up = false;
    switch (mode & SPEFSCR_FRMC) {
    case ROUND_NEAREST:
        if (!below_half_only)
            up = rest > half || (rest == half && (mag & 1));
        break;
    case ROUND_ZERO:
        break;
    case ROUND_UP:
        up = inexact && !b.sign;
        break;
    case ROUND_DOWN:
        up = inexact && b.sign;
        break;
    }
    mag += up;  // mag is below 2^63 whenever anything was rounded off
    if (b.sign ? mag > max_neg : mag > max_pos)
        return saturate(b.sign);
    if (inexact)
        flags |= SPEFSCR_FINXS;
    return (b.sign ? (~mag + 1) : mag) & width_mask;
}

// Double to single, rounded; a NaN keeps its sign and the top of its fraction, made quiet.
inline u32 fp_double_to_single(u64 rb, u32 mode, u32& flags)
{
    unpacked b = unpack(DOUBLE, rb, flags);
    bool sign = b.sign;
    switch (b.cls) {
    case fp_class::nan:
        return static_cast<u32>(pack_infinity(SINGLE, sign) |
                                ((rb >> (DOUBLE.frac_bits - SINGLE.frac_bits)) & SINGLE.frac_mask()) |
                                SINGLE.quiet_bit());
    case fp_class::infinity:
        return static_cast<u32>(pack_infinity(SINGLE, sign));
    case fp_class::zero:
        return static_cast<u32>(pack_zero(SINGLE, sign));
    default:
        return static_cast<u32>(round_pack(SINGLE, sign, b.exp, b.sig, mode, flags));
    }
}

// Single to double: exact; a NaN's fraction becomes the top of the double's, made quiet.
inline u64 fp_single_to_double(u32 rb, u32& flags)
{
    unpacked b = unpack(SINGLE, rb, flags);
    switch (b.cls) {
    case fp_class::nan:
        return pack_infinity(DOUBLE, b.sign) |
               ((static_cast<u64>(rb) & SINGLE.frac_mask()) << (DOUBLE.frac_bits - SINGLE.frac_bits)) |
               DOUBLE.quiet_bit();
    case fp_class::infinity:
        return pack_infinity(DOUBLE, b.sign);
    case fp_class::zero:
        return pack_zero(DOUBLE, b.sign);
    default:
        return round_pack(DOUBLE, b.sign, b.exp, b.sig, ROUND_NEAREST, flags);
    }
}

// ---- one element's operation ----

// The conversion functions by their offset in the class (function & 0x1f).
struct conversion {
    bool is_signed;
    bool fraction;
    bool toward_zero;
};

inline bool conversion_of(u32 offset, conversion& c)
{
    switch (offset) {
    case 0x14: c = {false, false, false}; return true;  // ctui
    case 0x15: c = {true, false, false}; return true;   // ctsi
    case 0x16: c = {false, true, false}; return true;   // ctuf
    case 0x17: c = {true, true, false}; return true;    // ctsf
    case 0x18: c = {false, false, true}; return true;   // ctuiz
    case 0x1a: c = {true, false, true}; return true;    // ctsiz
    default: return false;
    }
}

// One single-precision element: the result word, or false when the function is not one of
// the handled ones. Compares put their truth into *truth and leave the result alone.
inline bool single_element(u32 offset, u32 a, u32 b, u32 mode, u32& flags, u32& result, bool* truth)
{
    conversion c;
    switch (offset) {
    case 0x0: result = static_cast<u32>(fp_add(SINGLE, a, b, false, mode, flags)); return true;
    case 0x1: result = static_cast<u32>(fp_add(SINGLE, a, b, true, mode, flags)); return true;
    case 0x4: result = static_cast<u32>(fp_sign(SINGLE, a, sign_op::abs, flags)); return true;
    case 0x5: result = static_cast<u32>(fp_sign(SINGLE, a, sign_op::nabs, flags)); return true;
    case 0x6: result = static_cast<u32>(fp_sign(SINGLE, a, sign_op::neg, flags)); return true;
    case 0x8: result = static_cast<u32>(fp_mul(SINGLE, a, b, mode, flags)); return true;
    case 0x9: result = static_cast<u32>(fp_div(SINGLE, a, b, mode, flags)); return true;
    case 0xc: *truth = fp_compare(SINGLE, a, b, compare_op::gt, flags); return true;
    case 0xd: *truth = fp_compare(SINGLE, a, b, compare_op::lt, flags); return true;
    case 0xe: *truth = fp_compare(SINGLE, a, b, compare_op::eq, flags); return true;
    default:
        if (!conversion_of(offset, c))
            return false;
        result = static_cast<u32>(fp_to_int(SINGLE, b, c.fraction ? (c.is_signed ? 31 : 32) : 0,
                                            c.is_signed, 32, c.toward_zero ? ROUND_ZERO : mode, flags));
        return true;
    }
}

inline u64 reg64(const spe_regs& r, u32 n) { return (static_cast<u64>(r.upper[n]) << 32) | r.lower[n]; }

inline void set_cr_field(spe_regs& r, u32 field, u32 value)
{
    u32 shift = 4 * (7 - field);
    r.cr = (r.cr & ~(0xfu << shift)) | ((value & 0xf) << shift);
}

// Completes the trapped instruction insn on r: 0 done, 1 done and an exception the task
// enabled occurred, -EINVAL not an SPE floating-point instruction, -ENOSYS an SPE instruction
// this code does not handle (r is then unchanged).
inline int emulate(u32 insn, spe_regs& r)
{
    if (insn_primary(insn) != 4)
        return -EINVAL;
    const u32 function = insn_function(insn);
    if (spe_kind(function) == KIND_NONE)
        return -ENOSYS;
    const u32 cls = insn_class(insn);
    if (cls != CLASS_VECTOR && cls != CLASS_SINGLE && cls != CLASS_DOUBLE)
        return -EINVAL;
    const u32 rd = insn_rd(insn), ra = insn_ra(insn), rb = insn_rb(insn);
    const u32 offset = function & 0x1f;
    const u32 mode = r.spefscr & SPEFSCR_FRMC;
    u32 flags = 0;
    u32 hi = r.upper[rd], lo = r.lower[rd];
    bool compare = spe_kind(function) == KIND_COMPARE;
    u32 crbits = 0;

    if (cls == CLASS_SINGLE) {
        bool t = false;
        if (function == 0x2cf) {
            lo = fp_double_to_single(reg64(r, rb), mode, flags);
        } else if (!single_element(offset, r.lower[ra], r.lower[rb], mode, flags, lo, &t)) {
            return -ENOSYS;
        }
        crbits = t ? 0x4 : 0;
    } else if (cls == CLASS_VECTOR) {
        bool th = false, tl = false;
        if (!single_element(offset, r.upper[ra], r.upper[rb], mode, flags, hi, &th) ||
            !single_element(offset, r.lower[ra], r.lower[rb], mode, flags, lo, &tl))
            return -ENOSYS;
        crbits = (th ? 8 : 0) | (tl ? 4 : 0) | ((th || tl) ? 2 : 0) | ((th && tl) ? 1 : 0);
    } else {
        const u64 a = reg64(r, ra), b = reg64(r, rb);
        u64 result = reg64(r, rd);
        bool t = false;
        conversion c;
        switch (offset) {
        case 0x0: result = fp_add(DOUBLE, a, b, false, mode, flags); break;
        case 0x1: result = fp_add(DOUBLE, a, b, true, mode, flags); break;
        case 0x4: result = fp_sign(DOUBLE, a, sign_op::abs, flags); break;
        case 0x5: result = fp_sign(DOUBLE, a, sign_op::nabs, flags); break;
        case 0x6: result = fp_sign(DOUBLE, a, sign_op::neg, flags); break;
        case 0x8: result = fp_mul(DOUBLE, a, b, mode, flags); break;
        case 0x9: result = fp_div(DOUBLE, a, b, mode, flags); break;
        case 0xa: result = fp_to_int(DOUBLE, b, 0, false, 64, ROUND_ZERO, flags); break;
        case 0xb: result = fp_to_int(DOUBLE, b, 0, true, 64, ROUND_ZERO, flags); break;
        case 0xc: t = fp_compare(DOUBLE, a, b, compare_op::gt, flags); break;
        case 0xd: t = fp_compare(DOUBLE, a, b, compare_op::lt, flags); break;
        case 0xe: t = fp_compare(DOUBLE, a, b, compare_op::eq, flags); break;
        case 0xf: result = fp_single_to_double(r.lower[rb], flags); break;
        default:
            if (!conversion_of(offset, c))
                return -ENOSYS;
            result = (result & 0xffffffff00000000ull) |
                     fp_to_int(DOUBLE, b, c.fraction ? (c.is_signed ? 31 : 32) : 0, c.is_signed, 32,
                               c.toward_zero ? ROUND_ZERO : mode, flags);
            break;
        }
        crbits = t ? 0x4 : 0;
        hi = static_cast<u32>(result >> 32);
        lo = static_cast<u32>(result);
    }

    if (compare)
        set_cr_field(r, insn_crfd(insn), crbits);
    // The invalid and underflow sticky bits the hardware set while trapping go, unless the
    // program had them already; the other sticky bits are never cleared.
    const u32 dropped = (SPEFSCR_FINVS | SPEFSCR_FUNFS) & ~r.spefscr_snapshot;
    r.spefscr = (r.spefscr & ~dropped) | flags;
    r.spefscr_snapshot = r.spefscr;
    if (!compare) {
        r.upper[rd] = hi;
        r.lower[rd] = lo;
    }
    if (!(r.fp_exc_mode & FPEXC_SW_ENABLE))
        return 0;
    const u32 enabled = ((flags & SPEFSCR_FDBZS) ? FPEXC_DIV : 0) | ((flags & SPEFSCR_FOVFS) ? FPEXC_OVF : 0) |
                        ((flags & SPEFSCR_FUNFS) ? FPEXC_UND : 0) | ((flags & SPEFSCR_FINXS) ? FPEXC_RES : 0) |
                        ((flags & SPEFSCR_FINVS) ? FPEXC_INV : 0);
    return (enabled & r.fp_exc_mode) ? 1 : 0;
}

// After the round exception of a directed rounding mode: the hardware left the result
// truncated toward zero with the guard and sticky bits in SPEFSCR; step it one unit in the
// direction of the mode. Returns 0, 1 (inexact enabled in software-enabled mode), -EINVAL
// or -ENOSYS (a compare).
inline int round_fixup(u32 insn, spe_regs& r)
{
    if (insn_primary(insn) != 4)
        return -EINVAL;
    const u32 function = insn_function(insn);
    if (spe_kind(function) == KIND_COMPARE)
        return -ENOSYS;
    const u32 cls = insn_class(insn);
    const u32 rd = insn_rd(insn), rb = insn_rb(insn);
    const bool lo_set = r.spefscr & (SPEFSCR_FG | SPEFSCR_FX);
    const bool hi_set = r.spefscr & (SPEFSCR_FGH | SPEFSCR_FXH);
    if (!lo_set && !(hi_set && cls == CLASS_VECTOR))
        return 0;
    bool s_lo = r.lower[rd] >> 31;
    bool s_hi = r.upper[rd] >> 31;
    bool integer = false;
    switch (function) {
    case 0x298: case 0x29a: case 0x2d8: case 0x2da: case 0x2ea: case 0x2eb: case 0x2f8: case 0x2fa:
        return 0;  // toward zero already
    case 0x294: case 0x296: case 0x2d4: case 0x2d6: case 0x2f4: case 0x2f6:
        integer = true;
        s_lo = s_hi = false;
        break;
    case 0x2d5: case 0x2d7:
        integer = true;
        if (r.lower[rd] == 0)
            s_lo = r.lower[rb] >> 31;
        break;
    case 0x295: case 0x297:
        integer = true;
        if (r.lower[rd] == 0)
            s_lo = r.lower[rb] >> 31;
        if (r.upper[rd] == 0)
            s_hi = r.upper[rb] >> 31;
        break;
    case 0x2f5: case 0x2f7:
        integer = true;
        s_hi = s_lo;
        if (r.lower[rd] == 0)
            s_hi = r.upper[rb] >> 31;
        break;
    default:
        break;
    }
    const bool toward_plus = (r.spefscr & SPEFSCR_FRMC) == ROUND_UP;
    auto adjust_word = [&](u32& w, bool sign) {
        if (toward_plus) {
            if (!sign)
                w += 1;
        } else if (sign) {
            w += integer ? static_cast<u32>(-1) : 1u;
        }
    };
    switch (cls) {
    case CLASS_SINGLE:
        adjust_word(r.lower[rd], s_lo);
        break;
    case CLASS_DOUBLE: {
        u64 v = reg64(r, rd);
        if (toward_plus ? !s_hi : s_hi) {
            if (!integer)
                v += 1;
            else
                v = (v & 0xffffffff00000000ull) | static_cast<u32>(static_cast<u32>(v) + (toward_plus ? 1 : -1));
        }
        r.upper[rd] = static_cast<u32>(v >> 32);
        r.lower[rd] = static_cast<u32>(v);
        break;
    }
    case CLASS_VECTOR:
        if (lo_set)
            adjust_word(r.lower[rd], s_lo);
        if (hi_set)
            adjust_word(r.upper[rd], s_hi);
        break;
    default:
        return -EINVAL;
    }
    return ((r.fp_exc_mode & FPEXC_SW_ENABLE) && (r.fp_exc_mode & FPEXC_RES)) ? 1 : 0;
}

}  // namespace varnu::spe

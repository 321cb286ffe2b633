// CRC-32 and CRC-32C. The reflected forms, which the file systems run over every node, take
// four bytes a step through three tables that split the register after the bytes are folded in
// into pieces of 11, 11 and 10 bits (20 KiB a polynomial): three lookups a word where a table
// per byte needs four. The normal form takes four bytes a step through four byte tables.
//
// The tables are not stored in the image: each is built in .bss by its first user (the
// device tree's check at boot, an initcall for the reflected CRC-32), with the same steps the
// compiler checks below. A use that interrupts a build finds the table not ready and builds it
// again itself: both write the same values, and the flag is set only once a table is whole.
#include <varnu/compiler.h>
#include <varnu/crc32.h>
#include <varnu/init.h>

namespace varnu {

namespace {

struct crc32_table {
    u32 v[256];
};

constexpr void fill_normal_table(crc32_table& t, u32 poly)
{
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i << 24;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? poly : 0);
        t.v[i] = crc;
    }
}

// Table k, entry i: the CRC of byte i followed by k zero bytes.
struct crc32_tables4 {
    crc32_table t[4];
};

constexpr void fill_normal_tables4(crc32_tables4& ts, u32 poly)
{
    fill_normal_table(ts.t[0], poly);
    for (int k = 1; k < 4; k++)
        for (u32 i = 0; i < 256; i++) {
            u32 prev = ts.t[k - 1].v[i];
            ts.t[k].v[i] = (prev << 8) ^ ts.t[0].v[prev >> 24];
        }
}

// Four bytes of the normal CRC in one step: the register with the next four bytes (big-endian)
// folded in, each of its bytes looked up in the table of the bytes that follow it.
constexpr u32 normal_step4(const crc32_tables4& ts, u32 crc, u32 word)
{
    u32 x = crc ^ word;
    return ts.t[3].v[x >> 24] ^ ts.t[2].v[(x >> 16) & 0xff] ^ ts.t[1].v[(x >> 8) & 0xff] ^ ts.t[0].v[x & 0xff];
}

// The reflected register's pieces: bits 0-10, 11-21 and 22-31.
constexpr int MID_SHIFT = 11, HIGH_SHIFT = 22;

// Entry i of each table: what a register holding i in that piece alone becomes over four zero
// bytes. The step is linear in the register, so a word's three lookups add up to its step.
// A register holding only a byte b in bits 24-31 becomes, over four zero bytes, what b alone
// becomes over one: high[b << (24 - HIGH_SHIFT)] is the byte step's table entry.
struct crc32_wide_tables {
    u32 low[1u << MID_SHIFT];
    u32 mid[1u << (HIGH_SHIFT - MID_SHIFT)];
    u32 high[1u << (32 - HIGH_SHIFT)];
};

// Each entry i from its top bit's (seeded first) and the entry of the bits below it: the
// entries under a bit are whole before that bit's are made.
__attribute__((noinline)) constexpr void fill_piece(u32* t, int bits)
{
    t[0] = 0;
    for (u32 top = 2; top < (1u << bits); top <<= 1) {
        const u32 v = t[top];
        for (u32 j = 1; j < top; j++)
            t[top + j] = v ^ t[j];
    }
}

// A register holding bit k alone meets the polynomial after k + 1 shifts, then shifts on
// for the rest of the word: bit k's step is bit k + 1's with one more shift.
constexpr void fill_wide_tables(crc32_wide_tables& ts, u32 poly)
{
    u32 v = poly;
    for (int k = 31; k >= 0; k--) {
        if (k >= HIGH_SHIFT)
            ts.high[1u << (k - HIGH_SHIFT)] = v;
        else if (k >= MID_SHIFT)
            ts.mid[1u << (k - MID_SHIFT)] = v;
        else
            ts.low[1u << k] = v;
        v = (v >> 1) ^ ((v & 1) ? poly : 0);
    }
    fill_piece(ts.low, MID_SHIFT);
    fill_piece(ts.mid, HIGH_SHIFT - MID_SHIFT);
    fill_piece(ts.high, 32 - HIGH_SHIFT);
}

constexpr u32 wide_step(const u32* low, const u32* mid, const u32* high, u32 x)
{
    return low[x & ((1u << MID_SHIFT) - 1)] ^ mid[(x >> MID_SHIFT) & ((1u << (HIGH_SHIFT - MID_SHIFT)) - 1)] ^
           high[x >> HIGH_SHIFT];
}

constexpr u32 wide_byte(const u32* high, u32 crc, u8 b)
{
    crc ^= b;
    return (crc >> 8) ^ high[(crc & 0xff) << (24 - HIGH_SHIFT)];
}

static_assert([] {
    crc32_wide_tables ts = {};
    fill_wide_tables(ts, CRC32_POLY_LE);
    crc32_tables4 be = {};
    fill_normal_tables4(be, CRC32_POLY_BE);
    // "1234" and "5678" a step each, then "9" a byte: CRC-32 and CRC-32/BZIP2 of "123456789".
    u32 le = wide_step(ts.low, ts.mid, ts.high, ~0u ^ 0x34333231);
    le = wide_step(ts.low, ts.mid, ts.high, le ^ 0x38373635);
    le = wide_byte(ts.high, le, '9');
    u32 crc = normal_step4(be, ~0u, 0x31323334);
    crc = normal_step4(be, crc, 0x35363738);
    crc = (crc << 8) ^ be.t[0].v[(crc >> 24) ^ '9'];
    // The byte step's entries as the byte table has them: 1 -> 0x77073096, 255 -> 0x2d02ef8d.
    return ~le == 0xcbf43926 && ts.high[1 << 2] == 0x77073096 && ts.high[255 << 2] == 0x2d02ef8d &&
           be.t[0].v[1] == 0x04c11db7 && be.t[0].v[255] == 0xb1f740b4 && ~crc == 0xfc891918;
}());

crc32_wide_tables crc32_le_tables;
crc32_wide_tables crc32c_le_tables;
crc32_tables4 crc32_be_tables;
bool crc32_le_ready, crc32c_le_ready, crc32_be_ready;

__attribute__((noinline, cold)) void build_reflected(crc32_wide_tables& ts, u32 poly, bool& ready)
{
    fill_wide_tables(ts, poly);
    barrier();
    WRITE_ONCE(ready, true);
}

__attribute__((noinline, cold)) void build_normal(crc32_tables4& ts, u32 poly, bool& ready)
{
    fill_normal_tables4(ts, poly);
    barrier();
    WRITE_ONCE(ready, true);
}

inline const crc32_tables4& be_tables()
{
    if (__builtin_expect(!READ_ONCE(crc32_be_ready), 0))
        build_normal(crc32_be_tables, CRC32_POLY_BE, crc32_be_ready);
    return crc32_be_tables;
}

inline u32 load_le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// A table's address the compiler may not fold into another's: each table then lives in a
// register of its own and a lookup is one indexed load, not an add and a load.
inline const u32* table_base(const u32* t)
{
    asm("" : "+r"(t));
    return t;
}

// A word the compiler keeps whole: one load and three extractions, not four byte loads.
inline u32 word_le32(const u8* p)
{
    u32 w = load_le32(p);
    asm("" : "+r"(w));
    return w;
}

u32 crc32_le_generic(u32 crc, const u8* p, size_t len, const crc32_wide_tables& ts)
{
    const u32 *low = table_base(ts.low), *mid = table_base(ts.mid), *high = table_base(ts.high);
    // Sixteen bytes a turn of the loop, then words, then bytes.
    for (size_t n = len / 16; n; n--, p += 16) {
        crc = wide_step(low, mid, high, crc ^ word_le32(p));
        crc = wide_step(low, mid, high, crc ^ word_le32(p + 4));
        crc = wide_step(low, mid, high, crc ^ word_le32(p + 8));
        crc = wide_step(low, mid, high, crc ^ word_le32(p + 12));
    }
    len &= 15;
    for (; len >= 4; len -= 4, p += 4)
        crc = wide_step(low, mid, high, crc ^ word_le32(p));
    while (len--)
        crc = wide_byte(high, crc, *p++);
    return crc;
}

// A reflected CRC's first call: the tables are built, then used. Apart from the callers, whose
// ready test then costs no register saves.
__attribute__((noinline, cold)) u32 crc32_le_first(u32 crc, const u8* p, size_t len, crc32_wide_tables& ts,
                                                   u32 poly, bool& ready)
{
    build_reflected(ts, poly, ready);
    return crc32_le_generic(crc, p, len, ts);
}

// x * y modulo the polynomial, both in reflected form (bit 31 is x^0).
u32 gf2_multiply(u32 x, u32 y, u32 poly)
{
    u32 product = (x & 1) ? y : 0;
    for (int i = 0; i < 31; i++) {
        product = (product >> 1) ^ ((product & 1) ? poly : 0);
        x >>= 1;
        product ^= (x & 1) ? y : 0;
    }
    return product;
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 poly)
{
    // The odd bytes bit by bit, then whole words by multiplying with x^(32 * 2^k).
    for (size_t i = 0; i < 8 * (len & 3); i++)
        crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    len >>= 2;
    if (!len)
        return crc;
    u32 power = poly;  // x^32 modulo the polynomial
    for (;;) {
        if (len & 1)
            crc = gf2_multiply(crc, power, poly);
        len >>= 1;
        if (!len)
            break;
        power = gf2_multiply(power, power, poly);
    }
    return crc;
}

}  // namespace

// The reflected CRC-32's sixteen tables, built at boot so that no later call pays for them.
__init_text int crc32_tables_init()
{
    if (!READ_ONCE(crc32_le_ready))
        build_reflected(crc32_le_tables, CRC32_POLY_LE, crc32_le_ready);
    return 0;
}
core_initcall(crc32_tables_init);

u32 crc32_le(u32 crc, const u8* p, size_t len)
{
    if (__builtin_expect(!READ_ONCE(crc32_le_ready), 0))
        return crc32_le_first(crc, p, len, crc32_le_tables, CRC32_POLY_LE, crc32_le_ready);
    return crc32_le_generic(crc, p, len, crc32_le_tables);
}

u32 __crc32c_le(u32 crc, const u8* p, size_t len)
{
    if (__builtin_expect(!READ_ONCE(crc32c_le_ready), 0))
        return crc32_le_first(crc, p, len, crc32c_le_tables, CRC32C_POLY_LE, crc32c_le_ready);
    return crc32_le_generic(crc, p, len, crc32c_le_tables);
}

u32 crc32_be(u32 crc, const u8* p, size_t len)
{
    const crc32_tables4& ts = be_tables();
    for (; len >= 4; len -= 4, p += 4)
        crc = normal_step4(ts, crc, u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]));
    while (len--)
        crc = (crc << 8) ^ ts.t[0].v[(crc >> 24) ^ *p++];
    return crc;
}

u32 crc32_le_shift(u32 crc, size_t len)
{
    return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
    return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}

}  // namespace varnu

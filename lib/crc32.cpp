// CRC-32 and CRC-32C. The reflected forms, which the file systems run over every node, take
// sixteen bytes a step through sixteen tables (16 KiB each) over long runs and eight bytes a
// step through the first eight over short ones; the normal form four bytes a step through four
// tables.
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

// Entry i: the CRC of the single byte i from a zero register.
constexpr void fill_reflected_table(crc32_table& t, u32 poly)
{
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
        t.v[i] = crc;
    }
}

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
template <int N>
struct crc32_tables {
    crc32_table t[N];
};
using crc32_tables4 = crc32_tables<4>;
using crc32_tables16 = crc32_tables<16>;

// Tables 1 on from table 0: each entry extended by one zero byte, in the form's direction.
template <int N>
constexpr void extend_tables(crc32_tables<N>& ts, bool reflected)
{
    for (int k = 1; k < N; k++)
        for (u32 i = 0; i < 256; i++) {
            u32 prev = ts.t[k - 1].v[i];
            ts.t[k].v[i] = reflected ? (prev >> 8) ^ ts.t[0].v[prev & 0xff]
                                     : (prev << 8) ^ ts.t[0].v[prev >> 24];
        }
}

constexpr void fill_normal_tables4(crc32_tables4& ts, u32 poly)
{
    fill_normal_table(ts.t[0], poly);
    extend_tables(ts, false);
}

// Four bytes of the normal CRC in one step: the register with the next four bytes (big-endian)
// folded in, each of its bytes looked up in the table of the bytes that follow it.
constexpr u32 normal_step4(const crc32_tables4& ts, u32 crc, u32 word)
{
    u32 x = crc ^ word;
    return ts.t[3].v[x >> 24] ^ ts.t[2].v[(x >> 16) & 0xff] ^ ts.t[1].v[(x >> 8) & 0xff] ^ ts.t[0].v[x & 0xff];
}

constexpr void fill_reflected_tables16(crc32_tables16& ts, u32 poly)
{
    fill_reflected_table(ts.t[0], poly);
    extend_tables(ts, true);
}

static_assert([] {
    crc32_tables16 ts = {};
    fill_reflected_tables16(ts, CRC32_POLY_LE);
    crc32_tables4 be = {};
    fill_normal_tables4(be, CRC32_POLY_BE);
    // "1234" and "5678" a step each, then "9" a byte: CRC-32/BZIP2 of "123456789".
    u32 crc = normal_step4(be, ~0u, 0x31323334);
    crc = normal_step4(be, crc, 0x35363738);
    crc = (crc << 8) ^ be.t[0].v[(crc >> 24) ^ '9'];
    return ts.t[0].v[1] == 0x77073096 && ts.t[0].v[255] == 0x2d02ef8d && ts.t[15].v[1] == 0xae689191 &&
           be.t[0].v[1] == 0x04c11db7 && be.t[0].v[255] == 0xb1f740b4 && ~crc == 0xfc891918;
}());

crc32_tables16 crc32_le_tables;
crc32_tables16 crc32c_le_tables;
crc32_tables4 crc32_be_tables;
bool crc32_le_ready, crc32c_le_ready, crc32_be_ready;

__attribute__((noinline, cold)) void build_reflected(crc32_tables16& ts, u32 poly, bool& ready)
{
    fill_reflected_tables16(ts, poly);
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
inline const u32* table_base(const crc32_table& t)
{
    const u32* p = t.v;
    asm("" : "+r"(p));
    return p;
}

// A word the compiler keeps whole: one load and four extractions, not four byte loads.
inline u32 word_le32(const u8* p)
{
    u32 w = load_le32(p);
    asm("" : "+r"(w));
    return w;
}

// The CRC over len / 16 blocks of sixteen bytes. Out of line: its sixteen table registers
// cost a save and restore that the short header CRCs should not pay.
__attribute__((noinline)) u32 crc32_le_blocks(u32 crc, const u8* p, size_t blocks, const crc32_tables16& ts)
{
    const u32 *t0 = table_base(ts.t[0]), *t1 = table_base(ts.t[1]), *t2 = table_base(ts.t[2]),
              *t3 = table_base(ts.t[3]), *t4 = table_base(ts.t[4]), *t5 = table_base(ts.t[5]),
              *t6 = table_base(ts.t[6]), *t7 = table_base(ts.t[7]), *t8 = table_base(ts.t[8]),
              *t9 = table_base(ts.t[9]), *t10 = table_base(ts.t[10]), *t11 = table_base(ts.t[11]),
              *t12 = table_base(ts.t[12]), *t13 = table_base(ts.t[13]), *t14 = table_base(ts.t[14]),
              *t15 = table_base(ts.t[15]);
    for (; blocks; blocks--, p += 16) {
        const u32 a = crc ^ load_le32(p);
        const u32 b = word_le32(p + 4), c = word_le32(p + 8), d = word_le32(p + 12);
        crc = t15[a & 0xff] ^ t14[(a >> 8) & 0xff] ^ t13[(a >> 16) & 0xff] ^ t12[a >> 24] ^ t11[b & 0xff] ^
              t10[(b >> 8) & 0xff] ^ t9[(b >> 16) & 0xff] ^ t8[b >> 24] ^ t7[c & 0xff] ^ t6[(c >> 8) & 0xff] ^
              t5[(c >> 16) & 0xff] ^ t4[c >> 24] ^ t3[d & 0xff] ^ t2[(d >> 8) & 0xff] ^ t1[(d >> 16) & 0xff] ^
              t0[d >> 24];
    }
    return crc;
}

u32 crc32_le_generic(u32 crc, const u8* p, size_t len, const crc32_tables16& ts)
{
    if (len >= 64) {
        crc = crc32_le_blocks(crc, p, len / 16, ts);
        p += len & ~size_t(15);
        len &= 15;
    }
    // Eight bytes a step through the first eight tables, then a word, then bytes.
    const u32 *t0 = table_base(ts.t[0]), *t1 = table_base(ts.t[1]), *t2 = table_base(ts.t[2]),
              *t3 = table_base(ts.t[3]);
    if (len >= 8) {
        const u32 *t4 = table_base(ts.t[4]), *t5 = table_base(ts.t[5]), *t6 = table_base(ts.t[6]),
                  *t7 = table_base(ts.t[7]);
        for (size_t n = len / 8; n; n--, p += 8) {
            const u32 a = crc ^ load_le32(p);
            const u32 b = word_le32(p + 4);
            crc = t7[a & 0xff] ^ t6[(a >> 8) & 0xff] ^ t5[(a >> 16) & 0xff] ^ t4[a >> 24] ^ t3[b & 0xff] ^
                  t2[(b >> 8) & 0xff] ^ t1[(b >> 16) & 0xff] ^ t0[b >> 24];
        }
        len &= 7;
    }
    if (len >= 4) {
        crc ^= load_le32(p);
        crc = t3[crc & 0xff] ^ t2[(crc >> 8) & 0xff] ^ t1[(crc >> 16) & 0xff] ^ t0[crc >> 24];
        len -= 4;
        p += 4;
    }
    while (len--) {
        crc ^= *p++;
        crc = (crc >> 8) ^ t0[crc & 0xff];
    }
    return crc;
}

// A reflected CRC's first call: the tables are built, then used. Apart from the callers, whose
// ready test then costs no register saves.
__attribute__((noinline, cold)) u32 crc32_le_first(u32 crc, const u8* p, size_t len, crc32_tables16& ts,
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

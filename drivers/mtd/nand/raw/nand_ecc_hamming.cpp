// Software Hamming ECC: three code bytes per 256- or 512-byte block that correct one flipped
// data bit, recognise one flipped code bit and detect larger damage.
//
// Every stored bit is an inverted parity (1 for an even count of ones), so an erased block's
// code is FF FF FF. The computation reads the block once as 32-bit words, 16 to a pass: the
// word index within a pass gives address bits 2-5, the pass number bits 6-8, the byte lane
// bits 0-1. Line parities of the odd kind follow from the even ones and the total.
#include <varnu/mtd/rawnand.h>

#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

namespace {

struct hamming_tables {
    u8 invparity[256];  // 1 when the byte has an even number of ones
    u8 bitsperbyte[256];
    u8 addressbits[256];  // bits 1, 3, 5, 7 packed into bits 0-3
};

constexpr hamming_tables make_tables()
{
    hamming_tables t = {};
    for (int i = 0; i < 256; i++) {
        int ones = 0;
        for (int b = 0; b < 8; b++)
            ones += (i >> b) & 1;
        t.bitsperbyte[i] = u8(ones);
        t.invparity[i] = (ones & 1) ? 0 : 1;
        t.addressbits[i] = u8(((i >> 1) & 1) | (((i >> 3) & 1) << 1) | (((i >> 5) & 1) << 2) | (((i >> 7) & 1) << 3));
    }
    return t;
}

constexpr hamming_tables tables = make_tables();

inline u8 fold(u32 w)
{
    w ^= w >> 16;
    w ^= w >> 8;
    return u8(w);
}

inline u32 inv_parity(u32 w) { return tables.invparity[fold(w)]; }

}  // namespace

void __nand_calculate_ecc(const u8* buf, unsigned eccsize, u8* code, bool sm_order)
{
    if (eccsize < 256) {
        code[0] = code[1] = code[2] = 0xff;
        return;
    }
    const unsigned passes = eccsize / 64;
    u32 par = 0, rp4 = 0, rp6 = 0, rp8 = 0, rp10 = 0, rp12 = 0, rp14 = 0, rp16 = 0;
    for (unsigned pass = 0; pass < passes; pass++) {
        u32 w[16];
        memcpy(w, buf + pass * 64, 64);
        // Words whose in-pass index has bit 0, 1, 2 or 3 clear.
        u32 e0 = w[0] ^ w[2] ^ w[4] ^ w[6] ^ w[8] ^ w[10] ^ w[12] ^ w[14];
        u32 o0 = w[1] ^ w[3] ^ w[5] ^ w[7] ^ w[9] ^ w[11] ^ w[13] ^ w[15];
        u32 cur = e0 ^ o0;
        rp4 ^= e0;
        rp6 ^= w[0] ^ w[1] ^ w[4] ^ w[5] ^ w[8] ^ w[9] ^ w[12] ^ w[13];
        rp8 ^= w[0] ^ w[1] ^ w[2] ^ w[3] ^ w[8] ^ w[9] ^ w[10] ^ w[11];
        rp10 ^= w[0] ^ w[1] ^ w[2] ^ w[3] ^ w[4] ^ w[5] ^ w[6] ^ w[7];
        par ^= cur;
        if (!(pass & 1))
            rp12 ^= cur;
        if (!(pass & 2))
            rp14 ^= cur;
        if (eccsize == 512 && !(pass & 4))
            rp16 ^= cur;
    }
    // The byte lanes of the total, in memory order: lane = address bits 1-0.
    u8 lane[4];
    memcpy(lane, &par, 4);
    u8 rp0 = u8(lane[0] ^ lane[2]);  // address bit 0 clear
    u8 rp2 = u8(lane[0] ^ lane[1]);  // address bit 1 clear
    u8 total = u8(lane[0] ^ lane[1] ^ lane[2] ^ lane[3]);
    u32 totalp = tables.invparity[total];  // inverted parity of every bit
    // rp(2j+1) = rp(2j) ^ total: as inverted parities, ip(odd) = ip(even) ^ p(total) = ip(even) ^ !totalp.
    auto pair = [totalp](u32 even_ip) { return u8((even_ip & 1) | (((even_ip ^ totalp ^ 1) & 1) << 1)); };
    u8 p01 = pair(tables.invparity[rp0]);
    u8 p23 = pair(tables.invparity[rp2]);
    u8 p45 = pair(inv_parity(rp4));
    u8 p67 = pair(inv_parity(rp6));
    u8 p89 = pair(inv_parity(rp8));
    u8 p1011 = pair(inv_parity(rp10));
    u8 p1213 = pair(inv_parity(rp12));
    u8 p1415 = pair(inv_parity(rp14));
    u8 low = u8(p01 | (p23 << 2) | (p45 << 4) | (p67 << 6));
    u8 high = u8(p89 | (p1011 << 2) | (p1213 << 4) | (p1415 << 6));
    u8 c2 = u8((tables.invparity[total & 0x55] << 2) | (tables.invparity[total & 0xaa] << 3) |
               (tables.invparity[total & 0x33] << 4) | (tables.invparity[total & 0xcc] << 5) |
               (tables.invparity[total & 0x0f] << 6) | (tables.invparity[total & 0xf0] << 7));
    if (eccsize == 512)
        c2 |= pair(inv_parity(rp16));
    else
        c2 |= 0x3;
    if (sm_order) {
        code[0] = low;
        code[1] = high;
    } else {
        code[0] = high;
        code[1] = low;
    }
    code[2] = c2;
}

int nand_calculate_ecc(nand_chip* chip, const u8* buf, u8* code)
{
    __nand_calculate_ecc(buf, unsigned(chip->ecc.size), code, chip->ecc.options & NAND_ECC_SM_ORDER);
    return 0;
}

int __nand_correct_data(u8* buf, u8* read_ecc, u8* calc_ecc, unsigned eccsize, bool sm_order)
{
    // b0 holds rp7..rp0, b1 rp15..rp8.
    u8 b0, b1;
    if (sm_order) {
        b0 = read_ecc[0] ^ calc_ecc[0];
        b1 = read_ecc[1] ^ calc_ecc[1];
    } else {
        b0 = read_ecc[1] ^ calc_ecc[1];
        b1 = read_ecc[0] ^ calc_ecc[0];
    }
    u8 b2 = read_ecc[2] ^ calc_ecc[2];
    if ((b0 | b1 | b2) == 0)
        return 0;
    // One data bit: every pair of line and column parities differs in exactly one of its bits.
    u8 c2mask = eccsize == 512 ? 0x55 : 0x54;
    if ((((b0 ^ (b0 >> 1)) & 0x55) == 0x55) && (((b1 ^ (b1 >> 1)) & 0x55) == 0x55) &&
        (((b2 ^ (b2 >> 1)) & c2mask) == c2mask)) {
        unsigned byte_addr = (unsigned(tables.addressbits[b1]) << 4) + tables.addressbits[b0];
        if (eccsize == 512)
            byte_addr += unsigned(tables.addressbits[b2 & 0x3]) << 8;
        unsigned bit_addr = tables.addressbits[b2 >> 2];
        buf[byte_addr] ^= u8(1u << bit_addr);
        return 1;
    }
    if (tables.bitsperbyte[b0] + tables.bitsperbyte[b1] + tables.bitsperbyte[b2] == 1)
        return 1;  // the stored code took the hit; the data is good
    pr_err("%s: uncorrectable ECC error\n", "__nand_correct_data");
    return -EBADMSG;
}

int nand_correct_data(nand_chip* chip, u8* buf, u8* read_ecc, u8* calc_ecc)
{
    return __nand_correct_data(buf, read_ecc, calc_ecc, unsigned(chip->ecc.size),
                               chip->ecc.options & NAND_ECC_SM_ORDER);
}

}  // namespace varnu

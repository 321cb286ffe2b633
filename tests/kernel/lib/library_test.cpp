// Known answers of the kernel library, checked on the e500 itself: big-endian and 32-bit,
// where byte order, word size and the 64-bit arithmetic helpers differ from the host tests.
// Nothing here allocates (the image has no allocator yet).
#include <net/ip.h>
#include <varnu/bitmap.h>
#include <varnu/cacheflush.h>
#include <varnu/checksum.h>
#include <varnu/byteorder.h>
#include <varnu/crc16.h>
#include <varnu/crc32.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/crypto/aes.h>
#include <varnu/crypto/chacha.h>
#include <varnu/crypto/sha1.h>
#include <varnu/hexdump.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/list.h>
#include <varnu/list_sort.h>
#include <varnu/lzo.h>
#include <varnu/math64.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/siphash.h>
#include <varnu/sort.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/string_helpers.h>
#include <varnu/uuid.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

const u8 check_text[] = "123456789";

bool bytes_equal(const u8* a, const char* hex, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        if (a[i] != u8(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1])))
            return false;
    }
    return true;
}

void crc_check_values()
{
    KTEST_EXPECT((crc32_le(~0u, check_text, 9) ^ ~0u) == 0xcbf43926u);
    KTEST_EXPECT((__crc32c_le(~0u, check_text, 9) ^ ~0u) == 0xe3069283u);
    KTEST_EXPECT(crc16(0, check_text, 9) == 0xbb3d);
}

void sha1_one_block()
{
    // "abc", padded to one block by hand: 0x80, zeros, the bit length 24 big-endian.
    u8 block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    u32 digest[5];
    u32 scratch[SHA_WORKSPACE_WORDS];
    sha_init(digest);
    sha_transform(digest, block, scratch);
    const u32 expect[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    for (int i = 0; i < 5; i++)
        KTEST_EXPECT(digest[i] == expect[i]);
}

void siphash_vectors()
{
    // Key 00..0f; message i is 00 .. i-1.
    u8 key_bytes[16], msg[16];
    for (int i = 0; i < 16; i++)
        key_bytes[i] = msg[i] = u8(i);
    siphash_key_t key = siphash_key_from_bytes(key_bytes);
    KTEST_EXPECT(siphash(msg, 0, &key) == 0x726fdb47dd0e0e31ull);
    KTEST_EXPECT(siphash(msg, 1, &key) == 0x74f839c593dc67fdull);
    KTEST_EXPECT(siphash(msg, 8, &key) == 0x93f5f5799a932462ull);
    KTEST_EXPECT(siphash(msg, 15, &key) == 0xa129ca6149be45e5ull);
}

void aes_fips197()
{
    u8 key[16], pt[16], ct[16], back[16];
    for (int i = 0; i < 16; i++) {
        key[i] = u8(i);
        pt[i] = u8(i * 0x11);
    }
    aes_key_schedule ctx;
    KTEST_EXPECT(aes_expandkey(&ctx, key, 16) == 0);
    aes_encrypt(&ctx, ct, pt);
    KTEST_EXPECT(bytes_equal(ct, "69c4e0d86a7b0430d8cdb78070b4c55a", 16));
    aes_decrypt(&ctx, back, ct);
    KTEST_EXPECT(memcmp(back, pt, 16) == 0);
}

void chacha_block()
{
    u32 st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; i++) {
        const u8 k[4] = {u8(4 * i), u8(4 * i + 1), u8(4 * i + 2), u8(4 * i + 3)};
        st[4 + i] = get_unaligned_le32(k);
    }
    st[12] = 1;
    st[13] = 0x09000000;
    st[14] = 0x4a000000;
    st[15] = 0;
    u8 out[64];
    chacha_block_generic(st, out, 20);
    KTEST_EXPECT(bytes_equal(out,
                             "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                             "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e",
                             64));
    KTEST_EXPECT(st[12] == 2);
}

void lzo_round_trip()
{
    static u8 work[LZO1X_1_MEM_COMPRESS];
    static u8 in[4096], packed[lzo1x_worst_compress(4096)], out[4096];
    for (unsigned i = 0; i < sizeof(in); i++)
        in[i] = u8(i % 251 < 128 ? i * 7 : 0);
    size_t packed_len = sizeof(packed);
    KTEST_EXPECT(lzo1x_1_compress(in, sizeof(in), packed, &packed_len, work) == 0);
    KTEST_EXPECT(packed_len < sizeof(in));
    size_t out_len = sizeof(out);
    KTEST_EXPECT(lzo1x_decompress_safe(packed, packed_len, out, &out_len) == 0);
    KTEST_EXPECT(out_len == sizeof(in) && memcmp(in, out, sizeof(in)) == 0);
    // A truncated stream is refused, never overrun.
    out_len = sizeof(out);
    KTEST_EXPECT(lzo1x_decompress_safe(packed, packed_len / 2, out, &out_len) < 0);
}

void printf_64bit_and_long()
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%llu|%lld|%lx|%ld", ~0ull, -9223372036854775807ll - 1, ~0ul, -2l);
    KTEST_EXPECT(strcmp(buf, "18446744073709551615|-9223372036854775808|ffffffff|-2") == 0);
    snprintf(buf, sizeof(buf), "%08.3d|%#x|%-5s|", 5, 255, "ab");
    KTEST_EXPECT(strcmp(buf, "00000005|0xff|ab   |") == 0);
    u32 map[2] = {0x0000000f, 0x80000001};
    snprintf(buf, sizeof(buf), "%*pbl", 64, map);
    KTEST_EXPECT(strcmp(buf, "0-3,32,63") == 0);
}

void div64_helpers()
{
    u32 rem;
    KTEST_EXPECT(u64_div_rem32(0x123456789abcdefull, 1000000007u, &rem) == 81985528u);
    KTEST_EXPECT(rem == 642588199u);
    KTEST_EXPECT(div64_u64(~0ull, (1ull << 32) + 1) == 0xffffffffull);
    KTEST_EXPECT(div64_s64(-7, 2) == -3);
    u64 big = 10000000000000000000ull;
    KTEST_EXPECT(big / 3 == 3333333333333333333ull && big % 7 == 3);
    // The compiler's helpers with a divisor of one word, above and within 16 bits.
    volatile u64 stamp = 0x123456789abcdefull;
    volatile u64 unit = 1000, prime = 1000000007;
    KTEST_EXPECT(stamp / unit == 81985529216486ull && stamp % unit == 895);
    KTEST_EXPECT(stamp / prime == 81985528u && stamp % prime == 642588199u);
}

// The string primitives against byte-at-a-time work (volatile, so that the compiler does not
// turn the reference back into the calls under test): every length past the line paths'
// thresholds, at offsets across a cache line, with the bytes around the destination kept.
constexpr unsigned PRIM_BUF = 400;
constexpr unsigned PRIM_MAX_LEN = 300;
constexpr unsigned prim_offsets[] = {0, 1, 3, 4, 8, 29, 32};
constexpr int prim_fills[] = {0, 0xa5};

void fill_pattern(volatile u8* p, unsigned n, unsigned seed)
{
    for (unsigned i = 0; i < n; i++)
        p[i] = u8(seed + i * 7 + (i >> 8));
}

bool same_bytes(const volatile u8* a, const volatile u8* b, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

void memory_primitives_match_bytes()
{
    alignas(32) static u8 src[PRIM_BUF], dst[PRIM_BUF], want[PRIM_BUF];
    volatile u8* vs = src;
    volatile u8* vd = dst;
    volatile u8* vw = want;
    unsigned bad_copy = 0, bad_set = 0, bad_move = 0;
    fill_pattern(vs, PRIM_BUF, 11);
    for (unsigned len = 0; len <= PRIM_MAX_LEN; len++)
        for (unsigned d : prim_offsets) {
            for (unsigned s : prim_offsets) {
                fill_pattern(vd, PRIM_BUF, 200);
                fill_pattern(vw, PRIM_BUF, 200);
                for (unsigned i = 0; i < len; i++)
                    vw[d + i] = vs[s + i];
                memcpy(dst + d, src + s, len);
                bad_copy += !same_bytes(vd, vw, PRIM_BUF);

                // Within one buffer, up and down: the ranges overlap whenever len > |d - s|.
                fill_pattern(vd, PRIM_BUF, 90);
                fill_pattern(vw, PRIM_BUF, 90);
                for (unsigned i = 0; i < len; i++)
                    vw[d + i] = u8(90 + (s + i) * 7 + ((s + i) >> 8));
                memmove(dst + d, dst + s, len);
                bad_move += !same_bytes(vd, vw, PRIM_BUF);
            }
            for (int c : prim_fills) {
                fill_pattern(vd, PRIM_BUF, 50);
                fill_pattern(vw, PRIM_BUF, 50);
                for (unsigned i = 0; i < len; i++)
                    vw[d + i] = u8(c);
                memset(dst + d, c, len);
                bad_set += !same_bytes(vd, vw, PRIM_BUF);
            }
        }
    KTEST_EXPECT(bad_copy == 0);
    KTEST_EXPECT(bad_set == 0);
    KTEST_EXPECT(bad_move == 0);
}

// The sign a byte-by-byte comparison gives.
int byte_order(const volatile u8* a, const volatile u8* b, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// memcmp against the byte order: equal ranges, and one byte changed up or down at the
// start, the middle or the end, at every length and at offsets aligned alike and not.
void memcmp_matches_byte_order()
{
    alignas(32) static u8 a[PRIM_BUF], b[PRIM_BUF];
    volatile u8* va = a;
    volatile u8* vb = b;
    unsigned bad = 0;
    for (unsigned len = 0; len <= PRIM_MAX_LEN; len++)
        for (unsigned oa : prim_offsets)
            for (unsigned ob : prim_offsets) {
                fill_pattern(va, PRIM_BUF, 3);
                fill_pattern(vb, PRIM_BUF, 60);
                for (unsigned i = 0; i < len; i++)
                    vb[ob + i] = va[oa + i];
                bad += sign(memcmp(a + oa, b + ob, len)) != 0;
                if (!len)
                    continue;
                const unsigned places[] = {0u, len / 2, len - 1};
                for (unsigned at : places)
                    for (int delta = -1; delta <= 1; delta += 2) {
                        const u8 keep = vb[ob + at];
                        vb[ob + at] = u8(keep + delta);
                        bad += sign(memcmp(a + oa, b + ob, len)) != byte_order(va + oa, vb + ob, len);
                        vb[ob + at] = keep;
                    }
            }
    KTEST_EXPECT(bad == 0);
}

void strict_parsing()
{
    unsigned long long v = 0;
    KTEST_EXPECT(kstrtoull("18446744073709551615\n", 10, &v) == 0 && v == ~0ull);
    KTEST_EXPECT(kstrtoull("18446744073709551616", 10, &v) == -ERANGE);
    int i = 0;
    KTEST_EXPECT(kstrtoint("-0x10", 0, &i) == 0 && i == -16);
}

struct item {
    int key;
    list_head link;
};

void sorting()
{
    int a[7] = {5, -1, 3, 3, 9, 0, -7};
    sort(a, 7, sizeof(int), [](const void* x, const void* y) {
        int l = *static_cast<const int*>(x), r = *static_cast<const int*>(y);
        return l < r ? -1 : l > r;
    }, nullptr);
    bool ordered = true;
    for (int k = 1; k < 7; k++)
        ordered &= a[k - 1] <= a[k];
    KTEST_EXPECT(ordered);

    item items[5] = {{4, {}}, {1, {}}, {3, {}}, {1, {}}, {0, {}}};
    list_head head;
    list_init(&head);
    for (auto& it : items)
        list_push_back(&it.link, &head);
    list_sort(nullptr, &head, [](void*, const list_head* x, const list_head* y) {
        return container_of(x, &item::link)->key - container_of(y, &item::link)->key;
    });
    // Stable: the two 1s keep their order (items[1] before items[3]).
    item* expect[5] = {&items[4], &items[1], &items[3], &items[2], &items[0]};
    int n = 0;
    bool same = true;
    for (item* p : list_entries(&head, &item::link))
        same &= n < 5 && p == expect[n++];
    KTEST_EXPECT(same && n == 5);
}

void byte_order_and_text()
{
    // Byte order helpers: what lands in memory, whatever the processor's order.
    u8 mem[4];
    put_unaligned_le32(0x11223344u, mem);
    KTEST_EXPECT(mem[0] == 0x44 && mem[3] == 0x11);
    KTEST_EXPECT(get_unaligned_be32(mem) == 0x44332211u);
    u32 word = cpu_to_be32(0x01020304u);
    KTEST_EXPECT(memcmp(&word, "\x01\x02\x03\x04", 4) == 0);

    char buf[64];
    string_get_size(~0ull, 1, STRING_UNITS_2, buf, sizeof(buf));
    KTEST_EXPECT(strcmp(buf, "16.0 EiB") == 0);
    string_get_size(12345, 1, STRING_UNITS_10, buf, sizeof(buf));
    KTEST_EXPECT(strcmp(buf, "12.3 kB") == 0);

    u8 seq[16];
    for (int i = 0; i < 16; i++)
        seq[i] = u8(i);
    hex_dump_to_buffer(seq, 16, 16, 4, buf, sizeof(buf), false);
    KTEST_EXPECT(strcmp(buf, "00010203 04050607 08090a0b 0c0d0e0f") == 0);

    u32 map[2] = {0, 0};
    KTEST_EXPECT(bitmap_parselist("0-3,32,63", map, 64) == 0);
    KTEST_EXPECT(map[0] == 0xfu && map[1] == 0x80000001u);

    const u8 example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    KTEST_EXPECT(csum_fold(csum_partial(example, sizeof(example), 0)) == u16(~0xddf2u));

    uuid_t u;
    KTEST_EXPECT(uuid_parse("00112233-4455-6677-8899-aabbccddeeff", &u) == 0);
    KTEST_EXPECT(u.b[0] == 0x00 && u.b[1] == 0x11 && u.b[15] == 0xff);
}

// The assembly sums against a byte-by-byte reference for every length and start alignment a
// header or a short segment has, over data whose words carry (0xff runs) and do not.
void checksum_lengths_and_alignments()
{
    static u8 buf[80 + 4];
    for (unsigned pattern = 0; pattern < 2; pattern++) {
        for (unsigned k = 0; k < sizeof(buf); k++)
            buf[k] = pattern ? u8(0xff - (k % 3 == 2)) : u8(k * 37 + 11);
        for (unsigned align = 0; align < 4; align++) {
            for (unsigned len = 0; len <= 80; len++) {
                const u8* p = buf + align;
                u32 ref = 0x1234;
                for (unsigned i = 0; i < len; i++)
                    ref += (i & 1) ? p[i] : u32(p[i]) << 8;
                while (ref >> 16)
                    ref = (ref & 0xffff) + (ref >> 16);
                u16 got = u16(~csum_fold(csum_partial(p, len, 0x1234)));
                if (got != ref)
                    pr_err("csum_partial: pattern %u, offset %u, length %u: %04x, not %04x\n", pattern, align,
                           len, got, ref);
                KTEST_EXPECT(got == ref);
            }
        }
    }
}

// The carry-chain additions and the one-step fold against the end-around carry done the long
// way, at the sums where the carry and the fold's own carry come round: all-ones words, a carry
// that lands on 0xffff, and the two zeros of the ones' complement.
void checksum_carries_and_fold()
{
    static const u32 cases[][2] = {
        {0, 0}, {0xffffffff, 1}, {0xffffffff, 0xffffffff}, {0x8000ffff, 0x80000001},
        {0xffff0000, 0x0000ffff}, {0x12345678, 0xedcba988}, {0xffff, 0xffff0001}, {1, 0xfffffffe},
    };
    for (const auto& c : cases) {
        u64 wide = u64(c[0]) + c[1];
        u32 ref = u32(wide) + u32(wide >> 32);
        KTEST_EXPECT(csum_add(c[0], c[1]) == ref);
        u32 folded = ref;
        while (folded >> 16)
            folded = (folded & 0xffff) + (folded >> 16);
        KTEST_EXPECT(csum_fold(ref) == u16(~folded));
    }
    // Five words in one chain, each carry out of bit 31 coming back.
    u64 wide = 0;
    const u32 w[5] = {0xffffffff, 0xfffffffe, 0x80000000, 0x80000001, 0xffffffff};
    for (u32 x : w)
        wide += x;
    while (wide >> 32)
        wide = (wide & 0xffffffff) + (wide >> 32);
    KTEST_EXPECT(arch_csum_add5(w[0], w[1], w[2], w[3], w[4]) == u32(wide));
    // An option-less header summed in line at every alignment, all ones and with its sum in place.
    static u8 hdr[24];
    for (unsigned align = 0; align < 4; align++) {
        memset(hdr, 0xff, sizeof(hdr));
        KTEST_EXPECT(ip_fast_csum(hdr + align, 5) == 0);
        const u8 sample[20] = {0x45, 0, 0, 0x54, 0x12, 0x34, 0x40, 0, 0x40, 0x11, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        memcpy(hdr + align, sample, 20);
        u16 sum = ip_fast_csum(hdr + align, 5);
        hdr[align + 10] = u8(sum >> 8);
        hdr[align + 11] = u8(sum);
        KTEST_EXPECT(ip_fast_csum(hdr + align, 5) == 0);
        KTEST_EXPECT(sum == csum_fold(csum_partial(sample, 20, 0)));
    }
}

// The write-back copies run the cache instructions over odd, line-crossing ranges: the bytes
// land, nothing around them changes, and a user source that faults is refused whole.
void flushcache_copies()
{
    static char src[200], dst[200];
    for (unsigned k = 0; k < sizeof(src); k++)
        src[k] = char(k * 7 + 1);
    memset(dst, '.', sizeof(dst));
    memcpy_flushcache(dst + 3, src, 101);
    KTEST_EXPECT(memcmp(dst + 3, src, 101) == 0 && dst[2] == '.' && dst[104] == '.');

    auto* user = reinterpret_cast<const char __user*>(0x1000);
    KTEST_EXPECT(copy_from_user_with_flush(dst, user, 16) == 16 && dst[0] == 0 && dst[15] == 0);
}

// The boot tree, unfolded by the architecture's set-up: the running board's own nodes.
void live_device_tree()
{
    of_node* chosen = of_find_node_by_path("/chosen");
    KTEST_EXPECT(chosen != nullptr && chosen == of_chosen);
    KTEST_EXPECT(of_stdout != nullptr && of_find_node_by_path("serial0") == of_stdout);
    char path[64];
    snprintf(path, sizeof(path), "%pOF", of_stdout);
    KTEST_EXPECT(strcmp(path, "/soc@e0000000/serial@4500") == 0);
    u32 clock = 0;
    KTEST_EXPECT(of_property_read_u32(of_stdout, "clock-frequency", &clock) == 0 && clock == 400000000u);
    KTEST_EXPECT(of_machine_is_compatible("zareze,red-15w-rev1") > 0);
    of_node* pic = of_parse_phandle(of_root, "interrupt-parent", 0);
    KTEST_EXPECT(pic != nullptr && of_device_is_compatible(pic, "fsl,mpic") > 0);
}

// Registers and interrupts of the board's nodes, read from the big-endian cells in place.
void tree_addresses_and_interrupts()
{
    of_node* serial = of_find_node_by_path("serial0");
    resource r = {};
    KTEST_EXPECT(serial && of_address_to_resource(serial, 0, &r) == 0);
    KTEST_EXPECT(r.start == 0xe0004500u && r.end == 0xe00045ffu && r.flags == IORESOURCE_MEM);
    of_node* pci = of_find_node_by_path("pci0");
    KTEST_EXPECT(pci && of_address_to_resource(pci, 0, &r) == 0 && r.start == 0xe0008000u);

    of_phandle_args irq = {};
    KTEST_EXPECT(serial && of_irq_parse_one(serial, 0, &irq) == 0);
    KTEST_EXPECT(irq.args_count == 4 && irq.args[0] == 42 && irq.args[1] == 2 && irq.args[2] == 0);
    KTEST_EXPECT(irq.np && of_device_is_compatible(irq.np, "fsl,mpic") > 0);
    KTEST_EXPECT(of_irq_count(serial) == 1);
    // The MPIC's domain maps the source to the number of the same value.
    KTEST_EXPECT(of_irq_get(serial, 0) == 42);

    // Slot 0x11, pin INTB goes through the bridge's map to MPIC source 3.
    const u32 unit[3] = {cpu_to_be32(0x8800), 0, 0};
    of_phandle_args pin = {};
    pin.np = pci;
    pin.args_count = 1;
    pin.args[0] = 2;
    KTEST_EXPECT(pci && of_irq_parse_raw(unit, &pin) == 0 && pin.args[0] == 3 && pin.args[1] == 1);
}

}  // namespace

extern const test_case library_cases[] = {
    {"crc check values", crc_check_values},
    {"sha1 one block", sha1_one_block},
    {"siphash vectors", siphash_vectors},
    {"aes fips-197", aes_fips197},
    {"chacha20 block", chacha_block},
    {"lzo round trip", lzo_round_trip},
    {"printf 64-bit and long", printf_64bit_and_long},
    {"div64 helpers", div64_helpers},
    {"memory primitives match bytes", memory_primitives_match_bytes},
    {"memcmp matches the byte order", memcmp_matches_byte_order},
    {"strict parsing", strict_parsing},
    {"sorting", sorting},
    {"byte order and text", byte_order_and_text},
    {"checksum lengths and alignments", checksum_lengths_and_alignments},
    {"checksum carries and fold", checksum_carries_and_fold},
    {"flushcache copies", flushcache_copies},
    {"live device tree", live_device_tree},
    {"tree addresses and interrupts", tree_addresses_and_interrupts},
};
extern const unsigned library_case_count = ARRAY_SIZE(library_cases);

}  // namespace varnu::ktest

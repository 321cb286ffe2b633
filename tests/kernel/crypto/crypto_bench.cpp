// The crypto figures of `make bench` (test image, "ktest.bench"): AES-128 block encryption
// through the single-block interface and "lzo" compression and decompression of 4 KiB of
// text through the single-call interface, per byte. Under the emulator's `-icount shift=0`
// a nanosecond of the clock is one guest instruction.
#include "../ktest.h"

#include <varnu/crypto/algapi.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/lzo.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu::ktest {

namespace {

// Tenths of an instruction per byte.
u64 tenths_per_byte(u64 ns, u64 bytes) { return ns * 10 / bytes; }

// The input is a whole number of tenths, already rounded down, so integer printing is enough:
// 3,000,000 ns over 131,072 bytes gives 228 tenths, printed as 22.8.
void report(const char* what, u64 tenths)
{
    printk(KERN_INFO "bench: %s: %llu.%llu instructions per byte\n", what, tenths / 10, tenths % 10);
}

void aes_block_cost()
{
    crypto_tfm* tfm = crypto_alloc_base("aes", ALG_KIND_CIPHER, ALG_KIND_MASK);
    if (!KTEST_EXPECT(!IS_ERR(tfm)))
        return;
    u8 key[16] = {0x2b, 0x7e, 0x15, 0x16};
    KTEST_EXPECT(crypto_cipher_setkey(tfm, key, 16) == 0);
    alignas(8) u8 block[16] = {};
    constexpr unsigned BLOCKS = 8192;
    // These 64 calls run before the clock starts, which keeps first-use costs such as cache misses
    // out of the figure.
    for (unsigned i = 0; i < 64; i++)
        crypto_cipher_encrypt_one(tfm, block, block);
    u64 start = ktime_get_ns();
    // Encryption is in place, so each call's output is the next call's input and the calls form
    // one chain.
    for (unsigned i = 0; i < BLOCKS; i++)
        crypto_cipher_encrypt_one(tfm, block, block);
    u64 ns = ktime_get_ns() - start;
    KTEST_EXPECT(ns > 0);
    report("aes-128 block encryption", tenths_per_byte(ns, u64(BLOCKS) * 16));
    crypto_free_tfm(tfm);
}

// Text of words drawn from a short list, as file contents are: repeats at every distance.
void make_text(u8* p, size_t n)
{
    static const char* const words[] = {
        "the",   "kernel", "writes", "a",      "node",  "to",    "flash", "when",   "journal", "is",
        "full",  "and",    "commit", "moves",  "index", "of",    "data",  "blocks", "into",    "new",
        "erase", "unit",   "while",  "reader", "finds", "inode", "by",    "key",    "in",      "tree",
    };
    // The fixed seed gives the same text in every run, so the packed size and the costs can be
    // compared between runs.
    u32 seed = 12345;
    size_t at = 0;
    while (at < n) {
        seed = seed * 1103515245 + 12345;
        // The index comes from the upper half of the seed because the low bits of such a generator
        // repeat after short cycles.
        const char* w = words[(seed >> 16) % ARRAY_SIZE(words)];
        // The last word is cut off where the buffer ends, so exactly n bytes are written and no
        // terminator follows them.
        for (; *w && at < n; w++)
            p[at++] = u8(*w);
        if (at < n)
            p[at++] = (seed >> 8) % 11 ? ' ' : '\n';
    }
}

void lzo_text_cost()
{
    constexpr unsigned N = 4096, ROUNDS = 64;
    crypto_tfm* tfm = crypto_alloc_base("lzo", ALG_KIND_COMPRESS, ALG_KIND_MASK);
    auto* text = static_cast<u8*>(kmalloc(N, GFP_KERNEL));
    // Sized for the worst case, since input that does not compress comes out longer than it went
    // in.
    auto* packed = static_cast<u8*>(kmalloc(lzo1x_worst_compress(N), GFP_KERNEL));
    auto* back = static_cast<u8*>(kmalloc(N, GFP_KERNEL));
    if (KTEST_EXPECT(!IS_ERR(tfm) && text && packed && back)) {
        make_text(text, N);
        unsigned plen = unsigned(lzo1x_worst_compress(N));
        // An untimed first pass checks the result code, which the timed loop discards.
        KTEST_EXPECT(crypto_comp_compress(tfm, text, N, packed, &plen) == 0);
        u64 start = ktime_get_ns();
        // The length argument carries the room in and the packed size out, so it is reset before
        // each call; otherwise the second round would be offered only the first round's size.
        for (unsigned i = 0; i < ROUNDS; i++) {
            plen = unsigned(lzo1x_worst_compress(N));
            (void)crypto_comp_compress(tfm, text, N, packed, &plen);
        }
        u64 pack_ns = ktime_get_ns() - start;
        unsigned blen = N;
        start = ktime_get_ns();
        for (unsigned i = 0; i < ROUNDS; i++) {
            blen = N;
            (void)crypto_comp_decompress(tfm, packed, plen, back, &blen);
        }
        u64 unpack_ns = ktime_get_ns() - start;
        // Checks what the last decompression round left behind, outside the timed stretch.
        KTEST_EXPECT(blen == N && memcmp(back, text, N) == 0);
        printk(KERN_INFO "bench: lzo: 4096 bytes of text in %u bytes\n", plen);
        // Both figures are per byte of plain text, 64 * 4096 = 262,144 bytes, and not per packed
        // byte.
        report("lzo compression of 4 KiB of text", tenths_per_byte(pack_ns, u64(ROUNDS) * N));
        report("lzo decompression of 4 KiB of text", tenths_per_byte(unpack_ns, u64(ROUNDS) * N));
    }
    kfree(back);
    kfree(packed);
    kfree(text);
    if (!IS_ERR(tfm))
        crypto_free_tfm(tfm);
}

}  // namespace

extern const test_case crypto_bench_cases[] = {
    {"aes-128 block cost", aes_block_cost},
    {"lzo text cost", lzo_text_cost},
};
// The count is exported beside the array because an extern declaration without a bound does not
// give the array's size.
extern const unsigned crypto_bench_case_count = ARRAY_SIZE(crypto_bench_cases);

}  // namespace varnu::ktest

// The random generator on the e500 itself: the constant words as this big-endian processor
// holds them, pool mixing and extraction known answers (the hash reads the pool's words in
// memory order, which differs from the host build), and fresh output with the key erased.
#include <varnu/crypto/chacha.h>
#include <varnu/irqflags.h>
#include <varnu/random.h>
#include <varnu/string.h>

#include "../../../drivers/char/random_internal.h"

#include "../ktest.h"

namespace varnu::ktest {

namespace {

void constant_words_in_memory_order()
{
    // Keyed by the start routine before the test suites run.
    KTEST_EXPECT(primary_crng.state[0] == 0x65787061u);
    KTEST_EXPECT(primary_crng.state[1] == 0x6e642033u);
    KTEST_EXPECT(primary_crng.state[2] == 0x322d6279u);
    KTEST_EXPECT(primary_crng.state[3] == 0x7465206bu);
}

void mixing_and_extraction_known_answers()
{
    // A pool of the blocking pool's shape, filled with a pattern, fed "abc".
    u32 words[32];
    for (u32 i = 0; i < 32; i++)
        words[i] = 0x01010101u * (i + 1);
    entropy_store r = {};
    r.poolinfo = blocking_pool.poolinfo;
    r.pool = words;
    r.name = "test";
    mix_pool_bytes(&r, "abc", 3);
    KTEST_EXPECT(r.add_ptr == 29 && r.input_rotate == 21);
    KTEST_EXPECT(words[31] == 0x04242428u);
    KTEST_EXPECT(words[30] == 0xa36d833eu);
    KTEST_EXPECT(words[29] == 0x17ad6ba4u);

    u8 out[10];
    extract_buf(&r, out);
    const u8 expect[10] = {0x8e, 0x74, 0xde, 0xed, 0xd8, 0x57, 0xf8, 0x92, 0xce, 0x00};
    KTEST_EXPECT(memcmp(out, expect, sizeof(out)) == 0);
    KTEST_EXPECT(r.add_ptr == 9 && r.input_rotate == 1 && words[9] == 0x5bec811du);
}

void output_is_fresh_and_the_key_moves()
{
    u32 key[8];
    memcpy(key, &primary_crng.state[4], sizeof(key));
    u8 a[40], b[40];
    get_random_bytes(a, sizeof(a));
    KTEST_EXPECT(memcmp(key, &primary_crng.state[4], sizeof(key)) != 0);
    get_random_bytes(b, sizeof(b));
    KTEST_EXPECT(memcmp(a, b, sizeof(a)) != 0);

    // Sixteen 32-bit values per block: run to a refill, then fifteen more come from it.
    // Masked, so that no interrupt path draws from the batch or reseeds while it is counted.
    irq_save_guard irq;
    const u32 counter = primary_crng.state[12];
    for (int i = 0; i < 17 && primary_crng.state[12] == counter; i++)
        (void)get_random_u32();
    const u32 filled = primary_crng.state[12];
    KTEST_EXPECT(filled != counter);
    for (int i = 0; i < 15; i++)
        (void)get_random_u32();
    KTEST_EXPECT(primary_crng.state[12] == filled);
    (void)get_random_u32();
    KTEST_EXPECT(primary_crng.state[12] == filled + 1);
}

}  // namespace

extern const test_case random_cases[] = {
    {"random_constant_words", constant_words_in_memory_order},
    {"random_mixing_and_extraction", mixing_and_extraction_known_answers},
    {"random_output_and_key_erasure", output_is_fresh_and_the_key_moves},
};
extern const unsigned random_case_count = ARRAY_SIZE(random_cases);

}  // namespace varnu::ktest

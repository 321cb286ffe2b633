// The entropy pools and the ChaCha20 generator: pool mixing, crediting and accounting,
// extraction, key erasure after every request, the batches, reseeding, early loading, the
// interrupt and timer inputs, and readiness. Expected values are recomputed here from the
// algorithms as documented (the twist table from the CRC polynomial, the credit formula, the
// key schedule), not taken from the code under test.
#include <gtest/gtest.h>

#include <host_console.h>
#include <host_hooks.h>

#include <libfdt.h>

#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asm/ptrace.h>
#include <asm/timex.h>
#include <varnu/bitops.h>
#include <varnu/crypto/chacha.h>
#include <varnu/crypto/sha1.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/irq_regs.h>
#include <varnu/jiffies.h>
#include <varnu/of_fdt.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/slab.h>
#include <varnu/start.h>
#include <varnu/workqueue.h>
#include <host_random.h>

#include "../../../drivers/char/random_internal.h"

namespace {

using namespace varnu;

// Checks the random driver against small models that recompute its pools, credits and key stream.
// A typical case copies the driver's state, makes one call, advances the copy by the model and
// compares the two, so the copy has to be taken before the call. The driver's state is global; the
// fixture resets it around each case, fixes the tick and cycle counters so that stamps can be
// predicted, and collects console output in log. Entropy counts are in eighths of a bit, 64 to the
// byte, while credits are given in bits.
class Random : public ::testing::Test {
protected:
    std::string log;
    std::optional<varnu::host::console_capture> capture;

    void SetUp() override
    {

        ::varnu::workqueue_host_setup();
        // Work left over from an earlier case runs before the reset, so that it cannot change the
        // fresh state afterwards. The capture starts last, which keeps messages from these steps
        // out of log.
        workqueue_host_run_pending();
        random_test_reset();
        jiffies = 100000;
        host_cycles = 0x1000;
        host_cycles_step = 0;  // a known, constant counter unless a test says otherwise
        capture.emplace(&log);
    }
    void TearDown() override
    {
        // Ends the capture before the queued work and the reset run, then gives the cycle counter
        // a moving step again for whatever test follows.
        capture.reset();
        workqueue_host_run_pending();
        random_test_reset();
        host_cycles_step = 0x9e3779b9;
    }

    static size_t count_of(const std::string& hay, const std::string& needle)
    {
        size_t n = 0;
        // The search resumes one character on, so overlapping matches would count too.
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
            n++;
        return n;
    }
};

// ---- independent models ----

u32 rotl(u32 w, unsigned s) { return s ? (w << s) | (w >> (32 - s)) : w; }

// Entry i: the reflected CRC-32 polynomial shifted right by 2, by 1 and by 0 for bits 0, 1, 2.
u32 twist(unsigned i)
{
    // The shifts are logical, on an unsigned word. Entry 5 has bits 0 and 2 set: 0x3b6e20c8 ^
    // 0xedb88320 = 0xd6d6a3e8.
    u32 v = 0;
    if (i & 1)
        v ^= 0xedb88320u >> 2;
    if (i & 2)
        v ^= 0xedb88320u >> 1;
    if (i & 4)
        v ^= 0xedb88320u;
    return v;
}

// A plain copy of a pool's words, tap offsets, write position and rotation, which can be advanced
// without touching the driver. The word count sets the wrap, so one model serves pools of both
// sizes.
struct pool_model {
    std::vector<u32> words;
    std::array<unsigned, 5> taps;
    unsigned add_ptr = 0, rotate = 0;

    void mix(const void* in, size_t n)
    {
        const u8* b = static_cast<const u8*>(in);
        const unsigned size = unsigned(words.size());
        for (size_t k = 0; k < n; k++) {
            // The write position moves backwards, one word per byte: from 0 in a pool of 128 words
            // the first byte goes to word 127, the next to 126. Adding size first keeps the
            // unsigned subtraction from going below zero.
            unsigned i = (add_ptr + size - 1) % size;
            u32 w = rotl(b[k], rotate) ^ words[i];
            for (unsigned t : taps)
                w ^= words[(i + t) % size];
            // The three low bits that the shift drops choose the twist entry, so they still affect
            // the word.
            words[i] = (w >> 3) ^ twist(w & 7);
            // The rotation for the next byte grows by 7, or by 14 after word 0, so that the next
            // pass over the pool meets the words with different rotations.
            rotate = (rotate + (i == 0 ? 14 : 7)) % 32;
            add_ptr = i;
        }
    }
};

// Copies the words, so later driver calls do not alter the model. Take it before the call whose
// effect is to be predicted.
pool_model model_of(const entropy_store& r)
{
    pool_model m;
    m.words.assign(r.pool, r.pool + r.poolinfo->poolwords);
    m.taps = {unsigned(r.poolinfo->tap1), unsigned(r.poolinfo->tap2), unsigned(r.poolinfo->tap3),
              unsigned(r.poolinfo->tap4), unsigned(r.poolinfo->tap5)};
    m.add_ptr = r.add_ptr;
    m.rotate = r.input_rotate;
    return m;
}

bool same_pool(const pool_model& m, const entropy_store& r)
{
    // Position and rotation count as well as the words: two pools with equal words but a different
    // position would part at the next byte mixed.
    return m.add_ptr == r.add_ptr && m.rotate == r.input_rotate &&
           std::equal(m.words.begin(), m.words.end(), r.pool);
}

// A positive credit of n eighths fills the missing part in steps of at most half the pool.
int credited(int count, int bits, int fracbits, int bitshift)
{
    // Debits are linear and stop at zero: 800 less 50 bits is 800 - 400 = 400.
    if (bits < 0)
        return std::max(0, count + 8 * bits);
    long long n = 8LL * bits;
    long long c = count;
    while (n > 0) {
        // The gain shrinks as the pool fills, so a large credit is taken in steps, each worked out
        // from the count the last one left. 4096 bits into an empty pool of 32768 eighths take two
        // steps of 16384, adding 12288 and then 7680, which makes 19968.
        long long a = std::min<long long>(n, fracbits / 2);
        c += ((fracbits - c) * a * 3) / (1LL << (bitshift + 5));
        n -= a;
        // With two eighths or fewer missing, even a full step rounds down to nothing, so the
        // remaining steps can be left out.
        if (c >= fracbits - 2)
            break;
    }
    return int(std::min<long long>(c, fracbits));
}

std::array<u8, 64> chacha_out(const u32* state)
{
    // The block function gets a copy, so the caller's state does not move. A test that predicts
    // several blocks has to raise word 12 itself.
    std::array<u32, 16> s;
    std::memcpy(s.data(), state, sizeof(u32) * 16);
    std::array<u8, 64> out;
    chacha_block_generic(s.data(), out.data(), 20);
    return out;
}

std::array<u32, 16> state_now()
{
    // In this state words 0 to 3 are the constant, 4 to 11 the key, and 12 and 13 the low and high
    // halves of the block counter.
    std::array<u32, 16> s;
    std::memcpy(s.data(), primary_crng.state, sizeof(s));
    return s;
}

u32 word_at(const u8* p)
{
    u32 w;
    // Reads in the host's byte order, and by memcpy because the offset in the output need not be
    // aligned.
    std::memcpy(&w, p, 4);
    return w;
}

void make_ready()
{
    // The work that readiness may have queued is run at once, so that it does not move entropy in
    // the middle of a case.
    random_test_set_ready();
    workqueue_host_run_pending();
    ASSERT_TRUE(rng_is_initialized());
}

// ---- pool mixing ----

TEST_F(Random, TwistTableIsTheCrcPolynomialRule)
{
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(twist_table[i], twist(i)) << i;
}

TEST_F(Random, MixingMatchesTheModelAcrossThePoolWrap)
{
    // Lengths that stop short of, land on and run past the word-0 wrap of each pool, so that
    // the double rotation step at word 0 is exercised.
    for (entropy_store* r : {&input_pool, &blocking_pool}) {
        // Starting at position 0, a pool of 32 words reaches word 0 with its 32nd byte and one of
        // 128 words with its 128th; 600 bytes go round both more than once.
        for (size_t len : {1u, 31u, 32u, 33u, 129u, 600u}) {
            random_test_reset();
            std::vector<u8> data(len);
            for (size_t i = 0; i < len; i++)
                data[i] = u8(i * 37 + 11);
            // A pool that is not all zeros, so that the taps matter.
            for (int w = 0; w < r->poolinfo->poolwords; w++)
                r->pool[w] = 0x01010101u * u32(w + 1);
            // Taken after the pool is filled and before the driver mixes, so both start from the
            // same words.
            pool_model m = model_of(*r);
            mix_pool_bytes(r, data.data(), int(len));
            m.mix(data.data(), len);
            EXPECT_TRUE(same_pool(m, *r)) << r->name << " after " << len << " bytes";
        }
    }
}

// ---- crediting and accounting ----

TEST_F(Random, CreditApproachesThePoolSizeAndClamps)
{
    // A full pool stays full, 100 less 50 bits stops at 0, and 128 bits at an empty pool count as
    // 768 eighths, or 96 bits.
    const struct {
        int start;
        int bits;
    } cases[] = {
        {0, 1},     {0, 8},      {0, 128},   {0, 4096},   {16000, 100}, {32760, 1},
        {0, 100000}, {800, -50}, {100, -50}, {32768, 4096},
    };
    for (const auto& c : cases) {
        crng_init = 2;  // ready: no reseed takes its 32 bytes from the pool
        input_pool.entropy_count = c.start;
        credit_entropy_bits(&input_pool, c.bits);
        EXPECT_EQ(input_pool.entropy_count, credited(c.start, c.bits, 32768, 12))
            << c.start << " + " << c.bits << " bits";
        EXPECT_LE(input_pool.entropy_count, 32768);
        // A credit can queue a push to the other pool, which has to run before the reset rather
        // than during the next row.
        workqueue_host_run_pending();
        random_test_reset();
    }
    // A negative result is a reported inconsistency, not a negative pool.
    crng_init = 2;
    input_pool.entropy_count = 100;
    credit_entropy_bits(&input_pool, -50);
    EXPECT_EQ(input_pool.entropy_count, 0);
    // The message gives the raw result, 100 - 50 * 8 = -300, while the stored count is held at 0.
    EXPECT_NE(log.find("random: negative entropy/overflow: pool input count -300"), std::string::npos)
        << log;
    // Zero credits nothing.
    input_pool.entropy_count = 77;
    credit_entropy_bits(&input_pool, 0);
    EXPECT_EQ(input_pool.entropy_count, 77);
}

TEST_F(Random, SmallCreditsNeverAddUpToReadiness)
{
    // 128 one-bit credits: each adds less than a bit, so the generator is not keyed yet.
    for (int i = 0; i < 128; i++)
        credit_entropy_bits(&input_pool, 1);
    // By the credit formula the first bit adds 6 eighths and the other 127 round down to 5 each:
    // 641 eighths, or 80 bits, short of the 128 that key the generator.
    EXPECT_LT(entropy_bits(&input_pool), 128);
    EXPECT_FALSE(rng_is_initialized());
    EXPECT_EQ(credited(0, 1, 32768, 12), 6) << "one bit of credit at an empty pool";
}

TEST_F(Random, AccountingGrantsWholeBytesAboveMinimumAndReserve)
{
    // Counts are written as 64 per byte. Only whole bytes are granted: 15 bytes and 63 eighths
    // still miss a minimum of 16, and nothing is taken. A reserve is subtracted first, so 30 bytes
    // with 20 reserved grant 10. What is left is the count less 64 for each byte granted.
    const struct {
        int count;
        size_t want;
        int min, reserved;
        size_t granted;
        int left;
    } cases[] = {
        {64 * 40, 32, 16, 0, 32, 64 * 8},   // plenty
        {64 * 20, 32, 16, 0, 20, 0},        // fewer than asked, above the minimum
        {64 * 15 + 63, 32, 16, 0, 0, 64 * 15 + 63},  // below the minimum: nothing
        {64 * 30, 32, 0, 20, 10, 64 * 20},  // the reserve stays
        {64 * 10, 32, 0, 20, 0, 64 * 10},   // reserve larger than the pool
        {0, 10, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        input_pool.entropy_count = c.count;
        EXPECT_EQ(entropy_account(&input_pool, c.want, c.min, c.reserved), c.granted) << c.count;
        EXPECT_EQ(input_pool.entropy_count, c.left) << c.count;
    }
}

// ---- extraction ----

TEST_F(Random, ExtractionHashesThePoolFeedsBackAndFolds)
{
    for (entropy_store* r : {&input_pool, &blocking_pool}) {
        for (int w = 0; w < r->poolinfo->poolwords; w++)
            r->pool[w] = 0x9e3779b9u * u32(w + 3);
        pool_model m = model_of(*r);

        u32 digest[5], scratch[16];
        // The hash is run over the raw pool, 16 words at a time, without the padding and length
        // block of a complete SHA-1.
        sha_init(digest);
        for (size_t i = 0; i < m.words.size(); i += 16)
            sha_transform(digest, reinterpret_cast<const u8*>(&m.words[i]), scratch);
        // All 20 bytes of the hash go back, not the folded ten that are handed out, so the output
        // does not show what was mixed in.
        m.mix(digest, sizeof(digest));
        // Folds five words to ten bytes: word 0 with 3, 1 with 4, and the halves of word 2 with
        // each other. The last result has two equal halves, so comparing its first two bytes works
        // in either byte order.
        u32 folded[3] = {digest[0] ^ digest[3], digest[1] ^ digest[4], digest[2] ^ rotl(digest[2], 16)};

        u8 out[10];
        extract_buf(r, out);
        EXPECT_EQ(std::memcmp(out, folded, 10), 0) << r->name;
        EXPECT_TRUE(same_pool(m, *r)) << r->name << ": the hash goes back into the pool";

        // Repeated extraction gives fresh output every time, ten bytes per round.
        std::vector<u8> big(25);
        // 25 bytes take three rounds, of 10, 10 and 5 bytes. Each round feeds its hash back, which
        // is why the same request below gets other bytes.
        extract_entropy(r, big.data(), big.size());
        u8 again[25];
        extract_entropy(r, again, sizeof(again));
        EXPECT_NE(std::memcmp(big.data(), again, 25), 0);
    }
}

// ---- the generator ----

TEST_F(Random, StartUpKeysTheGeneratorBehindTheConstant)
{
    random_ratelimit_disable = 1;
    random_pools_init();
    EXPECT_EQ(std::memcmp(primary_crng.state, "expand 32-byte k", 16), 0);
    // One tick more than the 75000 of the reseed interval, so the key counts as overdue from the
    // start; with the fixture's tick of 100000 this is 24999.
    EXPECT_EQ(primary_crng.init_time, jiffies - 75001);
    EXPECT_EQ(crng_global_init_time, jiffies);
    EXPECT_EQ(crng_init, 0);
    EXPECT_EQ(input_pool.entropy_count, 0) << "keying at start-up debits nothing";
    // The values come from the pool and are not predicted here; the check only rules out that
    // everything behind the constant stayed zero.
    bool any_key = false;
    for (int i = 4; i < 16; i++)
        any_key |= primary_crng.state[i] != 0;
    EXPECT_TRUE(any_key);
    EXPECT_EQ(input_pool.last_pulled, jiffies);

    // With the rate limit off, a later unseeded notice is not limited either (it still
    // comes once per boot).
    u8 b[4];
    get_random_bytes(b, sizeof(b));
    EXPECT_EQ(count_of(log, "random: get_random_bytes called from "), 1u) << log;
}

TEST_F(Random, BytesComeFromTheBlockAndTheKeyIsErasedAfterEachRequest)
{
    random_pools_init();
    const struct {
        size_t len;
    } cases[] = {{0}, {1}, {16}, {32}, {33}, {64}, {100}, {128}};
    for (const auto& c : cases) {
        const auto before = state_now();
        // The extra byte is a guard: it must still be 0xee after the request, also for a length of
        // zero.
        std::vector<u8> out(c.len + 1, 0xee);
        get_random_bytes(out.data(), c.len);
        EXPECT_EQ(out[c.len], 0xee) << "wrote past " << c.len;

        // Expected: whole blocks, then one more for a remainder, then the key erasure.
        std::array<u32, 16> s = before;
        std::vector<u8> expect;
        std::array<u8, 64> blk{};
        size_t left = c.len;
        // Makes the next block from the model's state and then raises its counter, with the carry
        // into word 13, as the driver does for each block.
        auto next_block = [&] {
            blk = chacha_out(s.data());
            s[12]++;
            if (s[12] == 0)
                s[13]++;
        };
        while (left >= 64) {
            next_block();
            expect.insert(expect.end(), blk.begin(), blk.end());
            left -= 64;
        }
        // 64 means that no unused bytes are left for the new key. This holds after whole blocks
        // and for an empty request, which therefore still makes one block for the erasure alone.
        size_t used = 64;
        if (left) {
            next_block();
            expect.insert(expect.end(), blk.begin(), blk.begin() + left);
            used = left;
        }
        // The new key needs 32 unused bytes, starting at a word boundary. After 32 bytes the
        // second half of the block serves; after 33 the offset rounds up to 36, too little is
        // left, and another block is made. A request of 100 bytes thus uses three blocks: one
        // whole, one for the remaining 36 bytes and one for the key.
        used = (used + 3) / 4 * 4;
        if (used > 32) {
            next_block();
            used = 0;
        }
        // The bytes are XORed into key words 4 to 11 and were not part of the output, so the state
        // left behind does not give back what was handed out.
        for (int i = 0; i < 8; i++)
            s[4 + i] ^= word_at(blk.data() + used + 4 * i);

        EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + c.len), expect) << c.len;
        EXPECT_EQ(state_now(), s) << "generator state after " << c.len << " bytes";
        EXPECT_NE(std::memcmp(&before[4], &s[4], 32), 0) << "the key changed";
    }
    // Two requests never repeat each other.
    u8 a[32], b[32];
    get_random_bytes(a, sizeof(a));
    get_random_bytes(b, sizeof(b));
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

TEST_F(Random, BlockCounterCarriesIntoTheHighWord)
{
    random_pools_init();
    // Sets the low word one step before its wrap. The first block must carry 7 to 8 in the high
    // word; the second must leave it there.
    primary_crng.state[12] = 0xffffffff;
    primary_crng.state[13] = 7;
    u8 blk[64];
    _extract_crng(blk);
    EXPECT_EQ(primary_crng.state[12], 0u);
    EXPECT_EQ(primary_crng.state[13], 8u);
    _extract_crng(blk);
    EXPECT_EQ(primary_crng.state[12], 1u);
    EXPECT_EQ(primary_crng.state[13], 8u);
}

TEST_F(Random, BatchesServeSixteenWordsOrEightDoublesPerBlock)
{
    random_pools_init();
    make_ready();
    const auto s0 = state_now();
    const auto blk0 = chacha_out(s0.data());
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(get_random_u32(), word_at(blk0.data() + 4 * i)) << i;
    EXPECT_EQ(primary_crng.state[12], s0[12] + 1) << "one block for sixteen values";
    // Filling a batch does not erase the key, so the next block is predicted by raising the
    // counter alone.
    auto s1 = s0;
    s1[12]++;
    const auto blk1 = chacha_out(s1.data());
    EXPECT_EQ(get_random_u32(), word_at(blk1.data())) << "the seventeenth refills";

    // The 64-bit batch is separate from the 32-bit one: fifteen words are still unused there, yet
    // the first 64-bit value comes from the start of a new block.
    const auto s2 = state_now();
    const auto blk2 = chacha_out(s2.data());
    for (int i = 0; i < 8; i++) {
        u64 expect;
        std::memcpy(&expect, blk2.data() + 8 * i, 8);
        EXPECT_EQ(get_random_u64(), expect) << i;
    }
    EXPECT_EQ(primary_crng.state[12], s2[12] + 1);
}

TEST_F(Random, ReadinessDiscardsTheRestOfTheBatch)
{
    random_pools_init();
    (void)get_random_u32();  // fills the batch in state 0
    // The counter after the batch was filled. Rekeying changes the key but leaves the counter, so
    // it must be the same after readiness.
    const u32 next_if_kept = primary_crng.state[12];
    // 256 bits at an empty pool count as 1536 eighths, or 192 bits, which is enough to key the
    // generator at once.
    credit_entropy_bits(&input_pool, 256);  // past 128 bits: keyed and ready
    ASSERT_TRUE(rng_is_initialized());
    const auto s = state_now();
    EXPECT_EQ(s[12], next_if_kept);
    EXPECT_EQ(get_random_u32(), word_at(chacha_out(s.data()).data()))
        << "the first value after readiness comes from a new block";
}

TEST_F(Random, ReseedAfterFiveMinutesOrAForcedTime)
{
    random_pools_init();
    make_ready();
    const unsigned long keyed = primary_crng.init_time;
    // Leaves enough in the pool for the 32 bytes that a reseed asks for, whatever making the
    // generator ready has used.
    credit_entropy_bits(&input_pool, 1024);
    u8 blk[64];

    jiffies = keyed + 75000;
    auto s = state_now();
    _extract_crng(blk);
    EXPECT_EQ(primary_crng.init_time, keyed) << "not yet: exactly five minutes";
    // The block still matches the one computed from the earlier state, so no new key came in
    // before it was made.
    EXPECT_EQ(std::memcmp(blk, chacha_out(s.data()).data(), 64), 0);

    jiffies = keyed + 75001;
    const int before = input_pool.entropy_count;
    s = state_now();
    _extract_crng(blk);
    EXPECT_EQ(primary_crng.init_time, jiffies);
    EXPECT_EQ(input_pool.entropy_count, before - 32 * 64) << "32 bytes taken";
    EXPECT_NE(std::memcmp(blk, chacha_out(s.data()).data(), 64), 0) << "the key was renewed";

    // A forced time in the future of the last keying rekeys at the next block too.
    crng_global_init_time = jiffies + 1;
    _extract_crng(blk);
    EXPECT_EQ(primary_crng.init_time, jiffies);

    // With too little entropy (under 16 bytes) the key stays and so does its time.
    input_pool.entropy_count = 15 * 64;
    jiffies += 80000;
    const unsigned long last = primary_crng.init_time;
    s = state_now();
    _extract_crng(blk);
    EXPECT_EQ(primary_crng.init_time, last);
    EXPECT_EQ(std::memcmp(blk, chacha_out(s.data()).data(), 64), 0);
}

// ---- early loading ----

TEST_F(Random, FastLoadTakesSixtyFourBytesThenAnnounces)
{
    random_pools_init();
    std::vector<u8> data(80);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(0xa5 ^ i);
    auto expect = state_now();
    u8* key = reinterpret_cast<u8*>(&expect[4]);
    // The 32 key bytes are gone over twice, so each takes two data bytes: key[0] takes data[0] and
    // data[32]. With this pattern every pair differs by 0x20, so no key byte ends up unchanged.
    for (int i = 0; i < 64; i++)
        key[i % 32] ^= data[size_t(i)];

    EXPECT_EQ(crng_fast_load(data.data(), 40), 40u);
    EXPECT_EQ(crng_init, 0);
    // Of the second 40 bytes only 24 fit under the limit of 64. The return value tells the caller
    // that 16 were not used.
    EXPECT_EQ(crng_fast_load(data.data() + 40, 40), 24u) << "only up to 64";
    EXPECT_EQ(crng_init, 1);
    EXPECT_EQ(crng_init_cnt, 64);
    EXPECT_EQ(state_now(), expect);
    EXPECT_EQ(count_of(log, "random: fast init done\n"), 1u) << log;
    EXPECT_EQ(crng_fast_load(data.data(), 8), 0u) << "nothing after state 0";
}

TEST_F(Random, DeviceDataSlowLoadsTheKeyWithoutCounting)
{
    random_pools_init();
    const std::vector<u8> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto expect = state_now();
    u8* key = reinterpret_cast<u8*>(&expect[4]);
    u8 lfsr = 1;
    // The data is shorter than the key, so it is repeated until each of the 32 key bytes has been
    // changed: key[10] takes data[0] again.
    for (size_t i = 0; i < 32; i++) {
        // An eight-bit shift register with feedback 0xe1; from 1 its first step gives 0xe1.
        lfsr = (lfsr & 1) ? u8((lfsr >> 1) ^ 0xe1) : u8(lfsr >> 1);
        u8 t = key[i];
        key[i] = u8(lfsr ^ t ^ data[i % data.size()]);
        // The old key byte, rotated left by 3, is added to the register, so each key byte also
        // affects the ones after it.
        lfsr = u8(lfsr + u8((t << 3) | (t >> 5)));
    }
    pool_model m = model_of(input_pool);
    add_device_randomness(data.data(), data.size());
    EXPECT_EQ(state_now(), expect);
    EXPECT_EQ(crng_init_cnt, 0);
    EXPECT_EQ(input_pool.entropy_count, 0) << "device data is not credited";
    // Can be worked out after the call because the fixture's cycle counter stands still. The stamp
    // is mixed after the data, in that order.
    const u32 stamp = host_cycles ^ u32(jiffies);
    m.mix(data.data(), data.size());
    m.mix(&stamp, sizeof(stamp));
    EXPECT_TRUE(same_pool(m, input_pool));

    // A second seed goes on from where the register stopped; an empty one changes nothing.
    auto before = state_now();
    const std::vector<u8> seed(64, 0x5a);
    add_bootloader_randomness(seed.data(), seed.size());
    EXPECT_NE(state_now(), before);
    before = state_now();
    add_device_randomness(nullptr, 0);
    EXPECT_EQ(state_now(), before);
}

TEST_F(Random, BootLoaderSeedReachesThePoolAndLeavesTheTree)
{
    // Before start-up, as in the early scan: the pool is still all zeros.
    const u8 seed[24] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 22, 33, 44, 55, 66, 77, 88, 99, 1, 2, 3, 4, 5};
    // Builds the smallest tree the scan needs: a root with a chosen node that holds the seed. The
    // libfdt calls have to come in this order, from the reservation map to the finish.
    std::vector<char> blob(4096);
    ASSERT_EQ(fdt_create(blob.data(), int(blob.size())), 0);
    ASSERT_EQ(fdt_finish_reservemap(blob.data()), 0);
    ASSERT_EQ(fdt_begin_node(blob.data(), ""), 0);
    ASSERT_EQ(fdt_begin_node(blob.data(), "chosen"), 0);
    ASSERT_EQ(fdt_property(blob.data(), "rng-seed", seed, sizeof(seed)), 0);
    ASSERT_EQ(fdt_end_node(blob.data()), 0);
    ASSERT_EQ(fdt_end_node(blob.data()), 0);
    ASSERT_EQ(fdt_finish(blob.data()), 0);
    ASSERT_TRUE(flat_dt_verify_blob(blob.data()));

    // The prediction is made before the scan, on the pool as it is then: the seed first, then the
    // stamp of cycles and ticks.
    pool_model m = model_of(input_pool);
    const u32 stamp = host_cycles ^ u32(jiffies);
    m.mix(seed, sizeof(seed));
    m.mix(&stamp, sizeof(stamp));
    const auto key_before = state_now();
    char cmdline[2048] = {};
    flat_dt_scan_nodes(flat_dt_scan_chosen, cmdline);
    // The blob is a local buffer, so the global pointer is cleared before the case ends; the
    // lookups below use the blob directly.
    initial_boot_params = nullptr;

    EXPECT_TRUE(same_pool(m, input_pool));
    EXPECT_EQ(input_pool.entropy_count, 0) << "a boot loader's seed is not credited";
    EXPECT_NE(state_now(), key_before) << "slow-loaded into the key";
    int chosen = fdt_path_offset(blob.data(), "/chosen");
    // The seed is taken out of the tree once used, so later readers of the tree cannot find it.
    EXPECT_EQ(fdt_getprop(blob.data(), chosen, "rng-seed", nullptr), nullptr);

    // Start-up mixes on top of the seed rather than replacing it.
    random_pools_init();
    EXPECT_FALSE(same_pool(m, input_pool));
}

// ---- event inputs ----

TEST_F(Random, InterruptsFastLoadInStateZeroThenSpillOncePerSecond)
{
    random_pools_init();
    // A moving counter gives successive interrupts different samples within the same tick.
    host_cycles_step = 0x01000193;
    for (int i = 0; i < 63; i++)
        add_interrupt_randomness(20, 0);
    EXPECT_EQ(irq_randomness.count, 63);
    EXPECT_EQ(crng_init_cnt, 0);
    add_interrupt_randomness(20, 0);
    EXPECT_EQ(crng_init_cnt, 16) << "the 16 bytes of the fast pool";
    EXPECT_EQ(irq_randomness.count, 0);
    // With the 16 bytes already counted, three more rounds of 64 interrupts bring the fast load to
    // 64 bytes and state 1.
    for (int i = 0; i < 3 * 64; i++)
        add_interrupt_randomness(20, 0);
    ASSERT_EQ(crng_init, 1);

    // In state 1: 64 interrupts or a second, then a spill of 16 bytes and one bit.
    irq_randomness.last = jiffies;
    irq_randomness.count = 0;
    for (int i = 0; i < 10; i++)
        add_interrupt_randomness(20, 0);
    EXPECT_EQ(input_pool.entropy_count, 0);
    // Just over a second since the last spill, so the eleventh interrupt spills although the count
    // is far below 64.
    jiffies += HZ + 1;
    add_interrupt_randomness(20, 0);
    EXPECT_EQ(input_pool.entropy_count, 6) << "one bit at an empty pool";
    EXPECT_EQ(irq_randomness.count, 0);
    EXPECT_EQ(irq_randomness.last, jiffies);
    for (int i = 0; i < 64; i++)
        add_interrupt_randomness(20, 0);
    EXPECT_EQ(input_pool.entropy_count, credited(6, 1, 32768, 12)) << "the 64th interrupt spills";
}

TEST_F(Random, FastMixAndSavedRegisterSampling)
{
    fast_pool f = {};
    f.pool[0] = 1;
    f.pool[1] = 2;
    f.pool[2] = 3;
    f.pool[3] = 4;
    u32 a = 1, b = 2, c = 3, d = 4;
    // The two lines make four mixing steps, with rotations 6 and 27 alternating with 16 and 14.
    // The order of the statements matters: each XOR uses the sum computed just before it.
    for (int r = 0; r < 2; r++) {
        a += b; c += d; b = rotl(b, 6); d = rotl(d, 27); d ^= a; b ^= c;
        a += b; c += d; b = rotl(b, 16); d = rotl(d, 14); d ^= a; b ^= c;
    }
    fast_mix(&f);
    EXPECT_EQ(f.pool[0], a);
    EXPECT_EQ(f.pool[1], b);
    EXPECT_EQ(f.pool[2], c);
    EXPECT_EQ(f.pool[3], d);
    EXPECT_EQ(f.count, 1);

    // A stopped counter reading 0: the saved registers stand in, one word each time, and
    // the index wraps inside the record.
    random_pools_init();
    host_cycles = 0;
    host_cycles_step = 0;
    exception_regs regs = {};
    unsigned long* words = reinterpret_cast<unsigned long*>(&regs);
    const unsigned nwords = sizeof(regs) / sizeof(unsigned long);
    for (unsigned i = 0; i < nwords; i++)
        words[i] = 0x100 + i;
    // Set after the fill, so the word at this place no longer follows the pattern. The expectation
    // reads words[] and so picks up the same value.
    regs.nip = 0xc0001234;
    set_irq_regs(&regs);
    // Two interrupts more than there are words, so that the index wraps and the first words are
    // used again.
    for (unsigned i = 0; i < nwords + 2; i++) {
        const fast_pool before = irq_randomness;
        const u32 expect_reg = u32(words[i % nwords]);
        add_interrupt_randomness(5, 0);
        fast_pool m = before;
        m.pool[0] ^= 5u ^ expect_reg;
        m.pool[1] ^= u32(jiffies);
        m.pool[2] ^= 0xc0001234u;
        fast_mix(&m);
        EXPECT_EQ(std::memcmp(m.pool, irq_randomness.pool, 16), 0) << "interrupt " << i;
        // The index may rest at nwords, one past the last word, and is brought back to the start
        // at its next use.
        EXPECT_LT(irq_randomness.reg_idx, nwords + 1);
    }
    // regs is local, so the pointer to it must not outlive the case.
    set_irq_regs(nullptr);
}

TEST_F(Random, TimerEventsCreditByTheSmallestDifference)
{
    random_pools_init();
    make_ready();
    // Drops what making the generator ready left behind, so that the sums below start at zero.
    input_pool.entropy_count = 0;
    timer_rand_state st = {0, 0, 0};
    // (tick) -> the credit in bits, from the first, second and third differences.
    const struct {
        unsigned long at;
        int bits;
    } steps[] = {
        {1000, 9},   // deltas 1000, 1000, 1000: fls(500) = 9
        {1100, 6},   // 100, -900, -1900: fls(50) = 6
        {1110, 3},   // 10, -90, 810: fls(5) = 3
        {1110, 0},   // 0: nothing
        {1111, 0},   // 1, 1, 11: fls(0) = 0
        {9000000, 11},  // capped at 11
    };
    int expect = 0;
    for (const auto& s : steps) {
        jiffies = s.at;
        add_timer_randomness(&st, 42);
        // Credits are chained, because what one adds depends on the count so far: 9 bits at zero
        // add 54 eighths.
        expect = credited(expect, s.bits, 32768, 12);
        EXPECT_EQ(input_pool.entropy_count, expect) << "tick " << s.at;
    }
    // Repeated input values are skipped.
    const int before = input_pool.entropy_count;
    add_input_randomness(1, 30, 7);
    const auto pool_after_first = model_of(input_pool);
    // Moving the clock shows that the second event is dropped for its repeated value, not for its
    // time.
    jiffies += 500;
    add_input_randomness(1, 30, 7);
    EXPECT_TRUE(same_pool(pool_after_first, input_pool));
    EXPECT_GE(input_pool.entropy_count, before);

    // A disk's event is timed by its own state and carries its device number.
    auto* disk = static_cast<gendisk*>(kzalloc(sizeof(gendisk), GFP_KERNEL));
    ASSERT_NE(disk, nullptr);
    disk->major = 31;
    disk->first_minor = 2;
    disk->entropy_state = disk_entropy_state_init();
    ASSERT_NE(disk->entropy_state, nullptr);
    EXPECT_EQ(disk->entropy_state->last_time, -75000);
    jiffies += 3;
    host_cycles = 0x5000;
    host_cycles_step = 1;
    pool_model want = model_of(input_pool);
    // Reading the counter adds its step first, so 0x5000 gives 0x5001. The sample is mixed as
    // ticks, cycles and number, the number being 0x100 plus the device number.
    const u32 sample[3] = {u32(jiffies), 0x5001, 0x100 + MKDEV(31, 2)};
    want.mix(sample, sizeof(sample));
    add_disk_randomness(disk);
    EXPECT_TRUE(same_pool(want, input_pool));
    EXPECT_EQ(disk->entropy_state->last_time, long(jiffies));
    // Freed before the disk, which holds the only pointer to it.
    kfree(disk->entropy_state);
    disk->entropy_state = nullptr;  // no timing state: nothing to do
    const pool_model untouched = model_of(input_pool);
    add_disk_randomness(disk);
    EXPECT_TRUE(same_pool(untouched, input_pool));
    kfree(disk);
}

// ---- readiness ----

TEST_F(Random, ReadinessRekeysRunsCallbacksAndAnnouncesOnce)
{
    random_pools_init();
    // Static, because a lambda used as a plain function pointer cannot capture; it is set to 0
    // separately so that a repeated run starts afresh.
    static int called;
    called = 0;
    random_ready_callback cb = {{nullptr, nullptr}, [](random_ready_callback*) { called++; }, nullptr};
    // Copied before either is registered, so the copy has no links into the callback list.
    random_ready_callback gone = cb;
    ASSERT_EQ(add_random_ready_callback(&cb), 0);
    ASSERT_EQ(add_random_ready_callback(&gone), 0);
    del_random_ready_callback(&gone);

    // 100 bits add 600 eighths, or 75 bits, which is not enough. The next 100 add only 589 more,
    // but the total of 1189 is 148 bits and passes 128.
    credit_entropy_bits(&input_pool, 100);
    EXPECT_FALSE(rng_is_initialized());
    const auto before = state_now();
    credit_entropy_bits(&input_pool, 100);
    EXPECT_TRUE(rng_is_initialized());
    EXPECT_EQ(called, 1) << "the removed callback does not run";
    EXPECT_NE(std::memcmp(&before[4], &primary_crng.state[4], 32), 0);
    EXPECT_EQ(primary_crng.init_time, jiffies);
    credit_entropy_bits(&input_pool, 1000);
    EXPECT_EQ(count_of(log, "random: crng init done\n"), 1u) << log;
    // Too late to register: the caller learns of readiness from the error, and the callback is not
    // run a second time.
    EXPECT_EQ(add_random_ready_callback(&cb), -EALREADY);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(wait_for_random_bytes(), 0);
}

TEST_F(Random, UnseededUseIsNoticedOncePerBoot)
{
    random_pools_init();
    u8 b[8];
    get_random_bytes(b, sizeof(b));
    get_random_bytes(b, sizeof(b));
    (void)get_random_u32();
    (void)get_random_u64();
    // Four uses through three different functions, and one notice between them, from the first.
    EXPECT_EQ(count_of(log, " called from "), 1u) << log;
    EXPECT_NE(log.find("random: get_random_bytes called from "), std::string::npos) << log;
    EXPECT_NE(log.find(" with crng_init=0\n"), std::string::npos) << log;
}

TEST_F(Random, BlockingPoolIsRefilledFromTheInputPool)
{
    random_pools_init();
    make_ready();
    workqueue_host_run_pending();
    blocking_pool.entropy_count = 0;
    blocking_pool.initialized = 0;
    input_pool.entropy_count = 0;
    // Counts as 3072 eighths, or 384 bits, in the input pool: enough to queue the push, which
    // moves nothing until the work is run.
    credit_entropy_bits(&input_pool, 512);
    ASSERT_TRUE(work_pending(&blocking_pool.push_work));
    const int input_before = input_pool.entropy_count;
    workqueue_host_run_pending();
    // random_read_wakeup_bits / 8 = 8 bytes moved, 64 bits credited.
    EXPECT_EQ(input_pool.entropy_count, input_before - 8 * 64);
    // The blocking pool has 8192 eighths, and the 64 bits moved count there as 384 eighths, or 48
    // bits.
    EXPECT_EQ(blocking_pool.entropy_count, credited(0, 64, 8192, 10));

    // Topping up for a request: at most 128 bytes, and only while short.
    xfer_secondary_pool(&blocking_pool, 500);
    EXPECT_GT(blocking_pool.entropy_count, credited(0, 64, 8192, 10));
    EXPECT_TRUE(blocking_pool.initialized) << "more than 128 bits";
    const int full = blocking_pool.entropy_count;
    const int input_now = input_pool.entropy_count;
    xfer_secondary_pool(&blocking_pool, 1);
    EXPECT_EQ(blocking_pool.entropy_count, full) << "already holds a byte";
    EXPECT_EQ(input_pool.entropy_count, input_now);
    xfer_secondary_pool(&input_pool, 64);  // the input pool pulls from nowhere
    EXPECT_EQ(input_pool.entropy_count, input_now);
}

TEST_F(Random, TrustCpuOptionIsParsedAsABoolean)
{
    const struct {
        const char* text;
        int ret;
        bool value;
    } cases[] = {
        {"on", 0, true}, {"1", 0, true}, {"y", 0, true}, {"off", 0, false},
        {"0", 0, false}, {"n", 0, false}, {"maybe", -EINVAL, false}, {nullptr, -EINVAL, false},
    };
    for (const auto& c : cases) {
        // Reset for each row, so that a rejected or missing value can be seen to leave the setting
        // as it was.
        random_trust_cpu = false;
        char buf[16] = {};
        // A row without text passes null, as for an option given without a value.
        char* arg = nullptr;
        if (c.text) {
            std::strcpy(buf, c.text);
            arg = buf;
        }
        EXPECT_EQ(random_trust_cpu_option(arg), c.ret) << (c.text ? c.text : "(none)");
        EXPECT_EQ(random_trust_cpu, c.value) << (c.text ? c.text : "(none)");
    }

    // Through the start routine's early pass: a bad value is reported and the boot goes on.
    random_trust_cpu = false;
    // An array rather than a literal, because the parser is given writable text.
    char line[] = "random.trust_cpu=on";
    early_options_parse_line(line);
    EXPECT_TRUE(random_trust_cpu);
    char bad[] = "random.trust_cpu=maybe";
    early_options_parse_line(bad);
    EXPECT_NE(log.find("Malformed early option 'random.trust_cpu'\n"), std::string::npos) << log;
    EXPECT_TRUE(random_trust_cpu) << "a bad value leaves the setting";
}

}  // namespace

// Pseudo-random numbers: the shared generator's permutation, byte filling, seeding that never
// leaves a zero word, the re-key and its timer, and the taus113 caller-owned generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/prandom.h>
#include <varnu/timer.h>
#include <varnu/random.h>
#include <host_hooks.h>
#include <host_random.h>
#include <varnu/workqueue.h>

namespace varnu {
// For the expectations (found by argument-dependent lookup).
bool operator==(const prandom_shared_state& a, const prandom_shared_state& b)
{
    return a.v0 == b.v0 && a.v1 == b.v1 && a.v2 == b.v2 && a.v3 == b.v3;
}
}  // namespace varnu

namespace {

using namespace varnu;

u32 ror(u32 w, unsigned s)
{
    return (w >> s) | (w << (32 - s));
}

// The HalfSipHash SipRound run backwards, written from the round's definition. Used to build
// states that the forward permutation maps onto a chosen one.
prandom_shared_state sipround_inverse(prandom_shared_state s)
{
    u32 v0 = s.v0, v1 = s.v1, v2 = s.v2, v3 = s.v3;
    v2 = ror(v2, 16);
    v1 ^= v2;
    v1 = ror(v1, 13);
    v2 -= v1;
    v3 ^= v0;
    v3 = ror(v3, 7);
    v0 -= v3;
    v3 ^= v2;
    v3 = ror(v3, 8);
    v2 -= v3;
    v0 = ror(v0, 16);
    v1 ^= v0;
    v1 = ror(v1, 5);
    v0 -= v1;
    return {v0, v1, v2, v3};
}

prandom_shared_state two_rounds_inverse(prandom_shared_state s)
{
    return sipround_inverse(sipround_inverse(s));
}

bool has_zero_word(const prandom_shared_state& s)
{
    return !s.v0 || !s.v1 || !s.v2 || !s.v3;
}

class Prandom : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::varnu::workqueue_host_setup();
        random_test_reset();
        jiffies = 1000;
        timer_wheel_boot_init();
        prandom_boot_init();
    }
    void TearDown() override
    {
        del_timer(&prandom_rekey_timer);
        random_test_reset();
    }

    // One jiffy passes and the TIMER softirq runs.
    static void tick()
    {
        jiffies++;
        preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
        timer_wheel_softirq(nullptr);
        preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
    }
};

TEST_F(Prandom, StepIsTwoSipRoundsReturningV1PlusV3)
{
    const prandom_shared_state target = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
    prandom_shared = two_rounds_inverse(target);
    EXPECT_EQ(prandom_u32(), target.v1 + target.v3);
    EXPECT_EQ(prandom_shared, target);
}

TEST_F(Prandom, BytesUseOneStepPerWordAndTailLowByteFirst)
{
    for (size_t len : {0, 1, 3, 4, 5, 7, 8, 13}) {
        const prandom_shared_state start = prandom_shared;
        std::vector<u32> values;
        for (size_t i = 0; i < (len + 3) / 4; i++)
            values.push_back(prandom_u32());
        const prandom_shared_state after = prandom_shared;

        prandom_shared = start;
        std::vector<u8> buf(len + 1, 0xee);
        prandom_bytes(buf.data(), len);
        EXPECT_EQ(prandom_shared, after) << "steps used for " << len << " bytes";
        EXPECT_EQ(buf[len], 0xee) << "wrote past " << len << " bytes";

        std::vector<u8> expect;
        for (size_t i = 0; i < values.size(); i++) {
            u32 v = values[i];
            if (4 * i + 4 <= len) {
                // Whole words in the image's (big-endian) order.
                for (int b = 3; b >= 0; b--)
                    expect.push_back(u8(v >> (8 * b)));
            } else {
                for (size_t b = 0; 4 * i + b < len; b++)
                    expect.push_back(u8(v >> (8 * b)));
            }
        }
        EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + len), expect) << len;
    }
}

TEST_F(Prandom, SeedRetriesUntilNoWordIsZero)
{
    const u32 entropy = 0xdeadbeef;
    // First try after the two rounds: a zero v1, or a v0 that the final xor zeroes.
    const prandom_shared_state first_try[] = {
        {0x11111111, 0, 0x33333333, 0x44444444},
        {entropy, 0x22222222, 0x33333333, 0x44444444},
    };
    for (const auto& t : first_try) {
        prandom_shared_state s = two_rounds_inverse(t);
        s.v3 ^= entropy;  // undone by the seed's own xor
        prandom_shared = s;
        prandom_seed(entropy);
        EXPECT_FALSE(has_zero_word(prandom_shared));
        prandom_shared_state zeroed = t;
        zeroed.v0 ^= entropy;
        EXPECT_FALSE(prandom_shared == zeroed);
    }
}

TEST_F(Prandom, SeedChangesTheSequence)
{
    const prandom_shared_state start = prandom_shared;
    u32 a = prandom_u32();
    prandom_shared = start;
    prandom_seed(1);
    EXPECT_NE(prandom_u32(), a);
}

TEST_F(Prandom, RekeyComesFromTheRandomGeneratorAndRearmsTheTimer)
{
    // Two key words and two mixing words.
    const u8 words[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    random_test_queue(words, sizeof(words));
    prandom_rekey();
    const prandom_shared_state keyed = prandom_shared;
    EXPECT_FALSE(has_zero_word(keyed));

    // The old state plays no part.
    prandom_shared = {5, 6, 7, 8};
    random_test_queue(words, sizeof(words));
    prandom_rekey();
    EXPECT_EQ(prandom_shared, keyed);

    unsigned long lo = ~0ul, hi = 0;
    for (int i = 0; i < 500; i++) {
        jiffies += 997;
        del_timer(&prandom_rekey_timer);
        prandom_rekey();
        ASSERT_TRUE(timer_pending(&prandom_rekey_timer));
        unsigned long delay = prandom_rekey_timer.expires - jiffies;
        EXPECT_EQ(prandom_rekey_timer.expires % HZ, 0u) << "a whole second";
        // round_jiffies goes down by less than a quarter second, else up to the next second.
        EXPECT_GE(delay, 40 * HZ - HZ / 4);
        EXPECT_LT(delay, 80 * HZ + HZ);
        lo = std::min(lo, delay);
        hi = std::max(hi, delay);
    }
    EXPECT_LT(lo, 45 * HZ) << "the random part spreads the interval";
    EXPECT_GT(hi, 75 * HZ);
}

TEST_F(Prandom, TimerStartsWhenTheRandomGeneratorIsReady)
{
    EXPECT_EQ(prandom_late_init(), 0);
    EXPECT_FALSE(timer_pending(&prandom_rekey_timer)) << "the generator is not ready yet";
    jiffies = 5000;
    random_test_set_ready();
    EXPECT_TRUE(timer_pending(&prandom_rekey_timer));
    EXPECT_EQ(prandom_rekey_timer.expires, 5000u) << "an immediate run";

    // Already ready at the late initcall: armed at once.
    del_timer(&prandom_rekey_timer);
    EXPECT_EQ(prandom_late_init(), 0);
    EXPECT_TRUE(timer_pending(&prandom_rekey_timer));
    EXPECT_EQ(prandom_rekey_timer.expires, 5000u);
}

// The armed timer runs on the wheel: when due it re-keys from the random generator and arms
// itself for the next round.
TEST_F(Prandom, DueTimerRekeysAndRearms)
{
    random_test_set_ready();
    mod_timer(&prandom_rekey_timer, jiffies + 2);
    const u8 words[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    random_test_queue(words, sizeof(words));
    prandom_shared = {5, 6, 7, 8};
    tick();
    EXPECT_EQ(prandom_shared, (prandom_shared_state{5, 6, 7, 8})) << "not due yet";
    tick();
    tick();
    EXPECT_NE(prandom_shared, (prandom_shared_state{5, 6, 7, 8}));
    ASSERT_TRUE(timer_pending(&prandom_rekey_timer));
    EXPECT_GE(prandom_rekey_timer.expires - u32(jiffies), u32(40 * HZ - HZ / 4));
}

TEST_F(Prandom, BootSeedHasNoZeroWord)
{
    jiffies = 0;
    prandom_boot_init();
    EXPECT_FALSE(has_zero_word(prandom_shared));
    std::set<u32> seen;
    for (int i = 0; i < 1000; i++)
        seen.insert(prandom_u32());
    EXPECT_GT(seen.size(), 990u);
}

TEST(PrandomState, FullSeedLiftsWordsBelowTheirMinimum)
{
    const struct {
        u32 words[4];
        prandom_state seeded;  // before the warm-up
    } cases[] = {
        {{0, 7, 15, 127}, {2, 15, 31, 255}},
        {{1, 0, 0, 0}, {3, 8, 16, 128}},
        {{2, 8, 16, 128}, {2, 8, 16, 128}},
        {{0xffffffff, 0x80000000, 17, 129}, {0xffffffff, 0x80000000, 17, 129}},
    };
    for (const auto& c : cases) {
        random_test_reset();
        u8 bytes[16];
        for (int w = 0; w < 4; w++)
            for (int b = 0; b < 4; b++)
                bytes[4 * w + b] = u8(c.words[w] >> (24 - 8 * b));  // words in CPU (image) order
        random_test_queue(bytes, sizeof(bytes));
        prandom_state st;
        prandom_seed_full_state(&st);

        prandom_state expect = c.seeded;
        for (int i = 0; i < 10; i++)
            prandom_u32_state(&expect);
        EXPECT_EQ(st.s1, expect.s1);
        EXPECT_EQ(st.s2, expect.s2);
        EXPECT_EQ(st.s3, expect.s3);
        EXPECT_EQ(st.s4, expect.s4);
    }
    random_test_reset();
}

TEST(PrandomState, DeterministicAndStatisticallySound)
{
    prandom_state a = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321}, b = a;
    constexpr int n = 1 << 16;
    std::vector<u32> values(n);
    int ones[32] = {};
    for (int i = 0; i < n; i++) {
        values[i] = prandom_u32_state(&a);
        ASSERT_EQ(values[i], prandom_u32_state(&b)) << "same seed, same sequence";
        for (int bit = 0; bit < 32; bit++)
            ones[bit] += (values[i] >> bit) & 1;
    }
    // Each bit is set about half of the time (0.5 +- 5 standard deviations).
    for (int bit = 0; bit < 32; bit++) {
        EXPECT_GT(ones[bit], n / 2 - 640) << "bit " << bit;
        EXPECT_LT(ones[bit], n / 2 + 640) << "bit " << bit;
    }
    // 2^16 draws from 2^32 values repeat about once by chance.
    std::sort(values.begin(), values.end());
    size_t repeats = values.size() - size_t(std::unique(values.begin(), values.end()) - values.begin());
    EXPECT_LE(repeats, 8u);

    // Byte filling follows the same rule as the shared generator's.
    prandom_state c = {2, 8, 16, 128}, d = c;
    u8 buf[7];
    prandom_bytes_state(&c, buf, sizeof(buf));
    u32 w0 = prandom_u32_state(&d), w1 = prandom_u32_state(&d);
    const u8 expect[7] = {u8(w0 >> 24), u8(w0 >> 16), u8(w0 >> 8), u8(w0),
                          u8(w1), u8(w1 >> 8), u8(w1 >> 16)};
    EXPECT_EQ(0, std::memcmp(buf, expect, 7));
}

}  // namespace

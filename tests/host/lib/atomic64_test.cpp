// 64-bit atomics: results of every operation family across the word boundary (carries and
// borrows between the two halves), the conditional forms, and the interrupt state restored.
#include <gtest/gtest.h>

#include <varnu/atomic64.h>
#include <varnu/irqflags.h>

using namespace varnu;

TEST(Atomic64, ArithmeticCarriesAcrossTheHalves)
{
    atomic64 v = ATOMIC64_INIT(0xffffffffLL);
    EXPECT_EQ(atomic64_add_return(1, &v), 0x100000000LL);
    EXPECT_EQ(atomic64_fetch_sub(1, &v), 0x100000000LL);
    EXPECT_EQ(atomic64_read(&v), 0xffffffffLL);
    atomic64_sub(0x100000000LL, &v);
    EXPECT_EQ(atomic64_read(&v), -1);
    EXPECT_EQ(atomic64_fetch_add(2, &v), -1);
    EXPECT_EQ(atomic64_read(&v), 1);

    atomic64_set(&v, INT64_MAX);
    EXPECT_EQ(atomic64_add_return(1, &v), INT64_MIN);  // wraps, no trap
    EXPECT_EQ(atomic64_sub_return(1, &v), INT64_MAX);
}

TEST(Atomic64, BitwiseForms)
{
    atomic64 v = ATOMIC64_INIT(0x0f0f0000ffff0000LL);
    EXPECT_EQ(atomic64_fetch_or(0x00f00000000000ffLL, &v), 0x0f0f0000ffff0000LL);
    EXPECT_EQ(atomic64_read(&v), 0x0fff0000ffff00ffLL);
    EXPECT_EQ(atomic64_and_return(0x00ff0000000000f0LL, &v), 0x00ff0000000000f0LL);
    EXPECT_EQ(atomic64_fetch_xor(0x0100000000000001LL, &v), 0x00ff0000000000f0LL);
    EXPECT_EQ(atomic64_read(&v), 0x01ff0000000000f1LL);
    atomic64_and(0x0100000000000000LL, &v);
    atomic64_or(1, &v);
    atomic64_xor(0x0100000000000000LL, &v);
    EXPECT_EQ(atomic64_read(&v), 1);
    EXPECT_EQ(atomic64_or_return(0x100000000LL, &v), 0x100000001LL);
    EXPECT_EQ(atomic64_xor_return(1, &v), 0x100000000LL);
    EXPECT_EQ(atomic64_fetch_and(0, &v), 0x100000000LL);
    EXPECT_EQ(atomic64_read(&v), 0);
}

TEST(Atomic64, ConditionalForms)
{
    atomic64 v = ATOMIC64_INIT(0);
    EXPECT_EQ(atomic64_dec_if_positive(&v), -1);
    EXPECT_EQ(atomic64_read(&v), 0);
    atomic64_set(&v, 1);
    EXPECT_EQ(atomic64_dec_if_positive(&v), 0);
    EXPECT_EQ(atomic64_read(&v), 0);
    atomic64_set(&v, 0x100000000LL);  // positive only through the high word
    EXPECT_EQ(atomic64_dec_if_positive(&v), 0xffffffffLL);

    atomic64_set(&v, 7);
    EXPECT_EQ(atomic64_cmpxchg(&v, 6, 9), 7);
    EXPECT_EQ(atomic64_read(&v), 7);
    EXPECT_EQ(atomic64_cmpxchg(&v, 7, 0x700000000LL), 7);
    EXPECT_EQ(atomic64_read(&v), 0x700000000LL);
    // The comparison uses both halves.
    EXPECT_EQ(atomic64_cmpxchg(&v, 0, 1), 0x700000000LL);
    EXPECT_EQ(atomic64_read(&v), 0x700000000LL);
    EXPECT_EQ(atomic64_xchg(&v, -5), 0x700000000LL);

    EXPECT_EQ(atomic64_fetch_add_unless(&v, 5, -5), -5);
    EXPECT_EQ(atomic64_read(&v), -5);
    EXPECT_EQ(atomic64_fetch_add_unless(&v, 5, 3), -5);
    EXPECT_EQ(atomic64_read(&v), 0);
    EXPECT_FALSE(atomic64_inc_not_zero(&v));
}

TEST(Atomic64, InterruptStateIsRestored)
{
    atomic64 v = ATOMIC64_INIT(0);
    local_irq_enable();
    atomic64_add(1, &v);
    EXPECT_FALSE(irqs_disabled());
    local_irq_disable();
    atomic64_add(1, &v);
    EXPECT_TRUE(irqs_disabled());  // a caller that had them off keeps them off
    local_irq_enable();
    EXPECT_EQ(atomic64_read(&v), 2);
}

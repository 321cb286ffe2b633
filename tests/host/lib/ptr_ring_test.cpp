// The pointer ring of the CPU map: a full ring refuses the producer, the consumer takes
// entries in order across the wrap, consumed slots are freed a batch at a time (so a
// producer cannot reuse a slot before its batch is done), and the cleanup hands over what
// is left.
#include <gtest/gtest.h>

#include <varnu/ptr_ring.h>

#include <vector>

namespace varnu {
namespace {

void* item(uintptr_t n) { return reinterpret_cast<void*>(n); }

struct PtrRing : ::testing::Test {
    ptr_ring r{};
    void TearDown() override
    {
        if (r.queue)
            ptr_ring_cleanup(&r, nullptr);
    }
};

TEST_F(PtrRing, BatchSizeFollowsRingSize)
{
    EXPECT_EQ(ptr_ring_batch_for(31), 1);
    EXPECT_EQ(ptr_ring_batch_for(32), 16);
    ASSERT_EQ(ptr_ring_init(&r, 64, GFP_KERNEL), 0);
    EXPECT_EQ(r.batch, 16);
}

TEST_F(PtrRing, FullRingRefusesAndOrderHoldsAcrossTheWrap)
{
    ASSERT_EQ(ptr_ring_init(&r, 4, GFP_KERNEL), 0);
    uintptr_t next_in = 1, next_out = 1;
    for (int round = 0; round < 5; round++) {
        while (ptr_ring_produce(&r, item(next_in)) == 0)
            next_in++;
        EXPECT_EQ(next_in - next_out, 4u) << "a ring of 4 holds 4";
        EXPECT_EQ(ptr_ring_produce(&r, item(next_in)), -ENOSPC);
        // Take three, so that the producer wraps past the consumer's position next round.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(__ptr_ring_consume(&r), item(next_out++));
    }
    void* rest[8];
    EXPECT_EQ(__ptr_ring_consume_batched(&r, rest, 8), 1);
    EXPECT_EQ(rest[0], item(next_out));
    EXPECT_TRUE(__ptr_ring_empty(&r));
    EXPECT_EQ(__ptr_ring_consume(&r), nullptr);
}

TEST_F(PtrRing, ConsumedSlotsFreeOnlyPerBatch)
{
    ASSERT_EQ(ptr_ring_init(&r, 32, GFP_KERNEL), 0);
    for (uintptr_t i = 1; i <= 32; i++)
        ASSERT_EQ(ptr_ring_produce(&r, item(i)), 0);
    void* out[16];
    ASSERT_EQ(__ptr_ring_consume_batched(&r, out, 15), 15);
    EXPECT_EQ(ptr_ring_produce(&r, item(99)), -ENOSPC) << "15 of a batch of 16 read: no slot freed yet";
    EXPECT_EQ(__ptr_ring_consume(&r), item(16));
    for (uintptr_t i = 0; i < 16; i++)
        EXPECT_EQ(ptr_ring_produce(&r, item(100 + i)), 0) << "the whole batch is free";
    EXPECT_EQ(ptr_ring_produce(&r, item(200)), -ENOSPC);
    for (uintptr_t i = 17; i <= 32; i++)
        EXPECT_EQ(__ptr_ring_consume(&r), item(i));
    EXPECT_EQ(__ptr_ring_consume(&r), item(100)) << "the new entries follow in order";
}

TEST_F(PtrRing, CleanupHandsOverWhatIsLeft)
{
    ASSERT_EQ(ptr_ring_init(&r, 8, GFP_KERNEL), 0);
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(ptr_ring_produce(&r, item(i)), 0);
    (void)__ptr_ring_consume(&r);
    static std::vector<uintptr_t> left;
    left.clear();
    ptr_ring_cleanup(&r, [](void* p) { left.push_back(reinterpret_cast<uintptr_t>(p)); });
    EXPECT_EQ(left, (std::vector<uintptr_t>{2, 3}));
}

}  // namespace
}  // namespace varnu

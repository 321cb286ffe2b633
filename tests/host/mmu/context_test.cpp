// The MMU context allocator: ids 1-255 handed out from a cursor, the bitmap search when the
// cursor's id is taken, round-robin stealing once all are taken, and giving ids back.
#include <gtest/gtest.h>

#include <vector>

#include <asm/mmu_context.h>

namespace varnu {
namespace {

std::vector<mm_struct*> flushed;
void record_flush(mm_struct* mm)
{
    // The victim still holds its id while its entries are flushed.
    EXPECT_NE(mm->context_id, NO_CONTEXT);
    flushed.push_back(mm);
}

class ContextTest : public ::testing::Test {
protected:
    u32 bitmap[CONTEXT_BITMAP_WORDS];
    mm_struct* owner[NR_CONTEXTS];
    context_map m = {};
    mm_struct mms[LAST_CONTEXT + 3] = {};

    void SetUp() override
    {
        flushed.clear();
        context_map_reset(m, bitmap, owner);
        for (auto& x : mms)
            x.context_id = NO_CONTEXT;
    }
    unsigned assign(mm_struct& x) { return context_assign(m, &x, record_flush); }
    bool taken(unsigned id) const { return bitmap[id / 32] & (1u << (id % 32)); }
};

TEST_F(ContextTest, IdsComeFromTheCursorInOrderAndIdZeroIsNeverGiven)
{
    EXPECT_TRUE(taken(0));
    EXPECT_EQ(m.free_context_count, LAST_CONTEXT);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(assign(mms[i]), i + 1);
        EXPECT_EQ(mms[i].context_id, int(i + 1));
        EXPECT_EQ(owner[i + 1], &mms[i]);
    }
    EXPECT_EQ(m.context_cursor, 4u);
    EXPECT_EQ(m.free_context_count, LAST_CONTEXT - 3);
    EXPECT_TRUE(flushed.empty());
}

TEST_F(ContextTest, AReleasedIdIsFoundByTheBitmapSearchAfterTheCursorWraps)
{
    for (unsigned i = 0; i < 10; i++)
        assign(mms[i]);
    context_release(m, &mms[3]);  // id 4
    EXPECT_FALSE(taken(4));
    EXPECT_EQ(owner[4], nullptr);
    EXPECT_EQ(mms[3].context_id, NO_CONTEXT);
    // The cursor moves on: the freed id is not reused at once.
    EXPECT_EQ(assign(mms[10]), 11u);
    for (unsigned i = 11; i < LAST_CONTEXT; i++)
        assign(mms[i]);
    // Every id but 4 is taken; the cursor is past 255, wraps to 1 and searches up to 4.
    EXPECT_EQ(m.free_context_count, 1u);
    EXPECT_EQ(assign(mms[LAST_CONTEXT]), 4u);
    EXPECT_EQ(m.context_cursor, 5u);
    EXPECT_EQ(m.free_context_count, 0u);
    EXPECT_TRUE(flushed.empty());
}

TEST_F(ContextTest, TheSpaceAfterAllIdsAreTakenStealsRoundRobinAndFlushesTheVictim)
{
    for (unsigned i = 0; i < LAST_CONTEXT; i++)
        ASSERT_EQ(assign(mms[i]), i + 1);
    // The cursor is at 256: the 256th address space takes id 1 from its owner.
    EXPECT_EQ(assign(mms[LAST_CONTEXT]), 1u);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0], &mms[0]);
    EXPECT_EQ(mms[0].context_id, NO_CONTEXT);
    EXPECT_TRUE(taken(1));
    EXPECT_EQ(owner[1], &mms[LAST_CONTEXT]);
    EXPECT_EQ(m.free_context_count, 0u);
    // The next steal takes the id after the last one handed out.
    EXPECT_EQ(assign(mms[LAST_CONTEXT + 1]), 2u);
    EXPECT_EQ(flushed.back(), &mms[1]);
    // The robbed space gets a fresh id (and its old id's holder loses it) when it runs again.
    EXPECT_EQ(assign(mms[0]), 3u);
    EXPECT_EQ(mms[2].context_id, NO_CONTEXT);
}

TEST_F(ContextTest, ReleasingAnIdOnlyTouchesTheMapWhenTheSpaceReallyHoldsIt)
{
    assign(mms[0]);
    assign(mms[1]);
    struct {
        const char* what;
        int id;
    } cases[] = {
        {"no id", NO_CONTEXT},
        {"the kernel's id", 0},
        {"beyond the map", 300},
        {"an id another space holds", 2},
    };
    for (auto& c : cases) {
        mm_struct stray = {};
        stray.context_id = c.id;
        context_release(m, &stray);
        EXPECT_EQ(stray.context_id, NO_CONTEXT) << c.what;
        EXPECT_EQ(m.free_context_count, LAST_CONTEXT - 2) << c.what;
        EXPECT_TRUE(taken(0) && taken(1) && taken(2)) << c.what;
        EXPECT_EQ(owner[2], &mms[1]) << c.what;
    }
    context_release(m, &mms[1]);
    EXPECT_FALSE(taken(2));
    EXPECT_EQ(m.free_context_count, LAST_CONTEXT - 1);
}

}  // namespace
}  // namespace varnu

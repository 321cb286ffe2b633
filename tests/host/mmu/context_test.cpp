// The MMU context allocator: ids 1-255 handed out in turn from a cursor, taken away without a
// flash, and never handed out twice between two flashes of the whole TLB (the roll-over past
// the last id flashes and leaves every holder without an id).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <asm/mmu_context.h>

namespace varnu {
namespace {

unsigned flashes;
void record_flash()
{
    flashes++;
}

class ContextTest : public ::testing::Test {
protected:
    mm_struct* owner[NR_CONTEXTS];
    context_map m = {};
    mm_struct mms[LAST_CONTEXT + 3] = {};

    void SetUp() override
    {
        flashes = 0;
        context_map_reset(m, owner);
        for (auto& x : mms)
            x.context_id = NO_CONTEXT;
    }
    unsigned assign(mm_struct& x) { return context_assign(m, &x, record_flash); }
};

TEST_F(ContextTest, IdsComeFromTheCursorInOrderAndIdZeroIsNeverGiven)
{
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(assign(mms[i]), i + 1);
        EXPECT_EQ(mms[i].context_id, int(i + 1));
        EXPECT_EQ(owner[i + 1], &mms[i]);
    }
    EXPECT_EQ(owner[0], nullptr);
    EXPECT_EQ(m.context_cursor, 4u);
    EXPECT_EQ(flashes, 0u);
}

TEST_F(ContextTest, ATakenIdGoesOutAgainOnlyAfterTheRollOverFlash)
{
    assign(mms[0]);                           // id 1, held on across the roll-over
    assign(mms[1]);                           // id 2
    EXPECT_TRUE(context_release(m, &mms[1]));  // a flush of its entries: no flash
    EXPECT_EQ(mms[1].context_id, NO_CONTEXT);
    EXPECT_EQ(owner[2], nullptr);
    // The space runs on under a fresh id; the one it gave up is not reused.
    EXPECT_EQ(assign(mms[1]), 3u);
    for (unsigned id = 4; id <= LAST_CONTEXT; id++)
        ASSERT_EQ(assign(mms[id - 2]), id);
    EXPECT_EQ(flashes, 0u);
    // Past the last id: one flash, and every holder (mms[0] too) is left without an id.
    EXPECT_EQ(assign(mms[LAST_CONTEXT - 1]), 1u);
    EXPECT_EQ(flashes, 1u);
    EXPECT_EQ(mms[0].context_id, NO_CONTEXT);
    EXPECT_EQ(mms[1].context_id, NO_CONTEXT);
    EXPECT_EQ(mms[LAST_CONTEXT - 2].context_id, NO_CONTEXT);
    for (unsigned id = 2; id < NR_CONTEXTS; id++)
        EXPECT_EQ(owner[id], nullptr) << id;
    EXPECT_EQ(owner[1], &mms[LAST_CONTEXT - 1]);
    // The robbed space takes the next id when it runs again.
    EXPECT_EQ(assign(mms[0]), 2u);
}

// A model of the TLB beside the allocator: each id remembers which spaces held it since the
// last flash (any of them may have left entries under it). Random switches in, flushes and
// destructions of more spaces than there are ids: no space is ever given an id that another
// space held since the last flash, and no two spaces hold one id at once.
TEST_F(ContextTest, NoIdReachesASecondSpaceBetweenTwoFlashes)
{
    static std::vector<mm_struct*> held_since_flash[NR_CONTEXTS];
    for (auto& h : held_since_flash)
        h.clear();
    struct flash_model {
        static void flash()
        {
            record_flash();
            for (auto& h : held_since_flash)
                h.clear();
        }
    };
    std::mt19937 rng(109);
    for (int step = 0; step < 20000; step++) {
        mm_struct& x = mms[rng() % (LAST_CONTEXT + 3)];
        switch (rng() % 3) {
        case 0:  // switched in: a space without an id takes one
            if (x.context_id == NO_CONTEXT) {
                unsigned id = context_assign(m, &x, flash_model::flash);
                ASSERT_TRUE(id >= FIRST_CONTEXT && id <= LAST_CONTEXT);
                for (mm_struct* before : held_since_flash[id])
                    ASSERT_EQ(before, &x) << "step " << step << ": id " << id << " reused without a flash";
                held_since_flash[id].push_back(&x);
            }
            break;
        case 1:  // a flush of its entries (it runs on and takes a fresh id at its next switch)
        case 2:  // or its destruction
            ASSERT_TRUE(context_release(m, &x));
            break;
        }
        if (step % 1000 == 0) {
            std::vector<int> seen(NR_CONTEXTS, 0);
            for (auto& y : mms)
                if (y.context_id != NO_CONTEXT) {
                    ASSERT_EQ(seen[y.context_id]++, 0) << "two holders of id " << y.context_id;
                    ASSERT_EQ(owner[y.context_id], &y);
                }
        }
    }
    EXPECT_GT(flashes, 10u);  // the roll-over was crossed many times
}

TEST_F(ContextTest, ReleasingAnIdOnlyTouchesTheMapWhenTheSpaceReallyHoldsIt)
{
    assign(mms[0]);
    assign(mms[1]);
    struct {
        const char* what;
        int id;
    } cases[] = {
        {"the kernel's id", 0},
        {"beyond the map", 300},
        {"an id another space holds", 2},
    };
    for (auto& c : cases) {
        mm_struct stray = {};
        stray.context_id = c.id;
        EXPECT_FALSE(context_release(m, &stray)) << c.what;
        EXPECT_EQ(stray.context_id, NO_CONTEXT) << c.what;
        EXPECT_EQ(owner[1], &mms[0]) << c.what;
        EXPECT_EQ(owner[2], &mms[1]) << c.what;
    }
    mm_struct none = {};
    none.context_id = NO_CONTEXT;
    EXPECT_TRUE(context_release(m, &none));
    EXPECT_TRUE(context_release(m, &mms[1]));
    EXPECT_EQ(owner[2], nullptr);
    EXPECT_EQ(m.context_cursor, 3u);
}

}  // namespace
}  // namespace varnu

// Anti-replay windows: scripted sequences of checks and advances over the legacy, bitmap and
// extended-sequence windows, the windows xfrm_init_replay refuses, output numbering up to the
// end of the sequence space, and when counter notifications go out.
#include "xfrm_fixture.h"

#include <varnu/skbuff.h>

using namespace varnu;
using namespace xfrm_test;

namespace {

// A check asks whether a number would be accepted and does not mark it, so it can be repeated; an
// advance marks the number as seen and moves the top if it is ahead.
enum class op { check, advance };
struct step {
    op what;
    u32 seq;
    int result;  // of a check
};

// One scripted run. The top and seq_hi are put in place after xfrm_init_replay with an empty
// bitmap, so a starting top is not itself marked as received.
struct window_case {
    const char* name;
    bool esn_record;  // bitmap record (else the legacy window)
    bool esn_flag;    // extended sequence numbers
    u32 window;
    u32 top;
    u32 seq_hi;
    std::vector<step> steps;
};

// Output numbering happens just for a type with this flag. Tests that need it point x->type here.
const xfrm_type numbered_type = {.proto = 50, .flags = XFRM_TYPE_REPLAY_PROT};

struct ReplayTest : XfrmTest {
    xfrm_state* x = nullptr;
    skbuff* skb = nullptr;

    void TearDown() override
    {
        free(skb);
        if (x) {
            // The type may point at the constant above, so it is detached before the last
            // reference goes. The association comes from make() and no delete call marks it dead,
            // so the state is set by hand.
            x->type = nullptr;
            x->walk.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
        }
        XfrmTest::TearDown();
    }
    // An association with a window of `w`, as a key manager leaves it before xfrm_init_replay.
    xfrm_state* with_window(bool esn_record, bool esn_flag, u32 w, u32 bmp_len = 0)
    {
        x = make("10.0.0.2", "10.0.0.1", 0x100);
        if (esn_record) {
            // Without an explicit length the bitmap is rounded up to whole words: a window of 100
            // gives (100 + 31) / 32 = 4 words, or 128 bits. Passing a length lets a test build a
            // record that does not fit its window.
            if (!bmp_len)
                bmp_len = (w + 31) / 32;
            unsigned len = sizeof(xfrm_replay_state_esn) + bmp_len * 4;
            // The bitmap words follow the structure in the same allocation. Zeroed memory means
            // that all counters start at 0 and no number is marked. The association holds the
            // pointer from here on and the tests do not free it.
            x->replay_esn = static_cast<xfrm_replay_state_esn*>(kzalloc(len, GFP_KERNEL));
            x->replay_esn->bmp_len = bmp_len;
            x->replay_esn->replay_window = w;
        } else {
            // The legacy field is one byte, so 255 is the largest window that can be asked for
            // this way.
            x->props.replay_window = u8(w);
        }
        if (esn_flag)
            x->props.flags |= XFRM_STATE_ESN;
        return x;
    }
    // Returns a reference, so a test can set the highest number seen without caring which of the
    // two records the association uses.
    u32& top() { return x->replay_esn ? x->replay_esn->seq : x->replay.seq; }
};

// The legacy bitmap is one 32-bit word, so 32 is the last window that fits. On refusal replay_ops
// must stay null, which is checked along with the result.
TEST_F(ReplayTest, LegacyWindowAbove32IsRefusedAtSetUp)
{
    struct {
        u32 window;
        int result;
    } cases[] = {{31, 0}, {32, 0}, {33, -EINVAL}, {255, -EINVAL}};
    for (auto& c : cases) {
        with_window(false, false, c.window);
        EXPECT_EQ(xfrm_init_replay(x), c.result) << "window " << c.window;
        EXPECT_EQ(x->replay_ops != nullptr, c.result == 0) << "window " << c.window;
        x->walk.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        // Cleared after the put, since TearDown would otherwise drop the same reference again.
        x = nullptr;
    }
}

// Two words hold 64 bits, so a window of 64 fits and 65 does not. A window of 0 is refused just
// for extended sequences, which use the window to tell the subspaces apart; a plain bitmap record
// accepts it.
TEST_F(ReplayTest, InconsistentBitmapRecordsAreRefused)
{
    struct {
        const char* name;
        bool esn;
        u32 window;
        u32 bmp_len;
        int result;
    } cases[] = {
        {"extended, window 0", true, 0, 2, -EINVAL},
        {"window 65 over two words", true, 65, 2, -EINVAL},
        {"window 64 over two words", true, 64, 2, 0},
        {"bitmap, window 0", false, 0, 1, 0},
    };
    for (auto& c : cases) {
        with_window(true, c.esn, c.window, c.bmp_len);
        EXPECT_EQ(xfrm_init_replay(x), c.result) << c.name;
        x->walk.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        x = nullptr;
    }
}

// A window of w covers the top and the w - 1 numbers below it. In the first case a top of 100
// covers 69 to 100, so 68 is outside; after 101 it covers 70 to 101, where 70 is still marked and
// 71 is free. In the bitmap case of 100, a top of 150 reaches down to 51, so 50 is refused.
TEST_F(ReplayTest, SequencesAcrossTheThreeWindows)
{
    // In the extended cases the lower edge may wrap. With top 5 and window 64 it is 5 - 63 =
    // 0xffffffc6: 0xfffffff0 lies above it and belongs to the previous subspace, while 0xffffffc0
    // lies below it and is read as a later number of the current one.
    const window_case cases[] = {
        {"legacy: the top again is a replay, distance 32 is outside, 70 once",
         false, false, 32, 0, 0,
         {{op::advance, 100, 0},
          {op::check, 100, -EINVAL},
          {op::check, 68, -EINVAL},
          {op::check, 69, 0},
          {op::check, 70, 0},
          {op::advance, 70, 0},
          {op::check, 70, -EINVAL},
          {op::check, 101, 0},
          {op::advance, 101, 0},
          {op::check, 70, -EINVAL},  // 70 moved up one bit with the shift
          {op::check, 71, 0},
          {op::check, 100, -EINVAL}}},
        {"legacy: window 0 accepts anything",
         false, false, 0, 0, 0,
         {{op::check, 0, 0}, {op::advance, 5, 0}, {op::check, 5, 0}}},
        {"legacy: a jump beyond the window forgets it",
         false, false, 32, 0, 0,
         {{op::advance, 100, 0}, {op::advance, 99, 0}, {op::advance, 140, 0}, {op::check, 0, -EINVAL},
          {op::check, 139, 0}, {op::check, 140, -EINVAL}}},
        {"bitmap 128: duplicates of the newest and of old entries",
         true, false, 128, 0, 0,
         {{op::advance, 1, 0}, {op::check, 1, -EINVAL}, {op::advance, 129, 0}, {op::check, 129, -EINVAL},
          {op::check, 1, -EINVAL}, {op::check, 2, 0}, {op::check, 0, -EINVAL}}},
        {"bitmap 100: the very first packet's duplicate is caught",
         true, false, 100, 0, 0,
         {{op::advance, 7, 0}, {op::check, 7, -EINVAL}, {op::check, 6, 0}, {op::advance, 150, 0},
          {op::check, 150, -EINVAL}, {op::check, 51, 0}, {op::check, 50, -EINVAL}}},
        {"extended: past the top of the subspace the next one starts",
         true, true, 64, 0xfffffff0, 0,
         {{op::check, 5, 0}, {op::advance, 5, 0}, {op::check, 5, -EINVAL}, {op::check, 0xfffffff0, 0},
          {op::check, 0xffffffc0, 0}}},  // below the new window, so taken as ahead
        {"extended, window 100: positions hold across the end of the subspace",
         true, true, 100, 0xfffffff0, 0,
         {{op::advance, 0xffffffe0, 0}, {op::advance, 5, 0}, {op::check, 5, -EINVAL},
          {op::check, 0xffffffe0, -EINVAL}, {op::check, 0xffffffe1, 0}}},
        {"extended: a window reaching back into the previous subspace",
         true, true, 64, 10, 1,
         {{op::check, 0xfffffff0, 0}, {op::advance, 0xfffffff0, 0}, {op::check, 0xfffffff0, -EINVAL},
          {op::check, 0xffffffc0, 0}, {op::check, 11, 0}}},  // above the top in this subspace
    };
    for (const window_case& c : cases) {
        with_window(c.esn_record, c.esn_flag, c.window);
        ASSERT_EQ(xfrm_init_replay(x), 0) << c.name;
        // Set after xfrm_init_replay, which has chosen the operations by now; the counters can
        // then be placed close to the end of a subspace without sending billions of numbers.
        top() = c.top;
        if (x->replay_esn)
            x->replay_esn->seq_hi = c.seq_hi;
        int n = 0;
        for (const step& s : c.steps) {
            if (s.what == op::check)
                EXPECT_EQ(x->replay_ops->check(x, nullptr, s.seq), s.result) << c.name << ", step " << n;
            else
                x->replay_ops->advance(x, s.seq);
            // Advances are counted as well, so the number in a failure message is the index into
            // the case's list, from 0.
            n++;
        }
        x->walk.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        x = nullptr;
    }
}

// With the top at 100 and a window of 32, the repeated 100 counts as a replay. The numbers 50 and
// 60 are 50 and 40 behind, outside the window, so they raise the other counter although neither
// was ever received.
TEST_F(ReplayTest, RefusalsAreCountedByReason)
{
    with_window(false, false, 32);
    ASSERT_EQ(xfrm_init_replay(x), 0);
    x->replay_ops->advance(x, 100);
    EXPECT_EQ(x->replay_ops->check(x, nullptr, 100), -EINVAL);
    EXPECT_EQ(x->replay_ops->check(x, nullptr, 50), -EINVAL);
    EXPECT_EQ(x->replay_ops->check(x, nullptr, 60), -EINVAL);
    EXPECT_EQ(x->stats.replay, 1u);
    EXPECT_EQ(x->stats.replay_window, 2u);
}

TEST_F(ReplayTest, BitmapJumpClearsEveryWord)
{
    with_window(true, false, 128);
    ASSERT_EQ(xfrm_init_replay(x), 0);
    // Numbers 1 to 128 fill the window, so every bit of the four words is set before the jump.
    for (u32 s = 1; s <= 128; s++)
        x->replay_ops->advance(x, s);
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(x->replay_esn->bmp[i], 0xffffffffu);
    // The jump of 200 is longer than the window of 128, so nothing marked so far is still inside
    // it. A bit left standing would make a new number such as 300 look like a duplicate.
    x->replay_ops->advance(x, 328);
    unsigned bits = 0;
    for (u32 i = 0; i < 4; i++)
        bits += __builtin_popcount(x->replay_esn->bmp[i]);
    EXPECT_EQ(bits, 1u) << "only the new top is marked";
    EXPECT_EQ(x->replay_ops->check(x, nullptr, 328), -EINVAL);
    EXPECT_EQ(x->replay_ops->check(x, nullptr, 300), 0);
}

TEST_F(ReplayTest, HighHalfOfExtendedSequences)
{
    with_window(true, true, 64);
    ASSERT_EQ(xfrm_init_replay(x), 0);
    x->replay_esn->seq = 0xfffffff0;
    x->replay_esn->seq_hi = 7;
    // The window of 64 below 0xfffffff0 starts at 0xffffffb1. The number 5 is below that, so it is
    // taken as the next subspace, 8, while 0xffffffe0 is inside and stays in 7.
    EXPECT_EQ(xfrm_replay_seqhi(x, 5), 8u);
    EXPECT_EQ(xfrm_replay_seqhi(x, 0xffffffe0), 7u);
    x->replay_ops->advance(x, 5);
    EXPECT_EQ(x->replay_esn->seq_hi, 8u);
    EXPECT_EQ(x->replay_esn->seq, 5u);
    // Now the top is 10 in subspace 8 and the lower edge wraps to 10 - 63 = 0xffffffcb. A number
    // at or above the edge, such as 0xfffffff0, belongs to subspace 7; one below it, such as 9, to
    // 8.
    x->replay_esn->seq = 10;
    EXPECT_EQ(xfrm_replay_seqhi(x, 0xfffffff0), 7u);
    EXPECT_EQ(xfrm_replay_seqhi(x, 9), 8u);

    // After decryption the authenticated high half must agree with the window's.
    skb = static_cast<skbuff*>(calloc(1, sizeof(skbuff)));  // only its control block is used
    XFRM_INPUT_CB(skb)->seq.seq_high = 8;
    EXPECT_EQ(x->replay_ops->recheck(x, skb, 0xfffffff0), -EINVAL);
    XFRM_INPUT_CB(skb)->seq.seq_high = 7;
    EXPECT_EQ(x->replay_ops->recheck(x, skb, 0xfffffff0), 0);
}

TEST_F(ReplayTest, OutputNumberingStopsAtTheEndOfTheSpace)
{
    skb = static_cast<skbuff*>(calloc(1, sizeof(skbuff)));  // only its control block is used
    with_window(false, false, 32);
    ASSERT_EQ(xfrm_init_replay(x), 0);
    EXPECT_EQ(x->replay_ops->overflow(x, skb), 0) << "a type without replay protection numbers nothing";
    EXPECT_EQ(x->replay.oseq, 0u);
    x->type = &numbered_type;
    // The counter holds the last number used, so the packet gets 5 + 1 = 6.
    x->replay.oseq = 5;
    EXPECT_EQ(x->replay_ops->overflow(x, skb), 0);
    EXPECT_EQ(XFRM_INPUT_CB(skb)->seq.seq_low, 6u);
    EXPECT_EQ(XFRM_INPUT_CB(skb)->seq.seq_high, 0u);
    // The next legacy number would wrap to 0 and repeat the sequence. The call fails and the
    // counter stays at its maximum, so that further attempts fail too.
    x->replay.oseq = 0xffffffff;
    EXPECT_EQ(x->replay_ops->overflow(x, skb), -EOVERFLOW);
    EXPECT_EQ(x->replay.oseq, 0xffffffffu);
    // The first association is released here by hand because with_window replaces x. The buffer is
    // kept for the second half, and TearDown frees it.
    x->type = nullptr;
    x->walk.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);

    with_window(true, true, 64);
    ASSERT_EQ(xfrm_init_replay(x), 0);
    x->type = &numbered_type;
    // With extended sequences a full low half is not the end: it wraps to 0 and carries into the
    // high half, 3 to 4.
    x->replay_esn->oseq = 0xffffffff;
    x->replay_esn->oseq_hi = 3;
    EXPECT_EQ(x->replay_ops->overflow(x, skb), 0);
    EXPECT_EQ(XFRM_INPUT_CB(skb)->seq.seq_low, 0u);
    EXPECT_EQ(XFRM_INPUT_CB(skb)->seq.seq_high, 4u);
    // With both halves full there is no number left. Both must be back at their maximum after the
    // failure, or the next packet would begin the space again.
    x->replay_esn->oseq = 0xffffffff;
    x->replay_esn->oseq_hi = 0xffffffff;
    EXPECT_EQ(x->replay_ops->overflow(x, skb), -EOVERFLOW);
    EXPECT_EQ(x->replay_esn->oseq, 0xffffffffu);
    EXPECT_EQ(x->replay_esn->oseq_hi, 0xffffffffu);
}

TEST_F(ReplayTest, UpdatesWaitForTheDistanceAndTimeoutsForAChange)
{
    register_km();
    with_window(false, false, 32);
    ASSERT_EQ(xfrm_init_replay(x), 0);
    // An update goes out once a counter is at least 10 past the last notified value: 9 - 0 is too
    // little, 10 - 0 is enough.
    x->replay_max_diff = 10;
    x->replay.seq = 9;
    x->replay_ops->notify(x, XFRM_REPLAY_UPDATE);
    EXPECT_TRUE(log.events.empty()) << "nine new numbers are below the threshold";
    x->replay.seq = 10;
    x->replay_ops->notify(x, XFRM_REPLAY_UPDATE);
    EXPECT_EQ(log.count(XFRM_KM_NEWAE, XFRM_REPLAY_UPDATE), 1);
    // The notification records what was reported, so later differences are taken from 10 and no
    // longer from 0.
    EXPECT_EQ(x->last_notified_replay.seq, 10u);
    // The input counter now equals its notified value, so just the output difference of 10 - 0 can
    // trigger this event.
    x->replay.oseq = 10;
    x->replay_ops->notify(x, XFRM_REPLAY_UPDATE);
    EXPECT_EQ(log.count(XFRM_KM_NEWAE, XFRM_REPLAY_UPDATE), 2) << "output numbers count too";

    // No threshold: a timeout that finds nothing new defers, and the next update goes out as
    // a timeout.
    log.events.clear();
    x->replay_max_diff = 0;
    x->replay_ops->notify(x, XFRM_REPLAY_TIMEOUT);
    EXPECT_TRUE(log.events.empty());
    EXPECT_TRUE(x->event_flags & XFRM_EVENT_DEFERRED);
    x->replay.seq = 11;
    x->replay_ops->notify(x, XFRM_REPLAY_UPDATE);
    EXPECT_EQ(log.count(XFRM_KM_NEWAE, XFRM_REPLAY_TIMEOUT), 1);
}

TEST_F(ReplayTest, BitmapNotificationComparesTheWholeRecord)
{
    register_km();
    with_window(true, false, 64);
    ASSERT_EQ(xfrm_init_replay(x), 0);
    // The copy of the last notified record is set up by hand, equal to the current one, so the
    // first timeout finds no change and sends nothing.
    x->last_notified_replay_esn = static_cast<xfrm_replay_state_esn*>(kzalloc(xfrm_replay_state_esn_len(x->replay_esn), GFP_KERNEL));
    memcpy(x->last_notified_replay_esn, x->replay_esn, xfrm_replay_state_esn_len(x->replay_esn));
    x->replay_ops->notify(x, XFRM_REPLAY_TIMEOUT);
    EXPECT_TRUE(log.events.empty());
    // All counters keep their values, so a comparison of sequence numbers alone would miss this.
    // After the event the copy has the new word as well, and the same change would not be reported
    // twice.
    x->replay_esn->bmp[1] = 4;  // a change in the bitmap alone
    x->replay_ops->notify(x, XFRM_REPLAY_TIMEOUT);
    EXPECT_EQ(log.count(XFRM_KM_NEWAE, XFRM_REPLAY_TIMEOUT), 1);
    EXPECT_EQ(x->last_notified_replay_esn->bmp[1], 4u);
}

// The input counter is 3 against a notified 0, so there is a change to report. Nobody listens for
// it, though, so the timer function sends nothing and sets the deferred flag for a later update to
// act on.
TEST_F(ReplayTest, TimerWithoutListenersDefersTheNotification)
{
    register_km();
    with_window(false, false, 32);
    ASSERT_EQ(xfrm_init_replay(x), 0);
    x->replay.seq = 3;
    x->replay_timer.function(&x->replay_timer);
    EXPECT_TRUE(x->event_flags & XFRM_EVENT_DEFERRED);
    EXPECT_TRUE(log.events.empty());
}

}  // namespace

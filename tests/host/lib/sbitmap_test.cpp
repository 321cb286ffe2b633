// Scalable bitmaps against a model bitmap; the wake batch arithmetic; batched wake-ups;
// the text dumps.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include <host_alloc.h>
#include <varnu/prandom.h>
#include <varnu/sbitmap.h>
#include <varnu/seq_file.h>

using namespace varnu;

namespace {

// The string is cut by m.count, the number of bytes written, and does not rely on a terminating
// NUL.
std::string show(void (*fn)(sbitmap*, seq_file*), sbitmap* sb)
{
    char buf[4096];
    seq_file m = {buf, sizeof(buf), 0, 0};
    fn(sb, &m);
    return std::string(buf, m.count);
}

// With shift -1 the words start at 32 bits and are halved while four of them exceed the depth: for
// 64, 4 * 32 is too much and 4 * 16 fits. A depth below 4 keeps 32. The last word takes the rest:
// 1000 - 31 * 32 = 8.
TEST(Sbitmap, InitialisationPicksTheWordSize)
{
    struct {
        unsigned depth;
        int shift;
        int ret;
        unsigned bits_per_word;
        unsigned map_nr;
        unsigned last_depth;
    } cases[] = {
        {1000, -1, 0, 32, 32, 8},
        {64, -1, 0, 16, 4, 16},
        {16, -1, 0, 4, 4, 4},
        {3, -1, 0, 32, 1, 3},
        {100, 3, 0, 8, 13, 4},
        {10, 6, -EINVAL, 0, 0, 0},
    };
    for (auto& c : cases) {
        sbitmap sb;
        ASSERT_EQ(sbitmap_init_node(&sb, c.depth, c.shift, GFP_KERNEL, -1), c.ret) << c.depth;
        // A shift of 6 would need 64 bits in one word and is refused, so there is nothing to
        // inspect or free.
        if (c.ret)
            continue;
        EXPECT_EQ(1u << sb.shift, c.bits_per_word) << c.depth;
        EXPECT_EQ(sb.map_nr, c.map_nr) << c.depth;
        EXPECT_EQ(sb.map[sb.map_nr - 1].depth, c.last_depth) << c.depth;
        sbitmap_free(&sb);
    }
    sbitmap sb;
    host::alloc_fail_after = 0;
    EXPECT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, -1), -ENOMEM);
    host::alloc_fail_after = -1;
}

// Random gets (plain, round robin and shallow) and deferred frees against a set of the
// tags handed out: a tag is never handed out twice, a full map says so, and every free
// tag can be had again.
TEST(Sbitmap, GetAndClearMatchAModel)
{
    for (unsigned depth : {1u, 7u, 33u, 100u, 1000u}) {
        sbitmap sb;
        ASSERT_EQ(sbitmap_init_node(&sb, depth, -1, GFP_KERNEL, -1), 0);
        std::set<int> used;
        std::mt19937 rng(depth);
        for (int step = 0; step < 20000; step++) {
            unsigned r = rng() % 10;
            if (r < 6) {
                unsigned hint = rng() % (depth + 5);  // out-of-range hints are tolerated
                // Round robin and shallow gets may fail while tags are still free; a shallow one,
                // for example, ignores the upper bits of each word. That is why a failure is
                // checked against the model for the plain get alone.
                int nr;
                if (r < 2)
                    nr = sbitmap_get(&sb, hint, true);
                else if (r < 4)
                    nr = sbitmap_get(&sb, hint, false);
                else
                    nr = sbitmap_get_shallow(&sb, hint, 1 + rng() % 32);
                if (nr < 0) {
                    // Without round robin a get fails only when every tag is taken.
                    if (r >= 2 && r < 4)
                        ASSERT_EQ(used.size(), depth);
                    continue;
                }
                ASSERT_LT(unsigned(nr), depth);
                ASSERT_TRUE(used.insert(nr).second) << "tag " << nr << " handed out twice";
                ASSERT_TRUE(sbitmap_test_bit(&sb, unsigned(nr)));
            } else if (!used.empty()) {
                auto it = used.begin();
                std::advance(it, rng() % used.size());
                // The free is just noted in the word's cleared mask and the tag's own bit stays
                // set. The two queries below have to discount such bits to agree with the model.
                sbitmap_deferred_clear_bit(&sb, unsigned(*it));
                used.erase(it);
            }
            ASSERT_EQ(sbitmap_any_bit_set(&sb), !used.empty());
            ASSERT_EQ(sbitmap_any_bit_clear(&sb), used.size() < depth);
        }
        // Everything not in use can be had again, through the deferred clears.
        while (used.size() < depth) {
            // Some free tags may still have their bit set here, so a get that finds a word full
            // must apply the deferred clears before it gives up.
            int nr = sbitmap_get(&sb, 0, false);
            ASSERT_GE(nr, 0);
            ASSERT_TRUE(used.insert(nr).second);
        }
        EXPECT_EQ(sbitmap_get(&sb, 0, false), -1);
        sbitmap_free(&sb);
    }
}

TEST(Sbitmap, ShallowGetUsesOnlyTheFirstBitsOfEachWord)
{
    sbitmap sb;
    // The shallow limit counts per word and not for the whole map: 2 bits in each of 4 words give
    // 8 tags.
    ASSERT_EQ(sbitmap_init_node(&sb, 64, 4, GFP_KERNEL, -1), 0);  // 4 words of 16
    std::set<int> got;
    for (int nr; (nr = sbitmap_get_shallow(&sb, 0, 2)) >= 0;)
        got.insert(nr);
    EXPECT_EQ(got, (std::set<int>{0, 1, 16, 17, 32, 33, 48, 49}));
    sbitmap_free(&sb);
}

TEST(Sbitmap, AFreedTagIsFreeAtOnceButShownUntilReclaimed)
{
    sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 12, 5, false, GFP_KERNEL, -1), 0);
    sbitmap* sb = &sbq.sb;
    // The hint starts at a random tag, so the order of these gets is not known, but twelve of them
    // fill the map in any order.
    for (int i = 0; i < 12; i++)
        ASSERT_GE(__sbitmap_queue_get(&sbq), 0);
    EXPECT_EQ(__sbitmap_queue_get(&sbq), -1);
    EXPECT_EQ(*sbq.alloc_hint, 0u) << "a full map resets the hint";
    EXPECT_FALSE(sbitmap_any_bit_clear(sb));

    sbitmap_queue_clear(&sbq, 9, 0);
    EXPECT_TRUE(sbitmap_any_bit_clear(sb));
    EXPECT_TRUE(sbitmap_test_bit(sb, 9)) << "still in the word until the deferred clear";
    // Bits 0 to 11 make 0xfff, printed low byte first as ff 0f. The dump shows the raw word, so
    // tag 9 still appears in it.
    EXPECT_EQ(show(sbitmap_bitmap_show, sb), "00000000: ff0f\n");
    EXPECT_EQ(*sbq.alloc_hint, 9u) << "the freed tag is tried first";
    EXPECT_EQ(__sbitmap_queue_get(&sbq), 9);
    EXPECT_EQ(sb->map[0].cleared, 0u);
    sbitmap_queue_free(&sbq);
}

TEST(Sbitmap, HintsAreSeededFromTheSharedGenerator)
{
    // Each seeding takes the shared generator's next number, modulo the depth.
    for (unsigned depth : {12u, 1000u}) {
        SCOPED_TRACE(depth);
        // The state is put back after the trial draw, so the init draws the very number that want
        // was computed from.
        prandom_shared_state saved = prandom_shared;
        u32 want = prandom_u32() % depth;
        prandom_shared = saved;
        sbitmap_queue sbq;
        ASSERT_EQ(sbitmap_queue_init_node(&sbq, depth, 5, false, GFP_KERNEL, -1), 0);
        EXPECT_EQ(*sbq.alloc_hint, want);
        sbitmap_queue_free(&sbq);
    }
}

TEST(Sbitmap, BitmapDumpPacksTagsInOrder)
{
    sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 12, 5, GFP_KERNEL, -1), 0);
    sbitmap_set_bit(&sb, 0);
    sbitmap_set_bit(&sb, 9);
    // Tag 9 is bit 1 of the second byte, hence 02.
    EXPECT_EQ(show(sbitmap_bitmap_show, &sb), "00000000: 0102\n");
    sbitmap_free(&sb);

    // Words of 4 bits continue in the same byte; 20 bytes take two lines.
    ASSERT_EQ(sbitmap_init_node(&sb, 160, 2, GFP_KERNEL, -1), 0);
    // Tags 0 and 5 are in different words but share the first byte: 0x01 + 0x20 = 0x21. Tag 8
    // opens the second byte, and 159 is the top bit of byte 19, 0x80.
    for (unsigned t : {0u, 5u, 8u, 159u})
        sbitmap_set_bit(&sb, t);
    EXPECT_EQ(show(sbitmap_bitmap_show, &sb),
              "00000000: 2101 0000 0000 0000 0000 0000 0000 0000\n00000010: 0000 0080\n");
    EXPECT_EQ(show(sbitmap_show, &sb), "depth=160\nbusy=4\ncleared=0\nbits_per_word=4\nmap_nr=40\n");
    sbitmap_free(&sb);
}

// The batch is the usable depth divided by the eight wait queues, held between 1 and 8: 128 / 8 =
// 16 is cut to 8, 3 / 8 = 0 is raised to 1, and 16 / 8 gives 2.
TEST(Sbitmap, WakeBatch)
{
    struct {
        unsigned depth;
        int shift;
        unsigned min_shallow;
        unsigned batch;
    } cases[] = {
        {128, 5, 0xFFFFFFFFu, 8},
        {10, -1, 0xFFFFFFFFu, 1},
        {1024, 5, 4, 8},   // 32 words, 4 usable bits each: 128
        {24, 3, 1, 1},     // usable 3
        {256, 5, 2, 2},    // 8 words of 2: 16
    };
    for (auto& c : cases) {
        sbitmap_queue sbq;
        ASSERT_EQ(sbitmap_queue_init_node(&sbq, c.depth, c.shift, false, GFP_KERNEL, -1), 0);
        // 0xFFFFFFFF is the value a new queue starts with, so these cases keep the batch computed
        // by the init.
        if (c.min_shallow != 0xFFFFFFFFu)
            sbitmap_queue_min_shallow_depth(&sbq, c.min_shallow);
        EXPECT_EQ(sbq.wake_batch, c.batch) << c.depth;
        sbitmap_queue_free(&sbq);
    }
}

int wakes[SBQ_WAIT_QUEUES];
// Returning 1 reports a successful wake-up, which uses up one of the batch. private_ carries the
// queue's number as an integer and is not dereferenced.
int count_wake(wait_queue_entry* e, unsigned, int, void*)
{
    wakes[reinterpret_cast<uintptr_t>(e->private_)]++;
    return 1;
}

// Every wake_batch frees wake one batch of waiters, queue after queue.
TEST(Sbitmap, FreesWakeWaitersInBatchesInRotation)
{
    sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 128, 5, false, GFP_KERNEL, -1), 0);
    ASSERT_EQ(sbq.wake_batch, 8u);
    for (int i = 0; i < 128; i++)
        ASSERT_GE(__sbitmap_queue_get(&sbq), 0);

    // Ten waiters per queue are more than a batch of 8, so a count of 8 shows the batch limit and
    // not a queue that ran empty.
    sbq_waiter w[SBQ_WAIT_QUEUES][10];
    for (unsigned q = 0; q < SBQ_WAIT_QUEUES; q++) {
        wakes[q] = 0;
        for (auto& x : w[q]) {
            sbq_waiter_init(&x);
            x.wait.func = count_wake;  // entries stay queued when woken here
            x.wait.private_ = reinterpret_cast<void*>(uintptr_t(q));
            sbitmap_prepare_to_wait(&sbq, &sbq.ws[q], &x, TASK_UNINTERRUPTIBLE);
        }
    }
    EXPECT_EQ(atomic_read(&sbq.ws_active), int(SBQ_WAIT_QUEUES * 10));

    for (unsigned nr = 0; nr < 7; nr++)
        sbitmap_queue_clear(&sbq, nr, 0);
    EXPECT_EQ(wakes[0], 0) << "fewer frees than a batch wake nobody";
    sbitmap_queue_clear(&sbq, 7, 0);
    EXPECT_EQ(wakes[0], 8);
    // A full batch moves the index on, so the next eight frees go to queue 1.
    EXPECT_EQ(atomic_read(&sbq.wake_index), 1);
    for (unsigned nr = 8; nr < 16; nr++)
        sbitmap_queue_clear(&sbq, nr, 0);
    EXPECT_EQ(wakes[1], 8);
    EXPECT_EQ(wakes[0], 8);

    // Queues without waiters are passed over.
    for (auto& x : w[2])
        sbitmap_finish_wait(&sbq, &sbq.ws[2], &x);
    EXPECT_EQ(atomic_read(&sbq.ws_active), int(SBQ_WAIT_QUEUES * 10 - 10));
    for (unsigned nr = 16; nr < 24; nr++)
        sbitmap_queue_clear(&sbq, nr, 0);
    EXPECT_EQ(wakes[2], 0);
    // The third batch skips queue 2 and leaves the index at 4.
    EXPECT_EQ(wakes[3], 8);

    sbitmap_queue_wake_all(&sbq);
    // Unlike a batch, this wakes one waiter in each queue that has some.
    EXPECT_EQ(wakes[4], 1);
    EXPECT_EQ(wakes[2], 0);

    char buf[2048];
    seq_file m = {buf, sizeof(buf), 0, 0};
    sbitmap_queue_show(&sbq, &m);
    std::string text(buf, m.count);
    EXPECT_NE(text.find("wake_batch=8\nwake_index=4\nws_active=70\nws={\n"), std::string::npos) << text;
    // This is queue 2: it has no waiters, and no free was ever counted against it.
    EXPECT_NE(text.find("\t{.wait_cnt=8, .wait=inactive},\n"), std::string::npos) << text;
    EXPECT_NE(text.find("}\nround_robin=0\nmin_shallow_depth=4294967295\n"), std::string::npos) << text;

    for (unsigned q = 0; q < SBQ_WAIT_QUEUES; q++)
        for (auto& x : w[q])
            sbitmap_finish_wait(&sbq, &sbq.ws[q], &x);
    // The waiters of queue 2 were finished before; a second finish must not count again, or the
    // total would end at -10.
    EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
    sbitmap_queue_free(&sbq);
}

TEST(Sbitmap, ResizeAppliesDeferredClearsAndNeverOutgrowsTheWords)
{
    sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, 4, false, GFP_KERNEL, -1), 0);
    for (int i = 0; i < 64; i++)
        ASSERT_GE(__sbitmap_queue_get(&sbq), 0);
    sbitmap_queue_clear(&sbq, 3, 0);
    sbitmap_queue_resize(&sbq, 20);
    // 20 tags in words of 16 bits take two words, the second with 4 tags. The batch follows the
    // new depth: 20 / 8 = 2.
    EXPECT_EQ(sbq.sb.map_nr, 2u);
    EXPECT_EQ(sbq.sb.map[1].depth, 4u);
    EXPECT_FALSE(sbitmap_test_bit(&sbq.sb, 3));
    EXPECT_EQ(sbq.wake_batch, 2u);
    sbitmap_queue_resize(&sbq, 64);
    // The limit is 2 * 16 = 32. It comes from the current number of words and not from the four
    // the map began with, so a shrink cannot be undone by a later resize.
    EXPECT_EQ(sbq.sb.depth, 32u) << "growth is limited to the words still in use";
    sbitmap_queue_resize(&sbq, 10000);
    EXPECT_EQ(sbq.sb.depth, 32u);
    sbitmap_queue_free(&sbq);
}

}  // namespace

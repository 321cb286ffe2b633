// Bios through a multi-queue queue to the RAM disk and back: data round trips, the flush
// sequences of PREFLUSH and FUA, errors, busy returns and requeues, short (partial)
// completions, time-outs, deferred completion, tag exhaustion, and the plug.
#include "block_fixture.h"

#include <varnu/random.h>

namespace varnu::blktest {
namespace {

using MqIo = Ramdisk;

constexpr u32 WRITE = BIO_OP_WRITE;
constexpr u32 READ = BIO_OP_READ;

TEST_F(MqIo, WrittenDataReadsBackAndEachBioCompletesOnce)
{
    make();
    page_bio w(disk(), WRITE, 16, 8192, 'x');
    EXPECT_EQ(submit_bio_wait(w.b), 0);
    // Sector 16 is byte 8192 of the disk's memory, so the 8192-byte bio covers bytes 8192 to
    // 16383. The first and last of these must change, and byte 16384 must stay zero.
    EXPECT_EQ(mem[16 * 512], 'x');
    EXPECT_EQ(mem[16 * 512 + 8191], 'x');
    EXPECT_EQ(mem[16 * 512 + 8192], 0) << "no byte past the bio";

    page_bio r(disk(), READ, 16, 8192);
    (void)submit_bio(r.b);
    settle();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.status, BLK_STATUS_OK);
    // The bio spans two pages of 4096 bytes. Looking at the first byte of page 0 and the last byte
    // of page 1 shows that both segments were filled.
    EXPECT_EQ(r.data(0)[0], 'x');
    EXPECT_EQ(r.data(1)[4095], 'x');
}

TEST_F(MqIo, CompletionThroughTheBlockSoftirqEndsTheBioThere)
{
    config c;
    c.defer_completion = true;
    make(c);
    page_bio w(disk(), WRITE, 0, 4096, 'd');
    (void)submit_bio(w.b);
    // This check has to come before settle(), which lets the deferred part run. After it, a
    // deferred completion and an immediate one would look the same.
    EXPECT_FALSE(w.done) << "the driver signalled; the softirq ends it";
    settle();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.status, BLK_STATUS_OK);
    EXPECT_EQ(mem[0], 'd');
}

// What the driver sees for a write carrying PREFLUSH and FUA, by the device's cache flags.
struct flush_case {
    const char* name;
    bool write_cache;
    bool fua;
    u32 flags;
    std::vector<u32> seen;  // op_flags & (operation | PREFLUSH | FUA) per request
};

class FlushSequence : public Ramdisk, public ::testing::WithParamInterface<flush_case> {};

// The mask drops the other flag bits of a logged request, so that the vectors can be compared for
// exact equality.
constexpr u32 SEEN_MASK = BIO_OP_MASK | BIO_OPF_PREFLUSH | BIO_OPF_FUA;

TEST_P(FlushSequence, DriverSeesTheStepsItNeeds)
{
    const flush_case& fc = GetParam();
    config c;
    c.write_cache = fc.write_cache;
    c.fua = fc.fua;
    make(c);
    page_bio w(disk(), WRITE | fc.flags, 8, 4096, 'f');
    (void)submit_bio(w.b);
    settle();
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.status, BLK_STATUS_OK);
    std::vector<u32> seen;
    // The log is read in the order the requests reached the driver, so the comparison below checks
    // the order of the steps as well as their number.
    for (const log_entry& e : log())
        seen.push_back(e.op_flags & SEEN_MASK);
    EXPECT_EQ(seen, fc.seen);
    EXPECT_EQ(mem[8 * 512], 'f');
}

// A flush request reaches the driver with the PREFLUSH bit beside its operation. SEEN_MASK keeps
// both, so the expected value must hold both.
const u32 FLUSH = BIO_OP_FLUSH | BIO_OPF_PREFLUSH;

// With a cache but no FUA support, FUA is replaced by a flush after the data, and the write
// arrives without the FUA bit. With FUA support the write keeps the bit and the last flush goes
// away. Without a cache both flags are dropped, and the plain write is all that the driver sees.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlushSequence,
    ::testing::Values(
        flush_case{"PreflushFuaWithoutFua", true, false, BIO_OPF_PREFLUSH | BIO_OPF_FUA, {FLUSH, WRITE, FLUSH}},
        flush_case{"PreflushFuaWithFua", true, true, BIO_OPF_PREFLUSH | BIO_OPF_FUA, {FLUSH, WRITE | BIO_OPF_FUA}},
        flush_case{"FuaAloneWithoutFua", true, false, BIO_OPF_FUA, {WRITE, FLUSH}},
        flush_case{"PreflushWithoutCache", false, false, BIO_OPF_PREFLUSH | BIO_OPF_FUA, {WRITE}},
        flush_case{"PreflushAlone", true, false, BIO_OPF_PREFLUSH, {FLUSH, WRITE}}),
    [](const ::testing::TestParamInfo<flush_case>& p) { return std::string(p.param.name); });

TEST_F(MqIo, EmptyPreflushToADeviceWithoutCacheSucceedsWithoutReachingIt)
{
    make();
    page_bio f(disk(), WRITE | BIO_OPF_PREFLUSH, 0, 0);
    (void)submit_bio(f.b);
    // No settle() comes first: with no data to write and no cache to flush, the bio ends inside
    // submit_bio() itself.
    EXPECT_TRUE(f.done);
    EXPECT_EQ(f.status, BLK_STATUS_OK);
    EXPECT_EQ(rd->log_len, 0u);
}

// A write that fails must not be reported done by the flush after it: the data step's error
// ends the sequence.
TEST_F(MqIo, FailedDataStepEndsTheSequenceWithItsErrorAndNoPostFlush)
{
    config c;
    c.write_cache = true;
    make(c);
    // The range 8 to 8 matches the data step alone. The flush before it has no real sector, so it
    // passes and the sequence gets as far as the write.
    ramdisk_add_fault(rd, {8, 8, fault_kind::error, BLK_STATUS_MEDIUM, 0, 1});
    page_bio w(disk(), WRITE | BIO_OPF_PREFLUSH | BIO_OPF_FUA, 8, 4096, 'f');
    (void)submit_bio(w.b);
    settle();
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.status, BLK_STATUS_MEDIUM);
    // The log also counts requests that failed: entry 0 is the flush and entry 1 is the write that
    // ended with the medium error.
    ASSERT_EQ(rd->log_len, 2u) << "pre-flush and the data, no post-flush";
    EXPECT_EQ(rd->log[1].op_flags & BIO_OP_MASK, WRITE);
}

TEST_F(MqIo, FailedPreflushEndsTheRequestWithoutSendingItsData)
{
    config c;
    c.write_cache = true;
    make(c);
    // The flush request carries no sector: it starts at all ones.
    ramdisk_add_fault(rd, {~u64(0), ~u64(0), fault_kind::error, BLK_STATUS_IO, 0, 1});
    page_bio w(disk(), WRITE | BIO_OPF_PREFLUSH, 8, 4096, 'f');
    (void)submit_bio(w.b);
    settle();
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.status, BLK_STATUS_IO);
    // The single entry is the failed flush. Together with the untouched byte below, it shows that
    // the data step was never issued.
    EXPECT_EQ(rd->log_len, 1u);
    EXPECT_EQ(mem[8 * 512], 0);
}

TEST_F(MqIo, ErrorOfARequestReachesItsBioAndItsCaller)
{
    make();
    ramdisk_add_fault(rd, {32, 32, fault_kind::error, BLK_STATUS_TARGET, 0, -1});
    page_bio w(disk(), WRITE, 32, 4096, 'e');
    // The block status comes back to a waiting caller as a negative errno that depends on the
    // status, so a target error can be told from other failures.
    EXPECT_EQ(submit_bio_wait(w.b), -121);
}

TEST_F(MqIo, BusyDriverKeepsTheRequestAndRetriesItLater)
{
    make();
    // The last field limits the fault to two hits, so the third attempt succeeds. Sector 0 is the
    // start of the write below.
    ramdisk_add_fault(rd, {0, 0, fault_kind::busy, BLK_STATUS_RESOURCE, 0, 2});
    page_bio w(disk(), WRITE, 0, 4096, 'b');
    (void)submit_bio(w.b);
    EXPECT_FALSE(w.done);
    EXPECT_GT(q()->hctxs[0]->dispatch_busy, 0u) << "the busy average rose";
    // The delayed re-runs: let their time pass.
    for (int i = 0; i < 4 && !w.done; i++) {
        // Each round moves the clock two ticks, runs the expired timers and then settles the work
        // they queued. The limit of four rounds makes a lost retry fail at the assertion below
        // instead of looping for ever.
        jiffies += 2;
        timer_wheel_softirq(nullptr);
        settle();
    }
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.status, BLK_STATUS_OK);
    EXPECT_EQ(rd->log_len, 3u) << "two busy answers, then the write";
    EXPECT_EQ(mem[0], 'b');
}

// A short completion: the driver does part of the request and requeues the rest; the bio
// ends only when all of it is done, and ends once.
TEST_F(MqIo, ShortCompletionIsNotCountedWhole)
{
    make();
    ramdisk_add_fault(rd, {40, 40, fault_kind::short_completion, 0, 4096, 1});
    page_bio w(disk(), WRITE, 40, 8192, 's');
    (void)submit_bio(w.b);
    EXPECT_FALSE(w.done) << "half of the bio is still to do";
    settle();
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.status, BLK_STATUS_OK);
    ASSERT_EQ(rd->log_len, 2u);
    // The log holds the size as issued, so the first entry shows all 8192 bytes although only 4096
    // of them were completed. The rest then starts at sector 40 + 4096 / 512 = 48.
    EXPECT_EQ(rd->log[0].bytes, 8192u);
    EXPECT_EQ(rd->log[1].sector, 48u) << "the rest starts after the part done";
    EXPECT_EQ(rd->log[1].bytes, 4096u);
    EXPECT_EQ(mem[40 * 512 + 8191], 's');
}

TEST_F(MqIo, PartialCompletionWithAnErrorFailsOnlyTheBiosItCovered)
{
    make();
    page_bio a(disk(), WRITE, 64, 4096, 'a');
    page_bio b(disk(), WRITE, 72, 4096, 'b');
    blk_mq_alloc_args args = {q(), 0, 0, WRITE, nullptr, nullptr};
    request* rq = blk_mq_take_request(q(), a.b, &args);
    ASSERT_NE(rq, nullptr);
    // The request is put together by hand from two bios that touch: a covers sectors 64 to 71 and
    // b covers 72 to 79. The chain, the start sector and the length must agree, because the
    // partial completion below walks the bios by byte count.
    rq->bio_head = a.b;
    rq->bio_tail = b.b;
    a.b->next = b.b;
    rq->sector = 64;
    rq->data_len = 8192;
    rq->disk = disk();
    blk_mq_start_request(rq);

    // True means that the request still has bytes to do. The 4096 bytes cover exactly the first
    // bio, so that one ends with the error, and the request moves on by 8 sectors to 72 with b
    // left.
    EXPECT_TRUE(blk_update_request(rq, BLK_STATUS_IO, 4096));
    EXPECT_TRUE(a.done);
    EXPECT_EQ(a.status, BLK_STATUS_IO);
    EXPECT_FALSE(b.done);
    EXPECT_EQ(rq->data_len, 4096u);
    EXPECT_EQ(rq->sector, 72u);
    // Ending the rest with success must not bring back the earlier error: b gets the status of its
    // own part.
    blk_mq_end_request(rq, BLK_STATUS_OK);
    EXPECT_TRUE(b.done);
    EXPECT_EQ(b.status, BLK_STATUS_OK);
}

TEST_F(MqIo, StalledRequestTimesOutAndTheDriverEndsIt)
{
    make();
    ramdisk_add_fault(rd, {80, 80, fault_kind::stall, 0, 0, 1});
    page_bio w(disk(), WRITE, 80, 4096, 't');
    (void)submit_bio(w.b);
    ASSERT_FALSE(w.done);
    // The driver keeps a stalled request on its own list. Taking the first entry needs a list that
    // is not empty, and the assertion above stops the case if the write was completed instead.
    request* rq = list_first_entry(&rd->stalled, &request::queue_link);
    EXPECT_TRUE(timer_pending(&q()->timeout));
    // At 250 ticks a second, 1250 ticks are the 5 seconds, and rounding up to a whole second adds
    // at most 250 more.
    EXPECT_LE(q()->timeout.expires - jiffies, 1250u + 250u) << "at most 5 s ahead, whole seconds";

    // Before the deadline the walk only re-arms the timer.
    q()->timeout_work.func(&q()->timeout_work);
    EXPECT_EQ(rd->timeouts, 0u);
    // Reaching the deadline is enough for a request to expire; the clock need not pass it. The
    // work function is called directly, so the case does not depend on the queue timer going off.
    jiffies = rq->deadline;
    q()->timeout_work.func(&q()->timeout_work);
    EXPECT_EQ(rd->timeouts, 1u);
    settle();
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.status, BLK_STATUS_TIMEOUT);
}

// The queue timer's candidate is the earlier of the deadline and 1250 ticks from now, rounded
// up to a whole second (250 ticks; an exact second goes to the next); a pending timer moves
// only to a candidate at least 125 ticks earlier.
TEST_F(MqIo, StartingARequestArmsTheQueueTimerAtTheEarlierRoundedCandidate)
{
    make();
    // A whole second ahead of the clock: the clock only moves forward, since the timer wheel
    // behind the other cases of the binary has run up to where it is.
    const unsigned long NOW = (jiffies / 250 + 1) * 250;
    // NOW is a multiple of 250, which makes the rounding easy to follow. A timeout of 100 gives
    // NOW + 100, rounded to NOW + 250. A timeout of 7500 is cut to NOW + 1250, already a whole
    // second, and so goes to NOW + 1500. With a timer pending at NOW + 1300, a timeout of 1000
    // gives the candidate NOW + 1250, only 50 ticks earlier, and the timer stays.
    const struct {
        const char* what;
        u32 timeout;
        unsigned long pending;  // the timer's expiry before the start, or 0 when not pending
        unsigned long expiry;
    } cases[] = {
        {"short deadline, idle timer", 100, 0, NOW + 250},
        {"deadline on a second", 250, 0, NOW + 500},
        {"deadline just under the cap", 1249, 0, NOW + 1250},
        {"deadline past the cap", 7500, 0, NOW + 1500},
        {"much earlier than the pending timer", 100, NOW + 1500, NOW + 250},
        {"less than half a second earlier", 1000, NOW + 1300, NOW + 1300},
        {"later than the pending timer", 7500, NOW + 500, NOW + 500},
    };
    for (const auto& c : cases) {
        // Every case starts from the same clock and an idle timer. Otherwise the timer armed by
        // the case before would count as pending and could keep its old expiry.
        jiffies = NOW;
        (void)del_timer_sync(&q()->timeout);
        if (c.pending)
            (void)mod_timer(&q()->timeout, c.pending);
        request* rq = blk_mq_alloc_request(q(), READ, 0);
        ASSERT_FALSE(IS_ERR(rq)) << c.what;
        // The timeout has to be set before the start, which computes the deadline from it. The
        // request is never handed to the driver; ending it below gives its tag back for the next
        // case.
        rq->timeout = c.timeout;
        blk_mq_start_request(rq);
        EXPECT_EQ(rq->deadline, NOW + c.timeout) << c.what;
        EXPECT_TRUE(timer_pending(&q()->timeout)) << c.what;
        EXPECT_EQ(q()->timeout.expires, c.expiry) << c.what;
        blk_mq_end_request(rq, BLK_STATUS_OK);
    }
    (void)del_timer_sync(&q()->timeout);
}

TEST_F(MqIo, TimeOutThatResetsGetsANewDeadlineAndIsNotExaminedTwice)
{
    config c;
    c.timeout_resets = true;
    make(c);
    ramdisk_add_fault(rd, {88, 88, fault_kind::stall, 0, 0, 1});
    page_bio w(disk(), WRITE, 88, 4096, 't');
    (void)submit_bio(w.b);
    request* rq = list_first_entry(&rd->stalled, &request::queue_link);
    // The time-out handling writes a new deadline into the request, so the old one is saved first.
    unsigned long first_deadline = rq->deadline;
    jiffies = first_deadline;
    q()->timeout_work.func(&q()->timeout_work);
    EXPECT_EQ(rd->timeouts, 1u);
    // The mark must be cleared again, or the request could not be told from one whose time-out is
    // still being handled.
    EXPECT_FALSE(rq->internal_flags & RQ_TIMED_OUT);
    EXPECT_EQ(rq->deadline, jiffies + q()->rq_timeout);
    // The clock has not moved since the first walk, so only the new deadline keeps this second
    // walk from reporting the request again.
    q()->timeout_work.func(&q()->timeout_work);
    EXPECT_EQ(rd->timeouts, 1u) << "not expired again before its new deadline";
    // The request is still held by the driver after the reset. It has to be finished here so that
    // the bio ends before its page_bio goes out of scope.
    EXPECT_EQ(ramdisk_finish_stalled(rd, BLK_STATUS_OK), 1u);
    EXPECT_TRUE(w.done);
}

TEST_F(MqIo, NowaitBioEndsWithTryAgainWhenNoTagIsFree)
{
    config c;
    c.queue_depth = 2;
    make(c);
    // The range covers both writes below, and the limit of two stalls each of them. Together they
    // hold both tags of the queue.
    ramdisk_add_fault(rd, {0, 200, fault_kind::stall, 0, 0, 2});
    page_bio a(disk(), WRITE, 0, 4096, 'a');
    page_bio b(disk(), WRITE, 8, 4096, 'b');
    (void)submit_bio(a.b);
    (void)submit_bio(b.b);
    page_bio n(disk(), WRITE | BIO_OPF_NOWAIT, 16, 4096, 'n');
    // The bio never got a request, so there is no tag for a cookie to name. It has already ended
    // when submit_bio() returns.
    EXPECT_EQ(submit_bio(n.b), MQ_COOKIE_NONE);
    EXPECT_TRUE(n.done);
    EXPECT_EQ(n.status, BLK_STATUS_TRY_AGAIN);
    EXPECT_TRUE(IS_ERR(blk_mq_alloc_request(q(), WRITE, MQ_ALLOC_NOWAIT)));
    EXPECT_EQ(PTR_ERR(blk_mq_alloc_request(q(), WRITE, MQ_ALLOC_NOWAIT)), -EWOULDBLOCK);
    EXPECT_EQ(ramdisk_finish_stalled(rd, BLK_STATUS_OK), 2u);
    request* rq = blk_mq_alloc_request(q(), WRITE, MQ_ALLOC_NOWAIT);
    ASSERT_FALSE(IS_ERR(rq)) << "a tag is free again";
    // A new request carries no position yet: its sector is all ones and its length zero until a
    // bio or a mapping fills it in.
    EXPECT_EQ(rq->sector, ~u64(0));
    EXPECT_EQ(rq->data_len, 0u);
    blk_mq_free_request(rq);
}

TEST_F(MqIo, AllocOnAChosenContextNeedsNowaitAndAValidIndex)
{
    make();
    EXPECT_EQ(PTR_ERR(blk_mq_alloc_request_hctx(q(), WRITE, 0, 0)), -EINVAL);
    // Valid indexes run from 0 to nr_hw_queues - 1, so the count itself is the first one out of
    // range. The call above fails earlier, for the missing nowait flag, although its index is
    // valid.
    EXPECT_EQ(PTR_ERR(blk_mq_alloc_request_hctx(q(), WRITE, MQ_ALLOC_NOWAIT, q()->nr_hw_queues)), -EIO);
    request* rq = blk_mq_alloc_request_hctx(q(), WRITE, MQ_ALLOC_NOWAIT, 0);
    ASSERT_FALSE(IS_ERR(rq));
    blk_mq_free_request(rq);
}

// Reserved tags are apart from the others: the ordinary ones run out first without touching
// them, and a reserved request cannot take an ordinary tag when the reserved ones are gone.
TEST_F(MqIo, ReservedTagsAreKeptApartFromTheOthers)
{
    config c;
    c.queue_depth = 4;
    c.reserved_tags = 1;
    make(c);
    std::vector<request*> taken;
    // A depth of 4 with 1 reserved tag leaves three ordinary ones, tags 1 to 3. The loop takes
    // them all, and tag 0 remains for the reserved request.
    for (int i = 0; i < 3; i++) {
        request* rq = blk_mq_alloc_request(q(), WRITE, MQ_ALLOC_NOWAIT);
        ASSERT_FALSE(IS_ERR(rq)) << "ordinary tag " << i;
        EXPECT_GE(rq->tag, 1) << "tags below the reserved count are the reserved ones";
        taken.push_back(rq);
    }
    EXPECT_EQ(PTR_ERR(blk_mq_alloc_request(q(), WRITE, MQ_ALLOC_NOWAIT)), -EWOULDBLOCK);
    request* reserved = blk_mq_alloc_request(q(), WRITE, MQ_ALLOC_NOWAIT | MQ_ALLOC_RESERVED);
    ASSERT_FALSE(IS_ERR(reserved));
    EXPECT_EQ(reserved->tag, 0);
    EXPECT_EQ(PTR_ERR(blk_mq_alloc_request(q(), WRITE, MQ_ALLOC_NOWAIT | MQ_ALLOC_RESERVED)), -EWOULDBLOCK);
    // The tag is read before the free, because the request may be given out again afterwards and
    // its fields are then no longer the caller's.
    const int freed = taken[1]->tag;
    blk_mq_free_request(taken[1]);
    request* again = blk_mq_alloc_request(q(), WRITE, MQ_ALLOC_NOWAIT);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(again->tag, freed) << "the freed tag is the only ordinary one";
    // The new request takes the place of the freed one, so that the loop below frees each held
    // request exactly once.
    taken[1] = again;
    for (request* rq : taken)
        blk_mq_free_request(rq);
    blk_mq_free_request(reserved);
}

// Two queues on one tag set share its tags fairly: once both are active, each holds at most
// half of the depth.
TEST_F(MqIo, QueuesOfOneTagSetShareItsTagsFairly)
{
    make();
    request_queue* other = blk_mq_init_queue(&rd->set);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_TRUE(q()->hctxs[0]->flags & MQ_SET_TAG_SHARED);
    // Holding a request makes the second queue active. This comes before the loop, since the fair
    // share depends on the number of active queues.
    request* theirs = blk_mq_alloc_request(other, WRITE, MQ_ALLOC_NOWAIT);
    ASSERT_FALSE(IS_ERR(theirs));
    std::vector<request*> mine;
    // The loop tries for the whole depth and stops at the first refusal, which comes after 16 / 2
    // = 8 requests although more tags are free.
    for (int i = 0; i < 16; i++) {
        request* rq = blk_mq_alloc_request(q(), WRITE, MQ_ALLOC_NOWAIT);
        if (IS_ERR(rq))
            break;
        mine.push_back(rq);
    }
    EXPECT_EQ(mine.size(), 8u) << "half of 16 with two active queues";
    for (request* rq : mine)
        blk_mq_free_request(rq);
    // The request goes back before the cleanup, which waits for the queue's outstanding requests
    // to finish.
    blk_mq_free_request(theirs);
    blk_cleanup_queue(other);
    EXPECT_FALSE(q()->hctxs[0]->flags & MQ_SET_TAG_SHARED) << "alone again";
}

TEST_F(MqIo, PluggedWritesMergeAndReachTheDriverAtTheFinish)
{
    make();
    std::vector<std::unique_ptr<page_bio>> bios;
    blk_plug plug;
    blk_start_plug(&plug);
    for (int i = 0; i < 4; i++) {
        // A bio of 4096 bytes is 8 sectors long, so bio i starts at sector 8 * i, just where the
        // one before it ends. Each has its own fill character, which lets the last check find the
        // fourth bio's data at byte 12288.
        bios.push_back(std::make_unique<page_bio>(disk(), WRITE, 8 * i, 4096, char('0' + i)));
        (void)submit_bio(bios.back()->b);
    }
    EXPECT_EQ(rd->log_len, 0u) << "held in the plug";
    EXPECT_EQ(plug.rq_count, 1u) << "adjacent bios merged into one request";
    blk_finish_plug(&plug);
    settle();
    ASSERT_EQ(rd->log_len, 1u);
    EXPECT_EQ(rd->log[0].bytes, 4u * 4096);
    for (auto& b : bios)
        EXPECT_TRUE(b->done);
    EXPECT_EQ(mem[3 * 4096], '3');
}

TEST_F(MqIo, SeventeenthPlugRequestOrOneBehindALargeOneFlushesThePlugFirst)
{
    // Plugged requests hold their tags: the depth leaves room for all of them.
    config c;
    c.queue_depth = 64;
    // The vector below keeps every bio and its pages alive until the plug is finished and the
    // requests have ended.
    make(c);
    // A 128 KiB bio stays one request (the default limit of 255 sectors would split it).
    blk_queue_max_hw_sectors(q(), 1024);
    std::vector<std::unique_ptr<page_bio>> bios;
    blk_plug plug;
    blk_start_plug(&plug);
    // Every other sector range: nothing merges.
    for (int i = 0; i < 16; i++) {
        // Each write covers 8 sectors and the next starts 16 further on. The gap of 8 keeps them
        // from merging, so that 16 bios make 16 requests.
        bios.push_back(std::make_unique<page_bio>(disk(), WRITE, 16 * i, 4096, 'p'));
        (void)submit_bio(bios.back()->b);
    }
    EXPECT_EQ(plug.rq_count, 16u);
    // The plug is full at 16 requests. This one, at sector 256, causes the flush and is then
    // plugged itself, which leaves a count of 1.
    bios.push_back(std::make_unique<page_bio>(disk(), WRITE, 16 * 16, 4096, 'p'));
    (void)submit_bio(bios.back()->b);
    EXPECT_EQ(plug.rq_count, 1u) << "the 16 went out first";
    // The large write joins the request already in the plug. The next bio finds 131072 bytes in
    // the request before it, so both go out first and it is left alone.
    bios.push_back(std::make_unique<page_bio>(disk(), WRITE, 1024, 131072, 'L'));
    (void)submit_bio(bios.back()->b);
    bios.push_back(std::make_unique<page_bio>(disk(), WRITE, 16 * 18, 4096, 'p'));
    (void)submit_bio(bios.back()->b);
    EXPECT_EQ(plug.rq_count, 1u) << "behind a request of 128 KiB the plug is flushed";
    blk_finish_plug(&plug);
    settle();
    for (auto& b : bios)
        EXPECT_TRUE(b->done);
}

TEST_F(MqIo, FreezeNeedsAsManyUnfreezesAndWarnsOnTheExtraOne)
{
    make();
    blk_mq_freeze_queue(q());
    blk_mq_freeze_queue(q());
    // Without the nowait flag the entry would sleep until the queue is unfrozen, and here nobody
    // else could do that.
    EXPECT_EQ(blk_queue_enter_usage(q(), MQ_ALLOC_NOWAIT), -EBUSY);
    blk_mq_unfreeze_queue(q());
    // Freezes are counted: after two freezes and one unfreeze, the queue is still closed.
    EXPECT_EQ(blk_queue_enter_usage(q(), MQ_ALLOC_NOWAIT), -EBUSY);
    blk_mq_unfreeze_queue(q());
    // A successful entry takes a usage reference, which the exit below must give back, or a later
    // freeze would wait for it.
    ASSERT_EQ(blk_queue_enter_usage(q(), MQ_ALLOC_NOWAIT), 0);
    blk_queue_exit_usage(q());
    std::string console;
    {
        host::console_capture cap(&console);
        // The unfreeze without a freeze runs inside the inner scope, so that the capture has ended
        // before its text is searched.
        blk_mq_unfreeze_queue(q());
    }
    EXPECT_NE(console.find("WARNING"), std::string::npos);
    ASSERT_EQ(blk_queue_enter_usage(q(), MQ_ALLOC_NOWAIT), 0) << "still open";
    blk_queue_exit_usage(q());
}

TEST_F(MqIo, QuiescedQueueTakesBiosButDispatchesOnlyAfterUnquiesce)
{
    make();
    blk_mq_quiesce_queue(q());
    page_bio w(disk(), WRITE, 0, 4096, 'q');
    (void)submit_bio(w.b);
    // Settling here gives the queue every chance to run, so the empty log shows that it is really
    // held back and not merely late.
    settle();
    EXPECT_FALSE(w.done);
    EXPECT_EQ(rd->log_len, 0u);
    blk_mq_unquiesce_queue(q());
    settle();
    EXPECT_TRUE(w.done);
}

TEST_F(MqIo, StoppedContextIsNotRunUntilStarted)
{
    make();
    blk_mq_stop_hw_queues(q());
    EXPECT_TRUE(blk_mq_queue_stopped(q()));
    page_bio w(disk(), WRITE, 0, 4096, 's');
    (void)submit_bio(w.b);
    settle();
    EXPECT_FALSE(w.done);
    blk_mq_start_stopped_hw_queues(q(), false);
    settle();
    EXPECT_TRUE(w.done);
    EXPECT_FALSE(blk_mq_queue_stopped(q()));
}

TEST_F(MqIo, DyingQueueRefusesEntryAndEndsBiosWithAnIoError)
{
    make();
    blk_set_queue_dying(q());
    // With no flags the call is allowed to wait. An immediate -ENODEV shows that a dying queue
    // refuses entry and does not treat it like a freeze, which may end.
    EXPECT_EQ(blk_queue_enter_usage(q(), 0), -ENODEV);
    page_bio w(disk(), WRITE, 0, 4096, 'x');
    (void)submit_bio(w.b);
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.status, BLK_STATUS_IO);
}

TEST_F(MqIo, PollOfNoCookieOrOfAQueueWithoutPollingFindsNothing)
{
    make();
    EXPECT_EQ(blk_poll(q(), MQ_COOKIE_NONE, true), 0);
    // Zero is a possible cookie, for tag 0 of queue 0, so this answer comes from the queue's lack
    // of polling and not from the cookie.
    EXPECT_EQ(blk_poll(q(), 0, true), 0) << "the queue has no poll queues";
}

TEST_F(MqIo, CookieNamesTheDriverTagAndQueueOfADirectIssue)
{
    make();
    page_bio w(disk(), WRITE, 0, 4096, 'c');
    blk_cookie_t cookie = submit_bio(w.b);
    EXPECT_TRUE(w.done);
    EXPECT_NE(cookie, MQ_COOKIE_NONE);
    // The upper 16 bits hold the number of the hardware queue, and the lower 16 bits the driver
    // tag, which is below the queue depth. The bio is already done here, yet the cookie still
    // names the tag it used.
    EXPECT_EQ(cookie >> 16, 0u);
    EXPECT_LT(cookie & 0xffff, cfg.queue_depth);
}

// The queue's "add_random" flag decides whether its completions are timed events of the disk.
class AddRandom : public Ramdisk, public ::testing::WithParamInterface<bool> {};

TEST_P(AddRandom, CompletionsFeedTheDisksTimingStateOnlyWhereTheQueueAllowsIt)
{
    const bool add_random = GetParam();
    make();
    timer_rand_state* state = disk()->entropy_state;
    ASSERT_NE(state, nullptr);
    // The flag is written in both cases, so the result does not depend on the queue's default.
    if (add_random)
        blk_queue_flag_set(QF_ADD_RANDOM, q());
    else
        blk_queue_flag_clear(QF_ADD_RANDOM, q());
    const long before = state->last_time;
    // Moving the clock separates the new time from the saved one. Without it, an event at the same
    // jiffy could look like no event at all.
    jiffies += 7;
    page_bio w(disk(), WRITE, 0, 4096, 'r');
    EXPECT_EQ(submit_bio_wait(w.b), 0);
    // A timed event sets the state's time to the jiffy it came at.
    EXPECT_EQ(state->last_time, add_random ? long(jiffies) : before);
}

INSTANTIATE_TEST_SUITE_P(Flag, AddRandom, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "set" : "clear"; });

}  // namespace
}  // namespace varnu::blktest

// Splitting bios to a queue's limits, the merge rules between bios and requests, request
// merges, and mapping a request for DMA.
#include "block_fixture.h"

#include <varnu/elevator.h>
#include <varnu/scatterlist.h>

namespace varnu::blktest {
namespace {

// One vector of a case's bio. The page index counts from the start of a 16-page block, and len may
// pass the end of its page: {0, 8192, 0} covers pages 0 and 1, which is valid because the block is
// contiguous.
struct piece {
    unsigned page;  // index into the case's pages
    unsigned len;
    unsigned offset;
};

// Bios over pages of one contiguous block (so that adjacency is what a case says).
struct Pages {
    struct page* block = nullptr;
    std::vector<bio*> bios;
    Pages()
    {
        // Members are built before SetUp: the page arena must be the fixture's already.
        block_host_setup();
        // Order 4 gives 16 pages in one run, so page indexes 0 to 15 are valid and neighbouring
        // indexes are physically adjacent.
        block = alloc_pages(GFP_KERNEL, 4);
    }
    ~Pages()
    {
        // The bios are put before the pages they point into are freed. As a fixture member this
        // runs after TearDown, so no request or pending list may still use a bio by then.
        for (bio* b : bios)
            bio_put(b);
        __free_pages(block, 4);
    }
    // A bio of the given pieces (each appended as its own vector), with room for 128.
    bio* make(gendisk* disk, u32 op, u64 sector, std::initializer_list<piece> pieces)
    {
        bio* b = bio_alloc_bioset(GFP_KERNEL, 128, &fs_bio_set);
        b->disk = disk;
        b->op_flags = op;
        b->iter.sector = sector;
        for (const piece& p : pieces)
            __bio_add_page(b, block + p.page, p.len, p.offset);
        // The bio now belongs to this object, which puts it at destruction; a case must not put it
        // as well.
        bios.push_back(b);
        return b;
    }
    // A bio without vectors, for operations that name a range and carry no data. Its length exists
    // only in iter.size, in bytes, so 8 sectors become 4096.
    bio* range(gendisk* disk, u32 op, u64 sector, unsigned sectors)
    {
        bio* b = bio_alloc_bioset(GFP_KERNEL, 0, &fs_bio_set);
        b->disk = disk;
        b->op_flags = op;
        b->iter.sector = sector;
        b->iter.size = sectors << 9;
        bios.push_back(b);
        return b;
    }
};

// Runs the splitter as if from inside a submission. The remainder, which the splitter resubmits,
// then lands on pending[0], where split() collects it instead of a driver receiving it.
struct Split : Ramdisk {
    Pages pages;
    bio_list pending[2];
    void SetUp() override
    {
        Ramdisk::SetUp();
        make();
        bio_list_reset(&pending[0]);
        bio_list_reset(&pending[1]);
        // Inside a submission: the remainder of a split only joins the pending list.
        current->pending_bios = pending;
    }
    void TearDown() override
    {
        // The lists are members of this fixture while current outlives it, so the pointer must be
        // gone before the fixture is destroyed.
        current->pending_bios = nullptr;
        Ramdisk::TearDown();
    }
    // Splits and reports (front sectors, front segments, remainder sectors or 0).
    std::tuple<unsigned, unsigned, unsigned> split(bio* b)
    {
        unsigned segs = 0;
        // The splitter replaces front with a new bio when it cuts, and b itself becomes the
        // remainder. Without a cut, front stays b and the pending list stays empty.
        bio* front = b;
        blk_queue_split_count(q(), &front, &segs);
        bio* rest = bio_list_take(&pending[0]);
        unsigned rest_sectors = rest ? bio_sector_count(rest) : 0;
        // Read before the front piece is put below, since that may free it.
        unsigned front_sectors = bio_sector_count(front);
        if (rest) {
            EXPECT_EQ(rest, b);
            EXPECT_TRUE(bio_state_test(rest, BIO_STATE_QUEUE_ENTERED));
            EXPECT_TRUE(front->op_flags & BIO_OPF_NOMERGE);
            EXPECT_TRUE(bio_state_test(rest, BIO_STATE_CHAINED)) << "the front piece completes into it";
            // The front piece is never submitted, so it will never complete into the remainder.
            // Dropping it means the chain it left on b must be undone by hand: the count goes back
            // to 1 and the chained flag is cleared, leaving b an ordinary bio for Pages to put.
            bio_put(front);
            atomic_set(&rest->remaining, 1);
            bio_state_clear(rest, BIO_STATE_CHAINED);
        }
        return {front_sectors, segs, rest_sectors};
    }
};

// The limit is 255 sectors. With 4 KiB blocks a cut must fall on a multiple of 8 sectors, and 255
// = 31 * 8 + 7, so the front piece takes 31 pages, or 248 sectors.
TEST_F(Split, ReadIsCutAtTheLargestRequestRoundedToTheLogicalBlock)
{
    blk_queue_logical_block_size(q(), 4096);
    bio* b = pages.make(disk(), BIO_OP_READ, 0, {});
    for (unsigned i = 0; i < 16; i++)
        for (unsigned j = 0; j < 8; j++)
            __bio_add_page(b, pages.block + i, 512, j * 512);
    // 64 KiB of 512-byte vectors: 128 sectors, no split yet.
    EXPECT_EQ(std::get<2>(split(b)), 0u);
    bio* big = bio_alloc_bioset(GFP_KERNEL, 128, &fs_bio_set);
    // Allocated without make(), so it has to be handed to Pages here to be put at the end.
    pages.bios.push_back(big);
    big->disk = disk();
    big->iter.sector = 0;
    // 128 vectors of 4 KiB are 1024 sectors. The block has just 16 pages, so they are used over
    // and over; the splitter looks at lengths and addresses, not at the contents.
    for (unsigned i = 0; i < 128; i++)
        __bio_add_page(big, pages.block + (i % 16), 4096, 0);
    auto [front, segs, rest] = split(big);
    EXPECT_EQ(front, 248u) << "255 rounded down to 4 KiB blocks";
    EXPECT_EQ(segs, 31u);
    EXPECT_EQ(rest, 1024u - 248);
}

// One queue limit with a bio that runs into it. The limit is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct limit_case {
    const char* name;
    void (*limit)(request_queue* q);
    u64 sector;
    std::vector<piece> pieces;
    unsigned front;  // sectors of the front piece (all when no split)
    unsigned segs;
    bool split;
};

class SplitAt : public Split, public ::testing::WithParamInterface<limit_case> {};

TEST_P(SplitAt, EveryQueueLimit)
{
    const limit_case& c = GetParam();
    // The queue is made anew in SetUp for each case, so the limit set here is the one change from
    // the fixture's defaults.
    c.limit(q());
    bio* b = pages.make(disk(), BIO_OP_WRITE, c.sector, {});
    for (const piece& p : c.pieces)
        __bio_add_page(b, pages.block + p.page, p.len, p.offset);
    auto [front, segs, rest] = split(b);
    EXPECT_EQ(front, c.front);
    EXPECT_EQ(segs, c.segs);
    EXPECT_EQ(rest != 0, c.split);
}

// Each bio is built so that the named limit decides the cut. ChunkBoundary starts at sector 40 in
// a 64-sector chunk, leaving 24 sectors, or three pages. VirtualBoundaryGap cuts after 8 sectors
// because the second vector starts 512 bytes into its page. MaxSectors stops after two pages of 8
// sectors. FitsWhole counts two segments although its pages are adjacent: vectors are not joined
// while counting.
INSTANTIATE_TEST_SUITE_P(
    Limits, SplitAt,
    ::testing::Values(
        limit_case{"ChunkBoundary", [](request_queue* q) { blk_queue_chunk_sectors(q, 64); }, 40,
                   {{0, 4096, 0}, {1, 4096, 0}, {2, 4096, 0}, {3, 4096, 0}}, 24, 3, true},
        limit_case{"MaxSegments", [](request_queue* q) { blk_queue_max_segments(q, 2); }, 0,
                   {{0, 4096, 0}, {2, 4096, 0}, {4, 4096, 0}}, 16, 2, true},
        limit_case{"MaxSegmentSizeCutsAMultiPageSegment",
                   [](request_queue* q) {
                       // The single 8 KiB vector needs two segments of at most 4 KiB. With one
                       // segment allowed, the cut falls inside the vector, after 8 sectors.
                       blk_queue_max_segment_size(q, 4096);
                       blk_queue_max_segments(q, 1);
                   },
                   0, {{0, 8192, 0}}, 8, 1, true},
        // 2 KiB to 6 KiB of the block is one segment; the next vector's segment ends at the
        // 8 KiB window after 2 KiB, and a third segment is not allowed.
        limit_case{"SegmentBoundaryWindow",
                   [](request_queue* q) {
                       // The mask 0x1fff makes windows of 8 KiB. The second vector covers 6 KiB to
                       // 14 KiB of the block, so its first segment is the 2 KiB up to the window's
                       // end. Together with the 4 KiB of the first vector that is 6 KiB, or 12
                       // sectors.
                       blk_queue_segment_boundary(q, 0x1fff);
                       // The window alone would merely raise the segment count to three; this cap
                       // is what turns it into a split.
                       blk_queue_max_segments(q, 2);
                   },
                   0, {{0, 4096, 2048}, {1, 8192, 2048}}, 12, 2, true},
        limit_case{"VirtualBoundaryGap", [](request_queue* q) { blk_queue_virt_boundary(q, 4095); }, 0,
                   {{0, 4096, 0}, {2, 2048, 512}}, 8, 1, true},
        limit_case{"MaxSectors", [](request_queue* q) { blk_queue_max_hw_sectors(q, 16); }, 0,
                   {{0, 4096, 0}, {2, 4096, 0}, {4, 4096, 0}}, 16, 2, true},
        limit_case{"FitsWhole", [](request_queue* q) {}, 0, {{0, 4096, 0}, {1, 4096, 0}}, 16, 2, false}),
    [](const ::testing::TestParamInfo<limit_case>& p) { return std::string(p.param.name); });

// A full-size cut would end at 5 + 64 = 69, which is 5 sectors past a multiple of 8. The front
// piece gives those up and takes 59, so that the remainder starts at sector 64.
TEST_F(Split, DiscardIsCutSoThatTheNextPieceStartsOnTheGranularity)
{
    blk_queue_flag_set(QF_DISCARD, q());
    // The granularity is in bytes while the discard maximum below is in sectors.
    q()->limits.discard_granularity = 8 * 512;
    blk_queue_max_discard_sectors(q(), 64);
    auto [front, segs, rest] = split(pages.range(disk(), BIO_OP_DISCARD, 5, 1000));
    EXPECT_EQ(front, 59u);
    EXPECT_EQ(segs, 1u);
    EXPECT_EQ(rest, 1000u - 59);
}

TEST_F(Split, WriteZeroesAndWriteSameAreCutAtTheirMaxima)
{
    blk_queue_max_write_zeroes_sectors(q(), 16);
    auto [front, segs, rest] = split(pages.range(disk(), BIO_OP_WRITE_ZEROES, 0, 40));
    EXPECT_EQ(front, 16u);
    // Write-zeroes carries no data pages, so a piece has no segments to map.
    EXPECT_EQ(segs, 0u);
    EXPECT_EQ(rest, 24u);
    blk_queue_max_write_same_sectors(q(), 8);
    bio* same = pages.make(disk(), BIO_OP_WRITE_SAME, 0, {{0, 512, 0}});
    // The one 512-byte vector stands for the block to repeat, while iter.size holds the whole
    // range of 32 sectors. The sizes differ on purpose, and each piece after the cut still has a
    // single segment.
    same->iter.size = 32 * 512;
    auto [sf, ss, sr] = split(same);
    EXPECT_EQ(sf, 8u);
    EXPECT_EQ(ss, 1u);
    EXPECT_EQ(sr, 24u);
}

// ---- merges ----

struct Merge : Ramdisk {
    Pages pages;
    std::vector<request*> rqs;
    void SetUp() override
    {
        Ramdisk::SetUp();
        make();
    }
    void TearDown() override
    {
        // The bios are detached first because Pages owns and puts them later. The requests have to
        // go back before the base TearDown takes the queue away.
        for (request* rq : rqs) {
            rq->bio_head = rq->bio_tail = nullptr;
            blk_mq_free_request(rq);
        }
        Ramdisk::TearDown();
    }
    // Builds a request around one bio without submitting it. The segment count is taken on trust
    // from the caller, so it has to match the bio's vectors for the limit checks to mean anything.
    // TearDown frees the request.
    request* request_of(bio* b, unsigned segs)
    {
        blk_mq_alloc_args a = {q(), 0, 0, b->op_flags, nullptr, nullptr};
        request* rq = blk_mq_take_request(q(), b, &a);
        EXPECT_NE(rq, nullptr);
        rq->sector = b->iter.sector;
        rq->data_len = b->iter.size;
        rq->phys_segments = u16(segs);
        rq->bio_head = rq->bio_tail = b;
        rq->disk = b->disk;
        rqs.push_back(rq);
        return rq;
    }
};

// The request covers sectors 8 to 15. The back bio starts at 16 and the front bio ends at 8, so
// the result runs from sector 0 over 24 sectors. Each merge adds the segment count passed to it,
// giving 1 + 1 + 1.
TEST_F(Merge, BackAndFrontMergesGrowTheRequest)
{
    request* rq = request_of(pages.make(disk(), BIO_OP_WRITE, 8, {{1, 4096, 0}}), 1);
    bio* back = pages.make(disk(), BIO_OP_WRITE, 16, {{2, 4096, 0}});
    bio* front = pages.make(disk(), BIO_OP_WRITE, 0, {{8, 4096, 0}});
    ASSERT_TRUE(rq_merge_ok(rq, back));
    EXPECT_EQ(rq_merge_kind(rq, back), elv_merge_kind::back);
    EXPECT_TRUE(rq_attempt_back_merge(rq, back, 1));
    EXPECT_EQ(rq_merge_kind(rq, front), elv_merge_kind::front);
    EXPECT_TRUE(rq_attempt_front_merge(rq, front, 1));
    EXPECT_EQ(rq->sector, 0u);
    EXPECT_EQ(rq->data_len, 3u * 4096);
    EXPECT_EQ(rq->phys_segments, 3);
    EXPECT_EQ(rq->bio_head, front);
    EXPECT_EQ(rq->bio_tail, back);
}

TEST_F(Merge, AttributesThatDifferKeepABioOut)
{
    // The request ends at sector 16, where all three bios start, so position allows each merge and
    // just the operation, the FUA flag or the priority stands against it.
    request* rq = request_of(pages.make(disk(), BIO_OP_WRITE, 8, {{1, 4096, 0}}), 1);
    bio* read = pages.make(disk(), BIO_OP_READ, 16, {{2, 4096, 0}});
    bio* fua = pages.make(disk(), BIO_OP_WRITE | BIO_OPF_FUA, 16, {{2, 4096, 0}});
    bio* prio = pages.make(disk(), BIO_OP_WRITE, 16, {{2, 4096, 0}});
    prio->io_priority = 0x4004;
    EXPECT_FALSE(rq_merge_ok(rq, read));
    EXPECT_FALSE(rq_merge_ok(rq, fua));
    EXPECT_FALSE(rq_merge_ok(rq, prio));
    elv_merge_kind none = elv_merge_kind::none;
    request* found = nullptr;
    EXPECT_EQ(elv_merge(q(), &found, fua), none) << "FUA never merges";
}

// The request's 7 sectors end at 15, where the next bio starts, and the seam has no gap: 512 +
// 3584 reaches the page's end and the next vector starts at offset 0. The refusal comes from the
// first bio's own offset of 512.
TEST_F(Merge, VirtualBoundaryOffsetOfTheFirstBioRefusesBackMerges)
{
    blk_queue_virt_boundary(q(), 4095);
    request* rq = request_of(pages.make(disk(), BIO_OP_WRITE, 8, {{1, 3584, 512}}), 1);
    bio* next = pages.make(disk(), BIO_OP_WRITE, 15, {{3, 4096, 0}});
    EXPECT_FALSE(rq_attempt_back_merge(rq, next, 1));
    EXPECT_EQ(rq->data_len, 3584u);
}

TEST_F(Merge, RequestAtItsSegmentLimitRefusesAndStopsTakingMerges)
{
    blk_queue_max_segments(q(), 2);
    request* rq = request_of(pages.make(disk(), BIO_OP_WRITE, 0, {{0, 4096, 0}, {2, 4096, 0}}), 2);
    // Set by hand to show that a refused merge also drops the queue's hint to a request that can
    // grow no further.
    q()->last_merge = rq;
    bio* next = pages.make(disk(), BIO_OP_WRITE, 16, {{4, 4096, 0}});
    EXPECT_FALSE(rq_attempt_back_merge(rq, next, 1));
    EXPECT_TRUE(rq->op_flags & BIO_OPF_NOMERGE);
    EXPECT_EQ(q()->last_merge, nullptr);
    EXPECT_FALSE(rq_mergeable(rq));
}

TEST_F(Merge, DiscardRangesMergeByPositionOrAsFurtherRanges)
{
    // Set far above the 40 sectors that five ranges of 8 would make, so that the number of ranges,
    // not their size, is what refuses the last merge.
    blk_queue_max_discard_sectors(q(), 1024);
    request* one = request_of(pages.range(disk(), BIO_OP_DISCARD, 0, 8), 1);
    EXPECT_EQ(rq_merge_kind(one, pages.range(disk(), BIO_OP_DISCARD, 100, 8)), elv_merge_kind::none)
        << "one discard segment: only adjacent ranges";
    EXPECT_EQ(rq_merge_kind(one, pages.range(disk(), BIO_OP_DISCARD, 8, 8)), elv_merge_kind::back);

    blk_queue_max_discard_segments(q(), 4);
    request* multi = request_of(pages.range(disk(), BIO_OP_DISCARD, 200, 8), 1);
    // The starts are out of order and apart from each other. Once several ranges are allowed,
    // position no longer matters.
    for (u64 s : {500, 300, 900}) {
        bio* b = pages.range(disk(), BIO_OP_DISCARD, s, 8);
        ASSERT_EQ(rq_merge_kind(multi, b), elv_merge_kind::discard);
        EXPECT_TRUE(rq_attempt_discard_merge(q(), multi, b));
    }
    EXPECT_EQ(multi->phys_segments, 4);
    EXPECT_FALSE(rq_attempt_discard_merge(q(), multi, pages.range(disk(), BIO_OP_DISCARD, 1000, 8)))
        << "four ranges are the limit";
}

TEST_F(Merge, RequestsMergeWhenAdjacentAndMixedFailFastIsMarked)
{
    request* a = request_of(pages.make(disk(), BIO_OP_WRITE, 0, {{0, 4096, 0}}), 1);
    // The flag goes on both the request and its bio, because the error length is found by
    // comparing each bio's flags with the request's.
    a->op_flags |= BIO_OPF_FAILFAST_DEV;
    a->bio_head->op_flags |= BIO_OPF_FAILFAST_DEV;
    request* b = request_of(pages.make(disk(), BIO_OP_WRITE, 8, {{1, 4096, 0}}), 1);
    request* c = request_of(pages.make(disk(), BIO_OP_WRITE, 40, {{4, 4096, 0}}), 1);
    EXPECT_EQ(rq_merge_requests(q(), a, c), nullptr) << "not adjacent";
    // The absorbed request is returned with its bios moved to the first one. It is not freed by
    // the merge, so TearDown still has to do that.
    EXPECT_EQ(rq_merge_requests(q(), a, b), b);
    EXPECT_EQ(a->data_len, 8192u);
    EXPECT_EQ(a->phys_segments, 2);
    EXPECT_TRUE(a->internal_flags & RQ_MIXED_MERGE);
    EXPECT_EQ(b->bio_head, nullptr);
    EXPECT_EQ(blk_rq_err_bytes(a), 4096u) << "a fail-fast request's error fails only its fail-fast front";
    EXPECT_EQ(b->op_flags & BIO_OPF_FAILFAST_MASK, 0u);
}

TEST_F(Merge, OnlyTheEightNewestPendingRequestsAreTriedForABio)
{
    std::vector<request*> pending;
    list_head list;
    list_init(&list);
    for (int i = 0; i < 9; i++) {
        // One-sector requests at 0, 100, up to 800, added at the tail, so the newest is last. The
        // eight newest are those from 100 to 800.
        request* rq = request_of(pages.make(disk(), BIO_OP_WRITE, 100 * u64(i), {{unsigned(i), 512, 0}}), 1);
        list_push_back(&rq->queue_link, &list);
    }
    // Sector 1 directly follows the request at 0, so nothing but the search limit keeps this bio
    // out.
    bio* to_oldest = pages.make(disk(), BIO_OP_WRITE, 1, {{0, 512, 512}});
    EXPECT_FALSE(blk_mq_bio_list_merge(q(), &list, to_oldest, 1)) << "the oldest is the ninth newest";
    bio* to_newest = pages.make(disk(), BIO_OP_WRITE, 801, {{8, 512, 512}});
    EXPECT_TRUE(blk_mq_bio_list_merge(q(), &list, to_newest, 1));
    // The list head is on the stack and the requests are freed in TearDown, so the links must be
    // undone before the case returns.
    while (!list_empty(&list))
        list_unlink_init(list.next);
}

TEST_F(Merge, ContiguousBiosMapToOneScatterEntry)
{
    // The segment count of 2 already allows for the bio linked in below. Mapping may yield fewer
    // entries than that, as the two pages are contiguous.
    request* rq = request_of(pages.make(disk(), BIO_OP_WRITE, 0, {{0, 4096, 0}}), 2);
    bio* next = pages.make(disk(), BIO_OP_WRITE, 8, {{1, 4096, 0}});
    rq->bio_tail->next = next;
    rq->bio_tail = next;
    rq->data_len += 4096;
    scatterlist sg[4];
    sg_init_table(sg, 4);
    EXPECT_EQ(blk_rq_map_sg(q(), rq, sg), 1);
    EXPECT_EQ(sg[0].length, 8192u);
    EXPECT_TRUE(sg_is_last(&sg[0]));
    blk_queue_max_segment_size(q(), 4096);
    // The first mapping marked entry 0 as the last one; starting the table anew clears that mark
    // before two entries are written.
    sg_init_table(sg, 4);
    EXPECT_EQ(blk_rq_map_sg(q(), rq, sg), 2) << "the segment size keeps them apart";
}

}  // namespace
}  // namespace varnu::blktest

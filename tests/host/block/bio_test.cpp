// Bios: allocation from sets and the heap with their vector tables, building page by page,
// chained completion, splitting, trimming and truncation, copies, and the status and
// operation tables.
#include "block_fixture.h"

namespace varnu::blktest {
namespace {

// The setup behind each case runs once per process, so the cases share fs_bio_set and the page
// arena and have to give back the bios and pages they take.
struct Bio : ::testing::Test {
    void SetUp() override { block_host_setup(); }
};

// The index sits inside the bio's flags, so it is masked out and shifted down. It reads 0 when the
// table is inline or absent.
unsigned pool_index(const bio* b) { return (b->flags & BIO_POOL_MASK) >> BIO_POOL_SHIFT; }

struct alloc_case {
    unsigned nr_vecs;
    bool from_set;
    bool allocated;
    bool inline_table;
    unsigned pool_index;
};

// With a set, up to 4 vectors use the inline table, 5 to 256 take a table with a nonzero pool
// index, and 257 is refused. Without a set the table is inline even at 1024, and 1025 is refused.
TEST_F(Bio, VectorTablesComeFromInlineSlabOrPoolByCount)
{
    const alloc_case cases[] = {
        {0, true, true, false, 0},   {4, true, true, true, 0},   {5, true, true, false, 3},
        {64, true, true, false, 4},  {65, true, true, false, 5}, {256, true, true, false, 6},
        {257, true, false, false, 0}, {1024, false, true, true, 0}, {1025, false, false, false, 0},
    };
    for (const alloc_case& c : cases) {
        SCOPED_TRACE(c.nr_vecs);
        bio* b = bio_alloc_bioset(GFP_KERNEL, c.nr_vecs, c.from_set ? &fs_bio_set : nullptr);
        ASSERT_EQ(b != nullptr, c.allocated);
        // The refused rows have no bio to inspect or put.
        if (!b)
            continue;
        EXPECT_EQ(b->max_vecs, c.nr_vecs);
        EXPECT_EQ(pool_index(b), c.pool_index);
        if (!c.nr_vecs)
            EXPECT_EQ(b->io_vec, nullptr);
        else
            EXPECT_EQ(b->io_vec == b->inline_vecs, c.inline_table);
        // A new bio waits for one completion, its own; each chained child adds one more.
        EXPECT_EQ(atomic_read(&b->remaining), 1);
        bio_put(b);
    }
}

// Even a single vector, which the inline table could hold, is refused when the set was set up with
// flags 0.
TEST_F(Bio, SetWithoutVectorPoolRefusesVectorsButGivesPlainBios)
{
    bio_set bs = {};
    ASSERT_EQ(bioset_init(&bs, 2, 16, 0), 0);
    EXPECT_EQ(bio_alloc_bioset(GFP_KERNEL, 1, &bs), nullptr);
    bio* b = bio_alloc_bioset(GFP_KERNEL, 0, &bs);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pool, &bs);
    // The bio belongs to the local set, so it goes back before the set is torn down.
    bio_put(b);
    bioset_exit(&bs);
}

TEST_F(Bio, AdjacentPiecesMergeIntoOneSegmentOthersAppend)
{
    // Order 1 gives two physically contiguous pages, so the end of pg touches the start of pg + 1.
    struct page* pg = alloc_pages(GFP_KERNEL, 1);
    bio* b = bio_alloc_bioset(GFP_KERNEL, 4, &fs_bio_set);
    EXPECT_EQ(bio_add_page(b, pg, 1024, 0), 1024u);
    EXPECT_EQ(bio_add_page(b, pg, 3072, 1024), 3072u) << "contiguous in the page";
    EXPECT_EQ(b->vec_count, 1);
    EXPECT_EQ(bio_add_page(b, pg + 1, 2048, 0), 2048u) << "the next physical page";
    EXPECT_EQ(b->vec_count, 1);
    // 1024 + 3072 + 2048 = 6144 bytes in one segment; the two separate 512-byte pieces below bring
    // the bio to 7168.
    EXPECT_EQ(b->io_vec[0].len, 6144u);
    EXPECT_EQ(bio_add_page(b, pg + 1, 512, 3072), 512u) << "a gap after the last piece: a new segment";
    EXPECT_EQ(b->vec_count, 2);
    EXPECT_EQ(bio_add_page(b, pg, 512, 0), 512u) << "behind the last piece: a new segment";
    EXPECT_EQ(b->vec_count, 3);
    EXPECT_EQ(b->iter.size, 7168u);
    bio_put(b);
    __free_pages(pg, 1);
}

TEST_F(Bio, FullBioOrOneWhoseSizeWouldOverflowRefusesAPage)
{
    struct page* pg = alloc_page(GFP_KERNEL);
    bio* b = bio_alloc_bioset(GFP_KERNEL, 1, &fs_bio_set);
    EXPECT_EQ(bio_add_page(b, pg, 512, 0), 512u);
    EXPECT_EQ(bio_add_page(b, pg, 512, 2048), 0u) << "one vector only";
    b->iter.size = 0xffffff00u;
    // Offset 512 continues the first piece, so the full table is no obstacle to merging here. The
    // size is what refuses it: 0xffffff00 + 512 does not fit in 32 bits.
    EXPECT_EQ(bio_add_page(b, pg, 512, 512), 0u) << "32-bit size overflow";
    bio_put(b);
    __free_page(pg);
}

// Counting the ends, rather than setting a flag, exposes a completion that runs too early or
// twice.
struct end_record {
    int ends = 0;
    blk_status_t status = 0;
};

// The record must outlive the bio's completion. The callback does not drop the reference, so the
// caller still puts the bio.
bio* recorded_bio(end_record* rec)
{
    bio* b = bio_alloc_bioset(GFP_KERNEL, 0, nullptr);
    b->private_data = rec;
    b->end_io = [](bio* done) {
        auto* r = static_cast<end_record*>(done->private_data);
        r->ends++;
        r->status = done->status;
    };
    return b;
}

// At 10,000 levels, a completion that recursed once per level would need as many nested calls.
TEST_F(Bio, DeepChainUnwindsInOneCallWhenItsLastBioCompletes)
{
    end_record rec;
    bio* parent = recorded_bio(&rec);
    std::vector<bio*> chain;
    bio* below = parent;
    for (int i = 0; i < 10000; i++) {
        bio* c = bio_alloc_bioset(GFP_KERNEL, 0, nullptr);
        // Each new bio becomes a child of the previous one, which then waits for two completions:
        // its own and the child's.
        bio_chain(c, below);
        chain.push_back(c);
        below = c;
    }
    // Ending from the parent downwards takes every count from 2 to 1 and finishes none. Only the
    // last bio has no child, so ending it releases the whole chain.
    bio_endio(parent);
    for (int i = 0; i < 9999; i++)
        bio_endio(chain[i]);
    EXPECT_EQ(rec.ends, 0) << "every level still waits for the one below";
    chain[9999]->status = BLK_STATUS_PROTECTION;
    bio_endio(chain[9999]);
    EXPECT_EQ(rec.ends, 1);
    EXPECT_EQ(rec.status, BLK_STATUS_PROTECTION) << "the deepest error climbed all the way";
    bio_put(parent);
}

// First means first to complete, not first chained: kids[1] ends before kids[0], so its medium
// error stays.
TEST_F(Bio, FirstChildErrorReachesTheParentAndALaterOneDoesNotOverwriteIt)
{
    end_record rec;
    bio* parent = recorded_bio(&rec);
    bio* kids[3];
    for (bio*& k : kids) {
        k = bio_alloc_bioset(GFP_KERNEL, 0, nullptr);
        bio_chain(k, parent);
    }
    // One for the parent itself and one for each of the three children.
    EXPECT_EQ(atomic_read(&parent->remaining), 4);
    bio_end_with(kids[1], BLK_STATUS_MEDIUM);
    bio_end_with(kids[0], BLK_STATUS_IO);
    bio_endio(kids[2]);
    EXPECT_EQ(rec.ends, 0);
    bio_endio(parent);
    EXPECT_EQ(rec.ends, 1);
    EXPECT_EQ(rec.status, BLK_STATUS_MEDIUM);
    bio_put(parent);
}

TEST_F(Bio, SplitGivesTheFrontAndAdvancesTheRest)
{
    page_bio pb(nullptr, BIO_OP_READ, 100, 4096);
    // Set before the split, so that the front can be seen to inherit it.
    pb.b->flags |= BIO_STATE_TRACE_COMPLETION;
    bio* front = bio_split(pb.b, 7, GFP_KERNEL, &fs_bio_set);
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->iter.sector, 100u);
    EXPECT_EQ(bio_sector_count(front), 7u);
    EXPECT_TRUE(bio_state_test(front, BIO_STATE_CLONED));
    EXPECT_TRUE(bio_state_test(front, BIO_STATE_TRACE_COMPLETION));
    EXPECT_EQ(front->io_vec, pb.b->io_vec) << "the clone shares the table";
    EXPECT_EQ(pb.b->iter.sector, 107u);
    EXPECT_EQ(bio_sector_count(pb.b), 1u);
    // The table is shared and unchanged; only the rest's iterator moves, by 7 * 512 = 3584 bytes
    // into the same page.
    EXPECT_EQ(bio_iter_segment(pb.b, pb.b->iter).offset, 7u * 512);
    bio_put(front);
}

TEST_F(Bio, AdvancingPastTheEndWarnsOnceAndEmptiesTheIterator)
{
    page_bio pb(nullptr, BIO_OP_READ, 0, 1024);
    std::string console;
    {
        host::console_capture cap(&console);
        bio_advance(pb.b, 2048);
    }
    EXPECT_NE(console.find("Attempted to advance past end of bvec iter"), std::string::npos);
    // The size is unsigned, so subtracting 2048 from 1024 would wrap to a huge count instead of
    // stopping at 0.
    EXPECT_EQ(pb.b->iter.size, 0u);
}

// Offset and count are in sectors: of 16 sectors from 10, dropping 4 and keeping 6 leaves 14 to
// 19, 3072 bytes.
TEST_F(Bio, TrimKeepsTheCountFromTheOffset)
{
    page_bio pb(nullptr, BIO_OP_WRITE, 10, 8192);
    bio_trim(pb.b, 4, 6);
    EXPECT_EQ(pb.b->iter.sector, 14u);
    EXPECT_EQ(pb.b->iter.size, 6u * 512);
}

TEST_F(Bio, TruncationZeroesTheTailOfAReadAndOnlyShortensAWrite)
{
    page_bio r(nullptr, BIO_OP_READ, 0, 4096, 'r');
    bio_truncate_to_size(r.b, 1000);
    EXPECT_EQ(r.b->iter.size, 1000u);
    // data() reads the page itself, so bytes beyond the shortened size can still be checked; 999
    // is the last one kept.
    EXPECT_EQ(r.data()[999], 'r');
    EXPECT_EQ(r.data()[1000], 0);
    EXPECT_EQ(r.data()[4095], 0);
    page_bio w(nullptr, BIO_OP_WRITE, 0, 4096, 'w');
    bio_truncate_to_size(w.b, 1000);
    EXPECT_EQ(w.b->iter.size, 1000u);
    EXPECT_EQ(w.data()[4095], 'w');
}

// The bio boundaries differ on purpose: d1 takes all 1024 bytes of s1 and the first 1024 of s2,
// and d2 takes the other 2048 of s2.
TEST_F(Bio, CopyBetweenChainsFollowsBothAcrossBios)
{
    page_bio s1(nullptr, BIO_OP_WRITE, 0, 1024, 'a');
    page_bio s2(nullptr, BIO_OP_WRITE, 0, 3072, 'b');
    s1.b->next = s2.b;
    page_bio d1(nullptr, BIO_OP_READ, 0, 2048, 0);
    page_bio d2(nullptr, BIO_OP_READ, 0, 2048, 0);
    d1.b->next = d2.b;
    bio_list_copy_data(d1.b, s1.b);
    EXPECT_EQ(d1.data()[1023], 'a');
    EXPECT_EQ(d1.data()[1024], 'b');
    EXPECT_EQ(d2.data()[2047], 'b');
    // Locals are destroyed in reverse order, so s2 and d2 go first; unlinking keeps s1 and d1 from
    // pointing at freed bios.
    s1.b->next = nullptr;
    d1.b->next = nullptr;
}

TEST_F(Bio, StatusCodesMapToErrorNumbersBothWays)
{
    // Indexed by status code. No number appears twice, which is what lets the mapping be checked
    // backwards as well.
    const int errnos[] = {0, -95, -110, -28, -67, -121, -52, -61, -84, -12, -5, -78, -11, -16};
    for (blk_status_t s = 0; s <= BLK_STATUS_LAST; s++) {
        EXPECT_EQ(blk_status_to_errno(s), errnos[s]) << int(s);
        EXPECT_EQ(errno_to_blk_status(errnos[s]), s) << int(s);
    }
    // An error number outside the table becomes the general I/O error, and a status past the last
    // one gives -5 with a warning.
    EXPECT_EQ(errno_to_blk_status(-1), BLK_STATUS_IO);
    std::string console;
    {
        host::console_capture cap(&console);
        EXPECT_EQ(blk_status_to_errno(14), -5);
    }
    EXPECT_NE(console.find("WARNING"), std::string::npos);
    EXPECT_STREQ(blk_status_text(BLK_STATUS_MEDIUM), "critical medium");
}

TEST_F(Bio, OperationNamesAndUnknownNumbers)
{
    EXPECT_STREQ(blk_op_str(BIO_OP_WRITE_ZEROES), "WRITE_ZEROES");
    EXPECT_STREQ(blk_op_str(BIO_OP_DRV_OUT), "DRV_OUT");
    // A number without an operation still yields a printable string, not null.
    EXPECT_STREQ(blk_op_str(4), "UNKNOWN");
    EXPECT_STREQ(blk_op_str(36), "UNKNOWN");
}

// The count goes from 1 to 2 and back to 1, so reading the bio after the first put is valid; the
// second put drops the last reference.
TEST_F(Bio, ExtraReferenceDelaysTheFree)
{
    bio* b = bio_alloc_bioset(GFP_KERNEL, 0, nullptr);
    bio_take_ref(b);
    bio_put(b);
    EXPECT_EQ(atomic_read(&b->refcount), 1) << "still alive";
    bio_put(b);
}

}  // namespace
}  // namespace varnu::blktest

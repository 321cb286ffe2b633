// The I/O vector iterator over every kind (user vectors, kernel vectors, page segments,
// discard): copies in both directions, zeroing, advance and revert, the all-or-nothing
// forms, and short copies at user faults. The rule under test throughout: every copy
// returns the bytes moved and advances the iterator by exactly that many.
#include <gtest/gtest.h>

#include <host_console.h>

#include <random>
#include <optional>
#include <string>
#include <vector>

#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/iov_iter.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/pipe.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

#include <host_alloc.h>
#include <host_cacheflush.h>
#include <host_pages.h>
#include <host_uaccess.h>

#include "../crypto/crypto_fixture.h"

using namespace varnu;

namespace {

std::string console_text;

struct IovIter : ::testing::Test {
    std::optional<host::console_capture> log_capture;

    void TearDown() override
    {
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
        host::user_unreadable = nullptr;
        host::user_unreadable_len = 0;
        host::alloc_fail_after = -1;
        set_addr_limit(host::HOST_USER_ADDR_LIMIT);
        log_capture.reset();
    }
};

// Segments of one kind over a buffer, laid out with random lengths (some zero) and gaps.
struct layout {
    unsigned kind;
    std::vector<iovec> iov;
    std::vector<bvec> bv;
    std::vector<char*> starts;  // each segment's bytes
    std::vector<size_t> lens;
    std::vector<page*> blocks;
    std::vector<std::vector<char>> heap;
    size_t total = 0;

    layout(unsigned k, std::mt19937& rng) : kind(k)
    {
        int n = 1 + int(rng() % 6);
        for (int s = 0; s < n; s++) {
            size_t len = rng() % 4 == 0 ? 0 : 1 + rng() % 9000;
            char* base;
            if (kind == ITER_KIND_PAGES) {
                // A block of 4 pages; the segment may start beyond its first page.
                page* p = alloc_pages(GFP_KERNEL, 2);
                blocks.push_back(p);
                len = std::min<size_t>(len, 4 * PAGE_SIZE - 1);
                unsigned off = unsigned(rng() % (4 * PAGE_SIZE - len));
                bv.push_back({p, unsigned(len), off});
                base = static_cast<char*>(page_address(p)) + off;
            } else {
                heap.emplace_back(len + 1);
                base = heap.back().data();
                iov.push_back({base, len});
            }
            starts.push_back(base);
            lens.push_back(len);
            total += len;
        }
    }
    ~layout()
    {
        for (page* p : blocks)
            __free_pages(p, 2);
    }

    void init(iov_iter* i, unsigned dir)
    {
        if (kind == ITER_KIND_USER)
            iov_iter_init(i, dir, iov.data(), iov.size(), total);
        else if (kind == ITER_KIND_KERNEL)
            iov_iter_kvec(i, dir, reinterpret_cast<const kernel_vec*>(iov.data()), iov.size(), total);
        else
            iov_iter_bvec(i, dir, bv.data(), bv.size(), total);
    }
    std::string flat() const
    {
        std::string s;
        for (size_t k = 0; k < starts.size(); k++)
            s.append(starts[k], lens[k]);
        return s;
    }
    void fill(char c)
    {
        for (size_t k = 0; k < starts.size(); k++)
            memset(starts[k], c, lens[k]);
    }
    size_t pos(const iov_iter& i) const
    {
        size_t p = 0;
        size_t cur = kind == ITER_KIND_PAGES ? size_t(i.bvec - bv.data())
                                             : size_t(i.vec - iov.data());
        for (size_t k = 0; k < cur; k++)
            p += lens[k];
        return p + i.seg_offset;
    }
};

bool same_position(const iov_iter& a, const iov_iter& b)
{
    return a.type == b.type && a.seg_offset == b.seg_offset && a.count == b.count &&
           a.vec == b.vec && a.seg_count == b.seg_count;
}

// Pulls everything out of a source iterator in random pieces with `copy` (buffer, wanted,
// iterator), checking each piece's count and position and then `check` (buffer, count).
template <typename Copy, typename Check>
std::string drain(layout& l, iov_iter& i, std::mt19937& rng, size_t most, Copy copy, Check check)
{
    std::string out;
    while (i.count) {
        size_t want = 1 + rng() % most;
        std::string buf(want, '#');
        size_t n = std::min(want, i.count);
        EXPECT_EQ(copy(buf.data(), want, &i), n);
        check(buf.data(), n);
        out.append(buf, 0, n);
        EXPECT_EQ(l.pos(i), out.size());
        if (::testing::Test::HasFailure())
            break;
    }
    return out;
}

}  // namespace

TEST_F(IovIter, EveryKindMatchesAFlatModel)
{
    std::mt19937 rng(42);
    for (unsigned kind : {ITER_KIND_USER, ITER_KIND_KERNEL, ITER_KIND_PAGES}) {
        for (int round = 0; round < 40; round++) {
            layout l(kind, rng);
            SCOPED_TRACE("kind " + std::to_string(kind) + " round " + std::to_string(round));

            // As a destination: random copies, zeroing, skips, and reverts.
            l.fill('.');
            std::string model = l.flat();
            iov_iter i;
            l.init(&i, ITER_DIR_IN);
            size_t at = 0;
            while (i.count) {
                size_t want = 1 + rng() % 5000;
                size_t n = std::min(want, i.count);
                iov_iter before = i;
                switch (rng() % 4) {
                case 0: {
                    std::string src(want, ' ');
                    for (auto& c : src)
                        c = char('a' + rng() % 26);
                    ASSERT_EQ(copy_to_iter(src.data(), want, &i), n);
                    model.replace(at, n, src, 0, n);
                    break;
                }
                case 1:
                    ASSERT_EQ(iov_iter_zero(want, &i), n);
                    model.replace(at, n, n, '\0');
                    break;
                case 2:
                    iov_iter_advance(&i, want);
                    break;
                case 3: {
                    // Forward and back again lands exactly where it started.
                    // (From an empty segment it may come back at the next one's start:
                    // the same byte.)
                    iov_iter_advance(&i, want);
                    iov_iter_revert(&i, n);
                    ASSERT_EQ(i.count, before.count);
                    ASSERT_EQ(l.pos(i), at);
                    iov_iter_advance(&i, n);
                    break;
                }
                }
                at += n;
                ASSERT_EQ(i.count, l.total - at);
                ASSERT_EQ(l.pos(i), at);
            }
            EXPECT_EQ(l.flat(), model);
            EXPECT_EQ(copy_to_iter("x", 1, &i), 0u);  // exhausted

            // As a source: pull everything back out in random pieces.
            l.init(&i, ITER_DIR_OUT);
            std::string out = drain(
                l, i, rng, 5000, [](char* b, size_t n, iov_iter* it) { return copy_from_iter(b, n, it); },
                [](const char*, size_t) {});
            EXPECT_EQ(out, model);

            // Reverting everything returns to the start.
            iov_iter_revert(&i, l.total);
            EXPECT_EQ(i.count, l.total);
            EXPECT_EQ(l.pos(i), 0u);
        }
    }
    EXPECT_EQ(host::pages_live(), 0);
}

// Whatever reached the destination was written back: the recorded write-backs, in order,
// cover exactly the bytes copied, whatever the kind and however the segments fall.
TEST_F(IovIter, FlushcacheCopiesWriteBackExactlyWhatTheyCopied)
{
    auto covers = [](const char* dst, size_t n) {
        if (host::written_back_count > host::WRITTEN_BACK_MAX)
            return false;
        const char* at = dst;
        for (size_t k = 0; k < host::written_back_count; k++) {
            if (host::written_back[k].start != at)
                return false;
            at += host::written_back[k].len;
        }
        return at == dst + n;
    };

    std::mt19937 rng(7);
    for (unsigned kind : {ITER_KIND_USER, ITER_KIND_KERNEL, ITER_KIND_PAGES}) {
        for (int round = 0; round < 20; round++) {
            layout l(kind, rng);
            SCOPED_TRACE("kind " + std::to_string(kind) + " round " + std::to_string(round));
            for (size_t k = 0; k < l.starts.size(); k++)
                for (size_t b = 0; b < l.lens[k]; b++)
                    l.starts[k][b] = char('a' + rng() % 26);
            std::string model = l.flat();

            iov_iter i;
            l.init(&i, ITER_DIR_OUT);
            std::string out = drain(
                l, i, rng, 3000,
                [](char* b, size_t n, iov_iter* it) {
                    host::written_back_count = 0;
                    return copy_from_iter_flushcache(b, n, it);
                },
                [&](const char* b, size_t n) { EXPECT_TRUE(covers(b, n)); });
            EXPECT_EQ(out, model);
        }
    }

    // A user fault: only the bytes copied were written back.
    char a[6] = "abcde";
    iovec iov[] = {{a, 5}};
    host::user_unmapped = a + 2;
    host::user_unmapped_len = 1;
    iov_iter i;
    iov_iter_init(&i, ITER_DIR_OUT, iov, 1, 5);
    char kbuf[5];
    host::written_back_count = 0;
    EXPECT_EQ(copy_from_iter_flushcache(kbuf, 5, &i), 2u);
    EXPECT_TRUE(covers(kbuf, 2));

    // Discard only moves the position; nothing is written.
    iov_iter_discard(&i, ITER_DIR_IN, 10);
    host::written_back_count = 0;
    EXPECT_EQ(copy_from_iter_flushcache(kbuf, 4, &i), 4u);
    EXPECT_EQ(i.count, 6u);
    EXPECT_EQ(host::written_back_count, 0u);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(IovIter, EmptySegmentsAreSteppedOver)
{
    char a[4], b[8];
    iovec iov[] = {{a, 4}, {nullptr, 0}, {b, 8}};
    iov_iter i;
    iov_iter_init(&i, ITER_DIR_IN, iov, 3, 12);
    EXPECT_EQ(iov_iter_type(&i), ITER_KIND_USER);
    EXPECT_EQ(copy_to_iter("0123456789", 10, &i), 10u);
    EXPECT_EQ(memcmp(a, "0123", 4), 0);
    EXPECT_EQ(memcmp(b, "456789", 6), 0);
    EXPECT_EQ(i.vec, &iov[2]);
    EXPECT_EQ(i.seg_offset, 6u);
    EXPECT_EQ(i.seg_count, 1u);
    EXPECT_EQ(i.count, 2u);
    EXPECT_EQ(iov_iter_single_seg_count(&i), 2u);

    // Ending exactly at a segment's end moves on to the next one.
    iov_iter_init(&i, ITER_DIR_IN, iov, 3, 12);
    EXPECT_EQ(copy_to_iter("0123", 4, &i), 4u);
    EXPECT_EQ(i.vec, &iov[1]);
    EXPECT_EQ(i.seg_offset, 0u);
    // Standing on the empty segment, the one segment counted is the next with bytes: a retry
    // cut to it (the buffered write's after a short copy) must be able to move something.
    EXPECT_EQ(iov_iter_single_seg_count(&i), 8u);
    iov_iter_revert(&i, 4);
    EXPECT_EQ(i.vec, &iov[0]);
    EXPECT_EQ(i.seg_count, 3u);
    EXPECT_EQ(i.count, 12u);

    // The same for page segments, and for empty segments at the start.
    bvec bv[] = {{nullptr, 0, 0}, {nullptr, 0, 0}, {nullptr, 100, 0}, {nullptr, 50, 0}};
    iov_iter_bvec(&i, ITER_DIR_OUT, bv, 4, 150);
    EXPECT_EQ(iov_iter_single_seg_count(&i), 100u);
}

TEST_F(IovIter, UserFaultsGiveShortCopiesThatAdvanceByWhatMoved)
{
    char a[5], b[8];
    const char src[] = "ABCDEFGHIJKLM";
    iovec iov[] = {{a, 5}, {b, 8}};

    // Every user-side operation, with the fault after 3 bytes of the second segment.
    struct {
        const char* what;
        size_t (*op)(iov_iter* i, char* kbuf);
        unsigned dir;
    } ops[] = {
        {"copy_to_iter", [](iov_iter* i, char* k) { return copy_to_iter(k, 13, i); }, ITER_DIR_IN},
        {"iov_iter_zero", [](iov_iter* i, char*) { return iov_iter_zero(13, i); }, ITER_DIR_IN},
        {"copy_from_iter", [](iov_iter* i, char* k) { return copy_from_iter(k, 13, i); }, ITER_DIR_OUT},
        {"copy_from_iter_nocache", [](iov_iter* i, char* k) { return copy_from_iter_nocache(k, 13, i); },
         ITER_DIR_OUT},
        {"copy_from_iter_flushcache",
         [](iov_iter* i, char* k) { return copy_from_iter_flushcache(k, 13, i); }, ITER_DIR_OUT},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.what);
        memcpy(a, "abcde", 5);
        memcpy(b, "fghijklm", 8);
        host::user_unmapped = b + 3;
        host::user_unmapped_len = 1;
        iov_iter i;
        iov_iter_init(&i, o.dir, iov, 2, 13);
        char kbuf[16];
        memcpy(kbuf, src, sizeof(src));
        EXPECT_EQ(o.op(&i, kbuf), 8u);
        EXPECT_EQ(i.vec, &iov[1]);
        EXPECT_EQ(i.seg_offset, 3u);
        EXPECT_EQ(i.count, 5u);
        EXPECT_EQ(b[3], 'i');  // the faulting byte is never written
        if (o.dir == ITER_DIR_OUT)
            EXPECT_EQ(memcmp(kbuf, "abcdefgh", 8), 0);
        // Once the fault is gone the rest follows from the same place.
        host::user_unmapped = nullptr;
        EXPECT_EQ(o.op(&i, kbuf), 5u);
        EXPECT_EQ(i.count, 0u);
    }

    // A range beyond the address limit behaves as a fault on its first byte.
    set_addr_limit(reinterpret_cast<unsigned long>(b) + 1);
    iov_iter i;
    iov_iter_init(&i, ITER_DIR_IN, iov, 2, 13);
    EXPECT_EQ(copy_to_iter(src, 13, &i), 5u);
    EXPECT_EQ(i.count, 8u);
}

// A copy that one segment holds whole (every plain read and write) stops at a fault inside it
// and leaves the iterator after the bytes moved; the all-or-nothing form moves nothing.
TEST_F(IovIter, AFaultInsideOneSegmentStopsTheCopyThere)
{
    char a[8], b[4];
    iovec iov[] = {{a, 8}, {b, 4}};
    char kbuf[8];
    struct {
        const char* what;
        size_t (*op)(iov_iter* i, char* kbuf, size_t n);
        unsigned dir;
    } ops[] = {
        {"copy_to_iter", [](iov_iter* i, char* k, size_t n) { return copy_to_iter(k, n, i); }, ITER_DIR_IN},
        {"copy_from_iter", [](iov_iter* i, char* k, size_t n) { return copy_from_iter(k, n, i); },
         ITER_DIR_OUT},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.what);
        memcpy(a, "abcdefgh", 8);
        memcpy(kbuf, "ABCDEFGH", 8);
        iov_iter i;
        iov_iter_init(&i, o.dir, iov, 2, 12);
        EXPECT_EQ(o.op(&i, kbuf, 2), 2u);  // a[0..1]
        host::user_unmapped = a + 5;
        host::user_unmapped_len = 1;
        EXPECT_EQ(o.op(&i, kbuf, 5), 3u);  // a[2..4], then the fault
        EXPECT_EQ(i.vec, &iov[0]);
        EXPECT_EQ(i.seg_offset, 5u);
        EXPECT_EQ(i.seg_count, 2u);
        EXPECT_EQ(i.count, 7u);
        EXPECT_EQ(a[5], 'f');
        host::user_unmapped = nullptr;
        // The rest of the segment, exactly: the iterator moves on to the next one.
        EXPECT_EQ(o.op(&i, kbuf, 3), 3u);
        EXPECT_EQ(i.vec, &iov[1]);
        EXPECT_EQ(i.seg_offset, 0u);
        EXPECT_EQ(i.seg_count, 1u);
        EXPECT_EQ(i.count, 4u);
    }

    memcpy(a, "abcdefgh", 8);
    iov_iter i;
    iov_iter_init(&i, ITER_DIR_OUT, iov, 2, 12);
    iov_iter saved = i;
    host::user_unmapped = a + 3;
    host::user_unmapped_len = 1;
    EXPECT_FALSE(copy_from_iter_full(kbuf, 6, &i));
    EXPECT_TRUE(same_position(i, saved));
    host::user_unmapped = nullptr;
    EXPECT_TRUE(copy_from_iter_full(kbuf, 6, &i));
    EXPECT_EQ(memcmp(kbuf, "abcdef", 6), 0);
    EXPECT_EQ(i.seg_offset, 6u);
}

TEST_F(IovIter, AllOrNothingForms)
{
    char a[4], b[4];
    memcpy(a, "abcd", 4);
    memcpy(b, "efgh", 4);
    iovec iov[] = {{a, 4}, {b, 4}};
    char kbuf[8];
    iov_iter i;

    iov_iter_init(&i, ITER_DIR_OUT, iov, 2, 5);
    iov_iter saved = i;
    EXPECT_FALSE(copy_from_iter_full(kbuf, 6, &i));  // more than is left
    EXPECT_TRUE(same_position(i, saved));

    iov_iter_init(&i, ITER_DIR_OUT, iov, 2, 8);
    saved = i;
    host::user_unmapped = b + 1;
    host::user_unmapped_len = 1;
    EXPECT_FALSE(copy_from_iter_full(kbuf, 8, &i));  // faults half way: nothing consumed
    EXPECT_TRUE(same_position(i, saved));
    EXPECT_FALSE(copy_from_iter_full_nocache(kbuf, 8, &i));
    EXPECT_TRUE(same_position(i, saved));
    host::user_unmapped = nullptr;
    EXPECT_TRUE(copy_from_iter_full(kbuf, 6, &i));
    EXPECT_EQ(memcmp(kbuf, "abcdef", 6), 0);
    EXPECT_EQ(i.count, 2u);
    EXPECT_EQ(i.seg_offset, 2u);

    iov_iter_discard(&i, ITER_DIR_IN, 10);
    EXPECT_TRUE(copy_from_iter_full(kbuf, 4, &i));
    EXPECT_EQ(i.count, 6u);
}

// A whole copy within one user segment moves the iterator itself: it must land where the
// segment walk would (past the segment when the copy ends it), and stay put on a fault.
TEST_F(IovIter, FullCopyWithinOneSegmentLandsWhereTheWalkDoes)
{
    struct Case {
        size_t skip, bytes;
        bool fault;
    };
    const Case cases[] = {{0, 3, false}, {0, 4, false}, {1, 3, false}, {2, 1, false}, {0, 4, true}, {1, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "skip " << c.skip << " bytes " << c.bytes << " fault " << c.fault);
        char a[4], b[4];
        memcpy(a, "abcd", 4);
        memcpy(b, "efgh", 4);
        iovec iov[] = {{a, 4}, {b, 4}};
        iov_iter i;
        iov_iter_init(&i, ITER_DIR_OUT, iov, 2, 8);
        iov_iter_advance(&i, c.skip);
        iov_iter walked = i;
        iov_iter saved = i;
        iov_iter_advance(&walked, c.bytes);
        host::user_unmapped = c.fault ? a + c.skip + c.bytes - 1 : nullptr;
        host::user_unmapped_len = 1;
        char kbuf[8] = {};
        bool ok = copy_from_iter_full(kbuf, c.bytes, &i);
        host::user_unmapped = nullptr;
        EXPECT_EQ(ok, !c.fault);
        if (c.fault) {
            EXPECT_TRUE(same_position(i, saved));
        } else {
            EXPECT_TRUE(same_position(i, walked));
            EXPECT_EQ(memcmp(kbuf, a + c.skip, c.bytes), 0);
        }
    }
}

TEST_F(IovIter, DiscardOnlyCounts)
{
    iov_iter i;
    iov_iter_discard(&i, ITER_DIR_IN, 10);
    EXPECT_EQ(iov_iter_type(&i), ITER_KIND_DISCARD);
    char buf[16] = {};
    EXPECT_EQ(copy_to_iter(buf, 6, &i), 6u);
    EXPECT_EQ(iov_iter_zero(16, &i), 4u);  // capped at what is left
    EXPECT_EQ(i.count, 0u);
    EXPECT_EQ(i.seg_offset, 10u);
    iov_iter_revert(&i, 3);
    EXPECT_EQ(i.count, 3u);
    EXPECT_EQ(iov_iter_npages(&i, 16), 0);
    iov_iter copy;
    EXPECT_EQ(dup_iter(&copy, &i, GFP_KERNEL), nullptr);
    EXPECT_EQ(copy.count, 3u);
}

TEST_F(IovIter, PageCopiesAndSanity)
{
    page* p = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
    char* pa = static_cast<char*>(page_address(p));
    memcpy(pa + 100, "page data", 9);
    char a[6], b[6];
    iovec iov[] = {{a, 6}, {b, 6}};
    iov_iter i;
    iov_iter_init(&i, ITER_DIR_IN, iov, 2, 12);
    EXPECT_EQ(copy_page_to_iter(p, 100, 9, &i), 9u);
    EXPECT_EQ(memcmp(a, "page d", 6), 0);
    EXPECT_EQ(memcmp(b, "ata", 3), 0);
    EXPECT_EQ(i.count, 3u);

    // Beyond the page: refused with a warning, nothing moves.
    EXPECT_EQ(copy_page_to_iter(p, 4000, 100, &i), 0u);
    EXPECT_EQ(copy_page_to_iter(p, ~size_t(0), 2, &i), 0u);
    EXPECT_EQ(i.count, 3u);

    // Into the page, and the atomic form that leaves the iterator alone.
    memcpy(a, "XYZxyz", 6);
    iov_iter_init(&i, ITER_DIR_OUT, iov, 2, 12);
    EXPECT_EQ(iov_iter_copy_from_user_atomic(p, &i, 0, 6), 6u);
    EXPECT_EQ(i.count, 12u);
    EXPECT_EQ(memcmp(pa, "XYZxyz", 6), 0);
    EXPECT_EQ(copy_page_from_iter(p, 10, 4, &i), 4u);
    EXPECT_EQ(memcmp(pa + 10, "XYZx", 4), 0);
    EXPECT_EQ(i.count, 8u);
    EXPECT_EQ(preempt_count(), 0);
    __free_pages(p, 0);

    // A compound page allows the whole block.
    page* c = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    char big[PAGE_SIZE + 8];
    kernel_vec kv = {big, sizeof(big)};
    iov_iter_kvec(&i, ITER_DIR_IN, &kv, 1, sizeof(big));
    EXPECT_EQ(copy_page_to_iter(c + 1, 10, 100, &i), 100u);
    EXPECT_EQ(copy_page_to_iter(c, 10, PAGE_SIZE + 8, &i), PAGE_SIZE - 100 + 8);
    __free_pages(c, 1);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(IovIter, SetupAndImport)
{
    char buf[16];
    iovec iov[1];
    iov_iter i;
    set_addr_limit(KERNEL_ADDR_LIMIT);  // kernel callers passing kernel buffers
    iov_iter_init(&i, ITER_DIR_IN, iov, 1, 0);
    EXPECT_EQ(iov_iter_type(&i), ITER_KIND_KERNEL);
    set_addr_limit(host::HOST_USER_ADDR_LIMIT);

    EXPECT_EQ(import_single_range(ITER_DIR_OUT, buf, sizeof(buf), iov, &i), 0);
    EXPECT_EQ(iov_iter_type(&i), ITER_KIND_USER);
    EXPECT_EQ(iov_iter_rw(&i), ITER_DIR_OUT);
    EXPECT_EQ(i.count, sizeof(buf));
    EXPECT_EQ(iov[0].iov_base, buf);

    set_addr_limit(reinterpret_cast<unsigned long>(buf) + 15);
    EXPECT_EQ(import_single_range(ITER_DIR_IN, buf, 16, iov, &i), 0);
    EXPECT_EQ(import_single_range(ITER_DIR_IN, buf, 17, iov, &i), -EFAULT);
    set_addr_limit(KERNEL_ADDR_LIMIT);
    // From a low address (never touched), so that the cut range ends below the limit on a
    // 32-bit host too.
    char* low = reinterpret_cast<char*>(0x10000);
    EXPECT_EQ(import_single_range(ITER_DIR_IN, low, ~size_t(0), iov, &i), 0);
    EXPECT_EQ(iov[0].iov_len, IO_MAX_BYTES);  // cut to the largest I/O
}

TEST_F(IovIter, AlignmentAndPageCounts)
{
    iovec one[] = {{reinterpret_cast<void*>(0x1000), 0x200}};
    iov_iter i;
    iov_iter_init(&i, ITER_DIR_IN, one, 1, 0x200);
    EXPECT_EQ(iov_iter_alignment(&i), 0x1200u);
    EXPECT_EQ(iov_iter_npages(&i, 16), 1);

    iovec two[] = {{reinterpret_cast<void*>(0x1ff0), 0x20}, {reinterpret_cast<void*>(0x5000), 0x3000}};
    iov_iter_init(&i, ITER_DIR_IN, two, 2, 0x3020);
    EXPECT_EQ(iov_iter_npages(&i, 16), 2 + 3);
    EXPECT_EQ(iov_iter_npages(&i, 3), 3);
    EXPECT_EQ(iov_iter_alignment(&i), 0x1ff0u | 0x20 | 0x5000 | 0x3000);
    // Chunk 1: res 0 -> remaining 0x3020 != 0x20; chunk 2: start 0x5000, remaining = length.
    EXPECT_EQ(iov_iter_gap_alignment(&i), 0x3020u | 0x5000);
    // Only the count matters, not the segments beyond it.
    iov_iter_truncate(&i, 0x10);
    EXPECT_EQ(iov_iter_npages(&i, 16), 1);
    EXPECT_EQ(iov_iter_alignment(&i), 0x1ff0u | 0x10);

    page* p = alloc_pages(GFP_KERNEL, 1);
    bvec bv[] = {{p, 0x1100, 0x80}};  // three page pieces: 0xf80, 0x180... of page 0 and 1
    iov_iter_bvec(&i, ITER_DIR_IN, bv, 1, 0x1100);
    EXPECT_EQ(iov_iter_npages(&i, 16), 2);
    EXPECT_EQ(iov_iter_alignment(&i), 0x80u | 0xf80 | 0 | 0x180);
    __free_pages(p, 1);
}

TEST_F(IovIter, FaultInReadable)
{
    std::vector<char> buf(3 * PAGE_SIZE);
    iovec iov[] = {{buf.data(), buf.size()}};
    iov_iter i;
    iov_iter_init(&i, ITER_DIR_OUT, iov, 1, buf.size());
    EXPECT_EQ(iov_iter_fault_in_readable(&i, buf.size()), 0);
    // The byte that faults is a page into the buffer: reached only when asked for.
    char* pg = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(buf.data()) + PAGE_SIZE) & ~(PAGE_SIZE - 1));
    host::user_unmapped = pg;
    host::user_unmapped_len = 1;
    EXPECT_EQ(iov_iter_fault_in_readable(&i, size_t(pg - buf.data())), 0);
    EXPECT_EQ(iov_iter_fault_in_readable(&i, buf.size()), -EFAULT);
    EXPECT_EQ(i.count, buf.size());  // probing moves nothing

    iovec wrap[] = {{reinterpret_cast<void*>(~0UL - 10), 100}};
    set_addr_limit(KERNEL_ADDR_LIMIT);
    iov_iter_kvec(&i, ITER_DIR_OUT, reinterpret_cast<kernel_vec*>(wrap), 1, 100);
    EXPECT_EQ(iov_iter_fault_in_readable(&i, 100), 0);  // kernel vectors are not probed
    set_addr_limit(host::HOST_USER_ADDR_LIMIT);
    iov_iter_init(&i, ITER_DIR_OUT, wrap, 1, 100);
    EXPECT_EQ(iov_iter_fault_in_readable(&i, 100), -EFAULT);
}

TEST_F(IovIter, DupAndForEachRange)
{
    char a[4], b[4];
    kernel_vec kv[] = {{a, 4}, {b, 4}};
    iov_iter i, copy;
    iov_iter_kvec(&i, ITER_DIR_IN, kv, 2, 8);
    iov_iter_advance(&i, 5);
    const void* arr = dup_iter(&copy, &i, GFP_KERNEL);
    ASSERT_NE(arr, nullptr);
    EXPECT_NE(copy.kvec, i.kvec);
    EXPECT_EQ(copy.kvec[0].iov_base, b);
    EXPECT_EQ(copy_to_iter("xyz", 3, &copy), 3u);
    EXPECT_EQ(memcmp(b + 1, "xyz", 3), 0);
    kfree(arr);
    host::alloc_fail_after = 0;
    EXPECT_EQ(dup_iter(&copy, &i, GFP_KERNEL), nullptr);
    host::alloc_fail_after = -1;

    page* p = alloc_pages(GFP_KERNEL, 1);
    bvec bv[] = {{p, 200, PAGE_SIZE - 50}};
    iov_iter_bvec(&i, ITER_DIR_IN, bv, 1, 200);
    std::vector<size_t> pieces;
    auto f = [](kernel_vec* v, void* ctx) {
        static_cast<std::vector<size_t>*>(ctx)->push_back(v->iov_len);
        return int(v->iov_len);
    };
    EXPECT_EQ(iov_iter_for_each_range(&i, 200, f, &pieces), 150);
    EXPECT_EQ(pieces, (std::vector<size_t>{50, 150}));
    EXPECT_EQ(iov_iter_for_each_range(&i, 0, f, &pieces), 0);
    // A failure ends the calls and is what the caller gets, whatever would have followed.
    char c[4];
    kernel_vec three[] = {{a, 4}, {b, 2}, {c, 4}};
    iov_iter_kvec(&i, ITER_DIR_IN, three, 3, 10);
    pieces.clear();
    auto fail_short = [](kernel_vec* v, void* ctx) {
        static_cast<std::vector<size_t>*>(ctx)->push_back(v->iov_len);
        return v->iov_len < 4 ? -EIO : 0;
    };
    EXPECT_EQ(iov_iter_for_each_range(&i, 10, fail_short, &pieces), -EIO);
    EXPECT_EQ(pieces, (std::vector<size_t>{4, 2}));
    iovec u[] = {{a, 4}};
    iov_iter_init(&i, ITER_DIR_IN, u, 1, 4);
    EXPECT_EQ(iov_iter_for_each_range(&i, 4, f, &pieces), -EINVAL);
    __free_pages(p, 1);
}

TEST_F(IovIter, BvecAdvancePastTheEndWarnsAndStops)
{
    console_text.clear();
    log_capture.emplace(&console_text);
    page* p = alloc_pages(GFP_KERNEL, 0);
    bvec bv[] = {{p, 100, 0}};
    iov_iter i;
    iov_iter_bvec(&i, ITER_DIR_IN, bv, 1, 300);  // the count claims more than the segments
    iov_iter_advance(&i, 300);
    EXPECT_NE(console_text.find("Attempted to advance past end of bvec iter"), std::string::npos);
    EXPECT_EQ(i.count, 200u);  // only what was really there
    EXPECT_EQ(i.seg_count, 0u);
    __free_pages(p, 0);
}

// A user vector array of `n` entries of 4 bytes each over one buffer, as a process passes it.
struct user_vectors {
    char buf[4];
    std::vector<iovec> v;
    explicit user_vectors(size_t n) : v(n, iovec{buf, 4}) {}
};

TEST_F(IovIter, ImportIovecErrorsLeaveNothingToFree)
{
    // A length that is negative as a signed size, and a range that runs past the address limit.
    const size_t negative = ~size_t(0);
    void __user* past_limit = reinterpret_cast<void __user*>(host::HOST_USER_ADDR_LIMIT);
    enum fault_kind { NONE, LENGTH, RANGE, UNREADABLE, NOMEM };
    struct {
        const char* name;
        size_t nr;
        size_t bad;  // the entry made bad
        fault_kind fault;
        varnu::ssize_t want;
    } cases[] = {
        {"1025 segments", 1025, 0, NONE, -EINVAL},
        {"negative length, caller's array", 5, 3, LENGTH, -EINVAL},
        {"negative length, allocated array", 20, 17, LENGTH, -EINVAL},
        {"range past the limit, caller's array", 5, 2, RANGE, -EFAULT},
        {"range past the limit, allocated array", 20, 19, RANGE, -EFAULT},
        {"user array unreadable", 20, 10, UNREADABLE, -EFAULT},
        {"no memory for the array", 9, 0, NOMEM, -ENOMEM},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        user_vectors u(c.nr);
        if (c.fault == LENGTH)
            u.v[c.bad].iov_len = negative;
        if (c.fault == RANGE)
            u.v[c.bad] = {past_limit, 2};
        if (c.fault == UNREADABLE) {
            host::user_unreadable = reinterpret_cast<const char*>(&u.v[c.bad]);
            host::user_unreadable_len = 1;
        }
        if (c.fault == NOMEM)
            host::alloc_fail_after = 0;
        long live = host::alloc_live;
        iovec fast[8];
        iovec* iov = fast;
        iov_iter i;
        EXPECT_EQ(import_iovec(ITER_DIR_IN, u.v.data(), c.nr, 8, &iov, &i), c.want);
        EXPECT_EQ(iov, nullptr);
        EXPECT_EQ(host::alloc_live, live);  // an allocated array was freed
        host::alloc_fail_after = -1;
        host::user_unreadable = nullptr;
        host::user_unreadable_len = 0;
    }
}

TEST_F(IovIter, ImportIovecUsesTheCallersArrayWhenItIsLargeEnough)
{
    for (size_t nr : {size_t(0), size_t(1), size_t(8), size_t(9), size_t(1024)}) {
        SCOPED_TRACE(nr);
        user_vectors u(nr);
        for (size_t s = 0; s < nr; s++)
            u.v[s].iov_len = s % 5;  // empty entries among them
        size_t total = 0;
        for (auto& e : u.v)
            total += e.iov_len;
        iovec fast[8];
        iovec* iov = fast;
        iov_iter i;
        ASSERT_EQ(import_iovec(ITER_DIR_OUT, u.v.data(), nr, 8, &iov, &i), varnu::ssize_t(total));
        if (nr <= 8) {
            EXPECT_EQ(iov, nullptr);  // nothing for the caller to free
            EXPECT_EQ(i.vec, fast);
        } else {
            ASSERT_NE(iov, nullptr);
            EXPECT_EQ(i.vec, iov);
        }
        EXPECT_EQ(iov_iter_type(&i), ITER_KIND_USER);
        EXPECT_EQ(iov_iter_rw(&i), ITER_DIR_OUT);
        EXPECT_EQ(i.count, total);
        EXPECT_EQ(i.seg_count, nr);
        for (size_t s = 0; s < nr; s++)
            EXPECT_EQ(i.vec[s].iov_len, u.v[s].iov_len);
        kfree(iov);
    }
}

TEST_F(IovIter, ImportIovecCutsTheTotalAndCheckOnlySkipsRanges)
{
    // Segments at a low address (never touched), so that each fits below the limit on a
    // 32-bit host too.
    char* buf = reinterpret_cast<char*>(0x10000);
    iovec user[] = {{buf, 0x40000000}, {buf, 0x40000000}, {buf, 0x40000000}, {buf, 5}};
    iovec fast[2];
    iovec* iov = fast;
    iov_iter i;
    ASSERT_EQ(import_iovec(ITER_DIR_IN, user, 4, 2, &iov, &i), varnu::ssize_t(IO_MAX_BYTES));
    ASSERT_NE(iov, nullptr);
    EXPECT_EQ(iov[0].iov_len, 0x40000000u);
    EXPECT_EQ(iov[1].iov_len, IO_MAX_BYTES - 0x40000000);  // shortened to what is left
    EXPECT_EQ(iov[2].iov_len, 0u);
    EXPECT_EQ(iov[3].iov_len, 0u);
    EXPECT_EQ(i.count, IO_MAX_BYTES);
    kfree(iov);

    // A range past the limit fails a checked import only; lengths are checked either way.
    iovec odd[] = {{reinterpret_cast<void __user*>(host::HOST_USER_ADDR_LIMIT), 2}};
    iovec* used;
    EXPECT_EQ(copy_check_user_iovec(ITER_DIR_IN, odd, 1, 2, fast, &used), -EFAULT);
    EXPECT_EQ(copy_check_user_iovec(IOVEC_CHECK_ONLY, odd, 1, 2, fast, &used), 2);
    EXPECT_EQ(used, fast);
    odd[0].iov_len = ~size_t(0);
    EXPECT_EQ(copy_check_user_iovec(IOVEC_CHECK_ONLY, odd, 1, 2, fast, &used), -EINVAL);
}

TEST_F(IovIter, GetPagesOfPageSegmentsTakesOneReferenceWithoutAdvancing)
{
    page* p = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    // An empty segment first; the second spans both pages of the block from offset 100.
    bvec bv[] = {{p, 0, 0}, {p, 6000, 100}};
    struct {
        const char* name;
        size_t advance;
        size_t truncate;  // the iterator's count is cut to this
        size_t maxsize;
        unsigned maxpages;
        varnu::ssize_t want;
        int page_index;
        size_t start;
    } cases[] = {
        {"first piece ends at the page end", 0, 6000, 1 << 20, 4, 3996, 0, 100},
        {"maxsize cuts the piece", 0, 6000, 50, 4, 50, 0, 100},
        {"the count cuts the piece", 0, 30, 1 << 20, 4, 30, 0, 100},
        {"position in the second page", 4000, 6000, 1 << 20, 4, 2000, 1, 4},
        {"no room in the array", 0, 6000, 1 << 20, 0, 0, -1, 0},
        {"nothing left", 6000, 6000, 1 << 20, 4, 0, -1, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        iov_iter i;
        iov_iter_bvec(&i, ITER_DIR_IN, bv, 2, 6000);
        iov_iter_advance(&i, c.advance);
        iov_iter_truncate(&i, c.truncate);
        iov_iter before = i;
        page* pages[4] = {};
        size_t start = ~size_t(0);
        int refs = page_count(p);
        EXPECT_EQ(iov_iter_get_pages(&i, pages, c.maxsize, c.maxpages, &start), c.want);
        EXPECT_EQ(memcmp(&i, &before, sizeof(i)), 0);  // not advanced
        if (c.page_index < 0) {
            EXPECT_EQ(pages[0], nullptr);
            EXPECT_EQ(page_count(p), refs);
            continue;
        }
        EXPECT_EQ(pages[0], p + c.page_index);
        EXPECT_EQ(pages[1], nullptr);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(page_count(p), refs + 1);
        put_page(pages[0]);

        // The allocating form finds the same piece and sizes the array for it.
        page** arr = nullptr;
        EXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, c.maxsize, &start), c.want);
        ASSERT_NE(arr, nullptr);
        EXPECT_EQ(arr[0], p + c.page_index);
        EXPECT_EQ(page_count(p), refs + 1);
        put_page(arr[0]);
        kvfree(arr);
    }

    iov_iter i;
    iov_iter_bvec(&i, ITER_DIR_IN, bv, 2, 6000);
    long live = host::alloc_live;
    host::alloc_fail_after = 0;
    page** arr = reinterpret_cast<page**>(&live);
    size_t start;
    EXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1 << 20, &start), -ENOMEM);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(page_count(p), 1);
    host::alloc_fail_after = -1;
    EXPECT_EQ(host::alloc_live, live);
    __free_pages(p, 1);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(IovIter, GetPagesRefusesKindsWithoutLendablePages)
{
    char buf[64];
    kernel_vec kv[] = {{buf, sizeof(buf)}};
    iovec one;
    iov_iter kernel, discard, user;
    iov_iter_kvec(&kernel, ITER_DIR_IN, kv, 1, sizeof(buf));
    iov_iter_discard(&discard, ITER_DIR_IN, 64);
    // User memory of a task without an address space (these tests run as a kernel thread)
    // has no pages to pin.
    ASSERT_EQ(import_single_range(ITER_DIR_IN, buf, sizeof(buf), &one, &user), 0);
    for (iov_iter* i : {&kernel, &discard, &user}) {
        SCOPED_TRACE(iov_iter_type(i));
        page* pages[2] = {};
        size_t start;
        long live = host::alloc_live;
        EXPECT_EQ(iov_iter_get_pages(i, pages, 64, 2, &start), -EFAULT);
        EXPECT_EQ(pages[0], nullptr);
        page** arr = pages;
        EXPECT_EQ(iov_iter_get_pages_alloc(i, &arr, 64, &start), -EFAULT);
        EXPECT_EQ(arr, nullptr);
        EXPECT_EQ(host::alloc_live, live);  // the user form's array was given back
        EXPECT_EQ(i->count, 64u);
    }
}

// The hashing copy: the bytes that reached the iterator, and only those, go to the hash.
TEST_F(IovIter, HashAndCopyHashesExactlyWhatWasCopied)
{
    shash_algorithm sha1 = crypto_test::make_sha1("sha1", "sha1-iov-test", 0);
    ASSERT_EQ(crypto_register_shash(&sha1), 0);
    ahash_transform* tfm = crypto_alloc_ahash("sha1", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    shash_transform* direct = crypto_alloc_shash("sha1", 0, 0);
    ASSERT_FALSE(IS_ERR(direct));
    ahash_req* req = ahash_request_alloc(tfm, GFP_KERNEL);
    ASSERT_TRUE(req);
    u8 out[20];

    // The source crosses a page boundary of the memory the scatterlist describes.
    constexpr size_t LEN = 6000;
    page* src_pages = alloc_pages(GFP_KERNEL, 1);
    char* src = static_cast<char*>(page_address(src_pages)) + 100;
    for (size_t k = 0; k < LEN; k++)
        src[k] = char(k * 7 + k / 251);
    auto digest_of = [&](size_t n) { return crypto_test::shash_digest_hex(direct, src, n); };
    auto hashed = [&] {
        EXPECT_EQ(crypto_ahash_final(req), 0);
        return crypto_test::hex(out, 20);
    };

    const size_t seg_lens[] = {1000, 3000, 2500};
    for (unsigned kind : {ITER_KIND_USER, ITER_KIND_KERNEL, ITER_KIND_PAGES}) {
        SCOPED_TRACE(kind);
        std::vector<std::vector<char>> bufs;
        std::vector<iovec> iov;
        std::vector<bvec> bv;
        page* dst_pages = alloc_pages(GFP_KERNEL, 2);
        size_t page_off = 10;
        for (size_t n : seg_lens) {
            if (kind == ITER_KIND_PAGES) {
                bv.push_back({dst_pages, unsigned(n), unsigned(page_off)});
                page_off += n + 3;
            } else {
                bufs.emplace_back(n);
                iov.push_back({bufs.back().data(), n});
            }
        }
        auto start = [&](iov_iter* i) {
            if (kind == ITER_KIND_USER)
                iov_iter_init(i, ITER_DIR_IN, iov.data(), iov.size(), 6500);
            else if (kind == ITER_KIND_KERNEL)
                iov_iter_kvec(i, ITER_DIR_IN, reinterpret_cast<const kernel_vec*>(iov.data()), iov.size(), 6500);
            else
                iov_iter_bvec(i, ITER_DIR_IN, bv.data(), bv.size(), 6500);
        };

        // In two calls: the hash runs on across them.
        iov_iter i;
        start(&i);
        ASSERT_EQ(crypto_ahash_init(req), 0);
        EXPECT_EQ(hash_and_copy_to_iter(src, 1000, req, &i), 1000u);
        EXPECT_EQ(hash_and_copy_to_iter(src + 1000, LEN - 1000, req, &i), LEN - 1000);
        ahash_request_set_crypt(req, nullptr, out, 0);
        EXPECT_EQ(hashed(), digest_of(LEN));
        EXPECT_EQ(i.count, 500u);
        // The destination got the same bytes.
        std::string copied;
        for (size_t s = 0; s < 3; s++) {
            const char* seg = kind == ITER_KIND_PAGES
                                  ? static_cast<char*>(page_address(dst_pages)) + bv[s].offset
                                  : bufs[s].data();
            copied.append(seg, seg_lens[s]);
        }
        EXPECT_EQ(copied.substr(0, LEN), std::string(src, LEN));

        // A size that cannot be a buffer copies nothing and hashes nothing.
        start(&i);
        ASSERT_EQ(crypto_ahash_init(req), 0);
        EXPECT_EQ(hash_and_copy_to_iter(src, 0x80000000ul, req, &i), 0u);
        ahash_request_set_crypt(req, nullptr, out, 0);
        EXPECT_EQ(hashed(), crypto_test::SHA1_EMPTY);
        EXPECT_EQ(i.count, 6500u);
        __free_pages(dst_pages, 2);
    }

    // A fault in the user buffer cuts the copy short; the hash covers the bytes that moved.
    std::vector<char> a(1000), b(5000);
    iovec iov[] = {{a.data(), a.size()}, {b.data(), b.size()}};
    host::user_unmapped = b.data() + 2345;
    host::user_unmapped_len = 1;
    iov_iter i;
    iov_iter_init(&i, ITER_DIR_IN, iov, 2, 6000);
    ASSERT_EQ(crypto_ahash_init(req), 0);
    size_t got = hash_and_copy_to_iter(src, LEN, req, &i);
    EXPECT_EQ(got, 1000u + 2345u);
    ahash_request_set_crypt(req, nullptr, out, 0);
    EXPECT_EQ(hashed(), digest_of(got));

    __free_pages(src_pages, 1);
    ahash_request_free(req);
    crypto_free_shash(direct);
    crypto_free_ahash(tfm);
    EXPECT_EQ(crypto_unregister_shash(&sha1), 0);
}

// ---- pipe destinations ----

namespace {

using pipe_rec = varnu::pipe;

// A pipe of 16 slots, possibly with data before the iterator's; whatever the iterator
// appends is released with the pipe, so the page count ends where it began.
struct PipeIter : IovIter {
    pipe_rec* p = nullptr;
    long pages_at_start = 0;
    std::string src;

    void SetUp() override
    {
        pages_at_start = host::pages_live();
        p = alloc_pipe();
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->buffers, 16u);
        std::mt19937 rng(7);
        for (int k = 0; k < 70000; k++)
            src.push_back(char(rng()));
        console_text.clear();
        log_capture.emplace(&console_text);
    }
    void TearDown() override
    {
        free_pipe(p);
        EXPECT_EQ(host::pages_live(), pages_at_start);
        IovIter::TearDown();
    }

    // n slots of pipe-written data from `curbuf`, each a page of 'a'+k bytes.
    void occupy(unsigned curbuf, unsigned n, unsigned len = 1000)
    {
        p->curbuf = curbuf;
        for (unsigned k = 0; k < n; k++) {
            pipe_buffer* buf = &p->bufs[(curbuf + k) & 15];
            buf->page = alloc_page(GFP_KERNEL);
            memset(page_address(buf->page), 'a' + int(k), PAGE_SIZE);
            *buf = {buf->page, 0, len, &anon_buf_ops, 0, 0};
        }
        p->nrbufs = n;
    }
    std::string slot(unsigned s) const
    {
        const pipe_buffer& b = p->bufs[s & 15];
        return std::string(static_cast<char*>(page_address(b.page)) + b.offset, b.len);
    }
    // The data of the occupied slots from `from` to the newest.
    std::string data_from(unsigned from) const
    {
        std::string d;
        for (unsigned s = from; ((s - p->curbuf) & 15) < p->nrbufs; s++) {
            d += slot(s);
            if (((s + 1) & 15) == (from & 15))
                break;  // once round the ring
        }
        return d;
    }
    bool untouched_before(unsigned curbuf, unsigned n) const
    {
        for (unsigned k = 0; k < n; k++)
            if (slot(curbuf + k) != std::string(1000, char('a' + int(k))) ||
                p->bufs[(curbuf + k) & 15].ops != &anon_buf_ops)
                return false;
        return true;
    }
};

}  // namespace

TEST_F(PipeIter, CopiesFillOwnPagesAcrossSlotBoundaries)
{
    occupy(14, 1);  // the iterator's slots wrap past the end of the ring
    iov_iter i;
    iov_iter_pipe(&i, ITER_DIR_IN, p, 20000);
    EXPECT_EQ(i.idx, 15);
    EXPECT_EQ(i.start_slot, 15);
    EXPECT_EQ(_copy_to_iter(src.data(), 5000, &i), 5000u);
    EXPECT_EQ(p->nrbufs, 3u);
    EXPECT_EQ(p->bufs[15].len, 4096u);
    EXPECT_EQ(p->bufs[0].len, 904u);
    EXPECT_EQ(p->bufs[0].ops, &iter_page_buf_ops);
    EXPECT_EQ(i.idx, 0);
    EXPECT_EQ(i.seg_offset, 904u);
    // The next copy goes on in the partly filled page, then into a new one.
    EXPECT_EQ(_copy_to_iter(src.data() + 5000, 100, &i), 100u);
    EXPECT_EQ(p->nrbufs, 3u);
    EXPECT_EQ(iov_iter_zero(3300, &i), 3300u);
    EXPECT_EQ(p->nrbufs, 4u);
    EXPECT_EQ(p->bufs[1].len, 208u);
    EXPECT_EQ(i.count, 20000u - 8400);
    EXPECT_EQ(data_from(15), src.substr(0, 5100) + std::string(3300, '\0'));
    EXPECT_TRUE(untouched_before(14, 1));
    EXPECT_EQ(console_text.find("WARNING"), std::string::npos);
}

TEST_F(PipeIter, ChecksummedCopiesMatchTheSumOfTheBytes)
{
    iov_iter i;
    iov_iter_pipe(&i, ITER_DIR_IN, p, 20000);
    csum_state st = {0, 0};
    // An odd first piece puts the second at an odd offset, across a page boundary.
    EXPECT_EQ(csum_and_copy_to_iter(src.data(), 4001, &st, &i), 4001u);
    EXPECT_EQ(csum_and_copy_to_iter(src.data() + 4001, 6000, &st, &i), 6000u);
    EXPECT_EQ(st.off, 10001u);
    EXPECT_EQ(csum_fold(st.csum), csum_fold(csum_partial(src.data(), 10001, 0)));
    EXPECT_EQ(data_from(0), src.substr(0, 10001));
}

TEST_F(PipeIter, RoomEndsAtTheFullRingOrAFailedAllocation)
{
    occupy(3, 15);  // one free slot
    iov_iter i;
    iov_iter_pipe(&i, ITER_DIR_IN, p, 10000);
    EXPECT_EQ(_copy_to_iter(src.data(), 10000, &i), 4096u);
    EXPECT_EQ(p->nrbufs, 16u);
    EXPECT_EQ(_copy_to_iter(src.data(), 10, &i), 0u);
    page* pg = alloc_page(GFP_KERNEL);
    EXPECT_EQ(copy_page_to_iter(pg, 0, 10, &i), 0u);
    EXPECT_EQ(page_count(pg), 1);
    __free_page(pg);
    EXPECT_EQ(i.count, 10000u - 4096);
    EXPECT_TRUE(untouched_before(3, 15));

    iov_iter j;
    pipe_rec* q = alloc_pipe();
    ASSERT_NE(q, nullptr);
    iov_iter_pipe(&j, ITER_DIR_IN, q, 20000);
    host::alloc_fail_after = 1;  // the second page cannot be had
    EXPECT_EQ(_copy_to_iter(src.data(), 10000, &j), 4096u);
    host::alloc_fail_after = -1;
    EXPECT_EQ(q->nrbufs, 1u);
    EXPECT_EQ(j.count, 20000u - 4096);
    EXPECT_EQ(_copy_to_iter(src.data() + 4096, 10, &j), 10u);  // goes on once memory is back
    free_pipe(q);
}

TEST_F(PipeIter, LentPagesMergeContiguousRangesAndAreNeverWrittenInto)
{
    page* pg = alloc_page(GFP_KERNEL);
    memcpy(page_address(pg), src.data(), PAGE_SIZE);
    iov_iter i;
    iov_iter_pipe(&i, ITER_DIR_IN, p, 20000);
    EXPECT_EQ(copy_page_to_iter(pg, 0, 100, &i), 100u);
    EXPECT_EQ(copy_page_to_iter(pg, 100, 200, &i), 200u);
    EXPECT_EQ(p->nrbufs, 1u);  // one slot, one reference
    EXPECT_EQ(p->bufs[0].len, 300u);
    EXPECT_EQ(p->bufs[0].ops, &cache_page_buf_ops);
    EXPECT_EQ(page_count(pg), 2);
    EXPECT_EQ(copy_page_to_iter(pg, 1000, 50, &i), 50u);  // not contiguous: a slot of its own
    EXPECT_EQ(p->nrbufs, 2u);
    EXPECT_EQ(page_count(pg), 3);
    EXPECT_EQ(i.seg_offset, 1050u);
    EXPECT_EQ(_copy_to_iter("fresh", 5, &i), 5u);  // a new page, not the lent one
    EXPECT_EQ(p->nrbufs, 3u);
    EXPECT_EQ(p->bufs[2].ops, &iter_page_buf_ops);
    EXPECT_EQ(memcmp(page_address(pg), src.data(), PAGE_SIZE), 0);
    EXPECT_EQ(data_from(0), src.substr(0, 300) + src.substr(1000, 50) + "fresh");
    EXPECT_EQ(i.count, 20000u - 355);
    put_page(pg);  // the pipe's references go when it is freed
}

TEST_F(PipeIter, SanityCheckReportsACorruptPositionAndRefusesToWork)
{
    occupy(0, 2);
    struct {
        const char* what;
        int idx;
        size_t seg_offset;
        const char* line;
    } cases[] = {
        {"data claimed in a free slot", 2, 7, "idx = 2, offset = 7\n"},
        {"not the next free slot", 5, 0, "idx = 5, offset = 0\n"},
        {"not the end of the data", 1, 999, "idx = 1, offset = 999\n"},
        {"outside the ring", 40, 0, "idx = 40, offset = 0\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        iov_iter i;
        iov_iter_pipe(&i, ITER_DIR_IN, p, 5000);
        i.idx = c.idx;
        i.seg_offset = c.seg_offset;
        iov_iter saved = i;
        console_text.clear();
        EXPECT_EQ(_copy_to_iter(src.data(), 100, &i), 0u);
        EXPECT_NE(console_text.find(c.line), std::string::npos) << console_text;
        EXPECT_NE(console_text.find("curbuf = 0, nrbufs = 2, buffers = 16\n"), std::string::npos);
        // One line per slot: (ops page offset len).
        auto lines_ending = [&](const std::string& tail) {
            int n = 0;
            for (size_t at = console_text.find(tail); at != std::string::npos;
                 at = console_text.find(tail, at + 1))
                n++;
            return n;
        };
        EXPECT_EQ(lines_ending(" 0 1000]\n"), 2);
        EXPECT_EQ(lines_ending(" 0 0]\n"), 14);
        EXPECT_NE(console_text.find("WARNING"), std::string::npos);
        page* pages[4];
        size_t start;
        EXPECT_EQ(iov_iter_get_pages(&i, pages, 5000, 4, &start), -EFAULT);
        EXPECT_EQ(iov_iter_npages(&i, 16), 0);
        EXPECT_EQ(copy_page_to_iter(p->bufs[0].page, 0, 10, &i), 0u);
        EXPECT_TRUE(same_position(i, saved));
        EXPECT_EQ(p->nrbufs, 2u);
    }
}

TEST_F(PipeIter, GetPagesMakesRoomWithoutAdvancingAndAdvanceTruncates)
{
    occupy(10, 5);
    iov_iter i;
    iov_iter_pipe(&i, ITER_DIR_IN, p, 60000);
    ASSERT_EQ(_copy_to_iter(src.data(), 100, &i), 100u);  // slot 15, partly filled
    EXPECT_EQ(iov_iter_npages(&i, 64), 11);  // the current page and the ten free slots
    EXPECT_EQ(iov_iter_npages(&i, 4), 4);
    EXPECT_EQ(iov_iter_alignment(&i), (60000u - 100) | 100);
    {
        // A used-up iterator still reports where its own page's data ends.
        iov_iter full;
        pipe_rec* r = alloc_pipe();
        ASSERT_NE(r, nullptr);
        iov_iter_pipe(&full, ITER_DIR_IN, r, 300);
        ASSERT_EQ(_copy_to_iter(src.data(), 300, &full), 300u);
        EXPECT_EQ(full.count, 0u);
        EXPECT_EQ(iov_iter_alignment(&full), 300u);
        free_pipe(r);
    }

    page* pages[3] = {};
    size_t start = 0;
    ASSERT_EQ(iov_iter_get_pages(&i, pages, 60000, 3, &start), varnu::ssize_t(3 * PAGE_SIZE - 100));
    EXPECT_EQ(start, 100u);
    EXPECT_EQ(pages[0], p->bufs[15].page);
    EXPECT_EQ(pages[1], p->bufs[0].page);
    EXPECT_EQ(pages[2], p->bufs[1].page);
    EXPECT_EQ(p->nrbufs, 8u);
    EXPECT_EQ(i.count, 60000u - 100);  // not advanced
    EXPECT_EQ(i.idx, 15);
    for (page* pg : pages) {
        EXPECT_EQ(page_count(pg), 2);
        put_page(pg);
    }
    // The caller filled 5000 of the bytes: the rest goes, with the slot that held it.
    long live = host::pages_live();
    iov_iter_advance(&i, 5000);
    EXPECT_EQ(i.idx, 0);
    EXPECT_EQ(i.seg_offset, 5100u - 4096);
    EXPECT_EQ(p->nrbufs, 7u);
    EXPECT_EQ(p->bufs[0].len, 1004u);
    EXPECT_EQ(p->bufs[1].ops, nullptr);
    EXPECT_EQ(host::pages_live(), live - 1);
    EXPECT_EQ(i.count, 60000u - 5100);
    EXPECT_EQ(_copy_to_iter(src.data(), 10, &i), 10u);  // the position is a sane one again
    EXPECT_TRUE(untouched_before(10, 5));

    // Data start after a lent page is the next slot: the lent page is not counted.
    iov_iter j;
    pipe_rec* q = alloc_pipe();
    ASSERT_NE(q, nullptr);
    iov_iter_pipe(&j, ITER_DIR_IN, q, 60000);
    page* pg = alloc_page(GFP_KERNEL);
    ASSERT_EQ(copy_page_to_iter(pg, 0, 100, &j), 100u);
    EXPECT_EQ(iov_iter_npages(&j, 64), 15);
    EXPECT_EQ(iov_iter_alignment(&j), 60000u - 100);
    page** arr = nullptr;
    ASSERT_EQ(iov_iter_get_pages_alloc(&j, &arr, 6000, &start), 6000);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(q->nrbufs, 3u);
    EXPECT_EQ(arr[0], q->bufs[1].page);
    EXPECT_EQ(arr[1], q->bufs[2].page);
    put_page(arr[0]);
    put_page(arr[1]);
    kvfree(arr);
    iov_iter_advance(&j, 0);  // nothing was used: the room made goes again
    EXPECT_EQ(q->nrbufs, 1u);
    put_page(pg);
    free_pipe(q);
}

TEST_F(PipeIter, RevertStepsBackNoFurtherThanTheStartSlot)
{
    occupy(3, 2);
    iov_iter i;
    iov_iter_pipe(&i, ITER_DIR_IN, p, 20000);
    ASSERT_EQ(_copy_to_iter(src.data(), 9000, &i), 9000u);  // slots 5, 6 and 7 (808 bytes)
    ASSERT_EQ(p->nrbufs, 5u);
    long live = host::pages_live();

    struct {
        size_t revert;
        int idx;
        size_t seg_offset;
        unsigned nrbufs;
    } steps[] = {
        {808, 6, 4096, 4},    // exactly the last slot: it goes, the position is the end of 6
        {4000, 6, 96, 4},     // within a slot
        {96 + 4096, 5, 0, 2}, // exactly back to the start slot
    };
    size_t left = 9000;
    for (auto& s : steps) {
        SCOPED_TRACE(s.revert);
        iov_iter_revert(&i, s.revert);
        left -= s.revert;
        EXPECT_EQ(i.idx, s.idx);
        EXPECT_EQ(i.seg_offset, s.seg_offset);
        EXPECT_EQ(p->nrbufs, s.nrbufs);
        EXPECT_EQ(i.count, 20000u - left);
        EXPECT_EQ(data_from(5), src.substr(0, left));
    }
    EXPECT_EQ(host::pages_live(), live - 3);
    EXPECT_EQ(console_text.find("WARNING"), std::string::npos);

    // More than was written stops at the start slot: the data before it stays.
    ASSERT_EQ(_copy_to_iter(src.data(), 50, &i), 50u);
    iov_iter_revert(&i, 2000);
    EXPECT_NE(console_text.find("WARNING"), std::string::npos);
    EXPECT_EQ(i.idx, 5);
    EXPECT_EQ(i.seg_offset, 0u);
    EXPECT_EQ(p->nrbufs, 2u);
    EXPECT_TRUE(untouched_before(3, 2));
}

TEST_F(PipeIter, AFullPipeAtSetUpKeepsItsDataThroughAdvanceAndRevert)
{
    occupy(6, 16);
    iov_iter i;
    iov_iter_pipe(&i, ITER_DIR_IN, p, 5000);  // warns: nothing can be appended
    EXPECT_NE(console_text.find("WARNING"), std::string::npos);
    EXPECT_EQ(iov_iter_npages(&i, 16), 0);
    page* pages[2];
    size_t start;
    EXPECT_EQ(iov_iter_get_pages(&i, pages, 5000, 2, &start), -EFAULT);
    iov_iter_advance(&i, 0);
    iov_iter_revert(&i, 100);
    EXPECT_EQ(p->nrbufs, 16u);
    EXPECT_TRUE(untouched_before(6, 16));
}

TEST_F(PipeIter, AdvancePastItsDataStopsAtTheEndOfIt)
{
    occupy(0, 1);
    iov_iter i;
    iov_iter_pipe(&i, ITER_DIR_IN, p, 5000);
    ASSERT_EQ(_copy_to_iter(src.data(), 100, &i), 100u);
    iov_iter_advance(&i, 50);  // no room was made for these: the free slots hold nothing
    EXPECT_NE(console_text.find("WARNING"), std::string::npos);
    EXPECT_EQ(i.idx, 1);
    EXPECT_EQ(i.seg_offset, 100u);
    EXPECT_EQ(p->nrbufs, 2u);
    EXPECT_EQ(i.count, 5000u - 150);
    EXPECT_TRUE(untouched_before(0, 1));
}

TEST_F(PipeIter, GetPagesUnderMemoryShortage)
{
    iov_iter i;
    iov_iter_pipe(&i, ITER_DIR_IN, p, 20000);
    page* pages[4];
    page** arr = nullptr;
    size_t start;
    long allocs = host::alloc_live;
    struct {
        bool alloc_form;
        long fail_after;
        varnu::ssize_t result;
        unsigned slots;
    } cases[] = {
        {false, 0, -EFAULT, 0},  // not one page: no room at all
        {false, 2, 8192, 2},     // the room that could be had
        {true, 0, -ENOMEM, 0},   // the page array itself
        {true, 1, -EFAULT, 0},   // the array, then no page
        {true, 2, 4096, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.fail_after);
        host::alloc_fail_after = c.fail_after;
        varnu::ssize_t got = c.alloc_form ? iov_iter_get_pages_alloc(&i, &arr, 20000, &start)
                                   : iov_iter_get_pages(&i, pages, 20000, 4, &start);
        host::alloc_fail_after = -1;
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(p->nrbufs, c.slots);
        page** taken = c.alloc_form ? arr : pages;
        for (unsigned k = 0; got > 0 && k < c.slots; k++)
            put_page(taken[k]);
        if (c.alloc_form && got > 0)
            kvfree(arr);
        EXPECT_EQ(c.alloc_form && got <= 0 ? arr : nullptr, nullptr);
        EXPECT_EQ(host::alloc_live, allocs);
        iov_iter_advance(&i, 0);  // give the room back
        EXPECT_EQ(p->nrbufs, 0u);
    }
}


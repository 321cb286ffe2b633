// FIFO buffers: element and record FIFOs against std::deque with counters that wrap, user
// copies with faults, and the set-up rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_uaccess.h>
#include <varnu/errno.h>
#include <varnu/kfifo.h>
#include <varnu/mm_types.h>
#include <varnu/scatterlist.h>

namespace {

using namespace varnu;

// Element `id` of size esize has bytes id*7 + j, so that any misplaced byte shows.
std::vector<u8> element_bytes(u32 id, unsigned esize)
{
    // With id 1 and esize 4 this gives 7, 8, 9, 10. Bytes are cut to 8 bits, so the pattern
    // repeats only after 256 ids, far more than the 16 elements the FIFO can hold.
    std::vector<u8> b(esize);
    for (unsigned j = 0; j < esize; j++)
        b[j] = u8(id * 7 + j);
    return b;
}

// The parameter is the element size in bytes. The fixture holds no state, so each run builds its
// own FIFO.
struct ElementFifo : ::testing::TestWithParam<unsigned> {};

// Every operation, including the user copies, with in and out starting just below the wrap
// of the 32-bit counters.
TEST_P(ElementFifo, RandomOperationsMatchDeque)
{
    const unsigned esize = GetParam();
    // A fixed seed per element size replays the same operations, so a failure at a given step can
    // be reproduced.
    std::mt19937 rng(esize);
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 13, esize, GFP_KERNEL), 0);
    ASSERT_EQ(kfifo_size(&f), 16u);
    // The counters run freely and count elements, not bytes. This start is a multiple of 16, so
    // the first element goes to slot 0 and the counters pass zero once 16 elements have gone
    // through.
    f.in = f.out = 0xFFFFFFF0u;
    std::deque<u32> model;
    u32 next_id = 1;

    for (int step = 0; step < 4000; step++) {
        // Up to 19 elements are asked for against a capacity of 16, so requests of zero, short
        // transfers and refusals on a full FIFO all occur.
        unsigned n = rng() % 20;
        unsigned op = rng() % 5;
        if (op <= 1) {
            std::vector<u8> buf;
            for (unsigned i = 0; i < n; i++) {
                auto b = element_bytes(next_id + i, esize);
                buf.insert(buf.end(), b.begin(), b.end());
            }
            // A write that does not fit is shortened, not refused: with 10 elements stored and n
            // of 9, the first 6 go in.
            unsigned want = std::min<unsigned>(n, 16 - unsigned(model.size()));
            if (op == 0) {
                ASSERT_EQ(__kfifo_in(&f, buf.data(), n), want);
            } else {
                unsigned copied = 99;
                // The user copy takes its length in bytes. The extra esize - 1 bytes never make up
                // a whole element and must be ignored: for esize 4 and n of 3, 15 bytes are
                // offered and 12 are copied. buf holds only the whole elements.
                ASSERT_EQ(__kfifo_from_user(&f, buf.data(), n * esize + (esize - 1), &copied), 0);
                ASSERT_EQ(copied, want * esize);
            }
            for (unsigned i = 0; i < want; i++)
                model.push_back(next_id + i);
            // Ids advance by n even when fewer were stored, so a dropped element's id is not used
            // again and cannot pass for a later one.
            next_id += n;
        } else {
            // One byte more than the request, so the guard check below has a byte to look at even
            // when the read is complete.
            std::vector<u8> buf(n * esize + 1, 0xEE);
            unsigned want = std::min<unsigned>(n, unsigned(model.size()));
            unsigned got;
            if (op == 2) {
                got = __kfifo_out_peek(&f, buf.data(), n);
            } else if (op == 3) {
                got = __kfifo_out(&f, buf.data(), n);
            } else {
                unsigned copied = 99;
                ASSERT_EQ(__kfifo_to_user(&f, buf.data(), n * esize, &copied), 0);
                got = copied / esize;
            }
            ASSERT_EQ(got, want);
            for (unsigned i = 0; i < want; i++)
                ASSERT_EQ(std::vector<u8>(buf.begin() + i * esize, buf.begin() + (i + 1) * esize),
                          element_bytes(model[i], esize))
                    << "element " << i << " at step " << step;
            ASSERT_EQ(buf[want * esize], 0xEE) << "copied past the count";
            // A peek must leave the queue as it was, so the model keeps its elements and the next
            // operation checks them again.
            if (op != 2)
                model.erase(model.begin(), model.begin() + want);
        }
        ASSERT_EQ(kfifo_len(&f), model.size());
        ASSERT_EQ(kfifo_is_empty(&f), model.empty());
        ASSERT_EQ(kfifo_is_full(&f), model.size() == 16);
    }
    __kfifo_free(&f);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.mask, 0u);
}

// Byte, word and an odd element size that does not divide the buffer's end evenly.
INSTANTIATE_TEST_SUITE_P(Sizes, ElementFifo, ::testing::Values(1u, 4u, 12u));

// One kfifo is reused throughout, so what a failed set-up leaves behind is checked as well as its
// return value.
TEST(Kfifo, SetUpRules)
{
    kfifo f;
    EXPECT_EQ(__kfifo_alloc(&f, 5, 4, GFP_KERNEL), 0);
    EXPECT_EQ(f.mask, 7u);
    EXPECT_EQ(f.elem_size, 4u);
    __kfifo_free(&f);

    struct { unsigned size; size_t esize; int ret; } bad[] = {
        {1, 4, -EINVAL}, {0, 1, -EINVAL}, {16, 0, -EINVAL},
        {0x40000000u, 8, -ENOMEM},  // size x elem_size overflows 32 bits
        {0x80000001u, 1, -ENOMEM},  // cannot round up
    };
    for (auto& c : bad) {
        EXPECT_EQ(__kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL), c.ret) << c.size << " x " << c.esize;
        // A failed allocation must leave an empty descriptor, with no mask and no buffer pointer.
        EXPECT_EQ(f.mask, 0u);
        EXPECT_EQ(f.data, nullptr);
    }
    // Makes the next allocation fail. The setting is global, so it is put back to -1 straight
    // after the call.
    host::alloc_fail_after = 0;
    EXPECT_EQ(__kfifo_alloc(&f, 8, 1, GFP_KERNEL), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(f.mask, 0u);

    alignas(4) u8 buffer[100];
    // A caller's buffer cannot grow, so the slot count rounds down here, while __kfifo_alloc
    // rounds up.
    EXPECT_EQ(__kfifo_init(&f, buffer, sizeof(buffer), 4), 0);
    EXPECT_EQ(kfifo_size(&f), 16u) << "25 slots round down to 16";
    // Seven bytes hold one whole 4-byte slot, below the minimum of two. The mask was 15 after the
    // previous call, so the zero below shows that the failure cleared it.
    EXPECT_EQ(__kfifo_init(&f, buffer, 7, 4), -EINVAL);
    EXPECT_EQ(f.mask, 0u);
    EXPECT_EQ(__kfifo_init(&f, buffer, sizeof(buffer), 0), -EINVAL);

    ASSERT_EQ(__kfifo_init(&f, buffer, 16, 1), 0);
    // The length is the unsigned difference in - out: 0xFFFFFFFE - 0xFFFFFFFA is 4, which leaves
    // 16 - 4 = 12 free.
    f.in = 0xFFFFFFFEu;
    f.out = 0xFFFFFFFAu;
    EXPECT_EQ(kfifo_len(&f), 4u);
    EXPECT_EQ(kfifo_avail(&f), 12u);
}

// A fault part way through still commits the whole elements that arrived, so the caller has to
// look at the copied count even when the return value is -EFAULT.
TEST(Kfifo, UserFaultsKeepWholeElementsOnly)
{
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 16, 4, GFP_KERNEL), 0);
    // Start near the end of the buffer so that the copy is split in two.
    f.in = f.out = 13;
    u8 src[40];
    for (int i = 0; i < 40; i++)
        src[i] = u8(i);
    // Slots 13 to 15 take the first 12 bytes and the rest goes to the start of the buffer. Byte 22
    // is therefore in the second part of the copy, and 22 / 4 leaves five whole elements.
    host::user_unreadable = reinterpret_cast<const char*>(src) + 22;
    host::user_unreadable_len = 8;
    unsigned copied = 0;
    EXPECT_EQ(__kfifo_from_user(&f, src, sizeof(src), &copied), -EFAULT);
    host::user_unreadable = nullptr;
    EXPECT_EQ(copied, 20u) << "bytes 0..21 arrived: five whole elements";
    EXPECT_EQ(kfifo_len(&f), 5u);

    u8 dst[20];
    // This fault falls in the first part of the split copy: 9 bytes fit, which is two whole
    // elements, so three of the five stay queued.
    host::user_unmapped = reinterpret_cast<const char*>(dst) + 9;
    host::user_unmapped_len = 1;
    EXPECT_EQ(__kfifo_to_user(&f, dst, sizeof(dst), &copied), -EFAULT);
    host::user_unmapped = nullptr;
    EXPECT_EQ(copied, 8u);
    EXPECT_EQ(kfifo_len(&f), 3u);
    EXPECT_EQ(std::vector<u8>(dst, dst + 8), std::vector<u8>(src, src + 8));
    // The third element was partly copied before the fault. It was not consumed, so it is read
    // again from its first byte, src + 8.
    u8 rest[12];
    EXPECT_EQ(__kfifo_out(&f, rest, 3), 3u);
    EXPECT_EQ(std::vector<u8>(rest, rest + 12), std::vector<u8>(src + 8, src + 20));
    __kfifo_free(&f);
}

// ---- record FIFOs ----

struct RecordFifo : ::testing::TestWithParam<size_t> {};

// Unlike elements, records are stored whole or not at all, and a read consumes the whole record
// even when the buffer takes only part of it.
TEST_P(RecordFifo, RandomRecordsMatchDeque)
{
    const size_t hs = GetParam();
    const unsigned cap = hs == 1 ? 64 : 1024;
    // The largest length the header can express. The lengths drawn below stay under it, so cutting
    // to this limit is left to HeaderRulesAndFaults.
    const unsigned longest = hs == 1 ? 255 : 65535;
    std::mt19937 rng(unsigned(hs) * 100);
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, cap, 1, GFP_KERNEL), 0);
    f.in = f.out = 0xFFFFFFF9u;  // headers and records wrap around the counters and the buffer
    std::deque<std::vector<u8>> model;
    // Counts headers as well as data, because kfifo_len does so with one-byte elements.
    unsigned used = 0;
    int stored = 0;

    for (int step = 0; step < 5000; step++) {
        unsigned op = rng() % 6;
        if (op <= 1) {
            unsigned len = rng() % (hs == 1 ? 80 : 400);
            std::vector<u8> rec(len);
            for (auto& b : rec)
                b = u8(rng());
            unsigned cut = std::min(len, longest);
            // With 50 of 64 bytes used and a 1-byte header, a 13-byte record fits exactly and a
            // 14-byte one is refused.
            bool fits = cut + hs <= cap - used;
            if (op == 0) {
                ASSERT_EQ(__kfifo_in_r(&f, rec.data(), len, hs), fits ? cut : 0u);
            } else {
                unsigned copied = 99;
                ASSERT_EQ(__kfifo_from_user_r(&f, rec.data(), len, &copied, hs), 0);
                ASSERT_EQ(copied, fits ? cut : 0u);
            }
            // An empty record that fits still stores its header, so used grows although the writer
            // returns 0, just as it does for a refusal.
            if (fits) {
                model.emplace_back(rec.begin(), rec.begin() + cut);
                used += cut + unsigned(hs);
                stored++;
            }
        } else {
            unsigned buflen = rng() % 100;
            std::vector<u8> buf(buflen + 1, 0xEE);
            if (model.empty()) {
                EXPECT_EQ(__kfifo_out_r(&f, buf.data(), buflen, hs), 0u);
                // The checks below need a front record, so an empty FIFO ends the step here.
                continue;
            }
            const auto& rec = model.front();
            ASSERT_EQ(__kfifo_len_r(&f, hs), rec.size());
            unsigned want = std::min<unsigned>(buflen, unsigned(rec.size()));
            unsigned got;
            if (op == 2) {
                got = __kfifo_out_peek_r(&f, buf.data(), buflen, hs);
            } else if (op == 3) {
                got = __kfifo_out_r(&f, buf.data(), buflen, hs);
            } else if (op == 4) {
                unsigned copied = 99;
                ASSERT_EQ(__kfifo_to_user_r(&f, buf.data(), buflen, &copied, hs), 0);
                got = copied;
            } else {
                // Skipping copies nothing, so the guard check then applies to the first byte of
                // buf.
                __kfifo_skip_r(&f, hs);
                got = want = 0;
            }
            ASSERT_EQ(got, want);
            ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + want, rec.begin())) << "step " << step;
            ASSERT_EQ(buf[want], 0xEE);
            if (op != 2) {
                // rec refers to the front of the model, so its size must be taken before pop_front
                // destroys it.
                used -= unsigned(rec.size() + hs);
                model.pop_front();
            }
        }
        ASSERT_EQ(kfifo_len(&f), used);
    }
    EXPECT_GT(stored, 100) << "the sequence must actually exercise storing";
    __kfifo_free(&f);
}

INSTANTIATE_TEST_SUITE_P(Headers, RecordFifo, ::testing::Values(size_t(1), size_t(2)));

TEST(KfifoRecord, HeaderRulesAndFaults)
{
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 512, 1, GFP_KERNEL), 0);
    u8 rec[300];
    for (int i = 0; i < 300; i++)
        rec[i] = u8(i);

    // The limit is the smaller of the given length and the largest value the header can hold, 255
    // for one byte and 65535 for two.
    EXPECT_EQ(__kfifo_max_r(1000, 1), 255u);
    EXPECT_EQ(__kfifo_max_r(1000, 2), 1000u);
    EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);

    // A 10-byte record read through a 4-byte buffer: 4 bytes, all 11 consumed.
    ASSERT_EQ(__kfifo_in_r(&f, rec, 10, 1), 10u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 10u);
    u8 out[300];
    EXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 4u);
    EXPECT_EQ(kfifo_len(&f), 0u);

    // 300 bytes from user memory with a 1-byte header: a 255-byte record.
    unsigned copied = 0;
    // Cutting a record is not an error: the return value is 0 and only copied shows that 45 bytes
    // were left out.
    EXPECT_EQ(__kfifo_from_user_r(&f, rec, 300, &copied, 1), 0);
    EXPECT_EQ(copied, 255u);
    EXPECT_EQ(kfifo_len(&f), 256u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 255u);
    // The same cut for the in-kernel writer, so the header always matches its record.
    EXPECT_EQ(__kfifo_in_r(&f, rec, 300, 1), 255u);
    // Two records of 255 + 1 bytes fill the 512 bytes exactly.
    EXPECT_EQ(kfifo_len(&f), 512u);
    __kfifo_skip_r(&f, 1);
    __kfifo_skip_r(&f, 1);
    EXPECT_EQ(kfifo_len(&f), 0u);

    // A fault commits nothing, in either direction.
    host::user_unreadable = reinterpret_cast<const char*>(rec) + 50;
    host::user_unreadable_len = 1;
    // A partial record would not match its header, so the 50 readable bytes are dropped too. The
    // header size can change to 2 here because the FIFO is empty.
    EXPECT_EQ(__kfifo_from_user_r(&f, rec, 100, &copied, 2), -EFAULT);
    host::user_unreadable = nullptr;
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(kfifo_len(&f), 0u);
    ASSERT_EQ(__kfifo_from_user_r(&f, rec, 100, &copied, 2), 0);
    // The fault is on the record's last byte: 99 bytes can be written, yet nothing is consumed and
    // all 100 + 2 bytes stay queued.
    host::user_unmapped = reinterpret_cast<const char*>(out) + 99;
    host::user_unmapped_len = 1;
    EXPECT_EQ(__kfifo_to_user_r(&f, out, 200, &copied, 2), -EFAULT);
    host::user_unmapped = nullptr;
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(kfifo_len(&f), 102u) << "the record stays for the next reader";
    EXPECT_EQ(__kfifo_to_user_r(&f, out, 200, &copied, 2), 0);
    EXPECT_EQ(copied, 100u);
    EXPECT_TRUE(std::equal(out, out + 100, rec));
    EXPECT_EQ(__kfifo_to_user_r(&f, out, 200, &copied, 2), 0) << "empty";
    EXPECT_EQ(copied, 0u);
    __kfifo_free(&f);

    // No room for the header: refused whole. Seven bytes free, seven-byte record.
    ASSERT_EQ(__kfifo_alloc(&f, 8, 1, GFP_KERNEL), 0);
    // One byte counts as used, which leaves 7 of 8 free. A 7-byte record needs 8 with its header,
    // a 6-byte one needs exactly 7.
    f.in = 1;
    EXPECT_EQ(__kfifo_in_r(&f, rec, 7, 1), 0u);
    EXPECT_EQ(f.in, 1u);
    EXPECT_EQ(__kfifo_in_r(&f, rec, 6, 1), 6u);
    __kfifo_free(&f);
}

TEST(KfifoRecord, WrongHeaderSizeNeverCopiesPastTheBuffer)
{
    // Reading 1-byte-header records as 2-byte ones gives nonsense lengths; the copy must
    // still stay within the FIFO and the caller's buffer.
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), 0);
    u8 rec[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(__kfifo_in_r(&f, rec, 5, 1), 5u);
    u8 out[64];
    // The FIFO holds 6 bytes: the length 5, then five 0xFF. Read as a 2-byte header, the first two
    // give a length far above the 4 bytes left, so the copy must be limited to those.
    EXPECT_LE(__kfifo_out_r(&f, out, sizeof(out), 2), 4u);
    EXPECT_EQ(kfifo_len(&f), 0u);
    EXPECT_EQ(__kfifo_in_r(&f, rec, 5, 3), 0u) << "unknown header size";
    __kfifo_free(&f);
}

// ---- DMA descriptions ----

// A 64-byte FIFO placed 32 bytes before a page boundary of physically adjacent pages, so
// that both the wrap of the ring and the page crossing show in the entries.
struct KfifoDma : ::testing::Test {
    page* pages = nullptr;
    char* base = nullptr;
    kfifo f{};
    scatterlist sg[4];
    void SetUp() override
    {
        // Order 1 gives two adjacent pages. __free_pages in TearDown must be given the same order.
        pages = alloc_pages(GFP_KERNEL, 1);
        ASSERT_NE(pages, nullptr);
        base = static_cast<char*>(page_address(pages));
        // Slots 0 to 31 end the first page and slots 32 to 63 begin the second, so slot s from 32
        // on has page offset s - 32. The memory belongs to the fixture, which frees the pages
        // itself.
        ASSERT_EQ(__kfifo_init(&f, base + PAGE_SIZE - 32, 64, 1), 0);
        sg_init_table(sg, 4);
    }
    void TearDown() override { __free_pages(pages, 1); }
    void expect_entry(int i, page* p, unsigned offset, unsigned length)
    {
        EXPECT_EQ(sg_page(&sg[i]), p) << "entry " << i;
        EXPECT_EQ(sg[i].offset, offset) << "entry " << i;
        EXPECT_EQ(sg[i].length, length) << "entry " << i;
    }
};

TEST_F(KfifoDma, FreeSpaceIsDescribedInRingOrder)
{
    // An empty FIFO whose next slot is 40. The request for 100 is limited to the 64 free bytes, 24
    // up to the ring's end and 40 from its start.
    f.in = f.out = 40;
    ASSERT_EQ(__kfifo_dma_in_prepare(&f, sg, 4, 100), 2u);
    expect_entry(0, pages + 1, 8, 24);                // slots 40..63: in the second page
    expect_entry(1, pages, PAGE_SIZE - 32, 40);       // slots 0..39: one run over the boundary
    EXPECT_TRUE(sg_is_last(&sg[3])) << "the list's end mark is kept";

    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 1, 100), 1u) << "stops when the entries run out";
    // Preparing does not move the counters, so each call describes the same space again. Ten bytes
    // fit in the first run and need one entry.
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 4, 10), 1u);
    expect_entry(0, pages + 1, 8, 10);
    EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 4, 100), 0u) << "nothing to drain";
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 0, 100), 0u);

    // The 50 bytes are 24 in slots 40 to 63 and 26 in slots 0 to 25.
    f.in += 50;  // a device filled 50 bytes
    ASSERT_EQ(__kfifo_dma_out_prepare(&f, sg, 4, 100), 2u);
    expect_entry(0, pages + 1, 8, 24);
    expect_entry(1, pages, PAGE_SIZE - 32, 26);
}

TEST_F(KfifoDma, RecordsLeaveRoomForTheirHeader)
{
    f.in = f.out = 60;
    ASSERT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 4, 20, 2), 2u);
    expect_entry(0, pages + 1, 30, 2);   // slots 62, 63 after the header at 60, 61
    expect_entry(1, pages, PAGE_SIZE - 32, 18);
    // Stands in for the device by writing the data straight to the described memory. The header
    // slots are left for the finish call.
    memcpy(base + PAGE_SIZE - 32 + 62, "ab", 2);
    memcpy(base + PAGE_SIZE - 32, "cdefghijklmnopqrst", 18);
    // Only this call makes the record visible: it stores the length in the header and moves in
    // past 2 + 20 bytes.
    __kfifo_dma_in_finish_r(&f, 20, 2);
    EXPECT_EQ(kfifo_len(&f), 22u);
    EXPECT_EQ(__kfifo_len_r(&f, 2), 20u);

    EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 4, 41, 2), 0u) << "41 + 2 > 42 free";
    // The entries cover the data only, starting after the header. The record stays queued until
    // the finish call drops header and data together.
    ASSERT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 20, 2), 2u);
    expect_entry(0, pages + 1, 30, 2);
    __kfifo_dma_out_finish_r(&f, 2);
    EXPECT_EQ(kfifo_len(&f), 0u);
    EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 1, 2), 0u) << "empty";

    // The data the device wrote reads back as one record.
    f.in = f.out = 60;
    // The counters are back at 60, so the same slots are described and the bytes written earlier
    // are still there. Only the header is stored anew.
    ASSERT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 4, 20, 2), 2u);
    __kfifo_dma_in_finish_r(&f, 20, 2);
    char rec[21] = {};
    EXPECT_EQ(__kfifo_out_r(&f, rec, 20, 2), 20u);
    EXPECT_STREQ(rec, "abcdefghijklmnopqrst");
}

}  // namespace

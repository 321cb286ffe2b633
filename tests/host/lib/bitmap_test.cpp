// Bitmaps: searches, whole-map operations, ranges and regions, shifts, and the mask and list
// text forms (parse/print round trips on random maps).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <varnu/bitmap.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

#include <host_uaccess.h>

namespace {

namespace v = varnu;
using v::u32;

std::vector<u32> random_map(std::mt19937& rng, unsigned nbits, int density)
{
    std::vector<u32> m(v::BITS_TO_U32(nbits) + 1, 0);
    for (unsigned i = 0; i < nbits; i++)
        if (int(rng() % 100) < density)
            m[i / 32] |= u32(1) << (i % 32);
    return m;
}

bool bit(const std::vector<u32>& m, unsigned i) { return (m[i / 32] >> (i % 32)) & 1; }

std::string list_text(const u32* map, unsigned nbits)
{
    size_t n = v::bitmap_format_list(nullptr, 0, map, nbits);
    std::string s(n, '?');
    EXPECT_EQ(n, v::bitmap_format_list(s.data(), n, map, nbits));
    return s;
}

std::string mask_text(const u32* map, unsigned nbits)
{
    size_t n = v::bitmap_format_mask(nullptr, 0, map, nbits);
    std::string s(n, '?');
    EXPECT_EQ(n, v::bitmap_format_mask(s.data(), n, map, nbits));
    return s;
}

TEST(BitSearch, AgreesWithABitByBitModel)
{
    std::mt19937 rng(7);
    for (unsigned nbits : {1u, 31u, 32u, 33u, 64u, 95u, 200u}) {
        for (int density : {0, 3, 50, 97, 100}) {
            auto a = random_map(rng, nbits, density);
            auto b = random_map(rng, nbits, 50);
            // Spare bits set: no search may report them.
            a.back() = ~0u;
            if (nbits % 32)
                a[nbits / 32] |= ~v::BITMAP_LAST_WORD_MASK(nbits);
            for (unsigned start = 0; start <= nbits + 1; start++) {
                unsigned want1 = nbits, want0 = nbits, want_and = nbits;
                for (unsigned i = start; i < nbits; i++) {
                    if (want1 == nbits && bit(a, i))
                        want1 = i;
                    if (want0 == nbits && !bit(a, i))
                        want0 = i;
                    if (want_and == nbits && bit(a, i) && bit(b, i))
                        want_and = i;
                }
                ASSERT_EQ(want1, v::find_next_bit(a.data(), nbits, start)) << nbits << " " << start;
                ASSERT_EQ(want0, v::find_next_zero_bit(a.data(), nbits, start));
                ASSERT_EQ(want_and, v::find_next_and_bit(a.data(), b.data(), nbits, start));
                ASSERT_EQ(want1, v::find_next_and_bit(a.data(), nullptr, nbits, start))
                    << "a null second map counts as all ones";
            }
            unsigned last = nbits;
            for (unsigned i = 0; i < nbits; i++)
                if (bit(a, i))
                    last = i;
            ASSERT_EQ(last, v::find_last_bit(a.data(), nbits));
        }
    }
    u32 spare_only = 1u << 20;
    EXPECT_EQ(10u, v::find_next_bit(&spare_only, 10, 0)) << "a spare bit is not found";
    EXPECT_EQ(10u, v::find_last_bit(&spare_only, 10));
}

TEST(BitSearch, LittleEndianMapsUseByteOrder)
{
    // Bit n of a little-endian map is bit n % 8 of byte n / 8.
    alignas(4) unsigned char le[8] = {};
    le[1] = 0x04;  // bit 10
    le[6] = 0x80;  // bit 55
    EXPECT_EQ(10u, v::find_next_bit_le(le, 64, 0));
    EXPECT_EQ(55u, v::find_next_bit_le(le, 64, 11));
    EXPECT_EQ(64u, v::find_next_bit_le(le, 64, 56));
    memset(le, 0xff, sizeof(le));
    le[5] = 0xfe;  // bit 40 clear
    EXPECT_EQ(40u, v::find_next_zero_bit_le(le, 64, 3));

    // bitmap_copy_le turns a native map into that layout, whole words only.
    u32 native[2] = {1u << 10, 0xffu};
    alignas(4) unsigned char out[8];
    memset(out, 0xee, sizeof(out));
    v::bitmap_copy_le(out, native, 40);
    EXPECT_EQ(10u, v::find_next_bit_le(out, 32, 0));
    EXPECT_EQ(0xee, out[4]) << "nbits 40 copies one word only";
}

TEST(BitmapOps, SpareBitsFollowTheWordRules)
{
    u32 a = 0x00000f0f, b = 0xffffff0f, dst;
    EXPECT_EQ(1, v::__bitmap_and(&dst, &a, &b, 8));
    EXPECT_EQ(0x0fu, dst) << "and masks the spare bits";
    EXPECT_EQ(1, v::__bitmap_andnot(&dst, &b, &a, 16));
    EXPECT_EQ(0xf000u, dst) << "andnot masks the spare bits";
    EXPECT_EQ(0, v::__bitmap_andnot(&dst, &a, &b, 8)) << "0x0f AND NOT 0x0f is empty";
    v::__bitmap_complement(&dst, &a, 8);
    EXPECT_EQ(~a, dst) << "complement sets the spare bits too";
    v::__bitmap_or(&dst, &a, &b, 8);
    EXPECT_EQ(a | b, dst);

    // a and b agree on bits 0-11 and differ at bit 12.
    EXPECT_EQ(1, v::__bitmap_equal(&a, &b, 12));
    EXPECT_EQ(0, v::__bitmap_equal(&a, &b, 13));
    EXPECT_EQ(1, v::__bitmap_equal(&a, &b, 8));
    EXPECT_EQ(1, v::__bitmap_subset(&b, &a, 12));
    EXPECT_EQ(0, v::__bitmap_subset(&b, &a, 13));
    u32 c = 0x100;
    EXPECT_EQ(0, v::__bitmap_intersects(&a, &c, 8));
    EXPECT_EQ(1, v::__bitmap_intersects(&a, &c, 9));
    EXPECT_EQ(4, v::__bitmap_weight(&a, 8));
    u32 many[3] = {~0u, 0x1, 0xffffffff};
    EXPECT_EQ(34, v::__bitmap_weight(many, 65));
}

TEST(BitmapOps, SetClearMatchModelAcrossWords)
{
    for (unsigned start = 0; start < 70; start += 3) {
        for (int len = 0; len < 80; len += 7) {
            u32 m[5] = {};
            v::__bitmap_set(m, start, len);
            for (unsigned i = 0; i < 160; i++)
                ASSERT_EQ(i >= start && i < start + unsigned(len), bool((m[i / 32] >> (i % 32)) & 1))
                    << start << "+" << len << " bit " << i;
            u32 f[5] = {~0u, ~0u, ~0u, ~0u, ~0u};
            v::__bitmap_clear(f, start, len);
            for (unsigned i = 0; i < 160; i++)
                ASSERT_EQ(!(i >= start && i < start + unsigned(len)), bool((f[i / 32] >> (i % 32)) & 1));
        }
    }
}

TEST(BitmapOps, ShiftsMatchModelInPlace)
{
    std::mt19937 rng(3);
    for (unsigned nbits : {20u, 32u, 70u, 96u}) {
        for (unsigned n = 0; n < nbits + 40; n += 5) {
            auto src = random_map(rng, nbits, 50);
            src.pop_back();
            auto r = src, l = src;
            v::__bitmap_shift_right(r.data(), r.data(), n, nbits);
            v::__bitmap_shift_left(l.data(), l.data(), n, nbits);
            for (unsigned i = 0; i < nbits; i++) {
                bool want_r = i + n < nbits && bit(src, i + n);
                bool want_l = i >= n && bit(src, i - n);
                ASSERT_EQ(want_r, bit(r, i)) << "right " << nbits << " by " << n << " bit " << i;
                ASSERT_EQ(want_l, bit(l, i)) << "left " << nbits << " by " << n << " bit " << i;
            }
        }
    }
}

TEST(BitmapRegions, AllocateFindRelease)
{
    u32 m[2] = {};
    EXPECT_EQ(0, v::bitmap_find_free_region(m, 64, 2));
    EXPECT_EQ(0xfu, m[0]);
    EXPECT_EQ(-EBUSY, v::bitmap_allocate_region(m, 0, 3)) << "overlaps bits 0-3";
    EXPECT_EQ(0xfu, m[0]) << "a refused region changes nothing";
    EXPECT_EQ(0, v::bitmap_allocate_region(m, 32, 5));
    EXPECT_EQ(~0u, m[1]);
    EXPECT_EQ(8, v::bitmap_find_free_region(m, 64, 3));
    EXPECT_EQ(-ENOMEM, v::bitmap_find_free_region(m, 64, 5));
    v::bitmap_release_region(m, 32, 5);
    EXPECT_EQ(0u, m[1]);
    EXPECT_EQ(32, v::bitmap_find_free_region(m, 64, 5));
    u32 big[4] = {};
    EXPECT_EQ(0, v::bitmap_find_free_region(big, 128, 6));
    EXPECT_EQ(~0u, big[0]);
    EXPECT_EQ(~0u, big[1]);
    EXPECT_EQ(0u, big[2]);
    EXPECT_EQ(-ENOMEM, v::bitmap_find_free_region(big, 128, 40)) << "an impossible order";
}

TEST(BitmapRegions, NextZeroAreaWithAlignment)
{
    u32 m[2] = {0x0000f0f1u, 0};  // bits 0, 4-7, 12-15 set
    EXPECT_EQ(1u, v::bitmap_find_next_zero_area(m, 64, 0, 3, 0));
    EXPECT_EQ(8u, v::bitmap_find_next_zero_area(m, 64, 0, 4, 0));
    EXPECT_EQ(16u, v::bitmap_find_next_zero_area(m, 64, 0, 5, 0));
    EXPECT_EQ(16u, v::bitmap_find_next_zero_area(m, 64, 1, 2, 15)) << "aligned to 16";
    EXPECT_EQ(1u, v::bitmap_find_next_zero_area_off(m, 64, 0, 2, 1, 1)) << "1 + 1 is even";
    EXPECT_EQ(9u, v::bitmap_find_next_zero_area_off(m, 64, 2, 2, 1, 1))
        << "from 2: the area at 3 holds the set bit 4; the next index with index + 1 even is 9";
    EXPECT_GT(v::bitmap_find_next_zero_area(m, 64, 0, 60, 0), 64u) << "no room";
}

TEST(Memweight, AnyAlignmentAndLength)
{
    std::mt19937 rng(5);
    alignas(8) unsigned char buf[64];
    for (auto& c : buf)
        c = (unsigned char)rng();
    for (size_t off = 0; off < 5; off++)
        for (size_t len = 0; len + off <= sizeof(buf); len += 3) {
            unsigned long want = 0;
            for (size_t i = 0; i < len; i++)
                want += __builtin_popcount(buf[off + i]);
            ASSERT_EQ(want, v::memweight(buf + off, len)) << off << " " << len;
        }
}

TEST(BitmapParse, MaskFormTable)
{
    struct Case {
        const char* text;
        int nbits;
        int ret;
        u32 w0, w1;
    } cases[] = {
        {"ff", 8, 0, 0xff, 0},
        {"1ff", 8, -EOVERFLOW, 0, 0},
        {"0,0000000f", 4, 0, 0xf, 0},
        {"1 2", 8, -EINVAL, 0, 0},
        {"  f\n", 8, 0, 0xf, 0},
        {"123456789", 64, -EOVERFLOW, 0, 0},
        {"1,00000002", 64, 0, 2, 1},
        {"1,00000002", 32, -EOVERFLOW, 0, 0},
        {"", 8, -EINVAL, 0, 0},
        {",1", 8, -EINVAL, 0, 0},
        {"1,,2", 64, -EINVAL, 0, 0},
        {"1,", 8, -EINVAL, 0, 0},
        {"1g", 8, -EINVAL, 0, 0},
        {"DeadBeef", 32, 0, 0xdeadbeef, 0},
    };
    for (const Case& c : cases) {
        u32 m[2] = {0x55555555, 0x55555555};
        int ret = v::bitmap_parse(c.text, unsigned(strlen(c.text)) + 1, m, c.nbits);
        EXPECT_EQ(c.ret, ret) << '"' << c.text << '"';
        if (!c.ret && !ret) {
            EXPECT_EQ(c.w0, m[0]) << c.text;
            if (c.nbits > 32)
                EXPECT_EQ(c.w1, m[1]) << c.text;
        }
    }
    // The byte count can end the text at a chunk's end or just after its comma.
    u32 m[2];
    EXPECT_EQ(0, v::bitmap_parse("ab,cd", 2, m, 64));
    EXPECT_EQ(0xabu, m[0]);
    EXPECT_EQ(0, v::bitmap_parse("ab,cd", 3, m, 64));
    EXPECT_EQ(0xabu, m[0]);
}

// A mask of no bits has no word to store into: a digit is refused before any store, a zero
// is still accepted.
TEST(BitmapParse, EmptyMaskStoresNothing)
{
    for (const char* text : {"1", "0,1", "f,00000000"}) {
        u32 word = 0x55555555;
        EXPECT_EQ(-EOVERFLOW, v::bitmap_parse(text, unsigned(strlen(text)) + 1, &word, 0)) << text;
        EXPECT_EQ(0x55555555u, word) << text;
    }
    u32 word = 0x55555555;
    EXPECT_EQ(0, v::bitmap_parse("0", 2, &word, 0));
    EXPECT_EQ(0x55555555u, word);
}

TEST(BitmapParse, UserMaskFaults)
{
    char text[] = "ff";
    u32 m;
    EXPECT_EQ(0, v::bitmap_parse_user(text, 2, &m, 8));
    EXPECT_EQ(0xffu, m);
    v::host::user_unreadable = text + 1;
    v::host::user_unreadable_len = 1;
    EXPECT_EQ(-EFAULT, v::bitmap_parse_user(text, 2, &m, 8));
    v::host::user_unreadable = nullptr;
    v::host::user_unreadable_len = 0;
}

TEST(BitmapParselist, ListFormTable)
{
    struct Case {
        const char* text;
        int ret;
        u32 bits;
    } cases[] = {
        {"0-3,8", 0, 0x10f},
        {"8-3", -EINVAL, 0},
        {"16", -ERANGE, 0},
        {"0-15:4/0", -EINVAL, 0},
        {"0-15:5/4", -EINVAL, 0},
        {", 1 ,2\n", 0, 0x6},
        {"0-9:2/5", 0, 0x63},
        {"0-15:1/4", 0, 0x1111},
        {"", 0, 0},
        {"3,", 0, 0x8},
        {"1-", -EINVAL, 0},
        {"-1", -EINVAL, 0},
        {"1x", -EINVAL, 0},
        {"1-2x", -EINVAL, 0},
        {"0-3:2", -EINVAL, 0},
        {"0-3:2/4x", -EINVAL, 0},
        {"1:2/3", -EINVAL, 0},
        {"4294967296", -EOVERFLOW, 0},
        {"4294967295", -ERANGE, 0},
        {"15\nignored", 0, 0x8000},
        {"1,\n2", 0, 0x2},  // a line feed ends the text wherever it appears
    };
    for (const Case& c : cases) {
        u32 m = 0xa5a5a5a5;
        int ret = v::bitmap_parselist(c.text, &m, 16);
        EXPECT_EQ(c.ret, ret) << '"' << c.text << '"';
        if (!c.ret)
            EXPECT_EQ(c.bits, m & 0xffff) << '"' << c.text << '"';
    }
    u32 m = 1;
    EXPECT_EQ(0, v::bitmap_parselist(nullptr, &m, 16));
    EXPECT_EQ(0u, m) << "a null text clears the map";
}

TEST(BitmapParselist, UserCopy)
{
    char text[] = "1-3";
    u32 m;
    EXPECT_EQ(0, v::bitmap_parselist_user(text, 3, &m, 8));
    EXPECT_EQ(0xeu, m);
    v::host::user_unreadable = text;
    v::host::user_unreadable_len = 3;
    EXPECT_EQ(-EFAULT, v::bitmap_parselist_user(text, 3, &m, 8));
    v::host::user_unreadable = nullptr;
    v::host::user_unreadable_len = 0;
}

TEST(BitmapPrint, Forms)
{
    u32 m[2] = {0x0000f00d, 0x1};
    EXPECT_EQ("0,2-3,12-15,32", list_text(m, 40));
    EXPECT_EQ("01,0000f00d", mask_text(m, 40)) << "the top group has only the digits it needs";
    EXPECT_EQ("1,0000f00d", mask_text(m, 33));
    EXPECT_EQ("00000001,0000f00d", mask_text(m, 64));
    EXPECT_EQ("d", mask_text(m, 4));
    EXPECT_EQ("0,2-3", list_text(m, 4));
    u32 z = 0;
    EXPECT_EQ("", list_text(&z, 32));
    // A short buffer still reports the whole length.
    char small[3];
    EXPECT_EQ(14u, v::bitmap_format_list(small, sizeof(small), m, 40));
    EXPECT_EQ(0, memcmp(small, "0,2", 3));
}

TEST(BitmapPrint, PagebufAddsNewlineAndStopsAtThePageEnd)
{
    alignas(4096) static char page[4096];
    u32 m[2] = {0x5, 0};
    EXPECT_EQ(4, v::bitmap_print_to_pagebuf(true, page, m, 40));
    EXPECT_STREQ("0,2\n", page);
    EXPECT_EQ(12, v::bitmap_print_to_pagebuf(false, page, m, 40));
    EXPECT_STREQ("00,00000005\n", page);
    // Three bytes before the page end: two characters and the terminator.
    EXPECT_EQ(2, v::bitmap_print_to_pagebuf(true, page + 4093, m, 40));
    EXPECT_STREQ("0,", page + 4093);
}

// Printing a random map and parsing the text back gives the same map, in both forms.
TEST(BitmapPrint, RoundTripsThroughBothParsers)
{
    std::mt19937 rng(2024);
    for (int iter = 0; iter < 300; iter++) {
        unsigned nbits = 1 + rng() % 200;
        auto m = random_map(rng, nbits, int(rng() % 101));
        m.back() = 0;
        std::string list = list_text(m.data(), nbits);
        std::string mask = mask_text(m.data(), nbits);
        std::vector<u32> back(m.size(), 0xdeadbeef);
        ASSERT_EQ(0, v::bitmap_parselist(list.c_str(), back.data(), int(nbits))) << list;
        ASSERT_TRUE(v::bitmap_equal(m.data(), back.data(), nbits)) << list;
        std::fill(back.begin(), back.end(), 0xdeadbeef);
        ASSERT_EQ(0, v::bitmap_parse(mask.c_str(), unsigned(mask.size()), back.data(), int(nbits)))
            << mask;
        ASSERT_TRUE(v::bitmap_equal(m.data(), back.data(), nbits)) << mask;
        // The list form is ascending runs with no adjacent runs left unmerged.
        std::set<unsigned> seen;
        unsigned prev_end = 0;
        bool first = true;
        for (size_t pos = 0; pos < list.size();) {
            size_t comma = list.find(',', pos);
            std::string run = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            unsigned a, b;
            if (sscanf(run.c_str(), "%u-%u", &a, &b) != 2)
                b = a = unsigned(std::stoul(run));
            ASSERT_LE(a, b);
            if (!first)
                ASSERT_GT(a, prev_end + 1) << list;
            first = false;
            prev_end = b;
            pos = comma == std::string::npos ? list.size() : comma + 1;
        }
    }
}

TEST(BitmapAlloc, ZallocZeroes)
{
    u32* m = v::bitmap_zalloc(100, v::GFP_KERNEL);
    ASSERT_NE(nullptr, m);
    EXPECT_TRUE(v::bitmap_empty(m, 100));
    v::bitmap_set(m, 99, 1);
    EXPECT_EQ(99u, v::find_first_bit(m, 100));
    EXPECT_FALSE(v::bitmap_full(m, 100));
    v::bitmap_free(m);
}

TEST(BitOps, AtomicAndPlainFormsOnBothWordTypes)
{
    u32 w[2] = {};
    v::set_bit(33, w);
    EXPECT_EQ(2u, w[1]);
    EXPECT_TRUE(v::test_bit(33, w));
    EXPECT_TRUE(v::test_and_clear_bit(33, w));
    EXPECT_FALSE(v::test_and_clear_bit(33, w));
    EXPECT_FALSE(v::__test_and_set_bit(0, w));
    EXPECT_TRUE(v::__test_and_set_bit(0, w));
    v::__change_bit(1, w);
    EXPECT_EQ(3u, w[0]);
    unsigned long l[2] = {};
    v::set_bit(sizeof(long) * 8 + 1, l);
    EXPECT_EQ(2ul, l[1]);
    v::__clear_bit(sizeof(long) * 8 + 1, l);
    EXPECT_EQ(0ul, l[1]);
}

}  // namespace

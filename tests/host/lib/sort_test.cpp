// Heapsort: agreement with std::sort for every swap path, sort_r's private argument, custom
// swaps, and BCD conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <varnu/bcd.h>
#include <varnu/sort.h>

namespace {

namespace v = varnu;

size_t elem_size;
int calls;

// A total order over the whole element, so the sorted result is unique.
int cmp_bytes(const void* a, const void* b)
{
    calls++;
    return memcmp(a, b, elem_size);
}

std::vector<unsigned char> random_elements(std::mt19937& rng, size_t n, size_t size)
{
    std::vector<unsigned char> v(n * size);
    // Few distinct first bytes, so that many elements tie on the first bytes and the sort
    // must order them by the later ones.
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (i % size == 0) ? (unsigned char)(rng() % 4) : (unsigned char)rng();
    return v;
}

std::vector<unsigned char> reference_sort(const std::vector<unsigned char>& in, size_t size)
{
    std::vector<std::vector<unsigned char>> elems;
    for (size_t i = 0; i < in.size(); i += size)
        elems.emplace_back(in.begin() + i, in.begin() + i + size);
    std::sort(elems.begin(), elems.end());
    std::vector<unsigned char> out;
    for (auto& e : elems)
        out.insert(out.end(), e.begin(), e.end());
    return out;
}

// Sizes cover the byte path (1, 2, 3, 6), the 32-bit path (4, 12, 20) and the 8-byte path
// (8, 16, 24); counts include the single-child heap shapes (even counts) and odd ones.
TEST(Sort, MatchesStdSortForEverySwapPath)
{
    std::mt19937 rng(1234);
    for (size_t size : {1, 2, 3, 4, 6, 8, 12, 16, 20, 24}) {
        for (size_t n : {2, 3, 4, 5, 7, 8, 16, 31, 100, 257}) {
            auto data = random_elements(rng, n, size);
            auto want = reference_sort(data, size);
            elem_size = size;
            // An unaligned base: the word swaps must not need alignment.
            std::vector<unsigned char> buf(data.size() + 1);
            memcpy(buf.data() + 1, data.data(), data.size());
            v::sort(buf.data() + 1, n, size, cmp_bytes, nullptr);
            ASSERT_EQ(0, memcmp(want.data(), buf.data() + 1, want.size()))
                << "size " << size << " count " << n;
        }
    }
}

TEST(Sort, FiveIntsAndTinyArrays)
{
    int a[5] = {3, 1, 2, 5, 4};
    auto cmp_int = [](const void* x, const void* y) {
        calls++;
        int l = *static_cast<const int*>(x), r = *static_cast<const int*>(y);
        return l < r ? -1 : l > r ? 1 : 0;
    };
    v::sort(a, 5, sizeof(int), cmp_int, nullptr);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), std::vector<int>(a, a + 5));

    calls = 0;
    v::sort(a, 1, sizeof(int), cmp_int, nullptr);
    v::sort(a, 0, sizeof(int), cmp_int, nullptr);
    v::sort(a, 5, 0, cmp_int, nullptr);
    EXPECT_EQ(0, calls) << "nothing to sort calls nothing";
}

TEST(Sort, SortRPassesPrivateAndCustomSwapIsUsed)
{
    std::mt19937 rng(99);
    std::vector<int> a(200);
    for (int& x : a)
        x = int(rng() % 1000) - 500;
    std::vector<int> want = a;
    std::sort(want.begin(), want.end(), std::greater<int>());

    static int swaps;
    swaps = 0;
    int descending = -1;
    auto cmp_r = [](const void* x, const void* y, const void* priv) {
        int l = *static_cast<const int*>(x), r = *static_cast<const int*>(y);
        return *static_cast<const int*>(priv) * (l < r ? -1 : l > r ? 1 : 0);
    };
    auto swap = [](void* x, void* y, int size) {
        swaps++;
        ASSERT_EQ(int(sizeof(int)), size);
        std::swap(*static_cast<int*>(x), *static_cast<int*>(y));
    };
    v::sort_r(a.data(), a.size(), sizeof(int), cmp_r, swap, &descending);
    EXPECT_EQ(want, a);
    EXPECT_GT(swaps, 0);
}

TEST(Sort, AlreadySortedReversedAndAllEqual)
{
    for (int shape = 0; shape < 3; shape++) {
        std::vector<unsigned> a(1000);
        for (size_t i = 0; i < a.size(); i++)
            a[i] = shape == 0 ? unsigned(i) : shape == 1 ? unsigned(a.size() - i) : 7u;
        std::vector<unsigned> want = a;
        std::sort(want.begin(), want.end());
        v::sort(a.data(), a.size(), sizeof(unsigned), [](const void* x, const void* y) {
            unsigned l = *static_cast<const unsigned*>(x), r = *static_cast<const unsigned*>(y);
            return l < r ? -1 : l > r ? 1 : 0;
        }, nullptr);
        EXPECT_EQ(want, a) << "shape " << shape;
    }
}

TEST(Bcd, RoundTripsEveryValue)
{
    EXPECT_EQ(59u, v::_bcd2bin(0x59));
    EXPECT_EQ(0x59, v::_bin2bcd(59));
    for (unsigned i = 0; i < 100; i++)
        ASSERT_EQ(i, v::_bcd2bin(v::_bin2bcd(i)));
    static_assert(v::bcd2bin(0x99) == 99 && v::bin2bcd(7) == 0x07);
}

}  // namespace

// The Internet checksum, alone and while copying through iterators split at every kind of
// boundary: the sum must not depend on where the chunks fall.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <host_uaccess.h>
#include <net/ip.h>
#include <varnu/checksum.h>
#include <varnu/iov_iter.h>

namespace {

using namespace varnu;

// One's-complement sum of big-endian 16-bit words, the slow way.
u16 reference_checksum(const std::vector<u8>& d)
{
    u64 s = 0;
    for (size_t i = 0; i < d.size(); i += 2)
        s += (u32(d[i]) << 8) | (i + 1 < d.size() ? d[i + 1] : 0);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(~s);
}

std::vector<u8> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto& b : v)
        b = u8(rng());
    return v;
}

TEST(Checksum, PartialSumsFoldToTheReference)
{
    // The classic worked example: 00 01 f2 03 f4 f5 f6 f7 sums to 0x2ddf0, folds to 0xddf2.
    const u8 example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(csum_partial(example, sizeof(example), 0), 0x2ddf0u);
    EXPECT_EQ(csum_fold(0x2ddf0), u16(~0xddf2));
    for (size_t n : {0u, 1u, 2u, 3u, 63u, 64u, 1501u, 65537u}) {
        auto d = random_bytes(n, unsigned(n));
        EXPECT_EQ(csum_fold(csum_partial(d.data(), n, 0)), reference_checksum(d)) << n;
    }
    // Chunks summed apart and joined at their offsets give the whole sum, odd offsets too.
    auto d = random_bytes(1000, 7);
    u32 joined = 0;
    for (size_t off = 0, len = 1; off < d.size(); off += len, len = len % 13 + 1) {
        len = std::min(len, d.size() - off);
        joined = csum_block_add_copy(joined, csum_partial(&d[off], len, 0), off);
    }
    EXPECT_EQ(csum_fold(joined), reference_checksum(d));
}

// The fold in one addition against folding twice, at the sums whose carries come round.
TEST(Checksum, FoldMatchesTheTwoStepFold)
{
    auto two_step = [](u32 s) {
        s = (s & 0xffff) + (s >> 16);
        s = (s & 0xffff) + (s >> 16);
        return u16(~s);
    };
    for (u32 s : {0u, 1u, 0xffffu, 0x10000u, 0x1fffeu, 0xffff0001u, 0xfffeffffu, 0xffffffffu, 0x8000ffffu})
        EXPECT_EQ(csum_fold(s), two_step(s)) << std::hex << s;
    std::mt19937 rng(5);
    for (int i = 0; i < 100000; i++) {
        u32 s = u32(rng());
        ASSERT_EQ(csum_fold(s), two_step(s)) << std::hex << s;
    }
    static_assert(csum_fold(0xffffffff) == 0 && csum_add(0xffffffff, 1) == 1);
}

// An option-less IPv4 header is summed in line: it must give the reference at any alignment,
// for the all-zero and all-ones headers, and verify (0) once its own sum is in place.
TEST(Checksum, HeaderSumInLineMatchesTheReference)
{
    std::vector<std::vector<u8>> headers = {std::vector<u8>(20, 0), std::vector<u8>(20, 0xff)};
    for (unsigned seed = 1; seed <= 8; seed++)
        headers.push_back(random_bytes(20, seed));
    for (const auto& h : headers) {
        for (size_t shift = 0; shift < 4; shift++) {
            SCOPED_TRACE(testing::Message() << "first byte " << int(h[0]) << " shift " << shift);
            u8 buf[24] = {};
            memcpy(buf + shift, h.data(), 20);
            EXPECT_EQ(ip_fast_csum(buf + shift, 5), reference_checksum(h));
            std::vector<u8> filled = h;
            filled[10] = filled[11] = 0;
            u16 sum = reference_checksum(filled);
            filled[10] = u8(sum >> 8);
            filled[11] = u8(sum);
            memcpy(buf + shift, filled.data(), 20);
            EXPECT_EQ(ip_fast_csum(buf + shift, 5), 0);
        }
    }
    auto with_options = random_bytes(24, 99);
    EXPECT_EQ(ip_fast_csum(with_options.data(), 6), reference_checksum(with_options));
}

TEST(Checksum, UserCopiesReportFaults)
{
    auto d = random_bytes(64, 3);
    std::vector<u8> out(64, 0xaa);
    int err = 1;
    EXPECT_EQ(csum_and_copy_from_user(d.data(), out.data(), 0, 5, &err), 5u);
    EXPECT_EQ(err, 0);
    u32 s = csum_and_copy_from_user(d.data(), out.data(), 64, 0, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(out, d);
    EXPECT_EQ(s, csum_partial(d.data(), 64, 0));
    (void)csum_and_copy_from_user(d.data(), out.data(), -1, 0, &err);
    EXPECT_EQ(err, -EFAULT);
    host::user_unreadable = reinterpret_cast<const char*>(d.data()) + 40;
    host::user_unreadable_len = 1;
    (void)csum_and_copy_from_user(d.data(), out.data(), 64, 0, &err);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
    EXPECT_EQ(err, -EFAULT);
}

TEST(Checksum, IteratorCopiesSumLikeOneBuffer)
{
    auto src = random_bytes(777, 11);
    // Kernel vectors of odd sizes; the to-iterator state carries across two calls.
    std::vector<u8> a(5), b(300), c(472);
    kernel_vec kv[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DIR_IN, kv, 3, 777);
    csum_state st = {0, 0};
    ASSERT_EQ(csum_and_copy_to_iter(src.data(), 101, &st, &it), 101u);
    ASSERT_EQ(csum_and_copy_to_iter(src.data() + 101, 676, &st, &it), 676u);
    EXPECT_EQ(st.off, 777u);
    EXPECT_EQ(csum_fold(st.csum), reference_checksum(src));
    std::vector<u8> joined(a);
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(joined, src);

    // From user vectors, all or nothing.
    iovec uv[2] = {{src.data(), 333}, {src.data() + 333, 444}};
    std::vector<u8> dst(777);
    iov_iter_init(&it, ITER_DIR_OUT, uv, 2, 777);
    u32 sum = 0;
    ASSERT_TRUE(csum_and_copy_from_iter_full(dst.data(), 777, &sum, &it));
    EXPECT_EQ(dst, src);
    EXPECT_EQ(csum_fold(sum), reference_checksum(src));
    EXPECT_EQ(iov_iter_count(&it), 0u);

    // A fault in the second vector: the full form changes nothing, the plain form stops after
    // the first vector and sums just that.
    host::user_unreadable = reinterpret_cast<const char*>(src.data()) + 500;
    host::user_unreadable_len = 1;
    iov_iter_init(&it, ITER_DIR_OUT, uv, 2, 777);
    sum = 0;
    EXPECT_FALSE(csum_and_copy_from_iter_full(dst.data(), 777, &sum, &it));
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(iov_iter_count(&it), 777u);
    EXPECT_EQ(csum_and_copy_from_iter(dst.data(), 777, &sum, &it), 333u);
    EXPECT_EQ(sum, csum_partial(src.data(), 333, 0));
    EXPECT_EQ(iov_iter_count(&it), 444u);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
}

}  // namespace

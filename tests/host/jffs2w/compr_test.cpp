// JFFS2's compressors: rtime's exact output on the runs that show its pairing rules, its
// decoder refusing corrupt streams, lzma round trips and the streams xz writes, and the
// registry's priority order and stored-type rules.
#include <host_console.h>
#include <host_pages.h>
#include <host_vmalloc.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../fs/jffs2/compr.h"
#include "../../../fs/jffs2/nodelist.h"

namespace varnu {
namespace {

using bytes = std::vector<u8>;

// The lzma coder's workspaces come from vmalloc.
struct Compressors : ::testing::Test {
    static void SetUpTestSuite()
    {
        host::pages_boot(host::ARENA_PAGES, true);
        (void)host::vmalloc_boot_once();
    }
    void SetUp() override { ASSERT_EQ(jffs2_compressors_start(), 0); }
    void TearDown() override { jffs2_compressors_stop(); }
};

bytes random_bytes(size_t n, u32 seed)
{
    std::mt19937 gen(seed);
    bytes b(n);
    for (auto& x : b)
        x = u8(gen());
    return b;
}

// Text-like data with repeats at short and long distances.
bytes compressible(size_t n, u32 seed)
{
    std::mt19937 gen(seed);
    const char* words[] = {"flash ", "erase ", "block ", "node ", "inode ", "write ", "\n"};
    bytes b;
    while (b.size() < n) {
        const char* w = words[gen() % 7];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(n);
    return b;
}

struct rtime_case {
    const char* name;
    bytes input;
    u32 space;
    bytes expected;  // empty: the coder must refuse (no gain)
};

const rtime_case rtime_cases[] = {
    {"a run of four", {0x61, 0x61, 0x61, 0x61}, 4, {0x61, 0x03}},
    {"a run stops at 255, the last byte pairs alone", bytes(257, 0), 300, {0x00, 0xff, 0x00, 0x00}},
    {"a repeat of an earlier string", {0x61, 0x62, 0x63, 0x61, 0x62, 0x63, 0x61, 0x62, 0x63}, 9,
     {0x61, 0x00, 0x62, 0x00, 0x63, 0x06}},
    {"no gain", {0x61, 0x62, 0x63, 0x64}, 4, {}},
    {"three bytes of space are never enough", {0x61, 0x61, 0x61, 0x61}, 3, {}},
};

TEST(Rtime, CodesTheKnownRuns)
{
    for (const rtime_case& c : rtime_cases) {
        SCOPED_TRACE(c.name);
        bytes out(c.space + 8, 0xee);
        u32 in_len = u32(c.input.size());
        u32 out_len = c.space;
        int ret = jffs2_rtime_compress(c.input.data(), out.data(), &in_len, &out_len);
        if (c.expected.empty()) {
            EXPECT_NE(ret, 0);
            continue;
        }
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(in_len, c.input.size());
        ASSERT_EQ(out_len, c.expected.size());
        EXPECT_EQ(bytes(out.begin(), out.begin() + out_len), c.expected);
        bytes back(c.input.size());
        ASSERT_EQ(jffs2_rtime_decompress(out.data(), back.data(), out_len, u32(back.size())), 0);
        EXPECT_EQ(back, c.input);
    }
}

TEST(Rtime, StopsWhereTheOutputIsFullAndSaysHowMuchItTook)
{
    // Every pair covers 256 bytes of one repeated byte: five pairs fill 10 bytes of space and
    // the coder reports the 1280 bytes they stand for, not the whole input.
    bytes in(4096, 0x78);
    bytes out(10);
    u32 in_len = u32(in.size());
    u32 out_len = u32(out.size());
    ASSERT_EQ(jffs2_rtime_compress(in.data(), out.data(), &in_len, &out_len), 0);
    EXPECT_EQ(out_len, 10u);
    EXPECT_EQ(in_len, 1280u);
    bytes back(in_len);
    ASSERT_EQ(jffs2_rtime_decompress(out.data(), back.data(), out_len, in_len), 0);
    EXPECT_EQ(back, bytes(in.begin(), in.begin() + in_len));
}

TEST(Rtime, RoundTripsPages)
{
    for (u32 seed = 0; seed < 6; seed++) {
        bytes in = seed % 2 ? compressible(4096, seed) : bytes(4096, u8(seed));
        bytes out(in.size());
        u32 in_len = u32(in.size());
        u32 out_len = u32(out.size());
        ASSERT_EQ(jffs2_rtime_compress(in.data(), out.data(), &in_len, &out_len), 0);
        ASSERT_EQ(in_len, in.size());
        bytes back(in.size());
        ASSERT_EQ(jffs2_rtime_decompress(out.data(), back.data(), out_len, in_len), 0);
        EXPECT_EQ(back, in);
    }
}

// Each stream sits in a block of exactly its size and decodes into one of exactly the output
// length: the sanitizer catches a step past either.
TEST(Rtime, RefusesCorruptStreamsWithoutLeavingItsBuffers)
{
    struct corrupt_case {
        const char* name;
        bytes stream;
        u32 out_len;
    };
    const corrupt_case cases[] = {
        {"the stream ends before the output is full", {0x61, 0x01}, 8},
        {"a literal without its run byte", {0x61}, 1},
        {"a run past the output", {0x61, 0x09}, 4},
        {"an empty stream for a non-empty output", {}, 1},
    };
    for (const corrupt_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* in = static_cast<u8*>(malloc(c.stream.size() ? c.stream.size() : 1));
        if (!c.stream.empty())
            memcpy(in, c.stream.data(), c.stream.size());
        auto* out = static_cast<u8*>(malloc(c.out_len));
        EXPECT_NE(jffs2_rtime_decompress(in, out, u32(c.stream.size()), c.out_len), 0);
        free(out);
        free(in);
    }
}

TEST_F(Compressors, LzmaRoundTripsAndRefusesWhatDoesNotFit)
{
    for (size_t n : {size_t(1), size_t(100), size_t(4096)}) {
        SCOPED_TRACE(n);
        bytes in = compressible(n, u32(n));
        bytes out(n + 64);
        u32 in_len = u32(n);
        u32 out_len = u32(out.size());
        ASSERT_EQ(jffs2_lzma_pack(in.data(), out.data(), &in_len, &out_len), 0);
        EXPECT_EQ(in_len, n);
        if (n == 4096)
            EXPECT_LT(out_len, n / 3);
        bytes back(n);
        ASSERT_EQ(jffs2_lzma_unpack(out.data(), back.data(), out_len, u32(n)), 0);
        EXPECT_EQ(back, in);
        // The stream carries no length: asking for more than it holds fails.
        bytes more(n + 1);
        EXPECT_NE(jffs2_lzma_unpack(out.data(), more.data(), out_len, u32(n + 1)), 0);
    }
    bytes noise = random_bytes(4096, 9);
    bytes out(4096);
    u32 in_len = 4096;
    u32 out_len = 4096;
    EXPECT_NE(jffs2_lzma_pack(noise.data(), out.data(), &in_len, &out_len), 0);
}

// Runs xz over `in` with this file system's raw LZMA1 properties; `decode` reverses it.
bytes run_xz(const bytes& in, bool decode)
{
    char in_path[] = "/tmp/jffs2w_xz_XXXXXX";
    int fd = mkstemp(in_path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, in.data(), in.size()), ssize_t(in.size()));
    close(fd);
    std::string cmd = std::string("xz --format=raw --lzma1=dict=8KiB,lc=0,lp=0,pb=0 -c ") + (decode ? "-d " : "") +
                      "< " + in_path + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    bytes out;
    u8 buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.insert(out.end(), buf, buf + n);
    (void)pclose(p);
    unlink(in_path);
    return out;
}

TEST_F(Compressors, StreamsMatchTheReferenceCoder)
{
    for (u32 seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        bytes in = seed == 1 ? compressible(4096, 7) : random_bytes(3000, 5);

        // xz reads what this coder writes: a stream without an end marker decodes to the
        // input (xz then reports the missing marker, which the node format never stores).
        bytes ours(in.size() + 64);
        u32 in_len = u32(in.size());
        u32 out_len = u32(ours.size());
        ASSERT_EQ(jffs2_lzma_pack(in.data(), ours.data(), &in_len, &out_len), 0);
        ours.resize(out_len);
        EXPECT_EQ(run_xz(ours, true), in);

        // xz's own stream decodes to the same bytes. It ends with an end-of-payload marker
        // beyond the node's length, which leaves the decoder in its not-finished state: the
        // node is refused as this format requires, though every byte came out right.
        bytes theirs = run_xz(in, false);
        ASSERT_FALSE(theirs.empty());
        bytes back(in.size(), 0xee);
        EXPECT_EQ(jffs2_lzma_unpack(theirs.data(), back.data(), u32(theirs.size()), u32(in.size())), -1);
        EXPECT_EQ(back, in);
    }
}

// A compressor of the tests' own: it succeeds on anything, copying half the input.
constexpr u8 TEST_COMPR_TYPE = 0x33;
int half_copy(const u8* in, u8* out, u32* srclen, u32* dstlen)
{
    u32 n = *srclen / 2 < *dstlen ? *srclen / 2 : *dstlen;
    memcpy(out, in, n);
    *srclen = n;
    *dstlen = n;
    return 0;
}
int copy_back(const u8* in, u8* out, u32 srclen, u32 dstlen)
{
    if (srclen != dstlen)
        return -5;
    memcpy(out, in, dstlen);
    return 0;
}

jffs2_compr_ops make_test_compressor(int priority)
{
    jffs2_compr_ops ops = {};
    ops.priority = priority;
    ops.name = "half";
    ops.compr = TEST_COMPR_TYPE;
    ops.compress = half_copy;
    ops.decompress = copy_back;
    return ops;
}

// The mount record: only its "compr=" option matters here.
u16 pick(jffs2_fs_info* c, bytes& in, u32 space, u8** out, u32* in_len, u32* out_len)
{
    *in_len = u32(in.size());
    *out_len = space;
    return jffs2_pick_compress(c, nullptr, in.data(), out, in_len, out_len);
}

TEST_F(Compressors, PriorityOrderDecidesAndRawDataIsTheInputItself)
{
    jffs2_fs_info c = {};
    bytes text = compressible(4096, 11);
    bytes four = {0x61, 0x61, 0x61, 0x61};
    u8* out = nullptr;
    u32 in_len, out_len;

    // lzma first; four bytes lzma cannot fit into four go to rtime.
    ASSERT_EQ(pick(&c, text, 4096, &out, &in_len, &out_len), JFFS2_COMPR_LZMA);
    jffs2_compr_buf_free(out, text.data());
    ASSERT_EQ(pick(&c, four, 4, &out, &in_len, &out_len), JFFS2_COMPR_RTIME);
    EXPECT_EQ(out_len, 2u);
    jffs2_compr_buf_free(out, four.data());

    // Priority 60 sits between lzma and rtime.
    jffs2_compr_ops mid = make_test_compressor(60);
    ASSERT_EQ(jffs2_compr_register(&mid), 0);
    EXPECT_EQ(pick(&c, text, 4096, &out, &in_len, &out_len), JFFS2_COMPR_LZMA);
    jffs2_compr_buf_free(out, text.data());
    EXPECT_EQ(pick(&c, four, 4, &out, &in_len, &out_len), TEST_COMPR_TYPE);
    EXPECT_EQ(mid.stat_compr_blocks, 1u);
    EXPECT_EQ(mid.stat_compr_orig_size, 2u);
    jffs2_compr_buf_free(out, four.data());
    mid.disabled = 1;
    EXPECT_EQ(pick(&c, four, 4, &out, &in_len, &out_len), JFFS2_COMPR_RTIME);
    jffs2_compr_buf_free(out, four.data());
    ASSERT_EQ(jffs2_compr_unregister(&mid), 0);

    // Nothing gains: the output is the input, as much of it as the space holds.
    bytes noise = random_bytes(300, 4);
    jffs2_compr_global_stats before = jffs2_compr_stats();
    EXPECT_EQ(pick(&c, noise, 200, &out, &in_len, &out_len), JFFS2_COMPR_NONE);
    EXPECT_EQ(out, noise.data());
    EXPECT_EQ(in_len, 200u);
    EXPECT_EQ(out_len, 200u);
    jffs2_compr_buf_free(out, noise.data());
    jffs2_compr_global_stats after = jffs2_compr_stats();
    EXPECT_EQ(after.none_stat_compr_blocks, before.none_stat_compr_blocks + 1);
    EXPECT_EQ(after.none_stat_compr_size, before.none_stat_compr_size + 200);

    // "compr=none": even text is stored raw.
    c.mount_opts.override_compr = true;
    c.mount_opts.compr = JFFS2_COMPR_MODE_NONE;
    EXPECT_EQ(pick(&c, text, 4096, &out, &in_len, &out_len), JFFS2_COMPR_NONE);
    EXPECT_EQ(out, text.data());
}

TEST_F(Compressors, RegistryRefusesNamelessAndBusyCompressors)
{
    std::string log;
    host::console_capture cap(&log);
    jffs2_compr_ops nameless = make_test_compressor(10);
    nameless.name = nullptr;
    EXPECT_EQ(jffs2_compr_register(&nameless), -1);
    EXPECT_TRUE(cap.has("jffs2: NULL compressor name at registering JFFS2 compressor. Failed."));

    jffs2_compr_ops busy = make_test_compressor(10);
    ASSERT_EQ(jffs2_compr_register(&busy), 0);
    busy.usecount = 1;
    EXPECT_EQ(jffs2_compr_unregister(&busy), -1);
    EXPECT_TRUE(cap.has("jffs2: Compressor module is in use. Unregister failed."));
    busy.usecount = 0;
    EXPECT_EQ(jffs2_compr_unregister(&busy), 0);
}

TEST_F(Compressors, DecompressionFollowsTheStoredType)
{
    std::string log;
    host::console_capture cap(&log);
    bytes four = {0x61, 0x61, 0x61, 0x61};
    bytes rtime = {0x61, 0x03};
    bytes out(4, 0xee);

    // The user-compression byte is ignored up to type 6, part of the type beyond it.
    EXPECT_EQ(jffs2_decompress(nullptr, nullptr, 0x0102, rtime.data(), out.data(), 2, 4), 0);
    EXPECT_EQ(out, four);
    EXPECT_EQ(jffs2_decompress(nullptr, nullptr, 0x0108, rtime.data(), out.data(), 2, 4), -EIO);
    EXPECT_TRUE(cap.has("jffs2: compression type 0x108 not available"));
    EXPECT_EQ(jffs2_decompress(nullptr, nullptr, 0x06, rtime.data(), out.data(), 2, 4), -EIO);
    EXPECT_TRUE(cap.has("jffs2: compression type 0x06 not available"));

    // Type 0 copies the output length, no more.
    out.assign(4, 0xee);
    EXPECT_EQ(jffs2_decompress(nullptr, nullptr, 0x0100, four.data(), out.data(), 4, 3), 0);
    EXPECT_EQ(out, bytes({0x61, 0x61, 0x61, 0xee}));
    EXPECT_EQ(jffs2_decompress(nullptr, nullptr, 0x01, nullptr, out.data(), 0, 4), 0);
    EXPECT_EQ(out, bytes(4, 0));

    bytes bad = {0x61, 0x09};
    EXPECT_NE(jffs2_decompress(nullptr, nullptr, 0x02, bad.data(), out.data(), 2, 4), 0);
    EXPECT_TRUE(cap.has("jffs2: Decompressor \"rtime\" returned -1"));
}

} // namespace
} // namespace varnu

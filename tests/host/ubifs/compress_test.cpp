// Compression of data blocks over the crypto API's compressors: blocks that do not shrink by
// 64 bytes or are shorter than 128 are stored plainly, round trips through every type, and
// the refusals of unknown or unbuilt types.
#include "ubifs_fixture.h"

#include "../../../crypto/internal.h"

namespace varnu::ubifstest {
namespace {

struct CompressTest : UbifsTest {
    void start()
    {
        ASSERT_EQ(cryptomgr_start(), 0);
        ASSERT_EQ(deflate_start(), 0);
        ASSERT_EQ(lzo_start(), 0);
        ASSERT_EQ(zstd_start(), 0);
        ASSERT_EQ(ubifs_compressors_setup(), 0) << log;
    }
    void stop()
    {
        ubifs_compressors_release();
        zstd_stop();
        lzo_stop();
        deflate_stop();
        cryptomgr_stop();
    }
};

// A block of which the first `text` bytes repeat and the rest is random.
std::vector<u8> block(size_t n, size_t text)
{
    std::vector<u8> v = pattern(n, 9);
    for (size_t i = 0; i < text && i < n; i++)
        v[i] = u8("ubifs block "[i % 12]);
    return v;
}

TEST_F(CompressTest, StoredPlainlyUnlessItPays)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(start());
        ubifs_fs fs{};
        for (int type : {UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD}) {
            SCOPED_TRACE(ubifs_compr_name(type));
            EXPECT_TRUE(ubifs_compr_present(type));
            std::vector<u8> out(8192);
            // Short blocks and random blocks stay as they are.
            for (auto& in : {block(100, 100), block(4096, 0)}) {
                int t = type, len = int(out.size());
                ubifs_compress_block(&fs, in.data(), int(in.size()), out.data(), &len, &t);
                EXPECT_EQ(t, UBIFS_COMPR_NONE);
                ASSERT_EQ(len, int(in.size()));
                EXPECT_EQ(memcmp(out.data(), in.data(), in.size()), 0);
            }
            // Text compresses and comes back.
            std::vector<u8> in = block(4096, 4096);
            int t = type, len = int(out.size());
            ubifs_compress_block(&fs, in.data(), 4096, out.data(), &len, &t);
            EXPECT_EQ(t, type);
            EXPECT_LE(len, 4096 - 64);
            std::vector<u8> back(4096);
            int blen = 4096;
            ASSERT_EQ(ubifs_decompress_block(&fs, out.data(), len, back.data(), &blen, t), 0) << log;
            EXPECT_EQ(blen, 4096);
            EXPECT_EQ(back, in);
            // Corrupt input is an error, not a crash.
            std::vector<u8> junk = pattern(size_t(len), 3);
            blen = 4096;
            log.clear();
            if (ubifs_decompress_block(&fs, junk.data(), len, back.data(), &blen, t))
                EXPECT_TRUE(logged("cannot decompress")) << log;
        }
        log.clear();
        std::vector<u8> b(64);
        int blen = 64;
        EXPECT_EQ(ubifs_decompress_block(&fs, b.data(), 64, b.data(), &blen, 5), -EINVAL);
        EXPECT_TRUE(logged("invalid compression type 5")) << log;
        stop();
        log.clear();
        EXPECT_EQ(ubifs_decompress_block(&fs, b.data(), 64, b.data(), &blen, UBIFS_COMPR_LZO), -EINVAL);
        EXPECT_TRUE(logged("lzo compression is not compiled in")) << log;
    });
}

// The gain limit: the output must be at least 64 bytes shorter. The cut is found by trying
// random tails of growing length until the compressed size crosses it.
TEST_F(CompressTest, SixtyFourBytesMustBeSaved)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(start());
        ubifs_fs fs{};
        bool saw_plain = false, saw_compressed = false;
        std::vector<u8> out(8192);
        for (size_t text = 0; text <= 400; text += 8) {
            std::vector<u8> in = block(4096, text);
            int t = UBIFS_COMPR_ZSTD, len = int(out.size());
            ubifs_compress_block(&fs, in.data(), 4096, out.data(), &len, &t);
            if (t == UBIFS_COMPR_NONE) {
                EXPECT_EQ(len, 4096);
                saw_plain = true;
            } else {
                EXPECT_GE(4096 - len, 64) << text;
                saw_compressed = true;
            }
        }
        EXPECT_TRUE(saw_plain && saw_compressed);
        stop();
    });
}

}  // namespace
}  // namespace varnu::ubifstest

// Compression of data blocks over the crypto API's compressors: blocks that do not shrink by
// 64 bytes or are shorter than 128 are stored plainly, round trips through every type, and
// the refusals of unknown or unbuilt types.
#include "ubifs_fixture.h"

#include "../../../crypto/internal.h"

#include <fstream>

namespace varnu::ubifstest {
namespace {

// Drives the UBIFS block compressor and decompressor directly, with no mounted volume, passing a
// nearly empty file system record. Each case brings up the crypto manager and the compressors with
// start() inside body(), does its checks, and takes them down with stop(). Two cases feed blocks
// whose repeated head sets how well they compress and look at the type and length handed back. The
// last one builds images with mkfs.ubifs, walks their nodes with the scanner's classifier and
// reassembles the file from the decompressed data nodes.
struct CompressTest : UbifsTest {
    // The manager and the three algorithms come up before ubifs_compressors_setup(). A failed
    // ASSERT returns only from this method, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    void start()
    {
        ASSERT_EQ(cryptomgr_start(), 0);
        ASSERT_EQ(deflate_start(), 0);
        ASSERT_EQ(lzo_start(), 0);
        ASSERT_EQ(zstd_start(), 0);
        ASSERT_EQ(ubifs_compressors_setup(), 0) << log;
    }
    // Runs in the reverse order of start(), so UBIFS gives up its compressors before the
    // algorithms go away.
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
    // The phrase is 12 characters long, so i % 12 never picks its terminating zero.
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
                // Both values go in and out: the wanted type and the room in the buffer become the
                // type used and the bytes stored. The 100-byte block is all text, so only its
                // length keeps it plain; the 4096-byte one is long enough but does not shrink.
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
            // The previous call wrote the output length here, so the room is set again.
            blen = 4096;
            log.clear();
            // Junk may happen to decode, so success is accepted; only a failure has to leave its
            // message.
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
        // LZO is a known type, unlike 5 above, but stop() has released its compressor: the same
        // error code with a different message.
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
        // The repeated head grows from 0 to 400 bytes in steps of 8, so the saving starts at
        // nothing and passes 64 on the way.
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
        // Without both outcomes the loop would not have crossed the limit and would prove nothing
        // about it.
        EXPECT_TRUE(saw_plain && saw_compressed);
        stop();
    });
}

// Data nodes that mkfs.ubifs compressed come back as the file's blocks.
TEST_F(CompressTest, ImagesOfEveryCompressorDecompress)
{
    std::string text;
    // Ends between 10000 and 10035 bytes, which makes three blocks: two of 4096 and a shorter last
    // one.
    while (text.size() < 10000)
        text += "line " + std::to_string(text.size()) + " of a file that compresses\n";
    std::string root = dir + "/croot";
    sh("mkdir -p " + root);
    {
        // The inner scope closes the stream, so the whole text is on disk before mkfs.ubifs reads
        // it.
        std::ofstream f(root + "/big");
        f << text;
    }
    struct { const char* opt; int type; } kinds[] = {
        {"lzo", UBIFS_COMPR_LZO}, {"zlib", UBIFS_COMPR_ZLIB}, {"zstd", UBIFS_COMPR_ZSTD}, {"none", UBIFS_COMPR_NONE},
    };
    body([&] {
        ASSERT_NO_FATAL_FAILURE(start());
        for (auto& k : kinds) {
            SCOPED_TRACE(k.opt);
            std::string img = dir + "/c.img";
            ASSERT_EQ(sh("mkfs.ubifs -q -r " + root + " -m 1 -e " + std::to_string(RAM_LEB) + " -c 24 -x " + k.opt +
                         " -o " + img), 0);
            std::vector<u8> data = read_file(img);
            ubifs_fs fs{};
            fs.leb_size = RAM_LEB;
            fs.leb_cnt = int(data.size() / RAM_LEB);
            fs.min_io_size = 8;
            fs.key_bytes = UBIFS_SK_LEN;
            fs.fanout = UBIFS_DEFAULT_FANOUT;
            // Comes after the fanout is set, as the longest index node allowed depends on it.
            ubifs_init_ranges(&fs, true);
            // The text holds no question mark, so a block that is never decoded shows up in the
            // final comparison.
            std::string got(text.size(), '?');
            int blocks = 0, compressed = 0;
            // Walk each LEB of the image as the scanner classifies it.
            for (int lnum = 1; lnum < fs.leb_cnt; lnum++) {
                const u8* leb = data.data() + size_t(lnum) * RAM_LEB;
                int offs = 0;
                while (RAM_LEB - offs >= 8) {
                    int ret = ubifs_classify_node(&fs, leb + offs, RAM_LEB - offs, lnum, offs, true);
                    // A positive result is the number of padding bytes to step over, not a node.
                    if (ret > 0) {
                        offs += ret;
                        continue;
                    }
                    if (ret != SCAN_NODE)
                        break;
                    // The common header comes first in each node, so ch can be read through this
                    // type before the node is known to hold data.
                    auto* dn = reinterpret_cast<const ubifs_data_node*>(leb + offs);
                    int len = int(le32_to_cpu(dn->ch.len));
                    if (dn->ch.node_type == UBIFS_DATA_NODE) {
                        ubifs_key key;
                        key_read(dn->key, &key);
                        std::vector<u8> out(UBIFS_BLOCK_SIZE);
                        int olen = UBIFS_BLOCK_SIZE;
                        int t = le16_to_cpu(dn->compr_type);
                        // Plain storage is allowed for any compressor, since a block that does not
                        // pay stays uncompressed.
                        EXPECT_TRUE(t == k.type || t == UBIFS_COMPR_NONE) << t;
                        compressed += t != UBIFS_COMPR_NONE;
                        EXPECT_EQ(ubifs_decompress_block(&fs, dn->data, len - UBIFS_DATA_NODE_SZ, out.data(), &olen, t), 0)
                            << log;
                        EXPECT_EQ(olen, int(le32_to_cpu(dn->size)));
                        // The key's block number gives the place in the file, so node order in the
                        // image does not matter: block 2 lands at byte 8192.
                        size_t at = size_t(key_block(&key)) * UBIFS_BLOCK_SIZE;
                        if (at + size_t(olen) <= got.size())
                            memcpy(got.data() + at, out.data(), size_t(olen));
                        blocks++;
                    }
                    // Nodes start on 8-byte boundaries: one of 2001 bytes moves the position by
                    // 2008.
                    offs += ubifs_align8(len);
                }
            }
            EXPECT_EQ(blocks, 3);
            EXPECT_EQ(compressed > 0, k.type != UBIFS_COMPR_NONE);
            EXPECT_EQ(got, text);
        }
        stop();
    });
}

}  // namespace
}  // namespace varnu::ubifstest

// The compressors: round trips of a table of inputs through every algorithm in both forms,
// their outputs read by Debian's tools (python3's zlib, the zstd command) and theirs by the
// kernel's, and the codec contract: errors are -EINVAL with the destination length kept.
// The asynchronous frontend over a scatterlist compressor stages requests through its scratch
// buffers and allocates an output list when asked.
#include "cipher_modes.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

#include <host_vmalloc.h>
#include <varnu/crypto/acompress.h>
#include <varnu/lzo.h>

using namespace crypto_test;

namespace {

// Repeats a 59-byte sentence until at least n bytes are there, then cuts the excess: for 4096 it
// appends 70 copies, 4130 bytes, and drops the last 34. The repetition gives every codec long
// matches to find.
std::vector<u8> text_input(size_t n)
{
    const std::string words = "the crypto API compresses what UBIFS writes, node by node; ";
    std::vector<u8> v;
    while (v.size() < n)
        v.insert(v.end(), words.begin(), words.end());
    v.resize(n);
    return v;
}

// The standard fixes the output of mt19937 for a given seed, so a failing case repeats with the
// same bytes on every run. The cast keeps the low eight bits of each draw.
std::vector<u8> random_input(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<u8> v(n);
    for (auto& b : v)
        b = u8(gen());
    return v;
}

struct input_case {
    const char* what;
    std::vector<u8> data;
};

std::vector<input_case> inputs()
{
    // Run lengths cycle through 1 to 37 while the byte value steps by one and wraps at 256, so
    // neighbouring runs never merge. The 5000 runs add up to 94920 bytes: 135 full cycles of 703,
    // then 1+2+3+4+5.
    std::vector<u8> runs;
    for (int i = 0; i < 5000; i++)
        runs.insert(runs.end(), size_t(i % 37 + 1), u8(i));
    return {
        {"one byte", {0x42}},
        {"4 KiB of text", text_input(4096)},
        {"64 KiB of zeros", std::vector<u8>(65536)},
        {"random bytes", random_input(3000, 7)},
        {"runs of every length", runs},
    };
}

// Brings the codecs up and down inside the case's own task. Each case calls start() first and
// stop() last, after freeing its transforms, because the base fixture's tear-down expects an empty
// registry and no memory left.
struct CompressTest : CryptoTest {
    void start()
    {
        (void)host::vmalloc_boot_once();
        // An ASSERT can only be used in a function returning void, and its failure leaves this
        // function alone, not the case that called it.
        ASSERT_EQ(deflate_start(), 0);
        ASSERT_EQ(lzo_start(), 0);
        ASSERT_EQ(lzorle_start(), 0);
        ASSERT_EQ(zstd_start(), 0);
    }
    void stop()
    {
        // The reverse of the order in start().
        zstd_stop();
        lzorle_stop();
        lzo_stop();
        deflate_stop();
    }
};

// Turns an error pointer into null after recording the failure, so that callers need just one
// ASSERT_TRUE before using the transform.
crypto_tfm* alloc_comp(const char* name)
{
    crypto_tfm* tfm = crypto_alloc_base(name, ALG_KIND_COMPRESS, ALG_KIND_MASK);
    EXPECT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
    return IS_ERR(tfm) ? nullptr : tfm;
}

// Returns the packed bytes, or an empty vector with a recorded failure when the codec reports an
// error.
std::vector<u8> compress(crypto_tfm* tfm, const std::vector<u8>& in)
{
    // One size serves every algorithm: lzo-rle's worst case for this input plus 1024 bytes of
    // slack.
    std::vector<u8> out(lzorle1x_worst_compress(in.size()) + 1024);
    // dlen goes in as the room available and comes back as the length produced, which is what the
    // vector is cut to.
    unsigned dlen = unsigned(out.size());
    int err = crypto_comp_compress(tfm, in.data(), unsigned(in.size()), out.data(), &dlen);
    EXPECT_EQ(err, 0) << crypto_tfm_alg_name(tfm);
    out.resize(err ? 0 : dlen);
    return out;
}

// The bytes a command prints with `in` on its input; `ok` tells whether it ended well.
std::vector<u8> run_tool(const std::string& command, const std::vector<u8>& in, bool* ok)
{
    // mkstemp writes the unique suffix over the X's, so the names must be writable arrays and not
    // string literals.
    char in_name[] = "/tmp/varnu-compress-in-XXXXXX";
    char out_name[] = "/tmp/varnu-compress-out-XXXXXX";
    int in_fd = mkstemp(in_name), out_fd = mkstemp(out_name);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    EXPECT_EQ(size_t(write(in_fd, in.data(), in.size())), in.size());
    // Both descriptors are closed before the command runs, since the shell opens the files again
    // by name for its redirections.
    close(in_fd);
    close(out_fd);
    std::string line = command + " <" + in_name + " >" + out_name;
    *ok = std::system(line.c_str()) == 0;
    std::ifstream f(out_name, std::ios::binary);
    std::vector<u8> out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(in_name);
    unlink(out_name);
    return out;
}

// Negative window bits tell zlib that the stream is raw deflate, with neither header nor checksum.
// The 15 allows the largest window, 32 KiB, so streams made with any smaller window can be read
// too.
const char* PY_INFLATE_RAW = "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), -15))'";
// Raw deflate again, at level 6, with matches reaching back over a window of 2^11 = 2048 bytes at
// most.
const char* PY_DEFLATE_RAW =
    "python3 -c 'import sys,zlib; c=zlib.compressobj(6, zlib.DEFLATED, -11); "
    "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())'";
// Without a window argument zlib expects its own header and verifies the checksum at the end of
// the stream.
const char* PY_INFLATE_ZLIB = "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'";
const char* PY_DEFLATE_ZLIB = "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 9))'";

TEST_F(CompressTest, EveryAlgorithmRoundTripsTheTableThroughTheSingleCallInterface)
{
    in_task([&] {
        start();
        for (const char* name : {"lzo", "lzo-rle", "deflate", "zstd"}) {
            crypto_tfm* tfm = alloc_comp(name);
            ASSERT_TRUE(tfm);
            EXPECT_EQ(std::string(crypto_tfm_alg_driver_name(tfm)), std::string(name) + "-generic");
            for (const input_case& c : inputs()) {
                std::vector<u8> packed = compress(tfm, c.data);
                // The destination has exactly the original size, so a decoder that needed spare
                // room would fail here.
                std::vector<u8> back(c.data.size());
                unsigned dlen = unsigned(back.size());
                ASSERT_EQ(crypto_comp_decompress(tfm, packed.data(), unsigned(packed.size()), back.data(), &dlen), 0)
                    << name << ", " << c.what;
                EXPECT_EQ(dlen, c.data.size()) << name << ", " << c.what;
                EXPECT_TRUE(back == c.data) << name << ", " << c.what;
            }
            crypto_free_tfm(tfm);
        }
        stop();
    });
}

TEST_F(CompressTest, DebiansToolsReadTheOutputsAndTheKernelReadsTheirs)
{
    in_task([&] {
        start();
        crypto_tfm* deflate = alloc_comp("deflate");
        crypto_tfm* zstd = alloc_comp("zstd");
        ASSERT_TRUE(deflate && zstd);
        for (const input_case& c : inputs()) {
            bool ok;
            std::vector<u8> packed = compress(deflate, c.data);
            // The && orders the two halves: run_tool has set ok before it is read.
            EXPECT_TRUE(run_tool(PY_INFLATE_RAW, packed, &ok) == c.data && ok) << "raw inflate, " << c.what;
            packed = compress(zstd, c.data);
            EXPECT_TRUE(run_tool("zstd -d -q -c", packed, &ok) == c.data && ok) << "zstd -d, " << c.what;

            // Both pairs deduce to a transform and a const char*, the string literal decaying to a
            // pointer, so the braced list has a single element type.
            for (auto [tfm, command] : {std::pair{deflate, PY_DEFLATE_RAW}, std::pair{zstd, "zstd -q -c -19"}}) {
                std::vector<u8> theirs = run_tool(command, c.data, &ok);
                ASSERT_TRUE(ok) << command;
                // With 16 bytes to spare, a decoder producing too much shows up in dlen and fails
                // the comparison after the resize.
                std::vector<u8> back(c.data.size() + 16);
                unsigned dlen = unsigned(back.size());
                ASSERT_EQ(crypto_comp_decompress(tfm, theirs.data(), unsigned(theirs.size()), back.data(), &dlen), 0)
                    << command << ", " << c.what;
                back.resize(dlen);
                EXPECT_TRUE(back == c.data) << command << ", " << c.what;
            }
        }
        crypto_free_tfm(zstd);
        crypto_free_tfm(deflate);
        stop();
    });
}

TEST_F(CompressTest, CodecFailuresAreEinvalAndKeepTheDestinationLength)
{
    in_task([&] {
        start();
        std::vector<u8> text = text_input(4096), noise = random_input(2048, 3);
        // Expects one call to fail with -EINVAL. dlen starts as the room offered and must still
        // hold it afterwards, so a codec that stored a partial count before giving up would be
        // caught.
        auto refused = [](crypto_tfm* tfm, bool pack, const std::vector<u8>& in, unsigned room, const char* what) {
            std::vector<u8> out(room + 1);
            unsigned dlen = room;
            int err = pack ? crypto_comp_compress(tfm, in.data(), unsigned(in.size()), out.data(), &dlen)
                           : crypto_comp_decompress(tfm, in.data(), unsigned(in.size()), out.data(), &dlen);
            EXPECT_EQ(err, -EINVAL) << crypto_tfm_alg_name(tfm) << ": " << what;
            EXPECT_EQ(dlen, room) << crypto_tfm_alg_name(tfm) << ": " << what;
        };
        for (const char* name : {"deflate", "zstd", "lzo"}) {
            crypto_tfm* tfm = alloc_comp(name);
            ASSERT_TRUE(tfm);
            std::vector<u8> packed = compress(tfm, text);
            // The room offered below is the full 4096 bytes, which leaves the missing three bytes
            // of input as the reason for the refusal.
            std::vector<u8> truncated(packed.begin(), packed.end() - 3);
            refused(tfm, false, truncated, 4096, "a truncated stream");
            refused(tfm, false, packed, 4095, "a destination one byte short");
            // 2048 random bytes cannot shrink to 100. lzo is not asked, so this case pins nothing
            // about its compressor when the destination is short.
            if (std::string(name) != "lzo")
                refused(tfm, true, noise, 100, "a destination too small for the stream");
            std::vector<u8> trailing = packed;
            trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef});
            // The room of 8192 is twice what the text needs, so the four extra input bytes are
            // what gets refused. The other codecs' answer to trailing data is not checked.
            if (std::string(name) == "deflate")
                refused(tfm, false, trailing, 8192, "trailing data");
            std::vector<u8> back(4096);
            unsigned dlen = 4096;
            EXPECT_EQ(crypto_comp_decompress(tfm, packed.data(), unsigned(packed.size()), back.data(), &dlen), 0)
                << name << ": an exact-size destination";
            EXPECT_EQ(dlen, 4096u);
            crypto_free_tfm(tfm);
        }
        // lzo-rle's stream is read by the one decoder.
        crypto_tfm* rle = alloc_comp("lzo-rle");
        crypto_tfm* lzo = alloc_comp("lzo");
        ASSERT_TRUE(rle && lzo);
        std::vector<u8> zeros(10000);
        std::vector<u8> packed = compress(rle, zeros);
        // Filled with ones, so that a decoder which wrote nothing could not pass for one that
        // produced zeros.
        std::vector<u8> back(10000, 1);
        unsigned dlen = 10000;
        ASSERT_EQ(crypto_comp_decompress(lzo, packed.data(), unsigned(packed.size()), back.data(), &dlen), 0);
        EXPECT_TRUE(back == zeros);
        crypto_free_tfm(lzo);
        crypto_free_tfm(rle);
        stop();
    });
}

// ---- the request frontends ----

struct acomp_run {
    // The request's result; when it is not zero, out stays empty.
    int err;
    std::vector<u8> out;
};

// Runs one request from start to end. With give_dst false the request carries no output list and
// the frontend has to make one; dlen is the destination length handed over, and 0 is passed on as
// it is.
acomp_run acomp_once(acomp_transform* tfm, bool pack, const std::vector<u8>& in, unsigned dlen, bool give_dst)
{
    arena_buffer src(6), dst(6);
    memcpy(src.at(0), in.data(), in.size());
    sg_layout s(src, 0, {unsigned(in.size())});
    // The layout gets at least one byte even when dlen is 0, so the case of a destination without
    // length still has a real list to pass.
    sg_layout d(dst, 0, {dlen ? dlen : 1u});
    acomp_req* req = acomp_request_alloc(tfm);
    EXPECT_TRUE(req);
    acomp_request_set_params(req, s.get(), give_dst ? d.get() : nullptr, unsigned(in.size()), dlen);
    acomp_run r;
    r.err = pack ? crypto_acomp_compress(req) : crypto_acomp_decompress(req);
    if (!r.err) {
        // On success dst_len holds the length produced, and req->dst is either the caller's list
        // or the one the frontend made, so the same copy serves both.
        r.out.resize(req->dst_len);
        EXPECT_EQ(sg_copy_to_buffer(req->dst, unsigned(sg_nents(req->dst)), r.out.data(), r.out.size()), r.out.size());
        // A list made by the frontend must have one entry per page, rounded up: with 4096-byte
        // pages, 5000 bytes take two entries.
        if (!give_dst)
            EXPECT_EQ(size_t(sg_nents(req->dst)), (r.out.size() + PAGE_SIZE - 1) / PAGE_SIZE)
                << "an output list of the produced length";
    }
    // The output has to be copied out before this, as req->dst is reached through the request.
    acomp_request_free(req);
    return r;
}

TEST_F(CompressTest, TheRequestFrontendStagesThroughTheScratchBuffersWithinTheirSize)
{
    in_task([&] {
        start();
        acomp_transform* lzo = crypto_alloc_acomp("lzo", 0, 0);
        ASSERT_FALSE(IS_ERR(lzo)) << PTR_ERR(lzo);
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_acomp_tfm(lzo)), "lzo-scomp");
        acomp_transform* zlib = crypto_alloc_acomp("zlib-deflate", 0, 0);
        ASSERT_FALSE(IS_ERR(zlib)) << PTR_ERR(zlib);

        // Exactly the scratch size, the largest input accepted; the push_back below makes it
        // 131073 bytes, the smallest one refused.
        std::vector<u8> text = text_input(SCOMP_SCRATCH_SIZE);
        acomp_run packed = acomp_once(lzo, true, text, 0, false);
        ASSERT_EQ(packed.err, 0) << "131072 bytes are accepted";
        acomp_run back = acomp_once(lzo, false, packed.out, SCOMP_SCRATCH_SIZE, true);
        ASSERT_EQ(back.err, 0);
        EXPECT_TRUE(back.out == text);
        text.push_back('x');
        EXPECT_EQ(acomp_once(lzo, true, text, 0, false).err, -EINVAL) << "one byte more is refused";
        // The three input bytes are well within the limit, so the refusal comes from the list
        // given with length 0.
        EXPECT_EQ(acomp_once(lzo, true, {1, 2, 3}, 0, true).err, -EINVAL) << "a destination of no length";

        // "zlib-deflate" carries zlib's header and trailer: python3's zlib reads it.
        std::vector<u8> small = text_input(1000);
        packed = acomp_once(zlib, true, small, 0, false);
        ASSERT_EQ(packed.err, 0);
        // In zlib's first byte the low half, 8, names deflate and the high half, 7, a window of
        // 2^(7+8) = 32 KiB.
        EXPECT_EQ(packed.out[0], 0x78) << "the zlib header";
        bool ok;
        EXPECT_TRUE(run_tool(PY_INFLATE_ZLIB, packed.out, &ok) == small && ok);
        std::vector<u8> theirs = run_tool(PY_DEFLATE_ZLIB, small, &ok);
        // The room is 4096 for 1000 bytes of text, so the comparison also proves that dst_len was
        // lowered to the length produced.
        back = acomp_once(zlib, false, theirs, 4096, true);
        ASSERT_EQ(back.err, 0);
        EXPECT_TRUE(back.out == small);

        crypto_free_acomp(zlib);
        crypto_free_acomp(lzo);
        stop();
    });
}

}  // namespace

// LZO1X and LZO-RLE: round trips over varied data into exactly worst-case-sized buffers (the
// sanitizer guards every byte past them), the exact encodings of small inputs and of zero
// runs, the worst case of each format, and every decoder error on damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <varnu/lzo.h>

namespace {

using namespace varnu;
using bytes = std::vector<u8>;

// Checks two compressors against one shared decoder. Generators build repeatable inputs from fixed
// seeds, and the compress and decompress helpers run the library on heap buffers of exact size,
// returning the code and the bytes produced. Round trips join the two directions, while other
// tests compare streams byte by byte or feed the decoder damaged and handmade ones. The format
// value picks the compressor and its size bound; the decoder gets no such hint and has to tell the
// formats apart from the stream itself.
enum class fmt { lzo1x, lzorle };

size_t worst(fmt f, size_t n)
{
    return f == fmt::lzo1x ? lzo1x_worst_compress(n) : lzorle1x_worst_compress(n);
}

// Compresses into a heap buffer of exactly `capacity` bytes (default: the worst-case bound).
int compress(fmt f, const bytes& in, bytes& out, size_t capacity = SIZE_MAX)
{
    // SIZE_MAX stands for "use the bound", which leaves 0 free as a real capacity for the
    // small-buffer test.
    if (capacity == SIZE_MAX)
        capacity = worst(f, in.size());
    std::unique_ptr<u8[]> buf(new u8[capacity]);
    bytes wrk(LZO1X_1_MEM_COMPRESS);
    // The length goes in as the capacity and comes back as the number of bytes written.
    size_t len = capacity;
    int ret = f == fmt::lzo1x ? lzo1x_1_compress(in.data(), in.size(), buf.get(), &len, wrk.data())
                              : lzorle1x_1_compress(in.data(), in.size(), buf.get(), &len, wrk.data());
    EXPECT_LE(len, capacity);
    // EXPECT_LE does not stop the function, so the clamp keeps this copy inside the buffer even
    // when the reported length is too large.
    out.assign(buf.get(), buf.get() + std::min(len, capacity));
    return ret;
}

bytes compress(fmt f, const bytes& in)
{
    bytes out;
    // A failure here is recorded but not fatal, because a function that returns a value cannot use
    // the ASSERT forms.
    EXPECT_EQ(compress(f, in, out), LZO_E_OK);
    return out;
}

// Decodes from and into heap buffers of exactly the given sizes.
int decompress(const bytes& in, size_t capacity, bytes& out)
{
    std::unique_ptr<u8[]> src(new u8[in.size()]);
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!in.empty())
        std::memcpy(src.get(), in.data(), in.size());
    std::unique_ptr<u8[]> dst(new u8[capacity]);
    size_t len = capacity;
    int ret = lzo1x_decompress_safe(src.get(), in.size(), dst.get(), &len);
    EXPECT_LE(len, capacity);
    // Partial output is kept after an error too, so callers can check both how far the decoder got
    // and what it wrote.
    out.assign(dst.get(), dst.get() + std::min(len, capacity));
    return ret;
}

bytes random_bytes(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    bytes v(n);
    for (auto& b : v)
        b = u8(rng());
    return v;
}

bytes text(size_t n)
{
    static const char* words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "a ",
                                  "lazy ", "dog, ", "and ", "then ", "sleeps.\n", "kernel ",
                                  "page ", "cache "};
    std::mt19937 rng(7);
    bytes v;
    while (v.size() < n) {
        // The 15 is the number of entries in the word list and has to change with it.
        const char* w = words[rng() % 15];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    // The last word usually overshoots, so the text is cut to exactly n bytes, possibly in
    // mid-word.
    v.resize(n);
    return v;
}

bytes repeated(size_t n, size_t period)
{
    // The period also serves as the seed, so each period gets its own repeatable unit. Copies lie
    // exactly one period apart, which sets the match distance the compressor meets.
    bytes unit = random_bytes(period, u32(period));
    bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = unit[i % period];
    return v;
}

// Zero runs of every length from 1 to 5000 between random stretches: the LZO-RLE paths.
bytes zero_runs(size_t n)
{
    std::mt19937 rng(11);
    bytes v;
    while (v.size() < n) {
        // About three runs in four are at most 40 zeros long; the rest can reach 5000. Adding 1
        // rules out an empty run.
        size_t zeros = 1 + rng() % (rng() % 4 ? 40 : 5000);
        v.insert(v.end(), zeros, 0);
        // Zero literals is a possible draw, and then two runs join into a longer one.
        size_t lits = rng() % 12;
        for (size_t i = 0; i < lits; i++)
            v.push_back(u8(1 + rng() % 255));
    }
    v.resize(n);
    return v;
}

// Everything at once, as a memory image might look.
bytes mixed(size_t n)
{
    bytes v;
    // The seed both selects the kind of part and varies its size. It starts at 1, giving 102
    // zeros, then 5026 bytes of text, 20000 bytes of period 4, 10000 bytes of zero runs and, at
    // seed 5, 3185 random bytes.
    u32 seed = 1;
    while (v.size() < n) {
        bytes part;
        switch (seed % 5) {
        case 0: part = random_bytes(3000 + seed * 37 % 20000, seed); break;
        case 1: part = bytes(1 + seed * 101 % 9000, 0); break;
        case 2: part = text(5000 + seed * 13 % 30000); break;
        case 3: part = repeated(20000, 1 + seed % 300); break;
        case 4: part = zero_runs(10000); break;
        }
        v.insert(v.end(), part.begin(), part.end());
        seed++;
    }
    v.resize(n);
    return v;
}

void expect_round_trip(fmt f, const bytes& data, const std::string& what)
{
    SCOPED_TRACE(what + (f == fmt::lzo1x ? " (LZO1X)" : " (LZO-RLE)"));
    bytes c = compress(f, data);
    ASSERT_LE(c.size(), worst(f, data.size()));
    // The LZO-RLE stream opens with the bytes 17 and 1. The size is asserted first so that the two
    // index operations stay inside the vector.
    if (f == fmt::lzorle) {
        ASSERT_GE(c.size(), 2u);
        EXPECT_EQ(c[0], 17);
        EXPECT_EQ(c[1], 1);
    }
    bytes d;
    // The capacity is exactly the original size, so a decoder that wants even one byte more fails
    // with an overrun instead of passing.
    ASSERT_EQ(decompress(c, data.size(), d), LZO_E_OK);
    ASSERT_TRUE(d == data) << "round trip differs";
}

TEST(Lzo, RoundTripsOverVariedData)
{
    // Sizes and periods sit on edges where the code path may change: 20 and 21 bytes around the
    // single-literal-run limit, 49151 to 49153 around a chunk, and periods on both sides of 16384.
    const struct {
        std::string name;
        bytes data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {42}},
        {"20 bytes", random_bytes(20, 1)},
        {"21 bytes", random_bytes(21, 2)},
        {"25 zeros", bytes(25, 0)},
        {"random 4 KiB", random_bytes(4096, 3)},
        {"zeros 4 KiB", bytes(4096, 0)},
        {"zeros 1 MiB", bytes(1 << 20, 0)},
        {"ones 100000", bytes(100000, 0xff)},
        {"text 200000", text(200000)},
        {"period 1", repeated(70000, 1)},
        {"period 3", repeated(70000, 3)},
        {"period 7", repeated(70000, 7)},
        {"period 2047", repeated(150000, 2047)},
        {"period 16385", repeated(150000, 16385)},
        {"period 30000", repeated(150000, 30000)},
        {"period 49000", repeated(150000, 49000)},
        {"zero runs", zero_runs(300000)},
        {"chunk edge 49151", text(49151)},
        {"chunk edge 49152", text(49152)},
        {"chunk edge 49153", text(49153)},
        {"random 1 MiB", random_bytes(1 << 20, 4)},
        {"mixed 3 MiB", mixed(3 << 20)},
    };
    for (const auto& c : cases)
        for (fmt f : {fmt::lzo1x, fmt::lzorle})
            expect_round_trip(f, c.data, c.name);
}

TEST(Lzo, SmallInputsAreOneLiteralRun)
{
    for (size_t n = 0; n <= 20; n++) {
        bytes data = random_bytes(n, u32(n));
        bytes expect;
        // The first byte carries the literal count plus 17, so 20 bytes start with 37. Empty input
        // has no such byte and is just the three-byte end marker.
        if (n)
            expect.push_back(u8(17 + n));
        expect.insert(expect.end(), data.begin(), data.end());
        expect.insert(expect.end(), {0x11, 0x00, 0x00});
        EXPECT_EQ(compress(fmt::lzo1x, data), expect) << n;
        // For these sizes LZO-RLE differs from LZO1X only by its two header bytes, so the same
        // expectation is reused with them put in front.
        expect.insert(expect.begin(), {17, 1});
        EXPECT_EQ(compress(fmt::lzorle, data), expect) << n;
    }
    bytes out;
    // Both empty streams must decode into a buffer of capacity 0.
    EXPECT_EQ(decompress({0x11, 0x00, 0x00}, 0, out), LZO_E_OK);
    EXPECT_EQ(decompress({0x11, 0x01, 0x11, 0x00, 0x00}, 0, out), LZO_E_OK);
    EXPECT_TRUE(out.empty());
}

TEST(Lzo, ZeroPageEncodesAsZeroRuns)
{
    bytes c = compress(fmt::lzorle, bytes(4096, 0));
    // The pieces add up to the page: 4 + 2051 + 2021 + 20 = 4096. A zero run stores its length
    // less 4 as r, with the low three bits in the first byte and the rest in the last: 0x1f and
    // 255 give 255 * 8 + 7 = 2047, while 0x19 and 252 give 252 * 8 + 1 = 2017.
    bytes expect = {17, 1,                      // header
                    1, 0, 0, 0, 0,              // 4 literals
                    0x1f, 0xfc, 0xff, 255,      // zero run of 2051: r = 2047
                    0x19, 0xfc, 0xff, 252,      // zero run of 2021: r = 2017
                    0, 2};                      // 20 final literals
    expect.insert(expect.end(), 20, 0);
    expect.insert(expect.end(), {0x11, 0, 0});
    EXPECT_EQ(c, expect);

    bytes d;
    EXPECT_EQ(decompress(c, 4096, d), LZO_E_OK);
    EXPECT_EQ(d, bytes(4096, 0));
    // A piece that does not fit is not written in part. With one byte too few the 20 literals are
    // left out whole, so 4076 bytes remain; with 4000 the second zero run would end at 4076, so
    // output stops at 2055.
    EXPECT_EQ(decompress(c, 4095, d), LZO_E_OUTPUT_OVERRUN);
    EXPECT_EQ(d.size(), 4096u - 20) << "stopped before the final literals that do not fit";
    EXPECT_EQ(decompress(c, 4000, d), LZO_E_OUTPUT_OVERRUN);
    EXPECT_EQ(d.size(), 4u + 2051) << "stopped before the zero run that does not fit";

    // Without its header the stream is no valid LZO1X.
    bytes headerless(c.begin() + 2, c.end());
    // The test requires failure but leaves the code open, since the remaining bytes now take on
    // other meanings.
    EXPECT_NE(decompress(headerless, 4096, d), LZO_E_OK);
}

// Four non-zero bytes, then four zeros, over and over: the format's costliest pattern for
// LZO-RLE (a literal header and a four-byte zero run for every 8 input bytes), as far as the
// dictionary lets it be; and for LZO1X runs of 19 literals between 4-byte far matches.
bytes rle_worst_case(size_t n)
{
    std::mt19937 rng(5);
    bytes v;
    while (v.size() < n) {
        // The literals are never zero, so each zero run stays exactly four bytes long.
        for (int i = 0; i < 4; i++)
            v.push_back(u8(1 + rng() % 255));
        v.insert(v.end(), 4, 0);
    }
    v.resize(n);
    return v;
}

bytes lzo1x_worst_case(size_t n)
{
    bytes v = random_bytes(n, 17);
    // Each 23-byte step keeps 19 random bytes and overwrites the next 4 with a copy from 17019
    // bytes back. Starting at 20000 keeps the source index positive, so inputs of 100 and 4096
    // bytes skip the loop and stay purely random.
    for (size_t i = 20000; i + 23 <= n; i += 23)
        std::memcpy(&v[i + 19], &v[i - 17000], 4);
    return v;
}

TEST(Lzo, WorstCaseInputsFitTheirBound)
{
    // The bound is enforced inside the helper, which gives the compressor exactly the worst-case
    // size and expects success.
    for (size_t n : {size_t(100), size_t(4096), size_t(100000), size_t(1) << 20}) {
        const std::string size = " " + std::to_string(n);
        for (fmt f : {fmt::lzo1x, fmt::lzorle}) {
            expect_round_trip(f, rle_worst_case(n), "zero-run pattern" + size);
            expect_round_trip(f, lzo1x_worst_case(n), "far-match pattern" + size);
            expect_round_trip(f, random_bytes(n, 9), "random" + size);
        }
    }
}

TEST(Lzo, CompressorStopsAtTheEndOfASmallBuffer)
{
    for (fmt f : {fmt::lzo1x, fmt::lzorle}) {
        for (const bytes& data : {random_bytes(5000, 1), bytes(5000, 0), text(5000), bytes()}) {
            bytes full = compress(f, data);
            // The last capacity is one byte short of the real stream, the tightest case that must
            // still fail. For empty LZO1X input the stream is 3 bytes, so the capacities are 0, 1,
            // 1 and 2.
            for (size_t cap : {size_t(0), size_t(1), full.size() / 2, full.size() - 1}) {
                bytes out;
                // The buffer is exactly cap bytes: any write past it is caught.
                EXPECT_EQ(compress(f, data, out, cap), LZO_E_OUTPUT_OVERRUN) << cap;
                // The helper copies as many bytes as the compressor reports, so an empty result
                // means the length was set to 0 on overrun.
                EXPECT_TRUE(out.empty());
            }
            bytes out;
            // A buffer of exactly the stream's size must be enough, so the compressor may not
            // demand spare room, and the bytes must not depend on the capacity.
            EXPECT_EQ(compress(f, data, out, full.size()), LZO_E_OK);
            EXPECT_EQ(out, full);
        }
    }
}

TEST(Lzo, RleAvoidsMatchesThatReadAsZeroRuns)
{
    // A 262-byte match at distance 32831 (d = 0x403f past 16384) followed by exactly three
    // literals would encode as 0x18, 253, 0xff, ...: the marker, length and distance bytes
    // of a zero run. The compressor shortens such matches.
    bytes data = random_bytes(300, 21);
    // Setting the low bit makes each byte nonzero, so this block holds no zero runs of its own.
    for (auto& b : data)
        b |= 1;
    // The length fixes the distance: a copy of position 4 placed at 32835 lies 32835 - 4 = 32831
    // bytes back.
    data.resize(32835, 0);  // zero runs: no dictionary entries that could hide position 4
    data.insert(data.end(), data.begin() + 4, data.begin() + 4 + 262);
    // Four nonzero bytes end the long zero run before the copy begins.
    data[32835 - 4] = data[32835 - 3] = data[32835 - 2] = data[32835 - 1] = 0x77;
    // Flipping the top bit makes these three bytes differ from the ones that follow the source, so
    // the match ends after exactly 262 bytes. They stay nonzero and become the three literals, and
    // the zeros after them start a new run.
    data.insert(data.end(), {u8(data[266] ^ 0x80), u8(data[267] ^ 0x80), u8(data[268] ^ 0x80)});
    data.insert(data.end(), 100, 0);
    bytes tail = random_bytes(30, 22);
    data.insert(data.end(), tail.begin(), tail.end());
    expect_round_trip(fmt::lzorle, data, "ambiguous match");
}

bytes valid_stream(fmt f, const bytes& data)
{
    return compress(f, data);
}

TEST(Lzo, DecoderReportsDamagedStreams)
{
    // At this size the generator passes through all five kinds of data, so the damaged streams
    // contain varied instructions.
    const bytes data = mixed(60000);
    for (fmt f : {fmt::lzo1x, fmt::lzorle}) {
        SCOPED_TRACE(f == fmt::lzo1x ? "LZO1X" : "LZO-RLE");
        const bytes s = valid_stream(f, data);
        bytes out;

        // Dropping one byte cuts into the end marker, so the data may be complete but the stream
        // is not.
        bytes truncated(s.begin(), s.end() - 1);
        EXPECT_EQ(decompress(truncated, data.size(), out), LZO_E_INPUT_OVERRUN);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << "produced so far";

        bytes trailing = s;
        trailing.push_back(0);
        // The complete output is still delivered; the code just reports that input was left over.
        EXPECT_EQ(decompress(trailing, data.size(), out), LZO_E_INPUT_NOT_CONSUMED);
        EXPECT_EQ(out, data);

        EXPECT_EQ(decompress(s, data.size() - 1, out), LZO_E_OUTPUT_OVERRUN);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));

        // Every shorter prefix fails cleanly with a correct partial output.
        for (size_t len = 0; len < s.size(); len += 1 + len / 64) {
            // The step is 1 below 64 and then grows with the length, so short prefixes are tried
            // one by one while long streams stay affordable.
            bytes prefix(s.begin(), s.begin() + len);
            int ret = decompress(prefix, data.size(), out);
            EXPECT_LT(ret, 0) << len;
            ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << len;
        }
    }
}

TEST(Lzo, DecoderErrorCodes)
{
    // In these streams 21 means 17 + 4, four literals. The bytes 0x6c, 0 copy 4 bytes from 4 back,
    // which just fits after "abcd" and gives 8 bytes; 0x7c, 0 reaches 8 back, before the output
    // start. Three 0x6c matches bring the output to 4 + 3 * 4 = 16 before the fourth fails. The
    // bytes 0x19, 0xfc, 0xff, 0 are a run of 1 + 4 = 5 zeros after the header, hence 9 bytes, but
    // a far match without it.
    const struct {
        const char* name;
        bytes stream;
        size_t capacity;
        int result;
        // Bytes written before the decoder stopped; a failing instruction adds nothing to them.
        size_t produced;
    } cases[] = {
        {"no input", {}, 16, LZO_E_INPUT_OVERRUN, 0},
        {"two bytes", {0x11, 0x00}, 16, LZO_E_INPUT_OVERRUN, 0},
        {"end marker only", {0x11, 0x00, 0x00}, 16, LZO_E_OK, 0},
        {"end marker of length 4", {21, 'a', 'b', 'c', 'd', 0x12, 0, 0}, 16, LZO_E_ERROR, 4},
        {"match before the output start", {21, 'a', 'b', 'c', 'd', 0x7c, 0, 0x11, 0, 0}, 16,
         LZO_E_LOOKBEHIND_OVERRUN, 4},
        {"match just inside", {21, 'a', 'b', 'c', 'd', 0x6c, 0, 0x11, 0, 0}, 16, LZO_E_OK, 8},
        // The same look-behind with room in both buffers for the decoder's short-match loop,
        // for each kind of short match.
        {"match before the output start, with room", {21, 'a', 'b', 'c', 'd', 0x7c, 0, 0x11, 0, 0, 0, 0, 0, 0},
         64, LZO_E_LOOKBEHIND_OVERRUN, 4},
        {"3-byte match before the output start, with room",
         {21, 'a', 'b', 'c', 'd', 0x21, 0x10, 0, 0x11, 0, 0, 0, 0, 0}, 64, LZO_E_LOOKBEHIND_OVERRUN, 4},
        {"match after a literal run, before the output start, with room",
         {21, 'a', 'b', 'c', 'd', 0, 0, 0x11, 0, 0, 0, 0, 0, 0}, 64, LZO_E_LOOKBEHIND_OVERRUN, 4},
        {"the fourth of four matches before the output start, with room for four",
         {21, 'a', 'b', 'c', 'd', 0x6c, 0, 0x6c, 0, 0x6c, 0, 0x7c, 0x10, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0},
         256, LZO_E_LOOKBEHIND_OVERRUN, 16},
        {"match past the capacity", {21, 'a', 'b', 'c', 'd', 0x6c, 0, 0x11, 0, 0}, 7,
         LZO_E_OUTPUT_OVERRUN, 4},
        {"literal run past the input", {30, 'a', 'b', 'c'}, 32, LZO_E_INPUT_OVERRUN, 0},
        {"literal run past the capacity", {21, 'a', 'b', 'c', 'd', 0x11, 0, 0}, 3,
         LZO_E_OUTPUT_OVERRUN, 0},
        {"literals leave no room for an end marker", {21, 'a', 'b', 'c', 'd', 0x11}, 16,
         LZO_E_INPUT_OVERRUN, 0},
        {"distance bytes missing", {21, 'a', 'b', 'c', 'd', 0x20, 0, 0, 1}, 16,
         LZO_E_INPUT_OVERRUN, 4},
        {"length extension past the input", {21, 'a', 'b', 'c', 'd', 0x20, 0, 0, 0}, 16,
         LZO_E_INPUT_OVERRUN, 4},
        {"input after the end marker", {0x11, 0, 0, 0}, 16, LZO_E_INPUT_NOT_CONSUMED, 0},
        {"zero run without the version", {21, 'a', 'b', 'c', 'd', 0x19, 0xfc, 0xff, 0, 0x11, 0, 0},
         64, LZO_E_LOOKBEHIND_OVERRUN, 4},
        {"zero run", {17, 1, 21, 'a', 'b', 'c', 'd', 0x19, 0xfc, 0xff, 0, 0x11, 0, 0}, 64,
         LZO_E_OK, 9},
        {"zero run past the capacity", {17, 1, 21, 'a', 'b', 'c', 'd', 0x19, 0xfc, 0xff, 0, 0x11,
         0, 0}, 8, LZO_E_OUTPUT_OVERRUN, 4},
    };
    for (const auto& c : cases) {
        bytes out;
        EXPECT_EQ(decompress(c.stream, c.capacity, out), c.result) << c.name;
        EXPECT_EQ(out.size(), c.produced) << c.name;
    }
}

TEST(Lzo, LengthExtensionLimit)
{
    // A literal run whose length extension has the most zero bytes allowed is an ordinary
    // (too long) run; one more zero byte is an error in itself.
    const size_t limit = 16843007;
    // Each zero byte adds 255 to the run length, so the limit stands for 4294966785, just below
    // 2^32.
    for (size_t zeros : {limit, limit + 1}) {
        // The layout is a zero byte that opens a long literal run, the extension zeros, one
        // nonzero byte that ends the extension, and the three-byte end marker.
        bytes s(1 + zeros + 1 + 3, 0);
        s[1 + zeros] = 1;
        s[s.size() - 3] = 0x11;
        bytes out;
        // The run at the limit is too long for the input as well as for the 64-byte output, so
        // this also pins which of the two overruns is reported.
        EXPECT_EQ(decompress(s, 64, out), zeros == limit ? LZO_E_OUTPUT_OVERRUN : LZO_E_ERROR)
            << zeros;
    }
}

TEST(Lzo, GarbageNeverEscapesTheBuffers)
{
    std::mt19937 rng(99);
    const bytes good = valid_stream(fmt::lzorle, zero_runs(20000));
    // Odd rounds use random bytes, half of them with 17 in front; even rounds overwrite up to
    // three places in a valid stream, which gets deeper into the decoder.
    for (int i = 0; i < 3000; i++) {
        bytes s;
        if (i % 2) {
            s = random_bytes(3 + rng() % 200, rng());
            if (i % 4 == 1)
                s[0] = 17;  // with a header
        } else {
            s = good;
            for (int k = 0; k < 3; k++)
                s[rng() % s.size()] = u8(rng());
        }
        bytes out;
        // The valid stream holds 20000 bytes of data, so random capacities below 30000 fall on
        // both sides of what it needs.
        int ret = decompress(s, rng() % 30000, out);
        // Success is allowed, because damage may leave a decodable stream. The test asks for a
        // known code and relies on the exact-size buffers to expose stray accesses.
        EXPECT_TRUE(ret == LZO_E_OK || ret == LZO_E_ERROR || ret == LZO_E_INPUT_OVERRUN ||
                    ret == LZO_E_OUTPUT_OVERRUN || ret == LZO_E_LOOKBEHIND_OVERRUN ||
                    ret == LZO_E_INPUT_NOT_CONSUMED)
            << ret;
    }
}

}  // namespace

// uartlink's framing: what the encoder writes, and a receiver that finds every intact frame of a
// stream, in order, whatever the chunks the stream arrives in and whatever damage sits between
// the frames, reporting each loss of sync once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../kernel/net/uartlink_frame.h"

using namespace varnu;

namespace {

using bytes = std::vector<u8>;

bytes frame_of(unsigned len, u8 seed)
{
    bytes f(len);
    for (unsigned i = 0; i < len; i++)
        f[i] = u8(seed + i * 7);
    return f;
}

bytes encoded(const bytes& f)
{
    bytes out(f.size() + UARTLINK_HEADER + UARTLINK_TRAILER + 8);
    unsigned n = uartlink_encode(f.data(), unsigned(f.size()), out.data(), unsigned(out.size()));
    out.resize(n);
    return out;
}

struct received {
    std::vector<bytes> frames;
    unsigned bad_length = 0;
    unsigned bad_crc = 0;
};

// Feeds the stream in chunks of `chunk` bytes, draining the receiver after each.
received feed(const bytes& stream, unsigned chunk)
{
    uartlink_rx rx;
    uartlink_rx_init(&rx);
    received r;
    size_t at = 0;
    auto drain = [&] {
        for (;;) {
            uartlink_rx_event e = uartlink_rx_next(&rx);
            if (e == uartlink_rx_event::none)
                return;
            if (e == uartlink_rx_event::frame)
                r.frames.emplace_back(rx.frame, rx.frame + rx.frame_len);
            else if (e == uartlink_rx_event::bad_length)
                r.bad_length++;
            else
                r.bad_crc++;
        }
    };
    while (at < stream.size()) {
        unsigned n = unsigned(std::min<size_t>(chunk, stream.size() - at));
        unsigned took = uartlink_rx_put(&rx, stream.data() + at, n);
        at += took;
        drain();
        EXPECT_TRUE(took > 0 || rx.have < sizeof(rx.buf)) << "a full buffer that next() cannot empty";
        if (!took && rx.have == sizeof(rx.buf))
            break;
    }
    drain();
    return r;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(UartlinkFraming, EncodedLayoutIsLengthFrameAndCrcOfBoth)
{
    bytes f = frame_of(20, 3);
    bytes e = encoded(f);
    ASSERT_EQ(e.size(), 26u);
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[1], 20);
    EXPECT_EQ(bytes(e.begin() + 2, e.begin() + 22), f);
    // The standard CRC-32 of the length bytes and the frame, stored big-endian.
    u32 crc = 0xffffffff;
    for (unsigned i = 0; i < 22; i++) {
        crc ^= e[i];
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320 : 0);
    }
    crc = ~crc;
    EXPECT_EQ(e[22], u8(crc >> 24));
    EXPECT_EQ(e[23], u8(crc >> 16));
    EXPECT_EQ(e[24], u8(crc >> 8));
    EXPECT_EQ(e[25], u8(crc));
}

TEST(UartlinkFraming, EncoderRefusesLengthsOutOfRangeAndShortBuffers)
{
    struct {
        unsigned len, room, want;
    } cases[] = {
        {13, 64, 0}, {14, 64, 20}, {1518, 1524, 1524}, {1519, 1600, 0}, {0, 64, 0}, {40, 45, 0}, {40, 46, 46},
    };
    bytes f = frame_of(1600, 1);
    for (auto& c : cases) {
        bytes out(c.room, 0xaa);
        EXPECT_EQ(uartlink_encode(f.data(), c.len, out.data(), c.room), c.want) << c.len << "/" << c.room;
        if (!c.want) {
            EXPECT_EQ(out, bytes(c.room, 0xaa)) << "written although refused";
        }
    }
}

TEST(UartlinkFraming, IntactStreamYieldsEveryFrameWhateverTheChunks)
{
    std::vector<bytes> frames = {frame_of(14, 0), frame_of(60, 9), frame_of(1518, 77), frame_of(342, 5)};
    bytes stream;
    for (const bytes& f : frames)
        stream = cat({stream, encoded(f)});
    for (unsigned chunk : {1u, 2u, 7u, 64u, 1524u, unsigned(stream.size())}) {
        received r = feed(stream, chunk);
        EXPECT_EQ(r.frames, frames) << "chunk " << chunk;
        EXPECT_EQ(r.bad_length + r.bad_crc, 0u) << "chunk " << chunk;
    }
}

// Damage before, inside or between frames: the intact frames behind it still arrive.
TEST(UartlinkFraming, ReceiverResynchronisesAfterDamage)
{
    bytes a = frame_of(60, 1), b = frame_of(100, 2), c = frame_of(42, 3);
    bytes ea = encoded(a), eb = encoded(b), ec = encoded(c);
    auto flipped = [](bytes e, size_t at) {
        e[at] ^= 0x40;
        return e;
    };
    auto cut = [](bytes e, size_t n) {
        e.resize(e.size() - n);
        return e;
    };
    // The length of a made larger but still in range: the receiver waits over b and c, then
    // finds them in what it buffered.
    bytes longer = ea;
    longer[1] = 200;
    struct {
        const char* name;
        bytes stream;
        std::vector<bytes> want;
        unsigned bad_length, bad_crc;
    } cases[] = {
        {"noise before the first frame", cat({bytes{0xff, 0xff, 0x00}, ea, eb}), {a, b}, 1, 0},
        {"a data byte of the first frame", cat({flipped(ea, 30), eb, ec}), {b, c}, 0, 1},
        {"a CRC byte of the middle frame", cat({ea, flipped(eb, eb.size() - 1), ec}), {a, c}, 0, 1},
        {"a length out of range", cat({ea, flipped(eb, 0), ec}), {a, c}, 1, 0},
        {"a length larger but in range", cat({longer, eb, ec}), {b, c}, 0, 1},
        {"a frame cut short", cat({cut(ea, 10), eb, ec}), {b, c}, 0, 1},
        {"a zero length", cat({bytes{0, 0}, eb}), {b}, 1, 0},
        {"a burst of noise counts once", cat({bytes(300, 0x5a), ec}), {c}, 1, 0},
    };
    for (auto& k : cases) {
        for (unsigned chunk : {1u, 13u, 4096u}) {
            received r = feed(k.stream, chunk);
            EXPECT_EQ(r.frames, k.want) << k.name << ", chunk " << chunk;
            EXPECT_EQ(r.bad_length, k.bad_length) << k.name << ", chunk " << chunk;
            EXPECT_EQ(r.bad_crc, k.bad_crc) << k.name << ", chunk " << chunk;
        }
    }
}

// A good frame ends the hunt: damage after it is a new loss of sync, counted again.
TEST(UartlinkFraming, EachLossOfSyncCountsOnceAndAGoodFrameEndsTheHunt)
{
    bytes a = frame_of(30, 4);
    bytes bad = encoded(a);
    bad[10] ^= 1;
    received r = feed(cat({bad, encoded(a), bad, bad, encoded(a)}), 5);
    EXPECT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.bad_crc, 2u);
}

// A stream of nothing but valid-looking lengths never makes the receiver hold more than one
// candidate, and it keeps taking bytes.
TEST(UartlinkFraming, MaximalCandidatesNeverStallTheBuffer)
{
    bytes stream;
    for (int i = 0; i < 4000; i++) {
        stream.push_back(0x05);
        stream.push_back(0xee);  // 1518
    }
    received r = feed(stream, 3000);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.bad_crc, 1u);
}

}  // namespace

// uartlink's transmit ring: frames queued whole or not at all, taken out in any chunks, in
// order, across the ring's end, and each one the encoder's bytes exactly.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../../kernel/net/uartlink_frame.h"

using namespace varnu;

namespace {

using bytes = std::vector<u8>;

bytes frame_of(unsigned len, u8 seed)
{
    bytes f(len);
    for (unsigned i = 0; i < len; i++)
        f[i] = u8(seed * 31 + i * 7);
    return f;
}

bytes encoded(const bytes& f)
{
    bytes out(UARTLINK_ENCODED_MAX);
    out.resize(uartlink_encode(f.data(), unsigned(f.size()), out.data(), unsigned(out.size())));
    return out;
}

bytes take(uartlink_txq* q, unsigned n)
{
    bytes out(n);
    out.resize(uartlink_txq_take(q, out.data(), n));
    return out;
}

TEST(UartlinkTxq, PushRefusesWhatDoesNotFitWholeAndKeepsTheQueueAsItWas)
{
    auto q = std::make_unique<uartlink_txq>();
    uartlink_txq_init(q.get());
    bytes big = frame_of(UARTLINK_FRAME_MAX, 1);
    unsigned pushed = 0;
    while (uartlink_txq_room(q.get()) >= 2 * UARTLINK_ENCODED_MAX) {
        ASSERT_TRUE(uartlink_txq_push(q.get(), big.data(), unsigned(big.size())));
        pushed++;
    }
    EXPECT_EQ(pushed, UARTLINK_TXQ_SIZE / UARTLINK_ENCODED_MAX - 1);
    EXPECT_EQ(q->len, pushed * UARTLINK_ENCODED_MAX);
    EXPECT_EQ(uartlink_txq_room(q.get()), UARTLINK_TXQ_SIZE - q->len);
    // The ring's size need not be a multiple of a full frame's: the room left goes to two
    // frames, the second taking what the first leaves exactly, where a full frame no longer fits
    // and one byte more than the room does not go in either.
    bytes half = frame_of(uartlink_txq_room(q.get()) / 2 - UARTLINK_HEADER - UARTLINK_TRAILER, 2);
    ASSERT_TRUE(uartlink_txq_push(q.get(), half.data(), unsigned(half.size())));
    unsigned len = q->len;
    EXPECT_FALSE(uartlink_txq_push(q.get(), big.data(), unsigned(big.size())));
    bytes exact = frame_of(uartlink_txq_room(q.get()) - UARTLINK_HEADER - UARTLINK_TRAILER, 3);
    bytes over = frame_of(unsigned(exact.size()) + 1, 4);
    EXPECT_FALSE(uartlink_txq_push(q.get(), over.data(), unsigned(over.size())));
    EXPECT_EQ(q->len, len);
    EXPECT_TRUE(uartlink_txq_push(q.get(), exact.data(), unsigned(exact.size())));
    EXPECT_EQ(uartlink_txq_room(q.get()), 0u);
    EXPECT_EQ(take(q.get(), 1), bytes{u8(UARTLINK_FRAME_MAX >> 8)});
}

TEST(UartlinkTxq, PushRefusesLengthsOutOfRange)
{
    auto q = std::make_unique<uartlink_txq>();
    uartlink_txq_init(q.get());
    bytes f = frame_of(UARTLINK_FRAME_MAX + 1, 4);
    for (unsigned len : {0u, UARTLINK_FRAME_MIN - 1, UARTLINK_FRAME_MAX + 1}) {
        EXPECT_FALSE(uartlink_txq_push(q.get(), f.data(), len)) << len;
        EXPECT_EQ(q->len, 0u) << len;
    }
}

// Frames of many lengths pushed as room allows and taken in odd-sized chunks, so that both the
// pushes and the takes wrap at every offset: the bytes are the encoder's, in order, and a
// receiver finds every frame.
TEST(UartlinkTxq, BytesComeOutInOrderAcrossTheRingsEnd)
{
    auto q = std::make_unique<uartlink_txq>();
    uartlink_txq_init(q.get());
    auto rx = std::make_unique<uartlink_rx>();
    uartlink_rx_init(rx.get());
    bytes want, got;
    std::vector<bytes> frames, found;
    unsigned next = 0, chunks[] = {1, 16, 7, 1000, 3};
    const unsigned total = 200;
    for (unsigned round = 0; found.size() < total && round < 100000; round++) {
        while (next < total) {
            bytes f = frame_of(UARTLINK_FRAME_MIN + (next * 97) % (UARTLINK_FRAME_MAX - UARTLINK_FRAME_MIN + 1), u8(next));
            if (!uartlink_txq_push(q.get(), f.data(), unsigned(f.size())))
                break;
            bytes e = encoded(f);
            want.insert(want.end(), e.begin(), e.end());
            frames.push_back(f);
            next++;
        }
        bytes c = take(q.get(), chunks[round % 5]);
        got.insert(got.end(), c.begin(), c.end());
        for (unsigned at = 0; at < c.size();) {
            at += uartlink_rx_put(rx.get(), c.data() + at, unsigned(c.size()) - at);
            for (uartlink_rx_event e; (e = uartlink_rx_next(rx.get())) != uartlink_rx_event::none;) {
                ASSERT_EQ(e, uartlink_rx_event::frame);
                found.emplace_back(rx->frame, rx->frame + rx->frame_len);
            }
        }
    }
    EXPECT_EQ(q->len, 0u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(found, frames);
    EXPECT_TRUE(take(q.get(), 16).empty());
}

}  // namespace

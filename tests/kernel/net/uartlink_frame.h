// uartlink's framing: Ethernet frames over a byte stream (a 16550's line, a socket). Each frame
// goes as a 2-byte big-endian length, the frame itself, and the CRC-32 (IEEE 802.3, stored
// big-endian) of the length and the frame together, so that a damaged length is caught like
// damaged data. There is no start marker: a receiver that finds a length out of range or a CRC
// that does not match slides one byte on from where the bad candidate began and looks again,
// so that a frame already buffered behind the damage is still found. Pure functions, shared by
// the test image's driver and the host's bridge.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr unsigned UARTLINK_HEADER = 2;
constexpr unsigned UARTLINK_TRAILER = 4;
// An Ethernet header at least; at most a full frame with one VLAN tag, without the FCS.
constexpr unsigned UARTLINK_FRAME_MIN = 14;
constexpr unsigned UARTLINK_FRAME_MAX = 1518;
constexpr unsigned UARTLINK_ENCODED_MAX = UARTLINK_HEADER + UARTLINK_FRAME_MAX + UARTLINK_TRAILER;

// The CRC a frame of `len` bytes carries (over its length field and its bytes).
[[nodiscard]] u32 uartlink_crc(const u8* frame, unsigned len);

// Writes the encoded frame to `out` (room for len + 6 bytes); returns the encoded length, or
// 0 for a length out of range (nothing written).
[[nodiscard]] unsigned uartlink_encode(const u8* frame, unsigned len, u8* out, unsigned out_size);

enum class uartlink_rx_event {
    none,        // the buffer holds no complete candidate: feed more bytes
    frame,       // a frame: uartlink_rx::frame / frame_len until the next call
    bad_length,  // sync lost on a length out of range (counted once per loss of sync)
    bad_crc,     // sync lost on a CRC mismatch (counted once per loss of sync)
};

// The receive side. While hunting (after a loss of sync), further bad candidates are skipped
// without being reported, so that one burst of noise counts as one error; a good frame ends
// the hunt.
struct uartlink_rx {
    u8 buf[UARTLINK_ENCODED_MAX];
    unsigned have;      // bytes in buf
    unsigned consumed;  // bytes of the frame last returned, dropped at the next call
    bool hunting;
    const u8* frame;
    unsigned frame_len;
};

void uartlink_rx_init(uartlink_rx* rx);
// Takes up to `n` bytes into the buffer; returns how many it took (fewer when the buffer is
// full: call uartlink_rx_next until it answers none, then give the rest).
unsigned uartlink_rx_put(uartlink_rx* rx, const u8* data, unsigned n);
// Looks at what the buffer holds. Call it until it answers none after every put: one put may
// complete several frames.
[[nodiscard]] uartlink_rx_event uartlink_rx_next(uartlink_rx* rx);

// The transmit side: a ring of encoded frames waiting for the line, so that a sender queues a
// frame and goes on, and whoever finds room on the line takes the bytes from the front.
//
// The ring holds every fragment of the largest datagram with room to spare, as a network
// controller's ring of descriptors does: a burst of fragments goes to the ring at once rather
// than waiting in the queueing discipline while the line drains. How fast the line drains is
// not the board's to know (under the emulator, an idle guest's clock runs far ahead of the
// socket behind the UART), and the default discipline drops from a queue that stands longer
// than its interval: a datagram that lost one fragment there was lost whole.
constexpr unsigned UARTLINK_TXQ_SIZE = 128u << 10;
// 65535 bytes of IPv6 payload in fragments of 1448 data bytes, each a full frame.
static_assert(UARTLINK_TXQ_SIZE >= (65535 / 1448 + 1) * UARTLINK_ENCODED_MAX + UARTLINK_ENCODED_MAX);

struct uartlink_txq {
    u8 buf[UARTLINK_TXQ_SIZE];
    unsigned head;  // index of the first byte still to go
    unsigned len;   // bytes queued
};

void uartlink_txq_init(uartlink_txq* q);
[[nodiscard]] inline unsigned uartlink_txq_room(const uartlink_txq* q) { return UARTLINK_TXQ_SIZE - q->len; }
// Queues the encoded frame whole; false (nothing queued) for a length out of range or too
// little room.
[[nodiscard]] bool uartlink_txq_push(uartlink_txq* q, const u8* frame, unsigned len);
// Takes up to `n` bytes from the front into `out`; returns how many.
unsigned uartlink_txq_take(uartlink_txq* q, u8* out, unsigned n);

}  // namespace varnu

// uartlink's framing: see uartlink_frame.h.
#include "uartlink_frame.h"

#include <varnu/crc32.h>
#include <varnu/string.h>

namespace varnu {

namespace {

bool length_fits(unsigned len) { return len >= UARTLINK_FRAME_MIN && len <= UARTLINK_FRAME_MAX; }

void drop_front(uartlink_rx* rx, unsigned n)
{
    memmove(rx->buf, rx->buf + n, rx->have - n);
    rx->have -= n;
}

// A bad candidate: the next one may start a byte later.
uartlink_rx_event lose_sync(uartlink_rx* rx, uartlink_rx_event why)
{
    drop_front(rx, 1);
    if (rx->hunting)
        return uartlink_rx_event::none;
    rx->hunting = true;
    return why;
}

// A complete candidate at `at` whose length fits and whose CRC matches.
bool intact_at(const uartlink_rx* rx, unsigned at)
{
    if (rx->have - at < UARTLINK_HEADER)
        return false;
    const u8* p = rx->buf + at;
    unsigned len = unsigned(p[0]) << 8 | p[1];
    if (!length_fits(len) || rx->have - at < len + UARTLINK_HEADER + UARTLINK_TRAILER)
        return false;
    const u8* t = p + UARTLINK_HEADER + len;
    u32 carried = u32(t[0]) << 24 | u32(t[1]) << 16 | u32(t[2]) << 8 | t[3];
    return carried == uartlink_crc(p + UARTLINK_HEADER, len);
}

}  // namespace

u32 uartlink_crc(const u8* frame, unsigned len)
{
    const u8 head[UARTLINK_HEADER] = {u8(len >> 8), u8(len)};
    u32 crc = crc32_le(~0u, head, sizeof(head));
    return ~crc32_le(crc, frame, len);
}

unsigned uartlink_encode(const u8* frame, unsigned len, u8* out, unsigned out_size)
{
    if (!length_fits(len) || out_size < len + UARTLINK_HEADER + UARTLINK_TRAILER)
        return 0;
    out[0] = u8(len >> 8);
    out[1] = u8(len);
    memcpy(out + UARTLINK_HEADER, frame, len);
    u32 crc = uartlink_crc(frame, len);
    u8* t = out + UARTLINK_HEADER + len;
    t[0] = u8(crc >> 24);
    t[1] = u8(crc >> 16);
    t[2] = u8(crc >> 8);
    t[3] = u8(crc);
    return len + UARTLINK_HEADER + UARTLINK_TRAILER;
}

void uartlink_rx_init(uartlink_rx* rx)
{
    rx->have = 0;
    rx->consumed = 0;
    rx->hunting = false;
    rx->frame = nullptr;
    rx->frame_len = 0;
}

unsigned uartlink_rx_put(uartlink_rx* rx, const u8* data, unsigned n)
{
    if (rx->consumed) {
        drop_front(rx, rx->consumed);
        rx->consumed = 0;
        rx->frame = nullptr;
    }
    unsigned room = sizeof(rx->buf) - rx->have;
    if (n > room)
        n = room;
    memcpy(rx->buf + rx->have, data, n);
    rx->have += n;
    return n;
}

uartlink_rx_event uartlink_rx_next(uartlink_rx* rx)
{
    if (rx->consumed) {
        drop_front(rx, rx->consumed);
        rx->consumed = 0;
        rx->frame = nullptr;
        rx->frame_len = 0;
    }
    // Each pass either waits for bytes or drops at least one, so the loop ends.
    while (rx->have >= UARTLINK_HEADER) {
        unsigned len = unsigned(rx->buf[0]) << 8 | rx->buf[1];
        if (!length_fits(len)) {
            uartlink_rx_event e = lose_sync(rx, uartlink_rx_event::bad_length);
            if (e != uartlink_rx_event::none)
                return e;
            continue;
        }
        unsigned whole = len + UARTLINK_HEADER + UARTLINK_TRAILER;
        if (rx->have < whole) {
            // In sync, the length is trusted and the rest awaited. While hunting, the
            // candidate may be a false start in damaged bytes whose length reaches over the
            // frames behind it: an intact frame further on wins, rather than waiting for
            // traffic that completes the false candidate.
            if (!rx->hunting)
                return uartlink_rx_event::none;
            unsigned at = 1;
            while (at < rx->have && !intact_at(rx, at))
                at++;
            if (at == rx->have)
                return uartlink_rx_event::none;
            drop_front(rx, at);
            continue;
        }
        if (!intact_at(rx, 0)) {
            uartlink_rx_event e = lose_sync(rx, uartlink_rx_event::bad_crc);
            if (e != uartlink_rx_event::none)
                return e;
            continue;
        }
        rx->hunting = false;
        rx->frame = rx->buf + UARTLINK_HEADER;
        rx->frame_len = len;
        rx->consumed = whole;
        return uartlink_rx_event::frame;
    }
    return uartlink_rx_event::none;
}

void uartlink_txq_init(uartlink_txq* q)
{
    q->head = 0;
    q->len = 0;
}

namespace {

// Appends at the tail, wrapping at the end of the ring; the caller has checked the room.
void txq_append(uartlink_txq* q, const u8* p, unsigned n)
{
    unsigned tail = (q->head + q->len) % UARTLINK_TXQ_SIZE;
    unsigned first = UARTLINK_TXQ_SIZE - tail < n ? UARTLINK_TXQ_SIZE - tail : n;
    memcpy(q->buf + tail, p, first);
    memcpy(q->buf, p + first, n - first);
    q->len += n;
}

}  // namespace

bool uartlink_txq_push(uartlink_txq* q, const u8* frame, unsigned len)
{
    if (!length_fits(len) || uartlink_txq_room(q) < len + UARTLINK_HEADER + UARTLINK_TRAILER)
        return false;
    const u8 head[UARTLINK_HEADER] = {u8(len >> 8), u8(len)};
    u32 crc = uartlink_crc(frame, len);
    const u8 trailer[UARTLINK_TRAILER] = {u8(crc >> 24), u8(crc >> 16), u8(crc >> 8), u8(crc)};
    txq_append(q, head, sizeof(head));
    txq_append(q, frame, len);
    txq_append(q, trailer, sizeof(trailer));
    return true;
}

unsigned uartlink_txq_take(uartlink_txq* q, u8* out, unsigned n)
{
    if (n > q->len)
        n = q->len;
    unsigned first = UARTLINK_TXQ_SIZE - q->head < n ? UARTLINK_TXQ_SIZE - q->head : n;
    memcpy(out, q->buf + q->head, first);
    memcpy(out + first, q->buf, n - first);
    q->head = (q->head + n) % UARTLINK_TXQ_SIZE;
    q->len -= n;
    return n;
}

}  // namespace varnu

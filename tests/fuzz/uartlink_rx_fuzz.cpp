// uartlink's receiver over whatever a peer or a damaged line sends. The first input byte gives
// the chunk size the rest arrives in. Whatever the bytes, every frame the receiver returns has a
// length in range and the CRC it carried, the buffer never overflows, and the receiver always
// takes more bytes once it has been drained (a stream can never wedge it).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../kernel/net/uartlink_frame.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    unsigned chunk = data[0] ? data[0] : 256;
    data++, size--;
    static uartlink_rx rx;
    uartlink_rx_init(&rx);
    size_t at = 0;
    while (at < size) {
        unsigned n = unsigned(size - at < chunk ? size - at : chunk);
        unsigned took = uartlink_rx_put(&rx, data + at, n);
        if (!took)
            abort();  // drained below after every put: there is always room
        at += took;
        for (;;) {
            uartlink_rx_event e = uartlink_rx_next(&rx);
            if (rx.have > sizeof(rx.buf))
                abort();
            if (e == uartlink_rx_event::none)
                break;
            if (e != uartlink_rx_event::frame)
                continue;
            if (rx.frame_len < UARTLINK_FRAME_MIN || rx.frame_len > UARTLINK_FRAME_MAX)
                abort();
            // Re-encoding the frame gives the very bytes it came in.
            u8 out[UARTLINK_ENCODED_MAX];
            unsigned len = uartlink_encode(rx.frame, rx.frame_len, out, sizeof(out));
            if (len != rx.frame_len + UARTLINK_HEADER + UARTLINK_TRAILER ||
                memcmp(out, rx.frame - UARTLINK_HEADER, len) != 0)
                abort();
        }
    }
    return 0;
}

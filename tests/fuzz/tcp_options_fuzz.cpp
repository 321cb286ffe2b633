// TCP option parsing over a header from a peer. The first input byte picks the parse (bit 0:
// established; bit 1: SACK negotiated; bit 2: timestamps negotiated; bit 3: with a Fast Open
// cookie record; bit 4: the SYN flag; bits 5-7: a user MSS), the rest are option bytes (at
// most 40) behind a 20-byte header, in an allocation of exactly the header's size so that a
// read past the header is caught. Whatever the parser accepted must be within its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <net/net_namespace.h>
#include <net/tcp.h>

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 41)
        return 0;
    u8 mode = data[0];
    data++, size--;

    unsigned len = 20 + unsigned(size);
    std::unique_ptr<u8[]> th(new u8[len]);
    memset(th.get(), 0, 20);
    th[12] = u8(((len + 3) / 4) << 4);
    th[13] = (mode & 0x10) ? 0x02 : 0x10;
    memcpy(th.get() + 20, data, size);

    tcp_peer_options rx{};
    rx.sack_bits = (mode & 2) ? TCP_SACK_SEEN : 0;
    rx.ts_on = (mode & 4) ? 1 : 0;
    rx.mss_user = u16((mode >> 5) * 200);
    rx.mss_peer_clamp = 536;
    tfo_cookie foc{};
    foc.cookie_len = -1;
    u8 sack_offset = 0;
    tcp_parse_option_bytes(&init_net, th.get(), len, &sack_offset, &rx, mode & 1, (mode & 8) ? &foc : nullptr);

    if (sack_offset && (sack_offset < 20 || sack_offset + 10u > len))
        abort();
    if (rx.wscale_peer > 14)
        abort();
    if (foc.cookie_len != -1 && foc.cookie_len != 0 && (foc.cookie_len < 4 || foc.cookie_len > 16 || (foc.cookie_len & 1)))
        abort();
    if (rx.mss_user && rx.mss_peer_clamp > rx.mss_user && rx.mss_peer_clamp != 536)
        abort();
    if (rx.mss_peer_clamp == 0)
        abort();
    return 0;
}

// ESP-in-UDP decapsulation of datagrams a peer sent to a socket that asked for it. The first
// input byte picks the socket's encapsulation type (bits 0-1), whether the datagram arrives as
// a clone (bit 2) and how much of it sits in the head (bits 4-7); the UDP header and payload
// follow, behind a fixed IPv4 header. Whatever the bytes, the packet is either left to UDP
// untouched or consumed; what reaches the ESP chain is the datagram's tail after exactly the
// UDP header, or the header and the eight-byte marker.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_hooks.h>
#include <net/udp.h>
#include <net/xfrm_rcv.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/udp.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

#include "skb_fuzz_common.h"

using namespace varnu;

namespace {

std::vector<u8> expect_from;  // the datagram: the chain must see one of its two tails
bool taken;

int esp_input(skbuff* skb, int nexthdr, u32 spi, int encap_type)
{
    if (nexthdr != IPPROTO_ESP || spi != 0)
        abort();
    std::vector<u8> got(skb->len);
    if (skb_copy_bits(skb, 0, got.data(), int(skb->len)))
        abort();
    size_t n = expect_from.size();
    bool after8 = n >= 8 && got.size() == n - 8 && !memcmp(got.data(), expect_from.data() + 8, got.size());
    bool after16 = n >= 16 && got.size() == n - 16 && !memcmp(got.data(), expect_from.data() + 16, got.size());
    if (!after8 && !after16)
        abort();
    if (skb_transport_header(skb) != skb->data)
        abort();
    taken = true;
    kfree_skb(skb);
    return 0;
}
int esp_rcv(skbuff* skb) { kfree_skb(skb); return 0; }
int esp_cb(skbuff*, int) { return 0; }
int esp_err(skbuff*, u32) { return 0; }
xfrm4_protocol esp = {esp_rcv, esp_input, esp_cb, esp_err, nullptr, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    static udp_sock* up = [] {
        skbuff_caches_init();
        if (xfrm4_protocol_register(&esp, IPPROTO_ESP))
            abort();
        return static_cast<udp_sock*>(kzalloc(sizeof(udp_sock), GFP_KERNEL));
    }();
    u8 control = data[0];
    data++, size--;
    up->encap_kind = u8(control & 3);

    std::vector<u8> frame(20 + size);
    frame[0] = 0x45;
    frame[2] = u8((20 + size) >> 8);
    frame[3] = u8(20 + size);
    frame[9] = IPPROTO_UDP;
    if (size)
        memcpy(frame.data() + 20, data, size);
    expect_from.assign(data, data + size);
    taken = false;

    size_t linear = 20 + size * (control >> 4) / 15;
    skbuff* skb = fuzz_skb_split(frame.data(), frame.size(), linear, 64);
    if (!skb)
        return 0;
    skb_reset_network_header(skb);
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    skbuff* held = nullptr;
    if (control & 4) {
        held = skb;
        skb = skb_clone(held, GFP_KERNEL);
        if (!skb) {
            kfree_skb(held);
            return 0;
        }
    }
    int ret = xfrm4_udp_encap_rcv(reinterpret_cast<sock*>(up), skb);
    if (ret == 1) {
        if (taken)
            abort();
        kfree_skb(skb);
    } else if (ret != 0) {
        abort();
    }
    kfree_skb(held);
    return 0;
}

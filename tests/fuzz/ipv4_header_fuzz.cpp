// The IPv4 header checks over datagrams a peer sent. The first input byte says how much of
// the datagram sits in the buffer's head (the rest in a chain member, so every read past the
// head must pull), whether the buffer is shared with another holder, and the frame's
// link-level type; the datagram follows. Whatever the bytes, an accepted packet must be
// exactly its total length, its header must verify, and every buffer must be freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <net/ip.h>
#include <net/net_namespace.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

#include "skb_fuzz_common.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    static bool ready = [] {
        skbuff_caches_init();
        return true;
    }();
    (void)ready;
    static net_device dev{};
    dev.namespace_ = &init_net;
    dev.ifindex = 3;

    u8 control = data[0];
    data++, size--;
    size_t linear = size * (control & 0x0f) / 15;
    skbuff* skb = fuzz_skb_split(data, size, linear, 64);
    if (!skb)
        return 0;
    skb_reset_network_header(skb);
    skb->dev = &dev;
    skb->hdr.pkttype = (control >> 4) & 3;
    skbuff* other = (control & 0x40) ? skb_get(skb) : nullptr;

    skbuff* ok = ip_receive_check_header(skb, &init_net);
    if (ok) {
        const ipv4_hdr* iph = ip_hdr(ok);
        if (iph->version() != 4 || iph->ihl() < 5 || ok->len != be16_to_cpu(iph->tot_len))
            abort();
        if (skb_headlen(ok) < iph->ihl() * 4u || ip_fast_csum(iph, iph->ihl()) != 0)
            abort();
        if (skb_transport_header(ok) != skb_network_header(ok) + iph->ihl() * 4)
            abort();
        kfree_skb(ok);
    }
    if (other)
        kfree_skb(other);
    return 0;
}

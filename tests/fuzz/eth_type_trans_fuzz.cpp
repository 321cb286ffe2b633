// The Ethernet receive classifier over frames a peer sent. The first input byte says how many
// of the frame's bytes sit in the head (the rest in a chain member) and whether a device is
// stacked above; the frame follows. Whatever the bytes, the classifier must not read outside
// the buffer, must pull exactly one header from frames that hold one, and must keep the
// buffer's length consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    static net_device* dev = [] {
        skb_init();
        net_device* d = alloc_etherdev(0);
        if (d) {
            static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x10};
            memcpy(d->dev_addr, mac, 6);
        }
        return d;
    }();
    if (!dev)
        abort();
    u8 control = data[0];
    data++, size--;
    memset(dev->own_addr_mask, 0, sizeof(dev->own_addr_mask));
    if (control & 0x80)
        dev->own_addr_mask[5] = 0x0f;
    // The head always holds a whole header when there is one: drivers see to that.
    size_t linear = size * (control & 0x3f) / 63;
    if (linear < 14)
        linear = size < 14 ? size : 14;
    skbuff* skb = alloc_skb(unsigned(linear), GFP_KERNEL);
    if (!skb)
        return 0;
    memcpy(skb_put(skb, unsigned(linear)), data, linear);
    if (size > linear) {
        skbuff* rest = alloc_skb(unsigned(size - linear), GFP_KERNEL);
        if (!rest) {
            kfree_skb(skb);
            return 0;
        }
        memcpy(skb_put(rest, unsigned(size - linear)), data + linear, size - linear);
        skb_shinfo(skb)->frag_chain = rest;
        skb->len += rest->len;
        skb->paged_len += rest->len;
    }
    u16 proto = eth_type_trans(skb, dev);
    size_t pulled = size >= 14 ? 14 : 0;
    if (skb->len != size - pulled || skb->hdr.pkttype > PKT_OTHERHOST)
        abort();
    if (size >= 14 && get_unaligned_be16(data + 12) >= 0x0600 && proto != get_unaligned<u16>(data + 12))
        abort();
    kfree_skb(skb);
    return 0;
}

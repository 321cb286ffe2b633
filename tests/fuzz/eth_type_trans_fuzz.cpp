// The Ethernet receive classifier over frames a peer sent. The first input byte says how many
// of the frame's bytes sit in the head (the rest in a chain member) and whether a device is
// stacked above; the frame follows. Whatever the bytes, the classifier must not read outside
// the buffer, must pull exactly one header from frames that hold one, and must keep the
// buffer's length consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

#include "skb_fuzz_common.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    static net_device* dev = [] {
        skbuff_caches_init();
        // The device's reference count is per-CPU memory.
        alignas(4096) static char percpu_unit[8 * 4096];
        percpu_test_setup(percpu_unit);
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
    skbuff* skb = fuzz_skb_split(data, size, linear, 0);
    if (!skb)
        return 0;
    u16 proto = eth_type_trans(skb, dev);
    size_t pulled = size >= 14 ? 14 : 0;
    if (skb->len != size - pulled || skb->hdr.pkttype > PKT_OTHERHOST)
        abort();
    if (size >= 14 && get_unaligned_be16(data + 12) >= 0x0600 && proto != get_unaligned<u16>(data + 12))
        abort();
    kfree_skb(skb);
    return 0;
}

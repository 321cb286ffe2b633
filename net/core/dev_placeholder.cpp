// PLACEHOLDER device core (see include/varnu/netdevice.h): what socket buffers call of it
// before devices exist. Buffers freed from any context are consumed at once (there is no
// transmit softirq to defer them to yet), and no device can be found by name.
#include <varnu/byteorder.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>

namespace varnu {

napi_gro_cb* gro_cb(skbuff* skb)
{
    static_assert(sizeof(napi_gro_cb) <= sizeof(skb->control));
    return reinterpret_cast<napi_gro_cb*>(skb->control);
}

void dev_consume_skb_any(skbuff* skb)
{
    consume_skb(skb);
}

void netdev_rx_csum_fault(net_device* dev, skbuff*)
{
    printk(KERN_ERR "%s: hw csum failure\n", dev ? dev->name : "<unknown>");
}

u16 skb_network_protocol(skbuff* skb, int* depth)
{
    u16 type = be16_to_cpu(skb->hdr.proto);
    int mac = skb_mac_header_was_set(skb) ? int(skb->hdr.mac_off) - int(skb_headroom(skb)) : 0;
    int at = mac + skb->link_hdr_len;
    // Look through VLAN tags: each is 4 bytes whose last two name the next type.
    while (type == 0x8100 || type == 0x88a8) {
        u8 tag[4];
        if (skb_copy_bits(skb, at, tag, 4))
            return 0;
        type = u16(tag[2] << 8 | tag[3]);
        at += 4;
    }
    if (depth)
        *depth = at;
    return type;
}

net_device* __dev_get_by_name(net_namespace*, const char*)
{
    return nullptr;
}

}  // namespace varnu

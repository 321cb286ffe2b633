// Sending LLC frames: the link header for an LLC frame and unnumbered-information frames.
#include <net/llc.h>

#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu {

int llc_mac_hdr_init(skbuff* skb, const u8* sa, const u8* da)
{
    net_device* dev = skb->dev;
    if (dev->type != HWTYPE_ETHER && dev->type != HWTYPE_LOOPBACK)
        return -EINVAL;
    if (!dev->header_ops || !dev->header_ops->create)
        return 0;
    // skb->len already includes the LLC header and goes into the 802.3 length field: 3 bytes of
    // LLC and 40 of data give 43.
    int rc = dev->header_ops->create(skb, dev, ETH_TYPE_8022, da, sa, skb->len);
    // A positive result is the length of the header built, 14 for Ethernet, and counts as success.
    return rc > 0 ? 0 : rc;
}

// Consumes skb on failure too. The caller must have left headroom for the LLC and link headers.
int llc_build_and_send_ui_pkt(llc_sap* sap, skbuff* skb, const u8* dmac, u8 dsap)
{
    auto* h = reinterpret_cast<llc_header*>(skb_push(skb, LLC_UI_HEADER_LEN));
    h->dsap = dsap;
    h->ssap = u8(sap->value & ~LLC_SSAP_RESPONSE);
    h->control = LLC_PDU_TYPE_U_MASK | LLC_U_UI;
    // Marked before the link header is pushed, so the network header stays at the LLC header.
    skb_reset_network_header(skb);
    int rc = llc_mac_hdr_init(skb, skb->dev->dev_addr, dmac);
    if (rc) {
        kfree_skb(skb);
        return rc;
    }
    return dev_queue_xmit(skb);
}

}  // namespace varnu

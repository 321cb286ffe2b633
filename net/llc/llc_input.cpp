// Receiving LLC frames: the header checked and pulled, the 802.3 length applied, and the frame
// handed to the station, the SAP's type handler or the SAP's own receive function.
#include <net/llc.h>
#include <net/net_namespace.h>

#include <varnu/if_ether.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu {

extern llc_type_handler llc_type_handlers[2];
extern llc_station_handler llc_station_handler_fn;

// The handler slot a frame's control field selects: LLC_DEST_SAP, LLC_DEST_CONN or 0 for an
// invalid U-format command.
static int llc_frame_class(const llc_header* h)
{
    if ((h->control & LLC_PDU_TYPE_U_MASK) != LLC_PDU_TYPE_U_MASK)
        return LLC_DEST_CONN;  // I- and S-format frames
    switch (h->control & LLC_U_CMD_MASK) {
    case LLC_U_UI:
    case LLC_U_XID:
    case LLC_U_TEST:
        return LLC_DEST_SAP;
    case LLC_U_SABME:
    case LLC_U_DISC:
    case LLC_U_UA:
    case LLC_U_DM:
    case LLC_U_FRMR:
        return LLC_DEST_CONN;
    default:
        return 0;
    }
}

// Checks and pulls the LLC header and cuts the Ethernet padding off: false when the frame is
// to be dropped.
static bool llc_fixup_skb(skbuff* skb)
{
    if (!pskb_may_pull(skb, LLC_UI_HEADER_LEN))
        return false;
    auto* h = reinterpret_cast<const llc_header*>(skb->data);  // the network header
    unsigned hdr_len = (h->control & LLC_PDU_TYPE_U_MASK) == LLC_PDU_TYPE_U_MASK ? 3 : 4;
    if (!pskb_may_pull(skb, hdr_len))
        return false;
    skb->hdr.trans_off = u16(skb->hdr.trans_off + hdr_len);
    skb_pull(skb, hdr_len);
    if (skb->hdr.proto == cpu_to_be16(ETH_TYPE_8022)) {
        auto* eth = reinterpret_cast<const ethhdr*>(skb_mac_header(skb));
        int data_size = int(be16_to_cpu(eth->h_proto)) - int(hdr_len);
        if (data_size < 0 || !pskb_may_pull(skb, unsigned(data_size)))
            return false;
        if (pskb_trim_rcsum_slow(skb, unsigned(data_size)))
            return false;
    }
    return true;
}

int llc_receive(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev)
{
    if (!net_eq(netdev_namespace(dev), &init_net) || skb->hdr.pkttype == PKT_OTHERHOST)
        goto drop;
    if (skb_shared(skb)) {
        skbuff* own = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        skb = own;
        if (!skb)
            return 0;
    }
    if (!llc_fixup_skb(skb))
        goto drop;
    {
        auto* h = reinterpret_cast<const llc_header*>(skb_network_header(skb));
        if (h->dsap == LLC_SAP_NULL) {
            llc_station_handler station = READ_ONCE(llc_station_handler_fn);
            if (!station)
                goto drop;
            station(skb);
            return 0;
        }
        llc_sap* sap = llc_sap_find(h->dsap);
        if (!sap)
            goto drop;
        int cls = llc_frame_class(h);
        llc_type_handler handler = cls ? READ_ONCE(llc_type_handlers[cls - 1]) : nullptr;
        if (!handler) {
            if (sap->rcv_func)
                sap->rcv_func(skb, dev, pt, orig_dev);
            else
                kfree_skb(skb);
        } else {
            if (sap->rcv_func) {
                skbuff* copy = skb_clone(skb, GFP_ATOMIC);
                if (copy)
                    sap->rcv_func(copy, dev, pt, orig_dev);
            }
            handler(sap, skb);
        }
        llc_sap_put(sap);
        return 0;
    }
drop:
    kfree_skb(skb);
    return 0;
}

}  // namespace varnu

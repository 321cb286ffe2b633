// 802.2 clients: a SAP opened for a protocol that sends UI frames to its own SAP value.
#include <net/datalink.h>

#include <varnu/slab.h>

namespace varnu {

static int p8022_request(datalink_client* dl, skbuff* skb, const u8* dest)
{
    llc_build_and_send_ui_pkt(dl->sap, skb, dest, dl->sap->value);
    return 0;
}

datalink_client* register_8022_client(u8 type, llc_rcv_func func)
{
    auto* proto = static_cast<datalink_client*>(kmalloc(sizeof(datalink_client), GFP_ATOMIC));
    if (!proto)
        return nullptr;
    *proto = {};
    proto->type[0] = type;
    proto->header_length = LLC_UI_HEADER_LEN;
    proto->request = p8022_request;
    proto->sap = llc_sap_open(type, func);
    if (!proto->sap) {
        kfree(proto);
        return nullptr;
    }
    return proto;
}

void unregister_8022_client(datalink_client* proto)
{
    llc_sap_put(proto->sap);
    kfree(proto);
}

}  // namespace varnu

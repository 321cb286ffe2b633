// SNAP: the five-byte protocol identifier after an LLC header to SAP 0xaa selects a client.
#include <net/datalink.h>

#include <varnu/bottom_half.h>
#include <varnu/if_ether.h>
#include <varnu/init.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

// Shares one LLC SAP, opened by snap_start, among the clients on snap_list. Received frames enter
// at snap_rcv, which finds the client by its identifier, strips those bytes and hands the buffer
// on; snap_request puts them back in front of an outgoing frame. Writers change the list under
// snap_lock, while receivers walk it under RCU alone. snap_start has to succeed before a client
// sends, because snap_request uses snap_sap unchecked.
static constinit list_head snap_list = list_head_init(snap_list);
static DEFINE_SPINLOCK(snap_lock);
static llc_sap* snap_sap;

// The caller holds rcu_read_lock, as snap_rcv does, or snap_lock, as register_snap_client does.
static datalink_client* find_snap_client(const u8* desc)
{
    for (datalink_client* p : list_entries_rcu(&snap_list, &datalink_client::link))
        if (!memcmp(p->type, desc, SNAP_ID_LEN))
            return p;
    return nullptr;
}

static int snap_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev)
{
    static packet_handler snap_packet_type = {.type = cpu_to_be16(ETH_TYPE_SNAP)};
    if (!pskb_may_pull(skb, SNAP_ID_LEN)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    int rc = NET_RX_DROP;
    rcu_read_lock();
    datalink_client* proto = find_snap_client(skb_transport_header(skb));
    if (proto) {
        skb->hdr.trans_off = u16(skb->hdr.trans_off + SNAP_ID_LEN);
        skb_pull_rcsum(skb, SNAP_ID_LEN);
        rc = proto->rcv_func(skb, dev, &snap_packet_type, orig_dev);
    } else {
        kfree_skb(skb);
    }
    rcu_read_unlock();
    return rc;
}

static int snap_request(datalink_client* dl, skbuff* skb, const u8* dest)
{
    memcpy(skb_push(skb, SNAP_ID_LEN), dl->type, SNAP_ID_LEN);
    llc_build_and_send_ui_pkt(snap_sap, skb, dest, LLC_SAP_SNAP);
    return 0;
}

int snap_start()
{
    llc_sap* sap = llc_sap_open(LLC_SAP_SNAP, snap_rcv);
    if (!sap) {
        printk(KERN_CRIT "SNAP - unable to register with 802.2\n");
        return -EBUSY;
    }
    snap_sap = sap;
    return 0;
}

datalink_client* register_snap_client(const u8* desc, llc_rcv_func func)
{
    datalink_client* proto = nullptr;
    spin_lock_bh(&snap_lock);
    // A duplicate identifier gives the caller nullptr, just as a failed allocation does.
    if (find_snap_client(desc))
        goto out;
    // The spinlock is held with bottom halves off, so the allocation must not sleep.
    proto = static_cast<datalink_client*>(kmalloc(sizeof(datalink_client), GFP_ATOMIC));
    if (!proto)
        goto out;
    *proto = {};
    memcpy(proto->type, desc, SNAP_ID_LEN);
    proto->rcv_func = func;
    proto->header_length = SNAP_ID_LEN + LLC_UI_HEADER_LEN;
    proto->request = snap_request;
    list_push_front_rcu(&proto->link, &snap_list);
out:
    spin_unlock_bh(&snap_lock);
    return proto;
}

void unregister_snap_client(datalink_client* proto)
{
    spin_lock_bh(&snap_lock);
    list_unlink_rcu(&proto->link);
    spin_unlock_bh(&snap_lock);
    // A receiver that found the client before the unlink may still be in its rcv_func, so the
    // memory is freed only after a grace period.
    synchronize_net();
    kfree(proto);
}

}  // namespace varnu

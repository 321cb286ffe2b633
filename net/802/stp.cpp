// The spanning-tree demultiplexer: bridge PDUs on SAP 0x42 by group address.
#include <net/llc.h>
#include <net/stp.h>

#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/mutex.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

// Shares one SAP between a plain spanning-tree receiver and up to sixteen GARP applications. The
// last byte of the destination address picks the receiver in stp_pdu_rcv: 0x20 to 0x2f index
// garp_protos, and other values go to stp_plain. stp_proto_mutex serialises registration and
// guards stp_registered, whose first user opens the SAP and whose last one drops it, while the
// receive path reads the protocol pointers under RCU.
constexpr u8 GARP_ADDR_MIN = 0x20;
constexpr u8 GARP_ADDR_MAX = 0x2f;
constexpr unsigned GARP_ADDR_RANGE = GARP_ADDR_MAX - GARP_ADDR_MIN + 1;

static DEFINE_MUTEX(stp_proto_mutex);
static const stp_proto* stp_plain;
static const stp_proto* garp_protos[GARP_ADDR_RANGE];
static llc_sap* stp_sap;
static unsigned stp_registered;

static bool is_zero_address(const u8* a)
{
    static const u8 zero[6] = {};
    return !memcmp(a, zero, 6);
}

static int stp_pdu_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev)
{
    auto* eh = reinterpret_cast<const ethhdr*>(skb_mac_header(skb));
    auto* h = reinterpret_cast<const llc_header*>(skb_network_header(skb));
    const stp_proto* proto;
    if (h->dsap != LLC_SAP_BSPAN || h->ssap != LLC_SAP_BSPAN || h->control != (LLC_PDU_TYPE_U_MASK | LLC_U_UI))
        goto drop;
    if (eh->h_dest[5] >= GARP_ADDR_MIN && eh->h_dest[5] <= GARP_ADDR_MAX) {
        // An address ending in 0x21 selects slot 1. One byte chose the slot, so the whole address
        // is compared before the frame is delivered.
        proto = rcu_dereference(garp_protos[eh->h_dest[5] - GARP_ADDR_MIN]);
        if (proto && memcmp(eh->h_dest, proto->group_address, 6))
            goto drop;
    } else {
        proto = rcu_dereference(stp_plain);
    }
    if (!proto)
        goto drop;
    proto->rcv(proto, skb, dev);
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

int stp_proto_register(const stp_proto* proto)
{
    // An all-zero group address marks the plain receiver.
    bool plain = is_zero_address(proto->group_address);
    // A group address outside the GARP range has no slot: refused rather than written
    // past the table.
    if (!plain && (proto->group_address[5] < GARP_ADDR_MIN || proto->group_address[5] > GARP_ADDR_MAX))
        return -EINVAL;
    int err = 0;
    mutex_lock(&stp_proto_mutex);
    if (!stp_registered) {
        stp_sap = llc_sap_open(LLC_SAP_BSPAN, stp_pdu_rcv);
        // The count is still zero here, so the next registration tries to open the SAP again.
        if (!stp_sap) {
            err = -ENOMEM;
            goto out;
        }
    }
    stp_registered++;
    if (plain)
        rcu_assign_pointer(stp_plain, proto);
    else
        rcu_assign_pointer(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], proto);
out:
    mutex_unlock(&stp_proto_mutex);
    return err;
}

void stp_proto_unregister(const stp_proto* proto)
{
    mutex_lock(&stp_proto_mutex);
    if (is_zero_address(proto->group_address))
        rcu_assign_pointer(stp_plain, static_cast<const stp_proto*>(nullptr));
    else
        rcu_assign_pointer(garp_protos[proto->group_address[5] - GARP_ADDR_MIN],
                           static_cast<const stp_proto*>(nullptr));
    // Receivers that fetched the old pointer finish first, so the caller may free proto once this
    // function returns.
    synchronize_rcu();
    if (--stp_registered == 0)
        llc_sap_put(stp_sap);
    mutex_unlock(&stp_proto_mutex);
}

}  // namespace varnu

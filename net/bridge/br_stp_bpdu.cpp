// Spanning-tree BPDUs on the wire: configuration and topology-change-notification BPDUs in
// 802.2 LLC frames (SAP 0x42), their encoding and sending, and the receiver the LLC layer
// hands them to. Times travel in 1/256 s, big-endian.
#include "br_private.h"

#include <net/llc.h>
#include <net/stp.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/etherdevice.h>
#include <varnu/gfp.h>
#include <varnu/if_ether.h>
#include <varnu/inet_utils.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Translates between br_stp_config_info and the BPDU bytes, and moves those bytes in and out of
// LLC frames. Outgoing data is encoded into a stack buffer, wrapped by br_bpdu_send and passed
// through the bridge's local-out netfilter hook to the device queue. Incoming frames are checked
// step by step, first without and then under the bridge lock, before the spanning-tree machine
// sees them. Sending happens only in kernel spanning-tree mode, and the receiver ignores frames in
// other modes too.
constexpr u8 BPDU_FLAG_TC = 0x01;
constexpr u8 BPDU_FLAG_TC_ACK = 0x80;
constexpr unsigned NF_BRIDGE_LOCAL_OUT = 3;

// The longest time a BPDU carries decodes to 64000 ticks, which would encode as 0x10000:
// such a time is passed on as the longest again rather than wrapped to 0.
void put_time(u8* at, u32 ticks)
{
    // Widened to 64 bits because the product would overflow 32 bits from 2^24 ticks on. The
    // division rounds down.
    u64 v = u64(ticks) * 256 / HZ;
    put_unaligned_be16(u16(v > 0xffff ? 0xffff : v), at);
}

// Rounds up to undo the rounding down in put_time. At 250 ticks a second, 3 ticks encode as 768 /
// 250 = 3 and decode as (750 + 255) / 256 = 3; rounding down here as well would give 2.
u32 get_time(const u8* at) { return (u32(get_unaligned_be16(at)) * HZ + 255) / 256; }

int bpdu_queue(net_namespace*, sock*, skbuff* skb) { return dev_queue_xmit(skb); }

}  // namespace

void br_bpdu_config_encode(const br_stp_config_info* info, u8* buf)
{
    // Clearing the buffer also supplies the zero protocol and version bytes 0 to 2, which the
    // decoder insists on. buf must have room for BR_CONFIG_BPDU_LEN bytes.
    memset(buf, 0, BR_CONFIG_BPDU_LEN);
    buf[3] = BPDU_TYPE_CONFIG;
    buf[4] = u8((info->topology_change ? BPDU_FLAG_TC : 0) | (info->topology_change_ack ? BPDU_FLAG_TC_ACK : 0));
    memcpy(buf + 5, &info->root_id, sizeof(br_bridge_id));
    put_unaligned_be32(info->root_path_cost, buf + 13);
    memcpy(buf + 17, &info->bridge_id, sizeof(br_bridge_id));
    put_unaligned_be16(info->port_id, buf + 25);
    put_time(buf + 27, info->message_age);
    put_time(buf + 29, info->max_age);
    put_time(buf + 31, info->hello_time);
    put_time(buf + 33, info->forward_delay);
}

int br_bpdu_config_decode(const u8* buf, unsigned len, br_stp_config_info* info)
{
    // A rejected message leaves info untouched, so callers must check the result before reading
    // it. Longer input is accepted and its tail ignored.
    if (len < BR_CONFIG_BPDU_LEN || buf[0] || buf[1] || buf[2] || buf[3] != BPDU_TYPE_CONFIG)
        return -EINVAL;
    *info = br_stp_config_info{};
    info->topology_change = (buf[4] & BPDU_FLAG_TC) != 0;
    info->topology_change_ack = (buf[4] & BPDU_FLAG_TC_ACK) != 0;
    memcpy(&info->root_id, buf + 5, sizeof(br_bridge_id));
    info->root_path_cost = get_unaligned_be32(buf + 13);
    memcpy(&info->bridge_id, buf + 17, sizeof(br_bridge_id));
    info->port_id = get_unaligned_be16(buf + 25);
    info->message_age = get_time(buf + 27);
    info->max_age = get_time(buf + 29);
    info->hello_time = get_time(buf + 31);
    info->forward_delay = get_time(buf + 33);
    return 0;
}

void br_bpdu_send(bridge_port* p, const u8* data, unsigned len)
{
    net_device* dev = p->dev;
    // GFP_ATOMIC because callers hold the bridge lock and may not sleep. If the allocation fails
    // the BPDU is silently dropped.
    skbuff* skb = __netdev_alloc_skb(dev, len + LLC_UI_HEADER_LEN, GFP_ATOMIC);
    if (!skb)
        return;
    skb->dev = dev;
    skb->hdr.proto = cpu_to_be16(ETH_TYPE_8022);
    skb->hdr.priority = 7;
    // Headroom is reserved before the payload is copied, so that the LLC header can be pushed in
    // front of it without moving data.
    skb_reserve_room(skb, LLC_UI_HEADER_LEN);
    memcpy(skb_put(skb, len), data, len);
    auto* h = reinterpret_cast<llc_header*>(skb_push(skb, LLC_UI_HEADER_LEN));
    h->dsap = LLC_SAP_BSPAN;
    h->ssap = LLC_SAP_BSPAN;
    h->control = LLC_PDU_TYPE_U_MASK | LLC_U_UI;
    if (llc_mac_hdr_init(skb, dev->dev_addr, p->br->group_addr)) {
        // The frame has not been handed on yet, so it must be freed here.
        kfree_skb(skb);
        return;
    }
    skb_reset_mac_header(skb);
    net_namespace* net = netdev_namespace(dev);
    // A result of 1 means the hook lets the frame pass and leaves sending to the caller. Otherwise
    // netfilter has taken over the frame, and it must not be touched again.
    if (nf_hook(NFPROTO_BRIDGE, NF_BRIDGE_LOCAL_OUT, net, nullptr, skb, nullptr, dev, bpdu_queue) == 1)
        bpdu_queue(net, nullptr, skb);
}

void br_bpdu_config_send(bridge_port* p, const br_stp_config_info* info)
{
    if (p->br->stp_state != BR_KERNEL_STP)
        return;
    u8 buf[BR_CONFIG_BPDU_LEN];
    br_bpdu_config_encode(info, buf);
    br_bpdu_send(p, buf, sizeof(buf));
}

void br_bpdu_tcn_send(bridge_port* p)
{
    if (p->br->stp_state != BR_KERNEL_STP)
        return;
    const u8 buf[BR_TCN_BPDU_LEN] = {0, 0, 0, BPDU_TYPE_TCN};
    br_bpdu_send(p, buf, sizeof(buf));
}

void br_bpdu_receive(const stp_proto*, skbuff* skb, net_device* dev)
{
    // Pulls just the four bytes that both BPDU types share; a configuration is pulled to its full
    // length once its type is known.
    if (!pskb_may_pull(skb, BR_TCN_BPDU_LEN) || skb->data[0] || skb->data[1] || skb->data[2])
        goto out;
    {
        // rx_handler_data is a bridge_port only when the handler is the bridge's own, so this
        // check must come before the cast.
        if (dev->rx_handler != br_rx_handler)
            goto out;
        auto* p = static_cast<bridge_port*>(READ_ONCE(dev->rx_handler_data));
        if (!p)
            goto out;
        br_bridge* br = p->br;
        // Points into the frame's header, which a later pull may reallocate. It is used only
        // before the next pull, and the notice further down fetches the header afresh.
        const u8* dest = reinterpret_cast<const ethhdr*>(skb_mac_header(skb))->h_dest;
        spin_lock_guard g(&br->lock);
        if (br->stp_state != BR_KERNEL_STP || !(br->dev->flags & IFACE_UP) ||
            p->state == BR_STATE_DISABLED || !ether_addr_equal(dest, br->group_addr))
            goto out;
        // A guarded port is shut down by the first BPDU that passes the checks above, whatever its
        // type, and that BPDU is not processed.
        if (p->flags & BR_BPDU_GUARD) {
            pr_notice("%s: BPDU received on blocked port %u(%s)\n", br->dev->name,
                      unsigned(p->port_no), p->dev->name);
            br_stp_port_disable(p);
            goto out;
        }
        u8 type = skb->data[3];
        if (type == BPDU_TYPE_CONFIG) {
            if (!pskb_may_pull(skb, BR_CONFIG_BPDU_LEN))
                goto out;
            br_stp_config_info info;
            if (br_bpdu_config_decode(skb->data, skb->len, &info))
                goto out;
            // br_stp_config_received relies on this: it arms a timer with max_age minus
            // message_age, which would wrap to a huge value. Equal values pass and expire at once.
            if (info.message_age > info.max_age) {
                // Both are printed in ticks, each followed by a literal 'l'.
                if (net_ratelimit())
                    pr_notice("%s: port %u config from %pM (message_age %ul > max_age %ul)\n",
                              br->dev->name, unsigned(p->port_no),
                              reinterpret_cast<const ethhdr*>(skb_mac_header(skb))->h_source,
                              info.message_age, info.max_age);
                goto out;
            }
            br_stp_config_received(p, &info);
        } else if (type == BPDU_TYPE_TCN) {
            br_stp_tcn_received(p);
        }
    }
out:
    // The receiver owns the frame, and every path ends here. The lock guard's scope has closed by
    // then, also on a goto, so the frame is freed without the bridge lock.
    kfree_skb(skb);
}

}  // namespace varnu

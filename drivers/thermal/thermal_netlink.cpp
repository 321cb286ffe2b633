// The generic-netlink family "thermal_event": no commands, one multicast group on which
// drivers broadcast a zone's events.
#include "thermal_core.h"

#include <varnu/errno.h>
#include <net/genetlink.h>
#include <uapi/varnu/thermal.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Broadcasts a zone's events to user space over generic netlink. The family is registered first,
// which gives it its id, and it has no operations, so messages only flow outwards. Each event
// becomes one small message that holds the zone id and event code, is numbered from a shared
// counter and is then multicast.
constexpr unsigned THERMAL_EVENT_MSG_SIZE = 36;

const genl_group thermal_event_mcgrps[] = {{THERMAL_EVENT_GROUP_NAME}};

genl_family thermal_event_family = {
    .id = 0,
    .hdrsize = 0,
    .name = THERMAL_EVENT_FAMILY_NAME,
    .version = THERMAL_EVENT_FAMILY_VERSION,
    .maxattr = THERMAL_EVENT_ATTR_MAX,
    .netnsok = false,
    .parallel_ops = false,
    .policy = nullptr,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .attrbuf = nullptr,
    .ops = nullptr,
    .mcgrps = thermal_event_mcgrps,
    .n_ops = 0,
    .n_mcgrps = 1,
    .mcgrp_offset = 0,
    .owner = nullptr,
};

// Atomic, so events raised at once on different processors get different numbers; the first
// message carries 1.
atomic_t thermal_event_seqnum;

}  // namespace

int thermal_netlink_register() { return genl_register_family(&thermal_event_family); }

void thermal_netlink_unregister() { genl_unregister_family(&thermal_event_family); }

int thermal_generate_netlink_event(thermal_zone* tz, u32 event)
{
    if (!tz)
        return -EINVAL;
    skbuff* skb = alloc_skb(THERMAL_EVENT_MSG_SIZE, GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    u32 seq = u32(atomic_inc_return(&thermal_event_seqnum));
    void* hdr = genlmsg_put(skb, 0, seq, &thermal_event_family, 0, THERMAL_EVENT_CMD_EVENT);
    if (!hdr) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    nla_header* attr = nla_reserve(skb, THERMAL_EVENT_ATTR_EVENT, sizeof(thermal_event_payload));
    if (!attr) {
        kfree_skb(skb);
        return -EINVAL;
    }
    auto* payload = static_cast<thermal_event_payload*>(nla_payload(attr));
    // A fresh buffer holds old memory, and clearing the whole struct keeps it from reaching
    // listeners.
    memset(payload, 0, sizeof(*payload));
    payload->origin = u32(tz->id);
    payload->event = event;
    genlmsg_end(skb, hdr);
    // The multicast consumes the buffer even when it fails, so there is no kfree_skb here, unlike
    // on the error paths above.
    int ret = genlmsg_multicast_allns(&thermal_event_family, skb, 0, 0, GFP_ATOMIC);
    if (ret < 0)
        dev_err(&tz->dev, "Failed to send netlink event:%d", ret);
    return ret;
}

}  // namespace varnu

// Statistics messages (query and dump of per-device counters selected by a filter mask) and
// the two route attributes route code writes through shared helpers: cache information and
// metrics.
//
// Unlike a link message, one statistics message may outgrow a dump buffer: its fill keeps the
// attribute in progress and a private index, so that the next buffer continues inside it.
#include <net/af_netlink.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/time.h>

namespace varnu {

namespace {

// Answers a statistics request for one device or walks the device hash table for a dump; both
// paths write their messages through rtnl_stats_fill. The single query sizes its reply beforehand
// and fails if the message cannot be completed, while the dump fills the buffer it is given and
// keeps its place in cb->args. That place is a hash bucket, a position in the bucket, the
// attribute in progress and a private index for the code filling it. The fill requires RTNL to be
// held. The two route attribute writers at the end stand apart and keep no state between calls.
constexpr u32 STATS_VALID_MASK = 31;

// An idxattr of zero lets through every attribute in the mask; otherwise only the attribute being
// resumed passes. Once that one completes, the fill clears idxattr, so the attributes tested after
// it pass again in the same call.
bool wants(u32 mask, int attr, int idxattr)
{
    return (mask & STATS_FILTER_BIT(attr)) && (!idxattr || idxattr == attr);
}

bool has_cpu_hit_stats(const net_device* dev)
{
    return dev->ops->has_offload_stats && dev->ops->get_offload_stats &&
           dev->ops->has_offload_stats(dev, STATS_OFFLOAD_CPU_HIT);
}

// The length test applies to lenient requests too, because both callers read the header's fields
// as soon as this returns 0.
int rtnl_stats_check_header(const nlmsg_header* nlh, bool strict, bool is_dump, nl_ext_ack* extack)
{
    if (nlh->msg_len < NLMSG_HEADER_SIZE + sizeof(rtnl_stats_header)) {
        nl_set_err_msg(extack, "Invalid header for stats dump");
        return -EINVAL;
    }
    if (!strict)
        return 0;
    const auto* ifsm = static_cast<const rtnl_stats_header*>(nlmsg_payload(nlh));
    // A dump walks all devices, so a strict one may not name a device; a single query may.
    if (ifsm->pad1 || ifsm->pad2 || (is_dump && ifsm->index)) {
        nl_set_err_msg(extack, "Invalid values in header for stats dump request");
        return -EINVAL;
    }
    if (nlmsg_payload_len(nlh) > int(sizeof(rtnl_stats_header))) {
        nl_set_err_msg(extack, "Invalid attributes after stats header");
        return -EINVAL;
    }
    // The valid mask is the low five bits, all set, so a larger value must contain a higher bit:
    // 31 passes, 32 and 33 do not. Lenient requests skip this test, and bits that the fill never
    // tests then have no effect on it.
    if (ifsm->filter_mask > STATS_VALID_MASK) {
        nl_set_err_msg(extack, "Invalid stats requested through filter mask");
        return -EINVAL;
    }
    return 0;
}

// Must stay in step with stats_fill_body: an attribute added there needs room here, or the reply
// to a single query is allocated too small.
u32 stats_msg_size(const net_device* dev, u32 mask)
{
    u32 size = sizeof(rtnl_stats_header);
    if (mask & STATS_FILTER_BIT(STATS_ATTR_LINK_64))
        size += u32(nla_space(sizeof(device_stats64)));
    const rtnl_link_type_ops* ops = dev->link_type_ops;
    // The inner 4 is added before rounding and the outer 4 is the nest's own header. With
    // four-byte rounding, a callback size of 10 gives 14, rounded to 16, plus 4, so 20 bytes.
    if ((mask & STATS_FILTER_BIT(STATS_ATTR_LINK_XSTATS)) && ops && ops->link_xstats_size)
        size += 4 + u32(nla_round(int(ops->link_xstats_size(dev, STATS_ATTR_LINK_XSTATS)) + 4));
    if (mask & STATS_FILTER_BIT(STATS_ATTR_LINK_XSTATS_SLAVE)) {
        // The callback comes from the master's link type, but the device passed to it is the port
        // itself.
        net_device* master = netdev_master_upper_dev_get(const_cast<net_device*>(dev));
        const rtnl_link_type_ops* mops = master ? master->link_type_ops : nullptr;
        if (mops && mops->link_xstats_size)
            size += 4 + u32(nla_round(int(mops->link_xstats_size(dev, STATS_ATTR_LINK_XSTATS_SLAVE)) + 4));
    }
    if ((mask & STATS_FILTER_BIT(STATS_ATTR_LINK_OFFLOAD_XSTATS)) && has_cpu_hit_stats(dev))
        size += 200;
    if (mask & STATS_FILTER_BIT(STATS_ATTR_AF_SPEC)) {
        size += 4;
        rcu_read_lock();
        for (rtnl_af_ops* af : list_entries_rcu(&rtnl_af_list, &rtnl_af_ops::list))
            if (af->stats_size)
                size += 4 + u32(nla_round(int(af->stats_size(dev)) + 4));
        rcu_read_unlock();
    }
    return size;
}

// A per-link extra-statistics nest of the type's fill; 0, or the fill's failure.
int fill_xstats_nest(skbuff* skb, const rtnl_link_type_ops* ops, const net_device* dev, int attr, int* idxattr,
                     int* prividx)
{
    *idxattr = attr;
    nla_header* nest = nla_nest_open(skb, attr);
    if (!nest)
        return -EMSGSIZE;
    int err = ops->fill_link_xstats(skb, dev, prividx, attr);
    // Closed even when the callback failed, so that records already written stay well formed if a
    // dump keeps the message. In that case idxattr still names this attribute, and the next buffer
    // calls the same callback with the private index it left.
    nla_nest_close(skb, nest);
    if (err)
        return err;
    *idxattr = 0;
    return 0;
}

// The attributes must keep a fixed order, since a resumed call skips forward to idxattr and then
// writes what follows. For a new device both indexes start at zero.
int stats_fill_body(skbuff* skb, net_device* dev, u32 mask, int* idxattr, int* prividx)
{
    if (wants(mask, STATS_ATTR_LINK_64, *idxattr)) {
        nla_header* a = nla_reserve(skb, STATS_ATTR_LINK_64, sizeof(device_stats64));
        if (!a)
            return -EMSGSIZE;
        // The counters are gathered in a local and then copied, because netlink aligns payloads to
        // four bytes only, which may be too little for 64-bit fields.
        device_stats64 st;
        dev_get_stats(dev, &st);
        memcpy(nla_payload(a), &st, sizeof(st));
    }
    if (wants(mask, STATS_ATTR_LINK_XSTATS, *idxattr)) {
        const rtnl_link_type_ops* ops = dev->link_type_ops;
        if (ops && ops->fill_link_xstats) {
            int err = fill_xstats_nest(skb, ops, dev, STATS_ATTR_LINK_XSTATS, idxattr, prividx);
            if (err)
                return err;
        }
    }
    if (wants(mask, STATS_ATTR_LINK_XSTATS_SLAVE, *idxattr)) {
        net_device* master = netdev_master_upper_dev_get(dev);
        const rtnl_link_type_ops* mops = master ? master->link_type_ops : nullptr;
        if (mops && mops->fill_link_xstats) {
            int err = fill_xstats_nest(skb, mops, dev, STATS_ATTR_LINK_XSTATS_SLAVE, idxattr, prividx);
            if (err)
                return err;
        }
    }
    if (wants(mask, STATS_ATTR_LINK_OFFLOAD_XSTATS, *idxattr)) {
        *idxattr = STATS_ATTR_LINK_OFFLOAD_XSTATS;
        nla_header* nest = nla_nest_open(skb, STATS_ATTR_LINK_OFFLOAD_XSTATS);
        if (!nest)
            return -EMSGSIZE;
        if (!has_cpu_hit_stats(dev) || *prividx > 1) {
            nla_nest_drop(skb, nest);
        } else {
            nla_header* a = nla_reserve(skb, STATS_OFFLOAD_CPU_HIT, sizeof(device_stats64));
            // The private index is recorded before failing, since rtnl_stats_fill compares it to
            // decide whether a dump keeps the partial message. Closing the nest gives it a valid
            // length for that case.
            if (!a) {
                *prividx = STATS_OFFLOAD_CPU_HIT;
                nla_nest_close(skb, nest);
                return -EMSGSIZE;
            }
            // Counters the driver does not set go out as zero, not as leftover buffer memory.
            memset(nla_payload(a), 0, sizeof(device_stats64));
            int err = dev->ops->get_offload_stats(STATS_OFFLOAD_CPU_HIT, dev, nla_payload(a));
            if (err) {
                *prividx = STATS_OFFLOAD_CPU_HIT;
                // -ENODATA is not a failure here: the nest is removed and the fill goes on to the
                // next attribute.
                if (err != -ENODATA) {
                    nla_nest_close(skb, nest);
                    return err;
                }
                nla_nest_drop(skb, nest);
            } else {
                *prividx = 0;
                nla_nest_close(skb, nest);
            }
        }
        *idxattr = 0;
    }
    if (wants(mask, STATS_ATTR_AF_SPEC, *idxattr)) {
        *idxattr = STATS_ATTR_AF_SPEC;
        nla_header* nest = nla_nest_open(skb, STATS_ATTR_AF_SPEC);
        if (!nest)
            return -EMSGSIZE;
        // The family list is walked under RCU, so fill_stats must not sleep, and each early return
        // has to leave the read section first.
        rcu_read_lock();
        for (rtnl_af_ops* af : list_entries_rcu(&rtnl_af_list, &rtnl_af_ops::list)) {
            if (!af->fill_stats)
                continue;
            nla_header* one = nla_nest_open(skb, af->family);
            if (!one) {
                rcu_read_unlock();
                return -EMSGSIZE;
            }
            int err = af->fill_stats(skb, dev);
            // Only this family's nest is removed, and the walk continues with the next family.
            if (err == -ENODATA) {
                nla_nest_drop(skb, one);
            } else if (err < 0) {
                rcu_read_unlock();
                return err;
            } else {
                nla_nest_close(skb, one);
            }
        }
        rcu_read_unlock();
        nla_nest_close(skb, nest);
        *idxattr = 0;
    }
    return 0;
}

}  // namespace

int rtnl_stats_fill(skbuff* skb, net_device* dev, u32 pid, u32 seq, unsigned flags, u32 filter_mask, int* idxattr,
                    int* prividx)
{
    ASSERT_RTNL();
    // Saved to detect progress. If a callback moves the index from 0 to 7 before room runs out, a
    // dump keeps the partial message; with the index unchanged, the message is removed. Both cases
    // return -EMSGSIZE, as does any other failure of the body, whatever its own code was.
    const int s_prividx = *prividx;
    nlmsg_header* nlh = nlmsg_append(skb, pid, seq, RTM_STATS_NEW, sizeof(rtnl_stats_header), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ifsm = static_cast<rtnl_stats_header*>(nlmsg_payload(nlh));
    ifsm->family = 0;
    ifsm->pad1 = 0;
    ifsm->pad2 = 0;
    ifsm->index = u32(dev->ifindex);
    ifsm->filter_mask = filter_mask;
    if (stats_fill_body(skb, dev, filter_mask, idxattr, prividx) == 0) {
        nlmsg_finish(skb, nlh);
        return 0;
    }
    // A dump keeps what it wrote of a message whose fill moved on; the next buffer continues it.
    if ((flags & NLM_F_MULTI) && s_prividx != *prividx)
        nlmsg_finish(skb, nlh);
    else
        nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

int rtnl_stats_get_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
    int err = rtnl_stats_check_header(nlh, netlink_strict_get_check(skb), false, extack);
    if (err)
        return err;
    const auto* ifsm = static_cast<const rtnl_stats_header*>(nlmsg_payload(nlh));
    if (ifsm->index == 0)
        return -EINVAL;
    net_device* dev = __dev_get_by_index(n, int(ifsm->index));
    if (!dev)
        return -ENODEV;
    // Checked here because lenient requests may carry an empty mask, which would yield a header
    // without statistics.
    if (!ifsm->filter_mask)
        return -EINVAL;
    skbuff* reply = alloc_skb(rtnl_msg_total(stats_msg_size(dev, ifsm->filter_mask)), GFP_KERNEL);
    if (!reply)
        return -ENOBUFS;
    int idxattr = 0, prividx = 0;
    // With flags of 0 a partial message is always dropped, as a single query has no later buffer
    // to continue in.
    err = rtnl_stats_fill(reply, dev, nl_skb_cb(skb)->portid, nlh->msg_seq, 0, ifsm->filter_mask, &idxattr,
                          &prividx);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(reply);
        return err;
    }
    return rtnl_unicast(reply, n, nl_skb_cb(skb)->portid);
}

int rtnl_stats_dump(skbuff* skb, nl_callback* cb)
{
    net_namespace* n = sock_net(skb->sk);
    cb->seq = n->dev_base_seq;
    int err = rtnl_stats_check_header(cb->nlh, cb->strict_check, true, cb->extack);
    if (err)
        return err;
    u32 mask = static_cast<const rtnl_stats_header*>(nlmsg_payload(cb->nlh))->filter_mask;
    if (!mask) {
        nl_set_err_msg(cb->extack, "Filter mask must be set for stats dump");
        return -EINVAL;
    }
    // Resume point. With args of 3 and 2, the walk starts in bucket 3 and passes over its first
    // two devices; s_idx is then zeroed, so later buckets start at their first device.
    unsigned h = unsigned(cb->args[0]);
    int s_idx = int(cb->args[1]);
    int idxattr = int(cb->args[2]);
    int prividx = int(cb->args[3]);
    int idx = 0;
    const unsigned start_len = skb->len;
    for (; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        for (net_device* dev : hlist_entries(&n->dev_index_head[h], &net_device::index_hash_link)) {
            if (idx < s_idx) {
                idx++;
                continue;
            }
            err = rtnl_stats_fill(skb, dev, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, NLM_F_MULTI, mask,
                                  &idxattr, &prividx);
            // A single device's first part must fit an empty buffer.
            WARN_ON(err == -EMSGSIZE && skb->len == start_len);
            // Leaving before idx advances makes the saved position name this same device, and the
            // two indexes keep the place inside it. After a complete message they are cleared, so
            // the next device starts with its first attribute.
            if (err)
                goto out;
            prividx = 0;
            idxattr = 0;
            rtnl_dump_mark_consistency(skb, cb, start_len);
            idx++;
        }
    }
out:
    cb->args[0] = long(h);
    cb->args[1] = idx;
    cb->args[2] = idxattr;
    cb->args[3] = prividx;
    // After the last bucket, h equals NETDEV_HASHENTRIES, so a further call adds nothing; a length
    // of zero ends a netlink dump.
    return int(skb->len);
}

// ---- route attributes ----

int rtnl_put_cacheinfo(skbuff* skb, const dst* d, u32 id, long expires, u32 error)
{
    // Zeroed first, so a null d leaves the usage fields at 0 and an expires of 0 leaves expiry at
    // 0.
    route_cache_info ci = {};
    ci.error = error;
    ci.id = id;
    if (d) {
        // The signed difference copes with jiffies wrapping. If last_used is ahead, say 1005
        // against 1000, the result is -5 and is reported as 0.
        long since = long(jiffies - d->last_used);
        ci.since_use = u32(jiffies_to_clock_t(since > 0 ? static_cast<unsigned long>(since) : 0));
        ci.use_count = u32(d->use_count);
        ci.client_refs = u32(atomic_read(&d->refcnt));
    }
    if (expires) {
        // The magnitude is converted and capped before the sign is restored, so it fits the signed
        // field: 3000000000 ticks become 2147483647, and a negative expires stays negative.
        unsigned long clock = jiffies_to_clock_t(static_cast<unsigned long>(expires < 0 ? -expires : expires));
        if (clock > 0x7fffffffUL)
            clock = 0x7fffffffUL;
        ci.expiry = expires > 0 ? int(clock) : -int(clock);
    }
    return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}

// Returns a negative error, 0 when there is nothing to send, or the buffer length on success, so
// callers must test for less than zero.
int rtnetlink_put_metrics(skbuff* skb, const u32* metrics)
{
    // This compares addresses, not contents: another array with the same values goes through the
    // loop.
    if (metrics == dst_default_metrics.metrics)
        return 0;
    nla_header* nest = nla_nest_open(skb, RTA_METRICS);
    if (!nest)
        return -ENOBUFS;
    bool wrote = false;
    for (int i = 0; i < ROUTE_METRIC_COUNT; i++) {
        u32 v = metrics[i];
        if (!v)
            continue;
        int err;
        // Array slot i holds the metric whose attribute type is i + 1.
        if (i + 1 == ROUTE_METRIC_CC_ALGO) {
            // Congestion-control names come with TCP's algorithm registry; without it the
            // key names nothing and the metric is skipped.
            continue;
        } else if (i + 1 == ROUTE_METRIC_FEATURES) {
            // Only the low four feature bits are sent: 0x12 becomes 0x2, while 0x10 becomes 0 and
            // is skipped like an unset metric.
            v &= 0xf;
            if (!v)
                continue;
            err = nla_put_word(skb, i + 1, v);
        } else {
            err = nla_put_word(skb, i + 1, v);
        }
        if (err) {
            nla_nest_drop(skb, nest);
            return -EMSGSIZE;
        }
        wrote = true;
    }
    // Reached with nothing written when the metrics are all zero or skipped; the empty nest is
    // taken back out.
    if (!wrote) {
        nla_nest_drop(skb, nest);
        return 0;
    }
    nla_nest_close(skb, nest);
    return int(skb->len);
}

}  // namespace varnu

// The routing-netlink face of IPv6 addresses (family 10): address messages with their remaining
// lifetimes, the address of an add or delete request, the IPv6 block of link messages (state
// flags, cache information, the 51 settings, the counters, the token and the generation mode),
// the prefix messages of router-advertised prefixes, and the lines of /proc/net/if_inet6.
//
// Builders read an address's lifetimes and flags under the address's lock and the token under
// the device record's lock; everything else they read is stable under RTNL or RCU.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/af_netlink.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/mld.h>
#include <net/sock.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/if_addr6.h>
#include <uapi/varnu/if_link.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6_route.h>
#include <uapi/varnu/ipv6.h>
#include <uapi/varnu/rtnetlink.h>
#include <uapi/varnu/sockios.h>
#include <uapi/varnu/in.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/byteorder.h>
#include <varnu/jiffies.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/capability.h>

namespace varnu {

namespace {

constexpr int AF_INET6_FAMILY = 10;

// Host, link and site scope map one to one; anything else, global included, is reported as
// universe.
u8 header_scope(u16 scope)
{
    switch (scope) {
    case IFA6_SCOPE_HOST:
        return ADDRESS_SCOPE_HOST;
    case IFA6_SCOPE_LINK:
        return ADDRESS_SCOPE_LINK;
    case IFA6_SCOPE_SITE:
        return ADDRESS_SCOPE_SITE;
    default:
        return ADDRESS_SCOPE_UNIVERSE;
    }
}

// Milliseconds of a setting kept in ticks.
s32 ms_of(s32 ticks)
{
    // At 250 ticks a second, 1000 ticks are reported as 4000 ms.
    return s32(jiffies_to_msecs(static_cast<unsigned long>(ticks)));
}

}  // namespace

// Turns stored lifetimes, which count from `updated`, into what is left at `now`. With valid 3600,
// preferred 1800 and 2000 seconds gone, the results are 1600 and 0. Infinite values are never
// counted down, and a finite one stops at 0 instead of wrapping.
void addrconf_remaining_lifetimes(u32 flags, u32 valid, u32 preferred, unsigned long updated, unsigned long now,
                                  u32* valid_out, u32* preferred_out)
{
    // A permanent address may still have a finite preferred lifetime, so both conditions are
    // needed before the two results can be reported as infinite.
    if ((flags & IFA6_F_PERMANENT) && preferred == INFINITY_LIFE_TIME) {
        *valid_out = *preferred_out = INFINITY_LIFE_TIME;
        return;
    }
    *valid_out = valid;
    *preferred_out = preferred;
    if (preferred == INFINITY_LIFE_TIME)
        return;
    // Taken as a signed difference, so that tick wraparound gives the right age and an `updated`
    // slightly ahead of `now` counts as no time passed.
    const long elapsed = long(now - updated) / long(HZ);
    const u32 e = elapsed > 0 ? u32(elapsed) : 0;
    *preferred_out = preferred > e ? preferred - e : 0;
    if (valid != INFINITY_LIFE_TIME)
        *valid_out = valid > e ? valid - e : 0;
}

// Appends one complete address message or nothing: if an attribute does not fit, the message is
// taken back and -EMSGSIZE returned. The dumps rely on this to end a buffer at a message boundary
// and resume with the same address.
int addrconf_fill_address(skbuff* skb, inet6_ifaddr* ifa, const inet6_fill_args* args)
{
    nlmsg_header* nlh = nlmsg_append(skb, args->portid, args->seq, args->event, sizeof(inet_addr_msg), args->flags);
    if (!nlh)
        return -EMSGSIZE;
    u32 flags, valid, preferred, route_priority;
    unsigned long created, updated;
    in6_addr peer;
    {
        // The fields that address_modify changes are copied in one go, so that flags, lifetimes
        // and time stamp belong to the same update. The attributes are then written without the
        // lock.
        spin_lock_guard g(&ifa->lock);
        flags = ifa->flags;
        valid = ifa->valid_lifetime;
        preferred = ifa->preferred_lifetime;
        created = ifa->created;
        updated = ifa->updated;
        route_priority = ifa->route_priority;
        peer = ifa->peer;
    }
    auto* m = static_cast<inet_addr_msg*>(nlmsg_payload(nlh));
    m->family = AF_INET6_FAMILY;
    m->prefix_length = u8(ifa->prefix_length);
    // The header has only eight bits for flags. The full 32-bit word goes out as IFA_ALL_FLAGS
    // below, and a reader needs that one for the higher flags.
    m->flags = u8(flags);
    m->scope = header_scope(ifa->scope);
    m->index = unsigned(ifa->owner->net_dev->ifindex);

    inet_addr_cacheinfo ci{};
    addrconf_remaining_lifetimes(flags, valid, preferred, updated, jiffies, &ci.valid, &ci.preferred);
    ci.created = rtnl_cacheinfo_stamp(created);
    ci.updated = rtnl_cacheinfo_stamp(updated);

    // With a peer, IFA_LOCAL carries the device's own address and IFA_ADDRESS the peer's; without
    // one, IFA_ADDRESS alone carries the own address. addrconf_request_address reads requests by
    // the same convention.
    const bool has_peer = !ipv6_addr_any(&peer);
    // A negative netnsid means that the request named no namespace, and a zero route priority
    // means none was set; neither attribute is sent then.
    if ((args->netnsid >= 0 && nla_put_value<s32>(skb, IFA_NSID, args->netnsid) < 0) ||
        (has_peer && (nla_put(skb, IFA_LOCAL, sizeof(in6_addr), &ifa->addr) < 0 ||
                      nla_put(skb, IFA_ADDRESS, sizeof(in6_addr), &peer) < 0)) ||
        (!has_peer && nla_put(skb, IFA_ADDRESS, sizeof(in6_addr), &ifa->addr) < 0) ||
        (route_priority && nla_put_word(skb, IFA_METRIC, route_priority) < 0) ||
        nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci) < 0 || nla_put_word(skb, IFA_ALL_FLAGS, flags) < 0) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

// Two different attributes mean a point-to-point address: the local one goes to `out`, the other
// to `peer`. If they are equal or only one is present, that address is used and `peer` stays all
// zero, which callers read as no peer. With neither, the result is -EINVAL and `out` is not
// written.
int addrconf_request_address(nla_header* addr, nla_header* local, in6_addr* out, in6_addr* peer)
{
    *peer = in6_addr{};
    if (addr && local && nla_memcmp(addr, nla_payload(local), sizeof(in6_addr)) != 0) {
        memcpy(out, nla_payload(local), sizeof(in6_addr));
        memcpy(peer, nla_payload(addr), sizeof(in6_addr));
        return 0;
    }
    nla_header* one = local ? local : addr;
    if (!one)
        return -EINVAL;
    memcpy(out, nla_payload(one), sizeof(in6_addr));
    return 0;
}

// Flags such as permanent, temporary or tentative in a request are dropped silently, not refused.
// Permanent is derived later from an infinite valid lifetime, in addrconf_user_lifetimes.
u32 addrconf_request_flags(u32 flags)
{
    // The bits a request may set; optimistic is never taken from user space.
    return flags & (IFA6_F_NODAD | IFA6_F_HOMEADDRESS | IFA6_F_MANAGETEMPADDR | IFA6_F_NOPREFIXROUTE |
                    IFA6_F_MCAUTOJOIN) & ~IFA6_F_OPTIMISTIC;
}

// Fills the array that user space indexes by setting number. Settings kept in ticks leave as
// milliseconds, the others as they are stored.
void addrconf_settings_array(const ipv6_dev_settings* c, s32* out)
{
    // The caller passes reserved message space, so a setting number with no assignment below must
    // read as 0 and not as leftover buffer contents.
    memset(out, 0, sizeof(s32) * IPV6_SETTING_COUNT);
    out[IPV6_SETTING_FORWARDING] = c->forwarding;
    out[IPV6_SETTING_HOP_LIMIT] = c->hop_limit;
    out[IPV6_SETTING_MTU] = c->mtu;
    out[IPV6_SETTING_ACCEPT_RA] = c->accept_ra;
    out[IPV6_SETTING_ACCEPT_REDIRECTS] = c->accept_redirects;
    out[IPV6_SETTING_AUTOCONF] = c->autoconf;
    out[IPV6_SETTING_DAD_TRANSMITS] = c->dad_transmits;
    out[IPV6_SETTING_ROUTER_SOLICITATIONS] = c->router_solicitations;
    out[IPV6_SETTING_ROUTER_SOLICITATION_INTERVAL] = ms_of(c->router_solicitation_interval);
    out[IPV6_SETTING_ROUTER_SOLICITATION_DELAY] = ms_of(c->router_solicitation_delay);
    out[IPV6_SETTING_USE_TEMPADDR] = c->use_tempaddr;
    out[IPV6_SETTING_TEMP_VALID_LFT] = c->temp_valid_lft;
    out[IPV6_SETTING_TEMP_PREFERED_LFT] = c->temp_prefered_lft;
    out[IPV6_SETTING_REGEN_MAX_RETRY] = c->regen_max_retry;
    out[IPV6_SETTING_MAX_DESYNC_FACTOR] = c->max_desync_factor;
    out[IPV6_SETTING_MAX_ADDRESSES] = c->max_addresses;
    out[IPV6_SETTING_FORCE_MLD_VERSION] = c->force_mld_version;
    out[IPV6_SETTING_ACCEPT_RA_DEFRTR] = c->accept_ra_defrtr;
    out[IPV6_SETTING_ACCEPT_RA_PINFO] = c->accept_ra_pinfo;
    out[IPV6_SETTING_PROXY_NDP] = c->proxy_ndp;
    out[IPV6_SETTING_ACCEPT_SOURCE_ROUTE] = c->accept_source_route;
    out[IPV6_SETTING_MC_FORWARDING] = c->mc_forwarding;
    out[IPV6_SETTING_DISABLE_IPV6] = c->disable_ipv6;
    out[IPV6_SETTING_ACCEPT_DAD] = c->accept_dad;
    out[IPV6_SETTING_FORCE_TLLAO] = c->force_tllao;
    out[IPV6_SETTING_NDISC_NOTIFY] = c->ndisc_notify;
    out[IPV6_SETTING_MLDV1_UNSOLICITED_REPORT_INTERVAL] = ms_of(c->mldv1_unsolicited_report_interval);
    out[IPV6_SETTING_MLDV2_UNSOLICITED_REPORT_INTERVAL] = ms_of(c->mldv2_unsolicited_report_interval);
    out[IPV6_SETTING_SUPPRESS_FRAG_NDISC] = c->suppress_frag_ndisc;
    out[IPV6_SETTING_ACCEPT_RA_FROM_LOCAL] = c->accept_ra_from_local;
    out[IPV6_SETTING_ACCEPT_RA_MTU] = c->accept_ra_mtu;
    out[IPV6_SETTING_USE_OIF_ADDRS_ONLY] = c->use_oif_addrs_only;
    out[IPV6_SETTING_ACCEPT_RA_MIN_HOP_LIMIT] = c->accept_ra_min_hop_limit;
    out[IPV6_SETTING_IGNORE_ROUTES_WITH_LINKDOWN] = c->ignore_routes_with_linkdown;
    out[IPV6_SETTING_DROP_UNICAST_IN_L2_MULTICAST] = c->drop_unicast_in_l2_multicast;
    out[IPV6_SETTING_DROP_UNSOLICITED_NA] = c->drop_unsolicited_na;
    out[IPV6_SETTING_KEEP_ADDR_ON_DOWN] = c->keep_addr_on_down;
    out[IPV6_SETTING_ROUTER_SOLICITATION_MAX_INTERVAL] = ms_of(c->router_solicitation_max_interval);
    out[IPV6_SETTING_SEG6_ENABLED] = c->seg6_enabled;
    out[IPV6_SETTING_ENHANCED_DAD] = c->enhanced_dad;
    out[IPV6_SETTING_ADDR_GEN_MODE] = s32(c->addr_gen_mode);
    out[IPV6_SETTING_DISABLE_POLICY] = c->disable_policy;
    out[IPV6_SETTING_NDISC_TCLASS] = c->ndisc_tclass;
}

// Writes the attributes straight into the message and does not take them back on failure. The
// caller must drop the enclosing message or nest when this returns -EMSGSIZE, as
// addrconf_fill_link does.
int addrconf_fill_link_block(skbuff* skb, inet6_dev* idev, u32 ext_filter_mask)
{
    if (nla_put_word(skb, IPV6_LINK_ATTR_FLAGS, idev->state_flags) < 0)
        return -EMSGSIZE;
    ipv6_link_cacheinfo ci{};
    ci.max_reasm_len = 65535;
    ci.tstamp = rtnl_cacheinfo_stamp(idev->updated);
    // Without neighbour parameters both times stay 0 from the initialiser.
    if (idev->nd_params) {
        ci.reachable_time = jiffies_to_msecs(static_cast<unsigned long>(idev->nd_params->reachable_time));
        ci.retrans_time = jiffies_to_msecs(static_cast<unsigned long>(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME)));
    }
    if (nla_put(skb, IPV6_LINK_ATTR_CACHEINFO, sizeof(ci), &ci) < 0)
        return -EMSGSIZE;
    nla_header* conf = nla_reserve(skb, IPV6_LINK_ATTR_CONF, int(sizeof(s32) * IPV6_SETTING_COUNT));
    if (!conf)
        return -EMSGSIZE;
    addrconf_settings_array(&idev->conf, static_cast<s32*>(nla_payload(conf)));
    // This early return also leaves out the token and the generation mode, which are written after
    // the counters. A new attribute that must survive the filter belongs above this line.
    if (ext_filter_mask & LINK_FILTER_SKIP_STATS)
        return 0;

    nla_header* stats = nla_reserve(skb, IPV6_LINK_ATTR_STATS, int(sizeof(u64) * IPV6_STATS_COUNT));
    if (!stats)
        return -EMSGSIZE;
    // The counters are gathered in a local array and copied, since netlink attributes are aligned
    // to four bytes only and may not suit direct u64 stores.
    u64 values[IPV6_STATS_COUNT] = {};
    // Slot 0 holds the number of slots, not a counter, which is why the loop starts at 1. The
    // ICMPv6 block below is laid out the same way.
    values[0] = IPV6_STATS_COUNT;
    for (unsigned i = 1; i < IPV6_STATS_COUNT; i++)
        values[i] = idev->stats ? idev->stats->counters[i] : 0;
    memcpy(nla_payload(stats), values, sizeof(values));

    nla_header* icmp = nla_reserve(skb, IPV6_LINK_ATTR_ICMP6STATS, int(sizeof(u64) * ICMP6_CNT_COUNT));
    if (!icmp)
        return -EMSGSIZE;
    u64 icmp_values[ICMP6_CNT_COUNT] = {};
    icmp_values[0] = ICMP6_CNT_COUNT;
    for (unsigned i = 1; i < ICMP6_CNT_COUNT; i++)
        icmp_values[i] = idev->icmp6_stats ? u64(s64(long(idev->icmp6_stats->counters[i]))) : 0;
    memcpy(nla_payload(icmp), icmp_values, sizeof(icmp_values));

    nla_header* token = nla_reserve(skb, IPV6_LINK_ATTR_TOKEN, sizeof(in6_addr));
    if (!token)
        return -EMSGSIZE;
    {
        // addrconf_set_token changes the token under this lock; without it a half-written token
        // could be copied.
        spin_lock_guard g(&idev->lock);
        memcpy(nla_payload(token), &idev->token, sizeof(in6_addr));
    }
    if (nla_put_byte(skb, IPV6_LINK_ATTR_ADDR_GEN_MODE, u8(idev->conf.addr_gen_mode)) < 0)
        return -EMSGSIZE;
    return 0;
}

// -ENODATA tells the caller that the device has no IPv6 record, as opposed to a message that is
// too small.
int addrconf_fill_link_af(skbuff* skb, const net_device* dev, u32 ext_filter_mask)
{
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return -ENODATA;
    return addrconf_fill_link_block(skb, idev, ext_filter_mask) < 0 ? -EMSGSIZE : 0;
}

// An upper bound that ignores the filter mask. ADDRCONF_LINK_BLOCK_SIZE has to cover whatever
// addrconf_fill_link_block writes, so it must grow with new attributes.
size_t addrconf_link_af_size(const net_device* dev, u32 ext_filter_mask)
{
    return in6_dev_of(dev) ? ADDRCONF_LINK_BLOCK_SIZE : 0;
}

// Passes on a prefix from a router advertisement. The option's flag bits are translated one by
// one, so other bits of the option do not reach user space.
int addrconf_fill_prefix(skbuff* skb, int ifindex, const prefix_info_option* pinfo, u32 portid, u32 seq, int event,
                         u16 nlflags)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, event, sizeof(prefix_msg), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto* m = static_cast<prefix_msg*>(nlmsg_payload(nlh));
    *m = {};
    m->family = AF_INET6_FAMILY;
    m->ifindex = ifindex;
    m->option_type = pinfo->type;
    m->prefix_length = pinfo->prefix_length;
    if (pinfo->flags & PREFIX_OPT_ONLINK)
        m->flags |= PREFIX_MSG_ONLINK;
    if (pinfo->flags & PREFIX_OPT_AUTONOMOUS)
        m->flags |= PREFIX_MSG_AUTONOMOUS;
    // The option holds its lifetimes in network byte order; the message carries them in host
    // order.
    prefix_msg_cacheinfo ci;
    ci.preferred_time = be32_to_cpu(pinfo->preferred_lifetime);
    ci.valid_time = be32_to_cpu(pinfo->valid_lifetime);
    if (nla_put(skb, PREFIX_ATTR_ADDRESS, sizeof(in6_addr), &pinfo->prefix) < 0 ||
        nla_put(skb, PREFIX_ATTR_CACHEINFO, sizeof(ci), &ci) < 0) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

// Returns 0 and a pointer into `opt`, so the result lives only as long as the packet data. On any
// other return `out` is not written.
int addrconf_prefix_option_check(const u8* opt, int len, const prefix_info_option** out)
{
    // The length is checked before the cast, because the fields read below would otherwise lie
    // past the end of a short option.
    if (len < int(sizeof(prefix_info_option)))
        return PREFIX_OPT_SHORT;
    const auto* p = reinterpret_cast<const prefix_info_option*>(opt);
    const int type = ipv6_addr_type(&p->prefix);
    if (type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL))
        return PREFIX_OPT_NOT_GLOBAL;
    // Compared in host order. A preferred lifetime of 3600 with a valid one of 1800 is refused,
    // while equal values pass.
    if (be32_to_cpu(p->preferred_lifetime) > be32_to_cpu(p->valid_lifetime))
        return PREFIX_OPT_BAD_LIFETIME;
    *out = p;
    return 0;
}

void addrconf_if_inet6_show(seq_file* seq, const inet6_ifaddr* ifa)
{
    // Only the low eight flag bits are shown, so the higher flags do not appear in the file.
    seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifa->addr, ifa->owner->net_dev->ifindex, ifa->prefix_length,
               ifa->scope, u8(ifa->flags), ifa->owner->net_dev->name);
}

namespace {

// Entries are positional: each index is the attribute number. The minimum lengths matter because
// the request handlers copy whole addresses and cache information out of the payload without
// checking its size again.
const nla_policy_entry address_policy[IFA_ATTR_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(in6_addr)),  // IFA_ADDRESS
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(in6_addr)),  // IFA_LOCAL
    {},
    {},
    {},
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(inet_addr_cacheinfo)),  // IFA_CACHEINFO
    {},
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(u32)),  // IFA_ALL_FLAGS
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(u32)),  // IFA_METRIC
    nla_policy_of(NLA_KIND_S32),                    // IFA_NSID
};

// Combines the address generation with the device list's, so a change in either one between two
// parts of a dump gives another value.
u32 dump_generation(net_namespace* n)
{
    return u32(atomic_read(&n->ipv6.dev_addr_genid)) ^ n->dev_base_seq;
}

// One device's addresses from position *pos, in list order; -EMSGSIZE once the buffer is full.
int device_address_dump(inet6_dev* idev, skbuff* skb, nl_callback* cb, long* pos, const inet6_fill_args* args)
{
    long i = 0;
    int err = 0;
    rcu_read_lock();
    for (inet6_ifaddr* ifa : list_entries_rcu(&idev->addresses, &inet6_ifaddr::dev_link)) {
        if (i++ < *pos)
            continue;
        // Remembers where the message will start, since skb->len has moved past it by the time the
        // consistency check needs its header.
        const unsigned at = skb->len;
        err = addrconf_fill_address(skb, ifa, args);
        // `i` was already advanced for this address, hence the minus one: if the third address
        // does not fit, i is 3 and the next call resumes at position 2.
        if (err < 0) {
            *pos = i - 1;
            break;
        }
        nl_dump_check_consistent(cb, reinterpret_cast<nlmsg_header*>(skb->data + at));
    }
    rcu_read_unlock();
    // A finished device resets the position, so that the next one starts from its first address.
    if (err >= 0)
        *pos = 0;
    return err;
}

// A multicast or anycast membership as a message of `event`: prefix length 128, permanent,
// site scope when the address has it, infinite lifetimes and the record's time stamps.
int membership_fill(skbuff* skb, const in6_addr* addr, int attr, int ifindex, unsigned long created,
                    unsigned long updated, const inet6_fill_args* args)
{
    nlmsg_header* nlh = nlmsg_append(skb, args->portid, args->seq, args->event, sizeof(inet_addr_msg), args->flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* m = static_cast<inet_addr_msg*>(nlmsg_payload(nlh));
    m->family = AF_INET6_FAMILY;
    m->prefix_length = 128;
    m->flags = u8(IFA6_F_PERMANENT);
    m->scope = (ipv6_addr_scope(addr) & IPV6_ADDR_SITELOCAL) ? ADDRESS_SCOPE_SITE : 0;
    m->index = unsigned(ifindex);
    inet_addr_cacheinfo ci{};
    ci.preferred = ci.valid = INFINITY_LIFE_TIME;
    ci.created = rtnl_cacheinfo_stamp(created);
    ci.updated = rtnl_cacheinfo_stamp(updated);
    if ((args->netnsid >= 0 && nla_put_value<s32>(skb, IFA_NSID, args->netnsid) < 0) ||
        nla_put(skb, attr, sizeof(in6_addr), addr) < 0 || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci) < 0) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

// One device's multicast groups or anycast records from position *pos, in list order, as
// device_address_dump does for addresses.
int device_membership_dump(inet6_dev* idev, skbuff* skb, long* pos, const inet6_fill_args* args, bool anycast)
{
    long i = 0;
    int err = 0;
    // Both lists are walked with mc_lock held, through the filling of the messages, so nothing in
    // this loop may sleep.
    spin_lock_bh_guard g(&idev->mc_lock);
    if (anycast) {
        // The loop ends at the first record that does not fit. `i` has then counted that record,
        // so the saved position i - 1 points back at it.
        for (const ipv6_ac_record* a = idev->anycast_list; a && err >= 0; a = a->next) {
            if (i++ < *pos)
                continue;
            // An anycast record is reported with the interface of its route's first next hop, or
            // with index 1 when there is no route or no device.
            const net_device* rdev = a->route ? a->route->fib6_nh[0].nh_common.dev : nullptr;
            err = membership_fill(skb, &a->address, IFA_ANYCAST, rdev ? rdev->ifindex : 1, a->created, a->updated,
                                  args);
        }
    } else {
        for (const ipv6_mc_group* mc = idev->mc_list; mc && err >= 0; mc = mc->next) {
            if (i++ < *pos)
                continue;
            err = membership_fill(skb, &mc->address, IFA_MULTICAST, idev->net_dev->ifindex, mc->created, mc->updated,
                                  args);
        }
    }
    *pos = err < 0 ? i - 1 : 0;
    return err;
}

// Unicast addresses, multicast groups or anycast records, by the request's message type.
int device_dump(inet6_dev* idev, skbuff* skb, nl_callback* cb, long* pos, const inet6_fill_args* args)
{
    switch (cb->nlh->msg_type) {
    case RTM_GETMULTICAST:
        return device_membership_dump(idev, skb, pos, args, false);
    case RTM_GETANYCAST:
        return device_membership_dump(idev, skb, pos, args, true);
    default:
        return device_address_dump(idev, skb, cb, pos, args);
    }
}

// An address request is answered with RTM_NEWADDR messages; multicast and anycast requests are
// answered with their own request type.
int dump_event(const nlmsg_header* nlh)
{
    return nlh->msg_type == RTM_GETADDR ? RTM_NEWADDR : nlh->msg_type;
}

}  // namespace

// Serves the address, multicast and anycast dumps, told apart in device_dump by the message type.
// It is called repeatedly until it returns 0, and keeps its place between calls in cb->args.
int addrconf_rtm_dump(skbuff* skb, nl_callback* cb)
{
    const nlmsg_header* nlh = cb->nlh;
    net_namespace* n = sock_net(skb->sk);
    net_namespace* tgt = n;
    inet6_fill_args args = {nl_skb_cb(cb->skb)->portid, nlh->msg_seq, dump_event(nlh), NLM_F_MULTI, -1, 0};
    int err = 0;
    // Only a strict request has its header and attributes looked at. Otherwise the index stays 0
    // and the dump covers all devices of the socket's namespace.
    if (cb->strict_check) {
        nl_ext_ack* extack = cb->extack;
        if (nlmsg_payload_len(nlh) < int(sizeof(inet_addr_msg))) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid header for address dump request");
            return -EINVAL;
        }
        const auto* ifm = static_cast<const inet_addr_msg*>(nlmsg_payload(nlh));
        if (ifm->prefix_length || ifm->flags || ifm->scope) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for address dump request");
            return -EINVAL;
        }
        args.ifindex = int(ifm->index);
        if (args.ifindex) {
            // Marks both the closing answer and each address message, so that the reader knows the
            // index filter was honoured.
            cb->answer_flags |= NLM_F_FILTERED;
            args.flags |= NLM_F_FILTERED;
        }
        nla_header* tb[IFA_ATTR_MAX + 1] = {};
        err = __nla_parse(tb, IFA_ATTR_MAX, rtnl_attrs_after(nlh, sizeof(inet_addr_msg)),
                          rtnl_attrs_len(nlh, sizeof(inet_addr_msg)), address_policy, NLV_STRICT, extack);
        if (err < 0)
            return err;
        // The namespace id is the only attribute a dump accepts; any other that is present fails
        // the whole request.
        for (int i = 1; i <= IFA_ATTR_MAX; i++) {
            if (!tb[i])
                continue;
            if (i != IFA_NSID) {
                NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in dump request");
                return -EINVAL;
            }
            args.netnsid = nla_read_s32(tb[i]);
            net_namespace* t = rtnl_get_net_ns_capable(skb->sk, args.netnsid);
            if (IS_ERR(t)) {
                NL_SET_ERR_MSG(extack, "ipv6: Invalid target network namespace id");
                return int(PTR_ERR(t));
            }
            tgt = t;
        }
    }
    if (args.ifindex) {
        // args[0] is set once the device's addresses are all out.
        if (!cb->args[0]) {
            net_device* dev = __dev_get_by_index(tgt, args.ifindex);
            if (!dev) {
                err = -ENODEV;
            } else {
                if (inet6_dev* idev = in6_dev_of(dev)) {
                    // Taken before the device's list is walked, because device_address_dump checks
                    // each message's consistency against it.
                    cb->seq = dump_generation(tgt);
                    err = device_dump(idev, skb, cb, &cb->args[2], &args);
                }
                // On an error args[0] stays 0, so the next call enters this branch again and
                // continues from the position in args[2].
                if (err >= 0)
                    cb->args[0] = 1;
            }
        }
    } else {
        err = rtnl_dump_devices_by_index(
            tgt, cb, [tgt] { return dump_generation(tgt); },
            [&](net_device* dev, long* pos) {
                inet6_dev* idev = in6_dev_of(dev);
                // A device without an IPv6 record counts as done, not as an error, and the walk
                // goes on.
                return idev ? device_dump(idev, skb, cb, pos, &args) : 0;
            });
    }
    if (tgt != n)
        put_net(tgt);
    // A full buffer is the normal way for a pass to end: whatever was written is delivered first,
    // and the error is reported only when nothing was.
    if (skb->len)
        return int(skb->len);
    return err < 0 ? err : 0;
}

// Builds one link message with the IPv6 block nested in it. Any failure, whatever its cause, drops
// the whole message and returns -EMSGSIZE.
int addrconf_fill_link(skbuff* skb, inet6_dev* idev, u32 portid, u32 seq, int event, u16 nlflags)
{
    net_device* dev = idev->net_dev;
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, event, sizeof(rtnl_link_header), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto* h = static_cast<rtnl_link_header*>(nlmsg_payload(nlh));
    *h = {};
    h->family = AF_INET6_FAMILY;
    h->type = dev->type;
    h->index = dev->ifindex;
    h->flags = dev_get_flags(dev);
    // A device that is not started is reported as down, whatever state it last recorded.
    const u8 oper = netdev_started(dev) ? dev->operstate : u8(LINK_OPER_DOWN);
    int err = nla_put_text(skb, LINK_ATTR_NAME, dev->name);
    if (!err && dev->addr_len)
        err = nla_put(skb, LINK_ATTR_ADDRESS, dev->addr_len, dev->dev_addr);
    if (!err)
        err = nla_put_word(skb, LINK_ATTR_MTU, dev->mtu);
    // The lower link is named only when it differs from the device itself, as with a tunnel or a
    // stacked device.
    if (!err && dev->ifindex != dev_get_iflink(dev))
        err = nla_put_value<s32>(skb, LINK_ATTR_LINK, dev_get_iflink(dev));
    if (!err)
        err = nla_put_byte(skb, LINK_ATTR_OPER_STATE, oper);
    // After an earlier failure no nest is opened, and the null block leads to the common drop
    // below.
    nla_header* block = err ? nullptr : nla_nest_open(skb, LINK_ATTR_PROTOCOL_INFO);
    // The filter mask is 0 here, so the counters, token and generation mode are always part of
    // this message.
    if (!block || addrconf_fill_link_block(skb, idev, 0) < 0) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nla_nest_close(skb, block);
    nlmsg_finish(skb, nlh);
    return 0;
}

int addrconf_link_dump(skbuff* skb, nl_callback* cb)
{
    const nlmsg_header* nlh = cb->nlh;
    if (cb->strict_check) {
        nl_ext_ack* extack = cb->extack;
        if (nlmsg_payload_len(nlh) < int(sizeof(rtnl_link_header))) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid header for link dump request");
            return -EINVAL;
        }
        // In strict mode a link dump takes no attributes at all, so anything after the header is
        // refused.
        if (nlmsg_payload_len(nlh) > int(sizeof(rtnl_link_header))) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid data after header");
            return -EINVAL;
        }
        const auto* h = static_cast<const rtnl_link_header*>(nlmsg_payload(nlh));
        if (h->pad || h->type || h->flags || h->change || h->index) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for dump request");
            return -EINVAL;
        }
    }
    net_namespace* n = sock_net(skb->sk);
    const u32 portid = nl_skb_cb(cb->skb)->portid;
    // Held across the whole walk, so the device records read in the callback stay valid until
    // their messages are written.
    rcu_read_lock();
    // One message per device: the per-device position is not used.
    const int err = rtnl_dump_devices_by_index(
        n, cb, [n] { return n->dev_base_seq; },
        [&](net_device* dev, long*) {
            inet6_dev* idev = in6_dev_of(dev);
            return idev ? addrconf_fill_link(skb, idev, portid, nlh->msg_seq, RTM_NEWLINK, NLM_F_MULTI) : 0;
        });
    rcu_read_unlock();
    if (skb->len)
        return int(skb->len);
    return err < 0 ? err : 0;
}

// Tells the listeners of the interface group about a device. The caller gets no error: a failure
// is recorded on the group's sockets instead, so that listeners can learn they missed something.
void addrconf_link_announce(int event, inet6_dev* idev)
{
    net_namespace* n = netdev_namespace(idev->net_dev);
    skbuff* skb = alloc_skb(ADDRCONF_LINK_MSG_SIZE, GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(n, RTGROUP_IPV6_IFINFO, -ENOBUFS);
        return;
    }
    const int err = addrconf_fill_link(skb, idev, 0, 0, event, 0);
    if (err < 0) {
        // addrconf_fill_link fails only with -EMSGSIZE, which here means that
        // ADDRCONF_LINK_MSG_SIZE is too small for the attributes now written.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        rtnl_set_sk_err(n, RTGROUP_IPV6_IFINFO, err);
        return;
    }
    rtnl_notify(skb, n, 0, RTGROUP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
}

// ---- /proc/net/if_inet6 ----

namespace {

// Finds the entry at the saved place, a bucket and the number of this namespace's entries already
// shown in it. With offset 2 it passes over two matching entries and returns the third; past a
// bucket's end it goes on with the next bucket at offset 0.
inet6_ifaddr* if6_bucket_from(if6_walk_state* w)
{
    for (; w->bucket < int(IN6_ADDR_HSIZE); w->bucket++, w->offset = 0) {
        int skip = w->offset;
        for (inet6_ifaddr* ifa : hlist_entries_rcu(&addrconf_hash[w->bucket], &inet6_ifaddr::hash_link)) {
            // Tested before the skip count, so entries of other namespaces do not use up the
            // offset.
            if (netdev_namespace(ifa->owner->net_dev) != w->net)
                continue;
            if (skip-- > 0)
                continue;
            return ifa;
        }
    }
    return nullptr;
}

}  // namespace

void* if6_seq_start(seq_file* m, s64* pos)
{
    // Stays held until if6_seq_stop, which keeps the returned entry valid through show and next.
    // The sequence-file core calls stop even when start returns null, so the pair stays balanced.
    rcu_read_lock();
    auto* w = static_cast<if6_walk_state*>(m->private_);
    if (*pos == 0) {
        w->bucket = 0;
        w->offset = 0;
    }
    // A later read starts its bucket again and skips what the last one showed.
    return if6_bucket_from(w);
}

// Does not follow the current entry's link but counts it as shown and searches the bucket again
// from its head.
void* if6_seq_next(seq_file* m, void* v, s64* pos)
{
    auto* w = static_cast<if6_walk_state*>(m->private_);
    ++*pos;
    w->offset++;
    return if6_bucket_from(w);
}

void if6_seq_stop(seq_file*, void*)
{
    rcu_read_unlock();
}

int if6_seq_show(seq_file* m, void* v)
{
    addrconf_if_inet6_show(m, static_cast<const inet6_ifaddr*>(v));
    return 0;
}

const seq_operations if6_seq_ops = {
    .start = if6_seq_start,
    .stop = if6_seq_stop,
    .next = if6_seq_next,
    .show = if6_seq_show,
};

namespace {

int if6_proc_net_init(net_namespace* n)
{
    // A namespace made before the proc file system has no "net" directory to hold the file.
    if (!n->proc_net)
        return 0;
    // The size given here is the private area that the walk functions use as their if6_walk_state.
    if (!proc_create_net_data("if_inet6", 0444, n->proc_net, &if6_seq_ops, sizeof(if6_walk_state), nullptr))
        return -ENOMEM;
    return 0;
}

void if6_proc_net_exit(net_namespace* n)
{
    // Same test as in the init function: without the directory no file was made.
    if (n->proc_net)
        remove_proc_entry("if_inet6", n->proc_net);
}

pernet_ops if6_proc_pernet_ops = {
    .init = if6_proc_net_init,
    .exit = if6_proc_net_exit,
};

}  // namespace

int if6_proc_init()
{
    return register_pernet_subsys(&if6_proc_pernet_ops);
}

void if6_proc_exit()
{
    unregister_pernet_subsys(&if6_proc_pernet_ops);
}

namespace {

// Positional like address_policy: seven empty entries put the token at index 7 and the generation
// mode at 8. The lengths let the callers copy a full address and read one byte.
const nla_policy_entry link_block_policy[IPV6_LINK_ATTR_MAX + 1] = {
    {}, {}, {}, {}, {}, {}, {},
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(in6_addr)),  // token
    nla_policy_of(NLA_KIND_U8),                         // address generation mode
};

}  // namespace

// Checks a link request before addrconf_set_link_af applies it. `dev` may be null; a device that
// has no IPv6 record is refused with -EAFNOSUPPORT.
int addrconf_validate_link_af(const net_device* dev, const nla_header* attr)
{
    const inet6_dev* idev = dev ? in6_dev_of(dev) : nullptr;
    if (dev && !idev)
        return -EAFNOSUPPORT;
    nla_header* tb[IPV6_LINK_ATTR_MAX + 1] = {};
    int err = nla_parse_nest_liberal(tb, IPV6_LINK_ATTR_MAX, attr, link_block_policy, nullptr);
    if (err < 0)
        return err;
    // A block with neither of the two settable attributes is an error, not a request to change
    // nothing.
    if (!tb[IPV6_LINK_ATTR_TOKEN] && !tb[IPV6_LINK_ATTR_ADDR_GEN_MODE])
        return -EINVAL;
    if (tb[IPV6_LINK_ATTR_ADDR_GEN_MODE]) {
        const u8 mode = nla_read_u8(tb[IPV6_LINK_ATTR_ADDR_GEN_MODE]);
        if (mode > IPV6_ADDR_GEN_MODE_RANDOM)
            return -EINVAL;
        if (mode == IPV6_ADDR_GEN_MODE_STABLE_PRIVACY) {
            // A stable identifier needs a secret, on the device or as the default.
            const ipv6_dev_settings* dflt = dev ? netdev_namespace(dev)->ipv6.conf_default : nullptr;
            // With a null device both sources are absent, so the stable-privacy mode is refused in
            // that case.
            const bool secret = (idev && idev->conf.stable_secret.initialized) ||
                                (dflt && dflt->stable_secret.initialized);
            if (!secret)
                return -EINVAL;
        }
    }
    return 0;
}

namespace {

// A new interface token: bytes 8..15 kept; with a ready device a solicitation at once so that
// routers' prefixes come back with it, and the addresses the old token gave expire now.
int addrconf_set_token(inet6_dev* idev, const in6_addr* token)
{
    ASSERT_RTNL();
    net_device* dev = idev->net_dev;
    // A token only matters for addresses formed from router advertisements, so a device that does
    // not accept or solicit them refuses it.
    if ((dev->flags & (IFACE_LOOPBACK | IFACE_NOARP)) || !addrconf_accepts_ra(idev) ||
        idev->conf.router_solicitations == 0)
        return -EINVAL;
    {
        spin_lock_bh_guard g(&idev->lock);
        memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
    }
    in6_addr lladdr;
    // An all-zero token clears the setting: no solicitation is sent then, but the addresses made
    // from the old token still expire below.
    if (!ipv6_addr_any(token) && !idev->dead && (idev->state_flags & IF_READY) &&
        inet6_dev_first_linklocal(dev, &lladdr, IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC) == 0)
        addrconf_rs_start(idev, &lladdr);
    {
        spin_lock_bh_guard g(&idev->lock);
        for (inet6_ifaddr* ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
            if (!ifa->from_token)
                continue;
            spin_lock_guard a(&ifa->lock);
            // Both lifetimes must go to zero. lifetime_weigh skips a permanent address whose
            // preferred lifetime is infinite; with 0 and 0 any age reaches the limit, and the
            // address is removed.
            ifa->valid_lifetime = 0;
            ifa->preferred_lifetime = 0;
        }
    }
    addrconf_link_announce(RTM_NEWLINK, idev);
    // Runs after the locks above are released, because lifetime_weigh takes each address's lock
    // again. The expired addresses are gone when this returns, without waiting for the periodic
    // check.
    addrconf_lifetime_check();
    return 0;
}

}  // namespace

// Applies the token first, so a refused token leaves the generation mode unchanged as well.
int addrconf_set_link_af(net_device* dev, const nla_header* attr)
{
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return -EAFNOSUPPORT;
    nla_header* tb[IPV6_LINK_ATTR_MAX + 1] = {};
    if (nla_parse_nest_liberal(tb, IPV6_LINK_ATTR_MAX, attr, link_block_policy, nullptr) < 0)
        return -EINVAL;
    if (tb[IPV6_LINK_ATTR_TOKEN]) {
        in6_addr token;
        memcpy(&token, nla_payload(tb[IPV6_LINK_ATTR_TOKEN]), sizeof(token));
        const int err = addrconf_set_token(idev, &token);
        if (err < 0)
            return err;
    }
    // Stored as given: the range and the need for a secret are checked in
    // addrconf_validate_link_af, which has to run before.
    if (tb[IPV6_LINK_ATTR_ADDR_GEN_MODE])
        idev->conf.addr_gen_mode = nla_read_u8(tb[IPV6_LINK_ATTR_ADDR_GEN_MODE]);
    return 0;
}

// Splits requested lifetimes into what the address stores and what its prefix route gets. Valid
// 3600 with preferred 0 gives a deprecated address and a route expiry of 360000 clock units; an
// infinite valid lifetime gives a permanent address and a route that does not expire.
int addrconf_user_lifetimes(u32 valid, u32 preferred, user_lifetimes* out)
{
    // An infinite preferred lifetime is the largest u32, so this test also refuses it next to a
    // finite valid one.
    if (valid == 0 || preferred > valid)
        return -EINVAL;
    *out = {};
    if (valid == INFINITY_LIFE_TIME) {
        out->flags |= IFA6_F_PERMANENT;
        out->valid = valid;
    } else {
        out->valid = addrconf_lifetime_cap(valid);
        out->route_expires = true;
        out->route_clock = addrconf_lifetime_clock(valid);
    }
    // The cap leaves infinity alone and lowers larger finite values to 8589934 seconds, so a
    // preferred lifetime stays no greater than the valid one.
    out->preferred = addrconf_lifetime_cap(preferred);
    if (preferred == 0)
        out->flags |= IFA6_F_DEPRECATED;
    return 0;
}

// ---- address requests ----

namespace {

constexpr int ADDRESS_REQUEST_MIN = int(sizeof(nlmsg_header) + sizeof(inet_addr_msg));

net_namespace* request_net(skbuff* skb) { return sock_net(nl_skb_cb(skb)->sk); }

// Returns null exactly when `*err` is negative; otherwise `tb` points into the request message and
// is valid only as long as that message.
const inet_addr_msg* address_request(const nlmsg_header* nlh, nla_header** tb, nl_ext_ack* extack, int* err)
{
    if (int(nlh->msg_len) < ADDRESS_REQUEST_MIN) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        *err = -EINVAL;
        return nullptr;
    }
    *err = __nla_parse(tb, IFA_ATTR_MAX, rtnl_attrs_after(nlh, sizeof(inet_addr_msg)),
                       rtnl_attrs_len(nlh, sizeof(inet_addr_msg)), address_policy, NLV_DEPRECATED, extack);
    return *err < 0 ? nullptr : static_cast<const inet_addr_msg*>(nlmsg_payload(nlh));
}

// Addresses flagged for it join their multicast group through the namespace's auto-join
// socket, so that the membership lives as long as the address and not as a process's socket.
int addrconf_autojoin_config(sock* sk, bool join, const in6_addr* addr, int ifindex)
{
    if (!sk)
        return -EOPNOTSUPP;
    // The auto-join socket is shared by the namespace, so joins and drops take its lock to keep
    // its membership list consistent.
    lock_sock(sk);
    const int err = join ? ipv6_sock_mc_join(sk, ifindex, addr) : ipv6_sock_mc_drop(sk, ifindex, addr);
    release_sock(sk);
    return err;
}

void temporaries_refresh(inet6_ifaddr* ifa, u32 valid, u32 preferred, bool create)
{
    addrconf_temp_addresses_refresh(ifa->owner, ifa, valid, preferred, create, jiffies);
}

// Changes an existing address in place, with RTNL held throughout. The order is: old peer route
// removed, fields changed under the address's lock, change announced, prefix routes adjusted to
// the new flags, then temporary addresses and the lifetime check.
int address_modify(inet6_ifaddr* ifa, const ifa6_user_request* req, nl_ext_ack* extack)
{
    ASSERT_RTNL();
    if (req->valid_lft == 0 || req->preferred_lft > req->valid_lft)
        return -EINVAL;
    // Temporary addresses are derived from a public /64 address, so neither a temporary address
    // nor another prefix length can manage them.
    if ((req->ifa_flags & IFA6_F_MANAGETEMPADDR) &&
        ((ifa->flags & IFA6_F_TEMPORARY) || ifa->prefix_length != 64))
        return -EINVAL;
    u32 flags = req->ifa_flags;
    // Optimistic only makes sense while duplicate detection is still open: it is dropped once the
    // address is no longer tentative or detection has failed.
    if (!(ifa->flags & IFA6_F_TENTATIVE) || (ifa->flags & IFA6_F_DADFAILED))
        flags &= ~IFA6_F_OPTIMISTIC;
    user_lifetimes lt;
    int err = addrconf_user_lifetimes(req->valid_lft, req->preferred_lft, &lt);
    if (err)
        return err;
    flags |= lt.flags;
    const u32 route_flags = lt.route_expires ? RTF_EXPIRES : 0;

    const bool new_peer = req->peer_pfx && !ipv6_addr_any(req->peer_pfx) && !ipv6_addr_equal(req->peer_pfx, &ifa->peer);
    // Must come before the peer is overwritten below, as the cleanup finds the old peer's route
    // through the address record.
    if (new_peer && !ipv6_addr_any(&ifa->peer))
        addrconf_prefix_route_cleanup(ifa, 0, true, true);

    bool was_managetemp, had_prefix_route;
    {
        spin_lock_guard g(&ifa->lock);
        was_managetemp = ifa->flags & IFA6_F_MANAGETEMPADDR;
        // Read before the flags change, since it describes the old state. An address that had a
        // finite lifetime gives false even if it has a route, and then takes the add path below.
        had_prefix_route = (ifa->flags & IFA6_F_PERMANENT) && !(ifa->flags & IFA6_F_NOPREFIXROUTE);
        // Clears the flags that a request or its lifetimes decide, so that leaving one out
        // switches it off. Others, such as tentative and temporary, survive the change.
        ifa->flags &= ~(IFA6_F_DEPRECATED | IFA6_F_PERMANENT | IFA6_F_NODAD | IFA6_F_HOMEADDRESS |
                        IFA6_F_MANAGETEMPADDR | IFA6_F_NOPREFIXROUTE);
        ifa->flags |= flags;
        addrconf_source_state_changed(ifa->owner);
        // The new lifetimes count from now; with the old time stamp the time already passed would
        // be deducted from them.
        ifa->updated = jiffies;
        ifa->valid_lifetime = lt.valid;
        ifa->preferred_lifetime = lt.preferred;
        // A priority of 0 means that the request gave none, and the current one is kept.
        if (req->rt_priority && req->rt_priority != ifa->route_priority)
            ifa->route_priority = req->rt_priority;
        if (new_peer)
            ifa->peer = *req->peer_pfx;
    }
    if (!(ifa->flags & IFA6_F_TENTATIVE))
        inet6_ifaddr_announce(0, ifa);

    net_device* dev = ifa->owner->net_dev;
    const bool has_peer = !ipv6_addr_any(&ifa->peer);
    if (!(flags & IFA6_F_NOPREFIXROUTE)) {
        // A route that should exist is modified, and added only when the modification finds none.
        // Without a former route the add is tried at once.
        if (!had_prefix_route || addrconf_prefix_route_modify(ifa, lt.route_clock, route_flags, false) == -ENOENT)
            addrconf_prefix_route_add(&ifa->addr, int(ifa->prefix_length), ifa->route_priority, dev, lt.route_clock,
                                      route_flags, GFP_KERNEL);
        if (has_peer &&
            (!had_prefix_route || addrconf_prefix_route_modify(ifa, lt.route_clock, route_flags, true) == -ENOENT))
            addrconf_prefix_route_add(&ifa->peer, int(ifa->prefix_length), ifa->route_priority, dev, lt.route_clock,
                                      route_flags, GFP_KERNEL);
    } else if (had_prefix_route) {
        unsigned long expiry;
        // The address no longer wants a prefix route, but another address may share it. The action
        // decides whether the route stays, is removed or gets an expiry, and `expiry` is passed on
        // for the last case.
        const prefix_route_fate fate = addrconf_prefix_route_cleanup_action(ifa, &expiry);
        if (fate != prefix_route_fate::keep)
            addrconf_prefix_route_cleanup(ifa, expiry, fate == prefix_route_fate::remove, false);
    }
    const bool managetemp = flags & IFA6_F_MANAGETEMPADDR;
    if (was_managetemp || managetemp) {
        // Giving up the flag refreshes the temporary addresses with zero lifetimes. Otherwise they
        // follow the new lifetimes, and one is created only when the flag is newly set.
        if (was_managetemp && !managetemp)
            temporaries_refresh(ifa, 0, 0, false);
        else
            temporaries_refresh(ifa, lt.valid, lt.preferred, !was_managetemp);
    }
    addrconf_lifetime_check();
    (void)extack;
    return 0;
}

}  // namespace

// Adds an address for both netlink and the ioctl, with RTNL held. The address is created first,
// then gets its prefix route, and only then starts duplicate detection.
int addrconf_user_add(net_namespace* n, int ifindex, const ifa6_user_request* req, nl_ext_ack* extack)
{
    ASSERT_RTNL();
    if (req->plen > 128 || req->valid_lft == 0 || req->preferred_lft > req->valid_lft)
        return -EINVAL;
    if ((req->ifa_flags & IFA6_F_MANAGETEMPADDR) && req->plen != 64)
        return -EINVAL;
    net_device* dev = __dev_get_by_index(n, ifindex);
    if (!dev)
        return -ENODEV;
    inet6_dev* idev = addrconf_dev_prepare(dev);
    if (IS_ERR(idev))
        return int(PTR_ERR(idev));
    // Joined before the address exists, so that a failed join stops the request with nothing to
    // undo. If the creation fails later, the join is reversed there.
    if (req->ifa_flags & IFA6_F_MCAUTOJOIN) {
        const int err = addrconf_autojoin_config(n->ipv6.mld_autojoin_sk, true, req->pfx, ifindex);
        if (err < 0)
            return err;
    }
    user_lifetimes lt;
    // The checks at the top already refuse the values this call would reject, so no joined group
    // is left behind here.
    int err = addrconf_user_lifetimes(req->valid_lft, req->preferred_lft, &lt);
    if (err)
        return err;
    const u32 route_flags = lt.route_expires ? RTF_EXPIRES : 0;
    ifa6_config cfg = {
        .pfx = req->pfx,
        .plen = req->plen,
        .peer_pfx = req->peer_pfx,
        .rt_priority = req->rt_priority,
        .ifa_flags = req->ifa_flags | lt.flags,
        .preferred_lft = lt.preferred,
        .valid_lft = lt.valid,
        .scope = u16(ipv6_addr_type(req->pfx) & IPV6_ADDR_SCOPE_MASK),
    };
    inet6_ifaddr* ifa = inet6_ifaddr_create(idev, &cfg, true, extack);
    if (IS_ERR(ifa)) {
        if (req->ifa_flags & IFA6_F_MCAUTOJOIN)
            (void)addrconf_autojoin_config(n->ipv6.mld_autojoin_sk, false, req->pfx, ifindex);
        return int(PTR_ERR(ifa));
    }
    addrconf_dad_work_init(ifa);
    if (!(cfg.ifa_flags & IFA6_F_NOPREFIXROUTE))
        addrconf_prefix_route_add(&ifa->addr, int(req->plen), ifa->route_priority, dev, lt.route_clock, route_flags,
                                  GFP_KERNEL);
    // Addresses that are optimistic or skip duplicate detection are not announced at this point.
    if (!(ifa->flags & (IFA6_F_OPTIMISTIC | IFA6_F_NODAD)))
        inet6_ifaddr_announce(0, ifa);
    addrconf_dad_launch(ifa);
    if (cfg.ifa_flags & IFA6_F_MANAGETEMPADDR)
        temporaries_refresh(ifa, lt.valid, lt.preferred, true);
    // Gives up the reference obtained from the creation; `ifa` must not be used after this.
    inet6_ifaddr_drop_ref(ifa);
    addrconf_lifetime_check();
    return 0;
}

// Finds the address by value and prefix length together: deleting 2001:db8::1/128 when it was
// added as a /64 gives -EADDRNOTAVAIL.
int addrconf_user_delete(net_namespace* n, int ifindex, u32 ifa_flags, const in6_addr* pfx, unsigned plen)
{
    ASSERT_RTNL();
    if (plen > 128)
        return -EINVAL;
    net_device* dev = __dev_get_by_index(n, ifindex);
    if (!dev)
        return -ENODEV;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return -ENXIO;
    inet6_ifaddr* found = nullptr;
    {
        spin_lock_guard g(&idev->lock);
        for (inet6_ifaddr* ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
            if (ifa->prefix_length == plen && ipv6_addr_equal(pfx, &ifa->addr)) {
                // The reference keeps the address alive once the list lock is released, since the
                // steps below run without that lock.
                inet6_ifaddr_hold_ref(ifa);
                found = ifa;
                break;
            }
        }
    }
    if (!found)
        return -EADDRNOTAVAIL;
    // Done while the public address still exists: its temporary addresses are refreshed with zero
    // lifetimes before it goes.
    if (!(found->flags & IFA6_F_TEMPORARY) && (ifa_flags & IFA6_F_MANAGETEMPADDR))
        temporaries_refresh(found, 0, 0, false);
    // Consumes the reference taken in the search, so there is no drop here and `found` must not be
    // used afterwards.
    inet6_ifaddr_delete(found);
    addrconf_lifetime_check();
    // The result is ignored, so a multicast address that was added without auto-join is deleted
    // all the same.
    if (ipv6_addr_is_multicast(pfx))
        (void)addrconf_autojoin_config(n->ipv6.mld_autojoin_sk, false, pfx, ifindex);
    return 0;
}

int addrconf_rtm_newaddr(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    ASSERT_RTNL();
    net_namespace* n = request_net(skb);
    nla_header* tb[IFA_ATTR_MAX + 1] = {};
    int err;
    const inet_addr_msg* ifm = address_request(nlh, tb, extack, &err);
    if (!ifm)
        return err;
    in6_addr addr, peer;
    err = addrconf_request_address(tb[IFA_ADDRESS], tb[IFA_LOCAL], &addr, &peer);
    if (err)
        return err;
    // Infinite lifetimes are the default, and without cache information the address becomes
    // permanent.
    ifa6_user_request req = {
        .pfx = &addr,
        .plen = ifm->prefix_length,
        .peer_pfx = ipv6_addr_any(&peer) ? nullptr : &peer,
        .rt_priority = tb[IFA_METRIC] ? nla_read_u32(tb[IFA_METRIC]) : 0,
        .ifa_flags = 0,
        .preferred_lft = INFINITY_LIFE_TIME,
        .valid_lft = INFINITY_LIFE_TIME,
    };
    if (tb[IFA_CACHEINFO]) {
        inet_addr_cacheinfo ci;
        // Copied out because the attribute's payload need not be aligned for the structure.
        memcpy(&ci, nla_payload(tb[IFA_CACHEINFO]), sizeof(ci));
        req.valid_lft = ci.valid;
        req.preferred_lft = ci.preferred;
    }
    net_device* dev = __dev_get_by_index(n, int(ifm->index));
    if (!dev)
        return -ENODEV;
    // The 32-bit attribute replaces the header's flags when present; the two are not combined.
    req.ifa_flags = addrconf_request_flags(tb[IFA_ALL_FLAGS] ? nla_read_u32(tb[IFA_ALL_FLAGS]) : ifm->flags);
    // Called only to make sure the device has a record; the pointer itself is not used further.
    inet6_dev* idev = inet6_dev_find_or_create(dev);
    if (IS_ERR(idev))
        return int(PTR_ERR(idev));
    inet6_ifaddr* ifa = inet6_ifaddr_lookup(n, &addr, dev, 1);
    if (!ifa)
        return addrconf_user_add(n, int(ifm->index), &req, extack);
    // An existing address is changed only with the replace flag and without the exclusive one. A
    // request with just the create flag gets -EEXIST.
    if ((nlh->msg_flags & NLM_F_EXCL) || !(nlh->msg_flags & NLM_F_REPLACE))
        err = -EEXIST;
    else
        err = address_modify(ifa, &req, extack);
    inet6_ifaddr_drop_ref(ifa);
    return err;
}

int addrconf_rtm_deladdr(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    ASSERT_RTNL();
    net_namespace* n = request_net(skb);
    nla_header* tb[IFA_ATTR_MAX + 1] = {};
    int err;
    const inet_addr_msg* ifm = address_request(nlh, tb, extack, &err);
    if (!ifm)
        return err;
    in6_addr addr, peer;
    err = addrconf_request_address(tb[IFA_ADDRESS], tb[IFA_LOCAL], &addr, &peer);
    if (err)
        return err;
    // Manage-temporary is the only flag that matters for a deletion; the others are masked away.
    const u32 flags = (tb[IFA_ALL_FLAGS] ? nla_read_u32(tb[IFA_ALL_FLAGS]) : ifm->flags) & IFA6_F_MANAGETEMPADDR;
    return addrconf_user_delete(n, int(ifm->index), flags, &addr, ifm->prefix_length);
}

// Answers with a single address. Unlike the add and delete handlers it does not rely on RTNL,
// using RCU and a reference on the address instead.
int addrconf_rtm_getaddr(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = request_net(skb);
    if (int(nlh->msg_len) < ADDRESS_REQUEST_MIN) {
        NL_SET_ERR_MSG(extack, "ipv6: Invalid header for get address request");
        return -EINVAL;
    }
    const auto* ifm = static_cast<const inet_addr_msg*>(nlmsg_payload(nlh));
    nla_header* tb[IFA_ATTR_MAX + 1] = {};
    // A request without a socket in its control block is treated as not strict.
    const bool strict = nl_skb_cb(skb)->sk && netlink_strict_get_check(skb);
    if (strict) {
        if (ifm->prefix_length || ifm->flags || ifm->scope) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for get address request");
            return -EINVAL;
        }
    }
    int err = __nla_parse(tb, IFA_ATTR_MAX, rtnl_attrs_after(nlh, sizeof(inet_addr_msg)),
                          rtnl_attrs_len(nlh, sizeof(inet_addr_msg)), address_policy,
                          strict ? NLV_STRICT : NLV_DEPRECATED, extack);
    if (err < 0)
        return err;
    if (strict)
        for (int i = 0; i <= IFA_ATTR_MAX; i++)
            if (tb[i] && i != IFA_ADDRESS && i != IFA_LOCAL && i != IFA_NSID) {
                NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in get address request");
                return -EINVAL;
            }
    // The netnsid starts at -1, so addrconf_fill_address leaves the namespace id out unless the
    // request named one.
    inet6_fill_args args = {nl_skb_cb(skb)->portid, nlh->msg_seq, RTM_NEWADDR, 0, -1, 0};
    net_namespace* target = n;
    if (tb[IFA_NSID]) {
        args.netnsid = nla_read_s32(tb[IFA_NSID]);
        target = rtnl_get_net_ns_capable(nl_skb_cb(skb)->sk, args.netnsid);
        if (IS_ERR(target))
            return int(PTR_ERR(target));
    }
    in6_addr addr, peer;
    err = addrconf_request_address(tb[IFA_ADDRESS], tb[IFA_LOCAL], &addr, &peer);
    if (err)
        goto out;
    {
        // Covers the device pointer, which has no reference of its own, until the lookup is done.
        // The address found carries a reference and may be used after the unlock.
        rcu_read_lock();
        net_device* dev = ifm->index ? dev_get_by_index_rcu(target, int(ifm->index)) : nullptr;
        // Without an index `dev` is null and the address is looked up without naming a device.
        inet6_ifaddr* ifa = inet6_ifaddr_lookup(target, &addr, dev, 1);
        rcu_read_unlock();
        if (!ifa) {
            err = -EADDRNOTAVAIL;
            goto out;
        }
        skbuff* reply = alloc_skb(ADDRCONF_ADDRESS_MSG_SIZE, GFP_KERNEL);
        if (!reply) {
            inet6_ifaddr_drop_ref(ifa);
            err = -ENOBUFS;
            goto out;
        }
        err = addrconf_fill_address(reply, ifa, &args);
        inet6_ifaddr_drop_ref(ifa);
        if (err < 0) {
            // The buffer was sized for one address message, so running out of room means that
            // ADDRCONF_ADDRESS_MSG_SIZE no longer fits its attributes.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(reply);
            goto out;
        }
        err = rtnl_unicast(reply, target, nl_skb_cb(skb)->portid);
    }
out:
    if (target != n)
        put_net(target);
    return err;
}

// ---- the address ioctls ----

namespace {

// The capability is checked in the namespace's own user namespace, and before any user memory is
// read.
int ioctl_request(net_namespace* n, void* arg, in6_address_request* r)
{
    if (!ns_capable(n->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (user_copy_in(r, static_cast<const void __user*>(arg), sizeof(*r)))
        return -EFAULT;
    return 0;
}

}  // namespace

int addrconf_ioctl_add(net_namespace* n, void* arg)
{
    in6_address_request r;
    int err = ioctl_request(n, arg, &r);
    if (err)
        return err;
    in6_addr addr;
    memcpy(addr.s6_addr, r.address, 16);
    const ifa6_user_request req = {
        .pfx = &addr,
        .plen = r.prefix_length,
        .peer_pfx = nullptr,
        .rt_priority = 0,
        .ifa_flags = IFA6_F_PERMANENT,
        .preferred_lft = INFINITY_LIFE_TIME,
        .valid_lft = INFINITY_LIFE_TIME,
    };
    // The request was copied in beforehand, so a page fault on user memory does not happen with
    // RTNL held in this path.
    rtnl_lock();
    err = addrconf_user_add(n, r.ifindex, &req, nullptr);
    rtnl_unlock();
    return err;
}

int addrconf_ioctl_delete(net_namespace* n, void* arg)
{
    in6_address_request r;
    int err = ioctl_request(n, arg, &r);
    if (err)
        return err;
    in6_addr addr;
    memcpy(addr.s6_addr, r.address, 16);
    rtnl_lock();
    // No flags are passed, so the ioctl does not refresh the temporary addresses of the one it
    // deletes.
    err = addrconf_user_delete(n, r.ifindex, 0, &addr, r.prefix_length);
    rtnl_unlock();
    return err;
}

namespace {

// What the set-destination request asks of a tunnel device (its "add tunnel" request): an
// IPv6-in-IPv4 tunnel to the IPv4 address the IPv4-compatible peer carries.
struct tunnel_peer_params {
    char name[NETIF_NAME_SIZE];  // the new device's, filled in by the driver
    int link;
    u16 in_flags;
    u16 out_flags;
    u32 in_key;
    u32 out_key;
    // From here to daddr the fields lie as in an IPv4 header without options: 1+1+2+2+2+1+1+2+4+4
    // = 20 bytes. The structure goes to the driver by pointer, so its layout has to match what the
    // driver reads.
    u8 version_ihl;  // version 4, header length 5
    u8 tos;
    u16 tot_len;
    u16 id;
    u16 frag_off;
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 saddr;
    u32 daddr;
};

constexpr unsigned NETIOC_ADD_TUNNEL = NETIOC_DRIVER_PRIVATE + 1;

}  // namespace

// Has the tunnel driver create a device for the given peer, then finds that device by the name the
// driver wrote back and opens it. RTNL is held from the lookup to the opening, so the device
// cannot disappear in between.
int addrconf_ioctl_set_tunnel_peer(net_namespace* n, void* arg)
{
    if (!ns_capable(n->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    in6_address_request r;
    int err;
    rtnl_lock();
    if (user_copy_in(&r, static_cast<const void __user*>(arg), sizeof(r))) {
        err = -EFAULT;
        goto out;
    }
    {
        net_device* dev = __dev_get_by_index(n, r.ifindex);
        // Only an IPv6-in-IPv4 tunnel device has a destination to set.
        if (!dev || dev->type != HWTYPE_SIT) {
            err = -ENODEV;
            goto out;
        }
        in6_addr peer;
        memcpy(peer.s6_addr, r.address, 16);
        // The IPv4 endpoint is taken from the address itself, so only an IPv4-compatible one will
        // do, such as ::192.0.2.1.
        if (!(ipv6_addr_type(&peer) & IPV6_ADDR_COMPATV4)) {
            err = -EADDRNOTAVAIL;
            goto out;
        }
        tunnel_peer_params p{};
        memcpy(&p.daddr, &peer.s6_addr[12], 4);
        p.saddr = 0;
        p.version_ihl = 0x45;
        p.protocol = IPPROTO_IPV6;
        p.ttl = 64;
        const netdev_driver_ops* ops = dev->ops;
        if (!ops || !ops->do_ioctl) {
            err = -EOPNOTSUPP;
            goto out;
        }
        netif_request ifr{};
        // The request names the existing device it is sent to; the new device's name comes back in
        // `p`.
        memcpy(ifr.name, dev->name, NETIF_NAME_SIZE);
        ifr.u.data = &p;
        err = ops->do_ioctl(dev, &ifr, int(NETIOC_ADD_TUNNEL));
        if (err)
            goto out;
        // Terminates the name even if the driver filled the whole field, because the lookup reads
        // it as a string.
        p.name[NETIF_NAME_SIZE - 1] = 0;
        net_device* tunnel = __dev_get_by_name(n, p.name);
        // The driver may report success without a device of that name being found; that gives
        // -ENOBUFS.
        err = tunnel ? dev_open(tunnel, nullptr) : -ENOBUFS;
    }
out:
    rtnl_unlock();
    return err;
}

// Each registration runs only if the ones before it succeeded, and the first error is returned.
// Add and delete are registered without the unlocked flag because their handlers assert RTNL.
int addrconf_netlink_start_up()
{
    int err = rtnl_register_module(nullptr, AF_INET6_FAMILY, RTM_GETADDR, addrconf_rtm_getaddr, addrconf_rtm_dump,
                                   RTNL_HANDLER_UNLOCKED);
    if (!err)
        err = rtnl_register_module(nullptr, AF_INET6_FAMILY, RTM_NEWADDR, addrconf_rtm_newaddr, nullptr, 0);
    if (!err)
        err = rtnl_register_module(nullptr, AF_INET6_FAMILY, RTM_DELADDR, addrconf_rtm_deladdr, nullptr, 0);
    if (!err)
        err = rtnl_register_module(nullptr, AF_INET6_FAMILY, RTM_GETLINK, nullptr, addrconf_link_dump, 0);
    if (!err)
        err = rtnl_register_module(nullptr, AF_INET6_FAMILY, RTM_GETMULTICAST, nullptr, addrconf_rtm_dump,
                                   RTNL_HANDLER_UNLOCKED);
    if (!err)
        err = rtnl_register_module(nullptr, AF_INET6_FAMILY, RTM_GETANYCAST, nullptr, addrconf_rtm_dump,
                                   RTNL_HANDLER_UNLOCKED);
    if (err)
        rtnl_unregister(AF_INET6_FAMILY, RTM_GETADDR);
    return err;
}

void addrconf_netlink_shut_down()
{
    rtnl_unregister(AF_INET6_FAMILY, RTM_GETANYCAST);
    rtnl_unregister(AF_INET6_FAMILY, RTM_GETMULTICAST);
    rtnl_unregister(AF_INET6_FAMILY, RTM_DELADDR);
    rtnl_unregister(AF_INET6_FAMILY, RTM_NEWADDR);
    rtnl_unregister(AF_INET6_FAMILY, RTM_GETLINK);
    rtnl_unregister(AF_INET6_FAMILY, RTM_GETADDR);
}

}  // namespace varnu

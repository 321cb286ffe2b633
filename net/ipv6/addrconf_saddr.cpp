// Source-address selection: the candidate addresses of the output device, or of every device
// of the namespace, ranked rule by rule (same address, scope, preferred, output interface,
// label, privacy, ORCHID, longest match) against a best-so-far record. Runs under RCU and
// keeps all of its state on the caller's stack.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <varnu/errno.h>
#include <varnu/list.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>

namespace varnu {

namespace {

// Finds a source address by pairwise contest. ipv6_dev_get_saddr describes the destination once,
// decides which devices count and passes them to saddr_scan_device, which fills the spare one of
// two score slots with a candidate and plays it against the other slot. saddr_rule_score computes
// a rule on first use and replays it afterwards, so rules must be asked for in rising order from
// 0. The enum values are both the priority, lowest first, and the bit positions in the satisfied
// mask.
enum saddr_rule : int {
    RULE_INIT = 0,
    RULE_LOCAL = 1,
    RULE_SCOPE = 2,
    RULE_PREFERRED = 3,
    RULE_OIF = 4,
    RULE_LABEL = 5,
    RULE_PRIVACY = 6,
    RULE_ORCHID = 7,
    RULE_PREFIX = 8,
    RULE_COUNT = 9,
};

struct saddr_dst {
    const in6_addr* addr;
    int ifindex;
    int scope;
    u32 label;
    unsigned prefs;
};

struct saddr_score {
    int rule;  // the last rule evaluated; -1 none
    int addr_type;
    // Borrowed from the device's list, so it may be followed only inside the RCU section that
    // found it.
    inet6_ifaddr* ifa;
    u32 satisfied;  // one bit per rule with a non-zero result
    int scope_distance;
    int matched_length;
};

bool in_orchid(const in6_addr* a)
{
    // 2001:10::/28
    return a->s6_addr[0] == 0x20 && a->s6_addr[1] == 0x01 && a->s6_addr[2] == 0x00 && (a->s6_addr[3] & 0xf0) == 0x10;
}

int saddr_rule_score(net_namespace* n, saddr_score* s, const saddr_dst* d, int i)
{
    // Rules up to s->rule are already computed for this address. A record that won at rule 4
    // replays 0 to 4 against the next candidate and computes 5 only if they tie that far. Scope
    // and prefix results are numbers, not yes or no, so they come from their own fields.
    if (i <= s->rule) {
        if (i == RULE_SCOPE)
            return s->scope_distance;
        if (i == RULE_PREFIX)
            return s->matched_length;
        return (s->satisfied >> i) & 1;
    }
    int ret = 0;
    switch (i) {
    // The empty starting record scores 0 here and a real candidate 1, so the contest ends before a
    // later rule follows a null ifa.
    case RULE_INIT:
        ret = s->ifa != nullptr;
        break;
    case RULE_LOCAL:
        ret = ipv6_addr_equal(&s->ifa->addr, d->addr);
        break;
    case RULE_SCOPE: {
        const int scope = ipv6_addr_src_scope(&s->ifa->addr);
        // The smallest sufficient scope wins, and a too small one ranks below it. For a
        // destination of scope 5, candidates of scope 5, 14 and 2 score -5, -14 and -126.
        ret = scope >= d->scope ? -scope : scope - 128;
        s->scope_distance = ret;
        break;
    }
    case RULE_PREFERRED:
        ret = (s->addr_type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATV4)) ||
              !(s->ifa->flags & (IFA6_F_DEPRECATED | IFA6_F_OPTIMISTIC));
        break;
    case RULE_OIF:
        // With no output device given, every candidate passes and the rule decides nothing.
        ret = !d->ifindex || d->ifindex == s->ifa->owner->net_dev->ifindex;
        break;
    case RULE_LABEL:
        ret = addrlabel_lookup(n, &s->ifa->addr, s->addr_type, s->ifa->owner->net_dev->ifindex) == d->label;
        break;
    case RULE_PRIVACY: {
        bool prefer_temp;
        // An explicit preference of the caller overrides the setting of the candidate's own
        // device; if both bits are set, temporary wins.
        if (d->prefs & (ADDR_PREFER_TEMPORARY | ADDR_PREFER_PUBLIC))
            prefer_temp = d->prefs & ADDR_PREFER_TEMPORARY;
        else
            prefer_temp = s->ifa->owner->conf.use_tempaddr >= 2;
        // True when the address kind agrees with the wish: a public address gives 1 ^ 1 = 0 if
        // temporary is preferred and 1 ^ 0 = 1 if not.
        ret = !(s->ifa->flags & IFA6_F_TEMPORARY) ^ prefer_temp;
        break;
    }
    case RULE_ORCHID:
        ret = in_orchid(&s->ifa->addr) == in_orchid(d->addr);
        break;
    case RULE_PREFIX: {
        int len = ipv6_addr_diff(&s->ifa->addr, d->addr);
        // Bits beyond the candidate's prefix do not count: 70 common bits under a /64 score 64.
        if (len > int(s->ifa->prefix_length))
            len = int(s->ifa->prefix_length);
        s->matched_length = len;
        ret = len;
        break;
    }
    default:
        ret = 0;
        break;
    }
    if (ret)
        s->satisfied |= 1u << i;
    s->rule = i;
    return ret;
}

// Ranks the device's usable addresses against scores[best]; the index of the best record.
int saddr_scan_device(net_namespace* n, const saddr_dst* d, inet6_dev* idev, saddr_score* scores, int best)
{
    for (inet6_ifaddr* ifa : list_entries_rcu(&idev->addresses, &inet6_ifaddr::dev_link)) {
        // A tentative address is skipped unless it is also optimistic; RULE_PREFERRED then ranks
        // it behind preferred ones.
        if ((ifa->flags & IFA6_F_TENTATIVE) && !(ifa->flags & IFA6_F_OPTIMISTIC))
            continue;
        // The slot that is not best is free to overwrite, even if this address is skipped below.
        saddr_score* cur = &scores[1 - best];
        cur->ifa = ifa;
        cur->addr_type = ipv6_addr_type(&ifa->addr);
        if (cur->addr_type == int(IPV6_ADDR_ANY) || (cur->addr_type & IPV6_ADDR_MULTICAST))
            continue;
        // Without this reset the slot would replay the previous candidate's results; satisfied
        // must be cleared too, since bits are only ever added to it.
        cur->rule = -1;
        cur->satisfied = 0;
        for (int i = 0; i < RULE_COUNT; i++) {
            const int mine = saddr_rule_score(n, &scores[best], d, i);
            const int theirs = saddr_rule_score(n, cur, d, i);
            if (mine > theirs)
                break;
            // Only a strictly better score swaps the slots, so after a tie on all rules the
            // address met first stays.
            if (theirs > mine) {
                best = 1 - best;
                break;
            }
        }
    }
    return best;
}

}  // namespace

int ipv6_dev_get_saddr(net_namespace* n, const net_device* dst_dev, const in6_addr* daddr, unsigned prefs,
                       in6_addr* saddr)
{
    const int type = int(__ipv6_addr_type(daddr) & 0xffff);
    saddr_dst d;
    d.addr = daddr;
    d.ifindex = dst_dev ? dst_dev->ifindex : 0;
    d.scope = ipv6_addr_src_scope(daddr);
    d.label = addrlabel_lookup(n, daddr, type, d.ifindex);
    d.prefs = prefs;

    saddr_score scores[2] = {};
    scores[0].rule = -1;
    int best = 0;

    rcu_read_lock();
    bool own_device_only = false;
    if (dst_dev) {
        inet6_dev* idev = in6_dev_of(dst_dev);
        // Multicast and link-local or narrower destinations tie the choice to the output device.
        // If that device has no IPv6 state, nothing is scanned and the call ends in
        // -EADDRNOTAVAIL.
        own_device_only = (type & IPV6_ADDR_MULTICAST) || d.scope <= IPV6_SCOPE_LINK_LOCAL ||
                          (idev && idev->conf.use_oif_addrs_only);
        if (own_device_only && idev)
            best = saddr_scan_device(n, &d, idev, scores, best);
    }
    if (!own_device_only) {
        // best is carried from device to device, so the contest runs across the whole namespace.
        for (net_device* dev : list_entries_rcu(&n->dev_base_head, &net_device::namespace_link)) {
            inet6_dev* idev = in6_dev_of(dev);
            if (idev)
                best = saddr_scan_device(n, &d, idev, scores, best);
        }
    }
    const inet6_ifaddr* winner = scores[best].ifa;
    // Copied before the unlock, because the entry may be freed afterwards; later the pointer is
    // only tested for null. On failure *saddr is left untouched.
    if (winner)
        *saddr = winner->addr;
    rcu_read_unlock();
    return winner ? 0 : -EADDRNOTAVAIL;
}

}  // namespace varnu

// Route infos: the attributes many routes share (protocol, scope, priority, preferred source,
// metrics) with their paths or their nexthop object; how a request becomes one, how equal ones
// are shared and released, the hash-threshold bounds of multipath routes, route messages,
// link-state changes of paths and the choice of one path for a lookup.
//
// Changes run under RTNL. The three hashes (infos, preferred sources, paths by device) are
// shared by every namespace and also taken under the hash lock (bottom halves off) for
// insertion, removal and growth, because lookups of other contexts walk them. Lookups read
// infos, paths and upper bounds under RCU; upper bounds are atomic.
#include <net/nexthop.h>
#include "fib_trie_internal.h"
#include "route_internal.h"

#include <net/arp.h>
#include <net/dst.h>
#include <net/fib_notifier.h>
#include <net/inetdevice.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/lwtunnel.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/tcp_cong.h>
#include <uapi/varnu/in_route.h>
#include <varnu/bottom_half.h>
#include <varnu/errno.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned FIB_DEVHASH_SIZE = 256;
constexpr u8 RT_TABLE_COMPAT_ID = 252;  // what a route message's 8-bit table says for ids above 255
constexpr u16 RTAX_ADVMSS = 8;
constexpr u16 RTAX_FEATURES = 12;
constexpr u16 RTAX_CC_ALGO = 16;
// A request may set only these low four bits of the features metric. Bit 31 lies outside the mask
// on purpose: ip_fib_metrics_init sets it by itself when the chosen congestion control algorithm
// asks for it.
constexpr u32 RTAX_FEATURE_MASK = 0xF;
constexpr u32 RTAX_FEATURE_ECN_CA = 1u << 31;
constexpr int FIB_NH_ELEMENT_HEADER = int(sizeof(rt_nexthop_header));
static_assert(FIB_NH_ELEMENT_HEADER == 8);

// Both tables stay null and the size stays 0 until the first info is created, so code that may run
// earlier must test one of them before it computes a bucket.
hlist_head* fib_info_hash;       // fib_info_hash_size buckets
hlist_head* fib_info_laddrhash;  // the same size
unsigned fib_info_hash_size;
// Counts the hashed infos. fib_info_create grows the tables once this reaches the number of
// buckets, which keeps the average chain at about one info.
unsigned fib_info_cnt;
hlist_head fib_info_devhash[FIB_DEVHASH_SIZE];

u8 fib_info_lock_word;
void fib_info_lock(u8*) { local_bh_disable(); }
void fib_info_unlock(u8*) { local_bh_enable(); }
using fib_info_guard = lock_guard<fib_info_lock, fib_info_unlock, &fib_info_lock_word>;

// Multiplies and keeps the top 8 bits, so neighbouring inputs spread out: 1 gives 0x61 and 2 gives
// 0xC3. The result is at most 255, which is why it can index the FIB_DEVHASH_SIZE buckets without
// a mask.
constexpr u32 hash8(u32 x) { return (x * 0x61C88647u) >> 24; }

// The namespace's mix value separates devices that have the same index in different namespaces.
// Collisions are still possible, so walkers of a bucket must compare the device itself.
unsigned fib_devindex_hash(const net_namespace* n, int ifindex) { return hash8(u32(ifindex) ^ n->hash_mix); }

// The mask works because the size is a power of two: 16 at first, then doubled. With 16 buckets, v
// = 0x1234 folds to 0x1234 ^ 0x24 ^ 0x1 = 0x1211 and lands in bucket 1. While the size is 0 the
// mask would have all bits set, so callers rule that out first.
unsigned fib_info_bucket(u32 v) { return (v ^ (v >> 7) ^ (v >> 12)) & (fib_info_hash_size - 1); }

unsigned fib_laddr_bucket(u32 a) { return (a ^ (a >> 7) ^ (a >> 14)) & (fib_info_hash_size - 1); }

// Mixes the attributes that stay fixed for the life of an info. Flags are left out because link
// events change them while the info is hashed. One path, protocol 4, scope 253, no preferred
// source and priority 100 give 1 ^ 0x4FD ^ 0x64 = 0x498.
u32 fib_info_key(int nhs, u8 protocol, u8 scope, u32 prefsrc, u32 priority)
{
    return u32(nhs) ^ ((u32(protocol) << 8) | scope) ^ prefsrc ^ priority;
}

// For an info with a nexthop object this must yield the same value that fib_find_info_nh computes
// from a bare request, so the two have to change together. For an info with its own paths the
// device indexes count, and validation may fill those in; hashing a candidate before validation
// could pick another bucket.
unsigned fib_info_hashfn(const fib_info* fi)
{
    u32 v = fib_info_key(fi->nhs, fi->protocol, fi->scope, fi->prefsrc, fi->priority);
    if (fi->nh)
        v ^= hash8(fi->nh->id);
    else
        for (int i = 0; i < fi->nhs; i++)
            v ^= hash8(u32(fi->paths[i].common.oif));
    return fib_info_bucket(v);
}

// A missing device, or one without IPv4 configuration, counts as not ignoring link-down paths, so
// such a path stays in use when only its carrier is lost.
bool ignore_linkdown(const net_device* dev)
{
    const in_device* idev = dev ? in_dev_of(dev) : nullptr;
    return idev && in_dev_conf(idev, IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN);
}

bool device_running_or_lower_up(const net_device* dev)
{
    return (dev_get_flags(dev) & (IFACE_RUNNING | IFACE_LOWER_UP)) != 0;
}

hlist_head* alloc_info_hash(unsigned buckets)
{
    return static_cast<hlist_head*>(kvzalloc(buckets * sizeof(hlist_head), GFP_KERNEL));
}

// Doubles both hashes (from 16 on the first info), re-hashing every info under the lock.
void fib_info_hash_grow()
{
    // Both tables are allocated before the lock is taken, since GFP_KERNEL may sleep. If either
    // allocation fails the old tables stay in place and only the chains get longer; on the very
    // first info the size then remains 0, which fib_info_create reports as -ENOBUFS.
    unsigned new_size = fib_info_hash_size ? fib_info_hash_size * 2 : 16;
    hlist_head* new_hash = alloc_info_hash(new_size);
    hlist_head* new_laddr = alloc_info_hash(new_size);
    if (!new_hash || !new_laddr) {
        kvfree(new_hash);
        kvfree(new_laddr);
        return;
    }
    hlist_head* old_hash = fib_info_hash;
    hlist_head* old_laddr = fib_info_laddrhash;
    unsigned old_size = fib_info_hash_size;
    {
        fib_info_guard g;
        fib_info_hash = new_hash;
        fib_info_laddrhash = new_laddr;
        // The new size must be stored before the loop, because both bucket functions read it.
        // Re-hashing with the old size would put infos where later lookups do not search.
        fib_info_hash_size = new_size;
        for (unsigned i = 0; i < old_size; i++) {
            for (fib_info* fi : hlist_entries_safe(&old_hash[i], &fib_info::hash_link))
                hlist_push_front(&fi->hash_link, &new_hash[fib_info_hashfn(fi)]);
            // Only infos with a preferred source are linked here, as fib_info_hash_insert does it,
            // so this walk may meet fewer infos than the one above.
            for (fib_info* fi : hlist_entries_safe(&old_laddr[i], &fib_info::prefsrc_link))
                hlist_push_front(&fi->prefsrc_link, &new_laddr[fib_laddr_bucket(fi->prefsrc)]);
        }
    }
    kvfree(old_hash);
    kvfree(old_laddr);
}

void fib_release_path(net_namespace* n, fib_ipv4_path* nh)
{
    // Balances the increment in fib_path_fill. That function stores the class id only after its
    // last step that can fail, so a path whose set-up failed has class id 0 and is not subtracted.
    if (nh->class_id)
        atomic_dec(&n->ipv4.fib_num_tclassid_users);
    fib_nh_common_release(&nh->common);
}

void free_fib_info_rcu(rcu_head* head)
{
    // Runs after the grace period, when lookups can no longer be reading the inline paths. With a
    // nexthop object only the reference is dropped, since the paths belong to the object. An info
    // that failed half-way is fine too: its unfilled paths are still zero from the allocation,
    // with no class id and no device.
    fib_info* fi = container_of(head, &fib_info::rcu);
    if (fi->nh)
        nexthop_put(fi->nh);
    else
        for (int i = 0; i < fi->nhs; i++)
            fib_release_path(fi->netns, &fi->paths[i]);
    ip_fib_metrics_put(fi->metrics);
    kfree(fi);
}

// The info of a request that failed after it was allocated: never hashed, so it goes at once
// (after a grace period, since a path may already hold routes of the route cache).
void fib_info_discard(fib_info* fi)
{
    // free_fib_info refuses an info that is not marked dead, so without this the candidate and the
    // references it holds would leak.
    fi->dead = 1;
    free_fib_info(fi);
}

bool fib_paths_equal(const fib_info* a, const fib_info* b)
{
    // Infos with a nexthop object are equal only if they use the very same object; an info with an
    // object never equals one with its own paths, even if both lead to the same gateway.
    if (a->nh || b->nh)
        return a->nh == b->nh;
    // The caller has already found the path counts equal, so the index is valid for both. Paths
    // are compared by position: the same two gateways in the opposite order make a different info.
    for (int i = 0; i < a->nhs; i++) {
        const fib_ipv4_path& x = a->paths[i];
        const fib_ipv4_path& y = b->paths[i];
        if (x.common.oif != y.common.oif || x.common.gw_family != y.common.gw_family ||
            x.common.scope != y.common.scope || x.common.weight != y.common.weight || x.class_id != y.class_id ||
            lwtunnel_cmp_encap(x.common.lwtstate, y.common.lwtstate) ||
            ((x.common.nh_flags ^ y.common.nh_flags) & ~RTNH_COMPARE_MASK))
            return false;
        if (x.common.gw_family == AF_INET && x.common.gw.ipv4 != y.common.gw.ipv4)
            return false;
        if (x.common.gw_family == AF_INET6 && memcmp(x.common.gw.ipv6, y.common.gw.ipv6, 16))
            return false;
    }
    return true;
}

fib_info* fib_find_info(const fib_info* nfi)
{
    // A match is returned without a new reference; fib_info_create raises treeref itself. The
    // candidate must be fully validated by now, because devices, scopes and flags that validation
    // fills in take part in the comparison.
    if (!fib_info_hash_size)
        return nullptr;
    for (fib_info* fi : hlist_entries(&fib_info_hash[fib_info_hashfn(nfi)], &fib_info::hash_link)) {
        if (fi->netns != nfi->netns || fi->nhs != nfi->nhs)
            continue;
        if (nfi->protocol == fi->protocol && nfi->scope == fi->scope && nfi->prefsrc == fi->prefsrc &&
            nfi->priority == fi->priority && nfi->type == fi->type &&
            !memcmp(nfi->metrics->metrics, fi->metrics->metrics, sizeof(fi->metrics->metrics)) &&
            !((nfi->flags ^ fi->flags) & ~RTNH_COMPARE_MASK) && fib_paths_equal(fi, nfi))
            return fi;
    }
    return nullptr;
}

// An existing info using nexthop object `cfg->nh_id` with the request's attributes.
fib_info* fib_find_info_nh(net_namespace* n, const fib_route_config* cfg)
{
    if (!fib_info_hash_size)
        return nullptr;
    // Infos with a nexthop object are stored with a path count of 0, hence the 0 here. The value
    // has to equal the one from fib_info_hashfn, or existing infos would never be found and
    // shared.
    u32 v = hash8(cfg->nh_id) ^ fib_info_key(0, cfg->protocol, cfg->scope, cfg->prefsrc, cfg->priority);
    for (fib_info* fi : hlist_entries(&fib_info_hash[fib_info_bucket(v)], &fib_info::hash_link)) {
        if (fi->netns == n && fi->nh && fi->nh->id == cfg->nh_id && fi->protocol == cfg->protocol &&
            fi->scope == cfg->scope && fi->prefsrc == cfg->prefsrc && fi->priority == cfg->priority &&
            fi->type == cfg->type && fi->table == cfg->table && !((cfg->flags ^ fi->flags) & ~RTNH_COMPARE_MASK))
            return fi;
    }
    return nullptr;
}

// RTA_VIA: an address family then the address.
int fib_gateway_of_via(const nla_header* nla, u8* family, u8* gw, nl_ext_ack* extack)
{
    // The payload is two bytes of address family in host order followed by the address: 6 bytes in
    // all for IPv4 and 18 for IPv6, with no other length accepted. The outputs are written only on
    // success, and gw must have room for 16 bytes.
    int len = nla_payload_len(nla);
    if (len < 2) {
        nl_set_err_msg(extack, "Invalid attribute length for RTA_VIA");
        return -EINVAL;
    }
    const u8* p = static_cast<const u8*>(nla_payload(nla));
    u16 fam;
    memcpy(&fam, p, 2);
    len -= 2;
    if (fam == AF_INET) {
        if (len != 4) {
            nl_set_err_msg(extack, "Invalid IPv4 address in RTA_VIA");
            return -EINVAL;
        }
    } else if (fam == AF_INET6) {
        if (len != 16) {
            nl_set_err_msg(extack, "Invalid IPv6 address in RTA_VIA");
            return -EINVAL;
        }
    } else {
        nl_set_err_msg(extack, "Unsupported address family in RTA_VIA");
        return -EINVAL;
    }
    *family = u8(fam);
    memcpy(gw, p + 2, size_t(len));
    return 0;
}

// The next well-formed multipath element of the stream, or null.
const rt_nexthop_header* nh_element_next(const rt_nexthop_header* rtnh, int* remaining)
{
    // Only steps over the current element by its rounded length and lowers the remaining count,
    // which can fall below zero when the last element is not padded. The result may point past the
    // stream, so nh_element_ok has to be asked before it is read.
    int step = int(nla_round(rtnh->len));
    *remaining -= step;
    return reinterpret_cast<const rt_nexthop_header*>(reinterpret_cast<const u8*>(rtnh) + step);
}

bool nh_element_ok(const rt_nexthop_header* rtnh, int remaining)
{
    // The order matters: the remaining size is tested before the length field is read, so a
    // truncated header is not touched. Requiring at least the header size also guarantees that
    // each step moves forward; a length of 0 would otherwise loop for ever.
    return remaining >= FIB_NH_ELEMENT_HEADER && rtnh->len >= FIB_NH_ELEMENT_HEADER && int(rtnh->len) <= remaining;
}

const nla_header* nh_element_attrs_of(const rt_nexthop_header* rtnh)
{
    return reinterpret_cast<const nla_header*>(reinterpret_cast<const u8*>(rtnh) + FIB_NH_ELEMENT_HEADER);
}

// Not negative once nh_element_ok has accepted the element; 0 means a bare header without
// attributes.
int nh_element_attrs_len(const rt_nexthop_header* rtnh) { return int(rtnh->len) - FIB_NH_ELEMENT_HEADER; }

// The attributes of one multipath element.
struct nh_element_attrs {
    bool has_gateway;  // RTA_GATEWAY (IPv4 address in gw)
    bool has_via;      // RTA_VIA (family and address)
    // Set by the parser for RTA_VIA only. With RTA_GATEWAY it stays 0, and fib_get_nhs turns it
    // into AF_INET if the address is not 0.0.0.0.
    u8 gw_family;
    u8 gw[16];
    // Tells an absent RTA_FLOW from one that carries 0, which matters when a request is matched
    // against an existing path.
    bool has_flow;
    u32 flow;
    // Points into the request message, so it must not be used after the request is gone.
    nla_header* encap;
    u16 encap_type;
};

int nh_element_parse(const rt_nexthop_header* rtnh, nh_element_attrs* a, nl_ext_ack* extack)
{
    *a = nh_element_attrs{};
    int attrlen = nh_element_attrs_len(rtnh);
    // A bare header is valid: the result stays all zero, which means no gateway, no class id and
    // no encapsulation.
    if (attrlen <= 0)
        return 0;
    const nla_header* attrs = nh_element_attrs_of(rtnh);
    nla_header* gw = nla_find(attrs, attrlen, RTA_GATEWAY);
    nla_header* via = nla_find(attrs, attrlen, RTA_VIA);
    if (gw && via) {
        nl_set_err_msg(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
        return -EINVAL;
    }
    if (gw) {
        if (nla_payload_len(gw) < 4) {
            nl_set_err_msg(extack, "Invalid IPv4 address in RTA_GATEWAY");
            return -EINVAL;
        }
        memcpy(a->gw, nla_payload(gw), 4);
        a->has_gateway = true;
    } else if (via) {
        int err = fib_gateway_of_via(via, &a->gw_family, a->gw, extack);
        if (err)
            return err;
        a->has_via = true;
    }
    if (nla_header* flow = nla_find(attrs, attrlen, RTA_FLOW)) {
        if (nla_payload_len(flow) < 4) {
            nl_set_err_msg(extack, "Invalid RTA_FLOW");
            return -EINVAL;
        }
        a->flow = nla_read_u32(flow);
        a->has_flow = true;
    }
    a->encap = nla_find(attrs, attrlen, RTA_ENCAP);
    if (nla_header* t = nla_find(attrs, attrlen, RTA_ENCAP_TYPE))
        a->encap_type = nla_read_u16(t);
    return 0;
}

int fib_count_nexthops(const void* stream, int remaining, nl_ext_ack* extack)
{
    // Returns 0 both for an empty stream and for one with bytes left over, and the caller rejects
    // either. Two elements of 16 bytes in a stream of 32 leave 0 and count as 2; in a stream of 35
    // the last 3 bytes cannot hold a header, so the result is 0.
    int nhs = 0;
    auto rtnh = static_cast<const rt_nexthop_header*>(stream);
    while (nh_element_ok(rtnh, remaining)) {
        nhs++;
        rtnh = nh_element_next(rtnh, &remaining);
    }
    if (remaining > 0) {
        nl_set_err_msg(extack, "Invalid nexthop configuration - extra data after nexthops");
        nhs = 0;
    }
    return nhs;
}

int fib_path_fill(net_namespace* n, fib_ipv4_path* nh, fib_route_config* cfg, int oif, u8 gw_family, const u8* gw,
                  u8 flags, nla_header* encap, u16 encap_type, u32 class_id, int weight, nl_ext_ack* extack)
{
    // The family has to be set first, because fib_nh_common_init hands it to the tunnel code. That
    // call is also the only step here that can fail, so an error leaves no counter to undo. The
    // request may be null, and gw is read only when gw_family names an address family.
    nh->common.family = AF_INET;
    int err = fib_nh_common_init(&nh->common, encap, encap_type, cfg, GFP_KERNEL, extack);
    if (err)
        return err;
    nh->common.oif = oif;
    nh->common.gw_family = gw_family;
    if (gw_family == AF_INET)
        memcpy(&nh->common.gw.ipv4, gw, 4);
    else if (gw_family == AF_INET6)
        memcpy(nh->common.gw.ipv6, gw, 16);
    nh->common.nh_flags = flags;
    nh->class_id = class_id;
    // Each path with a class id is counted once here and once down in fib_release_path, so the
    // namespace counter tells whether class ids are in use at all.
    if (class_id)
        atomic_inc(&n->ipv4.fib_num_tclassid_users);
    nh->common.weight = weight;
    return 0;
}

int fib_get_nhs(fib_info* fi, fib_route_config* cfg, nl_ext_ack* extack)
{
    // Fills the paths in stream order, relying on fi->nhs from fib_count_nexthops. On an error the
    // paths filled so far keep their references; the caller's fib_info_discard releases them
    // together with the untouched ones.
    net_namespace* n = fi->netns;
    int remaining = cfg->multipath_len;
    auto rtnh = static_cast<const rt_nexthop_header*>(cfg->multipath);
    for (int i = 0; i < fi->nhs; i++) {
        fib_ipv4_path* nh = &fi->paths[i];
        if (!nh_element_ok(rtnh, remaining)) {
            nl_set_err_msg(extack, "Invalid nexthop configuration - extra data after nexthop");
            return -EINVAL;
        }
        // Both bits are state that the link events maintain, so a request must not preset them.
        if (rtnh->flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
            nl_set_err_msg(extack, "Invalid flags for nexthop - can not contain DEAD or LINKDOWN");
            return -EINVAL;
        }
        nh_element_attrs a;
        int err = nh_element_parse(rtnh, &a, extack);
        if (err)
            return err;
        u32 gw4;
        memcpy(&gw4, a.gw, 4);
        if (a.has_gateway && gw4)
            a.gw_family = AF_INET;
        // The request's flags above the low byte with the element's nexthop flags: only the
        // latter fit a path.
        u8 flags = u8(((cfg->flags & ~0xFFu) | rtnh->flags) & 0xFF);
        // The message carries the weight less one, so hops 0 means weight 1 and hops 255 means
        // weight 256. fib_add_nexthop subtracts the one again when it reports the path.
        err = fib_path_fill(n, nh, cfg, rtnh->ifindex, a.gw_family, a.gw, flags, a.encap, a.encap_type, a.flow,
                            rtnh->hops + 1, extack);
        if (err)
            return err;
        rtnh = nh_element_next(rtnh, &remaining);
    }

    // A request may name a device, gateway or class id beside the multipath list. These do not add
    // a path; each one given must agree with the first path, otherwise the request contradicts
    // itself.
    const fib_ipv4_path* first = &fi->paths[0];
    if (cfg->oif && first->common.oif != cfg->oif) {
        nl_set_err_msg(extack, "Nexthop device index does not match RTA_OIF");
        return -EINVAL;
    }
    if (cfg->gw_family) {
        bool same = first->common.gw_family == cfg->gw_family &&
                    (cfg->gw_family == AF_INET ? first->common.gw.ipv4 == cfg->gw.gw4
                                                      : !memcmp(first->common.gw.ipv6, cfg->gw.gw6, 16));
        if (!same) {
            nl_set_err_msg(extack, "Nexthop gateway does not match RTA_GATEWAY or RTA_VIA");
            return -EINVAL;
        }
    }
    if (cfg->flow && first->class_id != cfg->flow) {
        nl_set_err_msg(extack, "Nexthop class id does not match RTA_FLOW");
        return -EINVAL;
    }
    return 0;
}

int fib_check_nh_v4_gw(net_namespace* n, fib_ipv4_path* nh, u32 table, u8 scope, nl_ext_ack* extack)
{
    // Fills in the path's device and scope in one of two ways: an onlink path trusts the device
    // named by the request, while any other path looks the gateway up like a destination. Once the
    // device is stored its reference is held, even if an error follows, and releasing the path
    // drops it.
    fib_path_common* nhc = &nh->common;
    net_device* dev;
    if (nhc->nh_flags & RTNH_F_ONLINK) {
        // Larger scope values are narrower. The gateway gets link scope (253), so the route itself
        // must be wider than that for the gateway to be nearer than the destination.
        if (scope >= RT_SCOPE_LINK) {
            nl_set_err_msg(extack, "Nexthop has invalid scope");
            return -EINVAL;
        }
        dev = __dev_get_by_index(n, nhc->oif);
        if (!dev) {
            nl_set_err_msg(extack, "Nexthop device required for onlink");
            return -ENODEV;
        }
        if (!(dev->flags & IFACE_UP)) {
            nl_set_err_msg(extack, "Nexthop device is not up");
            return -ENETDOWN;
        }
        if (inet_addr_type_dev_table(n, dev, nhc->gw.ipv4) != RTN_UNICAST) {
            nl_set_err_msg(extack, "Nexthop has invalid gateway");
            return -EINVAL;
        }
        if (!netdev_has_carrier(dev))
            nhc->nh_flags |= RTNH_F_LINKDOWN;
        nhc->dev = dev;
        dev_ref_get(dev);
        nhc->scope = RT_SCOPE_LINK;
        return 0;
    }

    rcu_read_lock();
    ipv4_flow fl4{};
    fl4.daddr = nhc->gw.ipv4;
    // The gateway must be found in a narrower scope than the route, and at least at link scope, so
    // that a gateway is not reached through another gateway. A universe route (0) asks for 253; a
    // link route (253) asks for 254.
    fl4.scope = u8(scope + 1 < RT_SCOPE_LINK ? RT_SCOPE_LINK : scope + 1);
    fl4.oif = nhc->oif;
    fl4.iif = 1;
    fib_result res{};
    int err = -ENETUNREACH;
    fib_table* tbl = nullptr;
    // Ignoring link state lets a route be added while the carrier is off; the path is then marked
    // link-down below. Without references the result is valid only inside the RCU section, so the
    // device must be pinned before the unlock.
    constexpr int flags = FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF;
    // The gateway is sought first in the table the route is going into, and the general lookup is
    // the fallback if that table does not exist or has no answer.
    if (table && table != RT_TABLE_MAIN)
        tbl = fib_table_by_id(n, table);
    if (tbl)
        err = fib_table_lookup(tbl, &fl4, &res, flags);
    if (!tbl || err)
        err = fib_route_lookup(n, &fl4, &res, flags);
    if (err) {
        rcu_read_unlock();
        nl_set_err_msg(extack, "Nexthop has invalid gateway");
        // -EAGAIN only means that a lookup should go on elsewhere, so the requester is told that
        // the network is unreachable instead.
        return err == -EAGAIN ? -ENETUNREACH : err;
    }
    if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
        rcu_read_unlock();
        nl_set_err_msg(extack, "Nexthop has invalid gateway");
        return -EINVAL;
    }
    nhc->scope = res.scope;
    dev = res.nhc ? res.nhc->dev : nullptr;
    if (!dev) {
        rcu_read_unlock();
        nl_set_err_msg(extack, "No egress device for nexthop gateway");
        return -EINVAL;
    }
    // The request may have left the device open. Storing the one that was found makes the path
    // hash and compare like a path that named the device explicitly.
    nhc->oif = dev->ifindex;
    nhc->dev = dev;
    dev_ref_get(dev);
    rcu_read_unlock();
    if (!netdev_has_carrier(dev))
        nhc->nh_flags |= RTNH_F_LINKDOWN;
    return (dev->flags & IFACE_UP) ? 0 : -ENETDOWN;
}

int fib_check_nh_nongw(net_namespace* n, fib_ipv4_path* nh, nl_ext_ack* extack)
{
    fib_path_common* nhc = &nh->common;
    // Both flags say something about a gateway, and this path has none.
    if (nhc->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
        nl_set_err_msg(extack, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set");
        return -EINVAL;
    }
    net_device* dev = __dev_get_by_index(n, nhc->oif);
    if (!dev || !in_dev_of(dev))
        return -ENODEV;
    if (!(dev->flags & IFACE_UP)) {
        nl_set_err_msg(extack, "Device for nexthop is not up");
        return -ENETDOWN;
    }
    // The device is stored only after the checks, so a failure above leaves nothing to release.
    // Host scope marks the destination as directly attached, in contrast to the link scope of a
    // path through a gateway.
    nhc->dev = dev;
    dev_ref_get(dev);
    nhc->scope = RT_SCOPE_HOST;
    if (!netdev_has_carrier(dev))
        nhc->nh_flags |= RTNH_F_LINKDOWN;
    return 0;
}

// IPv6 checks the gateway as it would for a route of its own; the path keeps the device.
int fib_check_nh_v6_gw(net_namespace* n, fib_ipv4_path* nh, u32 table, nl_ext_ack* extack)
{
    fib_path_common* nhc = &nh->common;
    const ipv6_stub_ops* v6 = READ_ONCE(ipv6_stub);
    fib6_route_config cfg{};
    cfg.fc_table = table;
    cfg.fc_flags = nhc->nh_flags | RTF_GATEWAY;
    cfg.fc_ifindex = nhc->oif;
    memcpy(&cfg.fc_gateway, nhc->gw.ipv6, 16);
    cfg.fc_nlinfo.nl_net = n;
    fib6_nexthop tmp{};
    int err = v6->fib6_nexthop_setup(n, &tmp, &cfg, GFP_KERNEL, extack);
    if (err)
        return err;
    nhc->dev = tmp.nh_common.dev;
    // The temporary IPv6 nexthop holds a device reference of its own that its release drops, so
    // the path has to take one before that call.
    dev_ref_get(nhc->dev);
    nhc->oif = nhc->dev->ifindex;
    nhc->scope = RT_SCOPE_LINK;
    v6->fib6_nexthop_release(&tmp);
    return 0;
}

bool fib_valid_prefsrc(net_namespace* n, fib_route_config* cfg, u32 fib_prefsrc)
{
    // A local route may use its own destination as source. The lookups below could not confirm
    // that address yet, since this route is what makes it local.
    if (cfg->type == RTN_LOCAL && cfg->dst && fib_prefsrc == cfg->dst)
        return true;
    // Local addresses of the main table's routes are in the local table, so that one is asked
    // directly. For another table its own local routes are tried first and then the local table,
    // so an address known to either is accepted.
    u32 tb_id = cfg->table == RT_TABLE_MAIN ? RT_TABLE_LOCAL : cfg->table;
    unsigned type = inet_addr_type_table(n, fib_prefsrc, tb_id);
    if (type != RTN_LOCAL && tb_id != RT_TABLE_LOCAL)
        type = inet_addr_type_table(n, fib_prefsrc, RT_TABLE_LOCAL);
    return type == RTN_LOCAL;
}

void fib_info_hash_insert(fib_info* fi)
{
    // fib_info_release undoes these links under the same conditions, so preferred source, nexthop
    // object and path devices must not change while the info is hashed.
    fib_info_guard g;
    fib_info_cnt++;
    hlist_push_front(&fi->hash_link, &fib_info_hash[fib_info_hashfn(fi)]);
    if (fi->prefsrc)
        hlist_push_front(&fi->prefsrc_link, &fib_info_laddrhash[fib_laddr_bucket(fi->prefsrc)]);
    if (fi->nh) {
        // Infos with a nexthop object are reached through that object's list and not through the
        // device hash, so the device walks in this unit do not see them.
        list_push_back(&fi->nh_list, &fi->nh->fi_list);
        return;
    }
    for (int i = 0; i < fi->nhs; i++) {
        fib_ipv4_path* nh = &fi->paths[i];
        // Paths of blackhole and similar routes have no device and are therefore left out of the
        // device hash.
        if (nh->common.dev)
            hlist_push_front(&nh->dev_hash_link,
                             &fib_info_devhash[fib_devindex_hash(fi->netns, nh->common.dev->ifindex)]);
    }
}

}  // namespace

// ---- metrics ----

dst_metric_block* ip_fib_metrics_init(net_namespace* n, nla_header* stream, int len, nl_ext_ack* extack)
{
    // Routes without metrics share one static block. It is recognised by address in
    // ip_fib_metrics_put, where it is neither counted nor freed, and it must not be written to
    // although the const is cast away here.
    if (!stream)
        return const_cast<dst_metric_block*>(&dst_default_metrics);
    auto* m = static_cast<dst_metric_block*>(kzalloc(sizeof(dst_metric_block), GFP_KERNEL));
    if (!m)
        return static_cast<dst_metric_block*>(ERR_PTR(-ENOMEM));
    bool ecn_ca = false;
    int remaining = len;
    for (const nla_header* nla = stream; nla_fits(nla, remaining); nla = nla_step(nla, &remaining)) {
        int type = nla_type_of(nla);
        if (!type)
            continue;
        // Type t is stored at index t - 1, so the largest allowed type fills the last slot. Type 0
        // was skipped above, as it would index before the array.
        if (type > int(DST_METRIC_COUNT)) {
            nl_set_err_msg_attr(extack, nla, "Invalid metric type");
            kfree(m);
            return static_cast<dst_metric_block*>(ERR_PTR(-EINVAL));
        }
        u32 val;
        if (type == RTAX_CC_ALGO) {
            char name[16];
            nla_strlcpy(name, nla, sizeof(name));
            // The algorithm is stored as a numeric key, with 0 meaning that the name is unknown.
            // The call also reports through ecn_ca whether the algorithm needs ECN, which is
            // applied after the loop.
            val = tcp_ca_get_key_by_name(n, name, &ecn_ca);
            if (!val) {
                nl_set_err_msg_attr(extack, nla, "Unknown tcp congestion algorithm");
                kfree(m);
                return static_cast<dst_metric_block*>(ERR_PTR(-EINVAL));
            }
        } else {
            if (nla_payload_len(nla) != 4) {
                nl_set_err_msg_attr(extack, nla, "Invalid attribute in metrics");
                kfree(m);
                return static_cast<dst_metric_block*>(ERR_PTR(-EINVAL));
            }
            val = nla_read_u32(nla);
        }
        // Values that are too large are lowered and not refused: an advertised MSS of 70000
        // becomes 65495, a hop limit of 300 becomes 255.
        if (type == RTAX_ADVMSS && val > 65495)
            val = 65495;
        if (type == RTAX_MTU && val > 65520)
            val = 65520;
        if (type == RTAX_HOPLIMIT && val > 255)
            val = 255;
        if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK)) {
            nl_set_err_msg_attr(extack, nla, "Unknown flag set in feature mask in metrics attribute");
            kfree(m);
            return static_cast<dst_metric_block*>(ERR_PTR(-EINVAL));
        }
        m->metrics[type - 1] = val;
    }
    // Done after the loop because a features attribute later in the stream would overwrite the
    // bit.
    if (ecn_ca)
        m->metrics[RTAX_FEATURES - 1] |= RTAX_FEATURE_ECN_CA;
    atomic_set(&m->refcnt, 1);
    return m;
}

void ip_fib_metrics_put(dst_metric_block* m)
{
    if (m && m != &dst_default_metrics && atomic_dec_and_test(&m->refcnt))
        kfree(m);
}

// ---- paths ----

int fib_nh_common_init(fib_path_common* nhc, nla_header* encap, u16 encap_type, void* cfg, gfp_t gfp,
                       nl_ext_ack* extack)
{
    // Only the tunnel state is built here; device, gateway and weight are the caller's task. An
    // encapsulation without a type is refused, while a type without an encapsulation is ignored.
    nhc->cached_output = nullptr;
    nhc->cached_input = nullptr;
    if (!encap)
        return 0;
    if (!encap_type) {
        nl_set_err_msg(extack, "LWT encap type not specified");
        return -EINVAL;
    }
    lwtunnel_state* ts = nullptr;
    int err = lwtunnel_build_state(encap_type, encap, nhc->family, cfg, &ts, extack);
    if (err)
        return err;
    nhc->lwtstate = lwtstate_get(ts);  // a built state starts without references
    return 0;
}

void fib_nh_common_release(fib_path_common* nhc)
{
    // Pointers are cleared as their references are dropped, and a path without a device or cached
    // routes is passed over, so this also suits paths whose set-up stopped early.
    if (nhc->dev) {
        dev_ref_put(nhc->dev);
        nhc->dev = nullptr;
    }
    lwtstate_put(nhc->lwtstate);
    nhc->lwtstate = nullptr;
    if (nhc->cached_output) {
        // A socket may still hold it (its cached or remembered route): on the uncached list,
        // its device's unregistration moves it to the blackhole device instead of waiting for
        // the socket. Only the path held it: it goes now.
        if (atomic_read(&nhc->cached_output->dst.refcnt) > 1)
            route_add_uncached(nhc->cached_output);
        dst_release(&nhc->cached_output->dst);
        nhc->cached_output = nullptr;
    }
    if (nhc->cached_input) {
        dst_release(&nhc->cached_input->dst);
        nhc->cached_input = nullptr;
    }
    // The exceptions' cached routes hold the device: a learnt path MTU or redirect that
    // outlived its path would keep the device from ever going away.
    ipv4_exception_flush_nexthop(nhc);
}

int fib_ipv4_path_init(net_namespace* n, fib_ipv4_path* nh, int oif, u8 gw_family, const u8* gw, u8 flags,
                       nla_header* encap, u16 encap_type, nl_ext_ack* extack)
{
    // Without a route request there is no class id and the weight is 1. The tunnel code receives a
    // null request in this case.
    return fib_path_fill(n, nh, nullptr, oif, gw_family, gw, flags, encap, encap_type, 0, 1, extack);
}

void fib_ipv4_path_release(net_namespace* n, fib_ipv4_path* nh) { fib_release_path(n, nh); }

int fib_path_validate(net_namespace* n, fib_ipv4_path* nh, u32 table, u8 scope, nl_ext_ack* extack)
{
    switch (nh->common.gw_family) {
    case AF_INET:
        return fib_check_nh_v4_gw(n, nh, table, scope, extack);
    case AF_INET6:
        return fib_check_nh_v6_gw(n, nh, table, extack);
    // Family 0, a path without a gateway, ends up here and needs a device named by the request.
    default:
        return fib_check_nh_nongw(n, nh, extack);
    }
}

u32 fib_path_update_saddr(net_namespace* n, fib_ipv4_path* nh, u8 scope)
{
    u32 saddr = inet_select_addr(nh->common.dev, nh->common.gw.ipv4, scope);
    nh->saddr = saddr;
    // The address is only valid for this generation of the namespace's addresses.
    // fib_result_source_addr compares the two and selects again once an address has changed.
    nh->saddr_genid = u32(atomic_read(&n->ipv4.dev_addr_generation));
    return saddr;
}

void fib_rebalance(fib_info* fi)
{
    if (fi->nhs < 2)
        return;
    // Gives each usable path a slice of the 31-bit hash range in proportion to its weight. Weights
    // 1 and 3 total 4 and give the bounds 536870911 and 2147483647, so a quarter of the hashes
    // falls to the first path. A path is chosen when the hash is not above its bound.
    s64 total = 0;
    for (int i = 0; i < fi->nhs; i++) {
        const fib_path_common* nhc = &fi->paths[i].common;
        if (nhc->nh_flags & RTNH_F_DEAD)
            continue;
        if ((nhc->nh_flags & RTNH_F_LINKDOWN) && ignore_linkdown(nhc->dev))
            continue;
        total += nhc->weight;
    }
    s64 w = 0;
    for (int i = 0; i < fi->nhs; i++) {
        fib_path_common* nhc = &fi->paths[i].common;
        s32 upper;
        if ((nhc->nh_flags & RTNH_F_DEAD) || ((nhc->nh_flags & RTNH_F_LINKDOWN) && ignore_linkdown(nhc->dev))) {
            // A hash is never below 0, so a bound of -1 takes the path out of the selection. If no
            // path is usable they all end here, which is also why a total of 0 is never used as a
            // divisor.
            upper = -1;
        } else {
            w += nhc->weight;
            // Half the total is added to round to the nearest value. The last usable path reaches
            // 2^31 before the subtraction, so 1 is taken off in 64 bits before the narrowing; its
            // bound 2^31 - 1 then covers the rest of the range.
            upper = s32(div64_u64((u64(w) << 31) + u64(total / 2), u64(total)) - 1);
        }
        atomic_set(&nhc->upper_bound, upper);
    }
}

// ---- route infos ----

fib_info* fib_info_create(fib_route_config* cfg, nl_ext_ack* extack)
{
    // Builds and validates a complete candidate, then looks for an equal info and shares that one
    // if it exists. The result carries one tree reference for the caller, to be dropped with
    // fib_info_release; failures come back as error pointers.
    net_namespace* n = cfg->info.netns;
    int nhs = 1;
    nexthop* nh = nullptr;
    int err = -EINVAL;

    // Has to come before the scope test, which uses the type as an index into the property table.
    if (cfg->type > RTN_MAX)
        return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    if (cfg->scope < fib_route_type_props[cfg->type].scope) {
        nl_set_err_msg(extack, "Invalid scope");
        return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    }
    if (cfg->flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
        nl_set_err_msg(extack, "Invalid rtm_flags - can not contain DEAD or LINKDOWN");
        return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    }
    if (cfg->nh_id) {
        // Shortcut for many routes over one nexthop object: an existing info is shared without
        // building a candidate. The lookup does not compare metrics, so a request that brings its
        // own takes the long way.
        if (!cfg->metrics) {
            fib_info* fi = fib_find_info_nh(n, cfg);
            if (fi) {
                fi->treeref++;
                return fi;
            }
        }
        nh = nexthop_find_by_id(n, cfg->nh_id);
        if (!nh) {
            nl_set_err_msg(extack, "Nexthop id does not exist");
            return static_cast<fib_info*>(ERR_PTR(-EINVAL));
        }
        // The object owns the paths, so the info is allocated with none of its own.
        nhs = 0;
    }
    if (cfg->multipath) {
        nhs = fib_count_nexthops(cfg->multipath, cfg->multipath_len, extack);
        if (!nhs)
            return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    }

    // A failed growth is tolerated as long as some table exists. Only when the first allocation
    // fails is there nowhere to link the info, and the request ends with -ENOBUFS.
    if (fib_info_cnt >= fib_info_hash_size)
        fib_info_hash_grow();
    if (!fib_info_hash_size)
        return static_cast<fib_info*>(ERR_PTR(-ENOBUFS));

    // The paths follow the info in one allocation. They must start zeroed, because the failure
    // path releases all of them, including those not filled yet.
    auto* fi = static_cast<fib_info*>(kzalloc(sizeof(fib_info) + size_t(nhs) * sizeof(fib_ipv4_path), GFP_KERNEL));
    if (!fi)
        return static_cast<fib_info*>(ERR_PTR(-ENOBUFS));
    dst_metric_block* metrics = ip_fib_metrics_init(n, static_cast<nla_header*>(cfg->metrics), cfg->metrics_len,
                                                    extack);
    // Nothing but the memory is held so far, so the info is freed directly. From the next line on
    // it owns references, and errors have to go through fib_info_discard.
    if (IS_ERR(metrics)) {
        err = int(PTR_ERR(metrics));
        kfree(fi);
        return static_cast<fib_info*>(ERR_PTR(err));
    }
    fi->metrics = metrics;
    fi->netns = n;
    fi->protocol = cfg->protocol;
    fi->scope = cfg->scope;
    fi->flags = cfg->flags;
    fi->priority = cfg->priority;
    fi->prefsrc = cfg->prefsrc;
    fi->type = cfg->type;
    fi->table = cfg->table;
    fi->nhs = nhs;
    list_init(&fi->nh_list);

    if (nh) {
        // The object may be on its way out, in which case no reference is given. fi->nh is set
        // only afterwards, so the discard does not put a reference that was never taken.
        if (!nexthop_get(nh)) {
            nl_set_err_msg(extack, "Nexthop has been deleted");
            err = -EINVAL;
            goto failure;
        }
        fi->nh = nh;
    } else {
        for (int i = 0; i < nhs; i++)
            fi->paths[i].parent = fi;
        if (cfg->multipath) {
            err = fib_get_nhs(fi, cfg, extack);
        } else {
            const u8* gw = cfg->gw_family == AF_INET6 ? cfg->gw.gw6 : reinterpret_cast<const u8*>(&cfg->gw.gw4);
            err = fib_path_fill(n, &fi->paths[0], cfg, cfg->oif, cfg->gw_family, gw, u8(cfg->flags),
                                static_cast<nla_header*>(cfg->encap), cfg->encap_type, cfg->flow, 1, extack);
        }
        if (err)
            goto failure;
    }

    // Types from blackhole upwards answer a lookup with an error instead of a path. There is no
    // device to validate and no source to choose, so they go straight to the sharing step.
    if (cfg->type >= RTN_BLACKHOLE) {
        if (cfg->gw_family || cfg->oif || cfg->multipath) {
            nl_set_err_msg(extack, "Gateway, device and multipath can not be specified for this route type");
            err = -EINVAL;
            goto failure;
        }
        goto link_it;
    }
    if (cfg->type < RTN_UNICAST) {
        nl_set_err_msg(extack, "Invalid route type");
        err = -EINVAL;
        goto failure;
    }
    if (cfg->scope > RT_SCOPE_HOST) {
        nl_set_err_msg(extack, "Invalid scope");
        err = -EINVAL;
        goto failure;
    }

    if (fi->nh) {
        err = fib_nexthop_check_route(fi->nh, cfg->scope, extack);
        if (err)
            goto failure;
    } else if (cfg->scope == RT_SCOPE_HOST) {
        fib_ipv4_path* nh0 = &fi->paths[0];
        err = -EINVAL;
        if (nhs != 1) {
            nl_set_err_msg(extack, "Route with host scope can not have multiple nexthops");
            goto failure;
        }
        if (nh0->common.gw_family) {
            nl_set_err_msg(extack, "Route with host scope can not have a gateway");
            goto failure;
        }
        // Scope "nowhere" sets the path of a host-scope route apart: fib_paths_down_on_device
        // spares such paths unless it is forced, so these routes can outlive their device going
        // down.
        nh0->common.scope = RT_SCOPE_NOWHERE;
        // The pointer is null if the device does not exist, so the release on failure does not
        // drop a reference that was not taken.
        nh0->common.dev = __dev_get_by_index(n, nh0->common.oif);
        if (!nh0->common.dev) {
            err = -ENODEV;
            goto failure;
        }
        dev_ref_get(nh0->common.dev);
    } else {
        int linkdown = 0;
        for (int i = 0; i < nhs; i++) {
            err = fib_path_validate(n, &fi->paths[i], cfg->table, cfg->scope, extack);
            if (err)
                goto failure;
            if (fi->paths[i].common.nh_flags & RTNH_F_LINKDOWN)
                linkdown++;
        }
        // The route counts as link-down only if all its paths are; with one carrier left it can
        // still forward.
        if (linkdown == nhs)
            fi->flags |= RTNH_F_LINKDOWN;
    }

    if (fi->prefsrc && !fib_valid_prefsrc(n, cfg, fi->prefsrc)) {
        nl_set_err_msg(extack, "Invalid prefsrc address");
        err = -EINVAL;
        goto failure;
    }
    if (!fi->nh) {
        for (int i = 0; i < nhs; i++) {
            // Needs the device and scope that validation stored, so it cannot move up. Paths of a
            // nexthop object are shared with other routes and are not touched here.
            fib_path_update_saddr(n, &fi->paths[i], fi->scope);
            if (fi->paths[i].common.gw_family == AF_INET6)
                fi->has_ipv6_gw = 1;
        }
        fib_rebalance(fi);
    }

link_it:
    // Searched only now because the comparison needs the values completed by validation. The
    // duplicate is discarded with its device, metric and class id references, and the existing
    // info gets one more tree reference.
    if (fib_info* ofi = fib_find_info(fi)) {
        fib_info_discard(fi);
        ofi->treeref++;
        return ofi;
    }
    // Two counts with different holders: treeref counts the routes using the info, and clntref the
    // references of other users plus a single one for all routes together. fib_info_release drops
    // that single one when the last route goes.
    fi->treeref = 1;
    atomic_set(&fi->clntref, 1);
    fib_info_hash_insert(fi);
    return fi;

failure:
    fib_info_discard(fi);
    return static_cast<fib_info*>(ERR_PTR(err));
}

void free_fib_info(fib_info* fi)
{
    // A live info may still be linked in the hashes, and freeing it would leave dangling links
    // there. It is kept and reported instead.
    if (!fi->dead) {
        pr_warn("Freeing alive fib_info %p\n", static_cast<void*>(fi));
        return;
    }
    call_rcu(&fi->rcu, free_fib_info_rcu);
}

void fib_info_put(fib_info* fi)
{
    if (atomic_dec_and_test(&fi->clntref))
        free_fib_info(fi);
}

void fib_info_release(fib_info* fi)
{
    if (!fi)
        return;
    {
        fib_info_guard g;
        // While other routes share the info it stays hashed. The early return leaves the scope, so
        // the guard is released as well.
        if (--fi->treeref)
            return;
        hlist_unlink(&fi->hash_link);
        fib_info_cnt--;
        if (fi->prefsrc)
            hlist_unlink(&fi->prefsrc_link);
        if (fi->nh) {
            list_unlink(&fi->nh_list);
        } else {
            for (int i = 0; i < fi->nhs; i++)
                if (fi->paths[i].common.dev)
                    hlist_unlink(&fi->paths[i].dev_hash_link);
        }
        // Must be set before the last put, since free_fib_info refuses an info that is not dead.
        // Users that still hold a reference can go on reading the info after this.
        fi->dead = 1;
    }
    fib_info_put(fi);
}

int fib_route_paths_match(fib_route_config* cfg, fib_info* fi, nl_ext_ack* extack)
{
    // Returns 0 for a match, 1 for a difference and a negative error for a malformed request.
    // Attributes that the request leaves out are not compared, so a request with no selectors at
    // all matches any info.
    if (cfg->priority && cfg->priority != fi->priority)
        return 1;
    if (cfg->nh_id)
        return (fi->nh && cfg->nh_id == fi->nh->id) ? 0 : 1;
    // The paths of a nexthop object are not compared one by one: a request that describes a path
    // by device, gateway or list does not match such an info.
    if (fi->nh)
        return (cfg->oif || cfg->gw_family || cfg->multipath) ? 1 : 0;

    // Only the first path is compared here, also for an info with several paths.
    if (cfg->oif || cfg->gw_family) {
        fib_ipv4_path* nh = &fi->paths[0];
        if (cfg->encap) {
            // The encapsulation is compared in its parsed form, so a temporary state is built from
            // the request and dropped afterwards. If it cannot be built, the info counts as
            // different.
            lwtunnel_state* ts = nullptr;
            if (lwtunnel_build_state(cfg->encap_type, static_cast<nla_header*>(cfg->encap), AF_INET, cfg,
                                     &ts, extack))
                return 1;
            lwtstate_get(ts);  // a built state starts without references
            int differ = lwtunnel_cmp_encap(ts, nh->common.lwtstate);
            lwtstate_put(ts);
            if (differ)
                return 1;
        }
        if (cfg->flow && cfg->flow != nh->class_id)
            return 1;
        if (cfg->oif && cfg->oif != nh->common.oif)
            return 1;
        if (cfg->gw_family) {
            if (cfg->gw_family != nh->common.gw_family)
                return 1;
            if (cfg->gw_family == AF_INET ? cfg->gw.gw4 != nh->common.gw.ipv4
                                                 : memcmp(cfg->gw.gw6, nh->common.gw.ipv6, 16) != 0)
                return 1;
        }
        return 0;
    }

    if (!cfg->multipath)
        return 0;
    int remaining = cfg->multipath_len;
    auto rtnh = static_cast<const rt_nexthop_header*>(cfg->multipath);
    for (int i = 0; i < fi->nhs; i++) {
        fib_ipv4_path* nh = &fi->paths[i];
        // The stream ended or broke off before all paths of the info were compared, for instance
        // one element against an info with two paths.
        if (!nh_element_ok(rtnh, remaining))
            return -EINVAL;
        if (rtnh->ifindex && rtnh->ifindex != nh->common.oif)
            return 1;
        nh_element_attrs a;
        int err = nh_element_parse(rtnh, &a, extack);
        if (err)
            return err;
        if (a.has_gateway) {
            u32 gw4;
            memcpy(&gw4, a.gw, 4);
            // Address 0 stands for no IPv4 gateway, in line with how fib_get_nhs stores such an
            // element.
            if (gw4 != (nh->common.gw_family == AF_INET ? nh->common.gw.ipv4 : 0))
                return 1;
        } else if (a.has_via) {
            if (a.gw_family != nh->common.gw_family)
                return 1;
            if (a.gw_family == AF_INET ? memcmp(a.gw, &nh->common.gw.ipv4, 4) : memcmp(a.gw, nh->common.gw.ipv6, 16))
                return 1;
        }
        if (a.has_flow && a.flow != nh->class_id)
            return 1;
        rtnh = nh_element_next(rtnh, &remaining);
    }
    return 0;
}

bool fib_route_metrics_equal(fib_route_config* cfg, fib_info* fi)
{
    if (!cfg->metrics)
        return true;
    // Checks only the metrics that the request names; others that the info may have do not make it
    // different.
    int remaining = cfg->metrics_len;
    for (const nla_header* nla = static_cast<const nla_header*>(cfg->metrics); nla_fits(nla, remaining);
         nla = nla_step(nla, &remaining)) {
        int type = nla_type_of(nla);
        if (!type)
            continue;
        if (type > int(DST_METRIC_COUNT))
            return false;
        u32 val;
        if (type == RTAX_CC_ALGO) {
            char name[16];
            bool ecn_ca = false;
            nla_strlcpy(name, nla, sizeof(name));
            val = tcp_ca_get_key_by_name(fi->netns, name, &ecn_ca);
        } else {
            if (nla_payload_len(nla) != 4)
                return false;
            val = nla_read_u32(nla);
        }
        u32 have = fi->metrics->metrics[type - 1];
        // Bit 31 comes from the congestion control algorithm and not from the features attribute.
        // A stored 0x80000001 therefore matches a request for 1.
        if (type == RTAX_FEATURES)
            have &= ~RTAX_FEATURE_ECN_CA;
        if (have != val)
            return false;
    }
    return true;
}

// ---- route messages ----

int fib_nexthop_info(skbuff* skb, const fib_path_common* nhc, u8 rt_family, u8* flags, bool skip_oif)
{
    if (nhc->nh_flags & RTNH_F_DEAD)
        *flags |= RTNH_F_DEAD;
    if (nhc->nh_flags & RTNH_F_LINKDOWN) {
        *flags |= RTNH_F_LINKDOWN;
        // The path's own state is only link-down, but with this device setting lookups pass it
        // over, so it is reported as dead too.
        if (fib_path_ignores_linkdown(nhc))
            *flags |= RTNH_F_DEAD;
    }
    switch (nhc->gw_family) {
    case AF_INET:
        if (nla_put_word(skb, RTA_GATEWAY, nhc->gw.ipv4))
            return -EMSGSIZE;
        break;
    case AF_INET6:
        if (rt_family == AF_INET6) {
            if (nla_put(skb, RTA_GATEWAY, 16, nhc->gw.ipv6))
                return -EMSGSIZE;
        } else {
            // RTA_GATEWAY in an IPv4 route message holds an IPv4 address, so an IPv6 gateway is
            // sent as RTA_VIA: 2 bytes of family and 16 of address, the form that
            // fib_gateway_of_via reads.
            nla_header* via = nla_reserve(skb, RTA_VIA, 18);
            if (!via)
                return -EMSGSIZE;
            u8* p = static_cast<u8*>(nla_payload(via));
            u16 fam = AF_INET6;
            memcpy(p, &fam, 2);
            memcpy(p + 2, nhc->gw.ipv6, 16);
        }
        break;
    default:
        break;
    }
    *flags |= u8(nhc->nh_flags & (RTNH_F_ONLINK | RTNH_F_OFFLOAD));
    // In a multipath element the index is already in the element header, so those callers skip the
    // attribute.
    if (!skip_oif && nhc->dev && nla_put_word(skb, RTA_OIF, u32(nhc->dev->ifindex)))
        return -EMSGSIZE;
    if (nhc->lwtstate && lwtunnel_fill_encap(skb, nhc->lwtstate, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
        return -EMSGSIZE;
    return 0;
}

int fib_add_nexthop(skbuff* skb, const fib_path_common* nhc, int weight, u8 rt_family, u32 classid)
{
    auto* rtnh = static_cast<rt_nexthop_header*>(nla_reserve_nohdr(skb, FIB_NH_ELEMENT_HEADER));
    if (!rtnh)
        return -EMSGSIZE;
    u8* start = reinterpret_cast<u8*>(rtnh);
    rtnh->hops = u8(weight - 1);
    rtnh->ifindex = nhc->dev ? nhc->dev->ifindex : 0;
    u8 flags = 0;
    if (fib_nexthop_info(skb, nhc, rt_family, &flags, true) < 0)
        return -EMSGSIZE;
    rtnh->flags = flags;
    if (classid && nla_put_word(skb, RTA_FLOW, classid))
        return -EMSGSIZE;
    // The length covers the header and the attributes added since, so it can be set only at the
    // end. Readers use it to find the next element.
    rtnh->len = u16(skb->tail - start);
    return 0;
}

namespace {

int fib_add_multipath(skbuff* skb, fib_info* fi)
{
    nla_header* mp = nla_nest_open_unmarked(skb, RTA_MULTIPATH);
    if (!mp)
        return -EMSGSIZE;
    if (fi->nh) {
        nexthop_group* grp = fi->nh->is_group ? rcu_dereference(fi->nh->group) : nullptr;
        // A nexthop object that is not a group leaves grp null and the nest empty. An error return
        // leaves the nest open, which is harmless because the caller then drops the whole message.
        for (int i = 0; grp && i < grp->num_nh; i++) {
            fib_path_common* nhc = nexthop_path_common(grp->members[i].nh);
            if (nhc && fib_add_nexthop(skb, nhc, grp->members[i].weight, AF_INET, 0) < 0)
                return -EMSGSIZE;
        }
    } else {
        for (int i = 0; i < fi->nhs; i++) {
            fib_ipv4_path* nh = &fi->paths[i];
            if (fib_add_nexthop(skb, &nh->common, nh->common.weight, AF_INET, nh->class_id) < 0)
                return -EMSGSIZE;
        }
    }
    nla_nest_close(skb, mp);
    return 0;
}

}  // namespace

int fib_route_msg_fill(skbuff* skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst, int dst_len,
                       u8 tos, fib_info* fi, unsigned flags)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, event, sizeof(rt_route_header), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* rtm = static_cast<rt_route_header*>(nlmsg_payload(nlh));
    memset(rtm, 0, sizeof(*rtm));
    rtm->family = AF_INET;
    rtm->dst_len = u8(dst_len);
    rtm->tos = tos;
    // The header field has only 8 bits. Table 1000 is shown there as 252, while RTA_TABLE below
    // carries the full id.
    rtm->table = u8(tb_id < 256 ? tb_id : RT_TABLE_COMPAT_ID);
    rtm->protocol = fi->protocol;
    rtm->scope = fi->scope;
    rtm->type = type;
    rtm->flags = fi->flags;
    int nhs = fi->nh ? nexthop_num_paths(fi->nh) : fi->nhs;

    if (nla_put_word(skb, RTA_TABLE, tb_id))
        goto failure;
    if (dst_len && nla_put_word(skb, RTA_DST, dst))
        goto failure;
    if (fi->priority && nla_put_word(skb, RTA_PRIORITY, fi->priority))
        goto failure;
    if (rtnetlink_put_metrics(skb, fi->metrics->metrics) < 0)
        goto failure;
    if (fi->prefsrc && nla_put_word(skb, RTA_PREFSRC, fi->prefsrc))
        goto failure;
    if (fi->nh) {
        if (nla_put_word(skb, RTA_NH_ID, fi->nh->id))
            goto failure;
        if (nexthop_is_blackhole(fi->nh))
            rtm->type = RTN_BLACKHOLE;
    }
    if (nhs == 1) {
        const fib_path_common* nhc;
        u32 class_id = 0;
        if (fi->nh) {
            nhc = nexthop_path_common(nexthop_first_member(fi->nh));
        } else {
            nhc = &fi->paths[0].common;
            class_id = fi->paths[0].class_id;
        }
        u8 nh_flags = 0;
        if (nhc && fib_nexthop_info(skb, nhc, AF_INET, &nh_flags, false) < 0)
            goto failure;
        // With a single path the header shows that path's state in place of the info's flags. With
        // several paths each element carries its own.
        rtm->flags = nh_flags;
        if (class_id && nla_put_word(skb, RTA_FLOW, class_id))
            goto failure;
    } else if (nhs > 1) {
        if (fib_add_multipath(skb, fi) < 0)
            goto failure;
    }
    nlmsg_finish(skb, nlh);
    return 0;

failure:
    // Removes the partly written message, so a buffer that holds earlier messages stays usable.
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

namespace {

size_t fib_route_msg_size(const fib_info* fi)
{
    size_t payload = fi->nh ? 212 : 204;
    int nhs = fi->nhs;
    if (nhs > 0) {
        size_t nest = 4;
        for (int i = 0; i < nhs; i++) {
            nest += 28;
            if (fi->paths[i].common.lwtstate)
                nest += size_t(lwtunnel_get_encap_size(fi->paths[i].common.lwtstate)) + 8;
        }
        payload += nest;
    }
    return nlmsg_space(u32(payload));
}

}  // namespace

void fib_route_notify(int event, u32 key, ip_fib_alias* fa, int dst_len, u32 tb_id, fib_request_info* info,
                      unsigned nlm_flags)
{
    net_namespace* n = info->netns;
    u32 seq = info->nlh ? info->nlh->msg_seq : 0;
    int err = -ENOBUFS;
    skbuff* skb = alloc_skb(fib_route_msg_size(fa->fa_info), GFP_KERNEL);
    if (skb) {
        err = fib_route_msg_fill(skb, info->portid, seq, event, tb_id, fa->fa_type, key, dst_len, fa->fa_tos,
                                 fa->fa_info, nlm_flags);
        if (err < 0) {
            // The buffer was sized for this very route, so running out of room means that the size
            // estimate no longer covers what fib_route_msg_fill writes. The two have to be changed
            // together.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, n, info->portid, RTGROUP_IPV4_ROUTE, info->nlh, GFP_KERNEL);
            return;
        }
    }
    // Reached when no message could be sent. The error is set on the listening sockets so that
    // they learn they missed a change.
    rtnl_set_sk_err(n, RTGROUP_IPV4_ROUTE, err);
}

// ---- link state ----

namespace {

void fib_path_notify(net_namespace* n, unsigned long event, fib_path_common* nhc)
{
    // The generic part comes first because listeners receive a pointer to it and reach the path
    // behind it.
    struct {
        fib_notifier_info info;
        fib_path_common* nhc;
    } nh_info{};
    nh_info.info.netns = n;
    nh_info.info.family = AF_INET;
    nh_info.nhc = nhc;
    call_fib_notifiers(n, event, &nh_info.info);
}

hlist_head* fib_devhash_bucket(const net_device* dev)
{
    return &fib_info_devhash[fib_devindex_hash(netdev_namespace(dev), dev->ifindex)];
}

// Calls `visit` once for each route info with a path on `dev` (RTNL: the bucket holds an info's
// paths on one device next to each other).
template <typename F>
void for_each_info_on_device(net_device* dev, F visit)
{
    fib_info* prev_fi = nullptr;
    for (fib_ipv4_path* nh : hlist_entries(fib_devhash_bucket(dev), &fib_ipv4_path::dev_hash_link)) {
        // Paths on other devices that share the bucket are skipped without touching prev_fi. An
        // info with paths on devices A, B and A is thus visited once for A, even if B falls into
        // the same bucket.
        if (nh->common.dev != dev || nh->parent == prev_fi)
            continue;
        prev_fi = nh->parent;
        visit(nh->parent);
    }
}

}  // namespace

int fib_paths_down_on_device(net_device* dev, unsigned long event, bool force)
{
    int ret = 0;
    // Paths with this scope are spared. No path can have scope -1, so a forced call spares none,
    // while an ordinary one leaves the paths of host-scope routes alone.
    int scope = force ? -1 : RT_SCOPE_NOWHERE;
    for_each_info_on_device(dev, [&](fib_info* fi) {
        int dead = 0;
        for (int i = 0; i < fi->nhs; i++) {
            fib_path_common* nhc = &fi->paths[i].common;
            if (nhc->nh_flags & RTNH_F_DEAD) {
                dead++;
            } else if (nhc->dev == dev && nhc->scope != scope) {
                switch (event) {
                case NETDEV_DOWN:
                case NETDEV_UNREGISTER:
                    // The fall-through is intended: a device that is down or leaving sets both
                    // flags, a mere carrier change only the link-down one.
                    nhc->nh_flags |= RTNH_F_DEAD;
                    [[fallthrough]];
                case NETDEV_CHANGE:
                    nhc->nh_flags |= RTNH_F_LINKDOWN;
                    break;
                }
                // Listeners are told only if the path really drops out of use. A link-down path
                // stays in use unless the device is set to ignore such routes.
                if ((nhc->nh_flags & RTNH_F_DEAD) ||
                    ((nhc->nh_flags & RTNH_F_LINKDOWN) && ignore_linkdown(dev)))
                    fib_path_notify(fi->netns, FIB_EVENT_NH_DEL, nhc);
                dead++;
            }
            if (event == NETDEV_UNREGISTER && nhc->dev == dev) {
                // A device that goes away takes the whole route along, even if other paths still
                // work, since the info holds a reference to the device until it is freed.
                dead = fi->nhs;
                break;
            }
        }
        if (dead == fi->nhs) {
            switch (event) {
            case NETDEV_DOWN:
            case NETDEV_UNREGISTER:
                fi->flags |= RTNH_F_DEAD;
                [[fallthrough]];
            case NETDEV_CHANGE:
                fi->flags |= RTNH_F_LINKDOWN;
                break;
            }
            // Counts the infos that lost all their paths. With one of two paths down the info is
            // not counted; the rebalance below moves the full hash range to the remaining path.
            ret++;
        }
        fib_rebalance(fi);
    });
    return ret;
}

int fib_paths_up_on_device(net_device* dev, u8 nh_flags)
{
    if (!(dev->flags & IFACE_UP))
        return 0;
    // A device coming up may already have its carrier. Both flags are then cleared in one pass,
    // without waiting for a separate carrier event.
    if (nh_flags & RTNH_F_DEAD) {
        if (device_running_or_lower_up(dev))
            nh_flags |= RTNH_F_LINKDOWN;
    }
    int ret = 0;
    for_each_info_on_device(dev, [&](fib_info* fi) {
        int alive = 0;
        for (int i = 0; i < fi->nhs; i++) {
            fib_path_common* nhc = &fi->paths[i].common;
            // A path that carries none of the flags to be cleared was usable already in this
            // respect and counts as alive.
            if (!(nhc->nh_flags & nh_flags)) {
                alive++;
                continue;
            }
            if (!nhc->dev || !(nhc->dev->flags & IFACE_UP))
                continue;
            if (nhc->dev != dev || !in_dev_of(dev))
                continue;
            alive++;
            nhc->nh_flags &= u8(~nh_flags);
            // The counterpart of the removal event in fib_paths_down_on_device, under the opposite
            // condition: a path that is still link-down and ignored is not announced.
            if (!(nhc->nh_flags & RTNH_F_DEAD) && !((nhc->nh_flags & RTNH_F_LINKDOWN) && ignore_linkdown(dev)))
                fib_path_notify(fi->netns, FIB_EVENT_NH_ADD, nhc);
        }
        if (alive > 0) {
            fi->flags &= ~u32(nh_flags);
            ret++;
        }
        fib_rebalance(fi);
    });
    return ret;
}

int fib_routes_down_by_prefsrc(net_device* dev, u32 local)
{
    // The table is null until the first info exists, and infos without a preferred source are not
    // linked in it, so address 0 has nothing to find. Matching infos are only marked dead here;
    // they stay linked in the tables and hashes.
    if (!fib_info_laddrhash || !local)
        return 0;
    net_namespace* n = netdev_namespace(dev);
    int found = 0;
    for (fib_info* fi : hlist_entries(&fib_info_laddrhash[fib_laddr_bucket(local)], &fib_info::prefsrc_link)) {
        if (fi->netns == n && fi->prefsrc == local && fi->table == RT_TABLE_MAIN) {
            fi->flags |= RTNH_F_DEAD;
            found++;
        }
    }
    return found;
}

namespace {

// A locked path MTU drops to a new MTU that is not larger and unlocks; an unlocked one takes a
// smaller MTU, or the new one when it followed the device's old MTU.
void fib_path_update_exception_mtu(fib_path_common* nhc, unsigned mtu, unsigned orig_mtu)
{
    auto* buckets = static_cast<nexthop_exception_bucket*>(nhc->exceptions);
    if (!buckets)
        return;
    for (unsigned i = 0; i < NEXTHOP_EXCEPTION_BUCKETS; i++)
        for (nexthop_exception* e = buckets[i].chain; e; e = e->next) {
            // An exception without a learnt path MTU, such as one made by a redirect, is left
            // alone. Otherwise, when a device goes from 1500 to 9000, an unlocked entry of 1500
            // follows to 9000 and one of 1400 stays, as that limit lies further along the path.
            if (!e->pmtu)
                continue;
            if (e->mtu_locked) {
                if (mtu <= e->pmtu) {
                    e->pmtu = mtu;
                    e->mtu_locked = 0;
                }
            } else if (mtu < e->pmtu || e->pmtu == orig_mtu) {
                e->pmtu = mtu;
            }
        }
}

}  // namespace

void fib_paths_update_mtu(net_device* dev, unsigned orig_mtu)
{
    // Reads the new value from the device, so it must be called after dev->mtu has changed, with
    // the old value as the argument.
    for (fib_ipv4_path* nh : hlist_entries(fib_devhash_bucket(dev), &fib_ipv4_path::dev_hash_link))
        if (nh->common.dev == dev)
            fib_path_update_exception_mtu(&nh->common, dev->mtu, orig_mtu);
}

// ---- path selection ----

void fib_choose_multipath(fib_result* res, int hash)
{
    fib_info* fi = res->fi;
    // If the object offers no path, the result keeps the one the lookup had put there.
    if (fi->nh) {
        nexthop* chosen = nexthop_select_path(fi->nh, hash);
        fib_path_common* nhc = chosen ? nexthop_path_common(chosen) : nullptr;
        if (nhc) {
            res->nhc = nhc;
            res->nh_sel = 0;
        }
        return;
    }
    bool use_neigh = fi->netns->ipv4.fib_multipath_use_neigh != 0;
    int first = -1;
    for (int i = 0; i < fi->nhs; i++) {
        fib_ipv4_path* nh = &fi->paths[i];
        if (use_neigh && nh->common.scope == RT_SCOPE_LINK && nh->common.gw_family == AF_INET) {
            bool usable = true;
            local_bh_disable();
            neighbour* neigh = neigh_lookup(&arp_tbl, &nh->common.gw.ipv4, nh->common.dev);
            // A gateway without a neighbour entry counts as usable, since only traffic towards it
            // will start the resolution.
            if (neigh) {
                usable = (neigh->state & NUD_USABLE) != 0;
                neigh_release(neigh);
            }
            local_bh_enable();
            if (!usable)
                continue;
        }
        // Remembers the first path not ruled out by its neighbour. With two equal weights and a
        // failed second gateway, a hash above 1073741823 matches no path in the loop, and this one
        // is taken instead.
        if (first < 0)
            first = i;
        if (hash > atomic_read(&nh->common.upper_bound))
            continue;
        res->nh_sel = u8(i);
        res->nhc = &nh->common;
        return;
    }
    if (first >= 0) {
        res->nh_sel = u8(first);
        res->nhc = &fi->paths[first].common;
    }
}

namespace {

// The neighbour state of a route info's first gateway: -1 when there is no entry.
int fib_first_gateway_state(fib_info* fi)
{
    // A gateway that is not IPv4 also gives -1, as there is nothing to look up in the ARP table.
    fib_path_common* nhc = &fi->paths[0].common;
    if (nhc->gw_family != AF_INET)
        return -1;
    local_bh_disable();
    neighbour* neigh = neigh_lookup(&arp_tbl, &nhc->gw.ipv4, nhc->dev);
    int state = -1;
    if (neigh) {
        state = neigh->state;
        neigh_release(neigh);
    }
    local_bh_enable();
    return state;
}

bool fib_detect_death(fib_info* fi, int order, fib_info** last_resort, int* last_idx, int dflt)
{
    // True means that the search should go on past this gateway. No entry or a confirmed one is
    // good at once. A usable but unconfirmed one is accepted too, unless it is the gateway chosen
    // last time; that one is passed over, so that others get a try.
    int state = fib_first_gateway_state(fi);
    if (state < 0 || state == NUD_CONFIRMED)
        return false;
    if ((state & NUD_USABLE) && order != dflt)
        return false;
    // The fallback if no gateway passes. A usable one always replaces the previous fallback; an
    // unusable one is recorded only while there is none, if it comes after the last choice and is
    // not still being resolved.
    if ((state & NUD_USABLE) || (*last_idx < 0 && order > dflt && state != NUD_RESOLVING)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return true;
}

void fib_result_take(fib_result* res, fib_info* fi)
{
    res->fi = fi;
    res->nh_sel = 0;
    res->nhc = &fi->paths[0].common;
}

}  // namespace

void fib_choose_default_gateway(fib_result* res, const ipv4_flow* fl4)
{
    // Goes through the default routes of equal standing and tests each candidate one step late,
    // when the next has been found. The variable fi is the candidate waiting for its test and
    // order its index; fa1 is the first alias, whose fa_default remembers the index chosen last
    // time.
    fib_info* fi = nullptr;
    fib_info* last_resort = nullptr;
    hlist_head* fa_head = res->fa_head;
    ip_fib_alias* fa1 = nullptr;
    u32 last_prio = res->fi->priority;
    u8 last_tos = 0;
    int order = -1;
    int last_idx = -1;

    for (ip_fib_alias* fa : hlist_entries(fa_head, &ip_fib_alias::fa_list)) {
        fib_info* next_fi = fa->fa_info;
        // 32 is the suffix length of a default route, prefix length 0. The list can hold aliases
        // of the same key with longer prefixes.
        if (fa->fa_slen != 32)
            continue;
        if (fa->fa_tos && fa->fa_tos != fl4->tos)
            continue;
        if (fa->tb_id != res->table->tb_id)
            continue;
        // A higher priority value within the same TOS is a worse route, and the choice is only
        // among equals. After a route with a specific TOS the walk goes on, because routes for any
        // TOS may follow; after one without TOS it ends.
        if (next_fi->priority > last_prio && fa->fa_tos == last_tos) {
            if (last_tos)
                continue;
            break;
        }
        if (next_fi->flags & RTNH_F_DEAD)
            continue;
        last_tos = fa->fa_tos;
        last_prio = next_fi->priority;
        if (next_fi->scope != res->scope || fa->fa_type != RTN_UNICAST)
            continue;
        if (next_fi->nh || next_fi->nhs < 1)
            continue;
        fib_path_common* nhc = &next_fi->paths[0].common;
        if (!nhc->gw_family || nhc->scope != RT_SCOPE_LINK)
            continue;
        fa->fa_state |= FIB_ALIAS_ACCESSED;
        if (!fi) {
            // The first candidate has to be the route that the lookup found. If it is another one,
            // the list does not fit this result and the lookup's choice stands.
            if (next_fi != res->fi)
                break;
            fa1 = fa;
        } else if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
            // With three gateways of which the first has failed, the second pass rejects index 0
            // and the third accepts index 1: the result moves to the second gateway and fa_default
            // becomes 1.
            fib_result_take(res, fi);
            fa1->fa_default = s16(order);
            return;
        }
        fi = next_fi;
        order++;
    }

    // With no candidate or just one there is nothing to choose, so the result stays and the
    // remembered index is reset.
    if (order <= 0 || !fi) {
        if (fa1)
            fa1->fa_default = -1;
        return;
    }
    // The last candidate has had no successor to trigger its test in the loop, so it is tested
    // here.
    if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
        fib_result_take(res, fi);
        fa1->fa_default = s16(order);
        return;
    }
    // No gateway passed the test. The fallback is used if there is one, otherwise the lookup's
    // result stays; in that case -1 is stored and the next search starts without a previous
    // choice.
    if (last_idx >= 0)
        fib_result_take(res, last_resort);
    fa1->fa_default = s16(last_idx);
}

u32 fib_result_source_addr(net_namespace* n, fib_result* res)
{
    fib_info* fi = res->fi;
    if (fi->prefsrc)
        return fi->prefsrc;
    fib_path_common* nhc = res->nhc;
    // The cast to the enclosing path is valid only for IPv4 paths, which embed this common part.
    // Other paths have no cached source address, and one is selected anew each time.
    if (nhc->family == AF_INET) {
        fib_ipv4_path* nh = container_of(nhc, &fib_ipv4_path::common);
        if (nh->saddr_genid == u32(atomic_read(&n->ipv4.dev_addr_generation)))
            return nh->saddr;
        return fib_path_update_saddr(n, nh, fi->scope);
    }
    return inet_select_addr(nhc->dev, 0, fi->scope);
}

void fib_choose_path(net_namespace* n, fib_result* res, ipv4_flow* fl4, const skbuff* skb)
{
    // Despite the name, true means that a path may be chosen freely: the flow names no device, or
    // it carries the flag to disregard it. A flow bound to a device keeps the path that the lookup
    // matched to it.
    bool oif_check = !(fl4->oif && !(fl4->flags & FLOWI_FLAG_SKIP_NH_OIF));
    if (oif_check) {
        int paths = res->fi->nh ? nexthop_num_paths(res->fi->nh) : res->fi->nhs;
        if (paths > 1) {
            int h = int(ip_multipath_hash(n, fl4, skb, nullptr));
            // The hash is taken from the flow before the source address is filled in below, so the
            // path does not depend on an address that is itself derived from the path.
            fib_choose_multipath(res, h);
        } else if (!res->prefixlen && res->table && res->table->tb_num_default > 1 && res->type == RTN_UNICAST) {
            fib_choose_default_gateway(res, fl4);
        }
    }
    // Has to follow the choice of the path, because without a preferred source the address comes
    // from the chosen path's device.
    if (!fl4->saddr)
        fl4->saddr = fib_result_source_addr(n, res);
}

int fib_gateway_is_default(u32 gw, net_device* dev)
{
    // Returns 0 if a live path on the device uses this gateway and -1 if not, so callers must not
    // read the result as a truth value.
    for (fib_ipv4_path* nh : hlist_entries(fib_devhash_bucket(dev), &fib_ipv4_path::dev_hash_link))
        if (nh->common.dev == dev && nh->common.gw_family == AF_INET && nh->common.gw.ipv4 == gw &&
            !(nh->common.nh_flags & RTNH_F_DEAD))
            return 0;
    return -1;
}

}  // namespace varnu

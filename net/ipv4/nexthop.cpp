// Nexthop objects: created, replaced, deleted and dumped over routing netlink (RTM_NEWNEXTHOP,
// RTM_DELNEXTHOP, RTM_GETNEXTHOP, announced to group 32), found by id in the namespace's tree,
// followed by their devices, and chosen among by hash for group members.
//
// Every change runs under RTNL. A group's member array is replaced whole: the spare is filled
// and published, and the old array becomes the next spare only after a grace period, so a
// reader under RCU sees one consistent array.
#include <net/nexthop.h>

#include <net/af_netlink.h>
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/lwtunnel.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/in_route.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/math64.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Keeps nexthop objects in a per-namespace tree ordered by id, with single objects also hashed by
// device index. A create request is parsed into a nexthop_config, built into an object, then
// linked into the tree or swapped into the object already holding its id. Groups hold references
// to their members, and a member's grp_list leads back to the group entries using it, so removing
// a member shrinks its groups or removes those it would leave empty. Device events and delete
// requests share one removal path. Objects are reference counted and freed in an RCU callback
// after the last put.
constexpr int NEXTHOP_MSG_HEADER = int(sizeof(nexthop_msg_header));
static_assert(NEXTHOP_MSG_HEADER == 8);
// Group entries are copied to and from the attribute as raw bytes, so the struct size is the wire
// stride: a 24-byte attribute is three members.
static_assert(sizeof(nexthop_grp) == 8);

// Built at compile time and indexed by attribute number; a number not named here keeps its zero
// entry. GROUP and GATEWAY are plain binary because their length depends on the member count or
// the address family, so the request parser checks those lengths itself.
constexpr auto make_nexthop_policy()
{
    struct table {
        nla_policy_entry e[NEXTHOP_ATTR_MAX + 1];
    } t{};
    t.e[NEXTHOP_ATTR_ID] = nla_policy_of(NLA_KIND_U32);
    t.e[NEXTHOP_ATTR_GROUP] = nla_policy_of(NLA_KIND_BINARY);
    t.e[NEXTHOP_ATTR_GROUP_TYPE] = nla_policy_of(NLA_KIND_U16);
    t.e[NEXTHOP_ATTR_BLACKHOLE] = nla_policy_of(NLA_KIND_FLAG);
    t.e[NEXTHOP_ATTR_OIF] = nla_policy_of(NLA_KIND_U32);
    t.e[NEXTHOP_ATTR_GATEWAY] = nla_policy_of(NLA_KIND_BINARY);
    t.e[NEXTHOP_ATTR_ENCAP_TYPE] = nla_policy_of(NLA_KIND_U16);
    t.e[NEXTHOP_ATTR_ENCAP] = nla_policy_of(NLA_KIND_NESTED);
    t.e[NEXTHOP_ATTR_GROUPS] = nla_policy_of(NLA_KIND_FLAG);
    t.e[NEXTHOP_ATTR_MASTER] = nla_policy_of(NLA_KIND_U32);
    return t;
}
constexpr auto nexthop_policy_table = make_nexthop_policy();
constexpr const nla_policy_entry* nexthop_policy = nexthop_policy_table.e;

// A new-object request.
struct nexthop_config {
    // Zero means the request named no id; nexthop_new_request then picks one before the object is
    // built.
    u32 nh_id;
    u8 nh_family;
    u8 nh_protocol;
    u8 nh_blackhole;
    u32 nh_flags;
    int nh_ifindex;
    net_device* dev;
    // The first 4 bytes are used for AF_INET and all 16 for AF_INET6. It stays zero when no
    // gateway was given, and creation treats an all-zero address as no gateway.
    u8 gw[16];
    bool has_gw;
    // Points into the request message, as do nh_encap and info.nlh, so a config must not outlive
    // the request it was parsed from.
    nla_header* nh_grp;
    u16 nh_grp_type;
    nla_header* nh_encap;
    u16 nh_encap_type;
    u32 nlflags;
    fib_request_info info;
};

net_namespace* request_net(skbuff* skb) { return sock_net(nl_skb_cb(skb)->sk); }

nexthop_msg_header* nexthop_header_of(const nlmsg_header* nlh)
{
    return static_cast<nexthop_msg_header*>(nlmsg_payload(nlh));
}

// The header length check, then the attributes by the strict policy.
int nexthop_parse(const nlmsg_header* nlh, nla_header** tb, nl_ext_ack* extack)
{
    if (nlh->msg_len < nlmsg_size_with(NEXTHOP_MSG_HEADER)) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    return __nla_parse(tb, NEXTHOP_ATTR_MAX, rtnl_attrs_after(nlh, NEXTHOP_MSG_HEADER),
                       rtnl_attrs_len(nlh, NEXTHOP_MSG_HEADER), nexthop_policy, NLV_STRICT, extack);
}

// The caller must test is_group first, since an object carries contents of one kind. The pointer
// can be swapped by a replace, so it is valid only under RTNL or within the RCU read section that
// fetched it.
nexthop_single* single_of(const nexthop* nh) { return rcu_dereference(nh->single); }
nexthop_group* group_of(const nexthop* nh) { return rcu_dereference(nh->group); }

// Different device indexes can share a bucket, so whoever walks one must still compare the device.
list_head* devhash_bucket(net_namespace* n, int ifindex) { return &n->ipv4.nexthop_devhash[nexthop_dev_hash(ifindex)]; }

// Called after a change to the set of objects or to a group's members. The value wraps from
// 0xffffffff to 1, so a bumped sequence is not zero; dumps copy it into cb->seq to show that the
// tree changed between two parts.
void nexthop_seq_bump(net_namespace* n)
{
    if (!++n->ipv4.nexthop_seq)
        n->ipv4.nexthop_seq = 1;
}

// Hash-threshold bounds over the members' weights, in member order.
void nexthop_group_rebalance(nexthop_group* grp)
{
    // 64 bits are needed because the running weight is shifted left by 31 below. A group without
    // members skips both loops, so the division by total is not reached.
    u64 total = 0;
    for (int i = 0; i < grp->num_nh; i++)
        total += grp->members[i].weight;
    u64 w = 0;
    for (int i = 0; i < grp->num_nh; i++) {
        w += grp->members[i].weight;
        // Bounds split the range 0 to 2^31-1 in proportion to weight, rounded to nearest. Weights
        // 1 and 3 give 536870911 and 2147483647, so the first member takes a quarter of the
        // hashes. The last bound always comes out as 2147483647, which leaves no non-negative hash
        // without a member.
        atomic_set(&grp->members[i].upper_bound, s32(div64_u64((w << 31) + total / 2, total) - 1));
    }
}

// The reference count is still zero here; nexthop_create sets it once the contents are built.
// Until then a failing path must kfree the object directly and not call nexthop_put.
nexthop* nexthop_alloc()
{
    auto* nh = static_cast<nexthop*>(kzalloc(sizeof(nexthop), GFP_KERNEL));
    if (!nh)
        return nullptr;
    list_init(&nh->fi_list);
    list_init(&nh->f6i_list);
    list_init(&nh->grp_list);
    // An unlinked tree node is how remove_nexthop recognises an object that is not, or no longer,
    // in the tree.
    rb_clear_node(&nh->tree_link);
    return nh;
}

// The members follow the header in one zeroed block. Its capacity is fixed at num, which is enough
// for the spare too, because a group's arrays are refilled only with fewer members.
nexthop_group* nexthop_group_alloc(u16 num)
{
    auto* grp = static_cast<nexthop_group*>(kzalloc(sizeof(nexthop_group) + num * sizeof(nexthop_member), GFP_KERNEL));
    return grp;
}

// ---- messages ----

int nexthop_msg_fill(skbuff* skb, nexthop* nh, int event, u32 portid, u32 seq, unsigned nlflags)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, event, NEXTHOP_MSG_HEADER, int(nlflags));
    if (!nlh)
        return -EMSGSIZE;
    auto* nhm = nexthop_header_of(nlh);
    // The header comes from reserved message space, so it is cleared before filling; scope and
    // family stay zero for a group.
    memset(nhm, 0, sizeof(*nhm));
    nhm->protocol = nh->protocol;
    nhm->flags = nh->nh_flags;
    if (nla_put_word(skb, NEXTHOP_ATTR_ID, nh->id))
        goto failure;
    if (nh->is_group) {
        nexthop_group* grp = group_of(nh);
        if (nla_put_half(skb, NEXTHOP_ATTR_GROUP_TYPE, NEXTHOP_GROUP_MPATH))
            goto failure;
        nla_header* a = nla_reserve(skb, NEXTHOP_ATTR_GROUP, int(grp->num_nh * sizeof(nexthop_grp)));
        if (!a)
            goto failure;
        auto* p = static_cast<nexthop_grp*>(nla_payload(a));
        for (int i = 0; i < grp->num_nh; i++) {
            // The wire carries weight minus one: a stored weight of 1 goes out as 0, the reverse
            // of the addition made at creation.
            p[i] = nexthop_grp{grp->members[i].nh->id, u8(grp->members[i].weight - 1), 0, 0};
        }
    } else {
        nexthop_single* s = single_of(nh);
        nhm->family = s->family;
        if (s->reject_nh) {
            if (nla_put_empty(skb, NEXTHOP_ATTR_BLACKHOLE))
                goto failure;
            // A blackhole sits on the loopback device picked at creation, not on one the user
            // named, so neither device nor gateway is reported.
            goto out;
        }
        const fib_path_common* nhc = &s->nh_common;
        if (nhc->dev && nla_put_word(skb, NEXTHOP_ATTR_OIF, u32(nhc->dev->ifindex)))
            goto failure;
        nhm->scope = nhc->scope;
        if (nhc->gw_family == AF_INET && nla_put_word(skb, NEXTHOP_ATTR_GATEWAY, nhc->gw.ipv4))
            goto failure;
        if (nhc->gw_family == AF_INET6 && nla_put(skb, NEXTHOP_ATTR_GATEWAY, 16, nhc->gw.ipv6))
            goto failure;
        if (nhc->lwtstate &&
            lwtunnel_fill_encap(skb, nhc->lwtstate, NEXTHOP_ATTR_ENCAP, NEXTHOP_ATTR_ENCAP_TYPE) < 0)
            goto failure;
    }
out:
    nlmsg_finish(skb, nlh);
    return 0;
failure:
    // Takes the partly written message back out, so a dump buffer that ran full still ends on a
    // whole message.
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

// Must count at least what nexthop_msg_fill writes for the same object. An attribute added there
// needs its space added here, or announcements fail with -EMSGSIZE.
size_t nexthop_msg_size(nexthop* nh)
{
    size_t sz = size_t(nla_space(4));  // id
    if (nh->is_group) {
        sz += size_t(nla_space(2)) + size_t(nla_space(int(group_of(nh)->num_nh * sizeof(nexthop_grp))));
    } else {
        nexthop_single* s = single_of(nh);
        // Counts blackhole flag, device and the larger IPv6 gateway together. No object sends all
        // three, so this is an upper bound and not an exact size.
        sz += size_t(nla_space(0)) + size_t(nla_space(4)) + size_t(nla_space(16));
        if (s->nh_common.lwtstate)
            sz += size_t(nla_space(0)) + size_t(lwtunnel_get_encap_size(s->nh_common.lwtstate)) +
                  size_t(nla_space(2));
    }
    return nlmsg_space(u32(NEXTHOP_MSG_HEADER + sz));
}

// With a null info the message carries port and sequence zero. Failure is not returned to the
// caller, because the change has already been made; it is recorded on the group's listeners
// instead.
void nexthop_announce(int event, nexthop* nh, fib_request_info* info)
{
    net_namespace* n = nh->net;
    u32 seq = info && info->nlh ? info->nlh->msg_seq : 0;
    u32 portid = info ? info->portid : 0;
    unsigned flags = info && info->nlh ? info->nlh->msg_flags : 0;
    int err = -ENOBUFS;
    skbuff* skb = alloc_skb(nexthop_msg_size(nh), GFP_KERNEL);
    if (skb) {
        // The request's flags are echoed without MULTI and ACK, since this is one standalone
        // message and asks for no acknowledgement.
        err = nexthop_msg_fill(skb, nh, event, portid, seq, flags & ~NLM_F_MULTI & ~NLM_F_ACK);
        if (err < 0) {
            // Running out of room here means nexthop_msg_size and nexthop_msg_fill disagree, not
            // that memory is short.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, n, portid, RTGROUP_NEXTHOP, info ? info->nlh : nullptr, GFP_KERNEL);
            return;
        }
    }
    rtnl_set_sk_err(n, RTGROUP_NEXTHOP, err);
}

// ---- removal ----

void remove_nexthop(net_namespace* n, nexthop* nh, fib_request_info* info);

// Drops the references taken in nexthop_create_group, one per entry. Run it on the live array
// only, since the spare holds none of its own.
void nexthop_free_members(nexthop_group* grp)
{
    for (int i = 0; i < grp->num_nh; i++)
        nexthop_put(grp->members[i].nh);
}

// Takes `nh` out of the group that holds entry `nhge`, or removes the group with its last member.
void remove_member_from_group(net_namespace* n, nexthop_member* nhge, fib_request_info* info)
{
    nexthop* nhp = nhge->nh_parent;
    nexthop_group* old = group_of(nhp);
    // A group may not be empty, because nexthop_first_member reads entry 0 unconditionally.
    // Removing the group also unlinks this entry from the member's grp_list, which lets the loop
    // in remove_from_groups move on.
    if (old->num_nh == 1) {
        remove_nexthop(n, nhp, info);
        return;
    }
    nexthop_group* spare = old->spare;
    // Whatever an earlier use left in the spare is overwritten: the count restarts and has_v4 is
    // worked out again, because the member leaving may be the only IPv4 one.
    spare->num_nh = 0;
    spare->mpath = old->mpath;
    spare->has_v4 = 0;
    for (int i = 0; i < old->num_nh; i++) {
        nexthop_member* e = &old->members[i];
        if (e == nhge)
            continue;
        nexthop_member* d = &spare->members[spare->num_nh++];
        d->nh = e->nh;
        d->weight = e->weight;
        d->nh_parent = nhp;
        // The surviving member's grp_list must point at the entry in the new array, as the old
        // entry is about to be retired. Its reference moves along with the pointer, so there is no
        // get or put here.
        list_unlink(&e->nh_list);
        list_push_back(&d->nh_list, &d->nh->grp_list);
        if (!d->nh->is_group && single_of(d->nh)->family == AF_INET)
            spare->has_v4 = 1;
    }
    // The bounds must be complete before the array is published, or a reader could pick a path by
    // the spare's outdated bounds. With weights 1, 1, 2 and the last removed, the two left get
    // 1073741823 and 2147483647.
    nexthop_group_rebalance(spare);
    rcu_assign_pointer(nhp->group, spare);
    list_unlink(&nhge->nh_list);
    nexthop* member = nhge->nh;
    // Readers may still walk the old array until a grace period passes; it then becomes the
    // spare, whose own spare points back.
    synchronize_rcu();
    spare->spare = old;
    old->spare = spare;
    // The retired array owns no references any more: the survivors' moved to the new array and the
    // leaver's is dropped next.
    old->num_nh = 0;
    // Dropped only after the grace period, so a reader still on the old array does not lose the
    // member under it.
    nexthop_put(member);
    nexthop_seq_bump(n);
    if (info)
        nexthop_announce(RTM_NEWNEXTHOP, nhp, info);
}

void remove_from_groups(net_namespace* n, nexthop* nh, fib_request_info* info)
{
    // Takes the first entry afresh each time, because the call unlinks it and may remove a whole
    // group. Each pass shortens the list by one, so the loop ends.
    while (!list_empty(&nh->grp_list)) {
        nexthop_member* e = list_first_entry(&nh->grp_list, &nexthop_member::nh_list);
        remove_member_from_group(n, e, info);
    }
}

void remove_nexthop_fib_routes(net_namespace* n, nexthop* nh)
{
    bool any = false;
    // Routes are only marked here and flushed in one pass afterwards; flushing inside the loop
    // could change the list being walked and would walk the tables once per route.
    for (fib_info* fi : list_entries(&nh->fi_list, &fib_info::nh_list)) {
        fi->flags |= RTNH_F_DEAD;
        any = true;
    }
    if (any)
        fib_flush_namespace(n);
}

// IPv6 takes its routes on the object out of their tables; each leaves the object's list.
void remove_nexthop_fib6_routes(net_namespace* n, nexthop* nh)
{
    if (list_empty(&nh->f6i_list))
        return;
    const ipv6_stub_ops* v6 = READ_ONCE(ipv6_stub);
    for (fib6_info* f6i : list_entries_safe(&nh->f6i_list, &fib6_info::nh_list)) {
        fib6_info_hold(f6i);
        (void)v6->fib6_info_unlink(n, f6i);  // consumes the reference held here
    }
}

// Takes the object out of the tree, then its routes, then its links to groups or devices, and last
// drops the reference it was created with. Memory lives on while others hold references. Must run
// under RTNL and may sleep.
void remove_nexthop(net_namespace* n, nexthop* nh, fib_request_info* info)
{
    if (rb_empty_node(&nh->tree_link))
        return;  // already on its way out (a group emptied by its members' removal)
    rb_erase(&nh->tree_link, &n->ipv4.nexthop_tree);
    // Marks the object as leaving, so that reaching it again through a group finds the empty node
    // and returns at once.
    rb_clear_node(&nh->tree_link);
    // Sent before the routes and links go, while the contents the message is built from are still
    // complete. A null info keeps the removal silent, as for device events and namespace exit.
    if (info)
        nexthop_announce(RTM_DELNEXTHOP, nh, info);
    remove_nexthop_fib_routes(n, nh);
    remove_nexthop_fib6_routes(n, nh);
    if (nh->is_group) {
        nexthop_group* grp = group_of(nh);
        // The entries leave their members' lists now, but the member references stay until
        // nexthop_free_rcu, since readers may still be using the array.
        for (int i = 0; i < grp->num_nh; i++)
            list_unlink(&grp->members[i].nh_list);
    } else {
        nexthop_single* s = single_of(nh);
        // Out of the device bucket first, so no later device event can find an object that is
        // being removed.
        list_unlink_init(&s->dev_hash);
        remove_from_groups(n, nh, info);
        synchronize_rcu();
    }
    nexthop_seq_bump(n);
    // Pairs with the count of 1 set in nexthop_create.
    nexthop_put(nh);
}

// ---- creation ----

int nexthop_request_to_config(skbuff* skb, nlmsg_header* nlh, nexthop_config* cfg, nl_ext_ack* extack)
{
    net_namespace* n = request_net(skb);
    nla_header* tb[NEXTHOP_ATTR_MAX + 1] = {};
    int err = nexthop_parse(nlh, tb, extack);
    if (err)
        return err;
    const nexthop_msg_header* nhm = nexthop_header_of(nlh);
    if (nhm->scope || nhm->reserved) {
        nl_set_err_msg(extack, "Invalid values in ancillary header");
        return -EINVAL;
    }
    if (nhm->flags & ~u32(NEXTHOP_FLAG_ONLINK)) {
        nl_set_err_msg(extack, "Invalid nexthop flags in ancillary header");
        return -EINVAL;
    }
    // Family zero is accepted only with a group, whose members carry their own families. A group
    // sent with AF_INET passes this test and is refused further down.
    bool family_ok = nhm->family == AF_INET || nhm->family == AF_INET6 || (nhm->family == 0 && tb[NEXTHOP_ATTR_GROUP]);
    if (!family_ok) {
        nl_set_err_msg(extack, "Invalid address family");
        return -EINVAL;
    }
    if (tb[NEXTHOP_ATTR_GROUPS] || tb[NEXTHOP_ATTR_MASTER]) {
        nl_set_err_msg(extack, "Invalid attributes in request");
        return -EINVAL;
    }
    *cfg = nexthop_config{};
    cfg->nlflags = nlh->msg_flags;
    cfg->info.nlh = nlh;
    cfg->info.netns = n;
    cfg->info.portid = nl_skb_cb(skb)->portid;
    cfg->nh_family = nhm->family;
    cfg->nh_protocol = nhm->protocol;
    cfg->nh_flags = nhm->flags;
    if (tb[NEXTHOP_ATTR_ID])
        cfg->nh_id = nla_read_u32(tb[NEXTHOP_ATTR_ID]);

    if (tb[NEXTHOP_ATTR_GROUP]) {
        if (nhm->family) {
            nl_set_err_msg(extack, "Invalid family for group");
            return -EINVAL;
        }
        cfg->nh_grp = tb[NEXTHOP_ATTR_GROUP];
        cfg->nh_grp_type = NEXTHOP_GROUP_MPATH;
        if (tb[NEXTHOP_ATTR_GROUP_TYPE])
            cfg->nh_grp_type = nla_read_u16(tb[NEXTHOP_ATTR_GROUP_TYPE]);
        if (cfg->nh_grp_type != NEXTHOP_GROUP_MPATH) {
            nl_set_err_msg(extack, "Invalid group type");
            return -EINVAL;
        }
        const nla_header* grp_attr = tb[NEXTHOP_ATTR_GROUP];
        int len = nla_payload_len(grp_attr);
        // An empty group is refused here, which later code relies on when it reads the first
        // member. A length of 20 is refused too: two entries and half of a third.
        if (len == 0 || len % int(sizeof(nexthop_grp))) {
            nl_set_err_msg(extack, "Invalid length for nexthop group attribute");
            return -EINVAL;
        }
        int count = len / int(sizeof(nexthop_grp));
        // Entries are copied out one at a time because the payload is not assumed to be aligned
        // for the struct.
        const u8* raw = static_cast<const u8*>(nla_payload(grp_attr));
        auto entry = [raw](int i) {
            nexthop_grp g;
            memcpy(&g, raw + size_t(i) * sizeof(g), sizeof(g));
            return g;
        };
        for (int i = 0; i < count; i++) {
            nexthop_grp g = entry(i);
            if (g.reserved1 || g.reserved2) {
                nl_set_err_msg(extack, "Reserved fields in nexthop_grp must be 0");
                return -EINVAL;
            }
            // The stored weight is one more than this and must fit in 8 bits: 254 becomes 255,
            // while 255 would wrap to 0 and give the member no share.
            if (g.weight > 254) {
                nl_set_err_msg(extack, "Invalid value for weight");
                return -EINVAL;
            }
            // Compares each id with the ones after it, which is quadratic in the number of
            // members.
            for (int j = i + 1; j < count; j++)
                if (entry(j).id == g.id) {
                    nl_set_err_msg(extack, "Nexthop id can not be used twice in a group");
                    return -EINVAL;
                }
        }
        // Only looks the members up and takes no references. RTNL is held until the group is
        // built, so the objects found here are still present when nexthop_create_group finds them
        // again.
        for (int i = 0; i < count; i++) {
            nexthop* member = nexthop_find_by_id(n, entry(i).id);
            if (!member) {
                nl_set_err_msg(extack, "Invalid nexthop id");
                return -EINVAL;
            }
            if (member->is_group) {
                nl_set_err_msg(extack, "Multipath group can not be a nexthop within a group");
                return -EINVAL;
            }
            // A blackhole may stand alone in a group, which then acts as a blackhole itself;
            // nexthop_is_blackhole counts on this.
            if (single_of(member)->reject_nh && count > 1) {
                nl_set_err_msg(extack, "Blackhole nexthop can not be used in a group with more than 1 path");
                return -EINVAL;
            }
        }
        // Depends on the attribute numbering: id, group and group type come before BLACKHOLE, and
        // everything from there on describes a single path.
        for (int i = NEXTHOP_ATTR_BLACKHOLE; i <= NEXTHOP_ATTR_MAX; i++)
            if (tb[i]) {
                nl_set_err_msg(extack, "No other attributes can be set in nexthop groups");
                return -EINVAL;
            }
        return 0;
    }

    // Returns before the device checks, because a blackhole names no device; creation gives it the
    // loopback one.
    if (tb[NEXTHOP_ATTR_BLACKHOLE]) {
        if (tb[NEXTHOP_ATTR_GATEWAY] || tb[NEXTHOP_ATTR_OIF] || tb[NEXTHOP_ATTR_ENCAP] ||
            tb[NEXTHOP_ATTR_ENCAP_TYPE]) {
            nl_set_err_msg(extack, "Blackhole attribute can not be used with gateway or oif");
            return -EINVAL;
        }
        cfg->nh_blackhole = 1;
        return 0;
    }

    if (!tb[NEXTHOP_ATTR_OIF]) {
        nl_set_err_msg(extack, "Device attribute required for non-blackhole nexthops");
        return -EINVAL;
    }
    // Index zero leaves dev null and so fails with the same message as an index that does not
    // exist.
    cfg->nh_ifindex = int(nla_read_u32(tb[NEXTHOP_ATTR_OIF]));
    if (cfg->nh_ifindex)
        cfg->dev = __dev_get_by_index(n, cfg->nh_ifindex);
    if (!cfg->dev) {
        nl_set_err_msg(extack, "Invalid device index");
        return -EINVAL;
    }
    if (!(cfg->dev->flags & IFACE_UP)) {
        nl_set_err_msg(extack, "Nexthop device is not up");
        return -ENETDOWN;
    }
    if (!netdev_has_carrier(cfg->dev)) {
        nl_set_err_msg(extack, "Carrier for nexthop device is down");
        return -ENETDOWN;
    }
    if (nla_header* gw = tb[NEXTHOP_ATTR_GATEWAY]) {
        // The family was limited to AF_INET and AF_INET6 above, so anything but AF_INET means a
        // 16-byte address.
        int want = cfg->nh_family == AF_INET ? 4 : 16;
        if (nla_payload_len(gw) != want) {
            nl_set_err_msg(extack, "Invalid gateway");
            return -EINVAL;
        }
        memcpy(cfg->gw, nla_payload(gw), size_t(want));
        cfg->has_gw = true;
    }
    if ((cfg->nh_flags & NEXTHOP_FLAG_ONLINK) && !cfg->has_gw) {
        nl_set_err_msg(extack, "ONLINK flag can not be set for nexthop without a gateway");
        return -EINVAL;
    }
    // Encapsulation and its type must come together; either one alone is refused.
    if (tb[NEXTHOP_ATTR_ENCAP]) {
        cfg->nh_encap = tb[NEXTHOP_ATTR_ENCAP];
        if (!tb[NEXTHOP_ATTR_ENCAP_TYPE]) {
            nl_set_err_msg(extack, "LWT encapsulation type is missing");
            return -EINVAL;
        }
        cfg->nh_encap_type = nla_read_u16(tb[NEXTHOP_ATTR_ENCAP_TYPE]);
        err = lwtunnel_valid_encap_type(cfg->nh_encap_type, extack);
        if (err < 0)
            return err;
    } else if (tb[NEXTHOP_ATTR_ENCAP_TYPE]) {
        nl_set_err_msg(extack, "LWT encapsulation attribute is missing");
        return -EINVAL;
    }
    return 0;
}

nexthop* nexthop_create_group(net_namespace* n, nexthop_config* cfg)
{
    const nla_header* grp_attr = cfg->nh_grp;
    // Cannot truncate: an attribute's length field is 16 bits, so at most 8191 entries of 8 bytes
    // fit. The parser has already made sure the length is a whole number of entries and not zero.
    u16 count = u16(nla_payload_len(grp_attr) / int(sizeof(nexthop_grp)));
    const u8* raw = static_cast<const u8*>(nla_payload(grp_attr));
    nexthop* nh = nexthop_alloc();
    nexthop_group* grp = nexthop_group_alloc(count);
    // The spare is allocated up front so that a later member removal needs no memory and cannot
    // fail for lack of it.
    nexthop_group* spare = nexthop_group_alloc(count);
    if (!nh || !grp || !spare) {
        kfree(nh);
        kfree(grp);
        kfree(spare);
        return static_cast<nexthop*>(ERR_PTR(-ENOMEM));
    }
    nh->is_group = 1;
    grp->spare = spare;
    spare->spare = grp;
    for (u16 i = 0; i < count; i++) {
        nexthop_grp g;
        memcpy(&g, raw + size_t(i) * sizeof(g), sizeof(g));
        nexthop* member = nexthop_find_by_id(n, g.id);
        // The get also fails for a member whose count has already reached zero, so a group cannot
        // revive an object that is being freed.
        if (!member || !nexthop_get(member)) {
            // Undoes the entries before i only; entry i was neither linked nor referenced. With i
            // at 2, entries 0 and 1 are unlinked and put.
            for (u16 j = 0; j < i; j++) {
                list_unlink(&grp->members[j].nh_list);
                nexthop_put(grp->members[j].nh);
            }
            kfree(spare);
            kfree(grp);
            kfree(nh);
            return static_cast<nexthop*>(ERR_PTR(-ENOENT));
        }
        if (single_of(member)->family == AF_INET)
            grp->has_v4 = 1;
        nexthop_member* e = &grp->members[i];
        e->nh = member;
        // A wire weight of 0 is stored as 1, so each member takes part in the split.
        e->weight = u8(g.weight + 1);
        e->nh_parent = nh;
        list_push_back(&e->nh_list, &member->grp_list);
    }
    // Set before rebalancing, which loops over this count.
    grp->num_nh = count;
    if (cfg->nh_grp_type == NEXTHOP_GROUP_MPATH) {
        grp->mpath = 1;
        nexthop_group_rebalance(grp);
    }
    // A plain store is enough because no reader can reach the object yet.
    nh->group = grp;
    return nh;
}

// Builds the path through the IPv4 or IPv6 code, then files it under its device. On any error the
// path is released first and both blocks are freed, so the caller gets only an error pointer.
nexthop* nexthop_create_single(net_namespace* n, nexthop_config* cfg, nl_ext_ack* extack)
{
    nexthop* nh = nexthop_alloc();
    auto* s = static_cast<nexthop_single*>(kzalloc(sizeof(nexthop_single), GFP_KERNEL));
    if (!nh || !s) {
        kfree(nh);
        kfree(s);
        return static_cast<nexthop*>(ERR_PTR(-ENOMEM));
    }
    nh->nh_flags = u8(cfg->nh_flags);
    nh->single = s;
    s->nh_parent = nh;
    s->family = cfg->nh_family;
    list_init(&s->dev_hash);
    s->nh_common.scope = RT_SCOPE_LINK;

    if (cfg->nh_blackhole) {
        s->reject_nh = 1;
        // Gives the blackhole a real device, so it goes through the same path setup as others and
        // lands in the loopback bucket, to be removed when loopback is unregistered.
        cfg->nh_ifindex = n->loopback_dev ? n->loopback_dev->ifindex : 0;
    }
    int err;
    if (s->family == AF_INET) {
        u8 gw_family = 0;
        u32 gw4;
        memcpy(&gw4, cfg->gw, 4);
        if (gw4)
            gw_family = AF_INET;
        err = fib_ipv4_path_init(n, &s->nh4, cfg->nh_ifindex, gw_family, cfg->gw, u8(cfg->nh_flags), cfg->nh_encap,
                                 cfg->nh_encap_type, extack);
        if (!err) {
            s->nh4.parent = nullptr;
            err = fib_path_validate(n, &s->nh4, 0, RT_SCOPE_UNIVERSE, extack);
            if (!err) {
                // Taken back after validation because the path code may have changed the flags
                // that were asked for.
                nh->nh_flags = s->nh_common.nh_flags;
                fib_path_update_saddr(n, &s->nh4, s->nh_common.scope);
            }
        }
        // Reached when setup fails as well as when validation fails, so the release has to cope
        // with a partly built path.
        if (err)
            fib_ipv4_path_release(n, &s->nh4);
    } else {
        const ipv6_stub_ops* v6 = READ_ONCE(ipv6_stub);
        fib6_route_config cfg6{};
        cfg6.fc_ifindex = cfg->nh_ifindex;
        memcpy(&cfg6.fc_gateway, cfg->gw, 16);
        cfg6.fc_flags = cfg->nh_flags;
        // Same rule as for IPv4: an all-zero address means no gateway.
        if (!ipv6_addr_any(&cfg6.fc_gateway))
            cfg6.fc_flags |= RTF_GATEWAY;
        cfg6.fc_encap = cfg->nh_encap;
        cfg6.fc_encap_type = cfg->nh_encap_type;
        cfg6.fc_nlinfo.nl_net = n;
        err = v6->fib6_nexthop_setup(n, &s->nh6, &cfg6, GFP_KERNEL, extack);
        if (err) {
            // Without IPv6 nothing was set up to release.
            if (err != -EAFNOSUPPORT)
                v6->fib6_nexthop_release(&s->nh6);
        } else {
            nh->nh_flags = s->nh_common.nh_flags;
        }
    }
    if (err) {
        kfree(s);
        kfree(nh);
        return static_cast<nexthop*>(ERR_PTR(err));
    }
    // Uses the device the path ended up with, not the requested index. A path without a device
    // goes into the bucket for index 0.
    int ifindex = s->nh_common.dev ? s->nh_common.dev->ifindex : 0;
    list_push_back(&s->dev_hash, devhash_bucket(n, ifindex));
    return nh;
}

// Asks whether the routes now on `old` could live with the replacement. IPv4 routes are checked
// one by one because the answer depends on each route's scope; IPv6 needs one check, as nothing in
// it varies by route.
int nexthop_check_routes_accept(nexthop* old, nexthop* replacement, nl_ext_ack* extack)
{
    for (fib_info* fi : list_entries(&old->fi_list, &fib_info::nh_list)) {
        int err = fib_nexthop_check_route(replacement, fi->scope, extack);
        if (err)
            return err;
    }
    if (!list_empty(&old->f6i_list)) {
        int err = fib6_check_nexthop(replacement, nullptr, extack);
        if (err)
            return err;
    }
    return 0;
}

void nexthop_reannounce_routes(net_namespace* n, nexthop* nh, fib_request_info* info)
{
    bool any = false;
    for (fib_info* fi : list_entries(&nh->fi_list, &fib_info::nh_list)) {
        // Marking first lets one walk over the tables announce all the affected routes, instead of
        // one walk per route. The marks must be cleared afterwards, or the next such walk would
        // announce these routes again.
        fi->nh_updated = 1;
        any = true;
    }
    if (any)
        fib_trie_notify_updated(n, info);
    for (fib_info* fi : list_entries(&nh->fi_list, &fib_info::nh_list))
        fi->nh_updated = 0;
    if (list_empty(&nh->f6i_list))
        return;
    const ipv6_stub_ops* v6 = READ_ONCE(ipv6_stub);
    fib6_request_info info6{};
    info6.nlh = info ? info->nlh : nullptr;
    info6.nl_net = n;
    info6.portid = info ? info->portid : 0;
    for (fib6_info* f6i : list_entries(&nh->f6i_list, &fib6_info::nh_list))
        v6->fib6_info_update_notify(n, f6i, &info6);
}

// Swaps the contents of two objects and leaves `old` in place, so its id, its tree position and
// the pointers that routes and groups hold to it stay valid. On success `repl` holds the former
// contents for the caller to discard. All checks come before the first swap, so a refusal changes
// nothing.
int replace_nexthop(net_namespace* n, nexthop* old, nexthop* repl, nl_ext_ack* extack)
{
    if (old->is_group != repl->is_group) {
        nl_set_err_msg(extack, old->is_group ? "Can not replace a nexthop group with a nexthop."
                                             : "Can not replace a nexthop with a nexthop group.");
        return -EINVAL;
    }
    int err = nexthop_check_routes_accept(old, repl, extack);
    if (err)
        return err;
    if (!repl->is_group && single_of(repl)->reject_nh) {
        // Keeps the rule that a blackhole is alone in its group: the object may already be one of
        // several members, which the request parser could not see.
        for (nexthop_member* e : list_entries(&old->grp_list, &nexthop_member::nh_list)) {
            if (group_of(e->nh_parent)->num_nh > 1) {
                nl_set_err_msg(extack, "Blackhole nexthop can not be a member of a group with more than one path");
                return -EINVAL;
            }
        }
    }
    // Routes on a group that contains this object would use the new contents as well, so they have
    // a say too.
    for (nexthop_member* e : list_entries(&old->grp_list, &nexthop_member::nh_list)) {
        err = nexthop_check_routes_accept(e->nh_parent, repl, extack);
        if (err)
            return err;
    }

    if (old->is_group) {
        nexthop_group* a = group_of(old);
        nexthop_group* b = group_of(repl);
        // Each entry's parent must name the object that now owns its array;
        // remove_member_from_group finds the group to shrink through it. The spare travels along,
        // since it hangs off the array.
        for (int i = 0; i < a->num_nh; i++)
            a->members[i].nh_parent = repl;
        for (int i = 0; i < b->num_nh; i++)
            b->members[i].nh_parent = old;
        rcu_assign_pointer(old->group, b);
        rcu_assign_pointer(repl->group, a);
    } else {
        nexthop_single* a = single_of(old);
        nexthop_single* b = single_of(repl);
        // nexthop_flush_dev goes from a path to its object through this pointer, so it must follow
        // the swap. The device bucket links need no change, because they sit in the swapped part
        // itself.
        a->nh_parent = repl;
        b->nh_parent = old;
        rcu_assign_pointer(old->single, b);
        rcu_assign_pointer(repl->single, a);
        old->protocol = repl->protocol;
        old->nh_flags = repl->nh_flags;
    }
    // Makes cached IPv4 routes stale, so the next lookup resolves them through the new contents.
    if (!list_empty(&old->fi_list))
        ipv4_bump_route_generation(n);
    const ipv6_stub_ops* v6 = READ_ONCE(ipv6_stub);
    // Does the same for each IPv6 route on the object.
    for (fib6_info* f6i : list_entries(&old->f6i_list, &fib6_info::nh_list))
        v6->fib6_stamp_serial(n, f6i);
    if (old->is_group) {
        // Readers may still hold the members now in `repl`; once they are done, the routes
        // those members cached go.
        synchronize_rcu();
        nexthop_group* prev = group_of(repl);
        for (int i = 0; i < prev->num_nh; i++) {
            nexthop_single* m = single_of(prev->members[i].nh);
            if (m->family == AF_INET6)
                v6->fib6_nexthop_drop_pcpu(&m->nh6);
        }
    }
    return 0;
}

// Fills in what both kinds share once the contents exist. The count of 1 belongs to the creator
// and is given up in remove_nexthop or discard_nexthop. The net pointer is needed later for
// announcing and for releasing an IPv4 path.
nexthop* nexthop_create(net_namespace* n, nexthop_config* cfg, nl_ext_ack* extack)
{
    nexthop* nh = cfg->nh_grp ? nexthop_create_group(n, cfg) : nexthop_create_single(n, cfg, extack);
    if (IS_ERR(nh))
        return nh;
    atomic_set(&nh->refcnt, 1);
    nh->id = cfg->nh_id;
    nh->protocol = cfg->nh_protocol;
    nh->net = n;
    return nh;
}

// Links `nh` into the tree, or replaces the object of its id; the object to announce.
int insert_nexthop(net_namespace* n, nexthop* nh, nexthop_config* cfg, nl_ext_ack* extack, nexthop** announce)
{
    // Tracks the link to write as well as the parent, so a failed search ends exactly where the
    // new node belongs.
    rb_node** pp = &n->ipv4.nexthop_tree.node;
    rb_node* parent = nullptr;
    bool replace = cfg->nlflags & NLM_F_REPLACE;
    while (*pp) {
        parent = *pp;
        nexthop* cur = rb_entry(parent, &nexthop::tree_link);
        if (nh->id < cur->id) {
            pp = &parent->rb_left;
        } else if (nh->id > cur->id) {
            pp = &parent->rb_right;
        } else {
            if (!replace)
                return -EEXIST;
            int err = replace_nexthop(n, cur, nh, extack);
            if (!err)
                *announce = cur;
            // On success `cur` is the object to announce, since it now has the requested contents
            // under the old id. `nh` did not enter the tree and stays with the caller in either
            // case.
            return err;
        }
    }
    // Reached only when the id is free. A plain replace then fails, while replace with create
    // falls through and adds the object.
    if (replace && !(cfg->nlflags & NLM_F_CREATE)) {
        nl_set_err_msg(extack, "Replace specified without create and no entry exists");
        return -ENOENT;
    }
    rb_link_node(&nh->tree_link, parent, pp);
    // Linking puts the node at the bottom; this restores the red-black balance.
    rb_insert_color(&nh->tree_link, &n->ipv4.nexthop_tree);
    *announce = nh;
    return 0;
}

// Unlinks an object that never got into the tree (or was swapped out by a replace).
void discard_nexthop(net_namespace* n, nexthop* nh)
{
    // The entries or the path are still on lists owned by other objects or the device hash, so
    // they must come off before the final put frees the memory holding those links.
    if (nh->is_group) {
        nexthop_group* grp = group_of(nh);
        for (int i = 0; i < grp->num_nh; i++)
            list_unlink(&grp->members[i].nh_list);
    } else {
        list_unlink_init(&single_of(nh)->dev_hash);
    }
    nexthop_put(nh);
}

// Get and delete accept an id and nothing else, so a request that tries to narrow its target by
// another attribute fails instead of having it ignored.
int nexthop_get_del_check(skbuff* skb, nlmsg_header* nlh, u32* id, nl_ext_ack* extack)
{
    nla_header* tb[NEXTHOP_ATTR_MAX + 1] = {};
    int err = nexthop_parse(nlh, tb, extack);
    if (err)
        return err;
    for (int i = 0; i <= NEXTHOP_ATTR_MAX; i++)
        if (tb[i] && i != NEXTHOP_ATTR_ID) {
            nl_set_err_msg_attr(extack, tb[i], "Unexpected attribute in request");
            return -EINVAL;
        }
    const nexthop_msg_header* nhm = nexthop_header_of(nlh);
    if (nhm->protocol || nhm->reserved || nhm->scope || nhm->flags) {
        nl_set_err_msg(extack, "Invalid values in header");
        return -EINVAL;
    }
    if (!tb[NEXTHOP_ATTR_ID]) {
        nl_set_err_msg(extack, "Nexthop id is missing");
        return -EINVAL;
    }
    *id = nla_read_u32(tb[NEXTHOP_ATTR_ID]);
    // Zero stands for "pick one" in a create request, so no stored object has it.
    if (!*id) {
        nl_set_err_msg(extack, "Invalid nexthop id");
        return -EINVAL;
    }
    return 0;
}

// Dump filters.
struct nexthop_dump_filter {
    // Zero in a filter field means it does not restrict the dump; fields that are set must all
    // match.
    int dev_idx;
    int master_idx;
    bool groups_only;
    u8 family;
};

bool nexthop_dump_filtered(nexthop* nh, const nexthop_dump_filter& f)
{
    if (f.groups_only && !nh->is_group)
        return true;
    if (!f.dev_idx && !f.master_idx && !f.family)
        return false;
    // A group has no device or family of its own, so any of those filters leaves it out, even when
    // a member would match.
    if (nh->is_group)
        return true;
    nexthop_single* s = single_of(nh);
    if (f.family && s->family != f.family)
        return true;
    net_device* dev = s->nh_common.dev;
    if (f.dev_idx && (!dev || dev->ifindex != f.dev_idx))
        return true;
    // Matches paths whose device is enslaved to the given master; a path without a device, or a
    // device without a master, is left out.
    if (f.master_idx) {
        net_device* master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
        if (!master || master->ifindex != f.master_idx)
            return true;
    }
    return false;
}

int nexthop_dump_check(const nlmsg_header* nlh, nexthop_dump_filter* f, nl_ext_ack* extack)
{
    nla_header* tb[NEXTHOP_ATTR_MAX + 1] = {};
    int err = nexthop_parse(nlh, tb, extack);
    if (err)
        return err;
    for (int i = 0; i <= NEXTHOP_ATTR_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case NEXTHOP_ATTR_OIF: {
            u32 v = nla_read_u32(tb[i]);
            // Device indexes are signed ints, so a larger value would turn negative in the cast.
            if (v > 0x7fffffffu) {
                nl_set_err_msg(extack, "Invalid device index");
                return -EINVAL;
            }
            f->dev_idx = int(v);
            break;
        }
        case NEXTHOP_ATTR_MASTER: {
            u32 v = nla_read_u32(tb[i]);
            if (v > 0x7fffffffu) {
                nl_set_err_msg(extack, "Invalid master device index");
                return -EINVAL;
            }
            f->master_idx = int(v);
            break;
        }
        case NEXTHOP_ATTR_GROUPS:
            f->groups_only = true;
            break;
        // Refused rather than ignored, so the caller does not take an unfiltered dump for a
        // filtered one.
        default:
            nl_set_err_msg(extack, "Unsupported attribute in dump request");
            return -EINVAL;
        }
    }
    const nexthop_msg_header* nhm = nexthop_header_of(nlh);
    if (nhm->protocol || nhm->reserved || nhm->scope || nhm->flags) {
        nl_set_err_msg(extack, "Invalid values in header for nexthop dump request");
        return -EINVAL;
    }
    f->family = nhm->family;
    return 0;
}

// Declared ahead because the notifier block below needs its address; the definition follows the
// event handler.
int nexthop_device_event(notifier_block*, unsigned long event, void* ptr);
notifier_block nexthop_netdev_notifier = {.notifier_call = nexthop_device_event};

int nexthop_pernet_init(net_namespace* n) { return nexthop_namespace_init(n); }
void nexthop_pernet_exit(net_namespace* n) { nexthop_namespace_exit(n); }
pernet_ops nexthop_pernet_ops = {.init = nexthop_pernet_init, .exit = nexthop_pernet_exit};

// Removes the objects whose path uses `dev` (blackholes only when the device goes away).
void nexthop_flush_dev(net_device* dev, unsigned long event)
{
    net_namespace* n = netdev_namespace(dev);
    // The table is missing before the namespace is set up, when its allocation failed, and after
    // exit; there is nothing to flush then.
    if (!n->ipv4.nexthop_devhash)
        return;
    list_head* head = devhash_bucket(n, dev->ifindex);
    for (nexthop_single* s : list_entries_safe(head, &nexthop_single::dev_hash)) {
        // The bucket may also hold paths on other devices whose index hashes alike.
        if (s->nh_common.dev != dev)
            continue;
        if (s->reject_nh && event != NETDEV_UNREGISTER)
            continue;
        // The null info means no delete message goes out for these objects.
        remove_nexthop(n, s->nh_parent, nullptr);
        // Removal may take group entries out of the same bucket; start over.
        nexthop_flush_dev(dev, event);
        return;
    }
}

}  // namespace

// ---- lookups and references ----

nexthop* nexthop_find_by_id(net_namespace* n, u32 id)
{
    // Follows the same ordering as insert_nexthop. The result carries no reference: it lasts as
    // long as RTNL or the RCU read section is held, and nexthop_get is needed to keep it longer.
    rb_node* p = n->ipv4.nexthop_tree.node;
    while (p) {
        nexthop* nh = rb_entry(p, &nexthop::tree_link);
        if (id < nh->id)
            p = p->rb_left;
        else if (id > nh->id)
            p = p->rb_right;
        else
            return nh;
    }
    return nullptr;
}

// Returns false once the count has hit zero, when the free is already queued; the caller must then
// treat the object as gone.
bool nexthop_get(nexthop* nh) { return atomic_inc_not_zero(&nh->refcnt); }

// The last put only queues the free, so readers that found the object under RCU can finish with
// it.
void nexthop_put(nexthop* nh)
{
    if (atomic_dec_and_test(&nh->refcnt))
        call_rcu(&nh->rcu, nexthop_free_rcu);
}

// Runs after the grace period with no references left, so plain pointer reads will do. Putting a
// group's members can drop their last reference in turn and queue further callbacks.
void nexthop_free_rcu(rcu_head* head)
{
    nexthop* nh = container_of(head, &nexthop::rcu);
    if (nh->is_group) {
        nexthop_group* grp = nh->group;
        nexthop_free_members(grp);
        // Freed without putting anything, because the live array alone owns the member references.
        kfree(grp->spare);
        kfree(grp);
    } else {
        nexthop_single* s = nh->single;
        if (s->family == AF_INET)
            fib_ipv4_path_release(nh->net, &s->nh4);
        else
            READ_ONCE(ipv6_stub)->fib6_nexthop_release(&s->nh6);
        kfree(s);
    }
    kfree(nh);
}

// A group counts only when it has exactly one member, as blackholes are refused in larger groups
// both at creation and on replace.
bool nexthop_is_blackhole(const nexthop* nh)
{
    if (nh->is_group) {
        nexthop_group* grp = group_of(nh);
        if (grp->num_nh != 1)
            return false;
        nh = grp->members[0].nh;
    }
    return single_of(nh)->reject_nh != 0;
}

// Relies on groups having at least one member: creation refuses empty ones, and losing the last
// member removes the group.
nexthop* nexthop_first_member(nexthop* nh) { return nh->is_group ? group_of(nh)->members[0].nh : nh; }

// A group has no single path, so callers must handle null or first choose a member.
fib_path_common* nexthop_path_common(nexthop* nh) { return nh->is_group ? nullptr : &single_of(nh)->nh_common; }

fib_ipv4_path* nexthop_ipv4_path(nexthop* nh)
{
    if (nh->is_group || single_of(nh)->family != AF_INET)
        return nullptr;
    return &single_of(nh)->nh4;
}

int nexthop_num_paths(const nexthop* nh) { return nh->is_group ? group_of(nh)->num_nh : 1; }

namespace {

// True when the member's gateway has no neighbour entry or one in a usable state.
bool nexthop_member_reachable(nexthop* nh)
{
    nexthop_single* s = single_of(nh);
    const fib_path_common* nhc = &s->nh_common;
    net_device* dev = nhc->dev;
    neigh_table* tbl;
    const void* key;
    u32 key4 = 0;
    if (s->family == AF_INET) {
        if (nhc->gw_family != AF_INET)
            return true;  // no neighbour to ask
        key4 = nhc->gw.ipv4;
        // On loopback and point-to-point devices ARP keeps one entry under the zero address, so a
        // lookup by the gateway itself would miss it.
        if (dev && (dev->flags & (IFACE_LOOPBACK | IFACE_POINTOPOINT)))
            key4 = 0;
        tbl = &arp_tbl;
        key = &key4;
    } else {
        tbl = READ_ONCE(ipv6_stub)->nd_tbl;
        // With no gateway, or no neighbour table to ask, the member counts as reachable.
        if (nhc->gw_family != AF_INET6 || !tbl)
            return true;
        key = nhc->gw.ipv6;
    }
    bool ok = true;
    local_bh_disable();
    neighbour* neigh = neigh_lookup(tbl, key, dev);
    if (neigh) {
        // No entry leaves ok true: the gateway has just not been tried yet, and sending to it is
        // what starts its resolution.
        ok = (neigh->state & NUD_USABLE) != 0;
        neigh_release(neigh);
    }
    local_bh_enable();
    return ok;
}

}  // namespace

// Maps a hash to a member by the bounds from nexthop_group_rebalance. The hash must lie between 0
// and 2^31-1. The result carries no reference.
nexthop* nexthop_select_path(nexthop* nh, int hash)
{
    if (!nh->is_group)
        return nh;
    nexthop_group* grp = group_of(nh);
    nexthop* first = nullptr;
    for (int i = 0; i < grp->num_nh; i++) {
        nexthop_member* e = &grp->members[i];
        // Skips members whose share ends below the hash. With two equal weights, 1500000000 passes
        // the first bound of 1073741823 and lands on the second member.
        if (hash > atomic_read(&e->upper_bound))
            continue;
        if (nexthop_member_reachable(e->nh))
            return e->nh;
        // Remembers the member the hash really belongs to. If it is unreachable, later members are
        // tried in order, but earlier ones are not.
        if (!first)
            first = e->nh;
    }
    // Nothing reachable was found, so the hash's own member is used anyway, giving its neighbour a
    // chance to be resolved again.
    return first;
}

// Calls back for each IPv6 path and passes over IPv4 ones. The first non-zero result stops the
// walk and is returned, so a callback can also use it to report that it found what it wanted.
int nexthop_for_each_fib6_nh(nexthop* nh, int (*cb)(fib6_nexthop* nh, void* arg), void* arg)
{
    if (!nh->is_group) {
        nexthop_single* s = single_of(nh);
        return s->family == AF_INET6 ? cb(&s->nh6, arg) : 0;
    }
    nexthop_group* grp = group_of(nh);
    for (int i = 0; i < grp->num_nh; i++) {
        nexthop_single* s = single_of(grp->members[i].nh);
        if (s->family != AF_INET6)
            continue;
        int err = cb(&s->nh6, arg);
        if (err)
            return err;
    }
    return 0;
}

int fib_nexthop_check_route(nexthop* nh, u8 scope, nl_ext_ack* extack)
{
    if (nh->is_group && scope == RT_SCOPE_HOST) {
        nl_set_err_msg(extack, "Route with host scope can not have multiple nexthops");
        return -EINVAL;
    }
    nexthop* first = nexthop_first_member(nh);
    nexthop_single* s = single_of(first);
    if (!nh->is_group && scope == RT_SCOPE_HOST && s->nh_common.gw_family) {
        nl_set_err_msg(extack, "Route with host scope can not have a gateway");
        return -EINVAL;
    }
    // An on-link gateway is meant for routes of wider scope: RT_SCOPE_UNIVERSE (0) passes,
    // RT_SCOPE_LINK (253) and RT_SCOPE_HOST (254) do not. For a group, the first member's flags
    // decide.
    if ((s->nh_common.nh_flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) {
        nl_set_err_msg(extack, "Scope mismatch with nexthop");
        return -EINVAL;
    }
    return 0;
}

// A null or all-zero source prefix means the route does not depend on its source. One IPv4 member
// is enough to refuse a whole group.
int fib6_check_nexthop(nexthop* nh, const u32* src_prefix, nl_ext_ack* extack)
{
    if (src_prefix && (src_prefix[0] | src_prefix[1] | src_prefix[2] | src_prefix[3])) {
        nl_set_err_msg(extack, "IPv6 routes using source address can not use nexthop objects");
        return -EINVAL;
    }
    bool v4 = nh->is_group ? group_of(nh)->has_v4 : single_of(nh)->family == AF_INET;
    if (v4) {
        nl_set_err_msg(extack, "IPv6 routes can not use an IPv4 nexthop");
        return -EINVAL;
    }
    return 0;
}

// ---- requests ----

int nexthop_new_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = request_net(skb);
    nexthop_config cfg;
    int err = nexthop_request_to_config(skb, nlh, &cfg, extack);
    if (err)
        return err;
    if ((cfg.nlflags & NLM_F_REPLACE) && !cfg.nh_id) {
        nl_set_err_msg(extack, "Replace requires nexthop id");
        return -EINVAL;
    }
    if (!cfg.nh_id) {
        // The search carries on from the last id handed out instead of looking for the lowest gap.
        // With 7 handed out last and 8 taken by an explicit request, the new object gets 9.
        u32 start = n->ipv4.nexthop_last_id;
        for (;;) {
            u32 id = ++n->ipv4.nexthop_last_id;
            if (id == start || id == 0) {
                nl_set_err_msg(extack, "No unused id");
                return -EINVAL;
            }
            if (!nexthop_find_by_id(n, id)) {
                cfg.nh_id = id;
                break;
            }
        }
    }
    nexthop* nh = nexthop_create(n, &cfg, extack);
    if (IS_ERR(nh))
        return int(PTR_ERR(nh));
    nexthop* announce = nullptr;
    err = insert_nexthop(n, nh, &cfg, extack, &announce);
    if (err) {
        // The object was built but not inserted; this undoes its links and drops its only
        // reference.
        discard_nexthop(n, nh);
        return err;
    }
    // Bumped before announcing, so a dump that began earlier can tell that the tree has changed.
    nexthop_seq_bump(n);
    nexthop_announce(RTM_NEWNEXTHOP, announce, &cfg.info);
    if (announce != nh) {
        // `nh` now holds the replaced contents.
        discard_nexthop(n, nh);
        // Listeners learn of the new object first and then of the routes that use it.
        nexthop_reannounce_routes(n, announce, &cfg.info);
        // Routes on groups containing the object changed their path too, though they refer to the
        // group's id.
        for (nexthop_member* e : list_entries(&announce->grp_list, &nexthop_member::nh_list))
            nexthop_reannounce_routes(n, e->nh_parent, &cfg.info);
    }
    return 0;
}

namespace {

// The object a get or delete request names: 0 with it in *out, the check's error, or -ENOENT.
int nexthop_of_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack, nexthop** out)
{
    u32 id;
    int err = nexthop_get_del_check(skb, nlh, &id, extack);
    if (err)
        return err;
    *out = nexthop_find_by_id(request_net(skb), id);
    return *out ? 0 : -ENOENT;
}

}  // namespace

int nexthop_delete_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    nexthop* nh;
    int err = nexthop_of_request(skb, nlh, extack, &nh);
    if (err)
        return err;
    net_namespace* n = request_net(skb);
    fib_request_info info{nlh, n, nl_skb_cb(skb)->portid};
    // The info makes removal announce the object, and any groups it changes, under the requester's
    // port and sequence.
    remove_nexthop(n, nh, &info);
    return 0;
}

int nexthop_get_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    nexthop* nh;
    int err = nexthop_of_request(skb, nlh, extack, &nh);
    if (err)
        return err;
    skbuff* reply = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!reply)
        return -ENOBUFS;
    err = nexthop_msg_fill(reply, nh, RTM_NEWNEXTHOP, nl_skb_cb(skb)->portid, nlh->msg_seq, 0);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(reply);
        return err;
    }
    return rtnl_unicast(reply, request_net(skb), nl_skb_cb(skb)->portid);
}

int nexthop_dump_request(skbuff* skb, nl_callback* cb)
{
    net_namespace* n = sock_net(skb->sk);
    nexthop_dump_filter f{};
    int err = nexthop_dump_check(cb->nlh, &f, cb->extack);
    if (err)
        return err;
    // The position where the previous part stopped; zero on the first call. It counts objects in
    // tree order, including those the filter drops, so the filter must stay the same across parts.
    long skip = cb->args[0];
    long idx = 0;
    unsigned first_offset = skb->len;
    err = 0;
    for (rb_node* p = rb_first(&n->ipv4.nexthop_tree); p; p = rb_next(p), idx++) {
        if (idx < skip)
            continue;
        nexthop* nh = rb_entry(p, &nexthop::tree_link);
        if (nexthop_dump_filtered(nh, f))
            continue;
        err = nexthop_msg_fill(skb, nh, RTM_NEWNEXTHOP, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, NLM_F_MULTI);
        if (err < 0) {
            // The buffer is full but holds messages, so its length is returned to ask for another
            // call. idx was not advanced past the object that did not fit, so the next part starts
            // with it.
            if (skb->len > first_offset)
                err = int(skb->len);
            break;
        }
    }
    cb->args[0] = idx;
    // Must be set before the consistency mark, which compares it with the sequence of the previous
    // part.
    cb->seq = n->ipv4.nexthop_seq;
    rtnl_dump_mark_consistency(skb, cb, first_offset);
    // Still negative only if not even one message fitted; going on would then repeat the same
    // failure.
    if (err < 0)
        return err;
    return int(skb->len);
}

int nexthop_netdev_event_handler(notifier_block* nb, unsigned long event, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    switch (event) {
    case NETDEV_DOWN:
    case NETDEV_UNREGISTER:
        nexthop_flush_dev(dev, event);
        break;
    case NETDEV_CHANGE:
        // Flushes only when both flags are gone; a device that is still running or has a live
        // lower link keeps its objects.
        if (!(dev_get_flags(dev) & (IFACE_RUNNING | IFACE_LOWER_UP)))
            nexthop_flush_dev(dev, event);
        break;
    case NETDEV_CHANGEMTU: {
        unsigned old_mtu = static_cast<netdev_mtu_info*>(ptr)->prev_mtu;
        net_namespace* n = netdev_namespace(dev);
        bool any = false;
        if (n->ipv4.nexthop_devhash) {
            // Looks for just one IPv4 path on the device, because the update below covers the
            // device as a whole and need not run per path.
            for (nexthop_single* s : list_entries(devhash_bucket(n, dev->ifindex), &nexthop_single::dev_hash))
                if (s->family == AF_INET && s->nh_common.dev == dev)
                    any = true;
        }
        if (any) {
            fib_paths_update_mtu(dev, old_mtu);
            // Cached routes may carry the old MTU, so they are made stale once the paths have been
            // updated.
            ipv4_bump_route_generation(n);
        }
        break;
    }
    default:
        break;
    }
    return NOTIFY_DONE;
}

namespace {

int nexthop_device_event(notifier_block* nb, unsigned long event, void* ptr)
{
    return nexthop_netdev_event_handler(nb, event, ptr);
}

}  // namespace

// The table is stored only after each bucket is initialised, since a non-null pointer tells the
// device event code that it may walk them.
int nexthop_namespace_init(net_namespace* n)
{
    n->ipv4.nexthop_tree.node = nullptr;
    auto* hash = static_cast<list_head*>(kzalloc(NEXTHOP_DEV_HASH_SIZE * sizeof(list_head), GFP_KERNEL));
    if (!hash)
        return -ENOMEM;
    for (unsigned i = 0; i < NEXTHOP_DEV_HASH_SIZE; i++)
        list_init(&hash[i]);
    n->ipv4.nexthop_devhash = hash;
    return 0;
}

void nexthop_namespace_exit(net_namespace* n)
{
    rtnl_lock();
    // Starts again from the first node each time, because removing a member can remove groups as
    // well and a saved next node might be gone. Every pass takes at least one node out, so it
    // ends.
    while (rb_node* p = rb_first(&n->ipv4.nexthop_tree)) {
        remove_nexthop(n, rb_entry(p, &nexthop::tree_link), nullptr);
        cond_resched();
    }
    rtnl_unlock();
    // Freed once no path is left in a bucket; clearing the pointer turns later device events for
    // this namespace into no-ops.
    kfree(n->ipv4.nexthop_devhash);
    n->ipv4.nexthop_devhash = nullptr;
}

int nexthop_start_up()
{
    int err = register_pernet_subsys(&nexthop_pernet_ops);
    if (err)
        return err;
    // Comes after the per-namespace setup, so the tables exist when device events start to arrive;
    // a failure here undoes that setup.
    err = register_netdevice_notifier(&nexthop_netdev_notifier);
    if (err) {
        unregister_pernet_subsys(&nexthop_pernet_ops);
        return err;
    }
    // Zero is needed next to the two address families because a group request carries no family.
    static constexpr int families[] = {0, AF_INET, AF_INET6};
    for (int family : families) {
        rtnl_register_msg_handler(family, RTM_NEWNEXTHOP, nexthop_new_request, nullptr, 0);
        rtnl_register_msg_handler(family, RTM_DELNEXTHOP, nexthop_delete_request, nullptr, 0);
        // Get is the one message with a dump handler as well, for listing objects instead of
        // naming one.
        rtnl_register_msg_handler(family, RTM_GETNEXTHOP, nexthop_get_request, nexthop_dump_request, 0);
    }
    return 0;
}

subsys_initcall(nexthop_start_up);

}  // namespace varnu

// Forwarding-database messages (RTM_NEWNEIGH, RTM_DELNEIGH, RTM_GETNEIGH and its dump) and
// bridge link messages (the RTM_GETLINK dump, set-link and RTM_DELLINK) of family 7. Requests
// go to the master (bridge) of a bridge port, to the device itself ("self"), or both; devices
// without a table of their own use their unicast and multicast address lists as one.
//
// Lock rule: every handler runs under RTNL; notifications are built without sleeping because
// the drivers' operations may call them under their own spin locks.
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/neighbour.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/bridge_netlink.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/if_arp.h>
#include <uapi/varnu/neighbour.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {

constexpr int NBR_HDRLEN = int(sizeof(nbr_msg));
constexpr int LINK_HDRLEN = int(sizeof(rtnl_link_header));
constexpr u32 BRIDGE_LINK_NOTIFY_SIZE = 152;
constexpr u32 FDB_GET_REPLY_SIZE = 3856;
constexpr u16 VLAN_ID_LIMIT = 4095;  // ids 1..4094 are usable

net_namespace* request_net(skbuff* skb) { return sock_net(nl_skb_cb(skb)->sk); }

bool is_bridge_port(const net_device* dev) { return dev->private_flags & DEV_PRIV_BRIDGE_PORT; }
bool is_bridge(const net_device* dev) { return dev->private_flags & DEV_PRIV_EBRIDGE; }

// Unicast addresses and the link-local group block 01:80:C2:00:00:0X live on the unicast
// list; other group addresses on the multicast list.
bool fdb_on_unicast_list(const u8* addr)
{
    static constexpr u8 link_local[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    return !is_multicast_ether_addr(addr) || (memcmp(addr, link_local, 5) == 0 && (addr[5] & 0xf0) == 0);
}

constexpr auto make_fdb_get_policy()
{
    struct table {
        nla_policy_entry e[NBRA_MAX + 1];
    } t{};
    t.e[NBRA_LLADDR] = nla_policy_of(NLA_KIND_BINARY, MAX_ADDR_LEN_DEV);
    t.e[NBRA_VLAN] = nla_policy_of(NLA_KIND_U16);
    t.e[NBRA_VNI] = nla_policy_of(NLA_KIND_U32);
    t.e[NBRA_IFINDEX] = nla_policy_of(NLA_KIND_U32);
    t.e[NBRA_MASTER] = nla_policy_of(NLA_KIND_U32);
    return t;
}
constexpr auto fdb_get_policy = make_fdb_get_policy();

// Attribute 5 of a request: 0 and the id (0 when absent) or -EINVAL.
int fdb_vid_parse(const nla_header* vlan_attr, u16* vid, nl_ext_ack* extack)
{
    *vid = 0;
    if (!vlan_attr)
        return 0;
    if (nla_payload_len(vlan_attr) != int(sizeof(u16))) {
        nl_set_err_msg(extack, "invalid vlan attribute size");
        return -EINVAL;
    }
    const u16 v = nla_read_u16(vlan_attr);
    if (!v || v >= VLAN_ID_LIMIT) {
        nl_set_err_msg(extack, "invalid vlan id");
        return -EINVAL;
    }
    *vid = v;
    return 0;
}

enum class fdb_op { add, del };

// The checks add and delete share (steps 2 to 6): the device, the address and the VLAN id.
int fdb_request_common(skbuff* skb, nlmsg_header* nlh, fdb_op op, nla_header** tb, net_device** devp, u16* vid,
                       nl_ext_ack* extack)
{
    if (nlh->msg_len < NLMSG_HEADER_SIZE + sizeof(nbr_msg)) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = __nla_parse(tb, NBRA_MAX, rtnl_attrs_after(nlh, NBR_HDRLEN), rtnl_attrs_len(nlh, NBR_HDRLEN), nullptr,
                          NLV_DEPRECATED, extack);
    if (err < 0)
        return err;
    const auto* ndm = static_cast<const nbr_msg*>(nlmsg_payload(nlh));
    if (ndm->ifindex == 0) {
        nl_set_err_msg(extack, "invalid ifindex");
        return -EINVAL;
    }
    net_device* dev = __dev_get_by_index(request_net(skb), ndm->ifindex);
    if (!dev) {
        nl_set_err_msg(extack, "unknown ifindex");
        return -ENODEV;
    }
    if (!tb[NBRA_LLADDR] || nla_payload_len(tb[NBRA_LLADDR]) != ETH_ADDR_LEN) {
        nl_set_err_msg(extack, "invalid address");
        return -EINVAL;
    }
    if (dev->type != ARP_HW_ETHER) {
        nl_set_err_msg(extack, op == fdb_op::add ? "FDB add only supported for Ethernet devices"
                                                 : "FDB delete only supported for Ethernet devices");
        return -EINVAL;
    }
    err = fdb_vid_parse(tb[NBRA_VLAN], vid, extack);
    if (err)
        return err;
    *devp = dev;
    return 0;
}

}  // namespace

int rtnl_fdb_fill_entry(skbuff* skb, const net_device* dev, const u8* addr, u16 vid, u32 portid, u32 seq, int type,
                        unsigned flags, u16 state)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, type, NBR_HDRLEN, int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<nbr_msg*>(nlmsg_payload(nlh));
    ndm->family = RTNL_FAMILY_BRIDGE;
    ndm->pad1 = 0;
    ndm->pad2 = 0;
    ndm->flags = FDB_NTF_SELF;
    ndm->type = 0;
    ndm->ifindex = dev->ifindex;
    ndm->state = state;
    if (nla_put(skb, NBRA_LLADDR, ETH_ADDR_LEN, addr) || (vid && nla_put_half(skb, NBRA_VLAN, vid))) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

void rtnl_fdb_notify_entry(net_device* dev, const u8* addr, u16 vid, int type, u16 state)
{
    net_namespace* n = netdev_namespace(dev);
    skbuff* skb = alloc_skb(FDB_ENTRY_MSG_TOTAL, GFP_ATOMIC);
    int err = -ENOBUFS;
    if (skb) {
        err = rtnl_fdb_fill_entry(skb, dev, addr, vid, 0, 0, type, 0, state);
        if (err >= 0) {
            rtnl_notify(skb, n, 0, RTGROUP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
        kfree_skb(skb);
    }
    rtnl_set_sk_err(n, RTGROUP_NEIGH, err);
}

int ndo_dflt_fdb_add(nbr_msg* ndm, nla_header** tb, net_device* dev, const u8* addr, u16 vid, u16 flags)
{
    (void)tb;
    if (ndm->state && !(ndm->state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    if (vid) {
        pr_info("%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
        return -EINVAL;
    }
    int err = fdb_on_unicast_list(addr) ? dev_uc_add_excl(dev, addr) : dev_mc_add_excl(dev, addr);
    // Adding what is there already succeeds, unless the caller asked for a new entry.
    if (err == -EEXIST && !(flags & NLM_F_EXCL))
        err = 0;
    return err;
}

int ndo_dflt_fdb_del(nbr_msg* ndm, nla_header** tb, net_device* dev, const u8* addr, u16 vid)
{
    (void)tb;
    (void)vid;
    if (!(ndm->state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    return fdb_on_unicast_list(addr) ? dev_uc_del(dev, addr) : dev_mc_del(dev, addr);
}

namespace {

int rtnl_fdb_fill_addr_list(skbuff* skb, nl_callback* cb, net_device* dev, int* idx, const hw_addr_list* list)
{
    const u32 portid = nl_skb_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->msg_seq;
    for (const hw_addr_entry* ha : list_entries(&list->list, &hw_addr_entry::list)) {
        if (*idx < int(cb->args[2])) {
            (*idx)++;
            continue;
        }
        int err = rtnl_fdb_fill_entry(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH, NLM_F_MULTI, NUD_PERMANENT);
        if (err < 0)
            return err;
        (*idx)++;
    }
    return 0;
}

}  // namespace

int ndo_dflt_fdb_dump(skbuff* skb, nl_callback* cb, net_device* dev, net_device* filter_dev, int* idx)
{
    (void)filter_dev;
    if (dev->type != ARP_HW_ETHER)
        return -EINVAL;
    spin_lock_bh_guard g(&dev->addr_list_lock);
    int err = rtnl_fdb_fill_addr_list(skb, cb, dev, idx, &dev->uc);
    if (err)
        return err;
    return rtnl_fdb_fill_addr_list(skb, cb, dev, idx, &dev->mc);
}

namespace {

int fdb_request(skbuff* skb, nlmsg_header* nlh, fdb_op op, nl_ext_ack* extack)
{
    // Deleting needs the rights in the initial namespace, before anything else is looked at.
    if (op == fdb_op::del && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    nla_header* tb[NBRA_MAX + 1];
    net_device* dev = nullptr;
    u16 vid = 0;
    int err = fdb_request_common(skb, nlh, op, tb, &dev, &vid, extack);
    if (err)
        return err;
    auto* ndm = static_cast<nbr_msg*>(nlmsg_payload(nlh));
    void** ptb = reinterpret_cast<void**>(tb);
    const u8* addr = static_cast<const u8*>(nla_payload(tb[NBRA_LLADDR]));
    err = -EOPNOTSUPP;
    if ((!ndm->flags || (ndm->flags & FDB_NTF_MASTER)) && is_bridge_port(dev)) {
        net_device* br = netdev_master_upper_dev_get(dev);
        const netdev_driver_ops* ops = br ? br->ops : nullptr;
        if (op == fdb_op::add && ops && ops->fdb_add) {
            err = ops->fdb_add(ndm, ptb, dev, addr, vid, nlh->msg_flags, extack);
            if (err)
                return err;
            ndm->flags &= u8(~FDB_NTF_MASTER);
        } else if (op == fdb_op::del) {
            // A master that cannot delete ends the request with -EOPNOTSUPP.
            if (ops && ops->fdb_del)
                err = ops->fdb_del(ndm, ptb, dev, addr, vid);
            if (err)
                return err;
            ndm->flags &= u8(~FDB_NTF_MASTER);
        }
    }
    if (ndm->flags & FDB_NTF_SELF) {
        if (op == fdb_op::add)
            err = dev->ops->fdb_add ? dev->ops->fdb_add(ndm, ptb, dev, addr, vid, nlh->msg_flags, extack)
                                    : ndo_dflt_fdb_add(ndm, tb, dev, addr, vid, nlh->msg_flags);
        else
            err = dev->ops->fdb_del ? dev->ops->fdb_del(ndm, ptb, dev, addr, vid)
                                    : ndo_dflt_fdb_del(ndm, tb, dev, addr, vid);
        if (!err) {
            rtnl_fdb_notify_entry(dev, addr, vid, op == fdb_op::add ? RTM_NEWNEIGH : RTM_DELNEIGH, ndm->state);
            ndm->flags &= u8(~FDB_NTF_SELF);
        }
    }
    return err;
}

}  // namespace

int rtnl_fdb_add_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    return fdb_request(skb, nlh, fdb_op::add, extack);
}

int rtnl_fdb_del_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    return fdb_request(skb, nlh, fdb_op::del, extack);
}

int rtnl_fdb_get_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    if (nlh->msg_len < NLMSG_HEADER_SIZE + sizeof(nbr_msg)) {
        nl_set_err_msg(extack, "Invalid header for fdb get request");
        return -EINVAL;
    }
    const auto* ndm = static_cast<const nbr_msg*>(nlmsg_payload(nlh));
    if (ndm->pad1 || ndm->pad2 || ndm->state || ndm->type) {
        nl_set_err_msg(extack, "Invalid values in header for fdb get request");
        return -EINVAL;
    }
    if (ndm->flags & ~(FDB_NTF_SELF | FDB_NTF_MASTER)) {
        nl_set_err_msg(extack, "Invalid flags in header for fdb get request");
        return -EINVAL;
    }
    nla_header* tb[NBRA_MAX + 1];
    int err = __nla_parse(tb, NBRA_MAX, rtnl_attrs_after(nlh, NBR_HDRLEN), rtnl_attrs_len(nlh, NBR_HDRLEN),
                          fdb_get_policy.e, NLV_TRAILING | NLV_MAXTYPE, extack);
    if (err < 0)
        return err;
    const u8* addr = nullptr;
    u16 vid = 0;
    int br_idx = 0;
    for (int i = 0; i <= NBRA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case NBRA_LLADDR:
            if (nla_payload_len(tb[i]) != ETH_ADDR_LEN) {
                nl_set_err_msg(extack, "Invalid address in fdb get request");
                return -EINVAL;
            }
            addr = static_cast<const u8*>(nla_payload(tb[i]));
            break;
        case NBRA_VLAN:
            err = fdb_vid_parse(tb[i], &vid, extack);
            if (err)
                return err;
            break;
        case NBRA_MASTER:
            br_idx = int(nla_read_u32(tb[i]));
            break;
        case NBRA_VNI:
            break;
        default:
            nl_set_err_msg(extack, "Unsupported attribute in fdb get request");
            return -EINVAL;
        }
    }
    if (!addr) {
        nl_set_err_msg(extack, "Missing lookup address for fdb get request");
        return -EINVAL;
    }
    net_namespace* n = request_net(skb);
    net_device* dev = nullptr;
    net_device* br = nullptr;
    if (ndm->ifindex) {
        dev = __dev_get_by_index(n, ndm->ifindex);
        if (!dev) {
            nl_set_err_msg(extack, "Unknown device ifindex");
            return -ENODEV;
        }
        if (br_idx) {
            nl_set_err_msg(extack, "Master and device are mutually exclusive");
            return -EINVAL;
        }
    } else if (br_idx) {
        br = __dev_get_by_index(n, br_idx);
        if (!br) {
            nl_set_err_msg(extack, "Invalid master ifindex");
            return -EINVAL;
        }
    } else {
        nl_set_err_msg(extack, "No device specified");
        return -ENODEV;
    }
    const netdev_driver_ops* ops = br ? br->ops : nullptr;
    if (dev) {
        if (!ndm->flags || (ndm->flags & FDB_NTF_MASTER)) {
            if (!is_bridge_port(dev)) {
                nl_set_err_msg(extack, "Device is not a bridge port");
                return -EINVAL;
            }
            br = netdev_master_upper_dev_get(dev);
            if (!br) {
                nl_set_err_msg(extack, "Master of device not found");
                return -EINVAL;
            }
            ops = br->ops;
        } else {
            if (!(ndm->flags & FDB_NTF_SELF)) {
                nl_set_err_msg(extack, "Missing NTF_SELF");
                return -EINVAL;
            }
            ops = dev->ops;
        }
    }
    if (!ops || !ops->fdb_get) {
        nl_set_err_msg(extack, "Fdb get operation not supported by device");
        return -EOPNOTSUPP;
    }
    skbuff* reply = alloc_skb(FDB_GET_REPLY_SIZE, GFP_KERNEL);
    if (!reply)
        return -ENOBUFS;
    const u32 portid = nl_skb_cb(skb)->portid;
    err = ops->fdb_get(reply, reinterpret_cast<void**>(tb), br ? br : dev, addr, vid, portid, nlh->msg_seq, extack);
    if (err) {
        kfree_skb(reply);
        return err;
    }
    return rtnl_unicast(reply, n, portid);
}

namespace {

// The filters of a dump request: 0 and the port and bridge indexes, or -EINVAL.
int fdb_dump_filters(nl_callback* cb, int* br_idx, int* port_idx)
{
    nl_ext_ack* extack = cb->extack;
    const nlmsg_header* nlh = cb->nlh;
    if (cb->strict_check) {
        if (nlh->msg_len < NLMSG_HEADER_SIZE + sizeof(nbr_msg)) {
            nl_set_err_msg(extack, "Invalid header for fdb dump request");
            return -EINVAL;
        }
        const auto* ndm = static_cast<const nbr_msg*>(nlmsg_payload(nlh));
        if (ndm->pad1 || ndm->pad2 || ndm->state || ndm->flags || ndm->type) {
            nl_set_err_msg(extack, "Invalid values in header for fdb dump request");
            return -EINVAL;
        }
        *port_idx = ndm->ifindex;
        nla_header* tb[NBRA_MAX + 1];
        int err = __nla_parse(tb, NBRA_MAX, rtnl_attrs_after(nlh, NBR_HDRLEN), rtnl_attrs_len(nlh, NBR_HDRLEN),
                              nullptr, NLV_STRICT, extack);
        if (err < 0)
            return err;
        for (int i = 0; i <= NBRA_MAX; i++) {
            if (!tb[i])
                continue;
            if (i == NBRA_IFINDEX) {
                if (nla_payload_len(tb[i]) != int(sizeof(u32))) {
                    nl_set_err_msg(extack, "Invalid IFINDEX attribute in fdb dump request");
                    return -EINVAL;
                }
                *port_idx = int(nla_read_u32(tb[i]));
            } else if (i == NBRA_MASTER) {
                if (nla_payload_len(tb[i]) != int(sizeof(u32))) {
                    nl_set_err_msg(extack, "Invalid MASTER attribute in fdb dump request");
                    return -EINVAL;
                }
                *br_idx = int(nla_read_u32(tb[i]));
            } else {
                nl_set_err_msg(extack, "Unsupported attribute in fdb dump request");
                return -EINVAL;
            }
        }
        return 0;
    }
    return rtnl_fdb_dump_legacy_header(nlh, br_idx, port_idx, extack);
}

}  // namespace

int rtnl_fdb_dump_legacy_header(const nlmsg_header* nlh, int* br_idx, int* port_idx, nl_ext_ack* extack)
{
    // The old request form: a neighbour header, with or without one 32-bit attribute.
    const int payload = nlmsg_payload_len(nlh);
    if (payload == NBR_HDRLEN || payload == NBR_HDRLEN + nla_space(int(sizeof(u32))))
        return 0;
    if (nlh->msg_len < NLMSG_HEADER_SIZE + sizeof(rtnl_link_header)) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    nla_header* tb[LINK_ATTR_MAX + 1];
    int err = __nla_parse(tb, LINK_ATTR_MAX, rtnl_attrs_after(nlh, LINK_HDRLEN), rtnl_attrs_len(nlh, LINK_HDRLEN),
                          rtnl_link_policy, NLV_DEPRECATED, extack);
    if (err < 0)
        return -EINVAL;
    if (tb[LINK_ATTR_MASTER])
        *br_idx = int(nla_read_u32(tb[LINK_ATTR_MASTER]));
    *port_idx = rtnl_link_header_of(nlh)->index;
    return 0;
}

int rtnl_fdb_dump(skbuff* skb, nl_callback* cb)
{
    net_namespace* n = sock_net(skb->sk);
    int br_idx = 0;
    int port_idx = 0;
    int err = fdb_dump_filters(cb, &br_idx, &port_idx);
    if (err < 0)
        return err;
    net_device* filter_br = nullptr;
    if (br_idx) {
        filter_br = __dev_get_by_index(n, br_idx);
        if (!filter_br)
            return -ENODEV;
    }
    unsigned h = unsigned(cb->args[0]);
    long s_idx = cb->args[1];
    int fidx = int(cb->args[2]);
    long idx = 0;
    for (; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        for (net_device* dev : hlist_entries(&n->dev_index_head[h], &net_device::index_hash_link)) {
            if (port_idx && dev->ifindex != port_idx)
                continue;
            if (br_idx) {
                if (!is_bridge_port(dev) && !is_bridge(dev))
                    continue;
                if (netdev_master_upper_dev_get(dev) != filter_br && !is_bridge(dev))
                    continue;
            }
            if (idx < s_idx) {
                idx++;
                continue;
            }
            if (is_bridge_port(dev)) {
                net_device* br = filter_br ? filter_br : netdev_master_upper_dev_get(dev);
                if (br && br->ops->fdb_dump) {
                    err = br->ops->fdb_dump(skb, cb, br, dev, &fidx);
                    if (err == -EMSGSIZE)
                        goto out;
                }
            }
            if (dev->ops->fdb_dump)
                err = dev->ops->fdb_dump(skb, cb, dev, nullptr, &fidx);
            else
                err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, &fidx);
            if (err == -EMSGSIZE)
                goto out;
            cb->args[2] = 0;
            fidx = 0;
            idx++;
        }
    }
out:
    cb->args[0] = long(h);
    cb->args[1] = idx;
    cb->args[2] = fidx;
    return int(skb->len);
}

// ---- bridge link messages ----

int ndo_dflt_bridge_getlink(skbuff* skb, u32 pid, u32 seq, net_device* dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask, bridge_vlan_fill_fn vlan_fill)
{
    nlmsg_header* nlh = nlmsg_append(skb, pid, seq, RTM_NEWLINK, LINK_HDRLEN, nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto* ifm = static_cast<rtnl_link_header*>(nlmsg_payload(nlh));
    ifm->family = RTNL_FAMILY_BRIDGE;
    ifm->pad = 0;
    ifm->type = dev->type;
    ifm->index = dev->ifindex;
    ifm->flags = dev_get_flags(dev);
    ifm->change = 0;

    net_device* master = netdev_master_upper_dev_get(dev);
    const u8 operstate = netdev_started(dev) ? dev->operstate : u8(LINK_OPER_DOWN);
    if (nla_put_text(skb, LINK_ATTR_NAME, dev->name) || nla_put_word(skb, LINK_ATTR_MTU, dev->mtu) ||
        nla_put_byte(skb, LINK_ATTR_OPER_STATE, operstate) ||
        (master && nla_put_word(skb, LINK_ATTR_MASTER, u32(master->ifindex))) ||
        (dev->addr_len && nla_put(skb, LINK_ATTR_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev_get_iflink(dev) && nla_put_word(skb, LINK_ATTR_LINK, u32(dev_get_iflink(dev)))))
        goto nla_put_failure;
    {
        nla_header* br_afspec = nla_nest_open(skb, LINK_ATTR_FAMILY_DATA);
        if (!br_afspec)
            goto nla_put_failure;
        if (nla_put_half(skb, BRIDGE_LINK_FLAGS, BRIDGE_LINK_F_SELF)) {
            nla_nest_drop(skb, br_afspec);
            goto nla_put_failure;
        }
        if (mode != BRIDGE_MODE_UNDEFINED && nla_put_half(skb, BRIDGE_LINK_MODE, mode)) {
            nla_nest_drop(skb, br_afspec);
            goto nla_put_failure;
        }
        if (vlan_fill) {
            int err = vlan_fill(skb, dev, filter_mask);
            if (err) {
                nla_nest_drop(skb, br_afspec);
                nlmsg_drop(skb, nlh);
                return err;
            }
        }
        nla_nest_close(skb, br_afspec);
    }
    {
        nla_header* protinfo = nla_nest_open(skb, LINK_ATTR_PROTOCOL_INFO);
        if (!protinfo)
            goto nla_put_failure;
        struct flag_attr {
            u32 bit;
            int attr;
        };
        static constexpr flag_attr flag_attrs[] = {
            {0x001, BRPORT_MODE},       {0x002, BRPORT_GUARD},         {0x008, BRPORT_FAST_LEAVE},
            {0x004, BRPORT_PROTECT},    {0x020, BRPORT_LEARNING},      {0x200, BRPORT_LEARNING_SYNC},
            {0x040, BRPORT_UNICAST_FLOOD}, {0x100, BRPORT_PROXYARP},
        };
        for (const flag_attr& f : flag_attrs) {
            if ((mask & f.bit) && nla_put_byte(skb, f.attr, (flags & f.bit) ? 1 : 0)) {
                nla_nest_drop(skb, protinfo);
                goto nla_put_failure;
            }
        }
        nla_nest_close(skb, protinfo);
    }
    nlmsg_finish(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

int rtnl_bridge_link_notify(net_device* dev)
{
    if (!dev->ops->bridge_getlink)
        return 0;
    net_namespace* n = netdev_namespace(dev);
    skbuff* skb = alloc_skb(BRIDGE_LINK_NOTIFY_SIZE, GFP_ATOMIC);
    int err = -ENOMEM;
    if (skb) {
        err = dev->ops->bridge_getlink(skb, 0, 0, dev, 0, 0);
        if (err >= 0 && skb->len) {
            rtnl_notify(skb, n, 0, RTGROUP_LINK, nullptr, GFP_ATOMIC);
            return 0;
        }
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    if (err)
        rtnl_set_sk_err(n, RTGROUP_LINK, err);
    return err;
}

namespace {

// The extended filter mask of a bridge link dump request; -EINVAL when strict checking
// rejects the request.
int rtnl_bridge_dump_check_header(nl_callback* cb, u32* filter_mask)
{
    nl_ext_ack* extack = cb->extack;
    const nlmsg_header* nlh = cb->nlh;
    nla_header* tb[LINK_ATTR_MAX + 1];
    if (cb->strict_check) {
        if (nlh->msg_len < NLMSG_HEADER_SIZE + sizeof(rtnl_link_header)) {
            nl_set_err_msg(extack, "Invalid header for bridge link dump");
            return -EINVAL;
        }
        const rtnl_link_header* ifm = rtnl_link_header_of(nlh);
        if (ifm->pad || ifm->type || ifm->flags || ifm->change || ifm->index) {
            nl_set_err_msg(extack, "Invalid values in header for bridge link dump request");
            return -EINVAL;
        }
        int err = __nla_parse(tb, LINK_ATTR_MAX, rtnl_attrs_after(nlh, LINK_HDRLEN), rtnl_attrs_len(nlh, LINK_HDRLEN),
                              rtnl_link_policy, NLV_STRICT, extack);
        if (err < 0)
            return err;
        for (int i = 0; i <= LINK_ATTR_MAX; i++) {
            if (!tb[i])
                continue;
            if (i != LINK_ATTR_FILTER_MASK) {
                nl_set_err_msg(extack, "Unsupported attribute in bridge link dump request");
                return -EINVAL;
            }
            *filter_mask = nla_read_u32(tb[i]);
        }
        return 0;
    }
    if (nlh->msg_len < NLMSG_HEADER_SIZE + sizeof(rtnl_link_header)) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = __nla_parse(tb, LINK_ATTR_MAX, rtnl_attrs_after(nlh, LINK_HDRLEN), rtnl_attrs_len(nlh, LINK_HDRLEN),
                          rtnl_link_policy, NLV_DEPRECATED, extack);
    if (err < 0)
        return -EINVAL;
    if (tb[LINK_ATTR_FILTER_MASK])
        *filter_mask = nla_read_u32(tb[LINK_ATTR_FILTER_MASK]);
    return 0;
}

}  // namespace

int rtnl_bridge_link_dump(skbuff* skb, nl_callback* cb)
{
    net_namespace* n = sock_net(skb->sk);
    u32 filter_mask = 0;
    if (rtnl_bridge_dump_check_header(cb, &filter_mask) < 0) {
        if (cb->strict_check)
            return -EINVAL;
        filter_mask = 0;
    }
    const u32 portid = nl_skb_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->msg_seq;
    int idx = 0;
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link)) {
        net_device* br = netdev_master_upper_dev_get(dev);
        net_device* const views[2] = {br, dev};
        for (net_device* view : views) {
            if (!view || !view->ops->bridge_getlink)
                continue;
            if (idx >= cb->args[0]) {
                int err = view->ops->bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
                if (err < 0 && err != -EOPNOTSUPP) {
                    if (skb->len)
                        goto out;
                    return err;
                }
            }
            idx++;
        }
    }
out:
    cb->args[0] = idx;
    return int(skb->len);
}

namespace {

enum class bridge_link_op { set, del };

int bridge_link_request(skbuff* skb, nlmsg_header* nlh, bridge_link_op op, nl_ext_ack* extack)
{
    if (nlmsg_payload_len(nlh) < LINK_HDRLEN)
        return -EINVAL;
    const rtnl_link_header* ifm = rtnl_link_header_of(nlh);
    if (ifm->family != RTNL_FAMILY_BRIDGE)
        return -EPFNOSUPPORT;
    net_device* dev = __dev_get_by_index(request_net(skb), ifm->index);
    if (!dev) {
        nl_set_err_msg(extack, "unknown ifindex");
        return -ENODEV;
    }
    nla_header* br_flags_attr = nullptr;
    u16 flags = 0;
    const nla_header* afspec = nla_find(rtnl_attrs_after(nlh, LINK_HDRLEN), rtnl_attrs_len(nlh, LINK_HDRLEN),
                                        LINK_ATTR_FAMILY_DATA);
    if (afspec) {
        int rem = nla_payload_len(afspec);
        for (nla_header* attr = static_cast<nla_header*>(nla_payload(afspec)); nla_fits(attr, rem);
             attr = nla_step(attr, &rem)) {
            if (nla_type_of(attr) != BRIDGE_LINK_FLAGS)
                continue;
            if (nla_payload_len(attr) < int(sizeof(u16)))
                return -EINVAL;
            br_flags_attr = attr;
            flags = nla_read_u16(attr);
            break;
        }
    }
    int err = -EOPNOTSUPP;
    if (!flags || (flags & BRIDGE_LINK_F_MASTER)) {
        net_device* br = netdev_master_upper_dev_get(dev);
        if (!br)
            return -EOPNOTSUPP;
        if (op == bridge_link_op::set) {
            if (!br->ops->bridge_setlink)
                return -EOPNOTSUPP;
            err = br->ops->bridge_setlink(dev, nlh, flags, extack);
        } else {
            if (!br->ops->bridge_dellink)
                return -EOPNOTSUPP;
            err = br->ops->bridge_dellink(dev, nlh, flags);
        }
        if (err)
            return err;
        flags &= u16(~BRIDGE_LINK_F_MASTER);
    }
    if (flags & BRIDGE_LINK_F_SELF) {
        if (op == bridge_link_op::set)
            err = dev->ops->bridge_setlink ? dev->ops->bridge_setlink(dev, nlh, flags, extack) : -EOPNOTSUPP;
        else
            err = dev->ops->bridge_dellink ? dev->ops->bridge_dellink(dev, nlh, flags) : -EOPNOTSUPP;
        if (!err) {
            flags &= u16(~BRIDGE_LINK_F_SELF);
            err = rtnl_bridge_link_notify(dev);
        }
    }
    if (br_flags_attr)
        memcpy(nla_payload(br_flags_attr), &flags, sizeof(flags));
    return err;
}

}  // namespace

int rtnl_bridge_setlink_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    return bridge_link_request(skb, nlh, bridge_link_op::set, extack);
}

int rtnl_bridge_dellink_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    return bridge_link_request(skb, nlh, bridge_link_op::del, extack);
}

void rtnl_fdb_register_handlers()
{
    rtnl_register_msg_handler(RTNL_FAMILY_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add_request, nullptr, 0);
    rtnl_register_msg_handler(RTNL_FAMILY_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del_request, nullptr, 0);
    rtnl_register_msg_handler(RTNL_FAMILY_BRIDGE, RTM_GETNEIGH, rtnl_fdb_get_request, rtnl_fdb_dump, 0);
    rtnl_register_msg_handler(RTNL_FAMILY_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_link_dump, 0);
    rtnl_register_msg_handler(RTNL_FAMILY_BRIDGE, RTM_SETLINK_REQ, rtnl_bridge_setlink_request, nullptr, 0);
    rtnl_register_msg_handler(RTNL_FAMILY_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink_request, nullptr, 0);
}

}  // namespace varnu

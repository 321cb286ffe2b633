// The "vlan" link type of routing netlink: validation, creation, change and the link
// information of VLAN devices. Runs under RTNL.
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/if_link.h>
#include <uapi/varnu/if_vlan.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/string.h>

#include "vlan.h"

namespace varnu {

namespace {

// Carries VLAN device settings between netlink attributes and the device's vlan_dev_state. The
// operations table near the end hands these callbacks to the rtnetlink core. A request is checked
// first; creation then fills the state from it, applies flags and priority maps through the same
// routine that serves later changes, and attaches the device last. In the other direction, one
// callback bounds the size of the link information and another writes it, so the two must be
// edited together.
constexpr nla_policy_entry vlan_map_policy[VLAN_MAP_ATTR_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(vlan_map_mapping)),
};

// The array index is the attribute number, so the entries must stay in the order of the
// VLAN_LINK_ATTR ids; entry 0 is unused. The minimum length for the flags is what lets the code
// below copy a whole vlan_link_flags without checking the length again.
constexpr nla_policy_entry vlan_policy[VLAN_LINK_ATTR_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_U16),
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(vlan_link_flags)),
    nla_policy_of(NLA_KIND_NESTED),
    nla_policy_of(NLA_KIND_NESTED),
    nla_policy_of(NLA_KIND_U16),
};

// Calls fn(from, to) for every mapping attribute of a map; skips anything else.
template <typename F>
int for_each_mapping(const nla_header* map, F fn)
{
    int rem = nla_payload_len(map);
    for (const nla_header* a = static_cast<const nla_header*>(nla_payload(map)); nla_fits(a, rem);
         a = nla_step(a, &rem)) {
        // Skipping still goes through nla_step, which also lowers rem, so the walk ends at the end
        // of the nest.
        if (nla_type_of(a) != VLAN_MAP_ATTR_MAPPING || nla_payload_len(a) < int(sizeof(vlan_map_mapping)))
            continue;
        vlan_map_mapping m;
        memcpy(&m, nla_payload(a), sizeof(m));
        // The first non-zero result ends the walk; mappings handed to fn before it stay applied.
        if (int err = fn(m.from, m.to))
            return err;
    }
    return 0;
}

int validate_map(const nla_header* map, nl_ext_ack* extack)
{
    return __nla_validate(static_cast<const nla_header*>(nla_payload(map)), nla_payload_len(map),
                          VLAN_MAP_ATTR_MAX, vlan_map_policy, NLV_LIBERAL, extack);
}

// tb is read without a null check and must be present, while a null data is answered with -EINVAL.
// Attributes are only checked if given: a missing id passes here and is refused by vlan_link_new.
int vlan_link_validate(nla_header** tb, nla_header** data, nl_ext_ack* extack)
{
    if (tb[LINK_ATTR_ADDRESS]) {
        if (nla_payload_len(tb[LINK_ATTR_ADDRESS]) != int(ETH_ADDR_LEN)) {
            nl_set_err_msg(extack, "8021q: Invalid link address");
            return -EINVAL;
        }
        if (!is_valid_ether_addr(static_cast<const u8*>(nla_payload(tb[LINK_ATTR_ADDRESS])))) {
            nl_set_err_msg(extack, "8021q: Invalid link address");
            return -EADDRNOTAVAIL;
        }
    }
    if (!data) {
        nl_set_err_msg(extack, "8021q: VLAN properties not specified");
        return -EINVAL;
    }
    if (data[VLAN_LINK_ATTR_PROTOCOL]) {
        // The attribute is in network order and the constants in host order, hence the conversion
        // before comparing.
        u16 proto = be16_to_cpu(nla_read_u16(data[VLAN_LINK_ATTR_PROTOCOL]));
        if (proto != ETH_TYPE_8021Q && proto != ETH_TYPE_8021AD_VLAN) {
            nl_set_err_msg(extack, "8021q: Invalid VLAN protocol");
            return -EPROTONOSUPPORT;
        }
    }
    // The highest id accepted is VLAN_N_VID - 2, as the top value is reserved by 802.1Q; id 0
    // passes.
    if (data[VLAN_LINK_ATTR_ID] && nla_read_u16(data[VLAN_LINK_ATTR_ID]) >= VLAN_N_VID - 1) {
        nl_set_err_msg(extack, "8021q: Invalid VLAN id");
        return -ERANGE;
    }
    if (data[VLAN_LINK_ATTR_FLAGS]) {
        vlan_link_flags f;
        memcpy(&f, nla_payload(data[VLAN_LINK_ATTR_FLAGS]), sizeof(f));
        // A bit counts only if it is set in both words: an unknown bit in mask whose value in
        // flags is 0 passes.
        if ((f.flags & f.mask) & ~VLAN_FLAGS_ALL) {
            nl_set_err_msg(extack, "8021q: Invalid VLAN flags");
            return -EINVAL;
        }
    }
    if (data[VLAN_LINK_ATTR_INGRESS_MAP]) {
        // The nested check gets no extack, so the message reported is the one set here.
        if (int err = validate_map(data[VLAN_LINK_ATTR_INGRESS_MAP], nullptr)) {
            nl_set_err_msg(extack, "8021q: Invalid ingress QOS map");
            return err;
        }
    }
    if (data[VLAN_LINK_ATTR_EGRESS_MAP]) {
        if (int err = validate_map(data[VLAN_LINK_ATTR_EGRESS_MAP], nullptr)) {
            nl_set_err_msg(extack, "8021q: Invalid egress QOS map");
            return err;
        }
    }
    return 0;
}

// Applies flags, then the ingress map, then the egress map. There is no rollback: if an egress
// mapping fails, the flags and ingress changes remain.
int vlan_link_change(net_device* dev, nla_header** /*tb*/, nla_header** data, nl_ext_ack* /*extack*/)
{
    if (!data)
        return 0;
    if (data[VLAN_LINK_ATTR_FLAGS]) {
        vlan_link_flags f;
        memcpy(&f, nla_payload(data[VLAN_LINK_ATTR_FLAGS]), sizeof(f));
        if (int err = vlan_flags_change(dev, f.flags, f.mask))
            return err;
    }
    if (data[VLAN_LINK_ATTR_INGRESS_MAP])
        (void)for_each_mapping(data[VLAN_LINK_ATTR_INGRESS_MAP], [&](u32 from, u32 to) {
            // In an ingress mapping, from is the priority in the tag and to the packet priority;
            // the setter takes them the other way round. The pair 3 to 5 is later reported by
            // vlan_link_fill as index 3, value 5.
            vlan_ingress_map_set(dev, to, from);
            return 0;
        });
    if (data[VLAN_LINK_ATTR_EGRESS_MAP])
        return for_each_mapping(data[VLAN_LINK_ATTR_EGRESS_MAP],
                                [&](u32 from, u32 to) { return vlan_egress_map_set(dev, from, to); });
    return 0;
}

int vlan_link_new(net_namespace* src, net_device* dev, nla_header** tb, nla_header** data, nl_ext_ack* extack)
{
    if (!data || !data[VLAN_LINK_ATTR_ID]) {
        nl_set_err_msg(extack, "8021q: VLAN id not specified");
        return -EINVAL;
    }
    if (!tb[LINK_ATTR_LINK]) {
        nl_set_err_msg(extack, "8021q: link not specified");
        return -EINVAL;
    }
    // The index is resolved in src, the namespace the link number refers to, which need not be the
    // one of dev.
    net_device* lower = __dev_get_by_index(src, int(nla_read_u32(tb[LINK_ATTR_LINK])));
    if (!lower) {
        nl_set_err_msg(extack, "8021q: link does not exist");
        return -ENODEV;
    }
    // proto stays in network order on both branches, unlike the host-order copy used for
    // validation.
    u16 proto = data[VLAN_LINK_ATTR_PROTOCOL] ? nla_read_u16(data[VLAN_LINK_ATTR_PROTOCOL])
                                              : cpu_to_be16(ETH_TYPE_8021Q);
    // Must come before anything that reads the state, such as the id check and vlan_link_change
    // below.
    vlan_dev_state_init(dev, lower, proto, nla_read_u16(data[VLAN_LINK_ATTR_ID]));
    vlan_dev_state* vs = vlan_dev_state_of(dev);
    // Takes over just this one bit from the lower device, set or clear, and keeps the other
    // private flags of dev.
    dev->private_flags = (dev->private_flags & ~DEV_PRIV_XMIT_DST_RELEASE) |
                         (lower->private_flags & DEV_PRIV_XMIT_DST_RELEASE);
    // Returning directly is enough up to the MTU check, since no egress mapping has been added
    // yet.
    if (int err = vlan_lower_dev_check(lower, proto, vs->vlan_id, extack))
        return err;
    unsigned limit = vlan_mtu_limit(lower);
    // Without an MTU attribute the device gets the largest MTU the lower one allows; a larger
    // requested one is refused, not trimmed.
    if (!tb[LINK_ATTR_MTU])
        dev->mtu = limit;
    else if (dev->mtu > limit)
        return -EINVAL;
    int err = vlan_link_change(dev, tb, data, extack);
    if (!err)
        err = vlan_dev_attach(dev, extack);
    if (err)
        vlan_egress_map_free(dev);  // registration did not happen: nothing else frees the map
    return err;
}

// An upper bound for what vlan_link_fill writes. With two ingress mappings and no egress ones it
// gives 28 + 8 + 24 = 60 bytes.
size_t vlan_link_info_size(const net_device* dev)
{
    const vlan_dev_state* vs = vlan_dev_state_of(dev);
    // Protocol and id take 8 bytes each (4 of header, 2 of value, 2 of padding) and the flags 4 +
    // 8 = 12. The flags are counted even when they are zero and will not be sent.
    size_t size = 28;
    if (vs->ingress_map_count)
        size += 8 + 12 * vs->ingress_map_count;
    if (vs->egress_map_count)
        size += 8 + 12 * vs->egress_map_count;
    return size;
}

// Any attribute that does not fit ends the fill with -EMSGSIZE; what was already written is not
// taken back here.
int vlan_link_fill(skbuff* skb, const net_device* dev)
{
    const vlan_dev_state* vs = vlan_dev_state_of(dev);
    if (nla_put_half(skb, VLAN_LINK_ATTR_PROTOCOL, vs->proto) || nla_put_half(skb, VLAN_LINK_ATTR_ID, vs->vlan_id))
        return -EMSGSIZE;
    if (vs->flags) {
        // The full mask marks every bit as meaningful, so the reader learns the clear flags too.
        vlan_link_flags f = {vs->flags, 0xffffffffu};
        if (nla_put(skb, VLAN_LINK_ATTR_FLAGS, sizeof(f), &f))
            return -EMSGSIZE;
    }
    if (vs->ingress_map_count) {
        nla_header* nest = nla_nest_open(skb, VLAN_LINK_ATTR_INGRESS_MAP);
        if (!nest)
            return -EMSGSIZE;
        for (u32 i = 0; i < 8; i++) {
            // Zero is the value of an unmapped priority, so it is left out.
            if (!vs->ingress_map[i])
                continue;
            vlan_map_mapping m = {i, vs->ingress_map[i]};
            if (nla_put(skb, VLAN_MAP_ATTR_MAPPING, sizeof(m), &m))
                return -EMSGSIZE;
        }
        nla_nest_close(skb, nest);
    }
    if (vs->egress_map_count) {
        nla_header* nest = nla_nest_open(skb, VLAN_LINK_ATTR_EGRESS_MAP);
        if (!nest)
            return -EMSGSIZE;
        for (const vlan_egress_map_entry* head : vs->egress_map)
            for (const vlan_egress_map_entry* e = head; e; e = e->next) {
                // An entry can remain in its list with tag bits of 0; it is not reported.
                if (!e->tag_bits)
                    continue;
                // The tag bits are kept already shifted into place for the tag: 0xA000 >> 13 gives
                // priority 5.
                vlan_map_mapping m = {e->skb_priority, u32(e->tag_bits >> VLAN_PRIO_SHIFT)};
                if (nla_put(skb, VLAN_MAP_ATTR_MAPPING, sizeof(m), &m))
                    return -EMSGSIZE;
            }
        nla_nest_close(skb, nest);
    }
    return 0;
}

// Reports where the lower device lives, which can differ from the namespace of the VLAN device
// itself.
net_namespace* vlan_link_lower_net(const net_device* dev) { return netdev_namespace(vlan_dev_state_of(dev)->lower); }

}  // namespace

// data_max and data_policy belong together: the policy array has VLAN_LINK_ATTR_MAX + 1 entries.
// priv_size reserves the vlan_dev_state that the callbacks reach through vlan_dev_state_of.
rtnl_link_type_ops vlan_link_ops = [] {
    rtnl_link_type_ops o{};
    o.kind = "vlan";
    o.priv_size = sizeof(vlan_dev_state);
    o.setup = vlan_ndev_setup;
    o.data_max = VLAN_LINK_ATTR_MAX;
    o.data_policy = vlan_policy;
    o.validate = vlan_link_validate;
    o.new_link = vlan_link_new;
    o.change_link = vlan_link_change;
    o.delete_link = vlan_dev_detach;
    o.data_size = vlan_link_info_size;
    o.fill_data = vlan_link_fill;
    o.link_namespace = vlan_link_lower_net;
    return o;
}();

int vlan_link_ops_register() { return rtnl_link_register(&vlan_link_ops); }
void vlan_link_ops_unregister() { rtnl_link_unregister(&vlan_link_ops); }

}  // namespace varnu

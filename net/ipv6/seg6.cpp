// Segment Routing over IPv6: the header check, the namespace's tunnel source and the "SEG6"
// generic-netlink family that sets and reads it, and the subsystem's start and stop (which
// also register the encapsulation and local-behaviour route types).
//
// The tunnel source is replaced as a whole block under the namespace's mutex and freed only
// after every network RCU reader is done, so a reader on the packet path sees either the old
// or the new address, never a mix.
#include <net/genetlink.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/seg6.h>
#include <uapi/varnu/seg6_genl.h>
#include <varnu/errno.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Accepts a header only when its own length field matches len exactly, its segment list fits and
// its TLVs end precisely at the last byte. With hdrlen 2 the length must be (2 + 1) * 8 = 24,
// which is the 8 fixed bytes and one segment. The caller must already have made the header
// readable, since the fields are read before len is compared.
bool seg6_check_srh(const ipv6_sr_hdr* hdr, int len)
{
    if (hdr->type != IPV6_RT_TYPE_SEGMENT)
        return false;
    if ((int(hdr->hdrlen) + 1) * 8 != len)
        return false;
    // segments_left is used as an index into segments, so it may not pass first_segment, the index
    // of the last entry.
    if (hdr->segments_left > hdr->first_segment)
        return false;
    // first_segment is an index, hence the + 1. With hdrlen 4 and first_segment 1, off is 8 + 32 =
    // 40 and len is 40, so no TLV bytes are left; a first_segment of 2 would make left negative.
    int off = SEG6_HDR_FIXED_LEN + 16 * (int(hdr->first_segment) + 1);
    int left = len - off;
    if (left < 0)
        return false;
    const u8* tlv = reinterpret_cast<const u8*>(hdr) + off;
    // TLVs are not interpreted here: every type is read as type, length, value.
    while (left > 0) {
        // The type and length bytes must both lie inside the header before tlv[1] is read.
        if (left < SEG6_TLV_HDR_LEN)
            return false;
        int tlv_len = SEG6_TLV_HDR_LEN + tlv[1];
        if (tlv_len > left)
            return false;
        // Each round moves on by at least the TLV header, so a TLV with an empty value cannot
        // stall the loop.
        tlv += tlv_len;
        left -= tlv_len;
    }
    return true;
}

// Null until seg6_netns_init has succeeded for the namespace, and again after seg6_netns_exit.
seg6_netns_state* seg6_pernet(net_namespace* net) { return net->ipv6.seg6; }

namespace {

// Indexed by attribute number and built at compile time; slots that are not assigned stay zero.
struct seg6_policy_table {
    nla_policy_entry e[SEG6_CTL_ATTR_MAX + 1];
    constexpr seg6_policy_table() : e{}
    {
        e[SEG6_CTL_ATTR_ADDRESS] = nla_policy_of(NLA_KIND_BINARY, 16);
        e[SEG6_CTL_ATTR_2] = nla_policy_of(NLA_KIND_S32);
        e[SEG6_CTL_ATTR_3] = nla_policy_of(NLA_KIND_U32);
        e[SEG6_CTL_ATTR_4] = nla_policy_of(NLA_KIND_BINARY);
        e[SEG6_CTL_ATTR_5] = nla_policy_of(NLA_KIND_U8);
        e[SEG6_CTL_ATTR_6] = nla_policy_of(NLA_KIND_U8);
        e[SEG6_CTL_ATTR_7] = nla_policy_of(NLA_KIND_NESTED);
    }
};
constexpr seg6_policy_table seg6_genl_policy;

int seg6_genl_set_unsupported(skbuff*, genl_request_info*) { return -ENOTSUPP; }
int seg6_genl_dump_unsupported(skbuff*, nl_callback*) { return -ENOTSUPP; }
int seg6_genl_dump_noop(nl_callback*) { return 0; }

// Allocates and copies the new address before touching the shared pointer, so a request that fails
// leaves the old source in force.
int seg6_genl_set_tunnel_source(skbuff*, genl_request_info* info)
{
    const nla_header* attr = info->attrs[SEG6_CTL_ATTR_ADDRESS];
    if (!attr)
        return -EINVAL;
    // The policy bounds the address from above only: a shorter one would be read past its end.
    if (nla_payload_len(attr) != 16)
        return -EINVAL;
    auto* t_new = static_cast<in6_addr*>(kmalloc(sizeof(in6_addr), GFP_KERNEL));
    if (!t_new)
        return -ENOMEM;
    memcpy(t_new, nla_payload(attr), sizeof(in6_addr));

    seg6_netns_state* sdata = seg6_pernet(info->net);
    in6_addr* t_old;
    {
        // The family sets parallel_ops, so two set requests can run at once. Swapping under the
        // mutex gives each of them a different old block, and no block is freed twice.
        mutex_guard g(&sdata->lock);
        t_old = sdata->tunsrc;
        rcu_assign_pointer(sdata->tunsrc, t_new);
    }
    // The wait comes after the mutex is released, so other writers are not held up by it; t_old
    // can no longer be reached by new readers.
    synchronize_net();
    kfree(t_old);
    return 0;
}

// Declared ahead because of a cycle: the operation table names this function, the family names the
// table, and the function body names the family.
int seg6_genl_get_tunnel_source(skbuff*, genl_request_info* info);

constexpr u8 SEG6_VALIDATE = GENL_OP_LIBERAL | GENL_OP_NO_DUMP_CHECK;

constexpr genl_op seg6_genl_ops[] = {
    {seg6_genl_set_unsupported, nullptr, nullptr, nullptr, SEG6_CTL_CMD_SET_UNSUPPORTED, 0, GENL_OP_ADMIN,
     SEG6_VALIDATE},
    {nullptr, seg6_genl_dump_noop, seg6_genl_dump_unsupported, seg6_genl_dump_noop, SEG6_CTL_CMD_DUMP_UNSUPPORTED, 0,
     GENL_OP_ADMIN, SEG6_VALIDATE},
    {seg6_genl_set_tunnel_source, nullptr, nullptr, nullptr, SEG6_CTL_CMD_SET_TUNNEL_SOURCE, 0, GENL_OP_ADMIN,
     SEG6_VALIDATE},
    {seg6_genl_get_tunnel_source, nullptr, nullptr, nullptr, SEG6_CTL_CMD_GET_TUNNEL_SOURCE, 0, GENL_OP_ADMIN,
     SEG6_VALIDATE},
};

}  // namespace

constinit genl_family seg6_control_family = {
    .hdrsize = 0,
    .name = SEG6_GENL_NAME,
    .version = SEG6_GENL_VERSION,
    .maxattr = SEG6_CTL_ATTR_MAX,
    .netnsok = true,
    .parallel_ops = true,
    .policy = seg6_genl_policy.e,
    .ops = seg6_genl_ops,
    .n_ops = ARRAY_SIZE(seg6_genl_ops),
};

namespace {

// Builds the reply in a fresh message, which this function must free on each failure until
// genlmsg_reply takes it over.
int seg6_genl_get_tunnel_source(skbuff*, genl_request_info* info)
{
    skbuff* msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &seg6_control_family, 0,
                            SEG6_CTL_CMD_GET_TUNNEL_SOURCE);
    if (!hdr) {
        kfree_skb(msg);
        return -ENOMEM;
    }
    // nla_put copies the address into the message inside the read section; after the unlock a
    // concurrent set request may free the block.
    rcu_read_lock();
    const in6_addr* tun_src = rcu_dereference(seg6_pernet(info->net)->tunsrc);
    int err = nla_put(msg, SEG6_CTL_ATTR_ADDRESS, sizeof(in6_addr), tun_src);
    rcu_read_unlock();
    if (err) {
        kfree_skb(msg);
        return -ENOMEM;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

}  // namespace

// The namespace gets its pointer only after both allocations have succeeded. The zeroed address is
// the unspecified one, which seg6_do_srh_encap takes as "none set" and then picks a source from
// the route's device.
int seg6_netns_init(net_namespace* net)
{
    auto* sdata = static_cast<seg6_netns_state*>(kzalloc(sizeof(seg6_netns_state), GFP_KERNEL));
    if (!sdata)
        return -ENOMEM;
    mutex_init(&sdata->lock);
    sdata->tunsrc = static_cast<in6_addr*>(kzalloc(sizeof(in6_addr), GFP_KERNEL));
    if (!sdata->tunsrc) {
        kfree(sdata);
        return -ENOMEM;
    }
    net->ipv6.seg6 = sdata;
    return 0;
}

// Accepts a namespace without state, and clears the pointer before freeing what it led to.
void seg6_netns_exit(net_namespace* net)
{
    seg6_netns_state* sdata = net->ipv6.seg6;
    net->ipv6.seg6 = nullptr;
    if (!sdata)
        return;
    kfree(sdata->tunsrc);
    kfree(sdata);
}

namespace {

// No id or size is given because seg6_netns_init allocates the state itself and keeps it in
// net->ipv6.
pernet_ops seg6_pernet_ops = {
    .list = {},
    .init = seg6_netns_init,
    .pre_exit = nullptr,
    .exit = seg6_netns_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

// Each step that fails jumps to the label that undoes the steps before it, in reverse order.
int seg6_start()
{
    int err = genl_register_family(&seg6_control_family);
    if (err)
        return err;
    err = register_pernet_subsys(&seg6_pernet_ops);
    if (err)
        goto out_family;
    err = seg6_tunnel_register();
    if (err)
        goto out_pernet;
    err = seg6_local_register();
    if (err)
        goto out_tunnel;
    pr_info("Segment Routing with IPv6\n");
    return 0;

// The labels fall through: when seg6_local_register fails, the tunnel type, the namespace
// operations and the family are all removed, while a failed register_pernet_subsys removes just
// the family.
out_tunnel:
    seg6_tunnel_unregister();
out_pernet:
    unregister_pernet_subsys(&seg6_pernet_ops);
out_family:
    genl_unregister_family(&seg6_control_family);
    return err;
}

// Runs in the reverse order of seg6_start, so the route types, whose packet path reads the tunnel
// source, go before the namespace state that holds it.
void seg6_stop()
{
    seg6_local_unregister();
    seg6_tunnel_unregister();
    unregister_pernet_subsys(&seg6_pernet_ops);
    genl_unregister_family(&seg6_control_family);
}

}  // namespace varnu

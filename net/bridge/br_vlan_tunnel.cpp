// VLAN-to-tunnel mapping of bridge ports in VLAN tunnel mode: a port entry maps its VLAN to a
// tunnel id, so that frames arriving with tunnel metadata enter the VLAN of their id and
// frames leaving lose their tag for the tunnel metadata of their VLAN.
//
// Mappings change under the routing-netlink lock. The receive path looks ids up in the port
// table's tunnel hash inside a read-side section, so an entry is complete before it is hashed;
// the metadata destination may be released while a sender still sees the entry, which is why
// the sender takes its reference only when the count is not already zero.
#include "br_private.h"

#include <net/dst.h>
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/byteorder.h>
#include <varnu/if_ether.h>
#include <varnu/rhashtable.h>

namespace varnu {

namespace {

const rht_params br_vlan_tunnel_rht_params = {
    .nelem_hint = 3,
    .key_len = sizeof(u64),
    .key_offset = offsetof(br_vlan_entry, tinfo.tunnel_id),
    .head_offset = offsetof(br_vlan_entry, tnode),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

constexpr u16 TUNNEL_KEY_PRESENT = 0x04;  // tunnel flag: the key is valid

#define BR_TUNNEL_ASSERT_RTNL()                                                                          \
    do {                                                                                                 \
        if (unlikely(!rtnl_is_locked()))                                                                 \
            WARN_ONCE(true, "RTNL: assertion failed at %s (%d)\n", "net/bridge/br_vlan_tunnel", __LINE__); \
    } while (0)

// The tunnel information a received frame carries, as metadata or in the route's
// lightweight-tunnel state; none otherwise.
const iptunnel_info_record* frame_tunnel_info(const skbuff* skb)
{
    if (const iptunnel_info_record* info = skb_tunnel_info(skb))
        return info;
    const dst* d = skb_dst(skb);
    if (d && d->lwtstate &&
        (d->lwtstate->type == LWTUNNEL_ENCAP_IP || d->lwtstate->type == LWTUNNEL_ENCAP_IP6))
        return reinterpret_cast<const iptunnel_info_record*>(d->lwtstate->data);
    return nullptr;
}

metadata_entry* tunnel_dst_create(u64 id)
{
    metadata_entry* md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_ATOMIC);
    if (!md)
        return nullptr;
    ip_tunnel_key* key = tunnel_key(&md->u.tun_info);
    key->tun_id = cpu_to_be64(id);
    key->tun_flags = cpu_to_be16(TUNNEL_KEY_PRESENT);
    md->u.tun_info.mode = IP_TUNNEL_INFO_TX;
    return md;
}

// One mapping of a netlink record.
int tunnel_apply_one(bridge_port* p, int cmd, u16 vid, u32 id, bool* changed)
{
    if (!p)
        return -EINVAL;
    if (cmd == RTM_SETLINK_REQ) {
        int err = br_vlan_tunnel_add(p, vid, id);
        if (err)
            return err;
        *changed = true;
        return 0;
    }
    if (cmd == RTM_DELLINK && br_vlan_tunnel_del(p, vid) == 0)
        *changed = true;
    return 0;
}

bool tunnel_entry_taken(const br_vlan_entry* v)
{
    return br_vlan_entry_usable(v) && v->tinfo.tunnel_dst;
}

// Entries of one run: `next` continues `prev` when both the VLAN and the id grow by one.
bool continues_run(const br_vlan_entry* prev, const br_vlan_entry* next)
{
    return next->vid == prev->vid + 1 && next->tinfo.tunnel_id == prev->tinfo.tunnel_id + 1;
}

int tunnel_put_record(skbuff* skb, u32 id, u16 vid, u16 flags)
{
    nla_header* nest = nla_nest_open(skb, BR_VLAN_SPEC_TUNNEL_INFO);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_word(skb, BR_VLAN_TUNNEL_ID, id) || nla_put_half(skb, BR_VLAN_TUNNEL_VID, vid) ||
        (flags && nla_put_half(skb, BR_VLAN_TUNNEL_FLAGS, flags))) {
        nla_nest_drop(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_close(skb, nest);
    return 0;
}

int tunnel_put_run(skbuff* skb, const br_vlan_entry* first, const br_vlan_entry* last)
{
    if (first == last)
        return tunnel_put_record(skb, u32(first->tinfo.tunnel_id), first->vid, 0);
    int err = tunnel_put_record(skb, u32(first->tinfo.tunnel_id), first->vid, BR_VLAN_F_RANGE_BEGIN);
    if (err)
        return err;
    return tunnel_put_record(skb, u32(last->tinfo.tunnel_id), last->vid, BR_VLAN_F_RANGE_END);
}

// Calls `fn` (first, last) for each run of mapped entries whose VLANs and ids both grow by one,
// in ascending order; stops at and returns the first non-zero result.
template <typename Fn>
int for_each_tunnel_run(br_vlan_table* vg, Fn fn)
{
    const br_vlan_entry* first = nullptr;
    const br_vlan_entry* last = nullptr;
    for (br_vlan_entry* v : list_entries_rcu(&vg->vlan_list, &br_vlan_entry::vlist)) {
        if (!tunnel_entry_taken(v))
            continue;
        if (last && continues_run(last, v)) {
            last = v;
            continue;
        }
        if (first) {
            if (int err = fn(first, last))
                return err;
        }
        first = last = v;
    }
    return first ? fn(first, last) : 0;
}

struct tunnel_policy_table {
    nla_policy_entry e[BR_VLAN_TUNNEL_MAX + 1] = {};
    constexpr tunnel_policy_table()
    {
        e[BR_VLAN_TUNNEL_ID] = nla_policy_of(NLA_KIND_U32);
        e[BR_VLAN_TUNNEL_VID] = nla_policy_of(NLA_KIND_U16);
        e[BR_VLAN_TUNNEL_FLAGS] = nla_policy_of(NLA_KIND_U16);
    }
};
constexpr tunnel_policy_table br_vlan_tunnel_policy;

}  // namespace

int br_vlan_tunnel_table_init(br_vlan_table* vg)
{
    return rhashtable_init(&vg->tunnel_hash, &br_vlan_tunnel_rht_params);
}

void br_vlan_tunnel_table_fini(br_vlan_table* vg)
{
    rhashtable_destroy(&vg->tunnel_hash);
}

void br_vlan_tunnel_unmap(br_vlan_table* vg, br_vlan_entry* v)
{
    if (!v->tinfo.tunnel_dst)
        return;
    (void)rhashtable_remove_fast(&vg->tunnel_hash, &v->tnode, br_vlan_tunnel_rht_params);
    v->tinfo.tunnel_id = 0;
    dst_release(&v->tinfo.tunnel_dst->dst);
    v->tinfo.tunnel_dst = nullptr;
}

int br_vlan_tunnel_add(bridge_port* p, u16 vid, u32 tunnel_id)
{
    BR_TUNNEL_ASSERT_RTNL();
    br_vlan_table* vg = rcu_dereference_protected(p->vlgrp);
    br_vlan_entry* v = br_vlan_entry_find(vg, vid);
    if (!v)
        return -EINVAL;
    if (v->tinfo.tunnel_dst)
        return -EEXIST;
    metadata_entry* md = tunnel_dst_create(tunnel_id);
    if (!md)
        return -EINVAL;
    v->tinfo.tunnel_id = tunnel_id;
    v->tinfo.tunnel_dst = md;
    int err = rhashtable_lookup_insert_fast(&vg->tunnel_hash, &v->tnode, br_vlan_tunnel_rht_params);
    if (err) {
        v->tinfo.tunnel_id = 0;
        v->tinfo.tunnel_dst = nullptr;
        dst_release(&md->dst);
        return err;
    }
    return 0;
}

int br_vlan_tunnel_del(bridge_port* p, u16 vid)
{
    BR_TUNNEL_ASSERT_RTNL();
    br_vlan_table* vg = rcu_dereference_protected(p->vlgrp);
    br_vlan_entry* v = br_vlan_entry_find(vg, vid);
    if (!v)
        return -ENOENT;
    br_vlan_tunnel_unmap(vg, v);
    return 0;
}

void br_vlan_tunnel_flush(bridge_port* p)
{
    BR_TUNNEL_ASSERT_RTNL();
    br_vlan_table* vg = rcu_dereference_protected(p->vlgrp);
    if (!vg)
        return;
    for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist))
        br_vlan_tunnel_unmap(vg, v);
}

int br_vlan_tunnel_ingress(skbuff* skb, bridge_port* p, br_vlan_table* vg)
{
    if (!vg)
        return 0;
    const iptunnel_info_record* info = frame_tunnel_info(skb);
    if (!info)
        return 0;
    if (skb->hdr.vlan_tagged || skb->hdr.proto == cpu_to_be16(ETH_TYPE_8021Q) ||
        skb->hdr.proto == cpu_to_be16(ETH_TYPE_8021AD))
        return 0;
    u64 id = be64_to_cpu(tunnel_key(info)->tun_id);
    auto* v = static_cast<br_vlan_entry*>(rhashtable_lookup(&vg->tunnel_hash, &id, br_vlan_tunnel_rht_params));
    if (!v)
        return 0;
    skb_dst_drop(skb);
    skb->hdr.vlan_tpid = cpu_to_be16(p->br->vlan_protocol);
    skb->hdr.vlan_tag = v->vid;
    skb->hdr.vlan_tagged = 1;
    return 0;
}

int br_vlan_tunnel_egress(skbuff* skb, br_vlan_entry* v)
{
    if (!v || !v->tinfo.tunnel_id || !skb->hdr.vlan_tagged)
        return 0;
    skb_dst_drop(skb);
    if (int err = skb_vlan_pop(skb))
        return err;
    metadata_entry* md = READ_ONCE(v->tinfo.tunnel_dst);
    if (md && dst_hold_safe(&md->dst))
        skb->dst_ref = reinterpret_cast<unsigned long>(&md->dst);
    return 0;
}

int br_vlan_tunnel_rec_parse(const nla_header* attr, br_vlan_tunnel_rec* rec)
{
    nla_header* tb[BR_VLAN_TUNNEL_MAX + 1];
    *rec = {};
    int err = nla_parse_nest_liberal(tb, BR_VLAN_TUNNEL_MAX, attr, br_vlan_tunnel_policy.e, nullptr);
    if (err < 0)
        return err;
    if (!tb[BR_VLAN_TUNNEL_ID] || !tb[BR_VLAN_TUNNEL_VID])
        return -EINVAL;
    rec->tunnel_id = nla_read_u32(tb[BR_VLAN_TUNNEL_ID]);
    rec->vid = nla_read_u16(tb[BR_VLAN_TUNNEL_VID]);
    if (rec->vid >= BR_VLAN_N_VID - 1)
        return -ERANGE;
    if (tb[BR_VLAN_TUNNEL_FLAGS])
        rec->flags = nla_read_u16(tb[BR_VLAN_TUNNEL_FLAGS]);
    return 0;
}

int br_vlan_tunnel_rec_apply(br_bridge* br, bridge_port* p, int cmd, br_vlan_tunnel_rec* rec,
                             br_vlan_tunnel_rec* begin, bool* changed)
{
    (void)br;
    if (rec->flags & BR_VLAN_F_RANGE_BEGIN) {
        if (begin->vid)
            return -EINVAL;
        *begin = *rec;
        return 0;
    }
    int err = 0;
    if (rec->flags & BR_VLAN_F_RANGE_END) {
        if (!begin->vid)
            return -EINVAL;
        // Compare the spans in a wider type: a record's id may lie below its begin's.
        s64 vid_span = s64(rec->vid) - s64(begin->vid);
        s64 id_span = s64(rec->tunnel_id) - s64(begin->tunnel_id);
        if (vid_span != id_span || vid_span < 0)
            return -EINVAL;
        for (u16 vid = begin->vid; vid <= rec->vid; vid++) {
            err = tunnel_apply_one(p, cmd, vid, begin->tunnel_id + u32(vid - begin->vid), changed);
            if (err)
                return err;
        }
    } else {
        if (begin->vid)
            return -EINVAL;
        err = tunnel_apply_one(p, cmd, rec->vid, rec->tunnel_id, changed);
        if (err)
            return err;
    }
    *begin = {};
    *rec = {};
    return 0;
}

int br_vlan_tunnel_fill(skbuff* skb, br_vlan_table* vg)
{
    return for_each_tunnel_run(vg, [skb](const br_vlan_entry* first, const br_vlan_entry* last) {
        return tunnel_put_run(skb, first, last);
    });
}

size_t br_vlan_tunnel_size(br_vlan_table* vg)
{
    constexpr size_t record = 28;
    size_t size = 0;
    (void)for_each_tunnel_run(vg, [&size](const br_vlan_entry* first, const br_vlan_entry* last) {
        size += first == last ? record : 2 * record;
        return 0;
    });
    return size;
}

}  // namespace varnu

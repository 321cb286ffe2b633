// The receive side of 802.1Q and 802.1ad over frames a peer sent: the Ethernet classifier,
// the untagging of an in-band tag and the steering to a VLAN device, round after round as
// the receive core runs them for stacked tags. The lower device carries VLAN devices for ids
// 1 to 7 of both protocols (ids 2 and 3 without reorder header, so the tag goes back into
// the data; id 4 down) and 4094 of 802.1Q. The first input byte says how many of the frame's
// bytes sit in the head (the rest in a chain member) and whether the buffer is shared; the
// frame follows. Whatever the bytes, nothing may read outside the buffer, every buffer is
// freed, a steered frame belongs to the device its tag names and has its tag out of the
// buffer's fields, and a device without reorder header gets the tag back after the addresses.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>
#include <varnu/etherdevice.h>
#include <varnu/if_vlan.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

#include "skb_fuzz_common.h"

using namespace varnu;

namespace {

struct vlan_world {
    net_device* lower;
    net_device* devs[VLAN_PROTO_COUNT][8];
    net_device* top;  // 802.1Q id 4094
    vlan_lower_info info;
};

net_device* make_vlan(net_device* lower, u16 proto, u16 vid)
{
    net_device* d = alloc_etherdev(sizeof(vlan_dev_state));
    if (!d)
        abort();
    d->private_flags |= DEV_PRIV_802_1Q_VLAN;
    const u8 mac[6] = {0x02, 0, 0, 0, u8(vid >> 8), u8(vid)};
    memcpy(d->dev_addr, mac, 6);
    d->flags = vid == 4 ? 0 : IFACE_UP;
    vlan_dev_state* vs = vlan_dev_state_of(d);
    vs->proto = proto;
    vs->vlan_id = vid;
    vs->lower = lower;
    vs->flags = (vid == 2 || vid == 3) ? 0 : VLAN_FLAG_REORDER_HDR;
    vs->ingress_map[vid & 7] = vid;
    vs->counters = alloc_percpu<vlan_dev_counters>();
    if (!vs->counters)
        abort();
    return d;
}

vlan_world* world()
{
    static vlan_world* w = [] {
        skbuff_caches_init();
        alignas(4096) static char percpu_unit[8 * 4096];
        percpu_test_setup(percpu_unit);
        auto* v = new vlan_world{};
        v->lower = alloc_etherdev(0);
        if (!v->lower)
            abort();
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x10};
        memcpy(v->lower->dev_addr, mac, 6);
        list_init(&v->info.vid_list);
        v->info.lower = v->lower;
        const u16 protos[2] = {cpu_to_be16(ETH_TYPE_8021Q), cpu_to_be16(ETH_TYPE_8021AD_VLAN)};
        for (unsigned p = 0; p < VLAN_PROTO_COUNT; p++) {
            v->info.table.blocks[p][0] = static_cast<net_device**>(kzalloc(512 * sizeof(net_device*), GFP_KERNEL));
            for (u16 vid = 1; vid < 8; vid++)
                v->info.table.blocks[p][0][vid] = v->devs[p][vid] = make_vlan(v->lower, protos[p], vid);
        }
        v->info.table.blocks[0][7] = static_cast<net_device**>(kzalloc(512 * sizeof(net_device*), GFP_KERNEL));
        v->info.table.blocks[0][7][4094 % 512] = v->top = make_vlan(v->lower, protos[0], 4094);
        v->lower->vlan_info = &v->info;
        return v;
    }();
    return w;
}

bool is_vlan_type(u16 be) { return be == cpu_to_be16(ETH_TYPE_8021Q) || be == cpu_to_be16(ETH_TYPE_8021AD_VLAN); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    vlan_world* w = world();
    u8 control = data[0];
    data++, size--;
    size_t linear = size * (control & 0x3f) / 63;
    if (linear < 14)
        linear = size < 14 ? size : 14;
    skbuff* skb = fuzz_skb_split(data, size, linear, control & 0x40 ? 2 : 64);
    if (!skb)
        return 0;
    skb->hdr.proto = eth_type_trans(skb, w->lower);
    skbuff* other = control & 0x80 ? skb_get(skb) : nullptr;
    rcu_read_lock();
    for (int round = 0; round < 8 && skb; round++) {
        if (is_vlan_type(skb->hdr.proto) && !skb->hdr.vlan_tagged) {
            skb = skb_vlan_untag(skb);
            if (!skb)
                break;
        }
        if (!skb->hdr.vlan_tagged)
            break;
        u16 proto = skb->hdr.vlan_tpid, tci = skb->hdr.vlan_tag;
        net_device* from = skb->dev;
        if (!vlan_steer_rx(&skb)) {
            if (skb && skb->dev != from)
                abort();
            break;
        }
        net_device* want = from == w->lower ? __vlan_find_dev_deep_rcu(w->lower, proto, tci & VLAN_VID_MASK) : nullptr;
        if (!skb || skb->dev != want || !want || skb->hdr.vlan_tagged)
            abort();
        vlan_dev_state* vs = vlan_dev_state_of(want);
        if (skb->hdr.priority != vs->ingress_map[tci >> 13])
            abort();
        if (!(vs->flags & VLAN_FLAG_REORDER_HDR) && skb->link_hdr_len == 18) {
            const u8* mac = skb_mac_header(skb);
            if (get_unaligned<u16>(mac + 12) != proto || get_unaligned_be16(mac + 14) != tci)
                abort();
        }
        if (skb->data < skb->head || skb->data + skb_headlen(skb) > skb->tail + 0 || skb->len < skb->paged_len)
            abort();
    }
    rcu_read_unlock();
    if (skb)
        kfree_skb(skb);
    if (other)
        kfree_skb(other);
    return 0;
}

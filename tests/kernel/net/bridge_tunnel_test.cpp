// The bridge's VLAN-to-tunnel mapping on the running e500, through the bridge's own receive
// and transmit paths. Each case builds a VLAN-filtering bridge over two capturing test ports:
// "tport", in VLAN tunnel mode with VLAN 100 mapped to tunnel id 5000 (as a metadata tunnel
// device would be), and "nport", a plain port; both carry VLANs 1 (PVID, untagged), 100 and
// 200 (tagged). Frames enter a port as its driver would hand them up, with the tunnel
// metadata a tunnel device attaches, and are flooded (unknown destination) to the other port,
// whose driver keeps what it is given: the VLAN tag, the payload and the metadata.
//
// "ktest.bridge_tunnel" on the command line runs these cases alone.
#include "../ktest.h"

#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/ip_tunnels.h>
#include <net/netlink.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/kernel.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <uapi/varnu/bridge_netlink.h>

#include "../../../net/bridge/br_private.h"

namespace varnu::ktest {

namespace {

constexpr u16 MAPPED_VID = 100;
constexpr u16 UNMAPPED_VID = 200;
constexpr u32 TUNNEL_ID = 5000;
constexpr u16 TEST_TYPE = 0x88b5;
constexpr unsigned PAYLOAD = 46;
constexpr unsigned MAX_FRAMES = 8;
constexpr u16 KEY_PRESENT = 0x04;
const u8 UNKNOWN_DST[ETH_ADDR_LEN] = {0x02, 0x00, 0x00, 0x00, 0x99, 0x99};
const u8 HOST_MAC[ETH_ADDR_LEN] = {0x02, 0x00, 0x00, 0x00, 0x77, 0x01};

// A port's driver: it keeps the frames it is given, as they were handed to it.
struct capture_port {
    skbuff* frames[MAX_FRAMES];
    unsigned count;
    unsigned overflow;
};

capture_port* capture_of(net_device* dev) { return static_cast<capture_port*>(netdev_private(dev)); }

// Whether `skb` is one of the cases' frames (tagged or not); the devices' own traffic (address
// checks, reports) is not.
bool is_test_frame(const skbuff* skb)
{
    unsigned off = 2 * ETH_ADDR_LEN;
    if (!skb->hdr.vlan_tagged && skb->len >= off + 2 && get_unaligned_be16(skb->data + off) == ETH_TYPE_8021Q)
        off += 4;
    return skb->len >= off + 2 && get_unaligned_be16(skb->data + off) == TEST_TYPE;
}

int capture_xmit(skbuff* skb, net_device* dev)
{
    capture_port* c = capture_of(dev);
    if (!is_test_frame(skb)) {
        consume_skb(skb);
    } else if (c->count < MAX_FRAMES) {
        c->frames[c->count++] = skb;
    } else {
        c->overflow++;
        kfree_skb(skb);
    }
    return DEV_XMIT_SENT;
}

const netdev_driver_ops capture_ops = {
    .start_xmit = capture_xmit,
};

void capture_clear(net_device* dev)
{
    local_bh_disable();
    capture_port* c = capture_of(dev);
    for (unsigned i = 0; i < c->count; i++)
        kfree_skb(c->frames[i]);
    c->count = c->overflow = 0;
    local_bh_enable();
}

net_device* capture_create(const char* name, u8 last)
{
    net_device* dev = alloc_netdev(sizeof(capture_port), name, NAME_ASSIGN_ENUM, ether_setup);
    if (!dev)
        return nullptr;
    const u8 mac[ETH_ADDR_LEN] = {0x02, 0x62, 0x74, 0x00, 0x00, last};
    memcpy(dev->dev_addr, mac, ETH_ADDR_LEN);
    dev->ops = &capture_ops;
    // A tunnel device reads the metadata the frame leaves with: keep it to the driver.
    dev->private_flags &= ~DEV_PRIV_XMIT_DST_RELEASE;
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

// What a captured frame carried: its VLAN (-1: none, in the frame or beside it), whether its
// payload arrived whole, and the tunnel id of its metadata (0: none).
struct seen_frame {
    int vid;
    bool payload_ok;
    u64 tunnel_id;
    bool tx_metadata;  // the metadata is for transmission and marks its key present
};

seen_frame inspect(const skbuff* skb)
{
    seen_frame s{-1, false, 0, false};
    const u8* f = skb->data;
    unsigned off = 2 * ETH_ADDR_LEN;
    if (skb->hdr.vlan_tagged) {
        s.vid = skb->hdr.vlan_tag & 0x0fff;
    } else if (skb->len >= off + 4 && get_unaligned_be16(f + off) == ETH_TYPE_8021Q) {
        s.vid = get_unaligned_be16(f + off + 2) & 0x0fff;
        off += 4;
    }
    if (skb->len >= off + 2 + PAYLOAD && get_unaligned_be16(f + off) == TEST_TYPE) {
        s.payload_ok = true;
        for (unsigned i = 0; i < PAYLOAD; i++)
            s.payload_ok &= f[off + 2 + i] == u8(i);
    }
    if (const iptunnel_info_record* info = skb_tunnel_info(skb)) {
        s.tunnel_id = be64_to_cpu(tunnel_key(info)->tun_id);
        s.tx_metadata = (info->mode & IP_TUNNEL_INFO_TX) && (tunnel_key(info)->tun_flags & cpu_to_be16(KEY_PRESENT));
    }
    return s;
}

// A frame from HOST_MAC to an unknown address, tagged `vid` in the frame (-1: untagged), with
// tunnel metadata for `tunnel_id` (0: none), as `dev`'s driver hands it up.
skbuff* frame_in(net_device* dev, int vid, u64 tunnel_id)
{
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve_room(skb, 64);
    u8* f = skb_put(skb, 2 * ETH_ADDR_LEN);
    memcpy(f, UNKNOWN_DST, ETH_ADDR_LEN);
    memcpy(f + ETH_ADDR_LEN, HOST_MAC, ETH_ADDR_LEN);
    if (vid >= 0) {
        f = skb_put(skb, 4);
        put_unaligned_be16(ETH_TYPE_8021Q, f);
        put_unaligned_be16(u16(vid), f + 2);
    }
    f = skb_put(skb, 2 + PAYLOAD);
    put_unaligned_be16(TEST_TYPE, f);
    for (unsigned i = 0; i < PAYLOAD; i++)
        f[2 + i] = u8(i);
    skb->dev = dev;
    skb->hdr.proto = eth_type_trans(skb, dev);
    if (tunnel_id) {
        metadata_entry* md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
        if (!md) {
            kfree_skb(skb);
            return nullptr;
        }
        tunnel_key(&md->u.tun_info)->tun_id = cpu_to_be64(tunnel_id);
        tunnel_key(&md->u.tun_info)->tun_flags = cpu_to_be16(KEY_PRESENT);
        skb->dst_ref = reinterpret_cast<unsigned long>(&md->dst);
    }
    return skb;
}

struct tunnel_bridge {
    net_device* br;
    net_device* tport;
    net_device* nport;
};

bridge_port* port_of(net_device* dev) { return br_port_get_rtnl(dev); }

// VLAN tunnel mode switched as a PF_BRIDGE port request switches it.
int set_tunnel_mode(net_device* dev, bool on)
{
    struct {
        nla_header h;
        u8 value;
        u8 pad[3];
    } a{{u16(NLA_HEADER_SIZE + 1), BRPORT_VLAN_TUNNEL}, u8(on), {}};
    nla_header* tb[BRPORT_MAX + 1] = {};
    tb[BRPORT_VLAN_TUNNEL] = &a.h;
    rtnl_lock();
    int err = br_port_attrs_set(port_of(dev), tb, nullptr);
    rtnl_unlock();
    return err;
}

void teardown(tunnel_bridge* t)
{
    if (t->br) {
        rtnl_lock();
        dev_close(t->br);
        rtnl_unlock();
        KTEST_EXPECT(br_bridge_remove_by_name(&init_net, "brtun0") == 0);
    }
    net_device* ports[] = {t->tport, t->nport};
    for (net_device* dev : ports) {
        if (!dev)
            continue;
        capture_clear(dev);
        unregister_netdev(dev);
    }
    *t = {};
}

bool setup(tunnel_bridge* t)
{
    *t = {};
    if (!KTEST_EXPECT(br_bridge_create(&init_net, "brtun0") == 0))
        return false;
    rtnl_lock();
    t->br = __dev_get_by_name(&init_net, "brtun0");
    rtnl_unlock();
    t->tport = capture_create("tport%d", 1);
    t->nport = capture_create("nport%d", 2);
    if (!KTEST_EXPECT(t->br && t->tport && t->nport)) {
        teardown(t);
        return false;
    }
    bool ok = true;
    rtnl_lock();
    ok &= KTEST_EXPECT(br_vlan_filtering_set(br_from_dev(t->br), 1) == 0);
    net_device* devs[] = {t->br, t->tport, t->nport};
    for (net_device* dev : devs)
        ok &= KTEST_EXPECT(dev_open(dev, nullptr) == 0);
    for (unsigned i = 1; i < 3; i++) {
        net_device* dev = devs[i];
        ok &= KTEST_EXPECT(br_port_enslave(t->br, dev, nullptr) == 0);
        bridge_port* p = port_of(dev);
        bool changed;
        ok &= KTEST_EXPECT(p && br_vlan_port_add(p, MAPPED_VID, 0, &changed) == 0 &&
                           br_vlan_port_add(p, UNMAPPED_VID, 0, &changed) == 0);
    }
    rtnl_unlock();
    ok = ok && KTEST_EXPECT(set_tunnel_mode(t->tport, true) == 0);
    if (ok) {
        rtnl_lock();
        ok &= KTEST_EXPECT(br_vlan_tunnel_add(port_of(t->tport), MAPPED_VID, TUNNEL_ID) == 0);
        rtnl_unlock();
    }
    // Without spanning tree the ports forward as soon as they are up.
    for (int i = 0; ok && i < 1000 && !(port_of(t->tport)->state == BR_STATE_FORWARDING &&
                                        port_of(t->nport)->state == BR_STATE_FORWARDING);
         i++)
        schedule();
    ok = ok && KTEST_EXPECT(port_of(t->tport)->state == BR_STATE_FORWARDING &&
                            port_of(t->nport)->state == BR_STATE_FORWARDING);
    if (!ok)
        teardown(t);
    return ok;
}

// One frame into `in`; what `out` transmitted for it (the only frame expected there).
bool pass(net_device* in, net_device* out, int vid, u64 tunnel_id, seen_frame* seen)
{
    capture_clear(out);
    skbuff* skb = frame_in(in, vid, tunnel_id);
    if (!KTEST_EXPECT(skb != nullptr))
        return false;
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    for (int i = 0; i < 100 && !capture_of(out)->count; i++)
        schedule();
    local_bh_disable();
    capture_port* c = capture_of(out);
    bool one = c->count == 1 && !c->overflow;
    if (one)
        *seen = inspect(c->frames[0]);
    local_bh_enable();
    return one;
}

// Frames arriving on the tunnel port enter the VLAN of their tunnel id.
void tunnel_ids_choose_the_vlan()
{
    tunnel_bridge t;
    if (!setup(&t))
        return;
    // The metadata of a mapped id is used up; any other is left on the frame as it came.
    struct {
        int vid_in;
        u64 id;
        int vid_out;  // on the plain port; -1: untagged (the PVID, VLAN 1)
        u64 id_out;
    } table[] = {
        {-1, TUNNEL_ID, MAPPED_VID, 0},                   // the mapped id: its VLAN
        {-1, TUNNEL_ID + 1, -1, TUNNEL_ID + 1},           // an id no VLAN has: the PVID
        {-1, 0, -1, 0},                                   // no metadata: the PVID
        {UNMAPPED_VID, TUNNEL_ID, UNMAPPED_VID, TUNNEL_ID},  // a tagged frame keeps its tag
    };
    for (const auto& c : table) {
        seen_frame s;
        if (!KTEST_EXPECT(pass(t.tport, t.nport, c.vid_in, c.id, &s)))
            continue;
        KTEST_EXPECT(s.vid == c.vid_out);
        KTEST_EXPECT(s.payload_ok);
        KTEST_EXPECT(s.tunnel_id == c.id_out);
    }
    teardown(&t);
}

// Frames leaving through the tunnel port in a mapped VLAN lose the tag for the VLAN's tunnel
// metadata; other VLANs leave as they would through any port.
void vlans_leave_in_their_tunnel()
{
    tunnel_bridge t;
    if (!setup(&t))
        return;
    struct {
        int vid_in;  // on the plain port
        int vid_out;
        u64 id;      // of the metadata on the tunnel port (0: none)
    } table[] = {
        {MAPPED_VID, -1, TUNNEL_ID},
        {UNMAPPED_VID, UNMAPPED_VID, 0},
        {-1, -1, 0},
    };
    for (const auto& c : table) {
        seen_frame s;
        if (!KTEST_EXPECT(pass(t.nport, t.tport, c.vid_in, 0, &s)))
            continue;
        KTEST_EXPECT(s.vid == c.vid_out);
        KTEST_EXPECT(s.payload_ok);
        KTEST_EXPECT(s.tunnel_id == c.id);
        if (c.id)
            KTEST_EXPECT(s.tx_metadata);
    }
    teardown(&t);
}

// Leaving tunnel mode drops the mappings, and so does deleting the VLAN: VLAN 100 then leaves
// tagged and the id chooses nothing; a new mapping of the id is accepted again.
void mappings_go_with_the_mode_and_the_vlan()
{
    tunnel_bridge t;
    if (!setup(&t))
        return;
    seen_frame s;
    KTEST_EXPECT(set_tunnel_mode(t.tport, false) == 0);
    if (KTEST_EXPECT(pass(t.nport, t.tport, MAPPED_VID, 0, &s)))
        KTEST_EXPECT(s.vid == MAPPED_VID && s.tunnel_id == 0);
    KTEST_EXPECT(set_tunnel_mode(t.tport, true) == 0);
    if (KTEST_EXPECT(pass(t.tport, t.nport, -1, TUNNEL_ID, &s)))
        KTEST_EXPECT(s.vid == -1);

    rtnl_lock();
    bridge_port* p = port_of(t.tport);
    KTEST_EXPECT(br_vlan_tunnel_add(p, MAPPED_VID, TUNNEL_ID) == 0);
    KTEST_EXPECT(br_vlan_port_del(p, MAPPED_VID) == 0);
    bool changed;
    KTEST_EXPECT(br_vlan_port_add(p, MAPPED_VID, 0, &changed) == 0);
    rtnl_unlock();
    if (KTEST_EXPECT(pass(t.nport, t.tport, MAPPED_VID, 0, &s)))
        KTEST_EXPECT(s.vid == MAPPED_VID && s.tunnel_id == 0);
    rtnl_lock();
    KTEST_EXPECT(br_vlan_tunnel_add(p, UNMAPPED_VID, TUNNEL_ID) == 0);
    rtnl_unlock();
    if (KTEST_EXPECT(pass(t.tport, t.nport, -1, TUNNEL_ID, &s)))
        KTEST_EXPECT(s.vid == UNMAPPED_VID);
    teardown(&t);
}

}  // namespace

extern const test_case bridge_tunnel_cases[] = {
    {"bridge tunnel ids choose the VLAN", tunnel_ids_choose_the_vlan},
    {"bridge VLANs leave in their tunnel", vlans_leave_in_their_tunnel},
    {"bridge tunnel mappings go with the mode and the VLAN", mappings_go_with_the_mode_and_the_vlan},
};
extern const unsigned bridge_tunnel_case_count = ARRAY_SIZE(bridge_tunnel_cases);

}  // namespace varnu::ktest

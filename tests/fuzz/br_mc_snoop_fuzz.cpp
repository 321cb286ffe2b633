// The bridge's IGMP and MLD snooping input over frames a host behind a port (or the bridge
// device itself) sent. The first input byte picks the EtherType (IPv4 or IPv6), whether the
// frame comes from the port or from the bridge device, the port's fast-leave and
// multicast-to-unicast flags, whether the device vouches for the checksum (so that the
// messages behind it are reached) and how many bytes sit in the buffer's head (the rest in a
// chain member, so every read past the head must pull); the network-layer packet follows.
// Every input gets a fresh bridge record with one port. Whatever the bytes, the input may not
// read outside the buffer, answers 0, -EINVAL or -ENOMEM, leaves the packet's length alone,
// and leaves a database whose entries are of the frame's protocol with their port groups in
// descending port order and each port group on its port's list.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <varnu/bottom_half.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../../net/bridge/br_private.h"
#include "skb_fuzz_common.h"

using namespace varnu;

namespace {

net_device* brdev;
net_device* portdev;

bool set_up()
{
    skbuff_caches_init();
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    workqueue_host_setup();
    timer_wheel_boot_init();
    brdev = alloc_netdev(sizeof(br_bridge), "br0", NAME_ASSIGN_USER, [](net_device*) {});
    portdev = alloc_etherdev(0);
    if (!brdev || !portdev)
        return false;
    brdev->private_flags |= DEV_PRIV_EBRIDGE;
    set_bit(DEV_STATE_START, &brdev->state);  // running: joins and leaves are taken
    return true;
}

bool database_sound(br_bridge* br, u16 proto)
{
    for (br_mc_group* mp : hlist_entries(&br->mdb_list, &br_mc_group::mdb_node)) {
        if (mp->addr.proto != proto || mp->br != br)
            return false;
        const bridge_port* prev = nullptr;
        for (br_port_group* p = mp->ports; p; p = p->next) {
            if (memcmp(&p->addr, &mp->addr, sizeof(mp->addr)) || hlist_unlinked(&p->mglist))
                return false;
            if (prev && reinterpret_cast<uintptr_t>(prev) < reinterpret_cast<uintptr_t>(p->port))
                return false;
            prev = p->port;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    static bool ready = set_up();
    if (!ready)
        abort();
    const u8 control = data[0];
    data++, size--;
    const bool ipv6 = control & 1;
    const bool from_port = !(control & 2);
    u8 packet[2048];
    memcpy(packet, data, size);
    if (!ipv6 && size >= 20 && (packet[0] & 0x0f) >= 5 && size >= size_t(packet[0] & 0x0f) * 4)
        ip_send_check(packet);

    auto* br = static_cast<br_bridge*>(netdev_private(brdev));
    memset(static_cast<void*>(br), 0, sizeof(*br));
    br->dev = brdev;
    list_init(&br->port_list);
    br_mcast_bridge_init(br);
    if (br_mcast_hash_init(br) || br_mcast_counters_init(br))
        abort();
    br_option_set(br, BROPT_MULTICAST_STATS_ENABLED, true);
    auto* port = static_cast<bridge_port*>(kzalloc(sizeof(bridge_port), GFP_KERNEL));
    if (!port)
        abort();
    port->br = br;
    port->dev = portdev;
    port->state = BR_STATE_FORWARDING;
    port->flags = BR_PORT_DEFAULT_FLAGS | (control & 4 ? BR_MULTICAST_FAST_LEAVE : 0) |
                  (control & 8 ? BR_MULTICAST_TO_UNICAST : 0);
    if (br_mcast_port_init(port))
        abort();
    list_push_back(&port->list, &br->port_list);

    const size_t linear = size * (control >> 5) / 7;
    skbuff* skb = fuzz_skb_split(packet, size, linear, 64);
    if (skb) {
        static constexpr u8 host[6] = {0x02, 0, 0, 0, 0, 0x0a};
        u8* eth = skb_push(skb, ETH_HEADER_LEN);
        memset(eth, 0x01, 6);
        memcpy(eth + 6, host, 6);
        put_unaligned_be16(ipv6 ? ETH_TYPE_IPV6 : ETH_TYPE_IPV4, eth + 12);
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HEADER_LEN);
        skb->hdr.proto = cpu_to_be16(ipv6 ? ETH_TYPE_IPV6 : ETH_TYPE_IPV4);
        skb->dev = from_port ? portdev : brdev;
        if (control & 0x10)
            skb->hdr.ip_summed = CSUM_UNNECESSARY;
        memset(skb->control, 0, sizeof(skb->control));
        const unsigned len = skb->len;
        local_bh_disable();
        int r = br_mcast_input(br, from_port ? port : nullptr, skb, 0);
        local_bh_enable();
        if (r != 0 && r != -EINVAL && r != -ENOMEM)
            abort();
        if (skb->len != len)
            abort();
        if (!database_sound(br, ipv6 ? ETH_TYPE_IPV6 : ETH_TYPE_IPV4))
            abort();
        kfree_skb(skb);
    }

    br_mcast_port_fini(port);
    kfree(port);
    br_mcast_bridge_stop(br);
    br_mcast_bridge_flush(br);
    br_mcast_counters_fini(br);
    br_mcast_hash_fini(br);
    rcu_barrier();
    workqueue_host_run_pending();
    return 0;
}

// ARP's receive path over packets a peer sent. The first input byte picks the device type and
// settings (arp_accept, arp_ignore, proxying) and whether the frame was addressed to this
// host; the second how many of the packet's bytes sit in the head (the rest in a chain
// member); the ARP packet follows. Whatever the bytes, the path must not read outside the
// buffer, must free every packet, and may only send well-formed ARP packets of this device:
// an output hook checks each one and takes it off the wire.
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Before the other kernel headers: it names the lookup flag of the trie and of the rules apart.
#include <net/fib_rules4.h>

#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>

#include <net/arp.h>
#include <net/fib_notifier.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/in_route.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/percpu.h>
#include <varnu/skbuff.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "route_socket_fuzz.h"
#include "skb_fuzz_common.h"

using namespace varnu;

namespace {

constexpr u32 ip4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

}  // namespace

namespace {

struct arp_device_kind {
    u16 type;
    u8 addr_len;
    bool ethernet_header;
};
const arp_device_kind kinds[8] = {
    {ARP_HW_ETHER, 6, true},      {ARP_HW_IEEE802, 6, true}, {ARP_HW_FDDI, 6, true}, {ARP_HW_IEEE1394, 16, false},
    {ARP_HW_AX25, 7, false},      {ARP_HW_NETROM, 7, false}, {ARP_HW_DLCI, 2, false}, {ARP_HW_INFINIBAND, 20, false},
};

net_device* dev;
unsigned sent;

// Every packet ARP sends must be a whole ARP packet of the device, request or reply.
unsigned check_output(void*, skbuff* skb, const nf_hook_state*)
{
    unsigned link = dev->header_ops ? 14 : 0;
    unsigned want = arp_packet_len(dev->type, dev->addr_len);
    if (skb->dev != dev || skb->len != link + want || skb_network_header(skb) != skb->data + link)
        abort();
    const u8* p = skb_network_header(skb);
    if (p[4] != dev->addr_len || p[5] != 4 || p[6] != 0 || (p[7] != ARP_OP_REQUEST && p[7] != ARP_OP_REPLY))
        abort();
    sent++;
    kfree_skb(skb);
    return NF_STOLEN;
}
const nf_hook_ops output_check = {
    .hook = check_output,
    .dev = nullptr,
    .priv = nullptr,
    .pf = NFPROTO_ARP,
    .hooknum = NF_ARP_OUT,
    .priority = 0,
};

in_device* in_dev_record;

// The device's address 10.0.0.2/24 through the address code (which adds its routes).
bool add_address()
{
    in_ifaddr* ifa = in_ifaddr_alloc();
    if (!ifa)
        return false;
    ifa->local = ifa->address = ip4(10, 0, 0, 2);
    ifa->prefix_length = 24;
    ifa->mask = inet_prefix_mask(24);
    ifa->broadcast = ifa->local | ~ifa->mask;
    in_device_get(in_dev_record);
    ifa->in_dev = in_dev_record;
    strncpy(ifa->label, dev->name, sizeof(ifa->label) - 1);
    inet_set_address_lifetime(ifa, ADDRESS_LIFETIME_INFINITE, ADDRESS_LIFETIME_INFINITE);
    return inet_address_insert(ifa, nullptr, 0, nullptr) == 0;
}

// 10.0.1.0/24 routed out of the device, for proxying.
bool add_route()
{
    fib_route_config cfg{};
    cfg.dst = ip4(10, 0, 1, 0);
    cfg.dst_len = 24;
    cfg.type = RTN_UNICAST;
    cfg.scope = RT_SCOPE_LINK;
    cfg.protocol = RTPROT_BOOT;
    cfg.table = RT_TABLE_MAIN;
    cfg.oif = dev->ifindex;
    cfg.nlflags = varnu::NLM_F_CREATE;
    cfg.info.netns = &init_net;
    nl_ext_ack ack{};
    fib_table* tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    return tb && fib_trie_route_insert(&init_net, tb, &cfg, &ack) == 0;
}

bool start()
{
    if (!route_fuzz::boot() || net_sysctl_start_up() || arp_init() || devinet_start_up())
        return false;
    if ((!blackhole_netdev && blackhole_netdev_init()) || ipv4_route_start_up() || fib_notifier_start() ||
        fib_rules_start() || fib_start_up())
        return false;
    dev = alloc_etherdev(0);
    if (!dev)
        return false;
    // Every packet is taken off by the output hook before the driver.
    static netdev_driver_ops ops{};
    ops.start_xmit = [](skbuff* skb, net_device*) {
        kfree_skb(skb);
        return DEV_XMIT_SENT;
    };
    dev->ops = &ops;
    static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x10};
    memcpy(dev->dev_addr, mac, 6);
    rtnl_lock();
    bool ok = register_netdevice(dev) == 0 && dev_open(dev, nullptr) == 0;
    in_dev_record = ok ? dev->ip_state : nullptr;
    ok = in_dev_record && in_dev_record->arp_parameters && add_address() && add_route();
    rtnl_unlock();
    rcu_barrier();
    workqueue_host_run_pending();
    return ok && nf_register_net_hook(&init_net, &output_check) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 512)
        return 0;
    static const bool ready = start();
    if (!ready)
        abort();
    u8 control = data[0], split = data[1];
    data += 2, size -= 2;

    const arp_device_kind& k = kinds[control & 7];
    dev->type = k.type;
    dev->addr_len = k.addr_len;
    dev->header_ops = k.ethernet_header ? &eth_header_ops : nullptr;
    memset(dev->broadcast, 0xff, k.addr_len);
    ipv4_conf_values& conf = in_dev_record->conf;
    memcpy(conf.values, init_net.ipv4.conf_default->values, sizeof(conf.values));
    conf.explicit_set = init_net.ipv4.conf_default->explicit_set;
    ipv4_conf_set(&conf, IPV4_CONF_ARP_ACCEPT, (control >> 3) & 1);
    static const int ignore_levels[4] = {0, 1, 2, 8};
    ipv4_conf_set(&conf, IPV4_CONF_ARP_IGNORE, ignore_levels[(control >> 4) & 3]);
    ipv4_conf_set(&conf, IPV4_CONF_PROXY_ARP, (control >> 6) & 1);
    ipv4_conf_set(&conf, IPV4_CONF_FORWARDING, (control >> 6) & 1);
    ipv4_conf_set(&conf, IPV4_CONF_PROXY_ARP_PVLAN, (control >> 6) & 1);

    size_t linear = size * split / 255;
    skbuff* skb = fuzz_skb_split(data, size, linear, 32);
    if (!skb)
        return 0;
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->hdr.proto = cpu_to_be16(ARP_ETHERTYPE);
    skb->hdr.pkttype = (control & 0x80) ? PKT_HOST : PKT_BROADCAST;
    local_bh_disable();
    (void)arp_receive(skb, dev, &arp_packet_handler, dev);
    local_bh_enable();

    // Proxy answers wait on the queue: let them go, then forget what this input taught.
    for (int i = 0; i < 256 && arp_tbl.proxy_queue.qlen; i++) {
        jiffies++;
        local_bh_disable();
        timer_wheel_softirq(nullptr);
        local_bh_enable();
    }
    neigh_ifdown(&arp_tbl, dev);
    return 0;
}

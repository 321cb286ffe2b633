// ARP's receive path over packets a peer sent. The first input byte picks the device type and
// settings (arp_accept, arp_ignore, proxying) and whether the frame was addressed to this
// host; the second how many of the packet's bytes sit in the head (the rest in a chain
// member); the ARP packet follows. Whatever the bytes, the path must not read outside the
// buffer, must free every packet, and may only send well-formed ARP packets of this device:
// an output hook checks each one and takes it off the wire.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>

#include <net/arp.h>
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

#include "../host/arp/ipv4_model.h"
#include "skb_fuzz_common.h"

using namespace varnu;
using varnu::arptest::ip4;
using varnu::arptest::model;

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

in_device in_dev_record;
ipv4_conf_values conf_all;

bool start()
{
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    workqueue_host_setup();
    host::pages_boot(host::ARENA_PAGES, true);
    skbuff_caches_init();
    host::skb_caches_reset(true);
    softirq_boot_init();
    local_irq_enable();
    jiffies = 100000;
    timer_wheel_boot_init();
    if (net_ns_init())
        return false;
    neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
    dev = alloc_etherdev(0);
    if (!dev)
        return false;
    dev->namespace_ = &init_net;
    static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x10};
    memcpy(dev->dev_addr, mac, 6);
    in_dev_record.device = dev;
    atomic_set(&in_dev_record.ref_count, 1);
    in_dev_record.arp_parameters = neigh_parms_alloc(dev, &arp_tbl);
    if (!in_dev_record.arp_parameters)
        return false;
    dev->ip_ptr = &in_dev_record;
    init_net.ipv4.devconf_all = &conf_all;
    model.locals.push_back({dev, ip4(10, 0, 0, 2)});
    model.routes.push_back({ip4(10, 0, 1, 0), dev});
    return nf_register_net_hook(&init_net, &output_check) == 0;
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
    in_dev_record.conf = ipv4_conf_values{};
    ipv4_conf_set(&in_dev_record.conf, IPV4_CONF_ARP_ACCEPT, (control >> 3) & 1);
    static const int ignore_levels[4] = {0, 1, 2, 8};
    ipv4_conf_set(&in_dev_record.conf, IPV4_CONF_ARP_IGNORE, ignore_levels[(control >> 4) & 3]);
    ipv4_conf_set(&in_dev_record.conf, IPV4_CONF_PROXY_ARP, (control >> 6) & 1);
    ipv4_conf_set(&in_dev_record.conf, IPV4_CONF_FORWARDING, (control >> 6) & 1);
    ipv4_conf_set(&in_dev_record.conf, IPV4_CONF_PROXY_ARP_PVLAN, (control >> 6) & 1);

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

// IGMP's receive handler and validator over packets a peer sent. The first input byte picks
// the entry (the handler, or the validator on the whole datagram), the version the device is
// forced to, the packet's link-level type and how many bytes sit in the buffer's head (the
// rest in a chain member, so every read past the head must pull); the IPv4 datagram follows,
// its header checksum mended by the harness. The device has the all-hosts group, an exclude
// group and an include group with sources. Whatever the bytes, neither entry may read outside
// the buffer; the handler consumes the packet and returns 0; the validator answers 0, -EINVAL
// or -ENOMSG, leaves the packet whole, and accepts only a datagram that checks out as IGMP.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>
#include <net/igmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <uapi/varnu/in.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/skbuff.h>
#include <varnu/timer.h>

#include "skb_fuzz_common.h"

using namespace varnu;

namespace {

net_device* dev;
in_device idev;

constexpr u32 ip4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

bool set_up()
{
    skbuff_caches_init();
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    timer_wheel_boot_init();
    dev = alloc_etherdev(0);
    if (!dev)
        return false;
    init_net.ipv4.sysctl_igmp_qrv = 2;
    init_net.ipv4.sysctl_igmp_llm_reports = 1;
    idev.device = dev;
    atomic_set(&idev.ref_count, 1);
    spin_lock_init(&idev.delete_records_lock);
    dev->ip_state = &idev;
    const u32 sources[2] = {ip4(10, 0, 0, 7), ip4(10, 0, 0, 8)};
    const u32 incl = ip4(239, 1, 1, 2);
    rtnl_lock();
    ipv4_mc_device_init(&idev);
    ipv4_mc_device_up(&idev);
    ip_mc_inc_group(&idev, ip4(239, 1, 1, 1));
    __ip_mc_inc_group(&idev, incl, MCAST_INCLUDE);
    int err = ipv4_mc_sources_add(&idev, &incl, MCAST_INCLUDE, 2, sources, 1);
    rtnl_unlock();
    return err == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    static bool ready = set_up();
    if (!ready)
        abort();
    u8 control = data[0];
    data++, size--;
    u8 packet[2048];
    memcpy(packet, data, size);
    if (size >= 20 && (packet[0] & 0x0f) >= 5 && size >= size_t(packet[0] & 0x0f) * 4)
        ip_send_check(packet);
    ipv4_conf_set(&idev.conf, IPV4_CONF_FORCE_IGMP_VERSION, (control >> 1) & 3);
    size_t linear = size * ((control >> 3) & 3) / 3;
    skbuff* skb = fuzz_skb_split(packet, size, linear, 64);
    if (!skb)
        return 0;
    skb->dev = dev;
    skb->hdr.pkttype = (control & 0x20) ? PKT_MULTICAST : PKT_HOST;
    skb_reset_network_header(skb);

    if (control & 1) {
        unsigned len = skb->len;
        int r = ip_mc_check_igmp(skb);
        if (r != 0 && r != -EINVAL && r != -ENOMSG)
            abort();
        if (skb->len != len)
            abort();
        if (r == 0) {
            // Accepted: an IGMP datagram whose header and message check out.
            if (size < 28 || packet[9] != IPPROTO_IGMP)
                abort();
            unsigned hl = (packet[0] & 0x0f) * 4u, total = get_unaligned_be16(packet + 2);
            if (total > size || total < hl + 8 || csum_fold(csum_partial(packet + hl, total - hl, 0)))
                abort();
        }
        kfree_skb(skb);
        return 0;
    }
    // The handler gets what the receive path hands on: data at the transport header.
    if (size < 20 || !pskb_may_pull(skb, 20)) {
        kfree_skb(skb);
        return 0;
    }
    unsigned hl = (skb->data[0] & 0x0f) * 4u;
    if (hl < 20 || !pskb_may_pull(skb, hl)) {
        kfree_skb(skb);
        return 0;
    }
    skb_pull(skb, hl);
    skb_reset_transport_header(skb);
    if (igmp_receive(skb) != 0)
        abort();
    return 0;
}

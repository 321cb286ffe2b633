// ICMP receive over messages a peer sent to this host. The first input byte says how many of
// the message's bytes sit in the head (the rest in a chain member), whether the packet came by
// a broadcast route, and which namespace settings are on; the ICMP message follows (what the
// IPv4 receive path hands on: data at the ICMP header, after a fixed IPv4 header this harness
// puts in front). Whatever the bytes, the handler must not read outside the buffer, must
// consume the packet, and must count the message exactly once.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/route.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

#include "skb_fuzz_common.h"

using namespace varnu;

namespace {

net_device* dev;
ipv4_route local_route;
in_device idev;
ipv4_conf_values conf_all;

bool set_up()
{
    skbuff_caches_init();
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    dev = alloc_etherdev(0);
    if (!dev || icmp_net_init(&init_net))
        return false;
    idev.device = dev;
    dev->ip_ptr = &idev;
    init_net.ipv4.conf_all = &conf_all;
    // Errors quoting ICMP come back to the protocol's own error handler.
    (void)inet_add_protocol(&icmp_protocol, 1);
    local_route.dst.netdev = dev;
    atomic_set(&local_route.dst.refcnt, 1);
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
    u8 control = data[0];
    data++, size--;
    local_route.route_flags = ROUTE_F_LOCAL | ((control & 0x40) ? ROUTE_F_BROADCAST : 0);
    init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = !(control & 0x20);
    init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses = !(control & 0x10);
    init_net.ipv4.sysctl_ip_no_pmtu_disc = control & 0x3;

    // A fixed IPv4 header in the headroom, as the receive path leaves it behind the data.
    u8 packet[20 + 2048];
    static const u8 header[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
    memcpy(packet, header, 20);
    memcpy(packet + 20, data, size);
    put_unaligned_be16(u16(20 + size), packet + 2);
    size_t total = 20 + size;
    size_t linear = 20 + size * ((control >> 2) & 0x3) / 3;
    skbuff* skb = fuzz_skb_split(packet, total, linear, 64);
    if (!skb)
        return 0;
    skb_reset_network_header(skb);
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    skb->dev = dev;
    skb->hdr.pkttype = PKT_HOST;
    skb->dst_ref = reinterpret_cast<unsigned long>(&local_route.dst) | 1;
    memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));

    u64 before = init_net.ipv4.icmp_stats->in_msgs;
    int ret = icmp_receive(skb);
    if ((ret != 0 && ret != 1) || init_net.ipv4.icmp_stats->in_msgs != before + 1)
        abort();
    if (atomic_read(&local_route.dst.refcnt) != 1)
        abort();
    return 0;
}

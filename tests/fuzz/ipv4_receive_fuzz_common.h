// The receiving host of the IPv4 protocol harnesses (ICMP, UDP, TCP): one Ethernet device
// with its IPv4 record, the namespace's settings and ICMP, and a local route whose reference
// count each input must leave as it found it. A packet from 10.0.0.2 to 10.0.0.1 is built
// around the input bytes and handed over as IPv4's local delivery hands it on: data at the
// transport header, the IPv4 header behind it, the route attached.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct fuzz_ipv4_host {
    varnu::net_device* dev = nullptr;
    varnu::ipv4_route local_route{};
    varnu::in_device idev{};
    varnu::ipv4_conf_values conf_all{};
};

// Buffers, per-CPU data, the system workqueues (a hash secret's first draw queues work), the
// device and ICMP; ICMP is registered so that errors quoting ICMP come back to its own error
// handler. False when any of it fails.
inline bool fuzz_ipv4_host_init(fuzz_ipv4_host& host)
{
    using namespace varnu;
    skbuff_caches_init();
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    workqueue_host_setup();
    host.dev = alloc_etherdev(0);
    if (!host.dev || icmp_net_init(&init_net))
        return false;
    host.idev.device = host.dev;
    host.dev->ip_state = &host.idev;
    init_net.ipv4.conf_all = &host.conf_all;
    static_key_initialized = true;
    (void)inet_add_protocol(&icmp_protocol, 1);
    host.local_route.dst.netdev = host.dev;
    host.local_route.route_flags = ROUTE_F_LOCAL;
    atomic_set(&host.local_route.dst.refcnt, 1);
    return true;
}

// Writes a 20-byte IPv4 header of `protocol` from 10.0.0.2 to 10.0.0.1 and the `size` input
// bytes behind it into `packet` (room for 20 + size). The caller may still change the payload;
// `fuzz_ipv4_delivered` then sets the header's checksum.
inline size_t fuzz_ipv4_packet(uint8_t* packet, uint8_t protocol, const uint8_t* data, size_t size)
{
    static const uint8_t header[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
    memcpy(packet, header, 20);
    packet[9] = protocol;
    memcpy(packet + 20, data, size);
    varnu::put_unaligned_be16(uint16_t(20 + size), packet + 2);
    return 20 + size;
}

// The packet as delivered: the header and `split` thirds (0 to 3) of the payload in the head,
// the rest in a chain member, so that every read past the head must pull. Null when an
// allocation fails.
inline varnu::skbuff* fuzz_ipv4_delivered(fuzz_ipv4_host& host, uint8_t* packet, size_t total, unsigned split,
                                          uint8_t pkttype)
{
    using namespace varnu;
    ip_send_check(packet);
    size_t linear = 20 + (total - 20) * split / 3;
    skbuff* skb = fuzz_skb_split(packet, total, linear, 64);
    if (!skb)
        return nullptr;
    skb_reset_network_header(skb);
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    skb->dev = host.dev;
    skb->hdr.pkttype = pkttype;
    skb->dst_ref = reinterpret_cast<unsigned long>(&host.local_route.dst) | 1;
    memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
    return skb;
}

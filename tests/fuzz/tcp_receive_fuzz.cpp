// TCP reception of segments a peer sent, and ICMP errors that quote TCP. The first input byte
// picks the case: bits 0-1 a segment to the listener's port 80, to the established socket's
// 4-tuple (10.0.0.2:4000 to port 81), to a port nobody uses, or an ICMP message (through
// ICMP's own receive, which hands errors to TCP); bits 2-3 how much of the packet sits in the
// head; bit 4 the checksum state (as received, or partial as looped back); bit 5 whether the
// first two words of the TCP header take the case's ports. The bytes follow behind a fixed IPv4
// header from 10.0.0.2 to 10.0.0.1. Whatever the bytes, the packet is consumed, nothing is
// left queued on the control socket and the route's reference count is back where it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers

#include <host_hooks.h>
#include <net/icmp.h>
#include <net/inet_hashtables.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

#include "skb_fuzz_common.h"
#include "../../net/ipv4/tcp_ipv4_internal.h"

#include <uapi/varnu/in_route.h>

using namespace varnu;

namespace {

net_device* dev;
ipv4_route local_route;
in_device idev;
ipv4_conf_values conf_all;
sock* listener;
sock* established;
hlist_nulls_head ehash_heads[64];

constexpr u32 LOCAL = 0x0a000001;
constexpr u32 PEER = 0x0a000002;

sock* tcp_socket(u16 port, int state)
{
    sock* sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &tcp_prot, 1);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    sk->sk_protocol = IPPROTO_TCP;
    sk->sk_type = SOCK_STREAM;
    if (tcp_prot.init(sk))
        return nullptr;
    sk->sk_rcv_saddr = cpu_to_be32(LOCAL);
    inet_sk(sk)->saddr = cpu_to_be32(LOCAL);
    sk->sk_num = port;
    inet_sk(sk)->source_port = cpu_to_be16(port);
    sk->sk_state = u8(state);
    return sk;
}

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
    static_key_initialized = true;

    // Small empty tables: every established chain ends in its own marker.
    for (u32 i = 0; i < 64; i++)
        hlist_nulls_init(&ehash_heads[i], i);
    tcp_hashinfo.ehash = ehash_heads;
    tcp_hashinfo.ehash_mask = 63;
    inet_hashinfo_init(&tcp_hashinfo);
    if (proto_register(&tcp_prot, 1))
        return false;
    tcp_net_defaults_init(&init_net);
    // The namespace's control socket, made as the control-socket helper makes it.
    sock* ctl = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &raw_prot, 1);
    if (!ctl)
        return false;
    sock_init_data(nullptr, ctl);
    ctl->sk_protocol = IPPROTO_TCP;
    ctl->sk_type = SOCK_RAW;
    ctl->sk_allocation = GFP_ATOMIC;
    inet_sk(ctl)->unicast_ttl = -1;
    inet_sk(ctl)->pmtu_mode = IP_PMTUDISC_DO;
    init_net.ipv4.tcp_ctl_sk = ctl;
    (void)inet_add_protocol(&icmp_protocol, 1);
    (void)inet_add_protocol(&tcp_inet_protocol, IPPROTO_TCP);

    listener = tcp_socket(80, TCP_ST_LISTEN);
    established = tcp_socket(81, TCP_ST_ESTABLISHED);
    if (!listener || !established)
        return false;
    listener->sk_max_ack_backlog = 4;
    (void)__inet_hash(listener, nullptr);
    established->sk_daddr = cpu_to_be32(PEER);
    established->sk_dport = cpu_to_be16(4000);
    (void)inet_ehash_nolisten(established, nullptr);

    local_route.dst.netdev = dev;
    local_route.route_type = RTN_LOCAL;
    local_route.route_flags = ROUTE_F_LOCAL;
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
    unsigned kind = control & 3;

    u8 packet[20 + 2048];
    static const u8 header[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
    memcpy(packet, header, 20);
    packet[9] = kind == 3 ? 1 : IPPROTO_TCP;
    memcpy(packet + 20, data, size);
    if (kind != 3 && (control & 0x20) && size >= 4) {
        static const u16 dports[3] = {80, 81, 9};
        put_unaligned_be16(4000, packet + 20);
        put_unaligned_be16(dports[kind], packet + 22);
    }
    put_unaligned_be16(u16(20 + size), packet + 2);
    ip_send_check(packet);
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
    skb->hdr.iif = 0;
    if (control & 0x10)
        skb->hdr.ip_summed = CSUM_PARTIAL;
    skb->dst_ref = reinterpret_cast<unsigned long>(&local_route.dst) | 1;
    memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));

    rcu_read_lock();
    int ret = kind == 3 ? icmp_receive(skb) : tcp_v4_receive(skb);
    rcu_read_unlock();
    if (ret != 0 && !(kind == 3 && ret == 1))
        abort();
    sock* ctl = init_net.ipv4.tcp_ctl_sk;
    if (ctl && !skb_list_empty(&ctl->sk_write_queue))
        abort();  // a reply left half built
    if (atomic_read(&local_route.dst.refcnt) != 1)
        abort();
    return 0;
}

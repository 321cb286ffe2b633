// UDP and UDP-Lite reception of datagrams a peer sent, and ICMP errors that quote UDP. The
// first input byte picks the case: bits 0-1 UDP by a local route, UDP by a broadcast route,
// UDP-Lite, or an ICMP message (through ICMP's own receive, which hands errors to UDP); bits
// 2-3 how much of the packet sits in the head; bit 4 a small receive buffer. The transport
// bytes follow, behind a fixed IPv4 header from 10.0.0.2 to 10.0.0.1. Sockets wait on ports
// 53 (wildcard) and 54 (connected to 10.0.0.2:9); whatever the bytes, the packet is consumed,
// the sockets' queues read back empty and their charge returns (but a page each).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers

#include <host_hooks.h>
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/snmp.h>
#include <varnu/etherdevice.h>
#include <varnu/iov_iter.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

#include "skb_fuzz_common.h"

using namespace varnu;

namespace {

net_device* dev;
ipv4_route local_route;
in_device idev;
ipv4_conf_values conf_all;
sock* socks[3];

sock* bound(proto* prot, int protocol, u16 port, u32 peer, u16 peer_port)
{
    sock* sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, prot, 1);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    sk->sk_protocol = u8(protocol);
    prot->init(sk);
    if (prot->get_port(sk, port))
        return nullptr;
    inet_sk(sk)->source_port = cpu_to_be16(port);
    if (peer) {
        sk->sk_daddr = peer;
        sk->sk_dport = cpu_to_be16(peer_port);
        sk->sk_state = TCP_ESTABLISHED;
    }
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
    if (udp_table_init(&udp_table, 256, "UDP") || udp_table_init(&udplite_table, 256, "UDP-Lite"))
        return false;
    udp_net_mem_defaults_init(&init_net);
    sysctl_udp_mem[0] = sysctl_udp_mem[1] = sysctl_udp_mem[2] = 1 << 20;
    (void)inet_add_protocol(&icmp_protocol, 1);
    (void)inet_add_protocol(&udp_protocol, IPPROTO_UDP);
    (void)inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE);
    socks[0] = bound(&udp_prot, IPPROTO_UDP, 53, 0, 0);
    socks[1] = bound(&udp_prot, IPPROTO_UDP, 54, cpu_to_be32(0x0a000002), 9);
    socks[2] = bound(&udplite_prot, IPPROTO_UDPLITE, 53, 0, 0);
    local_route.dst.netdev = dev;
    atomic_set(&local_route.dst.refcnt, 1);
    return socks[0] && socks[1] && socks[2];
}

// Reads everything queued; true when the socket ends with nothing charged.
bool drain(sock* sk)
{
    u8 buf[2048];
    for (int i = 0; i < 64; i++) {
        kernel_vec v{buf, sizeof(buf)};
        msg_header m{};
        sockaddr_in from{};
        m.msg_name = &from;
        m.msg_namelen = sizeof(from);
        iov_iter_kvec(&m.msg_iter, ITER_DIR_IN, &v, 1, sizeof(buf));
        int len = 0;
        int ret = udp_receive_message(sk, &m, i & 1 ? 7 : sizeof(buf), 1, i & 2 ? MSG_PEEK : 0, &len);
        if (ret == -EAGAIN)
            break;
        if (ret < 0 && ret != -EAGAIN)
            return false;
    }
    return sk_rmem_alloc_get(sk) == 0 && sk->sk_receive_queue.qlen == 0 && udp_sk(sk)->read_queue.qlen == 0;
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
    for (sock* sk : socks)
        sk->sk_rcvbuf = (control & 0x10) ? 256 : 65536;
    local_route.route_flags = ROUTE_F_LOCAL | (kind == 1 ? ROUTE_F_BROADCAST : 0);

    u8 protocol = kind == 2 ? IPPROTO_UDPLITE : kind == 3 ? 1 : IPPROTO_UDP;
    u8 packet[20 + 2048];
    static const u8 header[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
    memcpy(packet, header, 20);
    packet[9] = protocol;
    memcpy(packet + 20, data, size);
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
    skb->hdr.pkttype = kind == 1 ? PKT_BROADCAST : PKT_HOST;
    skb->dst_ref = reinterpret_cast<unsigned long>(&local_route.dst) | 1;
    memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));

    rcu_read_lock();
    int ret = kind == 3 ? icmp_receive(skb) : kind == 2 ? udplite_input(skb) : udp_v4_input(skb);
    rcu_read_unlock();
    if (ret != 0 && !(kind == 3 && ret == 1))
        abort();
    for (sock* sk : socks) {
        sk->sk_err = 0;  // an ICMP error's mark; the read would report it first
        if (!drain(sk))
            abort();
    }
    // Each socket may keep one page of its charge for the next datagram.
    if (atomic_read(&local_route.dst.refcnt) != 1 || atomic_read(&udp_memory_allocated) > 3)
        abort();
    return 0;
}

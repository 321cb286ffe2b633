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

#include <net/snmp.h>
#include <varnu/iov_iter.h>

#include "ipv4_receive_fuzz_common.h"

using namespace varnu;

namespace {

fuzz_ipv4_host here;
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
    if (!fuzz_ipv4_host_init(here))
        return false;
    if (udp_table_init(&udp_table, 256, "UDP") || udp_table_init(&udplite_table, 256, "UDP-Lite"))
        return false;
    udp_net_mem_defaults_init(&init_net);
    sysctl_udp_mem[0] = sysctl_udp_mem[1] = sysctl_udp_mem[2] = 1 << 20;
    (void)inet_add_protocol(&udp_protocol, IPPROTO_UDP);
    (void)inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE);
    socks[0] = bound(&udp_prot, IPPROTO_UDP, 53, 0, 0);
    socks[1] = bound(&udp_prot, IPPROTO_UDP, 54, cpu_to_be32(0x0a000002), 9);
    socks[2] = bound(&udplite_prot, IPPROTO_UDPLITE, 53, 0, 0);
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
    here.local_route.route_flags = ROUTE_F_LOCAL | (kind == 1 ? ROUTE_F_BROADCAST : 0);

    u8 protocol = kind == 2 ? IPPROTO_UDPLITE : kind == 3 ? 1 : IPPROTO_UDP;
    u8 packet[20 + 2048];
    size_t total = fuzz_ipv4_packet(packet, protocol, data, size);
    u8 pkttype = kind == 1 ? PKT_BROADCAST : PKT_HOST;
    skbuff* skb = fuzz_ipv4_delivered(here, packet, total, (control >> 2) & 0x3, pkttype);
    if (!skb)
        return 0;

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
    if (atomic_read(&here.local_route.dst.refcnt) != 1 || atomic_read(&udp_memory_allocated) > 3)
        abort();
    return 0;
}

// TCP reception of segments a peer sent, and ICMP errors that quote TCP. The first input byte
// picks the case: bits 0-1 a segment to the listener's port 80, to the established socket's
// 4-tuple (10.0.0.2:4000 to port 81), to a port nobody uses, or an ICMP message (through
// ICMP's own receive, which hands errors to TCP); bits 2-3 how much of the packet sits in the
// head; bit 4 the checksum state (as received, or partial as looped back); bit 5 whether the
// first two words of the TCP header take the case's ports. The bytes follow behind a fixed IPv4
// header from 10.0.0.2 to 10.0.0.1. Whatever the bytes, the packet is consumed, nothing is
// left queued on the control socket, and the route's reference count is back where it was
// but for the one the established socket takes when it keeps the route its segments came by.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers

#include <net/inet_hashtables.h>
#include <net/raw.h>
#include <net/snmp.h>
#include <net/tcp.h>

#include "ipv4_receive_fuzz_common.h"
#include "../../net/ipv4/tcp_ipv4_internal.h"

#include <uapi/varnu/in_route.h>

using namespace varnu;

namespace {

fuzz_ipv4_host here;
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
    if (!fuzz_ipv4_host_init(here))
        return false;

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

    here.local_route.route_type = RTN_LOCAL;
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
    size_t total = fuzz_ipv4_packet(packet, kind == 3 ? 1 : IPPROTO_TCP, data, size);
    if (kind != 3 && (control & 0x20) && size >= 4) {
        static const u16 dports[3] = {80, 81, 9};
        put_unaligned_be16(4000, packet + 20);
        put_unaligned_be16(dports[kind], packet + 22);
    }
    skbuff* skb = fuzz_ipv4_delivered(here, packet, total, (control >> 2) & 0x3, PKT_HOST);
    if (!skb)
        return 0;
    if (control & 0x10)
        skb->hdr.ip_summed = CSUM_PARTIAL;

    rcu_read_lock();
    int ret = kind == 3 ? icmp_receive(skb) : tcp_v4_receive(skb);
    rcu_read_unlock();
    workqueue_host_run_pending();
    if (ret != 0 && !(kind == 3 && ret == 1))
        abort();
    sock* ctl = init_net.ipv4.tcp_ctl_sk;
    if (ctl && !skb_list_empty(&ctl->sk_write_queue))
        abort();  // a reply left half built
    // The established socket may keep the route its segments came by, with a reference.
    int cached = established->sk_rx_dst == &here.local_route.dst;
    if (atomic_read(&here.local_route.dst.refcnt) != 1 + cached)
        abort();
    return 0;
}

// Raw and ping socket delivery over packets a peer sent to this host. The first input byte
// sets the raw ICMP socket's filter (its bits spread over the 32 types) and how many of the
// packet's bytes sit in the head; the second is the protocol a second raw socket is bound to;
// the rest is the IPv4 packet as local delivery hands it over (data at the transport header).
// Whatever the bytes, delivery must not read outside the buffer, must leave the packet the
// caller's, must queue at most one copy per socket, and a ping socket must take an echo reply
// only when the reply carries its identifier.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/ping.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/sock.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

#include "skb_fuzz_common.h"

using namespace varnu;

namespace {

constexpr u16 PING_IDENT = 0x1234;
net_device* dev;
ipv4_route local_route;
sock* raw_icmp;
sock* raw_other;
sock* pinger;

sock* open_sock(proto* prot, u8 protocol)
{
    sock* sk = sk_alloc(&init_net, 2, GFP_KERNEL, prot, 1);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    sk->sk_protocol = protocol;
    return sk;
}

bool set_up()
{
    skbuff_caches_init();
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    raw_start_up();
    ping_start_up();
    dev = alloc_etherdev(0);
    if (!dev)
        return false;
    local_route.dst.netdev = dev;
    atomic_set(&local_route.dst.refcnt, 1);
    local_route.route_flags = ROUTE_F_LOCAL;
    raw_icmp = open_sock(&raw_prot, 1);
    raw_other = open_sock(&raw_prot, 17);
    // The ping socket's permission check belongs to the family; the socket is made directly.
    pinger = open_sock(&ping_prot, 1);
    if (!raw_icmp || !raw_other || !pinger)
        return false;
    raw_icmp->sk_num = 1;
    if (raw_hash_sk(raw_icmp) || raw_hash_sk(raw_other) || ping_get_port(pinger, PING_IDENT))
        return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 + 20 || size > 2048)
        return 0;
    static bool ready = set_up();
    if (!ready)
        abort();
    u8 control = data[0];
    raw_sk(raw_icmp)->icmp_filter = (u32(control) * 0x01010101u) & 0x7fffffffu;
    raw_unhash_sk(raw_other);
    raw_other->sk_num = data[1];
    (void)raw_hash_sk(raw_other);
    data += 2, size -= 2;

    // The header's length field and protocol come from the input; only a sane header length
    // reaches local delivery, as the receive path checks it.
    unsigned ihl = (data[0] & 0xf) * 4u;
    if (ihl < 20 || ihl > size)
        return 0;
    size_t linear = ihl + (size - ihl) * (control & 0x3) / 3;
    skbuff* skb = fuzz_skb_split(data, size, linear, 64);
    if (!skb)
        return 0;
    skb_reset_network_header(skb);
    skb_pull(skb, ihl);
    skb_reset_transport_header(skb);
    skb->dev = dev;
    skb->hdr.iif = dev->ifindex;
    skb->hdr.proto = cpu_to_be16(0x0800);
    skb->hdr.pkttype = PKT_HOST;
    skb->dst_ref = reinterpret_cast<unsigned long>(&local_route.dst) | 1;
    memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
    int protocol = data[9];

    int matched = raw_deliver_local(skb, protocol);
    if (matched != 0 && matched != 1)
        abort();
    if (raw_icmp->sk_receive_queue.qlen > 1 || raw_other->sk_receive_queue.qlen > 1)
        abort();
    // An echo reply goes to the ping socket only when it carries its identifier.
    u8 icmph[8];
    if (protocol == 1 && pskb_may_pull(skb, 8)) {
        memcpy(icmph, skb->data, 8);
        if (icmph[0] == 0) {
            skb_pull(skb, 8);
            bool queued = ping_rcv(skb);
            if (queued != (get_unaligned_be16(icmph + 4) == PING_IDENT))
                abort();
            skb_push(skb, 8);
        }
    }
    if (atomic_read(&skb->refs) != 1)
        abort();
    kfree_skb(skb);
    skb_queue_purge(&raw_icmp->sk_receive_queue);
    skb_queue_purge(&raw_other->sk_receive_queue);
    skb_queue_purge(&pinger->sk_receive_queue);
    // The queued copies held the route; with them gone only the route's own reference is left.
    if (atomic_read(&local_route.dst.refcnt) != 1)
        abort();
    return 0;
}

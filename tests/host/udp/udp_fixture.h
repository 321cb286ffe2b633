// UDP sockets over the output-path fixture's device (10.0.0.1/24, real forwarding table, ICMP
// captured at the neighbour): the UDP and UDP-Lite tables made once a run, the protocol
// handlers installed for each case, sockets made as the family makes them, packets built
// and fed to the real IPv4 receive path, and a reader over udp_receive_message.
#pragma once

// First: the IPv4 socket header's constants before the protocol-number header's macros.
#include <net/udp.h>

#include "../ipout/ipout_fixture.h"

#include <net/snmp.h>
#include <uapi/varnu/ioctls.h>
#include <varnu/iov_iter.h>
#include <varnu/jump_label.h>

#include <string>
#include <vector>

namespace udptest {

using namespace varnu;
using ipouttest::addr;
using ipouttest::bytes;

constexpr u32 LOCAL = addr(10, 0, 0, 1);
constexpr u32 PEER = addr(10, 0, 0, 2);
constexpr u32 BCAST = addr(10, 0, 0, 255);

// A UDP (or UDP-Lite) header and payload; `check` 0xffffffff: computed for the addresses.
inline bytes udp_datagram(u32 saddr, u32 daddr, u16 sport, u16 dport, const bytes& payload, u8 protocol = 17,
                          u32 check = 0xffffffff, int length_field = -1, int coverage = -1)
{
    bytes d(8 + payload.size());
    put_unaligned_be16(sport, &d[0]);
    put_unaligned_be16(dport, &d[2]);
    unsigned len = length_field >= 0 ? unsigned(length_field) : unsigned(d.size());
    put_unaligned_be16(u16(len), &d[4]);
    if (!payload.empty())
        memcpy(&d[8], payload.data(), payload.size());
    if (check == 0xffffffff) {
        size_t covered = coverage >= 0 ? size_t(coverage) : d.size();
        u32 sum = csum_partial(d.data(), covered, 0);
        u16 c = csum_fold(udp_pseudo_sum(saddr, daddr, u32(d.size()), protocol, sum));
        check = c ? c : 0xffff;
    }
    put_unaligned_be16(u16(check), &d[6]);
    return d;
}

inline bytes payload_of(size_t n, u8 seed = 1)
{
    bytes p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = u8(seed + i * 7);
    return p;
}

struct UdpTest : ipouttest::Fixture {
    std::vector<sock*> socks;
    bool had_key_init = false;

    void SetUp() override
    {
        Fixture::SetUp();
        long before = host::alloc_live;
        static bool tables = [] {
            return udp_table_init(&udp_table, 256, "UDP") == 0 && udp_table_init(&udplite_table, 256, "UDP-Lite") == 0 &&
                   proto_register(&udp_prot, 1) == 0 && proto_register(&udplite_prot, 1) == 0;
        }();
        ASSERT_TRUE(tables);
        live_before += host::alloc_live - before;
        for (u32 i = 0; i <= udp_table.mask; i++) {
            ASSERT_EQ(udp_table.port_slots[i].count, 0) << "a socket of an earlier case is still bound";
            ASSERT_EQ(udplite_table.port_slots[i].count, 0);
        }
        ASSERT_EQ(inet_add_protocol(&udp_protocol, IPPROTO_UDP), 0);
        ASSERT_EQ(inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE), 0);
        init_net.ipv4.sysctl_ip_local_port_range[0] = 32768;
        init_net.ipv4.sysctl_ip_local_port_range[1] = 60999;
        udp_net_mem_defaults_init(&init_net);
        sysctl_udp_mem[0] = sysctl_udp_mem[1] = sysctl_udp_mem[2] = 1 << 20;
        memset(init_net.ipv4.udp_counters, 0, sizeof(init_net.ipv4.udp_counters));
        memset(init_net.ipv4.udplite_counters, 0, sizeof(init_net.ipv4.udplite_counters));
        had_key_init = static_key_initialized;
        static_key_initialized = true;
    }

    void TearDown() override
    {
        for (sock* sk : socks)
            sk_common_release(sk);
        socks.clear();
        rcu_barrier();
        EXPECT_EQ(static_key_count(&udp_encap_needed), 0) << "the switch stays raised";
        EXPECT_EQ(atomic_read(&udp_memory_allocated), 0) << "receive memory was not returned";
        EXPECT_EQ(inet_del_protocol(&udp_protocol, IPPROTO_UDP), 0);
        EXPECT_EQ(inet_del_protocol(&udplite_protocol, IPPROTO_UDPLITE), 0);
        static_key_initialized = had_key_init;
        Fixture::TearDown();
    }

    // A socket as the family's create leaves it; closed at the case's end.
    sock* make(bool lite = false)
    {
        proto* prot = lite ? &udplite_prot : &udp_prot;
        sock* sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, prot, 1);
        EXPECT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_type = SOCK_DGRAM;
        sk->sk_protocol = lite ? IPPROTO_UDPLITE : IPPROTO_UDP;
        EXPECT_EQ(prot->init(sk), 0);
        socks.push_back(sk);
        return sk;
    }
    void close(sock* sk)
    {
        for (auto it = socks.begin(); it != socks.end(); ++it)
            if (*it == sk) {
                socks.erase(it);
                break;
            }
        sk_common_release(sk);
    }
    // Binds as the family does: the address, then the port through the protocol; 0 or 1.
    static int bind(sock* sk, u32 address, u16 port)
    {
        sk->sk_rcv_saddr = address;
        inet_sk(sk)->saddr = address;
        int r = sk->sk_prot->get_port(sk, port);
        if (r == 0)
            inet_sk(sk)->source_port = cpu_to_be16(sk->sk_num);
        return r;
    }
    static void connect_to(sock* sk, u32 peer, u16 port)
    {
        sk->sk_daddr = peer;
        sk->sk_dport = cpu_to_be16(port);
        sk->sk_state = TCP_ESTABLISHED;
    }

    // A datagram from the wire through the real receive path. A nonzero control_fill fills the
    // buffer's control area first, as the layers a buffer went through may leave it.
    u8 control_fill = 0;
    void receive(const bytes& transport, u32 saddr = PEER, u32 daddr = LOCAL, u8 protocol = 17)
    {
        bytes packet = ipouttest::ipv4_packet(saddr, daddr, protocol, 64, false, transport);
        skbuff* skb = buffer_of(packet, 64);
        if (control_fill)
            memset(skb->control, control_fill, sizeof(skb->control));
        skb->dev = dev;
        skb->hdr.pkttype = daddr == BCAST ? PKT_BROADCAST : PKT_HOST;
        skb->hdr.proto = cpu_to_be16(0x0800);
        skb_reset_network_header(skb);
        rcu_read_lock();
        (void)ip_receive_packet(skb, dev, nullptr, dev);
        rcu_read_unlock();
    }
    void receive_udp(u16 sport, u16 dport, const bytes& payload, u32 saddr = PEER, u32 daddr = LOCAL)
    {
        receive(udp_datagram(saddr, daddr, sport, dport, payload), saddr, daddr);
    }

    // One read: the result, the bytes, the flags and the source.
    struct read_result {
        int ret = 0;
        bytes data;
        unsigned flags = 0;
        sockaddr_in from{};
        int from_len = 0;
        bytes control;  // the control messages written, when room for them was given
    };
    static read_result read(sock* sk, size_t room, int flags = 0, size_t control_room = 0)
    {
        read_result r;
        r.data.assign(room, 0);
        kernel_vec v{r.data.data(), room};
        msg_header m{};
        m.msg_name = &r.from;
        m.msg_namelen = sizeof(r.from);
        r.control.assign(control_room, 0);
        m.msg_control = control_room ? r.control.data() : nullptr;
        m.msg_controllen = control_room;
        iov_iter_kvec(&m.msg_iter, ITER_DIR_IN, &v, 1, room);
        r.ret = udp_receive_message(sk, &m, room, 1, flags, &r.from_len);
        r.flags = m.msg_flags;
        r.data.resize(r.ret > 0 ? std::min(size_t(r.ret), room) : 0);
        r.control.resize(control_room - m.msg_controllen);
        return r;
    }
    static int queued(sock* sk) { return int(sk->sk_receive_queue.qlen + udp_sk(sk)->read_queue.qlen); }

    static u32 udp_stat(udp_counter c, bool lite = false) { return udp_counter_read(&init_net, lite, c); }
};

}  // namespace udptest

// Packet sockets on the running e500, over simeth between two namespaces: a raw socket on one
// end sends, raw and cooked sockets on the other read the frame whole and from its network
// header with the link-layer address of their own end, a socket of the initial namespace
// sees nothing of either; a round-robin fanout group on the far end deals frames in turn; a
// format-2 receive ring gets its block handed over by the retire timer.
#include "../ktest.h"

#include <net/net_namespace.h>
#include <uapi/varnu/clone.h>
#include <uapi/varnu/if_packet.h>
#include <uapi/varnu/socket.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/iov_iter.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/net.h>
#include <varnu/netdev_path.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/user_namespace.h>

#include "../../../net/packet/internal.h"
#include "simeth.h"

namespace varnu::ktest {

namespace {

constexpr u16 TEST_TYPE = 0x88b5;

socket* packet_socket(net_namespace* n, int type, u16 proto, net_device* dev)
{
    socket* so = nullptr;
    if (sock_create_kern(n, AF_PACKET, type, cpu_to_be16(proto), &so))
        return nullptr;
    if (dev) {
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = cpu_to_be16(proto);
        ll.sll_ifindex = dev->ifindex;
        if (kernel_bind(so, reinterpret_cast<sockaddr*>(&ll), sizeof(ll))) {
            sock_release(so);
            return nullptr;
        }
    }
    return so;
}

int send_frame(socket* so, net_device* from, net_device* to, u8 seed)
{
    u8 f[14 + 46];
    memcpy(f, to->dev_addr, 6);
    memcpy(f + 6, from->dev_addr, 6);
    f[12] = TEST_TYPE >> 8;
    f[13] = TEST_TYPE & 0xff;
    for (unsigned i = 0; i < 46; i++)
        f[14 + i] = u8(seed + i);
    msg_header m{};
    kernel_vec v = {f, sizeof(f)};
    return kernel_sendmsg(so, &m, &v, 1, sizeof(f));
}

// One frame, waiting (yielding) a bounded while for it: its length, or a negative error.
int recv_frame(socket* so, u8* buf, size_t room, sockaddr_ll* from)
{
    for (int i = 0; i < 2000; i++) {
        alignas(8) u8 name[SOCKADDR_STORAGE_SIZE] = {};
        msg_header m{};
        m.msg_name = name;
        kernel_vec v = {buf, room};
        int n = kernel_recvmsg(so, &m, &v, 1, room, MSG_DONTWAIT);
        if (n != -EAGAIN) {
            if (from)
                memcpy(from, name, sizeof(*from));
            return n;
        }
        schedule();
    }
    return -EAGAIN;
}

int drain(socket* so)
{
    u8 buf[128];
    int n = 0;
    while (recv_frame(so, buf, sizeof(buf), nullptr) > 0)
        n++;
    return n;
}

struct two_ends {
    net_namespace* na = nullptr;
    net_namespace* nb = nullptr;
    simeth_pair pair{};
    bool ok = false;

    two_ends()
    {
        na = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
        nb = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
        if (IS_ERR(na) || IS_ERR(nb))
            return;
        ok = simeth_create(&pair, na, nb, 16) == 0;
    }
    ~two_ends()
    {
        if (ok)
            simeth_destroy(&pair);
        if (!IS_ERR_OR_NULL(na))
            put_net(na);
        if (!IS_ERR_OR_NULL(nb))
            put_net(nb);
    }
};

void raw_and_cooked_between_namespaces()
{
    two_ends w;
    if (!KTEST_EXPECT(w.ok))
        return;
    socket* tx = packet_socket(w.na, SOCK_RAW, 0, w.pair.a);
    socket* raw = packet_socket(w.nb, SOCK_RAW, TEST_TYPE, w.pair.b);
    socket* cooked = packet_socket(w.nb, SOCK_DGRAM, TEST_TYPE, nullptr);
    socket* elsewhere = packet_socket(&init_net, SOCK_RAW, ETH_TYPE_ALL, nullptr);
    if (KTEST_EXPECT(tx && raw && cooked && elsewhere)) {
        KTEST_EXPECT(send_frame(tx, w.pair.a, w.pair.b, 5) == 60);
        u8 buf[256];
        sockaddr_ll from{};
        KTEST_EXPECT(recv_frame(raw, buf, sizeof(buf), &from) == 60);
        KTEST_EXPECT(buf[12] == 0x88 && buf[14] == 5);
        KTEST_EXPECT(from.sll_ifindex == w.pair.b->ifindex && from.sll_pkttype == PKT_TYPE_HOST);
        KTEST_EXPECT(from.sll_halen == 6 && !memcmp(from.sll_addr, w.pair.a->dev_addr, 6));
        KTEST_EXPECT(recv_frame(cooked, buf, sizeof(buf), nullptr) == 46);
        KTEST_EXPECT(buf[0] == 5);
        // The initial namespace's tap sees neither the sending nor the receiving end.
        alignas(8) u8 name[SOCKADDR_STORAGE_SIZE];
        msg_header m{};
        m.msg_name = name;
        kernel_vec v = {buf, sizeof(buf)};
        KTEST_EXPECT(kernel_recvmsg(elsewhere, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) == -EAGAIN);
    }
    for (socket* so : {tx, raw, cooked, elsewhere})
        if (so)
            sock_release(so);
}

void fanout_deals_in_turn()
{
    two_ends w;
    if (!KTEST_EXPECT(w.ok))
        return;
    socket* tx = packet_socket(w.na, SOCK_RAW, 0, w.pair.a);
    socket* m[2] = {packet_socket(w.nb, SOCK_RAW, TEST_TYPE, w.pair.b),
                    packet_socket(w.nb, SOCK_RAW, TEST_TYPE, w.pair.b)};
    if (KTEST_EXPECT(tx && m[0] && m[1])) {
        int v = 7 | (PKT_GROUP_LB << 16);
        for (socket* s : m)
            KTEST_EXPECT(kernel_setsockopt(s, SOL_PACKET, PKTOPT_GROUP, reinterpret_cast<char*>(&v), 4) == 0);
        for (int i = 0; i < 10; i++)
            KTEST_EXPECT(send_frame(tx, w.pair.a, w.pair.b, u8(i)) == 60);
        for (int i = 0; i < 200; i++)
            schedule();
        KTEST_EXPECT(drain(m[0]) == 5);
        KTEST_EXPECT(drain(m[1]) == 5);
    }
    for (socket* so : {tx, m[0], m[1]})
        if (so)
            sock_release(so);
}

void ring_block_handed_over_by_timer()
{
    two_ends w;
    if (!KTEST_EXPECT(w.ok))
        return;
    socket* tx = packet_socket(w.na, SOCK_RAW, 0, w.pair.a);
    socket* rx = packet_socket(w.nb, SOCK_DGRAM, TEST_TYPE, w.pair.b);
    if (KTEST_EXPECT(tx && rx)) {
        int version = PKT_RING_V2;
        KTEST_EXPECT(kernel_setsockopt(rx, SOL_PACKET, PKTOPT_RING_FORMAT, reinterpret_cast<char*>(&version), 4) == 0);
        pkt_ring_req_v2 req = {4096, 2, 4096, 2, 5, 0, 0};
        KTEST_EXPECT(kernel_setsockopt(rx, SOL_PACKET, PKTOPT_RECV_RING, reinterpret_cast<char*>(&req), sizeof(req)) == 0);
        pkt_sock* po = pkt_sk(rx->sk);
        auto* bd = reinterpret_cast<volatile pkt_block_desc*>(po->rx_ring.block_vec[0]);
        KTEST_EXPECT(send_frame(tx, w.pair.a, w.pair.b, 9) == 60);
        // The block's time-out is 5 ms: it is handed over within a few ticks.
        for (int i = 0; i < 100 && !(bd->block_status & FRAME_USER); i++)
            msleep(10);
        KTEST_EXPECT(bd->block_status == (FRAME_USER | FRAME_BLOCK_TIMEOUT));
        KTEST_EXPECT(bd->num_pkts == 1 && bd->seq_num == 1);
        auto* h = reinterpret_cast<pkt_frame_hdr_v2*>(po->rx_ring.block_vec[0] + bd->offset_to_first_pkt);
        KTEST_EXPECT(h->len == 46 && h->snaplen == 46 && h->next_offset == 0);
        KTEST_EXPECT(reinterpret_cast<u8*>(h)[h->mac] == 9);
    }
    for (socket* so : {tx, rx})
        if (so)
            sock_release(so);
}

}  // namespace

extern const test_case packet_cases[] = {
    {"packet raw and cooked between namespaces", raw_and_cooked_between_namespaces},
    {"packet fanout round robin", fanout_deals_in_turn},
    {"packet ring block retired by its timer", ring_block_handed_over_by_timer},
};
extern const unsigned packet_case_count = ARRAY_SIZE(packet_cases);

}  // namespace varnu::ktest

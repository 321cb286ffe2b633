// IPsec registries, header parsing and the reinjection queue on the running e500: a key
// manager registered from "module" code answers acquires and hears expiries, its removal waits
// for the real grace period, a transform type takes and leaves its slot in a family record,
// SPIs and sequences come out of the headers in network order on the big-endian core, and
// packets queued for reinjection are finished from the tasklet in soft-interrupt context.
// The input checks on the delivery paths: an ICMP error that came back through a tunnel is
// judged by the packet it quotes, and a UDP socket's own policy (set with the socket option,
// compiled by the test key manager) refuses datagrams in clear on loopback.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/ipv4_net_state.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/hardirq.h>
#include <varnu/net.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/socket.h>

#include "../ktest.h"
#include "xfrm_null.h"

namespace varnu::ktest {

namespace {

// A family number no address family of this system uses: the suite's own record lives there.
constexpr u8 SUITE_FAMILY = 40;

void key_manager_answers_and_leaves()
{
    xfrm_null_km_register();
    xfrm_state x{};
    x.net = &init_net;
    KTEST_EXPECT(km_query(&x, nullptr, nullptr) == 0);
    KTEST_EXPECT(xfrm_null_km.acquires == 1);
    KTEST_EXPECT(km_is_alive(&init_net));
    km_state_expired(&x, 1, 0);
    KTEST_EXPECT(xfrm_null_km.expired_hard == 1);
    xfrm_null_km_unregister();
    // Gone after the grace period: nobody is asked any more.
    KTEST_EXPECT(km_query(&x, nullptr, nullptr) == -EINVAL);
    KTEST_EXPECT(xfrm_null_km.acquires == 1);
}

void type_takes_and_leaves_its_slot()
{
    xfrm_state_afinfo afinfo{};
    afinfo.family = SUITE_FAMILY;
    if (!KTEST_EXPECT(xfrm_state_register_afinfo(&afinfo) == 0))
        return;
    KTEST_EXPECT(xfrm_state_register_afinfo(&afinfo) == -EEXIST);
    KTEST_EXPECT(xfrm_register_type(&xfrm_null_type, SUITE_FAMILY) == 0);
    KTEST_EXPECT(afinfo.type_esp == &xfrm_null_type);
    xfrm_unregister_type(&xfrm_null_type, SUITE_FAMILY);
    KTEST_EXPECT(afinfo.type_esp == nullptr);
    // The family has no mode table: resolving an association over it fails cleanly.
    xfrm_state x{};
    x.net = &init_net;
    x.props.family = SUITE_FAMILY;
    x.selector.family = SUITE_FAMILY;
    KTEST_EXPECT(__xfrm_init_state(&x, false, false) == -EPROTONOSUPPORT);
    KTEST_EXPECT(xfrm_state_unregister_afinfo(&afinfo) == 0);
    KTEST_EXPECT(xfrm_state_afinfo_get_rcu(SUITE_FAMILY) == nullptr);
}

void headers_parse_in_network_order()
{
    struct {
        u8 proto;
        u8 bytes[12];
        unsigned len;
        int want;
        u32 spi, seq;
    } cases[] = {
        {IPPROTO_ESP, {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 5}, 8, 0, 0x12345678, 5},
        {IPPROTO_AH, {50, 4, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 9}, 12, 0, 0x1000, 9},
        {IPPROTO_COMP, {4, 0, 0x12, 0x34}, 4, 0, 0x1234, 0},
        {IPPROTO_ESP, {0x12, 0x34}, 2, -EINVAL, 0, 0},
        {IPPROTO_TCP, {0}, 1, 1, 0, 0},
    };
    for (auto& c : cases) {
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        if (!KTEST_EXPECT(skb))
            return;
        memcpy(skb_put(skb, c.len), c.bytes, c.len);
        skb_reset_transport_header(skb);
        u32 spi = 0, seq = 0;
        KTEST_EXPECT(xfrm_parse_spi(skb, c.proto, &spi, &seq) == c.want);
        if (!c.want)
            KTEST_EXPECT(be32_to_cpu(spi) == c.spi && seq == c.seq);
        kfree_skb(skb);
    }
}

int finished;
bool finished_in_softirq;
int count_finish(net_namespace* net, sock* sk, skbuff* skb)
{
    finished++;
    finished_in_softirq = in_softirq() && net == &init_net && !sk;
    kfree_skb(skb);
    return 0;
}

void reinjection_runs_from_the_tasklet()
{
    KTEST_EXPECT(ipsec_input_init() == 0);
    finished = 0;
    local_bh_disable();
    for (int i = 0; i < 3; i++) {
        skbuff* skb = alloc_skb(64, GFP_ATOMIC);
        if (!KTEST_EXPECT(skb))
            break;
        skb->dev = init_net.loopback_dev;
        if (!KTEST_EXPECT(xfrm_trans_queue(skb, count_finish) == 0))
            kfree_skb(skb);
    }
    KTEST_EXPECT(finished == 0);
    local_bh_enable();  // the pending tasklet runs here
    KTEST_EXPECT(finished == 3);
    KTEST_EXPECT(finished_in_softirq);
}

constexpr u32 ip4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

void put_ipv4(u8* h, u8 proto, u32 saddr, u32 daddr, unsigned len)
{
    memset(h, 0, IPV4_HDR_LEN);
    h[0] = 0x45;
    put_unaligned_be16(u16(len), h + 2);
    h[8] = 64;
    h[9] = proto;
    memcpy(h + 12, &saddr, 4);
    memcpy(h + 16, &daddr, 4);
    ip_send_check(h);
}

// A time exceeded (reassembly) from `router` to `local` quoting our UDP datagram to `far`,
// arrived through association `via`: data at the ICMP header, as the protocol handler gets it.
skbuff* time_exceeded(xfrm_state* via, u32 router, u32 local, u32 far)
{
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve_room(skb, 64);
    put_ipv4(skb_put(skb, IPV4_HDR_LEN), IPPROTO_ICMP, router, local, 20 + 8 + 28);
    skb_reset_network_header(skb);
    skb_pull(skb, IPV4_HDR_LEN);
    skb_reset_transport_header(skb);
    u8* m = skb_put(skb, 8 + 28);
    memset(m, 0, 8 + 28);
    m[0] = ICMP_MSG_TIME_EXCEEDED;
    m[1] = ICMP_EXCEEDED_REASSEMBLY;  // counted, then nothing more to do
    put_ipv4(m + 8, IPPROTO_UDP, local, far, 28);
    put_unaligned_be16(4000, m + 28);
    put_unaligned_be16(53, m + 30);
    put_unaligned_be16(8, m + 32);
    put_unaligned_be16(csum_fold(csum_partial(m, 8 + 28, 0)), m + 2);
    skb->dev = init_net.loopback_dev;
    xfrm_security_path* sp = secpath_set(skb);
    if (!sp) {
        kfree_skb(skb);
        return nullptr;
    }
    xfrm_state_hold(via);
    sp->xvec[sp->len++] = via;
    return skb;
}

void icmp_error_judged_by_its_quoted_packet()
{
    const u32 router = ip4(10, 77, 0, 1), local = ip4(10, 77, 0, 2), far = ip4(10, 77, 1, 1);
    icmp_counters* c = init_net.ipv4.icmp_stats;
    const inet_protocol* icmp = inet_protos[IPPROTO_ICMP];
    if (!KTEST_EXPECT(c && icmp))
        return;
    // Our UDP flow to `far` comes back through an ESP tunnel.
    xfrm_policy* pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    xfrm_state* x = xfrm_state_alloc(&init_net);
    if (!KTEST_EXPECT(pol && x)) {
        if (pol)
            xfrm_pol_put(pol);
        if (x) {
            x->walk.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
        }
        return;
    }
    pol->family = pol->selector.family = AF_INET;
    pol->selector.saddr.a4 = far;
    pol->selector.daddr.a4 = local;
    pol->selector.prefixlen_s = pol->selector.prefixlen_d = 32;
    pol->selector.proto = IPPROTO_UDP;
    pol->action = XFRM_POLICY_ALLOW;
    xfrm_template& t = pol->xfrm_vec[pol->xfrm_nr++];
    t.id.proto = IPPROTO_ESP;
    t.mode = XFRM_MODE_TUNNEL;
    t.allalgs = 1;
    t.encap_family = AF_INET;
    KTEST_EXPECT(xfrm_policy_insert(XFRM_POLICY_IN, pol, false) == 0);
    x->walk.state = XFRM_STATE_DEAD;  // only ever on the packets' security paths
    x->id.proto = IPPROTO_ESP;
    x->props.family = AF_INET;
    x->props.mode = XFRM_MODE_TUNNEL;
    x->selector.family = AF_INET;

    struct {
        u8 flags;
        u32 far;
        bool taken;
    } cases[] = {
        {XFRM_STATE_ICMP, far, true},
        {0, far, false},                            // the association does not carry ICMP
        {XFRM_STATE_ICMP, ip4(10, 77, 2, 1), false},  // the quoted flow is not the tunnel's
    };
    for (auto& k : cases) {
        x->props.flags = k.flags;
        u64 msgs = c->in_msgs, excds = c->in_time_excds;
        skbuff* skb = time_exceeded(x, router, local, k.far);
        if (!KTEST_EXPECT(skb))
            break;
        local_bh_disable();
        rcu_read_lock();
        int r = icmp->handler(skb);
        rcu_read_unlock();
        local_bh_enable();
        KTEST_EXPECT(r == (k.taken ? 0 : 1));
        KTEST_EXPECT(c->in_msgs - msgs == (k.taken ? 1u : 0u));
        KTEST_EXPECT(c->in_time_excds - excds == (k.taken ? 1u : 0u));
    }
    KTEST_EXPECT(xfrm_policy_delete(pol, XFRM_POLICY_IN) == 0);
    xfrm_pol_put(pol);
    xfrm_state_put(x);
}

constexpr u16 SOCKET_POLICY_PORT = 47311;

socket* loopback_udp(u16 port)
{
    socket* so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so))
        return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(port);
    a.sin_addr.s_addr = ip4(127, 0, 0, 1);
    if (port && kernel_bind(so, reinterpret_cast<sockaddr*>(&a), sizeof(a))) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

int send_loopback(socket* so, u16 port, const u8* data, size_t len)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(port);
    a.sin_addr.s_addr = ip4(127, 0, 0, 1);
    msg_header m{};
    m.msg_name = &a;
    m.msg_namelen = sizeof(a);
    kernel_vec v = {const_cast<u8*>(data), len};
    return kernel_sendmsg(so, &m, &v, 1, len);
}

// The datagram's length once it is queued, or -EAGAIN once the socket counted a drop (or after
// a bounded wait).
int receive_or_drop(socket* so, u8* buf, size_t room, int drops_before)
{
    for (int i = 0; i < 2000; i++) {
        msg_header m{};
        kernel_vec v = {buf, room};
        int n = kernel_recvmsg(so, &m, &v, 1, room, MSG_DONTWAIT);
        if (n != -EAGAIN)
            return n;
        if (atomic_read(&so->sk->sk_drops) != drops_before)
            return -EAGAIN;
        schedule();
    }
    return -EAGAIN;
}

void socket_policy_guards_udp_delivery()
{
    xfrm_null_km_register();
    socket* rx = loopback_udp(SOCKET_POLICY_PORT);
    socket* tx = loopback_udp(0);
    if (KTEST_EXPECT(rx && tx)) {
        const u8 data[12] = {'p', 'r', 'o', 't', 'e', 'c', 't', ' ', 'm', 'e', 0, 1};
        u8 buf[32];
        // The socket asks for ESP in transport mode on input; loopback carries none.
        xfrm_null_sk_policy opt{XFRM_POLICY_IN, XFRM_POLICY_ALLOW, IPPROTO_ESP, XFRM_MODE_TRANSPORT, 0, {}};
        KTEST_EXPECT(kernel_setsockopt(rx, IPPROTO_IP, IP_XFRM_POLICY, reinterpret_cast<char*>(&opt), sizeof(opt)) ==
                     0);
        KTEST_EXPECT(rx->sk->sk_policy[XFRM_POLICY_IN] != nullptr);
        int drops = atomic_read(&rx->sk->sk_drops);
        KTEST_EXPECT(send_loopback(tx, SOCKET_POLICY_PORT, data, sizeof(data)) == int(sizeof(data)));
        KTEST_EXPECT(receive_or_drop(rx, buf, sizeof(buf), drops) == -EAGAIN);
        KTEST_EXPECT(atomic_read(&rx->sk->sk_drops) == drops + 1);
        // Bytes the key manager does not know leave the policy as it was.
        KTEST_EXPECT(kernel_setsockopt(rx, IPPROTO_IP, IP_XFRM_POLICY, reinterpret_cast<char*>(buf), 3) < 0);
        KTEST_EXPECT(rx->sk->sk_policy[XFRM_POLICY_IN] != nullptr);
        // Cleared, the same datagram arrives whole.
        KTEST_EXPECT(kernel_setsockopt(rx, IPPROTO_IP, IP_XFRM_POLICY, nullptr, 0) == 0);
        KTEST_EXPECT(rx->sk->sk_policy[XFRM_POLICY_IN] == nullptr);
        drops = atomic_read(&rx->sk->sk_drops);
        KTEST_EXPECT(send_loopback(tx, SOCKET_POLICY_PORT, data, sizeof(data)) == int(sizeof(data)));
        KTEST_EXPECT(receive_or_drop(rx, buf, sizeof(buf), drops) == int(sizeof(data)));
        KTEST_EXPECT(!memcmp(buf, data, sizeof(data)));
    }
    if (tx)
        sock_release(tx);
    if (rx)
        sock_release(rx);
    xfrm_null_km_unregister();
}

}  // namespace

extern const test_case xfrm_io_cases[] = {
    {"xfrm key manager answers and leaves", key_manager_answers_and_leaves},
    {"xfrm type takes and leaves its slot", type_takes_and_leaves_its_slot},
    {"xfrm headers parse in network order", headers_parse_in_network_order},
    {"xfrm reinjection runs from the tasklet", reinjection_runs_from_the_tasklet},
    {"xfrm ICMP error judged by its quoted packet", icmp_error_judged_by_its_quoted_packet},
    {"xfrm socket policy guards UDP delivery", socket_policy_guards_udp_delivery},
};
extern const unsigned xfrm_io_case_count = ARRAY_SIZE(xfrm_io_cases);

}  // namespace varnu::ktest

#include "tcpnet_fixture.h"

#include <host_alloc.h>

#include <net/ipv4_sysctl.h>
#include <net/tcp_metrics.h>
#include <net/sock.h>
#include <varnu/ratelimit.h>
#include <varnu/slab.h>
#include <uapi/varnu/socket.h>

#include <algorithm>
#include <sstream>

namespace tcpnettest {

namespace {

inet_protosw_entry stream_entry = {
    .list = {}, .type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcp_prot, .ops = &inet_stream_ops,
    .flags = PROTOSW_PERMANENT | PROTOSW_CONNECTION,
};

kmem_cache* bind_bucket_cache;

// What start-up leaves once per run: the socket layer and its file system, the PF_INET family
// with TCP's switch entry, TCP's protocol record (its socket, request and TIME-WAIT caches)
// and Reno.
bool start_once()
{
    static const bool ready = [] {
        if (!ctx_test::fs_core_ready())
            return false;
        fcntl_cache_init();
        if (sock_inuse_start() || sock_fs_init() || proto_register(&tcp_prot, 1))
            return false;
        if (sock_register(&inet_family_record))
            return false;
        inet_protosw_init();
        inet_register_protosw(&stream_entry);
        if (tcp_register_congestion_control(&tcp_reno))
            return false;
        tcp_smallq_init();
        tcp_metrics_init();
        bind_bucket_cache = kmem_cache_create("tcpnet_bind_bucket", sizeof(tcp_bind_bucket), 0, 0, nullptr);
        rcu_barrier();
        workqueue_host_run_pending();
        return bind_bucket_cache != nullptr;
    }();
    return ready;
}

u32 be32_at(const u8* p) { return get_unaligned_be32(p); }

TcpNetTest* current_case;

// Where every neighbour of the case sends: the whole packet, paged data included, waits on the
// wire for `pump`.
int to_wire(neighbour*, skbuff* skb)
{
    bytes raw(skb->len);
    if (skb_copy_bits(skb, 0, raw.data(), int(skb->len)) == 0 && current_case)
        current_case->wire.push_back({std::move(raw), jiffies_64, jiffies_64 + current_case->wire_delay});
    kfree_skb(skb);
    return 0;
}

int wire_constructor(neighbour* n)
{
    n->output_fn = to_wire;
    return 0;
}

}  // namespace

std::string describe(const std::vector<segment>& trace)
{
    std::ostringstream o;
    for (const segment& s : trace) {
        o << (s.dir == from::client ? "c " : "s ");
        static const struct {
            u8 bit;
            char c;
        } names[] = {{SYN, 'S'}, {FIN, 'F'}, {RST, 'R'}, {PSH, 'P'}, {ACK, 'A'}};
        for (const auto& n : names)
            if (s.flags & n.bit)
                o << n.c;
        o << ' ' << s.seq << '/' << s.ack;
        if (s.len)
            o << '+' << s.len;
        o << " w" << s.window;
        for (const auto& b : s.sacks)
            o << " sack " << b.first << '-' << b.second;
        if (s.dropped)
            o << " (dropped)";
        o << " @" << s.at_jiffies << '\n';
    }
    return o.str();
}

void TcpNetTest::SetUp()
{
    Tcpv4Test::SetUp();
    if (HasFatalFailure())
        return;
    rcu_barrier();
    workqueue_host_run_pending();
    long before = host::alloc_live;
    ASSERT_TRUE(start_once());
    // The monotonic clock runs with jiffies, from 1000 s before the case's start.
    jiffies_64 = 1000000 - 250000;
    timekeeping_boot_init();
    jiffies_64 = 1000000;
    live_before += host::alloc_live - before;

    // The namespace's settings as a fresh namespace has them, with the buffer sizes TCP's
    // start-up gives a machine of this size, and the clock at a fixed start.
    inet_net_defaults_init(&init_net);
    tcp_net_defaults_init(&init_net);
    tcp_cong_net_init(&init_net);
    netns_ipv4& v = init_net.ipv4;
    const int wmem[3] = {4096, 16384, 4 << 20}, rmem[3] = {4096, 131072, 6 << 20};
    memcpy(v.sysctl_tcp_wmem, wmem, sizeof(wmem));
    memcpy(v.sysctl_tcp_rmem, rmem, sizeof(rmem));
    sysctl_tcp_mem[0] = 1 << 16;
    sysctl_tcp_mem[1] = 1 << 17;
    sysctl_tcp_mem[2] = 1 << 18;
    sysctl_tcp_max_orphans = 8;
    tcp_challenge_budget_reset();
    net_ratelimit_state.begin = 0;  // the SYN-flood message is rate-limited
    net_ratelimit_state.printed = 0;
    net_ratelimit_state.missed = 0;
    memset(init_net.ipv4.tcp_counters, 0, sizeof(init_net.ipv4.tcp_counters));
    memset(init_net.ipv4.ext_counters, 0, sizeof(init_net.ipv4.ext_counters));

    // Segments between the two ends go through "lo" (both use the device's address): at the
    // device's MTU, and to the tap.
    current_case = this;
    arp.constructor = wire_constructor;
    saved_lo_mtu = init_net.loopback_dev->mtu;
    init_net.loopback_dev->mtu = 1500;

    // The bind table of the case (the established and listening tables are the base's).
    for (hlist_head& h : bind_heads)
        hlist_init(&h);
    tcp_hashinfo.bhash = bind_heads;
    tcp_hashinfo.bhash_size = 16;
    tcp_hashinfo.bind_bucket_cachep = bind_bucket_cache;
    tcp_hashinfo.lhash2 = nullptr;
    tcp_hashinfo.lhash2_mask = 0;
    v.tcp_death_row.hashinfo = &tcp_hashinfo;
    v.tcp_death_row.sysctl_max_tw_buckets = 8;
}

void TcpNetTest::TearDown()
{
    for (auto it = sockets.rbegin(); it != sockets.rend(); ++it)
        sock_release(*it);
    sockets.clear();
    // What closing left (FIN exchanges, TIME-WAIT, orphans) runs out on the clock.
    // Requests a listener left run out their SYN-ACK retries.
    rules.clear();
    auto quiet = [this] {
        inet_twsk_purge(&tcp_hashinfo, AF_INET);
        if (!wire.empty() || !held.empty())
            return false;
        for (u32 i = 0; i <= tcp_hashinfo.ehash_mask; i++)
            if (!hlist_nulls_empty(&tcp_hashinfo.ehash[i]))
                return false;
        return true;
    };
    EXPECT_TRUE(advance_until(quiet, 200 * 250)) << "a connection outlived the case";
    tcpm_flush(&init_net);  // what closing taught about the peer goes with the case
    tcp_fastopen_netns_keys_drop(&init_net);
    rcu_barrier();
    workqueue_host_run_pending();
    for (hlist_head& h : bind_heads)
        EXPECT_TRUE(hlist_is_empty(&h)) << "a port outlived its socket";
    init_net.loopback_dev->mtu = saved_lo_mtu;
    current_case = nullptr;
    Tcpv4Test::TearDown();
}

socket* TcpNetTest::stream_socket()
{
    socket* so = nullptr;
    EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so), 0);
    if (so)
        sockets.push_back(so);
    return so;
}

int TcpNetTest::bind(socket* so, u16 port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(port);
    sin.sin_addr.s_addr = HOST;
    return kernel_bind(so, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
}

socket* TcpNetTest::listener(int backlog, int rcvbuf)
{
    socket* so = stream_socket();
    if (!so)
        return nullptr;
    if (rcvbuf)
        EXPECT_EQ(setopt(so, SOL_SOCKET, SO_RCVBUF, rcvbuf), 0);
    EXPECT_EQ(bind(so, SERVER_PORT), 0);
    EXPECT_EQ(kernel_listen(so, backlog), 0);
    return so;
}

int TcpNetTest::connect(socket* so, u16 port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(port);
    sin.sin_addr.s_addr = HOST;
    int err = kernel_connect(so, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), O_NONBLOCK);
    pump();
    return err;
}

void TcpNetTest::close(socket* so)
{
    for (auto it = sockets.begin(); it != sockets.end(); ++it)
        if (*it == so) {
            sockets.erase(it);
            break;
        }
    sock_release(so);
    pump();
}

int TcpNetTest::setopt(socket* so, int level, int name, int value)
{
    return kernel_setsockopt(so, level, name, reinterpret_cast<char*>(&value), sizeof(value));
}

socket* TcpNetTest::accept(socket* lso)
{
    socket* so = nullptr;
    if (kernel_accept(lso, &so, O_NONBLOCK))
        return nullptr;
    sockets.push_back(so);
    return so;
}

int TcpNetTest::send(socket* so, size_t n, unsigned flags)
{
    size_t& offset = stream_offset[so];
    std::vector<u8> data(n);
    for (size_t i = 0; i < n; i++)
        data[i] = u8((offset + i) * 7 + 3);
    msg_header m{};
    m.msg_flags = flags | MSG_DONTWAIT;
    kernel_vec v{data.data(), n};
    int r = kernel_sendmsg(so, &m, &v, 1, n);
    if (r > 0)
        offset += size_t(r);
    pump();
    return r;
}

int TcpNetTest::recv(socket* so, size_t room, std::vector<u8>* got)
{
    std::vector<u8> buf(room);
    msg_header m{};
    kernel_vec v{buf.data(), room};
    int r = kernel_recvmsg(so, &m, &v, 1, room, MSG_DONTWAIT);
    if (got && r > 0)
        got->assign(buf.begin(), buf.begin() + r);
    pump();  // reading may open the window or send an ACK
    return r;
}

TcpNetTest::pair TcpNetTest::established(socket* lso)
{
    if (!lso)
        lso = listener();
    socket* c = stream_socket();
    EXPECT_EQ(connect(c), -EINPROGRESS);
    socket* s = nullptr;
    advance_until([&] { return (s = accept(lso)) != nullptr; }, 10 * 250);
    EXPECT_NE(s, nullptr) << describe(trace);
    EXPECT_EQ(state(c), TCP_ST_ESTABLISHED) << describe(trace);
    return {c, s};
}

std::vector<segment> TcpNetTest::sent_by(from dir) const
{
    std::vector<segment> out;
    for (const segment& s : trace)
        if (s.dir == dir)
            out.push_back(s);
    return out;
}

void TcpNetTest::record_and_route(const bytes& raw, u64 sent)
{
    const u8* t = raw.data() + (raw[0] & 0x0f) * 4;
    size_t tcplen = raw.size() - size_t(t - raw.data());
    unsigned doff = (t[12] >> 4) * 4u;
    segment s{};
    // Connecting sockets take ports from the local range, far above the server's.
    s.dir = get_unaligned_be16(t) < 10000 ? from::server : from::client;
    int d = int(s.dir);
    s.flags = t[13];
    u32 seq = be32_at(t + 4), ack = be32_at(t + 8);
    // Sequence numbers count from each flow's SYN (the latest one of a reused 4-tuple).
    u32 own_key = u32(get_unaligned_be16(t)) << 16 | get_unaligned_be16(t + 2);
    u32 peer_key = own_key >> 16 | own_key << 16;
    if (s.flags & SYN)
        isn[own_key] = seq;
    u32 own_isn = isn.count(own_key) ? isn[own_key] : 0;
    u32 peer_isn = isn.count(peer_key) ? isn[peer_key] : 0;
    s.seq = seq - own_isn;
    s.ack = (s.flags & ACK) ? ack - peer_isn : 0;
    s.len = u32(tcplen - doff);
    s.window = get_unaligned_be16(t + 14);
    s.at_jiffies = sent;
    for (unsigned i = 20; i < doff;) {
        u8 kind = t[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        u8 olen = t[i + 1];
        if (olen < 2 || i + olen > doff)
            break;
        switch (kind) {
        case 2: s.mss = get_unaligned_be16(t + i + 2); break;
        case 3: s.wscale = t[i + 2]; break;
        case 4: s.sack_ok = true; break;
        case 5:
            for (unsigned b = 2; b + 8 <= olen; b += 8)
                s.sacks.push_back({be32_at(t + i + b) - peer_isn, be32_at(t + i + b + 4) - peer_isn});
            break;
        case 8:
            s.timestamps = true;
            s.tsval = be32_at(t + i + 2);
            break;
        case TCPOPT_FASTOPEN: s.fastopen = olen - 2; break;
        }
        i += olen;
    }

    unsigned n = ++sent_count[d];
    act what = act::hold;
    const tap_rule* hit = nullptr;
    for (const tap_rule& r : rules)
        if (r.dir == s.dir && n >= r.nth && n < r.nth + r.count) {
            hit = &r;
            what = r.what;
            break;
        }
    s.dropped = hit && what == act::drop;
    trace.push_back(s);

    // Segments already held move one place on; those whose turn came follow this one.
    for (held_segment& h : held)
        h.left--;
    if (!hit) {
        deliver(raw);
    } else if (what == act::corrupt) {
        deliver(raw, true);
    } else if (what == act::duplicate) {
        deliver(raw);
        deliver(raw);
    } else if (what == act::hold) {
        held.push_back({raw, hit->hold_for});
    } else if (what == act::delay) {
        wire.push_back({raw, sent, jiffies_64 + hit->hold_for, true});
    }
    while (!held.empty() && held.front().left == 0) {
        bytes r = std::move(held.front().raw);
        held.pop_front();
        deliver(r);
    }
}

void TcpNetTest::deliver(const bytes& raw, bool corrupt)
{
    // The receiver checks the sum in software; a sender that left it to the device wrote only
    // the pseudo-header's, so the wire writes the whole one.
    size_t ihl = (raw[0] & 0x0f) * 4u;
    bytes seg(raw.begin() + long(ihl), raw.end());
    u32 saddr, daddr;
    memcpy(&saddr, &raw[12], 4);
    memcpy(&daddr, &raw[16], 4);
    put_unaligned_be16(0, &seg[16]);
    u16 sum = csum_fold(csum_partial(seg.data(), seg.size(), tcp_v4_pseudo_sum(saddr, daddr, u32(seg.size()), 0)));
    put_unaligned_be16(sum, &seg[16]);
    if (corrupt)
        seg.back() ^= 0x10;
    receive(seg, nullptr, saddr, daddr);
}

void TcpNetTest::pump()
{
    // A delivery may send (an ACK, a SYN-ACK), so the wire grows while walked.
    for (int guard = 0; guard < 10000; guard++) {
        for (auto it = wire.begin(); it != wire.end();)
            it = it->raw.size() >= 40 && it->raw[9] == IPPROTO_TCP ? it + 1 : wire.erase(it);
        // In order of sending, but a segment the tap delays lets the others pass.
        auto next = std::find_if(wire.begin(), wire.end(), [](const in_flight& f) { return f.due <= jiffies_64; });
        if (next == wire.end()) {
            if (held.empty() || !wire.empty())
                return;
            // Nothing later came to overtake them: what is held arrives now.
            bytes r = std::move(held.front().raw);
            held.pop_front();
            deliver(r);
            continue;
        }
        in_flight f = std::move(*next);
        wire.erase(next);
        if (f.tapped)
            deliver(f.raw);
        else
            record_and_route(f.raw, f.sent);
    }
    ADD_FAILURE() << "the wire never went quiet\n" << describe(trace);
}

void TcpNetTest::advance(u32 ticks)
{
    for (u32 i = 0; i < ticks; i++) {
        jiffies_64++;
        wall_time_update();  // what the tick does for the clocks read in whole seconds
        timer_softirq_host_run();
        workqueue_host_run_pending();
        pump();
    }
}

}  // namespace tcpnettest

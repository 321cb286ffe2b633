#include "tcpnet_fixture.h"


#include <host_alloc.h>

#include <net/icmp.h>
#include <net/ip6_output.h>
#include <net/ip_output.h>
#include <net/ipv4_sysctl.h>
#include <net/tcp_metrics.h>
#include <net/sock.h>
#include <varnu/checksum.h>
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
// The control sockets' entry: each namespace's TCP answers for unknown sockets through one.
inet_protosw_entry raw_entry = {
    .list = {}, .type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw_prot, .ops = &inet_raw_socket_ops,
    .flags = PROTOSW_REUSE,
};

kmem_cache* bind_bucket_cache;

// What IPv4's and TCP's start-up leave once per run, over the device core, the socket layer
// and netlink of the base: the sysctl tree, ARP, the address code, routes and the forwarding
// table; the PF_INET family with the TCP and raw switch entries; IPv4's receive handler for
// TCP; the per-namespace operations of IPv4, its settings, the receive path and TCP (control
// socket, settings, metrics); Reno; the offloads software segmentation and GRO go through.
// TCP's hash tables are the case's (below): the boot-sized ones would not outlive a case's
// memory.
bool start_once()
{
    static const bool ready = [] {
        if (!arptest::ipv4_started())
            return false;
        // IPv6 as the system starts it (the family with neighbour discovery, address
        // configuration, routing and TCPv6), and its offloads.
        if (ipv6_offload_init() || inet6_family_init())
            return false;
        if (proto_register(&tcp_prot, 1) || proto_register(&raw_prot, 1))
            return false;
        if (sock_register(&inet_family_record))
            return false;
        if (inet_add_protocol(&tcp_inet_protocol, IPPROTO_TCP) < 0)
            return false;
        inet_protosw_init();
        inet_register_protosw(&stream_entry);
        inet_register_protosw(&raw_entry);
        if (inet_peers_start_up() || register_pernet_subsys(&inet_net_ops))
            return false;
        // The errors a router on the path sends back (fragmentation needed) reach TCP through it.
        if (icmp_start_up())
            return false;
        if (register_pernet_subsys(&tcp_net_ops) || tcp_register_congestion_control(&tcp_reno))
            return false;
        tcp_smallq_init();
        tcp_metrics_init();
        if (tcpv4_offload_init() < 0)
            return false;
        ip_receive_init();
        if (ipv4_sysctl_start_up() || ipv4_offload_init())
            return false;
        bind_bucket_cache = kmem_cache_create("tcpnet_bind_bucket", sizeof(tcp_bind_bucket), 0, 0, nullptr);
        // The first namespace and the first link make what stays for the run (the link's
        // one-time state: simeth's debugfs directory, or the device model's and the PHY layer's).
        net_namespace* n = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
        if (IS_ERR(n))
            return false;
        std::unique_ptr<tcpnet_link> first = tcpnet_link_make();
        first->sent = [](from, bytes) {};
        int err = first->create(n, n);
        if (!err)
            first->run();
        first->destroy();
        first.reset();
        put_net(n);
        rcu_barrier();
        workqueue_host_run_pending();
        net_cleanup_batch();
        if (err)
            return false;
        rcu_barrier();
        workqueue_host_run_pending();
        return bind_bucket_cache != nullptr;
    }();
    return ready;
}

u32 be32_at(const u8* p) { return get_unaligned_be32(p); }

TcpNetTest* current_case;

}  // namespace

// Every frame an end transmits waits on the wire for `pump`.
void TcpNetTest::on_wire(from dir, bytes raw)
{
    if (current_case == this)
        wire.push_back({std::move(raw), dir, jiffies_64, jiffies_64 + wire_delay});
}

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
    RtnlTest::SetUp();
    if (HasFatalFailure())
        return;
    // The case's own TCP tables: established, both listening ones and bind (start-up's first
    // namespace already goes through them).
    saved_hashinfo = tcp_hashinfo;
    ehash_heads.assign(16, hlist_nulls_head{});
    tcp_hashinfo.ehash = ehash_heads.data();
    for (u32 i = 0; i < 16; i++)
        hlist_nulls_init(&tcp_hashinfo.ehash[i], i);
    tcp_hashinfo.ehash_mask = 15;
    for (u32 i = 0; i < INET_LHTABLE_SIZE; i++) {
        tcp_hashinfo.listening_hash[i].count = 0;
        hlist_nulls_init(&tcp_hashinfo.listening_hash[i].nulls_head, LISTENING_NULLS_BASE + i);
    }
    for (hlist_head& h : bind_heads)
        hlist_init(&h);
    tcp_hashinfo.bhash = bind_heads;
    tcp_hashinfo.bhash_size = 16;
    // The second listening table, by port and address, as the system has it: IPv6 finds its
    // listeners there only.
    lhash2_heads.assign(INET_LHTABLE_SIZE, inet_listen_bucket{});
    for (inet_listen_bucket& b : lhash2_heads) {
        b.count = 0;
        hlist_init(&b.head);
    }
    tcp_hashinfo.lhash2 = lhash2_heads.data();
    tcp_hashinfo.lhash2_mask = INET_LHTABLE_SIZE - 1;
    ASSERT_TRUE(start_once());
    tcp_hashinfo.bind_bucket_cachep = bind_bucket_cache;
    rcu_barrier();
    workqueue_host_run_pending();
    // The monotonic clock runs with jiffies, from 1000 s before the case's start.
    jiffies_64 = 1000000 - 250000;
    timekeeping_boot_init();
    jiffies_64 = 1000000;
    timer_wheel_boot_init();  // the wheel counts from the case's start
    live_before = host::alloc_live;

    // What TCP's start-up gives a machine of this size; new namespaces copy the buffer sizes
    // from the initial one.
    const int wmem[3] = {4096, 16384, 4 << 20}, rmem[3] = {4096, 131072, 6 << 20};
    memcpy(init_net.ipv4.sysctl_tcp_wmem, wmem, sizeof(wmem));
    memcpy(init_net.ipv4.sysctl_tcp_rmem, rmem, sizeof(rmem));
    sysctl_tcp_mem[0] = 1 << 16;
    sysctl_tcp_mem[1] = 1 << 17;
    sysctl_tcp_mem[2] = 1 << 18;
    sysctl_tcp_max_orphans = 8;
    tcp_challenge_budget_reset();

    current_case = this;
    make_namespaces();
}

void TcpNetTest::make_namespaces()
{
    for (net_namespace*& n : nets) {
        n = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
        ASSERT_FALSE(IS_ERR(n)) << PTR_ERR(n);
        // The ends' IPv6 addresses are usable at once: no duplicate address detection, no
        // router solicitation (nothing on the link answers either).
        for (ipv6_dev_settings* c : {n->ipv6.conf_all, n->ipv6.conf_default}) {
            c->accept_dad = 0;
            c->dad_transmits = 0;
            c->router_solicitations = 0;
        }
    }
    link = tcpnet_link_make();
    link->sent = [this](from dir, bytes raw) { on_wire(dir, std::move(raw)); };
    int err = link->create(net_of(from::client), net_of(from::server));
    if (err) {
        link->destroy();  // what the failed creation made
        link.reset();
    }
    ASSERT_EQ(err, 0);
    for (from side : {from::client, from::server}) {
        if (v6())
            ASSERT_NO_FATAL_FAILURE(address_v6(side));
        else
            ASSERT_NO_FATAL_FAILURE(address_v4(side));
        net_of(side)->ipv4.tcp_death_row.sysctl_max_tw_buckets = 8;
    }
    // What bringing the ends up and the addresses announced is no part of the case.
    rcu_barrier();
    workqueue_host_run_pending();
    link->run();
    wire.clear();
}

namespace {

from other(from side) { return side == from::client ? from::server : from::client; }

// The other end's hardware address for `peer` in `table`, fixed: no resolution runs inside a
// case.
void fix_neighbour(neigh_table* table, const void* peer, net_device* dev, const net_device* peer_dev)
{
    neighbour* n = neigh_create(table, peer, dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    EXPECT_EQ(neigh_update(n, peer_dev->dev_addr, NUD_PERMANENT, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), 0);
    neigh_release(n);
}

}  // namespace

void TcpNetTest::address_v4(from side)
{
    net_device* dev = end_of(side);
    ASSERT_EQ(arptest::add_address(dev, side == from::client ? CLIENT_ADDR : SERVER_ADDR), 0);
    u32 peer = side == from::client ? SERVER_ADDR : CLIENT_ADDR;
    fix_neighbour(&arp_tbl, &peer, dev, end_of(other(side)));
}

void TcpNetTest::address_v6(from side)
{
    net_device* dev = end_of(side);
    in6_addr own = doc_addr6(side == from::client ? 1 : 2), peer = doc_addr6(side == from::client ? 2 : 1);
    ifa6_config cfg{};
    cfg.pfx = &own;
    cfg.plen = 64;
    cfg.ifa_flags = IFA6_F_NODAD;
    cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.valid_lft = INFINITY_LIFE_TIME;
    rtnl_lock();
    int err = addrconf_user_add(net_of(side), dev->ifindex, &cfg, nullptr);
    rtnl_unlock();
    ASSERT_EQ(err, 0);
    fix_neighbour(&nd_tbl, &peer, dev, end_of(other(side)));
}

int TcpNetTest::sockaddr_of(from side, u16 port, sock_address* out) const
{
    *out = {};
    if (family == AF_INET6) {
        out->v6.sin6_family = AF_INET6;
        out->v6.sin6_port = cpu_to_be16(port);
        if (mapped) {
            u32 v4 = side == from::client ? CLIENT_ADDR : SERVER_ADDR;
            out->v6.sin6_addr.s6_addr[10] = out->v6.sin6_addr.s6_addr[11] = 0xff;
            memcpy(&out->v6.sin6_addr.s6_addr[12], &v4, 4);
        } else {
            out->v6.sin6_addr = doc_addr6(side == from::client ? 1 : 2);
        }
        return sizeof(out->v6);
    }
    out->v4.sin_family = AF_INET;
    out->v4.sin_port = cpu_to_be16(port);
    out->v4.sin_addr.s_addr = side == from::client ? CLIENT_ADDR : SERVER_ADDR;
    return sizeof(out->v4);
}

void TcpNetTest::TearDown()
{
    for (auto it = sockets.rbegin(); it != sockets.rend(); ++it)
        sock_release(*it);
    sockets.clear();
    // What closing left (FIN exchanges, TIME-WAIT, orphans) runs out on the clock.
    // Requests a listener left run out their SYN-ACK retries.
    rules.clear();
    // A batch still waiting for its direction's next segment arrives now.
    for (from dir : {from::client, from::server}) {
        if (!batched[int(dir)].empty())
            link->deliver_together(dir, batched[int(dir)]);
        batched[int(dir)].clear();
    }
    auto quiet = [this] {
        inet_twsk_purge(&tcp_hashinfo, AF_INET);
        inet_twsk_purge(&tcp_hashinfo, AF_INET6);
        if (!wire.empty() || !held.empty())
            return false;
        for (u32 i = 0; i <= tcp_hashinfo.ehash_mask; i++)
            if (!hlist_nulls_empty(&tcp_hashinfo.ehash[i]))
                return false;
        return true;
    };
    if (link)
        EXPECT_TRUE(advance_until(quiet, 200 * 250)) << "a connection outlived the case";
    current_case = nullptr;
    // The ends go, then the namespaces (their TCP, metrics and Fast Open keys with them). An
    // end that goes waits for its last references (routes freed after a grace period): time
    // passes and the grace periods end while it waits.
    static int sleeps;
    sleeps = 0;
    host_schedule_timeout = [](long timeout) -> long {
        jiffies += static_cast<unsigned long>(timeout);
        rcu_barrier();
        workqueue_host_run_pending();
        if (++sleeps == 240) {
            fprintf(stderr, "an end of the case is still referenced: ending the run\n");
            std::abort();
        }
        return 0;
    };
    if (link) {
        link->destroy();
        link.reset();
    }
    for (net_namespace* n : nets)
        if (n && !IS_ERR(n))
            put_net(n);
    rcu_barrier();
    workqueue_host_run_pending();
    net_cleanup_batch();  // what the "netns" workqueue runs at boot
    rcu_barrier();
    workqueue_host_run_pending();
    for (hlist_head& h : bind_heads)
        EXPECT_TRUE(hlist_is_empty(&h)) << "a port outlived its socket";
    tcp_hashinfo = saved_hashinfo;
    RtnlTest::TearDown();
}

socket* TcpNetTest::stream_socket(from side)
{
    socket* so = nullptr;
    EXPECT_EQ(sock_create_kern(net_of(side), family, SOCK_STREAM, IPPROTO_TCP, &so), 0);
    if (so)
        sockets.push_back(so);
    return so;
}

int TcpNetTest::bind(socket* so, u16 port) const
{
    sock_address a;
    int len = sockaddr_of(sock_net(so->sk) == net_of(from::server) ? from::server : from::client, port, &a);
    return kernel_bind(so, reinterpret_cast<sockaddr*>(&a), len);
}

socket* TcpNetTest::listener(int backlog, int rcvbuf)
{
    socket* so = stream_socket(from::server);
    if (!so)
        return nullptr;
    if (rcvbuf)
        EXPECT_EQ(setopt(so, SOL_SOCKET, SO_RCVBUF, rcvbuf), 0);
    EXPECT_EQ(bind(so, SERVER_PORT), 0);
    EXPECT_EQ(kernel_listen(so, backlog), 0);
    return so;
}

int TcpNetTest::connect(socket* so, u16 port, from to)
{
    sock_address a;
    int len = sockaddr_of(to, port, &a);
    int err = kernel_connect(so, reinterpret_cast<sockaddr*>(&a), len, O_NONBLOCK);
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

void TcpNetTest::record_and_route(const bytes& raw, from dir, u64 sent)
{
    // Only TCP over IPv4 or IPv6 (a TCP header right after the fixed one) is the tap's:
    // anything else crosses untouched.
    const u8* ip = raw.data() + ETH_HEADER_LEN;
    u16 type = raw.size() >= ETH_HEADER_LEN ? get_unaligned_be16(&raw[12]) : 0;
    bool tcp4 = type == ETH_TYPE_IPV4 && raw.size() >= ETH_HEADER_LEN + 40 && ip[9] == IPPROTO_TCP;
    bool tcp6 = type == ETH_TYPE_IPV6 && raw.size() >= ETH_HEADER_LEN + 60 && ip[6] == IPPROTO_TCP;
    if (!tcp4 && !tcp6) {
        deliver(raw, dir);
        return;
    }
    const u8* t = tcp6 ? ip + 40 : ip + (ip[0] & 0x0f) * 4;
    size_t tcplen = tcp6 ? get_unaligned_be16(ip + 4) : get_unaligned_be16(ip + 2) - size_t(t - ip);
    unsigned doff = (t[12] >> 4) * 4u;
    segment s{};
    s.dir = dir;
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
    if (!hit && !batched[d].empty()) {
        batched[d].push_back(raw);
        link->deliver_together(dir, batched[d]);
        batched[d].clear();
    } else if (!hit) {
        deliver(raw, dir);
    } else if (what == act::batch) {
        batched[d].push_back(raw);
    } else if (what == act::corrupt) {
        deliver(raw, dir, true);
    } else if (what == act::duplicate) {
        deliver(raw, dir);
        deliver(raw, dir);
    } else if (what == act::hold) {
        held.push_back({raw, dir, hit->hold_for});
    } else if (what == act::delay) {
        wire.push_back({raw, dir, sent, jiffies_64 + hit->hold_for, true});
    }
    while (!held.empty() && held.front().left == 0) {
        held_segment h = std::move(held.front());
        held.pop_front();
        deliver(h.raw, h.dir);
    }
}

void TcpNetTest::deliver(const bytes& raw, from dir, bool corrupt)
{
    // A corrupted frame has a bit of its last byte flipped, after the sender's checksum.
    if (!corrupt) {
        link->deliver(dir, raw);
        return;
    }
    bytes bad = raw;
    bad.back() ^= 0x10;
    link->deliver(dir, bad);
}

void TcpNetTest::pump()
{
    // A delivery may send (an ACK, a SYN-ACK), so the wire grows while walked.
    for (int guard = 0; guard < 10000; guard++) {
        link->run();
        // In order of sending, but a segment the tap delays lets the others pass.
        auto next = std::find_if(wire.begin(), wire.end(), [](const in_flight& f) { return f.due <= jiffies_64; });
        if (next == wire.end()) {
            if (held.empty() || !wire.empty())
                return;
            // Nothing later came to overtake them: what is held arrives now.
            held_segment h = std::move(held.front());
            held.pop_front();
            deliver(h.raw, h.dir);
            continue;
        }
        in_flight f = std::move(*next);
        wire.erase(next);
        if (f.tapped)
            deliver(f.raw, f.dir);
        else
            record_and_route(f.raw, f.dir, f.sent);
    }
    ADD_FAILURE() << "the wire never went quiet\n" << describe(trace);
}

void TcpNetTest::inject(from side, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags)
{
    net_device* src = end_of(side);
    net_device* dst = end_of(other(side));
    u32 saddr = side == from::client ? CLIENT_ADDR : SERVER_ADDR;
    u32 daddr = side == from::client ? SERVER_ADDR : CLIENT_ADDR;
    in6_addr saddr6 = doc_addr6(side == from::client ? 1 : 2), daddr6 = doc_addr6(side == from::client ? 2 : 1);
    unsigned iplen = v6() ? 40 : 20;
    bytes f(ETH_HEADER_LEN + iplen + 20);
    memcpy(&f[0], dst->dev_addr, 6);
    memcpy(&f[6], src->dev_addr, 6);
    put_unaligned_be16(v6() ? ETH_TYPE_IPV6 : ETH_TYPE_IPV4, &f[12]);
    u8* ip = &f[ETH_HEADER_LEN];
    if (v6()) {
        ip[0] = 0x60;
        put_unaligned_be16(20, ip + 4);
        ip[6] = IPPROTO_TCP;
        ip[7] = 64;
        memcpy(ip + 8, &saddr6, 16);
        memcpy(ip + 24, &daddr6, 16);
    } else {
        ip[0] = 0x45;
        put_unaligned_be16(40, ip + 2);
        put_unaligned_be16(IP_DF, ip + 6);
        ip[8] = 64;
        ip[9] = IPPROTO_TCP;
        memcpy(ip + 12, &saddr, 4);
        memcpy(ip + 16, &daddr, 4);
        ip_send_check(ip);
    }
    u8* t = ip + iplen;
    put_unaligned_be16(sport, t);
    put_unaligned_be16(dport, t + 2);
    put_unaligned_be32(seq, t + 4);
    put_unaligned_be32(ack, t + 8);
    t[12] = 5 << 4;
    t[13] = flags;
    put_unaligned_be16(65535, t + 14);
    u16 sum = v6() ? csum_ipv6_magic(&saddr6, &daddr6, 20, IPPROTO_TCP, csum_partial(t, 20, 0))
                   : csum_fold(csum_partial(t, 20, tcp_v4_pseudo_sum(saddr, daddr, 20, 0)));
    put_unaligned_be16(sum, t + 16);
    deliver(f, side);
}

void TcpNetTest::inject_ip(from side, const bytes& packet)
{
    net_device* src = end_of(side);
    net_device* dst = end_of(other(side));
    bytes f(ETH_HEADER_LEN);
    memcpy(&f[0], dst->dev_addr, 6);
    memcpy(&f[6], src->dev_addr, 6);
    // The packet's version says its type.
    put_unaligned_be16(!packet.empty() && packet[0] >> 4 == 6 ? ETH_TYPE_IPV6 : ETH_TYPE_IPV4, &f[12]);
    f.insert(f.end(), packet.begin(), packet.end());
    deliver(f, side);
}

std::vector<bytes> TcpNetTest::ip_on_wire(from side) const
{
    std::vector<bytes> out;
    u16 type = v6() ? ETH_TYPE_IPV6 : ETH_TYPE_IPV4;
    for (const in_flight& f : wire)
        if (f.dir == side && f.raw.size() > ETH_HEADER_LEN && get_unaligned_be16(&f.raw[12]) == type)
            out.emplace_back(f.raw.begin() + ETH_HEADER_LEN, f.raw.end());
    return out;
}

u32 TcpNetTest::flow_isn(u16 sport, u16 dport) const
{
    auto it = isn.find(u32(sport) << 16 | dport);
    EXPECT_NE(it, isn.end()) << "no SYN from " << sport << " to " << dport;
    return it == isn.end() ? 0 : it->second;
}

void TcpNetTest::advance(u32 ticks)
{
    for (u32 i = 0; i < ticks; i++) {
        // What the ends owe from this tick (a frame a controller took from its ring, an
        // interrupt it raised) is done before the clock moves on.
        link->run();
        jiffies_64++;
        wall_time_update();  // what the tick does for the clocks read in whole seconds
        timer_softirq_host_run();
        workqueue_host_run_pending();
        pump();
    }
}

}  // namespace tcpnettest

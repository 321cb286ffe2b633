// PF_INET socket creation through the switch, bind, names, shutdown and the namespace
// defaults.
#include "inet_fixture.h"

#include <uapi/varnu/sockios.h>

namespace inettest {
namespace {

using SocketCreate = Fixture;

// Two errors tell the failures apart: -ESOCKTNOSUPPORT when the type has no entries,
// -EPROTONOSUPPORT when it has some but none matches. Protocols outside 0 to 255 are refused with
// -EINVAL.
TEST_F(SocketCreate, SwitchWalkPicksTheEntryOrFailsWithTheListsError)
{
    // sk_protocol is compared in the rows that succeed; its 0 in the failing rows is a filler.
    struct row {
        const char* what;
        int type, protocol;
        int err;
        int sk_protocol;  // of the created socket
    } rows[] = {
        {"protocol 0 takes the first entry and its protocol", SOCK_DGRAM, 0, 0, PROTO_PERM},
        {"exact protocol", SOCK_DGRAM, PROTO_OTHER, 0, PROTO_OTHER},
        {"no entry for the protocol in a non-empty list", SOCK_DGRAM, IPPROTO_UDP, -EPROTONOSUPPORT, 0},
        {"a type without entries", SOCK_STREAM, 0, -ESOCKTNOSUPPORT, 0},
        {"a type without entries, any protocol", SOCK_STREAM, IPPROTO_TCP, -ESOCKTNOSUPPORT, 0},
        {"the wildcard entry takes any protocol", SOCK_RAW, IPPROTO_ICMP, 0, IPPROTO_ICMP},
        {"protocol above 255", SOCK_DGRAM, 256, -EINVAL, 0},
        {"negative protocol", SOCK_DGRAM, -1, -EINVAL, 0},
    };
    for (const row& r : rows) {
        socket* so = nullptr;
        // The last argument asks for a kernel socket, which keeps the capability check for raw
        // sockets out of this table.
        EXPECT_EQ(create(r.type, r.protocol, &so, 1), r.err) << r.what;
        if (!r.err && so) {
            EXPECT_EQ(int(so->sk->sk_protocol), r.sk_protocol) << r.what;
            EXPECT_EQ(so->state, SS_UNCONNECTED) << r.what;
        }
    }
}

TEST_F(SocketCreate, NewSocketCarriesTheFamilyDefaults)
{
    // The path-MTU mode is taken from this setting when the socket is created, so it is fixed
    // before each dgram(): 0 gives WANT here and 1 gives DONT below.
    init_net.ipv4.sysctl_ip_no_pmtu_disc = 0;
    socket* so = dgram();
    ASSERT_NE(so, nullptr);
    const inet_sock* inet = inet_sk(so->sk);
    EXPECT_EQ(so->ops, &inet_dgram_ops);
    // -1 means that no TTL was chosen and the namespace default applies when the option is read.
    EXPECT_EQ(inet->unicast_ttl, -1);
    EXPECT_EQ(inet->multicast_ttl, 1);
    EXPECT_TRUE(inet_test_flag(so->sk, inet_flag::multicast_loop));
    EXPECT_TRUE(inet_test_flag(so->sk, inet_flag::multicast_all));
    EXPECT_FALSE(inet_test_flag(so->sk, inet_flag::connection_oriented));
    EXPECT_EQ(inet->pmtu_mode, IP_PMTUDISC_WANT);
    EXPECT_EQ(so->sk->sk_reuse, 0) << "the permanent entry does not ask for reuse";
    EXPECT_EQ(so->sk->sk_destruct, inet_sock_destruct);

    init_net.ipv4.sysctl_ip_no_pmtu_disc = 1;
    socket* nodisc = dgram();
    ASSERT_NE(nodisc, nullptr);
    EXPECT_EQ(inet_sk(nodisc->sk)->pmtu_mode, IP_PMTUDISC_DONT);
    // The setting belongs to init_net, which other tests also use.
    init_net.ipv4.sysctl_ip_no_pmtu_disc = 0;
}

TEST_F(SocketCreate, RawSocketsNeedTheCapabilityAndTakeTheirProtocolAsPort)
{
    {
        // The lowered credentials last until the end of this block, so the raw socket created
        // after it is privileged again.
        host::cred_scope creds;
        creds.unprivileged();
        EXPECT_EQ(create(SOCK_RAW, IPPROTO_ICMP, nullptr), -EPERM);
        EXPECT_EQ(create(SOCK_RAW, IPPROTO_ICMP, nullptr, 1), 0) << "kernel sockets need no capability";
    }
    socket* raw = nullptr;
    ASSERT_EQ(create(SOCK_RAW, IPPROTO_RAW, &raw), 0);
    EXPECT_EQ(raw->ops, &inet_raw_socket_ops);
    // A raw socket has no port of its own and carries its protocol there: sk_num holds 255 in host
    // order, source_port the same number in network order.
    EXPECT_EQ(raw->sk->sk_num, IPPROTO_RAW);
    EXPECT_EQ(inet_sk(raw->sk)->source_port, cpu_to_be16(IPPROTO_RAW));
    EXPECT_TRUE(inet_test_flag(raw->sk, inet_flag::header_included)) << "protocol 255 writes its own header";
    EXPECT_EQ(raw->sk->sk_reuse, 1) << "the raw entry asks for address reuse";
}

TEST_F(SocketCreate, RegistrationKeepsPermanentEntriesAndRefusesOverrides)
{
    // A second entry for a permanent protocol of the same type is refused.
    inet_protosw_entry again = {{}, SOCK_DGRAM, PROTO_PERM, &transport::prot, &inet_raw_socket_ops, 0};
    inet_register_protosw(&again);
    EXPECT_TRUE(logged("IPv4: Attempt to override permanent protocol 253"));
    socket* so = dgram();
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->ops, &inet_dgram_ops) << "the permanent entry still answers";

    // A type outside the switch is logged and not linked, so this entry needs no unregistering.
    inet_protosw_entry bad_type = {{}, 11, 1, &transport::prot, &inet_dgram_ops, 0};
    inet_register_protosw(&bad_type);
    EXPECT_TRUE(logged("IPv4: Ignoring attempt to register invalid socket type 11"));

    // Unregistering a permanent entry just logs. The create with protocol 0 further down still
    // finds it.
    inet_unregister_protosw(&transport::perm);
    EXPECT_TRUE(logged("IPv4: Attempt to unregister permanent protocol 253"));

    // A non-permanent entry goes after the permanent ones and can go again.
    inet_protosw_entry extra = {{}, SOCK_DGRAM, 200, &transport::prot, &inet_raw_socket_ops, 0};
    inet_register_protosw(&extra);
    socket* x = nullptr;
    ASSERT_EQ(create(SOCK_DGRAM, 200, &x), 0);
    EXPECT_EQ(x->ops, &inet_raw_socket_ops);
    // Protocol 0 takes the first entry of the list, which makes it a probe for the order: had the
    // new entry gone in front, this socket would report protocol 200.
    socket* first = nullptr;
    ASSERT_EQ(create(SOCK_DGRAM, 0, &first), 0);
    EXPECT_EQ(int(first->sk->sk_protocol), PROTO_PERM) << "the permanent entry stays first";
    // The entry lives on this function's stack, so it must leave the switch before the function
    // returns.
    inet_unregister_protosw(&extra);
    EXPECT_EQ(create(SOCK_DGRAM, 200, nullptr), -EPROTONOSUPPORT);
}

using Bind = Fixture;

// The bound address is kept twice: sk_rcv_saddr is the one to receive on, saddr the one to send
// from. Broadcast and multicast addresses can be received on but not sent from, so their saddr
// stays 0.
TEST_F(Bind, AddressKinds)
{
    struct row {
        const char* what;
        u32 a;
        int err;
        u32 saddr;  // after a successful bind
    } rows[] = {
        {"any", 0, 0, 0},
        {"local", addr(10, 0, 0, 1), 0, addr(10, 0, 0, 1)},
        {"broadcast: the device picks the source", addr(10, 0, 0, 255), 0, 0},
        {"multicast: the device picks the source", addr(224, 0, 0, 9), 0, 0},
        {"not local", addr(10, 0, 0, 7), -EADDRNOTAVAIL, 0},
        {"not local, remote", addr(192, 0, 2, 1), -EADDRNOTAVAIL, 0},
    };
    for (const row& r : rows) {
        socket* so = dgram();
        ASSERT_NE(so, nullptr);
        EXPECT_EQ(bind(so, r.a, 5000), r.err) << r.what;
        if (!r.err) {
            EXPECT_EQ(so->sk->sk_rcv_saddr, r.a) << r.what;
            EXPECT_EQ(inet_sk(so->sk)->saddr, r.saddr) << r.what;
            EXPECT_EQ(inet_sk(so->sk)->source_port, cpu_to_be16(5000)) << r.what;
            // A nonzero port sets the port lock in every successful row. The address lock follows
            // the address: the wildcard row must leave it clear.
            EXPECT_EQ(so->sk->sk_userlocks & SOCK_BINDPORT_LOCK, SOCK_BINDPORT_LOCK) << r.what;
            EXPECT_EQ(!!(so->sk->sk_userlocks & SOCK_BINDADDR_LOCK), r.a != 0) << r.what;
        } else {
            EXPECT_EQ(so->sk->sk_num, 0) << r.what;
        }
        // Each row binds port 5000, so its socket goes before the next row asks for the port.
        sock_release(so);
        open.pop_back();
    }
}

// Each of the three permissions is tried on its own socket, so one cannot stand in for another.
// Port 0 keeps the sockets from competing for one port.
TEST_F(Bind, NonLocalAddressNeedsFreeBindTransparentOrTheSetting)
{
    const u32 remote = addr(192, 0, 2, 1);
    socket* a = dgram();
    ASSERT_EQ(setint(a, IP_FREEBIND, 1), 0);
    EXPECT_EQ(bind(a, remote, 0), 0);
    socket* b = dgram();
    ASSERT_EQ(setint(b, IP_TRANSPARENT, 1), 0);
    EXPECT_EQ(bind(b, remote, 0), 0);
    // This socket has neither option set, so the namespace setting alone must let the bind
    // through.
    init_net.ipv4.sysctl_ip_nonlocal_bind = 1;
    socket* c = dgram();
    EXPECT_EQ(bind(c, remote, 0), 0);
    init_net.ipv4.sysctl_ip_nonlocal_bind = 0;
}

TEST_F(Bind, ShortAddressWrongFamilyAndSecondBind)
{
    socket* so = dgram();
    sockaddr_in s = sin(0, 6000);
    // 15 is one byte less than a sockaddr_in. A refused bind leaves the socket unbound, which is
    // why one socket can go through all these cases.
    EXPECT_EQ(so->ops->bind(so, reinterpret_cast<sockaddr*>(&s), 15), -EINVAL);
    s.sin_family = AF_UNIX;
    EXPECT_EQ(so->ops->bind(so, reinterpret_cast<sockaddr*>(&s), sizeof(s)), -EAFNOSUPPORT);
    s.sin_family = AF_UNSPEC;
    s.sin_addr.s_addr = addr(10, 0, 0, 1);
    EXPECT_EQ(so->ops->bind(so, reinterpret_cast<sockaddr*>(&s), sizeof(s)), -EAFNOSUPPORT)
        << "family 0 only with the wildcard address";
    s.sin_addr.s_addr = 0;
    EXPECT_EQ(so->ops->bind(so, reinterpret_cast<sockaddr*>(&s), sizeof(s)), 0);
    EXPECT_EQ(bind(so, 0, 6001), -EINVAL) << "a socket binds once";
}

TEST_F(Bind, PrivilegedPortsAndTakenPorts)
{
    {
        host::cred_scope creds;
        creds.unprivileged();
        socket* so = dgram();
        EXPECT_EQ(bind(so, 0, 80), -EACCES);
        // 1024 is the first port open to everyone under the default setting. With the start
        // lowered to 0, port 80 is open as well.
        EXPECT_EQ(bind(so, 0, 1024), 0);
        init_net.ipv4.sysctl_ip_unprivileged_port_start = 0;
        socket* low = dgram();
        EXPECT_EQ(bind(low, 0, 80), 0);
        init_net.ipv4.sysctl_ip_unprivileged_port_start = 1024;
    }
    // From here the credentials are back to normal, so the only obstacle is the port that a
    // already holds.
    socket* a = dgram();
    socket* b = dgram();
    ASSERT_EQ(bind(a, addr(10, 0, 0, 1), 7000), 0);
    EXPECT_EQ(bind(b, addr(10, 0, 0, 1), 7000), -EADDRINUSE);
    EXPECT_EQ(b->sk->sk_rcv_saddr, 0u) << "a failed bind clears the address";
    EXPECT_EQ(inet_sk(b->sk)->saddr, 0u);
    EXPECT_EQ(bind(b, addr(10, 0, 0, 1), 7001), 0) << "the socket may bind again";
}

TEST_F(Bind, NoPortBindReservesNoneUntilAnAutomaticBind)
{
    socket* so = dgram();
    ASSERT_EQ(setint(so, IP_BIND_ADDRESS_NO_PORT, 1), 0);
    ASSERT_EQ(bind(so, addr(10, 0, 0, 1), 0), 0);
    EXPECT_EQ(so->sk->sk_num, 0);
    // The bind fixed the address but asked the transport for nothing. The port is taken by
    // inet_send_prepare, and 40000 is the first automatic one in this fixture.
    EXPECT_TRUE(transport::ports.empty());
    ASSERT_EQ(inet_send_prepare(so->sk), 0);
    EXPECT_EQ(so->sk->sk_num, 40000);
    EXPECT_EQ(inet_sk(so->sk)->source_port, cpu_to_be16(40000));

    // With every automatic port taken the automatic bind fails with -EAGAIN.
    socket* other = dgram();
    // A nonzero result from get_port means that no port could be had. The protocol table is
    // shared, so the real function goes back below.
    transport::prot.get_port = [](sock*, unsigned short) { return 1; };
    EXPECT_EQ(inet_send_prepare(other->sk), -EAGAIN);
    transport::prot.get_port = transport::get_port;
}

using Names = Fixture;

TEST_F(Names, LocalAndPeerNames)
{
    socket* so = dgram();
    sockaddr_in out;
    // The fill makes sure that the zeros in sin_zero were written by getname and were not there
    // before.
    memset(&out, 0xAA, sizeof(out));
    // The last argument picks the side: 1 asks for the peer, which an unconnected socket lacks,
    // and 0 for the local name. Success returns the address length, 16.
    EXPECT_EQ(so->ops->getname(so, reinterpret_cast<sockaddr*>(&out), 1), -ENOTCONN);
    ASSERT_EQ(so->ops->getname(so, reinterpret_cast<sockaddr*>(&out), 0), 16);
    EXPECT_EQ(out.sin_family, AF_INET);
    EXPECT_EQ(out.sin_addr.s_addr, 0u);
    for (u8 z : out.sin_zero)
        EXPECT_EQ(z, 0);

    ASSERT_EQ(connect(so, addr(10, 0, 0, 2), 53), 0);
    ASSERT_EQ(so->ops->getname(so, reinterpret_cast<sockaddr*>(&out), 1), 16);
    EXPECT_EQ(out.sin_addr.s_addr, addr(10, 0, 0, 2));
    EXPECT_EQ(out.sin_port, cpu_to_be16(53));
    // The socket was never bound, so both the local address and the port come from the connect.
    ASSERT_EQ(so->ops->getname(so, reinterpret_cast<sockaddr*>(&out), 0), 16);
    EXPECT_EQ(out.sin_addr.s_addr, addr(10, 0, 0, 1)) << "the source the route chose";
    EXPECT_EQ(out.sin_port, cpu_to_be16(40000)) << "the automatic port";
}

using Shutdown = Fixture;

// The argument plus one is the mask: 0 gives 1 (receive), 1 gives 2 (send), 2 gives 3 (both). 3
// would become 4, outside the mask, and -1 would become 0, so both are refused.
TEST_F(Shutdown, MasksAndTheClosedSocket)
{
    socket* so = dgram();
    EXPECT_EQ(so->ops->shutdown(so, 3), -EINVAL);
    EXPECT_EQ(so->ops->shutdown(so, -1), -EINVAL);
    EXPECT_EQ(so->ops->shutdown(so, 0), -ENOTCONN) << "a closed socket reports it";
    EXPECT_EQ(so->sk->sk_shutdown, RCV_SHUTDOWN) << "but still records the mask";
    ASSERT_EQ(connect(so, addr(10, 0, 0, 2), 53), 0);
    // The masks add up: the receive bit left by the failed call and the send bit from this one
    // give 1 | 2 = 3, the full SHUTDOWN_MASK.
    EXPECT_EQ(so->ops->shutdown(so, 1), 0);
    EXPECT_EQ(so->sk->sk_shutdown, SHUTDOWN_MASK);
}

TEST_F(Shutdown, DatagramConnectToFamilyZeroDisconnects)
{
    socket* so = dgram();
    ASSERT_EQ(connect(so, addr(10, 0, 0, 2), 53), 0);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    EXPECT_EQ(so->ops->connect(so, &unspec, 1, 0), -EINVAL) << "shorter than the family";
    EXPECT_EQ(so->ops->connect(so, &unspec, sizeof(unspec), 0), 0);
    // Just one of the two calls reached the transport: the one with the short address was refused
    // before it.
    EXPECT_EQ(transport::disconnects, 1);
}

using Defaults = Fixture;

TEST_F(Defaults, NamespaceDefaultsAndCounterBlocks)
{
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    EXPECT_EQ(low, 32768);
    EXPECT_EQ(high, 60999);
    kgid_t glow, ghigh;
    inet_get_ping_group_range(&init_net, &glow, &ghigh);
    // The low end 1 lies above the high end 0, so no group falls within the range.
    EXPECT_EQ(glow.val, 1u);
    EXPECT_EQ(ghigh.val, 0u) << "an empty range";
    EXPECT_EQ(init_net.ipv4.sysctl_ip_unprivileged_port_start, 1024);
    EXPECT_EQ(init_net.ipv4.sysctl_igmp_max_memberships, 20);
    EXPECT_EQ(init_net.ipv4.sysctl_igmp_max_msf, 10);
    EXPECT_EQ(init_net.ipv4.sysctl_igmp_qrv, 2);

    // inet_mib_net_init writes into the live counters of init_net, so they are saved here and
    // copied back at the end.
    u32 saved_tcp[16];
    memcpy(saved_tcp, init_net.ipv4.tcp_counters, sizeof(saved_tcp));
    u64 saved_ip = init_net.ipv4.ip_counters[IP_CNT_OUT_NO_ROUTES];
    ASSERT_EQ(inet_mib_net_init(&init_net), 0);
    EXPECT_EQ(snmp_fold_field(init_net.ipv4.tcp_counters, TCP_CNT_RTO_ALGORITHM), 1u);
    EXPECT_EQ(snmp_fold_field(init_net.ipv4.tcp_counters, TCP_CNT_RTO_MIN), 200u);
    EXPECT_EQ(snmp_fold_field(init_net.ipv4.tcp_counters, TCP_CNT_RTO_MAX), 120000u);
    // The maximum is stored as -1 in an unsigned counter, hence the cast before comparing.
    EXPECT_EQ(s32(snmp_fold_field(init_net.ipv4.tcp_counters, TCP_CNT_MAX_CONN)), -1);
    EXPECT_EQ(snmp_fold_field(init_net.ipv4.tcp_counters, TCP_CNT_ACTIVE_OPENS), 0u);
    // The value is 2^32 + 2, with bits in both halves. A read that lost the upper 32 bits would
    // return 2.
    init_net.ipv4.ip_counters[IP_CNT_OUT_NO_ROUTES] = 0x100000002ull;
    EXPECT_EQ(snmp_fold_field64(init_net.ipv4.ip_counters, IP_CNT_OUT_NO_ROUTES, 0), 0x100000002ull);
    memcpy(init_net.ipv4.tcp_counters, saved_tcp, sizeof(saved_tcp));
    init_net.ipv4.ip_counters[IP_CNT_OUT_NO_ROUTES] = saved_ip;
}

// A day has 86400 * 1000 = 86400000 milliseconds, so a valid time is below that once converted to
// host order. Noon, for example, is 43200000.
TEST(InetTimestamp, MillisecondsSinceMidnightInNetworkOrder)
{
    u32 t = be32_to_cpu(inet_current_timestamp());
    EXPECT_LT(t, 86400u * 1000u);
}

}  // namespace
}  // namespace inettest

namespace inettest {
namespace {

using Ioctl = Fixture;

TEST_F(Ioctl, DispatchByRequest)
{
    socket* so = dgram();
    EXPECT_EQ(so->ops->ioctl(so, 0x890D, 0), -EINVAL);
    // A request the family does not know goes on to the transport. This one has no ioctl handler,
    // so -ENOIOCTLCMD comes back rather than -EINVAL.
    EXPECT_EQ(so->ops->ioctl(so, 0x1234, 0), -ENOIOCTLCMD) << "no transport ioctl";
    netif_request ifr{};
    strcpy(ifr.name, dev->name);
    ASSERT_EQ(so->ops->ioctl(so, 0x8915, reinterpret_cast<unsigned long>(&ifr)), 0) << "get address";
    sockaddr_in a;
    // The answer is written into the request itself, so the address is copied out of its union
    // before it is read as a sockaddr_in.
    memcpy(&a, &ifr.u, sizeof(a));
    EXPECT_EQ(a.sin_addr.s_addr, addr(10, 0, 0, 1)) << "copied back";
}

}  // namespace
}  // namespace inettest

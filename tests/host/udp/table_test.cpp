// Binding ports (given, searched in the local port range, reuse and port-reuse groups,
// conflicts, long chains) and the scored lookup.
#include "udp_fixture.h"

#include <net/sock_reuseport.h>

#include <set>

namespace udptest {
namespace {

using TableTest = UdpTest;

// Socket a binds first and must succeed; the row's expectation is for b on the same port. Two
// binds conflict when their addresses overlap, a wildcard overlapping every address, and their
// devices overlap too, unless both sockets allow reuse.
TEST_F(TableTest, GivenPortConflictsFollowAddressDeviceAndReuse)
{
    struct row {
        const char* what;
        u32 first_addr, second_addr;
        // 0 means not bound to a device, which overlaps with any device: 3 against 4 is no
        // conflict, 3 against 0 is.
        int first_dev, second_dev;
        bool reuse;
        // The value bind returns for the second socket: 0 when it got the port, 1 when it was
        // refused.
        int expect;
    } rows[] = {
        {"wildcard then exact", 0, LOCAL, 0, 0, false, 1},
        {"exact then wildcard", LOCAL, 0, 0, 0, false, 1},
        {"two different addresses", LOCAL, addr(10, 0, 0, 7), 0, 0, false, 0},
        {"same address, both reuse", LOCAL, LOCAL, 0, 0, true, 0},
        {"different devices", 0, 0, 3, 4, false, 0},
        {"one device, one any", 0, 0, 3, 0, false, 1},
    };
    for (const row& r : rows) {
        sock* a = make();
        sock* b = make();
        a->sk_bound_dev_if = r.first_dev;
        b->sk_bound_dev_if = r.second_dev;
        a->sk_reuse = b->sk_reuse = r.reuse;
        ASSERT_EQ(bind(a, r.first_addr, 5300), 0) << r.what;
        EXPECT_EQ(bind(b, r.second_addr, 5300), r.expect) << r.what;
        if (r.expect == 0)
            EXPECT_EQ(b->sk_num, 5300) << r.what;
        else
            EXPECT_FALSE(udp_hashed(b)) << r.what;
        // Both sockets go before the next row, which binds port 5300 again.
        close(a);
        close(b);
    }
}

TEST_F(TableTest, ClosingFreesThePort)
{
    sock* a = make();
    ASSERT_EQ(bind(a, 0, 5301), 0);
    // Both slots are looked up while the socket is bound, since the address hash is computed from
    // the socket itself and it is gone after close. The counts of 1 rely on empty tables, which
    // the fixture checks before each case.
    udp_slot* slot = udp_port_slot(&udp_table, &init_net, 5301);
    udp_slot* aslot = udp_addr_slot(&udp_table, udp_addr_hash(a));
    EXPECT_EQ(slot->count, 1);
    EXPECT_EQ(aslot->count, 1);
    close(a);
    EXPECT_EQ(slot->count, 0);
    EXPECT_EQ(aslot->count, 0);
    EXPECT_TRUE(hlist_is_empty(&slot->head));
    sock* b = make();
    EXPECT_EQ(bind(b, 0, 5301), 0);
}

TEST_F(TableTest, AutomaticPortsStayInTheRangeAndRunOut)
{
    // Both ends belong to the range, so 40000 to 40009 gives exactly ten ports for the ten sockets
    // below. The fixture sets the usual range again for the next case.
    init_net.ipv4.sysctl_ip_local_port_range[0] = 40000;
    init_net.ipv4.sysctl_ip_local_port_range[1] = 40009;
    std::set<unsigned> ports;
    for (int i = 0; i < 10; i++) {
        sock* sk = make();
        ASSERT_EQ(bind(sk, 0, 0), 0) << i;
        EXPECT_GE(sk->sk_num, 40000);
        EXPECT_LE(sk->sk_num, 40009);
        ports.insert(sk->sk_num);
    }
    EXPECT_EQ(ports.size(), 10u) << "every socket got a port of its own";
    sock* late = make();
    EXPECT_EQ(bind(late, 0, 0), 1) << "the range is used up";
    // A failed search must leave the socket without a port, so that the same socket can try again
    // below.
    EXPECT_EQ(late->sk_num, 0);
    // A port freed inside the range is found again.
    close(socks.front());
    // One port in ten is free now, so the search succeeds only if it covers the whole range,
    // wherever it starts.
    EXPECT_EQ(bind(late, 0, 0), 0);
}

TEST_F(TableTest, PortReuseSocketsOfOneOwnerShareAGroup)
{
    sock* a = make();
    sock* b = make();
    sock* plain = make();
    // Set before binding, because the bind is what creates the group for the first socket and adds
    // the second to it.
    a->sk_reuseport = b->sk_reuseport = 1;
    ASSERT_EQ(bind(a, 0, 5302), 0);
    ASSERT_EQ(bind(b, 0, 5302), 0);
    ASSERT_NE(a->sk_reuseport_cb, nullptr);
    EXPECT_EQ(a->sk_reuseport_cb, b->sk_reuseport_cb);
    EXPECT_EQ(static_cast<reuseport_group*>(a->sk_reuseport_cb)->count, 2);
    EXPECT_EQ(bind(plain, 0, 5302), 1) << "without port reuse the port is taken";
    sock* other_owner = make();
    other_owner->sk_reuseport = 1;
    // The user id is what sets this socket apart: it asks for port reuse just as the group's
    // members do.
    other_owner->sk_uid = kuid_t{1000};
    EXPECT_EQ(bind(other_owner, 0, 5302), 1) << "another owner may not join";
    close(a);
    // The group outlives the member that created it and stays with the one that remains.
    EXPECT_EQ(static_cast<reuseport_group*>(b->sk_reuseport_cb)->count, 1);
}

TEST_F(TableTest, LongPortChainsAreCheckedThroughTheAddressChains)
{
    // Eleven sockets on one port slot (ports 256 apart share it); then binds of the first port.
    for (int i = 0; i < 11; i++) {
        sock* sk = make();
        ASSERT_EQ(bind(sk, addr(10, 0, 1, u8(i + 1)), u16(1000 + 256 * i)), 0);
    }
    // The table has 256 slots, so ports 1000, 1256 and so on up to 3560 share one. The binds below
    // depend on this chain being long, hence the hard check.
    ASSERT_EQ(udp_port_slot(&udp_table, &init_net, 1000)->count, 11);
    sock* wild = make();
    EXPECT_EQ(bind(wild, 0, 1000), 1) << "the wildcard bind meets 10.0.1.1:1000";
    sock* same = make();
    EXPECT_EQ(bind(same, addr(10, 0, 1, 1), 1000), 1);
    sock* other = make();
    EXPECT_EQ(bind(other, addr(10, 0, 1, 2), 1000), 0) << "10.0.1.2 holds another port";
}

TEST_F(TableTest, LookupScoresSocketsOfTheDestinationPort)
{
    sock* wildcard = make();
    sock* exact = make();
    ASSERT_EQ(bind(wildcard, 0, 53), 0);
    // Reuse is needed on both sockets before the second bind, since a wildcard and an exact
    // address on one port conflict without it.
    exact->sk_reuse = wildcard->sk_reuse = 1;
    ASSERT_EQ(bind(exact, LOCAL, 53), 0);
    // The lookup returns a socket without taking a reference, so its callers stay inside a
    // read-side section while they use the result.
    rcu_read_lock();
    EXPECT_EQ(__udp4_lib_lookup(&init_net, PEER, cpu_to_be16(9), LOCAL, cpu_to_be16(53), 2, 0, &udp_table, nullptr), exact);
    EXPECT_EQ(__udp4_lib_lookup(&init_net, PEER, cpu_to_be16(9), addr(10, 0, 0, 9), cpu_to_be16(53), 2, 0, &udp_table,
                                nullptr),
              wildcard);
    EXPECT_EQ(__udp4_lib_lookup(&init_net, PEER, cpu_to_be16(9), LOCAL, cpu_to_be16(54), 2, 0, &udp_table, nullptr),
              nullptr);
    rcu_read_unlock();
}

TEST_F(TableTest, ConnectedAndDeviceBoundSocketsWinAndMismatchesAreSkipped)
{
    sock* open_sk = make();
    sock* connected = make();
    sock* later = make();
    for (sock* s : {open_sk, connected, later})
        s->sk_reuse = 1;
    ASSERT_EQ(bind(open_sk, LOCAL, 700), 0);
    ASSERT_EQ(bind(connected, LOCAL, 700), 0);
    connect_to(connected, PEER, 9);
    rcu_read_lock();
    // The destination stays LOCAL port 700; the source address, source port and arriving device
    // vary, as these decide between the sockets.
    auto look = [](u32 from, u16 sport, int dif) {
        return __udp4_lib_lookup(&init_net, from, cpu_to_be16(sport), LOCAL, cpu_to_be16(700), dif, 0, &udp_table,
                                 nullptr);
    };
    EXPECT_EQ(look(PEER, 9, 2), connected);
    EXPECT_EQ(look(PEER, 10, 2), open_sk) << "another peer port: the connected socket does not match";
    EXPECT_EQ(look(addr(10, 0, 0, 3), 9, 2), open_sk);
    rcu_read_unlock();
    // Of two unconnected sockets with one score, the one bound later (the chain's head) wins.
    ASSERT_EQ(bind(later, LOCAL, 700), 0);
    rcu_read_lock();
    EXPECT_EQ(look(addr(10, 0, 0, 3), 9, 2), later);
    rcu_read_unlock();
    // A device-bound socket matches only its device and then scores higher.
    later->sk_bound_dev_if = 5;
    rcu_read_lock();
    EXPECT_EQ(look(addr(10, 0, 0, 3), 9, 5), later);
    EXPECT_EQ(look(addr(10, 0, 0, 3), 9, 2), open_sk);
    rcu_read_unlock();
}

TEST_F(TableTest, PortReuseGroupsSpreadFlowsAndKeepEachFlowOnOneSocket)
{
    sock* a = make();
    sock* b = make();
    a->sk_reuseport = b->sk_reuseport = 1;
    ASSERT_EQ(bind(a, 0, 5303), 0);
    ASSERT_EQ(bind(b, 0, 5303), 0);
    std::set<sock*> seen;
    rcu_read_lock();
    // The flows differ only in their source port, 1000 to 1063. Each is looked up twice, because a
    // flow that changed sockets would split its datagrams between two readers.
    for (u16 sport = 1000; sport < 1064; sport++) {
        sock* first = __udp4_lib_lookup(&init_net, PEER, cpu_to_be16(sport), LOCAL, cpu_to_be16(5303), 2, 0,
                                        &udp_table, nullptr);
        sock* again = __udp4_lib_lookup(&init_net, PEER, cpu_to_be16(sport), LOCAL, cpu_to_be16(5303), 2, 0,
                                        &udp_table, nullptr);
        ASSERT_TRUE(first == a || first == b);
        EXPECT_EQ(first, again) << "one flow, one socket";
        seen.insert(first);
    }
    rcu_read_unlock();
    // The check asks that both members get some flows, not that the split is even.
    EXPECT_EQ(seen.size(), 2u) << "64 flows all went to one member";
}

TEST_F(TableTest, DisconnectKeepsALockedPortAndRehashesTheAddress)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 5304), 0);
    // Only the port counts as chosen by the user, so the disconnect keeps 5304 and clears the
    // address.
    sk->sk_userlocks = SOCK_BINDPORT_LOCK;
    connect_to(sk, PEER, 9);
    EXPECT_EQ(udp_disconnect(sk, 0), 0);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(sk->sk_daddr, 0u);
    EXPECT_EQ(sk->sk_rcv_saddr, 0u) << "the address was not locked";
    EXPECT_EQ(sk->sk_num, 5304) << "the port was";
    rcu_read_lock();
    EXPECT_EQ(__udp4_lib_lookup(&init_net, PEER, cpu_to_be16(9), addr(10, 0, 0, 9), cpu_to_be16(5304), 2, 0,
                                &udp_table, nullptr),
              sk)
        << "now found on the wildcard chain";
    rcu_read_unlock();
    // With no lock left, the second disconnect gives up the port too and takes the socket out of
    // the tables.
    sk->sk_userlocks = 0;
    EXPECT_EQ(udp_disconnect(sk, 0), 0);
    EXPECT_FALSE(udp_hashed(sk));
    EXPECT_EQ(sk->sk_num, 0);
}

}  // namespace
}  // namespace udptest

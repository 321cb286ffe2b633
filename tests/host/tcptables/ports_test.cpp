// Bind buckets and the local port of connect: bucket lifetime, port inheritance, the
// ephemeral search (parity, explicitly bound ports, sharing, exhaustion) and the recycling of
// a TIME-WAIT record with the connecting socket's 4-tuple.
#include "tables_fixture.h"

namespace tcptables {
namespace {

constexpr u32 LOCAL = addr(10, 0, 0, 1);
constexpr u32 PEER = addr(10, 0, 0, 2);
constexpr u32 PEER2 = addr(10, 0, 0, 3);

struct PortsTest : TablesTest {
    // Both ends belong to the range: (40000, 40001) offers two ports. The setting is in the global
    // init_net, so a case that searches sets its own range first.
    void range(int low, int high)
    {
        init_net.ipv4.sysctl_ip_local_port_range[0] = low;
        init_net.ipv4.sysctl_ip_local_port_range[1] = high;
    }
    // Local port 0 means unbound, which makes inet_hash_connect search the range instead of
    // keeping a port.
    sock* connecting(u32 faddr, u16 fport) { return make(LOCAL, 0, faddr, port(fport), TCP_ST_SYN_SENT); }
    // The reference taken by the lookup is dropped at once. The result serves only for comparison
    // and stays valid because the socket still has its own reference.
    sock* found(u32 faddr, u16 fport, u16 lport)
    {
        sock* sk = __inet_lookup_established(&init_net, &h, faddr, port(fport), LOCAL, lport, 1, 0);
        if (sk)
            refcount_dec(&sk->sk_refcnt);
        return sk;
    }
};

TEST_F(PortsTest, TheLastOwnerLeavingFreesTheBucket)
{
    sock* a = make(LOCAL, 5000, 0, 0, TCP_ST_CLOSE);
    sock* b = make(0, 5000, 0, 0, TCP_ST_CLOSE);
    tcp_bind_bucket* tb = bind(a);
    // A bucket stands for the port alone: the exact and the wildcard address share it.
    EXPECT_EQ(bind(b), tb);
    EXPECT_EQ(inet_csk(a)->bind_bucket, tb);
    EXPECT_EQ(tb->owners.first, &b->sk_bind_node) << "newest owner first";
    inet_put_port(a);
    EXPECT_EQ(a->sk_num, 0);
    EXPECT_EQ(inet_csk(a)->bind_bucket, nullptr);
    // One owner, b, is left, so the bucket has to outlive the first release.
    EXPECT_EQ(bucket_of_port(5000), tb);
    inet_put_port(b);
    EXPECT_EQ(bucket_of_port(5000), nullptr);
    inet_put_port(b);  // unbound: nothing to do
}

TEST_F(PortsTest, AChildInheritsItsListenersPortOrOwnsItsRedirectedOne)
{
    sock* lsk = make(0, 80, 0, 0, TCP_ST_LISTEN);
    tcp_bind_bucket* tb = bind(lsk);
    sock* child = make(LOCAL, 80, PEER, port(40000), TCP_ST_SYN_RECV);
    // The child has the listener's port 80 and joins its bucket. The redirected child below is on
    // 8080, which differs from the listener's port, so a bucket of its own is made.
    EXPECT_EQ(__inet_inherit_port(lsk, child), 0);
    EXPECT_EQ(inet_csk(child)->bind_bucket, tb);

    sock* redirected = make(LOCAL, 8080, PEER, port(40001), TCP_ST_SYN_RECV);
    EXPECT_EQ(__inet_inherit_port(lsk, redirected), 0);
    tcp_bind_bucket* own = inet_csk(redirected)->bind_bucket;
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, tb);
    EXPECT_EQ(own->port, 8080);
    EXPECT_EQ(bucket_of_port(8080), own);

    sock* unbound = make(0, 81, 0, 0, TCP_ST_LISTEN);
    sock* orphan = make(LOCAL, 81, PEER, port(40002), TCP_ST_SYN_RECV);
    // A listener without a bucket has no port to hand on, so the child stays unbound and the
    // caller gets an error.
    EXPECT_EQ(__inet_inherit_port(unbound, orphan), -ENOENT);
    EXPECT_EQ(inet_csk(orphan)->bind_bucket, nullptr);
}

TEST_F(PortsTest, TheFirstPassTriesThePortsOfTheLowEndsParity)
{
    // The low end is even, so the first pass tries 40000 and 40002 and the second 40001 and 40003.
    // Which odd port is tried first is left open, so the check accepts either.
    range(40000, 40003);
    // Both even ports are bound explicitly: only the second (odd) pass finds a port.
    bind(make(0, 40000, 0, 0, TCP_ST_CLOSE));
    bind(make(0, 40002, 0, 0, TCP_ST_CLOSE));
    sock* sk = connecting(PEER, 80);
    ASSERT_EQ(inet_hash_connect(&row, sk), 0);
    EXPECT_TRUE(sk->sk_num == 40001 || sk->sk_num == 40003) << sk->sk_num;
    EXPECT_EQ(inet_sk(sk)->source_port, cpu_to_be16(sk->sk_num));
    EXPECT_EQ(found(PEER, 80, sk->sk_num), sk);
    tcp_bind_bucket* tb = inet_csk(sk)->bind_bucket;
    ASSERT_NE(tb, nullptr);
    // A bucket made by the connect search carries -1 in both reuse states. Buckets made by an
    // explicit bind are passed over by the search, even with reuse allowed.
    EXPECT_EQ(tb->addr_reuse_state, -1);
    EXPECT_EQ(tb->port_reuse_state, -1);

    // In [40000, 40001] the even port is bound explicitly: the odd one is taken.
    range(40000, 40001);
    sock* second = connecting(PEER2, 80);
    ASSERT_EQ(inet_hash_connect(&row, second), 0);
    EXPECT_EQ(second->sk_num, 40001);
}

TEST_F(PortsTest, ConnectsShareAPortTheirSearchMadeButNeverAnExplicitlyBoundOne)
{
    range(40000, 40001);
    sock* a = connecting(PEER, 80);
    ASSERT_EQ(inet_hash_connect(&row, a), 0);
    // 40000 is the only even port in the range, so the first pass can pick nothing else and the
    // result is fixed.
    EXPECT_EQ(a->sk_num, 40000);
    sock* b = connecting(PEER2, 80);  // another peer: the same port is unique for it
    ASSERT_EQ(inet_hash_connect(&row, b), 0);
    EXPECT_EQ(b->sk_num, 40000);
    sock* c = connecting(PEER, 80);  // a's 4-tuple: the other port
    ASSERT_EQ(inet_hash_connect(&row, c), 0);
    EXPECT_EQ(c->sk_num, 40001);
    sock* d = connecting(PEER, 80);  // both tuples taken
    EXPECT_EQ(inet_hash_connect(&row, d), -EADDRNOTAVAIL);
    // A failed search leaves the socket as it was, without a port and outside the table.
    EXPECT_EQ(d->sk_num, 0);
    EXPECT_TRUE(hlist_nulls_unhashed(&d->sk_node));

    range(50000, 50001);
    bind(make(0, 50000, 0, 0, TCP_ST_CLOSE));
    bind(make(0, 50001, 0, 0, TCP_ST_CLOSE), 1, 1);  // even one that allows reuse
    // No connection uses these ports, so no tuple is in the way: the explicit binds alone rule
    // both out.
    EXPECT_EQ(inet_hash_connect(&row, connecting(PEER, 9)), -EADDRNOTAVAIL);
}

TEST_F(PortsTest, ReservedPortsAndAnEmptyRangeAreNeverUsed)
{
    unsigned long map[65536 / (8 * sizeof(unsigned long))] = {};
    unsigned long* saved = init_net.ipv4.sysctl_local_reserved_ports;
    // One bit for each port. The global now points at an array on this case's stack, so the checks
    // up to the restore are EXPECT, not ASSERT: an early return would leave the pointer dangling.
    init_net.ipv4.sysctl_local_reserved_ports = map;
    set_bit(40000, map);
    range(40000, 40001);
    sock* sk = connecting(PEER, 80);
    EXPECT_EQ(inet_hash_connect(&row, sk), 0);
    EXPECT_EQ(sk->sk_num, 40001);
    set_bit(40001, map);
    EXPECT_EQ(inet_hash_connect(&row, connecting(PEER2, 80)), -EADDRNOTAVAIL);
    init_net.ipv4.sysctl_local_reserved_ports = saved;

    // With the low end above the high end there is no port to try, and the search must fail
    // instead of wrapping around.
    range(40001, 40000);
    EXPECT_EQ(inet_hash_connect(&row, connecting(PEER2, 81)), -EADDRNOTAVAIL);
}

TEST_F(PortsTest, ABoundSocketConnectsOnItsOwnPortUnlessTheTupleIsTaken)
{
    sock* alone = make(LOCAL, 6000, PEER, port(80), TCP_ST_SYN_SENT);
    bind(alone);
    ASSERT_EQ(inet_hash_connect(&row, alone), 0);
    EXPECT_EQ(found(PEER, 80, 6000), alone);

    sock* sharer = make(LOCAL, 6000, PEER, port(80), TCP_ST_SYN_SENT);
    bind(sharer);
    // Sharing the bucket is no obstacle by itself. The connect fails because the full tuple equals
    // that of the first socket, while the next one has another peer and succeeds on the same port.
    EXPECT_EQ(inet_hash_connect(&row, sharer), -EADDRNOTAVAIL);
    sock* other_peer = make(LOCAL, 6000, PEER2, port(80), TCP_ST_SYN_SENT);
    bind(other_peer);
    EXPECT_EQ(inet_hash_connect(&row, other_peer), 0);
    EXPECT_EQ(found(PEER2, 80, 6000), other_peer);
}

TEST_F(PortsTest, ATimeWaitRecordOfTheTupleIsRecycledOnlyWhenItsProtocolAgrees)
{
    range(40000, 40001);
    sock* old = connecting(PEER, 80);
    ASSERT_EQ(inet_hash_connect(&row, old), 0);
    ASSERT_EQ(old->sk_num, 40000);
    // The record must exist before the socket gives up its port. It then owns the bucket too,
    // which would otherwise be freed with its last owner.
    inet_timewait_sock* tw = time_wait(old);
    ASSERT_NE(tw, nullptr);
    inet_put_port(old);  // the closed socket goes; the record keeps the port
    tcp_bind_bucket* tb = bucket_of_port(40000);
    ASSERT_NE(tb, nullptr);

    // The fixture's answer to whether the record's tuple may be reused: 0 refuses, 1 agrees.
    unique_answer = 0;
    sock* refused = connecting(PEER, 80);
    ASSERT_EQ(inet_hash_connect(&row, refused), 0);
    // 40000 is tried first, but the record holds that tuple and may not be recycled, so the second
    // pass takes 40001.
    EXPECT_EQ(refused->sk_num, 40001) << "the record keeps its tuple";

    unique_answer = 1;
    sock* sk = connecting(PEER, 80);
    ASSERT_EQ(inet_hash_connect(&row, sk), 0);
    // The refused socket now holds the tuple on 40001, so recycling the record on 40000 is the
    // only way for this connect to succeed.
    EXPECT_EQ(sk->sk_num, 40000);
    EXPECT_EQ(found(PEER, 80, 40000), sk);
    EXPECT_EQ(tcp_ext_counter_read(&init_net, TCPX_TWRecycled), saved_tw_recycled + 1);
    EXPECT_EQ(tw_destroyed, 1) << "the recycled record was released";
    EXPECT_EQ(atomic_read(&row.tw_count), 0);
    EXPECT_EQ(bucket_of_port(40000), tb);
    // The new socket is first in the list and has no successor, so it is the sole owner of the
    // bucket that the record had kept alive.
    EXPECT_EQ(tb->owners.first, &sk->sk_bind_node);
    EXPECT_EQ(sk->sk_bind_node.next, nullptr) << "the record left the owners";
}

}  // namespace
}  // namespace tcptables

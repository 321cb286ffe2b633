// Established and listener lookups: what matches a 4-tuple, the reference a found entry
// carries, the listener scores and the two passes (exact address, then wildcard).
#include "tables_fixture.h"

namespace tcptables {
namespace {

constexpr u32 LOCAL = addr(10, 0, 0, 1);
constexpr u32 PEER = addr(10, 0, 0, 2);

using LookupTest = TablesTest;

TEST_F(LookupTest, EstablishedLookupMatchesTheWholeTupleAndTakesAReference)
{
    sock* sk = make(LOCAL, 80, PEER, port(40000), TCP_ST_ESTABLISHED);
    // Bound to device 3, and on port 81 so that its tuple cannot be confused with that of the
    // unbound socket.
    sock* bound = make(LOCAL, 81, PEER, port(40000), TCP_ST_ESTABLISHED, 3);
    ASSERT_TRUE(inet_ehash_nolisten(sk, nullptr));
    ASSERT_TRUE(inet_ehash_nolisten(bound, nullptr));
    // Insertion stores the hash in the socket. It must equal the one computed from the bare tuple,
    // because a lookup has only the tuple to find the chain with.
    EXPECT_EQ(sk->sk_hash, inet_established_hash(&init_net, LOCAL, 80, PEER, port(40000)));

    struct {
        const char* what;
        // The tuple is seen from the packet: its source is the socket's peer, and its destination
        // is the socket's own address and port. The peer port is in network order through port(),
        // while hnum is in host order.
        u32 saddr;
        u16 sport;
        u32 daddr;
        u16 hnum;
        // The device the packet arrived on and, for an enslaved device, the second index that
        // belongs to it; zero means there is none. A socket bound to 3 matches (3, 0) and (4, 3)
        // but not (4, 0).
        int dif, sdif;
        sock* expected;
    } cases[] = {
        {"the tuple", PEER, port(40000), LOCAL, 80, 1, 0, sk},
        {"another peer port", PEER, port(40001), LOCAL, 80, 1, 0, nullptr},
        {"another peer", addr(10, 0, 0, 9), port(40000), LOCAL, 80, 1, 0, nullptr},
        {"another local address", PEER, port(40000), addr(10, 0, 0, 7), 80, 1, 0, nullptr},
        {"another local port", PEER, port(40000), LOCAL, 8080, 1, 0, nullptr},
        {"bound socket, its device", PEER, port(40000), LOCAL, 81, 3, 0, bound},
        {"bound socket, another device", PEER, port(40000), LOCAL, 81, 4, 0, nullptr},
        {"bound socket, through its enslaved device", PEER, port(40000), LOCAL, 81, 4, 3, bound},
        {"unbound socket, packet of an enslaved device", PEER, port(40000), LOCAL, 80, 4, 3, nullptr},
    };
    for (auto& c : cases) {
        // Rows that expect no match read the count of sk only to have something valid to read; the
        // value is used just when a socket was found.
        int before = refcount_read(c.expected ? &c.expected->sk_refcnt : &sk->sk_refcnt);
        sock* found = __inet_lookup_established(&init_net, &h, c.saddr, c.sport, c.daddr, c.hnum, c.dif, c.sdif);
        EXPECT_EQ(found, c.expected) << c.what;
        if (found) {
            EXPECT_EQ(refcount_read(&found->sk_refcnt), before + 1) << c.what;
            // Gives back the lookup's reference, so the counts do not grow from row to row. The
            // count cannot reach zero here, so a plain decrement does.
            refcount_dec(&found->sk_refcnt);
        }
    }
}

// The stored sk_hash of an entry is never recomputed. If the first IPv6 hash drew a new shared
// secret, later IPv4 lookups would compute another value than the one stored and miss sockets that
// are still in the table.
TEST_F(LookupTest, TheFirstIpv6HashKeepsTheSecretThatIpv4EntriesWereHashedWith)
{
    sock* sk = make(LOCAL, 80, PEER, port(40000), TCP_ST_ESTABLISHED);
    ASSERT_TRUE(inet_ehash_nolisten(sk, nullptr));
    // A native IPv6 pair (not IPv4-mapped) takes the IPv6 form of the hash.
    sock* six = make(0, 443, 0, port(50000), TCP_ST_ESTABLISHED, 0, AF_INET6);
    const u8 local6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const u8 peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    memcpy(six->sk_v6_rcv_saddr, local6, 16);
    memcpy(six->sk_v6_daddr, peer6, 16);
    (void)inet_sk_established_hash(six);

    // The same tuple is hashed again after the IPv6 hash and compared with the value stored at
    // insertion. The lookup below then confirms that the entry can still be reached.
    EXPECT_EQ(inet_established_hash(&init_net, LOCAL, 80, PEER, port(40000)), sk->sk_hash);
    EXPECT_EQ(__inet_lookup_established(&init_net, &h, PEER, port(40000), LOCAL, 80, 1, 0), sk);
    refcount_dec(&sk->sk_refcnt);
}

TEST_F(LookupTest, AnEntryWithoutReferencesEndsTheLookupInsteadOfBeingSkipped)
{
    // Two entries of one tuple: the first (nearest the head) is being freed.
    sock* older = make(LOCAL, 80, PEER, port(40000), TCP_ST_ESTABLISHED);
    // New entries go to the head of the chain, so this one, inserted second, is met before the
    // older one.
    sock* dying = make(LOCAL, 80, PEER, port(40000), TCP_ST_ESTABLISHED);
    ASSERT_TRUE(inet_ehash_nolisten(older, nullptr));
    ASSERT_TRUE(inet_ehash_nolisten(dying, nullptr));
    // A count of zero on an entry that is still chained imitates a socket whose last reference is
    // gone but which has not left the table. A lookup must not raise such a count again.
    refcount_set(&dying->sk_refcnt, 0);
    EXPECT_EQ(__inet_lookup_established(&init_net, &h, PEER, port(40000), LOCAL, 80, 1, 0), nullptr);
    // The older entry matches the tuple as well, yet its count is unchanged: the lookup gave up at
    // the dying entry and did not go on to it.
    EXPECT_EQ(refcount_read(&older->sk_refcnt), 1);
    // Puts back the single reference the socket was made with, so that it can be released like the
    // others.
    refcount_set(&dying->sk_refcnt, 1);
}

TEST_F(LookupTest, ReplacingAnEntryTakesItsPlaceAndItsChainReference)
{
    sock* req = make(LOCAL, 80, PEER, port(40000), TCP_ST_ESTABLISHED);
    ASSERT_TRUE(inet_ehash_nolisten(req, nullptr));
    refcount_set(&req->sk_refcnt, 2);  // the chain's and the caller's
    sock* child = make(LOCAL, 80, PEER, port(40000), TCP_ST_ESTABLISHED);
    // Passing the old entry makes this a replacement: the request leaves the chain as the child
    // enters it. Of its two references the chain's is dropped, which leaves the caller's one.
    EXPECT_TRUE(inet_ehash_nolisten(child, req));
    EXPECT_TRUE(hlist_nulls_unhashed(&req->sk_node));
    EXPECT_EQ(refcount_read(&req->sk_refcnt), 1);
    sock* found = __inet_lookup_established(&init_net, &h, PEER, port(40000), LOCAL, 80, 1, 0);
    EXPECT_EQ(found, child);
    refcount_dec(&found->sk_refcnt);

    // A record that left the table meanwhile: the newcomer is not inserted and is destroyed
    // as an orphan, dropping one reference (the case keeps another so it can free the record).
    sock* late = make(LOCAL, 80, PEER, port(40000), TCP_ST_ESTABLISHED);
    // The failed insertion drops one reference. Starting from two keeps the record readable for
    // the checks below, which expect one left.
    refcount_set(&late->sk_refcnt, 2);
    s64 orphans_before = orphans;
    // The request was already unhashed by the replacement above, so there is no place to take over
    // and the insertion has to fail.
    EXPECT_FALSE(inet_ehash_nolisten(late, req));
    EXPECT_TRUE(hlist_nulls_unhashed(&late->sk_node));
    EXPECT_EQ(late->sk_state, TCP_ST_CLOSE);
    EXPECT_TRUE(sock_flag(late, SOCK_DEAD));
    EXPECT_EQ(sk_destroyed, 1);
    // The fixture notes the orphan counter at the moment of the destroy. Going up by one and back
    // down means that the destroy's own decrement is balanced and the counter does not drift.
    EXPECT_EQ(orphans_at_destroy, orphans_before + 1) << "counted as an orphan before the destroy";
    EXPECT_EQ(orphans, orphans_before) << "and no longer after it";
    EXPECT_EQ(refcount_read(&late->sk_refcnt), 1);
}

// Both listeners share an address and port, so only device and family decide. In the second row,
// for example, the packet arrives on device 4: the listener bound to 3 is ruled out and the
// unbound one wins. On a tie the one hashed second wins, because it stands first in the chain.
TEST_F(LookupTest, ListenerScores)
{
    struct {
        const char* what;
        int first_dev;   // device binding of the listener hashed first
        u16 first_family;
        int second_dev;  // of the one hashed second (it sits first in the chain)
        u16 second_family;
        int packet_dev;
        int winner;  // 1, 2 or 0 for none
    } cases[] = {
        {"bound to the arrival device beats unbound", 3, AF_INET, 0, AF_INET, 3, 1},
        {"bound elsewhere is skipped", 3, AF_INET, 0, AF_INET, 4, 2},
        {"only a listener bound elsewhere", 3, AF_INET, 5, AF_INET, 4, 0},
        {"IPv4 beats dual-stack IPv6", 0, AF_INET, 0, AF_INET6, 1, 1},
        {"equal scores: first in the chain", 0, AF_INET, 0, AF_INET, 1, 2},
    };
    for (auto& c : cases) {
        sock* first = listener(LOCAL, 80, c.first_dev, c.first_family);
        sock* second = listener(LOCAL, 80, c.second_dev, c.second_family);
        sock* expected = c.winner == 1 ? first : c.winner == 2 ? second : nullptr;
        EXPECT_EQ(lookup_listener(PEER, port(40000), LOCAL, 80, c.packet_dev), expected) << c.what;
        // Both leave the tables before the next row, where they would otherwise still compete for
        // the same address and port.
        inet_unhash(first);
        inet_unhash(second);
    }
}

TEST_F(LookupTest, AnExactAddressListenerWinsOverTheWildcardWhateverTheScores)
{
    sock* wildcard = listener(0, 80, 7);  // would score higher on device 7
    EXPECT_EQ(lookup_listener(PEER, port(40000), LOCAL, 80, 7), wildcard) << "found in the second pass";
    sock* exact = listener(LOCAL, 80);
    // The exact listener is unbound and would score lower on device 7, but it matches in the first
    // pass, so the wildcard is not considered at all.
    EXPECT_EQ(lookup_listener(PEER, port(40000), LOCAL, 80, 7), exact);
    EXPECT_EQ(lookup_listener(PEER, port(40000), addr(10, 0, 0, 3), 80, 7), wildcard);
    EXPECT_EQ(lookup_listener(PEER, port(40000), LOCAL, 81, 7), nullptr);
    // Listeners are not referenced by the lookup.
    EXPECT_EQ(refcount_read(&exact->sk_refcnt), 1);
}

TEST_F(LookupTest, ListenerHashingKeepsBothTablesAndTheirCounts)
{
    sock* a = listener(LOCAL, 80);
    sock* b = listener(0, 80);
    // This table is indexed by port alone, so the exact and the wildcard listener on port 80 share
    // one bucket whatever their addresses.
    inet_listen_bucket* ilb = &h.listening_hash[inet_lhashfn(&init_net, 80)];
    EXPECT_EQ(ilb->count, 2u);
    // The second table also hashes the address. The two listeners may still land in one bucket by
    // chance, so the expected count is 2 or 1 depending on where they fell.
    EXPECT_EQ(inet_listener_bucket_of(&h, a)->count, inet_listener_bucket_of(&h, b) == inet_listener_bucket_of(&h, a) ? 2u : 1u);
    EXPECT_EQ(lhash2_total(), 2u);
    // A lookup hands out listeners without a reference, so their memory may be freed only after a
    // grace period, when no reader can still hold the pointer.
    EXPECT_TRUE(sock_flag(a, SOCK_RCU_FREE));
    inet_unhash(a);
    EXPECT_EQ(ilb->count, 1u);
    EXPECT_EQ(lhash2_total(), 1u);
    EXPECT_TRUE(hlist_nulls_unhashed(&a->sk_node));
    EXPECT_TRUE(hlist_unlinked(&inet_csk(a)->listen_addr_link));
    EXPECT_EQ(lookup_listener(PEER, port(40000), LOCAL, 80, 1), b);
    inet_unhash(a);  // a second removal changes nothing
    EXPECT_EQ(ilb->count, 1u);
    inet_unhash(b);
    EXPECT_EQ(ilb->count, 0u);
    EXPECT_TRUE(hlist_nulls_empty(&ilb->nulls_head));
    // An emptied chain ends in a marker, not a null pointer. The marker carries the base plus the
    // bucket's number, which lets a lockless reader tell on which chain its walk ended.
    EXPECT_EQ(get_nulls_value(ilb->nulls_head.first), LISTENING_NULLS_BASE + inet_lhashfn(&init_net, 80));
}

TEST_F(LookupTest, ClosedSocketsAreNotHashed)
{
    sock* sk = make(LOCAL, 80, 0, 0, TCP_ST_CLOSE);
    // Reports success although nothing is inserted, so a zero result alone does not mean that the
    // socket is in a table.
    EXPECT_EQ(inet_hash(sk), 0);
    EXPECT_TRUE(hlist_nulls_unhashed(&sk->sk_node));
}

TEST_F(LookupTest, PortaddrHashOfIpv6AddressesFollowsTheirIpv4Form)
{
    u8 any[16] = {};
    // Ten zero bytes and two of 0xff form the IPv4-mapped prefix; the last four bytes take the
    // IPv4 address as it lies in memory.
    u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    u32 v4 = LOCAL;
    memcpy(mapped + 12, &v4, 4);
    EXPECT_EQ(ipv6_portaddr_hash(&init_net, any, 80), ipv4_portaddr_hash(&init_net, 0, 80));
    EXPECT_EQ(ipv6_portaddr_hash(&init_net, mapped, 80), ipv4_portaddr_hash(&init_net, LOCAL, 80));
    u8 other[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // A native address has no IPv4 form to compare with, so the check is that the port still takes
    // part: only the port differs here.
    EXPECT_NE(ipv6_portaddr_hash(&init_net, other, 80), ipv6_portaddr_hash(&init_net, other, 81));
}

}  // namespace
}  // namespace tcptables

namespace tcptables {
namespace {

TEST_F(TablesTest, IpV6PortReuseListenersGoLastAllOthersFirst)
{
    constexpr u32 LOCAL = addr(10, 0, 0, 1);
    sock* v4 = make(LOCAL, 443, 0, 0, TCP_ST_LISTEN);
    bind(v4);
    sock* v6 = make(LOCAL, 443, 0, 0, TCP_ST_LISTEN, 0, AF_INET6);
    // Has to be set before inet_hash, which chooses the end of the chain by it and starts the
    // port-reuse group.
    v6->sk_reuseport = 1;
    bind(v6);
    sock* later = make(LOCAL, 443, 0, 0, TCP_ST_LISTEN);
    bind(later);
    ASSERT_EQ(inet_hash(v4), 0);
    ASSERT_EQ(inet_hash(v6), 0);
    ASSERT_EQ(inet_hash(later), 0);
    inet_listen_bucket* ilb = &h.listening_hash[inet_lhashfn(&init_net, 443)];
    std::vector<sock*> order;
    // The chain ends in a tagged marker, so the walk stops at is_a_nulls and not at null. Each
    // link lies inside its sock, and subtracting the offset of sk_node gives the socket.
    for (hlist_link* n = ilb->nulls_head.first; !is_a_nulls(n); n = n->next)
        order.push_back(reinterpret_cast<sock*>(reinterpret_cast<char*>(n) - offsetof(sock, sk_node)));
    // v4 goes to the head, v6 to the tail, and later to the head again in front of v4. Among equal
    // scores the first in the chain wins, so this order affects lookups.
    EXPECT_EQ(order, (std::vector<sock*>{later, v4, v6}));
    EXPECT_NE(v6->sk_reuseport_cb, nullptr) << "a port-reuse listener starts a group";
}

}  // namespace
}  // namespace tcptables

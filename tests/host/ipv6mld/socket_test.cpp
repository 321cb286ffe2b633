// Socket memberships over the device groups: joins and leaves with their errors, single
// sources with the list's growth and limit, the include-mode source join that its last source
// ends, whole filters and reading them back, and the receive-side source check. The socket is
// a bare IPv6 socket record of the namespace; the device is registered so that indexes name it.
#include <gtest/gtest.h>

#include <cstdio>

#include "mld_fixture.h"

#include "../fs_context/file_caches.h"
#include "../seq_text.h"
#include "../../../fs/proc/internal.h"

#include <host_sysfs.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/inet_sock.h>
#include <net/af_netlink.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_sysctl.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/netdev_path.h>

namespace mldtest {
namespace {

// Runs the socket-level join, leave, source and anycast calls against one registered device and
// compares what they leave behind in three places: the return code, the socket's own membership
// lists, and the device's groups as found by `find`. SetUp starts the network core once per
// process, then wires the bare socket and registers the device for each case. The helpers take the
// routing lock around one call each and hand back its result. TearDown has to close the
// memberships before it unregisters the device, and it waits for deferred frees before it checks
// that the socket's option memory is back at zero.
struct MldSockets : MldTest {
    inet_sock isk{};
    ipv6_mc_sock_state state{};
    sock* sk = &isk.sk;
    bool registered = false;

    void SetUp() override
    {
        MldTest::SetUp();
        if (HasFatalFailure())
            return;
        // The device core, once for the run: indexes name registered devices.
        long before = host::alloc_live;
        // The static initializer runs in the first case only. Its `&&` chain stops at the first
        // step that fails, and later cases then see the same false result instead of running a
        // half-started core again.
        static const bool core_ready = [] {
            host_sysfs_setup();
            device_model_init();
            bool ok = net_ns_init() == 0 && net_defaults_start() == 0 && netdev_core_init() == 0 &&
                      loopback_register_ops() == 0 && fib_notifier_start() == 0 && fib_rules_start() == 0 &&
                      blackhole_netdev_init() == 0 && net_sysctl_start_up() == 0 &&
                      register_pernet_subsys(&addrconf_conf_pernet_ops) == 0;
            // Routes register their routing netlink requests.
            if (ok && ctx_test::fs_core_ready()) {
                fcntl_cache_init();
                ok = sock_inuse_start() == 0 && sock_fs_init() == 0;
                if (ok) {
                    proc_tree_init();
                    ok = netlink_start_up() == 0;
                }
            } else {
                ok = false;
            }
            // Routes need "lo" up and the neighbour table.
            rtnl_lock();
            // Loopback is opened only when it is not up yet; the lock is released on the failure
            // path too, because `ok` is tested inside it.
            if (ok && !(init_net.loopback_dev->flags & IFACE_UP))
                ok = dev_open(init_net.loopback_dev, nullptr) == 0;
            rtnl_unlock();
            if (ok) {
                neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
                ok = ip6_route_init() == 0;
            }
            // Deferred frees and queued work finish here, before the allocation count is read
            // below, so that memory about to be freed does not enter the baseline.
            rcu_barrier();
            workqueue_host_run_pending();
            return ok;
        }();
        ASSERT_TRUE(core_ready);
        // What the one-time start left allocated is added to the baseline. In later cases nothing
        // runs between the two readings, so the difference is 0.
        live_before += host::alloc_live - before;
        net_dev_path_init();  // the receive backlogs that unregistering flushes
        isk.sk.sk_net = &init_net;
        // Set only after the core is known to have started: TearDown takes a null state pointer as
        // the sign that SetUp stopped early.
        isk.ipv6_state = &state;
        // The device keeps a pointer to this table after SetUp returns, hence the static storage.
        static const netdev_driver_ops no_driver{};
        dev->ops = &no_driver;
        rtnl_lock();
        // The result is kept and checked after the unlock, since a failing ASSERT returns at once
        // and would leave the lock held.
        int err = register_netdevice(dev);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        registered = true;
        dev->ip6_state = idev;
    }
    void TearDown() override
    {
        // SetUp ended before the socket was wired, so there are no memberships to close and no
        // registered device to remove.
        if (!isk.ipv6_state) {
            MldTest::TearDown();
            return;
        }
        rtnl_lock();
        ipv6_sock_mc_close_all(sk);
        ipv6_sock_anycast_close(sk);
        rtnl_unlock();
        EXPECT_EQ(state.anycast_memberships, nullptr);
        EXPECT_EQ(state.multicast_memberships, nullptr);
        // Option memory may be given back from an RCU callback, so the callbacks must have run
        // before the counter is compared with 0.
        rcu_barrier();
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "option memory returned";
        if (registered) {
            dev->flags &= ~IFACE_UP;  // never opened: nothing to close
            rtnl_lock();
            unregister_netdevice(dev);
            rtnl_unlock();
            rcu_barrier();
            workqueue_host_run_pending();
            // The pairing that SetUp made is put back after unregistering, so the base teardown
            // starts from the same device and IPv6 record.
            dev->ip6_state = idev;
        }
        MldTest::TearDown();
    }

    // The default mode with an empty source list is an ordinary join that accepts any sender. The
    // helper takes the routing lock itself, and that lock does not nest, so callers must not hold
    // it; the same goes for `sdrop` and `source`.
    int sjoin(const in6_addr& g, int ifindex, u32 mode = MCAST_EXCLUDE)
    {
        rtnl_lock();
        int r = ipv6_sock_mc_join_with_mode(sk, ifindex, &g, mode);
        rtnl_unlock();
        return r;
    }
    int sdrop(const in6_addr& g, int ifindex)
    {
        rtnl_lock();
        int r = ipv6_sock_mc_drop(sk, ifindex, &g);
        rtnl_unlock();
        return r;
    }
    // The two selectors give four requests: add with exclude blocks a source and remove with
    // exclude unblocks it, while add with include admits a source and remove with include
    // withdraws it. The request names the fixture's device by index.
    int source(bool add, u32 mode, const in6_addr& g, const in6_addr& s)
    {
        ipv6_mc_source_request req{dev->ifindex, g, s};
        rtnl_lock();
        int r = ipv6_sock_mc_source_change(add, mode, sk, &req);
        rtnl_unlock();
        return r;
    }
};

TEST_F(MldSockets, JoinsAndLeavesWithTheirErrors)
{
    int idx = dev->ifindex;
    EXPECT_EQ(sjoin(GLOBAL_SRC, idx), -EINVAL) << "not a multicast address";
    EXPECT_EQ(sjoin(G1, 999), -ENODEV) << "no such device";
    ASSERT_EQ(sjoin(G1, idx), 0);
    EXPECT_EQ(sjoin(G1, idx), -EADDRINUSE);
    EXPECT_EQ(sjoin(G1, 0), -EADDRINUSE) << "index 0 matches any interface";
    ipv6_mc_group* g = find(G1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->users, 1);
    // Exactly one membership is charged, so the refused joins before this left no charge behind.
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), int(sizeof(ipv6_mc_sock_membership)));
    EXPECT_EQ(sdrop(GLOBAL_SRC, idx), -EINVAL);
    EXPECT_EQ(sdrop(G2, idx), -EADDRNOTAVAIL);
    EXPECT_EQ(sdrop(G1, 0), 0) << "index 0 leaves the first membership of the group";
    // The socket was the group's one user, so its leave takes the group off the device as well.
    EXPECT_EQ(find(G1), nullptr);
    EXPECT_EQ(sdrop(G1, idx), -EADDRNOTAVAIL);
}

TEST_F(MldSockets, SourceListsGrowInStepsUpToTheLimit)
{
    ASSERT_EQ(sjoin(G2, dev->ifindex), 0);
    // Fills the list with the suffixes 0 to 9, which exactly uses up the first capacity of 10.
    for (unsigned i = 0; i < 10; i++)
        ASSERT_EQ(source(true, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, u16(i)})), 0) << i;
    EXPECT_EQ(source(true, MCAST_INCLUDE, G2, S1), -EINVAL) << "a list of blocked sources takes no included one";
    ASSERT_NE(state.multicast_memberships->sources, nullptr);
    EXPECT_EQ(state.multicast_memberships->sources->capacity, 10u);
    ASSERT_EQ(source(true, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, 10})), 0);
    EXPECT_EQ(state.multicast_memberships->sources->capacity, 20u) << "the eleventh source grows the list by 10";
    // A duplicate is refused with the same error as a source missing on removal, so the error
    // alone does not tell the two apart.
    EXPECT_EQ(source(true, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, 3})), -EADDRNOTAVAIL) << "already listed";
    // Eleven sources are listed by now; the suffixes 11 to 63 add 53 more, which makes 64, the
    // limit.
    for (unsigned i = 11; i < 64; i++)
        ASSERT_EQ(source(true, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, u16(i)})), 0) << i;
    EXPECT_EQ(source(true, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, 64})), -ENOBUFS)
        << "the 65th source is over mld_max_msf";
    // The refused source must not have changed the count.
    EXPECT_EQ(state.multicast_memberships->sources->count, 64u);
    EXPECT_FALSE(ipv6_dev_mc_check_member(dev, &G2, &state.multicast_memberships->sources->sources[5]))
        << "a blocked source is refused by the device too";
    EXPECT_EQ(source(false, MCAST_EXCLUDE, G2, S3), -EADDRNOTAVAIL);
    // Removing suffix 0 takes the count from 64 to 63 and leaves the other sources blocked, as the
    // check of suffix 7 below shows.
    ASSERT_EQ(source(false, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, 0})), 0);
    EXPECT_EQ(state.multicast_memberships->sources->count, 63u);
    // In exclude mode a sender that is not listed passes.
    EXPECT_TRUE(ipv6_sock_mc_filter_allows(sk, &G2, &S1));
    in6_addr blocked = a6({0xfe80, 0, 0, 0, 0, 0, 1, 7});
    EXPECT_FALSE(ipv6_sock_mc_filter_allows(sk, &G2, &blocked));
}

TEST_F(MldSockets, RemovingTheLastIncludedSourceLeavesTheGroup)
{
    // An include-mode join with no sources admits nobody yet; the source added next is what opens
    // the group.
    ASSERT_EQ(sjoin(G2, dev->ifindex, MCAST_INCLUDE), 0);
    ASSERT_EQ(source(true, MCAST_INCLUDE, G2, S1), 0);
    EXPECT_TRUE(ipv6_sock_mc_filter_allows(sk, &G2, &S1));
    EXPECT_FALSE(ipv6_sock_mc_filter_allows(sk, &G2, &S2));
    // The device must agree with the socket, because this socket is the group's only user and its
    // filter is the device's filter.
    EXPECT_TRUE(ipv6_dev_mc_check_member(dev, &G2, &S1));
    EXPECT_FALSE(ipv6_dev_mc_check_member(dev, &G2, &S2));
    ASSERT_EQ(source(false, MCAST_INCLUDE, G2, S1), 0);
    // The whole membership goes, not just its last source: an include list without entries would
    // receive nothing.
    EXPECT_EQ(state.multicast_memberships, nullptr);
    EXPECT_EQ(find(G2), nullptr);
}

TEST_F(MldSockets, AFilterIsReplacedWholeAndReadBackInPart)
{
    ASSERT_EQ(sjoin(G2, dev->ifindex), 0);
    const in6_addr five[5] = {S1, S2, S3, a6({0xfe80, 0, 0, 0, 0, 0, 0, 10}), a6({0xfe80, 0, 0, 0, 0, 0, 0, 11})};
    group_filter gf{};
    gf.interface_index = u32(dev->ifindex);
    sockaddr_in6 ga{};
    ga.sin6_family = 10;
    ga.sin6_addr = G2;
    // The group travels as a socket address inside the filter's raw storage, so it is copied in
    // bytewise.
    memcpy(gf.group, &ga, sizeof(ga));
    gf.filter_mode = MCAST_INCLUDE;
    gf.source_count = 5;
    rtnl_lock();
    // The sources are passed beside the header, not in it. This one call turns the membership from
    // "anyone" into "these five only".
    ASSERT_EQ(ipv6_sock_mc_set_filter(sk, &gf, five), 0);
    rtnl_unlock();
    ipv6_mc_group* g = find(G2);
    EXPECT_EQ(g->filter_mode, MCAST_INCLUDE) << "the exclude filter went with the old one";
    // The socket was the only one in exclude mode, so the device has none left once it switches to
    // include.
    EXPECT_EQ(g->exclude_count, 0u);

    group_filter q = gf;
    // On input the count is the room the caller has, here 2 of 5 sources; on output it is the
    // number that exist.
    q.source_count = 2;
    // The buffer has room for all five and is filled with a marker byte, so that a write beyond
    // the two requested sources would show.
    std::vector<u8> out(GROUP_FILTER_SIZE(5), 0xee);
    int len = 0;
    ASSERT_EQ(ipv6_sock_mc_get_filter(sk, &q, out.data(), &len), 0);
    EXPECT_EQ(len, int(GROUP_FILTER_SIZE(2)));
    group_filter head;
    memcpy(&head, out.data(), sizeof(head));
    EXPECT_EQ(head.source_count, 5u) << "the count says how many there are";
    EXPECT_EQ(head.filter_mode, u32(MCAST_INCLUDE));
    for (unsigned i = 0; i < 2; i++) {
        sockaddr_in6 a;
        // The size of a filter with i sources is also the offset of source i: source 0 follows the
        // header directly, source 1 lies one address further.
        memcpy(&a, out.data() + GROUP_FILTER_SIZE(i), sizeof(a));
        EXPECT_EQ(a.sin6_family, 10);
        EXPECT_TRUE(ipv6_addr_equal(&a.sin6_addr, &five[i])) << i;
    }
    // This is the first byte of the third source's place, which must still hold the marker.
    EXPECT_EQ(out[GROUP_FILTER_SIZE(2)], 0xee) << "nothing past the caller's room";

    // Include mode with no sources is a leave.
    gf.source_count = 0;
    rtnl_lock();
    EXPECT_EQ(ipv6_sock_mc_set_filter(sk, &gf, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(state.multicast_memberships, nullptr);
}

TEST_F(MldSockets, WithoutAMembershipOnlyReceiveAllLetsPacketsIn)
{
    // With no membership for the group, the socket's receive-all flag alone decides, and it starts
    // out false.
    EXPECT_FALSE(ipv6_sock_mc_filter_allows(sk, &G1, &S1));
    state.multicast_all_groups = true;
    EXPECT_TRUE(ipv6_sock_mc_filter_allows(sk, &G1, &S1));
}

std::string proc_text(const seq_operations& ops)
{
    // The namespace pointer comes first in the block and zeroed room for the iterator's state
    // follows it. A fresh block per call makes each listing start from the beginning.
    struct {
        net_namespace* net;
        char rest[MLD_PROC_STATE_SIZE];
    } block{&init_net, {}};
    return test::seq_text(ops, &block);
}

TEST_F(MldSockets, ProcFilesListGroupsAndSources)
{
    ASSERT_EQ(sjoin(G2, dev->ifindex), 0);
    // The refused second join must not be counted, so the group's line below still expects one
    // user.
    ASSERT_EQ(sjoin(G2, 0), -EADDRINUSE);
    ASSERT_EQ(source(true, MCAST_EXCLUDE, G2, S1), 0);
    std::string groups = proc_text(igmp6_seq_ops);
    char want[128];
    ::snprintf(want, sizeof(want), "%-4d %-15s ff050000000000000000000000000042     1 %08X 0\n", dev->ifindex, dev->name,
             find(G2)->flags);
    // A substring search rather than equality, since the listing may hold other groups besides
    // this one.
    EXPECT_NE(groups.find(want), std::string::npos) << groups;
    // The blocked source should show 0 include users and 1 exclude user. The line's format cuts
    // the device name to six characters, so the expected text does the same.
    std::string filters = proc_text(mcfilter6_seq_ops);
    ::snprintf(want, sizeof(want), "%3d %6.6s ff050000000000000000000000000042 fe800000000000000000000000000007 %6lu %6lu\n",
             dev->ifindex, dev->name, 0ul, 1ul);
    // Searching backwards from position 0 can match only at the start, so this pins the heading to
    // the first line.
    EXPECT_EQ(filters.rfind("Idx Device                Multicast Address                   Source Address    INC    EXC\n", 0),
              0u);
    EXPECT_NE(filters.find(want), std::string::npos) << filters;
}

TEST_F(MldSockets, AnycastAddressesAreCountedPerDevice)
{
    const in6_addr ac = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x77});
    in6_addr solicited;
    ipv6_addr_solicited_node(&ac, &solicited);
    rtnl_lock();
    ASSERT_EQ(ipv6_dev_anycast_inc(idev, &ac), 0);
    // The second increment for the same address must raise the count of the existing record, not
    // add another one.
    ASSERT_EQ(ipv6_dev_anycast_inc(idev, &ac), 0);
    rtnl_unlock();
    ASSERT_NE(idev->anycast_list, nullptr);
    EXPECT_EQ(idev->anycast_list->next, nullptr) << "one record for both users";
    EXPECT_EQ(idev->anycast_list->users, 2);
    EXPECT_NE(find(solicited), nullptr) << "the solicited-node group is joined";
    EXPECT_TRUE(ipv6_chk_anycast_addr(&init_net, dev, &ac));
    EXPECT_TRUE(ipv6_chk_anycast_addr(&init_net, nullptr, &ac)) << "the namespace-wide hash finds it";
    EXPECT_TRUE(ipv6_chk_anycast_addr_src(&init_net, nullptr, &ac)) << "a global address: any device";
    char want[96];
    ::snprintf(want, sizeof(want), "%-4d %-15s 20010db8000100000000000000000077     2\n", dev->ifindex, dev->name);
    // Equality holds here because this listing has no heading and this is the only anycast
    // address; the 2 is the user count.
    EXPECT_EQ(proc_text(anycast6_seq_ops), std::string(want));
    rtnl_lock();
    EXPECT_EQ(ipv6_dev_anycast_dec(idev, &ac), 0);
    rtnl_unlock();
    EXPECT_TRUE(ipv6_chk_anycast_addr(&init_net, dev, &ac)) << "the first leave keeps it";
    rtnl_lock();
    EXPECT_EQ(ipv6_dev_anycast_dec(idev, &ac), 0);
    // The second decrement removed the record, so a third one finds nothing to release.
    EXPECT_EQ(ipv6_dev_anycast_dec(idev, &ac), -ENOENT);
    rtnl_unlock();
    EXPECT_FALSE(ipv6_chk_anycast_addr(&init_net, dev, &ac));
    EXPECT_FALSE(ipv6_chk_anycast_addr(&init_net, nullptr, &ac));
    EXPECT_EQ(find(solicited), nullptr);
    EXPECT_EQ(proc_text(anycast6_seq_ops), "");
}

TEST_F(MldSockets, AnycastJoinsOfSockets)
{
    // The case holds the routing lock throughout and calls the functions directly, since the
    // locking helpers would block on it.
    rtnl_lock();
    EXPECT_EQ(ipv6_sock_anycast_join(sk, dev->ifindex, &G1), -EINVAL) << "a multicast address";
    const in6_addr foreign = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(ipv6_sock_anycast_join(sk, dev->ifindex, &foreign), -EADDRNOTAVAIL)
        << "a host answers only within its own prefixes";
    // With forwarding on, the device counts as a router, and the address just refused is accepted.
    idev->conf.forwarding = 1;
    EXPECT_EQ(ipv6_sock_anycast_join(sk, dev->ifindex, &foreign), 0) << "a router answers for any address";
    EXPECT_EQ(ipv6_sock_anycast_drop(sk, dev->ifindex, &foreign), 0);
    EXPECT_EQ(ipv6_sock_anycast_drop(sk, dev->ifindex, &foreign), -ENOENT);
    idev->conf.forwarding = 0;
    rtnl_unlock();
    // Dropping the socket's membership must also remove the device's record, as it was the last
    // user.
    EXPECT_EQ(idev->anycast_list, nullptr);
}

// The family's release call: a socket's groups and anycast addresses go before the transport
// closes it (the datagram transports' own teardown does not drop them).
bool memberships_gone_at_close = false;
// Takes the place of a transport's close and samples the membership lists at the moment it is
// called. It frees nothing, because the socket record belongs to the fixture.
void record_close(sock* sk, long)
{
    const ipv6_mc_sock_state* st = ipv6_mc_sock(sk);
    memberships_gone_at_close = !st->multicast_memberships && !st->anycast_memberships;
}

TEST_F(MldSockets, ReleaseDropsGroupsAndAnycastAddressesBeforeTheClose)
{
    const in6_addr ac = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5});
    ASSERT_EQ(sjoin(G2, dev->ifindex), 0);
    rtnl_lock();
    // Forwarding is needed only while joining an address outside the device's prefixes. Turning it
    // off again does not end the membership, which the check further down relies on.
    idev->conf.forwarding = 1;
    ASSERT_EQ(ipv6_sock_anycast_join(sk, dev->ifindex, &ac), 0);
    idev->conf.forwarding = 0;
    rtnl_unlock();
    ASSERT_NE(find(G2), nullptr);
    ASSERT_TRUE(ipv6_chk_anycast_addr(&init_net, dev, &ac));

    proto prot{};
    prot.close = record_close;
    sk->sk_prot = &prot;
    socket so{};
    so.sk = sk;
    memberships_gone_at_close = false;
    EXPECT_EQ(inet6_release(&so), 0);
    // The flag was cleared before the release, so true proves both that the close ran and that the
    // lists were empty by then.
    EXPECT_TRUE(memberships_gone_at_close);
    // The cleared pointer is what makes the second release below fail instead of closing the
    // socket twice.
    EXPECT_EQ(so.sk, nullptr);
    EXPECT_EQ(find(G2), nullptr) << "the device left the group";
    EXPECT_FALSE(ipv6_chk_anycast_addr(&init_net, dev, &ac)) << "the device no longer answers for it";
    EXPECT_EQ(inet6_release(&so), -EINVAL) << "no socket left to release";
}

}  // namespace
}  // namespace mldtest

// The IPv6 family's namespace state and files: the "net/ipv6" settings with their defaults and
// ranges (a new namespace starts from the defaults, not from init_net's values), the
// multipath-hash event, the texts of snmp6 and dev_snmp6, and the socket switch's rules.
#include "ipv6base_fixture.h"

#include <host_cred.h>
#include <host_uaccess.h>
#include <net/addrconf.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/sockios.h>
#include <varnu/netdevice.h>
#include <varnu/seqlock.h>
#include <varnu/timekeeping.h>
#include <net/inet_sock.h>
#include <net/netevent.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <uapi/varnu/clone.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/ipv6_route.h>
#include <varnu/notifier.h>
#include <varnu/seq_file.h>
#include <varnu/user_namespace.h>

#include <sstream>

namespace varnu::ipv6basetest {
namespace {

using FamilyTest = Ipv6BaseTest;

// Each namespace has a table of its own, so the namespace passed in decides whose value is read or
// written. An unknown name is recorded as a failure and gives null, which callers that pass the
// result straight on do not check.
const sysctl_table* net_file(net_namespace* n, const char* name)
{
    for (const sysctl_table* t = n->ipv6.ipv6_sysctls->ctl_table_arg; t->procname; t++)
        if (std::string(t->procname) == name)
            return t;
    ADD_FAILURE() << name;
    return nullptr;
}

// getline() yields no extra empty line after a final newline, so the size of the result is the
// number of lines in the text.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Runs a show function on a seq_file made by hand, without opening a file. private_ carries the
// object that the function prints.
std::string show(int (*fn)(seq_file*, void*), void* data)
{
    std::vector<char> buf(65536, '\0');
    seq_file m{};
    m.buf = buf.data();
    m.size = buf.size();
    m.private_ = data;
    EXPECT_EQ(fn(&m, nullptr), 0);
    // A seq_file that runs out of room has its count set to its size, so a count below the size
    // proves that the text is whole.
    EXPECT_LT(m.count, m.size) << "the text did not fit";
    return std::string(buf.data(), m.count);
}

// Builds the expected line: the name padded to 32 columns, a tab and the value. Comparing whole
// lines therefore checks the layout as well as the number.
std::string line(const char* name, unsigned long long v)
{
    char buf[96];
    snprintf(buf, sizeof(buf), "%-32s\t%llu", name, v);
    return buf;
}

TEST_F(FamilyTest, NamespaceSettingsStartFromTheDefaultsAndKeepTheirRanges)
{
    const sysctl_table* hbh = net_file(&init_net, "max_hbh_opts_number");
    const sysctl_table* flow = net_file(&init_net, "auto_flowlabels");
    ASSERT_TRUE(hbh && flow);
    EXPECT_EQ(read_entry(hbh), "8\n");
    EXPECT_EQ(read_entry(flow), "1\n");
    EXPECT_EQ(read_entry(net_file(&init_net, "idgen_delay")), "1\n") << "one second, kept in ticks";
    // The field holds 250 ticks where the file shows 1 second.
    EXPECT_EQ(init_net.ipv6.sysctl.idgen_delay, 250);
    EXPECT_EQ(read_entry(net_file(&init_net, "max_hbh_length")), "2147483647\n");
    // 4 is refused and 3 is accepted further down, which pins the upper end of the range.
    EXPECT_EQ(write_entry(flow, "4"), -EINVAL);
    EXPECT_EQ(write_entry(net_file(&init_net, "flowlabel_reflect"), "8"), -EINVAL);

    // init_net is moved away from the defaults before the new namespace is made. If creation
    // copied init_net's values, the files below would show 3 in place of 8 and 1.
    ASSERT_EQ(write_entry(hbh, "3"), 0);
    ASSERT_EQ(write_entry(flow, "3"), 0);
    net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(read_entry(net_file(other, "max_hbh_opts_number")), "8\n");
    EXPECT_EQ(read_entry(net_file(other, "auto_flowlabels")), "1\n");
    EXPECT_NE(other->ipv6.conf_all, init_net.ipv6.conf_all) << "records of its own";
    EXPECT_NE(other->ipv6.conf_all->sysctl_handle, nullptr);
    EXPECT_EQ(atomic_read(&other->ipv6.fib6_sernum), 1);
    // put_net() drops the reference and net_cleanup_batch() runs the teardown. RCU callbacks may
    // queue work and that work may queue further callbacks, so the barrier runs both before and
    // after the work.
    put_net(other);
    net_cleanup_batch();
    rcu_barrier();
    workqueue_host_run_pending();
    rcu_barrier();
    // init_net outlives this case, so the values changed above go back to their defaults for the
    // cases that follow.
    ASSERT_EQ(write_entry(hbh, "8"), 0);
    ASSERT_EQ(write_entry(flow, "1"), 0);
}

// The count a namespace's loopback device has when it registers, seen before any protocol's
// handler of the event takes its share: what the device layer itself holds.
int lo_base_refs = -1;
// Records the count for the loopback of a new namespace and ignores init_net's. The caller's high
// priority makes this handler run ahead of those with lower ones, before they take references.
int on_lo_register(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    if (event == NETDEV_REGISTER && (dev->flags & IFACE_LOOPBACK) && netdev_namespace(dev) != &init_net)
        lo_base_refs = netdev_refcnt_read(dev);
    return NOTIFY_OK;
}

// The namespace's unregistration of its loopback waits until the count is back at that base; the
// family's records that name the device (here the route state's special routes and reject entry)
// give their references back on the unregister event, and again on its rebroadcasts
// without giving back twice. The namespace's teardown then finishes.
TEST_F(FamilyTest, LoopbackUnregisterGivesBackEveryReferenceTheFamilyTook)
{
    notifier_block nb = {};
    nb.notifier_call = on_lo_register;
    nb.priority = 1000;
    ASSERT_EQ(register_netdevice_notifier(&nb), 0);
    // Reset after the registration, so that nothing delivered while registering can pass for the
    // new namespace's count.
    lo_base_refs = -1;
    net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    // The notifier block lives on this stack frame, so it is taken off the chain before the first
    // assertion that could return after the namespace is made.
    unregister_netdevice_notifier(&nb);
    ASSERT_FALSE(IS_ERR(other));
    net_device* lo = other->loopback_dev;
    ASSERT_NE(lo, nullptr);
    ASSERT_GT(lo_base_refs, 0);
    EXPECT_GT(netdev_refcnt_read(lo), lo_base_refs) << "the family's records hold the device";

    // The route state is fetched while the namespace is alive and is used just until put_net()
    // below.
    fib6_net_state* st = fib6_net(other);
    // Closing the device and calling the notifiers are both done under the RTNL lock, as in a real
    // unregistration. In the second round a record that gave its reference back again would push
    // the count below the base.
    for (int round = 0; round < 2; round++) {  // the event and one rebroadcast of it
        rtnl_lock();
        dev_close(lo);
        call_netdevice_notifiers(NETDEV_UNREGISTER, lo);
        rtnl_unlock();
        // References may be given back from RCU callbacks and queued work, so both are run to
        // their end before the count is read.
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
        EXPECT_EQ(netdev_refcnt_read(lo), lo_base_refs) << "round " << round;
    }
    // The pointers must go together with the references. A device pointer left in the reject entry
    // would outlive the loopback it names.
    EXPECT_EQ(st->fib6_reject_entry->fib6_nh[0].nh_common.dev, nullptr);
    // The four special routes may name some other device afterwards, but not lo, and they hold no
    // IPv6 device record.
    for (ipv6_route* rt : {st->ip6_route_unreachable, st->ip6_route_prohibit, st->ip6_route_policy_failed,
                           st->ip6_route_blackhole}) {
        EXPECT_NE(rt->dst.netdev, lo);
        EXPECT_EQ(rt->rt6i_idev, nullptr);
    }
    put_net(other);
    net_cleanup_batch();
    rcu_barrier();
    workqueue_host_run_pending();
    rcu_barrier();
}

// The notifier is a plain function without an argument of its own, so it reports to the test
// through these two variables.
int mpath_events;
net_namespace* mpath_net;
// Other events share the chain, so data is cast to a namespace only after the event has been
// recognised.
int on_netevent(notifier_block*, unsigned long event, void* data)
{
    if (event == NETEVENT_IPV6_MPATH_HASH_UPDATE) {
        mpath_events++;
        mpath_net = static_cast<net_namespace*>(data);
    }
    return 0;
}

TEST_F(FamilyTest, MultipathHashPolicyWriteSendsTheEvent)
{
    notifier_block nb = {};
    nb.notifier_call = on_netevent;
    ASSERT_EQ(register_netevent_notifier(&nb), 0);
    // The counter is cleared after registration, so that it covers the writes of this case and
    // nothing earlier.
    mpath_events = 0;
    const sysctl_table* t = net_file(&init_net, "fib_multipath_hash_policy");
    EXPECT_EQ(write_entry(t, "3"), -EINVAL);
    EXPECT_EQ(mpath_events, 0) << "a refused value sends nothing";
    EXPECT_EQ(write_entry(t, "1"), 0);
    EXPECT_EQ(mpath_events, 1);
    EXPECT_EQ(mpath_net, &init_net);
    // Puts the default policy back. The notifier is still registered, so this write may be counted
    // too, but the count is not read again.
    EXPECT_EQ(write_entry(t, "0"), 0);
    unregister_netevent_notifier(&nb);
}

TEST_F(FamilyTest, Snmp6ListsEveryCounterInOrder)
{
    ipv6_net_state& v6 = init_net.ipv6;
    // The blocks belong to init_net and may already hold counts from other traffic. They are
    // copied before the test values go in and put back as soon as the text has been taken, ahead
    // of any assertion that could return.
    ipv6_stats_block saved = *v6.ipv6_stats;
    icmp6_msg_stats_block saved_msg = *v6.icmp6_msg_stats;
    v6.ipv6_stats->counters[IP_CNT_IN_RECEIVES] = 7;
    v6.ipv6_stats->counters[IP_CNT_IN_OCTETS] = 5000000000ull;  // beyond 32 bits
    v6.ipv6_stats->counters[IP_CNT_IN_BCAST_PKTS] = 9;           // a position without a name
    v6.icmp6_stats->counters[ICMP6_CNT_OUT_ERRORS] = 4;
    v6.icmp6_msg_stats->counters[ICMP6_MSG_ECHO_REQUEST] = 3;       // named: shown by name
    // The message block holds received types in its first 256 positions and sent types after them,
    // so 256 + 200 is sent type 200.
    v6.icmp6_msg_stats->counters[256 + 200] = 2;                    // unnamed: shown by number
    v6.udplite6_stats[UDP_CNT_IGNORED_MULTI] = 6;

    std::vector<std::string> l = lines_of(show(snmp6_file_show, &init_net));
    *v6.ipv6_stats = saved;
    *v6.icmp6_msg_stats = saved_msg;
    v6.icmp6_stats->counters[ICMP6_CNT_OUT_ERRORS] = 0;
    v6.udplite6_stats[UDP_CNT_IGNORED_MULTI] = 0;

    std::vector<std::string> names;
    // A name ends at the first blank or tab, which drops the padding and the value.
    for (const std::string& s : l)
        names.push_back(s.substr(0, s.find_first_of(" \t")));
    const std::vector<std::string> ip6 = {
        "Ip6InReceives", "Ip6InHdrErrors", "Ip6InTooBigErrors", "Ip6InNoRoutes", "Ip6InAddrErrors",
        "Ip6InUnknownProtos", "Ip6InTruncatedPkts", "Ip6InDiscards", "Ip6InDelivers", "Ip6OutForwDatagrams",
        "Ip6OutRequests", "Ip6OutDiscards", "Ip6OutNoRoutes", "Ip6ReasmTimeout", "Ip6ReasmReqds", "Ip6ReasmOKs",
        "Ip6ReasmFails", "Ip6FragOKs", "Ip6FragFails", "Ip6FragCreates", "Ip6InMcastPkts", "Ip6OutMcastPkts",
        "Ip6InOctets", "Ip6OutOctets", "Ip6InMcastOctets", "Ip6OutMcastOctets", "Ip6InBcastOctets",
        "Ip6OutBcastOctets", "Ip6InNoECTPkts", "Ip6InECT1Pkts", "Ip6InECT0Pkts", "Ip6InCEPkts"};
    // The sections follow each other: 32 IP lines from 0, 5 ICMP totals from 32, 30 named message
    // types from 37, 2 numbered types from 67 and 16 UDP lines from 69, which makes 85. The
    // indexes below are counted from these starts.
    ASSERT_EQ(l.size(), 32u + 5u + 30u + 2u + 16u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 32), ip6);
    EXPECT_EQ(l[0], line("Ip6InReceives", 7));
    EXPECT_EQ(l[22], line("Ip6InOctets", 5000000000ull));
    EXPECT_EQ(l[32 + 3], line("Icmp6OutErrors", 4));
    EXPECT_EQ(l[37], line("Icmp6InDestUnreachs", 0)) << "named types show even when zero";
    EXPECT_EQ(l[37 + 4], line("Icmp6InEchos", 3));
    EXPECT_EQ(l[37 + 15], line("Icmp6OutDestUnreachs", 0));
    EXPECT_EQ(l[37 + 29], line("Icmp6OutMLDv2Reports", 0));
    // A type with a name is shown twice when its count is not zero. The 3 echo requests appear as
    // Icmp6InEchos at 41 and again by number here, whereas numbered types with a zero count have
    // no line.
    EXPECT_EQ(l[67], line("Icmp6InType128", 3));
    EXPECT_EQ(l[68], line("Icmp6OutType200", 2));
    EXPECT_EQ(names[69], "Udp6InDatagrams");
    EXPECT_EQ(names[77], "UdpLite6InDatagrams");
    EXPECT_EQ(l.back(), line("UdpLite6IgnoredMulti", 6));
}

// The record and its three counter blocks are local and nothing is registered, so the show
// function is tested on its own with known counts.
TEST_F(FamilyTest, DevSnmp6StartsWithTheInterfaceIndex)
{
    ipv6_stats_block stats{};
    icmp6_stats_block icmp{};
    icmp6_msg_stats_block msg{};
    inet6_dev idev{};
    idev.net_dev = init_net.loopback_dev;
    idev.stats = &stats;
    idev.icmp6_stats = &icmp;
    idev.icmp6_msg = &msg;
    stats.counters[IP_CNT_OUT_REQUESTS] = 5;
    std::vector<std::string> l = lines_of(show(dev_snmp6_file_show, &idev));
    // One index line comes before the same 32, 5 and 30 lines as in snmp6. No message has been
    // counted, so there are no numbered types, and a device's file has no UDP section. The total
    // is 68.
    ASSERT_EQ(l.size(), 1u + 32u + 5u + 30u);
    EXPECT_EQ(l[0], line("ifIndex", unsigned(init_net.loopback_dev->ifindex)));
    // The index line moves everything down by one: Ip6OutRequests is number 10 in the IP list and
    // so stands at 11.
    EXPECT_EQ(l[1 + 10], line("Ip6OutRequests", 5));
    EXPECT_EQ(l.back(), line("Icmp6OutMLDv2Reports", 0));
}

// ---- the socket switch ----

proto dummy_proto = {};
// The switch keeps a link to this entry after registration, so it has static storage and not a
// test's stack frame.
inet_sw_entry permanent_stream = {.type = SOCK_STREAM, .protocol = 6, .prot = &dummy_proto,
                                       .flags = PROTOSW_PERMANENT};

// A permanent entry stays for the run: whichever case comes first registers it.
void ensure_permanent_stream()
{
    // The static local runs the registration once per process, and later calls look at the stored
    // result. A second registration would be refused with -EPERM.
    static const int err = inet6_register_protosw(&permanent_stream);
    ASSERT_EQ(err, 0);
}

TEST_F(FamilyTest, SwitchRefusesBadTypesAndOverridesOfPermanentEntries)
{
    inet_sw_entry bad_type = {.type = 11, .protocol = 1, .prot = &dummy_proto};
    EXPECT_EQ(inet6_register_protosw(&bad_type), -EINVAL);
    EXPECT_NE(log.find("IPv6: Ignoring attempt to register invalid socket type 11"), std::string::npos) << log;
    ensure_permanent_stream();
    // Same type and protocol without the permanent flag. The refusal also means that this local
    // entry is not linked into the switch when the function returns.
    inet_sw_entry again = {.type = SOCK_STREAM, .protocol = 6, .prot = &dummy_proto};
    EXPECT_EQ(inet6_register_protosw(&again), -EPERM);
    EXPECT_NE(log.find("IPv6: Attempt to override permanent protocol 6"), std::string::npos) << log;
    // Unregistering returns nothing, so the log line is the evidence of the refusal. The entry
    // must stay, because ensure_permanent_stream() will not register it a second time.
    inet6_unregister_protosw(&permanent_stream);
    EXPECT_NE(log.find("IPv6: Attempt to unregister permanent protocol 6"), std::string::npos) << log;
}

TEST_F(FamilyTest, SocketCreationErrors)
{
    ensure_permanent_stream();
    struct create_case {
        const char* name;
        int type;
        int protocol;
        int result;
    };
    // The errors tell how far the search got. SOCK_STREAM has the permanent entry for protocol 6,
    // so asking for 17 finds the type but not the protocol; SOCK_DGRAM has no entry at all, so the
    // same protocol fails on the type. Protocol 300 is refused for its range.
    const create_case cases[] = {
        {"protocol out of range", SOCK_RAW, 300, -EINVAL},
        {"no entry for the protocol", SOCK_STREAM, 17, -EPROTONOSUPPORT},
        {"no entry for the type", SOCK_DGRAM, 17, -ESOCKTNOSUPPORT},
        {"type beyond the switch", 11, 0, -ESOCKTNOSUPPORT},
    };
    for (const create_case& c : cases) {
        socket so{};
        so.type = s16(c.type);
        EXPECT_EQ(ipv6_sock_create(&init_net, &so, c.protocol, 0), c.result) << c.name;
        // After a failure the socket must not point to a sock, or the caller would release
        // something that was not set up.
        EXPECT_EQ(so.sk, nullptr) << c.name;
    }
}

}  // namespace
}  // namespace varnu::ipv6basetest

namespace varnu::ipv6basetest {
namespace {

TEST_F(FamilyTest, DevSnmp6EntryNeedsARecordAndTheDirectory)
{
    EXPECT_EQ(snmp6_proc_register_dev(nullptr), -EINVAL);
    inet6_dev idev{};
    idev.net_dev = init_net.loopback_dev;
    proc_dir_entry* dir = init_net.ipv6.proc_dev_snmp6;
    ASSERT_NE(dir, nullptr);
    // The directory is taken away for one call to reach the -ENOENT branch. The check after it
    // does not end the test on failure, so the pointer is put back in either case.
    init_net.ipv6.proc_dev_snmp6 = nullptr;
    EXPECT_EQ(snmp6_proc_register_dev(&idev), -ENOENT);
    init_net.ipv6.proc_dev_snmp6 = dir;
    ASSERT_EQ(snmp6_proc_register_dev(&idev), 0);
    // A duplicate name shows up as -ENOMEM here, not as -EEXIST.
    EXPECT_EQ(snmp6_proc_register_dev(&idev), -ENOMEM) << "one entry per device name";
    snmp6_proc_unregister_dev(&idev);
    ASSERT_EQ(snmp6_proc_register_dev(&idev), 0) << "the name is free again";

    // The entry goes by itself even when the device no longer has the name it was made under.
    net_device* lo = init_net.loopback_dev;
    // Sized from the device's own field, so that the whole name can be copied out and back.
    char name[sizeof(lo->name)];
    memcpy(name, lo->name, sizeof(name));
    strcpy(lo->name, "lo-renamed");
    snmp6_proc_unregister_dev(&idev);
    // The name returns before the next registration, which therefore asks for the same entry name
    // as before. It can succeed only if the removal found the entry itself and did not look it up
    // under the changed name.
    memcpy(lo->name, name, sizeof(name));
    ASSERT_EQ(snmp6_proc_register_dev(&idev), 0) << "the old name's entry is gone";
    snmp6_proc_unregister_dev(&idev);
}

}  // namespace
}  // namespace varnu::ipv6basetest

namespace varnu::ipv6basetest {
namespace {

// 77 is neither zero nor an error code, so seeing it proves that the answer came from this
// function.
int transport_ioctl(sock*, int cmd, unsigned long) { return cmd == 0x1234 ? 77 : -ENOTTY; }

TEST_F(FamilyTest, IoctlsGoToTheRouteCodeOrTheTransport)
{
    proto with_ioctl = {};
    with_ioctl.ioctl = transport_ioctl;
    proto without = {};
    auto sk = std::make_unique<varnu::sock>();
    sk->sk_net = &init_net;
    socket so{};
    so.sk = sk.get();
    sk->sk_prot = &with_ioctl;
    EXPECT_EQ(inet6_ioctl(&so, 0x1234, 0), 77);
    // Deleting a route that is not there: the route code's answer, not the transport's.
    ip6_route_ioctl_record r{};
    r.rtmsg_dst_len = 64;
    r.rtmsg_dst[0] = 0x20;
    // The socket still has the transport whose handler would answer -ENOTTY to this command, so
    // -ESRCH shows that the route code took it first. The record asks for 2000::/64.
    EXPECT_EQ(inet6_ioctl(&so, 0x890C, reinterpret_cast<unsigned long>(&r)), -ESRCH);
    sk->sk_prot = &without;
    // With no transport handler to ask, the command is reported as unknown and nothing is called
    // through a null pointer.
    EXPECT_EQ(inet6_ioctl(&so, 0x1234, 0), -ENOIOCTLCMD);
}

// The set-destination request is only for IPv6-in-IPv4 tunnel devices: every other device,
// and a tunnel device without a driver request, gets its refusal before anything changes.
u8 tunnel_request[52];  // the name, link, flags and keys, then an IPv4 header
// The case must set this before a request gets as far as the driver, since add_tunnel() copies
// from it.
const char* tunnel_made = nullptr;
// Stands in for a tunnel driver's private request. The data is copied out first because the reply,
// the new device's name, is written over the start of the same buffer. The caller then looks for a
// device of that name.
int add_tunnel(net_device*, void* ifr, int cmd)
{
    if (cmd != NETIOC_DRIVER_PRIVATE + 1)
        return -EINVAL;
    auto* r = static_cast<netif_request*>(ifr);
    memcpy(tunnel_request, r->u.data, sizeof(tunnel_request));
    strcpy(static_cast<char*>(r->u.data), tunnel_made);  // the new device's name
    return 0;
}

TEST_F(FamilyTest, SetDestinationIsForTunnelDevicesOnly)
{
    net_device* lo = init_net.loopback_dev;
    auto sk = std::make_unique<varnu::sock>();
    sk->sk_net = &init_net;
    socket so{};
    so.sk = sk.get();
    // Sends one request for a device index and a peer. The record is local to the call, and the
    // ioctl gets its address as the user pointer.
    auto ask = [&](int ifindex, const in6_addr& peer) {
        in6_address_request r{};
        memcpy(r.address, &peer, 16);
        r.ifindex = ifindex;
        return inet6_ioctl(&so, IN6_IOC_SET_DESTINATION, reinterpret_cast<unsigned long>(&r));
    };
    in6_addr compat{};  // ::192.0.2.7
    compat.s6_addr[12] = 192, compat.s6_addr[14] = 2, compat.s6_addr[15] = 7;
    in6_addr global{};
    global.s6_addr[0] = 0x20, global.s6_addr[1] = 0x01, global.s6_addr[15] = 7;

    EXPECT_EQ(ask(lo->ifindex, compat), -ENODEV) << "lo is no tunnel device";
    EXPECT_EQ(ask(9999, compat), -ENODEV) << "no such device";
    {
        in6_address_request unmapped{};
        // While the window is in scope, access to these bytes fails like a bad user address. The
        // block ends it before the next request.
        host::fault_window fault(&unmapped, sizeof(unmapped));
        EXPECT_EQ(inet6_ioctl(&so, IN6_IOC_SET_DESTINATION, reinterpret_cast<unsigned long>(&unmapped)), -EFAULT);
    }
    {
        // The lowered credentials last until the end of this block, so the later requests run with
        // the former rights again.
        host::cred_scope cred;
        cred.unprivileged();
        EXPECT_EQ(ask(lo->ifindex, compat), -EPERM);
    }

    // The same device dressed as a tunnel device for the rest.
    const u16 type = lo->type;
    const netdev_driver_ops* ops = lo->ops;
    lo->type = HWTYPE_SIT;
    // The table is copied so that the two variants differ from the real one in do_ioctl alone.
    // lo->ops points to these locals for a while, and the checks up to the restoring lines do not
    // return early, so the device is not left with a dangling pointer.
    netdev_driver_ops no_request = *ops;
    no_request.do_ioctl = nullptr;
    lo->ops = &no_request;
    // The peer is checked before the driver: with no request function in place, the global peer
    // still gets -EADDRNOTAVAIL, and the IPv4-compatible one gets -EOPNOTSUPP.
    EXPECT_EQ(ask(lo->ifindex, global), -EADDRNOTAVAIL) << "not an IPv4-compatible peer";
    EXPECT_EQ(ask(lo->ifindex, compat), -EOPNOTSUPP) << "the driver has no request";
    netdev_driver_ops with_request = *ops;
    with_request.do_ioctl = add_tunnel;
    lo->ops = &with_request;
    tunnel_made = "no-such-tunnel";
    // The driver reported success, so this error comes from looking up the name it returned.
    EXPECT_EQ(ask(lo->ifindex, compat), -ENOBUFS) << "the driver named no device";
    // The request the driver got: an IPv4 header for protocol 41 to the embedded address.
    const u8* iph = tunnel_request + 32;
    // Version 4 and a header of 5 words, which is 20 bytes. It starts at 32 in the request and so
    // ends exactly at the 52 bytes that were copied.
    EXPECT_EQ(iph[0], 0x45);
    EXPECT_EQ(iph[8], 64) << "TTL";
    EXPECT_EQ(iph[9], 41) << "protocol";
    EXPECT_EQ(memcmp(iph + 12, "\0\0\0\0", 4), 0) << "any source";
    EXPECT_EQ(memcmp(iph + 16, &compat.s6_addr[12], 4), 0) << "the destination";
    // Naming lo itself makes the lookup succeed without creating another device, so lo is the
    // device that gets opened.
    tunnel_made = lo->name;
    const bool was_up = lo->flags & IFACE_UP;
    // Bringing lo up keeps what it allocates until lo goes: not this case's to give back.
    long before = host::alloc_live;
    EXPECT_EQ(ask(lo->ifindex, compat), 0) << "the named device is opened";
    EXPECT_TRUE(lo->flags & IFACE_UP);
    // lo is closed again only if this case brought it up; otherwise it stays as it was found.
    if (!was_up) {
        rtnl_lock();
        dev_close(lo);
        rtnl_unlock();
    }
    // The allocations that stay with lo are added to the fixture's starting count, so that they do
    // not look like a leak of this case.
    live_before += host::alloc_live - before;
    lo->ops = ops;
    lo->type = type;
}

TEST_F(FamilyTest, GetTimestampAnswersWithTheLastPacketsTime)
{
    auto sk = std::make_unique<varnu::sock>();
    sk->sk_net = &init_net;
    // The sock is built by hand, so the sequence counter that guards its time stamp has to be set
    // up here.
    seqcount_init(&sk->sk_stamp_seq);
    socket so{};
    so.sk = sk.get();
    s32 old_pair[2] = {};
    s64 pair[2] = {};
    sk->sk_stamp = SK_DEFAULT_STAMP;
    // The two flags choose the layout: true, true asks for seconds and microseconds in 32-bit
    // fields, and false, false for seconds and nanoseconds in 64-bit fields.
    EXPECT_EQ(ipv6_dgram_ops.gettstamp(&so, old_pair, true, true), -ENOENT) << "nothing received yet";
    EXPECT_TRUE(sock_flag(sk.get(), SOCK_TIMESTAMP)) << "asking turns stamping on";

    sk->sk_stamp = 5 * 1000000000LL + 123456789;
    ASSERT_EQ(ipv6_stream_ops.gettstamp(&so, old_pair, true, true), 0);
    EXPECT_EQ(old_pair[0], 5);
    // 123456789 ns divided by 1000 is 123456, with the rest cut off and not rounded.
    EXPECT_EQ(old_pair[1], 123456) << "microseconds";
    ASSERT_EQ(ipv6_stream_ops.gettstamp(&so, pair, false, false), 0);
    EXPECT_EQ(pair[0], 5);
    EXPECT_EQ(pair[1], 123456789) << "nanoseconds in the 64-bit pair";

    sk->sk_stamp = 0;  // a packet without a time: the question fixes it to now
    const ktime_t before = ktime_get_real();
    // 86400 * 20000 is 1728000000 seconds. Moving the clock to a known time lets the checks tell
    // that the answer came from the clock at the moment of asking.
    const timespec64 day{.tv_sec = 86400 * 20000, .tv_nsec = 0};
    ASSERT_EQ(do_settimeofday64(&day), 0);
    ASSERT_EQ(ipv6_dgram_ops.gettstamp(&so, pair, false, false), 0);
    // The clock is shared with the other cases, so it goes back before the results are compared.
    const timespec64 back = ns_to_timespec64(before);
    (void)do_settimeofday64(&back);
    EXPECT_GE(pair[0], day.tv_sec);
    // Five seconds leave room for a slow run while still tying the answer to the moved clock.
    EXPECT_LT(pair[0], day.tv_sec + 5);
    // The current time was written into the socket as well, so a second question about the same
    // packet gets the same answer.
    EXPECT_EQ(pair[0] * 1000000000LL + pair[1], sk->sk_stamp) << "kept for the next question";
    {
        host::fault_window fault(pair, sizeof(pair));
        EXPECT_EQ(ipv6_dgram_ops.gettstamp(&so, pair, false, false), -EFAULT);
    }
    // The first question switched stamping on, and this hand-made sock is freed without a socket
    // release that would switch it off.
    sock_timestamp_off(sk.get(), 1ul << SOCK_TIMESTAMP);
}

}  // namespace
}  // namespace varnu::ipv6basetest

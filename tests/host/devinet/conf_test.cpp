// The per-device IPv4 settings: the files of a directory in their order, "default" changes that
// reach only devices where a value was never set, the flush handler's values that do not
// propagate, the forwarding switch through ip_forward with its netconf messages, netconf get
// and dump answers, the settings as link information, a new namespace's starting values and a
// device that may not have IPv4 state.
#include "devinet_fixture.h"

#include <net/rtnetlink.h>
#include <uapi/varnu/clone.h>
#include <varnu/signal.h>
#include <varnu/user_namespace.h>

namespace varnu::devinettest {
namespace {

// Changes the IPv4 settings through their sysctl files, through ip_forward and through link
// messages, then checks the stored values and the netconf messages. Settings live in blocks: one
// for all, one for default and one per device. In a block's explicit_set mask, bit n-1 stands for
// setting number n, and a set bit keeps later default changes away from that value. Adding an
// address sets the whole mask, so cases that need a device to follow the defaults clear it first.
// heard() drains the monitor, so what earlier steps announced has to be dropped before counting
// messages.
class ConfTest : public DevinetTest {
protected:
    void SetUp() override
    {
        DevinetTest::SetUp();
        monitor.emplace(group_bit(RTGROUP_IPV4_NETCONF));
    }
    std::vector<shown_netconf> heard() { return netconfs_in(monitor->drain()); }
    // The pointers are collected under the lock, in the order of the namespace's device list, but
    // used after it is released. That holds only while no device is removed in between.
    static std::vector<net_device*> devices()
    {
        std::vector<net_device*> out;
        rtnl_lock();
        for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
            out.push_back(d);
        rtnl_unlock();
        return out;
    }
    static const sysctl_table* ip_forward() { return &init_net.ipv4.forward_header->ctl_table_arg[0]; }
};

TEST_F(ConfTest, DirectoriesListTheirFilesInOrder)
{
    const std::vector<std::string> want = {
        "forwarding", "mc_forwarding", "bc_forwarding", "accept_redirects", "secure_redirects", "shared_media",
        "rp_filter", "send_redirects", "accept_source_route", "accept_local", "src_valid_mark", "proxy_arp",
        "medium_id", "bootp_relay", "log_martians", "tag", "arp_filter", "arp_announce", "arp_ignore", "arp_accept",
        "arp_notify", "proxy_arp_pvlan", "force_igmp_version", "igmpv2_unsolicited_report_interval",
        "igmpv3_unsolicited_report_interval", "ignore_routes_with_linkdown", "drop_gratuitous_arp", "disable_xfrm",
        "disable_policy", "promote_secondaries", "route_localnet", "drop_unicast_in_l2_multicast"};
    const ipv4_conf_values* blocks[] = {all(), dflt(), &in_dev()->conf};
    for (const ipv4_conf_values* c : blocks) {
        std::vector<std::string> names;
        // The table ends at an entry without a name. The multicast forwarding file is the one that
        // is read-only.
        for (const sysctl_table* t = c->sysctl->table; t->procname; t++) {
            names.push_back(t->procname);
            EXPECT_EQ(t->mode, names.back() == "mc_forwarding" ? 0444 : 0644) << t->procname;
        }
        EXPECT_EQ(names, want);
    }
    // The blocks do not start out alike: source routes are accepted in the default block and not
    // in the one for all.
    EXPECT_EQ(read_file(dflt(), "accept_source_route"), "1\n");
    EXPECT_EQ(read_file(all(), "accept_source_route"), "0\n");
    EXPECT_EQ(read_file(&in_dev()->conf, "igmpv2_unsolicited_report_interval"), "10000\n");
}

TEST_F(ConfTest, DefaultChangesReachOnlyDevicesWhereTheValueWasNeverSet)
{
    in_device* mine = in_dev();
    // Without this the device would ignore both default writes below. The write to arp_ignore that
    // follows then marks just that setting as the device's own, so it keeps 3 while rp_filter
    // follows the default to 1.
    mine->conf.explicit_set = 0;
    ASSERT_EQ(write_file(&mine->conf, "arp_ignore", "3"), 0);
    (void)heard();
    ASSERT_EQ(write_file(dflt(), "rp_filter", "1"), 0);
    ASSERT_EQ(write_file(dflt(), "arp_ignore", "1"), 0);
    EXPECT_EQ(in_dev_conf(mine, IPV4_CONF_RP_FILTER), 1);
    EXPECT_EQ(in_dev_conf(mine, IPV4_CONF_ARP_IGNORE), 3) << "written on the device itself";
    EXPECT_EQ(in_dev_conf(init_net.loopback_dev->ip_state, IPV4_CONF_RP_FILTER), 0)
        << "lo has an address, so all its values are its own";
    std::vector<shown_netconf> told = heard();
    // Two default files were written, but only rp_filter is announced: a change to arp_ignore
    // sends no netconf message, and neither does the copying of a default value to the devices.
    ASSERT_EQ(told.size(), 1u) << "one message, for the default block";
    EXPECT_EQ(told[0].values, (std::vector<std::pair<int, s32>>{{NETCONF_ATTR_IFINDEX, NETCONF_INDEX_DEFAULT},
                                                                 {NETCONF_ATTR_RP_FILTER, 1}}));

    // The flush handler's values neither propagate nor mark.
    ASSERT_EQ(write_file(dflt(), "promote_secondaries", "1"), 0);
    // The device's value was never marked as set either, so it stays 0 because of how this file is
    // handled, not because of its mask.
    EXPECT_EQ(in_dev_conf(mine, IPV4_CONF_PROMOTE_SECONDARIES), 0);
    EXPECT_FALSE(dflt()->explicit_set & (1u << (IPV4_CONF_PROMOTE_SECONDARIES - 1)));
    // A device made afterwards starts from the default block.
    new_simeth(s(), "dv1");
    net_device* later = dev_named("dv1");
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(in_dev_conf(later->ip_state, IPV4_CONF_PROMOTE_SECONDARIES), 1);
    EXPECT_EQ(in_dev_conf(later->ip_state, IPV4_CONF_RP_FILTER), 1);
}

TEST_F(ConfTest, IpForwardSwitchesTheNamespace)
{
    (void)heard();
    ASSERT_EQ(write_entry(ip_forward(), "1"), 0);
    EXPECT_EQ(ipv4_conf_get(all(), IPV4_CONF_FORWARDING), 1);
    EXPECT_EQ(ipv4_conf_get(dflt(), IPV4_CONF_FORWARDING), 1);
    // Accepting redirects follows the opposite of forwarding: it goes to 0 when forwarding is
    // switched on and back to 1 at the end, when it is switched off.
    EXPECT_EQ(ipv4_conf_get(all(), IPV4_CONF_ACCEPT_REDIRECTS), 0);
    std::vector<s32> indexes;
    for (const shown_netconf& c : heard()) {
        indexes.push_back(c.index());
        // The index of the block or device, and the forwarding value.
        EXPECT_EQ(c.values.size(), 2u);
    }
    // The messages come in a fixed order, first all, then default, then the devices as they are
    // listed, so the indexes are compared as a sequence and not as a set.
    std::vector<s32> want = {NETCONF_INDEX_ALL, NETCONF_INDEX_DEFAULT};
    for (net_device* d : devices()) {
        ASSERT_NE(d->ip_state, nullptr);
        EXPECT_EQ(in_dev_conf(d->ip_state, IPV4_CONF_FORWARDING), 1) << d->name;
        // Forwarding is setting number 1 and so has bit 0. The switch marks it on each device as
        // if it had been written there.
        EXPECT_TRUE(d->ip_state->conf.explicit_set & 1u) << d->name;
        want.push_back(d->ifindex);
    }
    EXPECT_EQ(indexes, want);

    ASSERT_EQ(write_entry(ip_forward(), "1"), 0);
    EXPECT_TRUE(heard().empty()) << "the same value again changes nothing";
    ASSERT_EQ(write_file(dflt(), "forwarding", "0"), 0);
    std::vector<shown_netconf> told = heard();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].index(), NETCONF_INDEX_DEFAULT);
    EXPECT_EQ(in_dev_conf(in_dev(), IPV4_CONF_FORWARDING), 1) << "default forwarding reaches no device";
    ASSERT_EQ(write_entry(ip_forward(), "0"), 0);
    EXPECT_EQ(ipv4_conf_get(all(), IPV4_CONF_ACCEPT_REDIRECTS), 1);
}

TEST_F(ConfTest, ABusyLockRestartsAForwardingWrite)
{
    // Holding the lock here makes the handler fail to get it. It must give up instead of waiting,
    // as the holder is this same thread.
    rtnl_lock();
    std::string buf = "1";
    size_t len = buf.size();
    s64 pos = 0;
    const sysctl_table* t = ip_forward();
    // The handler is called directly so that its error and the position it leaves can be seen. The
    // position stays 0, so a restarted write begins again at the first byte.
    EXPECT_EQ(t->proc_handler(t, 1, buf.data(), &len, &pos), -ERESTARTNOINTR);
    rtnl_unlock();
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(ipv4_conf_get(all(), IPV4_CONF_FORWARDING), 0) << "the old value is back";
    // The restart error takes effect only with a signal pending, so the handler raises that flag
    // itself. It is cleared here so that it does not leak into later cases.
    EXPECT_TRUE(signal_pending(current));
    clear_tsk_sigpending(current);
}

TEST_F(ConfTest, NetconfGetAndDump)
{
    ASSERT_EQ(write_file(all(), "rp_filter", "2"), 0);
    netconf_msg m{};
    m.family = 2;
    request get(RTM_NETCONF_GET, 0, &m, sizeof(m));
    s32 index = NETCONF_INDEX_ALL;
    get.attr(NETCONF_ATTR_IFINDEX, &index, sizeof(index));
    ASSERT_GE(s().send(get.done()), 0);
    std::vector<shown_netconf> got = netconfs_in(s().drain());
    ASSERT_EQ(got.size(), 1u);
    // A request for one block answers with its index, here -1 for all, followed by the six
    // settings that netconf covers, including the rp_filter value written above.
    EXPECT_EQ(got[0].values, (std::vector<std::pair<int, s32>>{{NETCONF_ATTR_IFINDEX, -1},
                                                                {NETCONF_ATTR_FORWARDING, 0},
                                                                {NETCONF_ATTR_RP_FILTER, 2},
                                                                {NETCONF_ATTR_MC_FORWARDING, 0},
                                                                {NETCONF_ATTR_BC_FORWARDING, 0},
                                                                {NETCONF_ATTR_PROXY_NEIGH, 0},
                                                                {NETCONF_ATTR_IGNORE_LINKDOWN, 0}}));

    struct bad_get {
        const char* name;
        s32 index;
        bool with_index;
    };
    // A missing index and an unknown one both give -EINVAL; an unknown device has no error of its
    // own here.
    for (const bad_get& c : {bad_get{"no index", 0, false}, bad_get{"no such device", 4242, true}}) {
        request r(RTM_NETCONF_GET, NLM_F_ACK, &m, sizeof(m));
        if (c.with_index)
            r.attr(NETCONF_ATTR_IFINDEX, &c.index, sizeof(c.index));
        EXPECT_EQ(s().ack_of(r.done()), -EINVAL) << c.name;
    }

    ASSERT_GE(s().send(request(RTM_NETCONF_GET, NLM_F_DUMP, &m, sizeof(m)).done()), 0);
    std::vector<shown_netconf> dumped = netconfs_in(s().drain());
    ASSERT_GE(dumped.size(), 3u);
    std::set<s32> device_indexes;
    // The last two messages belong to all and default, so they are left out: with five messages, i
    // runs from 0 to 2. Adding 2 to i avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 2 < dumped.size(); i++)
        device_indexes.insert(dumped[i].index());
    std::set<s32> want;
    for (net_device* d : devices())
        want.insert(d->ifindex);
    EXPECT_EQ(device_indexes, want);
    EXPECT_EQ(dumped[dumped.size() - 2].index(), NETCONF_INDEX_ALL);
    EXPECT_EQ(dumped.back().index(), NETCONF_INDEX_DEFAULT);

    // Only strict checking refuses an attribute after the dump header, so the option is switched
    // on after the ordinary dump has been tested.
    s().option(NLO_STRICT_GETS, 1);
    request strict(RTM_NETCONF_GET, NLM_F_DUMP, &m, sizeof(m));
    strict.attr(NETCONF_ATTR_IFINDEX, &index, sizeof(index));
    std::string text;
    EXPECT_EQ(s().ack_of(strict.done(), &text), -EINVAL);
    EXPECT_EQ(text, "ipv4: Invalid data after header in netconf dump request");
}

// The settings as the IPv4 part of a link message.
TEST_F(ConfTest, LinkInformationCarriesAndSetsTheValues)
{
    // Nests three levels: the per-family data, family 2 for IPv4, and the settings. Within the
    // innermost, an attribute's type is the number of the setting and its data the new value.
    auto conf_nest = [](std::initializer_list<std::pair<u16, s32>> values) {
        request r = request::link(RTM_SETLINK_REQ, NLM_F_ACK);
        r.open(LINK_ATTR_FAMILY_DATA).open(2).open(IPV4_LINK_ATTR_CONF);
        for (auto [type, v] : values)
            r.attr(type, &v, sizeof(v));
        r.close().close().close();
        return r;
    };
    (void)heard();
    // There are 32 settings, numbered from 1, so 33 is the first number out of range.
    request bad = conf_nest({{IPV4_CONF_COUNT + 1, 1}});
    rtnl_link_header ifm{};
    ifm.index = dev->ifindex;
    // The builder leaves the link header without a device, so it is overwritten in place, right
    // behind the netlink header.
    memcpy(&bad.b[sizeof(nlmsg_header)], &ifm, sizeof(ifm));
    EXPECT_EQ(s().ack_of(bad.done()), -EINVAL) << "value 33";

    // Cleared so that the mask checked below shows just the bits this request sets: bit 0 for
    // forwarding and the one for arp_ignore.
    in_dev()->conf.explicit_set = 0;
    request good = conf_nest({{IPV4_CONF_FORWARDING, 1}, {IPV4_CONF_ARP_IGNORE, 2}});
    memcpy(&good.b[sizeof(nlmsg_header)], &ifm, sizeof(ifm));
    EXPECT_EQ(s().ack_of(good.done()), 0);
    EXPECT_EQ(in_dev_conf(in_dev(), IPV4_CONF_FORWARDING), 1);
    EXPECT_EQ(in_dev_conf(in_dev(), IPV4_CONF_ARP_IGNORE), 2);
    EXPECT_EQ(in_dev()->conf.explicit_set, 1u | (1u << (IPV4_CONF_ARP_IGNORE - 1)));
    EXPECT_TRUE(heard().empty()) << "no netconf message for a change made this way";

    // And a link message shows all 32 in order.
    ASSERT_GE(s().send(request::link(RTM_GETLINK, 0, ifm).done()), 0);
    std::vector<reply> got = s().drain();
    ASSERT_FALSE(got.empty());
    auto af = got[0].attrs().at(LINK_ATTR_FAMILY_DATA);
    auto families = reply::attrs_in(af.data(), af.size());
    ASSERT_TRUE(families.count(2));
    auto inner = reply::attrs_in(families[2].data(), families[2].size());
    // 32 values of 4 bytes each. They are packed as a plain array, so setting n is found at
    // position n-1.
    ASSERT_EQ(inner[IPV4_LINK_ATTR_CONF].size(), 128u);
    s32 values[IPV4_CONF_COUNT];
    memcpy(values, inner[IPV4_LINK_ATTR_CONF].data(), sizeof(values));
    EXPECT_EQ(values[IPV4_CONF_FORWARDING - 1], 1);
    EXPECT_EQ(values[IPV4_CONF_ARP_IGNORE - 1], 2);
    EXPECT_EQ(values[IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1], 10000);
}

// The network core's "devconf_inherit_init_net" at 2 gives a new namespace the table defaults;
// any other value the initial namespace's current values.
TEST_F(ConfTest, ANewNamespaceStartsFromTheInitialNamespacesValues)
{
    ASSERT_EQ(write_file(all(), "log_martians", "1"), 0);
    ASSERT_EQ(write_file(dflt(), "arp_announce", "2"), 0);
    // The switch is a global shared by all namespaces, so its value is kept and put back for later
    // cases.
    const int saved = sysctl_devconf_inherit_init_net;
    // The two values written above, 1 and 2, show up in the new namespace for the settings 0, 1
    // and 3; with 2 both are 0.
    struct {
        int setting;
        int log_martians;
        int arp_announce;
    } const cases[] = {{0, 1, 2}, {1, 1, 2}, {2, 0, 0}, {3, 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        sysctl_devconf_inherit_init_net = c.setting;
        net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
        ASSERT_FALSE(IS_ERR(other));
        EXPECT_EQ(ipv4_conf_get(other->ipv4.conf_all, IPV4_CONF_LOG_MARTIANS), c.log_martians);
        EXPECT_EQ(ipv4_conf_get(other->ipv4.conf_default, IPV4_CONF_ARP_ANNOUNCE), c.arp_announce);
        EXPECT_NE(other->ipv4.conf_all->sysctl, all()->sysctl) << "files of its own";
        ASSERT_NE(other->loopback_dev->ip_state, nullptr);
        // The new loopback device takes its values from its own namespace's default block, so it
        // shows the same inherited number.
        EXPECT_EQ(in_dev_conf(other->loopback_dev->ip_state, IPV4_CONF_ARP_ANNOUNCE), c.arp_announce);
        // Dropping the reference does not finish the removal. The clean-up is run by hand, then
        // the RCU callbacks and the queued work, and a last barrier waits for callbacks queued
        // since the first.
        put_net(other);
        net_cleanup_batch();
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
    }
    sysctl_devconf_inherit_init_net = saved;
}

TEST_F(ConfTest, ADeviceNamedAllGetsNoIPv4State)
{
    // "all" is already the name of a settings block, so a device's own directory would collide
    // with it. The refusal of IPv4 state fails the whole creation, and no device by that name is
    // left behind.
    request r = request::link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
    r.str(LINK_ATTR_NAME, "all");
    r.open(LINK_ATTR_LINK_INFO).str(LINK_INFO_KIND, "simeth").close();
    EXPECT_EQ(s().ack_of(r.done()), -EINVAL);
    EXPECT_EQ(dev_named("all"), nullptr);
}

}  // namespace
}  // namespace varnu::devinettest

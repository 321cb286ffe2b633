// IPv6's host fixture: routing netlink's fixture with the network sysctl tree and the IPv6
// family's own start-up steps run once per run, a ROUTE socket with extended acks, a listener of the IPv6
// netconf group, and the settings files reached through their table entries. The namespace's
// "all" and "default" records are put back as they were after every case.
#pragma once

#include "../devinet/devinet_fixture.h"

#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_sysctl.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/if_addr.h>
#include <varnu/sysctl.h>

namespace varnu::ipv6basetest {

using devinettest::group_bit;
using devinettest::netconfs_in;
using devinettest::shown_netconf;
using rtnltest::reply;
using rtnltest::request;
using rtnltest::route_socket;

class Ipv6BaseTest : public rtnltest::RtnlTest {
protected:
    std::optional<route_socket> sock;
    std::optional<route_socket> monitor;
    ipv6_dev_settings saved_all{};
    ipv6_dev_settings saved_dflt{};

    void SetUp() override
    {
        RtnlTest::SetUp();
        // The family's own steps (the other IPv6 subsystems' steps of the start-up are theirs
        // to test, the route tables aside): the namespace state, the statistics files, the per-device settings with
        // their netconf request, the settings tables and the socket switch.
        static const bool started = [] {
            static pernet_ops net_state = {.init = ipv6_net_setup, .exit = ipv6_net_teardown};
            for (list_head& l : inet6_sw_lists)
                list_init(&l);
            // The special routes move onto the blackhole device when a namespace's loopback goes.
            int err = blackhole_netdev ? 0 : blackhole_netdev_init();
            EXPECT_EQ(err, 0) << "blackhole device";
            if (!err)
                EXPECT_EQ(err = net_sysctl_start_up(), 0) << "network sysctl tree";
            if (!err)
                EXPECT_EQ(err = register_pernet_subsys(&net_state), 0) << "IPv6 namespace state";
            if (!err)
                EXPECT_EQ(err = ipv6_proc_init(), 0) << "statistics files";
            // Forwarding's switch purges the routers' routes: the route tables come first.
            if (!err)
                EXPECT_EQ(err = fib_notifier_start(), 0) << "forwarding-table notifiers";
            if (!err)
                EXPECT_EQ(err = fib_rules_start(), 0) << "policy rules";
            if (!err)
                EXPECT_EQ(err = ip6_route_init(), 0) << "routes";
            if (!err)
                EXPECT_EQ(err = register_pernet_subsys(&addrconf_conf_pernet_ops), 0) << "per-device settings";
            if (!err) {
                rtnl_register_msg_handler(AF_INET6, RTM_NETCONF_GET, inet6_netconf_get, inet6_netconf_dump,
                                          RTNL_HANDLER_UNLOCKED);
                EXPECT_EQ(err = ipv6_sysctl_setup(), 0) << "settings tables";
            }
            rcu_barrier();
            workqueue_host_run_pending();
            return err == 0;
        }();
        ASSERT_TRUE(started);
        live_before = host::alloc_live;
        saved_all = *all();
        saved_dflt = *dflt();
        sock.emplace();
        s().option(NLO_EXTENDED_ACKS, 1);
        monitor.emplace(group_bit(RTGROUP_IPV6_NETCONF));
    }
    void TearDown() override
    {
        monitor.reset();
        sock.reset();
        if (all() && dflt()) {  // absent when the family did not start
            restore(all(), saved_all);
            restore(dflt(), saved_dflt);
        }
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
        RtnlTest::TearDown();
    }
    static void restore(ipv6_dev_settings* c, const ipv6_dev_settings& saved)
    {
        sysctl_header* h = c->sysctl_handle;
        *c = saved;
        c->sysctl_handle = h;
    }

    route_socket& s() { return *sock; }
    std::vector<shown_netconf> heard() { return netconfs_in(monitor->drain()); }
    static ipv6_dev_settings* all() { return init_net.ipv6.conf_all; }
    static ipv6_dev_settings* dflt() { return init_net.ipv6.conf_default; }

    // ---- settings files ----
    static const sysctl_table* file_of(const ipv6_dev_settings* c, const char* name)
    {
        if (!c->sysctl_handle) {
            ADD_FAILURE() << "record without files";
            return nullptr;
        }
        for (const sysctl_table* t = c->sysctl_handle->ctl_table_arg; t->procname; t++)
            if (std::string(t->procname) == name)
                return t;
        ADD_FAILURE() << name;
        return nullptr;
    }
    static int write_entry(const sysctl_table* t, const char* text)
    {
        std::string buf = text;
        size_t len = buf.size();
        s64 pos = 0;
        return t->proc_handler(t, 1, buf.data(), &len, &pos);
    }
    static int write_file(const ipv6_dev_settings* c, const char* name, const char* text)
    {
        const sysctl_table* t = file_of(c, name);
        return t ? write_entry(t, text) : -ENOENT;
    }
    // The text, or "error N".
    static std::string read_entry(const sysctl_table* t)
    {
        std::vector<char> buf(128, '\0');
        size_t len = buf.size() - 1;
        s64 pos = 0;
        int err = t->proc_handler(t, 0, buf.data(), &len, &pos);
        if (err)
            return "error " + std::to_string(err);
        return std::string(buf.data(), len);
    }
    static std::string read_file(const ipv6_dev_settings* c, const char* name)
    {
        const sysctl_table* t = file_of(c, name);
        return t ? read_entry(t) : "";
    }
};

}  // namespace varnu::ipv6basetest

// IPv6's host fixture: routing netlink's fixture with the network sysctl tree and the IPv6
// family started once per run, a ROUTE socket with extended acks, a listener of the IPv6
// netconf group, and the settings files reached through their table entries. The namespace's
// "all" and "default" records are put back as they were after every case.
#pragma once

#include "../devinet/devinet_fixture.h"

#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/net_sysctl.h>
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
        static const bool started = [] {
            int err = net_sysctl_start_up();
            EXPECT_EQ(err, 0) << "network sysctl tree";
            if (!err)
                EXPECT_EQ(err = inet6_family_init(), 0) << "IPv6 family";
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

// IPv4 addresses' host fixture: routing netlink's fixture with the network sysctl tree and IPv4's
// address code started once per run ("lo" then carries 127.0.0.1/8), a simeth pair "dv0" and its
// peer per case, a ROUTE socket with extended acks, readers of address and netconf messages, and
// the settings files reached through their table entries. The namespace's "all" and "default"
// blocks are put back as they were after every case.
#pragma once

#include "../rtnetlink/rtnl_fixture.h"

#include <net/inetdevice.h>
#include <net/net_sysctl.h>
#include <uapi/varnu/if_addr.h>
#include <varnu/sysctl.h>

#include <cstdio>
#include <functional>

namespace varnu::devinettest {

using rtnltest::reply;
using rtnltest::request;
using rtnltest::route_socket;

// Dotted quads to and from network order.
inline u32 ip(const char* text)
{
    unsigned b[4];
    EXPECT_EQ(std::sscanf(text, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]), 4) << text;
    return cpu_to_be32(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
}
inline std::string dotted(u32 a)
{
    const u32 h = be32_to_cpu(a);
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff);
    return buf;
}

// One address message as a listener or a dump reader sees it.
struct shown_address {
    u16 type = 0;
    u16 nlflags = 0;
    inet_addr_msg hdr{};
    std::map<int, std::vector<u8>> a;

    std::string local() const { return a.count(IFA_LOCAL) ? dotted(reply::word(a.at(IFA_LOCAL))) : ""; }
    std::string address() const { return a.count(IFA_ADDRESS) ? dotted(reply::word(a.at(IFA_ADDRESS))) : ""; }
    std::string label() const { return a.count(IFA_LABEL) ? reply::text(a.at(IFA_LABEL)) : ""; }
    inet_addr_cacheinfo cacheinfo() const
    {
        inet_addr_cacheinfo ci{};
        if (a.count(IFA_CACHEINFO))
            memcpy(&ci, a.at(IFA_CACHEINFO).data(), sizeof(ci));
        return ci;
    }
    // "DEL 10.0.0.1/24" or "NEW 10.0.0.2/24 sec".
    std::string event() const
    {
        return std::string(type == RTM_DELADDR ? "DEL " : "NEW ") + local() + "/" + std::to_string(hdr.prefix_length) +
               ((hdr.flags & ADDRESS_SECONDARY) ? " sec" : "");
    }
};

inline std::vector<shown_address> addresses_in(const std::vector<reply>& got)
{
    std::vector<shown_address> out;
    for (const reply& r : got) {
        if (r.hdr.msg_type != RTM_NEWADDR && r.hdr.msg_type != RTM_DELADDR)
            continue;
        shown_address s;
        s.type = r.hdr.msg_type;
        s.nlflags = r.hdr.msg_flags;
        memcpy(&s.hdr, r.payload.data(), sizeof(s.hdr));
        s.a = reply::attrs_in(r.payload.data() + sizeof(inet_addr_msg), r.payload.size() - sizeof(inet_addr_msg));
        out.push_back(std::move(s));
    }
    return out;
}

inline std::vector<std::string> events_in(const std::vector<reply>& got)
{
    std::vector<std::string> out;
    for (const shown_address& s : addresses_in(got))
        out.push_back(s.event());
    return out;
}

// One netconf message: its index and values by attribute, in the order they came.
struct shown_netconf {
    u16 type = 0;
    std::vector<std::pair<int, s32>> values;
    s32 index() const { return values.empty() ? 0 : values.front().second; }
};

inline std::vector<shown_netconf> netconfs_in(const std::vector<reply>& got)
{
    std::vector<shown_netconf> out;
    for (const reply& r : got) {
        if (r.hdr.msg_type != RTM_NETCONF_NEW && r.hdr.msg_type != RTM_NETCONF_DEL)
            continue;
        shown_netconf c;
        c.type = r.hdr.msg_type;
        size_t at = sizeof(netconf_msg);
        while (at + 4 <= r.payload.size()) {
            nla_header h;
            memcpy(&h, &r.payload[at], sizeof(h));
            if (h.attr_len < 8)
                break;
            s32 v;
            memcpy(&v, &r.payload[at + 4], 4);
            c.values.push_back({h.attr_type, v});
            at += size_t(nla_round(h.attr_len));
        }
        out.push_back(std::move(c));
    }
    return out;
}

// The group bit of a routing-netlink group for a socket's bind.
constexpr u32 group_bit(int group) { return 1u << (group - 1); }

class DevinetTest : public rtnltest::RtnlTest {
protected:
    std::optional<route_socket> sock;
    std::optional<route_socket> monitor;  // a listener of the group a case's suite names
    net_device* dev = nullptr;
    ipv4_conf_values saved_all{};
    ipv4_conf_values saved_dflt{};

    void SetUp() override
    {
        RtnlTest::SetUp();
        // Started once, inside the first case (buffers need the case's caches); what it keeps
        // for the run is not counted as that case's.
        static const bool started = [] {
            int err = net_sysctl_start_up();
            EXPECT_EQ(err, 0) << "network sysctl tree";
            if (!err)
                EXPECT_EQ(err = devinet_start_up(), 0) << "IPv4 addresses";
            if (!err) {
                net_device* lo = init_net.loopback_dev;
                rtnl_lock();
                EXPECT_EQ(err = dev_change_flags(lo, lo->flags | IFACE_UP, nullptr), 0) << "lo up";
                rtnl_unlock();
            }
            rcu_barrier();
            workqueue_host_run_pending();
            return err == 0;
        }();
        ASSERT_TRUE(started);
        live_before = host::alloc_live;
        saved_all = *init_net.ipv4.conf_all;
        saved_dflt = *init_net.ipv4.conf_default;
        sock.emplace();
        s().option(NLO_EXTENDED_ACKS, 1);
        new_simeth(s(), "dv0");
        dev = dev_named("dv0");
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(dev->ip_state, nullptr);
    }
    void TearDown() override
    {
        delete_links();
        monitor.reset();
        sock.reset();
        restore(init_net.ipv4.conf_all, saved_all);
        restore(init_net.ipv4.conf_default, saved_dflt);
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
        RtnlTest::TearDown();
    }
    static void restore(ipv4_conf_values* c, const ipv4_conf_values& saved)
    {
        memcpy(c->values, saved.values, sizeof(c->values));
        c->explicit_set = saved.explicit_set;
    }

    route_socket& s() { return *sock; }
    in_device* in_dev() const { return dev->ip_state; }

    // RTM_NEWADDR for "a.b.c.d/len" on `on` (dv0 by default); the acknowledgement's error.
    int add(const char* cidr, u8 scope = 0, u16 flags = NLM_F_CREATE, net_device* on = nullptr,
            const std::function<void(request&)>& more = {}, std::string* text = nullptr)
    {
        std::string c = cidr;
        size_t slash = c.find('/');
        inet_addr_msg h{};
        h.family = 2;
        h.prefix_length = u8(slash == std::string::npos ? 32 : std::stoi(c.substr(slash + 1)));
        h.scope = scope;
        h.index = u32((on ? on : dev)->ifindex);
        request r(RTM_NEWADDR, u16(flags | NLM_F_ACK), &h, sizeof(h));
        r.word(IFA_LOCAL, ip(c.substr(0, slash).c_str()));
        if (more)
            more(r);
        return s().ack_of(r.done(), text);
    }
    int del(const std::function<void(request&)>& attrs, u8 prefix = 0, net_device* on = nullptr)
    {
        inet_addr_msg h{};
        h.family = 2;
        h.prefix_length = prefix;
        h.index = u32((on ? on : dev)->ifindex);
        request r(RTM_DELADDR, NLM_F_ACK, &h, sizeof(h));
        if (attrs)
            attrs(r);
        return s().ack_of(r.done());
    }
    // A whole address dump of the namespace (or of one index with a strict request) read in
    // parts of `room` bytes.
    std::vector<shown_address> dump(size_t room = 1 << 17, inet_addr_msg h = {})
    {
        h.family = 2;
        request r(RTM_GETADDR, NLM_F_DUMP, &h, sizeof(h));
        EXPECT_GE(s().send(r.done()), 0);
        return addresses_in(s().drain(room));
    }
    // The device's list as "local/len" with " sec" for secondaries, in list order.
    static std::vector<std::string> list_of(const net_device* d)
    {
        std::vector<std::string> out;
        for (in_ifaddr* ifa = d->ip_state ? d->ip_state->address_list : nullptr; ifa; ifa = ifa->next)
            out.push_back(dotted(ifa->local) + "/" + std::to_string(ifa->prefix_length) +
                          ((ifa->flags & ADDRESS_SECONDARY) ? " sec" : ""));
        return out;
    }

    // ---- settings files ----
    static const sysctl_table* file_of(const ipv4_conf_values* c, const char* name)
    {
        if (!c->sysctl) {
            ADD_FAILURE() << "block without files";
            return nullptr;
        }
        for (const sysctl_table* t = c->sysctl->table; t->procname; t++)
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
    static int write_file(const ipv4_conf_values* c, const char* name, const char* text)
    {
        const sysctl_table* t = file_of(c, name);
        return t ? write_entry(t, text) : -ENOENT;
    }
    static std::string read_file(const ipv4_conf_values* c, const char* name)
    {
        const sysctl_table* t = file_of(c, name);
        std::vector<char> buf(64, '\0');
        size_t len = buf.size() - 1;
        s64 pos = 0;
        EXPECT_EQ(t->proc_handler(t, 0, buf.data(), &len, &pos), 0) << name;
        return std::string(buf.data(), len);
    }
    static ipv4_conf_values* all() { return init_net.ipv4.conf_all; }
    static ipv4_conf_values* dflt() { return init_net.ipv4.conf_default; }
};

}  // namespace varnu::devinettest

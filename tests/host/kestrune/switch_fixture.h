// The switch framework's host fixture: routing netlink's fixture (netlink, sockets, a leak
// check) with generic netlink and the family "switch" started once per run, and a model
// switch whose driver functions keep its state (PVIDs, VLAN members, links, a few
// attributes) and record every call, so that a case sees what the framework asked of the
// driver and in which order. Cases talk to the family through real generic-netlink sockets.
#pragma once

#include "../rtnetlink/rtnl_fixture.h"

#include <net/genetlink.h>
#include <uapi/varnu/kestrune.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/kestrune.h>

#include <host_hooks.h>

#include <deque>
#include <memory>

namespace varnu::swtest {

using rtnltest::reply;
using rtnltest::route_socket;

// The model's state, one per switch; the driver functions find it through container_of.
struct model_switch {
    // The driver functions receive only a pointer to this member and step back from it to the
    // whole model, so it has to stay embedded here by value.
    switch_dev dev = {};
    switch_dev_ops ops = {};
    // Setters for the MTU, VLAN ports, PVIDs and links add a line, as do apply and the own-link
    // getter; the other getters and the label setter add none.
    std::vector<std::string> calls;
    std::vector<int> pvid;
    std::vector<std::vector<switch_port_entry>> members;  // per VLAN
    // Only the link getter uses this list: setting a link records the call and leaves the entry as
    // it was, so a case that wants a particular answer writes it here itself.
    std::vector<switch_link> links;
    u32 mtu = 1500;
    std::string label = "lab";
    // A nonzero value makes apply fail after its call has been recorded, so a case can test the
    // error path and still see that the driver was asked.
    int apply_err = 0;
};

inline model_switch* model_of(switch_dev* dev)
{
    // Subtracting the member's offset turns the device's address into the model's; a switch_dev
    // that is not inside a model_switch must never get here.
    return reinterpret_cast<model_switch*>(reinterpret_cast<char*>(dev) - offsetof(model_switch, dev));
}

inline int m_set_mtu(switch_dev* d, const switch_attr*, switch_value* v)
{
    // The text is what cases compare with, for example "mtu 1400" for a value of 1400.
    model_of(d)->calls.push_back("mtu " + std::to_string(v->value.i));
    model_of(d)->mtu = v->value.i;
    return 0;
}
inline int m_get_mtu(switch_dev* d, const switch_attr*, switch_value* v)
{
    v->value.i = model_of(d)->mtu;
    return 0;
}
inline int m_set_label(switch_dev* d, const switch_attr*, switch_value* v)
{
    model_of(d)->label = v->value.s;
    return 0;
}
inline int m_get_label(switch_dev* d, const switch_attr*, switch_value* v)
{
    // The pointer leads into the model's own string, so it holds only until the label is set again
    // or the model goes away.
    v->value.s = model_of(d)->label.c_str();
    return 0;
}
inline int m_get_port_word(switch_dev*, const switch_attr*, switch_value* v)
{
    // The answer carries the port number, 103 for port 3, so a case can tell that the right port
    // was asked.
    v->value.i = 100 + v->port_vlan;
    return 0;
}
inline int m_get_own_link(switch_dev* d, const switch_attr*, switch_value* v)
{
    // The caller provides the switch_link that value.link points to; this function only fills it
    // in.
    v->value.link->link = 1;
    v->value.link->speed = 10;
    model_of(d)->calls.push_back("own link " + std::to_string(v->port_vlan));
    return 0;
}
inline int m_vlan_ports_get(switch_dev* d, switch_value* v)
{
    auto& m = model_of(d)->members.at(v->port_vlan);
    // Entries are appended at v->len, so the caller must pass a length of 0 and an array with room
    // for every member of the VLAN.
    for (const switch_port_entry& p : m)
        v->value.ports[v->len++] = p;
    return 0;
}
inline int m_vlan_ports_set(switch_dev* d, switch_value* v)
{
    // Recorded as "vlan 2 ports 3", with the number of ports and not which ones; the ports
    // themselves are found in members.
    model_of(d)->calls.push_back("vlan " + std::to_string(v->port_vlan) + " ports " + std::to_string(v->len));
    // The new list replaces the old one whole, so a length of 0 empties the VLAN. A VLAN number
    // outside the model makes at() throw.
    model_of(d)->members.at(v->port_vlan).assign(v->value.ports, v->value.ports + v->len);
    return 0;
}
inline int m_pvid_get(switch_dev* d, int port, int* vlan)
{
    *vlan = model_of(d)->pvid.at(size_t(port));
    return 0;
}
inline int m_pvid_set(switch_dev* d, int port, int vlan)
{
    model_of(d)->calls.push_back("pvid " + std::to_string(port) + "=" + std::to_string(vlan));
    model_of(d)->pvid.at(size_t(port)) = vlan;
    return 0;
}
inline int m_apply(switch_dev* d)
{
    model_of(d)->calls.push_back("apply");
    return model_of(d)->apply_err;
}
inline int m_link_get(switch_dev* d, int port, switch_link* l)
{
    *l = model_of(d)->links.at(size_t(port));
    return 0;
}
inline int m_link_set(switch_dev* d, int port, switch_link* l)
{
    // A full-duplex link at 100 with autonegotiation gives "link 2 speed 100 full aneg"; without
    // it the text ends after the duplex word.
    model_of(d)->calls.push_back("link " + std::to_string(port) + " speed " + std::to_string(l->speed) +
                                 (l->duplex ? " full" : " half") + (l->aneg ? " aneg" : ""));
    return 0;
}

// The model's attributes: global 0 "mtu" (integer), 1 a disabled one, 2 "label" (string),
// 3 "blind" (integer without get or set); port 0 "counter" (read only).
inline const switch_attr model_global[] = {
    {0, KSW_TYPE_INT, "mtu", "Largest frame", m_set_mtu, m_get_mtu, 0, 0, 9000},
    {1, KSW_TYPE_INT, "hidden", nullptr, m_set_mtu, m_get_mtu, 0, 0, 0},
    {0, KSW_TYPE_STRING, "label", nullptr, m_set_label, m_get_label, 0, 0, 0},
    {0, KSW_TYPE_INT, "blind", nullptr, nullptr, nullptr, 0, 0, 0},
};
inline const switch_attr model_port[] = {
    {0, KSW_TYPE_INT, "counter", "Frames seen", nullptr, m_get_port_word, 0, 0, 0},
};
// A driver's own port attribute named "link", which hides the default one.
inline const switch_attr model_port_with_link[] = {
    {0, KSW_TYPE_LINK, "link", "Own link", nullptr, m_get_own_link, 0, 0, 0},
};

inline switch_dev_ops full_model_ops()
{
    // Everything starts out null, so a hook not assigned below is one the driver does not offer.
    // Cases take this table and change single entries before they bring a switch up.
    switch_dev_ops o = {};
    // The count includes the disabled entry, which keeps its place in the table: "label" stays
    // number 2 although number 1 is hidden.
    o.global_attr_count = 4;
    o.global_attrs = model_global;
    o.port_attr_count = 1;
    o.port_attrs = model_port;
    o.vlan_ports_get = m_vlan_ports_get;
    o.vlan_ports_set = m_vlan_ports_set;
    o.port_pvid_get = m_pvid_get;
    o.port_pvid_set = m_pvid_set;
    o.apply = m_apply;
    o.port_link_get = m_link_get;
    o.port_link_set = m_link_set;
    return o;
}

// The command is the first byte of the generic-netlink header, which opens the payload; an empty
// reply makes at() throw.
inline u8 cmd_of(const reply& r) { return r.payload.at(0); }
inline std::string text(const std::vector<u8>& v) { return reply::text(v); }
inline u32 word(const std::vector<u8>& v) { return reply::word(v); }

// The nests inside a nest's payload, each as its attribute map.
inline std::vector<std::map<int, std::vector<u8>>> nests_in(const std::vector<u8>& p)
{
    std::vector<std::map<int, std::vector<u8>>> out;
    size_t at = 0;
    while (at + 4 <= p.size()) {
        nla_header h;
        memcpy(&h, &p[at], 4);
        // A length below the 4-byte header would never move the walk forward, and one past the end
        // would read outside the payload, so either ends it with what was found so far.
        if (h.attr_len < 4 || at + h.attr_len > p.size())
            break;
        out.push_back(reply::attrs_in(&p[at + 4], h.attr_len - 4u));
        // Attributes start on 4-byte boundaries: one of length 10 takes up 12 bytes. The last may
        // lack its padding, and then the loop condition ends the walk.
        at += size_t(nla_round(h.attr_len));
    }
    return out;
}

// The current task without capabilities while it exists.
struct unprivileged {
    // The task points straight at this copy, so the object has to outlive all work done under it
    // and belongs in a local scope.
    cred creds;
    const cred* saved;
    const cred* saved_real;
    unprivileged()
    {
        saved = current->cred;
        saved_real = current->real_cred;
        creds = *saved;
        creds.cap_effective = __cap_empty_set;
        creds.cap_permitted = __cap_empty_set;
        current->cred = &creds;
        current->real_cred = &creds;
    }
    ~unprivileged()
    {
        current->cred = saved;
        current->real_cred = saved_real;
    }
    // A copy's destructor would put the saved credentials back while the first object is still
    // meant to be in force.
    unprivileged(const unprivileged&) = delete;
    unprivileged& operator=(const unprivileged&) = delete;
};

class SwitchTest : public rtnltest::RtnlTest {
protected:
    // A deque leaves its elements where they are when it grows at the end. The registered device
    // pointers and each model's pointer to its own ops rely on that; a vector would move them.
    std::deque<model_switch> models;
    std::vector<switch_dev*> registered;
    std::unique_ptr<route_socket> sock;
    static inline int family_id = 0;

    void SetUp() override
    {
        RtnlTest::SetUp();
        // The families once per run; what they keep (attribute tables, numbers) is not this
        // case's leak.
        static bool started = false;
        // The flag is set before the start is tried, so a failed start is not repeated; later
        // cases then stop at the check of family_id, which is still 0.
        if (!started) {
            started = true;
            long before = host::alloc_live;
            ASSERT_EQ(genl_start_up(), 0);
            ASSERT_EQ(switch_framework_start(), 0);
            // Deferred frees and queued work from the start must finish before the count is taken,
            // or the baseline would include memory about to go.
            rcu_barrier();
            workqueue_host_run_pending();
            // The baseline rises by what the families keep: with 50 live allocations before and 62
            // after, it goes up by 12.
            live_before += host::alloc_live - before;
            family_id = find_family();
        }
        ASSERT_GT(family_id, 0);
        sock = std::make_unique<route_socket>(0, &init_net, NL_PROTO_GENERIC);
    }

    void TearDown() override
    {
        // Switches go in the reverse order of their registration, and the models they live in stay
        // until the fixture object itself is destroyed.
        for (auto it = registered.rbegin(); it != registered.rend(); ++it)
            unregister_switch(*it);
        registered.clear();
        sock.reset();
        // What unregistering and closing the socket put off has to be freed before the base class
        // looks for leaks.
        rcu_barrier();
        workqueue_host_run_pending();
        RtnlTest::TearDown();
    }

    static int find_family()
    {
        // This runs before the case's own socket exists, so it opens one for the single query.
        route_socket s(0, &init_net, NL_PROTO_GENERIC);
        genl_header g{GENL_CTRL_GET_FAMILY, 1, 0};
        rtnltest::request r(GENL_CTRL_ID, 0, &g, sizeof(g));
        r.str(GENL_CTRL_ATTR_NAME, KSW_GENL_NAME);
        EXPECT_GE(s.send(r.done()), 0);
        for (reply& m : s.drain())
            if (m.hdr.msg_type == GENL_CTRL_ID) {
                // With the header length set, attrs() starts behind the generic-netlink header
                // instead of reading it as an attribute.
                m.hdrlen = int(GENL_HEADER_SIZE);
                return int(word(m.attrs()[GENL_CTRL_ATTR_ID]) & 0xffff);
            }
        return 0;
    }

    // A model switch, not yet registered.
    model_switch* model(u32 ports = 5, u32 vlans = 4, switch_dev_ops ops = full_model_ops())
    {
        models.emplace_back();
        model_switch* m = &models.back();
        // Each model gets its own copy of the table, so changing a hook in one switch does not
        // affect another.
        m->ops = ops;
        m->dev.ops = &m->ops;
        m->dev.name = "model chip";
        m->dev.alias = "sw-model";
        m->dev.port_count = ports;
        m->dev.vlan_count = vlans;
        m->dev.cpu_port = 0;
        // Every port starts with PVID 1, while all VLANs start without members.
        m->pvid.assign(ports, 1);
        m->members.resize(vlans);
        m->links.resize(ports);
        return m;
    }
    // A registered model switch.
    model_switch* switch_up(u32 ports = 5, u32 vlans = 4, switch_dev_ops ops = full_model_ops())
    {
        model_switch* m = model(ports, vlans, ops);
        EXPECT_EQ(register_switch(&m->dev, nullptr), 0);
        registered.push_back(&m->dev);
        return m;
    }
    void switch_down(model_switch* m)
    {
        unregister_switch(&m->dev);
        // Taking the device off the list keeps TearDown from unregistering it twice. The model
        // must come from switch_up and still be listed; it stays in models, so its calls can be
        // read afterwards.
        registered.erase(std::find(registered.begin(), registered.end(), &m->dev));
    }

    static rtnltest::request req(u8 cmd, u16 flags = NLM_F_ACK, u32 seq = 1)
    {
        genl_header g{cmd, KSW_GENL_VERSION, 0};
        return rtnltest::request(u16(family_id), flags, &g, sizeof(g), seq);
    }
    std::vector<reply> exchange(rtnltest::request& r)
    {
        EXPECT_GE(sock->send(r.done()), 0);
        std::vector<reply> got = sock->drain(1 << 18);
        // Types below NLMSG_MIN_TYPE are netlink's own control messages, such as errors, and carry
        // no generic-netlink header.
        for (reply& m : got)
            m.hdrlen = m.hdr.msg_type >= NLMSG_MIN_TYPE ? int(GENL_HEADER_SIZE) : 0;
        return got;
    }
    // The acknowledgement's error, the data messages in *data.
    int ack(rtnltest::request& r, std::vector<reply>* data = nullptr)
    {
        // An acknowledgement carries 0 or a negative error, so 1 can only mean that none arrived.
        int err = 1;
        for (reply& m : exchange(r)) {
            if (m.hdr.msg_type == NLMSG_ERROR)
                err = m.error();
            else if (data && m.hdr.msg_type == u16(family_id))
                data->push_back(std::move(m));
        }
        EXPECT_NE(err, 1) << "no acknowledgement";
        return err;
    }
};

}  // namespace varnu::swtest

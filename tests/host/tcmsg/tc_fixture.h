// Traffic-control messages over real ROUTE sockets: routing netlink's fixture with the
// discipline core started once (kinds, handlers, /proc/net/psched), automatic handles from
// their first value in every case, and helpers that build qdisc and class requests and read
// the tcmsg header and attributes of the answers.
#pragma once

#include "../rtnetlink/rtnl_fixture.h"

#include <host_hooks.h>
#include <net/gen_stats.h>
#include <net/pkt_sched.h>
#include <net/sch_generic.h>
#include <uapi/varnu/pkt_sched.h>

namespace varnu::tctest {

using rtnltest::reply;
using rtnltest::request;
using rtnltest::route_socket;

inline tcmsg header_of(const reply& r)
{
    tcmsg t{};
    memcpy(&t, r.payload.data(), sizeof(t));
    return t;
}

// The attributes after a tc message's 20-byte header.
inline std::map<int, std::vector<u8>> tc_attrs(const reply& r)
{
    return reply::attrs_in(r.payload.data() + sizeof(tcmsg), r.payload.size() - sizeof(tcmsg));
}

inline request tc_request(u16 type, u16 flags, int ifindex, u32 handle, u32 parent)
{
    tcmsg t{};
    t.tcm_ifindex = ifindex;
    t.tcm_handle = handle;
    t.tcm_parent = parent;
    return request(type, flags, &t, sizeof(t));
}

// A ROUTE socket that asks for the extended-acknowledgement texts.
struct tc_socket : route_socket {
    explicit tc_socket(u32 groups = 0) : route_socket(groups) { option(NLO_EXTENDED_ACKS, 1); }
};

template <typename T>
T record_of(const std::vector<u8>& v)
{
    T x{};
    EXPECT_EQ(v.size(), sizeof(T));
    memcpy(&x, v.data(), std::min(v.size(), sizeof(T)));
    return x;
}

class TcTest : public rtnltest::RtnlTest {
protected:
    static void SetUpTestSuite()
    {
        RtnlTest::SetUpTestSuite();
        // Start-up's two steps: the core at the subsys level, blackhole at the device level.
        static const int started = [] {
            int err = pktsched_init();
            return err ? err : register_qdisc(&blackhole_qdisc_ops);
        }();
        ASSERT_EQ(started, 0);
    }

    void SetUp() override
    {
        RtnlTest::SetUp();
        tc_autohandle_reset_for_test();
    }

    void TearDown() override
    {
        delete_links();
        RtnlTest::TearDown();
    }

    // A simeth pair whose named end is up (so that it has its default root); that end.
    net_device* up_simeth(route_socket& s, const char* name)
    {
        new_simeth(s, name);
        net_device* dev = dev_named(name);
        EXPECT_NE(dev, nullptr);
        rtnl_lock();
        if (!(dev->flags & IFACE_UP))
            EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        return dev;
    }

    // Sends a request with an acknowledgement asked for; the error and its text.
    static int ack(route_socket& s, request r, std::string* text = nullptr)
    {
        nlmsg_header h;
        memcpy(&h, r.b.data(), sizeof(h));
        h.msg_flags |= NLM_F_ACK;
        memcpy(r.b.data(), &h, sizeof(h));
        return s.ack_of(r.done(), text);
    }

    // The qdisc messages a dump of the namespace returns, read `room` bytes at a time.
    static std::vector<reply> dump_qdiscs(route_socket& s, size_t room = 1 << 17, std::vector<size_t>* parts = nullptr)
    {
        EXPECT_GE(s.send(tc_request(RTM_GETQDISC, NLM_F_DUMP, 0, 0, 0).done()), 0);
        std::vector<reply> out;
        for (reply& r : s.drain(room, parts))
            if (r.hdr.msg_type == RTM_NEWQDISC)
                out.push_back(r);
        return out;
    }

    // The device's root as the dump shows it.
    static std::optional<reply> root_of(route_socket& s, int ifindex)
    {
        for (reply& r : dump_qdiscs(s))
            if (header_of(r).tcm_ifindex == ifindex && header_of(r).tcm_parent == TC_HANDLE_ROOT)
                return r;
        return std::nullopt;
    }
};

}  // namespace varnu::tctest

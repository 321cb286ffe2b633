// Devlink's host fixture: routing netlink's fixture (device core, netlink, a leak check) with
// generic netlink and the family "devlink" started once per run, a test driver whose every
// operation records its calls and answers what the case sets, and instances on a test bus
// made per case. Cases talk to the family through real generic-netlink sockets; a second
// socket joined to "config" sees the notifications.
#pragma once

#include "../rtnetlink/rtnl_fixture.h"

#include <net/devlink.h>
#include <net/genetlink.h>

#include <deque>
#include <memory>

namespace varnu::dltest {

using rtnltest::reply;
using rtnltest::route_socket;

// What the test driver saw and what it answers.
struct driver_state {
    std::vector<std::string> calls;
    int load_err = 0;
    int set_type_err = 0;
    u16 eswitch_mode = 0;
    u8 inline_mode = 0;
    int sb_pool_err = 0;       // answer of get_sb_pool for pools >= sb_pool_err_from
    u16 sb_pool_err_from = 0xffff;
    u32 split_index = 0, split_count = 0;
    bool occupancy = false;
};
inline driver_state dls;

inline int t_unload(devlink*, nl_ext_ack*) { dls.calls.push_back("unload"); return 0; }
inline int t_load(devlink*, nl_ext_ack*) { dls.calls.push_back("load"); return dls.load_err; }
inline int t_set_port_type(devlink_port* p, int type)
{
    dls.calls.push_back("set_type " + std::to_string(type));
    return dls.set_type_err;
}
inline int t_split(devlink*, u32 index, u32 count, nl_ext_ack*)
{
    dls.split_index = index;
    dls.split_count = count;
    dls.calls.push_back("split");
    return 0;
}
inline int t_unsplit(devlink*, u32 index, nl_ext_ack*)
{
    dls.split_index = index;
    dls.calls.push_back("unsplit");
    return 0;
}
inline int t_get_sb_pool(devlink*, u32 sb, u16 pool, devlink_sb_pool_info* info)
{
    dls.calls.push_back("get_pool " + std::to_string(sb) + "/" + std::to_string(pool));
    if (pool >= dls.sb_pool_err_from)
        return dls.sb_pool_err;
    info->pool_type = pool < 2 ? DL_POOL_INGRESS : DL_POOL_EGRESS;
    info->size = 1000u * (pool + 1);
    info->threshold_type = DL_THRESHOLD_DYNAMIC;
    info->cell_size = 96;
    return 0;
}
inline int t_set_sb_pool(devlink*, u32, u16, u32, int, nl_ext_ack*) { dls.calls.push_back("set_pool"); return 0; }
inline int t_get_port_pool(devlink_port*, u32, u16 pool, u32* th) { *th = 10u + pool; return 0; }
inline int t_get_tc_binding(devlink_port*, u32, u16 tc, int type, u16* pool, u32* th)
{
    *pool = u16(type == DL_POOL_INGRESS ? 0 : 2);
    *th = tc;
    return 0;
}
inline int t_port_pool_occ(devlink_port*, u32, u16, u32* cur, u32* max)
{
    if (!dls.occupancy)
        return -EOPNOTSUPP;
    *cur = 5;
    *max = 7;
    return 0;
}
inline int t_get_eswitch(devlink*, u16* mode) { *mode = dls.eswitch_mode; return 0; }
inline int t_set_eswitch(devlink*, u16 mode, nl_ext_ack*) { dls.eswitch_mode = mode; dls.calls.push_back("eswitch"); return 0; }
inline int t_get_inline(devlink*, u8* mode) { *mode = dls.inline_mode; return 0; }

// Every operation the core, ports, shared buffers and resources call.
constexpr devlink_driver_ops full_ops = {
    .unload_for_reload = t_unload,
    .load_after_reload = t_load,
    .set_port_type = t_set_port_type,
    .split_port = t_split,
    .unsplit_port = t_unsplit,
    .get_sb_pool = t_get_sb_pool,
    .set_sb_pool = t_set_sb_pool,
    .get_sb_port_pool = t_get_port_pool,
    .get_sb_tc_binding = t_get_tc_binding,
    .get_port_pool_occupancy = t_port_pool_occ,
    .get_eswitch_mode = t_get_eswitch,
    .set_eswitch_mode = t_set_eswitch,
    .get_inline_mode = t_get_inline,
};

inline bus_type test_bus = {.name = "tbus"};

// A generic message's attributes (after the 4-byte generic header) and its command.
inline u8 cmd_of(const reply& r) { return r.payload.at(0); }

// A devlink request: netlink header, generic header (command, version 1), attributes.
inline rtnltest::request dl_request(u8 cmd, u16 flags = NLM_F_ACK, u32 seq = 1)
{
    genl_header g{cmd, DL_GENL_VERSION, 0};
    return rtnltest::request(u16(devlink_nl_family.id), flags, &g, sizeof(g), seq);
}

class DevlinkTest : public rtnltest::RtnlTest {
protected:
    // Per case: the driver's state, its operations (a case may clear slots) and devices.
    devlink_driver_ops ops = full_ops;
    std::deque<device> devices;
    std::deque<std::string> device_names;
    std::vector<devlink*> instances;
    std::unique_ptr<route_socket> sock, monitor;

    void SetUp() override
    {
        RtnlTest::SetUp();
        // The family once per run, with the buffer caches of the first case; what it keeps
        // (its attribute table, its number) is not this case's leak.
        static bool started = false;
        if (!started) {
            started = true;
            long before = host::alloc_live;
            ASSERT_EQ(genl_start_up(), 0);
            ASSERT_EQ(devlink_start(), 0);
            rcu_barrier();
            workqueue_host_run_pending();
            live_before += host::alloc_live - before;
        }
        ASSERT_GT(devlink_nl_family.id, 0);
        dls = driver_state{};
        sock = std::make_unique<route_socket>(0, &init_net, NL_PROTO_GENERIC);
        sock->option(NLO_EXTENDED_ACKS, 1);
        monitor = std::make_unique<route_socket>(0, &init_net, NL_PROTO_GENERIC);
        monitor->option(NLO_JOIN_GROUP, int(devlink_nl_family.mcgrp_offset));
    }

    void TearDown() override
    {
        for (auto it = instances.rbegin(); it != instances.rend(); ++it) {
            devlink* dl = *it;
            devlink_reload_disable(dl);
            for (devlink_port* p : list_entries_safe(&dl->port_list, &devlink_port::list))
                devlink_port_unregister(p);
            for (devlink_sb* sb : list_entries_safe(&dl->sb_list, &devlink_sb::list))
                devlink_sb_unregister(dl, sb->index);
            devlink_resources_unregister(dl, nullptr);
            devlink_unregister(dl);
            devlink_free(dl);
        }
        instances.clear();
        sock.reset();
        monitor.reset();
        rcu_barrier();
        workqueue_host_run_pending();
        RtnlTest::TearDown();
    }

    // A registered instance of the test driver on device `name` of bus "tbus".
    devlink* instance(const char* name = "dl0")
    {
        devices.emplace_back();
        device* d = &devices.back();
        device_names.emplace_back(name);
        d->init_name = device_names.back().c_str();
        d->bus = &test_bus;
        devlink* dl = devlink_alloc(&ops, 16);
        EXPECT_NE(dl, nullptr);
        EXPECT_EQ(devlink_register(dl, d), 0);
        instances.push_back(dl);
        return dl;
    }

    static rtnltest::request& handle(rtnltest::request& r, const char* dev = "dl0", const char* bus = "tbus")
    {
        if (bus)
            r.str(DL_ATTR_BUS_NAME, bus);
        if (dev)
            r.str(DL_ATTR_DEV_NAME, dev);
        return r;
    }

    // Sends and reads everything back, each generic message's fixed header being the
    // generic header.
    std::vector<reply> exchange(rtnltest::request& r, route_socket* s = nullptr)
    {
        s = s ? s : sock.get();
        EXPECT_GE(s->send(r.done()), 0);
        return fixup(s->drain());
    }
    static std::vector<reply> fixup(std::vector<reply> v)
    {
        for (reply& m : v)
            m.hdrlen = m.hdr.msg_type >= NLMSG_MIN_TYPE ? int(GENL_HEADER_SIZE) : 0;
        return v;
    }
    // The acknowledgement's error (and text) of a request that asks for one.
    int ack(rtnltest::request& r, std::string* text = nullptr)
    {
        for (reply& m : exchange(r))
            if (m.hdr.msg_type == NLMSG_ERROR) {
                if (text)
                    *text = m.ack_text();
                return m.error();
            }
        ADD_FAILURE() << "no acknowledgement";
        return 1;
    }
    // The data messages of an exchange (acknowledgements and NLMSG_DONE left out).
    std::vector<reply> data(rtnltest::request& r)
    {
        std::vector<reply> out;
        for (reply& m : exchange(r))
            if (m.hdr.msg_type >= NLMSG_MIN_TYPE)
                out.push_back(std::move(m));
        return out;
    }
    // The notifications queued on the monitor since the last call: their commands.
    std::vector<reply> notes() { return fixup(monitor->drain()); }
    std::vector<u8> note_cmds()
    {
        std::vector<u8> out;
        for (reply& m : notes())
            out.push_back(cmd_of(m));
        return out;
    }
};

inline std::string text(const std::vector<u8>& v) { return reply::text(v); }
inline u32 word(const std::vector<u8>& v) { return reply::word(v); }
inline u64 dword(const std::vector<u8>& v)
{
    u64 x = 0;
    memcpy(&x, v.data(), v.size() < 8 ? v.size() : 8);
    return x;
}

}  // namespace varnu::dltest

// The devlink objects' fixture (a binary of its own beside the core's tests/host/devlink):
// the netlink fixture with generic netlink and the family started once per binary, and per
// case one registered instance "test/dl0" of a driver whose
// operations each case fills in `ops` (every slot starts empty; `state` is the driver's
// record), a requesting socket with extended acknowledgements and a monitor socket on the
// family's "config" group. Requests go through the sockets, so that the family's table, its
// policy and the pre- and post-request hooks take part.
#pragma once

#include "../netlink/nl_fixture.h"

#include <net/devlink.h>
#include <net/devlink_objects.h>
#include <net/genetlink.h>
#include <uapi/varnu/devlink.h>
#include <varnu/device.h>

#include <host_alloc.h>

#include <functional>
#include <string>
#include <vector>

namespace varnu::nltest {

constexpr int NLO_JOIN_GROUP_OPT = 1;
constexpr int NLO_EXT_ACKS_OPT = 11;

// An attribute as received, with its nests parsed on demand.
struct tattr {
    int type = -1;
    bool nested_flag = false;
    std::vector<u8> data;

    std::vector<tattr> kids() const;
    const tattr* find(int t) const;
    std::vector<tattr> all(int t) const;
    u8 u8v() const { return data.empty() ? 0 : data[0]; }
    u32 u32v() const
    {
        u32 v = 0;
        memcpy(&v, data.data(), data.size() < 4 ? data.size() : 4);
        return v;
    }
    u64 u64v() const
    {
        u64 v = 0;
        memcpy(&v, data.data(), data.size() < 8 ? data.size() : 8);
        return v;
    }
    std::string str() const { return data.empty() ? "" : std::string(reinterpret_cast<const char*>(data.data())); }
};

inline std::vector<tattr> parse_attrs(const u8* p, size_t len)
{
    std::vector<tattr> out;
    size_t at = 0;
    while (at + 4 <= len) {
        nla_header h;
        memcpy(&h, p + at, 4);
        if (h.attr_len < 4 || at + h.attr_len > len)
            break;
        out.push_back({h.attr_type & NLA_TYPE_BITS, (h.attr_type & NLA_F_NESTED) != 0,
                       std::vector<u8>(p + at + 4, p + at + h.attr_len)});
        at += size_t(nla_round(h.attr_len));
    }
    return out;
}

inline std::vector<tattr> tattr::kids() const { return parse_attrs(data.data(), data.size()); }
inline const tattr* find_in(const std::vector<tattr>& v, int t)
{
    for (const tattr& a : v)
        if (a.type == t)
            return &a;
    return nullptr;
}
inline std::vector<tattr> tattr::all(int t) const
{
    std::vector<tattr> out;
    for (const tattr& a : kids())
        if (a.type == t)
            out.push_back(a);
    return out;
}

// One received message: a family message (cmd and attributes), an acknowledgement (error
// and text) or NLMSG_DONE.
struct dmsg {
    u16 type;
    u16 flags;
    u8 cmd = 0;
    std::vector<tattr> attrs;
    int error = 0;
    std::string text;

    const tattr* find(int t) const { return find_in(attrs, t); }
    // The attribute types in order.
    std::vector<int> types() const
    {
        std::vector<int> t;
        for (const tattr& a : attrs)
            t.push_back(a.type);
        return t;
    }
};

inline std::vector<u8> u8_attr(u16 type, u8 v) { return attr(type, {v}); }
inline std::vector<u8> u32_attr(u16 type, u32 v)
{
    std::vector<u8> b(4);
    memcpy(b.data(), &v, 4);
    return attr(type, b);
}
inline std::vector<u8> u64_attr(u16 type, u64 v)
{
    std::vector<u8> b(8);
    memcpy(b.data(), &v, 8);
    return attr(type, b);
}
inline std::vector<u8> str_attr(u16 type, const std::string& s)
{
    std::vector<u8> b(s.begin(), s.end());
    b.push_back(0);
    return attr(type, b);
}
inline std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct DevlinkTest : NlTest {
    static void SetUpTestSuite()
    {
        NlTest::SetUpTestSuite();
        static const int once = genl_start_up();
        ASSERT_EQ(once, 0);
    }

    bus_type bus = {};
    device dev = {};
    devlink_driver_ops ops = {};
    devlink* dl = nullptr;
    int s = -1;  // requests
    int m = -1;  // the "config" group
    std::vector<std::function<void()>> cleanups;

    void SetUp() override
    {
        NlTest::SetUp();
        // The family is registered once, by the first case: what that keeps (its attribute
        // table) is no case's leak.
        static bool started = false;
        if (!started) {
            started = true;
            long before = host::alloc_live;
            ASSERT_EQ(devlink_start(), 0);
            settle();
            live_before += host::alloc_live - before;
        }
        bus.name = "test";
        dev.bus = &bus;
        dev.init_name = "dl0";
        dl = devlink_alloc(&ops, sizeof(DevlinkTest*));
        ASSERT_NE(dl, nullptr);
        *static_cast<DevlinkTest**>(devlink_priv(dl)) = this;
        s = nl_socket(NL_PROTO_GENERIC);
        ASSERT_EQ(nl_bind(s, 0), 0);
        ASSERT_EQ(set_opt(s, NLO_EXT_ACKS_OPT, 1), 0);
        m = nl_socket(NL_PROTO_GENERIC);
        ASSERT_EQ(nl_bind(m, 0), 0);
        ASSERT_EQ(set_opt(m, NLO_JOIN_GROUP_OPT, devlink_nl_family.mcgrp_offset), 0);
        ASSERT_EQ(devlink_register(dl, &dev), 0);
        notes();  // the instance's own announcement
    }

    void TearDown() override
    {
        for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it)
            (*it)();
        cleanups.clear();
        if (dl) {
            devlink_unregister(dl);
            devlink_free(dl);
        }
        NlTest::TearDown();
    }

    static DevlinkTest* of(devlink* d) { return *static_cast<DevlinkTest**>(devlink_priv(d)); }

    static std::vector<dmsg> decode(const std::vector<u8>& buf)
    {
        std::vector<dmsg> out;
        for (const nlmsg_header* h : split(buf)) {
            dmsg d{h->msg_type, h->msg_flags};
            auto* p = static_cast<const u8*>(nlmsg_payload(h));
            size_t len = h->msg_len - 16;
            if (h->msg_type == NLMSG_ERROR) {
                memcpy(&d.error, p, 4);
                auto* req = reinterpret_cast<const nlmsg_header*>(p + 4);
                size_t skip = 4 + ((h->msg_flags & NLM_F_ACK_TRIMMED) ? 16 : nlmsg_round(req->msg_len));
                if (skip <= len)
                    for (const tattr& a : parse_attrs(p + skip, len - skip))
                        if (a.type == NL_ACK_ATTR_MESSAGE)
                            d.text = a.str();
            } else if (h->msg_type == NLMSG_DONE) {
                if (len >= 4) {
                    memcpy(&d.error, p, 4);  // a dump's result, then its text
                    for (const tattr& a : parse_attrs(p + 4, len - 4))
                        if (a.type == NL_ACK_ATTR_MESSAGE)
                            d.text = a.str();
                }
            } else if (len >= 4) {
                d.cmd = p[0];
                d.attrs = parse_attrs(p + 4, len - 4);
            }
            out.push_back(d);
        }
        return out;
    }

    // Everything waiting on a socket.
    static std::vector<dmsg> drain(int fd)
    {
        std::vector<dmsg> out;
        for (;;) {
            long res;
            auto buf = recv_one(fd, 65536, &res);
            if (res <= 0)
                break;
            for (auto& d : decode(buf))
                out.push_back(d);
        }
        return out;
    }
    std::vector<dmsg> notes() { return drain(m); }

    std::vector<u8> handle() const
    {
        return cat({str_attr(DL_ATTR_BUS_NAME, "test"), str_attr(DL_ATTR_DEV_NAME, "dl0")});
    }

    // Sends one request of `cmd` with the handle and `attrs`; the answers, the
    // acknowledgement last (a dump's NLMSG_DONE in its place).
    std::vector<dmsg> ask(u8 cmd, const std::vector<u8>& attrs = {}, u16 flags = NLM_F_REQUEST | NLM_F_ACK,
                          bool with_handle = true)
    {
        return ask_on(s, cmd, attrs, flags, with_handle);
    }
    std::vector<dmsg> ask_on(int fd, u8 cmd, const std::vector<u8>& attrs, u16 flags = NLM_F_REQUEST | NLM_F_ACK,
                             bool with_handle = true)
    {
        std::vector<u8> payload = {cmd, 1, 0, 0};
        if (with_handle) {
            auto h = handle();
            payload.insert(payload.end(), h.begin(), h.end());
        }
        payload.insert(payload.end(), attrs.begin(), attrs.end());
        EXPECT_GT(send_to(fd, request().msg(u16(devlink_nl_family.id), flags, 9, payload).bytes), 0);
        return drain(fd);
    }
    std::vector<dmsg> dump(u8 cmd, const std::vector<u8>& attrs = {}, bool with_handle = false)
    {
        return ask(cmd, attrs, NLM_F_REQUEST | NLM_F_DUMP, with_handle);
    }
    // The result of a request: the acknowledgement's error (and its text in *text).
    int status(u8 cmd, const std::vector<u8>& attrs = {}, std::string* text = nullptr)
    {
        auto r = ask(cmd, attrs);
        if (r.empty() || r.back().type != NLMSG_ERROR)
            return 1;  // no acknowledgement: fails every comparison with an error number
        if (text)
            *text = r.back().text;
        return r.back().error;
    }
    // The family messages among answers.
    static std::vector<dmsg> replies(const std::vector<dmsg>& all)
    {
        std::vector<dmsg> out;
        for (auto& d : all)
            if (d.type == u16(devlink_nl_family.id))
                out.push_back(d);
        return out;
    }
};

}  // namespace varnu::nltest

// Routing netlink's host fixture: the device core's fixture (fresh pages and buffer caches,
// "lo" of the initial namespace, a leak check) plus the socket layer and the netlink core,
// started once per run, which starts routing netlink and its ROUTE socket per namespace, and
// the simeth link type. Cases talk to the kernel through real ROUTE sockets: `route_socket`
// sends requests built with `request` and reads back the messages, which `reply` parses.
#pragma once

#include "../netdev/netdev_fixture.h"
#include "../fs_context/file_caches.h"
#include "../../kernel/net/simeth.h"
#include "../../../fs/proc/internal.h"

#include <host_cred.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <net/af_netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/netlink.h>
#include <uapi/varnu/socket.h>
#include <varnu/iov_iter.h>
#include <varnu/net.h>

namespace varnu::rtnltest {

// One received message, its attributes indexed (the last of each type wins).
struct reply {
    nlmsg_header hdr{};
    std::vector<u8> payload;  // after the netlink header
    int hdrlen = 0;           // the fixed header before the attributes

    int error() const
    {
        int e;
        memcpy(&e, payload.data(), sizeof(e));
        return e;
    }
    // An error message's or a dump end's extended-ack text, empty when none.
    std::string ack_text() const
    {
        if (!(hdr.msg_flags & NLM_F_ACK_ATTRS))
            return "";
        size_t at = 4;
        if (hdr.msg_type == NLMSG_ERROR) {
            const nlmsg_header* req = reinterpret_cast<const nlmsg_header*>(payload.data() + 4);
            at += (hdr.msg_flags & NLM_F_ACK_TRIMMED) ? sizeof(nlmsg_header) : nlmsg_round(req->msg_len);
        }
        while (at + 4 <= payload.size()) {
            nla_header a;
            memcpy(&a, payload.data() + at, sizeof(a));
            if (a.attr_len < 4)
                break;
            if (a.attr_type == NL_ACK_ATTR_MESSAGE)
                return std::string(reinterpret_cast<const char*>(payload.data() + at + 4));
            at += size_t(nla_round(a.attr_len));
        }
        return "";
    }
    rtnl_link_header link() const
    {
        rtnl_link_header h{};
        memcpy(&h, payload.data(), sizeof(h));
        return h;
    }
    // Top-level attributes after the fixed header.
    std::map<int, std::vector<u8>> attrs() const { return attrs_in(payload.data() + hdrlen, payload.size() - hdrlen); }
    static std::map<int, std::vector<u8>> attrs_in(const u8* p, size_t len)
    {
        std::map<int, std::vector<u8>> out;
        size_t at = 0;
        while (at + 4 <= len) {
            nla_header a;
            memcpy(&a, p + at, sizeof(a));
            if (a.attr_len < 4 || at + a.attr_len > len)
                break;
            out[a.attr_type & NLA_TYPE_BITS] = std::vector<u8>(p + at + 4, p + at + a.attr_len);
            at += size_t(nla_round(a.attr_len));
        }
        return out;
    }
    static u32 word(const std::vector<u8>& v)
    {
        u32 x = 0;
        memcpy(&x, v.data(), v.size() < 4 ? v.size() : 4);
        return x;
    }
    static std::string text(const std::vector<u8>& v) { return std::string(reinterpret_cast<const char*>(v.data())); }
};

// A request: a netlink header, a fixed header, attributes (nests opened and closed in order).
struct request {
    std::vector<u8> b;
    std::vector<size_t> nests;

    request(u16 type, u16 flags, const void* fixed, size_t fixed_len, u32 seq = 1)
    {
        nlmsg_header h{};
        h.msg_type = type;
        h.msg_flags = u16(flags | NLM_F_REQUEST);
        h.msg_seq = seq;
        put(&h, sizeof(h));
        put(fixed, fixed_len);
    }
    static request link(u16 type, u16 flags, rtnl_link_header ifm = {}) { return request(type, flags, &ifm, sizeof(ifm)); }
    void put(const void* p, size_t n)
    {
        const u8* c = static_cast<const u8*>(p);
        b.insert(b.end(), c, c + n);
        while (b.size() % 4)
            b.push_back(0);
    }
    request& attr(u16 type, const void* p, size_t n)
    {
        nla_header a{u16(4 + n), type};
        b.insert(b.end(), reinterpret_cast<u8*>(&a), reinterpret_cast<u8*>(&a) + 4);
        put(p, n);
        return *this;
    }
    request& word(u16 type, u32 v) { return attr(type, &v, 4); }
    request& byte(u16 type, u8 v) { return attr(type, &v, 1); }
    request& str(u16 type, const char* s) { return attr(type, s, strlen(s) + 1); }
    request& open(u16 type)
    {
        nests.push_back(b.size());
        nla_header a{4, u16(type | NLA_F_NESTED)};
        b.insert(b.end(), reinterpret_cast<u8*>(&a), reinterpret_cast<u8*>(&a) + 4);
        return *this;
    }
    request& close()
    {
        size_t at = nests.back();
        nests.pop_back();
        u16 len = u16(b.size() - at);
        memcpy(&b[at], &len, 2);
        return *this;
    }
    std::vector<u8> done()
    {
        u32 len = u32(b.size());
        memcpy(&b[0], &len, 4);
        return b;
    }
};

// A user ROUTE socket of the namespace, bound to a port of its own with the given groups.
struct route_socket {
    socket* so = nullptr;

    explicit route_socket(u32 groups = 0, net_namespace* n = &init_net, int protocol = NL_PROTO_ROUTE)
    {
        EXPECT_EQ(sock_create_kern(n, AF_NETLINK, SOCK_RAW, protocol, &so), 0);
        static u32 next_port = 5000;
        nl_address a{AF_NETLINK, 0, next_port++, groups};
        EXPECT_EQ(kernel_bind(so, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    }
    ~route_socket()
    {
        if (so)
            sock_release(so);
    }
    void option(int opt, int value)
    {
        EXPECT_EQ(kernel_setsockopt(so, NL_SOCKET_LEVEL, opt, reinterpret_cast<char*>(&value), sizeof(value)), 0);
    }
    int send(const std::vector<u8>& msg)
    {
        nl_address to{AF_NETLINK, 0, 0, 0};
        msg_header m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        kernel_vec v{const_cast<u8*>(msg.data()), msg.size()};
        return kernel_sendmsg(so, &m, &v, 1, msg.size());
    }
    // One read of at most `room` bytes: its messages, or none when nothing is queued.
    std::optional<std::vector<reply>> read(size_t room = 1 << 17)
    {
        std::vector<u8> buf(room);
        msg_header m{};
        kernel_vec v{buf.data(), room};
        int n = kernel_recvmsg(so, &m, &v, 1, room, MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        std::vector<reply> out;
        size_t at = 0;
        while (at + sizeof(nlmsg_header) <= size_t(n)) {
            reply r;
            memcpy(&r.hdr, &buf[at], sizeof(r.hdr));
            if (r.hdr.msg_len < sizeof(nlmsg_header) || at + r.hdr.msg_len > size_t(n))
                break;
            r.payload.assign(&buf[at + sizeof(nlmsg_header)], &buf[at + r.hdr.msg_len]);
            r.hdrlen = r.hdr.msg_type == RTM_STATS_NEW ? int(sizeof(rtnl_stats_header))
                       : r.hdr.msg_type < NLMSG_MIN_TYPE ? 0
                                                         : int(sizeof(rtnl_link_header));
            out.push_back(std::move(r));
            at += nlmsg_round(r.hdr.msg_len);
        }
        return out;
    }
    // Everything queued now (reading on lets a dump produce its further parts); the bytes of
    // each read in `parts`.
    std::vector<reply> drain(size_t room = 1 << 17, std::vector<size_t>* parts = nullptr)
    {
        std::vector<reply> all;
        while (auto part = read(room)) {
            size_t bytes = 0;
            for (reply& r : *part) {
                bytes += nlmsg_round(r.hdr.msg_len);
                all.push_back(std::move(r));
            }
            if (parts)
                parts->push_back(bytes);
        }
        return all;
    }
    // Sends and returns the acknowledgement's error (the request asks for one), or the error a
    // dump ended with.
    int ack_of(const std::vector<u8>& msg, std::string* text = nullptr)
    {
        EXPECT_GE(send(msg), 0);
        for (reply& r : drain())
            if (r.hdr.msg_type == NLMSG_ERROR || r.hdr.msg_type == NLMSG_DONE) {
                if (text)
                    *text = r.ack_text();
                return r.error();
            }
        ADD_FAILURE() << "no acknowledgement";
        return 1;
    }
};

class RtnlTest : public netdevtest::NetdevTest {
protected:
    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        static const bool started = [] {
            if (!ctx_test::fs_core_ready())
                return false;
            fcntl_cache_init();
            int err = sock_inuse_start();
            EXPECT_EQ(err, 0) << "socket counters";
            if (!err)
                EXPECT_EQ(err = sock_fs_init(), 0) << "socket file system";
            if (!err)
                proc_tree_init();
            if (!err)
                EXPECT_EQ(err = netlink_start_up(), 0) << "netlink, routing netlink with it";
            if (!err)
                EXPECT_EQ(err = simeth_link_register(), 0) << "simeth link type";
            // What start-up left for grace periods and deferred work goes before any case counts.
            rcu_barrier();
            workqueue_host_run_pending();
            ctx_test::settle_files();
            return err == 0;
        }();
        ASSERT_TRUE(started);
    }

    void TearDown() override
    {
        ctx_test::settle_files();
        NetdevTest::TearDown();
    }

    // A simeth pair made through RTM_NEWLINK; the first end's name.
    std::string new_simeth(route_socket& s, const char* name = nullptr, u32 info_pad = 0)
    {
        request r = request::link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
        if (name)
            r.str(LINK_ATTR_NAME, name);
        r.open(LINK_ATTR_LINK_INFO).str(LINK_INFO_KIND, "simeth");
        if (info_pad)
            r.open(LINK_INFO_DATA).word(SIMETH_INFO_PAD, info_pad).close();
        r.close();
        EXPECT_EQ(s.ack_of(r.done()), 0);
        return name ? name : "";
    }
    static net_device* dev_named(const char* name, net_namespace* n = &init_net)
    {
        rtnl_lock();
        net_device* d = __dev_get_by_name(n, name);
        rtnl_unlock();
        return d;
    }
    // Deletes every device made by link netlink in the initial namespace.
    static void delete_links()
    {
        rtnl_lock();
        bool again = true;
        while (again) {
            again = false;
            for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
                if (d->link_type_ops) {
                    EXPECT_EQ(rtnl_delete_link(d), 0);
                    again = true;
                    break;
                }
        }
        rtnl_unlock();
        rcu_barrier();
    }
};

}  // namespace varnu::rtnltest

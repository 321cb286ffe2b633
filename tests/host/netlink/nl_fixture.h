// The netlink sockets' host fixture: the socket layer's fixture (file system core, the initial
// namespace, the socket file system), the netlink core started once per binary, and per case a
// kernel socket of a test protocol (25) whose input runs the request loop with the handler
// below. User sockets are made with the system calls, so that binding, sending and receiving
// go through the family's operations.
//
// The handler's message types:
//   T_OK (16)      succeeds;
//   T_FAIL (17)    fails with -EINVAL, the text "bad thing" and its first attribute as the
//                  offending one;
//   T_DUMP (18)    starts a dump of `dump_items` messages of `dump_item_len` payload bytes each;
//   T_COOKIE (19)  succeeds with a 4-byte cookie;
//   T_STRICT (20)  succeeds when the sender asked for strict checks, else fails with -EPROTO;
//   T_DUMP_FAIL (21) starts a dump that writes one message per part, moving its generation
//                  each time, and fails at its second call with -EIO and the text "dump broke".
#pragma once

#include "../sock/sock_fixture.h"
#include "../../../fs/proc/internal.h"

#include <host_cred.h>

#include <net/af_netlink.h>
#include <net/netlink.h>
#include <varnu/proc_fs.h>
#include <uapi/varnu/netlink.h>
#include <uapi/varnu/clone.h>
#include <uapi/varnu/socket.h>
#include <uapi/varnu/filter.h>

namespace varnu::nltest {

constexpr int NL_TEST_PROTO = 25;
constexpr int SOL_NL = 270;
enum : u16 { T_OK = 16, T_FAIL = 17, T_DUMP = 18, T_COOKIE = 19, T_STRICT = 20, T_DUMP_FAIL = 21 };

struct nl_addr {
    u16 family;
    u16 pad;
    u32 portid;
    u32 groups;
};

struct handler_state {
    static inline int calls = 0;
    static inline int dump_items = 0;
    static inline int dump_item_len = 0;
    static inline int dump_done_calls = 0;
    static inline sock* ksk = nullptr;
};

inline int test_dump(skbuff* skb, nl_callback* cb)
{
    long& next = cb->args[0];
    while (next < handler_state::dump_items) {
        nlmsg_header* nlh = nlmsg_append(skb, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, T_DUMP,
                                         handler_state::dump_item_len, NLM_F_MULTI);
        if (!nlh)
            break;
        memset(nlmsg_payload(nlh), int(next & 0xff), size_t(handler_state::dump_item_len));
        next++;
    }
    return next < handler_state::dump_items ? int(skb->len) : 0;
}

inline int failing_dump(skbuff* skb, nl_callback* cb)
{
    long& calls = cb->args[1];
    cb->seq = u32(++calls);  // the data changes under the dump
    if (calls == 2) {
        NL_SET_ERR_MSG(cb->extack, "dump broke");
        return -EIO;
    }
    nlmsg_header* nlh = nlmsg_append(skb, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, T_DUMP_FAIL, 4, NLM_F_MULTI);
    if (nlh)
        nl_dump_check_consistent(cb, nlh);
    return int(skb->len);
}

inline int test_dump_done(nl_callback*)
{
    handler_state::dump_done_calls++;
    return 0;
}

inline int test_handler(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    handler_state::calls++;
    switch (nlh->msg_type) {
    case T_OK:
        return 0;
    case T_FAIL:
        NL_SET_ERR_MSG_ATTR(extack, static_cast<nla_header*>(nlmsg_payload(nlh)), "bad thing");
        return -EINVAL;
    case T_DUMP: {
        nl_dump_control c = {};
        c.dump = test_dump;
        c.done = test_dump_done;
        return netlink_dump_start(handler_state::ksk, skb, nlh, &c);
    }
    case T_DUMP_FAIL: {
        nl_dump_control c = {};
        c.dump = failing_dump;
        return netlink_dump_start(handler_state::ksk, skb, nlh, &c);
    }
    case T_COOKIE:
        memcpy(extack->cookie, "\x01\x02\x03\x04", 4);
        extack->cookie_len = 4;
        return 0;
    case T_STRICT:
        return netlink_strict_get_check(skb) ? 0 : -EPROTO;
    default:
        return -EOPNOTSUPP;
    }
}

inline void test_input(skbuff* skb) { netlink_rcv_skb(skb, test_handler); }

// A request as a peer would write it: header, payload, padding.
struct request {
    std::vector<u8> bytes;
    request& msg(u16 type, u16 flags, u32 seq, std::vector<u8> payload = {}, int len = -1)
    {
        size_t at = bytes.size();
        nlmsg_header h{u32(len < 0 ? 16 + payload.size() : size_t(len)), type, flags, seq, 0};
        bytes.resize(at + 16);
        memcpy(bytes.data() + at, &h, 16);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        while (bytes.size() % 4)
            bytes.push_back(0);
        return *this;
    }
};

// An attribute's bytes (header in host order).
inline std::vector<u8> attr(u16 type, std::vector<u8> payload)
{
    std::vector<u8> b(4);
    u16 len = u16(4 + payload.size());
    memcpy(b.data(), &len, 2);
    memcpy(b.data() + 2, &type, 2);
    b.insert(b.end(), payload.begin(), payload.end());
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

struct NlTest : socktest::SockTest {
    static void SetUpTestSuite()
    {
        SockTest::SetUpTestSuite();
        // The namespace's /proc/net directory, which the core makes /proc/net/netlink in.
        static const int once = [] {
            proc_caches_init();
            int err = init_net.proc_net ? 0 : proc_net_namespace_init(&init_net);
            return err ? err : netlink_start_up();
        }();
        ASSERT_EQ(once, 0);
    }

    void SetUp() override
    {
        SockTest::SetUp();
        handler_state::calls = 0;
        handler_state::dump_items = 0;
        handler_state::dump_item_len = 0;
        handler_state::dump_done_calls = 0;
        nl_kernel_cfg cfg = {};
        cfg.groups = 4;
        cfg.input = test_input;
        cfg.flags = NL_TABLE_ANYONE_JOINS;
        handler_state::ksk = netlink_kernel_create(&init_net, NL_TEST_PROTO, &cfg);
        ASSERT_NE(handler_state::ksk, nullptr);
    }

    void TearDown() override
    {
        netlink_kernel_release(handler_state::ksk);
        handler_state::ksk = nullptr;
        SockTest::TearDown();
    }

    static int nl_socket(int proto = NL_TEST_PROTO, int type = SOCK_RAW)
    {
        return int(sys_socket(AF_NETLINK, type, proto));
    }
    static int nl_bind(int fd, u32 portid, u32 groups = 0)
    {
        nl_addr a{AF_NETLINK, 0, portid, groups};
        return int(sys_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    }
    static nl_addr nl_name(int fd)
    {
        nl_addr a{};
        int len = sizeof(a);
        EXPECT_EQ(sys_getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        EXPECT_EQ(len, 12);
        return a;
    }
    static int set_opt(int fd, int opt, u32 val)
    {
        return int(sys_setsockopt(fd, SOL_NL, opt, reinterpret_cast<char*>(&val), 4));
    }
    // Sends to the kernel (port 0) or to `portid`/`groups`.
    static long send_to(int fd, const std::vector<u8>& bytes, u32 portid = 0, u32 groups = 0)
    {
        nl_addr a{AF_NETLINK, 0, portid, groups};
        return sys_sendto(fd, const_cast<u8*>(bytes.data()), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a),
                          sizeof(a));
    }
    // One receive call (nonblocking) into a buffer of `size` bytes; the bytes copied, or the
    // error as a one-element result with `err` set.
    static std::vector<u8> recv_one(int fd, size_t size, long* res = nullptr, unsigned flags = 0)
    {
        std::vector<u8> buf(size);
        long r = sys_recvfrom(fd, buf.data(), size, MSG_DONTWAIT | flags, nullptr, nullptr);
        if (res)
            *res = r;
        buf.resize(r > 0 ? size_t(r) < size ? size_t(r) : size : 0);
        return buf;
    }
    // One nonblocking recvmsg with `control_room` bytes of control buffer (0: none): the result,
    // the message flags and each control message as (level, type) with its payload.
    struct cmsg_seen {
        int level;
        int type;
        std::vector<u8> data;
    };
    struct received {
        long result = 0;
        std::vector<u8> data;
        unsigned flags = 0;
        std::vector<cmsg_seen> cmsgs;
        const cmsg_seen* find(int level, int type) const
        {
            for (const cmsg_seen& c : cmsgs)
                if (c.level == level && c.type == type)
                    return &c;
            return nullptr;
        }
    };
    static received recv_msg(int fd, size_t size, size_t control_room)
    {
        received r;
        std::vector<u8> buf(size), ctl(control_room + 1);
        iovec iov = {buf.data(), size};
        user_msg_header h = {};
        h.iov = &iov;
        h.iov_len = 1;
        h.control = control_room ? ctl.data() : nullptr;
        h.control_len = unsigned(control_room);
        r.result = sys_recvmsg(fd, &h, MSG_DONTWAIT);
        r.flags = h.flags;
        if (r.result > 0)
            r.data.assign(buf.begin(), buf.begin() + (size_t(r.result) < size ? r.result : long(size)));
        size_t end = h.control_len <= control_room ? h.control_len : 0, at = 0;
        while (at + sizeof(user_cmsg_header) <= end) {
            user_cmsg_header c;
            memcpy(&c, ctl.data() + at, sizeof(c));
            if (c.len < sizeof(c) || at + c.len > end)
                break;
            r.cmsgs.push_back({c.level, c.type, std::vector<u8>(ctl.begin() + long(at + sizeof(c)), ctl.begin() + long(at + c.len))});
            at += (c.len + 3) & ~3u;
        }
        return r;
    }
    // sendmsg of `bytes` to `portid`/`groups` with one control message.
    static long send_with_cmsg(int fd, const std::vector<u8>& bytes, u32 portid, u32 groups, int level, int type,
                               const std::vector<u8>& payload)
    {
        nl_addr a{AF_NETLINK, 0, portid, groups};
        std::vector<u8> ctl(CMSG_SPACE_FOR(payload.size()));
        user_cmsg_header c = {unsigned(CMSG_LEN_FOR(payload.size())), level, type};
        memcpy(ctl.data(), &c, sizeof(c));
        memcpy(ctl.data() + sizeof(c), payload.data(), payload.size());
        iovec iov = {const_cast<u8*>(bytes.data()), bytes.size()};
        user_msg_header h = {};
        h.name = &a;
        h.name_len = sizeof(a);
        h.iov = &iov;
        h.iov_len = 1;
        h.control = ctl.data();
        h.control_len = unsigned(ctl.size());
        return sys_sendmsg(fd, &h, 0);
    }
    static long attach_filter(int fd, std::vector<::classic_insn> prog)
    {
        classic_prog_desc d{u16(prog.size()), prog.data()};
        return sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_CLASSIC_FILTER, reinterpret_cast<char*>(&d), sizeof(d));
    }

    // The messages of a received buffer.
    static std::vector<const nlmsg_header*> split(const std::vector<u8>& buf)
    {
        std::vector<const nlmsg_header*> out;
        size_t at = 0;
        while (at + 16 <= buf.size()) {
            auto* h = reinterpret_cast<const nlmsg_header*>(buf.data() + at);
            if (h->msg_len < 16 || at + h->msg_len > buf.size())
                break;
            out.push_back(h);
            at += nlmsg_round(h->msg_len);
        }
        return out;
    }
    static int error_of(const nlmsg_header* h)
    {
        int e;
        memcpy(&e, nlmsg_payload(h), 4);
        return e;
    }
};

}  // namespace varnu::nltest

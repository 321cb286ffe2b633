// The socket-diagnostics registry over real netlink sockets of protocol 4: which requests it
// refuses and with what, the module it asks for, a handler's dump and destroy, the helpers
// the handlers answer with, and the destroy report of a dying TCP socket to a listener.
#include "nl_fixture.h"

#include <host_kmod.h>

#include <net/protocol.h>
#include <net/sock_diag.h>
#include <net/sock_filter.h>
#include <uapi/varnu/filter.h>
#include <uapi/varnu/sock_diag.h>
#include <varnu/socket.h>

namespace varnu::nltest {

namespace {

constexpr u16 T_ANSWER = 0x77;

struct diag_calls {
    static inline int dumps = 0;
    static inline int destroys = 0;
    static inline int infos = 0;
};

// Answers a dump with one message carrying the request's protocol byte.
int answer_dump(skbuff* skb, nlmsg_header* nlh)
{
    diag_calls::dumps++;
    skbuff* out = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!out)
        return -ENOMEM;
    nlmsg_header* m = nlmsg_append(out, nl_skb_cb(skb)->portid, nlh->msg_seq, T_ANSWER, 4, 0);
    u32 proto = static_cast<const sdiag_request*>(nlmsg_payload(nlh))->sdiag_protocol;
    memcpy(nlmsg_payload(m), &proto, 4);
    nlmsg_finish(out, m);
    int r = netlink_unicast(sock_diag_socket(sock_net(skb->sk)), out, nl_skb_cb(skb)->portid, 1);
    return r < 0 ? r : 0;
}

int count_destroy(skbuff*, nlmsg_header*)
{
    diag_calls::destroys++;
    return -EBADF;  // a result the test can tell from the registry's own
}

// The destroy report: one message with the socket's protocol.
int report_info(skbuff* skb, sock* sk)
{
    diag_calls::infos++;
    nlmsg_header* m = nlmsg_append(skb, 0, 0, T_ANSWER, 4, 0);
    if (!m)
        return -EMSGSIZE;
    u32 proto = sk->sk_protocol;
    memcpy(nlmsg_payload(m), &proto, 4);
    nlmsg_finish(skb, m);
    return 0;
}

const diag_family_handler testdg_diag = {socktest::AF_TESTDG, answer_dump, nullptr, count_destroy};
const diag_family_handler dump_only_diag = {socktest::AF_TESTDG, answer_dump, nullptr, nullptr};
const diag_family_handler inet_diag = {AF_INET, answer_dump, report_info, nullptr};

std::vector<u8> diag_payload(u8 family, u8 protocol) { return {family, protocol, 0, 0}; }

struct SockDiagTest : NlTest {
    static void SetUpTestSuite()
    {
        NlTest::SetUpTestSuite();
        static const int once = [] {
            workqueue_host_setup();
            return sock_diag_start();
        }();
        ASSERT_EQ(once, 0);
    }
    void SetUp() override
    {
        NlTest::SetUp();
        diag_calls::dumps = diag_calls::destroys = diag_calls::infos = 0;
        host::module_requests = 0;
        host::last_module_request[0] = 0;
    }
    // The acknowledgement's error of one request on a fresh protocol-4 socket, and what
    // came before it.
    static int ask(u16 type, std::vector<u8> payload, std::vector<u32>* answers = nullptr)
    {
        int fd = nl_socket(NL_PROTO_SOCK_DIAG);
        EXPECT_GE(fd, 0);
        EXPECT_GT(send_to(fd, request().msg(type, NLM_F_REQUEST | NLM_F_ACK, 7, payload).bytes), 0);
        int err = 1;
        auto first = recv_one(fd, 8192);
        for (auto* h : split(first)) {
            if (h->msg_type == NLMSG_ERROR)
                err = error_of(h);
            else if (answers && h->msg_type == T_ANSWER) {
                u32 v;
                memcpy(&v, nlmsg_payload(h), 4);
                answers->push_back(v);
            }
        }
        for (;;) {  // a second buffer when the answer and the ack were queued separately
            long r;
            auto more = recv_one(fd, 8192, &r);
            if (r <= 0)
                break;
            for (auto* h : split(more))
                if (h->msg_type == NLMSG_ERROR)
                    err = error_of(h);
        }
        close(fd);
        return err;
    }
};

TEST_F(SockDiagTest, RefusedRequestsAndTheModuleAskedFor)
{
    struct {
        const char* what;
        u16 type;
        std::vector<u8> payload;
        int err;
        const char* module;  // the module requested, or "" for none
    } cases[] = {
        {"one-byte payload", SDIAG_MSG_BY_FAMILY, {u8(socktest::AF_TESTDG)}, -EINVAL, ""},
        {"family 45", SDIAG_MSG_BY_FAMILY, diag_payload(45, 0), -EINVAL, ""},
        {"unknown type", 22, diag_payload(socktest::AF_TESTDG, 0), -EINVAL, ""},
        {"unregistered socket family", SDIAG_MSG_BY_FAMILY, diag_payload(30, 0), -ENOENT, ""},
        {"family without a handler", SDIAG_MSG_BY_FAMILY, diag_payload(socktest::AF_TESTDG, 0), -ENOENT,
         "net-pf-16-proto-4-type-41"},
        {"destroy without a handler", SDIAG_MSG_DESTROY, diag_payload(socktest::AF_TESTDG, 0), -ENOENT,
         "net-pf-16-proto-4-type-41"},
        {"old IPv4 request", SDIAG_MSG_INET_OLD, diag_payload(AF_INET, 0), -EOPNOTSUPP, ""},
    };
    for (auto& c : cases) {
        host::module_requests = 0;
        host::last_module_request[0] = 0;
        EXPECT_EQ(ask(c.type, c.payload), c.err) << c.what;
        EXPECT_STREQ(host::last_module_request, c.module) << c.what;
    }
}

// A protocol's handler module: for IPv4 only when the protocol's transport is there (raw
// always), for other families whatever the protocol.
TEST_F(SockDiagTest, TheProtocolsModuleIsAskedForWhenItsTransportIsThere)
{
    constexpr u8 PROTO_TEST = 253;  // free for experiments
    static const inet_protocol test_transport = [] {
        inet_protocol p{};
        p.netns_ok = 1;
        return p;
    }();
    ASSERT_EQ(inet_add_protocol(&test_transport, PROTO_TEST), 0);
    struct {
        const char* what;
        int family, protocol;
        bool asked;
        const char* module;
    } cases[] = {
        {"an IPv4 transport that is there", AF_INET, PROTO_TEST, true, "net-pf-16-proto-4-type-2-253"},
        {"an IPv4 transport that is not", AF_INET, 254, false, ""},
        {"raw", AF_INET, 255, true, "net-pf-16-proto-4-type-2-255"},
        {"beyond the protocol numbers", AF_INET, 256, false, ""},
        {"IPv6 asks whatever the protocol", AF_INET6, 254, true, "net-pf-16-proto-4-type-10-254"},
    };
    for (auto& c : cases) {
        host::module_requests = 0;
        host::last_module_request[0] = 0;
        int r = sock_load_diag_module(c.family, c.protocol);
        if (!c.asked)
            EXPECT_EQ(r, -ENOENT) << c.what;
        EXPECT_EQ(host::module_requests, c.asked ? 1 : 0) << c.what;
        EXPECT_STREQ(host::last_module_request, c.module) << c.what;
    }
    EXPECT_EQ(inet_del_protocol(&test_transport, PROTO_TEST), 0);
}

TEST_F(SockDiagTest, RegisteredHandlerAnswersDumpAndDestroy)
{
    ASSERT_EQ(sock_diag_register(&testdg_diag), 0);
    std::vector<u32> answers;
    EXPECT_EQ(ask(SDIAG_MSG_BY_FAMILY, diag_payload(socktest::AF_TESTDG, 9), &answers), 0);
    EXPECT_EQ(answers, std::vector<u32>{9});
    EXPECT_EQ(ask(SDIAG_MSG_DESTROY, diag_payload(socktest::AF_TESTDG, 0)), -EBADF);
    EXPECT_EQ(diag_calls::dumps, 1);
    EXPECT_EQ(diag_calls::destroys, 1);
    EXPECT_EQ(host::module_requests, 0) << "a registered handler needs no module";
    sock_diag_unregister(&testdg_diag);

    // Without a destroy operation the family cannot destroy; gone, it is not found.
    ASSERT_EQ(sock_diag_register(&dump_only_diag), 0);
    EXPECT_EQ(ask(SDIAG_MSG_DESTROY, diag_payload(socktest::AF_TESTDG, 0)), -EOPNOTSUPP);
    sock_diag_unregister(&dump_only_diag);
    EXPECT_EQ(ask(SDIAG_MSG_BY_FAMILY, diag_payload(socktest::AF_TESTDG, 0)), -ENOENT);
}

TEST_F(SockDiagTest, RegistrySlots)
{
    const diag_family_handler too_high = {45, answer_dump, nullptr, nullptr};
    const diag_family_handler highest = {SDIAG_FAMILY_MAX, answer_dump, nullptr, nullptr};
    EXPECT_EQ(sock_diag_register(&too_high), -EINVAL);
    sock_diag_unregister(&too_high);  // ignored
    ASSERT_EQ(sock_diag_register(&highest), 0);
    EXPECT_EQ(sock_diag_register(&highest), -EBUSY);
    sock_diag_unregister(&highest);
    EXPECT_EQ(sock_diag_register(&highest), 0) << "the slot is free again";
    sock_diag_unregister(&highest);
}

TEST_F(SockDiagTest, CookiesMemoryAndFilterAttributes)
{
    int fd = socktest::SockTest::make();
    ASSERT_GE(fd, 0);
    sock* sk = sk_of(fd);

    const u32 none[2] = {0xffffffffu, 0xffffffffu};
    EXPECT_EQ(sock_diag_check_cookie(sk, none), 0);
    u32 saved[2];
    sock_diag_save_cookie(sk, saved);
    EXPECT_NE(saved[0] | saved[1], 0u);
    EXPECT_EQ(sock_diag_check_cookie(sk, saved), 0);
    const u32 other[2] = {saved[0] + 1, saved[1]};
    EXPECT_EQ(sock_diag_check_cookie(sk, other), -ESTALE);
    const u32 high_half[2] = {saved[0], saved[1] + 1};
    EXPECT_EQ(sock_diag_check_cookie(sk, high_half), -ESTALE);

    skbuff* skb = alloc_skb(1024, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    sk->sk_rcvbuf = 5000;
    atomic_set(&sk->sk_drops, 3);
    ASSERT_EQ(sock_diag_put_meminfo(sk, skb, 7), 0);
    auto* a = reinterpret_cast<nla_header*>(skb->data);
    EXPECT_EQ(a->attr_len, 4u + 36u);
    EXPECT_EQ(a->attr_type, 7u);
    u32 words[9];
    memcpy(words, nla_payload(a), sizeof(words));
    EXPECT_EQ(words[SDIAG_MEM_RCVBUF], 5000u);
    EXPECT_EQ(words[SDIAG_MEM_DROPS], 3u);

    // Filter: none adds nothing; not allowed adds an empty attribute; else the program.
    unsigned at = skb->len;
    ASSERT_EQ(sock_diag_put_filterinfo(true, sk, skb, 8), 0);
    EXPECT_EQ(skb->len, at);
    ::classic_insn prog[2] = {{CL_LD_IMM, 0, 0, 5}, {CL_RET_A, 0, 0, 0}};
    ::classic_prog_desc desc = {2, prog};
    ASSERT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_CLASSIC_FILTER, reinterpret_cast<char*>(&desc),
                             sizeof(desc)),
              0);
    ASSERT_EQ(sock_diag_put_filterinfo(false, sk, skb, 8), 0);
    auto* empty = reinterpret_cast<nla_header*>(skb->data + at);
    EXPECT_EQ(empty->attr_len, 4u);
    at = skb->len;
    ASSERT_EQ(sock_diag_put_filterinfo(true, sk, skb, 8), 0);
    auto* f = reinterpret_cast<nla_header*>(skb->data + at);
    ASSERT_EQ(f->attr_len, 4u + 16u);
    EXPECT_EQ(memcmp(nla_payload(f), prog, 16), 0);
    kfree_skb(skb);

    // No room for the program.
    skbuff* small = alloc_skb(8, GFP_KERNEL);
    ASSERT_NE(small, nullptr);
    skb_reserve_room(small, unsigned(small->end - small->tail) - 8);
    EXPECT_EQ(sock_diag_put_filterinfo(true, sk, small, 8), -EMSGSIZE);
    kfree_skb(small);
    close(fd);
}

int destroyed_with;
int note_destroy(sock*, int err)
{
    destroyed_with = err;
    return 0;
}

TEST_F(SockDiagTest, DestroyNeedsTheProtocolAndTheCapability)
{
    int fd = socktest::SockTest::make();
    ASSERT_GE(fd, 0);
    sock* sk = sk_of(fd);
    EXPECT_EQ(sock_diag_destroy(sk, ECONNABORTED), -EOPNOTSUPP);
    proto* saved = sk->sk_prot;
    proto with = *saved;
    with.diag_destroy = note_destroy;
    sk->sk_prot = &with;
    destroyed_with = 0;
    EXPECT_EQ(sock_diag_destroy(sk, ECONNABORTED), 0);
    EXPECT_EQ(destroyed_with, ECONNABORTED);
    {
        host::cred_scope c;
        c.unprivileged();
        destroyed_with = 0;
        EXPECT_EQ(sock_diag_destroy(sk, ECONNABORTED), -EPERM);
        EXPECT_EQ(destroyed_with, 0);
    }
    sk->sk_prot = saved;
    close(fd);
}

// Either way into a destroy group (bind's group mask, the join option) makes dying sockets
// looked at again after the "never joined" shortcut; leaving the group makes them quiet again.
TEST_F(SockDiagTest, EveryWayIntoADestroyGroupEndsTheNeverJoinedShortcut)
{
    ASSERT_EQ(sock_diag_register(&inet_diag), 0);
    sock* sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &socktest::testdg_family::prot, 0);
    ASSERT_NE(sk, nullptr);
    sock_init_data(nullptr, sk);
    sk->sk_protocol = 17;
    sk->sk_type = 2;
    for (bool by_option : {false, true}) {
        SCOPED_TRACE(by_option ? "join option" : "bind");
        sock_diag_destroy_joined = false;  // as at boot: no listener is open here
        EXPECT_FALSE(sock_diag_has_destroy_listeners(sk));
        int fd = nl_socket(NL_PROTO_SOCK_DIAG);
        ASSERT_GE(fd, 0);
        u32 group = SDIAG_GROUP_INET6_UDP_DESTROY;
        if (by_option)
            ASSERT_EQ(set_opt(fd, NLO_JOIN_GROUP, group), 0);
        else
            ASSERT_EQ(nl_bind(fd, 0, 1u << (group - 1)), 0);
        EXPECT_TRUE(sock_diag_has_destroy_listeners(sk));
        if (by_option) {
            ASSERT_EQ(set_opt(fd, NLO_LEAVE_GROUP, group), 0);
            EXPECT_FALSE(sock_diag_has_destroy_listeners(sk)) << "the group has no listener left";
        }
        close(fd);
        EXPECT_FALSE(sock_diag_has_destroy_listeners(sk));
    }
    sk->sk_protocol = 0;  // freed without a report
    sk_free(sk);
    workqueue_host_run_pending();
    sock_diag_unregister(&inet_diag);
}

// A user TCP socket over IPv4 dies: a listener of group 1 hears of it once, through the
// family's get_info, and the record is freed after the report; without a listener it is
// freed at once.
TEST_F(SockDiagTest, DestroyReportReachesTheGroupListener)
{
    ASSERT_EQ(sock_diag_register(&inet_diag), 0);
    auto dying_tcp = [] {
        sock* sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &socktest::testdg_family::prot, 0);
        EXPECT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_protocol = 6;
        sk->sk_type = 1;
        return sk;
    };

    sock* quiet = dying_tcp();
    EXPECT_FALSE(sock_diag_has_destroy_listeners(quiet));
    sk_free(quiet);
    workqueue_host_run_pending();
    EXPECT_EQ(diag_calls::infos, 0);

    int fd = nl_socket(NL_PROTO_SOCK_DIAG);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(nl_bind(fd, 0, 1u << (SDIAG_GROUP_INET_TCP_DESTROY - 1)), 0);
    sock* sk = dying_tcp();
    EXPECT_TRUE(sock_diag_has_destroy_listeners(sk));
    sk->sk_type = 3;  // raw sockets are not reported
    EXPECT_FALSE(sock_diag_has_destroy_listeners(sk));
    sk->sk_type = 1;
    sk->sk_protocol = 17;  // UDP has a group of its own
    EXPECT_FALSE(sock_diag_has_destroy_listeners(sk));
    sk->sk_protocol = 6;
    sk_free(sk);
    EXPECT_EQ(diag_calls::infos, 0) << "the report runs from the workqueue";
    workqueue_host_run_pending();
    EXPECT_EQ(diag_calls::infos, 1);
    auto buf = recv_one(fd, 4096);
    auto msgs = split(buf);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]->msg_type, T_ANSWER);
    u32 proto;
    memcpy(&proto, nlmsg_payload(msgs[0]), 4);
    EXPECT_EQ(proto, 6u);
    close(fd);
    sock_diag_unregister(&inet_diag);
}

}  // namespace

}  // namespace varnu::nltest

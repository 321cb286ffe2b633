// Netlink sockets: creation, automatic and explicit ports, bind/connect/getsockname, groups
// with the listener masks, unicast between user sockets and to a full receiver, group
// delivery to several sockets, socket errors for a group, the options and message-queue
// notification through a netlink socket.
#include "nl_fixture.h"

#include <varnu/notifier.h>
#include <varnu/pid.h>
#include <varnu/user_namespace.h>

#include <host_kmod.h>

namespace varnu::nltest {
namespace {

using SocketTest = NlTest;

TEST_F(SocketTest, CreationChecksTypeAndProtocol)
{
    struct {
        int type, proto;
        long want;
    } cases[] = {
        {SOCK_STREAM, NL_TEST_PROTO, -ESOCKTNOSUPPORT},
        {SOCK_RAW, 32, -EPROTONOSUPPORT},
        {SOCK_RAW, -1, -EPROTONOSUPPORT},
        {SOCK_RAW, 26, -EPROTONOSUPPORT},  // no kernel socket registered it
    };
    int requests = host::module_requests;
    for (auto& c : cases)
        EXPECT_EQ(sys_socket(AF_NETLINK, c.type, c.proto), c.want) << c.type << " " << c.proto;
    // Only the unregistered protocol asked for its module.
    EXPECT_EQ(host::module_requests, requests + 1);
    EXPECT_STREQ(host::last_module_request, "net-pf-16-proto-26");
    int fd = nl_socket(NL_TEST_PROTO, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    close(fd);
    fd = nl_socket(NL_PROTO_USERSOCK);  // has an entry without a kernel socket
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST_F(SocketTest, AutomaticPortsStartAtTheProcessIdThenGoNegative)
{
    int a = nl_socket(), b = nl_socket(), c = nl_socket();
    ASSERT_EQ(nl_bind(a, 0), 0);
    ASSERT_EQ(nl_bind(b, 0), 0);
    ASSERT_EQ(nl_bind(c, 0), 0);
    u32 pa = nl_name(a).portid, pb = nl_name(b).portid, pc = nl_name(c).portid;
    // The host's test task has no visible process id (0), and port 0 is the kernel's: then
    // the first socket takes the rover as well.
    if (int tgid = task_tgid_vnr(current))
        EXPECT_EQ(pa, u32(tgid));
    else
        EXPECT_LE(s32(pa), -4097);
    EXPECT_NE(pa, 0u);
    EXPECT_LE(s32(pb), -4097);
    EXPECT_LE(s32(pc), -4097);
    EXPECT_NE(pb, pc);
    // Explicit ids are per protocol: a's id is free in another one.
    int u = nl_socket(NL_PROTO_USERSOCK);
    ASSERT_EQ(nl_bind(u, pa), 0);
    EXPECT_EQ(nl_name(u).portid, pa);
    close(a);
    close(b);
    close(c);
    close(u);
}

TEST_F(SocketTest, BindRules)
{
    int a = nl_socket(), b = nl_socket();
    nl_addr short_addr{AF_NETLINK, 0, 5, 0};
    EXPECT_EQ(sys_bind(a, reinterpret_cast<sockaddr*>(&short_addr), 8), -EINVAL);
    nl_addr wrong{AF_UNIX, 0, 5, 0};
    EXPECT_EQ(sys_bind(a, reinterpret_cast<sockaddr*>(&wrong), 12), -EINVAL);
    ASSERT_EQ(nl_bind(a, 777), 0);
    EXPECT_EQ(nl_bind(b, 777), -EADDRINUSE);
    EXPECT_EQ(nl_bind(a, 778), -EINVAL) << "a bound socket keeps its port";
    // Rebinding to its own port only changes membership.
    EXPECT_EQ(nl_bind(a, 777, 0x5), 0);
    nl_addr n = nl_name(a);
    EXPECT_EQ(n.family, AF_NETLINK);
    EXPECT_EQ(n.portid, 777u);
    EXPECT_EQ(n.groups, 0x5u);
    // Port 777 is free again once a is closed.
    close(a);
    EXPECT_EQ(nl_bind(b, 777), 0);
    close(b);
}

TEST_F(SocketTest, UnprivilegedJoinNeedsAnyoneJoins)
{
    host::cred_scope scope;
    scope.unprivileged();
    int u = nl_socket(NL_PROTO_USERSOCK), t = nl_socket();
    EXPECT_EQ(nl_bind(u, 0, 1), -EPERM);
    EXPECT_EQ(nl_name(u).portid, 0u) << "refused before any port is bound";
    EXPECT_EQ(set_opt(u, NLO_JOIN_GROUP, 1), -EPERM);
    EXPECT_EQ(nl_bind(t, 0, 1), 0) << "the test protocol lets anyone join";
    // Sending to a group needs NL_TABLE_ANYONE_SENDS, which the test protocol lacks.
    EXPECT_EQ(send_to(t, request().msg(T_OK, 0, 1).bytes, 0, 1), -EPERM);
    close(u);
    close(t);
}

TEST_F(SocketTest, ConnectSetsTheDefaultPeerAndFamilyZeroDisconnects)
{
    int a = nl_socket(NL_PROTO_USERSOCK), b = nl_socket(NL_PROTO_USERSOCK), c = nl_socket(NL_PROTO_USERSOCK);
    ASSERT_EQ(nl_bind(a, 100), 0);
    ASSERT_EQ(nl_bind(c, 300), 0);
    nl_addr to{AF_NETLINK, 0, 100, 0x4};
    ASSERT_EQ(sys_connect(b, reinterpret_cast<sockaddr*>(&to), 12), 0);
    EXPECT_NE(nl_name(b).portid, 0u) << "connect binds automatically";
    nl_addr peer{};
    int len = sizeof(peer);
    ASSERT_EQ(sys_getpeername(b, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(peer.portid, 100u);
    EXPECT_EQ(peer.groups, 0x4u);
    // a is not connected; b's send goes to a.
    char msg[20] = "hello";
    EXPECT_EQ(sys_send(b, msg, 20, 0), 20);
    long r;
    EXPECT_EQ(recv_one(a, 64, &r).size(), 20u);
    // A connected socket takes only what its peer sends.
    nl_addr toc{AF_NETLINK, 0, 300, 0};
    ASSERT_EQ(sys_connect(a, reinterpret_cast<sockaddr*>(&toc), 12), 0);
    EXPECT_EQ(send_to(b, std::vector<u8>(20, 1), 100), -ECONNREFUSED);
    nl_addr none{AF_UNSPEC, 0, 0, 0};
    ASSERT_EQ(sys_connect(a, reinterpret_cast<sockaddr*>(&none), 2), 0);
    EXPECT_EQ(send_to(b, std::vector<u8>(20, 1), 100), 20);
    close(a);
    close(b);
    close(c);
}

TEST_F(SocketTest, ZeroLengthSendIsRefusedAndWarnedOnce)
{
    int a = nl_socket();
    char c = 0;
    EXPECT_EQ(sys_sendto(a, &c, 0, 0, nullptr, 0), -ENODATA);
    EXPECT_EQ(sys_sendto(a, &c, 0, 0, nullptr, 0), -ENODATA);
    // The warning is once per boot: at most one in this binary's log of this case.
    size_t first = log.find("Zero length message leads to an empty skb");
    if (first != std::string::npos)
        EXPECT_EQ(log.find("Zero length message", first + 1), std::string::npos);
    close(a);
}

TEST_F(SocketTest, GroupsListenersAndBroadcast)
{
    int a = nl_socket(), b = nl_socket(), c = nl_socket();
    EXPECT_FALSE(netlink_has_listeners(handler_state::ksk, 2));
    ASSERT_EQ(nl_bind(a, 0, 0x2), 0);
    ASSERT_EQ(nl_bind(b, 0, 0x3), 0);
    ASSERT_EQ(nl_bind(c, 0), 0);
    EXPECT_TRUE(netlink_has_listeners(handler_state::ksk, 2));
    EXPECT_TRUE(netlink_has_listeners(handler_state::ksk, 1));
    EXPECT_FALSE(netlink_has_listeners(handler_state::ksk, 3));
    EXPECT_FALSE(netlink_has_listeners(handler_state::ksk, 0));
    EXPECT_FALSE(netlink_has_listeners(handler_state::ksk, 100));
    ASSERT_EQ(set_opt(c, NLO_JOIN_GROUP, 3), 0);
    EXPECT_TRUE(netlink_has_listeners(handler_state::ksk, 3));

    auto cast = [&](u32 group, u8 fill) {
        skbuff* skb = alloc_skb(40, GFP_KERNEL);
        memset(skb_put(skb, 40), fill, 40);
        return netlink_broadcast(handler_state::ksk, skb, 0, group, GFP_KERNEL);
    };
    EXPECT_EQ(cast(2, 0xaa), 0);
    long r;
    EXPECT_EQ(recv_one(a, 100, &r), std::vector<u8>(40, 0xaa));
    EXPECT_EQ(recv_one(b, 100, &r), std::vector<u8>(40, 0xaa));
    recv_one(c, 100, &r);
    EXPECT_EQ(r, -EAGAIN) << "not a member of group 2";
    EXPECT_EQ(cast(4, 1), -ESRCH) << "nobody in group 4";

    // Leaving clears the listener bit when no member remains; closing does too.
    ASSERT_EQ(set_opt(c, NLO_LEAVE_GROUP, 3), 0);
    EXPECT_FALSE(netlink_has_listeners(handler_state::ksk, 3));
    EXPECT_EQ(set_opt(c, NLO_JOIN_GROUP, 0), -EINVAL);
    EXPECT_EQ(set_opt(c, NLO_JOIN_GROUP, 33), -EINVAL);
    close(b);
    EXPECT_FALSE(netlink_has_listeners(handler_state::ksk, 1));
    EXPECT_TRUE(netlink_has_listeners(handler_state::ksk, 2));
    close(a);
    EXPECT_FALSE(netlink_has_listeners(handler_state::ksk, 2));
    close(c);
}

TEST_F(SocketTest, BroadcastReachesOtherNamespacesOnlyWhenAskedAndKnown)
{
    // A socket of this namespace does not see a kernel socket's messages of another namespace.
    net_namespace* other = netns_create_or_share(CLONE_NEWNET, init_net.user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(other));
    nl_kernel_cfg cfg = {};
    cfg.input = test_input;
    sock* ksk2 = netlink_kernel_create(other, NL_TEST_PROTO, &cfg);
    ASSERT_NE(ksk2, nullptr);
    int a = nl_socket();
    ASSERT_EQ(nl_bind(a, 0, 0x1), 0);
    skbuff* skb = alloc_skb(8, GFP_KERNEL);
    skb_put(skb, 8);
    EXPECT_EQ(netlink_broadcast(ksk2, skb, 0, 1, GFP_KERNEL), -ESRCH);
    EXPECT_TRUE(netlink_has_listeners(ksk2, 1)) << "the mask covers every namespace";
    // With NLO_ALL_NAMESPACES, and an id for the other namespace here, the message arrives.
    ASSERT_EQ(set_opt(a, NLO_ALL_NAMESPACES, 1), 0);
    skb = alloc_skb(8, GFP_KERNEL);
    skb_put(skb, 8);
    EXPECT_EQ(netlink_broadcast(ksk2, skb, 0, 1, GFP_KERNEL), -ESRCH) << "no id yet";
    int id = peernet2id_alloc(&init_net, other, GFP_KERNEL);
    ASSERT_GE(id, 0);
    skb = alloc_skb(8, GFP_KERNEL);
    skb_put(skb, 8);
    EXPECT_EQ(netlink_broadcast(ksk2, skb, 0, 1, GFP_KERNEL), 0);
    received got = recv_msg(a, 64, 64);
    EXPECT_EQ(got.result, 8);
    const cmsg_seen* nsid = got.find(SOL_NL, NL_CMSG_NSID);
    ASSERT_NE(nsid, nullptr) << "the sender's namespace id comes along";
    ASSERT_EQ(nsid->data.size(), 4u);
    s32 seen;
    memcpy(&seen, nsid->data.data(), 4);
    EXPECT_EQ(seen, id);
    {
        host::cred_scope scope;
        scope.unprivileged();
        EXPECT_EQ(set_opt(a, NLO_ALL_NAMESPACES, 0), -EPERM) << "clearing needs the capability too";
    }
    close(a);
    netlink_kernel_release(ksk2);
    put_net(other);
    net_cleanup_batch();
    settle();
}

TEST_F(SocketTest, FullReceiverOverrunsWithEnobufsUnlessDisabled)
{
    for (bool no_enobufs : {false, true}) {
        SCOPED_TRACE(no_enobufs);
        int a = nl_socket();
        ASSERT_EQ(nl_bind(a, 0, 0x1), 0);
        u32 rcvbuf = 0;  // the minimum
        ASSERT_EQ(sys_setsockopt(a, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&rcvbuf), 4), 0);
        if (no_enobufs)
            ASSERT_EQ(set_opt(a, NLO_NO_OVERRUN_ERRORS, 1), 0);
        sock* sk = sk_of(a);
        int sent = 0;
        for (int i = 0; i < 64; i++) {
            skbuff* skb = alloc_skb(1000, GFP_KERNEL);
            skb_put(skb, 1000);
            if (netlink_broadcast(handler_state::ksk, skb, 0, 1, GFP_KERNEL) == 0)
                sent++;
        }
        EXPECT_GT(sent, 0);
        EXPECT_LT(sent, 64) << "the receive buffer must fill";
        EXPECT_EQ(atomic_read(&sk->sk_drops), 64 - sent);
        int err = 0;
        int len = 4;
        ASSERT_EQ(sys_getsockopt(a, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len), 0);
        EXPECT_EQ(err, no_enobufs ? 0 : ENOBUFS);
        // Kernel unicast to the full socket fails the same way.
        skbuff* skb = alloc_skb(1000, GFP_KERNEL);
        skb_put(skb, 1000);
        EXPECT_EQ(netlink_unicast(handler_state::ksk, skb, nl_name(a).portid, 1), -EAGAIN);
        // Reading everything clears the congestion: delivery works again.
        long r = 1;
        while (r > 0)
            recv_one(a, 2000, &r);
        skb = alloc_skb(10, GFP_KERNEL);
        skb_put(skb, 10);
        EXPECT_EQ(netlink_unicast(handler_state::ksk, skb, nl_name(a).portid, 1), 10);
        close(a);
    }
}

TEST_F(SocketTest, BroadcastErrorsMakeAFullReceiverFailTheSend)
{
    int a = nl_socket();
    ASSERT_EQ(nl_bind(a, 0, 0x1), 0);
    u32 rcvbuf = 0;
    ASSERT_EQ(sys_setsockopt(a, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&rcvbuf), 4), 0);
    ASSERT_EQ(set_opt(a, NLO_BROADCAST_ERRORS, 1), 0);
    int result = 0;
    for (int i = 0; i < 64 && result == 0; i++) {
        skbuff* skb = alloc_skb(1000, GFP_KERNEL);
        skb_put(skb, 1000);
        result = netlink_broadcast(handler_state::ksk, skb, 0, 1, GFP_KERNEL);
    }
    EXPECT_EQ(result, -ENOBUFS);
    close(a);
}

TEST_F(SocketTest, SetErrReachesMembersButSkipsThoseWithoutOverrunErrors)
{
    int a = nl_socket(), b = nl_socket(), c = nl_socket();
    ASSERT_EQ(nl_bind(a, 0, 0x1), 0);
    ASSERT_EQ(nl_bind(b, 0, 0x1), 0);
    ASSERT_EQ(nl_bind(c, 0, 0x2), 0);
    ASSERT_EQ(set_opt(b, NLO_NO_OVERRUN_ERRORS, 1), 0);
    EXPECT_EQ(netlink_set_err(handler_state::ksk, 0, 1, -ENOBUFS), 1);
    EXPECT_EQ(sk_of(a)->sk_err, ENOBUFS);
    EXPECT_EQ(sk_of(b)->sk_err, 0);
    EXPECT_EQ(sk_of(c)->sk_err, 0);
    EXPECT_EQ(netlink_set_err(handler_state::ksk, 0, 1, -EIO), 0);
    EXPECT_EQ(sk_of(b)->sk_err, EIO);
    close(a);
    close(b);
    close(c);
}

TEST_F(SocketTest, ReceiveReportsTheSenderAndTruncates)
{
    int a = nl_socket(NL_PROTO_USERSOCK), b = nl_socket(NL_PROTO_USERSOCK);
    ASSERT_EQ(nl_bind(a, 41), 0);
    ASSERT_EQ(nl_bind(b, 42), 0);
    ASSERT_EQ(send_to(b, std::vector<u8>(30, 7), 41), 30);
    std::vector<u8> buf(10);
    nl_addr from{};
    int fromlen = sizeof(from);
    EXPECT_EQ(sys_recvfrom(a, buf.data(), 10, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromlen),
              30)
        << "the full length with MSG_TRUNC";
    EXPECT_EQ(fromlen, 12);
    EXPECT_EQ(from.portid, 42u);
    EXPECT_EQ(from.groups, 0u);
    // A user-socket message to a group: the sender's group shows in the address.
    ASSERT_EQ(nl_bind(a, 41, 0x8), 0);
    // The group gets its copy; the send's result is the unicast's to port 0, where this
    // protocol has no kernel socket.
    ASSERT_EQ(send_to(b, std::vector<u8>(8, 1), 0, 0x8), -ECONNREFUSED);
    fromlen = sizeof(from);
    EXPECT_EQ(sys_recvfrom(a, buf.data(), 10, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen), 8);
    EXPECT_EQ(from.groups, 0x8u);
    close(a);
    close(b);
}

// A receiver's attached filter sees each message from its netlink header on: a refusal
// drops it without an error for the sender or an overrun for the receiver, a short accept
// trims it, and a group member's filter keeps the copy from it alone.
TEST_F(SocketTest, ReceiverFilterDropsOrTrimsUnicastAndGroupMessages)
{
    int a = nl_socket(NL_PROTO_USERSOCK), b = nl_socket(NL_PROTO_USERSOCK), c = nl_socket(NL_PROTO_USERSOCK);
    ASSERT_EQ(nl_bind(a, 41, 0x1), 0);
    ASSERT_EQ(nl_bind(b, 42), 0);
    ASSERT_EQ(nl_bind(c, 43, 0x1), 0);
    // First byte 7: keep 8 bytes; anything else: drop.
    ASSERT_EQ(attach_filter(a, {{CL_LD_B_ABS, 0, 0, 0}, {CL_JEQ_K, 0, 1, 7}, {CL_RET_K, 0, 0, 8}, {CL_RET_K, 0, 0, 0}}),
              0);
    long r;
    EXPECT_EQ(send_to(b, std::vector<u8>(30, 1), 41), 30) << "a dropped message still counts as sent";
    recv_one(a, 64, &r);
    EXPECT_EQ(r, -EAGAIN) << "the filter refused it";
    EXPECT_EQ(send_to(b, std::vector<u8>(30, 7), 41), 30);
    EXPECT_EQ(recv_one(a, 64, &r), std::vector<u8>(8, 7)) << "trimmed to what the filter kept";

    EXPECT_EQ(send_to(b, std::vector<u8>(30, 1), 0, 0x1), -ECONNREFUSED);  // no kernel socket here
    EXPECT_EQ(recv_one(c, 64, &r), std::vector<u8>(30, 1)) << "the unfiltered member";
    recv_one(a, 64, &r);
    EXPECT_EQ(r, -EAGAIN) << "a refusal is no overrun: no ENOBUFS";
    // The group copy handed to the filter is the only one the member gets trimmed.
    skbuff* skb = alloc_skb(20, GFP_KERNEL);
    memset(skb_put(skb, 20), 7, 20);
    EXPECT_EQ(netlink_broadcast(sock_of(b)->sk, skb, 0, 1, GFP_KERNEL), 0);
    EXPECT_EQ(recv_one(a, 64, &r), std::vector<u8>(8, 7));
    EXPECT_EQ(recv_one(c, 64, &r), std::vector<u8>(20, 7));
    close(a);
    close(b);
    close(c);
}

// What a receive reports beside the data: the destination group (NLO_GROUP_INFO), the
// sender's credentials (SO_WANT_CREDENTIALS), MSG_CTRUNC without room; a send may name its
// credentials in a control message, and one that carries files is refused.
TEST_F(SocketTest, ControlMessagesOfGroupAndCredentials)
{
    int a = nl_socket(NL_PROTO_USERSOCK), b = nl_socket(NL_PROTO_USERSOCK);
    ASSERT_EQ(nl_bind(a, 41, 0x4), 0);
    ASSERT_EQ(nl_bind(b, 42), 0);
    ASSERT_EQ(send_to(b, std::vector<u8>(8, 1), 41), 8);
    received plain = recv_msg(a, 64, 128);
    EXPECT_EQ(plain.result, 8);
    EXPECT_TRUE(plain.cmsgs.empty()) << "nothing asked for, nothing given";

    ASSERT_EQ(set_opt(a, NLO_GROUP_INFO, 1), 0);
    int one = 1;
    ASSERT_EQ(sys_setsockopt(a, SOL_SOCKET, SO_WANT_CREDENTIALS, reinterpret_cast<char*>(&one), 4), 0);
    ASSERT_EQ(send_to(b, std::vector<u8>(8, 2), 0, 0x4), -ECONNREFUSED);
    received grp = recv_msg(a, 64, 128);
    EXPECT_EQ(grp.result, 8);
    const cmsg_seen* g = grp.find(SOL_NL, NL_CMSG_GROUP);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->data.size(), 4u);
    u32 group;
    memcpy(&group, g->data.data(), 4);
    EXPECT_EQ(group, 3u);
    const cmsg_seen* cr = grp.find(SOL_SOCKET, SCM_PEER_CREDENTIALS);
    ASSERT_NE(cr, nullptr);
    ASSERT_EQ(cr->data.size(), sizeof(sock_peer_credentials));
    sock_peer_credentials pc;
    memcpy(&pc, cr->data.data(), sizeof(pc));
    EXPECT_EQ(pc.pid, task_tgid_vnr(current));
    EXPECT_EQ(pc.uid, from_kuid_munged(current_user_ns(), current_uid()));
    EXPECT_EQ(pc.gid, from_kgid_munged(current_user_ns(), current_gid()));
    EXPECT_EQ(grp.find(SOL_NL, NL_CMSG_NSID), nullptr) << "only for sockets of all namespaces";

    ASSERT_EQ(send_to(b, std::vector<u8>(8, 3), 41), 8);
    received cut = recv_msg(a, 64, 0);
    EXPECT_EQ(cut.result, 8);
    EXPECT_TRUE(cut.flags & MSG_CTRUNC) << "control messages were due";

    // A send naming the caller's own credentials carries them; files do not travel here.
    const sock_peer_credentials own = {task_tgid_vnr(current), from_kuid_munged(current_user_ns(), current_uid()),
                                       from_kgid_munged(current_user_ns(), current_gid())};
    std::vector<u8> creds(sizeof(own));
    memcpy(creds.data(), &own, sizeof(own));
    EXPECT_EQ(send_with_cmsg(b, std::vector<u8>(8, 4), 41, 0, SOL_SOCKET, SCM_PEER_CREDENTIALS, creds), 8);
    received named = recv_msg(a, 64, 128);
    ASSERT_NE(named.find(SOL_SOCKET, SCM_PEER_CREDENTIALS), nullptr);
    EXPECT_EQ(named.find(SOL_SOCKET, SCM_PEER_CREDENTIALS)->data, creds);
    int fds[1] = {a};
    std::vector<u8> rights(4);
    memcpy(rights.data(), fds, 4);
    EXPECT_EQ(send_with_cmsg(b, std::vector<u8>(8, 5), 41, 0, SOL_SOCKET, SCM_RIGHTS, rights), -EINVAL);
    EXPECT_EQ(send_with_cmsg(b, std::vector<u8>(8, 5), 41, 0, SOL_SOCKET, SCM_PEER_CREDENTIALS, {1, 2}), -EINVAL)
        << "a credentials message of the wrong size";
    EXPECT_EQ(recv_msg(a, 64, 128).result, -EAGAIN) << "refused sends deliver nothing";
    close(a);
    close(b);
}

TEST_F(SocketTest, Options)
{
    int a = nl_socket();
    int v = -1, len = 3;
    EXPECT_EQ(sys_getsockopt(a, SOL_NL, NLO_GROUP_INFO, reinterpret_cast<char*>(&v), &len), -EINVAL);
    EXPECT_EQ(sys_getsockopt(a, SOL_SOCKET + 1, NLO_GROUP_INFO, reinterpret_cast<char*>(&v), &len), -ENOPROTOOPT);
    struct {
        int opt;
    } flags[] = {{NLO_GROUP_INFO}, {NLO_BROADCAST_ERRORS}, {NLO_NO_OVERRUN_ERRORS},
                 {NLO_TRIM_ACKS},  {NLO_EXTENDED_ACKS},    {NLO_STRICT_GETS}};
    for (auto& f : flags) {
        ASSERT_EQ(set_opt(a, f.opt, 1), 0) << f.opt;
        len = 8;
        ASSERT_EQ(sys_getsockopt(a, SOL_NL, f.opt, reinterpret_cast<char*>(&v), &len), 0) << f.opt;
        EXPECT_EQ(v, 1) << f.opt;
        EXPECT_EQ(len, 4) << f.opt;
        ASSERT_EQ(set_opt(a, f.opt, 0), 0);
        ASSERT_EQ(sys_getsockopt(a, SOL_NL, f.opt, reinterpret_cast<char*>(&v), &len), 0);
        EXPECT_EQ(v, 0) << f.opt;
    }
    for (int opt : {int(NLO_RING_RX), int(NLO_RING_TX), 99})
        EXPECT_EQ(set_opt(a, opt, 1), -ENOPROTOOPT) << opt;
    len = 4;
    EXPECT_EQ(sys_getsockopt(a, SOL_NL, NLO_JOIN_GROUP, reinterpret_cast<char*>(&v), &len), -ENOPROTOOPT);

    // The group list: nothing written for a 0-length buffer, the needed length reported.
    ASSERT_EQ(nl_bind(a, 0, 0x9), 0);
    u32 words[2] = {0xdead, 0xdead};
    len = 0;
    ASSERT_EQ(sys_getsockopt(a, SOL_NL, NLO_LIST_GROUPS, reinterpret_cast<char*>(words), &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(words[0], 0xdeadu);
    len = 8;
    ASSERT_EQ(sys_getsockopt(a, SOL_NL, NLO_LIST_GROUPS, reinterpret_cast<char*>(words), &len), 0);
    EXPECT_EQ(words[0], 0x9u);
    EXPECT_EQ(words[1], 0xdeadu);
    close(a);
}

TEST_F(SocketTest, ReleaseOfABoundSocketIsAnnounced)
{
    static std::vector<std::pair<int, u32>> notices;
    notices.clear();
    notifier_block nb = {};
    nb.notifier_call = [](notifier_block*, unsigned long event, void* data) {
        auto* n = static_cast<nl_release_notice*>(data);
        if (event == NL_URELEASE && n->net == &init_net)
            notices.push_back({n->protocol, n->portid});
        return 0;
    };
    ASSERT_EQ(netlink_register_notifier(&nb), 0);
    int bound = nl_socket(), unbound = nl_socket();
    ASSERT_EQ(nl_bind(bound, 4242), 0);
    close(unbound);
    close(bound);
    EXPECT_EQ(netlink_unregister_notifier(&nb), 0);
    EXPECT_EQ(notices, (std::vector<std::pair<int, u32>>{{NL_TEST_PROTO, 4242u}})) << "the unbound one says nothing";
}

TEST_F(SocketTest, IoctlIsDeclined)
{
    int a = nl_socket();
    EXPECT_EQ(sock_of(a)->ops->ioctl(sock_of(a), 0x8912, 0), -ENOIOCTLCMD);
    close(a);
}

TEST_F(SocketTest, FileLookupForOtherSenders)
{
    int a = nl_socket(NL_PROTO_USERSOCK);
    ASSERT_EQ(nl_bind(a, 0), 0);
    sock* sk = netlink_socket_of_file(sock_of(a)->file);
    ASSERT_FALSE(IS_ERR(sk));
    skbuff* skb = alloc_skb(32, GFP_KERNEL);
    memset(skb_put(skb, 32), 5, 32);
    long timeo = 0;
    ASSERT_EQ(netlink_attach_or_wait(sk, skb, &timeo, nullptr), 0);
    EXPECT_EQ(netlink_deliver_and_put(sk, skb), 32);
    long r;
    EXPECT_EQ(recv_one(a, 64, &r), std::vector<u8>(32, 5));

    int t = make();  // a socket of another family
    EXPECT_EQ(PTR_ERR(netlink_socket_of_file(sock_of(t)->file)), -EINVAL);
    close(t);
    close(a);
}

}  // namespace
}  // namespace varnu::nltest

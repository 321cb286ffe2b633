// Routing netlink on the running e500, through real ROUTE sockets: a link dump lists "lo" and
// a simeth pair made by RTM_NEWLINK with every attribute a link message carries; up, down,
// MTU, name and address changes through RTM_NEWLINK reach the device and a monitor of the
// link group hears each; a namespace move keeps "lo" at index 1 in both namespaces and tells
// the old one; a strict dump with a bad header gets its exact text; a neighbour entry added on
// a simeth device (over a neighbour table of a test family) is dumped and deleted. The benchmark cases time
// a link-change round trip and a dump of "lo" and a simeth pair.
#include <net/af_netlink.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/clone.h>
#include <uapi/varnu/neighbour.h>
#include <uapi/varnu/netlink.h>
#include <uapi/varnu/socket.h>
#include <varnu/err.h>
#include <varnu/iov_iter.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

#include "../ktest.h"
#include "simeth.h"
#include "test_neigh_table.h"

namespace varnu::ktest {

namespace {

bool link_type_ready()
{
    static int err = 1;
    if (err == 1)
        err = simeth_link_register();
    return err == 0;
}

// A request under construction, in a fixed buffer.
struct request {
    u8 b[512];
    unsigned len = 0;
    unsigned nests[4];
    unsigned depth = 0;

    request(u16 type, u16 flags, const rtnl_link_header& ifm) : request(type, flags, &ifm, sizeof(ifm)) {}
    request(u16 type, u16 flags, const void* fixed, unsigned fixed_len)
    {
        nlmsg_header h{};
        h.msg_type = type;
        h.msg_flags = u16(flags | NLM_F_REQUEST);
        h.msg_seq = 1;
        put(&h, sizeof(h));
        put(fixed, fixed_len);
    }
    void put(const void* p, unsigned n)
    {
        memcpy(b + len, p, n);
        len += n;
        while (len % 4)
            b[len++] = 0;
    }
    request& attr(u16 type, const void* p, unsigned n)
    {
        nla_header a{u16(4 + n), type};
        memcpy(b + len, &a, 4);
        len += 4;
        put(p, n);
        return *this;
    }
    request& word(u16 type, u32 v) { return attr(type, &v, 4); }
    request& str(u16 type, const char* s) { return attr(type, s, unsigned(strlen(s)) + 1); }
    request& open(u16 type)
    {
        nests[depth++] = len;
        nla_header a{4, u16(type | NLA_F_NESTED)};
        memcpy(b + len, &a, 4);
        len += 4;
        return *this;
    }
    request& close()
    {
        unsigned at = nests[--depth];
        u16 n = u16(len - at);
        memcpy(b + at, &n, 2);
        return *this;
    }
    const u8* done()
    {
        memcpy(b, &len, 4);
        return b;
    }
};

u8 rx[65536];

struct route_socket {
    socket* so = nullptr;
    explicit route_socket(u32 port, u32 groups = 0, net_namespace* n = &init_net)
    {
        if (sock_create_kern(n, AF_NETLINK, SOCK_RAW, NL_PROTO_ROUTE, &so)) {
            so = nullptr;
            return;
        }
        nl_address a{AF_NETLINK, 0, port, groups};
        if (kernel_bind(so, reinterpret_cast<sockaddr*>(&a), sizeof(a))) {
            sock_release(so);
            so = nullptr;
        }
    }
    ~route_socket()
    {
        if (so)
            sock_release(so);
    }
    bool send(request& r)
    {
        nl_address to{AF_NETLINK, 0, 0, 0};
        msg_header m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        const u8* p = r.done();
        kernel_vec v{const_cast<u8*>(p), r.len};
        return kernel_sendmsg(so, &m, &v, 1, r.len) == int(r.len);
    }
    // One read: its length, or a negative error when nothing is queued.
    int read()
    {
        msg_header m{};
        kernel_vec v{rx, sizeof(rx)};
        return kernel_recvmsg(so, &m, &v, 1, sizeof(rx), MSG_DONTWAIT);
    }
};

// Calls fn for every message of one read.
template <typename F>
void each_message(int n, F fn)
{
    int at = 0;
    while (n - at >= int(sizeof(nlmsg_header))) {
        auto* h = reinterpret_cast<nlmsg_header*>(rx + at);
        if (h->msg_len < sizeof(*h) || at + int(h->msg_len) > n)
            return;
        fn(h);
        at += int(nlmsg_round(h->msg_len));
    }
}

const nla_header* find_attr(const nlmsg_header* h, int type)
{
    return nla_find(rtnl_attrs_after(h, sizeof(rtnl_link_header)), rtnl_attrs_len(h, sizeof(rtnl_link_header)), type);
}

// The error of the acknowledgement or dump end that answers the last request, or 1.
int answer_of(route_socket& s, char* text = nullptr, unsigned text_len = 0)
{
    int result = 1;
    for (int n; (n = s.read()) > 0;)
        each_message(n, [&](nlmsg_header* h) {
            if (h->msg_type != NLMSG_ERROR && h->msg_type != NLMSG_DONE)
                return;
            memcpy(&result, nlmsg_payload(h), sizeof(result));
            if (text && (h->msg_flags & NLM_F_ACK_ATTRS)) {
                unsigned at = h->msg_type == NLMSG_ERROR ? 4 + sizeof(nlmsg_header) : 4;
                const nla_header* a = nla_find(reinterpret_cast<const nla_header*>(
                                                   static_cast<u8*>(nlmsg_payload(h)) + at),
                                               nlmsg_payload_len(h) - int(at), NL_ACK_ATTR_MESSAGE);
                if (a)
                    nla_strlcpy(text, a, text_len);
            }
        });
    return result;
}

rtnl_link_header header(int index = 0, u32 flags = 0, u32 change = 0)
{
    rtnl_link_header h{};
    h.index = index;
    h.flags = flags;
    h.change = change;
    return h;
}

bool new_simeth(route_socket& s, const char* name)
{
    request r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, header());
    r.str(LINK_ATTR_NAME, name).open(LINK_ATTR_LINK_INFO).str(LINK_INFO_KIND, "simeth").close();
    return s.send(r) && answer_of(s) == 0;
}

void delete_link(route_socket& s, const char* name)
{
    request r(RTM_DELLINK, NLM_F_ACK, header());
    r.str(LINK_ATTR_NAME, name);
    KTEST_EXPECT(s.send(r) && answer_of(s) == 0);
}

net_device* dev_named(const char* name, net_namespace* n = &init_net)
{
    rtnl_lock();
    net_device* d = __dev_get_by_name(n, name);
    rtnl_unlock();
    return d;
}

void link_dump_lists_lo_and_simeth_with_every_attribute()
{
    if (!KTEST_EXPECT(link_type_ready()))
        return;
    route_socket s(7001);
    if (!KTEST_EXPECT(s.so && new_simeth(s, "rtk0")))
        return;
    net_device* dev = dev_named("rtk0");
    net_device* peer = dev ? simeth_of(dev)->peer : nullptr;
    request r(RTM_GETLINK, NLM_F_DUMP, header());
    KTEST_EXPECT(s.send(r));
    static const int every[] = {LINK_ATTR_NAME, LINK_ATTR_TX_QUEUE_LEN, LINK_ATTR_OPER_STATE, LINK_ATTR_LINK_MODE,
                                LINK_ATTR_MTU, LINK_ATTR_MIN_MTU, LINK_ATTR_MAX_MTU, LINK_ATTR_GROUP,
                                LINK_ATTR_PROMISC_COUNT, LINK_ATTR_TX_QUEUES, LINK_ATTR_SEGMENT_COUNT_LIMIT,
                                LINK_ATTR_SEGMENT_SIZE_LIMIT, LINK_ATTR_CARRIER, LINK_ATTR_CARRIER_CHANGE_COUNT,
                                LINK_ATTR_PROTO_DOWN, LINK_ATTR_CARRIER_UP_COUNT, LINK_ATTR_CARRIER_DOWN_COUNT,
                                LINK_ATTR_DEVICE_MAP, LINK_ATTR_COUNTERS64, LINK_ATTR_COUNTERS32, LINK_ATTR_XDP,
                                LINK_ATTR_FAMILY_DATA};
    bool saw_lo = false, saw_dev = false, saw_peer = false, done = false;
    for (int n; (n = s.read()) > 0;)
        each_message(n, [&](nlmsg_header* h) {
            if (h->msg_type == NLMSG_DONE)
                done = true;
            if (h->msg_type != RTM_NEWLINK)
                return;
            auto* ifm = static_cast<rtnl_link_header*>(nlmsg_payload(h));
            for (int a : every)
                KTEST_EXPECT(find_attr(h, a) != nullptr);
            bool is_sim = (dev && ifm->index == dev->ifindex) || (peer && ifm->index == peer->ifindex);
            if (ifm->index == 1) {
                saw_lo = true;
                KTEST_EXPECT(!find_attr(h, LINK_ATTR_LINK));
                KTEST_EXPECT(!find_attr(h, LINK_ATTR_LINK_INFO));
            }
            if (is_sim) {
                (ifm->index == dev->ifindex ? saw_dev : saw_peer) = true;
                const nla_header* addr = find_attr(h, LINK_ATTR_ADDRESS);
                KTEST_EXPECT(addr && nla_payload_len(addr) == 6);
                KTEST_EXPECT(find_attr(h, LINK_ATTR_BROADCAST));
                const nla_header* info = find_attr(h, LINK_ATTR_LINK_INFO);
                const nla_header* kind =
                    info ? nla_find(static_cast<nla_header*>(nla_payload(info)), nla_payload_len(info), LINK_INFO_KIND)
                         : nullptr;
                KTEST_EXPECT(kind && !strcmp(static_cast<const char*>(nla_payload(kind)), "simeth"));
            }
        });
    KTEST_EXPECT(saw_lo && saw_dev && saw_peer && done);
    delete_link(s, "rtk0");
    KTEST_EXPECT(!dev_named("rtk0"));
}

void changes_through_newlink_reach_the_device_and_the_link_group()
{
    if (!KTEST_EXPECT(link_type_ready()))
        return;
    route_socket s(7002);
    route_socket monitor(7003, 1u << (RTGROUP_LINK - 1));
    if (!KTEST_EXPECT(s.so && monitor.so && new_simeth(s, "rtk1")))
        return;
    net_device* dev = dev_named("rtk1");
    if (!KTEST_EXPECT(dev))
        return;
    const int index = dev->ifindex;
    const u8 addr[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    struct row {
        const char* name;
        u32 flags, change;
        int attr;
        u32 value;
        const char* text;
    } rows[] = {
        {"up", IFACE_UP, IFACE_UP, 0, 0, nullptr},
        {"MTU", 0, 0, LINK_ATTR_MTU, 1280, nullptr},
        // A running device keeps its name and address: they change once it is down.
        {"down", 0, IFACE_UP, 0, 0, nullptr},
        {"name", 0, 0, LINK_ATTR_NAME, 0, "rtk1new"},
        {"address", 0, 0, LINK_ATTR_ADDRESS, 0, nullptr},
    };
    while (monitor.read() > 0) {
    }
    for (const row& c : rows) {
        request r(RTM_NEWLINK, NLM_F_ACK, header(index, c.flags, c.change));
        if (c.attr == LINK_ATTR_ADDRESS)
            r.attr(LINK_ATTR_ADDRESS, addr, sizeof(addr));
        else if (c.text)
            r.str(u16(c.attr), c.text);
        else if (c.attr)
            r.word(u16(c.attr), c.value);
        KTEST_EXPECT(s.send(r) && answer_of(s) == 0);
        int heard = 0;
        for (int n; (n = monitor.read()) > 0;)
            each_message(n, [&](nlmsg_header* h) {
                if (h->msg_type == RTM_NEWLINK && static_cast<rtnl_link_header*>(nlmsg_payload(h))->index == index)
                    heard++;
            });
        if (!KTEST_EXPECT(heard > 0))
            printk(KERN_INFO "rtnetlink: the link group did not hear \"%s\"\n", c.name);
    }
    KTEST_EXPECT(!(dev->flags & IFACE_UP));
    KTEST_EXPECT(dev->mtu == 1280);
    KTEST_EXPECT(!strcmp(dev->name, "rtk1new"));
    KTEST_EXPECT(!memcmp(dev->dev_addr, addr, 6));
    delete_link(s, "rtk1new");
}

void namespace_move_keeps_lo_first()
{
    if (!KTEST_EXPECT(link_type_ready()))
        return;
    net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    if (!KTEST_EXPECT(!IS_ERR(other)))
        return;
    int nsid = peernet2id_alloc(&init_net, other, GFP_KERNEL);
    {
        route_socket s(7004);
        route_socket monitor(7005, 1u << (RTGROUP_LINK - 1));
        if (KTEST_EXPECT(s.so && monitor.so && new_simeth(s, "rtk2"))) {
            net_device* dev = dev_named("rtk2");
            int old_index = dev->ifindex;
            while (monitor.read() > 0) {
            }
            request r(RTM_NEWLINK, NLM_F_ACK, header(old_index));
            r.attr(LINK_ATTR_TARGET_NS_ID, &nsid, sizeof(nsid));
            KTEST_EXPECT(s.send(r) && answer_of(s) == 0);
            KTEST_EXPECT(netdev_namespace(dev) == other);
            KTEST_EXPECT(dev_named("rtk2", other) == dev);
            KTEST_EXPECT(other->loopback_dev && other->loopback_dev->ifindex == 1);
            KTEST_EXPECT(init_net.loopback_dev->ifindex == 1);
            bool told = false;
            for (int n; (n = monitor.read()) > 0;)
                each_message(n, [&](nlmsg_header* h) {
                    if (h->msg_type == RTM_DELLINK &&
                        static_cast<rtnl_link_header*>(nlmsg_payload(h))->index == old_index &&
                        find_attr(h, LINK_ATTR_NEW_NS_ID))
                        told = true;
                });
            KTEST_EXPECT(told);
            rtnl_lock();
            KTEST_EXPECT(rtnl_delete_link(dev) == 0);
            rtnl_unlock();
        }
    }
    put_net(other);
    net_ns_barrier();
}

void strict_dump_error_is_exact()
{
    route_socket s(7006);
    if (!KTEST_EXPECT(s.so))
        return;
    int on = 1;
    KTEST_EXPECT(kernel_setsockopt(s.so, NL_SOCKET_LEVEL, NLO_STRICT_GETS, reinterpret_cast<char*>(&on), 4) == 0);
    KTEST_EXPECT(kernel_setsockopt(s.so, NL_SOCKET_LEVEL, NLO_EXTENDED_ACKS, reinterpret_cast<char*>(&on), 4) == 0);
    rtnl_link_header bad = header();
    bad.type = 1;
    request r(RTM_GETLINK, NLM_F_DUMP, bad);
    char text[80] = "";
    KTEST_EXPECT(s.send(r) && answer_of(s, text, sizeof(text)) == -EINVAL);
    KTEST_EXPECT(!strcmp(text, "Invalid values in header for link dump request"));
}

// ---- benchmarks ----

constexpr int ROUNDS = 16;

void link_change_round_trip_cost()
{
    if (!KTEST_EXPECT(link_type_ready()))
        return;
    route_socket s(7101);
    route_socket monitor(7102, 1u << (RTGROUP_LINK - 1));
    if (!KTEST_EXPECT(s.so && monitor.so && new_simeth(s, "rtb0")))
        return;
    net_device* dev = dev_named("rtb0");
    u64 total = 0;
    int ok = 0;
    for (int i = 0; i < ROUNDS; i++) {
        request r(RTM_SETLINK_REQ, NLM_F_ACK, header(dev->ifindex));
        r.word(LINK_ATTR_TX_QUEUE_LEN, 500 + u32(i));
        u64 start = ktime_get_ns();
        bool sent = s.send(r);
        int n = s.read();
        total += ktime_get_ns() - start;
        int err = 1;
        each_message(n, [&](nlmsg_header* h) {
            if (h->msg_type == NLMSG_ERROR)
                memcpy(&err, nlmsg_payload(h), sizeof(err));
        });
        ok += sent && err == 0;
        while (monitor.read() > 0) {
        }
    }
    KTEST_EXPECT(ok == ROUNDS);
    if (ok == ROUNDS)
        printk(KERN_INFO "bench: link-change round trip through a ROUTE socket: %llu instructions\n",
               (unsigned long long)(total / ROUNDS));
    delete_link(s, "rtb0");
}

void link_dump_cost()
{
    if (!KTEST_EXPECT(link_type_ready()))
        return;
    route_socket s(7103);
    if (!KTEST_EXPECT(s.so && new_simeth(s, "rtb1")))
        return;
    u64 total = 0;
    int ok = 0;
    for (int i = 0; i < ROUNDS; i++) {
        request r(RTM_GETLINK, NLM_F_DUMP, header());
        int links = 0;
        bool done = false;
        u64 start = ktime_get_ns();
        bool sent = s.send(r);
        for (int n; !done && (n = s.read()) > 0;)
            each_message(n, [&](nlmsg_header* h) {
                links += h->msg_type == RTM_NEWLINK;
                done |= h->msg_type == NLMSG_DONE;
            });
        total += ktime_get_ns() - start;
        ok += sent && done && links == 3;
    }
    KTEST_EXPECT(ok == ROUNDS);
    if (ok == ROUNDS)
        printk(KERN_INFO "bench: RTM_GETLINK dump of lo and a simeth pair: %llu instructions\n",
               (unsigned long long)(total / ROUNDS));
    delete_link(s, "rtb1");
}

void neighbour_added_on_simeth_is_dumped()
{
    if (!KTEST_EXPECT(link_type_ready()) || !KTEST_EXPECT(!neigh_table_of(NEIGH_DN_TABLE)))
        return;
    static neigh_table tbl;
    tbl = neigh_table{};
    neightable_test::start(&tbl, "ktest_cache");

    route_socket s(7104);
    route_socket monitor(7105, 1u << (RTGROUP_NEIGH - 1));
    if (KTEST_EXPECT(s.so && monitor.so && new_simeth(s, "nbr0"))) {
        net_device* dev = dev_named("nbr0");
        const u8 key[4] = {192, 0, 2, 7};
        const u8 mac[6] = {0x02, 0, 0, 0, 0x07, 0x07};
        nbr_msg ndm{};
        ndm.family = neightable_test::FAMILY;
        ndm.ifindex = dev ? dev->ifindex : 0;
        ndm.state = NUD_PERMANENT;
        request add(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, &ndm, sizeof(ndm));
        add.attr(NBRA_DST, key, 4).attr(NBRA_LLADDR, mac, 6);
        KTEST_EXPECT(s.send(add) && answer_of(s) == 0);

        nbr_msg all{};
        request dump(RTM_QUERYNEIGH, NLM_F_DUMP, &all, sizeof(all));
        int found = 0;
        bool done = false;
        KTEST_EXPECT(s.send(dump));
        for (int n; !done && (n = s.read()) > 0;)
            each_message(n, [&](nlmsg_header* h) {
                done |= h->msg_type == NLMSG_DONE;
                if (h->msg_type != RTM_NEWNEIGH)
                    return;
                const auto* e = static_cast<const nbr_msg*>(nlmsg_payload(h));
                const nla_header* d = nla_find(rtnl_attrs_after(h, sizeof(nbr_msg)), rtnl_attrs_len(h, sizeof(nbr_msg)),
                                               NBRA_DST);
                const nla_header* l = nla_find(rtnl_attrs_after(h, sizeof(nbr_msg)), rtnl_attrs_len(h, sizeof(nbr_msg)),
                                               NBRA_LLADDR);
                found += e->ifindex == ndm.ifindex && e->state == NUD_PERMANENT && d && !nla_memcmp(d, key, 4) && l &&
                         !nla_memcmp(l, mac, 6);
            });
        KTEST_EXPECT(done && found == 1);

        int heard = 0;
        for (int n; (n = monitor.read()) > 0;)
            each_message(n, [&](nlmsg_header* h) { heard += h->msg_type == RTM_NEWNEIGH; });
        KTEST_EXPECT(heard == 1);

        request del(RTM_DELNEIGH, NLM_F_ACK, &ndm, sizeof(ndm));
        del.attr(NBRA_DST, key, 4);
        KTEST_EXPECT(s.send(del) && answer_of(s) == 0);
        request again(RTM_DELNEIGH, NLM_F_ACK, &ndm, sizeof(ndm));
        again.attr(NBRA_DST, key, 4);
        KTEST_EXPECT(s.send(again) && answer_of(s) == -ENOENT);
        delete_link(s, "nbr0");
    }
    neigh_table_clear(neightable_test::SLOT, &tbl);
}

}  // namespace

extern const test_case rtnetlink_cases[] = {
    {"rtnetlink link dump of lo and simeth", link_dump_lists_lo_and_simeth_with_every_attribute},
    {"rtnetlink changes heard by the link group", changes_through_newlink_reach_the_device_and_the_link_group},
    {"rtnetlink namespace move", namespace_move_keeps_lo_first},
    {"rtnetlink strict dump error", strict_dump_error_is_exact},
    {"rtnetlink neighbour on simeth", neighbour_added_on_simeth_is_dumped},
};
extern const unsigned rtnetlink_case_count = ARRAY_SIZE(rtnetlink_cases);

extern const test_case rtnetlink_bench_cases[] = {
    {"rtnetlink link-change round trip", link_change_round_trip_cost},
    {"rtnetlink link dump", link_dump_cost},
};
extern const unsigned rtnetlink_bench_case_count = ARRAY_SIZE(rtnetlink_bench_cases);

}  // namespace varnu::ktest

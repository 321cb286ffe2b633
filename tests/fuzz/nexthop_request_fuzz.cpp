// Nexthop requests and route-info streams as user space sends them. With bit 2 of the first
// byte clear, the rest is one send on a ROUTE socket of the initial namespace (any messages,
// any framing; the nexthop messages reach their handlers). With it set, the rest is split by
// the second byte into a metrics stream and a multipath stream for one route-info request on
// "lo". Whatever the bytes, answers must be well framed, nothing may be read past the input,
// and every object and route info an input made is removed before the next one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>
#include <host_sysfs.h>

#include <net/af_netlink.h>
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/nexthop.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/netlink.h>
#include <uapi/varnu/socket.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/interrupt.h>
#include <varnu/iov_iter.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/net.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/timer.h>

#include "../host/fs_context/file_caches.h"
#include "../../fs/proc/internal.h"
#include "route_socket_fuzz.h"

using namespace varnu;

namespace {

socket* route_sock;

bool start()
{
    // The address code gives "lo" its IPv4 record, which paths on it need.
    if (!route_fuzz::boot() || net_sysctl_start_up() || arp_init() || devinet_start_up() || nexthop_start_up())
        return false;
    net_device* lo = init_net.loopback_dev;
    if (!lo->ip_state)
        return false;
    rtnl_lock();
    int err = dev_open(lo, nullptr);
    rtnl_unlock();
    if (err)
        return false;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, varnu::NL_PROTO_ROUTE, &route_sock))
        return false;
    nl_address a{AF_NETLINK, 0, 4243, 0};
    return kernel_bind(route_sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

void option(int opt, int on)
{
    if (kernel_setsockopt(route_sock, NL_SOCKET_LEVEL, opt, reinterpret_cast<char*>(&on), sizeof(on)))
        abort();
}

void drain()
{
    static std::vector<u8> buf(1 << 18);
    for (;;) {
        msg_header m{};
        kernel_vec v{buf.data(), buf.size()};
        int n = kernel_recvmsg(route_sock, &m, &v, 1, buf.size(), MSG_DONTWAIT);
        if (n < 0)
            return;
        size_t at = 0;
        while (at + sizeof(nlmsg_header) <= size_t(n)) {
            nlmsg_header h;
            memcpy(&h, &buf[at], sizeof(h));
            if (h.msg_len < sizeof(h) || at + h.msg_len > size_t(n))
                abort();
            at += nlmsg_round(h.msg_len);
        }
    }
}

void remove_objects()
{
    rtnl_lock();
    while (rb_node* p = rb_first(&init_net.ipv4.nexthop_tree)) {
        u32 id = rb_entry(p, &nexthop::tree_link)->id;
        rtnl_unlock();
        // Through the delete request, as user space would.
        struct {
            nlmsg_header h;
            nexthop_msg_header nh;
            nla_header a;
            u32 id;
        } del{};
        del.h = {sizeof(del), RTM_DELNEXTHOP, varnu::NLM_F_REQUEST, 1, 0};
        del.a = {8, NEXTHOP_ATTR_ID};
        del.id = id;
        nl_address to{AF_NETLINK, 0, 0, 0};
        msg_header m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        kernel_vec v{&del, sizeof(del)};
        (void)kernel_sendmsg(route_sock, &m, &v, 1, sizeof(del));
        drain();
        rtnl_lock();
        if (nexthop_find_by_id(&init_net, id))
            abort();  // a delete request that did not delete
    }
    rtnl_unlock();
}

void route_info_streams(const u8* data, size_t size)
{
    if (size < 2)
        return;
    size_t split = data[0] % size;
    const u8* rest = data + 1;
    size_t len = size - 1;
    if (split > len)
        split = len;
    std::vector<u8> metrics(rest, rest + split);
    std::vector<u8> mpath(rest + split, rest + len);
    fib_route_config cfg{};
    cfg.type = RTN_UNICAST;
    cfg.table = RT_TABLE_MAIN;
    cfg.info.netns = &init_net;
    if (!metrics.empty()) {
        cfg.metrics = metrics.data();
        cfg.metrics_len = int(metrics.size());
    }
    if (!mpath.empty()) {
        cfg.multipath = mpath.data();
        cfg.multipath_len = int(mpath.size());
    } else {
        cfg.oif = 1;
    }
    nl_ext_ack ack{};
    rtnl_lock();
    fib_info* fi = fib_info_create(&cfg, &ack);
    if (!IS_ERR(fi))
        fib_info_release(fi);
    rtnl_unlock();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = start();
    if (!ready)
        abort();
    if (size < 1 || size > 16384)
        return 0;
    if (data[0] & 4) {
        route_info_streams(data + 1, size - 1);
    } else {
        option(NLO_EXTENDED_ACKS, data[0] & 1);
        std::vector<u8> msg(data + 1, data + size);
        nl_address to{AF_NETLINK, 0, 0, 0};
        msg_header m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        kernel_vec v{msg.data(), msg.size()};
        (void)kernel_sendmsg(route_sock, &m, &v, 1, msg.size());
        drain();
        remove_objects();
    }
    rcu_barrier();
    ctx_test::settle_files();
    return 0;
}

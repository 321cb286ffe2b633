// What the harnesses over routing-netlink requests share: the boot of the host platform up to
// the netlink core (pages, buffers, softirqs, timers, the device model, the initial namespace
// with "lo", sockets, /proc), a bound ROUTE socket of the initial namespace, sending one input
// on it, and reading every answer back while checking that the kernel framed it well.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>
#include <host_sysfs.h>

#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/varnu/netlink.h>
#include <uapi/varnu/socket.h>
#include <varnu/device.h>
#include <varnu/etherdevice.h>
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

namespace route_fuzz {

using namespace varnu;

// Up to and with the netlink core (which starts routing netlink): false on a failed step.
inline bool boot()
{
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    workqueue_host_setup();
    host::pages_boot(host::ARENA_PAGES, true);
    skbuff_caches_init();
    host::skb_caches_reset(true);
    softirq_boot_init();
    local_irq_enable();
    jiffies = 100000;
    timer_wheel_boot_init();
    host_sysfs_setup();
    device_model_init();
    if (!ctx_test::fs_core_ready())
        return false;
    fcntl_cache_init();
    if (net_ns_init() || netdev_core_init() || loopback_register_ops())
        return false;
    net_dev_path_init();
    if (sock_inuse_start() || sock_fs_init())
        return false;
    proc_tree_init();
    return netlink_start_up() == 0;
}

// The setup of an Ethernet device whose transmit drops every frame: a port or a root for the
// requests to configure.
inline void drop_ether_setup(net_device* dev)
{
    static const netdev_driver_ops ops = {
        .start_xmit = [](skbuff* skb, net_device*) {
            kfree_skb(skb);
            return DEV_XMIT_SENT;
        },
    };
    ether_setup(dev);
    dev->ops = &ops;
}

// A ROUTE socket of the initial namespace bound to `port`, or null.
inline socket* open_socket(u32 port)
{
    socket* so = nullptr;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, varnu::NL_PROTO_ROUTE, &so))
        return nullptr;
    nl_address a{AF_NETLINK, 0, port, 0};
    return kernel_bind(so, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? so : nullptr;
}

inline void option(socket* so, int opt, int on)
{
    if (kernel_setsockopt(so, NL_SOCKET_LEVEL, opt, reinterpret_cast<char*>(&on), sizeof(on)))
        abort();
}

// The first byte chooses strict checking (bit 0) and extended acknowledgements (bit 1); the
// rest is sent as one request, in a buffer of exactly its size so that an over-read shows.
inline void send_input(socket* so, const uint8_t* data, size_t size)
{
    option(so, NLO_STRICT_GETS, data[0] & 1);
    option(so, NLO_EXTENDED_ACKS, (data[0] >> 1) & 1);
    std::vector<u8> msg(data + 1, data + size);
    nl_address to{AF_NETLINK, 0, 0, 0};
    msg_header m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_vec v{msg.data(), msg.size()};
    (void)kernel_sendmsg(so, &m, &v, 1, msg.size());
}

// Reads everything queued, checking the framing of each message.
inline void drain(socket* so)
{
    static std::vector<u8> buf(1 << 18);
    for (;;) {
        msg_header m{};
        kernel_vec v{buf.data(), buf.size()};
        int n = kernel_recvmsg(so, &m, &v, 1, buf.size(), MSG_DONTWAIT);
        if (n < 0)
            return;
        size_t at = 0;
        while (at + sizeof(nlmsg_header) <= size_t(n)) {
            nlmsg_header h;
            memcpy(&h, &buf[at], sizeof(h));
            if (h.msg_len < sizeof(h) || at + h.msg_len > size_t(n))
                abort();  // a message the kernel framed wrongly
            if (h.msg_type == varnu::NLMSG_ERROR && h.msg_len < sizeof(h) + sizeof(int) + sizeof(nlmsg_header))
                abort();
            at += nlmsg_round(h.msg_len);
        }
    }
}

}  // namespace route_fuzz

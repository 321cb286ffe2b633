// IPv4 address, netconf and link-information requests as user space sends them: the input is one
// send on a ROUTE socket of the initial namespace (any number of messages, any framing), with
// strict checking and extended acknowledgements chosen by its first byte. Whatever the bytes,
// the kernel must answer with well-framed messages, must not over-read the request, must keep
// every address it holds on its device's list and in the local-address hash alike, and must
// leave "lo" with 127.0.0.1 first. After each input the addresses a request added are deleted
// and the settings blocks are put back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>
#include <host_sysfs.h>

#include <net/af_netlink.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/netlink.h>
#include <uapi/varnu/socket.h>
#include <varnu/device.h>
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

using namespace varnu;

namespace {

socket* route_sock;
ipv4_conf_values saved_all;
ipv4_conf_values saved_dflt;
ipv4_conf_values saved_lo;

bool start()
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
    if (netlink_start_up() || net_sysctl_start_up() || devinet_start_up())
        return false;
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    int err = dev_change_flags(lo, lo->flags | IFACE_UP, nullptr);
    rtnl_unlock();
    if (err || !lo->ip_ptr || !lo->ip_ptr->address_list)
        return false;
    saved_all = *init_net.ipv4.devconf_all;
    saved_dflt = *init_net.ipv4.devconf_dflt;
    saved_lo = lo->ip_ptr->conf;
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

void restore(ipv4_conf_values* c, const ipv4_conf_values& saved)
{
    memcpy(c->values, saved.values, sizeof(c->values));
    c->explicit_set = saved.explicit_set;
}

// Link requests may rename lo or give it an MTU without IPv4: both are put back first (a fresh
// record comes with the MTU). Then every listed address must be hashed and found again; all go,
// and lo is taken down and up again, which gives it 127.0.0.1 back.
void check_and_reset()
{
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    if (std::strcmp(lo->name, "lo") && dev_rename(lo, "lo"))
        abort();
    if (lo->mtu != 65536 && dev_set_mtu(lo, 65536))
        abort();
    in_device* in_dev = lo->ip_ptr;
    if (!in_dev)
        abort();
    for (in_ifaddr* ifa = in_dev->address_list; ifa; ifa = ifa->next)
        if (inet_address_hash_lookup(&init_net, ifa->local) == nullptr)
            abort();  // listed but not hashed
    while (in_dev->address_list)
        inet_address_delete(in_dev, &in_dev->address_list, 1, nullptr, 0);
    if (dev_change_flags(lo, lo->flags & ~IFACE_UP, nullptr) || dev_change_flags(lo, lo->flags | IFACE_UP, nullptr))
        abort();
    if (!in_dev->address_list || in_dev->address_list->local != cpu_to_be32(0x7F000001) || in_dev->address_list->next)
        abort();
    restore(init_net.ipv4.devconf_all, saved_all);
    restore(init_net.ipv4.devconf_dflt, saved_dflt);
    restore(&in_dev->conf, saved_lo);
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
    option(NLO_STRICT_GETS, data[0] & 1);
    option(NLO_EXTENDED_ACKS, (data[0] >> 1) & 1);
    std::vector<u8> msg(data + 1, data + size);
    nl_address to{AF_NETLINK, 0, 0, 0};
    msg_header m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_vec v{msg.data(), msg.size()};
    (void)kernel_sendmsg(route_sock, &m, &v, 1, msg.size());
    drain();
    workqueue_host_run_pending();
    check_and_reset();
    ctx_test::settle_files();
    return 0;
}

// IPv4 address, netconf and link-information requests as user space sends them: the input is one
// send on a ROUTE socket of the initial namespace (any number of messages, any framing), with
// strict checking and extended acknowledgements chosen by its first byte. Whatever the bytes,
// the kernel must answer with well-framed messages, must not over-read the request, must keep
// every address it holds on its device's list and in the local-address hash alike, and must
// leave "lo" with 127.0.0.1 first. After each input the addresses a request added are deleted
// and the settings blocks are put back.
#include "route_socket_fuzz.h"

#include <net/inetdevice.h>
#include <net/net_sysctl.h>

using namespace varnu;

namespace {

socket* route_sock;
ipv4_conf_values saved_all;
ipv4_conf_values saved_dflt;
ipv4_conf_values saved_lo;

bool start()
{
    if (!route_fuzz::boot() || net_sysctl_start_up() || devinet_start_up())
        return false;
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    int err = dev_change_flags(lo, lo->flags | IFACE_UP, nullptr);
    rtnl_unlock();
    if (err || !lo->ip_state || !lo->ip_state->address_list)
        return false;
    saved_all = *init_net.ipv4.conf_all;
    saved_dflt = *init_net.ipv4.conf_default;
    saved_lo = lo->ip_state->conf;
    route_sock = route_fuzz::open_socket(4243);
    return route_sock != nullptr;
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
    in_device* in_dev = lo->ip_state;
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
    restore(init_net.ipv4.conf_all, saved_all);
    restore(init_net.ipv4.conf_default, saved_dflt);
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
    route_fuzz::send_input(route_sock, data, size);
    route_fuzz::drain(route_sock);
    workqueue_host_run_pending();
    check_and_reset();
    ctx_test::settle_files();
    return 0;
}

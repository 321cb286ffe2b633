// The calls the address code makes into its neighbours: ARP's parameters and announcements,
// the forwarding table's routes of an address and the route generation, IGMP's device actions
// and the autojoin of addresses flagged for it (through the namespace's IGMP socket).
#include "devinet_internal.h"

#include <net/arp.h>
#include <net/igmp.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/route.h>
#include <uapi/varnu/if_arp.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>

namespace varnu {

namespace {

// ARP's start-up made the table (its parameters' list is linked). IPv4's start-up brings ARP up
// first; a host test of the address code alone runs without it.
bool arp_table_ready() { return arp_tbl.params_list.next != nullptr; }

}  // namespace

int devinet_arp_parameters_alloc(in_device* in_dev)
{
    in_dev->arp_parameters = nullptr;
    if (!arp_table_ready())
        return 0;
    in_dev->arp_parameters = neigh_parms_alloc(in_dev->device, &arp_tbl);
    return in_dev->arp_parameters ? 0 : -ENOMEM;
}

void devinet_arp_parameters_release(in_device* in_dev)
{
    if (in_dev->arp_parameters)
        neigh_parms_release(&arp_tbl, in_dev->arp_parameters);
    in_dev->arp_parameters = nullptr;
}

void devinet_arp_device_down(net_device* dev)
{
    if (arp_table_ready())
        arp_device_down(dev);
}

// A gratuitous request for the address: who-has it, from it.
void devinet_arp_announce(net_device* dev, u32 addr)
{
    if (arp_table_ready())
        arp_send(ARP_OP_REQUEST, ARP_ETHERTYPE, addr, dev, addr, nullptr, dev->dev_addr, nullptr);
}

void devinet_fib_add_ifaddr(in_ifaddr* ifa) { fib_add_ifaddr(ifa); }

void devinet_fib_del_ifaddr(in_ifaddr* ifa, in_ifaddr* iprim) { fib_del_ifaddr(ifa, iprim); }

void devinet_fib_prefix_metric_change(in_ifaddr* ifa, u32 metric) { fib_prefix_metric_change(ifa, metric); }

// The device of the local route to an address, or null when the address is not local.
net_device* devinet_local_route_device(net_namespace* n, u32 addr)
{
    fib_table* local = fib_table_by_id(n, RT_TABLE_LOCAL);
    if (!local)
        return nullptr;
    ipv4_flow fl4 = {};
    fl4.daddr = addr;
    fib_result res = {};
    if (fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) || res.type != RTN_LOCAL || !res.nhc)
        return nullptr;
    return res.nhc->dev;
}

void devinet_flush_routes(net_namespace* n) { ipv4_bump_route_generation(n); }

void devinet_mc_device_init(in_device* in_dev) { ipv4_mc_device_init(in_dev); }
void devinet_mc_device_up(in_device* in_dev) { ipv4_mc_device_up(in_dev); }
void devinet_mc_device_down(in_device* in_dev) { ipv4_mc_device_down(in_dev); }
void devinet_mc_device_unmap(in_device* in_dev) { ipv4_mc_device_unmap(in_dev); }
void devinet_mc_device_remap(in_device* in_dev) { ipv4_mc_device_remap(in_dev); }
void devinet_mc_device_destroy(in_device* in_dev) { ipv4_mc_device_destroy(in_dev); }

int devinet_mc_group_change(net_namespace* n, bool join, u32 group, int ifindex)
{
    sock* sk = n->ipv4.mc_autojoin_sk;
    if (!sk)
        return -EOPNOTSUPP;  // IGMP has not started in this namespace
    ipv4_mc_request req = {group, 0, ifindex};
    lock_sock(sk);
    int err = join ? ip_mc_join_group(sk, &req) : ip_mc_leave_group(sk, &req);
    release_sock(sk);
    return err;
}

}  // namespace varnu

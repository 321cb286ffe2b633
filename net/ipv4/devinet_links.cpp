// The calls the address code makes into its neighbours: ARP's parameters and announcements,
// the forwarding table's routes of an address, the route cache and IGMP. Each is one place
// so that the address code reads the same whichever of them is built.
//
// ARP's calls go to its table once it is set up (before it, as on a host that does not start
// ARP, a device record has no ARP parameters and sends no gratuitous ARP).
//
// Not built in this tree yet: the forwarding table's per-address route calls (its address
// notifier listener does the work on events), the route generation, and IGMP (no device groups;
// an autojoin address is refused with -EOPNOTSUPP).
#include "devinet_internal.h"

#include <net/arp.h>
#include <net/neighbour.h>
#include <varnu/errno.h>

namespace varnu {

namespace {

// ARP's start-up made the table (its parameters' list is linked).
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

// A gratuitous request: the address as sender and target, to the broadcast address.
void devinet_arp_announce(net_device* dev, u32 local)
{
    if (arp_table_ready())
        arp_send(ARP_OP_REQUEST, ARP_ETHERTYPE, local, dev, local, nullptr, dev->dev_addr, nullptr);
}

void devinet_fib_add_ifaddr(in_ifaddr*) {}

void devinet_fib_del_ifaddr(in_ifaddr*, in_ifaddr*) {}

void devinet_fib_prefix_metric_change(in_ifaddr*, u32) {}

net_device* devinet_local_route_device(net_namespace*, u32) { return nullptr; }

void devinet_flush_routes(net_namespace*) {}

void devinet_mc_device_init(in_device*) {}
void devinet_mc_device_up(in_device*) {}
void devinet_mc_device_down(in_device*) {}
void devinet_mc_device_unmap(in_device*) {}
void devinet_mc_device_remap(in_device*) {}
void devinet_mc_device_destroy(in_device*) {}

int devinet_mc_group_change(net_namespace*, bool, u32, int) { return -EOPNOTSUPP; }

}  // namespace varnu

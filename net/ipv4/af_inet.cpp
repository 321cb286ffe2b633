// IPv4's start-up: the parts come up in one fixed order, each needing what came before it.
// ARP's table comes first, since every device record the address code attaches takes its ARP
// parameters from it; the route cache and the address code before the forwarding table, whose
// notifiers listen to addresses; the peers before ICMP, which rations with them; the packet
// handler last, once everything a received packet reaches is there.
#include <net/arp.h>
#include <net/fib_requests.h>
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/ip_offload.h>
#include <net/ip_tunnels.h>
#include <net/route.h>
#include <varnu/init.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

void start_or_panic(int err, const char* what)
{
    if (err)
        panic("IPv4: %s failed to start (%d)\n", what, err);
}

int inet_init()
{
    start_or_panic(arp_init(), "ARP");
    start_or_panic(inet_peers_start_up(), "the inet peers");
    start_or_panic(ipv4_route_start_up(), "the route cache");
    start_or_panic(devinet_start_up(), "the address code");
    start_or_panic(fib_start_up(), "the forwarding table");
    start_or_panic(fib_requests_register(), "the route requests");
    if (icmp_start_up())
        panic("Failed to create the ICMP control socket.\n");
    ip_receive_init();
    ip_tunnel_core_init();
    // Right after IPv4 proper: the offloads.
    ipv4_offload_init();
    return 0;
}

}  // namespace

fs_initcall(inet_init);

}  // namespace varnu

// ICMP receive over messages a peer sent to this host. The first input byte says how many of
// the message's bytes sit in the head (the rest in a chain member), whether the packet came by
// a broadcast route, and which namespace settings are on; the ICMP message follows (what the
// IPv4 receive path hands on: data at the ICMP header, after a fixed IPv4 header this harness
// puts in front). Whatever the bytes, the handler must not read outside the buffer, must
// consume the packet, and must count the message exactly once.
#include <cstdint>
#include <cstdlib>

#include "ipv4_receive_fuzz_common.h"

using namespace varnu;

namespace {

fuzz_ipv4_host here;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    static bool ready = fuzz_ipv4_host_init(here);
    if (!ready)
        abort();
    u8 control = data[0];
    data++, size--;
    here.local_route.route_flags = ROUTE_F_LOCAL | ((control & 0x40) ? ROUTE_F_BROADCAST : 0);
    init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = !(control & 0x20);
    init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses = !(control & 0x10);
    init_net.ipv4.sysctl_ip_no_pmtu_disc = control & 0x3;

    u8 packet[20 + 2048];
    size_t total = fuzz_ipv4_packet(packet, 1, data, size);
    skbuff* skb = fuzz_ipv4_delivered(here, packet, total, (control >> 2) & 0x3, PKT_HOST);
    if (!skb)
        return 0;

    u64 before = init_net.ipv4.icmp_stats->in_msgs;
    int ret = icmp_receive(skb);
    if ((ret != 0 && ret != 1) || init_net.ipv4.icmp_stats->in_msgs != before + 1)
        abort();
    if (atomic_read(&here.local_route.dst.refcnt) != 1)
        abort();
    return 0;
}

// What the ARP files share: the effective per-device settings and the reply.
#pragma once

#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <varnu/netdevice.h>

namespace varnu {

// A device's value combined with the namespace-wide ("all") one, by each setting's rule.
inline int arp_conf_all(const in_device* in_dev, int which)
{
    return ipv4_conf_get(netdev_namespace(in_dev->device)->ipv4.conf_all, which);
}
// arp_ignore, arp_announce: the larger value.
inline int arp_conf_max(const in_device* in_dev, int which)
{
    int all = arp_conf_all(in_dev, which);
    int dev = in_dev_conf(in_dev, which);
    return all > dev ? all : dev;
}
// The on/off settings: on when either is.
inline bool arp_conf_either(const in_device* in_dev, int which)
{
    return arp_conf_all(in_dev, which) != 0 || in_dev_conf(in_dev, which) != 0;
}

// True when the effective arp_ignore level says not to answer a request from `sip` for `tip`.
bool arp_should_ignore(in_device* in_dev, u32 sip, u32 tip);

// The state's bits as the ioctl record and /proc/net/arp show them.
inline int arp_state_flags(u8 state)
{
    if (state & NUD_PERMANENT)
        return ARP_ENTRY_PERMANENT | ARP_ENTRY_COMPLETE;
    return (state & NUD_USABLE) ? ARP_ENTRY_COMPLETE : 0;
}

// The three ioctls after the request's checks, under RTNL (`dev` may be null for set and
// delete).
[[nodiscard]] int arp_ioctl_set(net_namespace* net, arp_ioctl_record* r, net_device* dev);
[[nodiscard]] int arp_ioctl_delete(net_namespace* net, arp_ioctl_record* r, net_device* dev);
[[nodiscard]] int arp_ioctl_get(arp_ioctl_record* r, net_device* dev);

// /proc/net/arp's walk and lines.
struct seq_file;
void* arp_seq_begin(seq_file* m, s64* pos);
int arp_seq_show_entry(seq_file* m, void* v);

}  // namespace varnu

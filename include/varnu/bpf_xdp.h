// The redirect targets of XDP: device maps (types 14 and 25) and the CPU map (type 16),
// kernel/bpf/devmap.cpp and kernel/bpf/cpumap.cpp. The redirect code looks a target up by
// key and queues the packet; the queues are sent when the receive poll ends (flush) or when
// a batch is full. Everything here runs under RCU in the packet path.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct bpf_map;
struct bpf_prog;
struct bpf_dtab_netdev;
struct bpf_cpu_map_entry;
struct net_device;
struct skbuff;
struct xdp_buff;

// Frames a device bulk queue and a CPU bulk queue hold before they are sent.
constexpr unsigned DEV_MAP_BULK_SIZE = 16;
constexpr unsigned CPU_MAP_BULK_SIZE = 8;
// The transmit flag that asks the driver to push its ring out now.
constexpr u32 XDP_XMIT_FLUSH = 1;

// The entry at `key`, or null (out of range or empty).
[[nodiscard]] bpf_dtab_netdev* dev_map_lookup_entry(bpf_map* map, u32 key);
[[nodiscard]] bpf_dtab_netdev* dev_map_hash_lookup_entry(bpf_map* map, u32 key);
[[nodiscard]] bpf_cpu_map_entry* cpu_map_lookup_entry(bpf_map* map, u32 key);
// The entry's target device.
[[nodiscard]] net_device* dev_map_entry_dev(const bpf_dtab_netdev* entry);

// Queues the buffer for the entry's device: 0, -EOPNOTSUPP (the driver cannot transmit
// XDP frames), -ENETDOWN, -EMSGSIZE (longer than MTU + link header + 4), -EOVERFLOW (the
// headroom cannot hold the frame record).
[[nodiscard]] int dev_map_enqueue_frame(bpf_dtab_netdev* dst, xdp_buff* xdp, net_device* dev_rx);
// Generic XDP: -ENETDOWN or -EMSGSIZE as above, else the buffer is sent on the target; 0.
[[nodiscard]] int dev_map_redirect_skb(bpf_dtab_netdev* dst, skbuff* skb, bpf_prog* prog);
// Queues the buffer for the entry's CPU: 0 or -EOVERFLOW.
[[nodiscard]] int cpu_map_enqueue_frame(bpf_cpu_map_entry* rcpu, xdp_buff* xdp, net_device* dev_rx);
// The end of a receive poll: every queue this CPU filled for the map goes out.
void dev_map_flush_queues(bpf_map* map);
void cpu_map_flush_queues(bpf_map* map);

// Start-up: the device notifier that takes unregistered devices out of every device map.
int dev_map_init();

}  // namespace varnu

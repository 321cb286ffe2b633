// simeth, the test wire: two Ethernet devices joined back to back. What one end transmits
// lands on the peer's receive queue and the peer's NAPI context polls it through GRO into the
// receive path, as a real port's interrupt and poll would. Knobs on each end shape the wire
// (carrier, loss, duplication, reordering, delay, MTU) and the device's offloads (partial
// checksum, TSO, scatter-gather), so that the core's software fall-backs run when an offload
// is off. Test builds only: the host tests and the test image.
#pragma once

#include <varnu/napi.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/timer.h>

#include "simeth_ethtool.h"

namespace varnu {

struct dentry;
struct net_namespace;

// What each end's wire does to the frames it sends. Counts are exact, never random, so that a
// case knows which frame a knob hits.
struct simeth_knobs {
    u32 drop_every;  // drop every n-th transmitted frame (0: none)
    u32 dup_every;   // deliver every n-th frame twice (0: none)
    bool reorder;    // swap each pair of frames on the wire
    u32 delay;       // jiffies a frame spends on the wire (0: none)
    bool stall;      // the driver stops its queue and never wakes it (a hung transmitter)
    u32 info_pad;    // bytes of type data this end's link messages carry (inflates them)
};

struct simeth_stats {
    u32 tx_frames;  // taken by the driver
    u32 wire_drops;
    u32 rx_frames;  // handed to GRO by the poll
    u32 polls;
    u32 max_poll_work;
    u32 tx_timeouts;  // the transmit watchdog's calls
};

struct simeth_priv {
    net_device* dev;
    net_device* peer;
    napi_context napi;
    alignas(8) skb_list rx_queue;  // delivered by the peer, waiting for this end's poll
    alignas(8) skb_list wire;      // sent by this end, delayed on the wire
    skbuff* held;       // the first of a pair being reordered
    wheel_timer wire_timer;
    simeth_knobs knobs;
    simeth_stats stats;
    int weight;
    dentry* knobs_dir;  // debugfs "simeth/N-NAME" of a registered end
    simeth_ethtool_state ethtool;  // device settings (simeth_ethtool.cpp)
    void* dl_port;  // the end's devlink port, when an instance has one (simeth_devlink.cpp)
    // A test's own wire: when set, it takes every frame this end transmits (after the driver
    // scrubbed it, before the knobs) and hands it on with simeth_wire_deliver when it chooses.
    void (*wire_tap)(net_device* dev, skbuff* skb);
};

struct simeth_pair {
    net_device* a;
    net_device* b;
};

// Makes two prepared device records (a private area of simeth_priv each) the two ends of a
// wire: driver operations, features, addresses, NAPI contexts. Not registered: the host tests
// drive such a pair directly.
void simeth_attach(net_device* a, net_device* b, int weight);
// Creates and registers a pair ("sim%d" names), each end in the namespace given (null: the
// initial one), both up with carrier; NAPI weight `weight`. Each end's knobs and counters are
// also files of debugfs "simeth/N-NAME", N a serial number (drop_every, dup_every, reorder,
// delay, stall; tx_frames, rx_frames, wire_drops read-only), for cases driven from user space.
[[nodiscard]] int simeth_create(simeth_pair* pair, net_namespace* na, net_namespace* nb, int weight);
void simeth_destroy(simeth_pair* pair);
simeth_priv* simeth_of(net_device* dev);
void simeth_set_carrier(net_device* dev, bool on);
// Offloads: partial checksum (the generic checksum feature), TSO (v4 and v6), scatter-gather.
void simeth_set_offloads(net_device* dev, bool csum, bool tso, bool sg);
[[nodiscard]] int simeth_set_mtu(net_device* dev, unsigned mtu);
// Releases what the wire holds now (a delayed or held-for-reordering frame).
void simeth_flush_wire(net_device* dev);
// Puts `skb` on the peer's receive queue as if `dev` had just sent it, and schedules the
// peer's poll (a wire tap's delivery).
void simeth_wire_deliver(net_device* dev, skbuff* skb);

// The link type "simeth": RTM_NEWLINK with that kind creates a pair, the requested device and
// its peer (named "sim%d", in the same namespace), both registered, the peer up; deleting
// either end deletes both. Type data attribute 1 (a 32-bit count) sets the first end's
// info_pad knob (at most 65000), which its link messages then carry as type data attribute 2.
[[nodiscard]] int simeth_link_register();
void simeth_link_unregister();
constexpr int SIMETH_INFO_PAD = 1;
constexpr int SIMETH_INFO_FILL = 2;

}  // namespace varnu

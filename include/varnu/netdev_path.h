// The device core's data path: the packet-type and offload registries, the per-CPU softnet
// state, receive (backlog, the receive core, receive handlers) and transmit (queue selection,
// validation, software segmentation and checksumming, the hand-off to the driver, the
// transmit softirq).
//
// Handler and offload lists are walked under RCU by the data path and changed under the
// registry's lock; the softnet queues are changed with interrupts off (one CPU).
#pragma once

#include <varnu/byteorder.h>
#include <varnu/compiler.h>
#include <varnu/if_ether.h>
#include <varnu/jump_label.h>
#include <varnu/list.h>
#include <varnu/napi.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct net_device;
struct netdev_tx_queue;
struct Qdisc;
struct sock;

// EtherTypes beside those of if_ether.h (host order); ETH_TYPE_ALL names a tap.
constexpr u16 ETH_TYPE_ALL = 0x0003;
constexpr u16 ETH_TYPE_MPLS_UC = 0x8847;
constexpr u16 ETH_TYPE_MPLS_MC = 0x8848;
constexpr u16 ETH_TYPE_FCOE = 0x8906;

// The packet type of a looped-back frame (beside the buffer's PKT_* values).
constexpr unsigned PKT_LOOPBACK = 5;

// The traffic-control flags of a buffer (skb_header_block::tc_flags).
constexpr u8 SKB_TC_AT_INGRESS = 0x8;     // being classified at ingress
constexpr u8 SKB_TC_SKIP_CLASSIFY = 0x4;  // reinjected: the taps and ingress hooks saw it
constexpr u8 SKB_TC_REDIRECTED = 0x2;     // redirected by a classifier action
constexpr u8 SKB_TC_FROM_INGRESS = 0x1;   // the redirect came from ingress

// Receive results.
constexpr int NET_RX_SUCCESS = 0;
constexpr int NET_RX_DROP = 1;
// Transmit results.
constexpr int NET_XMIT_SUCCESS = 0;
constexpr int NET_XMIT_DROP = 1;
constexpr int NET_XMIT_CN = 2;
// A driver or qdisc result that says the buffer is gone (sent, queued or dropped).
constexpr bool dev_xmit_complete(int rc) { return rc < 0x0f; }

// Receive-handler results.
enum rx_handler_result : int {
    RX_HANDLER_CONSUMED = 0,
    RX_HANDLER_ANOTHER = 1,
    RX_HANDLER_EXACT = 2,
    RX_HANDLER_PASS = 3,
};
using rx_handler_func = int (*)(skbuff** pskb);

struct packet_handler {
    u16 type;  // network order; ETH_TYPE_ALL (in network order) for a tap
    bool ignore_outgoing;
    net_device* dev;
    int (*func)(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
    void (*list_func)(list_head* skbs, packet_handler* pt, net_device* orig_dev);
    bool (*id_match)(packet_handler* pt, sock* sk);
    net_namespace* owner_namespace;
    void* owner_socket;
    list_head list;
};

struct protocol_offload {
    u16 type;  // network order
    u16 priority;
    skbuff* (*gso_segment)(skbuff* skb, u64 features);
    skbuff* (*gro_receive)(list_head* held, skbuff* skb);
    int (*gro_complete)(skbuff* skb, int nhoff);
    list_head list;
};

void dev_add_pack(packet_handler* pt);
void __dev_remove_pack(packet_handler* pt);
void dev_remove_pack(packet_handler* pt);
void dev_add_offload(protocol_offload* po);
void dev_remove_offload(protocol_offload* po);
protocol_offload* gro_find_receive_by_type(u16 type);
protocol_offload* gro_find_complete_by_type(u16 type);
// The first offload of `type` (network order) with a segmentation callback.
protocol_offload* gso_find_segment_by_type(u16 type);
void synchronize_net();
// The lists themselves, for the receive core.
extern list_head ptype_all;
extern list_head ptype_base[16];
// A tap (a handler of every protocol) watches the frames `dev` sends.
inline bool dev_nit_active(net_device* dev) { return !list_empty(&ptype_all) || !list_empty(&dev->all_taps); }
inline list_head* ptype_head_of(u16 type_be) { return &ptype_base[be16_to_cpu(type_be) & 15]; }

struct softnet_data {
    list_head napi_poll_list;
    alignas(8) skb_list backlog_drain_queue;  // queue heads link like buffers: their alignment
    u32 processed;
    u32 squeeze_count;
    Qdisc* qdisc_run_list;
    Qdisc** qdisc_run_tail;
    skbuff* irq_free_list;
    u16 xmit_depth;
    u8 xmit_batch_more;
    u32 dropped;
    alignas(8) skb_list backlog_input_queue;
    napi_context backlog;
};
extern softnet_data softnet;

// Settings (sysctls of the core).
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;
extern int dev_weight_rx_bias;
extern int dev_weight;
extern int dev_weight_tx_bias;
// Derived: dev_weight times the receive bias (the backlog's quota) and times the transmit
// bias (one queue run's quota).
extern int rx_backlog_weight;
extern int tx_queue_weight;
extern int sysctl_max_skb_frags;
extern int tstamp_allow_data;
// The "high_order_alloc_disable" setting: page fragments come one page at a time.
extern static_key net_high_order_alloc_disable_key;

// Receive.
int netif_rx(skbuff* skb);
int netif_rx_ni(skbuff* skb);
int netif_receive_skb(skbuff* skb);
int netif_receive_skb_core(skbuff* skb);
void netif_receive_skb_list(list_head* skbs);
int dev_forward_skb(net_device* dev, skbuff* skb);
int __dev_forward_skb(net_device* dev, skbuff* skb);
bool is_skb_forwardable(const net_device* dev, const skbuff* skb);
[[nodiscard]] int netdev_rx_handler_register(net_device* dev, rx_handler_func handler, void* data);
void netdev_rx_handler_unregister(net_device* dev);
bool netdev_is_rx_handler_busy(net_device* dev);
void netdev_rx_csum_fault(net_device* dev, skbuff* skb);
void net_enable_timestamp();
void net_disable_timestamp();
void net_inc_ingress_queue();
void net_dec_ingress_queue();
void net_inc_egress_queue();
void net_dec_egress_queue();
// Drops the backlog's buffers of devices being unregistered.
void flush_backlog_of_unregistering();
// Buffers on the receive path link into lists through their next/prev pair.
inline list_head* skb_list_link(skbuff* skb) { return reinterpret_cast<list_head*>(skb); }
inline skbuff* skb_of_list_link(list_head* l) { return reinterpret_cast<skbuff*>(l); }

// Transmit.
int dev_queue_xmit(skbuff* skb);
int dev_queue_xmit_accel(skbuff* skb, net_device* sb_dev);
// dev_queue_xmit for a caller that has disabled bottom halves already (the IPv4 neighbour
// output, inside its lookup's section): the same transmission without a second disable.
int dev_queue_xmit_bh_off(skbuff* skb);
int dev_direct_xmit(skbuff* skb, u16 queue_id);
skbuff* dev_xmit_to_driver(skbuff* first, net_device* dev, netdev_tx_queue* txq, int* ret);
// Makes a list of buffers fit `dev`: tags written into frames, segments cut, buffers made
// linear and checksums completed as its features need. The list to send, possibly empty.
skbuff* validate_xmit_list(skbuff* skb, net_device* dev, bool* again);
// A lone linear buffer with a pending checksum: as validate_xmit_list, quicker when the
// device sums it.
skbuff* validate_xmit_partial(skbuff* skb, net_device* dev, bool* again);
// A buffer that needs nothing but its tag written into the frame; null when it was dropped.
skbuff* validate_xmit_tag_into_frame(skbuff* skb, net_device* dev);
__always_inline skbuff* validate_xmit_skb_list(skbuff* skb, net_device* dev, bool* again)
{
    // The common buffer: alone, linear, with nothing to segment or checksum. Its features
    // decide nothing then but where its tag goes, and a buffer's tag-insertion features are
    // never more than the device's own.
    if (skb->next || skb_is_nonlinear(skb) || skb_is_gso(skb))
        return validate_xmit_list(skb, dev, again);
    if (skb->hdr.ip_summed == CSUM_PARTIAL)
        return validate_xmit_partial(skb, dev, again);
    skb->prev = nullptr;
    if (!skb->hdr.vlan_tagged)
        return skb;
    if (dev->features & (DEV_FEAT_HW_VLAN_CTAG_TX | DEV_FEAT_HW_VLAN_STAG_TX))
        return validate_xmit_list(skb, dev, again);
    return validate_xmit_tag_into_frame(skb, dev);
}
u64 netif_skb_features(skbuff* skb);
// The same for a buffer on its way out of `dev` (the queueing layer's validation).
u64 skb_features_on(skbuff* skb, net_device* dev);
u16 netdev_pick_tx(net_device* dev, skbuff* skb, net_device* sb_dev);
netdev_tx_queue* netdev_select_tx_queue(net_device* dev, skbuff* skb, net_device* sb_dev);
u16 dev_pick_tx_zero(net_device* dev, skbuff* skb, net_device* sb_dev);
u16 dev_pick_tx_cpu_id(net_device* dev, skbuff* skb, net_device* sb_dev);
u64 passthru_features_check(skbuff* skb, net_device* dev, u64 features);
void dev_queue_xmit_nit(skbuff* skb, net_device* dev);
[[nodiscard]] int skb_checksum_help(skbuff* skb);
[[nodiscard]] int skb_csum_hwoffload_help(skbuff* skb, u64 features);
[[nodiscard]] int skb_crc32c_checksum_help(skbuff* skb);
[[nodiscard]] skbuff* skb_mac_gso_segment(skbuff* skb, u64 features);
[[nodiscard]] skbuff* __skb_gso_segment(skbuff* skb, u64 features, bool tx_path);
// Sends each buffer of a segment list (what __skb_gso_segment gives) on its own through
// `send`: every segment goes, whatever became of those before it; the first error is the answer.
template <typename Send>
int skb_segments_send_each(skbuff* segs, Send send)
{
    int ret = 0;
    while (segs) {
        skbuff* next = segs->next;
        segs->next = nullptr;
        int err = send(segs);
        if (err && !ret)
            ret = err;
        segs = next;
    }
    return ret;
}
// The network protocol (network order) under VLAN tags, and the offset where it starts.
u16 skb_protocol_below_vlan(skbuff* skb, int* depth);
// The same in host order, looking past the link header as skb_segment needs.
u16 skb_network_protocol(skbuff* skb, int* depth);
int dev_loopback_xmit(net_namespace* n, sock* sk, skbuff* skb);
void __netif_schedule(Qdisc* q);
void netif_schedule_queue(netdev_tx_queue* txq);
void netif_tx_wake_queue(netdev_tx_queue* txq);
void netif_tx_stop_all_queues(net_device* dev);
void netif_device_detach(net_device* dev);
void netif_device_attach(net_device* dev);
enum class skb_free_reason : int { consumed = 0, dropped = 1 };
void __dev_kfree_skb_irq(skbuff* skb, skb_free_reason reason);
void __dev_kfree_skb_any(skbuff* skb, skb_free_reason reason);
void dev_consume_skb_any(skbuff* skb);
inline void dev_kfree_skb_any(skbuff* skb) { __dev_kfree_skb_any(skb, skb_free_reason::dropped); }
inline void dev_kfree_skb_irq(skbuff* skb) { __dev_kfree_skb_irq(skb, skb_free_reason::dropped); }
// The transmit softirq's handler.
void net_tx_action();
[[nodiscard]] int netif_set_real_num_tx_queues(net_device* dev, unsigned n);
[[nodiscard]] int netif_set_real_num_rx_queues(net_device* dev, unsigned n);
[[nodiscard]] int netdev_set_num_tc(net_device* dev, u8 num_tc);
void netdev_reset_tc(net_device* dev);
[[nodiscard]] int netdev_set_tc_queue(net_device* dev, u8 tc, u16 count, u16 offset);
[[nodiscard]] int netdev_bind_sb_channel_queue(net_device* dev, net_device* sb_dev, u8 tc, u16 count, u16 offset);
void netdev_unbind_sb_channel(net_device* dev, net_device* sb_dev);
[[nodiscard]] int netdev_set_sb_channel(net_device* dev, u16 channel);
int netdev_txq_to_tc(net_device* dev, unsigned txq);
int netif_get_num_default_rss_queues();

// Start-up of the data path: softnet state and both softirqs.
void net_dev_path_init();

}  // namespace varnu

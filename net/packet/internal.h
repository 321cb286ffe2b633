// Packet sockets' private records: the socket, its rings and fanout groups, and the calls the
// three files (af_packet.cpp, rings.cpp, fanout.cpp) make of each other.
#pragma once

#include <net/sock.h>
#include <uapi/varnu/if_packet.h>
#include <varnu/completion.h>
#include <varnu/mutex.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/timer.h>

namespace varnu {

struct bpf_prog;
struct pkt_fanout;

// Version-2 receive ring: blocks of variable-length frames.
struct pkt_block_core {
    u8** block_list;
    u32 block_features;
    u16 block_hdrlen;
    u8 ring_frozen;
    u8 timer_stopping;
    u16 active_block;
    u16 priv_size;
    u16 last_active_block;
    u8* block_start;
    u8* block_end;
    u32 block_size;
    u32 max_frame_len;
    u32 block_count;
    u64 next_seq;
    u8* last_packet;
    u8* next_offset;
    skbuff* current_buffer;
    atomic_t fills_in_progress;
    u16 retire_ms;
    int version;
    unsigned long retire_jiffies;
    wheel_timer retire_timer;
};

struct pkt_ring {
    u8** block_vec;  // null: no ring
    u32 ring_head;
    u32 frames_per_block;
    u32 frame_size;
    u32 frame_max;
    u32 block_order;
    u32 block_pages;
    u32 block_count;
    unsigned* tx_pending;
    unsigned long* owner_map;  // versions 0 and 1, receive ring
    pkt_block_core block_core;  // version 2, receive ring
};

struct pkt_rx_stats {
    u32 packets;
    u32 unused_drops;
    u32 freezes;
};

struct pkt_rollover {
    int sock;  // the member to try first
    atomic_t num;
    atomic_t num_huge;
    atomic_t num_failed;
    u32 history[8];
};

struct packet_membership {
    packet_membership* next;
    int ifindex;
    int count;
    u16 type;
    u16 alen;
    u8 addr[MAX_ADDR_LEN_DEV];
};

struct pkt_sock {
    sock sk;
    pkt_fanout* fanout_group;
    pkt_rx_stats rx_stats;
    pkt_ring rx_ring;
    pkt_ring tx_ring;
    int copy_thresh;
    mutex pg_vec_lock;
    u32 hooked;
    u32 want_auxdata : 1;
    u32 want_origdev : 1;
    u32 vnet_hdr : 1;
    u32 tx_loss : 1;
    u32 tx_has_off : 1;
    u32 rx_pressure;
    s32 bound_ifindex;
    u16 bound_proto;  // network order
    pkt_rollover* rollover_state;
    packet_membership* memberships;
    atomic_t map_count;
    u32 ring_version;
    u32 frame_hdrlen;
    u32 frame_reserve;
    u32 ts_source;
    completion tx_done;
    net_device* cached_dev;
    int (*xmit)(skbuff* skb);
    packet_handler sock_hook;
    atomic_t drops;
    u32 rx_type_mask;
    // Not in the user-visible picture: the namespace list and the hook's lock.
    list_head ns_link;
    spinlock bind_lock;
};

inline pkt_sock* pkt_sk(sock* sk) { return reinterpret_cast<pkt_sock*>(sk); }

// Room of a receive side, for rollover and pressure.
enum class pkt_room { none, low, normal };

// The bound handler's receive functions (af_packet.cpp, rings.cpp).
int packet_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
int packet_rcv_spkt(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
int tpacket_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);

// Hook registration (af_packet.cpp): with bind_lock held.
void packet_hook_register(pkt_sock* po);
void packet_hook_unregister(pkt_sock* po, bool sync);

// The part of receive both paths share: whether the frame is for this socket, the link-header
// handling, and the filter's snap length (0: drop). Restores nothing.
struct pkt_rx_prep {
    u8* saved_data;
    u32 saved_len;
    unsigned snaplen;
};
[[nodiscard]] bool packet_rx_prepare(pkt_sock* po, skbuff* skb, net_device* dev, pkt_rx_prep* prep);
void packet_rx_restore(skbuff* skb, const pkt_rx_prep* prep);
// Fills a link-layer address for a frame of `dev`; the address length.
unsigned packet_fill_ll(sockaddr_ll* sll, const skbuff* skb, net_device* dev, net_device* orig_dev, bool origdev);

// Sending (af_packet.cpp): the device (referenced) and protocol of a send, from the message's
// address or the binding: 0, -EINVAL, -ENXIO or -ENETDOWN; and whether `len` bytes starting at
// `ll` make a link-layer header the device accepts.
[[nodiscard]] int packet_send_target(pkt_sock* po, msg_header* msg, net_device** devp, u16* proto, const u8** addr);
[[nodiscard]] bool packet_header_valid(net_device* dev, const u8* ll, unsigned len);
// A buffer for `len` bytes of a send with the device's head and tail room, its link-layer
// header built (datagram sockets) or its headers placed (raw): null with -ENOBUFS or -EINVAL.
[[nodiscard]] skbuff* packet_alloc_tx(pkt_sock* po, net_device* dev, unsigned len, u16 proto, const u8* addr,
                                      int* err);
// A raw frame's checks: 0, -EINVAL for a header the device refuses, -EMSGSIZE past the MTU.
[[nodiscard]] int packet_check_raw_tx(pkt_sock* po, net_device* dev, const u8* data, unsigned len, unsigned extra);
// Protocol, device, priority and mark of a frame to send.
void packet_set_tx_meta(pkt_sock* po, skbuff* skb, net_device* dev, u16 proto);

// The direct transmit of PKTOPT_DIRECT_SEND (af_packet.cpp), past the queueing discipline.
int packet_direct_xmit(skbuff* skb);

// Options and memberships (sockopt.cpp).
int packet_setsockopt(socket* so, int level, int optname, char __user* optval, unsigned optlen);
int packet_getsockopt(socket* so, int level, int optname, char __user* optval, int __user* optlen);
// Undoes and frees the memberships of one device (ifindex), or all; RTNL held.
void packet_flush_mclist(pkt_sock* po, int ifindex);

// Rings (rings.cpp).
[[nodiscard]] int tpacket_snd(pkt_sock* po, msg_header* msg);
[[nodiscard]] bool packet_tx_ring_writable(pkt_sock* po);
[[nodiscard]] int pkt_ring_setup(pkt_sock* po, const pkt_ring_req_v2* req, bool closing, bool tx_ring);
[[nodiscard]] int packet_mmap(filp* file, socket* so, vm_area_struct* vma);
[[nodiscard]] pkt_room packet_rcv_room(pkt_sock* po);
bool packet_rx_ring_readable(pkt_sock* po);
[[nodiscard]] bool packet_ring_exists(const pkt_sock* po);
constexpr u32 PKT_HDRLEN_V01 = 52;
constexpr u32 PKT_HDRLEN_V2 = 68;

// Fanout (fanout.cpp).
[[nodiscard]] int fanout_join(pkt_sock* po, u16 id, u16 type_flags);
void fanout_leave(pkt_sock* po);
void fanout_link(pkt_sock* po);
void fanout_unlink(pkt_sock* po);
[[nodiscard]] int fanout_set_data(pkt_sock* po, char __user* data, unsigned len);
extern mutex fanout_mutex;
// PKTOPT_GROUP's value read back (fanout_mutex held).
[[nodiscard]] int fanout_option_value(const pkt_fanout* f);
// The ring request check alone: 0 or -EINVAL.
[[nodiscard]] int pkt_ring_check_req(u32 version, u32 frame_hdrlen, u32 reserve, const pkt_ring_req_v2* req, bool tx_ring);

}  // namespace varnu

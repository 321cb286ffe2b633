// XDP buffers and frames: what a driver's receive poll hands to an XDP program (the buffer),
// and what a redirect queues for another device or CPU (the frame, written into the packet's
// own headroom so that queueing allocates nothing). Frames go back to their memory owner
// through xdp_return_frame (outside the receive poll) or xdp_return_frame_rx_napi (inside).
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct bpf_map;
struct bpf_prog;
struct skbuff;

// Who owns a buffer's memory.
enum xdp_mem_type : u32 {
    MEM_TYPE_PAGE_SHARED = 0,  // a page fragment
    MEM_TYPE_PAGE_ORDER0 = 1,  // a whole order-0 page
    MEM_TYPE_PAGE_POOL = 2,
    MEM_TYPE_ZERO_COPY = 3,    // user memory of a zero-copy socket
};

struct xdp_mem_info {
    u32 type;
    u32 id;
};

// What a receive queue registers for XDP.
struct xdp_rxq_info {
    net_device* dev;
    u32 queue_index;
    u32 reg_state;
    xdp_mem_info mem;
};

struct xdp_buff {
    void* data;
    void* data_end;
    void* data_meta;        // metadata start; above data when the buffer has none
    void* data_hard_start;  // start of the buffer
    xdp_rxq_info* rxq;
};

// Written at data_hard_start of the packet buffer; `headroom` counts what lies between the
// record's end and the metadata.
struct xdp_frame {
    void* data;
    u16 len;
    u16 headroom;
    u16 metasize;
    xdp_mem_info mem;
    net_device* dev_rx;  // the receiving device (the CPU map's socket buffers need it)
};
IMAGE_LAYOUT_ASSERT(sizeof(xdp_frame) == 24);

// The buffer as a frame in its own headroom, or null when the headroom cannot hold the record
// (a zero-copy buffer is copied into a page of its own first; null when that fails).
[[nodiscard]] xdp_frame* convert_to_xdp_frame(xdp_buff* xdp);
// Copies a zero-copy buffer (metadata and data) into a new page and returns it as a frame of
// an order-0 page; null on failure.
[[nodiscard]] xdp_frame* xdp_convert_zc_to_xdp_frame(xdp_buff* xdp);
void xdp_return_frame(xdp_frame* xdpf);
void xdp_return_frame_rx_napi(xdp_frame* xdpf);
// Gives the memory of a page-pool frame back to its pool.
void __xdp_release_frame(void* data, xdp_mem_info* mem);

// The redirect a program asked for, per CPU, carried out when it returns: the map and index
// of the target. A map that is freed must not stay named here.
struct bpf_redirect_info {
    u32 flags;
    u32 tgt_index;
    void* tgt_value;
    bpf_map* map;
    bpf_map* map_to_flush;
};
bpf_redirect_info* this_cpu_redirect_info();
// Clears this CPU's pending redirect when it names `map`.
void bpf_redirect_map_forget(bpf_map* map);

// Generic (socket-buffer) XDP: sends `skb` on its device past the queueing layer; the
// buffer is consumed whatever happens.
void generic_xdp_tx(skbuff* skb, bpf_prog* prog);

}  // namespace varnu

// XDP frames: the buffer-to-frame conversion in the packet's headroom, the copy of a
// zero-copy buffer, the return of a frame's memory to its owner, the per-CPU redirect record
// and the generic (socket-buffer) XDP transmit.
//
// No page pool exists here: a page-pool frame's page is an ordinary page, so giving it back
// is a page put, and releasing it from its pool (when a socket buffer takes the page over)
// has nothing to undo.
#include <net/xdp.h>
#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

xdp_frame* xdp_convert_zc_to_xdp_frame(xdp_buff* xdp)
{
    auto* data = static_cast<u8*>(xdp->data);
    auto* meta = static_cast<u8*>(xdp->data_meta);
    long metasize = data - meta;
    if (metasize < 0)
        metasize = 0;
    long len = static_cast<u8*>(xdp->data_end) - data;
    if (len < 0 || sizeof(xdp_frame) + size_t(metasize) + size_t(len) > PAGE_SIZE)
        return nullptr;
    page* p = alloc_page(GFP_ATOMIC | __GFP_NOWARN);
    if (!p)
        return nullptr;
    auto* addr = static_cast<u8*>(page_address(p));
    memcpy(addr + sizeof(xdp_frame), data - metasize, size_t(metasize + len));
    auto* f = reinterpret_cast<xdp_frame*>(addr);
    f->data = addr + sizeof(xdp_frame) + metasize;
    f->len = u16(len);
    f->headroom = 0;
    f->metasize = u16(metasize);
    f->mem = {MEM_TYPE_PAGE_ORDER0, 0};
    f->dev_rx = nullptr;
    // Zero-copy sockets are not built here, so the original buffer has no allocator to go
    // back to: nothing else holds it.
    return f;
}

xdp_frame* convert_to_xdp_frame(xdp_buff* xdp)
{
    if (xdp->rxq && xdp->rxq->mem.type == MEM_TYPE_ZERO_COPY)
        return xdp_convert_zc_to_xdp_frame(xdp);
    auto* start = static_cast<u8*>(xdp->data_hard_start);
    auto* data = static_cast<u8*>(xdp->data);
    long headroom = data - start;
    long metasize = data - static_cast<u8*>(xdp->data_meta);
    if (metasize < 0)
        metasize = 0;
    if (headroom - metasize < long(sizeof(xdp_frame)))
        return nullptr;
    auto* f = reinterpret_cast<xdp_frame*>(start);
    f->data = data;
    f->len = u16(static_cast<u8*>(xdp->data_end) - data);
    f->headroom = u16(headroom - long(sizeof(xdp_frame)));
    f->metasize = u16(metasize);
    f->mem = xdp->rxq ? xdp->rxq->mem : xdp_mem_info{MEM_TYPE_PAGE_SHARED, 0};
    return f;
}

void __xdp_release_frame(void*, xdp_mem_info*) {}

static void xdp_return(void* data, const xdp_mem_info& mem)
{
    switch (mem.type) {
    case MEM_TYPE_PAGE_SHARED:
        page_frag_free(data);
        break;
    case MEM_TYPE_PAGE_ORDER0:
    case MEM_TYPE_PAGE_POOL:
        put_page(virt_to_page(data));
        break;
    default:
        // Zero-copy buffers become frames only through a copy.
        WARN_ON_ONCE(true);
        break;
    }
}

void xdp_return_frame(xdp_frame* xdpf) { xdp_return(xdpf->data, xdpf->mem); }

void xdp_return_frame_rx_napi(xdp_frame* xdpf) { xdp_return(xdpf->data, xdpf->mem); }

// One processor: one record.
static bpf_redirect_info redirect_info;

bpf_redirect_info* this_cpu_redirect_info() { return &redirect_info; }

void bpf_redirect_map_forget(bpf_map* map)
{
    bpf_redirect_info* ri = this_cpu_redirect_info();
    // A pending redirect naming the map would use it after its free.
    if (READ_ONCE(ri->map) == map)
        WRITE_ONCE(ri->map, static_cast<bpf_map*>(nullptr));
}

void generic_xdp_tx(skbuff* skb, bpf_prog*)
{
    // Straight to the driver, past the queueing discipline; dropped when the queue is busy.
    int ret = dev_direct_xmit(skb, 0);
    (void)ret;
}

}  // namespace varnu

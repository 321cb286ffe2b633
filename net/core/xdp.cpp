// XDP receive-queue records, memory models and frames: the registry that maps allocator ids
// to page pools and zero-copy allocators, the buffer-to-frame conversion in the packet's
// headroom, the copy of a zero-copy buffer, the return of a frame's memory to its owner, and
// the attachment records drivers keep for their XDP program.
//
// Registration and removal hold `mem_id_lock`; the return path runs in softirq or NAPI
// context under RCU and never takes it, so entries are freed only after a grace period.
#include <net/page_pool.h>
#include <net/xdp.h>
#include <net/netlink.h>
#include <varnu/bpf.h>
#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/idr.h>
#include <varnu/kernel.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/mutex.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Allocator ids: 1 to 65533, handed out cyclically.
constexpr int MEM_ID_MIN = 1;
constexpr int MEM_ID_END = 65534;

struct xdp_alloc_entry {
    xdp_mem_model mem;
    void* allocator;
    rcu_head rcu;
};

DEFINE_MUTEX(mem_id_lock);
// id -> entry; set up by the first registration with an allocator.
idr mem_id_table;
bool mem_id_ready;

void entry_free_rcu(rcu_head* rcu)
{
    xdp_alloc_entry* xa = container_of(rcu, &xdp_alloc_entry::rcu);
    // Poisoned so that a use after the grace period shows in a dump.
    xa->mem.id = 0xffff;
    xa->mem.type = 0xf0f0;
    xa->allocator = reinterpret_cast<void*>(uintptr_t(0xdead9001));
    kfree(xa);
}

// Removes the entry from the table (mem_id_lock held) and frees it after a grace period.
void entry_remove_locked(xdp_alloc_entry* xa)
{
    (void)idr_remove(&mem_id_table, xa->mem.id);
    call_rcu(&xa->rcu, entry_free_rcu);
}

xdp_alloc_entry* entry_lookup_rcu(u32 id)
{
    if (!READ_ONCE(mem_id_ready))
        return nullptr;
    return static_cast<xdp_alloc_entry*>(idr_find(&mem_id_table, id));
}

struct disconnect_walk {
    void* allocator;
};

int remove_if_allocator(int, void* p, void* data)
{
    auto* xa = static_cast<xdp_alloc_entry*>(p);
    if (xa->allocator == static_cast<disconnect_walk*>(data)->allocator)
        entry_remove_locked(xa);
    return 0;
}

// Called by a page pool when it is finally freed: every entry naming it goes.
void mem_allocator_disconnect(void* allocator)
{
    mutex_guard g(&mem_id_lock);
    if (!mem_id_ready)
        return;
    disconnect_walk w{allocator};
    (void)idr_for_each(&mem_id_table, remove_if_allocator, &w);
}

void xdp_return_mem(void* data, const xdp_mem_model& mem, bool napi_direct, unsigned long handle)
{
    switch (mem.type) {
    case MEM_PAGE_POOL: {
        rcu_read_lock();
        xdp_alloc_entry* xa = entry_lookup_rcu(mem.id);
        page* pg = compound_head(virt_to_page(data));
        // A redirect from outside the pool's NAPI context says so in the redirect state.
        if (napi_direct && (READ_ONCE(this_cpu_redirect_info()->redirect_flags) & BPF_REDIRECT_INGRESS))
            napi_direct = false;
        if (xa)
            __page_pool_put_page(static_cast<page_pool*>(xa->allocator), pg, napi_direct);
        else
            put_page(pg);  // the pool is gone: the page is an ordinary page now
        rcu_read_unlock();
        break;
    }
    case MEM_PAGE_FRAG:
        page_frag_free(data);
        break;
    case MEM_PAGE_SINGLE:
        put_page(virt_to_page(data));
        break;
    case MEM_ZERO_COPY: {
        rcu_read_lock();
        if (xdp_alloc_entry* xa = entry_lookup_rcu(mem.id)) {
            auto* zca = static_cast<zero_copy_allocator*>(xa->allocator);
            zca->free(zca, handle);
        }
        rcu_read_unlock();
        break;
    }
    default:
        WARN_ON_ONCE(true);
        break;
    }
}

}  // namespace

// ---- receive-queue records ----

int xdp_rxq_info_reg(xdp_rxq_info* rxq, net_device* dev, u32 queue_index)
{
    if (rxq->reg_state == REG_STATE_UNUSED) {
        WARN(true, "Driver promised not to register this");
        return -EINVAL;
    }
    if (rxq->reg_state == REG_STATE_REGISTERED) {
        WARN(true, "Missing unregister, handled but fix driver");
        xdp_rxq_info_unreg(rxq);
    }
    if (!dev) {
        WARN(true, "Missing net_device from driver");
        return -ENODEV;
    }
    *rxq = xdp_rxq_info{};
    rxq->rxq_dev = dev;
    rxq->queue_index = queue_index;
    rxq->reg_state = REG_STATE_REGISTERED;
    return 0;
}

void xdp_rxq_info_unreg(xdp_rxq_info* rxq)
{
    if (rxq->reg_state == REG_STATE_UNUSED)
        return;
    WARN(rxq->reg_state != REG_STATE_REGISTERED, "Driver BUG");
    xdp_rxq_info_unreg_mem_model(rxq);
    rxq->reg_state = REG_STATE_UNREGISTERED;
    rxq->rxq_dev = nullptr;
    rxq->mem = {0, 0};
}

void xdp_rxq_info_unused(xdp_rxq_info* rxq) { rxq->reg_state = REG_STATE_UNUSED; }

bool xdp_rxq_info_is_reg(const xdp_rxq_info* rxq) { return rxq->reg_state == REG_STATE_REGISTERED; }

int xdp_rxq_info_reg_mem_model(xdp_rxq_info* rxq, u32 type, void* allocator)
{
    if (rxq->reg_state != REG_STATE_REGISTERED) {
        WARN(true, "Missing register, driver bug");
        return -EFAULT;
    }
    if (type >= MEM_TYPE_COUNT)
        return -EOPNOTSUPP;
    rxq->mem.type = type;
    if (!allocator) {
        if (type == MEM_PAGE_POOL || type == MEM_ZERO_COPY)
            return -EINVAL;
        return 0;
    }
    auto* xa = static_cast<xdp_alloc_entry*>(kzalloc(sizeof(xdp_alloc_entry), GFP_KERNEL));
    if (!xa)
        return -ENOMEM;
    {
        mutex_guard g(&mem_id_lock);
        if (!mem_id_ready) {
            idr_init(&mem_id_table);
            WRITE_ONCE(mem_id_ready, true);
        }
        // The id and the insertion are one step: the entry is findable once it has its id.
        xa->allocator = allocator;
        xa->mem.type = type;
        const int id = idr_alloc_cyclic(&mem_id_table, xa, MEM_ID_MIN, MEM_ID_END, GFP_KERNEL);
        if (id < 0) {
            kfree(xa);
            rxq->mem.id = 0;
            return id;
        }
        xa->mem.id = u32(id);
        rxq->mem.id = u32(id);
    }
    if (type == MEM_PAGE_POOL)
        page_pool_attach_disconnect(static_cast<page_pool*>(allocator), mem_allocator_disconnect);
    return 0;
}

void xdp_rxq_info_unreg_mem_model(xdp_rxq_info* rxq)
{
    if (rxq->reg_state != REG_STATE_REGISTERED) {
        WARN(true, "Missing register, driver bug");
        return;
    }
    const u32 id = rxq->mem.id;
    if (!id)
        return;
    if (rxq->mem.type == MEM_ZERO_COPY) {
        mutex_guard g(&mem_id_lock);
        auto* xa = mem_id_ready ? static_cast<xdp_alloc_entry*>(idr_find(&mem_id_table, id)) : nullptr;
        if (!xa) {
            g.unlock();
            WARN(true, "Request remove non-existing id(%d), driver bug?", int(id));
            return;
        }
        entry_remove_locked(xa);
        return;
    }
    if (rxq->mem.type == MEM_PAGE_POOL) {
        page_pool* pool = nullptr;
        rcu_read_lock();
        if (xdp_alloc_entry* xa = entry_lookup_rcu(id))
            pool = static_cast<page_pool*>(xa->allocator);
        rcu_read_unlock();
        // The pool's own disconnect removes the entry once its pages are back.
        page_pool_destroy(pool);
    }
}

// ---- frames ----

xdp_frame* xdp_convert_zc_to_xdp_frame(xdp_buff* xdp)
{
    auto* data = static_cast<u8*>(xdp->data);
    auto* meta = static_cast<u8*>(xdp->data_meta);
    const long metasize = meta > data ? 0 : data - meta;
    const long total = static_cast<u8*>(xdp->data_end) - data + metasize;
    if (total < metasize || sizeof(xdp_frame) + size_t(total) > PAGE_SIZE)
        return nullptr;
    page* p = alloc_page(GFP_ATOMIC | __GFP_NOWARN);
    if (!p)
        return nullptr;
    auto* addr = static_cast<u8*>(page_address(p));
    memset(addr, 0, sizeof(xdp_frame));
    memcpy(addr + sizeof(xdp_frame), data - metasize, size_t(total));
    auto* f = reinterpret_cast<xdp_frame*>(addr);
    f->data = addr + sizeof(xdp_frame) + metasize;
    f->len = u16(total - metasize);
    f->headroom = 0;
    f->metasize = u16(metasize);
    f->mem = {MEM_PAGE_SINGLE, 0};
    xdp_return_buff(xdp);
    return f;
}

xdp_frame* convert_to_xdp_frame(xdp_buff* xdp)
{
    if (xdp->rxq && xdp->rxq->mem.type == MEM_ZERO_COPY)
        return xdp_convert_zc_to_xdp_frame(xdp);
    auto* start = static_cast<u8*>(xdp->data_hard_start);
    auto* data = static_cast<u8*>(xdp->data);
    const long headroom = data - start;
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
    f->mem = xdp->rxq ? xdp->rxq->mem : xdp_mem_model{MEM_PAGE_FRAG, 0};
    return f;
}

void xdp_return_frame(xdp_frame* xdpf) { xdp_return_mem(xdpf->data, xdpf->mem, false, 0); }

void xdp_return_frame_rx_napi(xdp_frame* xdpf) { xdp_return_mem(xdpf->data, xdpf->mem, true, 0); }

void xdp_return_buff(xdp_buff* xdp) { xdp_return_mem(xdp->data, xdp->rxq->mem, true, xdp->handle); }

void __xdp_release_frame(void* data, xdp_mem_model* mem)
{
    rcu_read_lock();
    if (xdp_alloc_entry* xa = entry_lookup_rcu(mem->id))
        page_pool_unmap_page(static_cast<page_pool*>(xa->allocator), compound_head(virt_to_page(data)));
    rcu_read_unlock();
}

// ---- attachment records ----

void xdp_attachment_query(const xdp_attachment_info* info, netdev_xdp_request* req)
{
    req->prog_id = info->prog ? info->prog->aux->id : 0;
    req->prog_flags = info->prog ? info->flags : 0;
}

void xdp_attachment_setup(xdp_attachment_info* info, netdev_xdp_request* req)
{
    if (info->prog)
        bpf_prog_put(info->prog);
    info->prog = req->prog;
    info->flags = req->flags;
}

bool xdp_attachment_flags_ok(const xdp_attachment_info* info, netdev_xdp_request* req)
{
    if (info->prog && (req->flags ^ info->flags) & XDP_FLAGS_MODES) {
        nl_set_err_msg(req->extack, "program loaded with different flags");
        return false;
    }
    return true;
}

}  // namespace varnu

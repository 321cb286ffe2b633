// The CPU map (type 16): redirect targets that hand XDP frames to another CPU. Each entry has
// a ring of frames served by a kernel thread bound to its CPU, which turns the frames into
// socket buffers and passes them into the normal receive path. The packet path fills a
// per-CPU bulk queue of 8 frames per entry and moves it into the ring at the end of the
// receive poll (or when it is full). This system has one CPU, so the map holds CPU 0 only.
//
// Lifetime: an entry has two references, the map slot's and the thread's. A retired entry
// (deleted, replaced, or its map freed) has its last bulk queues moved into the ring after a
// grace period, and a work item stops its thread only after every such callback has run;
// the thread drains the ring before it exits. Slots change only by atomic exchange.
#include <net/xdp.h>
#include <uapi/varnu/capability.h>
#include <varnu/bottom_half.h>
#include <varnu/bpf.h>
#include <varnu/bpf_xdp.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/kthread.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/ptr_ring.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/workqueue.h>

#include "map_types.h"
#include "xdp_map_common.h"

namespace varnu {

struct bpf_cpu_map;

// Per CPU and entry.
struct xdp_bulk_queue {
    xdp_frame* q[CPU_MAP_BULK_SIZE];
    list_head flush_node;  // on this CPU's flush list of the map while prev is set
    bpf_cpu_map_entry* obj;
    unsigned count;
};

struct bpf_cpu_map_entry {
    u32 cpu;
    u32 map_id;
    u32 qsize;  // what lookups return
    xdp_bulk_queue* bulkq;  // per CPU
    bpf_cpu_map* cmap;
    ptr_ring* queue;
    task_struct* kthread;
    work_item kthread_stop_wq;
    atomic_t refcnt;  // the slot's and the thread's
    rcu_head rcu;
};

struct bpf_cpu_map {
    bpf_map map;
    bpf_cpu_map_entry** cpu_map;  // one slot per CPU number
    list_head* flush_list;        // per CPU
};

namespace {

constexpr u32 CPU_MAP_QSIZE_MAX = 16384;

bpf_cpu_map* cmap_of(bpf_map* map) { return container_of(map, &bpf_cpu_map::map); }

bpf_map* cpu_map_alloc(const ::bpf_attr* attr)
{
    const ::bpf_attr_map_create& a = attr->map_create;
    if (!capable(CAP_SYS_ADMIN))
        return ERR_PTR<bpf_map>(-EPERM);
    if (a.max_entries == 0 || a.key_size != 4 || a.value_size != 4 || (a.map_flags & ~BPF_MAPF_NUMA_NODE))
        return ERR_PTR<bpf_map>(-EINVAL);
    auto* cmap = static_cast<bpf_cpu_map*>(kzalloc(sizeof(bpf_cpu_map), GFP_USER));
    if (!cmap)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_fill_from_attr(&cmap->map, attr);
    int err = -E2BIG;
    if (cmap->map.max_entries > NR_CPUS)
        goto free_cmap;
    {
        u64 cost = u64(sizeof(bpf_cpu_map_entry*)) * cmap->map.max_entries + u64(sizeof(list_head)) * XDP_MAP_POSSIBLE_CPUS;
        err = bpf_map_charge_memlock(&cmap->map.memory, cost);
        if (err)
            goto free_cmap;
    }
    err = -ENOMEM;
    cmap->flush_list = xdp_map_flush_lists_alloc();
    if (!cmap->flush_list)
        goto free_charge;
    cmap->cpu_map = static_cast<bpf_cpu_map_entry**>(
        bpf_map_mem_alloc(u64(sizeof(bpf_cpu_map_entry*)) * cmap->map.max_entries, cmap->map.numa_node));
    if (!cmap->cpu_map)
        goto free_percpu;
    return &cmap->map;

free_percpu:
    free_percpu(cmap->flush_list);
free_charge:
    bpf_map_uncharge_memlock(&cmap->map.memory);
free_cmap:
    kfree(cmap);
    return ERR_PTR<bpf_map>(err);
}

void return_frame(xdp_frame* xdpf, bool in_napi)
{
    if (in_napi)
        xdp_return_frame_rx_napi(xdpf);
    else
        xdp_return_frame(xdpf);
}

void put_cpu_map_entry(bpf_cpu_map_entry* rcpu)
{
    if (!atomic_dec_and_test(&rcpu->refcnt))
        return;
    // The thread drains the ring before it drops its reference: a frame left over was
    // queued after the thread was told to stop.
    if (!__ptr_ring_empty(rcpu->queue)) {
        WARN_ON_ONCE(true);
        while (void* f = __ptr_ring_consume(rcpu->queue))
            xdp_return_frame(static_cast<xdp_frame*>(f));
    }
    ptr_ring_cleanup(rcpu->queue, nullptr);
    kfree(rcpu->queue);
    kfree(rcpu);
}

// Moves a bulk queue into its entry's ring; frames that find the ring full go back to their
// owner.
void bq_flush_to_queue(xdp_bulk_queue* bq, bool in_napi)
{
    if (unlikely(!bq->count))
        return;
    ptr_ring* q = bq->obj->queue;
    {
        spin_lock_guard g(&q->producer_lock);
        for (unsigned i = 0; i < bq->count; i++)
            if (__ptr_ring_produce(q, bq->q[i]))
                return_frame(bq->q[i], in_napi);
    }
    bq->count = 0;
    xdp_flush_node_unlink(&bq->flush_node);
}

// A socket buffer around the frame's own buffer: the frame record and its headroom stay in
// front of the data, the shared information goes after it.
skbuff* cpu_map_build_skb(xdp_frame* xdpf, skbuff* skb)
{
    unsigned hard_start_headroom = unsigned(sizeof(xdp_frame)) + xdpf->headroom;
    u8* pkt_data_start = static_cast<u8*>(xdpf->data) - hard_start_headroom;
    unsigned frame_size = ((xdpf->len + hard_start_headroom + 31u) & ~31u) + SHINFO_RESERVE;
    skb = build_skb_around(skb, pkt_data_start, frame_size);
    if (unlikely(!skb))
        return nullptr;
    skb_reserve_room(skb, hard_start_headroom);
    (void)skb_put(skb, xdpf->len);
    if (xdpf->metasize)
        skb_shinfo(skb)->xdp_meta_len = u8(xdpf->metasize);
    skb->hdr.proto = eth_type_trans(skb, xdpf->dev_rx);
    // The buffer now belongs to the socket buffer: a page pool lets go of its page.
    if (xdpf->mem.type == MEM_PAGE_POOL)
        __xdp_release_frame(xdpf->data, &xdpf->mem);
    // The record lies in the headroom of a live buffer: nothing may take it for a frame.
    xdpf->data = nullptr;
    xdpf->dev_rx = nullptr;
    return skb;
}

// One batch of at most CPU_MAP_BULK_SIZE frames from the ring into the receive path.
void cpu_map_run_batch(bpf_cpu_map_entry* rcpu)
{
    void* frames[CPU_MAP_BULK_SIZE];
    void* skbs[CPU_MAP_BULK_SIZE];
    int n = __ptr_ring_consume_batched(rcpu->queue, frames, int(CPU_MAP_BULK_SIZE));
    if (!n)
        return;
    int m = kmem_cache_alloc_bulk(skbuff_head_cache, GFP_ATOMIC | __GFP_ZERO, size_t(n), skbs);
    if (unlikely(m == 0))
        for (int i = 0; i < n; i++)
            skbs[i] = nullptr;  // every frame goes back below
    local_bh_disable();
    for (int i = 0; i < n; i++) {
        auto* xdpf = static_cast<xdp_frame*>(frames[i]);
        skbuff* skb = cpu_map_build_skb(xdpf, static_cast<skbuff*>(skbs[i]));
        if (!skb) {
            xdp_return_frame(xdpf);
            continue;
        }
        (void)netif_receive_skb_core(skb);
    }
    local_bh_enable();
}

int cpu_map_kthread_run(void* data)
{
    auto* rcpu = static_cast<bpf_cpu_map_entry*>(data);
    // Stop only once the ring is drained: the retiring callbacks filled it before the stop.
    while (!kthread_should_stop() || !__ptr_ring_empty(rcpu->queue)) {
        if (__ptr_ring_empty(rcpu->queue)) {
            current->state = TASK_INTERRUPTIBLE;
            // A producer's wake-up or the stop request after the state change ends the sleep.
            if (__ptr_ring_empty(rcpu->queue) && !kthread_should_stop())
                schedule();
            current->state = TASK_RUNNING;
        } else {
            cond_resched();
        }
        cpu_map_run_batch(rcpu);
    }
    put_cpu_map_entry(rcpu);
    return 0;
}

bpf_cpu_map_entry* cpu_map_entry_alloc(u32 qsize, u32 cpu, u32 map_id)
{
    constexpr gfp_t gfp = GFP_KERNEL | __GFP_NOWARN;
    auto* rcpu = static_cast<bpf_cpu_map_entry*>(kzalloc(sizeof(bpf_cpu_map_entry), gfp));
    if (!rcpu)
        return nullptr;
    rcpu->bulkq = static_cast<xdp_bulk_queue*>(
        __alloc_percpu_gfp(sizeof(xdp_bulk_queue), alignof(xdp_bulk_queue) < 4 ? 4 : alignof(xdp_bulk_queue), gfp));
    if (!rcpu->bulkq)
        goto free_rcpu;
    for (unsigned c = 0; c < XDP_MAP_POSSIBLE_CPUS; c++) {
        xdp_bulk_queue* bq = per_cpu_ptr(rcpu->bulkq, c);
        xdp_flush_node_init(&bq->flush_node);
        bq->obj = rcpu;
    }
    rcpu->queue = static_cast<ptr_ring*>(kzalloc(sizeof(ptr_ring), gfp));
    if (!rcpu->queue)
        goto free_bulkq;
    if (ptr_ring_init(rcpu->queue, int(qsize), gfp))
        goto free_queue;
    rcpu->cpu = cpu;
    rcpu->map_id = map_id;
    rcpu->qsize = qsize;
    rcpu->kthread = kthread_create_on_node(cpu_map_kthread_run, rcpu, -1, "cpumap/%d/map:%d", int(cpu), int(map_id));
    if (IS_ERR(rcpu->kthread))
        goto free_ring;
    atomic_set(&rcpu->refcnt, 2);  // the slot and the thread
    kthread_bind(rcpu->kthread, cpu);
    wake_up_process(rcpu->kthread);
    return rcpu;

free_ring:
    ptr_ring_cleanup(rcpu->queue, nullptr);
free_queue:
    kfree(rcpu->queue);
free_bulkq:
    free_percpu(rcpu->bulkq);
free_rcpu:
    kfree(rcpu);
    return nullptr;
}

// After a grace period: the packet path can no longer fill the bulk queues.
void __cpu_map_entry_free(rcu_head* rcu)
{
    bpf_cpu_map_entry* rcpu = container_of(rcu, &bpf_cpu_map_entry::rcu);
    for (unsigned c = 0; c < XDP_MAP_POSSIBLE_CPUS; c++)
        bq_flush_to_queue(per_cpu_ptr(rcpu->bulkq, c), false);
    free_percpu(rcpu->bulkq);
    put_cpu_map_entry(rcpu);
}

void cpu_map_kthread_stop(work_item* work)
{
    bpf_cpu_map_entry* rcpu = container_of(work, &bpf_cpu_map_entry::kthread_stop_wq);
    // The entry's free callback moves the last frames into the ring: the thread must still
    // be there to take them.
    rcu_barrier();
    (void)kthread_stop(rcpu->kthread);
}

void cpu_map_entry_replace(bpf_cpu_map* cmap, u32 key, bpf_cpu_map_entry* rcpu)
{
    bpf_cpu_map_entry* old = xchg(&cmap->cpu_map[key], rcpu);
    if (!old)
        return;
    call_rcu(&old->rcu, __cpu_map_entry_free);
    INIT_WORK(&old->kthread_stop_wq, cpu_map_kthread_stop);
    schedule_work(&old->kthread_stop_wq);
}

void* cpu_map_lookup_elem(bpf_map* map, const void* key)
{
    bpf_cpu_map_entry* rcpu = cpu_map_lookup_entry(map, xdp_map_key(key));
    return rcpu ? &rcpu->qsize : nullptr;
}

int cpu_map_update_elem(bpf_map* map, const void* key, const void* value, u64 flags)
{
    bpf_cpu_map* cmap = cmap_of(map);
    if (int err = xdp_map_check_update_flags(flags))
        return err;
    u32 key_cpu = xdp_map_key(key);
    u32 qsize = xdp_map_key(value);
    if (unlikely(key_cpu >= map->max_entries))
        return -E2BIG;
    if (unlikely(flags == BPF_ELEM_NOEXIST))
        return -EEXIST;
    if (unlikely(qsize > CPU_MAP_QSIZE_MAX))
        return -EOVERFLOW;
    if (!cpu_possible(key_cpu))
        return -ENODEV;
    bpf_cpu_map_entry* rcpu = nullptr;
    if (qsize) {
        rcpu = cpu_map_entry_alloc(qsize, key_cpu, map->id);
        if (!rcpu)
            return -ENOMEM;
        rcpu->cmap = cmap;
    }
    cpu_map_entry_replace(cmap, key_cpu, rcpu);
    return 0;
}

int cpu_map_delete_elem(bpf_map* map, const void* key)
{
    u32 key_cpu = xdp_map_key(key);
    if (key_cpu >= map->max_entries)
        return -EINVAL;
    cpu_map_entry_replace(cmap_of(map), key_cpu, nullptr);
    return 0;
}

void cpu_map_free(bpf_map* map)
{
    bpf_cpu_map* cmap = cmap_of(map);
    bpf_redirect_map_forget(map);
    synchronize_rcu();
    for (unsigned c = 0; c < XDP_MAP_POSSIBLE_CPUS; c++)
        while (!list_empty(per_cpu_ptr(cmap->flush_list, c)))
            cond_resched();
    for (u32 i = 0; i < map->max_entries; i++)
        if (cmap->cpu_map[i])
            cpu_map_entry_replace(cmap, i, nullptr);
    free_percpu(cmap->flush_list);
    bpf_map_mem_free(cmap->cpu_map);
    kfree(cmap);
}

}  // namespace

// ---- the packet path ----

bpf_cpu_map_entry* cpu_map_lookup_entry(bpf_map* map, u32 key)
{
    if (key >= map->max_entries)
        return nullptr;
    return READ_ONCE(cmap_of(map)->cpu_map[key]);
}

int cpu_map_enqueue_frame(bpf_cpu_map_entry* rcpu, xdp_buff* xdp, net_device* dev_rx)
{
    xdp_frame* xdpf = convert_to_xdp_frame(xdp);
    if (unlikely(!xdpf))
        return -EOVERFLOW;
    xdpf->dev_rx = dev_rx;
    list_head* flush_list = this_cpu_ptr(rcpu->cmap->flush_list);
    xdp_bulk_queue* bq = this_cpu_ptr(rcpu->bulkq);
    if (unlikely(bq->count == CPU_MAP_BULK_SIZE))
        bq_flush_to_queue(bq, true);
    bq->q[bq->count++] = xdpf;
    if (!xdp_flush_node_linked(&bq->flush_node))
        list_push_back(&bq->flush_node, flush_list);
    return 0;
}

void cpu_map_flush_queues(bpf_map* map)
{
    list_head* flush_list = this_cpu_ptr(cmap_of(map)->flush_list);
    for (xdp_bulk_queue* bq : list_entries_safe(flush_list, &xdp_bulk_queue::flush_node)) {
        bpf_cpu_map_entry* rcpu = bq->obj;
        bq_flush_to_queue(bq, true);
        wake_up_process(rcpu->kthread);
    }
}

const bpf_map_ops cpu_map_ops = {
    .alloc = cpu_map_alloc,
    .free = cpu_map_free,
    .get_next_key = array_map_get_next_key,
    .lookup = cpu_map_lookup_elem,
    .update = cpu_map_update_elem,
    .delete_elem = cpu_map_delete_elem,
    .check_btf = bpf_map_check_btf_refuse,
};

}  // namespace varnu

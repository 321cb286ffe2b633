// Native XDP redirects on the running e500, counted: a receive "poll" of simeth's end takes
// its pages from a real page pool registered as the receive queue's memory model, sends each
// packet through bpf_redirect_map and xdp_do_redirect into a device map whose entry is the
// peer, and ends with xdp_do_flush_map. The peer is given a native XDP transmit (simeth has
// none) that counts its calls and frames and gives the frames back, so the counts show one
// transmit per flush holding the whole poll, a map change flushing the first map before the
// second queues, and the pool handing out the same pages poll after poll.
#include "../ktest.h"

#include <net/net_namespace.h>
#include <net/page_pool.h>
#include <net/xdp.h>
#include <varnu/bpf.h>
#include <varnu/bpf_xdp.h>
#include <varnu/bottom_half.h>
#include <varnu/err.h>
#include <varnu/mm_types.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/string.h>

#include "../../../kernel/bpf/map_types.h"
#include "simeth.h"

namespace varnu::ktest {

namespace {

constexpr unsigned POLL = 8;  // packets per poll
constexpr unsigned HEADROOM = 256, LEN = 60;

struct xmit_counts {
    unsigned calls;
    unsigned frames;
    unsigned last_batch;
    u32 last_flags;
} sent;

int count_xdp_xmit(net_device*, int n, void** frames, u32 flags)
{
    sent.calls++;
    sent.frames += unsigned(n);
    sent.last_batch = unsigned(n);
    sent.last_flags = flags;
    for (int i = 0; i < n; i++)
        xdp_return_frame_rx_napi(static_cast<xdp_frame*>(frames[i]));
    return n;
}

bpf_map* device_map(u32 ifindex)
{
    ::bpf_attr attr{};
    attr.map_create.map_type = BPF_MAPTYPE_DEVMAP;
    attr.map_create.key_size = 4;
    attr.map_create.value_size = 4;
    attr.map_create.max_entries = 1;
    bpf_map* map = dev_map_ops.alloc(&attr);
    if (IS_ERR(map))
        return nullptr;
    map->ops = &dev_map_ops;
    u32 key = 0;
    rcu_read_lock();
    const int err = map->ops->update(map, &key, &ifindex, 0);
    rcu_read_unlock();
    KTEST_EXPECT(err == 0);
    return map;
}

void free_map(bpf_map* map)
{
    if (!map)
        return;
    bpf_map_charge mem;
    bpf_map_charge_move(&mem, &map->memory);
    map->ops->free(map);
    bpf_map_uncharge_memlock(&mem);
}

// One packet of the poll from the pool, redirected through `map`: xdp_do_redirect's result.
int redirect_one(page_pool* pool, xdp_rxq_info* rxq, net_device* dev, bpf_map* map)
{
    page* pg = page_pool_dev_alloc_pages(pool);
    if (!pg)
        return -ENOMEM;
    auto* start = static_cast<u8*>(page_address(pg));
    u8* data = start + HEADROOM;
    memset(data, 0, LEN);
    xdp_buff buff = {data, data + LEN, data, start, 0, rxq};
    if (bpf_xdp_redirect_map(u64(uintptr_t(map)), 0, 0, 0, 0) != XDP_REDIRECT) {
        page_pool_recycle_direct(pool, pg);
        return -ENOENT;
    }
    const int err = xdp_do_redirect(dev, &buff, nullptr);
    if (err)
        page_pool_recycle_direct(pool, pg);  // a driver drops what the redirect refused
    return err;
}

void native_redirect_flushes_and_recycles()
{
    simeth_pair pair;
    if (!KTEST_EXPECT(simeth_create(&pair, &init_net, &init_net, 16) == 0))
        return;
    static netdev_driver_ops native_ops;
    const netdev_driver_ops* saved_ops = pair.b->ops;
    native_ops = *saved_ops;
    native_ops.xdp_xmit = count_xdp_xmit;
    pair.b->ops = &native_ops;
    sent = {};

    page_pool_params params{};
    params.pool_size = 64;
    params.nid = -1;
    params.dma_dir = 2;
    page_pool* pool = page_pool_create(&params);
    xdp_rxq_info rxq{};
    bpf_map* first = device_map(u32(pair.b->ifindex));
    bpf_map* second = device_map(u32(pair.b->ifindex));
    bool ready = KTEST_EXPECT(!IS_ERR(pool)) && KTEST_EXPECT(first && second) &&
                 KTEST_EXPECT(xdp_rxq_info_reg(&rxq, pair.a, 0) == 0) &&
                 KTEST_EXPECT(xdp_rxq_info_reg_mem_model(&rxq, MEM_PAGE_POOL, pool) == 0);

    for (unsigned poll = 0; ready && poll < 3; poll++) {
        local_bh_disable();
        rcu_read_lock();
        int failed = 0;
        for (unsigned i = 0; i < POLL; i++)
            failed += redirect_one(pool, &rxq, pair.a, first) != 0;
        KTEST_EXPECT(failed == 0);
        KTEST_EXPECT(sent.calls == poll);  // queued until the poll's end
        xdp_do_flush_map();
        KTEST_EXPECT(sent.calls == poll + 1 && sent.last_batch == POLL);
        KTEST_EXPECT(sent.last_flags & XDP_XMIT_FLUSH);
        xdp_do_flush_map();
        KTEST_EXPECT(sent.calls == poll + 1);  // nothing left: no second transmit
        rcu_read_unlock();
        local_bh_enable();
        // The frames went back to the pool: the next poll takes the same pages again.
        KTEST_EXPECT(pool->hold_count == POLL);
        KTEST_EXPECT(atomic_read(&pool->release_count) == 0);
    }

    if (ready) {
        // A packet for another map flushes the first one's queue before it queues.
        const unsigned calls = sent.calls;
        local_bh_disable();
        rcu_read_lock();
        KTEST_EXPECT(redirect_one(pool, &rxq, pair.a, first) == 0);
        KTEST_EXPECT(redirect_one(pool, &rxq, pair.a, first) == 0);
        KTEST_EXPECT(redirect_one(pool, &rxq, pair.a, second) == 0);
        KTEST_EXPECT(sent.calls == calls + 1 && sent.last_batch == 2);
        xdp_do_flush_map();
        KTEST_EXPECT(sent.calls == calls + 2 && sent.last_batch == 1);
        rcu_read_unlock();
        local_bh_enable();
        KTEST_EXPECT(sent.frames == 3 * POLL + 3);
        KTEST_EXPECT(pool->hold_count == POLL);
    }

    if (!IS_ERR(pool))
        page_pool_destroy(pool);  // the driver's reference; the registry's goes with the queue
    if (xdp_rxq_info_is_reg(&rxq))
        xdp_rxq_info_unreg(&rxq);
    free_map(first);
    free_map(second);
    synchronize_rcu();
    pair.b->ops = saved_ops;
    simeth_destroy(&pair);
}

}  // namespace

extern const test_case xdp_native_cases[] = {
    {"native XDP redirect: one flush per poll, pool pages recycled", native_redirect_flushes_and_recycles},
};
extern const unsigned xdp_native_case_count = ARRAY_SIZE(xdp_native_cases);

}  // namespace varnu::ktest

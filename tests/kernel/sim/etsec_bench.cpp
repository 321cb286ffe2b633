// The eTSEC driver's figures of `make bench` (test image, "ktest.etsec_bench" on the runner's
// --sim-etsec): the driver's work per received 64-byte frame in a NAPI poll, from the
// descriptor to the hand-off to GRO, and per transmitted 64-byte frame from start_xmit
// through the reclaim in the transmit poll. Under the emulator's `-icount shift=0` a
// nanosecond of the clock is one guest instruction.
//
// Two parts of what the clock sees are taken off, since the board would not run them:
//   - the register model's work and the trap that carries each register access to it: every
//     access of the measured poll or transmit is recorded with what it made the model send,
//     then replayed through a trapped window of its own on a scratch copy of the model (its
//     state as it was before the measurement, its transmit ring as the driver left it with
//     the descriptors made ready again, kick by kick, and recording into a throw-away log as
//     the measured unit recorded); the replay's time less that of the same walk without the
//     accesses is the model's share;
//   - for receive, the stack's side of the hand-off: the same number of frames built the
//     driver's way (a page half each) given to napi_gro_receive and napi_complete_done on
//     the same NAPI context, timed alone.
// Each figure is the best of several rounds, so that a timer tick inside one does not count.
#include "../ktest.h"

#include <asm/io.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/interrupt.h>
#include <varnu/io.h>
#include <varnu/irqflags.h>
#include <varnu/mm_types.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>

#include "../../../drivers/net/ethernet/freescale/gianfar.h"
#include "../../../kernel/dma/internal.h"
#include "etsec_sim.h"

namespace varnu::ktest {

namespace {

constexpr unsigned FRAMES = 32, ROUNDS = 6, LOG_CAP = 1024;
constexpr u16 BENCH_TYPE = 0x88b7;  // no handler: the stack drops the frames at once
constexpr u32 REG_TSTAT = 0x104, REG_TBASE0 = 0x204;
constexpr u16 BD_READY = 0x8000;

etsec_private* priv_of(etsec_sim_unit* u)
{
    platform_device* pdev = u ? of_find_device_by_node(u->node) : nullptr;
    if (!pdev)
        return nullptr;
    auto* priv = static_cast<etsec_private*>(platform_get_drvdata(pdev));
    put_device(&pdev->dev);
    return priv;
}

void bench_frame(u8* d, const u8* dest, const u8* src)
{
    for (unsigned i = 0; i < 60; i++)
        d[i] = u8(i);
    memcpy(d, dest, 6);
    memcpy(d + 6, src, 6);
    put_unaligned_be16(BENCH_TYPE, d + 12);
}

etsec_sim_access bench_log[LOG_CAP];

// The model's and the traps' share of a recorded measurement (records [from, to) of
// bench_log, from a model that was `before` when the recording started); with `u`, the
// unit whose transmit ring of `ring_size` descriptors the kicks sent from (their status
// words as the model left them at each kick), *sent counts the frames the replay had the
// scratch model send. -1 when the replay was not
// possible (a record that filled the log is not whole).
s64 replay_cost(u32 from, u32 to, const models::etsec_hw& before, const etsec_sim_unit* u, unsigned ring_size,
                unsigned long* sent = nullptr)
{
    etsec_sim_unit* s = etsec_sim_scratch();
    const etsec_sim_access* log = bench_log;
    if (!s || to >= LOG_CAP || from > to)
        return -1;
    static void* regs;
    if (!regs)
        regs = ioremap(s->phys, models::etsec_hw::REGS);
    if (!regs)
        return -1;
    for (u32 i = from; i < to; i++)
        if (log[i].width != 4)
            return -1;
    models::etsec_env env = s->hw.env;
    memcpy(static_cast<void*>(&s->hw), &before, sizeof(before));
    s->hw.env = env;
    s->hw.peer = nullptr;
    const u32* tx_ring = u ? static_cast<const u32*>(u->hw.bus_to_virt(u->hw.reg(REG_TBASE0))) : nullptr;
    u32* ring = nullptr;
    if (tx_ring) {
        ring = static_cast<u32*>(kmalloc(ring_size * sizeof(etsec_bd), GFP_KERNEL));
        if (!ring)
            return -1;
        s->hw.set_reg(REG_TBASE0, u32(dma_kaddr_to_phys(ring)) + s->hw.bus_offset);
    }
    // The descriptors as the kicks sent them, not ready: each kick's are made ready before it.
    auto unready = [&] {
        for (unsigned i = 0; i < ring_size; i++) {
            ring[2 * i] = cpu_to_be32(u->tx_sent_status[i] & ~(u32(BD_READY) << 16));
            ring[2 * i + 1] = tx_ring[2 * i + 1];
        }
    };
    volatile u32 sink = 0;
    auto pass = [&](bool access) {
        u64 start = ktime_get_ns();
        for (u32 i = from; i < to; i++) {
            const etsec_sim_access& a = log[i];
            if (ring && a.write && a.offset == REG_TSTAT)
                for (unsigned d = a.tx_from; d != a.tx_to && d < ring_size; d = d + 1 == ring_size ? 0 : d + 1)
                    ring[2 * d] |= cpu_to_be32(u32(BD_READY) << 16);
            auto* at = static_cast<u8*>(regs) + a.offset;
            if (!access)
                sink = sink + a.value;
            else if (a.write)
                iowrite32be(a.value, at);
            else
                sink = sink + ioread32be(at);
        }
        return ktime_get_ns() - start;
    };
    // The scratch unit records into a throw-away log, as the measured one recorded.
    static etsec_sim_access throwaway[LOG_CAP];
    s->log_len = 0;
    s->log_cap = LOG_CAP;
    s->log = throwaway;
    if (ring)
        unready();
    u64 walk = pass(false);
    if (ring)
        unready();
    unsigned long frames = s->hw.tx_frames;
    u64 with = pass(true);
    if (sent)
        *sent = s->hw.tx_frames - frames;
    s->log = nullptr;
    kfree(ring);
    return with > walk ? s64(with - walk) : -1;
}

// The stack's side of receiving `FRAMES` frames on `napi`: built as the driver builds them.
s64 handoff_cost(napi_context* napi, net_device* dev)
{
    page* pages[FRAMES] = {};
    skbuff* skbs[FRAMES] = {};
    bool ok = true;
    for (unsigned i = 0; i < FRAMES && ok; i++) {
        pages[i] = alloc_page(GFP_KERNEL);
        ok = pages[i] != nullptr;
        if (!ok)
            break;
        get_page(pages[i]);  // the ring keeps the other half, as the driver's reuse does
        skbs[i] = build_skb(page_address(pages[i]), RXB_SKB_SIZE);
        ok = skbs[i] != nullptr;
        if (!ok)
            break;
        skb_reserve_room(skbs[i], RXB_PAD);
        bench_frame(skb_put(skbs[i], 60), dev->dev_addr, dev->dev_addr);
        skbs[i]->queue_index = 0;
        skbs[i]->hdr.proto = eth_type_trans(skbs[i], dev);
    }
    s64 ns = -1;
    if (ok) {
        local_bh_disable();
        if (napi_schedule_prep(napi)) {
            u64 start = ktime_get_ns();
            for (unsigned i = 0; i < FRAMES; i++)
                (void)napi_gro_receive(napi, skbs[i]);
            (void)napi_complete_done(napi, int(FRAMES));
            ns = s64(ktime_get_ns() - start);
            for (skbuff*& skb : skbs)
                skb = nullptr;
        }
        local_bh_enable();
    }
    for (unsigned i = 0; i < FRAMES; i++) {
        if (skbs[i])
            kfree_skb(skbs[i]);
        if (pages[i])
            put_page(pages[i]);
    }
    return ns;
}

bool wait_carrier(net_device* a, net_device* b)
{
    for (unsigned t = 0; t < 3000 && !(netdev_has_carrier(a) && netdev_has_carrier(b)); t += 10)
        msleep(10);
    return netdev_has_carrier(a) && netdev_has_carrier(b);
}

void receive_cost(etsec_sim_unit* ub, etsec_private* b)
{
    etsec_group* grp = &b->gfargrp[0];
    napi_context* napi = &grp->napi_rx;
    unsigned rx_irq = grp->irqinfo[ETSEC_IRQ_RX]->irq;
    static models::etsec_hw before;
    u8 frame[60];
    bench_frame(frame, b->ndev->dev_addr, b->ndev->dev_addr);
    s64 best = -1, best_model = 0, best_stack = 0;
    disable_irq(rx_irq);
    for (unsigned r = 0; r < ROUNDS; r++) {
        u64 packets = grp->rx_queue->rx_packets;
        {
            irq_save_guard g;
            for (unsigned i = 0; i < FRAMES; i++)
                ub->hw.receive(frame, sizeof(frame));
        }
        memcpy(static_cast<void*>(&before), &ub->hw, sizeof(before));
        ub->log_len = 0;
        ub->log_cap = LOG_CAP;
        ub->log = bench_log;
        int work = -1;
        u64 ns = 0;
        local_bh_disable();
        if (napi_schedule_prep(napi)) {
            u64 start = ktime_get_ns();
            work = napi->poll(napi, 64);
            ns = ktime_get_ns() - start;
        }
        local_bh_enable();
        ub->log = nullptr;
        if (!KTEST_EXPECT(work == int(FRAMES) && grp->rx_queue->rx_packets == packets + FRAMES))
            break;
        s64 model = replay_cost(0, ub->log_len, before, nullptr, 0);
        s64 stack = handoff_cost(napi, b->ndev);
        if (!KTEST_EXPECT(model > 0 && stack > 0 && u64(model + stack) < ns))
            break;
        s64 driver = s64(ns) - model - stack;
        if (best < 0 || driver < best)
            best = driver, best_model = model, best_stack = stack;
    }
    enable_irq(rx_irq);
    if (best >= 0)
        printk(KERN_INFO "bench: eTSEC receive of a 64-byte frame in a NAPI poll, descriptor to hand-off: "
                         "%lld instructions (the model and its traps, %lld, and the stack's side of the "
                         "hand-off, %lld, taken off)\n",
               (long long)(best / FRAMES), (long long)(best_model / FRAMES), (long long)(best_stack / FRAMES));
}

void transmit_cost(etsec_sim_unit* ua, etsec_private* a, etsec_private* b)
{
    etsec_group* grp = &a->gfargrp[0];
    napi_context* napi = &grp->napi_tx;
    unsigned tx_irq = grp->irqinfo[ETSEC_IRQ_TX]->irq;
    etsec_tx_queue* txq = grp->tx_queue;
    static models::etsec_hw before;
    models::etsec_hw* peer = ua->hw.peer;
    ua->hw.peer = nullptr;  // the peer's receive is model work of another controller
    s64 best = -1, best_model = 0, best_xmit = 0;
    disable_irq(tx_irq);
    for (unsigned r = 0; r < ROUNDS; r++) {
        skbuff* skbs[FRAMES] = {};
        bool ok = true;
        for (unsigned i = 0; i < FRAMES && ok; i++) {
            skbs[i] = alloc_skb(128, GFP_KERNEL);
            ok = skbs[i] != nullptr;
            if (!ok)
                break;
            skb_reserve_room(skbs[i], 64);
            bench_frame(skb_put(skbs[i], 60), b->ndev->dev_addr, a->ndev->dev_addr);
            skb_reset_mac_header(skbs[i]);
            skbs[i]->hdr.proto = cpu_to_be16(BENCH_TYPE);
            skbs[i]->dev = a->ndev;
            skbs[i]->queue_index = 0;
        }
        if (!KTEST_EXPECT(ok)) {
            for (skbuff* skb : skbs)
                if (skb)
                    kfree_skb(skb);
            break;
        }
        unsigned long sent = ua->hw.tx_frames;
        memcpy(static_cast<void*>(&before), &ua->hw, sizeof(before));
        ua->log_len = 0;
        ua->log_cap = LOG_CAP;
        ua->log = bench_log;
        unsigned refused = 0;
        bool polled = false;
        local_bh_disable();
        u64 start = ktime_get_ns();
        for (unsigned i = 0; i < FRAMES; i++)
            refused += a->ndev->ops->start_xmit(skbs[i], a->ndev) != DEV_XMIT_SENT;
        u64 xmit_ns = ktime_get_ns() - start;
        u32 split = ua->log_len;
        if (napi_schedule_prep(napi)) {
            (void)napi->poll(napi, 64);
            polled = true;
        }
        u64 ns = ktime_get_ns() - start;
        local_bh_enable();
        ua->log = nullptr;
        if (!KTEST_EXPECT(!refused && polled && ua->hw.tx_frames == sent + FRAMES && !txq->tx_skbuff[txq->skb_dirtytx]))
            break;
        unsigned long replayed = 0;
        s64 model_xmit = replay_cost(0, split, before, ua, txq->tx_ring_size, &replayed);
        s64 model_poll = replay_cost(split, ua->log_len, before, nullptr, 0);
        // The replay sent what the driver's kicks sent.
        if (!KTEST_EXPECT(replayed == FRAMES && model_xmit > 0 && model_poll > 0 &&
                          u64(model_xmit) < xmit_ns && u64(model_poll) < ns - xmit_ns))
            break;
        s64 model = model_xmit + model_poll;
        s64 driver = s64(ns) - model;
        if (best < 0 || driver < best) {
            best = driver, best_model = model;
            best_xmit = s64(xmit_ns) - model_xmit;
        }
    }
    // Freeing the buffers in the reclaim is the allocator's work, and mapping them the DMA
    // layer's (a cache clean on this core): each timed alone for the report.
    s64 frees = -1, maps = -1, unmaps = -1;
    {
        skbuff* skbs[FRAMES] = {};
        bool ok = true;
        for (unsigned i = 0; i < FRAMES && ok; i++) {
            skbs[i] = alloc_skb(128, GFP_KERNEL);
            ok = skbs[i] != nullptr;
            if (ok)
                (void)skb_put(skbs[i], 60);
        }
        local_bh_disable();
        u64 start = ktime_get_ns();
        for (skbuff*& skb : skbs)
            if (skb)
                __dev_kfree_skb_any(skb, skb_free_reason::consumed);
        if (ok)
            frees = s64(ktime_get_ns() - start);
        local_bh_enable();
        u8* buf = static_cast<u8*>(kmalloc(128, GFP_KERNEL));
        if (buf) {
            dma_addr_t d[FRAMES];
            bool mapped = true;
            u64 t0 = ktime_get_ns();
            for (unsigned i = 0; i < FRAMES; i++)
                d[i] = dma_map_single(a->dev, buf, 60, DMA_DIR_TO_DEVICE);
            u64 t1 = ktime_get_ns();
            for (unsigned i = 0; i < FRAMES; i++) {
                mapped &= !dma_mapping_error(a->dev, d[i]);
                dma_unmap_single(a->dev, d[i], 60, DMA_DIR_TO_DEVICE);
            }
            if (mapped) {
                maps = s64(t1 - t0);
                unmaps = s64(ktime_get_ns() - t1);
            }
            kfree(buf);
        }
    }
    enable_irq(tx_irq);
    ua->hw.peer = peer;
    if (best >= 0) {
        printk(KERN_INFO "bench: eTSEC transmit of a 64-byte frame with its reclaim: %lld instructions "
                         "(the model and its traps, %lld, taken off)\n",
               (long long)(best / FRAMES), (long long)(best_model / FRAMES));
        printk(KERN_INFO "bench: eTSEC transmit per frame: start_xmit %lld (mapping the buffer %lld of it), "
                         "the reclaim's poll %lld (unmapping the buffer %lld and freeing it %lld of it)\n",
               (long long)(best_xmit / FRAMES), (long long)(maps / FRAMES), (long long)((best - best_xmit) / FRAMES),
               (long long)(unmaps / FRAMES), (long long)(frees / FRAMES));
    }
}

void etsec_data_path_cost()
{
    etsec_sim_unit* ua = etsec_sim(0);
    etsec_sim_unit* ub = etsec_sim(1);
    etsec_private* a = priv_of(ua);
    etsec_private* b = priv_of(ub);
    if (!KTEST_EXPECT(a && b))
        return;
    rtnl_lock();
    int ea = dev_open(a->ndev, nullptr), eb = dev_open(b->ndev, nullptr);
    rtnl_unlock();
    if (KTEST_EXPECT(ea == 0 && eb == 0) && KTEST_EXPECT(wait_carrier(a->ndev, b->ndev))) {
        receive_cost(ub, b);
        transmit_cost(ua, a, b);
    }
    rtnl_lock();
    dev_close(a->ndev);
    dev_close(b->ndev);
    rtnl_unlock();
}

}  // namespace

extern const test_case etsec_bench_cases[] = {
    {"eTSEC receive and transmit cost", etsec_data_path_cost},
};
extern const unsigned etsec_bench_case_count = ARRAY_SIZE(etsec_bench_cases);

}  // namespace varnu::ktest

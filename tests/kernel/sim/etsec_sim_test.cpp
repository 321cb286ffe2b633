// The eTSEC driver on the e500 against the two register models of the runner's --sim-etsec
// ("ktest.etsec"): the simulated interrupt controller's domain is the one its node names, the
// driver's three interrupts of each controller are that domain's lines, and a frame sent on
// one controller arrives through the other's receive interrupt and NAPI poll.
#include "../ktest.h"

#include <net/net_namespace.h>
#include <varnu/byteorder.h>
#include <varnu/irq.h>
#include <varnu/irqdomain.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include "../../../drivers/net/ethernet/freescale/gianfar.h"
#include "etsec_sim.h"
#include "sim_irq.h"

namespace varnu::ktest {

namespace {

etsec_private* priv_of(etsec_sim_unit* u)
{
    platform_device* pdev = u ? of_find_device_by_node(u->node) : nullptr;
    if (!pdev)
        return nullptr;
    auto* priv = static_cast<etsec_private*>(platform_get_drvdata(pdev));
    put_device(&pdev->dev);
    return priv;
}

void controllers_use_the_simulated_lines()
{
    of_node* ic = etsec_sim_irq_node();
    if (!KTEST_EXPECT(ic != nullptr))
        return;
    irq_domain* d = sim_irq_domain();
    KTEST_EXPECT(d != nullptr && irq_find_host(ic) == d);
    for (unsigned i = 0; i < ETSEC_SIM_UNITS; i++) {
        etsec_sim_unit* u = etsec_sim(i);
        etsec_private* priv = priv_of(u);
        if (!KTEST_EXPECT(priv != nullptr))
            continue;
        KTEST_EXPECT(u->phys == 0xe8000000ul + 0x1000ul * i);
        KTEST_EXPECT(priv->num_grps == 1);
        // Transmit, receive and error, in the node's order.
        for (unsigned k = 0; k < 3; k++) {
            irq_data* data = irq_get_irq_data(priv->gfargrp[0].irqinfo[k]->irq);
            KTEST_EXPECT(data && data->domain == d && data->hwirq == u->first_line + k);
        }
        KTEST_EXPECT(!memcmp(priv->ndev->dev_addr, "\x02\x00\x5e\x00\x00", 5) && priv->ndev->dev_addr[5] == i + 1);
    }
    KTEST_EXPECT(etsec_sim(0) && etsec_sim(1) && etsec_sim(0)->hw.peer == &etsec_sim(1)->hw);
}

constexpr u16 TEST_TYPE = 0x88b5;
u32 frames_seen;
u8 frame_seen[64];

int on_frame(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    if (frames_seen++ == 0 && skb->len + 14 <= sizeof(frame_seen))
        memcpy(frame_seen, skb_mac_header(skb), skb->len + 14);
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

bool wait_for(bool (*done)(), unsigned ms)
{
    for (unsigned t = 0; t < ms && !done(); t += 10)
        msleep(10);
    return done();
}

void a_frame_crosses_the_wire()
{
    etsec_private* a = priv_of(etsec_sim(0));
    etsec_private* b = priv_of(etsec_sim(1));
    if (!KTEST_EXPECT(a && b))
        return;
    rtnl_lock();
    int ea = dev_open(a->ndev, nullptr), eb = dev_open(b->ndev, nullptr);
    rtnl_unlock();
    if (KTEST_EXPECT(ea == 0 && eb == 0)) {
        static net_device* both[2];
        both[0] = a->ndev, both[1] = b->ndev;
        KTEST_EXPECT(wait_for([] { return netdev_has_carrier(both[0]) && netdev_has_carrier(both[1]); }, 3000));
        packet_handler pt{};
        pt.type = cpu_to_be16(TEST_TYPE);
        pt.dev = b->ndev;
        pt.func = on_frame;
        dev_add_pack(&pt);
        frames_seen = 0;
        unsigned rx_line = etsec_sim(1)->first_line + 1;
        unsigned long delivered = sim_irq_delivered(rx_line);
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        if (KTEST_EXPECT(skb)) {
            skb_reserve_room(skb, 64);
            u8* d = skb_put(skb, 60);
            for (unsigned i = 0; i < 60; i++)
                d[i] = u8(i * 3);
            memcpy(d, b->ndev->dev_addr, 6);
            memcpy(d + 6, a->ndev->dev_addr, 6);
            put_unaligned_be16(TEST_TYPE, d + 12);
            skb_reset_mac_header(skb);
            skb->hdr.proto = cpu_to_be16(TEST_TYPE);
            skb->dev = a->ndev;
            KTEST_EXPECT(dev_queue_xmit(skb) == NET_XMIT_SUCCESS);
            KTEST_EXPECT(wait_for([] { return READ_ONCE(frames_seen) != 0; }, 1000));
            KTEST_EXPECT(frames_seen == 1);
            bool same = !memcmp(frame_seen, b->ndev->dev_addr, 6) && frame_seen[14] == 42 && frame_seen[59] == u8(59 * 3);
            KTEST_EXPECT(same);
            KTEST_EXPECT(sim_irq_delivered(rx_line) > delivered);
            KTEST_EXPECT(etsec_sim(0)->hw.tx_frames >= 1 && etsec_sim(1)->hw.rx_frames >= 1);
        }
        dev_remove_pack(&pt);
    }
    rtnl_lock();
    dev_close(a->ndev);
    dev_close(b->ndev);
    rtnl_unlock();
}

}  // namespace

extern const test_case etsec_sim_cases[] = {
    {"eTSEC controllers on the simulated interrupt lines", controllers_use_the_simulated_lines},
    {"eTSEC frame across the back-to-back models", a_frame_crosses_the_wire},
};
extern const unsigned etsec_sim_case_count = ARRAY_SIZE(etsec_sim_cases);

}  // namespace varnu::ktest

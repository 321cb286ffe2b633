// A device for the queueing-discipline tests: allocated but not registered, with a driver whose
// transmit records each packet (or answers with a chosen code), on the virtual clock of the
// jiffies time source, with packets whose flow is set by hand. Every case starts from a fresh
// allocator and checks at the end that every packet, record and page it took is back.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <varnu/bottom_half.h>
#include <varnu/err.h>
#include <varnu/hrtimer.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>

namespace varnu::qdisctest {

// The driver's side of the test device.
struct driver_state {
    std::vector<u32> sent;  // the hash (flow tag) of each packet the driver took, in order
    std::vector<int> codes;  // answers to give, in order; DEV_XMIT_SENT once they run out
    int timeouts = 0;
    unsigned last_timeout_queue = ~0u;
    // Called once as the driver takes its next packet, then cleared: what another CPU does
    // meanwhile.
    void (*meanwhile)() = nullptr;
};
inline driver_state drv;

inline int test_start_xmit(skbuff* skb, net_device*)
{
    int code = DEV_XMIT_SENT;
    if (void (*f)() = drv.meanwhile) {
        drv.meanwhile = nullptr;
        f();
    }
    if (!drv.codes.empty()) {
        code = drv.codes.front();
        drv.codes.erase(drv.codes.begin());
    }
    if (code == DEV_XMIT_SENT) {
        drv.sent.push_back(skb->hdr.hash);
        consume_skb(skb);
    }
    return code;
}

inline void test_tx_timeout(net_device*, unsigned q)
{
    drv.timeouts++;
    drv.last_timeout_queue = q;
}

// The device the fixture's packets are for: the last one made.
inline net_device* packet_dev;

inline const netdev_driver_ops test_ops = {
    .start_xmit = test_start_xmit,
    .tx_timeout = test_tx_timeout,
};

inline void test_setup(net_device* dev)
{
    dev->mtu = 1500;
    dev->hard_header_len = 14;
    dev->tx_queue_len = 1000;
    dev->ops = &test_ops;
}

class QdiscTest : public ::testing::Test {
protected:
    long live_before = 0;
    std::string log;
    std::optional<host::console_capture> capture;
    std::vector<net_device*> devs;

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        preempt_count_set(0);
        jiffies = 100000;
        timer_wheel_boot_init();
        timekeeping_boot_init();
        hrtimer_boot_init();
        set_softirq_pending(0);
        net_dev_path_init();  // an empty list of disciplines waiting for the transmit softirq
        qdisc_registry_reset_for_test();
        qdisc_attach_reset_for_test();
        drv = {};
        capture.emplace(&log);
        live_before = host::alloc_live;
    }

    void TearDown() override
    {
        set_softirq_pending(0);
        net_dev_path_init();
        rtnl_lock();
        for (net_device* dev : devs) {
            if (timer_pending(&dev->watchdog_timer) && del_timer(&dev->watchdog_timer))
                dev_ref_put(dev);
            netdev_release_qdiscs(dev);
        }
        rtnl_unlock();
        rcu_barrier();
        for (net_device* dev : devs) {
            EXPECT_EQ(*dev->ref_count, 0) << "device references left";
            delete dev->ref_count;
            delete[] dev->tx_queues;
            delete dev;
        }
        rcu_barrier();
        capture.reset();
        host::skb_caches_reset(false);
        preempt_count_set(0);
        EXPECT_EQ(host::alloc_live, live_before) << "heap objects or records leaked";
        EXPECT_EQ(host::pages_live(), 0) << "pages leaked";
    }

    // A device of `txqs` transmit queues with its noop disciplines, never registered, up, with
    // carrier: the lists the transmit path walks, the queues, and a plain reference counter.
    net_device* make_dev(unsigned txqs = 1, u32 private_flags = 0)
    {
        net_device* dev = new net_device();
        strcpy(dev->name, "sim0");
        for (list_head* l : {&dev->napi_contexts, &dev->all_taps, &dev->type_handlers, &dev->close_link})
            list_init(l);
        dev->tx_queues = new netdev_tx_queue[txqs]();
        dev->num_tx_queues = dev->real_num_tx_queues = txqs;
        dev->num_rx_queues = dev->real_num_rx_queues = 1;
        for (unsigned i = 0; i < txqs; i++) {
            dev->tx_queues[i].dev = dev;
            dev->tx_queues[i].lock_owner_cpu = -1;
        }
        dev->ref_count = new int(0);
        dev->gso_segs_limit = 65535;
        test_setup(dev);
        dev->private_flags |= private_flags;
        dev->flags |= IFACE_UP;
        netdev_init_qdiscs(dev);
        set_bit(DEV_STATE_START, &dev->state);
        set_bit(DEV_STATE_PRESENT, &dev->state);
        clear_bit(DEV_STATE_NOCARRIER, &dev->state);
        devs.push_back(dev);
        packet_dev = dev;
        return dev;
    }

    // A discipline of `ops` on queue `txq` of `dev`, initialised with `opt` (may be null).
    Qdisc* make_qdisc(net_device* dev, const Qdisc_ops* ops, const nla_header* opt = nullptr, unsigned txq = 0,
                      int* err = nullptr)
    {
        Qdisc* q = qdisc_alloc_instance(&dev->tx_queues[txq], ops, nullptr);
        EXPECT_FALSE(IS_ERR(q));
        q->parent = TC_HANDLE_ROOT;
        int e = ops->init ? ops->init(q, const_cast<nla_header*>(opt), nullptr) : 0;
        if (err)
            *err = e;
        return q;
    }

    // A 14 + `payload` byte frame tagged with `hash` (the flow: a software hash, so no
    // dissection), for queue `queue`.
    static skbuff* pkt(u32 hash, u32 payload = 86, u16 queue = 0)
    {
        skbuff* skb = alloc_skb(payload + 14 + 64, GFP_KERNEL);
        skb_reserve_room(skb, 64);
        memset(skb_put(skb, payload + 14), 0, payload + 14);
        skb->hdr.hash = hash;
        skb->hdr.hash_sw = 1;
        skb->queue_index = queue;
        skb->dev = packet_dev;
        qdisc_cb(skb)->pkt_len = skb->len;
        return skb;
    }

    // An IPv4 frame with the given TOS byte (ECN in the low two bits).
    static skbuff* ipv4_pkt(u32 hash, u8 tos, u32 payload = 86)
    {
        skbuff* skb = pkt(hash, payload);
        skb->hdr.proto = cpu_to_be16(0x0800);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, 14);
        u8* ip = skb->data + 14;
        ip[0] = 0x45;
        ip[1] = tos;
        return skb;
    }

    // Enqueues and frees what the discipline dropped; the enqueue's result.
    static int enqueue(Qdisc* q, skbuff* skb)
    {
        skbuff* to_free = nullptr;
        int rc = q->enqueue(skb, q, &to_free);
        kfree_skb_list(to_free);
        return rc;
    }

    // The flows of the packets dequeued until the discipline is empty (or `max`), freed.
    static std::vector<u32> drain(Qdisc* q, size_t max = 100000)
    {
        std::vector<u32> out;
        while (out.size() < max) {
            skbuff* skb = q->dequeue(q);
            if (!skb)
                break;
            out.push_back(skb->hdr.hash);
            kfree_skb(skb);
        }
        return out;
    }

    // The virtual clock moves on by `n` ticks (4 ms each), running the timer wheel.
    static void tick(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; i++) {
            jiffies++;
            preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
            timer_wheel_softirq(nullptr);
            preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
        }
    }

    static nla_header* u32_attr(std::vector<u8>& buf, u16 type, u32 v)
    {
        size_t at = buf.size();
        buf.resize(at + 8);
        nla_header hdr = {8, type};
        memcpy(&buf[at], &hdr, 4);
        memcpy(&buf[at + 4], &v, 4);
        return reinterpret_cast<nla_header*>(&buf[at]);
    }

    // An options nest (type 2) of u32 attributes.
    static std::vector<u8> nest(std::initializer_list<std::pair<u16, u32>> attrs)
    {
        std::vector<u8> buf(4);
        for (auto [t, v] : attrs)
            u32_attr(buf, t, v);
        nla_header hdr = {u16(buf.size()), 2};
        memcpy(buf.data(), &hdr, 4);
        return buf;
    }
    static const nla_header* as_attr(const std::vector<u8>& b) { return reinterpret_cast<const nla_header*>(b.data()); }
};

}  // namespace varnu::qdisctest

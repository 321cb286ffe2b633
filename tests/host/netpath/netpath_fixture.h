// The data path's host fixture: pages and buffer caches booted afresh with a leak check (the
// buffer tests' fixture), a clean softirq state with the network softirqs installed, the
// softnet state reset, jiffies at a known value and the console captured. Frames are built as on a wire: an Ethernet header,
// IPv4, then TCP or UDP over a payload of pattern bytes, so a case can check every byte that
// comes out of segmentation, GRO and delivery. A small IPv4 offload (test_inet.h) stands in
// for the protocols' segmentation and GRO callbacks.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>
#include <host_net.h>

#include <optional>
#include <string>
#include <vector>

#include <varnu/bottom_half.h>
#include <varnu/hardirq.h>
#include <varnu/inet_utils.h>
#include <varnu/ratelimit.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "../skb/skb_fixture.h"

namespace varnu::nettest {

using skbtest::pattern;

// A device record that is never registered: the lists a data path walks, one transmit queue
// without a discipline, the driver operations a case gives.
struct bare_dev {
    net_device dev{};
    netdev_tx_queue txq[4]{};
    netdev_driver_ops ops{};
    u8 addr[6] = {0x02, 0, 0, 0, 0, 2};

    explicit bare_dev(const char* name, unsigned queues = 1)
    {
        for (list_head* l : {&dev.napi_contexts, &dev.all_taps, &dev.type_handlers})
            list_init(l);
        (void)strscpy(dev.name, name, sizeof(dev.name));
        dev.ifindex = 7;
        dev.hard_header_len = 14;
        dev.mtu = 1500;
        dev.flags = IFACE_UP;
        set_bit(DEV_STATE_START, &dev.state);
        set_bit(DEV_STATE_PRESENT, &dev.state);
        dev.features = DEV_FEAT_GRO;
        dev.gso_segs_limit = GSO_MAX_SEGS_DEV;
        dev.tx_queues = txq;
        dev.num_tx_queues = dev.real_num_tx_queues = queues;
        dev.num_rx_queues = dev.real_num_rx_queues = 1;
        for (netdev_tx_queue& q : txq) {
            q.dev = &dev;
            q.lock_owner_cpu = -1;
        }
        dev.ops = &ops;
        dev.dev_addr = addr;
        dev.addr_len = 6;
        memset(dev.broadcast, 0xff, 6);
    }
};

// The buffer fixture's fresh allocator and leak check (skb_fixture.h), plus the softirq and
// softnet state and the console.
class NetpathTest : public skbtest::SkbTest {
protected:
    std::string log;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        SkbTest::SetUp();
        capture.emplace(&log);
        preempt_count_set(0);
        set_softirq_pending(0);
        softirq_boot_init();
        jiffies = 100000;
        net_dev_path_init();
        host::napi_reset_once_messages();
        // Every case may print its rate-limited messages.
        net_ratelimit_state.begin = 0;
        net_ratelimit_state.printed = 0;
        net_ratelimit_state.missed = 0;
    }

    void TearDown() override
    {
        set_softirq_pending(0);
        capture.reset();
        SkbTest::TearDown();
    }

    // Runs the softirqs that are pending, as an interrupt exit would.
    static void run_softirqs()
    {
        local_irq_disable();
        softirq_handle_pending();
        local_irq_enable();
    }
};

}  // namespace varnu::nettest

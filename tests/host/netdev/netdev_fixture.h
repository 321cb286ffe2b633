// The device core's host fixture: pages and buffer caches booted afresh with a leak check, the
// network core started once per run (the namespace cache, the device core's per-namespace
// operations and "lo" of the initial namespace), the console captured, and at the end of
// every case a check that the initial namespace holds "lo" alone again. Devices are made with
// `make_dev` (an Ethernet-like record with a private driver table) and registered under RTNL.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_console.h>
#include <host_pages.h>
#include <host_skb.h>
#include <host_sysfs.h>
#include <host_waits.h>
#include <varnu/idr.h>

#include <optional>
#include <string>
#include <vector>

#include <net/net_namespace.h>
#include <varnu/bottom_half.h>
#include <varnu/hardirq.h>
#include <varnu/ratelimit.h>
#include <varnu/inet_utils.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/percpu.h>
#include <varnu/rcupdate.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu::netdevtest {

inline int count_in(const std::string& log, const std::string& what)
{
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        n++;
    return n;
}

// A listener that records the events it sees and can refuse one of them.
struct recorder {
    notifier_block nb{};
    std::vector<std::pair<unsigned long, std::string>> seen;
    unsigned long veto_event = 0;
    int veto_errno = 0;
    int veto_after = 0;  // refuse only after this many matching events went through

    static int call(notifier_block* nb, unsigned long event, void* ptr)
    {
        auto* r = reinterpret_cast<recorder*>(nb);
        net_device* dev = netdev_event_dev(ptr);
        r->seen.emplace_back(event, dev->name);
        if (event == r->veto_event && r->veto_errno) {
            if (r->veto_after > 0) {
                r->veto_after--;
                return 0;
            }
            return notifier_from_errno(r->veto_errno);
        }
        return 0;
    }
    recorder() { nb.notifier_call = call; }
    std::vector<std::string> names_of(unsigned long event) const
    {
        std::vector<std::string> out;
        for (auto& [e, n] : seen)
            if (e == event)
                out.push_back(n);
        return out;
    }
    int count(unsigned long event) const { return int(names_of(event).size()); }
};
static_assert(offsetof(recorder, nb) == 0);

// A driver table each case may fill; the setup gives devices an Ethernet-like shape.
struct test_driver {
    netdev_driver_ops ops{};
    int inits = 0, uninits = 0, opens = 0, stops = 0, rx_modes = 0;
    int init_result = 0;
};
inline test_driver* driver_of(net_device* dev)
{
    return *static_cast<test_driver**>(netdev_private(dev));
}

class NetdevTest : public ::testing::Test {
protected:
    long live_before = 0;
    std::string log;
    std::optional<host::console_capture> capture;
    test_driver drv;

    static void SetUpTestSuite()
    {
        static bool started;
        if (!started) {
            // The per-CPU allocator once for the run: "lo" keeps its counter across cases.
            alignas(4096) static char percpu_unit[8 * 4096];
            percpu_test_setup(percpu_unit);
            workqueue_host_setup();
            // The device model and sysfs for /sys/class/net.
            host_sysfs_setup();
            device_model_init();
            ASSERT_EQ(net_ns_init(), 0);
            ASSERT_EQ(net_defaults_start(), 0);
            ASSERT_EQ(netdev_core_init(), 0);
            ASSERT_EQ(loopback_register_ops(), 0);
            started = true;
        }
    }

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        // The radix trees' per-CPU reserve is the process's, and stays filled once filled: it
        // is filled before the count, so that a case that numbers a record in an IDR first is
        // not charged with it.
        idr_preload(GFP_KERNEL);
        idr_preload_end();
        live_before = host::alloc_live;
        capture.emplace(&log);
        preempt_count_set(0);
        set_softirq_pending(0);
        softirq_boot_init();
        local_irq_enable();
        jiffies = 100000;
        timer_wheel_boot_init();
        rcu_barrier();
        workqueue_host_run_pending();
        net_dev_path_init();
        net_ratelimit_state.begin = 0;
        net_ratelimit_state.printed = 0;
        net_ratelimit_state.missed = 0;
        drv.ops.init = [](net_device* d) { driver_of(d)->inits++; return driver_of(d)->init_result; };
        drv.ops.uninit = [](net_device* d) { driver_of(d)->uninits++; };
        drv.ops.open = [](net_device* d) { driver_of(d)->opens++; return 0; };
        drv.ops.stop = [](net_device* d) { driver_of(d)->stops++; return 0; };
        drv.ops.set_rx_mode = [](net_device* d) { driver_of(d)->rx_modes++; };
        drv.ops.start_xmit = [](skbuff* skb, net_device*) { kfree_skb(skb); return DEV_XMIT_SENT; };
    }

    void TearDown() override
    {
        host_schedule_timeout = nullptr;
        rcu_barrier();
        workqueue_host_run_pending();
        set_softirq_pending(0);
        int devices = 0;
        for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link)) {
            (void)d;
            devices++;
        }
        EXPECT_EQ(devices, 1) << "only lo is left in the initial namespace";
        init_net.ifindex = 1;  // the next case numbers its devices from 2 again
        capture.reset();
        host::skb_caches_reset(false);
        EXPECT_EQ(host::alloc_live, live_before) << "heap objects or records leaked";
        EXPECT_EQ(host::pages_live(), 0) << "pages leaked";
    }

    static void ether_like(net_device* dev)
    {
        dev->type = HWTYPE_ETHER;
        dev->hard_header_len = 14;
        dev->min_header_len = 14;
        dev->addr_len = 6;
        dev->mtu = 1500;
        dev->min_mtu = 68;
        dev->max_mtu = 9000;
        dev->tx_queue_len = 1000;
        dev->flags = IFACE_BROADCAST | IFACE_MULTICAST;
        memset(dev->broadcast, 0xff, 6);
    }

    // An unregistered device named `name` (a template or a plain name) using this case's driver.
    net_device* make_dev(const char* name, net_namespace* n = &init_net, void (*setup)(net_device*) = ether_like)
    {
        net_device* dev = alloc_netdev(sizeof(test_driver*), name, NAME_ASSIGN_USER, setup);
        EXPECT_NE(dev, nullptr);
        *static_cast<test_driver**>(netdev_private(dev)) = &drv;
        dev->ops = &drv.ops;
        dev->namespace_ = n;
        return dev;
    }
    net_device* registered(const char* name, net_namespace* n = &init_net)
    {
        net_device* dev = make_dev(name, n);
        rtnl_lock();
        int err = register_netdevice(dev);
        rtnl_unlock();
        EXPECT_EQ(err, 0) << name;
        return dev;
    }
    // Unregisters and frees a device registered by the case, putting the index counter back.
    void drop(net_device* dev)
    {
        rtnl_lock();
        unregister_netdevice(dev);
        rtnl_unlock();
        free_netdev(dev);
    }
};

}  // namespace varnu::netdevtest

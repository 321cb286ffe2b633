// The controller pair under the TCP cases (controller_link.h): the board brought up and
// taken down, the wire between the two models.
#include "controller_link.h"

#include <algorithm>

#include "../of/dt_fixture.h"
#include "../of/irq_domain_fixture.h"

#include <host_alloc.h>
#include <host_io.h>
#include <varnu/kmod.h>
#include <varnu/mdio.h>
#include <varnu/of_device.h>
#include <varnu/of_platform.h>
#include <varnu/of_mdio.h>
#include <varnu/phy.h>
#include <varnu/phy_fixed.h>
#include <varnu/platform_device.h>

namespace tcpnettest {

void* controller_link::map(unsigned long phys, size_t size) { return active ? active->map_board(phys, size) : nullptr; }

int controller_link::create(net_namespace* client, net_namespace* server)
{
    if (int err = start_driver(); err)
        return err;
    // No module loader: a PHY's driver request finds nothing, which creation takes as success.
    memcpy(saved_modprobe, modprobe_path, sizeof(modprobe_path));
    modprobe_path[0] = 0;
    if (int err = genphy_drivers_register(); err) {
        memcpy(modprobe_path, saved_modprobe, sizeof(modprobe_path));
        return err;
    }
    made = true;  // from here on, a failure leaves what destroy takes down
    if (int err = fixed_mdio_bus_init(); err)
        return err;
    std::vector<char> board = make_board();
    // The controllers map every head the stack hands them.
    host::heads_in_arena = true;
    active = this;
    host::ioremap_hook = map;
    dt_test::make_live_tree(board);
    loaded = true;
    of_core_init();
    if (int err = board_started(); err)
        return err;
    if (int err = of_platform_default_populate(nullptr, nullptr, nullptr); err)
        return err;
    net_namespace* to[2] = {client, server};
    for (unsigned i = 0; i < 2; i++) {
        ends[i] = bind(i);
        if (!ends[i])
            return -ENODEV;
        rtnl_lock();
        int err = dev_change_net_namespace(ends[i], to[i], "eth%d");
        if (!err)
            err = dev_open(ends[i], nullptr);
        rtnl_unlock();
        if (err)
            return err;
    }
    // The PHY state machine reports the fixed links up: the carrier comes on and the link
    // watch gives each device its queue discipline.
    for (int i = 0; i < 10 && !(netdev_has_carrier(ends[0]) && netdev_has_carrier(ends[1])); i++) {
        rcu_barrier();
        workqueue_host_run_pending();
    }
    if (!netdev_has_carrier(ends[0]) || !netdev_has_carrier(ends[1]))
        return -ENOLINK;
    rcu_barrier();
    workqueue_host_run_pending();
    return 0;
}

void controller_link::destroy()
{
    if (!made)
        return;
    made = false;
    // The host's work queue runs every pending item when one is cancelled, and the
    // close's last pass of the PHY state machine would report the link down, under RTNL,
    // to a link watch that takes RTNL: the fixed links go down first, and the link watch
    // runs, before each close.
    for (net_device* dev : ends)
        if (dev && (dev->flags & IFACE_UP) && dev->phydev) {
            EXPECT_EQ(fixed_phy_change_carrier(dev, false), 0);
            phy_queue_state_machine(dev->phydev, 0);
        }
    for (net_device* dev : ends)
        if (dev && (dev->flags & IFACE_UP)) {
            workqueue_host_run_pending();
            rtnl_lock();
            dev_close(dev);
            rtnl_unlock();
        }
    workqueue_host_run_pending();
    closed();
    if (loaded && of_root) {
        // The top level's devices, each taking the devices below it.
        for (of_node* np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
            if (platform_device* pdev = of_find_device_by_node(np)) {
                put_device(&pdev->dev);
                if (np->parent == of_root)
                    of_platform_device_destroy(&pdev->dev, nullptr);
            }
        }
    }
    ends[0] = ends[1] = nullptr;
    release_board();
    dt_test::remove_irq_domains();
    dt_test::reset_live_tree();
    dt_test::free_trees();
    loaded = false;
    host::ioremap_hook = nullptr;
    host::heads_in_arena = false;
    active = nullptr;
    fixed_mdio_bus_reset_for_test();
    genphy_drivers_unregister();
    memcpy(modprobe_path, saved_modprobe, sizeof(modprobe_path));
}

void controller_link::deliver(from dir, const bytes& frame) { deliver_together(dir, {frame}); }

void controller_link::deliver_together(from dir, const std::vector<bytes>& frames)
{
    for (const bytes& frame : frames)
        receive(dir == from::client ? 1 : 0, frame);
    run();
}

// Until no controller sends, both interrupt outputs are off and no softirq is pending: what
// the controllers take from their rings, each one's interrupt handler, then the softirqs; then
// what the controllers sent meanwhile goes onto the wire.
void controller_link::run()
{
    for (int round = 0; round < 1000; round++) {
        bool any = false;
        for (unsigned i = 0; i < 2; i++)
            if (ends[i] && transmit(i))
                any = true;
        for (unsigned i = 0; i < 2; i++) {
            if (!ends[i] || irq_held[i] || !irq_line(i))
                continue;
            any = true;
            local_irq_disable();
            interrupt(i);
            local_irq_enable();
        }
        local_irq_disable();
        bool pending = local_softirq_pending();
        softirq_handle_pending();
        local_irq_enable();
        for (unsigned i = 0; i < 2; i++) {
            if (!ends[i])
                continue;
            for (bytes& f : take_sent(i))
                sent(i ? from::server : from::client, std::move(f));
        }
        if (!any && !pending)
            return;
    }
    ADD_FAILURE() << "the interrupt outputs never went quiet";
}

std::vector<u8> ControllerPairTest::stream(const pair& p, size_t n, u32 ticks, u32 late_every, size_t unread)
{
    std::vector<u8> all, got;
    size_t sent = 0;
    size_t want = n + unread;
    for (u32 t = 0; t < ticks && all.size() < want; t++) {
        if (late_every)
            pair_link()->irq_held[int(from::server)] = t % late_every != 0;
        while (sent < n) {
            int r = send(p.client, std::min<size_t>(n - sent, 64 << 10));
            if (r <= 0)
                break;
            sent += size_t(r);
        }
        while (recv(p.server, 1 << 16, &got) > 0)
            all.insert(all.end(), got.begin(), got.end());
        if (all.size() < want)
            advance(1);
    }
    pair_link()->irq_held[int(from::server)] = false;
    link->run();
    return all;
}

std::vector<u8> ControllerPairTest::pattern(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = u8(i * 7 + 3);
    return v;
}

}  // namespace tcpnettest

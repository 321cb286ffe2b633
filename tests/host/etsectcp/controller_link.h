// Two Ethernet controllers on their register models as the two ends of the TCP cases' link
// (the eTSEC pair of tests/host/etsectcp, the UCC pair of tests/host/ucctcp): a board tree
// with both controllers, each on a fixed gigabit link, probed by their driver, the client's
// network device moved into the client's namespace and the server's into the server's, and
// both opened through the device core (PHY connected, interrupts requested, rings made). The
// models are not wired to each other: what one transmits is taken from it and goes onto the
// cases' wire, and what the wire hands on arrives at the other model's receive, so the tap
// sits between the two controllers. Interrupts are taken as each driver's own tests take
// them: while a model's interrupt output is on, the driver's handler runs with interrupts
// off, then the softirqs its NAPI polls were scheduled on.
#pragma once

#include "../tcpnet/tcpnet_fixture.h"

#include <varnu/kmod.h>
#include <varnu/phy.h>
#include <varnu/phy_fixed.h>

namespace tcpnettest {

struct controller_link : tcpnet_link {
    // While set, that controller's interrupt output is not taken (interrupts off on its CPU):
    // its events wait, and the softirqs run on.
    bool irq_held[2] = {false, false};

    int create(net_namespace* client, net_namespace* server) final;
    void destroy() final;
    net_device* end(from side) const final { return ends[int(side)]; }
    void deliver(from dir, const bytes& frame) final;
    void deliver_together(from dir, const std::vector<bytes>& frames) final;
    void run() final;

protected:
    net_device* ends[2] = {nullptr, nullptr};  // by unit: 0 the client's, 1 the server's

    // ---- what each pair provides ----
    // Once per run: the driver and what it needs registered.
    virtual int start_driver() = 0;
    // The models made; the board tree with both controllers.
    virtual std::vector<char> make_board() = 0;
    // The models' memory behind a mapping of `phys`, or null.
    virtual void* map_board(unsigned long phys, size_t size) = 0;
    // With the tree live and before its devices are made: interrupt domains, the engines
    // the controllers sit on.
    virtual int board_started() = 0;
    // Unit `unit`'s network device once the tree's devices were made, its interrupts
    // requestable and its model bound; null when it was not probed.
    virtual net_device* bind(unsigned unit) = 0;
    // Both ends closed, their devices not yet gone.
    virtual void closed() {}
    // After the tree's devices are gone and before the tree: the models and engines released.
    virtual void release_board() = 0;

    // ---- the controllers' side of the wire ----
    // The controller takes what is ready in its transmit rings: how many frames.
    virtual unsigned transmit(unsigned unit) = 0;
    virtual bool irq_line(unsigned unit) const = 0;
    // The driver's handler of the unit's interrupt, with interrupts off.
    virtual void interrupt(unsigned unit) = 0;
    // The frames the controller sent since the last call, in order.
    virtual std::vector<bytes> take_sent(unsigned unit) = 0;
    virtual void receive(unsigned unit, const bytes& frame) = 0;

private:
    char saved_modprobe[sizeof(modprobe_path)] = {};
    bool made = false;    // the PHY drivers registered: destroy has something to undo
    bool loaded = false;  // the tree is the live one
    static inline controller_link* active;
    static void* map(unsigned long phys, size_t size);
};

// The cases that stream through a controller pair's rings.
struct ControllerPairTest : TcpNetTest {
    controller_link* pair_link() { return static_cast<controller_link*>(link.get()); }

    // The client streams `n` bytes more; the server reads whatever came each tick, until
    // those and the `unread` bytes sent before did, or `ticks` passed. What the server read.
    // With `late_every`, the server's interrupt is taken only every that many ticks: the
    // frames of the ticks between wait in its ring.
    std::vector<u8> stream(const pair& p, size_t n, u32 ticks, u32 late_every = 0, size_t unread = 0);
    // The bytes of a stream `send` makes.
    static std::vector<u8> pattern(size_t n);

    // `change` under RTNL on each end, as a request of user space makes it, with the fixed
    // links down meanwhile: a change that restarts the controller stops its PHY, whose last
    // pass would report the link down to the link watch, which the host's work queue runs
    // there and then, and which takes RTNL. The links come up again before the case goes on.
    template <class F>
    void with_links_down(F change)
    {
        for (from side : {from::client, from::server}) {
            EXPECT_EQ(fixed_phy_change_carrier(end_of(side), false), 0);
            phy_queue_state_machine(end_of(side)->phydev, 0);
        }
        workqueue_host_run_pending();
        for (from side : {from::client, from::server}) {
            rtnl_lock();
            change(end_of(side));
            rtnl_unlock();
            workqueue_host_run_pending();
        }
        for (from side : {from::client, from::server}) {
            EXPECT_EQ(fixed_phy_change_carrier(end_of(side), true), 0);
            phy_queue_state_machine(end_of(side)->phydev, 0);
        }
        auto up = [this] { return netdev_has_carrier(end_of(from::client)) && netdev_has_carrier(end_of(from::server)); };
        EXPECT_TRUE(advance_until(up, 5 * HZ));
        advance(HZ);  // the link watch's delayed events
    }
};

}  // namespace tcpnettest

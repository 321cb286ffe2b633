// The cases of this folder run over a simeth pair: its wire tap takes every frame an end
// transmits (paged data included) and a frame from the wire goes into a fresh buffer, as a
// receiving port fills one, for the peer's poll. The ends offload nothing.
#include "tcpnet_fixture.h"

namespace tcpnettest {

namespace {

struct simeth_link final : tcpnet_link {
    simeth_pair pair{};
    static inline simeth_link* active;

    static void tap(net_device* dev, skbuff* skb)
    {
        bytes raw(skb->len);
        if (active && skb_copy_bits(skb, 0, raw.data(), int(skb->len)) == 0)
            active->sent(dev == active->pair.a ? from::client : from::server, std::move(raw));
        consume_skb(skb);
    }

    int create(net_namespace* client, net_namespace* server) override
    {
        int err = simeth_create(&pair, client, server, 64);
        if (err)
            return err;
        active = this;
        for (net_device* dev : {pair.a, pair.b}) {
            simeth_set_offloads(dev, false, false, false);
            simeth_of(dev)->wire_tap = tap;
        }
        return 0;
    }

    void destroy() override
    {
        active = nullptr;
        if (pair.a)
            simeth_destroy(&pair);
    }

    net_device* end(from side) const override { return side == from::client ? pair.a : pair.b; }
    bool gathers(int) const override { return false; }

    void deliver(from dir, const bytes& frame) override { deliver_together(dir, {frame}); }

    void deliver_together(from dir, const std::vector<bytes>& frames) override
    {
        for (const bytes& frame : frames) {
            skbuff* skb = alloc_skb(unsigned(frame.size()) + 64, GFP_ATOMIC);
            ASSERT_NE(skb, nullptr);
            skb_reserve_room(skb, 32 + 2);  // the IPv4 header word-aligned after the 14-byte Ethernet one
            memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
            simeth_wire_deliver(end(dir), skb);
        }
        // The softirqs the arrivals raised (the peer's poll) run now, as at an interrupt's exit.
        local_irq_disable();
        softirq_handle_pending();
        local_irq_enable();
    }

    // The tap hands each frame on as it is sent: nothing waits.
    void run() override {}
};

}  // namespace

std::unique_ptr<tcpnet_link> tcpnet_link_make() { return std::make_unique<simeth_link>(); }

}  // namespace tcpnettest

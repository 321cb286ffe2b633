// Network namespaces: every namespace gets "lo" at index 1 with index counters of its own,
// per-namespace operations run in registration order and are torn down in reverse, and a
// dying namespace unregisters its devices in one batch (others go back to the initial one);
// a frame sent on "lo" comes back once with both counters grown by one packet.
#include <varnu/byteorder.h>
#include <varnu/err.h>

#include "netdev_fixture.h"

namespace varnu::netdevtest {
namespace {

using NamespaceTest = NetdevTest;

net_namespace* new_ns()
{
    net_namespace* n = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    EXPECT_FALSE(IS_ERR(n));
    return n;
}

TEST_F(NamespaceTest, EveryNamespaceHasLoAtIndexOneAndItsOwnCounter)
{
    ASSERT_NE(init_net.loopback_dev, nullptr);
    EXPECT_EQ(init_net.loopback_dev->ifindex, 1);
    EXPECT_STREQ(init_net.loopback_dev->name, "lo");
    net_device* e0 = registered("eth%d");
    net_namespace* a = new_ns();
    net_namespace* b = new_ns();
    for (net_namespace* n : {a, b}) {
        ASSERT_NE(n->loopback_dev, nullptr);
        EXPECT_EQ(n->loopback_dev->ifindex, 1);
        EXPECT_EQ(netdev_namespace(n->loopback_dev), n);
        EXPECT_EQ(__dev_get_by_name(n, "lo"), n->loopback_dev);
        EXPECT_EQ(__dev_get_by_name(n, "eth0"), nullptr) << "the initial namespace's devices are not seen";
    }
    net_device* a0 = registered("eth%d", a);
    EXPECT_STREQ(a0->name, "eth0") << "names are per namespace";
    EXPECT_EQ(a0->ifindex, 2) << "so are indexes";
    EXPECT_EQ(e0->ifindex, 2);
    EXPECT_NE(a->ns.inum, b->ns.inum);
    EXPECT_NE(a->ns.inum, init_net.ns.inum);
    // A shared namespace is the same record with one more reference.
    net_namespace* same = netns_create_or_share(0, &init_user_ns, a);
    EXPECT_EQ(same, a);
    put_net(same);

    a0->features |= DEV_FEAT_NETNS_LOCAL;
    a0->free_on_unregister = true;
    put_net(a);
    put_net(b);
    net_cleanup_batch();
    EXPECT_EQ(__dev_get_by_index(&init_net, 2), e0) << "the initial namespace is untouched";
    drop(e0);
}

TEST_F(NamespaceTest, TeardownUnregistersLocalDevicesInOneBatchAndMovesTheOthersHome)
{
    net_device* home = registered("eth0");  // the moved device's name is taken at home
    net_namespace* n = new_ns();
    net_device* local = registered("veth%d", n);
    local->features |= DEV_FEAT_NETNS_LOCAL;
    local->free_on_unregister = true;
    net_device* plain = registered("eth%d", n);
    EXPECT_EQ(plain->ifindex, 3);
    rtnl_lock();
    ASSERT_EQ(dev_open(n->loopback_dev, nullptr), 0);
    ASSERT_EQ(dev_open(local, nullptr), 0);
    rtnl_unlock();
    recorder r;
    EXPECT_EQ(register_netdevice_notifier(&r.nb), 0);
    r.seen.clear();

    put_net(n);
    net_cleanup_batch();

    // The plain device went back to the initial namespace as "dev<index>".
    EXPECT_EQ(__dev_get_by_name(&init_net, "dev3"), plain);
    EXPECT_EQ(netdev_namespace(plain), &init_net);
    EXPECT_EQ(plain->ifindex, 3);
    // lo and the local device went down together, then were unregistered together (the
    // batch is queued newest first).
    std::vector<std::string> order;
    for (auto& [e, name] : r.seen)
        if (name != "dev3" && name != "eth0")
            order.push_back(std::string(netdev_cmd_to_name(e)) + " " + name);
    EXPECT_EQ(order, (std::vector<std::string>{
                         "NETDEV_GOING_DOWN veth0", "NETDEV_GOING_DOWN lo", "NETDEV_DOWN veth0",
                         "NETDEV_DOWN lo", "NETDEV_UNREGISTER veth0", "NETDEV_UNREGISTER lo"}));
    EXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
    drop(plain);
    drop(home);
}

std::vector<std::string>* ops_log;
int ops_init_a(net_namespace*) { ops_log->push_back("init A"); return 0; }
int ops_init_b(net_namespace*) { ops_log->push_back("init B"); return 0; }
int ops_init_d(net_namespace*) { ops_log->push_back("init D"); return 0; }
void ops_exit_a(net_namespace*) { ops_log->push_back("exit A"); }
void ops_exit_b(net_namespace*) { ops_log->push_back("exit B"); }
void ops_exit_d(net_namespace*) { ops_log->push_back("exit D"); }
net_namespace* fail_on;
int fail_second(net_namespace* n)
{
    ops_log->push_back("init F");
    return n == fail_on ? -ENOMEM : 0;
}
void exit_f(net_namespace*) { ops_log->push_back("exit F"); }

TEST_F(NamespaceTest, OperationsRunInOrderAndTearDownInReverse)
{
    std::vector<std::string> log_;
    ops_log = &log_;
    pernet_ops a{}, b{}, d{};
    a.init = ops_init_a;
    a.exit = ops_exit_a;
    b.init = ops_init_b;
    b.exit = ops_exit_b;
    d.init = ops_init_d;
    d.exit = ops_exit_d;
    ASSERT_EQ(register_pernet_device(&d), 0);
    ASSERT_EQ(register_pernet_subsys(&a), 0);
    ASSERT_EQ(register_pernet_subsys(&b), 0);
    log_.clear();
    net_namespace* n = new_ns();
    EXPECT_EQ(log_, (std::vector<std::string>{"init A", "init B", "init D"}));
    log_.clear();
    put_net(n);
    net_cleanup_batch();
    EXPECT_EQ(log_, (std::vector<std::string>{"exit D", "exit B", "exit A"}));
    unregister_pernet_subsys(&b);
    unregister_pernet_subsys(&a);
    unregister_pernet_device(&d);

    // An operation whose init fails on the second of three namespaces runs its exit on the
    // ones it initialised and is not registered.
    net_namespace* x = new_ns();
    net_namespace* y = new_ns();
    log_.clear();
    pernet_ops f{};
    f.init = fail_second;
    f.exit = exit_f;
    fail_on = x;  // namespaces in order: the initial one, x, y
    EXPECT_EQ(register_pernet_subsys(&f), -ENOMEM);
    EXPECT_EQ(log_, (std::vector<std::string>{"init F", "init F", "exit F"}));
    put_net(x);
    put_net(y);
    log_.clear();
    net_cleanup_batch();
    EXPECT_TRUE(std::find(log_.begin(), log_.end(), "exit F") == log_.end()) << "not registered";
}

int delivered;
int lo_rx(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    delivered++;
    kfree_skb(skb);
    return 0;
}

TEST_F(NamespaceTest, FrameOnLoIsReceivedOnceAndCounted)
{
    net_namespace* n = new_ns();
    net_device* lo = n->loopback_dev;
    rtnl_lock();
    ASSERT_EQ(dev_open(lo, nullptr), 0);
    rtnl_unlock();
    packet_handler pt{};
    pt.type = cpu_to_be16(0x88b5);
    pt.func = lo_rx;
    dev_add_pack(&pt);
    delivered = 0;

    constexpr unsigned LEN = 60;
    skbuff* skb = alloc_skb(LEN + 64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve_room(skb, 32);
    u8* p = static_cast<u8*>(skb_put(skb, LEN));
    memset(p, 0, LEN);
    p[12] = 0x88;
    p[13] = 0xb5;
    skb->dev = lo;
    skb->hdr.proto = cpu_to_be16(0x88b5);
    skb_reset_mac_header(skb);
    device_stats64 before;
    dev_get_stats(lo, &before);
    local_bh_disable();
    EXPECT_EQ(dev_queue_xmit(skb), 0);
    local_bh_enable();
    local_irq_disable();
    softirq_handle_pending();
    local_irq_enable();
    EXPECT_EQ(delivered, 1);
    device_stats64 after;
    dev_get_stats(lo, &after);
    EXPECT_EQ(after.rx_packets - before.rx_packets, 1u);
    EXPECT_EQ(after.tx_packets - before.tx_packets, 1u);
    EXPECT_EQ(after.rx_bytes - before.rx_bytes, LEN - 14) << "counted after the link header is pulled";
    EXPECT_EQ(after.tx_bytes - before.tx_bytes, LEN - 14);
    dev_remove_pack(&pt);
    put_net(n);
    net_cleanup_batch();
}

}  // namespace
}  // namespace varnu::netdevtest

// Generic XDP on socket buffers and program attachment: the private, roomy head a program
// gets, each verdict's disposal of the buffer, the program's cut of the data end, redirects
// carried out (and refused) on real devices, the generic installer's switches, the
// attachment's refusals, and the redirect state's consumers with their error numbers.
#include "netdev_fixture.h"

#include <net/filter_packet.h>
#include <net/netlink.h>
#include <net/xdp.h>
#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>

namespace varnu::netdevtest {
namespace {

// What the stand-in program does: its verdict, a cut of the data end, and what it saw.
struct fake_program {
    u32 verdict = XDP_PASS;
    long cut = 0;
    u32 redirect_to = 0;
    long headroom_seen = -1;
    int runs = 0;
};
fake_program* fake;

u32 fake_run(const void* ctx, const bpf_cell*)
{
    auto* xdp = static_cast<xdp_buff*>(const_cast<void*>(ctx));
    fake->runs++;
    fake->headroom_seen = static_cast<u8*>(xdp->data) - static_cast<u8*>(xdp->data_hard_start);
    xdp->data_end = static_cast<u8*>(xdp->data_end) - fake->cut;
    if (fake->redirect_to)
        return u32(bpf_xdp_redirect(fake->redirect_to, 0, 0, 0, 0));
    return fake->verdict;
}

int sent_on_a, sent_on_b;

class GenericXdp : public NetdevTest {
protected:
    fake_program program;
    bpf_prog* prog = nullptr;
    net_device* a = nullptr;
    net_device* b = nullptr;
    test_driver drv_b;

    void SetUp() override
    {
        NetdevTest::SetUp();
        filter_redirect_reset_for_test();
        fake = &program;
        sent_on_a = sent_on_b = 0;
        drv.ops.start_xmit = [](skbuff* skb, net_device*) { sent_on_a++; kfree_skb(skb); return DEV_XMIT_SENT; };
        drv_b = drv;
        drv_b.ops.start_xmit = [](skbuff* skb, net_device*) { sent_on_b++; kfree_skb(skb); return DEV_XMIT_SENT; };
        a = registered("xa%d");
        b = make_dev("xb%d");
        *static_cast<test_driver**>(netdev_private(b)) = &drv_b;
        b->ops = &drv_b.ops;
        rtnl_lock();
        ASSERT_EQ(register_netdevice(b), 0);
        ASSERT_EQ(dev_open(a, nullptr), 0);
        ASSERT_EQ(dev_open(b, nullptr), 0);
        rtnl_unlock();
        prog = bpf_prog_alloc(bpf_prog_size(1), 0);
        ASSERT_NE(prog, nullptr);
        prog->type = BPF_PROGTYPE_XDP;
        prog->run_fn = fake_run;
    }
    void TearDown() override
    {
        if (prog)
            bpf_prog_put(prog);
        rtnl_lock();
        unregister_netdevice(a);
        unregister_netdevice(b);
        rtnl_unlock();
        free_netdev(a);
        free_netdev(b);
        filter_redirect_reset_for_test();
        NetdevTest::TearDown();
    }
    // A received frame on `a`: 64 bytes of headroom, an Ethernet header pulled as the driver's
    // receive leaves it.
    skbuff* frame(u32 payload = 46)
    {
        skbuff* skb = alloc_skb(64 + ETH_HEADER_LEN + payload + 64, GFP_KERNEL);
        skb_reserve_room(skb, 64);
        u8* p = skb_put(skb, ETH_HEADER_LEN + payload);
        memset(p, 0, ETH_HEADER_LEN + payload);
        memcpy(p, a->dev_addr, 6);
        p[12] = 0x08;
        skb->hdr.proto = eth_type_trans(skb, a);
        skb_reset_network_header(skb);
        return skb;
    }
};

TEST_F(GenericXdp, ClonedBufferGetsAPrivateHeadWithRoom)
{
    skbuff* skb = frame();
    skbuff* clone = skb_clone(skb, GFP_KERNEL);
    ASSERT_NE(clone, nullptr);
    // 64 bytes in front of the link header: 192 more (256 - 64, a multiple of 64).
    ASSERT_EQ(skb_headroom(skb), 64u + ETH_HEADER_LEN);
    EXPECT_EQ(do_xdp_generic(prog, skb), XDP_PASS);
    EXPECT_EQ(program.headroom_seen, 64 + 192) << "the program's frame starts at the link header";
    EXPECT_FALSE(skb_cloned(skb));
    EXPECT_FALSE(skb_cloned(clone));
    kfree_skb(clone);
    kfree_skb(skb);

    // A private buffer with room enough runs as it is.
    skb = alloc_skb(512, GFP_KERNEL);
    skb_reserve_room(skb, 300);
    memset(skb_put(skb, 60), 0, 60);
    skb->hdr.proto = eth_type_trans(skb, a);
    u8* head = skb->head;
    EXPECT_EQ(do_xdp_generic(prog, skb), XDP_PASS);
    EXPECT_EQ(skb->head, head);
    kfree_skb(skb);
}

TEST_F(GenericXdp, VerdictsAndTheCutOfTheEnd)
{
    const struct {
        u32 verdict;
        u32 result;
        int sent;
    } cases[] = {
        {XDP_PASS, XDP_PASS, 0}, {XDP_DROP, XDP_DROP, 0}, {XDP_ABORTED, XDP_DROP, 0},
        {XDP_TX, XDP_DROP, 1},   {9, XDP_DROP, 0},        {9, XDP_DROP, 0},
    };
    for (auto& c : cases) {
        program.verdict = c.verdict;
        sent_on_a = 0;
        skbuff* skb = frame();
        const u32 result = do_xdp_generic(prog, skb);
        EXPECT_EQ(result, c.result) << "verdict " << c.verdict;
        EXPECT_EQ(sent_on_a, c.sent) << "verdict " << c.verdict;
        if (result == XDP_PASS)
            kfree_skb(skb);  // every other verdict consumed it (the leak check says so)
    }
    EXPECT_EQ(count_in(log, "Illegal XDP return value 9, expect packet loss!"), 1) << log;

    program.verdict = XDP_PASS;
    program.cut = 10;
    skbuff* skb = frame(46);
    ASSERT_EQ(do_xdp_generic(prog, skb), XDP_PASS);
    EXPECT_EQ(skb->len, 36u) << "the program's cut shortens the buffer";
    EXPECT_EQ(skb->tail, skb->data + 36);
    kfree_skb(skb);

    // A buffer a classifier redirected passes untouched.
    skb = frame();
    skb->hdr.tc_flags |= SKB_TC_REDIRECTED;
    program.runs = 0;
    EXPECT_EQ(do_xdp_generic(prog, skb), XDP_PASS);
    EXPECT_EQ(program.runs, 0);
    kfree_skb(skb);
}

TEST_F(GenericXdp, RedirectToADeviceAndItsRefusals)
{
    program.redirect_to = u32(b->ifindex);
    EXPECT_EQ(do_xdp_generic(prog, frame()), XDP_DROP) << "handed on: the receive path sees a drop";
    EXPECT_EQ(sent_on_b, 1);

    // Down, missing and too long: the buffer is dropped (no leak, nothing sent).
    rtnl_lock();
    dev_close(b);
    rtnl_unlock();
    EXPECT_EQ(do_xdp_generic(prog, frame()), XDP_DROP);
    program.redirect_to = 999;
    EXPECT_EQ(do_xdp_generic(prog, frame()), XDP_DROP);
    EXPECT_EQ(sent_on_b, 1);

    // The consumers' own answers.
    xdp_buff xdp{};
    skbuff* skb = frame();
    bpf_xdp_redirect(u64(b->ifindex), 0, 0, 0, 0);
    EXPECT_EQ(xdp_do_generic_redirect(a, skb, &xdp, prog), -ENETDOWN);
    bpf_xdp_redirect(999, 0, 0, 0, 0);
    EXPECT_EQ(xdp_do_generic_redirect(a, skb, &xdp, prog), -EINVAL);
    rtnl_lock();
    ASSERT_EQ(dev_open(b, nullptr), 0);
    rtnl_unlock();
    b->mtu = 20;
    bpf_xdp_redirect(u64(b->ifindex), 0, 0, 0, 0);
    EXPECT_EQ(xdp_do_generic_redirect(a, skb, &xdp, prog), -EMSGSIZE);
    b->mtu = 1500;
    // A CPU map cannot take socket buffers.
    bpf_map cpu_map{};
    cpu_map.map_type = BPF_MAPTYPE_CPUMAP;
    this_cpu_redirect_info()->pending_map = &cpu_map;
    EXPECT_EQ(xdp_do_generic_redirect(a, skb, &xdp, prog), -EBADRQC);
    EXPECT_EQ(this_cpu_redirect_info()->pending_map, nullptr) << "the pending map is consumed";
    kfree_skb(skb);

    // Native redirects: the device must transmit XDP frames.
    alignas(8) static u8 buf[256];
    xdp_buff nx{buf + 128, buf + 200, buf + 128, buf, 0, nullptr};
    bpf_xdp_redirect(u64(b->ifindex), 0, 0, 0, 0);
    EXPECT_EQ(xdp_do_redirect(a, &nx, prog), -EOPNOTSUPP);
    bpf_xdp_redirect(999, 0, 0, 0, 0);
    EXPECT_EQ(xdp_do_redirect(a, &nx, prog), -EINVAL);
}

TEST_F(GenericXdp, RedirectMapFlagsAndForget)
{
    bpf_map array{};
    array.map_type = BPF_MAPTYPE_ARRAY;  // finds nothing for a redirect
    bpf_redirect_info* ri = this_cpu_redirect_info();
    EXPECT_EQ(bpf_xdp_redirect_map(u64(uintptr_t(&array)), 0, 2, 0, 0), u64(XDP_PASS))
        << "a missing key answers the fallback verdict of the flags";
    EXPECT_EQ(ri->pending_map, nullptr);
    EXPECT_EQ(bpf_xdp_redirect_map(u64(uintptr_t(&array)), 0, 4, 0, 0), u64(XDP_ABORTED));

    bpf_map other{};
    ri->flush_map = &array;
    bpf_redirect_map_forget(&other);
    EXPECT_EQ(ri->flush_map, &array) << "another map's death leaves the flush";
    bpf_redirect_map_forget(&array);
    EXPECT_EQ(ri->flush_map, nullptr);
}

TEST_F(GenericXdp, PendingClassifierRedirectAndRecursionLimit)
{
    bpf_skb_redirect(999, 0, 0, 0, 0);
    EXPECT_EQ(skb_run_pending_redirect(frame()), -EINVAL) << "the device is gone: freed";

    skbuff* skb = frame();
    skb_reset_mac_header(skb);  // no link header before the network header
    skb_reset_network_header(skb);
    EXPECT_EQ(skb_redirect_send(skb, b, 0), -ERANGE);

    softnet.xmit_depth = 9;
    EXPECT_EQ(skb_redirect_send(frame(), b, 0), -ENETDOWN);
    softnet.xmit_depth = 0;
    EXPECT_EQ(count_in(log, "bpf: recursion limit reached on datapath, buggy bpf program?"), 1);
    EXPECT_EQ(sent_on_b, 0);
    bpf_skb_redirect(u64(b->ifindex), 0, 0, 0, 0);
    EXPECT_EQ(skb_run_pending_redirect(frame()), 0);
    EXPECT_EQ(sent_on_b, 1) << "out of the target's transmit path, link header in front";
}

TEST_F(GenericXdp, GenericInstallerSwitchesAndAttachRefusals)
{
    a->features |= DEV_FEAT_LRO;
    a->changeable_features |= DEV_FEAT_LRO;
    a->requested_features |= DEV_FEAT_LRO;
    netdev_xdp_request req{};
    req.command = XDP_SETUP_PROG;
    req.prog = prog;
    rtnl_lock();
    ASSERT_EQ(generic_xdp_install(a, &req), 0);
    EXPECT_TRUE(generic_xdp_needed());
    EXPECT_FALSE(a->features & DEV_FEAT_LRO) << "the first program turns aggregation off";
    prog->aux->id = 41;
    EXPECT_EQ(dev_xdp_query_prog_id(a, generic_xdp_install, XDP_QUERY_PROG), 41u);
    prog->aux->id = 0;

    // Received frames now meet the program.
    program.verdict = XDP_DROP;
    rtnl_unlock();
    EXPECT_EQ(netif_receive_skb(frame()), NET_RX_DROP);
    EXPECT_EQ(program.runs, 1);
    rtnl_lock();

    req = netdev_xdp_request{};
    req.command = XDP_SETUP_PROG;
    ASSERT_EQ(generic_xdp_install(a, &req), 0) << "removal releases the program";
    prog = nullptr;
    EXPECT_FALSE(generic_xdp_needed());
    req.command = 7;
    EXPECT_EQ(generic_xdp_install(a, &req), -EINVAL);

    // A driver with a native program refuses a generic one beside it; a detach with nothing
    // attached asks nothing of the driver but the query.
    static int sets;
    sets = 0;
    drv.ops.bpf = [](net_device*, void* arg) {
        auto* r = static_cast<netdev_xdp_request*>(arg);
        if (r->command == XDP_QUERY_PROG)
            r->prog_id = 33;
        if (r->command == XDP_SETUP_PROG)
            sets++;
        return 0;
    };
    nl_ext_ack ack{};
    EXPECT_EQ(dev_xdp_attach_fd(a, &ack, 3, XDP_FLAGS_SKB_MODE), -EEXIST);
    EXPECT_STREQ(ack.msg, "native and generic XDP can't be active at the same time");
    EXPECT_EQ(dev_xdp_attach_fd(a, &ack, -1, XDP_FLAGS_SKB_MODE), 0);
    EXPECT_EQ(sets, 0);
    drv.ops.bpf = nullptr;
    ack = nl_ext_ack{};
    EXPECT_EQ(dev_xdp_attach_fd(a, &ack, 3, XDP_FLAGS_DRV_MODE), -EOPNOTSUPP);
    EXPECT_STREQ(ack.msg, "underlying driver does not support XDP in native mode");
    rtnl_unlock();
}

}  // namespace
}  // namespace varnu::netdevtest

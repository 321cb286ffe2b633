// A namespace's flow-dissector program: the slot filled, refused when full, reported and
// emptied; a buffer's dissection in that namespace takes the program's keys (and its verdict)
// instead of the walk; the offsets it leaves are kept inside the packet. The program here is a
// C function in the run slot, standing for a loaded one.
#include "netdev_fixture.h"

#include <net/flow_dissector.h>
#include <net/flow_dissector_bpf.h>
#include <varnu/bpf.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>

namespace varnu::netdevtest {
namespace {

// What the stand-in program writes into its keys.
struct dissector_script {
    // The verdict and thoff are inputs a case may change between dissections; runs and the seen_
    // fields are what the program recorded.
    u32 verdict = BPF_FLOW_DISSECT_OK;
    // Within the 64-byte packet SetUp builds, so by default it comes through unchanged.
    u16 thoff = 34;
    int runs = 0;
    u16 seen_nhoff = 0;
    u16 seen_n_proto = 0;
    u32 seen_flags = 0;
    const void* seen_skb = nullptr;
};
// The run function gets no pointer to the test object, so it finds the current case's script here.
// SetUp points it at the fixture's own member before each case.
dissector_script* script;

u32 scripted_dissector(const void* ctx, const bpf_cell*)
{
    auto* fd = static_cast<const bpf_flow_dissector*>(ctx);
    ::flow_dissector_keys* k = fd->flow_keys;
    script->runs++;
    // The keys arrive with inputs already filled in, and they are recorded before the outputs are
    // written. n_proto is not overwritten, so the value given is also the one the case later finds
    // in keys.basic.
    script->seen_nhoff = k->nhoff;
    script->seen_n_proto = k->n_proto;
    script->seen_flags = k->flags;
    script->seen_skb = fd->skb;
    k->thoff = script->thoff;
    k->ip_proto = 17;
    // Host byte order, unlike the addresses and ports below. It tells which address fields are
    // filled, and the case expects it to come out as the ipv4_addrs address type.
    k->addr_proto = ETH_TYPE_IPV4;
    k->ipv4_src = cpu_to_be32(0x0a000001);
    k->ipv4_dst = cpu_to_be32(0x0a000002);
    k->sport = cpu_to_be16(1000);
    k->dport = cpu_to_be16(2000);
    k->is_frag = 1;
    return script->verdict;
}

class FlowDissectorProg : public NetdevTest {
protected:
    dissector_script s;
    bpf_prog* prog = nullptr;
    skbuff* skb = nullptr;

    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        static bool started;
        if (!started) {
            ASSERT_EQ(flow_dissector_bpf_start(), 0);
            // What the registration freed goes now, before a case counts the heap.
            rcu_barrier();
            // Runs after the barrier because an RCU callback may itself queue work; in the other
            // order that work would be left pending.
            workqueue_host_run_pending();
            started = true;
        }
    }
    void SetUp() override
    {
        NetdevTest::SetUp();
        flow_dissector_builtin_init();
        script = &s;
        // Room for one instruction, which is never filled in because run_fn is replaced below.
        prog = bpf_prog_alloc(bpf_prog_size(1), 0);
        ASSERT_NE(prog, nullptr);
        prog->type = BPF_PROGTYPE_FLOW_DISSECTOR;
        prog->run_fn = scripted_dissector;
        skb = alloc_skb(256, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve_room(skb, 64);
        // These 64 bytes are the whole packet and so the upper limit for the offset a program
        // leaves.
        u8* p = skb_put(skb, 64);
        memset(p, 0, 64);
        // IPv4 version 4 with a header of 5 words, 20 bytes, which gives the built-in walk a
        // header it accepts.
        p[0] = 0x45;
        skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
        skb_reset_network_header(skb);
        // Dissection finds the namespace, and through it the attached program, from the buffer's
        // device. The pointer is borrowed and TearDown clears it before freeing the buffer.
        skb->dev = init_net.loopback_dev;
    }
    void TearDown() override
    {
        (void)skb_flow_dissector_prog_detach();
        rcu_barrier();
        skb->dev = nullptr;
        kfree_skb(skb);
        if (prog)
            bpf_prog_put(prog);
        NetdevTest::TearDown();
    }
    // Attaches the stand-in; the slot then holds the reference this case took.
    void attach()
    {
        // The allocation's own reference stays with the fixture. The count goes from 1 to 2 here,
        // detaching gives one back, and TearDown's put drops the last.
        ASSERT_EQ(bpf_prog_inc(prog), prog);
        ASSERT_EQ(skb_flow_dissector_prog_attach(prog), 0);
    }
    u32 query_count(u32* id)
    {
        ::bpf_attr a{};
        a.query.attach_type = FLOW_DISSECTOR_ATTACH;
        a.query.prog_ids = u64(uintptr_t(id));
        // On the way in this is the room in the id array, on the way out the number of programs
        // attached; the same record serves as both request and answer.
        a.query.prog_cnt = 1;
        EXPECT_EQ(skb_flow_dissector_prog_query(&a, &a), 0);
        return a.query.prog_cnt;
    }
};

TEST_F(FlowDissectorProg, SlotFillsOnceReportsAndEmpties)
{
    u32 id = 99;
    EXPECT_EQ(query_count(&id), 0u);
    EXPECT_EQ(skb_flow_dissector_prog_detach(), -ENOENT) << "nothing attached";
    attach();
    EXPECT_EQ(skb_flow_dissector_prog_attach(prog), -EEXIST) << "one program per namespace";
    // No load gave this program an id, so the case sets the one the query should report.
    prog->aux->id = 7;
    EXPECT_EQ(query_count(&id), 1u);
    EXPECT_EQ(id, 7u);
    ::bpf_attr bad{};
    bad.query.attach_type = FLOW_DISSECTOR_ATTACH;
    // The attach type is valid, so only the nonzero flags can cause the refusal.
    bad.query.query_flags = 1;
    EXPECT_EQ(skb_flow_dissector_prog_query(&bad, &bad), -EINVAL);
    EXPECT_EQ(skb_flow_dissector_prog_detach(), 0);
    EXPECT_EQ(query_count(&id), 0u);
}

TEST_F(FlowDissectorProg, DissectionTakesTheProgramsKeys)
{
    flow_keys keys{};
    ASSERT_TRUE(skb_flow_dissect_flow_keys(skb, &keys, 0)) << "the walk, before any program";
    EXPECT_EQ(s.runs, 0);
    attach();
    // The slot is read under RCU, since a detach may empty it at any time; the pointer is compared
    // inside the section.
    rcu_read_lock();
    EXPECT_EQ(flow_dissector_prog_of(&init_net), prog);
    rcu_read_unlock();
    // Clears what the walk left, so the checks below can only be met by the program's output.
    keys = {};
    ASSERT_TRUE(skb_flow_dissect_flow_keys(skb, &keys, DISSECT_STOP_AT_FLOW_LABEL));
    EXPECT_EQ(s.runs, 1);
    EXPECT_EQ(s.seen_skb, skb);
    EXPECT_EQ(s.seen_nhoff, 0) << "the network header is at the data";
    EXPECT_EQ(s.seen_n_proto, cpu_to_be16(ETH_TYPE_IPV4));
    EXPECT_EQ(s.seen_flags, DISSECT_STOP_AT_FLOW_LABEL);
    EXPECT_EQ(keys.control.thoff, 34);
    EXPECT_EQ(keys.control.addr_type, u16(flow_key_id::ipv4_addrs));
    EXPECT_EQ(keys.control.flags, FLOW_CTRL_FRAGMENT);
    EXPECT_EQ(keys.basic.ip_proto, 17);
    EXPECT_EQ(keys.basic.n_proto, cpu_to_be16(ETH_TYPE_IPV4));
    EXPECT_EQ(keys.addrs.v4addrs.src, cpu_to_be32(0x0a000001));
    EXPECT_EQ(keys.ports.dst, cpu_to_be16(2000));

    s.thoff = 5000;
    ASSERT_TRUE(skb_flow_dissect_flow_keys(skb, &keys, 0));
    EXPECT_EQ(keys.control.thoff, 64) << "kept inside the packet";
    // The program still writes its keys as before; only a verdict other than BPF_FLOW_DISSECT_OK
    // makes the call return false.
    s.verdict = 2;
    EXPECT_FALSE(skb_flow_dissect_flow_keys(skb, &keys, 0)) << "the program's verdict decides";
}

}  // namespace
}  // namespace varnu::netdevtest

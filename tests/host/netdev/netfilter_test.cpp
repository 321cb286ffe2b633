// Netfilter hook points: priority order, verdicts and what they do to the packet, the entry
// limit, removal with placeholders and compaction, the device-ingress and inet families.
#include "netdev_fixture.h"

#include <varnu/errno.h>
#include <varnu/netfilter.h>

namespace varnu::netdevtest {
namespace {

// A hook that notes its tag and answers a fixed verdict.
struct probe {
    // Points at the fixture's vector, shared by the probes of a case, so the order of calls across
    // hooks can be read from one list.
    std::vector<int>* trace;
    int tag;
    // The whole verdict word: the low part picks the outcome, the upper 16 bits can carry an error
    // or a queue number.
    unsigned verdict;
};

// Logs the call before acting on the verdict, so a hook that drops or steals the packet still
// leaves its tag in the trace.
unsigned probe_hook(void* priv, skbuff* skb, const nf_hook_state* state)
{
    auto* p = static_cast<probe*>(priv);
    p->trace->push_back(p->tag);
    // The mask strips the upper bits before the comparison. A stolen packet belongs to the hook,
    // and neither the hook point nor run frees it afterwards, so it must go here.
    if ((p->verdict & NF_VERDICT_MASK) == NF_STOLEN)
        kfree_skb(skb);
    return p->verdict;
}

// Owns the probes and registration records of a case, since the hook core works with plain
// pointers to them. Whatever is still in ops at the end is unregistered by TearDown, so a case
// that has removed its hooks itself, or had them refused, takes them out of ops first.
class NetfilterTest : public NetdevTest {
protected:
    std::vector<int> trace;
    // Held through unique_ptr so that a probe's address survives growth of the vector: priv in the
    // registration record points straight at it.
    std::vector<std::unique_ptr<probe>> probes;
    std::vector<std::unique_ptr<nf_hook_ops>> ops;

    // Only builds the record; registering it is up to the case. The returned pointer is valid
    // until the record is taken out of ops, and the probe lives on separately in probes.
    nf_hook_ops* make(int tag, int priority, unsigned verdict = NF_ACCEPT, u8 pf = NFPROTO_IPV4,
                      unsigned hooknum = NF_INET_LOCAL_IN, net_device* dev = nullptr)
    {
        probes.push_back(std::make_unique<probe>(probe{&trace, tag, verdict}));
        auto o = std::make_unique<nf_hook_ops>();
        o->hook = probe_hook;
        o->priv = probes.back().get();
        o->pf = pf;
        o->hooknum = hooknum;
        o->priority = priority;
        o->dev = dev;
        ops.push_back(std::move(o));
        return ops.back().get();
    }
    // Reads the slot anew at each call, because registering and removing hooks can replace the
    // array. It passes no device, so it does not serve the device-ingress family.
    nf_hook_entries* slot(u8 pf = NFPROTO_IPV4, unsigned hooknum = NF_INET_LOCAL_IN)
    {
        return *nf_hook_entry_head(&init_net, pf, hooknum, nullptr);
    }
    // The hook point as a packet path runs it.
    int run(u8 pf = NFPROTO_IPV4, unsigned hooknum = NF_INET_LOCAL_IN, net_device* in = nullptr)
    {
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        // Result 1 means that the packet passed and still belongs to the caller. With 0 or a
        // negative error it has already been consumed, and freeing it again would be a double
        // free.
        int ret = nf_hook(pf, hooknum, &init_net, nullptr, skb, in, nullptr, nullptr);
        if (ret == 1)
            kfree_skb(skb);
        return ret;
    }
    void TearDown() override
    {
        // Device-family records without a device are passed over, as they have no hook point to be
        // removed from.
        for (auto& o : ops)
            if (o->pf != NFPROTO_NETDEV || o->dev)
                nf_unregister_net_hook(&init_net, o.get());
        // Comes after the removals, because the base class checks for leaked heap objects and the
        // hook arrays would count as such.
        NetdevTest::TearDown();
    }
};

TEST_F(NetfilterTest, LowerPriorityFirstAndEqualPrioritiesNewestFirst)
{
    ASSERT_EQ(nf_register_net_hook(&init_net, make(1, 0)), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, make(2, -100)), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, make(3, 0)), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, make(4, 100)), 0);
    EXPECT_EQ(run(), 1);
    // Priority -100 puts 2 first and 100 puts 4 last. Tags 1 and 3 share priority 0, and 3 was
    // registered later, so it runs before 1.
    EXPECT_EQ(trace, (std::vector<int>{2, 3, 1, 4}));
    // Other hook points are untouched.
    EXPECT_EQ(slot(NFPROTO_IPV4, NF_INET_FORWARD), nullptr);
    EXPECT_EQ(slot(NFPROTO_IPV6, NF_INET_LOCAL_IN), nullptr);
}

struct VerdictCase {
    // The upper half of a drop verdict replaces the default error: 113 shifted up by 16 comes back
    // as -113, while a plain NF_DROP gives -EPERM.
    unsigned verdict;
    int result;
    bool later_hook_runs;
};

TEST_F(NetfilterTest, VerdictsDecideTheOutcome)
{
    // The case sets up no queue handler for the two queue rows. With the bypass flag the packet
    // then goes on to the next hook and ends in 1; without it the packet is gone and the result is
    // 0.
    const VerdictCase cases[] = {
        {NF_ACCEPT, 1, true},
        {NF_DROP, -EPERM, false},
        {NF_DROP | (113u << 16), -113, false},
        {NF_STOLEN, 0, false},
        {NF_QUEUE | NF_VERDICT_FLAG_QUEUE_BYPASS, 1, true},
        {NF_QUEUE | (7u << 16), 0, false},
    };
    for (const VerdictCase& c : cases) {
        trace.clear();
        // Priority -1 puts the hook under test ahead of the accepting one at 1, whose tag then
        // shows whether the walk went on.
        nf_hook_ops* first = make(1, -1, c.verdict);
        nf_hook_ops* second = make(2, 1);
        ASSERT_EQ(nf_register_net_hook(&init_net, first), 0);
        ASSERT_EQ(nf_register_net_hook(&init_net, second), 0);
        // A packet not handed back (result 1) was freed or kept by the hook: the leak check
        // at the end of the case holds either way.
        EXPECT_EQ(run(), c.result) << std::hex << c.verdict;
        EXPECT_EQ(trace.size(), c.later_hook_runs ? 2u : 1u) << std::hex << c.verdict;
        nf_unregister_net_hook(&init_net, first);
        nf_unregister_net_hook(&init_net, second);
        EXPECT_EQ(slot(), nullptr);
    }
    // The loop has unregistered these already; left in ops they would be removed a second time by
    // TearDown, with a warning for each.
    ops.clear();
}

TEST_F(NetfilterTest, RemovingTheLastHookEmptiesTheSlotAndAMissingOneWarns)
{
    nf_hook_ops* a = make(1, 0);
    nf_hook_ops* b = make(2, 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, a), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, b), 0);
    nf_unregister_net_hook(&init_net, a);
    ASSERT_NE(slot(), nullptr);
    // The array is rebuilt on removal, so the count drops from 2 to 1 and no placeholder remains.
    EXPECT_EQ(slot()->num_hook_entries, 1);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(trace, (std::vector<int>{2}));

    nf_unregister_net_hook(&init_net, a);
    // The message names the defaults of make: family 2 is IPv4 and hook number 1 is local input.
    EXPECT_NE(log.find("hook not found, pf 2 num 1"), std::string::npos);
    nf_unregister_net_hook(&init_net, b);
    EXPECT_EQ(slot(), nullptr);
    EXPECT_EQ(run(), 1) << "an empty hook point accepts";
    ops.clear();
}

TEST_F(NetfilterTest, AHookRunsUntilItsOwnRemovalWhateverOtherRemovalsDo)
{
    // Hook points with nothing registered are skipped without a lookup: neither removals at
    // another hook point nor a removal that finds nothing may make this one look empty.
    nf_hook_ops* a = make(1, 0);
    nf_hook_ops* c = make(3, 10);
    nf_hook_ops* b = make(2, 0, NF_ACCEPT, NFPROTO_IPV4, NF_INET_LOCAL_OUT);
    ASSERT_EQ(nf_register_net_hook(&init_net, a), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, c), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, b), 0);
    nf_unregister_net_hook(&init_net, c);
    // This one finds nothing. With a and c the hook point had two registrations and now has one;
    // if the failed removal were counted as well, it would reach zero and a would be skipped.
    nf_unregister_net_hook(&init_net, c);
    EXPECT_EQ(run(), 1);
    nf_unregister_net_hook(&init_net, b);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(trace, (std::vector<int>{1, 1}));
    nf_unregister_net_hook(&init_net, a);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(trace, (std::vector<int>{1, 1})) << "a removed hook runs no more";
    // The same record can be registered again after its removal.
    ASSERT_EQ(nf_register_net_hook(&init_net, a), 0);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(trace, (std::vector<int>{1, 1, 1})) << "registered again, it runs again";
    nf_unregister_net_hook(&init_net, a);
    ops.clear();
}

TEST_F(NetfilterTest, AtMost1024HooksAndPlaceholdersDoNotCount)
{
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(nf_register_net_hook(&init_net, make(i, i)), 0) << i;
    EXPECT_EQ(nf_register_net_hook(&init_net, make(5000, 0)), -E2BIG);
    // The refused hook was never registered, so its record must not reach TearDown; dropping the
    // probe too keeps both vectors in step for now.
    ops.pop_back();
    probes.pop_back();

    // The compacted copy cannot be made: the removed hook stays as an accept-all entry.
    host::alloc_fail_after = 0;
    // The setting above makes the next allocation fail, which is the one for the smaller array.
    // Removal cannot report failure, so it must still disable the hook in place.
    nf_unregister_net_hook(&init_net, ops[10].get());
    host::alloc_fail_after = -1;
    ASSERT_EQ(slot()->num_hook_entries, 1024);
    // The hook counts as removed although its slot remains, so TearDown must not remove it again.
    // Its probe stays, and from here on the indexes of ops and probes no longer match.
    ops.erase(ops.begin() + 10);
    trace.clear();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(trace.size(), 1023u) << "the placeholder accepts without calling the old hook";

    // A new hook fits: the placeholder is left out of the rebuilt array.
    ASSERT_EQ(nf_register_net_hook(&init_net, make(6000, 0)), 0);
    // The 1023 live hooks and the new one make 1024 again; had the placeholder been counted, the
    // registration would have been refused.
    EXPECT_EQ(slot()->num_hook_entries, 1024);
}

TEST_F(NetfilterTest, DeviceIngressNeedsHookZeroAndADeviceOfTheNamespace)
{
    net_device* dev = registered("eth%d");
    net_namespace other{};
    // Never registered, so it is released with free_netdev below and not with drop.
    net_device* foreign = make_dev("foreign", &other);
    EXPECT_EQ(nf_register_net_hook(&init_net, make(1, 0, NF_ACCEPT, NFPROTO_NETDEV, 1, dev)), -EINVAL);
    EXPECT_EQ(nf_register_net_hook(&init_net, make(2, 0, NF_ACCEPT, NFPROTO_NETDEV, 0, nullptr)), -EINVAL);
    EXPECT_EQ(nf_register_net_hook(&init_net, make(3, 0, NF_ACCEPT, NFPROTO_NETDEV, 0, foreign)), -EINVAL);
    // None of the three was accepted. The records go before the foreign device does, since one of
    // them points at it.
    ops.clear();
    free_netdev(foreign);

    nf_hook_ops* ing = make(4, 0, NF_ACCEPT, NFPROTO_NETDEV, 0, dev);
    ASSERT_EQ(nf_register_net_hook(&init_net, ing), 0);
    // Ingress hooks hang on the device itself and not on the namespace, and the pointer is null
    // again once the last one is removed.
    EXPECT_NE(dev->nf_ingress_hooks, nullptr);
    EXPECT_EQ(run(NFPROTO_NETDEV, NF_NETDEV_INGRESS, dev), 1);
    EXPECT_EQ(trace, (std::vector<int>{4}));
    nf_unregister_net_hook(&init_net, ing);
    EXPECT_EQ(dev->nf_ingress_hooks, nullptr);
    // Done before drop, because TearDown would otherwise unregister through a device that has been
    // freed.
    ops.clear();
    drop(dev);
}

// A packet handler is a plain function pointer without room for a capture, so the count is kept
// outside the fixture and the case resets it before use.
int frames_delivered;
int count_delivery(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    frames_delivered++;
    kfree_skb(skb);
    return 0;
}

TEST_F(NetfilterTest, DeviceIngressHooksSeeReceivedFramesFirst)
{
    net_device* dev = registered("eth%d");
    packet_handler pt{};
    pt.type = cpu_to_be16(0x88b5);
    pt.func = count_delivery;
    dev_add_pack(&pt);
    // Builds a fresh frame per call, since delivery or a dropping hook consumes it.
    auto receive = [&] {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve_room(skb, 32);
        memset(skb_put(skb, 60), 0, 60);
        skb->dev = dev;
        skb->hdr.proto = cpu_to_be16(0x88b5);
        skb_reset_mac_header(skb);
        // Received frames are normally processed in softirq context; disabling bottom halves gives
        // the receive path the same conditions.
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
    };
    frames_delivered = 0;
    receive();
    EXPECT_EQ(frames_delivered, 1);

    nf_hook_ops* accept = make(1, 0, NF_ACCEPT, NFPROTO_NETDEV, NF_NETDEV_INGRESS, dev);
    ASSERT_EQ(nf_register_net_hook(&init_net, accept), 0);
    receive();
    EXPECT_EQ(frames_delivered, 2);
    EXPECT_EQ(trace, (std::vector<int>{1}));

    nf_hook_ops* drop_it = make(2, -10, NF_DROP, NFPROTO_NETDEV, NF_NETDEV_INGRESS, dev);
    ASSERT_EQ(nf_register_net_hook(&init_net, drop_it), 0);
    receive();
    EXPECT_EQ(frames_delivered, 2) << "a dropped frame reaches no handler";
    // At priority -10 the dropping hook runs before the accepting one at 0. Only tag 2 is added,
    // so the drop also ended the walk.
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));

    nf_unregister_net_hook(&init_net, drop_it);
    nf_unregister_net_hook(&init_net, accept);
    ops.clear();
    receive();
    EXPECT_EQ(frames_delivered, 3);
    EXPECT_EQ(trace, (std::vector<int>{1, 2})) << "no hook runs once they are gone";
    // The handler is a local of this case, so it must leave the handler list before the function
    // returns.
    dev_remove_pack(&pt);
    drop(dev);
}

TEST_F(NetfilterTest, UnknownFamiliesAndHookNumbersAreRefused)
{
    // The count of hook points is itself the first number out of range, so this and the next line
    // test the upper edge.
    EXPECT_EQ(nf_register_net_hook(&init_net, make(1, 0, NF_ACCEPT, NFPROTO_ARP, NF_ARP_NUMHOOKS)), -EINVAL);
    EXPECT_EQ(nf_register_net_hook(&init_net, make(2, 0, NF_ACCEPT, NFPROTO_IPV4, NF_INET_NUMHOOKS)), -EINVAL);
    EXPECT_EQ(nf_register_net_hook(&init_net, make(3, 0, NF_ACCEPT, NFPROTO_DECNET, 0)), -EINVAL);
    ops.clear();
    // Left registered on purpose of the fixture's rule: it is still in ops, and TearDown removes
    // it.
    ASSERT_EQ(nf_register_net_hook(&init_net, make(4, 0, NF_ACCEPT, NFPROTO_ARP, NF_ARP_FORWARD)), 0);
    EXPECT_EQ(run(NFPROTO_ARP, NF_ARP_FORWARD), 1);
    EXPECT_EQ(trace, (std::vector<int>{4}));
}

TEST_F(NetfilterTest, InetRegistersForBothFamiliesAndOneRemovalTakesBoth)
{
    nf_hook_ops* both = make(1, 0, NF_ACCEPT, NFPROTO_INET, NF_INET_PRE_ROUTING);
    // One record fills the IPv4 and the IPv6 slot, and both runs below call the same probe.
    ASSERT_EQ(nf_register_net_hook(&init_net, both), 0);
    EXPECT_EQ(run(NFPROTO_IPV4, NF_INET_PRE_ROUTING), 1);
    EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_PRE_ROUTING), 1);
    EXPECT_EQ(trace, (std::vector<int>{1, 1}));
    nf_unregister_net_hook(&init_net, both);
    EXPECT_EQ(slot(NFPROTO_IPV4, NF_INET_PRE_ROUTING), nullptr);
    EXPECT_EQ(slot(NFPROTO_IPV6, NF_INET_PRE_ROUTING), nullptr);
    ops.clear();
}

// A hook point of a family without hooks skips the lookup on a count of its registrations:
// the count must follow each family's own registrations and removals.
TEST_F(NetfilterTest, EachFamilysHooksRunWhileAnyOfItsOwnIsRegistered)
{
    nf_hook_ops* six_a = make(1, 0, NF_ACCEPT, NFPROTO_IPV6, NF_INET_LOCAL_OUT);
    nf_hook_ops* six_b = make(2, 1, NF_ACCEPT, NFPROTO_IPV6, NF_INET_LOCAL_OUT);
    nf_hook_ops* four = make(3, 0, NF_ACCEPT, NFPROTO_IPV4, NF_INET_LOCAL_OUT);
    ASSERT_EQ(nf_register_net_hook(&init_net, six_a), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, six_b), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, four), 0);
    EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_LOCAL_OUT), 1);
    // Nothing is registered at this hook point, so the packet passes and the trace gains no tag.
    EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_POST_ROUTING), 1);
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));
    trace.clear();
    nf_unregister_net_hook(&init_net, six_a);
    EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_LOCAL_OUT), 1);
    EXPECT_EQ(trace, (std::vector<int>{2})) << "one of two removed: the other still runs";
    trace.clear();
    nf_unregister_net_hook(&init_net, four);
    EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_LOCAL_OUT), 1);
    EXPECT_EQ(run(NFPROTO_IPV4, NF_INET_LOCAL_OUT), 1);
    EXPECT_EQ(trace, (std::vector<int>{2})) << "the other family's removal leaves this one's hook";
    trace.clear();
    nf_unregister_net_hook(&init_net, six_b);
    EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_LOCAL_OUT), 1);
    EXPECT_TRUE(trace.empty());
    // Both counts must be back at zero: one left too high would only cost a lookup, one too low
    // would hide a registered hook.
    EXPECT_EQ(nf_ipv6_hooks_needed[NF_INET_LOCAL_OUT], 0u);
    EXPECT_EQ(nf_ipv4_hooks_needed[NF_INET_LOCAL_OUT], 0u);
    ops.clear();
}

TEST_F(NetfilterTest, ARegistrationListThatFailsTakesBackWhatItMade)
{
    // The list holds copies, so clearing ops below is harmless: the copied priv pointers lead to
    // probes, which is not cleared.
    nf_hook_ops list[3] = {*make(1, 0), *make(2, 0), *make(3, 0)};
    // Out of range, so the third registration fails after two have succeeded; the empty slot
    // afterwards shows that those two were undone.
    list[2].hooknum = 99;
    ops.clear();
    EXPECT_EQ(nf_register_net_hooks(&init_net, list, 3), -EINVAL);
    EXPECT_EQ(slot(), nullptr);
    list[2].hooknum = NF_INET_LOCAL_IN;
    ASSERT_EQ(nf_register_net_hooks(&init_net, list, 3), 0);
    EXPECT_EQ(slot()->num_hook_entries, 3);
    // TearDown knows nothing of this local array, so the case has to remove the hooks itself.
    nf_unregister_net_hooks(&init_net, list, 3);
    EXPECT_EQ(slot(), nullptr);
}

TEST_F(NetfilterTest, RawSlotsOfTheCaller)
{
    // The slot belongs to the case and not to the namespace. It is passed by address because
    // inserting and deleting replace the array, and it becomes null with the last hook.
    nf_hook_entries* mine = nullptr;
    nf_hook_ops* a = make(1, 5);
    nf_hook_ops* b = make(2, 1);
    ASSERT_EQ(nf_hook_entries_insert_raw(&mine, a), 0);
    ASSERT_EQ(nf_hook_entries_insert_raw(&mine, b), 0);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->num_hook_entries, 2);
    nf_hook_entries_delete_raw(&mine, a);
    nf_hook_entries_delete_raw(&mine, a);  // absent: nothing happens, no warning
    EXPECT_EQ(mine->num_hook_entries, 1);
    nf_hook_entries_delete_raw(&mine, b);
    EXPECT_EQ(mine, nullptr);
    EXPECT_EQ(log.find("hook not found"), std::string::npos);
    // These records were never registered with the namespace, so TearDown would find none of them.
    ops.clear();
}

}  // namespace
}  // namespace varnu::netdevtest

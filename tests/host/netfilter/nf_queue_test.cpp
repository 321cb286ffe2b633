// Netfilter queueing: what a queue verdict does with and without a handler, how the handler's
// verdict resumes the hook walk, the references an entry holds, and re-injection into a hook
// array that lost hooks while the packet waited.
#include "nf_fixture.h"

#include <net/dst.h>
#include <net/ip.h>
#include <net/nf_queue.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

namespace varnu::nftest {
namespace {

// Runs packets through hooks that answer from a script and parks them with a queue handler that
// merely keeps the entries, so a test can act between queueing and re-injection. The hooks write
// their tags to the fixture's trace, the handler stores entry and queue number in file-level
// vectors, and the final function counts the packets that got through. Handler and hooks have to
// be registered before a packet is run. nf_reinject consumes an entry, so the test must also take
// it off the list, because teardown frees whatever is still there.
struct probe {
    std::vector<int>* trace;
    int tag;
    std::vector<unsigned> verdicts;  // answered in turn; the last one repeats
    // Position of the next answer. It keeps growing past the end of the list, so a test that
    // replaces the verdicts and wants them from the start has to reset it.
    size_t at = 0;
};

unsigned probe_hook(void* priv, skbuff* skb, const nf_hook_state*)
{
    auto* p = static_cast<probe*>(priv);
    p->trace->push_back(p->tag);
    // Clamps to the last answer: {NF_REPEAT, NF_ACCEPT} repeats once and then accepts from there
    // on. The list must not be empty, or size() - 1 would wrap around.
    unsigned v = p->verdicts[p->at < p->verdicts.size() ? p->at : p->verdicts.size() - 1];
    p->at++;
    // A hook that steals a packet becomes its owner and has to free it. The mask strips the queue
    // number and flag bits that may share the word.
    if ((v & NF_VERDICT_MASK) == NF_STOLEN)
        kfree_skb(skb);
    return v;
}

// Entries in this list belong to the tests. Whoever re-injects or frees one has to remove it, or
// TearDown releases it a second time.
std::vector<nf_queue_entry*> queued;
std::vector<unsigned> queued_numbers;
// Any nonzero value makes the handler refuse the packet with that error.
int outfn_result;
int hook_drops;
int okfn_calls;
// Not reset by SetUp, so it means something only after okfn_calls has gone up.
bool okfn_bh_off;

int keep_entry(nf_queue_entry* e, unsigned num)
{
    // Refuses before storing anything, so the entry stays with the queueing code, which has to
    // dispose of it.
    if (outfn_result)
        return outfn_result;
    queued.push_back(e);
    queued_numbers.push_back(num);
    return 0;
}
void note_hook_drop(net_namespace*) { hook_drops++; }
const nf_queue_handler keeper = {.outfn = keep_entry, .nf_hook_drop = note_hook_drop};

// Stands at the end of the hook walk and owns the packet there, so it frees it. It also notes
// whether bottom halves were off at the time of the call.
int finish(net_namespace*, sock*, skbuff* skb)
{
    okfn_calls++;
    okfn_bh_off = softirq_count() != 0;
    kfree_skb(skb);
    return 0;
}

class NfQueue : public NfTest {
protected:
    std::vector<int> trace;
    // Held by pointer because the registered hooks keep the address of their probe and ops, which
    // must not move when these vectors grow.
    std::vector<std::unique_ptr<probe>> probes;
    std::vector<std::unique_ptr<nf_hook_ops>> ops;

    void SetUp() override
    {
        NfTest::SetUp();
        queued.clear();
        queued_numbers.clear();
        outfn_result = 0;
        hook_drops = 0;
        okfn_calls = 0;
    }
    void TearDown() override
    {
        // The handler goes first, so the hook removals below find nobody to notify. The hooks must
        // be gone before the fixture's members, which they point to, are destroyed.
        nf_unregister_queue_handler(&init_net);
        for (auto& o : ops)
            nf_unregister_net_hook(&init_net, o.get());
        for (nf_queue_entry* e : queued) {
            // An entry is taken apart in three steps: the references it holds, then the packet,
            // then its own memory, which the first two still read.
            nf_queue_entry_release_refs(e);
            kfree_skb(e->skb);
            kfree(e);
        }
        queued.clear();
        NfTest::TearDown();
    }
    // Registers a scripted hook at the local-in point. A lower priority runs earlier, so 0, 10 and
    // 20 give array positions 0, 1 and 2. The returned probe lets a test change the script while
    // the hook stays registered.
    probe* hook(int tag, int priority, std::vector<unsigned> verdicts)
    {
        probes.push_back(std::make_unique<probe>(probe{&trace, tag, std::move(verdicts)}));
        auto o = std::make_unique<nf_hook_ops>();
        o->hook = probe_hook;
        o->priv = probes.back().get();
        o->pf = NFPROTO_IPV4;
        o->hooknum = NF_INET_LOCAL_IN;
        o->priority = priority;
        EXPECT_EQ(nf_register_net_hook(&init_net, o.get()), 0);
        ops.push_back(std::move(o));
        return probes.back().get();
    }
    // The hook point as a packet path runs it; an accepted packet goes on to `finish`.
    int run(net_device* in = nullptr)
    {
        skbuff* skb = packet();
        int ret = nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_IN, &init_net, nullptr, skb, in, nullptr, finish);
        // A result of 1 means accepted with the packet still the caller's; on 0 it has been queued
        // or freed and must not be touched.
        if (ret == 1)
            kfree_skb(skb);
        return ret;
    }
};

TEST_F(NfQueue, WithoutHandlerTheBypassBitDecides)
{
    hook(1, 0, {NF_QUEUE | NF_VERDICT_FLAG_QUEUE_BYPASS});
    hook(2, 10, {NF_ACCEPT});
    int ret = run();
    EXPECT_EQ(ret, 1) << "the remaining hooks ran and accepted";
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));
    trace.clear();
    // The probe's position is already 1 here, and the clamp in probe_hook makes it use this single
    // verdict anyway.
    probes[0]->verdicts = {NF_QUEUE};
    EXPECT_EQ(run(), 0) << "without the bit the packet is freed and counts as taken";
    EXPECT_EQ(trace, (std::vector<int>{1}));
}

TEST_F(NfQueue, HandlerTakesEntryWithQueueNumberAndReferences)
{
    net_device* dev = registered("q%d");
    // Taken before queueing, so the checks below measure just what the entry adds and gives back.
    int refs = netdev_refcnt_read(dev);
    nf_register_queue_handler(&init_net, &keeper);
    hook(1, 0, {NF_ACCEPT});
    // The queue number sits in the bits above the verdict, so 7 is shifted up here and reaches the
    // handler as a plain 7.
    hook(2, 10, {NF_QUEUE | (7u << NF_VERDICT_QBITS)});
    hook(3, 20, {NF_ACCEPT});
    EXPECT_EQ(run(dev), 0);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued_numbers[0], 7u);
    // Index of the hook that queued, counted from 0 in priority order; the walk later continues
    // from the one after it.
    EXPECT_EQ(queued[0]->hook_index, 1u);
    EXPECT_EQ(queued[0]->state.in, dev);
    // The entry is allocated with room behind it for the route key of its family.
    EXPECT_EQ(queued[0]->size, sizeof(nf_queue_entry) + sizeof(nf_queue_ipv4_route_key));
    EXPECT_EQ(netdev_refcnt_read(dev), refs + 1) << "the entry holds the input device";
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));

    nf_reinject(queued[0], NF_ACCEPT);
    // nf_reinject has consumed the entry, so the stale pointer must not reach TearDown.
    queued.clear();
    EXPECT_EQ(trace, (std::vector<int>{1, 2, 3})) << "the walk resumes after the queueing hook";
    EXPECT_EQ(okfn_calls, 1);
    EXPECT_TRUE(okfn_bh_off) << "the continuation runs with bottom halves off";
    EXPECT_EQ(softirq_count(), 0u);
    EXPECT_EQ(netdev_refcnt_read(dev), refs);
    drop(dev);
}

TEST_F(NfQueue, ReinjectVerdicts)
{
    struct verdict_case {
        const char* name;
        unsigned verdict;
        std::vector<unsigned> later;  // what the hook after the queueing one answers
        std::vector<int> trace_after;   // hooks called by the re-injection
        int okfn;
        size_t requeued;
    } cases[] = {
        {"accept runs the rest", NF_ACCEPT, {NF_ACCEPT}, {3}, 1, 0},
        {"stop skips the rest", NF_STOP, {NF_ACCEPT}, {}, 1, 0},
        {"drop frees", NF_DROP, {NF_ACCEPT}, {}, 0, 0},
        {"repeat calls the queueing hook again", NF_REPEAT, {NF_ACCEPT}, {2, 3}, 1, 0},
        {"a later hook repeats, then accepts", NF_ACCEPT, {NF_REPEAT, NF_ACCEPT}, {3, 3}, 1, 0},
        {"a later hook drops", NF_ACCEPT, {NF_DROP}, {3}, 0, 0},
        {"a later hook queues again", NF_ACCEPT, {NF_QUEUE}, {3}, 0, 1},
        {"stolen is the handler's", NF_STOLEN, {NF_ACCEPT}, {}, 0, 0},
        {"unknown verdicts free", 0x77, {NF_ACCEPT}, {}, 0, 0},
    };
    nf_register_queue_handler(&init_net, &keeper);
    hook(1, 0, {NF_ACCEPT});
    probe* queuer = hook(2, 10, {NF_QUEUE});
    probe* later = hook(3, 20, {NF_ACCEPT});
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        okfn_calls = 0;
        // The first call queues the packet and any further one accepts it. Without the second
        // answer the repeat case would queue again instead of moving on to hook 3.
        queuer->verdicts = {NF_QUEUE, NF_ACCEPT};
        queuer->at = 0;
        later->verdicts = c.later;
        later->at = 0;
        EXPECT_EQ(run(), 0);
        ASSERT_EQ(queued.size(), 1u);
        nf_queue_entry* e = queued[0];
        // Emptied before the re-injection, so whatever is in the list afterwards was queued by the
        // later hook.
        queued.clear();
        trace.clear();
        // Saved because the entry is gone after nf_reinject, while the requeue check still
        // compares the packet's address.
        skbuff* skb = e->skb;
        // With this verdict nf_reinject releases the entry but leaves the packet alone, so the
        // test frees it as the handler would.
        if (c.verdict == NF_STOLEN)
            kfree_skb(skb);
        nf_reinject(e, c.verdict);
        EXPECT_EQ(trace, c.trace_after);
        EXPECT_EQ(okfn_calls, c.okfn);
        ASSERT_EQ(queued.size(), c.requeued);
        if (c.requeued) {
            // Hook 3 sits at index 2, so the new entry records the later hook and not the one that
            // queued first.
            EXPECT_EQ(queued[0]->hook_index, 2u);
            EXPECT_EQ(queued[0]->skb, skb);
        }
        // Cleaned up inside the loop because the next case expects to find exactly one entry after
        // its run.
        for (nf_queue_entry* q : queued) {
            nf_queue_entry_release_refs(q);
            kfree_skb(q->skb);
            kfree(q);
        }
        queued.clear();
    }
}

TEST_F(NfQueue, HandlerFailureFreesOrBypasses)
{
    nf_register_queue_handler(&init_net, &keeper);
    hook(1, 0, {NF_QUEUE | NF_VERDICT_FLAG_QUEUE_BYPASS});
    hook(2, 10, {NF_ACCEPT});
    outfn_result = -ENOSPC;
    EXPECT_EQ(run(), 0) << "a failure other than no-such-queue frees the packet even with the bit";
    EXPECT_EQ(trace, (std::vector<int>{1}));
    trace.clear();
    outfn_result = -ESRCH;
    skbuff* skb = packet();
    EXPECT_EQ(nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_IN, &init_net, nullptr, skb, nullptr, nullptr, finish), 1)
        << "the handler's own no-such-queue honours the bypass bit";
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));
    kfree_skb(skb);
}

TEST_F(NfQueue, ShrunkHookArrayFreesTheQueuedPacketWithOneWarning)
{
    nf_register_queue_handler(&init_net, &keeper);
    hook(1, 0, {NF_ACCEPT});
    hook(2, 10, {NF_QUEUE});
    EXPECT_EQ(run(), 0);
    // Two packets wait at the same hook, so that the check at the end can tell one warning from
    // one per packet.
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(queued.size(), 2u);
    // The queueing hook goes: the handler hears of it, and index 1 is past the new array.
    nf_unregister_net_hook(&init_net, ops[1].get());
    // Already unregistered above, so it is taken out of the list to keep TearDown from doing it
    // again. One hook is left, at index 0.
    ops.erase(ops.begin() + 1);
    EXPECT_EQ(hook_drops, 1);
    std::vector<nf_queue_entry*> waiting = queued;
    queued.clear();
    trace.clear();
    for (nf_queue_entry* e : waiting)
        nf_reinject(e, NF_ACCEPT);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(okfn_calls, 0);
    EXPECT_EQ(count_in(log, "nf_reinject: the hook array changed"), 1) << log;
}

TEST_F(NfQueue, ASecondHandlerReplacesTheFirstWithAWarning)
{
    // Same functions at another address, which is enough to count as a different handler.
    const nf_queue_handler other = {.outfn = keep_entry, .nf_hook_drop = note_hook_drop};
    nf_register_queue_handler(&init_net, &keeper);
    EXPECT_EQ(count_in(log, "replacing"), 0);
    nf_register_queue_handler(&init_net, &other);
    EXPECT_EQ(count_in(log, "replacing"), 1);
    EXPECT_EQ(init_net.nf.queue_handler, &other);
    // Also needed because `other` is a local: the namespace must not keep its address after the
    // test returns.
    nf_unregister_queue_handler(&init_net);
    nf_queue_nf_hook_drop(&init_net);
    EXPECT_EQ(hook_drops, 0) << "no handler, nobody to tell";
}

TEST_F(NfQueue, LocalOutEntriesKeepTheRouteKey)
{
    nf_register_queue_handler(&init_net, &keeper);
    // The hook() helper registers at local-in only, so this hook is set up by hand and has to be
    // unregistered by hand at the end.
    nf_hook_ops out{};
    probes.push_back(std::make_unique<probe>(probe{&trace, 1, {NF_QUEUE}}));
    out.hook = probe_hook;
    out.priv = probes.back().get();
    out.pf = NFPROTO_IPV4;
    out.hooknum = NF_INET_LOCAL_OUT;
    ASSERT_EQ(nf_register_net_hook(&init_net, &out), 0);

    skbuff* skb = packet(40);
    ipv4_hdr* iph = ip_hdr(skb);
    // Version 4 and a header of five 32-bit words, 20 bytes, which fits in the 40-byte packet.
    iph->ver_ihl = 0x45;
    iph->tos = 0x10;
    iph->saddr = cpu_to_be32(0x0a000001);
    iph->daddr = cpu_to_be32(0x0a000002);
    skb->hdr.mark = 77;
    EXPECT_EQ(nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, &init_net, nullptr, skb, nullptr, nullptr, finish), 0);
    ASSERT_EQ(queued.size(), 1u);
    // The key lies behind the entry and was filled at queueing time; it should hold the values the
    // header and mark had then.
    const auto* key = static_cast<const nf_queue_ipv4_route_key*>(nf_queue_entry_route_key(queued[0]));
    EXPECT_EQ(key->daddr, iph->daddr);
    EXPECT_EQ(key->saddr, iph->saddr);
    EXPECT_EQ(key->tos, 0x10);
    EXPECT_EQ(key->mark, 77u);
    // Nothing the route depends on changed: no new lookup, the packet goes on as it was.
    nf_reinject(queued[0], NF_ACCEPT);
    queued.clear();
    EXPECT_EQ(okfn_calls, 1);
    nf_unregister_net_hook(&init_net, &out);
}

TEST_F(NfQueue, ABorrowedRouteThatIsGoingDropsThePacket)
{
    nf_register_queue_handler(&init_net, &keeper);
    hook(1, 0, {NF_QUEUE | NF_VERDICT_FLAG_QUEUE_BYPASS});
    dst dying{};
    // A count of zero means the route is already being released, so the queueing code cannot turn
    // the borrowed pointer into a reference of its own.
    atomic_set(&dying.refcnt, 0);
    skbuff* skb = packet();
    // The lowest bit of the field marks the route as borrowed, without a reference held by the
    // packet. The structure's alignment keeps that bit free in the address.
    skb->dst_ref = reinterpret_cast<unsigned long>(&dying) | 1;
    EXPECT_EQ(nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_IN, &init_net, nullptr, skb, nullptr, nullptr, finish), 0)
        << "freed: the bypass bit covers only a missing queue";
    EXPECT_TRUE(queued.empty());
    // The failed attempt must not raise the count, or a route on its way out would come back to
    // life.
    EXPECT_EQ(atomic_read(&dying.refcnt), 0);
}

}  // namespace
}  // namespace varnu::nftest

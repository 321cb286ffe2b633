// Offload: the block callback records and the indirect registry, the per-filter counts the
// callback requests keep, replays to callbacks that bind late, and the translation of a
// filter's actions into flow actions.
#include "act_fixture.h"

#include <varnu/netdevice.h>

namespace varnu::acttest {
namespace {

// ---- block callback records and the indirect registry ----

int accept_cb(int, void*, void*) { return 0; }
// Never called: it only lends a second function address, to show that a lookup with the right
// identity but another callback finds nothing.
int refuse_cb(int, void*, void*) { return -EOPNOTSUPP; }

// Plays both sides of a binding, with one list for the block and one for the driver. The empty
// heads point at themselves, so an object of this type must stay where it was constructed.
struct flow_block_fixture {
    list_head block_list;   // a block's callback list
    list_head driver_link;  // the driver's own list
    flow_block_fixture()
    {
        list_init(&block_list);
        list_init(&driver_link);
    }
    flow_block_offload request(u32 command, u32 binder = BLOCK_BINDER_INGRESS)
    {
        flow_block_offload f{};
        f.command = command;
        f.binder_type = binder;
        // The request points at the fixture's own list, so requests from one fixture all refer to
        // the same block.
        f.block = &block_list;
        list_init(&f.result_list);
        return f;
    }
    ~flow_block_fixture()
    {
        for (list_head* p = block_list.next; p != &block_list;) {
            flow_block_cb* b = container_of(p, &flow_block_cb::block_link);
            // The link lives inside the record, so the step to the next one must come before the
            // free. Only records on the block's list are reached; one that has been moved to a
            // request's list has to be freed by the test.
            p = p->next;
            flow_block_cb_free(b);
        }
    }
};

class FlowOffloadTest : public ActTest {};

TEST_F(FlowOffloadTest, SetupSimpleBindsOnceUnbindsKnownAndHonoursIngressOnly)
{
    flow_block_fixture fx;
    // Left without a value on purpose: just the address counts, as the identity that together with
    // the callback names a record.
    int ident;
    // Any binder type but ingress will do here, since the last argument of the setup call
    // restricts it to ingress.
    flow_block_offload egress = fx.request(BLOCK_CMD_BIND, 2);
    EXPECT_EQ(flow_block_cb_setup_simple(&egress, &fx.driver_link, accept_cb, &ident, nullptr, true), -EOPNOTSUPP);
    EXPECT_EQ(egress.driver_list, nullptr) << "refused before anything is stored";

    flow_block_offload bind = fx.request(BLOCK_CMD_BIND);
    ASSERT_EQ(flow_block_cb_setup_simple(&bind, &fx.driver_link, accept_cb, &ident, &fx, true), 0);
    ASSERT_FALSE(list_empty(&bind.result_list));
    flow_block_cb* b = container_of(bind.result_list.next, &flow_block_cb::block_link);
    EXPECT_EQ(flow_block_cb_priv(b), &fx);
    // Setup leaves the new record on the request's result list. Without this move the lookups
    // below, which search the block's list, would not find it.
    list_move_back(&b->block_link, &fx.block_list);  // the framework binds it
    EXPECT_EQ(flow_block_cb_lookup(&fx.block_list, accept_cb, &ident), b);
    EXPECT_EQ(flow_block_cb_lookup(&fx.block_list, refuse_cb, &ident), nullptr);

    flow_block_offload again = fx.request(BLOCK_CMD_BIND);
    EXPECT_EQ(flow_block_cb_setup_simple(&again, &fx.driver_link, accept_cb, &ident, &fx, true), -EBUSY);

    int other;
    // The callback is the one already bound and only the identity differs, so -ENOENT shows that
    // both must match.
    flow_block_offload unknown = fx.request(BLOCK_CMD_UNBIND);
    EXPECT_EQ(flow_block_cb_setup_simple(&unknown, &fx.driver_link, accept_cb, &other, &fx, true), -ENOENT);

    flow_block_offload unbind = fx.request(BLOCK_CMD_UNBIND);
    ASSERT_EQ(flow_block_cb_setup_simple(&unbind, &fx.driver_link, accept_cb, &ident, &fx, true), 0);
    EXPECT_EQ(unbind.result_list.next, &b->block_link) << "moved to the request's list";
    EXPECT_TRUE(list_empty(&fx.driver_link));
    // After the unbind the record hangs on the local request and no longer on the block, where the
    // fixture's destructor would find it, so the test has to unlink and free it.
    list_unlink(&b->block_link);
    flow_block_cb_free(b);

    // Command 7 is neither bind nor unbind. The binder is ingress and the ingress restriction is
    // off, so the command is the only possible reason for refusal.
    flow_block_offload odd = fx.request(7);
    EXPECT_EQ(flow_block_cb_setup_simple(&odd, &fx.driver_link, accept_cb, &ident, &fx, false), -EOPNOTSUPP);
}

int released;
void count_release(void*) { released++; }

TEST_F(FlowOffloadTest, FreeingARecordRunsItsRelease)
{
    released = 0;
    flow_block_cb* b = flow_block_cb_alloc(accept_cb, nullptr, nullptr, count_release);
    ASSERT_FALSE(IS_ERR(b));
    // A new record starts with a count of zero, so the first increment returns 1. Dropping back to
    // zero does not free it: the release runs once, in the explicit free.
    EXPECT_EQ(flow_block_cb_incref(b), 1u);
    EXPECT_EQ(flow_block_cb_decref(b), 0u);
    flow_block_cb_free(b);
    EXPECT_EQ(released, 1);
}

// Records which registration was told of which command, in order. The private pointers are
// compared as addresses only.
std::vector<std::pair<void*, u32>> indirect_events;
void note_indirect(net_device*, flow_indr_setup_fn, void* priv, u32 command)
{
    indirect_events.push_back({priv, command});
}
int indirect_cb(net_device*, void*, int, void*) { return 0; }
// Same body as indirect_cb but a separate function, so the two registrations differ in callback as
// well as in private data.
int indirect_cb2(net_device*, void*, int, void*) { return 0; }

TEST_F(FlowOffloadTest, IndirectRegistryCountsPerDeviceAndNotifiesEntries)
{
    indirect_events.clear();
    flow_indr_entry entry{};
    entry.cb = note_indirect;
    // The entry has to be in place before the first registration, or the bind events would not
    // reach it.
    flow_indr_add_block_cb(&entry);
    net_device dev{};
    int a, b;
    rtnl_lock();
    ASSERT_EQ(__flow_indr_block_cb_register(&dev, &a, indirect_cb, &a), 0);
    ASSERT_EQ(__flow_indr_block_cb_register(&dev, &b, indirect_cb2, &b), 0);
    flow_indr_dev* d = flow_indr_dev_find(&dev);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->refcnt, 2u);
    // A repeat of the first registration in device, identity, callback and private data; it may
    // neither raise the count nor produce an event.
    EXPECT_EQ(__flow_indr_block_cb_register(&dev, &a, indirect_cb, &a), -EEXIST);
    EXPECT_EQ(d->refcnt, 2u) << "a refused registration leaves the count";
    __flow_indr_block_cb_unregister(&dev, indirect_cb, &a);
    // From 2 the count falls to 1 and the record stays. The second unregister takes it to 0 and
    // the record goes, so d must not be dereferenced after that.
    EXPECT_EQ(flow_indr_dev_find(&dev), d);
    __flow_indr_block_cb_unregister(&dev, indirect_cb2, &b);
    EXPECT_EQ(flow_indr_dev_find(&dev), nullptr) << "the last callback takes the record";
    rtnl_unlock();
    // The entry is a local variable, so it must leave the registry's list before the test returns.
    flow_indr_del_block_cb(&entry);
    // Five registrations and removals succeed or fail above, yet four events are expected: the
    // refused duplicate leaves no trace.
    const std::vector<std::pair<void*, u32>> want = {
        {&a, BLOCK_CMD_BIND}, {&b, BLOCK_CMD_BIND}, {&a, BLOCK_CMD_UNBIND}, {&b, BLOCK_CMD_UNBIND}};
    EXPECT_EQ(indirect_events, want);
}

TEST_F(FlowOffloadTest, RuleAllocationAndMatchAccessors)
{
    flow_rule* empty = flow_rule_alloc(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->action.num_entries, 0u);
    kfree(empty);
    EXPECT_EQ(flow_rule_alloc(0xFFFFFFFFu), nullptr) << "a size past the address space";

    flow_rule* rule = flow_rule_alloc(2);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->action.num_entries, 2u);
    flow_dissector dis{};
    // One offset serves key and mask alike: ports lie 8 bytes into either buffer and the tunnel
    // control 24 bytes into it.
    dis.offset[unsigned(flow_key_id::ports)] = 8;
    dis.offset[unsigned(flow_key_id::tunnel_control)] = 24;
    u8 key[64] = {}, mask[64] = {};
    rule->match = {&dis, mask, key};
    flow_match_ports ports;
    flow_rule_match_ports(rule, &ports);
    EXPECT_EQ(reinterpret_cast<u8*>(ports.key), key + 8);
    EXPECT_EQ(reinterpret_cast<u8*>(ports.mask), mask + 8);
    flow_match_control enc;
    // The enc variant must use the offset of tunnel_control. The plain control offset was left at
    // zero, so mixing them up would yield key + 0 in place of key + 24.
    flow_rule_match_enc_control(rule, &enc);
    EXPECT_EQ(reinterpret_cast<u8*>(enc.key), key + 24);
    kfree(rule);
}

// ---- callback requests on a block ----

struct counted_cb {
    // A record keeps a pointer to this object, so a test can change ret between two requests and
    // the next call answers differently.
    int ret;
    int calls = 0;
};
int counted(int, void*, void* priv)
{
    auto* c = static_cast<counted_cb*>(priv);
    c->calls++;
    return c->ret;
}

// Global because the hooks have no pointer to the fixture; SetUp sets both to zero for each test.
int hw_adds, hw_dels;
void count_hw_add(tcf_proto*, void*) { hw_adds++; }
void count_hw_del(tcf_proto*, void*) { hw_dels++; }

class CbRequestTest : public ActTest {
protected:
    owned_block ob;
    tcf_proto_ops kind{};
    tcf_proto tp{};
    // The fixture owns these records. TearDown unlinks each before freeing it, since the block
    // still exists then and its list would otherwise lead into freed memory.
    std::vector<flow_block_cb*> cbs;
    void SetUp() override
    {
        ActTest::SetUp();
        hw_adds = hw_dels = 0;
        kind.hw_add = count_hw_add;
        kind.hw_del = count_hw_del;
        tp.ops = &kind;
    }
    void TearDown() override
    {
        for (flow_block_cb* b : cbs) {
            list_unlink(&b->block_link);
            flow_block_cb_free(b);
        }
        ActTest::TearDown();
    }
    void bind(counted_cb* c)
    {
        // The counter is both identity and private data, which is how counted() gets it back. The
        // record goes straight onto the block's list without a device, so the block's device
        // counters stay untouched and tests set them by hand.
        flow_block_cb* b = flow_block_cb_alloc(counted, c, c, nullptr);
        list_push_back(&b->block_link, &ob.block->flow_block);
        cbs.push_back(b);
    }
};

TEST_F(CbRequestTest, AddCountsAcceptingCallbacks)
{
    u32 flags = 0;
    unsigned count = 0;
    EXPECT_EQ(tc_setup_cb_add(ob.block, &tp, 1, nullptr, true, &flags, &count, false), 0);
    EXPECT_EQ(hw_adds, 1) << "also when no callback took it";
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(count, 0u);

    counted_cb yes{0}, no{-EIO};
    bind(&yes);
    bind(&no);
    // With true, one refusal fails the whole request. The first callback accepted, and still
    // neither the filter's count nor the block's may keep anything.
    EXPECT_EQ(tc_setup_cb_add(ob.block, &tp, 1, nullptr, true, &flags, &count, false), -EIO);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(atomic_read(&ob.block->offloadcnt), 0);
    // With false the refusal is passed over. Of two callbacks one accepts, so the filter's count
    // is 1 and the block has one filter in hardware.
    EXPECT_EQ(tc_setup_cb_add(ob.block, &tp, 1, nullptr, false, &flags, &count, false), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(flags & TC_FILTER_IN_HW);
    EXPECT_EQ(atomic_read(&ob.block->offloadcnt), 1);
    // A plain call also returns the number of callbacks that accepted, and changes none of the
    // counts.
    EXPECT_EQ(tc_setup_cb_call(ob.block, 1, nullptr, false, false), 1);

    // A single bound device without offload rules out a filter that must be in hardware, even
    // though one callback would accept it.
    ob.block->nooffloaddevcnt = 1;
    EXPECT_EQ(tc_setup_cb_add(ob.block, &tp, 1, nullptr, true, &flags, &count, false), -EOPNOTSUPP);
    ob.block->nooffloaddevcnt = 0;
    // Leave the block as found.
    EXPECT_EQ(tc_setup_cb_destroy(ob.block, &tp, 1, nullptr, false, &flags, &count, false), 0);
    EXPECT_EQ(atomic_read(&ob.block->offloadcnt), 0);
}

bool saw_rtnl;
int rtnl_checking(int, void*, void*)
{
    saw_rtnl = rtnl_is_locked();
    return 0;
}

TEST_F(CbRequestTest, CallbacksThatNeedRtnlGetItFromTheRequest)
{
    flow_block_cb* b = flow_block_cb_alloc(rtnl_checking, nullptr, nullptr, nullptr);
    list_push_back(&b->block_link, &ob.block->flow_block);
    cbs.push_back(b);
    saw_rtnl = false;
    // The caller does not hold rtnl, so whatever the callback sees was taken by the request
    // itself.
    EXPECT_EQ(tc_setup_cb_call(ob.block, 1, nullptr, false, false), 1);
    EXPECT_FALSE(saw_rtnl) << "an unlocked driver's callbacks run without it";
    // Set by hand, as a bound device whose callbacks need rtnl would do. The request must now take
    // the lock around the callbacks and drop it before returning.
    ob.block->lockeddevcnt = 1;
    EXPECT_EQ(tc_setup_cb_call(ob.block, 1, nullptr, false, false), 1);
    EXPECT_TRUE(saw_rtnl);
    EXPECT_FALSE(rtnl_is_locked()) << "released again";
    ob.block->lockeddevcnt = 0;
}

TEST_F(CbRequestTest, ReplaceAndDestroyResetTheOldStateEvenWhenTheyFail)
{
    counted_cb c{0};
    bind(&c);
    u32 old_flags = 0, new_flags = 0;
    unsigned old_count = 0, new_count = 0;
    ASSERT_EQ(tc_setup_cb_add(ob.block, &tp, 1, nullptr, true, &old_flags, &old_count, false), 0);
    ASSERT_EQ(atomic_read(&ob.block->offloadcnt), 1);
    // The callback accepted the old filter and now refuses, so the replace fails after the old
    // filter's state has been counted.
    c.ret = -EIO;
    EXPECT_EQ(tc_setup_cb_replace(ob.block, &tp, 1, nullptr, true, &old_flags, &old_count, &new_flags, &new_count,
                                  false),
              -EIO);
    // The old filter is gone whether or not the new one was taken. Its count falls from 1 to 0 and
    // so does the block's; leaving them would count a filter that no longer exists.
    EXPECT_FALSE(old_flags & TC_FILTER_IN_HW);
    EXPECT_EQ(old_count, 0u);
    EXPECT_EQ(new_count, 0u);
    EXPECT_EQ(atomic_read(&ob.block->offloadcnt), 0);
    EXPECT_EQ(hw_dels, 1);

    c.ret = 0;
    ASSERT_EQ(tc_setup_cb_add(ob.block, &tp, 1, nullptr, true, &new_flags, &new_count, false), 0);
    c.ret = -EIO;
    // The callback reports an error, which is passed on, but the filter is being destroyed in any
    // case, so its flag and both counts are cleared all the same.
    EXPECT_EQ(tc_setup_cb_destroy(ob.block, &tp, 1, nullptr, true, &new_flags, &new_count, false), -EIO);
    EXPECT_FALSE(new_flags & TC_FILTER_IN_HW);
    EXPECT_EQ(new_count, 0u);
    EXPECT_EQ(atomic_read(&ob.block->offloadcnt), 0);
}

TEST_F(CbRequestTest, ReoffloadAddsAndWithdrawsOneCopy)
{
    counted_cb c{0};
    u32 flags = 0;
    unsigned count = 0;
    EXPECT_EQ(tc_setup_cb_reoffload(ob.block, &tp, true, counted, 1, nullptr, &c, &flags, &count), 0);
    // The filter's count is per hardware copy and reaches 2, while the block's counts filters and
    // stays at 1. Only the first copy raises it.
    EXPECT_EQ(tc_setup_cb_reoffload(ob.block, &tp, true, counted, 1, nullptr, &c, &flags, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(atomic_read(&ob.block->offloadcnt), 1);
    // From 2 copies to 1 the filter is still in hardware and keeps its flag. The next withdrawal,
    // from 1 to 0, clears the flag and the block's count.
    EXPECT_EQ(tc_setup_cb_reoffload(ob.block, &tp, false, counted, 1, nullptr, &c, &flags, &count), 0);
    EXPECT_TRUE(flags & TC_FILTER_IN_HW);
    EXPECT_EQ(tc_setup_cb_reoffload(ob.block, &tp, false, counted, 1, nullptr, &c, &flags, &count), 0);
    EXPECT_FALSE(flags & TC_FILTER_IN_HW) << "the last hardware copy went";
    EXPECT_EQ(atomic_read(&ob.block->offloadcnt), 0);

    counted_cb no{-EIO};
    // A refusal is no error for a filter that can also run in software.
    EXPECT_EQ(tc_setup_cb_reoffload(ob.block, &tp, true, counted, 1, nullptr, &no, &flags, &count), 0);
    // A filter with software processing switched off has nowhere else to run, so the same refusal
    // must be reported.
    u32 hw_only = TC_FILTER_SKIP_SW;
    EXPECT_EQ(tc_setup_cb_reoffload(ob.block, &tp, true, counted, 1, nullptr, &no, &hw_only, &count), -EIO);
}

// ---- binding a block to a device ----

struct offload_dev {
    net_device dev{};
    netdev_driver_ops ops{};
    netdev_tx_queue txq{};
    Qdisc q{};
    list_head driver_link;
    int refuse = 0;  // what setup returns instead of binding
};
// The setup callback reaches the driver list and the refusal value through this pointer, so SetUp
// has to set it before anything is bound.
offload_dev* the_dev;

int offload_setup_tc(net_device*, int type, void* data)
{
    if (type != TC_SETUP_KIND_BLOCK)
        return -EOPNOTSUPP;
    if (the_dev->refuse)
        return the_dev->refuse;
    auto* f = static_cast<flow_block_offload*>(data);
    // The device is identity and private data at once. The last argument is false, so the setup
    // does not insist on an ingress binder.
    return flow_block_cb_setup_simple(f, &the_dev->driver_link, accept_cb, the_dev, the_dev, false);
}

// A net figure: an add raises it and a withdrawal lowers it, so zero after an unbind means that
// each replayed filter was taken back.
int reoffloads;
int count_reoffload(tcf_proto*, bool add, int (*)(int, void*, void*), void*, nl_ext_ack*)
{
    reoffloads += add ? 1 : -1;
    return 0;
}

// Sets up a block with one chain holding one filter, so that a late binding has something to
// replay. The kind starts without a reoffload hook, and only the test that needs a working replay
// supplies it.
class BlockBindTest : public ActTest {
protected:
    owned_block ob;
    offload_dev od;
    tcf_chain chain{};
    tcf_proto tp{};
    tcf_proto_ops kind{};
    void SetUp() override
    {
        ActTest::SetUp();
        the_dev = &od;
        // Binding starts from the discipline and follows its queue to the device and then to
        // setup_tc, so each of these links must be filled in. The feature bit matters too: the
        // failure test clears it and gets a different refusal.
        od.ops.setup_tc = offload_setup_tc;
        od.dev.ops = &od.ops;
        od.dev.features = DEV_FEAT_HW_TC;
        od.txq.dev = &od.dev;
        od.q.dev_queue = &od.txq;
        list_init(&od.driver_link);
        reoffloads = 0;
        chain.block = ob.block;
        chain.filter_chain = &tp;
        chain.refcnt = 1;  // the instance's: a chain without one is a jump target the walks skip
        tp.chain = &chain;
        tp.ops = &kind;
        refcount_set(&tp.refcnt, 1);  // the chain list's
        list_push_back(&chain.list, &ob.block->chain_list);
    }
    void TearDown() override
    {
        // The chain is a member of the fixture, so it has to leave the block's list before the
        // block is torn down.
        list_unlink(&chain.list);
        ActTest::TearDown();
    }
    int bind()
    {
        // Binding changes the block's callback list and device counters, so it runs with cb_lock
        // held for writing, as does unbind().
        down_write(&ob.block->cb_lock);
        nl_ext_ack ack{};
        int err = tcf_block_offload_bind(ob.block, &od.q, TCF_BINDER_INGRESS, &ack);
        up_write(&ob.block->cb_lock);
        // Cleared when there is no message, so a text from an earlier attempt cannot satisfy a
        // later check.
        last_text = ack.msg ? ack.msg : "";
        return err;
    }
    void unbind()
    {
        down_write(&ob.block->cb_lock);
        tcf_block_unbind_device(ob.block, &od.q, TCF_BINDER_INGRESS);
        up_write(&ob.block->cb_lock);
    }
    std::string last_text;
};

TEST_F(BlockBindTest, BindReplaysFiltersAndUnbindWithdrawsThem)
{
    kind.reoffload = count_reoffload;
    ASSERT_EQ(bind(), 0);
    EXPECT_EQ(reoffloads, 1);
    // The test device does not declare its callbacks free of rtnl, so it is counted among those
    // that need the lock.
    EXPECT_EQ(ob.block->lockeddevcnt, 1u);
    EXPECT_FALSE(list_empty(&ob.block->flow_block));
    unbind();
    EXPECT_EQ(reoffloads, 0);
    EXPECT_EQ(ob.block->lockeddevcnt, 0u);
    EXPECT_TRUE(list_empty(&ob.block->flow_block));
    EXPECT_TRUE(list_empty(&od.driver_link));
}

TEST_F(BlockBindTest, ReplayWithoutReoffloadSupportFailsAndLeavesNothingBound)
{
    atomic_set(&ob.block->offloadcnt, 1);  // a filter of the block is in hardware
    // The hook is null, so the replay fails after the callback was already set up. The bind has to
    // undo that: the record must leave both lists and the device count must return to zero.
    EXPECT_EQ(bind(), -EOPNOTSUPP);
    EXPECT_EQ(last_text, "Filter HW offload failed - classifier without re-offloading support");
    EXPECT_TRUE(list_empty(&ob.block->flow_block));
    EXPECT_TRUE(list_empty(&od.driver_link)) << "a freed record stayed on the driver's list";
    EXPECT_EQ(ob.block->lockeddevcnt, 0u);

    // With offload switched off on the device, a block that already has a filter in hardware
    // cannot accept it. The text tells this case from the one above, which has the same error.
    od.dev.features = 0;
    EXPECT_EQ(bind(), -EOPNOTSUPP);
    EXPECT_EQ(last_text, "Bind to offloaded block failed as dev has offload disabled");
    // The count was raised by hand with no filter behind it, so it is put back by hand too.
    atomic_set(&ob.block->offloadcnt, 0);
}

TEST_F(BlockBindTest, DeviceThatCannotOffloadIsCounted)
{
    od.refuse = -EOPNOTSUPP;
    // -EOPNOTSUPP from the device does not fail the bind: the device joins the block in software
    // and is only counted.
    ASSERT_EQ(bind(), 0);
    EXPECT_EQ(ob.block->nooffloaddevcnt, 1u);
    u32 flags = 0;
    unsigned count = 0;
    EXPECT_EQ(tc_setup_cb_add(ob.block, &tp, 1, nullptr, true, &flags, &count, false), -EOPNOTSUPP)
        << "hardware-only filters are impossible with such a device";
    unbind();
    EXPECT_EQ(ob.block->nooffloaddevcnt, 0u);
    // Any tolerance ends with -EOPNOTSUPP; a real error such as -EIO goes back to the caller.
    od.refuse = -EIO;
    EXPECT_EQ(bind(), -EIO);
}

// ---- flow actions ----

struct edit_action {
    // Must stay the first member: edit_params gets a pointer to it and casts that back to the
    // whole edit_action.
    tc_action a{};
    std::vector<packet_edit_key> keys;
    bool has_ex = true;
};
void edit_params(const tc_action* a, tc_action_flow_params* p)
{
    auto* pa = reinterpret_cast<const edit_action*>(a);
    p->packet_edit.nkeys = unsigned(pa->keys.size());
    // Lends the vector's storage without copying it, so the action must outlive the translation
    // and its keys must not change meanwhile.
    p->packet_edit.keys = pa->keys.data();
    p->packet_edit.has_ex = pa->has_ex;
}
struct meta_action {
    tc_action a{};
    u32 flags;
};
void meta_params(const tc_action* a, tc_action_flow_params* p)
{
    // The flags decide whether the action can be translated; the mark is filled in regardless and
    // matters only when META_EDIT_MARK is the sole flag.
    p->meta_edit.flags = reinterpret_cast<const meta_action*>(a)->flags;
    p->meta_edit.mark = 0x55;
}
net_device* mirror_dev;
int mirror_puts;
// Gets the device back as an integer and checks that it is the one mirror_get handed out, so a
// release with another entry's value would be noticed.
void mirror_put(uintptr priv)
{
    EXPECT_EQ(reinterpret_cast<net_device*>(priv), mirror_dev);
    mirror_puts++;
}
// Hands out the device together with the function that gives it back. The flow entry has to keep
// both until cleanup.
net_device* mirror_get(const tc_action*, flow_release_fn* release)
{
    *release = mirror_put;
    return mirror_dev;
}
void mirror_params(const tc_action*, tc_action_flow_params* p) { p->mode = MIRROR_EGRESS_COPY; }

// A null params is allowed for kinds that have nothing more to report, as with the generic one,
// which is translated from its control value alone.
tc_action_ops make_ops(u32 id, void (*params)(const tc_action*, tc_action_flow_params*))
{
    tc_action_ops o{};
    o.id = id;
    o.flow_params = params;
    return o;
}
tc_action_ops edit_ops = make_ops(ACT_TYPE_PACKET_EDIT, edit_params);
tc_action_ops generic_ops = make_ops(ACT_TYPE_GENERIC, nullptr);
tc_action_ops meta_ops = make_ops(ACT_TYPE_META_EDIT, meta_params);
tc_action_ops mirror_ops = [] {
    tc_action_ops o = make_ops(ACT_TYPE_MIRROR, mirror_params);
    o.device_get = mirror_get;
    return o;
}();

class FlowActionTest : public ActTest {
protected:
    tc_action* slots[TCA_ACT_SLOTS] = {};
    tcf_exts exts{};
    void SetUp() override
    {
        ActTest::SetUp();
        exts.actions = slots;
    }
    // Actions are appended in call order, which is also the order of the flow entries. They are
    // plain locals, so the lock and the operations have to be set here before the translation uses
    // them.
    void add(tc_action* a, const tc_action_ops* ops)
    {
        a->ops = ops;
        spin_lock_init(&a->lock);
        slots[exts.nr_actions++] = a;
    }
    static flow_rule* rule_for(unsigned n) { return flow_rule_alloc(n); }
};

TEST_F(FlowActionTest, PacketEditKeysTakeOneEntryEach)
{
    edit_action edit;
    edit.keys = {{{1, 0, 0xff, 1}, PACKET_EDIT_SET}, {{2, 4, 0xff00, 2}, PACKET_EDIT_ADD},
                 {{3, 8, 0xffff, 3}, PACKET_EDIT_SET}};
    tc_action drop{};
    drop.control = TC_ACT_DROP;
    add(&edit.a, &edit_ops);
    add(&drop, &generic_ops);
    // Each key needs an entry of its own, so the rule is sized for 3 keys plus 1 drop, 4 in all.
    EXPECT_EQ(tcf_action_flow_entries(&edit.a), 3u);
    flow_rule* rule = rule_for(4);
    ASSERT_NE(rule, nullptr);
    ASSERT_EQ(tc_setup_flow_action(&rule->action, &exts, false), 0);
    // A set becomes a mangle and an add stays an add, in key order, with the drop following the
    // last key.
    const u32 want_ids[] = {FLOW_ACT_MANGLE, FLOW_ACT_ADD, FLOW_ACT_MANGLE, FLOW_ACT_DROP};
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(rule->action.entries[i].id, want_ids[i]) << i;
    // The second key, {2, 4, 0xff00, 2}, lands in entry 1 and brings its offset of 4 along.
    EXPECT_EQ(rule->action.entries[1].mangle.offset, 4u);
    EXPECT_EQ(rule->action.entries[2].mangle.val, 3u);
    tc_cleanup_flow_action(&rule->action);
    kfree(rule);
}

TEST_F(FlowActionTest, MoreKeysThanTheListHoldsAreRefused)
{
    edit_action edit;
    edit.keys = {{{1, 0, 0, 0}, PACKET_EDIT_SET}, {{1, 4, 0, 0}, PACKET_EDIT_SET}, {{1, 8, 0, 0}, PACKET_EDIT_SET}};
    add(&edit.a, &edit_ops);
    // Three keys meet room for two. The translation has to stop with -EINVAL before it writes a
    // third entry past the end of the list.
    flow_rule* rule = rule_for(2);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(tc_setup_flow_action(&rule->action, &exts, false), -EINVAL);
    kfree(rule);
}

TEST_F(FlowActionTest, ActionsWithoutAFlowFormAreRefusedAndThePartialListCleaned)
{
    net_device dev{};
    mirror_dev = &dev;
    mirror_puts = 0;
    tc_action mirror{};
    meta_action both;
    both.flags = META_EDIT_MARK | 1;  // mark and priority together
    // The mirror comes first so that a device reference is already held when the second action is
    // refused. In the other order there would be nothing to clean.
    add(&mirror, &mirror_ops);
    add(&both.a, &meta_ops);
    flow_rule* rule = rule_for(2);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(tc_setup_flow_action(&rule->action, &exts, false), -EOPNOTSUPP);
    EXPECT_EQ(rule->action.entries[0].id, u32(FLOW_ACT_MIRRED));
    // The failing call drops the reference itself, so its caller frees the rule without calling
    // tc_cleanup_flow_action first.
    EXPECT_EQ(mirror_puts, 1) << "the device reference of the partial list was dropped";
    kfree(rule);

    both.flags = META_EDIT_MARK;
    mirror_puts = 0;
    rule = rule_for(2);
    ASSERT_EQ(tc_setup_flow_action(&rule->action, &exts, false), 0);
    EXPECT_EQ(rule->action.entries[0].dev, &dev);
    EXPECT_EQ(rule->action.entries[1].id, u32(FLOW_ACT_MARK));
    EXPECT_EQ(rule->action.entries[1].mark, 0x55u);
    // After a success the reference belongs to the rule, and this call is what gives it back. It
    // must come before the free, because the release function is stored in the entry.
    tc_cleanup_flow_action(&rule->action);
    EXPECT_EQ(mirror_puts, 1);
    kfree(rule);

    tc_action odd{};
    odd.control = TC_ACT_PIPE;
    // A list of its own, since the fixture's slots still hold the mirror and the meta action.
    tc_action* one[TCA_ACT_SLOTS] = {&odd};
    odd.ops = &generic_ops;
    tcf_exts e{};
    e.actions = one;
    e.nr_actions = 1;
    rule = rule_for(1);
    // A generic action that passes the packet on with TC_ACT_PIPE has no flow entry to turn into,
    // unlike the drop used above.
    EXPECT_EQ(tc_setup_flow_action(&rule->action, &e, false), -EOPNOTSUPP);
    // No action list at all counts as nothing to translate, and succeeds.
    EXPECT_EQ(tc_setup_flow_action(&rule->action, nullptr, false), 0);
    kfree(rule);
}

}  // namespace
}  // namespace varnu::acttest

namespace varnu::acttest {
namespace {

// ---- indirect providers on a device's clsact-style discipline ----

tcf_block* ingress_block_of_test;
// Only class 0xFFF2 has a block and all others get null, so a provider can be bound to one block
// at most.
tcf_block* clsact_block(Qdisc*, unsigned long cl, nl_ext_ack*)
{
    return cl == 0xFFF2 ? ingress_block_of_test : nullptr;
}

list_head indirect_driver_list;
// Keeps the binder type of the last request, to show that the block was offered as an ingress one.
int indirect_binder;
int indirect_setup(net_device*, void* priv, int type, void* data)
{
    if (type != TC_SETUP_KIND_BLOCK)
        return -EOPNOTSUPP;
    auto* f = static_cast<flow_block_offload*>(data);
    indirect_binder = int(f->binder_type);
    return flow_block_cb_setup_simple(f, &indirect_driver_list, accept_cb, priv, priv, true);
}

// Builds the path by which a block is found from a device: ingress queue, discipline, its class
// operations and their tcf_block. A link left null would end the search before the block.
class IndirectTest : public ActTest {
protected:
    owned_block ob;
    net_device dev{};
    netdev_tx_queue ingress{};
    Qdisc q{};
    Qdisc_ops qops{};
    Qdisc_class_ops cops{};
    void SetUp() override
    {
        ActTest::SetUp();
        list_init(&indirect_driver_list);
        ingress_block_of_test = ob.block;
        cops.tcf_block = clsact_block;
        qops.cl_ops = &cops;
        strcpy(qops.id, "clsact");
        q.ops = &qops;
        ingress.qdisc = &q;
        dev.ingress_queue = &ingress;
        // This entry connects the registry to the block code: from here on a registration for the
        // device leads to a bind. It is shared beyond this fixture, so TearDown takes it out
        // again.
        flow_indr_add_block_cb(&tcf_indirect_block_entry);
    }
    void TearDown() override
    {
        flow_indr_del_block_cb(&tcf_indirect_block_entry);
        ActTest::TearDown();
    }
};

TEST_F(IndirectTest, ProviderComingAndGoingBindsAndUnbindsTheIngressBlock)
{
    int priv;
    rtnl_lock();
    // Nothing here binds the block directly. The registration notifies the entry, which finds the
    // block and calls indirect_setup before this call returns.
    ASSERT_EQ(__flow_indr_block_cb_register(&dev, &priv, indirect_setup, &priv), 0);
    EXPECT_EQ(indirect_binder, int(TCF_BINDER_INGRESS));
    ASSERT_FALSE(list_empty(&ob.block->flow_block)) << "the ingress block got the provider's callback";
    EXPECT_EQ(container_of(ob.block->flow_block.next, &flow_block_cb::block_link)->priv, &priv);
    EXPECT_EQ(ob.block->lockeddevcnt, 1u);
    // Removing the provider must undo all of it: the record leaves the block's list and the
    // driver's list, and the device count returns from 1 to 0.
    __flow_indr_block_cb_unregister(&dev, indirect_setup, &priv);
    rtnl_unlock();
    EXPECT_TRUE(list_empty(&ob.block->flow_block));
    EXPECT_TRUE(list_empty(&indirect_driver_list));
    EXPECT_EQ(ob.block->lockeddevcnt, 0u);
}

class ActStatsTest : public ActTest {};

TEST_F(ActStatsTest, CompatStatisticsOnlyForInstancesOfTheOldPath)
{
    skbuff* skb = alloc_skb(1024, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    tc_action a{};
    spin_lock_init(&a.lock);
    a.bstats.packets = 3;
    EXPECT_EQ(tcf_action_put_stats(skb, nullptr, false), -1);
    // The type is still zero here. Asking for compat statistics then succeeds without writing
    // anything, which is why the length is checked as well as the result.
    EXPECT_EQ(tcf_action_put_stats(skb, &a, true), 0);
    EXPECT_EQ(skb->len, 0u) << "a new-path instance has no compat statistics";
    a.type = TCA_ACT_COMPAT_TYPE;
    EXPECT_EQ(tcf_action_put_stats(skb, &a, true), 0);
    auto top = reply::attrs_in(skb->data, skb->len);
    EXPECT_TRUE(top.count(TCA_STATS)) << "the flat record";
    EXPECT_FALSE(top.count(TCA_ACT_STATS));
    // The next call appends to the same buffer. Remembering the length lets the second half be
    // parsed alone, without finding the flat record again.
    const unsigned compat_len = skb->len;
    EXPECT_EQ(tcf_action_put_stats(skb, &a, false), 0);
    auto all = reply::attrs_in(skb->data + compat_len, skb->len - compat_len);
    ASSERT_TRUE(all.count(TCA_ACT_STATS));
    // The ordinary form puts its records inside a TCA_ACT_STATS nest, so the contents need a
    // second round of parsing.
    auto nest = reply::attrs_in(all[TCA_ACT_STATS].data(), all[TCA_ACT_STATS].size());
    EXPECT_TRUE(nest.count(TCA_STATS_BASIC) && nest.count(TCA_STATS_BASIC_HW) && nest.count(TCA_STATS_QUEUE));
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::acttest

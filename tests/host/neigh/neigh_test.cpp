// Neighbour entries on a virtual clock: the walk through the resolution states with queued
// packets, probe counts and timer deadlines, the pending queue's byte limit, the update rules,
// sending by address (which consumes the packet on every path), and the table's growth,
// size limits and collection.
#include "neigh_fixture.h"

#include <net/netlink.h>
#include <varnu/err.h>
#include <varnu/errno.h>

namespace neightest {
namespace {

const u8 MAC_A[6] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 MAC_B[6] = {0x02, 0xbb, 0, 0, 0, 2};

// One step of a walk: act, then look. `expire` lets time pass until the entry's timer has
// brought it to the step's state and probe count (the wheel may run a far timer a little after
// its deadline; the deadlines themselves are checked through `expiry`).
enum class act { none, send, confirm, expire };
constexpr long NOT_ARMED = -1;
struct step {
    const char* what;
    act action;
    u8 state;
    unsigned solicits;  // probes sent so far
    unsigned sent;      // packets sent (slow and fast outputs together)
    unsigned unreachable;
    unsigned queued;
    long expiry;  // the state timer's deadline from now, or NOT_ARMED
};

void run_walk(NeighTest& t, neighbour* n, const std::vector<step>& steps)
{
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.action == act::send)
            NeighTest::send(n);
        else if (s.action == act::confirm)
            EXPECT_EQ(neigh_update(n, MAC_A, NUD_CONFIRMED, NEIGH_UPDATE_OVERRIDE, 0), 0);
        else if (s.action == act::expire)
            for (int i = 0; i < 20000 && !(n->state == s.state && rec.solicits.size() == s.solicits); i++)
                t.tick();
        EXPECT_EQ(n->state, s.state);
        EXPECT_EQ(rec.solicits.size(), s.solicits);
        EXPECT_EQ(rec.sent_fast + rec.sent_slow, s.sent);
        EXPECT_EQ(rec.unreachable, s.unreachable);
        EXPECT_EQ(n->pending.qlen, s.queued);
        if (s.expiry == NOT_ARMED)
            EXPECT_FALSE(timer_pending(&n->timer));
        else if (s.expiry >= 0 && timer_pending(&n->timer))
            EXPECT_EQ(long(n->timer.expires - jiffies), s.expiry);
        else if (s.expiry >= 0)
            ADD_FAILURE() << "the state timer is not armed";
    }
}

TEST_F(NeighTest, ResolvedEntryAgesThroughEveryState)
{
    neighbour* n = create(0x0a000001);
    ASSERT_NE(n, nullptr);
    const long reach = n->params->reachable_time;
    run_walk(*this, n,
             {
                 {"a packet starts resolution and waits", act::send, NUD_RESOLVING, 1, 0, 0, 1, 250},
                 {"a second packet waits too", act::send, NUD_RESOLVING, 1, 0, 0, 2, 250},
                 {"the answer sends both", act::confirm, NUD_CONFIRMED, 1, 2, 0, 0, reach},
                 // Unused for longer than the first-probe delay: no probing, just unconfirmed.
                 {"unused: unconfirmed, the timer stops", act::expire, NUD_UNCONFIRMED, 1, 2, 0, 0, NOT_ARMED},
                 {"use delays the first probe", act::send, NUD_DELAYED, 1, 3, 0, 0, 1250},
                 {"no confirmation: probing, one probe at once", act::expire, NUD_PROBING, 2, 3, 0, 0, 250},
                 {"packets pass while probing", act::send, NUD_PROBING, 2, 4, 0, 0, 250},
                 {"second probe", act::expire, NUD_PROBING, 3, 4, 0, 0, 250},
                 {"third probe", act::expire, NUD_PROBING, 4, 4, 0, 0, 250},
                 {"fourth timeout fails it", act::expire, NUD_UNRESOLVED, 4, 4, 0, 0, NOT_ARMED},
             });
    EXPECT_EQ(stats().res_failed, 1u);
    neigh_release(n);
}

TEST_F(NeighTest, ConfirmationWhileDelayedReturnsToConfirmed)
{
    neighbour* n = create(0x0a000006);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(neigh_update(n, MAC_A, NUD_UNCONFIRMED, NEIGH_UPDATE_OVERRIDE, 0), 0);
    const long reach = n->params->reachable_time;
    run_walk(*this, n,
             {
                 {"use of an unconfirmed entry", act::send, NUD_DELAYED, 0, 1, 0, 0, 1250},
             });
    tick(100);
    n->confirmed_at = jiffies;  // what a reply seen by the protocol does
    run_walk(*this, n,
             {
                 {"confirmed within the delay", act::expire, NUD_CONFIRMED, 0, 1, 0, 0, -2},
             });
    EXPECT_EQ(long(n->timer.expires - n->confirmed_at), reach);
    EXPECT_EQ(n->output_fn, test_fast_output);
    neigh_release(n);
}

TEST_F(NeighTest, FailedResolutionReportsEveryQueuedPacket)
{
    neighbour* n = create(0x0a000002);
    ASSERT_NE(n, nullptr);
    run_walk(*this, n,
             {
                 {"first packet: probe at once", act::send, NUD_RESOLVING, 1, 0, 0, 1, 250},
                 {"more packets queue", act::send, NUD_RESOLVING, 1, 0, 0, 2, 250},
                 {"", act::send, NUD_RESOLVING, 1, 0, 0, 3, 250},
                 {"first timeout probes again", act::expire, NUD_RESOLVING, 2, 0, 0, 3, 250},
                 {"second timeout probes again", act::expire, NUD_RESOLVING, 3, 0, 0, 3, 250},
                 {"third timeout fails: all three reported", act::expire, NUD_UNRESOLVED, 3, 0, 3, 0, NOT_ARMED},
             });
    EXPECT_TRUE(rec.solicit_had_packet[0]) << "a probe carries a copy of the newest waiting packet";
    EXPECT_EQ(atomic_read(&n->probes), 6) << "counted from ucast_solicit up to the maximum";
    EXPECT_EQ(n->queued_bytes, 0u);
    // A new packet starts over.
    send(n);
    EXPECT_EQ(n->state, NUD_RESOLVING);
    EXPECT_EQ(rec.solicits.size(), 4u);
    neigh_release(n);
}

TEST_F(NeighTest, FirstResolutionTimeoutIsAtLeastHalfASecond)
{
    tbl.params.values[NEIGH_VAR_RETRANS_TIME] = 10;
    neighbour* n = create(0x0a000003);
    ASSERT_NE(n, nullptr);
    unsigned long start = jiffies;
    send(n);
    ASSERT_TRUE(timer_pending(&n->timer));
    EXPECT_EQ(n->timer.expires, start + NEIGH_MIN_TIMER);
    neigh_release(n);
}

TEST_F(NeighTest, WithoutSolicitationsAPacketIsDroppedAtOnce)
{
    tbl.params.values[NEIGH_VAR_MCAST_SOLICIT] = 0;
    neighbour* n = create(0x0a000004);
    ASSERT_NE(n, nullptr);
    send(n);
    EXPECT_EQ(n->state, NUD_UNRESOLVED);
    EXPECT_EQ(n->pending.qlen, 0u);
    EXPECT_TRUE(rec.solicits.empty());
    neigh_release(n);
}

TEST_F(NeighTest, PendingQueueDropsOldestBeyondItsByteLimit)
{
    neighbour* n = create(0x0a000005);
    ASSERT_NE(n, nullptr);
    skbuff* big = packet(3000);
    const u32 big_size = big->true_size;
    tbl.params.values[NEIGH_VAR_UNRES_QLEN_BYTES] = int(big_size - 1);
    send(n, big);
    EXPECT_EQ(n->pending.qlen, 1u) << "a packet above the limit still enters an empty queue";
    EXPECT_EQ(n->queued_bytes, big_size);

    tbl.params.values[NEIGH_VAR_UNRES_QLEN_BYTES] = int(big_size * 2);
    skbuff* second = packet(3000);
    send(n, second);
    skbuff* third = packet(3000);
    send(n, third);
    EXPECT_EQ(n->pending.qlen, 2u);
    EXPECT_EQ(n->pending.next, second) << "the oldest went first";
    EXPECT_EQ(stats().unresolved_discards, 1u);
    EXPECT_EQ(n->queued_bytes, second->true_size + third->true_size);
    neigh_release(n);
}

struct update_case {
    const char* what;
    u8 start;               // state reached first (CONFIRMED, PERMANENT, ...) with MAC_A
    const u8* addr;         // address of the update
    u8 new_state;
    u32 flags;
    int rc;
    u8 state;               // afterwards
    const u8* lladdr;       // afterwards
};

TEST_F(NeighTest, UpdateRules)
{
    const update_case cases[] = {
        {"same address, unconfirmed asked of a confirmed entry: stays confirmed", NUD_CONFIRMED, MAC_A,
         NUD_UNCONFIRMED, NEIGH_UPDATE_OVERRIDE, 0, NUD_CONFIRMED, MAC_A},
        {"administrators may demote it", NUD_CONFIRMED, MAC_A, NUD_UNCONFIRMED,
         NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0, NUD_UNCONFIRMED, MAC_A},
        {"another address without override changes nothing", NUD_CONFIRMED, MAC_B, NUD_CONFIRMED, 0, 0,
         NUD_CONFIRMED, MAC_A},
        {"override replaces the address", NUD_CONFIRMED, MAC_B, NUD_CONFIRMED, NEIGH_UPDATE_OVERRIDE, 0,
         NUD_CONFIRMED, MAC_B},
        {"weak override only demotes a live entry", NUD_CONFIRMED, MAC_B, NUD_CONFIRMED,
         NEIGH_UPDATE_WEAK_OVERRIDE, 0, NUD_UNCONFIRMED, MAC_A},
        {"permanent entries refuse protocol updates", NUD_PERMANENT, MAC_B, NUD_CONFIRMED, NEIGH_UPDATE_OVERRIDE,
         -EPERM, NUD_PERMANENT, MAC_A},
        {"administrators may change them", NUD_PERMANENT, MAC_B, NUD_CONFIRMED,
         NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0, NUD_CONFIRMED, MAC_B},
        {"use clears permanence only", NUD_PERMANENT, nullptr, NUD_CONFIRMED, NEIGH_UPDATE_USE | NEIGH_UPDATE_ADMIN,
         0, NUD_BLANK, MAC_A},
        {"a usable state needs an address", NUD_BLANK, nullptr, NUD_CONFIRMED, NEIGH_UPDATE_OVERRIDE, -EINVAL,
         NUD_BLANK, nullptr},
    };
    u32 addr = 0x0a000100;
    for (const update_case& c : cases) {
        SCOPED_TRACE(c.what);
        neighbour* n = create(addr++);
        ASSERT_NE(n, nullptr);
        if (c.start != NUD_BLANK)
            ASSERT_EQ(neigh_update(n, MAC_A, c.start, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), 0);
        EXPECT_EQ(neigh_update(n, c.addr, c.new_state, c.flags, 0), c.rc);
        EXPECT_EQ(n->state, c.state);
        if (c.lladdr)
            EXPECT_EQ(memcmp(n->lladdr, c.lladdr, 6), 0);
        neigh_release(n);
    }
}

TEST_F(NeighTest, UpdatesOfARemovedEntryAreRefused)
{
    neighbour* n = create(0x0a000200);
    ASSERT_NE(n, nullptr);
    neigh_ifdown(&tbl, dev);
    EXPECT_EQ(neigh_update(n, MAC_A, NUD_CONFIRMED, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), -EPERM);
    EXPECT_EQ(n->state, NUD_BLANK);
    EXPECT_EQ(send(n), -ENETDOWN) << "a flushed entry that is still held discards";
    neigh_release(n);
}

// The full form tells the requester why an update was refused.
TEST_F(NeighTest, RefusedUpdatesGiveTheirReason)
{
    neighbour* dead = create(0x0a000401);
    ASSERT_NE(dead, nullptr);
    neigh_ifdown(&tbl, dev);
    neighbour* usable_needs_address = create(0x0a000400);
    ASSERT_NE(usable_needs_address, nullptr);
    struct {
        const char* what;
        neighbour* n;
        int rc;
        const char* msg;
    } const cases[] = {
        {"a usable state without an address", usable_needs_address, -EINVAL, "No link layer address given"},
        {"an entry no longer in the table", dead, -EPERM, "Neighbor entry is now dead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nl_ext_ack extack{};
        EXPECT_EQ(neigh_update_full(c.n, nullptr, NUD_CONFIRMED, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0, &extack),
                  c.rc);
        ASSERT_NE(extack.msg, nullptr);
        EXPECT_STREQ(extack.msg, c.msg);
    }
    neigh_release(usable_needs_address);
    neigh_release(dead);
}

TEST_F(NeighTest, PermanentEntriesLeaveTheCollectionList)
{
    neighbour* n = create(0x0a000300);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(atomic_read(&tbl.gc_entries), 1);
    ASSERT_EQ(neigh_update(n, MAC_A, NUD_PERMANENT, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), 0);
    EXPECT_EQ(atomic_read(&tbl.gc_entries), 0);
    EXPECT_TRUE(list_empty(&n->gc_link));
    ASSERT_EQ(neigh_update(n, MAC_A, NUD_UNCONFIRMED, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), 0);
    EXPECT_EQ(atomic_read(&tbl.gc_entries), 1);
    neigh_release(n);
}

TEST_F(NeighTest, XmitConsumesThePacketOnEveryPath)
{
    // Every packet handed over is gone afterwards: the fixture's leak check sees any left.
    u32 key = key_of(0x0a000400);
    EXPECT_EQ(neigh_xmit(NEIGH_ARP_TABLE, dev, &key, packet()), -EAFNOSUPPORT) << "no table in the slot";
    EXPECT_EQ(neigh_xmit(7, dev, &key, packet()), -EAFNOSUPPORT) << "no such slot";
    EXPECT_EQ(neigh_xmit(NEIGH_LINK_TABLE, dev, nullptr, packet()), -14)
        << "the header cannot be built without a destination";

    // Through a table: the entry is made without a reference and sends by its output.
    EXPECT_EQ(neigh_xmit(SLOT, dev, &key, packet()), 0);
    neighbour* n = neigh_lookup(&tbl, &key, dev);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(atomic_read(&n->refcount), 3) << "the table's, the resolution timer's and the lookup's";
    EXPECT_EQ(n->pending.qlen, 1u);
    neigh_release(n);
}

TEST_F(NeighTest, HashGrowsWhenEntriesPassTheBucketCount)
{
    for (u32 i = 0; i < 8; i++)
        (void)create(0x0a000500 + i, false);
    EXPECT_EQ(tbl.hash_table->shift, 3u) << "eight entries fill eight buckets";
    (void)create(0x0a000508, false);
    EXPECT_EQ(tbl.hash_table->shift, 4u) << "the ninth doubles the buckets";
    (void)create(0x0a000509, false);
    EXPECT_EQ(tbl.hash_table->shift, 4u);
    EXPECT_EQ(stats().hash_grows, 1u);
    for (u32 i = 0; i < 10; i++) {
        u32 k = key_of(0x0a000500 + i);
        neighbour* n = neigh_lookup(&tbl, &k, dev);
        ASSERT_NE(n, nullptr) << i;
        neigh_release(n);
    }
}

TEST_F(NeighTest, FullTableRefusesWithTheOverflowMessage)
{
    tbl.gc_thresh2 = 4;
    tbl.gc_thresh3 = 8;
    std::vector<neighbour*> held;
    for (u32 i = 0; i < 8; i++)
        held.push_back(create(0x0a000600 + i));  // held: none can be collected
    u32 k = key_of(0x0a000700);
    neighbour* n = __neigh_create(&tbl, &k, dev, true);
    EXPECT_EQ(PTR_ERR(n), -ENOBUFS);
    EXPECT_EQ(stats().table_fulls, 1u);
    EXPECT_EQ(atomic_read(&tbl.gc_entries), 8) << "the refused entry is not counted";
    EXPECT_TRUE(logged("neighbour: test_cache: neighbor table overflow!\n")) << log;
    for (neighbour* e : held)
        neigh_release(e);
}

TEST_F(NeighTest, ForcedCollectionRemovesUnresolvedAndStaleEntries)
{
    tbl.gc_thresh2 = 4;
    tbl.gc_thresh3 = 6;
    tbl.params.values[NEIGH_VAR_MCAST_SOLICIT] = 0;  // a packet makes an entry unresolved at once
    neighbour* unresolved = create(0x0a000800);
    send(unresolved);
    ASSERT_EQ(unresolved->state, NUD_UNRESOLVED);
    neigh_release(unresolved);  // only the table holds it now
    std::vector<neighbour*> held;
    for (u32 i = 1; i < 6; i++)
        held.push_back(create(0x0a000800 + i));
    // At the hard limit: the fresh unresolved entry goes, whatever its age.
    neighbour* n = create(0x0a000810);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(stats().forced_gc_runs, 1u);
    u32 k = key_of(0x0a000800);
    EXPECT_EQ(neigh_lookup(&tbl, &k, dev), nullptr);
    held.push_back(n);
    for (neighbour* e : held)
        neigh_release(e);
}

TEST_F(NeighTest, SoftLimitCollectsOnlyOnceTheLastFlushIsOld)
{
    tbl.gc_thresh2 = 2;
    tbl.params.values[NEIGH_VAR_MCAST_SOLICIT] = 0;
    neighbour* unresolved = create(0x0a000d00);
    send(unresolved);
    neigh_release(unresolved);
    std::vector<neighbour*> held = {create(0x0a000d01), create(0x0a000d02)};
    // Above the soft limit, but the last flush (the table's start) is recent: no collection.
    held.push_back(create(0x0a000d03));
    EXPECT_EQ(stats().forced_gc_runs, 0u);
    jiffies += NEIGH_FORCED_GC_INTERVAL + 1;
    held.push_back(create(0x0a000d04));
    EXPECT_EQ(stats().forced_gc_runs, 1u);
    u32 k = key_of(0x0a000d00);
    EXPECT_EQ(neigh_lookup(&tbl, &k, dev), nullptr) << "the unresolved entry went";
    EXPECT_EQ(atomic_read(&tbl.gc_entries), 4);
    for (neighbour* e : held)
        neigh_release(e);
}

TEST_F(NeighTest, PeriodicCollectionLeavesSmallTablesAlone)
{
    neighbour* stale = create(0x0a000e00);
    ASSERT_EQ(neigh_update(stale, MAC_A, NUD_UNCONFIRMED, NEIGH_UPDATE_OVERRIDE, 0), 0);
    neigh_release(stale);
    jiffies += 15001;
    neigh_periodic_work(&tbl.gc_work.work);
    EXPECT_EQ(atomic_read(&tbl.entries), 1) << "fewer entries than gc_thresh1";
    EXPECT_EQ(stats().periodic_gc_runs, 1u);
}

TEST_F(NeighTest, PeriodicCollectionKeepsPermanentExternalAndBusyEntries)
{
    tbl.gc_thresh1 = 0;
    neighbour* stale = create(0x0a000900);
    neighbour* perm = create(0x0a000901);
    neighbour* ext = create(0x0a000902);
    neighbour* busy = create(0x0a000903);
    ASSERT_EQ(neigh_update(stale, MAC_A, NUD_UNCONFIRMED, NEIGH_UPDATE_OVERRIDE, 0), 0);
    ASSERT_EQ(neigh_update(perm, MAC_A, NUD_PERMANENT, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), 0);
    ASSERT_EQ(neigh_update(ext, MAC_A, NUD_UNCONFIRMED,
                           NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN | NEIGH_UPDATE_EXT_LEARNED, 0),
              0);
    ASSERT_EQ(neigh_update(busy, MAC_A, NUD_UNCONFIRMED, NEIGH_UPDATE_OVERRIDE, 0), 0);
    neigh_release(stale);
    neigh_release(perm);
    neigh_release(ext);  // `busy` stays held
    jiffies += 15001;  // past gc_stale_time
    neigh_periodic_work(&tbl.gc_work.work);
    EXPECT_EQ(stats().periodic_gc_runs, 1u);
    EXPECT_EQ(atomic_read(&tbl.entries), 3) << "only the stale, unheld entry went";
    for (u32 a : {0x0a000901u, 0x0a000902u}) {
        u32 k = key_of(a);
        neighbour* n = neigh_lookup(&tbl, &k, dev);
        EXPECT_NE(n, nullptr) << std::hex << a;
        if (n)
            neigh_release(n);
    }
    // Carrier loss keeps the permanent entry; the device going down takes all.
    neigh_carrier_down(&tbl, dev);
    EXPECT_EQ(atomic_read(&tbl.entries), 2) << "permanent and the held one (gone from the table, not freed)";
    neigh_ifdown(&tbl, dev);
    EXPECT_EQ(atomic_read(&tbl.entries), 1) << "the held entry lives until its last reference";
    neigh_release(busy);
    EXPECT_EQ(atomic_read(&tbl.entries), 0);
}

TEST_F(NeighTest, LookupOfADyingEntryCountsAHitButReturnsNothing)
{
    neighbour* n = create(0x0a000a00, false);
    u32 k = key_of(0x0a000a00);
    atomic_set(&n->refcount, 0);
    EXPECT_EQ(neigh_lookup(&tbl, &k, dev), nullptr);
    EXPECT_EQ(stats().hits, 1u);
    atomic_set(&n->refcount, 1);
}

TEST(NeighReachTime, RandomisedAroundTheBase)
{
    EXPECT_EQ(neigh_rand_reach_time(0), 0ul);
    for (int i = 0; i < 200; i++) {
        unsigned long r = neigh_rand_reach_time(7500);
        EXPECT_GE(r, 3750ul);
        EXPECT_LE(r, 11249ul);
    }
}

TEST_F(NeighTest, DestroyingALinkedEntryIsRefused)
{
    neighbour* n = create(0x0a000b00, false);
    neigh_destroy(n);  // as if the last reference went while linked
    EXPECT_TRUE(logged("neighbour: Destroying alive neighbour")) << log;
    EXPECT_EQ(atomic_read(&tbl.entries), 1) << "not freed";
}

int proxy_redone;
void count_redo(skbuff* skb)
{
    proxy_redone++;
    kfree_skb(skb);
}

TEST_F(NeighTest, ProxyEntriesAndTheDelayedQueue)
{
    u32 k = key_of(0x0a000c00);
    EXPECT_EQ(pneigh_lookup(&tbl, &init_net, &k, dev, false), nullptr);
    rtnl_lock();
    proxy_neighbour* any = pneigh_lookup(&tbl, &init_net, &k, nullptr, true);
    rtnl_unlock();
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(pneigh_lookup(&tbl, &init_net, &k, dev, false), any) << "a proxy entry without device matches all";
    EXPECT_EQ(pneigh_delete(&tbl, &init_net, &k, dev), -ENOENT) << "deletion wants the exact device";
    EXPECT_EQ(pneigh_delete(&tbl, &init_net, &k, nullptr), 0);

    proxy_redone = 0;
    tbl.proxy_redo = count_redo;
    set_bit(DEV_STATE_START, &dev->state);
    tbl.params.values[NEIGH_VAR_PROXY_QLEN] = 1;
    for (int i = 0; i < 3; i++) {
        skbuff* skb = packet();
        skb->dev = dev;
        pneigh_enqueue(&tbl, &tbl.params, skb);
    }
    EXPECT_EQ(tbl.proxy_queue.qlen, 2u) << "the queue holds proxy_qlen + 1";
    tick(200);
    EXPECT_EQ(proxy_redone, 2);
    EXPECT_EQ(tbl.proxy_queue.qlen, 0u);
    clear_bit(DEV_STATE_START, &dev->state);
}

}  // namespace
}  // namespace neightest

namespace neightest {
namespace {

// What reached the driver: each frame's first 14 bytes.
std::vector<std::vector<uint8_t>> wire;
int wire_xmit(skbuff* skb, net_device*)
{
    wire.emplace_back(skb->data, skb->data + (skb->len < 14 ? skb->len : 14));
    consume_skb(skb);
    return DEV_XMIT_SENT;
}

const neigh_resolver_ops wire_resolver = {
    .family = 12,
    .solicit = test_solicit,
    .report_unreachable = test_report,
    .slow_output = neigh_resolve_output,
    .fast_output = neigh_connected_output,
};

struct NeighWireTest : NeighTest {
    netdev_driver_ops ops{};
    void SetUp() override
    {
        NeighTest::SetUp();
        wire.clear();
        ops.start_xmit = wire_xmit;
        dev->ops = &ops;
        dev->flags |= IFACE_UP;
        set_bit(DEV_STATE_START, &dev->state);
        set_bit(DEV_STATE_PRESENT, &dev->state);
    }
    void TearDown() override
    {
        clear_bit(DEV_STATE_START, &dev->state);
        NeighTest::TearDown();
    }
    // A packet the protocol routed out of the device.
    skbuff* outgoing()
    {
        skbuff* skb = packet();
        skb->dev = dev;
        return skb;
    }
};

std::vector<uint8_t> header(const u8* dst, u16 type)
{
    std::vector<uint8_t> h(dst, dst + 6);
    h.insert(h.end(), NetTest::DEV_MAC, NetTest::DEV_MAC + 6);
    h.push_back(uint8_t(type >> 8));
    h.push_back(uint8_t(type));
    return h;
}

TEST_F(NeighWireTest, ResolvedPacketsLeaveWithTheLearnedAddress)
{
    neighbour* n = create(0x0a000f00);
    ASSERT_NE(n, nullptr);
    n->resolver_ops = &wire_resolver;
    n->output_fn = neigh_resolve_output;
    EXPECT_EQ(send(n, outgoing()), 0);
    EXPECT_TRUE(wire.empty()) << "waiting for resolution";
    ASSERT_EQ(neigh_update(n, MAC_A, NUD_CONFIRMED, NEIGH_UPDATE_OVERRIDE, 0), 0);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], header(MAC_A, 0x0800));
    EXPECT_EQ(n->output_fn, neigh_connected_output);

    // Through the resolving output once more: the header is cached for the entry's address
    // and follows it when the address changes.
    n->output_fn = neigh_resolve_output;
    EXPECT_EQ(send(n, outgoing()), 0);
    EXPECT_EQ(n->hdr_cache.hdr_len, 14u);
    EXPECT_EQ(memcmp(n->hdr_cache.data + 2, MAC_A, 6), 0);
    ASSERT_EQ(neigh_update(n, MAC_B, NUD_CONFIRMED, NEIGH_UPDATE_OVERRIDE, 0), 0);
    EXPECT_EQ(memcmp(n->hdr_cache.data + 2, MAC_B, 6), 0);
    EXPECT_EQ(send(n, outgoing()), 0);
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire[2], header(MAC_B, 0x0800));
    neigh_release(n);
}

TEST_F(NeighWireTest, SendingByLinkAddressBuildsTheHeader)
{
    EXPECT_EQ(neigh_xmit(NEIGH_LINK_TABLE, dev, MAC_B, outgoing()), 0);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], header(MAC_B, 0x0800));
}

}  // namespace
}  // namespace neightest

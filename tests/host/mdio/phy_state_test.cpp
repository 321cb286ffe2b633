// The PHY state machine in virtual time: a polled PHY from UP to RUNNING and NOLINK and back,
// stopped into HALTED, with the adjust-link callback and the link message on every change; a
// PHY whose MAC reports link changes read only when triggered; start and stop in the wrong
// state; a driver error halting the PHY; the interrupt handler; forced-mode sanitising, the
// ethtool link settings, speed reduction, EEE and the MII register requests.
#include "phy_attach_fixture.h"

#include <uapi/varnu/sockios.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// Holds one entry per callback, in order, so comparing the whole vector catches a missing,
// repeated or misordered call as well as a wrong carrier.
struct adjust_record {
    std::vector<bool> carrier;  // the carrier at each adjust-link call
};
// record_adjust is passed as a plain function pointer and has no context argument, so it finds the
// record through this pointer. SetUp aims it at the fixture's own r, which means it is valid only
// while a test is running.
adjust_record* rec;

// One polling period as the timer wheel delivers it: never early, a few ticks late at most
// (its buckets at this distance are 8 ticks wide).
constexpr unsigned long one_poll = PHY_STATE_TIME + 16;

// The adjust-link callback that connect() hands over. It prints the status as a MAC driver would,
// which puts the link message into the log.
void record_adjust(net_device* d)
{
    // The carrier is sampled during the call, so the expected vectors also require that the
    // carrier is updated before the callback runs.
    rec->carrier.push_back(netdev_has_carrier(d));
    phy_print_status(d->phydev);
}

// Fixture for a PHY at address 1 with its own net device. A test calls connect() first, then moves
// the model with link() and lets virtual time or the work queue carry the change to the state
// machine.
class PhyStateTest : public PhyAttachTest {
protected:
    adjust_record r;
    net_device* nd = nullptr;

    void SetUp() override
    {
        // Must run first, because the lines after it write through m.
        PhyAttachTest::SetUp();
        rec = &r;
        // The partner: 10/100 both duplex modes and symmetric pause, no gigabit.
        m->regs[C22_LPA] = ADV_10HALF | ADV_10FULL | ADV_100HALF | ADV_100FULL | ADV_PAUSE | LPA_ACK;
        // The name matters: the link messages are matched with it, as in "eth-s (uninitialized):
        // Link is Down".
        nd = make_netdev("eth-s");
    }
    void TearDown() override
    {
        // A test may have disconnected and unregistered the bus itself. The bus state is tested
        // first so that p is not touched after the bus is gone, and the disconnect is not done
        // twice.
        if (bus->state == mii_bus_state::registered && p->attached_dev)
            phy_disconnect(p);
        PhyAttachTest::TearDown();
    }
    // Takes an interrupt number or one of the special values for polling and MAC reporting. A
    // failed assertion here returns from this helper alone, and the calling test carries on.
    void connect(int irq = PHY_IRQ_POLLED)
    {
        // Set before connecting, since the connect acts on it: with 4000 it tries to request that
        // interrupt.
        p->irq = irq;
        ASSERT_EQ(phy_connect_direct(nd, p, record_adjust, PHY_IF_RGMII), 0);
    }
    // Changes the model's registers and nothing else. The state machine learns of it at its next
    // status read, so callers follow this with a poll, a trigger or a start.
    void link(bool up)
    {
        model.set_link(1, up);
        model.set_aneg_done(1, up);
    }
    // Counts status reads at address 1 since the log was last cleared, so a test clears model.log
    // just before the interval it measures.
    size_t status_reads() const
    {
        size_t n = 0;
        for (const auto& a : model.log)
            n += !a.write && a.addr == 1 && a.regnum == C22_STATUS;
        return n;
    }
};

// Walks through the whole cycle: start without a link, link up, stable, down, up, stop, start. The
// carrier record grows across the steps, so each expected vector repeats the earlier entries.
TEST_F(PhyStateTest, PolledPhyFollowsTheLinkAndStopsIntoHalted)
{
    connect();
    phy_support_asym_pause(p);  // pause advertised: the partner's pause resolves to rx/tx
    link(false);
    phy_start(p);
    // phy_start only moves the state to UP and queues the work. The negotiation is set up and the
    // link first read when the queue runs below.
    EXPECT_EQ(p->state, PHY_ST_UP);
    workqueue_host_run_pending();
    EXPECT_EQ(p->state, PHY_ST_NOLINK);
    // The first result is reported once even though it is "no link".
    EXPECT_EQ(r.carrier, std::vector<bool>{false});
    EXPECT_TRUE(logged("eth-s (uninitialized): Link is Down")) << test_log;
    EXPECT_EQ(model.reg(1, C22_ADVERTISE) & ADV_ALL_C28,
              ADV_10HALF | ADV_10FULL | ADV_100HALF | ADV_100FULL | ADV_PAUSE | ADV_ASYM_PAUSE);
    // Configuring the advertisement restarts autonegotiation once, and staying in NOLINK adds no
    // further restart.
    EXPECT_EQ(m->restarts, 1);

    // The link comes up: the next poll, a second after the last, sees it.
    link(true);
    test_log.clear();
    // Stops one tick short of the period, where the poll must not have happened yet.
    advance(PHY_STATE_TIME - 1);
    EXPECT_EQ(r.carrier.size(), 1u) << "not before the period is over";
    // The remainder of one_poll: 16 + 1 = 17 ticks, which crosses the period's end and allows for
    // the late timer bucket.
    advance(one_poll - (PHY_STATE_TIME - 1));
    EXPECT_EQ(p->state, PHY_ST_RUNNING);
    EXPECT_EQ(r.carrier, (std::vector<bool>{false, true}));
    EXPECT_TRUE(logged("Link is Up - 100Mbps/Full - flow control rx/tx")) << test_log;

    // Stable: polls go on, nobody is told.
    model.log.clear();
    // Three polls, each with its 16 ticks of slack. The 48 spare ticks must stay below a full
    // period or a fourth poll would spoil the exact count of three.
    advance(3 * one_poll);
    EXPECT_EQ(r.carrier.size(), 2u);
    EXPECT_EQ(status_reads(), 3u) << "one read a poll while the link is up";

    // Down and up again.
    link(false);
    // Down and up each get a poll of their own, so both show up as separate entries in the record.
    advance(one_poll);
    EXPECT_EQ(p->state, PHY_ST_NOLINK);
    link(true);
    advance(one_poll);
    EXPECT_EQ(p->state, PHY_ST_RUNNING);
    EXPECT_EQ(r.carrier, (std::vector<bool>{false, true, false, true}));

    // Stop: the link is reported down before phy_stop returns, the PHY is suspended and
    // nothing runs afterwards.
    phy_stop(p);
    // Checked without running the queue or advancing time: phy_stop has finished the work itself
    // when it returns.
    EXPECT_EQ(p->state, PHY_ST_HALTED);
    EXPECT_EQ(r.carrier, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_FALSE(netdev_has_carrier(nd));
    EXPECT_NE(model.reg(1, C22_CONTROL) & CTL_POWER_DOWN, 0);
    EXPECT_FALSE(delayed_work_pending(&p->state_work));
    model.log.clear();
    // Five periods with an empty log show that no timer survived the stop, since a leftover poll
    // would have read registers.
    advance(5 * PHY_STATE_TIME);
    EXPECT_EQ(model.log.size(), 0u);
    EXPECT_EQ(r.carrier.size(), 5u);

    // And it starts again, resumed.
    phy_start(p);
    workqueue_host_run_pending();
    // The model's link was never taken down, so a single run after the start reaches RUNNING
    // without waiting for a poll.
    EXPECT_EQ(p->state, PHY_ST_RUNNING);
    EXPECT_EQ(model.reg(1, C22_CONTROL) & CTL_POWER_DOWN, 0);
}

// With MAC reporting no timer is armed: the state machine runs after phy_start and after
// phy_mac_interrupt, and is silent in between, both in NOLINK and in RUNNING.
TEST_F(PhyStateTest, MacReportedPhyRunsOnlyWhenTriggered)
{
    connect(PHY_IRQ_BY_MAC);
    link(false);
    phy_start(p);
    workqueue_host_run_pending();
    EXPECT_EQ(p->state, PHY_ST_NOLINK);
    link(true);
    model.log.clear();
    // A polled PHY would have read the status about ten times by now and found the link. Here the
    // state stays NOLINK although the model's link is already up.
    advance(10 * PHY_STATE_TIME);
    EXPECT_EQ(status_reads(), 0u);
    EXPECT_EQ(p->state, PHY_ST_NOLINK);

    // Only queues the state machine. The change shows once the queue has run.
    phy_mac_interrupt(p);
    workqueue_host_run_pending();
    EXPECT_EQ(p->state, PHY_ST_RUNNING);
    EXPECT_EQ(r.carrier, (std::vector<bool>{false, true}));
    model.log.clear();
    advance(10 * PHY_STATE_TIME);
    EXPECT_EQ(status_reads(), 0u);
}

// Wrong calls must leave both the state and the callback count alone. READY and HALTED are tried
// for stop, RUNNING for start.
TEST_F(PhyStateTest, StartAndStopInTheWrongStateOnlyWarn)
{
    expect_warning = true;
    connect();
    link(true);
    test_log.clear();
    phy_stop(p);
    EXPECT_TRUE(logged("called from state READY")) << test_log;
    EXPECT_EQ(p->state, PHY_ST_READY);

    phy_start(p);
    workqueue_host_run_pending();
    ASSERT_EQ(p->state, PHY_ST_RUNNING);
    test_log.clear();
    phy_start(p);
    EXPECT_TRUE(logged("called from state RUNNING")) << test_log;
    EXPECT_EQ(p->state, PHY_ST_RUNNING);
    // Still the one report from the first start, so the refused second start told nobody.
    EXPECT_EQ(r.carrier.size(), 1u);

    phy_stop(p);
    test_log.clear();
    phy_stop(p);
    EXPECT_TRUE(logged("called from state HALTED")) << test_log;
    // One report for the link coming up and one for the first stop. The second stop adds none.
    EXPECT_EQ(r.carrier.size(), 2u);
}

TEST_F(PhyStateTest, DriverErrorHaltsAndSuspendsThePhy)
{
    expect_warning = true;
    connect();
    link(true);
    phy_start(p);
    workqueue_host_run_pending();
    ASSERT_EQ(p->state, PHY_ST_RUNNING);

    // Faults are keyed by address and register. From here on a status read at address 1 returns
    // -EIO, and the next poll runs into it.
    model.faults = {{{1, C22_STATUS}, -EIO}};  // the status read fails
    test_log.clear();
    advance(one_poll);
    EXPECT_TRUE(logged("WARNING")) << test_log;
    EXPECT_EQ(p->state, PHY_ST_HALTED);
    // The halt goes through the same reporting as a normal stop: carrier off, one callback, then
    // power-down.
    EXPECT_EQ(r.carrier, (std::vector<bool>{true, false})) << "the halted PHY reports the link down";
    model.faults.clear();
    EXPECT_NE(model.reg(1, C22_CONTROL) & CTL_POWER_DOWN, 0) << "and is suspended";
    model.log.clear();
    advance(3 * PHY_STATE_TIME);
    EXPECT_EQ(status_reads(), 0u);

    // HALTED after an error is not final. With the fault cleared, an ordinary start brings the
    // link back.
    phy_start(p);
    workqueue_host_run_pending();
    EXPECT_EQ(p->state, PHY_ST_RUNNING);
}

TEST_F(PhyStateTest, InterruptRequestFailureFallsBackToPolling)
{
    phy_driver drv{};
    drv.name = "Model interrupt PHY";
    drv.phy_id = 0x00112233;
    drv.id_mask = 0xffffffff;
    drv.irq_setup = [](phy_device*) { return 0; };
    drv.irq_ack = [](phy_device*) { return 0; };
    ASSERT_EQ(phy_driver_register(&drv, nullptr), 0);
    // Registering the driver was enough to bind it to a PHY already on the bus; nothing here asks
    // for a new match.
    ASSERT_EQ(p->drv, &drv);
    // connect() asserts success, so the failed interrupt request (-22) must not fail the connect
    // itself. It rewrites p->irq to polling instead.
    connect(4000);  // no such interrupt
    EXPECT_TRUE(logged("Error -22 requesting IRQ 4000, falling back to polling")) << test_log;
    EXPECT_EQ(p->irq, PHY_IRQ_POLLED);
    // Order matters: the device lets go of the PHY, the bus drops the PHY, and then the driver
    // goes. drv is a local, so it has to be unregistered before the test returns.
    phy_disconnect(p);
    mdiobus_unregister(bus);
    phy_driver_unregister(&drv);
}

// Drives phy_print_status directly by setting the fields it reads, with no state machine involved.
// Each row gives our pause advertisement, the partner's pause bits and the text that results.
TEST_F(PhyStateTest, LinkMessageNamesSpeedDuplexAndFlowControl)
{
    connect();
    // Pause follows the usual resolution. We offer pause and asym and the partner asym alone: rx.
    // We offer asym alone and the partner both: tx. With autonegotiation off the answer is "off",
    // even if both ends have both bits. The "rx" row ends in a newline because plain "rx" would
    // also match "rx/tx".
    struct row {
        bool link, autoneg, local_pause, local_asym;
        int pause, asym;
        const char* text;
    } rows[] = {
        {true, true, true, false, 1, 0, "Link is Up - 1Gbps/Full - flow control rx/tx"},
        {true, true, true, true, 0, 1, "Link is Up - 1Gbps/Full - flow control rx\n"},
        {true, true, false, true, 1, 1, "Link is Up - 1Gbps/Full - flow control tx"},
        {true, true, true, false, 0, 1, "Link is Up - 1Gbps/Full - flow control off"},
        {true, false, true, true, 1, 1, "Link is Up - 1Gbps/Full - flow control off"},
        {false, true, true, true, 1, 1, "eth-s (uninitialized): Link is Down"},
    };
    p->speed = 1000;
    p->duplex = PHY_DUPLEX_FULL;
    for (const row& rw : rows) {
        test_log.clear();
        p->link = rw.link;
        p->autoneg = rw.autoneg;
        lm_assign(LM_PAUSE, p->advertising, rw.local_pause);
        lm_assign(LM_ASYM_PAUSE, p->advertising, rw.local_asym);
        p->pause = rw.pause;
        p->asym_pause = rw.asym;
        phy_print_status(p);
        EXPECT_TRUE(logged(rw.text)) << rw.text << " in " << test_log;
    }
}

// ---- the interrupt's thread handler ----

struct irq_calls {
    // One letter is appended per call, so the string shows which operations ran, in what order,
    // and whether the state work was queued by the time of the acknowledgement.
    std::string order;  // p: check, h: handle, A: acknowledge after the trigger, a: without one
    // What the stub operations return, copied from the table row: nonzero pending means the
    // interrupt is ours, and a negative handle or ack is an error.
    int pending = 1, handle = 0, ack = 0;
};
// The stubs are lambdas without captures, as plain function pointers require, so they reach the
// current record through this pointer. It must be set before phy_interrupt is called.
irq_calls* ic;

// The handler has three paths. A pending check can decline the interrupt; a handler of the
// driver's own replaces the trigger; without one the state machine is triggered and the interrupt
// then acknowledged. An error on the way halts the PHY and returns IRQ_UNCLAIMED.
TEST_F(PhyStateTest, InterruptHandlerChecksHandlesAndAcknowledges)
{
    expect_warning = true;
    struct row {
        const char* what;
        bool has_pending, has_handle;
        int pending, handle, ack;
        irqreturn_t result;
        const char* order;
        bool triggered, halted;
    } rows[] = {
        {"no check: trigger, then acknowledge", false, false, 0, 0, 0, IRQ_CLAIMED, "A", true, false},
        {"check says not ours", true, false, 0, 0, 0, IRQ_UNCLAIMED, "p", false, false},
        {"check says ours: it acknowledged", true, false, 1, 0, 0, IRQ_CLAIMED, "p", true, false},
        {"own handler, then acknowledge", false, true, 0, 0, 0, IRQ_CLAIMED, "ha", false, false},
        {"own handler fails: halted", false, true, 0, -EIO, 0, IRQ_UNCLAIMED, "h", true, true},
        {"acknowledge fails: halted", false, false, 0, 0, -EIO, IRQ_UNCLAIMED, "A", true, true},
    };
    connect();
    const phy_driver* bound = p->drv;
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.what);
        irq_calls calls;
        calls.pending = rw.pending;
        calls.handle = rw.handle;
        calls.ack = rw.ack;
        ic = &calls;
        // A fresh copy for each row, so an operation installed for one row does not leak into the
        // next, while the rest of the bound driver still works.
        phy_driver drv = *bound;
        if (rw.has_pending)
            drv.irq_pending = [](phy_device*) {
                ic->order += "p";
                return ic->pending;
            };
        if (rw.has_handle)
            drv.irq_handle = [](phy_device*) {
                ic->order += "h";
                return ic->handle;
            };
        drv.irq_ack = [](phy_device* d) {
            // Looks at the state work during the acknowledgement itself. "A" proves the trigger
            // came first, which a check after the handler returned could not tell.
            ic->order += delayed_work_pending(&d->state_work) ? "A" : "a";
            return ic->ack;
        };
        p->drv = &drv;
        // The PHY is put into a started state by hand, because the error rows leave it HALTED.
        p->state = PHY_ST_NOLINK;
        EXPECT_EQ(phy_interrupt(37, p), rw.result);
        EXPECT_EQ(calls.order, rw.order);
        // The halted rows expect pending work too, since the halt is completed by the state
        // machine. The work is cancelled below so it neither runs nor counts for the next row.
        EXPECT_EQ(delayed_work_pending(&p->state_work), rw.triggered);
        EXPECT_EQ(p->state == PHY_ST_HALTED, rw.halted);
        (void)cancel_delayed_work_sync(&p->state_work);
        // drv ends with this iteration, so the PHY must not keep pointing to it.
        p->drv = bound;
    }
    // Back to the state connect() left, as this test never really started the PHY.
    p->state = PHY_ST_READY;
}

// ---- forced mode and the link settings ----

TEST_F(PhyStateTest, LinkSettingsAreValidatedThenApplied)
{
    connect();
    // A 10/100 PHY.
    lm_clear(LM_1000T_HALF, p->supported);
    // With gigabit gone from the supported modes, 100 full becomes the best mode that a forced
    // request can fall back to.
    lm_clear(LM_1000T_FULL, p->supported);

    // The current settings serve as the base for the requests below, so a rejected one can be put
    // down to the fields its row changes.
    ethtool_link_settings_record cur = {};
    ASSERT_EQ(phy_ethtool_get_link_ksettings(nd, &cur), 0);
    EXPECT_EQ(cur.base.phy_addr, 1);
    EXPECT_EQ(cur.base.autoneg, 1);
    EXPECT_EQ(cur.base.port, PORT_MII);
    EXPECT_EQ(cur.base.transceiver, XCVR_EXTERNAL);
    EXPECT_TRUE(lm_equal(cur.supported, p->supported));

    struct row {
        const char* what;
        u8 phy_addr, autoneg;
        u32 speed;
        u8 duplex;
        std::vector<int> adv;
    } bad[] = {
        {"another address", 2, 1, 0, 0, {LM_10T_FULL}},
        {"autoneg 2", 1, 2, 0, 0, {LM_10T_FULL}},
        {"nothing supported advertised", 1, 1, 0, 0, {LM_10GT_FULL}},
        {"forced 2500", 1, 0, 2500, PHY_DUPLEX_FULL, {}},
        {"forced duplex unknown", 1, 0, 100, PHY_DUPLEX_UNKNOWN, {}},
    };
    // A rejected request must leave no trace, so the advertisement is compared with this copy and
    // autonegotiation must still be on.
    link_mode_mask adv_before;
    lm_copy(adv_before, p->advertising);
    for (const row& b : bad) {
        ethtool_link_settings_record req = cur;
        req.base.phy_addr = b.phy_addr;
        req.base.autoneg = b.autoneg;
        req.base.speed = b.speed;
        req.base.duplex = b.duplex;
        lm_zero(req.advertising);
        for (int bit : b.adv)
            lm_set(bit, req.advertising);
        EXPECT_EQ(phy_ethtool_set_link_ksettings(nd, &req), -EINVAL) << b.what;
        EXPECT_TRUE(lm_equal(p->advertising, adv_before)) << b.what;
        EXPECT_TRUE(p->autoneg) << b.what;
    }

    // Forcing 1000 full on a 10/100 PHY gives 100 full.
    ethtool_link_settings_record req = cur;
    req.base.autoneg = 0;
    req.base.speed = 1000;
    req.base.duplex = PHY_DUPLEX_FULL;
    ASSERT_EQ(phy_ethtool_set_link_ksettings(nd, &req), 0);
    EXPECT_FALSE(p->autoneg);
    // 1000 is a valid speed to ask for, unlike 2500 in the table above. It is lowered to the best
    // supported mode, not refused.
    EXPECT_EQ(p->speed, 100);
    EXPECT_EQ(p->duplex, PHY_DUPLEX_FULL);
    // An exact comparison, so autonegotiation enable, restart and the gigabit bit must all be
    // clear.
    EXPECT_EQ(model.reg(1, C22_CONTROL), CTL_SPEED100 | CTL_FULL_DUPLEX);
    EXPECT_FALSE(lm_test(LM_AUTONEG, p->advertising));

    // Back to autonegotiation with one mode: written, autonegotiation on and restarted.
    req.base.autoneg = 1;
    lm_zero(req.advertising);
    lm_set(LM_10T_FULL, req.advertising);
    lm_set(LM_1000T_FULL, req.advertising);  // not supported: dropped
    m->restarts = 0;
    ASSERT_EQ(phy_ethtool_set_link_ksettings(nd, &req), 0);
    EXPECT_EQ(model.reg(1, C22_ADVERTISE) & ADV_ALL_C28, ADV_10FULL);
    EXPECT_NE(model.reg(1, C22_CONTROL) & CTL_ANEG_ENABLE, 0);
    EXPECT_EQ(m->restarts, 1);
    EXPECT_TRUE(lm_test(LM_AUTONEG, p->advertising));

    // The legacy form checks the requested mask before it is masked.
    ethtool_legacy_settings_rec legacy = {};
    legacy.phy_addr = 1;
    legacy.autoneg = 1;
    // An empty advertisement with autonegotiation on is refused.
    EXPECT_EQ(phy_ethtool_sset(p, &legacy), -EINVAL);
    legacy.advertising = 1u << LM_10GT_FULL;
    // The same mode that was refused as "nothing supported" above passes here, because the test
    // for emptiness sees the request as given, where this bit is set.
    EXPECT_EQ(phy_ethtool_sset(p, &legacy), 0);
    legacy.autoneg = 0;
    // The speed is split into two 16-bit halves: 1 * 65536 + 1000 = 66536. If the high half were
    // ignored, this would look like 1000 and be accepted.
    legacy.speed = 1000 & 0xffff;
    legacy.speed_high = 1;  // 66536
    EXPECT_EQ(phy_ethtool_sset(p, &legacy), -EINVAL);

    // A net device with no PHY attached: the ethtool entry points must return -ENODEV and not
    // follow a null phydev.
    net_device* bare = make_netdev("eth-bare");
    EXPECT_EQ(phy_ethtool_get_link_ksettings(bare, &cur), -ENODEV);
    EXPECT_EQ(phy_ethtool_set_link_ksettings(bare, &cur), -ENODEV);
    EXPECT_EQ(phy_ethtool_nway_reset(bare), -ENODEV);
    m->restarts = 0;
    EXPECT_EQ(phy_ethtool_nway_reset(nd), 0);
    EXPECT_EQ(m->restarts, 1);
}

// ---- speed reduction ----

TEST_F(PhyStateTest, SpeedDownToTheLowestCommonFullDuplexAndBack)
{
    connect();
    // The partner now offers gigabit full duplex as well, so the link comes up at 1000 and there
    // is something to reduce.
    m->regs[C22_STAT1000] = STAT1000_PARTNER_FULL;
    link(true);
    phy_start(p);
    workqueue_host_run_pending();
    ASSERT_EQ(p->speed, 1000);
    link_mode_mask full;
    lm_copy(full, p->advertising);

    // Both ends share 10, 100 and 1000 full, so the lowest is 10 full. Everything faster is
    // dropped from the advertisement, half duplex modes included, and 10 half stays.
    ASSERT_EQ(phy_speed_down(p, true), 0);
    EXPECT_FALSE(lm_test(LM_100TX_FULL, p->advertising));
    EXPECT_FALSE(lm_test(LM_1000T_FULL, p->advertising));
    EXPECT_TRUE(lm_test(LM_10T_FULL, p->advertising));
    EXPECT_TRUE(lm_test(LM_10T_HALF, p->advertising));
    EXPECT_EQ(model.reg(1, C22_ADVERTISE) & (ADV_10HALF | ADV_10FULL | ADV_100HALF | ADV_100FULL),
              ADV_10HALF | ADV_10FULL);
    EXPECT_EQ(model.reg(1, C22_CTRL1000), 0);

    ASSERT_EQ(phy_speed_up(p), 0);
    // phy_speed_down saved the old advertisement, and phy_speed_up puts it back bit for bit.
    EXPECT_TRUE(lm_equal(p->advertising, full));
    EXPECT_EQ(model.reg(1, C22_CTRL1000), CTL1000_ADV_HALF | CTL1000_ADV_FULL);
    EXPECT_EQ(phy_speed_up(p), 0) << "nothing saved any more";

    // Autonegotiation that never completes: 100 polls 100 ms apart.
    model.set_aneg_done(1, false);
    // jiffies is virtual time here, so the wait of 100 * 100 ms = 10000 ms costs no real time.
    unsigned long start = jiffies;
    EXPECT_EQ(phy_speed_down(p, true), -ETIMEDOUT);
    EXPECT_GE(jiffies_to_msecs(jiffies - start), 10000u);
    // The timeout came after the advertisement had been reduced, so it still has to be restored
    // before the next part.
    ASSERT_EQ(phy_speed_up(p), 0);

    // No full-duplex mode in common.
    m->regs[C22_LPA] = ADV_10HALF | LPA_ACK;
    // With the partner's gigabit bit gone as well, 10 half is all the two ends share.
    m->regs[C22_STAT1000] = 0;
    model.set_aneg_done(1, true);
    // The link is taken down and up through the polls so that the partner's new abilities are
    // read. The refusal below depends on them.
    link(false);
    advance(one_poll);
    link(true);
    advance(one_poll);
    EXPECT_EQ(phy_speed_down(p, false), -EINVAL);
}

// ---- EEE ----

TEST_F(PhyStateTest, EeeSettingsThroughTheMmdRegisters)
{
    connect();
    // Able: 100 and 1000. Advertised: both. Partner: 100 alone. The overlap of 100 is what makes
    // EEE active below.
    model.set_mmd(1, MMD_PCS, PCS_EEE_ABLE, EEE_ADV_100TX | EEE_ADV_1000T);
    model.set_mmd(1, MMD_AN, AN_EEE_ADV, EEE_ADV_100TX | EEE_ADV_1000T);
    model.set_mmd(1, MMD_AN, AN_EEE_LPABLE, EEE_ADV_100TX);
    model.set_mmd(1, MMD_PCS, PCS_EEE_WK_ERR, 17);

    ethtool_eee_rec e = {};
    ASSERT_EQ(phy_ethtool_get_eee(p, &e), 0);
    // The fields use link-mode bits, not register bits: 0x08 for 100 full plus 0x20 for 1000 full
    // gives 0x28.
    EXPECT_EQ(e.fields[EEE_F_SUPPORTED], 0x28u);
    EXPECT_EQ(e.fields[EEE_F_ADVERTISED], 0x28u);
    EXPECT_EQ(e.fields[EEE_F_LP_ADVERTISED], 0x8u);
    EXPECT_EQ(e.fields[EEE_F_ENABLED], 1u);
    EXPECT_EQ(e.fields[EEE_F_ACTIVE], 1u);
    EXPECT_EQ(phy_get_eee_err(p), 17);

    // The rows build on each other, since each starts from the register the previous one left. The
    // restart count shows whether the value changed: the fourth row goes from 100 to nothing and
    // restarts, and the fifth finds 0 already there and does not.
    struct row {
        const char* what;
        u32 enabled, advertised;
        u16 broken;
        u16 reg;
        int restarts;
    } rows[] = {
        {"only 1000BASE-T", 1, 0x20, 0, EEE_ADV_1000T, 1},
        {"the same again: no write", 1, 0x20, 0, EEE_ADV_1000T, 0},
        {"no modes: the capability, less the broken", 1, 0, EEE_ADV_1000T, EEE_ADV_100TX, 1},
        {"a mode the PHY lacks", 1, 0x1000, 0, 0, 1},
        {"disabled", 0, 0x28, 0, 0, 0},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.what);
        e.fields[EEE_F_ENABLED] = rw.enabled;
        e.fields[EEE_F_ADVERTISED] = rw.advertised;
        p->eee_broken = rw.broken;
        m->restarts = 0;
        ASSERT_EQ(phy_ethtool_set_eee(p, &e), 0);
        EXPECT_EQ(model.mmd_reg(1, MMD_AN, AN_EEE_ADV), rw.reg);
        EXPECT_EQ(m->restarts, rw.restarts);
    }
    p->eee_broken = 0;

    // Low-power idle at the negotiated speed: only a mode both ends advertise.
    model.set_mmd(1, MMD_AN, AN_EEE_ADV, EEE_ADV_100TX | EEE_ADV_1000T);
    link(true);
    p->duplex = PHY_DUPLEX_HALF;
    p->link = 0;
    EXPECT_EQ(phy_init_eee(p, true), -EPROTONOSUPPORT) << "half duplex";
    p->duplex = PHY_DUPLEX_FULL;
    ASSERT_EQ(phy_init_eee(p, true), 0);
    EXPECT_EQ(p->speed, 100);
    // The true argument also allows the PHY to stop its clock during low power. The later calls
    // pass false.
    EXPECT_NE(model.mmd_reg(1, MMD_PCS, MMD_CTRL1) & PCS_CTRL1_CLKSTOP_EN, 0);

    // 1000 is now the negotiated speed, but the partner's EEE ability covers 100 alone, so
    // low-power idle is refused although both ends do EEE at some speed.
    m->regs[C22_STAT1000] = STAT1000_PARTNER_FULL;  // now negotiated at 1000, which only we do
    p->link = 0;
    EXPECT_EQ(phy_init_eee(p, false), -EPROTONOSUPPORT);
    EXPECT_EQ(p->speed, 1000);
    model.set_mmd(1, MMD_AN, AN_EEE_LPABLE, 0);
    EXPECT_EQ(phy_init_eee(p, false), -EPROTONOSUPPORT);
}

// ---- MII register requests ----

TEST_F(PhyStateTest, MiiRequestsReadAndWriteRegisters)
{
    connect();
    // A second device, at address 5 and with clause 45 registers, shows that requests can reach
    // addresses other than the attached PHY's.
    model.add_c45(5, (1u << 1), 0x0033aa00);
    model.set_mmd(5, 1, 8, 0xbeef);
    // Static because the fixup is a lambda without captures. It is reset by hand so a repeated run
    // of the test starts from zero.
    static int fixups;
    fixups = 0;
    ASSERT_EQ(phy_register_fixup_for_uid(0x00112233, 0xffffffff, [](phy_device*) {
                  fixups++;
                  return 0;
              }),
              0);

    // Builds a request the way user space does, with the MII data laid over the request's raw
    // bytes, and copies the result out if asked.
    auto ioctl = [&](int cmd, u16 id, u16 reg, u16 val, netif_mii_data* out = nullptr) {
        netif_request req = {};
        auto* mii = reinterpret_cast<netif_mii_data*>(req.u.raw);
        *mii = {id, reg, val, 0};
        int ret = phy_mii_ioctl(p, &req, cmd);
        if (out)
            *out = *mii;
        return ret;
    };
    netif_mii_data out;
    m->regs[C22_STATUS] |= C22_ST_LINK;
    // The address 9 passed in is ignored: this command fills in the PHY's own address, 1, and then
    // reads the register as well.
    ASSERT_EQ(ioctl(NETIOC_GET_MII_PHY, 9, C22_STATUS, 0, &out), 0);
    EXPECT_EQ(out.phy_id, 1);
    EXPECT_EQ(out.val_out, model.reg(1, C22_STATUS));
    // The id packs a clause 45 address: flag 0x8000, port 5 shifted left by 5, device 1, together
    // 0x80a1. The register number 8 travels separately.
    ASSERT_EQ(ioctl(NETIOC_GET_MII_REG, 0x8000 | (5 << 5) | 1, 8, 0, &out), 0);
    EXPECT_EQ(out.val_out, 0xbeef);
    EXPECT_EQ(model.log.back(), (mdio_model::access{false, 5, c45_regnum(1, 8), 0, true}));
    ASSERT_EQ(ioctl(NETIOC_GET_MII_REG, 7, 2, 0, &out), 0);
    EXPECT_EQ(out.val_out, 0xffff) << "nothing at address 7";
    model.faults = {{{1, 3}, -EIO}};
    ASSERT_EQ(ioctl(NETIOC_GET_MII_REG, 1, 3, 0, &out), 0);
    // A failed read does not fail the request. It returns 0 and the error is cut to 16 bits in the
    // value, so -5 appears as 0xfffb.
    EXPECT_EQ(out.val_out, u16(-EIO));
    model.faults.clear();

    // Forcing 100 full through register 0.
    ASSERT_EQ(ioctl(NETIOC_SET_MII_REG, 1, C22_CONTROL, CTL_SPEED100 | CTL_FULL_DUPLEX), 0);
    // A control write to the PHY's own address is also taken over into p, so a later configuration
    // does not undo it.
    EXPECT_FALSE(p->autoneg);
    EXPECT_EQ(p->speed, 100);
    EXPECT_EQ(p->duplex, PHY_DUPLEX_FULL);
    EXPECT_EQ(model.reg(1, C22_CONTROL), CTL_SPEED100 | CTL_FULL_DUPLEX);
    // Enable and restart: autonegotiation is back on and restarted.
    m->restarts = 0;
    ASSERT_EQ(ioctl(NETIOC_SET_MII_REG, 1, C22_CONTROL, CTL_ANEG_ENABLE | CTL_ANEG_RESTART), 0);
    EXPECT_TRUE(p->autoneg);
    // At least one, because the written value carries the restart bit itself and the core may
    // restart again.
    EXPECT_GE(m->restarts, 1);
    // A reset initialises the PHY again (its fixups run).
    ASSERT_EQ(ioctl(NETIOC_SET_MII_REG, 1, C22_CONTROL, CTL_RESET | CTL_ANEG_ENABLE), 0);
    EXPECT_EQ(fixups, 1);
    // The advertisement: the PHY's bitmap follows, and the restart writes it back.
    ASSERT_EQ(ioctl(NETIOC_SET_MII_REG, 1, C22_ADVERTISE, ADV_10HALF | ADV_10FULL | 0x0001), 0);
    EXPECT_TRUE(lm_test(LM_10T_FULL, p->advertising));
    EXPECT_FALSE(lm_test(LM_100TX_FULL, p->advertising));
    // The extra 0x0001 is no link mode, yet it must survive when the advertisement is written back
    // from the bitmap.
    EXPECT_EQ(model.reg(1, C22_ADVERTISE), ADV_10HALF | ADV_10FULL | 0x0001);
    ASSERT_EQ(ioctl(NETIOC_SET_MII_REG, 1, C22_CTRL1000, CTL1000_ADV_FULL), 0);
    EXPECT_TRUE(lm_test(LM_1000T_FULL, p->advertising));
    EXPECT_FALSE(lm_test(LM_1000T_HALF, p->advertising));
    // Another address is only written.
    ASSERT_EQ(ioctl(NETIOC_SET_MII_REG, 5, C22_CONTROL, 0), 0);
    // A 0 in this register would have switched autonegotiation off had it been applied to p, so
    // this shows the address was respected.
    EXPECT_TRUE(p->autoneg);
    EXPECT_EQ(model.log.back().addr, 5);

    EXPECT_EQ(ioctl(NETIOC_SET_HW_STAMPING, 1, 0, 0), -EOPNOTSUPP);
    EXPECT_EQ(ioctl(0x8946, 1, 0, 0), -EOPNOTSUPP);
    // The fixup list outlives the test, so the entry is removed here.
    EXPECT_EQ(phy_unregister_fixup_for_uid(0x00112233, 0xffffffff), 0);
}

}  // namespace

// Size and rate tables, rate configuration, the class hash, backlog propagation, the
// non-work-conserving warning, the discipline watchdog timer and the registry.
#include "qdisc_fixture.h"

namespace varnu::qdisctest {
namespace {

using TablesTest = QdiscTest;

// A packet's queueing length through a size table.
TEST_F(TablesTest, SizeTableLengths)
{
    const u16 entries[] = {100, 200, 300, 400};
    struct row {
        const char* name;
        s32 overhead;
        u32 tsize;
        u8 cell_log, size_log;
        u32 len;
        u32 want;
    } rows[] = {
        {"no entries: overhead only", 24, 0, 0, 0, 100, 124},
        {"at least one", -100, 0, 0, 0, 40, 1},
        {"slot in the table", 0, 4, 6, 0, 100, 200},
        {"slot beyond: last entry times laps plus remainder", 0, 4, 6, 0, 64 * 9, 400 * 2 + 200},
        {"size log shifts", 0, 4, 6, 2, 20, 400},
    };
    for (const row& r : rows) {
        tc_sizespec s = {};
        s.overhead = r.overhead;
        s.tsize = r.tsize;
        s.cell_log = r.cell_log;
        s.size_log = r.size_log;
        qdisc_size_table* t = qdisc_size_table_get_parsed(&s, r.tsize ? entries : nullptr, r.tsize * 2, nullptr);
        ASSERT_FALSE(IS_ERR(t)) << r.name;
        skbuff* skb = pkt(0, r.len - 14);
        __qdisc_calculate_pkt_len(skb, t);
        EXPECT_EQ(qdisc_pkt_len(skb), r.want) << r.name;
        kfree_skb(skb);
        qdisc_put_stab(t);
    }
}

// Identical requests share one table; bad ones are refused with their messages.
TEST_F(TablesTest, SizeTablesAreSharedAndChecked)
{
    const u16 entries[] = {1, 2};
    tc_sizespec s = {};
    s.tsize = 2;
    qdisc_size_table* a = qdisc_size_table_get_parsed(&s, entries, 4, nullptr);
    qdisc_size_table* b = qdisc_size_table_get_parsed(&s, entries, 4, nullptr);
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcnt, 2);
    qdisc_put_stab(b);
    qdisc_put_stab(a);

    nl_ext_ack ack = {};
    EXPECT_EQ(PTR_ERR(qdisc_size_table_get_parsed(&s, nullptr, 0, &ack)), -EINVAL);
    EXPECT_STREQ(ack.msg, "Size table data attribute is missing");
    EXPECT_EQ(PTR_ERR(qdisc_size_table_get_parsed(&s, entries, 6, &ack)), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid size of size table");
    s.tsize = 0;
    s.size_log = 31;
    EXPECT_EQ(PTR_ERR(qdisc_size_table_get_parsed(&s, nullptr, 0, &ack)), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid logarithmic size of size table");
}

// Link-layer detection of a new rate table, written back into the caller's rate record.
TEST_F(TablesTest, RateTableDetectsLinkLayer)
{
    struct row {
        u32 e0, e5;
        u8 want;
    } rows[] = {{7, 7, TC_LINKLAYER_ATM}, {0, 0, TC_LINKLAYER_ETHERNET}, {7, 8, TC_LINKLAYER_ETHERNET}};
    for (const row& r : rows) {
        u32 tab[256] = {};
        tab[0] = r.e0;
        tab[5] = r.e5;
        tc_ratespec rate = {};
        rate.rate = 1000000;
        rate.cell_log = 3;
        qdisc_rate_table* t = qdisc_get_rtab(&rate, tab, sizeof(tab), nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(rate.linklayer, r.want) << r.e0 << " " << r.e5;
        EXPECT_EQ(t->rate.linklayer, TC_LINKLAYER_UNAWARE);
        qdisc_put_rtab(t);
    }
    u32 tab[256] = {};
    tc_ratespec rate = {};
    rate.rate = 1000000;
    nl_ext_ack ack = {};
    EXPECT_EQ(qdisc_get_rtab(&rate, tab, sizeof(tab), &ack), nullptr);  // cell_log 0
    EXPECT_STREQ(ack.msg, "Invalid rate table parameters for searching");
    rate.cell_log = 3;
    EXPECT_EQ(qdisc_get_rtab(&rate, tab, 1000, &ack), nullptr);
}

// 125000000 bytes per second: mult 2^31 and shift 28, so 1500 bytes take 12 µs exactly.
TEST_F(TablesTest, RateConfigurationPrecompute)
{
    tc_ratespec rate = {};
    rate.rate = 125000000;
    psched_ratecfg r;
    psched_ratecfg_precompute(&r, &rate, 0);
    EXPECT_EQ(r.mult, 0x80000000u);
    EXPECT_EQ(r.shift, 28);
    EXPECT_EQ(psched_l2t_ns(&r, 1500), 12000u);
    psched_ratecfg_precompute(&r, &rate, 250000000);
    EXPECT_EQ(r.rate_bytes_ps, 250000000u);
}

// The class hash grows past three quarters load and still finds every class.
TEST_F(TablesTest, ClassHashGrowsAndFinds)
{
    net_device* dev = make_dev(1);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    dev->tx_queues[0].qdisc_saved = q;
    qdisc_class_hash h;
    ASSERT_EQ(qdisc_class_hash_init(&h), 0);
    qdisc_class_common cls[7];
    rtnl_lock();
    for (u32 i = 0; i < 7; i++) {
        cls[i].classid = 0x00010000 | (i + 1);
        qdisc_class_hash_insert(&h, &cls[i]);
        qdisc_class_hash_grow(q, &h);
    }
    rtnl_unlock();
    EXPECT_EQ(h.hashsize, 16u);
    EXPECT_EQ(h.hashmask, 15u);
    for (u32 i = 0; i < 7; i++)
        EXPECT_EQ(qdisc_class_find(&h, cls[i].classid), &cls[i]);
    qdisc_class_hash_remove(&h, &cls[3]);
    EXPECT_EQ(qdisc_class_find(&h, cls[3].classid), nullptr);
    EXPECT_EQ(h.hashelems, 6u);
    qdisc_class_hash_destroy(&h);
    dev->tx_queues[0].qdisc_saved = &noop_qdisc;
    qdisc_put(q);
}

// Backlog reductions stop at a root child and at a child of mq.
TEST_F(TablesTest, ReduceBacklogStopsAtRootAndMqChildren)
{
    net_device* dev = make_dev(1);
    Qdisc* parent = make_qdisc(dev, &pfifo_qdisc_ops);
    parent->handle = 0x00010000;
    parent->q.qlen = 10;
    dev->qdisc = parent;
    Qdisc* child = make_qdisc(dev, &pfifo_qdisc_ops);
    struct row {
        u32 parentid;
        u32 flags;
        u32 want_qlen;
    } rows[] = {{0x00010001, 0, 8}, {TC_HANDLE_ROOT, 0, 10}, {0x00010001, QDISC_F_NO_PARENT, 10}};
    for (const row& r : rows) {
        parent->q.qlen = 10;
        child->parent = r.parentid;
        child->flags = r.flags;
        child->q.qlen = 1;
        qdisc_tree_reduce_backlog(child, 2, 200);
        EXPECT_EQ(parent->q.qlen, r.want_qlen) << std::hex << r.parentid;
    }
    dev->qdisc = &noop_qdisc;
    qdisc_put(child);
    qdisc_put(parent);
}

TEST_F(TablesTest, NonWorkConservingWarningOncePerDiscipline)
{
    net_device* dev = make_dev(1);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    q->handle = 0x00020000;
    qdisc_warn_nonwc("sim", q);
    qdisc_warn_nonwc("sim", q);
    const char* msg = "sim: pfifo qdisc 2: is non-work-conserving?";
    size_t at = log.find(msg);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(msg, at + 1), std::string::npos);
    qdisc_put(q);
}

// The watchdog timer is programmed once for one expiry and reschedules the discipline.
TEST_F(TablesTest, DisciplineWatchdogSchedulesOnce)
{
    net_device* dev = make_dev(1);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    dev->tx_queues[0].qdisc = q;
    qdisc_watchdog wd;
    qdisc_watchdog_init(&wd, q);
    u64 when = u64(ktime_get()) + 8000000;
    qdisc_watchdog_schedule_ns(&wd, when);
    EXPECT_EQ(wd.last_expires, when);
    qdisc_watchdog_schedule_ns(&wd, when);
    EXPECT_FALSE(test_bit(QDISC_STATE_SCHED, &q->state));
    for (int i = 0; i < 4; i++) {
        tick();
        hrtimer_run_queues_tick();
    }
    EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state));
    qdisc_watchdog_cancel(&wd);
    clear_bit(QDISC_STATE_SCHED, &q->state);
    dev->tx_queues[0].qdisc = &noop_qdisc;
    qdisc_put(q);
}

// The registry refuses a second kind of one name and fills absent operations with noop's.
TEST_F(TablesTest, RegistryRefusesDuplicatesAndFillsOperations)
{
    EXPECT_EQ(register_qdisc(&fq_codel_qdisc_ops), -EEXIST);
    Qdisc_ops bare = {};
    strcpy(bare.id, "bare");
    ASSERT_EQ(register_qdisc(&bare), 0);
    EXPECT_EQ(bare.enqueue, noop_qdisc_ops.enqueue);
    EXPECT_EQ(bare.dequeue, noop_qdisc_ops.dequeue);
    EXPECT_EQ(qdisc_find_ops_by_name("bare"), &bare);
    EXPECT_EQ(unregister_qdisc(&bare), 0);
    EXPECT_EQ(unregister_qdisc(&bare), -ENOENT);
    EXPECT_EQ(qdisc_find_ops_by_name("bare"), nullptr);
    EXPECT_EQ(mq_qdisc_ops.enqueue, noop_qdisc_ops.enqueue);
}

}  // namespace
}  // namespace varnu::qdisctest

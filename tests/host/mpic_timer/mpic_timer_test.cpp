// The MPIC's global timers over a model of a timer group: discovery from the tree (the board's
// group A and broken variants), the allocator's order, single timers and chained pairs
// counted down to their interrupt, stop, free and the remaining time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/radix-tree.h>
#include <varnu/slab.h>

#include "../of/dt_fixture.h"

// The controller and its timers, built here over the model below.
#include "../../../arch/powerpc/sysdev/fsl_mpic_err.cpp"
#include "../../../arch/powerpc/sysdev/mpic.cpp"
#include "../../../arch/powerpc/sysdev/mpic_timer.cpp"

namespace {

using namespace varnu;
using dt_test::log_capture;

constexpr phys_addr_t MPIC_PHYS = 0xe0040000;
constexpr u32 GROUP = 0x1100;  // group A's timers, from the controller's base
constexpr u32 TCR = 0x1300;
constexpr u32 CI = 0x80000000;
constexpr u32 TOGGLE = 0x80000000;
constexpr u32 COUNT = 0x7fffffff;
constexpr u64 HZ_TIMER = 25000000;  // the board tree's 1.6 GHz / 64

// A timer group as the driver sees it through its registers. Each timer counts down from its
// current count while its base count's bit 31 (count inhibit) is clear; at zero it expires:
// bit 31 of its current count toggles and it reloads its base, or, as the low half of a
// chained pair whose roll-over is enabled, the top of its range (0x7FFFFFFF). A count of 0
// does not count. Clearing count inhibit loads the base into the current count, and so does
// a base written with count inhibit clear to a timer whose count is 0. TCR bit n chains timer
// n + 1 to timer n: it then counts timer n's expiries instead of clock ticks; its roll-over
// enable is bit n + 24. The model chose the details the hardware leaves to its manual: the
// roll-over span and that the expiry is the step that reaches zero. Everything else of the
// 256 KiB block is plain memory, with the reset bit clearing at once.
struct timer_model {
    u32 base;
    u32 current;
    u64 expiries;
};

struct mpic_model {
    std::vector<u32> regs = std::vector<u32>(0x40000 / 4);
    timer_model timer[4] = {};
    u32 tcr = 0;
    std::vector<void*> unmapped;

    bool running(unsigned n) const { return !(timer[n].base & CI) && (timer[n].current & COUNT); }
    bool chained_to_lower(unsigned n) const { return n > 0 && (tcr & (1u << (n - 1))); }
    bool rolls_over(unsigned n) const { return n < 3 && (tcr & (1u << n)) && (tcr & (1u << (n + 24))); }

    // `steps` of timer n's input; returns its expiries.
    u64 step(unsigned n, u64 steps)
    {
        timer_model& t = timer[n];
        if (!running(n) || !steps)
            return 0;
        u64 c = t.current & COUNT;
        if (steps < c) {
            t.current = (t.current & TOGGLE) | u32(c - steps);
            return 0;
        }
        steps -= c;
        u64 reload = rolls_over(n) ? COUNT : (t.base & COUNT);
        u64 n_exp = 1;
        if (reload) {
            n_exp += steps / reload;
            c = reload - steps % reload;
        } else {
            c = 0;
        }
        u32 toggle = (t.current & TOGGLE) ^ ((n_exp & 1) ? TOGGLE : 0);
        t.current = toggle | u32(c);
        t.expiries += n_exp;
        return n_exp;
    }

    void advance(u64 ticks)
    {
        u64 lower_expiries = 0;
        for (unsigned n = 0; n < 4; n++)
            lower_expiries = step(n, chained_to_lower(n) ? lower_expiries : ticks);
    }

    u32 read(u32 off)
    {
        if (off >= GROUP && off < GROUP + 0x100) {
            unsigned n = (off - GROUP) / 0x40;
            switch ((off - GROUP) % 0x40) {
            case 0x00: return timer[n].current;
            case 0x10: return timer[n].base;
            }
        }
        if (off == TCR)
            return tcr;
        return regs.at(off / 4);
    }

    void write(u32 off, u32 v)
    {
        if (off >= GROUP && off < GROUP + 0x100) {
            unsigned n = (off - GROUP) / 0x40;
            timer_model& t = timer[n];
            switch ((off - GROUP) % 0x40) {
            case 0x00:
                t.current = v;
                return;
            case 0x10: {
                bool start = !(v & CI) && ((t.base & CI) || !(t.current & COUNT));
                t.base = v;
                if (start)
                    t.current = (t.current & TOGGLE) | (v & COUNT);
                return;
            }
            }
        }
        if (off == TCR) {
            tcr = v;
            return;
        }
        if (off == MPIC_GREG_BASE + MPIC_GREG_GLOBAL_CONF_0)
            v &= ~MPIC_GREG_GCONF_RESET;
        regs.at(off / 4) = v;
    }

    u32 offset_of(const volatile void* addr) const
    {
        auto off = reinterpret_cast<const volatile u8*>(addr) - reinterpret_cast<const u8*>(regs.data());
        EXPECT_TRUE(off >= 0 && off < 0x40000 && off % 4 == 0) << off;
        return u32(off);
    }
} sim;

}  // namespace

namespace varnu {

void* mpic_io_map(phys_addr_t phys, u32 size)
{
    EXPECT_GE(phys, MPIC_PHYS);
    EXPECT_LE(phys - MPIC_PHYS + size, 0x40000u) << "mapping past the block";
    return reinterpret_cast<u8*>(sim.regs.data()) + (phys - MPIC_PHYS);
}

void mpic_io_unmap(void* addr) { sim.unmapped.push_back(addr); }

u32 mpic_io_read(const volatile void* addr, bool big_endian)
{
    EXPECT_TRUE(big_endian);
    return sim.read(sim.offset_of(addr));
}

void mpic_io_write(volatile void* addr, u32 value, bool big_endian)
{
    EXPECT_TRUE(big_endian);
    sim.write(sim.offset_of(addr), value);
}

}  // namespace varnu

namespace {

irqreturn_t handler(int, void*) { return IRQ_CLAIMED; }
int cookie;

struct mpic_timers : ::testing::Test {
    mpic* m = nullptr;
    bool hooked = false;  // the initcall registered its resume hook
    void SetUp() override
    {
        radix_tree_cache_init();
        sim = mpic_model();
        sim.regs.at((MPIC_GREG_BASE + MPIC_GREG_FEATURE_0) / 4) = (255u << 16) | 2;
        sim.regs.at(MPIC_BRR1 / 4) = 0x00400200;
    }
    void TearDown() override
    {
        for (timer_group_priv* g : list_entries_safe(&timer_group_list, &timer_group_priv::node)) {
            for (mpic_gtimer& t : g->timer)
                if (t.irq && irq_to_desc(t.irq) && irq_to_desc(t.irq)->action)
                    mpic_free_timer(&t);
            list_unlink(&g->node);
            kfree(g);
        }
        if (hooked)
            unregister_syscore_ops(&mpic_timer_syscore_ops);
        hooked = false;
        if (m) {
            for (unsigned i = irq_get_next_irq(0); i < nr_irqs; i = irq_get_next_irq(i + 1)) {
                if (!irq_domain_get_irq_data(m->irqhost, i))
                    continue;
                while (irq_to_desc(i)->action)
                    (void)free_irq(i, irq_to_desc(i)->action->dev_id);
                irq_dispose_mapping(i);
            }
            irq_domain_remove(m->irqhost);
            kfree(m->protected_sources);
            kfree(m);
        }
        mpic_main = nullptr;
        mpic_list = nullptr;
        dt_test::reset_live_tree();
    }
    // The tree, the controller as the board creates it, then the timers' initcall.
    int boot(const std::vector<char>& blob)
    {
        dt_test::make_live_tree(blob);
        m = mpic_create(nullptr, 0, MPIC_OPT_BIG_ENDIAN | MPIC_OPT_SINGLE_DEST_CPU, 0, 256, " OpenPIC  ");
        EXPECT_NE(m, nullptr);
        if (!m)
            return -1;
        mpic_program(m);
        hooked = true;
        return mpic_gtimer_groups_setup();
    }
    int boot_board() { return boot(dt_test::compile_dts_file(dt_test::board_dts_path())); }
    mpic_gtimer* request(s64 seconds) { return mpic_request_timer(handler, &cookie, seconds); }
    u32 base(unsigned n) { return sim.timer[n].base; }
    s64 remain(mpic_gtimer* t)
    {
        s64 s = -1;
        mpic_get_remain_time(t, &s);
        return s;
    }
};

// The board tree's group A: four timers at 25 MHz, the divider set, each request the highest
// free timer with its own interrupt; a freed one is handed out again.
TEST_F(mpic_timers, board_group_hands_out_timers_from_the_highest)
{
    ASSERT_EQ(boot_board(), 0);
    EXPECT_EQ(sim.tcr, 0x300u);
    mpic_gtimer* t[4];
    for (unsigned i = 0; i < 4; i++) {
        t[i] = request(1);
        ASSERT_NE(t[i], nullptr) << i;
        EXPECT_EQ(t[i]->num, 3 - i);
        EXPECT_EQ(base(3 - i), 25000000u | CI) << "one second, stopped";
        EXPECT_EQ(sim.timer[3 - i].current, 0u);
        EXPECT_EQ(irq_get_irq_data(t[i]->irq)->hwirq, m->timer_vecs[3 - i]);
        irq_desc* d = irq_to_desc(t[i]->irq);
        ASSERT_NE(d->action, nullptr);
        EXPECT_STREQ(d->action->name, "global-timer");
        EXPECT_EQ(d->action->dev_id, &cookie);
        EXPECT_EQ(t[i]->dev, &cookie);
    }
    EXPECT_EQ(request(1), nullptr) << "all four taken";
    mpic_free_timer(t[2]);
    EXPECT_EQ(irq_to_desc(t[2]->irq)->action, nullptr);
    mpic_gtimer* again = request(0);
    ASSERT_EQ(again, t[2]);
    EXPECT_EQ(base(1), CI) << "0 s: a count of 0";

    sim.tcr = 0;
    mpic_gtimer_resume();
    EXPECT_EQ(sim.tcr, 0x300u) << "the divider again after resume";
}

// Requests that no group can serve, and requests with no group at all.
TEST_F(mpic_timers, refused_requests)
{
    ASSERT_EQ(boot_board(), 0);
    EXPECT_EQ(request(-1), nullptr);
    EXPECT_EQ(request(s64(~u64(0) / HZ_TIMER) + 1), nullptr) << "ticks overflow";
    // The chained limit: 0x7FFFFFFF units of 0x7FFFFFFF ticks.
    constexpr s64 most = s64(0x3fffffff00000001ull / HZ_TIMER);
    EXPECT_EQ(request(most + 1), nullptr);
    mpic_gtimer* t = request(most);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->num, 1u);
    EXPECT_LT(base(0) & ~CI, 0x80000000u);
    EXPECT_TRUE(base(0) & CI);
}

// A timer whose interrupt cannot be had is not handed out, and is free again.
TEST_F(mpic_timers, request_fails_when_the_interrupt_is_taken)
{
    ASSERT_EQ(boot_board(), 0);
    static int other;
    unsigned irq3 = irq_find_mapping(m->irqhost, m->timer_vecs[3]);
    ASSERT_NE(irq3, 0u);
    ASSERT_EQ(request_irq(irq3, handler, 0, "someone", &other), 0);
    EXPECT_EQ(request(1), nullptr);
    (void)free_irq(irq3, &other);
    mpic_gtimer* t = request(1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->num, 3u);
    // A pair (0-1, its high half 1) whose request failed leaves TCR unchained and both idle.
    ASSERT_EQ(request_irq(irq_find_mapping(m->irqhost, m->timer_vecs[1]), handler, 0, "someone", &other), 0);
    EXPECT_EQ(request(100), nullptr);
    EXPECT_EQ(sim.tcr, 0x300u);
    (void)free_irq(irq_find_mapping(m->irqhost, m->timer_vecs[1]), &other);
    mpic_gtimer* pair = request(100);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->num, 1u);
}

// Broken group nodes are reported and skipped; without a usable group the initcall says so.
TEST_F(mpic_timers, group_nodes_the_driver_refuses)
{
    const std::string head = R"(
        / {
            #address-cells = <1>; #size-cells = <1>;
            soc@e0000000 {
                #address-cells = <1>; #size-cells = <1>;
                ranges = <0x0 0xe0000000 0x100000>;
                mpic: pic@40000 {
                    compatible = "fsl,mpic"; device_type = "open-pic";
                    reg = <0x40000 0x40000>; interrupt-controller;
                    #address-cells = <0>; #interrupt-cells = <4>;
                    interrupt-parent = <&mpic>;
                    %FREQ%
                };
                timer@41100 {
                    compatible = "fsl,mpic-global-timer";
                    interrupt-parent = <&mpic>;
                    %TIMER%
                };
            };
        };)";
    const std::string freq = "clock-frequency = <1600000000>;";
    const std::string reg = "reg = <0x41100 0x100 0x41300 0x4>;";
    const std::string irqs = "interrupts = <0 0 3 0 1 0 3 0 2 0 3 0 3 0 3 0>;";
    struct {
        const char* what;
        std::string freq, timer;
        std::vector<std::string> messages;
    } cases[] = {
        {"no clock", "", reg + irqs, {"timer@41100: cannot get timer frequency."}},
        {"a clock below the divider", "clock-frequency = <63>;", reg + irqs, {"timer@41100: cannot get timer frequency."}},
        {"no TCR", freq, "reg = <0x41100 0x100>;" + irqs, {"timer@41100: cannot ioremap tcr address."}},
        {"no registers", freq, irqs, {"timer@41100: cannot ioremap timer register address."}},
        {"ranges not in pairs", freq, reg + irqs + "fsl,available-ranges = <0 2 3>;",
         {"timer@41100: malformed available-ranges property.", "timer@41100: cannot get timer irqs."}},
        {"a range past the group", freq, reg + irqs + "fsl,available-ranges = <2 3>;",
         {"timer@41100: malformed available-ranges property.", "timer@41100: cannot get timer irqs."}},
        {"fewer interrupts than timers", freq, reg + "interrupts = <0 0 3 0>;",
         {"timer@41100: irq parse and map failed.", "timer@41100: cannot get timer irqs."}},
    };
    for (const auto& c : cases) {
        std::string src = head;
        src.replace(src.find("%FREQ%"), 6, c.freq);
        src.replace(src.find("%TIMER%"), 7, c.timer);
        log_capture log;
        EXPECT_EQ(boot(dt_test::compile_dts(src)), -ENODEV) << c.what;
        for (const std::string& msg : c.messages)
            EXPECT_NE(log.text().find(msg), std::string::npos) << c.what << ": " << log.text();
        EXPECT_EQ(request(1), nullptr) << c.what;
        EXPECT_TRUE(list_empty(&timer_group_list)) << c.what;
        TearDown();
        m = nullptr;
        SetUp();
    }

    // Available ranges name the timers that are there: 2 and 3 get the node's two interrupts.
    std::string src = head;
    src.replace(src.find("%FREQ%"), 6, freq);
    src.replace(src.find("%TIMER%"), 7, reg + "interrupts = <2 0 3 2 3 0 3 3>; fsl,available-ranges = <2 2>;");
    ASSERT_EQ(boot(dt_test::compile_dts(src)), 0);
    mpic_gtimer* a = request(1);
    mpic_gtimer* b = request(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->num, 3u);
    EXPECT_EQ(b->num, 2u);
    EXPECT_EQ(irq_get_irq_data(a->irq)->hwirq, m->timer_vecs[3]);
    EXPECT_EQ(request(1), nullptr);
}

// A single timer counts its ticks once started, interrupts at the last, and says how many
// whole seconds are left whatever its toggle bit reads.
TEST_F(mpic_timers, single_timer_counts_down_to_its_interrupt)
{
    ASSERT_EQ(boot_board(), 0);
    mpic_gtimer* t = request(3);
    ASSERT_NE(t, nullptr);
    sim.advance(10 * HZ_TIMER);
    EXPECT_EQ(sim.timer[3].expiries, 0u) << "stopped until started";
    EXPECT_EQ(remain(t), 0);
    mpic_start_timer(t);
    EXPECT_EQ(remain(t), 3);
    sim.advance(1);
    EXPECT_EQ(remain(t), 2) << "2.99 s: truncated";
    sim.advance(3 * HZ_TIMER - 2);
    EXPECT_EQ(sim.timer[3].expiries, 0u);
    sim.advance(1);
    EXPECT_EQ(sim.timer[3].expiries, 1u);
    sim.advance(HZ_TIMER / 2);
    EXPECT_TRUE(sim.timer[3].current & TOGGLE) << "reloaded once";
    EXPECT_EQ(remain(t), 2);
    mpic_stop_timer(t);
    EXPECT_TRUE(base(3) & CI);
    EXPECT_EQ(sim.timer[3].current, 0u);
    sim.advance(10 * HZ_TIMER);
    EXPECT_EQ(sim.timer[3].expiries, 1u);
    EXPECT_EQ(remain(t), 0);
}

// A chained pair: the first pair with both halves idle, both held until started, interrupting
// after exactly the requested ticks, with the remaining time read across both halves; stopped
// and freed together.
TEST_F(mpic_timers, chained_pair_counts_the_whole_period)
{
    ASSERT_EQ(boot_board(), 0);
    struct {
        const char* what;
        s64 seconds;
    } cases[] = {
        {"just past one counter", 86},
        {"a thousand seconds", 1000},
        {"a whole number of spans", 0x7fffffff},  // 25,000,000 spans, no remainder
        {"the longest", s64(0x3fffffff00000001ull / HZ_TIMER)},
    };
    for (const auto& c : cases) {
        u64 ticks = u64(c.seconds) * HZ_TIMER;
        mpic_gtimer* t = request(c.seconds);
        ASSERT_NE(t, nullptr) << c.what;
        EXPECT_EQ(t->num, 1u) << c.what;
        EXPECT_EQ(sim.tcr, 0x300u | 0x1u | 0x01000000u) << c.what;
        for (unsigned n : {0u, 1u}) {
            EXPECT_TRUE(base(n) & CI) << c.what << ": timer " << n << " held";
            EXPECT_NE(base(n) & COUNT, 0u) << c.what;
        }
        sim.advance(ticks);
        EXPECT_EQ(sim.timer[0].expiries + sim.timer[1].expiries, 0u) << c.what << ": nothing counts before start";

        mpic_start_timer(t);
        EXPECT_EQ(remain(t), c.seconds) << c.what;
        sim.advance(HZ_TIMER + 1);
        EXPECT_EQ(remain(t), c.seconds - 2) << c.what;
        u64 low_first = base(0) & COUNT;
        if (low_first > HZ_TIMER + 1) {
            // Past the low half's first expiry, when it has rolled over and toggled.
            sim.advance(low_first - HZ_TIMER - 1);
            EXPECT_TRUE(sim.timer[0].current & TOGGLE) << c.what;
            EXPECT_EQ(remain(t), s64((ticks - low_first) / HZ_TIMER)) << c.what;
            sim.advance(ticks - low_first - 1);
        } else {
            sim.advance(ticks - HZ_TIMER - 2);
        }
        EXPECT_EQ(sim.timer[1].expiries, 0u) << c.what << ": one tick early";
        EXPECT_EQ(remain(t), 0) << c.what;
        sim.advance(1);
        EXPECT_EQ(sim.timer[1].expiries, 1u) << c.what << ": on the tick";

        mpic_stop_timer(t);
        for (unsigned n : {0u, 1u}) {
            EXPECT_TRUE(base(n) & CI) << c.what << ": timer " << n << " stopped";
            EXPECT_EQ(sim.timer[n].current, 0u) << c.what;
        }
        u64 low_expiries = sim.timer[0].expiries;
        sim.advance(ticks);
        EXPECT_EQ(sim.timer[0].expiries, low_expiries) << c.what;
        mpic_free_timer(t);
        EXPECT_EQ(sim.tcr, 0x300u) << c.what << ": unchained";
        sim.timer[0].expiries = sim.timer[1].expiries = 0;
    }
    // Both halves idle again: four singles.
    for (unsigned i = 0; i < 4; i++) {
        mpic_gtimer* s = request(1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->num, 3 - i);
    }
}

// With timers 0 and 1 taken only pair 2-3 is idle; with 1 and 3 taken no pair is.
TEST_F(mpic_timers, chained_pair_takes_the_first_idle_pair)
{
    ASSERT_EQ(boot_board(), 0);
    mpic_gtimer* t[4];
    for (auto& h : t)
        ASSERT_NE(h = request(1), nullptr);
    mpic_free_timer(t[0]);  // timer 3
    mpic_free_timer(t[1]);  // timer 2
    mpic_gtimer* pair = request(100);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->num, 3u);
    EXPECT_EQ(sim.tcr, 0x300u | 0x4u | 0x04000000u);
    EXPECT_EQ(request(100), nullptr);
    mpic_free_timer(pair);
    EXPECT_EQ(sim.tcr, 0x300u);
    mpic_free_timer(t[3]);  // timer 0: idle are 0, 2, 3
    mpic_gtimer* single = request(1);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->num, 3u);
    EXPECT_EQ(request(100), nullptr) << "idle are 0 and 2: no adjacent pair";
}

}  // namespace

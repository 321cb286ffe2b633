// The MPIC's global timers. Each group node of the tree gives four down-counters at the
// platform clock / 64; a request takes the highest free timer of the first group that can
// hold the time, or chains two adjacent ones when one counter is too short.
//
// A counter holds 31 bits: bit 31 of the base count is count-inhibit, bit 31 of the current
// count toggles on each reload. In a chained pair the low timer counts the remainder first
// and then, with its roll-over enabled, whole spans of 0x7FFFFFFF ticks; the high timer
// counts the low timer's expiries and interrupts at the last. Both halves are held inhibited
// until the pair is started and stopped together, so the low timer never runs on its own.
//
// The group lock is external interrupts off (one CPU): it covers the idle mask, the cascade
// records and the read-modify-write of TCR. Start, stop and the remaining-time reads touch
// only the caller's own timers.
#include "mpic_timer.h"

#include "mpic.h"

#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/irqdomain.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/syscore_ops.h>

namespace varnu {

struct cascade_priv {
    u32 tcr_value;       // the pair's chain bit; its roll-over enable is the same << 24
    u32 cascade_map;     // the idle bits of both halves
    unsigned timer_num;  // the high half
};

namespace {

constexpr u32 TIMERS_PER_GROUP = 4;
constexpr u32 TIMER_STRIDE = 0x40;
constexpr u32 GTCCR = 0x00;  // current count
constexpr u32 GTBCR = 0x10;  // base count
constexpr u32 COUNT_INHIBIT = 0x80000000;
constexpr u32 COUNT_MASK = 0x7fffffff;  // bit 31 of the current count is the reload toggle
constexpr u32 TCR_CLK_DIV_64 = 0x300;
constexpr u32 TCR_ROVR_SHIFT = 24;
constexpr u32 TIMER_CLOCK_DIVIDER = 64;
constexpr u32 FLAG_GLOBAL_TIMER = 0x1;

constexpr u64 MAX_TICKS = COUNT_MASK;
// The high half counts at most 0x7FFFFFFF spans of the low half's 0x7FFFFFFF ticks.
constexpr u64 CASCADE_UNIT = COUNT_MASK;
constexpr u64 MAX_TICKS_CASCADE = CASCADE_UNIT * COUNT_MASK;
static_assert(MAX_TICKS_CASCADE == 0x3fffffff00000001ull);

const cascade_priv cascade_timer[] = {
    {0x1, 0xc, 0x1},  // timers 0 and 1
    {0x2, 0x6, 0x2},  // timers 1 and 2
    {0x4, 0x3, 0x3},  // timers 2 and 3
};

struct timer_group_priv {
    void* regs;
    mpic_gtimer timer[TIMERS_PER_GROUP];
    list_head node;
    u32 timerfreq;
    u32 idle;  // guarded by the group lock: bit 3 - n for a free timer n
    u32 flags;
    void* group_tcr;
};

constinit list_head timer_group_list = list_head_init(timer_group_list);

// A handle is an element of its group's array.
timer_group_priv* group_of(mpic_gtimer* t)
{
    return reinterpret_cast<timer_group_priv*>(reinterpret_cast<u8*>(t - t->num) -
                                               __builtin_offsetof(timer_group_priv, timer));
}

volatile void* timer_reg(const timer_group_priv* g, unsigned num, u32 reg)
{
    return static_cast<u8*>(g->regs) + num * TIMER_STRIDE + reg;
}

u32 timer_read(const timer_group_priv* g, unsigned num, u32 reg) { return mpic_io_read(timer_reg(g, num, reg), true); }
void timer_write(const timer_group_priv* g, unsigned num, u32 reg, u32 v) { mpic_io_write(timer_reg(g, num, reg), v, true); }

u32 tcr_read(const timer_group_priv* g) { return mpic_io_read(g->group_tcr, true); }
void tcr_write(const timer_group_priv* g, u32 v) { mpic_io_write(g->group_tcr, v, true); }

void timer_inhibit(const timer_group_priv* g, unsigned num, bool inhibit)
{
    u32 base = timer_read(g, num, GTBCR);
    timer_write(g, num, GTBCR, inhibit ? base | COUNT_INHIBIT : base & ~COUNT_INHIBIT);
}

// Counts and inhibit of a freshly allocated timer: stopped, nothing counted yet.
void timer_load(const timer_group_priv* g, unsigned num, u32 count)
{
    timer_write(g, num, GTCCR, 0);
    timer_write(g, num, GTBCR, count | COUNT_INHIBIT);
}

mpic_gtimer* get_cascade_timer(timer_group_priv* g, u64 ticks)
{
    if (ticks > MAX_TICKS_CASCADE)
        return nullptr;
    const cascade_priv* c = nullptr;
    {
        irq_save_guard lock;
        for (const cascade_priv& p : cascade_timer) {
            if ((g->idle & p.cascade_map) == p.cascade_map) {
                c = &p;
                break;
            }
        }
        if (!c)
            return nullptr;
        g->idle &= ~c->cascade_map;
        g->timer[c->timer_num].cascade_handle = c;
        tcr_write(g, tcr_read(g) | c->tcr_value | (c->tcr_value << TCR_ROVR_SHIFT));
    }
    // The low half counts the remainder, then whole units; the high half counts the units the
    // low half finishes. A remainder of 0 is a whole unit, since a count of 0 never expires.
    u64 rem = 0;
    u64 units = div64_u64_rem(ticks, CASCADE_UNIT, &rem);
    if (rem)
        units++;
    else
        rem = CASCADE_UNIT;
    unsigned high = c->timer_num;
    timer_load(g, high, u32(units));
    timer_load(g, high - 1, u32(rem));
    return &g->timer[high];
}

mpic_gtimer* get_timer(timer_group_priv* g, u64 ticks)
{
    irq_save_guard lock;
    for (unsigned i = 0; i < TIMERS_PER_GROUP; i++) {
        if (!(g->idle & (1u << i)))
            continue;
        g->idle &= ~(1u << i);
        unsigned num = TIMERS_PER_GROUP - 1 - i;
        timer_load(g, num, u32(ticks));
        g->timer[num].cascade_handle = nullptr;
        return &g->timer[num];
    }
    return nullptr;
}

void* map_reg(of_node* np, int index)
{
    resource r;
    if (of_address_to_resource(np, index, &r))
        return nullptr;
    return mpic_io_map(r.start, r.end - r.start + 1);
}

int timer_group_get_freq(of_node* np, timer_group_priv* g)
{
    of_node* pic = of_find_compatible_node(nullptr, nullptr, "fsl,mpic");
    u32 freq = 0;
    if (pic) {
        (void)of_property_read_u32(pic, "clock-frequency", &freq);
        of_node_put(pic);
    }
    // A clock below the divider would leave the timers no frequency to count time by.
    g->timerfreq = freq / TIMER_CLOCK_DIVIDER;
    if (!g->timerfreq) {
        pr_err("%pOF: cannot get timer frequency.\n", np);
        return -EINVAL;
    }
    return 0;
}

int timer_group_get_irq(of_node* np, timer_group_priv* g)
{
    int len = 0;
    const auto* p = static_cast<const u32*>(of_get_property(np, "fsl,available-ranges", &len));
    unsigned pairs = 1;
    if (p) {
        if (len <= 0 || len % 8) {
            pr_err("%pOF: malformed available-ranges property.\n", np);
            return -EINVAL;
        }
        pairs = unsigned(len) / 8;
    }
    int irq_index = 0;
    for (unsigned j = 0; j < pairs; j++) {
        // Without the property the whole group.
        u32 first = p ? be32_to_cpu(p[j * 2]) : 0;
        u32 count = p ? be32_to_cpu(p[j * 2 + 1]) : TIMERS_PER_GROUP;
        // A range past the group's four timers would name registers that are not there.
        if (first > TIMERS_PER_GROUP || count > TIMERS_PER_GROUP - first) {
            pr_err("%pOF: malformed available-ranges property.\n", np);
            return -EINVAL;
        }
        for (u32 i = 0; i < count; i++) {
            unsigned irq = irq_of_parse_and_map(np, irq_index++);
            if (!irq) {
                pr_err("%pOF: irq parse and map failed.\n", np);
                return -EINVAL;
            }
            unsigned num = first + i;
            g->idle |= 1u << (TIMERS_PER_GROUP - 1 - num);
            g->timer[num].num = num;
            g->timer[num].irq = irq;
        }
    }
    return 0;
}

void timer_group_undo(timer_group_priv* g)
{
    for (mpic_gtimer& t : g->timer)
        if (t.irq)
            irq_dispose_mapping(t.irq);
    if (g->group_tcr)
        mpic_io_unmap(g->group_tcr);
    if (g->regs)
        mpic_io_unmap(g->regs);
    kfree(g);
}

void timer_group_init(of_node* np)
{
    auto* g = static_cast<timer_group_priv*>(kzalloc(sizeof(timer_group_priv), GFP_KERNEL));
    if (!g) {
        pr_err("%pOF: cannot allocate memory for group.\n", np);
        return;
    }
    g->flags |= FLAG_GLOBAL_TIMER;
    g->regs = map_reg(np, 0);
    if (!g->regs) {
        pr_err("%pOF: cannot ioremap timer register address.\n", np);
        timer_group_undo(g);
        return;
    }
    g->group_tcr = map_reg(np, 1);
    if (!g->group_tcr) {
        pr_err("%pOF: cannot ioremap tcr address.\n", np);
        timer_group_undo(g);
        return;
    }
    if (timer_group_get_freq(np, g)) {
        timer_group_undo(g);
        return;
    }
    if (timer_group_get_irq(np, g)) {
        pr_err("%pOF: cannot get timer irqs.\n", np);
        timer_group_undo(g);
        return;
    }
    {
        irq_save_guard lock;
        tcr_write(g, tcr_read(g) | TCR_CLK_DIV_64);
    }
    list_push_back(&g->node, &timer_group_list);
}

void timer_put_back(mpic_gtimer* handle);

syscore_ops mpic_timer_syscore_ops = {
    .node = {},
    .suspend = nullptr,
    .resume = mpic_gtimer_resume,
    .shutdown = nullptr,
};

}  // namespace

void mpic_start_timer(mpic_gtimer* handle)
{
    timer_group_priv* g = group_of(handle);
    // The high half first: it only counts what the low half finishes.
    timer_inhibit(g, handle->num, false);
    if (handle->cascade_handle)
        timer_inhibit(g, handle->num - 1, false);
}

void mpic_stop_timer(mpic_gtimer* handle)
{
    timer_group_priv* g = group_of(handle);
    timer_inhibit(g, handle->num, true);
    timer_write(g, handle->num, GTCCR, 0);
    if (handle->cascade_handle) {
        timer_inhibit(g, handle->num - 1, true);
        timer_write(g, handle->num - 1, GTCCR, 0);
    }
}

void mpic_get_remain_time(mpic_gtimer* handle, s64* time)
{
    timer_group_priv* g = group_of(handle);
    u64 ticks;
    if (handle->cascade_handle) {
        // The low half may finish a unit between the two reads: read the high half on both
        // sides of the low one until they agree.
        u32 high, low, again = timer_read(g, handle->num, GTCCR) & COUNT_MASK;
        do {
            high = again;
            low = timer_read(g, handle->num - 1, GTCCR) & COUNT_MASK;
            again = timer_read(g, handle->num, GTCCR) & COUNT_MASK;
        } while (again != high);
        // The unit under way is the low half's own count.
        ticks = high ? u64(high - 1) * CASCADE_UNIT + low : low;
    } else {
        ticks = timer_read(g, handle->num, GTCCR) & COUNT_MASK;
    }
    *time = s64(div_u64(ticks, g->timerfreq));
}

mpic_gtimer* mpic_request_timer(irq_handler_t fn, void* dev, s64 seconds)
{
    if (list_empty(&timer_group_list) || seconds < 0)
        return nullptr;
    mpic_gtimer* t = nullptr;
    for (timer_group_priv* g : list_entries(&timer_group_list, &timer_group_priv::node)) {
        if (u64(seconds) > ~u64(0) / g->timerfreq)
            return nullptr;
        u64 ticks = u64(seconds) * g->timerfreq;
        if (ticks > MAX_TICKS) {
            if (!(g->flags & FLAG_GLOBAL_TIMER))
                return nullptr;
            t = get_cascade_timer(g, ticks);
        } else {
            t = get_timer(g, ticks);
        }
        if (t)
            break;
    }
    if (!t)
        return nullptr;
    if (request_irq(t->irq, fn, IRQ_TYPE_LEVEL_LOW, "global-timer", dev)) {
        timer_put_back(t);
        return nullptr;
    }
    t->dev = dev;
    return t;
}

void mpic_free_timer(mpic_gtimer* handle)
{
    mpic_stop_timer(handle);
    (void)free_irq(handle->irq, handle->dev);
    timer_put_back(handle);
}

namespace {

// The timer (or pair) is idle again.
void timer_put_back(mpic_gtimer* handle)
{
    timer_group_priv* g = group_of(handle);
    irq_save_guard lock;
    if (const cascade_priv* c = handle->cascade_handle) {
        tcr_write(g, tcr_read(g) & ~(c->tcr_value | (c->tcr_value << TCR_ROVR_SHIFT)));
        g->idle |= c->cascade_map;
        handle->cascade_handle = nullptr;
    } else {
        g->idle |= 1u << (TIMERS_PER_GROUP - 1 - handle->num);
    }
    handle->dev = nullptr;
}

}  // namespace

void mpic_gtimer_resume()
{
    for (timer_group_priv* g : list_entries(&timer_group_list, &timer_group_priv::node)) {
        if (!(g->flags & FLAG_GLOBAL_TIMER))
            continue;
        irq_save_guard lock;
        tcr_write(g, tcr_read(g) | TCR_CLK_DIV_64);
    }
}

int mpic_gtimer_groups_setup()
{
    for (of_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,mpic-global-timer"); np;
         np = of_find_compatible_node(np, nullptr, "fsl,mpic-global-timer"))
        timer_group_init(np);
    register_syscore_ops(&mpic_timer_syscore_ops);
    return list_empty(&timer_group_list) ? -ENODEV : 0;
}

subsys_initcall(mpic_gtimer_groups_setup);

}  // namespace varnu

// The QUICC Engine's interrupt controller over its register model: set-up from a tree node
// (register window, outputs, configuration word, chained handlers), the domain's mapping and
// translation of source numbers, masking through the source table, the priority controls, and
// interrupts delivered through the chained handlers to their drivers and ended at the parent.
#include <gtest/gtest.h>

#include <host_io.h>
#include <host_warn_once.h>
#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/of_irq.h>
#include <varnu/qe/qe_ic.h>
#include <varnu/radix-tree.h>
#include <varnu/slab.h>

#include "../of/dt_fixture.h"
#include "qeic_model.h"

namespace {

using namespace varnu;
using namespace qeic_test;

// What a console shows at the default level: the domain core's debug lines are no output.
struct log_capture : host::console_capture {
    log_capture() : host::console_capture(nullptr, 7) {}
};

constexpr unsigned long QEIC_PHYS = 0xe0080080;

qeic_model* model;

// The parent controller: its domain maps the tree's two-cell specifiers onto a chip that only
// counts the ends of interrupts, with the fasteoi flow the MPIC's sources use.
int parent_eois;
irq_chip make_parent_chip()
{
    irq_chip c{};
    c.name = "PIC";
    c.irq_mask = [](irq_data*) {};
    c.irq_unmask = [](irq_data*) {};
    c.irq_eoi = [](irq_data*) { parent_eois++; };
    return c;
}
irq_chip parent_chip = make_parent_chip();
const domain_ops parent_ops = {
    .map = [](irq_domain*, unsigned virq, unsigned long) {
        irq_set_chip_and_handler(virq, &parent_chip, handle_fasteoi_irq);
        return 0;
    },
    .xlate = irq_domain_xlate_twocell,
};

// The parent on 0xe0040000; the QEIC's high output on parent source 63, its low one on 62;
// "ucc" and "timer" are devices on QEIC sources 32 and 2.
std::string board(const char* qeic_extra, const char* interrupts = "<63 2 62 2>")
{
    return std::string(R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    pic: pic@e0040000 {
        interrupt-controller;
        #interrupt-cells = <2>;
        reg = <0xe0040000 0x40000>;
    };
    qeic: qeic@e0080080 {
        interrupt-controller;
        #interrupt-cells = <1>;
        #address-cells = <0>;
        interrupt-parent = <&pic>;
        interrupts = )") + interrupts + ";\n" + qeic_extra + R"(
    };
    ucc {
        interrupt-parent = <&qeic>;
        interrupts = <32>;
    };
    timer {
        interrupt-parent = <&qeic>;
        interrupts = <2>;
    };
};
)";
}

struct qeic_driver : ::testing::Test {
    qeic_model regs;
    irq_domain* parent = nullptr;
    of_node* node = nullptr;

    void SetUp() override
    {
        radix_tree_cache_init();
        model = &regs;
        regs.watch();
        parent_eois = 0;
        host::ioremap_hook = [](unsigned long phys, size_t size) -> void* {
            EXPECT_EQ(phys, QEIC_PHYS);
            EXPECT_EQ(size, BLOCK_SIZE);
            return model->mem;
        };
    }
    void TearDown() override
    {
        if (irq_domain* d = node ? irq_find_host(node) : nullptr; d && d != parent) {
            auto* qe_ic = static_cast<qeic_controller*>(d->controller_data);
            remove_domain(d, true);
            kfree(qe_ic);
        }
        if (parent)
            remove_domain(parent, false);
        of_node_put(node);
        node = nullptr;
        parent = nullptr;
        host::ioremap_hook = nullptr;
        regs.unwatch();
        dt_test::reset_live_tree();
    }
    // The drivers' requests go first; the parent's lines carry only the chained handlers.
    static void remove_domain(irq_domain* d, bool free_requests)
    {
        for (unsigned i = irq_get_next_irq(0); i < nr_irqs; i = irq_get_next_irq(i + 1)) {
            if (!irq_domain_get_irq_data(d, i))
                continue;
            while (free_requests && irq_to_desc(i)->action)
                (void)free_irq(i, irq_to_desc(i)->action->dev_id);
            irq_dispose_mapping(i);
        }
        irq_domain_remove(d);
    }
    // Makes the tree and the parent's domain; the QEIC is left to the case.
    void tree(const std::string& source)
    {
        dt_test::make_live_tree(dt_test::compile_dts(source));
        of_node* pic = of_find_node_by_path("/pic@e0040000");
        parent = irq_domain_add_tree(pic, &parent_ops, nullptr);
        of_node_put(pic);
        ASSERT_NE(parent, nullptr);
        node = of_find_node_by_path("/qeic@e0080080");
        ASSERT_NE(node, nullptr);
    }
    qeic_controller* setup(u32 flags = 0)
    {
        qeic_setup(node, flags, qeic_low_output_handler, qeic_high_output_handler);
        irq_domain* d = irq_find_host(node);
        return d && d != parent ? static_cast<qeic_controller*>(d->controller_data) : nullptr;
    }
    qeic_controller* board_controller()
    {
        tree(board("reg = <0xe0080080 0x80>;"));
        return setup();
    }
    unsigned parent_irq(unsigned source) { return irq_find_mapping(parent, source); }
};

TEST_F(qeic_driver, setup_maps_the_window_hooks_both_outputs_and_finds_its_own_node)
{
    log_capture log;
    qeic_controller* qe_ic = board_controller();
    ASSERT_NE(qe_ic, nullptr);
    EXPECT_EQ(qe_ic->regs, static_cast<void*>(regs.mem));
    ASSERT_NE(parent_irq(63), 0u);
    ASSERT_NE(parent_irq(62), 0u);
    EXPECT_EQ(qe_ic->high_irq, parent_irq(63));
    EXPECT_EQ(qe_ic->low_irq, parent_irq(62));
    EXPECT_EQ(irq_to_desc(qe_ic->low_irq)->handle_irq, &qeic_low_output_handler);
    EXPECT_EQ(irq_to_desc(qe_ic->high_irq)->handle_irq, &qeic_high_output_handler);
    EXPECT_EQ(irq_get_handler_data(qe_ic->low_irq), qe_ic);
    EXPECT_EQ(irq_get_handler_data(qe_ic->high_irq), qe_ic);
    EXPECT_EQ(qe_ic->domain->linear_size, 64u);
    EXPECT_STREQ(qe_ic->chip.name, "QEIC");
    // The domain answers for its own node only: the parent's lookups still find the parent.
    of_node* pic = of_find_node_by_path("/pic@e0040000");
    EXPECT_EQ(irq_find_host(pic), parent);
    of_node_put(pic);
    EXPECT_EQ(log.text(), "");
}

// Each set-up flag sets its own configuration bit; the rest of the word is written as zero.
TEST_F(qeic_driver, setup_flags_become_the_configuration_word)
{
    struct {
        u32 flags;
        u32 cicr;
    } cases[] = {
        {0x0, 0x0},
        {0x1, 0x00040000},
        {0x2, 0x00020000},
        {0x4, 0x00010000},
        {0x8, 0x00080000},
        {0x10, 0x00200000},
        {0x20, 0x00400000},
        {0x200, 0x00000200},
        {0x40 | 0x80 | 0x100, 0x0},  // no meaning: nothing set
        {0x3f | 0x200, 0x006f0200},
    };
    for (const auto& c : cases) {
        tree(board("reg = <0xe0080080 0x80>;"));
        regs.set(CICR, 0xffffffff);
        ASSERT_NE(setup(c.flags), nullptr) << c.flags;
        EXPECT_EQ(regs.reg(CICR), c.cicr) << std::hex << c.flags;
        TearDown();
        SetUp();
    }
}

// A node without a register address makes no controller and says nothing; one without a low
// output makes none either, and says so; a high output equal to the low one is hooked once.
TEST_F(qeic_driver, setup_refusals_and_a_shared_output)
{
    {
        tree(board(""));
        log_capture log;
        EXPECT_EQ(setup(), nullptr);
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(parent_irq(62), 0u);
        TearDown();
        SetUp();
    }
    {
        tree(board("reg = <0xe0080080 0x80>;", "<63 2>"));
        log_capture log;
        EXPECT_EQ(setup(), nullptr);
        EXPECT_EQ(log.count("Failed to map QE_IC low IRQ"), 1) << log.text();
        TearDown();
        SetUp();
    }
    {
        tree(board("reg = <0xe0080080 0x80>;", "<62 2 62 2>"));
        qeic_controller* qe_ic = setup();
        ASSERT_NE(qe_ic, nullptr);
        EXPECT_EQ(qe_ic->high_irq, qe_ic->low_irq);
        EXPECT_EQ(irq_to_desc(qe_ic->low_irq)->handle_irq, &qeic_low_output_handler);
    }
}

// Every source number the vector registers can name: the table's sources map onto the QEIC
// chip as level interrupts, reserved ones and those past 43 are refused with their reasons.
TEST_F(qeic_driver, mapping_follows_the_source_table)
{
    qeic_controller* qe_ic = board_controller();
    ASSERT_NE(qe_ic, nullptr);
    for (unsigned s = 0; s < 64; s++) {
        log_capture log;
        unsigned virq = irq_create_mapping(qe_ic->domain, s);
        if (find_source(s)) {
            ASSERT_NE(virq, 0u) << s;
            irq_data* d = irq_get_irq_data(virq);
            EXPECT_EQ(d->chip, &qe_ic->chip) << s;
            EXPECT_EQ(d->chip_data, qe_ic) << s;
            EXPECT_EQ(irq_to_desc(virq)->handle_irq, &handle_level_irq) << s;
            EXPECT_TRUE(irq_to_desc(virq)->status_use_accessors & IRQ_LEVEL) << s;
            EXPECT_EQ(log.text(), "") << s;
        } else if (s <= 43) {
            EXPECT_EQ(virq, 0u) << s;
            EXPECT_EQ(log.count("Can't map reserved IRQ"), 1) << s << log.text();
        } else {
            EXPECT_EQ(virq, 0u) << s;
            EXPECT_EQ(log.count("qe_ic_host_map: Invalid hw irq number for QEIC"), 1) << s << log.text();
        }
    }
}

// A device's one-cell specifier is translated through the QEIC's domain, with no trigger type.
TEST_F(qeic_driver, tree_specifiers_are_translated_through_the_domain)
{
    qeic_controller* qe_ic = board_controller();
    ASSERT_NE(qe_ic, nullptr);
    of_node* ucc = of_find_node_by_path("/ucc");
    int irq = of_irq_get(ucc, 0);
    of_node_put(ucc);
    ASSERT_GT(irq, 0);
    EXPECT_EQ(irq_find_mapping(qe_ic->domain, 32), unsigned(irq));
    EXPECT_EQ(irqd_to_hwirq(irq_get_irq_data(unsigned(irq))), 32u);
}

// Unmasking and masking change exactly the source's bit of its own mask register.
TEST_F(qeic_driver, mask_and_unmask_touch_only_the_sources_bit)
{
    qeic_controller* qe_ic = board_controller();
    ASSERT_NE(qe_ic, nullptr);
    for (const source_row& r : source_table) {
        unsigned virq = irq_create_mapping(qe_ic->domain, r.source);
        ASSERT_NE(virq, 0u);
        irq_data* d = irq_get_irq_data(virq);
        u32 other = r.enable_reg == CIMR ? CRIMR : CIMR;
        for (u32 start : {0x00000000u, 0xffffffffu}) {
            regs.set(r.enable_reg, start ^ 0x5a5a5a5a);
            regs.set(other, start);
            d->chip->irq_unmask(d);
            EXPECT_EQ(regs.reg(r.enable_reg), (start ^ 0x5a5a5a5a) | r.enable_bit) << r.source;
            d->chip->irq_mask(d);
            EXPECT_EQ(regs.reg(r.enable_reg), (start ^ 0x5a5a5a5a) & ~r.enable_bit) << r.source;
            d->chip->irq_mask_ack(d);
            EXPECT_EQ(regs.reg(r.enable_reg), (start ^ 0x5a5a5a5a) & ~r.enable_bit) << r.source;
            EXPECT_EQ(regs.reg(other), start) << r.source;
        }
    }
}

// The priority code goes into the priority's 3-bit field of the source's priority register;
// every other bit and register keeps its value.
TEST_F(qeic_driver, priority_code_lands_in_the_priorities_field)
{
    qeic_controller* qe_ic = board_controller();
    ASSERT_NE(qe_ic, nullptr);
    const u32 pri_regs[] = {CIPXCC, CIPYCC, CIPWCC, CIPZCC, CIPRTA, CIPRTB};
    struct {
        unsigned source;
        unsigned priority;
        u32 reg;
        u32 value;  // from all ones
    } cases[] = {
        {32, 4, CIPXCC, 0xffff8fff},  // code 0 into bits 12-14
        {2, 1, CIPWCC, 0x3fffffff},   // code 1 at 29
        {43, 2, CIPYCC, 0xefffffff},  // code 3 at 26
        {20, 3, CIPRTA, 0xfdffffff},  // code 3 at 23
        {36, 5, CIPXCC, 0xfffff9ff},  // code 4 at 9
        {27, 7, CIPRTB, 0xffffffd7},  // code 2 at 3
        {15, 8, CIPZCC, 0xfffffffe},  // code 6 at 0
    };
    for (const auto& c : cases) {
        for (u32 r : pri_regs)
            regs.set(r, 0xffffffff);
        unsigned virq = irq_create_mapping(qe_ic->domain, c.source);
        ASSERT_NE(virq, 0u);
        EXPECT_EQ(qe_ic_set_priority(virq, c.priority), 0) << c.source;
        for (u32 r : pri_regs)
            EXPECT_EQ(regs.reg(r), r == c.reg ? c.value : 0xffffffff) << c.source << " reg " << r;
    }
}

// One of the two highest priorities of a group goes to the high output (field value 2) or
// back (0) in the group's routing register; the rest of the register stays.
TEST_F(qeic_driver, high_priority_routing_per_group)
{
    qeic_controller* qe_ic = board_controller();
    ASSERT_NE(qe_ic, nullptr);
    struct {
        unsigned source;
        unsigned priority;
        bool high;
        u32 reg;
        u32 before;
        u32 after;
    } cases[] = {
        {25, 1, true, CRICR, 0x40000000, 0x80000000},  // bit 31 set, bit 30 cleared
        {25, 2, true, CRICR, 0x0, 0x20000000},
        {20, 1, true, CRICR, 0x0, 0x00800000},
        {32, 2, true, CICNR, 0x0, 0x00000020},
        {32, 1, true, CICNR, 0x0, 0x00000080},
        {40, 2, true, CICNR, 0x0, 0x00002000},
        {1, 2, true, CICNR, 0x0, 0x00200000},
        {10, 1, true, CICNR, 0x0, 0x80000000},
        {40, 2, false, CICNR, 0xffffffff, 0xffffcfff},
        {28, 1, false, CRICR, 0xffffffff, 0x3fffffff},
    };
    for (const auto& c : cases) {
        regs.set(CICNR, c.reg == CICNR ? c.before : 0x12345678);
        regs.set(CRICR, c.reg == CRICR ? c.before : 0x12345678);
        unsigned virq = irq_create_mapping(qe_ic->domain, c.source);
        ASSERT_NE(virq, 0u);
        EXPECT_EQ(qe_ic_set_high_priority(virq, c.priority, c.high), 0) << c.source;
        EXPECT_EQ(regs.reg(c.reg), c.after) << c.source << " " << c.priority;
        EXPECT_EQ(regs.reg(c.reg == CICNR ? CRICR : CICNR), 0x12345678u) << c.source;
    }
}

// Priorities out of range and interrupts of another controller are refused and change nothing.
TEST_F(qeic_driver, priority_refusals)
{
    qeic_controller* qe_ic = board_controller();
    ASSERT_NE(qe_ic, nullptr);
    unsigned virq = irq_create_mapping(qe_ic->domain, 32);
    ASSERT_NE(virq, 0u);
    host::rearm_library_warn_once();
    log_capture log;
    for (unsigned p : {0u, 9u})
        EXPECT_EQ(qe_ic_set_priority(virq, p), -EINVAL) << p;
    for (unsigned p : {0u, 3u})
        EXPECT_EQ(qe_ic_set_high_priority(virq, p, true), -EINVAL) << p;
    EXPECT_EQ(qe_ic_set_priority(qe_ic->low_irq, 1), -EINVAL);
    EXPECT_EQ(qe_ic_set_high_priority(qe_ic->low_irq, 1, true), -EINVAL);
    EXPECT_EQ(qe_ic_set_priority(nr_irqs + 5, 1), -EINVAL);
    for (u32 off = 0; off < BLOCK_SIZE; off += 4)
        EXPECT_EQ(regs.reg(off), 0u) << off;
    EXPECT_EQ(log.text(), "");
}

// A vector register names a source in its top six bits: 0 is none, a source without a
// mapping gives no interrupt, a mapped one gives its interrupt.
TEST_F(qeic_driver, vector_reads)
{
    qeic_controller* qe_ic = board_controller();
    ASSERT_NE(qe_ic, nullptr);
    unsigned two = irq_create_mapping(qe_ic->domain, 2);
    ASSERT_NE(two, 0u);
    regs.unwatch();  // the registers as the case writes them
    struct {
        u32 vector;
        unsigned expected;
    } cases[] = {
        {0x00000000, 0}, {0x08000000, two}, {0x0bffffff, two}, {0x80000000, 0}, {0xfc000000, 0}, {0x03ffffff, 0},
    };
    for (const auto& c : cases) {
        regs.set(CIVEC, c.vector);
        regs.set(CHIVEC, 0);
        EXPECT_EQ(qeic_read_low_vector(qe_ic), c.expected) << std::hex << c.vector;
        EXPECT_EQ(qeic_read_high_vector(qe_ic), 0u);
        regs.set(CHIVEC, c.vector);
        regs.set(CIVEC, 0);
        EXPECT_EQ(qeic_read_high_vector(qe_ic), c.expected) << std::hex << c.vector;
        EXPECT_EQ(qeic_read_low_vector(qe_ic), 0u);
    }
    regs.watch();
}

// The whole path: a driver requests its QEIC interrupt (unmasked), the parent's interrupt
// runs the output's chained handler, the pending source's handler runs with its source
// masked, is unmasked after it, and the parent's interrupt is ended every time, also when
// nothing was pending.
TEST_F(qeic_driver, parent_interrupts_reach_the_drivers_of_pending_sources)
{
    qeic_controller* qe_ic = board_controller();
    ASSERT_NE(qe_ic, nullptr);
    of_node* ucc = of_find_node_by_path("/ucc");
    of_node* timer = of_find_node_by_path("/timer");
    int ucc_irq = of_irq_get(ucc, 0);
    int timer_irq = of_irq_get(timer, 0);
    of_node_put(ucc);
    of_node_put(timer);
    ASSERT_GT(ucc_irq, 0);
    ASSERT_GT(timer_irq, 0);

    struct seen {
        int calls = 0;
        bool masked_inside = false;
        unsigned source;
        std::vector<unsigned>* pending;
    };
    static seen ucc_seen, timer_seen;
    ucc_seen = {0, false, 32, &regs.high_pending};
    timer_seen = {0, false, 2, &regs.low_pending};
    auto handler = [](int, void* data) -> irqreturn_t {
        auto* s = static_cast<seen*>(data);
        s->calls++;
        s->masked_inside = !model->enabled(s->source);
        s->pending->clear();  // the device's own acknowledge
        return IRQ_CLAIMED;
    };
    ASSERT_EQ(request_irq(unsigned(ucc_irq), handler, 0, "ucc", &ucc_seen), 0);
    ASSERT_EQ(request_irq(unsigned(timer_irq), handler, 0, "timer", &timer_seen), 0);
    EXPECT_TRUE(regs.enabled(32));
    EXPECT_TRUE(regs.enabled(2));

    regs.low_pending = {2};
    EXPECT_EQ(generic_handle_irq(qe_ic->low_irq), 0);
    EXPECT_EQ(timer_seen.calls, 1);
    EXPECT_TRUE(timer_seen.masked_inside);
    EXPECT_TRUE(regs.enabled(2));
    EXPECT_EQ(ucc_seen.calls, 0);
    EXPECT_EQ(parent_eois, 1);

    regs.high_pending = {32};
    EXPECT_EQ(generic_handle_irq(qe_ic->high_irq), 0);
    EXPECT_EQ(ucc_seen.calls, 1);
    EXPECT_TRUE(ucc_seen.masked_inside);
    EXPECT_EQ(timer_seen.calls, 1);
    EXPECT_EQ(parent_eois, 2);

    // Nothing pending, a source without a driver's mapping, a masked source: no handler runs,
    // and the parent still ends its interrupt.
    EXPECT_EQ(generic_handle_irq(qe_ic->low_irq), 0);
    regs.low_pending = {3};
    regs.set(CIMR, regs.reg(CIMR) | find_source(3)->enable_bit);
    EXPECT_EQ(generic_handle_irq(qe_ic->low_irq), 0);
    // A disabled interrupt's source is masked by the flow when it fires, its handler not run,
    // and unmasked again when the driver enables it.
    disable_irq(unsigned(timer_irq));
    regs.low_pending = {2};
    EXPECT_EQ(generic_handle_irq(qe_ic->low_irq), 0);
    EXPECT_EQ(timer_seen.calls, 1);
    EXPECT_FALSE(regs.enabled(2));
    EXPECT_EQ(parent_eois, 5);
    enable_irq(unsigned(timer_irq));
    EXPECT_TRUE(regs.enabled(2));
}

}  // namespace

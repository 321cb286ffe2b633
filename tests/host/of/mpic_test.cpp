// The MPIC driver against a simulated register block: what creation and programming write,
// the tree's specifiers mapped through its domain, acknowledge and end of interrupt, sense
// programming, protected sources and the mask confirmation.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/of_irq.h>
#include <varnu/radix-tree.h>
#include <varnu/slab.h>

#include "dt_fixture.h"

// The driver itself and its error-interrupt cascade, built here against the simulation below.
#include "../../../arch/powerpc/sysdev/fsl_mpic_err.cpp"
#include "../../../arch/powerpc/sysdev/mpic.cpp"

namespace {

using namespace varnu;
using dt_test::log_capture;

constexpr phys_addr_t MPIC_PHYS = 0xe0040000;
constexpr u32 GCR = MPIC_GREG_BASE + MPIC_GREG_GLOBAL_CONF_0;
constexpr u32 FRR0 = MPIC_GREG_BASE + MPIC_GREG_FEATURE_0;
constexpr u32 CPU0 = MPIC_CPU_BASE;

// 256 KiB of registers. Plain memory except where the controller acts by itself: the reset
// bit clears (at once, after a set number of reads, or never), the acknowledge register
// hands out the queued vectors (then the spurious one), end-of-interrupt writes are counted,
// and a "stuck" source ignores mask changes.
struct mpic_sim {
    std::vector<u32> regs = std::vector<u32>(0x40000 / 4);
    std::vector<u32> acks;
    std::vector<u32> ctpr_writes;
    int resets = 0;
    // GCR reads that still show the reset bit after it was set; -1: it never clears.
    long reset_busy_reads = 0;
    long gcr_reads = 0;
    int eois = 0;
    int stuck_source = -1;
    bool all_big_endian = true;
    u32& at(u32 off) { return regs.at(off / 4); }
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

u32 mpic_io_read(const volatile void* addr, bool big_endian)
{
    sim.all_big_endian &= big_endian;
    u32 off = sim.offset_of(addr);
    if (off == GCR) {
        // A driver that never gives up on a stuck reset would spin here for ever: fail the
        // case instead and let the driver go on.
        if (++sim.gcr_reads == 1000000) {
            ADD_FAILURE() << "still polling the reset bit";
            sim.at(GCR) &= ~MPIC_GREG_GCONF_RESET;
        }
        u32 v = sim.at(GCR);
        if ((v & MPIC_GREG_GCONF_RESET) && sim.reset_busy_reads > 0 && --sim.reset_busy_reads == 0)
            sim.at(GCR) &= ~MPIC_GREG_GCONF_RESET;
        return v;
    }
    if (off == CPU0 + MPIC_CPU_INTACK) {
        if (sim.acks.empty())
            return 2047;
        u32 v = sim.acks.front();
        sim.acks.erase(sim.acks.begin());
        return v;
    }
    return sim.at(off);
}

void mpic_io_write(volatile void* addr, u32 value, bool big_endian)
{
    sim.all_big_endian &= big_endian;
    u32 off = sim.offset_of(addr);
    if (off == GCR && (value & MPIC_GREG_GCONF_RESET)) {
        sim.resets++;
        if (sim.reset_busy_reads == 0)
            value &= ~MPIC_GREG_GCONF_RESET;
    }
    if (off == CPU0 + MPIC_CPU_EOI)
        sim.eois++;
    if (off == CPU0 + MPIC_CPU_CURRENT_TASK_PRI)
        sim.ctpr_writes.push_back(value);
    if (sim.stuck_source >= 0 && off == MPIC_IRQ_BASE + u32(sim.stuck_source) * 0x20)
        value = (value & ~MPIC_VECPRI_MASK) | (sim.at(off) & MPIC_VECPRI_MASK);
    sim.at(off) = value;
}

}  // namespace varnu

namespace {

u32 source_vecpri(unsigned s) { return sim.at(MPIC_IRQ_BASE + s * 0x20); }
u32 source_dest(unsigned s) { return sim.at(MPIC_IRQ_BASE + s * 0x20 + 0x10); }

struct mpic_driver : ::testing::Test {
    mpic* m = nullptr;
    void SetUp() override
    {
        radix_tree_cache_init();
        sim = mpic_sim();
        sim.at(FRR0) = (255u << 16) | 2;  // 256 sources, version 1.2
        sim.at(MPIC_BRR1) = 0x00400200;    // block revision 2.0
        local_irq_disable();                // as in the interrupt entry
    }
    void TearDown() override
    {
        local_irq_enable();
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
    void board(const std::vector<char>& blob, unsigned count = 256)
    {
        dt_test::make_live_tree(blob);
        m = mpic_create(nullptr, 0, MPIC_OPT_BIG_ENDIAN | MPIC_OPT_SINGLE_DEST_CPU, 0, count, " OpenPIC  ");
        ASSERT_NE(m, nullptr);
    }
    void board() { board(dt_test::compile_dts_file(dt_test::board_dts_path())); }
};

TEST_F(mpic_driver, board_controller_is_created_as_the_primary)
{
    log_capture log;
    board();
    EXPECT_EQ(m->flags, MPIC_OPT_BIG_ENDIAN | MPIC_OPT_SINGLE_DEST_CPU | MPIC_OPT_FSL | MPIC_OPT_LARGE_VECTORS);
    EXPECT_EQ(m->num_sources, 256u);
    EXPECT_EQ(m->isu_shift, 8u);
    EXPECT_EQ(m->isu_mask, 0xffu);
    EXPECT_EQ(m->spurious_vec, 2047u);
    EXPECT_EQ(m->ipi_vecs[0], 2043u);
    EXPECT_EQ(m->timer_vecs[0], 2035u);
    EXPECT_EQ(m->timer_vecs[7], 2042u);
    EXPECT_EQ(sim.resets, 1);
    EXPECT_EQ(mpic_main, m);
    EXPECT_EQ(mpic_list, m);
    EXPECT_EQ(irq_get_default_host(), m->irqhost);
    EXPECT_EQ(m->irqhost->linear_size, 2047u);  // the spurious vector has no entry
    EXPECT_TRUE(m->source_chip.flags & CHIPF_NO_SET_WAKE);
    EXPECT_STREQ(m->source_chip.name, " OpenPIC  ");
    EXPECT_EQ(log.count("mpic: Setting up MPIC \" OpenPIC  \" version 1.2 at e0040000, max 1 CPUs"), 1) << log.text();
    EXPECT_EQ(log.count("mpic: ISU size: 256, shift: 8, mask: ff"), 1);
    EXPECT_TRUE(sim.all_big_endian);
}

// The controller is found by its "device_type" only when that is a terminated string: an
// unterminated one (held in a block of exactly its length) is not read past, and not taken.
TEST_F(mpic_driver, only_a_terminated_device_type_names_the_controller)
{
    dt_test::make_live_tree(dt_test::compile_dts(R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    pic@e0040000 {
        reg = <0xe0040000 0x40000>;
        device_type = [6f 70 65 6e 2d 70 69 63];
    };
};
)"));
    of_node* pic = of_find_node_by_path("/pic@e0040000");
    ASSERT_NE(pic, nullptr);
    dt_test::isolate_property(pic, "device_type");
    EXPECT_EQ(mpic_create(nullptr, 0, MPIC_OPT_BIG_ENDIAN, 0, 256, " OpenPIC  "), nullptr);
    of_node_put(pic);
}

// A slow reset is waited for; one that never completes fails the creation with a report
// instead of stopping the boot in silence, and leaves no controller behind.
TEST_F(mpic_driver, reset_is_waited_for_but_not_for_ever)
{
    const std::vector<char> blob = dt_test::compile_dts_file(dt_test::board_dts_path());
    auto create = [] {
        return mpic_create(nullptr, 0, MPIC_OPT_BIG_ENDIAN | MPIC_OPT_SINGLE_DEST_CPU, 0, 256, " OpenPIC  ");
    };

    sim.reset_busy_reads = -1;
    dt_test::make_live_tree(blob);
    {
        log_capture log;
        EXPECT_EQ(create(), nullptr);
        EXPECT_EQ(log.count("mpic: reset of \" OpenPIC  \" did not complete: GCR still 0x80000000 after"), 1)
            << log.text();
    }
    EXPECT_EQ(sim.resets, 1);
    EXPECT_EQ(mpic_main, nullptr);
    EXPECT_EQ(mpic_list, nullptr);
    EXPECT_EQ(irq_get_default_host(), nullptr);
    dt_test::reset_live_tree();

    sim.at(GCR) = 0;
    sim.reset_busy_reads = 5000;
    dt_test::make_live_tree(blob);
    m = create();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(sim.reset_busy_reads, 0);
    EXPECT_EQ(sim.at(GCR) & MPIC_GREG_GCONF_RESET, 0u);
    EXPECT_EQ(mpic_main, m);
}

TEST_F(mpic_driver, programming_masks_and_routes_everything_with_delivery_held_off)
{
    board();
    log_capture log;
    mpic_program(m);
    EXPECT_EQ(log.count("mpic: Initializing for 256 sources"), 1);
    EXPECT_EQ(sim.ctpr_writes, (std::vector<u32>{0xf, 0}));
    for (unsigned s : {0u, 42u, 255u}) {
        EXPECT_EQ(source_vecpri(s), 0x80080000u | s) << s;
        EXPECT_EQ(source_dest(s), 1u) << s;
    }
    // Block revision 2.0: four timers; the second group is left alone.
    for (unsigned n = 0; n < 8; n++) {
        u32 off = MPIC_TIMER_BASE + (n / 4) * 0x1000 + (n % 4) * 0x40;
        EXPECT_EQ(sim.at(off + MPIC_TIMER_VECTOR_PRI), n < 4 ? 0x80090000u | (2035 + n) : 0u) << n;
        EXPECT_EQ(sim.at(off + MPIC_TIMER_DESTINATION), n < 4 ? 1u : 0u) << n;
    }
    for (unsigned n = 0; n < 4; n++)
        EXPECT_EQ(sim.at(MPIC_GREG_BASE + 0xa0 + n * 0x10), 0x800a0000u | (2043 + n)) << n;
    EXPECT_EQ(sim.at(MPIC_GREG_BASE + MPIC_GREG_SPURIOUS), 2047u);
    EXPECT_EQ(sim.at(GCR), MPIC_GREG_GCONF_8259_PTHROU_DIS);
    EXPECT_FALSE(m->flags & MPIC_OPT_BROKEN_IPI);
}

TEST_F(mpic_driver, second_timer_group_on_newer_blocks)
{
    sim.at(MPIC_BRR1) = 0x00400301;
    board();
    mpic_program(m);
    EXPECT_EQ(sim.at(MPIC_TIMER_BASE + 0x1000 + 3 * 0x40 + MPIC_TIMER_VECTOR_PRI), 0x80090000u | 2042);
}

TEST_F(mpic_driver, tree_interrupt_is_mapped_requested_acknowledged_and_ended)
{
    board();
    mpic_program(m);
    of_node* uart = of_find_node_by_path("/soc@e0000000/serial@4500");
    int irq = of_irq_get(uart, 0);
    ASSERT_EQ(irq, 42);  // the source number itself
    irq_data* d = irq_get_irq_data(42);
    EXPECT_EQ(irqd_get_trigger_type(d), IRQ_TYPE_LEVEL_HIGH);  // sense cell 2
    EXPECT_EQ(d->chip, &m->source_chip);

    static int handled;
    handled = 0;
    ASSERT_EQ(request_irq(42, [](int, void*) -> irqreturn_t {
        handled++;
        return IRQ_CLAIMED;
    }, 0, "uart", &handled), 0);
    // Level, active high, unmasked, vector and priority kept.
    EXPECT_EQ(source_vecpri(42), MPIC_VECPRI_SENSE_LEVEL | MPIC_VECPRI_POLARITY_POSITIVE | 0x00080000u | 42);

    sim.acks = {42};
    unsigned pending = mpic_fetch_irq();
    EXPECT_EQ(pending, 42u);
    EXPECT_EQ(generic_handle_irq(pending), 0);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(sim.eois, 1);

    // A spurious acknowledge is no interrupt and, on this controller, needs no EOI.
    EXPECT_EQ(mpic_fetch_irq(), 0u);
    EXPECT_EQ(sim.eois, 1);
    // A source nobody mapped is no interrupt either.
    sim.acks = {7};
    EXPECT_EQ(mpic_fetch_irq(), 0u);

    (void)free_irq(42, &handled);
    EXPECT_TRUE(source_vecpri(42) & MPIC_VECPRI_MASK);
}

TEST_F(mpic_driver, sense_without_a_type_is_read_from_the_hardware)
{
    board();
    mpic_program(m);
    sim.at(MPIC_IRQ_BASE + 9 * 0x20) |= MPIC_VECPRI_POLARITY_POSITIVE;  // firmware: rising edge
    unsigned virq = irq_create_mapping(m->irqhost, 9);
    ASSERT_NE(virq, 0u);
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(virq)), IRQ_TYPE_EDGE_RISING);
    struct {
        u32 type;
        u32 bits;
    } cases[] = {
        {IRQ_TYPE_EDGE_RISING, MPIC_VECPRI_POLARITY_POSITIVE},
        {IRQ_TYPE_EDGE_FALLING, 0},
        {IRQ_TYPE_EDGE_BOTH, 0},
        {IRQ_TYPE_LEVEL_HIGH, MPIC_VECPRI_SENSE_LEVEL | MPIC_VECPRI_POLARITY_POSITIVE},
        {IRQ_TYPE_LEVEL_LOW, MPIC_VECPRI_SENSE_LEVEL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(irq_set_irq_type(virq, c.type), 0) << c.type;
        EXPECT_EQ(source_vecpri(9) & (MPIC_VECPRI_SENSE_LEVEL | MPIC_VECPRI_POLARITY_POSITIVE), c.bits) << c.type;
        EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(virq)), c.type) << c.type;
    }
}

TEST_F(mpic_driver, specifiers_and_hardware_numbers_the_domain_refuses_or_translates)
{
    board();
    mpic_program(m);
    struct {
        const char* what;
        std::vector<u32> cells;
        int rc;
        unsigned long hw;
        u32 type;
    } cases[] = {
        {"one cell", {5}, 0, 5, IRQ_TYPE_NONE},
        {"sense 0", {5, 0}, 0, 5, IRQ_TYPE_EDGE_RISING},
        {"sense 1", {5, 1}, 0, 5, IRQ_TYPE_LEVEL_LOW},
        {"sense 3", {5, 3}, 0, 5, IRQ_TYPE_EDGE_FALLING},
        {"three cells", {5, 2, 3}, 0, 5, IRQ_TYPE_LEVEL_HIGH},
        {"ordinary kind", {6, 2, 0, 0}, 0, 6, IRQ_TYPE_LEVEL_HIGH},
        {"timer kind", {2, 0, 3, 0}, 0, 2037, IRQ_TYPE_EDGE_RISING},
        {"timer 8", {8, 0, 3, 0}, -EINVAL, 0, 0},
        {"ipi kind", {1, 0, 2, 0}, 0, 2044, IRQ_TYPE_EDGE_RISING},
        {"ipi 4", {4, 0, 2, 0}, -EINVAL, 0, 0},
        {"error kind without the cascade", {16, 2, 1, 3}, 0, 16, IRQ_TYPE_LEVEL_HIGH},
        {"unknown kind", {1, 0, 7, 0}, -EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        unsigned long hw = 0;
        u32 type = 0;
        EXPECT_EQ(m->irqhost->ops->xlate(m->irqhost, m->node, c.cells.data(), unsigned(c.cells.size()), &hw, &type),
                  c.rc)
            << c.what;
        if (c.rc)
            continue;
        EXPECT_EQ(hw, c.hw) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
    }
    log_capture log;
    EXPECT_EQ(irq_create_mapping(m->irqhost, 2047), 0u);  // the spurious vector
    EXPECT_EQ(irq_create_mapping(m->irqhost, 256), 0u);
    EXPECT_TRUE(log.count("mpic: Mapping of source 0x100 failed, source out of range !") > 0);
    // A timer vector maps onto the timer chip.
    unsigned t = irq_create_mapping(m->irqhost, 2035);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(irq_get_irq_data(t)->chip, &m->timer_chip);
}

const char* const small_pic = R"(
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    soc@e0000000 {
        #address-cells = <1>;
        #size-cells = <1>;
        ranges = <0x0 0xe0000000 0x100000>;
        pic@40000 {
            compatible = "fsl,mpic";
            device_type = "open-pic";
            reg = <0x40000 0x40000>;
            interrupt-controller;
            #interrupt-cells = <2>;
            last-interrupt-source = <63>;
            protected-sources = <5 3000>;
        };
    };
};)";

TEST_F(mpic_driver, protected_sources_are_left_alone_and_refused)
{
    log_capture log;
    board(dt_test::compile_dts(small_pic), 0);
    EXPECT_EQ(m->num_sources, 64u);
    EXPECT_EQ(m->isu_shift, 6u);
    EXPECT_EQ(m->isu_mask, 0x3fu);
    EXPECT_TRUE(log.count("mpic: ISU size: 64, shift: 6, mask: 3f") > 0);
    mpic_program(m);
    EXPECT_EQ(source_vecpri(5), 0u);  // firmware's, untouched
    EXPECT_EQ(source_vecpri(6), 0x80080006u);
    EXPECT_EQ(irq_create_mapping(m->irqhost, 5), 0u);
    EXPECT_TRUE(log.count("mpic: Mapping of source 0x5 failed, source protected by firmware !") > 0);
    // Acknowledging it ends it at once.
    sim.acks = {5};
    EXPECT_EQ(mpic_fetch_irq(), 0u);
    EXPECT_EQ(sim.eois, 1);
    EXPECT_TRUE(log.count(" OpenPIC  : Got protected source 5 !") > 0);
}

TEST_F(mpic_driver, mask_that_never_takes_reports_a_timeout)
{
    board();
    mpic_program(m);
    unsigned virq = irq_create_mapping(m->irqhost, 12);
    ASSERT_NE(virq, 0u);
    sim.stuck_source = 12;
    log_capture log;
    irq_data* d = irq_get_irq_data(virq);
    d->chip->irq_unmask(d);
    EXPECT_TRUE(log.count("mpic_unmask_irq: timeout on hwirq 12") > 0);
    EXPECT_TRUE(source_vecpri(12) & MPIC_VECPRI_MASK);
}

// MPIC 4.1 and later: 32 error vectors below the timers, source 16 taken by the cascade with
// every error source masked, and the error kind of a specifier translated onto them.
constexpr u32 EISR = MPIC_ERR_BASE + 0x00;
constexpr u32 EIMR = MPIC_ERR_BASE + 0x10;

TEST_F(mpic_driver, error_cascade_on_newer_blocks)
{
    sim.at(MPIC_BRR1) = 0x00400401;
    board();
    EXPECT_TRUE(m->flags & MPIC_OPT_FSL_HAS_EIMR);
    EXPECT_EQ(m->err_int_vecs[0], 2003u);
    EXPECT_EQ(m->err_int_vecs[31], 2034u);
    EXPECT_STREQ(m->error_chip.name, " OpenPIC  ");
    mpic_program(m);
    EXPECT_EQ(sim.at(EIMR), 0xffffffffu);
    irq_desc* src16 = irq_to_desc(irq_find_mapping(m->irqhost, 16));
    ASSERT_NE(src16, nullptr);
    ASSERT_NE(src16->action, nullptr);
    EXPECT_STREQ(src16->action->name, "mpic-error-int");

    const u32 spec[] = {16, 2, 1, 5};
    unsigned long hw = 0;
    u32 type = 0;
    EXPECT_EQ(m->irqhost->ops->xlate(m->irqhost, m->node, spec, 4, &hw, &type), 0);
    EXPECT_EQ(hw, 2008u);
    const u32 beyond[] = {16, 2, 1, 32};
    EXPECT_EQ(m->irqhost->ops->xlate(m->irqhost, m->node, beyond, 4, &hw, &type), -EINVAL);

    unsigned virq = irq_create_mapping(m->irqhost, 2008);
    ASSERT_NE(virq, 0u);
    EXPECT_EQ(irq_get_irq_data(virq)->chip, &m->error_chip);
    static int handled;
    handled = 0;
    ASSERT_EQ(request_irq(virq, [](int, void*) -> irqreturn_t {
        handled++;
        return IRQ_CLAIMED;
    }, 0, "ecc", &handled), 0);
    EXPECT_EQ(sim.at(EIMR), ~(0x80000000u >> 5)) << "requesting unmasks only error source 5";

    // Source 6 is requested too, then masked at the chip, as the flow does while a handler
    // is under way: pending there, it is not dispatched.
    unsigned virq6 = irq_create_mapping(m->irqhost, 2009);
    ASSERT_NE(virq6, 0u);
    static int handled6;
    handled6 = 0;
    ASSERT_EQ(request_irq(virq6, [](int, void*) -> irqreturn_t {
        handled6++;
        return IRQ_CLAIMED;
    }, 0, "pcie", &handled6), 0);
    m->error_chip.irq_mask(irq_get_irq_data(virq6));
    const u32 open5 = ~(0x80000000u >> 5);

    struct {
        const char* what;
        u32 eisr;
        irqreturn_t want;
        int handled;
        u32 eimr_after;  // source 5 open, unless an unclaimed source was closed
    } cases[] = {
        {"only masked sources pending", 0x80000000u >> 7, IRQ_UNCLAIMED, 0, open5},
        {"the requested source", 0x80000000u >> 5, IRQ_CLAIMED, 1, open5},
        {"the requested one and a masked unmapped one", (0x80000000u >> 5) | 1u, IRQ_CLAIMED, 1, open5},
        {"the requested one and a masked requested one", (0x80000000u >> 5) | (0x80000000u >> 6), IRQ_CLAIMED, 1,
         open5},
    };
    for (const auto& c : cases) {
        handled = handled6 = 0;
        sim.at(EISR) = c.eisr;
        log_capture quiet;
        EXPECT_EQ(mpic_err_cascade_handler(int(irq_find_mapping(m->irqhost, 16)), m), c.want) << c.what;
        EXPECT_EQ(handled, c.handled) << c.what;
        EXPECT_EQ(handled6, 0) << c.what << ": a masked source was dispatched";
        EXPECT_EQ(sim.at(EIMR), c.eimr_after) << c.what;
        EXPECT_EQ(quiet.count("WARNING"), 0) << c.what << ": " << quiet.text();
    }
    (void)free_irq(virq6, &handled6);

    // An open source that nobody mapped is reported once and closed.
    log_capture log;
    sim.at(EIMR) &= ~(0x80000000u >> 9);
    sim.at(EISR) = 0x80000000u >> 9;
    EXPECT_EQ(mpic_err_cascade_handler(0, m), IRQ_CLAIMED);
    EXPECT_TRUE(sim.at(EIMR) & (0x80000000u >> 9));
    EXPECT_EQ(log.count("WARNING"), 1) << log.text();
    EXPECT_EQ(mpic_err_cascade_handler(0, m), IRQ_UNCLAIMED) << "closed: not dispatched again";

    (void)free_irq(virq, &handled);
    EXPECT_TRUE(sim.at(EIMR) & (0x80000000u >> 5)) << "freeing masks it again";
}

// The machine-check acknowledge register names the source as the ordinary one does; detaching
// this CPU takes it out of every destination and holds delivery off.
TEST_F(mpic_driver, machine_check_acknowledge_and_cpu_detach)
{
    board();
    mpic_program(m);
    unsigned v = irq_create_mapping(m->irqhost, 42);
    ASSERT_NE(v, 0u);
    sim.at(CPU0 + MPIC_CPU_MCACK) = 42;
    EXPECT_EQ(mpic_fetch_mcirq(), v);
    int eois = sim.eois;
    mpic_cpu_detach();
    for (unsigned s : {0u, 42u, 255u})
        EXPECT_EQ(source_dest(s), 0u) << s;
    EXPECT_EQ(sim.ctpr_writes.back(), 0xfu);
    EXPECT_EQ(sim.eois, eois + 1);
}

// A cascaded controller's source reaches its own handler through the parent interrupt, which
// is ended after it.
TEST_F(mpic_driver, cascaded_controller_dispatches_through_its_parent)
{
    board();
    mpic_program(m);
    mpic* child = mpic_create(m->node, MPIC_PHYS, MPIC_OPT_SECONDARY | MPIC_OPT_BIG_ENDIAN, 0, 256, "cascade");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(mpic_main, m) << "a secondary is never the main controller";
    unsigned parent = irq_create_mapping(m->irqhost, 40);
    ASSERT_NE(parent, 0u);
    irq_set_chained_handler_and_data(parent, mpic_cascade_handler, child);
    unsigned inner = irq_create_mapping(child->irqhost, 42);
    ASSERT_NE(inner, 0u);
    static int handled;
    handled = 0;
    ASSERT_EQ(request_irq(inner, [](int, void*) -> irqreturn_t {
        handled++;
        return IRQ_CLAIMED;
    }, 0, "behind", &handled), 0);
    int eois = sim.eois;
    sim.acks = {42};
    EXPECT_EQ(generic_handle_irq(parent), 0);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(sim.eois, eois + 2) << "the inner source's end, then the parent's";

    (void)free_irq(inner, &handled);
    irq_dispose_mapping(inner);
    irq_set_chained_handler_and_data(parent, nullptr, nullptr);
    irq_domain_remove(child->irqhost);
    kfree(child);
}

}  // namespace

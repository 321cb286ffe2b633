// The QE interrupt controller's output handler chained onto a real MPIC interrupt of the
// running board. The board has no engine, so the controller's registers are a block of
// memory the case writes (the accessors' big-endian reads and barriers are the real ones),
// its domain is mapped through the QEIC's own map operation, and the MPIC line is run by
// hand: the handler must find the pending source, run its driver's handler with the source
// masked, unmask it, and end the interrupt at the MPIC.
#include <asm/io.h>
#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/irqflags.h>
#include <varnu/qe/qe_ic.h>
#include <varnu/slab.h>

#include "../../../arch/powerpc/sysdev/mpic.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

constexpr u32 CIVEC = 0x04;
constexpr u32 CIMR = 0x20;
constexpr u32 SOURCE2_BIT = 0x00004000;  // source 2's enable bit in CIMR

struct seen {
    qeic_controller* qe_ic;
    int calls;
    bool masked_inside;
};

irqreturn_t source2_handler(int, void* data)
{
    auto* s = static_cast<seen*>(data);
    s->calls++;
    s->masked_inside = !(ioread32be(static_cast<u8*>(s->qe_ic->regs) + CIMR) & SOURCE2_BIT);
    // The device's acknowledge: the source stops pending.
    iowrite32be(0, static_cast<u8*>(s->qe_ic->regs) + CIVEC);
    return IRQ_CLAIMED;
}

// An MPIC source no device of the board uses, mapped for the case.
unsigned spare_mpic_irq(unsigned* source)
{
    for (unsigned s = 250; s >= 100; s--) {
        if (irq_find_mapping(mpic_main->irqhost, s))
            continue;
        unsigned virq = irq_create_mapping(mpic_main->irqhost, s);
        if (virq) {
            *source = s;
            return virq;
        }
    }
    return 0;
}

void output_handler_on_an_mpic_line_reaches_the_pending_source()
{
    KTEST_EXPECT(mpic_main != nullptr);
    if (!mpic_main)
        return;
    unsigned mpic_source = 0;
    unsigned parent = spare_mpic_irq(&mpic_source);
    KTEST_EXPECT(parent != 0);
    if (!parent)
        return;

    qeic_controller qe_ic{};
    qe_ic.regs = kzalloc(0x80, GFP_KERNEL);
    qe_ic.chip.name = "QEIC";
    qe_ic.chip.irq_mask = qeic_mask;
    qe_ic.chip.irq_mask_ack = qeic_mask;
    qe_ic.chip.irq_unmask = qeic_unmask;
    qe_ic.low_irq = parent;
    // The QEIC's map and translation; no tree node, so a name of its own that no lookup asks for.
    static const domain_ops ops = {.map = qe_ic_host_map, .xlate = irq_domain_xlate_onetwocell};
    fwnode* name = irq_domain_alloc_named_fwnode("ktest-qeic");
    qe_ic.domain = __irq_domain_add(name, QEIC_DOMAIN_SIZE, QEIC_DOMAIN_SIZE, 0, &ops, &qe_ic);
    KTEST_EXPECT(qe_ic.regs != nullptr && qe_ic.domain != nullptr);
    if (!qe_ic.regs || !qe_ic.domain) {
        kfree(qe_ic.regs);
        irq_domain_free_fwnode(name);
        irq_dispose_mapping(parent);
        return;
    }
    irq_set_chained_handler_and_data(parent, qeic_low_output_handler, &qe_ic);
    KTEST_EXPECT(irq_to_desc(parent)->handle_irq == &qeic_low_output_handler);

    unsigned child = irq_create_mapping(qe_ic.domain, 2);
    KTEST_EXPECT(child != 0 && irq_get_chip(child) == &qe_ic.chip);
    static seen s;
    s = {&qe_ic, 0, false};
    KTEST_EXPECT(child && request_irq(child, source2_handler, 0, "ktest-qeic", &s) == 0);
    KTEST_EXPECT(ioread32be(static_cast<u8*>(qe_ic.regs) + CIMR) == SOURCE2_BIT);

    {
        irq_save_guard irq;  // as the external-interrupt entry runs it
        iowrite32be(2u << 26, static_cast<u8*>(qe_ic.regs) + CIVEC);
        KTEST_EXPECT(generic_handle_irq(parent) == 0);
        KTEST_EXPECT(s.calls == 1);
        KTEST_EXPECT(s.masked_inside);
        KTEST_EXPECT(ioread32be(static_cast<u8*>(qe_ic.regs) + CIMR) == SOURCE2_BIT);
        // Nothing pending: no handler runs, and the MPIC's interrupt is still ended.
        KTEST_EXPECT(generic_handle_irq(parent) == 0);
        KTEST_EXPECT(s.calls == 1);
    }

    (void)free_irq(child, &s);
    KTEST_EXPECT(ioread32be(static_cast<u8*>(qe_ic.regs) + CIMR) == 0);
    irq_dispose_mapping(child);
    irq_domain_remove(qe_ic.domain);
    irq_domain_free_fwnode(name);
    irq_set_chained_handler_and_data(parent, nullptr, nullptr);
    irq_dispose_mapping(parent);
    kfree(qe_ic.regs);
}

}  // namespace

extern const test_case qeic_cases[] = {
    {"output_handler_on_an_mpic_line_reaches_the_pending_source",
     output_handler_on_an_mpic_line_reaches_the_pending_source},
};
extern const unsigned qeic_case_count = sizeof(qeic_cases) / sizeof(qeic_cases[0]);

}  // namespace varnu::ktest

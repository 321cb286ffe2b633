// Descriptors: the preallocated numbers, allocation at a hint or an exact number, growth of
// nr_irqs, freeing, the walk over allocated numbers and running a number's flow handler.
#include "irq_fixture.h"

#include <cstdio>
#include <string>

#include <host_sysfs.h>
#include <varnu/errno.h>
#include <varnu/ksysfs.h>

namespace {

using namespace varnu;
using irq_test::IrqTest;

using irq_descs = IrqTest;

TEST_F(irq_descs, preallocated_lines_start_disabled_on_no_chip)
{
    for (unsigned i = 0; i < 16; i++) {
        irq_desc* d = irq_to_desc(i);
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(d->irq_data.irq, i);
        EXPECT_EQ(d->irq_data.chip, &none_chip);
        EXPECT_EQ(d->handle_irq, handle_bad_irq);
        EXPECT_EQ(d->depth, 1u);
        EXPECT_EQ(d->state_use_accessors, IRQST_DISABLED | IRQST_MASKED);
        EXPECT_TRUE(d->status_use_accessors & IRQ_NOREQUEST);
    }
    EXPECT_GE(nr_irqs, NR_IRQS);
}

TEST_F(irq_descs, allocation_at_a_hint_or_exactly)
{
    // The fixture holds the first free number at or above 100.
    int next = irq_alloc_descs(-1, 100, 3, 0);
    ASSERT_GT(next, int(irq));
    EXPECT_NE(irq_to_desc(unsigned(next) + 2), nullptr);
    EXPECT_EQ(irq_alloc_descs(int(irq), irq, 1, 0), -EEXIST);  // taken
    EXPECT_EQ(irq_alloc_descs(50, 60, 1, 0), -EINVAL);          // below the hint
    EXPECT_EQ(irq_alloc_descs(-1, 100, 0, 0), -EINVAL);
    EXPECT_EQ(irq_get_next_irq(irq + 1), unsigned(next));
    irq_free_descs(unsigned(next), 3);
    EXPECT_EQ(irq_to_desc(unsigned(next)), nullptr);
    EXPECT_EQ(irq_alloc_descs(next, unsigned(next), 1, 0), next);  // the number is free again
    irq_free_desc(unsigned(next));
}

TEST_F(irq_descs, numbers_beyond_nr_irqs_grow_it_up_to_the_bitmap)
{
    unsigned before = nr_irqs;
    int far = irq_alloc_descs(-1, before + 10, 2, 0);
    ASSERT_EQ(far, int(before + 10));
    EXPECT_EQ(nr_irqs, before + 12);
    irq_free_descs(unsigned(far), 2);
    EXPECT_EQ(irq_alloc_descs(-1, IRQ_BITMAP_BITS - 1, 2, 0), -ENOMEM);
    EXPECT_LE(nr_irqs, IRQ_BITMAP_BITS);
}

// Numbers below NR_IRQS are looked up in a table beside the tree, the rest in the tree: a
// line on either side of the edge is found while it exists and not after its free.
TEST_F(irq_descs, lines_on_both_sides_of_the_lookup_table_edge)
{
    for (unsigned n : {NR_IRQS - 1, NR_IRQS}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(irq_to_desc(n), nullptr);
        ASSERT_EQ(irq_alloc_descs(int(n), n, 1, 0), int(n));
        irq_desc* d = irq_to_desc(n);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->irq_data.irq, n);
        EXPECT_EQ(irq_get_irq_data(n), &d->irq_data);
        irq_free_desc(n);
        EXPECT_EQ(irq_to_desc(n), nullptr);
        EXPECT_EQ(generic_handle_irq(n), -EINVAL);
    }
}

TEST_F(irq_descs, generic_handle_irq_runs_the_flow_handler_or_refuses)
{
    static int runs;
    runs = 0;
    line([](irq_desc*) { runs++; });
    EXPECT_EQ(generic_handle_irq(irq), 0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(generic_handle_irq(IRQ_BITMAP_BITS + 5), -EINVAL);
}

TEST_F(irq_descs, bad_interrupt_is_counted_and_reported)
{
    irq_test::log_capture log;
    EXPECT_EQ(generic_handle_irq(irq), 0);  // nothing set up: handle_bad_irq
    EXPECT_EQ(kstat_irqs(irq), 1u);
    char want[64];
    snprintf(want, sizeof(want), "unexpected IRQ trap at vector %02x", irq);  // the number in hex
    EXPECT_TRUE(log.has(want)) << log.text();
    EXPECT_TRUE(log.has("IRQ_NOREQUEST set"));
}

TEST_F(irq_descs, setters_refuse_numbers_without_descriptor)
{
    unsigned none = IRQ_BITMAP_BITS + 1;
    int v;
    EXPECT_EQ(irq_set_chip(none, &chip), -EINVAL);
    EXPECT_EQ(irq_set_chip_data(none, &v), -EINVAL);
    EXPECT_EQ(irq_set_handler_data(none, &v), -EINVAL);
    EXPECT_EQ(irq_set_irq_type(none, IRQ_TYPE_LEVEL_HIGH), -EINVAL);
    EXPECT_EQ(irq_get_irq_data(none), nullptr);
    EXPECT_EQ(irq_set_chip_data(irq, &v), 0);
    EXPECT_EQ(irq_get_chip_data(irq), &v);
    EXPECT_EQ(irq_set_chip(irq, nullptr), 0);
    EXPECT_EQ(irq_get_chip(irq), &none_chip);
}

TEST_F(irq_descs, modify_status_mirrors_settings_into_the_state)
{
    irq_modify_status(irq, 0, IRQ_LEVEL | IRQ_NOBALANCE | IRQ_TYPE_EDGE_FALLING | 0x100000 /* not modifiable */);
    irq_desc* d = desc();
    EXPECT_TRUE(d->state_use_accessors & IRQST_LEVEL);
    EXPECT_TRUE(d->state_use_accessors & IRQST_NOBALANCE);
    EXPECT_EQ(irqd_get_trigger_type(&d->irq_data), IRQ_TYPE_EDGE_FALLING);
    EXPECT_FALSE(d->status_use_accessors & 0x100000);
    // A status without a trigger keeps the programmed one.
    irq_modify_status(irq, IRQ_TYPE_SENSE_MASK | IRQ_LEVEL, 0);
    EXPECT_EQ(irqd_get_trigger_type(&d->irq_data), IRQ_TYPE_EDGE_FALLING);
    EXPECT_FALSE(d->state_use_accessors & IRQST_LEVEL);
}

irqreturn_t claim(int, void*) { return IRQ_CLAIMED; }

// /sys/kernel/irq: every line made before the directory and every one made after has its
// number's directory with the descriptor's state, and a freed line's directory goes.
TEST_F(irq_descs, sysfs_directories_show_each_lines_state)
{
    host_sysfs_setup();
    if (!kernel_kobj)
        ASSERT_EQ(kernel_sysfs_init(), 0);
    static bool started;
    if (!started) {
        ASSERT_EQ(irq_sysfs_init(), 0);
        started = true;
    }
    auto text = [](unsigned n, const char* file) {
        std::string path = "kernel/irq/" + std::to_string(n) + "/" + file;
        kernfs_node* kn = sysfs_lookup(nullptr, path.c_str());
        if (!kn)
            return std::string("(none)");
        static char buf[PAGE_SIZE_SYSFS] __attribute__((aligned(4096)));
        varnu::ssize_t len = sysfs_read(kn, buf);
        return len < 0 ? std::string("(error)") : std::string(buf, size_t(len));
    };
    EXPECT_EQ(text(0, "chip_name"), "none\n") << "a preallocated line, added by the start-up step";
    EXPECT_EQ(text(0, "actions"), "");

    line(handle_level_irq);
    desc()->state_use_accessors |= IRQST_LEVEL;
    ASSERT_EQ(request_irq(irq, claim, IRQA_SHARED, "eth0", this), 0);
    ASSERT_EQ(request_irq(irq, claim, IRQA_SHARED, "eth1", &chip), 0);
    ASSERT_EQ(generic_handle_irq(irq), 0);
    EXPECT_EQ(text(irq, "per_cpu_count"), "1\n");
    EXPECT_EQ(text(irq, "chip_name"), "rec\n");
    EXPECT_EQ(text(irq, "hwirq"), "") << "no domain";
    EXPECT_EQ(text(irq, "type"), "level\n");
    EXPECT_EQ(text(irq, "wakeup"), "disabled\n");
    EXPECT_EQ(text(irq, "name"), "test\n");
    EXPECT_EQ(text(irq, "actions"), "eth0,eth1\n");

    unsigned gone = irq;
    (void)free_irq(irq, &chip);
    (void)free_irq(irq, this);
    irq_free_desc(irq);
    EXPECT_EQ(text(gone, "type"), "(none)");
    irq = unsigned(irq_alloc_descs(-1, 100, 1, 0));  // for the fixture's tear-down
}

}  // namespace

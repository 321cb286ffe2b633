// Interrupt domains without a device tree: linear and tree reverse maps, mapping creation,
// lookup and disposal, associations that fail, the default domain, specifier mapping with
// its trigger rules, and firmware identifiers.
#include "irq_fixture.h"

#include <varnu/errno.h>
#include <varnu/irqdomain.h>

namespace {

using namespace varnu;
using irq_test::log_capture;

// The domain callbacks are static functions, so their counters and the result to return are static
// too, and SetUp resets them. The domain member owns what tear-down removes: a test that removes
// its domain must clear or replace the pointer, and a second domain is the test's own to remove.
struct irq_domains : irq_test::IrqTest {
    static inline int maps, unmaps;
    static inline int map_result;
    static int map(irq_domain* d, unsigned virq, unsigned long hw)
    {
        maps++;
        // A non-zero result fails the mapping after it has been counted but before a chip is
        // installed, which lets a test play a controller that rejects a hardware number.
        if (map_result)
            return map_result;
        irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
        return 0;
    }
    static void unmap(irq_domain*, unsigned) { unmaps++; }
    // Static storage matters because domains are handed the address of this table. The translation
    // needs two cells, hardware number and trigger, which is why make_spec defaults to two.
    static constexpr domain_ops ops = {nullptr, nullptr, map, unmap, irq_domain_xlate_twocell};

    fwnode* fw = nullptr;
    irq_domain* domain = nullptr;

    void SetUp() override
    {
        IrqTest::SetUp();
        maps = unmaps = map_result = 0;
        fw = irq_domain_alloc_named_fwnode("testpic");
        ASSERT_NE(fw, nullptr);
    }
    void TearDown() override
    {
        // Mappings go before the domain, the domain before the firmware handle it was created
        // with, and the base fixture's line last.
        if (domain) {
            // Each step looks for the next allocated number above i, so disposing of i inside the
            // loop, which frees its descriptor, doesn't disturb the walk. Numbers that don't
            // belong to this domain give null and are left alone.
            for (unsigned i = irq_get_next_irq(0); i < nr_irqs; i = irq_get_next_irq(i + 1))
                if (irq_domain_get_irq_data(domain, i))
                    irq_dispose_mapping(i);
            irq_domain_remove(domain);
        }
        irq_domain_free_fwnode(fw);
        IrqTest::TearDown();
    }
    // Both cells are filled whatever the count, so a spec with cells = 1 differs only in
    // cell_count and tests the length check itself.
    irq_spec make_spec(u32 hw, u32 type, u32 cells = 2)
    {
        irq_spec s = {};
        s.fwnode = fw;
        s.cell_count = cells;
        s.cells[0] = hw;
        s.cells[1] = type;
        return s;
    }
};

TEST_F(irq_domains, linear_and_tree_entries_are_found_again_and_disposed)
{
    // Four linear entries, hardware numbers up to 1000 in the tree.
    domain = __irq_domain_add(fw, 4, 1000, 0, &ops, nullptr);
    ASSERT_NE(domain, nullptr);
    EXPECT_STREQ(domain->name, "testpic");
    // With four linear entries, 2 lands in linear_map, while 700 is past them but below the limit
    // of 1000 and goes to the tree.
    for (unsigned long hw : {2ul, 700ul}) {
        unsigned virq = irq_create_mapping(domain, hw);
        ASSERT_NE(virq, 0u) << hw;
        EXPECT_EQ(irq_find_mapping(domain, hw), virq) << hw;
        EXPECT_EQ(irq_create_mapping(domain, hw), virq) << hw;  // the existing mapping
        irq_data* d = irq_get_irq_data(virq);
        EXPECT_EQ(d->domain, domain);
        EXPECT_EQ(d->hwirq, hw);
        EXPECT_FALSE(irq_to_desc(virq)->status_use_accessors & IRQ_NOREQUEST);  // requestable now
    }
    EXPECT_EQ(domain->mapcount, 2u);
    // Two calls for four creations: asking again for a mapped hardware number returns the old line
    // without calling map.
    EXPECT_EQ(maps, 2);
    EXPECT_NE(domain->linear_map[2], 0u);
    EXPECT_FALSE(radix_tree_empty(&domain->revmap_tree));

    // Taken before disposal, since afterwards the lookup gives 0 and the descriptor check below
    // would have no number to use.
    unsigned tree_virq = irq_find_mapping(domain, 700);
    irq_dispose_mapping(tree_virq);
    EXPECT_EQ(irq_find_mapping(domain, 700), 0u);
    EXPECT_EQ(irq_to_desc(tree_virq), nullptr);
    EXPECT_TRUE(radix_tree_empty(&domain->revmap_tree));
    irq_dispose_mapping(irq_find_mapping(domain, 2));
    EXPECT_EQ(domain->linear_map[2], 0u);
    EXPECT_EQ(domain->mapcount, 0u);
    EXPECT_EQ(unmaps, 2);
    irq_dispose_mapping(0);  // ignored
}

TEST_F(irq_domains, new_mappings_prefer_the_hardware_number)
{
    domain = __irq_domain_add(fw, 0, ~0ul, 0, &ops, nullptr);  // all in the tree
    EXPECT_EQ(irq_create_mapping(domain, 200), 200u);
    // The same number modulo nr_irqs is taken: the next free one above it.
    unsigned again = irq_create_mapping(domain, 200 + nr_irqs);
    // The hint is the hardware number modulo nr_irqs, so 200 + nr_irqs also asks for 200. The
    // lookup on the next line repeats the sum and relies on nr_irqs not having changed in between.
    EXPECT_GT(again, 200u);
    EXPECT_EQ(irq_find_mapping(domain, 200 + nr_irqs), again);
    // Hardware 0 never gets number 0, which means "no interrupt".
    EXPECT_GT(irq_create_mapping(domain, 0), 0u);
}

TEST_F(irq_domains, failed_associations_leave_nothing_behind)
{
    domain = __irq_domain_add(fw, 8, 8, 0, &ops, nullptr);
    log_capture log;
    // The limit is exclusive: with 8, the hardware numbers 0 to 7 are valid and 8 is the first
    // refused.
    EXPECT_EQ(irq_create_mapping(domain, 8), 0u);  // at hw_limit
    EXPECT_TRUE(log.has("error: hwirq 0x8 is too large for testpic"));

    map_result = -ENODEV;
    EXPECT_EQ(irq_create_mapping(domain, 3), 0u);
    EXPECT_TRUE(log.has("irq: testpic didn't like hwirq-0x3 to VIRQ"));
    // Refused silently.
    map_result = -EPERM;
    // A second capture is needed because the first already holds the "didn't like" message from
    // the -ENODEV case.
    log_capture quiet;
    EXPECT_EQ(irq_create_mapping(domain, 4), 0u);
    EXPECT_FALSE(quiet.has("didn't like"));
    // Both failures came from the map callback, so this and the empty entry show that a half-made
    // association is undone.
    EXPECT_EQ(domain->mapcount, 0u);
    EXPECT_EQ(domain->linear_map[3], 0u);

    // Association of numbers the caller owns.
    map_result = 0;
    EXPECT_EQ(irq_domain_associate(domain, IRQ_BITMAP_BITS + 1, 1), -EINVAL);  // no descriptor
    irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
    // Unlike irq_create_mapping, this takes a line that already exists, here the fixture's own,
    // and ties it to hardware number 1.
    ASSERT_EQ(irq_domain_associate(domain, irq, 1), 0);
    // Hardware number 2 is free; the refusal comes from the line, which can belong to only one
    // association at a time.
    EXPECT_EQ(irq_domain_associate(domain, irq, 2), -EINVAL);  // already associated
    EXPECT_EQ(irq_find_mapping(domain, 1), irq);
    irq_domain_associate(domain, irq, 1);
}

TEST_F(irq_domains, default_domain_serves_callers_without_one)
{
    domain = __irq_domain_add(fw, 16, 16, 0, &ops, nullptr);
    log_capture log;
    EXPECT_EQ(irq_create_mapping(nullptr, 5), 0u);
    EXPECT_TRUE(log.has("irq_create_mapping_affinity(, 5) called with NULL domain"));
    irq_set_default_host(domain);
    unsigned virq = irq_create_mapping(nullptr, 5);
    EXPECT_NE(virq, 0u);
    EXPECT_EQ(irq_find_mapping(nullptr, 5), virq);
    irq_spec s = make_spec(6, IRQ_TYPE_LEVEL_LOW);
    // With no handle to search by, the specifier falls back to the default domain set above.
    s.fwnode = nullptr;
    EXPECT_NE(irq_create_fwspec_mapping(&s), 0u);
    irq_domain* saved = domain;
    irq_dispose_mapping(irq_find_mapping(domain, 6));
    irq_dispose_mapping(virq);
    irq_domain_remove(domain);  // also forgets the default
    // Tear-down would otherwise walk and remove a domain that is already gone.
    domain = nullptr;
    EXPECT_EQ(irq_get_default_host(), nullptr);
    (void)saved;
}

TEST_F(irq_domains, specifier_mapping_keeps_one_trigger_per_line)
{
    domain = __irq_domain_add(fw, 64, 64, 0, &ops, nullptr);
    irq_spec s = make_spec(9, IRQ_TYPE_LEVEL_HIGH);
    unsigned virq = irq_create_fwspec_mapping(&s);
    ASSERT_NE(virq, 0u);
    irq_data* d = irq_get_irq_data(virq);
    // The first specifier to name a trigger sets it on the line; later ones are compared with it.
    EXPECT_EQ(irqd_get_trigger_type(d), IRQ_TYPE_LEVEL_HIGH);
    EXPECT_TRUE(irqd_trigger_type_was_set(d));
    EXPECT_EQ(irq_create_fwspec_mapping(&s), virq);
    irq_spec none = make_spec(9, IRQ_TYPE_NONE);
    // IRQ_TYPE_NONE expresses no wish, so it gets the existing line whatever its trigger.
    EXPECT_EQ(irq_create_fwspec_mapping(&none), virq);
    log_capture log;
    irq_spec other = make_spec(9, IRQ_TYPE_EDGE_RISING);
    // A different trigger yields 0 instead of reprogramming a line that others may already be
    // using.
    EXPECT_EQ(irq_create_fwspec_mapping(&other), 0u);
    EXPECT_TRUE(log.has("irq: type mismatch, failed to map hwirq-9 for testpic!"));
    // The translation's own checks: two cells are needed.
    irq_spec short_spec = make_spec(10, 0, 1);
    EXPECT_EQ(irq_create_fwspec_mapping(&short_spec), 0u);
    // The translation failed before any line was created, so hardware number 10 stays unmapped.
    EXPECT_EQ(irq_find_mapping(domain, 10), 0u);
}

TEST_F(irq_domains, specifier_without_a_domain_is_reported)
{
    log_capture log;
    // The handle exists but this test adds no domain for it, so the search comes back empty.
    irq_spec s = make_spec(1, 0);
    EXPECT_EQ(irq_create_fwspec_mapping(&s), 0u);
    EXPECT_TRUE(log.has("irq: no irq domain found for <no-node> !"));
}

TEST_F(irq_domains, newest_domain_of_a_handle_is_found_first_and_tokens_select)
{
    domain = __irq_domain_add(fw, 4, 4, 0, &ops, nullptr);
    irq_domain* newer = __irq_domain_add(fw, 4, 4, 0, &ops, nullptr);
    EXPECT_EQ(irq_find_matching_fwnode(fw, DOMAIN_BUS_ANY), newer);
    // Both domains share one handle, so the bus token has to tell them apart. DOMAIN_BUS_ANY
    // accepts either and finds the newest, while DOMAIN_BUS_WIRED fits neither and gives null.
    newer->bus_kind = DOMAIN_BUS_PCI_MSI;
    EXPECT_EQ(irq_find_matching_fwnode(fw, DOMAIN_BUS_PCI_MSI), newer);
    EXPECT_EQ(irq_find_matching_fwnode(fw, DOMAIN_BUS_WIRED), nullptr);
    // Tear-down knows only the domain member, so the second one is removed here.
    irq_domain_remove(newer);
    EXPECT_EQ(irq_find_matching_fwnode(fw, DOMAIN_BUS_ANY), domain);
}

TEST_F(irq_domains, direct_and_strict_mappings)
{
    domain = __irq_domain_add(fw, 0, 300, 300, &ops, nullptr);
    unsigned direct = irq_create_direct_mapping(domain);
    ASSERT_NE(direct, 0u);
    // In a direct mapping the line number is also the hardware number, so the same value serves as
    // key and result.
    EXPECT_EQ(irq_find_mapping(domain, direct), direct);
    irq_dispose_mapping(direct);
    // The member holds one domain at a time; the first must be removed before the pointer is
    // reused.
    irq_domain_remove(domain);

    domain = __irq_domain_add(fw, 16, 16, 0, &ops, nullptr);
    // Three lines from 400 are paired with hardware numbers from 4: 400 with 4, 401 with 5 and 402
    // with 6.
    ASSERT_EQ(irq_create_strict_mappings(domain, 400, 4, 3), 0);
    EXPECT_EQ(irq_find_mapping(domain, 6), 402u);
    EXPECT_EQ(irq_create_strict_mappings(domain, 400, 8, 1), -EEXIST);
}

TEST_F(irq_domains, unnamed_and_identifier_names)
{
    domain = __irq_domain_add(nullptr, 1, 1, 0, &ops, nullptr);
    EXPECT_EQ(strncmp(domain->name, "unknown-", 8), 0);
    fwnode* ided = __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, 3, "gpio", 0);
    fwnode* real = __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_REAL, 0, nullptr, 0xe0040000);
    irq_domain* a = __irq_domain_add(ided, 1, 1, 0, &ops, nullptr);
    irq_domain* b = __irq_domain_add(real, 1, 1, 0, &ops, nullptr);
    EXPECT_STREQ(a->name, "gpio-3");
    EXPECT_STREQ(b->name, "irqchip@0xe0040000");
    irq_domain_remove(a);
    irq_domain_remove(b);
    // The handles are freed only after the domains created from them are gone.
    irq_domain_free_fwnode(ided);
    irq_domain_free_fwnode(real);
    log_capture log;
    // This one lives on the stack and didn't come from the allocator, so it must be refused, not
    // freed.
    fwnode other = {};
    irq_domain_free_fwnode(&other);  // not an identifier: refused
    EXPECT_TRUE(log.has("WARNING"));
}

// The translations are called directly with a null domain and node, so no fixture or descriptor is
// needed.
TEST(irq_domain_xlate, standard_translations)
{
    struct {
        const char* what;
        decltype(&irq_domain_xlate_onecell) xlate;
        unsigned cells;
        int rc;
        unsigned long hw;
        u32 type;
    } cases[] = {
        {"one of one", irq_domain_xlate_onecell, 1, 0, 7, IRQ_TYPE_NONE},
        {"one of none", irq_domain_xlate_onecell, 0, -EINVAL, 0, 0},
        {"two of two", irq_domain_xlate_twocell, 2, 0, 7, IRQ_TYPE_LEVEL_LOW},
        {"two of one", irq_domain_xlate_twocell, 1, -EINVAL, 0, 0},
        {"onetwo of one", irq_domain_xlate_onetwocell, 1, 0, 7, IRQ_TYPE_NONE},
        {"onetwo of two", irq_domain_xlate_onetwocell, 2, 0, 7, IRQ_TYPE_LEVEL_LOW},
    };
    // In 0x18 the 0x10 bit lies outside the sense bits and is dropped; the 0x8 that remains is
    // IRQ_TYPE_LEVEL_LOW, as the two-cell rows expect.
    const u32 cells[2] = {7, 0x18};  // only the sense bits of the second cell count
    for (const auto& c : cases) {
        // Zeroed for each row, so the rows that fail with -EINVAL also show that the outputs are
        // left untouched.
        unsigned long hw = 0;
        u32 type = 0;
        EXPECT_EQ(c.xlate(nullptr, nullptr, cells, c.cells, &hw, &type), c.rc) << c.what;
        EXPECT_EQ(hw, c.hw) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
    }
}

}  // namespace

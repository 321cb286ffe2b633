// Interrupt domains of tree nodes: the name made from the node's path, matching by node, and
// tree specifiers mapped through the domain's own translation.
#include <gtest/gtest.h>

#include <varnu/irqdesc.h>
#include <varnu/irqdomain.h>
#include <varnu/of_irq.h>
#include <varnu/radix-tree.h>

#include "dt_fixture.h"

namespace {

using namespace varnu;

const char* const tree = R"(
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    soc@e0000000 {
        #address-cells = <1>;
        #size-cells = <1>;
        pic: pic@40000 {
            interrupt-controller;
            #interrupt-cells = <3>;
            reg = <0x40000 0x1000>;
        };
        dev@100 {
            reg = <0x100 0x10>;
            interrupt-parent = <&pic>;
            interrupts = <5 1 2   6 0 8>;
        };
    };
};)";

// A three-cell controller: bank, line and trigger; banks of 32 lines.
int bank_xlate(irq_domain*, of_node*, const u32* cells, unsigned n, unsigned long* hw, u32* type)
{
    if (n != 3)
        return -EINVAL;
    *hw = cells[0] * 32 + cells[1];
    *type = cells[2] & IRQ_TYPE_SENSE_MASK;
    return 0;
}
const domain_ops bank_ops = {nullptr, nullptr, nullptr, nullptr, bank_xlate};

struct of_irqdomain : ::testing::Test {
    irq_domain* domain = nullptr;
    void SetUp() override
    {
        radix_tree_cache_init();
        dt_test::make_live_tree(dt_test::compile_dts(tree));
    }
    void TearDown() override
    {
        if (domain) {
            for (unsigned i = irq_get_next_irq(0); i < nr_irqs; i = irq_get_next_irq(i + 1))
                if (irq_domain_get_irq_data(domain, i))
                    irq_dispose_mapping(i);
            irq_domain_remove(domain);
        }
        dt_test::reset_live_tree();
    }
};

TEST_F(of_irqdomain, named_by_the_node_path_with_colons)
{
    of_node* pic = of_find_node_by_path("/soc@e0000000/pic@40000");
    domain = irq_domain_add_linear(pic, 128, &bank_ops, nullptr);
    ASSERT_NE(domain, nullptr);
    EXPECT_STREQ(domain->name, ":soc@e0000000:pic@40000");
    EXPECT_EQ(irq_find_host(pic), domain);
}

TEST_F(of_irqdomain, tree_specifiers_go_through_the_domain_translation)
{
    of_node* pic = of_find_node_by_path("/soc@e0000000/pic@40000");
    of_node* dev = of_find_node_by_path("/soc@e0000000/dev@100");
    domain = irq_domain_add_linear(pic, 256, &bank_ops, nullptr);  // eight banks
    int first = of_irq_get(dev, 0);
    int second = of_irq_get(dev, 1);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(irq_find_mapping(domain, 5 * 32 + 1), unsigned(first));
    EXPECT_EQ(irq_find_mapping(domain, 6 * 32 + 0), unsigned(second));
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(unsigned(first))), IRQ_TYPE_EDGE_FALLING);
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(unsigned(second))), IRQ_TYPE_LEVEL_LOW);
    // Beyond the linear map: the translation's number is refused, nothing is mapped.
    of_phandle_args args = {};
    args.np = pic;
    args.args_count = 3;
    args.args[0] = 9;
    EXPECT_EQ(irq_create_of_mapping(&args), 0u);
    args.args_count = -1;  // a corrupt count is refused before any copy
    EXPECT_EQ(irq_create_of_mapping(&args), 0u);
    EXPECT_EQ(domain->mapcount, 2u);
}

}  // namespace

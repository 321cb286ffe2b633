// Interrupts of GPIO lines through the core: a requested interrupt locks its line as an input
// (and refuses a push-pull output), the enable flag follows the interrupt so that the line
// cannot be driven while it is armed, the interrupt valid mask, a shared irq_chip record, the
// tree's triggers over a driver's default, late attachment and the chained-parent checks.
#include <gtest/gtest.h>

#include <varnu/gpio/consumer.h>

#include "gpio_irq_fixture.h"

using namespace varnu;
using varnu::test::GpioIrqTest;
using varnu::test::gpio_model;
using varnu::test::irq_calls;
using varnu::test::test_log;

namespace {

// Claims whatever interrupt it is given. The tests only need a handler that request_irq accepts,
// since what they examine is the locking done around the request.
irqreturn_t claims(int, void*) { return IRQ_CLAIMED; }
// Only the address matters: request_irq records it as the handler's identity, and free_irq must be
// given the same pointer to find that handler again.
int cookie;

TEST_F(GpioIrqTest, RequestedInterruptLocksTheLineAndBlocksOutputUntilDisabled)
{
    gpio_model& m = irq_model(8);
    ASSERT_EQ(add(m), 0);
    gpio_desc* d = line(m, 3);
    int irq = gpiod_to_irq(d);
    ASSERT_GT(irq, 0);
    EXPECT_EQ(gpiod_to_irq(line(m, 3)), irq) << "one mapping per line";

    // Nobody has called gpiod_request on this line, so the label and both flags checked next come
    // from the interrupt request alone.
    ASSERT_EQ(request_irq(unsigned(irq), claims, 0, "t", &cookie), 0);
    EXPECT_TRUE(flag(d, GPIOD_USED_AS_IRQ));
    EXPECT_TRUE(flag(d, GPIOD_IRQ_IS_ENABLED));
    EXPECT_STREQ(d->label, "interrupt");
    EXPECT_TRUE(gpiochip_line_is_irq(&m.chip, 3));
    EXPECT_NE(irq_calls.find("enable 3"), std::string::npos) << irq_calls << ": the wrapper calls the chip's own";

    EXPECT_EQ(gpiod_direction_output(d, 1), -EIO);
    EXPECT_TRUE(logged("tried to set a GPIO tied to an IRQ as output"));
    EXPECT_FALSE(m.is_out[3]);

    // Refusing an output takes both flags, used as interrupt and enabled. Disabling clears just
    // the second, so the line stays locked and labelled while the same direction call that gave
    // -EIO now succeeds.
    disable_irq(unsigned(irq));
    EXPECT_TRUE(flag(d, GPIOD_USED_AS_IRQ));
    EXPECT_FALSE(flag(d, GPIOD_IRQ_IS_ENABLED));
    EXPECT_NE(irq_calls.find("disable 3"), std::string::npos) << irq_calls;
    EXPECT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_TRUE(m.is_out[3]);

    (void)free_irq(unsigned(irq), &cookie);
    EXPECT_FALSE(flag(d, GPIOD_USED_AS_IRQ));
    EXPECT_FALSE(flag(d, GPIOD_IRQ_IS_ENABLED));
    EXPECT_EQ(d->label, nullptr) << "the label the lock gave goes with it";
}

TEST_F(GpioIrqTest, OnlyInputsAndOpenDrainOutputsCanBeLocked)
{
    struct {
        const char* what;
        bool out;
        bool open_drain;
        int result;
    } cases[] = {
        {"input", false, false, 0},
        {"push-pull output", true, false, -EIO},
        {"open-drain output", true, true, 0},
    };
    gpio_model& m = irq_model(4);
    ASSERT_EQ(add(m), 0);
    unsigned offset = 0;
    for (auto& c : cases) {
        // The direction is changed in the model after registration, behind the core's back, so the
        // refusal depends on the lock asking the chip for the current direction.
        m.is_out[offset] = c.out;
        gpio_desc* d = line(m, offset);
        if (c.open_drain)
            set_bit(GPIOD_OPEN_DRAIN, &d->flags);
        // Mapping succeeds even for the push-pull output; the refusal comes only when the
        // interrupt is requested.
        int irq = gpiod_to_irq(d);
        ASSERT_GT(irq, 0) << c.what;
        EXPECT_EQ(request_irq(unsigned(irq), claims, 0, "t", &cookie), c.result) << c.what;
        EXPECT_EQ(flag(d, GPIOD_USED_AS_IRQ), c.result == 0) << c.what;
        // A refused request installed no handler, so there is nothing to free in that case.
        if (c.result == 0)
            (void)free_irq(unsigned(irq), &cookie);
        clear_bit(GPIOD_OPEN_DRAIN, &d->flags);
        offset++;
    }
    EXPECT_TRUE(logged("(model): gpiochip_lock_as_irq: tried to flag a GPIO set as output for IRQ"));
    EXPECT_TRUE(logged("(model): unable to lock HW IRQ 1 for IRQ"));
    // The direct calls: offsets beyond the chip.
    EXPECT_EQ(gpiochip_lock_as_irq(&m.chip, 4), -EINVAL);
    // Offset 4 is one past the last line, 3. Unlocking returns no error, so the test just requires
    // that the call does no harm.
    gpiochip_unlock_as_irq(&m.chip, 4);

    // A consumer that named its line "interrupt" keeps its own label when the lock goes.
    gpio_desc* d = line(m, 3);
    ASSERT_EQ(gpiod_request(d, "interrupt"), 0);
    const char* own = d->label;
    ASSERT_EQ(gpiochip_lock_as_irq(&m.chip, 3), 0);
    gpiochip_unlock_as_irq(&m.chip, 3);
    // Compares pointers, not text: the lock's own label also reads "interrupt", so an unlock that
    // went by the string would drop the consumer's copy.
    EXPECT_EQ(d->label, own);
    gpiod_free(d);
}

TEST_F(GpioIrqTest, LinesOutsideTheInterruptMaskHaveNoInterrupt)
{
    gpio_model& m = irq_model(4);
    // The mask arrives with its bits set and the callback takes lines out of it, so clearing bit 2
    // leaves 1 and 3 usable.
    m.chip.irq.init_valid_mask = [](gpiochip*, u32* mask, unsigned) { clear_bit(2, mask); };
    ASSERT_EQ(add(m), 0);
    EXPECT_EQ(gpiod_to_irq(line(m, 2)), -ENXIO);
    EXPECT_GT(gpiod_to_irq(line(m, 1)), 0);
    EXPECT_FALSE(gpiochip_irqchip_irq_valid(&m.chip, 2));
    EXPECT_TRUE(gpiochip_irqchip_irq_valid(&m.chip, 3));
}

TEST_F(GpioIrqTest, SharedIrqChipIsReportedAndItsHooksComeBackWhicheverChipGoesFirst)
{
    auto original_enable = irqchip.irq_enable;
    auto original_disable = irqchip.irq_disable;
    for (bool first_goes_first : {true, false}) {
        // Registration replaces hooks inside this shared record, so every pass starts from a fresh
        // one and saves the hooks before the first add.
        irqchip = test::make_gpio_irq_chip();
        original_enable = irqchip.irq_enable;
        original_disable = irqchip.irq_disable;
        gpio_model& a = irq_model(4, false, "first");
        gpio_model& b = irq_model(4, false, "second");
        ASSERT_EQ(add(a), 0);
        // Forgets the first registration's output, so that the two checks below judge only what
        // adding the second chip logged.
        test_log.clear();
        ASSERT_EQ(add(b), 0);
        EXPECT_TRUE(logged("(second): detected irqchip that is shared with multiple gpiochips: please fix the driver."));
        EXPECT_FALSE(logged("(first)"));

        // Both chips' interrupts still work and flag their own line.
        int irq = gpiod_to_irq(line(b, 1));
        ASSERT_EQ(request_irq(unsigned(irq), claims, 0, "t", &cookie), 0);
        EXPECT_TRUE(flag(line(b, 1), GPIOD_IRQ_IS_ENABLED));
        (void)free_irq(unsigned(irq), &cookie);

        // The first pass removes a and then b, the second b and then a. The hooks are compared
        // once both are gone, as neither order may leave a wrapper behind in the record.
        remove(first_goes_first ? a : b);
        remove(first_goes_first ? b : a);
        EXPECT_EQ(irqchip.irq_enable, original_enable) << "first_goes_first=" << first_goes_first;
        EXPECT_EQ(irqchip.irq_disable, original_disable) << "first_goes_first=" << first_goes_first;
        EXPECT_EQ(irqchip.irq_request_resources, nullptr);
    }
}

TEST_F(GpioIrqTest, TreeTriggersWinOverTheDriversDefault)
{
    load_tree(R"(
/dts-v1/;
/ {
    gpio@0 {
        gpio-controller;
        #gpio-cells = <2>;
        interrupt-controller;
        #interrupt-cells = <2>;
    };
};
)");
    // The ignored default is reported as a warning, which this test provokes on purpose.
    expect_warning = true;
    gpio_model& m = irq_model(4);
    m.chip.of_node = of_find_node_by_path("/gpio@0");
    m.chip.irq.default_type = IRQ_TYPE_EDGE_RISING;
    ASSERT_EQ(add(m), 0);
    // The 1 is IRQ_TYPE_EDGE_RISING, the default set above. Registration also zeroes the field, so
    // the later mapping finds no trigger to apply.
    EXPECT_TRUE(logged("Ignoring 1 default trigger")) << test_log;
    EXPECT_EQ(m.chip.irq.default_type, 0u);
    int irq = gpiod_to_irq(line(m, 0));
    ASSERT_GT(irq, 0);
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(unsigned(irq))), IRQ_TYPE_NONE);
    EXPECT_EQ(irq_calls.find("type="), std::string::npos) << irq_calls;

    // Without a node the default is applied at mapping.
    gpio_model& plain = irq_model(4, false, "plain");
    plain.chip.irq.default_type = IRQ_TYPE_EDGE_FALLING;
    ASSERT_EQ(add(plain), 0);
    ASSERT_GT(gpiod_to_irq(line(plain, 1)), 0);
    // In "type=2 1" the 2 is IRQ_TYPE_EDGE_FALLING and the 1 is the line's offset. No earlier call
    // can match, because the check above found no "type=" at all.
    EXPECT_NE(irq_calls.find("type=2 1"), std::string::npos) << irq_calls;
}

TEST_F(GpioIrqTest, LateAttachmentNeedsAParentAndThenMapsTheLines)
{
    gpio_model& m = model(4);
    ASSERT_EQ(add(m), 0);
    EXPECT_EQ(gpiochip_irqchip_add(&m.chip, nullptr, 0, handle_simple_irq, 0), -EINVAL);
    EXPECT_EQ(gpiochip_irqchip_add(&m.chip, &irqchip, 0, handle_simple_irq, 0), -EINVAL);
    EXPECT_TRUE(logged("missing gpiochip .dev parent pointer"));
    // A refused attachment must leave no irq_chip behind, or gpiod_to_irq would take the chip for
    // one with interrupts.
    EXPECT_EQ(m.chip.irq.chip, nullptr);
    EXPECT_EQ(gpiod_to_irq(line(m, 0)), -ENXIO) << "still no interrupts";

    gpiochip_set_chained_irqchip(&m.chip, &irqchip, 5, handle_simple_irq);
    EXPECT_TRUE(logged("(model): called gpiochip_set_cascaded_irqchip before setting up irqchip"));

    m.chip.parent = consumer;
    ASSERT_EQ(gpiochip_irqchip_add_nested(&m.chip, &irqchip, 0, handle_simple_irq, 0), 0);
    int irq = gpiod_to_irq(line(m, 2));
    ASSERT_GT(irq, 0);
    EXPECT_EQ(irq_get_chip_data(unsigned(irq)), &m.chip);
    test_log.clear();
    // The same call as before the attachment, now refused for another reason: the nested
    // attachment made the chip's interrupts threaded, and those cannot hang off a chained parent.
    gpiochip_set_chained_irqchip(&m.chip, &irqchip, 5, handle_simple_irq);
    EXPECT_TRUE(logged("(model): tried to chain a threaded gpiochip"));
    m.chip.parent = nullptr;
}

TEST_F(GpioIrqTest, ChainedParentsOnASleepingChipAreRefusedAtRegistration)
{
    // A parent line with a chained handler of its own, which the refused chip must not touch.
    int parent_irq = irq_alloc_descs(-1, 200, 1, 0);
    ASSERT_GT(parent_irq, 0);
    // The chip's parents field points at this variable, so it has to stay in scope throughout the
    // registration.
    unsigned parent = unsigned(parent_irq);
    irq_set_chip_and_handler(parent, &irqchip, handle_simple_irq);
    gpio_model& m = irq_model(4);
    m.chip.can_sleep = true;
    m.chip.irq.parent_handler = handle_simple_irq;
    m.chip.irq.num_parents = 1;
    m.chip.irq.parents = &parent;
    EXPECT_EQ(add(m), -EINVAL);
    EXPECT_TRUE(logged("(model): you cannot have chained interrupts on a chip that may sleep"));
    EXPECT_TRUE(logged("failed to register, -22"));
    EXPECT_TRUE(list_empty(&gpiochip_device_list));
    // An error path that reset the handlers of the listed parents, without having installed them,
    // would show up here.
    EXPECT_EQ(irq_to_desc(parent)->handle_irq, handle_simple_irq) << "the parent keeps its handler";
    irq_free_desc(parent);

    gpio_model& hw = irq_model(4, false, "hw");
    // The callback's own error must come back from add, with the chip taken off the device list
    // again.
    hw.chip.irq.init_hw = [](gpiochip*) { return -EIO; };
    EXPECT_EQ(add(hw), -EIO);
    EXPECT_TRUE(list_empty(&gpiochip_device_list));
}

}  // namespace

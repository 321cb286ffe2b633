// "gpio-mpc8xxx" on its register model: the bind (chip, byte order, the interrupt domain and
// its cascade), the variants of the block families, trigger types, the cascade's one line per
// parent interrupt, and the unbind.
#include "../base/fixture.h"

#include <host_io.h>

#include <memory>
#include <string>
#include <vector>

#include <varnu/cdev.h>
#include <varnu/gpio/consumer.h>
#include <varnu/interrupt.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/irqdomain.h>
#include <varnu/platform_device.h>

#include "../../../drivers/gpio/gpio_mpc8xxx.h"
#include "../../../drivers/gpio/gpiolib.h"
#include "../lbc/pic_fixture.h"
#include "../of/dt_fixture.h"
#include "mpc_gpio_model.h"

namespace varnu::test {
namespace {

constexpr unsigned long GPIO_PHYS = 0xe000f000;
// The tree source in bind spells this number out as the first cell of interrupts = <47 2>, so the
// two have to be changed together.
constexpr unsigned PARENT_SOURCE = 47;

// The ioremap hook set in SetUp captures nothing, so it reaches the running test's model through
// this pointer. SetUp renews it because every fixture object owns a model of its own.
mpc_gpio_model* current_model;
std::vector<unsigned> handled;  // hardware numbers in the order their handlers ran

// Translates the virtual interrupt back to its hardware number, so tests can compare plain line
// numbers such as 7 and 3 without knowing which virtual numbers the mappings were given.
int record_line(int irq, void*)
{
    handled.push_back(unsigned(irq_get_irq_data(unsigned(irq))->hwirq));
    return IRQ_CLAIMED;
}

// SetUp registers the driver while no device exists, so the platform_device_add in bind is what
// makes the driver probe. Tests that need several binds call TearDown and SetUp themselves between
// them. Both must therefore work repeatedly within one test, also when nothing was bound in
// between, as happens after the last pass.
struct MpcGpio : DeviceModelTest {
    std::unique_ptr<mpc_gpio_model> model = std::make_unique<mpc_gpio_model>();
    test_pic pic;
    platform_device* pdev = nullptr;
    // Virtual interrupts whose request succeeded. TearDown frees exactly these.
    std::vector<unsigned> requested;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool started;
        // The static outlives the fixture objects, so the process-wide set-up runs once however
        // often SetUp is called. A failed assertion returns before the flag is set, so the next
        // SetUp tries again.
        if (!started) {
            chrdev_init();  // the device-number map the chips' character devices go into
            ASSERT_EQ(gpiolib_dev_init(), 0);
            started = true;
        }
        handled.clear();
        mpc_gpio_model_init(model.get());
        current_model = model.get();
        // An address other than the block's own yields a null mapping, so a driver that took a
        // wrong address from the tree would fail to map instead of reaching the model.
        host::ioremap_hook = [](unsigned long phys, size_t) -> void* {
            return phys == GPIO_PHYS ? current_model->regs : nullptr;
        };
        ASSERT_EQ(platform_driver_register(&mpc8xxx_plat_driver), 0);
    }
    void TearDown() override
    {
        // Handlers go first, while their mappings still exist. The cookie has to be the same one
        // that request passed to request_irq.
        for (unsigned virq : requested)
            (void)free_irq(virq, this);
        // The domain belongs to the bound device, so its mappings are disposed of before the
        // device is unregistered. There is nothing to do when no device is bound or when it was
        // bound without an interrupt.
        if (mpc8xxx_gpio_state* s = state(); s && s->irq)
            for (unsigned i = 0; i < MPC8XXX_GPIO_PINS; i++)
                if (unsigned virq = irq_find_mapping(s->irq, i))
                    irq_dispose_mapping(virq);
        if (pdev)
            platform_device_unregister(pdev);
        pdev = nullptr;
        platform_driver_unregister(&mpc8xxx_plat_driver);
        // With device and driver gone no chip may remain registered, so an unbind that leaves its
        // chip behind is caught here for every test.
        EXPECT_TRUE(list_empty(&gpiochip_device_list));
        pic.detach();
        host::ioremap_hook = nullptr;
        // Released after the unregistering above, since the driver may still access registers
        // while it unbinds.
        mpc_gpio_model_release(model.get());
        dt_test::reset_live_tree();
        dt_test::free_trees();
        EXPECT_FALSE(irqs_disabled());
        DeviceModelTest::TearDown();
    }
    // A controller of `compatible` bound from a tree; `interrupts` wires it to the parent.
    mpc8xxx_gpio_state* bind(const char* compatible, bool interrupts = true, const char* extra = "")
    {
        // The text in extra lands inside the gpio node, which is how a test adds a property such
        // as "little-endian;".
        dt_test::make_live_tree(dt_test::compile_dts(
            std::string("/dts-v1/; / { #address-cells = <1>; #size-cells = <1>;"
                        " pic: pic@e0040000 { interrupt-controller; #interrupt-cells = <2>; reg = <0xe0040000 0x40000>; };"
                        " gpio@e000f000 { compatible = \"") +
            compatible + "\"; reg = <0xe000f000 0x100>; gpio-controller; #gpio-cells = <2>;" +
            " interrupt-controller; #interrupt-cells = <2>; interrupt-parent = <&pic>; " +
            (interrupts ? "interrupts = <47 2>; " : "") + extra + " }; };"));
        pic.attach("/pic@e0040000");
        // The id -1 adds no number to the name, so the chip's label can be compared with exactly
        // "e000f000.gpio".
        pdev = platform_device_alloc("e000f000.gpio", -1);
        EXPECT_NE(pdev, nullptr);
        pdev->dev.of_node = of_find_node_by_path("/gpio@e000f000");
        EXPECT_EQ(platform_device_add(pdev), 0);
        // Without this the model's parent_irq stays 0 and mpc_gpio_model_interrupt raises nothing.
        if (interrupts)
            model->parent_irq = pic.line(PARENT_SOURCE);
        return state();
    }
    mpc8xxx_gpio_state* state() const
    {
        // Null before a bind and after a test has unregistered the device itself, which TearDown
        // relies on.
        return pdev ? static_cast<mpc8xxx_gpio_state*>(platform_get_drvdata(pdev)) : nullptr;
    }
    // 0 or the request's error for line `n` with trigger `type`.
    int request(unsigned n, u32 type)
    {
        int virq = state()->gc.to_irq(&state()->gc, n);
        EXPECT_GT(virq, 0);
        int ret = request_irq(unsigned(virq), record_line, type, "line", this);
        // A refused request is left out of the list, because TearDown must not free an interrupt
        // that was never granted.
        if (!ret)
            requested.push_back(unsigned(virq));
        return ret;
    }
    u32 reg(u32 off) const { return mpc_gpio_model_get(model.get(), off); }
};

TEST_F(MpcGpio, TheBindRegistersAChipWithItsInterruptDomain)
{
    // Both registers start non-zero, so finding 0 after the bind proves that the driver wrote
    // them. The event register clears just the bits written as 1, so the driver has to write ones
    // over at least 0x00ff00ff to bring it to 0.
    mpc_gpio_model_set(model.get(), GPIO_IER, 0x00ff00ff);
    mpc_gpio_model_set(model.get(), GPIO_IMR, 0xffffffff);
    mpc8xxx_gpio_state* s = bind("fsl,pq3-gpio");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->gc.ngpio, 32);
    EXPECT_EQ(s->gc.base, 480);  // numbered from the top
    EXPECT_STREQ(s->gc.label, "e000f000.gpio");
    EXPECT_EQ(s->irqn, pic.line(PARENT_SOURCE));
    ASSERT_NE(s->irq, nullptr);
    EXPECT_EQ(reg(GPIO_IER), 0u);  // every old event acknowledged
    EXPECT_EQ(reg(GPIO_IMR), 0u);  // every line masked
    EXPECT_EQ(irq_to_desc(s->irqn)->handle_irq, &mpc8xxx_gpio_irq_cascade);
    EXPECT_EQ(irq_get_handler_data(s->irqn), s);
    EXPECT_EQ(mpc8xxx_irq_chip.irq_set_type, &mpc8xxx_irq_set_type);
    int virq = s->gc.to_irq(&s->gc, 31);
    ASSERT_GT(virq, 0);
    EXPECT_EQ(irq_find_mapping(s->irq, 31), unsigned(virq));
    EXPECT_STREQ(irq_get_chip(unsigned(virq))->name, "mpc8xxx-gpio");
    EXPECT_EQ(irq_to_desc(unsigned(virq))->handle_irq, &handle_edge_irq);
    EXPECT_EQ(s->gc.to_irq(&s->gc, 32), -ENXIO);
    EXPECT_EQ(reg(GPIO_IBE), 0u);  // not a QorIQ block
}

// Line 0 is bit 31 in either byte order; a "little-endian" block sees byte-reversed words.
TEST_F(MpcGpio, LinesAreMirroredBitsInTheBlocksByteOrder)
{
    for (bool le : {false, true}) {
        // The model's byte order has to be set before the bind, whose probe already writes
        // registers. SetUp left it big-endian.
        mpc_gpio_model_init(model.get(), le);
        mpc8xxx_gpio_state* s = bind("fsl,qoriq-gpio", true, le ? "little-endian;" : "");
        ASSERT_NE(s, nullptr);
        gpiochip* gc = &s->gc;
        EXPECT_EQ(gc->direction_output(gc, 0, 1), 0);
        EXPECT_EQ(reg(GPIO_DIR), 0x80000000u) << le;
        EXPECT_EQ(reg(GPIO_DAT), 0x80000000u) << le;
        // reg() converts through the byte order and gives the same value for both passes, so the
        // raw byte is what tells them apart. The top byte 0x80 of 0x80000000 is at offset 0 in a
        // big-endian word and at offset 3 in a little-endian one.
        EXPECT_EQ(model->regs[GPIO_DIR + (le ? 3 : 0)], 0x80) << le;
        mpc_gpio_model_drive(model.get(), 31, true);
        EXPECT_EQ(gc->get(gc, 31), 1) << le;
        EXPECT_EQ(gc->get(gc, 30), 0) << le;
        // The same line through its global number: base 480 plus 31 is 511.
        EXPECT_EQ(gpiod_get_raw_value(gpio_to_desc(unsigned(gc->base) + 31)), 1) << le;
        EXPECT_EQ(reg(GPIO_IBE), 0xffffffffu) << le;  // QorIQ: input buffers on
        TearDown();
        SetUp();
    }
}

TEST_F(MpcGpio, TheDefaultBlockTakesFallingOrBothEdgesOnly)
{
    bind("fsl,mpc8349-gpio");
    mpc_gpio_model_set(model.get(), GPIO_ICR, 0x0000ffff);
    struct {
        unsigned line;
        u32 type;
        int result;
        u32 icr_bit;  // the control bit afterwards
    } cases[] = {
        {1, IRQ_TYPE_EDGE_RISING, -EINVAL, 0},
        {2, IRQ_TYPE_LEVEL_HIGH, -EINVAL, 0},
        {3, IRQ_TYPE_LEVEL_LOW, -EINVAL, 0},
        {4, IRQ_TYPE_EDGE_FALLING, 0, 0x08000000},
        {17, IRQ_TYPE_EDGE_BOTH, 0, 0},  // clears a bit that was set
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(c.line, c.type), c.result) << c.line;
        EXPECT_EQ(reg(GPIO_ICR) & mpc_pin2mask(c.line), c.icr_bit) << c.line;
    }
    EXPECT_EQ(reg(GPIO_IMR), mpc_pin2mask(4) | mpc_pin2mask(17));  // the requested lines unmasked
}

// Two lines pending: the higher-numbered one is handled first, the other on the next parent
// interrupt; each parent interrupt ends at the parent. A masked line's event stays pending.
TEST_F(MpcGpio, TheCascadeHandlesOneLinePerParentInterrupt)
{
    bind("fsl,pq3-gpio");
    ASSERT_EQ(request(3, IRQ_TYPE_EDGE_BOTH), 0);
    ASSERT_EQ(request(7, IRQ_TYPE_EDGE_FALLING), 0);
    mpc_gpio_model_drive(model.get(), 7, true);  // rising: not an event for a falling-only line
    EXPECT_EQ(model->ier, 0u);
    mpc_gpio_model_drive(model.get(), 3, true);
    mpc_gpio_model_drive(model.get(), 7, false);
    EXPECT_EQ(mpc_gpio_model_interrupt(model.get()), 2);
    EXPECT_EQ(handled, (std::vector<unsigned>{7, 3}));
    EXPECT_EQ(test_pic::eois, 2);
    EXPECT_EQ(model->ier, 0u);  // each acknowledged

    irq_data* line3 = irq_get_irq_data(unsigned(state()->gc.to_irq(&state()->gc, 3)));
    // The chip's mask operation is called directly, so the handler stays installed and nothing but
    // the mask register holds the event back.
    mpc8xxx_irq_mask(line3);
    handled.clear();
    mpc_gpio_model_drive(model.get(), 3, false);
    EXPECT_EQ(reg(GPIO_IMR) & mpc_pin2mask(3), 0u);
    EXPECT_EQ(mpc_gpio_model_interrupt(model.get()), 0);
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(model->ier, mpc_pin2mask(3));
    mpc8xxx_irq_unmask(line3);
    // No new edge is needed: the event kept while masked is raised as soon as the mask bit is
    // back.
    EXPECT_EQ(mpc_gpio_model_interrupt(model.get()), 1);
    EXPECT_EQ(handled, (std::vector<unsigned>{3}));
}

TEST_F(MpcGpio, InputOnlyLinesRefuseOutput)
{
    struct {
        const char* compatible;
        unsigned line;
        int result;
    } cases[] = {
        {"fsl,mpc5121-gpio", 29, -EINVAL}, {"fsl,mpc5121-gpio", 28, -EINVAL}, {"fsl,mpc5121-gpio", 27, 0},
        {"fsl,mpc5121-gpio", 3, 0},        {"fsl,mpc5125-gpio", 3, -EINVAL},  {"fsl,mpc5125-gpio", 0, -EINVAL},
        {"fsl,mpc5125-gpio", 4, 0},        {"fsl,mpc5125-gpio", 29, 0},       {"fsl,pq3-gpio", 29, 0},
    };
    for (const auto& c : cases) {
        mpc8xxx_gpio_state* s = bind(c.compatible);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->gc.direction_output(&s->gc, c.line, 1), c.result) << c.compatible << " " << c.line;
        // A refusal must leave the direction register untouched. The comparison with a single bit
        // works because every row starts from a zeroed model.
        EXPECT_EQ(reg(GPIO_DIR), c.result ? 0u : mpc_pin2mask(c.line)) << c.compatible << " " << c.line;
        TearDown();
        SetUp();
    }
}

// The MPC512x control registers: two bits per line, lines 0-15 at 0x14 and 16-31 at 0x18.
TEST_F(MpcGpio, Mpc512xTriggerFieldsHoldTwoBitsPerLine)
{
    mpc8xxx_gpio_state* s = bind("fsl,mpc5121-gpio");
    ASSERT_NE(s, nullptr);
    // The chip operations are one shared object, and the bind chooses its trigger function. The
    // pq3 test expects the other function in the same field.
    EXPECT_EQ(mpc8xxx_irq_chip.irq_set_type, &mpc512x_irq_set_type);
    struct {
        unsigned line;
        u32 type;
        int result;
        u32 reg, value;  // the control register and its value afterwards
    } cases[] = {
        {0, IRQ_TYPE_EDGE_FALLING, 0, GPIO_ICR, 0xbfffffff},
        {15, IRQ_TYPE_EDGE_RISING, 0, GPIO_ICR, 0xfffffffd},
        {5, IRQ_TYPE_LEVEL_HIGH, 0, GPIO_ICR, 0xffdfffff},
        {16, IRQ_TYPE_EDGE_BOTH, 0, GPIO_ICR2, 0x3fffffff},
        {31, IRQ_TYPE_LEVEL_LOW, 0, GPIO_ICR2, 0xfffffffe},
        {20, 0x10, -EINVAL, GPIO_ICR2, 0xffffffff},
    };
    for (const auto& c : cases) {
        mpc_gpio_model_set(model.get(), GPIO_ICR, 0xffffffff);
        mpc_gpio_model_set(model.get(), GPIO_ICR2, 0xffffffff);
        int virq = s->gc.to_irq(&s->gc, c.line);
        ASSERT_GT(virq, 0);
        EXPECT_EQ(mpc512x_irq_set_type(irq_get_irq_data(unsigned(virq)), c.type), c.result) << c.line;
        EXPECT_EQ(reg(c.reg), c.value) << c.line;
        // The neighbouring register must keep its ones, which catches a line number that is taken
        // to the wrong word.
        u32 other = c.reg == GPIO_ICR ? GPIO_ICR2 : GPIO_ICR;
        EXPECT_EQ(reg(other), 0xffffffffu) << c.line;
    }
}

// On a block whose data register reads 0 for outputs, output lines read their driven level.
TEST_F(MpcGpio, Mpc8572OutputsReadTheirDrivenLevel)
{
    for (const char* compatible : {"fsl,mpc8572-gpio", "fsl,pq3-gpio"}) {
        // Set again in every pass, because SetUp initialises the model and that clears it.
        model->outputs_read_zero = true;
        mpc8xxx_gpio_state* s = bind(compatible);
        ASSERT_NE(s, nullptr);
        gpiochip* gc = &s->gc;
        ASSERT_EQ(gc->direction_output(gc, 6, 1), 0);
        mpc_gpio_model_drive(model.get(), 9, true);
        bool variant = strcmp(compatible, "fsl,mpc8572-gpio") == 0;
        EXPECT_EQ(gc->get(gc, 6), variant ? 1 : 0) << compatible;  // the plain block cannot tell
        EXPECT_EQ(gc->get(gc, 9), 1) << compatible;
        EXPECT_EQ(gc->get(gc, 10), 0) << compatible;
        TearDown();
        SetUp();
    }
}

// Without an interrupt the chip works but has none; the input buffers of a Layerscape block
// are turned on only with the interrupt set-up.
TEST_F(MpcGpio, WithoutAnInterruptTheChipHasNone)
{
    for (bool interrupts : {false, true}) {
        mpc8xxx_gpio_state* s = bind("fsl,ls1028a-gpio", interrupts);
        ASSERT_NE(s, nullptr);
        // The domain's presence is what separates the two passes: without it to_irq has no mapping
        // to offer, yet driving a line still works.
        EXPECT_EQ(s->irq != nullptr, interrupts);
        EXPECT_EQ(reg(GPIO_IBE), interrupts ? 0xffffffffu : 0u);
        if (!interrupts) {
            EXPECT_EQ(s->gc.to_irq(&s->gc, 0), -ENXIO);
            EXPECT_EQ(s->gc.direction_output(&s->gc, 1, 1), 0);
            EXPECT_EQ(reg(GPIO_DAT), mpc_pin2mask(1));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(MpcGpio, TheUnbindTakesTheCascadeAndTheChipAway)
{
    mpc8xxx_gpio_state* s = bind("fsl,pq3-gpio");
    ASSERT_NE(s, nullptr);
    // Copied out before the unbind, since s belongs to the device that is about to go.
    unsigned parent = s->irqn;
    int base = s->gc.base;
    ASSERT_NE(gpio_to_desc(unsigned(base)), nullptr);
    platform_device_unregister(pdev);
    // Keeps TearDown from unregistering the device a second time and makes state() return null.
    pdev = nullptr;
    EXPECT_NE(irq_to_desc(parent)->handle_irq, &mpc8xxx_gpio_irq_cascade);
    EXPECT_EQ(gpio_to_desc(unsigned(base)), nullptr);
    of_node* np = of_find_node_by_path("/gpio@e000f000");
    // The lookup goes by tree node, which outlives the device, so a domain left registered would
    // still be found here.
    EXPECT_EQ(irq_find_host(np), nullptr);
    of_node_put(np);
}

}  // namespace
}  // namespace varnu::test

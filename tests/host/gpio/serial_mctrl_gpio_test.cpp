// A serial port's modem lines on GPIOs named by its device node: RTS and DTR driven from the
// modem-control bits, CTS, DSR, DCD and RI read back into the status and interrupting on
// both edges while modem-status interrupts are on, and the refusals of an input line that
// has no interrupt.
#include <gtest/gtest.h>

#include <varnu/gpio/consumer.h>
#include <varnu/irqflags.h>
#include <varnu/serial_core.h>
#include <varnu/serial_mctrl_gpio.h>
#include <varnu/wait.h>

#include "gpio_irq_fixture.h"

using namespace varnu;
using varnu::test::gpio_model;
using varnu::test::GpioIrqTest;

namespace {

// Checks the modem-line helpers against device-tree nodes that name different sets of lines. A
// test points the port's device at a node with use_node(), and mctrl_gpio_init() turns the node's
// properties into a bundle that the set, get, enable, disable and free calls then work on. Two
// model chips back the tree: one can raise interrupts, the other cannot, which decides whether an
// input line is accepted. Interrupts are run by calling the handler directly after changing a
// model input.
constexpr const char* uart_tree = R"(
/ {
    gpio0: gpio@0 {
        gpio-controller;
        #gpio-cells = <2>;
    };
    plain: gpio@1 {
        gpio-controller;
        #gpio-cells = <2>;
    };
    uart {
        rts-gpios = <&gpio0 0 0>;
        dtr-gpios = <&gpio0 1 0>;
        cts-gpios = <&gpio0 2 0>;
        dsr-gpios = <&gpio0 3 0>;
        rng-gpios = <&gpio0 4 0>;
    };
    uart-without-irq {
        rts-gpios = <&plain 0 0>;
        cts-gpios = <&plain 1 0>;
    };
    uart-outputs {
        rts-gpios = <&plain 2 0>;
    };
    uart-bare {
    };
};
)";

struct MctrlGpioTest : GpioIrqTest {
    gpio_model* irq_chip = nullptr;
    gpio_model* plain_chip = nullptr;
    serial_port port{};
    serial_port_state state{};

    void SetUp() override
    {
        GpioIrqTest::SetUp();
        load_tree(uart_tree);
        irq_chip = &irq_model(8, false, "gpio0");
        irq_chip->chip.of_node = of_find_node_by_path("/gpio@0");
        ASSERT_EQ(add(*irq_chip), 0);
        plain_chip = &model(4, -1, "plain");
        plain_chip->chip.of_node = of_find_node_by_path("/gpio@1");
        ASSERT_EQ(add(*plain_chip), 0);
        // The lock and the wait queue are prepared by hand here, because no driver registration
        // does it and the interrupt handler works on this port and its state.
        spin_lock_init(&port.lock);
        port.dev = consumer;
        __init_waitqueue_head(&state.port.delta_msr_wait, "&state.port.delta_msr_wait", nullptr);
    }
    void TearDown() override
    {
        consumer->of_node = nullptr;
        GpioIrqTest::TearDown();
    }
    void use_node(const char* path) { consumer->of_node = of_find_node_by_path(path); }
    int irq_of(unsigned offset) { return gpiod_to_irq(line(*irq_chip, offset)); }
};

TEST_F(MctrlGpioTest, OutputsFollowTheModemBitsAndInputsAreReadBack)
{
    use_node("/uart");
    mctrl_gpio_bundle* gpios = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(gpios));
    EXPECT_EQ(mctrl_gpio_to_gpiod(gpios, UART_GPIO_RTS), line(*irq_chip, 0));
    EXPECT_EQ(mctrl_gpio_to_gpiod(gpios, UART_GPIO_DCD), nullptr) << "no dcd-gpios";
    // The outputs start low.
    EXPECT_TRUE(irq_chip->is_out[0] && irq_chip->is_out[1]);
    EXPECT_EQ(irq_chip->level[0], 0);
    EXPECT_EQ(irq_chip->level[1], 0);

    struct {
        unsigned mctrl;
        int rts, dtr;
    } outputs[] = {
        {SERIAL_MCTRL_RTS, 1, 0},
        {SERIAL_MCTRL_DTR | SERIAL_MCTRL_LOOP, 0, 1},
        {SERIAL_MCTRL_RTS | SERIAL_MCTRL_DTR, 1, 1},
        {0, 0, 0},
    };
    // Bits that have no output line, such as SERIAL_MCTRL_LOOP, must not disturb the two that do.
    for (auto& c : outputs) {
        SCOPED_TRACE(c.mctrl);
        mctrl_gpio_set(gpios, c.mctrl);
        EXPECT_EQ(irq_chip->level[0], c.rts);
        EXPECT_EQ(irq_chip->level[1], c.dtr);
        // Starting from LOOP shows that only the RTS and DTR bits are filled in. For the second
        // row the result is LOOP and DTR.
        unsigned back = SERIAL_MCTRL_LOOP;
        EXPECT_EQ(mctrl_gpio_get_outputs(gpios, &back),
                  SERIAL_MCTRL_LOOP | (c.mctrl & (SERIAL_MCTRL_RTS | SERIAL_MCTRL_DTR)));
    }

    // Each input with a GPIO sets or clears its bit; the others are left as they were.
    irq_chip->input[2] = 1;  // CTS
    irq_chip->input[3] = 0;  // DSR
    irq_chip->input[4] = 1;  // RI
    // The starting bits cover both directions: DSR is set but its line reads 0, so it is cleared,
    // while CAR has no GPIO and survives. CTS and RNG are added from their lines.
    unsigned mctrl = SERIAL_MCTRL_DSR | SERIAL_MCTRL_CAR;
    EXPECT_EQ(mctrl_gpio_get(gpios, &mctrl), SERIAL_MCTRL_CTS | SERIAL_MCTRL_RNG | SERIAL_MCTRL_CAR);
    EXPECT_EQ(mctrl, SERIAL_MCTRL_CTS | SERIAL_MCTRL_RNG | SERIAL_MCTRL_CAR);

    // The inputs' interrupts are requested but started only with modem-status interrupts
    // (a depth of 1 is one disable outstanding).
    for (unsigned offset : {2u, 3u, 4u}) {
        SCOPED_TRACE(offset);
        EXPECT_TRUE(flag(line(*irq_chip, offset), GPIOD_USED_AS_IRQ));
        EXPECT_EQ(irq_to_desc(unsigned(irq_of(offset)))->depth, 1u);
    }
    mctrl_gpio_enable_ms(gpios);
    // Were the second call to enable again, the enables and disables would no longer pair up; one
    // disable below has to bring the depth back to 1.
    mctrl_gpio_enable_ms(gpios);  // already on: nothing more
    for (unsigned offset : {2u, 3u, 4u})
        EXPECT_EQ(irq_to_desc(unsigned(irq_of(offset)))->depth, 0u) << offset;
    mctrl_gpio_disable_ms(gpios);
    for (unsigned offset : {2u, 3u, 4u})
        EXPECT_EQ(irq_to_desc(unsigned(irq_of(offset)))->depth, 1u) << offset;

    mctrl_gpio_free(consumer, gpios);
    for (unsigned offset : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(gpiochip_is_requested(&irq_chip->chip, offset), nullptr);
        EXPECT_FALSE(flag(line(*irq_chip, offset), GPIOD_USED_AS_IRQ));
    }
}

// An edge counts a rising ring and a rising DSR and wakes the modem-status waiters, for an
// attached port only.
TEST_F(MctrlGpioTest, AnInputEdgeCountsRingAndDsrOfAnAttachedPort)
{
    use_node("/uart");
    port.state = &state;
    mctrl_gpio_bundle* gpios = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(gpios));
    mctrl_gpio_enable_ms(gpios);

    struct {
        const char* what;
        unsigned offset;
        int level;
        bool attached;
        unsigned rng, dsr;
    } edges[] = {
        {"ring rises", 4, 1, true, 1, 0},
        {"ring falls", 4, 0, true, 1, 0},
        {"dsr rises", 3, 1, true, 1, 1},
        {"ring rises, port detached", 4, 1, false, 1, 1},
        {"dsr falls", 3, 0, true, 1, 1},
    };
    // The counters add up from row to row. Ring rises while the port is detached, so it is not
    // counted, yet mctrl_prev still records it. That is why the last row, attached again with ring
    // still high, does not count a late ring: rng stays at 1.
    for (auto& e : edges) {
        SCOPED_TRACE(e.what);
        port.state = e.attached ? &state : nullptr;
        irq_chip->input[e.offset] = e.level;
        // As the interrupt entry runs it: interrupts off.
        local_irq_disable();
        int handled = generic_handle_irq(unsigned(irq_of(e.offset)));
        local_irq_enable();
        EXPECT_EQ(handled, 0);
        EXPECT_EQ(port.counters.rng, e.rng);
        EXPECT_EQ(port.counters.dsr, e.dsr);
        EXPECT_EQ((gpios->mctrl_prev & SERIAL_MCTRL_RNG) != 0, irq_chip->input[4] != 0);
    }
    port.state = nullptr;
    mctrl_gpio_disable_ms(gpios);
    mctrl_gpio_free(consumer, gpios);
}

TEST_F(MctrlGpioTest, WhatEachNodeGives)
{
    struct {
        const char* node;
        long error;
        const char* message;
        bool rts;
    } cases[] = {
        {"/uart-without-irq", -ENXIO, "failed to find corresponding irq for cts (idx=0, err=", false},
        {"/uart-outputs", 0, nullptr, true},
        {"/uart-bare", 0, nullptr, false},
    };
    // An input needs an interrupt, so CTS on the plain chip fails the whole setup with -ENXIO. RTS
    // alone on the same chip is fine, and a node with no lines still gives a usable, empty bundle.
    for (auto& c : cases) {
        SCOPED_TRACE(c.node);
        use_node(c.node);
        mctrl_gpio_bundle* gpios = mctrl_gpio_init(&port, 0);
        if (c.error) {
            ASSERT_TRUE(IS_ERR(gpios));
            EXPECT_EQ(PTR_ERR(gpios), c.error);
            EXPECT_TRUE(logged(c.message)) << varnu::test::test_log;
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(gpios));
        EXPECT_EQ(mctrl_gpio_to_gpiod(gpios, UART_GPIO_RTS) != nullptr, c.rts);
        mctrl_gpio_set(gpios, SERIAL_MCTRL_RTS);
        EXPECT_EQ(plain_chip->level[2], c.rts ? 1 : 0);
        unsigned mctrl = SERIAL_MCTRL_CTS;
        EXPECT_EQ(mctrl_gpio_get(gpios, &mctrl), unsigned(SERIAL_MCTRL_CTS)) << "no input to read";
        // With no input lines there is no interrupt to switch, and both calls must still pass.
        mctrl_gpio_enable_ms(gpios);
        mctrl_gpio_disable_ms(gpios);
        mctrl_gpio_free(consumer, gpios);
        // The model's level is cleared by hand because the next node has no RTS line, and its row
        // expects to find 0 here.
        plain_chip->level[2] = 0;
    }
    // No record: every call passes.
    mctrl_gpio_set(nullptr, SERIAL_MCTRL_RTS);
    unsigned mctrl = SERIAL_MCTRL_DSR;
    // Without a bundle the caller's bits come back unchanged, so a port without GPIOs needs no
    // test of its own before calling.
    EXPECT_EQ(mctrl_gpio_get(nullptr, &mctrl), unsigned(SERIAL_MCTRL_DSR));
    EXPECT_EQ(mctrl_gpio_get_outputs(nullptr, &mctrl), unsigned(SERIAL_MCTRL_DSR));
    EXPECT_EQ(mctrl_gpio_to_gpiod(nullptr, 0), nullptr);
}

}  // namespace

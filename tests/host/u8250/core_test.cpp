// The 16550 core: registration into the ttyS table, ports sharing one interrupt line, the
// poll timer of ports without one, and the "ttyS" console's set-up and matching.
#include <host_hooks.h>
#include <host_sysfs.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/interrupt.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/jiffies.h>
#include <varnu/radix-tree.h>
#include <varnu/timer.h>
#include <varnu/tty.h>

#include "u8250_fixture.h"

namespace u8250_test {
namespace {

// The tests run the 16550 core on register models in place of hardware. A template port is filled
// in and handed to registration or to early set-up, and the table entry it lands in is then
// inspected or operated. The port table and the console are global: the table is reset before and
// after each test, and a test that moves the console's index saves it and puts it back. The
// interrupt tests attach ports and call the installed handler themselves, so no real interrupt or
// timer tick is needed.
struct CoreTest : ::testing::Test {
    uart_model models[3];
    u8 fake_regs[3][64] = {};

    void SetUp() override
    {
        // The device model and the tty class the line devices are made in, once per binary.
        static bool started = [] {
            chrdev_init();
            host_sysfs_setup();
            device_model_init();
            return tty_class_init() == 0;
        }();
        // started keeps the result of the one-time set-up, so if that failed, each later test
        // stops here as well and not just the first.
        ASSERT_TRUE(started);
        serial8250_reset_for_test();
        ASSERT_EQ(uart_register_driver(&serial8250_uart_driver), 0);
    }
    void TearDown() override
    {
        // Ports have to go before the driver they are registered with. Entries with neither a
        // device nor a type were not used and are skipped.
        for (unsigned i = 0; i < S8250_MAX_LINES; i++)
            if (serial8250_get_port(int(i))->port.dev || serial8250_get_port(int(i))->port.type)
                serial8250_unregister_port(int(i));
        uart_unregister_driver(&serial8250_uart_driver);
        serial8250_reset_for_test();
    }

    // A template of a memory-mapped 16550A on model n.
    void make_template(serial8250_port* t, unsigned n, u32 iomem_base)
    {
        // This clock divided by 16 is 115200, so divisor 1 gives 115200 baud and divisor 12 gives
        // 9600. The console speed test relies on both.
        t->port.uartclk = 1843200;
        t->port.io_type = SERIAL_IO_MEM;
        t->port.iomem_base = iomem_base;
        // There are three models, and n may be larger: in the test with 17 ports, n = 16 shares
        // model 1.
        t->port.reg_base = fake_regs[n % 3];
        t->port.type = S8250_TYPE_16550A;
        t->port.flags = SPF_FIXED_TYPE;
        models[n % 3].attach(&t->port);
    }
};

TEST_F(CoreTest, TemplateWithoutClockFailsAndLeavesTheTableAlone)
{
    serial8250_port t{};
    make_template(&t, 0, 0x7e100000);
    // The rest of the template is valid, so the missing clock is the only reason for the refusal.
    t.port.uartclk = 0;
    EXPECT_EQ(serial8250_register_8250_port(&t), -EINVAL);
    for (unsigned i = 0; i < S8250_MAX_LINES; i++) {
        // An entry still at zero shows that the check came before anything was copied into the
        // table.
        EXPECT_EQ(serial8250_get_port(int(i))->port.iomem_base, 0u);
        EXPECT_EQ(serial8250_get_port(int(i))->port.reg_base, nullptr);
    }
}

TEST_F(CoreTest, NrUartsIsCappedAtSixteenLines)
{
    serial8250_nr_uarts = 20;
    // One template more than the table can hold. Each has its own address, so no two describe the
    // same port, and the last one finds no free entry.
    int lines[17];
    for (unsigned i = 0; i < 17; i++) {
        serial8250_port t{};
        make_template(&t, i, 0x7e100000 + i * 0x100);
        t.port.line = i;
        lines[i] = serial8250_register_8250_port(&t);
    }
    EXPECT_EQ(serial8250_nr_uarts, 16u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(lines[i], i);
    EXPECT_EQ(lines[16], -ENOSPC);
}

TEST_F(CoreTest, RegistrationCopiesTheTemplateAndItsHooks)
{
    serial8250_port t{};
    make_template(&t, 0, 0x7e200000);
    t.port.line = 3;
    t.port.irq = 0;
    // A load size of 0 leaves the choice to the core, which takes the FIFO size of 8 set on the
    // next line.
    t.tx_load_size = 0;
    t.port.xmit_fifo_size = 8;
    // The return value 7 is a marker: calling the hook through the table entry later shows that
    // this very function was copied.
    t.port.handle_irq = [](serial_port*) { return 7; };
    serial8250_skip_txen_test = 1;
    ASSERT_EQ(serial8250_register_8250_port(&t), 3);
    serial8250_port* up = serial8250_get_port(3);
    EXPECT_EQ(up->port.iomem_base, 0x7e200000u);
    EXPECT_EQ(up->port.type, S8250_TYPE_16550A);  // fixed: copied, never probed
    EXPECT_EQ(up->port.xmit_fifo_size, 8u);
    EXPECT_EQ(up->tx_load_size, 8u);  // follows the template's FIFO size
    EXPECT_EQ(up->capabilities, 0x100u);
    EXPECT_TRUE(up->port.flags & SPF_BOOT_AUTOCONF);
    EXPECT_TRUE(up->port.quirks & S8250_QUIRK_SKIP_TXEN_TEST);
    EXPECT_EQ(up->port.handle_irq(&up->port), 7);
    EXPECT_EQ(up->port.reg_read, t.port.reg_read);
    // The template names no operations, so these come from the core's own table.
    EXPECT_EQ(up->port.ops->startup, serial8250_port_ops.startup);
}

TEST_F(CoreTest, CirEntryIsNeverUsed)
{
    serial8250_port t{};
    make_template(&t, 0, 0x7e300000);
    // With a single line there is no other entry to fall back on, so the second registration can
    // succeed only by reusing entry 0.
    serial8250_nr_uarts = 1;
    ASSERT_EQ(serial8250_register_8250_port(&t), 0);
    serial8250_get_port(0)->port.type = S8250_TYPE_CIR;
    serial8250_port u{};
    make_template(&u, 1, 0x7e300100);
    EXPECT_EQ(serial8250_register_8250_port(&u), -ENOSPC);
    // The ordinary type is put back so that TearDown unregisters entry 0 like the other ports.
    serial8250_get_port(0)->port.type = S8250_TYPE_16550A;
}

// Adds an interrupt line of its own to each test, and entry() to put ports on it. Tests must
// detach their ports before they end, because TearDown frees the descriptor while the ports are
// still registered.
struct SharedIrqTest : CoreTest {
    unsigned irq = 0;
    static void SetUpTestSuite()
    {
        // The flag lives as long as the process, so the boot-time set-up is not repeated if the
        // suite runs again in the same binary.
        static bool started;
        if (!started) {
            radix_tree_cache_init();
            irq_desc_boot_init();
            started = true;
        }
    }
    void SetUp() override
    {
        CoreTest::SetUp();
        // Asks for one free descriptor numbered 200 or higher; a negative result is an error,
        // which the assertion also catches.
        int n = irq_alloc_descs(-1, 200, 1, 0);
        ASSERT_GE(n, 200);
        irq = unsigned(n);
        irq_set_chip_and_handler_name(irq, &dummy_irq_chip, handle_simple_irq, "test");
        // A line marked IRQ_NOREQUEST cannot be requested, and attaching a port would fail.
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
    }
    void TearDown() override
    {
        irq_free_desc(irq);
        CoreTest::TearDown();
    }
    // Table entry `line` as a started port on model `line`, on the test's IRQ (or none).
    serial8250_port* entry(int line, unsigned on_irq)
    {
        serial8250_port t{};
        make_template(&t, unsigned(line), 0x7e400000 + unsigned(line) * 0x100);
        t.port.line = unsigned(line);
        t.port.irq = on_irq;
        // A fatal assertion cannot be used in a function that returns a value, so a wrong line is
        // only reported and the entry is returned all the same.
        EXPECT_EQ(serial8250_register_8250_port(&t), line);
        serial8250_port* up = serial8250_get_port(line);
        return up;
    }
    irq_action* action() { return irq_to_desc(irq)->action; }
};

TEST_F(SharedIrqTest, OneRequestPerLineFreedWithTheLastPort)
{
    serial8250_port* a = entry(0, irq);
    serial8250_port* b = entry(1, irq);
    ASSERT_EQ(a->ops->irq_attach(a), 0);
    ASSERT_NE(action(), nullptr);
    // dev_id identifies the request. Finding the same one after b attaches shows that b joined the
    // existing request and did not replace it.
    void* cookie = action()->dev_id;
    ASSERT_EQ(b->ops->irq_attach(b), 0);
    EXPECT_EQ(action()->next, nullptr);  // still one request
    EXPECT_EQ(action()->dev_id, cookie);

    // The port that made the request leaves first, which shows that the request belongs to the
    // line's users together and not to a.
    a->ops->irq_detach(a);
    ASSERT_NE(action(), nullptr);  // b still uses the line
    b->ops->irq_detach(b);
    EXPECT_EQ(action(), nullptr);
}

TEST_F(SharedIrqTest, ChainHandlerServicesEveryPortOnTheLine)
{
    serial8250_port* a = entry(0, irq);
    serial8250_port* b = entry(1, irq);
    ASSERT_EQ(a->ops->irq_attach(a), 0);
    ASSERT_EQ(b->ops->irq_attach(b), 0);
    unsigned counts[2] = {};
    // Each port answers for as long as its model still has characters for it.
    auto* serviced = &counts[0];
    // A lambda used as a plain function pointer cannot capture, so it reaches the local counters
    // through this static pointer, which is set anew on each run.
    static unsigned* tally;
    tally = serviced;
    for (serial8250_port* up : {a, b}) {
        // Each call takes one character and reports work done, and an empty model reports none.
        // The number of successful calls therefore equals the number of characters received.
        up->port.handle_irq = [](serial_port* p) {
            auto* m = static_cast<uart_model*>(p->port_private);
            if (!m->rx_pending())
                return 0;
            (void)m->read(uart::RBR);
            tally[p->line]++;
            return 1;
        };
    }
    // A 16550 holds just one received character until its FIFO is enabled, and up to three are
    // queued here.
    for (uart_model& m : models)
        m.write(uart::FCR, uart::FCR_ENABLE);
    models[0].receive("xy");
    models[1].receive("abc");
    irq_action* act = action();
    // One call has to serve both ports until neither has work left, five characters in all. The
    // second call then finds nothing and disowns the interrupt.
    EXPECT_EQ(act->handler(int(irq), act->dev_id), IRQ_CLAIMED);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(counts[1], 3u);
    EXPECT_EQ(act->handler(int(irq), act->dev_id), IRQ_UNCLAIMED);
    a->ops->irq_detach(a);
    b->ops->irq_detach(b);
}

TEST_F(SharedIrqTest, AStuckPortEndsTheWalkAfterItsPassLimit)
{
    serial8250_port* a = entry(0, irq);
    ASSERT_EQ(a->ops->irq_attach(a), 0);
    static unsigned calls;
    calls = 0;
    a->port.handle_irq = [](serial_port*) {
        calls++;
        return 1;
    };
    irq_action* act = action();
    EXPECT_EQ(act->handler(int(irq), act->dev_id), IRQ_CLAIMED);
    // With one port on the line each call is a full round of the walk. This handler claims work
    // every time, so only the core's limit ends the loop, and the interrupt still counts as
    // handled.
    EXPECT_EQ(calls, 513u);
    a->ops->irq_detach(a);
}

TEST_F(SharedIrqTest, PortWithoutIrqIsPolledAtHalfItsDrainTime)
{
    serial8250_port* up = entry(0, 0);
    struct {
        u32 drain;
        // The periods are half the drain time in whole ticks, less two, and at least 1: 20 gives
        // 10 - 2 = 8, 7 gives 3 - 2 = 1, and 0 is held at 1 since a period cannot be negative.
        unsigned long period;
    } cases[] = {{20, 8}, {7, 1}, {6, 1}, {0, 1}};
    for (const auto& c : cases) {
        up->port.drain_timeout = c.drain;
        unsigned long before = jiffies;
        ASSERT_EQ(up->ops->irq_attach(up), 0);
        EXPECT_TRUE(timer_pending(&up->timer));
        EXPECT_EQ(up->timer.function, serial8250_poll_timer);
        EXPECT_EQ(up->timer.expires - before, c.period) << c.drain;
        up->ops->irq_detach(up);
        EXPECT_FALSE(timer_pending(&up->timer));
    }
}

// A port whose THRE interrupt does not come again runs the THRE back-up timer; one on a
// shared line, whose interrupts another device may take down, runs the slow poll of its
// handler; a port alone on its line runs no timer. Both timers run at the poll period plus
// 50 ticks from attachment to detachment.
TEST_F(SharedIrqTest, TimerAtAttachmentFollowsTheLineAndTheErrata)
{
    // A null function means that no timer may run. In the last row both conditions hold, and the
    // THRE back-up wins over the slow poll.
    struct {
        const char* what;
        u32 irq_flags;
        u16 errata;
        void (*function)(wheel_timer*);
    } cases[] = {{"alone", 0, 0, nullptr},
                 {"shared", S8250_IRQ_SHARED, 0, serial8250_shared_line_timer},
                 {"no_thre_irq", 0, S8250_ERRATA_NO_THRE_IRQ, serial8250_thre_backup_timer},
                 {"shared_no_thre_irq", S8250_IRQ_SHARED, S8250_ERRATA_NO_THRE_IRQ, serial8250_thre_backup_timer}};
    serial8250_port* up = entry(0, irq);
    up->port.drain_timeout = 20;
    for (const auto& c : cases) {
        // Attachment picks the timer from these fields, so they are changed while the port is
        // detached.
        up->port.irq_flags = c.irq_flags;
        up->errata = c.errata;
        unsigned long before = jiffies;
        ASSERT_EQ(up->ops->irq_attach(up), 0) << c.what;
        EXPECT_EQ(timer_pending(&up->timer), c.function != nullptr) << c.what;
        if (c.function) {
            EXPECT_EQ(up->timer.function, c.function) << c.what;
            // A drain time of 20 gives a poll period of 10 - 2 = 8 ticks, so the timer is due 58
            // ticks after attachment.
            EXPECT_EQ(up->timer.expires - before, 8u + 50u) << c.what;
        }
        up->ops->irq_detach(up);
        EXPECT_FALSE(timer_pending(&up->timer)) << c.what;
    }
}

TEST_F(CoreTest, ConsoleMatchPicksTheEntryWithTheNamedAccessAndAddress)
{
    // Entry 1: 8-bit MMIO at the address; entry 2: 32-bit MMIO at it.
    for (unsigned line : {1u, 2u}) {
        serial8250_port t{};
        make_template(&t, line, 0xe0004500);
        t.port.io_type = line == 1 ? SERIAL_IO_MEM : SERIAL_IO_MEM32;
        t.port.line = line;
        // Both entries have the same address, so only the access type in the option string can
        // tell them apart.
        ASSERT_EQ(serial8250_early_port_setup(&t), 0);
    }
    console* co = &serial8250_line_console;
    s16 saved = co->index;
    // The failing rows each spoil one part: an address no entry has, a name that does not match by
    // address, and an unknown access type. In all three the index must stay at -1.
    struct {
        const char* name;
        const char* options;
        int result;
        int index;
    } cases[] = {
        {"uart", "mmio32,0xe0004500", 0, 2},
        {"uart8250", "mmio,0xe0004500,115200n8", 0, 1},
        {"uart", "mmio32,0xe0005500", -ENODEV, -1},
        {"ttyS", "mmio32,0xe0004500", -ENODEV, -1},
        {"uart", "bogus,0xe0004500", -ENODEV, -1},
    };
    for (const auto& c : cases) {
        co->index = -1;
        char name[16], options[64];
        strcpy(name, c.name);
        strcpy(options, c.options);
        EXPECT_EQ(co->match(co, name, 0, options), c.result) << c.name << " " << c.options;
        EXPECT_EQ(co->index, c.index) << c.name << " " << c.options;
        if (c.index >= 0)
            EXPECT_EQ(serial8250_get_port(c.index)->port.cons, co);
    }
    co->index = saved;
}

TEST_F(CoreTest, ConsoleSetupFailsWithoutRegistersAndKeepsThePortFree)
{
    console* co = &serial8250_line_console;
    s16 saved = co->index;
    co->index = 40;  // out of range: line 0
    serial8250_port t{};
    // The clock is given so that the missing registers are the only fault. The index still ends at
    // 0, so it is corrected before the failure is found.
    t.port.uartclk = 1843200;
    ASSERT_EQ(serial8250_early_port_setup(&t), 0);  // line 0, no registers
    EXPECT_EQ(co->setup(co, nullptr), -ENODEV);
    EXPECT_EQ(co->index, 0);
    EXPECT_EQ(serial8250_get_port(0)->port.cons, nullptr);
    co->index = saved;
}

TEST_F(CoreTest, ConsoleWritesCrLfPolledAndRestoresIer)
{
    serial8250_port t{};
    make_template(&t, 0, 0xe0004500);
    ASSERT_EQ(serial8250_early_port_setup(&t), 0);
    console* co = &serial8250_line_console;
    s16 saved = co->index;
    co->index = 0;
    // A non-zero IER is needed here: if it started at 0, the final check could not tell a restored
    // register from one left cleared.
    models[0].write(uart::IER, uart::IER_RX);
    co->write(co, "ab\ncd", 5);
    // Five characters go in and six come out, because a carriage return is sent before the
    // newline.
    EXPECT_EQ(models[0].sent, "ab\r\ncd");
    EXPECT_EQ(models[0].ier(), uart::IER_RX);
    co->index = saved;
}

TEST_F(CoreTest, ConsoleSpeedComesFromOptionsOrFromTheDivisorLatch)
{
    serial8250_port t{};
    make_template(&t, 2, 0xe0004500);
    t.port.io_type = SERIAL_IO_MEM32;
    t.port.line = 2;
    ASSERT_EQ(serial8250_early_port_setup(&t), 0);
    console* co = &serial8250_line_console;
    s16 saved = co->index;

    co->index = 2;
    char options[] = "115200n8";
    ASSERT_EQ(co->setup(co, options), 0);
    // 1843200 / (16 * 115200) = 1.
    EXPECT_EQ(models[2].divisor(), 1u);
    EXPECT_EQ(models[2].lcr(), 0x13);
    EXPECT_EQ(co->ospeed, 115200u);

    // Matched by address without options: keep what the boot loader left (divisor 12: 9600).
    models[2].write(uart::LCR, uart::LCR_DLAB);
    models[2].write(uart::DLL, 12);
    models[2].write(uart::DLM, 0);
    // The divisor bytes can be reached only while DLAB is set. This write clears it, so the port
    // is left in normal use as a boot loader would leave it.
    models[2].write(uart::LCR, 0x03);
    co->index = -1;
    char name[] = "uart";
    char where[] = "mmio32,0xe0004500";
    ASSERT_EQ(co->match(co, name, 0, where), 0);
    EXPECT_EQ(co->index, 2);
    // The speed is worked out from the latch: 1843200 / (16 * 12) = 9600. The divisor checked next
    // must be unchanged.
    EXPECT_EQ(co->ospeed, 9600u);
    EXPECT_EQ(models[2].divisor(), 12u);
    co->index = saved;
}

}  // namespace
}  // namespace u8250_test

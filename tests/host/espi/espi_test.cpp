// The eSPI controller driver on its register model: the probe's checks and register set-up,
// per-device setup and the clock prescaler (with the refusal of a default clock it cannot
// reach), and messages run as single transactions through the FIFOs and the interrupt.
#include <host_hooks.h>
#include "../spi/spi_fixture.h"

#include <host_io.h>
#include <host_waits.h>

#include <memory>
#include <string>
#include <vector>

#include <varnu/devres.h>
#include <varnu/jiffies.h>
#include <varnu/sched.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/of.h>
#include <varnu/of_irq.h>
#include <varnu/of_platform.h>
#include <varnu/platform_device.h>
#include <varnu/spi.h>
#include <varnu/spi/fsl_espi.h>
#include <varnu/spi/spi-mem.h>

#include "../of/dt_fixture.h"
#include "../of/irq_domain_fixture.h"
#include "espi_model.h"

namespace varnu::test {
namespace {

// The tree in load() leads here: the soc's ranges place bus address 0 at 0xe0000000, and the
// controller's reg starts at 0x7000.
constexpr unsigned long ESPI_PHYS = 0xe0007000;

// The fixture reaches the driver through two global hooks, one for mapping registers and one for
// sleeping. Hooks are plain function pointers without a context argument, so both find the current
// test through the static pointer active. A test calls load() or bind() first, then device() and
// ctlr_setup(), and only then run().
struct Espi : spitest::SpiTest {
    static inline Espi* active;
    std::unique_ptr<espi_model> model;
    unsigned irq = 0;
    platform_device* pdev = nullptr;
    std::vector<spi_device*> devices;

    // A null result for every other address makes a driver that maps the wrong resource fail its
    // probe instead of touching the model.
    static void* map(unsigned long phys, size_t)
    {
        return phys == ESPI_PHYS ? active->model->regs : nullptr;
    }
    // The driver's wait for its transaction: the controller's interrupt arrives for as long
    // as the model raises its line, as it would while the driver sleeps.
    // Other sleeps (the pump's, the kernel threads') are the stand-in's own.
    static long deliver(long timeout)
    {
        // A sleep is taken for the transaction wait purely by its length of two seconds. A driver
        // with another timeout would fall into the branch below and get no interrupts.
        if (timeout != long(2 * HZ)) {
            // The hook is taken out around the call, since schedule_timeout() would otherwise come
            // straight back here and recurse without end.
            host_schedule_timeout = nullptr;
            long left = schedule_timeout(timeout);
            host_schedule_timeout = deliver;
            return left;
        }
        // A paced clock moves between the interrupts, as the wire would while the driver sleeps.
        current->state = TASK_RUNNING;
        espi_model* m = active->model.get();
        // The bound ends the loop even if the line never drops. With no pace set, the loop stops
        // as soon as the line is low. With a pace set, it goes on while the model is busy, because
        // a low line then only means that the next threshold has not been reached.
        for (int i = 0; i < 100000 && active->irq; i++) {
            if (m->pace)
                m->tick();
            if (m->irq_line())
                generic_handle_irq(active->irq);
            else if (!m->pace || !m->busy())
                break;
        }
        // Zero says that the whole timeout is used up, so a transaction the interrupts did not
        // finish is reported as timed out at once, with no real two-second wait.
        return 0;
    }

    // A second name for the captured console. Tests that go through several cases clear it before
    // each one, so that a message from an earlier case cannot satisfy a later check.
    std::string& test_log = console;
    bool logged(const std::string& text) const { return console.find(text) != std::string::npos; }

    void SetUp() override
    {
        spitest::SpiTest::SetUp();
        // The driver stays registered from one test to the next, as TearDown does not unregister
        // it. The function-local static keeps later tests from registering it a second time.
        static bool registered;
        if (!registered) {
            body([&] { ASSERT_EQ(platform_driver_register(&fsl_espi_driver), 0); });
            registered = true;
        }
        // The pointer and the model must be in place before the hooks are, because map() and
        // deliver() follow active without a null check.
        active = this;
        model = std::make_unique<espi_model>();
        host::ioremap_hook = map;
        host_schedule_timeout = deliver;
    }
    void TearDown() override
    {
        body([&] {
            // These devices were made with new and never added to the bus, so nothing else runs
            // the controller's cleanup or frees them. This must come before unload(), as cleanup
            // is reached through the controller.
            for (spi_device* spi : devices) {
                if (spi->controller && spi->controller->cleanup)
                    spi->controller->cleanup(spi);
                delete spi;
            }
            unload();
        });
        // The hooks go before the model and active do, so that no late sleep or mapping can reach
        // a destroyed fixture.
        host_schedule_timeout = nullptr;
        host::ioremap_hook = nullptr;
        model.reset();
        dt_test::free_trees();
        active = nullptr;
        spitest::SpiTest::TearDown();
    }
    void unload()
    {
        // Clearing pdev lets unload() run more than once: a test may call it between cases and
        // TearDown calls it again at the end.
        if (pdev) {
            of_platform_device_destroy(&pdev->dev, nullptr);
            pdev = nullptr;
        }
        dt_test::remove_irq_domains();
        dt_test::reset_live_tree();
    }

    // A tree with the controller (its properties and children given) and the driver bound to
    // it; the result of the bind.
    int load(const std::string& props, const std::string& children = "", const char* soc = "bus-frequency = <400000000>;")
    {
        std::string dts = std::string("/ { #address-cells = <1>; #size-cells = <1>;\n"
                                      "  soc { device_type = \"soc\"; compatible = \"simple-bus\"; #address-cells = <1>; #size-cells = <1>;\n"
                                      "    ranges = <0 0xe0000000 0x100000>; ") +
                          soc +
                          "\n    pic: pic@40000 { interrupt-controller; #interrupt-cells = <2>; reg = <0x40000 0x1000>; };\n"
                          "    spi@7000 { compatible = \"fsl,mpc8536-espi\"; reg = <0x7000 0x1000>;\n"
                          "      interrupt-parent = <&pic>; interrupts = <59 2>; #address-cells = <1>; #size-cells = <0>;\n" +
                          props + children + "    };\n  };\n};\n";
        dt_test::make_live_tree(dt_test::compile_dts(dts));
        fsl_soc_host_reset();  // the system frequency of this tree, not an earlier case's
        EXPECT_NE(dt_test::add_irq_domain(of_find_node_by_path("/soc/pic@40000"), DOMAIN_BUS_WIRED), nullptr);
        of_node* np = of_find_node_by_path("/soc/spi@7000");
        // The interrupt is mapped here before the device exists, which gives the test the number
        // that deliver() raises later.
        irq = irq_of_parse_and_map(np, 0);
        EXPECT_NE(irq, 0u);
        // This has to precede the creation of the device, whose probe requests the interrupt: a
        // line still marked IRQ_NOREQUEST would be refused.
        irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
        pdev = of_platform_device_create(np, nullptr, nullptr);
        EXPECT_NE(pdev, nullptr);
        model->commands.clear();  // what the probe's register set-up wrote
        model->masks.clear();
        model->mem.transactions.clear();
        // A failed probe leaves the platform device without a driver, so the bind is judged by
        // that pointer. The -1 only says "not bound"; the probe's own error code is not carried,
        // which is why the tests look at the log for the reason.
        return pdev && pdev->dev.driver ? 0 : -1;
    }
    static int ctlr_setup(spi_device* spi) { return spi->controller->setup(spi); }
    spi_controller* controller() { return static_cast<spi_controller*>(dev_get_drvdata(&pdev->dev)); }
    // The usual tree for tests that are not about the probe: four chip selects, a 400 MHz bus
    // clock and no child nodes.
    int bind(const std::string& extra = "") { return load("fsl,espi-num-chipselects = <4>;\n" + extra); }

    // Makes a device that is not registered and not yet set up, so the caller has to run
    // ctlr_setup() before sending messages. Each call adds a new device, even for a chip select
    // used before, and the fixture owns it until TearDown.
    spi_device* device(u8 cs, u32 mode = 0, u32 hz = 25000000, u8 bits = 8)
    {
        auto* spi = new spi_device();
        spi->controller = spi->master = controller();
        spi->chip_select = cs;
        spi->mode = mode;
        spi->max_speed_hz = hz;
        spi->bits_per_word = bits;
        devices.push_back(spi);
        return spi;
    }
    // Runs a message of the transfers on the device; every transfer gets the device's word
    // size and speed unless it has its own.
    int run(spi_device* spi, std::vector<spi_transfer>& xfers, spi_message* m)
    {
        // Initialising here lets a test use one spi_message for several runs. The message links
        // the vector's own elements, so the vector must not be resized until spi_sync() has
        // returned.
        spi_message_init(m);
        for (spi_transfer& t : xfers)
            spi_message_add_tail(&t, m);
        return spi_sync(spi, m);
    }
};

TEST_F(Espi, TheProbeSetsUpTheControllerAndItsChipSelects)
{
    body([&] {
        ASSERT_EQ(load("fsl,espi-num-chipselects = <4>;\n",
                       "      flash@0 { reg = <0>; fsl,csbef = <1>; fsl,csaft = <2>; };\n"
                       "      dev@1 { reg = <1>; };\n"
                       "      off@2 { reg = <2>; status = \"disabled\"; };\n"
                       "      far@5 { reg = <5>; };\n"),
                  0);
        spi_controller* ctlr = controller();
        ASSERT_NE(ctlr, nullptr);
        EXPECT_EQ(ctlr->mode_bits, 0x42fu);
        // Bit n - 1 stands for words of n bits, so 0xfff8, with bits 3 to 15 set, means 4 to 16
        // bits.
        EXPECT_EQ(ctlr->bits_per_word_mask, 0xfff8u);
        EXPECT_EQ(ctlr->num_chipselect, 4u);
        // The limits follow from the 400 MHz clock. The slowest rate is 400 MHz / (4 * 16 * 16) =
        // 390625 Hz, with the extra divide by 16 and the largest prescaler; the fastest is 400 MHz
        // / 4.
        EXPECT_EQ(ctlr->min_speed_hz, 390625u);
        EXPECT_EQ(ctlr->max_speed_hz, 100000000u);
        EXPECT_EQ(ctlr->mem_ops, nullptr);
        // The command register takes the length minus one, as the later tests show with 259 for
        // 260 bytes, so 65536 bytes is the most that fits 16 bits.
        EXPECT_EQ(ctlr->max_message_size(nullptr), 65536u);
        // Compared with the next chip select, which has neither property, fsl,csbef = <1> adds
        // 0x1000 and fsl,csaft = <2> adds 0x200.
        EXPECT_EQ(model->get(ESPI_SPMODEx(0)), 0x00101208u);
        EXPECT_EQ(model->get(ESPI_SPMODEx(1)), 0x00100008u);
        EXPECT_EQ(model->get(ESPI_SPMODEx(2)), 0u);  // disabled
        EXPECT_EQ(model->get(ESPI_SPMODEx(3)), 0u);
        EXPECT_EQ(model->get(ESPI_SPMODE), 0x8000040fu);
        EXPECT_EQ(model->get(ESPI_SPIM), 0u);
        EXPECT_TRUE(logged("cs=0, init_csmode=0x101208\n"));
        EXPECT_TRUE(logged("cs=1, init_csmode=0x100008\n"));
        // Chip select 5 is outside the four declared ones. Its node is passed over without failing
        // the probe.
        EXPECT_FALSE(logged("cs=5"));
        EXPECT_TRUE(logged("(irq = " + std::to_string(irq) + ")\n"));
    });
}

TEST_F(Espi, AControllerTheTreeDescribesBadlyIsNotBound)
{
    body([&] {
        struct {
            const char* props;
            const char* soc;
            const char* message;
        } cases[] = {
            {"mode = \"cpu\"; fsl,espi-num-chipselects = <4>;\n", "bus-frequency = <400000000>;",
             "mode property is not supported on ESPI!\n"},
            {"", "bus-frequency = <400000000>;", "No 'fsl,espi-num-chipselects' property\n"},
            {"fsl,espi-num-chipselects = <4>;\n", "", "Can't get sys frequency!\n"},
        };
        // Each row spoils one thing in an otherwise good tree, so the logged message tells which
        // check refused it.
        for (auto& c : cases) {
            test_log.clear();
            EXPECT_EQ(load(c.props, "", c.soc), -1) << c.message;
            EXPECT_TRUE(logged(c.message)) << c.message;
            // The mode register still holds its reset value, so the refusal came before the
            // controller was enabled.
            EXPECT_EQ(model->get(ESPI_SPMODE), 0u);
            // The tree and interrupt domain of this case must be gone before the next load()
            // builds its own.
            unload();
        }
    });
}

TEST_F(Espi, SetupProgramsTheChipSelectsClockAndModes)
{
    body([&] {
        ASSERT_EQ(bind(), 0);
        // The divider is 4 * (pm + 1), and 16 times that with DIV16, rounded up so that the clock
        // never exceeds the request. For 7 MHz, 400 / 28 rounds up to 15, giving pm 14. For 6 MHz,
        // 400 / 24 rounds up to 17, and pm 16 does not fit four bits; with DIV16, 400 / 384 rounds
        // up to 2, giving pm 1.
        struct {
            u32 hz;
            u32 div16, pm;
        } clocks[] = {
            {25000000, 0, 3},  // ceil(400 MHz / 100 MHz) - 1
            {100000000, 0, 0},
            {7000000, 0, 14},
            {6000000, CSMODE_DIV16, 1},
            {1000000, CSMODE_DIV16, 6},  // 99 is out of range: ceil(400 MHz / 64 MHz) - 1
            {390625, CSMODE_DIV16, 15},
        };
        for (auto& c : clocks) {
            spi_device* spi = device(1, 0, c.hz);
            ASSERT_EQ(ctlr_setup(spi), 0) << c.hz;
            u32 csmode = model->get(ESPI_SPMODEx(1));
            EXPECT_EQ(csmode & (CSMODE_DIV16 | CSMODE_PM_MASK), c.div16 | CSMODE_PM(c.pm)) << c.hz;
            EXPECT_EQ(csmode & CSMODE_LEN_MASK, CSMODE_LEN(7)) << c.hz;
        }

        // Every mode bit is turned on here and off again below, since setup must also clear what
        // an earlier setup left behind. CSMODE_REV is the bit for the default order, most
        // significant bit first, so it is set here and vanishes with SPI_LSB_FIRST.
        spi_device* spi = device(0, SPI_CPHA | SPI_CPOL | SPI_LOOP, 25000000, 16);
        ASSERT_EQ(ctlr_setup(spi), 0);
        u32 csmode = model->get(ESPI_SPMODEx(0));
        EXPECT_EQ(csmode & 0xe0000000u, CSMODE_CI_INACTIVEHIGH | CSMODE_CP_BEGIN_EDGECLK | CSMODE_REV);
        EXPECT_EQ(csmode & CSMODE_LEN_MASK, CSMODE_LEN(15));
        EXPECT_TRUE(model->get(ESPI_SPMODE) & SPMODE_LOOP);
        spi->mode = SPI_LSB_FIRST;
        ASSERT_EQ(ctlr_setup(spi), 0);
        EXPECT_EQ(model->get(ESPI_SPMODEx(0)) & 0xe0000000u, 0u);
        // Loopback sits in the mode register that all chip selects share, not in the per-device
        // one, so a setup that left it on would affect the other devices too.
        EXPECT_FALSE(model->get(ESPI_SPMODE) & SPMODE_LOOP);

        // Running setup again keeps the one state record, and an unchanged setting is not rewritten.
        void* state = spi->controller_state;
        unsigned writes = model->csmode_writes;
        // Nothing in the device changed since the last call, so this run has the same value to
        // program as the register already holds.
        ASSERT_EQ(ctlr_setup(spi), 0);
        EXPECT_EQ(spi->controller_state, state);
        EXPECT_EQ(model->csmode_writes, writes);
    });
}

TEST_F(Espi, ADefaultClockBelowThePrescalersRangeIsRefusedAtSetup)
{
    body([&] {
        ASSERT_EQ(bind(), 0);
        u32 before = model->get(ESPI_SPMODEx(1));
        // 390624 Hz is one below the lowest reachable rate: 400 MHz / (64 * 390624) is just over
        // 16 and rounds up to 17, so pm would be 16, one more than its field can hold.
        for (u32 hz : {390624u, 100000u, 1u}) {
            spi_device* spi = device(1, 0, hz);
            EXPECT_EQ(ctlr_setup(spi), -EINVAL) << hz;
            EXPECT_EQ(model->get(ESPI_SPMODEx(1)), before) << hz;  // no out-of-range prescaler reaches it
        }
    });
}

TEST_F(Espi, MessagesTheControllerCannotRunAreRefusedWithoutATransaction)
{
    body([&] {
        ASSERT_EQ(bind(), 0);
        // One byte more than the largest message. It is static to keep 64 KiB off the stack.
        static u8 big[65537];
        u8 buf[64] = {};
        // The last row depends on length: a first write of 33 bytes is too long for receive skip,
        // and a dual-line read is only possible with it. The second row's transfers are each valid
        // alone and clash only in their speeds.
        struct {
            const char* message;
            int ret;
            u32 mode;
            std::vector<spi_transfer> xfers;
        } cases[] = {
            {"message too long, size is 65537 bytes\n", -EMSGSIZE, 0, {{.tx_buf = big, .len = 65537}}},
            {"bits_per_word/speed_hz should be the same for all transfers\n", -EINVAL, 0,
             {{.tx_buf = buf, .len = 4, .speed_hz = 1000000}, {.rx_buf = buf, .len = 4, .speed_hz = 2000000}}},
            {"MSB-first transfer not supported for wordsize 12\n", -EINVAL, 0,
             {{.tx_buf = buf, .len = 4, .bits_per_word = 12}}},
            {"Dual output mode requires RXSKIP mode!\n", -EINVAL, SPI_RX_DUAL,
             {{.tx_buf = buf, .len = 33}, {.rx_buf = buf, .len = 8, .rx_nbits = 2}}},
        };
        for (auto& c : cases) {
            test_log.clear();
            spi_device* spi = device(0, c.mode);
            // Setup accepts every one of these devices, so the error that follows comes from
            // checking the message.
            ASSERT_EQ(ctlr_setup(spi), 0);
            spi_message m;
            EXPECT_EQ(run(spi, c.xfers, &m), c.ret) << c.message;
            EXPECT_TRUE(logged(c.message)) << c.message;
            EXPECT_EQ(m.actual_length, 0u);
            // The list was emptied after the probe and no case may add to it, so an empty list
            // shows that no transaction was started by this case or those before it.
            EXPECT_TRUE(model->commands.empty()) << c.message;
        }
    });
}

TEST_F(Espi, ACommandAndAReadBecomeOneTransactionWithReceiveSkip)
{
    body([&] {
        ASSERT_EQ(bind(), 0);
        for (unsigned i = 0; i < 300; i++)
            model->mem.array[0x10 + i] = u8(i * 7 + 1);
        spi_device* spi = device(0);
        ASSERT_EQ(ctlr_setup(spi), 0);

        u8 cmd[4] = {0x03, 0x00, 0x00, 0x10};
        std::vector<u8> data(256);
        std::vector<spi_transfer> xfers = {{.tx_buf = cmd, .len = 4}, {.rx_buf = data.data(), .len = 256}};
        spi_message m;
        ASSERT_EQ(run(spi, xfers, &m), 0);
        EXPECT_EQ(m.actual_length, 260u);
        ASSERT_EQ(model->commands.size(), 1u);
        // The two transfers make 260 bytes, written as 259. RXSKIP(4) has the controller drop the
        // four bytes that arrive while the command goes out, so the receive FIFO starts with the
        // first data byte.
        EXPECT_EQ(model->commands[0], SPCOM_CS(0) | SPCOM_RXSKIP(4) | 259u);
        EXPECT_EQ(model->masks.front(), SPIM_DON | SPIM_RXT);  // 256 bytes do not fit the FIFO
        EXPECT_EQ(model->get(ESPI_SPIM), 0u);
        for (unsigned i = 0; i < 256; i++)
            ASSERT_EQ(data[i], u8(i * 7 + 1)) << i;
        ASSERT_EQ(model->mem.transactions.size(), 1u);
        // The memory is clocked for the whole message, so the 256 bytes of the read count on the
        // data-out line as well.
        EXPECT_EQ(model->mem.transactions[0].size(), 260u);
        // The three error counters are added up, so zero means that none of them moved.
        EXPECT_EQ(model->excess_tx + model->rx_underflow + model->tx_overflow, 0u);
        EXPECT_FALSE(logged("Transfer done but"));

        // A one-byte command with a short reply interrupts once, at the end.
        u8 rdid = 0x9f, id[3] = {};
        xfers = {{.tx_buf = &rdid, .len = 1}, {.rx_buf = id, .len = 3}};
        ASSERT_EQ(run(spi, xfers, &m), 0);
        EXPECT_EQ(model->commands.back(), SPCOM_RXSKIP(1) | 3u);
        // The last mask written is the zero that turns the interrupts off at the end, so the value
        // the transaction ran with is the one before it.
        EXPECT_EQ(model->masks[model->masks.size() - 2], SPIM_DON);
        EXPECT_EQ(id[0], 0xef);
        EXPECT_EQ(id[2], 0x18);
    });
}

// A wire slower than the driver: each interrupt finds the FIFOs at levels that are no
// multiple of four and the transmit FIFO partly full, the threshold crossed by some bytes.
TEST_F(Espi, MessagesCompleteWhateverTheFifoLevelsAtEachInterrupt)
{
    body([&] {
        ASSERT_EQ(bind(), 0);
        spi_device* spi = device(0);
        ASSERT_EQ(ctlr_setup(spi), 0);
        // This device is made without SPI_LOOP on purpose, as the test switches loopback itself
        // around each transfer. Its 12-bit words take two bytes each, which brings in the byte
        // swapping.
        spi_device* loop = device(1, SPI_LSB_FIRST, 25000000, 12);
        for (unsigned pace : {1u, 3u, 5u, 7u, 17u, 31u}) {
            model->pace = pace;
            model->commands.clear();
            // A program of 101 bytes, full duplex (the replies dropped): its transmit side
            // is refilled from the interrupts.
            std::vector<u8> prog(105);
            // A program command to address 0x100 + pace; prog[1] stays zero. The pattern below
            // changes with the pace too, so bytes left over from the round before do not pass for
            // this round's.
            prog[0] = 0x02, prog[2] = 0x01, prog[3] = u8(pace);
            for (unsigned i = 4; i < prog.size(); i++)
                prog[i] = u8(i * pace + 11);
            std::vector<spi_transfer> xfers = {{.tx_buf = prog.data(), .len = 4}, {.tx_buf = prog.data() + 4, .len = 101}};
            spi_message m;
            ASSERT_EQ(run(spi, xfers, &m), 0) << pace;
            // 4 + 101 bytes make 105, written as 104. Without a receive transfer there is nothing
            // to skip, so no RXSKIP bit is set.
            EXPECT_EQ(model->commands.back(), 104u) << pace;
            // And read back with receive skip: the reply is drained from the interrupts.
            u8 cmd[4] = {0x03, 0x00, 0x01, u8(pace)};
            std::vector<u8> back(101);
            xfers = {{.tx_buf = cmd, .len = 4}, {.rx_buf = back.data(), .len = 101}};
            ASSERT_EQ(run(spi, xfers, &m), 0) << pace;
            EXPECT_EQ(model->commands.back(), SPCOM_RXSKIP(4) | 104u) << pace;
            EXPECT_EQ(back, std::vector<u8>(prog.begin() + 4, prog.end())) << pace;
            // Swapped 12-bit words in loopback, with a 16-bit tail each way.
            std::vector<u8> out(38), in(38);
            for (unsigned i = 0; i < out.size(); i++)
                out[i] = u8(i + pace);
            // One setup lasts for all the rounds. It must come before the loop bit is set by hand
            // below, since setting up a device without SPI_LOOP clears that bit.
            if (pace == 1)
                ASSERT_EQ(ctlr_setup(loop), 0);
            model->set(ESPI_SPMODE, model->get(ESPI_SPMODE) | SPMODE_LOOP);
            xfers = {{.tx_buf = out.data(), .rx_buf = in.data(), .len = 38}};
            ASSERT_EQ(run(loop, xfers, &m), 0) << pace;
            EXPECT_EQ(in, out) << pace;
            // The bit is shared by all chip selects. Left on, it would feed the next round's read
            // its own output instead of the memory's reply.
            model->set(ESPI_SPMODE, model->get(ESPI_SPMODE) & ~SPMODE_LOOP);
            EXPECT_EQ(m.actual_length, 38u) << pace;
        }
        EXPECT_EQ(model->excess_tx + model->rx_underflow + model->tx_overflow, 0u);
        EXPECT_FALSE(logged("Transfer done but"));
        EXPECT_FALSE(logged("timed out"));
    });
}

TEST_F(Espi, OtherMessagesRunFullDuplexThroughWordWideFifoAccesses)
{
    body([&] {
        ASSERT_EQ(bind(), 0);
        spi_device* spi = device(0);
        ASSERT_EQ(ctlr_setup(spi), 0);

        // A 33-byte write followed by a read: no receive skip; the read sees what came back.
        u8 prog[40] = {0x02, 0x00, 0x00, 0x20};
        for (unsigned i = 4; i < 40; i++)
            prog[i] = u8(i);
        u8 back[4];
        std::vector<spi_transfer> xfers = {{.tx_buf = prog, .len = 33}, {.rx_buf = back, .len = 4}};
        spi_message m;
        ASSERT_EQ(run(spi, xfers, &m), 0);
        // 33 + 4 bytes make 37, written as 36.
        EXPECT_EQ(model->commands.back(), 36u);  // no receive skip
        EXPECT_EQ(model->masks.back(), 0u);
        EXPECT_EQ(model->masks[model->masks.size() - 2], SPIM_DON | SPIM_RXT);
        // The first four bytes are the command and address, so prog[4], which is 4, lands at 0x20,
        // and the last byte written, prog[32], at 0x20 + 28.
        EXPECT_EQ(model->mem.array[0x20], 4);
        EXPECT_EQ(model->mem.array[0x20 + 28], 32);
        EXPECT_EQ(model->mem.array[0x20 + 29], 0);  // the read's clocks sent zeros
        // Each direction walks the transfers: 33 bytes as eight words and a byte, then one word.
        EXPECT_EQ(model->fifo_access[4], 18u);
        EXPECT_EQ(model->fifo_access[1], 2u);
        EXPECT_EQ(model->excess_tx + model->rx_underflow + model->tx_overflow, 0u);

        // Seven bytes: one word, then single bytes at the tail.
        model->fifo_access[4] = model->fifo_access[1] = 0;
        u8 seven[7] = {0x06};
        xfers = {{.tx_buf = seven, .len = 7}};
        ASSERT_EQ(run(spi, xfers, &m), 0);
        EXPECT_EQ(model->fifo_access[4], 2u);  // one write, one read
        // Three bytes remain after the word, once for sending and once for receiving. The replies
        // are read out of the FIFO although the transfer has no receive buffer.
        EXPECT_EQ(model->fifo_access[1], 6u);
    });
}

TEST_F(Espi, LeastSignificantBitFirstWordsAreSwappedWithinHalves)
{
    body([&] {
        ASSERT_EQ(bind(), 0);
        spi_device* spi = device(0, SPI_LSB_FIRST | SPI_LOOP, 25000000, 12);
        ASSERT_EQ(ctlr_setup(spi), 0);
        u8 out[6] = {1, 2, 3, 4, 5, 6}, in[6] = {};
        std::vector<spi_transfer> xfers = {{.tx_buf = out, .rx_buf = in, .len = 6}};
        spi_message m;
        ASSERT_EQ(run(spi, xfers, &m), 0);
        // A 12-bit word occupies two bytes and is sent with them exchanged, so 1, 2, 3, 4 goes out
        // as 2, 1, 4, 3. The receive side exchanges them again, which is why the looped-back data
        // equals the original.
        EXPECT_EQ(model->wire, (std::vector<u8>{2, 1, 4, 3, 6, 5}));
        EXPECT_EQ(std::vector<u8>(in, in + 6), std::vector<u8>(out, out + 6));
        EXPECT_EQ(model->fifo_access[2], 2u);  // the tail of two bytes in one 16-bit access each way
        EXPECT_EQ(model->get(ESPI_SPMODEx(0)) & CSMODE_LEN_MASK, CSMODE_LEN(11));
    });
}

TEST_F(Espi, ATransactionThatNeverEndsTimesOut)
{
    body([&] {
        ASSERT_EQ(bind(), 0);
        spi_device* spi = device(0);
        ASSERT_EQ(ctlr_setup(spi), 0);
        // The wait still ends immediately, because deliver() reports no time left whatever state
        // the model is in.
        model->stuck = true;
        u8 buf[8] = {};
        std::vector<spi_transfer> xfers = {{.tx_buf = buf, .len = 8}};
        spi_message m;
        EXPECT_EQ(run(spi, xfers, &m), -ETIMEDOUT);
        EXPECT_TRUE(logged("Transfer timed out!\n"));
        EXPECT_EQ(m.actual_length, 0u);
        // The interrupts are masked after a timeout as well, so the abandoned transaction cannot
        // raise one later.
        EXPECT_EQ(model->get(ESPI_SPIM), 0u);
    });
}

TEST_F(Espi, MemoryOperationsArriveAsMessages)
{
    body([&] {
        ASSERT_EQ(bind(), 0);
        for (unsigned i = 0; i < 64; i++)
            model->mem.array[0x100 + i] = u8(0xc0 ^ i);
        spi_device* spi = device(0);
        ASSERT_EQ(ctlr_setup(spi), 0);
        // The controller offers no memory operations of its own, as the probe test checks, so the
        // generic layer turns the operation into an ordinary message with one transfer each for
        // command, address, dummy and data.
        spi_mem mem = {spi, nullptr, "spi0.0"};
        u8 buf[64] = {};
        spi_mem_op op{};
        op.cmd = {1, 0x0b};
        op.addr = {3, 1, 0x100};
        op.dummy = {1, 1};
        op.data = {1, SPI_MEM_DATA_IN, 64, buf};
        // The whole operation is 69 bytes, far below the message limit, so the data length must
        // come back unchanged.
        ASSERT_EQ(spi_mem_adjust_op_size(&mem, &op), 0);
        EXPECT_EQ(op.data.nbytes, 64u);
        ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
        // 1 + 3 + 1 + 64 bytes make 69, written as 68.
        EXPECT_EQ(model->commands.back(), 68u);  // four transfers: no receive skip
        for (unsigned i = 0; i < 64; i++)
            ASSERT_EQ(buf[i], u8(0xc0 ^ i)) << i;
        // This is the test's only message, so the wire log starts with it: the opcode, address
        // 0x000100 with its highest byte first, and the dummy byte sent as 0xff.
        EXPECT_EQ(std::vector<u8>(model->wire.begin(), model->wire.begin() + 5),
                  (std::vector<u8>{0x0b, 0x00, 0x01, 0x00, 0xff}));
    });
}

}  // namespace
}  // namespace varnu::test

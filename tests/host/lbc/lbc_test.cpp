// The local bus controller on its register model: bank lookup under each bank's address mask,
// the UPM behind a bank and the bus cycle that runs its pattern, the bind's register set-up and
// interrupts, the failed binds that leave no controller, and the error interrupt's reports.
#include "../base/fixture.h"

#include <host_io.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <varnu/devres.h>
#include <varnu/fsl_lbc.h>
#include <varnu/platform_device.h>
#include <varnu/slab.h>
#include <varnu/wait.h>

#include "../of/dt_fixture.h"
#include "lbc_model.h"
#include "pic_fixture.h"

namespace varnu::test {
namespace {

// Must equal the `reg` address in the trees below, since the ioremap hook maps no other address.
constexpr unsigned long LBC_PHYS = 0xe0005000;

// The ioremap hook captures nothing, so it finds the running case's model through this pointer.
lbc_model* current_model;

// After SetUp a case either calls controller() to test the helpers alone, or bus() and then the
// probe to test a bind. Cases that loop over binds call TearDown and SetUp themselves between
// rounds, so the pair has to work repeatedly on one fixture object.
struct Lbc : DeviceModelTest {
    std::unique_ptr<lbc_model> model = std::make_unique<lbc_model>();
    test_pic pic;
    lbc_controller ctrl{};
    platform_device* pdev = nullptr;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        lbc_model_init(model.get());
        current_model = model.get();
        host::ioremap_hook = [](unsigned long phys, size_t) -> void* {
            return phys == LBC_PHYS ? current_model->regs : nullptr;
        };
    }
    void TearDown() override
    {
        EXPECT_FALSE(irqs_disabled()) << "interrupts left off";
        // Comes before the kfree below: it frees the requests still on the lines, whose dev_id is
        // the controller, so no handler is left with a freed pointer.
        pic.detach();
        // A controller made by the probe is freed by hand here; `ctrl` is a member of the fixture
        // and must not reach kfree.
        if (fsl_lbc_ctrl_dev && fsl_lbc_ctrl_dev != &ctrl)
            kfree(fsl_lbc_ctrl_dev);
        fsl_lbc_ctrl_dev = nullptr;
        if (pdev)
            platform_device_unregister(pdev);
        pdev = nullptr;
        host::ioremap_hook = nullptr;
        lbc_model_release(model.get());
        // The tree goes after the device, which points to one of its nodes.
        dt_test::reset_live_tree();
        dt_test::free_trees();
        DeviceModelTest::TearDown();
    }
    // A controller over the model without a bind, for the helpers.
    void controller()
    {
        // Fills in just the registers and the wait queue. `dev` stays null, so a case that expects
        // error reports has to set it first.
        ctrl.regs = model->regs;
        init_waitqueue_head(&ctrl.irq_wait);
        fsl_lbc_ctrl_dev = &ctrl;
    }
    void bank(int n, u32 br, u32 opt)
    {
        lbc_model_set(model.get(), LBC_BR(n), br);
        lbc_model_set(model.get(), LBC_OR(n), opt);
    }
    // A tree with the parent controller and a local bus node of the given properties.
    platform_device* bus(const std::string& props)
    {
        // The tree comes first because both the interrupt domain and the device look their nodes
        // up in it.
        dt_test::make_live_tree(dt_test::compile_dts(
            "/dts-v1/; / { #address-cells = <1>; #size-cells = <1>;"
            " pic: pic@e0040000 { interrupt-controller; #interrupt-cells = <2>; reg = <0xe0040000 0x40000>; };"
            " localbus@e0005000 { interrupt-parent = <&pic>; " +
            props + " }; };"));
        pic.attach("/pic@e0040000");
        pdev = platform_device_alloc("lbc-test", -1);
        EXPECT_NE(pdev, nullptr);
        // Set before the device is added; the probe fails with -EFAULT on a device without a node.
        pdev->dev.of_node = of_find_node_by_path("/localbus@e0005000");
        EXPECT_EQ(platform_device_add(pdev), 0);
        return pdev;
    }
    u32 reg(u32 off) const { return lbc_model_get(model.get(), off); }
};

// Has no `interrupts`, so a case appends its own, or leaves them out to make the bind fail.
constexpr const char* ELBC = "compatible = \"fsl,elbc\"; reg = <0xe0005000 0x1000>; ";

// Bank 3 decodes 64 KiB at 0xE0000000 (its base field spells 0xE0000000 plus a stray 0x1000 the
// mask drops); bank 0 decodes 32 KiB at 0xF0000000; bank 5 is not valid.
TEST_F(Lbc, BanksAreFoundUnderTheirAddressMask)
{
    EXPECT_EQ(fsl_lbc_find(0xe0000000), -ENODEV);  // before a bind
    controller();
    bank(0, 0xf0000801, 0xffff8000);
    // Both the register's base and the address are compared under the mask: 0xe0001001 and
    // 0xe000ffff each give 0xe0000000 under 0xffff0000 and match, while 0xe0010000 stays
    // 0xe0010000 and does not.
    bank(3, 0xe0001001, 0xffff0000);
    // Bit 0, the valid bit, is clear here, although the base would match 0xd0000000 exactly.
    bank(5, 0xd0000800, 0xffff8000);
    struct {
        phys_addr_t base;
        int bank;
    } cases[] = {
        {0xe0000000, 3},
        {0xe0004000, 3},
        {0xe0008000, 3},  // beyond the bank's first 32 KiB, still inside its 64 KiB
        {0xe000ffff, 3},
        {0xe0010000, -ENOENT},
        {0xf0000000, 0},
        {0xf0007fff, 0},
        {0xf0008000, -ENOENT},
        {0xd0000000, -ENOENT},  // only an invalid bank decodes it
    };
    for (const auto& c : cases)
        EXPECT_EQ(fsl_lbc_find(c.base), c.bank) << std::hex << c.base;
}

TEST_F(Lbc, TheBankMachineAndPortSizePickTheUpm)
{
    // The missing controller is reported before the result is written, so a null result pointer is
    // acceptable here.
    EXPECT_EQ(fsl_upm_find(0xe0000000, nullptr), -ENODEV);
    controller();
    struct {
        u32 br;
        int result;
        u32 mxmr;
        // In bits; the pattern run below stores width / 8 bytes.
        int width;
    } cases[] = {
        {0xe0000000 | BR_MS_UPMA | BR_PS_8 | BR_V, 0, LBC_MAMR, 8},
        {0xe0000000 | BR_MS_UPMB | BR_PS_16 | BR_V, 0, LBC_MBMR, 16},
        {0xe0000000 | BR_MS_UPMC | BR_PS_32 | BR_V, 0, LBC_MCMR, 32},
        {0xe0000000 | BR_MS_GPCM | BR_PS_16 | BR_V, -EINVAL, 0, 0},
        {0xe0000000 | 0x20 | BR_PS_16 | BR_V, -EINVAL, 0, 0},  // the flash machine
        {0xe0000000 | BR_MS_UPMA | BR_V, -EINVAL, 0, 0},  // no port size
        {0xe0000000 | BR_MS_UPMA | BR_PS_8, -ENOENT, 0, 0},  // not valid
    };
    for (const auto& c : cases) {
        // Rewriting one bank for each case leaves the others zero and so not valid, and no earlier
        // case can supply the match.
        bank(2, c.br, 0xffff8000);
        // Starts with values no successful lookup gives, so a success that filled in nothing would
        // show.
        lbc_upm upm{nullptr, -1};
        EXPECT_EQ(fsl_upm_find(0xe0000000, &upm), c.result) << std::hex << c.br;
        if (c.result == 0) {
            EXPECT_EQ(upm.mxmr, model->regs + c.mxmr) << std::hex << c.br;
            EXPECT_EQ(upm.width, c.width) << std::hex << c.br;
        }
    }
}

// One store of the bank's width, zero, with MAR already holding the caller's value and
// interrupts off in between.
TEST_F(Lbc, APatternRunsWithOneZeroCycleOfTheBankWidth)
{
    lbc_upm upm{model->regs + LBC_MAMR, 16};
    EXPECT_EQ(fsl_upm_run_pattern(&upm, model->bank, 1), -ENODEV);
    controller();
    for (int width : {8, 16, 32}) {
        model->runs.clear();
        upm.width = width;
        // The width is part of the MAR value, giving 0x12340008, 0x12340010 and 0x12340020, so a
        // value left from the round before cannot pass.
        EXPECT_EQ(fsl_upm_run_pattern(&upm, model->bank + 0x10, 0x12340000u + u32(width)), 0);
        // Exactly one store, since a 32-bit cycle split into two halves would run the pattern
        // twice.
        ASSERT_EQ(model->runs.size(), 1u) << width;
        EXPECT_EQ(model->runs[0].mar, 0x12340000u + u32(width));
        EXPECT_EQ(model->runs[0].width, unsigned(width / 8));
        EXPECT_EQ(model->runs[0].value, 0u);
        EXPECT_TRUE(model->runs[0].irqs_off);
    }
    EXPECT_FALSE(irqs_disabled());
    model->runs.clear();
    // MAR still holds 0x12340020 from the last round; clearing it makes a write by the refused
    // call visible.
    lbc_model_set(model.get(), LBC_MAR, 0);
    upm.width = 12;
    EXPECT_EQ(fsl_upm_run_pattern(&upm, model->bank, 0x55), -EINVAL);
    EXPECT_TRUE(model->runs.empty());
    EXPECT_EQ(reg(LBC_MAR), 0u);  // nothing programmed for a cycle that never comes
}

TEST_F(Lbc, TheBindClearsAndArmsErrorReporting)
{
    struct {
        const char* compatible;
        // LBCR after the bind, starting from 0x40031234. For the first compatible the upper half
        // 0x4003 stays and 0x1234 becomes 0x003f.
        u32 lbcr;
    } cases[] = {
        {"fsl,elbc", 0x4003003f},  // bus monitor at its maximum, other fields kept
        {"fsl,pq3-localbus", 0x40031234},  // untouched
    };
    for (const auto& c : cases) {
        // Stale error state from before the bind, which must be gone before interrupts are enabled
        // or it would be reported as new.
        lbc_model_set(model.get(), LBC_LTESR, 0x80000001);
        lbc_model_set(model.get(), LBC_LTEATR, 0x1);
        lbc_model_set(model.get(), LBC_LTEAR, 0x2);
        lbc_model_set(model.get(), LBC_LTEDR, 0xffffffff);
        lbc_model_set(model.get(), LBC_LBCR, 0x40031234);
        platform_device* dev = bus(std::string("compatible = \"") + c.compatible +
                                   "\"; reg = <0xe0005000 0x1000>; interrupts = <19 2>;");
        ASSERT_EQ(lbc_driver_probe(dev), 0) << c.compatible;
        ASSERT_NE(fsl_lbc_ctrl_dev, nullptr);
        EXPECT_EQ(dev_get_drvdata(&dev->dev), fsl_lbc_ctrl_dev);
        EXPECT_EQ(fsl_lbc_ctrl_dev->dev, &dev->dev);
        // The tree names source 19, but the driver holds the mapped line number, which need not be
        // 19.
        EXPECT_EQ(fsl_lbc_ctrl_dev->irq[0], int(pic.line(19)));
        // The node lists one interrupt; a missing second one is recorded as 0 and does not fail
        // the bind.
        EXPECT_EQ(fsl_lbc_ctrl_dev->irq[1], 0);
        EXPECT_EQ(reg(LBC_LTESR), 0u);
        EXPECT_EQ(reg(LBC_LTEATR), 0u);
        EXPECT_EQ(reg(LBC_LTEAR), 0u);
        // The model gives write-1-to-clear behaviour to LTESR alone, so the all-ones value stored
        // here stays readable.
        EXPECT_EQ(reg(LBC_LTECCR), 0xffffffffu);
        EXPECT_EQ(reg(LBC_LTEDR), 0u);
        // The events reported in the cases below add up to this: 0x80000000, 0x40000000,
        // 0x20000000, 0x04000000, 0x00c00000 and 0x00080000 make 0xe4c80000, plus two low bits
        // that the handler logs nothing for.
        EXPECT_EQ(reg(LBC_LTEIR), 0xe4c80003u);
        EXPECT_EQ(reg(LBC_LBCR), c.lbcr) << c.compatible;
        irq_desc* desc = irq_to_desc(pic.line(19));
        ASSERT_NE(desc->action, nullptr);
        EXPECT_STREQ(desc->action->name, "fsl-lbc");
        // Cycles the whole fixture so the next compatible binds with no controller, tree or
        // request left; the framework's own TearDown then matches the last SetUp.
        TearDown();
        SetUp();
    }
}

// Through the requested line: an event the controller raises reaches the handler, and the
// second (error) line is shared with it.
TEST_F(Lbc, EventsReachTheHandlerThroughBothLines)
{
    platform_device* dev = bus(std::string(ELBC) + "interrupts = <19 2 16 2>;");
    // Another device already on the error line: the request is shared.
    ASSERT_EQ(pic.domain != nullptr, true);
    // Mapped ahead of the bind; the probe must get the same line for source 16, or the two
    // requests would not meet on it.
    unsigned err_line = irq_create_mapping(pic.domain, 16);
    int other;
    ASSERT_EQ(request_irq(err_line, [](int, void*) { return int(IRQ_UNCLAIMED); }, IRQA_SHARED, "other", &other), 0);
    ASSERT_EQ(lbc_driver_probe(dev), 0);
    EXPECT_EQ(fsl_lbc_ctrl_dev->irq[1], int(err_line));
    irq_desc* desc = irq_to_desc(err_line);
    bool found = false;
    for (irq_action* a = desc->action; a; a = a->next)
        found |= a->dev_id == fsl_lbc_ctrl_dev && strcmp(a->name, "fsl-lbc-err") == 0;
    EXPECT_TRUE(found);

    // Wired after the bind, when the line has its handler and LTEIR enables the event; without
    // either, the raise would not reach the driver.
    model->irq = pic.line(19);
    lbc_model_raise(model.get(), LTESR_CS);
    EXPECT_TRUE(logged("Chip select error: LTESR 0x00080000"));
    EXPECT_EQ(fsl_lbc_ctrl_dev->status, LTESR_CS);
    EXPECT_EQ(model->ltesr, 0u);
    // Emptied so that the next message can come through the error line only.
    test_log.clear();
    model->irq = err_line;
    lbc_model_raise(model.get(), LTESR_WP);
    EXPECT_TRUE(logged("Write protect error: LTESR 0x04000000"));
}

// Each round withholds one thing the probe needs: the `reg` property, then the interrupts, and
// last the node itself. A missing resource gives -ENODEV, a missing node -EFAULT.
TEST_F(Lbc, AFailedBindLeavesNoController)
{
    struct {
        const char* props;
        int result;
        const char* message;
    } cases[] = {
        {"compatible = \"fsl,elbc\"; interrupts = <19 2>;", -ENODEV, "failed to get memory region"},
        {ELBC, -ENODEV, "failed to get irq resource"},
    };
    for (const auto& c : cases) {
        platform_device* dev = bus(c.props);
        EXPECT_EQ(lbc_driver_probe(dev), c.result) << c.props;
        EXPECT_TRUE(logged(c.message)) << c.props;
        EXPECT_EQ(fsl_lbc_ctrl_dev, nullptr);
        EXPECT_EQ(dev_get_drvdata(&dev->dev), nullptr);
        EXPECT_EQ(fsl_lbc_find(0xe0000000), -ENODEV);
        TearDown();
        SetUp();
    }
    // Added without bus(), hence without a node; keeping it in `pdev` lets TearDown unregister it.
    pdev = platform_device_alloc("lbc-test", -1);
    ASSERT_EQ(platform_device_add(pdev), 0);
    EXPECT_EQ(lbc_driver_probe(pdev), -EFAULT);
    EXPECT_TRUE(logged("Device OF-Node is NULL"));
    EXPECT_EQ(fsl_lbc_ctrl_dev, nullptr);
}

// A line another device holds exclusively: the request's error, the message with the line, and
// on the second line the first one given back.
TEST_F(Lbc, ARefusedInterruptFailsTheBind)
{
    // With 19 busy the first request fails and there is nothing to undo; with 16 busy the second
    // fails after the first has succeeded.
    for (unsigned busy : {19u, 16u}) {
        platform_device* dev = bus(std::string(ELBC) + "interrupts = <19 2 16 2>;");
        unsigned line = irq_create_mapping(pic.domain, busy);
        int other;
        // The address of `other` serves as a dev_id only, and TearDown frees the request before
        // the variable leaves scope.
        ASSERT_EQ(request_irq(line, [](int, void*) { return int(IRQ_UNCLAIMED); }, 0, "other", &other), 0);
        int ret = lbc_driver_probe(dev);
        EXPECT_LT(ret, 0);
        // The message carries the mapped line, not the source number in `busy`.
        EXPECT_TRUE(logged("failed to install irq (" + std::to_string(line) + ")")) << busy;
        EXPECT_EQ(fsl_lbc_ctrl_dev, nullptr);
        irq_desc* main = irq_to_desc(pic.line(19));
        ASSERT_NE(main, nullptr);
        if (busy == 16)
            EXPECT_EQ(main->action, nullptr);  // given back
        else
            EXPECT_STREQ(main->action->name, "other");
        TearDown();
        SetUp();
    }
}

int wakes;
// Takes the place of a sleeping task: a wake-up of the queue calls it directly, so the count is
// final when the handler returns.
int count_wake(wait_queue_entry*, unsigned, int, void*)
{
    wakes++;
    return 1;
}

TEST_F(Lbc, TheErrorInterruptReportsEachEvent)
{
    controller();
    platform_device* dev = platform_device_alloc("lbc-report", -1);
    ASSERT_EQ(platform_device_add(dev), 0);
    ctrl.dev = &dev->dev;
    wait_queue_entry waiter{};
    waiter.func = count_wake;
    add_wait_queue(&ctrl.irq_wait, &waiter);
    struct {
        u32 status;
        // The CC, FCT and PAR events wake a sleeper on the queue; the bus monitor, atomic and UPM
        // events do not.
        bool wakes;
        // Each message prints the whole status, so 0x100 together with 0x80000000 gives two lines
        // that both show 0x80000100.
        std::vector<const char*> messages;
    } cases[] = {
        {LTESR_CC, true, {}},
        {LTESR_BM, false, {"Local bus monitor time-out: LTESR 0x80000000"}},
        {LTESR_FCT, true, {"FCM command time-out: LTESR 0x40000000"}},
        {LTESR_PAR, true, {"Parity or Uncorrectable ECC error: LTESR 0x20000000"}},
        {LTESR_ATMW | LTESR_ATMR,
         false,
         {"Atomic write error: LTESR 0x00C00000", "Atomic read error: LTESR 0x00C00000"}},
        {LTESR_UPM, false, {}},
        {0x00000100 | LTESR_BM,
         false,
         {"Local bus monitor time-out: LTESR 0x80000100", "Unknown error: LTESR 0x80000100"}},
    };
    for (const auto& c : cases) {
        test_log.clear();
        wakes = 0;
        lbc_model_set(model.get(), LBC_LTEATR, 0x77);
        lbc_model_set(model.get(), LBC_LTEAR, 0x88);
        // Set rather than raised: `irq` is 0 here and the handler is called by hand below.
        lbc_model_set(model.get(), LBC_LTESR, c.status);
        EXPECT_EQ(lbc_error_irq_handler(0, &ctrl), IRQ_CLAIMED) << std::hex << c.status;
        EXPECT_EQ(ctrl.status, c.status);
        EXPECT_EQ(model->ltesr, 0u);
        EXPECT_EQ(reg(LBC_LTEATR), 0u);
        EXPECT_EQ(reg(LBC_LTEAR), 0u);
        EXPECT_EQ(wakes, c.wakes ? 1 : 0) << std::hex << c.status;
        size_t lines = 0;
        for (const char* m : c.messages) {
            EXPECT_TRUE(logged(m)) << m;
            lines++;
        }
        // Counting newlines catches extra messages too; the CC and UPM cases must log nothing.
        EXPECT_EQ(size_t(std::count(test_log.begin(), test_log.end(), '\n')), lines) << test_log;
    }
    test_log.clear();
    // LTESR is 0 after the last case, so this marker would be overwritten if the handler recorded
    // an empty status.
    ctrl.status = 0x1234;
    EXPECT_EQ(lbc_error_irq_handler(0, &ctrl), IRQ_UNCLAIMED);
    EXPECT_EQ(ctrl.status, 0x1234u);  // nothing happened, nothing recorded
    EXPECT_EQ(test_log, "");
    // The entry is on the stack while the queue belongs to the fixture, so it is unlinked before
    // the case returns.
    remove_wait_queue(&ctrl.irq_wait, &waiter);
    platform_device_unregister(dev);
}

}  // namespace
}  // namespace varnu::test

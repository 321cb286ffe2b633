// The Integrated Flash Controller on its register model: the core's bank lookup, error
// reporting and a failed bind that leaves no controller behind; the NAND driver binding to
// a bank, its sequences reaching the chip model, its SRAM buffers and byte hooks, and the
// hardware ECC status it decodes.
#include "../base/fixture.h"

#include <host_io.h>

#include <memory>

#include <varnu/devres.h>
#include <varnu/fsl_ifc.h>
#include <varnu/irqreturn.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/rawnand.h>
#include <varnu/platform_device.h>
#include <varnu/string.h>

#include "../of/dt_fixture.h"
#include "ifc_model.h"

namespace varnu::test {
namespace {

constexpr u64 NAND_BASE = 0xff800000;
const u8 chip_id[8] = {0xec, 0xf2, 0x00, 0x15, 0x40, 0, 0, 0};

// The mapping hook is a plain function without a context argument, so it finds the model of the
// running test here.
ifc_model* current_model;
// Sends the driver's mappings into the model: the NAND window to the SRAM buffers and the
// controller address to the registers. Other addresses get ordinary zeroed memory.
void* map_model(unsigned long phys, size_t size)
{
    if (phys == NAND_BASE)
        return current_model->sram;
    if (phys == 0xffe1e000)
        return current_model->regs;
    return calloc(1, size);
}

// A test normally calls controller() to publish a ready controller, then tree() to describe the
// hardware, then device_for() to create the device it probes. The failed-bind case skips
// controller(), because there the core's own probe has to create the record.
struct Ifc : DeviceModelTest {
    std::unique_ptr<nand_model> chip = std::make_unique<nand_model>();
    std::unique_ptr<ifc_model> model = std::make_unique<ifc_model>();
    ifc_controller ctrl{};
    platform_device* pdev = nullptr;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        // The class is global and is kept for later tests, so it is created once.
        if (!mtd_class)
            mtd_class = class_create(nullptr, "mtd");
        current_model = model.get();
        host::ioremap_hook = map_model;
    }
    void TearDown() override
    {
        if (pdev) {
            // Whatever a failed or finished bind left in the device's managed memory.
            (void)devres_release_device(&pdev->dev);
            platform_device_unregister(pdev);
        }
        host::ioremap_hook = nullptr;
        // The device is gone by now, so nothing bound to it can still use the registers or the
        // chip.
        ifc_model_release(model.get());
        nand_model_release(chip.get());
        // The published record may be this fixture's own member, so the global pointer must not
        // outlive it. The trees go last, after the device whose node lies in them.
        fsl_ifc_ctrl_dev = nullptr;
        dt_test::reset_live_tree();
        dt_test::free_trees();
        DeviceModelTest::TearDown();
    }
    // A bound controller of the given version with a 64 MiB NAND chip model on bank 0 (2 KiB
    // pages); `csor` is bank 0's option register.
    void controller(int version, u32 csor = 1u << IFC_OPT_PAGE_SHIFT)
    {
        // 2048-byte pages, 64 spare bytes, 64 pages per block and 512 blocks: 2048 * 64 * 512 is
        // 64 MiB.
        ASSERT_TRUE(nand_model_init(chip.get(), 2048, 64, 64, 512, chip_id));
        ifc_model_init(model.get(), version, chip.get());
        // Must follow ifc_model_init, which zeroes the registers. The bank needs the valid bit as
        // well as the base address to be found.
        ifc_model_set(model.get(), IFC_CS_PROPERTY(0), u32(NAND_BASE) | IFC_CS_MACHINE_NAND | IFC_CS_VALID);
        ifc_model_set(model.get(), IFC_CS_OPTION(0), csor);
        ctrl.gregs = model->regs;
        // The runtime block moves with the version, so its address comes from the model rather
        // than from a constant.
        ctrl.rregs = model->regs + model->runtime_base;
        ctrl.version = version;
        ctrl.banks = version == IFC_VERSION_1_0 ? 4 : 8;
        init_waitqueue_head(&ctrl.nand_wait);
        // Connects the model's interrupt to this controller. Until this is set, sequences finish
        // without calling the handler.
        model->ctrl = &ctrl;
        fsl_ifc_ctrl_dev = &ctrl;
    }
    // The path is looked up in the live tree, so tree() must come first. The device is remembered
    // in `pdev`, which lets TearDown remove it even when the probe failed.
    platform_device* device_for(const char* path)
    {
        pdev = platform_device_alloc("ifc-test", -1);
        EXPECT_NE(pdev, nullptr);
        pdev->dev.of_node = of_find_node_by_path(path);
        EXPECT_NE(pdev->dev.of_node, nullptr);
        EXPECT_EQ(platform_device_add(pdev), 0);
        return pdev;
    }
    // The root uses two cells each for address and size, so a `reg` entry takes four: <0
    // 0xff800000 0 0x10000> is base 0xff800000 with size 0x10000.
    void tree(const char* nodes)
    {
        dt_test::make_live_tree(dt_test::compile_dts(std::string("/ { #address-cells = <2>; #size-cells = <2>; ") +
                                                     nodes + " };"));
    }
    // Meaningful only between a successful probe and the unbind, as it reads what the NAND driver
    // stored as its device data.
    nand_chip* bound_chip() { return static_cast<nand_chip*>(dev_get_drvdata(&pdev->dev)); }
};

// The two errors differ: -ENODEV means there is no controller to ask, -ENOENT that no valid bank
// has this base.
TEST_F(Ifc, BanksAreFoundByTheirBaseAmongTheValidOnes)
{
    EXPECT_EQ(fsl_ifc_find(NAND_BASE), -ENODEV);  // before a bind
    controller(IFC_VERSION_1_1);
    // Banks 1 and 2 share a base, so the answer 2 below shows that the valid bit is checked and
    // not just the address. The low bits of the address looked up do not matter.
    ifc_model_set(model.get(), IFC_CS_PROPERTY(1), 0xfe000000);  // not valid
    ifc_model_set(model.get(), IFC_CS_PROPERTY(2), 0xfe000000 | IFC_CS_VALID);
    EXPECT_EQ(fsl_ifc_find(0xfe00abcd), 2);
    EXPECT_EQ(fsl_ifc_find(NAND_BASE + 0x1234), 0);
    EXPECT_EQ(fsl_ifc_find(0x12340000), -ENOENT);
}

TEST_F(Ifc, TheErrorInterruptReportsTheFailedTransaction)
{
    controller(IFC_VERSION_1_1);
    EXPECT_EQ(fsl_ifc_error_irq(0, &ctrl), IRQ_UNCLAIMED);
    EXPECT_FALSE(logged("transaction sent"));
    // The model's own copy is set along with the register. Without it, any store to the register
    // would bring back 0, and the final check could not tell whether the driver cleared the right
    // bit.
    model->cm_event = IFC_CM_TRANSACTION_ERROR;
    ifc_model_set(model.get(), IFC_CM_EVENT_STATUS, IFC_CM_TRANSACTION_ERROR);
    // The value carries 0x0A in bits 20 to 27 and 0x12 in bits 8 to 15, which come back below as
    // the AXI and source IDs.
    ifc_model_set(model.get(), IFC_CM_ERATTR0, 0x80a01200);
    ifc_model_set(model.get(), IFC_ERADDR, 0x12345678);
    EXPECT_EQ(fsl_ifc_error_irq(0, &ctrl), IRQ_CLAIMED);
    EXPECT_TRUE(logged("transaction sent to IFC is not mapped toany memory bank 0x80000000"));
    EXPECT_TRUE(logged("Read transaction errorCM_ERATTR0 0x80A01200"));
    EXPECT_TRUE(logged("AXI ID of the errortransaction 0x0000000A"));
    EXPECT_TRUE(logged("SRC ID of the errortransaction 0x00000012"));
    EXPECT_TRUE(logged("Transaction Address corresponding to errorERADDR 0x12345678"));
    EXPECT_EQ(ifc_model_get(model.get(), IFC_CM_EVENT_STATUS), 0u);  // cleared
}

TEST_F(Ifc, AFailedBindLeavesNoControllerBehind)
{
    ASSERT_TRUE(nand_model_init(chip.get(), 2048, 64, 64, 512, chip_id));
    ifc_model_init(model.get(), IFC_VERSION_2_0, chip.get());
    // Registers but no interrupt: the bind fails after the record was published.
    tree("ifc@ffe1e000 { compatible = \"fsl,ifc\"; reg = <0 0xffe1e000 0 0x2000>; };");
    platform_device* dev = device_for("/ifc@ffe1e000");
    // The version line in the log proves that the probe got as far as reading the registers, so
    // the null pointer afterwards is the result of cleaning up and not of an early exit.
    EXPECT_EQ(fsl_ifc_core_probe(dev), -ENODEV);
    EXPECT_TRUE(logged("IFC version 2.0, 8 banks"));
    EXPECT_TRUE(logged("failed to get irq resource for IFC"));
    EXPECT_EQ(fsl_ifc_ctrl_dev, nullptr);
    EXPECT_EQ(fsl_ifc_find(NAND_BASE), -ENODEV);
}

TEST_F(Ifc, TheNandDriverScansTheChipOnItsBankAndMovesPages)
{
    controller(IFC_VERSION_1_1);
    tree("nand@ff800000 { compatible = \"fsl,ifc-nand\"; reg = <0 0xff800000 0 0x10000>; };");
    ASSERT_EQ(fsl_ifc_nand_probe(device_for("/nand@ff800000")), 0);
    EXPECT_TRUE(logged("IFC NAND device at 0xff800000, bank 0"));
    EXPECT_TRUE(logged("nand: device found, Manufacturer ID: 0xec, Chip ID: 0xf2"));
    // The table goes into the last block: 64 MiB is 0x4000000, and one block of 64 * 2048 bytes is
    // 0x20000, which gives 0x3fe0000.
    EXPECT_TRUE(logged("Bad block table written to 0x000003fe0000, version 0x01"));
    mtd_device* mtd = get_mtd_device_nm("ff800000.flash");
    ASSERT_FALSE(IS_ERR(mtd));
    EXPECT_EQ(bound_chip()->ecc.mode, u32(NAND_ECC_SOFT));  // hardware ECC off in CS_OPTION
    std::vector<u8> page(2048), back(2048);
    for (size_t i = 0; i < page.size(); i++)
        page[i] = u8(i * 5 + 1);
    size_t retlen;
    ASSERT_EQ(mtd_write(mtd, 5 * 2048, 2048, &retlen, page.data()), 0);
    // Compared with the chip model directly, so a write and a read that are wrong in the same way
    // cannot cancel out.
    EXPECT_EQ(memcmp(nand_model_page(chip.get(), 5), page.data(), 2048), 0);
    ASSERT_EQ(mtd_read(mtd, 5 * 2048, 2048, &retlen, back.data()), 0);
    EXPECT_EQ(back, page);
    // Page 5 with 2 KiB pages uses SRAM buffer 1 (mask 3): at twice the page size.
    EXPECT_EQ(memcmp(model->sram + 4096, page.data(), 2048), 0);
    put_mtd_device(mtd);
    EXPECT_EQ(fsl_ifc_nand_unbind(pdev), 0);
    // The state shared between banks goes away with the last bank that was bound.
    EXPECT_EQ(ctrl.nand_shared, nullptr);
}

// Each command sets how many bytes may be read. STATUS allows one, so a second read_byte returns
// 0xff and logs an error. READID allows eight: after four are taken, a request for ten finds four
// left.
TEST_F(Ifc, ByteHooksStopAtWhatTheCommandMadeReadable)
{
    controller(IFC_VERSION_2_0);
    tree("nand@ff800000 { compatible = \"fsl,ifc-nand\"; reg = <0 0xff800000 0 0x10000>; };");
    ASSERT_EQ(fsl_ifc_nand_probe(device_for("/nand@ff800000")), 0);
    nand_chip* chip_rec = bound_chip();
    chip->status = 0x40;  // write protected, as the chip says
    chip_rec->legacy.cmdfunc(chip_rec, NAND_CMD_STATUS, -1, -1);
    // The chip's 0x40 comes back with 0x80 added, the bit that means not write protected in a NAND
    // status byte.
    EXPECT_EQ(chip_rec->legacy.read_byte(chip_rec), 0xc0);  // the driver reports it writable
    // Emptied so that the message found next can only come from the read past the end.
    test_log.clear();
    EXPECT_EQ(chip_rec->legacy.read_byte(chip_rec), 0xff);
    EXPECT_TRUE(logged("fsl_ifc_read_byte: beyond end of buffer"));
    u8 id[10];
    chip_rec->legacy.cmdfunc(chip_rec, NAND_CMD_READID, 0, -1);
    chip_rec->legacy.read_buf(chip_rec, id, 4);
    EXPECT_EQ(id[1], 0xf2);
    chip_rec->legacy.read_buf(chip_rec, id, 10);
    EXPECT_TRUE(logged("fsl_ifc_read_buf: beyond end of buffer (10 requested, 4 available)"));
    chip_rec->legacy.cmdfunc(chip_rec, 0x42, -1, -1);
    EXPECT_TRUE(logged("fsl_ifc_cmdfunc: error, unsupported command 0x42."));
    EXPECT_EQ(fsl_ifc_nand_unbind(pdev), 0);
}

TEST_F(Ifc, HardwareEccCountsAreDecodedAndAnErasedPageReadsClean)
{
    // The ECC bit in the option register is what makes the driver choose hardware ECC; the page
    // size field is the same as in the default.
    controller(IFC_VERSION_1_1, (1u << IFC_OPT_PAGE_SHIFT) | IFC_OPT_ECC_ENABLE);
    tree("nand@ff800000 { compatible = \"fsl,ifc-nand\"; reg = <0 0xff800000 0 0x10000>; };");
    ASSERT_EQ(fsl_ifc_nand_probe(device_for("/nand@ff800000")), 0);
    nand_chip* chip_rec = bound_chip();
    mtd_device* mtd = nand_to_mtd(chip_rec);
    EXPECT_EQ(chip_rec->ecc.mode, u32(NAND_ECC_HW));
    EXPECT_EQ(chip_rec->ecc.strength, 4);
    // Of the 64 spare bytes, 32 hold ECC starting at offset 8. That leaves 24 behind them and 6 in
    // front, 30 in total.
    EXPECT_EQ(mtd->oobavail, 6u + 64 - (32 + 8));
    // Page 8 uses buffer 0: sectors 0-3, all in status word 0.
    std::vector<u8> back(2048);
    size_t retlen;
    u32 corrected = mtd->ecc_counts.corrected_bits;
    // One byte per sector with counts 2, 3, 1 and 0. The statistics grow by their sum, 6, while
    // the return value depends on the worst sector, 3.
    ifc_model_set(model.get(), model->runtime_base + IFC_NAND_ECC_STATUS(0), 0x00010302);
    EXPECT_EQ(mtd_read(mtd, 8 * 2048, 2048, &retlen, back.data()), -EUCLEAN);  // 3 at threshold 3
    EXPECT_EQ(mtd->ecc_counts.corrected_bits, corrected + 6);
    // An uncorrectable sector of an erased page: every step reads as erased.
    ifc_model_set(model.get(), model->runtime_base + IFC_NAND_ECC_STATUS(0), 0x0f000000);
    u32 failures = mtd->ecc_counts.ecc_failures;
    // Page 8 was never written, so the uncorrectable mark is taken as a sign of erased flash: the
    // read succeeds and the failure count does not move.
    EXPECT_EQ(mtd_read(mtd, 8 * 2048, 2048, &retlen, back.data()), 0);
    EXPECT_EQ(mtd->ecc_counts.ecc_failures, failures);
    EXPECT_EQ(fsl_ifc_nand_unbind(pdev), 0);
}

// Both probes return -ENODEV for different reasons: first no controller is published, then bank 0
// has a base other than the device's. The log line tells the second from the first.
TEST_F(Ifc, TheNandDriverNeedsTheController)
{
    tree("nand@ff800000 { compatible = \"fsl,ifc-nand\"; reg = <0 0xff800000 0 0x10000>; };");
    EXPECT_EQ(fsl_ifc_nand_probe(device_for("/nand@ff800000")), -ENODEV);
    controller(IFC_VERSION_1_1);
    ifc_model_set(model.get(), IFC_CS_PROPERTY(0), 0xf0000000 | IFC_CS_MACHINE_NAND | IFC_CS_VALID);
    // The same device is probed again, as the first attempt failed before binding it.
    EXPECT_EQ(fsl_ifc_nand_probe(pdev), -ENODEV);
    EXPECT_TRUE(logged("fsl_ifc_nand_probe: address did not match any chip selects"));
}

}  // namespace
}  // namespace varnu::test

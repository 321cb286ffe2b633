// The scan without SFDP: the commands chosen from the row, the device tree and the maker;
// what the controller refuses; the address width and the 4-byte opcodes; the flags carried
// to the chip and the MTD device; the probe of the "spi-nor" driver.
#include "spinor_fixture.h"

#include <varnu/mtd/partitions.h>

namespace varnu::test {
namespace {

struct SpiNorScan : SpiNorTest {};

TEST_F(SpiNorScan, ALargePartWithFourByteOpcodesUsesThemWithoutEnteringFourByteMode)
{
    chip({0xc2, 0x25, 0x39}, 32 * MiB);  // mx25u25635f
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->addr_width, 4);
    EXPECT_EQ(nor->read_opcode, 0x0c);  // fast read, no tree node to forbid it
    EXPECT_EQ(nor->program_opcode, 0x12);
    EXPECT_EQ(nor->erase_opcode, 0xdc);
    EXPECT_FALSE(model->mode4);

    drop_device();
    ASSERT_EQ(scan(nullptr, node("")), 0);  // a node without "m25p,fast-read"
    EXPECT_EQ(nor->read_opcode, 0x13);
    EXPECT_EQ(nor->read_dummy, 0);
}

TEST_F(SpiNorScan, FastReadNeedsTheTreePropertyWhenTheDeviceHasANode)
{
    struct {
        const char* props;
        bool with_node;
        u8 opcode;
    } cases[] = {
        {"", false, 0x0b},
        {"", true, 0x03},
        {"m25p,fast-read;", true, 0x0b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.props);
        chip({0x20, 0x20, 0x14}, 1 * MiB);  // m25p80: neither dual nor quad reads
        ASSERT_EQ(scan(nullptr, c.with_node ? node(c.props) : nullptr), 0);
        EXPECT_EQ(nor->read_opcode, c.opcode);
        EXPECT_EQ(nor->addr_width, 3);
        drop_device();
        if (have_tree) {
            dt_test::reset_live_tree();
            dt_test::free_trees();
            have_tree = false;
        }
        spi_nor_model_release(model.get());
    }
    // A row that forbids fast read keeps plain reads even with the property.
    ASSERT_EQ(spi_nor_model_init(model.get(), std::vector<u8>(6, 0).data(), 512 * 1024), true);
    ASSERT_EQ(scan("mr25h40", node("m25p,fast-read;")), 0);
    EXPECT_EQ(nor->read_opcode, 0x03);
    EXPECT_EQ(nor->mtd.flags, MTD_WRITEABLE | MTD_BIT_WRITEABLE | MTD_NO_ERASE);
    EXPECT_EQ(nor->addr_width, 3);
}

TEST_F(SpiNorScan, ALargeWinbondPartEntersFourByteModeUnlessItsResetIsBroken)
{
    chip({0xef, 0x40, 0x19}, 32 * MiB);  // w25q256; no SFDP on the model
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->addr_width, 4);
    EXPECT_TRUE(model->mode4);
    EXPECT_EQ(nor->read_opcode, 0x6b);  // quad output, 3-byte opcode in 4-byte mode
    EXPECT_EQ(nor->read_proto, NOR_PROTO_1_1_4);
    EXPECT_EQ(model->cr & 0x02, 0x02);  // quad enabled on the way
    EXPECT_EQ(nor->mtd.lock, nor_mtd_lock);  // Winbond parts lock through the status register

    drop_device();
    model->mode4 = false;
    ASSERT_EQ(scan(nullptr, node("broken-flash-reset;")), 0);
    EXPECT_TRUE(logged("enabling reset hack; may not recover from unexpected reboots"));
    EXPECT_EQ(nor->addr_width, 3);
    EXPECT_FALSE(model->mode4);
    EXPECT_TRUE(nor->flags & NOR_F_BROKEN_RESET);
}

TEST_F(SpiNorScan, AControllerWithoutFourAddressBytesServesOnlyPartsUpTo16MiB)
{
    chip({0xef, 0x70, 0x18}, 16 * MiB);  // w25q128jv
    model->refuse_4byte = true;
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->addr_width, 3);
    EXPECT_EQ(nor->read_opcode, 0x6b);
    drop_device();
    spi_nor_model_release(model.get());

    chip({0xc2, 0x25, 0x39}, 32 * MiB);
    model->refuse_4byte = true;
    EXPECT_EQ(scan(), -EINVAL);
    EXPECT_TRUE(logged("can't select read settings supported by both the SPI controller and memory."));
}

TEST_F(SpiNorScan, TheSettingsFollowWhatTheControllerTakes)
{
    chip({0xef, 0x70, 0x18}, 16 * MiB);  // w25q128jv
    model->max_lines = 2;  // dual but not quad
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->read_opcode, 0x3b);
    EXPECT_EQ(nor->read_proto, NOR_PROTO_1_1_2);
    EXPECT_EQ(model->cr & 0x02, 0);  // no quad protocol, no quad enable
    drop_device();
    // Only plain reads requested: the program setting is then missing.
    EXPECT_EQ(scan(nullptr, nullptr, NOR_CAP_READ), -EINVAL);
    EXPECT_TRUE(logged("can't select write settings supported by both the SPI controller and memory."));
}

TEST_F(SpiNorScan, ARecordWithoutTransportIsRefused)
{
    chip({0xef, 0x40, 0x18}, 16 * MiB);
    record();
    nor->spimem = nullptr;
    EXPECT_EQ(spi_nor_scan(nor, nullptr, NOR_CAP_ALL), -EINVAL);
    EXPECT_TRUE(logged("spi-nor: please fill all the necessary fields!"));
    nor->dev = nullptr;
    nor->spimem = &model->mem;
    EXPECT_EQ(spi_nor_scan(nor, nullptr, NOR_CAP_ALL), -EINVAL);
}

TEST_F(SpiNorScan, RowFlagsReachTheChipAndTheMtdDevice)
{
    chip({0xbf, 0x25, 0x8d}, 512 * 1024);  // sst25vf040b
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->mtd.write, nor_mtd_sst_write);
    EXPECT_EQ(nor->mtd.erasesize, 65536u);  // the row's sector among 4 KiB and 64 KiB
    EXPECT_EQ(nor->erase_opcode, 0xd8);
    EXPECT_EQ(nor->mtd.type, MTD_NORFLASH);
    EXPECT_EQ(nor->mtd.writesize, 1u);
    EXPECT_EQ(nor->mtd.write_buffer_size, 256u);
    EXPECT_EQ(nor->mtd.lock, nullptr);  // no locking for this maker without the row's flag
    // The quad-enable default is the blind configuration write: clearing the protection
    // must then keep the configuration register.
    EXPECT_EQ(nor->clear_sr_bp, nor_clear_bp_keep_config);
    drop_device();
    spi_nor_model_release(model.get());

    chip({0x20, 0xba, 0x17}, 8 * MiB);  // n25q064: Micron defaults
    model->sr = 0x1c;  // protected at power-up, and left so: the row has no lock flag
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->params.set_4byte, addr4_enter_exit_wren);
    EXPECT_EQ(nor->params.quad_enable, nullptr);
    EXPECT_TRUE(nor->flags & NOR_F_HAS_LOCK);
    EXPECT_EQ(nor->mtd.is_locked, nor_mtd_is_locked);
    EXPECT_EQ(model->sr & 0x1c, 0x1c);
    EXPECT_EQ(mtd_is_locked(mtd(), 0, 8 * MiB), 1);
    EXPECT_EQ(mtd_unlock(mtd(), 0, 8 * MiB), 0);
    EXPECT_EQ(mtd_is_locked(mtd(), 0, 64 * 1024), 0);
    drop_device();
    spi_nor_model_release(model.get());

    chip({0xc2, 0x20, 0x17}, 8 * MiB);  // mx25l6405d: a fourth protection bit
    model->sr = 0x3c;
    ASSERT_EQ(scan(), 0);
    EXPECT_TRUE(nor->flags & NOR_F_SR_BP3);
    EXPECT_EQ(model->sr & 0x3c, 0);
}

TEST_F(SpiNorScan, LargeSpansionPartsUseFourByteOpcodesAndTheirRowSector)
{
    chip({0x01, 0x02, 0x19, 0x4d, 0x00}, 32 * MiB, 256, 256 * 1024);  // s25fl256s0
    ASSERT_EQ(scan(), 0);
    EXPECT_TRUE(nor->flags & NOR_F_4B_OPCODES);
    EXPECT_TRUE(nor->flags & NOR_F_USE_CLSR);
    EXPECT_EQ(nor->mtd.erasesize, 256u * 1024);
    EXPECT_EQ(nor->erase_opcode, 0xdc);
    EXPECT_EQ(nor->read_opcode, 0x6c);
    EXPECT_FALSE(model->mode4);
}

TEST_F(SpiNorScan, QuadModeThatCannotBeEnabledFailsTheScan)
{
    chip({0xc2, 0x25, 0x36}, 4 * MiB);  // mx25u3235f: quad enable is status bit 6
    model->sr_writable = 0xbe;          // and the bit does not stick
    EXPECT_EQ(scan(), -EINVAL);
    EXPECT_TRUE(logged("Macronix Quad bit not set"));
    EXPECT_TRUE(logged("quad mode not supported"));
    drop_device();
    model->sr_writable = 0xfe;
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(model->sr & 0x40, 0x40);
}

TEST_F(SpiNorScan, SpartanPartsAddressPagesByTheirSizeUnlessSetToPowerOfTwoPages)
{
    chip({0x1f, 0x22, 0x00}, 64 * 2112, 264, 2112);  // 3S50AN
    model->s3an = true;
    model->xsr = 0x80;
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->mtd.erasesize, 2112u);
    EXPECT_EQ(nor->mtd.size, 64u * 2112);
    EXPECT_EQ(nor->program_opcode, 0x82);
    EXPECT_TRUE(nor->flags & NOR_F_NO_CHIP_ERASE);
    EXPECT_EQ(s3an_page_addr(nor, 264 + 5), (1u << 9) | 5);
    u8 data[4] = {1, 2, 3, 4};
    size_t retlen = 0;
    ASSERT_EQ(mtd_write(mtd(), 264 * 3 + 10, 4, &retlen, data), 0);
    auto progs = ops_with(0x82);
    ASSERT_EQ(progs.size(), 1u);
    EXPECT_EQ(progs[0].addr, (3u << 9) | 10);
    drop_device();

    model->xsr = 0x81;  // power-of-two pages
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->page_size, 256u);
    EXPECT_EQ(nor->mtd.size, 8u * 256 * 64);
    EXPECT_EQ(nor->mtd.erasesize, 2048u);
    EXPECT_EQ(nor->params.convert_addr, nullptr);
}

TEST_F(SpiNorScan, TheProbeNamesTheDeviceAndRegistersIt)
{
    chip({0xef, 0x40, 0x18}, 16 * MiB);
    model->spi->dev.of_node = node("label = \"boot-flash\";");
    (void)strscpy(model->spi->modalias, "m25p80", sizeof(model->spi->modalias));  // the board's idea; the chip answers otherwise
    add_spi_device();
    ASSERT_EQ(nor_drv_probe(&model->mem), 0);
    nor = static_cast<spi_nor_chip*>(spi_mem_get_drvdata(&model->mem));
    EXPECT_STREQ(nor->mtd.name, "boot-flash");
    EXPECT_TRUE(logged("found w25q128, expected m25p80"));
    mtd_device* found = get_mtd_device_nm("boot-flash");
    ASSERT_FALSE(IS_ERR(found));
    EXPECT_EQ(found, &nor->mtd);
    put_mtd_device(found);
    EXPECT_EQ(nor_drv_remove(&model->mem), 0);
    EXPECT_TRUE(IS_ERR(get_mtd_device_nm("boot-flash")));
}

TEST_F(SpiNorScan, ProbePlatformDataNamesAndTypesThePart)
{
    chip({0, 0, 0}, 1 * MiB);
    model->fail_opcode = 0x9f;
    flash_platform_data pd = {"board-nor", nullptr, 0, "m25p80-nonjedec"};
    model->spi->dev.platform_data = &pd;
    add_spi_device();
    ASSERT_EQ(nor_drv_probe(&model->mem), 0);
    nor = static_cast<spi_nor_chip*>(spi_mem_get_drvdata(&model->mem));
    EXPECT_STREQ(nor->mtd.name, "board-nor");
    EXPECT_STREQ(nor->info->name, "m25p80-nonjedec");
    EXPECT_EQ(nor_drv_remove(&model->mem), 0);
    model->spi->dev.platform_data = nullptr;
}

}  // namespace
}  // namespace varnu::test

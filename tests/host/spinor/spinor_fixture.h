// The SPI NOR tests' fixture: a chip record over the SPI NOR chip model, scanned as the
// "spi-nor" driver's probe scans it, with the log captured; and a builder of SFDP spaces.
#pragma once

#include "../base/fixture.h"

#include <memory>
#include <string>
#include <vector>

#include <varnu/devres.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/spi-nor.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>

#include "../../kernel/mtd/models/spi_nor_model.h"
#include "../of/dt_fixture.h"

namespace varnu::test {

constexpr u64 MiB = 1024 * 1024;

// An SFDP space: the header, one parameter header per table, the tables after them.
struct sfdp_table {
    u16 id;
    u8 minor;
    u8 major;
    std::vector<u32> dwords;
    int length_override = -1;  // a parameter header that lies about its length
};

inline std::vector<u8> sfdp_build(const std::vector<sfdp_table>& tables)
{
    std::vector<u8> out(8 + 8 * tables.size());
    memcpy(out.data(), "SFDP", 4);
    out[4] = 6;
    out[5] = 1;
    out[6] = u8(tables.size() - 1);
    out[7] = 0xff;
    for (size_t i = 0; i < tables.size(); i++) {
        const sfdp_table& t = tables[i];
        u32 ptr = u32(out.size());
        u8* h = &out[8 + 8 * i];
        h[0] = u8(t.id);
        h[1] = t.minor;
        h[2] = t.major;
        h[3] = u8(t.length_override >= 0 ? t.length_override : int(t.dwords.size()));
        h[4] = u8(ptr);
        h[5] = u8(ptr >> 8);
        h[6] = u8(ptr >> 16);
        h[7] = u8(t.id >> 8);
        for (u32 d : t.dwords)
            for (int b = 0; b < 4; b++)
                out.push_back(u8(d >> (8 * b)));
    }
    return out;
}

// A 16-dword basic table: `size` bytes, 256-byte pages, the erase types given as (log2 size,
// opcode) pairs in table order, 3-byte addressing, no quad-enable requirement.
inline std::vector<u32> bfpt(u64 size, std::vector<std::pair<u8, u8>> erases = {{12, 0x20}, {16, 0xd8}})
{
    std::vector<u32> d(16, 0);
    d[1] = u32(size * 8 - 1);
    for (size_t i = 0; i < erases.size() && i < 4; i++)
        d[7 + i / 2] |= u32(erases[i].first | erases[i].second << 8) << (16 * (i % 2));
    d[10] = 8u << 4;
    return d;
}

struct SpiNorTest : DeviceModelTest {
    std::unique_ptr<spi_nor_model> model = std::make_unique<spi_nor_model>();
    std::vector<u8> sfdp;
    platform_device* pdev = nullptr;
    spi_nor_chip* nor = nullptr;
    bool have_tree = false;
    bool spi_added = false;

    // The model's SPI device as a bound flash needs it: named and in the device model.
    void add_spi_device()
    {
        ASSERT_EQ(dev_set_name(&model->spi->dev, "spi0.0"), 0);
        ASSERT_EQ(device_add(&model->spi->dev), 0);
        spi_added = true;
    }

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        memset(model.get(), 0, sizeof(spi_nor_model));
        if (!mtd_class)
            mtd_class = class_create(nullptr, "mtd");
    }
    void drop_device()
    {
        if (pdev) {
            (void)devres_release_device(&pdev->dev);
            platform_device_unregister(pdev);
        }
        pdev = nullptr;
        nor = nullptr;
    }
    void TearDown() override
    {
        drop_device();
        if (spi_added)
            device_del(&model->spi->dev);
        spi_nor_model_release(model.get());
        if (have_tree) {
            dt_test::reset_live_tree();
            dt_test::free_trees();
        }
        DeviceModelTest::TearDown();
    }
    void chip(std::vector<u8> id, u64 size, u32 page = 256, u32 sector = 0x10000)
    {
        id.resize(6, 0);
        ASSERT_TRUE(spi_nor_model_init(model.get(), id.data(), size, page, sector));
    }
    void with_sfdp(const std::vector<sfdp_table>& tables)
    {
        sfdp = sfdp_build(tables);
        model->sfdp = sfdp.data();
        model->sfdp_len = sfdp.size();
    }
    // A flash node of the live tree with the given properties.
    device_node* node(const std::string& props)
    {
        dt_test::make_live_tree(dt_test::compile_dts("/ { flash { compatible = \"jedec,spi-nor\"; " + props + " }; };"));
        have_tree = true;
        return of_find_node_by_path("/flash");
    }
    // A chip record as the probe prepares it, not yet scanned.
    spi_nor_chip* record(device_node* np = nullptr)
    {
        pdev = platform_device_alloc("spi-nor-test", -1);
        EXPECT_NE(pdev, nullptr);
        EXPECT_EQ(platform_device_add(pdev), 0);
        nor = static_cast<spi_nor_chip*>(devm_kzalloc(&pdev->dev, sizeof(spi_nor_chip), GFP_KERNEL));
        new (nor) spi_nor_chip();
        nor->dev = &pdev->dev;
        nor->spimem = &model->mem;
        nor->mtd.device.of_node = np;
        return nor;
    }
    int scan(const char* name = nullptr, device_node* np = nullptr, u32 caps = NOR_CAP_ALL)
    {
        record(np);
        int ret = spi_nor_scan(nor, name, caps);
        model->nlog = 0;  // the cases look at what follows the scan
        return ret;
    }
    mtd_device* mtd() { return &nor->mtd; }
    // The opcodes the chip saw since the scan (or the last clear).
    std::vector<u8> opcodes() const
    {
        std::vector<u8> v;
        for (unsigned i = 0; i < model->nlog; i++)
            v.push_back(model->log[i].opcode);
        return v;
    }
    std::vector<spi_nor_model_op> ops_with(u8 opcode) const
    {
        std::vector<spi_nor_model_op> v;
        for (unsigned i = 0; i < model->nlog; i++)
            if (model->log[i].opcode == opcode)
                v.push_back(model->log[i]);
        return v;
    }
    bool saw(u8 opcode) const { return !ops_with(opcode).empty(); }
};

}  // namespace varnu::test

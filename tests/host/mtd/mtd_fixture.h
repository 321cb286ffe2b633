// Shared set-up of the MTD tests: the device model with the "mtd" class, RAM flash devices
// that the case owns, and a check that every case leaves the registry empty.
#pragma once

#include "../base/fixture.h"

#include <memory>
#include <string>
#include <vector>

#include <varnu/mtd/mtd.h>
#include <varnu/mtd/partitions.h>
#include <varnu/seq_file.h>

#include "../../../drivers/mtd/mtdcore.h"
#include "../../kernel/mtd/models/ram_flash.h"

namespace varnu::test {

struct MtdTest : DeviceModelTest {
    std::vector<std::unique_ptr<ram_flash>> flashes;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        if (!mtd_class) {
            mtd_class = class_create(nullptr, "mtd");
            ASSERT_FALSE(IS_ERR(mtd_class));
            // The parsers in the order the initcall levels register them.
            mtdsplit_parsers_init();
            ofpart_parsers_init();
        }
    }
    void TearDown() override
    {
        for (int id = 0; mtd_device* m = __mtd_next_device(id); id = m->index + 1)
            ADD_FAILURE() << "left registered: " << m->name;
        for (auto& rf : flashes)
            ram_flash_release(rf.get());
        DeviceModelTest::TearDown();
    }
    // A NOR-like RAM flash owned by the case.
    ram_flash* flash(const char* name, u64 size, u32 erasesize = 0x10000, u32 writesize = 1, u32 flags = 0)
    {
        flashes.push_back(std::make_unique<ram_flash>());
        ram_flash* rf = flashes.back().get();
        EXPECT_EQ(ram_flash_init(rf, name, size, erasesize, writesize, flags, nullptr), 0);
        // As registration through mtd_device_parse_register sets it.
        rf->mtd.registered_flags = rf->mtd.flags;
        return rf;
    }
    static std::string proc_mtd()
    {
        static char buf[8192];
        seq_file m{buf, sizeof(buf), 0, 0};
        mtd_proc_show(&m, nullptr);
        return std::string(buf, m.count);
    }
    // The registered device of that name (no reference taken), or null.
    static mtd_device* by_name(const char* name)
    {
        for (int id = 0; mtd_device* m = __mtd_next_device(id); id = m->index + 1)
            if (!strcmp(m->name, name))
                return m;
        return nullptr;
    }
};

}  // namespace varnu::test

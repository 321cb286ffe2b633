// Start-up without "ubi.mtd": the MTD device named "ubi" is attached when its first good
// block begins with the UBI magic, and left alone (with "data" not tried) when it does not;
// the "ubi.mtd" values name MTD devices by number, name or character-node path.
#include "../ubi/ubi_fixture.h"

#include <varnu/device.h>

namespace varnu::ubitest {
namespace {

struct BootAttachTest : UbiTest {
    void SetUp() override
    {
        UbiTest::SetUp();
        if (!mtd_class) {
            mtd_class = class_create(nullptr, "mtd");
            ASSERT_FALSE(IS_ERR(mtd_class));
        }
    }
    // A registered RAM flash of 16 PEBs with that name.
    mtd_device* named(const char* name)
    {
        mtd_device* m = ram(16);
        m->name = name;
        EXPECT_EQ(mtd_device_register(m, nullptr, 0), 0);
        return m;
    }
    static int attached_to(const mtd_device* m)
    {
        for (int i = 0; i < UBI_MAX_DEVICES; i++) {
            ubi_device* u = ubi_get_device(i);
            if (!u)
                continue;
            bool same = u->mtd == m;
            ubi_device_put(u);
            if (same)
                return i;
        }
        return -1;
    }
};

TEST_F(BootAttachTest, PartitionUbiWithTheMagicIsAttached)
{
    mtd_device* ubi = named("ubi");
    mtd_device* data = named("data");
    body([&] {
        // Formatted by a first attach; the boot then finds "UBI#" at its start.
        int num = attach(ubi);
        ASSERT_GE(num, 0);
        ASSERT_EQ(detach(num), 0);
        log.clear();
        ubi_auto_attach();
        EXPECT_TRUE(logged("UBI: auto-attach mtd" + std::to_string(ubi->index))) << log;
        EXPECT_GE(attached_to(ubi), 0);
        EXPECT_LT(attached_to(data), 0);
    });
    body([&] {
        for (int i = 0; i < UBI_MAX_DEVICES; i++) {
            mutex_guard g(&ubi_table_mutex);
            (void)ubi_detach_mtd_dev(i, 1);
        }
    });
    EXPECT_EQ(mtd_device_unregister(data), 0);
    EXPECT_EQ(mtd_device_unregister(ubi), 0);
}

TEST_F(BootAttachTest, PartitionUbiWithoutTheMagicIsLeftAloneAndDataNotTried)
{
    mtd_device* ubi = named("ubi");
    mtd_device* data = named("data");
    body([&] {
        int num = attach(data);  // "data" holds UBI, but "ubi" exists and decides
        ASSERT_GE(num, 0);
        ASSERT_EQ(detach(num), 0);
        log.clear();
        ubi_auto_attach();
        EXPECT_TRUE(logged("UBI error: no valid UBI magic found inside mtd" + std::to_string(ubi->index))) << log;
        EXPECT_FALSE(logged("auto-attach")) << log;
        EXPECT_LT(attached_to(data), 0);
    });
    EXPECT_EQ(mtd_device_unregister(data), 0);
    EXPECT_EQ(mtd_device_unregister(ubi), 0);
}

TEST_F(BootAttachTest, MtdValuesNameDevicesByNumberOrName)
{
    mtd_device* ubi = named("ubi");
    body([&] {
        mtd_device* m = ubi_open_mtd(std::to_string(ubi->index).c_str());
        ASSERT_FALSE(IS_ERR(m));
        EXPECT_EQ(m, ubi);
        put_mtd_device(m);
        m = ubi_open_mtd("ubi");
        ASSERT_FALSE(IS_ERR(m));
        EXPECT_EQ(m, ubi);
        put_mtd_device(m);
        // Neither a number nor a name: a path, which does not exist.
        EXPECT_EQ(PTR_ERR(ubi_open_mtd("nosuch")), -ENOENT);
    });
    EXPECT_EQ(mtd_device_unregister(ubi), 0);
}

}  // namespace
}  // namespace varnu::ubitest

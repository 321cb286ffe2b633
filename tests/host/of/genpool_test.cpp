// Finding a memory pool through a device-tree phandle: the pool node's own device, or the
// provider that describes the pool inside its node (by label, else by node name).
#include <gtest/gtest.h>

#include <varnu/err.h>
#include <varnu/gen_pool.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>

#include "../base/fixture.h"
#include "dt_fixture.h"

using namespace varnu;

namespace {

class OfGenPool : public test::DeviceModelTest {};

platform_device* device_for(of_node* np, const char* name)
{
    platform_device* pdev = platform_device_alloc(name, PLATFORM_DEVID_NONE);
    pdev->dev.of_node = np;
    EXPECT_EQ(platform_device_add(pdev), 0);
    return pdev;
}

TEST_F(OfGenPool, FollowsThePhandleToTheOwningDevice)
{
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
        sram: sram@1000 { };
        bus {
            fast: pool@0 { label = "fast"; };
            slow: slow-pool { };
            none: pool@2 { };
        };
        orphans { lost: pool@3 { }; };
        user { pools = <&sram &fast &slow &none &lost>; };
    };)"));
    of_node* sram = of_find_node_by_path("/sram@1000");
    of_node* bus = of_find_node_by_path("/bus");
    of_node* user = of_find_node_by_path("/user");
    ASSERT_TRUE(sram && bus && user);

    platform_device* sram_dev = device_for(sram, "sram");
    platform_device* bus_dev = device_for(bus, "bus");
    gen_pool* whole = devm_gen_pool_create(&sram_dev->dev, 5, -1, nullptr);
    gen_pool* fast = devm_gen_pool_create(&bus_dev->dev, 5, -1, "fast");
    gen_pool* slow = devm_gen_pool_create(&bus_dev->dev, 5, -1, "slow-pool");
    ASSERT_FALSE(IS_ERR(whole) || IS_ERR(fast) || IS_ERR(slow));

    struct {
        int index;
        gen_pool* want;
    } cases[] = {
        {0, whole},    // the pool node has its own device: its unnamed pool
        {1, fast},     // a provider's pool, by the node's label
        {2, slow},     // no label: by the node's name
        {3, nullptr},  // the provider has no pool of that name
        {4, nullptr},  // no device for the node or its parent
        {5, nullptr},  // past the last phandle
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(of_gen_pool_get(user, "pools", c.index), c.want);
    }
    EXPECT_EQ(of_gen_pool_get(user, "no-such-property", 0), nullptr);

    // Looking pools up takes no lasting reference on the devices.
    int refs = atomic_read(&bus_dev->dev.kobj.kref.refcount);
    EXPECT_EQ(of_gen_pool_get(user, "pools", 1), fast);
    EXPECT_EQ(atomic_read(&bus_dev->dev.kobj.kref.refcount), refs);

    platform_device_unregister(sram_dev);
    platform_device_unregister(bus_dev);
    EXPECT_EQ(of_gen_pool_get(user, "pools", 1), nullptr);
    dt_test::reset_live_tree();
}

}  // namespace

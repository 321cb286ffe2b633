// Generic PHYs on the running board: the class "phy" made at start-up, a PHY of a test
// controller in it, two consumers sharing it through the lookup table, and the managed calls
// taking the PHY and its references away at once (the board's tree describes no PHY).
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/generic_phy.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "../ktest.h"
#include "../sysfs_probe.h"

namespace varnu::ktest {

namespace {

struct calls {
    int init, exit, power_on, power_off;
};

calls* calls_of(phy* p) { return static_cast<calls*>(p->dev.driver_data); }

const phy_ops counting_ops = {
    .init = [](phy* p) { return calls_of(p)->init++, 0; },
    .exit = [](phy* p) { return calls_of(p)->exit++, 0; },
    .power_on = [](phy* p) { return calls_of(p)->power_on++, 0; },
    .power_off = [](phy* p) { return calls_of(p)->power_off++, 0; },
};

struct test_device {
    device dev{};
    bool ok;
    explicit test_device(const char* name)
    {
        dev.init_name = name;
        dev.release = [](device*) {};
        ok = KTEST_EXPECT(device_register(&dev) == 0);
    }
    ~test_device()
    {
        (void)devres_release_device(&dev);
        device_unregister(&dev);
    }
};


void shared_phy_through_the_lookup_table()
{
    KTEST_EXPECT(sysfs_exists("class/phy"));
    test_device ctrl("ktest-phy-ctrl"), host_a("ktest-phy-host-a"), host_b("ktest-phy-host-b");
    if (!ctrl.ok || !host_a.ok || !host_b.ok)
        return;
    calls c = {};
    phy* p = devm_phy_create(&ctrl.dev, nullptr, &counting_ops);
    if (!KTEST_EXPECT(!IS_ERR(p)))
        return;
    p->dev.driver_data = &c;
    char path[64];
    scnprintf(path, sizeof(path), "class/phy/%s", dev_name(&p->dev));
    KTEST_EXPECT(sysfs_exists(path));
    KTEST_EXPECT(!strncmp(dev_name(&p->dev), "phy-ktest-phy-ctrl.", 19));
    KTEST_EXPECT(phy_create_lookup(p, "lane", "ktest-phy-host-a") == 0);
    KTEST_EXPECT(phy_create_lookup(p, "lane", "ktest-phy-host-b") == 0);

    phy* a = devm_phy_get(&host_a.dev, "lane");
    phy* b = devm_phy_get(&host_b.dev, "lane");
    KTEST_EXPECT(a == p && b == p);
    KTEST_EXPECT(devm_phy_optional_get(&host_a.dev, "other") == nullptr);
    phy* users[] = {a, b};
    for (phy* user : users) {
        KTEST_EXPECT(phy_init(user) == 0);
        KTEST_EXPECT(phy_power_on(user) == 0);
    }
    KTEST_EXPECT(c.init == 1 && c.power_on == 1);
    KTEST_EXPECT(phy_power_off(a) == 0 && phy_exit(a) == 0);
    KTEST_EXPECT(c.power_off == 0 && c.exit == 0);
    KTEST_EXPECT(phy_power_off(b) == 0 && phy_exit(b) == 0);
    KTEST_EXPECT(c.power_off == 1 && c.exit == 1);

    // The consumers give their references back early and the driver drops its PHY: it leaves
    // the class at once, not when the controller unbinds.
    int refs = atomic_read(&p->dev.kobj.kref.refcount);
    devm_phy_put(&host_a.dev, a);
    devm_phy_put(&host_b.dev, b);
    KTEST_EXPECT(atomic_read(&p->dev.kobj.kref.refcount) == refs - 2);
    phy_remove_lookup(p, "lane", "ktest-phy-host-a");
    phy_remove_lookup(p, "lane", "ktest-phy-host-b");
    KTEST_EXPECT(list_empty(&phy_lookup_list));
    KTEST_EXPECT(IS_ERR(phy_get(&host_a.dev, "lane")));
    devm_phy_destroy(&ctrl.dev, p);
    KTEST_EXPECT(!sysfs_exists(path));
}

}  // namespace

extern const test_case phy_cases[] = {
    {"phy_shared_through_the_lookup_table", shared_phy_through_the_lookup_table},
};
extern const unsigned phy_case_count = sizeof(phy_cases) / sizeof(phy_cases[0]);

}  // namespace varnu::ktest

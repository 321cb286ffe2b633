// Generic PHYs: the counted operations shared by several consumers, the null and missing
// operations, creation with its names and ids, the lookup table, device-tree lookups through
// providers (missing, disabled, foreign and going providers), the references a consumer holds,
// and the managed calls, which release what their record holds.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_hooks.h>

#include <deque>
#include <string>
#include <vector>

#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/generic_phy.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>

#include "../base/fixture.h"
#include "../of/dt_fixture.h"

using namespace varnu;
using varnu::test::test_log;

namespace {

// What the driver was asked, and what it answers; reached from the PHY's driver data.
struct driver_log {
    int init = 0, exit = 0, power_on = 0, power_off = 0, release = 0;
    int result = 0;  // the answer of the counted operations
    int last_mode = -1, last_submode = -1;
};

driver_log* log_of(phy* p) { return static_cast<driver_log*>(p->dev.driver_data); }

int drv_init(phy* p) { return log_of(p)->init++, log_of(p)->result; }
int drv_exit(phy* p) { return log_of(p)->exit++, log_of(p)->result; }
int drv_power_on(phy* p) { return log_of(p)->power_on++, log_of(p)->result; }
int drv_power_off(phy* p) { return log_of(p)->power_off++, log_of(p)->result; }
int drv_set_mode(phy* p, int mode, int submode)
{
    log_of(p)->last_mode = mode;
    log_of(p)->last_submode = submode;
    return mode < 0 ? -EINVAL : 0;
}
int drv_configure(phy*, void* opts) { return *static_cast<int*>(opts); }
int drv_validate(phy*, int mode, int, void* opts) { return mode + *static_cast<int*>(opts); }
int drv_reset(phy*) { return 11; }
int drv_calibrate(phy*) { return 12; }
void drv_release(phy* p) { log_of(p)->release++; }

const phy_ops full_ops = {
    .init = drv_init,
    .exit = drv_exit,
    .power_on = drv_power_on,
    .power_off = drv_power_off,
    .set_mode = drv_set_mode,
    .configure = drv_configure,
    .validate = drv_validate,
    .reset = drv_reset,
    .calibrate = drv_calibrate,
    .release = drv_release,
};
const phy_ops no_ops = {};

// The tree: a controller whose PHYs are its children (one disabled), a USB transceiver, a PHY
// node no provider covers, and a consumer naming all four.
const char* const tree = R"(
/dts-v1/;
/ {
    ctrl: ctrl {
        lane0: lane@0 { #phy-cells = <0>; };
        off: lane@1 { #phy-cells = <0>; status = "disabled"; };
    };
    xceiv: xceiv { compatible = "usb-nop-xceiv"; #phy-cells = <0>; };
    lonely: lonely { #phy-cells = <0>; };
    other { };
    consumer {
        phys = <&lane0>, <&off>, <&xceiv>, <&lonely>;
        phy-names = "lane0", "off", "usb", "lonely";
    };
};
)";

struct GenericPhyTest : test::DeviceModelTest {
    std::vector<platform_device*> devices;
    std::deque<driver_log> logs;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        ASSERT_EQ(phy_host_setup(), 0);
    }
    void TearDown() override
    {
        // Unbinding first: managed PHYs, references and providers go with their devices. PHYs
        // a case leaves registered besides go then (a driver destroys its own on removal).
        for (auto it = devices.rbegin(); it != devices.rend(); ++it)
            (void)devres_release_device(&(*it)->dev);
        while (device* left = class_find_device(phy_class, nullptr, nullptr, device_match_any)) {
            put_device(left);
            phy_destroy(to_phy(left));
        }
        for (auto it = devices.rbegin(); it != devices.rend(); ++it)
            platform_device_unregister(*it);
        EXPECT_TRUE(list_empty(&phy_provider_list)) << "a provider outlived its case";
        EXPECT_TRUE(list_empty(&phy_lookup_list)) << "a lookup entry outlived its case";
        dt_test::reset_live_tree();
        DeviceModelTest::TearDown();
    }
    device* new_device(const char* name, of_node* np = nullptr)
    {
        platform_device_info info = {};
        info.name = name;
        info.id = -1;
        platform_device* pdev = platform_device_register_full(&info);
        EXPECT_FALSE(IS_ERR(pdev));
        pdev->dev.of_node = np;
        devices.push_back(pdev);
        return &pdev->dev;
    }
    phy* create(device* parent, of_node* np = nullptr, const phy_ops* ops = &full_ops)
    {
        phy* p = phy_create(parent, np, ops);
        EXPECT_FALSE(IS_ERR(p)) << PTR_ERR(p);
        if (!IS_ERR(p))
            p->dev.driver_data = &logs.emplace_back();
        return p;
    }
    static void load()
    {
        dt_test::make_live_tree(dt_test::compile_dts(tree));
        of_core_init();
    }
    static of_node* at(const char* path) { return of_find_node_by_path(path); }
    static int refs(device* dev) { return atomic_read(&dev->kobj.kref.refcount); }
    static bool in_class(const std::string& name) { return node(("class/phy/" + name).c_str()) != nullptr; }
};

// init/exit and power_on/power_off: only the first step up and the last step down reach the
// driver; a failure is logged and leaves the count, so a retry calls the driver again.
TEST_F(GenericPhyTest, counted_steps_reach_the_driver_on_the_edges_only)
{
    struct step {
        const char* name;
        int (*up)(phy*);
        int (*down)(phy*);
        int driver_log::*up_calls;
        int driver_log::*down_calls;
        int phy::*count;
        const char* up_failure;
        const char* down_failure;
    };
    const step steps[] = {
        {"init", phy_init, phy_exit, &driver_log::init, &driver_log::exit, &phy::init_count,
         "phy init failed --> -5", "phy exit failed --> -5"},
        {"power", phy_power_on, phy_power_off, &driver_log::power_on, &driver_log::power_off, &phy::power_count,
         "phy poweron failed --> -5", "phy poweroff failed --> -5"},
    };
    device* parent = new_device("ctrl");
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        phy* p = create(parent);
        driver_log* d = log_of(p);

        // Two consumers: one driver call up.
        EXPECT_EQ(s.up(p), 0);
        EXPECT_EQ(s.up(p), 0);
        EXPECT_EQ(d->*s.up_calls, 1);
        EXPECT_EQ(p->*s.count, 2);
        // The first step down only counts; the second reaches the driver.
        EXPECT_EQ(s.down(p), 0);
        EXPECT_EQ(d->*s.down_calls, 0);
        EXPECT_EQ(p->*s.count, 1);
        d->result = -EIO;
        EXPECT_EQ(s.down(p), -EIO);
        EXPECT_TRUE(logged(s.down_failure)) << test_log;
        EXPECT_EQ(p->*s.count, 1) << "a failed step down must not count";
        d->result = 0;
        EXPECT_EQ(s.down(p), 0);
        EXPECT_EQ(d->*s.down_calls, 2);
        EXPECT_EQ(p->*s.count, 0);

        // A failing step up leaves the count at 0, so the retry calls the driver again.
        d->result = -EIO;
        EXPECT_EQ(s.up(p), -EIO);
        EXPECT_TRUE(logged(s.up_failure)) << test_log;
        EXPECT_EQ(p->*s.count, 0);
        d->result = 0;
        EXPECT_EQ(s.up(p), 0);
        EXPECT_EQ(d->*s.up_calls, 3);
        EXPECT_EQ(p->*s.count, 1);
        // The other pair's count is untouched.
        EXPECT_EQ(p->init_count + p->power_count, 1);
        phy_destroy(p);
    }
}

// Null PHYs (an absent optional PHY) and drivers without the operation.
TEST_F(GenericPhyTest, null_phys_and_missing_operations)
{
    int opts = 0;
    struct row {
        const char* name;
        int (*call)(phy*, void*);
        int with_null;
        int without_op;
    };
    const row rows[] = {
        {"init", [](phy* p, void*) { return phy_init(p); }, 0, 0},
        {"exit", [](phy* p, void*) { return phy_exit(p); }, 0, 0},
        {"power_on", [](phy* p, void*) { return phy_power_on(p); }, 0, 0},
        {"power_off", [](phy* p, void*) { return phy_power_off(p); }, 0, 0},
        {"set_mode", [](phy* p, void*) { return phy_set_mode_ext(p, 3, 1); }, 0, 0},
        {"reset", [](phy* p, void*) { return phy_reset(p); }, 0, 0},
        {"calibrate", [](phy* p, void*) { return phy_calibrate(p); }, 0, 0},
        {"configure", [](phy* p, void* o) { return phy_configure(p, o); }, -EINVAL, -EOPNOTSUPP},
        {"validate", [](phy* p, void* o) { return phy_validate(p, 1, 0, o); }, -EINVAL, -EOPNOTSUPP},
        {"pm_runtime_get", [](phy* p, void*) { return phy_pm_runtime_get(p); }, 0, -ENOTSUPP},
        {"pm_runtime_get_sync", [](phy* p, void*) { return phy_pm_runtime_get_sync(p); }, 0, -ENOTSUPP},
        {"pm_runtime_put", [](phy* p, void*) { return phy_pm_runtime_put(p); }, 0, -ENOTSUPP},
        {"pm_runtime_put_sync", [](phy* p, void*) { return phy_pm_runtime_put_sync(p); }, 0, -ENOTSUPP},
    };
    phy* bare = create(new_device("bare"), nullptr, &no_ops);
    for (const row& r : rows) {
        EXPECT_EQ(r.call(nullptr, &opts), r.with_null) << r.name;
        EXPECT_EQ(r.call(bare, &opts), r.without_op) << r.name;
    }
    // Without the driver's routines the counts still count.
    EXPECT_EQ(bare->init_count, 0);
    ASSERT_EQ(phy_init(bare), 0);
    EXPECT_EQ(bare->init_count, 1);
    EXPECT_EQ(bare->attrs.mode, 0) << "no set_mode: nothing accepted";
    phy_pm_runtime_allow(bare);
    phy_pm_runtime_forbid(nullptr);
}

// The driver's answers come back as they are; set_mode's mode is kept only when accepted.
TEST_F(GenericPhyTest, driver_answers_and_the_accepted_mode)
{
    phy* p = create(new_device("ctrl"));
    int opts = -EDOM;
    EXPECT_EQ(phy_configure(p, &opts), -EDOM);
    opts = 4;
    EXPECT_EQ(phy_validate(p, 2, 0, &opts), 6);
    EXPECT_EQ(phy_reset(p), 11);
    EXPECT_EQ(phy_calibrate(p), 12);
    EXPECT_EQ(phy_set_mode_ext(p, 7, 2), 0);
    EXPECT_EQ(log_of(p)->last_submode, 2);
    EXPECT_EQ(p->attrs.mode, 7);
    EXPECT_EQ(phy_set_mode(p, -3), -EINVAL);
    EXPECT_EQ(log_of(p)->last_mode, -3);
    EXPECT_EQ(log_of(p)->last_submode, 0);
    EXPECT_EQ(p->attrs.mode, 7) << "a refused mode is not kept";
}

// Names "phy-PARENT.ID" in the class, ids from 0 upward and given back by the release, the
// tree node given or inherited, and no PHY without a parent.
TEST_F(GenericPhyTest, creation_names_ids_and_nodes)
{
    load();
    device* parent = new_device("ctrl", at("/ctrl"));
    phy* first = create(parent, at("/ctrl/lane@0"));
    phy* second = create(parent);
    // Ids are the lowest free ones, counted over all PHYs of the system.
    EXPECT_GT(second->id, first->id);
    EXPECT_EQ(dev_name(&first->dev), "phy-ctrl." + std::to_string(first->id));
    EXPECT_EQ(dev_name(&second->dev), "phy-ctrl." + std::to_string(second->id));
    EXPECT_EQ(first->dev.parent, parent);
    EXPECT_EQ(first->dev.of_node, at("/ctrl/lane@0"));
    EXPECT_EQ(second->dev.of_node, at("/ctrl")) << "no node given: the parent's";
    EXPECT_EQ(first->ops, &full_ops);
    const std::string first_name = dev_name(&first->dev);
    const int first_id = first->id;
    EXPECT_TRUE(in_class(first_name));
    EXPECT_TRUE(in_class(dev_name(&second->dev)));

    phy_destroy(first);
    EXPECT_FALSE(in_class(first_name));
    phy* third = create(parent);
    EXPECT_EQ(third->id, first_id) << "the released PHY gave its id back";
    phy_destroy(second);
    phy_destroy(third);

    phy* none = phy_create(nullptr, nullptr, &full_ops);
    EXPECT_EQ(PTR_ERR(none), -EINVAL);
    EXPECT_TRUE(logged("WARNING")) << test_log;
}

// The table for devices without a tree node: lookups by device name and connection, with
// the references a consumer holds until phy_put.
TEST_F(GenericPhyTest, lookup_table_and_the_consumers_references)
{
    module owner = {};
    atomic_set(&owner.refcnt, 1);
    phy_ops owned = full_ops;
    owned.owner = &owner;
    phy* p = create(new_device("ctrl"), nullptr, &owned);
    device* consumer = new_device("usb-host");

    EXPECT_EQ(phy_create_lookup(nullptr, "usb", "usb-host"), -EINVAL);
    EXPECT_EQ(phy_create_lookup(p, nullptr, "usb-host"), -EINVAL);
    EXPECT_EQ(phy_create_lookup(p, "usb", nullptr), -EINVAL);
    EXPECT_EQ(PTR_ERR(phy_get(consumer, "usb")), -ENODEV);
    EXPECT_EQ(phy_optional_get(consumer, "usb"), nullptr) << "absent optional PHY: null, not an error";

    ASSERT_EQ(phy_create_lookup(p, "usb", "usb-host"), 0);
    EXPECT_EQ(PTR_ERR(phy_get(consumer, "sata")), -ENODEV);
    EXPECT_EQ(PTR_ERR(phy_get(new_device("usb-host2"), "usb")), -ENODEV);
    EXPECT_EQ(PTR_ERR(phy_get(consumer, nullptr)), -EINVAL);
    EXPECT_TRUE(logged("usb-host: missing string")) << test_log;

    int before = refs(&p->dev);
    EXPECT_EQ(phy_get(consumer, "usb"), p);
    EXPECT_EQ(phy_optional_get(consumer, "usb"), p);
    EXPECT_EQ(refs(&p->dev), before + 2);
    EXPECT_EQ(atomic_read(&owner.refcnt), 3);
    phy_put(p);
    phy_put(p);
    EXPECT_EQ(refs(&p->dev), before);
    EXPECT_EQ(atomic_read(&owner.refcnt), 1);
    EXPECT_EQ(log_of(p)->release, 2);
    phy_put(nullptr);
    phy_put(ERR_PTR<phy>(-ENODEV));

    // A going driver module: the PHY is not handed out.
    owner.state = MODULE_STATE_GOING;
    EXPECT_EQ(PTR_ERR(phy_get(consumer, "usb")), -EPROBE_DEFER);
    owner.state = MODULE_STATE_LIVE;

    // Removal needs all three to match; unmatched removals change nothing.
    phy_remove_lookup(p, "usb", "other");
    phy_remove_lookup(p, nullptr, "usb-host");
    EXPECT_EQ(phy_get(consumer, "usb"), p);
    phy_put(p);
    phy_remove_lookup(p, "usb", "usb-host");
    EXPECT_EQ(PTR_ERR(phy_get(consumer, "usb")), -ENODEV);
    phy_destroy(p);
}

// Tree lookups by "phy-names": through the provider of the PHY's parent, with the errors that
// tell a consumer to wait (no provider) from those that say there is no PHY.
TEST_F(GenericPhyTest, tree_lookups_through_providers)
{
    load();
    device* ctrl = new_device("ctrl", at("/ctrl"));
    phy* lane0 = create(ctrl, at("/ctrl/lane@0"));
    (void)create(ctrl, at("/ctrl/lane@1"));
    device* consumer = new_device("consumer", at("/consumer"));

    EXPECT_EQ(PTR_ERR(phy_get(consumer, "lane0")), -EPROBE_DEFER) << "no provider yet";
    phy_provider* provider = __of_phy_provider_register(ctrl, nullptr, nullptr, of_phy_simple_xlate);
    ASSERT_FALSE(IS_ERR(provider));
    EXPECT_EQ(provider->children, at("/ctrl"));

    struct row {
        const char* con_id;
        long want;  // 0: lane0
        const char* logs;
    };
    const row rows[] = {
        {"lane0", 0, nullptr},
        {"off", -ENODEV, "ctrl: Requested PHY is disabled"},
        {"usb", -ENODEV, nullptr},           // another registry's transceiver
        {"lonely", -EPROBE_DEFER, nullptr},  // no provider covers it
        {"absent", -ENODEV, nullptr},        // not in "phy-names"
    };
    for (const row& r : rows) {
        test_log.clear();
        phy* got = phy_get(consumer, r.con_id);
        if (r.want == 0) {
            EXPECT_EQ(got, lane0) << r.con_id;
            phy_put(got);
        } else {
            EXPECT_EQ(PTR_ERR(got), r.want) << r.con_id;
        }
        if (r.logs)
            EXPECT_TRUE(logged(r.logs)) << r.con_id << ": " << test_log;
        EXPECT_EQ(of_phy_get(at("/consumer"), r.con_id) == lane0, r.want == 0) << r.con_id;
        if (r.want == 0)
            phy_put(lane0);
    }
    // No name: the first entry.
    EXPECT_EQ(of_phy_get(at("/consumer"), nullptr), lane0);
    phy_put(lane0);
    EXPECT_EQ(phy_optional_get(consumer, "absent"), nullptr);

    // The provider is found through its device's own node as well, and its translation's
    // -ENODEV comes back when no PHY carries the node.
    of_phy_provider_unregister(provider);
    EXPECT_EQ(PTR_ERR(phy_get(consumer, "lane0")), -EPROBE_DEFER);
    device* lone = new_device("lonely", at("/lonely"));
    provider = __of_phy_provider_register(lone, nullptr, nullptr, of_phy_simple_xlate);
    EXPECT_EQ(PTR_ERR(phy_get(consumer, "lonely")), -ENODEV);
    of_phy_provider_unregister(provider);
    of_phy_provider_unregister(ERR_PTR<phy_provider>(-ENOMEM));
}

// A provider's PHY node must be its own or beneath it; a going owner module defers lookups
// and the lookup gives its module reference back.
TEST_F(GenericPhyTest, provider_children_and_owner_module)
{
    load();
    device* ctrl = new_device("ctrl", at("/ctrl"));
    phy* lane0 = create(ctrl, at("/ctrl/lane@0"));
    EXPECT_EQ(PTR_ERR(__of_phy_provider_register(ctrl, at("/other"), nullptr, of_phy_simple_xlate)), -EINVAL);
    EXPECT_TRUE(list_empty(&phy_provider_list));

    module owner = {};
    atomic_set(&owner.refcnt, 1);
    phy_provider* provider = __of_phy_provider_register(ctrl, at("/ctrl/lane@0"), &owner, of_phy_simple_xlate);
    ASSERT_FALSE(IS_ERR(provider));
    device* consumer = new_device("consumer", at("/consumer"));
    // With lane@0 as its children node the provider covers lane@0's children only, and its
    // device's node is /ctrl: lane@0 itself is not its PHY.
    EXPECT_EQ(PTR_ERR(phy_get(consumer, "lane0")), -EPROBE_DEFER);
    of_phy_provider_unregister(provider);

    provider = __of_phy_provider_register(ctrl, at("/ctrl"), &owner, of_phy_simple_xlate);
    EXPECT_EQ(phy_get(consumer, "lane0"), lane0);
    phy_put(lane0);
    EXPECT_EQ(atomic_read(&owner.refcnt), 1) << "the lookup's module reference was not given back";
    owner.state = MODULE_STATE_GOING;
    EXPECT_EQ(PTR_ERR(phy_get(consumer, "lane0")), -EPROBE_DEFER);
    of_phy_provider_unregister(provider);
}

// The managed calls: unbinding releases everything; the early managed calls release their
// record's PHY, reference or provider too, and warn when there is no such record.
TEST_F(GenericPhyTest, managed_records_release_what_they_hold)
{
    load();
    device* ctrl = new_device("ctrl", at("/ctrl"));
    device* consumer = new_device("consumer", at("/consumer"));

    phy* lane0 = devm_phy_create(ctrl, at("/ctrl/lane@0"), &full_ops);
    ASSERT_FALSE(IS_ERR(lane0));
    driver_log d;
    lane0->dev.driver_data = &d;
    phy_provider* provider = devm_of_phy_provider_register(ctrl, of_phy_simple_xlate);
    ASSERT_FALSE(IS_ERR(provider));

    // A managed reference given back early: the device reference goes with the record.
    int before = refs(&lane0->dev);
    EXPECT_EQ(devm_phy_get(consumer, "lane0"), lane0);
    EXPECT_EQ(devm_of_phy_get(consumer, at("/consumer"), "lane0"), lane0);
    EXPECT_EQ(devm_of_phy_get_by_index(consumer, at("/consumer"), 0), lane0);
    EXPECT_EQ(refs(&lane0->dev), before + 3);
    devm_phy_put(consumer, lane0);
    EXPECT_EQ(refs(&lane0->dev), before + 2);
    EXPECT_EQ(d.release, 1);
    EXPECT_EQ(PTR_ERR(devm_of_phy_get_by_index(consumer, at("/consumer"), 9)), -ENODEV);
    EXPECT_EQ(devm_phy_optional_get(consumer, "absent"), nullptr);
    // Unbinding the consumer puts the rest.
    EXPECT_EQ(devres_release_device(consumer), 2);
    EXPECT_EQ(refs(&lane0->dev), before);
    EXPECT_EQ(d.release, 3);

    // No record of that PHY: one warning, nothing released.
    devm_phy_put(consumer, lane0);
    EXPECT_TRUE(logged("couldn't find PHY resource")) << test_log;
    devm_phy_put(consumer, nullptr);
    EXPECT_EQ(refs(&lane0->dev), before);

    // The provider unregistered early is gone from the list, not only forgotten.
    devm_of_phy_provider_unregister(ctrl, provider);
    EXPECT_TRUE(list_empty(&phy_provider_list));
    EXPECT_EQ(PTR_ERR(phy_get(consumer, "lane0")), -EPROBE_DEFER);
    test_log.clear();
    devm_of_phy_provider_unregister(ctrl, provider);
    EXPECT_TRUE(logged("couldn't find PHY provider device resource")) << test_log;

    // The PHY destroyed early leaves the class and gives its id back.
    const std::string lane0_name = dev_name(&lane0->dev);
    const int lane0_id = lane0->id;
    devm_phy_destroy(ctrl, lane0);
    EXPECT_FALSE(in_class(lane0_name));
    phy* again = phy_create(ctrl, nullptr, &full_ops);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(again->id, lane0_id);
    test_log.clear();
    devm_phy_destroy(ctrl, again);
    EXPECT_TRUE(logged("couldn't find PHY resource")) << test_log;
    EXPECT_TRUE(in_class(lane0_name)) << "an unmanaged PHY is not destroyed by the managed call";
    phy_destroy(again);

    // Unbinding the driver destroys its managed PHYs and unregisters its providers.
    phy* managed = devm_phy_create(ctrl, nullptr, &no_ops);
    ASSERT_FALSE(IS_ERR(managed));
    const std::string managed_name = dev_name(&managed->dev);
    (void)devm_of_phy_provider_register(ctrl, of_phy_simple_xlate);
    EXPECT_EQ(devres_release_device(ctrl), 2);
    EXPECT_FALSE(in_class(managed_name));
    EXPECT_TRUE(list_empty(&phy_provider_list));
}

// Creation failing at each of its allocations in turn: an error, the record released (its id
// given back), no managed record left; and the single-allocation calls' -ENOMEM.
TEST_F(GenericPhyTest, allocation_failures_leave_nothing_behind)
{
    device* parent = new_device("ctrl");
    phy* probe = create(parent);
    const int free_id = probe->id;
    phy_destroy(probe);
    phy* p = nullptr;
    for (long n = 0; n < 200; n++) {
        host::alloc_fail_after = n;
        p = devm_phy_create(parent, nullptr, &no_ops);
        host::alloc_fail_after = -1;
        if (!IS_ERR(p))
            break;
        EXPECT_EQ(PTR_ERR(p), -ENOMEM) << "failing allocation " << n;
        EXPECT_EQ(devres_release_device(parent), 0) << "failing allocation " << n;
    }
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(p->id, free_id) << "a failed creation kept its id";

    host::alloc_fail_after = 0;
    EXPECT_EQ(phy_create_lookup(p, "usb", "host"), -ENOMEM);
    EXPECT_EQ(PTR_ERR(devm_of_phy_provider_register(parent, of_phy_simple_xlate)), -ENOMEM);
    EXPECT_EQ(PTR_ERR(devm_phy_get(parent, "usb")), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_TRUE(list_empty(&phy_lookup_list));
    EXPECT_TRUE(list_empty(&phy_provider_list));
}

}  // namespace

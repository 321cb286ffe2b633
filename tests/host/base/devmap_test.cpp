// Device-number region maps (slots per major, narrowest range first, probe retries, lock
// refusals, the ends of the number space, removal), device connections (the board table with
// its deferral, references and graph endpoints in the firmware description) and module links.
#include "fixture.h"

#include <memory>
#include <string>
#include <vector>

#include <varnu/devnum_map.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/module_sysfs.h>
#include <varnu/mutex.h>
#include <varnu/platform_device.h>
#include <varnu/property.h>

#include <host_alloc.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// A range's behaviour: the object its probe returns (null for none) and what its lock says.
struct range_probe {
    kobject obj{};
    bool answers = true;
    int lock_result = 0;
    std::vector<std::pair<varnu::dev_t, int>> calls;  // (number, index) handed to get
};


kobject* probe_get(varnu::dev_t dev, int* index, void* data)
{
    auto* r = static_cast<range_probe*>(data);
    r->calls.push_back({dev, *index});
    return r->answers ? &r->obj : nullptr;
}

int probe_lock(varnu::dev_t dev, void* data)
{
    return static_cast<range_probe*>(data)->lock_result;
}

struct DevnumMapTest : ::testing::Test {
    static inline DevnumMapTest* self;
    mutex lock;
    devnum_map* map = nullptr;
    int base_calls = 0;
    varnu::dev_t base_last = 0;
    // What the base probe does when called: register a range (as loading a module would).
    range_probe* base_registers = nullptr;
    varnu::dev_t base_first = 0;
    u32 base_count = 0;

    static kobject* base_probe(varnu::dev_t dev, int* index, void* data)
    {
        self->base_calls++;
        self->base_last = dev;
        EXPECT_FALSE(mutex_is_locked(&self->lock)) << "probe functions run without the map's lock";
        if (range_probe* r = self->base_registers) {
            self->base_registers = nullptr;
            EXPECT_EQ(devnum_map_add(self->map, self->base_first, self->base_count, nullptr, probe_get,
                                     nullptr, r),
                      0);
        }
        return nullptr;
    }

    void SetUp() override
    {
        self = this;
        mutex_init(&lock);
        map = devnum_map_create(base_probe, &lock);
        ASSERT_NE(map, nullptr);
    }
    void TearDown() override
    {
        // Only the base record is left once every test removed its ranges.
        for (devnum_probe* slot : map->probes)
            EXPECT_EQ(slot, map->probes[0]);
        EXPECT_EQ(map->probes[0]->next, nullptr);
        kfree(map->probes[0]);
        kfree(map);
    }
    int add(varnu::dev_t first, u32 count, range_probe* r, bool with_lock = false)
    {
        return devnum_map_add(map, first, count, nullptr, probe_get, with_lock ? probe_lock : nullptr, r);
    }
    // Records in the slot of `major`, as (first, count), base record excluded.
    std::vector<std::pair<varnu::dev_t, u32>> slot(unsigned major)
    {
        std::vector<std::pair<varnu::dev_t, u32>> v;
        for (devnum_probe* p = map->probes[major % DEVNUM_MAP_SLOTS]; p; p = p->next)
            v.push_back({p->dev, p->range});
        // The base record ends every slot.
        EXPECT_EQ(v.back(), (std::pair<varnu::dev_t, u32>{1, ~u32(0)})) << major;
        v.pop_back();
        return v;
    }
};

using range = std::pair<varnu::dev_t, u32>;

TEST_F(DevnumMapTest, RangesOccupyOneSlotPerMajorSortedNarrowestFirst)
{
    range_probe a, b, c;
    ASSERT_EQ(add(MKDEV(4, 0), 256, &a), 0);
    // Majors 4 to 6: one record per slot, each for the whole range.
    ASSERT_EQ(add(MKDEV(4, 10), 2u << MINORBITS, &b), 0);
    ASSERT_EQ(add(MKDEV(4, 64), 1, &c), 0);

    EXPECT_EQ(slot(4), (std::vector<range>{{MKDEV(4, 64), 1}, {MKDEV(4, 0), 256}, {MKDEV(4, 10), 2u << MINORBITS}}));
    for (unsigned major : {5u, 6u})
        EXPECT_EQ(slot(major), (std::vector<range>{{MKDEV(4, 10), 2u << MINORBITS}})) << major;
    EXPECT_TRUE(slot(7).empty());
    EXPECT_TRUE(slot(3).empty());

    // Majors 255 apart share a slot.
    range_probe far;
    ASSERT_EQ(add(MKDEV(4 + 255, 0), 16, &far), 0);
    EXPECT_EQ(slot(4), (std::vector<range>{{MKDEV(4, 64), 1}, {MKDEV(259, 0), 16}, {MKDEV(4, 0), 256},
                                           {MKDEV(4, 10), 2u << MINORBITS}}));
    int index = -1;
    EXPECT_EQ(devnum_map_lookup(map, MKDEV(259, 3), &index), &far.obj);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(devnum_map_lookup(map, MKDEV(4, 3), &index), &a.obj) << "the shared slot does not confuse majors";

    devnum_map_remove(map, MKDEV(259, 0), 16);
    devnum_map_remove(map, MKDEV(4, 10), 2u << MINORBITS);
    EXPECT_EQ(slot(4), (std::vector<range>{{MKDEV(4, 64), 1}, {MKDEV(4, 0), 256}}));
    EXPECT_TRUE(slot(5).empty());
    devnum_map_remove(map, MKDEV(4, 64), 1);
    devnum_map_remove(map, MKDEV(4, 0), 256);
}

TEST_F(DevnumMapTest, NarrowestCoveringRangeAnswersWithItsIndex)
{
    range_probe wide, narrow, other;
    ASSERT_EQ(add(MKDEV(4, 0), 256, &wide), 0);
    ASSERT_EQ(add(MKDEV(4, 64), 1, &narrow), 0);
    ASSERT_EQ(add(MKDEV(4, 300), 10, &other), 0);

    struct {
        varnu::dev_t dev;
        range_probe* want;
        int index;
    } cases[] = {
        {MKDEV(4, 64), &narrow, 0},
        {MKDEV(4, 65), &wide, 65},
        {MKDEV(4, 0), &wide, 0},
        {MKDEV(4, 255), &wide, 255},
        {MKDEV(4, 309), &other, 9},
    };
    for (const auto& c : cases) {
        int index = -1;
        EXPECT_EQ(devnum_map_lookup(map, c.dev, &index), &c.want->obj) << MINOR(c.dev);
        EXPECT_EQ(index, c.index) << MINOR(c.dev);
    }
    EXPECT_EQ(base_calls, 0);

    // Just past each range: nothing registered covers it, the base probe runs.
    for (varnu::dev_t dev : {MKDEV(4, 256), MKDEV(4, 310), MKDEV(5, 0)}) {
        int index = -1;
        EXPECT_EQ(devnum_map_lookup(map, dev, &index), nullptr);
        EXPECT_EQ(base_last, dev);
    }
    EXPECT_EQ(base_calls, 3);

    devnum_map_remove(map, MKDEV(4, 0), 256);
    devnum_map_remove(map, MKDEV(4, 64), 1);
    devnum_map_remove(map, MKDEV(4, 300), 10);
}

TEST_F(DevnumMapTest, ProbeReturningNullLeavesOnlyNarrowerCandidates)
{
    range_probe wide, narrow;
    narrow.answers = false;
    ASSERT_EQ(add(MKDEV(4, 0), 256, &wide), 0);
    ASSERT_EQ(add(MKDEV(4, 64), 1, &narrow), 0);
    int index = -1;
    EXPECT_EQ(devnum_map_lookup(map, MKDEV(4, 64), &index), nullptr);
    EXPECT_EQ(narrow.calls, (std::vector<std::pair<varnu::dev_t, int>>{{MKDEV(4, 64), 0}}));
    EXPECT_TRUE(wide.calls.empty()) << "a wider range is not tried after a narrower one";
    EXPECT_EQ(base_calls, 0);

    devnum_map_remove(map, MKDEV(4, 0), 256);
    devnum_map_remove(map, MKDEV(4, 64), 1);
}

TEST_F(DevnumMapTest, BaseProbeThatRegistersARangeIsFollowedByThatRange)
{
    range_probe loaded;
    base_registers = &loaded;
    base_first = MKDEV(9, 0);
    base_count = 4;
    int index = -1;
    EXPECT_EQ(devnum_map_lookup(map, MKDEV(9, 2), &index), &loaded.obj);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(base_calls, 1);
    EXPECT_EQ(loaded.calls.size(), 1u);

    // With nothing registered by it, the base probe runs once and the lookup ends.
    EXPECT_EQ(devnum_map_lookup(map, MKDEV(10, 0), &index), nullptr);
    EXPECT_EQ(base_calls, 2);
    devnum_map_remove(map, MKDEV(9, 0), 4);
}

TEST_F(DevnumMapTest, RefusingLockSkipsTheProbe)
{
    range_probe wide, narrow;
    narrow.lock_result = -ENODEV;
    ASSERT_EQ(add(MKDEV(4, 0), 256, &wide, true), 0);
    ASSERT_EQ(add(MKDEV(4, 64), 1, &narrow, true), 0);
    int index = -1;
    EXPECT_EQ(devnum_map_lookup(map, MKDEV(4, 64), &index), nullptr);
    EXPECT_TRUE(narrow.calls.empty()) << "get must not run when lock refuses";
    EXPECT_TRUE(wide.calls.empty());
    EXPECT_FALSE(mutex_is_locked(&lock)) << "the walk's end releases the lock";

    // Zero and positive lock results both let get run.
    for (int result : {0, 1}) {
        narrow.lock_result = result;
        EXPECT_EQ(devnum_map_lookup(map, MKDEV(4, 64), &index), &narrow.obj) << result;
    }
    devnum_map_remove(map, MKDEV(4, 0), 256);
    devnum_map_remove(map, MKDEV(4, 64), 1);
}

TEST_F(DevnumMapTest, EdgesOfTheNumberSpace)
{
    // The last major, its last minors, up to the highest number.
    range_probe top, first_minor;
    ASSERT_EQ(add(MKDEV(4095, 0xffff0), 16, &top), 0);
    ASSERT_EQ(add(MKDEV(4095, 0), 1, &first_minor), 0);
    int index = -1;
    EXPECT_EQ(devnum_map_lookup(map, 0xffffffffu, &index), &top.obj);
    EXPECT_EQ(index, 15);
    EXPECT_EQ(devnum_map_lookup(map, MKDEV(4095, 0), &index), &first_minor.obj);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(slot(4095).size(), 2u);  // 4095 % 255 == 15
    EXPECT_EQ(map->probes[15], map->probes[4095 % DEVNUM_MAP_SLOTS]);

    // A range crossing a major boundary: the last minor of one, the first of the next.
    range_probe cross;
    ASSERT_EQ(add(MKDEV(7, MINORMASK), 2, &cross), 0);
    EXPECT_EQ(devnum_map_lookup(map, MKDEV(8, 0), &index), &cross.obj);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(slot(7).size(), 1u);
    EXPECT_EQ(slot(8).size(), 1u);

    // Number 0 is covered by nothing, not even the base record.
    EXPECT_EQ(devnum_map_lookup(map, 0, &index), nullptr);
    EXPECT_EQ(base_calls, 0);
    EXPECT_EQ(devnum_map_lookup(map, 1, &index), nullptr);
    EXPECT_EQ(base_calls, 1);

    // Every major at once: each slot holds the record once.
    range_probe all;
    ASSERT_EQ(add(0, ~u32(0), &all), 0);
    for (unsigned s = 0; s < DEVNUM_MAP_SLOTS; s++)
        ASSERT_EQ(slot(s).back(), range(0, ~u32(0))) << s;
    EXPECT_EQ(devnum_map_lookup(map, 0, &index), &all.obj);
    EXPECT_EQ(devnum_map_lookup(map, MKDEV(300, 5), &index), &all.obj);
    EXPECT_EQ(index, int(MKDEV(300, 5)));
    devnum_map_remove(map, 0, ~u32(0));

    devnum_map_remove(map, MKDEV(4095, 0xffff0), 16);
    devnum_map_remove(map, MKDEV(4095, 0), 1);
    devnum_map_remove(map, MKDEV(7, MINORMASK), 2);
}

TEST_F(DevnumMapTest, BadRangesAndFailedAllocationsChangeNothing)
{
    range_probe r;
    // Empty, and running past the highest number (the covering test would wrap).
    EXPECT_EQ(add(MKDEV(4, 0), 0, &r), -EINVAL);
    EXPECT_EQ(add(MKDEV(4095, 0xffff0), 17, &r), -EINVAL);
    EXPECT_EQ(add(0xffffffffu, 2, &r), -EINVAL);
    host::alloc_fail_after = 0;
    EXPECT_EQ(add(MKDEV(4, 0), 256, &r), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_TRUE(slot(4).empty());
    EXPECT_TRUE(slot(15).empty());

    // Removing what was never added, or with a different count, leaves the range in place.
    long live = host::alloc_live;
    ASSERT_EQ(add(MKDEV(4, 0), 256, &r), 0);
    devnum_map_remove(map, MKDEV(4, 0), 255);
    devnum_map_remove(map, MKDEV(4, 1), 256);
    devnum_map_remove(map, MKDEV(5, 0), 256);
    devnum_map_remove(map, MKDEV(4, 0), 0);
    EXPECT_EQ(slot(4).size(), 1u);
    int index;
    EXPECT_EQ(devnum_map_lookup(map, MKDEV(4, 7), &index), &r.obj);
    devnum_map_remove(map, MKDEV(4, 0), 256);
    EXPECT_EQ(host::alloc_live, live) << "the range's records are freed";

    // Creation with either allocation failing keeps nothing.
    mutex other;
    mutex_init(&other);
    for (long after : {0L, 1L}) {
        long before = host::alloc_live;
        host::alloc_fail_after = after;
        EXPECT_EQ(devnum_map_create(base_probe, &other), nullptr) << after;
        host::alloc_fail_after = -1;
        EXPECT_EQ(host::alloc_live, before) << after;
    }
}

}  // namespace

namespace {

class DevconTest : public DeviceModelTest {
protected:
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        ASSERT_EQ(software_node_init(), 0);
    }
    static platform_device* add_pdev(const char* name, fwnode* node = nullptr)
    {
        platform_device_info info{};
        info.name = name;
        info.id = PLATFORM_DEVID_NONE;
        info.fwnode = node;
        platform_device* pdev = platform_device_register_full(&info);
        EXPECT_FALSE(IS_ERR(pdev)) << name;
        return pdev;
    }
};

TEST_F(DevconTest, TableEntryFindsTheOtherEndOrDefers)
{
    platform_device* port = add_pdev("usb-port");
    device_connection con{};
    con.endpoint[0] = "usb-port";
    con.endpoint[1] = "role-mux";
    con.id = "usb-role-switch";
    device_connection_add(&con);

    // The other end is known but not registered yet.
    EXPECT_EQ(device_connection_find(&port->dev, "usb-role-switch"), ERR_PTR(-EPROBE_DEFER));
    EXPECT_EQ(device_connection_find(&port->dev, "orientation"), nullptr) << "another id";

    platform_device* mux = add_pdev("role-mux");
    for (const char* id : {"usb-role-switch", static_cast<const char*>(nullptr)}) {
        device* found = device_connection_find(&port->dev, id);
        EXPECT_EQ(found, &mux->dev) << (id ? id : "no id");
        if (!IS_ERR_OR_NULL(found))
            put_device(found);
    }
    // Asked from the other end, the first endpoint is the answer.
    device* back = device_connection_find(&mux->dev, "usb-role-switch");
    EXPECT_EQ(back, &port->dev);
    if (!IS_ERR_OR_NULL(back))
        put_device(back);

    // The table in order, each match told the index of the end that is not the asker.
    static std::vector<std::pair<const char*, int>> seen;
    seen.clear();
    device_connection second{};
    second.endpoint[0] = "role-mux";
    second.endpoint[1] = "usb-port";
    second.id = "usb-role-switch";
    device_connection_add(&second);
    static int answer;
    auto match = [](device_connection* c, int ep, void* data) -> void* {
        seen.push_back({c->endpoint[ep], ep});
        return data;
    };
    EXPECT_EQ(device_connection_find_match(&port->dev, "usb-role-switch", nullptr, match), nullptr);
    EXPECT_EQ(seen, (std::vector<std::pair<const char*, int>>{{"role-mux", 1}, {"role-mux", 0}}));
    seen.clear();
    EXPECT_EQ(device_connection_find_match(&port->dev, "usb-role-switch", &answer, match), &answer);
    EXPECT_EQ(seen.size(), 1u) << "the first result ends the walk";
    EXPECT_EQ(device_connection_find_match(&port->dev, "usb-role-switch", &answer, nullptr), nullptr);

    device_connection_remove(&second);
    device_connection_remove(&con);
    EXPECT_EQ(device_connection_find(&port->dev, "usb-role-switch"), nullptr) << "removed from the table";
    platform_device_unregister(mux);
    platform_device_unregister(port);
}

TEST_F(DevconTest, FirmwareReferencesComeBeforeTheTable)
{
    static const software_node mux_node{"mux-node", nullptr, nullptr, nullptr};
    static const software_node absent{"absent", nullptr, nullptr, nullptr};
    static const swnode_ref_args refs[] = {{&absent, 0, {}}, {&mux_node, 0, {}}};
    static const swnode_reference references[] = {{"orientation-switch", 2, refs}, {}};
    static const software_node port_node{"port-node", nullptr, nullptr, references};
    ASSERT_EQ(software_node_register(&mux_node), 0);
    ASSERT_EQ(software_node_register(&port_node), 0);

    platform_device* port = add_pdev("typec-port", software_node_fwnode(&port_node));
    platform_device* mux = add_pdev("typec-mux", software_node_fwnode(&mux_node));
    // A table entry that the firmware description overrides.
    platform_device* other = add_pdev("other-mux");
    device_connection con{};
    con.endpoint[0] = "typec-port";
    con.endpoint[1] = "other-mux";
    con.id = "orientation-switch";
    device_connection_add(&con);

    // The walk ends at the first reference that cannot be resolved ("absent" is not
    // registered), so the table answers.
    device* found = device_connection_find(&port->dev, "orientation-switch");
    EXPECT_EQ(found, &other->dev);
    if (!IS_ERR_OR_NULL(found))
        put_device(found);

    // Each reference reaches the match function with index -1 and only its node set.
    static std::vector<fwnode*> nodes;
    nodes.clear();
    auto match = [](device_connection* c, int ep, void* data) -> void* {
        EXPECT_EQ(ep, -1);
        EXPECT_EQ(c->endpoint[0], nullptr);
        nodes.push_back(c->fwnode);
        return c->fwnode == data ? data : nullptr;
    };
    fwnode* mux_fw = software_node_fwnode(&mux_node);
    EXPECT_EQ(fwnode_connection_find_match(software_node_fwnode(&port_node), "orientation-switch", mux_fw, match),
              nullptr);
    EXPECT_TRUE(nodes.empty()) << "an unresolvable first reference ends the walk";
    EXPECT_EQ(fwnode_connection_find_match(nullptr, "orientation-switch", mux_fw, match), nullptr);
    EXPECT_EQ(fwnode_connection_find_match(software_node_fwnode(&port_node), "orientation-switch", mux_fw, nullptr),
              nullptr);
    device_connection_remove(&con);

    // A node referring straight to the mux: found by its firmware node.
    static const swnode_ref_args direct_refs[] = {{&mux_node, 0, {}}};
    static const swnode_reference direct[] = {{"orientation-switch", 1, direct_refs}, {}};
    static const software_node direct_node{"direct-node", nullptr, nullptr, direct};
    ASSERT_EQ(software_node_register(&direct_node), 0);
    platform_device* port2 = add_pdev("typec-port2", software_node_fwnode(&direct_node));
    found = device_connection_find(&port2->dev, "orientation-switch");
    EXPECT_EQ(found, &mux->dev);
    if (!IS_ERR_OR_NULL(found))
        put_device(found);
    EXPECT_EQ(device_connection_find(&port2->dev, "other-id"), nullptr);
    nodes.clear();
    EXPECT_EQ(fwnode_connection_find_match(software_node_fwnode(&direct_node), "orientation-switch", mux_fw, match),
              mux_fw);
    EXPECT_EQ(nodes, (std::vector<fwnode*>{mux_fw}));

    platform_device_unregister(port2);
    platform_device_unregister(other);
    platform_device_unregister(mux);
    platform_device_unregister(port);
    fwnode_remove_software_node(software_node_fwnode(&direct_node));
    fwnode_remove_software_node(software_node_fwnode(&port_node));
    fwnode_remove_software_node(mux_fw);
}

}  // namespace

namespace {

class ModuleLinkTest : public DeviceModelTest {
protected:
    // The /sys/module directory of a built-in component, as its parameters would make it.
    static module_sysfs_node* add_entry(const char* name)
    {
        module_sysfs_node* mk = module_sysfs_node_find_or_add(name);
        EXPECT_NE(mk, nullptr);
        kobject_put(&mk->kobj);  // the lookup's reference; the directory keeps its own
        return mk;
    }
    static void remove_entry(module_sysfs_node* mk)
    {
        kobject_put(mk->drivers_dir);
        kobject_put(&mk->kobj);  // its release only signals: a built-in node is freed here
        kfree(mk);
    }
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        if (!modules_kset)
            ASSERT_EQ(module_sysfs_init(), 0);
    }
};

TEST_F(ModuleLinkTest, BuiltInDriverLinksBothWaysAndUnlinks)
{
    module_sysfs_node* mk = add_entry("gpio_keys");
    platform_driver keys{};
    keys.driver.name = "gpio-keys";
    keys.driver.mod_name = "gpio_keys";
    ASSERT_EQ(platform_driver_register(&keys), 0);

    driver_module_link(nullptr, &keys.driver);
    EXPECT_NE(node("bus/platform/drivers/gpio-keys/module"), nullptr);
    EXPECT_NE(node("module/gpio_keys/drivers/platform:gpio-keys"), nullptr);
    // Linking again changes nothing and keeps the one "drivers" directory.
    kobject* dir = mk->drivers_dir;
    driver_module_link(nullptr, &keys.driver);
    EXPECT_EQ(mk->drivers_dir, dir);

    driver_module_unlink(&keys.driver);
    EXPECT_EQ(node("bus/platform/drivers/gpio-keys/module"), nullptr);
    EXPECT_EQ(node("module/gpio_keys/drivers/platform:gpio-keys"), nullptr);
    EXPECT_NE(node("module/gpio_keys/drivers"), nullptr);
    platform_driver_unregister(&keys);

    // Without an entry for the module name, or without a module name: no links at all.
    for (const char* mod_name : {"no_such_module", static_cast<const char*>(nullptr)}) {
        platform_driver lonely{};
        lonely.driver.name = "lonely";
        lonely.driver.mod_name = mod_name;
        ASSERT_EQ(platform_driver_register(&lonely), 0);
        driver_module_link(nullptr, &lonely.driver);
        EXPECT_EQ(node("bus/platform/drivers/lonely/module"), nullptr) << (mod_name ? mod_name : "none");
        driver_module_unlink(&lonely.driver);
        platform_driver_unregister(&lonely);
    }
    driver_module_link(nullptr, nullptr);
    driver_module_unlink(nullptr);

    remove_entry(mk);
}

TEST_F(ModuleLinkTest, RootDeviceOfAModuleLinksToItUntilUnregistered)
{
    auto owner = std::make_unique<module>();
    module& mod = *owner;
    strcpy(mod.name, "rootowner");
    mod.sysfs_node.mod = &mod;
    mod.sysfs_node.kobj.kset = modules_kset;
    ASSERT_EQ(kobject_init_and_add(&mod.sysfs_node.kobj, &modules_ktype, nullptr, "%s", mod.name), 0);

    device* owned = __root_device_register("owned", &mod);
    ASSERT_FALSE(IS_ERR(owned));
    kernfs_node* link = node("devices/owned/module");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(sysfs_link_target(link), &mod.sysfs_node.kobj);
    device* plain = root_device_register("unowned");
    ASSERT_FALSE(IS_ERR(plain));
    EXPECT_EQ(node("devices/unowned/module"), nullptr);

    root_device_unregister(owned);
    root_device_unregister(plain);
    EXPECT_EQ(node("devices/owned"), nullptr);
    EXPECT_EQ(node("devices/unowned"), nullptr);
    kobject_put(&mod.sysfs_node.kobj);
}

}  // namespace

namespace {

// A small graph of firmware nodes: devices with ports holding endpoints, each endpoint
// linked to one remote endpoint. Counts references so that leaks and extra drops show.
struct gnode {
    fwnode h{};
    gnode* parent = nullptr;  // endpoint: its port; port: its device
    gnode* remote = nullptr;  // endpoint: the other end
    std::vector<gnode*> endpoints;  // device: its endpoints in order
    bool available = true;
    int refs = 0;
};

gnode* g(const fwnode* f) { return container_of(const_cast<fwnode*>(f), &gnode::h); }
fwnode* gget(gnode* n) { return n ? (n->refs++, &n->h) : nullptr; }

const fwnode_ops graph_ops = [] {
    fwnode_ops ops{};
    ops.get = [](fwnode* f) { return gget(g(f)); };
    ops.put = [](fwnode* f) { g(f)->refs--; };
    ops.device_is_available = [](const fwnode* f) { return g(f)->available; };
    ops.get_parent = [](const fwnode* f) { return gget(g(f)->parent); };
    ops.graph_get_next_endpoint = [](const fwnode* f, fwnode* prev) -> fwnode* {
        const auto& eps = g(f)->endpoints;
        size_t at = 0;
        if (prev) {
            while (at < eps.size() && &eps[at]->h != prev)
                at++;
            at++;
            g(prev)->refs--;
        }
        return at < eps.size() ? gget(eps[at]) : nullptr;
    };
    ops.graph_get_remote_endpoint = [](const fwnode* f) { return gget(g(f)->remote); };
    ops.graph_get_port_parent = [](fwnode* f) { return gget(g(f)->parent); };
    return ops;
}();

struct graph_device {
    gnode dev, port, ep;
    explicit graph_device(bool available = true)
    {
        for (gnode* n : {&dev, &port, &ep})
            n->h.ops = &graph_ops;
        dev.available = available;
        port.parent = &dev;
        ep.parent = &port;
    }
};

TEST_F(DevconTest, GraphEndpointsSkipUnavailableRemotesAndBalanceReferences)
{
    graph_device asker, off(false), mux;
    gnode ep2;
    ep2.h.ops = &graph_ops;
    ep2.parent = &asker.port;
    asker.dev.endpoints = {&asker.ep, &ep2};
    asker.ep.remote = &off.ep;
    off.ep.remote = &asker.ep;
    ep2.remote = &mux.ep;
    mux.ep.remote = &ep2;

    static std::vector<std::pair<fwnode*, std::string>> seen;
    seen.clear();
    auto match = [](device_connection* c, int ep, void* data) -> void* {
        EXPECT_EQ(ep, -1);
        seen.push_back({c->fwnode, c->id ? c->id : ""});
        return c->fwnode == data ? data : nullptr;
    };
    EXPECT_EQ(fwnode_connection_find_match(&asker.dev.h, "mux", &mux.dev.h, match), &mux.dev.h);
    EXPECT_EQ(seen, (std::vector<std::pair<fwnode*, std::string>>{{&mux.dev.h, "mux"}}))
        << "the unavailable remote is skipped";
    for (gnode* n : {&asker.dev, &asker.port, &asker.ep, &ep2, &off.dev, &off.port, &off.ep, &mux.dev, &mux.port,
                     &mux.ep})
        EXPECT_EQ(n->refs, 0) << "every reference taken on the way is dropped";

    // Through the platform bus: the remote device's name must begin with the id.
    platform_device* pdev = add_pdev("mux-dev", &mux.dev.h);
    platform_device* apdev = add_pdev("asker", &asker.dev.h);
    device* found = device_connection_find(&apdev->dev, "mux");
    EXPECT_EQ(found, &pdev->dev);
    if (!IS_ERR_OR_NULL(found))
        put_device(found);
    EXPECT_EQ(device_connection_find(&apdev->dev, "orientation"), nullptr);
    platform_device_unregister(apdev);
    platform_device_unregister(pdev);
    EXPECT_EQ(mux.dev.refs, 0);
    EXPECT_EQ(ep2.refs, 0);
}

}  // namespace

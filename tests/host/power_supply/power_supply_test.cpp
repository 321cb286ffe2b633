// The power-supply class: registration and its refusals, the property files with their texts,
// visibility and writes, the uevent variables, the change work with supplied-to notification
// and the notifier chain, the supply relations, lookup with use counts, battery data and
// OCV tables read from the device tree, and the supply's thermal zone and cooling device.
#include "../base/fixture.h"
#include "../of/dt_fixture.h"

#include <host_hooks.h>

#include <deque>
#include <map>
#include <set>

#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/bitops.h>
#include <varnu/jiffies.h>
#include <varnu/leds.h>
#include <varnu/lock_guard.h>
#include <varnu/power_supply.h>
#include <varnu/thermal.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../../../drivers/thermal/thermal_core.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// A driver of the tests: values by property, which of them may be written, and what the
// class called.
struct fake_driver {
    // A property that was not set reads as 0, because fake_get looks it up with operator[]. Cases
    // rely on this, for example for the HEALTH=Unknown of the uevent.
    std::map<int, int> values;
    std::map<int, int> errors;  // a get of this property fails with this error
    std::set<int> writable;
    int set_error = 0;  // what set_property answers when non-zero
    const char* model = "Model-X";
    int external_changes = 0;
    int charged = 0;
};

// The cast holds only if the supply was registered with a fake_driver as drv_data. The callbacks
// below all go through here.
fake_driver* driver_of(power_supply* psy) { return static_cast<fake_driver*>(power_supply_get_drvdata(psy)); }

// An entry in errors wins over a stored value, so a case can make a property fail and later
// restore it by clearing the entry.
int fake_get(power_supply* psy, power_supply_property psp, power_supply_value* val)
{
    fake_driver* d = driver_of(psy);
    if (auto e = d->errors.find(psp); e != d->errors.end())
        return e->second;
    // Properties from MODEL_NAME on are answered as strings through strval, and the ones before it
    // as numbers through intval. The test relies on that order of the enumeration.
    if (psp >= POWER_SUPPLY_PROP_MODEL_NAME) {
        val->strval = d->model;
        return 0;
    }
    val->intval = d->values[psp];
    return 0;
}

// With set_error non-zero the stored value stays as it was, so a case can check that a refused
// write left no trace. The writable set is not consulted here; it is reported through
// fake_writeable.
int fake_set(power_supply* psy, power_supply_property psp, const power_supply_value* val)
{
    fake_driver* d = driver_of(psy);
    if (d->set_error)
        return d->set_error;
    d->values[psp] = val->intval;
    return 0;
}

int fake_writeable(power_supply* psy, power_supply_property psp) { return driver_of(psy)->writable.count(psp); }
void fake_external(power_supply* psy) { driver_of(psy)->external_changes++; }
void fake_charged(power_supply* psy) { driver_of(psy)->charged++; }

const power_supply_property battery_props[] = {
    POWER_SUPPLY_PROP_STATUS,      POWER_SUPPLY_PROP_VOLTAGE_NOW, POWER_SUPPLY_PROP_HEALTH,
    POWER_SUPPLY_PROP_CAPACITY,    POWER_SUPPLY_PROP_MODEL_NAME,  POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT,
    POWER_SUPPLY_PROP_CURRENT_NOW,
};
// ONLINE and CURRENT_MAX are what the supply-relation calls ask of a supplier. The thermal cases
// use this list as a supply with neither a temperature nor a charge limit.
const power_supply_property mains_props[] = {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_CURRENT_MAX};
const power_supply_property usb_props[] = {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_USB_TYPE};
// The order matters: the usb_type file lists the types in the order of this array.
const power_supply_usb_type usb_types[] = {POWER_SUPPLY_USB_TYPE_SDP, POWER_SUPPLY_USB_TYPE_DCP,
                                           POWER_SUPPLY_USB_TYPE_CDP};

// Fills a descriptor with the fake callbacks and takes the property count from the array's type.
// The name and the list are kept as pointers, so both must outlive the supply. USB types and
// no_thermal are left unset, for the case to add.
template <size_t N>
power_supply_descriptor descriptor(const char* name, power_supply_type type, const power_supply_property (&props)[N])
{
    power_supply_descriptor d = {};
    d.name = name;
    d.type = type;
    d.properties = props;
    d.num_properties = N;
    d.get_property = fake_get;
    d.set_property = fake_set;
    d.property_is_writeable = fake_writeable;
    d.external_power_changed = fake_external;
    d.set_charged = fake_charged;
    return d;
}

// Fixture for the supply cases: a parent device, one fake driver per role, a listener on the
// notifier chain, and helpers that read the class through sysfs. Supplies made with add() are
// unregistered by TearDown. A case that registers or unregisters a supply by itself has to keep
// the registered list in step.
struct PowerSupplyTest : DeviceModelTest {
    device parent{};
    // The drivers and descriptors outlive every supply, which TearDown unregisters.
    fake_driver drv, bat, ac, usb, other;
    // A deque does not move its elements on push_back, so the descriptor addresses given to
    // earlier supplies stay valid.
    std::deque<power_supply_descriptor> descs;
    std::vector<power_supply*> registered;
    std::vector<unsigned long> chain_events;
    std::vector<void*> chain_data;
    notifier_block listener{};

    // The listener is a lambda without captures, as a plain function pointer requires, so it finds
    // the running fixture through this pointer. SetUp must set it before the listener is added.
    static PowerSupplyTest* self;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool started;
        // The work queues and the class are set up once for the whole test process. The thermal
        // set-up, the parent device and the listener are renewed for each case.
        if (!started) {
            workqueue_host_setup();
            ASSERT_EQ(power_supply_class_setup(), 0);
            started = true;
        }
        ASSERT_EQ(thermal_host_setup(), 0);
        self = this;
        parent.init_name = "charger-chip";
        // The device is a member of the fixture, so its release has nothing to free.
        parent.release = [](device*) {};
        ASSERT_EQ(device_register(&parent), 0);
        listener.notifier_call = [](notifier_block*, unsigned long event, void* data) {
            self->chain_events.push_back(event);
            self->chain_data.push_back(data);
            return NOTIFY_OK;
        };
        ASSERT_EQ(power_supply_reg_notifier(&listener), 0);
    }
    void TearDown() override
    {
        // Supplies go in the reverse order of registration, and all of them before the parent
        // device they hang from.
        for (auto it = registered.rbegin(); it != registered.rend(); ++it)
            power_supply_unregister(*it);
        power_supply_unreg_notifier(&listener);
        device_unregister(&parent);
        // Any kernel warning logged during a case fails it here, even if the case itself did not
        // look at the log.
        EXPECT_FALSE(logged("WARNING")) << test_log;
        dt_test::reset_live_tree();
        DeviceModelTest::TearDown();
    }

    // Registers a supply under the parent and returns it once its first notice has gone out. The
    // descriptor is copied into descs, so the caller's may be a local. drv replaces any drv_data
    // in cfg. On a failed registration the test failure is recorded and null is returned.
    power_supply* add(const power_supply_descriptor* shown, fake_driver* drv, power_supply_options cfg = {})
    {
        descs.push_back(*shown);
        const power_supply_descriptor* desc = &descs.back();
        cfg.drv_data = drv;
        power_supply* psy = power_supply_register(&parent, desc, &cfg);
        EXPECT_FALSE(IS_ERR(psy)) << desc->name << ": " << PTR_ERR(psy);
        if (IS_ERR(psy))
            return nullptr;
        registered.push_back(psy);
        // The first notice is out of the way before a case looks at events.
        (void)flush_delayed_work(&psy->deferred_register_work);
        workqueue_host_run_pending();
        return psy;
    }

    // A file of the supply's directory, reached through the class's link as a reader would.
    static kernfs_node* file(const char* supply, const char* name)
    {
        // The class directory holds a link per supply. The link is followed to the supply's own
        // kobject, and the file is looked up there. A missing file gives null.
        kobject* kobj = sysfs_link_target(node(("class/power_supply/" + std::string(supply)).c_str()));
        return kobj ? sysfs_lookup(kobj->sd, name) : nullptr;
    }
    static std::string attr(const char* supply, const char* name)
    {
        // The buffer is static and reused by the next call, so the result is returned as a string
        // of its own. A negative result becomes text such as "error -22", which lets cases compare
        // values and errors in the same way.
        alignas(PAGE_SIZE_SYSFS) static char buf[PAGE_SIZE_SYSFS];  // what show functions are given
        varnu::ssize_t n = sysfs_read(file(supply, name), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static varnu::ssize_t put(const char* supply, const char* name, const char* text)
    {
        // The size leaves out the terminating null, so a successful write returns the length of
        // the text, including a newline if it has one.
        return sysfs_write(file(supply, name), text, std::string(text).size());
    }
    static umode_t mode(const char* supply, const char* name)
    {
        // A missing file gives mode 0. The mask keeps the permission bits and drops the file type.
        kernfs_node* kn = file(supply, name);
        return kn ? umode_t(kn->mode & 0777) : umode_t(0);
    }
    std::vector<event> change_events(const char* supply) const
    {
        std::vector<event> out;
        // rfind from position 0 is a prefix test: only headers that start with "change@" pass, and
        // the name variable picks out the one supply. The events that add() caused are included
        // unless the case clears them.
        for (const event& e : events)
            if (e.header.rfind("change@", 0) == 0 && e.has("POWER_SUPPLY_NAME=" + std::string(supply)))
                out.push_back(e);
        return out;
    }
};

PowerSupplyTest* PowerSupplyTest::self;

TEST_F(PowerSupplyTest, RegistrationRefusesIncompleteDescriptors)
{
    // A valid array combined with a count of 0 shows that the count is checked by itself,
    // separately from the null pointer of no_props.
    static const power_supply_property none[1] = {POWER_SUPPLY_PROP_ONLINE};
    power_supply_descriptor good = descriptor("good", POWER_SUPPLY_TYPE_MAINS, mains_props);
    power_supply_descriptor no_name = good;
    no_name.name = nullptr;
    power_supply_descriptor no_props = good;
    no_props.properties = nullptr;
    power_supply_descriptor zero_props = good;
    zero_props.properties = none;
    zero_props.num_properties = 0;
    // The property list contains USB_TYPE, but descriptor() sets no usb_types, so the class would
    // have nothing to list.
    power_supply_descriptor usb_without_types = descriptor("usb", POWER_SUPPLY_TYPE_USB, usb_props);
    struct {
        const char* what;
        const power_supply_descriptor* desc;
    } cases[] = {
        {"no descriptor", nullptr},           {"no name", &no_name},
        {"no property list", &no_props},      {"an empty property list", &zero_props},
        {"usb_type without USB types", &usb_without_types},
    };
    for (auto& c : cases) {
        power_supply* psy = power_supply_register(&parent, c.desc, nullptr);
        EXPECT_EQ(psy, ERR_PTR<power_supply>(-EINVAL)) << c.what;
    }
    EXPECT_EQ(node("class/power_supply/usb"), nullptr);
}

// The supply is unregistered within the case and is not put into the registered list, as its
// descriptor is a local that ends with the case.
TEST_F(PowerSupplyTest, RegistrationWithoutParentWarnsAndGoesOn)
{
    power_supply_descriptor desc = descriptor("orphan", POWER_SUPPLY_TYPE_MAINS, mains_props);
    power_supply_options cfg = {};
    cfg.drv_data = &drv;
    power_supply* psy = power_supply_register_no_ws(nullptr, &desc, &cfg);
    ASSERT_FALSE(IS_ERR(psy));
    EXPECT_TRUE(logged("__power_supply_register: Expected proper parent device for 'orphan'"));
    EXPECT_EQ(attr("orphan", "type"), "Mains\n");
    power_supply_unregister(psy);
    EXPECT_EQ(node("class/power_supply/orphan"), nullptr);
}

// The values cover the ways a number becomes text: a status and a health value by name, and a
// voltage and a negative capacity as decimal numbers. The model name comes as a string. Status
// alone is in the writable set and so gets mode 0644.
TEST_F(PowerSupplyTest, FilesShowListedPropertiesWithTheirTexts)
{
    drv.values = {{POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_STATUS_CHARGING},
                  {POWER_SUPPLY_PROP_VOLTAGE_NOW, 3700000},
                  {POWER_SUPPLY_PROP_HEALTH, 9},
                  {POWER_SUPPLY_PROP_CAPACITY, -3},
                  {POWER_SUPPLY_PROP_CURRENT_NOW, 0}};
    drv.writable = {POWER_SUPPLY_PROP_STATUS};
    power_supply_descriptor desc = descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    ASSERT_NE(add(&desc, &drv), nullptr);

    struct {
        const char* name;
        const char* text;
        umode_t mode;
    } cases[] = {
        {"type", "Battery\n", 0444},         {"status", "Charging\n", 0644},
        {"voltage_now", "3700000\n", 0444}, {"health", "Over current\n", 0444},
        {"capacity", "-3\n", 0444},         {"model_name", "Model-X\n", 0444},
    };
    for (auto& c : cases) {
        EXPECT_EQ(attr("BAT0", c.name), c.text) << c.name;
        EXPECT_EQ(mode("BAT0", c.name), c.mode) << c.name;
    }
    // Properties the descriptor does not list have no file.
    for (const char* hidden : {"online", "temp", "usb_type", "serial_number"})
        EXPECT_EQ(file("BAT0", hidden), nullptr) << hidden;
    EXPECT_EQ(sysfs_link_target(file("BAT0", "device")), &parent.kobj);
}

// The list comes from the descriptor and the brackets from the driver's current value, so moving
// from DCP to CDP moves only the brackets. PD is a type the descriptor does not list: the read
// then fails with -EINVAL, shown as "error -22", and the mismatch is logged.
TEST_F(PowerSupplyTest, UsbTypeListsTheSupportedTypesAndMarksTheCurrentOne)
{
    power_supply_descriptor desc = descriptor("usb0", POWER_SUPPLY_TYPE_USB, usb_props);
    desc.usb_types = usb_types;
    desc.num_usb_types = ARRAY_SIZE(usb_types);
    ASSERT_NE(add(&desc, &drv), nullptr);
    drv.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_DCP;
    EXPECT_EQ(attr("usb0", "usb_type"), "SDP [DCP] CDP\n");
    drv.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_CDP;
    EXPECT_EQ(attr("usb0", "usb_type"), "SDP DCP [CDP]\n");
    drv.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_PD;
    EXPECT_EQ(attr("usb0", "usb_type"), "error -22");
    EXPECT_TRUE(logged("driver reporting unsupported connected type"));
}

// Status takes either a name or its number, so "Full" and "4" store the same value. A trailing
// newline is accepted and counted in the result: "Discharging\n" returns 12. 4294967296 is 2 to
// the 32nd and does not fit the value, hence -ERANGE in place of -EINVAL.
TEST_F(PowerSupplyTest, WritesTakeTextsOrNumbersAndRefuseBadInput)
{
    drv.writable = {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT};
    power_supply_descriptor desc = descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    ASSERT_NE(add(&desc, &drv), nullptr);
    struct {
        const char* name;
        const char* text;
        varnu::ssize_t result;
        int value;  // stored by the driver when the write succeeds
    } cases[] = {
        {"status", "Full", 4, POWER_SUPPLY_STATUS_FULL},
        {"status", "Discharging\n", 12, POWER_SUPPLY_STATUS_DISCHARGING},
        {"status", "4", 1, POWER_SUPPLY_STATUS_FULL},
        {"status", "1\n", 2, POWER_SUPPLY_STATUS_CHARGING},
        {"status", "full", -EINVAL, 0},  // texts match exactly
        {"status", "Chargingg", -EINVAL, 0},
        {"status", "", -EINVAL, 0},
        {"input_current_limit", "500000", 6, 500000},
        {"input_current_limit", "-7", 2, -7},
        {"input_current_limit", "12abc", -EINVAL, 0},
        {"input_current_limit", "0x10", -EINVAL, 0},  // base 10 only
        {"input_current_limit", "4294967296", -ERANGE, 0},
    };
    for (auto& c : cases) {
        // The value left by the previous row is erased, so that a write which reports success
        // without reaching the driver cannot pass on an old value.
        drv.values.erase(c.name == std::string("status") ? POWER_SUPPLY_PROP_STATUS
                                                         : POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT);
        EXPECT_EQ(put("BAT0", c.name, c.text), c.result) << c.name << " <- '" << c.text << "'";
        if (c.result > 0)
            EXPECT_EQ(drv.values[c.name == std::string("status") ? POWER_SUPPLY_PROP_STATUS
                                                                 : POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT],
                      c.value)
                << c.name << " <- '" << c.text << "'";
    }
    // A read-only file refuses the writer; the driver's own refusal is passed on.
    EXPECT_EQ(put("BAT0", "voltage_now", "1"), -EACCES);
    drv.set_error = -EBUSY;
    EXPECT_EQ(put("BAT0", "status", "Full"), -EBUSY);
}

// -ENODATA (61) reaches the reader without a log line, while -EIO (5) is also logged. The quiet
// error has to come first, because the log is searched as a whole and would otherwise already
// contain the message.
TEST_F(PowerSupplyTest, ReadFailuresOfTheDriverAreLoggedExceptTheQuietOnes)
{
    power_supply_descriptor desc = descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    ASSERT_NE(add(&desc, &drv), nullptr);
    drv.errors[POWER_SUPPLY_PROP_VOLTAGE_NOW] = -ENODATA;
    EXPECT_EQ(attr("BAT0", "voltage_now"), "error -61");
    EXPECT_FALSE(logged("driver failed to report"));
    drv.errors[POWER_SUPPLY_PROP_VOLTAGE_NOW] = -EIO;
    EXPECT_EQ(attr("BAT0", "voltage_now"), "error -5");
    EXPECT_TRUE(logged("BAT0: driver failed to report `voltage_now' property: -5"));
}

// Registers directly instead of through add(), which would run the delayed work at once and hide
// that no event is sent before it.
TEST_F(PowerSupplyTest, ChangedSendsOneUeventWithEveryListedProperty)
{
    drv.values = {{POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_STATUS_DISCHARGING},
                  {POWER_SUPPLY_PROP_VOLTAGE_NOW, 3812000},
                  {POWER_SUPPLY_PROP_CAPACITY, 87}};
    drv.errors = {{POWER_SUPPLY_PROP_CURRENT_NOW, -ENODATA}};
    descs.push_back(descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, battery_props));
    power_supply_options cfg = {};
    cfg.drv_data = &drv;
    power_supply* psy = power_supply_register(&parent, &descs.back(), &cfg);
    ASSERT_FALSE(IS_ERR(psy));
    registered.push_back(psy);
    // Registration's own notice comes from the delayed work, once.
    EXPECT_TRUE(change_events("BAT0").empty());
    (void)flush_delayed_work(&psy->deferred_register_work);
    workqueue_host_run_pending();
    ASSERT_EQ(change_events("BAT0").size(), 1u);
    // The notice of the registration is cleared from all three records, so that what follows
    // counts only the explicit changes.
    events.clear();
    chain_events.clear();
    chain_data.clear();

    // Several changes before the work runs make one notice.
    power_supply_changed(psy);
    power_supply_changed(psy);
    workqueue_host_run_pending();
    auto sent = change_events("BAT0");
    ASSERT_EQ(sent.size(), 1u);
    const event& e = sent[0];
    EXPECT_EQ(e.header, "change@/devices/charger-chip/power_supply/BAT0");
    // Health and the input current limit were not given a value. They read as 0 and are still
    // sent, as Unknown and 0. Only the property that answers -ENODATA is left out.
    for (const char* var : {"POWER_SUPPLY_NAME=BAT0", "POWER_SUPPLY_STATUS=Discharging",
                            "POWER_SUPPLY_VOLTAGE_NOW=3812000", "POWER_SUPPLY_HEALTH=Unknown",
                            "POWER_SUPPLY_CAPACITY=87", "POWER_SUPPLY_MODEL_NAME=Model-X",
                            "POWER_SUPPLY_INPUT_CURRENT_LIMIT=0"})
        EXPECT_TRUE(e.has(var)) << var;
    EXPECT_FALSE(e.has_prefix("POWER_SUPPLY_CURRENT_NOW="));  // no data: left out
    EXPECT_FALSE(e.has_prefix("POWER_SUPPLY_TYPE="));  // not listed
    // The two calls made one notification as well, with the supply itself as its data.
    EXPECT_EQ(chain_events, std::vector<unsigned long>{PSY_EVENT_PROP_CHANGED});
    EXPECT_EQ(chain_data, std::vector<void*>{psy});

    // A failing property other than the quiet ones ends the variables with its error: the
    // event is not sent.
    events.clear();
    // Capacity is a listed property, so its -EIO breaks off the building of the variables, unlike
    // the -ENODATA of the current above.
    drv.errors[POWER_SUPPLY_PROP_CAPACITY] = -EIO;
    power_supply_changed(psy);
    workqueue_host_run_pending();
    EXPECT_TRUE(change_events("BAT0").empty());
}

TEST_F(PowerSupplyTest, AChangeReachesTheSuppliesItFeeds)
{
    // supplied_to takes pointers to writable characters, so the name is an array and not a
    // literal. Both are static and therefore still exist when TearDown unregisters the supplies.
    static char bat_name[] = "BAT0";
    static char* supplied_to[] = {bat_name};
    power_supply_descriptor bat_desc = descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    power_supply_descriptor ac_desc = descriptor("AC", POWER_SUPPLY_TYPE_MAINS, mains_props);
    power_supply_descriptor other_desc = descriptor("BAT1", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    power_supply* battery = add(&bat_desc, &bat);
    power_supply* spare = add(&other_desc, &other);
    power_supply_options cfg = {};
    cfg.supplied_to = supplied_to;
    cfg.num_supplicants = 1;
    power_supply* mains = add(&ac_desc, &ac, cfg);
    ASSERT_TRUE(battery && spare && mains);
    // The notices during registration may already have reached the batteries, so the counters
    // start afresh here.
    bat.external_changes = other.external_changes = 0;

    // The relation has a direction and goes by name: mains lists BAT0, so it feeds the battery,
    // but not the spare BAT1, and the battery does not feed the mains.
    EXPECT_TRUE(power_supply_feeds(mains, battery));
    EXPECT_FALSE(power_supply_feeds(mains, spare));
    EXPECT_FALSE(power_supply_feeds(battery, mains));
    power_supply_changed(mains);
    workqueue_host_run_pending();
    EXPECT_EQ(bat.external_changes, 1);
    EXPECT_EQ(other.external_changes, 0);

    // Supply relations: the battery is supplied while the mains is online.
    ac.values[POWER_SUPPLY_PROP_ONLINE] = 0;
    EXPECT_EQ(power_supply_am_i_supplied(battery), 0);
    ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
    EXPECT_EQ(power_supply_am_i_supplied(battery), 1);
    // A supply that nobody feeds gets -ENODEV, which differs from the 0 of one whose supplier is
    // merely offline.
    EXPECT_EQ(power_supply_am_i_supplied(spare), -ENODEV);
    EXPECT_EQ(power_supply_is_system_supplied(), 1);
    ac.values[POWER_SUPPLY_PROP_ONLINE] = 0;
    EXPECT_EQ(power_supply_is_system_supplied(), 0);  // batteries do not count

    // The battery's input limit follows what its supplier can give.
    ac.values[POWER_SUPPLY_PROP_CURRENT_MAX] = 0;
    // A supplier current of 0 counts as no answer, so the limit is not written and the call fails
    // with -ENODEV. With 1500000 the value is stored in the battery's driver as its input limit.
    EXPECT_EQ(power_supply_set_input_current_limit_from_supplier(battery), -ENODEV);
    ac.values[POWER_SUPPLY_PROP_CURRENT_MAX] = 1500000;
    EXPECT_EQ(power_supply_set_input_current_limit_from_supplier(battery), 0);
    EXPECT_EQ(bat.values[POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT], 1500000);
    EXPECT_EQ(power_supply_set_input_current_limit_from_supplier(spare), -ENODEV);
}

TEST_F(PowerSupplyTest, WithNoSupplyTheSystemRunsOnMains)
{
    // With no supply registered the answer is 1. This differs from the 0 above, where supplies
    // exist but the mains one is offline.
    EXPECT_EQ(power_supply_is_system_supplied(), 1);
}

TEST_F(PowerSupplyTest, LookupHoldsTheSupplyAndUnregistrationEndsIt)
{
    drv.values[POWER_SUPPLY_PROP_ONLINE] = 1;
    power_supply_descriptor desc = descriptor("AC", POWER_SUPPLY_TYPE_MAINS, mains_props);
    power_supply* psy = add(&desc, &drv);
    ASSERT_NE(psy, nullptr);
    EXPECT_EQ(power_supply_get_by_name("nothing"), nullptr);
    power_supply* found = power_supply_get_by_name("AC");
    ASSERT_EQ(found, psy);
    // The registration holds one share of use and the lookup adds a second, which power_supply_put
    // gives back. A lookup without a matching put would leave the count at 2.
    EXPECT_EQ(atomic_read(&psy->use_cnt), 2);
    power_supply_value v = {};
    EXPECT_EQ(power_supply_get_property(found, POWER_SUPPLY_PROP_ONLINE, &v), 0);
    EXPECT_EQ(v.intval, 1);
    power_supply_put(found);
    EXPECT_EQ(atomic_read(&psy->use_cnt), 1);

    // A "powers" link names the device the supply powers.
    device load{};
    // The device is a local, so it has to be unregistered before the case ends. This is done last,
    // after the supply with the link to it has gone.
    load.init_name = "load";
    load.release = [](device*) {};
    ASSERT_EQ(device_register(&load), 0);
    EXPECT_EQ(power_supply_powers(psy, &load), 0);
    EXPECT_EQ(sysfs_link_target(file("AC", "powers")), &load.kobj);

    // Charging a mains supply makes no sense; a battery with the callback is told.
    EXPECT_EQ(power_supply_set_battery_charged(psy), -EINVAL);

    // The case unregisters the supply itself, so the list is emptied to keep TearDown from doing
    // it a second time.
    registered.clear();
    power_supply_unregister(psy);
    EXPECT_EQ(node("class/power_supply/AC"), nullptr);
    device_unregister(&load);
}

// The use count and the initialized flag are set by hand to reach the states before and after a
// supply's life. With a count of 0 the error is -ENODEV if the supply was initialized and -EAGAIN
// if it was not. Neither error is logged as a driver failure.
TEST_F(PowerSupplyTest, PropertyCallsOfASupplyNotInUseFail)
{
    power_supply_descriptor desc = descriptor("AC", POWER_SUPPLY_TYPE_MAINS, mains_props);
    power_supply* psy = add(&desc, &drv);
    ASSERT_NE(psy, nullptr);
    drv.external_changes = 0;
    // What a holder sees once unregistration has dropped the last share of use.
    atomic_set(&psy->use_cnt, 0);
    power_supply_value v = {};
    EXPECT_EQ(power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &v), -ENODEV);
    EXPECT_EQ(power_supply_set_property(psy, POWER_SUPPLY_PROP_ONLINE, &v), -ENODEV);
    EXPECT_EQ(power_supply_property_is_writeable(psy, POWER_SUPPLY_PROP_ONLINE), -ENODEV);
    power_supply_external_power_changed(psy);
    EXPECT_EQ(drv.external_changes, 0);
    EXPECT_EQ(attr("AC", "online"), "error -19");
    EXPECT_FALSE(logged("driver failed to report"));
    // Before registration finished the answer is "try again".
    psy->initialized = false;
    EXPECT_EQ(power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &v), -EAGAIN);
    psy->initialized = true;
    // The count must be back at 1 before the case ends, since TearDown still unregisters this
    // supply.
    atomic_set(&psy->use_cnt, 1);
    EXPECT_EQ(power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &v), 0);
}

TEST_F(PowerSupplyTest, BatteryChargedGoesToTheDriver)
{
    power_supply_descriptor desc = descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    power_supply* psy = add(&desc, &drv);
    ASSERT_NE(psy, nullptr);
    EXPECT_EQ(power_supply_set_battery_charged(psy), 0);
    EXPECT_EQ(drv.charged, 1);
}

// The supply belongs to the parent device's managed resources and is therefore not put into the
// registered list. Releasing those resources returns 1, the one registration, and removes the
// supply.
TEST_F(PowerSupplyTest, ManagedRegistrationEndsWithTheParentsResources)
{
    power_supply_descriptor desc = descriptor("AC", POWER_SUPPLY_TYPE_MAINS, mains_props);
    power_supply_options cfg = {};
    cfg.drv_data = &drv;
    power_supply* psy = devm_power_supply_register(&parent, &desc, &cfg);
    ASSERT_FALSE(IS_ERR(psy));
    EXPECT_NE(node("class/power_supply/AC"), nullptr);
    EXPECT_EQ(devres_release_device(&parent), 1);
    EXPECT_EQ(node("class/power_supply/AC"), nullptr);
}

// ---- the device tree ----

struct PowerSupplyTreeTest : PowerSupplyTest {
    // A missing path is recorded as a test failure, but the null is still returned and the case
    // goes on.
    static of_node* at(const char* path)
    {
        of_node* np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
};

TEST_F(PowerSupplyTreeTest, SuppliersNamedInTheTreeMustBeRegisteredFirst)
{
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
        ac: ac { };
        usb: usb { };
        bat { power-supplies = <&ac &usb>; };
    };)"));
    power_supply_descriptor bat_desc = descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    power_supply_descriptor ac_desc = descriptor("AC", POWER_SUPPLY_TYPE_MAINS, mains_props);
    // The supply is of the USB type but uses the mains list. As USB_TYPE is not among its
    // properties, it needs no list of USB types.
    power_supply_descriptor usb_desc = descriptor("USB", POWER_SUPPLY_TYPE_USB, mains_props);
    power_supply_options cfg = {};
    cfg.drv_data = &bat;
    cfg.of_node = at("/bat");
    power_supply_options ac_cfg = {};
    ac_cfg.of_node = at("/ac");
    ASSERT_NE(add(&ac_desc, &ac, ac_cfg), nullptr);

    // Called directly because add() would count the refusal as a failure. Only the AC node has a
    // supply so far, so the battery is told to try again later with -EPROBE_DEFER and leaves no
    // entry in the class.
    EXPECT_EQ(power_supply_register(&parent, &bat_desc, &cfg), ERR_PTR<power_supply>(-EPROBE_DEFER));
    EXPECT_TRUE(logged("Not all required supplies found, defer probe"));
    EXPECT_EQ(node("class/power_supply/BAT0"), nullptr);

    power_supply_options usb_cfg = {};
    usb_cfg.fwnode = of_fwnode_handle(at("/usb"));  // the firmware node names the tree node
    ASSERT_NE(add(&usb_desc, &usb, usb_cfg), nullptr);
    power_supply* battery = add(&bat_desc, &bat, cfg);
    ASSERT_NE(battery, nullptr);
    EXPECT_TRUE(logged("BAT0: Found supply : AC"));
    EXPECT_TRUE(logged("BAT0: Found supply : USB"));
    // The supplier names come from the registered supplies behind the tree nodes, in the order of
    // the power-supplies property. power_supply_feeds works from these names although neither
    // supplier has a supplied_to list.
    ASSERT_EQ(battery->num_supplies, 2u);
    EXPECT_STREQ(battery->supplied_from[0], "AC");
    EXPECT_STREQ(battery->supplied_from[1], "USB");
    EXPECT_TRUE(power_supply_feeds(registered[0], battery));
    EXPECT_TRUE(power_supply_feeds(registered[1], battery));
    bat.external_changes = 0;
    // registered holds the supplies in the order of add(): AC at 0, USB at 1, the battery at 2. A
    // change of the USB supply must therefore reach the battery once.
    power_supply_changed(registered[1]);
    workqueue_host_run_pending();
    EXPECT_EQ(bat.external_changes, 1);

    // Lookup through a phandle: the supply behind the node, or none.
    power_supply* by_node = power_supply_get_by_phandle(at("/bat"), "power-supplies");
    // The property names two nodes, and the lookup answers with the first, the AC supply. A
    // property that is absent gives an error pointer, so the result is tested for both null and
    // error before the put.
    EXPECT_EQ(by_node, registered[0]);
    if (by_node && !IS_ERR(by_node))
        power_supply_put(by_node);
    EXPECT_EQ(power_supply_get_by_phandle(at("/bat"), "monitored-battery"), ERR_PTR<power_supply>(-ENODEV));

    // The managed lookup holds the supply until the consumer's resources go.
    device consumer{};
    consumer.init_name = "consumer";
    consumer.release = [](device*) {};
    ASSERT_EQ(device_register(&consumer), 0);
    // Without a tree node the consumer has no property to look in, hence -ENODEV. With the node
    // set, the lookup raises the use count to 2, and releasing the consumer's resources brings it
    // back to 1 without an explicit put.
    EXPECT_EQ(devm_power_supply_get_by_phandle(&consumer, "power-supplies"), ERR_PTR<power_supply>(-ENODEV));
    consumer.of_node = at("/bat");
    EXPECT_EQ(devm_power_supply_get_by_phandle(&consumer, "power-supplies"), registered[0]);
    EXPECT_EQ(atomic_read(&registered[0]->use_cnt), 2);
    EXPECT_EQ(devres_release_device(&consumer), 1);
    EXPECT_EQ(atomic_read(&registered[0]->use_cnt), 1);
    consumer.of_node = nullptr;
    device_unregister(&consumer);
}

// Reads a full battery description through the monitored-battery phandle. Both tables run from the
// highest voltage down, and each pair is a voltage in microvolts with a capacity in percent.
TEST_F(PowerSupplyTreeTest, BatteryInfoComesFromTheMonitoredBatteryNode)
{
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
        cell: battery {
            compatible = "simple-battery";
            charge-full-design-microamp-hours = <2000000>;
            voltage-min-design-microvolt = <3300000>;
            voltage-max-design-microvolt = <4200000>;
            factory-internal-resistance-micro-ohms = <150000>;
            ocv-capacity-celsius = <(-10) 20>;
            ocv-capacity-table-0 = <4150000 100 3700000 50 3350000 0>;
            ocv-capacity-table-1 = <4200000 100 3700000 50 3300000 0>;
        };
        fuel { monitored-battery = <&cell>; };
    };)"));
    power_supply_descriptor desc = descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    power_supply_options cfg = {};
    cfg.of_node = at("/fuel");
    power_supply* psy = add(&desc, &drv, cfg);
    ASSERT_NE(psy, nullptr);
    power_supply_battery_info info;
    ASSERT_EQ(power_supply_get_battery_info(psy, &info), 0);
    EXPECT_EQ(info.charge_full_design_uah, 2000000);
    EXPECT_EQ(info.voltage_min_design_uv, 3300000);
    EXPECT_EQ(info.voltage_max_design_uv, 4200000);
    EXPECT_EQ(info.factory_internal_resistance_uohm, 150000);
    // A value missing from the tree is reported as -EINVAL in its field while the call as a whole
    // succeeds, so a reader has to test each field it uses.
    EXPECT_EQ(info.energy_full_design_uwh, -EINVAL);  // absent
    EXPECT_EQ(info.precharge_current_ua, -EINVAL);
    EXPECT_EQ(info.ocv_temp[0], -10);
    EXPECT_EQ(info.ocv_temp[1], 20);
    // The size counts pairs and not cells: six cells make three rows. Slots without a table have a
    // null pointer and a size of -EINVAL.
    EXPECT_EQ(info.ocv_table_size[1], 3);
    EXPECT_EQ(info.ocv_table[2], nullptr);
    EXPECT_EQ(info.ocv_table_size[2], -EINVAL);

    // The table nearest the temperature: 25 °C takes the 20 °C table, -30 °C the -10 °C one.
    int len = 0;
    // 25 is 5 degrees from the second table and 35 from the first. -30 is 20 degrees from the
    // first and 50 from the second.
    EXPECT_EQ(power_supply_find_ocv2cap_table(&info, 25, &len), info.ocv_table[1]);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(power_supply_find_ocv2cap_table(&info, -30, &len), info.ocv_table[0]);
    // In the 20 degree table 3950000 lies halfway between 3700000 (50) and 4200000 (100), which
    // gives 75. In the -10 degree table the halfway point between 3700000 and 4150000 is 3925000,
    // so the same 75 there shows that the other table was used.
    EXPECT_EQ(power_supply_batinfo_ocv2cap(&info, 3950000, 25), 75);
    EXPECT_EQ(power_supply_batinfo_ocv2cap(&info, 3925000, -10), 75);
    // Giving the data back clears the table pointers, so a later capacity lookup with the same
    // info fails with -EINVAL.
    power_supply_put_battery_info(psy, &info);
    EXPECT_EQ(info.ocv_table[0], nullptr);
    EXPECT_EQ(power_supply_batinfo_ocv2cap(&info, 3950000, 25), -EINVAL);
}

// Each node breaks one condition: a different compatible string, 21 temperatures, two temperatures
// with only one table, a table of a single cell, and no phandle at all. The last row has no tree
// node. The short table is the one that does not make the call fail.
TEST_F(PowerSupplyTreeTest, BatteryInfoRefusals)
{
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
        plain: plain { compatible = "other-battery"; };
        many: many {
            compatible = "simple-battery";
            ocv-capacity-celsius = <0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20>;
        };
        gap: gap {
            compatible = "simple-battery";
            ocv-capacity-celsius = <0 20>;
            ocv-capacity-table-0 = <4200000 100>;
        };
        short: short {
            compatible = "simple-battery";
            ocv-capacity-celsius = <20>;
            ocv-capacity-table-0 = <4200000>;
        };
        a { monitored-battery = <&plain>; };
        b { monitored-battery = <&many>; };
        c { monitored-battery = <&gap>; };
        d { monitored-battery = <&short>; };
        e { };
    };)"));
    struct {
        const char* node;
        int result;
        const char* message;
    } cases[] = {
        {"/a", -ENODEV, nullptr},
        {"/b", -EINVAL, "Too many temperature values"},
        {"/c", -EINVAL, "failed to get ocv-capacity-table-1"},
        {"/d", 0, nullptr},
        {"/e", -ENODEV, nullptr},
        {nullptr, -ENXIO, "power_supply_get_battery_info currently only supports devicetree"},
    };
    for (auto& c : cases) {
        // Adding 1 skips the slash of the path, so "/a" gives the supply name "fuela". The row
        // without a node becomes "fuel-none".
        std::string name = std::string("fuel") + (c.node ? c.node + 1 : "-none");
        power_supply_descriptor desc = descriptor(name.c_str(), POWER_SUPPLY_TYPE_BATTERY, battery_props);
        power_supply_options cfg = {};
        cfg.of_node = c.node ? at(c.node) : nullptr;
        power_supply* psy = add(&desc, &drv, cfg);
        ASSERT_NE(psy, nullptr);
        // The log is cleared after the registration, so a message found below comes from this
        // row's read of the battery data.
        test_log.clear();
        power_supply_battery_info info;
        EXPECT_EQ(power_supply_get_battery_info(psy, &info), c.result) << name;
        if (c.message)
            EXPECT_TRUE(logged(c.message)) << name << ": " << test_log;
        // After a failure no table pointer may be left set, including those of tables read before
        // the error. In the row for /c the first table is well formed and the second is missing.
        for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++)
            EXPECT_TRUE(c.result == 0 || info.ocv_table[i] == nullptr) << name << " table " << i;
        if (c.result == 0) {
            // A table property shorter than one pair gives an empty table: no capacity.
            EXPECT_EQ(info.ocv_table_size[0], 0);
            EXPECT_EQ(power_supply_batinfo_ocv2cap(&info, 4000000, 20), -EINVAL);
        }
        power_supply_put_battery_info(psy, &info);
        // The descriptor points into name, which ends with this pass of the loop, so the supply
        // has to be unregistered here and taken off the list that TearDown works through.
        registered.pop_back();
        power_supply_unregister(psy);
    }
}

// Voltages outside the table take the capacity of the nearer end: 430 gives 100 and 300 gives 0.
// In between, 395 is halfway from 370 to 420 and gives 75. 331 is a fortieth of the way from 330
// to 370, which is 1.25 and is cut to 1.
TEST(PowerSupplyOcv, SimpleInterpolation)
{
    const power_supply_battery_ocv_table table[] = {{420, 100}, {370, 50}, {330, 0}};
    struct {
        int ocv;
        int capacity;
    } cases[] = {
        {430, 100}, {420, 100}, {395, 75}, {370, 50}, {350, 25}, {331, 1}, {330, 0}, {300, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(power_supply_ocv2cap_simple(table, 3, c.ocv), c.capacity) << c.ocv;
    // Microvolt tables with wide spans stay exact.
    const power_supply_battery_ocv_table wide[] = {{4200000, 100}, {3000000, 0}};
    EXPECT_EQ(power_supply_ocv2cap_simple(wide, 2, 3600000), 50);
    // With a length of 1 only the first row counts, and its capacity is the answer even for a
    // voltage below it.
    EXPECT_EQ(power_supply_ocv2cap_simple(wide, 1, 3600000), 100);
}

// ---- the thermal side ----

const power_supply_property temp_props[] = {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_TEMP};
const power_supply_property limit_props[] = {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
                                             POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX};
// Has both the temperature, which makes a thermal zone, and the charge limit, which makes a
// cooling device, so registration has to go through both thermal steps.
const power_supply_property both_props[] = {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_TEMP,
                                            POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
                                            POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX};

// Adds the thermal side to the fixture. The helpers find the zone or cooling device in sysfs by
// its id, so psy->tzd or psy->tcd must be valid when they are called. TearDown checks the thermal
// lists after the base class has unregistered the remaining supplies.
struct PowerSupplyThermalTest : PowerSupplyTest {
    void TearDown() override
    {
        PowerSupplyTest::TearDown();
        // What the supplies registered with the thermal class went with them.
        mutex_guard g(&thermal_lists_lock);
        EXPECT_TRUE(list_empty(&thermal_tz_list));
        EXPECT_TRUE(list_empty(&thermal_cdev_list));
    }
    static std::string zone_file(power_supply* psy, const char* name)
    {
        return read_page("class/thermal/thermal_zone" + std::to_string(psy->tzd->id), name);
    }
    static std::string cdev_file(power_supply* psy, const char* name)
    {
        return read_page("class/thermal/cooling_device" + std::to_string(psy->tcd->id), name);
    }
    static varnu::ssize_t put_cdev(power_supply* psy, const char* name, const char* text)
    {
        kobject* kobj =
            sysfs_link_target(node(("class/thermal/cooling_device" + std::to_string(psy->tcd->id)).c_str()));
        // A cooling device that is not in the class gives -ENOENT, so a failed lookup does not
        // look like a successful write.
        return kobj ? sysfs_write(sysfs_lookup(kobj->sd, name), text, std::string(text).size()) : -ENOENT;
    }
    // A file of a class device, reached through the class's link.
    static std::string read_page(const std::string& link, const char* name)
    {
        alignas(PAGE_SIZE_SYSFS) static char buf[PAGE_SIZE_SYSFS];
        kobject* kobj = sysfs_link_target(node(link.c_str()));
        if (!kobj)
            return "no " + link;
        varnu::ssize_t n = sysfs_read(sysfs_lookup(kobj->sd, name), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static bool nothing_thermal()
    {
        // Takes the lock of the thermal lists itself, so the caller must not hold it.
        mutex_guard g(&thermal_lists_lock);
        return list_empty(&thermal_tz_list) && list_empty(&thermal_cdev_list);
    }
};

// Goes through the combinations of the two properties, registering and removing one supply per
// row. After each row both thermal lists must be empty, which shows that unregistration removes
// whatever registration had added.
TEST_F(PowerSupplyThermalTest, TemperatureMakesAZoneAndTheChargeLimitACoolingDevice)
{
    struct {
        const char* what;
        power_supply_descriptor desc;
        bool zone, cooler;
    } cases[] = {
        {"temp", descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, temp_props), true, false},
        {"charge limit", descriptor("CHG0", POWER_SUPPLY_TYPE_USB, limit_props), false, true},
        {"both", descriptor("BAT1", POWER_SUPPLY_TYPE_BATTERY, both_props), true, true},
        {"neither", descriptor("AC", POWER_SUPPLY_TYPE_MAINS, mains_props), false, false},
        // The flag keeps a supply out of the zones only; its charge limit still cools.
        {"both, no thermal", descriptor("BAT2", POWER_SUPPLY_TYPE_BATTERY, both_props), false, true},
    };
    // Index 4 is the "no thermal" row and has to stay in step with the table. The flag is set
    // before add() copies the descriptor.
    cases[4].desc.no_thermal = true;
    for (auto& c : cases) {
        power_supply* psy = add(&c.desc, &drv);
        ASSERT_NE(psy, nullptr) << c.what;
        const char* name = c.desc.name;
        thermal_zone* by_name = thermal_zone_get_zone_by_name(name);
        if (c.zone) {
            ASSERT_FALSE(IS_ERR_OR_NULL(psy->tzd)) << c.what;
            EXPECT_EQ(by_name, psy->tzd) << c.what;
            EXPECT_EQ(zone_file(psy, "type"), std::string(name) + "\n") << c.what;
            // No trip points and no polling: a temperature source only.
            EXPECT_EQ(psy->tzd->trips, 0) << c.what;
            EXPECT_EQ(psy->tzd->polling_delay, 0) << c.what;
        } else {
            EXPECT_EQ(psy->tzd, nullptr) << c.what;
            // The lookup by name reports a missing zone as an error pointer, while the supply's
            // own tzd field is null.
            EXPECT_EQ(by_name, ERR_PTR<thermal_zone>(-ENODEV)) << c.what;
        }
        if (c.cooler) {
            ASSERT_FALSE(IS_ERR_OR_NULL(psy->tcd)) << c.what;
            EXPECT_EQ(cdev_file(psy, "type"), std::string(name) + "\n") << c.what;
        } else {
            EXPECT_EQ(psy->tcd, nullptr) << c.what;
        }
        // The zone's first update at registration found the supply not yet usable: silently.
        EXPECT_FALSE(logged("failed to read out thermal zone")) << c.what << ": " << test_log;

        registered.pop_back();
        power_supply_unregister(psy);
        EXPECT_EQ(thermal_zone_get_zone_by_name(name), ERR_PTR<thermal_zone>(-ENODEV)) << c.what;
        EXPECT_TRUE(nothing_thermal()) << c.what;
    }
}

// The property is in tenths of a degree and the zone in thousandths, so the value is multiplied by
// 100: 315 becomes 31500 and -52 becomes -5200. 30000000 would become 3000000000, above the
// 2147483647 an int can hold, and is held at that end.
TEST_F(PowerSupplyThermalTest, TheZoneReadsTheSupplysTemperatureInMillidegrees)
{
    power_supply_descriptor desc = descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, temp_props);
    power_supply* psy = add(&desc, &drv);
    ASSERT_NE(psy, nullptr);
    struct {
        int tenths;
        const char* millidegrees;
    } cases[] = {
        {315, "31500\n"},
        {0, "0\n"},
        {-52, "-5200\n"},
        // Beyond what the zone's value holds: the ends of the scale, not a wrapped value.
        {30000000, "2147483647\n"},
        {-30000000, "-2147483648\n"},
    };
    for (auto& c : cases) {
        drv.values[POWER_SUPPLY_PROP_TEMP] = c.tenths;
        EXPECT_EQ(zone_file(psy, "temp"), c.millidegrees) << c.tenths;
    }
    drv.values[POWER_SUPPLY_PROP_TEMP] = 250;
    int temp = 0;
    EXPECT_EQ(thermal_zone_get_temp(psy->tzd, &temp), 0);
    EXPECT_EQ(temp, 25000);
    // The driver's failure is the reader's.
    drv.errors[POWER_SUPPLY_PROP_TEMP] = -EIO;
    EXPECT_EQ(zone_file(psy, "temp"), "error -5");
    drv.errors.clear();
    // A supply not in use: "try again" before registration finished, "gone" after.
    atomic_set(&psy->use_cnt, 0);
    EXPECT_EQ(thermal_zone_get_temp(psy->tzd, &temp), -ENODEV);
    psy->initialized = false;
    EXPECT_EQ(thermal_zone_get_temp(psy->tzd, &temp), -EAGAIN);
    psy->initialized = true;
    // The count and the flag are restored for the unregistration in TearDown.
    atomic_set(&psy->use_cnt, 1);
}

// The cooling device keeps no state of its own here: both files are read from the driver's
// properties and a write goes to the limit property. Changing the maximum from 4 to 7 in the
// driver therefore shows at the next read.
TEST_F(PowerSupplyThermalTest, TheCoolingStateIsTheChargeLimit)
{
    drv.values = {{POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX, 4}, {POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, 1}};
    power_supply_descriptor desc = descriptor("CHG0", POWER_SUPPLY_TYPE_USB, limit_props);
    power_supply* psy = add(&desc, &drv);
    ASSERT_NE(psy, nullptr);
    EXPECT_EQ(cdev_file(psy, "max_state"), "4\n");
    EXPECT_EQ(cdev_file(psy, "cur_state"), "1\n");
    drv.values[POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX] = 7;
    EXPECT_EQ(cdev_file(psy, "max_state"), "7\n");

    // A written state goes to the driver as the new limit.
    EXPECT_EQ(put_cdev(psy, "cur_state", "3"), 1);
    EXPECT_EQ(drv.values[POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT], 3);
    EXPECT_EQ(cdev_file(psy, "cur_state"), "3\n");
    // A state the property cannot hold is refused before the driver sees it.
    EXPECT_EQ(power_supply_cooler_set_cur(psy->tcd, 1ul << 31), -EINVAL);
    EXPECT_EQ(drv.values[POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT], 3);
    // The driver's refusals and read failures are passed on.
    drv.set_error = -EBUSY;
    EXPECT_EQ(put_cdev(psy, "cur_state", "2"), -EBUSY);
    drv.set_error = 0;
    drv.errors[POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX] = -EIO;
    EXPECT_EQ(cdev_file(psy, "max_state"), "error -5");
    drv.errors.clear();

    // Not in use: no reads and no writes reach the driver.
    atomic_set(&psy->use_cnt, 0);
    // The value 99 is a marker: the refused reads must leave the caller's variable untouched.
    unsigned long state = 99;
    EXPECT_EQ(power_supply_cooler_get_cur(psy->tcd, &state), -ENODEV);
    EXPECT_EQ(power_supply_cooler_get_max(psy->tcd, &state), -ENODEV);
    EXPECT_EQ(power_supply_cooler_set_cur(psy->tcd, 1), -ENODEV);
    EXPECT_EQ(state, 99u);
    EXPECT_EQ(drv.values[POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT], 3);
    atomic_set(&psy->use_cnt, 1);
}

TEST_F(PowerSupplyThermalTest, ADriverThatCannotSetTheLimitRefusesTheState)
{
    power_supply_descriptor desc = descriptor("CHG0", POWER_SUPPLY_TYPE_USB, limit_props);
    // The callback is removed from the local copy before add() copies it, so the supply gets a
    // cooling device whose state can be read but not set.
    desc.set_property = nullptr;
    power_supply* psy = add(&desc, &drv);
    ASSERT_NE(psy, nullptr);
    EXPECT_EQ(put_cdev(psy, "cur_state", "1"), -ENODEV);
}

TEST_F(PowerSupplyThermalTest, FailuresOfTheThermalStepsLeaveNothingRegistered)
{
    // A name the thermal class cannot take fails the registration at either step.
    power_supply_descriptor too_long_zone =
        descriptor("supply-with-a-long-name", POWER_SUPPLY_TYPE_BATTERY, both_props);
    // This list has no temperature, so no zone is made and the name is first refused at the
    // cooling device. The other descriptor has a temperature and already fails at the zone.
    power_supply_descriptor too_long_cooler =
        descriptor("charger-with-a-long-name", POWER_SUPPLY_TYPE_USB, limit_props);
    for (const power_supply_descriptor* desc : {&too_long_zone, &too_long_cooler}) {
        power_supply_options cfg = {};
        cfg.drv_data = &drv;
        EXPECT_EQ(power_supply_register(&parent, desc, &cfg), ERR_PTR<power_supply>(-EINVAL)) << desc->name;
        EXPECT_EQ(node(("class/power_supply/" + std::string(desc->name)).c_str()), nullptr) << desc->name;
        EXPECT_TRUE(nothing_thermal()) << desc->name;
    }
    EXPECT_TRUE(logged("Thermal zone name (supply-with-a-long-name) too long"));

    // Every allocation of the registration fails in turn, until none does: the steps after
    // the device was added (zone, then cooling device) undo what came before them.
    power_supply_descriptor desc = descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, both_props);
    // Work left over from a registration or an unregistration is run before records are counted,
    // so that anything still waiting to be freed there is not taken for a loss.
    auto settle = [] { workqueue_host_run_pending(); };
    // One registration first, so that the id pools' first blocks are not counted as a loss.
    power_supply* warm = add(&desc, &drv);
    ASSERT_NE(warm, nullptr);
    registered.pop_back();
    power_supply_unregister(warm);
    settle();
    // The number of live records with no supply registered. Each failed registration, and the
    // final unregistration, must come back to exactly this number.
    long live = host_sysfs_alloc_live();
    power_supply* psy = nullptr;
    int failures = 0;
    // n selects the allocation that fails, so successive passes fail one step later until a
    // registration gets through. The limit of 400 ends the loop if that does not happen, and the
    // check for a null psy after it then fails.
    for (int n = 0; n < 400 && !psy; n++) {
        SCOPED_TRACE(n);
        power_supply_options cfg = {};
        cfg.drv_data = &drv;
        host::alloc_fail_after = n;
        power_supply* got = power_supply_register(&parent, &desc, &cfg);
        // The injected failure is switched off straight after the call, so that the checks and the
        // clean-up below run with normal allocation.
        host::alloc_fail_after = -1;
        if (!IS_ERR(got)) {
            psy = got;
            break;
        }
        failures++;
        EXPECT_EQ(got, ERR_PTR<power_supply>(-ENOMEM));
        EXPECT_EQ(node("class/power_supply/BAT0"), nullptr);
        EXPECT_TRUE(nothing_thermal());
        settle();
        EXPECT_EQ(host_sysfs_alloc_live(), live) << "a record was left behind";
    }
    ASSERT_NE(psy, nullptr);
    // At least one pass must have failed, or the loop would have passed without testing any of the
    // undo steps.
    EXPECT_GT(failures, 0);
    EXPECT_FALSE(IS_ERR_OR_NULL(psy->tzd));
    EXPECT_FALSE(IS_ERR_OR_NULL(psy->tcd));
    (void)flush_delayed_work(&psy->deferred_register_work);
    // The supply was registered directly and is not in the registered list, so the case removes it
    // itself before the last count.
    power_supply_unregister(psy);
    settle();
    EXPECT_EQ(host_sysfs_alloc_live(), live);
}

}  // namespace

// ---- LED triggers ----

namespace {

// Adds LEDs to the fixture, each bound by name to one of a supply's triggers. A case changes a
// driver value, calls changed() to deliver it, and reads the brightness or the blink flag from the
// LED.
struct SupplyLedTest : PowerSupplyTest {
    // cdev.name and cdev.default_trigger point into the string beside it, so a lamp must not be
    // moved once it is registered. This is why lamps is a deque.
    struct lamp {
        led_classdev cdev{};
        std::string trigger;
    };
    std::deque<lamp> lamps;

    void SetUp() override
    {
        PowerSupplyTest::SetUp();
        ASSERT_EQ(leds_host_setup(), 0);
        timer_wheel_boot_init();
    }
    void TearDown() override
    {
        // The LEDs were registered under the parent device, so they go before the base class
        // unregisters it.
        for (lamp& l : lamps)
            led_classdev_unregister(&l.cdev);
        PowerSupplyTest::TearDown();
    }
    // An LED whose default trigger is the supply's one of that name.
    led_classdev* lamp_on(const std::string& trigger)
    {
        lamp& l = lamps.emplace_back();
        l.trigger = trigger;
        l.cdev.name = l.trigger.c_str();
        l.cdev.default_trigger = l.trigger.c_str();
        // The callback does nothing: the cases read the brightness that the LED class keeps in the
        // structure.
        l.cdev.brightness_set = [](led_classdev*, u32) {};
        EXPECT_EQ(led_classdev_register(&parent, &l.cdev), 0);
        return &l.cdev;
    }
    static void changed(power_supply* psy)
    {
        power_supply_changed(psy);
        workqueue_host_run_pending();
    }
    static void advance(unsigned ticks)
    {
        // Time moves one jiffy at a time, with timers and then the queued work run at each step. A
        // blink timer that arms itself again is thus served at its own tick, which one large jump
        // would not do.
        for (unsigned i = 0; i < ticks; i++) {
            jiffies_64++;
            timer_softirq_host_run();
            workqueue_host_run_pending();
        }
    }
    static bool blinking(led_classdev* led) { return test_bit(LED_BLINK_SW, &led->work_flags); }
};

TEST_F(SupplyLedTest, BatteryTriggersFollowTheChargingState)
{
    bat.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_DISCHARGING;
    power_supply_descriptor d = descriptor("BAT0", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    power_supply* psy = add(&d, &bat);
    ASSERT_NE(psy, nullptr);
    led_classdev* charging_or_full = lamp_on("BAT0-charging-or-full");
    led_classdev* charging = lamp_on("BAT0-charging");
    led_classdev* full = lamp_on("BAT0-full");
    led_classdev* blink_solid = lamp_on("BAT0-charging-blink-full-solid");
    for (led_classdev* led : {charging_or_full, charging, full, blink_solid})
        ASSERT_NE(led->trigger, nullptr) << led->name;

    // Charging appears twice, so that the blink LED has to start from dark and again from the
    // steady light of the full state. When discharging and not charging, all four LEDs are off.
    struct {
        int status;
        u32 charging_or_full, charging, full;
        bool blinks;
        u32 solid;  // the blink-full-solid LED when it does not blink
    } cases[] = {
        {POWER_SUPPLY_STATUS_CHARGING, 255, 255, 0, true, 0},
        {POWER_SUPPLY_STATUS_FULL, 255, 0, 255, false, 255},
        {POWER_SUPPLY_STATUS_CHARGING, 255, 255, 0, true, 0},
        {POWER_SUPPLY_STATUS_DISCHARGING, 0, 0, 0, false, 0},
        {POWER_SUPPLY_STATUS_NOT_CHARGING, 0, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        bat.values[POWER_SUPPLY_PROP_STATUS] = c.status;
        changed(psy);
        advance(200);  // blinking shows over time; a solid LED stays as it is
        EXPECT_EQ(charging_or_full->brightness, c.charging_or_full);
        EXPECT_EQ(charging->brightness, c.charging);
        EXPECT_EQ(full->brightness, c.full);
        EXPECT_EQ(blinking(blink_solid), c.blinks);
        // A blinking LED is on or off depending on the moment, so its delays are compared instead
        // of its brightness.
        if (c.blinks) {
            EXPECT_EQ(blink_solid->blink_delay_on, 500u);
            EXPECT_EQ(blink_solid->blink_delay_off, 500u);
        } else {
            EXPECT_EQ(blink_solid->brightness, c.solid);
        }
    }

    // A failed read of the status changes nothing.
    bat.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_FULL;
    changed(psy);
    bat.errors[POWER_SUPPLY_PROP_STATUS] = -EIO;
    // The stored status would turn the LED off, but the driver answers with an error, so the value
    // is not delivered. The LED keeps the 255 of the last status that was read.
    bat.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_DISCHARGING;
    changed(psy);
    EXPECT_EQ(full->brightness, 255u);
    bat.errors.clear();

    // The triggers go with the supply.
    power_supply_unregister(psy);
    // Emptied because the supply has already been unregistered; TearDown would otherwise do it
    // again.
    registered.clear();
    // The LEDs outlive the triggers. Each must be detached and dark, including the steady ones
    // that were still lit for the full state.
    for (led_classdev* led : {charging_or_full, charging, full, blink_solid}) {
        EXPECT_EQ(led->trigger, nullptr) << led->name;
        EXPECT_EQ(led->brightness, 0u) << led->name;
    }
}

TEST_F(SupplyLedTest, OtherSuppliesHaveAnOnlineTrigger)
{
    ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
    power_supply_descriptor d = descriptor("AC", POWER_SUPPLY_TYPE_MAINS, mains_props);
    // The LED is registered before the supply. Its default trigger does not exist at that point,
    // and registering the supply must attach it afterwards without further help.
    led_classdev* online = lamp_on("AC-online");
    EXPECT_EQ(online->trigger, nullptr);  // not there yet
    power_supply* psy = add(&d, &ac);
    ASSERT_NE(psy, nullptr);
    ASSERT_NE(online->trigger, nullptr);
    EXPECT_STREQ(online->trigger->name, "AC-online");
    changed(psy);
    EXPECT_EQ(online->brightness, 255u);
    ac.values[POWER_SUPPLY_PROP_ONLINE] = 0;
    changed(psy);
    EXPECT_EQ(online->brightness, 0u);
    // A mains supply has none of the battery's triggers.
    led_classdev* charging = lamp_on("AC-charging");
    // The LED was registered after the supply, so a null trigger here means that the supply offers
    // none of that name, not that it came too late.
    EXPECT_EQ(charging->trigger, nullptr);
}

}  // namespace

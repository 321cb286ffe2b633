// A charger's cooling device in a zone's bind table: the step-wise governor's targets become
// the charger's charge limit, and the charger leaving unbinds it from the zone.
#include "provider.h"

#include <map>

#include <varnu/power_supply.h>

namespace varnu::test {
namespace {

struct charger {
    std::map<int, int> values;
};

int charger_get(power_supply* psy, power_supply_property psp, power_supply_value* val)
{
    val->intval = static_cast<charger*>(power_supply_get_drvdata(psy))->values[psp];
    return 0;
}

int charger_set(power_supply* psy, power_supply_property psp, const power_supply_value* val)
{
    static_cast<charger*>(power_supply_get_drvdata(psy))->values[psp] = val->intval;
    return 0;
}

const power_supply_property charger_props[] = {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
                                               POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX};

const power_supply_descriptor charger_desc = {
    .name = "CHG0",
    .type = POWER_SUPPLY_TYPE_USB,
    .properties = charger_props,
    .num_properties = ARRAY_SIZE(charger_props),
    .get_property = charger_get,
    .set_property = charger_set,
};

int match_charger(thermal_zone*, cooling_device* cdev) { return strcmp(cdev->type, "CHG0") ? 1 : 0; }

struct ThermalSupplyCoolerTest : ThermalTest {
    void SetUp() override
    {
        ThermalTest::SetUp();
        static bool started;
        if (!started) {
            ASSERT_EQ(power_supply_class_setup(), 0);
            started = true;
        }
    }
};

TEST_F(ThermalSupplyCoolerTest, TheGovernorSetsTheChargeLimit)
{
    charger chg;
    chg.values = {{POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX, 2}, {POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, 0}};
    power_supply_options cfg = {};
    cfg.drv_data = &chg;
    power_supply* psy = power_supply_register_no_ws(nullptr, &charger_desc, &cfg);
    ASSERT_FALSE(IS_ERR(psy));
    (void)flush_delayed_work(&psy->deferred_register_work);

    thermal_bind_entry entry = {};
    entry.trip_mask = 0x1;
    entry.match = match_charger;
    thermal_zone_settings tzp = {};
    tzp.num_tbps = 1;
    tzp.tbp = &entry;
    fake_zone z;
    z.temperature = 30000;
    z.trips = {{THERMAL_TRIP_PASSIVE, 45000, 0}};
    thermal_zone_ops ops = basic_zone_ops();
    auto end = at_scope_end();
    thermal_zone* tz = add_zone("skin", &z, &ops, &tzp);
    ASSERT_NE(tz, nullptr);
    ASSERT_EQ(entry.cdev, psy->tcd);
    thermal_instance* instance = get_thermal_instance(tz, psy->tcd, 0);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->upper, 2u);  // the charger's maximum limit

    // Each raising pass above the trip lowers the charge one step more, up to the maximum.
    z.trend = THERMAL_TREND_RAISING;
    z.temperature = 45000;
    for (int limit : {1, 2, 2}) {
        z.temperature += 1000;
        thermal_zone_device_update(tz, 0);
        EXPECT_EQ(chg.values[POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT], limit) << z.temperature;
    }
    // Cool again: the limit steps back to none.
    z.trend = THERMAL_TREND_DROPPING;
    z.temperature = 40000;
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(chg.values[POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT], 1);
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(chg.values[POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT], 0);

    // The charger leaves while bound: its instance goes with it and the zone carries on.
    power_supply_unregister(psy);
    EXPECT_TRUE(list_empty(&tz->thermal_instances));
    EXPECT_EQ(entry.cdev, nullptr);
    z.trend = THERMAL_TREND_RAISING;
    z.temperature = 50000;
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(zone_file(tz, "temp"), "50000\n");
}

}  // namespace
}  // namespace varnu::test

// LED triggers of a supply: a battery shows "charging-or-full", "charging", "full" and
// "charging-blink-full-solid"; any other supply shows "online". Each is a simple trigger
// named after the supply, brought up to date whenever the supply reports a change.
#include <varnu/errno.h>
#include <varnu/leds.h>
#include <varnu/power_supply.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "power_supply.h"

namespace varnu {

namespace {

struct supply_trigger {
    led_trigger* power_supply::* trig;
    char* power_supply::* name;
    const char* suffix;
};

constexpr supply_trigger battery_triggers[] = {
    {&power_supply::charging_full_trig, &power_supply::charging_full_trigger_name, "charging-or-full"},
    {&power_supply::charging_trig, &power_supply::charging_trigger_name, "charging"},
    {&power_supply::full_trig, &power_supply::full_trigger_name, "full"},
    {&power_supply::charging_blink_full_solid_trig, &power_supply::charging_blink_full_solid_trigger_name,
     "charging-blink-full-solid"},
};
constexpr supply_trigger online_triggers[] = {
    {&power_supply::online_trig, &power_supply::online_trigger_name, "online"},
};

template <size_t N>
void remove_triggers(power_supply* psy, const supply_trigger (&list)[N])
{
    for (const supply_trigger& t : list) {
        led_trigger_unregister_simple(psy->*t.trig);
        psy->*t.trig = nullptr;
        kfree(psy->*t.name);
        psy->*t.name = nullptr;
    }
}

// All names first, so that a failed allocation leaves no trigger registered.
template <size_t N>
int create_triggers(power_supply* psy, const supply_trigger (&list)[N])
{
    for (const supply_trigger& t : list) {
        psy->*t.name = kasprintf(GFP_KERNEL, "%s-%s", psy->desc->name, t.suffix);
        if (!(psy->*t.name)) {
            remove_triggers(psy, list);
            return -ENOMEM;
        }
    }
    for (const supply_trigger& t : list)
        led_trigger_register_simple(psy->*t.name, &(psy->*t.trig));
    return 0;
}

bool is_battery(const power_supply* psy) { return psy->desc->type == POWER_SUPPLY_TYPE_BATTERY; }

}  // namespace

int power_supply_leds_create(power_supply* psy)
{
    return is_battery(psy) ? create_triggers(psy, battery_triggers) : create_triggers(psy, online_triggers);
}

void power_supply_leds_refresh(power_supply* psy)
{
    power_supply_value value = {};
    if (!is_battery(psy)) {
        if (power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &value))
            return;
        led_trigger_event(psy->online_trig, value.intval ? LED_FULL : LED_OFF);
        return;
    }
    if (power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &value))
        return;
    switch (value.intval) {
    case POWER_SUPPLY_STATUS_FULL:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_FULL);
        // Charging left it blinking, and a brightness given to a blinking LED only changes
        // its next on phase: a blink that is always on stops the timer and holds it lit.
        led_trigger_blink(psy->charging_blink_full_solid_trig, 1, 0);
        break;
    case POWER_SUPPLY_STATUS_CHARGING:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_FULL);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_blink(psy->charging_blink_full_solid_trig, 0, 0);
        break;
    default:
        led_trigger_event(psy->charging_full_trig, LED_OFF);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
        break;
    }
}

void power_supply_leds_remove(power_supply* psy)
{
    if (is_battery(psy))
        remove_triggers(psy, battery_triggers);
    else
        remove_triggers(psy, online_triggers);
}

}  // namespace varnu

// What the power-supply class's two files share.
#pragma once

#include <varnu/device.h>

namespace varnu {

// The kind of every supply's device: the property group that power_supply_build_attrs fills.
extern device_kind power_supply_dev_type;

// The supply's LED triggers (power_supply_leds.cpp): created at registration, brought up to
// date by the change work, removed at unregistration.
struct power_supply;
[[nodiscard]] int power_supply_leds_create(power_supply* psy);
void power_supply_leds_refresh(power_supply* psy);
void power_supply_leds_remove(power_supply* psy);

}  // namespace varnu

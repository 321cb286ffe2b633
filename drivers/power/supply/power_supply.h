// What the power-supply class's two files share.
#pragma once

#include <varnu/device.h>

namespace varnu {

// The kind of every supply's device: the property group that power_supply_build_attrs fills.
extern device_kind power_supply_dev_type;

}  // namespace varnu

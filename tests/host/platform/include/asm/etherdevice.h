// The platform's own station address for a network device, asked when the device tree gives
// none: this board keeps its addresses in the device tree (and the flash it points at) only.
#pragma once

#include <varnu/types.h>

namespace varnu {

inline const u8* arch_get_platform_mac_address() { return nullptr; }

}  // namespace varnu

// The host's user address limit lives in the platform's user-memory stand-in
// (tests/host/platform/uaccess.cpp).
#pragma once

namespace varnu {

[[nodiscard]] unsigned long get_addr_limit();

}  // namespace varnu

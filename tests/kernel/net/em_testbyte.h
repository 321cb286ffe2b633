// "testbyte": a test-only extended-match kind (number TESTBYTE_KIND), true when the byte at an
// offset from the packet's data equals a value. Its data is simple: the value in bits 0-7, the
// offset in bits 8-23. Registered by the test image only.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr u16 TESTBYTE_KIND = 0x7462;

[[nodiscard]] int testbyte_register();
void testbyte_unregister();

}  // namespace varnu

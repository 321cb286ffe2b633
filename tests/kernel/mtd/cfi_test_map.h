// The test image's CFI map over the emulator's file-backed parallel flash
// (cfi_test_map.cpp).
#pragma once

#include <varnu/mtd/map.h>

namespace varnu::test {

// The registered device, null without the runner's --pflash.
extern mtd_device* test_cfi_mtd;
// Registers the chip driver and, when the tree has the runner's node, probes the map and
// registers the device (after the other flash devices, which keep their numbers).
int cfi_test_map_start();
// The chip driver "varnu_test_cfi".
chip_driver& cfi_driver_record();

}  // namespace varnu::test

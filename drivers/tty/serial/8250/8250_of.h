// The device-tree 16550 driver's own steps, for its tests.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct of_device_id;
struct platform_device;
struct platform_driver;
struct serial8250_port;

extern of_device_id of_serial_match_table[];
extern platform_driver of_serial_driver;

// Fills a zeroed port template from the device's node for a port of `type`: 0 or an error.
[[nodiscard]] int of_serial_setup_port(platform_device* ofdev, u32 type, serial8250_port* up);
int of_serial_probe(platform_device* ofdev);
int of_serial_remove(platform_device* ofdev);

}  // namespace varnu

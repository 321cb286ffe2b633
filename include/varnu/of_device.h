// Devices described by tree nodes: matching drivers by node, module aliases and uevent
// variables, DMA limits from "dma-ranges", and registration of tree devices.
#pragma once

#include <varnu/device.h>
#include <varnu/of.h>

namespace varnu {

struct platform_device;

const of_device_id* of_match_device(const of_device_id* matches, const device* dev);
// True when the driver's match table names the device's node.
bool of_driver_match_device(device* dev, const driver* drv);
const void* of_device_get_match_data(const device* dev);

// The "of:N<name>T<type>C<compatible>..." alias: the length it needs (without terminator),
// written into `str` (which may be null for a length of 0) as far as it fits.
ssize_t of_device_get_modalias(device* dev, char* str, ssize_t len);
// The alias and a newline; -ENOMEM when that and the terminator do not fit.
ssize_t of_device_modalias(device* dev, char* str, ssize_t len);
int of_device_request_module(device* dev);
int of_device_uevent_modalias(device* dev, uevent_env* env);
void of_device_uevent(device* dev, uevent_env* env);
int of_dma_configure(device* dev, of_node* np, bool force_dma);

[[nodiscard]] int of_device_add(platform_device* ofdev);
[[nodiscard]] int of_device_register(platform_device* ofdev);
void of_device_unregister(platform_device* ofdev);
platform_device* of_dev_get(platform_device* dev);
void of_dev_put(platform_device* dev);

}  // namespace varnu

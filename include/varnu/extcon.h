// External connectors: what the USB PHY registry uses of them (cable ids, lookup by phandle,
// cable state, managed notifiers). The extcon framework is not built yet:
// drivers/extcon/extcon_placeholder.cpp answers for it, as a framework with no devices.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct device;
struct extcon_dev;
struct notifier_block;

// Cable ids.
constexpr unsigned EXTCON_NONE = 0;
constexpr unsigned EXTCON_USB = 1;
constexpr unsigned EXTCON_USB_HOST = 2;
constexpr unsigned EXTCON_CHG_USB_SDP = 5;
constexpr unsigned EXTCON_CHG_USB_DCP = 6;
constexpr unsigned EXTCON_CHG_USB_CDP = 7;
constexpr unsigned EXTCON_CHG_USB_ACA = 8;

// The device behind entry `index` of the node's "extcon" list: -EINVAL without a device or
// node, -ENODEV without such an entry, -EPROBE_DEFER while its device is not registered.
[[nodiscard]] extcon_dev* extcon_get_edev_by_phandle(device* dev, int index);
// 1 attached, 0 detached, -EINVAL for a null device or an unsupported cable.
int extcon_get_state(extcon_dev* edev, unsigned id);
[[nodiscard]] int devm_extcon_register_notifier(device* dev, extcon_dev* edev, unsigned id, notifier_block* nb);

}  // namespace varnu

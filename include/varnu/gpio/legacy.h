// Lines by global number, for code that predates descriptors.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Claims and releases GPIO lines by plain number, one at a time or as a counted table, with a
// line's setup packed into one flag word.
struct device;

constexpr unsigned long GPIO_REQ_IN = 0x1;  // else an output
// The bits combine: 0x2 | 0x8 = 0xA, with the input bit clear, asks for an open-drain output that
// starts high.
constexpr unsigned long GPIO_REQ_INIT_HIGH = 0x2;
constexpr unsigned long GPIO_REQ_ACTIVE_LOW = 0x4;
constexpr unsigned long GPIO_REQ_OPEN_DRAIN = 0x8;
constexpr unsigned long GPIO_REQ_OPEN_SOURCE = 0x10;
constexpr unsigned long GPIO_REQ_EXPORT = 0x20;
constexpr unsigned long GPIO_REQ_EXPORT_CHANGEABLE = 0x40;

struct gpio_request_entry {
    unsigned gpio;
    unsigned long flags;
    const char* label;
};

[[nodiscard]] int gpio_request(unsigned gpio, const char* label);
[[nodiscard]] int gpio_request_one(unsigned gpio, unsigned long flags, const char* label);
// The length comes from num, in entries; the entry type defines no end marker.
[[nodiscard]] int gpio_request_array(const gpio_request_entry* array, size_t num);
void gpio_free(unsigned gpio);
void gpio_free_array(const gpio_request_entry* array, size_t num);
// The devm_ forms tie the claim to dev's lifetime; devm_gpio_free ends it sooner.
[[nodiscard]] int devm_gpio_request(device* dev, unsigned gpio, const char* label);
[[nodiscard]] int devm_gpio_request_one(device* dev, unsigned gpio, unsigned long flags, const char* label);
void devm_gpio_free(device* dev, unsigned gpio);

}  // namespace varnu

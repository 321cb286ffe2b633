// GPIO lines as their consumers see them. This kernel has no GPIO controller driver: a
// lookup finds no line (a device node that names one is reported and left unconnected), so
// consumers keep the code for a line and run without one. A descriptor carries the
// operation that drives it, which is all its consumers use.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct device;
struct of_node;

enum class gpio_init { asis, out_low, out_high, in };

struct gpio_desc {
    void (*set_value)(gpio_desc* desc, int value);  // logical value, active level applied
    int (*get_value)(gpio_desc* desc);
    const char* consumer;
};

// The line named "<con_id>-gpios" of the device, none when absent, or an error pointer.
[[nodiscard]] gpio_desc* gpiod_get_optional(device* dev, const char* con_id, gpio_init flags);
// Line `index` of the node's property `propname`: a descriptor, -ENOENT when the node names
// none, or -EPROBE_DEFER while its controller is not there yet.
[[nodiscard]] gpio_desc* gpiod_get_from_of_node(of_node* node, const char* propname, int index, gpio_init flags,
                                                const char* label);
void gpiod_put(gpio_desc* desc);
void gpiod_set_value_cansleep(gpio_desc* desc, int value);
int gpiod_get_value_cansleep(gpio_desc* desc);
void gpiod_set_consumer_name(gpio_desc* desc, const char* name);

}  // namespace varnu

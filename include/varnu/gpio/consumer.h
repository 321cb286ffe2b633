// GPIO lines as their consumers see them: a descriptor obtained by device and function name
// (from the device tree or a board's lookup table), requested under a label and driven in
// logical terms (active-low applied) or raw physical levels.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct device;
struct fwnode;
struct of_node;
struct gpiochip;
struct gpio_desc;  // one per line, owned by its chip's gpiochip_device

// Request flags: direction set, output, output value 1, open drain enforced, and shared
// access (a second consumer of a requested line gets the same descriptor unconfigured).
enum class gpio_init : unsigned {
    asis = 0,
    in = 0x1,
    out_low = 0x3,
    out_high = 0x7,
    out_low_open_drain = 0xb,
    out_high_open_drain = 0xf,
    nonexclusive = 0x10,
};
constexpr unsigned GPIOD_REQ_DIR_SET = 0x1;
constexpr unsigned GPIOD_REQ_DIR_OUT = 0x2;
constexpr unsigned GPIOD_REQ_DIR_VAL = 0x4;
constexpr unsigned GPIOD_REQ_OPEN_DRAIN = 0x8;
constexpr unsigned GPIOD_REQ_NONEXCLUSIVE = 0x10;

constexpr gpio_init operator|(gpio_init a, gpio_init b) { return gpio_init(unsigned(a) | unsigned(b)); }
constexpr unsigned req_bits(gpio_init f) { return unsigned(f); }

// Lines of one function fetched together; `info` describes the members that one chip call
// can read or drive (absent when there is no such fast path).
struct gpiod_array_info;
struct gpiod_descs {
    gpiod_array_info* info;
    u32 desc_count;
    gpio_desc* desc[];
};

// ---- lookup (absent device: board tables without device name) ----
[[nodiscard]] int gpiod_count(device* dev, const char* con_id);
[[nodiscard]] gpio_desc* gpiod_get_index(device* dev, const char* con_id, unsigned idx, gpio_init flags);
[[nodiscard]] gpio_desc* gpiod_get(device* dev, const char* con_id, gpio_init flags);
// As above, but a line the device does not have is absent rather than -ENOENT.
[[nodiscard]] gpio_desc* gpiod_get_index_optional(device* dev, const char* con_id, unsigned idx, gpio_init flags);
[[nodiscard]] gpio_desc* gpiod_get_optional(device* dev, const char* con_id, gpio_init flags);
[[nodiscard]] gpiod_descs* gpiod_get_array(device* dev, const char* con_id, gpio_init flags);
[[nodiscard]] gpiod_descs* gpiod_get_array_optional(device* dev, const char* con_id, gpio_init flags);
void gpiod_put(gpio_desc* desc);
void gpiod_put_array(gpiod_descs* descs);

[[nodiscard]] gpio_desc* gpiod_get_from_of_node(of_node* node, const char* propname, int index, gpio_init flags,
                                                const char* label);
[[nodiscard]] gpio_desc* fwnode_get_named_gpiod(fwnode* node, const char* propname, int index, gpio_init flags,
                                                const char* label);

// ---- managed: put when the device's driver unbinds ----
[[nodiscard]] gpio_desc* devm_gpiod_get_index(device* dev, const char* con_id, unsigned idx, gpio_init flags);
[[nodiscard]] gpio_desc* devm_gpiod_get(device* dev, const char* con_id, gpio_init flags);
[[nodiscard]] gpio_desc* devm_gpiod_get_index_optional(device* dev, const char* con_id, unsigned idx, gpio_init flags);
[[nodiscard]] gpio_desc* devm_gpiod_get_optional(device* dev, const char* con_id, gpio_init flags);
[[nodiscard]] gpio_desc* devm_gpiod_get_from_of_node(device* dev, of_node* node, const char* propname, int index,
                                                     gpio_init flags, const char* label);
[[nodiscard]] gpiod_descs* devm_gpiod_get_array(device* dev, const char* con_id, gpio_init flags);
[[nodiscard]] gpiod_descs* devm_gpiod_get_array_optional(device* dev, const char* con_id, gpio_init flags);
[[nodiscard]] gpio_desc* devm_fwnode_get_index_gpiod_from_child(device* dev, const char* con_id, int index,
                                                                fwnode* child, gpio_init flags, const char* label);
void devm_gpiod_put(device* dev, gpio_desc* desc);
void devm_gpiod_put_array(device* dev, gpiod_descs* descs);
void devm_gpiod_unhinge(device* dev, gpio_desc* desc);

// ---- line operations ----
[[nodiscard]] int gpiod_get_direction(gpio_desc* desc);
int gpiod_direction_input(gpio_desc* desc);
int gpiod_direction_output(gpio_desc* desc, int value);
int gpiod_direction_output_raw(gpio_desc* desc, int value);

int gpiod_get_value(const gpio_desc* desc);
int gpiod_get_raw_value(const gpio_desc* desc);
void gpiod_set_value(gpio_desc* desc, int value);
void gpiod_set_raw_value(gpio_desc* desc, int value);
int gpiod_get_value_cansleep(const gpio_desc* desc);
int gpiod_get_raw_value_cansleep(const gpio_desc* desc);
void gpiod_set_value_cansleep(gpio_desc* desc, int value);
void gpiod_set_raw_value_cansleep(gpio_desc* desc, int value);

int gpiod_get_array_value(unsigned count, gpio_desc** descs, gpiod_array_info* info, u32* values);
int gpiod_get_raw_array_value(unsigned count, gpio_desc** descs, gpiod_array_info* info, u32* values);
int gpiod_get_array_value_cansleep(unsigned count, gpio_desc** descs, gpiod_array_info* info, u32* values);
int gpiod_get_raw_array_value_cansleep(unsigned count, gpio_desc** descs, gpiod_array_info* info, u32* values);
int gpiod_set_array_value(unsigned count, gpio_desc** descs, gpiod_array_info* info, u32* values);
int gpiod_set_raw_array_value(unsigned count, gpio_desc** descs, gpiod_array_info* info, u32* values);
int gpiod_set_array_value_cansleep(unsigned count, gpio_desc** descs, gpiod_array_info* info, u32* values);
int gpiod_set_raw_array_value_cansleep(unsigned count, gpio_desc** descs, gpiod_array_info* info, u32* values);

int gpiod_set_debounce(gpio_desc* desc, unsigned debounce);
int gpiod_set_transitory(gpio_desc* desc, bool transitory);
int gpiod_is_active_low(const gpio_desc* desc);
void gpiod_toggle_active_low(gpio_desc* desc);
int gpiod_cansleep(const gpio_desc* desc);
int gpiod_to_irq(const gpio_desc* desc);
int gpiod_set_consumer_name(gpio_desc* desc, const char* name);

// ---- /sys/class/gpio (gpiolib_sysfs.cpp) ----
// Gives a line its directory under /sys/class/gpio; "direction" is writable only when
// `direction_may_change` and the chip can change it.
[[nodiscard]] int gpiod_export(gpio_desc* desc, bool direction_may_change);
// A link `name` in the directory of `dev` to the line's directory.
[[nodiscard]] int gpiod_export_link(device* dev, const char* name, gpio_desc* desc);
void gpiod_unexport(gpio_desc* desc);
// ---- end of /sys/class/gpio ----

}  // namespace varnu

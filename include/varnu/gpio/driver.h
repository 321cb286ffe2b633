// The provider side of the GPIO library: a controller driver fills in a gpiochip and
// registers it; the core gives it a range of global numbers, one descriptor per line and a
// device "gpiochip%d" on the bus "gpio".
#pragma once

#include <varnu/gpio/consumer.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct module;
struct of_node;
struct of_phandle_args;
struct seq_file;
struct gpiochip_device;
struct gpiod_hog_entry;

// Global numbers run from 0 to GPIO_NUMBER_SPACE - 1.
constexpr int GPIO_NUMBER_SPACE = 512;

// Parameters of the configuration word handed to set_config: (argument << 8) | parameter.
constexpr u32 GPIO_CFG_PULL_DOWN = 3;
constexpr u32 GPIO_CFG_PULL_UP = 5;
constexpr u32 GPIO_CFG_OPEN_DRAIN = 6;
constexpr u32 GPIO_CFG_OPEN_SOURCE = 7;
constexpr u32 GPIO_CFG_PUSH_PULL = 8;
constexpr u32 GPIO_CFG_DEBOUNCE = 11;
constexpr u32 GPIO_CFG_PERSIST = 22;

constexpr u32 gpio_config_word(u32 param, u32 arg) { return (arg << 8) | param; }
constexpr u32 gpio_config_param(u32 word) { return word & 0xff; }
constexpr u32 gpio_config_arg(u32 word) { return word >> 8; }

// Filled in by the controller driver; the core writes only gpiodev, base (when it allocates
// one), valid_mask and, for a chip without its own translation, of_xlate and of_gpio_n_cells.
struct gpiochip {
    const char* label;
    gpiochip_device* gpiodev;
    device* parent;
    module* owner;
    int (*request)(gpiochip* chip, unsigned offset);
    void (*free)(gpiochip* chip, unsigned offset);
    int (*get_direction)(gpiochip* chip, unsigned offset);  // 0 output, positive input
    int (*direction_input)(gpiochip* chip, unsigned offset);
    int (*direction_output)(gpiochip* chip, unsigned offset, int value);
    int (*get)(gpiochip* chip, unsigned offset);
    int (*get_multiple)(gpiochip* chip, u32* mask, u32* bits);
    void (*set)(gpiochip* chip, unsigned offset, int value);
    void (*set_multiple)(gpiochip* chip, u32* mask, u32* bits);
    int (*set_config)(gpiochip* chip, unsigned offset, u32 config);
    int (*to_irq)(gpiochip* chip, unsigned offset);
    void (*dbg_show)(seq_file* s, gpiochip* chip);
    int (*init_valid_mask)(gpiochip* chip, u32* valid_mask, unsigned ngpio);
    int base;  // negative: the core allocates one and writes it back
    u16 ngpio;
    const char* const* names;  // ngpio entries, any of them absent, or none
    bool can_sleep;
    u32* valid_mask;  // lines that may be used; absent: all of them
    // Device tree: the chip's node, the cells of one specifier, and the translation of a
    // specifier into a line offset (and its flag cell).
    struct of_node* of_node;
    u32 of_gpio_n_cells;
    int (*of_xlate)(gpiochip* chip, const of_phandle_args* specifier, u32* flags);
};

[[nodiscard]] int gpiochip_add_data_with_key(gpiochip* chip, void* data, void* lock_key, void* request_key);
[[nodiscard]] inline int gpiochip_register(gpiochip* chip, void* data)
{
    return gpiochip_add_data_with_key(chip, data, nullptr, nullptr);
}
[[nodiscard]] int devm_gpiochip_add_data(device* dev, gpiochip* chip, void* data);
void gpiochip_remove(gpiochip* chip);
void* gpiochip_get_data(gpiochip* chip);
gpiochip* gpiochip_find(void* data, bool (*match)(gpiochip* chip, void* data));

const char* gpiochip_is_requested(gpiochip* chip, unsigned offset);
bool gpiochip_line_is_valid(const gpiochip* chip, unsigned offset);
bool gpiochip_line_is_irq(gpiochip* chip, unsigned offset);
bool gpiochip_line_is_open_drain(gpiochip* chip, unsigned offset);
bool gpiochip_line_is_open_source(gpiochip* chip, unsigned offset);
bool gpiochip_line_is_persistent(gpiochip* chip, unsigned offset);

int gpiochip_generic_request(gpiochip* chip, unsigned offset);
void gpiochip_generic_free(gpiochip* chip, unsigned offset);
int gpiochip_generic_config(gpiochip* chip, unsigned offset, u32 config);

gpio_desc* gpiochip_get_desc(gpiochip* chip, unsigned offset);
[[nodiscard]] gpio_desc* gpiochip_request_own_desc(gpiochip* chip, unsigned offset, const char* label,
                                                   unsigned long lflags, unsigned init_flags);
void gpiochip_free_own_desc(gpio_desc* desc);

void gpiod_add_hogs(gpiod_hog_entry* hogs);
[[nodiscard]] int gpiod_hog(gpio_desc* desc, const char* name, unsigned long lflags, unsigned init_flags);

int desc_to_gpio(const gpio_desc* desc);
gpio_desc* gpio_to_desc(unsigned gpio);
gpiochip* gpiod_to_chip(const gpio_desc* desc);

// Start-up (core level) and the debugfs listing (subsys level).
int gpiolib_dev_init();
int gpiolib_debugfs_init();

}  // namespace varnu

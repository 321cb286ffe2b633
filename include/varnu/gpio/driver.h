// The provider side of the GPIO library: a controller driver fills in a gpiochip and
// registers it; the core gives it a range of global numbers, one descriptor per line and a
// device "gpiochip%d" on the bus "gpio".
#pragma once

#include <varnu/gpio/consumer.h>
#include <varnu/irq.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct module;
struct of_node;
struct of_phandle_args;
struct seq_file;
struct gpiochip_device;
struct gpiod_hog_entry;
struct irq_domain;
struct domain_ops;

// ---- interrupts of a chip's lines ----

// The interrupt part of a chip. A driver that fills in `chip` before registration gets a
// simple domain over its lines from the core; one that registers first attaches its irq_chip
// with gpiochip_irqchip_add_key. Either way the core wraps the irq_chip's enable and disable
// so that a line keeps GPIOD_IRQ_IS_ENABLED in step with its interrupt.
struct gpiochip_irq {
    irq_chip* chip;                 // absent: no interrupt support through the core
    irq_domain* domain;             // made by the core
    const struct domain_ops* domain_ops;  // instead of gpiochip_domain_ops
    irq_flow_handler_t handler;     // installed on every mapped interrupt
    unsigned default_type;          // trigger applied at mapping; 0: none
    void* lock_key;                 // lock debugging only
    void* request_key;
    irq_flow_handler_t parent_handler;  // chained handler of the parent interrupts
    void* parent_handler_data;          // absent: the chip
    unsigned num_parents;
    unsigned* parents;
    unsigned* map;  // per-line parent interrupts; unused by this mapping
    bool threaded;  // the lines are nested threaded interrupts
    int (*init_hw)(gpiochip* chip);
    void (*init_valid_mask)(gpiochip* chip, u32* valid_mask, unsigned ngpio);
    u32* valid_mask;  // lines that can interrupt; absent: all
    unsigned first;   // first interrupt number of the simple domain; 0: allocate
    // The irq_chip's own hooks, saved when the core installs its wrappers.
    void (*irq_enable)(irq_data* data);
    void (*irq_disable)(irq_data* data);
};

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
    // ---- interrupt part (gpiolib_irq.cpp) ----
    gpiochip_irq irq;
    // ---- end of the interrupt part ----
    // ---- generic memory-mapped GPIO (gpio_mmio.cpp): filled in by bgpio_init ----
    u32 (*read_reg)(void* reg);
    void (*write_reg)(void* reg, u32 value);
    bool be_bits;  // line n is register bit (bgpio_bits - 1 - n)
    void* reg_dat;
    void* reg_set;
    void* reg_clr;
    void* reg_dir_out;
    void* reg_dir_in;
    bool bgpio_dir_unreadable;
    s32 bgpio_bits;
    spinlock bgpio_lock;  // taken with interrupts disabled; guards the two shadows and their writes
    u32 bgpio_data;       // shadow of the output data
    u32 bgpio_dir;        // shadow of the direction, 1 = output
    // ---- end of generic memory-mapped GPIO ----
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

// ---- interrupt integration (gpiolib_irq.cpp) ----
extern const domain_ops gpiochip_domain_ops;
bool gpiochip_irqchip_irq_valid(const gpiochip* chip, unsigned offset);
[[nodiscard]] int gpiochip_lock_as_irq(gpiochip* chip, unsigned offset);
void gpiochip_unlock_as_irq(gpiochip* chip, unsigned offset);
[[nodiscard]] int gpiochip_reqres_irq(gpiochip* chip, unsigned offset);
void gpiochip_relres_irq(gpiochip* chip, unsigned offset);
void gpiochip_enable_irq(gpiochip* chip, unsigned offset);
void gpiochip_disable_irq(gpiochip* chip, unsigned offset);
int gpiochip_irq_map(irq_domain* domain, unsigned irq, unsigned long hwirq);
void gpiochip_irq_unmap(irq_domain* domain, unsigned irq);
int gpiochip_irq_domain_activate(irq_domain* domain, irq_data* data);
void gpiochip_irq_domain_deactivate(irq_domain* domain, irq_data* data);
int gpiochip_to_irq(gpiochip* chip, unsigned offset);
// Attaches an irq_chip to a registered chip: 0 or -EINVAL.
[[nodiscard]] int gpiochip_irqchip_add_key(gpiochip* chip, irq_chip* irqchip, unsigned first_irq,
                                           irq_flow_handler_t handler, unsigned type, bool threaded,
                                           void* lock_key, void* request_key);
[[nodiscard]] inline int gpiochip_irqchip_add(gpiochip* chip, irq_chip* irqchip, unsigned first_irq,
                                              irq_flow_handler_t handler, unsigned type)
{
    return gpiochip_irqchip_add_key(chip, irqchip, first_irq, handler, type, false, nullptr, nullptr);
}
[[nodiscard]] inline int gpiochip_irqchip_add_nested(gpiochip* chip, irq_chip* irqchip, unsigned first_irq,
                                                     irq_flow_handler_t handler, unsigned type)
{
    return gpiochip_irqchip_add_key(chip, irqchip, first_irq, handler, type, true, nullptr, nullptr);
}
void gpiochip_set_chained_irqchip(gpiochip* chip, irq_chip* irqchip, unsigned parent_irq,
                                  irq_flow_handler_t parent_handler);
void gpiochip_set_nested_irqchip(gpiochip* chip, irq_chip* irqchip, unsigned parent_irq);
// ---- end of interrupt integration ----
// ---- generic memory-mapped GPIO (gpio_mmio.cpp) ----
constexpr unsigned long BGPIO_BE_BITS = 0x1;
constexpr unsigned long BGPIO_UNREADABLE_SET = 0x2;
constexpr unsigned long BGPIO_UNREADABLE_DIR = 0x4;
constexpr unsigned long BGPIO_BE_BYTE_ORDER = 0x8;
constexpr unsigned long BGPIO_READ_OUTPUT_SET = 0x10;
constexpr unsigned long BGPIO_NO_OUTPUT = 0x20;

// Makes `chip` drive a block of `size`-byte registers; absent registers are null. The caller
// maps the window and registers the chip afterwards. 0 or -EINVAL.
[[nodiscard]] int bgpio_init(gpiochip* chip, device* dev, unsigned long size, void* dat, void* set, void* clr,
                             void* dirout, void* dirin, unsigned long flags);
u32 bgpio_line2mask(const gpiochip* chip, unsigned line);
// ---- end of generic memory-mapped GPIO ----

// Start-up (core level) and the debugfs listing (subsys level).
int gpiolib_dev_init();
int gpiolib_debugfs_init();

}  // namespace varnu

// The GPIO library's private records and the steps its files share.
//
// Locks: gpio_global_lock (a spinlock taken with interrupts disabled) guards the device list,
// the request and free transitions and label changes; chip callbacks that may sleep
// (request, free, get_direction) run with it dropped. The hog list and the lookup tables
// have a mutex each. Flag bits of a descriptor change only by atomic bit operations.
#pragma once

#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/gpio/driver.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>

namespace varnu {

struct module;

// Bits of gpio_desc::flags; 4 and 5 carry nothing.
constexpr unsigned GPIOD_REQUESTED = 0;
constexpr unsigned GPIOD_IS_OUT = 1;
constexpr unsigned GPIOD_EXPORT = 2;
constexpr unsigned GPIOD_SYSFS = 3;
constexpr unsigned GPIOD_ACTIVE_LOW = 6;
constexpr unsigned GPIOD_OPEN_DRAIN = 7;
constexpr unsigned GPIOD_OPEN_SOURCE = 8;
constexpr unsigned GPIOD_USED_AS_IRQ = 9;
constexpr unsigned GPIOD_IRQ_IS_ENABLED = 10;
constexpr unsigned GPIOD_IS_HOGGED = 11;
constexpr unsigned GPIOD_TRANSITORY = 12;
constexpr unsigned GPIOD_PULL_UP = 13;
constexpr unsigned GPIOD_PULL_DOWN = 14;

struct gpio_desc {
    gpiochip_device* chipdev;
    u32 flags;
    const char* label;  // owned (kstrdup_const) while requested
    const char* name;   // borrowed from the chip's names or the tree
};

struct gpiochip_device {
    int id;
    device dev;
    cdev chrdev;  // "gpiochip%d": its files are those of gpiolib_cdev.cpp
    device* mockdev;
    module* owner;
    gpiochip* chip;  // absent once the chip is removed while the device lives on
    gpio_desc* descs;
    int base;
    u16 ngpio;
    const char* label;
    void* data;
    list_head list;  // in gpiochip_device_list, by increasing base
};

struct gpiod_array_info {
    gpio_desc** desc;
    unsigned size;
    gpiochip* chip;
    u32* get_mask;
    u32* set_mask;
    u32 invert_mask[];
};

extern spinlock gpio_global_lock;
extern list_head gpiochip_device_list;
extern bus_type gpio_bus;
// The label of a line requested without one; a constant, never freed.
extern const char gpiod_no_label[];

inline unsigned desc_offset(const gpio_desc* desc) { return unsigned(desc - desc->chipdev->descs); }

// 1 when the operation goes on; 0 (nothing to do) or a negative error to return.
int validate_desc(const gpio_desc* desc, const char* func);

int gpiod_request(gpio_desc* desc, const char* label);
void gpiod_free(gpio_desc* desc);
// Request flags and lookup flags applied to a freshly requested line.
int gpiod_configure_flags(gpio_desc* desc, const char* con_id, unsigned long lflags, unsigned init_flags);

// Device-tree side of registration and removal.
int of_gpiochip_setup(gpiochip* chip);
void of_chip_remove(gpiochip* chip);
bool of_gpio_has_reserved_ranges(gpiochip* chip);
void devprop_gpiochip_set_names(gpiochip* chip, const of_node* np);
gpio_desc* of_gpio_find_for_consumer(device* dev, const char* con_id, unsigned idx, unsigned long* lflags);
int of_gpio_count_for_consumer(device* dev, const char* con_id);

// ---- interrupt part and character device (gpiolib_irq.cpp, gpiolib_cdev.cpp) ----
// Registration's interrupt step: hardware set-up, the interrupt valid mask, the domain.
int gpiochip_irqchip_init_hw(gpiochip* chip);
int gpiochip_irqchip_init_valid_mask(gpiochip* chip);
int gpiochip_add_irqchip(gpiochip* chip, void* lock_key, void* request_key);
void gpiochip_irqchip_remove(gpiochip* chip);
// The chip device file's operations, installed by gpiochip_setup_dev.
extern const file_operations gpio_fileops;
// ---- end ----

// Line messages.
#define gpiod_line_err(desc, fmt, ...)                                                           \
    pr_err("gpio-%d (%s): " fmt, desc_to_gpio(desc), (desc)->label ? (desc)->label : "?" __VA_OPT__(, ) __VA_ARGS__)
#define gpiod_line_warn(desc, fmt, ...)                                                          \
    pr_warn("gpio-%d (%s): " fmt, desc_to_gpio(desc), (desc)->label ? (desc)->label : "?" __VA_OPT__(, ) __VA_ARGS__)
#define chip_err(chip, fmt, ...) dev_err(&(chip)->gpiodev->dev, "(%s): " fmt, (chip)->label __VA_OPT__(, ) __VA_ARGS__)
#define chip_warn(chip, fmt, ...) dev_warn(&(chip)->gpiodev->dev, "(%s): " fmt, (chip)->label __VA_OPT__(, ) __VA_ARGS__)

}  // namespace varnu

namespace varnu {
struct seq_file;
int gpiolib_seq_show(seq_file* s, void* unused);
}  // namespace varnu

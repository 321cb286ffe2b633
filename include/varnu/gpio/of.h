// The GPIO library and the device tree: chips named by their node, consumers' "NAME-gpios"
// properties resolved into descriptors, and memory-mapped chips registered from their node.
#pragma once

#include <varnu/gpio/driver.h>
#include <varnu/types.h>

namespace varnu {

struct of_node;

// The flag cell of the standard two-cell specifier.
constexpr u32 DT_GPIO_ACTIVE_LOW = 0x1;
constexpr u32 DT_GPIO_SINGLE_ENDED = 0x2;
constexpr u32 DT_GPIO_OPEN_DRAIN = 0x4;  // with single-ended; without it, open source
constexpr u32 DT_GPIO_TRANSITORY = 0x8;
constexpr u32 DT_GPIO_PULL_UP = 0x10;
constexpr u32 DT_GPIO_PULL_DOWN = 0x20;

struct of_mm_gpiochip {
    gpiochip gc;
    void (*save_regs)(of_mm_gpiochip* mm_gc);
    void* regs;
};

int of_gpiochip_simple_xlate(gpiochip* chip, const of_phandle_args* specifier, u32* flags);
[[nodiscard]] int of_mm_gpiochip_add_data(of_node* np, of_mm_gpiochip* mm_gc, void* data);
void of_mm_gpiochip_remove(of_mm_gpiochip* mm_gc);
[[nodiscard]] gpio_desc* of_gpio_lookup_named(const of_node* np, const char* propname, int index, u32* flags);
[[nodiscard]] int of_get_named_gpio_flags(const of_node* np, const char* propname, int index, u32* flags);

}  // namespace varnu

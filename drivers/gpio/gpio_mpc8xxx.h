// The SoC GPIO controller "gpio-mpc8xxx": one 32-line chip per controller built on the
// generic memory-mapped layer, with a linear domain of 32 edge interrupts cascaded from one
// parent interrupt. Line n is register bit 31 - n in every register.
#pragma once

#include <varnu/gpio/driver.h>
#include <varnu/io.h>
#include <varnu/types.h>

namespace varnu {

struct irq_chip;
struct irq_data;
struct irq_desc;
struct irq_domain;
struct platform_device;
struct platform_driver;

constexpr u32 GPIO_DIR = 0x00;
constexpr u32 GPIO_ODR = 0x04;
constexpr u32 GPIO_DAT = 0x08;
constexpr u32 GPIO_IER = 0x0c;
constexpr u32 GPIO_IMR = 0x10;
constexpr u32 GPIO_ICR = 0x14;
constexpr u32 GPIO_ICR2 = 0x18;  // MPC5121/5125: control of lines 16-31
constexpr u32 GPIO_IBE = 0x18;   // QorIQ and Layerscape: input buffer enable
constexpr unsigned MPC8XXX_GPIO_PINS = 32;

constexpr u32 mpc_pin2mask(unsigned line) { return 0x80000000u >> line; }

struct mpc8xxx_gpio_state {
    gpiochip gc;
    void __iomem* regs;
    // The generic layer's direction_output, kept for the variants that refuse some lines first.
    int (*direction_output)(gpiochip* chip, unsigned offset, int value);
    irq_domain* irq;  // absent: the chip has no interrupts
    unsigned irqn;    // the parent interrupt, or 0
};

struct mpc8xxx_gpio_variant {
    void (*hw_init)(gpiochip* chip);
    int (*gpio_dir_out)(gpiochip* chip, unsigned offset, int value);
    int (*gpio_get)(gpiochip* chip, unsigned offset);
    int (*irq_set_type)(irq_data* data, u32 flow_type);
};

// Shared by every controller; its set_type is the one the last probed controller installed.
extern irq_chip mpc8xxx_irq_chip;
extern platform_driver mpc8xxx_plat_driver;

[[nodiscard]] int mpc8xxx_probe(platform_device* pdev);
int mpc8xxx_remove(platform_device* pdev);
void mpc8xxx_gpio_irq_cascade(irq_desc* desc);
void mpc8xxx_irq_ack(irq_data* d);
void mpc8xxx_irq_mask(irq_data* d);
void mpc8xxx_irq_unmask(irq_data* d);
int mpc8xxx_irq_set_type(irq_data* d, u32 flow_type);
int mpc512x_irq_set_type(irq_data* d, u32 flow_type);
int mpc8xxx_gpio_irq_map(irq_domain* h, unsigned irq, unsigned long hwirq);
int mpc8xxx_gpio_to_irq(gpiochip* gc, unsigned offset);
int mpc8572_gpio_get(gpiochip* gc, unsigned gpio);
int mpc5121_gpio_dir_out(gpiochip* gc, unsigned gpio, int val);
int mpc5125_gpio_dir_out(gpiochip* gc, unsigned gpio, int val);
void mpc8xxx_gpio_enable_input_buffers(gpiochip* gc);

}  // namespace varnu

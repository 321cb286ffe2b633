// Modem-control lines on GPIOs: a port whose device node names "cts-gpios", "dsr-gpios",
// "dcd-gpios", "rng-gpios", "rts-gpios" or "dtr-gpios" drives or watches those lines through
// GPIOs instead of (or beside) its UART's own modem registers. A port with none of them gets
// a record without GPIOs, on which every call below changes nothing.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct device;
struct serial_port;
struct gpio_desc;

// Indexes of mctrl_gpio_line_table.
enum mctrl_gpio_idx : unsigned {
    UART_GPIO_CTS = 0,
    UART_GPIO_DSR,
    UART_GPIO_DCD,
    UART_GPIO_RNG,
    UART_GPIO_RTS,
    UART_GPIO_DTR,
    UART_GPIO_MAX,
};

struct mctrl_gpio_line {
    const char* name;  // GPIO function: "cts", ...
    unsigned mctrl;    // TIOCM bit
    bool dir_out;      // output, initially low
};
extern const mctrl_gpio_line mctrl_gpio_line_table[UART_GPIO_MAX];

// One per port with modem GPIOs; device-managed.
struct mctrl_gpio_bundle {
    serial_port* port;
    gpio_desc* gpio[UART_GPIO_MAX];
    int irq[UART_GPIO_MAX];
    unsigned mctrl_prev;  // TIOCM bits of the inputs at the last look
    bool mctrl_on;        // the modem-line interrupts are enabled
};

// The record (possibly with no GPIO at all) or an error pointer.
[[nodiscard]] mctrl_gpio_bundle* mctrl_gpio_init_noauto(device* dev, unsigned idx);
[[nodiscard]] mctrl_gpio_bundle* mctrl_gpio_init(serial_port* port, unsigned idx);
void mctrl_gpio_set(mctrl_gpio_bundle* gpios, unsigned mctrl);
unsigned mctrl_gpio_get(mctrl_gpio_bundle* gpios, unsigned* mctrl);
unsigned mctrl_gpio_get_outputs(mctrl_gpio_bundle* gpios, unsigned* mctrl);
gpio_desc* mctrl_gpio_to_gpiod(mctrl_gpio_bundle* gpios, unsigned gidx);
void mctrl_gpio_enable_ms(mctrl_gpio_bundle* gpios);
void mctrl_gpio_disable_ms(mctrl_gpio_bundle* gpios);
void mctrl_gpio_free(device* dev, mctrl_gpio_bundle* gpios);

}  // namespace varnu

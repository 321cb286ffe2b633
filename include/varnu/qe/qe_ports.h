// The QUICC Engine's parallel I/O ports: 32 pins a port, each with an open-drain bit, a data
// bit, a direction field and a pin-assignment field choosing its dedicated function. The pin
// configuration works on the ports of the "par_io" node; a port bank of its own tree node
// ("fsl,mpc8323-qe-pario-bank") is a 32-line GPIO bank whose pins a driver can take as GPIOs
// and give back to their dedicated function as the boot loader left them.
#pragma once

#include <varnu/gpio/of.h>
#include <varnu/of.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned QE_PORT_PINS = 32;
// Port p's registers sit at this stride from the mapped "par_io" window.
constexpr unsigned QE_PORT_STRIDE = 0x20;

// Register offsets within a port.
constexpr unsigned QE_PORT_ODR = 0x00;
constexpr unsigned QE_PORT_DATA = 0x04;
constexpr unsigned QE_PORT_DIR1 = 0x08;
constexpr unsigned QE_PORT_DIR2 = 0x0c;
constexpr unsigned QE_PORT_PAR1 = 0x10;
constexpr unsigned QE_PORT_PAR2 = 0x14;

// Direction field values (0 and 3 are written when a pin table asks for them).
constexpr int QE_PORT_OUTPUT = 1;
constexpr int QE_PORT_INPUT = 2;

// The mapped ports (null until par_io_map_ports) and how many the node says it has.
extern void* par_io_base;
extern u32 par_io_port_count;

// Configures one pin of the port block at `port_regs`; the interrupt flag has no effect.
void __par_io_config_pin(void* port_regs, u8 pin, int dir, bool open_drain, int assignment, bool has_irq);
[[nodiscard]] int par_io_config_pin(u8 port, u8 pin, int dir, bool open_drain, int assignment, bool has_irq);
[[nodiscard]] int par_io_data_set(u8 port, u8 pin, bool value);
// Applies the "pio-map" of the node that `np`'s "pio-handle" names: 0 or -1.
int par_io_of_config(of_node* np);
[[nodiscard]] int par_io_map_ports(of_node* np);

// The registers of a bank as its registration found them, the boot loader's configuration.
struct qe_port_boot_regs {
    u32 odr;
    u32 data;
    u32 dir1;
    u32 dir2;
    u32 par1;
    u32 par2;
};

constexpr unsigned long QE_PORT_PIN_TAKEN = 0x1;

// One port bank: each bank node is registered as a 32-line GPIO chip whose operations are
// the qe_pario_* calls below, and a pin is requested by its "gpios" specifier.
// `lock` (taken with interrupts off) guards the data shadow, the flag words and
// every read-modify-write of the bank's registers.
struct qe_pario_bank {
    of_mm_gpiochip mm_gc;  // its window is `regs` once mapped
    void* regs;  // the bank's port block
    spinlock lock;
    unsigned long pin_state[QE_PORT_PINS];  // QE_PORT_PIN_TAKEN
    u32 data_shadow;                        // the value last written to CPDATA
    qe_port_boot_regs boot_regs;
};

struct qe_pin_handle {
    qe_pario_bank* bank;
    int pin;  // the pin within the bank
};

// The bank's line operations; `gpio` is the line within the bank (0..31).
void qe_pario_save_regs(qe_pario_bank* bank);
int qe_pario_direction_input(qe_pario_bank* bank, unsigned gpio);
int qe_pario_direction_output(qe_pario_bank* bank, unsigned gpio, int value);
int qe_pario_get(qe_pario_bank* bank, unsigned gpio);
void qe_pario_set(qe_pario_bank* bank, unsigned gpio, int value);
// Drives every line set in `mask` (whose bits it clears) to its bit in `bits`, with one write.
void qe_pario_set_multiple(qe_pario_bank* bank, unsigned long* mask, const unsigned long* bits);

// Takes pin `pin` of the bank for one user: a handle, or ERR_PTR(-ENOMEM, -EBUSY when the
// pin is taken already).
qe_pin_handle* qe_pario_pin_claim(qe_pario_bank* bank, int pin);
void qe_pin_free(qe_pin_handle* qe_pin);
// Gives the pin back to its dedicated function with the direction, assignment, data and
// open-drain settings the bank had when it was registered.
void qe_pin_set_dedicated(qe_pin_handle* qe_pin);
// Makes the pin a general-purpose input.
void qe_pin_set_gpio(qe_pin_handle* qe_pin);

// The pin that entry `index` of the node's "gpios" names, taken for one user: a handle, or
// ERR_PTR(the lookup's error, -ENODEV without a chip of that number, -EINVAL for a chip
// that is no port bank, -EBUSY, -ENOMEM).
[[nodiscard]] qe_pin_handle* qe_pin_request(of_node* np, int index);
// Registers every "fsl,mpc8323-qe-pario-bank" node as a GPIO chip; always 0.
int qe_pario_banks_register();

}  // namespace varnu

// The interrupt handler of the Freescale SoCs' 16550: it works around the break erratum (one
// extra character after a break) and backs off receive interrupts after an overrun.
#pragma once

namespace varnu {

struct serial_port;

// The port's handle_irq: 1 handled, 0 not this port's interrupt.
int fsl8250_handle_irq(serial_port* port);

}  // namespace varnu

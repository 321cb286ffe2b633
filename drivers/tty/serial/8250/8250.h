// Private to the 16550 driver: what its core (8250_core.cpp), its port driver (8250_port.cpp)
// and its type detection (8250_detect.cpp) share and no board driver needs.
#pragma once

#include <varnu/serial_8250.h>
#include <varnu/spinlock.h>
#include <varnu/sysfs.h>

namespace varnu {

// The 16550 serial_port_ops instance; the core copies it into the table's own instance.
extern const serial_port_ops serial8250_port_ops;

// The accessor type marker meaning "accessors not yet selected".
constexpr u8 S8250_IO_UNSET = 0xFF;

// The port lock with interrupts off, for the register sequences of this driver.
using serial8250_lock_guard = spin_lock_irqsave_guard;

// Selects the register accessors for the port's io_type (also installs the IIR dispatch as
// handle_irq and records the access type).
void serial8250_select_accessors(serial8250_port* up);
// Fills xmit_fifo_size, tx_load_size and capabilities from the type table where they are 0.
void serial8250_apply_type_defaults(serial8250_port* up);

// The interrupt service behind handle_irq: reads IIR, then serial8250_handle_irq.
int serial8250_iir_dispatch(serial_port* port);
// The Altera FIFO parts' handler: refills the transmitter first, then services the port.
int serial8250_altera_tx_irq(serial_port* port);
// Clears the receive and transmit FIFOs (ports with a FIFO), keeping FCR's enable as set.
void serial8250_clear_fifos(serial8250_port* up);
// Stops transmission: IER's THRI off (after the RS-485 turn-around when emulated).
void serial8250_stop_tx_locked(serial8250_port* up);

// Detection and the 16C950's indexed registers.
void serial8250_detect_type(serial8250_port* up);
u32 serial8250_measure_fifo(serial8250_port* up);
u32 serial8250_divisor_id(serial8250_port* up);
u8 serial8250_read_indexed(serial8250_port* up, u8 index);
void serial8250_write_indexed(serial8250_port* up, u8 index, u8 value);
// Reads DLL | DLM << 8 through the port's divisor hooks (DLAB must be set by the caller).
inline u32 serial8250_dl_read(serial8250_port* up) { return up->divisor_read(up); }
inline void serial8250_dl_write(serial8250_port* up, u32 value) { up->divisor_write(up, value); }

// The attribute group "rx_trig_bytes" of ports whose type has trigger levels.
extern const attribute_group serial8250_rx_trig_group;
// Receive trigger helpers: bytes of the port's current FCR trigger, or a negative error;
// and the FCR trigger bits for a byte count.
int serial8250_rx_trig_bytes_get(serial8250_port* up);
int serial8250_rx_trig_bytes_set(serial8250_port* up, unsigned bytes);

// The divisor for a speed (the port's get_divisor hook when set), and writing it with the
// LCR bank the chip needs (the set_divisor hook when set); the LCR shadow is rewritten after.
u32 serial8250_calc_divisor(serial8250_port* up, unsigned baud);
void serial8250_write_divisor(serial8250_port* up, unsigned baud, u32 quot);

extern console serial8250_line_console;

// The poll period of a port without interrupt, in ticks.
inline unsigned long serial8250_poll_period(const serial8250_port* up)
{
    return up->port.drain_timeout > 6 ? up->port.drain_timeout / 2 - 2 : 1;
}

// The THRE back-up timer and the poll timer (8250_core.cpp).
void serial8250_poll_timer(wheel_timer* t);
void serial8250_thre_backup_timer(wheel_timer* t);
// The slow poll of a port on a shared line (below).
void serial8250_shared_line_timer(wheel_timer* t);
// Ticks between two runs of the THRE back-up timer or of the slow poll of a shared line.
inline unsigned long serial8250_backup_period(const serial8250_port* up)
{
    return serial8250_poll_period(up) + 50;
}

// A port on a line that other devices share cannot count on each of its interrupts reaching
// the processor: where the devices' outputs are not merged (the emulated board drives one
// line from both UARTs, each setting it to its own state), another device's access takes the
// line down while this port's interrupt is still pending, and nothing raises it again. The
// port's own status still says what is due, so such a port fills an empty transmitter when a
// write starts and is looked at by a slow poll for as long as it is attached.
inline bool serial8250_on_shared_line(const serial8250_port* up)
{
    return up->port.irq && (up->port.irq_flags & S8250_IRQ_SHARED);
}

}  // namespace varnu

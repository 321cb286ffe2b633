// Early debug output: a polled UART reached through four hooks, usable from the first
// instructions of C++ on, and the "udbg" boot console built on it.
#pragma once

#include <varnu/types.h>

namespace varnu {

extern void (*early_debug_putc)(char c);
extern void (*early_debug_flush)();
extern int (*early_debug_getc)();
extern int (*early_debug_getc_poll)();

void early_debug_puts(const char* s);
void early_debug_write(const char* s, size_t n);
void early_debug_console_register();

// 16550 early driver.
void uart16550_early_init_port(unsigned long port, unsigned stride);
void uart16550_early_init_mmio(void* addr, unsigned stride);
void uart16550_early_init_tsi(void* addr, unsigned stride);
void uart16550_early_setup(unsigned speed, unsigned clock);
unsigned uart16550_probe_speed(unsigned clock);

// Legacy serial ports recorded from the device tree for the 8250 driver.
void legacy_serial_scan();

}  // namespace varnu

// Early consoles: a polled UART named by "earlycon=" (or, given alone, the device tree's
// "stdout-path") prints as a boot console until the real "ttyS" console replaces it.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct console;
struct serial_port;

// What an early console driver works with.
struct earlycon_device {
    console* con;
    serial_port* port;
    char options[16];  // at most 15 characters
    unsigned baud;     // 0: keep the boot loader's line settings
};

struct earlycon_id {
    char name[16];
    char compatible[128];  // empty: the driver is only reachable by name
    int (*setup)(earlycon_device* device, const char* options);
};

extern const earlycon_id earlycon_drivers[];
extern const unsigned earlycon_drivers_count;
extern earlycon_device earlycon_state;

// "mmio,", "mmio16,", "mmio32,", "mmio32be,", "mmio32native,", "io," or "0x": io_type and
// address; *options points after the next ',' or is null. -EINVAL for anything else.
[[nodiscard]] int uart_parse_earlycon(char* p, u8* iotype, u64* addr, char** options);

// Boot option "earlycon" (also reached by every "console=" word).
int earlycon_option(char* text);
[[nodiscard]] int earlycon_start(char* text);
// A flattened-tree node (libfdt offset) of the given blob.
[[nodiscard]] int earlycon_setup_from_dt(const earlycon_id* match, const void* fdt, int node,
                                         const char* options);

// "earlycon" without a value: the console named by /chosen's "stdout-path" of the boot tree
// (options after a ':' in the path), through the first table entry compatible with it.
int flat_dt_setup_stdout_earlycon(const char* options);

// The 16550 early driver.
int early16550_setup(earlycon_device* device, const char* options);

}  // namespace varnu

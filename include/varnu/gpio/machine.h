// What board code tells the GPIO library: lookup tables that map a device's functions to
// chip lines, and hogs (lines a chip reserves and configures as soon as it registers).
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

// Lookup flags: polarity, drive, persistence and bias of a line.
constexpr unsigned long GPIO_LOOKUP_ACTIVE_LOW = 0x1;
constexpr unsigned long GPIO_LOOKUP_OPEN_DRAIN = 0x2;
constexpr unsigned long GPIO_LOOKUP_OPEN_SOURCE = 0x4;
constexpr unsigned long GPIO_LOOKUP_TRANSITORY = 0x8;
constexpr unsigned long GPIO_LOOKUP_PULL_UP = 0x10;
constexpr unsigned long GPIO_LOOKUP_PULL_DOWN = 0x20;

struct gpiod_lookup_entry {
    const char* chip_label;  // absent ends the table
    u16 chip_hwnum;
    const char* con_id;  // absent: any function
    unsigned idx;
    unsigned long flags;
};

struct gpiod_lookup_table {
    list_head list;
    const char* dev_id;  // absent: consumers without device
    gpiod_lookup_entry* table;
};

// A table of hogs ends with an entry without chip label; init_flags are request flags.
struct gpiod_hog_entry {
    list_head list;
    const char* chip_label;
    u16 chip_hwnum;
    const char* line_name;
    unsigned long lflags;
    unsigned init_flags;
};

void gpiod_add_lookup_table(gpiod_lookup_table* table);
void gpiod_remove_lookup_table(gpiod_lookup_table* table);

}  // namespace varnu

// Memory-mapped flash: the map record that says where a flash window is and how to reach it,
// the chip-driver registry that probes maps, and the simple accessors of simple_map_init.
#pragma once

#include <varnu/io.h>
#include <varnu/list.h>
#include <varnu/mtd/mtd.h>
#include <varnu/types.h>



namespace varnu {

struct flash_map;

// One value of the bank width (1, 2 or 4 bytes here).
struct map_word {
    unsigned long x[1];
};

struct chip_driver {
    mtd_device* (*probe)(flash_map* map);  // null when nothing is found
    void (*destroy)(mtd_device* mtd);
    ::varnu::module* module;
    const char* name;
    list_head list;
};

struct flash_map {
    const char* name;
    unsigned long size;
    u32 phys;
    void __iomem* virt;
    void* cached;  // null for none
    int swap;
    int bankwidth;
    map_word (*read)(flash_map* map, unsigned long ofs);
    void (*copy_from)(flash_map* map, void* to, unsigned long from, ssize_t len);
    void (*write)(flash_map* map, map_word datum, unsigned long ofs);
    void (*copy_to)(flash_map* map, unsigned long to, const void* from, ssize_t len);
    void* fldrv_priv;
    chip_driver* fldrv;
};

void register_mtd_chip_driver(chip_driver* drv);
void unregister_mtd_chip_driver(chip_driver* drv);
[[nodiscard]] mtd_device* do_map_probe(const char* name, flash_map* map);
void map_destroy(mtd_device* mtd);
void simple_map_init(flash_map* map);

}  // namespace varnu

// The test image's flash devices (flash_devices.cpp), for the in-image flash suite.
#pragma once

#include <varnu/mtd/rawnand.h>

#include "models/nand_model.h"
#include "models/nand_model_ctrl.h"
#include "models/ram_flash.h"

namespace varnu {
struct block_device;
struct page;
}  // namespace varnu

namespace varnu::test {

struct sim_nand_device {
    nand_model model;
    nand_chip chip;
    nand_model_ctrl ctrl;

    sim_nand_device() = default;
    NONCOPYABLE(sim_nand_device);
};

// A simulated chip of its own (8 MiB, 2 KiB pages, block 9 factory bad) behind the test
// exec_op controller, scanned with software Hamming ECC and the on-flash table but not
// registered; null with *err set when the scan fails. sim_nand_free undoes it.
sim_nand_device* sim_nand_scan(const char* name, int* err);
// The same for a chip of `blocks` blocks of 64 2 KiB pages, found by its ID bytes in `table`,
// with `bad_block` factory bad (-1: none).
sim_nand_device* sim_nand_scan_chip(const char* name, u32 blocks, const nand_id_entry* table, const u8 id[8],
                                    s64 bad_block, int* err);
void sim_nand_free(sim_nand_device* s);

// One page-sized bio at `sector` of an open disk, waited for: its errno.
int block_io(block_device* bdev, u32 op, u64 sector, struct page* pg);

// Null until bound or scanned.
extern ram_flash* test_ram_flash;
extern sim_nand_device* test_nand;

}  // namespace varnu::test

// A test-only read-only chip driver for the emulator's CFI NOR flash and the map that binds it:
// the runner (qemu-run.sh --pflash) backs the machine's parallel flash with a file and writes
// a test-only tree node "varnu,test-cfi-flash" with its window ("reg") and "bank-width". The
// map is set up with simple_map_init and probed through the chip-driver registry by name; the
// chip driver asks the chip for its query table, takes the size and the first erase region
// from it, returns the chip to reading its array and hands out an MTD device that only reads.
// The file survives the emulator's runs, so the cases see what the host put there. A
// "partitions" child of the node divides it as a board's tree would.
//
// What it chose, as no product driver drives CFI: the query command 0x98 at address 0x55, the
// "QRY" signature at 0x10-0x12, the primary command set at 0x13, the size as a power of two at
// 0x27 and the first erase region at 0x2D-0x30 (blocks - 1, then the block size in units of
// 256 bytes), each one byte in the low lane of a bank-width word; back to the array with 0xFF
// (and 0xF0 for the command set 0x0002 parts, which take that reset instead).
#include "cfi_test_map.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/io.h>
#include <varnu/ktl/new.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu::test {

mtd_device* test_cfi_mtd;

namespace {

u8 query_byte(flash_map* map, unsigned at) { return u8(map->read(map, at * unsigned(map->bankwidth)).x[0]); }

void command(flash_map* map, unsigned at, unsigned long value)
{
    map_word w;
    w.x[0] = value;
    map->write(map, w, at * unsigned(map->bankwidth));
}

int cfi_ro_read(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    auto* map = static_cast<flash_map*>(mtd->driver_private);
    map->copy_from(map, buf, (unsigned long)from, ssize_t(len));
    *retlen = len;
    return 0;
}

// The device is not writeable, so the core refuses erases before they come here.
int cfi_ro_erase(mtd_device*, erase_info*) { return -EROFS; }

mtd_device* cfi_ro_probe(flash_map* map)
{
    command(map, 0x55, 0x98);
    bool qry = query_byte(map, 0x10) == 'Q' && query_byte(map, 0x11) == 'R' && query_byte(map, 0x12) == 'Y';
    u8 size_shift = query_byte(map, 0x27);
    u16 cmdset = u16(query_byte(map, 0x13) | (query_byte(map, 0x14) << 8));
    u32 blocks = u32(query_byte(map, 0x2d) | (query_byte(map, 0x2e) << 8)) + 1;
    u32 block_size = u32(query_byte(map, 0x2f) | (query_byte(map, 0x30) << 8)) * 256;
    command(map, 0, 0xff);
    if (cmdset == 0x0002)
        command(map, 0, 0xf0);
    if (!qry || size_shift < 12 || size_shift > 30 || (u64(1) << size_shift) > map->size) {
        pr_info("%s: no CFI query table\n", map->name);
        return nullptr;
    }
    void* rec = kzalloc(sizeof(mtd_device), GFP_KERNEL);
    if (!rec)
        return nullptr;
    auto* mtd = new (rec) mtd_device;
    mtd->name = map->name;
    mtd->type = MTD_ROM;
    mtd->flags = 0;  // reads only
    mtd->size = u64(1) << size_shift;
    mtd->erasesize = block_size && blocks ? block_size : u32(mtd->size);
    mtd->writesize = 1;
    mtd->read = cfi_ro_read;
    mtd->erase = cfi_ro_erase;
    mtd->driver_private = map;
    mtd->index = -1;
    map->fldrv = &cfi_ro_driver_record();
    pr_info("%s: CFI command set 0x%04x, %u KiB, %u erase blocks of %u KiB\n", map->name, cmdset,
            unsigned(mtd->size >> 10), blocks, block_size >> 10);
    return mtd;
}

}  // namespace

chip_driver& cfi_ro_driver_record()
{
    static chip_driver drv = {cfi_ro_probe, nullptr, nullptr, "varnu_test_cfi_ro", {}};
    return drv;
}

namespace {

flash_map test_map;

}  // namespace

int cfi_test_map_start()
{
    register_mtd_chip_driver(&cfi_ro_driver_record());
    device_node* np = of_find_compatible_node(nullptr, nullptr, "varnu,test-cfi-flash");
    if (!np)
        return 0;
    resource res;
    u32 width = 2;
    (void)of_property_read_u32(np, "bank-width", &width);
    if (of_address_to_resource(np, 0, &res)) {
        pr_err("pflash: no window in the tree\n");
        return -ENODEV;
    }
    test_map.name = "pflash";
    test_map.size = (unsigned long)(res.end - res.start + 1);
    test_map.phys = u32(res.start);
    test_map.bankwidth = int(width);
    test_map.virt = ioremap((unsigned long)res.start, test_map.size);
    if (!test_map.virt) {
        pr_err("pflash: cannot map 0x%llx\n", (unsigned long long)res.start);
        return -ENOMEM;
    }
    simple_map_init(&test_map);
    mtd_device* mtd = do_map_probe("varnu_test_cfi_ro", &test_map);
    if (!mtd) {
        iounmap(test_map.virt);
        return -ENODEV;
    }
    // A "partitions" child of the node (qemu-run.sh --pflash-partitions) is parsed as the
    // RAM flash's is: the same firmware layout boots from either.
    mtd->device.of_node = np;
    int err = mtd_device_parse_register(mtd, nullptr, nullptr, nullptr, 0);
    if (err) {
        pr_err("pflash: registration failed: %d\n", err);
        map_destroy(mtd);
        iounmap(test_map.virt);
        return err;
    }
    test_cfi_mtd = mtd;
    return 0;
}

}  // namespace varnu::test

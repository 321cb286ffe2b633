// The test image's flash devices, registered as drivers would: the RAM flash bound to the
// test-only tree node "varnu,test-ram-flash" that the runner writes (its no-map reserved region
// holds the image QEMU loaded with -device loader, its "partitions" child is the real table),
// and, when that node is there, a simulated raw NAND chip behind the test exec_op controller,
// scanned by the raw NAND core with software Hamming ECC and the on-flash bad block table.
#include "flash_devices.h"

#include "cfi_test_map.h"

#include <varnu/bio.h>
#include <varnu/debugfs_attr.h>
#include <varnu/blkdev.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/ktl/new.h>
#include <varnu/memremap.h>
#include <varnu/of.h>
#include <varnu/of_reserved_mem.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/start.h>
#include <varnu/string.h>
#include <varnu/workqueue.h>

namespace varnu::test {

ram_flash* test_ram_flash;
sim_nand_device* test_nand;

namespace {

// The simulated chip: 2048 + 64 bytes a page, 64 pages a block, 64 blocks (8 MiB), found by
// device ID 0x01 in a table of its own and decoded from ID byte 3 (0x15); block 9 carries a
// factory bad-block marker.
const nand_id_entry sim_table[] = {
    {"SIM 8MiB 3,3V 8-bit", {0, 0x01}, 0, 8, 0, 0, 0, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
const u8 sim_id[8] = {0xec, 0x01, 0x00, 0x15, 0x40, 0, 0, 0};

}  // namespace

sim_nand_device* sim_nand_scan_chip(const char* name, u32 blocks, const nand_id_entry* table, const u8 id[8],
                                    s64 bad_block, int* err)
{
    void* rec = kzalloc(sizeof(sim_nand_device), GFP_KERNEL);
    *err = -ENOMEM;
    if (!rec)
        return nullptr;
    auto* s = new (rec) sim_nand_device;
    if (!nand_model_init(&s->model, 2048, 64, 64, blocks, id)) {
        kfree(rec);
        return nullptr;
    }
    if (bad_block >= 0)
        nand_model_mark_bad(&s->model, u32(bad_block));
    nand_model* targets[] = {&s->model};
    nand_model_ctrl_init(&s->ctrl, &s->chip, targets, 1);
    s->chip.ecc.mode = NAND_ECC_SOFT;
    s->chip.ecc.algo = NAND_ECC_HAMMING;
    s->chip.bbt_options = BBT_DESC_USE_FLASH;
    nand_to_mtd(&s->chip)->name = name;
    *err = nand_scan_with_ids(&s->chip, 1, table);
    if (*err) {
        nand_model_release(&s->model);
        kfree(rec);
        return nullptr;
    }
    return s;
}

sim_nand_device* sim_nand_scan(const char* name, int* err)
{
    return sim_nand_scan_chip(name, 64, sim_table, sim_id, 9, err);
}

int block_io(block_device* bdev, u32 op, u64 sector, struct page* pg)
{
    bio* b = bio_alloc_bioset(GFP_KERNEL, 1, &fs_bio_set);
    b->disk = bdev->bd_gendisk;
    b->partno = bdev->bd_part_index;
    bio_associate_blkg(b);
    b->op_flags = op;
    b->iter.sector = sector;
    (void)bio_add_page(b, pg, PAGE_SIZE, 0);
    int err = submit_bio_wait(b);
    bio_put(b);
    return err;
}

void sim_nand_free(sim_nand_device* s)
{
    nand_cleanup(&s->chip);
    nand_model_release(&s->model);
    kfree(s);
}

namespace {

int ram_flash_probe(platform_device* pdev)
{
    device_node* np = pdev->dev.of_node;
    device_node* region = of_parse_phandle(np, "memory-region", 0);
    reserved_mem* rmem = region ? of_reserved_mem_lookup(region) : nullptr;
    if (!rmem)
        return -ENODEV;
    u32 erasesize = 0x10000;
    (void)of_property_read_u32(np, "varnu,erase-size", &erasesize);
    u8* mem = static_cast<u8*>(memremap(rmem->base, size_t(rmem->size), REMAP_WRITE_BACK));
    if (!mem)
        return -ENOMEM;
    void* rec = kzalloc(sizeof(ram_flash), GFP_KERNEL);
    if (!rec)
        return -ENOMEM;
    auto* rf = new (rec) ram_flash;
    // "ktest.nor_bits": the flash programs single bits over programmed ones, as NOR does and
    // as UBI needs to invalidate a block's headers before erasing it.
    u32 flags = strstr(boot_command_line, "ktest.nor_bits") ? MTD_BIT_WRITEABLE : 0;
    int err = ram_flash_init(rf, "ramflash", rmem->size, erasesize, 1, flags, mem);
    if (err)
        return err;
    rf->mtd.device.parent = &pdev->dev;
    rf->mtd.device.of_node = np;
    rf->mtd.name = nullptr;  // the platform device's name, as drivers do
    err = mtd_device_parse_register(&rf->mtd, nullptr, nullptr, nullptr, 0);
    if (err)
        return err;
    test_ram_flash = rf;
    pr_info("ramflash: %llu KiB at 0x%llx\n", (unsigned long long)(rmem->size >> 10),
            (unsigned long long)rmem->base);
    return 0;
}

const of_device_id ram_flash_match[] = {{.compatible = "varnu,test-ram-flash"}, {}};

platform_driver ram_flash_driver = {
    .probe = ram_flash_probe,
    .driver = {.name = "varnu-test-ram-flash", .of_match_table = ram_flash_match},
};

// The power knobs of the simulated chip, /sys/kernel/debug/simnand/: "cut_after" reads the
// programs and erases left before the power goes (-1: no cut armed) and, written, arms a cut
// after that many more, the last one torn; "power" reads 1 while the chip has power and 0
// once the cut came, and writing 1 brings the power back: the chip keeps what the cut left,
// the cut is disarmed and the chip reset. Both change the model under the chip's lock, so no
// operation sees half a change.
int sim_nand_cut_get(void* data, u64* val)
{
    auto* s = static_cast<sim_nand_device*>(data);
    mutex_guard g(&s->chip.lock);
    *val = u64(s->model.cut_after);
    return 0;
}

int sim_nand_cut_set(void* data, u64 val)
{
    auto* s = static_cast<sim_nand_device*>(data);
    if (s64(val) < 0)
        return -EINVAL;
    mutex_guard g(&s->chip.lock);
    s->model.cut_after = s64(val);
    return 0;
}

int sim_nand_power_get(void* data, u64* val)
{
    auto* s = static_cast<sim_nand_device*>(data);
    mutex_guard g(&s->chip.lock);
    *val = s->model.dead ? 0 : 1;
    return 0;
}

int sim_nand_power_set(void* data, u64 val)
{
    auto* s = static_cast<sim_nand_device*>(data);
    if (val != 1)
        return -EINVAL;
    mutex_guard g(&s->chip.lock);
    s->model.dead = false;
    s->model.cut_after = -1;
    nand_model_cmd(&s->model, 0xff);
    return 0;
}

constexpr char signed_fmt[] = "%lld\n";
constexpr char unsigned_fmt[] = "%llu\n";
using cut_knob = debugfs_attr_file<sim_nand_cut_get, sim_nand_cut_set, signed_fmt>;
using power_knob = debugfs_attr_file<sim_nand_power_get, sim_nand_power_set, unsigned_fmt>;

void sim_nand_knobs(sim_nand_device* s)
{
    dentry* dir = debugfs_create_dir("simnand", nullptr);
    if (IS_ERR_OR_NULL(dir))
        return;
    (void)debugfs_create_file_unsafe("cut_after", 0600, dir, s, &cut_knob::fops);
    (void)debugfs_create_file_unsafe("power", 0600, dir, s, &power_knob::fops);
}

int sim_nand_start()
{
    int err;
    sim_nand_device* s = sim_nand_scan("simnand", &err);
    if (!s)
        return err;
    test_nand = s;
    err = mtd_device_register(nand_to_mtd(&s->chip), nullptr, 0);
    if (!err)
        sim_nand_knobs(s);
    return err;
}

void flash_devices_start()
{
    (void)platform_driver_register(&ram_flash_driver);
    // The simulated NAND comes with the flash case only (the node's presence says so).
    if (of_find_compatible_node(nullptr, nullptr, "varnu,test-ram-flash")) {
        int err = sim_nand_start();
        if (err)
            pr_err("simnand: scan failed: %d\n", err);
    }
    int err = cfi_test_map_start();
    if (err)
        pr_err("pflash: not registered: %d\n", err);
}

delayed_work_item late_flash_work;

void late_flash_work_fn(work_item*)
{
    flash_devices_start();
}

// "ktest.late_flash": the flash devices come 300 ms after the boot's initcalls, as a device
// behind a slow bus would, for the root mount's "rootwait".
int flash_devices_init()
{
    if (strstr(boot_command_line, "ktest.late_flash")) {
        pr_info("ramflash: the flash devices come in 300 ms (ktest.late_flash)\n");
        INIT_DELAYED_WORK(&late_flash_work, late_flash_work_fn);
        (void)schedule_delayed_work(&late_flash_work, __msecs_to_jiffies(300));
        return 0;
    }
    flash_devices_start();
    return 0;
}
// Late: test objects link before the kernel's, so at the device level the MTD core would not
// be there yet.
late_initcall(flash_devices_init);

}  // namespace

}  // namespace varnu::test

// The in-image flash suite (with "ktest.flash" and the runner's --flash image, see
// tests/system/flash_image.py): the tree's partitions and the firmware split on the RAM flash,
// the root device they name, I/O through partitions, the character device's file operations
// and the mtdblock disks, and the simulated NAND chip scanned by the raw NAND core.
#include "../ktest.h"

#include <uapi/mtd/mtd-user.h>
#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/byteorder.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/genhd.h>
#include <varnu/gfp.h>
#include <varnu/initramfs.h>
#include <varnu/inode.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/partitions.h>
#include <varnu/mm_types.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "../../../drivers/mtd/mtdcore.h"
#include "cfi_test_map.h"
#include "flash_devices.h"

namespace varnu::ktest {

namespace {

// A registered device by name (no reference kept).
mtd_device* find(const char* name)
{
    mtd_device* m = get_mtd_device_nm(name);
    if (IS_ERR(m))
        return nullptr;
    put_mtd_device(m);
    return m;
}

void ram_flash_partitions_and_split()
{
    KTEST_EXPECT(test::test_ram_flash != nullptr);
    struct expected {
        const char* name;
        u64 start, size;
    } table[] = {
        {"u-boot", 0, 0x40000}, {"firmware", 0x40000, 0x7b0000}, {"kernel", 0x40000, 0x100000},
        {"rootfs", 0x140000, 0x6b0000}, {"config", 0x7f0000, 0x10000},
    };
    for (const expected& e : table) {
        mtd_device* m = find(e.name);
        KTEST_EXPECT(m != nullptr);
        if (!m)
            continue;
        KTEST_EXPECT(mtdpart_get_offset(m) == e.start);
        KTEST_EXPECT(m->size == e.size);
    }
    // "rootfs_data" starts on the erase block after the squashfs image.
    mtd_device* rootfs = find("rootfs");
    mtd_device* data = find("rootfs_data");
    KTEST_EXPECT(data != nullptr);
    if (!rootfs || !data)
        return;
    u64 len = 0;
    KTEST_EXPECT(mtd_get_squashfs_len(rootfs, 0, &len) == 0);
    u64 start = (0x140000 + len + 0xffff) & ~u64(0xffff);
    KTEST_EXPECT(mtdpart_get_offset(data) == start);
    KTEST_EXPECT(mtdpart_get_offset(data) + data->size == 0x7f0000);
    KTEST_EXPECT(root_dev == MKDEV(MTD_BLOCK_MAJOR, unsigned(rootfs->index)));
    KTEST_EXPECT(!(find("u-boot")->flags & MTD_WRITEABLE));
}

void ram_flash_io_through_partitions()
{
    mtd_device* kernel = find("kernel");
    mtd_device* config = find("config");
    KTEST_EXPECT(kernel && config);
    if (!kernel || !config)
        return;
    u8 hdr[0x80];
    size_t retlen = 0;
    KTEST_EXPECT(mtd_read(kernel, 0, sizeof(hdr), &retlen, hdr) == 0);
    KTEST_EXPECT(get_unaligned_le32(hdr) == 3);
    KTEST_EXPECT(get_unaligned_be32(hdr + 0x74) == 0x200);
    erase_info ei = {0, config->size, 0};
    KTEST_EXPECT(mtd_erase(config, &ei) == 0);
    static const u8 text[] = "written through the config partition";
    KTEST_EXPECT(mtd_write(config, 0x100, sizeof(text), &retlen, text) == 0);
    u8 back[sizeof(text)];
    KTEST_EXPECT(mtd_read(config, 0x100, sizeof(back), &retlen, back) == 0);
    KTEST_EXPECT(!memcmp(back, text, sizeof(text)));
    // The same bytes in the master at the partition's place.
    KTEST_EXPECT(!memcmp(test::test_ram_flash->mem + 0x7f0100, text, sizeof(text)));
}

void character_device_reads_and_ioctls()
{
    mtd_device* config = find("config");
    if (!KTEST_EXPECT(config != nullptr))
        return;
    inode ino{};
    ino.i_rdev = MKDEV(MTD_CHAR_MAJOR, unsigned(config->index) * 2);
    filp* f = static_cast<filp*>(kzalloc(sizeof(filp), GFP_KERNEL));
    f->f_mode = FM_READ;
    KTEST_EXPECT(mtd_fops.open(&ino, f) == 0);
    unsigned long saved = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    mtd_info_user info = {};
    KTEST_EXPECT(mtd_fops.unlocked_ioctl(f, MEMGETINFO, (unsigned long)&info) == 0);
    KTEST_EXPECT(info.size == 0x10000 && info.erasesize == 0x10000 && info.type == MTD_TYPE_NOR);
    mtd_range_user r = {0, 0x10000};
    KTEST_EXPECT(mtd_fops.unlocked_ioctl(f, MTD_IOC_ERASE, (unsigned long)&r) == -EPERM);
    char buf[40];
    f->f_pos = 0x100;
    KTEST_EXPECT(mtd_fops.read(f, buf, sizeof(buf), &f->f_pos) == ssize_t(sizeof(buf)));
    KTEST_EXPECT(!memcmp(buf, "written through", 15));
    set_addr_limit(saved);
    mtd_fops.release(&ino, f);
    kfree(f);
}

// Every MTD device has its disk; a write through the "config" partition's disk stays in the
// erase-block cache until the last close, then lands with the rest of the block kept.
void mtdblock_disk_writes_reach_the_flash()
{
    mtd_device* config = find("config");
    mtd_device* uboot = find("u-boot");
    if (!KTEST_EXPECT(config && uboot && test::test_ram_flash))
        return;
    int partno;
    gendisk* disk = get_gendisk(MKDEV(MTD_BLOCK_MAJOR, unsigned(uboot->index)), &partno);
    if (KTEST_EXPECT(disk != nullptr)) {
        KTEST_EXPECT(disk->part0.policy != 0);  // u-boot is not writeable
        put_disk_and_module(disk);
    }
    const dev_t devt = MKDEV(MTD_BLOCK_MAJOR, unsigned(config->index));
    disk = get_gendisk(devt, &partno);
    if (!KTEST_EXPECT(disk != nullptr))
        return;
    char name[DISK_NAME_LEN];
    snprintf(name, sizeof(name), "mtdblock%d", config->index);
    KTEST_EXPECT(!strcmp(disk->disk_name, name));
    KTEST_EXPECT(disk_capacity(disk) == config->size / 512);
    put_disk_and_module(disk);

    // A marker written to the flash directly, which the block's rewrite must keep.
    erase_info ei = {0, config->size, 0};
    KTEST_EXPECT(mtd_erase(config, &ei) == 0);
    static const u8 marker[] = "kept by the rewrite";
    size_t retlen;
    KTEST_EXPECT(mtd_write(config, 0x100, sizeof(marker), &retlen, marker) == 0);

    struct page* pg = alloc_page(GFP_KERNEL);
    if (!KTEST_EXPECT(pg != nullptr))
        return;
    u8* data = static_cast<u8*>(page_address(pg));
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        data[i] = u8(i * 5 + 1);
    const u8* flash = test::test_ram_flash->mem + 0x7f0000;
    constexpr u64 SECTOR = 16;
    const u32 mode = BLK_OPEN_READ | BLK_OPEN_WRITE;
    block_device* bdev = bdget(devt);
    if (KTEST_EXPECT(bdev && blkdev_get(bdev, mode, nullptr) == 0)) {
        KTEST_EXPECT(test::block_io(bdev, BIO_OP_WRITE, SECTOR, pg) == 0);
        KTEST_EXPECT(flash[SECTOR * 512] == 0xff);  // still in the cache
        blkdev_put(bdev, mode);
    }
    KTEST_EXPECT(!memcmp(flash + SECTOR * 512, data, PAGE_SIZE));
    KTEST_EXPECT(!memcmp(flash + 0x100, marker, sizeof(marker)));

    // And back through the disk, from the flash.
    memset(data, 0, PAGE_SIZE);
    bdev = bdget(devt);
    if (KTEST_EXPECT(bdev && blkdev_get(bdev, BLK_OPEN_READ, nullptr) == 0)) {
        KTEST_EXPECT(test::block_io(bdev, BIO_OP_READ, SECTOR, pg) == 0);
        blkdev_put(bdev, BLK_OPEN_READ);
    }
    KTEST_EXPECT(data[0] == 1 && data[PAGE_SIZE - 1] == u8((PAGE_SIZE - 1) * 5 + 1));
    __free_page(pg);
}

void simulated_nand_is_scanned_with_its_bad_block()
{
    test::sim_nand_device* s = test::test_nand;
    if (!KTEST_EXPECT(s != nullptr))
        return;
    mtd_device* mtd = nand_to_mtd(&s->chip);
    KTEST_EXPECT(mtd->size == (8u << 20));
    KTEST_EXPECT(mtd->type == MTD_NANDFLASH);
    KTEST_EXPECT(mtd->ecc_strength == 1 && s->chip.ecc.size == 256);
    KTEST_EXPECT(mtd_block_isbad(mtd, 9 * 0x20000) == 1);
    KTEST_EXPECT(mtd_block_isbad(mtd, 8 * 0x20000) == 0);
    KTEST_EXPECT(mtd_block_isreserved(mtd, 63 * 0x20000) == 1);
    KTEST_EXPECT(!memcmp(nand_model_page(&s->model, 63 * 64) + 2048 + 8, "Bbt0", 4));
}

void simulated_nand_pages_with_software_ecc()
{
    test::sim_nand_device* s = test::test_nand;
    if (!KTEST_EXPECT(s != nullptr))
        return;
    mtd_device* mtd = nand_to_mtd(&s->chip);
    erase_info ei = {0x40000, 0x20000, 0};
    KTEST_EXPECT(mtd_erase(mtd, &ei) == 0);
    u8* page = static_cast<u8*>(kmalloc(2048, GFP_KERNEL));
    u8* back = static_cast<u8*>(kmalloc(2048, GFP_KERNEL));
    for (int i = 0; i < 2048; i++)
        page[i] = u8(i * 31 + 7);
    size_t retlen = 0;
    KTEST_EXPECT(mtd_write(mtd, 0x40000, 2048, &retlen, page) == 0 && retlen == 2048);
    KTEST_EXPECT(mtd_read(mtd, 0x40000, 2048, &retlen, back) == 0);
    KTEST_EXPECT(!memcmp(page, back, 2048));
    // One flip in every step is corrected; the read reports it.
    u32 corrected = mtd->ecc_counts.corrected_bits;
    s->model.flip_seed = 17;
    s->model.flips_per_read = 8;
    s->model.flips_once = true;
    KTEST_EXPECT(mtd_read(mtd, 0x40000, 2048, &retlen, back) == -EUCLEAN);
    KTEST_EXPECT(!memcmp(page, back, 2048));
    KTEST_EXPECT(mtd->ecc_counts.corrected_bits == corrected + 8);
    kfree(page);
    kfree(back);
}

}  // namespace

// The emulator's parallel flash, backed by the file the runner made (tests/system/
// flash_image.py --pflash): found through its query table, read through the map, programmed
// and erased in the chip's command set as a NOR chip is (bits only cleared until an erase).
void cfi_map_reads_the_flash_file()
{
    mtd_device* mtd = test::test_cfi_mtd;
    if (!KTEST_EXPECT(mtd != nullptr))
        return;
    KTEST_EXPECT(mtd->size == (8u << 20));
    KTEST_EXPECT(mtd->type == MTD_NORFLASH && (mtd->flags & MTD_WRITEABLE) && (mtd->flags & MTD_BIT_WRITEABLE));
    KTEST_EXPECT(mtd->erasesize == 0x10000 && mtd->writesize == 1);
    KTEST_EXPECT(find("pflash") == mtd);
    char head[16];
    size_t retlen;
    KTEST_EXPECT(mtd_read(mtd, 0, sizeof(head), &retlen, reinterpret_cast<u8*>(head)) == 0 && retlen == 16);
    KTEST_EXPECT(!memcmp(head, "VARNU PFLASH 1\n", 16));
    // Every 64 KiB block starts with its number, big-endian, after the header block.
    u8 word[4];
    static const u32 blocks[] = {1, 64, 127};
    for (u32 block : blocks) {
        KTEST_EXPECT(mtd_read(mtd, u64(block) << 16, 4, &retlen, word) == 0);
        KTEST_EXPECT(word[0] == 0 && word[1] == 0 && word[2] == u8(block >> 8) && word[3] == u8(block));
    }
}

// Programs and erases reach the chip: a block erased reads all ones, bytes at odd offsets
// and of odd lengths change only themselves, a second program over programmed bytes clears
// bits only, and what was written is in the file (re-read through the array, not a cache).
void cfi_map_programs_and_erases()
{
    mtd_device* mtd = test::test_cfi_mtd;
    if (!KTEST_EXPECT(mtd != nullptr))
        return;
    const u64 block = u64(100) << 16;
    erase_info ei = {block, mtd->erasesize, 0};
    KTEST_EXPECT(mtd_erase(mtd, &ei) == 0);
    u8 buf[64];
    size_t retlen;
    KTEST_EXPECT(mtd_read(mtd, block, sizeof(buf), &retlen, buf) == 0);
    bool ones = true;
    for (u8 b : buf)
        ones = ones && b == 0xff;
    KTEST_EXPECT(ones);
    // One byte in the odd lane, then three across two words, then one in the even lane.
    static const struct {
        u32 at;
        u8 len;
        u8 data[3];
    } writes[] = {{3, 1, {0x12}}, {6, 3, {0x34, 0x56, 0x78}}, {10, 1, {0x9a}}};
    u8 want[16];
    memset(want, 0xff, sizeof(want));
    for (const auto& w : writes) {
        KTEST_EXPECT(mtd_write(mtd, block + w.at, w.len, &retlen, w.data) == 0 && retlen == w.len);
        memcpy(want + w.at, w.data, w.len);
    }
    // 0x0f over 0x34 leaves 0x04; 0xff over 0x56 leaves it.
    static const u8 over[2] = {0x0f, 0xff};
    KTEST_EXPECT(mtd_write(mtd, block + 6, 2, &retlen, over) == 0);
    want[6] = 0x04;
    KTEST_EXPECT(mtd_read(mtd, block, 16, &retlen, buf) == 0);
    KTEST_EXPECT(!memcmp(buf, want, 16));
    // The neighbouring block is untouched, and a block that is not whole is refused.
    KTEST_EXPECT(mtd_read(mtd, block + mtd->erasesize, 4, &retlen, buf) == 0);
    KTEST_EXPECT(buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 101);
    erase_info part = {block + 2, mtd->erasesize, 0};
    KTEST_EXPECT(mtd_erase(mtd, &part) == -EINVAL);
    KTEST_EXPECT(mtd_erase(mtd, &ei) == 0);
    KTEST_EXPECT(mtd_read(mtd, block, 16, &retlen, buf) == 0);
    ones = true;
    for (unsigned i = 0; i < 16; i++)
        ones = ones && buf[i] == 0xff;
    KTEST_EXPECT(ones);
}

namespace {

// The map's writes (commands and data words) while a test counts them.
unsigned long map_writes;
void (*plain_map_write)(flash_map*, map_word, unsigned long);

void counting_map_write(flash_map* map, map_word datum, unsigned long ofs)
{
    map_writes++;
    plain_map_write(map, datum, ofs);
}

}  // namespace

// A long write goes through the chip's write buffer: the device reports the buffer, and the
// map sees about one write per word, not a command, the word and a status command for each.
// The run starts and ends inside words and crosses the buffer's windows; it reads back.
void cfi_map_programs_through_the_write_buffer()
{
    mtd_device* mtd = test::test_cfi_mtd;
    if (!KTEST_EXPECT(mtd != nullptr))
        return;
    auto* map = static_cast<flash_map*>(mtd->driver_private);
    const unsigned width = unsigned(map->bankwidth);
    KTEST_EXPECT(mtd->write_buffer_size >= 64 && mtd->write_buffer_size % width == 0);
    const u64 block = u64(100) << 16;
    erase_info ei = {block, mtd->erasesize, 0};
    if (!KTEST_EXPECT(mtd_erase(mtd, &ei) == 0))
        return;
    const size_t len = 3 * 2048 + 5, at = 3;
    auto* data = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    auto* back = static_cast<u8*>(kmalloc(len + at + 1, GFP_KERNEL));
    if (!KTEST_EXPECT(data && back)) {
        kfree(data);
        kfree(back);
        return;
    }
    for (size_t i = 0; i < len; i++)
        data[i] = u8(i * 7 + (i >> 8));
    plain_map_write = map->write;
    map_writes = 0;
    map->write = counting_map_write;
    size_t retlen = 0;
    int err = mtd_write(mtd, block + at, len, &retlen, data);
    map->write = plain_map_write;
    KTEST_EXPECT(err == 0 && retlen == len);
    const unsigned long words = (at + len + width - 1) / width;
    if (!KTEST_EXPECT(map_writes <= words + words / 4 + 16))
        pr_err("ktest: %lu map writes for %lu words\n", map_writes, words);
    KTEST_EXPECT(mtd_read(mtd, block, len + at + 1, &retlen, back) == 0);
    KTEST_EXPECT(back[0] == 0xff && back[1] == 0xff && back[2] == 0xff && back[at + len] == 0xff);
    KTEST_EXPECT(!memcmp(back + at, data, len));
    KTEST_EXPECT(mtd_erase(mtd, &ei) == 0);
    kfree(data);
    kfree(back);
}

void jffs2_image_on_the_ram_flash_reads_back();
void jffs2_read_write_mount_keeps_a_written_file();
void jffs2_power_cuts_on_nand_keep_synced_files();

extern const test_case flash_cases[] = {
    {"ram_flash_partitions_and_split", ram_flash_partitions_and_split},
    {"ram_flash_io_through_partitions", ram_flash_io_through_partitions},
    {"character_device_reads_and_ioctls", character_device_reads_and_ioctls},
    {"mtdblock_disk_writes_reach_the_flash", mtdblock_disk_writes_reach_the_flash},
    {"simulated_nand_is_scanned_with_its_bad_block", simulated_nand_is_scanned_with_its_bad_block},
    {"simulated_nand_pages_with_software_ecc", simulated_nand_pages_with_software_ecc},
    {"cfi_map_reads_the_flash_file", cfi_map_reads_the_flash_file},
    {"cfi_map_programs_and_erases", cfi_map_programs_and_erases},
    {"cfi_map_programs_through_the_write_buffer", cfi_map_programs_through_the_write_buffer},
    {"jffs2_image_on_the_ram_flash_reads_back", jffs2_image_on_the_ram_flash_reads_back},
    {"jffs2_read_write_mount_keeps_a_written_file", jffs2_read_write_mount_keeps_a_written_file},
    {"jffs2_power_cuts_on_nand_keep_synced_files", jffs2_power_cuts_on_nand_keep_synced_files},
};
extern const unsigned flash_case_count = sizeof(flash_cases) / sizeof(flash_cases[0]);

}  // namespace varnu::ktest

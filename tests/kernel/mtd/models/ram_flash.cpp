// The RAM flash model (ram_flash.h).
#include "ram_flash.h"

#include <varnu/errno.h>
#include <varnu/math64.h>
#include <varnu/slab.h>
#include <varnu/string.h>


namespace varnu::test {

namespace {

// Backs an MTD device with plain memory by filling in the device's erase, read, write and point
// callbacks. Each callback that needs the flash finds its record through `driver_private`, which
// ram_flash_init sets, and then works on `mem` at the raw offset. The test's failure knobs and the
// call counters live in the same record, so a test can change behaviour between calls.
ram_flash* to_rf(mtd_device* mtd) { return static_cast<ram_flash*>(mtd->driver_private); }

int rf_erase(mtd_device* mtd, erase_info* instr)
{
    ram_flash* rf = to_rf(mtd);
    u32 rem_addr, rem_len;
    (void)u64_div_rem32(instr->addr, mtd->erasesize, &rem_addr);
    (void)u64_div_rem32(instr->len, mtd->erasesize, &rem_len);
    if (rem_addr || rem_len)
        return -EINVAL;
    // Blocks before the failing one stay erased and counted. With 64 KiB blocks, an erase of
    // 0x30000 bytes from 0 and `erase_fail_at` 0x12345 clears block 0, then stops with `failed_at`
    // 0x10000.
    for (u64 ofs = instr->addr; ofs < instr->addr + instr->len; ofs += mtd->erasesize) {
        if (rf->erase_fail_at >= ofs && rf->erase_fail_at < ofs + mtd->erasesize) {
            instr->failed_at = ofs;
            return -EIO;
        }
        memset(rf->mem + ofs, 0xff, mtd->erasesize);
        rf->erases++;
    }
    return 0;
}

int rf_read(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    ram_flash* rf = to_rf(mtd);
    // The copy comes before the error checks, so a caller that gets -EBADMSG still has the data.
    memcpy(buf, rf->mem + from, len);
    *retlen = len;
    // The running totals a driver keeps.
    if (rf->read_error == -EBADMSG)
        mtd->ecc_counts.ecc_failures++;
    if (rf->read_error)
        return rf->read_error;
    mtd->ecc_counts.corrected_bits += u32(rf->read_bitflips);
    return rf->read_bitflips;
}

int rf_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    ram_flash* rf = to_rf(mtd);
    rf->writes++;
    if (rf->write_error)
        return rf->write_error;
    u8* dst = rf->mem + to;
    // The whole range is checked before a byte changes, so a refused write leaves no partial data.
    // A 0xFF source byte programs nothing and may cover a used byte.
    if (!(mtd->flags & MTD_BIT_WRITEABLE)) {
        for (size_t i = 0; i < len; i++)
            if (dst[i] != 0xff && buf[i] != 0xff)
                return -EIO;
    }
    for (size_t i = 0; i < len; i++)
        dst[i] &= buf[i];
    *retlen = len;
    return 0;
}

int rf_point(mtd_device* mtd, u64 from, size_t len, size_t* retlen, void** virt, u64* phys)
{
    *virt = to_rf(mtd)->mem + from;
    *retlen = len;
    return 0;
}

// Nothing to undo: point hands out a pointer straight into the array, which stays valid until the
// release.
int rf_unpoint(mtd_device*, u64, u64) { return 0; }

}  // namespace

// Expects a zeroed record: the knobs, the counters and, when the caller passes `mem`, `owns_mem`
// are left as found. A caller's memory is not erased either, so its contents show up as the
// flash's.
int ram_flash_init(ram_flash* rf, const char* name, u64 size, u32 erasesize, u32 writesize, u32 extra_flags,
                   u8* mem)
{
    mtd_device* mtd = &rf->mtd;
    if (!mem) {
        mem = static_cast<u8*>(kvmalloc(size_t(size), GFP_KERNEL));
        if (!mem)
            return -ENOMEM;
        memset(mem, 0xff, size_t(size));
        rf->owns_mem = true;
    }
    rf->mem = mem;
    rf->erase_fail_at = ~u64(0);
    mtd->name = name;
    mtd->type = MTD_NORFLASH;
    mtd->flags = MTD_WRITEABLE | extra_flags;
    mtd->size = size;
    mtd->erasesize = erasesize;
    mtd->writesize = writesize;
    mtd->write_buffer_size = writesize;
    mtd->erase = rf_erase;
    mtd->read = rf_read;
    mtd->write = rf_write;
    mtd->point = rf_point;
    mtd->unpoint = rf_unpoint;
    mtd->driver_private = rf;
    mtd->index = -1;
    return 0;
}

void ram_flash_release(ram_flash* rf)
{
    if (rf->owns_mem)
        kvfree(rf->mem);
    rf->mem = nullptr;
}

}  // namespace varnu::test

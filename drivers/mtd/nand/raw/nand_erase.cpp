// NAND erase, the factory bad-block markers, the bad-block MTD slots and the device lock that
// every MTD entry point of a chip takes: the chip's lock, then its controller's, refused
// while the chip is suspended.
#include <varnu/mtd/rawnand.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/ktl/bit.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// True means the marker counts as bad. With badblockbits at 8 a single cleared bit is enough. A
// lower value forgives some: at 7, 0xfe has seven set bits and passes, while 0xfc has six and is
// bad.
bool marker_is_bad(nand_chip* chip, u8 marker)
{
    if (chip->badblockbits == 8)
        return marker != 0xff;
    return ktl::popcount(u32(marker)) < chip->badblockbits;
}

}  // namespace

// On 0 the caller holds both mutexes and must pair the call with nand_unlock_device; on -EBUSY it
// holds neither.
int nand_lock_device(nand_chip* chip)
{
    mutex_lock(&chip->lock);
    // Tested under chip->lock, the lock under which nand_suspend_entry sets the flag, so a suspend
    // cannot slip in between the test and the operation.
    if (chip->suspended) {
        mutex_unlock(&chip->lock);
        return -EBUSY;
    }
    mutex_lock(&chip->controller->lock);
    return 0;
}

void nand_unlock_device(nand_chip* chip)
{
    mutex_unlock(&chip->controller->lock);
    mutex_unlock(&chip->lock);
}

// Yields the first marker page at or after page, as an index inside the block, or -EINVAL when
// none is left. Callers start at 0 and then pass the last result plus one. With the first-page and
// last-page flags set and 64 pages per block, the results run 0, 63, -EINVAL.
int nand_marker_next_page(nand_chip* chip, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int last_page = int(((mtd->erasesize - mtd->writesize) >> chip->page_shift) & u32(chip->pagemask));
    u32 bbm = chip->options & NAND_OPT_BBM_PAGES;
    if (page == 0 && !bbm)
        return 0;
    if (page == 0 && (bbm & NAND_OPT_BBM_FIRSTPAGE))
        return 0;
    if (page <= 1 && (bbm & NAND_OPT_BBM_SECONDPAGE))
        return 1;
    if (page <= last_page && (bbm & NAND_OPT_BBM_LASTPAGE))
        return last_page;
    return -EINVAL;
}

// Returns 1 for bad, 0 for good, or a negative read error. The target must already be selected,
// because the page number is relative to its chip.
int nand_marker_check(nand_chip* chip, u64 ofs)
{
    if (chip->legacy.block_bad)
        return chip->legacy.block_bad(chip, ofs);
    int first_page = int(ofs >> chip->page_shift) & chip->pagemask;
    for (int page_offset = nand_marker_next_page(chip, 0); page_offset >= 0;
         page_offset = nand_marker_next_page(chip, page_offset + 1)) {
        int ret = chip->ecc.read_oob(chip, first_page + page_offset);
        if (ret < 0)
            return ret;
        if (marker_is_bad(chip, chip->oob_poi[chip->badblockpos]))
            return 1;
    }
    return 0;
}

// The caller holds the device lock but selects no target, since nand_do_write_oob does that
// itself.
int nand_marker_write(nand_chip* chip, u64 ofs)
{
    if (chip->legacy.block_markbad)
        return chip->legacy.block_markbad(chip, ofs);
    mtd_device* mtd = nand_to_mtd(chip);
    u8 buf[2] = {0, 0};
    mtd_oob_ops ops = {};
    ops.oob_buf = buf;
    ops.oob_offset = chip->badblockpos;
    // A 16-bit bus moves whole words, so a position of 5 becomes offset 4 with two zero bytes.
    if (chip->options & NAND_OPT_BUS16) {
        ops.oob_offset &= ~1u;
        ops.oob_len = 2;
    } else {
        ops.oob_len = 1;
    }
    ops.mode = MTD_OPS_PLACE_OOB;
    int res = 0;
    for (int page_offset = nand_marker_next_page(chip, 0); page_offset >= 0;
         page_offset = nand_marker_next_page(chip, page_offset + 1)) {
        // Every marker page is tried, even after a failure.
        int ret = nand_do_write_oob(chip, ofs + u64(page_offset) * mtd->writesize, &ops);
        if (!res)
            res = ret;
    }
    return res;
}

int nand_block_check(nand_chip* chip, u64 ofs, int allowbbt)
{
    if (chip->bbt)
        return nand_bbt_lookup(chip, ofs, allowbbt);
    return nand_marker_check(chip, ofs);
}

int nand_block_erase(nand_chip* chip, erase_info* instr, int allowbbt)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // The masks work only for an erasesize that is a power of two.
    if ((instr->addr & (mtd->erasesize - 1)) || (instr->len & (mtd->erasesize - 1)))
        return -EINVAL;
    int ret = nand_lock_device(chip);
    if (ret)
        return ret;
    int page = int(instr->addr >> chip->page_shift);
    int chipnr = int(instr->addr >> chip->chip_shift);
    int pages_per_block = 1 << (chip->phys_erase_shift - chip->page_shift);
    nand_select_target(chip, u32(chipnr));
    u64 len = instr->len;
    if (nand_check_write_protect(chip)) {
        ret = -EIO;
        goto out;
    }
    while (len) {
        // A negative result from the check also ends up here, so a marker that cannot be read
        // stops the erase with -EIO.
        if (nand_block_check(chip, u64(page) << chip->page_shift, allowbbt)) {
            pr_warn("nand: %s: attempt to erase a bad block at page 0x%08x\n", "nand_erase_nand", page);
            ret = -EIO;
            goto out;
        }
        // After the erase data_buf would still hold the old contents, so a cached page inside this
        // block is dropped.
        if (page <= chip->pagecache_page && chip->pagecache_page < page + pages_per_block)
            chip->pagecache_page = -1;
        ret = nand_erase_op(chip, u32((page & chip->pagemask) >> (chip->phys_erase_shift - chip->page_shift)));
        if (ret) {
            instr->failed_at = u64(page) << chip->page_shift;
            goto out;
        }
        len -= mtd->erasesize;
        page += pages_per_block;
        // A masked page of 0 means the next chip begins. Testing len first avoids selecting a chip
        // past the end after the final block.
        if (len && !(page & chip->pagemask)) {
            chipnr++;
            nand_deselect_target(chip);
            nand_select_target(chip, u32(chipnr));
        }
    }
    ret = 0;
out:
    nand_deselect_target(chip);
    nand_unlock_device(chip);
    return ret;
}

int nand_erase_entry(mtd_device* mtd, erase_info* instr) { return nand_block_erase(mtd_to_nand(mtd), instr, 0); }

int nand_block_isbad_entry(mtd_device* mtd, u64 offs)
{
    nand_chip* chip = mtd_to_nand(mtd);
    int chipnr = int(offs >> chip->chip_shift);
    int ret = nand_lock_device(chip);
    if (ret)
        return ret;
    nand_select_target(chip, u32(chipnr));
    ret = nand_block_check(chip, offs, 0);
    nand_deselect_target(chip);
    nand_unlock_device(chip);
    return ret;
}

int nand_block_markbad_entry(mtd_device* mtd, u64 ofs)
{
    nand_chip* chip = mtd_to_nand(mtd);
    int ret = nand_block_isbad_entry(mtd, ofs);
    // A block already known as bad is a success and is not counted twice.
    if (ret)
        return ret > 0 ? 0 : ret;
    int res = 0;
    if (!(chip->bbt_options & BBT_DESC_NO_OOB_BBM)) {
        // nand_block_erase takes the device lock itself, so it has to run before the lock is taken
        // here. Its result is ignored: the marker is attempted even on a block that no longer
        // erases.
        erase_info einfo = {ofs, mtd->erasesize, 0};
        (void)nand_block_erase(chip, &einfo, 0);
        res = nand_lock_device(chip);
        if (res)
            return res;
        res = nand_marker_write(chip, ofs);
        nand_unlock_device(chip);
    }
    // The table is updated even if the OOB marker failed. The first error wins, and bad_blocks
    // grows only when no step failed.
    if (chip->bbt) {
        int bbt_ret = nand_bbt_mark_worn(chip, ofs);
        if (!res)
            res = bbt_ret;
    }
    if (!res)
        mtd->ecc_counts.bad_blocks++;
    return res;
}

int nand_block_isreserved_entry(mtd_device* mtd, u64 ofs)
{
    nand_chip* chip = mtd_to_nand(mtd);
    if (!chip->bbt)
        return 0;
    return nand_bbt_is_reserved(chip, ofs);
}

void nand_sync_entry(mtd_device* mtd)
{
    nand_chip* chip = mtd_to_nand(mtd);
    // Waits for every running operation; a suspended chip has none.
    if (WARN_ON(nand_lock_device(chip)))
        return;
    nand_unlock_device(chip);
}

// Operations hold chip->lock until they finish, so taking it here waits for the running one. Later
// ones get -EBUSY until nand_resume_entry clears the flag.
int nand_suspend_entry(mtd_device* mtd)
{
    nand_chip* chip = mtd_to_nand(mtd);
    mutex_lock(&chip->lock);
    chip->suspended = 1;
    mutex_unlock(&chip->lock);
    return 0;
}

void nand_resume_entry(mtd_device* mtd)
{
    nand_chip* chip = mtd_to_nand(mtd);
    mutex_lock(&chip->lock);
    if (chip->suspended)
        chip->suspended = 0;
    else
        pr_err("nand: %s called for a chip which is not in suspended state\n", "nand_resume");
    mutex_unlock(&chip->lock);
}

void nand_reboot_entry(mtd_device* mtd) { (void)nand_suspend_entry(mtd); }

}  // namespace varnu

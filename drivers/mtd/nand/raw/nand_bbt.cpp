// The bad block table: 2 bits a block in RAM, built by scanning the factory markers or read
// from tables kept in reserved blocks at each chip's end (a main and a mirror copy, each with
// a signature and a version), and written back whenever a block goes bad.
//
// RAM entries: 0 good, 1 worn, 2 reserved (holds a table), 3 factory bad; marking ORs the new
// value in, so entries only rise. Versions grow modulo 256 and compare as signed bytes.
#include <varnu/mtd/rawnand.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

// The values are chosen as bit patterns. ORing worn (1) into a reserved entry (2) gives 3, so a
// table block that wears out reads as factory bad and no longer as reserved.
constexpr u8 BBT_GOOD = 0;
constexpr u8 BBT_WORN = 1;
constexpr u8 BBT_RESERVED = 2;
constexpr u8 BBT_FACTORY_BAD = 3;

// The mirror signature is the main one reversed. Both copies are searched for in the same
// candidate blocks, so the signatures must differ or one copy would be taken for the other.
const u8 bbt_pattern[] = {'B', 'b', 't', '0'};
const u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
const u8 scan_ff_pattern[] = {0xff, 0xff};

// These are writable because pages and version are run-time state: search_bbt fills them in, and
// write_bbt and update_bbt change them. A page of -1 means that no table is known for that chip.
nand_bbt_descr main_descr = {0x2392, {-1, -1, -1, -1, -1, -1, -1, -1}, 8, 12, {}, 4, 4, 0, bbt_pattern};
nand_bbt_descr mirror_descr = {0x2392, {-1, -1, -1, -1, -1, -1, -1, -1}, 8, 12, {}, 4, 4, 0, mirror_pattern};
// Without OOB the signature opens the data area at offset 0 and the version byte follows directly
// at 4, the layout verify_bbt_descr insists on. The entries then start at byte 5.
nand_bbt_descr main_no_oob_descr = {0x42392, {-1, -1, -1, -1, -1, -1, -1, -1}, 0, 4, {}, 4, 4, 0, bbt_pattern};
nand_bbt_descr mirror_no_oob_descr = {0x42392, {-1, -1, -1, -1, -1, -1, -1, -1}, 0, 4, {}, 4, 4, 0, mirror_pattern};

// Four blocks share a byte, the lowest block in the lowest bits. Block 6 is in byte 1 with a shift
// of 4, so bits 4 and 5 hold its entry.
u8 bbt_get(nand_chip* chip, int block) { return (chip->bbt[block >> 2] >> ((block & 3) * 2)) & 3; }
// There is no way to clear an entry here. Lowering one would need a separate mask step, and the
// callers rely on a bad mark surviving later marks.
void bbt_mark(nand_chip* chip, int block, u8 mark) { chip->bbt[block >> 2] |= u8(mark << ((block & 3) * 2)); }

int bits_of(const nand_bbt_descr* td) { return int(td->options & BBT_DESC_NRBITS_MASK); }

// This counts tables, not chips: a device-wide table gives 1 however many chips there are, and its
// state is in pages[0] and version[0].
int nchips_of(nand_chip* chip, const nand_bbt_descr* td)
{
    return (td->options & BBT_DESC_PERCHIP) ? int(nanddev_ntargets(&chip->base)) : 1;
}

// Blocks of one table's range: a chip's with per-chip tables, else the device's.
int blocks_of(nand_chip* chip, const nand_bbt_descr* td)
{
    mtd_device* mtd = nand_to_mtd(chip);
    if (td->options & BBT_DESC_PERCHIP)
        return 1 << (chip->chip_shift - chip->bbt_erase_shift);
    return int(mtd->size >> chip->bbt_erase_shift);
}

bool pattern_at(const u8* buf, int paglen, const nand_bbt_descr* td)
{
    return !memcmp(buf + paglen + td->offs, td->pattern, td->len);
}

// Bytes the signature and version take up ahead of the entries in the data area. It is 0 when they
// live in the OOB; a 4-byte signature with a version gives 5. Reader, writer and the size check
// all use it, so the layout has to change here for all three together.
int add_marker_len(const nand_bbt_descr* td)
{
    if (!(td->options & BBT_DESC_NO_OOB))
        return 0;
    int len = int(td->len);
    if (td->options & BBT_DESC_VERSION)
        len++;
    return len;
}

// Reads pages (data and OOB after it) into buf; corrected and uncorrectable ECC do not stop
// the loop: -EBADMSG when any page had it, else -EUCLEAN when any had that.
int scan_read_oob(nand_chip* chip, u8* buf, u64 offs, size_t len)
{
    mtd_device* mtd = nand_to_mtd(chip);
    mtd_oob_ops ops = {};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.oob_len = mtd->oobsize;
    int res = 0;
    int result = 0;
    // Data and OOB of a page lie next to each other in buf, so each page needs writesize + oobsize
    // bytes. The length must be a multiple of the page size, since a whole page is subtracted per
    // turn from an unsigned count; the callers pass one page.
    while (len > 0) {
        ops.data_buf = buf;
        ops.data_len = u32(min(len, size_t(mtd->writesize)));
        ops.oob_buf = buf + ops.data_len;
        res = mtd_read_oob(mtd, offs, &ops);
        if (res) {
            if (!mtd_is_bitflip_or_eccerr(res))
                return res;
            // An uncorrectable error replaces an earlier corrected one, but a corrected error does
            // not replace an uncorrectable one.
            if (mtd_is_eccerr(res) || !result)
                result = res;
            if (mtd_is_eccerr(result))
                result = -EBADMSG;
        }
        buf += mtd->oobsize + mtd->writesize;
        len -= mtd->writesize;
        offs += mtd->writesize;
    }
    return result;
}

// With BBT_DESC_NO_OOB the buffer receives page data alone; otherwise the OOB follows the data of
// the page. pattern_at and bbt_get_ver_offs compute their offsets to match these two layouts.
int scan_read(nand_chip* chip, u8* buf, u64 offs, size_t len, const nand_bbt_descr* td)
{
    if (td->options & BBT_DESC_NO_OOB) {
        size_t retlen;
        return mtd_read(nand_to_mtd(chip), offs, len, &retlen, buf);
    }
    return scan_read_oob(chip, buf, offs, len);
}

// Here the data of the whole range comes first and its OOB goes in a separate buffer, unlike the
// page-by-page layout of scan_read_oob. A null oob is passed for tables that keep their signature
// in the data.
int scan_write_bbt(nand_chip* chip, u64 offs, size_t len, u8* buf, u8* oob)
{
    mtd_oob_ops ops = {};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.oob_offset = 0;
    ops.oob_len = nand_to_mtd(chip)->oobsize;
    ops.data_buf = buf;
    ops.data_len = u32(len);
    ops.oob_buf = oob;
    return mtd_write_oob(nand_to_mtd(chip), offs, &ops);
}

// Offset of the version byte in a buffer filled by scan_read for one page. In the OOB layout the
// OOB starts after writesize bytes, so a veroffs of 12 with 2048-byte pages gives 2060.
u32 bbt_get_ver_offs(nand_chip* chip, const nand_bbt_descr* td)
{
    u32 ver_offs = td->veroffs;
    if (!(td->options & BBT_DESC_NO_OOB))
        ver_offs += nand_to_mtd(chip)->writesize;
    return ver_offs;
}

// Reads one table (of a chip, or chip -1 for the device) into the RAM table.
int read_bbt(nand_chip* chip, u8* buf, int page, int num, const nand_bbt_descr* td, int offs)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int bits = bits_of(td);
    u8 msk = u8((1 << bits) - 1);
    // Length of the entries alone, without signature and version: 1024 blocks at 2 bits take 256
    // bytes.
    size_t totlen = (size_t(num) * size_t(bits)) >> 3;
    int marker_len = add_marker_len(td);
    u64 from = u64(page) << chip->page_shift;
    int ret = 0;
    size_t blocks_done = 0;
    while (totlen) {
        size_t len = min(totlen, size_t(1) << chip->bbt_erase_shift);
        // Only the first pass skips the signature and version. Its length shrinks by the same
        // amount and the loop picks up the rest: 256 bytes of entries behind a 5-byte marker are
        // read as 251 bytes from offset 5, then 5 bytes from offset 256.
        if (marker_len) {
            len -= size_t(marker_len);
            from += u64(marker_len);
            marker_len = 0;
        }
        size_t retlen;
        int res = mtd_read(mtd, from, len, &retlen, buf);
        if (res < 0) {
            if (mtd_is_eccerr(res)) {
                pr_info("nand_bbt: ECC error in BBT at 0x%012llx\n", (unsigned long long)(from & ~u64(mtd->writesize - 1)));
                return res;
            } else if (mtd_is_bitflip(res)) {
                pr_info("nand_bbt: corrected error in BBT at 0x%012llx\n",
                        (unsigned long long)(from & ~u64(mtd->writesize - 1)));
                // The data was corrected and is usable, so reading goes on. The code is kept so
                // that check_create learns that the flash copy has degraded.
                ret = res;
            } else {
                pr_info("nand_bbt: error reading BBT\n");
                return res;
            }
        }
        for (size_t i = 0; i < len; i++) {
            u8 dat = buf[i];
            // blocks_done advances in the loop header so that the continue statements below still
            // count the block. It runs on across passes, as the entries form one unbroken
            // sequence.
            for (int j = 0; j < 8; j += bits, blocks_done++) {
                u8 tmp = (dat >> j) & msk;
                // On flash the bits are inverted against RAM: all ones, the erased state, means
                // good. With 2 bits, byte 0xf3 has 00 in bits 2 and 3, which makes the second
                // block of that byte factory bad, while 0xfb has 10 there and makes it worn.
                if (tmp == msk)
                    continue;
                int block = int(blocks_done) + offs;
                if (td->reserved_block_code && tmp == td->reserved_block_code) {
                    pr_info("nand_read_bbt: reserved block at 0x%012llx\n",
                            (unsigned long long)(u64(block) << chip->bbt_erase_shift));
                    bbt_mark(chip, block, BBT_RESERVED);
                    mtd->ecc_counts.bbt_blocks++;
                    continue;
                }
                pr_info("nand_read_bbt: bad block at 0x%012llx\n",
                        (unsigned long long)(u64(block) << chip->bbt_erase_shift));
                // Zero is factory bad. Any other value that is neither all ones nor the reserved
                // code counts as worn, so the worn patterns of the different entry widths need no
                // table here.
                bbt_mark(chip, block, tmp == 0 ? BBT_FACTORY_BAD : BBT_WORN);
                mtd->ecc_counts.bad_blocks++;
            }
        }
        totlen -= len;
        from += len;
    }
    return ret;
}

// Reads the table of chip_nr, or those of all chips when it is -1. The page numbers in td must be
// valid for the chips read. offs grows for skipped chips too, because it is the index of a chip's
// first block in the device-wide RAM table.
int read_abs_bbt(nand_chip* chip, u8* buf, nand_bbt_descr* td, int chip_nr)
{
    if (td->options & BBT_DESC_PERCHIP) {
        int offs = 0;
        for (int i = 0; i < nchips_of(chip, td); i++) {
            if (chip_nr == -1 || chip_nr == i) {
                int res = read_bbt(chip, buf, td->pages[i], blocks_of(chip, td), td, offs);
                if (res)
                    return res;
            }
            offs += blocks_of(chip, td);
        }
        return 0;
    }
    return read_bbt(chip, buf, td->pages[0], blocks_of(chip, td), td, 0);
}

// The factory markers of every block of a chip (or the device, chip -1).
int create_bbt(nand_chip* chip, const nand_bbt_descr* bd, int chip_nr)
{
    mtd_device* mtd = nand_to_mtd(chip);
    pr_info("Scanning device for bad blocks\n");
    int numblocks, startblock;
    if (chip_nr == -1) {
        numblocks = int(mtd->size >> chip->bbt_erase_shift);
        startblock = 0;
    } else {
        int nchips = int(nanddev_ntargets(&chip->base));
        if (chip_nr >= nchips) {
            pr_warn("create_bbt(): chipnr (%d) > available chips (%d)\n", chip_nr + 1, nchips);
            return -EINVAL;
        }
        numblocks = 1 << (chip->chip_shift - chip->bbt_erase_shift);
        startblock = chip_nr * numblocks;
        // From here on numblocks is the end index, not a count: chip 1 with 1024 blocks per chip
        // scans 1024 up to 2048.
        numblocks += startblock;
    }
    u8* buf = chip->data_buf;
    for (int i = startblock; i < numblocks; i++) {
        u64 from = u64(i) << chip->bbt_erase_shift;
        bool bad = false;
        // nand_marker_next_page yields the pages that may carry a marker and a negative value when
        // there are no more. The first page whose marker differs from the pattern settles the
        // block as bad.
        for (int page = nand_marker_next_page(chip, 0); page >= 0 && !bad;
             page = nand_marker_next_page(chip, page + 1)) {
            mtd_oob_ops ops = {};
            ops.oob_len = bd->len;
            ops.oob_buf = buf;
            ops.oob_offset = bd->offs;
            ops.mode = MTD_OPS_PLACE_OOB;
            int ret = mtd_read_oob(mtd, from + u64(page) * mtd->writesize, &ops);
            // ECC errors are let through because the marker bytes are still delivered and are what
            // decides. Other errors end the scan, leaving the entries marked so far in RAM.
            if (ret && !mtd_is_bitflip_or_eccerr(ret))
                return ret;
            bad = memcmp(buf, bd->pattern, bd->len) != 0;
        }
        if (bad) {
            bbt_mark(chip, i, BBT_FACTORY_BAD);
            pr_warn("Bad eraseblock %d at 0x%012llx\n", i, (unsigned long long)from);
            mtd->ecc_counts.bad_blocks++;
        }
    }
    return 0;
}

// Looks for the signature of td in the first page of up to maxblocks candidate blocks per chip,
// and records page and version of the first match. A chip without a match keeps page -1 and
// version 0, which check_create takes as a missing copy.
void search_bbt(nand_chip* chip, u8* buf, nand_bbt_descr* td)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int startblock, dir;
    if (td->options & BBT_DESC_LASTBLOCK) {
        startblock = int(mtd->size >> chip->bbt_erase_shift) - 1;
        dir = -1;
    } else {
        startblock = 0;
        dir = 1;
    }
    int chips = 1;
    int bbtblocks = int(mtd->size >> chip->bbt_erase_shift);
    if (td->options & BBT_DESC_PERCHIP) {
        chips = int(nanddev_ntargets(&chip->base));
        bbtblocks = 1 << (chip->chip_shift - chip->bbt_erase_shift);
        // Reduces the device's last block to the last block of chip 0. With two chips of 1024
        // blocks, 2047 & 1023 is 1023, and the step at the end of the loop moves on to 2047 for
        // chip 1. The mask works because blocks per chip are a power of two.
        startblock &= bbtblocks - 1;
    }
    for (int i = 0; i < chips; i++) {
        td->version[i] = 0;
        td->pages[i] = -1;
        for (u32 block = 0; block < td->maxblocks; block++) {
            int actblock = startblock + dir * int(block);
            u64 offs = u64(actblock) << chip->bbt_erase_shift;
            (void)scan_read(chip, buf, offs, mtd->writesize, td);
            if (pattern_at(buf, (td->options & BBT_DESC_NO_OOB) ? 0 : int(mtd->writesize), td)) {
                td->pages[i] = actblock << (chip->bbt_erase_shift - chip->page_shift);
                if (td->options & BBT_DESC_VERSION)
                    td->version[i] = buf[bbt_get_ver_offs(chip, td)];
                break;
            }
        }
        startblock += 1 << (chip->chip_shift - chip->bbt_erase_shift);
    }
    for (int i = 0; i < chips; i++) {
        if (td->pages[i] == -1)
            pr_warn("Bad block table not found for chip %d\n", i);
        else
            pr_info("Bad block table found at page %d, version 0x%02X\n", td->pages[i], td->version[i]);
    }
}

// Retires a table block after a failed erase or write. The RAM entry makes get_bbt_block skip it,
// and clearing the page forces a new choice instead of reusing the block. A failure to write the
// marker on flash is only logged, as the RAM entry already takes effect.
void mark_bbt_block_bad(nand_chip* chip, nand_bbt_descr* td, int chipnr, int block)
{
    bbt_mark(chip, block, BBT_WORN);
    int res = nand_marker_write(chip, u64(block) << chip->bbt_erase_shift);
    if (res < 0)
        pr_warn("nand_bbt: error %d while marking block %d bad\n", res, block);
    td->pages[chipnr] = -1;
}

// A free block of the table's range: its current one, else the first candidate that is not
// bad and not the other table's.
int get_bbt_block(nand_chip* chip, nand_bbt_descr* td, nand_bbt_descr* md, int chipnr)
{
    if (td->pages[chipnr] != -1)
        return td->pages[chipnr] >> (chip->bbt_erase_shift - chip->page_shift);
    int numblocks = blocks_of(chip, td);
    int startblock, dir;
    if (td->options & BBT_DESC_LASTBLOCK) {
        startblock = numblocks * (chipnr + 1) - 1;
        dir = -1;
    } else {
        startblock = chipnr * numblocks;
        dir = 1;
    }
    for (u32 i = 0; i < td->maxblocks; i++) {
        int block = startblock + dir * int(i);
        u8 status = bbt_get(chip, block);
        // Reserved blocks are accepted: mark_bbt_region reserves the whole candidate range, so
        // refusing them would leave no place for a replacement table.
        if (status == BBT_WORN || status == BBT_FACTORY_BAD)
            continue;
        int page = block << (chip->bbt_erase_shift - chip->page_shift);
        // Main and mirror must not share a block, since writing one erases the block and would
        // destroy the other.
        if (!md || md->pages[chipnr] != page)
            return block;
    }
    return -ENOSPC;
}

// Writes the RAM table to flash in the format of td, for chip chipsel or for all of td's tables
// when it is -1. md is the other copy, whose block must be avoided, and may be null. buf must hold
// an erase block plus the OOB of its pages. The version is written as it stands in td, so the
// caller raises it beforehand.
int write_bbt(nand_chip* chip, u8* buf, nand_bbt_descr* td, nand_bbt_descr* md, int chipsel)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int bits = bits_of(td);
    u8 rcode = u8(td->reserved_block_code);
    int nrchips, chip_nr = 0;
    // With no reserved code the mask becomes ~0xff, which is 0, so reserved blocks are stored as
    // good. mark_bbt_region reserves them again in RAM after the tables have been loaded.
    if (!rcode)
        rcode = 0xff;
    if (td->options & BBT_DESC_PERCHIP) {
        if (chipsel == -1) {
            nrchips = int(nanddev_ntargets(&chip->base));
        } else {
            nrchips = chipsel + 1;
            chip_nr = chipsel;
        }
    } else {
        nrchips = 1;
    }
    u8 msk[4];
    // msk gives, for each RAM value, the bits to clear in an entry that starts as all ones. Worn
    // at 4 bits clears 0x0c and leaves 0x3, which read_bbt takes as worn because it is neither 0
    // nor 0xf.
    switch (bits) {
    case 1:
        msk[BBT_GOOD] = 0;
        msk[BBT_WORN] = 0x01;
        msk[BBT_RESERVED] = u8(~rcode);
        msk[BBT_FACTORY_BAD] = 0x01;
        break;
    case 2:
        msk[BBT_GOOD] = 0;
        msk[BBT_WORN] = 0x01;
        msk[BBT_RESERVED] = u8(~rcode);
        msk[BBT_FACTORY_BAD] = 0x03;
        break;
    case 4:
        msk[BBT_GOOD] = 0;
        msk[BBT_WORN] = 0x0c;
        msk[BBT_RESERVED] = u8(~rcode);
        msk[BBT_FACTORY_BAD] = 0x0f;
        break;
    case 8:
        msk[BBT_GOOD] = 0;
        msk[BBT_WORN] = 0x0f;
        msk[BBT_RESERVED] = u8(~rcode);
        msk[BBT_FACTORY_BAD] = 0xff;
        break;
    default:
        return -EINVAL;
    }
    int numblocks = blocks_of(chip, td);
    for (; chip_nr < nrchips; chip_nr++) {
        int block = get_bbt_block(chip, td, md, chip_nr);
        if (block < 0) {
            pr_err("No space left to write bad block table\n");
            pr_warn("nand_bbt: error while writing bad block table %d\n", block);
            return block;
        }
        int page = block << (chip->bbt_erase_shift - chip->page_shift);
        u64 to = u64(block) << chip->bbt_erase_shift;
        size_t len;
        int ooboffs = 0;
        // The table length rounded up to whole pages.
        len = (size_t(numblocks) * size_t(bits)) >> 3;
        len += size_t(add_marker_len(td));
        // The mask rounds up and needs a power-of-two page size. 1024 blocks at 2 bits with a
        // 5-byte marker are 261 bytes, written as one 2048-byte page.
        len = (len + (mtd->writesize - 1)) & ~size_t(mtd->writesize - 1);
        if (td->options & BBT_DESC_SAVECONTENT) {
            len = size_t(1) << chip->bbt_erase_shift;
            size_t retlen;
            int res = mtd_read(mtd, to, len, &retlen, buf);
            if (res < 0) {
                if (retlen != len) {
                    pr_info("nand_bbt: error reading block for writing the bad block table\n");
                    return res;
                }
                pr_warn("nand_bbt: ECC error while reading block for writing bad block table\n");
            }
            mtd_oob_ops ops = {};
            ops.oob_len = u32((len >> chip->page_shift) * mtd->oobsize);
            ops.oob_buf = &buf[len];
            res = mtd_read_oob(mtd, to + mtd->writesize, &ops);
            if (res < 0 || ops.oob_done != ops.oob_len) {
                pr_warn("nand_bbt: error while writing bad block table %d\n", res);
                return res;
            }
            memset(buf, 0xff, (size_t(numblocks) * size_t(bits)) >> 3);
            ooboffs = int(len);
        } else if (td->options & BBT_DESC_NO_OOB) {
            memset(buf, 0xff, len);
            memcpy(buf, td->pattern, td->len);
        } else {
            // The OOB of all the pages goes after the data, at buf[len], where scan_write_bbt is
            // told to find it. The signature is put in the OOB of the first page, which is the
            // page search_bbt reads.
            memset(buf, 0xff, len + (len >> chip->page_shift) * mtd->oobsize);
            ooboffs = int(len);
            memcpy(&buf[ooboffs + td->offs], td->pattern, td->len);
        }
        if (td->options & BBT_DESC_VERSION)
            buf[ooboffs + int(td->veroffs)] = td->version[chip_nr];
        int offs = add_marker_len(td);
        for (int i = 0; i < numblocks; i++) {
            int bbtoffs = chip_nr * numblocks;
            u8 dat = bbt_get(chip, bbtoffs + i);
            // The shift is the entry's bit position within its byte and the index below is the
            // byte. At 2 bits block 5 has shift 10 & 7 = 2 in byte 1; a factory bad entry there
            // clears 0x0c.
            int sftcnt = (i << (bits == 1 ? 0 : bits == 2 ? 1 : bits == 4 ? 2 : 3)) & 0x07;
            buf[offs + (i >> (bits == 1 ? 3 : bits == 2 ? 2 : bits == 4 ? 1 : 0))] &= u8(~(msk[dat] << sftcnt));
        }
        erase_info einfo = {to, u64(1) << chip->bbt_erase_shift, 0};
        int res = nand_block_erase(chip, &einfo, 1);
        if (res < 0) {
            pr_warn("nand_bbt: error while erasing BBT block %d\n", res);
            mark_bbt_block_bad(chip, td, chip_nr, block);
            // The decrement cancels the loop's increment, so the same chip is tried again with
            // another block. The buffer is rebuilt on the way and so records the block just
            // retired. Each failure uses up a block, so the retries end in -ENOSPC at the latest.
            chip_nr--;
            continue;
        }
        res = scan_write_bbt(chip, to, len, buf, (td->options & BBT_DESC_NO_OOB) ? nullptr : &buf[len]);
        if (res < 0) {
            pr_warn("nand_bbt: error while writing BBT block %d\n", res);
            mark_bbt_block_bad(chip, td, chip_nr, block);
            chip_nr--;
            continue;
        }
        pr_info("Bad block table written to 0x%012llx, version 0x%02X\n", (unsigned long long)to,
                td->version[chip_nr]);
        // The page is recorded after a successful write, so td does not point to a block whose
        // contents were not completed.
        td->pages[chip_nr] = page;
    }
    return 0;
}

// Settles, for each table, which flash copy to trust, loads it into RAM or scans for factory
// markers when there is none, and then writes the copies that are missing or out of date. The
// pages and versions in td and md must have been filled in before.
int check_create(nand_chip* chip, u8* buf, nand_bbt_descr* bd)
{
    nand_bbt_descr* td = chip->bbt_td;
    nand_bbt_descr* md = chip->bbt_md;
    int chips = nchips_of(chip, td);
    for (int i = 0; i < chips; i++) {
        bool writeops = false;
        nand_bbt_descr* rd = nullptr;
        nand_bbt_descr* rd2 = nullptr;
        int res = 0;
        int res2 = 0;
    again:
        rd = rd2 = nullptr;
        writeops = false;
        // Per chip or per device, with or without a mirror: which copy to read, which to write.
        if (md) {
            if (td->pages[i] == -1 && md->pages[i] == -1) {
                goto create;
            } else if (td->pages[i] == -1) {
                rd = md;
                writeops = true;
            } else if (md->pages[i] == -1) {
                rd = td;
                writeops = true;
            } else if (td->version[i] == md->version[i]) {
                rd = td;
                // Without versions neither copy can be called newer, so both are read. Marks are
                // ORed into RAM, and the result is the union of the bad blocks of both.
                if (!(td->options & BBT_DESC_VERSION))
                    rd2 = md;
            } else if (s8(td->version[i] - md->version[i]) > 0) {
                // The signed difference survives the wrap: 0x02 against 0xff gives 3, so td is the
                // newer copy and the mirror gets rewritten.
                rd = td;
                writeops = true;
            } else {
                rd = md;
                writeops = true;
            }
        } else {
            if (td->pages[i] == -1)
                goto create;
            rd = td;
        }
        goto read;
    create:
        // If tables may not be created, this range is left as it is in RAM and the loop goes on to
        // the next chip without an error.
        if (!(td->options & BBT_DESC_CREATE))
            continue;
        if (!(chip->bbt_options & BBT_DESC_CREATE_EMPTY)) {
            res = create_bbt(chip, bd, chips == 1 ? -1 : i);
            if (res)
                return res;
        }
        td->version[i] = 1;
        if (md)
            md->version[i] = 1;
        writeops = true;
        // With no copy read, neither td nor md is excluded below, so a new table goes to both if
        // they are writable.
        rd = nullptr;
    read:
        if (rd) {
            res = read_abs_bbt(chip, buf, rd, chips == 1 ? -1 : i);
            if (mtd_is_eccerr(res)) {
                // Forgetting the unreadable copy makes the next pass choose the other one, or
                // create a table when that is gone too. A pass that jumps back drops one copy, so
                // this cannot loop forever.
                rd->pages[i] = -1;
                rd->version[i] = 0;
                goto again;
            }
        }
        if (rd2) {
            res2 = read_abs_bbt(chip, buf, rd2, chips == 1 ? -1 : i);
            if (mtd_is_eccerr(res2)) {
                rd2->pages[i] = -1;
                rd2->version[i] = 0;
                goto again;
            }
        }
        if (mtd_is_bitflip(res) || mtd_is_bitflip(res2))
            writeops = true;
        if (md) {
            td->version[i] = max(td->version[i], md->version[i]);
            md->version[i] = td->version[i];
        }
        if (writeops) {
            // Write the copy that was not read (both after a creation or a corrected read).
            if (rd != td && (td->options & BBT_DESC_WRITE)) {
                res = write_bbt(chip, buf, td, md, chips == 1 ? -1 : i);
                if (res < 0)
                    return res;
            }
            if (md && rd != md && (md->options & BBT_DESC_WRITE)) {
                res = write_bbt(chip, buf, md, td, chips == 1 ? -1 : i);
                if (res < 0)
                    return res;
            }
            if (rd && (mtd_is_bitflip(res) || mtd_is_bitflip(res2))) {
                res = write_bbt(chip, buf, rd, rd == td ? md : td, chips == 1 ? -1 : i);
                if (res < 0)
                    return res;
            }
        }
    }
    return 0;
}

// Writes the tables covering offs back to flash after a change in RAM. It needs a RAM table and a
// main descriptor, gives -EINVAL otherwise, and may sleep in the allocation.
int update_bbt(nand_chip* chip, u64 offs)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_bbt_descr* td = chip->bbt_td;
    nand_bbt_descr* md = chip->bbt_md;
    if (!chip->bbt || !td)
        return -EINVAL;
    // write_bbt builds data and OOB in one buffer, so room for a full erase block and the OOB of
    // its pages is needed.
    size_t len = (size_t(1) << chip->bbt_erase_shift) + (mtd->erasesize >> chip->page_shift) * mtd->oobsize;
    u8* buf = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int chip_nr, chipsel;
    if (td->options & BBT_DESC_PERCHIP) {
        chip_nr = int(offs >> chip->chip_shift);
        chipsel = chip_nr;
    } else {
        chip_nr = 0;
        chipsel = -1;
    }
    // Both versions rise before either copy is written. If the update stops between the two
    // writes, the main copy on flash is newer than the mirror, and check_create at the next start
    // reads the main one and renews the mirror.
    td->version[chip_nr]++;
    if (md)
        md->version[chip_nr]++;
    int res = 0;
    if (td->options & BBT_DESC_WRITE) {
        res = write_bbt(chip, buf, td, md, chipsel);
        if (res < 0)
            goto out;
    }
    if (md && (md->options & BBT_DESC_WRITE))
        res = write_bbt(chip, buf, md, td, chipsel);
out:
    kfree(buf);
    return res;
}

// Reserves the table blocks in RAM so that nand_bbt_lookup hides them from ordinary users. It runs
// after check_create because for fixed or read-only tables it needs the page that was found.
void mark_bbt_region(nand_chip* chip, nand_bbt_descr* td)
{
    int nrblocks, chips;
    if (td->options & BBT_DESC_PERCHIP) {
        chips = int(nanddev_ntargets(&chip->base));
        nrblocks = 1 << (chip->chip_shift - chip->bbt_erase_shift);
    } else {
        chips = 1;
        nrblocks = int(nand_to_mtd(chip)->size >> chip->bbt_erase_shift);
    }
    for (int i = 0; i < chips; i++) {
        // A table at a fixed page or one that is not rewritten stays where it is, so its single
        // block is reserved and not the whole candidate range.
        if ((td->options & BBT_DESC_ABSPAGE) || !(td->options & BBT_DESC_WRITE)) {
            if (td->pages[i] == -1)
                continue;
            int block = td->pages[i] >> (chip->bbt_erase_shift - chip->page_shift);
            u8 oldval = bbt_get(chip, block);
            bbt_mark(chip, block, BBT_RESERVED);
            if (oldval != BBT_RESERVED && td->reserved_block_code)
                (void)update_bbt(chip, u64(block) << chip->bbt_erase_shift);
            continue;
        }
        bool update = false;
        // The range must cover the candidates of get_bbt_block. With 1024 blocks per chip and
        // maxblocks 4, chip 0 gets 1020 to 1023, walked upwards here and downwards there.
        int block = (td->options & BBT_DESC_LASTBLOCK) ? (i + 1) * nrblocks - int(td->maxblocks) : i * nrblocks;
        for (u32 j = 0; j < td->maxblocks; j++) {
            u8 oldval = bbt_get(chip, block);
            bbt_mark(chip, block, BBT_RESERVED);
            if (oldval != BBT_RESERVED)
                update = true;
            block++;
        }
        // Newly reserved blocks need a flash update only if the format has a code for them. block
        // has moved past the range by now, so block - 1 is used to name a block of the right chip.
        if (update && td->reserved_block_code)
            (void)update_bbt(chip, u64(block - 1) << chip->bbt_erase_shift);
    }
}

// Stops the kernel on a descriptor whose options contradict each other or the chip's. A null
// descriptor is accepted, since the mirror is optional.
void verify_bbt_descr(nand_chip* chip, const nand_bbt_descr* bd)
{
    if (!bd)
        return;
    mtd_device* mtd = nand_to_mtd(chip);
    BUG_ON((chip->bbt_options & BBT_DESC_NO_OOB) && !(chip->bbt_options & BBT_DESC_USE_FLASH));
    int bits = bits_of(bd);
    BUG_ON(!bits);
    if (bd->options & BBT_DESC_NO_OOB) {
        BUG_ON(!(chip->bbt_options & BBT_DESC_USE_FLASH));
        BUG_ON(!(chip->bbt_options & BBT_DESC_NO_OOB));
        BUG_ON(bd->offs);
        if (bd->options & BBT_DESC_VERSION)
            BUG_ON(bd->veroffs != bd->len);
        BUG_ON(bd->options & BBT_DESC_SAVECONTENT);
    }
    // A table has to fit in one erase block together with its in-data marker, because write_bbt
    // erases and fills a single block per table.
    u32 table_size = (u32(blocks_of(chip, bd)) * u32(bits)) >> 3;
    table_size += u32(add_marker_len(bd));
    BUG_ON(table_size > mtd->erasesize);
}

}  // namespace

// Builds the RAM table at chip setup. Without flash tables it just scans the factory markers;
// otherwise it locates the flash copies, reconciles them and reserves their blocks. On failure
// after the allocation the RAM table is freed and chip->bbt is null again.
int nand_create_bbt(nand_chip* chip)
{
    mtd_device* mtd = nand_to_mtd(chip);
    if (chip->bbt_options & BBT_DESC_USE_FLASH) {
        if (!chip->bbt_td) {
            if (chip->bbt_options & BBT_DESC_NO_OOB) {
                chip->bbt_td = &main_no_oob_descr;
                chip->bbt_md = &mirror_no_oob_descr;
            } else {
                chip->bbt_td = &main_descr;
                chip->bbt_md = &mirror_descr;
            }
        }
    } else {
        chip->bbt_td = nullptr;
        chip->bbt_md = nullptr;
    }
    if (!chip->badblock_pattern) {
        auto* bd = static_cast<nand_bbt_descr*>(kzalloc(sizeof(nand_bbt_descr), GFP_KERNEL));
        if (!bd)
            return -ENOMEM;
        // Factory markers are read from the OOB even when the tables themselves keep out of it, so
        // the no-OOB option is dropped here.
        bd->options = (chip->bbt_options & ~BBT_DESC_NO_OOB) | BBT_DESC_DYNAMIC;
        bd->offs = chip->badblockpos;
        // On a 16-bit bus the marker is a full word, and both of its bytes are compared with 0xff.
        bd->len = (chip->options & NAND_OPT_BUS16) ? 2 : 1;
        bd->pattern = scan_ff_pattern;
        chip->badblock_pattern = bd;
    }
    // Two bits a block makes four blocks a byte, hence the extra shift by 2: 4096 blocks need 1024
    // bytes. Fewer than four blocks would give 0, so at least one byte is allocated. Zeroed memory
    // means that all blocks start as good.
    size_t len = size_t(mtd->size >> (chip->bbt_erase_shift + 2));
    chip->bbt = static_cast<u8*>(kzalloc(len ? len : 1, GFP_KERNEL));
    if (!chip->bbt)
        return -ENOMEM;
    nand_bbt_descr* td = chip->bbt_td;
    nand_bbt_descr* md = chip->bbt_md;
    if (!td) {
        chip->pagecache_page = -1;
        int res = create_bbt(chip, chip->badblock_pattern, -1);
        if (res) {
            pr_err("nand_bbt: can't scan flash and build the RAM-based BBT\n");
            kfree(chip->bbt);
            chip->bbt = nullptr;
        }
        return res;
    }
    verify_bbt_descr(chip, td);
    verify_bbt_descr(chip, md);
    len = (size_t(1) << chip->bbt_erase_shift) + (mtd->erasesize >> chip->page_shift) * mtd->oobsize;
    u8* buf = static_cast<u8*>(kvmalloc(len, GFP_KERNEL));
    if (!buf) {
        kfree(chip->bbt);
        chip->bbt = nullptr;
        return -ENOMEM;
    }
    // Tables at fixed pages have their page numbers preset in the descriptor, so there is no
    // search and just the version is fetched for check_create to compare.
    if (td->options & BBT_DESC_ABSPAGE) {
        for (nand_bbt_descr* d : {td, md}) {
            if (!d || !(d->options & BBT_DESC_VERSION))
                continue;
            (void)scan_read(chip, buf, u64(d->pages[0]) << chip->page_shift, mtd->writesize, d);
            d->version[0] = buf[bbt_get_ver_offs(chip, d)];
            pr_info("Bad block table at page %d, version 0x%02X\n", d->pages[0], d->version[0]);
        }
    } else {
        search_bbt(chip, buf, td);
        if (md)
            search_bbt(chip, buf, md);
    }
    int res = check_create(chip, buf, chip->badblock_pattern);
    if (res) {
        kvfree(buf);
        kfree(chip->bbt);
        chip->bbt = nullptr;
        return res;
    }
    mark_bbt_region(chip, td);
    if (md)
        mark_bbt_region(chip, md);
    kvfree(buf);
    return 0;
}

// This is true for an entry of exactly 2. A table block that has since been marked worn reads 3
// and is reported as not reserved.
int nand_bbt_is_reserved(nand_chip* chip, u64 offs)
{
    int block = int(offs >> chip->bbt_erase_shift);
    return bbt_get(chip, block) == BBT_RESERVED;
}

// Returns 1 if the block must not be used. Reserved blocks count as bad unless allowbbt is set,
// which lets the table code reach its own blocks; worn and factory bad ones are refused either
// way.
int nand_bbt_lookup(nand_chip* chip, u64 offs, int allowbbt)
{
    int block = int(offs >> chip->bbt_erase_shift);
    switch (bbt_get(chip, block)) {
    case BBT_GOOD:
        return 0;
    case BBT_RESERVED:
        return allowbbt ? 0 : 1;
    default:
        return 1;
    }
}

// Marks RAM first, because update_bbt writes out what RAM holds. If the flash update fails, the
// error is returned but the block stays marked in RAM.
int nand_bbt_mark_worn(nand_chip* chip, u64 offs)
{
    int block = int(offs >> chip->bbt_erase_shift);
    bbt_mark(chip, block, BBT_WORN);
    if (chip->bbt_options & BBT_DESC_USE_FLASH)
        return update_bbt(chip, offs);
    return 0;
}

}  // namespace varnu

// NAND page reads and writes: the MTD OOB slots of a raw chip, the loops over pages and chips,
// the one-page cache behind partial reads, read retry, bit-flip accounting, and the page
// accessors that the ECC control points at.
//
// Whole aligned pages go straight between the flash and the caller's buffer; partial pages go
// through data_buf, whose page stays cached until a write, a failed read or an OOB read.
#include <varnu/mtd/rawnand.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/vmalloc.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// MTD_OPS_AUTO_OOB counts just the free bytes of the layout, while the other modes count the whole
// spare area, ECC bytes included.
u32 oob_limit(mtd_device* mtd, const mtd_oob_ops* ops)
{
    return ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
}

// Copies OOB bytes out of oob_poi for the caller; returns the advanced caller pointer.
u8* fill_oob_out(nand_chip* chip, u8* oob, size_t len, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_RAW:
        memcpy(oob, chip->oob_poi + ops->oob_offset, len);
        return oob + len;
    case MTD_OPS_AUTO_OOB: {
        // Here oob_offset counts within the free bytes alone; the layout maps them to their places
        // in oob_poi.
        int ret = mtd_ooblayout_get_databytes(mtd, oob, chip->oob_poi, int(ops->oob_offset), int(len));
        BUG_ON(ret);
        return oob + len;
    }
    default:
        // The entry points refuse other modes with -ENOTSUPP before any copy, so reaching this is
        // a programming error.
        BUG();
    }
}

// Places caller OOB bytes into oob_poi (filled with 0xff first); returns the advanced pointer.
const u8* fill_oob_in(nand_chip* chip, const u8* oob, size_t len, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // Programming can only clear bits, so 0xff leaves the bytes the caller did not supply as they
    // are on the flash. It also removes what an earlier read left in oob_poi.
    memset(chip->oob_poi, 0xff, mtd->oobsize);
    switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_RAW:
        memcpy(chip->oob_poi + ops->oob_offset, oob, len);
        return oob + len;
    case MTD_OPS_AUTO_OOB: {
        int ret = mtd_ooblayout_set_databytes(mtd, oob, chip->oob_poi, int(ops->oob_offset), int(len));
        BUG_ON(ret);
        return oob + len;
    }
    default:
        BUG();
    }
}

// Whether the caller's buffer can be handed to the controller as it is.
bool needs_bounce(nand_chip* chip, const void* buf)
{
    // True sends the data through data_buf. With buf_align 64, a buffer at 0x1004 leaves a
    // remainder of 4 and is bounced, while one at 0x1040 is not, unless it is a vmalloc address.
    if (!(chip->options & NAND_OPT_BOUNCE_BUFFER))
        return false;
    // Only the low-memory linear map is directly addressable for the controller.
    return is_vmalloc_addr(buf) || (reinterpret_cast<uintptr_t>(buf) % chip->buf_align);
}

int setup_read_retry(nand_chip* chip, int retry_mode)
{
    // Valid modes run from 0 to read_retries - 1. Mode 0 is the one do_read_ops goes back to after
    // a retried page.
    if (retry_mode >= chip->read_retries)
        return -EINVAL;
    if (!chip->setup_read_retry)
        return -EOPNOTSUPP;
    return chip->setup_read_retry(chip, retry_mode);
}

// Returns the highest bit-flip count of any page read, not the sum. A negative accessor result
// stops the loop at once, but an uncorrectable page does not: the remaining pages are still read
// and -EBADMSG is returned at the end.
int do_read_ops(nand_chip* chip, u64 from, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u32 ps = mtd->writesize;
    int chipnr = int(from >> chip->chip_shift);
    int realpage = int(from >> chip->page_shift);
    int page = realpage & chip->pagemask;
    u32 col = u32(from & (ps - 1));
    u32 readlen = ops->data_len;
    u32 oobreadlen = oob_limit(mtd, ops);
    u32 max_oobsize = oobreadlen;
    u8* buf = ops->data_buf;
    u8* oob = ops->oob_buf;
    bool oob_required = oob != nullptr;
    int ret = 0;
    unsigned max_bitflips = 0;
    int retry_mode = 0;
    bool ecc_fail = false;

    nand_select_target(chip, u32(chipnr));
    while (true) {
        // The ECC page accessors report an uncorrectable step by raising this counter, not by a
        // negative result, so comparing against the snapshot is how a failed page is noticed.
        u32 ecc_failures = mtd->ecc_counts.ecc_failures;
        // With 2048-byte pages, 3000 bytes from offset 3000 start at column 952. The first round
        // takes 1096 bytes and the second the remaining 1904 from column 0; both are partial and
        // go through data_buf.
        u32 bytes = min(ps - col, readlen);
        bool aligned = bytes == ps;
        bool use_bounce = !aligned || needs_bounce(chip, buf);

        // A request with OOB goes to the flash even for the cached page, because the cache vouches
        // for data_buf alone and oob_poi may belong to another page.
        if (realpage != chip->pagecache_page || oob) {
            u8* bufpoi = use_bounce ? chip->data_buf : buf;
        read_retry:
            // A subpage read fetches just the ECC steps around the wanted bytes. It is not used
            // when OOB is wanted too, since it may load only a part of oob_poi.
            if (ops->mode == MTD_OPS_RAW)
                ret = chip->ecc.read_page_raw(chip, bufpoi, oob_required, page);
            else if (!aligned && (chip->options & NAND_OPT_SUBPAGE_READ) && !oob)
                ret = chip->ecc.read_subpage(chip, col, bytes, bufpoi, page);
            else
                ret = chip->ecc.read_page(chip, bufpoi, oob_required, page);
            if (ret < 0) {
                // The failed read may have overwritten part of data_buf, so it can no longer stand
                // for the page it held.
                if (use_bounce)
                    chip->pagecache_page = -1;
                break;
            }
            if (use_bounce) {
                // Only a complete, corrected page may be cached: a subpage read fills just part of
                // data_buf, and a raw read skips correction. This runs again on a retry, so a page
                // that fails in mode 0 and reads clean in mode 1 still ends up cached.
                if (!(chip->options & NAND_OPT_SUBPAGE_READ) && !oob &&
                    mtd->ecc_counts.ecc_failures == ecc_failures && ops->mode != MTD_OPS_RAW) {
                    chip->pagecache_page = realpage;
                    chip->pagecache_bitflips = u32(ret);
                } else {
                    chip->pagecache_page = -1;
                }
                memcpy(buf, chip->data_buf + col, bytes);
            }
            if (oob) {
                u32 toread = min(oobreadlen, max_oobsize);
                if (toread) {
                    oob = fill_oob_out(chip, oob, toread, ops);
                    oobreadlen -= toread;
                }
            }
            if (chip->options & NAND_OPT_NEED_READRDY)
                nand_wait_read_ready(chip);
            if (mtd->ecc_counts.ecc_failures != ecc_failures) {
                // With read_retries at 4, a failing page is read in mode 0 and then in modes 1, 2
                // and 3 before it counts as failed.
                if (retry_mode + 1 < chip->read_retries) {
                    retry_mode++;
                    ret = setup_read_retry(chip, retry_mode);
                    if (ret < 0)
                        break;
                    // A page that reads clean in a later mode adds no failure.
                    mtd->ecc_counts.ecc_failures = ecc_failures;
                    goto read_retry;
                }
                ecc_fail = true;
            }
            // The data pointer moves on only when the retries are over, so a later attempt
            // overwrites the bytes of an earlier one.
            buf += bytes;
            max_bitflips = max(max_bitflips, unsigned(ret));
        } else {
            memcpy(buf, chip->data_buf + col, bytes);
            buf += bytes;
            // The count stored with the page is reported again, so a cached read shows the same
            // wear as the read that filled the cache.
            max_bitflips = max(max_bitflips, chip->pagecache_bitflips);
        }
        readlen -= bytes;
        // The chip goes back to mode 0 before the next page, so a page never starts in the mode
        // that an earlier one needed.
        if (retry_mode) {
            ret = setup_read_retry(chip, 0);
            if (ret < 0)
                break;
            retry_mode = 0;
        }
        // Leaving before the advance keeps a read that ends on the last page of a chip from
        // selecting the next chip.
        if (!readlen)
            break;
        col = 0;
        realpage++;
        page = realpage & chip->pagemask;
        if (!page) {
            chipnr++;
            nand_deselect_target(chip);
            nand_select_target(chip, u32(chipnr));
        }
    }
    nand_deselect_target(chip);
    // A page whose accessor returned an error was not subtracted from readlen, so data_done covers
    // just the pages before it.
    ops->data_done = ops->data_len - readlen;
    if (oob)
        ops->oob_done = ops->oob_len - oobreadlen;
    if (ret < 0)
        return ret;
    if (ecc_fail)
        return -EBADMSG;
    return int(max_bitflips);
}

// Reads OOB alone, page after page, until oob_len is used up. With 64 bytes per page and oob_len
// 100, the first page gives 64 and the second 36. There is no read retry here, and data_buf and
// its cached page are not touched by the loop itself.
int do_read_oob(nand_chip* chip, u64 from, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u32 ecc_failures = mtd->ecc_counts.ecc_failures;
    u32 len = oob_limit(mtd, ops);
    int readlen = int(ops->oob_len);
    u8* buf = ops->oob_buf;
    int chipnr = int(from >> chip->chip_shift);
    int realpage = int(from >> chip->page_shift);
    int page = realpage & chip->pagemask;
    int ret = 0;
    unsigned max_bitflips = 0;
    nand_select_target(chip, u32(chipnr));
    while (true) {
        if (ops->mode == MTD_OPS_RAW)
            ret = chip->ecc.read_oob_raw(chip, page);
        else
            ret = chip->ecc.read_oob(chip, page);
        if (ret < 0)
            break;
        u32 n = min(len, u32(readlen));
        buf = fill_oob_out(chip, buf, n, ops);
        if (chip->options & NAND_OPT_NEED_READRDY)
            nand_wait_read_ready(chip);
        max_bitflips = max(max_bitflips, unsigned(ret));
        readlen -= int(n);
        if (!readlen)
            break;
        realpage++;
        page = realpage & chip->pagemask;
        if (!page) {
            chipnr++;
            nand_deselect_target(chip);
            nand_select_target(chip, u32(chipnr));
        }
    }
    nand_deselect_target(chip);
    ops->oob_done = ops->oob_len - u32(readlen);
    if (ret < 0)
        return ret;
    // The check spans all pages of the request: the bytes have been copied out by then, and
    // -EBADMSG tells the caller that some of them may be wrong.
    if (mtd->ecc_counts.ecc_failures != ecc_failures)
        return -EBADMSG;
    return int(max_bitflips);
}

// Stops at the first page that fails, with data_done counting the bytes of the pages before it. It
// takes no lock itself, which lets nand_panic_write use it too.
int do_write_ops(nand_chip* chip, u64 to, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u32 ps = mtd->writesize;
    u32 writelen = ops->data_len;
    u32 oobwritelen = ops->oob_len;
    u32 oobmaxlen = oob_limit(mtd, ops);
    const u8* oob = ops->oob_buf;
    const u8* buf = ops->data_buf;
    bool oob_required = oob != nullptr;
    ops->data_done = 0;
    // These early returns come before the target is selected, so they need no deselect; later
    // exits go through out.
    if (!writelen)
        return 0;
    // Writes may start and end on a subpage. With subpagesize 512, offset 1536 and length 512
    // pass, while offset 1000 is refused.
    if ((to % u32(chip->subpagesize)) || (ops->data_len % u32(chip->subpagesize))) {
        pr_notice("nand: %s: attempt to write non page aligned data\n", "nand_do_write_ops");
        return -EINVAL;
    }
    u32 column = u32(to & (ps - 1));
    int chipnr = int(to >> chip->chip_shift);
    nand_select_target(chip, u32(chipnr));
    int ret;
    if (nand_check_write_protect(chip)) {
        ret = -EIO;
        goto out;
    }
    {
        int realpage = int(to >> chip->page_shift);
        int page = realpage & chip->pagemask;
        // With nothing cached, -1 turns into a huge offset and the second comparison fails. A
        // write that starts inside the cached page is missed by the first one: with page 1 cached
        // at 2048, a write at 2560 does not match. Its column of 512 makes it a partial write,
        // though, and the bounce path below drops the cache.
        if (to <= (u64(chip->pagecache_page) << chip->page_shift) &&
            (u64(chip->pagecache_page) << chip->page_shift) < to + ops->data_len)
            chip->pagecache_page = -1;
        // fill_oob_in applies the same offset on every page, so an offset is accepted only when
        // the OOB data fits in one page.
        if (oob && ops->oob_offset && ops->oob_offset + ops->oob_len > oobmaxlen) {
            ret = -EINVAL;
            goto out;
        }
        while (true) {
            u32 bytes = ps;
            bool part_pagewr = column || writelen < ps;
            const u8* wbuf = buf;
            bool use_bounce = part_pagewr || needs_bounce(chip, buf);
            if (use_bounce) {
                if (part_pagewr)
                    bytes = min(bytes - column, writelen);
                // data_buf is about to be overwritten, so whichever page it held is no longer
                // cached.
                chip->pagecache_page = -1;
                // The 0xff padding leaves the cells outside the written range unprogrammed.
                // nand_write_subpage_hwecc depends on it, because it sends the whole page.
                memset(chip->data_buf, 0xff, ps);
                memcpy(chip->data_buf + column, buf, bytes);
                wbuf = chip->data_buf;
            }
            if (oob_required) {
                u32 n = min(oobwritelen, oobmaxlen);
                oob = fill_oob_in(chip, oob, n, ops);
                oobwritelen -= n;
            } else {
                // Accessors such as nand_write_page_hwecc send oob_poi even when no OOB was passed
                // in, so leftovers of an earlier read would be programmed into this page.
                memset(chip->oob_poi, 0xff, mtd->oobsize);
            }
            // A partial write without a usable write_subpage goes out as a full page, with the
            // padding included in the ECC calculation.
            if (ops->mode == MTD_OPS_RAW)
                ret = chip->ecc.write_page_raw(chip, wbuf, oob_required, page);
            else if (!(chip->options & NAND_OPT_NO_SUBPAGE_WRITE) && chip->ecc.write_subpage &&
                     (column || bytes < ps))
                ret = chip->ecc.write_subpage(chip, column, bytes, wbuf, oob_required, page);
            else
                ret = chip->ecc.write_page(chip, wbuf, oob_required, page);
            if (ret)
                break;
            writelen -= bytes;
            if (!writelen)
                break;
            column = 0;
            buf += bytes;
            realpage++;
            page = realpage & chip->pagemask;
            // The masked page number wraps to 0 at a chip boundary. With a pagemask of 0xffff,
            // page 0x10000 is page 0 of the second chip.
            if (!page) {
                chipnr++;
                nand_deselect_target(chip);
                nand_select_target(chip, u32(chipnr));
            }
        }
    }
    ops->data_done = ops->data_len - writelen;
    if (oob)
        ops->oob_done = ops->oob_len;
out:
    nand_deselect_target(chip);
    return ret;
}

// Gathers the stored ECC bytes of the page out of oob_poi into code_buf.
int gather_ecc(nand_chip* chip)
{
    return mtd_ooblayout_get_eccbytes(nand_to_mtd(chip), chip->ecc.code_buf, chip->oob_poi, 0, chip->ecc.total);
}

// One step's correction result folded into the counts and the page's maximum.
void count_step(nand_chip* chip, int stat, unsigned* max_bitflips)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // The failure is only counted, not returned, so the caller goes on to correct the other steps.
    // Steps with 1, 3 and 2 flips add 6 to corrected_bits and give a maximum of 3.
    if (stat < 0) {
        mtd->ecc_counts.ecc_failures++;
    } else {
        mtd->ecc_counts.corrected_bits += u32(stat);
        *max_bitflips = max(*max_bitflips, unsigned(stat));
    }
}

}  // namespace

// A null data_buf marks an OOB-only request. A positive result is not an error but the highest
// bit-flip count, and data_done is valid even when the result is negative.
int nand_read_oob_entry(mtd_device* mtd, u64 from, mtd_oob_ops* ops)
{
    nand_chip* chip = mtd_to_nand(mtd);
    ops->data_done = 0;
    if (ops->mode != MTD_OPS_PLACE_OOB && ops->mode != MTD_OPS_AUTO_OOB && ops->mode != MTD_OPS_RAW)
        return -ENOTSUPP;
    int ret = nand_lock_device(chip);
    if (ret)
        return ret;
    ret = ops->data_buf ? do_read_ops(chip, from, ops) : do_read_oob(chip, from, ops);
    nand_unlock_device(chip);
    return ret;
}

// An unknown mode is found with the lock already held, so that case must fall through to the
// unlock and not return directly.
int nand_write_oob_entry(mtd_device* mtd, u64 to, mtd_oob_ops* ops)
{
    nand_chip* chip = mtd_to_nand(mtd);
    ops->data_done = 0;
    int ret = nand_lock_device(chip);
    if (ret)
        return ret;
    switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_AUTO_OOB:
    case MTD_OPS_RAW:
        ret = ops->data_buf ? do_write_ops(chip, to, ops) : nand_do_write_oob(chip, to, ops);
        break;
    default:
        ret = -ENOTSUPP;
    }
    nand_unlock_device(chip);
    return ret;
}

// Writes the OOB of a single page. The caller must hold the device lock but need not select the
// target. The only accepted modes are the three that fill_oob_in knows.
int nand_do_write_oob(nand_chip* chip, u64 to, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // Checked before the reset, so a request that does not fit leaves the chip untouched.
    if (ops->oob_offset + ops->oob_len > oob_limit(mtd, ops))
        return -EINVAL;
    int chipnr = int(to >> chip->chip_shift);
    int ret = nand_reset(chip, chipnr);
    if (ret)
        return ret;
    nand_select_target(chip, u32(chipnr));
    int page = int(to >> chip->page_shift);
    // Write protection gives -EROFS here, while do_write_ops and nand_block_erase report it as
    // -EIO.
    if (nand_check_write_protect(chip)) {
        nand_deselect_target(chip);
        return -EROFS;
    }
    if (page == chip->pagecache_page)
        chip->pagecache_page = -1;
    (void)fill_oob_in(chip, ops->oob_buf, ops->oob_len, ops);
    if (ops->mode == MTD_OPS_RAW)
        ret = chip->ecc.write_oob_raw(chip, page & chip->pagemask);
    else
        ret = chip->ecc.write_oob(chip, page & chip->pagemask);
    nand_deselect_target(chip);
    if (ret)
        return ret;
    ops->oob_done = ops->oob_len;
    return 0;
}

// Takes no lock, unlike nand_write_oob_entry: after a panic the holder may never run again to
// release it. The chip may have been interrupted in the middle of an operation, hence the wait
// before writing. retlen is set on failure too, and is 0 when the write was refused.
int nand_panic_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    nand_chip* chip = mtd_to_nand(mtd);
    int chipnr = int(to >> chip->chip_shift);
    nand_select_target(chip, u32(chipnr));
    nand_panic_wait(chip, 400);
    mtd_oob_ops ops = {};
    ops.data_len = u32(len);
    ops.data_buf = const_cast<u8*>(buf);
    ops.mode = MTD_OPS_PLACE_OOB;
    int ret = do_write_ops(chip, to, &ops);
    *retlen = ops.data_done;
    return ret;
}

// Returns 0 and never a bit-flip count, because nothing is checked. The OOB transfer needs no new
// address: it follows the data in the same page read.
int nand_read_page_raw(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int ret = nand_read_page_op(chip, u32(page), 0, buf, mtd->writesize);
    if (ret)
        return ret;
    if (oob_required)
        return nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false);
    return 0;
}

// Without oob_required the spare area is not sent. Callers that put ECC codes into oob_poi
// therefore have to pass 1, as nand_write_page_swecc does.
int nand_write_page_raw(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int ret = nand_prog_page_begin_op(chip, u32(page), 0, buf, mtd->writesize);
    if (ret)
        return ret;
    if (oob_required) {
        ret = nand_write_data_op(chip, chip->oob_poi, mtd->oobsize, false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

// The negative result makes do_read_ops stop at its first page and pass -ENOTSUPP on to the
// caller.
int nand_read_page_raw_notsupp(nand_chip*, u8*, int, int) { return -ENOTSUPP; }
int nand_write_page_raw_notsupp(nand_chip*, const u8*, int, int) { return -ENOTSUPP; }

// Splits a page in which each data step is followed by its pads and ECC bytes: the data goes to
// buf, the rest to oob_poi. The two are interleaved, so the OOB part is read whatever oob_required
// says.
int nand_read_page_raw_syndrome(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    int ret = nand_read_page_op(chip, u32(page), 0, nullptr, 0);
    if (ret)
        return ret;
    u8* oob = chip->oob_poi;
    for (int steps = ecc->steps; steps > 0; steps--) {
        ret = nand_read_data_op(chip, buf, u32(ecc->size), false);
        if (ret)
            return ret;
        buf += ecc->size;
        int chunk = ecc->prepad + ecc->bytes + ecc->postpad;
        if (chunk) {
            ret = nand_read_data_op(chip, oob, u32(chunk), false);
            if (ret)
                return ret;
            oob += chunk;
        }
    }
    // Whatever the steps did not use up follows the last one. With four chunks of 10 bytes and an
    // oobsize of 64, 24 bytes are left.
    int size = int(mtd->oobsize) - int(oob - chip->oob_poi);
    if (size)
        return nand_read_data_op(chip, oob, u32(size), false);
    return 0;
}

// Sends data and OOB in the order in which nand_read_page_raw_syndrome takes them apart. oob_poi
// must be filled beforehand, since it is sent whatever oob_required says.
int nand_write_page_raw_syndrome(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    int ret = nand_prog_page_begin_op(chip, u32(page), 0, nullptr, 0);
    if (ret)
        return ret;
    u8* oob = chip->oob_poi;
    for (int steps = ecc->steps; steps > 0; steps--) {
        ret = nand_write_data_op(chip, buf, u32(ecc->size), false);
        if (ret)
            return ret;
        buf += ecc->size;
        int chunk = ecc->prepad + ecc->bytes + ecc->postpad;
        if (chunk) {
            ret = nand_write_data_op(chip, oob, u32(chunk), false);
            if (ret)
                return ret;
            oob += chunk;
        }
    }
    int size = int(mtd->oobsize) - int(oob - chip->oob_poi);
    if (size) {
        ret = nand_write_data_op(chip, oob, u32(size), false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

// Reads everything first and corrects afterwards. The raw read is asked for OOB regardless of
// oob_required, since the stored codes are in it.
int nand_read_page_swecc(nand_chip* chip, u8* buf, int oob_required, int page)
{
    nand_ecc_ctrl* ecc = &chip->ecc;
    int ret = ecc->read_page_raw(chip, buf, 1, page);
    if (ret)
        return ret;
    u8* p = buf;
    for (int i = 0; i < ecc->steps; i++, p += ecc->size)
        ecc->calculate(chip, p, ecc->calc_buf + i * ecc->bytes);
    // The layout may scatter the codes over the OOB, so they are collected into code_buf, where
    // step i starts at i * bytes just as in calc_buf.
    ret = gather_ecc(chip);
    if (ret)
        return ret;
    unsigned max_bitflips = 0;
    p = buf;
    for (int i = 0; i < ecc->steps; i++, p += ecc->size) {
        int stat = ecc->correct(chip, p, ecc->code_buf + i * ecc->bytes, ecc->calc_buf + i * ecc->bytes);
        count_step(chip, stat, &max_bitflips);
    }
    return int(max_bitflips);
}

// The codes must be in oob_poi before the raw write, which is passed 1 because the page would
// otherwise be stored without them. Bytes outside the ECC positions keep what do_write_ops placed
// there.
int nand_write_page_swecc(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    nand_ecc_ctrl* ecc = &chip->ecc;
    const u8* p = buf;
    for (int i = 0; i < ecc->steps; i++, p += ecc->size)
        ecc->calculate(chip, p, ecc->calc_buf + i * ecc->bytes);
    int ret = mtd_ooblayout_set_eccbytes(nand_to_mtd(chip), ecc->calc_buf, chip->oob_poi, 0, ecc->total);
    if (ret)
        return ret;
    return ecc->write_page_raw(chip, buf, 1, page);
}

// Widens the range to whole ECC steps, since a code covers a full step. With 256-byte steps and 3
// code bytes each, 300 bytes from offset 600 need steps 2 to 3: 512 bytes from column 512, and 6
// code bytes starting at index 6. readlen must be at least 1.
int nand_read_subpage(nand_chip* chip, u32 data_offs, u32 readlen, u8* bufpoi, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    int busw = (chip->options & NAND_OPT_BUS16) ? 2 : 1;
    int start_step = int(data_offs / u32(ecc->size));
    int end_step = int((data_offs + readlen - 1) / u32(ecc->size));
    int num_steps = end_step - start_step + 1;
    int index = start_step * ecc->bytes;
    u32 datafrag_len = u32(num_steps * ecc->size);
    int eccfrag_len = num_steps * ecc->bytes;
    u32 data_col_addr = u32(start_step * ecc->size);
    // Data lands at its page position in bufpoi, not at the start, which is why do_read_ops copies
    // from data_buf + col.
    u8* p = bufpoi + data_col_addr;
    int ret = nand_read_page_op(chip, u32(page), data_col_addr, p, datafrag_len);
    if (ret)
        return ret;
    // Codes are stored from the start of calc_buf, not at the step's place in the page. code_buf
    // is filled the same way below, so both share one index.
    for (int i = 0; i < eccfrag_len; i += ecc->bytes, p += ecc->size)
        ecc->calculate(chip, p, &ecc->calc_buf[i]);

    int section;
    oob_region oobregion;
    ret = mtd_ooblayout_find_eccregion(mtd, index, &section, &oobregion);
    if (ret)
        return ret;
    // A region shorter than the fragment means the needed codes are split over several regions, so
    // the whole OOB is read instead of one piece.
    if (int(oobregion.length) < eccfrag_len) {
        ret = nand_change_read_column_op(chip, mtd->writesize, chip->oob_poi, mtd->oobsize, false);
        if (ret)
            return ret;
    } else {
        // Start and end are widened to the bus width. On a 16-bit bus, 6 code bytes at offset 41
        // become 8 bytes from offset 40, one extra for the odd start and one for the odd end.
        u32 aligned_pos = oobregion.offset & ~u32(busw - 1);
        u32 aligned_len = u32(eccfrag_len);
        if (oobregion.offset & u32(busw - 1))
            aligned_len++;
        if ((oobregion.offset + u32(num_steps * ecc->bytes)) & u32(busw - 1))
            aligned_len++;
        ret = nand_change_read_column_op(chip, mtd->writesize + aligned_pos, &chip->oob_poi[aligned_pos],
                                         aligned_len, false);
        if (ret)
            return ret;
    }
    ret = mtd_ooblayout_get_eccbytes(mtd, ecc->code_buf, chip->oob_poi, index, eccfrag_len);
    if (ret)
        return ret;
    unsigned max_bitflips = 0;
    p = bufpoi + data_col_addr;
    for (int i = 0; i < eccfrag_len; i += ecc->bytes, p += ecc->size) {
        int stat = ecc->correct(chip, p, &ecc->code_buf[i], &ecc->calc_buf[i]);
        // An erased step is all 0xff, its code bytes included, and usually does not match its own
        // code. The helper accepts it when no more than strength bits have flipped.
        if (stat == -EBADMSG && (ecc->options & NAND_ECC_GENERIC_ERASED_CHECK))
            stat = nand_check_erased_ecc_chunk(p, ecc->size, &ecc->code_buf[i], ecc->bytes, nullptr, 0,
                                               ecc->strength);
        count_step(chip, stat, &max_bitflips);
    }
    return int(max_bitflips);
}

// The engine works on the bytes as they pass, so hwctl must come before a step's transfer and
// calculate right after it. The stored codes arrive only with the OOB at the end, so correction
// needs a second pass over buf.
int nand_read_page_hwecc(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    int ret = nand_read_page_op(chip, u32(page), 0, nullptr, 0);
    if (ret)
        return ret;
    u8* p = buf;
    for (int i = 0; i < ecc->steps; i++, p += ecc->size) {
        ecc->hwctl(chip, NAND_ECC_READ);
        ret = nand_read_data_op(chip, p, u32(ecc->size), false);
        if (ret)
            return ret;
        ecc->calculate(chip, p, ecc->calc_buf + i * ecc->bytes);
    }
    ret = nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false);
    if (ret)
        return ret;
    ret = gather_ecc(chip);
    if (ret)
        return ret;
    unsigned max_bitflips = 0;
    p = buf;
    for (int i = 0; i < ecc->steps; i++, p += ecc->size) {
        u8* code = ecc->code_buf + i * ecc->bytes;
        int stat = ecc->correct(chip, p, code, ecc->calc_buf + i * ecc->bytes);
        if (stat == -EBADMSG && (ecc->options & NAND_ECC_GENERIC_ERASED_CHECK))
            stat = nand_check_erased_ecc_chunk(p, ecc->size, code, ecc->bytes, nullptr, 0, ecc->strength);
        count_step(chip, stat, &max_bitflips);
    }
    return int(max_bitflips);
}

// The codes exist only after the data has passed through the engine, so the OOB is completed and
// sent last. It is sent even without oob_required, because it carries them.
int nand_write_page_hwecc(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    int ret = nand_prog_page_begin_op(chip, u32(page), 0, nullptr, 0);
    if (ret)
        return ret;
    const u8* p = buf;
    for (int i = 0; i < ecc->steps; i++, p += ecc->size) {
        ecc->hwctl(chip, NAND_ECC_WRITE);
        ret = nand_write_data_op(chip, p, u32(ecc->size), false);
        if (ret)
            return ret;
        ecc->calculate(chip, p, ecc->calc_buf + i * ecc->bytes);
    }
    ret = mtd_ooblayout_set_eccbytes(mtd, ecc->calc_buf, chip->oob_poi, 0, ecc->total);
    if (ret)
        return ret;
    ret = nand_write_data_op(chip, chip->oob_poi, mtd->oobsize, false);
    if (ret)
        return ret;
    return nand_prog_page_end_op(chip);
}

// Programs just the steps that cover the given range. With 512-byte steps, offset 1024 and length
// 512 give step 2 for both start and end, so the other steps must end up as 0xff in data, ECC and
// OOB.
int nand_write_subpage_hwecc(nand_chip* chip, u32 offset, u32 data_len, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    u8* oob_buf = chip->oob_poi;
    int ecc_size = ecc->size;
    int ecc_bytes = ecc->bytes;
    u32 start_step = offset / u32(ecc_size);
    u32 end_step = (offset + data_len - 1) / u32(ecc_size);
    int oob_bytes = int(mtd->oobsize) / ecc->steps;
    int ret = nand_prog_page_begin_op(chip, u32(page), 0, nullptr, 0);
    if (ret)
        return ret;
    for (int step = 0; step < ecc->steps; step++) {
        ecc->hwctl(chip, NAND_ECC_WRITE);
        // The full page is transferred, so buf must already hold 0xff outside the range, as
        // do_write_ops prepares it.
        ret = nand_write_data_op(chip, buf, u32(ecc_size), false);
        if (ret)
            return ret;
        // A code of 0xff leaves the ECC cells of an untouched step unprogrammed, so a later write
        // to that step can still store its own code.
        if (u32(step) < start_step || u32(step) > end_step)
            memset(ecc->calc_buf + step * ecc_bytes, 0xff, size_t(ecc_bytes));
        else
            ecc->calculate(chip, buf, ecc->calc_buf + step * ecc_bytes);
        // The OOB is divided evenly, for example 64 bytes over 4 steps as 16 each, and a slice is
        // kept only if its step is written and the caller supplied OOB.
        if (!oob_required || u32(step) < start_step || u32(step) > end_step)
            memset(oob_buf, 0xff, size_t(oob_bytes));
        buf += ecc_size;
        oob_buf += oob_bytes;
    }
    // Has to follow the loop, whose memset calls would otherwise wipe codes already placed in
    // oob_poi.
    ret = mtd_ooblayout_set_eccbytes(mtd, ecc->calc_buf, chip->oob_poi, 0, ecc->total);
    if (ret)
        return ret;
    ret = nand_write_data_op(chip, chip->oob_poi, mtd->oobsize, false);
    if (ret)
        return ret;
    return nand_prog_page_end_op(chip);
}

// Fetches the OOB before the data, so the stored code of a step is at hand as soon as its data has
// been read and one pass is enough. The cost is a second page read operation.
int nand_read_page_hwecc_oob_first(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    int ret = nand_read_oob_op(chip, u32(page), 0, chip->oob_poi, mtd->oobsize);
    if (ret)
        return ret;
    // Goes back to column 0, because the OOB read left the chip positioned in the spare area.
    ret = nand_read_page_op(chip, u32(page), 0, nullptr, 0);
    if (ret)
        return ret;
    ret = gather_ecc(chip);
    if (ret)
        return ret;
    unsigned max_bitflips = 0;
    u8* p = buf;
    for (int i = 0; i < ecc->steps; i++, p += ecc->size) {
        u8* code = ecc->code_buf + i * ecc->bytes;
        ecc->hwctl(chip, NAND_ECC_READ);
        ret = nand_read_data_op(chip, p, u32(ecc->size), false);
        if (ret)
            return ret;
        // No calculated code is passed: correct has to take the result from the engine, which has
        // just seen the data.
        int stat = ecc->correct(chip, p, code, nullptr);
        if (stat == -EBADMSG && (ecc->options & NAND_ECC_GENERIC_ERASED_CHECK))
            stat = nand_check_erased_ecc_chunk(p, ecc->size, code, ecc->bytes, nullptr, 0, ecc->strength);
        count_step(chip, stat, &max_bitflips);
    }
    return int(max_bitflips);
}

// Handles the interleaved layout, correcting each step as it arrives. The oob pointer runs along
// with the flash position, so every byte, pads included, must be read in order for the next step
// to line up.
int nand_read_page_syndrome(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    int ret = nand_read_page_op(chip, u32(page), 0, nullptr, 0);
    if (ret)
        return ret;
    u8* oob = chip->oob_poi;
    unsigned max_bitflips = 0;
    u8* p = buf;
    for (int i = 0; i < ecc->steps; i++, p += ecc->size) {
        ecc->hwctl(chip, NAND_ECC_READ);
        ret = nand_read_data_op(chip, p, u32(ecc->size), false);
        if (ret)
            return ret;
        if (ecc->prepad) {
            ret = nand_read_data_op(chip, oob, u32(ecc->prepad), false);
            if (ret)
                return ret;
            oob += ecc->prepad;
        }
        // The mode is switched after the pad and before the ECC bytes, so that the engine handles
        // these as the code and not as data.
        ecc->hwctl(chip, NAND_ECC_READSYN);
        ret = nand_read_data_op(chip, oob, u32(ecc->bytes), false);
        if (ret)
            return ret;
        // The code is used straight from oob_poi; code_buf and the layout are not involved.
        int stat = ecc->correct(chip, p, oob, nullptr);
        oob += ecc->bytes;
        if (ecc->postpad) {
            ret = nand_read_data_op(chip, oob, u32(ecc->postpad), false);
            if (ret)
                return ret;
            oob += ecc->postpad;
        }
        // By now oob points past the whole chunk. With a prepad of 3, 10 code bytes and a postpad
        // of 3, it steps back 16 to the start, and the pads are included in the erased check.
        if (stat == -EBADMSG && (ecc->options & NAND_ECC_GENERIC_ERASED_CHECK))
            stat = nand_check_erased_ecc_chunk(p, ecc->size, oob - ecc->postpad - ecc->bytes - ecc->prepad,
                                               ecc->prepad + ecc->bytes + ecc->postpad, nullptr, 0, ecc->strength);
        count_step(chip, stat, &max_bitflips);
    }
    // Reads the free bytes behind the last step, so that oob_poi is complete for fill_oob_out.
    int i = int(mtd->oobsize) - int(oob - chip->oob_poi);
    if (i) {
        ret = nand_read_data_op(chip, oob, u32(i), false);
        if (ret)
            return ret;
    }
    return int(max_bitflips);
}

// Counterpart of nand_read_page_syndrome: data, prepad, code and postpad go out step by step, with
// the pads and the tail taken from oob_poi.
int nand_write_page_syndrome(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    int ret = nand_prog_page_begin_op(chip, u32(page), 0, nullptr, 0);
    if (ret)
        return ret;
    u8* oob = chip->oob_poi;
    const u8* p = buf;
    for (int steps = ecc->steps; steps > 0; steps--, p += ecc->size) {
        ecc->hwctl(chip, NAND_ECC_WRITE);
        ret = nand_write_data_op(chip, p, u32(ecc->size), false);
        if (ret)
            return ret;
        if (ecc->prepad) {
            ret = nand_write_data_op(chip, oob, u32(ecc->prepad), false);
            if (ret)
                return ret;
            oob += ecc->prepad;
        }
        // Must run between the data and the ECC transfer: the code is ready only after the data
        // has passed, and it is written into oob_poi just before being sent from there.
        ecc->calculate(chip, p, oob);
        ret = nand_write_data_op(chip, oob, u32(ecc->bytes), false);
        if (ret)
            return ret;
        oob += ecc->bytes;
        if (ecc->postpad) {
            ret = nand_write_data_op(chip, oob, u32(ecc->postpad), false);
            if (ret)
                return ret;
            oob += ecc->postpad;
        }
    }
    int i = int(mtd->oobsize) - int(oob - chip->oob_poi);
    if (i) {
        ret = nand_write_data_op(chip, oob, u32(i), false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

// Loads the spare area without checking it, so a successful result is 0 and do_read_oob sees no
// bit flips from it.
int nand_read_oob_std(nand_chip* chip, int page)
{
    return nand_read_oob_op(chip, u32(page), 0, chip->oob_poi, nand_to_mtd(chip)->oobsize);
}

// Starts at column writesize, just behind the data, so the data area of the page is not
// programmed. All of oob_poi is sent, with 0xff wherever fill_oob_in placed nothing.
int nand_write_oob_std(nand_chip* chip, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    return nand_prog_page_op(chip, u32(page), mtd->writesize, chip->oob_poi, mtd->oobsize);
}

// Collects the chunks lying between the data steps into one run in oob_poi. With 512-byte steps
// and 16-byte chunks, they start at columns 512, 1040, 1568 and 2096.
int nand_read_oob_syndrome(nand_chip* chip, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    int length = int(mtd->oobsize);
    int chunk = ecc->bytes + ecc->prepad + ecc->postpad;
    int eccsize = ecc->size;
    u8* bufpoi = chip->oob_poi;
    int ret = nand_read_page_op(chip, u32(page), u32(eccsize), nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < ecc->steps; i++) {
        if (i) {
            u32 pos = u32(eccsize + i * (eccsize + chunk));
            // Larger pages can move the column within the open read; pages of up to 512 bytes
            // issue the page read again with the new column.
            if (mtd->writesize > 512)
                ret = nand_change_read_column_op(chip, pos, nullptr, 0, false);
            else
                ret = nand_read_page_op(chip, u32(page), pos, nullptr, 0);
            if (ret)
                return ret;
        }
        // Limits the transfer to what is left of oobsize, so oob_poi is not overrun when the
        // chunks add up to more.
        int toread = min(length, chunk);
        ret = nand_read_data_op(chip, bufpoi, u32(toread), false);
        if (ret)
            return ret;
        bufpoi += toread;
        length -= toread;
    }
    if (length > 0)
        return nand_read_data_op(chip, bufpoi, u32(length), false);
    return 0;
}

int nand_write_oob_syndrome(nand_chip* chip, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;
    int chunk = ecc->bytes + ecc->prepad + ecc->postpad;
    int eccsize = ecc->size;
    int length = int(mtd->oobsize);
    const u8* bufpoi = chip->oob_poi;
    int steps = ecc->steps;
    u32 pos;
    // Without pads the OOB goes in one piece after the last step.
    if (!ecc->prepad && !ecc->postpad) {
        pos = u32(steps * (eccsize + chunk));
        steps = 0;
    } else {
        pos = u32(eccsize);
    }
    int ret = nand_prog_page_begin_op(chip, u32(page), pos, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < steps; i++) {
        if (i) {
            // Small pages do not move the column here but send filler over the data step, in
            // pieces of at most 4 bytes. Being 0xff, it leaves that data unprogrammed. A 512-byte
            // step takes 128 rounds.
            if (mtd->writesize <= 512) {
                u8 fill[4] = {0xff, 0xff, 0xff, 0xff};
                int len = eccsize;
                while (len > 0) {
                    int num = min(len, 4);
                    ret = nand_write_data_op(chip, fill, u32(num), false);
                    if (ret)
                        return ret;
                    len -= num;
                }
            } else {
                // Same positions as in nand_read_oob_syndrome: for step 1 with 512-byte steps and
                // 16-byte chunks, 512 + 528 gives 1040.
                pos = u32(eccsize + i * (eccsize + chunk));
                ret = nand_change_write_column_op(chip, pos, nullptr, 0, false);
                if (ret)
                    return ret;
            }
        }
        int len = min(length, chunk);
        ret = nand_write_data_op(chip, bufpoi, u32(len), false);
        if (ret)
            return ret;
        bufpoi += len;
        length -= len;
    }
    if (length > 0) {
        ret = nand_write_data_op(chip, bufpoi, u32(length), false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

}  // namespace varnu

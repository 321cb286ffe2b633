// ECC configuration of a scanned chip: the mode's page accessors, the step size and code
// size, the OOB layout (the three built-in ones), the sub-page size; the helper that picks a
// configuration from what a controller's engine offers, and the erased-page check.
#include <varnu/mtd/rawnand.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/ktl/bit.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Turns chip and controller parameters into a working ECC setup in two stages.
// nand_ecc_choose_conf() writes step size, strength and code bytes per step into chip->ecc, so a
// driver that uses it has to do so before nand_scan_ecc_setup() reads those fields. The setup then
// picks an OOB layout, fills in page accessors by mode, and derives step count, total code size,
// free OOB bytes and sub-page size. The layout callbacks read ecc->total when they are called, so
// their answers depend on that total being computed first. nand_check_erased_ecc_chunk() stands
// apart and works only on the buffers it is given.
nand_chip* chip_of(mtd_device* mtd) { return mtd_to_nand(mtd); }

// Small-page code bytes come in up to two regions, and -ERANGE tells the caller there are no more.
// An 8-byte OOB has only the first region, three bytes long.
int sp_ecc(mtd_device* mtd, int section, oob_region* r)
{
    nand_ecc_ctrl* ecc = &chip_of(mtd)->ecc;
    if (section > 1)
        return -ERANGE;
    if (!section) {
        r->offset = 0;
        r->length = mtd->oobsize == 16 ? 4 : 3;
        return 0;
    }
    if (mtd->oobsize == 8)
        return -ERANGE;
    // Bytes 4 and 5 are skipped, as byte 5 holds the bad-block marker on small-page chips. With
    // two 256-byte steps of 3 bytes the total is 6, so four bytes sit at 0-3 and the remaining two
    // at 6-7.
    r->offset = 6;
    r->length = u32(ecc->total - 4);
    return 0;
}

int sp_free(mtd_device* mtd, int section, oob_region* r)
{
    if (section > 1)
        return -ERANGE;
    if (mtd->oobsize == 16) {
        if (section)
            return -ERANGE;
        r->offset = 8;
        r->length = 8;
        return 0;
    }
    // On an 8-byte OOB the code takes bytes 0-2, so the free bytes are 3-4 and 6-7, and byte 5
    // belongs to neither list.
    r->offset = section ? 6 : 3;
    r->length = 2;
    return 0;
}

// Packs the code against the end of the OOB in one region. With a total of zero there is no region
// at all, which is what NAND_ECC_NONE produces.
int lp_ecc(mtd_device* mtd, int section, oob_region* r)
{
    nand_ecc_ctrl* ecc = &chip_of(mtd)->ecc;
    if (section || !ecc->total)
        return -ERANGE;
    r->length = u32(ecc->total);
    r->offset = mtd->oobsize - r->length;
    return 0;
}

int lp_free(mtd_device* mtd, int section, oob_region* r)
{
    nand_ecc_ctrl* ecc = &chip_of(mtd)->ecc;
    if (section)
        return -ERANGE;
    r->length = mtd->oobsize - u32(ecc->total) - 2;
    // The first two bytes are kept out of the free area because large-page chips hold the
    // bad-block marker there.
    r->offset = 2;
    return 0;
}

// Fixed start of the Hamming code. The space behind it just fits 256-byte steps: a 2048-byte page
// has 8 * 3 = 24 code bytes, and 40 + 24 = 64; a 4096-byte page has 48, and 80 + 48 = 128.
int hamming_base(const mtd_device* mtd)
{
    switch (mtd->oobsize) {
    case 64:
        return 40;
    case 128:
        return 80;
    default:
        return -EINVAL;
    }
}

int lp_hamming_ecc(mtd_device* mtd, int section, oob_region* r)
{
    nand_ecc_ctrl* ecc = &chip_of(mtd)->ecc;
    if (section)
        return -ERANGE;
    int base = hamming_base(mtd);
    if (base < 0)
        return base;
    if (u32(base + ecc->total) > mtd->oobsize)
        return -ERANGE;
    r->offset = u32(base);
    r->length = u32(ecc->total);
    return 0;
}

int lp_hamming_free(mtd_device* mtd, int section, oob_region* r)
{
    nand_ecc_ctrl* ecc = &chip_of(mtd)->ecc;
    if (section > 1)
        return -ERANGE;
    int base = hamming_base(mtd);
    if (base < 0)
        return base;
    if (section == 0) {
        r->offset = 2;
        r->length = u32(base - 2);
    } else {
        // The second free region is whatever follows the code. With 512-byte steps on a 2048-byte
        // page the code is 12 bytes, leaving 52-63 free; with 256-byte steps the length is 0.
        r->offset = u32(base + ecc->total);
        r->length = mtd->oobsize - r->offset;
    }
    return 0;
}

// Overwrites these accessors unconditionally, unlike the hardware modes, which keep what the
// driver supplied. Only a preset step size survives.
void soft_setup(nand_chip* chip)
{
    nand_ecc_ctrl* ecc = &chip->ecc;
    ecc->calculate = nand_calculate_ecc;
    ecc->correct = nand_correct_data;
    ecc->read_page = nand_read_page_swecc;
    ecc->read_subpage = nand_read_subpage;
    ecc->write_page = nand_write_page_swecc;
    ecc->read_page_raw = nand_read_page_raw;
    ecc->write_page_raw = nand_write_page_raw;
    ecc->read_oob = nand_read_oob_std;
    ecc->write_oob = nand_write_oob_std;
    if (!ecc->size)
        ecc->size = 256;
    // The Hamming code is three bytes and corrects one bit whether the step is 256 or 512 bytes,
    // so neither value depends on ecc->size.
    ecc->bytes = 3;
    ecc->strength = 1;
}

int soft_mode(nand_chip* chip)
{
    switch (chip->ecc.algo) {
    case NAND_ECC_HAMMING:
        soft_setup(chip);
        return 0;
    case NAND_ECC_BCH:
        WARN(1, "CONFIG_MTD_NAND_ECC_SW_BCH not enabled\n");
        return -EINVAL;
    default:
        WARN(1, "Unsupported ECC algorithm!\n");
        return -EINVAL;
    }
}

// Counts the zero bits of a region against what is left of the threshold: the count, or
// -EBADMSG as soon as it passes.
int count_zero_bits(const void* data, int datalen, int threshold)
{
    // A length of zero returns 0 without reading the pointer, so an absent region may be passed as
    // null with length 0.
    const u8* bitmap = static_cast<const u8*>(data);
    int bitflips = 0;
    // Goes byte by byte up to a 4-byte boundary, so that the word loads below are aligned.
    for (; datalen && (reinterpret_cast<uintptr_t>(bitmap) % 4); datalen--, bitmap++) {
        bitflips += 8 - ktl::popcount(u32(*bitmap));
        if (bitflips > threshold)
            return -EBADMSG;
    }
    for (; datalen >= 4; datalen -= 4, bitmap += 4) {
        u32 d = *reinterpret_cast<const u32*>(bitmap);
        // In an erased page nearly all words are all ones, so they skip the bit count and the
        // threshold test.
        if (d == ~0u)
            continue;
        bitflips += 32 - ktl::popcount(d);
        if (bitflips > threshold)
            return -EBADMSG;
    }
    for (; datalen > 0; datalen--, bitmap++) {
        bitflips += 8 - ktl::popcount(u32(*bitmap));
        if (bitflips > threshold)
            return -EBADMSG;
    }
    return bitflips;
}

// Asks the controller for the code size of one step. The caller's flag limits the warning to one
// per search, while the negative result is still returned each time so that the caller can drop
// the combination.
int step_bytes(const nand_ecc_caps* caps, int step, int strength, bool* warned)
{
    int bytes = caps->calc_ecc_bytes(step, strength);
    if (bytes < 0 && !*warned) {
        WARN(1, "ECC parameters are not supported\n");
        *warned = true;
    }
    return bytes;
}

// Searches for the most correctable bits per page whose code fits in oobavail. A step size already
// set in chip->ecc restricts the search to that size. The chip's fields are written only when
// something was found.
int maximize(nand_chip* chip, const nand_ecc_caps* caps, int oobavail)
{
    int pagesize = int(nand_to_mtd(chip)->writesize);
    int best_step = 0, best_strength = 0, best_bytes = 0, best_corr = 0;
    bool warned = false;
    for (int i = 0; i < caps->nstepinfos; i++) {
        const nand_ecc_step_info* si = &caps->stepinfos[i];
        int step = si->stepsize;
        if (chip->ecc.size && step != chip->ecc.size)
            continue;
        if (pagesize % step)
            continue;
        int nsteps = pagesize / step;
        for (int j = 0; j < si->nstrengths; j++) {
            int strength = si->strengths[j];
            int bytes = step_bytes(caps, step, strength, &warned);
            if (bytes < 0)
                continue;
            if (bytes * nsteps > oobavail)
                continue;
            int corr = strength * nsteps;
            // On equal page totals the larger step wins, since it copes better with clustered
            // errors. On a 4096-byte page, 8 bits per 512 and 16 bits per 1024 both give 64, and
            // the 1024-byte step is taken.
            if (corr > best_corr || (corr == best_corr && step > best_step)) {
                best_corr = corr;
                best_step = step;
                best_strength = strength;
                best_bytes = bytes;
            }
        }
    }
    if (!best_corr)
        return -ENOTSUPP;
    chip->ecc.size = best_step;
    chip->ecc.strength = best_strength;
    chip->ecc.bytes = best_bytes;
    return 0;
}

// Finds the configuration with the fewest code bytes that still meets the chip's stated
// requirement. Without a stated requirement it returns -ENOTSUPP, which lets
// nand_ecc_choose_conf() go on to maximize().
int match_requirement(nand_chip* chip, const nand_ecc_caps* caps, int oobavail)
{
    int pagesize = int(nand_to_mtd(chip)->writesize);
    int req_step = int(chip->base.eccreq.step_size);
    int req_strength = int(chip->base.eccreq.strength);
    if (!req_step || !req_strength)
        return -ENOTSUPP;
    // Required correction over the whole page: 4 bits per 512 bytes on a 2048-byte page gives 2048
    // / 512 * 4 = 16.
    int req_corr = pagesize / req_step * req_strength;
    int best_step = 0, best_strength = 0, best_bytes = 0, best_total = 0x7fffffff;
    bool warned = false;
    for (int i = 0; i < caps->nstepinfos; i++) {
        const nand_ecc_step_info* si = &caps->stepinfos[i];
        int step = si->stepsize;
        for (int j = 0; j < si->nstrengths; j++) {
            int strength = si->strengths[j];
            // Only a candidate that is smaller in both respects is dropped here; the page total
            // below judges the rest. Against 4 bits per 512 on a 2048-byte page, 8 bits per 1024
            // gives 2 * 8 = 16 and passes, while 4 bits per 1024 gives 8 and fails.
            if (step < req_step && strength < req_strength)
                continue;
            if (pagesize % step)
                continue;
            int nsteps = pagesize / step;
            int bytes = step_bytes(caps, step, strength, &warned);
            if (bytes < 0)
                continue;
            int total = bytes * nsteps;
            if (total > oobavail || strength * nsteps < req_corr)
                continue;
            // The strict comparison keeps the earlier entry of the capability table when two need
            // the same number of bytes.
            if (total < best_total) {
                best_total = total;
                best_step = step;
                best_strength = strength;
                best_bytes = bytes;
            }
        }
    }
    if (best_total == 0x7fffffff)
        return -ENOTSUPP;
    chip->ecc.size = best_step;
    chip->ecc.strength = best_strength;
    chip->ecc.bytes = best_bytes;
    return 0;
}

}  // namespace

const oob_layout_ops nand_ooblayout_sp_ops = {.ecc = sp_ecc, .free = sp_free};
const oob_layout_ops nand_ooblayout_lp_ops = {.ecc = lp_ecc, .free = lp_free};
const oob_layout_ops nand_ooblayout_lp_hamming_ops = {.ecc = lp_hamming_ecc, .free = lp_hamming_free};

int nand_check_erased_ecc_chunk(void* data, int datalen, void* ecc, int ecclen, void* extraoob, int extraooblen,
                                int threshold)
{
    int data_flips = count_zero_bits(data, datalen, threshold);
    if (data_flips < 0)
        return data_flips;
    // The three regions share one allowance. With a threshold of 4, two flips in the data and one
    // in the code leave one for the extra OOB bytes, and a second flip there ends in -EBADMSG.
    threshold -= data_flips;
    int ecc_flips = count_zero_bits(ecc, ecclen, threshold);
    if (ecc_flips < 0)
        return ecc_flips;
    threshold -= ecc_flips;
    int extra_flips = count_zero_bits(extraoob, extraooblen, threshold);
    if (extra_flips < 0)
        return extra_flips;
    // Buffers are reset to 0xff only after all three regions have passed, so a failed check leaves
    // them as they were read.
    if (data_flips)
        memset(data, 0xff, size_t(datalen));
    if (ecc_flips)
        memset(ecc, 0xff, size_t(ecclen));
    if (extra_flips)
        memset(extraoob, 0xff, size_t(extraooblen));
    return data_flips + ecc_flips + extra_flips;
}

int nand_ecc_choose_conf(nand_chip* chip, const nand_ecc_caps* caps, int oobavail)
{
    mtd_device* mtd = nand_to_mtd(chip);
    if (WARN_ON(oobavail < 0 || u32(oobavail) > mtd->oobsize))
        return -EINVAL;
    // With both size and strength preset nothing is searched: the pair must be in the capability
    // table and fit, and only ecc.bytes is filled in.
    if (chip->ecc.size && chip->ecc.strength) {
        bool warned = false;
        for (int i = 0; i < caps->nstepinfos; i++) {
            const nand_ecc_step_info* si = &caps->stepinfos[i];
            if (si->stepsize != chip->ecc.size)
                continue;
            for (int j = 0; j < si->nstrengths; j++) {
                if (si->strengths[j] != chip->ecc.strength)
                    continue;
                int bytes = step_bytes(caps, chip->ecc.size, chip->ecc.strength, &warned);
                if (bytes < 0)
                    return bytes;
                if (bytes * int(mtd->writesize / u32(chip->ecc.size)) > oobavail) {
                    pr_err("nand: ECC (step, strength) = (%d, %d) does not fit in OOB", chip->ecc.size,
                           chip->ecc.strength);
                    return -ENOSPC;
                }
                chip->ecc.bytes = bytes;
                return 0;
            }
        }
        pr_err("nand: ECC (step, strength) = (%d, %d) not supported on this controller", chip->ecc.size,
               chip->ecc.strength);
        return -ENOTSUPP;
    }
    if (chip->ecc.options & NAND_ECC_MAXIMIZE)
        return maximize(chip, caps, oobavail);
    // Any failure to match, whether from a missing requirement or from no fitting candidate, falls
    // back to the strongest configuration that fits.
    if (!match_requirement(chip, caps, oobavail))
        return 0;
    return maximize(chip, caps, oobavail);
}

int nand_scan_ecc_setup(nand_chip* chip)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_ecc_ctrl* ecc = &chip->ecc;

    // A layout set by the driver is kept. Software BCH gets none here, and soft_mode() rejects it
    // before the layout is used.
    if (!mtd->oob_layout && !(ecc->mode == NAND_ECC_SOFT && ecc->algo == NAND_ECC_BCH)) {
        switch (mtd->oobsize) {
        case 8:
        case 16:
            mtd->oob_layout = &nand_ooblayout_sp_ops;
            break;
        case 64:
        case 128:
            mtd->oob_layout = &nand_ooblayout_lp_hamming_ops;
            break;
        default:
            // Unusual OOB sizes are accepted without a driver layout only when no ECC is used.
            if (ecc->mode == NAND_ECC_NONE) {
                mtd->oob_layout = &nand_ooblayout_lp_ops;
                break;
            }
            WARN(1, "No oob scheme defined for oobsize %d\n", int(mtd->oobsize));
            return -EINVAL;
        }
    }

    switch (ecc->mode) {
    case NAND_ECC_NONE:
        pr_warn("nand: NAND_ECC_NONE selected by board driver. This is not recommended!\n");
        ecc->read_page = nand_read_page_raw;
        ecc->write_page = nand_write_page_raw;
        ecc->read_oob = nand_read_oob_std;
        ecc->read_page_raw = nand_read_page_raw;
        ecc->write_page_raw = nand_write_page_raw;
        ecc->write_oob = nand_write_oob_std;
        // Treating the page as a single step lets the common arithmetic below work, giving one
        // step and a total of 0.
        ecc->size = int(mtd->writesize);
        ecc->bytes = 0;
        ecc->strength = 0;
        break;
    case NAND_ECC_SOFT: {
        int ret = soft_mode(chip);
        if (ret)
            return ret;
        break;
    }
    case NAND_ECC_HW_OOB_FIRST:
        if (!ecc->calculate || !ecc->correct || !ecc->hwctl) {
            WARN(1, "No ECC functions supplied; hardware ECC not possible\n");
            return -EINVAL;
        }
        // Has to be set before falling through, or the next case would install the plain hardware
        // reader instead.
        if (!ecc->read_page)
            ecc->read_page = nand_read_page_hwecc_oob_first;
        [[fallthrough]];
    case NAND_ECC_HW:
        if (!ecc->read_page)
            ecc->read_page = nand_read_page_hwecc;
        if (!ecc->write_page)
            ecc->write_page = nand_write_page_hwecc;
        if (!ecc->read_page_raw)
            ecc->read_page_raw = nand_read_page_raw;
        if (!ecc->write_page_raw)
            ecc->write_page_raw = nand_write_page_raw;
        if (!ecc->read_oob)
            ecc->read_oob = nand_read_oob_std;
        if (!ecc->write_oob)
            ecc->write_oob = nand_write_oob_std;
        if (!ecc->read_subpage)
            ecc->read_subpage = nand_read_subpage;
        if (!ecc->write_subpage && ecc->hwctl && ecc->calculate)
            ecc->write_subpage = nand_write_subpage_hwecc;
        [[fallthrough]];
    case NAND_ECC_HW_SYNDROME:
        // Without all three callbacks the driver must bring its own page reader and writer. The
        // generic hwecc pair counts as missing, because the case above may just have installed it
        // and it depends on those callbacks.
        if ((!ecc->calculate || !ecc->correct || !ecc->hwctl) &&
            (!ecc->read_page || ecc->read_page == nand_read_page_hwecc || !ecc->write_page ||
             ecc->write_page == nand_write_page_hwecc)) {
            WARN(1, "No ECC functions supplied; hardware ECC not possible\n");
            return -EINVAL;
        }
        // The syndrome defaults take effect only for NAND_ECC_HW_SYNDROME; the other hardware
        // modes arrive here with these six accessors already filled.
        if (!ecc->read_page)
            ecc->read_page = nand_read_page_syndrome;
        if (!ecc->write_page)
            ecc->write_page = nand_write_page_syndrome;
        if (!ecc->read_page_raw)
            ecc->read_page_raw = nand_read_page_raw_syndrome;
        if (!ecc->write_page_raw)
            ecc->write_page_raw = nand_write_page_raw_syndrome;
        if (!ecc->read_oob)
            ecc->read_oob = nand_read_oob_syndrome;
        if (!ecc->write_oob)
            ecc->write_oob = nand_write_oob_syndrome;
        if (mtd->writesize >= u32(ecc->size)) {
            if (!ecc->strength) {
                WARN(1, "Driver must set ecc.strength when using hardware ECC\n");
                return -EINVAL;
            }
            break;
        }
        pr_warn("nand: %d byte HW ECC not possible on %d byte page size, fallback to SW ECC\n", ecc->size,
                int(mtd->writesize));
        ecc->mode = NAND_ECC_SOFT;
        ecc->algo = NAND_ECC_HAMMING;
        {
            int ret = soft_mode(chip);
            if (ret)
                return ret;
        }
        break;
    case NAND_ECC_ON_DIE:
        if (!ecc->read_page || !ecc->write_page) {
            WARN(1, "No ECC functions supplied; on-die ECC not possible\n");
            return -EINVAL;
        }
        if (!ecc->read_oob)
            ecc->read_oob = nand_read_oob_std;
        if (!ecc->write_oob)
            ecc->write_oob = nand_write_oob_std;
        break;
    default:
        WARN(1, "Invalid NAND_ECC_MODE %d\n", int(ecc->mode));
        return -EINVAL;
    }

    // Each buffer is as large as the OOB, which bounds ecc->total because of the check further
    // down.
    if (ecc->correct || ecc->calculate) {
        ecc->calc_buf = static_cast<u8*>(kmalloc(mtd->oobsize, GFP_KERNEL));
        ecc->code_buf = static_cast<u8*>(kmalloc(mtd->oobsize, GFP_KERNEL));
        if (!ecc->calc_buf || !ecc->code_buf)
            return -ENOMEM;
    }
    // Must follow the mode switch, since it copies the accessor chosen there.
    if (!ecc->read_oob_raw)
        ecc->read_oob_raw = ecc->read_oob;
    if (!ecc->write_oob_raw)
        ecc->write_oob_raw = ecc->write_oob;
    mtd->ecc_step_size = u32(ecc->size);
    mtd->ecc_strength = u32(ecc->strength);

    ecc->steps = int(mtd->writesize) / ecc->size;
    // Catches a step size that does not divide the page: 2048 / 768 gives 2 steps, which cover
    // only 1536 bytes.
    if (ecc->steps * ecc->size != int(mtd->writesize)) {
        WARN(1, "Invalid ECC parameters\n");
        return -EINVAL;
    }
    ecc->total = ecc->steps * ecc->bytes;
    if (u32(ecc->total) > mtd->oobsize) {
        WARN(1, "Total number of ECC bytes exceeded oobsize\n");
        return -EINVAL;
    }
    // Runs the layout callbacks, so ecc->total has to be final by now. An error from the layout
    // counts as no free bytes.
    int avail = mtd_ooblayout_count_freebytes(mtd);
    mtd->oobavail = avail < 0 ? 0 : u32(avail);

    u32 req_step = chip->base.eccreq.step_size, req_strength = chip->base.eccreq.strength;
    if (ecc->size && req_step) {
        u64 corr = u64(mtd->writesize) * u32(ecc->strength) / u32(ecc->size);
        u64 req_corr = u64(mtd->writesize) * req_strength / req_step;
        // Both the page total and the per-step strength must reach the requirement. With 8 bits
        // per 1024 required, 4 bits per 512 on a 2048-byte page ties at 16 but still warns, as 4
        // is below 8. Setup continues either way.
        if (corr < req_corr || u32(ecc->strength) < req_strength)
            pr_warn("nand: WARNING: %s: the ECC used on your system is too weak compared to the one required by the "
                    "NAND chip\n",
                    mtd->name);
    }

    // Sub-pages follow ECC step boundaries but never go below a quarter page. A 2048-byte page
    // with 8 steps of 256 gets a shift of 2, so 512-byte sub-pages that each cover two steps.
    if (!(chip->options & NAND_OPT_NO_SUBPAGE_WRITE) && nand_is_slc(chip)) {
        switch (ecc->steps) {
        case 2:
            mtd->subpage_shift = 1;
            break;
        case 4:
        case 8:
        case 16:
            mtd->subpage_shift = 2;
            break;
        }
    }
    chip->subpagesize = int(mtd->writesize >> mtd->subpage_shift);
    // No page number is -1, so the page cache starts out empty.
    chip->pagecache_page = -1;
    // A shift above 9 means pages larger than 512 bytes.
    if (ecc->mode == NAND_ECC_SOFT && chip->page_shift > 9)
        chip->options |= NAND_OPT_SUBPAGE_READ;
    return 0;
}

}  // namespace varnu

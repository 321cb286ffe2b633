// The MTD checking wrappers, the OOB layout and pairing helpers, and the buffer allocator.
//
// Every wrapper resets the output fields its caller relies on first, then checks the request
// against the record in a fixed order (the first failing check decides), and only then calls
// the driver's slot. No locks: drivers serialise their own hardware.
#include <varnu/mtd/mtd.h>

#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/math64.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The offset, read as signed, is negative or not below the size, or the length runs past the end.
bool range_error(const mtd_device* mtd, u64 ofs, u64 len)
{
    // The length is compared with the room left instead of being added to the offset, so a huge
    // length cannot wrap round and pass. With a size of 0x1000 and an offset of 0xF00 the room is
    // 0x100: a length of 0x100 passes and 0x101 fails. An offset equal to the size fails even when
    // the length is zero.
    return s64(ofs) < 0 || ofs >= mtd->size || len > mtd->size - ofs;
}

// The form without a length, for the calls that name a block by a single offset.
bool offset_error(const mtd_device* mtd, u64 ofs) { return s64(ofs) < 0 || ofs >= mtd->size; }

bool writeable(const mtd_device* mtd) { return mtd->flags & MTD_WRITEABLE; }

// The OOB request check that reads and writes share.
int check_oob_ops(mtd_device* mtd, u64 offs, mtd_oob_ops* ops)
{
    // A missing buffer zeroes its length in the caller's own request, so the checks below and the
    // driver only meet lengths that have a buffer behind them.
    if (!ops->data_buf)
        ops->data_len = 0;
    if (!ops->oob_buf)
        ops->oob_len = 0;
    // Unlike range_error(), this lets an offset equal to the size through when no data is asked
    // for. The zero returned for an empty request means "accepted", not "done", so a zero-length
    // read or write still reaches the driver's slot.
    if (s64(offs) < 0 || offs + ops->data_len > mtd->size)
        return -EINVAL;
    if (ops->oob_len == 0)
        return 0;
    // In the automatic mode only the free OOB bytes can be addressed, so a page offers oobavail
    // bytes; in the other modes it offers the whole OOB area. oob_offset counts within that same
    // limit.
    u32 limit = ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
    if (ops->oob_offset >= limit)
        return -EINVAL;
    // An OOB request may run on into the pages that follow, so the room is the limit times the
    // pages left on the device, less the starting offset. With 64 pages, a start in page 62, a
    // limit of 64 and an oob_offset of 16, it is 2 * 64 - 16 = 112 bytes.
    u64 maxooblen = u64(mtd_div_by_ws(mtd->size, mtd) - mtd_div_by_ws(offs, mtd)) * limit - ops->oob_offset;
    if (ops->oob_len > maxooblen)
        return -EINVAL;
    return 0;
}

using layout_slot = int (*)(mtd_device*, int, oob_region*);

// Which of the layout's two slots a helper walks.
enum class oob_area { ecc, free };

// Going through the public helpers keeps their checks for a missing layout and has the region
// cleared before each query.
int layout_section(mtd_device* mtd, oob_area area, int section, oob_region* region)
{
    return area == oob_area::ecc ? mtd_ooblayout_ecc(mtd, section, region)
                                 : mtd_ooblayout_free(mtd, section, region);
}

// The section holding byte `byte` of the area, its region shrunk to start there.
int find_region(mtd_device* mtd, oob_area area, int byte, int* sectionp, oob_region* region)
{
    // Counts the area's bytes in the sections already passed, so that the scattered sections read
    // as one continuous run. With two 8-byte sections at OOB offsets 8 and 24, byte 10 passes the
    // first (pos becomes 8) and falls in the second, whose region becomes offset 26, length 6.
    int pos = 0;
    *region = {};
    for (int section = 0;; section++) {
        int ret = layout_section(mtd, area, section, region);
        // The number of sections is not known beforehand: the walk ends when the layout reports an
        // error. A byte beyond the area therefore returns that error and leaves *sectionp unset.
        if (ret)
            return ret;
        if (pos + int(region->length) > byte) {
            region->offset += byte - pos;
            region->length -= byte - pos;
            *sectionp = section;
            return 0;
        }
        pos += int(region->length);
    }
}

// Which way the gather/scatter helpers copy.
enum class oob_copy { out_of_oob, into_oob };

// `buf` holds the area's bytes packed together, while `oobbuf` is a full OOB image in which each
// region sits at its own offset. `dir` decides which of the two is written, so the callers'
// const_casts only ever drop const from the side that is read.
int copy_area(mtd_device* mtd, oob_area area, oob_copy dir, u8* buf, u8* oobbuf, int start, int nbytes)
{
    int section;
    oob_region region;
    int ret = find_region(mtd, area, start, &section, &region);
    while (!ret) {
        int cnt = min(nbytes, int(region.length));
        if (dir == oob_copy::out_of_oob)
            memcpy(buf, oobbuf + region.offset, size_t(cnt));
        else
            memcpy(oobbuf + region.offset, buf, size_t(cnt));
        buf += cnt;
        nbytes -= cnt;
        // Tested before the next section is asked for, so a copy that ends on the very last byte
        // of the area returns 0 and not the layout's end error. When the area runs out earlier,
        // the bytes copied so far stay in place and the error is returned.
        if (!nbytes)
            break;
        ret = layout_section(mtd, area, ++section, &region);
    }
    return ret;
}

int count_area(mtd_device* mtd, oob_area area)
{
    oob_region region;
    int nbytes = 0;
    for (int section = 0;; section++) {
        int ret = layout_section(mtd, area, section, &region);
        // -ERANGE is how a layout marks the end of its sections, so here it yields the sum. Other
        // errors, such as -ENOTSUPP for a device without a layout, are passed on, so a caller must
        // expect a negative count.
        if (ret)
            return ret == -ERANGE ? nbytes : ret;
        nbytes += int(region.length);
    }
}

}  // namespace

int mtd_erase(mtd_device* mtd, erase_info* instr)
{
    // The marker stays unless the driver reports an address. The partition code tests for it
    // before shifting a failure address into its own window.
    instr->failed_at = MTD_FAIL_ADDR_UNKNOWN;
    if (!mtd->erasesize || !mtd->erase)
        return -ENOTSUPP;
    if (range_error(mtd, instr->addr, instr->len))
        return -EINVAL;
    if (!writeable(mtd))
        return -EROFS;
    if (!instr->len)
        return 0;
    return mtd->erase(mtd, instr);
}

int mtd_point(mtd_device* mtd, u64 from, size_t len, size_t* retlen, void** virt, u64* phys)
{
    *retlen = 0;
    *virt = nullptr;
    if (phys)
        *phys = 0;
    if (!mtd->point)
        return -EOPNOTSUPP;
    if (range_error(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->point(mtd, from, len, retlen, virt, phys);
}

int mtd_unpoint(mtd_device* mtd, u64 from, u64 len)
{
    if (!mtd->unpoint)
        return -EOPNOTSUPP;
    if (range_error(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->unpoint(mtd, from, len);
}

unsigned long mtd_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset,
                                    unsigned long flags)
{
    size_t retlen;
    void* virt;
    // Errors come back in the same unsigned long as the address, so a caller has to test for an
    // error value before using the result.
    int ret = mtd_point(mtd, offset, len, &retlen, &virt, nullptr);
    if (ret)
        return (unsigned long)ret;
    // A mapping shorter than asked for is useless here, so it is released again, over the length
    // that was really mapped.
    if (retlen != len) {
        (void)mtd_unpoint(mtd, offset, retlen);
        return (unsigned long)-ENOSYS;
    }
    return (unsigned long)virt;
}

int mtd_read(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    mtd_oob_ops ops = {};
    ops.data_len = u32(len);
    ops.data_buf = buf;
    // A plain read is an OOB read without an OOB buffer, so it shares the range check and the
    // bitflip rule there. The byte count is copied out whatever the result, because -EUCLEAN comes
    // with valid data.
    int ret = mtd_read_oob(mtd, from, &ops);
    *retlen = ops.data_done;
    return ret;
}

int mtd_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    mtd_oob_ops ops = {};
    ops.data_len = u32(len);
    ops.data_buf = const_cast<u8*>(buf);
    int ret = mtd_write_oob(mtd, to, &ops);
    *retlen = ops.data_done;
    return ret;
}

int mtd_panic_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    *retlen = 0;
    if (!mtd->panic_write)
        return -EOPNOTSUPP;
    if (range_error(mtd, to, len))
        return -EINVAL;
    if (!writeable(mtd))
        return -EROFS;
    if (!len)
        return 0;
    // Set before the slot runs, so that the driver can already see it during this write. Nothing
    // here clears it again, even when the write fails.
    if (!mtd->panic_write_active)
        mtd->panic_write_active = true;
    return mtd->panic_write(mtd, to, len, retlen, buf);
}

int mtd_read_oob(mtd_device* mtd, u64 from, mtd_oob_ops* ops)
{
    ops->data_done = 0;
    ops->oob_done = 0;
    int ret = check_oob_ops(mtd, from, ops);
    if (ret)
        return ret;
    // The combined slot is preferred for plain data too. The simple read slot is the fallback, and
    // it has no way to return OOB bytes, so a request with an OOB buffer is refused without the
    // combined one.
    if (mtd->read_oob) {
        ret = mtd->read_oob(mtd, from, ops);
    } else if (mtd->read && !ops->oob_buf) {
        size_t done = 0;
        ret = mtd->read(mtd, from, ops->data_len, &done, ops->data_buf);
        ops->data_done = u32(done);
    } else {
        return -EOPNOTSUPP;
    }
    // A driver returns a negative error or the number of corrected bits. With a bitflip_threshold
    // of 3, a result of 2 becomes 0 and a result of 3 becomes -EUCLEAN. Without ECC strength the
    // count means nothing and is dropped.
    if (ret < 0)
        return ret;
    if (mtd->ecc_strength == 0)
        return 0;
    // Corrected data is valid: the caller sees -EUCLEAN only as a hint to move it elsewhere.
    return u32(ret) >= mtd->bitflip_threshold ? -EUCLEAN : 0;
}

int mtd_write_oob(mtd_device* mtd, u64 to, mtd_oob_ops* ops)
{
    ops->data_done = 0;
    ops->oob_done = 0;
    // Comes before the range check, so a read-only device answers -EROFS even for a range outside
    // it.
    if (!writeable(mtd))
        return -EROFS;
    int ret = check_oob_ops(mtd, to, ops);
    if (ret)
        return ret;
    if (mtd->write_oob)
        return mtd->write_oob(mtd, to, ops);
    if (mtd->write && !ops->oob_buf) {
        size_t done = 0;
        ret = mtd->write(mtd, to, ops->data_len, &done, ops->data_buf);
        ops->data_done = u32(done);
        return ret;
    }
    return -EOPNOTSUPP;
}

int mtd_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, u64 to, size_t* retlen)
{
    *retlen = 0;
    if (!writeable(mtd))
        return -EROFS;
    // A driver's own slot gets the vectors with nothing checked but the writeable flag. The loop
    // below has every non-empty vector checked by mtd_write_oob().
    if (mtd->writev)
        return mtd->writev(mtd, vecs, count, to, retlen);
    size_t total = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count; i++) {
        if (!vecs[i].len)
            continue;
        mtd_oob_ops ops = {};
        ops.data_len = u32(vecs[i].len);
        ops.data_buf = static_cast<u8*>(const_cast<void*>(vecs[i].base));
        ret = mtd_write_oob(mtd, to, &ops);
        total += ops.data_done;
        // The first error or short write ends the loop, and the bytes of that last vector are
        // still counted in the total. A short write without an error returns 0, so callers must
        // compare *retlen with what they asked for.
        if (ret || ops.data_done != vecs[i].len)
            break;
        to += vecs[i].len;
    }
    *retlen = total;
    return ret;
}

int mtd_get_fact_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf)
{
    if (!mtd->get_fact_prot_info)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->get_fact_prot_info(mtd, len, retlen, buf);
}

int mtd_read_fact_prot_reg(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    *retlen = 0;
    if (!mtd->read_fact_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->read_fact_prot_reg(mtd, from, len, retlen, buf);
}

int mtd_get_user_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf)
{
    if (!mtd->get_user_prot_info)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->get_user_prot_info(mtd, len, retlen, buf);
}

int mtd_read_user_prot_reg(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    *retlen = 0;
    if (!mtd->read_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->read_user_prot_reg(mtd, from, len, retlen, buf);
}

int mtd_write_user_prot_reg(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    *retlen = 0;
    if (!mtd->write_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    int ret = mtd->write_user_prot_reg(mtd, to, len, retlen, buf);
    if (ret)
        return ret;
    // A successful call that wrote nothing means the area is full.
    return *retlen ? 0 : -ENOSPC;
}

int mtd_lock_user_prot_reg(mtd_device* mtd, u64 from, size_t len)
{
    if (!mtd->lock_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->lock_user_prot_reg(mtd, from, len);
}

int mtd_lock(mtd_device* mtd, u64 ofs, u64 len)
{
    if (!mtd->lock)
        return -EOPNOTSUPP;
    if (range_error(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->lock(mtd, ofs, len);
}

int mtd_unlock(mtd_device* mtd, u64 ofs, u64 len)
{
    if (!mtd->unlock)
        return -EOPNOTSUPP;
    if (range_error(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->unlock(mtd, ofs, len);
}

int mtd_is_locked(mtd_device* mtd, u64 ofs, u64 len)
{
    if (!mtd->is_locked)
        return -EOPNOTSUPP;
    if (range_error(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->is_locked(mtd, ofs, len);
}

int mtd_block_isreserved(mtd_device* mtd, u64 ofs)
{
    if (offset_error(mtd, ofs))
        return -EINVAL;
    // A missing slot means "no block is reserved" and not "unsupported", so a scan can call this
    // without looking at the slot first. The offset is checked before that, so a bad one is an
    // error either way.
    if (!mtd->block_isreserved)
        return 0;
    return mtd->block_isreserved(mtd, ofs);
}

int mtd_block_isbad(mtd_device* mtd, u64 ofs)
{
    if (offset_error(mtd, ofs))
        return -EINVAL;
    if (!mtd->block_isbad)
        return 0;
    return mtd->block_isbad(mtd, ofs);
}

int mtd_block_markbad(mtd_device* mtd, u64 ofs)
{
    if (!mtd->block_markbad)
        return -EOPNOTSUPP;
    if (offset_error(mtd, ofs))
        return -EINVAL;
    if (!writeable(mtd))
        return -EROFS;
    return mtd->block_markbad(mtd, ofs);
}

void mtd_sync(mtd_device* mtd)
{
    if (mtd->sync)
        mtd->sync(mtd);
}

int mtd_ooblayout_ecc(mtd_device* mtd, int section, oob_region* region)
{
    *region = {};
    if (!mtd || section < 0)
        return -EINVAL;
    if (!mtd->oob_layout || !mtd->oob_layout->ecc)
        return -ENOTSUPP;
    return mtd->oob_layout->ecc(mtd, section, region);
}

int mtd_ooblayout_free(mtd_device* mtd, int section, oob_region* region)
{
    *region = {};
    if (!mtd || section < 0)
        return -EINVAL;
    if (!mtd->oob_layout || !mtd->oob_layout->free)
        return -ENOTSUPP;
    return mtd->oob_layout->free(mtd, section, region);
}

int mtd_ooblayout_find_eccregion(mtd_device* mtd, int eccbyte, int* section, oob_region* region)
{
    return find_region(mtd, oob_area::ecc, eccbyte, section, region);
}

int mtd_ooblayout_get_eccbytes(mtd_device* mtd, u8* eccbuf, const u8* oobbuf, int start, int nbytes)
{
    return copy_area(mtd, oob_area::ecc, oob_copy::out_of_oob, eccbuf, const_cast<u8*>(oobbuf), start, nbytes);
}

int mtd_ooblayout_set_eccbytes(mtd_device* mtd, const u8* eccbuf, u8* oobbuf, int start, int nbytes)
{
    return copy_area(mtd, oob_area::ecc, oob_copy::into_oob, const_cast<u8*>(eccbuf), oobbuf, start, nbytes);
}

int mtd_ooblayout_get_databytes(mtd_device* mtd, u8* databuf, const u8* oobbuf, int start, int nbytes)
{
    return copy_area(mtd, oob_area::free, oob_copy::out_of_oob, databuf, const_cast<u8*>(oobbuf), start, nbytes);
}

int mtd_ooblayout_set_databytes(mtd_device* mtd, const u8* databuf, u8* oobbuf, int start, int nbytes)
{
    return copy_area(mtd, oob_area::free, oob_copy::into_oob, const_cast<u8*>(databuf), oobbuf, start, nbytes);
}

int mtd_ooblayout_count_freebytes(mtd_device* mtd) { return count_area(mtd, oob_area::free); }

int mtd_ooblayout_count_eccbytes(mtd_device* mtd) { return count_area(mtd, oob_area::ecc); }

int mtd_pairing_groups(mtd_device* mtd)
{
    // Without a pairing scheme all write units belong to one group, so there are as many pairs as
    // write units in an erase block.
    if (!mtd->pairing || !mtd->pairing->group_count)
        return 1;
    return mtd->pairing->group_count;
}

int mtd_wunit_to_pairing_info(mtd_device* mtd, int wunit, pairing_info* info)
{
    int npairs = int(mtd->erasesize / mtd->writesize) / mtd_pairing_groups(mtd);
    if (wunit < 0 || wunit >= npairs)
        return -EINVAL;
    if (mtd->pairing && mtd->pairing->unit_to_pair)
        return mtd->pairing->unit_to_pair(mtd, wunit, info);
    // The default mapping is the identity: with no scheme, unit 5 is pair 5 of group 0, and
    // mtd_pairing_info_to_wunit() turns it back into 5.
    info->pair = wunit;
    info->group = 0;
    return 0;
}

int mtd_pairing_info_to_wunit(mtd_device* mtd, const pairing_info* info)
{
    int ngroups = mtd_pairing_groups(mtd);
    int npairs = int(mtd->erasesize / mtd->writesize) / ngroups;
    if (!info || info->pair < 0 || info->pair >= npairs || info->group < 0 || info->group >= ngroups)
        return -EINVAL;
    if (mtd->pairing && mtd->pairing->pair_to_unit)
        return mtd->pairing->pair_to_unit(mtd, info);
    return info->pair;
}

void* mtd_kmalloc_up_to(const mtd_device* mtd, size_t* size)
{
    // Failure of the larger sizes is expected and answered with a smaller try, so these attempts
    // neither warn nor retry hard.
    constexpr gfp_t quiet = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM | __GFP_NOWARN | __GFP_NORETRY;
    size_t min_alloc = max(size_t(mtd->writesize), size_t(PAGE_SIZE));
    if (*size > 0x400000)
        *size = 0x400000;
    // Each failure halves the size and rounds it up to whole write units, never going on below one
    // write unit or one page. With 0x1000 for both, 0x5000 is halved to 0x2800 and rounded to
    // 0x3000, then comes 0x2000, and 0x1000 leaves the loop.
    while (*size > min_alloc) {
        void* kbuf = kmalloc(*size, quiet);
        if (kbuf)
            return kbuf;
        *size >>= 1;
        size_t ws = mtd->writesize ? mtd->writesize : 1;
        *size = (*size + ws - 1) / ws * ws;
        if (*size <= min_alloc)
            break;
    }
    // The last try, and the only one for a request that was already small, uses the normal flags
    // and may still return null. *size then holds the size tried, which callers must use in place
    // of their own. The buffer is released with kfree().
    return kmalloc(*size, GFP_KERNEL);
}

}  // namespace varnu

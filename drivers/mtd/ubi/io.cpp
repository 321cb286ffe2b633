// PEB-addressed flash I/O: reads with retries and bit-flip reporting, writes (never retried:
// the LEB layer recovers by moving the LEB), erases with the torture test, bad-block queries,
// and the reading, validation and writing of the two per-PEB headers. With the chk_io knob
// every write is verified and every target region must be erased.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/crc32.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/hexdump.h>
#include <varnu/lock_guard.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include "ubi.h"

namespace varnu {

namespace {

// torture_peb() takes one full erase, write and read-back pass per entry and returns a fixed 3, so
// adding or removing a pattern means changing that return value too.
constexpr u8 patterns[] = {0xa5, 0x5a, 0x0};

// Both factors are widened before the multiplication because the product can outgrow 32 bits: PEB
// 40000 of 131072 bytes starts at 5242880000, beyond the 4294967295 a 32-bit value can hold.
inline u64 peb_addr(const ubi_device* ubi, int pnum, int offset)
{
    return u64(pnum) * u64(ubi->peb_size) + u64(offset);
}

// These checks return 0 at once when chk_io is off, which is why the I/O paths call them
// unconditionally and treat a non-zero result as an ordinary error. They are declared here because
// their definitions come last, after the functions that call them.
int dbg_check_not_bad(const ubi_device* ubi, int pnum);
int dbg_check_peb_ec_hdr(ubi_device* ubi, int pnum);
int dbg_check_peb_vid_hdr(ubi_device* ubi, int pnum);
int dbg_check_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len);
int dbg_check_ec_hdr(const ubi_device* ubi, int pnum, const ubi_ec_hdr* ec_hdr);
int dbg_check_vid_hdr(const ubi_device* ubi, int pnum, const ubi_vid_hdr* vid_hdr);

}  // namespace

// Builds a descriptor plus a zeroed I/O buffer of vid_hdr_aligned_size bytes. `buffer` is what
// goes to and from the flash, while `hdr` points vid_hdr_shift bytes into it. With an aligned
// offset of 1536 and a shift of 448, the header sits at byte 1984 of the PEB. Returns null with
// nothing left allocated if either allocation fails; release with ubi_free_vid_buf().
vid_io_buf* ubi_alloc_vid_buf(const ubi_device* ubi, gfp_t gfp)
{
    auto* vidb = static_cast<vid_io_buf*>(kzalloc(sizeof(vid_io_buf), gfp));
    if (!vidb)
        return nullptr;
    void* buf = kzalloc(size_t(ubi->vid_hdr_aligned_size), gfp);
    if (!buf) {
        kfree(vidb);
        return nullptr;
    }
    vidb->buffer = buf;
    vidb->hdr = reinterpret_cast<ubi_vid_hdr*>(static_cast<u8*>(buf) + ubi->vid_hdr_shift);
    return vidb;
}

// Null is accepted and ignored. `hdr` points into `buffer`, so it is not freed on its own and must
// not be used after this call.
void ubi_free_vid_buf(vid_io_buf* vidb)
{
    if (!vidb)
        return;
    kfree(vidb->buffer);
    kfree(vidb);
}

// Returns 0 for a clean read, UBI_READ_BITFLIPS when the data is good but had to be corrected, or
// a negative error. Callers must not treat every non-zero result as a failure: after
// UBI_READ_BITFLIPS the buffer holds valid data, and after -EBADMSG it is filled to its full
// length with data that may be damaged.
int ubi_io_read(const ubi_device* ubi, void* buf, int pnum, int offset, int len)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    ubi_assert(offset >= 0 && offset + len <= ubi->peb_size);
    ubi_assert(len > 0);

    int err = dbg_check_not_bad(ubi, pnum);
    if (err)
        return err;

    // A driver that reports success without touching the buffer must not look like a good
    // read of whatever the buffer held: invert its first byte so that such a read shows up
    // as corrupt data.
    u8* p = static_cast<u8*>(buf);
    p[0] = u8(~p[0]);

    u64 addr = peb_addr(ubi, pnum, offset);
    size_t read = 0;
    for (int tries = 0;; tries++) {
        read = 0;
        err = mtd_read(ubi->mtd, addr, size_t(len), &read, p);
        if (!err)
            break;
        // Corrected bit-flips end the loop straight away: the data is already right, and the
        // caller only needs to know that the PEB is degrading.
        if (mtd_is_bitflip(err)) {
            ubi_msg(ubi, "fixable bit-flip detected at PEB %d", pnum);
            ubi_assert(read == size_t(len));
            return UBI_READ_BITFLIPS;
        }
        const char* ecc = mtd_is_eccerr(err) ? " (ECC error)" : "";
        // `tries` counts from 0, so MAX_ERASE_RETRIES is the total number of attempts, not the
        // number of extra ones. Were it 3, passes 0 and 1 would warn and retry, and pass 2 would
        // report the error.
        if (tries < MAX_ERASE_RETRIES - 1) {
            ubi_warn(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read only %zu bytes, retry",
                     err, ecc, len, pnum, offset, read);
            yield();
            continue;
        }
        ubi_err(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read %zu bytes", err, ecc,
                len, pnum, offset, read);
        dump_stack();
        // -EBADMSG over the whole length lets a header reader still judge the header by its
        // CRC; a short one is a plain I/O failure.
        if (mtd_is_eccerr(err) && read != size_t(len)) {
            ubi_assert(0);
            return -EIO;
        }
        return err;
    }
    // Emulated bit-flips are injected only after a clean read, so the buffer contents stay correct
    // and just the result changes.
    if (ubi_dbg_is_bitflip(ubi))
        return UBI_READ_BITFLIPS;
    return 0;
}

// Both offset and length must be multiples of hdr_min_io_size. With chk_io on, the target must be
// erased beforehand and everything behind it must still be erased afterwards, so a PEB has to be
// filled in ascending order: writing at a lower offset after a higher one fails the final check.
int ubi_io_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    ubi_assert(offset >= 0 && offset + len <= ubi->peb_size);
    ubi_assert(offset % ubi->hdr_min_io_size == 0);
    ubi_assert(len > 0 && len % ubi->hdr_min_io_size == 0);

    if (ubi->ro_mode) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }

    int err = dbg_check_not_bad(ubi, pnum);
    if (err)
        return err;
    // Programming flash can only turn 1 bits into 0, so writing over a region that is not all 0xFF
    // would leave the AND of old and new data: 0xa5 written over 0x5a reads back as 0x00.
    err = dbg_check_all_ff(ubi, pnum, offset, len);
    if (err)
        return err;
    // Header writes land below leb_start and skip these checks, since the headers are what is
    // being put in place. The torture test skips them too, as it writes the whole PEB from offset
    // 0.
    if (offset >= ubi->leb_start) {
        // Data goes only into a PEB whose two headers are already in place.
        err = dbg_check_peb_ec_hdr(ubi, pnum);
        if (err)
            return err;
        err = dbg_check_peb_vid_hdr(ubi, pnum);
        if (err)
            return err;
    }

    // An emulated failure returns before the flash is touched, so the target region keeps its
    // previous contents.
    if (ubi_dbg_is_write_failure(ubi)) {
        ubi_err(ubi, "cannot write %d bytes to PEB %d:%d (emulated)", len, pnum, offset);
        dump_stack();
        return -EIO;
    }

    size_t written = 0;
    err = mtd_write(ubi->mtd, peb_addr(ubi, pnum, offset), size_t(len), &written,
                    static_cast<const u8*>(buf));
    if (err) {
        ubi_err(ubi, "error %d while writing %d bytes to PEB %d:%d, written %zu bytes", err, len,
                pnum, offset, written);
        dump_stack();
        // The region may be partly programmed after a failure, so its actual contents are dumped
        // for diagnosis.
        ubi_dump_flash(ubi, pnum, offset, len);
        return err;
    }

    err = dbg_check_write(ubi, buf, pnum, offset, len);
    if (err)
        return err;

    // The rest of the PEB must still be erased.
    offset += len;
    // For a 131072-byte PEB, 2048 bytes written at 4096 move the offset to 6144 and leave 124928
    // bytes to check. When the write ends exactly at the end of the PEB, len is 0 and the check is
    // skipped with err still 0.
    len = ubi->peb_size - offset;
    if (len)
        err = dbg_check_all_ff(ubi, pnum, offset, len);
    return err;
}

namespace {

// Erases one PEB, making up to MAX_ERASE_RETRIES attempts, and with chk_io on confirms that it
// reads back as all 0xFF. It is used for the final erase and for each torture pass, so the
// read-only test runs again every time and stops a torture run if the device has gone read-only in
// between.
int do_sync_erase(ubi_device* ubi, int pnum)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    if (ubi->ro_mode) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }

    int err = 0;
    for (int tries = 0;; tries++) {
        // Each attempt gets a freshly zeroed request, so nothing a failed attempt left in it
        // carries over into the next.
        erase_info ei{};
        ei.addr = peb_addr(ubi, pnum, 0);
        ei.len = u64(ubi->peb_size);
        err = mtd_erase(ubi->mtd, &ei);
        if (!err)
            break;
        if (tries < MAX_ERASE_RETRIES - 1) {
            ubi_warn(ubi, "error %d while erasing PEB %d, retry", err, pnum);
            yield();
            continue;
        }
        ubi_err(ubi, "cannot erase PEB %d, error %d", pnum, err);
        dump_stack();
        return err;
    }

    err = dbg_check_all_ff(ubi, pnum, 0, ubi->peb_size);
    if (err)
        return err;

    // The emulated failure comes after the real erase: the caller sees -EIO although the PEB has
    // been wiped.
    if (ubi_dbg_is_erase_failure(ubi)) {
        ubi_err(ubi, "cannot erase PEB %d (emulated)", pnum);
        return -EIO;
    }
    return 0;
}

// Erases the PEB three times with patterns written and read back in between; 3 (the erase
// cycles it cost) when the PEB holds up, -EIO when it does not.
int torture_peb(ubi_device* ubi, int pnum)
{
    ubi_msg(ubi, "run torture test for PEB %d", pnum);
    // peb_buf is shared by the whole device, so the mutex stays held through all the passes. The
    // guard releases it on every return path. Callers must not already hold buf_mutex.
    mutex_guard g(&ubi->buf_mutex);
    u8* buf = static_cast<u8*>(ubi->peb_buf);
    int err = 0;
    for (u8 patt : patterns) {
        err = do_sync_erase(ubi, pnum);
        if (err)
            goto out;

        err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_size);
        if (err)
            goto out;
        if (!buffer_is_pattern(buf, 0xff, ubi->peb_size)) {
            ubi_err(ubi, "erased PEB %d, but a non-0xFF byte found", pnum);
            // err is 0 here because the read itself succeeded, so jumping to `out` would return 0
            // and hide the failure. The mismatch further down returns directly for the same
            // reason.
            return -EIO;
        }

        memset(buf, patt, size_t(ubi->peb_size));
        err = ubi_io_write(ubi, buf, pnum, 0, ubi->peb_size);
        if (err)
            goto out;

        // The buffer still holds the pattern just written. Filling it with the complement means a
        // read that leaves it untouched cannot pass the comparison: for 0xa5 the buffer holds 0x5a
        // before the read.
        memset(buf, u8(~patt), size_t(ubi->peb_size));
        err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_size);
        if (err)
            goto out;
        if (!buffer_is_pattern(buf, patt, ubi->peb_size)) {
            ubi_err(ubi, "pattern %x checking failed for PEB %d", patt, pnum);
            return -EIO;
        }
    }
    ubi_msg(ubi, "PEB %d passed torture test, do not mark it as bad", pnum);
    return 3;

out:
    // The caller recognises failure by a negative result, so the bit-flip code has to become an
    // errno here. Other errors, such as a failed erase or write, pass through unchanged.
    if (err == UBI_READ_BITFLIPS || mtd_is_eccerr(err)) {
        // Bit-flips on a PEB just erased and written mean it is wearing out.
        ubi_err(ubi, "read problems on freshly erased PEB %d, must be bad", pnum);
        return -EIO;
    }
    return err;
}

// Tells whether a header already reads as absent or corrupt, in which case there is nothing left
// to invalidate. Any other result counts as possibly valid, including a failed read, failed
// validation and UBI_READ_EMPTY_BITFLIPS.
bool header_is_unset(int err)
{
    return err == UBI_READ_EMPTY || err == UBI_READ_BAD_HDR || err == UBI_READ_BAD_HDR_ECC;
}

// NOR flash erases slowly and a cut erase can leave a PEB whose headers still look valid while
// its data is gone. Zeroing the EC header first and then the VID header makes any interrupted
// erase show as a corrupt header at the next attach.
int nor_erase_prepare(ubi_device* ubi, int pnum)
{
    ubi_ec_hdr ec_hdr;
    const u32 zero = 0;
    size_t written = 0;
    int err = 0;

    int r = ubi_io_read_ec_hdr(ubi, pnum, &ec_hdr, 0);
    if (!header_is_unset(r)) {
        // The zeros go over bytes that are already programmed, which works without an erase
        // because it only clears bits. mtd_write() is called directly because ubi_io_write() with
        // chk_io on would reject a region that is not all 0xFF.
        err = mtd_write(ubi->mtd, peb_addr(ubi, pnum, 0), 4, &written,
                        reinterpret_cast<const u8*>(&zero));
        if (err)
            goto error;
    }

    {
        vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
        if (!vidb)
            return -ENOMEM;
        // The buffer is needed only for the read. The decision below rests on the result alone, so
        // the buffer is freed before any path can jump to `error`.
        r = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
        ubi_free_vid_buf(vidb);
    }
    if (!header_is_unset(r)) {
        err = mtd_write(ubi->mtd, peb_addr(ubi, pnum, ubi->vid_hdr_aligned_offset), 4, &written,
                        reinterpret_cast<const u8*>(&zero));
        if (err)
            goto error;
    }
    return 0;

error:
    ubi_err(ubi, "cannot invalidate PEB %d, write returned %d", pnum, err);
    ubi_dump_flash(ubi, pnum, 0, ubi->peb_size);
    return -EIO;
}

}  // namespace

// Returns how many erases the PEB went through, or a negative error: 1 for a plain erase, 4 for
// one with the torture test. Retries inside do_sync_erase() are not counted.
int ubi_io_sync_erase(ubi_device* ubi, int pnum, int torture)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    int err = dbg_check_not_bad(ubi, pnum);
    if (err)
        return err;
    if (ubi->ro_mode) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }

    if (ubi->nor_flash) {
        err = nor_erase_prepare(ubi, pnum);
        if (err)
            return err;
    }

    int ret = 0;
    if (torture) {
        ret = torture_peb(ubi, pnum);
        if (ret < 0)
            return ret;
    }

    // This erase is needed after the torture test as well, since the last pass leaves its pattern
    // programmed over the whole PEB.
    err = do_sync_erase(ubi, pnum);
    if (err)
        return err;
    return ret + 1;
}

// Returns a positive value for a bad PEB, 0 for a good one and a negative error if the query
// fails, so a plain non-zero test would mix up bad blocks and failed queries. Devices without
// bad-block support report every PEB as good.
int ubi_io_is_bad(const ubi_device* ubi, int pnum)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    if (!ubi->bad_allowed)
        return 0;
    int ret = mtd_block_isbad(ubi->mtd, peb_addr(ubi, pnum, 0));
    if (ret < 0)
        ubi_err(ubi, "error %d while checking if PEB %d is bad", ret, pnum);
    return ret;
}

// On a device without bad-block support this returns 0 without marking anything, so success does
// not prove that a later ubi_io_is_bad() will report the PEB as bad. The read-only test comes
// first and therefore fails on such devices too.
int ubi_io_mark_bad(const ubi_device* ubi, int pnum)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    if (ubi->ro_mode) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    if (!ubi->bad_allowed)
        return 0;
    int err = mtd_block_markbad(ubi->mtd, peb_addr(ubi, pnum, 0));
    if (err)
        ubi_err(ubi, "cannot mark PEB %d bad, error %d", pnum, err);
    return err;
}

// Checks that the header's fields fit this device and returns 1 if they do not, rather than an
// errno. Magic and CRC are left to the callers. The two offsets must match the attached layout
// exactly: an image that puts data at 2048 is refused on a device whose leb_start is 4096, because
// its LEB contents would be read from the wrong place.
int check_ec_hdr(const ubi_device* ubi, const ubi_ec_hdr* ec_hdr)
{
    u64 ec = be64_to_cpu(ec_hdr->ec);
    int vid_hdr_offset = int(be32_to_cpu(ec_hdr->vid_hdr_offset));
    int leb_start = int(be32_to_cpu(ec_hdr->data_offset));

    if (ec_hdr->version != UBI_VERSION) {
        ubi_err(ubi, "node with incompatible UBI version found: this UBI version is %d, image version is %d",
                UBI_VERSION, int(ec_hdr->version));
        goto bad;
    }
    if (vid_hdr_offset != ubi->vid_hdr_offset) {
        ubi_err(ubi, "bad VID header offset %d, expected %d", vid_hdr_offset, ubi->vid_hdr_offset);
        goto bad;
    }
    if (leb_start != ubi->leb_start) {
        ubi_err(ubi, "bad data offset %d, expected %d", leb_start, ubi->leb_start);
        goto bad;
    }
    // The counter is compared as unsigned, so a stored value with its top bit set is refused as
    // too large instead of passing as a negative number.
    if (ec > UBI_MAX_ERASECOUNTER) {
        ubi_err(ubi, "bad erase counter %lld", static_cast<long long>(ec));
        goto bad;
    }
    return 0;

bad:
    ubi_err(ubi, "bad EC header");
    ubi_dump_ec_hdr(ec_hdr);
    dump_stack();
    return 1;
}

namespace {

// What a header read found, for either header: the read's own result (0, bit-flips or
// -EBADMSG over the whole length) combined with the magic, the all-0xFF test and the CRC.
// `func` names the reader in the warnings.
template <typename H>
int classify_header(ubi_device* ubi, const char* func, int pnum, const H* hdr, int read_err,
                    int verbose, u32 want_magic, const char* empty_msg, const char* crc_msg,
                    void (*dump)(const H*), int (*check)(const ubi_device*, const H*))
{
    u32 magic = be32_to_cpu(hdr->magic);
    if (magic != want_magic) {
        // After an uncorrectable error the bytes cannot be relied on, so this test comes before
        // the 0xFF test: such a header is never reported as empty, even if the buffer happens to
        // be all 0xFF.
        if (mtd_is_eccerr(read_err))
            return UBI_READ_BAD_HDR_ECC;
        if (buffer_is_pattern(hdr, 0xff, int(sizeof(H)))) {
            if (verbose)
                ubi_warn_func(ubi, func, empty_msg, pnum);
            return read_err ? UBI_READ_EMPTY_BITFLIPS : UBI_READ_EMPTY;
        }
        if (verbose) {
            ubi_warn_func(ubi, func, "bad magic number at PEB %d: %08x instead of %08x", pnum,
                          magic, want_magic);
            dump(hdr);
        }
        return UBI_READ_BAD_HDR;
    }

    // The CRC covers everything but the last four bytes, so hdr_crc has to remain the last field
    // of both header types.
    u32 crc = crc32_le(UBI_CRC32_INIT, reinterpret_cast<const u8*>(hdr), sizeof(H) - 4);
    u32 hdr_crc = be32_to_cpu(hdr->hdr_crc);
    if (hdr_crc != crc) {
        if (verbose) {
            ubi_warn_func(ubi, func, crc_msg, pnum, crc, hdr_crc);
            dump(hdr);
        }
        // Any read problem selects the ECC variant here, corrected bit-flips included, so callers
        // can tell corruption that came with read trouble from a header that read cleanly but is
        // wrong.
        return read_err ? UBI_READ_BAD_HDR_ECC : UBI_READ_BAD_HDR;
    }

    // With magic and CRC both good, the header holds what was written, so a bad field means an
    // incompatible or wrongly built image rather than flash damage. That gives -EINVAL, and the
    // message is printed even when `verbose` is 0.
    if (check(ubi, hdr)) {
        ubi_err_func(ubi, func, "validation failed for PEB %d", pnum);
        return -EINVAL;
    }
    // A read that ended in -EBADMSG also arrives here if magic, CRC and fields are all good. The
    // damage then lies outside the header, and the result is reported as mere bit-flips.
    return read_err ? UBI_READ_BITFLIPS : 0;
}

}  // namespace

int ubi_io_read_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr, int verbose)
{
    int read_err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
    // Bit-flips and full-length ECC errors go on to classification, because the CRC can still
    // prove the header good. Other errors leave nothing to judge and are returned as they are.
    if (read_err && read_err != UBI_READ_BITFLIPS && !mtd_is_eccerr(read_err))
        return read_err;
    return classify_header(ubi, __func__, pnum, ec_hdr, read_err, verbose, UBI_EC_HDR_MAGIC,
                           "no EC header found at PEB %d, only 0xFF bytes",
                           "bad EC header CRC at PEB %d, calculated %#08x, read %#08x",
                           ubi_dump_ec_hdr, check_ec_hdr);
}

// The caller supplies the erase counter in `ec`; the fields set here are overwritten whatever they
// held. ec_hdr must point to a buffer of at least ec_hdr_aligned_size bytes, not just a bare
// header, because that many bytes are written out.
int ubi_io_write_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    ec_hdr->magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
    ec_hdr->version = UBI_VERSION;
    ec_hdr->vid_hdr_offset = cpu_to_be32(u32(ubi->vid_hdr_offset));
    ec_hdr->data_offset = cpu_to_be32(u32(ubi->leb_start));
    ec_hdr->image_seq = cpu_to_be32(ubi->image_seq);
    // The CRC has to come after every other field is set; changing one later would make the header
    // read back as corrupt.
    u32 crc = crc32_le(UBI_CRC32_INIT, reinterpret_cast<const u8*>(ec_hdr), UBI_EC_HDR_SIZE_CRC);
    ec_hdr->hdr_crc = cpu_to_be32(crc);

    int err = dbg_check_ec_hdr(ubi, pnum, ec_hdr);
    if (err)
        return err;
    if (ubi_dbg_power_cut(ubi, 1))
        return -EROFS;
    return ubi_io_write(ubi, ec_hdr, pnum, 0, ubi->ec_hdr_aligned_size);
}

// Checks the fields against each other and against the device, and returns 1 on the first
// violation. Magic, version and CRC are not examined. The signed conversions make any 32-bit field
// with its top bit set negative, so one test rejects them all, and later comparisons can assume
// non-negative values.
int check_vid_hdr(const ubi_device* ubi, const ubi_vid_hdr* vid_hdr)
{
    int vol_type = vid_hdr->vol_type;
    int copy_flag = vid_hdr->copy_flag;
    int vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    int lnum = int(be32_to_cpu(vid_hdr->lnum));
    int compat = vid_hdr->compat;
    int data_size = int(be32_to_cpu(vid_hdr->data_size));
    int used_ebs = int(be32_to_cpu(vid_hdr->used_ebs));
    int data_pad = int(be32_to_cpu(vid_hdr->data_pad));
    int data_crc = int(be32_to_cpu(vid_hdr->data_crc));
    // data_pad is the unused tail of each LEB: with a 126976-byte LEB and a data_pad of 2048,
    // 124928 bytes are usable.
    int usable_leb_size = ubi->leb_size - data_pad;

    if (copy_flag != 0 && copy_flag != 1) {
        ubi_err(ubi, "bad copy_flag");
        goto bad;
    }
    if (vol_id < 0 || lnum < 0 || data_size < 0 || used_ebs < 0 || data_pad < 0) {
        ubi_err(ubi, "negative values");
        goto bad;
    }
    if (vol_id >= UBI_MAX_VOLUMES && vol_id < UBI_INTERNAL_VOL_START) {
        ubi_err(ubi, "bad vol_id");
        goto bad;
    }
    // Only internal volumes may carry a compat value, which tells an implementation that does not
    // know the volume how to treat it. User volumes must have 0 there.
    if (vol_id < UBI_INTERNAL_VOL_START && compat != 0) {
        ubi_err(ubi, "bad compat");
        goto bad;
    }
    if (vol_id >= UBI_INTERNAL_VOL_START && compat != UBI_COMPAT_DELETE && compat != UBI_COMPAT_RO &&
        compat != UBI_COMPAT_PRESERVE && compat != UBI_COMPAT_REJECT) {
        ubi_err(ubi, "bad compat");
        goto bad;
    }
    if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC) {
        ubi_err(ubi, "bad vol_type");
        goto bad;
    }
    if (data_pad >= ubi->leb_size / 2) {
        ubi_err(ubi, "bad data_pad");
        goto bad;
    }
    if (data_size > ubi->leb_size) {
        ubi_err(ubi, "bad data_size");
        goto bad;
    }

    if (vol_type == UBI_VID_STATIC) {
        // Every LEB of a static volume but the last is full.
        if (used_ebs == 0) {
            ubi_err(ubi, "zero used_ebs");
            goto bad;
        }
        if (data_size == 0) {
            ubi_err(ubi, "zero data_size");
            goto bad;
        }
        // With used_ebs 5 and 124928 usable bytes, LEBs 0 to 3 must hold exactly 124928 bytes, LEB
        // 4 may hold any non-zero amount up to leb_size, and LEB 5 is refused.
        if (lnum < used_ebs - 1) {
            if (data_size != usable_leb_size) {
                ubi_err(ubi, "bad data_size");
                goto bad;
            }
        } else if (lnum > used_ebs - 1) {
            ubi_err(ubi, "too high lnum");
            goto bad;
        }
    } else if (copy_flag == 0) {
        // An original LEB of a dynamic volume can be written at any time after its header, so the
        // header cannot state a size or CRC for the data and all three fields must be 0.
        if (data_crc != 0) {
            ubi_err(ubi, "non-zero data CRC");
            goto bad;
        }
        if (data_size != 0) {
            ubi_err(ubi, "non-zero data_size");
            goto bad;
        }
        if (used_ebs != 0) {
            ubi_err(ubi, "bad used_ebs");
            goto bad;
        }
    } else {
        // A copied LEB has known contents when its header is written, so it must record their
        // size. data_crc is not tested, as 0 is a possible CRC.
        if (data_size == 0) {
            ubi_err(ubi, "zero data_size of copy");
            goto bad;
        }
        if (used_ebs != 0) {
            ubi_err(ubi, "bad used_ebs");
            goto bad;
        }
    }
    return 0;

bad:
    ubi_err(ubi, "bad VID header");
    ubi_dump_vid_hdr(vid_hdr);
    dump_stack();
    return 1;
}

int ubi_io_read_vid_hdr(ubi_device* ubi, int pnum, vid_io_buf* vidb, int verbose)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    // The read starts at the aligned offset, so the bytes in front of the header are fetched as
    // well: a shift of 448 and a 64-byte header make 512 bytes. This is what places the header
    // exactly at vidb->hdr.
    int read_err = ubi_io_read(ubi, vidb->buffer, pnum, ubi->vid_hdr_aligned_offset,
                               ubi->vid_hdr_shift + UBI_VID_HDR_SIZE);
    if (read_err && read_err != UBI_READ_BITFLIPS && !mtd_is_eccerr(read_err))
        return read_err;
    return classify_header(ubi, __func__, pnum, vidb->hdr, read_err, verbose, UBI_VID_HDR_MAGIC,
                           "no VID header found at PEB %d, only 0xFF bytes",
                           "bad CRC at PEB %d, calculated %#08x, read %#08x", ubi_dump_vid_hdr,
                           check_vid_hdr);
}

// The caller fills in the volume fields; magic, version and CRC are set here, the CRC last. The EC
// header must already be on the flash, which chk_io verifies first.
int ubi_io_write_vid_hdr(ubi_device* ubi, int pnum, vid_io_buf* vidb)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    ubi_vid_hdr* vid_hdr = vidb->hdr;

    int err = dbg_check_peb_ec_hdr(ubi, pnum);
    if (err)
        return err;

    vid_hdr->magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
    vid_hdr->version = UBI_VERSION;
    u32 crc = crc32_le(UBI_CRC32_INIT, reinterpret_cast<const u8*>(vid_hdr), UBI_VID_HDR_SIZE_CRC);
    vid_hdr->hdr_crc = cpu_to_be32(crc);

    err = dbg_check_vid_hdr(ubi, pnum, vid_hdr);
    if (err)
        return err;
    if (ubi_dbg_power_cut(ubi, 2))
        return -EROFS;
    // The whole aligned buffer is written, not just the header, because ubi_io_write() accepts
    // only multiples of hdr_min_io_size. Whatever the caller left around the header in the buffer
    // goes to the flash with it.
    return ubi_io_write(ubi, vidb->buffer, pnum, ubi->vid_hdr_aligned_offset,
                        ubi->vid_hdr_aligned_size);
}

// ---- I/O self-checks (chk_io) ----

namespace {

int dbg_check_not_bad(const ubi_device* ubi, int pnum)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    int err = ubi_io_is_bad(ubi, pnum);
    if (!err)
        return 0;
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    dump_stack();
    // A positive "bad" answer becomes -EINVAL so that callers can pass the result on as an errno;
    // a failed query keeps its own error.
    return err > 0 ? -EINVAL : err;
}

// Checks a header in memory, just before it is written or after it was read back. The CRC is not
// tested here; dbg_check_peb_ec_hdr() does that for headers that come from the flash.
int dbg_check_ec_hdr(const ubi_device* ubi, int pnum, const ubi_ec_hdr* ec_hdr)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    u32 magic = be32_to_cpu(ec_hdr->magic);
    if (magic != UBI_EC_HDR_MAGIC) {
        ubi_err(ubi, "bad magic %#08x, must be %#08x", magic, UBI_EC_HDR_MAGIC);
        goto fail;
    }
    if (check_ec_hdr(ubi, ec_hdr)) {
        ubi_err(ubi, "self-check failed for PEB %d", pnum);
        goto fail;
    }
    return 0;
fail:
    ubi_dump_ec_hdr(ec_hdr);
    dump_stack();
    return -EINVAL;
}

// Reads the EC header back and requires a matching CRC, the right magic and valid fields, so an
// erased PEB fails as well. Unlike the checks that compare flash contents, this one returns
// -ENOMEM when it cannot get a buffer, and that stops the write it guards.
int dbg_check_peb_ec_hdr(ubi_device* ubi, int pnum)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    auto* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(size_t(ubi->ec_hdr_aligned_size), GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;
    int err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
    if (err && err != UBI_READ_BITFLIPS && !mtd_is_eccerr(err))
        goto out;
    {
        u32 crc = crc32_le(UBI_CRC32_INIT, reinterpret_cast<const u8*>(ec_hdr), UBI_EC_HDR_SIZE_CRC);
        u32 hdr_crc = be32_to_cpu(ec_hdr->hdr_crc);
        if (hdr_crc != crc) {
            ubi_err(ubi, "bad CRC, calculated %#08x, read %#08x", crc, hdr_crc);
            ubi_err(ubi, "self-check failed for PEB %d", pnum);
            ubi_dump_ec_hdr(ec_hdr);
            dump_stack();
            err = -EINVAL;
            goto out;
        }
    }
    // This overwrites a bit-flip or ECC result left in err: once the CRC matches, the read trouble
    // did not affect the header and must not fail the check.
    err = dbg_check_ec_hdr(ubi, pnum, ec_hdr);
out:
    kfree(ec_hdr);
    return err;
}

int dbg_check_vid_hdr(const ubi_device* ubi, int pnum, const ubi_vid_hdr* vid_hdr)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    u32 magic = be32_to_cpu(vid_hdr->magic);
    if (magic != UBI_VID_HDR_MAGIC) {
        ubi_err(ubi, "bad VID header magic %#08x at PEB %d, must be %#08x", magic, pnum,
                UBI_VID_HDR_MAGIC);
        goto fail;
    }
    if (check_vid_hdr(ubi, vid_hdr)) {
        ubi_err(ubi, "self-check failed for PEB %d", pnum);
        goto fail;
    }
    return 0;
fail:
    ubi_dump_vid_hdr(vid_hdr);
    dump_stack();
    return -EINVAL;
}

// The VID counterpart of dbg_check_peb_ec_hdr(). It goes through a vid_io_buf so that the header
// is found at the same shift as in normal reads.
int dbg_check_peb_vid_hdr(ubi_device* ubi, int pnum)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_hdr* vid_hdr = vidb->hdr;
    int err = ubi_io_read(ubi, vidb->buffer, pnum, ubi->vid_hdr_aligned_offset,
                          ubi->vid_hdr_aligned_size);
    if (err && err != UBI_READ_BITFLIPS && !mtd_is_eccerr(err))
        goto out;
    {
        u32 crc = crc32_le(UBI_CRC32_INIT, reinterpret_cast<const u8*>(vid_hdr), UBI_VID_HDR_SIZE_CRC);
        u32 hdr_crc = be32_to_cpu(vid_hdr->hdr_crc);
        if (hdr_crc != crc) {
            ubi_err(ubi, "bad VID header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc,
                    hdr_crc);
            ubi_err(ubi, "self-check failed for PEB %d", pnum);
            ubi_dump_vid_hdr(vid_hdr);
            dump_stack();
            err = -EINVAL;
            goto out;
        }
    }
    err = dbg_check_vid_hdr(ubi, pnum, vid_hdr);
out:
    ubi_free_vid_buf(vidb);
    return err;
}

// Reads the region back and compares it byte by byte with what was meant to be written, stopping
// at the first difference with -EINVAL. If no buffer can be allocated the comparison is skipped
// and 0 is returned, since a shortage of memory says nothing about the write.
int dbg_check_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    u8* buf1 = static_cast<u8*>(vmalloc(static_cast<unsigned long>(len)));
    if (!buf1) {
        ubi_err(ubi, "cannot allocate memory to check writes");
        return 0;
    }
    size_t read = 0;
    // mtd_read() is used directly, so the check sees a single plain read, without the retries and
    // emulated bit-flips of ubi_io_read().
    int err = mtd_read(ubi->mtd, peb_addr(ubi, pnum, offset), size_t(len), &read, buf1);
    if (err && !mtd_is_bitflip(err))
        goto out;
    // Corrected bit-flips are accepted, as the data returned is right; clearing err keeps them
    // from being reported as a failed write.
    err = 0;
    {
        const u8* orig = static_cast<const u8*>(buf);
        for (int i = 0; i < len; i++) {
            if (orig[i] == buf1[i])
                continue;
            ubi_err(ubi, "self-check failed for PEB %d:%d, len %d", pnum, offset, len);
            ubi_err(ubi, "data differ at position %d", i);
            // At least 128 bytes where the buffer has them.
            int dump_len = len - i;
            ubi_msg(ubi, "hex dump of the original buffer from %d to %d", i, i + dump_len);
            ubi_hexdump(orig + i, dump_len);
            ubi_msg(ubi, "hex dump of the read buffer from %d to %d", i, i + dump_len);
            ubi_hexdump(buf1 + i, dump_len);
            dump_stack();
            err = -EINVAL;
            break;
        }
    }
out:
    vfree(buf1);
    return err;
}

}  // namespace

// Confirms that a region is erased: 0 if every byte is 0xFF, -EINVAL if not, or the read error.
// With chk_io off, or when no buffer can be allocated, it returns 0 without looking, so 0 alone is
// no proof of an erased region. len must be positive.
int dbg_check_all_ff(ubi_device* ubi, int pnum, int offset, int len)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    u8* buf = static_cast<u8*>(vmalloc(static_cast<unsigned long>(len)));
    if (!buf) {
        ubi_err(ubi, "cannot allocate memory to check for 0xFFs");
        return 0;
    }
    size_t read = 0;
    int err = mtd_read(ubi->mtd, peb_addr(ubi, pnum, offset), size_t(len), &read, buf);
    if (err && !mtd_is_bitflip(err)) {
        ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zu bytes", err, len,
                pnum, offset, read);
        goto out;
    }
    err = 0;
    if (!buffer_is_pattern(buf, 0xff, len)) {
        ubi_err(ubi, "flash region at PEB %d:%d, length %d does not contain all 0xFF bytes",
                pnum, offset, len);
        ubi_err(ubi, "self-check failed for PEB %d", pnum);
        ubi_msg(ubi, "hex dump of the %d-%d region", offset, offset + len);
        // The whole region is dumped, not only the first wrong byte, which for a check after an
        // erase means the entire PEB.
        ubi_hexdump(buf, len);
        dump_stack();
        err = -EINVAL;
    }
out:
    vfree(buf);
    return err;
}

}  // namespace varnu

// Volume updates and atomic LEB changes: the data arrives through write() on the volume node
// after the starting ioctl, and only the exclusive opener that started the operation gets
// here. A volume update is framed by the update marker of the volume's table record: set on
// flash before the first LEB is unmapped, cleared only after the last byte is on flash, so a
// cut-off update leaves a volume that is refused until a complete one. A LEB change gathers
// the new contents in memory and replaces the LEB in one atomic step.
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

#include "ubi.h"

namespace varnu {

namespace {

constexpr int UBI_ALL = -1;  // every volume or LEB, for ubi_wl_flush

int set_update_marker(ubi_device* ubi, ubi_volume* vol)
{
    if (vol->upd_marker) {
        ubi_assert(ubi->vtbl[vol->vol_id].upd_marker);
        return 0;
    }
    ubi_vtbl_record vtbl_rec = ubi->vtbl[vol->vol_id];
    vtbl_rec.upd_marker = 1;
    mutex_guard m(&ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
    // The in-memory flag follows the attempt: a failed write may still have reached flash.
    vol->upd_marker = 1;
    return err;
}

int clear_update_marker(ubi_device* ubi, ubi_volume* vol, s64 bytes)
{
    ubi_assert(vol->upd_marker && ubi->vtbl[vol->vol_id].upd_marker);
    ubi_vtbl_record vtbl_rec = ubi->vtbl[vol->vol_id];
    vtbl_rec.upd_marker = 0;
    if (vol->vol_type == UBI_STATIC_VOLUME) {
        u32 rem;
        vol->corrupted = 0;
        vol->used_bytes = bytes;
        vol->used_ebs = int(u64_div_rem32(u64(bytes), u32(vol->usable_leb_size), &rem));
        vol->last_eb_bytes = int(rem);
        if (vol->last_eb_bytes)
            vol->used_ebs++;
        else
            vol->last_eb_bytes = vol->usable_leb_size;
    }
    mutex_guard m(&ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
    vol->upd_marker = 0;
    return err;
}

// Writes one collected LEB of an update. A dynamic volume's trailing 0xFF bytes are not
// written (a LEB of nothing but 0xFF stays unmapped); a static volume's LEB is written whole
// with its data size and the volume's used LEB count in the header.
int write_update_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int len, int used_ebs)
{
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        int l = round_up_multiple(len, ubi->min_io_size);
        memset(static_cast<u8*>(buf) + len, 0xFF, size_t(l - len));
        len = ubi_calc_data_len(ubi, buf, l);
        if (len == 0)
            return 0;
        return ubi_eba_write_leb(ubi, vol, lnum, buf, 0, len);
    }
    memset(static_cast<u8*>(buf) + len, 0, size_t(vol->usable_leb_size - len));
    return ubi_eba_write_leb_st(ubi, vol, lnum, buf, len, used_ebs);
}

}  // namespace

int ubi_calc_data_len(const ubi_device* ubi, const void* buf, int length)
{
    ubi_assert(!(length & (ubi->min_io_size - 1)));
    const u8* p = static_cast<const u8*>(buf);
    int i;
    for (i = length - 1; i >= 0; i--)
        if (p[i] != 0xFF)
            break;
    // The last byte that is not 0xFF decides; the result is whole write units.
    return round_up_multiple(i + 1, ubi->min_io_size);
}

int ubi_start_update(ubi_device* ubi, ubi_volume* vol, s64 bytes)
{
    ubi_assert(!vol->updating && !vol->changing_leb);
    vol->updating = 1;

    vol->upd_buf = vmalloc(ubi->leb_size);
    if (!vol->upd_buf)
        return -ENOMEM;

    int err = set_update_marker(ubi, vol);
    if (err)
        return err;
    for (int i = 0; i < vol->reserved_pebs; i++) {
        err = ubi_eba_unmap_leb(ubi, vol, i);
        if (err)
            return err;
    }
    // The old PEBs must be erased before the marker can mean "nothing old remains".
    err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    if (err)
        return err;

    if (bytes == 0) {
        err = clear_update_marker(ubi, vol, 0);
        if (err)
            return err;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
        vol->updating = 0;
        return 0;
    }
    vol->upd_ebs = int(div_u64(u64(bytes) + vol->usable_leb_size - 1, u32(vol->usable_leb_size)));
    vol->upd_bytes = bytes;
    vol->upd_received = 0;
    return 0;
}

int ubi_start_leb_change(ubi_device* ubi, ubi_volume* vol, const ubi_leb_change_req* req)
{
    ubi_assert(!vol->updating && !vol->changing_leb);
    if (req->bytes == 0)
        return ubi_eba_atomic_leb_change(ubi, vol, req->lnum, nullptr, 0);

    vol->upd_bytes = req->bytes;
    vol->upd_received = 0;
    vol->changing_leb = 1;
    vol->ch_lnum = req->lnum;
    vol->upd_buf = vmalloc(round_up_multiple(req->bytes, ubi->min_io_size));
    if (!vol->upd_buf)
        return -ENOMEM;
    return 0;
}

int ubi_more_update_data(ubi_device* ubi, ubi_volume* vol, const void* buf, int count)
{
    auto* ubuf = static_cast<const u8 __user*>(buf);
    if (ubi->ro_mode)
        return -EROFS;

    u32 offs;
    int lnum = int(u64_div_rem32(u64(vol->upd_received), u32(vol->usable_leb_size), &offs));
    if (vol->upd_received + count > vol->upd_bytes)
        count = int(vol->upd_bytes - vol->upd_received);
    int to_write = count;
    int err = 0;

    if (offs != 0) {
        // Complete the LEB that the previous call left partly collected.
        int len = min(vol->usable_leb_size - int(offs), count);
        if (user_copy_in(static_cast<u8*>(vol->upd_buf) + offs, ubuf, unsigned(len)))
            return -EFAULT;
        int flush_len = int(offs) + len;
        if (flush_len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
            err = write_update_leb(ubi, vol, lnum, vol->upd_buf, flush_len, vol->upd_ebs);
            if (err)
                return err;
        }
        vol->upd_received += len;
        count -= len;
        ubuf += len;
        lnum++;
    }

    while (count) {
        int len = min(count, vol->usable_leb_size);
        if (user_copy_in(vol->upd_buf, ubuf, unsigned(len)))
            return -EFAULT;
        if (len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
            err = write_update_leb(ubi, vol, lnum, vol->upd_buf, len, vol->upd_ebs);
            if (err)
                break;
        }
        vol->upd_received += len;
        count -= len;
        lnum++;
        ubuf += len;
    }

    ubi_assert(vol->upd_received <= vol->upd_bytes);
    if (vol->upd_received == vol->upd_bytes) {
        err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
        if (err)
            return err;
        err = clear_update_marker(ubi, vol, vol->upd_bytes);
        if (err)
            return err;
        vol->updating = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
        return to_write;
    }
    return err;
}

int ubi_more_leb_change_data(ubi_device* ubi, ubi_volume* vol, const void* buf, int count)
{
    if (ubi->ro_mode)
        return -EROFS;
    if (vol->upd_received + count > vol->upd_bytes)
        count = int(vol->upd_bytes - vol->upd_received);
    if (user_copy_in(static_cast<u8*>(vol->upd_buf) + vol->upd_received, static_cast<const u8 __user*>(buf),
                       unsigned(count)))
        return -EFAULT;
    vol->upd_received += count;

    if (vol->upd_received == vol->upd_bytes) {
        int len = round_up_multiple(int(vol->upd_bytes), ubi->min_io_size);
        memset(static_cast<u8*>(vol->upd_buf) + vol->upd_bytes, 0xFF, size_t(len - vol->upd_bytes));
        len = ubi_calc_data_len(ubi, vol->upd_buf, len);
        int err = ubi_eba_atomic_leb_change(ubi, vol, vol->ch_lnum, vol->upd_buf, len);
        if (err)
            return err;
    }

    ubi_assert(vol->upd_received <= vol->upd_bytes);
    if (vol->upd_received == vol->upd_bytes) {
        vol->changing_leb = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
        return count;
    }
    return 0;
}

}  // namespace varnu

// UBI's character devices: the control node "ubi_ctrl" (attach and detach), the node of each
// UBI device (volume creation, removal, re-size, rename, PEB checks) and the node of each
// volume (data, updates, atomic LEB changes, single-LEB access, the volume's block device).
//
// Attach and detach hold ubi_table_mutex; volume changes hold the device's device_mutex. An
// update or LEB change belongs to the descriptor that started it, which stays exclusive until
// the operation ends or the file is released.
#include <uapi/mtd/ubi-user.h>
#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

#include "ubi.h"

namespace varnu {

// Translates file operations on the three kinds of node into calls on the UBI core. A volume file
// keeps its descriptor in private_data from open to release, and reads and direct writes move
// through by_pieces one LEB part at a time. An update or LEB change starts with an ioctl that
// makes the descriptor exclusive; later writes feed it until the announced bytes have arrived, and
// then the descriptor returns to read-write. The flags updating and changing_leb on the volume
// tell write and release which of these is under way. Device and control ioctls check the request
// first and take the mutex only around the change itself.
static_assert(sizeof(ubi_attach_req) == 24);
static_assert(sizeof(ubi_mkvol_req) == 152);
static_assert(__builtin_offsetof(ubi_mkvol_req, name) == 24);
static_assert(sizeof(ubi_rsvol_req) == 12);
// These records are copied byte for byte from user space, so a changed size or offset would break
// existing programs. Here 16 bytes of header and 32 entries of 136 bytes make 4368.
static_assert(sizeof(ubi_rnvol_req) == 4368);
static_assert(__builtin_offsetof(ubi_rnvol_req, ents) == 16);
static_assert(sizeof(ubi_rnvol_req::ents[0]) == 136);
static_assert(sizeof(ubi_leb_change_req) == 16);
static_assert(sizeof(ubi_map_req) == 8);
static_assert(sizeof(ubi_set_vol_prop_req) == 16);
static_assert(sizeof(ubi_blkcreate_req) == 128);

namespace {

// Makes desc the volume's only opener for an update or LEB change; returns its old mode.
int get_exclusive(ubi_volume_desc* desc)
{
    ubi_volume* vol = desc->vol;
    spin_lock_guard g(&vol->ubi->volumes_lock);
    // The caller's own descriptor accounts for one user, so a sum above 1 means that somebody else
    // has the volume open.
    int users = vol->readers + vol->writers + vol->exclusive + vol->metaonly;
    ubi_assert(users > 0);
    if (users > 1) {
        // The lock is dropped before the message is printed; the counters are still unchanged at
        // this point.
        g.unlock();
        ubi_err(vol->ubi, "%d users for volume %d", users, vol->vol_id);
        return -EBUSY;
    }
    // Clearing all three moves the caller's single count to exclusive, whichever counter held it.
    vol->readers = vol->writers = vol->metaonly = 0;
    vol->exclusive = 1;
    // Modes are not negative, so callers can tell success from -EBUSY by the sign.
    int err = desc->mode;
    desc->mode = UBI_EXCLUSIVE;
    return err;
}

// Ends the exclusive hand-over: the descriptor is read-write again.
void revoke_exclusive(ubi_volume_desc* desc)
{
    ubi_volume* vol = desc->vol;
    spin_lock_guard g(&vol->ubi->volumes_lock);
    // The mode goes back to read-write whatever it was before, which is right only because the
    // ioctls that start an operation refuse read-only descriptors first.
    ubi_assert(vol->readers == 0 && vol->writers == 0 && vol->metaonly == 0);
    ubi_assert(vol->exclusive == 1 && desc->mode == UBI_EXCLUSIVE);
    vol->exclusive = 0;
    vol->writers = 1;
    desc->mode = UBI_READWRITE;
}

ubi_volume_desc* file_desc(filp* file) { return static_cast<ubi_volume_desc*>(file->private_data); }

// The descriptor opened here belongs to the file and is closed in vol_cdev_release.
int vol_cdev_open(inode* ino, filp* file)
{
    int ubi_num = ubi_major_to_num(int(imajor(ino)));
    if (ubi_num < 0)
        return ubi_num;
    // Minor 0 is the UBI device's own node, so volume numbers are shifted by one: minor 3 is
    // volume 2.
    int vol_id = int(iminor(ino)) - 1;
    int mode = (file->f_mode & FM_WRITE) ? UBI_READWRITE : UBI_READONLY;
    ubi_volume_desc* desc = ubi_open_volume(ubi_num, vol_id, mode);
    if (IS_ERR(desc))
        return int(PTR_ERR(desc));
    file->private_data = desc;
    return 0;
}

int vol_cdev_release(inode*, filp* file)
{
    ubi_volume_desc* desc = file_desc(file);
    ubi_volume* vol = desc->vol;
    // At most one of the two operations can be open, and both collect data in upd_buf, so each
    // branch clears its flag and frees that buffer.
    if (vol->updating) {
        ubi_warn(vol->ubi, "update of volume %d not finished, volume is damaged", vol->vol_id);
        ubi_assert(!vol->changing_leb);
        vol->updating = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
    } else if (vol->changing_leb) {
        vol->changing_leb = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
    }
    // Must come last: the volume record may be freed by the close, so vol cannot be used after it.
    ubi_close_volume(desc);
    return 0;
}

// Positions are bounded by used_bytes, the same end that reads and direct writes stop at.
s64 vol_cdev_llseek(filp* file, s64 offset, int origin)
{
    ubi_volume* vol = file_desc(file)->vol;
    if (vol->updating) {
        ubi_err(vol->ubi, "updating");
        return -EBUSY;
    }
    return fixed_size_llseek(file, offset, origin, vol->used_bytes);
}

// Syncs the whole UBI device; the byte range and datasync are not used. The inode lock makes syncs
// through the same node take turns.
int vol_cdev_fsync(filp* file, s64 start, s64 end, int datasync)
{
    ubi_device* ubi = file_desc(file)->vol->ubi;
    inode* ino = file->f_inode;
    inode_lock(ino);
    int err = ubi_sync(ubi->ubi_num);
    inode_unlock(ino);
    return err;
}

// A buffer for one piece of a read or direct write: a whole LEB, or less for a short count.
int piece_buffer_size(const ubi_device* ubi, const ubi_volume* vol, size_t count)
{
    // A short count is rounded up to whole I/O units: with units of 2048 bytes, 3000 gives a
    // buffer of 4096. The length moved is still bounded by the count.
    if (count < size_t(vol->usable_leb_size))
        return round_up_multiple(int(count), ubi->min_io_size);
    return vol->usable_leb_size;
}

// Moves count bytes at *offp between the caller and the volume through one buffer, in pieces
// that never cross a LEB's end; `piece` (LEB, offset, buffer, length, bytes done before it)
// moves one. The position advances per piece. The count, or the first error.
template <typename Piece>
ssize_t by_pieces(const ubi_device* ubi, const ubi_volume* vol, size_t count, s64* offp, Piece piece)
{
    int tbuf_size = piece_buffer_size(ubi, vol, count);
    char* tbuf = static_cast<char*>(vmalloc(tbuf_size));
    if (!tbuf)
        return -ENOMEM;
    u32 off;
    // With 126976 usable bytes per LEB, position 130000 is LEB 1, offset 3024.
    int lnum = int(u64_div_rem32(u64(*offp), u32(vol->usable_leb_size), &off));
    size_t done = 0;
    int err = 0;
    while (done < count) {
        cond_resched();
        int len = int(min(count - done, size_t(tbuf_size)));
        // Cuts the piece at the LEB's end. Continuing that example with a count of 200000, the
        // first piece shrinks to 123952 bytes and the second takes the other 76048 from the start
        // of LEB 2.
        if (int(off) + len >= vol->usable_leb_size)
            len = vol->usable_leb_size - int(off);
        err = piece(lnum, int(off), tbuf, len, done);
        if (err)
            break;
        off += unsigned(len);
        if (int(off) == vol->usable_leb_size) {
            lnum++;
            off = 0;
        }
        done += size_t(len);
        *offp += len;
    }
    vfree(tbuf);
    return err ? err : ssize_t(count);
}

ssize_t vol_cdev_read(filp* file, char __user* buf, size_t count, s64* offp)
{
    ubi_volume* vol = file_desc(file)->vol;
    ubi_device* ubi = vol->ubi;
    if (vol->updating) {
        ubi_err(ubi, "updating");
        return -EBUSY;
    }
    // An update that began and did not finish leaves the marker set, and the contents cannot be
    // relied on until a new update completes.
    if (vol->upd_marker) {
        ubi_err(ubi, "damaged volume, update marker is set");
        return -EBADF;
    }
    if (*offp >= vol->used_bytes || count == 0)
        return 0;
    // The check above makes the difference positive: with 1000 bytes used and position 900, a
    // request for 300 is cut to 100.
    if (s64(count) > vol->used_bytes - *offp)
        count = size_t(vol->used_bytes - *offp);

    return by_pieces(ubi, vol, count, offp, [&](int lnum, int off, char* tbuf, int len, size_t done) {
        int err = ubi_eba_read_leb(ubi, vol, lnum, tbuf, off, len, 0);
        if (!err && user_copy_out(buf + done, tbuf, unsigned(len)))
            err = -EFAULT;
        return err;
    });
}

// Plain LEB writes, allowed only when the volume's direct-write property is on.
ssize_t vol_cdev_direct_write(filp* file, const char __user* buf, size_t count, s64* offp)
{
    ubi_volume* vol = file_desc(file)->vol;
    ubi_device* ubi = vol->ubi;
    // The property is off unless UBI_IOC_SET_PROP has turned it on for this volume.
    if (!vol->direct_writes)
        return -EPERM;
    // Static volumes carry a checksum over their contents, so they are changed by a whole update
    // rather than piecemeal.
    if (vol->vol_type == UBI_STATIC_VOLUME)
        return -EROFS;

    u32 off;
    (void)u64_div_rem32(u64(*offp), u32(vol->usable_leb_size), &off);
    // Flash is written in whole I/O units, and the mask works because the unit is a power of two.
    // With 2048, offset 4096 leaves 0 and passes, 5000 leaves 904 and is refused. The offset
    // within the LEB is tested, not the position in the volume.
    if (off & unsigned(ubi->min_io_size - 1)) {
        ubi_err(ubi, "unaligned position");
        return -EINVAL;
    }
    if (*offp >= vol->used_bytes)
        return 0;  // nothing of the write fits
    if (s64(count) > vol->used_bytes - *offp)
        count = size_t(vol->used_bytes - *offp);
    // Tested after the cut at used_bytes, so a write that was aligned as requested can still be
    // refused when the volume's end shortens it to a partial unit.
    if (count & size_t(ubi->min_io_size - 1)) {
        ubi_err(ubi, "unaligned write length");
        return -EINVAL;
    }

    return by_pieces(ubi, vol, count, offp, [&](int lnum, int off, char* tbuf, int len, size_t done) {
        if (user_copy_in(tbuf, buf + done, unsigned(len)))
            return -EFAULT;
        return ubi_eba_write_leb(ubi, vol, lnum, tbuf, off, len);
    });
}

ssize_t vol_cdev_write(filp* file, const char __user* buf, size_t count, s64* offp)
{
    ubi_volume_desc* desc = file_desc(file);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    // Without an operation under way, a write is an ordinary one to the current position;
    // otherwise the position plays no part and the data goes to the collector.
    if (!vol->updating && !vol->changing_leb)
        return vol_cdev_direct_write(file, buf, count, offp);

    // The collectors count in int; a larger write is taken in part and its caller writes on.
    int n = int(min(count, size_t(INT_MAX)));
    int err = vol->updating ? ubi_more_update_data(ubi, vol, buf, n) : ubi_more_leb_change_data(ubi, vol, buf, n);
    if (err < 0) {
        ubi_err(ubi, "cannot accept more %ld bytes of data, error %d", long(count), err);
        return err;
    }
    // Zero from the collector means that it took all n bytes and waits for more. A positive result
    // means that the operation is complete and says how many bytes of this call it used.
    if (err == 0)
        return ssize_t(n);

    // The operation is complete: check the data of a static volume and hand the descriptor
    // back to read-write.
    count = size_t(err);
    err = check_static_volume(ubi, vol->vol_id);
    if (err < 0)
        return err;
    // Corruption does not fail the write: the data was taken, and the volume is only marked.
    if (err == 1) {
        ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol->vol_id, ubi->ubi_num);
        vol->corrupted = 1;
    }
    vol->checked = 1;
    ubi_notify_volume(ubi, vol, UBI_VOLUME_UPDATED);
    // Done after the flags are set and the notice is sent, so the volume stays exclusive until its
    // new state is recorded.
    revoke_exclusive(desc);
    return ssize_t(count);
}

long vol_cdev_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    ubi_volume_desc* desc = file_desc(file);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    void __user* argp = reinterpret_cast<void __user*>(arg);
    int err = 0;

    switch (cmd) {
    case UBI_IOCVOLUP: {
        if (!capable(CAP_SYS_RESOURCE))
            return -EPERM;
        s64 bytes;
        if (user_copy_in(&bytes, argp, sizeof(bytes)))
            return -EFAULT;
        if (desc->mode == UBI_READONLY)
            return -EROFS;
        // Computed in 64 bits, since 20000 blocks of 126976 bytes already exceed the range of an
        // int.
        s64 rsvd_bytes = s64(vol->reserved_pebs) * vol->usable_leb_size;
        if (bytes < 0 || bytes > rsvd_bytes)
            return -EINVAL;
        // On success the descriptor stays exclusive after this ioctl returns; vol_cdev_write or
        // the release ends that.
        err = get_exclusive(desc);
        if (err < 0)
            return err;
        err = ubi_start_update(ubi, vol, bytes);
        // An update to zero bytes has no data to wait for, so no write would ever end it. It is
        // finished here instead.
        if (bytes == 0) {
            ubi_notify_volume(ubi, vol, UBI_VOLUME_UPDATED);
            revoke_exclusive(desc);
        }
        return err;
    }
    case UBI_IOC_LEB_ERASE: {
        s32 lnum;
        if (get_user(lnum, static_cast<const s32 __user*>(argp)))
            return -EFAULT;
        if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
            return -EROFS;
        if (lnum < 0 || lnum >= vol->reserved_pebs)
            return -EINVAL;
        err = ubi_eba_unmap_leb(ubi, vol, lnum);
        if (err)
            return err;
        // Unmapping only queues the old block for erasure. The flush, with -1 matching any volume
        // and any LEB, waits until that work is done, which UBI_IOC_LEB_UNMAP does not ask for.
        return ubi_wl_flush(ubi, -1, -1);
    }
    case UBI_IOC_LEB_CHANGE: {
        ubi_leb_change_req req;
        if (user_copy_in(&req, argp, sizeof(req)))
            return -EFAULT;
        if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
            return -EROFS;
        // The new contents replace one LEB, so they may not be longer than its usable size.
        if (req.lnum < 0 || req.lnum >= vol->reserved_pebs || req.bytes < 0 || req.bytes > vol->usable_leb_size)
            return -EINVAL;
        err = get_exclusive(desc);
        if (err < 0)
            return err;
        err = ubi_start_leb_change(ubi, vol, &req);
        // As with an empty update, no write will follow to give up the exclusive mode.
        if (req.bytes == 0)
            revoke_exclusive(desc);
        return err;
    }
    case UBI_IOC_LEB_MAP: {
        ubi_map_req req;
        if (user_copy_in(&req, argp, sizeof(req)))
            return -EFAULT;
        return ubi_leb_map(desc, req.lnum);
    }
    case UBI_IOC_LEB_UNMAP: {
        s32 lnum;
        if (get_user(lnum, static_cast<const s32 __user*>(argp)))
            return -EFAULT;
        return ubi_leb_unmap(desc, lnum);
    }
    case UBI_IOC_IS_MAPPED: {
        s32 lnum;
        if (get_user(lnum, static_cast<const s32 __user*>(argp)))
            return -EFAULT;
        // The answer is the ioctl's own return value: positive when mapped, zero when not,
        // negative on error.
        return ubi_is_mapped(desc, lnum);
    }
    case UBI_IOC_SET_PROP: {
        ubi_set_vol_prop_req req;
        if (user_copy_in(&req, argp, sizeof(req)))
            return -EFAULT;
        if (req.property != UBI_VOL_PROP_DIRECT_WRITE)
            return -EINVAL;
        mutex_guard m(&ubi->device_mutex);
        // Compared with zero rather than stored as given, so 2 turns the property on just as 1
        // does.
        desc->vol->direct_writes = req.value != 0;
        return 0;
    }
    case UBI_IOC_BLOCK_CREATE: {
        ubi_volume_info vi;
        // The block layer is given a description of the volume, not this file's descriptor.
        ubi_get_volume_info(desc, &vi);
        return ubiblock_create(&vi);
    }
    case UBI_IOC_BLOCK_REMOVE: {
        ubi_volume_info vi;
        ubi_get_volume_info(desc, &vi);
        return ubiblock_remove(&vi);
    }
    default:
        return -ENOTTY;
    }
}

// Checks a creation request from user space before anything is allocated.
int verify_mkvol_req(const ubi_device* ubi, const ubi_mkvol_req* req)
{
    int err = -EINVAL;
    if (req->bytes < 0 || req->alignment < 0 || req->vol_type < 0 || req->name_len < 0)
        goto bad;
    // The automatic number is the one negative value let through; explicit ones run from 0 to
    // vtbl_slots - 1.
    if ((req->vol_id < 0 && req->vol_id != UBI_VOL_NUM_AUTO) || req->vol_id >= ubi->vtbl_slots)
        goto bad;
    if (req->alignment == 0 || req->bytes == 0)
        goto bad;
    if (req->vol_type != UBI_DYNAMIC_VOLUME && req->vol_type != UBI_STATIC_VOLUME)
        goto bad;
    // Unknown flag bits are refused rather than ignored.
    if (req->flags & ~UBI_VOL_SKIP_CRC_CHECK_FLG)
        goto bad;
    // Only static volumes have a data checksum to skip.
    if ((req->flags & UBI_VOL_SKIP_CRC_CHECK_FLG) && req->vol_type == UBI_DYNAMIC_VOLUME)
        goto bad;
    if (req->alignment > ubi->leb_size)
        goto bad;
    // An alignment of 1 means none. Others must be whole I/O units: with 2048, 4096 passes and
    // 3000 does not.
    if (req->alignment != 1 && req->alignment % ubi->min_io_size)
        goto bad;
    if (req->name[0] == '\0' || req->name_len == 0)
        goto bad;
    // Must come before the scan below, which looks at name_len + 1 bytes and so relies on the
    // length fitting the name field.
    if (req->name_len > UBI_MAX_VOLUME_NAME) {
        err = -ENAMETOOLONG;
        goto bad;
    }
    // The terminator must sit exactly at name_len. "abc" passes with 3; with 2 the scan runs on to
    // 3, and with 5 it stops early at 3, so both are refused.
    if (int(strnlen(req->name, size_t(req->name_len) + 1)) != req->name_len)
        goto bad;
    return 0;

bad:
    ubi_err(ubi, "bad volume creation request");
    ubi_dump_mkvol_req(req);
    return err;
}

// Entries own their descriptors, so each is closed before its entry is freed. An empty list is
// fine.
void free_rename_list(list_head* rename_list)
{
    while (!list_empty(rename_list)) {
        ubi_rename_entry* re = list_first_entry(rename_list, &ubi_rename_entry::list);
        list_unlink(&re->list);
        ubi_close_volume(re->desc);
        kfree(re);
    }
}

int rename_volumes_ioctl(ubi_device* ubi, const ubi_rnvol_req* req)
{
    // The cast covers negative counts too: -1 becomes 4294967295 and is far above the limit.
    if (unsigned(req->count) > UBI_MAX_RNVOL)
        return -EINVAL;
    if (req->count == 0)
        return 0;

    // The names as user space gave them, terminated at their lengths.
    char names[UBI_MAX_RNVOL][UBI_MAX_VOLUME_NAME + 1];
    for (int i = 0; i < req->count; i++) {
        const auto& ent = req->ents[i];
        if (ent.vol_id < 0 || ent.vol_id >= ubi->vtbl_slots || ent.name_len < 0)
            return -EINVAL;
        // Both length checks have to precede the copy, which trusts name_len. The strlen test
        // afterwards catches a zero byte inside the name.
        if (ent.name_len > UBI_MAX_VOLUME_NAME)
            return -ENAMETOOLONG;
        memcpy(names[i], ent.name, size_t(ent.name_len));
        names[i][ent.name_len] = '\0';
        if (int(strlen(names[i])) != ent.name_len)
            return -EINVAL;
    }
    // Compares every pair, since two entries for one volume or one name would have no single
    // outcome.
    for (int i = 0; i < req->count - 1; i++) {
        for (int n = i + 1; n < req->count; n++) {
            if (req->ents[i].vol_id == req->ents[n].vol_id) {
                ubi_err(ubi, "duplicated volume id %d", req->ents[i].vol_id);
                return -EINVAL;
            }
            if (!strcmp(names[i], names[n])) {
                ubi_err(ubi, "duplicated volume name \"%s\"", names[i]);
                return -EINVAL;
            }
        }
    }

    list_head rename_list;
    list_init(&rename_list);
    int err = 0;
    for (int i = 0; i < req->count; i++) {
        int vol_id = req->ents[i].vol_id;
        int name_len = req->ents[i].name_len;
        auto* re = static_cast<ubi_rename_entry*>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
        if (!re) {
            err = -ENOMEM;
            goto out_free;
        }
        // Metadata-only mode lets a volume be renamed while others have it open for data.
        re->desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_METAONLY);
        if (IS_ERR(re->desc)) {
            err = int(PTR_ERR(re->desc));
            ubi_err(ubi, "cannot open volume %d, error %d", vol_id, err);
            // The entry is not on the list yet, so free_rename_list would not find it.
            kfree(re);
            goto out_free;
        }
        ubi_volume* vol = re->desc->vol;
        if (vol->name_len == name_len && !memcmp(vol->name, names[i], size_t(name_len))) {
            // Already named so: nothing to do for this one.
            ubi_close_volume(re->desc);
            kfree(re);
            continue;
        }
        re->new_name_len = name_len;
        memcpy(re->new_name, names[i], size_t(name_len) + 1);
        list_push_back(&re->list, &rename_list);
    }
    if (list_empty(&rename_list))
        return 0;

    // A volume that holds one of the new names and is not itself renamed gives the name up
    // by being removed, before the others are renamed.
    for (ubi_rename_entry* re : list_entries(&rename_list, &ubi_rename_entry::list)) {
        if (re->remove)
            continue;
        bool taken_by_renamed = false;
        for (ubi_rename_entry* re1 : list_entries(&rename_list, &ubi_rename_entry::list)) {
            if (re1->remove)
                continue;
            ubi_volume* vol = re1->desc->vol;
            // Swapping A and B ends here for both entries, as each new name belongs to a volume
            // that is itself being renamed. Renaming only A to an existing B finds no match, and
            // the old B is opened for removal below.
            if (re->new_name_len == vol->name_len && !memcmp(re->new_name, vol->name, size_t(vol->name_len))) {
                taken_by_renamed = true;
                break;
            }
        }
        if (taken_by_renamed)
            continue;
        // Exclusive mode makes the whole request fail, before anything has changed, if the volume
        // to be removed is in use.
        ubi_volume_desc* desc = ubi_open_volume_nm(ubi->ubi_num, re->new_name, UBI_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = int(PTR_ERR(desc));
            if (err == -ENODEV) {
                err = 0;
                continue;  // the name is free
            }
            ubi_err(ubi, "cannot open volume \"%s\", error %d", re->new_name, err);
            goto out_free;
        }
        auto* re1 = static_cast<ubi_rename_entry*>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
        if (!re1) {
            err = -ENOMEM;
            ubi_close_volume(desc);
            goto out_free;
        }
        re1->remove = 1;
        re1->desc = desc;
        // Added at the front, behind the walk, so the loop does not meet it; removals are thereby
        // also ahead of the renames.
        list_push_front(&re1->list, &rename_list);
    }

    {
        mutex_guard m(&ubi->device_mutex);
        err = rename_volumes(ubi, &rename_list);
    }

// Success passes here as well: the descriptors are closed once device_mutex has been released.
out_free:
    free_rename_list(&rename_list);
    return err;
}

long ubi_cdev_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    // Takes a reference that is put at the end of the function, so every case must leave by break
    // and not by return.
    ubi_device* ubi = ubi_get_by_major(int(imajor(file->f_inode)));
    if (!ubi)
        return -ENODEV;
    void __user* argp = reinterpret_cast<void __user*>(arg);
    long err = 0;

    switch (cmd) {
    case UBI_IOCMKVOL: {
        ubi_mkvol_req req;
        if (user_copy_in(&req, argp, sizeof(req))) {
            err = -EFAULT;
            break;
        }
        err = verify_mkvol_req(ubi, &req);
        if (err)
            break;
        {
            mutex_guard m(&ubi->device_mutex);
            err = create_volume(ubi, &req);
        }
        if (err)
            break;
        // Reports the volume's number through the first four bytes of the request, which matters
        // when the caller asked for an automatic one.
        if (__put_user_4(argp, u32(req.vol_id)))
            err = -EFAULT;
        break;
    }
    case UBI_IOCRMVOL: {
        s32 vol_id;
        if (get_user(vol_id, static_cast<const s32 __user*>(argp))) {
            err = -EFAULT;
            break;
        }
        // Exclusive mode refuses the removal while anybody else has the volume open.
        ubi_volume_desc* desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            break;
        }
        {
            mutex_guard m(&ubi->device_mutex);
            err = ubi_remove_volume(desc, 0);
        }
        // The last close frees the volume record.
        ubi_close_volume(desc);
        break;
    }
    case UBI_IOCRSVOL: {
        ubi_rsvol_req req;
        if (user_copy_in(&req, argp, sizeof(req))) {
            err = -EFAULT;
            break;
        }
        if (req.bytes <= 0 || req.vol_id < 0 || req.vol_id >= ubi->vtbl_slots) {
            err = -EINVAL;
            break;
        }
        ubi_volume_desc* desc = ubi_open_volume(ubi->ubi_num, req.vol_id, UBI_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            break;
        }
        // Rounds up to whole LEBs: 300000 bytes at 126976 per LEB give 426975 / 126976, which is
        // 3. The volume is opened first because the LEB size comes from it.
        int pebs = int(div_u64(u64(req.bytes) + desc->vol->usable_leb_size - 1, u32(desc->vol->usable_leb_size)));
        {
            mutex_guard m(&ubi->device_mutex);
            err = resize_volume(desc, pebs);
        }
        ubi_close_volume(desc);
        break;
    }
    case UBI_IOCRNVOL: {
        // At 4368 bytes the request is too large to keep on the kernel stack.
        auto* req = static_cast<ubi_rnvol_req*>(kmalloc(sizeof(ubi_rnvol_req), GFP_KERNEL));
        if (!req) {
            err = -ENOMEM;
            break;
        }
        if (user_copy_in(req, argp, sizeof(*req)))
            err = -EFAULT;
        else
            err = rename_volumes_ioctl(ubi, req);
        kfree(req);
        break;
    }
    case UBI_IOC_CHECK_PEB:
    case UBI_IOC_SCRUB_PEB: {
        s32 pnum;
        if (get_user(pnum, static_cast<const s32 __user*>(argp))) {
            err = -EFAULT;
            break;
        }
        // The two commands differ only in the last argument, which for a scrub asks for it whether
        // or not bit flips are found.
        err = ubi_wl_check_bitflips(ubi, pnum, cmd == UBI_IOC_SCRUB_PEB);
        break;
    }
    default:
        err = -ENOTTY;
        break;
    }
    ubi_device_put(ubi);
    return err;
}

long ctrl_cdev_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    void __user* argp = reinterpret_cast<void __user*>(arg);

    switch (cmd) {
    case UBI_IOCATT: {
        ubi_attach_req req;
        if (user_copy_in(&req, argp, sizeof(req)))
            return -EFAULT;
        if (req.mtd_num < 0 || (req.ubi_num < 0 && req.ubi_num != UBI_DEV_NUM_AUTO))
            return -EINVAL;
        // This reference passes to the UBI device when the attach succeeds, and has to be put back
        // here when it fails.
        mtd_device* mtd = get_mtd_device(nullptr, req.mtd_num);
        if (IS_ERR(mtd))
            return PTR_ERR(mtd);
        int err;
        {
            mutex_guard m(&ubi_table_mutex);
            err = ubi_attach_mtd_dev(mtd, req.ubi_num, req.vid_hdr_offset, req.max_beb_per1024);
        }
        if (err < 0) {
            put_mtd_device(mtd);
            return err;
        }
        // A result of zero or more is the new device's number. It goes back through the request's
        // first four bytes, while the ioctl itself returns 0.
        if (__put_user_4(argp, u32(err)))
            return -EFAULT;
        return 0;
    }
    case UBI_IOCDET: {
        s32 ubi_num;
        if (get_user(ubi_num, static_cast<const s32 __user*>(argp)))
            return -EFAULT;
        // The guard lasts to the end of the case, so the detach runs wholly under the table lock.
        mutex_guard m(&ubi_table_mutex);
        return ubi_detach_mtd_dev(ubi_num, 0);
    }
    default:
        return -ENOTTY;
    }
}

}  // namespace

// Kept with the request's checks: the record is the user ABI's, which only this file reads.
void ubi_dump_mkvol_req(const ubi_mkvol_req* req)
{
    // Room for 16 characters and a terminator. The request may have been refused for an
    // unterminated name, so the text is cut and ended here before printing.
    char nm[17];
    pr_err("Volume creation request dump:\n");
    pr_err("\tvol_id    %d\n", req->vol_id);
    pr_err("\talignment %d\n", req->alignment);
    pr_err("\tbytes     %lld\n", static_cast<long long>(req->bytes));
    pr_err("\tvol_type  %d\n", req->vol_type);
    pr_err("\tname_len  %d\n", req->name_len);
    memcpy(nm, req->name, 16);
    nm[16] = 0;
    pr_err("\t1st 16 characters of name: %s\n", nm);
}

const file_operations ubi_vol_cdev_operations = {
    .llseek = vol_cdev_llseek,
    .read = vol_cdev_read,
    .write = vol_cdev_write,
    .unlocked_ioctl = vol_cdev_ioctl,
    .open = vol_cdev_open,
    .release = vol_cdev_release,
    .fsync = vol_cdev_fsync,
};

// There is no open or release handler: each ioctl finds the device by its major number and holds a
// reference only while it runs.
const file_operations ubi_cdev_operations = {
    .llseek = no_llseek,
    .unlocked_ioctl = ubi_cdev_ioctl,
};

const file_operations ubi_ctrl_cdev_operations = {
    .llseek = no_llseek,
    .unlocked_ioctl = ctrl_cdev_ioctl,
};

}  // namespace varnu

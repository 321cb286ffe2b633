// Volume management: creating, removing, re-sizing and renaming volumes at run time, the
// devices and nodes of the volumes found at attach, and the volumes' sysfs attributes.
//
// The callers (the device node's ioctls) hold device_mutex, so one change of a device runs at
// a time; the volumes lock guards the slots, vol_count, the PEB accounting and ref_count and
// is never held across flash I/O. avail_pebs + rsvd_pebs stays constant.
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/slab.h>
#include <varnu/printk.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "ubi.h"

namespace varnu {

namespace {

// Valid only for a device that is embedded in a ubi_volume as its dev member, since the address of
// the record is computed from the address of the member.
ubi_volume* dev_to_vol(device* dev) { return container_of(dev, &ubi_volume::dev); }

// Each value selects one instantiation of vol_attribute_show, so the attributes share the
// reference handling and differ only in the line they print.
enum class vol_attr { reserved_ebs, type, name, corrupted, alignment, usable_eb_size, data_bytes, upd_marker };

// Declared ahead of its definition because the attribute objects below store the address of each
// instantiation.
template <vol_attr which>
ssize_t vol_attribute_show(device* dev, device_attribute* attr, char* buf);

// Mode 0444 and a null store callback make this attribute read-only, and the same holds for the
// ones that follow.
device_attribute attr_vol_reserved_ebs = {{"reserved_ebs", 0444}, vol_attribute_show<vol_attr::reserved_ebs>, nullptr};
device_attribute attr_vol_type = {{"type", 0444}, vol_attribute_show<vol_attr::type>, nullptr};
device_attribute attr_vol_name = {{"name", 0444}, vol_attribute_show<vol_attr::name>, nullptr};
device_attribute attr_vol_corrupted = {{"corrupted", 0444}, vol_attribute_show<vol_attr::corrupted>, nullptr};
device_attribute attr_vol_alignment = {{"alignment", 0444}, vol_attribute_show<vol_attr::alignment>, nullptr};
device_attribute attr_vol_usable_eb_size = {{"usable_eb_size", 0444}, vol_attribute_show<vol_attr::usable_eb_size>,
                                            nullptr};
device_attribute attr_vol_data_bytes = {{"data_bytes", 0444}, vol_attribute_show<vol_attr::data_bytes>, nullptr};
device_attribute attr_vol_upd_marker = {{"upd_marker", 0444}, vol_attribute_show<vol_attr::upd_marker>, nullptr};

// The list ends with nullptr because sysfs walks it until it meets a null entry. A new attribute
// needs a vol_attr value, a case in vol_attribute_show, a device_attribute and an entry here.
attribute* volume_attrs[] = {
    &attr_vol_reserved_ebs.attr, &attr_vol_type.attr,           &attr_vol_name.attr,
    &attr_vol_corrupted.attr,    &attr_vol_alignment.attr,      &attr_vol_usable_eb_size.attr,
    &attr_vol_data_bytes.attr,   &attr_vol_upd_marker.attr,     nullptr,
};
attribute_group volume_group = {.attrs = volume_attrs};
const attribute_group* volume_groups[] = {&volume_group, nullptr};

// The volume's record stays alive while a descriptor holds it; a read that races with the
// volume's removal finds the slot changed and answers -ENODEV. ref_count held meanwhile makes
// a removal fail with -EBUSY instead.
template <vol_attr which>
ssize_t vol_attribute_show(device* dev, device_attribute* attr, char* buf)
{
    ubi_volume* vol = dev_to_vol(dev);
    // Takes a reference on the UBI device by number, so that the device and its volumes_lock stay
    // valid until ubi_device_put. Each return after this point has to drop it.
    ubi_device* ubi = ubi_get_device(vol->ubi->ubi_num);
    if (!ubi)
        return -ENODEV;
    {
        spin_lock_guard g(&ubi->volumes_lock);
        if (!ubi->volumes[vol->vol_id]) {
            // The lock lives inside ubi, so it is released before the reference that keeps ubi
            // alive is given up.
            g.unlock();
            ubi_device_put(ubi);
            return -ENODEV;
        }
        // Taken in the same critical section as the slot test. A removal clears the slot under
        // this lock too, so it either sees the raised count or has already emptied the slot.
        vol->ref_count++;
    }

    ssize_t ret;
    // The selector is a template parameter, so it is a constant in each instantiation and exactly
    // one case can run. The formatting happens outside the spin lock, with ref_count keeping the
    // volume in place.
    switch (which) {
    case vol_attr::reserved_ebs:
        ret = sysfs_emit(buf, "%d\n", vol->reserved_pebs);
        break;
    case vol_attr::type:
        ret = sysfs_emit(buf, "%s\n", vol->vol_type == UBI_DYNAMIC_VOLUME ? "dynamic" : "static");
        break;
    case vol_attr::name:
        ret = sysfs_emit(buf, "%s\n", vol->name);
        break;
    case vol_attr::corrupted:
        ret = sysfs_emit(buf, "%d\n", int(vol->corrupted));
        break;
    case vol_attr::alignment:
        ret = sysfs_emit(buf, "%d\n", vol->alignment);
        break;
    case vol_attr::usable_eb_size:
        ret = sysfs_emit(buf, "%d\n", vol->usable_leb_size);
        break;
    case vol_attr::data_bytes:
        ret = sysfs_emit(buf, "%lld\n", static_cast<long long>(vol->used_bytes));
        break;
    case vol_attr::upd_marker:
        ret = sysfs_emit(buf, "%d\n", int(vol->upd_marker));
        break;
    }

    {
        spin_lock_guard g(&ubi->volumes_lock);
        vol->ref_count--;
        ubi_assert(vol->ref_count >= 0);
    }
    ubi_device_put(ubi);
    return ret;
}

// The release of a volume's device: the last reference frees the LEB table and the record.
void release_volume(device* dev)
{
    ubi_volume* vol = dev_to_vol(dev);
    // Passing nullptr drops the table the volume still owns. It has to come before the destructor,
    // because the pointer to the table is stored in the record.
    ubi_eba_set_table(vol, nullptr);
    vol->~ubi_volume();
    kfree(vol);
}

// Makes the record reference counted. From device_initialize on, it must be given up with
// put_device, which ends in release_volume, and no longer with a direct kfree. The groups are set
// before the device is added so that the attributes appear together with it.
void prepare_vol_device(ubi_device* ubi, ubi_volume* vol)
{
    device_initialize(&vol->dev);
    vol->dev.release = release_volume;
    vol->dev.parent = &ubi->dev;
    vol->dev.class_ = &ubi_class;
    vol->dev.groups = volume_groups;
}

// Runs the consistency check only when general debugging checks are enabled for the device. The
// result is dropped: a mismatch shows up in the log but does not fail the operation that has just
// finished.
void dbg_check_volumes(ubi_device* ubi)
{
    if (ubi_dbg_chk_gen(ubi))
        (void)check_volumes(ubi);
}

}  // namespace

// Builds the volume in a fixed order: reserve PEBs, flush old work, install the LEB table, fill
// the slot, add the device and write the table record last. The labels at the end undo these steps
// in reverse and fall through into one another. The request must arrive checked: alignment
// non-zero and not above leb_size, the name within its limit, and vol_id either UBI_VOL_NUM_AUTO
// or a valid user slot.
int create_volume(ubi_device* ubi, ubi_mkvol_req* req)
{
    int vol_id = req->vol_id;
    if (ubi->ro_mode)
        return -EROFS;

    void* mem = kzalloc(sizeof(ubi_volume), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    ubi_volume* vol = new (mem) ubi_volume;
    // Done before the first step that can fail, because the error path frees the volume through
    // put_device and so needs an initialized device with its release callback.
    prepare_vol_device(ubi, vol);
    if (req->flags & UBI_VOL_SKIP_CRC_CHECK_FLG)
        vol->skip_check = 1;

    int err = 0;
    {
        spin_lock_guard g(&ubi->volumes_lock);
        // Automatic numbering takes the lowest free slot. If vol_id still has the automatic value
        // after the loop, no slot was free.
        if (vol_id == UBI_VOL_NUM_AUTO) {
            for (int i = 0; i < ubi->vtbl_slots; i++) {
                if (!ubi->volumes[i]) {
                    vol_id = i;
                    break;
                }
            }
            if (vol_id == UBI_VOL_NUM_AUTO) {
                g.unlock();
                ubi_err(ubi, "out of volume IDs");
                err = -ENFILE;
                goto out_put;
            }
        }
        if (ubi->volumes[vol_id]) {
            g.unlock();
            ubi_err(ubi, "volume %d already exists", vol_id);
            err = -EEXIST;
            goto out_put;
        }
        // Names must be unique within the device. Comparing the lengths first skips most string
        // comparisons, and this runs under the same lock as the slot search.
        for (int i = 0; i < ubi->vtbl_slots; i++) {
            ubi_volume* other = ubi->volumes[i];
            if (other && other->name_len == req->name_len && !strcmp(other->name, req->name)) {
                g.unlock();
                ubi_err(ubi, "volume \"%s\" exists (ID %d)", req->name, i);
                err = -EEXIST;
                goto out_put;
            }
        }

        // The tail of a LEB that does not fill a whole alignment unit is unusable, and the size in
        // bytes is rounded up to whole LEBs. With leb_size 126976 and alignment 6144 the tail is
        // 4096, which leaves 122880 usable bytes; a request for 1000000 bytes then reserves 9
        // PEBs.
        vol->usable_leb_size = ubi->leb_size - ubi->leb_size % req->alignment;
        vol->reserved_pebs = int(div_u64(u64(req->bytes) + vol->usable_leb_size - 1, u32(vol->usable_leb_size)));
        if (vol->reserved_pebs > ubi->avail_pebs) {
            // Copied while the lock is held, because the message is printed after unlocking and
            // the counter may have changed by then.
            int avail = ubi->avail_pebs;
            g.unlock();
            ubi_err(ubi, "not enough PEBs, only %d available", avail);
            if (ubi->corrupted_peb_count)
                ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_peb_count);
            err = -ENOSPC;
            goto out_put;
        }
        // Reserving moves the PEBs from one counter to the other in one critical section, which
        // keeps the sum constant. From here on a failure has to pass through out_acc to give them
        // back.
        ubi->avail_pebs -= vol->reserved_pebs;
        ubi->rsvd_pebs += vol->reserved_pebs;
    }

    // These fields are filled without the lock because the volume is not in a slot yet and nobody
    // else can reach it.
    vol->vol_id = vol_id;
    vol->alignment = req->alignment;
    vol->data_pad = ubi->leb_size % vol->alignment;
    vol->vol_type = req->vol_type;
    vol->name_len = req->name_len;
    memcpy(vol->name, req->name, size_t(vol->name_len));
    vol->name[vol->name_len] = '\0';
    vol->ubi = ubi;

    {
        // No work item of an earlier volume with this ID may touch the new one's LEBs.
        err = ubi_wl_flush(ubi, vol_id, -1);
        if (err)
            goto out_acc;
        // The table gets one entry per reserved PEB, so it can map every LEB the volume may ever
        // use at this size. Once set, it belongs to the volume and release_volume frees it on the
        // error paths as well.
        eba_table* eba_tbl = ubi_eba_alloc_table(vol, vol->reserved_pebs);
        if (IS_ERR(eba_tbl)) {
            err = int(PTR_ERR(eba_tbl));
            goto out_acc;
        }
        ubi_eba_set_table(vol, eba_tbl);
    }

    // A dynamic volume counts all its reserved LEBs as used and full. check_volume insists on
    // exactly these values.
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        vol->used_ebs = vol->reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = s64(vol->used_ebs) * vol->usable_leb_size;
    } else {
        u32 rem;
        vol->used_bytes = req->bytes;
        // A static volume records the exact data size. For 1000000 bytes and 122880 usable bytes
        // the quotient is 8 and the remainder 16960, so used_ebs becomes 9 and last_eb_bytes
        // 16960. With a remainder of zero the last LEB is full and the count stays as divided.
        vol->used_ebs = int(u64_div_rem32(u64(vol->used_bytes), u32(vol->usable_leb_size), &rem));
        vol->last_eb_bytes = int(rem);
        if (vol->last_eb_bytes != 0)
            vol->used_ebs++;
        else
            vol->last_eb_bytes = vol->usable_leb_size;
    }

    {
        spin_lock_guard g(&ubi->volumes_lock);
        // Filling the slot makes the volume reachable for others, so its sizes and LEB table have
        // to be complete by now.
        ubi->volumes[vol_id] = vol;
        ubi->vol_count++;
    }

    cdev_init(&vol->cdev, &ubi_vol_cdev_operations);
    // Volume nodes share the major number of the UBI device and use minor vol_id + 1, so volume 0
    // gets minor 1 and minor 0 stays out of the volumes' range. add_volume_device uses the same
    // formula.
    vol->dev.devt = MKDEV(MAJOR(ubi->cdev.dev), unsigned(vol_id + 1));
    err = dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
    if (!err)
        err = cdev_device_add(&vol->cdev, &vol->dev);
    if (err) {
        ubi_err(ubi, "cannot add device");
        goto out_mapping;
    }

    {
        // Writing the record is what makes the volume permanent. If power fails earlier, the slot
        // is still empty in the table and the next attach does not create the volume. The record
        // starts zeroed, which leaves the update marker clear and the name padded, and
        // ubi_change_vtbl_record adds the CRC.
        ubi_vtbl_record vtbl_rec = {};
        vtbl_rec.reserved_pebs = cpu_to_be32(u32(vol->reserved_pebs));
        vtbl_rec.alignment = cpu_to_be32(u32(vol->alignment));
        vtbl_rec.data_pad = cpu_to_be32(u32(vol->data_pad));
        vtbl_rec.name_len = cpu_to_be16(u16(vol->name_len));
        vtbl_rec.vol_type = vol->vol_type == UBI_DYNAMIC_VOLUME ? UBI_VID_DYNAMIC : UBI_VID_STATIC;
        if (vol->skip_check)
            vtbl_rec.flags |= UBI_VTBL_SKIP_CRC_CHECK_FLG;
        memcpy(vtbl_rec.name, vol->name, size_t(vol->name_len));
        err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
        if (err)
            goto out_sysfs;
    }

    // The chosen number is handed back only on success, which matters to a caller that asked for
    // automatic numbering.
    req->vol_id = vol_id;
    ubi_notify_volume(ubi, vol, UBI_VOLUME_ADDED);
    dbg_check_volumes(ubi);
    return 0;

out_sysfs:
    cdev_device_del(&vol->cdev, &vol->dev);
out_mapping:
    {
        spin_lock_guard g(&ubi->volumes_lock);
        ubi->volumes[vol_id] = nullptr;
        ubi->vol_count--;
    }
out_acc:
    {
        spin_lock_guard g(&ubi->volumes_lock);
        ubi->rsvd_pebs -= vol->reserved_pebs;
        ubi->avail_pebs += vol->reserved_pebs;
    }
out_put:
    // Drops the reference from device_initialize. The record must not be freed directly, since
    // others may still hold the device; release_volume runs when the last reference goes.
    put_device(&vol->dev);
    ubi_err(ubi, "cannot create volume %d, error %d", req->vol_id, err);
    return err;
}

// Needs an exclusive descriptor. A non-zero no_vtbl means the caller has already cleared the
// record on flash, as rename_volumes does through rename_vtbl_records. The descriptor itself is
// not closed here.
int ubi_remove_volume(ubi_volume_desc* desc, int no_vtbl)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id;
    int reserved_pebs = vol->reserved_pebs;

    ubi_assert(desc->mode == UBI_EXCLUSIVE);
    ubi_assert(vol == ubi->volumes[vol_id]);
    if (ubi->ro_mode)
        return -EROFS;

    {
        spin_lock_guard g(&ubi->volumes_lock);
        // One reference belongs to the caller's own descriptor, so anything above 1 is another
        // user, for example a sysfs read in progress.
        if (vol->ref_count > 1)
            return -EBUSY;
        // New opens fail with -ENODEV from here on.
        ubi->volumes[vol_id] = nullptr;
    }

    int err = 0;
    // The record is cleared before any LEB is unmapped. If power fails in between, the next attach
    // finds an empty slot and check_attaching_info discards the leftover LEBs. In the opposite
    // order an interruption would leave a listed volume with part of its contents gone.
    if (!no_vtbl) {
        err = ubi_change_vtbl_record(ubi, vol_id, nullptr);
        if (err)
            goto out_err;
    }
    for (int i = 0; i < reserved_pebs; i++) {
        err = ubi_eba_unmap_leb(ubi, vol, i);
        if (err)
            goto out_err;
    }

    cdev_device_del(&vol->cdev, &vol->dev);
    put_device(&vol->dev);

    {
        spin_lock_guard g(&ubi->volumes_lock);
        // The PEBs become available only after every LEB has been unmapped. The bad block reserve
        // is updated in the same critical section, once avail_pebs has grown.
        ubi->rsvd_pebs -= reserved_pebs;
        ubi->avail_pebs += reserved_pebs;
        update_bad_block_reserve(ubi);
        ubi->vol_count--;
    }

    ubi_notify_volume(ubi, vol, UBI_VOLUME_REMOVED);
    // During a rename the table already holds all new names while some volumes in memory still
    // have their old ones, so a check here would report false mismatches. rename_volumes runs it
    // once at the end.
    if (!no_vtbl)
        dbg_check_volumes(ubi);
    return 0;

out_err:
    ubi_err(ubi, "cannot remove volume %d, error %d", vol_id, err);
    {
        spin_lock_guard g(&ubi->volumes_lock);
        // The failing steps come before vol_count and the PEB counters are changed, so on this
        // path the slot is the only in-memory state to put back.
        ubi->volumes[vol_id] = vol;
    }
    return err;
}

// Growing reserves PEBs and installs a larger LEB table before the record is written; shrinking
// first unmaps the tail, then installs the smaller table, waits for the erasures and only then
// writes the record. The new size must be positive, because a record with zero reserved PEBs means
// an empty slot.
int resize_volume(ubi_volume_desc* desc, int reserved_pebs)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id;
    int old_reserved_pebs = vol->reserved_pebs;

    if (ubi->ro_mode)
        return -EROFS;
    // A static volume may not lose LEBs that hold data. A dynamic volume has no such limit, and
    // shrinking it discards whatever the cut-off LEBs contained.
    if (vol->vol_type == UBI_STATIC_VOLUME && reserved_pebs < vol->used_ebs) {
        ubi_err(ubi, "too small size %d, %d LEBs contain data", reserved_pebs, vol->used_ebs);
        return -EINVAL;
    }
    if (reserved_pebs == old_reserved_pebs)
        return 0;

    // Allocated before the lock is taken, because an allocation may sleep. Until ubi_eba_set_table
    // takes it over, each early exit has to free it.
    eba_table* new_eba_tbl = ubi_eba_alloc_table(vol, reserved_pebs);
    if (IS_ERR(new_eba_tbl))
        return int(PTR_ERR(new_eba_tbl));

    int err = 0;
    // Signed difference: going from 10 to 14 gives 4, from 10 to 6 gives -4. The shrinking branch
    // uses the same sign, so adding -4 to rsvd_pebs lowers it and subtracting -4 from avail_pebs
    // raises it.
    int pebs = reserved_pebs - old_reserved_pebs;
    {
        spin_lock_guard g(&ubi->volumes_lock);
        if (vol->ref_count > 1) {
            g.unlock();
            ubi_eba_free_table(new_eba_tbl);
            return -EBUSY;
        }
        if (pebs > 0) {
            if (pebs > ubi->avail_pebs) {
                int avail = ubi->avail_pebs;
                g.unlock();
                ubi_err(ubi, "not enough PEBs: requested %d, available %d", pebs, avail);
                if (ubi->corrupted_peb_count)
                    ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_peb_count);
                ubi_eba_free_table(new_eba_tbl);
                return -ENOSPC;
            }
            ubi->avail_pebs -= pebs;
            ubi->rsvd_pebs += pebs;
            // The old entries are copied and the table is swapped without releasing the lock, so
            // no lookup under it sees a half-filled table. Only old_reserved_pebs entries exist to
            // copy.
            ubi_eba_copy_table(vol, new_eba_tbl, old_reserved_pebs);
            ubi_eba_set_table(vol, new_eba_tbl);
        }
    }

    if (pebs < 0) {
        // Shrinking from 10 to 6 unmaps LEBs 6, 7, 8 and 9. If one fails, the old table and size
        // stay in force, but the LEBs already handled remain unmapped.
        for (int i = 0; i < -pebs; i++) {
            err = ubi_eba_unmap_leb(ubi, vol, reserved_pebs + i);
            if (err) {
                ubi_eba_free_table(new_eba_tbl);
                return err;
            }
        }
        {
            spin_lock_guard g(&ubi->volumes_lock);
            ubi->rsvd_pebs += pebs;
            ubi->avail_pebs -= pebs;
            update_bad_block_reserve(ubi);
            // Copies only the entries that remain. The dropped ones were unmapped above, so no
            // mapping is lost with the old table.
            ubi_eba_copy_table(vol, new_eba_tbl, reserved_pebs);
            ubi_eba_set_table(vol, new_eba_tbl);
        }
        // The unmapped LEBs' erasures must not outlive the smaller table.
        err = ubi_wl_flush(ubi, vol_id, -1);
        if (err)
            goto out_shrunk;
    }

    {
        // For a shrink this must follow the flush: check_av rejects a volume whose highest LEB
        // number found on flash is not below the recorded size, so PEBs of dropped LEBs must be
        // gone before the smaller size is recorded. The copy of the current record keeps its name,
        // flags and type.
        ubi_vtbl_record vtbl_rec = ubi->vtbl[vol_id];
        vtbl_rec.reserved_pebs = cpu_to_be32(u32(reserved_pebs));
        err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
        if (err) {
            if (pebs > 0) {
                // A failed growth returns the reservation and leaves vol->reserved_pebs at the old
                // size. The larger LEB table stays installed with its extra entries.
                spin_lock_guard g(&ubi->volumes_lock);
                ubi->rsvd_pebs -= pebs;
                ubi->avail_pebs += pebs;
                return err;
            }
            goto out_shrunk;
        }
    }

    vol->reserved_pebs = reserved_pebs;
    // For a static volume the used sizes describe the data it holds, which a resize does not
    // change, so they are left alone.
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        vol->used_ebs = reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = s64(vol->used_ebs) * vol->usable_leb_size;
    }
    ubi_notify_volume(ubi, vol, UBI_VOLUME_RESIZED);
    dbg_check_volumes(ubi);
    return 0;

out_shrunk:
    // The smaller table is installed: the volume is at its new size in memory, the record on
    // flash keeps the old one.
    vol->reserved_pebs = reserved_pebs;
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        vol->used_ebs = reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = s64(vol->used_ebs) * vol->usable_leb_size;
    }
    return err;
}

// All records are changed on flash in one step first; only then do the volumes in memory follow,
// one entry at a time. An error from a removal stops the loop and leaves later entries unprocessed
// in memory.
int rename_volumes(ubi_device* ubi, list_head* rename_list)
{
    int err = rename_vtbl_records(ubi, rename_list);
    if (err)
        return err;
    for (ubi_rename_entry* re : list_entries(rename_list, &ubi_rename_entry::list)) {
        if (re->remove) {
            err = ubi_remove_volume(re->desc, 1);
            if (err)
                return err;
            continue;
        }
        ubi_volume* vol = re->desc->vol;
        {
            spin_lock_guard g(&ubi->volumes_lock);
            // Length and text change together under the lock because create_volume compares both
            // when it looks for duplicates. The extra byte copies the terminator, so new_name must
            // be NUL-terminated.
            vol->name_len = re->new_name_len;
            memcpy(vol->name, re->new_name, size_t(re->new_name_len) + 1);
        }
        ubi_notify_volume(ubi, vol, UBI_VOLUME_RENAMED);
    }
    dbg_check_volumes(ubi);
    return 0;
}

// Gives a device and node to a volume that init_volumes has already put in its slot. Unlike
// create_volume it reserves nothing and writes nothing to flash. If naming or adding the device
// fails, the character device is taken back before returning.
int add_volume_device(ubi_device* ubi, ubi_volume* vol)
{
    int vol_id = vol->vol_id;
    dev_t dev = MKDEV(MAJOR(ubi->cdev.dev), unsigned(vol_id + 1));
    cdev_init(&vol->cdev, &ubi_vol_cdev_operations);
    int err = cdev_add(&vol->cdev, dev, 1);
    if (err) {
        ubi_err(ubi, "cannot add character device for volume %d, error %d", vol_id, err);
        return err;
    }
    prepare_vol_device(ubi, vol);
    vol->dev.devt = dev;
    err = dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol_id);
    if (!err)
        err = device_add(&vol->dev);
    if (err) {
        cdev_del(&vol->cdev);
        return err;
    }
    dbg_check_volumes(ubi);
    return 0;
}

// Empties the slot before deleting the node, so new lookups fail first. The record may outlive
// this call, because release_volume runs only when the last device reference is dropped. Flash and
// PEB accounting are untouched.
void free_volume_device(ubi_device* ubi, ubi_volume* vol)
{
    ubi->volumes[vol->vol_id] = nullptr;
    cdev_device_del(&vol->cdev, &vol->dev);
    put_device(&vol->dev);
}

namespace {

// Checks one user slot, first for consistent values in memory and then against the table record.
// Returns 0 or -EINVAL after dumping both sides to the log.
int check_volume(ubi_device* ubi, int vol_id)
{
    int idx = vol_id2idx(ubi, vol_id);
    const ubi_volume* vol = ubi->volumes[idx];
    const ubi_vtbl_record* r = &ubi->vtbl[vol_id];
    const char* what = nullptr;
    s64 n;
    int reserved_pebs;
    const char* name;

    // An empty slot must have an empty record. The raw big-endian field can be tested directly,
    // since zero is the same in either byte order.
    if (!vol) {
        if (r->reserved_pebs) {
            ubi_err(ubi, "no volume info, but volume exists");
            goto fail;
        }
        return 0;
    }

    if (vol->reserved_pebs < 0 || vol->alignment < 0 || vol->data_pad < 0 || vol->name_len < 0) {
        what = "negative values";
        goto fail_msg;
    }
    // Zero is excluded here because alignment is the divisor in the modulo operations that follow.
    if (vol->alignment > ubi->leb_size || vol->alignment == 0) {
        what = "bad alignment";
        goto fail_msg;
    }
    if (vol->alignment != 1 && vol->alignment % ubi->min_io_size) {
        what = "alignment is not multiple of min I/O unit";
        goto fail_msg;
    }
    n = ubi->leb_size % vol->alignment;
    if (vol->data_pad != n) {
        ubi_err(ubi, "bad data_pad, has to be %lld", static_cast<long long>(n));
        goto fail;
    }
    if (vol->vol_type != UBI_DYNAMIC_VOLUME && vol->vol_type != UBI_STATIC_VOLUME) {
        what = "bad vol_type";
        goto fail_msg;
    }
    if (vol->upd_marker && vol->corrupted) {
        what = "update marker and corrupted simultaneously";
        goto fail_msg;
    }
    if (vol->reserved_pebs > ubi->good_peb_count) {
        what = "too large reserved_pebs";
        goto fail_msg;
    }
    n = ubi->leb_size - vol->data_pad;
    if (vol->usable_leb_size != n) {
        ubi_err(ubi, "bad usable_leb_size, has to be %lld", static_cast<long long>(n));
        goto fail;
    }
    if (vol->name_len > UBI_VOL_NAME_MAX) {
        ubi_err(ubi, "too long volume name, max is %d", UBI_VOL_NAME_MAX);
        goto fail;
    }
    // Looks one byte past the recorded length, so it catches a name that is too short as well as
    // one without a terminator in the right place. For name_len 4 the result must be 4: an early
    // NUL gives less, a missing one gives 5.
    n = s64(strnlen(vol->name, size_t(vol->name_len) + 1));
    if (n != vol->name_len) {
        ubi_err(ubi, "bad name_len %lld", static_cast<long long>(n));
        goto fail;
    }

    // Upper bound of the data size, with every used LEB full. For a static volume of 3 LEBs with
    // 126976 usable bytes it is 380928, and used_bytes must lie between 253952 and 380928, that
    // is, at most one LEB below the bound.
    n = s64(vol->used_ebs) * vol->usable_leb_size;
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        if (vol->corrupted)
            what = "corrupted dynamic volume";
        else if (vol->used_ebs != vol->reserved_pebs)
            what = "bad used_ebs";
        else if (vol->last_eb_bytes != vol->usable_leb_size)
            what = "bad last_eb_bytes";
        else if (vol->used_bytes != n)
            what = "bad used_bytes";
        else if (vol->skip_check)
            what = "bad skip_check";
    } else {
        if (vol->used_ebs < 0 || vol->used_ebs > vol->reserved_pebs)
            what = "bad used_ebs";
        else if (vol->last_eb_bytes < 0 || vol->last_eb_bytes > vol->usable_leb_size)
            what = "bad last_eb_bytes";
        else if (vol->used_bytes < 0 || vol->used_bytes > n || vol->used_bytes < n - vol->usable_leb_size)
            what = "bad used_bytes";
    }
    if (what)
        goto fail_msg;

    // Compares the volume with its record field by field, converting from big-endian. The type is
    // tested in both directions because the flash and in-memory constants are separate sets. The
    // recorded size is only required not to be negative.
    reserved_pebs = int(be32_to_cpu(r->reserved_pebs));
    name = r->name;
    if (int(be32_to_cpu(r->alignment)) != vol->alignment || int(be32_to_cpu(r->data_pad)) != vol->data_pad ||
        r->upd_marker != vol->upd_marker ||
        (r->vol_type == UBI_VID_DYNAMIC) != (vol->vol_type == UBI_DYNAMIC_VOLUME) ||
        (r->vol_type == UBI_VID_STATIC) != (vol->vol_type == UBI_STATIC_VOLUME) ||
        be16_to_cpu(r->name_len) != vol->name_len || memcmp(name, vol->name, size_t(vol->name_len)) ||
        reserved_pebs < 0) {
        what = "volume info is different";
        goto fail_msg;
    }
    return 0;

fail_msg:
    ubi_err(ubi, "%s", what);
fail:
    ubi_err(ubi, "self-check failed for volume %d", vol_id);
    if (vol)
        ubi_dump_vol_info(vol);
    ubi_dump_vtbl_record(r, vol_id);
    dump_stack();
    return -EINVAL;
}

}  // namespace

// Covers the user slots only, as the layout volume has no record in the table. Stops at the first
// volume that fails.
int check_volumes(ubi_device* ubi)
{
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        int err = check_volume(ubi, i);
        if (err)
            return err;
    }
    return 0;
}

}  // namespace varnu

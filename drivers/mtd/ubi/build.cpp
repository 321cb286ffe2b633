// UBI devices: the table of attached devices with its reference counts, attaching an MTD
// device (geometry, scan, auto-resize, character devices, debugfs, background thread) and
// detaching it, the class "ubi" with the per-device attributes, and the volume notifications.
//
// ubi_table_mutex serialises attach and detach. The table and every ref_count change are
// guarded by ubi_device_table_lock, so lookups and puts are safe from any task.
#include <varnu/bug.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kthread.h>
#include <varnu/ktl/new.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/mtd/partitions.h>
#include <varnu/notifier.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include "ubi.h"

namespace varnu {

// Takes an MTD device from raw flash to a running UBI device and back. ubi_attach_mtd_dev derives
// the layout in io_init, scans the flash, enters the record in ubi_device_table, publishes its
// nodes through uif_init, starts the background thread and announces the volumes;
// ubi_detach_mtd_dev empties the slot first and then takes the rest down. Two counts cover a
// record: ref_count, which makes a normal detach refuse, and the reference count of the embedded
// device, whose last put frees the memory through dev_release.
DEFINE_MUTEX(ubi_table_mutex);

namespace {

ubi_device* ubi_device_table[UBI_MAX_DEVICES];  // guarded by ubi_device_table_lock
spinlock ubi_device_table_lock;

ssize_t version_show(device_class*, class_attribute*, char* buf)
{
    return scnprintf(buf, 8, "%d\n", UBI_VERSION);
}

class_attribute ubi_class_version = {{"version", 0444}, version_show, nullptr};
attribute* ubi_class_attrs[] = {&ubi_class_version.attr, nullptr};
attribute_group ubi_class_group = {.attrs = ubi_class_attrs};
const attribute_group* ubi_class_groups[] = {&ubi_class_group, nullptr};

inline ubi_device* dev_to_ubi(device* dev) { return container_of(dev, &ubi_device::dev); }

enum class dev_attr { eraseblock_size, avail_eraseblocks, total_eraseblocks, volumes_count,
                      max_ec, reserved_for_bad, bad_peb_count, max_vol_count, min_io_size,
                      bgt_enabled, mtd_num, ro_mode };

// One instance per attribute, each printing a single field. Once detach has emptied the table
// slot, a read returns -ENODEV.
template <dev_attr which>
ssize_t dev_attribute_show(device* dev, device_attribute*, char* buf)
{
    // The record may be on its way out: hold it through the table for the read.
    ubi_device* ubi = ubi_get_device(dev_to_ubi(dev)->ubi_num);
    if (!ubi)
        return -ENODEV;
    int val = 0;
    switch (which) {
    case dev_attr::eraseblock_size: val = ubi->leb_size; break;
    case dev_attr::avail_eraseblocks: val = ubi->avail_pebs; break;
    case dev_attr::total_eraseblocks: val = ubi->good_peb_count; break;
    // vol_count includes the internal volumes, which are left out of the number shown.
    case dev_attr::volumes_count: val = ubi->vol_count - UBI_INT_VOL_COUNT; break;
    case dev_attr::max_ec: val = ubi->max_ec; break;
    case dev_attr::reserved_for_bad: val = ubi->reserved_for_bad; break;
    case dev_attr::bad_peb_count: val = ubi->bad_peb_count; break;
    case dev_attr::max_vol_count: val = ubi->vtbl_slots; break;
    case dev_attr::min_io_size: val = ubi->min_io_size; break;
    case dev_attr::bgt_enabled: val = ubi->bgt_enabled; break;
    case dev_attr::mtd_num: val = ubi->mtd->index; break;
    case dev_attr::ro_mode: val = ubi->ro_mode; break;
    }
    ubi_device_put(ubi);
    // val was copied before the put, so the record is not touched any more.
    return scnprintf(buf, 16, "%d\n", val);
}

// The name serves as file name, as enumerator of dev_attr and as part of the variable's name. A
// new attribute therefore needs the same spelling in dev_attr, in this list and in ubi_dev_attrs.
#define UBI_DEV_ATTR(name) \
    device_attribute dev_##name = {{#name, 0444}, dev_attribute_show<dev_attr::name>, nullptr}
UBI_DEV_ATTR(eraseblock_size);
UBI_DEV_ATTR(avail_eraseblocks);
UBI_DEV_ATTR(total_eraseblocks);
UBI_DEV_ATTR(volumes_count);
UBI_DEV_ATTR(max_ec);
UBI_DEV_ATTR(reserved_for_bad);
UBI_DEV_ATTR(bad_peb_count);
UBI_DEV_ATTR(max_vol_count);
UBI_DEV_ATTR(min_io_size);
UBI_DEV_ATTR(bgt_enabled);
UBI_DEV_ATTR(mtd_num);
UBI_DEV_ATTR(ro_mode);
#undef UBI_DEV_ATTR

attribute* ubi_dev_attrs[] = {
    &dev_eraseblock_size.attr, &dev_avail_eraseblocks.attr, &dev_total_eraseblocks.attr,
    &dev_volumes_count.attr,   &dev_max_ec.attr,            &dev_reserved_for_bad.attr,
    &dev_bad_peb_count.attr,   &dev_max_vol_count.attr,     &dev_min_io_size.attr,
    &dev_bgt_enabled.attr,     &dev_mtd_num.attr,           &dev_ro_mode.attr,
    nullptr,
};
attribute_group ubi_dev_group = {.attrs = ubi_dev_attrs};
const attribute_group* ubi_dev_groups[] = {&ubi_dev_group, nullptr};

// Runs on the last put of the embedded device. The record was built by placement new in kzalloc
// memory, hence the explicit destructor call.
void dev_release(device* dev)
{
    ubi_device* ubi = dev_to_ubi(dev);
    ubi->~ubi_device();
    kfree(ubi);
}

}  // namespace

device_class ubi_class = {
    .name = UBI_NAME_STR,
    .class_groups = ubi_class_groups,
};

// ---- the table ----

ubi_device* ubi_get_device(int ubi_num)
{
    // A number outside the table is answered like an empty slot, so callers need no range check of
    // their own.
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return nullptr;
    spin_lock_guard g(&ubi_device_table_lock);
    ubi_device* ubi = ubi_device_table[ubi_num];
    if (ubi) {
        ubi_assert(ubi->ref_count >= 0);
        // Both counts rise under the lock that detach holds while it checks ref_count and clears
        // the slot, so a record found here stays allocated until the matching ubi_device_put.
        ubi->ref_count += 1;
        get_device(&ubi->dev);
    }
    return ubi;
}

// Gives back both references taken by ubi_get_device or ubi_get_by_major. The caller must not use
// the pointer afterwards.
void ubi_device_put(ubi_device* ubi)
{
    spin_lock_guard g(&ubi_device_table_lock);
    ubi->ref_count -= 1;
    put_device(&ubi->dev);
}

// Returns with the same two references as ubi_get_device, so the caller owes a ubi_device_put.
ubi_device* ubi_get_by_major(int major)
{
    spin_lock_guard g(&ubi_device_table_lock);
    for (ubi_device* ubi : ubi_device_table) {
        if (ubi && int(MAJOR(ubi->cdev.dev)) == major) {
            ubi_assert(ubi->ref_count >= 0);
            ubi->ref_count += 1;
            get_device(&ubi->dev);
            return ubi;
        }
    }
    return nullptr;
}

// Takes no reference: the device may be gone when the caller uses the number, and ubi_get_device
// has to check again.
int ubi_major_to_num(int major)
{
    spin_lock_guard g(&ubi_device_table_lock);
    for (ubi_device* ubi : ubi_device_table)
        if (ubi && int(MAJOR(ubi->cdev.dev)) == major)
            return ubi->ubi_num;
    return -ENODEV;
}

// ---- notifications ----

int ubi_notify_volume(ubi_device* ubi, ubi_volume* vol, int ntype)
{
    // Lives on the stack for the length of the call, so a notifier that needs the data later must
    // copy it.
    ubi_notification nt;
    ubi_do_get_device_info(ubi, &nt.di);
    fill_volume_info(ubi, vol, &nt.vi);
    return blocking_notifier_call_chain(&ubi_notifiers, static_cast<unsigned long>(ntype), &nt);
}

// Sends one event per user volume and returns how many were sent. With nb set only that notifier
// is called, which lets ubi_enumerate_volumes inform a single listener; with null the whole chain
// is.
int ubi_notify_all_volumes(ubi_device* ubi, int ntype, notifier_block* nb)
{
    int count = 0;
    ubi_notification nt;
    ubi_do_get_device_info(ubi, &nt.di);

    // Held across the callbacks, so a notifier that takes this device's device_mutex would
    // deadlock.
    mutex_guard g(&ubi->device_mutex);
    // The internal volumes sit behind vtbl_slots in the array and are not announced.
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        if (!ubi->volumes[i])
            continue;
        fill_volume_info(ubi, ubi->volumes[i], &nt.vi);
        if (nb)
            nb->notifier_call(nb, static_cast<unsigned long>(ntype), &nt);
        else
            blocking_notifier_call_chain(&ubi_notifiers, static_cast<unsigned long>(ntype), &nt);
        count++;
    }
    return count;
}

int ubi_enumerate_volumes(notifier_block* nb)
{
    int count = 0;
    // ubi_table_mutex is held by the caller: no device comes or goes meanwhile.
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* ubi = ubi_get_device(i);
        if (!ubi)
            continue;
        count += ubi_notify_all_volumes(ubi, UBI_VOLUME_ADDED, nb);
        ubi_device_put(ubi);
    }
    return count;
}

// ---- volume records ----

namespace {

// Clears the slot too, so a second call for the same index finds null and returns.
void free_volume_record(ubi_device* ubi, int idx)
{
    ubi_volume* vol = ubi->volumes[idx];
    if (!vol)
        return;
    ubi_eba_set_table(vol, nullptr);
    ubi->volumes[idx] = nullptr;
    vol->~ubi_volume();
    kfree(vol);
}

}  // namespace

void ubi_free_all_volumes(ubi_device* ubi)
{
    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++)
        free_volume_record(ubi, i);
}

// Used by detach, where uif_close has already handed the user volumes to free_volume_device and
// skipped the internal ones.
void ubi_free_internal_volumes(ubi_device* ubi)
{
    for (int i = ubi->vtbl_slots; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++)
        free_volume_record(ubi, i);
}

// ---- attach ----

namespace {

// Derives the PEB layout and I/O limits from the MTD geometry. It allocates nothing, so a failure
// leaves the caller nothing extra to undo. It must run before the PEB buffer is allocated and the
// flash is scanned.
int io_init(ubi_device* ubi, int max_beb_per1024)
{
    mtd_device* mtd = ubi->mtd;

    if (mtd->numeraseregions != 0) {
        // Flash with several erase block sizes: all PEBs must be equal here.
        ubi_err(ubi, "multiple regions, not implemented");
        return -EINVAL;
    }
    // Zero is allowed and selects the default position computed below.
    if (ubi->vid_hdr_offset < 0)
        return -EINVAL;

    ubi->peb_size = int(mtd->erasesize);
    ubi->peb_count = int(div_u64(mtd->size, mtd->erasesize));
    ubi->flash_size = mtd->size;

    if (mtd->block_isbad) {
        ubi->bad_allowed = 1;
        // The limit is given per 1024 PEBs of the whole chip, rounded up.
        int m = max_beb_per1024 ? max_beb_per1024 : MTD_BEB_PER1024_DEFAULT;
        u64 device_size = mtd_get_device_size(mtd);
        int n = int(div_u64(device_size, mtd->erasesize));
        // Whole groups of 1024 and the remainder are scaled apart, and the division rounds down.
        // With m = 20, 2048 PEBs give 40, and 1000 PEBs give 20000 / 1024 = 19.
        int limit = (n / 1024) * m + ((n % 1024) * m) / 1024;
        // Turns the limit back into the PEBs it covers and adds one if they are too few: 19 covers
        // 19 * 1024 / 20 = 972, less than 1000, so the limit becomes 20. For 2048 PEBs, 40 covers
        // exactly 2048 and stays.
        if ((limit / m) * 1024 + ((limit % m) * 1024) / m < n)
            limit += 1;
        ubi->bad_peb_limit = limit;
    }

    if (mtd->type == MTD_NORFLASH) {
        ubi_assert(mtd->writesize == 1);
        ubi->nor_flash = 1;
    }

    ubi->min_io_size = int(mtd->writesize);
    // Headers may use sub-pages: a 2048-byte page with a shift of 2 gives units of 512.
    ubi->hdr_min_io_size = int(mtd->writesize >> mtd->subpage_shift);
    // A power of two shares no bit with the number below it: 2048 & 2047 is 0, while 1536 & 1535
    // is 1024. The mask test on leb_start further down relies on this.
    if (ubi->min_io_size <= 0 || (ubi->min_io_size & (ubi->min_io_size - 1))) {
        ubi_err(ubi, "min. I/O unit (%d) is not power of 2", ubi->min_io_size);
        return -EINVAL;
    }
    ubi_assert(ubi->hdr_min_io_size > 0);
    ubi_assert(ubi->hdr_min_io_size <= ubi->min_io_size);
    ubi_assert(ubi->min_io_size % ubi->hdr_min_io_size == 0);

    ubi->max_write_size = int(mtd->write_buffer_size);
    if (ubi->max_write_size < ubi->min_io_size || ubi->max_write_size % ubi->min_io_size ||
        (ubi->max_write_size & (ubi->max_write_size - 1))) {
        ubi_err(ubi, "bad write buffer size %d for %d min. I/O unit", ubi->max_write_size,
                ubi->min_io_size);
        return -EINVAL;
    }

    // Rounds v up to a multiple of a: 64 with a = 512 gives 575 / 512 * 512 = 512.
    auto align_up = [](int v, int a) { return (v + a - 1) / a * a; };
    ubi->ec_hdr_aligned_size = align_up(UBI_EC_HDR_SIZE, ubi->hdr_min_io_size);
    ubi->vid_hdr_aligned_size = align_up(UBI_VID_HDR_SIZE, ubi->hdr_min_io_size);

    // A given offset need not start an I/O unit, so it is split into the start of its unit and the
    // distance from there. With units of 512, offset 2000 gives 1536 and a shift of 464.
    if (ubi->vid_hdr_offset) {
        ubi->vid_hdr_aligned_offset = ubi->vid_hdr_offset / ubi->hdr_min_io_size * ubi->hdr_min_io_size;
        ubi->vid_hdr_shift = ubi->vid_hdr_offset - ubi->vid_hdr_aligned_offset;
    } else {
        // By default the VID header takes the first unit after the EC header, so there is no
        // shift.
        ubi->vid_hdr_offset = ubi->vid_hdr_aligned_offset = ubi->ec_hdr_aligned_size;
        ubi->vid_hdr_shift = 0;
    }

    // Data starts on a fresh I/O unit behind the VID header, so that writing data does not program
    // the header's unit again.
    ubi->leb_start = align_up(ubi->vid_hdr_offset + UBI_VID_HDR_SIZE, ubi->min_io_size);

    // With units of 512, offset 2000 passes with its shift of 464, but 2050 has a shift of 2 and
    // is refused.
    if (ubi->vid_hdr_shift % 4) {
        ubi_err(ubi, "unaligned VID header shift %d", ubi->vid_hdr_shift);
        return -EINVAL;
    }

    // Catches a given offset that would overlap the EC header or push the data start to the end of
    // the PEB.
    if (ubi->vid_hdr_offset < UBI_EC_HDR_SIZE ||
        ubi->leb_start < ubi->vid_hdr_offset + UBI_VID_HDR_SIZE ||
        ubi->leb_start > ubi->peb_size - UBI_VID_HDR_SIZE ||
        ubi->leb_start & (ubi->min_io_size - 1)) {
        ubi_err(ubi, "bad VID header (%d) or data offsets (%d)", ubi->vid_hdr_offset,
                ubi->leb_start);
        return -EINVAL;
    }

    // A tenth of the PEBs, but at least 16: 100 PEBs give 16, 2048 give 204.
    ubi->max_erroneous = ubi->peb_count < 160 ? 16 : ubi->peb_count / 10;

    if (ubi->vid_hdr_offset + UBI_VID_HDR_SIZE <= ubi->hdr_min_io_size) {
        // Both headers would share one program unit: a VID header write would rewrite the EC
        // header's unit.
        ubi_warn(ubi, "EC and VID headers are in the same minimal I/O unit, switch to read-only mode");
        ubi->ro_mode = 1;
    }

    // What the headers leave of a PEB: 131072 bytes with data at 4096 give LEBs of 126976.
    ubi->leb_size = ubi->peb_size - ubi->leb_start;

    if (!(mtd->flags & MTD_WRITEABLE)) {
        ubi_msg(ubi, "MTD device %d is write-protected, attach in read-only mode", mtd->index);
        ubi->ro_mode = 1;
    }
    return 0;
}

void kill_volumes(ubi_device* ubi)
{
    for (int i = 0; i < ubi->vtbl_slots; i++)
        if (ubi->volumes[i])
            free_volume_device(ubi, ubi->volumes[i]);
}

// Publishes the device and its volumes to user space; vtbl_slots must be known by now. On failure
// it undoes its own steps, so the caller must skip uif_close, as ubi_attach_mtd_dev does by
// jumping to out_slot.
int uif_init(ubi_device* ubi)
{
    snprintf(ubi->ubi_name, sizeof(ubi->ubi_name), "ubi%d", ubi->ubi_num);

    // One number for the device node and one for each possible volume.
    dev_t dev;
    int err = alloc_chrdev_region(&dev, 0, unsigned(ubi->vtbl_slots + 1), ubi->ubi_name);
    if (err) {
        ubi_err(ubi, "cannot register UBI character devices");
        return err;
    }
    ubi->dev.devt = dev;
    ubi_assert(MINOR(dev) == 0);
    cdev_init(&ubi->cdev, &ubi_cdev_operations);
    err = dev_set_name(&ubi->dev, "ubi%d", ubi->ubi_num);
    if (!err)
        err = cdev_device_add(&ubi->cdev, &ubi->dev);
    if (err) {
        ubi_err(ubi, "cannot initialize UBI %s, error %d", ubi->ubi_name, err);
        unregister_chrdev_region(dev, unsigned(ubi->vtbl_slots + 1));
        return err;
    }

    for (int i = 0; i < ubi->vtbl_slots; i++) {
        if (!ubi->volumes[i])
            continue;
        err = add_volume_device(ubi, ubi->volumes[i]);
        if (err) {
            ubi_err(ubi, "cannot add volume %d", i);
            // The volume whose device failed has none; the ones before it do.
            ubi_volume* failed = ubi->volumes[i];
            ubi->volumes[i] = nullptr;
            kill_volumes(ubi);
            ubi->volumes[i] = failed;
            cdev_device_del(&ubi->cdev, &ubi->dev);
            unregister_chrdev_region(dev, unsigned(ubi->vtbl_slots + 1));
            ubi_err(ubi, "cannot initialize UBI %s, error %d", ubi->ubi_name, err);
            return err;
        }
    }
    return 0;
}

// The numbers are released last, since the nodes use them until they are deleted.
void uif_close(ubi_device* ubi)
{
    kill_volumes(ubi);
    cdev_device_del(&ubi->cdev, &ubi->dev);
    unregister_chrdev_region(ubi->cdev.dev, unsigned(ubi->vtbl_slots + 1));
}

}  // namespace

// Gives all available PEBs to the volume marked for it. This happens during attach, before the
// device is in the table, so no user can have the volume open. Read-only mode counts as success
// and changes nothing.
int ubi_autoresize_volume(ubi_device* ubi, int vol_id)
{
    ubi_volume* vol = ubi->volumes[vol_id];
    int old_reserved_pebs = vol->reserved_pebs;

    if (ubi->ro_mode) {
        ubi_warn(ubi, "skip auto-resize because of R/O mode");
        return 0;
    }

    // Clear the flag first so that a cut during the re-size never grows the volume twice.
    ubi->vtbl[vol_id].flags &= u8(~UBI_VTBL_AUTORESIZE_FLG);

    // With no PEB to give the size stays, but the cleared flag must still reach the flash, or the
    // next attach would try again.
    if (ubi->avail_pebs == 0) {
        ubi_vtbl_record vtbl_rec = ubi->vtbl[vol_id];
        int err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
        if (err)
            ubi_err(ubi, "cannot clean auto-resize flag for volume %d", vol_id);
        return err;
    }

    ubi_volume_desc desc = {vol, UBI_EXCLUSIVE};
    // The size passed is a total: 100 reserved and 50 available PEBs ask for 150.
    int err = resize_volume(&desc, old_reserved_pebs + ubi->avail_pebs);
    if (err) {
        ubi_err(ubi, "cannot auto-resize volume %d", vol_id);
        return err;
    }
    ubi_msg(ubi, "volume %d (\"%s\") re-sized from %d to %d LEBs", vol_id, vol->name,
            old_reserved_pebs, vol->reserved_pebs);
    return 0;
}

// Returns the device number or a negative error. The caller holds ubi_table_mutex, which is why
// the table is read below without the spinlock. On success the device takes over the caller's
// reference to mtd, which detach puts; on failure it stays with the caller.
int ubi_attach_mtd_dev(mtd_device* mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024)
{
    // The casts turn a negative value into a huge one, so one comparison refuses both ends of the
    // range.
    if (unsigned(max_beb_per1024) > unsigned(MAX_MTD_BEB_PER1024))
        return -EINVAL;

    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* ubi = ubi_device_table[i];
        if (ubi && mtd->index == ubi->mtd->index) {
            pr_err("ubi: mtd%d is already attached to ubi%d\n", mtd->index, i);
            return -EEXIST;
        }
    }

    if (mtd->type == MTD_UBIVOLUME) {
        pr_err("ubi: refuse attaching mtd%d - it is already emulated on top of UBI\n", mtd->index);
        return -EINVAL;
    }
    if (mtd->type == MTD_MLCNANDFLASH) {
        pr_err("ubi: refuse attaching mtd%d - MLC NAND is not supported\n", mtd->index);
        return -EINVAL;
    }

    // -1 asks for the lowest free slot; a loop that ends without break leaves ubi_num at
    // UBI_MAX_DEVICES.
    if (ubi_num == -1) {
        for (ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++)
            if (!ubi_device_table[ubi_num])
                break;
        if (ubi_num == UBI_MAX_DEVICES) {
            pr_err("ubi: only %d UBI devices may be created\n", UBI_MAX_DEVICES);
            return -ENFILE;
        }
    } else {
        if (ubi_num >= UBI_MAX_DEVICES)
            return -EINVAL;
        if (ubi_device_table[ubi_num]) {
            pr_err("ubi: ubi%i already exists\n", ubi_num);
            return -EEXIST;
        }
    }

    void* mem = kzalloc(sizeof(ubi_device), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    auto* ubi = new (mem) ubi_device;

    // From here on the reference count owns the record: error paths must use put_device, which
    // ends in dev_release, and not kfree.
    device_initialize(&ubi->dev);
    ubi->dev.release = dev_release;
    ubi->dev.class_ = &ubi_class;
    ubi->dev.groups = ubi_dev_groups;
    ubi->mtd = mtd;
    ubi->ubi_num = ubi_num;
    ubi->vid_hdr_offset = vid_hdr_offset;
    ubi->autoresize_vol_id = -1;
    mutex_init(&ubi->buf_mutex);
    mutex_init(&ubi->ckvol_mutex);
    mutex_init(&ubi->device_mutex);
    spin_lock_init(&ubi->volumes_lock);
    init_rwsem(&ubi->fm_protect);
    init_rwsem(&ubi->fm_eba_sem);
    ubi_msg(ubi, "attaching mtd%d", mtd->index);

    int err = io_init(ubi, max_beb_per1024);
    if (err) {
        // Only the record exists so far, so dropping its reference is the whole cleanup.
        put_device(&ubi->dev);
        return err;
    }

    err = -ENOMEM;
    ubi->peb_buf = vmalloc(static_cast<unsigned long>(ubi->peb_size));
    if (!ubi->peb_buf)
        goto out_free;

    err = attach_by_scanning(ubi);
    if (err) {
        ubi_err(ubi, "failed to attach mtd%d, error %d", mtd->index, err);
        goto out_free;
    }

    if (ubi->autoresize_vol_id != -1) {
        err = ubi_autoresize_volume(ubi, ubi->autoresize_vol_id);
        if (err)
            goto out_detach;
    }

    {
        // The slot is filled before uif_init, because the attributes look the device up through
        // the table and would return -ENODEV from an empty slot.
        spin_lock_guard g(&ubi_device_table_lock);
        ubi_device_table[ubi_num] = ubi;
    }

    err = uif_init(ubi);
    if (err)
        goto out_slot;

    err = ubi_debugfs_init_dev(ubi);
    if (err)
        goto out_uif;

    // The new thread sleeps until wake_up_process below, so no error path here has a running
    // thread to stop.
    ubi->bgt_thread = kthread_create(ubi_bgt_thread, ubi, "%s", ubi->bgt_name);
    if (IS_ERR(ubi->bgt_thread)) {
        err = int(PTR_ERR(ubi->bgt_thread));
        ubi->bgt_thread = nullptr;
        ubi_err(ubi, "cannot spawn \"%s\", error %d", ubi->bgt_name, err);
        goto out_debugfs;
    }

    ubi_msg(ubi, "attached mtd%d (name \"%s\", size %llu MiB)", mtd->index, mtd->name,
            static_cast<unsigned long long>(ubi->flash_size >> 20));
    ubi_msg(ubi, "PEB size: %d bytes (%d KiB), LEB size: %d bytes", ubi->peb_size,
            ubi->peb_size >> 10, ubi->leb_size);
    ubi_msg(ubi, "min./max. I/O unit sizes: %d/%d, sub-page size %d", ubi->min_io_size,
            ubi->max_write_size, ubi->hdr_min_io_size);
    ubi_msg(ubi, "VID header offset: %d (aligned %d), data offset: %d", ubi->vid_hdr_offset,
            ubi->vid_hdr_aligned_offset, ubi->leb_start);
    ubi_msg(ubi, "good PEBs: %d, bad PEBs: %d, corrupted PEBs: %d", ubi->good_peb_count,
            ubi->bad_peb_count, ubi->corrupted_peb_count);
    ubi_msg(ubi, "user volume: %d, internal volumes: %d, max. volumes count: %d",
            ubi->vol_count - UBI_INT_VOL_COUNT, UBI_INT_VOL_COUNT, ubi->vtbl_slots);
    ubi_msg(ubi, "max/mean erase counter: %d/%d, WL threshold: %d, image sequence number: %u",
            ubi->max_ec, ubi->mean_ec, WL_THRESHOLD, ubi->image_seq);
    ubi_msg(ubi, "available PEBs: %d, total reserved PEBs: %d, PEBs reserved for bad PEB handling: %d",
            ubi->avail_pebs, ubi->rsvd_pebs, ubi->reserved_for_bad);

    // The thread may only start working once the device is complete.
    ubi->bgt_enabled = 1;
    wake_up_process(ubi->bgt_thread);

    // Comes last, because a listener may start to use the volumes at once.
    ubi_notify_all_volumes(ubi, UBI_VOLUME_ADDED, nullptr);
    return ubi_num;

// The labels undo the setup in reverse and fall through. The slot is emptied before the structures
// behind the record are freed.
out_debugfs:
    ubi_debugfs_exit_dev(ubi);
out_uif:
    uif_close(ubi);
out_slot:
    {
        spin_lock_guard g(&ubi_device_table_lock);
        ubi_device_table[ubi_num] = nullptr;
    }
out_detach:
    ubi_wl_close(ubi);
    ubi_free_all_volumes(ubi);
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
out_free:
    vfree(ubi->peb_buf);
    ubi->peb_buf = nullptr;
    put_device(&ubi->dev);
    return err;
}

// With anyway at zero a device in use stays attached, its counts and table slot unchanged, and the
// caller gets -EBUSY.
int ubi_detach_mtd_dev(int ubi_num, int anyway)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return -EINVAL;

    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -EINVAL;

    {
        spin_lock_guard g(&ubi_device_table_lock);
        // Gives back the references just taken by ubi_get_device, so that ref_count now counts
        // other users only. The reference from device_initialize still holds the record until the
        // end.
        put_device(&ubi->dev);
        ubi->ref_count -= 1;
        if (ubi->ref_count) {
            if (!anyway)
                return -EBUSY;
            // Users stay with a record that no longer has a device behind it.
            ubi_err(ubi, "%s reference count %d, destroy anyway", ubi->ubi_name, ubi->ref_count);
        }
        // Done under the same lock hold as the check, so no new user can slip in between.
        ubi_device_table[ubi_num] = nullptr;
    }

    ubi_assert(ubi_num == ubi->ubi_num);
    // Listeners hear of the removal while the volume records still exist and can give up what they
    // built on them, as the ubiblock notifier does.
    ubi_notify_all_volumes(ubi, UBI_VOLUME_REMOVED, nullptr);
    ubi_msg(ubi, "detaching mtd%d", ubi->mtd->index);

    // The thread must have ended before the structures it works on are freed below.
    if (ubi->bgt_thread)
        kthread_stop(ubi->bgt_thread);

    ubi_debugfs_exit_dev(ubi);
    uif_close(ubi);
    ubi_wl_close(ubi);
    ubi_free_internal_volumes(ubi);
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
    vfree(ubi->peb_buf);
    ubi->peb_buf = nullptr;
    ubi_msg(ubi, "mtd%d is detached", ubi->mtd->index);
    // Follows the last message that reads ubi->mtd, since the MTD device may go away with this
    // reference.
    put_mtd_device(ubi->mtd);
    // Drops the reference from device_initialize; if nobody else holds one, this frees ubi.
    put_device(&ubi->dev);
    return 0;
}

}  // namespace varnu

// The UBI kernel interface: open-volume descriptors and their mode rules, checked LEB I/O,
// information records and the volume notification chain.
//
// Open counts and ref_count change under the device's volumes lock; the static-volume check
// of a first open runs under ckvol_mutex. LEB operations take no lock here: the erase-block
// association serialises per LEB.
#include <varnu/mtd/ubi.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/mtd/mtd.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include "ubi.h"

namespace varnu {

BLOCKING_NOTIFIER_HEAD(ubi_notifiers);

void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di)
{
    di->ubi_num = ubi->ubi_num;
    di->leb_size = ubi->leb_size;
    di->leb_start = ubi->leb_start;
    di->min_io_size = ubi->min_io_size;
    di->max_write_size = ubi->max_write_size;
    di->ro_mode = ubi->ro_mode;
    di->cdev = ubi->cdev.dev;
}

int ubi_get_device_info(int ubi_num, ubi_device_info* di)
{
    if (static_cast<unsigned>(ubi_num) >= UBI_MAX_DEVICES)
        return -EINVAL;
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    ubi_do_get_device_info(ubi, di);
    ubi_device_put(ubi);
    return 0;
}

void fill_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi)
{
    vi->vol_id = vol->vol_id;
    vi->ubi_num = ubi->ubi_num;
    vi->size = vol->reserved_pebs;
    vi->used_bytes = vol->used_bytes;
    vi->vol_type = vol->vol_type;
    vi->corrupted = vol->corrupted;
    vi->upd_marker = vol->upd_marker;
    vi->alignment = vol->alignment;
    vi->usable_leb_size = vol->usable_leb_size;
    vi->name_len = vol->name_len;
    vi->name = vol->name;
    vi->cdev = vol->cdev.dev;
}

void ubi_get_volume_info(ubi_volume_desc* desc, ubi_volume_info* vi)
{
    fill_volume_info(desc->vol->ubi, desc->vol, vi);
}

ubi_volume_desc* ubi_open_volume(int ubi_num, int vol_id, int mode)
{
    if (static_cast<unsigned>(ubi_num) >= UBI_MAX_DEVICES)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    if (mode != UBI_READONLY && mode != UBI_READWRITE && mode != UBI_EXCLUSIVE && mode != UBI_METAONLY)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));

    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));

    int err = -EINVAL;
    ubi_volume_desc* desc = nullptr;
    ubi_volume* vol = nullptr;
    if (vol_id < 0 || vol_id >= ubi->vtbl_slots)
        goto out_put_ubi;
    err = -ENOMEM;
    desc = static_cast<ubi_volume_desc*>(kmalloc(sizeof(*desc), GFP_KERNEL));
    if (!desc)
        goto out_put_ubi;

    err = -ENODEV;
    {
        spin_lock_guard g(&ubi->volumes_lock);
        vol = ubi->volumes[vol_id];
        if (!vol)
            goto out_free;
        err = -EBUSY;
        switch (mode) {
        case UBI_READONLY:
            if (vol->exclusive)
                goto out_free;
            vol->readers++;
            break;
        case UBI_READWRITE:
            if (vol->exclusive || vol->writers > 0)
                goto out_free;
            vol->writers++;
            break;
        case UBI_EXCLUSIVE:
            if (vol->exclusive || vol->writers || vol->readers || vol->metaonly)
                goto out_free;
            vol->exclusive = 1;
            break;
        case UBI_METAONLY:
            if (vol->metaonly || vol->exclusive)
                goto out_free;
            vol->metaonly = 1;
            break;
        }
        get_device(&vol->dev);
        vol->ref_count++;
    }
    desc->vol = vol;
    desc->mode = mode;

    {
        mutex_guard m(&ubi->ckvol_mutex);
        if (!vol->checked && !vol->skip_check) {
            err = check_static_volume(ubi, vol_id);
            if (err < 0) {
                m.unlock();
                ubi_close_volume(desc);
                return static_cast<ubi_volume_desc*>(ERR_PTR(err));
            }
            if (err == 1) {
                ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol_id, ubi->ubi_num);
                vol->corrupted = 1;
            }
            vol->checked = 1;
        }
    }
    return desc;

out_free:
    kfree(desc);
out_put_ubi:
    ubi_err(ubi, "cannot open device %d, volume %d, error %d", ubi_num, vol_id, err);
    ubi_device_put(ubi);
    return static_cast<ubi_volume_desc*>(ERR_PTR(err));
}

ubi_volume_desc* ubi_open_volume_nm(int ubi_num, const char* name, int mode)
{
    if (!name)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    int len = static_cast<int>(strnlen(name, UBI_MAX_VOLUME_NAME + 1));
    if (len > UBI_MAX_VOLUME_NAME)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    if (static_cast<unsigned>(ubi_num) >= UBI_MAX_DEVICES)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));

    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));

    int vol_id = -1;
    {
        spin_lock_guard g(&ubi->volumes_lock);
        for (int i = 0; i < ubi->vtbl_slots; i++) {
            ubi_volume* vol = ubi->volumes[i];
            if (vol && len == vol->name_len && !strcmp(name, vol->name)) {
                vol_id = i;
                break;
            }
        }
    }
    ubi_volume_desc* ret = vol_id >= 0 ? ubi_open_volume(ubi_num, vol_id, mode)
                                       : static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));
    ubi_device_put(ubi);
    return ret;
}

int ubi_char_node_number(const char* pathname, dev_t* rdev)
{
    path p;
    int err = kern_path(pathname, WALK_FOLLOW, &p);
    if (err)
        return err;
    kstat stat;
    err = vfs_getattr(&p, &stat, STATX_TYPE, 0);
    path_put(&p);
    if (err)
        return err;
    if (!S_ISCHR(stat.mode))
        return -EINVAL;
    *rdev = stat.rdev;
    return 0;
}

ubi_volume_desc* ubi_open_volume_path(const char* pathname, int mode)
{
    if (!pathname || !*pathname)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    dev_t rdev;
    int err = ubi_char_node_number(pathname, &rdev);
    if (err)
        return static_cast<ubi_volume_desc*>(ERR_PTR(err));
    int ubi_num = ubi_major_to_num(int(MAJOR(rdev)));
    int vol_id = int(MINOR(rdev)) - 1;
    if (vol_id >= 0 && ubi_num >= 0)
        return ubi_open_volume(ubi_num, vol_id, mode);
    return static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));
}

void ubi_close_volume(ubi_volume_desc* desc)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    {
        spin_lock_guard g(&ubi->volumes_lock);
        switch (desc->mode) {
        case UBI_READONLY:
            vol->readers--;
            break;
        case UBI_READWRITE:
            vol->writers--;
            break;
        case UBI_EXCLUSIVE:
            vol->exclusive = 0;
            break;
        case UBI_METAONLY:
            vol->metaonly = 0;
            break;
        }
        vol->ref_count--;
    }
    kfree(desc);
    put_device(&vol->dev);
    ubi_device_put(ubi);
}

namespace {

// The checks of a LEB read; a static volume is readable only where it holds data.
int check_leb_read_args(const ubi_volume_desc* desc, int lnum, int offset, int len)
{
    const ubi_volume* vol = desc->vol;
    const ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id;
    if (vol_id < 0 || vol_id >= ubi->vtbl_slots || lnum < 0 || lnum >= vol->used_ebs || offset < 0 ||
        len < 0 || offset + len > vol->usable_leb_size)
        return -EINVAL;
    if (vol->vol_type == UBI_STATIC_VOLUME && vol->used_ebs == 0)
        return -EINVAL;
    if (vol->vol_type == UBI_STATIC_VOLUME && lnum == vol->used_ebs - 1 && offset + len > vol->last_eb_bytes)
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return 0;
}

// The checks shared by the write, change, map and unmap calls: the volume, the descriptor's
// mode and the LEB's range.
int check_leb_modify_args(const ubi_volume_desc* desc, int lnum)
{
    const ubi_volume* vol = desc->vol;
    if (vol->vol_id < 0 || vol->vol_id >= vol->ubi->vtbl_slots)
        return -EINVAL;
    if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
        return -EROFS;
    if (lnum < 0 || lnum >= vol->reserved_pebs)
        return -EINVAL;
    return 0;
}

// A checked read of either kind: `read` (volume) does the I/O once the arguments pass. An
// uncorrectable static volume is marked corrupted.
template <typename Read>
int checked_leb_read(ubi_volume_desc* desc, int lnum, int offset, int len, Read read)
{
    int err = check_leb_read_args(desc, lnum, offset, len);
    if (err)
        return err;
    if (len == 0)
        return 0;
    ubi_volume* vol = desc->vol;
    err = read(vol);
    if (err == -EBADMSG && vol->vol_type == UBI_STATIC_VOLUME) {
        ubi_warn(vol->ubi, "mark volume %d as corrupted", vol->vol_id);
        vol->corrupted = 1;
    }
    return err;
}

}  // namespace

int ubi_leb_read(ubi_volume_desc* desc, int lnum, char* buf, int offset, int len, int check)
{
    return checked_leb_read(desc, lnum, offset, len, [&](ubi_volume* vol) {
        return ubi_eba_read_leb(vol->ubi, vol, lnum, buf, offset, len, check);
    });
}

int ubi_leb_read_sg(ubi_volume_desc* desc, int lnum, ubi_sgl* sgl, int offset, int len, int check)
{
    return checked_leb_read(desc, lnum, offset, len, [&](ubi_volume* vol) {
        return ubi_eba_read_leb_sg(vol->ubi, vol, sgl->sg, &sgl->list_pos, &sgl->page_pos, lnum, offset, len, check);
    });
}

int ubi_leb_write(ubi_volume_desc* desc, int lnum, const void* buf, int offset, int len)
{
    int err = check_leb_modify_args(desc, lnum);
    if (err)
        return err;
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    if (offset < 0 || len < 0 || offset + len > vol->usable_leb_size || offset & (ubi->min_io_size - 1) ||
        len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    if (len == 0)
        return 0;
    return ubi_eba_write_leb(ubi, vol, lnum, buf, offset, len);
}

int ubi_leb_change(ubi_volume_desc* desc, int lnum, const void* buf, int len)
{
    int err = check_leb_modify_args(desc, lnum);
    if (err)
        return err;
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    if (len < 0 || len > vol->usable_leb_size || len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    if (len == 0)
        return 0;
    return ubi_eba_atomic_leb_change(ubi, vol, lnum, buf, len);
}

int ubi_leb_unmap(ubi_volume_desc* desc, int lnum)
{
    int err = check_leb_modify_args(desc, lnum);
    if (err)
        return err;
    ubi_volume* vol = desc->vol;
    if (vol->upd_marker)
        return -EBADF;
    return ubi_eba_unmap_leb(vol->ubi, vol, lnum);
}

int ubi_leb_erase(ubi_volume_desc* desc, int lnum)
{
    int err = ubi_leb_unmap(desc, lnum);
    if (err)
        return err;
    return ubi_wl_flush(desc->vol->ubi, desc->vol->vol_id, lnum);
}

int ubi_leb_map(ubi_volume_desc* desc, int lnum)
{
    int err = check_leb_modify_args(desc, lnum);
    if (err)
        return err;
    ubi_volume* vol = desc->vol;
    if (vol->upd_marker)
        return -EBADF;
    if (ubi_eba_leb_mapped(vol, lnum))
        return -EBADMSG;
    return ubi_eba_write_leb(vol->ubi, vol, lnum, nullptr, 0, 0);
}

int ubi_is_mapped(ubi_volume_desc* desc, int lnum)
{
    ubi_volume* vol = desc->vol;
    if (lnum < 0 || lnum >= vol->reserved_pebs)
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return ubi_eba_leb_mapped(vol, lnum);
}

int ubi_sync(int ubi_num)
{
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    mtd_sync(ubi->mtd);
    ubi_device_put(ubi);
    return 0;
}

int ubi_flush(int ubi_num, int vol_id, int lnum)
{
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    int err = ubi_wl_flush(ubi, vol_id, lnum);
    ubi_device_put(ubi);
    return err;
}

int ubi_register_volume_notifier(notifier_block* nb, int ignore_existing)
{
    int err = blocking_notifier_chain_register(&ubi_notifiers, nb);
    if (err || ignore_existing)
        return err;
    mutex_guard m(&ubi_table_mutex);
    ubi_enumerate_volumes(nb);
    return 0;
}

int ubi_unregister_volume_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&ubi_notifiers, nb);
}

// The data check of a static volume: 0 good (or not static), 1 corrupted, or an error.
int check_static_volume(ubi_device* ubi, int vol_id)
{
    ubi_volume* vol = ubi->volumes[vol_id];
    if (vol->vol_type != UBI_STATIC_VOLUME)
        return 0;
    void* buf = vmalloc(vol->usable_leb_size);
    if (!buf)
        return -ENOMEM;
    int err = 0;
    for (int i = 0; i < vol->used_ebs; i++) {
        cond_resched();
        int size = i == vol->used_ebs - 1 ? vol->last_eb_bytes : vol->usable_leb_size;
        err = ubi_eba_read_leb(ubi, vol, i, buf, 0, size, 1);
        if (err) {
            if (mtd_is_eccerr(err))
                err = 1;
            break;
        }
    }
    vfree(buf);
    return err;
}

}  // namespace varnu

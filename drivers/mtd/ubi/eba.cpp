// Erase-block association: each volume's LEB-to-PEB table and all LEB-level I/O — reads with
// data CRC checks and scrubbing, writes that map a fresh PEB on first use and recover to a new
// PEB when a write fails, static-volume writes, the atomic LEB change, unmapping, and the copy
// that wear levelling asks for. Every VID header carries a fresh sequence number so the attach
// scan can tell which of two copies of a LEB is current.
//
// Lock order: alc_mutex (atomic change only) > LEB lock > fm_eba_sem shared (taken by
// ubi_wl_get_peb or around a table update) > buf_mutex. Table entries change only under the
// LEB write lock with fm_eba_sem held shared; readers of an entry hold the LEB lock.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/crc32.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/lock_guard.h>
#include <varnu/mm_types.h>
#include <varnu/preempt.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "ubi.h"

namespace varnu {

namespace {

constexpr int UBI_IO_TRIES = 4;  // attempts of a write to a fresh PEB, and of a recovery

// A LEB lock: readers share it, writers exclude. Entries exist while somebody holds or waits.
struct leb_lock_entry {
    rb_node rb;
    int vol_id;
    int lnum;
    int users;  // guarded by ltree_lock
    rw_semaphore mutex;
};

leb_lock_entry* ltree_lookup(ubi_device* ubi, int vol_id, int lnum)
{
    rb_node* p = ubi->leb_lock_tree.node;
    while (p) {
        leb_lock_entry* le = rb_entry(p, &leb_lock_entry::rb);
        if (vol_id < le->vol_id)
            p = p->rb_left;
        else if (vol_id > le->vol_id)
            p = p->rb_right;
        else if (lnum < le->lnum)
            p = p->rb_left;
        else if (lnum > le->lnum)
            p = p->rb_right;
        else
            return le;
    }
    return nullptr;
}

leb_lock_entry* ltree_add_entry(ubi_device* ubi, int vol_id, int lnum)
{
    auto* le = static_cast<leb_lock_entry*>(kmalloc(sizeof(leb_lock_entry), GFP_NOFS));
    if (!le)
        return static_cast<leb_lock_entry*>(ERR_PTR(-ENOMEM));
    le->users = 0;
    init_rwsem(&le->mutex);
    le->vol_id = vol_id;
    le->lnum = lnum;

    spin_lock_guard g(&ubi->ltree_lock);
    leb_lock_entry* le1 = ltree_lookup(ubi, vol_id, lnum);
    if (le1) {
        kfree(le);
        le = le1;
    } else {
        rb_node** p = &ubi->leb_lock_tree.node;
        rb_node* parent = nullptr;
        while (*p) {
            parent = *p;
            le1 = rb_entry(parent, &leb_lock_entry::rb);
            if (vol_id < le1->vol_id || (vol_id == le1->vol_id && lnum < le1->lnum))
                p = &(*p)->rb_left;
            else
                p = &(*p)->rb_right;
        }
        rb_link_node(&le->rb, parent, p);
        rb_insert_color(&le->rb, &ubi->leb_lock_tree);
    }
    le->users += 1;
    return le;
}

// Drops one user; frees the entry when it was the last. The semaphore must be released.
void ltree_put(ubi_device* ubi, leb_lock_entry* le)
{
    bool free_it;
    {
        spin_lock_guard g(&ubi->ltree_lock);
        le->users -= 1;
        ubi_assert(le->users >= 0);
        free_it = le->users == 0;
        if (free_it)
            rb_erase(&le->rb, &ubi->leb_lock_tree);
    }
    if (free_it)
        kfree(le);
}

leb_lock_entry* find_entry(ubi_device* ubi, int vol_id, int lnum)
{
    spin_lock_guard g(&ubi->ltree_lock);
    return ltree_lookup(ubi, vol_id, lnum);
}

// Shared (down_read / up_read) or exclusive (down_write / up_write) LEB locks.
template <void (*Down)(rw_semaphore*)>
int leb_lock(ubi_device* ubi, int vol_id, int lnum)
{
    leb_lock_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return int(PTR_ERR(le));
    Down(&le->mutex);
    return 0;
}

template <void (*Up)(rw_semaphore*)>
void leb_unlock(ubi_device* ubi, int vol_id, int lnum)
{
    leb_lock_entry* le = find_entry(ubi, vol_id, lnum);
    Up(&le->mutex);
    ltree_put(ubi, le);
}

constexpr auto leb_read_lock = leb_lock<down_read>;
constexpr auto leb_read_unlock = leb_unlock<up_read>;
constexpr auto leb_write_lock = leb_lock<down_write>;
constexpr auto leb_write_unlock = leb_unlock<up_write>;

// 0 with the lock held, 1 when somebody else has it, or a negative error.
int leb_write_trylock(ubi_device* ubi, int vol_id, int lnum)
{
    leb_lock_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return int(PTR_ERR(le));
    if (down_write_trylock(&le->mutex))
        return 0;
    ltree_put(ubi, le);
    return 1;
}

u8 vol_compat(int vol_id)
{
    return vol_id == UBI_LAYOUT_VOLUME_ID ? UBI_LAYOUT_VOLUME_COMPAT : 0;
}

}  // namespace

u64 ubi_next_sqnum(ubi_device* ubi)
{
    spin_lock_guard g(&ubi->ltree_lock);
    return ubi->global_sqnum++;
}

// ---- tables ----

eba_table* ubi_eba_alloc_table(ubi_volume* vol, int nentries)
{
    (void)vol;
    if (nentries < 0 || nentries >= (1 << 30))
        return static_cast<eba_table*>(ERR_PTR(-ENOMEM));
    auto* tbl = static_cast<eba_table*>(kzalloc(sizeof(eba_table), GFP_KERNEL));
    if (!tbl)
        return static_cast<eba_table*>(ERR_PTR(-ENOMEM));
    tbl->entries = static_cast<eba_entry*>(
        kmalloc(size_t(nentries ? nentries : 1) * sizeof(eba_entry), GFP_KERNEL));
    if (!tbl->entries) {
        kfree(tbl);
        return static_cast<eba_table*>(ERR_PTR(-ENOMEM));
    }
    for (int i = 0; i < nentries; i++)
        tbl->entries[i].pnum = -1;
    return tbl;
}

void ubi_eba_free_table(eba_table* tbl)
{
    if (!tbl)
        return;
    kfree(tbl->entries);
    kfree(tbl);
}

void ubi_eba_copy_table(ubi_volume* vol, eba_table* dst, int nentries)
{
    ubi_assert(dst && vol && vol->eba_tbl);
    eba_table* src = vol->eba_tbl;
    for (int i = 0; i < nentries; i++)
        dst->entries[i].pnum = src->entries[i].pnum;
}

void ubi_eba_set_table(ubi_volume* vol, eba_table* tbl)
{
    ubi_eba_free_table(vol->eba_tbl);
    vol->eba_tbl = tbl;
}

bool ubi_eba_leb_mapped(ubi_volume* vol, int lnum)
{
    return vol->eba_tbl->entries[lnum].pnum >= 0;
}

// ---- unmap and read ----

int ubi_eba_unmap_leb(ubi_device* ubi, ubi_volume* vol, int lnum)
{
    if (ubi->ro_mode)
        return -EROFS;
    int vol_id = vol->vol_id;
    int err = leb_write_lock(ubi, vol_id, lnum);
    if (err)
        return err;

    int pnum = vol->eba_tbl->entries[lnum].pnum;
    if (pnum >= 0) {
        {
            rwsem_read_guard g(&ubi->fm_eba_sem);
            vol->eba_tbl->entries[lnum].pnum = -1;
        }
        err = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 0);
    }
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int offset, int len,
                     int check)
{
    int vol_id = vol->vol_id;
    int err = leb_read_lock(ubi, vol_id, lnum);
    if (err)
        return err;

    int pnum = vol->eba_tbl->entries[lnum].pnum;
    if (pnum < 0) {
        // Never written: reads as erased flash. Only dynamic volumes have holes.
        leb_read_unlock(ubi, vol_id, lnum);
        ubi_assert(vol->vol_type != UBI_STATIC_VOLUME);
        memset(buf, 0xff, size_t(len));
        return 0;
    }

    if (vol->vol_type == UBI_DYNAMIC_VOLUME)
        check = 0;

    int scrub = 0;
    u32 crc = 0;
    vid_io_buf* vidb = nullptr;

retry:
    if (check) {
        if (!vidb) {
            vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
            if (!vidb) {
                err = -ENOMEM;
                goto out_unlock;
            }
        }
        ubi_vid_hdr* vid_hdr = vidb->hdr;
        err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 1);
        if (err && err != UBI_READ_BITFLIPS) {
            if (err > 0) {
                // The header was fine when the volume was attached and nothing rewrote it, so
                // a bad one now means the medium is failing under us.
                if (err == UBI_READ_BAD_HDR || err == UBI_READ_BAD_HDR_ECC) {
                    ubi_warn(ubi, "corrupted VID header at PEB %d, LEB %d:%d", pnum, vol_id, lnum);
                    err = -EBADMSG;
                } else {
                    err = -EINVAL;
                    ubi_enter_ro_mode(ubi);
                }
            }
            goto out_free;
        } else if (err == UBI_READ_BITFLIPS) {
            scrub = 1;
        }
        ubi_assert(lnum < int(be32_to_cpu(vid_hdr->used_ebs)));
        ubi_assert(len == int(be32_to_cpu(vid_hdr->data_size)));
        crc = be32_to_cpu(vid_hdr->data_crc);
    }

    err = ubi_io_read_data(ubi, buf, pnum, offset, len);
    if (err) {
        if (err == UBI_READ_BITFLIPS) {
            scrub = 1;
        } else if (mtd_is_eccerr(err)) {
            if (vol->vol_type == UBI_DYNAMIC_VOLUME)
                goto out_free;
            scrub = 1;
            if (!check) {
                ubi_msg(ubi, "force data checking");
                check = 1;
                goto retry;
            }
        } else {
            goto out_free;
        }
    }

    if (check) {
        u32 crc1 = crc32_le(UBI_CRC32_INIT, static_cast<const u8*>(buf), size_t(len));
        if (crc1 != crc) {
            ubi_warn(ubi, "CRC error: calculated %#08x, must be %#08x", crc1, crc);
            err = -EBADMSG;
            goto out_free;
        }
    }

    err = scrub ? ubi_wl_scrub_peb(ubi, pnum) : 0;

out_free:
    ubi_free_vid_buf(vidb);
out_unlock:
    leb_read_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_read_leb_sg(ubi_device* ubi, ubi_volume* vol, scatterlist* sgl, int* sg_index,
                        int* sg_pos, int lnum, int offset, int len, int check)
{
    int ret = 0;
    while (len > 0) {
        ubi_assert(*sg_index < UBI_MAX_SG_COUNT);
        if (*sg_index >= UBI_MAX_SG_COUNT)
            return -EINVAL;
        scatterlist* sg = &sgl[*sg_index];
        int room = int(sg->length) - *sg_pos;
        int to_read = len < room ? len : room;
        u8* dst = static_cast<u8*>(page_address(sg_page(sg))) + sg->offset + *sg_pos;
        ret = ubi_eba_read_leb(ubi, vol, lnum, dst, offset, to_read, check);
        if (ret < 0)
            return ret;
        offset += to_read;
        len -= to_read;
        if (to_read == room) {
            (*sg_index)++;
            *sg_pos = 0;
        } else {
            *sg_pos += to_read;
        }
    }
    return ret;
}

// ---- writes ----

namespace {

// Moves the data of a LEB whose PEB failed a write to a fresh PEB, together with the new
// data. 0 on success (the table points to the new PEB), -EAGAIN when another attempt may
// help, or another negative error.
int try_recover_peb(ubi_volume* vol, int pnum, int lnum, const void* buf, int offset, int len,
                    vid_io_buf* vidb, bool* retry)
{
    ubi_device* ubi = vol->ubi;
    ubi_vid_hdr* vid_hdr = vidb->hdr;
    int vol_id = vol->vol_id;
    *retry = false;

    // ubi_wl_get_peb returns with fm_eba_sem held, whatever its result.
    int new_pnum = ubi_wl_get_peb(ubi);
    if (new_pnum < 0) {
        up_read(&ubi->fm_eba_sem);
        return new_pnum;
    }
    ubi_msg(ubi, "recover PEB %d, move data to PEB %d", pnum, new_pnum);

    // Until something is written to the new PEB, a failure below gives it back as it was: no
    // torture, and fm_eba_sem released on every path.
    bool written = false;
    int err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 1);
    if (err && err != UBI_READ_BITFLIPS) {
        if (err > 0)
            err = -EIO;
        goto out_put;
    }
    ubi_assert(vid_hdr->vol_type == UBI_VID_DYNAMIC);

    {
        mutex_guard g(&ubi->buf_mutex);
        u8* pbuf = static_cast<u8*>(ubi->peb_buf);
        memset(pbuf + offset, 0xff, size_t(len));

        if (offset > 0) {
            err = ubi_io_read_data(ubi, pbuf, pnum, 0, offset);
            if (err && err != UBI_READ_BITFLIPS) {
                if (err > 0)
                    err = -EIO;
                goto out_put;
            }
        }
        memcpy(pbuf + offset, buf, size_t(len));

        int data_size = offset + len;
        u32 crc = crc32_le(UBI_CRC32_INIT, pbuf, size_t(data_size));
        vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
        vid_hdr->copy_flag = 1;
        vid_hdr->data_size = cpu_to_be32(u32(data_size));
        vid_hdr->data_crc = cpu_to_be32(crc);

        written = true;
        err = ubi_io_write_vid_hdr(ubi, new_pnum, vidb);
        if (!err)
            err = ubi_io_write_data(ubi, pbuf, new_pnum, 0, data_size);
    }
    if (err) {
        *retry = true;
        goto out_put;
    }

    vol->eba_tbl->entries[lnum].pnum = new_pnum;
    up_read(&ubi->fm_eba_sem);
    err = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
    ubi_msg(ubi, "data was successfully recovered");
    return err;

out_put:
    up_read(&ubi->fm_eba_sem);
    // The write error (or read error) is what the caller needs to hear about.
    (void)ubi_wl_put_peb(ubi, vol_id, lnum, new_pnum, written ? 1 : 0);
    if (*retry)
        ubi_warn(ubi, "failed to write to PEB %d", new_pnum);
    return err;
}

int recover_peb(ubi_device* ubi, int pnum, int vol_id, int lnum, const void* buf, int offset,
                int len)
{
    ubi_volume* vol = ubi->volumes[vol_id2idx(ubi, vol_id)];
    vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb)
        return -ENOMEM;

    int err = -EIO;
    for (int i = 0; i < UBI_IO_TRIES; i++) {
        bool retry;
        err = try_recover_peb(vol, pnum, lnum, buf, offset, len, vidb, &retry);
        if (!err || !retry)
            break;
        ubi_msg(ubi, "try again");
    }
    ubi_free_vid_buf(vidb);
    return err;
}

// Writes the VID header (already filled but for nothing) and len bytes at offset into a fresh
// PEB, then points the LEB at it and gives the old PEB back.
int write_vid_and_data(ubi_volume* vol, int lnum, vid_io_buf* vidb, const void* buf,
                           int offset, int len)
{
    ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id;

    int pnum = ubi_wl_get_peb(ubi);
    if (pnum < 0) {
        up_read(&ubi->fm_eba_sem);
        return pnum;
    }

    int opnum = vol->eba_tbl->entries[lnum].pnum;
    int err = ubi_io_write_vid_hdr(ubi, pnum, vidb);
    if (err) {
        ubi_warn(ubi, "failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
    } else if (len) {
        err = ubi_io_write_data(ubi, buf, pnum, offset, len);
        if (err)
            ubi_warn(ubi, "failed to write %d bytes at offset %d of LEB %d:%d, PEB %d", len,
                     offset, vol_id, lnum, pnum);
    }
    if (!err)
        vol->eba_tbl->entries[lnum].pnum = pnum;
    up_read(&ubi->fm_eba_sem);

    if (err) {
        (void)ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
        return err;
    }
    if (opnum >= 0)
        return ubi_wl_put_peb(ubi, vol_id, lnum, opnum, 0);
    return 0;
}

// Up to UBI_IO_TRIES attempts of write_vid_and_data; a new attempt only for -EIO on
// flash that can have bad blocks, each with a fresh sequence number.
int write_vid_and_data_retrying(ubi_volume* vol, int lnum, vid_io_buf* vidb,
                                const void* buf, int offset, int len)
{
    ubi_device* ubi = vol->ubi;
    int err = -EIO;
    for (int tries = 0; tries < UBI_IO_TRIES; tries++) {
        vidb->hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
        err = write_vid_and_data(vol, lnum, vidb, buf, offset, len);
        if (err != -EIO || !ubi->bad_allowed)
            break;
        if (tries + 1 < UBI_IO_TRIES)
            ubi_msg(ubi, "try another PEB");
    }
    return err;
}

void fill_vid_hdr(const ubi_volume* vol, int lnum, ubi_vid_hdr* vid_hdr, u8 vol_type)
{
    vid_hdr->vol_type = vol_type;
    vid_hdr->vol_id = cpu_to_be32(u32(vol->vol_id));
    vid_hdr->lnum = cpu_to_be32(u32(lnum));
    vid_hdr->compat = vol_compat(vol->vol_id);
    vid_hdr->data_pad = cpu_to_be32(u32(vol->data_pad));
}

}  // namespace

int ubi_eba_write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int offset,
                      int len)
{
    if (ubi->ro_mode)
        return -EROFS;
    int vol_id = vol->vol_id;
    int err = leb_write_lock(ubi, vol_id, lnum);
    if (err)
        return err;

    int pnum = vol->eba_tbl->entries[lnum].pnum;
    if (pnum >= 0) {
        err = ubi_io_write_data(ubi, buf, pnum, offset, len);
        if (err) {
            ubi_warn(ubi, "failed to write data to PEB %d", pnum);
            if (err == -EIO && ubi->bad_allowed)
                err = recover_peb(ubi, pnum, vol_id, lnum, buf, offset, len);
        }
    } else {
        vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
        if (!vidb) {
            leb_write_unlock(ubi, vol_id, lnum);
            return -ENOMEM;
        }
        fill_vid_hdr(vol, lnum, vidb->hdr, UBI_VID_DYNAMIC);
        err = write_vid_and_data_retrying(vol, lnum, vidb, buf, offset, len);
        ubi_free_vid_buf(vidb);
    }

    if (err && !ubi->ro_mode)
        ubi_enter_ro_mode(ubi);
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_write_leb_st(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len,
                         int used_ebs)
{
    if (ubi->ro_mode)
        return -EROFS;

    int data_size = len;
    if (lnum == used_ebs - 1)
        len = (len + ubi->min_io_size - 1) / ubi->min_io_size * ubi->min_io_size;
    else
        ubi_assert(!(len & (ubi->min_io_size - 1)));

    vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_hdr* vid_hdr = vidb->hdr;

    int vol_id = vol->vol_id;
    int err = leb_write_lock(ubi, vol_id, lnum);
    if (err) {
        ubi_free_vid_buf(vidb);
        return err;
    }

    fill_vid_hdr(vol, lnum, vid_hdr, UBI_VID_STATIC);
    u32 crc = crc32_le(UBI_CRC32_INIT, static_cast<const u8*>(buf), size_t(data_size));
    vid_hdr->data_size = cpu_to_be32(u32(data_size));
    vid_hdr->used_ebs = cpu_to_be32(u32(used_ebs));
    vid_hdr->data_crc = cpu_to_be32(crc);

    ubi_assert(vol->eba_tbl->entries[lnum].pnum < 0);
    err = write_vid_and_data_retrying(vol, lnum, vidb, buf, 0, len);
    if (err && !ubi->ro_mode)
        ubi_enter_ro_mode(ubi);

    leb_write_unlock(ubi, vol_id, lnum);
    ubi_free_vid_buf(vidb);
    return err;
}

int ubi_eba_atomic_leb_change(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf,
                              int len)
{
    if (ubi->ro_mode)
        return -EROFS;

    if (len == 0) {
        // Nothing to keep: an empty new PEB replaces the old one.
        int err = ubi_eba_unmap_leb(ubi, vol, lnum);
        if (err)
            return err;
        return ubi_eba_write_leb(ubi, vol, lnum, nullptr, 0, 0);
    }

    vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_hdr* vid_hdr = vidb->hdr;

    int vol_id = vol->vol_id;
    mutex_lock(&ubi->alc_mutex);
    int err = leb_write_lock(ubi, vol_id, lnum);
    if (err)
        goto out_mutex;

    fill_vid_hdr(vol, lnum, vid_hdr, UBI_VID_DYNAMIC);
    {
        // copy_flag with the data CRC: at attach a half-written new copy loses against the
        // old one by its CRC, so a cut leaves the old or the new contents, never a mix.
        u32 crc = crc32_le(UBI_CRC32_INIT, static_cast<const u8*>(buf), size_t(len));
        vid_hdr->data_size = cpu_to_be32(u32(len));
        vid_hdr->copy_flag = 1;
        vid_hdr->data_crc = cpu_to_be32(crc);
    }
    err = write_vid_and_data_retrying(vol, lnum, vidb, buf, 0, len);
    if (err && !ubi->ro_mode)
        ubi_enter_ro_mode(ubi);

    leb_write_unlock(ubi, vol_id, lnum);
out_mutex:
    mutex_unlock(&ubi->alc_mutex);
    ubi_free_vid_buf(vidb);
    return err;
}

// ---- the wear-levelling copy ----

int ubi_eba_copy_leb(ubi_device* ubi, int from, int to, vid_io_buf* vidb)
{
    ubi_vid_hdr* vid_hdr = vidb->hdr;
    int vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    int lnum = int(be32_to_cpu(vid_hdr->lnum));

    ubi_assert(rwsem_is_locked(&ubi->fm_eba_sem));

    int data_size, aldata_size;
    if (vid_hdr->vol_type == UBI_VID_STATIC) {
        data_size = int(be32_to_cpu(vid_hdr->data_size));
        aldata_size = (data_size + ubi->min_io_size - 1) / ubi->min_io_size * ubi->min_io_size;
    } else {
        data_size = aldata_size = ubi->leb_size - int(be32_to_cpu(vid_hdr->data_pad));
    }

    int idx = vol_id2idx(ubi, vol_id);
    ubi_volume* vol;
    {
        spin_lock_guard g(&ubi->volumes_lock);
        vol = ubi->volumes[idx];
    }
    if (!vol)
        return COPY_CANCELLED;  // the volume is being removed

    // Never wait for the LEB lock here: its holder may be waiting in ubi_wl_put_peb for this
    // very move to end.
    int err = leb_write_trylock(ubi, vol_id, lnum);
    if (err)
        return err < 0 ? err : COPY_RETRY;

    if (vol->eba_tbl->entries[lnum].pnum != from) {
        // The LEB was unmapped or rewritten after the move was picked.
        leb_write_unlock(ubi, vol_id, lnum);
        return COPY_CANCELLED;
    }

    mutex_lock(&ubi->buf_mutex);
    err = ubi_io_read_data(ubi, ubi->peb_buf, from, 0, aldata_size);
    if (err && err != UBI_READ_BITFLIPS) {
        ubi_warn(ubi, "error %d while reading data from PEB %d", err, from);
        err = COPY_SOURCE_READ_ERR;
        goto out_unlock_buf;
    }

    if (vid_hdr->vol_type == UBI_VID_DYNAMIC)
        aldata_size = data_size = ubi_calc_data_len(ubi, ubi->peb_buf, data_size);

    cond_resched();
    {
        u32 crc = crc32_le(UBI_CRC32_INIT, static_cast<const u8*>(ubi->peb_buf), size_t(data_size));
        cond_resched();
        if (data_size > 0) {
            vid_hdr->copy_flag = 1;
            vid_hdr->data_size = cpu_to_be32(u32(data_size));
            vid_hdr->data_crc = cpu_to_be32(crc);
        }
    }
    vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));

    err = ubi_io_write_vid_hdr(ubi, to, vidb);
    if (err) {
        if (err == -EIO)
            err = COPY_TARGET_WRITE_ERR;
        goto out_unlock_buf;
    }

    cond_resched();
    err = ubi_io_read_vid_hdr(ubi, to, vidb, 1);
    if (err) {
        if (err != UBI_READ_BITFLIPS) {
            ubi_warn(ubi, "error %d while reading VID header back from PEB %d", err, to);
            if (err == UBI_READ_BAD_HDR)
                err = COPY_TARGET_READ_ERR;
            else if (err == UBI_READ_BAD_HDR_ECC)
                err = COPY_TARGET_WRITE_ERR;
            else if (err != -EIO && err != -ENOMEM && err != -ETIMEDOUT)
                err = COPY_TARGET_READ_ERR;
        } else {
            err = COPY_TARGET_BITFLIPS;
        }
        goto out_unlock_buf;
    }

    if (data_size > 0) {
        err = ubi_io_write_data(ubi, ubi->peb_buf, to, 0, aldata_size);
        if (err) {
            if (err == -EIO)
                err = COPY_TARGET_WRITE_ERR;
            goto out_unlock_buf;
        }
        cond_resched();
    }

    ubi_assert(vol->eba_tbl->entries[lnum].pnum == from);
    vol->eba_tbl->entries[lnum].pnum = to;

out_unlock_buf:
    mutex_unlock(&ubi->buf_mutex);
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

// ---- start-up ----

int ubi_eba_init(ubi_device* ubi, attach_info* ai)
{
    mutex_init(&ubi->alc_mutex);
    spin_lock_init(&ubi->ltree_lock);
    ubi->leb_lock_tree = rb_root{};
    ubi->global_sqnum = ai->max_sqnum + 1;
    int num_volumes = ubi->vtbl_slots + UBI_INT_VOL_COUNT;
    int err = 0;

    for (int i = 0; i < num_volumes; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (!vol)
            continue;
        cond_resched();

        eba_table* tbl = ubi_eba_alloc_table(vol, vol->reserved_pebs);
        if (IS_ERR(tbl)) {
            err = int(PTR_ERR(tbl));
            goto out_free;
        }
        ubi_eba_set_table(vol, tbl);

        attach_volume* av = ubi_find_attach_volume(ai, idx2vol_id(ubi, i));
        if (!av)
            continue;
        for (attach_peb* aeb = ubi_first_aeb(av); aeb;) {
            attach_peb* next = ubi_next_aeb(aeb);
            if (aeb->lnum >= vol->reserved_pebs) {
                // Left by a shrink that was cut short. Wear levelling already holds the PEB
                // as used: hand it back so that it is erased and reused instead of staying
                // out of service for good.
                rb_erase(&aeb->rb, &av->root);
                av->leb_count--;
                list_push_back(&aeb->list, &ai->erase);
                err = ubi_wl_put_peb(ubi, aeb->vol_id, aeb->lnum, aeb->pnum, 0);
                if (err)
                    goto out_free;
            } else {
                tbl->entries[aeb->lnum].pnum = aeb->pnum;
            }
            aeb = next;
        }
    }

    if (ubi->avail_pebs < EBA_RESERVED_PEBS) {
        ubi_err(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs,
                EBA_RESERVED_PEBS);
        if (ubi->corrupted_peb_count)
            ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_peb_count);
        err = -ENOSPC;
        goto out_free;
    }
    ubi->avail_pebs -= EBA_RESERVED_PEBS;
    ubi->rsvd_pebs += EBA_RESERVED_PEBS;

    if (ubi->bad_allowed) {
        calculate_bad_block_reserve(ubi);
        if (ubi->avail_pebs < ubi->reserved_for_bad_level) {
            ubi->reserved_for_bad = ubi->avail_pebs;
            int min = ubi->reserved_for_bad_level / 10;
            if (min < 1)
                min = 1;
            if (ai->max_sqnum <= 0x40000 || ubi->reserved_for_bad <= min) {
                ubi_warn(ubi, "cannot reserve enough PEBs for bad PEB handling, reserved %d, need %d",
                         ubi->reserved_for_bad, ubi->reserved_for_bad_level);
                if (ubi->corrupted_peb_count)
                    ubi_warn(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_peb_count);
            }
        } else {
            ubi->reserved_for_bad = ubi->reserved_for_bad_level;
        }
        ubi->avail_pebs -= ubi->reserved_for_bad;
        ubi->rsvd_pebs += ubi->reserved_for_bad;
    }
    return 0;

out_free:
    for (int i = 0; i < num_volumes; i++) {
        if (!ubi->volumes[i])
            continue;
        ubi_eba_set_table(ubi->volumes[i], nullptr);
    }
    return err;
}

void ubi_enter_ro_mode(ubi_device* ubi)
{
    if (ubi->ro_mode)
        return;
    ubi->ro_mode = 1;
    ubi_warn(ubi, "switch to read-only mode");
    dump_stack();
}

}  // namespace varnu

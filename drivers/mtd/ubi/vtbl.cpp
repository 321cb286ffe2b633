// The volume table: vtbl_slots records of 172 bytes, kept twice, as LEB 0 and LEB 1 of the
// layout volume. Both copies are rewritten in order, copy 0 first, so that after any
// interruption one of them holds the old or the new table whole and the next attach repairs
// the other. Reading happens once, during attach, before the device is visible; later changes
// come from volume management and updates, which hold device_mutex.
#include <varnu/byteorder.h>
#include <varnu/crc32.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/lock_guard.h>
#include <varnu/panic.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include "ubi.h"

namespace varnu {

namespace {

// The CRC covers the record up to, but not including, the crc field, so storing the result does
// not change what was summed.
u32 vtbl_record_crc(const ubi_vtbl_record* r)
{
    return crc32_le(UBI_CRC32_INIT, reinterpret_cast<const u8*>(r), UBI_VTBL_RECORD_SIZE_CRC);
}

// Has to be the last change to a record, since any later edit to a covered field makes the stored
// CRC stale.
void set_vtbl_record_crc(ubi_vtbl_record* r) { r->crc = cpu_to_be32(vtbl_record_crc(r)); }

// The record of an empty slot: all zero but its CRC, filled at first use.
const ubi_vtbl_record* empty_record()
{
    static ubi_vtbl_record empty;
    // A zero crc marks the record as not yet filled. Because the other bytes stay zero, computing
    // it again would produce the same value.
    if (!empty.crc)
        set_vtbl_record_crc(&empty);
    return &empty;
}

// Counts the first attempt, so a write that keeps failing with -EIO is retried five times.
constexpr int WRITE_VTBL_ATTEMPTS = 6;

}  // namespace

// Writes the in-memory table to both LEBs, each as an atomic change. A failure on copy 0 returns
// before copy 1 is touched, which keeps one whole copy on flash whatever happened to the other.
int update_layout_volume(ubi_device* ubi)
{
    // The layout volume has a reserved ID outside the user range, so its position in volumes has
    // to be translated.
    ubi_volume* layout_vol = ubi->volumes[vol_id2idx(ubi, UBI_LAYOUT_VOLUME_ID)];
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        int err = ubi_eba_atomic_leb_change(ubi, layout_vol, i, ubi->vtbl, ubi->vtbl_size);
        if (err)
            return err;
    }
    return 0;
}

// Replaces one record in memory and then rewrites both flash copies. A null vtbl_rec clears the
// slot. Otherwise the caller's record is modified, because its CRC is filled in place before
// copying.
int ubi_change_vtbl_record(ubi_device* ubi, int idx, ubi_vtbl_record* vtbl_rec)
{
    ubi_assert(idx >= 0 && idx < ubi->vtbl_slots);
    // The cast only satisfies the parameter type; the shared empty record is read from here on and
    // not written.
    if (!vtbl_rec)
        vtbl_rec = const_cast<ubi_vtbl_record*>(empty_record());
    else
        set_vtbl_record_crc(vtbl_rec);
    // The in-memory table has to change first, because update_layout_volume writes the flash
    // copies from it.
    memcpy(&ubi->vtbl[idx], vtbl_rec, sizeof(ubi_vtbl_record));
    int err = update_layout_volume(ubi);
    // With debugging checks on, an inconsistent table in memory stops the system, since it would
    // otherwise be written out again with the next change.
    if (ubi_dbg_chk_gen(ubi) && check_vtbl_records(ubi, ubi->vtbl)) {
        ubi_err(ubi, "self-check failed");
        panic("UBI volume table self-check failed");
    }
    return err;
}

// Edits all affected records in memory and writes the table once at the end. A cut-off rename
// therefore leaves either all old names or all new ones; swapping the names of two volumes, for
// instance, can't end with both having the same name on flash.
int rename_vtbl_records(ubi_device* ubi, list_head* rename_list)
{
    for (ubi_rename_entry* re : list_entries(rename_list, &ubi_rename_entry::list)) {
        ubi_volume* vol = re->desc->vol;
        ubi_vtbl_record* vtbl_rec = &ubi->vtbl[vol->vol_id];
        if (re->remove) {
            // The empty record already carries its CRC, so set_vtbl_record_crc is not needed on
            // this path.
            memcpy(vtbl_rec, empty_record(), sizeof(ubi_vtbl_record));
            continue;
        }
        vtbl_rec->name_len = cpu_to_be16(u16(re->new_name_len));
        memcpy(vtbl_rec->name, re->new_name, size_t(re->new_name_len));
        // Clears the rest of the name field, terminator included. After replacing a long name with
        // a 5-byte one, bytes 5 and up would otherwise still hold the old text, and
        // check_vtbl_records would find a name longer than name_len.
        memset(vtbl_rec->name + re->new_name_len, 0, size_t(UBI_VOL_NAME_MAX + 1 - re->new_name_len));
        set_vtbl_record_crc(vtbl_rec);
    }
    return update_layout_volume(ubi);
}

// Returns 0 for a good table, 1 for a CRC mismatch and -EINVAL for contents that are inconsistent
// although the CRC is right. process_lvol depends on the sign: a positive result lets it fall back
// to the other copy, a negative one ends the attach.
int check_vtbl_records(const ubi_device* ubi, const ubi_vtbl_record* vtbl)
{
    int i, err = 0;
    for (i = 0; i < ubi->vtbl_slots; i++) {
        cond_resched();
        const ubi_vtbl_record* r = &vtbl[i];
        int reserved_pebs = int(be32_to_cpu(r->reserved_pebs));
        int alignment = int(be32_to_cpu(r->alignment));
        int data_pad = int(be32_to_cpu(r->data_pad));
        int upd_marker = r->upd_marker;
        int vol_type = r->vol_type;
        int name_len = be16_to_cpu(r->name_len);
        const char* name = r->name;

        u32 crc = vtbl_record_crc(r);
        // Checked before anything else, because the other fields mean nothing in a damaged record.
        if (be32_to_cpu(r->crc) != crc) {
            ubi_err(ubi, "bad CRC at record %u: %#08x, not %#08x", unsigned(i), crc, be32_to_cpu(r->crc));
            ubi_dump_vtbl_record(r, i);
            return 1;
        }
        // Zero reserved PEBs marks an unused slot, and such a record must match the empty one byte
        // for byte, so stray data in an unused slot counts as an error.
        if (reserved_pebs == 0) {
            if (memcmp(r, empty_record(), UBI_VTBL_RECORD_SIZE)) {
                err = 2;
                goto bad;
            }
            continue;
        }
        // The fields are unsigned on flash; values of 2^31 and above turn negative in the
        // conversion to int and are caught here.
        if (reserved_pebs < 0 || alignment < 0 || data_pad < 0) {
            err = 3;
            goto bad;
        }
        if (alignment > ubi->leb_size || alignment == 0) {
            err = 4;
            goto bad;
        }
        if (alignment != 1 && alignment % ubi->min_io_size) {
            err = 5;
            goto bad;
        }
        // The padding follows from the alignment and is stored only for convenience. For leb_size
        // 126976 and alignment 6144 it must be 4096. The zero test on alignment above has to come
        // first.
        if (data_pad != ubi->leb_size % alignment) {
            ubi_err(ubi, "bad data_pad, has to be %d", ubi->leb_size % alignment);
            err = 6;
            goto bad;
        }
        if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC) {
            err = 7;
            goto bad;
        }
        if (upd_marker != 0 && upd_marker != 1) {
            err = 8;
            goto bad;
        }
        if (reserved_pebs > ubi->good_peb_count) {
            ubi_err(ubi, "too large reserved_pebs %d, good PEBs %d", reserved_pebs, ubi->good_peb_count);
            err = 9;
            goto bad;
        }
        if (name_len > UBI_VOL_NAME_MAX) {
            err = 10;
            goto bad;
        }
        if (name[0] == '\0') {
            err = 11;
            goto bad;
        }
        // The byte at name_len must be the terminator and none may come earlier. The range check
        // above keeps this read within the name field.
        if (name_len != int(strnlen(name, size_t(name_len) + 1))) {
            err = 12;
            goto bad;
        }
    }

    // Compares every pair of records once. Unused slots have name_len 0 and are skipped by the
    // len1 test, so they do not count as duplicates of each other.
    for (i = 0; i < ubi->vtbl_slots - 1; i++) {
        for (int n = i + 1; n < ubi->vtbl_slots; n++) {
            int len1 = be16_to_cpu(vtbl[i].name_len);
            int len2 = be16_to_cpu(vtbl[n].name_len);
            if (len1 > 0 && len1 == len2 && !strncmp(vtbl[i].name, vtbl[n].name, size_t(len1))) {
                ubi_err(ubi, "volumes %d and %d have the same name \"%s\"", i, n, vtbl[i].name);
                ubi_dump_vtbl_record(&vtbl[i], i);
                ubi_dump_vtbl_record(&vtbl[n], n);
                return -EINVAL;
            }
        }
    }
    return 0;

bad:
    // Reached only from the first loop, so i is still the index of the rejected record. The err
    // value goes to the log, while the caller gets -EINVAL.
    ubi_err(ubi, "volume table check failed: record %d, error %d", i, err);
    ubi_dump_vtbl_record(&vtbl[i], i);
    return -EINVAL;
}

// Writes copy `copy` of the table into a fresh PEB during attach and enters it into the
// attach information as that LEB of the layout volume.
int write_vtbl_copy(ubi_device* ubi, attach_info* ai, int copy, const void* vtbl)
{
    vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vidb);

    int err = 0;
    // Each pass takes a fresh PEB. The loop ends on success, on an error other than -EIO, when no
    // PEB can be obtained, or after the last permitted attempt.
    for (int tries = 1;; tries++) {
        attach_peb* new_aeb = ubi_early_take_peb(ubi, ai);
        if (IS_ERR(new_aeb)) {
            err = int(PTR_ERR(new_aeb));
            break;
        }
        memset(vid_hdr, 0, sizeof(*vid_hdr));
        vid_hdr->vol_type = UBI_VID_DYNAMIC;
        vid_hdr->vol_id = cpu_to_be32(u32(UBI_LAYOUT_VOLUME_ID));
        vid_hdr->compat = UBI_LAYOUT_VOLUME_COMPAT;
        vid_hdr->lnum = cpu_to_be32(u32(copy));
        // A number above all those seen in the scan marks this copy as newer than any PEB already
        // holding the same LEB. It is raised for each attempt, so a half-written PEB from a failed
        // pass is older than its replacement.
        vid_hdr->sqnum = cpu_to_be64(++ai->max_sqnum);

        err = ubi_io_write_vid_hdr(ubi, new_aeb->pnum, vidb);
        if (!err)
            err = ubi_io_write_data(ubi, vtbl, new_aeb->pnum, 0, ubi->vtbl_size);
        if (!err) {
            // The attach information is given the PEB number, erase counter and header, not
            // new_aeb itself, so the temporary record is freed whether or not adding it succeeded.
            err = ubi_add_to_attach_volume(ubi, ai, new_aeb->pnum, new_aeb->ec, vid_hdr, 0);
            ubi_free_attach_peb(ai, new_aeb);
            break;
        }
        if (err == -EIO && tries < WRITE_VTBL_ATTEMPTS) {
            // Erased before use by wear levelling; the next attempt takes another PEB.
            list_push_front(&new_aeb->list, &ai->erase);
            continue;
        }
        ubi_free_attach_peb(ai, new_aeb);
        break;
    }
    ubi_free_vid_buf(vidb);
    return err;
}

namespace {

// Reads both copies of the layout volume, repairing a bad or missing one from the other.
ubi_vtbl_record* process_lvol(ubi_device* ubi, attach_info* ai, attach_volume* av)
{
    void* leb[UBI_LAYOUT_VOLUME_EBS] = {};
    int leb_corrupted[UBI_LAYOUT_VOLUME_EBS] = {};
    int err = 0;

    for (attach_peb* aeb = ubi_first_aeb(av); aeb; aeb = ubi_next_aeb(aeb)) {
        // The scan accepts any LEB number; a table that claims a third copy is not ours to
        // guess about.
        if (aeb->lnum < 0 || aeb->lnum >= UBI_LAYOUT_VOLUME_EBS) {
            ubi_err(ubi, "layout volume PEB %d holds LEB %d, only LEBs 0 and 1 exist", aeb->pnum, aeb->lnum);
            err = -EINVAL;
            goto out_free;
        }
        leb[aeb->lnum] = vzalloc(ubi->vtbl_size);
        if (!leb[aeb->lnum]) {
            err = -ENOMEM;
            goto out_free;
        }
        err = ubi_io_read_data(ubi, leb[aeb->lnum], aeb->pnum, 0, ubi->vtbl_size);
        // Read errors of this kind are not fatal here, because the CRC in each record decides
        // whether the data is usable. Clearing err keeps a tolerated read from looking like a
        // failure later.
        if (err == UBI_READ_BITFLIPS || mtd_is_eccerr(err)) {
            // The data is kept and checked below; the PEB is scrubbed once wear levelling runs.
            aeb->scrub = 1;
            err = 0;
        } else if (err) {
            goto out_free;
        }
    }

    if (leb[0]) {
        // Only a negative result stops here. A positive one is remembered so that copy 1 gets its
        // chance below.
        leb_corrupted[0] = check_vtbl_records(ubi, static_cast<ubi_vtbl_record*>(leb[0]));
        if (leb_corrupted[0] < 0) {
            err = leb_corrupted[0];
            goto out_free;
        }
    }
    if (leb[0] && !leb_corrupted[0]) {
        // Copy 0 is written first in an update, so when both differ it is the current one and
        // wins. An update cut off between the two writes leaves the new table in copy 0 and the
        // old in copy 1, and this brings copy 1 up to date.
        if (!leb[1] || memcmp(leb[0], leb[1], size_t(ubi->vtbl_size))) {
            ubi_warn(ubi, "volume table copy #2 is corrupted");
            err = write_vtbl_copy(ubi, ai, 1, leb[0]);
            if (err)
                goto out_free;
            ubi_msg(ubi, "volume table was restored");
        }
        vfree(leb[1]);
        return static_cast<ubi_vtbl_record*>(leb[0]);
    }

    if (leb[1]) {
        // Copy 1 is examined only when copy 0 is missing or has a bad CRC; otherwise the byte
        // comparison above was enough.
        leb_corrupted[1] = check_vtbl_records(ubi, static_cast<ubi_vtbl_record*>(leb[1]));
        if (leb_corrupted[1] < 0) {
            err = leb_corrupted[1];
            goto out_free;
        }
    }
    if (!leb[1] || leb_corrupted[1]) {
        ubi_err(ubi, "both volume tables are corrupted");
        err = -EINVAL;
        goto out_free;
    }
    ubi_warn(ubi, "volume table copy #1 is corrupted");
    // Recreates copy 0 from the good copy before the table is used, so both copies exist again
    // when the attach continues.
    err = write_vtbl_copy(ubi, ai, 0, leb[1]);
    if (err)
        goto out_free;
    ubi_msg(ubi, "volume table was restored");
    vfree(leb[0]);
    return static_cast<ubi_vtbl_record*>(leb[1]);

out_free:
    // vfree accepts null, so copies that were not read need no test.
    vfree(leb[0]);
    vfree(leb[1]);
    return static_cast<ubi_vtbl_record*>(ERR_PTR(err));
}

// Formats the table for an empty device. Every slot gets the empty record instead of plain zeros,
// because check_vtbl_records demands a matching CRC in unused slots too. The returned table
// belongs to the caller.
ubi_vtbl_record* create_empty_lvol(ubi_device* ubi, attach_info* ai)
{
    auto* vtbl = static_cast<ubi_vtbl_record*>(vzalloc(ubi->vtbl_size));
    if (!vtbl)
        return static_cast<ubi_vtbl_record*>(ERR_PTR(-ENOMEM));
    for (int i = 0; i < ubi->vtbl_slots; i++)
        memcpy(&vtbl[i], empty_record(), UBI_VTBL_RECORD_SIZE);
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        int err = write_vtbl_copy(ubi, ai, i, vtbl);
        if (err) {
            vfree(vtbl);
            return static_cast<ubi_vtbl_record*>(ERR_PTR(err));
        }
    }
    return vtbl;
}

// Allocates a bare record without an initialized device, so until add_volume_device prepares it,
// it is freed with the destructor and kfree rather than put_device.
ubi_volume* alloc_volume()
{
    void* mem = kzalloc(sizeof(ubi_volume), GFP_KERNEL);
    return mem ? new (mem) ubi_volume : nullptr;
}

// Creates a volume for each used record, adds the layout volume and settles the PEB accounting. On
// failure the volumes made so far stay in their slots for read_volume_table to free.
int init_volumes(ubi_device* ubi, attach_info* ai, const ubi_vtbl_record* vtbl)
{
    int reserved_pebs = 0;
    ubi->avail_pebs = ubi->good_peb_count - ubi->corrupted_peb_count;
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        cond_resched();
        if (be32_to_cpu(vtbl[i].reserved_pebs) == 0)
            continue;
        ubi_volume* vol = alloc_volume();
        if (!vol)
            return -ENOMEM;
        vol->reserved_pebs = int(be32_to_cpu(vtbl[i].reserved_pebs));
        vol->alignment = int(be32_to_cpu(vtbl[i].alignment));
        vol->data_pad = int(be32_to_cpu(vtbl[i].data_pad));
        vol->upd_marker = vtbl[i].upd_marker;
        vol->vol_type = vtbl[i].vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
        vol->name_len = be16_to_cpu(vtbl[i].name_len);
        // Same result as the calculation in create_volume, because data_pad is the remainder of
        // leb_size divided by the alignment.
        vol->usable_leb_size = ubi->leb_size - vol->data_pad;
        memcpy(vol->name, vtbl[i].name, size_t(vol->name_len));
        vol->name[vol->name_len] = '\0';
        vol->vol_id = i;
        if (vtbl[i].flags & UBI_VTBL_SKIP_CRC_CHECK_FLG)
            vol->skip_check = 1;
        if (vtbl[i].flags & UBI_VTBL_AUTORESIZE_FLG) {
            // The value -1 means that no volume has claimed the flag yet; at most one volume may
            // have it.
            if (ubi->autoresize_vol_id != -1) {
                ubi_err(ubi, "more than one auto-resize volume (%d and %d)", ubi->autoresize_vol_id, i);
                kfree(vol);
                return -EINVAL;
            }
            ubi->autoresize_vol_id = i;
        }
        ubi_assert(!ubi->volumes[i]);
        // Stored before the scan results are applied, so the error path of read_volume_table finds
        // every volume that was allocated.
        ubi->volumes[i] = vol;
        ubi->vol_count++;
        vol->ubi = ubi;
        reserved_pebs += vol->reserved_pebs;

        // The size of a dynamic volume comes from the record alone. A static one needs the scan
        // results below, as the table does not hold its data size.
        if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
            vol->used_ebs = vol->reserved_pebs;
            vol->last_eb_bytes = vol->usable_leb_size;
            vol->used_bytes = s64(vol->used_ebs) * vol->usable_leb_size;
            continue;
        }
        attach_volume* av = ubi_find_attach_volume(ai, i);
        if (!av || !av->leb_count)
            continue;  // an empty static volume
        if (av->leb_count != av->used_ebs) {
            // The scan found fewer LEBs than the headers promise: some were lost.
            ubi_warn(ubi, "static volume %d misses %d LEBs - corrupted", av->vol_id, av->used_ebs - av->leb_count);
            vol->corrupted = 1;
            continue;
        }
        vol->used_ebs = av->used_ebs;
        // All LEBs but the last are full. With 3 LEBs of 126976 usable bytes and 100 bytes in the
        // last, used_bytes is 2 * 126976 + 100 = 254052.
        vol->used_bytes = s64(vol->used_ebs - 1) * vol->usable_leb_size + av->last_data_size;
        vol->last_eb_bytes = av->last_data_size;
    }

    // The layout volume holds the table and has no record in it, so its description is built from
    // constants. It takes an internal position after the user slots.
    ubi_volume* vol = alloc_volume();
    if (!vol)
        return -ENOMEM;
    vol->reserved_pebs = UBI_LAYOUT_VOLUME_EBS;
    vol->alignment = UBI_LAYOUT_VOLUME_ALIGN;
    vol->vol_type = UBI_DYNAMIC_VOLUME;
    vol->name_len = int(strlen(UBI_LAYOUT_VOLUME_NAME));
    memcpy(vol->name, UBI_LAYOUT_VOLUME_NAME, size_t(vol->name_len) + 1);
    vol->usable_leb_size = ubi->leb_size;
    vol->used_ebs = vol->reserved_pebs;
    vol->last_eb_bytes = vol->usable_leb_size;
    vol->used_bytes = s64(vol->used_ebs) * (ubi->leb_size - vol->data_pad);
    vol->vol_id = UBI_LAYOUT_VOLUME_ID;
    // Starts with one reference, as if it were already open, since UBI itself uses this volume.
    vol->ref_count = 1;
    ubi_assert(!ubi->volumes[vol_id2idx(ubi, vol->vol_id)]);
    ubi->volumes[vol_id2idx(ubi, vol->vol_id)] = vol;
    reserved_pebs += vol->reserved_pebs;
    ubi->vol_count++;
    vol->ubi = ubi;

    // The sum covers all user volumes and the layout volume. If 1000 PEBs are usable and the
    // records ask for 1001, the attach fails instead of promising space that does not exist.
    if (reserved_pebs > ubi->avail_pebs) {
        ubi_err(ubi, "not enough PEBs, required %d, available %d", reserved_pebs, ubi->avail_pebs);
        if (ubi->corrupted_peb_count)
            ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_peb_count);
        return -ENOSPC;
    }
    ubi->rsvd_pebs += reserved_pebs;
    ubi->avail_pebs -= reserved_pebs;
    return 0;
}

// Compares what the scan found of one volume with its record.
int check_av(const ubi_volume* vol, const attach_volume* av)
{
    int err;
    // LEB numbers start at 0, so a volume with 10 reserved PEBs may show numbers up to 9. This is
    // why resize_volume waits for erasures before it records a smaller size.
    if (av->highest_lnum >= vol->reserved_pebs) {
        err = 1;
        goto bad;
    }
    if (av->leb_count > vol->reserved_pebs) {
        err = 2;
        goto bad;
    }
    if (av->vol_type != vol->vol_type) {
        err = 3;
        goto bad;
    }
    if (av->used_ebs > vol->reserved_pebs) {
        err = 4;
        goto bad;
    }
    if (av->data_pad != vol->data_pad) {
        err = 5;
        goto bad;
    }
    return 0;

bad:
    ubi_err(vol->ubi, "bad attaching information, error %d", err);
    ubi_dump_av(av);
    ubi_dump_vol_info(vol);
    return -EINVAL;
}

// Matches the scan results with the volumes made from the table. Leftovers without a volume are
// dropped, while a contradiction between the two fails the attach with -EINVAL.
int check_attaching_info(ubi_device* ubi, attach_info* ai)
{
    if (ai->vols_found > UBI_INT_VOL_COUNT + ubi->vtbl_slots) {
        ubi_err(ubi, "found %d volumes while attaching, maximum is %d + %d", ai->vols_found,
                UBI_INT_VOL_COUNT, ubi->vtbl_slots);
        return -EINVAL;
    }
    // Valid IDs are the user slots from 0 and the internal ones from UBI_INTERNAL_VOL_START.
    // Anything found between these ranges does not belong to this table.
    if (ai->highest_vol_id >= ubi->vtbl_slots + UBI_INT_VOL_COUNT && ai->highest_vol_id < UBI_INTERNAL_VOL_START) {
        ubi_err(ubi, "too large volume ID %d found", ai->highest_vol_id);
        return -EINVAL;
    }
    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
        cond_resched();
        attach_volume* av = ubi_find_attach_volume(ai, idx2vol_id(ubi, i));
        ubi_volume* vol = ubi->volumes[i];
        // An empty record gives no volume in init_volumes. LEBs found for it are remains, such as
        // those of a removal interrupted after its record was cleared, and are taken out of the
        // attach information.
        if (!vol) {
            if (av)
                ubi_remove_attach_volume(ai, av);
            continue;
        }
        if (vol->reserved_pebs == 0) {
            ubi_assert(i < ubi->vtbl_slots);
            if (!av)
                continue;
            // A removal that was cut off after the table was written.
            ubi_msg(ubi, "finish volume %d removal", av->vol_id);
            ubi_remove_attach_volume(ai, av);
        } else if (av) {
            int err = check_av(vol, av);
            if (err)
                return err;
        }
    }
    return 0;
}

}  // namespace

// Sizes the table, loads or creates it and builds the volumes from it. On success ubi owns the
// table and the volumes; on failure both are released and ubi->vtbl is null.
int read_volume_table(ubi_device* ubi, attach_info* ai)
{
    // The table fills at most one LEB and never holds more than the user-volume limit.
    ubi->vtbl_slots = min(ubi->leb_size / UBI_VTBL_RECORD_SIZE, UBI_MAX_VOLUMES);
    // The size is rounded up because flash is written in whole I/O units. With a leb_size of 15872
    // and 512-byte units there is room for 92 records, which take 15824 bytes, rounded up to
    // 15872.
    ubi->vtbl_size = round_up_multiple(ubi->vtbl_slots * UBI_VTBL_RECORD_SIZE, ubi->min_io_size);

    attach_volume* av = ubi_find_attach_volume(ai, UBI_LAYOUT_VOLUME_ID);
    if (!av) {
        // Only an empty device may be formatted. If data was found but no layout volume, creating
        // a new table would orphan the existing volumes, so the attach fails instead.
        if (ai->is_empty) {
            ubi->vtbl = create_empty_lvol(ubi, ai);
            if (IS_ERR(ubi->vtbl)) {
                int err = int(PTR_ERR(ubi->vtbl));
                ubi->vtbl = nullptr;
                return err;
            }
        } else {
            ubi_err(ubi, "the layout volume was not found");
            return -EINVAL;
        }
    } else {
        if (av->leb_count > UBI_LAYOUT_VOLUME_EBS) {
            ubi_err(ubi, "too many LEBs (%d) in layout volume", av->leb_count);
            return -EINVAL;
        }
        ubi->vtbl = process_lvol(ubi, ai, av);
        if (IS_ERR(ubi->vtbl)) {
            // The error is taken out and the pointer reset, so that later cleanup does not mistake
            // the encoded error for a table.
            int err = int(PTR_ERR(ubi->vtbl));
            ubi->vtbl = nullptr;
            return err;
        }
    }

    ubi->avail_pebs = ubi->good_peb_count - ubi->corrupted_peb_count;
    int err = init_volumes(ubi, ai, ubi->vtbl);
    // Runs only after init_volumes has filled the slots, as it compares the scan against them.
    if (!err)
        err = check_attaching_info(ubi, ai);
    if (!err)
        return 0;

    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
        if (ubi->volumes[i]) {
            // No device has been set up for these records yet, so they are destroyed directly and
            // not through put_device. The loop includes the internal slot with the layout volume.
            ubi->volumes[i]->~ubi_volume();
            kfree(ubi->volumes[i]);
            ubi->volumes[i] = nullptr;
        }
    }
    ubi->vol_count = 0;
    return err;
}

}  // namespace varnu

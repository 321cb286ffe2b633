// Attaching by scanning: every PEB is read once (EC header, then VID header), and the result
// is the attach information — per volume the newest copy of each LEB, and the free, erase,
// corrupted and alien lists — from which the volume table, wear levelling and the LEB tables
// are built. Nothing is written during the scan; only ubi_early_take_peb writes.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/crc32.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include "ubi.h"

namespace varnu {

namespace {

// Queue positions: a PEB at the head of the erase list is erased before the ones behind it.
enum class at { head, tail };

// The record starts with scrub, copy_flag and sqnum cleared, so it carries only the PEB number,
// owner and erase counter. On allocation failure *err is -ENOMEM and the list is untouched, so
// callers may raise their counters after checking the error.
void add_to_list(attach_info* ai, int pnum, int vol_id, int lnum, int ec, at where,
                 list_head* list, int* err)
{
    auto* aeb = static_cast<attach_peb*>(kmem_cache_alloc(ai->aeb_slab_cache, GFP_KERNEL));
    if (!aeb) {
        *err = -ENOMEM;
        return;
    }
    aeb->pnum = pnum;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    aeb->ec = ec;
    aeb->scrub = 0;
    aeb->copy_flag = 0;
    aeb->sqnum = 0;
    if (where == at::head)
        list_push_front(&aeb->list, list);
    else
        list_push_back(&aeb->list, list);
    *err = 0;
}

// Returns the error directly instead of through a pointer. Callers pass -1 for a volume, LEB or
// erase counter that could not be read.
[[nodiscard]] int add_to_list(attach_info* ai, int pnum, int vol_id, int lnum, int ec, at where,
                              list_head* list)
{
    int err;
    add_to_list(ai, pnum, vol_id, lnum, ec, where, list, &err);
    return err;
}

// Corrupted PEBs go to their own list rather than the erase list, so their contents survive the
// attach. The count rises only once the record exists, because late_analysis compares it with a
// limit.
[[nodiscard]] int add_corrupted(attach_info* ai, int pnum, int ec)
{
    int err = add_to_list(ai, pnum, -1, -1, ec, at::head, &ai->corr);
    if (!err)
        ai->corr_peb_count++;
    return err;
}

// Fastmap PEBs are kept out of the volume tree, so no LEB lookup meets them. The zeroing
// allocation covers the fields not set here, and lnum is -1 because the record stands for no LEB
// of a volume.
[[nodiscard]] int add_fastmap(attach_info* ai, int pnum, const ubi_vid_hdr* vid_hdr, int ec)
{
    auto* aeb = static_cast<attach_peb*>(kmem_cache_zalloc(ai->aeb_slab_cache, GFP_KERNEL));
    if (!aeb)
        return -ENOMEM;
    aeb->pnum = pnum;
    aeb->vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    aeb->lnum = -1;
    aeb->sqnum = be64_to_cpu(vid_hdr->sqnum);
    aeb->ec = ec;
    list_push_front(&aeb->list, &ai->fastmap);
    return 0;
}

// Finds the volume or creates it from the VID header of the first PEB seen for it;
// check_leb_consistency holds later PEBs to those values. Failure comes back as ERR_PTR, never as
// null, so callers must test with IS_ERR.
attach_volume* find_or_add_volume(attach_info* ai, int vol_id, const ubi_vid_hdr* vid_hdr,
                                  bool* created)
{
    rb_node** p = &ai->volumes.node;
    rb_node* parent = nullptr;
    *created = false;
    // Larger ids to the left.
    while (*p) {
        parent = *p;
        attach_volume* av = rb_entry(parent, &attach_volume::rb);
        if (vol_id == av->vol_id)
            return av;
        // p addresses the link itself, not the node, so when the loop ends it is the empty slot
        // where the new volume is linked. ubi_find_attach_volume must descend in the same reversed
        // order, or it would miss existing volumes.
        p = vol_id > av->vol_id ? &(*p)->rb_left : &(*p)->rb_right;
    }
    // Zeroed memory means last_data_size and, without a header, the header-derived fields start at
    // 0.
    auto* av = static_cast<attach_volume*>(kzalloc(sizeof(attach_volume), GFP_KERNEL));
    if (!av)
        return static_cast<attach_volume*>(ERR_PTR(-ENOMEM));
    av->vol_id = vol_id;
    av->highest_lnum = 0;
    av->leb_count = 0;
    av->root = rb_root{};
    if (vid_hdr) {
        av->used_ebs = int(be32_to_cpu(vid_hdr->used_ebs));
        av->data_pad = int(be32_to_cpu(vid_hdr->data_pad));
        av->compat = vid_hdr->compat;
        // The on-flash type and the in-memory type are separate constants. Anything on flash other
        // than UBI_VID_DYNAMIC is taken as static here.
        av->vol_type = vid_hdr->vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
    }
    if (vol_id > ai->highest_vol_id)
        ai->highest_vol_id = vol_id;
    // Linking places the node and rb_insert_color then rebalances the tree; both are needed, in
    // this order.
    rb_link_node(&av->rb, parent, p);
    rb_insert_color(&av->rb, &ai->volumes);
    ai->vols_found++;
    *created = true;
    return av;
}

// Guards against mixing PEBs whose headers disagree about the same volume. It reports the first
// field that differs, dumps both sides and returns -EINVAL, which ends the scan.
int check_leb_consistency(const ubi_device* ubi, const attach_volume* av, int pnum,
                          const ubi_vid_hdr* vid_hdr)
{
    // With no LEB recorded yet there is nothing to contradict: the first PEB is the one that
    // defined the volume's fields.
    if (!av->leb_count)
        return 0;
    int vol_type = vid_hdr->vol_type;
    int vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    int used_ebs = int(be32_to_cpu(vid_hdr->used_ebs));
    int data_pad = int(be32_to_cpu(vid_hdr->data_pad));
    // Translated back to the on-flash constant so that it can be compared with the raw header
    // byte.
    int av_on_flash_type = av->vol_type == UBI_STATIC_VOLUME ? UBI_VID_STATIC : UBI_VID_DYNAMIC;

    if (vol_id != av->vol_id)
        ubi_err(ubi, "inconsistent vol_id");
    else if (vol_type != av_on_flash_type)
        ubi_err(ubi, "inconsistent vol_type");
    else if (used_ebs != av->used_ebs)
        ubi_err(ubi, "inconsistent used_ebs");
    else if (data_pad != av->data_pad)
        ubi_err(ubi, "inconsistent data_pad");
    else
        return 0;

    ubi_err(ubi, "inconsistent VID header at PEB %d", pnum);
    ubi_dump_vid_hdr(vid_hdr);
    ubi_dump_av(av);
    return -EINVAL;
}

}  // namespace

// Decides between a recorded PEB and a newly scanned one claiming the same LEB. A negative result
// is an error; otherwise it is a bit mask: 1 means the new PEB wins, 2 means the winner's data
// showed bit-flips, 4 means the newer copy failed its CRC. For example, 5 means the recorded PEB
// had the higher sequence number but is corrupt, so the new one replaces it.
int ubi_compare_leb_copies(ubi_device* ubi, const attach_peb* aeb, int pnum,
                           const ubi_vid_hdr* vid_hdr)
{
    u64 sqnum2 = be64_to_cpu(vid_hdr->sqnum);
    if (sqnum2 == aeb->sqnum) {
        // Only a very old on-flash format wrote copies with equal sequence numbers.
        ubi_err(ubi, "unsupported on-flash UBI format");
        return -EINVAL;
    }

    // The newer copy is valid unless it was written by a wear-levelling copy whose data
    // never made it to flash completely: then its data CRC decides.
    int second_is_newer = sqnum2 > aeb->sqnum;
    int bitflips = 0;
    int corrupted = 0;
    vid_io_buf* vidb = nullptr;
    const ubi_vid_hdr* vh;

    if (second_is_newer) {
        // Without copy_flag the newer PEB was not written as a copy, so it wins on its sequence
        // number alone and the data read is avoided.
        if (!vid_hdr->copy_flag)
            return 1;
        vh = vid_hdr;
    } else {
        if (!aeb->copy_flag)
            return 0;
        // The recorded PEB is the newer one, and the record holds neither its data size nor its
        // CRC. Its VID header must be read again, and pnum is redirected so the data read below
        // hits that PEB too.
        pnum = aeb->pnum;
        vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
        if (!vidb)
            return -ENOMEM;
        int err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
        if (err) {
            if (err == UBI_READ_BITFLIPS) {
                bitflips = 1;
            } else {
                ubi_err(ubi, "VID of PEB %d header is bad, but it was OK earlier, err %d", pnum,
                        err);
                ubi_free_vid_buf(vidb);
                // Positive read codes must not leak out, because the caller would take them for
                // the result bit mask. They are turned into -EIO.
                return err > 0 ? -EIO : err;
            }
        }
        vh = vidb->hdr;
    }

    int len = int(be32_to_cpu(vh->data_size));
    int err;
    {
        // peb_buf is shared by the whole device, so the lock has to cover both the read and the
        // CRC over what was read.
        mutex_guard g(&ubi->buf_mutex);
        err = ubi_io_read_data(ubi, ubi->peb_buf, pnum, 0, len);
        // Bit-flips and ECC errors do not end the comparison, since the CRC gives the final word
        // on the data. Other errors mean the data could not be obtained at all.
        if (err && err != UBI_READ_BITFLIPS && !mtd_is_eccerr(err)) {
            ubi_free_vid_buf(vidb);
            return err;
        }
        u32 data_crc = be32_to_cpu(vh->data_crc);
        u32 crc = crc32_le(UBI_CRC32_INIT, static_cast<const u8*>(ubi->peb_buf), size_t(len));
        if (crc != data_crc) {
            // The newer copy is unusable, so the verdict flips to the older one. The bit-flip note
            // is dropped because it described the loser: a new PEB with a bad CRC goes from 1 to 0
            // and yields 4, leaving the recorded PEB in place.
            corrupted = 1;
            bitflips = 0;
            second_is_newer = !second_is_newer;
        } else if (!bitflips) {
            // Reached with a matching CRC, so the flag now describes the PEB being kept and leads
            // to scrubbing if that PEB is the new one.
            bitflips = !!err;
        }
    }
    ubi_free_vid_buf(vidb);
    return second_is_newer | (bitflips << 1) | (corrupted << 2);
}

// Records one PEB with a valid VID header in its volume's LEB tree. If the LEB is already there,
// ubi_compare_leb_copies picks a winner and the loser goes to the erase list, so the tree keeps
// one record per LEB.
int ubi_add_to_attach_volume(ubi_device* ubi, attach_info* ai, int pnum, int ec,
                             const ubi_vid_hdr* vid_hdr, int bitflips)
{
    int vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    int lnum = int(be32_to_cpu(vid_hdr->lnum));
    u64 sqnum = be64_to_cpu(vid_hdr->sqnum);

    bool created;
    attach_volume* av = find_or_add_volume(ai, vol_id, vid_hdr, &created);
    if (IS_ERR(av))
        return int(PTR_ERR(av));

    // Raised before copies are compared, so the highest number counts even when the PEB carrying
    // it loses.
    if (ai->max_sqnum < sqnum)
        ai->max_sqnum = sqnum;

    rb_node** p = &av->root.node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        attach_peb* aeb = rb_entry(parent, &attach_peb::rb);
        if (lnum != aeb->lnum) {
            // Smaller LEB numbers go left here, the opposite of the volume tree. ubi_first_aeb,
            // ubi_next_aeb and the highest_lnum self-check depend on this ascending order.
            p = lnum < aeb->lnum ? &(*p)->rb_left : &(*p)->rb_right;
            continue;
        }

        // Two PEBs claim this LEB: keep the valid copy, erase the other.
        if (aeb->sqnum == sqnum && sqnum != 0) {
            // Two non-zero equal numbers leave no way to tell which PEB is newer, so attaching
            // stops. A pair of zeros goes on to ubi_compare_leb_copies, which rejects it with its
            // own message.
            ubi_err(ubi, "two LEBs with same sequence number %llu",
                    static_cast<unsigned long long>(sqnum));
            ubi_dump_aeb(aeb, 0);
            ubi_dump_vid_hdr(vid_hdr);
            return -EINVAL;
        }

        int cmp_res = ubi_compare_leb_copies(ubi, aeb, pnum, vid_hdr);
        if (cmp_res < 0)
            return cmp_res;

        // A failed CRC sends the losing PEB to the head of the erase list, so it is erased ahead
        // of PEBs that are merely outdated.
        at where = (cmp_res & 4) ? at::head : at::tail;
        if (cmp_res & 1) {
            // Checked before anything changes, so a mismatch leaves the tree and the lists as they
            // were.
            int err = check_leb_consistency(ubi, av, pnum, vid_hdr);
            if (err)
                return err;
            // The losing PEB gets a fresh record on the erase list, because its current one stays
            // in the tree and is about to be overwritten. This must come first, while aeb still
            // holds the old PEB number and erase counter.
            err = add_to_list(ai, aeb->pnum, aeb->vol_id, aeb->lnum, aeb->ec, where, &ai->erase);
            if (err)
                return err;
            // The tree node is reused in place. Its key, lnum, does not change, so neither
            // rebalancing nor a new leb_count is needed.
            aeb->ec = ec;
            aeb->pnum = pnum;
            aeb->vol_id = vol_id;
            aeb->lnum = lnum;
            // Bit-flips in the headers or in the compared data both mark the PEB for scrubbing.
            aeb->scrub = ((cmp_res & 2) || bitflips) ? 1 : 0;
            aeb->copy_flag = vid_hdr->copy_flag;
            aeb->sqnum = sqnum;
            // last_data_size belongs to the highest LEB, so it changes only if that LEB's winner
            // changed. Replacing LEB 3 while highest_lnum is 7 leaves it alone.
            if (av->highest_lnum == lnum)
                av->last_data_size = int(be32_to_cpu(vid_hdr->data_size));
            return 0;
        }
        return add_to_list(ai, pnum, vol_id, lnum, ec, where, &ai->erase);
    }

    int err = check_leb_consistency(ubi, av, pnum, vid_hdr);
    if (err)
        return err;

    auto* aeb = static_cast<attach_peb*>(kmem_cache_alloc(ai->aeb_slab_cache, GFP_KERNEL));
    if (!aeb)
        return -ENOMEM;
    aeb->ec = ec;
    aeb->pnum = pnum;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    aeb->scrub = bitflips ? 1 : 0;
    aeb->copy_flag = vid_hdr->copy_flag;
    aeb->sqnum = sqnum;

    // The comparison includes equality because highest_lnum starts at 0. If LEB 0 is the first one
    // found, 0 <= 0 still records its data size; a strict test would leave last_data_size at 0.
    if (av->highest_lnum <= lnum) {
        av->highest_lnum = lnum;
        av->last_data_size = int(be32_to_cpu(vid_hdr->data_size));
    }
    av->leb_count++;
    // parent and p still describe the empty slot found by the descent, which is valid only because
    // nothing has altered this tree since.
    rb_link_node(&aeb->rb, parent, p);
    rb_insert_color(&aeb->rb, &av->root);
    return 0;
}

// Returns null when the volume was not found during the scan. Larger ids lie to the left, matching
// find_or_add_volume.
attach_volume* ubi_find_attach_volume(attach_info* ai, int vol_id)
{
    rb_node* p = ai->volumes.node;
    while (p) {
        attach_volume* av = rb_entry(p, &attach_volume::rb);
        if (vol_id == av->vol_id)
            return av;
        p = vol_id > av->vol_id ? p->rb_left : p->rb_right;
    }
    return nullptr;
}

// Gives the lowest-numbered LEB, or null if the volume has none.
attach_peb* ubi_first_aeb(attach_volume* av)
{
    rb_node* n = rb_first(&av->root);
    return n ? rb_entry(n, &attach_peb::rb) : nullptr;
}

// Steps to the next higher LEB present, so gaps in the numbering are skipped: after LEB 2 may come
// LEB 5. The record passed in must still be linked in its tree.
attach_peb* ubi_next_aeb(attach_peb* aeb)
{
    rb_node* n = rb_next(&aeb->rb);
    return n ? rb_entry(n, &attach_peb::rb) : nullptr;
}

// Drops a volume and hands its PEBs over for erasing. The records themselves move to the erase
// list and stay owned by the attach information; only the volume object is freed, so av is invalid
// afterwards.
void ubi_remove_attach_volume(attach_info* ai, attach_volume* av)
{
    while (rb_node* rb = rb_first(&av->root)) {
        attach_peb* aeb = rb_entry(rb, &attach_peb::rb);
        // Taken out of the tree before being queued, which also makes the next rb_first return a
        // different record and lets the loop end.
        rb_erase(&aeb->rb, &av->root);
        list_push_back(&aeb->list, &ai->erase);
    }
    rb_erase(&av->rb, &ai->volumes);
    kfree(av);
    ai->vols_found--;
}

// Releases only the memory. The record must already be off its list or tree, as one returned by
// ubi_early_take_peb is, or destroy_ai would reach it again.
void ubi_free_attach_peb(attach_info* ai, attach_peb* aeb)
{
    kmem_cache_free(ai->aeb_slab_cache, aeb);
}

namespace {

// Erases a PEB from the attach erase list and writes its EC header, for use before wear
// levelling exists.
int early_erase_peb(ubi_device* ubi, int pnum, int ec)
{
    // ec is the value about to be written, already incremented by the caller. The unsigned cast
    // makes a negative counter huge, -1 becoming 4294967295, so one comparison catches both ends.
    if (u32(ec) >= UBI_MAX_ERASECOUNTER) {
        ubi_err(ubi, "erase counter overflow at PEB %d, EC %d", pnum, ec);
        return -EINVAL;
    }
    // Allocated before the erase, so running out of memory leaves the PEB untouched.
    auto* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(size_t(ubi->ec_hdr_aligned_size), GFP_KERNEL));
    if (!ec_hdr)
        return -ENOMEM;
    ec_hdr->ec = cpu_to_be64(u64(ec));
    int err = ubi_io_sync_erase(ubi, pnum, 0);
    // Any non-negative erase result counts as success, and only then is the header written. err
    // then becomes the result of that write.
    if (err >= 0)
        err = ubi_io_write_ec_hdr(ubi, pnum, ec_hdr);
    kfree(ec_hdr);
    return err;
}

}  // namespace

// Hands out one erased PEB with an EC header, and ownership of its record passes to the caller.
// Records on the free list are ready as they are; otherwise one from the erase list is erased on
// the spot. Failure is an ERR_PTR, not null.
attach_peb* ubi_early_take_peb(ubi_device* ubi, attach_info* ai)
{
    if (!list_empty(&ai->free)) {
        attach_peb* aeb = list_first_entry(&ai->free, &attach_peb::list);
        list_unlink(&aeb->list);
        return aeb;
    }

    // Taking the head of the erase list first also means the PEBs most likely to hold garbage
    // (bit-flips, interrupted erases) are the ones reused first.
    for (attach_peb* aeb : list_entries_safe(&ai->erase, &attach_peb::list)) {
        // With a lost counter and a mean of 40, the PEB is erased and its header and record both
        // end up at 41.
        if (aeb->ec == -1)
            aeb->ec = ai->mean_ec;
        int err = early_erase_peb(ubi, aeb->pnum, aeb->ec + 1);
        // A PEB that cannot be erased stays on the erase list and the next one is tried. The
        // counter in the record is raised only after success, so it matches what is on flash.
        if (err)
            continue;
        aeb->ec += 1;
        list_unlink(&aeb->list);
        return aeb;
    }
    ubi_err(ubi, "no free eraseblocks");
    return static_cast<attach_peb*>(ERR_PTR(-ENOSPC));
}

namespace {

// Reads the data area of a PEB whose VID header is corrupt while its EC header is fine: an
// erased area means an erase was interrupted; anything else is data we must not destroy.
// 1: erased (or unreadable the way an interrupted erase reads), 0: holds data.
int check_corruption(ubi_device* ubi, const ubi_vid_hdr* vid_hdr, int pnum)
{
    mutex_guard g(&ubi->buf_mutex);
    // Cleared to zero so that leftovers of an earlier use, possibly 0xFF, cannot pass for an
    // erased area if the read fills less than expected.
    memset(ubi->peb_buf, 0x00, size_t(ubi->leb_size));
    int err = ubi_io_read(ubi, ubi->peb_buf, pnum, ubi->leb_start, ubi->leb_size);
    if (err == UBI_READ_BITFLIPS || mtd_is_eccerr(err))
        return 1;
    // Other read errors are returned as they are, and the caller ends the scan on a negative one
    // instead of guessing whether the data matters.
    if (err)
        return err;
    if (buffer_is_pattern(ubi->peb_buf, 0xff, ubi->leb_size))
        return 1;

    ubi_err(ubi, "PEB %d contains corrupted VID header, and the data does not contain all 0xFF", pnum);
    ubi_err(ubi, "this may be a non-UBI PEB or a severe VID header corruption which requires manual inspection");
    ubi_dump_vid_hdr(vid_hdr);
    pr_err("hexdump of PEB %d offset %d, length %d\n", pnum, ubi->leb_start, ubi->leb_size);
    ubi_hexdump(ubi->peb_buf, ubi->leb_size);
    return 0;
}

// Sorts one PEB into a volume tree or one of the lists; a bad PEB is just counted. Unusual
// contents are not an error as long as the PEB can be classified, while a negative result stops
// the whole attach.
int scan_peb(ubi_device* ubi, attach_info* ai, int pnum)
{
    ubi_ec_hdr* ech = ai->ech;
    vid_io_buf* vidb = ai->vidb;
    ubi_vid_hdr* vidh = vidb->hdr;
    // -1 stands for an unknown erase counter throughout the scan; scan_all later replaces it with
    // the mean in the volume trees and in the free, corrupted and erase lists.
    long long ec = -1;
    int bitflips = 0, ec_err = 0;

    int err = ubi_io_is_bad(ubi, pnum);
    if (err < 0)
        return err;
    if (err) {
        ai->bad_peb_count++;
        return 0;
    }

    // Past the marker no header is read at all, so the old counters are unknown. This relies on
    // scan_all visiting PEBs in ascending order. Counting them as empty lets late_analysis see a
    // device with the marker in PEB 0 as empty.
    if (ai->eof_found) {
        ai->empty_peb_count++;
        return add_to_list(ai, pnum, -1, -1, -1, at::head, &ai->erase);
    }

    err = ubi_io_read_ec_hdr(ubi, pnum, ech, 0);
    if (err < 0)
        return err;

    // An image writer may mark where its image ends; everything from there on is erased.
    if (ech->padding1[0] == 'E' && ech->padding1[1] == 'O' && ech->padding1[2] == 'F') {
        pr_notice("UBI: EOF marker found, PEBs from %d will be erased\n", pnum);
        ai->eof_found = true;
        ai->empty_peb_count++;
        return add_to_list(ai, pnum, -1, -1, -1, at::head, &ai->erase);
    }

    switch (err) {
    case 0:
        break;
    case UBI_READ_BITFLIPS:
        bitflips = 1;
        break;
    // No EC header at all, so the PEB must be erased and given one before use; it cannot go
    // straight to the free list.
    case UBI_READ_EMPTY:
        ai->empty_peb_count++;
        return add_to_list(ai, pnum, -1, -1, -1, at::tail, &ai->erase);
    case UBI_READ_EMPTY_BITFLIPS:
        ai->empty_peb_count++;
        return add_to_list(ai, pnum, -1, -1, -1, at::head, &ai->erase);
    case UBI_READ_BAD_HDR_ECC:
    case UBI_READ_BAD_HDR:
        // The erase counter is lost; the mean one is used later.
        ec_err = err;
        ec = -1;
        // Setting bitflips makes a PEB with a good VID header get scrubbed, since its data has to
        // move away before the erase that restores the EC header.
        bitflips = 1;
        break;
    default:
        ubi_err(ubi, "'ubi_io_read_ec_hdr()' returned unknown code %d", err);
        return -EINVAL;
    }

    if (!ec_err) {
        // Fields after the version cannot be relied on if it differs, so this ends the attach
        // rather than skipping one PEB.
        if (ech->version != UBI_VERSION) {
            ubi_err(ubi, "this UBI version is %d, image version is %d", UBI_VERSION,
                    int(ech->version));
            return -EINVAL;
        }
        u64 ec64 = be64_to_cpu(ech->ec);
        // Compared while still 64 bits wide, so an oversized counter is caught before it is
        // narrowed to int for the records.
        if (ec64 > UBI_MAX_ERASECOUNTER) {
            ubi_err(ubi, "erase counter overflow, max is %d", int(UBI_MAX_ERASECOUNTER));
            ubi_dump_ec_hdr(ech);
            return -EINVAL;
        }
        ec = static_cast<long long>(ec64);

        // PEBs written by an older image writer carry 0; everything else must match.
        u32 image_seq = be32_to_cpu(ech->image_seq);
        // The first non-zero number found becomes the reference. A run of 0, 7, 0, 7 is accepted,
        // while a later 9 fails, as it points to PEBs left from a different image.
        if (!ubi->image_seq)
            ubi->image_seq = image_seq;
        if (image_seq && ubi->image_seq != image_seq) {
            ubi_err(ubi, "bad image sequence number %d in PEB %d, expected %d", int(image_seq),
                    pnum, int(ubi->image_seq));
            ubi_dump_ec_hdr(ech);
            return -EINVAL;
        }
    }

    err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
    if (err < 0)
        return err;
    switch (err) {
    case 0:
        break;
    case UBI_READ_BITFLIPS:
        bitflips = 1;
        break;
    case UBI_READ_BAD_HDR_ECC:
        // These PEBs are counted apart from empty ones because late_analysis tolerates just a few
        // of them on a device it treats as empty.
        if (ec_err == UBI_READ_BAD_HDR_ECC) {
            // Both headers unreadable by ECC: possibly a bad block nobody marked.
            ai->maybe_bad_peb_count++;
            return add_to_list(ai, pnum, -1, -1, int(ec), at::head, &ai->erase);
        }
        [[fallthrough]];
    case UBI_READ_BAD_HDR:
        // With both headers bad there is no sign that UBI data lives here, so the PEB is queued
        // for erasing. If the EC header was good, check_corruption looks at the data area before
        // that is decided.
        if (ec_err)
            return add_to_list(ai, pnum, -1, -1, int(ec), at::head, &ai->erase);
        err = check_corruption(ubi, vidh, pnum);
        if (err < 0)
            return err;
        if (err)
            return add_to_list(ai, pnum, -1, -1, int(ec), at::head, &ai->erase);
        return add_corrupted(ai, pnum, int(ec));
    case UBI_READ_EMPTY:
        // An erased VID area with a clean EC header means the PEB is ready for use. If the EC
        // header was lost or showed bit-flips, the PEB is erased first so that a fresh header is
        // written.
        if (ec_err || bitflips)
            return add_to_list(ai, pnum, -1, -1, int(ec), at::head, &ai->erase);
        return add_to_list(ai, pnum, -1, -1, int(ec), at::tail, &ai->free);
    case UBI_READ_EMPTY_BITFLIPS:
        return add_to_list(ai, pnum, -1, -1, int(ec), at::head, &ai->erase);
    default:
        ubi_err(ubi, "'ubi_io_read_vid_hdr()' returned unknown code %d", err);
        return -EINVAL;
    }

    int vol_id = int(be32_to_cpu(vidh->vol_id));
    // Internal volumes other than the layout volume carry a compatibility code telling an
    // implementation that does not know them what to do.
    if (vol_id > UBI_MAX_VOLUMES && vol_id != UBI_LAYOUT_VOLUME_ID) {
        int lnum = int(be32_to_cpu(vidh->lnum));
        switch (vidh->compat) {
        case UBI_COMPAT_DELETE:
            ubi_msg(ubi, "\"delete\" compatible internal volume %d:%d found, will remove it",
                    vol_id, lnum);
            return add_to_list(ai, pnum, vol_id, lnum, int(ec), at::head, &ai->erase);
        case UBI_COMPAT_RO:
            ubi_msg(ubi, "read-only compatible internal volume %d:%d found, switch to read-only mode",
                    vol_id, lnum);
            // The PEB is still recorded like any other after the switch; only writing to the
            // device is ruled out.
            ubi->ro_mode = 1;
            break;
        case UBI_COMPAT_PRESERVE:
            ubi_msg(ubi, "\"preserve\" compatible internal volume %d:%d found", vol_id, lnum);
            // Alien PEBs are left alone and never queued for erasing. Their count is subtracted in
            // late_analysis, so they do not distort its limits.
            err = add_to_list(ai, pnum, vol_id, lnum, int(ec), at::tail, &ai->alien);
            if (!err)
                ai->alien_peb_count++;
            return err;
        case UBI_COMPAT_REJECT:
            ubi_err(ubi, "incompatible internal volume %d:%d found", vol_id, lnum);
            return -EINVAL;
        }
    }

    if (ec_err)
        ubi_warn(ubi, "valid VID header but corrupted EC header at PEB %d", pnum);

    if (vol_id == UBI_FM_SB_VOLUME_ID || vol_id == UBI_FM_DATA_VOLUME_ID)
        err = add_fastmap(ai, pnum, vidh, int(ec));
    else
        err = ubi_add_to_attach_volume(ubi, ai, pnum, int(ec), vidh, bitflips);
    if (err)
        return err;

    // A lost counter is -1 and would drag the sum down, so it is left out of both sum and count.
    if (!ec_err) {
        ai->ec_sum += u64(ec);
        ai->ec_count++;
        if (ec > ai->max_ec)
            ai->max_ec = int(ec);
    }
    return 0;
}

// Judges the scan as a whole: too many corrupted PEBs, or a device that looks neither formatted
// nor empty, is refused. It also sets is_empty, which marks a device with nothing to recover.
int late_analysis(ubi_device* ubi, attach_info* ai)
{
    int peb_count = ubi->peb_count - ai->bad_peb_count - ai->alien_peb_count;
    // The limit is 5% of the usable PEBs, or 8 where the division gives 0. With 1000 PEBs it is
    // 50, so 49 corrupted ones pass and 50 are refused; with 15 PEBs, 15 / 20 is 0 and the limit
    // is 8.
    int max_corr = peb_count / 20 ?: 8;

    if (ai->corr_peb_count) {
        ubi_err(ubi, "%d PEBs are corrupted and preserved", ai->corr_peb_count);
        pr_err("Corrupted PEBs are:");
        for (attach_peb* aeb : list_entries(&ai->corr, &attach_peb::list))
            pr_cont(" %d", aeb->pnum);
        pr_cont("\n");
        if (ai->corr_peb_count >= max_corr) {
            ubi_err(ubi, "too many corrupted PEBs, refusing");
            return -EINVAL;
        }
    }

    // Equality is needed: a single PEB with a readable EC header before any EOF marker is in
    // neither count, and the device is then not treated as empty.
    if (ai->empty_peb_count + ai->maybe_bad_peb_count == peb_count) {
        // Nothing but erased PEBs (and a couple that ECC could not read): a fresh device.
        if (ai->maybe_bad_peb_count <= 2) {
            ai->is_empty = 1;
            ubi_msg(ubi, "empty MTD device detected");
            // A new random number lets later scans tell PEBs written from now on apart from those
            // of another image, through the image_seq check in scan_peb.
            get_random_bytes(&ubi->image_seq, sizeof(ubi->image_seq));
        } else {
            ubi_err(ubi, "MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it");
            return -EINVAL;
        }
    }
    return 0;
}

// The chk_gen self-check of the attach information.
int dbg_check_ai(ubi_device* ubi, attach_info* ai)
{
    // Works in three steps: the records against each other, then against VID headers reread from
    // flash, then a search for PEBs nobody refers to. It needs ai->vidb as scratch space and lost
    // erase counters already replaced, since a negative one is reported as an error.
    if (!ubi_dbg_chk_gen(ubi))
        return 0;

    attach_volume* av = nullptr;
    attach_peb* aeb = nullptr;
    int vols_found = 0;

    if (ai->is_empty && rb_first(&ai->volumes)) {
        ubi_err(ubi, "bad is_empty flag");
        goto bad_av;
    }

    for (rb_node* rv = rb_first(&ai->volumes); rv; rv = rb_next(rv)) {
        av = rb_entry(rv, &attach_volume::rb);
        vols_found++;
        cond_resched();
        if (av->vol_id < 0 || av->highest_lnum < 0 || av->leb_count < 0 || av->vol_type < 0 ||
            av->used_ebs < 0 || av->data_pad < 0 || av->last_data_size < 0) {
            ubi_err(ubi, "negative values");
            goto bad_av;
        }
        // Ids between the user volumes and the start of the internal range belong to neither, so
        // no record may carry one.
        if (av->vol_id >= UBI_MAX_VOLUMES && av->vol_id < UBI_INTERNAL_VOL_START) {
            ubi_err(ubi, "bad vol_id");
            goto bad_av;
        }
        if (av->vol_id > ai->highest_vol_id) {
            ubi_err(ubi, "highest_vol_id is %d, but vol_id %d is there", ai->highest_vol_id,
                    av->vol_id);
            goto out;
        }
        if (av->vol_type != UBI_DYNAMIC_VOLUME && av->vol_type != UBI_STATIC_VOLUME) {
            ubi_err(ubi, "bad vol_type");
            goto bad_av;
        }
        if (av->data_pad > ubi->leb_size / 2) {
            ubi_err(ubi, "bad data_pad");
            goto bad_av;
        }

        int leb_count = 0;
        attach_peb* last = nullptr;
        for (aeb = ubi_first_aeb(av); aeb; aeb = ubi_next_aeb(aeb)) {
            cond_resched();
            last = aeb;
            leb_count++;
            if (aeb->pnum < 0 || aeb->ec < 0) {
                ubi_err(ubi, "negative values");
                goto bad_aeb;
            }
            if (aeb->ec > ai->max_ec) {
                ubi_err(ubi, "bad ai->max_ec (%d), %d found", ai->max_ec, aeb->ec);
                goto bad_aeb;
            }
            if (aeb->pnum >= ubi->peb_count) {
                ubi_err(ubi, "too high PEB number %d, total PEBs %d", aeb->pnum, ubi->peb_count);
                goto bad_aeb;
            }
            // A static volume has a fixed number of LEBs, so with used_ebs of 4 the valid ones are
            // 0 to 3. For a dynamic volume the field must be 0.
            if (av->vol_type == UBI_STATIC_VOLUME) {
                if (aeb->lnum >= av->used_ebs) {
                    ubi_err(ubi, "bad lnum or used_ebs");
                    goto bad_aeb;
                }
            } else if (av->used_ebs != 0) {
                ubi_err(ubi, "non-zero used_ebs");
                goto bad_aeb;
            }
            if (aeb->lnum > av->highest_lnum) {
                ubi_err(ubi, "incorrect highest_lnum or lnum");
                goto bad_aeb;
            }
        }
        aeb = nullptr;
        if (av->leb_count != leb_count) {
            ubi_err(ubi, "bad leb_count, %d objects in the tree", leb_count);
            goto bad_av;
        }
        if (!last)
            continue;
        // The tree is walked in ascending order, so the last record visited must hold the highest
        // LEB number.
        aeb = last;
        if (aeb->lnum != av->highest_lnum) {
            ubi_err(ubi, "bad highest_lnum");
            goto bad_aeb;
        }
    }

    if (vols_found != ai->vols_found) {
        ubi_err(ubi, "bad ai->vols_found %d, should be %d", ai->vols_found, vols_found);
        goto out;
    }

    // Every PEB's VID header must agree with what the records say.
    for (rb_node* rv = rb_first(&ai->volumes); rv; rv = rb_next(rv)) {
        av = rb_entry(rv, &attach_volume::rb);
        attach_peb* last = nullptr;
        for (aeb = ubi_first_aeb(av); aeb; aeb = ubi_next_aeb(aeb)) {
            cond_resched();
            last = aeb;
            int err = ubi_io_read_vid_hdr(ubi, aeb->pnum, ai->vidb, 1);
            if (err && err != UBI_READ_BITFLIPS) {
                ubi_err(ubi, "VID header is not OK (%d)", err);
                // Positive read codes are not errno values, so they become -EIO before being
                // returned.
                if (err > 0)
                    err = -EIO;
                return err;
            }
            const ubi_vid_hdr* vh = ai->vidb->hdr;
            int vol_type = vh->vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
            if (av->vol_type != vol_type) {
                ubi_err(ubi, "bad vol_type");
                goto bad_vid_hdr;
            }
            if (aeb->sqnum != be64_to_cpu(vh->sqnum)) {
                ubi_err(ubi, "bad sqnum %llu", static_cast<unsigned long long>(aeb->sqnum));
                goto bad_vid_hdr;
            }
            if (av->vol_id != int(be32_to_cpu(vh->vol_id))) {
                ubi_err(ubi, "bad vol_id %d", av->vol_id);
                goto bad_vid_hdr;
            }
            if (av->compat != vh->compat) {
                ubi_err(ubi, "bad compat %d", int(vh->compat));
                goto bad_vid_hdr;
            }
            if (aeb->lnum != int(be32_to_cpu(vh->lnum))) {
                ubi_err(ubi, "bad lnum %d", aeb->lnum);
                goto bad_vid_hdr;
            }
            if (av->used_ebs != int(be32_to_cpu(vh->used_ebs))) {
                ubi_err(ubi, "bad used_ebs %d", av->used_ebs);
                goto bad_vid_hdr;
            }
            if (av->data_pad != int(be32_to_cpu(vh->data_pad))) {
                ubi_err(ubi, "bad data_pad %d", av->data_pad);
                goto bad_vid_hdr;
            }
        }
        if (!last)
            continue;
        {
            // The buffer still holds the last header read, that of the highest LEB in this volume,
            // so both per-volume values can be checked without another read.
            const ubi_vid_hdr* vh = ai->vidb->hdr;
            if (av->highest_lnum != int(be32_to_cpu(vh->lnum))) {
                ubi_err(ubi, "bad highest_lnum %d", av->highest_lnum);
                goto bad_vid_hdr;
            }
            if (av->last_data_size != int(be32_to_cpu(vh->data_size))) {
                ubi_err(ubi, "bad last_data_size %d", av->last_data_size);
                goto bad_vid_hdr;
            }
        }
    }

    {
        // Every good PEB must be referred to from somewhere.
        u8* buf = static_cast<u8*>(kzalloc(size_t(ubi->peb_count), GFP_KERNEL));
        // One byte per PEB, zero meaning not yet seen. The first pass has already checked the
        // volume records' PEB numbers against peb_count, so using them as indexes stays in range.
        if (!buf)
            return -ENOMEM;
        for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
            int err = ubi_io_is_bad(ubi, pnum);
            if (err < 0) {
                kfree(buf);
                return err;
            }
            // Bad PEBs have no record by design, so they are ticked off in advance.
            if (err)
                buf[pnum] = 1;
        }
        for (rb_node* rv = rb_first(&ai->volumes); rv; rv = rb_next(rv))
            for (aeb = ubi_first_aeb(rb_entry(rv, &attach_volume::rb)); aeb; aeb = ubi_next_aeb(aeb))
                buf[aeb->pnum] = 1;
        list_head* lists[] = {&ai->free, &ai->corr, &ai->erase, &ai->alien};
        for (list_head* l : lists)
            for (attach_peb* e : list_entries(l, &attach_peb::list))
                buf[e->pnum] = 1;
        int bad = 0;
        for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
            if (!buf[pnum]) {
                // The loop carries on after a miss, so one run reports all unreferenced PEBs.
                ubi_err(ubi, "PEB %d is not referred", pnum);
                bad = 1;
            }
        }
        kfree(buf);
        if (bad)
            goto out;
    }
    return 0;

bad_aeb:
    ubi_err(ubi, "bad attaching information about LEB %d", aeb->lnum);
    ubi_dump_aeb(aeb, 0);
    ubi_dump_av(av);
    goto out;
bad_av:
    // av is still null when the is_empty check fails, as that test runs before a volume has been
    // picked.
    if (av) {
        ubi_err(ubi, "bad attaching information about volume %d", av->vol_id);
        ubi_dump_av(av);
    }
    goto out;
bad_vid_hdr:
    ubi_err(ubi, "bad attaching information about volume %d", av->vol_id);
    ubi_dump_av(av);
    ubi_dump_vid_hdr(ai->vidb->hdr);
out:
    dump_stack();
    return -EINVAL;
}

// Zeroed memory gives all counters and flags their starting values; the lists need explicit
// initialisation because an empty list head is not all zeros. Returns null on failure, with
// nothing left allocated. destroy_ai is the counterpart.
attach_info* alloc_ai()
{
    auto* ai = static_cast<attach_info*>(kzalloc(sizeof(attach_info), GFP_KERNEL));
    if (!ai)
        return nullptr;
    list_init(&ai->corr);
    list_init(&ai->free);
    list_init(&ai->erase);
    list_init(&ai->alien);
    list_init(&ai->fastmap);
    ai->volumes = rb_root{};
    ai->aeb_slab_cache = kmem_cache_create("ubi_aeb_slab_cache", sizeof(attach_peb), 0, 0, nullptr);
    if (!ai->aeb_slab_cache) {
        kfree(ai);
        return nullptr;
    }
    return ai;
}

// Frees the volume and its LEB records without unlinking them from the trees, so it suits only a
// teardown in which the whole volume tree goes away.
void destroy_av(attach_info* ai, attach_volume* av)
{
    // Children come before their parents, so nothing freed is looked at again.
    rb_node* rb = rb_first_postorder(&av->root);
    while (rb) {
        // The successor is fetched first, because finding it reads the node that is about to be
        // freed.
        rb_node* next = rb_next_postorder(rb);
        kmem_cache_free(ai->aeb_slab_cache, rb_entry(rb, &attach_peb::rb));
        rb = next;
    }
    kfree(av);
}

// Frees records on the lists and in the volume trees. It does not release ech and vidb, which
// scan_all has already freed on each of its paths.
void destroy_ai(attach_info* ai)
{
    list_head* lists[] = {&ai->alien, &ai->erase, &ai->corr, &ai->free, &ai->fastmap};
    for (list_head* l : lists)
        for (attach_peb* aeb : list_entries_safe(l, &attach_peb::list)) {
            list_unlink(&aeb->list);
            kmem_cache_free(ai->aeb_slab_cache, aeb);
        }

    rb_node* rb = rb_first_postorder(&ai->volumes);
    while (rb) {
        rb_node* next = rb_next_postorder(rb);
        destroy_av(ai, rb_entry(rb, &attach_volume::rb));
        rb = next;
    }

    // The cache may go only after each record taken from it has been returned, which is why it
    // comes after the lists and trees.
    kmem_cache_destroy(ai->aeb_slab_cache);
    kfree(ai);
}

// Scans the PEBs in ascending order, then derives what needs the full picture: the mean erase
// counter, the overall verdict and the values for lost counters. The header buffers exist only
// while this runs.
int scan_all(ubi_device* ubi, attach_info* ai)
{
    ai->ech = static_cast<ubi_ec_hdr*>(kzalloc(size_t(ubi->ec_hdr_aligned_size), GFP_KERNEL));
    if (!ai->ech)
        return -ENOMEM;
    ai->vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
    int err = -ENOMEM;
    if (!ai->vidb)
        goto out_ech;

    for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
        cond_resched();
        err = scan_peb(ubi, ai, pnum);
        if (err < 0)
            goto out_vidh;
    }

    ubi_msg(ubi, "scanning is finished");
    // Skipped when no counter was added up, which avoids dividing by zero and leaves the mean at
    // 0. The division truncates: counters 3, 4 and 4 give 11 / 3 = 3.
    if (ai->ec_count)
        ai->mean_ec = int(div_u64(ai->ec_sum, u32(ai->ec_count)));

    err = late_analysis(ubi, ai);
    if (err)
        goto out_vidh;

    // PEBs whose erase counter was lost get the mean one.
    for (rb_node* rv = rb_first(&ai->volumes); rv; rv = rb_next(rv))
        for (attach_peb* aeb = ubi_first_aeb(rb_entry(rv, &attach_volume::rb)); aeb;
             aeb = ubi_next_aeb(aeb))
            if (aeb->ec == -1)
                aeb->ec = ai->mean_ec;
    {
        list_head* lists[] = {&ai->free, &ai->corr, &ai->erase};
        for (list_head* l : lists)
            for (attach_peb* aeb : list_entries(l, &attach_peb::list))
                if (aeb->ec == -1)
                    aeb->ec = ai->mean_ec;
    }

    // Runs after lost counters are filled in and before the VID buffer is freed, as it depends on
    // both.
    err = dbg_check_ai(ubi, ai);
    if (err)
        goto out_vidh;
    err = 0;

// Success passes through here as well. Clearing the pointers keeps the attach information, which
// lives on, from referring to freed buffers.
out_vidh:
    ubi_free_vid_buf(ai->vidb);
    ai->vidb = nullptr;
out_ech:
    kfree(ai->ech);
    ai->ech = nullptr;
    return err;
}

}  // namespace

// Builds the attach information, feeds it to the volume table, wear levelling and LEB table setup
// in turn, and then discards it. It is freed on success and failure alike, so it must not be used
// after this returns.
int attach_by_scanning(ubi_device* ubi)
{
    attach_info* ai = alloc_ai();
    if (!ai)
        return -ENOMEM;

    int err = scan_all(ubi, ai);
    if (err)
        goto out_ai;

    // Copied into the device because ai is gone once attaching ends, and done before the later
    // stages start using the device.
    ubi->bad_peb_count = ai->bad_peb_count;
    ubi->good_peb_count = ubi->peb_count - ubi->bad_peb_count;
    ubi->corrupted_peb_count = ai->corr_peb_count;
    ubi->max_ec = ai->max_ec;
    ubi->mean_ec = ai->mean_ec;

    err = read_volume_table(ubi, ai);
    if (err)
        goto out_ai;

    err = ubi_wl_init(ubi, ai);
    if (err)
        goto out_vtbl;

    err = ubi_eba_init(ubi, ai);
    if (err)
        goto out_wl;

    destroy_ai(ai);
    return 0;

// Each label undoes one stage and falls into the next, so the stages are undone in reverse order.
// A failure in ubi_eba_init closes wear levelling, then frees the volumes and the volume table,
// then the attach information.
out_wl:
    ubi_wl_close(ubi);
out_vtbl:
    ubi_free_all_volumes(ubi);
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
out_ai:
    destroy_ai(ai);
    return err;
}

}  // namespace varnu

// MTD concatenation: several devices of one kind laid end to end as one device. Every
// operation finds the sub-devices a range touches and calls the checking wrappers on them.
#include <varnu/mtd/concat.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/math64.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The embedded mtd is what callers get and pass back. The sub-devices are borrowed: the record
// stores their pointers, and neither a failed creation nor mtd_concat_destroy frees them.
struct mtd_concat_device {
    mtd_device mtd;
    int count;
    mtd_device** subdev;  // right behind the record, in the same allocation

    mtd_concat_device() = default;
    NONCOPYABLE(mtd_concat_device);
};

// Valid only for a device made by mtd_concat_create, as the container is computed from the
// member's address without any check.
mtd_concat_device* to_concat(mtd_device* mtd) { return container_of(mtd, &mtd_concat_device::mtd); }

// Finds the sub-device holding `ofs`: its index, with `ofs` made relative to it; -EINVAL past the end.
int locate(mtd_concat_device* c, u64* ofs)
{
    // With sub-devices of 4 MiB and 8 MiB, an offset of 5 MiB gives index 1 and leaves 1 MiB in
    // `ofs`. On failure `ofs` has been reduced too, so the caller must not go on using it.
    for (int i = 0; i < c->count; i++) {
        if (*ofs < c->subdev[i]->size)
            return i;
        *ofs -= c->subdev[i]->size;
    }
    return -EINVAL;
}

// Folds one sub-device's read result into the combined one: an uncorrectable error wins over a
// corrected one; anything else is an error of its own.
int fold_read_result(mtd_concat_device* c, int err, int* ret)
{
    // Returning 0 for both ECC results lets the caller go on to the next sub-device, while `ret`
    // remembers the worst one. If the first reports -EUCLEAN and the second -EBADMSG, the read
    // ends with -EBADMSG. Each combined counter grows by one per affected call, not by the number
    // of bits.
    if (err == -EBADMSG) {
        c->mtd.ecc_counts.ecc_failures++;
        *ret = err;
    } else if (err == -EUCLEAN) {
        c->mtd.ecc_counts.corrected_bits++;
        if (!*ret)
            *ret = err;
    } else if (err) {
        return err;
    }
    return 0;
}

// Skips whole sub-devices until `from` falls inside one, then reads piece by piece, starting at 0
// in each following one. With sub-devices of 1024 bytes, 100 bytes from 1000 become 24 at 1000 and
// 76 at 0. The pieces are added to *retlen, which must start at zero.
int concat_read(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    mtd_concat_device* c = to_concat(mtd);
    int ret = 0;
    for (int i = 0; i < c->count; i++) {
        mtd_device* sub = c->subdev[i];
        if (from >= sub->size) {
            from -= sub->size;
            continue;
        }
        size_t size = size_t(min(u64(len), sub->size - from));
        size_t got = 0;
        int err = fold_read_result(c, mtd_read(sub, from, size, &got, buf), &ret);
        *retlen += got;
        if (err)
            return err;
        len -= size;
        if (!len)
            return ret;
        buf += size;
        from = 0;
    }
    // Reached when the start lies past the end, or when the sub-devices run out before `len` does.
    return -EINVAL;
}

// The same walk as concat_read, but the first error ends it. What earlier sub-devices took stays
// written, and *retlen includes it.
int concat_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    mtd_concat_device* c = to_concat(mtd);
    for (int i = 0; i < c->count; i++) {
        mtd_device* sub = c->subdev[i];
        if (to >= sub->size) {
            to -= sub->size;
            continue;
        }
        size_t size = size_t(min(u64(len), sub->size - to));
        size_t done = 0;
        int err = mtd_write(sub, to, size, &done, buf);
        *retlen += done;
        if (err)
            return err;
        len -= size;
        if (!len)
            return 0;
        buf += size;
        to = 0;
    }
    return -EINVAL;
}

// Which way an OOB transfer goes.
enum class oob_dir { read, write };

int concat_oob(mtd_device* mtd, u64 from, mtd_oob_ops* ops, oob_dir dir)
{
    mtd_concat_device* c = to_concat(mtd);
    // The walk changes lengths and buffer pointers in this copy, so the caller's request keeps its
    // own and only gets the done counts.
    mtd_oob_ops devops = *ops;
    ops->data_done = 0;
    ops->oob_done = 0;
    int ret = 0;
    for (int i = 0; i < c->count; i++) {
        mtd_device* sub = c->subdev[i];
        if (from >= sub->size) {
            from -= sub->size;
            continue;
        }
        // Cuts the data at the end of this sub-device. If 4096 bytes are wanted and 2048 fit,
        // data_done becomes 2048, and the next round asks for the other 2048 at offset 0 with
        // data_buf moved on by 2048.
        if (from + devops.data_len > sub->size)
            devops.data_len = u32(sub->size - from);
        int err = dir == oob_dir::read ? mtd_read_oob(sub, from, &devops) : mtd_write_oob(sub, from, &devops);
        ops->data_done += devops.data_done;
        ops->oob_done += devops.oob_done;
        if (dir == oob_dir::read) {
            err = fold_read_result(c, err, &ret);
            if (err)
                return err;
        } else if (err) {
            return err;
        }
        // When there is a data buffer, finishing the data ends the transfer before the OOB
        // remainder is looked at. The OOB length decides the end when only an OOB buffer was
        // given.
        if (devops.data_buf) {
            devops.data_len = ops->data_len - ops->data_done;
            if (!devops.data_len)
                return ret;
            devops.data_buf += devops.data_done;
        }
        if (devops.oob_buf) {
            devops.oob_len = ops->oob_len - ops->oob_done;
            if (!devops.oob_len)
                return ret;
            devops.oob_buf += devops.oob_done;
        }
        from = 0;
    }
    return -EINVAL;
}

int concat_read_oob(mtd_device* mtd, u64 from, mtd_oob_ops* ops) { return concat_oob(mtd, from, ops, oob_dir::read); }

int concat_write_oob(mtd_device* mtd, u64 to, mtd_oob_ops* ops)
{
    // The combined flag is set when at least one sub-device is writeable, so passing this test
    // does not mean that the sub-device actually hit can be written.
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    return concat_oob(mtd, to, ops, oob_dir::write);
}

int concat_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, u64 to, size_t* retlen)
{
    mtd_concat_device* c = to_concat(mtd);
    size_t total_len = 0;
    for (unsigned long i = 0; i < count; i++)
        total_len += vecs[i].len;
    // Start and total must be whole write units, but single entries need not be. Devices with a
    // writesize of 1 take any length.
    if (mtd->writesize > 1) {
        u32 rem;
        (void)u64_div_rem32(to, mtd->writesize, &rem);
        if (rem || total_len % mtd->writesize)
            return -EINVAL;
    }
    // The entries are cut at sub-device borders below, so the work is done on a copy and the
    // caller's vector stays unchanged.
    auto* vecs_copy = static_cast<mtd_kvec*>(kmemdup(vecs, sizeof(mtd_kvec) * count, GFP_KERNEL));
    if (!vecs_copy)
        return -ENOMEM;
    unsigned long entry_low = 0;
    int err = 0;
    for (int i = 0; i < c->count; i++) {
        mtd_device* sub = c->subdev[i];
        if (to >= sub->size) {
            to -= sub->size;
            continue;
        }
        u64 size = min(u64(total_len), sub->size - to);
        u64 wsize = size;
        unsigned long entry_high;
        // Finds the entry in which this sub-device's share ends. With entries of 3096 and 5096
        // bytes and 4096 bytes of room, the first is used whole, wsize drops to 1000, and the walk
        // stops at the second.
        for (entry_high = entry_low; entry_high < count; entry_high++) {
            if (wsize <= vecs_copy[entry_high].len)
                break;
            wsize -= vecs_copy[entry_high].len;
        }
        size_t old_len = 0;
        if (entry_high < count) {
            old_len = vecs_copy[entry_high].len;
            vecs_copy[entry_high].len = size_t(wsize);
        }
        size_t retsize = 0;
        err = mtd_writev(sub, &vecs_copy[entry_low], entry_high - entry_low + (entry_high < count ? 1 : 0), to,
                         &retsize);
        // Turns the cut entry into its own remainder. In the example its length goes from 1000 to
        // 4096 and its base moves by 1000, and the next sub-device starts with this same entry. An
        // exact fit leaves a remainder of length 0, which is passed along harmlessly as an empty
        // entry.
        if (entry_high < count) {
            vecs_copy[entry_high].len = old_len - size_t(wsize);
            vecs_copy[entry_high].base = static_cast<const u8*>(vecs_copy[entry_high].base) + wsize;
        }
        entry_low = entry_high;
        *retlen += retsize;
        if (err)
            break;
        total_len -= size_t(size);
        if (!total_len)
            break;
        to = 0;
    }
    kfree(vecs_copy);
    return err;
}

// The erase size of the region holding `ofs`.
u32 region_erasesize(const mtd_device* mtd, u64 ofs)
{
    // Expects at least one region, sorted by offset. With regions at 0 and 65536, offset 65535
    // stops at i = 1 and yields region 0, while 70000 runs to i = 2 and yields region 1.
    int i = 0;
    while (i < mtd->numeraseregions && ofs >= mtd->erase_regions[i].offset)
        i++;
    return mtd->erase_regions[i > 0 ? i - 1 : 0].erasesize;
}

bool aligned(u64 value, u32 unit)
{
    // Uses a real division, so the unit need not be a power of two, but it must not be zero.
    u32 rem;
    (void)u64_div_rem32(value, unit, &rem);
    return rem == 0;
}

int concat_erase(mtd_device* mtd, erase_info* instr)
{
    mtd_concat_device* c = to_concat(mtd);
    if (!mtd->numeraseregions) {
        if (!aligned(instr->addr, mtd->erasesize) || !aligned(instr->len, mtd->erasesize))
            return -EINVAL;
    } else {
        if (!aligned(instr->addr, region_erasesize(mtd, instr->addr)))
            return -EINVAL;
        u64 end = instr->addr + instr->len;
        // The end is checked against the region of the last byte erased. If `end` is exactly where
        // the next region starts, using `end` itself would apply the wrong erase size.
        if (!aligned(end, region_erasesize(mtd, end - 1)))
            return -EINVAL;
    }
    // Address and length are rewritten for each sub-device, so the walk uses a copy. The caller's
    // request gets back only failed_at.
    auto* erase = static_cast<erase_info*>(kmemdup(instr, sizeof(*instr), GFP_KERNEL));
    if (!erase)
        return -ENOMEM;
    u64 length = instr->len;
    u64 offset = 0;
    int i;
    // Makes the address relative to the first sub-device touched and collects the sizes skipped in
    // `offset`, which is needed to translate a failure address back.
    for (i = 0; i < c->count; i++) {
        if (erase->addr < c->subdev[i]->size)
            break;
        erase->addr -= c->subdev[i]->size;
        offset += c->subdev[i]->size;
    }
    BUG_ON(i >= c->count);
    int err = 0;
    // Nothing bounds `i` here, so the range must end inside the concatenation. Erasing 6 MiB from
    // 3 MiB over sub-devices of 4 MiB is done as 1, 4 and 1 MiB.
    for (; length > 0; i++) {
        mtd_device* sub = c->subdev[i];
        erase->len = min(length, sub->size - erase->addr);
        length -= erase->len;
        err = mtd_erase(sub, erase);
        if (err) {
            // Alignment was checked above against the combined geometry, so -EINVAL from a
            // sub-device is treated as a broken invariant and not as an ordinary erase failure.
            BUG_ON(err == -EINVAL);
            // The sub-device reports an address relative to itself. A failure at 64 KiB in the
            // second of two 4 MiB devices becomes 4 MiB + 64 KiB for the caller. An unknown
            // address must be passed over, since adding the offset would make it look like a real
            // one.
            if (erase->failed_at != MTD_FAIL_ADDR_UNKNOWN)
                instr->failed_at = erase->failed_at + offset;
            break;
        }
        erase->addr = 0;
        offset += sub->size;
    }
    kfree(erase);
    return err;
}

// Which locking call a range walk makes.
enum class lock_op { lock, unlock };

int concat_xlock(mtd_device* mtd, u64 ofs, u64 len, lock_op op)
{
    mtd_concat_device* c = to_concat(mtd);
    // This value is what the caller gets when the offset lies past the last sub-device and no
    // locking call is made.
    int err = -EINVAL;
    for (int i = 0; i < c->count; i++) {
        mtd_device* sub = c->subdev[i];
        if (ofs >= sub->size) {
            ofs -= sub->size;
            continue;
        }
        u64 size = min(len, sub->size - ofs);
        err = op == lock_op::lock ? mtd_lock(sub, ofs, size) : mtd_unlock(sub, ofs, size);
        // The walk stops at the first failure and does not undo the calls already made on earlier
        // sub-devices.
        if (err)
            break;
        len -= size;
        if (!len)
            break;
        ofs = 0;
    }
    return err;
}

int concat_lock(mtd_device* mtd, u64 ofs, u64 len) { return concat_xlock(mtd, ofs, len, lock_op::lock); }
int concat_unlock(mtd_device* mtd, u64 ofs, u64 len) { return concat_xlock(mtd, ofs, len, lock_op::unlock); }

int concat_is_locked(mtd_device* mtd, u64 ofs, u64 len)
{
    mtd_concat_device* c = to_concat(mtd);
    int i = locate(c, &ofs);
    // Unlike locking, the query must lie within a single sub-device; a range across a border gives
    // -EINVAL, and the answers are not combined.
    if (i < 0 || ofs + len > c->subdev[i]->size)
        return -EINVAL;
    return mtd_is_locked(c->subdev[i], ofs, len);
}

void concat_sync(mtd_device* mtd)
{
    mtd_concat_device* c = to_concat(mtd);
    for (int i = 0; i < c->count; i++)
        mtd_sync(c->subdev[i]);
}

int concat_suspend(mtd_device* mtd)
{
    mtd_concat_device* c = to_concat(mtd);
    for (int i = 0; i < c->count; i++) {
        mtd_device* sub = c->subdev[i];
        // The hook is called directly, so a sub-device without one is skipped. Only a negative
        // result stops the walk.
        if (sub->suspend) {
            int rc = sub->suspend(sub);
            if (rc < 0)
                return rc;
        }
    }
    return 0;
}

void concat_resume(mtd_device* mtd)
{
    mtd_concat_device* c = to_concat(mtd);
    for (int i = 0; i < c->count; i++)
        if (c->subdev[i]->resume)
            c->subdev[i]->resume(c->subdev[i]);
}

int concat_block_isbad(mtd_device* mtd, u64 ofs)
{
    mtd_concat_device* c = to_concat(mtd);
    // The first sub-device speaks for all of them, as it does when this hook is installed. An
    // offset past the end is reported as not bad, whereas concat_block_markbad refuses it.
    if (!c->subdev[0]->block_isbad)
        return 0;
    int i = locate(c, &ofs);
    return i < 0 ? 0 : mtd_block_isbad(c->subdev[i], ofs);
}

int concat_block_markbad(mtd_device* mtd, u64 ofs)
{
    mtd_concat_device* c = to_concat(mtd);
    int i = locate(c, &ofs);
    if (i < 0)
        return -EINVAL;
    int err = mtd_block_markbad(c->subdev[i], ofs);
    // The combined count started as the sum of the sub-devices' counts, so it goes up only when
    // the marking succeeded.
    if (!err)
        mtd->ecc_counts.bad_blocks++;
    return err;
}

}  // namespace

// Builds the combined device from at least one sub-device and returns null if they do not fit
// together or memory runs out. The name pointer is stored as it is, so the string must live as
// long as the device, and so must the sub-devices.
mtd_device* mtd_concat_create(mtd_device* subdev[], int num_devs, const char* name)
{
    pr_notice("Concatenating MTD devices:\n");
    for (int i = 0; i < num_devs; i++)
        printk(KERN_NOTICE "(%d): \"%s\"\n", i, subdev[i]->name);
    printk(KERN_NOTICE "into device \"%s\"\n", name);

    // One allocation holds the record and its pointer array: three sub-devices add 24 bytes with
    // 8-byte pointers. A single kfree therefore releases both.
    size_t size = sizeof(mtd_concat_device) + sizeof(mtd_device*) * size_t(num_devs);
    void* mem = kzalloc(size, GFP_KERNEL);
    if (!mem) {
        printk("memory allocation error while creating concatenated device \"%s\"\n", name);
        return nullptr;
    }
    auto* concat = new (mem) mtd_concat_device;
    concat->subdev = reinterpret_cast<mtd_device**>(concat + 1);
    mtd_device* mtd = &concat->mtd;
    // The first sub-device is the template: its geometry, flags and hooks describe the whole, and
    // the loop below compares the others with it.
    mtd_device* first = subdev[0];
    concat->subdev[0] = first;
    mtd->type = first->type;
    mtd->flags = first->flags;
    mtd->size = first->size;
    mtd->writesize = first->writesize;
    mtd->write_buffer_size = first->write_buffer_size;
    mtd->subpage_shift = first->subpage_shift;
    mtd->oobsize = first->oobsize;
    mtd->oobavail = first->oobavail;
    mtd->oob_layout = first->oob_layout;
    mtd->ecc_counts.bad_blocks = first->ecc_counts.bad_blocks;
    mtd->index = -1;
    if (first->writev)
        mtd->writev = concat_writev;
    // Exactly one of read_oob and read is installed, and the same goes for writing. The choice
    // follows the first sub-device, which is why the others must have or lack the same OOB hooks.
    if (first->read_oob)
        mtd->read_oob = concat_read_oob;
    else
        mtd->read = concat_read;
    if (first->write_oob)
        mtd->write_oob = concat_write_oob;
    else
        mtd->write = concat_write;
    if (first->block_isbad)
        mtd->block_isbad = concat_block_isbad;
    if (first->block_markbad)
        mtd->block_markbad = concat_block_markbad;

    // The exclusive or leaves the flags that differ, and the mask ignores the writeable bit, so
    // read-only and writeable devices can be mixed. For the hooks, the double negation compares
    // whether they exist, not which function they are.
    for (int i = 1; i < num_devs; i++) {
        mtd_device* sub = subdev[i];
        const char* why = nullptr;
        if (mtd->type != sub->type)
            why = "Incompatible device type on \"%s\"\n";
        else if ((mtd->flags ^ sub->flags) & ~MTD_WRITEABLE)
            why = "Incompatible device flags on \"%s\"\n";
        else if (mtd->writesize != sub->writesize || mtd->subpage_shift != sub->subpage_shift ||
                 mtd->oobsize != sub->oobsize || !first->read_oob != !sub->read_oob ||
                 !first->write_oob != !sub->write_oob)
            why = "Incompatible OOB or ECC data on \"%s\"\n";
        if (why) {
            printk(why, sub->name);
            // The object was built by placement new in kzalloc memory, so it is ended by an
            // explicit destructor call followed by kfree, never by delete.
            concat->~mtd_concat_device();
            kfree(mem);
            return nullptr;
        }
        mtd->flags |= sub->flags & MTD_WRITEABLE;
        mtd->size += sub->size;
        mtd->write_buffer_size = max(mtd->write_buffer_size, sub->write_buffer_size);
        mtd->ecc_counts.bad_blocks += sub->ecc_counts.bad_blocks;
        concat->subdev[i] = sub;
    }
    concat->count = num_devs;
    mtd->name = name;
    mtd->erase = concat_erase;
    mtd->sync = concat_sync;
    mtd->lock = concat_lock;
    mtd->unlock = concat_unlock;
    mtd->is_locked = concat_is_locked;
    mtd->suspend = concat_suspend;
    mtd->resume = concat_resume;

    // The erase sizes of every region of every sub-device in order; a sub-device without
    // regions is one region of its erase size.
    u32 max_erasesize = first->erasesize;
    u32 curr_erasesize = first->numeraseregions ? first->erase_regions[0].erasesize : first->erasesize;
    int num_erase_region = 1;
    // Counts runs of equal erase size, also across sub-device borders. Sizes of 64K, 64K, 128K and
    // 64K make three runs with a maximum of 128K. The count starts at 1 because the first region
    // always matches the starting value.
    for (int i = 0; i < num_devs; i++) {
        mtd_device* sub = subdev[i];
        int regions = sub->numeraseregions ? sub->numeraseregions : 1;
        for (int j = 0; j < regions; j++) {
            u32 es = sub->numeraseregions ? sub->erase_regions[j].erasesize : sub->erasesize;
            if (es != curr_erasesize) {
                curr_erasesize = es;
                num_erase_region++;
                if (max_erasesize < es)
                    max_erasesize = es;
            }
        }
    }
    // One run means a uniform device without a region table. mtd_concat_destroy relies on this
    // zero to know that there is no table to free.
    if (num_erase_region == 1) {
        mtd->erasesize = curr_erasesize;
        mtd->numeraseregions = 0;
        return mtd;
    }
    auto* regions = static_cast<erase_region*>(kcalloc(size_t(num_erase_region), sizeof(erase_region), GFP_KERNEL));
    if (!regions) {
        printk("memory allocation error while creating erase region list for device \"%s\"\n", name);
        concat->~mtd_concat_device();
        kfree(mem);
        return nullptr;
    }
    mtd->erasesize = max_erasesize;
    mtd->numeraseregions = num_erase_region;
    mtd->erase_regions = regions;
    // Runs of equal erase size, each with its start and block count.
    int k = -1;
    // `position` is the start of the region being looked at, `begin` the start of the current run.
    u64 position = 0;
    u64 begin = 0;
    // Zero matches no real erase size, so the very first region opens run 0. From there this loop
    // must split runs exactly as the counting loop did, or `k` would leave the array.
    curr_erasesize = 0;
    for (int i = 0; i < num_devs; i++) {
        mtd_device* sub = subdev[i];
        int nregions = sub->numeraseregions ? sub->numeraseregions : 1;
        for (int j = 0; j < nregions; j++) {
            u32 es = sub->numeraseregions ? sub->erase_regions[j].erasesize : sub->erasesize;
            u64 rsize = sub->numeraseregions ? u64(sub->erase_regions[j].block_count) * es : sub->size;
            if (es != curr_erasesize) {
                // A run is closed only when the next one starts, because its length is not known
                // earlier. 1 MiB of 64K blocks followed by 1 MiB of 128K blocks gives 16 blocks at
                // offset 0 and 8 blocks at offset 1 MiB.
                if (k >= 0)
                    regions[k].block_count = u32(div_u64(position - begin, curr_erasesize));
                k++;
                regions[k].offset = position;
                regions[k].erasesize = es;
                begin = position;
                curr_erasesize = es;
            }
            position += rsize;
        }
    }
    // No change of erase size follows the last run, so it has to be closed here.
    regions[k].block_count = u32(div_u64(position - begin, curr_erasesize));
    return mtd;
}

// Takes a device returned by mtd_concat_create. The region table goes first, because its pointer
// lives in the record, and the final kfree also releases the sub-device array behind it. The
// sub-devices and the name remain the caller's.
void mtd_concat_destroy(mtd_device* mtd)
{
    mtd_concat_device* c = to_concat(mtd);
    if (mtd->numeraseregions)
        kfree(mtd->erase_regions);
    c->~mtd_concat_device();
    kfree(c);
}

}  // namespace varnu

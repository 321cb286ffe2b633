// MTD partitions: windows of a parent device whose operations forward with the window's
// offset added, the partition parsers' registry and runs, run-time partitions, the split
// hooks of "rootfs" and "firmware", and erases of partitions that share a parent block.
//
// mtd_partitions_lock (a mutex) guards the partition list and is held across removals;
// registration of each partition takes mtd_table_mutex after it has been released, so the
// order is mtd_partitions_lock, then mtd_table_mutex. The parser registry changes only at
// initialisation and is walked without a lock.
#include <varnu/mtd/partitions.h>

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/ktl/new.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "mtdcore.h"

namespace varnu {

bool mtd_rootfs_split_done;

namespace {

// The device record is embedded, so a pointer to it leads back to the whole partition. `offset`
// counts from the immediate parent, which may itself be a partition. The parent is only pointed
// to, so it has to outlive its partitions; the removal code takes children down first.
struct mtd_part {
    mtd_device mtd;
    mtd_device* parent;
    u64 offset;
    list_head list;

    mtd_part() = default;
    NONCOPYABLE(mtd_part);
};

DEFINE_MUTEX(mtd_partitions_lock);
// Every partition of every device, newest first.
list_head mtd_partitions = list_head_init(mtd_partitions);
// Newest registration first.
list_head part_parsers = list_head_init(part_parsers);

// Only valid for a record that is known to be a partition: on any other device it computes a
// pointer to memory that is not an mtd_part. Callers outside the forwarders test
// mtd_is_partition() first.
mtd_part* mtd_to_part(mtd_device* mtd) { return container_of(mtd, &mtd_part::mtd); }
const mtd_part* mtd_to_part(const mtd_device* mtd) { return container_of(mtd, &mtd_part::mtd); }

// Membership of the list is the only thing that makes a record a partition, so a record that is
// allocated but not yet listed does not count as one. The caller holds mtd_partitions_lock.
bool is_partition_locked(const mtd_device* mtd)
{
    for (mtd_part* p : list_entries(&mtd_partitions, &mtd_part::list))
        if (&p->mtd == mtd)
            return true;
    return false;
}

// The sum of the offsets of all partitions from this record up to its master.
u64 absolute_offset(const mtd_device* mtd)
{
    u64 ofs = 0;
    // Each step takes mtd_partitions_lock inside mtd_is_partition(), so this must not be called
    // with that lock held.
    while (mtd_is_partition(mtd)) {
        const mtd_part* p = mtd_to_part(mtd);
        ofs += p->offset;
        mtd = p->parent;
    }
    return ofs;
}

// ---- forwarders ----

int part_read(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    mtd_part* part = mtd_to_part(mtd);
    // The parent's counters run on over all its reads, so a copy is taken first and only the
    // increase is credited to the partition. If the parent's corrected_bits goes from 10 to 13,
    // the partition's grows by 3.
    mtd_ecc_counts before = part->parent->ecc_counts;
    // Calls the parent's slot and not mtd_read(): the range was checked against the partition, and
    // the raw count of corrected bits must come back unchanged, because the wrapper on the
    // partition compares it with the partition's own threshold.
    int res = part->parent->read(part->parent, from + part->offset, len, retlen, buf);
    if (res == -EBADMSG)
        mtd->ecc_counts.ecc_failures += part->parent->ecc_counts.ecc_failures - before.ecc_failures;
    else
        mtd->ecc_counts.corrected_bits += part->parent->ecc_counts.corrected_bits - before.corrected_bits;
    return res;
}

int part_read_oob(mtd_device* mtd, u64 from, mtd_oob_ops* ops)
{
    mtd_part* part = mtd_to_part(mtd);
    mtd_ecc_counts before = part->parent->ecc_counts;
    int res = part->parent->read_oob(part->parent, from + part->offset, ops);
    if (res == -EBADMSG)
        mtd->ecc_counts.ecc_failures += part->parent->ecc_counts.ecc_failures - before.ecc_failures;
    else
        mtd->ecc_counts.corrected_bits += part->parent->ecc_counts.corrected_bits - before.corrected_bits;
    return res;
}

int part_point(mtd_device* mtd, u64 from, size_t len, size_t* retlen, void** virt, u64* phys)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->point(part->parent, from + part->offset, len, retlen, virt, phys);
}
int part_unpoint(mtd_device* mtd, u64 from, u64 len)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->unpoint(part->parent, from + part->offset, len);
}
int part_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->write(part->parent, to + part->offset, len, retlen, buf);
}
int part_panic_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->panic_write(part->parent, to + part->offset, len, retlen, buf);
}
int part_write_oob(mtd_device* mtd, u64 to, mtd_oob_ops* ops)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->write_oob(part->parent, to + part->offset, ops);
}
int part_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, u64 to, size_t* retlen)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->writev(part->parent, vecs, count, to + part->offset, retlen);
}
int part_get_fact_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->get_fact_prot_info(part->parent, len, retlen, buf);
}
int part_read_fact_prot_reg(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->read_fact_prot_reg(part->parent, from, len, retlen, buf);
}
int part_get_user_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->get_user_prot_info(part->parent, len, retlen, buf);
}
int part_read_user_prot_reg(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->read_user_prot_reg(part->parent, from, len, retlen, buf);
}
int part_write_user_prot_reg(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->write_user_prot_reg(part->parent, to, len, retlen, buf);
}
int part_lock_user_prot_reg(mtd_device* mtd, u64 from, size_t len)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->lock_user_prot_reg(part->parent, from, len);
}
void part_sync(mtd_device* mtd)
{
    mtd_part* part = mtd_to_part(mtd);
    part->parent->sync(part->parent);
}
int part_suspend(mtd_device* mtd)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->suspend(part->parent);
}
void part_resume(mtd_device* mtd)
{
    mtd_part* part = mtd_to_part(mtd);
    part->parent->resume(part->parent);
}
int part_lock(mtd_device* mtd, u64 ofs, u64 len)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->lock(part->parent, ofs + part->offset, len);
}
int part_unlock(mtd_device* mtd, u64 ofs, u64 len)
{
    mtd_part* part = mtd_to_part(mtd);
    // Done before the rounding below, because block borders are borders in the parent's address
    // space, not in the partition's.
    ofs += part->offset;
    if (mtd->flags & MTD_PARTIAL_ERASE) {
        // The parent unlocks whole blocks only.
        u32 es = part->parent->erasesize;
        len = (div_u64(len, es) + 1) * es;
        ofs -= mtd_mod_by_eb(ofs, part->parent);
    }
    return part->parent->unlock(part->parent, ofs, len);
}
int part_is_locked(mtd_device* mtd, u64 ofs, u64 len)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->is_locked(part->parent, ofs + part->offset, len);
}
int part_block_isreserved(mtd_device* mtd, u64 ofs)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->block_isreserved(part->parent, ofs + part->offset);
}
int part_block_isbad(mtd_device* mtd, u64 ofs)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->block_isbad(part->parent, ofs + part->offset);
}
int part_block_markbad(mtd_device* mtd, u64 ofs)
{
    mtd_part* part = mtd_to_part(mtd);
    int res = part->parent->block_markbad(part->parent, ofs + part->offset);
    // The parent's slot keeps no count for the partition, so a block marked successfully is added
    // here to the number found when the partition was created.
    if (!res)
        mtd->ecc_counts.bad_blocks++;
    return res;
}
int part_max_bad_blocks(mtd_device* mtd, u64 ofs, u64 len)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->max_bad_blocks(part->parent, ofs + part->offset, len);
}
int part_get_device(mtd_device* mtd)
{
    mtd_part* part = mtd_to_part(mtd);
    return part->parent->get_device(part->parent);
}
void part_put_device(mtd_device* mtd)
{
    mtd_part* part = mtd_to_part(mtd);
    part->parent->put_device(part->parent);
}

int part_ooblayout_ecc(mtd_device* mtd, int section, oob_region* region)
{
    // The OOB layout belongs to the page and does not depend on the window's offset, so the
    // section number is forwarded as it is. For nested partitions the query climbs one level at a
    // time.
    return mtd_ooblayout_ecc(mtd_to_part(mtd)->parent, section, region);
}
int part_ooblayout_free(mtd_device* mtd, int section, oob_region* region)
{
    return mtd_ooblayout_free(mtd_to_part(mtd)->parent, section, region);
}
const oob_layout_ops part_ooblayout_ops = {.ecc = part_ooblayout_ecc, .free = part_ooblayout_free};

// A partition that shares its first or last parent block with its neighbours: the parent
// erases whole blocks, so the erase is widened to the blocks around both ends and what lies
// outside the partition in them is read first and written back afterwards.
int part_erase_partial(mtd_part* part, erase_info* instr)
{
    mtd_device* parent = part->parent;
    u32 es = parent->erasesize;
    u64 start = part->offset + instr->addr;
    u64 end = start + instr->len;
    // `head` is what lies before the erase in its first block and `tail` what lies after it in its
    // last. With 0x10000 blocks, a partition at 0x14000 and an erase of 0x8000 at address 0, start
    // is 0x14000 and end 0x1C000, so head is 0x4000, end_in_block 0xC000 and tail 0x4000.
    u32 head = mtd_mod_by_eb(start, parent);
    u32 end_in_block = mtd_mod_by_eb(end, parent);
    u32 tail = end_in_block ? es - end_in_block : 0;
    u64 head_block = start - head;
    u64 tail_block = end - end_in_block;
    // When both ends lie in one parent block one copy of it serves both.
    bool one_block = head && tail && head_block == tail_block;

    u8* head_buf = nullptr;
    u8* tail_buf = nullptr;
    int ret = 0;
    size_t retlen;
    // The whole block is read before anything is erased; once the parent has erased it, this copy
    // is the only place that holds the neighbour's bytes.
    if (head) {
        head_buf = static_cast<u8*>(kmalloc(es, GFP_ATOMIC));
        if (!head_buf)
            return -ENOMEM;
        ret = mtd_read(parent, head_block, es, &retlen, head_buf);
    }
    if (!ret && tail) {
        if (one_block) {
            tail_buf = head_buf;
        } else {
            tail_buf = static_cast<u8*>(kmalloc(es, GFP_ATOMIC));
            if (!tail_buf)
                ret = -ENOMEM;
            else
                ret = mtd_read(parent, tail_block, es, &retlen, tail_buf);
        }
    }
    // The address may drop below zero here and wrap, which is harmless in unsigned arithmetic: in
    // the example 0 - 0x4000 + 0x14000 gives 0x10000, the start of the parent block, and the
    // length grows from 0x8000 to 0x10000.
    instr->addr -= head;
    instr->len += head + tail;
    if (ret < 0)
        goto out;

    instr->addr += part->offset;
    ret = parent->erase(parent, instr);
    if (instr->failed_at != MTD_FAIL_ADDR_UNKNOWN)
        instr->failed_at -= part->offset;
    instr->addr -= part->offset;

    // The write-back's result does not change the erase's.
    if (head)
        (void)mtd_write(parent, head_block, head, &retlen, head_buf);
    // The tail starts right at the end of the erased range, and its bytes sit at the same place
    // within the block copy. In the example 0x4000 bytes go back to 0x1C000 from index 0xC000.
    if (tail)
        (void)mtd_write(parent, end, tail, &retlen, tail_buf + end_in_block);
    instr->addr += head;
    instr->len -= head + tail;
out:
    // With both ends in one block the two pointers are the same buffer, which must be freed only
    // once. A pointer still null is fine for kfree().
    if (tail_buf != head_buf)
        kfree(tail_buf);
    kfree(head_buf);
    return ret;
}

int part_erase(mtd_device* mtd, erase_info* instr)
{
    mtd_part* part = mtd_to_part(mtd);
    if (mtd->flags & MTD_PARTIAL_ERASE)
        return part_erase_partial(part, instr);
    // The request is moved into the parent's addresses for the call and moved back afterwards, so
    // the caller finds its own address again. The failure address is converted likewise, unless it
    // is the "unknown" marker, which is not an address.
    instr->addr += part->offset;
    int ret = part->parent->erase(part->parent, instr);
    if (instr->failed_at != MTD_FAIL_ADDR_UNKNOWN)
        instr->failed_at -= part->offset;
    instr->addr -= part->offset;
    return ret;
}

ssize_t offset_show(device* dev, device_attribute*, char* buf)
{
    auto* mtd = static_cast<mtd_device*>(dev_get_drvdata(dev));
    // Shows the offset within the immediate parent; for a nested partition that is not the
    // position on the whole device.
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%llu\n", (unsigned long long)mtd_to_part(mtd)->offset);
}
device_attribute dev_attr_offset = {{"offset", 0444}, offset_show, nullptr};

void add_offset_attr(mtd_part* part)
{
    int err = device_create_file(&part->mtd.device, &dev_attr_offset);
    if (err)
        pr_warn("mtd: failed to create partition attrs, err=%d\n", err);
}

// The name is the private copy made by mtd_alloc_partition(). The record was built with placement
// new, so its destructor is run by hand before the memory goes. It must already be off the list
// and unregistered.
void free_partition(mtd_part* part)
{
    kfree(part->mtd.name);
    part->~mtd_part();
    kfree(part);
}

mtd_part* mtd_alloc_partition(mtd_device* parent, const mtd_partition* desc, int partno, u64 cur_offset)
{
    // A device without erase has no blocks to align to, so its write size takes their place.
    u32 align = (parent->flags & MTD_NO_ERASE) ? parent->writesize : parent->erasesize;
    void* mem = kzalloc(sizeof(mtd_part), GFP_KERNEL);
    char* name = kstrdup(desc->name, GFP_KERNEL);
    // Both allocations are tested together; whichever succeeded is freed and the other is null,
    // which kfree() accepts.
    if (!mem || !name) {
        pr_err("memory allocation error while creating partitions for \"%s\"\n", parent->name);
        kfree(name);
        kfree(mem);
        return ERR_PTR<mtd_part>(-ENOMEM);
    }
    auto* part = new (mem) mtd_part;
    mtd_device* mtd = &part->mtd;
    mtd->type = parent->type;
    mtd->flags = parent->registered_flags & ~desc->mask_flags;
    // Recorded before the alignment check below changes `flags`. Nested partitions start from
    // registered_flags, so they are judged by their own alignment and do not inherit this one's
    // changes.
    mtd->registered_flags = mtd->flags;
    mtd->size = desc->size;
    mtd->writesize = parent->writesize;
    mtd->write_buffer_size = parent->write_buffer_size;
    mtd->oobsize = parent->oobsize;
    mtd->oobavail = parent->oobavail;
    mtd->subpage_shift = parent->subpage_shift;
    mtd->pairing = parent->pairing;
    mtd->name = name;
    mtd->owner = parent->owner;
    mtd->index = -1;
    mtd->device.parent = mtd_is_partition(parent) ? &parent->device : parent->device.parent;
    mtd->device.of_node = desc->of_node;

    // The optional slots are filled only where the parent has them. The wrappers' tests for a
    // missing slot thus give the same answer on a partition as on its parent, and a forwarder can
    // call the parent's slot without a test.
    if (parent->read)
        mtd->read = part_read;
    if (parent->write)
        mtd->write = part_write;
    if (parent->panic_write)
        mtd->panic_write = part_panic_write;
    // Mapping is offered only together with unmapping, since a mapping that could not be released
    // would be of no use.
    if (parent->point && parent->unpoint) {
        mtd->point = part_point;
        mtd->unpoint = part_unpoint;
    }
    if (parent->read_oob)
        mtd->read_oob = part_read_oob;
    if (parent->write_oob)
        mtd->write_oob = part_write_oob;
    if (parent->read_user_prot_reg)
        mtd->read_user_prot_reg = part_read_user_prot_reg;
    if (parent->read_fact_prot_reg)
        mtd->read_fact_prot_reg = part_read_fact_prot_reg;
    if (parent->write_user_prot_reg)
        mtd->write_user_prot_reg = part_write_user_prot_reg;
    if (parent->lock_user_prot_reg)
        mtd->lock_user_prot_reg = part_lock_user_prot_reg;
    if (parent->get_user_prot_info)
        mtd->get_user_prot_info = part_get_user_prot_info;
    if (parent->get_fact_prot_info)
        mtd->get_fact_prot_info = part_get_fact_prot_info;
    if (parent->sync)
        mtd->sync = part_sync;
    // Only the first partition of a parent without a device class forwards power management, so
    // the parent is suspended once and not once per partition. Partitions added at run time come
    // with number -1 and never qualify.
    if (!partno && !parent->device.class_ && parent->suspend && parent->resume) {
        mtd->suspend = part_suspend;
        mtd->resume = part_resume;
    }
    if (parent->writev)
        mtd->writev = part_writev;
    if (parent->lock)
        mtd->lock = part_lock;
    if (parent->unlock)
        mtd->unlock = part_unlock;
    if (parent->is_locked)
        mtd->is_locked = part_is_locked;
    if (parent->block_isreserved)
        mtd->block_isreserved = part_block_isreserved;
    if (parent->block_isbad)
        mtd->block_isbad = part_block_isbad;
    if (parent->block_markbad)
        mtd->block_markbad = part_block_markbad;
    if (parent->max_bad_blocks)
        mtd->max_bad_blocks = part_max_bad_blocks;
    if (parent->get_device)
        mtd->get_device = part_get_device;
    if (parent->put_device)
        mtd->put_device = part_put_device;
    mtd->erase = part_erase;

    part->parent = parent;
    part->offset = desc->offset;
    if (part->offset == MTDPART_OFS_APPEND) {
        part->offset = cur_offset;
    } else if (part->offset == MTDPART_OFS_NXTBLK) {
        u64 tmp = cur_offset;
        // Rounds the running offset up to the next aligned position. With 0x10000 blocks, 0x12000
        // leaves a remainder of 0x2000 and moves to 0x20000, while 0x20000 stays where it is.
        part->offset = cur_offset;
        u32 rem;
        (void)u64_div_rem32(tmp, align, &rem);
        if (rem) {
            part->offset += align - rem;
            pr_notice("Moving partition %d: 0x%012llx -> 0x%012llx\n", partno, (unsigned long long)cur_offset,
                      (unsigned long long)part->offset);
        }
    } else if (part->offset == MTDPART_OFS_RETAIN) {
        part->offset = cur_offset;
        // In this mode the size given is the space to leave free behind the partition. With a
        // parent of 0x100000, a running offset of 0x20000 and a size of 0x10000, the partition
        // gets 0xD0000 and ends at 0xF0000.
        if (parent->size - part->offset >= mtd->size) {
            mtd->size = parent->size - part->offset - mtd->size;
        } else {
            pr_err("mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n", desc->name,
                   (unsigned long long)(parent->size - part->offset), (unsigned long long)mtd->size);
            // Left without an erase size, so that registering it fails.
            return part;
        }
    }
    // Has to follow the choice of the offset, as it takes all that lies behind it. If the offset
    // is beyond the parent the subtraction wraps, but the next check then sets the size to zero.
    if (mtd->size == MTDPART_SIZ_FULL)
        mtd->size = parent->size - part->offset;
    pr_notice("0x%012llx-0x%012llx : \"%s\"\n", (unsigned long long)part->offset,
              (unsigned long long)(part->offset + mtd->size), mtd->name);

    // The entry is emptied and not refused: an error return would make mtd_register_partitions()
    // take down the whole table.
    if (part->offset >= parent->size) {
        part->offset = 0;
        mtd->size = 0;
        mtd->erasesize = parent->erasesize;
        pr_err("mtd: partition \"%s\" is out of reach -- disabled\n", desc->name);
        return part;
    }
    if (part->offset + mtd->size > parent->size) {
        mtd->size = parent->size - part->offset;
        pr_warn("mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
                desc->name, parent->name, (unsigned long long)mtd->size);
    }

    if (parent->numeraseregions > 1) {
        const erase_region* regions = parent->erase_regions;
        u64 end = part->offset + mtd->size;
        int i = 0;
        // Steps past the last region that starts at or before the partition, then one back, which
        // relies on the regions being sorted by offset. The loop after it takes the largest erase
        // size that the partition touches. With regions at 0 (0x2000 blocks) and 0x10000 (0x10000
        // blocks), a partition from 0x8000 to 0x20000 touches both and gets 0x10000.
        while (i < parent->numeraseregions && part->offset >= regions[i].offset)
            i++;
        if (i > 0)
            i--;
        for (; i < parent->numeraseregions && end > regions[i].offset; i++)
            if (mtd->erasesize < regions[i].erasesize)
                mtd->erasesize = regions[i].erasesize;
        BUG_ON(mtd->erasesize == 0);
    } else {
        mtd->erasesize = parent->erasesize;
    }
    // From here on alignment is judged by the partition's own erase size, which may differ from
    // the parent's when the parent has several regions.
    if (!(mtd->flags & MTD_NO_ERASE))
        align = mtd->erasesize;

    // Alignment matters on the flash itself, so the offsets of all levels above are added. A
    // partition at 0x8000 inside a parent that starts at 0x8000 begins at 0x10000 and is aligned
    // to 0x10000 blocks.
    u64 abs_start = part->offset + absolute_offset(parent);
    u64 abs_end = abs_start + mtd->size;
    u32 rem;
    // A writeable partition with an unaligned edge is marked so that part_erase() takes the
    // widening path. With 0x10000 blocks, one of 0x8000 at 0x14000 gets an erase size of 0x8000,
    // its whole length. One of 0x18000 there becomes read-only, and the second edge is then no
    // longer tested.
    for (u64 edge : {abs_start, abs_end}) {
        (void)u64_div_rem32(edge, align, &rem);
        if ((mtd->flags & MTD_WRITEABLE) && rem) {
            mtd->flags |= MTD_PARTIAL_ERASE;
            // Only a partition within one parent block can be erased by widening.
            if (mtd->size > parent->erasesize)
                mtd->flags &= ~MTD_WRITEABLE;
            else
                mtd->erasesize = u32(mtd->size);
        }
    }

    mtd->oob_layout = &part_ooblayout_ops;
    mtd->ecc_step_size = parent->ecc_step_size;
    mtd->ecc_strength = parent->ecc_strength;
    mtd->bitflip_threshold = parent->bitflip_threshold;

    // The test for a nonzero erase size also keeps the loop below from standing still.
    if (parent->block_isbad && mtd->erasesize) {
        for (u64 offs = 0; offs < mtd->size; offs += mtd->erasesize) {
            // Reserved blocks are asked for first, so each block lands in at most one of the two
            // counts. Comparing with zero leaves error codes uncounted.
            if (mtd_block_isreserved(parent, offs + part->offset) > 0)
                mtd->ecc_counts.bbt_blocks++;
            else if (mtd_block_isbad(parent, offs + part->offset) > 0)
                mtd->ecc_counts.bad_blocks++;
        }
    }
    return part;
}

// Depth first: the partitions of this one, then the record itself. mtd_partitions_lock held.
int mtd_remove_partition_tree(mtd_part* part)
{
    list_head* pos = mtd_partitions.next;
    while (pos != &mtd_partitions) {
        mtd_part* child = container_of(pos, &mtd_part::list);
        pos = pos->next;
        if (child->parent == &part->mtd) {
            // A child that cannot be removed stops the removal of this partition too, because the
            // child still points to it as its parent. Children removed before that stay removed.
            int err = mtd_remove_partition_tree(child);
            if (err)
                return err;
            // The walk restarts: the removal may have taken neighbours with it.
            pos = mtd_partitions.next;
        }
    }
    // A record is listed before it is registered, so one found on the list need not have anything
    // to unregister.
    if (mtd_device_is_registered(&part->mtd)) {
        device_remove_file(&part->mtd.device, &dev_attr_offset);
        int err = mtd_del_device(&part->mtd);
        if (err)
            return err;
    }
    list_unlink(&part->list);
    free_partition(part);
    return 0;
}

partition_parser* parser_get(const char* name)
{
    // The newest parser of that name decides, even if its module can no longer be pinned. A
    // returned parser carries a module reference, which the caller gives back with module_put() or
    // hands on to the parsed result.
    for (partition_parser* p : list_entries(&part_parsers, &partition_parser::list))
        if (!strcmp(p->name, name))
            return try_module_get(p->owner) ? p : nullptr;
    return nullptr;
}

partition_parser* parser_get_by_compat(const char* compat)
{
    for (partition_parser* p : list_entries(&part_parsers, &partition_parser::list)) {
        const of_device_id* m = p->of_match_table;
        if (!m)
            continue;
        // The match table ends at an entry with an empty compatible string. As in parser_get(),
        // the result carries a module reference.
        for (; m->compatible[0]; m++)
            if (!strcmp(m->compatible, compat) && try_module_get(p->owner))
                return p;
    }
    return nullptr;
}

void release_parsed(parsed_partitions* parsed)
{
    const partition_parser* parser = parsed->parser;
    // The cleanup runs before the reference is dropped, since its code may live in the parser's
    // module. A result that no parser filled in is left alone.
    if (parser && parser->cleanup)
        parser->cleanup(parsed->parts, parsed->nr_parts);
    if (parser)
        module_put(parser->owner);
    *parsed = {};
}

int do_parse(partition_parser* parser, mtd_device* master, parsed_partitions* pparts, void* data)
{
    const mtd_partition* parts = nullptr;
    int ret = parser->parse_fn(master, &parts, data);
    // Zero or an error leaves the result untouched and the module reference with the caller. Only
    // a positive count hands the reference over to the result, for release_parsed() to return.
    if (ret <= 0)
        return ret;
    pr_notice("%d %s partitions found on MTD device %s\n", ret, parser->name, master->name);
    pparts->parts = parts;
    pparts->nr_parts = ret;
    pparts->parser = parser;
    return ret;
}

// The device-tree step: the parsers that the container's compatible strings select, then
// "fixed-partitions" by name.
int of_parse(mtd_device* master, parsed_partitions* pparts)
{
    device_node* np;
    // A partition's own node describes its sub-partitions, while a whole device keeps them in a
    // child node named "partitions".
    if (mtd_is_partition(master))
        np = master->device.of_node;
    else
        np = of_get_child_by_name(master->device.of_node, "partitions");
    int count = of_property_count_strings(np, "compatible");
    for (int i = 0; np && i < count; i++) {
        const char* compat;
        if (of_property_read_string_index(np, "compatible", i, &compat))
            continue;
        partition_parser* parser = parser_get_by_compat(compat);
        if (!parser)
            continue;
        int ret = do_parse(parser, master, pparts, nullptr);
        // The first parser that finds something wins. One that finds nothing or fails gives its
        // module back, and the next compatible string is tried.
        if (ret > 0)
            return ret;
        module_put(parser->owner);
    }
    partition_parser* fixed = parser_get("fixed-partitions");
    // request_module() returns zero on success, and only then is the registry searched a second
    // time.
    if (!fixed && !request_module("%s", "fixed-partitions"))
        fixed = parser_get("fixed-partitions");
    if (!fixed)
        return 0;
    int ret = do_parse(fixed, master, pparts, nullptr);
    if (ret <= 0)
        module_put(fixed->owner);
    return ret;
}

// The default cleanup of parsers that give none: the array alone.
void default_parser_cleanup(const mtd_partition* parts, int) { kfree(parts); }

const char* const default_master_types[] = {"cmdlinepart", "ofpart", nullptr};
const char* const default_part_types[] = {"ofpart", nullptr};

// The split hook: "rootfs" once per boot, "firmware" without its own compatible.
void mtd_try_split_partition(mtd_device* mtd)
{
    // The flag closes the hook for both names: once "rootfs" has been split, a later "firmware" is
    // not split either.
    if (mtd_rootfs_split_done)
        return;
    if (!strcmp(mtd->name, "rootfs")) {
        // Set before the parsers run, because the partitions they add pass through
        // mtd_add_partition(), which calls this hook again.
        mtd_rootfs_split_done = true;
        (void)mtd_run_parsers_of_type(mtd, MTD_PARSER_TYPE_ROOTFS);
    } else if (!strcmp(mtd->name, "firmware") && !of_find_property(mtd->device.of_node, "compatible", nullptr)) {
        (void)mtd_run_parsers_of_type(mtd, MTD_PARSER_TYPE_FIRMWARE);
    }
}

}  // namespace

int mtd_is_partition(const mtd_device* mtd)
{
    // Takes the lock itself, so code that already holds it has to use is_partition_locked().
    mutex_guard m(&mtd_partitions_lock);
    return is_partition_locked(mtd) ? 1 : 0;
}

mtd_device* mtd_get_master(mtd_device* mtd)
{
    // Climbs a single level: for a partition within a partition this is the one in the middle, not
    // the whole device. mtdpart_get_offset() is relative to that same parent, so the two belong
    // together.
    return mtd_is_partition(mtd) ? mtd_to_part(mtd)->parent : mtd;
}

u64 mtdpart_get_offset(const mtd_device* mtd)
{
    return mtd_is_partition(mtd) ? mtd_to_part(mtd)->offset : 0;
}

u64 mtd_get_device_size(const mtd_device* mtd)
{
    // Unlike mtd_get_master(), this climbs to the top and returns the size of the whole device.
    while (mtd_is_partition(mtd))
        mtd = mtd_to_part(mtd)->parent;
    return mtd->size;
}

int mtd_run_parsers_of_type(mtd_device* mtd, u32 type)
{
    int ret = 0;
    for (partition_parser* p : list_entries(&part_parsers, &partition_parser::list)) {
        // Skips parsers of other types and those whose module cannot be pinned. The walk ends with
        // the first parser that finds partitions; if none does, the result of the last one run is
        // returned.
        if (p->type != type || !try_module_get(p->owner))
            continue;
        const mtd_partition* parts = nullptr;
        ret = p->parse_fn(mtd, &parts, nullptr);
        module_put(p->owner);
        if (ret <= 0)
            continue;
        pr_notice("%d %s partitions found on MTD device %s\n", ret, p->name, mtd->name);
        if (WARN_ON(!parts))
            return 0;
        // The parser's offsets count from the start of `mtd`, but the new partitions become its
        // siblings under the same parent, so its own offset is added. For a partition at 0x50000,
        // a part found at 0x180000 is created at 0x1D0000. A part that cannot be added does not
        // change the count returned.
        u64 base = mtdpart_get_offset(mtd);
        mtd_device* parent = mtd_get_master(mtd);
        for (int i = 0; i < ret; i++)
            (void)mtd_add_partition(parent, parts[i].name, parts[i].offset + base, parts[i].size);
        kfree(parts);
        return ret;
    }
    return ret;
}

int mtd_add_partition(mtd_device* parent, const char* name, u64 offset, u64 length)
{
    // These two markers mean "after the previous partition", and a partition added on its own has
    // no previous one.
    if (offset == MTDPART_OFS_APPEND || offset == MTDPART_OFS_NXTBLK)
        return -EINVAL;
    if (length == MTDPART_SIZ_FULL)
        length = parent->size - offset;
    // Read as signed, this also catches a length that wrapped because the offset lies beyond the
    // parent's end.
    if (s64(length) <= 0)
        return -EINVAL;
    mtd_partition desc = {};
    desc.name = name;
    desc.size = length;
    desc.offset = offset;
    mtd_part* part = mtd_alloc_partition(parent, &desc, -1, offset);
    if (IS_ERR(part))
        return int(PTR_ERR(part));
    {
        // Listed before it is registered, so that whatever runs during registration already sees
        // it as a partition. The lock is dropped before mtd_add_device().
        mutex_guard m(&mtd_partitions_lock);
        list_push_front(&part->list, &mtd_partitions);
    }
    int ret = mtd_add_device(&part->mtd);
    if (ret) {
        // The record is already on the list, so it has to come off under the lock before its
        // memory is freed.
        mutex_guard m(&mtd_partitions_lock);
        list_unlink(&part->list);
        free_partition(part);
        return ret;
    }
    mtd_try_split_partition(&part->mtd);
    add_offset_attr(part);
    return 0;
}

int mtd_del_partition(mtd_device* parent, int partno)
{
    mutex_guard m(&mtd_partitions_lock);
    for (mtd_part* p : list_entries(&mtd_partitions, &mtd_part::list))
        if (p->parent == parent && p->mtd.index == partno)
            return mtd_remove_partition_tree(p);
    return -EINVAL;
}

int mtd_remove_partitions(mtd_device* mtd)
{
    mutex_guard m(&mtd_partitions_lock);
    int ret = 0;
    list_head* pos = mtd_partitions.next;
    while (pos != &mtd_partitions) {
        mtd_part* child = container_of(pos, &mtd_part::list);
        pos = pos->next;
        if (child->parent != mtd)
            continue;
        // One failure does not stop the others: the walk goes on, and the last error is what the
        // caller gets. After a success it starts again from the head, because nested partitions
        // may have left the list as well.
        int err = mtd_remove_partition_tree(child);
        if (err)
            ret = err;
        else
            pos = mtd_partitions.next;
    }
    return ret;
}

int mtd_register_partitions(mtd_device* master, const mtd_partition* parts, int nr_parts)
{
    pr_notice("Creating %d MTD partitions on \"%s\":\n", nr_parts, master->name);
    u64 cur_offset = 0;
    for (int i = 0; i < nr_parts; i++) {
        mtd_part* part = mtd_alloc_partition(master, &parts[i], i, cur_offset);
        // A failure undoes everything: all partitions of this master are removed, including those
        // that were there before this call.
        if (IS_ERR(part)) {
            (void)mtd_remove_partitions(master);
            return int(PTR_ERR(part));
        }
        {
            mutex_guard m(&mtd_partitions_lock);
            list_push_front(&part->list, &mtd_partitions);
        }
        int ret = mtd_add_device(&part->mtd);
        if (ret) {
            {
                mutex_guard m(&mtd_partitions_lock);
                list_unlink(&part->list);
                free_partition(part);
            }
            (void)mtd_remove_partitions(master);
            return ret;
        }
        mtd_try_split_partition(&part->mtd);
        add_offset_attr(part);
        // Sub-partitions; the table stands whatever they find.
        (void)mtd_run_partition_parsers(&part->mtd, parts[i].types, nullptr);
        // Taken from the finished record and not from the table, whose offset and size may be
        // markers. It is what an entry with an "append" or "next block" offset starts from.
        cur_offset = part->offset + part->mtd.size;
    }
    return 0;
}

int __register_mtd_parser(partition_parser* parser, module* owner)
{
    parser->owner = owner;
    // Gives parsers without a cleanup the default one, which suits those whose array is a single
    // kmalloc() block.
    if (!parser->cleanup)
        parser->cleanup = default_parser_cleanup;
    // New parsers go to the front, so with equal names or types the latest one registered is met
    // first.
    list_push_front(&parser->list, &part_parsers);
    return 0;
}

void deregister_mtd_parser(partition_parser* parser) { list_unlink(&parser->list); }

int mtd_run_partition_parsers(mtd_device* master, const char* const* types, void* data)
{
    // Callers without a list get the default for the kind of device: a partition is only searched
    // through the device tree, a whole device by "cmdlinepart" first.
    if (!types)
        types = mtd_is_partition(master) ? default_part_types : default_master_types;
    parsed_partitions parsed = {};
    int err = 0;
    for (; *types; types++) {
        int ret;
        // This name is not looked up in the registry but runs the device-tree step, which picks
        // its own parsers and does not receive `data`.
        if (!strcmp(*types, "ofpart")) {
            ret = of_parse(master, &parsed);
        } else {
            partition_parser* parser = parser_get(*types);
            // The name is passed as an argument to "%s", so that a percent sign in it is not taken
            // as a format. A parser that is still missing afterwards is skipped without an error.
            if (!parser && !request_module("%s", *types))
                parser = parser_get(*types);
            if (!parser)
                continue;
            ret = do_parse(parser, master, &parsed, data);
            if (ret <= 0)
                module_put(parser->owner);
        }
        if (ret > 0) {
            err = mtd_register_partitions(master, parsed.parts, parsed.nr_parts);
            // The table can go as soon as registration is over, since each partition holds its own
            // copy of its name. This also returns the parser's module reference.
            release_parsed(&parsed);
            return err ? err : ret;
        }
        // Only the first error is kept, and it is returned only if no later parser finds
        // partitions. Zero therefore means that nothing was found and nothing failed.
        if (ret < 0 && !err)
            err = ret;
    }
    return err;
}

}  // namespace varnu

// The generic NAND device layer: set-up from the memory organisation, positions, the RAM
// table of block states (3 bits a block, straddling 32-bit words where it must), and the MTD
// erase and bad-block-budget behaviour in terms of positions.
#include <varnu/mtd/nand.h>

#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/math64.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// Translates between byte offsets and target, LUN, erase block and page positions, and remembers
// the state of each block in RAM. nanddev_init must run first, after the caller has filled in
// memorg, since the offset arithmetic divides by its fields. Erase and mark-bad requests consult
// the table before they reach the driver's ops, and the table learns lazily: the first
// nanddev_isbad on an unknown block asks the driver and stores the answer. With a null bbt_cache
// the driver is asked each time.
constexpr u32 BBT_ENTRY_BITS = 3;
constexpr u32 BBT_ENTRY_MASK = (1u << BBT_ENTRY_BITS) - 1;

}  // namespace

int nanddev_bbt_init(nand_device* nand)
{
    // Rounds up to whole words: 11 blocks need 33 bits and so 2 words. Zeroing gives each entry a
    // defined starting state of 0.
    u32 nwords = (nanddev_neraseblocks(nand) * BBT_ENTRY_BITS + 31) / 32;
    nand->bbt_cache = static_cast<u32*>(__kmalloc(nwords * sizeof(u32), GFP_KERNEL | __GFP_ZERO));
    return nand->bbt_cache ? 0 : -ENOMEM;
}

void nanddev_bbt_cleanup(nand_device* nand)
{
    kfree(nand->bbt_cache);
    nand->bbt_cache = nullptr;
}

int nanddev_bbt_get_block_status(const nand_device* nand, u32 entry)
{
    if (entry >= nanddev_neraseblocks(nand))
        return -ERANGE;
    u32 bit = entry * BBT_ENTRY_BITS;
    u32 word = bit / 32;
    u32 shift = bit % 32;
    u32 status = nand->bbt_cache[word] >> shift;
    // An entry can cross a word: entry 10 starts at bit 30, so its two low bits come from word 0
    // and its top bit from bit 0 of word 1, shifted up by 2.
    if (shift + BBT_ENTRY_BITS > 32)
        status |= nand->bbt_cache[word + 1] << (32 - shift);
    return int(status & BBT_ENTRY_MASK);
}

int nanddev_bbt_set_block_status(nand_device* nand, u32 entry, int status)
{
    if (entry >= nanddev_neraseblocks(nand))
        return -ERANGE;
    u32 value = u32(status) & BBT_ENTRY_MASK;
    u32 bit = entry * BBT_ENTRY_BITS;
    u32 word = bit / 32;
    u32 shift = bit % 32;
    nand->bbt_cache[word] = (nand->bbt_cache[word] & ~(BBT_ENTRY_MASK << shift)) | (value << shift);
    if (shift + BBT_ENTRY_BITS > 32) {
        // For entry 21, bit 63 gives shift 31: one bit went into word 1, so rest is 2, mask is 3
        // and value >> 1 goes into word 2.
        u32 rest = shift + BBT_ENTRY_BITS - 32;
        u32 mask = (1u << rest) - 1;
        nand->bbt_cache[word + 1] = (nand->bbt_cache[word + 1] & ~mask) | (value >> (32 - shift));
    }
    return 0;
}

int nanddev_bbt_update(nand_device*) { return 0; }

// Peels units off from the smallest up and returns the offset inside the page. With 2048-byte
// pages and 64 pages a block, 135732 gives page 2 of block 1 and returns 564. The target is
// whatever remains and is not range-checked, so the offset just past the device yields a position
// after the last one.
u32 nanddev_offs_to_pos(nand_device* nand, u64 offs, nand_pos* pos)
{
    u32 pageoffs;
    u64 idx = u64_div_rem32(offs, nand->memorg.pagesize, &pageoffs);
    u32 rem;
    idx = u64_div_rem32(idx, nand->memorg.pages_per_eraseblock, &rem);
    pos->page = rem;
    idx = u64_div_rem32(idx, nand->memorg.eraseblocks_per_lun, &rem);
    pos->eraseblock = rem;
    pos->plane = pos->eraseblock % nand->memorg.planes_per_lun;
    idx = u64_div_rem32(idx, nand->memorg.luns_per_target, &rem);
    pos->lun = rem;
    pos->target = u32(idx);
    return pageoffs;
}

u64 nanddev_pos_to_offs(nand_device* nand, const nand_pos* pos)
{
    const nand_memory_organization& m = nand->memorg;
    // The cast on the first factor makes the whole sum 64-bit, so devices over 4 GiB do not wrap.
    u64 npages = ((u64(pos->target) * m.luns_per_target + pos->lun) * m.eraseblocks_per_lun + pos->eraseblock) *
                     m.pages_per_eraseblock +
                 pos->page;
    return npages * m.pagesize;
}

// The target is not part of the row. With shifts 6 and 16, LUN 1, block 3, page 5 gives 0x100c5.
u32 nanddev_pos_to_row(nand_device* nand, const nand_pos* pos)
{
    return (pos->lun << nand->rowconv.lun_addr_shift) | (pos->eraseblock << nand->rowconv.eraseblock_addr_shift) |
           pos->page;
}

// The plane is left out because it follows from the erase block.
int nanddev_pos_cmp(const nand_pos* a, const nand_pos* b)
{
    if (a->target != b->target)
        return a->target < b->target ? -1 : 1;
    if (a->lun != b->lun)
        return a->lun < b->lun ? -1 : 1;
    if (a->eraseblock != b->eraseblock)
        return a->eraseblock < b->eraseblock ? -1 : 1;
    if (a->page != b->page)
        return a->page < b->page ? -1 : 1;
    return 0;
}

void nanddev_pos_next_lun(nand_device* nand, nand_pos* pos)
{
    if (pos->lun >= nand->memorg.luns_per_target - 1) {
        pos->target++;
        pos->lun = 0;
    } else {
        pos->lun++;
    }
    pos->page = 0;
    pos->plane = 0;
    pos->eraseblock = 0;
}

void nanddev_pos_next_eraseblock(nand_device* nand, nand_pos* pos)
{
    if (pos->eraseblock >= nand->memorg.eraseblocks_per_lun - 1) {
        pos->eraseblock = 0;
        if (pos->lun >= nand->memorg.luns_per_target - 1) {
            pos->target++;
            pos->lun = 0;
        } else {
            pos->lun++;
        }
    } else {
        pos->eraseblock++;
    }
    pos->page = 0;
    pos->plane = pos->eraseblock % nand->memorg.planes_per_lun;
}

u32 nanddev_bbt_pos_to_entry(nand_device* nand, const nand_pos* pos)
{
    return (pos->target * nand->memorg.luns_per_target + pos->lun) * nand->memorg.eraseblocks_per_lun +
           pos->eraseblock;
}

bool nanddev_isbad(nand_device* nand, const nand_pos* pos)
{
    if (!nand->bbt_cache)
        return nand->ops->isbad(nand, pos);
    u32 entry = nanddev_bbt_pos_to_entry(nand, pos);
    switch (nanddev_bbt_get_block_status(nand, entry)) {
    case NAND_BBT_BLOCK_STATUS_UNKNOWN:
        if (nand->ops->isbad(nand, pos)) {
            (void)nanddev_bbt_set_block_status(nand, entry, NAND_BBT_BLOCK_FACTORY_BAD);
            return true;
        }
        (void)nanddev_bbt_set_block_status(nand, entry, NAND_BBT_BLOCK_GOOD);
        return false;
    case NAND_BBT_BLOCK_WORN:
    case NAND_BBT_BLOCK_FACTORY_BAD:
        return true;
    default:
        return false;
    }
}

bool nanddev_isreserved(nand_device* nand, const nand_pos* pos)
{
    if (!nand->bbt_cache)
        return false;
    return nanddev_bbt_get_block_status(nand, nanddev_bbt_pos_to_entry(nand, pos)) == NAND_BBT_BLOCK_RESERVED;
}

int nanddev_erase(nand_device* nand, const nand_pos* pos)
{
    // Erasing a bad block could wipe its bad marker, so such blocks are refused before the driver
    // sees them.
    if (nanddev_isbad(nand, pos) || nanddev_isreserved(nand, pos)) {
        pr_warn("nand: attempt to erase a bad/reserved block @%llx\n",
                (unsigned long long)nanddev_pos_to_offs(nand, pos));
        return -EIO;
    }
    return nand->ops->erase(nand, pos);
}

int nanddev_markbad(nand_device* nand, const nand_pos* pos)
{
    // Returning early for a known bad block keeps bad_blocks from counting it twice.
    if (nanddev_isbad(nand, pos))
        return 0;
    int ret = nand->ops->markbad(nand, pos);
    if (ret)
        pr_warn("nand: failed to write BBM to block @%llx (err = %d)\n",
                (unsigned long long)nanddev_pos_to_offs(nand, pos), ret);
    if (!nand->bbt_cache) {
        if (!ret)
            nand->mtd.ecc_counts.bad_blocks++;
        return ret;
    }
    // With a table the block is bad from now on whether or not its marker could be written.
    int err = nanddev_bbt_set_block_status(nand, nanddev_bbt_pos_to_entry(nand, pos), NAND_BBT_BLOCK_WORN);
    if (err)
        return err;
    err = nanddev_bbt_update(nand);
    if (err)
        return err;
    nand->mtd.ecc_counts.bad_blocks++;
    return 0;
}

int nanddev_mtd_erase(mtd_device* mtd, erase_info* einfo)
{
    nand_device* nand = mtd_to_nanddev(mtd);
    // Both ends are inclusive: with 128 KiB blocks, address 0x20000 and length 0x40000 end at
    // 0x5ffff, so blocks 1 and 2 are erased. The first failure stops the loop and leaves later
    // blocks untouched.
    nand_pos pos, last;
    (void)nanddev_offs_to_pos(nand, einfo->addr, &pos);
    (void)nanddev_offs_to_pos(nand, einfo->addr + einfo->len - 1, &last);
    while (nanddev_pos_cmp(&pos, &last) <= 0) {
        int ret = nanddev_erase(nand, &pos);
        if (ret) {
            einfo->failed_at = nanddev_pos_to_offs(nand, &pos);
            return ret;
        }
        nanddev_pos_next_eraseblock(nand, &pos);
    }
    return 0;
}

int nanddev_mtd_max_bad_blocks(mtd_device* mtd, u64 offs, u64 len)
{
    nand_device* nand = mtd_to_nanddev(mtd);
    if (!nand->memorg.max_bad_eraseblocks_per_lun)
        return -ENOTSUPP;
    nand_pos pos, end;
    (void)nanddev_offs_to_pos(nand, offs, &pos);
    (void)nanddev_offs_to_pos(nand, offs + len, &end);
    int max_bb = 0;
    // Each LUN the range touches adds its full budget, because the step jumps to the start of the
    // next LUN. A range covering the last block of LUN 0 and the first of LUN 1 counts two
    // budgets.
    for (; nanddev_pos_cmp(&pos, &end) < 0; nanddev_pos_next_lun(nand, &pos))
        max_bb += int(nand->memorg.max_bad_eraseblocks_per_lun);
    return max_bb;
}

int nanddev_init(nand_device* nand, const nand_device_ops* ops, module* owner)
{
    if (!nand || !ops || !ops->erase || !ops->markbad || !ops->isbad)
        return -EINVAL;
    const nand_memory_organization& m = nand->memorg;
    if (!m.bits_per_cell || !m.pagesize || !m.pages_per_eraseblock || !m.eraseblocks_per_lun ||
        !m.planes_per_lun || !m.luns_per_target || !m.ntargets)
        return -EINVAL;
    mtd_device* mtd = &nand->mtd;
    // fls(n - 1) is the number of bits needed to number n items: 64 pages give 6, and 1024 blocks
    // then put the LUN at bit 16.
    nand->rowconv.eraseblock_addr_shift = u32(fls(m.pages_per_eraseblock - 1));
    nand->rowconv.lun_addr_shift = u32(fls(m.eraseblocks_per_lun - 1)) + nand->rowconv.eraseblock_addr_shift;
    nand->ops = ops;
    mtd->type = m.bits_per_cell == 1 ? MTD_NANDFLASH : MTD_MLCNANDFLASH;
    mtd->flags = MTD_WRITEABLE;
    mtd->erasesize = m.pagesize * m.pages_per_eraseblock;
    mtd->writesize = m.pagesize;
    mtd->write_buffer_size = m.pagesize;
    mtd->oobsize = m.oobsize;
    mtd->size = nanddev_size(nand);
    mtd->owner = owner;
    // Comes last, so a failed allocation leaves nothing to release.
    return nanddev_bbt_init(nand);
}

void nanddev_cleanup(nand_device* nand)
{
    if (nand->bbt_cache)
        nanddev_bbt_cleanup(nand);
}

}  // namespace varnu

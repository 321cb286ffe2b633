// The generic NAND device: memory organisation, ECC requirement, the conversion between byte
// offsets and positions, a RAM table of block states, and the three operations a NAND family
// supplies. The raw NAND core embeds it first in its chip record.
#pragma once

#include <varnu/mtd/mtd.h>
#include <varnu/types.h>

namespace varnu {

struct nand_memory_organization {
    u32 bits_per_cell;
    u32 pagesize;
    u32 oobsize;
    u32 pages_per_eraseblock;
    u32 eraseblocks_per_lun;
    u32 max_bad_eraseblocks_per_lun;
    u32 planes_per_lun;
    u32 luns_per_target;
    u32 ntargets;
};

struct nand_ecc_req {
    u32 strength;
    u32 step_size;
};

struct nand_row_converter {
    u32 lun_addr_shift;
    u32 eraseblock_addr_shift;
};

struct nand_pos {
    u32 target;
    u32 lun;
    u32 plane;
    u32 eraseblock;
    u32 page;
};

struct nand_device;

struct nand_device_ops {
    int (*erase)(nand_device* nand, const nand_pos* pos);
    int (*markbad)(nand_device* nand, const nand_pos* pos);
    bool (*isbad)(nand_device* nand, const nand_pos* pos);
};

// Block states of the RAM table.
enum nand_bbt_block_status : int {
    NAND_BBT_BLOCK_STATUS_UNKNOWN = 0,
    NAND_BBT_BLOCK_GOOD = 1,
    NAND_BBT_BLOCK_WORN = 2,
    NAND_BBT_BLOCK_RESERVED = 3,
    NAND_BBT_BLOCK_FACTORY_BAD = 4,
};

struct nand_device {
    mtd_device mtd;
    nand_memory_organization memorg;
    nand_ecc_req eccreq;
    nand_row_converter rowconv;
    u32* bbt_cache;  // 3 bits per block, null when not created
    const nand_device_ops* ops;

    nand_device() = default;
    NONCOPYABLE(nand_device);
};

inline nand_device* mtd_to_nanddev(mtd_device* mtd) { return container_of(mtd, &nand_device::mtd); }
inline mtd_device* nanddev_to_mtd(nand_device* nand) { return &nand->mtd; }

inline u32 nanddev_page_size(const nand_device* nand) { return nand->memorg.pagesize; }
inline u32 nanddev_per_page_oobsize(const nand_device* nand) { return nand->memorg.oobsize; }
inline u32 nanddev_pages_per_eraseblock(const nand_device* nand) { return nand->memorg.pages_per_eraseblock; }
inline u64 nanddev_eraseblock_size(const nand_device* nand)
{
    return u64(nand->memorg.pagesize) * nand->memorg.pages_per_eraseblock;
}
inline u32 nanddev_eraseblocks_per_lun(const nand_device* nand) { return nand->memorg.eraseblocks_per_lun; }
inline u32 nanddev_ntargets(const nand_device* nand) { return nand->memorg.ntargets; }
inline u32 nanddev_neraseblocks(const nand_device* nand)
{
    return nand->memorg.ntargets * nand->memorg.luns_per_target * nand->memorg.eraseblocks_per_lun;
}
inline u64 nanddev_target_size(const nand_device* nand)
{
    return u64(nand->memorg.luns_per_target) * nand->memorg.eraseblocks_per_lun *
           nand->memorg.pages_per_eraseblock * nand->memorg.pagesize;
}
inline u64 nanddev_size(const nand_device* nand) { return nanddev_target_size(nand) * nand->memorg.ntargets; }

[[nodiscard]] int nanddev_init(nand_device* nand, const nand_device_ops* ops, module* owner);
void nanddev_cleanup(nand_device* nand);
bool nanddev_isbad(nand_device* nand, const nand_pos* pos);
bool nanddev_isreserved(nand_device* nand, const nand_pos* pos);
[[nodiscard]] int nanddev_erase(nand_device* nand, const nand_pos* pos);
[[nodiscard]] int nanddev_markbad(nand_device* nand, const nand_pos* pos);
[[nodiscard]] int nanddev_mtd_erase(mtd_device* mtd, erase_info* einfo);
int nanddev_mtd_max_bad_blocks(mtd_device* mtd, u64 offs, u64 len);

// Positions: from a byte offset (the offset within the page returned), back to an offset, to
// a row address, compared, and stepped.
u32 nanddev_offs_to_pos(nand_device* nand, u64 offs, nand_pos* pos);
u64 nanddev_pos_to_offs(nand_device* nand, const nand_pos* pos);
u32 nanddev_pos_to_row(nand_device* nand, const nand_pos* pos);
int nanddev_pos_cmp(const nand_pos* a, const nand_pos* b);
void nanddev_pos_next_eraseblock(nand_device* nand, nand_pos* pos);
void nanddev_pos_next_lun(nand_device* nand, nand_pos* pos);
u32 nanddev_bbt_pos_to_entry(nand_device* nand, const nand_pos* pos);

[[nodiscard]] int nanddev_bbt_init(nand_device* nand);
void nanddev_bbt_cleanup(nand_device* nand);
int nanddev_bbt_get_block_status(const nand_device* nand, u32 entry);
[[nodiscard]] int nanddev_bbt_set_block_status(nand_device* nand, u32 entry, int status);
int nanddev_bbt_update(nand_device* nand);

}  // namespace varnu

// Firmware-image splitters: "riraze-fw" cuts a RI-Raze image in "firmware" into "kernel" and
// "rootfs", and "squashfs-split" gives the space after the squashfs image in "rootfs" to
// "rootfs_data". The split hook of the partition code runs them when such a partition is
// registered; what they find is added to the device next to the split partition.
//
// A read that reports corrected bit flips (-EUCLEAN) has valid data and is used as it is:
// a root image on NAND must not stop being found at its first corrected flip.
#include <varnu/mtd/partitions.h>

#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/math64.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

#include "../mtdcore.h"

namespace varnu {

namespace {

constexpr u32 SQUASHFS_MAGIC_BE = 0x68737173;  // "hsqs" on flash
constexpr u32 JFFS2_MAGIC_BE = 0x19852003;
constexpr u32 UBI_EC_MAGIC_BE = 0x55424923;    // "UBI#"
constexpr u32 SQUASHFS_MAGIC_LE = 0x73717368;

// The first 512 bytes of a RI-Raze "firmware" partition; only the version and the two sets of
// kernel and root file-system positions are read. The version is little-endian, the rest
// big-endian, whatever the processor.
struct riraze_fw_header {
    u32 version;             // 1, 2 or 3
    u8 unused0[0x70];
    u32 kernel_offset_v2;    // versions 2 and 3
    u32 kernel_length_v2;
    u32 rootfs_offset_v2;
    u32 kernel_offset_v1;    // version 1
    u32 kernel_length_v1;
    u32 rootfs_offset_v1;
    u8 unused1[0x174];
};
static_assert(offsetof(riraze_fw_header, kernel_offset_v2) == 0x74);
static_assert(offsetof(riraze_fw_header, kernel_offset_v1) == 0x80);
static_assert(sizeof(riraze_fw_header) == 0x200);

constexpr size_t RIRAZE_HEADER_SIZE = sizeof(riraze_fw_header);
constexpr u32 RIRAZE_KERNEL_OFFSET = 0x200;
constexpr u64 RIRAZE_ROOTFS_SEARCH_FROM = 0x80000;

// Successful reads, corrected ones included.
bool read_ok(int err) { return err == 0 || err == -EUCLEAN; }

// The offset of the next erase block above `offset`.
u64 next_block(const mtd_device* mtd, u64 offset)
{
    return (div_u64(offset, mtd->erasesize) + 1) * mtd->erasesize;
}

int squashfs_split_parse(mtd_device* mtd, const mtd_partition** pparts, void*)
{
    u64 squashfs_len;
    int err = mtd_get_squashfs_len(mtd, 0, &squashfs_len);
    if (err)
        return err;
    mtd_device* parent = mtd_get_master(mtd);
    u32 base = u32(mtdpart_get_offset(mtd));
    u64 start = u64(base) + squashfs_len;
    u32 rem;
    (void)u64_div_rem32(start, parent->erasesize, &rem);
    if (rem)
        start += parent->erasesize - rem;
    u64 end = u64(base) + mtd->size;
    // An image that fills "rootfs" to its last block leaves no "rootfs_data": a size of 0
    // would read as "to the parent's end" and cover every later partition.
    if (start >= end)
        return 0;
    u64 size = end - start;
    (void)u64_div_rem32(size, mtd->erasesize, &rem);
    size -= rem;
    if (!size)
        return 0;
    auto* part = static_cast<mtd_partition*>(kzalloc(sizeof(mtd_partition), GFP_KERNEL));
    if (!part) {
        pr_alert("mtdsplit_squashfs: unable to allocate memory for \"%s\" partition\n", "rootfs_data");
        return -ENOMEM;
    }
    part->name = "rootfs_data";
    part->offset = start - base;
    part->size = size;
    *pparts = part;
    return 1;
}

int riraze_fw_parse(mtd_device* mtd, const mtd_partition** pparts, void*)
{
    auto* hdr = static_cast<riraze_fw_header*>(kmalloc(RIRAZE_HEADER_SIZE, GFP_KERNEL));
    if (!hdr)
        return -ENOMEM;
    size_t retlen;
    int err = mtd_read(mtd, 0, RIRAZE_HEADER_SIZE, &retlen, reinterpret_cast<u8*>(hdr));
    if (!read_ok(err)) {
        kfree(hdr);
        return err;
    }
    if (retlen != RIRAZE_HEADER_SIZE) {
        kfree(hdr);
        return -EIO;
    }
    u32 version = le32_to_cpu(hdr->version);
    u32 kernel_ofs, kernel_len, rootfs_ofs;
    if (version == 1) {
        kernel_ofs = be32_to_cpu(hdr->kernel_offset_v1);
        kernel_len = be32_to_cpu(hdr->kernel_length_v1);
        rootfs_ofs = be32_to_cpu(hdr->rootfs_offset_v1);
    } else if (version == 2 || version == 3) {
        kernel_ofs = be32_to_cpu(hdr->kernel_offset_v2);
        kernel_len = be32_to_cpu(hdr->kernel_length_v2);
        rootfs_ofs = be32_to_cpu(hdr->rootfs_offset_v2);
    } else {
        kfree(hdr);
        return -EINVAL;
    }
    kfree(hdr);
    if (kernel_ofs != RIRAZE_KERNEL_OFFSET)
        return -EINVAL;
    u64 kernel_size = u64(RIRAZE_HEADER_SIZE) + kernel_len;
    if (mtd->size < (u64(1) << 32) && mtd->size < kernel_size)
        return -EINVAL;
    u64 rootfs_offset = rootfs_ofs;
    if (mtd_check_rootfs_magic(mtd, rootfs_offset, nullptr)) {
        err = mtd_find_rootfs_from(mtd, RIRAZE_ROOTFS_SEARCH_FROM, u32(mtd->size), &rootfs_offset, nullptr);
        if (err)
            return err;
    }
    auto* parts = static_cast<mtd_partition*>(kzalloc(2 * sizeof(mtd_partition), GFP_KERNEL));
    if (!parts)
        return -ENOMEM;
    parts[0].name = "kernel";
    parts[0].offset = 0;
    parts[0].size = kernel_size;
    parts[1].name = "rootfs";
    parts[1].offset = rootfs_offset;
    parts[1].size = mtd->size - rootfs_offset;
    *pparts = parts;
    return 2;
}

OF_MATCH_TABLE(riraze_fw_of_match, {{.compatible = "riraze,firmware"}, {}});

partition_parser squashfs_split_parser = {
    .name = "squashfs-split",
    .parse_fn = squashfs_split_parse,
    .type = MTD_PARSER_TYPE_ROOTFS,
};

partition_parser riraze_fw_parser = {
    .name = "riraze-fw",
    .of_match_table = riraze_fw_of_match,
    .parse_fn = riraze_fw_parse,
    .type = MTD_PARSER_TYPE_FIRMWARE,
};

int mtdsplit_init()
{
    mtdsplit_parsers_init();
    return 0;
}
subsys_initcall(mtdsplit_init);

}  // namespace

void mtdsplit_parsers_init()
{
    (void)register_mtd_parser(&squashfs_split_parser);
    (void)register_mtd_parser(&riraze_fw_parser);
}

int mtd_check_rootfs_magic(mtd_device* mtd, u64 offset, int* type)
{
    u8 word[4];
    size_t retlen;
    int err = mtd_read(mtd, offset, sizeof(word), &retlen, word);
    if (!read_ok(err))
        return err;
    if (retlen != sizeof(word))
        return -EIO;
    int kind;
    switch (get_unaligned_be32(word)) {
    case SQUASHFS_MAGIC_BE:
        kind = MTDSPLIT_PART_TYPE_SQUASHFS;
        break;
    case JFFS2_MAGIC_BE:
        kind = MTDSPLIT_PART_TYPE_JFFS2;
        break;
    case UBI_EC_MAGIC_BE:
        kind = MTDSPLIT_PART_TYPE_UBI;
        break;
    default:
        return -EINVAL;
    }
    if (type)
        *type = kind;
    return 0;
}

int mtd_find_rootfs_from(mtd_device* mtd, u64 from, u64 limit, u64* ret_offset, int* type)
{
    for (u64 offset = from; offset < limit; offset = next_block(mtd, offset)) {
        if (!mtd_check_rootfs_magic(mtd, offset, type)) {
            *ret_offset = offset;
            return 0;
        }
    }
    return -ENODEV;
}

int mtd_get_squashfs_len(mtd_device* mtd, u64 offset, u64* squashfs_len)
{
    u8 sb[48];
    size_t retlen;
    int err = mtd_read(mtd, offset, sizeof(sb), &retlen, sb);
    if (!read_ok(err) || retlen != sizeof(sb)) {
        pr_alert("mtdsplit: error occured while reading from \"%s\"\n", mtd->name);
        return -EIO;
    }
    if (get_unaligned_le32(sb) != SQUASHFS_MAGIC_LE) {
        pr_alert("mtdsplit: no squashfs found in \"%s\"\n", mtd->name);
        return -EINVAL;
    }
    u32 len = get_unaligned_le32(sb + 0x28);
    if (!len) {
        pr_alert("mtdsplit: squashfs is empty in \"%s\"\n", mtd->name);
        return -ENODEV;
    }
    if (mtd->size < (u64(1) << 32) && mtd->size < u64(u32(u32(offset) + len))) {
        pr_alert("mtdsplit: squashfs has invalid size in \"%s\"\n", mtd->name);
        return -EINVAL;
    }
    *squashfs_len = len;
    return 0;
}

}  // namespace varnu

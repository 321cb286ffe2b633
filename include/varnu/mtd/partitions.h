// MTD partitions: the descriptor that parsers and drivers produce, the parser registry, run-time
// partitions and the root-file-system helpers of the firmware splitters.
#pragma once

#include <varnu/list.h>
#include <varnu/mtd/mtd.h>
#include <varnu/types.h>

namespace varnu {

struct of_device_id;

// Special descriptor offsets.
constexpr u64 MTDPART_OFS_RETAIN = u64(-3);  // the rest of the parent except `size`
constexpr u64 MTDPART_OFS_NXTBLK = u64(-2);  // after the previous one, on the next block
constexpr u64 MTDPART_OFS_APPEND = u64(-1);  // right after the previous one
constexpr u64 MTDPART_SIZ_FULL = 0;          // up to the parent's end

// A partition descriptor (arrays of them; the caller owns them).
struct mtd_partition {
    const char* name;
    const char* const* types;  // parsers for sub-partitions, null-terminated; null for none
    u64 size;
    u64 offset;
    u32 mask_flags;  // flags removed from the parent's (MTD_WRITEABLE: read-only)
    device_node* of_node;
};

// Parser kinds.
enum mtd_parser_type : u32 {
    MTD_PARSER_TYPE_DEVICE = 0,
    MTD_PARSER_TYPE_ROOTFS = 1,    // run on a partition named "rootfs"
    MTD_PARSER_TYPE_FIRMWARE = 2,  // run on a partition named "firmware" without a compatible
};

struct partition_parser {
    list_head list;
    module* owner;
    const char* name;
    const of_device_id* of_match_table;
    // The number of partitions (> 0) with a freshly allocated array, 0 for none, or an error.
    int (*parse_fn)(mtd_device* mtd, const mtd_partition** pparts, void* data);
    void (*cleanup)(const mtd_partition* pparts, int nr_parts);
    u32 type;
};

// The result of one parser run.
struct parsed_partitions {
    const mtd_partition* parts;
    int nr_parts;
    const partition_parser* parser;
};

int __register_mtd_parser(partition_parser* parser, module* owner);
inline int register_mtd_parser(partition_parser* parser) { return __register_mtd_parser(parser, nullptr); }
void deregister_mtd_parser(partition_parser* parser);

[[nodiscard]] int mtd_run_partition_parsers(mtd_device* master, const char* const* types, void* data);
[[nodiscard]] int mtd_register_partitions(mtd_device* master, const mtd_partition* parts, int nr_parts);
int mtd_remove_partitions(mtd_device* mtd);
// Runs the parsers of one type on a partition and adds what they find to its parent: the
// count, or the last parser's result.
int mtd_run_parsers_of_type(mtd_device* mtd, u32 type);

[[nodiscard]] int mtd_add_partition(mtd_device* parent, const char* name, u64 offset, u64 length);
[[nodiscard]] int mtd_del_partition(mtd_device* parent, int partno);
int mtd_is_partition(const mtd_device* mtd);
mtd_device* mtd_get_master(mtd_device* mtd);
u64 mtdpart_get_offset(const mtd_device* mtd);
u64 mtd_get_device_size(const mtd_device* mtd);

// Root file-system kinds, by an image's first big-endian word.
enum mtdsplit_part_type : int {
    MTDSPLIT_PART_TYPE_UNK = 0,
    MTDSPLIT_PART_TYPE_SQUASHFS = 1,
    MTDSPLIT_PART_TYPE_JFFS2 = 2,
    MTDSPLIT_PART_TYPE_UBI = 3,
};

[[nodiscard]] int mtd_check_rootfs_magic(mtd_device* mtd, u64 offset, int* type);
[[nodiscard]] int mtd_find_rootfs_from(mtd_device* mtd, u64 from, u64 limit, u64* ret_offset, int* type);
[[nodiscard]] int mtd_get_squashfs_len(mtd_device* mtd, u64 offset, u64* squashfs_len);

}  // namespace varnu

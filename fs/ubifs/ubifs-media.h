// The records UBIFS writes on flash. Every multi-byte field is little-endian whatever the
// processor; fields are kept as raw u16/u32/u64 in flash order and converted at each use with
// le*_to_cpu / cpu_to_le*. Nodes start at multiples of 8 inside a LEB; the bytes between a
// node's end and the next multiple of 8 are 0xCE.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Fixes the on-flash format: the limits and flags, the numbering of node and key types, and the
// byte layout of each node. Nodes start with the common header, whose type and length tell a
// reader how to take the rest. Leaf nodes put their key right after it, and index nodes hold
// branches that lead to other nodes by LEB, offset and length. The assertions at the end stop the
// build if a layout changes size.
constexpr u32 UBIFS_NODE_MAGIC = 0x06101831;
// Starting from all ones makes the CRC sensitive to leading zero bytes, which a start of zero
// would miss.
constexpr u32 UBIFS_CRC32_INIT = 0xFFFFFFFFU;
constexpr u8 UBIFS_PADDING_BYTE = 0xCE;

// Format versions: the one written, the oldest one mounted, and our read-only
// compatibility version.
constexpr int UBIFS_FORMAT_VERSION = 5;
constexpr int UBIFS_MIN_FORMAT_VERSION = 3;
constexpr int UBIFS_RO_COMPAT_VERSION = 0;

constexpr int UBIFS_MIN_LEB_SZ = 15360;
// Equals the sum of the smallest areas: 1 superblock, 2 master, 2 log, 2 LPT, 1 orphan and 9 main
// LEBs.
constexpr int UBIFS_MIN_LEB_CNT = 17;
constexpr int UBIFS_MIN_LOG_LEBS = 2;
constexpr int UBIFS_MIN_LPT_LEBS = 2;
constexpr int UBIFS_MIN_ORPH_LEBS = 1;
constexpr int UBIFS_MIN_MAIN_LEBS = 9;
constexpr int UBIFS_MIN_BUD_LEBS = 3;
constexpr int UBIFS_MIN_FANOUT = 3;
constexpr int UBIFS_DEFAULT_FANOUT = 8;
constexpr int UBIFS_DEFAULT_LSAVE_CNT = 256;
constexpr int UBIFS_MIN_JHEAD_CNT = 1;
constexpr int UBIFS_NONDATA_JHEADS_CNT = 2;
// In nanoseconds, so the coarsest timestamp step is one second.
constexpr u32 UBIFS_MAX_TIME_GRAN = 1000000000;

// Fixed LEB numbers of the volume layout.
constexpr int UBIFS_SB_LNUM = 0;
constexpr int UBIFS_MST_LNUM = 1;
// Follows from the areas before it: LEB 0 is the superblock and LEBs 1 and 2 hold the master node.
constexpr int UBIFS_LOG_LNUM = 3;
constexpr int UBIFS_SB_LEBS = 1;
constexpr int UBIFS_MST_LEBS = 2;

constexpr unsigned UBIFS_ROOT_INO = 1;
constexpr unsigned UBIFS_FIRST_INO = 64;
constexpr int UBIFS_MAX_NLEN = 255;
constexpr int UBIFS_MAX_INO_DATA = 4096;
constexpr int UBIFS_BLOCK_SIZE = 4096;
// Must stay the base-2 logarithm of UBIFS_BLOCK_SIZE: byte 10000 lies in block 10000 >> 12 = 2.
constexpr int UBIFS_BLOCK_SHIFT = 12;
constexpr int UBIFS_SK_LEN = 8;       // the simple key format's bytes
constexpr int UBIFS_MAX_KEY_LEN = 16;  // the key area of a leaf node
constexpr int UBIFS_MAX_HMAC_LEN = 64;

// The block number shares a 32-bit word with the key type, which gets the other 3 bits. 2^29
// blocks of 4096 bytes limit a file to 2 TiB.
constexpr u32 UBIFS_S_KEY_BLOCK_BITS = 29;
constexpr u32 UBIFS_S_KEY_BLOCK_MASK = 0x1FFFFFFF;
// Name hashes take the place of the block number, so they are cut to 29 bits and different names
// can collide.
constexpr u32 UBIFS_S_KEY_HASH_BITS = UBIFS_S_KEY_BLOCK_BITS;
constexpr u32 UBIFS_S_KEY_HASH_MASK = UBIFS_S_KEY_BLOCK_MASK;

// Sequence numbers: a warning from here on, and the end of the file system's life.
constexpr u64 SQNUM_WARN_WATERMARK = 0xFFFFFFFF00000000ULL;
constexpr u64 SQNUM_WATERMARK = 0xFFFFFFFFFF000000ULL;

// These values are stored in node_type, so existing ones must keep their numbers. The first four
// also have to match the key types below, because the tree code passes a key type where a node
// type is expected.
enum {
    UBIFS_INO_NODE,
    UBIFS_DATA_NODE,
    UBIFS_DENT_NODE,
    UBIFS_XENT_NODE,
    UBIFS_TRUN_NODE,
    UBIFS_PAD_NODE,
    UBIFS_SB_NODE,
    UBIFS_MST_NODE,
    UBIFS_REF_NODE,
    UBIFS_IDX_NODE,
    UBIFS_CS_NODE,
    UBIFS_ORPH_NODE,
    UBIFS_AUTH_NODE,
    UBIFS_SIG_NODE,
    UBIFS_NODE_TYPES_CNT,
};

// A group is a run of nodes marked as in the group, closed by one marked as last, which lets
// recovery tell a complete group from a cut one.
enum { UBIFS_NO_NODE_GROUP, UBIFS_IN_NODE_GROUP, UBIFS_LAST_OF_NODE_GROUP };

// The invalid key shares value 4 with the truncation key, since neither may appear in the index;
// the count is therefore 5.
enum { UBIFS_INO_KEY, UBIFS_DATA_KEY, UBIFS_DENT_KEY, UBIFS_XENT_KEY, UBIFS_TRUN_KEY, UBIFS_INVALID_KEY = UBIFS_TRUN_KEY, UBIFS_KEY_TYPES_CNT };

enum { UBIFS_KEY_HASH_R5, UBIFS_KEY_HASH_TEST };
enum { UBIFS_SIMPLE_KEY_FMT };

enum { UBIFS_COMPR_NONE, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD, UBIFS_COMPR_TYPES_CNT };

// Superblock flags.
constexpr u32 UBIFS_FLG_BIGLPT = 0x02;
constexpr u32 UBIFS_FLG_SPACE_FIXUP = 0x04;
constexpr u32 UBIFS_FLG_DOUBLE_HASH = 0x08;
constexpr u32 UBIFS_FLG_ENCRYPTION = 0x10;
constexpr u32 UBIFS_FLG_AUTHENTICATION = 0x20;
// Combines to 0x3E; a new flag has to be added here as well to count as known.
constexpr u32 UBIFS_FLG_MASK = UBIFS_FLG_BIGLPT | UBIFS_FLG_SPACE_FIXUP | UBIFS_FLG_DOUBLE_HASH |
                               UBIFS_FLG_ENCRYPTION | UBIFS_FLG_AUTHENTICATION;

// Master node flags.
constexpr u32 UBIFS_MST_DIRTY = 0x01;
constexpr u32 UBIFS_MST_NO_ORPHS = 0x02;
constexpr u32 UBIFS_MST_RCVRY = 0x04;

// Inode types of directory entries.
enum { UBIFS_ITYPE_REG, UBIFS_ITYPE_DIR, UBIFS_ITYPE_LNK, UBIFS_ITYPE_BLK, UBIFS_ITYPE_CHR, UBIFS_ITYPE_FIFO, UBIFS_ITYPE_SOCK, UBIFS_ITYPES_CNT };

// The top bit of an orphan node's cmt_no, so it has to be masked off before the commit number is
// compared.
constexpr u64 UBIFS_ORPH_LAST_NODE = 1ULL << 63;

// The CRC covers everything after the crc field, from sqnum to the end of the node, so it must be
// computed last. A higher sqnum marks the newer of two nodes.
struct [[gnu::packed]] ubifs_ch {
    u32 magic;
    u32 crc;
    u64 sqnum;
    u32 len;
    u8 node_type;
    u8 group_type;
    u8 padding[2];
};

struct [[gnu::packed]] ubifs_ino_node {
    ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    u64 creat_sqnum;
    u64 size;
    u64 atime_sec;
    u64 ctime_sec;
    u64 mtime_sec;
    u32 atime_nsec;
    u32 ctime_nsec;
    u32 mtime_nsec;
    u32 nlink;
    u32 uid;
    u32 gid;
    u32 mode;
    u32 flags;
    u32 data_len;
    u32 xattr_cnt;
    u32 xattr_size;
    u8 padding1[4];
    u32 xattr_names;
    u16 compr_type;
    u8 padding2[26];
    // Inline contents of data_len bytes, such as a symlink target or an extended attribute's
    // value.
    u8 data[];
};

struct [[gnu::packed]] ubifs_data_node {
    ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    // The uncompressed size. The stored size comes from the header: a ch.len of 1048 means 1048 -
    // 48 = 1000 bytes in data.
    u32 size;
    u16 compr_type;
    u16 compr_size;
    u8 data[];
};

// Serves both directory entries and extended attribute entries, so a change here alters both.
struct [[gnu::packed]] ubifs_dent_node {
    ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    u64 inum;
    u8 padding1;
    u8 type;
    u16 nlen;
    u32 name_cookie;
    // Ends with a zero byte that nlen does not count: the name "abc" has nlen 3 and a node length
    // of 56 + 3 + 1 = 60.
    u8 name[];
};

// Has no key area, unlike the leaf nodes; the inode number comes straight after the header.
struct [[gnu::packed]] ubifs_trun_node {
    ubifs_ch ch;
    u32 inum;
    u8 padding[12];
    u64 old_size;
    u64 new_size;
};

struct [[gnu::packed]] ubifs_pad_node {
    ubifs_ch ch;
    // Counts the bytes after this node, not the node itself: filling 64 bytes takes a pad_len of
    // 64 - 28 = 36.
    u32 pad_len;
};

struct [[gnu::packed]] ubifs_sb_node {
    ubifs_ch ch;
    u8 padding[2];
    u8 key_hash;
    u8 key_fmt;
    u32 flags;
    u32 min_io_size;
    u32 leb_size;
    u32 leb_cnt;
    u32 max_leb_cnt;
    u64 max_bud_bytes;
    u32 log_lebs;
    u32 lpt_lebs;
    u32 orph_lebs;
    u32 jhead_cnt;
    u32 fanout;
    u32 lsave_cnt;
    u32 fmt_version;
    u16 default_compr;
    u8 padding1[2];
    u32 rp_uid;
    u32 rp_gid;
    u64 rp_size;
    u32 time_gran;
    u8 uuid[16];
    u32 ro_compat_fmt;
    u8 hmac[UBIFS_MAX_HMAC_LEN];
    u8 hmac_wkm[UBIFS_MAX_HMAC_LEN];
    u16 hash_algorithm;
    // Fills the node up to 4096 bytes. A new field must be taken out of this space, or the size
    // assertion below fails.
    u8 padding2[3838];
};

struct [[gnu::packed]] ubifs_mst_node {
    ubifs_ch ch;
    u64 highest_inum;
    u64 cmt_no;
    u32 flags;
    u32 log_lnum;
    u32 root_lnum;
    u32 root_offs;
    u32 root_len;
    u32 gc_lnum;
    u32 ihead_lnum;
    u32 ihead_offs;
    u64 index_size;
    u64 total_free;
    u64 total_dirty;
    u64 total_used;
    u64 total_dead;
    u64 total_dark;
    u32 lpt_lnum;
    u32 lpt_offs;
    u32 nhead_lnum;
    u32 nhead_offs;
    u32 ltab_lnum;
    u32 ltab_offs;
    u32 lsave_lnum;
    u32 lsave_offs;
    u32 lscan_lnum;
    u32 empty_lebs;
    u32 idx_lebs;
    u32 leb_cnt;
    u8 hash_root_idx[64];
    u8 hash_lpt[64];
    u8 hmac[UBIFS_MAX_HMAC_LEN];
    u8 padding[152];
};

struct [[gnu::packed]] ubifs_ref_node {
    ubifs_ch ch;
    u32 lnum;
    u32 offs;
    u32 jhead;
    u8 padding[28];
};

struct [[gnu::packed]] ubifs_auth_node {
    ubifs_ch ch;
    u8 hmac[];
};

struct [[gnu::packed]] ubifs_sig_node {
    ubifs_ch ch;
    u32 type;
    u32 len;
    u8 padding[32];
    u8 sig[];
};

// The key's length is set by the volume, so branches cannot be indexed as a plain array of this
// struct. With 8-byte keys and no hash each takes 12 + 8 = 20 bytes, and an index node of 8
// children 28 + 8 * 20 = 188.
struct [[gnu::packed]] ubifs_branch {
    u32 lnum;
    u32 offs;
    u32 len;
    u8 key[];
};

struct [[gnu::packed]] ubifs_idx_node {
    ubifs_ch ch;
    u16 child_cnt;
    u16 level;
    u8 branches[];
};

struct [[gnu::packed]] ubifs_cs_node {
    ubifs_ch ch;
    u64 cmt_no;
};

struct [[gnu::packed]] ubifs_orph_node {
    ubifs_ch ch;
    u64 cmt_no;
    // The count is not stored but follows from the length: a ch.len of 56 holds (56 - 32) / 8 = 3
    // inode numbers.
    u64 inos[];
};

// sizeof leaves out the trailing flexible arrays, so for nodes that have one these are the sizes
// of the fixed part. They are int so that comparing them with int lengths stays signed.
constexpr int UBIFS_CH_SZ = sizeof(ubifs_ch);
constexpr int UBIFS_INO_NODE_SZ = sizeof(ubifs_ino_node);
constexpr int UBIFS_DATA_NODE_SZ = sizeof(ubifs_data_node);
constexpr int UBIFS_DENT_NODE_SZ = sizeof(ubifs_dent_node);
constexpr int UBIFS_XENT_NODE_SZ = UBIFS_DENT_NODE_SZ;
constexpr int UBIFS_TRUN_NODE_SZ = sizeof(ubifs_trun_node);
constexpr int UBIFS_PAD_NODE_SZ = sizeof(ubifs_pad_node);
constexpr int UBIFS_SB_NODE_SZ = sizeof(ubifs_sb_node);
constexpr int UBIFS_MST_NODE_SZ = sizeof(ubifs_mst_node);
constexpr int UBIFS_REF_NODE_SZ = sizeof(ubifs_ref_node);
constexpr int UBIFS_IDX_NODE_SZ = sizeof(ubifs_idx_node);
constexpr int UBIFS_CS_NODE_SZ = sizeof(ubifs_cs_node);
constexpr int UBIFS_ORPH_NODE_SZ = sizeof(ubifs_orph_node);
constexpr int UBIFS_AUTH_NODE_SZ = sizeof(ubifs_auth_node);
constexpr int UBIFS_SIG_NODE_SZ = sizeof(ubifs_sig_node);
constexpr int UBIFS_BRANCH_SZ = sizeof(ubifs_branch);

constexpr int UBIFS_MAX_DATA_NODE_SZ = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE;
constexpr int UBIFS_MAX_INO_NODE_SZ = UBIFS_INO_NODE_SZ + UBIFS_MAX_INO_DATA;
// The extra byte is the name's terminating zero, giving 56 + 255 + 1 = 312.
constexpr int UBIFS_MAX_DENT_NODE_SZ = UBIFS_DENT_NODE_SZ + UBIFS_MAX_NLEN + 1;
constexpr int UBIFS_MAX_XENT_NODE_SZ = UBIFS_MAX_DENT_NODE_SZ;
constexpr int UBIFS_MAX_AUTH_NODE_SZ = UBIFS_AUTH_NODE_SZ + UBIFS_MAX_HMAC_LEN;
// The inode node is the largest of these at 160 + 4096 = 4256 bytes, ahead of the data node's
// 4144.
constexpr int UBIFS_MAX_NODE_SZ = UBIFS_MAX_INO_NODE_SZ;
// The smallest node a journal write leaves room for: a data node of 8 bytes.
constexpr int UBIFS_MIN_WRITE_SZ = UBIFS_DATA_NODE_SZ + 8;

static_assert(UBIFS_CH_SZ == 24);
static_assert(UBIFS_INO_NODE_SZ == 160);
static_assert(UBIFS_DATA_NODE_SZ == 48);
static_assert(UBIFS_DENT_NODE_SZ == 56);
static_assert(UBIFS_TRUN_NODE_SZ == 56);
static_assert(UBIFS_PAD_NODE_SZ == 28);
static_assert(UBIFS_SB_NODE_SZ == 4096);
static_assert(UBIFS_MST_NODE_SZ == 512);
static_assert(UBIFS_REF_NODE_SZ == 64);
static_assert(UBIFS_IDX_NODE_SZ == 28);
static_assert(UBIFS_CS_NODE_SZ == 32);
static_assert(UBIFS_ORPH_NODE_SZ == 32);
static_assert(UBIFS_AUTH_NODE_SZ == 24);
static_assert(UBIFS_SIG_NODE_SZ == 64);
static_assert(UBIFS_BRANCH_SZ == 12);
static_assert(UBIFS_MAX_NODE_SZ == 4256);
static_assert(UBIFS_MIN_WRITE_SZ == 56);
// Offsets are pinned too, because moving a field inside a struct can leave its total size
// unchanged.
static_assert(__builtin_offsetof(ubifs_sb_node, hash_algorithm) == 256);
static_assert(__builtin_offsetof(ubifs_sb_node, uuid) == 108);
static_assert(__builtin_offsetof(ubifs_mst_node, leb_cnt) == 164);
static_assert(__builtin_offsetof(ubifs_mst_node, hmac) == 296);
static_assert(__builtin_offsetof(ubifs_ino_node, compr_type) == 132);
static_assert(__builtin_offsetof(ubifs_dent_node, name_cookie) == 52);

}  // namespace varnu

// The records UBI keeps on flash: the erase-counter header at the start of every PEB, the
// volume-identifier header at the device's VID header offset, and the volume-table record the
// layout volume holds. Every multi-byte field is big-endian; the fields are kept as raw u32/u64
// in flash order and converted at each use with be32_to_cpu / cpu_to_be32.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr u32 UBI_EC_HDR_MAGIC = 0x55424923;   // "UBI#"
constexpr u32 UBI_VID_HDR_MAGIC = 0x55424921;  // "UBI!"
constexpr int UBI_VERSION = 1;
constexpr u32 UBI_MAX_ERASECOUNTER = 0x7FFFFFFF;
constexpr u32 UBI_CRC32_INIT = 0xFFFFFFFFU;

// Volume types on flash.
constexpr u8 UBI_VID_DYNAMIC = 1;
constexpr u8 UBI_VID_STATIC = 2;

// Compatibility of internal volumes (the compat byte of their VID headers).
constexpr u8 UBI_COMPAT_DELETE = 1;
constexpr u8 UBI_COMPAT_RO = 2;
constexpr u8 UBI_COMPAT_PRESERVE = 4;
constexpr u8 UBI_COMPAT_REJECT = 5;

// Internal volume ids: the first one is the layout volume that holds the volume table; the
// next two are the ids an on-flash map of the device would use (never written here).
constexpr int UBI_INTERNAL_VOL_START = 0x7FFFEFFF;
constexpr int UBI_LAYOUT_VOLUME_ID = UBI_INTERNAL_VOL_START;
constexpr int UBI_LAYOUT_VOLUME_TYPE = 3;  // in-memory dynamic
constexpr int UBI_LAYOUT_VOLUME_ALIGN = 1;
constexpr int UBI_LAYOUT_VOLUME_EBS = 2;
constexpr const char* UBI_LAYOUT_VOLUME_NAME = "layout volume";
constexpr u8 UBI_LAYOUT_VOLUME_COMPAT = UBI_COMPAT_REJECT;
constexpr int UBI_FM_SB_VOLUME_ID = UBI_INTERNAL_VOL_START + 1;
constexpr int UBI_FM_DATA_VOLUME_ID = UBI_INTERNAL_VOL_START + 2;
constexpr int UBI_INT_VOL_COUNT = 1;

constexpr int UBI_EC_HDR_SIZE = 64;
constexpr int UBI_VID_HDR_SIZE = 64;
constexpr int UBI_EC_HDR_SIZE_CRC = UBI_EC_HDR_SIZE - 4;
constexpr int UBI_VID_HDR_SIZE_CRC = UBI_VID_HDR_SIZE - 4;

// Erase-counter header, offset 0 of every PEB UBI has erased or uses.
struct ubi_ec_hdr {
    u32 magic;
    u8 version;
    u8 padding1[3];  // zero when written; "EOF" here marks the end of an image
    u64 ec;
    u32 vid_hdr_offset;
    u32 data_offset;
    u32 image_seq;
    u8 padding2[32];
    u32 hdr_crc;
};
static_assert(sizeof(ubi_ec_hdr) == UBI_EC_HDR_SIZE);
static_assert(__builtin_offsetof(ubi_ec_hdr, ec) == 8);
static_assert(__builtin_offsetof(ubi_ec_hdr, image_seq) == 24);
static_assert(__builtin_offsetof(ubi_ec_hdr, hdr_crc) == 60);

// Volume-identifier header, at the VID header offset of every PEB that holds a LEB.
struct ubi_vid_hdr {
    u32 magic;
    u8 version;
    u8 vol_type;
    u8 copy_flag;  // 1: written by a wear-levelling copy; data_size and data_crc are valid
    u8 compat;
    u32 vol_id;
    u32 lnum;
    u8 padding1[4];
    u32 data_size;
    u32 used_ebs;
    u32 data_pad;
    u32 data_crc;
    u8 padding2[4];
    u64 sqnum;
    u8 padding3[12];
    u32 hdr_crc;
};
static_assert(sizeof(ubi_vid_hdr) == UBI_VID_HDR_SIZE);
static_assert(__builtin_offsetof(ubi_vid_hdr, vol_id) == 8);
static_assert(__builtin_offsetof(ubi_vid_hdr, data_size) == 20);
static_assert(__builtin_offsetof(ubi_vid_hdr, data_crc) == 32);
static_assert(__builtin_offsetof(ubi_vid_hdr, sqnum) == 40);
static_assert(__builtin_offsetof(ubi_vid_hdr, hdr_crc) == 60);

// The volume table.
constexpr int UBI_MAX_VOLUMES = 128;
constexpr int UBI_VOL_NAME_MAX = 127;
constexpr int UBI_VTBL_RECORD_SIZE = 172;
constexpr int UBI_VTBL_RECORD_SIZE_CRC = UBI_VTBL_RECORD_SIZE - 4;

// Flags byte of a volume-table record.
constexpr u8 UBI_VTBL_AUTORESIZE_FLG = 0x01;
constexpr u8 UBI_VTBL_SKIP_CRC_CHECK_FLG = 0x02;

struct ubi_vtbl_record {
    u32 reserved_pebs;
    u32 alignment;
    u32 data_pad;
    u8 vol_type;
    u8 upd_marker;
    u16 name_len;
    char name[UBI_VOL_NAME_MAX + 1];
    u8 flags;
    u8 padding[23];
    u32 crc;
};
static_assert(sizeof(ubi_vtbl_record) == UBI_VTBL_RECORD_SIZE);
static_assert(__builtin_offsetof(ubi_vtbl_record, name) == 16);
static_assert(__builtin_offsetof(ubi_vtbl_record, flags) == 144);
static_assert(__builtin_offsetof(ubi_vtbl_record, crc) == 168);

}  // namespace varnu

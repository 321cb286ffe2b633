// SCSI helpers shared by the drivers that speak SCSI: peripheral device type names, the
// conversion between LUN numbers and the SAM LUN structure, and building, decoding and
// extending sense data in the fixed (0x70/0x71) and descriptor (0x72/0x73) formats
// (drivers/scsi/scsi_common.cpp). Pure routines: no hardware, no state.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Four 16-bit levels, each big-endian, first level first.
struct scsi_lun {
    u8 scsi_lun[8];
};
static_assert(sizeof(scsi_lun) == 8);

// Sense data reduced to what callers test, whatever its format.
struct scsi_sense_hdr {
    u8 response_code;
    u8 sense_key;
    u8 asc;
    u8 ascq;
    u8 byte4;
    u8 byte5;
    u8 byte6;
    u8 additional_length;
};
static_assert(sizeof(scsi_sense_hdr) == 8);

// A 17-character, blank-padded name.
const char* scsi_device_type(unsigned type);

void int_to_scsilun(u64 lun, scsi_lun* out);
u64 scsilun_to_int(const scsi_lun* lun);

// True when `sense` holds sense data; `hdr` is zeroed first and then filled.
bool scsi_normalize_sense(const u8* sense, int sb_len, scsi_sense_hdr* hdr);
// The first descriptor of `desc_type` in descriptor-format sense data, or null.
const u8* scsi_sense_desc_find(const u8* sense, int sb_len, int desc_type);
// A current-error sense buffer; bytes the format does not name are left alone.
void scsi_build_sense_buffer(int desc, u8* buf, u8 key, u8 asc, u8 ascq);
// 0, or -EINVAL when the descriptor does not fit in `buf_len`.
[[nodiscard]] int scsi_set_sense_information(u8* buf, int buf_len, u64 info);
[[nodiscard]] int scsi_set_sense_field_pointer(u8* buf, int buf_len, u16 fp, u8 bp, bool cd);

}  // namespace varnu

// SCSI helpers that need no host adapter: device type names, LUN conversions and sense data
// (the SCSI Primary Commands formats: fixed 0x70/0x71, descriptor 0x72/0x73).
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/scsi_common.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr const char* scsi_device_types[] = {
    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
    "WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
    "Medium Changer   ", "Communications   ", "ASC IT8          ", "ASC IT8          ",
    "RAID             ", "Enclosure        ", "Direct-Access-RBC", "Optical card     ",
    "Bridge controller", "Object storage   ", "Automation/Drive ", "Security Manager ",
    "Direct-Access-ZBC",
};
static_assert(sizeof(scsi_device_types) / sizeof(scsi_device_types[0]) == 21);

constexpr unsigned TYPE_WLUN = 0x1e;
constexpr unsigned TYPE_NO_LUN = 0x1f;

constexpr u8 DESC_INFORMATION = 0x00;
constexpr u8 DESC_SENSE_KEY_SPECIFIC = 0x02;

// Byte 0 of a sense-key-specific field: valid, command/data, bit-pointer-valid and the pointer.
u8 sks_flags(u8 bp, bool cd)
{
    u8 flags = 0x80;
    if (cd)
        flags |= 0x40;
    if (bp < 8)
        flags |= 0x08 | bp;
    return flags;
}

}  // namespace

const char* scsi_device_type(unsigned type)
{
    if (type == TYPE_WLUN)
        return "Well-known LUN   ";
    if (type == TYPE_NO_LUN)
        return "No Device        ";
    if (type >= sizeof(scsi_device_types) / sizeof(scsi_device_types[0]))
        return "Unknown          ";
    return scsi_device_types[type];
}
EXPORT_SYMBOL(scsi_device_type);

void int_to_scsilun(u64 lun, scsi_lun* out)
{
    memset(out->scsi_lun, 0, sizeof(out->scsi_lun));
    for (unsigned i = 0; i < sizeof(out->scsi_lun); i += 2) {
        out->scsi_lun[i] = u8(lun >> 8);
        out->scsi_lun[i + 1] = u8(lun);
        lun >>= 16;
    }
}
EXPORT_SYMBOL(int_to_scsilun);

u64 scsilun_to_int(const scsi_lun* lun)
{
    u64 value = 0;
    for (unsigned i = 0; i < sizeof(lun->scsi_lun); i += 2)
        value |= (u64(lun->scsi_lun[i]) << ((i + 1) * 8)) | (u64(lun->scsi_lun[i + 1]) << (i * 8));
    return value;
}
EXPORT_SYMBOL(scsilun_to_int);

bool scsi_normalize_sense(const u8* sense, int sb_len, scsi_sense_hdr* hdr)
{
    memset(hdr, 0, sizeof(*hdr));
    if (!sense || sb_len <= 0)
        return false;
    hdr->response_code = sense[0] & 0x7f;
    if ((hdr->response_code & 0x70) != 0x70)
        return false;
    if (hdr->response_code >= 0x72) {
        if (sb_len > 1)
            hdr->sense_key = sense[1] & 0x0f;
        if (sb_len > 2)
            hdr->asc = sense[2];
        if (sb_len > 3)
            hdr->ascq = sense[3];
        if (sb_len > 7)
            hdr->additional_length = sense[7];
    } else {
        if (sb_len > 2)
            hdr->sense_key = sense[2] & 0x0f;
        if (sb_len > 7) {
            // The additional length bounds what the device actually sent.
            if (sb_len > sense[7] + 8)
                sb_len = sense[7] + 8;
            if (sb_len > 12)
                hdr->asc = sense[12];
            if (sb_len > 13)
                hdr->ascq = sense[13];
        }
    }
    return true;
}
EXPORT_SYMBOL(scsi_normalize_sense);

const u8* scsi_sense_desc_find(const u8* sense, int sb_len, int desc_type)
{
    if (sb_len < 8 || !sense[7] || (sense[0] != 0x72 && sense[0] != 0x73))
        return nullptr;
    int add_sen_len = sense[7] < sb_len - 8 ? sense[7] : sb_len - 8;
    if (!add_sen_len)
        return nullptr;
    const u8* descp = &sense[8];
    for (int desc_len = 0; add_sen_len > 0; add_sen_len -= desc_len) {
        descp += desc_len;
        // A length byte past the end of the area is not there to read: the descriptor then
        // counts as one byte and ends the walk.
        int add_len = add_sen_len > 1 ? descp[1] : -1;
        desc_len = add_len + 2;
        if (descp[0] == desc_type)
            return descp;
        if (add_len < 0)
            break;
    }
    return nullptr;
}
EXPORT_SYMBOL(scsi_sense_desc_find);

void scsi_build_sense_buffer(int desc, u8* buf, u8 key, u8 asc, u8 ascq)
{
    if (desc) {
        buf[0] = 0x72;
        buf[1] = key;
        buf[2] = asc;
        buf[3] = ascq;
        buf[7] = 0;
    } else {
        buf[0] = 0x70;
        buf[2] = key;
        buf[7] = 0x0a;
        buf[12] = asc;
        buf[13] = ascq;
    }
}
EXPORT_SYMBOL(scsi_build_sense_buffer);

int scsi_set_sense_information(u8* buf, int buf_len, u64 info)
{
    if ((buf[0] & 0x7f) == 0x72) {
        int len = buf[7];
        u8* ucp = const_cast<u8*>(scsi_sense_desc_find(buf, len + 8, DESC_INFORMATION));
        if (!ucp) {
            buf[7] = u8(len + 0x0c);
            ucp = buf + 8 + len;
        }
        // The whole descriptor must fit: bounding only the grown length (len + 12) would let
        // the descriptor run 8 bytes past a buffer that just holds it.
        if (ucp - buf + 12 > buf_len)
            return -EINVAL;
        ucp[0] = DESC_INFORMATION;
        ucp[1] = 0x0a;
        ucp[2] = 0x80;  // valid
        ucp[3] = 0;
        put_unaligned_be64(info, &ucp[4]);
    } else if ((buf[0] & 0x7f) == 0x70) {
        // The fixed format has 32 bits for it: a larger value is stored cut, marked not valid.
        if (info <= 0xffffffffu)
            buf[0] |= 0x80;
        else
            buf[0] &= 0x7f;
        put_unaligned_be32(u32(info), &buf[3]);
    }
    return 0;
}
EXPORT_SYMBOL(scsi_set_sense_information);

int scsi_set_sense_field_pointer(u8* buf, int buf_len, u16 fp, u8 bp, bool cd)
{
    if ((buf[0] & 0x7f) == 0x72) {
        int len = buf[7];
        u8* ucp = const_cast<u8*>(scsi_sense_desc_find(buf, len + 8, DESC_SENSE_KEY_SPECIFIC));
        if (!ucp) {
            buf[7] = u8(len + 8);
            ucp = buf + 8 + len;
        }
        if (ucp - buf + 8 > buf_len)
            return -EINVAL;
        ucp[0] = DESC_SENSE_KEY_SPECIFIC;
        ucp[1] = 6;
        ucp[4] = sks_flags(bp, cd);
        put_unaligned_be16(fp, &ucp[5]);
    } else if ((buf[0] & 0x7f) == 0x70) {
        if (buf[7] < 18)
            buf[7] = 18;
        buf[15] = sks_flags(bp, cd);
        put_unaligned_be16(fp, &buf[16]);
    }
    return 0;
}
EXPORT_SYMBOL(scsi_set_sense_field_pointer);

}  // namespace varnu

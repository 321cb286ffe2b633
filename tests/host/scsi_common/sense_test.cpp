// SCSI device type names, LUN conversions and sense data in both formats: decoding what a
// device sent (bad lengths included), finding descriptors, building and extending buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <varnu/errno.h>
#include <varnu/scsi_common.h>

using namespace varnu;

namespace {

TEST(scsi_device_type_name, known_reserved_and_special_types)
{
    // Each expected name is padded with spaces to 17 characters, which the strlen check enforces.
    // Codes 0x1d and 0x20 sit on either side of the two special codes 0x1e and 0x1f, and ~0u
    // checks that a huge value gets the unknown name too.
    struct {
        unsigned type;
        const char* name;
    } cases[] = {
        {0, "Direct-Access    "},  {1, "Sequential-Access"}, {10, "ASC IT8          "},
        {11, "ASC IT8          "}, {20, "Direct-Access-ZBC"}, {21, "Unknown          "},
        {0x1d, "Unknown          "}, {0x1e, "Well-known LUN   "}, {0x1f, "No Device        "},
        {0x20, "Unknown          "}, {~0u, "Unknown          "},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(scsi_device_type(c.type), c.name) << c.type;
        EXPECT_EQ(strlen(scsi_device_type(c.type)), 17u) << c.type;
    }
}

TEST(scsi_lun_conversion, levels_are_big_endian_first_level_first)
{
    // The lowest 16 bits of the integer come first in the bytes, high byte before low. For
    // 0x0123456789abcdef, 0xcdef fills bytes 0 and 1, then 0x89ab, 0x4567 and finally 0x0123.
    struct {
        u64 lun;
        u8 bytes[8];
    } cases[] = {
        {0x0001, {0x00, 0x01, 0, 0, 0, 0, 0, 0}},
        {0x4001, {0x40, 0x01, 0, 0, 0, 0, 0, 0}},
        {0x0123456789abcdefull, {0xcd, 0xef, 0x89, 0xab, 0x45, 0x67, 0x01, 0x23}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        scsi_lun out;
        // Any byte the conversion failed to write would stay 0xee and break the comparison, which
        // matters most for the zero LUN.
        memset(&out, 0xee, sizeof(out));
        int_to_scsilun(c.lun, &out);
        EXPECT_EQ(memcmp(out.scsi_lun, c.bytes, 8), 0) << std::hex << c.lun;
        EXPECT_EQ(scsilun_to_int(&out), c.lun) << std::hex << c.lun;
    }
}

// One decoding case. `hdr` is the whole expected output and is compared even when `valid` is
// false, so a rejected buffer has a defined result as well.
struct sense_case {
    const char* what;
    std::vector<u8> sense;
    bool valid;
    scsi_sense_hdr hdr;
};

TEST(scsi_sense_normalize, fixed_and_descriptor_formats_and_short_buffers)
{
    std::vector<u8> fixed(18, 0);
    fixed[0] = 0x70;
    fixed[2] = 0x05;
    fixed[7] = 0x0a;
    fixed[12] = 0x24;
    fixed[13] = 0x01;
    std::vector<u8> deferred = fixed;
    // The valid bit is stripped from the decoded response code, so 0xf1 is expected back as 0x71.
    deferred[0] = 0xf1;  // valid bit set, deferred error
    // Ten bytes end before offsets 12 and 13. Both codes must decode as 0 although byte 7 still
    // promises more data.
    std::vector<u8> fixed_short(fixed.begin(), fixed.begin() + 10);
    std::vector<u8> fixed_cut = fixed;
    // The additional length counts from byte 8, so 8 + 4 = 12 bytes are valid even though the
    // buffer holds 18.
    fixed_cut[7] = 4;  // the device sent 12 bytes: asc and ascq are past them
    std::vector<u8> desc = {0x72, 0x06, 0x29, 0x02, 0, 0, 0, 0x0c};
    std::vector<u8> desc73 = desc;
    desc73[0] = 0x73;
    // Only the low four bits of byte 1 are the sense key, so 0x16 gives 6. Byte 3 is missing and
    // reads as 0.
    std::vector<u8> desc_short = {0x72, 0x16, 0x29};

    // The last header byte is the additional length and is filled for descriptor format only: the
    // fixed cases carry 0x0a in byte 7 yet expect 0. For data that is not sense data, just the
    // response code is kept.
    const sense_case cases[] = {
        {"fixed", fixed, true, {0x70, 5, 0x24, 1, 0, 0, 0, 0}},
        {"deferred fixed", deferred, true, {0x71, 5, 0x24, 1, 0, 0, 0, 0}},
        {"fixed of length 10", fixed_short, true, {0x70, 5, 0, 0, 0, 0, 0, 0}},
        {"fixed, additional length 4", fixed_cut, true, {0x70, 5, 0, 0, 0, 0, 0, 0}},
        {"descriptor", desc, true, {0x72, 6, 0x29, 2, 0, 0, 0, 0x0c}},
        {"deferred descriptor", desc73, true, {0x73, 6, 0x29, 2, 0, 0, 0, 0x0c}},
        {"descriptor of length 3", desc_short, true, {0x72, 6, 0x29, 0, 0, 0, 0, 0}},
        {"not sense data", {0x60, 1, 2, 3, 4, 5, 6, 7}, false, {0x60, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        scsi_sense_hdr hdr;
        memset(&hdr, 0xee, sizeof(hdr));
        EXPECT_EQ(scsi_normalize_sense(c.sense.data(), int(c.sense.size()), &hdr), c.valid) << c.what;
        EXPECT_EQ(memcmp(&hdr, &c.hdr, sizeof(hdr)), 0) << c.what;
    }
    scsi_sense_hdr hdr;
    memset(&hdr, 0xee, sizeof(hdr));
    // A length of 0 fails but still clears the header: the 0xee fill becomes 0, and the 0x70 in
    // the buffer is not picked up.
    EXPECT_FALSE(scsi_normalize_sense(fixed.data(), 0, &hdr));
    EXPECT_EQ(hdr.response_code, 0);
    EXPECT_FALSE(scsi_normalize_sense(nullptr, 18, &hdr));
}

TEST(scsi_sense_descriptors, found_by_type_within_the_additional_length)
{
    // Header, an information descriptor (type 0, 12 bytes), a sense-key-specific one (type 2, 8).
    std::vector<u8> sense = {0x72, 5, 0x24, 0, 0, 0, 0, 20,
                             0x00, 0x0a, 0x80, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                             0x02, 0x06, 0, 0, 0xc8, 0, 3, 0};
    const u8* p = sense.data();
    // The walk starts after the 8-byte header and advances by each descriptor's length byte plus
    // 2. Here 0x0a + 2 = 12 leads from offset 8 to offset 20.
    EXPECT_EQ(scsi_sense_desc_find(p, int(sense.size()), 0), p + 8);
    EXPECT_EQ(scsi_sense_desc_find(p, int(sense.size()), 2), p + 20);
    EXPECT_EQ(scsi_sense_desc_find(p, int(sense.size()), 3), nullptr);
    // The buffer length bounds the walk: the second descriptor is cut off.
    EXPECT_EQ(scsi_sense_desc_find(p, 20, 2), nullptr);
    // A descriptor that starts at the last byte has no length byte to read but is still seen.
    EXPECT_EQ(scsi_sense_desc_find(p, 21, 2), p + 20);
    // Fixed format, an empty area, a buffer shorter than the header, a valid bit on byte 0.
    std::vector<u8> other = sense;
    other[0] = 0x70;
    EXPECT_EQ(scsi_sense_desc_find(other.data(), int(other.size()), 0), nullptr);
    other = sense;
    // The descriptors are still in the buffer, but an additional length of 0 hides them.
    other[7] = 0;
    EXPECT_EQ(scsi_sense_desc_find(other.data(), int(other.size()), 0), nullptr);
    EXPECT_EQ(scsi_sense_desc_find(p, 7, 0), nullptr);
    EXPECT_EQ(scsi_sense_desc_find(p, 8, 0), nullptr);
    other = sense;
    // Unlike scsi_normalize_sense, the search does not mask the valid bit, so 0xf2 is not taken
    // for descriptor format.
    other[0] = 0xf2;
    EXPECT_EQ(scsi_sense_desc_find(other.data(), int(other.size()), 0), nullptr);
}

TEST(scsi_sense_build, both_formats_leave_other_bytes_alone)
{
    u8 buf[20];
    // The 0xaa fill exposes each byte the builder writes. In fixed format these are 0, 2, 7, 12
    // and 13, so a caller that wants the rest zero must clear the buffer first.
    memset(buf, 0xaa, sizeof(buf));
    scsi_build_sense_buffer(0, buf, 0x05, 0x24, 0x01);
    const u8 fixed[20] = {0x70, 0xaa, 0x05, 0xaa, 0xaa, 0xaa, 0xaa, 0x0a, 0xaa, 0xaa,
                          0xaa, 0xaa, 0x24, 0x01, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    EXPECT_EQ(memcmp(buf, fixed, sizeof(buf)), 0);
    scsi_sense_hdr hdr;
    ASSERT_TRUE(scsi_normalize_sense(buf, sizeof(buf), &hdr));
    EXPECT_EQ(hdr.sense_key, 5);
    EXPECT_EQ(hdr.asc, 0x24);
    EXPECT_EQ(hdr.ascq, 1);

    memset(buf, 0xaa, sizeof(buf));
    scsi_build_sense_buffer(1, buf, 0x06, 0x29, 0x02);
    // The ninth byte is a guard: the descriptor builder must not write past the 8-byte header.
    const u8 desc[9] = {0x72, 0x06, 0x29, 0x02, 0xaa, 0xaa, 0xaa, 0x00, 0xaa};
    EXPECT_EQ(memcmp(buf, desc, sizeof(desc)), 0);
}

TEST(scsi_sense_information, descriptor_is_added_once_then_updated)
{
    u8 buf[32] = {};
    scsi_build_sense_buffer(1, buf, 3, 0x11, 0);
    ASSERT_EQ(scsi_set_sense_information(buf, sizeof(buf), 0x0102030405060708ull), 0);
    const u8 info[12] = {0x00, 0x0a, 0x80, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // The builder left 0 here. The descriptor adds 12: two leading bytes plus the 0x0a bytes its
    // length byte counts.
    EXPECT_EQ(buf[7], 12);
    EXPECT_EQ(memcmp(buf + 8, info, sizeof(info)), 0);
    // A second value replaces the first in place.
    ASSERT_EQ(scsi_set_sense_information(buf, sizeof(buf), 0x42), 0);
    EXPECT_EQ(buf[7], 12);
    // The value is big-endian in bytes 12 to 19, so 0x42 lands in the last one. Byte 12 held 1
    // from the first value and must now be 0, which shows that all eight bytes are rewritten.
    EXPECT_EQ(buf[19], 0x42);
    EXPECT_EQ(buf[12], 0);
    // A field pointer goes after it.
    ASSERT_EQ(scsi_set_sense_field_pointer(buf, sizeof(buf), 0x1234, 3, true), 0);
    EXPECT_EQ(buf[7], 20);
    // The flags byte combines 0x80, 0x40 for the `true` argument, and 0x08 with bit number 3,
    // giving 0xcb. The field offset follows, high byte first.
    const u8 sks[8] = {0x02, 0x06, 0, 0, 0x80 | 0x40 | 0x08 | 3, 0x12, 0x34, 0};
    EXPECT_EQ(memcmp(buf + 20, sks, sizeof(sks)), 0);
    EXPECT_EQ(scsi_sense_desc_find(buf, sizeof(buf), 2), buf + 20);
}

// The buffer lengths given are exact (a heap block of that size), so that the sanitizer
// reports a descriptor written past the end.
TEST(scsi_sense_information, descriptor_that_does_not_fit_is_refused)
{
    // After the 8-byte header the information descriptor needs 12 bytes and the field pointer 8,
    // so the smallest buffers are 20 and 16. Lengths 15 and 19 are each one byte short of a limit.
    struct {
        int len;
        int info_result;
        int field_result;
    } cases[] = {{8, -EINVAL, -EINVAL}, {15, -EINVAL, -EINVAL}, {16, -EINVAL, 0},
                 {19, -EINVAL, 0}, {20, 0, 0}};
    for (const auto& c : cases) {
        // Separate buffers keep one descriptor from using up the room measured for the other.
        std::vector<u8> info(c.len), field(c.len);
        scsi_build_sense_buffer(1, info.data(), 3, 0x11, 0);
        scsi_build_sense_buffer(1, field.data(), 3, 0x11, 0);
        EXPECT_EQ(scsi_set_sense_information(info.data(), c.len, 1), c.info_result) << c.len;
        EXPECT_EQ(scsi_set_sense_field_pointer(field.data(), c.len, 1, 0, false), c.field_result)
            << c.len;
        // Both checks look at the low byte of the value 1. It is at 8 + 11 = 19 for the
        // information descriptor and at 8 + 6 = 14 for the field pointer.
        if (c.info_result == 0)
            EXPECT_EQ(info[19], 1);
        if (c.field_result == 0)
            EXPECT_EQ(field[14], 1);
    }
}

TEST(scsi_sense_information, fixed_format_keeps_32_bits_and_the_valid_bit)
{
    // Bytes 3 to 6 hold the low 32 bits. A larger value is still stored, cut down, and loses the
    // valid bit: 0x1234567890 leaves 0x34567890 and turns 0xf0 into 0x70.
    struct {
        u64 info;
        u8 byte0;
        u8 bytes3_6[4];
    } cases[] = {
        {0x12345678, 0xf0, {0x12, 0x34, 0x56, 0x78}},
        {0xffffffff, 0xf0, {0xff, 0xff, 0xff, 0xff}},
        {0x100000000ull, 0x70, {0, 0, 0, 0}},
        {0x1234567890ull, 0x70, {0x34, 0x56, 0x78, 0x90}},
    };
    for (const auto& c : cases) {
        u8 buf[18] = {};
        scsi_build_sense_buffer(0, buf, 3, 0x11, 0);
        // With the bit set beforehand, the 0x70 rows prove that the call clears it.
        buf[0] |= 0x80;
        ASSERT_EQ(scsi_set_sense_information(buf, sizeof(buf), c.info), 0);
        EXPECT_EQ(buf[0], c.byte0) << std::hex << c.info;
        EXPECT_EQ(memcmp(buf + 3, c.bytes3_6, 4), 0) << std::hex << c.info;
    }
}

TEST(scsi_sense_field_pointer, fixed_format_grows_to_18_bytes)
{
    // Bit numbers 0 to 7 are stored together with 0x08, so 7 with `cd` gives 0x80 | 0x40 | 0x08 |
    // 7 = 0xcf. From 8 upwards both the number and 0x08 are left out, which gives 0x80 or 0xc0.
    struct {
        u8 bp;
        bool cd;
        u8 flags;
    } cases[] = {{0, false, 0x88}, {7, true, 0xcf}, {8, false, 0x80}, {0xff, true, 0xc0}};
    for (const auto& c : cases) {
        u8 buf[18] = {};
        scsi_build_sense_buffer(0, buf, 5, 0x24, 0);
        ASSERT_EQ(scsi_set_sense_field_pointer(buf, sizeof(buf), 0xbeef, c.bp, c.cd), 0);
        EXPECT_EQ(buf[7], 18);
        EXPECT_EQ(buf[15], c.flags) << int(c.bp);
        EXPECT_EQ(buf[16], 0xbe);
        EXPECT_EQ(buf[17], 0xef);
    }
    // A longer additional length stays.
    u8 buf[24] = {};
    scsi_build_sense_buffer(0, buf, 5, 0x24, 0);
    buf[7] = 20;
    ASSERT_EQ(scsi_set_sense_field_pointer(buf, sizeof(buf), 1, 0, false), 0);
    EXPECT_EQ(buf[7], 20);
    // Other response codes are left alone.
    u8 other[18] = {0x60};
    // Both setters report success for an unknown response code, so a result of 0 does not prove
    // that anything was stored.
    ASSERT_EQ(scsi_set_sense_field_pointer(other, sizeof(other), 1, 0, false), 0);
    ASSERT_EQ(scsi_set_sense_information(other, sizeof(other), 1), 0);
    const u8 zero[17] = {};
    EXPECT_EQ(memcmp(other + 1, zero, sizeof(zero)), 0);
}

}  // namespace

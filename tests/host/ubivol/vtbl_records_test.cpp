// The volume-table record checks over a table in memory, and the length an update or LEB
// change writes for data with trailing 0xFF bytes.
#include <gtest/gtest.h>

#include <host_console.h>

#include <string>
#include <vector>

#include <varnu/byteorder.h>
#include <varnu/crc32.h>
#include <varnu/errno.h>

#include "../../../drivers/mtd/ubi/ubi.h"

namespace varnu::test {
namespace {

// Runs the record check without any flash: a device description with the geometry filled in by
// hand and a table of four records, which the tests change before calling check().
struct VtblRecordsTest : ::testing::Test {
    ubi_device ubi;
    std::vector<ubi_vtbl_record> vtbl;
    std::string log;
    // Writes into log, so it is declared after it and is destroyed first.
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        ubi.ubi_num = 0;
        ubi.leb_size = 126976;
        ubi.min_io_size = 2048;
        ubi.good_peb_count = 100;
        ubi.vtbl_slots = 4;
        vtbl.assign(size_t(ubi.vtbl_slots), ubi_vtbl_record{});
        // Even an empty slot needs a seal: the CRC of 168 zero bytes, started from all ones, is
        // not zero, so a zeroed record would fail.
        for (auto& r : vtbl)
            seal(&r);
        capture.emplace(&log, 8);
    }
    void TearDown() override { capture.reset(); }

    static void seal(ubi_vtbl_record* r)
    {
        // The CRC covers the 168 bytes before the crc field, so any later change to the record
        // calls for a new seal.
        r->crc = cpu_to_be32(crc32_le(0xFFFFFFFF, reinterpret_cast<const u8*>(r), 168));
    }
    // A valid dynamic volume record, sealed.
    static ubi_vtbl_record volume(const char* name, int pebs = 10, int alignment = 1)
    {
        ubi_vtbl_record r{};
        r.reserved_pebs = cpu_to_be32(u32(pebs));
        r.alignment = cpu_to_be32(u32(alignment));
        // The part of a LEB that the alignment leaves over. For 2048 it is 0, since 126976 is 62
        // times 2048.
        r.data_pad = cpu_to_be32(u32(126976 % alignment));
        r.vol_type = UBI_VID_DYNAMIC;
        r.name_len = cpu_to_be16(u16(strlen(name)));
        strcpy(r.name, name);
        seal(&r);
        return r;
    }
    int check() { return check_vtbl_records(&ubi, vtbl.data()); }
    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }
};

TEST_F(VtblRecordsTest, EmptyAndValidTablesPass)
{
    EXPECT_EQ(check(), 0);
    vtbl[0] = volume("rootfs");
    vtbl[2] = volume("data", 20, 2048);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(log, "");
}

TEST_F(VtblRecordsTest, BadCrcReportsOneNotAnError)
{
    vtbl[1] = volume("rootfs");
    // Changes one letter after the seal, so the stored CRC no longer fits. The check then returns
    // 1, which callers can tell from the negative error of a record that is intact but invalid.
    vtbl[1].name[0] = 'R';  // not resealed
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(logged("bad CRC at record 1")) << log;
}

struct RecordFault {
    const char* what;
    int error;
    void (*spoil)(ubi_vtbl_record* r);
};

TEST_F(VtblRecordsTest, EachInvalidFieldFailsWithItsErrorNumber)
{
    // The number is the one in the log message, which names the first rule that fails. Alignment 3
    // also makes data_pad wrong (126976 % 3 is 1, not 0), yet 5 is expected and not 6, so the
    // order of the checks matters.
    const RecordFault faults[] = {
        {"empty slot with a stray byte", 2, [](ubi_vtbl_record* r) { *r = {}; r->flags = 1; }},
        {"negative reserved_pebs", 3, [](ubi_vtbl_record* r) { r->reserved_pebs = cpu_to_be32(u32(-1)); }},
        {"negative data_pad", 3, [](ubi_vtbl_record* r) { r->data_pad = cpu_to_be32(u32(-4)); }},
        {"alignment above the LEB size", 4, [](ubi_vtbl_record* r) { r->alignment = cpu_to_be32(126977); }},
        {"zero alignment", 4, [](ubi_vtbl_record* r) { r->alignment = 0; }},
        {"alignment not a multiple of the write size", 5, [](ubi_vtbl_record* r) { r->alignment = cpu_to_be32(3); }},
        {"data_pad not the LEB size modulo alignment", 6,
         [](ubi_vtbl_record* r) { r->data_pad = cpu_to_be32(4); }},
        {"unknown volume type", 7, [](ubi_vtbl_record* r) { r->vol_type = 3; }},
        {"update marker above 1", 8, [](ubi_vtbl_record* r) { r->upd_marker = 2; }},
        {"more PEBs than the device has", 9, [](ubi_vtbl_record* r) { r->reserved_pebs = cpu_to_be32(101); }},
        {"name length above 127", 10, [](ubi_vtbl_record* r) { r->name_len = cpu_to_be16(128); }},
        {"empty name", 11, [](ubi_vtbl_record* r) { r->name[0] = 0; }},
        {"name length not the name's", 12, [](ubi_vtbl_record* r) { r->name_len = cpu_to_be16(5); }},
    };
    for (const RecordFault& f : faults) {
        SCOPED_TRACE(f.what);
        // Run by hand for each case, so that the fault of the previous case is gone from the table
        // and a new capture is in place.
        SetUp();
        vtbl[3] = volume("rootfs");
        f.spoil(&vtbl[3]);
        // Without a new seal the CRC would fail first and check() would return 1, never reaching
        // the spoiled field.
        seal(&vtbl[3]);
        EXPECT_EQ(check(), -EINVAL);
        EXPECT_TRUE(logged("volume table check failed: record 3, error " + std::to_string(f.error))) << log;
        capture.reset();
    }
}

TEST_F(VtblRecordsTest, TwoVolumesOfOneNameFail)
{
    vtbl[0] = volume("rootfs");
    // The records differ in size and are not neighbours, so the name alone must cause the failure.
    vtbl[3] = volume("rootfs", 5);
    EXPECT_EQ(check(), -EINVAL);
    EXPECT_TRUE(logged("volumes 0 and 3 have the same name \"rootfs\"")) << log;
}

struct DataLenCase {
    int data;     // bytes that are not 0xFF at the start
    int length;   // buffer length
    int min_io;
    int expected;
};

TEST(UbiCalcDataLen, TrailingFfIsCutToWholeWriteUnits)
{
    // The length is rounded up to whole write units: 3996 bytes of data give 4096, a single byte
    // gives 2048, and a buffer of 0xFF only gives 0. With a unit of 1, the 7 bytes stay 7.
    const DataLenCase cases[] = {
        {4096 - 100, 4096, 2048, 4096},
        {2048, 4096, 2048, 2048},
        {0, 4096, 2048, 0},
        {1, 4096, 2048, 2048},
        {7, 16, 1, 7},
    };
    for (const DataLenCase& c : cases) {
        ubi_device ubi;
        ubi.min_io_size = c.min_io;
        std::vector<u8> buf(size_t(c.length), 0xFF);
        // Byte 73 also comes out as 0xFF (73 * 7 is 511), which does no harm, because only the run
        // at the end is cut. What matters is that the last data byte differs; byte 2047, for
        // example, is 0xF9.
        for (int i = 0; i < c.data; i++)
            buf[size_t(i)] = u8(i * 7);
        EXPECT_EQ(ubi_calc_data_len(&ubi, buf.data(), c.length), c.expected) << c.data << "/" << c.length;
    }
}

}  // namespace
}  // namespace varnu::test

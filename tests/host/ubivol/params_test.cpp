// The boot parameters "ubi.mtd" and "ubi.block": every value form, every refusal and its
// message, and the limits of the 32-record tables.
#include <gtest/gtest.h>

#include <host_console.h>

#include <string>

#include <varnu/errno.h>

#include "../../../drivers/mtd/ubi/params.h"

namespace varnu::test {
namespace {

// The parameter tables are globals shared by all cases, so both counts are zeroed before and after
// each one. Old records may stay in the arrays, as the next value overwrites them from index 0.
struct ParamsTest : ::testing::Test {
    std::string log;
    std::optional<host::console_capture> capture;
    void SetUp() override
    {
        ubi_mtd_param_count = 0;
        ubiblock_devs = 0;
        capture.emplace(&log, 8);
    }
    void TearDown() override
    {
        // The capture writes into log, so it ends first, while log still exists.
        capture.reset();
        ubi_mtd_param_count = 0;
        ubiblock_devs = 0;
    }
    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }
};

// The fields expected from a value of the form name,offset,max_beb,number. Fields left out read 0,
// 0 and -1, where -1 means that no device number was asked for.
struct MtdCase {
    const char* value;
    const char* name;
    int vid_hdr_offs;
    int max_beb;
    int ubi_num;
};

TEST_F(ParamsTest, MtdValueFormsFillOneRecordEach)
{
    // Offsets take a C-style base prefix and a size suffix: 16K is 16 * 1024 = 16384, 0x800 is
    // 2048 and 010 is octal 8. A trailing newline is dropped, and a numeric name such as "4" stays
    // text.
    const MtdCase cases[] = {
        {"rootfs,2048,25,3", "rootfs", 2048, 25, 3},
        {"4,16K", "4", 16384, 0, -1},
        {"ubi", "ubi", 0, 0, -1},
        {"data\n", "data", 0, 0, -1},
        {"/dev/mtd6,0x800", "/dev/mtd6", 2048, 0, -1},
        {"x,010", "x", 8, 0, -1},
        {"x,1M", "x", 1 << 20, 0, -1},
        {"x,1Kxyz", "x", 1024, 0, -1},  // what follows the suffix letter is not looked at
    };
    int i = 0;
    for (const MtdCase& c : cases) {
        SCOPED_TRACE(c.value);
        // Records are appended in order, so row i lands in ubi_mtd_params[i]; the rows must not
        // outnumber the table's 32 records.
        ASSERT_EQ(ubi_param_set_mtd(c.value, nullptr), 0);
        ASSERT_EQ(ubi_mtd_param_count, i + 1);
        const ubi_mtd_param& p = ubi_mtd_params[i++];
        EXPECT_STREQ(p.name, c.name);
        EXPECT_EQ(p.vid_hdr_offs, c.vid_hdr_offs);
        EXPECT_EQ(p.max_beb_per1024, c.max_beb);
        EXPECT_EQ(p.ubi_num, c.ubi_num);
    }
}

// A null message means that only the error and the count are checked.
struct MtdRefusal {
    const char* value;
    int error;
    const char* message;
};

TEST_F(ParamsTest, MtdRefusalsLogAndRecordNothing)
{
    // The table below keeps pointers into these two strings, so they must outlive it.
    const std::string long64(64, 'a');
    const std::string too_long = "UBI error: parameter \"" + long64 + "\" is too long, max. is 64";
    // The largest int is refused as a count, though it parses. INT_MIN is written as -2147483647 -
    // 1 because 2147483648 does not fit an int before the minus applies.
    const MtdRefusal cases[] = {
        {long64.c_str(), -EINVAL, too_long.c_str()},
        {"a,", -EINVAL, "UBI error: incorrect bytes count: \"\""},
        {"a,1,2,3,4", -EINVAL, "UBI error: too many arguments at \"a,1,2,3,4\""},
        {"a,K", -EINVAL, "UBI error: incorrect bytes count: \"K\""},
        {"a,12Q", -EINVAL, "UBI error: incorrect bytes count: \"12Q\""},
        {"a,2147483647", -EINVAL, "UBI error: incorrect bytes count: \"2147483647\""},
        {"a,1,x", -EINVAL, "UBI error: bad value for max_beb_per1024 parameter: x"},
        {"a,1,2,z", -EINVAL, "UBI error: bad value for ubi_num parameter: z"},
        // 2 GiB reaches the sign bit and comes back as the error itself.
        {"a,2G", -2147483647 - 1, nullptr},
    };
    for (const MtdRefusal& c : cases) {
        SCOPED_TRACE(c.value);
        // Cleared for each row, so that a message left by an earlier row cannot satisfy this one.
        log.clear();
        EXPECT_EQ(ubi_param_set_mtd(c.value, nullptr), c.error);
        EXPECT_EQ(ubi_mtd_param_count, 0);
        if (c.message)
            EXPECT_TRUE(logged(c.message)) << log;
    }
    EXPECT_EQ(ubi_param_set_mtd(nullptr, nullptr), -EINVAL);
}

TEST_F(ParamsTest, MtdLengthLimitAndEmptyValue)
{
    // 63 characters and the terminator fill the 64 bytes allowed; the 64 characters tried above
    // are one too many.
    const std::string long63(63, 'b');
    EXPECT_EQ(ubi_param_set_mtd(long63.c_str(), nullptr), 0);
    EXPECT_STREQ(ubi_mtd_params[0].name, long63.c_str());
    // An empty value is ignored with success, so the count stays at the one record made above.
    EXPECT_EQ(ubi_param_set_mtd("", nullptr), 0);
    EXPECT_EQ(ubi_mtd_param_count, 1);
    EXPECT_TRUE(logged("UBI warning: empty 'mtd=' parameter - ignored"));
}

TEST_F(ParamsTest, MtdThirtyThirdValueIsRefused)
{
    // Repeated values are not merged: the same name takes a new record each time, which is enough
    // to fill the table.
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(ubi_param_set_mtd("m", nullptr), 0);
    EXPECT_EQ(ubi_param_set_mtd("m", nullptr), -EINVAL);
    EXPECT_EQ(ubi_mtd_param_count, 32);
    EXPECT_TRUE(logged("UBI error: too many parameters, max. is 32"));
}

// A vol_id of -1 means the volume is given by name; when ubi_num is -1 too, the name is a device
// path.
struct BlockCase {
    const char* value;
    int ubi_num;
    int vol_id;
    const char* name;
};

TEST_F(ParamsTest, BlockValueForms)
{
    // One token is a path. With two, the first is the device number, and the second is a volume ID
    // if it parses as a number, otherwise a name. A third token is ignored.
    const BlockCase cases[] = {
        {"0,rootfs", 0, -1, "rootfs"},
        {"0,3", 0, 3, ""},
        {"/dev/ubi0_3", -1, -1, "/dev/ubi0_3"},
        {"1,2,ignored", 1, 2, ""},
        {"2,data\n", 2, -1, "data"},
    };
    int i = 0;
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(ubiblock_set_param(c.value, nullptr), 0);
        const ubiblock_param& p = ubiblock_params[i++];
        EXPECT_EQ(p.ubi_num, c.ubi_num);
        EXPECT_EQ(p.vol_id, c.vol_id);
        EXPECT_STREQ(p.name, c.name);
    }
    EXPECT_EQ(ubiblock_devs, 5);
}

TEST_F(ParamsTest, BlockRefusals)
{
    // The limit is one lower than for ubi.mtd: 63 characters are refused here and 62 accepted.
    const std::string long63(63, 'c');
    EXPECT_EQ(ubiblock_set_param(long63.c_str(), nullptr), -EINVAL);
    EXPECT_TRUE(logged("UBI: block: parameter \"" + long63 + "\" is too long, max. is 63")) << log;
    EXPECT_EQ(ubiblock_set_param(std::string(62, 'c').c_str(), nullptr), 0);
    // With two tokens the first must be a number, since a path comes alone.
    EXPECT_EQ(ubiblock_set_param("x,rootfs", nullptr), -EINVAL);
    EXPECT_EQ(ubiblock_set_param(nullptr, nullptr), -EINVAL);
    // Only the 62-character value was recorded; the refusals used no record.
    EXPECT_EQ(ubiblock_devs, 1);
    EXPECT_EQ(ubiblock_set_param("", nullptr), 0);
    EXPECT_EQ(ubiblock_devs, 1);
    EXPECT_TRUE(logged("UBI: block: empty 'block=' parameter - ignored"));
}

// The table has 32 records; a 33rd value must be refused rather than written past its end.
TEST_F(ParamsTest, BlockThirtyThirdValueIsRefused)
{
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(ubiblock_set_param("0,1", nullptr), 0);
    EXPECT_EQ(ubiblock_set_param("0,2", nullptr), -EINVAL);
    EXPECT_EQ(ubiblock_devs, 32);
    // The refused value asked for volume 2, so a 1 in the last record shows that it was not
    // overwritten.
    EXPECT_EQ(ubiblock_params[31].vol_id, 1);
    EXPECT_TRUE(logged("UBI error: block: too many parameters, max. is 32")) << log;
}

}  // namespace
}  // namespace varnu::test

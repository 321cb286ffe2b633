// debugfs's ready-made value files: numbers in their formats and widths, booleans, blobs,
// u32 arrays (whose text belongs to the open file) and register sets.
#include "debugfs_fixture.h"

#include <functional>

namespace varnu {
namespace {

using value_files = debugfs_fixture;

// One row of the table: the test reads the file, writes to it and reads it again, comparing each
// step with these fields.
struct numeric_case {
    const char* what;
    std::function<dentry*(umode_t)> create;  // makes the file over the case's own value
    const char* initial_text;                // what a read shows first
    const char* write_text;
    ssize_t write_result;                    // the write's result (the count, or an error)
    const char* after_text;                  // what a read shows after the write
};

TEST_F(value_files, numbers_read_in_their_format_and_store_their_width)
{
    u8 v8 = 7;
    u16 x16 = 0xBEEF;
    // Above 2^31 - 1, so printing it as a signed number would give a negative text.
    u32 v32 = 4000000000u;
    u64 x64 = 0x1234;
    atomic_t counter = {-1};
    size_t sz = 12;
    // The written texts probe parsing and width. 300 is 0x12C and a u8 keeps 0x2C, which is 44.
    // "010" has a leading zero and is octal, so 8. 18446744073709551615 is 2^64 - 1, all bits set.
    // Refused writes leave the old text in place. The lambdas capture the values above by
    // reference.
    const numeric_case cases[] = {
        {"u8 keeps the low 8 bits", [&](umode_t m) { return debugfs_create_u8("n", m, nullptr, &v8); },
         "7\n", "300", 3, "44\n"},
        {"x16 pads to 4 digits", [&](umode_t m) { return debugfs_create_x16("n", m, nullptr, &x16); },
         "0xbeef\n", "0x12", 4, "0x0012\n"},
        {"u32 is unsigned", [&](umode_t m) { return debugfs_create_u32("n", m, nullptr, &v32); },
         "4000000000\n", "010", 3, "8\n"},
        {"x64 pads to 16 digits", [&](umode_t m) { return debugfs_create_x64("n", m, nullptr, &x64); },
         "0x0000000000001234\n", "18446744073709551615", 20, "0xffffffffffffffff\n"},
        {"an atomic counter is signed and refuses a minus",
         [&](umode_t m) { return debugfs_create_atomic_t("n", m, nullptr, &counter); }, "-1\n", "-1",
         -EINVAL, "-1\n"},
        {"a bad number is refused", [&](umode_t m) { return debugfs_create_size_t("n", m, nullptr, &sz); },
         "12\n", "12abc", -EINVAL, "12\n"},
    };
    for (const numeric_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row uses the name "n", so the file must be removed at the end of each pass or the
        // next creation would find the name in use.
        dentry* d = c.create(0644);
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(read_file(d), c.initial_text);
        EXPECT_EQ(write_file(d, c.write_text), c.write_result);
        EXPECT_EQ(read_file(d), c.after_text);
        debugfs_remove(d);
    }
    // Looks at the variable itself, since the loop saw it only through the file's text.
    EXPECT_EQ(v8, 44);
}

TEST_F(value_files, a_missing_direction_is_refused_with_eacces)
{
    // Both files sit over one variable, so a write through "wo" can be seen through "ro".
    u32 v = 5;
    dentry* ro = debugfs_create_u32("ro", 0444, nullptr, &v);
    dentry* wo = debugfs_create_u32("wo", 0200, nullptr, &v);
    ASSERT_FALSE(IS_ERR(ro));
    ASSERT_FALSE(IS_ERR(wo));
    EXPECT_EQ(write_file(ro, "9"), -EACCES);
    // The text is "error", not "open error": the open succeeds and it is the read that is refused.
    EXPECT_EQ(read_file(wo), "error " + std::to_string(-EACCES));
    EXPECT_EQ(write_file(wo, "9"), 1);
    EXPECT_EQ(read_file(ro), "9\n");
    debugfs_remove(ro);
    debugfs_remove(wo);
}

TEST_F(value_files, a_read_in_pieces_shows_one_value)
{
    u32 v = 12345;
    dentry* d = debugfs_create_u32("n", 0444, nullptr, &v);
    ASSERT_FALSE(IS_ERR(d));
    filp* f = open(d, O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(read(f, 3, 0), "123");
    v = 99;  // the text of the first piece is kept for the rest
    // The full text is "12345\n", so position 3 continues with "45\n". Formatting afresh would
    // give "99\n", whose three characters end before that position, and the reader would get
    // nothing.
    EXPECT_EQ(read(f, 10, 3), "45\n");
    close(f);
    debugfs_remove(d);
}

TEST_F(value_files, a_removed_value_file_fails_with_eio_on_its_open_file)
{
    u32 v = 1;
    dentry* d = debugfs_create_u32("n", 0444, nullptr, &v);
    ASSERT_FALSE(IS_ERR(d));
    filp* f = open(d, O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    // Only the entry goes; the open file stays valid until its own close, so the read reaches the
    // guard and gets -EIO.
    debugfs_remove(d);
    EXPECT_EQ(read(f), "error " + std::to_string(-EIO));
    close(f);
}

TEST_F(value_files, booleans_parse_loosely_and_never_fail)
{
    bool b = false;
    dentry* d = debugfs_create_bool("b", 0644, nullptr, &b);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(read_file(d), "N\n");
    // The value carries over from one write to the next, so the order matters: "maybe" is written
    // while b is true and b is true afterwards. "on" and "off" share their first letter, so one
    // letter is not enough to tell them apart.
    const struct {
        const char* text;
        bool stored;
    } writes[] = {{"yes", true}, {"maybe", true}, {"off", false}, {"1", true}, {"n", false}, {"on", true}};
    for (const auto& w : writes) {
        SCOPED_TRACE(w.text);
        // The full length is returned even for "maybe", so a writer gets no sign of an unknown
        // word.
        EXPECT_EQ(write_file(d, w.text), ssize_t(strlen(w.text)));
        EXPECT_EQ(b, w.stored);
    }
    EXPECT_EQ(read_file(d), "Y\n");
    debugfs_remove(d);
}

TEST_F(value_files, a_blob_reads_as_its_bytes_from_any_position)
{
    // The zero byte in the middle shows that the blob goes by its size and not by a terminator;
    // the expected string needs an explicit length of 4 for the same reason.
    char bytes[] = {'a', 'b', '\0', 'c'};
    debugfs_blob blob = {bytes, 4};
    dentry* d = debugfs_create_blob("blob", 0444, nullptr, &blob);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(read_file(d), std::string("ab\0c", 4));
    filp* f = open(d, O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(read(f, 10, 3), "c");
    // Position 4 is just past the last byte, which is end of file and not an error.
    EXPECT_EQ(read(f, 10, 4), "");
    close(f);
    debugfs_remove(d);
}

TEST_F(value_files, a_u32_array_is_a_snapshot_taken_at_open_and_freed_at_release)
{
    u32 numbers[] = {1, 20, 300};
    dentry* d = debugfs_create_u32_array("arr", 0444, nullptr, numbers, 3);
    dentry* none = debugfs_create_u32_array("none", 0444, nullptr, numbers, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    ASSERT_FALSE(IS_ERR_OR_NULL(none));
    // With no elements there is not even a newline.
    EXPECT_EQ(read_file(none), "");
    EXPECT_EQ(read_file(d), "1 20 300\n");  // the file's guard exists from here on

    // Counted only after the first read, because the guard made then stays with the file and would
    // look like a leak.
    long before = host::alloc_live;
    filp* f = open(d, O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    // Changed after the open, so the old text below proves the snapshot; the fresh open further
    // down shows the 7.
    numbers[0] = 7;
    EXPECT_EQ(read(f), "1 20 300\n");
    close(f);
    // close also settles deferred work, so the text freed at release is already off the count.
    EXPECT_EQ(host::alloc_live, before) << "the open file's text outlived it";
    EXPECT_EQ(read_file(d), "7 20 300\n");
    debugfs_remove(d);
    debugfs_remove(none);
}

TEST_F(value_files, a_register_set_prints_little_endian_registers)
{
    // Bytes 4 to 7 hold 78 56 34 12, lowest byte first, which reads as 0x12345678. The alignment
    // suits 32-bit register reads.
    alignas(4) unsigned char regs[8] = {0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
    // The lines come out in the order of this table, not by offset: "ctrl" at 4 is printed before
    // "base" at 0.
    const debugfs_reg_desc desc[] = {{"ctrl", 4}, {"base", 0}};
    debugfs_reg_set set = {desc, 2, regs};
    dentry* d = debugfs_create_regset32("regs", 0444, nullptr, &set);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(read_file(d), "ctrl = 0x12345678\nbase = 0x00000000\n");
    // The file refers to the set itself and not to a copy, so the new count applies to the next
    // read; the set must therefore outlive the file.
    set.count = 0;
    EXPECT_EQ(read_file(d), "");
    debugfs_remove(d);
}

}  // namespace
}  // namespace varnu

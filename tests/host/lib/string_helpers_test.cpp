// Escaping by classes, unescaping, quotable copies and size strings.
#include <gtest/gtest.h>

#include <string>

#include <varnu/gfp.h>
#include <varnu/slab.h>
#include <varnu/string_helpers.h>

#include <host_alloc.h>
#include <host_file_record.h>

using namespace varnu;

namespace {

// Checks escaping, unescaping, size formatting and quotable duplication against literal expected
// text. Most tests walk a table of inputs and flags, so a new case is usually one more row; the
// rest pin down what happens at a buffer's last byte. The quotable tests also switch the host
// allocator into failure through a shared counter and put it back before they end. The file-path
// test builds a small chain of directory entries on the stack, which must outlive the calls that
// read it.
std::string escape(const std::string& in, unsigned flags, const char* only = nullptr)
{
    // The call returns the full escaped length even when it exceeds the buffer, so an input must
    // escape to at most 256 bytes or the string built below would read past the array.
    char out[256];
    int n = string_escape_mem(in.data(), in.size(), out, sizeof(out), flags, only);
    return std::string(out, size_t(n));
}

TEST(StringEscapeMem, ClassesTable)
{
    // Inputs holding a NUL are built with an explicit length, because conversion from a plain
    // literal would stop at that byte and leave an empty input.
    const struct {
        std::string in;
        unsigned flags;
        const char* only;
        std::string out;
    } cases[] = {
        {"a\tb", STR_ESCAPE_SPACE, nullptr, "a\\tb"},
        {"\n\r\v\f", STR_ESCAPE_SPACE, nullptr, "\\n\\r\\v\\f"},
        {"a\tb", STR_ESCAPE_OCTAL, nullptr, "\\141\\011\\142"},  // octal alone takes every byte
        {std::string("\0", 1), STR_ESCAPE_NUL | STR_ESCAPE_OCTAL, nullptr, "\\0"},
        {std::string("\0", 1), STR_ESCAPE_SPACE, nullptr, std::string("\0", 1)},  // no class covers it
        {"\\", STR_ESCAPE_HEX, nullptr, "\\x5c"},
        {"\\\a\x1b", STR_ESCAPE_SPECIAL, nullptr, "\\\\\\a\\e"},
        {"\t", STR_ESCAPE_SPECIAL | STR_ESCAPE_HEX, nullptr, "\\x09"},  // space class not set
        {"\t", STR_ESCAPE_SPACE | STR_ESCAPE_HEX, nullptr, "\\t"},      // first class wins
        {"ok \x80", STR_ESCAPE_ANY_NONPRINT, nullptr, "ok \\200"},
        {"ok\t", STR_ESCAPE_ANY_NONPRINT, nullptr, "ok\\t"},
        {"\xff", STR_ESCAPE_HEX, nullptr, "\\xff"},
        {"ab\tc", STR_ESCAPE_HEX, "a\t", "\\x61b\\x09c"},  // only the set is escaped
        {"ab", STR_ESCAPE_HEX, "", "\\x61\\x62"},           // an empty set restricts nothing
        {std::string("\0", 1), STR_ESCAPE_HEX, "a", std::string("\0", 1)},  // NUL is in no set
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape(c.in, c.flags, c.only), c.out) << "flags " << c.flags;
}

TEST(StringEscapeMem, CountsWhatDoesNotFit)
{
    // Octal turns each of the three bytes into four characters, hence 12. The length 3 leaves the
    // literal's terminator out.
    const char in[] = "a\tb";
    EXPECT_EQ(string_escape_mem(in, 3, nullptr, 0, STR_ESCAPE_OCTAL, nullptr), 12);
    char out[6] = "#####";
    EXPECT_EQ(string_escape_mem(in, 3, out, 5, STR_ESCAPE_OCTAL, nullptr), 12);
    // The first escape takes four bytes and the backslash of the second takes the fifth, so an
    // escape may be cut in the middle. The sixth byte is the NUL from the array's initialiser.
    EXPECT_EQ(std::string(out, 6), std::string("\\141\\\0", 6));  // 5 written, then untouched
}

TEST(StringEscapeMemAscii, FixedPolicy)
{
    // Quote, backslash and the bytes from 0x7f up turn into hex, while the space stays as it is.
    const std::string in = "a \"\\\x7f\x80\xe9z";
    char out[64];
    int n = string_escape_mem_ascii(in.data(), in.size(), out, sizeof(out));
    EXPECT_EQ(std::string(out, size_t(n)), "a \\x22\\x5c\\x7f\\x80\\xe9z");
}

TEST(StringUnescape, Table)
{
    // An octal escape stops before its value outgrows a byte: 0777 is 511, so only 077 (63, '?')
    // is taken. One hex digit is enough, so \x4g gives 0x04 and then g.
    const struct {
        const char* in;
        unsigned flags;
        std::string out;
    } cases[] = {
        {"a\\nb", STR_UNESCAPE_SPACE, "a\nb"},
        {"a\\nb", STR_UNESCAPE_HEX, "a\\nb"},
        {"\\x41\\x4g", STR_UNESCAPE_HEX, "A\x04g"},
        {"\\xg", STR_UNESCAPE_HEX, "\\xg"},          // no digit: not an escape
        {"\\q", STR_UNESCAPE_ANY, "\\q"},
        {"\\101", STR_UNESCAPE_OCTAL, "A"},
        {"\\777", STR_UNESCAPE_OCTAL, "?7"},          // 63, then a literal 7
        {"\\0x", STR_UNESCAPE_OCTAL, std::string("\0x", 2)},
        {"\\1234", STR_UNESCAPE_OCTAL, "S4"},         // three digits at most
        {"\\\"\\\\\\a\\e", STR_UNESCAPE_SPECIAL, "\"\\\a\x1b"},
        {"\\n\\x41", STR_UNESCAPE_ANY, "\nA"},
        {"end\\", STR_UNESCAPE_ANY, "end\\"},         // a trailing backslash is copied
    };
    for (const auto& c : cases) {
        char out[32];
        int n = string_unescape(c.in, out, sizeof(out), c.flags);
        // Comparing by the returned length matters for the row whose output starts with NUL; a C
        // string compare would see it as empty.
        EXPECT_EQ(std::string(out, size_t(n)), c.out) << c.in;
        EXPECT_EQ(out[n], '\0') << c.in;
    }
}

TEST(StringUnescape, SizeBoundsTheOutput)
{
    char out[8];
    memset(out, '#', sizeof(out));
    // The size includes the terminator, so 4 leaves room for three characters.
    EXPECT_EQ(string_unescape("abcdef", out, 4, 0), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(out[4], '#');

    // An escape needs two units left; otherwise its backslash is copied as a character.
    memset(out, '#', sizeof(out));
    // After 'a', one unit is left besides the terminator. The backslash takes it and the 'n' is
    // dropped.
    EXPECT_EQ(string_unescape("a\\n", out, 3, STR_UNESCAPE_SPACE), 2);
    EXPECT_EQ(std::string(out, 3), std::string("a\\\0", 3));

    // No room at all: nothing is written.
    memset(out, '#', sizeof(out));
    EXPECT_EQ(string_unescape("abc", out, 0, 0), 0);
    EXPECT_EQ(out[0], '#');
    // A size of 1 holds just the terminator, so the result is an empty string.
    EXPECT_EQ(string_unescape("abc", out, 1, 0), 0);
    EXPECT_EQ(out[0], '\0');
}

TEST(StringGetSize, UnitsTable)
{
    // The value is size times blk, shown with three significant digits. 999999 is 999.999 kB and
    // rounds up to 1000 kB without moving on to MB. The last row multiplies to 10^24, which needs
    // more than 64 bits in between.
    const struct {
        u64 size, blk;
        string_size_units units;
        const char* out;
    } cases[] = {
        {1, 512, STRING_UNITS_10, "512 B"},
        {2048, 512, STRING_UNITS_2, "1.00 MiB"},
        {1000, 1, STRING_UNITS_10, "1.00 kB"},
        {1023, 1, STRING_UNITS_2, "1023 B"},
        {999999, 1, STRING_UNITS_10, "1000 kB"},  // the carry stays in the unit
        {1024, 1, STRING_UNITS_2, "1.00 KiB"},
        {1536, 1, STRING_UNITS_2, "1.50 KiB"},
        {12345, 1, STRING_UNITS_10, "12.3 kB"},
        {123456, 1, STRING_UNITS_10, "123 kB"},
        {1ULL << 30, 1, STRING_UNITS_2, "1.00 GiB"},
        {0, 512, STRING_UNITS_10, "0 B"},
        {5, 0, STRING_UNITS_10, "0 B"},
        {~0ULL, 1, STRING_UNITS_10, "18.4 EB"},
        {~0ULL, 1, STRING_UNITS_2, "16.0 EiB"},
        {~0ULL, ~0ULL, STRING_UNITS_10, "UNK"},
        {1000000000000ULL, 1000000000000ULL, STRING_UNITS_10, "1.00 YB"},
    };
    for (const auto& c : cases) {
        char buf[32];
        string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
        // Only the unit is checked here; the number printed before it is left open.
        if (std::string(c.out) == "UNK")
            EXPECT_NE(std::string(buf).find(" UNK"), std::string::npos) << buf;
        else
            EXPECT_STREQ(buf, c.out) << c.size << " x " << c.blk;
    }

    char small[4];
    string_get_size(2048, 512, STRING_UNITS_2, small, sizeof(small));
    // "1.00 MiB" is cut to three characters plus the terminator.
    EXPECT_STREQ(small, "1.0");
}

TEST(KstrdupQuotable, EscapesControlQuoteAndBackslash)
{
    char* q = kstrdup_quotable("say \"hi\"\n\\ok\x01", GFP_KERNEL);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "say \\x22hi\\x22\\x0a\\x5cok\x01");  // 0x01 is not in the set
    kfree(q);
    EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);

    // Zero makes the next allocation fail and -1 lifts the limit again; left at zero, it would
    // fail allocations in later tests too.
    host::alloc_fail_after = 0;
    EXPECT_EQ(kstrdup_quotable("x", GFP_KERNEL), nullptr);
    host::alloc_fail_after = -1;
}

// A hashed dentry with only the fields the path-name builder reads; a null parent makes a root.
struct named_dentry : dentry {
    named_dentry(dentry* parent, const char* name) : dentry()
    {
        // An entry that is its own parent ends the walk towards the root.
        d_parent = parent ? parent : this;
        // The pointer is stored, not the text, so the name must live as long as the entry.
        d_name.name = name;
        d_name.len = static_cast<u32>(strlen(name));
        d_hash.prev_link = &d_hash.next;  // any back-link: hashed
    }
};

TEST(KstrdupQuotable, FilePathOrPlaceholderText)
{
    named_dentry root(nullptr, "/");
    named_dentry dir(&root, "tmp");
    named_dentry name(&dir, "a\tb");
    // A 5000-character component is more than the path buffer takes, which forces the placeholder.
    // The string is a named variable because the entry keeps pointing into it.
    const std::string long_name(5000, 'x');
    named_dentry too_long(&dir, long_name.c_str());
    host::held_file f, g;
    f.f_path = {nullptr, &name};
    g.f_path = {nullptr, &too_long};
    const struct {
        filp* f;
        const char* out;
    } cases[] = {
        {nullptr, "<unknown>"},
        {&f, "/tmp/a\\x09b"},
        {&g, "<too_long>"},
    };
    for (const auto& c : cases) {
        char* q = kstrdup_quotable_file(c.f, GFP_KERNEL);
        ASSERT_NE(q, nullptr) << c.out;
        EXPECT_STREQ(q, c.out);
        // Placeholder texts are allocated like real paths, so the caller frees them in the same
        // way.
        kfree(q);
    }
    filp* fp = &f;

    // Without memory even for the placeholder text there is nothing to return.
    host::alloc_fail_after = 0;
    EXPECT_EQ(kstrdup_quotable_file(fp, GFP_KERNEL), nullptr);
    host::alloc_fail_after = -1;
}

}  // namespace

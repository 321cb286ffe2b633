// String utilities: bounded copies, trims, sysfs comparisons, table lookups, byte scans and
// MAC address text.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include <varnu/errno.h>
#include <varnu/string.h>

namespace {

namespace v = varnu;

// Runs bounded copies, comparisons, searches, fills and MAC parsing on literal cases, calling them
// through a namespace alias so that the C library's functions of the same name are not picked by
// mistake. Buffers are filled with a marker byte first, which lets a test see writes beyond the
// permitted size. Two routines that may work a word at a time, strscpy and memchr_inv, also get
// exhaustive sweeps over offsets and lengths. One more test places its source against an
// inaccessible page, where reading too far ends in a fault. The tests share no state and can run
// in any order.
TEST(Strscpy, ResultAndDestinationTable)
{
    // The size counts the terminator: "hello" needs 6, and with 5 it is cut to "hell" and reported
    // as -E2BIG. The eight-letter rows put the end of the text and the end of the buffer on a word
    // boundary.
    struct Case {
        const char* src;
        size_t size;
        long ret;
        const char* dst;
    } cases[] = {
        {"hello", 6, 5, "hello"},
        {"hello", 5, -E2BIG, "hell"},
        {"hello", 1, -E2BIG, ""},
        {"", 1, 0, ""},
        {"abcdefghij", 8, -E2BIG, "abcdefg"},
        {"abcdefgh", 9, 8, "abcdefgh"},
        {"abcdefgh", 8, -E2BIG, "abcdefg"},
    };
    for (const Case& c : cases) {
        char buf[32];
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(c.ret, v::strscpy(buf, c.src, c.size)) << c.src << " into " << c.size;
        EXPECT_STREQ(c.dst, buf) << c.src << " into " << c.size;
        EXPECT_EQ('X', buf[c.size]) << "nothing is written past the size";
    }
}

TEST(Strscpy, SizeZeroWritesNothing)
{
    // With size zero there is not even room for a terminator, so the buffer must not be treated as
    // a string afterwards.
    char buf[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(-E2BIG, v::strscpy(buf, "abc", 0));
    EXPECT_EQ('X', buf[0]);
}

// The word-at-a-time phase must agree with a byte model at every source alignment, length
// and size (the zero-byte detection, the first-zero position, the tail).
TEST(Strscpy, MatchesByteModelAtEveryAlignment)
{
    // The alignment makes off the true misalignment of the source; four offsets cover every
    // position within a 4-byte word.
    alignas(8) char src[64];
    for (size_t off = 0; off < 4; off++) {
        for (size_t len = 0; len < 24; len++) {
            memset(src, 0, sizeof(src));
            // The values run from 0x81 to 0xff, so no filler byte is zero and the text ends
            // exactly at len.
            for (size_t i = 0; i < len; i++)
                src[off + i] = char(0x80 + ((i * 37) % 127) + 1);  // high bytes too
            // A byte of 0x01 right before the NUL trips naive zero-byte tests.
            if (len)
                src[off + len - 1] = 0x01;
            // Sizes reach past the longest text (23), so both the cut and the complete copy occur.
            // Zero is left out because the checks below expect a terminator.
            for (size_t size = 1; size < 28; size++) {
                char dst[40];
                memset(dst, 'X', sizeof(dst));
                // A text of len 5 fits from size 6 on. At size 5 the model expects -E2BIG with
                // four bytes copied and the NUL at index 4.
                long want = len < size ? long(len) : -E2BIG;
                size_t copied = len < size ? len : size - 1;
                ASSERT_EQ(want, v::strscpy(dst, src + off, size)) << off << " " << len << " " << size;
                ASSERT_EQ(0, memcmp(dst, src + off, copied));
                ASSERT_EQ('\0', dst[copied]);
                ASSERT_EQ('X', dst[size]);
            }
        }
    }
}

// An unaligned source ending just before an unmapped page: no word may be read across.
TEST(Strscpy, UnalignedSourceNeverReadsIntoTheNextPage)
{
    long page = sysconf(_SC_PAGESIZE);
    ASSERT_EQ(4096, page);
    char* map = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, map);
    // With the second page closed to access, one byte read too far kills the test instead of
    // passing unnoticed.
    ASSERT_EQ(0, mprotect(map + page, page, PROT_NONE));
    // The six bytes "abcde" plus NUL end exactly at the page boundary. A 4-byte load at src + 4
    // would cover two bytes of the closed page.
    char* src = map + page - 6;  // 2 mod 4
    memcpy(src, "abcde", 6);
    char dst[32];
    EXPECT_EQ(5, v::strscpy(dst, src, sizeof(dst)));
    EXPECT_STREQ("abcde", dst);
    munmap(map, 2 * page);
}

TEST(Strscpy, PadFillsOnlyOnSuccess)
{
    char buf[8];
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(2, v::strscpy_pad(buf, "ab", 8));
    // All six bytes behind "ab" must be zero, not just the terminator.
    EXPECT_EQ(0, memcmp(buf, "ab\0\0\0\0\0\0", 8));

    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(-E2BIG, v::strscpy_pad(buf, "abcdefghij", 4));
    EXPECT_EQ(0, memcmp(buf, "abc\0XXXX", 8));
}

TEST(Strlcpy, CopiesWhatFitsAndReturnsSourceLength)
{
    char buf[8];
    memset(buf, 'X', sizeof(buf));
    // The result is the length of the source, not the number of bytes copied, so a result not
    // below the size means the text was cut: 5 against 3 here.
    EXPECT_EQ(5u, v::strlcpy(buf, "hello", 3));
    EXPECT_STREQ("he", buf);
    EXPECT_EQ(5u, v::strlcpy(buf, "hello", 0));
    EXPECT_STREQ("he", buf) << "size 0 writes nothing";

    char cat[4] = "ab";
    // The result is the length the joined text would have, 2 + 2 = 4. As that is not below the
    // size 4, only 'c' was appended.
    EXPECT_EQ(4u, v::strlcat(cat, "cd", 4));
    EXPECT_STREQ("abc", cat);
    char cat2[8] = "ab";
    EXPECT_EQ(4u, v::strlcat(cat2, "cd", 8));
    EXPECT_STREQ("abcd", cat2);
}

TEST(SysfsStreq, OneTrailingNewlineIsIgnored)
{
    // Only a single newline at the very end is forgiven: a second one, or one with text behind it,
    // makes the strings differ.
    struct Case {
        const char* a;
        const char* b;
        bool eq;
    } cases[] = {
        {"on", "on\n", true},  {"on\n", "on", true},  {"on\n", "on\n", true},
        {"on\n\n", "on", false}, {"o", "on", false}, {"on", "o", false},
        {"", "\n", true},      {"", "", true},        {"on", "off", false},
        {"on\nx", "on", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.eq, v::sysfs_streq(c.a, c.b)) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(MatchString, StopsAtNullEntryAndCount)
{
    const char* table[] = {"off", "on\n", nullptr, "auto"};
    EXPECT_EQ(0, v::match_string(table, 4, "off"));
    EXPECT_EQ(-EINVAL, v::match_string(table, 4, "auto")) << "stops at the null entry";
    EXPECT_EQ(-EINVAL, v::match_string(table, 1, "on\n")) << "stops after count entries";
    // The plain lookup compares exactly, so "on" misses the entry "on\n"; the sysfs variant below
    // ignores the newline and finds it at index 1.
    EXPECT_EQ(-EINVAL, v::match_string(table, 4, "on"));
    EXPECT_EQ(1, v::__sysfs_match_string(table, 4, "on"));
    EXPECT_EQ(0, v::__sysfs_match_string(table, 4, "off\n"));
}

TEST(Trim, SkipSpacesAndStrim)
{
    // The text is a writable array because trailing white space is cut off in place.
    char a[] = "  a b \n";
    EXPECT_STREQ("a b", v::strim(a));
    char empty[] = "";
    EXPECT_EQ(empty, v::strim(empty));
    char blank[] = " \t\n";
    EXPECT_STREQ("", v::strim(blank));
    const char nbsp[] = "\xa0\t x";
    EXPECT_EQ(nbsp + 3, v::skip_spaces(nbsp)) << "0xA0 is white space";
}

TEST(Search, StrnstrStrnchrStrstr)
{
    const char* t = "abcabc";
    // The limit 2 covers only "ab", so the 'c' at index 2 is out of reach; a limit of 3 just
    // includes it.
    EXPECT_EQ(nullptr, v::strnstr("abc", "c", 2));
    EXPECT_EQ(t + 2, v::strnstr(t, "c", 3));
    EXPECT_EQ(t, v::strnstr(t, "", 0)) << "an empty pattern matches at the start";
    EXPECT_EQ(t + 1, v::strnstr(t, "bc", 6));
    // "cab" starts at index 2 and would need a limit of 5, so a match must lie wholly inside the
    // limit.
    EXPECT_EQ(nullptr, v::strnstr(t, "cab", 4));
    // A length beyond the text ends at its terminator, never past it.
    char short_text[2] = {'a', '\0'};
    EXPECT_EQ(nullptr, v::strnstr(short_text, "xy", 100));

    EXPECT_EQ(t + 3, v::strnchr(t + 1, 5, 'a'));
    EXPECT_EQ(nullptr, v::strnchr(t, 2, 'c'));
    EXPECT_EQ(t + 6, v::strnchr(t, 10, '\0')) << "the terminator can be found";
    EXPECT_EQ(nullptr, v::strnchr(t, 10, 'z'));

    EXPECT_EQ(t + 1, v::strstr(t, "bca"));
    EXPECT_EQ(nullptr, v::strstr(t, "cc"));
    EXPECT_EQ(t, v::strstr(t, ""));
}

TEST(Strsep, SplitsIntoTokensIncludingEmptyOnes)
{
    // strsep overwrites the delimiters with NULs and moves s forward, so it needs a writable array
    // and a separate cursor. Two commas in a row yield an empty token.
    char text[] = "a,b,,c";
    char* s = text;
    const char* want[] = {"a", "b", "", "c"};
    for (const char* w : want) {
        char* tok = v::strsep(&s, ",");
        ASSERT_NE(nullptr, tok);
        EXPECT_STREQ(w, tok);
    }
    // The cursor turns null along with the last token, which is how a loop tells the end from an
    // empty token.
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(nullptr, v::strsep(&s, ","));
}

TEST(Strreplace, ReplacesEveryOccurrence)
{
    char s[] = "a/b/c";
    char* end = v::strreplace(s, '/', '!');
    EXPECT_STREQ("a!b!c", s);
    // The returned pointer is the terminator's position, which spares the caller a strlen.
    EXPECT_EQ(s + 5, end);
}

TEST(MemchrInv, FindsTheFirstDifferingByteAtAnyOffsetAndLength)
{
    // The largest offset plus length is 7 + 63 = 70, so the byte just past the range still lies in
    // the array.
    alignas(16) unsigned char buf[80];
    for (size_t off = 0; off < 8; off++) {
        for (size_t len = 0; len < 64; len++) {
            memset(buf, 0xa5, sizeof(buf));
            EXPECT_EQ(nullptr, v::memchr_inv(buf + off, 0xa5, len));
            EXPECT_EQ(nullptr, v::memchr_inv(buf + off, 0x1a5, len)) << "the value is taken mod 256";
            for (size_t pos = 0; pos < len; pos++) {
                buf[off + pos] = 0;
                ASSERT_EQ(buf + off + pos, v::memchr_inv(buf + off, 0xa5, len)) << off << " " << len;
                // When pos is the last index this rewrites the same byte, and 1 still differs from
                // 0xa5, so the expected result holds.
                buf[off + len - 1] = 1;  // a later difference does not hide the first
                ASSERT_EQ(buf + off + pos, v::memchr_inv(buf + off, 0xa5, len));
                memset(buf, 0xa5, sizeof(buf));
            }
            // A differing byte just past the range is not seen.
            buf[off + len] = 0;
            // At length zero the differing byte is the very first one, and it must still go
            // unseen.
            EXPECT_EQ(nullptr, v::memchr_inv(buf + off, 0xa5, len));
        }
    }
}

TEST(MemchrInv, EdgeCasesFromTwentyZeroBytes)
{
    unsigned char z[20] = {};
    EXPECT_EQ(nullptr, v::memchr_inv(z, 0, 20));
    z[13] = 7;
    EXPECT_EQ(z + 13, v::memchr_inv(z, 0, 20));
}

TEST(Memscan, MemsetWords)
{
    unsigned char b[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(b + 3, v::memscan(b, 4, 6));
    // A missing byte gives the end of the range, not null, so callers compare with b + 6.
    EXPECT_EQ(b + 6, v::memscan(b, 9, 6));

    // The count is in elements, not bytes: four of the five words are set and the last must stay
    // zero.
    varnu::u32 w[5] = {};
    EXPECT_EQ(w, v::memset32(w, 0xdeadbeef, 4));
    EXPECT_EQ(0xdeadbeefu, w[3]);
    EXPECT_EQ(0u, w[4]);
    varnu::u64 q[3] = {};
    v::memset64(q, 0x0123456789abcdefull, 2);
    EXPECT_EQ(0x0123456789abcdefull, q[1]);
    EXPECT_EQ(0u, q[2]);
}

TEST(MacPton, AcceptsOnlyTheColonForm)
{
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"00:11:22:aa:BB:cc", true},  {"00:11:22:33:44:55 trailing", true},
        {"00-11-22-33-44-55", false}, {"0:11:22:33:44:55", false},
        {"00:11:22:33:44:5", false},  {"00:11:22:33:44:5g", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The marker 9 shows whether a rejected text was partly stored. "00:11:22:33:44:5g" goes
        // wrong only at its last digit, so the whole text has to be checked before the first byte
        // is written.
        varnu::u8 mac[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(c.ok, v::mac_pton(c.text, mac)) << c.text;
        if (!c.ok)
            EXPECT_EQ(9, mac[0]) << "a rejected text leaves the result untouched: " << c.text;
    }
    varnu::u8 mac[6];
    ASSERT_TRUE(v::mac_pton("00:11:22:aa:BB:cc", mac));
    const varnu::u8 want[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(0, memcmp(want, mac, 6));
}

TEST(CaseCompare, StrcasecmpAndSpans)
{
    EXPECT_EQ(0, v::strcasecmp("HeLLo", "hello"));
    EXPECT_LT(v::strcasecmp("abc", "abd"), 0);
    // Three characters compare equal without regard to case; the fourth pair, x against y, decides
    // the next check.
    EXPECT_EQ(0, v::strncasecmp("ABCx", "abcy", 3));
    EXPECT_NE(0, v::strncasecmp("ABCx", "abcy", 4));
    EXPECT_EQ(3u, v::strspn("aabxa", "ab"));
    EXPECT_EQ(2u, v::strcspn("xy,z", ",;"));
    const char* s = "key=value";
    EXPECT_EQ(s + 3, v::strpbrk(s, "=:"));
    // A character that is absent yields the terminator at index 9 instead of null.
    EXPECT_EQ(s + 9, v::strchrnul(s, '#'));
}

}  // namespace

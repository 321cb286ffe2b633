// The generic sysctl value handlers: what each write stores or refuses (leaving the value),
// the texts reads give, and reads of any size from any offset giving the bytes of one whole
// read.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <host_console.h>
#include <host_cred.h>
#include <varnu/binfmts.h>
#include <varnu/coredump.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/panic.h>
#include <varnu/sysctl.h>

namespace varnu {
namespace {

// Passes the handler a writable copy of the text, its length without the terminating null, and a
// position held by value, so a position the handler moves is lost to the caller. Through lenp a
// case sees the length as the handler left it, that is, how much it claims to have taken: 6 for "7
// 8 9\n", 0 for a write refused outright.
int do_write(const sysctl_table* t, const char* text, s64 pos, size_t* lenp = nullptr)
{
    std::string buf = text;
    size_t len = buf.size();
    int err = t->proc_handler(t, 1, buf.data(), &len, &pos);
    if (lenp)
        *lenp = len;
    return err;
}

// Makes a single call and trusts the handler to cut len down to the bytes it produced. There is no
// loop, so a text longer than size comes back truncated. An error fails the running test and
// yields an empty string.
std::string do_read(const sysctl_table* t, s64 pos = 0, size_t size = 4096)
{
    std::vector<char> buf(size + 1, '\0');
    size_t len = size;
    int err = t->proc_handler(t, 0, buf.data(), &len, &pos);
    EXPECT_EQ(err, 0);
    return std::string(buf.data(), err ? 0 : len);
}

// The writes-at-non-zero-position policy is a global setting: every case starts strict.
class SysctlHandler : public ::testing::Test {
protected:
    void SetUp() override { sysctl_writes_strict = 1; }
    // Some cases switch the policy to -1 or 0 and do not put it back. Restoring it here also
    // covers a case that an ASSERT ends early, and keeps the change from other tests in the same
    // program.
    void TearDown() override { sysctl_writes_strict = 1; }
};

// All three elements are listed, so a row also shows which ones the write left at their starting
// values of 10, 20 and 30.
struct int_case {
    const char* text;
    int want_err;
    int want[3];
};

TEST_F(SysctlHandler, IntVectorWritesStoreOrRefuse)
{
    // The number's prefix chooses the base, so 0x10 is 16 and 010 is 8. 2147483648 is one above
    // the largest int, and 4294967296 would turn into 0 if it were cut to 32 bits instead of
    // refused. Fewer numbers than elements leave the rest alone, and a surplus number is ignored
    // without an error.
    const int_case cases[] = {
        {"1 2 3", 0, {1, 2, 3}},
        {"  -5\n", 0, {-5, 20, 30}},
        {"0x10\t010", 0, {16, 8, 30}},
        {"-2147483648", 0, {-2147483647 - 1, 20, 30}},
        {"2147483647", 0, {2147483647, 20, 30}},
        {"2147483648", -EINVAL, {10, 20, 30}},
        {"4294967296", -EINVAL, {10, 20, 30}},
        {"abc", -EINVAL, {10, 20, 30}},
        {"", 0, {10, 20, 30}},  // an empty write takes nothing
        {"   \n", -EINVAL, {10, 20, 30}},
        {"-", -EINVAL, {10, 20, 30}},
        {"12abc", -EINVAL, {10, 20, 30}},
        {"000000000000000000007", -EINVAL, {10, 20, 30}},  // 21 characters
        {"00000000000000000007", 0, {7, 20, 30}},          // 20 characters (octal 7)
        // Elements converted before a bad one keep their new values.
        {"1 x 3", -EINVAL, {1, 20, 30}},
        {"4 5 6 7", 0, {4, 5, 6}},
    };
    for (const int_case& c : cases) {
        // The vector is built anew for each row, because even a refused write can have changed its
        // first elements.
        int v[3] = {10, 20, 30};
        sysctl_table t = {"v", v, sizeof(v), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
        EXPECT_EQ(do_write(&t, c.text, 0), c.want_err) << c.text;
        EXPECT_EQ(v[0], c.want[0]) << c.text;
        EXPECT_EQ(v[1], c.want[1]) << c.text;
        EXPECT_EQ(v[2], c.want[2]) << c.text;
    }
}

TEST_F(SysctlHandler, IntVectorReadsTabSeparatedWithNewline)
{
    int v[3] = {1, -2, 300};
    sysctl_table t = {"v", v, sizeof(v), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
    EXPECT_EQ(do_read(&t), "1\t-2\t300\n");
    size_t len;
    ASSERT_EQ(do_write(&t, "7 8 9\n", 0, &len), 0);
    // The newline counts as taken, so a program that checks for a short write is not led to send
    // the remainder.
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(do_read(&t), "7\t8\t9\n");
}

TEST_F(SysctlHandler, WriteAtNonZeroPositionFollowsThePolicy)
{
    int v = 1;
    sysctl_table t = {"v", &v, sizeof(v), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
    size_t len;
    // Strict: the write is taken whole and changes nothing.
    EXPECT_EQ(do_write(&t, "42", 5, &len), 0);
    // The writer is told that both characters were accepted, so only the unchanged value shows
    // that the write was dropped.
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(v, 1);
    // Legacy: as if at position 0.
    sysctl_writes_strict = -1;
    EXPECT_EQ(do_write(&t, "42", 5, &len), 0);
    EXPECT_EQ(v, 42);
}

// The wanted value is an int for the unsigned handlers too, since they store into the same int:
// 4294967295 is therefore expected as -1.
struct bound_case {
    sysctl_handler handler;
    const char* text;
    int want_err;
    int want;
};

TEST_F(SysctlHandler, BoundedWritesRefuseOutOfRange)
{
    // The error tells the handlers apart: 11 is -EINVAL from the signed one but -ERANGE from the
    // unsigned one, which gives -EINVAL for a minus sign. The plain proc_douintvec rows get the
    // same bounds in their table and still store 4294967295, so that handler does not apply them.
    const bound_case cases[] = {
        {proc_dointvec_minmax, "10", 0, 10},
        {proc_dointvec_minmax, "11", -EINVAL, 5},
        {proc_dointvec_minmax, "-1", -EINVAL, 5},
        {proc_douintvec_minmax, "3", 0, 3},
        {proc_douintvec_minmax, "11", -ERANGE, 5},
        {proc_douintvec_minmax, "-1", -EINVAL, 5},
        {proc_douintvec, "4294967295", 0, -1},
        {proc_douintvec, "4294967296", -EINVAL, 5},
        {proc_douintvec, "-3", -EINVAL, 5},
    };
    // 0 and 10 have the same bytes as int and as unsigned, so one pair of bounds serves both kinds
    // of handler.
    int lo = 0, hi = 10;
    for (const bound_case& c : cases) {
        int v = 5;
        sysctl_table t = {"b", &v, sizeof(v), 0644, nullptr, c.handler, nullptr, &lo, &hi};
        EXPECT_EQ(do_write(&t, c.text, 0), c.want_err) << c.text;
        EXPECT_EQ(v, c.want) << c.text;
    }
}

TEST_F(SysctlHandler, UnsignedEntryHoldsExactlyOneValue)
{
    // The table size covers two elements, and that alone makes the handler refuse: the text "1"
    // would be valid for a single value. Nothing is taken and nothing is stored.
    unsigned v[2] = {5, 6};
    sysctl_table t = {"u", v, sizeof(v), 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr};
    size_t len;
    EXPECT_EQ(do_write(&t, "1", 0, &len), -EINVAL);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(v[0], 5u);
}

TEST_F(SysctlHandler, ModulesDisabledStyleBoundCanOnlyBeSet)
{
    int v = 0, one = 1;
    // Both bounds point at the same 1, so the only value a write can store is 1. The initial 0
    // lies outside the range but stays until a write succeeds, and writing 0 is refused even while
    // the value is already 0.
    sysctl_table t = {"m", &v, sizeof(v), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, &one};
    EXPECT_EQ(do_write(&t, "0", 0), -EINVAL);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(do_write(&t, "1", 0), 0);
    EXPECT_EQ(v, 1);
}

struct jiffies_case {
    sysctl_handler handler;
    const char* text;
    int want_err;
    int want_jiffies;
    const char* read_back;
};

TEST_F(SysctlHandler, JiffiesConversions)
{
    // The rows rest on 250 jiffies a second: 2 seconds are 500, and 100 user ticks are one second,
    // so 250. 10 ms are 2.5 jiffies, stored as 3, which read back as 12 ms. 8589935 seconds would
    // be 2147483750 jiffies, more than an int holds, so the old 7 stays.
    const jiffies_case cases[] = {
        {proc_dointvec_jiffies, "2", 0, 500, "2\n"},
        {proc_dointvec_jiffies, "8589935", -EINVAL, 7, "0\n"},  // above (2^31-1)/250
        {proc_dointvec_userhz_jiffies, "100", 0, 250, "100\n"},
        {proc_dointvec_ms_jiffies, "1000", 0, 250, "1000\n"},
        {proc_dointvec_ms_jiffies, "10", 0, 3, "12\n"},  // rounded up to whole jiffies
    };
    for (const jiffies_case& c : cases) {
        int v = 7;
        sysctl_table t = {"j", &v, sizeof(v), 0644, nullptr, c.handler, nullptr, nullptr, nullptr};
        EXPECT_EQ(do_write(&t, c.text, 0), c.want_err) << c.text;
        EXPECT_EQ(v, c.want_jiffies) << c.text;
        if (!c.want_err)
            EXPECT_EQ(do_read(&t), c.read_back) << c.text;
    }
}

TEST_F(SysctlHandler, UnsignedLongVectorBoundsPerElementAndSkipsNegatives)
{
    unsigned long v[2] = {10, 20};
    unsigned long lo[2] = {1, 5};
    unsigned long hi[2] = {100, 50};
    sysctl_table t = {"l", v, sizeof(v), 0644, nullptr, proc_doulongvec_minmax, nullptr, lo, hi};
    EXPECT_EQ(do_write(&t, "60 40", 0), 0);
    EXPECT_EQ(v[0], 60u);
    EXPECT_EQ(v[1], 40u);
    // 70 lies within 1 to 100 and is stored before 51 is found to be above the second element's
    // 50, so a refused write can still change part of the vector.
    EXPECT_EQ(do_write(&t, "70 51", 0), -EINVAL);
    EXPECT_EQ(v[0], 70u);
    EXPECT_EQ(v[1], 40u);
    // The negative number uses up its element without changing it, so 7 goes to the second
    // element, not the first.
    EXPECT_EQ(do_write(&t, "-3 7", 0), 0);
    EXPECT_EQ(v[0], 70u);
    EXPECT_EQ(v[1], 7u);
    EXPECT_EQ(do_read(&t), "70\t7\n");

    unsigned long ms = 0;
    sysctl_table m = {"ms", &ms, sizeof(ms), 0644, nullptr, proc_doulongvec_ms_jiffies_minmax, nullptr,
                      nullptr, nullptr};
    // 1000 ms at 250 jiffies a second are stored as 250, and the read converts them back.
    EXPECT_EQ(do_write(&m, "1000", 0), 0);
    EXPECT_EQ(ms, 250u);
    EXPECT_EQ(do_read(&m), "1000\n");
}

TEST_F(SysctlHandler, StringKeepsWhatFitsAndStopsAtNewline)
{
    struct {
        const char* initial;
        const char* text;
        s64 pos;
        const char* want;
    } cases[] = {
        {"old", "abcdefghij", 0, "abcdefg"},  // 8 bytes hold 7 characters
        {"old", "ab\ncd", 0, "ab"},
        {"abcd", "XY", 2, "abXY"},  // strict: stored from the position
        {"abcd", "XY", 4, "abcdXY"},
        {"abcd", "XY", 5, "abcd"},  // beyond the end: taken and dropped
    };
    for (const auto& c : cases) {
        char s[8] = {};
        strcpy(s, c.initial);
        sysctl_table t = {"s", s, sizeof(s), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr};
        size_t len;
        EXPECT_EQ(do_write(&t, c.text, c.pos, &len), 0) << c.text;
        // The full length is reported even when part of the text is dropped: "abcdefghij" counts
        // as 10 although only 7 characters are kept.
        EXPECT_EQ(len, strlen(c.text)) << c.text;
        EXPECT_STREQ(s, c.want) << c.text;
    }
    char s[8] = "abcd";
    sysctl_table t = {"s", s, sizeof(s), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr};
    // With the same position 2 that gave "abXY" under the strict policy, this mode ignores the
    // position and replaces the old text.
    sysctl_writes_strict = 0;
    ASSERT_EQ(do_write(&t, "XY", 2), 0);
    EXPECT_STREQ(s, "XY");  // other modes start at the beginning
    EXPECT_EQ(do_read(&t), "XY\n");
}

TEST_F(SysctlHandler, LargeBitmapRangesReadAndWrite)
{
    u32 words[2] = {};
    u32* map = words;
    // For this handler the size is a number of bits, not bytes, so the valid bits are 0 to 39 of
    // the 64 in the array. The data field holds the address of the pointer to the map, hence the
    // extra variable.
    sysctl_table t = {"b", &map, 40, 0644, nullptr, proc_do_large_bitmap, nullptr, nullptr, nullptr};
    EXPECT_EQ(do_read(&t), "\n");
    ASSERT_EQ(do_write(&t, "1-3,5,39\n", 0), 0);
    // Bits 1, 2, 3 and 5 add up to 2 + 4 + 8 + 32 = 0x2e. Bit 39 is bit 7 of the second word,
    // 0x80.
    EXPECT_EQ(words[0], 0x2eu);
    EXPECT_EQ(words[1], 0x80u);
    EXPECT_EQ(do_read(&t), "1-3,5,39\n");

    // 40 is one past the last bit; the others are a reversed range, ranges with an end missing,
    // and a text that is no number.
    const char* bad[] = {"40", "3-1", "-1", "1-", "a"};
    for (const char* text : bad) {
        EXPECT_EQ(do_write(&t, text, 0), -EINVAL) << text;
        EXPECT_EQ(words[0], 0x2eu) << text;
    }
    // A write past the start adds to the bits already set.
    ASSERT_EQ(do_write(&t, "7", 9), 0);
    EXPECT_EQ(do_read(&t), "1-3,5,7,39\n");
    // The text names bit 0 and does not mean an empty map. A write at position 0 replaces the old
    // contents, so the earlier bits disappear.
    ASSERT_EQ(do_write(&t, "0", 0), 0);
    EXPECT_EQ(do_read(&t), "0\n");
}

TEST_F(SysctlHandler, AdministratorAndTaintHandlersNeedTheCapability)
{
    int v = 0, lo = 0, hi = 2;
    sysctl_table admin = {"a", &v, sizeof(v), 0644, nullptr, sysctl_int_minmax_admin, nullptr, &lo, &hi};
    sysctl_table taint = {"t", nullptr, sizeof(long), 0644, nullptr, sysctl_taint_handler, nullptr, nullptr,
                          nullptr};
    {
        host::cred_scope c;
        c.unprivileged();
        // The value 1 is within the bounds of 0 to 2, so the refusal can only come from the
        // missing capability.
        EXPECT_EQ(do_write(&admin, "1", 0), -EPERM);
        EXPECT_EQ(do_write(&taint, "1", 0), -EPERM);
        EXPECT_EQ(v, 0);
    }
    EXPECT_EQ(do_write(&admin, "2", 0), 0);
    EXPECT_EQ(v, 2);
    // The capability does not lift the bounds.
    EXPECT_EQ(do_write(&admin, "3", 0), -EINVAL);
}

// The pair "kernel.core_pattern" and "fs.suid_dumpable": a pattern that is neither a full
// path nor a pipe, with privileged programs dumping as root (2), draws the warning from a
// write of either; anything else does not.
TEST_F(SysctlHandler, CoreDumpSettingsWarnOfAnUnsafePair)
{
    const int lo = 0, hi = 2;
    sysctl_table pattern = {"core_pattern", core_pattern, CORENAME_MAX_SIZE, 0644, nullptr, sysctl_string_coredump,
                            nullptr, nullptr, nullptr};
    sysctl_table dumpable = {"suid_dumpable", &suid_dumpable, sizeof(int), 0644, nullptr,
                             sysctl_int_minmax_coredump, nullptr, const_cast<int*>(&lo), const_cast<int*>(&hi)};
    char saved_pattern[CORENAME_MAX_SIZE];
    // Both settings are globals that the handlers write directly, so they are saved here and put
    // back at the end. The checks in between are EXPECTs, which do not leave the function before
    // the restore.
    memcpy(saved_pattern, core_pattern, sizeof(saved_pattern));
    int saved_dumpable = suid_dumpable;
    const struct {
        const sysctl_table* entry;
        const char* text;
        int dumpable_before;
        bool warns;
    } cases[] = {
        {&dumpable, "2", 0, true},     // the pattern is "core"
        {&pattern, "core.%p", 2, true},
        {&pattern, "/var/core", 2, false},
        {&pattern, "|/sbin/save", 2, false},
        {&dumpable, "1", 0, false},
    };
    for (const auto& c : cases) {
        // The untouched half of the pair must be known before the write: rows that write
        // suid_dumpable rely on this "core", and rows that write the pattern rely on
        // dumpable_before.
        strcpy(core_pattern, "core");
        suid_dumpable = c.dumpable_before;
        std::string log;
        {
            // The capture ends with this block, before the log is searched, and the string it
            // fills is declared outside so that it outlives it.
            host::console_capture capture(&log, 8);
            EXPECT_EQ(do_write(c.entry, c.text, 0), 0);
        }
        EXPECT_EQ(log.find("Unsafe core_pattern used with fs.suid_dumpable=2.\n"
                           "Pipe handler or fully qualified core dump path required.\n"
                           "Set kernel.core_pattern before fs.suid_dumpable.\n") != std::string::npos,
                  c.warns)
            << c.entry->procname << " " << c.text << ": " << log;
    }
    memcpy(core_pattern, saved_pattern, sizeof(saved_pattern));
    suid_dumpable = saved_dumpable;
}

TEST_F(SysctlHandler, TaintBitsAreOnlyAdded)
{
    // Taint cannot be cleared again through this handler, so the test compares with whatever bits
    // were set earlier instead of assuming zero.
    u32 before = taint_mask_get();
    sysctl_table taint = {"t", nullptr, sizeof(long), 0644, nullptr, sysctl_taint_handler, nullptr, nullptr,
                          nullptr};
    ASSERT_EQ(do_write(&taint, "64", 0), 0);  // TAINT_USER
    EXPECT_EQ(taint_mask_get(), before | 64u);
    ASSERT_EQ(do_write(&taint, "0", 0), 0);
    EXPECT_EQ(taint_mask_get(), before | 64u);
    EXPECT_EQ(do_read(&taint), std::to_string(before | 64u) + "\n");
}

TEST_F(SysctlHandler, BpfUnprivilegedLocksAtOne)
{
    int v = 0;
    sysctl_table t = {"u", &v, sizeof(v), 0644, nullptr, proc_bpf_unpriv, nullptr, nullptr, nullptr};
    EXPECT_EQ(do_write(&t, "3", 0), -EINVAL);
    // 2 is written before 1 to show that it does not lock: the change to 1 is still accepted.
    // After that 0 fails with -EPERM, unlike the out-of-range 3, which gives -EINVAL.
    EXPECT_EQ(do_write(&t, "2", 0), 0);
    EXPECT_EQ(do_write(&t, "1", 0), 0);
    EXPECT_EQ(do_write(&t, "0", 0), -EPERM);
    EXPECT_EQ(v, 1);
}

// Reading sequentially from any offset with any buffer size gives the tail of the whole text.
TEST_F(SysctlHandler, ReadsAtEveryOffsetAndSizeMatchOneWholeRead)
{
    int iv[3] = {12, -345, 6789};
    // This is above the largest int, so formatting it as signed would show up as a negative
    // number.
    unsigned uv = 4000000000u;
    unsigned long lv[2] = {1, 23456};
    char sv[16] = "hostname";
    // The set bits read as "0-1,16-19,24-27", a text with several ranges for the small buffers to
    // split.
    u32 words[2] = {0x0f0f0003u, 0};
    u32* map = words;
    const sysctl_table tables[] = {
        {"i", iv, sizeof(iv), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"u", &uv, sizeof(uv), 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr},
        {"l", lv, sizeof(lv), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
        {"s", sv, sizeof(sv), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr},
        {"b", &map, 64, 0644, nullptr, proc_do_large_bitmap, nullptr, nullptr, nullptr},
    };
    for (const sysctl_table& t : tables) {
        std::string whole = do_read(&t);
        ASSERT_FALSE(whole.empty()) << t.procname;
        EXPECT_EQ(whole.back(), '\n') << t.procname;
        for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(7)}) {
            // The start equal to the length is included: the first read there must give nothing,
            // matching the empty substr.
            for (size_t start = 0; start <= whole.size(); start++) {
                std::string got;
                s64 pos = s64(start);
                // The limit ends the loop if a handler never reports the end. The longest text
                // here has 16 characters, so one-byte reads need at most 17 calls, counting the
                // final empty one.
                for (int guard = 0; guard < 200; guard++) {
                    std::vector<char> buf(size);
                    size_t len = size;
                    // The loop never changes pos itself; it moves on only because the handler
                    // advances it by the bytes it returned.
                    ASSERT_EQ(t.proc_handler(&t, 0, buf.data(), &len, &pos), 0);
                    if (!len)
                        break;
                    got.append(buf.data(), len);
                }
                EXPECT_EQ(got, whole.substr(start)) << t.procname << " from " << start << " by " << size;
            }
        }
    }
}

}  // namespace
}  // namespace varnu

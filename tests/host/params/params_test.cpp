// The argument parser and the standard parameter types.
#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>
#include <vector>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

using namespace varnu;

namespace {

// Feeds command lines to param_parse_args through a table bound to the fixture's own fields, then
// calls the setters, getters, array and string operations directly. SetUp starts the console
// capture and builds the table. A test then parses or stores, and checks the returned pointer or
// error, the bound variables and the text gathered in log. Table entries hold addresses of the
// fixture's fields, so those fields must outlive each use of the table. The later type tests need
// no fixture and bind a local variable to a hand-built kernel_param.
struct ParamsTest : ::testing::Test {
    std::string log;
    std::optional<varnu::host::console_capture> capture;

    bool flag = false;
    int number = 7;
    int dashed = 0;
    int late = 11;
    bool unsafe = false;
    char* charp = nullptr;
    // Eight bytes hold at most seven characters plus the terminator, which is the limit the "str"
    // tests probe from both sides.
    char strbuf[8] = "";
    // Couples the buffer with its capacity. The table entry points at this descriptor, not at
    // strbuf itself.
    param_string str = {sizeof(strbuf), strbuf};

    std::vector<kernel_param> table;

    void SetUp() override
    {
        capture.emplace(&log);
        // Order matters: later tests take "cp" as table[5] and "str" as table[6], so a new entry
        // belongs at the end. The fifth member is the level, -1 for every entry except "late",
        // which has 3.
        table = {
            {"flag", nullptr, &param_ops_bool, 0644, -1, 0, &flag},
            {"number", nullptr, &param_ops_int, 0644, -1, 0, &number},
            {"dashed-name", nullptr, &param_ops_int, 0644, -1, 0, &dashed},
            {"late", nullptr, &param_ops_int, 0644, 3, 0, &late},
            {"unsafe", nullptr, &param_ops_bool, 0644, -1, KERNEL_PARAM_FL_UNSAFE, &unsafe},
            {"cp", nullptr, &param_ops_charp, 0644, -1, 0, &charp},
            {"str", nullptr, &param_ops_string, 0644, -1, 0, &str},
        };
    }

    void TearDown() override
    {
        // Releases a value that a test stored through "cp". It takes the address of the pointer,
        // so a test that leaves charp pointing elsewhere has to reset it first.
        param_free_charp(&charp);
        capture.reset();
    }

    // Takes the line by reference because the parser wants writable characters and may return a
    // pointer that must still be valid after the call. The lowest and highest level are both -1,
    // which leaves the level 3 entry "late" out of range.
    char* parse(std::string& line, param_unknown_fn fallback = nullptr, char** rest = nullptr)
    {
        return param_parse_args("test", line.data(), table.data(), unsigned(table.size()), -1,
                                -1, nullptr, fallback, rest);
    }
};

struct ParseCase {
    const char* line;
    long result;  // 0: null, 1: the rest after "--", otherwise the error
    const char* rest;
    const char* log;  // a line the parse must print, or null for none at all
};

TEST_F(ParamsTest, ParseTable)
{
    // The cases run in order on the same variables, so the checks after the loop depend on the
    // sequence: dashed becomes 3 through "dashed_name" and then 4 through "dashed-name". In
    // "number=abc nosuch" the -EINVAL of the first word is replaced by the -ENOENT of the second,
    // as parsing goes on after an error.
    const ParseCase cases[] = {
        {"flag", 0, nullptr, nullptr},
        {"  number=12   flag=n ", 0, nullptr, nullptr},
        {"dashed_name=3", 0, nullptr, nullptr},
        {"numberx=1", -ENOENT, nullptr, "test: Unknown parameter `numberx'\n"},
        {"number", -EINVAL, nullptr, "test: `' invalid for parameter `number'\n"},
        {"number=abc", -EINVAL, nullptr, "test: `abc' invalid for parameter `number'\n"},
        {"number=99999999999", -ERANGE, nullptr,
         "test: `99999999999' invalid for parameter `number'\n"},
        {"str=12345678", -ENOSPC, nullptr, "test: `12345678' too large for parameter `str'\n"},
        {"dashed-name=4 -- x  y=z", 1, "x  y=z", nullptr},
        {"--=v", -ENOENT, nullptr, "test: Unknown parameter `--'\n"},
        {"number=abc nosuch", -ENOENT, nullptr, "test: `abc' invalid for parameter `number'\n"},
        {"late=5", 0, nullptr, nullptr},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Without this, a message from an earlier case could satisfy a later one, or break a case
        // that expects silence.
        log.clear();
        // A fresh writable copy for each case, since the table holds string literals.
        std::string line = c.line;
        char* ret = parse(line);
        if (c.result == 0) {
            EXPECT_EQ(ret, nullptr);
        } else if (c.result == 1) {
            // ASSERT rather than EXPECT, because an error pointer must not reach the string
            // comparison below.
            ASSERT_FALSE(IS_ERR_OR_NULL(ret));
            EXPECT_STREQ(ret, c.rest);
        } else {
            ASSERT_TRUE(IS_ERR(ret));
            EXPECT_EQ(PTR_ERR(ret), c.result);
        }
        if (c.log)
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }
    EXPECT_FALSE(flag);    // "flag=n" came after the bare "flag"
    EXPECT_EQ(number, 12);  // none of the bad values was stored
    EXPECT_EQ(dashed, 4);
    EXPECT_EQ(late, 11);  // outside the level range: skipped silently
}

TEST_F(ParamsTest, TwoErrorsBothPrintedLastReturned)
{
    // The first word gives -ENOENT and the second -EINVAL. Returning -EINVAL shows that the later
    // error replaces the earlier one, while both messages are still printed.
    std::string line = "nosuch number=x";
    char* ret = parse(line);
    EXPECT_EQ(PTR_ERR(ret), -EINVAL);
    EXPECT_NE(log.find("Unknown parameter `nosuch'"), std::string::npos);
    EXPECT_NE(log.find("`x' invalid for parameter `number'"), std::string::npos);
}

TEST_F(ParamsTest, WordsAfterDashesSurviveAnEarlierError)
{
    std::string line = "number=bad -- first second";
    char* rest = nullptr;
    char* ret = parse(line, nullptr, &rest);
    EXPECT_EQ(PTR_ERR(ret), -EINVAL);  // the error still wins the result
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "first second");

    // rest still points into the previous line here, so the null check below proves that a line
    // without "--" overwrites the pointer instead of leaving it stale.
    std::string plain = "flag";
    parse(plain, nullptr, &rest);
    EXPECT_EQ(rest, nullptr);
}

TEST_F(ParamsTest, QuotedValuesAndFallback)
{
    // Static because the callback is a lambda without captures, which can convert to a plain
    // function pointer but cannot reach a local variable. It is cleared on entry because its
    // contents would survive a repeated run of the test in one process.
    static std::vector<std::pair<std::string, std::string>> seen;
    seen.clear();
    auto fallback = [](char* param, char* val, const char* doing, void*) -> int {
        seen.emplace_back(param, val ? val : "<none>");
        EXPECT_STREQ(doing, "test");
        return 0;
    };
    std::string line = "cp=\"a b  c\" \"other=x y\" bare key=v";
    EXPECT_EQ(parse(line, fallback), nullptr);
    EXPECT_STREQ(charp, "a b  c");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("other"), std::string("x y")));
    EXPECT_EQ(seen[1], std::make_pair(std::string("bare"), std::string("<none>")));
    EXPECT_EQ(seen[2], std::make_pair(std::string("key"), std::string("v")));
}

TEST_F(ParamsTest, UnsafeParameterTaints)
{
    // A bare name is enough to set a boolean. The option still succeeds: the flag in its table
    // entry adds the message and the taint, but does not refuse the value.
    std::string line = "unsafe";
    EXPECT_EQ(parse(line), nullptr);
    EXPECT_TRUE(unsafe);
    EXPECT_NE(log.find("Setting dangerous option unsafe - tainting kernel\n"), std::string::npos);
    EXPECT_TRUE(test_taint(TAINT_USER));
}

TEST_F(ParamsTest, OptionThatEnablesInterruptsIsReported)
{
    auto enabler = [](char*, char*, const char*, void*) -> int {
        local_irq_enable();
        return 0;
    };
    // Interrupts must be off before the parse, because the report concerns a handler that turns
    // them on during its call. The handler returns 0, so the message appears although the parse
    // itself succeeds.
    local_irq_disable();
    std::string line = "sneaky";
    EXPECT_EQ(parse(line, enabler), nullptr);
    EXPECT_NE(log.find("test: option 'sneaky' enabled irq's!\n"), std::string::npos) << log;
    // Leaves interrupts enabled for the tests that follow, whatever state the parse ended in.
    local_irq_enable();
}

TEST(ParamNames, DashAndUnderscoreAreOneCharacter)
{
    EXPECT_TRUE(param_name_equal("a-b_c", "a_b-c"));
    EXPECT_FALSE(param_name_equal("abc", "abcd"));
    EXPECT_FALSE(param_name_equal("abcd", "abc"));
    // Only the first five characters count, so "root=/dev" matches "root=". In the next check "ro"
    // ends before the fifth character and must not match as a mere prefix.
    EXPECT_TRUE(param_name_equal_n("root=/dev", "root=", 5));
    EXPECT_FALSE(param_name_equal_n("ro", "root=", 5));
}

// ---- the types ---------------------------------------------------------------------------

struct IntCase {
    const kernel_param_ops* ops;
    const char* text;
    int result;
    long long stored;  // when result is 0
};

template <typename T>
long long set_and_read(const kernel_param_ops* ops, const char* text, int* result)
{
    // 42 is a marker: if the setter fails without storing, 42 is what comes back. T has to be the
    // type that ops writes, since the setter reaches the variable through an untyped pointer.
    T var = T(42);
    kernel_param kp = {"v", nullptr, ops, 0644, -1, 0, &var};
    *result = ops->set(text, &kp);
    return (long long)var;
}

TEST(ParamTypes, IntegerSetters)
{
    // One signature for all integer types. The lambdas below capture nothing, so each converts to
    // this function pointer and hides its own type behind a long long.
    struct Case {
        const char* name;
        int (*run)(const char* text, long long* value);
        const char* text;
        int result;
        long long stored;
    };
    auto byte = [](const char* t, long long* v) { int r; *v = set_and_read<unsigned char>(&param_ops_byte, t, &r); return r; };
    auto shrt = [](const char* t, long long* v) { int r; *v = set_and_read<short>(&param_ops_short, t, &r); return r; };
    auto ushrt = [](const char* t, long long* v) { int r; *v = set_and_read<unsigned short>(&param_ops_ushort, t, &r); return r; };
    auto integer = [](const char* t, long long* v) { int r; *v = set_and_read<int>(&param_ops_int, t, &r); return r; };
    auto uint = [](const char* t, long long* v) { int r; *v = set_and_read<unsigned>(&param_ops_uint, t, &r); return r; };
    auto ull = [](const char* t, long long* v) { int r; *v = set_and_read<unsigned long long>(&param_ops_ullong, t, &r); return r; };
    // The base follows the prefix, so "0x10" is 16 and "010" is 8. One trailing newline is
    // accepted, but "12a" is not. A minus sign on an unsigned type is a syntax error, -EINVAL, not
    // a range error. The largest unsigned long long appears as -1 because the result is cast to
    // long long.
    const Case cases[] = {
        {"byte hex", byte, "0x10", 0, 16},
        {"byte octal", byte, "010", 0, 8},
        {"byte range", byte, "256", -ERANGE, 42},
        {"short negative", shrt, "-32768", 0, -32768},
        {"short range", shrt, "32768", -ERANGE, 42},
        {"ushort", ushrt, "65535\n", 0, 65535},
        {"int garbage", integer, "12a", -EINVAL, 42},
        {"int empty", integer, "", -EINVAL, 42},
        {"int missing value", integer, nullptr, -EINVAL, 42},
        {"uint negative", uint, "-1", -EINVAL, 42},
        {"ullong max", ull, "18446744073709551615", 0, -1},
        {"ullong overflow", ull, "18446744073709551616", -ERANGE, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long long v;
        EXPECT_EQ(c.run(c.text, &v), c.result);
        EXPECT_EQ(v, c.stored);
    }
}

TEST(ParamTypes, Getters)
{
    char buf[PARAM_GET_BUFFER];
    bool yes = true;
    int neg = -5;
    kernel_param b = {"b", nullptr, &param_ops_bool, 0644, -1, 0, &yes};
    // The returned length counts the newline but not the terminator: "Y\n" gives 2, and "-5\n"
    // below gives 3.
    EXPECT_EQ(param_get_bool(buf, &b), 2);
    EXPECT_STREQ(buf, "Y\n");
    // Uses the same descriptor and the same variable; only the getter differs, so the inversion
    // happens while formatting and the stored value stays true.
    param_get_invbool(buf, &b);
    EXPECT_STREQ(buf, "N\n");
    kernel_param i = {"i", nullptr, &param_ops_int, 0644, -1, 0, &neg};
    EXPECT_EQ(param_get_int(buf, &i), 3);
    EXPECT_STREQ(buf, "-5\n");
}

TEST(ParamTypes, Booleans)
{
    // Three descriptors share this variable, so each step starts from the value the previous one
    // left: a null text sets it, "maybe" leaves it set, and the inverted "on" clears it for the
    // enable-only checks.
    bool var = false;
    // Starts at 5, neither 0 nor 1, so the later 1 must come from the setter.
    int bint = 5;
    kernel_param b = {"b", nullptr, &param_ops_bool, 0644, -1, 0, &var};
    kernel_param inv = {"inv", nullptr, &param_ops_invbool, 0644, -1, 0, &var};
    kernel_param eo = {"eo", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, &var};
    kernel_param bi = {"bi", nullptr, &param_ops_bint, 0644, -1, 0, &bint};

    EXPECT_EQ(param_set_bool(nullptr, &b), 0);
    EXPECT_TRUE(var);
    EXPECT_EQ(param_set_bool("maybe", &b), -EINVAL);
    EXPECT_TRUE(var);
    EXPECT_EQ(param_set_invbool("on", &inv), 0);
    EXPECT_FALSE(var);
    // Invbool has no no-value flag: a bare name on a command line is refused.
    EXPECT_FALSE(param_ops_invbool.flags & KERNEL_PARAM_OPS_FL_NOARG);

    EXPECT_EQ(param_set_bool_enable_only("n", &eo), 0);  // already off: nothing changes
    EXPECT_EQ(param_set_bool_enable_only("y", &eo), 0);
    EXPECT_TRUE(var);
    // Once the value is on, turning it off is refused with -EROFS. The earlier "n" passed because
    // the value was still off.
    EXPECT_EQ(param_set_bool_enable_only("off", &eo), -EROFS);
    EXPECT_TRUE(var);

    EXPECT_EQ(param_set_bint("Y", &bi), 0);
    EXPECT_EQ(bint, 1);
    EXPECT_EQ(param_set_bint("0", &bi), 0);
    EXPECT_EQ(bint, 0);
}

TEST_F(ParamsTest, CharpLengthLimitAndReplacement)
{
    // A copy of the "cp" entry, but its argument is still the address of the fixture's charp.
    kernel_param kp = table[5];
    // Exactly 1024 characters are accepted and 1025 refused. The refusal must come before the old
    // value is released, because the first string is still read back afterwards.
    std::string ok(1024, 'a');
    EXPECT_EQ(param_set_charp(ok.c_str(), &kp), 0);
    EXPECT_EQ(std::string(charp), ok);
    EXPECT_NE(charp, ok.c_str());  // copied: the allocator is up

    std::string too_long(1025, 'b');
    EXPECT_EQ(param_set_charp(too_long.c_str(), &kp), -ENOSPC);
    EXPECT_NE(log.find("cp: string parameter too long\n"), std::string::npos);
    EXPECT_EQ(std::string(charp), ok);

    // The earlier copy is released (the sanitizer reports a leak otherwise).
    EXPECT_EQ(param_set_charp("short", &kp), 0);
    EXPECT_STREQ(charp, "short");

    // A pointer the parser did not allocate is left alone.
    char outside[] = "outside";
    charp = outside;
    param_free_charp(&charp);
    EXPECT_STREQ(charp, "outside");
    // outside is a local array that is gone by the time TearDown runs, so its address must not
    // stay in charp.
    charp = nullptr;
}

TEST_F(ParamsTest, StringMustFitItsBuffer)
{
    kernel_param kp = table[6];
    EXPECT_EQ(param_set_copystring("1234567", &kp), 0);
    EXPECT_STREQ(strbuf, "1234567");
    // Eight characters need nine bytes with the terminator, one more than strbuf has. The message
    // counts usable characters, hence 7, and the earlier text stays intact.
    EXPECT_EQ(param_set_copystring("12345678", &kp), -ENOSPC);
    EXPECT_NE(log.find("str: string doesn't fit in 7 chars.\n"), std::string::npos);
    EXPECT_STREQ(strbuf, "1234567");
    char buf[PARAM_GET_BUFFER];
    // Seven characters plus the newline that the getter appends.
    EXPECT_EQ(param_get_string(buf, &kp), 8);
    EXPECT_STREQ(buf, "1234567\n");
}

TEST_F(ParamsTest, Arrays)
{
    int elems[3] = {};
    u32 count = 99;
    // The limit is 2 although elems has room for 3, so an overlong list can be tested without a
    // real overrun, and the limit can be raised later.
    param_array arr = {2, sizeof(int), &count, &param_ops_int, elems};
    kernel_param kp = {"arr", nullptr, &param_array_ops, 0644, -1, 0, &arr};
    // Held across all the stores and the show below. The null module selects the lock of the
    // built-in parameters.
    kernel_param_lock(nullptr);

    char three[] = "1,2,3";
    // Elements are stored as they are read, so the first two values stay and count says 2 even
    // though the call fails on the third.
    EXPECT_EQ(param_array_store(three, &kp), -EINVAL);
    EXPECT_NE(log.find("arr: can only take 2 arguments\n"), std::string::npos);
    EXPECT_EQ(elems[0], 1);
    EXPECT_EQ(elems[1], 2);
    EXPECT_EQ(count, 2u);

    char bad[] = "4,x";
    // The failure is not rolled back: 4 has already replaced the first element, and count drops to
    // the one element that was converted.
    EXPECT_EQ(param_array_store(bad, &kp), -EINVAL);
    EXPECT_EQ(elems[0], 4);
    EXPECT_EQ(count, 1u);

    // The descriptor is reached through kp by address, so the new limit applies without rebuilding
    // kp.
    arr.max = 3;
    char ok[] = "7,8,9";
    EXPECT_EQ(param_array_store(ok, &kp), 0);
    char buf[PARAM_GET_BUFFER];
    // Three digits, two commas and one newline make 6.
    EXPECT_EQ(param_array_show(buf, &kp), 6);
    EXPECT_STREQ(buf, "7,8,9\n");
    kernel_param_unlock(nullptr);
}

// A module's parameters are guarded by the module's own lock, the built-in ones by the
// global one: storing a module's parameter under its lock draws no warning, and the lock of
// the built-in parameters is not the module's.
TEST_F(ParamsTest, AModulesParametersTakeTheModulesOwnLock)
{
    module mod{};
    // The module is built by hand, so its lock has to be initialised before kernel_param_lock can
    // take it.
    __mutex_init(&mod.param_lock, "&mod->param_lock", nullptr);
    int elems[2] = {};
    u32 count = 0;
    param_array arr = {2, sizeof(int), &count, &param_ops_int, elems};
    // The second member names the owning module; it is null for the other parameters in these
    // tests.
    kernel_param kp = {"arr", &mod, &param_array_ops, 0644, -1, 0, &arr};
    kernel_param_lock(&mod);
    EXPECT_TRUE(mutex_is_locked(&mod.param_lock));
    char text[] = "5,6";
    EXPECT_EQ(param_array_store(text, &kp), 0);
    kernel_param_unlock(&mod);
    EXPECT_EQ(elems[1], 6);
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;

    // With the global lock held, the module's lock must still read as free, which proves that they
    // are two separate locks.
    kernel_param_lock(nullptr);
    EXPECT_FALSE(mutex_is_locked(&mod.param_lock));
    kernel_param_unlock(nullptr);
}

TEST_F(ParamsTest, ArrayOfStringsReleasedByTableFree)
{
    char* elems[2] = {};
    u32 count = 0;
    // The element size is that of a pointer, and each element goes through param_ops_charp, so
    // every name becomes its own allocated copy.
    param_array arr = {2, sizeof(char*), &count, &param_ops_charp, elems};
    kernel_param kp = {"names", nullptr, &param_array_ops, 0644, -1, 0, &arr};
    kernel_param_lock(nullptr);
    char text[] = "one,two";
    EXPECT_EQ(param_array_store(text, &kp), 0);
    kernel_param_unlock(nullptr);
    EXPECT_STREQ(elems[0], "one");
    EXPECT_STREQ(elems[1], "two");
    // Frees both copies; the leak checker holds us to it.
    param_table_free(&kp, 1);
}

}  // namespace

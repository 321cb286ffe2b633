// One parameter checked against a table that holds an entry of every kind.
#include "ctx_fixture.h"

namespace varnu::ctx_test {
namespace {

// Drives fs_parse from a table: p_desc declares the options, and each row gives a key, its form
// and value, and the option number or error, parsed value and log line expected back. The main
// test runs each row in a context of its own and compares the result with the whole log, so a new
// case is usually just a new row. p_opt starts at 1 and follows the order of p_specs because that
// test finds an option's entry as p_specs[got - 1]. The shorter tests call fs_parse with an
// open-file parameter, and __lookup_constant and fs_lookup_param directly.
enum p_opt : u8 { P_acl = 1, P_sync, P_mode, P_uid, P_gid, P_mask, P_size, P_order, P_data,
                  P_fd, P_old, P_undef, P_path };

// Option n must stay at index n - 1: P_size is 7 and its entry is p_specs[6]. An entry added here
// but not at the same place in p_opt makes the value checks read the wrong type.
const fs_parameter_spec p_specs[] = {
    {"acl", P_acl, PARAM_FLAG, PARAM_NEG},
    {"sync", P_sync, PARAM_BOOL, 0},
    {"mode", P_mode, PARAM_U32_OCTAL, 0},
    {"uid", P_uid, PARAM_U32, 0},
    {"gid", P_gid, PARAM_S32, 0},
    {"mask", P_mask, PARAM_U32_HEX, 0},
    {"size", P_size, PARAM_U64, PARAM_V_OPTIONAL},
    {"order", P_order, PARAM_ENUM, 0},
    {"data", P_data, PARAM_BLOB, 0},
    {"fd", P_fd, PARAM_FD, 0},
    {"old", P_old, PARAM_STRING, PARAM_DEPRECATED},
    {"undef", P_undef, PARAM_UNDEFINED, 0},
    {"path", P_path, PARAM_PATH, 0},
    {nullptr, 0, 0, 0},
};
const fs_param_enum p_enums[] = {
    {P_order, "slow", 1},
    {P_order, "fast", 2},
    // Fills the name: no terminator inside the record.
    {P_order, {'f', 'o', 'u', 'r', 't', 'e', 'e', 'n', '_', 'c', 'h', 'a', 'r', 's'}, 3},
    {0, "", 0},
};
// The messages carry this name and not that of the context's file system: the contexts are made
// for ctx_type, yet the rows expect "ptest:".
const fs_param_description p_desc = {"ptest", p_specs, p_enums};

// What a key gets when the table does not accept it, as opposed to -EINVAL for a known key with an
// unusable value.
constexpr int NOT_MINE = -PARAM_NOT_MINE;

// When result is an error, only the result and the log are checked; parsed and negated are then
// ignored.
struct row {
    const char* key;
    u8 type;            // MPARAM_*
    const char* value;  // for strings and blobs; null: none
    int result;         // option number or error
    u64 parsed;         // the value (bool as 0/1) when result is an option number
    bool negated;
    const char* message;  // the one message logged, or null
};

// Several numbers sit just past a limit: 4294967296 is 2^32, one more than a u32 holds, and
// 2147483648 is 2^31, one more than a signed 32-bit descriptor number. "noacl" with a value is not
// a negation, so the key counts as unknown. "fourteen_charsX" catches a comparison that stops at
// the end of the 14-byte name.
const row rows[] = {
    {"acl", MPARAM_FLAG, nullptr, P_acl, 1, false, nullptr},
    {"acl", MPARAM_STRING, nullptr, P_acl, 1, false, nullptr},
    {"acl", MPARAM_STRING, "1", -EINVAL, 0, false, "e ptest: Unexpected value for 'acl'"},
    {"noacl", MPARAM_STRING, nullptr, P_acl, 0, true, nullptr},
    {"noacl", MPARAM_STRING, "1", NOT_MINE, 0, false, nullptr},
    {"nosync", MPARAM_STRING, nullptr, NOT_MINE, 0, false, nullptr},  // no negated form
    {"no", MPARAM_STRING, nullptr, NOT_MINE, 0, false, nullptr},
    {"bogus", MPARAM_STRING, "1", NOT_MINE, 0, false, nullptr},
    {"sync", MPARAM_STRING, "yes", P_sync, 1, false, nullptr},
    {"sync", MPARAM_STRING, "false", P_sync, 0, false, nullptr},
    {"sync", MPARAM_STRING, nullptr, P_sync, 1, false, nullptr},
    {"sync", MPARAM_FLAG, nullptr, P_sync, 1, false, nullptr},
    {"sync", MPARAM_STRING, "2", -EINVAL, 0, false, "e ptest: Bad value for 'sync'"},
    {"mode", MPARAM_STRING, "0755", P_mode, 0755, false, nullptr},
    {"mode", MPARAM_STRING, "9", -EINVAL, 0, false, "e ptest: Bad value for 'mode'"},
    {"mode", MPARAM_STRING, nullptr, -EINVAL, 0, false, "e ptest: Bad value for 'mode'"},
    {"mode", MPARAM_FLAG, nullptr, -EINVAL, 0, false, "e ptest: Bad value for 'mode'"},
    {"uid", MPARAM_STRING, "0x10", P_uid, 16, false, nullptr},
    {"uid", MPARAM_STRING, "-1", -EINVAL, 0, false, "e ptest: Bad value for 'uid'"},
    {"uid", MPARAM_STRING, "4294967296", -EINVAL, 0, false, "e ptest: Bad value for 'uid'"},
    {"gid", MPARAM_STRING, "-5", P_gid, u32(-5), false, nullptr},
    {"mask", MPARAM_STRING, "ff", P_mask, 255, false, nullptr},
    {"size", MPARAM_STRING, "18446744073709551615", P_size, ~0ull, false, nullptr},
    {"size", MPARAM_STRING, nullptr, P_size, 0, false, nullptr},  // the value may be left out
    {"order", MPARAM_STRING, "fast", P_order, 2, false, nullptr},
    {"order", MPARAM_STRING, "fourteen_chars", P_order, 3, false, nullptr},
    {"order", MPARAM_STRING, "fourteen_charsX", -EINVAL, 0, false, "e ptest: Bad value for 'order'"},
    {"order", MPARAM_STRING, "medium", -EINVAL, 0, false, "e ptest: Bad value for 'order'"},
    {"data", MPARAM_BLOB, "\x01\x02", P_data, 0, false, nullptr},
    {"data", MPARAM_STRING, "text", -EINVAL, 0, false, "e ptest: Bad value for 'data'"},
    {"fd", MPARAM_STRING, "3", P_fd, 3, false, nullptr},
    {"fd", MPARAM_STRING, "2147483648", -EINVAL, 0, false, "e ptest: Bad value for 'fd'"},
    {"fd", MPARAM_STRING, nullptr, -EINVAL, 0, false, "e ptest: Bad value for 'fd'"},
    {"fd", MPARAM_FLAG, nullptr, -EINVAL, 0, false, "e ptest: Bad value for 'fd'"},
    {"old", MPARAM_STRING, "x", P_old, 0, false, "w ptest: Deprecated parameter 'old'"},
    {"undef", MPARAM_STRING, "x", -EINVAL, 0, false, nullptr},
    {"path", MPARAM_STRING, "/a/b", P_path, 0, false, nullptr},
};

TEST_F(ContextTest, ParameterIsCheckedAgainstItsSpec)
{
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + (r.value ? r.value : "(none)"));
        // A new context starts with an empty log, so the comparison below sees the messages of
        // this row alone.
        fs_context* fc = context_with_log(&ctx_type);
        mount_param p = {};
        p.key = r.key;
        p.type = r.type;
        // The parameter gets a writable copy, since the row holds a constant literal. The test
        // still owns it after the call and frees it.
        char* copy = r.value ? kstrdup(r.value, GFP_KERNEL) : nullptr;
        p.string = copy;
        p.size = r.value ? u32(strlen(r.value)) : 0;
        param_parse_result res;
        // The filler exposes a result that is left unset: the "data", "old" and "path" rows expect
        // 0 and would read 0xa5a5a5a5 instead.
        memset(&res, 0xa5, sizeof(res));
        int got = fs_parse(fc, &p_desc, &p, &res);
        EXPECT_EQ(got, r.result);
        if (got >= 0) {
            EXPECT_EQ(res.negated, r.negated);
            EXPECT_EQ(res.has_value, r.value != nullptr);
            // The option's type decides which field holds the value. Signed results are compared
            // by their bits, so "gid" of -5 is expected as 4294967291.
            if (p_specs[got - 1].type == PARAM_FLAG || p_specs[got - 1].type == PARAM_BOOL)
                EXPECT_EQ(res.boolean, r.parsed != 0);
            else if (p_specs[got - 1].type == PARAM_U64)
                EXPECT_EQ(res.uint_64, r.parsed);
            else
                EXPECT_EQ(res.uint_32, u32(r.parsed));
        }
        std::vector<std::string> want;
        if (r.message)
            want.emplace_back(r.message);
        // Comparing the whole list also catches a message too many, as for "undef", which must
        // fail silently.
        EXPECT_EQ(log_messages(fc), want);
        kfree(copy);
        put_fs_context(fc);
    }
}

TEST_F(ContextTest, DescriptorParameterGivenAsOpenFileTakesItsNumber)
{
    fs_context* fc = context_with_log(&ctx_type);
    mount_param p = {};
    p.key = "fd";
    p.type = MPARAM_FILE;
    // No string and no file is supplied, so the 7 expected in uint_32 can only come from here.
    p.dirfd = 7;
    param_parse_result res;
    EXPECT_EQ(fs_parse(fc, &p_desc, &p, &res), P_fd);
    EXPECT_EQ(res.uint_32, 7u);
    put_fs_context(fc);
}

TEST_F(ContextTest, ConstantLookupTakesTheFirstMatchOrTheDefault)
{
    const fs_constant table[] = {{"a", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(__lookup_constant(table, 3, "a", -1), 1);
    EXPECT_EQ(__lookup_constant(table, 3, "b", -1), 2);
    // With a count of 1 the lookup must not reach "b" in the second slot, so it returns the
    // default.
    EXPECT_EQ(__lookup_constant(table, 1, "b", -1), -1);
}

TEST_F(ContextTest, PathLookupRefusesValuesThatAreNoName)
{
    fs_context* fc = context_with_log(&ctx_type);
    mount_param p = {};
    p.key = "dev";
    p.type = MPARAM_FLAG;
    path out = {};
    EXPECT_EQ(fs_lookup_param(fc, &p, false, &out), -EINVAL);
    EXPECT_EQ(log_messages(fc), std::vector<std::string>{"e dev: not usable as path"});
    put_fs_context(fc);
}

}  // namespace
}  // namespace varnu::ctx_test

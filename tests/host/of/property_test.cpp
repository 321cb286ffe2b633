// Typed property readers: their errors (absent, no value, wrong size), big-endian conversion
// of every width, strings and string lists that must end within their value, and the
// property iterators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/of.h>

#include "dt_fixture.h"

namespace {

using namespace varnu;
using dt_test::compile_dts;
using dt_test::log_capture;

struct of_property_read : ::testing::Test {
    of_node* np = nullptr;
    // Hand-made properties for values dtc will not write.
    char unterminated[3] = {'a', 'b', 'c'};
    char list_cut[7] = {'o', 'n', 'e', '\0', 't', 'w', 'o'};
    of_property no_value = {const_cast<char*>("no-value"), 4, nullptr, nullptr};
    of_property no_nul = {const_cast<char*>("no-nul"), 3, unterminated, &no_value};
    of_property cut = {const_cast<char*>("cut"), 7, list_cut, &no_nul};

    void SetUp() override
    {
        dt_test::make_live_tree(compile_dts(R"(
/ {
    n {
        two = <0x11223344 0x55667788>;
        ten = [00 01 02 03 04 05 06 07 08 09];
        bytes = [01 ff];
        shorts = /bits/ 16 <0x1234 0xfffe>;
        wide = /bits/ 64 <0x0102030405060708 0x1112131415161718>;
        str = "hello";
        list = "one", "two";
        empty;
    };
};)"));
        np = of_find_node_by_path("/n");
        ASSERT_NE(np, nullptr);
        // Hand-made properties go in front of the node's own.
        of_property* last = &no_value;
        last->next = np->properties;
        np->properties = &cut;
    }
    void TearDown() override { dt_test::reset_live_tree(); }
};

TEST_F(of_property_read, integer_readers_tell_their_errors_apart)
{
    u32 v32[4] = {};
    struct {
        const char* name;
        size_t min, max;
        int ret;
    } cases[] = {
        {"two", 1, 4, 2},    // variable: every element present
        {"two", 2, 0, 2},    // exactly the minimum
        {"two", 1, 0, 1},
        {"two", 3, 0, -EOVERFLOW},
        {"two", 1, 1, -EOVERFLOW},  // longer than the maximum
        {"absent", 1, 0, -EINVAL},
        {"no-value", 1, 0, -ENODATA},
        {"empty", 1, 0, -EOVERFLOW},
    };
    for (const auto& c : cases)
        EXPECT_EQ(of_property_read_variable_u32_array(np, c.name, v32, c.min, c.max), c.ret)
            << c.name << " " << c.min << ".." << c.max;

    u32 pair[2];
    ASSERT_EQ(of_property_read_u32_array(np, "two", pair, 2), 0);
    EXPECT_EQ(pair[0], 0x11223344u);
    EXPECT_EQ(pair[1], 0x55667788u);
    EXPECT_EQ(of_property_read_u32_array(np, "two", v32, 3), -EOVERFLOW);

    u32 one = 0;
    EXPECT_EQ(of_property_read_u32_index(np, "two", 1, &one), 0);
    EXPECT_EQ(one, 0x55667788u);
    EXPECT_EQ(of_property_read_u32_index(np, "two", 2, &one), -EOVERFLOW);
    EXPECT_EQ(of_property_read_u32_index(np, "two", 0x40000000, &one), -EOVERFLOW);  // no wrap to 0 bytes
    EXPECT_EQ(one, 0x55667788u);

    u8 b[2];
    ASSERT_EQ(of_property_read_u8_array(np, "bytes", b, 2), 0);
    EXPECT_EQ(b[1], 0xff);
    u16 h[2];
    ASSERT_EQ(of_property_read_u16_array(np, "shorts", h, 2), 0);
    EXPECT_EQ(h[0], 0x1234);
    EXPECT_EQ(h[1], 0xfffe);
    u64 w = 0;
    ASSERT_EQ(of_property_read_u64(np, "wide", &w), 0);
    EXPECT_EQ(w, 0x0102030405060708ull);
    EXPECT_EQ(of_property_read_u64_index(np, "wide", 1, &w), 0);
    EXPECT_EQ(w, 0x1112131415161718ull);
    EXPECT_EQ(of_property_read_u64(np, "bytes", &w), -EOVERFLOW);
    u64 wides[3];
    EXPECT_EQ(of_property_read_variable_u64_array(np, "wide", wides, 1, 3), 2);

    EXPECT_EQ(of_property_count_elems_of_size(np, "two", 4), 2);
    EXPECT_EQ(of_property_count_elems_of_size(np, "wide", 8), 2);
    EXPECT_EQ(of_property_count_elems_of_size(np, "absent", 4), -EINVAL);
    {
        log_capture log;
        EXPECT_EQ(of_property_count_elems_of_size(np, "ten", 4), -EINVAL);
        EXPECT_EQ(log.count("OF: size of ten in node /n is not a multiple of 4"), 1) << log.text();
    }
    EXPECT_TRUE(of_property_read_bool(np, "empty"));
    EXPECT_FALSE(of_property_read_bool(np, "absent"));
}

TEST_F(of_property_read, strings_must_end_within_their_value)
{
    const char* s = "untouched";
    EXPECT_EQ(of_property_read_string(np, "str", &s), 0);
    EXPECT_STREQ(s, "hello");
    s = "untouched";
    EXPECT_EQ(of_property_read_string(np, "no-nul", &s), -EILSEQ);
    EXPECT_EQ(of_property_read_string(np, "empty", &s), -EILSEQ);
    EXPECT_EQ(of_property_read_string(np, "absent", &s), -EINVAL);
    EXPECT_EQ(of_property_read_string(np, "no-value", &s), -ENODATA);
    EXPECT_STREQ(s, "untouched");

    EXPECT_EQ(of_property_match_string(np, "list", "two"), 1);
    EXPECT_EQ(of_property_match_string(np, "list", "three"), -ENODATA);
    EXPECT_EQ(of_property_match_string(np, "cut", "two"), -EILSEQ);
    EXPECT_EQ(of_property_match_string(np, "cut", "one"), 0);  // found before the bad tail

    EXPECT_EQ(of_property_count_strings(np, "list"), 2);
    EXPECT_EQ(of_property_count_strings(np, "cut"), -EILSEQ);
    EXPECT_EQ(of_property_count_strings(np, "empty"), -ENODATA);
    const char* out[3] = {};
    EXPECT_EQ(of_property_read_string_array(np, "list", out, 3), 2);
    EXPECT_STREQ(out[0], "one");
    EXPECT_STREQ(out[1], "two");
    EXPECT_EQ(of_property_read_string_array(np, "list", out, 1), 1);
    const char* one = nullptr;
    EXPECT_EQ(of_property_read_string_index(np, "list", 1, &one), 0);
    EXPECT_STREQ(one, "two");
    EXPECT_EQ(of_property_read_string_index(np, "list", 3, &one), -ENODATA);
    EXPECT_EQ(of_property_read_string_index(np, "list", -1, &one), -EINVAL);
    EXPECT_EQ(of_property_read_string_index(np, "cut", 0, &one), 0);  // only the strings asked for
    EXPECT_EQ(of_property_read_string_index(np, "cut", 1, &one), -EILSEQ);
}

TEST_F(of_property_read, iterators_stop_at_the_end_of_the_value)
{
    std::vector<u32> cells;
    const of_property* two = of_find_property(np, "two", nullptr);
    u32 v;
    for (const u32* p = of_prop_next_u32(two, nullptr, &v); p; p = of_prop_next_u32(two, p, &v))
        cells.push_back(v);
    EXPECT_EQ(cells, (std::vector<u32>{0x11223344, 0x55667788}));
    EXPECT_EQ(of_prop_next_u32(of_find_property(np, "bytes", nullptr), nullptr, &v), nullptr);  // no whole cell
    EXPECT_EQ(of_prop_next_u32(nullptr, nullptr, &v), nullptr);

    std::vector<std::string> strings;
    for (const char* s = of_prop_next_string(&cut, nullptr); s; s = of_prop_next_string(&cut, s))
        strings.emplace_back(s);
    EXPECT_EQ(strings, (std::vector<std::string>{"one"}));  // "two" has no terminator
    const of_property* list = of_find_property(np, "list", nullptr);
    strings.clear();
    for (const char* s = of_prop_next_string(list, nullptr); s; s = of_prop_next_string(list, s))
        strings.emplace_back(s);
    EXPECT_EQ(strings, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(of_prop_next_string(&no_nul, nullptr), nullptr);
    EXPECT_EQ(of_prop_next_string(nullptr, nullptr), nullptr);
}

}  // namespace

// Typed property readers: their errors (absent, no value, wrong size), big-endian conversion
// of every width, strings and string lists that must end within their value, and the
// property iterators.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/of.h>

#include "dt_fixture.h"

namespace {

using namespace varnu;
using dt_test::compile_dts;
using dt_test::log_capture;

// The fixture builds a live tree with one node, /n, and puts three hand-made properties in front
// of those dtc compiled. Readers then find both kinds through the same list: cut, no_nul,
// no_value, then the compiled ones. The links point into the fixture object itself, so TearDown
// drops the tree while these members still exist.
struct of_property_read : ::testing::Test {
    of_node* np = nullptr;
    // Hand-made properties for values dtc will not write.
    char unterminated[3] = {'a', 'b', 'c'};
    // The value is "one" with its NUL, then "two" without one. With a length of 7 it ends right
    // after the last letter, so the first string is good and the second is not.
    char list_cut[7] = {'o', 'n', 'e', '\0', 't', 'w', 'o'};
    // A length of 4 with a null value tells "no value" (-ENODATA) from the compiled "empty", whose
    // length is 0.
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
        // A fatal failure in SetUp keeps the test body from running, so the tests use np without
        // checking it again.
        ASSERT_NE(np, nullptr);
        // Hand-made properties go in front of the node's own.
        of_property* last = &no_value;
        // The last hand-made property must take over the old head before np->properties is
        // overwritten, or the compiled properties would be lost.
        last->next = np->properties;
        np->properties = &cut;
    }
    void TearDown() override { dt_test::reset_live_tree(); }
};

// The variable reader takes a minimum and a maximum count. With a maximum of 0 it reads exactly
// the minimum and returns that. Otherwise it returns how many elements the value holds, if they
// lie within the limits. "two" is 8 bytes, so 1..4 gives 2, a minimum of 3 would need 12 bytes,
// and a maximum of 1 allows only 4; the last two are -EOVERFLOW. "empty" has 0 bytes and is too
// short in the same way.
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
    // The fixed-size readers answer 0 on success, not the count that the variable ones return.
    ASSERT_EQ(of_property_read_u32_array(np, "two", pair, 2), 0);
    EXPECT_EQ(pair[0], 0x11223344u);
    EXPECT_EQ(pair[1], 0x55667788u);
    EXPECT_EQ(of_property_read_u32_array(np, "two", v32, 3), -EOVERFLOW);

    u32 one = 0;
    // Index 1 covers bytes 4 to 7 of the 8; index 2 would need bytes 8 to 11.
    EXPECT_EQ(of_property_read_u32_index(np, "two", 1, &one), 0);
    EXPECT_EQ(one, 0x55667788u);
    EXPECT_EQ(of_property_read_u32_index(np, "two", 2, &one), -EOVERFLOW);
    EXPECT_EQ(of_property_read_u32_index(np, "two", 0x40000000, &one), -EOVERFLOW);  // no wrap to 0 bytes
    // The refused reads left the output alone: it still holds the element read at index 1.
    EXPECT_EQ(one, 0x55667788u);

    u8 b[2];
    ASSERT_EQ(of_property_read_u8_array(np, "bytes", b, 2), 0);
    EXPECT_EQ(b[1], 0xff);
    // The blob stores 0x1234 as the bytes 12 34, so a little-endian host must swap them. The two
    // bytes differ, and a missing swap would show.
    u16 h[2];
    ASSERT_EQ(of_property_read_u16_array(np, "shorts", h, 2), 0);
    EXPECT_EQ(h[0], 0x1234);
    EXPECT_EQ(h[1], 0xfffe);
    // Eight different bytes show a wrong byte order as well as swapped 32-bit halves.
    u64 w = 0;
    ASSERT_EQ(of_property_read_u64(np, "wide", &w), 0);
    EXPECT_EQ(w, 0x0102030405060708ull);
    EXPECT_EQ(of_property_read_u64_index(np, "wide", 1, &w), 0);
    EXPECT_EQ(w, 0x1112131415161718ull);
    EXPECT_EQ(of_property_read_u64(np, "bytes", &w), -EOVERFLOW);
    // There is room for three, but the value has two elements; the result tells the caller how
    // many slots were filled.
    u64 wides[3];
    EXPECT_EQ(of_property_read_variable_u64_array(np, "wide", wides, 1, 3), 2);

    EXPECT_EQ(of_property_count_elems_of_size(np, "two", 4), 2);
    EXPECT_EQ(of_property_count_elems_of_size(np, "wide", 8), 2);
    EXPECT_EQ(of_property_count_elems_of_size(np, "absent", 4), -EINVAL);
    {
        // The capture lives in its own block, so it counts only what this call logs. Ten bytes
        // leave 2 over when divided by 4. The result is -EINVAL as for an absent property, and the
        // message is what tells the two apart.
        log_capture log;
        EXPECT_EQ(of_property_count_elems_of_size(np, "ten", 4), -EINVAL);
        EXPECT_EQ(log.count("OF: size of ten in node /n is not a multiple of 4"), 1) << log.text();
    }
    // The boolean reader asks only whether the property exists, so one with an empty value is
    // true.
    EXPECT_TRUE(of_property_read_bool(np, "empty"));
    EXPECT_FALSE(of_property_read_bool(np, "absent"));
}

TEST_F(of_property_read, strings_must_end_within_their_value)
{
    // The marker text shows that the output pointer is written only on success. It is set again
    // below, and one check then covers the four failing reads.
    const char* s = "untouched";
    EXPECT_EQ(of_property_read_string(np, "str", &s), 0);
    EXPECT_STREQ(s, "hello");
    s = "untouched";
    EXPECT_EQ(of_property_read_string(np, "no-nul", &s), -EILSEQ);
    // With no bytes there is no room even for a NUL, hence -EILSEQ here. Counting the strings of
    // the same property gives -ENODATA further down.
    EXPECT_EQ(of_property_read_string(np, "empty", &s), -EILSEQ);
    EXPECT_EQ(of_property_read_string(np, "absent", &s), -EINVAL);
    EXPECT_EQ(of_property_read_string(np, "no-value", &s), -ENODATA);
    EXPECT_STREQ(s, "untouched");

    EXPECT_EQ(of_property_match_string(np, "list", "two"), 1);
    EXPECT_EQ(of_property_match_string(np, "list", "three"), -ENODATA);
    // The search passes "one" and reaches byte 4, where the three bytes left hold no NUL. The bad
    // string is reported instead of being compared.
    EXPECT_EQ(of_property_match_string(np, "cut", "two"), -EILSEQ);
    EXPECT_EQ(of_property_match_string(np, "cut", "one"), 0);  // found before the bad tail

    EXPECT_EQ(of_property_count_strings(np, "list"), 2);
    EXPECT_EQ(of_property_count_strings(np, "cut"), -EILSEQ);
    EXPECT_EQ(of_property_count_strings(np, "empty"), -ENODATA);
    const char* out[3] = {};
    EXPECT_EQ(of_property_read_string_array(np, "list", out, 3), 2);
    EXPECT_STREQ(out[0], "one");
    EXPECT_STREQ(out[1], "two");
    // The array size limits the work: one slot takes the first string and the result is 1,
    // although the value holds two.
    EXPECT_EQ(of_property_read_string_array(np, "list", out, 1), 1);
    const char* one = nullptr;
    EXPECT_EQ(of_property_read_string_index(np, "list", 1, &one), 0);
    EXPECT_STREQ(one, "two");
    EXPECT_EQ(of_property_read_string_index(np, "list", 3, &one), -ENODATA);
    // A negative index is refused as a bad argument, whereas one past the last string is missing
    // data.
    EXPECT_EQ(of_property_read_string_index(np, "list", -1, &one), -EINVAL);
    EXPECT_EQ(of_property_read_string_index(np, "cut", 0, &one), 0);  // only the strings asked for
    EXPECT_EQ(of_property_read_string_index(np, "cut", 1, &one), -EILSEQ);
}

TEST_F(of_property_read, iterators_stop_at_the_end_of_the_value)
{
    std::vector<u32> cells;
    const of_property* two = of_find_property(np, "two", nullptr);
    u32 v;
    // A null position starts the walk, and each returned position is passed back in for the next
    // cell. The pointer only marks the place in the big-endian value; the converted number is in
    // v. After 8 bytes the walk returns null.
    for (const u32* p = of_prop_next_u32(two, nullptr, &v); p; p = of_prop_next_u32(two, p, &v))
        cells.push_back(v);
    EXPECT_EQ(cells, (std::vector<u32>{0x11223344, 0x55667788}));
    EXPECT_EQ(of_prop_next_u32(of_find_property(np, "bytes", nullptr), nullptr, &v), nullptr);  // no whole cell
    // A null property is walked as an empty one, so the result of a failed lookup can be passed
    // straight in.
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

// Two devices linked through graph endpoints: one with its ports directly below it, one
// with them grouped under "ports".
TEST(of_graph, endpoints_are_walked_port_by_port_in_both_layouts)
{
    // Each remote-endpoint is paired with one that points back, so links can be followed from
    // either end. The tree also has a child that is no port, a port without endpoints, ports
    // without "reg" and a disabled device.
    dt_test::make_live_tree(compile_dts(R"(
/ {
    cam {
        port@0 { reg = <0>; cam0: endpoint@0 { reg = <0>; remote-endpoint = <&isp0>; }; };
        not-a-port { x { }; };
        port@1 { reg = <1>; };
        port@2 {
            reg = <2>;
            cam2a: endpoint@0 { reg = <0>; remote-endpoint = <&isp1>; };
            cam2b: endpoint@1 { reg = <1>; remote-endpoint = <&off0>; };
        };
    };
    isp {
        ports {
            port@0 { isp0: endpoint { remote-endpoint = <&cam0>; }; };
            port@1 { reg = <1>; isp1: endpoint { remote-endpoint = <&cam2a>; }; };
        };
    };
    off { status = "disabled"; port { off0: endpoint { remote-endpoint = <&cam2b>; }; }; };
    lonely { };
};)"));
    of_node* cam = of_find_node_by_path("/cam");
    of_node* isp = of_find_node_by_path("/isp");
    ASSERT_NE(cam, nullptr);
    ASSERT_NE(isp, nullptr);

    std::vector<std::string> walked;
    // Each endpoint found is handed back in to get the next. The walk passes over not-a-port and
    // the empty port@1, and goes from port@0 straight to port@2.
    for (of_node* ep = of_graph_get_next_endpoint(cam, nullptr); ep; ep = of_graph_get_next_endpoint(cam, ep)) {
        of_endpoint e;
        EXPECT_EQ(of_graph_parse_endpoint(ep, &e), 0);
        EXPECT_EQ(e.local_node, ep);
        // Both numbers come from "reg", of the port and of the endpoint, so the text shows
        // numbering as well as order.
        walked.push_back(std::to_string(e.port) + "/" + std::to_string(e.id));
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"0/0", "2/0", "2/1"}));
    EXPECT_EQ(of_graph_get_endpoint_count(cam), 3);
    EXPECT_EQ(of_graph_get_endpoint_count(isp), 2);

    of_node* isp_ep1 = of_find_node_by_path("/isp/ports/port@1/endpoint");
    EXPECT_EQ(of_graph_get_port_by_id(isp, 1), of_find_node_by_path("/isp/ports/port@1"));
    EXPECT_EQ(of_graph_get_port_by_id(isp, 0), of_find_node_by_path("/isp/ports/port@0"));  // no reg: 0
    EXPECT_EQ(of_graph_get_port_by_id(cam, 3), nullptr);
    // An endpoint number of -1 accepts any endpoint of the port.
    EXPECT_EQ(of_graph_get_endpoint_by_regs(isp, 1, -1), isp_ep1);
    EXPECT_EQ(of_graph_get_endpoint_by_regs(cam, 2, 1), of_find_node_by_path("/cam/port@2/endpoint@1"));
    // The port exists but has no endpoint, which gives null just as a missing port does.
    EXPECT_EQ(of_graph_get_endpoint_by_regs(cam, 1, -1), nullptr);

    // The owning device is two levels up, or three through "ports".
    EXPECT_EQ(of_graph_get_port_parent(isp_ep1), isp);
    EXPECT_EQ(of_graph_get_port_parent(of_find_node_by_path("/cam/port@0/endpoint@0")), cam);
    // The path runs from isp1 to its remote cam2a, up to port@2 and then to cam.
    EXPECT_EQ(of_graph_get_remote_port_parent(isp_ep1), cam);
    EXPECT_EQ(of_graph_get_remote_port(isp_ep1), of_find_node_by_path("/cam/port@2"));
    EXPECT_EQ(of_graph_get_remote_node(cam, 0, 0), isp);
    EXPECT_EQ(of_graph_get_remote_node(cam, 2, 1), nullptr);  // the remote device is disabled
    EXPECT_EQ(of_graph_get_remote_node(cam, 5, 0), nullptr);

    log_capture log;
    EXPECT_EQ(of_graph_get_next_endpoint(of_find_node_by_path("/lonely"), nullptr), nullptr);
    EXPECT_EQ(log.count("OF: graph: no port node found in /lonely"), 1) << log.text();
    EXPECT_EQ(of_graph_get_next_endpoint(nullptr, nullptr), nullptr);
    // These tests have no fixture, so the tree is dropped by hand.
    dt_test::reset_live_tree();
}

TEST(of_fwnode, handles_reach_the_tree_through_the_operations)
{
    // The endpoint refers to itself, so following its link must come back to the same handle. It
    // has number 3, while its port has no "reg" and counts as 0.
    dt_test::make_live_tree(compile_dts(R"(
/ {
    dev {
        wide = /bits/ 64 <0x100000002>;
        cells = <1 2 3>;
        odd = [01 02 03];
        names = "a", "b";
        ref = <&gpio 4 5>;
        gpio: gpio { #gpio-cells = <2>; };
        off { status = "disabled"; };
        child@1 { };
        port { ep: endpoint { reg = <3>; remote-endpoint = <&ep>; }; };
    };
};)"));
    of_node* dev = of_find_node_by_path("/dev");
    ASSERT_NE(dev, nullptr);
    // From here on the tree is reached through the handle's operations table, as by code that does
    // not know what kind of firmware node it holds.
    fwnode* fw = of_fwnode_handle(dev);
    const fwnode_ops* ops = fw->ops;
    ASSERT_EQ(ops, &of_fwnode_ops);

    // Other kinds of handle count as no node.
    fwnode foreign = {};
    EXPECT_EQ(ops->get(fw), fw);
    EXPECT_EQ(ops->get(&foreign), nullptr);
    EXPECT_EQ(ops->get(static_cast<fwnode*>(ERR_PTR(-ENODEV))), nullptr);
    EXPECT_EQ(ops->get(nullptr), nullptr);
    EXPECT_TRUE(ops->device_is_available(fw));
    EXPECT_FALSE(ops->device_is_available(&foreign));
    EXPECT_TRUE(ops->property_present(fw, "cells"));
    EXPECT_FALSE(ops->property_present(fw, "absent"));

    u32 cells[3] = {};
    u64 wide = 0;
    u8 odd[3];
    // A null destination asks for the element count, so "cells" gives 3; with a buffer, success is
    // 0. Four cells would need 16 bytes where there are 12, and an element size of 3 has no
    // reader, hence -ENXIO.
    struct {
        const char* name;
        unsigned size;
        void* dest;
        size_t n;
        int ret;
    } cases[] = {
        {"cells", 4, nullptr, 0, 3},
        {"cells", 4, cells, 3, 0},
        {"cells", 4, cells, 4, -EOVERFLOW},
        {"wide", 8, &wide, 1, 0},
        {"odd", 1, odd, 3, 0},
        {"odd", 3, odd, 1, -ENXIO},
        {"absent", 4, cells, 1, -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ops->property_read_int_array(fw, c.name, c.size, c.dest, c.n), c.ret) << c.name << " " << c.size;
    EXPECT_EQ(cells[2], 3u);
    EXPECT_EQ(wide, 0x100000002ull);
    const char* names[2] = {};
    EXPECT_EQ(ops->property_read_string_array(fw, "names", nullptr, 0), 2);
    // Unlike the integer reader, the string reader returns the count even when it fills a buffer.
    EXPECT_EQ(ops->property_read_string_array(fw, "names", names, 2), 2);
    EXPECT_STREQ(names[1], "b");

    // Children skip the unavailable ones.
    std::vector<std::string> kids;
    for (fwnode* c = ops->get_next_child_node(fw, nullptr); c; c = ops->get_next_child_node(fw, c))
        kids.emplace_back(to_of_node(c)->full_name);
    EXPECT_EQ(kids, (std::vector<std::string>{"gpio", "child@1", "port"}));
    // The name is given without a unit address and still finds child@1.
    EXPECT_EQ(ops->get_named_child_node(fw, "child"), of_fwnode_handle(of_find_node_by_path("/dev/child@1")));
    EXPECT_EQ(ops->get_named_child_node(fw, "off"), nullptr);
    EXPECT_EQ(ops->get_parent(fw), of_fwnode_handle(of_root));

    fwnode_ref_args ref;
    // Filling the result with ones first proves that the zeros beyond the count are written by the
    // call.
    memset(&ref, 0xff, sizeof(ref));
    ASSERT_EQ(ops->get_reference_args(fw, "ref", "#gpio-cells", 0, 0, &ref), 0);
    EXPECT_EQ(ref.fwnode, of_fwnode_handle(of_find_node_by_path("/dev/gpio")));
    EXPECT_EQ(ref.nargs, 2u);
    EXPECT_EQ(ref.args[1], 5u);
    EXPECT_EQ(ref.args[2], 0u);  // zero beyond the count
    EXPECT_EQ(ref.args[7], 0u);
    // Without a cells property the count comes from the caller: one argument is taken, although
    // the target asks for two.
    ASSERT_EQ(ops->get_reference_args(fw, "ref", nullptr, 1, 0, &ref), 0);
    EXPECT_EQ(ref.nargs, 1u);
    // The first reference uses up all three cells, the phandle and two arguments, so there is no
    // second one.
    EXPECT_EQ(ops->get_reference_args(fw, "ref", "#gpio-cells", 0, 1, &ref), -ENOENT);

    fwnode* ep = ops->graph_get_next_endpoint(fw, nullptr);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ops->graph_get_next_endpoint(fw, ep), nullptr);
    EXPECT_EQ(ops->graph_get_remote_endpoint(ep), ep);
    // This operation starts from the port, hence the step up from the endpoint first;
    // of_graph_get_port_parent above starts from the endpoint.
    EXPECT_EQ(ops->graph_get_port_parent(of_fwnode_handle(of_get_parent(to_of_node(ep)))), fw);
    fwnode_graph_endpoint gep = {};
    EXPECT_EQ(ops->graph_parse_endpoint(ep, &gep), 0);
    EXPECT_EQ(gep.id, 3u);
    EXPECT_EQ(gep.port, 0u);
    EXPECT_EQ(gep.local_fwnode, ep);
    dt_test::reset_live_tree();
}

}  // namespace

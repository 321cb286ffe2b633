// Unfolding a flattened blob into live nodes: blob order, names, phandles, the single block
// sized by the measuring pass, deep trees, malformed blobs, detached trees, the alias scan
// and the emulator's own board tree.
#include <gtest/gtest.h>

#include <libfdt.h>

#include <cstring>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <varnu/byteorder.h>
#include <varnu/memblock.h>
#include <varnu/of.h>
#include <varnu/of_fdt.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "dt_fixture.h"

namespace {

using namespace varnu;
using dt_test::compile_dts;
using dt_test::log_capture;

// The tests make trees from blobs held in local vectors, which are gone by the time TearDown runs.
// So the live tree is dropped and the boot blob pointer cleared as well, and the next test starts
// with neither.
struct unflatten : ::testing::Test {
    void TearDown() override
    {
        dt_test::reset_live_tree();
        initial_boot_params = nullptr;
    }

    // Collects the full names in sibling order and checks each child's parent link on the way, so
    // a test that compares names also tests the links upwards.
    static std::vector<std::string> children(const of_node* np)
    {
        std::vector<std::string> v;
        for (const of_node* c = np->child; c; c = c->sibling) {
            EXPECT_EQ(c->parent, np) << c->full_name;
            v.emplace_back(c->full_name);
        }
        return v;
    }

    // Gives the names in list order, which shows where a derived "name" was put and whether a
    // property was skipped.
    static std::vector<std::string> property_names(const of_node* np)
    {
        std::vector<std::string> v;
        for (const of_property* pp = np->properties; pp; pp = pp->next)
            v.emplace_back(pp->name);
        return v;
    }

    // Builds the path with the kernel's own %pOF format, so the parent links up to the root are
    // used too. The buffer takes paths of up to 127 characters.
    static std::string path_of(const of_node* np)
    {
        char buf[128];
        varnu::snprintf(buf, sizeof(buf), "%pOF", np);
        return buf;
    }
};

using names = std::vector<std::string>;

TEST_F(unflatten, children_keep_blob_order_and_get_derived_names)
{
    dt_test::make_live_tree(compile_dts(R"(
/ {
    a { };
    b@1 { c { }; d { }; e { }; };
    f { };
    ethernet@24000 { reg = <1>; };
    named@5 { name = "named"; };
};)"));
    EXPECT_STREQ(of_root->full_name, "");
    EXPECT_EQ(of_root->parent, nullptr);
    // The full name keeps the unit address, and siblings stand in the order of the source.
    EXPECT_EQ(children(of_root), (names{"a", "b@1", "f", "ethernet@24000", "named@5"}));

    of_node* b = of_find_node_by_path("/b@1");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(children(b), (names{"c", "d", "e"}));
    // The second child is reached through the first one's sibling link, and its path through the
    // parent links.
    EXPECT_EQ(path_of(b->child->sibling), "/b@1/d");

    // A derived "name" comes after the node's own properties, with its NUL counted.
    of_node* eth = of_find_node_by_path("/ethernet@24000");
    ASSERT_NE(eth, nullptr);
    EXPECT_EQ(property_names(eth), (names{"reg", "name"}));
    int len = 0;
    EXPECT_STREQ(static_cast<const char*>(of_get_property(eth, "name", &len)), "ethernet");
    // "ethernet" is 8 characters and its NUL makes 9; the unit address is left out.
    EXPECT_EQ(len, 9);
    EXPECT_STREQ(eth->name, "ethernet");

    // The root has an empty name, so its derived property is a lone NUL of length 1.
    EXPECT_STREQ(static_cast<const char*>(of_get_property(of_root, "name", &len)), "");
    EXPECT_EQ(len, 1);

    // A node's own "name" is kept and none is added.
    of_node* named = of_find_node_by_path("/named@5");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(property_names(named), (names{"name"}));
    EXPECT_STREQ(named->name, "named");

    // Each node's handle leads back to it.
    EXPECT_TRUE(is_of_node(&eth->fwnode));
    EXPECT_EQ(to_of_node(of_fwnode_handle(eth)), eth);
    EXPECT_EQ(to_of_node(nullptr), nullptr);
    // A zeroed handle has no operations table, so it is not taken for a tree node.
    fwnode other = {};
    EXPECT_EQ(to_of_node(&other), nullptr);
}

TEST_F(unflatten, phandle_properties_take_precedence_in_order)
{
    // Of "phandle" and "varnu,phandle" the first in the node wins, while "ibm,phandle" replaces
    // either of them wherever it stands. The pairs swap the order to show this: 5 or 6 depends on
    // which comes first, 7 comes out both times. A value of two bytes is ignored and leaves 0.
    struct {
        const char* props;
        phandle expected;
    } cases[] = {
        {"phandle = <5>; varnu,phandle = <6>;", 5},
        {"varnu,phandle = <6>; phandle = <5>;", 6},
        {"phandle = <5>; ibm,phandle = <7>;", 7},
        {"ibm,phandle = <7>; phandle = <5>;", 7},
        {"varnu,phandle = [00 05];", 0},  // not a whole cell
        {"", 0},
    };
    for (const auto& c : cases) {
        dt_test::make_live_tree(compile_dts(std::string("/ { n { ") + c.props + " }; };"));
        of_node* n = of_find_node_by_path("/n");
        ASSERT_NE(n, nullptr) << c.props;
        EXPECT_EQ(n->phandle, c.expected) << c.props;
    }
}

TEST_F(unflatten, measuring_pass_sizes_the_building_pass_exactly)
{
    std::vector<char> blob = dt_test::compile_dts_file(dt_test::board_dts_path());
    ASSERT_FALSE(blob.empty());

    // Without memory the function only measures: it walks the blob and returns the bytes that
    // building would need. Both passes must advance alike, or the block would be too small.
    int size = unflatten_dt_nodes(blob.data(), nullptr, nullptr, nullptr);
    ASSERT_GT(size, 0);
    // A block with a guard zone: the building pass must end exactly where measuring said.
    std::vector<u8> mem(size_t(size) + 64, 0xa5);
    // The part to be built on is zeroed and the 64 bytes behind it keep 0xa5, so a write past the
    // measured size shows in the loop below.
    memset(mem.data(), 0, size_t(size));
    of_node* root = nullptr;
    EXPECT_EQ(unflatten_dt_nodes(blob.data(), mem.data(), nullptr, &root), size);
    // The root node is the first thing in the block.
    EXPECT_EQ(root, reinterpret_cast<of_node*>(mem.data()));
    for (size_t i = size_t(size); i < mem.size(); i++)
        ASSERT_EQ(mem[i], 0xa5) << "byte " << i << " past the measured size";

    // The common worker asks for the rounded size plus the end marker, and the marker holds.
    static u64 asked;
    // The lambda has no captures, so it can be passed as a plain allocation function; that is why
    // the size it records goes into a static variable.
    auto recording_alloc = [](u64 sz, u64 align) -> void* {
        asked = sz;
        return dt_test::test_tree_alloc(sz, align);
    };
    log_capture log;
    of_node* top = nullptr;
    void* block = __unflatten_device_tree(blob.data(), nullptr, &top, recording_alloc, false);
    ASSERT_NE(block, nullptr);
    // The size is rounded up to a multiple of 4 and 4 bytes are added for the marker. A measured
    // 101, for example, would ask for 104 + 4 = 108.
    EXPECT_EQ(asked, u64((size + 3) / 4 * 4 + 4));
    u32 marker;
    // The marker sits right behind the rounded size, so an overrun by the building pass would have
    // changed it.
    memcpy(&marker, static_cast<char*>(block) + (size + 3) / 4 * 4, 4);
    EXPECT_EQ(marker, 0xdeadbeefu);
    EXPECT_EQ(log.count("marker"), 0);
    EXPECT_EQ(top, block);
    EXPECT_FALSE(of_node_check_flag(top, OF_DETACHED));
}

TEST_F(unflatten, nodes_deeper_than_the_stack_are_skipped_with_one_warning)
{
    // Seventy nodes nested in one another, then "after" as a second child of the root. The root
    // has depth 0, so n0 has depth 1 and n62 depth 63, the last of the 64 levels; n63 to n69 are
    // left out.
    std::string src = "/ { ";
    for (int i = 0; i < 70; i++)
        src += "n" + std::to_string(i) + " { ";
    for (int i = 0; i < 70; i++)
        src += "}; ";
    src += "after { }; };";
    // The capture must exist before the tree is made, since the warning comes from the unfolding
    // itself.
    log_capture log;
    dt_test::make_live_tree(compile_dts(src));

    int depth = 0;
    const of_node* np = of_root;
    // Following first children is enough, because each level of the chain has a single child and
    // n0 comes before "after" below the root.
    while (np->child) {
        np = np->child;
        depth++;
    }
    EXPECT_EQ(depth, 63);  // the root is depth 0
    EXPECT_STREQ(np->full_name, "n62");
    // The walk still counts the levels it skips. Otherwise "after" would not come back to depth 1
    // and hang below the root.
    EXPECT_NE(of_find_node_by_path("/after"), nullptr);
    EXPECT_EQ(log.count("nested deeper than 64"), 1);
}

TEST_F(unflatten, malformed_blobs_fail_cleanly)
{
    // Each block below that starts from this tree damages its own copy, so the cases do not affect
    // one another.
    std::vector<char> good = compile_dts("/ { a { x = <1>; b { }; }; c { }; };");
    // libfdt gives node and property offsets relative to the structure block, so its place in the
    // blob has to be added before bytes are changed.
    auto struct_at = [&](std::vector<char>& blob, int node_offset) {
        return blob.data() + fdt_off_dt_struct(blob.data()) + node_offset;
    };

    {
        log_capture log;
        EXPECT_EQ(__unflatten_device_tree(nullptr, nullptr, nullptr, dt_test::test_tree_alloc, false), nullptr);
        // Bytes of 0x5a do not form the magic number 0xd00dfeed. The null blob and this one
        // together log the header message once.
        std::vector<char> junk(good.size(), 0x5a);
        EXPECT_EQ(__unflatten_device_tree(junk.data(), nullptr, nullptr, dt_test::test_tree_alloc, false), nullptr);
        EXPECT_EQ(log.count("OF: fdt: Invalid device tree blob header"), 1);
    }
    {
        // The structure block ends in the middle of the tree.
        std::vector<char> cut = good;
        int b = fdt_path_offset(cut.data(), "/a/b");
        ASSERT_GT(b, 0);
        // The offset of "b" is that of its opening tag. Four bytes more keep the tag but cut off
        // the name, so the block ends inside a node.
        fdt_set_size_dt_struct(cut.data(), u32(b + 4));
        log_capture log;
        of_node* root = nullptr;
        EXPECT_EQ(__unflatten_device_tree(cut.data(), nullptr, &root, dt_test::test_tree_alloc, false), nullptr);
        // A failed unfolding gives the caller no root, not even a partial tree.
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(log.count("processing FDT"), 1) << log.text();
    }
    {
        // A property whose name lies outside the strings block is skipped with a warning.
        std::vector<char> bad = good;
        int a = fdt_path_offset(bad.data(), "/a");
        int prop = fdt_first_property_offset(bad.data(), a);
        ASSERT_GT(prop, 0);
        // Blob fields are big-endian, so the bad offset is converted before it is written.
        u32 huge = cpu_to_be32(0x7ffffff0);
        memcpy(struct_at(bad, prop) + 8, &huge, 4);  // tag, length, name offset
        log_capture log;
        of_node* root = nullptr;
        ASSERT_NE(__unflatten_device_tree(bad.data(), nullptr, &root, dt_test::test_tree_alloc, false), nullptr);
        EXPECT_EQ(log.count("Cannot locate property at 0x"), 2) << log.text();  // both passes
        ASSERT_NE(root, nullptr);
        of_node* an = root->child;
        ASSERT_NE(an, nullptr);
        // "x" is gone and only the derived name is left, yet the child "b" and the sibling "c"
        // below are still found: one bad property does not stop the walk.
        EXPECT_EQ(property_names(an), (names{"name"}));
        ASSERT_NE(an->child, nullptr);
        EXPECT_STREQ(an->child->full_name, "b");
        ASSERT_NE(an->sibling, nullptr);
        EXPECT_STREQ(an->sibling->full_name, "c");
    }
    {
        // Lengths of 2^31 or more come back from the library as negative ones. 0xffffffff
        // steps on to the value's first cell, here two no-operation tags, so the walk goes on:
        // the property is skipped. 0xfffffff4 steps back onto the property's own tag, where
        // every walk of the blob would go round for ever: the blob is refused.
        std::vector<char> blob = compile_dts("/ { a { x = <4 4>; y = <3>; }; b { }; };");
        // The property is changed inside the blob through the library's writable pointer.
        // ASSERT_NE returns from the function it stands in, which works here because the lambda
        // returns nothing.
        auto set_length = [](std::vector<char>& b, u32 length) {
            struct fdt_property* x = fdt_get_property_w(b.data(), fdt_path_offset(b.data(), "/a"), "x", nullptr);
            ASSERT_NE(x, nullptr);
            x->len = cpu_to_fdt32(length);
        };
        // As a signed number this is -1. A property's header is 12 bytes, so the next tag is
        // looked for at 12 - 1 = 11, rounded up to 12, where the value begins. With 0xfffffff4,
        // which is -12, the sum is 0 and the walk would stay on the same tag.
        set_length(blob, 0xffffffff);
        log_capture log;
        of_node* root = nullptr;
        ASSERT_NE(__unflatten_device_tree(blob.data(), nullptr, &root, dt_test::test_tree_alloc, false), nullptr);
        EXPECT_EQ(log.count("Cannot locate property at 0x"), 2) << log.text();  // both passes
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->child, nullptr);
        EXPECT_EQ(property_names(root->child), (names{"y", "name"}));
        ASSERT_NE(root->child->sibling, nullptr);
        EXPECT_STREQ(root->child->sibling->full_name, "b");

        set_length(blob, 0xfffffff4);
        // The root from the first half is cleared, so that the null found afterwards belongs to
        // the refused blob.
        root = nullptr;
        EXPECT_EQ(__unflatten_device_tree(blob.data(), nullptr, &root, dt_test::test_tree_alloc, false), nullptr);
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(log.count("OF: fdt: Structure tag at 0x"), 1) << log.text();
    }
    {
        // A "name" value without its terminator is not used as the node's name.
        std::vector<char> blob = compile_dts("/ { AB { }; };");
        // A length of 2 stores the letters without a NUL, so reading the value as a string would
        // run past its end.
        ASSERT_EQ(fdt_setprop(blob.data(), fdt_path_offset(blob.data(), "/AB"), "name", "AB", 2), 0);
        of_node* root = nullptr;
        ASSERT_NE(__unflatten_device_tree(blob.data(), nullptr, &root, dt_test::test_tree_alloc, false), nullptr);
        EXPECT_STREQ(root->child->name, "<NULL>");
    }
}

TEST_F(unflatten, a_second_blob_becomes_a_detached_tree_below_its_parent)
{
    dt_test::make_live_tree(compile_dts("/ { host { }; };"));
    of_node* host = of_find_node_by_path("/host");
    ASSERT_NE(host, nullptr);

    std::vector<char> overlay = compile_dts("/ { k1 { }; k2 { x = <1>; }; };");
    of_node* top = nullptr;
    // The given parent becomes the parent of the blob's root, and the new tree is marked detached.
    void* block = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(overlay.data()), host, &top);
    ASSERT_NE(block, nullptr);
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(of_node_check_flag(top, OF_DETACHED));
    EXPECT_EQ(top->parent, host);
    EXPECT_EQ(host->child, top);
    EXPECT_EQ(children(top), (names{"k1", "k2"}));
    // The two slashes enclose the empty name of the overlay's root.
    EXPECT_EQ(path_of(top->child), "/host//k1");  // the blob's root has an empty name
    // The detached nodes lie inside the block, so the live tree must let go of them before the
    // block is freed. One kfree is enough, as nodes and properties share that allocation.
    host->child = nullptr;
    kfree(block);

    // With 0 the very next allocation fails, and -1 switches the failing off again. The null
    // result must come with an untouched output pointer.
    host::alloc_fail_after = 0;
    top = nullptr;
    EXPECT_EQ(of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(overlay.data()), nullptr, &top), nullptr);
    host::alloc_fail_after = -1;
    EXPECT_EQ(top, nullptr);
}

TEST_F(unflatten, alias_scan_keeps_numbered_aliases_that_resolve)
{
    // An alias is split into a stem and its trailing number: ethernet12 becomes "ethernet" and 12.
    // "console" has no number and gone3 names a node that is not there, so neither gets a record.
    // The value of nested1 is itself an alias and resolves through serial0.
    dt_test::make_live_tree(compile_dts(R"(
/ {
    aliases {
        serial0 = "/soc/serial@4500";
        ethernet12 = "/soc/ethernet@24000";
        console = "/soc/serial@4500";
        gone3 = "/soc/missing";
        nested1 = "serial0";
    };
    soc { serial@4500 { }; ethernet@24000 { }; };
};)"));
    // A plain copy of a record with a defaulted comparison, so the whole list can be compared at
    // once, its order included.
    struct seen {
        std::string alias, stem;
        int id;
        std::string node;
        bool operator==(const seen&) const = default;
    };
    std::vector<seen> got;
    for (alias_prop* ap : list_entries(&aliases_lookup, &alias_prop::link))
        got.push_back({ap->alias, ap->stem, ap->id, ap->np->full_name});
    std::vector<seen> expected = {
        {"serial0", "serial", 0, "serial@4500"},
        {"ethernet12", "ethernet", 12, "ethernet@24000"},
        {"nested1", "nested", 1, "serial@4500"},
    };
    EXPECT_EQ(got, expected);
}

TEST_F(unflatten, stdout_comes_from_chosen_then_the_stdout_alias)
{
    // The rows show the order of the sources: stdout-path, then varnu,stdout-path, then the
    // "stdout" alias. Text after a colon becomes the options, so "uart:9600" looks up the alias
    // "uart" and leaves "9600".
    struct {
        const char* chosen;
        const char* aliases;
        const char* node;
        const char* options;
    } cases[] = {
        {R"(stdout-path = "/s@1"; varnu,stdout-path = "/s@2";)", "", "s@1", nullptr},
        {R"(varnu,stdout-path = "/s@2:115200n8";)", "", "s@2", "115200n8"},
        {"", R"(stdout = "/s@2";)", "s@2", nullptr},
        {R"(stdout-path = "uart:9600";)", R"(uart = "/s@1";)", "s@1", "9600"},
    };
    for (const auto& c : cases) {
        dt_test::make_live_tree(compile_dts(std::string("/ { chosen { ") + c.chosen + " }; aliases { " + c.aliases +
                                            " }; s@1 { }; s@2 { }; };"));
        ASSERT_NE(of_chosen, nullptr);
        ASSERT_NE(of_stdout, nullptr) << c.chosen;
        EXPECT_STREQ(of_stdout->full_name, c.node) << c.chosen;
        // Without a colon the options must be a null pointer, not an empty string, so the two
        // cases need different checks.
        if (c.options)
            EXPECT_STREQ(of_stdout_options, c.options);
        else
            EXPECT_EQ(of_stdout_options, nullptr);
    }

    // No chosen node: nothing is looked up, the node at unit 0 counts as chosen.
    dt_test::make_live_tree(compile_dts(R"(/ { aliases { stdout = "/s"; }; s { }; };)"));
    EXPECT_EQ(of_chosen, nullptr);
    EXPECT_EQ(of_stdout, nullptr);
    dt_test::make_live_tree(compile_dts(R"(/ { chosen@0 { stdout-path = "/s"; }; s { }; };)"));
    ASSERT_NE(of_chosen, nullptr);
    EXPECT_STREQ(of_chosen->full_name, "chosen@0");
    EXPECT_NE(of_stdout, nullptr);
}

TEST_F(unflatten, the_emulator_board_tree_expands_at_boot)
{
    std::vector<char> blob = dt_test::compile_dts_file(dt_test::board_dts_path());
    dt_test::reset_live_tree();
    // The blob is checked before it is expanded; flat_dt_expand_tree takes no argument and so
    // works on a blob set beforehand.
    ASSERT_TRUE(flat_dt_verify_blob(blob.data()));
    // The tree and the alias records come from boot memory, before the slab exists.
    memblock_boot_state_restore();
    // Boot memory is 64 MiB starting at address 0, which is all the expansion can allocate from.
    ASSERT_EQ(memblock_add(0, 0x4000000), 0);
    host::slab_available = false;
    flat_dt_expand_tree();
    // The slab is switched on again before the assertions, so a failing one cannot leave it off
    // for later tests.
    host::slab_available = true;

    ASSERT_NE(of_root, nullptr);
    EXPECT_GE(memblock.reserved.cnt, 2u);
    EXPECT_STREQ(static_cast<const char*>(of_get_property(of_root, "model", nullptr)), "QEMU MPC8544DS as P1010 RDB");
    ASSERT_NE(of_chosen, nullptr);
    EXPECT_EQ(path_of(of_chosen), "/chosen");
    ASSERT_NE(of_stdout, nullptr);
    EXPECT_EQ(path_of(of_stdout), "/soc@e0000000/serial@4500");
    // A path without a leading slash starts with an alias, so "serial0" leads to the same node.
    EXPECT_EQ(of_find_node_by_path("serial0"), of_stdout);
    EXPECT_EQ(of_alias_get_id(of_stdout, "serial"), 0);
    EXPECT_EQ(of_alias_get_highest_id("rtc"), -ENODEV);  // "rtc" has no number
    of_node* rtc = of_find_node_by_path("/soc@e0000000/i2c@3000/rtc@68");
    ASSERT_NE(rtc, nullptr);
    EXPECT_EQ(path_of(rtc), "/soc@e0000000/i2c@3000/rtc@68");
    EXPECT_STREQ(rtc->name, "rtc");
    EXPECT_EQ(of_root->phandle, 0u);
    // of_get_property returns the raw big-endian cell, so it must be converted before it is looked
    // up as a phandle.
    of_node* mpic = of_find_node_by_phandle(be32_to_cpu(*static_cast<const u32*>(of_get_property(of_root, "interrupt-parent", nullptr))));
    ASSERT_NE(mpic, nullptr);
    EXPECT_EQ(path_of(mpic), "/soc@e0000000/pic@40000");
}

}  // namespace

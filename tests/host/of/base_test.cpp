// Queries of the live tree: paths with options and aliases, phandle lookup with and without
// the cache, phandle argument lists and nexus maps, requester-id maps, compatible scoring and
// match tables, availability, navigation, alias ids and CPU nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host_alloc.h>
#include <varnu/console.h>
#include <varnu/errno.h>
#include <varnu/of.h>

#include "dt_fixture.h"

namespace {

using namespace varnu;
using dt_test::compile_dts;
using dt_test::log_capture;

struct of_base : ::testing::Test {
    void TearDown() override { dt_test::reset_live_tree(); }

    static of_node* node(const char* path)
    {
        of_node* np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
};

// A small board: a SoC bus with a serial port and a GPIO controller, labelled nodes for the
// phandle tests, and aliases.
const char* const board = R"(
/ {
    compatible = "acme,board", "acme,soc";
    #address-cells = <1>;
    #size-cells = <1>;
    aliases {
        serial0 = "/soc@e0000000/serial@4500";
        serial3 = "/soc@e0000000/serial@4600";
        soc = "/soc@e0000000";
        ethernet40 = "/soc@e0000000/serial@4600";
    };
    cpus {
        #address-cells = <1>;
        #size-cells = <0>;
        cpu@0 { device_type = "cpu"; reg = <0>; next-level-cache = <&l2>; };
        PowerPC,e500@1 { device_type = "cpu"; reg = <1>; };
    };
    l2: l2-cache { compatible = "cache"; };
    soc@e0000000 {
        compatible = "acme,soc-bus", "simple-bus";
        #address-cells = <2>;
        serial@4500 { compatible = "fsl,ns16550", "ns16550"; device_type = "serial"; };
        serial@4600 { compatible = "ns16550"; status = "disabled"; };
        serial { compatible = "ns16550"; status = "okay"; };
        gpio: gpio@f000 { compatible = "acme,gpio"; #gpio-cells = <2>; gpio-controller; };
        intc: intc { #gpio-cells = <1>; };
        nocells: nocells { };
        user {
            gpios = <&gpio 1 2 0 &intc 7>;
            short-gpios = <&gpio 1>;
            stray-gpios = <&gpio 1 2 0x7777>;
            bare = <&gpio &intc>;
            nocells-gpios = <&nocells 5>;
        };
    };
};)";

TEST_F(of_base, paths_options_and_aliases)
{
    dt_test::make_live_tree(compile_dts(board));
    of_node* serial = node("/soc@e0000000/serial@4500");
    struct {
        const char* path;
        const char* node;  // full_name, or null for no node
        const char* opts;
    } cases[] = {
        {"/", "", nullptr},
        {"/soc@e0000000/serial@4500:115200", "serial@4500", "115200"},
        {"serial0:115200", "serial@4500", "115200"},
        {"serial0", "serial@4500", nullptr},
        {"soc/serial@4500", "serial@4500", nullptr},
        {"soc/serial@4500:9600n8", "serial@4500", "9600n8"},
        {"/soc@e0000000/serial", "serial", nullptr},  // exact names: not serial@4500
        {"/soc@e0000000/seri", nullptr, nullptr},
        {"/soc@e0000000/", nullptr, nullptr},
        {"/soc@e0000000//serial@4500", nullptr, nullptr},
        {"serial", nullptr, nullptr},  // no alias of exactly that name
        {"nosuch/serial@4500", nullptr, nullptr},
        {"/soc@e0000000:opts/serial@4500", "soc@e0000000", "opts/serial@4500"},
    };
    for (const auto& c : cases) {
        const char* opts = "unset";
        of_node* np = of_find_node_opts_by_path(c.path, &opts);
        if (c.node) {
            ASSERT_NE(np, nullptr) << c.path;
            EXPECT_STREQ(np->full_name, c.node) << c.path;
        } else {
            EXPECT_EQ(np, nullptr) << c.path;
        }
        if (c.opts)
            EXPECT_STREQ(opts, c.opts) << c.path;
        else
            EXPECT_EQ(opts, nullptr) << c.path;
    }
    EXPECT_EQ(of_find_node_by_path("serial0"), serial);
}

TEST_F(of_base, alias_values_naming_each_other_end_without_a_node)
{
    dt_test::make_live_tree(compile_dts(R"(/ { aliases { a = "b"; b = "a"; c = [2f 6e]; }; n { }; };)"));
    EXPECT_EQ(of_find_node_by_path("a"), nullptr);
    EXPECT_EQ(of_find_node_by_path("c"), nullptr);  // "/n" without its terminator
    EXPECT_NE(of_find_node_by_path("/n"), nullptr);
}

TEST_F(of_base, phandle_lookup_with_and_without_the_cache)
{
    std::string src = "/ { ";
    // Handles 1..5 and 9: 6 nodes make an 8-slot cache in which 1 and 9 share a slot.
    for (int h : {1, 2, 3, 4, 5, 9})
        src += "n" + std::to_string(h) + " { phandle = <" + std::to_string(h) + ">; }; ";
    src += "};";
    dt_test::make_live_tree(compile_dts(src));

    auto check_all = [&] {
        for (int h : {1, 2, 3, 4, 5, 9}) {
            of_node* np = of_find_node_by_phandle(phandle(h));
            ASSERT_NE(np, nullptr) << h;
            EXPECT_EQ(np->full_name, "n" + std::to_string(h));
        }
        EXPECT_EQ(of_find_node_by_phandle(0), nullptr);
        EXPECT_EQ(of_find_node_by_phandle(7), nullptr);
    };
    ASSERT_EQ(phandle_cache, nullptr);
    check_all();

    of_core_init();
    ASSERT_NE(phandle_cache, nullptr);
    EXPECT_EQ(phandle_cache_mask, 7u);
    EXPECT_STREQ(phandle_cache[1]->full_name, "n9");  // the later node took the shared slot
    EXPECT_STREQ(of_find_node_by_phandle(1)->full_name, "n1");
    EXPECT_STREQ(phandle_cache[1]->full_name, "n1");  // the walk refilled the slot
    check_all();

    // A detached node is never returned, from the cache or from the walk.
    of_node* n3 = of_find_node_by_phandle(3);
    of_node_set_flag(n3, OF_DETACHED);
    log_capture log;
    EXPECT_EQ(of_find_node_by_phandle(3), nullptr);
    EXPECT_EQ(phandle_cache[3], nullptr);
    EXPECT_EQ(log.count("WARNING"), 1) << log.text();

    // No handles: no cache.
    dt_test::make_live_tree(compile_dts("/ { a { }; };"));
    EXPECT_EQ(of_populate_phandle_cache(), 0);
    EXPECT_EQ(phandle_cache, nullptr);
}

TEST_F(of_base, phandle_argument_lists)
{
    dt_test::make_live_tree(compile_dts(board));
    of_node* user = node("/soc@e0000000/user");
    of_node* gpio = node("/soc@e0000000/gpio@f000");
    of_node* intc = node("/soc@e0000000/intc");

    of_phandle_args args = {};
    ASSERT_EQ(of_parse_phandle_with_args(user, "gpios", "#gpio-cells", 0, &args), 0);
    EXPECT_EQ(args.np, gpio);
    ASSERT_EQ(args.args_count, 2);
    EXPECT_EQ(args.args[0], 1u);
    EXPECT_EQ(args.args[1], 2u);
    // Entry 1 is an empty (zero) phandle, entry 2 the interrupt controller with one cell.
    EXPECT_EQ(of_parse_phandle_with_args(user, "gpios", "#gpio-cells", 1, &args), -ENOENT);
    ASSERT_EQ(of_parse_phandle_with_args(user, "gpios", "#gpio-cells", 2, &args), 0);
    EXPECT_EQ(args.np, intc);
    ASSERT_EQ(args.args_count, 1);
    EXPECT_EQ(args.args[0], 7u);
    EXPECT_EQ(of_parse_phandle_with_args(user, "gpios", "#gpio-cells", 3, &args), -ENOENT);
    EXPECT_EQ(of_parse_phandle_with_args(user, "gpios", "#gpio-cells", -1, &args), -EINVAL);
    EXPECT_EQ(of_parse_phandle_with_args(user, "absent", "#gpio-cells", 0, &args), -ENOENT);
    EXPECT_EQ(of_count_phandle_with_args(user, "gpios", "#gpio-cells"), 3);
    EXPECT_EQ(of_count_phandle_with_args(user, "gpios", nullptr), 6);
    EXPECT_EQ(of_count_phandle_with_args(user, "absent", nullptr), -ENOENT);

    {
        // The target wants two cells but one remains.
        log_capture log;
        EXPECT_EQ(of_parse_phandle_with_args(user, "short-gpios", "#gpio-cells", 0, &args), -EINVAL);
        EXPECT_EQ(log.count("OF: /soc@e0000000/user: #gpio-cells = 2 found 1"), 1) << log.text();
        EXPECT_EQ(of_count_phandle_with_args(user, "short-gpios", "#gpio-cells"), -EINVAL);
    }
    {
        // A handle that names no node.
        log_capture log;
        EXPECT_EQ(of_parse_phandle_with_args(user, "stray-gpios", "#gpio-cells", 1, &args), -EINVAL);
        EXPECT_EQ(log.count("could not find phandle"), 1) << log.text();
    }

    // Bare handles and fixed counts.
    EXPECT_EQ(of_parse_phandle(user, "bare", 0), gpio);
    EXPECT_EQ(of_parse_phandle(user, "bare", 1), intc);
    EXPECT_EQ(of_parse_phandle(user, "bare", 2), nullptr);
    EXPECT_EQ(of_parse_phandle(user, "bare", -1), nullptr);
    ASSERT_EQ(of_parse_phandle_with_fixed_args(user, "nocells-gpios", 1, 0, &args), 0);
    EXPECT_EQ(args.np, node("/soc@e0000000/nocells"));
    EXPECT_EQ(args.args[0], 5u);
    {
        log_capture log;
        EXPECT_EQ(of_parse_phandle_with_fixed_args(user, "short-gpios", 2, 0, &args), -EINVAL);
        EXPECT_EQ(log.count("phandle gpio@f000 needs 2, found 1"), 1) << log.text();
    }
    // A target without its cells property: the fixed count stands in, or it is an error.
    of_phandle_iterator it;
    ASSERT_EQ(of_phandle_iterator_init(&it, user, "nocells-gpios", "#gpio-cells", -1), 0);
    {
        log_capture log;
        EXPECT_EQ(of_phandle_iterator_next(&it), -EINVAL);
        EXPECT_EQ(log.count("could not get #gpio-cells for /soc@e0000000/nocells"), 1) << log.text();
    }
    EXPECT_EQ(of_phandle_iterator_init(&it, user, "gpios", nullptr, -1), -EINVAL);

    // A huge count from the tree is an error, not a pointer past the list.
    dt_test::make_live_tree(compile_dts(
        "/ { t: t { #c = <0xffffffff>; }; u { l = <&t 1 2>; }; };"));
    EXPECT_EQ(of_parse_phandle_with_args(node("/u"), "l", "#c", 0, &args), -EINVAL);
}

TEST_F(of_base, nexus_maps_translate_arguments)
{
    dt_test::make_live_tree(compile_dts(R"(
/ {
    soc: soc { #gpio-cells = <2>; };
    off: off { #gpio-cells = <2>; status = "disabled"; };
    conn: connector {
        #gpio-cells = <2>;
        gpio-map = <0 0 &off 9 0>, <0 0 &soc 12 0>, <1 0 &soc 13 0>;
        gpio-map-mask = <0xf 0x0>;
        gpio-map-pass-thru = <0x0 0x1>;
    };
    bad: bad { #gpio-cells = <2>; gpio-map = <5 0 &soc 1>; };
    dev { gpios = <&conn 1 1>, <&conn 0x10 0>, <&conn 2 0>, <&bad 5 0>; };
};)"));
    of_node* dev = node("/dev");
    of_node* soc = node("/soc");
    of_phandle_args args = {};
    // Connector pin 1 is SoC pin 13; the flags cell passes through.
    ASSERT_EQ(of_parse_phandle_with_args_map(dev, "gpios", "gpio", 0, &args), 0);
    EXPECT_EQ(args.np, soc);
    ASSERT_EQ(args.args_count, 2);
    EXPECT_EQ(args.args[0], 13u);
    EXPECT_EQ(args.args[1], 1u);
    // 0x10 masks to 0; the disabled target of the first entry never matches.
    ASSERT_EQ(of_parse_phandle_with_args_map(dev, "gpios", "gpio", 1, &args), 0);
    EXPECT_EQ(args.np, soc);
    EXPECT_EQ(args.args[0], 12u);
    EXPECT_EQ(of_parse_phandle_with_args_map(dev, "gpios", "gpio", 2, &args), -EINVAL);  // no entry
    EXPECT_EQ(of_parse_phandle_with_args_map(dev, "gpios", "gpio", 3, &args), -EINVAL);  // cut short
    EXPECT_EQ(of_parse_phandle_with_args_map(dev, "gpios", "gpio", 4, &args), -ENOENT);
    EXPECT_EQ(of_parse_phandle_with_args_map(dev, "gpios", "gpio", -1, &args), -EINVAL);
}

// A map that leads back to a node already passed (itself, or round two nodes) gives up
// after the walks' hop limit instead of going round for ever.
TEST_F(of_base, nexus_maps_that_lead_back_give_up)
{
    dt_test::make_live_tree(compile_dts(R"(
/ {
    self: self { #gpio-cells = <1>; gpio-map = <0 &self 0>; };
    a: a { #gpio-cells = <1>; gpio-map = <0 &b 0>; };
    b: b { #gpio-cells = <1>; gpio-map = <0 &a 0>; };
    dev { gpios = <&self 0>, <&a 0>; };
};)"));
    for (int index : {0, 1}) {
        log_capture log;
        of_phandle_args args = {};
        EXPECT_EQ(of_parse_phandle_with_args_map(node("/dev"), "gpios", "gpio", index, &args), -EINVAL) << index;
        EXPECT_EQ(log.count("OF: /dev: gpio-map goes round in a loop"), 1) << log.text();
    }
}

TEST_F(of_base, requester_id_maps)
{
    dt_test::make_live_tree(compile_dts(R"(
/ {
    a: a { };
    b: b { };
    bus {
        msi-map = <0x0 &a 0x100 0x10>, <0x10 &b 0x200 0x10>;
        msi-map-mask = <0xff>;
    };
    badlen { msi-map = <0 &a 0>; };
    badbase { msi-map = <0x1000 &a 0 1>; msi-map-mask = <0xff>; };
};)"));
    of_node* bus = node("/bus");
    of_node* a = node("/a");
    of_node* b = node("/b");
    struct {
        u32 rid;
        of_node* want;  // target given in
        int ret;
        u32 id;
        of_node* got;
    } cases[] = {
        {0x05, nullptr, 0, 0x105, a},
        {0x315, nullptr, 0, 0x205, b},  // masked to 0x15
        {0x15, a, 0, 0x15, a},          // b's range, but a was asked for: passes through
        {0x40, nullptr, 0, 0x40, nullptr},
    };
    for (const auto& c : cases) {
        of_node* target = c.want;
        u32 id = 0;
        EXPECT_EQ(of_map_rid(bus, c.rid, "msi-map", "msi-map-mask", &target, &id), c.ret) << c.rid;
        EXPECT_EQ(id, c.id) << c.rid;
        EXPECT_EQ(target, c.got) << c.rid;
    }
    u32 id = 0;
    EXPECT_EQ(of_map_rid(a, 7, "msi-map", nullptr, nullptr, &id), 0);  // no map: unchanged
    EXPECT_EQ(id, 7u);
    of_node* target = nullptr;
    EXPECT_EQ(of_map_rid(a, 7, "msi-map", nullptr, &target, &id), -ENODEV);
    EXPECT_EQ(of_map_rid(bus, 7, "msi-map", nullptr, nullptr, nullptr), -EINVAL);
    {
        log_capture log;
        EXPECT_EQ(of_map_rid(node("/badlen"), 0, "msi-map", nullptr, nullptr, &id), -EINVAL);
        EXPECT_EQ(log.count("Error: Bad msi-map length: 12"), 1) << log.text();
        EXPECT_EQ(of_map_rid(node("/badbase"), 0, "msi-map", "msi-map-mask", nullptr, &id), -EFAULT);
        EXPECT_EQ(log.count("msi-map-mask (0xff) ignores rid-base (0x1000)"), 1) << log.text();
    }
}

TEST_F(of_base, compatible_scores_and_best_matches)
{
    dt_test::make_live_tree(compile_dts(R"(
/ {
    dev@1 { compatible = "acme,board", "acme,soc"; device_type = "serial"; };
    plain { };
};)"));
    of_node* dev = node("/dev@1");
    struct {
        const char* compat;
        const char* type;
        const char* name;
        int score;
    } cases[] = {
        {"acme,board", nullptr, nullptr, 0x3fffffff},
        {"ACME,Board", nullptr, nullptr, 0x3fffffff},
        {"acme,soc", nullptr, nullptr, 0x3ffffffb},
        {"acme,soc", "serial", nullptr, 0x3ffffffb + 2},
        {"acme,soc", "network", nullptr, 0},
        {"acme,soc", "serial", "dev", 0x3ffffffb + 3},
        {"acme,soc", "", "other", 0},
        {"acme,other", nullptr, nullptr, 0},
        {"", "serial", nullptr, 2},
        {nullptr, nullptr, "dev", 1},
        {nullptr, nullptr, nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(__of_device_is_compatible(dev, c.compat, c.type, c.name), c.score)
            << (c.compat ? c.compat : "-") << " " << (c.type ? c.type : "-") << " " << (c.name ? c.name : "-");

    const of_device_id table[] = {
        {.compatible = "acme,soc"},
        {.type = "serial", .compatible = "acme,soc"},  // more specific: wins
        {.compatible = "acme,board"},                  // earlier string: wins over both
        {.type = "serial", .compatible = "acme,soc"},  // ties the second: the earlier stays
        {},
    };
    EXPECT_EQ(of_match_node(table, dev), &table[2]);
    EXPECT_EQ(of_match_node(table + 3, dev), &table[3]);
    const of_device_id ties[] = {{.compatible = "acme,soc"}, {.compatible = "acme,soc"}, {}};
    EXPECT_EQ(of_match_node(ties, dev), &ties[0]);
    EXPECT_EQ(of_match_node(table, node("/plain")), nullptr);
    EXPECT_EQ(of_match_node(nullptr, dev), nullptr);

    const of_device_id* match = &table[0];
    EXPECT_EQ(of_find_matching_node_and_match(nullptr, ties, &match), dev);
    EXPECT_EQ(match, &ties[0]);
    EXPECT_EQ(of_find_matching_node_and_match(dev, ties, &match), nullptr);
    EXPECT_EQ(match, nullptr);
}

TEST_F(of_base, availability_follows_status)
{
    dt_test::make_live_tree(compile_dts(R"(
/ {
    none { };
    okay { status = "okay"; };
    ok { status = "ok"; };
    disabled { status = "disabled"; };
    empty { status; };
    okaying { status = "okaying"; };
    parent { a { status = "disabled"; }; b { }; c { status = "fail"; }; d { status = "ok"; }; };
};)"));
    struct {
        const char* path;
        bool available;
    } cases[] = {
        {"/none", true}, {"/okay", true}, {"/ok", true}, {"/disabled", false}, {"/empty", false}, {"/okaying", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(of_device_is_available(node(c.path)), c.available) << c.path;
    EXPECT_FALSE(of_device_is_available(nullptr));

    of_node* parent = node("/parent");
    std::vector<std::string> seen;
    for (of_node* c = of_get_next_available_child(parent, nullptr); c; c = of_get_next_available_child(parent, c))
        seen.emplace_back(c->full_name);
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "d"}));
}

// A built-in table written from its entries (OF_MATCH_TABLE): each field as given, the rest
// zero, the data pointers kept, the terminator all zeros, and matched as a literal table is.
const int serial_variant = 1;
OF_MATCH_TABLE(entry_table, {
    {.compatible = "acme,soc"},
    {.type = "serial", .compatible = "acme,soc", .data = &serial_variant},
    {.name = "dev", .type = "serial", .compatible = "acme,board"},
    {},
});

TEST_F(of_base, a_table_written_from_its_entries_matches_as_a_literal_one)
{
    const of_device_id literal[] = {
        {.compatible = "acme,soc"},
        {.type = "serial", .compatible = "acme,soc", .data = &serial_variant},
        {.name = "dev", .type = "serial", .compatible = "acme,board"},
        {},
    };
    ASSERT_EQ(sizeof(entry_table), sizeof(literal));
    for (size_t i = 0; i < std::size(literal); i++)
        EXPECT_EQ(memcmp(&entry_table[i], &literal[i], sizeof(literal[i])), 0) << "entry " << i;

    dt_test::make_live_tree(compile_dts(R"(
/ {
    dev@1 { compatible = "acme,board", "acme,soc"; device_type = "serial"; };
    plain { };
};)"));
    of_node* dev = node("/dev@1");
    EXPECT_EQ(of_match_node(entry_table, dev), &entry_table[2]);
    EXPECT_EQ(of_match_node(entry_table + 1, dev), &entry_table[2]);
    EXPECT_EQ(of_match_node(entry_table + 1, node("/plain")), nullptr);

    // A string longer than its field is the source's fault: a warning, and as much as fits.
    std::string long_compat(200, 'c');
    const of_match_entry too_long[] = {{.name = "n", .compatible = long_compat.c_str()}, {}};
    of_device_id out[2] = {};
    log_capture log;
    EXPECT_TRUE(of_match_table_fill(out, too_long, 2));
    EXPECT_EQ(log.count("WARNING"), 1) << log.text();
    EXPECT_EQ(std::string(out[0].compatible), long_compat.substr(0, sizeof(out[0].compatible) - 1));
    EXPECT_STREQ(out[0].name, "n");
    EXPECT_EQ(out[1].compatible[0], '\0');
}

TEST_F(of_base, navigation_and_tree_wide_searches)
{
    dt_test::make_live_tree(compile_dts(board));
    of_node* soc = node("/soc@e0000000");
    of_node* serial = node("/soc@e0000000/serial@4500");
    EXPECT_EQ(of_get_parent(serial), soc);
    EXPECT_EQ(of_get_parent(of_root), nullptr);
    EXPECT_EQ(of_get_parent(nullptr), nullptr);
    EXPECT_EQ(of_get_next_child(soc, nullptr), serial);
    EXPECT_EQ(of_get_next_child(nullptr, nullptr), nullptr);
    EXPECT_EQ(of_get_child_by_name(soc, "serial"), serial);  // the name without unit address
    EXPECT_EQ(of_get_child_by_name(soc, "seria"), nullptr);
    EXPECT_EQ(of_get_compatible_child(soc, "acme,gpio"), node("/soc@e0000000/gpio@f000"));
    EXPECT_TRUE(of_node_name_prefix(serial, "ser"));
    EXPECT_FALSE(of_node_name_prefix(serial, "gpio"));

    // Cells come from the nearest ancestor that has them, never from the node itself.
    EXPECT_EQ(of_n_addr_cells(serial), 2);
    EXPECT_EQ(of_n_size_cells(serial), 1);  // soc has none: the root's
    EXPECT_EQ(of_n_addr_cells(soc), 1);
    EXPECT_EQ(of_n_addr_cells(of_root), 1);

    // Every "ns16550" in depth-first order, and the walk goes on after `from`.
    std::vector<std::string> seen;
    for (of_node* np = of_find_compatible_node(nullptr, nullptr, "ns16550"); np;
         np = of_find_compatible_node(np, nullptr, "ns16550"))
        seen.emplace_back(np->full_name);
    EXPECT_EQ(seen, (std::vector<std::string>{"serial@4500", "serial@4600", "serial"}));
    EXPECT_EQ(of_find_compatible_node(nullptr, "serial", "ns16550"), serial);
    EXPECT_EQ(of_find_node_by_type(nullptr, "serial"), serial);
    EXPECT_EQ(of_find_node_by_type(serial, "serial"), nullptr);
    EXPECT_EQ(of_find_node_by_name(nullptr, "gpio"), node("/soc@e0000000/gpio@f000"));
    EXPECT_EQ(of_find_node_with_property(nullptr, "gpio-controller"), node("/soc@e0000000/gpio@f000"));

    int all = 0;
    for (of_node* np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np))
        all++;
    EXPECT_EQ(all, 14);

    EXPECT_GT(of_machine_is_compatible("acme,soc"), 0);
    EXPECT_EQ(of_machine_is_compatible("acme,other"), 0);

    char alias[8];
    EXPECT_EQ(of_modalias_node(serial, alias, sizeof(alias)), 0);
    EXPECT_STREQ(alias, "ns16550");  // vendor prefix dropped
    EXPECT_EQ(of_modalias_node(node("/cpus"), alias, sizeof(alias)), -ENODEV);

    // Attaching a property: a second one of the same name is refused.
    char v[] = "x";
    of_property extra = {const_cast<char*>("extra"), 2, v, nullptr};
    of_property dup = {const_cast<char*>("extra"), 2, v, nullptr};
    EXPECT_EQ(of_node_attach_property(serial, &extra), 0);
    EXPECT_EQ(of_node_attach_property(serial, &dup), -EEXIST);
    EXPECT_EQ(of_find_property(serial, "extra", nullptr), &extra);
}

TEST_F(of_base, alias_ids_and_bitmaps)
{
    dt_test::make_live_tree(compile_dts(board));
    of_node* s0 = node("/soc@e0000000/serial@4500");
    of_node* s3 = node("/soc@e0000000/serial@4600");
    EXPECT_EQ(of_alias_get_id(s0, "serial"), 0);
    EXPECT_EQ(of_alias_get_id(s3, "serial"), 3);
    EXPECT_EQ(of_alias_get_id(s3, "ethernet"), 40);
    EXPECT_EQ(of_alias_get_id(s0, "ethernet"), -ENODEV);
    EXPECT_EQ(of_alias_get_highest_id("serial"), 3);
    EXPECT_EQ(of_alias_get_highest_id("soc"), -ENODEV);  // no number: no alias entry

    const of_device_id uarts[] = {{.compatible = "ns16550"}, {}};
    u32 bits[2] = {~0u, ~0u};
    EXPECT_EQ(of_alias_get_alias_list(uarts, "serial", bits, 64), 0);
    EXPECT_EQ(bits[0], (1u << 0) | (1u << 3));
    EXPECT_EQ(bits[1], 0u);

    // An id beyond the bitmap: a warning and -EOVERFLOW, the others still set.
    u32 small = ~0u;
    log_capture log;
    EXPECT_EQ(of_alias_get_alias_list(uarts, "ethernet", &small, 32), -EOVERFLOW);
    EXPECT_EQ(small, 0u);
    EXPECT_EQ(log.count("OF: of_alias_get_alias_list: ID 40 >= than bitmap field 32"), 1) << log.text();
    EXPECT_EQ(of_alias_get_alias_list(uarts, "serial", &small, 32), 0);
    EXPECT_EQ(small, 0x9u);
}

TEST_F(of_base, cpu_nodes_and_cache_levels)
{
    dt_test::make_live_tree(compile_dts(board));
    of_node* cpu0 = node("/cpus/cpu@0");
    of_node* cpu1 = node("/cpus/PowerPC,e500@1");
    EXPECT_EQ(of_get_next_cpu_node(nullptr), cpu0);
    EXPECT_EQ(of_get_next_cpu_node(cpu0), cpu1);  // by device_type
    EXPECT_EQ(of_get_next_cpu_node(cpu1), nullptr);
    unsigned thread = 99;
    EXPECT_EQ(of_get_cpu_node(0, &thread), cpu0);
    EXPECT_EQ(thread, 0u);
    EXPECT_EQ(of_get_cpu_node(1, nullptr), cpu1);
    EXPECT_EQ(of_get_cpu_node(2, nullptr), nullptr);
    EXPECT_EQ(of_cpu_node_to_id(cpu0), 0);
    EXPECT_EQ(of_cpu_node_to_id(cpu1), -ENODEV);
    EXPECT_EQ(of_next_cache_level_node(cpu0), node("/l2-cache"));
    EXPECT_EQ(of_next_cache_level_node(cpu1), nullptr);
}

// A /cpus "#address-cells" that would wrap the id size in 32 bits (4 x 0x40000000 = 0) is
// refused with the message; no CPU node matches through it.
TEST_F(of_base, a_cpu_id_count_too_large_to_size_an_id_matches_nothing)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        cpus {
            #address-cells = <0x40000000>;
            #size-cells = <0>;
            cpu@0 { device_type = "cpu"; reg = <0>; };
        };
    };)"));
    log_capture log;
    EXPECT_EQ(of_get_cpu_node(0, nullptr), nullptr);
    EXPECT_GE(log.count("OF: Bad cell count for /cpus/cpu@0"), 1) << log.text();
}

TEST_F(of_base, the_stdout_node_becomes_the_preferred_console)
{
    dt_test::make_live_tree(compile_dts(
        R"(/ { chosen { stdout-path = "/uart:115200n8"; }; uart { }; other { }; };)"));
    int saved = console_set_on_cmdline;
    console_set_on_cmdline = 0;
    char name[] = "ttyS";
    EXPECT_FALSE(of_console_check(node("/other"), name, 0));
    EXPECT_FALSE(of_console_check(nullptr, name, 0));
    EXPECT_TRUE(of_console_check(node("/uart"), name, 0));
    // The console is the preferred one now and keeps its options: checking it again costs
    // no copy that nothing would ever free.
    long live = host::alloc_live;
    EXPECT_TRUE(of_console_check(node("/uart"), name, 0));
    EXPECT_EQ(host::alloc_live, live);
    console_set_on_cmdline = 1;  // a console named on the command line wins
    EXPECT_FALSE(of_console_check(node("/uart"), name, 0));
    console_set_on_cmdline = saved;
}

}  // namespace

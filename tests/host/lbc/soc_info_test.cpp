// The SoC information helpers over small trees: where each fact is read, what a missing or
// zero property falls back to, that each is kept once read, and what the emulator's board
// tree gives.
#include <gtest/gtest.h>

#include <host_hooks.h>

#include <string>

#include <varnu/fsl_soc.h>

#include "../of/dt_fixture.h"

namespace varnu::test {
namespace {

// The helpers keep their answers in process-wide state, so it is reset on both sides of a case;
// otherwise a value from one tree would answer for the next.
struct SocInfo : ::testing::Test {
    void SetUp() override { fsl_soc_host_reset(); }
    void TearDown() override
    {
        fsl_soc_host_reset();
        dt_test::reset_live_tree();
        dt_test::free_trees();
    }
    // Replaces the live tree but not the answers already kept. A case that wants a new lookup
    // calls fsl_soc_host_reset() as well.
    static void tree(const std::string& nodes)
    {
        dt_test::reset_live_tree();
        // The root has two address cells, so a parent address in a top-level `ranges` takes two
        // cells.
        dt_test::make_live_tree(
            dt_test::compile_dts("/dts-v1/; / { #address-cells = <2>; #size-cells = <2>; " + nodes + " };"));
    }
};

TEST_F(SocInfo, TheBoardTreeGivesTheEmulatorsFacts)
{
    dt_test::make_live_tree(dt_test::compile_dts_file(dt_test::board_dts_path()));
    EXPECT_EQ(get_immrbase(), 0xe0000000u);
    EXPECT_EQ(fsl_get_sys_freq(), 400000000u);  // the soc node's bus-frequency
    EXPECT_EQ(get_brgfreq(), FSL_SOC_UNKNOWN);  // no baud-rate generators
}

TEST_F(SocInfo, TheRegisterBaseIsTheFirstRangesParentAddress)
{
    // A `ranges` entry is child address, parent address and size, each with its own cell count. In
    // "two-cell child" the cells split as 0x0 0x10, then 0x0 0xe1000000, then 0x100000, so the
    // base is 0xe1000000. Reading the child address as one cell would pick the wrong ones.
    struct {
        const char* name;
        const char* nodes;
        // In "through a bus" the soc's parent address 0x20000000 is still a bus address; the bus
        // maps its 0 to 0xc0000000, which gives 0xe0000000. A `ranges` too short for one entry
        // counts as none.
        u32 base;
    } cases[] = {
        {"one-cell child", "soc { device_type = \"soc\"; #address-cells = <1>; #size-cells = <1>;"
                           " ranges = <0x0 0x0 0xffe00000 0x100000>; };", 0xffe00000},
        {"two-cell child", "soc { device_type = \"soc\"; #address-cells = <2>; #size-cells = <1>;"
                           " ranges = <0x0 0x10 0x0 0xe1000000 0x100000>; };", 0xe1000000},
        {"through a bus", "bus { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x0 0xc0000000 0x40000000>;"
                          " soc { device_type = \"soc\"; #address-cells = <1>; #size-cells = <1>;"
                          " ranges = <0x0 0x20000000 0x100000>; }; };", 0xe0000000},
        {"no ranges", "soc { device_type = \"soc\"; #address-cells = <1>; #size-cells = <1>; };", FSL_SOC_UNKNOWN},
        {"short ranges", "soc { device_type = \"soc\"; #address-cells = <1>; #size-cells = <1>; ranges = <0x0>; };",
         FSL_SOC_UNKNOWN},
        {"no soc", "bus { compatible = \"simple-bus\"; };", FSL_SOC_UNKNOWN},
    };
    for (const auto& c : cases) {
        // Without this the base found in the round before would be returned again.
        fsl_soc_host_reset();
        tree(c.nodes);
        EXPECT_EQ(get_immrbase(), c.base) << c.name;
    }
}

TEST_F(SocInfo, FrequenciesAndBaudRateFallBackAsTheTreeAllows)
{
    // The `fsl,cpm-brg` node is preferred to the cpm node, and that one to the qe node, whatever
    // their order in the tree: "cpm before qe" lists the qe first and still gives 3.
    struct {
        const char* name;
        const char* nodes;
        // A zero `clock-frequency` falls back to `bus-frequency`. A zero or absent `brg-frequency`
        // falls back to half the bus frequency, so 396000000 gives 198000000; with no bus
        // frequency either, the zero is returned as it is, not as FSL_SOC_UNKNOWN.
        u32 sys, brg, baud;
    } cases[] = {
        {"clock over bus", "soc { device_type = \"soc\"; clock-frequency = <333000000>; bus-frequency = <400000000>; };",
         333000000, FSL_SOC_UNKNOWN, FSL_SOC_UNKNOWN},
        {"zero clock", "soc { device_type = \"soc\"; clock-frequency = <0>; bus-frequency = <400000000>; };",
         400000000, FSL_SOC_UNKNOWN, FSL_SOC_UNKNOWN},
        {"neither", "soc { device_type = \"soc\"; };", FSL_SOC_UNKNOWN, FSL_SOC_UNKNOWN, FSL_SOC_UNKNOWN},
        {"serial", "serial { device_type = \"serial\"; current-speed = <115200>; };", FSL_SOC_UNKNOWN,
         FSL_SOC_UNKNOWN, 115200},
        {"serial without speed", "serial { device_type = \"serial\"; };", FSL_SOC_UNKNOWN, FSL_SOC_UNKNOWN,
         FSL_SOC_UNKNOWN},
        {"cpm brg first", "cpm { device_type = \"cpm\"; brg-frequency = <1>; };"
                          " brg { compatible = \"fsl,cpm-brg\"; clock-frequency = <8000000>; };",
         FSL_SOC_UNKNOWN, 8000000, FSL_SOC_UNKNOWN},
        {"cpm before qe", "qe { compatible = \"fsl,qe\"; brg-frequency = <2>; };"
                          " cpm { device_type = \"cpm\"; brg-frequency = <3>; };",
         FSL_SOC_UNKNOWN, 3, FSL_SOC_UNKNOWN},
        {"qe by type", "qe { device_type = \"qe\"; brg-frequency = <5>; };", FSL_SOC_UNKNOWN, 5, FSL_SOC_UNKNOWN},
        {"zero brg halves bus", "qe { compatible = \"fsl,qe\"; brg-frequency = <0>; bus-frequency = <396000000>; };",
         FSL_SOC_UNKNOWN, 198000000, FSL_SOC_UNKNOWN},
        {"no brg halves bus", "qe { compatible = \"fsl,qe\"; bus-frequency = <100>; };", FSL_SOC_UNKNOWN, 50,
         FSL_SOC_UNKNOWN},
        {"zero brg, no bus", "qe { compatible = \"fsl,qe\"; brg-frequency = <0>; };", FSL_SOC_UNKNOWN, 0,
         FSL_SOC_UNKNOWN},
    };
    for (const auto& c : cases) {
        fsl_soc_host_reset();
        tree(c.nodes);
        // All three are asked of each tree, so a property meant for one fact cannot leak into
        // another: the 8000000 of the baud-rate generator must not become the system frequency.
        EXPECT_EQ(fsl_get_sys_freq(), c.sys) << c.name;
        EXPECT_EQ(get_brgfreq(), c.brg) << c.name;
        EXPECT_EQ(get_baudrate(), c.baud) << c.name;
    }
}

// Read once: a later tree does not change what was found, and "not found" is not kept.
TEST_F(SocInfo, WhatWasFoundIsKept)
{
    tree("serial { device_type = \"serial\"; };");
    EXPECT_EQ(get_immrbase(), FSL_SOC_UNKNOWN);
    EXPECT_EQ(get_baudrate(), FSL_SOC_UNKNOWN);
    // No reset between the trees of this case: the two failed lookups above must be tried again
    // here.
    tree("soc { device_type = \"soc\"; #address-cells = <1>; #size-cells = <1>;"
         " ranges = <0x0 0x0 0xe0000000 0x100000>; bus-frequency = <400000000>; };"
         " serial { device_type = \"serial\"; current-speed = <9600>; };");
    EXPECT_EQ(get_immrbase(), 0xe0000000u);
    EXPECT_EQ(fsl_get_sys_freq(), 400000000u);
    EXPECT_EQ(get_baudrate(), 9600u);
    // All three values differ from those kept, so a fact read again would show up as 0xf0000000 or
    // 1.
    tree("soc { device_type = \"soc\"; #address-cells = <1>; #size-cells = <1>;"
         " ranges = <0x0 0x0 0xf0000000 0x100000>; bus-frequency = <1>; };"
         " serial { device_type = \"serial\"; current-speed = <1>; };");
    EXPECT_EQ(get_immrbase(), 0xe0000000u);
    EXPECT_EQ(fsl_get_sys_freq(), 400000000u);
    EXPECT_EQ(get_baudrate(), 9600u);
}

}  // namespace
}  // namespace varnu::test

// The PCI boot options: the "pci=" keyword list (exact and prefix keywords, sizes, the bus
// count's range, unknown items reported and skipped) and the three PCI Express options.
#include <gtest/gtest.h>

#include <host_console.h>

#include <string>

#include <varnu/pci.h>
#include <varnu/start.h>

using namespace varnu;

namespace {

// Every tunable the options write, so that each case starts from the state start-up leaves.
struct option_state {
    // The initializers read the live tunables when the object is built, so an option_state is a
    // snapshot of that moment. A tunable added to the options needs a field here and a matching
    // line in restore(), or its change leaks into later cases.
    int realloc_mode = pci_realloc_mode;
    bool early_dump = pci_early_dump_enabled;
    resource_size_t cb_io = pci_cardbus_io_window, cb_mem = pci_cardbus_mem_window;
    resource_size_t hp_io = pci_hotplug_io_extra, hp_mem = pci_hotplug_mem_extra;
    unsigned int hp_bus = pci_hotplug_bus_count;
    bool domains = pci_domains_enabled, ari = pcie_ari_off, ats = pcie_ats_off;
    // Only the pointer is kept, not the characters behind it, so restore() brings back which
    // string the tunable names and not its text.
    char* align = pci_resource_alignment_param;
    char* acs = pci_acs_redir_param;
    int mps = pcie_mps_policy;
    u32 policy = pci_policy_flags;
    bool ports_off = port_services_off, ports_native = port_services_native;
    bool d3_off = pci_bridge_d3_off, d3_force = pci_bridge_d3_force_on;
    int aspm_index = aspm_policy_index;
    bool a_off = aspm_off, a_on = aspm_support_on, a_forced = aspm_forced;

    // Writes each saved field back without changing the snapshot, so the one shared object can be
    // restored any number of times.
    void restore() const
    {
        pci_realloc_mode = realloc_mode;
        pci_early_dump_enabled = early_dump;
        pci_cardbus_io_window = cb_io;
        pci_cardbus_mem_window = cb_mem;
        pci_hotplug_io_extra = hp_io;
        pci_hotplug_mem_extra = hp_mem;
        pci_hotplug_bus_count = hp_bus;
        pci_domains_enabled = domains;
        pcie_ari_off = ari;
        pcie_ats_off = ats;
        pci_resource_alignment_param = align;
        pci_acs_redir_param = acs;
        pcie_mps_policy = mps;
        pci_policy_flags = policy;
        port_services_off = ports_off;
        port_services_native = ports_native;
        pci_bridge_d3_off = d3_off;
        pci_bridge_d3_force_on = d3_force;
        aspm_policy_index = aspm_index;
        aspm_off = a_off;
        aspm_support_on = a_on;
        aspm_forced = a_forced;
    }
};

// Taken before the first case changes anything.
const option_state& boot_state()
{
    // Built on the first call and returned unchanged afterwards. The first call has to come before
    // any option is parsed, otherwise the altered values would become the baseline; SetUp() sees
    // to that within this fixture.
    static const option_state s;
    return s;
}

struct PciOptionsTest : ::testing::Test {
    // Declared before capture, which holds its address: members are built in this order and
    // destroyed in reverse, so the string outlives the capture writing to it.
    std::string log;
    host::console_capture capture{&log};
    // The handlers take a char*, so a value from a table is copied to this writable buffer first.
    char text[256];

    void SetUp() override { boot_state().restore(); }
    // Restoring again on the way out keeps the last case's settings from reaching other suites in
    // the same program.
    void TearDown() override { boot_state().restore(); }

    // Cuts a value off after 255 characters plus the terminator. Each call overwrites the previous
    // value.
    void copy(const char* value) { snprintf(text, sizeof(text), "%s", value); }

    // The early option's handler on a copy that lives as long as the case.
    int parse(const char* value)
    {
        copy(value);
        return pci_option(text);
    }
};

TEST_F(PciOptionsTest, StartUpDefaultsAreThoseTheOtherLayersExpect)
{
    // -1 differs from what both "realloc=off" (0) and "realloc=on" (2) store, so it stands for no
    // choice made.
    EXPECT_EQ(pci_realloc_mode, -1);
    EXPECT_EQ(pci_cardbus_io_window, 256u);
    // 0x4000000 is 64 MiB, and the hotplug memory extra of 0x200000 below is 2 MiB.
    EXPECT_EQ(pci_cardbus_mem_window, 0x4000000u);
    EXPECT_EQ(pci_hotplug_io_extra, 256u);
    EXPECT_EQ(pci_hotplug_mem_extra, 0x200000u);
    EXPECT_EQ(pci_hotplug_bus_count, 1u);
    EXPECT_TRUE(pci_domains_enabled);
    EXPECT_EQ(pcie_mps_policy, PCIE_MPS_DEFAULT);
    // Counted in units of four bytes: 8 units are a 32-byte line.
    EXPECT_EQ(pci_cls_default_units, 8);
}

// The check is a plain function pointer, so its lambda captures nothing and can look only at the
// global tunables.
struct keyword_case {
    const char* list;
    bool (*holds)();
};

TEST_F(PciOptionsTest, EachKeywordSetsItsTunable)
{
    // The rows also fix how odd values are read. "hpbussize=010" is octal and gives 8, 255 is
    // accepted, and 300 is out of range and leaves 1. A size without digits gives 0.
    // "pcie_bus_perfxyz" matches by its prefix alone, while "realloc=maybe" changes nothing yet is
    // not reported as unknown. Empty items between commas are skipped.
    const keyword_case cases[] = {
        {"earlydump", [] { return pci_early_dump_enabled; }},
        {"realloc=off", [] { return pci_realloc_mode == 0; }},
        {"realloc=on", [] { return pci_realloc_mode == 2; }},
        {"realloc=maybe", [] { return pci_realloc_mode == -1; }},
        {"realloc", [] { return pci_realloc_mode == 2; }},
        {"nodomains", [] { return !pci_domains_enabled; }},
        {"noari", [] { return pcie_ari_off; }},
        {"noats", [] { return pcie_ats_off; }},
        {"cbiosize=4K", [] { return pci_cardbus_io_window == 4096; }},
        {"cbmemsize=32M", [] { return pci_cardbus_mem_window == 32u << 20; }},
        {"hpiosize=0x1000", [] { return pci_hotplug_io_extra == 0x1000; }},
        {"hpmemsize=1G", [] { return pci_hotplug_mem_extra == 1u << 30; }},
        {"hpmemsize=junk", [] { return pci_hotplug_mem_extra == 0; }},
        {"hpbussize=0x10", [] { return pci_hotplug_bus_count == 16; }},
        {"hpbussize=010", [] { return pci_hotplug_bus_count == 8; }},
        {"hpbussize=255", [] { return pci_hotplug_bus_count == 255; }},
        {"hpbussize=300", [] { return pci_hotplug_bus_count == 1; }},
        {"pcie_bus_tune_off", [] { return pcie_mps_policy == PCIE_MPS_TUNE_OFF; }},
        {"pcie_bus_safe", [] { return pcie_mps_policy == PCIE_MPS_SAFE; }},
        {"pcie_bus_perfxyz", [] { return pcie_mps_policy == PCIE_MPS_PERFORMANCE; }},
        {"pcie_bus_peer2peer", [] { return pcie_mps_policy == PCIE_MPS_PEER2PEER; }},
        {"pcie_scan_all", [] { return pci_has_policy(PCI_FLAG_SCAN_ALL_PCIE); }},
        {"resource_alignment=16@00:11.0",
         [] { return pci_resource_alignment_param && std::string(pci_resource_alignment_param) == "16@00:11.0"; }},
        {"disable_acs_redir=00:01.0",
         [] { return pci_acs_redir_param && std::string(pci_acs_redir_param) == "00:01.0"; }},
        {"realloc,hpbussize=300", [] { return pci_realloc_mode == 2 && pci_hotplug_bus_count == 1; }},
        {",,earlydump,,", [] { return pci_early_dump_enabled; }},
    };
    for (const keyword_case& c : cases) {
        SCOPED_TRACE(c.list);
        // SetUp() runs once for the whole table, so each row has to reset by itself: "realloc=on"
        // leaves 2, and the next row, "realloc=maybe", expects -1.
        boot_state().restore();
        // Keeps the search for "Unknown option" below to the output of this row.
        log.clear();
        EXPECT_EQ(parse(c.list), 0);
        EXPECT_TRUE(c.holds());
        EXPECT_EQ(log.find("Unknown option"), std::string::npos) << log;
    }
}

TEST_F(PciOptionsTest, ExactKeywordsDoNotMatchLongerItems)
{
    // "earlydumpx" is no keyword at all; "nomsi" and "noaer" are accepted without effect.
    EXPECT_EQ(parse("earlydumpx,nomsi,noaer,nodomainsx,ecrc=on"), 0);
    // Both flags still hold their start-up values, so a longer word did not act through the
    // keyword it begins with.
    EXPECT_FALSE(pci_early_dump_enabled);
    EXPECT_TRUE(pci_domains_enabled);
    EXPECT_NE(log.find("PCI: Unknown option `earlydumpx'"), std::string::npos) << log;
    EXPECT_NE(log.find("PCI: Unknown option `nodomainsx'"), std::string::npos) << log;
    // Words accepted without effect must not show up in the log at all, unlike the two reported
    // above.
    EXPECT_EQ(log.find("nomsi"), std::string::npos) << log;
    EXPECT_EQ(log.find("ecrc"), std::string::npos) << log;
}

TEST_F(PciOptionsTest, UnknownItemIsReportedAndTheRestStillParsed)
{
    // The unknown item comes first on purpose: pcie_ari_off can only be set if parsing went on
    // past it.
    EXPECT_EQ(parse("bogus=1,noari"), 0);
    EXPECT_NE(log.find("PCI: Unknown option `bogus=1'"), std::string::npos) << log;
    EXPECT_TRUE(pcie_ari_off);
}

TEST_F(PciOptionsTest, NoValueIsMalformed)
{
    // Calls the handler directly, because parse() would pass the null pointer to snprintf's %s,
    // which is undefined.
    EXPECT_EQ(pci_option(nullptr), -EINVAL);
}

TEST_F(PciOptionsTest, NoatsIsAnnounced)
{
    EXPECT_EQ(parse("noats"), 0);
    EXPECT_NE(log.find("PCIe: ATS is disabled"), std::string::npos) << log;
}

TEST_F(PciOptionsTest, EarlyPassReachesTheKeywordList)
{
    // The option sits between two others and holds two keywords, so the line has to be split at
    // blanks and the value at commas before both tunables change.
    char line[] = "console=ttyS0 pci=hpbussize=7,pcie_bus_safe quiet";
    early_options_parse_line(line);
    EXPECT_EQ(pci_hotplug_bus_count, 7u);
    EXPECT_EQ(pcie_mps_policy, PCIE_MPS_SAFE);
}

struct express_case {
    int (*handler)(char*);
    const char* value;
    bool (*holds)();
    const char* message;  // null: nothing printed
};

TEST_F(PciOptionsTest, ExpressOptionsConsumeTheirWord)
{
    // Matching differs between the handlers: "nativeX" still selects native services by its
    // prefix, while "offx" does not count as "off" for port power management. A word with no
    // match, such as "powersave", leaves the flags at their start-up values.
    const express_case cases[] = {
        {pcie_ports_option, "compat", [] { return port_services_off && !port_services_native; }, nullptr},
        {pcie_ports_option, "nativeX", [] { return port_services_native && !port_services_off; }, nullptr},
        {pcie_ports_option, "auto", [] { return !port_services_native && !port_services_off; }, nullptr},
        {pcie_port_pm_option, "off", [] { return pci_bridge_d3_off && !pci_bridge_d3_force_on; }, nullptr},
        {pcie_port_pm_option, "force", [] { return pci_bridge_d3_force_on && !pci_bridge_d3_off; }, nullptr},
        {pcie_port_pm_option, "offx", [] { return !pci_bridge_d3_off; }, nullptr},
        {pcie_aspm_option, "off", [] { return aspm_off && !aspm_support_on && aspm_policy_index == 0; },
         "PCIe ASPM is disabled"},
        {pcie_aspm_option, "force", [] { return aspm_forced && !aspm_off; }, "PCIe ASPM is forcibly enabled"},
        {pcie_aspm_option, "powersave", [] { return !aspm_forced && !aspm_off && aspm_support_on; }, nullptr},
    };
    for (const express_case& c : cases) {
        SCOPED_TRACE(c.value);
        // Needed for each row: "off" leaves pci_bridge_d3_off set, and the "force" row after it
        // expects that flag clear.
        boot_state().restore();
        log.clear();
        copy(c.value);
        // These handlers answer 1 even for a word they do not know, where the handler of the
        // "pci=" list answers 0.
        EXPECT_EQ(c.handler(text), 1);
        EXPECT_TRUE(c.holds());
        // A row without a message demands an empty log, so any unexpected output fails it.
        if (c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }
}

}  // namespace

// The fs-level start-up step: the system cache line size decided from the functions' own
// registers, and the final fixups turned on.
#include <gtest/gtest.h>

#include <host_console.h>

#include <memory>
#include <string>
#include <vector>

#include <varnu/pci.h>
#include <varnu/pci_regs.h>

#include "../pci/pci_model.h"

using namespace varnu;

namespace {

struct cls_case {
    const char* name;
    u8 platform_units;         // pci_cls_units before the step
    std::vector<u8> units;     // each function's Cache Line Size register
    u8 result;                 // pci_cls_units after it
    const char* message;
};

// The functions of the case, walked as the device model would.
std::vector<pci_dev*>* walk;

pci_dev* next_function(pci_dev* from)
{
    if (!from)
        return walk->empty() ? nullptr : walk->front();
    for (size_t i = 0; i + 1 < walk->size(); i++)
        if ((*walk)[i] == from)
            return (*walk)[i + 1];
    return nullptr;
}

TEST(PciFinalFixups, CacheLineSizeIsTheFunctionsCommonOneOrTheDefault)
{
    const cls_case cases[] = {
        {"one size", 0, {0, 8, 8}, 8, "PCI: CLS 32 bytes, default 32"},
        {"mismatch", 0, {4, 8}, 8, "CLS mismatch (16 != 32), using 32 bytes"},
        {"only small ones", 0, {4, 0, 4}, 4, "PCI: CLS 16 bytes, default 32"},
        {"none set", 0, {0, 0}, 8, "PCI: CLS 0 bytes, default 32"},
        {"no function", 0, {}, 8, "PCI: CLS 0 bytes, default 32"},
        {"set by the platform", 16, {4}, 16, "PCI: CLS 64 bytes"},
    };
    for (const cls_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::pci_model model;
        test::pci_model_bus bus{model, 0};
        std::vector<std::unique_ptr<pci_dev>> owned;
        std::vector<pci_dev*> devs;
        for (size_t i = 0; i < c.units.size(); i++) {
            u8 devfn = u8(PCI_DEVFN(u32(i + 1), 0));
            model.add(0, devfn, 0x1af4, 0x1000).set8(pcicfg::cache_line_size, c.units[i]);
            owned.push_back(test::pci_model_dev(model, &bus.bus, devfn));
            devs.push_back(owned.back().get());
        }
        walk = &devs;
        pci_cls_units = c.platform_units;
        pci_final_fixups_enabled = false;
        std::string log;
        {
            host::console_capture capture(&log);
            EXPECT_EQ(pci_final_fixups_run(next_function), 0);
        }
        EXPECT_EQ(pci_cls_units, c.result);
        EXPECT_TRUE(pci_final_fixups_enabled);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        pci_cls_units = 0;
        pci_final_fixups_enabled = false;
        walk = nullptr;
    }
}

}  // namespace

// The fixup table's matching and passes, the quirk tables' lookups and the switch's vendor-id
// read, with each case's own records in the place of a pass's section.
#include <gtest/gtest.h>

#include <host_console.h>
#include <host_pci.h>

#include <memory>
#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>
#include <varnu/start.h>
#include <varnu/timekeeping.h>

#include "pci_model.h"

namespace varnu {
namespace {

using test::pci_ext_space;
using test::pci_model;
using test::pci_model_bus;
using test::pci_model_dev;
using test::pci_model_fn;

std::vector<std::string> calls;

void hook_a(pci_dev* dev) { calls.push_back("a"); }
void hook_b(pci_dev* dev) { calls.push_back("b"); }
// Rewrites the class as a quirk of a misreporting device would.
void hook_reclass(pci_dev* dev)
{
    calls.push_back("reclass");
    dev->class_code = 0x060000;
}

struct FixupTest : ::testing::Test {
    void SetUp() override
    {
        calls.clear();
        initcall_debug = false;
        host::pci_fixup_test_reset();
    }
    void TearDown() override
    {
        host::pci_fixup_test_reset();
        initcall_debug = false;
    }
    static std::unique_ptr<pci_dev> dev_of(u16 vendor, u16 device, u32 class_code)
    {
        auto d = std::make_unique<pci_dev>();
        d->vendor = vendor;
        d->device = device;
        d->class_code = class_code;
        return d;
    }
};

TEST_F(FixupTest, RecordsMatchByVendorDeviceAndShiftedClass)
{
    const pci_fixup host_bridges = {0xffff, 0xffff, 0x0600, 8, hook_a};
    const pci_fixup no_class = {0xffff, 0xffff, 0x0000, 8, hook_a};
    const pci_fixup any_class = {0x1af4, 0xffff, 0xffffffff, 0, hook_a};
    const pci_fixup exact = {0x1af4, 0x1000, 0x020000, 0, hook_a};
    const pci_fixup wide_shift = {0xffff, 0xffff, 0, 32, hook_a};
    struct {
        const pci_fixup* rec;
        u16 vendor, device;
        u32 class_code;
        bool runs;
    } cases[] = {
        {&host_bridges, 0x1957, 0x0070, 0x060000, true}, {&host_bridges, 0x1957, 0x0070, 0x060001, true},
        {&host_bridges, 0x1b36, 0x0001, 0x060400, false}, {&no_class, 0x1234, 0x0001, 0x000000, true},
        {&no_class, 0x1234, 0x0001, 0x0000ff, true},      {&no_class, 0x1234, 0x0001, 0x010000, false},
        {&any_class, 0x1af4, 0x1041, 0xff0000, true},     {&any_class, 0x8086, 0x1041, 0xff0000, false},
        {&exact, 0x1af4, 0x1000, 0x020000, true},         {&exact, 0x1af4, 0x1001, 0x020000, false},
        {&exact, 0x1af4, 0x1000, 0x020001, false},        {&wide_shift, 0x1af4, 0x1000, 0xffffff, true},
    };
    for (auto c : cases) {
        calls.clear();
        auto d = dev_of(c.vendor, c.device, c.class_code);
        pci_run_fixup_range(d.get(), c.rec, c.rec + 1);
        EXPECT_EQ(calls.size(), c.runs ? 1u : 0u)
            << std::hex << c.vendor << ":" << c.device << " class " << c.class_code << " record class "
            << c.rec->class_code << " shift " << std::dec << c.rec->class_shift;
    }
}

TEST_F(FixupTest, AllMatchingHooksRunInOrderAndSeeEarlierClassChanges)
{
    const pci_fixup recs[] = {
        {0xffff, 0xffff, 0x0600, 8, hook_b},  // not yet a host bridge
        {0x1957, 0xffff, 0xffffffff, 0, hook_reclass},
        {0xffff, 0xffff, 0x0600, 8, hook_a},  // a host bridge now
        {0x1957, 0x0070, 0xffffffff, 0, hook_b},
    };
    auto d = dev_of(0x1957, 0x0070, 0x0b2000);
    pci_run_fixup_range(d.get(), recs, recs + 4);
    EXPECT_EQ(calls, (std::vector<std::string>{"reclass", "a", "b"}));
    calls.clear();
    pci_run_fixup_range(d.get(), recs + 2, recs + 2);
    pci_run_fixup_range(d.get(), recs + 3, recs + 1);
    EXPECT_TRUE(calls.empty());
}

void hook_c(pci_dev* dev) { calls.push_back("c"); }
// Changes the vendor, as the device-id rewriting quirks do with the device.
void hook_revendor(pci_dev* dev)
{
    calls.push_back("revendor");
    dev->vendor = 0x8086;
}

// The index by vendor runs exactly what the plain walk runs, in the same order: records of
// vendors sharing a bucket, records of any vendor between them, class rewrites seen by later
// records, and a vendor changed halfway, after which the walk goes on plainly.
TEST_F(FixupTest, IndexedDispatchRunsWhatThePlainWalkRuns)
{
    const pci_fixup recs[] = {
        {0x1af4, 0xffff, 0xffffffff, 0, hook_a},
        {0xffff, 0xffff, 0x0600, 8, hook_b},
        {0x1af4 + 32, 0xffff, 0xffffffff, 0, hook_c},  // another vendor, maybe the same bucket
        {0x1957, 0xffff, 0xffffffff, 0, hook_reclass},
        {0xffff, 0xffff, 0x0600, 8, hook_a},
        {0x1b36, 0x0001, 0xffffffff, 0, hook_revendor},
        {0x8086, 0xffff, 0xffffffff, 0, hook_c},  // the new vendor's, after the change
        {0x1af4, 0x1000, 0x020000, 0, hook_b},
        {0xffff, 0x0001, 0xffffffff, 0, hook_c},
        {0x1957, 0x0070, 0xffffffff, 0, hook_b},
        {0x8086, 0xffff, 0xffffffff, 0, hook_a},
    };
    const pci_fixup* end = recs + sizeof(recs) / sizeof(recs[0]);
    pci_fixup_index index;
    ASSERT_EQ(pci_fixup_index_build(&index, recs, end), 0);
    ASSERT_NE(index.slots, nullptr);
    struct {
        u16 vendor, device;
        u32 class_code;
    } devices[] = {
        {0x1af4, 0x1000, 0x020000}, {0x1957, 0x0070, 0x0b2000}, {0x1b36, 0x0001, 0x060400},
        {0x1af4 + 32, 0x0001, 0}, {0x1234, 0x11e8, 0x00ff00}, {0xffff, 0xffff, 0},
    };
    for (const auto& c : devices) {
        calls.clear();
        auto plain = dev_of(c.vendor, c.device, c.class_code);
        pci_run_fixup_range(plain.get(), recs, end);
        std::vector<std::string> want = calls;
        calls.clear();
        auto indexed = dev_of(c.vendor, c.device, c.class_code);
        pci_run_fixup_indexed(indexed.get(), recs, end, &index);
        EXPECT_EQ(calls, want) << std::hex << c.vendor << ":" << c.device;
        EXPECT_EQ(indexed->class_code, plain->class_code);
    }
    // An index of another range (or none) is not used: the plain walk runs.
    calls.clear();
    auto d = dev_of(0x1af4, 0x1000, 0x020000);
    pci_run_fixup_indexed(d.get(), recs, recs + 2, &index);
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
    kfree(index.slots);
    pci_fixup_index empty;
    EXPECT_EQ(pci_fixup_index_build(&empty, recs, recs), 0);
    EXPECT_EQ(empty.slots, nullptr);
}

TEST_F(FixupTest, PassesRunTheirOwnRecordsAndFinalOnlyOnceEnabled)
{
    const pci_fixup early[] = {{0xffff, 0xffff, 0xffffffff, 0, hook_a}};
    const pci_fixup final_recs[] = {{0xffff, 0xffff, 0xffffffff, 0, hook_b}};
    host::pci_fixup_test_set_pass(PCI_FIXUP_EARLY, early, early + 1);
    host::pci_fixup_test_set_pass(PCI_FIXUP_FINAL, final_recs, final_recs + 1);
    auto d = dev_of(1, 2, 0);
    pci_fixup_device(PCI_FIXUP_EARLY, d.get());
    pci_fixup_device(PCI_FIXUP_HEADER, d.get());
    pci_fixup_device(PCI_FIXUP_FINAL, d.get());  // before the final-fixups step: nothing
    pci_fixup_device(pci_fixup_pass(8), d.get());
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
    pci_final_fixups_enabled = true;
    pci_fixup_device(PCI_FIXUP_FINAL, d.get());
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
}

TEST_F(FixupTest, DebugModeReportsEveryHookCall)
{
    const pci_fixup recs[] = {{0xffff, 0xffff, 0xffffffff, 0, hook_a}};
    auto d = dev_of(1, 2, 0);
    host::console_capture cap;
    pci_run_fixup_range(d.get(), recs, recs + 1);
    EXPECT_FALSE(cap.has("calling")) << cap.text();  // a quick hook is quiet
    initcall_debug = true;
    pci_run_fixup_range(d.get(), recs, recs + 1);
    EXPECT_TRUE(cap.has("calling  ")) << cap.text();
    EXPECT_TRUE(cap.has("usecs")) << cap.text();
}

// Takes 20 ms of the clock, as a hook that waits for slow hardware does.
void hook_slow(pci_dev* dev)
{
    calls.push_back("slow");
    jiffies_64 += HZ / 50;
}

TEST_F(FixupTest, ASlowHookIsReportedEvenWithoutDebugMode)
{
    const pci_fixup recs[] = {{0xffff, 0xffff, 0xffffffff, 0, hook_slow}};
    auto d = dev_of(1, 2, 0);
    timekeeping_boot_init();  // the clock follows the tick count, which only moves forward
    host::console_capture cap;
    pci_run_fixup_range(d.get(), recs, recs + 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"slow"}));
    EXPECT_FALSE(cap.has("calling")) << cap.text();
    EXPECT_TRUE(cap.has("took 19531 usecs")) << cap.text();  // 20 ms in units of 1024 ns
}

TEST_F(FixupTest, QuirkTablesWithoutAMatchSayNotApplicable)
{
    auto d = dev_of(0x8086, 0x10ee, 0x020000);  // beside a listed id: no entry of its own
    EXPECT_EQ(pci_quirk_reset(d.get(), true), -ENOTTY);
    EXPECT_EQ(pci_quirk_enable_acs(d.get()), -ENOTTY);
    EXPECT_EQ(pci_quirk_disable_acs_redirect(d.get()), -ENOTTY);
}

// ---- the switch's vendor-id read ----

TEST(IdtVendorRead, SourceValidationIsOffWhileTheFunctionLatchesItsBusNumber)
{
    constexpr int ACS = 0x140;
    pci_model model;
    pci_model_fn& bridge_fn = model.add_bridge(0, PCI_DEVFN(1, 0), 0x111d, 0x80b5, pci_ext_space::full);
    model.ext_cap(bridge_fn, ACS, pcicfg::ext_cap_id_acs);
    bridge_fn.set_wmask(ACS + 6, 2, 0x007f);
    bridge_fn.set16(ACS + 6, 0x0011);  // Source Validation and another control on
    pci_model_fn& fn = model.add(1, 0, 0x1af4, 0x1000);
    std::vector<u16> acs_at_latch;
    fn.on_write([&](pci_model_fn&, int where, int size, u32, u32 val) {
        if (where == pcicfg::vendor_id && size == 2 && val == 0)
            acs_at_latch.push_back(bridge_fn.get16(ACS + 6));
    });

    pci_model_bus root{model, 0};
    auto bridge = pci_model_dev(model, &root.bus, PCI_DEVFN(1, 0));
    pci_model_bus child{model, 1};
    child.bus.parent = &root.bus;
    child.bus.leading_bridge = bridge.get();

    u32 id = 0;
    EXPECT_TRUE(pci_idt_vendor_id_read(&child.bus, 0, &id, 60000));
    EXPECT_EQ(id, 0x10001af4u);
    EXPECT_EQ(acs_at_latch, (std::vector<u16>{0x0010}));
    EXPECT_EQ(bridge_fn.get16(ACS + 6), 0x0011);  // restored

    // No function: no latch write, the control restored all the same.
    EXPECT_FALSE(pci_idt_vendor_id_read(&child.bus, PCI_DEVFN(1, 0), &id, 0));
    EXPECT_EQ(acs_at_latch.size(), 1u);
    EXPECT_EQ(bridge_fn.get16(ACS + 6), 0x0011);
}

}  // namespace
}  // namespace varnu

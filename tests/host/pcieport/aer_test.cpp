// Error reporting on the device side: the capability and counters found at set-up, the status
// registers cleared then and after a state restore, the reporting enables with their refusals,
// the clean-up that spares fatal errors, and the six statistics files with their visibility.
#include "port_fixture.h"

#include <varnu/sysfs.h>

#include <algorithm>

using namespace varnu;
using namespace varnu::test;
namespace cfg = varnu::pcicfg;

namespace {

// Runs the error-reporting calls against functions laid out in the configuration-space model and
// compares what is left in registers, counters and sysfs files. The cases add functions with
// add_fn and call pci_aer_setup to find the capability; outcomes are read back through reg, files
// and file. Set-up itself clears status, so bits meant for a later call are raised after it, and
// only the set-up case raises them first. Devices given the statistics group are kept in grouped,
// because TearDown must remove those groups before the base fixture takes the devices apart.
class PciAerTest : public PciePortTest {
protected:
    std::vector<pci_dev*> grouped;

    void TearDown() override
    {
        for (pci_dev* d : grouped)
            sysfs_remove_group(&d->dev.kobj, &pci_aer_stats_group);
        PciePortTest::TearDown();
    }
    // Status bits set, as a function reports errors before anyone looks.
    void raise_status(pci_dev* d, u32 uncor, u32 cor, u32 root)
    {
        // set32 places the bits directly in the model. The fixture makes these registers
        // write-one-to-clear, so a driver-style write of the same value would clear bits instead
        // of setting them.
        pci_model_fn& fn = fn_of(d);
        fn.set32(AER + cfg::err_uncor_status, uncor);
        fn.set32(AER + cfg::err_cor_status, cor);
        fn.set32(AER + cfg::err_root_status, root);
    }
    u32 reg(pci_dev* d, int r) { return fn_of(d).get32(AER + r); }
    void add_files(pci_dev* d)
    {
        // ASSERT_EQ returns from this helper on failure, so grouped holds only devices whose group
        // was really created.
        ASSERT_EQ(sysfs_create_group(&d->dev.kobj, &pci_aer_stats_group), 0);
        grouped.push_back(d);
    }
    std::vector<std::string> files(pci_dev* d)
    {
        std::vector<std::string> out;
        // The result follows this fixed list, not directory order, so cases can compare it with a
        // literal vector; a file hidden from the device is simply absent.
        for (const char* name : {"aer_dev_correctable", "aer_dev_fatal", "aer_dev_nonfatal", "aer_rootport_total_err_cor",
                                 "aer_rootport_total_err_fatal", "aer_rootport_total_err_nonfatal"})
            if (sysfs_lookup(d->dev.kobj.sd, name))
                out.push_back(name);
        return out;
    }
    std::string file(pci_dev* d, const char* name)
    {
        alignas(PAGE_SIZE_SYSFS) char buf[PAGE_SIZE_SYSFS];
        kernfs_node* kn = sysfs_lookup(d->dev.kobj.sd, name);
        if (!kn)
            return "missing";
        varnu::ssize_t n = sysfs_read(kn, buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
};

constexpr pcie_shape endpoint(bool aer) { return {.type = cfg::exp_type_endpoint, .class_code = 0x020000, .aer = aer}; }

TEST_F(PciAerTest, SetUpFindsTheCapabilityAllocatesCountersAndClearsStatus)
{
    struct {
        const char* what;
        pcie_shape shape;
        bool found;
        // The root status register is expected to be cleared for the root port only; the endpoint
        // keeps the planted 0x7.
        bool root_cleared;
    } cases[] = {
        {"endpoint with the capability", endpoint(true), true, false},
        {"root port with the capability", {.irq = 0, .aer = true}, true, true},
        {"endpoint without it", endpoint(false), false, false},
        {"256 bytes of configuration space", {.type = cfg::exp_type_endpoint, .class_code = 0x020000, .aer = true,
                                              .small_space = true}, false, false},
    };
    unsigned slot = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        pci_dev* d = add_fn(slot++, c.shape, /*add=*/false);
        // The small-space row has the capability in the model too, but its config_size is 256, so
        // set-up must not reach offset 0x100 and the planted bits have to survive.
        if (c.shape.aer)
            raise_status(d, 0x00101000, 0x00000041, 0x7);
        pci_aer_setup(d);
        EXPECT_EQ(d->aer_cap_pos, c.found ? AER : 0);
        EXPECT_EQ(d->aer_counters != nullptr, c.found);
        if (c.shape.aer) {
            EXPECT_EQ(reg(d, cfg::err_uncor_status), c.found ? 0u : 0x00101000u);
            EXPECT_EQ(reg(d, cfg::err_cor_status), c.found ? 0u : 0x41u);
            EXPECT_EQ(reg(d, cfg::err_root_status), c.root_cleared ? 0u : 0x7u);
        }
        pci_aer_teardown(d);
        EXPECT_EQ(d->aer_counters, nullptr);
    }
}

TEST_F(PciAerTest, EnablesAndClearsRefuseWithoutCapabilityOrUnderFirmware)
{
    struct {
        const char* what;
        pcie_shape shape;
        bool firmware;
        // Expected return values. Without the capability, disabling still succeeds while enabling
        // fails; clearing gives -EIO on a PCI Express function but -ENODEV on a conventional one.
        int enable, disable, cleanup, clear;
        u16 devctl_after_enable;
    } cases[] = {
        {"capability", endpoint(true), false, 0, 0, 0, 0, cfg::exp_devctl_err_report},
        {"no capability", endpoint(false), false, -EIO, 0, -EIO, -EIO, 0},
        {"firmware owns it", endpoint(true), true, -EIO, -EIO, -EIO, -EIO, 0},
        {"conventional function", {.pcie = false, .class_code = 0x020000}, false, -EIO, 0, -EIO, -ENODEV, 0},
    };
    unsigned slot = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        pci_dev* d = add_fn(slot++, c.shape, /*add=*/false);
        pci_aer_setup(d);
        // Set after set-up, so the firmware row finds its capability like the first one and
        // differs only in who owns it.
        d->aer_fw_owner_valid = c.firmware;
        d->aer_fw_first = c.firmware;
        if (c.shape.aer)
            raise_status(d, 0x1000, 0x1, 0);
        EXPECT_EQ(pci_enable_pcie_error_reporting(d), c.enable);
        if (c.shape.pcie)
            EXPECT_EQ(fn_of(d).get16(EXP + cfg::exp_devctl) & 0xf, c.devctl_after_enable);
        EXPECT_EQ(pci_disable_pcie_error_reporting(d), c.disable);
        if (c.shape.pcie)
            EXPECT_EQ(fn_of(d).get16(EXP + cfg::exp_devctl) & 0xf, 0);
        EXPECT_EQ(pci_cleanup_aer_uncorrect_error_status(d), c.cleanup);
        EXPECT_EQ(pci_aer_clear_status_regs(d), c.clear);
        // The correctable register tells the two clearing calls apart: the clean-up above deals
        // with uncorrectable status, so bit 0 goes only if pci_aer_clear_status_regs succeeds.
        if (c.shape.aer)
            EXPECT_EQ(reg(d, cfg::err_cor_status), c.clear == 0 ? 0u : 1u) << "firmware's registers untouched";
        pci_aer_teardown(d);
    }
    EXPECT_FALSE(pci_aer_usable());
}

TEST_F(PciAerTest, CleanupClearsNonFatalBitsOnly)
{
    pci_dev* d = add_fn(1, endpoint(true), /*add=*/false);
    pci_aer_setup(d);
    // Completion time-out (bit 14) non-fatal, malformed TLP (bit 18) and DLP (bit 4) severe.
    fn_of(d).set32(AER + cfg::err_uncor_sever, 0x00040010);
    // 0x00044010 without the severe bits 0x00040010 leaves 0x00004000, so only bit 14 is to be
    // cleared and 0x00040010 stays.
    raise_status(d, 0x00044010, 0, 0);
    EXPECT_EQ(pci_cleanup_aer_uncorrect_error_status(d), 0);
    EXPECT_EQ(reg(d, cfg::err_uncor_status), 0x00040010u);

    // Only severe bits left: nothing is written at all.
    int writes = fn_of(d).writes;
    EXPECT_EQ(pci_cleanup_aer_uncorrect_error_status(d), 0);
    EXPECT_EQ(fn_of(d).writes, writes);
    EXPECT_EQ(reg(d, cfg::err_uncor_status), 0x00040010u);
    pci_aer_teardown(d);
}

TEST_F(PciAerTest, RestoringStateClearsTheStatusRegisters)
{
    // A root port, because the root status register is left alone on an endpoint.
    pci_dev* d = add_fn(1, {.irq = 0, .aer = true}, /*add=*/false);
    pci_cap_save_buffers_alloc(d);
    pci_aer_setup(d);
    ASSERT_EQ(pci_save_state(d), 0);
    // Raised after the save, so zeros afterwards come from the restore and not from the clearing
    // in set-up.
    raise_status(d, 0x1000, 0x40, 0x1);
    pci_restore_state(d);
    EXPECT_EQ(reg(d, cfg::err_uncor_status), 0u);
    EXPECT_EQ(reg(d, cfg::err_cor_status), 0u);
    EXPECT_EQ(reg(d, cfg::err_root_status), 0u);
    pci_aer_teardown(d);
}

TEST_F(PciAerTest, StatisticsFilesShowByDeviceKind)
{
    pci_dev* ep = add_fn(1, endpoint(true));
    pci_dev* rp = add_fn(2, {.irq = 0, .aer = true});
    pci_dev* plain = add_fn(3, endpoint(false));
    for (pci_dev* d : {ep, rp, plain}) {
        pci_aer_setup(d);
        add_files(d);
    }
    EXPECT_EQ(files(ep), (std::vector<std::string>{"aer_dev_correctable", "aer_dev_fatal", "aer_dev_nonfatal"}));
    EXPECT_EQ(files(rp).size(), 6u);
    EXPECT_TRUE(files(plain).empty());

    EXPECT_EQ(file(ep, "aer_dev_correctable"),
              "RxErr 0\nBadTLP 0\nBadDLLP 0\nRollover 0\nTimeout 0\nNonFatalErr 0\nCorrIntErr 0\nHeaderOF 0\n"
              "TOTAL_ERR_COR 0\n");
    EXPECT_EQ(file(rp, "aer_rootport_total_err_fatal"), "0\n");

    // Counts as a service would leave them: unnamed bits appear once they are not zero, in
    // bit order; the 64-bit totals print whole.
    pci_aer_counters* c = ep->aer_counters;
    c->dev_cor_errs[1] = 3;
    c->dev_cor_errs[15] = 2;
    // Totals are kept apart from the per-bit counts, not summed when read: the fatal counts below
    // add up to 8 while their file shows 4294967296.
    c->dev_total_err_cor = 5;
    c->dev_fatal_errs[25] = 7;
    c->dev_fatal_errs[2] = 1;
    c->dev_total_err_fatal = 0x100000000ull;
    c->dev_nonfatal_errs[14] = 9;
    EXPECT_EQ(file(ep, "aer_dev_correctable"),
              "RxErr 0\ndev_cor_errs_bit[1] 3\nBadTLP 0\nBadDLLP 0\nRollover 0\nTimeout 0\nNonFatalErr 0\n"
              "CorrIntErr 0\nHeaderOF 2\nTOTAL_ERR_COR 5\n");
    std::string fatal = file(ep, "aer_dev_fatal");
    // rfind from position 0 can match only at the start, so this pins the first lines: unnamed bit
    // 2 falls between bit 0 and bit 4.
    EXPECT_EQ(fatal.rfind("Undefined 0\ndev_fatal_errs_bit[2] 1\nDLP 0\nSDES 0\nTLP 0\n", 0), 0u) << fatal;
    EXPECT_NE(fatal.find("\nTLPBlockedErr 7\nTOTAL_ERR_FATAL 4294967296\n"), std::string::npos) << fatal;
    std::string nonfatal = file(ep, "aer_dev_nonfatal");
    EXPECT_NE(nonfatal.find("\nCmpltTO 9\n"), std::string::npos) << nonfatal;
    EXPECT_EQ(std::count(nonfatal.begin(), nonfatal.end(), '\n'), 18) << "17 named bits and the total";

    rp->aer_counters->rootport_total_err_nonfatal = 12;
    EXPECT_EQ(file(rp, "aer_rootport_total_err_nonfatal"), "12\n");
}

}  // namespace

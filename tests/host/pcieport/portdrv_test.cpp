// The port driver "pcieport": which ports it takes, which service devices it derives from the
// port's capabilities, its interrupt and the host bridge's grants, and how service drivers bind
// to those devices, find them, are told of a recovered port and give their references back.
#include "port_fixture.h"

#include <host_pcie_port.h>

using namespace varnu;
using namespace varnu::test;
namespace cfg = varnu::pcicfg;

namespace {

// Adds ports to a root bus with the port driver registered and checks the service devices that
// appear, then how service drivers bind to them. The first case walks a table of shapes and
// grants, since adding the device is what runs the port driver's probe. PortServiceTest starts
// from one bound root port with two services; drivers built by make append to the log through
// slog, which is set before registration and dropped after the last driver is gone. The closing
// cases cover start-up, compat mode and unbinding without that fixture.
struct grants {
    bool hotplug = false, aer = false, pme = false;
};

TEST_F(PciePortTest, ServicesFollowCapabilitiesInterruptAndGrants)
{
    constexpr u32 LBNC = cfg::exp_lnkcap_lbnc;
    struct {
        const char* what;
        pcie_shape shape;
        grants granted;
        bool native;
        bool bound;
        // Ends of the expected service device names, in creation order. The digits are
        // hexadecimal, the port type's base plus the service bit: 0x200 + 0x004 gives pcie204 for
        // hot-plug on a downstream port.
        std::vector<std::string> suffixes;
        // Rows without services never compare this, so their 0 means nothing; -1 is a service
        // device without an interrupt.
        int irq;  // of every service device
    } cases[] = {
        {"root port: PME and bandwidth notification", {.lnkcap = LBNC, .irq = 17}, {.pme = true}, false, true,
         {"pcie001", "pcie010"}, 17},
        {"hot-plug slot granted", {.hotplug = true, .irq = 17}, {.hotplug = true, .pme = true}, false, true,
         {"pcie001", "pcie004"}, 17},
        {"hot-plug not granted", {.hotplug = true, .irq = 17}, {.pme = true}, false, true, {"pcie001"}, 17},
        {"native mode needs no grant", {.hotplug = true, .irq = 17}, {}, true, true, {"pcie001", "pcie004"}, 17},
        {"upstream port without services stays bound", {.type = cfg::exp_type_upstream, .lnkcap = LBNC, .irq = 17},
         {true, true, true}, false, true, {}, 0},
        {"downstream port numbers from 0x200",
         {.type = cfg::exp_type_downstream, .hotplug = true, .lnkcap = LBNC, .irq = 17}, {.hotplug = true}, false,
         true, {"pcie204", "pcie210"}, 17},
        {"no interrupt: hot-plug alone, without one", {.hotplug = true, .lnkcap = LBNC}, {.hotplug = true, .pme = true},
         false, true, {"pcie004"}, -1},
        {"no interrupt and no hot-plug: refused", {.lnkcap = LBNC}, {.pme = true}, false, false, {}, 0},
        {"error reporting is never offered, nor containment", {.irq = 17, .aer = true, .dpc = true},
         {.aer = true, .pme = true}, false, true, {"pcie001"}, 17},
        {"subtractive-decode port", {.irq = 17, .class_code = 0x060401}, {.pme = true}, false, true, {"pcie001"}, 17},
        {"conventional PCI-to-PCI bridge", {.pcie = false, .irq = 17}, {true, true, true}, false, false, {}, 0},
        {"PCI Express to PCI bridge", {.type = cfg::exp_type_pci_bridge, .irq = 17}, {true, true, true}, false, false,
         {}, 0},
    };
    register_port_driver();
    unsigned slot = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One host bridge serves all rows, so each row sets every grant again, and does so before
        // device_add, where the probe reads them.
        host->os_owns_hotplug = c.granted.hotplug;
        host->os_owns_aer = c.granted.aer;
        host->os_owns_pme = c.granted.pme;
        port_services_native = c.native;
        // Held back from the bus so that the registers can be filled in first; the match flag, the
        // added flag and device_add below finish what add_fn would have done.
        pci_dev* port = add_fn(slot++, c.shape, /*add=*/false);
        // Slot interrupts on, as firmware may leave them, and the error-reporting enables.
        fn_of(port).set16(EXP + cfg::exp_sltctl, cfg::exp_sltctl_hpie | cfg::exp_sltctl_ccie | 0x0001);
        fn_of(port).set16(EXP + cfg::exp_devctl, cfg::exp_devctl_err_report);
        port->driver_match_ok = true;
        port->core_flags |= PCI_DEV_ADDED;
        ASSERT_EQ(device_add(&port->dev), 0);

        EXPECT_EQ(port->driver == &pcie_port_pci_driver, c.bound);
        std::vector<std::string> want;
        for (const std::string& s : c.suffixes)
            want.push_back(std::string(pci_name(port)) + ":" + s);
        EXPECT_EQ(service_names(port), want);
        for (pcie_service_device* s : services(port)) {
            EXPECT_EQ(s->irq, c.irq);
            EXPECT_EQ(s->port, port);
            EXPECT_EQ(s->device.parent, &port->dev);
            EXPECT_TRUE(s->device.power.async_suspend);
        }
        // A bound port stays enabled; bus mastering only when it has services.
        EXPECT_EQ(atomic_read(&port->enable_count), c.bound ? 1 : 0);
        u16 cmd = fn_of(port).get16(cfg::command);
        EXPECT_EQ((cmd & cfg::cmd_master) != 0, !c.suffixes.empty());
        bool hotplug_service = false;
        for (const std::string& s : c.suffixes)
            hotplug_service |= s.substr(4) == "004" || s.substr(4) == "204";
        u16 sltctl = fn_of(port).get16(EXP + cfg::exp_sltctl);
        // Slot interrupts are turned off only where a hot-plug service device was made; on a port
        // whose grant was refused, firmware's setting stays.
        EXPECT_EQ(sltctl & (cfg::exp_sltctl_hpie | cfg::exp_sltctl_ccie),
                  hotplug_service ? 0 : cfg::exp_sltctl_hpie | cfg::exp_sltctl_ccie);
        EXPECT_EQ(sltctl & 0x0001, 0x0001) << "other slot controls are left alone";
        EXPECT_EQ(fn_of(port).get16(EXP + cfg::exp_devctl) & cfg::exp_devctl_err_report, cfg::exp_devctl_err_report)
            << "reporting is only turned off for an error-reporting service";
        if (c.bound) {
            EXPECT_TRUE(port->config_saved);
            EXPECT_EQ(port->dev.power.driver_flags, 5u);
        }
    }
    port_services_native = false;
}

// A service driver that records what the port services call.
struct service_log {
    std::vector<pcie_service_device*> probes, removes;
    std::vector<pci_dev*> resumes;
    int result = 0;
};
// The driver hooks are plain functions without a context argument, so they reach the current
// fixture's log through this pointer.
service_log* slog;

int log_probe(pcie_service_device* s)
{
    // Recorded before the result is returned, so a failing probe is counted as well.
    slog->probes.push_back(s);
    return slog->result;
}
void log_remove(pcie_service_device* s) { slog->removes.push_back(s); }
void log_resume(pci_dev* port) { slog->resumes.push_back(port); }

class PortServiceTest : public PciePortTest {
protected:
    service_log log;
    std::vector<pcie_service_driver*> registered;
    pci_dev* port = nullptr;

    void SetUp() override
    {
        PciePortTest::SetUp();
        slog = &log;
        register_port_driver();
        // The grant has to precede add_fn, which probes the port at once; with the interrupt and
        // the link capability it yields the PME and bandwidth devices.
        host->os_owns_pme = true;
        port = add_fn(1, {.lnkcap = cfg::exp_lnkcap_lbnc, .irq = 17});
        ASSERT_EQ(service_names(port).size(), 2u);
    }
    void TearDown() override
    {
        // Unregistering calls log_remove for bound devices, so this runs while slog is still set
        // and before the base fixture takes the port driver away.
        for (pcie_service_driver* drv : registered)
            pcie_port_service_unregister(drv);
        PciePortTest::TearDown();
        slog = nullptr;
    }
    pcie_service_driver* make(const char* name, u32 service, int port_type, bool with_remove = true)
    {
        // Owned by the fixture rather than by registration, so a driver outlives drop and
        // TearDown; its address stays fixed when the vector grows.
        drivers.emplace_back(new pcie_service_driver{});
        pcie_service_driver* drv = drivers.back().get();
        drv->name = name;
        drv->probe = log_probe;
        drv->remove = with_remove ? log_remove : nullptr;
        drv->error_resume = log_resume;
        drv->port_type = port_type;
        drv->service = service;
        // Registering offers the driver to service devices already on the bus, so probes have run
        // by the time this returns; log.result must be set beforehand.
        EXPECT_EQ(pcie_port_service_register(drv), 0);
        registered.push_back(drv);
        return drv;
    }
    void drop(pcie_service_driver* drv)
    {
        pcie_port_service_unregister(drv);
        // Forgotten here so that TearDown does not unregister it a second time.
        std::erase(registered, drv);
    }
    pcie_service_device* service(u32 bit)
    {
        for (pcie_service_device* s : services(port))
            if (s->service == bit)
                return s;
        return nullptr;
    }
    // Compared against a count taken earlier, not an absolute number, since the device core holds
    // references of its own.
    static int refs(pcie_service_device* s) { return atomic_read(&s->device.kobj.kref.refcount); }
    std::vector<std::unique_ptr<pcie_service_driver>> drivers;
};

TEST_F(PortServiceTest, DriversBindByServiceAndPortTypeAndHoldOneReference)
{
    pcie_service_device* pme = service(PCIE_PORT_SERVICE_PME);
    pcie_service_device* bw = service(PCIE_PORT_SERVICE_BWNOTIF);
    ASSERT_TRUE(pme && bw);
    int pme_refs = refs(pme), bw_refs = refs(bw);
    EXPECT_EQ(pcie_port_find_device(port, PCIE_PORT_SERVICE_PME), nullptr) << "no driver bound yet";

    // Port type -1 accepts any port, leaving the service bit to decide: two devices are on the
    // bus, yet one probe is logged.
    pcie_service_driver* pme_drv = make("test-pme", PCIE_PORT_SERVICE_PME, -1);
    EXPECT_EQ(log.probes, std::vector<pcie_service_device*>{pme});
    EXPECT_EQ(pme->device.driver, &pme_drv->driver);
    EXPECT_EQ(refs(pme), pme_refs + 1);
    EXPECT_EQ(pcie_port_find_device(port, PCIE_PORT_SERVICE_PME), pme);
    EXPECT_EQ(pcie_port_find_device(port, PCIE_PORT_SERVICE_BWNOTIF), nullptr);

    // A driver for downstream ports only does not take a root port's service.
    make("test-bw-down", PCIE_PORT_SERVICE_BWNOTIF, cfg::exp_type_downstream);
    EXPECT_EQ(bw->device.driver, nullptr);
    make("test-bw-root", PCIE_PORT_SERVICE_BWNOTIF, cfg::exp_type_root_port);
    EXPECT_NE(bw->device.driver, nullptr);
    EXPECT_EQ(pcie_port_find_device(port, PCIE_PORT_SERVICE_BWNOTIF), bw);
    // One reference from test-bw-root alone; the driver that did not match left nothing behind.
    EXPECT_EQ(refs(bw), bw_refs + 1);

    drop(pme_drv);
    EXPECT_EQ(log.removes, std::vector<pcie_service_device*>{pme});
    EXPECT_EQ(refs(pme), pme_refs);
    EXPECT_EQ(pcie_port_find_device(port, PCIE_PORT_SERVICE_PME), nullptr);
}

TEST_F(PortServiceTest, ProbeResultsAndMissingHooksKeepTheReferencesBalanced)
{
    pcie_service_device* pme = service(PCIE_PORT_SERVICE_PME);
    int before = refs(pme);

    log.result = -EIO;
    pcie_service_driver* failing = make("test-failing", PCIE_PORT_SERVICE_PME, -1);
    EXPECT_EQ(log.probes.size(), 1u);
    EXPECT_EQ(pme->device.driver, nullptr);
    EXPECT_EQ(refs(pme), before) << "a failed probe takes no reference";
    // The device was never bound to this driver, so unregistering it must not call remove.
    drop(failing);
    EXPECT_TRUE(log.removes.empty());

    // A driver without a remove still gives back the reference its probe took: kept, it would
    // hold the service device for ever.
    log.result = 0;
    pcie_service_driver* no_remove = make("test-no-remove", PCIE_PORT_SERVICE_PME, -1, /*with_remove=*/false);
    EXPECT_EQ(refs(pme), before + 1);
    drop(no_remove);
    EXPECT_EQ(refs(pme), before);

    // Without a probe the device is not bound at all.
    drivers.emplace_back(new pcie_service_driver{});
    // Built by hand because make always fills in a probe. Registration still succeeds; only
    // binding fails.
    pcie_service_driver* no_probe = drivers.back().get();
    no_probe->name = "test-no-probe";
    no_probe->service = PCIE_PORT_SERVICE_PME;
    no_probe->port_type = -1;
    ASSERT_EQ(pcie_port_service_register(no_probe), 0);
    registered.push_back(no_probe);
    EXPECT_EQ(pme->device.driver, nullptr);
    EXPECT_EQ(refs(pme), before);
}

TEST_F(PortServiceTest, RemovingThePortUnbindsAndRemovesItsServices)
{
    make("test-pme", PCIE_PORT_SERVICE_PME, -1);
    EXPECT_EQ(on_port_bus(), 2);
    // Taken before the removal; afterwards only the address is compared, as the device may be
    // freed.
    pcie_service_device* pme = service(PCIE_PORT_SERVICE_PME);
    pci_stop_and_remove_bus_device(port);
    // The bandwidth device goes too but has no driver, so one remove is logged.
    EXPECT_EQ(log.removes, std::vector<pcie_service_device*>{pme});
    EXPECT_EQ(on_port_bus(), 0);
}

TEST_F(PortServiceTest, RecoveryHooksAnswerAndResumeReachesBoundDrivers)
{
    const pci_error_hooks* hooks = pcie_port_pci_driver.error_hooks;
    ASSERT_NE(hooks, nullptr);
    EXPECT_EQ(hooks->error_detected(port, 0), 2);
    EXPECT_EQ(hooks->mmio_enabled(port), 5);
    EXPECT_EQ(hooks->reset_prepare, nullptr);
    EXPECT_EQ(hooks->reset_done, nullptr);

    // Slot reset: the state saved at probe is written back and saved again.
    u16 cmd = fn_of(port).get16(cfg::command);
    // Wiped as a reset would do, so the old value can only come back from the saved state.
    fn_of(port).set16(cfg::command, 0);
    EXPECT_EQ(hooks->slot_reset(port), 5);
    EXPECT_EQ(fn_of(port).get16(cfg::command), cmd);
    EXPECT_TRUE(port->config_saved);

    make("test-bw", PCIE_PORT_SERVICE_BWNOTIF, -1);
    hooks->resume(port);
    EXPECT_EQ(log.resumes, std::vector<pci_dev*>{port}) << "the unbound PME device has no driver to tell";
}

TEST_F(PciePortTest, StartUpRegistersThePortDriverUnlessCompatMode)
{
    port_services_off = true;
    EXPECT_EQ(host::pcie_portdrv_start(), -EACCES);
    EXPECT_EQ(driver_find("pcieport", &pci_bus_type), nullptr);
    port_services_off = false;
    ASSERT_EQ(host::pcie_portdrv_start(), 0);
    // Start-up bypassed register_port_driver, so the flag is set by hand for TearDown to
    // unregister the driver.
    port_driver = true;
    EXPECT_EQ(driver_find("pcieport", &pci_bus_type), &pcie_port_pci_driver.driver);
}

TEST_F(PciePortTest, CompatModeRefusesServiceDrivers)
{
    port_services_off = true;
    // May live on the stack only because registration is refused and the bus keeps no pointer to
    // it; log_probe never runs, which matters as slog is null here.
    pcie_service_driver drv{};
    drv.name = "test-compat";
    drv.probe = log_probe;
    drv.port_type = -1;
    drv.service = PCIE_PORT_SERVICE_PME;
    EXPECT_EQ(pcie_port_service_register(&drv), -ENODEV);
    EXPECT_EQ(driver_find("test-compat", &pcie_port_bus), nullptr);
}

TEST_F(PciePortTest, UnbindingThePortDriverRemovesServicesAndDisablesThePort)
{
    register_port_driver();
    host->os_owns_pme = true;
    pci_dev* port = add_fn(1, {.irq = 17});
    ASSERT_EQ(service_names(port).size(), 1u);
    // This reference keeps the port readable through the checks until pci_dev_put.
    pci_dev_get(port);
    pci_unregister_driver(&pcie_port_pci_driver);
    // Keeps TearDown from unregistering the driver twice.
    port_driver = false;
    EXPECT_EQ(on_port_bus(), 0);
    EXPECT_EQ(atomic_read(&port->enable_count), 0);
    EXPECT_EQ(port->driver, nullptr);
    pci_dev_put(port);
}

}  // namespace

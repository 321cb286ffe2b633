// The fixture of the port-service and error-reporting cases: the binding fixture's root bus,
// with PCI Express ports and endpoints laid out in the configuration-space model as the scan
// would leave them, the port driver registered for the case, and the two port-service options
// and the host bridge's grants put back afterwards.
#pragma once

#include "../pcibind/pcibind_fixture.h"

#include <string>
#include <vector>

namespace varnu::test {

// What a function looks like to the port services and the error-reporting code.
struct pcie_shape {
    int type = pcicfg::exp_type_root_port;
    bool pcie = true;           // a PCI Express capability (else a conventional function)
    bool hotplug = false;       // a slot whose capabilities say hot-plug capable
    u32 lnkcap = 0;
    u32 irq = 0;                // the legacy interrupt routed to it, 0 for none
    u32 class_code = 0x060400;
    bool aer = false;           // the error-reporting capability at 0x100
    bool dpc = false;           // downstream port containment at 0x140
    bool small_space = false;   // 256 bytes of configuration space only
};

class PciePortTest : public PciBindTest {
protected:
    static constexpr int EXP = 0x60;   // where the PCI Express capability sits
    static constexpr int AER = 0x100;  // and the error-reporting one
    bool saved_off = false, saved_native = false;
    bool port_driver = false;

    void SetUp() override
    {
        PciBindTest::SetUp();
        saved_off = port_services_off;
        saved_native = port_services_native;
    }
    void TearDown() override
    {
        if (port_driver)
            pci_unregister_driver(&pcie_port_pci_driver);
        port_services_off = saved_off;
        port_services_native = saved_native;
        PciBindTest::TearDown();
    }
    void register_port_driver()
    {
        ASSERT_EQ(pci_register_driver(&pcie_port_pci_driver), 0);
        port_driver = true;
    }
    // The function at `slot` of the root bus, laid out as `s` says; added (and so offered to
    // the drivers) when `add`.
    pci_dev* add_fn(unsigned slot, const pcie_shape& s, bool add = true)
    {
        unsigned devfn = PCI_DEVFN(slot, 0);
        pci_dev* d = new_dev(root, devfn, 0x1b36, 0x000c, s.class_code, 0, 0, /*add=*/false);
        bool bridge = (s.class_code >> 8) == 0x0604;
        model.remove(root->number, u8(devfn));
        pci_model_fn& fn = bridge ? model.add_bridge(root->number, u8(devfn), 0x1b36, 0x000c, pci_ext_space::full)
                                  : model.add(root->number, u8(devfn), 0x1b36, 0x000c, s.class_code,
                                              pcicfg::header_type_normal, pci_ext_space::full);
        fn.set8(pcicfg::class_prog, u8(s.class_code));
        d->header_type = bridge ? pcicfg::header_type_bridge : pcicfg::header_type_normal;
        d->config_size = s.pcie && !s.small_space ? 4096 : 256;
        d->irq = s.irq;
        if (s.pcie) {
            model.pcie_cap(fn, EXP, s.type, 2, s.hotplug, 0, s.lnkcap);
            if (s.hotplug)
                fn.set32(EXP + pcicfg::exp_sltcap, pcicfg::exp_sltcap_hpc);
            d->pcie_cap_pos = EXP;
            d->pcie_caps_reg = fn.get16(EXP + pcicfg::exp_flags);
            d->hotplug_bridge = s.hotplug;
        }
        if (s.aer) {
            model.ext_cap(fn, AER, pcicfg::ext_cap_id_err, 2, pcicfg::err_cap_size);
            for (int reg : {pcicfg::err_uncor_status, pcicfg::err_cor_status, pcicfg::err_root_status})
                fn.set_w1c(AER + reg, 4, 0xffffffff);
            fn.set_wmask(AER + pcicfg::err_uncor_sever, 4, 0xffffffff);
        }
        if (s.dpc)
            model.ext_cap(fn, 0x140, pcicfg::ext_cap_id_dpc, 1, 0x20);
        if (add) {
            d->driver_match_ok = true;
            d->core_flags |= PCI_DEV_ADDED;
            EXPECT_EQ(device_add(&d->dev), 0);
        }
        return d;
    }
    pci_model_fn& fn_of(pci_dev* d) { return *model.find(d->bus->number, u8(d->devfn)); }

    // The port's children on the bus "pci_express", in the order they were made.
    static std::vector<pcie_service_device*> services(pci_dev* port)
    {
        std::vector<pcie_service_device*> out;
        device_for_each_child(&port->dev, &out, [](device* d, void* data) {
            if (d->bus == &pcie_port_bus)
                static_cast<std::vector<pcie_service_device*>*>(data)->push_back(to_pcie_device(d));
            return 0;
        });
        return out;
    }
    static std::vector<std::string> service_names(pci_dev* port)
    {
        std::vector<std::string> out;
        for (pcie_service_device* s : services(port))
            out.push_back(dev_name(&s->device));
        return out;
    }
    static int on_port_bus()
    {
        int n = 0;
        bus_for_each_dev(&pcie_port_bus, nullptr, &n, [](device*, void* data) {
            ++*static_cast<int*>(data);
            return 0;
        });
        return n;
    }
};

}  // namespace varnu::test

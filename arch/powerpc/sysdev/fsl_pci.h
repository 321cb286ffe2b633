// The SoC's PCI and PCI Express host bridges ("fsl-pci", fsl_pci.cpp): the controllers' match
// list, the choice of the primary bridge (the one behind which legacy ISA I/O lies), the
// hooks the boards install, and the machine-check completion of failed PCI loads.
#pragma once

#include <varnu/of.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct exception_regs;
struct pci_bus;
struct pci_config_ops;
struct pci_dev;
struct pci_hose;
struct platform_device;

extern of_device_id fsl_pci_controller_matches[];
// The primary bridge's node, or null when the tree has no available controller.
extern of_node* fsl_primary_bridge_node;
// Set when the early fixup met a PCI Express controller in root-complex mode.
extern bool fsl_pcie_root_bus_fixup;
// PCI address of the high inbound window (all of memory above the outbound space), 0: none.
extern u64 pci_dma_offset_64;
extern pci_config_ops fsl_pcie_config_ops;

// Chooses the primary bridge once, from the boards' set-up: the controller above the first
// "isa" node, else the first available controller in the tree.
void fsl_pci_choose_primary();

// The platform driver's probe, and the hose it builds: 0, -ENODEV (disabled, or not a host:
// agent or endpoint mode) or -ENOMEM.
int fsl_pci_driver_probe(platform_device* pdev);
int fsl_hose_add(platform_device* pdev, bool is_primary);
// Programs the outbound and inbound windows of a hose whose "ranges" are parsed.
void setup_pci_atmu(pci_hose* hose);

// 1 when the PCI Express link is down, 0 when up.
int fsl_pcie_link_down(pci_hose* hose);
// The PCI Express controller's configuration read: the link is checked first, and without a
// link only the controller's own function answers.
int fsl_pcie_read_config(pci_bus* bus, unsigned int devfn, int offset, int len, u32* val);

// The boards' hooks: the per-bus fixup (`pcibios_fixup_bus`) and the host-bridge fixup.
void fsl_bridge_bus_fixup(pci_bus* bus);
// The host-bridge fixup, called with the hose's root bus: nothing to do on these controllers.
void fsl_bridge_phb_fixup(pci_bus* root);
// Early fixup of the controller's own function (vendor 0x1957).
void fsl_pcie_early_header_fixup(pci_dev* dev);

// The machine's DMA-mask hook, installed with a high inbound window.
int fsl_pci_dma_mask_set(device* dev, u64 dma_mask);
// The hose's per-device DMA set-up while bounce buffering is on: the device reaches memory
// only within the inbound DMA window.
void pci_dev_swiotlb_setup(pci_dev* pdev);

// floor(log2(value)), -1 for 0.
int log2_u64(u64 value);

// A machine check with a bus read-data error: 1 when it was a load from a PCI Express
// window, completed with all-ones of its width and stepped over; 0 otherwise.
int fsl_pci_mcheck_emulate_load(exception_regs* regs);
// The same, for the failing address given.
int fsl_pci_mcheck_load_complete(exception_regs* regs, u64 fault_addr);

}  // namespace varnu

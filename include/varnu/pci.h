// PCI functions as the drivers' helpers see them: the function record with its resources,
// the claims of its BAR regions (drivers/pci/pci.cpp) and the mappings of its BARs
// (lib/pci_iomap.cpp, the managed forms in lib/devres.cpp).
//
// The PCI core (bus scan, configuration access, driver binding) is not built yet: the record
// holds what these helpers use, the embedded device and the resources, and the core adds its
// other fields around them in its own order.
#pragma once

#include <varnu/device.h>
#include <varnu/io.h>
#include <varnu/ioport.h>
#include <varnu/types.h>

namespace varnu {

struct fwnode;

// Resources of a function: 0 to 5 the BARs, 6 the expansion ROM, 7 to 10 the bridge windows.
constexpr int PCI_STD_NUM_BARS = 6;
constexpr int PCI_ROM_RESOURCE = 6;
constexpr int PCI_NUM_RESOURCES = 11;

struct pci_dev {
    device dev;
    struct resource resource[PCI_NUM_RESOURCES];
};

inline pci_dev* to_pci_dev(device* d) { return container_of(d, &pci_dev::dev); }

inline resource_size_t pci_resource_start(const pci_dev* pdev, int bar) { return pdev->resource[bar].start; }
inline resource_size_t pci_resource_end(const pci_dev* pdev, int bar) { return pdev->resource[bar].end; }
inline unsigned long pci_resource_flags(const pci_dev* pdev, int bar) { return pdev->resource[bar].flags; }
// 0 for an unset resource (start and end both 0) and for one whose end is just below its start.
inline resource_size_t pci_resource_len(const pci_dev* pdev, int bar)
{
    const struct resource& r = pdev->resource[bar];
    if ((r.start == 0 && r.end == 0) || r.end + 1 == r.start)
        return 0;
    return r.end - r.start + 1;
}

// ---- BAR regions in the resource trees ----

// Claims the BAR's range for the driver: I/O BARs in the I/O-port tree, memory BARs in the
// I/O-memory tree; a BAR of no length or of another kind claims nothing. 0, or -EBUSY with
// "BAR %d: can't reserve %pR" in the device's log.
[[nodiscard]] int pci_request_region(pci_dev* pdev, int bar, const char* name);
void pci_release_region(pci_dev* pdev, int bar);
// The BARs of the mask in ascending order; a failure releases those claimed before it.
[[nodiscard]] int pci_request_selected_regions(pci_dev* pdev, int bars, const char* name);
void pci_release_selected_regions(pci_dev* pdev, int bars);

// Registers a host bridge's I/O range before its ports are used: nothing to do on this
// platform, 0.
int pci_register_io_range(fwnode* node, u64 addr, u64 size);

// ---- BAR mappings ----

// A mapping of the BAR from `offset` on, at most `maxlen` bytes (0: to the BAR's end): a port
// cookie for an I/O BAR, an ioremap for a memory BAR; null for an unset or too short BAR or
// one of another kind. pci_iounmap (<asm/io.h>) undoes it.
void __iomem* pci_iomap_range(pci_dev* pdev, int bar, unsigned long offset, unsigned long maxlen);
void __iomem* pci_iomap(pci_dev* pdev, int bar, unsigned long maxlen);
// Write-combining mappings of memory BARs only.
void __iomem* pci_iomap_wc_range(pci_dev* pdev, int bar, unsigned long offset, unsigned long maxlen);
void __iomem* pci_iomap_wc(pci_dev* pdev, int bar, unsigned long maxlen);

// ---- managed BAR mappings: one table of the six BARs per device, undone at unbind ----

// The device's table of BAR mappings (made on first use), or null without memory.
void __iomem* const* pcim_iomap_table(pci_dev* pdev);
// Maps the BAR into its slot of the table: the mapping, or null when the slot is taken, the
// table cannot be had or the BAR cannot be mapped.
void __iomem* pcim_iomap(pci_dev* pdev, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev* pdev, void __iomem* addr);
// Claims and maps the BARs of the mask: 0, -EINVAL for a BAR of no length, -ENOMEM, or the
// claim's error; a failure undoes the BARs done before it.
[[nodiscard]] int pcim_iomap_regions(pci_dev* pdev, int mask, const char* name);
// Claims every BAR region and maps those of the mask: 0 or an error, nothing left claimed.
[[nodiscard]] int pcim_iomap_regions_request_all(pci_dev* pdev, int mask, const char* name);
void pcim_iounmap_regions(pci_dev* pdev, int mask);

}  // namespace varnu

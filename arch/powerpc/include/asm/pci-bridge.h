// The PowerPC side of PCI: one `pci_hose` per host controller (its bus numbers, its I/O and
// memory windows, its configuration access and the controller driver's hooks), the domain
// numbers, the early configuration accessors and the device-tree creation of PCI functions
// (arch/powerpc/kernel/pci-common.cpp, pci_32.cpp).
//
// The hooks the architecture-neutral core calls back into are declared in <varnu/pci.h> (the
// section "architecture hooks"), because the host build links its own neutral versions.
//
// Host bridges are created during the arch initcalls and scanned once at the subsys level, all
// single-threaded: `pci_hose_list` is not locked.
#pragma once

#include <asm/io.h>
#include <varnu/compiler.h>
#include <varnu/ioport.h>
#include <varnu/list.h>
#include <varnu/pci.h>
#include <varnu/types.h>

namespace varnu {

struct of_node;
struct device;
struct pci_host_bridge;

// The controller driver's operations on its bridge; every slot is optional.
struct pci_hose_ops {
    void (*dev_dma_setup)(pci_dev* dev);
    void (*bus_dma_setup)(pci_bus* bus);
    void* reserved_2;
    // -1: scan nothing; 0: scan the bus; 1: create the functions from the device tree.
    int (*probe_mode_get)(pci_bus* bus);
    bool (*device_enable_check)(pci_dev* dev);
    void (*device_disable)(pci_dev* dev);
    void* reserved_6;
    resource_size_t (*bridge_window_align)(pci_bus* bus, unsigned long type);
    void (*bridge_setup)(pci_bus* bus, unsigned long type);
    int (*secondary_bus_reset)(pci_dev* bridge);
    void* reserved_10;
};
static_assert(sizeof(pci_hose_ops) == 11 * sizeof(void*));

constexpr int PCI_PROBE_NONE = -1;
constexpr int PCI_PROBE_NORMAL = 0;
constexpr int PCI_PROBE_DEVTREE = 1;

constexpr int PCI_HOSE_MEM_WINDOWS = 3;

// One PCI host controller.
struct pci_hose {
    NONCOPYABLE(pci_hose);
    pci_hose() = default;

    pci_bus* bus;         // the root bus, once scanned
    u8 allocated_late;    // from the object allocator: freed with the bridge
    of_node* dt_node;
    list_head link;       // in pci_hose_list
    device* parent;       // of the root bus: the controller's platform device
    int bus_first;
    int bus_last;
    int bus_self;         // the number configuration cycles to the first bus carry
    resource bus_range_res;
    void __iomem* io_virt_base;
    u32 io_phys_base;     // CPU address of PCI I/O address 0
    u32 io_window_size;   // extent of the I/O space from PCI address 0
    u32 isa_mem_phys_base;
    u32 isa_mem_window_size;
    pci_hose_ops ops_table;
    pci_config_ops* ops;  // configuration access of the root bus
    void __iomem* config_addr_reg;
    void __iomem* config_data_reg;
    u32 config_flags;
    resource io_window_res;  // in the I/O-port space once scanned (PCI ports before)
    resource mem_windows[PCI_HOSE_MEM_WINDOWS];  // CPU addresses
    u32 mem_window_offsets[PCI_HOSE_MEM_WINDOWS];  // CPU minus PCI address
    int domain_number;
    u32 dma_window_base;
    u32 dma_window_length;
    void* controller_regs;   // the controller driver's own
};

// Port number of the hose's PCI I/O address 0 (its window's distance from the primary one's).
inline unsigned long pci_hose_io_offset(const pci_hose* hose)
{
    return reinterpret_cast<unsigned long>(hose->io_virt_base) - isa_io_base;
}

extern list_head pci_hose_list;  // of pci_hose, in creation order
constexpr unsigned PCI_DOMAIN_COUNT = 65536;
extern unsigned long pci_domain_numbers_used[PCI_DOMAIN_COUNT / (8 * sizeof(unsigned long))];
extern pci_dev* isa_bridge_pcidev;  // never set on these boards
extern int pci_renumber_all_buses;
extern int pci_bus_number_next;
extern int pci_bus_number_base;  // 1
extern u8* of_bus_number_map;    // kernel bus number -> device-tree bus number (0xff: none)

// ---- host-bridge records ----

// A zeroed hose with its domain number, appended to pci_hose_list; null without memory.
pci_hose* pcibios_alloc_controller(of_node* node);
void pcibios_free_controller(pci_hose* hose);
// The release of a core host bridge whose release data is its hose.
void pcibios_free_controller_deferred(pci_host_bridge* bridge);
// The hose of the node or of its nearest ancestor that has one; null when none.
pci_hose* pci_host_bridge_for_of_node(of_node* node);
// The hose of the bus's root bus (its host data).
pci_hose* pci_bus_to_hose(const pci_bus* bus);

// Reads the node's "ranges" into the hose's I/O and memory windows, printing them.
void pci_hose_parse_ranges(pci_hose* hose, of_node* node, bool primary);
// Creates and scans the hose's root bus.
void pcibios_scan_phb(pci_hose* hose);
// The subsys-level "PCI: Probing PCI hardware" step; the core-level discovery of the bridges.
int pci_arch_start();
// How long pci_arch_start took, for the benchmarks.
extern s64 pci_arch_start_ns;
int pci_host_bridges_discover();
void pci_arch_resource_survey();

// The steps of the survey and of the per-bus set-up, for the tests.
void pci_bus_resources_claim(pci_bus* bus);
void pci_dev_resources_claim_pass(int pass);
// "Legacy IO" (the first 4 KiB of ports) and "Legacy VGA memory" (PCI 0xa0000..0xbffff)
// reserved in the root bus's windows, so that nothing is assigned there.
void pci_reserve_legacy_regions(pci_bus* bus);
void pci_bus_arch_setup_self(pci_bus* bus);
void pci_bus_arch_setup_devices(pci_bus* bus);
void pci_dev_arch_setup(pci_dev* dev);
// Header-pass fixups: resources firmware left at bus address 0 are marked for assignment;
// a Freescale controller's own function in host mode gets its BARs hidden.
void pci_dev_resources_arch_fixup(pci_dev* dev);
void fsl_host_bridge_bars_hide(pci_dev* dev);
void pci_hide_bars_fixup(pci_dev* dev);
// Maps kernel bus numbers to the device tree's, after all buses were renumbered.
void of_bus_map_build();

// 1 when the kernel address lies in some hose's I/O window.
int pci_vaddr_in_io_window(const void __iomem* addr);

// System call 200: a bridge's bus number, memory offset, I/O bases or ISA memory base.
long pci_iobase_query(long which, unsigned long bus, unsigned long devfn);
constexpr long IOBASE_BRIDGE_NUMBER = 0;
constexpr long IOBASE_MEMORY = 1;
constexpr long IOBASE_IO = 2;
constexpr long IOBASE_ISA_IO = 3;
constexpr long IOBASE_ISA_MEM = 4;

// ---- configuration access before a bus exists: a PCI_STATUS_* ----

int pci_early_read8(pci_hose* hose, int bus, int devfn, int offset, u8* val);
int pci_early_read16(pci_hose* hose, int bus, int devfn, int offset, u16* val);
int pci_early_read32(pci_hose* hose, int bus, int devfn, int offset, u32* val);
int pci_early_write8(pci_hose* hose, int bus, int devfn, int offset, u8 val);
int pci_early_write16(pci_hose* hose, int bus, int devfn, int offset, u16 val);
int pci_early_write32(pci_hose* hose, int bus, int devfn, int offset, u32 val);
// The capability's offset, or 0.
int pci_early_find_cap(pci_hose* hose, int bus, int devfn, int cap);

// ---- PCI functions made from the device tree (a hose whose probe mode is 1) ----

pci_dev* of_create_pci_dev(of_node* node, pci_bus* bus, int devfn);
void of_scan_bus(of_node* node, pci_bus* bus);
void of_rescan_bus(of_node* node, pci_bus* bus);
void of_scan_pci_bridge(pci_dev* bridge);
unsigned long of_pci_flags_to_resource_flags(u32 phys_hi, bool bridge);
// 0 with the kernel bus number and devfn of the node's function, or -ENODEV.
int pci_device_from_OF_node(of_node* node, u8* bus, u8* devfn);

}  // namespace varnu

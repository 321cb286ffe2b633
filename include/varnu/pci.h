// PCI functions as the drivers' helpers see them: the function record with its resources,
// the claims of its BAR regions (drivers/pci/pci.cpp) and the mappings of its BARs
// (lib/pci_iomap.cpp, the managed forms in lib/devres.cpp).
//
// The records the whole PCI subsystem shares, and each layer's interface in a section of its
// own below.
#pragma once

#include <varnu/atomic.h>
#include <varnu/device.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/io.h>
#include <varnu/interrupt.h>
#include <varnu/module.h>
#include <varnu/ioport.h>
#include <varnu/types.h>

namespace varnu {

struct fwnode;

// Resources of a function: 0 to 5 the BARs, 6 the expansion ROM, 7 to 10 the bridge windows
// (7 I/O, 8 memory, 9 prefetchable memory, 10 a fourth window no bridge here fills).
constexpr int PCI_STD_NUM_BARS = 6;
constexpr int PCI_ROM_RESOURCE = 6;
constexpr int PCI_BRIDGE_RESOURCES = 7;
constexpr int PCI_BRIDGE_RESOURCE_NUM = 4;
constexpr int PCI_NUM_RESOURCES = 11;
constexpr int PCI_BUS_NUM_RESOURCES = 4;

// PCI-specific resource bits, beside those of <varnu/ioport.h>.
constexpr unsigned long IORESOURCE_PCI_FIXED = 0x10;    // the address must not be moved
constexpr unsigned long IORESOURCE_ROM_ENABLE = 0x1;    // the ROM decoder is to stay enabled
constexpr unsigned long IORESOURCE_ROM_SHADOW = 0x2;    // the ROM is a shadow copy in RAM

struct pci_bus;
struct pci_dev;
struct pci_driver;
struct pci_slot;
struct pci_vpd_state;
struct pci_aer_counters;
struct pcie_link_record;
struct proc_dir_entry;
struct msi_controller;
struct pci_aer_counters;

// Channel states of a function.
constexpr u32 PCI_CHANNEL_NORMAL = 1;
constexpr u32 PCI_CHANNEL_FROZEN = 2;
constexpr u32 PCI_CHANNEL_PERM_FAILURE = 3;

// Power states (`power_state`).
constexpr int PCI_D0 = 0;
constexpr int PCI_D1 = 1;
constexpr int PCI_D2 = 2;
constexpr int PCI_D3hot = 3;
constexpr int PCI_D3cold = 4;
constexpr int PCI_POWER_UNKNOWN = 5;
constexpr int PCI_POWER_ERROR = -1;

// One saved capability: its identifier, whether it is an extended one, and its registers.
// From `cap_id` on it is also a record of a snapshot block (pci_store_saved_state).
struct pci_saved_cap_record {
    list_head link;
    u16 cap_id;
    u8 is_extended;  // 1: an extended capability (beyond offset 0x100)
    u8 reserved;
    u32 size;  // bytes of `data`
    u32 data[];
};

// One PCI function.
struct pci_dev {
    list_head bus_link;
    pci_bus* bus;
    pci_bus* subordinate;
    void* host_data;
    proc_dir_entry* proc_entry;
    pci_slot* slot;
    u32 devfn;
    u16 vendor;
    u16 device;
    u16 subsystem_vendor;
    u16 subsystem_device;
    u32 class_code;  // 24 bits: base class, subclass, programming interface
    u8 revision;
    u8 header_type;  // without the multi-function bit
    u16 aer_cap_pos;
    pci_aer_counters* aer_counters;
    // Both set: the platform firmware owns the function's error reporting. Nothing here sets
    // them.
    bool aer_fw_owner_valid : 1;
    bool aer_fw_first : 1;
    u8 pcie_cap_pos;
    u8 msi_cap_pos;
    u8 msix_cap_pos;
    u8 pcie_mps_supported : 3;
    u8 rom_bar_offset;
    u8 pin;
    u16 pcie_caps_reg;
    unsigned long* dma_alias_bitmap;
    pci_driver* driver;
    u64 dma_mask;
    device_dma_parameters dma_parms;
    int power_state;
    // power management
    bool immediate_ready : 1;
    bool pme_polled : 1;
    bool d1_usable : 1;
    bool d2_usable : 1;
    bool d1d2_forbidden : 1;
    bool d3cold_forbidden : 1;
    bool bridge_d3_ok : 1;
    bool d3cold_user_allowed : 1;
    u8 pm_cap_pos;
    u8 pme_states;  // bit N: PME# can be raised from state N (0 to 4)
    // While the function is being set up (before it is added) its searches share one walk
    // of the standard list: the first offset of each id below 32, 0 when absent, for the
    // header type in `caps_header`, valid when `caps_known`.
    u8 cap_first[32];
    u8 caps_header;
    bool caps_known : 1;
    bool decode_always_on : 1;
    bool wake_armed : 1;
    bool hotplug_ignored : 1;
    bool retrain_link_needs_clear : 1;
    bool ltr_on_path : 1;
    u32 d3hot_delay_ms;
    u32 d3cold_delay_ms;
    pcie_link_record* link_record;
    u32 channel_state;
    struct device dev;
    int config_size;
    u32 irq;
    struct resource resource[PCI_NUM_RESOURCES];
    bool driver_match_ok;
    bool transparent : 1;
    bool has_io_window : 1;
    bool has_pref_window : 1;
    bool has_pref64_window : 1;
    bool multifunction : 1;
    bool bus_master_on : 1;
    bool msi_on : 1;
    bool msix_on : 1;
    bool msi_forbidden : 1;
    bool parity_status_unreliable : 1;
    bool managed : 1;
    bool config_access_blocked : 1;
    bool ari_enabled : 1;
    bool config_saved : 1;
    bool reset_capable : 1;
    bool hotplug_bridge : 1;
    bool is_tunnelled_port : 1;
    bool untrusted : 1;
    bool intx_mask_broken : 1;
    bool io_1k_granular : 1;
    bool bars_noncompliant : 1;
    bool probe_running : 1;
    bool reports_link_active : 1;
    u16 quirk_flags;
    atomic_t enable_count;
    u32 saved_config[16];
    list_head saved_caps;  // of pci_saved_cap_record, newest first
    // sysfs
    bin_attribute* rom_file;
    bool rom_file_enabled;
    bin_attribute* bar_files[PCI_STD_NUM_BARS];
    bin_attribute* bar_wc_files[PCI_STD_NUM_BARS];
    pci_vpd_state* vpd;
    const char* driver_override;
    u32 core_flags;
};

// `core_flags`
constexpr u32 PCI_DEV_ADDED = 0x1;

// Bus speed codes (`max_bus_speed`, `cur_bus_speed`).
enum pci_bus_speed : u8 {
    PCI_SPEED_33MHz = 0x00,
    PCI_SPEED_66MHz = 0x01,
    PCI_SPEED_66MHz_PCIX = 0x02,
    PCI_SPEED_100MHz_PCIX = 0x03,
    PCI_SPEED_133MHz_PCIX = 0x04,
    PCI_SPEED_66MHz_PCIX_ECC = 0x05,
    PCI_SPEED_100MHz_PCIX_ECC = 0x06,
    PCI_SPEED_133MHz_PCIX_ECC = 0x07,
    PCI_SPEED_66MHz_PCIX_266 = 0x09,
    PCI_SPEED_100MHz_PCIX_266 = 0x0a,
    PCI_SPEED_133MHz_PCIX_266 = 0x0b,
    AGP_UNKNOWN = 0x0c,
    AGP_1X = 0x0d,
    AGP_2X = 0x0e,
    AGP_4X = 0x0f,
    AGP_8X = 0x10,
    PCI_SPEED_66MHz_PCIX_533 = 0x11,
    PCI_SPEED_100MHz_PCIX_533 = 0x12,
    PCI_SPEED_133MHz_PCIX_533 = 0x13,
    PCIE_SPEED_2_5GT = 0x14,
    PCIE_SPEED_5_0GT = 0x15,
    PCIE_SPEED_8_0GT = 0x16,
    PCIE_SPEED_16_0GT = 0x17,
    PCIE_SPEED_32_0GT = 0x18,
    PCI_SPEED_UNKNOWN = 0xff,
};

// `bus_flags`
constexpr u16 PCI_BUS_NO_MMRBC = 0x2;
constexpr u16 PCI_BUS_NO_EXT_CFG = 0x8;

// A further window of a root bus.
struct pci_bus_resource {
    list_head list;
    struct resource* res;
    unsigned int flags;
};

struct pci_config_ops {
    int (*add_bus)(pci_bus* bus);
    void (*remove_bus)(pci_bus* bus);
    void __iomem* (*map_bus)(pci_bus* bus, unsigned int devfn, int where);
    int (*read)(pci_bus* bus, unsigned int devfn, int where, int size, u32* val);
    int (*write)(pci_bus* bus, unsigned int devfn, int where, int size, u32 val);
};

// One PCI bus.
struct pci_bus {
    list_head node;
    pci_bus* parent;
    list_head children;
    list_head devices;
    pci_dev* leading_bridge;
    list_head slots;
    struct resource* resource[PCI_BUS_NUM_RESOURCES];
    list_head resources;  // of pci_bus_resource
    struct resource busn_res;
    pci_config_ops* ops;
    msi_controller* msi;
    void* host_data;
    proc_dir_entry* proc_dir;
    u8 number;
    u8 primary;
    u8 max_bus_speed;
    u8 cur_bus_speed;
    char name[48];
    u16 bridge_control_saved;
    u16 bus_flags;
    struct device* bridge;
    struct device dev;
    bin_attribute* legacy_io;
    bin_attribute* legacy_mem;
    bool bus_fixed_up : 1;
};

inline pci_bus* to_pci_bus(device* d) { return container_of(d, &pci_bus::dev); }

// One host bridge; its driver's private area follows it.
struct pci_host_bridge {
    device dev;
    pci_bus* bus;
    pci_config_ops* ops;
    void* host_data;
    int root_bus_number;
    list_head windows;     // of resource_list_entry
    list_head dma_ranges;  // of resource_list_entry
    u8 (*irq_swizzle_hook)(pci_dev* dev, u8* pin);
    int (*irq_map_hook)(const pci_dev* dev, u8 slot, u8 pin);
    void (*release_hook)(pci_host_bridge* bridge);
    void* release_hook_data;
    msi_controller* msi;
    bool ext_tags_forbidden : 1;
    bool os_owns_aer : 1;
    bool os_owns_hotplug : 1;
    bool os_owns_pme : 1;
    bool os_owns_ltr : 1;
    bool keep_firmware_setup : 1;
    alignas(64) unsigned long private_area[];
};

inline pci_host_bridge* to_pci_host_bridge(device* d) { return container_of(d, &pci_host_bridge::dev); }
inline void* pci_host_bridge_priv(pci_host_bridge* bridge) { return bridge->private_area; }

// Status codes of configuration operations.
constexpr int PCI_STATUS_SUCCESS = 0x00;
constexpr int PCI_STATUS_FUNC_NOT_SUPPORTED = 0x81;
constexpr int PCI_STATUS_BAD_VENDOR_ID = 0x83;
constexpr int PCI_STATUS_DEVICE_NOT_FOUND = 0x86;
constexpr int PCI_STATUS_BAD_REGISTER = 0x87;
constexpr int PCI_STATUS_SET_FAILED = 0x88;
constexpr int PCI_STATUS_BUFFER_TOO_SMALL = 0x89;

// The policy word.
constexpr u32 PCI_FLAG_REASSIGN_RESOURCES = 0x1;
constexpr u32 PCI_FLAG_REASSIGN_BUSES = 0x2;
constexpr u32 PCI_FLAG_PROBE_ONLY = 0x4;
constexpr u32 PCI_FLAG_SKIP_ISA_ALIGN = 0x8;
constexpr u32 PCI_FLAG_PROC_DOMAINS = 0x10;
constexpr u32 PCI_FLAG_COMPAT_DOMAIN0 = 0x20;
constexpr u32 PCI_FLAG_SCAN_ALL_PCIE = 0x40;
extern u32 pci_policy_flags;
inline void pci_set_policy(u32 flags) { pci_policy_flags |= flags; }
inline void pci_clear_policy(u32 flags) { pci_policy_flags &= ~flags; }
inline bool pci_has_policy(u32 flags) { return pci_policy_flags & flags; }

enum pcie_mps_policy_value {
    PCIE_MPS_TUNE_OFF = 0,
    PCIE_MPS_DEFAULT = 1,
    PCIE_MPS_SAFE = 2,
    PCIE_MPS_PERFORMANCE = 3,
    PCIE_MPS_PEER2PEER = 4,
};
extern int pcie_mps_policy;

// devfn
constexpr u32 PCI_DEVFN(u32 slot, u32 func) { return ((slot & 0x1f) << 3) | (func & 0x07); }
constexpr u32 PCI_SLOT(u32 devfn) { return (devfn >> 3) & 0x1f; }
constexpr u32 PCI_FUNC(u32 devfn) { return devfn & 0x07; }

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

// ==== Each layer's interface follows in a section of its own. ====

// ---- configuration access (drivers/pci/access.cpp) ----

// Taken, with interrupts off, around every configuration operation.
extern spinlock pci_config_lock;

// Bus-level accessors: a status (PCI_STATUS_*). A misaligned word or dword offset gives
// PCI_STATUS_BAD_REGISTER at once, the output untouched.
int pci_bus_read_config_byte(pci_bus* bus, unsigned int devfn, int where, u8* val);
int pci_bus_read_config_word(pci_bus* bus, unsigned int devfn, int where, u16* val);
int pci_bus_read_config_dword(pci_bus* bus, unsigned int devfn, int where, u32* val);
int pci_bus_write_config_byte(pci_bus* bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus* bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus* bus, unsigned int devfn, int where, u32 val);

// Device-level accessors: a disconnected function reads all-ones and drops writes, with
// PCI_STATUS_DEVICE_NOT_FOUND.
int pci_read_config_byte(const pci_dev* dev, int where, u8* val);
int pci_read_config_word(const pci_dev* dev, int where, u16* val);
int pci_read_config_dword(const pci_dev* dev, int where, u32* val);
int pci_write_config_byte(const pci_dev* dev, int where, u8 val);
int pci_write_config_word(const pci_dev* dev, int where, u16 val);
int pci_write_config_dword(const pci_dev* dev, int where, u32 val);

// A status as a negative error number (0 and negative values pass through).
int pci_status_to_errno(int status);

// For buses whose map_bus gives memory-mapped configuration space.
int pci_generic_config_read(pci_bus* bus, unsigned int devfn, int where, int size, u32* val);
int pci_generic_config_write(pci_bus* bus, unsigned int devfn, int where, int size, u32 val);
int pci_generic_config_read32(pci_bus* bus, unsigned int devfn, int where, int size, u32* val);
int pci_generic_config_write32(pci_bus* bus, unsigned int devfn, int where, int size, u32 val);

// Replaces the bus's operations; the previous table.
pci_config_ops* pci_bus_set_ops(pci_bus* bus, pci_config_ops* ops);

// Keeping user space away from a function's configuration space.
void pci_cfg_access_lock(pci_dev* dev);
bool pci_cfg_access_trylock(pci_dev* dev);
void pci_cfg_access_unlock(pci_dev* dev);

// For sysfs, /proc/bus/pci and the system calls: 0 or a negative error number; a blocked
// function makes the caller sleep until it is unblocked.
int pci_user_read_config_byte(pci_dev* dev, int where, u8* val);
int pci_user_read_config_word(pci_dev* dev, int where, u16* val);
int pci_user_read_config_dword(pci_dev* dev, int where, u32* val);
int pci_user_write_config_byte(pci_dev* dev, int where, u8 val);
int pci_user_write_config_word(pci_dev* dev, int where, u16 val);
int pci_user_write_config_dword(pci_dev* dev, int where, u32 val);

// Registers of the PCI Express capability, by their offset in it: 0, -EINVAL for a misaligned
// offset, or the device-level accessor's status (a failed read gives 0). A function without the
// capability, or without that register, reads 0 (an absent Slot Status of a slot port reads
// "presence detected") and ignores writes.
bool pcie_cap_register_exists(pci_dev* dev, int where);
int pcie_capability_read_word(pci_dev* dev, int where, u16* val);
int pcie_capability_read_dword(pci_dev* dev, int where, u32* val);
int pcie_capability_write_word(pci_dev* dev, int where, u16 val);
int pcie_capability_write_dword(pci_dev* dev, int where, u32 val);
int pcie_capability_clear_and_set_word(pci_dev* dev, int where, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(pci_dev* dev, int where, u32 clear, u32 set);
inline int pcie_capability_set_word(pci_dev* dev, int where, u16 set) { return pcie_capability_clear_and_set_word(dev, where, 0, set); }
inline int pcie_capability_clear_word(pci_dev* dev, int where, u16 clear) { return pcie_capability_clear_and_set_word(dev, where, clear, 0); }
// The port type and capability version from `pcie_caps_reg`.
inline int pci_pcie_type(const pci_dev* dev) { return (dev->pcie_caps_reg & 0x00f0) >> 4; }
inline int pcie_cap_version(const pci_dev* dev) { return dev->pcie_caps_reg & 0x000f; }
inline bool pci_is_pcie(const pci_dev* dev) { return dev->pcie_cap_pos != 0; }

// ---- the fixup table and its passes (drivers/pci/quirks.cpp) ----

// The passes of the fixup table, by the moment the PCI core calls them.
enum pci_fixup_pass : int {
    PCI_FIXUP_EARLY = 0,     // identity read, BARs not yet probed
    PCI_FIXUP_HEADER = 1,    // BARs read, the function added to its bus
    PCI_FIXUP_FINAL = 2,     // registered with the device model (once final fixups are on)
    PCI_FIXUP_ENABLE = 3,    // decoding enabled
    PCI_FIXUP_RESUME = 4,
    PCI_FIXUP_SUSPEND = 5,
    PCI_FIXUP_RESUME_EARLY = 6,
    PCI_FIXUP_SUSPEND_LATE = 7,
};

// One record of the fixup table: the hook runs for every function whose vendor, device and
// class code (shifted right by `class_shift`) match; PCI_ANY_ID (0xffff, or all-ones for the
// class) matches anything.
struct pci_fixup {
    u16 vendor;
    u16 device;
    u32 class_code;
    u32 class_shift;
    void (*hook)(pci_dev* dev);
};
IMAGE_LAYOUT_ASSERT(sizeof(pci_fixup) == 16);

constexpr u16 PCI_FIXUP_ANY_ID = 0xffff;
constexpr u32 PCI_FIXUP_ANY_CLASS = 0xffffffff;

// A record in the table of the pass `pass` (one of: early, header, final, enable, resume,
// suspend, resume_early, suspend_late), gathered at link time into that pass's section.
#define PCI_FIXUP_RECORD(pass, name, vendor, device, class_code, class_shift, hook)                        \
    [[gnu::used, gnu::section("pci_fixup_" #pass), gnu::aligned(alignof(::varnu::pci_fixup))]]           \
    static const ::varnu::pci_fixup name = {vendor, device, class_code, class_shift, hook}

// Off until the final-fixups start-up step; the final pass does nothing while it is off.
extern bool pci_final_fixups_enabled;

// Runs the hooks of the pass that match the function, in table order. A pass above 7 does
// nothing.
void pci_fixup_device(pci_fixup_pass pass, pci_dev* dev);
// Runs the matching hooks of the records from `first` up to `end` (nothing when first is not
// below end).
void pci_run_fixup_range(pci_dev* dev, const pci_fixup* first, const pci_fixup* end);
// The records of a range by vendor: their positions bucket by bucket (a hash of the vendor; the
// last bucket holds the records of any vendor), each bucket in table order. A dispatch through
// it visits the records of the function's bucket and of any vendor, in table order, and runs
// exactly the hooks the plain walk would; it falls back to that walk should a hook change the
// function's vendor.
constexpr unsigned PCI_FIXUP_BUCKETS = 32;
struct pci_fixup_index {
    u16* slots;
    u16 start[PCI_FIXUP_BUCKETS + 2];  // bucket b: slots[start[b]] up to slots[start[b + 1]]
};
// 0, or -ENOMEM (the index stays empty), or -E2BIG for a range of 65536 records or more.
int pci_fixup_index_build(pci_fixup_index* index, const pci_fixup* first, const pci_fixup* end);
// Through `index` when it was built for the range, by the plain walk otherwise.
void pci_run_fixup_indexed(pci_dev* dev, const pci_fixup* first, const pci_fixup* end,
                           const pci_fixup_index* index);

// The device-specific reset routines, by vendor and device (0xffff: any), ended by a null one.
struct pci_quirk_reset_entry {
    u16 vendor;
    u16 device;
    int (*reset)(pci_dev* dev, bool probe);
};
extern const pci_quirk_reset_entry pci_quirk_reset_table[];
// The first matching routine's result, or -ENOTTY.
int pci_quirk_reset(pci_dev* dev, bool probe);

// The device-specific Access Control Services operations (two entries, no terminator).
struct pci_quirk_acs_ops {
    u16 vendor;
    u16 device;
    int (*enable_acs)(pci_dev* dev);
    int (*disable_acs_redir)(pci_dev* dev);
};
extern const pci_quirk_acs_ops pci_quirk_acs_ops_table[2];
// The first result of 0 or more of the matching entries' routines, or -ENOTTY.
int pci_quirk_enable_acs(pci_dev* dev);
int pci_quirk_disable_acs_redirect(pci_dev* dev);

// The vendor-id read below a switch that needs its Source Validation off while a function
// latches its bus number (vendor 0x111d, device 0x80b5): the found flag.
bool pci_idt_vendor_id_read(pci_bus* bus, int devfn, u32* l, int timeout_ms);

// ---- quirk hooks: the fixup table's records and the chipset state they keep (drivers/pci/quirk_hooks.cpp) ----

// `quirk_flags` bits beside those the power, reset and VPD layers define.
constexpr u16 PCI_QUIRK_ACS_ENABLED = 0x0008;        // a chipset quirk provides ACS isolation
constexpr u16 PCI_QUIRK_PCIE_BRIDGE_ALIAS = 0x0020;  // DMA from below carries this bridge's id
constexpr u16 PCI_QUIRK_BRIDGE_XLATE_ROOT = 0x0200;  // the DMA alias search stops at this port
constexpr u16 PCI_QUIRK_NO_RELAXED_ORDERING = 0x0800;
constexpr u16 PCI_QUIRK_HAS_MSI_MASKING = 0x1000;

// Chipset problems for drivers that do peer-to-peer DMA (`pci_pci_problems`); bits are only
// ever set.
constexpr u32 PCIPP_FAIL = 0x01;     // no direct PCI-PCI transfers
constexpr u32 PCIPP_TRITON = 0x02;
constexpr u32 PCIPP_NATOMA = 0x04;
constexpr u32 PCIPP_VIAETBF = 0x08;
constexpr u32 PCIPP_VSFX = 0x10;
constexpr u32 PCIPP_ALIMAGIK = 0x20;
constexpr u32 PCIAGP_FAIL = 0x40;    // no direct PCI-AGP transfers
extern u32 pci_pci_problems;

// Written at scan time, one function at a time, so without a lock.
extern bool smbus_hidden_by_board;     // the firmware hides the Intel SMBus behind the LPC bridge
extern void __iomem* ich6_rcba_mapping;  // held between the ICH6 suspend and resume steps
extern int via_vlink_dev_lo;           // first slot of the VIA functions behind V-Link, -1: none
extern int via_vlink_dev_hi;

// The hooks' records of one pass, in table order: the image's linker gathers them into the
// pass's section beside the other layers' records.
struct pci_quirk_pass_records {
    pci_fixup_pass pass;
    const pci_fixup* first;
    const pci_fixup* end;
};
// Early, header, final, enable, resume, resume_early and suspend.
extern const pci_quirk_pass_records pci_quirk_records[7];

// The device-specific resets of pci_quirk_reset_table: (device, probe) to 0 or a negative
// error number; probing touches no hardware.
int pci_quirk_reset_flr_only(pci_dev* dev, bool probe);
int pci_quirk_reset_intel_graphics(pci_dev* dev, bool probe);
int pci_quirk_reset_nvme_disable_flr(pci_dev* dev, bool probe);
int pci_quirk_reset_flr_and_wait(pci_dev* dev, bool probe);
int pci_quirk_reset_keep_master(pci_dev* dev, bool probe);
int pci_quirk_reset_vf_handshake(pci_dev* dev, bool probe);
// The ACS operations of pci_quirk_acs_ops_table: 0 when they acted, -ENOTTY when they do not
// apply.
int pci_quirk_intel_pch_acs_enable(pci_dev* dev);
int pci_quirk_intel_spt_acs_enable(pci_dev* dev);
int pci_quirk_intel_spt_acs_redirect_disable(pci_dev* dev);

// ---- resource primitives and address translation (drivers/pci/bus.cpp, setup-res.cpp) ----

// A range of bus addresses.
struct pci_bus_addr_range {
    u32 start;
    u32 end;
};

// Allocation floors of assignment, below which nothing is placed unless a window starts there.
constexpr resource_size_t PCI_IO_ASSIGN_FLOOR = 0x1000;
constexpr resource_size_t PCI_MEM_ASSIGN_FLOOR = 0x10000000;

// The host bridge whose root bus the bus descends from.
pci_host_bridge* pci_find_host_bridge_of(pci_bus* bus);
// CPU resource to bus range and back, through the offset of the host bridge's window of the
// same type that contains it (0 when none does).
void pcibios_resource_to_bus(pci_bus* bus, pci_bus_addr_range* region, const resource* res);
void pcibios_bus_to_resource(pci_bus* bus, resource* res, const pci_bus_addr_range* region);

// Host-bridge window lists (of resource_list_entry).
void pci_add_resource_offset(list_head* resources, resource* res, resource_size_t offset);
void pci_add_resource(list_head* resources, resource* res);
void pci_free_resource_list(list_head* resources);
// Requests every window of the list in its tree, released with the device: 0 or the first
// error.
[[nodiscard]] int devm_request_pci_bus_resources(device* dev, list_head* resources);

// Window `n` of the bus: 0 to 3 the fixed ones, then the `resources` list in order; null past
// the end.
resource* pci_bus_resource_n(const pci_bus* bus, int n);
// Calls fn(n, window) for every window of the bus that is there, in the numbering of
// pci_bus_resource_n (the fixed ones first, then the list), until fn returns true; whether
// one did.
template <typename Fn>
bool pci_bus_for_each_window(const pci_bus* bus, Fn fn)
{
    for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++)
        if (bus->resource[i] && fn(i, bus->resource[i]))
            return true;
    int n = PCI_BUS_NUM_RESOURCES;
    for (const pci_bus_resource* br : list_entries(&bus->resources, &pci_bus_resource::list)) {
        if (br->res && fn(n, br->res))
            return true;
        n++;
    }
    return false;
}

// Places `res` in a window of the bus: 0 or -ENOMEM. Windows whose type differs in the bits
// of `type_mask` | IORESOURCE_TYPE_BITS are skipped.
[[nodiscard]] int pci_bus_alloc_resource(pci_bus* bus, resource* res, resource_size_t size,
                                         resource_size_t align, resource_size_t min, unsigned long type_mask,
                                         resource_alignf alignf, void* alignf_data);
// Shrinks the device's resource to the part inside its bus's window of the same type: true
// when it changed.
bool pci_bus_clip_to_window(pci_dev* dev, int idx);

// Claims the firmware's assignment: 0, -EINVAL (unset, no window) or -EBUSY (conflict).
[[nodiscard]] int pci_claim_resource(pci_dev* dev, int idx);
// A bridge window (7 to 10), clipped to the window above and reprogrammed when it sticks out.
[[nodiscard]] int pci_claim_bridge_window(pci_dev* bridge, int idx);
// Claims everything below the bus that the firmware assigned (bridge windows first).
void pci_bus_claim_resources(pci_bus* bus);
void pci_release_resource(pci_dev* dev, int idx);
// The alignment a resource of the function is placed at: a CardBus bridge's window size for
// its I/O and memory resources, else the resource's own (0: none can be had).
resource_size_t pci_placement_alignment(const pci_dev* dev, const resource* res);
// Places and writes one BAR: 0, -EINVAL (bogus alignment) or -ENOMEM.
[[nodiscard]] int pci_assign_resource(pci_dev* dev, int idx);
// Moves an assigned BAR to a range `extra` bytes larger: 0 or an error, the old range kept.
[[nodiscard]] int pci_expand_resource(pci_dev* dev, int idx, resource_size_t extra, resource_size_t align);
// Sets a Resizable BAR to 2^(size + 20) bytes: 0, -ENOTSUPP, -EBUSY, -EINVAL or the
// window regrowth's error.
[[nodiscard]] int pci_resize_resource(pci_dev* dev, int idx, int size);
// Writes resource `idx` (0 to 6) into its BAR.
void pci_write_bar(pci_dev* dev, int idx);
// Turns on I/O and memory decoding for the resources of the mask: 0 or -EINVAL.
[[nodiscard]] int pci_enable_bar_decoding(pci_dev* dev, int mask);
// Closes every window of the bridge.
void pci_close_bridge_windows(pci_dev* bridge);
// Programs a CardBus bridge's windows, and a PCI-to-PCI bridge's of the types in `type`
// (IORESOURCE_IO, _MEM, _PREFETCH; 0 for all).
void pci_setup_cardbus(pci_bus* bus);
void pci_program_bridge_windows(pci_bus* bus, unsigned long type);

// ---- header reading and BAR sizing (drivers/pci/header.cpp) ----

// Fills a newly found function from its configuration header: 0, or -EIO for a header type
// this system does not know (the caller frees the function then).
[[nodiscard]] int pci_dev_read_header(pci_dev* dev);
// Finds the PCI Express capability and records its offset, capabilities register and supported
// payload sizes, correcting a port type its position in the tree contradicts.
void pcie_detect_port_type(pci_dev* dev);
// 256 or 4096: the function's configuration space, extended space only when it answers there
// without aliasing offset 0.
int pci_config_space_size(pci_dev* dev);
// Which kind of BAR register pci_size_bar sizes.
enum class pci_bar_kind : u8 { bar, rom };
// Sizes the BAR at `reg` into `res`: 1 when the resource came out 64-bit (the next register is
// its upper half), else 0.
int pci_size_bar(pci_dev* dev, pci_bar_kind kind, struct resource* res, int reg);
// Sizes BARs 0 to count - 1 and, with a non-zero rom_offset, the ROM BAR there.
void pci_size_all_bars(pci_dev* dev, int count, int rom_offset);
// Reads the windows the bridge above a non-root bus decodes now into the bridge's resources
// 7 to 10 and points the bus's windows at them.
void pci_bridge_read_windows(pci_bus* child);
// Whether Relaxed Ordering (Device Control bit 4) is on.
bool pcie_relaxed_ordering_enabled(pci_dev* dev);

// ---- bus scan and device discovery (drivers/pci/probe.cpp) ----

// The root buses (of pci_bus, by `node`), under pci_bus_list_sem.
extern list_head pci_root_buses;
// Guards pci_root_buses and every bus's `devices` and `children`.
extern rw_semaphore pci_bus_list_sem;
// Held by callers around rescans and removals after start-up.
extern mutex pci_rescan_mutex;
void pci_lock_rescan_remove();
void pci_unlock_rescan_remove();

// A host bridge with `priv` zeroed bytes of private area behind it, or null.
pci_host_bridge* pci_alloc_host_bridge(size_t priv);
// The same, dropped when `owner` unbinds.
pci_host_bridge* devm_pci_alloc_host_bridge(device* owner, size_t priv);
void pci_free_host_bridge(pci_host_bridge* bridge);
void pci_set_host_bridge_release(pci_host_bridge* bridge, void (*release)(pci_host_bridge*), void* data);
// Registers the bridge and its root bus: 0, -ENOMEM or -EEXIST (bus already there).
[[nodiscard]] int pci_host_bridge_register(pci_host_bridge* bridge);

// A registered root bus with the windows of `resources` (a list of resource_list_entry,
// emptied), or null.
pci_bus* pci_create_root_bus(device* parent, int bus, pci_config_ops* ops, void* host_data, list_head* resources);
// Registers and scans: 0 or an error (-EINVAL without a bridge).
[[nodiscard]] int pci_scan_root_bus_bridge(pci_host_bridge* bridge);
pci_bus* pci_scan_root_bus(device* parent, int bus, pci_config_ops* ops, void* host_data, list_head* resources);
pci_bus* pci_scan_bus(int bus, pci_config_ops* ops, void* host_data);
// Scans, assigns (or claims under PCI_FLAG_PROBE_ONLY) and adds: 0 or an error.
[[nodiscard]] int pci_host_probe(pci_host_bridge* bridge);

// Scans a bus and what lies behind its bridges: the highest bus number found.
unsigned int pci_scan_child_bus(pci_bus* bus);
// The same with `available` bus numbers to hand out to the bridges.
unsigned int pci_scan_bus_tree(pci_bus* bus, unsigned int available);
// Functions newly found in the slot of `devfn`.
int pci_scan_slot(pci_bus* bus, int devfn);
// The function at `devfn` (scanned and added if new), or null.
pci_dev* pci_scan_single_device(pci_bus* bus, int devfn);
// Numbers and scans the bus behind `dev` in pass 0 (firmware numbers) or 1 (new numbers):
// the new highest bus number.
int pci_scan_bridge(pci_bus* bus, pci_dev* dev, int max, int pass);
int pci_scan_behind_bridge(pci_bus* bus, pci_dev* dev, int max, unsigned int extra, int pass);
unsigned int pci_rescan_bus(pci_bus* bus);
unsigned int pci_rescan_below_bridge(pci_dev* bridge);
// 0, or -1 when no bus number or no subordinate bus could be had.
int pci_hp_add_bridge(pci_dev* bridge);
// The child bus numbered `busnr` behind `bridge` (null for none), or null.
pci_bus* pci_add_new_bus(pci_bus* parent, pci_dev* bridge, int busnr);

// Makes the functions of the bus, then of the buses behind it, visible to drivers.
void pci_bus_add_devices(pci_bus* bus);
void pci_bus_add_device(pci_dev* dev);
// Adds a function whose header was read to its bus and the device model.
void pci_apply_device_settings(pci_dev* dev, pci_bus* bus);
// Calls `cb` for every function below `top`, a bridge before what lies behind it, until it
// returns non-zero.
void pci_walk_bus(pci_bus* top, int (*cb)(pci_dev*, void*), void* data);

// A zeroed function record on `bus` (holding a reference on it), or null.
pci_dev* pci_alloc_dev(pci_bus* bus);
bool no_pci_devices();

// Whether a function answers at `devfn`, waiting up to `timeout_ms` while it reports
// configuration retry status; its vendor/device dword in `*l`.
bool pci_bus_read_dev_vendor_id(pci_bus* bus, int devfn, u32* l, int timeout_ms);
// The waiting part, from a first retry-status value in `*l` on.
bool pci_wait_retry_status(pci_bus* bus, int devfn, u32* l, int timeout_ms);
// The bus's current speed from a Link Status value.
void pcie_update_link_speed(pci_bus* bus, u16 linksta);

// The bus's further windows (`resources`, of pci_bus_resource): appended with `flags`
// (PCI_SUBTRACTIVE_DECODE for a window forwarded by a subtractive-decode bridge), 0 or
// -ENOMEM; removing clears the fixed pointers too.
constexpr unsigned int PCI_SUBTRACTIVE_DECODE = 0x1;
int pci_bus_add_resource(pci_bus* bus, struct resource* res, unsigned int flags);
void pci_bus_remove_resources(pci_bus* bus);
// The device kind of every PCI function's embedded device.
extern const device_kind pci_dev_type;

// Bus-number ranges (`busn_res`) in the domain's [00-ff] tree.
int pci_bus_claim_bus_numbers(pci_bus* bus, int first, int last);
int pci_bus_set_last_bus_number(pci_bus* bus, int last);
void pci_bus_drop_bus_numbers(pci_bus* bus);

// ---- PCI Express settings at device addition, Max Payload Size (drivers/pci/pcie_settings.cpp) ----

// Max Payload Size, Extended Tags, Relaxed Ordering, LTR and bridge SERR of a function being
// added.
void pci_configure_features(pci_dev* dev);
void pcie_set_extended_tags(pci_dev* dev);
// Tunes Max Payload Size and Max Read Request Size below a root-bus child by pcie_mps_policy.
void pcie_bus_configure_settings(pci_bus* bus);

// ---- bridge window sizing and assignment passes (drivers/pci/setup-bus.cpp) ----

// One resource on a list of a sizing or assignment pass: the sorted list of a bus's resources,
// the realloc list of optional additional sizes, or the fail list of what did not fit.
struct pci_resource_request {
    list_head list;
    pci_dev* dev;
    struct resource* res;
    resource_size_t start;  // saved values, restored when a pass undoes an assignment
    resource_size_t end;
    unsigned long flags;
    resource_size_t extra_size;
    resource_size_t extra_align;
};

// Sizes the windows of every bridge below `bus` (the bus itself is not sized when it is a root
// bus); the sizing pass without a realloc list.
void pci_bus_size_bridges(pci_bus* bus);
// Places every unplaced resource below `bus` and programs the bridges; no lists.
void pci_bus_assign_resources(const pci_bus* bus);
// Sizes behind each bridge of the bus with a realloc list and assigns the bus with it.
void pci_assign_unassigned_bus_resources(pci_bus* bus);
// Sizes and assigns below one bridge (two tries), then re-enables it with bus mastering.
void pci_assign_unassigned_bridge_resources(pci_dev* bridge);
// The whole-tree pass over one root bus, retrying with released windows under pci=realloc.
void pci_root_bus_assign_all(pci_bus* bus);
// The start-up assignment: pci_root_bus_assign_all on every root bus in list order.
void pci_assign_all_root_buses();
// Releases the windows of type `type` above `bridge` and grows them again around its
// resources: 0, -ENOENT (nothing could be released), -ENOMEM or -ENOSPC (all restored).
[[nodiscard]] int pci_regrow_bridge_windows(pci_dev* bridge, unsigned long type);

// The passes with their lists, for callers that run several passes and for the tests. Lists
// are of pci_resource_request; a null list means "no such list". Every pass empties the
// realloc list it is given.
void pci_bus_size_bridges_listed(pci_bus* bus, list_head* realloc_list);
void pci_bus_assign_resources_listed(const pci_bus* bus, list_head* realloc_list, list_head* fail_list);
void pci_free_resource_requests(list_head* head);

// ---- slots (drivers/pci/slot.cpp) ----

struct hotplug_slot;  // a hot-plug controller's record; nothing in this image defines one

// One physical slot of a bus, /sys/bus/pci/slots/<name>.
struct pci_slot {
    pci_bus* bus;
    list_head list;  // in bus->slots
    hotplug_slot* hotplug;
    unsigned char number;  // 0 to 31, or 0xff for a placeholder slot without a number
    kobject kobj;
};

inline pci_slot* to_pci_slot(kobject* kobj) { return container_of(kobj, &pci_slot::kobj); }
inline const char* pci_slot_name(const pci_slot* slot) { return kobject_name(&slot->kobj); }

// An attribute file of a slot.
struct pci_slot_attribute {
    attribute attr;
    ssize_t (*show)(pci_slot* slot, char* buf);
    ssize_t (*store)(pci_slot* slot, const char* buf, size_t count);
};

// Bus-speed names by speed code 0 to 24 (codes 5 to 8 have none: null).
extern const char* const pci_bus_speed_names[25];
// /sys/bus/pci/slots, made at the subsys start-up level.
extern kset* pci_slots_kset;
// Taken around creation, renaming, destruction and device assignment, before pci_bus_list_sem.
extern mutex pci_slot_mutex;

// The slot of `parent` numbered `slot_nr` (-1: a new placeholder), or an encoded error
// (-ENOMEM, -EBUSY, or the kobject layer's). An existing slot comes back with one more reference.
pci_slot* pci_create_slot(pci_bus* parent, int slot_nr, const char* name, hotplug_slot* hotplug);
// Drops one reference; the last one releases the slot and detaches its devices.
void pci_destroy_slot(pci_slot* slot);
// Points `dev->slot` at the slot of its bus that has its device number, or null.
void pci_dev_attach_slot(pci_dev* dev);
// The subsys-level start-up step that makes pci_slots_kset: 0 or -ENOMEM.
int pci_slot_init();
// A name for a new slot that no slot has yet ("name", "name-1", ...), kmalloc'd, or null.
char* pci_slot_make_name(const char* name);
ssize_t pci_slot_attr_show(kobject* kobj, attribute* attr, char* buf);
ssize_t pci_slot_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count);
void pci_slot_release(kobject* kobj);

// ---- the bus "pci" and driver binding (drivers/pci/pci-driver.cpp) ----

// Matches any vendor, device, subsystem vendor or subsystem device in an ID entry.
constexpr u32 PCI_ID_ANY = 0xffffffff;

// One entry of a driver's ID table. A table ends with an entry whose vendor, subvendor and
// class_mask are all 0; vendor 0 with a non-zero subvendor or class_mask is a real entry.
struct pci_id_entry {
    u32 vendor;
    u32 device;
    u32 subvendor;
    u32 subdevice;
    u32 class_code;
    u32 class_mask;
    unsigned long driver_data;  // handed to the driver untouched
};

// An ID added from user space through the driver's "new_id" file.
struct pci_dynamic_id {
    list_head node;
    pci_id_entry id;
};

// The error-recovery hooks of a driver; no error recovery runs on this system.
struct pci_error_hooks;

struct pci_driver {
    list_head node;
    const char* name;
    const pci_id_entry* static_ids;
    int (*probe)(pci_dev* dev, const pci_id_entry* id);
    void (*remove)(pci_dev* dev);
    // Power hooks: kept for drivers' sake, not called by this build.
    int (*suspend)(pci_dev* dev, pm_message state);
    int (*suspend_late)(pci_dev* dev, pm_message state);
    int (*resume_early)(pci_dev* dev);
    int (*resume)(pci_dev* dev);
    void (*shutdown)(pci_dev* dev);
    int (*configure_vfs)(pci_dev* dev, int num_vfs);
    const pci_error_hooks* error_hooks;
    const attribute_group** groups;
    struct driver driver;
    struct {
        spinlock lock;
        list_head list;  // of pci_dynamic_id, in the order added; guarded by `lock`
    } dynamic_ids;
};

inline pci_driver* to_pci_driver(driver* drv) { return container_of(drv, &pci_driver::driver); }

// The device's name in the device model ("dddd:bb:dd.f").
inline const char* pci_name(const pci_dev* dev) { return dev_name(&dev->dev); }

// The bus type "pci", the bus type "pci_express" of the port services and the device class
// "pci_bus" (its release frees the bus record); registered at start-up by options.cpp.
extern bus_type pci_bus_type;
extern bus_type pcie_port_bus;
extern device_class pcibus_class;

// What pci_dev_driver reports for a function with claimed regions but no driver.
extern pci_driver pci_compat_placeholder;
// The match of a function bound through `driver_override` that no table entry lists.
extern const pci_id_entry pci_id_entry_any;

// Registers the driver and binds it to every matching function: 0, -EINVAL when the bus is not
// registered, -EBUSY when a driver of that name exists.
[[nodiscard]] int __pci_register_driver(pci_driver* drv, module* owner, const char* mod_name);
[[nodiscard]] inline int pci_register_driver(pci_driver* drv) { return __pci_register_driver(drv, THIS_MODULE, drv->name); }
// Unbinds every function of the driver, unregisters it and frees its dynamic IDs.
void pci_unregister_driver(pci_driver* drv);
// Appends a dynamic ID and binds the unbound functions it matches: driver_attach's result or
// -ENOMEM.
[[nodiscard]] int pci_add_dynid(pci_driver* drv, u32 vendor, u32 device, u32 subvendor, u32 subdevice,
                                u32 class_code, u32 class_mask, unsigned long driver_data);
// The driver files "new_id" and "remove_id": the byte count or a negative error number.
ssize_t pci_new_id_write(pci_driver* drv, const char* buf, size_t count);
ssize_t pci_remove_id_write(pci_driver* drv, const char* buf, size_t count);

// The first entry of the table that matches the function, or null (also for a null table).
const pci_id_entry* pci_match_id(const pci_id_entry* ids, const pci_dev* dev);
// The entry by which the driver takes the function: `driver_override`, then the dynamic IDs,
// then the static table; null for none.
const pci_id_entry* pci_driver_match_device(pci_driver* drv, pci_dev* dev);

// One reference on the function's embedded device; null passes through.
pci_dev* pci_dev_get(pci_dev* dev);
void pci_dev_put(pci_dev* dev);
// The bound driver; without one, pci_compat_placeholder when a BAR or the ROM is claimed.
pci_driver* pci_dev_driver(const pci_dev* dev);

// Lookups in device-model order, each result with a reference taken and the reference on
// `from` dropped; process context only.
pci_dev* pci_get_subsys(u32 vendor, u32 device, u32 subvendor, u32 subdevice, pci_dev* from);
pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from);
pci_dev* pci_get_class(u32 class_code, pci_dev* from);
pci_dev* pci_get_slot(pci_bus* bus, unsigned int devfn);
pci_dev* pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
// 1 when any function matches an entry of the table, else 0.
int pci_dev_present(const pci_id_entry* ids);
// The root bus after `from` (the first for null), or null; no reference is taken.
pci_bus* pci_find_next_bus(const pci_bus* from);
// The bus numbered `busnr` under the first root bus of the domain that holds it, or null.
pci_bus* pci_find_bus(int domain, int busnr);

// A service of a PCI Express port, on pcie_port_bus.
struct pcie_service_device {
    int irq;  // -1 when none
    pci_dev* port;
    u32 service;
    void* priv_data;
    struct device device;
};

struct pcie_service_driver {
    const char* name;
    int (*probe)(pcie_service_device* dev);
    void (*remove)(pcie_service_device* dev);
    void (*unused_hooks[5])();
    void (*error_resume)(pci_dev* port);
    void (*unused_hook)();
    int port_type;  // PCI Express port type served, -1 for any
    u32 service;
    struct driver driver;
};

// ---- PCI Express port services (drivers/pci/pcie/portdrv.cpp) ----

// Services of a port, one bit each.
constexpr u32 PCIE_PORT_SERVICE_PME = 0x01;
constexpr u32 PCIE_PORT_SERVICE_AER = 0x02;
constexpr u32 PCIE_PORT_SERVICE_HP = 0x04;
constexpr u32 PCIE_PORT_SERVICE_DPC = 0x08;
constexpr u32 PCIE_PORT_SERVICE_BWNOTIF = 0x10;
constexpr int PCIE_PORT_DEVICE_MAXSERVICES = 5;

inline pcie_service_device* to_pcie_device(device* d) { return container_of(d, &pcie_service_device::device); }
inline pcie_service_driver* to_service_driver(driver* d) { return container_of(d, &pcie_service_driver::driver); }

// The port driver "pcieport": every PCI-to-PCI and subtractive-decode bridge; its probe takes
// root, upstream and downstream ports of PCI Express only. Registered at the device start-up
// level unless "pcie_ports=compat".
extern pci_driver pcie_port_pci_driver;

// A service driver on pcie_port_bus: 0, -ENODEV when port services are off, or the device
// model's error.
[[nodiscard]] int pcie_port_service_register(pcie_service_driver* drv);
void pcie_port_service_unregister(pcie_service_driver* drv);
// The port's service device whose bound driver serves `service`, or null.
pcie_service_device* pcie_port_find_device(pci_dev* port, u32 service);
// Enables the port and makes one service device per service it offers: 0 (also for a port
// without services) or an error, the port disabled again when no service device could be made.
[[nodiscard]] int pcie_port_device_register(pci_dev* port);
// Unregisters the port's service devices and disables the port.
void pcie_port_device_remove(pci_dev* port);

// ---- PCI Express error reporting (drivers/pci/pcie/aer.cpp) ----

// Error counts of a function with the error-reporting capability, by bit of its status
// registers. Nothing counts on this system (no error is ever serviced), so they read 0.
struct pci_aer_counters {
    u64 dev_cor_errs[16];
    u64 dev_fatal_errs[26];
    u64 dev_nonfatal_errs[26];
    u64 dev_total_err_cor;
    u64 dev_total_err_fatal;
    u64 dev_total_err_nonfatal;
    u64 rootport_total_err_cor;
    u64 rootport_total_err_fatal;
    u64 rootport_total_err_nonfatal;
};

// At scan: finds the capability, allocates the counters and clears the status registers.
void pci_aer_setup(pci_dev* dev);
// At release of the function record.
void pci_aer_teardown(pci_dev* dev);
// Whether the error-reporting service can run: never on this system.
bool pci_aer_usable();
// Device Control's four reporting enables on or off: 0, -EIO (firmware owns it, or no
// capability for enabling) or the accessor's error.
int pci_enable_pcie_error_reporting(pci_dev* dev);
int pci_disable_pcie_error_reporting(pci_dev* dev);
// Clears the non-fatal bits of the uncorrectable status: 0 or -EIO.
int pci_cleanup_aer_uncorrect_error_status(pci_dev* dev);
// Clears every error status register (Root Error Status too on a root port): 0, -ENODEV for a
// conventional function or -EIO.
int pci_aer_clear_status_regs(pci_dev* dev);
// The six statistics files, each shown by its own rule; a group of the PCI device kind.
extern const attribute_group pci_aer_stats_group;

// ---- removal, device-tree glue, ROM and INTx (drivers/pci/remove.cpp, of.cpp, rom.cpp, irq.cpp) ----

struct of_node;

// Stops the function (and what lies behind it when it is a bridge), then removes it from its
// bus and the device model, dropping the bus's reference.
void pci_stop_and_remove_bus_device(pci_dev* dev);
// The same under pci_rescan_mutex.
void pci_stop_and_remove_bus_device_locked(pci_dev* dev);
// For a root bus only: stop its functions last to first and release the host bridge's driver.
void pci_stop_root_bus(pci_bus* bus);
// For a root bus only: remove its functions, the bus and the host bridge device.
void pci_remove_root_bus(pci_bus* bus);
// Unlinks a bus whose functions are gone and unregisters its device.
void pci_remove_bus(pci_bus* bus);

// The release functions of the two embedded devices: pci_alloc_dev's `dev.release` and the
// "pci_bus" class's.
void pci_dev_release(device* dev);
void pci_bus_release(device* dev);

// Device-tree nodes of functions and buses, taken at scan time and dropped at release.
void pci_set_of_node(pci_dev* dev);
void pci_release_of_node(pci_dev* dev);
void pci_set_bus_of_node(pci_bus* bus);
void pci_release_bus_of_node(pci_bus* bus);

// The devfn in a child node's "reg", or the read error.
int of_pci_get_devfn(of_node* np);
// The available child (or grandchild under a "multifunc-device" child) at devfn, or null.
of_node* of_pci_find_child_device(of_node* parent, unsigned int devfn);
// "bus-range" into `res` (flags IORESOURCE_BUS): 0 or the read error.
int of_pci_parse_bus_range(of_node* np, struct resource* res);
// "varnu,pci-domain": the 16-bit domain or the read error.
int of_get_pci_domain_nr(of_node* np);
// "max-link-speed": 0 to 4, or -EINVAL when missing or larger.
int of_pci_get_max_link_speed(of_node* np);
// Sets or clears PCI_FLAG_PROBE_ONLY by the chosen node's "varnu,pci-probe-only".
void of_pci_check_probe_only();
// The host bridge's bus range and "ranges" windows appended to `resources` (resource_list_entry,
// device-bound), the CPU address of its I/O window in `*io_base` (all-ones without one): 0 or an
// error, the list freed.
[[nodiscard]] int devm_of_pci_get_host_bridge_resources(device* dev, unsigned char busno, unsigned char bus_count,
                                                        list_head* resources, resource_size_t* io_base);
// The interrupt of the function's pin through the device tree's "interrupt-map", or 0. Fits
// pci_host_bridge::irq_map_hook.
int of_irq_parse_and_map_pci(const pci_dev* dev, u8 slot, u8 pin);

// The expansion ROM mapped, its image size in `*size`; null for none.
void __iomem* pci_map_rom(pci_dev* dev, size_t* size);
void pci_unmap_rom(pci_dev* dev, void __iomem* rom);
// Turns the ROM decoder on: 0, or -1 when there is no ROM resource.
int pci_enable_rom(pci_dev* dev);
void pci_disable_rom(pci_dev* dev);
// The bytes covered by the ROM's chain of images, at most `size`; 0 for no valid image.
size_t pci_get_rom_size(pci_dev* dev, void __iomem* rom, size_t size);

// Legacy (INTx) interrupts: pci_request_irq's vector 0 is the function's `irq`; other vectors
// need MSI, which this system does not have (-EINVAL).
[[nodiscard]] int pci_request_irq(pci_dev* dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn,
                                  void* dev_id, const char* fmt, ...) __printf(6, 7);
void pci_free_irq(pci_dev* dev, unsigned int nr, void* dev_id);
// Reports a lost interrupt: 0 no information, 1 disable MSI, 2 disable MSI-X.
int pci_lost_interrupt(pci_dev* dev);
// Routes the function's pin through the host bridge's hooks into `irq` and the Interrupt Line
// register; called before every probe.
void pci_assign_legacy_irq(pci_dev* dev);

// Mapping a BAR into a process (the sysfs and /proc files): -EINVAL for a request past the
// BAR's pages, else remap_pfn_range's result. `vm_pgoff` counts pages into the BAR for the
// range form, pages of the user-visible address for the user form.
enum class pci_mmap_kind : u8 { io, mem };
struct vm_area_struct;
[[nodiscard]] int pci_mmap_bar_range(pci_dev* dev, int bar, vm_area_struct* vma, pci_mmap_kind kind, bool write_combine);
[[nodiscard]] int pci_mmap_bar_user(pci_dev* dev, int bar, vm_area_struct* vma, pci_mmap_kind kind, bool write_combine);

// ---- capabilities and power states (drivers/pci/pm.cpp) ----

// Capability searches: the capability's offset, 0 when absent. A standard list is cut after
// 48 entries and an extended one after 480, so that a list looping back on itself ends.
u8 pci_find_capability(const pci_dev* dev, int cap);
// For a function that has no record yet.
u8 pci_bus_find_capability(pci_bus* bus, unsigned int devfn, int cap);
// The next capability `cap` after the one at `pos`.
u8 pci_find_next_capability(const pci_dev* dev, u8 pos, int cap);
// Extended capabilities: 0 at once for a function of 256 bytes of configuration space.
u16 pci_find_ext_capability(const pci_dev* dev, int cap);
// After the one at `start` (0: from 0x100 on).
u16 pci_find_next_ext_capability(const pci_dev* dev, u16 start, int cap);
// Without the size check, for callers that tested `config_size` themselves.
u16 pci_find_ext_capability_unchecked(const pci_dev* dev, int cap);
// HyperTransport capabilities (id 0x08) of one type: types 0x00 and 0x20 are compared under
// mask 0xe0, every other under 0xf8.
u8 pci_find_ht_capability(const pci_dev* dev, int ht_cap);
u8 pci_find_next_ht_capability(const pci_dev* dev, u8 pos, int ht_cap);
// The steps behind them. `ttl` counts the entries left to one search.
u8 pci_bus_capability_list_start(pci_bus* bus, unsigned int devfn, u8 header_type);
u8 pci_bus_walk_capability_list(pci_bus* bus, unsigned int devfn, u8 pos, int cap, int* ttl);
u16 pci_ext_capability_walk(const pci_dev* dev, u16 start, int cap);
u8 pci_find_ht_capability_from(const pci_dev* dev, u8 pos, int ht_cap);

// A function that must never be put in D3 (`quirk_flags`).
constexpr u16 PCI_QUIRK_NO_D3 = 0x0002;

// System-wide minimum D3hot settle time in ms, raised by fixups; a function waits the larger
// of it and its own `d3hot_delay_ms`.
extern unsigned int pci_min_d3_delay;

// Parses the PM capability of a new function (the scan calls it once per function).
void pci_pm_cap_init(pci_dev* dev);

// Moves the function to `state` (D3cold ends in D3hot: no platform power manager here):
// 0, -EIO (no PM capability, D1/D2 unsupported) or -EINVAL. A function that does not take
// the state is reported, and the call still succeeds.
int pci_set_power_state(pci_dev* dev, int state);
// The PMCSR write alone, D0 to D3hot.
int pci_raw_set_power_state(pci_dev* dev, int state);
// What a platform power manager would do after a transition: none here, -ENODEV (-EINVAL for
// D0 and below).
int __pci_complete_power_transition(pci_dev* dev, int state);
// Re-reads `power_state` (D3cold for a function that no longer answers; `state` for one
// without a PM capability).
void pci_refresh_power_state(pci_dev* dev, int state);

// The state for a power-management event of the PM core (on, freeze, suspend, hibernate,
// quiesce).
int pci_choose_state(pci_dev* dev, pm_message msg);
// The state to sleep in, deepest first among those that can signal PME when `wakeup`.
int pci_target_power_state(pci_dev* dev, bool wakeup);
// To the target sleep state with wake-up armed when the device may wake; and back to D0.
int pci_prepare_to_sleep(pci_dev* dev);
int pci_back_from_sleep(pci_dev* dev);

// Whether PME# can be signalled from `state`.
bool pci_pme_capable(const pci_dev* dev, int state);
// PME enable in PMCSR (clearing a pending PME status) and the poll list membership.
void pci_pme_active(pci_dev* dev, bool enable);
// Clears a pending PME status: whether PME enable was set (then cleared as well).
bool pci_pme_status_clear(pci_dev* dev);
// Arms or disarms wake-up for `state`: 0, -EINVAL (enabling for a device that may not wake)
// or -ENODEV (no PME from that state).
int pci_enable_wake(pci_dev* dev, int state, bool enable);
int pci_wake_arm(pci_dev* dev, int state, bool enable);
int pci_wake_from_d3(pci_dev* dev, bool enable);
// Whether the function can wake the system at run time.
bool pci_dev_run_wake(pci_dev* dev);

// Bridge D3: whether a bridge may go to D3 at all, and the re-evaluation after a change of
// a function below it.
bool pci_bridge_d3_allowed(pci_dev* bridge);
void pci_bridge_d3_refresh(pci_dev* dev);
void pci_d3cold_enable(pci_dev* dev);
void pci_d3cold_disable(pci_dev* dev);

// ---- enabling, bus mastering, regions and managed enabling (drivers/pci/pci.cpp) ----

// The bridge that leads to the function's bus, or null on a root bus.
inline pci_dev* pci_upstream_bridge(const pci_dev* dev) { return dev->bus ? dev->bus->leading_bridge : nullptr; }

// Counted enables: the first one brings the function to D0, enables the bridges above it
// and turns on decoding of the resources of the kind asked for. 0 or a negative error.
[[nodiscard]] int pci_enable_device(pci_dev* dev);
[[nodiscard]] int pci_enable_device_io(pci_dev* dev);
[[nodiscard]] int pci_enable_device_mem(pci_dev* dev);
// `flags`: IORESOURCE_IO and/or IORESOURCE_MEM.
[[nodiscard]] int pci_enable_device_masked(pci_dev* dev, unsigned long flags);
// The hardware steps for the resources of mask `bars` (bit n: resource n).
[[nodiscard]] int pci_enable_device_hw(pci_dev* dev, int bars);
// Re-does the hardware steps of an enabled function for all its resources (after a reset).
[[nodiscard]] int pci_reenable_device(pci_dev* dev);
// Drops one enable; the last turns bus mastering off. A disable of a disabled function warns
// once per boot and leaves the count below 0.
void pci_disable_device(pci_dev* dev);

void pci_set_master(pci_dev* dev);
void pci_clear_master(pci_dev* dev);
void pci_bus_master_set(pci_dev* dev, bool on);

// Cache Line Size from `pci_cls_units`: 0 or -EINVAL (unknown or refused).
int pci_set_cacheline_size(pci_dev* dev);
// Memory-Write-and-Invalidate.
int pci_set_mwi(pci_dev* dev);
int pci_try_set_mwi(pci_dev* dev);
void pci_clear_mwi(pci_dev* dev);

// INTx: the Command register's disable bit.
void pci_intx(pci_dev* dev, bool enable);
// Masks only while an interrupt is pending, unmasks only while none is; whether it did.
// Safe in an interrupt handler.
bool pci_check_and_mask_intx(pci_dev* dev);
bool pci_check_and_unmask_intx(pci_dev* dev);
bool pci_intx_mask_if_pending(pci_dev* dev, bool mask);

// Region claims beside pci_request_region (above): the exclusive form marks memory claims
// IORESOURCE_EXCLUSIVE; the "regions" forms take all six BARs.
[[nodiscard]] int pci_request_bar_region(pci_dev* dev, int bar, const char* name, bool exclusive);
[[nodiscard]] int pci_request_selected_regions_exclusive(pci_dev* dev, int bars, const char* name);
[[nodiscard]] int pci_request_regions(pci_dev* dev, const char* name);
[[nodiscard]] int pci_request_regions_exclusive(pci_dev* dev, const char* name);
void pci_release_regions(pci_dev* dev);

// Kernel mappings of a memory BAR, or null.
void __iomem* pci_ioremap_bar(pci_dev* dev, int bar);
void __iomem* pci_ioremap_wc_bar(pci_dev* dev, int bar);
// Managed mappings of memory-mapped configuration space: the address or null; the resource
// form claims the range as well and gives an encoded error.
void __iomem* devm_pci_remap_cfgspace(device* owner, resource_size_t offset, resource_size_t size);
void __iomem* devm_pci_remap_cfg_resource(device* owner, struct resource* res);
// I/O space cannot be memory-mapped on this architecture: -ENODEV.
int pci_remap_iospace(const struct resource* res, phys_addr_t phys_addr);
int devm_pci_remap_iospace(device* owner, const struct resource* res, phys_addr_t phys_addr);
void pci_unmap_iospace(struct resource* res);
// Registers a host bridge's I/O range before its ports are used: nothing to do on this
// platform, 0.
int pci_io_range_register_stub(fwnode* node, u64 addr, u64 size);

// Managed enabling: what a driver did through the pcim_ operations and the region claims,
// undone when it unbinds (`pcim_state_release`).
struct pcim_state {
    bool enabled : 1;
    bool pinned : 1;
    bool orig_intx : 1;
    bool restore_intx : 1;
    bool mwi : 1;
    u32 region_mask;  // bit n: the region of resource n is claimed
};
[[nodiscard]] int pcim_enable_device(pci_dev* dev);
// Keeps the function enabled after the driver goes.
void pcim_pin_device(pci_dev* dev);
[[nodiscard]] int pcim_set_mwi(pci_dev* dev);
// The record of a managed function, or null.
pcim_state* pcim_state_find(pci_dev* dev);
void pcim_state_release(device* gendev, void* res);

// Mask of the resources (0 to 10) whose flags intersect `flags`.
int pci_select_bars(pci_dev* dev, unsigned long flags);
// The BAR (0 to 5) that contains `res`, or null.
struct resource* pci_find_resource(pci_dev* dev, struct resource* res);
// The window of the function's bus that contains `res`, or null (also when only a
// prefetchable window contains a non-prefetchable resource).
struct resource* pci_find_parent_resource(const pci_dev* dev, struct resource* res);
// The PCI Express root port above the function (or the function itself), or null.
pci_dev* pci_find_pcie_root_port(pci_dev* dev);
// The highest bus number at or below the bus.
unsigned char pci_bus_max_busnr(pci_bus* bus);
// Levels of buses below the bus (0: no child bus).
int pci_bus_tree_depth(const pci_bus* bus);
// The interrupt pin as seen one bus up.
u8 pci_swizzle_pin(const pci_dev* dev, u8 pin);
// Swizzles `*pin` up to the root bus: the device number reached there.
u8 pci_common_swizzle(pci_dev* dev, u8* pin);
// Whether the function still answers.
bool pci_device_is_present(pci_dev* dev);
void pci_ignore_hotplug(pci_dev* dev);
// Legacy VGA routing: `flags` PCI_VGA_STATE_CHANGE_DECODES sets the Command bits,
// PCI_VGA_STATE_CHANGE_BRIDGE the bridges' VGA enable up to the root.
constexpr u32 PCI_VGA_STATE_CHANGE_BRIDGE = 0x1;
constexpr u32 PCI_VGA_STATE_CHANGE_DECODES = 0x2;
int pci_vga_decode_set(pci_dev* dev, bool decode, unsigned int command_bits, u32 flags);
// No fundamental reset here: -EINVAL.
int pci_set_pcie_reset_state(pci_dev* dev, int state);

// ---- Virtual Channel state (drivers/pci/vc.cpp) ----

// Saves the MFVC, VC and VC9 capabilities into their buffers: 0, or -ENOMEM for a missing
// buffer, or the error of a failed save.
int pci_save_vc_state(pci_dev* dev);
// Writes the saved arbitration tables and resource controls back and re-enables the VCs
// that were enabled, with their partners on the bridge above.
void pci_vc_restore_state(pci_dev* dev);
// Without a buffer: the bytes a buffer for the capability at `pos` needs. With one: saves
// into it (`save`) or restores from it; 0, or -ENOMEM when its size does not match.
int pci_vc_transfer(pci_dev* dev, int pos, pci_saved_cap_record* buf, bool save);
// Allocates the extended-capability buffers of the VC capabilities present (errors printed).
void pci_vc_save_buffers_alloc(pci_dev* dev);

// ---- saved state and resets (drivers/pci/reset.cpp) ----

// The opaque block of a stored state: `saved_config`, then each record's 8-byte header
// (cap_id u16, is_extended u8, a zero byte, size u32) and data, then an all-zero header.
// Owned by the caller, freed with kfree.
struct pci_state_snapshot;

// `quirk_flags` bits the reset methods honour.
constexpr u16 PCI_QUIRK_NO_BUS_RESET = 0x0040;
constexpr u16 PCI_QUIRK_NO_PM_RESET = 0x0080;
constexpr u16 PCI_QUIRK_NO_FLR = 0x0400;

// Saves the header and the selected capability registers: 0 or -ENOMEM (or the VC error).
int pci_save_state(pci_dev* dev);
// Writes the saved state back once (nothing unless a state is saved).
void pci_restore_state(pci_dev* dev);
// The saved state as a block (null unless a state is saved, or without memory).
pci_state_snapshot* pci_store_saved_state(pci_dev* dev);
// Takes a block (null: nothing, 0) as the saved state: 0, or -EINVAL for a block whose
// capability records do not match the device's buffers.
int pci_load_saved_state(pci_dev* dev, pci_state_snapshot* state);
// The same, then frees the block and clears the pointer.
int pci_load_and_free_saved_state(pci_dev* dev, pci_state_snapshot** state);

// Capability buffers, made at device set-up and freed with the device record.
int pci_cap_save_buffer_add(pci_dev* dev, u16 cap, bool extended, unsigned int size);
void pci_cap_save_buffers_alloc(pci_dev* dev);
void pci_cap_save_buffers_free(pci_dev* dev);
pci_saved_cap_record* pci_saved_cap_find(pci_dev* dev, u16 cap);
pci_saved_cap_record* pci_saved_ext_cap_find(pci_dev* dev, u16 cap);

// Writes `val` at `offset` unless it already reads so (or `force`), reading back and
// retrying up to `retries` times with 1 ms between attempts.
void pci_restore_config_dword_retry(pci_dev* dev, int offset, u32 val, int retries, bool force);

// Waits, sleeping with doubling steps, while the function reads all-ones after a reset:
// 0, or -ENOTTY after 65535 ms. `reason` is "FLR", "AF_FLR", "PM D3->D0" or "bus reset".
int pci_dev_wait_ready(pci_dev* dev, const char* reason);
// Reads the 16-bit register at `pos` up to four times (100, 200, 400 ms apart): true once
// the bits of `mask` are clear.
bool pci_wait_pending_clear(pci_dev* dev, int pos, u16 mask);
// True when no PCI Express transaction is pending (at once for other functions).
bool pci_wait_for_pending_transaction(pci_dev* dev);

// A hot-plug controller's slot: its operations in their order (the ninth resets the slot,
// `probe` only asking whether it can) and the module that provides them.
struct hotplug_slot_ops {
    int (*enable_slot)(hotplug_slot* slot);
    int (*disable_slot)(hotplug_slot* slot);
    int (*set_attention_status)(hotplug_slot* slot, u8 value);
    int (*hardware_test)(hotplug_slot* slot, u32 value);
    int (*get_power_status)(hotplug_slot* slot, u8* value);
    int (*get_attention_status)(hotplug_slot* slot, u8* value);
    int (*get_latch_status)(hotplug_slot* slot, u8* value);
    int (*get_adapter_status)(hotplug_slot* slot, u8* value);
    int (*reset_slot)(hotplug_slot* slot, bool probe);
};
struct module;
struct hotplug_slot {
    const hotplug_slot_ops* ops;
    module* owner;
};

// A driver's error-recovery hooks; resets call the fourth and fifth around a function reset.
struct pci_error_hooks {
    int (*error_detected)(pci_dev* dev, u32 channel_state);
    int (*mmio_enabled)(pci_dev* dev);
    int (*slot_reset)(pci_dev* dev);
    void (*reset_prepare)(pci_dev* dev);
    void (*reset_done)(pci_dev* dev);
    void (*resume)(pci_dev* dev);
};

// The reset methods: 0 done (or, probing, possible), -ENOTTY not applicable, else an error.
bool pcie_has_flr(pci_dev* dev);
int pcie_flr(pci_dev* dev);
int pci_af_function_reset(pci_dev* dev, bool probe);
int pci_pm_d3_reset(pci_dev* dev, bool probe);
int pci_slot_function_reset(pci_dev* dev, bool probe);
int pci_hotplug_slot_reset(pci_slot* slot, bool probe);
int pci_lone_device_bus_reset(pci_dev* dev, bool probe);

// Resets the bus behind `bridge` (the architecture's way, else by pulsing the bridge-control
// reset bit) and waits for the bridge: 0 or -ENOTTY.
int pci_bridge_secondary_bus_reset(pci_dev* bridge);
// The generic pulse of the bridge-control reset bit, with the settle time after it.
void pci_generic_secondary_bus_reset(pci_dev* bridge);

// The first method that applies, without probing; the caller holds the device's locks.
int __pci_reset_function_locked(pci_dev* dev);
// 0 when some method can reset the function, else -ENOTTY (sets nothing).
int pci_reset_method_probe(pci_dev* dev);
// Save, quiesce, reset, restore, with the bound driver told before and after: 0 or an
// error; -ENOTTY for a function without a method. The _locked form expects the caller to
// hold the locks; the try form gives -EAGAIN instead of waiting for them.
int pci_reset_function(pci_dev* dev);
int pci_reset_function_locked(pci_dev* dev);
int pci_try_reset_function(pci_dev* dev);
void pci_reset_prepare_dev(pci_dev* dev);
void pci_reset_finish_dev(pci_dev* dev);

// Bus and slot resets.
bool pci_bus_reset_allowed(pci_bus* bus);
int pci_probe_reset_bus(pci_bus* bus);
int pci_probe_reset_slot(pci_slot* slot);
int pci_slot_reset_run(pci_slot* slot, bool probe);
// Resets the slot or the bus `dev` sits on, every function on it prepared and restored:
// 0, -ENOTTY, -EAGAIN (a lock was busy) or the reset's error.
int pci_reset_bus(pci_dev* dev);

// ---- PCI Express knobs, link queries, device specifiers (drivers/pci/pcie_link.cpp) ----

// A resource Enhanced Allocation fixed (beside IORESOURCE_PCI_FIXED).
constexpr unsigned long IORESOURCE_PCI_EA_BEI = 0x20;

// Max Payload Size and Max Read Request Size in bytes (128 << field).
int pcie_get_mps(pci_dev* dev);
int pcie_get_readrq(pci_dev* dev);
// 0 or -EINVAL (not a power of two from 128 to 4096, or above what the function supports).
int pcie_set_mps(pci_dev* dev, int bytes);
// 0, -EINVAL or the accessor's error; lowered to the payload size under PCIE_MPS_PERFORMANCE.
int pcie_set_readrq(pci_dev* dev, int bytes);
// PCI-X maximum memory read byte count: bytes (512 << field) or -EINVAL.
int pcix_get_max_mmrbc(pci_dev* dev);
int pcix_get_mmrbc(pci_dev* dev);
// 0, -EINVAL, -E2BIG (above the designed maximum) or -EIO.
int pcix_set_mmrbc(pci_dev* dev, int bytes);

// AtomicOp completer bits of Device Capabilities 2.
constexpr u32 PCI_EXP_DEVCAP2_ATOMIC_COMP32 = 0x080;
constexpr u32 PCI_EXP_DEVCAP2_ATOMIC_COMP64 = 0x100;
constexpr u32 PCI_EXP_DEVCAP2_ATOMIC_COMP128 = 0x200;
// Lets an endpoint request AtomicOps when every port up to the root routes them and the
// root port completes those of `comp_caps`: 0 or -EINVAL.
int pci_enable_atomic_ops_to_root(pci_dev* dev, u32 comp_caps);

// Link width not determined.
constexpr u8 PCIE_LNK_WIDTH_UNKNOWN = 0xff;
// The speed code of a Link Status current-speed value (1 to 5), else PCI_SPEED_UNKNOWN.
pci_bus_speed pcie_link_speed_code(u16 lnksta);
// "2.5 GT/s", "5 GT/s", "8 GT/s", "16 GT/s" or "Unknown speed".
const char* pcie_speed_text(pci_bus_speed speed);
// Mb/s of one lane at `speed` (0 for codes without a figure).
u32 pcie_lane_bandwidth(pci_bus_speed speed);
pci_bus_speed pcie_get_speed_cap(pci_dev* dev);
u8 pcie_get_width_cap(pci_dev* dev);
// Mb/s of the link the function could run; speed and width stored when the pointers are set.
u32 pcie_bandwidth_capable(pci_dev* dev, pci_bus_speed* speed, u8* width);
// Mb/s of the slowest link from the function up to the root, the function that limits it
// and that link's speed and width (each pointer may be null).
u32 pcie_bandwidth_available(pci_dev* dev, pci_dev** limiting, pci_bus_speed* speed, u8* width);
// The bandwidth report: always; and the quiet one, only when the link limits the function.
void pcie_print_link_status(pci_dev* dev);
void pcie_report_link_status(pci_dev* dev);

// Set-up steps of a new function (the scan runs them; pci_acs_setup also at restore).
void pci_configure_ari(pci_dev* dev);
void pci_acs_setup(pci_dev* dev);
void pci_ea_init(pci_dev* dev);
void pci_apply_resource_alignment(pci_dev* dev);

// The "resource_alignment" attribute of the bus "pci"; its text is read and replaced under
// the lock.
extern spinlock pci_resource_alignment_lock;
extern bus_attribute pci_bus_attr_resource_alignment;

// Resizable BAR registers: the capability entry of the BAR (-ENOTSUPP, -ENOENT), its
// supported sizes (bit n: 2^(n+20) bytes; 0 on error), its current size code, or 0 after
// writing a new one.
int pci_rebar_find_pos(pci_dev* dev, int bar);
u32 pci_rebar_get_possible_sizes(pci_dev* dev, int bar);
int pci_rebar_get_current_size(pci_dev* dev, int bar);
int pci_rebar_set_size(pci_dev* dev, int bar, int size);

// Marks `count` devfns from `first` as DMA aliases of the function.
void pci_dma_alias_add(pci_dev* dev, unsigned int first, unsigned int count);

// Whether the specifier at `text` ("pci:vvvv:dddd[:ssss:ssss]" or a
// "[dddd:]bb:dd.f[/dd.f]..." path) names the function: 1, 0, -EINVAL or -ENOMEM; `*end`
// points after the specifier.
int pci_dev_spec_match(pci_dev* dev, const char* text, const char** end);

// ---- sysfs files of functions and buses (drivers/pci/pci-sysfs.cpp) ----

// A function's text attributes are its own groups: every function's group and the
// visibility-ruled ones (boot_vga, remove and rescan, bridges' bus numbers, the PCI Express
// link files, the error-reporting counters). Functions added before the late start-up level
// get them there (pci_sysfs_create_all), later ones with their addition. The "pci_bus"
// class's per-bus files and the bus type's own "rescan" (bus_groups) are declarative.
extern const attribute_group* pci_dev_attr_groups[];
extern const attribute_group* pcibus_groups[];
extern const attribute_group* pci_bus_groups[];
// The device kind lists the AER statistics group (pci_aer_stats_group, the error-reporting
// section's) after its PCI Express link group.

// The bin files of a function ("config", "resourceN", "resourceN_wc", "rom", "reset"):
// -EACCES before pci_sysfs_ready, -ENOMEM, or the first creation error with everything made
// so far removed again.
[[nodiscard]] int pci_create_sysfs_dev_files(pci_dev* dev);
// Removes them (nothing before pci_sysfs_ready), clearing `reset_capable`.
void pci_remove_sysfs_dev_files(pci_dev* dev);
void pci_remove_bar_files(pci_dev* dev);
// A bus's "legacy_io" and "legacy_mem" (a warning when they cannot be made; nothing before
// pci_sysfs_ready); and their removal.
void pci_create_legacy_files(pci_bus* bus);
void pci_remove_legacy_files(pci_bus* bus);
// The late start-up step: marks sysfs ready and gives every bus and function present its
// files; 0 or the first error of a function's.
int pci_sysfs_create_all();
// Maps a BAR for a resource file or a /proc/bus/pci file (`vm_pgoff` counts pages into the
// BAR for sysfs, pages of the user-visible address for /proc): -EINVAL for a memory BAR inside
// an exclusive claim, a BAR of no length or a range past its pages; else the mapping's result.
enum class pci_mmap_api : u8 { sysfs, proc };
[[nodiscard]] int pci_mmap_bar_file(pci_dev* dev, int bar, vm_area_struct* vma, bool write_combine, pci_mmap_api api);
// Configuration bytes [pos, pos + count) between the function and `buf` (little-endian there)
// through the user accessors, in naturally aligned pieces: a byte at an odd offset, then a word
// up to a dword boundary, dwords, a word and a byte for the tail. The caller clips the range.
enum class pci_config_dir : u8 { read, write };
void pci_user_config_transfer(pci_dev* dev, unsigned int pos, u8* buf, size_t count, pci_config_dir dir);
// The bytes of configuration space user space may read: all of it for an administrator, else
// the header (64 bytes, 128 for a CardBus bridge).
unsigned int pci_user_config_size(const pci_dev* dev, bool admin);
// `bus_flags`: drivers of functions below this bus must not use MSI or MSI-X ("msi_bus").
constexpr u16 PCI_BUS_NO_MSI = 0x1;

// ---- /proc/bus/pci (drivers/pci/proc.cpp) ----

// The ioctls of a function's file: the bytes "PCI" and a number.
constexpr unsigned int PCIIOC_CONTROLLER = 0x50434900;
constexpr unsigned int PCIIOC_MMAP_IS_IO = 0x50434901;
constexpr unsigned int PCIIOC_MMAP_IS_MEM = 0x50434902;
constexpr unsigned int PCIIOC_WRITE_COMBINE = 0x50434903;

// A function's file in its bus's directory (made on first use): 0, -EACCES before
// /proc/bus/pci exists, -ENOMEM.
[[nodiscard]] int pci_proc_attach_device(pci_dev* dev);
int pci_proc_detach_device(pci_dev* dev);
int pci_proc_detach_bus(pci_bus* bus);
// The device-level start-up step: "bus/pci" with "devices", every function present attached.
int pci_proc_start();

// ---- architecture hooks (arch/powerpc/kernel/pci-common.cpp; the host build's in tests/host/platform/pci.cpp) ----

struct of_node;
struct vm_area_struct;

// The PCI domain of the bus's host bridge; the device-tree node of that bridge.
int pci_domain_nr(const pci_bus* bus);
of_node* pcibios_host_bridge_of_node(const pci_bus* bus);
// Whether /proc/bus/pci names the bus's directory with its domain.
int pci_proc_domain_shown(const pci_bus* bus);

// After a bus is scanned: its windows read from the bridge, then the architecture's per-bus
// and per-device set-up (interrupts, DMA).
void pcibios_fixup_bus(pci_bus* bus);
void pci_fixup_cardbus(pci_bus* bus);
// A function added to a bus that is already added gets its set-up at once: 0.
int pcibios_add_device_setup(pci_dev* dev);
// Decoding of the masked resources on: 0, or -EINVAL when the controller refuses the function.
[[nodiscard]] int pcibios_enable_device_resources(pci_dev* dev, int mask);
void pcibios_disable_device_hook(pci_dev* dev);
void pcibios_set_master_noop(pci_dev* dev);
// The alignment the controller wants for a bridge window of the type (IORESOURCE_*), else 1.
resource_size_t pcibios_bridge_window_alignment(pci_bus* bus, unsigned long type);
void pcibios_bridge_setup_hook(pci_bus* bus, unsigned long type);
// The controller's secondary-bus reset, or -ENOTTY when it has none (the caller then uses the
// generic one).
int pcibios_secondary_bus_reset(pci_dev* bridge);
unsigned long pcibios_machine_default_alignment();
void pcibios_machine_bus_add_device(pci_dev* dev);
int pcibios_root_bridge_prepare_hook(pci_host_bridge* bridge);
// An I/O start moved past the ISA aliases (bits 0x300) unless the policy allows otherwise.
resource_size_t pcibios_align_resource(void* dev, const resource* res, resource_size_t size, resource_size_t align);
// After a hot-added bus is scanned: its resources claimed or assigned, its devices added.
void pcibios_finish_adding_to_bus(pci_bus* bus);
// Claims what firmware left assigned on the bus and below it.
void pcibios_claim_one_bus(pci_bus* bus);

// The range user space sees for a BAR: bus addresses for I/O, CPU addresses for memory.
void pci_resource_to_user_range(const pci_dev* dev, int bar, const resource* res, resource_size_t* start, resource_size_t* end);
// Moves the region's page offset onto the physical pages of an I/O BAR: 0 or -EINVAL.
int pcibios_io_bar_mmap_offset(pci_dev* dev, int bar, vm_area_struct* vma);

// Legacy port access of a bus's I/O window (sysfs "legacy_io"): the size, -ENXIO outside the
// window, -EINVAL for a bad size or alignment. A write takes its bytes from the top of `val`.
int pcibios_legacy_port_read(pci_bus* bus, s64 port, u32* val, size_t size);
int pcibios_legacy_port_write(pci_bus* bus, s64 port, u32 val, size_t size);
enum class pci_legacy_space : u8 { io, mem };
int pcibios_legacy_space_mmap(pci_bus* bus, vm_area_struct* vma, pci_legacy_space kind);

// ---- start-up options, initialisation, configuration system calls (drivers/pci/options.cpp, syscall.cpp) ----

// Tunables of the boot command line (drivers/pci/options.cpp defines them; the layers named
// beside each read them).
extern int pci_realloc_mode;                        // -1 undefined, 0 off, 2 on (setup-bus)
extern bool pci_early_dump_enabled;                 // header dump at scan (header)
extern resource_size_t pci_cardbus_io_window;       // 256 (setup-bus)
extern resource_size_t pci_cardbus_mem_window;      // 64 MiB (setup-bus)
extern resource_size_t pci_hotplug_io_extra;        // 256 (setup-bus)
extern resource_size_t pci_hotplug_mem_extra;       // 2 MiB (setup-bus)
extern unsigned int pci_hotplug_bus_count;          // 1, never above 255 (probe)
extern bool pci_domains_enabled;                    // read by nothing on this system
extern bool pcie_ari_off;                           // ARI forwarding not set up (pcie_link)
extern bool pcie_ats_off;
extern char* pci_resource_alignment_param;          // "resource_alignment=" text or null
extern char* pci_acs_redir_param;                   // "disable_acs_redir=" text or null
// The system cache-line size in 4-byte units, 0 until the fs-level start-up step decides it.
extern u8 pci_cls_units;
extern u8 pci_cls_default_units;                    // 8: 32 bytes
// Port services and bridge power ("pcie_ports=", "pcie_port_pm=").
extern bool port_services_off;
extern bool port_services_native;
extern bool pci_bridge_d3_off;
extern bool pci_bridge_d3_force_on;
// Active State Power Management ("pcie_aspm=").
extern int aspm_policy_index;
extern bool aspm_off;
extern bool aspm_support_on;
extern bool aspm_forced;
// Set once at the late start-up level: device files are made from then on.
extern bool pci_sysfs_ready;

// The boot options' handlers (the boot-option table calls them).
int pci_option(char* text);           // early "pci=": the comma-separated keyword list
int pcie_ports_option(char* text);
int pcie_port_pm_option(char* text);
int pcie_aspm_option(char* text);
// One "pci=" list, cut in place at its commas.
void pci_options_parse(char* list);

// Stores the platform's hook for legacy VGA routing; nothing here registers one.
using pci_vga_state_hook = int (*)(pci_dev* dev, bool decode, unsigned int command_bits, u32 flags);
extern pci_vga_state_hook pci_vga_state_hook_fn;
void pci_vga_state_hook_set(pci_vga_state_hook hook);

// The fs-level start-up step over the functions `next` yields in turn (from null on): the
// final fixup pass for each, and the system cache line size from what they hold.
int pci_final_fixups_run(pci_dev* (*next)(pci_dev* from));

// System calls 198 and 199: configuration space of a function of domain 0 for an
// administrator. A read that fails stores all-ones of its width (an invalid width: nothing).
long sys_pciconfig_read(unsigned long bus, unsigned long devfn, unsigned long offset, unsigned long len,
                        void __user* buf);
long sys_pciconfig_write(unsigned long bus, unsigned long devfn, unsigned long offset, unsigned long len,
                         void __user* buf);

// ---- Active State Power Management (drivers/pci/pcie/aspm.cpp) ----

// Link-state bits of the link records' masks.
constexpr u8 ASPM_STATE_L0S_UP = 0x01;    // L0s, upstream direction
constexpr u8 ASPM_STATE_L0S_DW = 0x02;    // L0s, downstream direction
constexpr u8 ASPM_STATE_L1 = 0x04;
constexpr u8 ASPM_STATE_L1_1 = 0x08;      // ASPM L1.1
constexpr u8 ASPM_STATE_L1_2 = 0x10;      // ASPM L1.2
constexpr u8 ASPM_STATE_L1_1_PCIPM = 0x20;
constexpr u8 ASPM_STATE_L1_2_PCIPM = 0x40;
constexpr u8 ASPM_STATE_L0S = ASPM_STATE_L0S_UP | ASPM_STATE_L0S_DW;
constexpr u8 ASPM_STATE_L1_SS_PCIPM = ASPM_STATE_L1_1_PCIPM | ASPM_STATE_L1_2_PCIPM;
constexpr u8 ASPM_STATE_L1_2_MASK = ASPM_STATE_L1_2 | ASPM_STATE_L1_2_PCIPM;
constexpr u8 ASPM_STATE_L1SS = ASPM_STATE_L1_1 | ASPM_STATE_L1_2 | ASPM_STATE_L1_SS_PCIPM;
constexpr u8 ASPM_STATE_ALL = 0x7f;

// What drivers may forbid (pci_disable_link_state).
constexpr int PCIE_LINK_STATE_L0S = 0x1;
constexpr int PCIE_LINK_STATE_L1 = 0x2;
constexpr int PCIE_LINK_STATE_CLKPM = 0x4;

// Exit latencies (ns) of one end, and what one function below accepts (all-ones: no limit).
struct aspm_latency {
    u32 l0s;
    u32 l1;
};

// One link below a downstream port; all of them under aspm_mutex.
struct pcie_link_record {
    pci_dev* up_port;     // the downstream port (upstream end of the link)
    pci_dev* down_func0;  // function 0 of the bus below
    pcie_link_record* root_link;
    pcie_link_record* parent_link;  // null at a root
    list_head list_link;            // in aspm_link_list
    u8 states_supported : 7;        // by both ends
    u8 states_enabled : 7;
    u8 states_capable : 7;          // supported and within every endpoint's latency
    u8 states_default : 7;          // what the firmware had enabled
    u8 states_forbidden : 7;        // by drivers or for unsuitable hardware
    bool clock_pm_capable : 1;
    bool clock_pm_enabled : 1;
    bool clock_pm_default : 1;
    bool clock_pm_forbidden : 1;
    aspm_latency exit_latency_up;
    aspm_latency exit_latency_down;
    aspm_latency acceptable_latency[8];  // by function number of the device below
    u32 l1ss_up_cap;  // L1 PM Substates capability offsets of the two ends
    u32 l1ss_dw_cap;
    u32 l1ss_ctl1;    // what the substates control registers get
    u32 l1ss_ctl2;
};

// The policies, by aspm_policy_index.
constexpr int ASPM_POLICY_DEFAULT = 0;
constexpr int ASPM_POLICY_PERFORMANCE = 1;
constexpr int ASPM_POLICY_POWERSAVE = 2;
constexpr int ASPM_POLICY_POWERSUPERSAVE = 3;

extern mutex aspm_mutex;
extern list_head aspm_link_list;  // of pcie_link_record, by list_link

// The scan, after the functions below `port` were found: builds and programs its link.
void pcie_aspm_init_link_state(pci_dev* port);
// Removal of `dev`: the link above it goes with the last function below the port.
void pcie_aspm_exit_link_state(pci_dev* dev);
// A function below `port` changed power state / was enabled.
void pcie_aspm_pm_state_change(pci_dev* port);
void pcie_aspm_powersave_config_link(pci_dev* port);
// Forbids states (PCIE_LINK_STATE_*) on the link of `dev`: 0, -EINVAL (no link) or -EPERM
// (ASPM is not ours). The locked form for callers holding pci_bus_list_sem.
int pci_disable_link_state(pci_dev* dev, int state);
int pci_disable_link_state_locked(pci_dev* dev, int state);
// Whether any state is enabled on the link above `dev`.
bool pcie_aspm_enabled(pci_dev* dev);
bool pcie_aspm_support_enabled();
// The parameter "pcie_aspm.policy".
int pcie_aspm_policy_set(const char* val, const kernel_param* kp);
int pcie_aspm_policy_get(char* buffer, const kernel_param* kp);

// ---- Vital Product Data (drivers/pci/vpd.cpp) ----

// The device reads its VPD through function 0 of its slot (`quirk_flags`).
constexpr u16 PCI_QUIRK_VPD_FROM_F0 = 0x0100;

// How a function's VPD is reached.
struct pci_vpd_access_ops {
    ssize_t (*read)(pci_dev* dev, s64 pos, size_t count, void* buf);
    ssize_t (*write)(pci_dev* dev, s64 pos, size_t count, const void* buf);
    int (*set_size)(pci_dev* dev, size_t len);
};

// One function's VPD; `lock` serialises every access sequence on it.
struct pci_vpd_state {
    const pci_vpd_access_ops* ops;
    bin_attribute* file;  // "vpd", or null
    mutex lock;
    u32 len;   // bytes; 0x8000 until settled, 0: no usable VPD
    u16 flag;  // F flag value that completes the access in progress
    u8 cap;    // VPD capability offset
    bool busy : 1;
    bool valid : 1;  // `len` is settled
};

constexpr u32 PCI_VPD_MAX_SIZE = 0x8000;
// Resource tags of a VPD image.
constexpr u8 PCI_VPD_LRDT = 0x80;            // large resource: bit 7
constexpr u8 PCI_VPD_LRDT_ID_STRING = 0x82;
constexpr u8 PCI_VPD_LRDT_RO_DATA = 0x90;
constexpr u8 PCI_VPD_LRDT_RW_DATA = 0x91;
constexpr u8 PCI_VPD_SRDT_END = 0x78;

// Bytes transferred or a negative error; -ENODEV without VPD.
ssize_t pci_read_vpd(pci_dev* dev, s64 pos, size_t count, void* buf);
ssize_t pci_write_vpd(pci_dev* dev, s64 pos, size_t count, const void* buf);
int pci_set_vpd_size(pci_dev* dev, size_t len);
// Offsets into a VPD image, or -ENOENT.
int pci_vpd_find_tag(const u8* buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8* buf, unsigned int off, unsigned int len, const char* kw);
// Set-up at the scan and release with the record: 0, -ENODEV (no capability) or -ENOMEM.
int pci_vpd_init(pci_dev* dev);
void pci_vpd_release(pci_dev* dev);
// The "vpd" file of the function (nothing without VPD).
void pci_vpd_sysfs_create(pci_dev* dev);
void pci_vpd_sysfs_remove(pci_dev* dev);
// Fixup hooks of devices with broken or unusual VPD (their records are in vpd.cpp).
void pci_vpd_link_func0_quirk(pci_dev* dev);  // early: share function 0's VPD
void pci_vpd_limit_128_quirk(pci_dev* dev);   // final: 128 bytes only
void pci_vpd_disable_quirk(pci_dev* dev);     // final: no usable VPD
void pci_vpd_extend_quirk(pci_dev* dev);      // final: more than the tags say

}  // namespace varnu

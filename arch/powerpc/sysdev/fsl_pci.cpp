// The SoC's PCI and PCI Express host bridges ("fsl-pci"): each controller node becomes a hose
// whose configuration access is indirect (indirect_pci.cpp), whose CPU-to-PCI windows
// (outbound ATMUs) are programmed from "ranges" and whose PCI-to-memory windows (inbound
// ATMUs) cover system memory as far as the outbound space leaves room for it. Nothing behind
// a controller is reachable until its windows are set: the emulator's controller too forwards
// only through them.
//
// Also here: the boards' choice of the primary bridge, the per-bus fixup that gives a root
// port the host bridge's windows, the DMA hooks for devices behind a bridge, and the
// machine-check hook that completes a failed load from a PCI window with all-ones.
#include "fsl_pci.h"

#include "indirect_pci.h"

#include <asm/dma-direct.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/pci-bridge.h>
#include <asm/ptrace.h>
#include <asm/pvr.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/io.h>
#include <varnu/memblock.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/pci.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/usercopy.h>

namespace varnu {

OF_MATCH_TABLE(fsl_pci_controller_matches, {
    {"", "", "fsl,mpc8540-pci", nullptr},      {"", "", "fsl,mpc8548-pcie", nullptr},
    {"", "", "fsl,mpc8610-pci", nullptr},      {"", "", "fsl,mpc8641-pcie", nullptr},
    {"", "", "fsl,qoriq-pcie", nullptr},       {"", "", "fsl,qoriq-pcie-v2.1", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.2", nullptr},  {"", "", "fsl,qoriq-pcie-v2.3", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.4", nullptr},  {"", "", "fsl,qoriq-pcie-v3.0", nullptr},
    {"", "", "fsl,p1022-pcie", nullptr},       {"", "", "fsl,p4080-pcie", nullptr},
    // The boards publish nodes of the P1010's own controllers under this name; without it
    // here such a node becomes a device that no driver binds.
    {"", "", "fsl,p1010-pcie", nullptr},
    {},
});

of_node* fsl_primary_bridge_node;
bool fsl_pcie_root_bus_fixup;
u64 pci_dma_offset_64;

pci_config_ops fsl_pcie_config_ops = {
    .add_bus = nullptr,
    .remove_bus = nullptr,
    .map_bus = nullptr,
    .read = fsl_pcie_read_config,
    .write = indirect_config_write,
};

int log2_u64(u64 value)
{
    return fls64(value) - 1;
}

namespace {

bool is_available_controller(const of_node* np)
{
    return of_match_node(fsl_pci_controller_matches, np) && of_device_is_available(np);
}

// Register block of a controller, as offsets from its first "reg" address.
constexpr u32 PEX_IP_BLK_REV1 = 0xbf8;
constexpr u32 PEX_CSR0 = 0xf14;
constexpr u32 PEX_CSR0_LTSSM_MASK = 0xfc;
constexpr u32 PEX_CSR0_LTSSM_SHIFT = 2;
constexpr u32 PEX_CSR0_LTSSM_L0 = 0x11;
constexpr u32 OUTBOUND_BASE = 0xc00;
constexpr u32 INBOUND_BASE = 0xd80;
constexpr u32 WINDOW_STRIDE = 0x20;
// Within a window.
constexpr u32 POTAR = 0x00, POTEAR = 0x04, POWBAR = 0x08, POWAR = 0x10;
constexpr u32 PITAR = 0x00, PIWBAR = 0x08, PIWBEAR = 0x0c, PIWAR = 0x10;
constexpr int OUTBOUND_WINDOWS = 5;  // window 0 is the default one and never programmed

constexpr u32 POWAR_EN = 0x80000000;
constexpr u32 POWAR_MEM_READ_WRITE = 0x00044000;
constexpr u32 POWAR_IO_READ_WRITE = 0x00088000;
constexpr u32 POWAR_RELAXED_ORDERING = 0x10000000;
constexpr u32 PIWAR_BASE = 0xa0f55000;
constexpr u32 PIWAR_TARGET_LOCAL = 0x00f00000;

// Revisions of the controller's IP block that change its programming model.
constexpr u32 REV_LINK_IN_CONFIG_MAX = 0x020802ff;
constexpr u32 REV_INBOUND_FROM_0 = 0x02080201;

// Configuration registers of the controller's own function.
constexpr int CFG_PCICSRBAR = 0x10;
constexpr int CFG_BUS_FUNCTION = 0x44;
constexpr u32 BUS_FUNCTION_NO_STREAMING = 0x400;
constexpr int CFG_LTSSM_STATE = 0x404;
constexpr u32 LTSSM_L0 = 0x16;
constexpr u8 CAP_ID_PCIX = 0x07;
constexpr u8 CAP_ID_EXP = 0x10;

constexpr u64 SZ_4G = 0x100000000ull;

// The emulated load of a machine check.
constexpr unsigned long MSR_GUEST_STATE = 0x10000000;
constexpr unsigned long MSR_USER_MODE = 0x4000;

volatile u8 __iomem* atmu_reg(const pci_hose* hose, u32 base, int window, u32 reg)
{
    return static_cast<volatile u8 __iomem*>(hose->controller_regs) + base + WINDOW_STRIDE * u32(window) + reg;
}

void outbound_write(const pci_hose* hose, int window, u32 reg, u32 value)
{
    iowrite32be(value, atmu_reg(hose, OUTBOUND_BASE, window, reg));
}

void inbound_write(const pci_hose* hose, int window, u32 reg, u32 value)
{
    iowrite32be(value, atmu_reg(hose, INBOUND_BASE, window, reg));
}

u32 controller_read(const pci_hose* hose, u32 offset)
{
    return ioread32be(static_cast<volatile u8 __iomem*>(hose->controller_regs) + offset);
}

// The window that starts the rest of [cpu, cpu + size): a power of two aligned on both sides.
int window_bits(u64 cpu, u64 pci, u64 size)
{
    int bits = log2_u64(size);
    if (u64 align = pci | cpu) {
        int low = __builtin_ctzll(align);
        if (low < bits)
            bits = low;
    }
    return bits;
}

// Windows for [cpu, cpu + size) at PCI address pci, from window `first` on. The number used,
// or -1 (nothing written) when they run out or a piece would be below the controller's
// smallest window of 4 KiB.
int outbound_windows_program(pci_hose* hose, int first, u64 cpu, u64 pci, u64 size, bool prefetch)
{
    int needed = 0;
    for (u64 c = cpu, p = pci, left = size; left; needed++) {
        int bits = window_bits(c, p, left);
        if (first + needed >= OUTBOUND_WINDOWS || bits < 12)
            return -1;
        c += u64(1) << bits;
        p += u64(1) << bits;
        left -= u64(1) << bits;
    }
    for (int j = first; size; j++) {
        int bits = window_bits(cpu, pci, size);
        outbound_write(hose, j, POTAR, u32(pci >> 12));
        outbound_write(hose, j, POTEAR, 0);
        outbound_write(hose, j, POWBAR, u32(cpu >> 12));
        outbound_write(hose, j, POWAR,
                       POWAR_EN | POWAR_MEM_READ_WRITE | (prefetch ? POWAR_RELAXED_ORDERING : 0) | u32(bits - 1));
        pci += u64(1) << bits;
        cpu += u64(1) << bits;
        size -= u64(1) << bits;
    }
    return needed;
}

// A crash-dump kernel leaves the inbound windows as the crashed kernel had them.
bool inbound_windows_wanted()
{
    of_node* mem = of_find_node_by_type(nullptr, "memory");
    if (!mem) {
        static bool warned;
        if (!warned)
            pr_warn("%s: no memory node, programming the inbound windows\n", "setup_pci_atmu");
        warned = true;
        return true;
    }
    bool crash_dump = of_get_property(mem, "varnu,usable-memory", nullptr) != nullptr;
    of_node_put(mem);
    return !crash_dump;
}

}  // namespace

void setup_pci_atmu(pci_hose* hose)
{
    const of_node* np = hose->dt_node;
    bool pcie = pci_early_find_cap(hose, 0, 0, CAP_ID_EXP) != 0;
    bool setup_inbound = inbound_windows_wanted();
    u32 piwar = PIWAR_BASE;
    if (of_device_is_compatible(np, "fsl,bsc9132-pcie"))
        piwar &= ~PIWAR_TARGET_LOCAL;

    u32 revision = controller_read(hose, PEX_IP_BLK_REV1);
    int first_inbound, inbound_count;
    if (pcie && revision > REV_INBOUND_FROM_0) {
        first_inbound = 2;
        inbound_count = 3;  // windows 0..2
    } else {
        first_inbound = 3;
        inbound_count = 3;  // windows 1..3
    }
    int lowest_inbound = first_inbound - inbound_count + 1;

    for (int i = 1; i < OUTBOUND_WINDOWS; i++)
        outbound_write(hose, i, POWAR, 0);
    if (setup_inbound)
        for (int i = lowest_inbound; i <= first_inbound; i++)
            inbound_write(hose, i, PIWAR, 0);

    // Outbound memory windows, after each other from window 1.
    u64 lowest = ~u64(0), highest = 0, offset = 0;
    int j = 1;
    for (int i = 0; i < 3; i++) {
        resource* res = &hose->mem_windows[i];
        if (!(res->flags & IORESOURCE_MEM))
            continue;
        u64 start = res->start, end = res->end;
        if (start < lowest)
            lowest = start;
        if (end > highest)
            highest = end;
        offset = hose->mem_window_offsets[i];
        int used = j < OUTBOUND_WINDOWS ? outbound_windows_program(hose, j, start, start - offset,
                                                                     end - start + 1, res->flags & IORESOURCE_PREFETCH)
                                        : -1;
        if (used < 0) {
            pr_err("Ran out of outbound PCI ATMUs for resource %d!\n", i);
            res->flags |= IORESOURCE_DISABLED;
        } else {
            j += used;
        }
    }

    if (hose->io_window_res.flags & IORESOURCE_IO) {
        if (j >= OUTBOUND_WINDOWS) {
            pr_err("Ran out of outbound PCI ATMUs for IO resource\n");
        } else {
            u64 io_size = u64(hose->io_window_res.end) - hose->io_window_res.start + 1;
            outbound_write(hose, j, POTAR, u32(hose->io_window_res.start >> 12));
            outbound_write(hose, j, POTEAR, 0);
            outbound_write(hose, j, POWBAR, hose->io_phys_base >> 12);
            outbound_write(hose, j, POWAR, POWAR_EN | POWAR_IO_READ_WRITE | u32(log2_u64(io_size) - 1));
        }
    }

    if (lowest == ~u64(0)) {
        pr_err("%pOF: No outbound window space\n", np);
        return;
    }
    // In PCI addresses from here on.
    lowest -= offset;
    highest -= offset;
    if (lowest == highest) {
        pr_err("%pOF: No outbound window space\n", np);
        return;
    }
    if (lowest == 0) {
        pr_err("%pOF: No space for inbound window\n", np);
        return;
    }

    // The controller's own registers as seen from PCI: out of the way of the outbound space,
    // below 4 GiB where that leaves room, else just under the outbound space.
    pci_early_write32(hose, 0, 0, CFG_PCICSRBAR, 0xffffffff);
    u32 probe = 0;
    pci_early_read32(hose, 0, 0, CFG_PCICSRBAR, &probe);
    u64 csr_size = u32(~(probe & ~0xfu) + 1);
    u64 csr_bar;
    if (highest < SZ_4G - csr_size || lowest > SZ_4G)
        csr_bar = SZ_4G - csr_size;
    else
        csr_bar = csr_size ? (lowest - csr_size) & ~(csr_size - 1) : 0;
    pci_early_write32(hose, 0, 0, CFG_PCICSRBAR, u32(csr_bar));
    if (csr_bar < lowest)
        lowest = csr_bar;
    pr_info("%pOF: PCICSRBAR @ 0x%x\n", np, u32(csr_bar));

    u64 mem = memblock_end_of_DRAM();
    pr_info("%s: end of DRAM %llx\n", "setup_pci_atmu", mem);
    int msi_len = 0;
    u64 address = 0;
    if (of_get_property(np, "msi-address-64", &msi_len) && msi_len == 8 &&
        of_property_read_u64(np, "msi-address-64", &address) == 0) {
        if (address >= mem && address < mem + 4096) {
            pr_info("%pOF: extending DDR ATMU to cover MSIIR\n", np);
            mem += 4096;
        } else {
            pr_warn("%pOF: msi-address-64 address of %llx is unsupported\n", np, address);
        }
    }

    u64 sz = mem < lowest ? mem : lowest;
    int mem_log = log2_u64(sz);
    int window = first_inbound;
    u64 paddr = 0;
    if (pcie) {
        if ((u64(1) << mem_log) != mem) {
            mem_log++;
            if ((u64(1) << mem_log) > mem)
                pr_info("%pOF: Setting PCI inbound window greater than memory size\n", np);
        }
        piwar |= u32(mem_log - 1) & 0x3f;
        if (setup_inbound) {
            inbound_write(hose, window, PITAR, 0);
            inbound_write(hose, window, PIWBAR, 0);
            inbound_write(hose, window, PIWAR, piwar);
        }
        window--;
        hose->dma_window_base = 0;
        hose->dma_window_length = u32(sz);
        paddr = sz;
        // Memory beyond the outbound space: a second window above everything PCI addresses
        // here, for devices that can reach it.
        if (sz != mem) {
            mem_log = log2_u64(mem);
            if ((u64(1) << mem_log) != mem)
                mem_log++;
            piwar = (piwar & ~0x3fu) | (u32(mem_log - 1) & 0x3f);
            pci_dma_offset_64 = u64(1) << mem_log;
            if (setup_inbound) {
                inbound_write(hose, window, PITAR, 0);
                inbound_write(hose, window, PIWBEAR, u32(pci_dma_offset_64 >> 44));
                inbound_write(hose, window, PIWBAR, u32(pci_dma_offset_64 >> 12));
                inbound_write(hose, window, PIWAR, piwar);
            }
            window--;
            ppc_md.dma_set_mask = fsl_pci_dma_mask_set;
            pr_info("%pOF: Setup 64-bit PCI DMA window\n", np);
        }
    } else {
        u32 attributes = piwar | (u32(mem_log - 1) & 0x3f);
        if (setup_inbound) {
            inbound_write(hose, window, PITAR, 0);
            inbound_write(hose, window, PIWBAR, 0);
            inbound_write(hose, window, PIWAR, attributes);
        }
        window--;
        paddr = u64(1) << mem_log;
        sz -= paddr;
        if (sz) {
            mem_log = log2_u64(sz);
            attributes = piwar | (u32(mem_log - 1) & 0x3f);
            if (setup_inbound) {
                inbound_write(hose, window, PITAR, u32(paddr >> 12));
                inbound_write(hose, window, PIWBAR, u32(paddr >> 12));
                inbound_write(hose, window, PIWAR, attributes);
            }
            window--;
            paddr += u64(1) << mem_log;
        }
        hose->dma_window_base = 0;
        hose->dma_window_length = u32(paddr);
    }

    if (paddr < mem) {
        swiotlb_in_use = true;
        if (highest < 0xffffffffull)
            pr_warn("%pOF: WARNING: Outbound window cfg leaves gaps in memory map. Adjusting the memory map "
                    "could reduce unnecessary bounce buffering.\n",
                    np);
        pr_info("%pOF: DMA window size is 0x%llx\n", np, paddr);
    }
}

int fsl_pcie_link_down(pci_hose* hose)
{
    if (hose->config_flags & INDIRECT_FSL_CFG_REG_LINK) {
        u32 ltssm = 0;
        // Through the registers themselves when the hose's own read is the one that asks
        // this question: going through the bus would ask it again.
        if (hose->ops && hose->ops->read == fsl_pcie_read_config)
            indirect_config_read_raw(hose, u32(hose->bus_first), 0, CFG_LTSSM_STATE, 4, &ltssm);
        else
            pci_early_read32(hose, 0, 0, CFG_LTSSM_STATE, &ltssm);
        return ltssm < LTSSM_L0 ? 1 : 0;
    }
    u32 csr0 = controller_read(hose, PEX_CSR0);
    return ((csr0 & PEX_CSR0_LTSSM_MASK) >> PEX_CSR0_LTSSM_SHIFT) == PEX_CSR0_LTSSM_L0 ? 0 : 1;
}

int fsl_pcie_read_config(pci_bus* bus, unsigned int devfn, int offset, int len, u32* val)
{
    pci_hose* hose = pci_bus_to_hose(bus);
    if (fsl_pcie_link_down(hose))
        hose->config_flags |= INDIRECT_NO_LINK;
    else
        hose->config_flags &= ~INDIRECT_NO_LINK;
    return indirect_config_read(bus, devfn, offset, len, val);
}

namespace {

// Undoes what fsl_hose_add set up before it found the controller unusable as a host.
int hose_add_undo(pci_hose* hose)
{
    if (hose->controller_regs)
        iounmap(hose->controller_regs);
    indirect_config_unmap(hose);
    pcibios_free_controller(hose);
    return -ENODEV;
}

}  // namespace

int fsl_hose_add(platform_device* pdev, bool is_primary)
{
    of_node* dev = pdev->dev.of_node;
    u32 svr = mfsvr();
    if (!of_device_is_available(dev)) {
        pr_warn("%pOF: disabled\n", dev);
        return -ENODEV;
    }
    resource rsrc = {};
    if (of_address_to_resource(dev, 0, &rsrc)) {
        pr_warn("Can't get pci register base!\n");
        return -ENOMEM;
    }
    u32 bus_range[2] = {0, 0xff};
    if (of_property_read_u32_array(dev, "bus-range", bus_range, 2)) {
        pr_warn("Can't get bus-range for %pOF, assume bus 0\n", dev);
        bus_range[0] = 0;
        bus_range[1] = 0xff;
    }
    u32 first = bus_range[0], last = bus_range[1];

    pci_set_policy(PCI_FLAG_REASSIGN_BUSES);
    pci_hose* hose = pcibios_alloc_controller(dev);
    if (!hose)
        return -ENOMEM;
    hose->parent = &pdev->dev;
    hose->bus_first = int(first);
    hose->bus_last = int(last);

    hose->controller_regs = ioremap(rsrc.start, rsrc.end - rsrc.start + 1);
    if (!hose->controller_regs)
        return hose_add_undo(hose);

    u32 flags = INDIRECT_BIG_ENDIAN;
    if (controller_read(hose, PEX_IP_BLK_REV1) <= REV_LINK_IN_CONFIG_MAX)
        flags |= INDIRECT_FSL_CFG_REG_LINK;
    if (indirect_config_setup(hose, rsrc.start, rsrc.start + 4, flags))
        return hose_add_undo(hose);

    bool pcie = pci_early_find_cap(hose, 0, 0, CAP_ID_EXP) != 0;
    if (pcie) {
        hose->ops = &fsl_pcie_config_ops;
        u8 header_type = 0;
        pci_early_read8(hose, 0, 0, 0x0e, &header_type);
        // Only a root complex is a host bridge; an endpoint controller is someone's device.
        if ((header_type & 0x7f) != 1)
            return hose_add_undo(hose);
    } else {
        u8 prog_if = 0;
        pci_early_read8(hose, 0, 0, 0x09, &prog_if);
        if ((prog_if & 1) && !of_get_property(dev, "fsl,pci-agent-force-enum", nullptr))
            return hose_add_undo(hose);
    }

    u16 command = 0;
    pci_early_read16(hose, 0, 0, 0x04, &command);
    command |= 0x107;  // I/O, memory, bus master, SERR
    pci_early_write16(hose, 0, 0, 0x04, command);
    u8 pcix = pci_early_find_cap(hose, 0, 0, CAP_ID_PCIX);
    if (pcix)
        pci_early_write16(hose, 0, 0, pcix + 2, 0x007f);
    else
        pci_early_write8(hose, 0, 0, 0x0d, 0x80);

    if (pcie) {
        hose->config_flags |= INDIRECT_EXT_REG | INDIRECT_SUPPRESS_PRIMARY_BUS;
        if (fsl_pcie_link_down(hose))
            hose->config_flags |= INDIRECT_NO_LINK;
    } else if (!pcix) {
        // These SoCs' PCI controllers corrupt bursts streamed across cache lines.
        u32 version = (svr >> 8) & 0xfff7ff;
        if (version == 0x803200 || (version >= 0x803100 && version <= 0x803102)) {
            u32 bus_function = 0;
            pci_early_read32(hose, 0, 0, CFG_BUS_FUNCTION, &bus_function);
            pci_early_write32(hose, 0, 0, CFG_BUS_FUNCTION, bus_function | BUS_FUNCTION_NO_STREAMING);
        }
    }

    pr_info("Found FSL PCI host bridge at 0x%016llx. Firmware bus number: %d->%d\n", u64(rsrc.start),
            hose->bus_first, hose->bus_last);
    pci_hose_parse_ranges(hose, dev, is_primary);
    setup_pci_atmu(hose);
    if (swiotlb_in_use)
        hose->ops_table.dev_dma_setup = pci_dev_swiotlb_setup;
    return 0;
}

int fsl_pci_driver_probe(platform_device* pdev)
{
    int err = fsl_hose_add(pdev, fsl_primary_bridge_node == pdev->dev.of_node);
    if (err)
        return err;
    // The error-reporting companion: its driver (outside this system) finds the controller
    // through the node in its platform data.
    struct {
        of_node* node;
    } data = {pdev->dev.of_node};
    platform_device* edac = platform_device_alloc("mpc85xx-pci-edac", PLATFORM_DEVID_AUTO);
    int ret = edac ? 0 : -ENOMEM;
    if (!ret) {
        edac->dev.parent = &pdev->dev;
        ret = platform_device_add_resources(edac, pdev->resource, pdev->num_resources);
    }
    if (!ret)
        ret = platform_device_add_data(edac, &data, sizeof(data));
    if (!ret)
        ret = platform_device_add(edac);
    if (ret) {
        dev_err(&pdev->dev, "couldn't register error device: %d\n", ret);
        if (edac)
            platform_device_put(edac);
    }
    return 0;
}

namespace {

platform_driver fsl_pci_driver = {
    .probe = fsl_pci_driver_probe,
    .driver =
        {
            .name = "fsl-pci",
            .of_match_table = fsl_pci_controller_matches,
        },
};

int fsl_pci_init()
{
    return platform_driver_register(&fsl_pci_driver);
}
arch_initcall(fsl_pci_init);

}  // namespace

__init_text void fsl_pci_choose_primary()
{
    if (fsl_primary_bridge_node)
        return;
    // The bridge that legacy ISA I/O sits behind.
    if (of_node* isa = of_find_node_by_type(nullptr, "isa")) {
        for (of_node* np = of_get_parent(isa); np; np = of_get_parent(np)) {
            if (is_available_controller(np)) {
                fsl_primary_bridge_node = np;
                return;
            }
        }
    }
    for (of_node* np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
        if (is_available_controller(np)) {
            fsl_primary_bridge_node = np;
            return;
        }
    }
}

void fsl_pcie_early_header_fixup(pci_dev* dev)
{
    if (!pci_is_pcie(dev) || (dev->header_type & 0x7f) != 1)
        return;
    // The controller in root-complex mode reports a processor class; the core must see the
    // bridge it is.
    dev->class_code = 0x060400;
    fsl_pcie_root_bus_fixup = true;
}

PCI_FIXUP_RECORD(early, fsl_pcie_early_header_record, 0x1957, PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_CLASS, 0,
                 fsl_pcie_early_header_fixup);

void fsl_bridge_bus_fixup(pci_bus* bus)
{
    pci_hose* hose = pci_bus_to_hose(bus);
    bool root_port = false;
    if (fsl_pcie_root_bus_fixup)
        root_port = pci_early_find_cap(hose, 0, 0, CAP_ID_EXP) != 0;
    if (bus->parent != hose->bus || !(root_port || (hose->config_flags & INDIRECT_NO_LINK)))
        return;
    // The root port comes up with windows that forward nothing; the host bridge's are the
    // ones that hold.
    resource* windows[PCI_BUS_NUM_RESOURCES] = {&hose->io_window_res, &hose->mem_windows[0], &hose->mem_windows[1],
                                                &hose->mem_windows[2]};
    for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
        resource* r = bus->resource[i];
        if (!r)
            continue;
        r->start = windows[i]->start;
        r->end = windows[i]->end;
        r->flags = windows[i]->flags;
    }
}

void fsl_bridge_phb_fixup(pci_bus* root) {}

int fsl_pci_dma_mask_set(device* dev, u64 dma_mask)
{
    if (dev->bus == &pci_bus_type && dma_mask >= 2 * pci_dma_offset_64 - 1) {
        // Reaches all of memory through the high inbound window.
        dev->bus_dma_mask = 0;
        dev->archdata.bus_offset = pci_dma_offset_64;
    }
    return 0;
}

void pci_dev_swiotlb_setup(pci_dev* pdev)
{
    pci_hose* hose = pci_bus_to_hose(pdev->bus);
    pdev->dev.bus_dma_mask = u64(hose->dma_window_base) + hose->dma_window_length;
}

namespace {

bool address_in_pcie_window(u64 addr)
{
    for (pci_hose* hose : list_entries(&pci_hose_list, &pci_hose::link)) {
        if (!(hose->config_flags & INDIRECT_EXT_REG))
            continue;
        for (const resource& r : hose->mem_windows)
            if ((r.flags & IORESOURCE_MEM) && addr >= r.start && addr <= r.end)
                return true;
    }
    return false;
}

constexpr u32 ALL_ONES_WORD = 0xffffffff;

struct load_kind {
    u32 ones;
    bool update;
};

// The loads a PCI read can be; anything else is not completed.
bool load_decode(u32 insn, load_kind* kind)
{
    switch (insn >> 26) {
    case 32: *kind = {ALL_ONES_WORD, false}; return true;  // lwz
    case 33: *kind = {ALL_ONES_WORD, true}; return true;   // lwzu
    case 34: *kind = {0xff, false}; return true;           // lbz
    case 35: *kind = {0xff, true}; return true;            // lbzu
    case 40: *kind = {0xffff, false}; return true;         // lhz
    case 41: *kind = {0xffff, true}; return true;          // lhzu
    case 42: *kind = {ALL_ONES_WORD, false}; return true;  // lha
    case 43: *kind = {ALL_ONES_WORD, true}; return true;   // lhau
    case 31:
        switch ((insn >> 1) & 0x3ff) {
        case 23:   // lwzx
        case 534:  // lwbrx
            *kind = {ALL_ONES_WORD, false};
            return true;
        case 55: *kind = {ALL_ONES_WORD, true}; return true;  // lwzux
        case 87: *kind = {0xff, false}; return true;          // lbzx
        case 119: *kind = {0xff, true}; return true;          // lbzux
        case 279:  // lhzx
        case 790:  // lhbrx
            *kind = {0xffff, false};
            return true;
        case 311: *kind = {0xffff, true}; return true;         // lhzux
        case 343: *kind = {ALL_ONES_WORD, false}; return true; // lhax
        case 375: *kind = {ALL_ONES_WORD, true}; return true;  // lhaux
        default: return false;
        }
    default:
        return false;
    }
}

}  // namespace

int fsl_pci_mcheck_load_complete(exception_regs* regs, u64 fault_addr)
{
    if (regs->msr & MSR_GUEST_STATE)
        return 0;
    if (!address_in_pcie_window(fault_addr))
        return 0;
    u32 insn = 0;
    long err = (regs->msr & MSR_USER_MODE)
                   ? probe_user_read(&insn, reinterpret_cast<const void __user*>(regs->nip), sizeof(insn))
                   : probe_kernel_read(&insn, reinterpret_cast<const void*>(regs->nip), sizeof(insn));
    if (err)
        return 0;
    load_kind kind;
    if (!load_decode(insn, &kind))
        return 0;
    u32 rd = (insn >> 21) & 0x1f, ra = (insn >> 16) & 0x1f, rb = (insn >> 11) & 0x1f;
    regs->gpr[rd] = kind.ones;
    if (kind.update) {
        if (insn >> 26 == 31)
            regs->gpr[ra] += regs->gpr[rb];
        else
            regs->gpr[ra] += static_cast<unsigned long>(long(s16(insn & 0xffff)));
    }
    regs->nip += 4;
    return 1;
}

}  // namespace varnu

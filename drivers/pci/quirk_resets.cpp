// The device-specific reset routines and ACS operations that the quirk tables of quirks.cpp
// name. Reset routines answer a probe without touching the hardware; every routine answers
// -ENOTTY where it does not apply, so that the caller tries its next method.
#include <asm/io.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/timer.h>

#include "quirk_hooks.h"

namespace varnu {

namespace cfg = pcicfg;

namespace {

u8 __iomem* at(void __iomem* base, unsigned off) { return static_cast<u8 __iomem*>(base) + off; }

// Polls until `done` holds, sleeping `step_ms` between reads, for at most `limit_ms` of
// sleeps: whether it held.
template <typename Done>
bool poll_ms(Done done, unsigned step_ms, unsigned limit_ms)
{
    for (unsigned slept = 0;; slept += step_ms) {
        if (done())
            return true;
        if (slept >= limit_ms)
            return false;
        msleep(step_ms);
    }
}

}  // namespace

int pci_quirk_reset_flr_only(pci_dev* dev, bool probe)
{
    if (probe)
        return 0;
    pcie_flr(dev);
    return 0;
}

int pci_quirk_reset_intel_graphics(pci_dev* dev, bool probe)
{
    if (probe)
        return 0;
    void __iomem* regs = pci_iomap(dev, 0, 0);
    if (!regs)
        return -ENOMEM;
    // Request the reset through the render engine's control, then wait for the engines to go
    // idle before releasing it.
    iowrite32(0x00000002, at(regs, 0x45010));
    iowrite32(0x00000005, at(regs, 0xc2004));
    iowrite32(ioread32(at(regs, 0xc7204)) & ~1u, at(regs, 0xc7204));
    if (!poll_ms([&] { return !(ioread32(at(regs, 0xc7200)) & 0xb0000000); }, 10, 10000))
        dev_warn(&dev->dev, "timeout during reset\n");
    iowrite32(0x00000002, at(regs, 0xd0100));
    pci_iounmap(dev, regs);
    return 0;
}

int pci_quirk_reset_nvme_disable_flr(pci_dev* dev, bool probe)
{
    if (dev->class_code != 0x010802 || !pcie_has_flr(dev) || !pci_resource_start(dev, 0))
        return -ENOTTY;
    if (probe)
        return 0;
    void __iomem* bar = pci_iomap(dev, 0, 24);
    if (!bar)
        return -ENOTTY;
    u16 cmd = 0;
    pci_read_config_word(dev, cfg::command, &cmd);
    pci_write_config_word(dev, cfg::command, cmd | cfg::cmd_memory);
    // This controller hangs in a function reset while it is enabled: disable it first and wait
    // until it reports not ready, for as long as its capability says that may take.
    u32 cc = ioread32(at(bar, 0x14));
    if (cc & 1) {
        u32 cap = ioread32(at(bar, 0x00));
        iowrite32(cc & ~u32(0xc001), at(bar, 0x14));
        unsigned limit = ((cap >> 24) + 1) * 500;
        if (!poll_ms([&] { return !(ioread32(at(bar, 0x1c)) & 1); }, 100, limit))
            dev_warn(&dev->dev, "Timeout waiting for NVMe ready status to clear after disable\n");
    }
    pci_iounmap(dev, bar);
    pcie_flr(dev);
    return 0;
}

int pci_quirk_reset_flr_and_wait(pci_dev* dev, bool probe)
{
    if (!pcie_has_flr(dev))
        return -ENOTTY;
    if (probe)
        return 0;
    pcie_flr(dev);
    msleep(250);
    return 0;
}

int pci_quirk_reset_keep_master(pci_dev* dev, bool probe)
{
    if ((dev->device & 0xf000) != 0x4000)
        return -ENOTTY;
    if (probe)
        return 0;
    // The adapter must keep bus mastering through the reset, and MSI-X masked so that its
    // firmware raises no interrupt while the state is restored.
    u16 old_command = 0;
    pci_read_config_word(dev, cfg::command, &old_command);
    pci_write_config_word(dev, cfg::command, old_command | cfg::cmd_master);
    (void)pci_save_state(dev);
    if (dev->msix_cap_pos) {
        u16 ctrl = 0;
        pci_read_config_word(dev, dev->msix_cap_pos + 2, &ctrl);
        if (!(ctrl & 0x8000))
            pci_write_config_word(dev, dev->msix_cap_pos + 2, ctrl | 0x8000 | 0x4000);
    }
    pcie_flr(dev);
    pci_restore_state(dev);
    pci_write_config_word(dev, cfg::command, old_command);
    return 0;
}

int pci_quirk_reset_vf_handshake(pci_dev* dev, bool probe)
{
    if (probe)
        return 0;
    void __iomem* bar = pci_iomap(dev, 0, 0);
    if (!bar)
        return -ENOTTY;
    // Bit 30 of 0x1000: the firmware takes part in the handshake.
    if (!(ioread32be(at(bar, 0x1000)) & (1u << 30))) {
        pci_iounmap(dev, bar);
        return -ENOTTY;
    }
    constexpr u32 FLR_ACK = 1u << 18;
    iowrite32be(ioread32be(at(bar, 0xe80)) | FLR_ACK, at(bar, 0xe80));
    pcie_flr(dev);
    // The function captures its bus and device numbers from a configuration write.
    pci_write_config_word(dev, cfg::vendor_id, 0);
    u32 val = 0;
    if (!poll_ms([&] { return !((val = ioread32be(at(bar, 0xe80))) & FLR_ACK); }, 20, 15000))
        dev_warn(&dev->dev, "Reset dev timeout, FLR ack reg: %#010x\n", val);
    pci_iounmap(dev, bar);
    return 0;
}

// ---- ACS of Intel PCH root ports ----

namespace {

bool root_port(pci_dev* dev) { return pci_is_pcie(dev) && pci_pcie_type(dev) == cfg::exp_type_root_port; }

bool in_range(u16 id, u16 lo, u16 hi) { return id >= lo && id <= hi; }

bool intel_pch_acs_id(u16 id)
{
    if (in_range(id, 0x3b42, 0x3b51) || in_range(id, 0x1c10, 0x1c1f) || in_range(id, 0x1e10, 0x1e1f) ||
        in_range(id, 0x8c10, 0x8c1f) || in_range(id, 0x9c10, 0x9c1b) || in_range(id, 0x9c90, 0x9c9b))
        return true;
    return !(id & 1) && (in_range(id, 0x1d10, 0x1d1e) || in_range(id, 0x8d10, 0x8d1e) || in_range(id, 0x8c90, 0x8c9e));
}

bool intel_spt_id(u16 id)
{
    return in_range(id, 0xa110, 0xa11f) || in_range(id, 0xa167, 0xa16a) || in_range(id, 0xa290, 0xa29f) ||
           in_range(id, 0xa2e7, 0xa2ee) || in_range(id, 0x9d10, 0x9d1b);
}

// The ACS capability of an SPT root port, whose control register is a dword at + 8.
int intel_spt_acs_pos(pci_dev* dev)
{
    if (!root_port(dev) || !intel_spt_id(dev->device))
        return 0;
    return pci_find_ext_capability(dev, cfg::ext_cap_id_acs);
}

}  // namespace

int pci_quirk_intel_pch_acs_enable(pci_dev* dev)
{
    if (!root_port(dev) || !intel_pch_acs_id(dev->device))
        return -ENOTTY;
    // The root-complex register block, from the LPC bridge at 31.0 of the port's bus.
    u32 rcba = 0;
    pci_bus_read_config_dword(dev->bus, PCI_DEVFN(31, 0), 0xf0, &rcba);
    void __iomem* rcb = (rcba & 1) ? ioremap(rcba & 0xffffc000, 0x2000) : nullptr;
    if (!rcb) {
        dev_warn(&dev->dev, "Failed to enable Intel PCH ACS quirk\n");
        return 0;
    }
    // Peer decodes let one port's requests reach another's without the root's check.
    if ((ioread32(at(rcb, 0x1104)) & 0x300) != 0x300) {
        u32 updcr = ioread32(at(rcb, 0x1014));
        if (updcr & 0x3f) {
            dev_info(&dev->dev, "Disabling UPDCR peer decodes\n");
            iowrite32(updcr & ~0x3fu, at(rcb, 0x1014));
        }
    }
    iounmap(rcb);
    u32 mpc = 0;
    pci_read_config_dword(dev, 0xd8, &mpc);
    if (!(mpc & (1u << 26))) {
        dev_info(&dev->dev, "Enabling MPC IRBNCE\n");
        pci_write_config_dword(dev, 0xd8, mpc | (1u << 26));
    }
    dev->quirk_flags |= PCI_QUIRK_ACS_ENABLED;
    dev_info(&dev->dev, "Intel PCH root port ACS workaround enabled\n");
    return 0;
}

int pci_quirk_intel_spt_acs_enable(pci_dev* dev)
{
    int pos = intel_spt_acs_pos(dev);
    if (!pos)
        return -ENOTTY;
    u32 cap = 0, ctrl = 0;
    pci_read_config_dword(dev, pos + 4, &cap);
    pci_read_config_dword(dev, pos + 8, &ctrl);
    ctrl |= cap & 0x1d;
    pci_write_config_dword(dev, pos + 8, ctrl);
    dev_info(&dev->dev, "Intel SPT PCH root port ACS workaround enabled\n");
    return 0;
}

int pci_quirk_intel_spt_acs_redirect_disable(pci_dev* dev)
{
    int pos = intel_spt_acs_pos(dev);
    if (!pos)
        return -ENOTTY;
    u32 ctrl = 0;
    pci_read_config_dword(dev, pos + 8, &ctrl);
    ctrl &= ~0x2cu;
    pci_write_config_dword(dev, pos + 8, ctrl);
    dev_info(&dev->dev, "Intel SPT PCH root port workaround: disabled ACS redirect\n");
    return 0;
}

}  // namespace varnu

// A register-level model of the SoC's PCI / PCI Express controller, for the "fsl-pci"
// driver's tests: its 4 KiB register block with the configuration address and data registers
// (CFG_ADDR big-endian, CFG_DATA carrying the bus's little-endian bytes), the IP block
// revision, the outbound and inbound ATMU registers and PEX_CSR0. Configuration cycles go to
// a table of functions (tests/host/pci/pci_model.h), keyed by the bus number and devfn the
// address word names; the controller's own function is devfn 0 of the first bus.
//
// What the model chose where the hardware leaves it open: an address word without the enable
// bit reads all-ones and drops writes; the ATMU registers are plain storage the test reads
// back; nothing is forwarded through the windows.
#pragma once

#include <vector>

#include <varnu/mmio_window.h>
#include <varnu/types.h>

#include "../pci/pci_model.h"

namespace varnu::test {

class fsl_controller_model {
public:
    static constexpr u32 CFG_ADDR = 0x000;
    static constexpr u32 CFG_DATA = 0x004;
    static constexpr u32 IP_BLK_REV1 = 0xbf8;
    static constexpr u32 PEX_CSR0 = 0xf14;
    static constexpr u32 REGS_SIZE = 4096;

    // The model answers mappings of [phys, phys + 4 KiB) while it lives.
    fsl_controller_model(pci_model& functions, unsigned long phys, u32 revision);
    ~fsl_controller_model();
    fsl_controller_model(const fsl_controller_model&) = delete;
    fsl_controller_model& operator=(const fsl_controller_model&) = delete;

    // A big-endian register of the block.
    u32 reg(u32 offset) const;
    void set_reg(u32 offset, u32 value);
    u32 outbound(int window, u32 reg_offset) const { return reg(0xc00 + 0x20 * u32(window) + reg_offset); }
    u32 inbound(int window, u32 reg_offset) const { return reg(0xd80 + 0x20 * u32(window) + reg_offset); }
    // The link training state PEX_CSR0 reports (0x11: L0).
    void set_ltssm(u32 state) { set_reg(PEX_CSR0, state << 2); }

    // Every address word the driver wrote, as the controller read it.
    std::vector<u32> address_words;
    // Data-register accesses: which byte lanes and whether a read.
    struct data_access {
        u32 offset;  // within the data register, 0 to 3
        unsigned width;
        bool read;
    };
    std::vector<data_access> data_accesses;

    unsigned long phys() const { return phys_; }
    void* base() { return regs_; }

private:
    static void before_read(void* model, size_t offset, unsigned width);
    static void after_write(void* model, size_t offset, unsigned width);
    static void* map(unsigned long phys, size_t size);
    static void unmap(volatile void* addr);

    pci_model& functions_;
    unsigned long phys_;
    alignas(4096) u8 regs_[REGS_SIZE]{};
    mmio_window window_{};
    u32 latched_ = 0;
    static fsl_controller_model* mapped_;
};

}  // namespace varnu::test

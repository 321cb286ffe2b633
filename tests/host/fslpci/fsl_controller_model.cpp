/*
 * Backs the controller's registers with a byte array and turns accesses to its data register into
 * configuration cycles on a table of functions. A four-byte write to CFG_ADDR latches the address
 * word, and a later data access decodes that latched word, so the address has to be written first.
 * The constructor installs the register watch and the mapping hooks, and the destructor withdraws
 * them. The hooks and the mapped pointer are shared by the whole program, so one instance at a
 * time can answer mappings.
 */
#include "fsl_controller_model.h"

#include <cstdlib>

#include <asm/io.h>
#include <host_io.h>

namespace varnu::test {

fsl_controller_model* fsl_controller_model::mapped_;

namespace {

constexpr u32 ADDR_ENABLE = 0x80000000;

struct cycle {
    bool enabled;
    u8 bus;
    u8 devfn;
    int reg;  // dword-aligned register, extended bits included
};

cycle decode(u32 word)
{
    // Bits 24 to 27 supply register bits 8 to 11: 0x81008804 gives bus 0, devfn 0x88, register
    // 0x104.
    return {(word & ADDR_ENABLE) != 0, u8(word >> 16), u8(word >> 8), int((word & 0xfc) | ((word >> 16) & 0xf00))};
}

}  // namespace

fsl_controller_model::fsl_controller_model(pci_model& functions, unsigned long phys, u32 revision)
    : functions_(functions), phys_(phys)
{
    set_reg(IP_BLK_REV1, revision);
    window_ = {regs_, REGS_SIZE, this, before_read, after_write};
    host::mmio_watch(&window_);
    mapped_ = this;
    host::ioremap_hook = map;
    host::iounmap_hook = unmap;
}

fsl_controller_model::~fsl_controller_model()
{
    host::mmio_unwatch(&window_);
    host::ioremap_hook = nullptr;
    host::iounmap_hook = nullptr;
    mapped_ = nullptr;
}

u32 fsl_controller_model::reg(u32 offset) const
{
    return u32(regs_[offset]) << 24 | u32(regs_[offset + 1]) << 16 | u32(regs_[offset + 2]) << 8 | regs_[offset + 3];
}

void fsl_controller_model::set_reg(u32 offset, u32 value)
{
    for (int i = 0; i < 4; i++)
        regs_[offset + u32(i)] = u8(value >> (24 - 8 * i));
}

void fsl_controller_model::before_read(void* model, size_t offset, unsigned width)
{
    auto* m = static_cast<fsl_controller_model*>(model);
    if (offset < CFG_DATA || offset >= CFG_DATA + 4)
        return;
    m->data_accesses.push_back({u32(offset - CFG_DATA), width, true});
    cycle c = decode(m->latched_);
    u32 v = 0xffffffff;
    if (c.enabled)
        m->functions_.read(c.bus, c.devfn, c.reg, 4, &v);
    // Lowest byte first: 0x10001af4 is stored as f4 1a 00 10, so a two-byte load at lane 2 sees
    // 0x1000.
    for (int i = 0; i < 4; i++)
        m->regs_[CFG_DATA + u32(i)] = u8(v >> (8 * i));
}

void fsl_controller_model::after_write(void* model, size_t offset, unsigned width)
{
    auto* m = static_cast<fsl_controller_model*>(model);
    if (offset == CFG_ADDR && width == 4) {
        m->latched_ = m->reg(CFG_ADDR);
        m->address_words.push_back(m->latched_);
        return;
    }
    if (offset < CFG_DATA || offset >= CFG_DATA + 4)
        return;
    m->data_accesses.push_back({u32(offset - CFG_DATA), width, false});
    cycle c = decode(m->latched_);
    if (!c.enabled)
        return;
    u32 v = 0;
    for (unsigned i = 0; i < width; i++)
        v |= u32(m->regs_[offset + i]) << (8 * i);
    // The lane is added back to the dword register: lane 1 with register 0x18 latched writes 0x19.
    m->functions_.write(c.bus, c.devfn, c.reg + int(offset - CFG_DATA), int(width), v);
}

void* fsl_controller_model::map(unsigned long phys, size_t size)
{
    fsl_controller_model* m = mapped_;
    if (m && phys >= m->phys_ && phys + size <= m->phys_ + REGS_SIZE)
        return m->regs_ + (phys - m->phys_);
    return nullptr;
}

void fsl_controller_model::unmap(volatile void* addr) {}

}  // namespace varnu::test

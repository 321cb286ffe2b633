// The quirk hooks' cases over the configuration-space model: the quirk records in the place
// of the host's empty passes, the chipset state as at boot around every case, sleeps in
// virtual time (the reset fixture's), and BAR memory a case hands out through ioremap.
#pragma once

#include <host_io.h>
#include <host_pci.h>

#include <asm/io.h>

#include <vector>

#include <varnu/isa_dma.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

#include "../pcireset/reset_fixture.h"

namespace varnu::test {

struct reg {
    int where;
    int size;
    u32 value;
};

// The chipset state the hooks keep, as at boot.
inline void chipset_state_reset()
{
    pci_pci_problems = 0;
    isa_dma_bridge_buggy = 0;
    smbus_hidden_by_board = false;
    ich6_rcba_mapping = nullptr;
    via_vlink_dev_lo = -1;
    via_vlink_dev_hi = 18;
    pci_min_d3_delay = 0;
}

struct QuirkHooks : pci_topology {
    unsigned saved_d3 = pci_min_d3_delay;
    unsigned long saved_isa_io_base = isa_io_base;

    QuirkHooks()
    {
        chipset_state_reset();
        host::pci_fixup_test_reset();
        // The quirk records take the place of the (empty) host passes.
        for (const pci_quirk_pass_records& p : pci_quirk_records)
            host::pci_fixup_test_set_pass(p.pass, p.first, p.end);
        pci_final_fixups_enabled = true;
    }
    ~QuirkHooks() override
    {
        host::pci_fixup_test_reset();
        pci_final_fixups_enabled = false;
        chipset_state_reset();
        pci_min_d3_delay = saved_d3;
        host::ioremap_hook = nullptr;
        isa_io_base = saved_isa_io_base;
    }

    // A function whose device-specific registers (0x40 on) and class registers are writable.
    pci_model_fn& function(u8 bus, u8 devfn, u16 vendor, u16 device, u32 class_code, u8 revision = 0)
    {
        pci_model_fn& fn = model.add(bus, devfn, vendor, device, class_code);
        fn.set8(cfg::revision_id, revision);
        fn.set_wmask(cfg::class_prog, 2, 0xffff);
        for (int i = 0x40; i < 256; i++)
            fn.wmask[i] = 0xff;
        return fn;
    }
};

// The first bytes of a BAR as the device presents them, handed out by ioremap.
struct bar_memory {
    std::vector<u8> bytes;
    unsigned long phys;
    size_t mapped_size = 0;  // of the last mapping handed out
    explicit bar_memory(unsigned long at, size_t size) : bytes(size), phys(at) {}
};
inline bar_memory* mapped_bar;


// ioremap hands out `mem` for the physical range it stands for, and nothing else.
inline void map_bar_memory(bar_memory& mem)
{
    mapped_bar = &mem;
    host::ioremap_hook = [](unsigned long phys, size_t size) -> void* {
        if (phys < mapped_bar->phys || phys + size > mapped_bar->phys + mapped_bar->bytes.size())
            return nullptr;
        mapped_bar->mapped_size = size;
        return mapped_bar->bytes.data() + (phys - mapped_bar->phys);
    };
}

inline u32 raw(pci_model_fn& fn, const reg& r)
{
    return r.size == 1 ? fn.get8(r.where) : r.size == 2 ? fn.get16(r.where) : fn.get32(r.where);
}

inline void raw_set(pci_model_fn& fn, const reg& r)
{
    if (r.size == 1)
        fn.set8(r.where, u8(r.value));
    else if (r.size == 2)
        fn.set16(r.where, u16(r.value));
    else
        fn.set32(r.where, r.value);
}

inline void mem_bar(pci_dev* d, int bar, resource_size_t start, resource_size_t len)
{
    d->resource[bar].start = start;
    d->resource[bar].end = start + len - 1;
    d->resource[bar].flags = IORESOURCE_MEM;
}

}  // namespace varnu::test

/*
 * Keeps heap-allocated hoses on one global list and gives configuration access before real buses
 * exist. Each early access builds a temporary root bus from the hose, runs the ordinary bus
 * accessor on it and returns that accessor's result. The capability search is built on these
 * reads, and the test cleanup empties the list through the normal free path.
 */
#include "hose_fake.h"

#include <varnu/pci.h>
#include <varnu/pci_regs.h>

namespace varnu {

constinit list_head pci_hose_list = list_head_init(pci_hose_list);

pci_hose* pcibios_alloc_controller(of_node* node)
{
    auto* hose = new pci_hose();
    hose->dt_node = node;
    list_push_back(&hose->link, &pci_hose_list);
    return hose;
}

void pcibios_free_controller(pci_hose* hose)
{
    // The link is embedded in the hose, so it must leave the list before the memory goes.
    list_unlink(&hose->link);
    delete hose;
}

pci_hose* pci_bus_to_hose(const pci_bus* bus)
{
    // Only the root's host_data is used, so a bus behind bridges resolves to the hose of its
    // topmost ancestor.
    while (bus->parent)
        bus = bus->parent;
    return static_cast<pci_hose*>(bus->host_data);
}

void pci_hose_parse_ranges(pci_hose* hose, of_node* node, bool primary)
{
    // The node and primary arguments are ignored; calling an empty std::function would throw,
    // hence the test.
    if (test::ranges_parsed)
        test::ranges_parsed(hose);
}

namespace {

struct early_bus {
    // With no parent set, pci_bus_to_hose stops at this record and finds the hose.
    pci_bus bus{};
    early_bus(pci_hose* hose, int number)
    {
        // Numbers wrap at 8 bits: 256 becomes 0.
        bus.number = u8(number);
        bus.ops = hose->ops;
        bus.host_data = hose;
    }
};

}  // namespace

int pci_early_read8(pci_hose* hose, int bus, int devfn, int offset, u8* val)
{
    early_bus b(hose, bus);
    return pci_bus_read_config_byte(&b.bus, unsigned(devfn), offset, val);
}

int pci_early_read16(pci_hose* hose, int bus, int devfn, int offset, u16* val)
{
    early_bus b(hose, bus);
    return pci_bus_read_config_word(&b.bus, unsigned(devfn), offset, val);
}

int pci_early_read32(pci_hose* hose, int bus, int devfn, int offset, u32* val)
{
    early_bus b(hose, bus);
    return pci_bus_read_config_dword(&b.bus, unsigned(devfn), offset, val);
}

int pci_early_write8(pci_hose* hose, int bus, int devfn, int offset, u8 val)
{
    early_bus b(hose, bus);
    return pci_bus_write_config_byte(&b.bus, unsigned(devfn), offset, val);
}

int pci_early_write16(pci_hose* hose, int bus, int devfn, int offset, u16 val)
{
    early_bus b(hose, bus);
    return pci_bus_write_config_word(&b.bus, unsigned(devfn), offset, val);
}

int pci_early_write32(pci_hose* hose, int bus, int devfn, int offset, u32 val)
{
    early_bus b(hose, bus);
    return pci_bus_write_config_dword(&b.bus, unsigned(devfn), offset, val);
}

// The standard chain, at most 48 steps (a looping chain ends).
int pci_early_find_cap(pci_hose* hose, int bus, int devfn, int cap)
{
    u16 status = 0;
    if (pci_early_read16(hose, bus, devfn, pcicfg::status, &status) || !(status & pcicfg::status_cap_list))
        return 0;
    u8 pos = 0;
    pci_early_read8(hose, bus, devfn, pcicfg::capability_list, &pos);
    for (int ttl = 48; ttl-- && pos >= 0x40;) {
        // The low two bits are not part of the offset: 0x43 becomes 0x40.
        pos &= ~3;
        u16 ent = 0;
        pci_early_read16(hose, bus, devfn, pos, &ent);
        if ((ent & 0xff) == cap)
            return pos;
        // The low byte is the ID and the high byte the next offset: 0x6001 is ID 0x01, next 0x60.
        // A next offset below 0x40 ends the walk.
        pos = u8(ent >> 8);
    }
    return 0;
}

}  // namespace varnu

namespace varnu::test {

std::function<void(pci_hose* hose)> ranges_parsed;

void hoses_free_all()
{
    // The head's next is read afresh each pass because the free unlinks that entry.
    while (!list_empty(&pci_hose_list))
        pcibios_free_controller(container_of(pci_hose_list.next, &pci_hose::link));
    ranges_parsed = nullptr;
}

}  // namespace varnu::test

// Addresses of device-tree nodes: "reg" entries translated through the buses' "ranges" (or
// "dma-ranges") into CPU physical addresses, the resources and mappings made from them, and
// the "ranges" of PCI host bridges.
#pragma once

#include <varnu/byteorder.h>
#include <varnu/ioport.h>
#include <varnu/of.h>

namespace varnu {

// One kind of bus, chosen by the parent node of an address.
struct of_bus {
    const char* name;
    const char* addresses;  // the property that holds a child's addresses
    int (*match)(of_node* parent);  // null: matches any bus
    void (*count_cells)(of_node* child, int* addrc, int* sizec);
    u64 (*map)(u32* addr, const u32* range, int na, int ns, int pna);
    int (*translate)(u32* addr, u64 offset, int na);
    unsigned (*get_flags)(const u32* addr);
};

struct of_pci_range_parser {
    of_node* node;
    const u32* range;
    const u32* end;
    int np;
    int pna;
};

struct of_pci_range {
    u32 pci_space;
    u64 pci_addr;
    u64 cpu_addr;
    u64 size;
    u32 flags;
};

const u32* of_get_address(of_node* dev, int index, u64* size, unsigned* flags);
const u32* of_get_pci_address(of_node* dev, int bar_no, u64* size, unsigned* flags);
// How many cells an address of the node has as its parent bus reads it (3 under a PCI bus,
// 2 under ISA, else of_n_addr_cells); 0 for the root. Callers that hand of_translate_address
// a property of their own check its length against this.
int of_bus_addr_cells(of_node* dev);
// The node's "reg" when it holds at least one whole address as the parent bus reads it (the
// count in *na), so that of_translate_address stays inside it; else nullptr.
const u32* of_bus_reg(of_node* dev, int* na);
u64 of_translate_address(of_node* dev, const u32* in_addr);
u64 of_translate_dma_address(of_node* dev, const u32* in_addr);
int of_address_to_resource(of_node* dev, int index, resource* r);
int of_pci_address_to_resource(of_node* dev, int bar, resource* r);
void* of_iomap(of_node* np, int index);
// The mapping, or ERR_PTR(-EINVAL / -EBUSY / -ENOMEM).
void* of_io_request_and_map(of_node* np, int index, const char* name);
int of_pci_range_parser_init(of_pci_range_parser* parser, of_node* node);
int of_pci_dma_range_parser_init(of_pci_range_parser* parser, of_node* node);
of_pci_range* of_pci_range_parser_one(of_pci_range_parser* parser, of_pci_range* range);
int of_pci_range_to_resource(of_pci_range* range, of_node* np, resource* res);
int of_dma_get_range(of_node* np, u64* dma_addr, u64* paddr, u64* size);
bool of_dma_is_coherent(of_node* np);

// The DMA parent: the "dma-mem" interconnect when the node names one, else the parent.
of_node* __of_get_dma_parent(const of_node* np);

}  // namespace varnu

// Remapping physical ranges as memory: the linear map for RAM asked for write-back, the
// ioremap family for everything else.
#include <asm/mmu.h>
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/io.h>
#include <varnu/ioport.h>
#include <varnu/memremap.h>
#include <varnu/mm_types.h>
#include <varnu/vmalloc.h>

namespace varnu {

bool memremap_warned_mixed;
bool memremap_warned_ram;

namespace {

// Looks up the page's kernel address and adds back the offset within the page: with 4 KiB pages,
// 0x12345 is page 0x12 plus 0x345. The caller checks the page number against max_mapnr first.
void* linear_address(phys_addr_t offset)
{
    return static_cast<char*>(page_address(pfn_to_page(offset >> PAGE_SHIFT))) + (offset & (PAGE_SIZE - 1));
}

void memremap_release(device* dev, void* res) { memunmap(*static_cast<void**>(res)); }

// Compares exact pointers, so an address further inside a mapping does not match.
int memremap_match(device* dev, void* res, void* match_data) { return *static_cast<void**>(res) == match_data; }

}  // namespace

// Tries write-back, write-through and write-combine in that order, whichever of them are
// requested, and returns the first mapping that succeeds. No flags, or a range that is partly RAM,
// gives nullptr.
void* memremap(phys_addr_t offset, size_t size, unsigned long flags)
{
    int kind = region_intersects(offset, size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
    if (!flags)
        return nullptr;
    if (kind == REGION_MIXED) {
        if (!memremap_warned_mixed) {
            memremap_warned_mixed = true;
            WARN(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset, (unsigned long)size);
        }
        return nullptr;
    }
    bool ram = kind == REGION_INTERSECTS;
    void* addr = nullptr;
    if (flags & REMAP_WRITE_BACK) {
        if (ram && (offset >> PAGE_SHIFT) < max_mapnr)
            addr = linear_address(offset);
        if (!addr)
            addr = ioremap_prot(offset, size, PAGE_KERNEL);
    }
    // RAM gets no write-through or write-combine mapping, which would conflict with the cached
    // linear map of the same memory. A plain write-back request that failed ends here without a
    // warning.
    if (!addr && ram) {
        if (flags != REMAP_WRITE_BACK && !memremap_warned_ram) {
            memremap_warned_ram = true;
            WARN(1, "memremap attempted on ram %pa size: %#lx\n", &offset, (unsigned long)size);
        }
        return nullptr;
    }
    if (!addr && (flags & REMAP_WRITE_THROUGH))
        addr = ioremap_wt(offset, size);
    if (!addr && (flags & REMAP_WRITE_COMBINE))
        addr = ioremap_wc(offset, size);
    return addr;
}
EXPORT_SYMBOL(memremap);

void memunmap(void* addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    // Linear-map addresses fall outside this window and need no undoing.
    if (a >= VMALLOC_WINDOW_START && a < ioremap_bot)
        iounmap(addr);
}
EXPORT_SYMBOL(memunmap);

void* devm_memremap(device* dev, phys_addr_t offset, size_t size, unsigned long flags)
{
    // Allocating the record before mapping leaves no step that can fail once the range is mapped.
    // Errors are returned as ERR_PTR values, unlike memremap's nullptr.
    auto* res = static_cast<void**>(devres_alloc(memremap_release, sizeof(void*), GFP_KERNEL));
    if (!res)
        return ERR_PTR(-ENOMEM);
    void* addr = memremap(offset, size, flags);
    if (!addr) {
        devres_free(res);
        return ERR_PTR(-ENXIO);
    }
    *res = addr;
    devres_add(dev, res);
    return addr;
}
EXPORT_SYMBOL(devm_memremap);

void devm_memunmap(device* dev, void* addr)
{
    // devres_release runs memremap_release on the matching record, which does the unmapping; the
    // warning means no record held addr.
    WARN_ON(devres_release(dev, memremap_release, memremap_match, addr));
}
EXPORT_SYMBOL(devm_memunmap);

}  // namespace varnu

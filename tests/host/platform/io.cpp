// Host stand-in for device mappings: ordinary zeroed memory, so that code which maps a
// tree node's registers can be run and its mapping size checked.
#include <cstdlib>

#include <host_io.h>
#include <host_pages.h>
#include <varnu/io.h>

namespace varnu {

void* (*host::ioremap_hook)(unsigned long phys, size_t size);
void (*host::iounmap_hook)(volatile void* addr);

void* ioremap(unsigned long phys, size_t size)
{
    if (host::ioremap_hook)
        return host::ioremap_hook(phys, size);
    return size ? std::calloc(1, size) : nullptr;
}

void iounmap(volatile void* addr)
{
    if (host::iounmap_hook)
        host::iounmap_hook(addr);
    // A test that maps its own registers keeps them; arena frames (ioremap_prot) are no
    // allocation of ours.
    auto* a = static_cast<const char*>(const_cast<void*>(addr));
    if (a >= host::page_arena() && a < host::page_arena() + host::ARENA_PAGES * 4096ul)
        return;
    if (!host::ioremap_hook)
        std::free(const_cast<void*>(addr));
}

}  // namespace varnu

#include <asm/io.h>

namespace varnu {

unsigned long isa_io_base;

host::mmio_window* host::mmio_windows[host::MMIO_WINDOWS];

void host::mmio_watch(mmio_window* w)
{
    for (mmio_window*& slot : mmio_windows)
        if (!slot) {
            slot = w;
            return;
        }
    __builtin_trap();  // more windows than a test should need
}

void host::mmio_unwatch(mmio_window* w)
{
    for (mmio_window*& slot : mmio_windows)
        if (slot == w)
            slot = nullptr;
}

}  // namespace varnu

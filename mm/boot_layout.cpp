// What memory start-up reads of the linked image and of boot memory: the section sizes for
// the memory report (from the linker script's bounds) and the boot allocations of the memory
// map. The host test platform provides both from its own memory (pages.cpp, sections.cpp).
#include <asm/sections.h>
#include <varnu/memblock.h>

#include "internal.h"

extern "C" char _stext[], _etext[], _sdata[], _edata[], __start_rodata[], __end_rodata[];
extern "C" char __init_begin[], __init_end[], __bss_start[], __bss_stop[];

namespace varnu {

kernel_sections kernel_sections_measure()
{
    auto a = [](const char* s) { return reinterpret_cast<unsigned long>(s); };
    kernel_sections k = {a(_etext) - a(_stext), a(_edata) - a(_sdata), a(__end_rodata) - a(__start_rodata),
                         a(__init_end) - a(__init_begin), a(__bss_stop) - a(__bss_start)};
    // The small data lie among the text (varnu.lds) and are data.
    unsigned long small_start, small_end;
    image_small_data(&small_start, &small_end);
    k.code -= small_end - small_start;
    k.data += small_end - small_start;
    auto inside = [&](unsigned long b, unsigned long e, unsigned long sb, unsigned long se) {
        return b >= sb && e <= se;
    };
    unsigned long ib = a(__init_begin), ie = a(__init_end);
    if (inside(ib, ie, a(_stext), a(_etext)))
        k.code -= k.init;
    else if (inside(ib, ie, a(_sdata), a(_edata)))
        k.data -= k.init;
    else if (inside(ib, ie, a(__start_rodata), a(__end_rodata)))
        k.rodata -= k.init;
    return k;
}

__init_text void* mm_boot_alloc(unsigned long size, unsigned long align, int nid)
{
    // One node: any boot memory will do.
    return memblock_alloc_try_nid(phys_addr_t(size), phys_addr_t(align), 0, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE);
}

}  // namespace varnu

// The host test binary's read-only data stands in for the image's: the same range the
// allocator stand-in's kstrdup_const uses, so that a string it kept is one this reports.
// The memory report's section sizes are zero: there is no linked image to measure.
#include <stdint.h>

#include <varnu/sections.h>

#include "../../../mm/internal.h"

extern "C" char __executable_start[];
extern "C" char etext[];
extern "C" char edata[];

namespace varnu {

bool is_kernel_rodata(unsigned long addr)
{
    auto a = reinterpret_cast<const char*>(uintptr_t(addr));
    return a >= etext && a < edata && a >= __executable_start;
}

kernel_sections kernel_sections_measure()
{
    return {};
}

}  // namespace varnu

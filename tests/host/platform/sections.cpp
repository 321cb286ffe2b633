// The host test binary's read-only data stands in for the image's: the same range the
// allocator stand-in's kstrdup_const uses, so that a string it kept is one this reports.
// The memory report's section sizes are zero: there is no linked image to measure.
#include <stdint.h>

#include <varnu/moduleparam.h>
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

// The built-in parameter table is the linker's in the image; the host binary has none (tests
// build their own tables), so its bounds are one empty range.
extern "C" const varnu::kernel_param __start___param[1] = {};
extern "C" const varnu::kernel_param __stop___param[1] __attribute__((alias("__start___param")));

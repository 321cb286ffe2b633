// The host test binary's read-only data stands in for the kernel's: literals lie between the
// end of the text and the start of writable data.
#include <varnu/sections.h>

extern "C" char __executable_start[];
extern "C" char etext[];
extern "C" char edata[];

namespace varnu {

bool is_kernel_rodata(unsigned long addr)
{
    auto a = reinterpret_cast<const char*>(addr);
    return a >= etext && a < edata && a >= __executable_start;
}

}  // namespace varnu

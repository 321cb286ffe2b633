// The image's section bounds, from the linker script.
#include <varnu/sections.h>

extern "C" char __start_rodata[];
extern "C" char __end_rodata[];

namespace varnu {

bool is_kernel_rodata(unsigned long addr)
{
    return addr >= reinterpret_cast<unsigned long>(__start_rodata) &&
           addr < reinterpret_cast<unsigned long>(__end_rodata);
}

}  // namespace varnu

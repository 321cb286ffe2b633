// The program compiler's settings: off at start, and a limit on compiled-image memory of a
// quarter of the vmalloc window (page-rounded, at most 0x7fffffff), which the window bounds.
#include <varnu/bpf.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/vmalloc.h>

namespace varnu {

bpf_jit_settings_t bpf_jit_settings;

int bpf_jit_limit_init()
{
    unsigned long window = VMALLOC_WINDOW_END - VMALLOC_WINDOW_START;
    unsigned long quarter = (window / 4 + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    bpf_jit_settings.limit_max = long(window > 0x7fffffffUL ? 0x7fffffffUL : window);
    bpf_jit_settings.limit = long(quarter > 0x7fffffffUL ? 0x7fffffffUL : quarter);
    return 0;
}
pure_initcall(bpf_jit_limit_init);

}  // namespace varnu

// The vDSO: a two-page shared object every process gets mapped beside one read-only page of
// kernel-maintained time data. The program loader maps it, signal delivery returns through
// its trampolines, timekeeping keeps its data page current.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct binprm;
struct vm_area_struct;
struct timekeeper_state;

// Where the loader asks for the mapping, and the alignment of its start.
constexpr unsigned long VDSO_MAP_HINT = 0x100000;
constexpr unsigned long VDSO_ALIGN = 0x10000;
// The data page follows the image pages: base + 0x2000.
constexpr unsigned long VDSO_DATA_OFFSET = 0x2000;
// The number of system-call slots the data page's bitmap describes.
constexpr unsigned VDSO_SYSCALL_COUNT = 436;

// Set once the image was prepared at boot; never cleared.
extern bool vdso_enabled_flag;
// Image pages (2), or 0 after a failed set-up.
extern unsigned vdso_text_pages;
// Offsets of the two signal-return trampolines in the image (0: not found).
extern unsigned long vdso_sigreturn_offset;
extern unsigned long vdso_rt_sigreturn_offset;

// Arch initcall: prepares the embedded image and the data page; always 0.
int vdso_image_init();

// Exec: maps the image and the data page into the new address space and records the base in
// mm->vdso_base (0 when none is mapped). 0 or a negative error number (-EINTR when killed).
[[nodiscard]] int vdso_map_into_process(binprm* bprm, int uses_interp);

// "[vdso]" for the region that starts at its address space's vDSO base, else none.
const char* vdso_vma_name(const vm_area_struct* vma);

// Timekeeping, after every update of the clocks: publishes them to the data page.
void vdso_update_time_data(const timekeeper_state* tk);
// settimeofday, after it changed the kernel's time zone.
void vdso_update_timezone();

}  // namespace varnu

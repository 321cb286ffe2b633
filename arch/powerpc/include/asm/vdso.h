// The vDSO: a two-page shared object every process gets mapped beside one read-only page of
// kernel-maintained time data. The program loader maps it, signal delivery returns through
// its trampolines, timekeeping keeps its data page current.
#pragma once

#include <stddef.h>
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

// The data page as the vDSO code reads it (big-endian, like the processor).
struct vdso_data_page {
    u64 tb_stamp;            // time base at the last update
    u64 tb_ticks_per_sec;
    u64 tb_to_xs;            // 0.64 fixed point: 2^-20 s units per tick
    u64 stamp_xsec;          // the stamp's wall-clock time in 2^-20 s units
    u32 update_count;        // odd while an update is in progress
    u32 tz_minuteswest;
    u32 tz_dsttime;
    s32 wtom_sec;            // wall-to-monotonic offset
    s32 wtom_nsec;
    u32 stamp_sec;
    u32 stamp_nsec;
    u32 stamp_sec_fraction;  // 2^-32 s units
    u32 hrtimer_res;
    u32 syscall_map[14];
    u32 dcache_block_size;
    u32 icache_block_size;
    u32 dcache_log_block_size;
    u32 icache_log_block_size;
};

static_assert(offsetof(vdso_data_page, update_count) == 0x20);
static_assert(offsetof(vdso_data_page, stamp_sec) == 0x34);
static_assert(offsetof(vdso_data_page, hrtimer_res) == 0x40);
static_assert(offsetof(vdso_data_page, syscall_map) == 0x44);
static_assert(offsetof(vdso_data_page, dcache_block_size) == 0x7c);
static_assert(offsetof(vdso_data_page, icache_log_block_size) + 4 == 0x8c);
// The embedded image (whole pages) and the data page right behind it (vdso32_wrapper.S).
extern "C" char vdso32_image_start[], vdso32_image_end[];
extern "C" vdso_data_page vdso32_data_page;

// Set once the image was prepared at boot; never cleared.
extern bool vdso_enabled_flag;
// Image pages (2), or 0 after a failed set-up.
extern unsigned vdso_text_pages;
// Offsets of the two signal-return trampolines in the image (0: not found).
extern unsigned long vdso_sigreturn_offset;
extern unsigned long vdso_rt_sigreturn_offset;

// The value (offset in the image) of an exported vDSO symbol, or -1.
long vdso_find_symbol(const char* name);

// Arch initcall: prepares the embedded image and the data page; always 0.
int vdso_image_init();

// Exec: maps the image and the data page into the new address space and records the base in
// mm->vdso_base_addr (0 when none is mapped). 0 or a negative error number (-EINTR when killed).
[[nodiscard]] int vdso_map_into_process(binprm* bprm, int uses_interp);

// "[vdso]" for the region that starts at its address space's vDSO base, else none.
const char* vdso_vma_name(const vm_area_struct* vma);

// Timekeeping, after every update of the clocks: publishes them to the data page.
void vdso_update_time_data(const timekeeper_state* tk);
// settimeofday, after it changed the kernel's time zone.
void vdso_update_timezone();

}  // namespace varnu

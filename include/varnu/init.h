// Start-up registration: initcalls by level, and the start-up section markers.
//
// An initcall is a function () -> int that the first process runs once, in its level's order.
// Each registration places a pointer to the function into the level's own section; the image's
// linker script (arch/powerpc/kernel/init_tables.lds) lays the sections out back to back, in
// level order, and marks the start of every level. The host build has no such script: there
// the macros only check that the function has the right type, and tests call functions
// directly.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

using initcall_t = int (*)();

}  // namespace varnu

#define __define_initcall(fn, id)                                                       \
    static ::varnu::initcall_t const __initcall_##fn##id __used __initcall_section(id) = fn

// The four early initcalls run before the levels.
#define early_initcall(fn) __define_initcall(fn, _early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
// The last of the "fs" level: unpacking the initramfs, once every file system is there.
#define rootfs_initcall(fn) __define_initcall(fn, 5s)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
// Console initcalls are run by the console set-up, not by the levels.
#define console_initcall(fn) __define_initcall(fn, _con)
// The test image's in-kernel suites: run by the first process after the last level.
#define ktest_initcall(fn) __define_initcall(fn, _ktest)

// Bounds the linker script defines (C linkage: they are linker symbols). The level table
// holds the start of each of the 8 levels and the end of the last.
extern "C" {
extern ::varnu::initcall_t const __initcall_start[];  // the early initcalls
extern ::varnu::initcall_t const __initcall0_start[];
extern ::varnu::initcall_t const __initcall1_start[];
extern ::varnu::initcall_t const __initcall2_start[];
extern ::varnu::initcall_t const __initcall3_start[];
extern ::varnu::initcall_t const __initcall4_start[];
extern ::varnu::initcall_t const __initcall5_start[];
extern ::varnu::initcall_t const __initcall6_start[];
extern ::varnu::initcall_t const __initcall7_start[];
extern ::varnu::initcall_t const __initcall_end[];
extern ::varnu::initcall_t const __con_initcall_start[];
extern ::varnu::initcall_t const __con_initcall_end[];
extern ::varnu::initcall_t const __ktest_initcall_start[];
extern ::varnu::initcall_t const __ktest_initcall_end[];
}

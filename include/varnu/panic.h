// Panic, taint and the oops bookkeeping.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct exception_regs;

// Taint flags, by bit.
constexpr unsigned TAINT_PROPRIETARY_MODULE = 0;
constexpr unsigned TAINT_FORCED_MODULE = 1;
constexpr unsigned TAINT_CPU_OUT_OF_SPEC = 2;
constexpr unsigned TAINT_FORCED_RMMOD = 3;
constexpr unsigned TAINT_MACHINE_CHECK = 4;
constexpr unsigned TAINT_BAD_PAGE = 5;
constexpr unsigned TAINT_USER = 6;
constexpr unsigned TAINT_DIE = 7;
constexpr unsigned TAINT_OVERRIDDEN_ACPI_TABLE = 8;
// TAINT_WARN (9) is in bug.h, beside the bug-table flags that carry it.
constexpr unsigned TAINT_CRAP = 10;
constexpr unsigned TAINT_FIRMWARE_WORKAROUND = 11;
constexpr unsigned TAINT_OOT_MODULE = 12;
constexpr unsigned TAINT_UNSIGNED_MODULE = 13;
constexpr unsigned TAINT_SOFTLOCKUP = 14;
constexpr unsigned TAINT_LIVEPATCH = 15;
constexpr unsigned TAINT_AUX = 16;
constexpr unsigned TAINT_RANDSTRUCT = 17;
constexpr unsigned TAINT_FLAGS_COUNT = 18;

// add_taint's effect on lock debugging.
constexpr int LOCKDEP_STILL_OK = 0;
constexpr int LOCKDEP_NOW_UNRELIABLE = 1;

struct taint_flag {
    char c_true;   // shown when set
    char c_false;  // shown when clear
    bool module;   // also recorded per module
};
extern const taint_flag taint_flags[TAINT_FLAGS_COUNT];

extern u32 taint_mask;
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern int pause_on_oops;
extern u32 panic_print;
extern bool crash_dump_post_notifiers;
extern int oops_in_progress;
extern int panic_owner_cpu;
extern long (*panic_blink)(int state);

__noreturn void panic(const char* fmt, ...) __printf(1, 2);
void nmi_panic(exception_regs* regs, const char* msg);

void add_taint(unsigned flag, int lockdep_ok);
int test_taint(unsigned flag);
u32 taint_mask_get();
const char* taint_flags_string();

void oops_begin_hook();
void oops_end_hook();
void oops_end_marker();
int oops_serial_init();
// Boot option "oops" (early): 0 or -EINVAL.
int oops_option(char* text);

// The panic notifier chain (atomic, see notifier.h): panic calls it with the event 0 and the
// message, after the report and before the consoles are flushed.
struct notifier_head_atomic;
extern notifier_head_atomic panic_notifier_list;

}  // namespace varnu

extern "C" __noreturn void __stack_chk_fail();

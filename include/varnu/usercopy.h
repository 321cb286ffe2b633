// The hardened user-copy check (mm/usercopy.cpp): the kernel side of every copy to or from user
// memory must be a plausible object. A range that wraps, starts in the first 17 bytes, straddles
// the task's kernel stack, leaves the user-copy window of a slab object or touches kernel text
// is refused with a report and a fatal bug: a bad length then stops the system instead of
// exposing or overwriting kernel memory.
//
// And the safe memory probes (mm/maccess.cpp): copies whose faults come back as -EFAULT.
#pragma once

#include <varnu/compiler.h>
#include <varnu/jump_label.h>
#include <varnu/types.h>

namespace varnu {

struct page;

// While positive, every copy passes unchecked ("hardened_usercopy=off" from the late
// initcalls on).
extern static_key usercopy_checks_bypass;
// "hardened_usercopy=": whether the checks stay on after start-up.
extern bool usercopy_checks_enabled;
// "slab_common.usercopy_fallback": a slab copy outside the window but inside the object only
// warns (once per boot).
extern bool usercopy_fallback;

// What the check decided about one copy. A refusal or a fallback warning names the kind of
// memory, an optional detail (the cache's name) and the offset and size the report shows.
struct usercopy_verdict {
    bool refused;
    bool warn;            // accepted by the fallback: the whitelist warning is due
    const char* name;     // null: no reason given
    const char* detail;   // null: none
    unsigned long offset;
    unsigned long size;
};

// The kernel ranges the check consults: the task's kernel stack (THREAD_SIZE bytes from
// stack_base) and the kernel text [text_start, rodata_start).
struct usercopy_bounds {
    unsigned long stack_base;
    unsigned long text_start;
    unsigned long rodata_start;
    // Variables that the image places among its text (none where both are 0): a range wholly
    // inside them is not text.
    unsigned long small_data_start;
    unsigned long small_data_end;
};

// The current task's stack and the image's text.
usercopy_bounds usercopy_current_bounds();

// The decision alone, against the given bounds (slab objects are looked up in the page map).
usercopy_verdict usercopy_decide(const void* ptr, unsigned long n, bool to_user, const usercopy_bounds& b);

// Set by the first whitelist warning; it stays set for the rest of the boot.
extern bool usercopy_warned;

// The report line both reports share ("Kernel memory ... (offset O, size S)!"), formatted into
// buf; returns what snprintf returns.
int usercopy_format(char* buf, size_t len, const char* name, const char* detail, bool to_user,
                    unsigned long offset, unsigned long size);

// The report of a refused copy: the emergency line, then a fatal bug report.
[[noreturn]] void usercopy_fail(const char* name, const char* detail, bool to_user, unsigned long offset,
                                unsigned long size);
// The once-per-boot warning of a copy the fallback let through.
void usercopy_whitelist_warn(const char* name, const char* detail, bool to_user, unsigned long offset,
                             unsigned long size);

// The check itself: returns when the copy of n bytes at ptr is acceptable and never returns
// otherwise. to_user: the kernel range is the source of a copy to user memory.
void __check_object_size(const void* ptr, unsigned long n, bool to_user);
// The same check for a range of a page or compound page that the caller holds (the page-copy
// steps, which have made sure the range lies inside it): the page need not be found again.
void __check_page_copy(page* pg, const void* ptr, unsigned long n, bool to_user);
// The copy front ends' form: a copy whose size the compiler knows is a whole field or record
// of a type the compiler has checked, so only the others (a length computed at run time, the
// way a bad length reaches a copy) are checked.
__always_inline void check_object_size(const void* ptr, unsigned long n, bool to_user)
{
    if (!__builtin_constant_p(n))
        __check_object_size(ptr, n, to_user);
}

// "hardened_usercopy=" (main parse) and the late initcall that applies it.
int hardened_usercopy_option(char* text);
int usercopy_late_init();

// ---- the probes ----
// 0, or -EFAULT when any byte could not be read or written; the user forms also refuse a user
// range that fails the range check, without copying anything.
[[nodiscard]] long probe_kernel_read(void* dst, const void* src, size_t size);
[[nodiscard]] long probe_kernel_write(void* dst, const void* src, size_t size);
[[nodiscard]] long probe_user_read(void* dst, const void __user* src, size_t size);
[[nodiscard]] long probe_user_write(void __user* dst, const void* src, size_t size);

}  // namespace varnu

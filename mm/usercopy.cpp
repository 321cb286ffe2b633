// The hardened user-copy check: the kernel side of a user copy must be a plausible object.
//
// The rules run in a fixed order and the first that decides ends the check: a range that
// wraps or starts in the first 17 bytes is refused; one wholly inside the task's kernel stack
// is accepted at once, one that straddles it is refused; a range in a slab page must stay in
// its object's user-copy window; a range touching kernel text is refused. Everything else
// (page-cache pages, static data, vmalloc memory) passes.
//
// The decision (usercopy_decide) is kept apart from the report (usercopy_fail), so that it can
// be asked about a copy without ending the system; __check_object_size joins them.
#include <varnu/usercopy.h>

#include <asm/current.h>
#include <asm/sections.h>
#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/mm_types.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "slab.h"

namespace varnu {

DEFINE_STATIC_KEY_FALSE(usercopy_checks_bypass);
bool usercopy_checks_enabled = true;
bool usercopy_fallback;

// Read-only after boot: a run-time switch would let any owner of the file widen every window.
component_param(slab_common, usercopy_fallback, usercopy_fallback, bool, 0400);

bool usercopy_warned;

// Room for the longest report: two fixed words, a cache name and two numbers.
constexpr size_t USERCOPY_LINE_MAX = 192;

namespace {

constexpr usercopy_verdict accept() { return usercopy_verdict{false, false, nullptr, nullptr, 0, 0}; }
constexpr usercopy_verdict refuse(const char* name, const char* detail, unsigned long offset, unsigned long size)
{
    return usercopy_verdict{true, false, name, detail, offset, size};
}

// The object size a caller may use: an RCU-typed or user-tracking cache keeps its own data
// after inuse.
unsigned long slab_usable_size(const kmem_cache* s)
{
    return (s->flags & (KMEM_DESTROY_BY_RCU | KMEM_STORE_USER)) ? s->inuse : s->size;
}

// The object window's rule: n bytes from offset in an object of s lie in its user-copy window.
// Each comparison is arranged so that no sum can wrap.
inline bool in_usercopy_window(const kmem_cache* s, unsigned long offset, unsigned long n)
{
    return offset >= s->user_offset && offset - s->user_offset <= s->usersize &&
           n <= s->user_offset + s->usersize - offset;
}

usercopy_verdict check_slab_object(unsigned long ptr, unsigned long n, page* head)
{
    unsigned long base = reinterpret_cast<unsigned long>(page_address(head));
    kmem_cache* s = slab_owner(head);
    if (ptr < base)
        return refuse("SLUB object not in SLUB page?!", nullptr, 0, n);
    unsigned long offset = (ptr - base) % s->size;
    if (in_usercopy_window(s, offset, n))
        return accept();
    unsigned long usable = slab_usable_size(s);
    if (usercopy_fallback && offset <= usable && n <= usable - offset) {
        usercopy_verdict v = accept();
        v.warn = true;
        v.name = "SLUB object";
        v.detail = s->name;
        v.offset = offset;
        v.size = n;
        return v;
    }
    return refuse("SLUB object", s->name, offset, n);
}

// A boolean key switched on by the late initcall only, and never off again.
void enable_bypass_key(static_key* key)
{
    if (!static_key_initialized)
        WARN(1, "%s(): static key '%pS' used before call to jump_label_init()", "static_key_enable", key);
    int count = static_key_count(key);
    if (count == 0)
        atomic_set(&key->enabled, 1);
    else
        WARN_ON_ONCE(count != 1);
}

}  // namespace

usercopy_bounds usercopy_current_bounds()
{
    usercopy_bounds b;
    b.stack_base = reinterpret_cast<unsigned long>(current->stack);
    image_text_and_rodata(&b.text_start, &b.rodata_start);
    image_small_data(&b.small_data_start, &b.small_data_end);
    return b;
}

usercopy_verdict usercopy_decide(const void* p, unsigned long n, bool to_user, const usercopy_bounds& b)
{
    unsigned long ptr = reinterpret_cast<unsigned long>(p);
    if (static_key_enabled(&usercopy_checks_bypass) || n == 0)
        return accept();
    if (ptr + n - 1 < ptr)
        return refuse("wrapped address", nullptr, 0, ptr + n);
    if (ptr <= ZERO_SIZE_MARKER)
        return refuse("null address", nullptr, ptr, n);

    // From here on the range does not wrap; its last byte stands for its end, so that a range
    // ending exactly at the top of the address space (ptr + n == 0) compares right.
    unsigned long last = ptr + n - 1;

    // The stack: wholly inside is all that needs knowing.
    unsigned long stack_last = b.stack_base + THREAD_SIZE - 1;
    bool below = last < b.stack_base;
    bool above = ptr > stack_last;
    if (!below && !above) {
        if (ptr >= b.stack_base && last <= stack_last)
            return accept();
        return refuse("process stack", nullptr, 0, n);
    }

    if (kernel_linear_address(p)) {
        page* head = compound_head(virt_to_page(p));
        if (PageSlab(head))
            return check_slab_object(ptr, n, head);
    }

    if (ptr < b.rodata_start && last >= b.text_start && !(ptr >= b.small_data_start && last < b.small_data_end))
        return refuse("kernel text", nullptr, ptr - b.text_start, n);
    return accept();
}

int usercopy_format(char* buf, size_t len, const char* name, const char* detail, bool to_user,
                    unsigned long offset, unsigned long size)
{
    return snprintf(buf, len, "Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!",
                    to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
                    detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, size);
}

void usercopy_fail(const char* name, const char* detail, bool to_user, unsigned long offset, unsigned long size)
{
    char line[USERCOPY_LINE_MAX];
    usercopy_format(line, sizeof(line), name, detail, to_user, offset, size);
    pr_emerg("usercopy: %s\n", line);
    BUG();
}

void usercopy_whitelist_warn(const char* name, const char* detail, bool to_user, unsigned long offset,
                             unsigned long size)
{
    if (usercopy_warned)
        return;
    usercopy_warned = true;
    char line[USERCOPY_LINE_MAX];
    usercopy_format(line, sizeof(line), name, detail, to_user, offset, size);
    WARN(1, "Bad or missing usercopy whitelist? %s\n", line);
}

namespace {

// The report of a verdict: a refusal never returns, a fallback acceptance warns once.
void act_on(const usercopy_verdict& v, bool to_user)
{
    if (v.refused)
        usercopy_fail(v.name, v.detail, to_user, v.offset, v.size);
    if (v.warn)
        usercopy_whitelist_warn(v.name, v.detail, to_user, v.offset, v.size);
}

// The rules in full: for the copies the quick answers below leave (a wrap, a null address, a
// range meeting the stack or the text).
__noinline void check_object_by_rules(const void* ptr, unsigned long n, bool to_user)
{
    act_on(usercopy_decide(ptr, n, to_user, usercopy_current_bounds()), to_user);
}

// A range in a slab page, once the rules before the slab rule have passed: the slab rule
// decides it, as in usercopy_decide.
__noinline void check_slab_copy(unsigned long ptr, unsigned long n, page* head, bool to_user)
{
    act_on(check_slab_object(ptr, n, head), to_user);
}

// The rules after the stack's for a range [p, last] that neither wraps, starts in the first
// bytes nor meets the stack: the object window of a slab page (`pg`, the range's page in the
// linear map, or null outside it), else anything clear of the image's text. True when decided
// here (a slab object's refusal reports itself); false sends the range through the rules in
// full. With slab_window::in_line a range inside its object's window (every checked copy of a
// socket buffer's bytes) is accepted without the verdict's record and report; the page copies,
// which seldom meet a slab page, leave that to check_slab_copy.
enum class slab_window { in_line, by_call };

__always_inline bool checked_clear_of_stack(unsigned long p, unsigned long last, page* pg, bool to_user,
                                            slab_window window)
{
    if (pg) {
        page* head = compound_head(pg);
        if (PageSlab(head)) {
            if (window == slab_window::in_line) {
                unsigned long base = reinterpret_cast<unsigned long>(page_address(head));
                const kmem_cache* s = slab_owner(head);
                if (p >= base && in_usercopy_window(s, (p - base) % s->size, last - p + 1))
                    return true;
            }
            check_slab_copy(p, last - p + 1, head, to_user);
            return true;
        }
    }
    // A range among the text may still be the small data's: the rules in full say.
    unsigned long text_start, rodata_start;
    image_text_and_rodata(&text_start, &rodata_start);
    return p >= rodata_start || last < text_start;
}

}  // namespace

void __check_object_size(const void* ptr, unsigned long n, bool to_user)
{
    // The bypass and the empty copy are decided before the bounds are even looked up.
    if (static_key_enabled(&usercopy_checks_bypass) || n == 0)
        return;
    // Most checked copies are of a buffer on the task's own stack. Wholly inside it, the rules
    // accept at the stack rule, and the ones before it (wrap, null) cannot refuse such a
    // range: nothing else need be looked up.
    unsigned long p = reinterpret_cast<unsigned long>(ptr);
    unsigned long base = reinterpret_cast<unsigned long>(current->stack);
    if (p > ZERO_SIZE_MARKER && p >= base && n <= THREAD_SIZE && p - base <= THREAD_SIZE - n)
        return;
    // The rules of usercopy_decide in its order, without its verdict for the ranges they
    // accept: no wrap, not null, clear of the stack; then a slab page's object window, or for
    // any other range the text. Whatever one of the first three refuses goes through the rules
    // with their report.
    unsigned long last = p + n - 1;
    if (p > ZERO_SIZE_MARKER && last >= p && (last < base || p > base + THREAD_SIZE - 1) &&
        checked_clear_of_stack(p, last, kernel_linear_address(ptr) ? virt_to_page(ptr) : nullptr, to_user,
                               slab_window::in_line))
        return;
    check_object_by_rules(ptr, n, to_user);
}

void __check_page_copy(page* pg, const void* ptr, unsigned long n, bool to_user)
{
    if (static_key_enabled(&usercopy_checks_bypass) || n == 0)
        return;
    // A range inside a page of the linear map neither wraps nor starts in the first bytes, and
    // its page is known: of the rules before the slab's only the stack's is left. A range that
    // meets the stack at all goes through the rules in full, which decide it as before.
    unsigned long p = reinterpret_cast<unsigned long>(ptr);
    unsigned long base = reinterpret_cast<unsigned long>(current->stack);
    unsigned long last = p + n - 1;
    if ((last < base || p > base + THREAD_SIZE - 1) && checked_clear_of_stack(p, last, pg, to_user, slab_window::by_call))
        return;
    check_object_by_rules(ptr, n, to_user);
}

// A malformed value is consumed and changes nothing; a well-formed one is left on the command
// line (it also reaches the first program's environment).
__init_text int hardened_usercopy_option(char* text)
{
    return kstrtobool(text, &usercopy_checks_enabled);
}

// The checks run from the first copy at boot; only here may the option turn them off.
__init_text int usercopy_late_init()
{
    if (!usercopy_checks_enabled)
        enable_bypass_key(&usercopy_checks_bypass);
    return 1;
}
late_initcall(usercopy_late_init);

}  // namespace varnu

// The hardened user-copy check on the running e500, asked about real memory: the running
// task's own kernel stack, objects of real slab caches and the image's own text. Only the
// decision is asked for refused ranges (a refused copy would end the system); accepted ones
// also go through the full check and a real copy.
#include <asm/sections.h>
#include <varnu/kernel.h>
#include <varnu/jump_label.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/usercopy.h>

#include "../../../mm/slab.h"

// The suite has its own `current` (the case being run): reach the task by its function.
#undef current
#include "../ktest.h"

extern "C" char __start_rodata[];

namespace varnu::ktest {

namespace {

bool refused_as(const usercopy_verdict& v, const char* name, unsigned long offset, unsigned long size)
{
    return v.refused && v.name && !strcmp(v.name, name) && v.offset == offset && v.size == size;
}

// The checks are on after boot unless the command line turned them off.
void checks_are_on()
{
    KTEST_EXPECT(usercopy_checks_enabled);
    KTEST_EXPECT(static_key_count(&usercopy_checks_bypass) == 0);
}

void the_task_stack()
{
    usercopy_bounds b = usercopy_current_bounds();
    unsigned long base = reinterpret_cast<unsigned long>(get_current()->stack);
    KTEST_EXPECT(b.stack_base == base);
    char local[32];
    memset(local, 1, sizeof(local));
    unsigned long l = reinterpret_cast<unsigned long>(local);
    KTEST_EXPECT(l >= base && l + sizeof(local) <= base + THREAD_SIZE);
    KTEST_EXPECT(!usercopy_decide(local, sizeof(local), true, b).refused);
    __check_object_size(local, sizeof(local), true);  // returns

    const void* below = reinterpret_cast<const void*>(base - 8);
    const void* across_top = reinterpret_cast<const void*>(base + THREAD_SIZE - 8);
    KTEST_EXPECT(refused_as(usercopy_decide(below, 16, true, b), "process stack", 0, 16));
    KTEST_EXPECT(refused_as(usercopy_decide(across_top, 16, false, b), "process stack", 0, 16));
    KTEST_EXPECT(!usercopy_decide(reinterpret_cast<const void*>(base), THREAD_SIZE, true, b).refused);
}

void real_slab_objects()
{
    usercopy_bounds b = usercopy_current_bounds();
    char* obj = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    KTEST_EXPECT(obj != nullptr);
    if (!obj)
        return;
    kmem_cache* s = slab_owner(object_head_page(obj));
    KTEST_EXPECT(!usercopy_decide(obj, s->size, true, b).refused);
    usercopy_verdict v = usercopy_decide(obj, s->size + 1, true, b);
    KTEST_EXPECT(refused_as(v, "SLUB object", 0, s->size + 1));
    KTEST_EXPECT(v.detail && !strcmp(v.detail, s->name));
    v = usercopy_decide(obj + 10, s->size - 9, false, b);
    KTEST_EXPECT(refused_as(v, "SLUB object", 10, s->size - 9));
    KTEST_EXPECT(!usercopy_decide(obj + 10, s->size - 10, false, b).refused);

    // A real copy through the front end, in bounds.
    char out[64];
    memset(obj, 'o', 64);
    unsigned long limit = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    KTEST_EXPECT(user_copy_out(out, obj, 64) == 0);
    set_addr_limit(limit);
    KTEST_EXPECT(out[0] == 'o' && out[63] == 'o');
    kfree(obj);

    kmem_cache* w = kmem_cache_create_usercopy("usercopy_ktest", 96, 8, 0, 16, 32, nullptr);
    KTEST_EXPECT(w != nullptr);
    if (!w)
        return;
    char* o = static_cast<char*>(kmem_cache_alloc(w, GFP_KERNEL));
    KTEST_EXPECT(o != nullptr);
    if (o) {
        KTEST_EXPECT(!usercopy_decide(o + 16, 32, true, b).refused);
        KTEST_EXPECT(usercopy_decide(o + 16, 33, true, b).refused);
        KTEST_EXPECT(usercopy_decide(o + 15, 1, true, b).refused);
        kmem_cache_free(w, o);
    }
    kmem_cache_destroy(w);
}

void the_image_text()
{
    usercopy_bounds b = usercopy_current_bounds();
    unsigned long text_start, rodata;
    image_text_and_rodata(&text_start, &rodata);
    KTEST_EXPECT(b.text_start == text_start && b.rodata_start == rodata);
    KTEST_EXPECT(rodata == reinterpret_cast<unsigned long>(__start_rodata));
    const char* fn = reinterpret_cast<const char*>(&kmalloc);
    unsigned long off = reinterpret_cast<unsigned long>(fn) - text_start;
    KTEST_EXPECT(refused_as(usercopy_decide(fn, 8, true, b), "kernel text", off, 8));
    KTEST_EXPECT(refused_as(usercopy_decide(__start_rodata - 4, 8, false, b), "kernel text", rodata - 4 - text_start, 8));
    // Constant data is not text.
    static const char message[] = "read-only words";
    KTEST_EXPECT(!usercopy_decide(message, sizeof(message), true, b).refused);
    KTEST_EXPECT(!usercopy_decide(__start_rodata, 4, true, b).refused);
    // The small data among the text are variables; a range that leaves them is text again.
    unsigned long small_start, small_end;
    image_small_data(&small_start, &small_end);
    KTEST_EXPECT(b.small_data_start == small_start && b.small_data_end == small_end);
    KTEST_EXPECT(text_start < small_start && small_start + 8 <= small_end);
    const char* small = reinterpret_cast<const char*>(small_start);
    KTEST_EXPECT(!usercopy_decide(small, small_end - small_start, true, b).refused);
    KTEST_EXPECT(refused_as(usercopy_decide(small - 4, 8, true, b), "kernel text", small_start - 4 - text_start, 8));
    KTEST_EXPECT(refused_as(usercopy_decide(small + (small_end - small_start) - 4, 8, false, b), "kernel text",
                            small_end - 4 - text_start, 8));
}

}  // namespace

extern const test_case usercopy_cases[] = {
    {"usercopy: checks are on after boot", checks_are_on},
    {"usercopy: the running task's stack", the_task_stack},
    {"usercopy: real slab objects and windows", real_slab_objects},
    {"usercopy: the image's text", the_image_text},
};
extern const unsigned usercopy_case_count = ARRAY_SIZE(usercopy_cases);

}  // namespace varnu::ktest

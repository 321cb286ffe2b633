// The hardened user-copy check over the real object allocator: which kernel ranges a user
// copy may use (the decision, with its reason, at the exact boundaries of each rule), the
// report a refusal prints and that it never returns, the fallback's single warning, the boot
// option, and the safe probes.
#include <string>

#include <host_uaccess.h>
#include <varnu/errno.h>
#include <varnu/iov_iter.h>
#include <varnu/jump_label.h>
#include <varnu/mm_fault.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>
#include <varnu/usercopy.h>

#include "../slab/slab_fixture.h"

namespace varnu::slabtest {
namespace {

// A stand-in kernel stack and kernel text, far from the allocator's arena.
alignas(8) char fake_stack[THREAD_SIZE];
alignas(8) char fake_text[256];

class UsercopyTest : public SlabTest {
protected:
    usercopy_bounds bounds{};
    bool nomerge_before = false;

    void SetUp() override
    {
        SlabTest::SetUp();
        nomerge_before = slab_nomerge;
        slab_nomerge = true;  // each cache of a case stays its own, with its own window
        bounds.stack_base = reinterpret_cast<unsigned long>(fake_stack);
        bounds.text_start = reinterpret_cast<unsigned long>(fake_text);
        bounds.rodata_start = bounds.text_start + sizeof(fake_text);
        usercopy_fallback = false;
        usercopy_warned = false;
        usercopy_checks_enabled = true;
        atomic_set(&usercopy_checks_bypass.enabled, 0);
    }

    void TearDown() override
    {
        usercopy_fallback = false;
        usercopy_warned = false;
        usercopy_checks_enabled = true;
        atomic_set(&usercopy_checks_bypass.enabled, 0);
        slab_nomerge = nomerge_before;
        SlabTest::TearDown();
    }

    usercopy_verdict decide(const void* p, unsigned long n, bool to_user = true)
    {
        return usercopy_decide(p, n, to_user, bounds);
    }

    static unsigned long addr(const void* p) { return reinterpret_cast<unsigned long>(p); }
};

struct expectation {
    const char* what;
    const void* ptr;
    unsigned long n;
    const char* name;  // null: accepted
    const char* detail;
    unsigned long offset, size;
};

void check_table(const expectation* cases, size_t count, const usercopy_bounds& b)
{
    for (size_t i = 0; i < count; i++) {
        const expectation& c = cases[i];
        usercopy_verdict v = usercopy_decide(c.ptr, c.n, true, b);
        EXPECT_EQ(v.refused, c.name != nullptr) << c.what;
        EXPECT_FALSE(v.warn) << c.what;
        if (!c.name || !v.refused)
            continue;
        EXPECT_STREQ(v.name, c.name) << c.what;
        if (c.detail)
            EXPECT_STREQ(v.detail, c.detail) << c.what;
        else
            EXPECT_EQ(v.detail, nullptr) << c.what;
        EXPECT_EQ(v.offset, c.offset) << c.what;
        EXPECT_EQ(v.size, c.size) << c.what;
    }
}

const void* at(unsigned long a) { return reinterpret_cast<const void*>(a); }

// A length the compiler cannot see through, as a length computed at run time.
unsigned long len(unsigned long n)
{
    volatile unsigned long v = n;
    return v;
}

TEST_F(UsercopyTest, AddressRulesNullWrapStackAndText)
{
    const unsigned long top = ~0UL - 0xf;  // 16 bytes below the end of the address space
    const char* stack = fake_stack;
    const char* text = fake_text;
    const expectation cases[] = {
        {"empty copy of null", nullptr, 0, nullptr, nullptr, 0, 0},
        {"one byte at 16", at(16), 1, "null address", nullptr, 16, 1},
        {"null", nullptr, 4, "null address", nullptr, 0, 4},
        {"one byte at 17", at(17), 1, nullptr, nullptr, 0, 0},
        {"ends at the top", at(top), 0x10, nullptr, nullptr, 0, 0},
        {"wraps past the top", at(top), 0x20, "wrapped address", nullptr, 0, 0x10},
        {"starts 8 before the stack", stack - 8, 16, "process stack", nullptr, 0, 16},
        {"runs off the stack's end", stack + THREAD_SIZE - 8, 16, "process stack", nullptr, 0, 16},
        {"the whole stack", stack, THREAD_SIZE, nullptr, nullptr, 0, 0},
        {"inside the stack", stack + 100, 50, nullptr, nullptr, 0, 0},
        {"ends where the stack starts", stack - 16, 16, nullptr, nullptr, 0, 0},
        {"starts where the stack ends", stack + THREAD_SIZE, 16, nullptr, nullptr, 0, 0},
        {"inside the text", text + 10, 4, "kernel text", nullptr, 10, 4},
        {"ends where the text starts", text - 4, 4, nullptr, nullptr, 0, 0},
        {"runs into the text", text - 4, 5, "kernel text", nullptr, ~0UL - 3, 5},
        {"last text byte", text + 255, 1, "kernel text", nullptr, 255, 1},
        {"starts at read-only data", text + 256, 8, nullptr, nullptr, 0, 0},
    };
    check_table(cases, ARRAY_SIZE(cases), bounds);

    // Variables placed among the text: a range wholly inside them is not text.
    usercopy_bounds with_data = bounds;
    with_data.small_data_start = addr(fake_text + 64);
    with_data.small_data_end = addr(fake_text + 128);
    const expectation small_data_cases[] = {
        {"the whole small data", text + 64, 64, nullptr, nullptr, 0, 0},
        {"inside the small data", text + 100, 4, nullptr, nullptr, 0, 0},
        {"runs into the small data", text + 60, 8, "kernel text", nullptr, 60, 8},
        {"runs out of the small data", text + 124, 8, "kernel text", nullptr, 124, 8},
        {"text before it", text + 10, 4, "kernel text", nullptr, 10, 4},
    };
    check_table(small_data_cases, ARRAY_SIZE(small_data_cases), with_data);

    // A range wholly inside the stack is accepted before the text rule is asked.
    usercopy_bounds text_on_stack = bounds;
    text_on_stack.stack_base = addr(fake_text);
    EXPECT_FALSE(usercopy_decide(fake_text + 10, 4, true, text_on_stack).refused);

    // A range that ends exactly at the top of the address space still meets what lies below.
    usercopy_bounds text_at_top = bounds;
    text_at_top.text_start = ~0UL - 0xff;
    text_at_top.rodata_start = ~0UL;
    usercopy_verdict v = usercopy_decide(at(~0UL - 0x1ff), 0x200, false, text_at_top);
    EXPECT_TRUE(v.refused);
    EXPECT_STREQ(v.name, "kernel text");
    EXPECT_EQ(v.offset, -0x100UL);
    text_at_top.stack_base = ~0UL - THREAD_SIZE + 1;
    v = usercopy_decide(at(~0UL - THREAD_SIZE - 7), THREAD_SIZE + 8, false, text_at_top);
    EXPECT_TRUE(v.refused);
    EXPECT_STREQ(v.name, "process stack");
}

TEST_F(UsercopyTest, KmallocObjectsAreWholeWindows)
{
    char* obj = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    ASSERT_NE(obj, nullptr);
    kmem_cache* s = slab_owner(object_head_page(obj));
    ASSERT_EQ(s->size, 64u);
    char* base = static_cast<char*>(page_address(object_head_page(obj)));
    char* third = base + 2 * s->size;
    const expectation cases[] = {
        {"the whole object", obj, 64, nullptr, nullptr, 0, 0},
        {"one byte over", obj, 65, "SLUB object", "kmalloc-64", 0, 65},
        {"third object, to its end", third + 10, 54, nullptr, nullptr, 0, 0},
        {"third object, past its end", third + 10, 55, "SLUB object", "kmalloc-64", 10, 55},
        {"last byte of an object", third + 63, 1, nullptr, nullptr, 0, 0},
        {"two objects", third + 32, 64, "SLUB object", "kmalloc-64", 32, 64},
    };
    check_table(cases, ARRAY_SIZE(cases), bounds);
    kfree(obj);
}

TEST_F(UsercopyTest, DedicatedCachesAllowOnlyTheirWindow)
{
    kmem_cache* win = kmem_cache_create_usercopy("with_window", 128, 8, 0, 32, 16, nullptr);
    kmem_cache* none = kmem_cache_create("no_window", 48, 8, 0, nullptr);
    ASSERT_NE(win, nullptr);
    ASSERT_NE(none, nullptr);
    char* w = static_cast<char*>(kmem_cache_alloc(win, GFP_KERNEL));
    char* n = static_cast<char*>(kmem_cache_alloc(none, GFP_KERNEL));
    ASSERT_NE(w, nullptr);
    ASSERT_NE(n, nullptr);
    unsigned long w_off = (addr(w) - addr(page_address(object_head_page(w)))) % win->size;
    unsigned long n_off = (addr(n) - addr(page_address(object_head_page(n)))) % none->size;
    const expectation cases[] = {
        {"the window", w + 32, 16, nullptr, nullptr, 0, 0},
        {"one before the window", w + 31, 2, "SLUB object", "with_window", w_off + 31, 2},
        {"one past the window", w + 32, 17, "SLUB object", "with_window", w_off + 32, 17},
        {"just after the window", w + 48, 1, "SLUB object", "with_window", w_off + 48, 1},
        {"no window at all", n, 1, "SLUB object", "no_window", n_off, 1},
        {"empty copy without a window", n, 0, nullptr, nullptr, 0, 0},
    };
    check_table(cases, ARRAY_SIZE(cases), bounds);
    // The copy check decides a slab range in line before it builds a verdict: at each edge of
    // the window it must still agree with the rules, in both directions.
    capture->echo_to_stderr();
    for (const expectation& c : cases) {
        if (!c.name) {
            __check_object_size(c.ptr, len(c.n), true);
            __check_object_size(c.ptr, len(c.n), false);
            continue;
        }
        EXPECT_DEATH(__check_object_size(c.ptr, len(c.n), true),
                     std::string("exposure attempt detected from SLUB object '") + c.detail + "'")
            << c.what;
        EXPECT_DEATH(__check_object_size(c.ptr, len(c.n), false),
                     std::string("overwrite attempt detected to SLUB object '") + c.detail + "'")
            << c.what;
    }

    // The fallback turns a copy that stays in the object into a warning, nothing more.
    usercopy_fallback = true;
    usercopy_verdict v = decide(n, 48);
    EXPECT_FALSE(v.refused);
    EXPECT_TRUE(v.warn);
    EXPECT_STREQ(v.detail, "no_window");
    EXPECT_EQ(v.size, 48u);
    v = decide(n, none->size + 1);
    EXPECT_TRUE(v.refused);
    EXPECT_FALSE(v.warn);

    kmem_cache_free(win, w);
    kmem_cache_free(none, n);
    kmem_cache_destroy(win);
    kmem_cache_destroy(none);
}

TEST_F(UsercopyTest, ReportsNameDirectionAndDetail)
{
    char line[192];
    const struct {
        const char* name;
        const char* detail;
        bool to_user;
        unsigned long offset, size;
        const char* want;
    } cases[] = {
        {"kernel text", nullptr, true, 16, 4,
         "Kernel memory exposure attempt detected from kernel text (offset 16, size 4)!"},
        {"kernel text", nullptr, false, 0, 8,
         "Kernel memory overwrite attempt detected to kernel text (offset 0, size 8)!"},
        {"SLUB object", "kmalloc-64", true, 0, 65,
         "Kernel memory exposure attempt detected from SLUB object 'kmalloc-64' (offset 0, size 65)!"},
        {nullptr, nullptr, false, 1, 2, "Kernel memory overwrite attempt detected to unknown?! (offset 1, size 2)!"},
    };
    for (const auto& c : cases) {
        usercopy_format(line, sizeof(line), c.name, c.detail, c.to_user, c.offset, c.size);
        EXPECT_STREQ(line, c.want);
    }
}

TEST_F(UsercopyTest, RefusedCopyNeverReturns)
{
    char* obj = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    ASSERT_NE(obj, nullptr);
    char user[128] = {};
    capture->echo_to_stderr();
    // The emergency line, then the fatal bug.
    EXPECT_DEATH(usercopy_fail("SLUB object", "kmalloc-64", true, 0, 65),
                 "usercopy: Kernel memory exposure attempt detected from SLUB object 'kmalloc-64' "
                 "\\(offset 0, size 65\\)!");
    // Both front ends and the iterator check the kernel side of a copy of a run-time length.
    EXPECT_DEATH((void)user_copy_out(user, obj, len(65)),
                 "exposure attempt detected from SLUB object 'kmalloc-64' \\(offset 0, size 65\\)");
    EXPECT_DEATH((void)user_copy_in(obj + 32, user, len(33)),
                 "overwrite attempt detected to SLUB object 'kmalloc-64' \\(offset 32, size 33\\)");
    iovec iov = {user, sizeof(user)};
    iov_iter it;
    iov_iter_init(&it, ITER_DIR_IN, &iov, 1, sizeof(user));
    EXPECT_DEATH((void)copy_to_iter(obj, len(100), &it),
                 "exposure attempt detected from SLUB object 'kmalloc-64' \\(offset 0, size 100\\)");
    // In bounds, the same copies go through.
    memset(obj, 'k', 64);
    EXPECT_EQ(user_copy_out(user, obj, len(64)), 0u);
    EXPECT_EQ(user[63], 'k');
    EXPECT_EQ(user_copy_in(obj + 32, user, len(32)), 0u);
    kfree(obj);
}

TEST_F(UsercopyTest, TheCheckOfTheTasksStackAcceptsOnlyRangesWhollyInsideIt)
{
    // The check itself, against the current task's stack rather than given bounds.
    void* saved = current->stack;
    current->stack = fake_stack;
    capture->echo_to_stderr();
    const char* stack = fake_stack;  // ranges reach past the array's ends: pointer arithmetic
    __check_object_size(stack, len(THREAD_SIZE), true);
    __check_object_size(stack + 100, len(50), false);
    __check_object_size(stack + THREAD_SIZE - 1, len(1), true);
    EXPECT_DEATH(__check_object_size(stack - 8, len(16), true), "exposure attempt detected from process stack");
    EXPECT_DEATH(__check_object_size(stack + THREAD_SIZE - 8, len(16), false),
                 "overwrite attempt detected to process stack");
    EXPECT_DEATH(__check_object_size(stack, len(THREAD_SIZE + 1), true), "process stack");
    current->stack = saved;
}

TEST_F(UsercopyTest, TheCheckAcceptsPlainPagesWithoutRelaxingTheStackRule)
{
    // A large buffer comes from the page allocator: pages of the linear map that are no slab
    // pages, which the check accepts whole, as the rules do.
    char* big = static_cast<char*>(kmalloc(4 * PAGE_SIZE, GFP_KERNEL));
    ASSERT_NE(big, nullptr);
    ASSERT_TRUE(kernel_linear_address(big));
    ASSERT_FALSE(PageSlab(compound_head(virt_to_page(big))));
    EXPECT_FALSE(decide(big, 4 * PAGE_SIZE).refused);
    __check_object_size(big, len(4 * PAGE_SIZE), true);
    __check_object_size(big + PAGE_SIZE - 1, len(2), false);
    // With the task's stack placed inside those pages, a range that straddles it is refused
    // even though the pages alone would pass.
    void* saved = current->stack;
    current->stack = big + 64;
    capture->echo_to_stderr();
    EXPECT_DEATH(__check_object_size(big, len(128), true), "exposure attempt detected from process stack");
    EXPECT_DEATH(__check_object_size(big + 64 + THREAD_SIZE - 8, len(16), false), "process stack");
    __check_object_size(big, len(64), true);
    current->stack = saved;
    kfree(big);
}

TEST_F(UsercopyTest, ThePageCopysCheckDecidesAsTheFullCheck)
{
    // The page-copy steps name the page they copy from: a plain page passes whole, a slab
    // page's object window still binds, and the stack rule is not relaxed for a known page.
    char* plain = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    ASSERT_NE(plain, nullptr);
    page* pg = virt_to_page(plain);
    __check_page_copy(pg, plain, len(PAGE_SIZE), true);
    __check_page_copy(pg, plain + PAGE_SIZE - 1, len(1), false);
    __check_page_copy(pg, plain, len(0), true);

    char* obj = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    ASSERT_NE(obj, nullptr);
    page* slab = object_head_page(obj);
    __check_page_copy(slab, obj, len(64), true);
    capture->echo_to_stderr();
    EXPECT_DEATH(__check_page_copy(slab, obj, len(65), true),
                 "exposure attempt detected from SLUB object 'kmalloc-64' \\(offset 0, size 65\\)");
    EXPECT_DEATH(__check_page_copy(slab, obj + 32, len(64), false), "overwrite attempt detected to SLUB object");

    void* saved = current->stack;
    current->stack = plain + 64;
    EXPECT_DEATH(__check_page_copy(pg, plain, len(128), true), "exposure attempt detected from process stack");
    __check_page_copy(pg, plain + 64, len(256), true);  // wholly inside the stack
    __check_page_copy(pg, plain, len(64), true);        // ends where the stack starts
    current->stack = saved;

    // Turned off at boot, nothing is checked.
    atomic_set(&usercopy_checks_bypass.enabled, 1);
    __check_page_copy(slab, obj, len(65), true);
    atomic_set(&usercopy_checks_bypass.enabled, 0);
    kfree(obj);
    free_page(reinterpret_cast<unsigned long>(plain));
}

TEST_F(UsercopyTest, FallbackWarnsOnceThenStaysQuiet)
{
    kmem_cache* none = kmem_cache_create("quiet_cache", 40, 8, 0, nullptr);
    ASSERT_NE(none, nullptr);
    char* n = static_cast<char*>(kmem_cache_alloc(none, GFP_KERNEL));
    ASSERT_NE(n, nullptr);
    usercopy_fallback = true;
    out.clear();
    __check_object_size(n, 8, true);
    EXPECT_TRUE(printed("Bad or missing usercopy whitelist? Kernel memory exposure attempt detected from SLUB object "
                        "'quiet_cache' (offset 0, size 8)!"))
        << out;
    out.clear();
    __check_object_size(n + 8, 8, false);
    EXPECT_EQ(out.find("usercopy whitelist"), std::string::npos) << out;
    EXPECT_TRUE(usercopy_warned);
    kmem_cache_free(none, n);
    kmem_cache_destroy(none);
}

TEST_F(UsercopyTest, BootOptionOffBypassesChecksFromTheLateInitcall)
{
    std::string off = "off", maybe = "maybe";
    EXPECT_NE(hardened_usercopy_option(maybe.data()), 0);  // malformed: consumed, no change
    EXPECT_TRUE(usercopy_checks_enabled);
    EXPECT_EQ(usercopy_late_init(), 1);
    EXPECT_EQ(static_key_count(&usercopy_checks_bypass), 0);
    EXPECT_TRUE(decide(at(16), 1).refused);

    EXPECT_EQ(hardened_usercopy_option(off.data()), 0);  // well formed: left on the line
    EXPECT_FALSE(usercopy_checks_enabled);
    // Until the late initcall the checks still run.
    EXPECT_TRUE(decide(at(16), 1).refused);
    bool initialized = static_key_initialized;
    static_key_initialized = true;
    EXPECT_EQ(usercopy_late_init(), 1);
    EXPECT_EQ(usercopy_late_init(), 1);  // a second switch leaves the count at one
    static_key_initialized = initialized;
    EXPECT_EQ(static_key_count(&usercopy_checks_bypass), 1);
    EXPECT_FALSE(decide(at(16), 1).refused);
    __check_object_size(nullptr, 8, true);  // returns
}

TEST_F(UsercopyTest, ProbesReportFaultsAndRestoreTheTaskState)
{
    char src[32], dst[32];
    memset(src, 'a', sizeof(src));
    memset(dst, 0, sizeof(dst));
    unsigned long limit = get_addr_limit();
    int disabled = current->pagefault_disabled;

    EXPECT_EQ(probe_kernel_read(dst, src, sizeof(src)), 0);
    EXPECT_EQ(dst[31], 'a');
    EXPECT_EQ(probe_kernel_write(dst, "b", 1), 0);
    EXPECT_EQ(dst[0], 'b');
    {
        host::fault_window w(src + 16, 16);
        EXPECT_EQ(probe_kernel_read(dst, src, sizeof(src)), -EFAULT);
        EXPECT_EQ(probe_kernel_write(src + 16, dst, 4), -EFAULT);
    }
    EXPECT_EQ(get_addr_limit(), limit);
    EXPECT_EQ(current->pagefault_disabled, disabled);

    // A user range reaching above the user limit is refused before anything is copied.
    memset(dst, 0, sizeof(dst));
    EXPECT_EQ(probe_user_read(dst, reinterpret_cast<const void __user*>(0xbffffff0ul), 0x20), -EFAULT);
    EXPECT_EQ(probe_user_write(reinterpret_cast<void __user*>(0xbffffff0ul), src, 0x20), -EFAULT);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(get_addr_limit(), limit);
    EXPECT_EQ(current->pagefault_disabled, disabled);
}

}  // namespace
}  // namespace varnu::slabtest

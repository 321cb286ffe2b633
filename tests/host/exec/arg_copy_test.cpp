// The new program's stack while exec builds it, on a real address space with real page
// tables in the host arena: the one-page region at the top of user space, strings copied
// from the top down (the last one first), the per-string and the total limits (-E2BIG),
// faults in the caller's vectors (-EFAULT), dropping argument 0, and the move of the whole
// area to a lower stack top.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host_mm_fixture.h>
#include <host_pages.h>
#include <host_uaccess.h>
#include <varnu/binfmts.h>
#include <varnu/elf.h>
#include <varnu/errno.h>
#include <varnu/gup.h>
#include <varnu/mm_types.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/uaccess.h>

#include "../../../fs/exec_internal.h"

namespace varnu {
namespace {

constexpr unsigned long TOP = 0xc0000000ul;

struct arg_copy : ::testing::Test {
    binprm bprm = {};
    mm_struct* saved_mm = nullptr;
    rlimit saved_stack = {};
    long baseline = 0;

    static void SetUpTestSuite()
    {
        static bool caches = (fork_caches_init(), true);
        (void)caches;
    }

    void SetUp() override
    {
        host::mm_boot();
        saved_mm = current->mm;
        current->mm = nullptr;
        saved_stack = current->signal->rlim[RLIMIT_STACK];
        current->signal->rlim[RLIMIT_STACK] = {8ul << 20, RLIM_INFINITY};
        baseline = host::pages_live();
        ASSERT_EQ(bprm_mm_init(&bprm), 0);
        long space = exec_arg_space(bprm.stack_limit.rlim_cur, 0);
        bprm.arg_floor = bprm.arg_top - static_cast<unsigned long>(space);
    }

    void TearDown() override
    {
        if (current->mm == bprm.mm)
            current->mm = saved_mm;
        if (bprm.mm)
            mmput(bprm.mm);
        current->mm = saved_mm;
        current->signal->rlim[RLIMIT_STACK] = saved_stack;
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
        rcu_barrier();
        EXPECT_EQ(host::pages_live(), baseline) << "pages of the new stack leaked";
    }

    // Bytes of the new address space, read through its pages.
    std::string read_new(unsigned long addr, size_t len)
    {
        std::string s;
        while (len) {
            page* pg = nullptr;
            down_read(&bprm.mm->mmap_sem);
            long got = get_user_pages_remote(nullptr, bprm.mm, addr, 1, FOLL_FORCE, &pg, nullptr, nullptr);
            up_read(&bprm.mm->mmap_sem);
            if (got != 1)
                return s + "<fault>";
            size_t off = addr & 0xfff;
            size_t n = std::min(len, size_t(4096 - off));
            s.append(static_cast<const char*>(page_address(pg)) + off, n);
            put_page(pg);
            addr += n;
            len -= n;
        }
        return s;
    }

    int copy(std::vector<const char*> v)
    {
        v.push_back(nullptr);
        int n = count_strings(reinterpret_cast<const char __user* const __user*>(v.data()), long(MAX_ARG_STRINGS));
        if (n < 0)
            return n;
        return copy_user_strings(n, reinterpret_cast<const char __user* const __user*>(v.data()), &bprm);
    }
};

TEST_F(arg_copy, new_stack_is_one_page_below_the_user_limit)
{
    ASSERT_NE(bprm.stack_vma, nullptr);
    EXPECT_EQ(bprm.stack_vma->vm_start, TOP - 4096);
    EXPECT_EQ(bprm.stack_vma->vm_end, TOP);
    EXPECT_TRUE(bprm.stack_vma->vm_flags & VM_GROWSDOWN);
    EXPECT_EQ(bprm.arg_top, TOP - 4);
}

TEST_F(arg_copy, strings_land_last_first_below_the_top)
{
    ASSERT_EQ(copy({"first", "second"}), 0);
    EXPECT_EQ(bprm.arg_top, TOP - 4 - 13);
    EXPECT_EQ(read_new(bprm.arg_top, 13), std::string("first\0second\0", 13));
}

TEST_F(arg_copy, string_crossing_pages_is_copied_whole)
{
    std::string big(6000, 'q');
    big[0] = 'A';
    big[5999] = 'Z';
    ASSERT_EQ(copy({big.c_str()}), 0);
    EXPECT_EQ(read_new(bprm.arg_top, 6001), big + std::string(1, '\0'));
    EXPECT_LE(bprm.stack_vma->vm_start, bprm.arg_top & ~0xffful) << "the region grew down";
}

TEST_F(arg_copy, longest_string_is_128k_with_its_nul)
{
    std::string s(MAX_ARG_STRLEN - 1, 'a');
    EXPECT_EQ(copy({s.c_str()}), 0);
    std::string t(MAX_ARG_STRLEN, 'b');
    EXPECT_EQ(copy({t.c_str()}), -E2BIG);
}

TEST_F(arg_copy, strings_beyond_the_argument_space_are_refused)
{
    bprm.arg_floor = bprm.arg_top - 11;
    EXPECT_EQ(copy({"12345", "6789"}), 0) << "exactly the eleven bytes left";
    EXPECT_EQ(copy({"x"}), -E2BIG);
}

TEST_F(arg_copy, faulting_vector_or_string_is_efault)
{
    static char bad[8] = "secret";
    host::user_unmapped = bad;
    host::user_unmapped_len = sizeof(bad);
    EXPECT_EQ(copy({"fine", bad}), -EFAULT);
    const char* vec[2] = {"a", nullptr};
    host::user_unmapped = reinterpret_cast<const char*>(vec);
    host::user_unmapped_len = sizeof(vec);
    EXPECT_EQ(count_strings(reinterpret_cast<const char __user* const __user*>(vec), 10), -EFAULT);
    EXPECT_EQ(count_strings(nullptr, 10), 0) << "a null vector is empty";
}

TEST_F(arg_copy, string_count_limit)
{
    const char* vec[4] = {"a", "b", "c", nullptr};
    auto v = reinterpret_cast<const char __user* const __user*>(vec);
    EXPECT_EQ(count_strings(v, 3), 3);
    EXPECT_EQ(count_strings(v, 2), -E2BIG);
}

TEST_F(arg_copy, remove_arg_zero_steps_over_the_first_string)
{
    ASSERT_EQ(copy({"zero", "one"}), 0);
    bprm.argc = 2;
    unsigned long before = bprm.arg_top;
    ASSERT_EQ(remove_arg_zero(&bprm), 0);
    EXPECT_EQ(bprm.arg_top, before + 5);
    EXPECT_EQ(bprm.argc, 1);
    EXPECT_EQ(read_new(bprm.arg_top, 4), std::string("one\0", 4));
    bprm.argc = 0;
    ASSERT_EQ(remove_arg_zero(&bprm), 0);
    EXPECT_EQ(bprm.arg_top, before + 5) << "nothing to drop";
}

TEST_F(arg_copy, kernel_strings_copy_with_the_limit_widened_and_restored)
{
    unsigned long limit = get_addr_limit();
    set_addr_limit(0x1000);  // no host pointer would pass this limit
    const char* k[] = {"/init"};
    EXPECT_EQ(copy_strings_kernel(1, k, &bprm), 0);
    EXPECT_EQ(get_addr_limit(), 0x1000ul);
    set_addr_limit(limit);
    EXPECT_EQ(read_new(bprm.arg_top, 6), std::string("/init\0", 6));
}

// An exec's three copies (the file name, then the environment, then the arguments) share one
// argument page while their strings do: each lands below the one before, AT_EXECFN's address
// names the file name, and the shared reference is dropped whether the copies end well or
// fail part way (the fixture's page count at the end shows a leak). Short strings are read
// once and long ones measured first: a long one crosses into the next page, and a short one
// can straddle the boundary (the 4077 bytes of "B=..." leave "A=1" two bytes above it).
TEST_F(arg_copy, exec_strings_land_below_the_file_name_and_release_their_page)
{
    static char bad[8] = "secret";
    const char* ok_argv[] = {"prog", "x", nullptr};
    const char* bad_argv[] = {"prog", bad, nullptr};
    struct {
        const char* const* argv;
        size_t big;  // the length of a second environment string's value; 0 for none
        int expect;
    } cases[] = {
        {ok_argv, 0, 0},
        {ok_argv, 5000, 0},
        {ok_argv, 4077, 0},
        {bad_argv, 5000, -EFAULT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.big);
        const std::string env0 = "A=1", env1 = "B=" + std::string(c.big, 'e');
        const char* envp[] = {env0.c_str(), c.big ? env1.c_str() : nullptr, nullptr};
        binprm fresh = {};
        if (bprm.mm)
            mmput(bprm.mm);
        bprm = fresh;
        ASSERT_EQ(bprm_mm_init(&bprm), 0);
        bprm.arg_floor = bprm.arg_top - static_cast<unsigned long>(exec_arg_space(8ul << 20, 4));
        bprm.filename = "/bin/prog";
        bprm.argc = 2;
        bprm.envc = c.big ? 2 : 1;
        host::user_unmapped = bad;
        host::user_unmapped_len = sizeof(bad);
        const unsigned long limit = get_addr_limit();
        EXPECT_EQ(copy_exec_strings(&bprm, reinterpret_cast<const char __user* const __user*>(c.argv),
                                    reinterpret_cast<const char __user* const __user*>(envp), false),
                  c.expect);
        EXPECT_EQ(get_addr_limit(), limit) << "the limit is the caller's again";
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
        EXPECT_EQ(bprm.exec_addr, TOP - 4 - 10);
        EXPECT_EQ(read_new(bprm.exec_addr, 10), std::string("/bin/prog\0", 10));
        if (c.expect)
            continue;
        std::string env = env0 + '\0' + (c.big ? env1 + '\0' : "");
        EXPECT_EQ(read_new(bprm.arg_top, 7 + env.size()), std::string("prog\0x\0", 7) + env);
        EXPECT_EQ(bprm.arg_top, bprm.exec_addr - env.size() - 7);
        if (c.big == 4077)
            EXPECT_EQ((bprm.arg_top + 7 + 2) % 4096, 0u) << "A=1 straddles the page boundary";
    }
}

// The area moves down by whole pages: past its old place, and by less than its size, where
// the old and the new range overlap and each page's new slot is one the move vacated before.
struct arg_move : arg_copy, ::testing::WithParamInterface<unsigned long> {};

TEST_P(arg_move, arg_pages_move_down_to_a_lower_stack_top)
{
    const unsigned long shift = GetParam();
    std::string big(5000, 'm');
    ASSERT_EQ(copy({"tail", big.c_str()}), 0);
    ASSERT_EQ(bprm.stack_vma->vm_start, TOP - 0x2000) << "two pages of strings";
    bprm.exec_addr = bprm.arg_top;
    unsigned long old_top = bprm.arg_top;
    std::string before = read_new(old_top, TOP - 4 - old_top);
    // setup_arg_pages works on the installed address space.
    current->mm = bprm.mm;
    ASSERT_EQ(setup_arg_pages(&bprm, TOP - shift, EXSTACK_DISABLE_X), 0);
    EXPECT_EQ(bprm.arg_top, old_top - shift);
    EXPECT_EQ(bprm.exec_addr, old_top - shift);
    EXPECT_EQ(bprm.stack_vma->vm_end, TOP - shift);
    EXPECT_FALSE(bprm.stack_vma->vm_flags & VM_EXEC);
    EXPECT_EQ(read_new(bprm.arg_top, before.size()), before);
    EXPECT_EQ(find_vma(bprm.mm, TOP - shift), nullptr) << "nothing left above the new top";
    EXPECT_EQ(bprm.mm->start_stack, bprm.arg_top);
    EXPECT_EQ(get_mm_counter(bprm.mm, MM_ANONPAGES), 2) << "the pages moved, none added";
}

INSTANTIATE_TEST_SUITE_P(shifts, arg_move, ::testing::Values(0x1000ul, 0x3000ul));

TEST_F(arg_copy, move_into_another_page_table_frees_the_old_one)
{
    ASSERT_EQ(copy({"argument"}), 0);
    unsigned long old_top = bprm.arg_top;
    current->mm = bprm.mm;
    // 4 MiB and a page lower: no page table of the old range is needed any more; the
    // fixture's page count at the end shows one left behind.
    ASSERT_EQ(setup_arg_pages(&bprm, TOP - 0x401000, EXSTACK_DEFAULT), 0);
    EXPECT_EQ(bprm.arg_top, old_top - 0x401000);
    EXPECT_EQ(read_new(bprm.arg_top, 9), std::string("argument\0", 9));
    EXPECT_EQ(atomic_read(&bprm.mm->pgtables_bytes), 4096) << "one page table in use";
}

}  // namespace
}  // namespace varnu

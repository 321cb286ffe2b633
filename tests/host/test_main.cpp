// The main of every host test binary. Beside GoogleTest's own start it re-arms the warn-once
// sites before each case: their flags are process-wide, so without this a case that expects a
// warning passes alone and fails when an earlier case (or an earlier round of a repeated run)
// already hit the same site. After each case it checks that the case left the preemption
// counter as it found it: a section that disables bottom halves or preemption and does not
// enable them again fails the case that ran it, not a later one.
#include <gtest/gtest.h>

#include <string.h>

#include <varnu/bug.h>
#include <varnu/preempt.h>

#include <host_warn_once.h>

// Message warnings keep their once-flag at the call site; on the host those flags sit in one
// named section of each module (the program, the kernel library) so that they can be cleared
// together. This one keeps the program's section (and so the linker's bounds for it) present
// in binaries whose own sources have no such site.
static bool section_anchor __attribute__((section("varnu_host_warned"), used));
// Hidden: the bounds are each module's own, never bound to another's.
extern bool __start_varnu_host_warned[] __attribute__((visibility("hidden")));
extern bool __stop_varnu_host_warned[] __attribute__((visibility("hidden")));

// Undefined behaviour traps in the test builds (CMakeLists.txt): the address sanitizer then
// prints the trap's stack, so that the failure names its file and line.
extern "C" const char* __asan_default_options() { return "handle_sigill=1"; }

namespace {

class rearm_warnings : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override
    {
        varnu::bug_entries_clear_once();
        varnu::host::rearm_library_warn_once();
        memset(__start_varnu_host_warned, 0,
               size_t(__stop_varnu_host_warned - __start_varnu_host_warned));
    }
};

class check_preempt_balance : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override
    {
        int left = varnu::preempt_count();
        if (left == 0)
            return;
        ADD_FAILURE() << "the case left the preemption counter at 0x" << std::hex << left;
        varnu::preempt_count_set(0);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new rearm_warnings);
    testing::UnitTest::GetInstance()->listeners().Append(new check_preempt_balance);
    return RUN_ALL_TESTS();
}

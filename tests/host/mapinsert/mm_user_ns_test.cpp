// A new address space holds the user namespace of the credentials it was made under, for as
// long as its record lives: the ptrace check and the owner of a non-dumpable process's /proc
// entries look there for the root that may still see it.
#include "../proc/proc_fixture.h"

#include <varnu/cred.h>
#include <varnu/sched/mm.h>
#include <varnu/user_namespace.h>

namespace varnu::proc_test {
namespace {

struct mm_user_ns : proc_fixture {};

TEST_F(mm_user_ns, a_new_address_space_holds_its_maker_s_user_namespace)
{
    user_namespace* ns = current_user_ns();
    ASSERT_NE(ns, nullptr);
    int before = atomic_read(&ns->count);
    mm_struct* mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    EXPECT_EQ(mm->user_ns, ns);
    EXPECT_EQ(atomic_read(&ns->count), before + 1);
    // Held past the last user, until the record itself goes.
    mmgrab(mm);
    mmput(mm);
    EXPECT_EQ(atomic_read(&ns->count), before + 1);
    mmdrop(mm);
    EXPECT_EQ(atomic_read(&ns->count), before);
}

}  // namespace
}  // namespace varnu::proc_test
